/*
 * Turns the raw bytes of a signed envelope into the notices one installation shows.
 * verify_envelope checks size, shape and signature and returns the body bytes; validate_feed
 * parses those into a Feed, passing its items through read_item; select then filters by time,
 * system, version and read marks into views for view_json. A fault in one item travels as
 * ItemFault, so lenient reading drops that item alone, while NoticeError refuses the whole input.
 */
#include "app/notices/notice.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "app/core/base64.hpp"
#include "app/core/osplat.hpp"

namespace notices {

using nlohmann::json;
namespace chr = std::chrono;

namespace {

// --- JSON without repeated names ----------------------------------------------------------

// Parses `text` seeing every member: a name that its object already holds is refused, where the
// ordinary parse would silently keep the last value.
json parse_unique(std::string_view text) {
  // One set of names per object still being read, innermost last. A name may recur at another
  // depth: {"a":{"a":1}} passes, {"a":1,"a":2} is refused at the second key.
  std::vector<std::set<std::string>> open;
  auto see = [&open](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        const auto& name = parsed.get_ref<const std::string&>();
        if (!open.empty() && !open.back().insert(name).second)
          throw NoticeError("bad_json", "同じ名前が2回あります: " + name);
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), see);
  } catch (const json::exception& e) {
    throw NoticeError("bad_json", e.what());
  }
}

// A missing name and an explicit null both come back as null, so callers test one case. The
// reference points into `obj` or to the static null, so it must not be used after `obj` is gone.
const json& member(const json& obj, const char* name) {
  static const json null_value;
  auto it = obj.find(name);
  return it == obj.end() ? null_value : *it;
}

const json* text_member(const json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? &*it : nullptr;
}

// An integer (never true/false, never a fraction) that fits 64 bits.
std::optional<int64_t> as_int(const json& v) {
  // The library also answers true to is_number_integer for unsigned values, so this branch comes
  // first; otherwise a number above INT64_MAX would turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

template <size_t N>
std::optional<int> lookup(const std::array<SeverityValue, N>& table, std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return std::nullopt;
}

// --- code points ------------------------------------------------------------------------------

// Calls `fn(code_point, bytes)` for each character; bytes that are not UTF-8 are skipped.
template <class Fn>
void each_char(std::string_view s, Fn fn) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A malformed sequence gives a negative result and no character; stepping a single byte finds
    // the start of the next valid one.
    if (n <= 0) {
      ++p;
      --left;
      continue;
    }
    fn(cp, std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)));
    p += n;
    left -= n;
  }
}

// White space as a text's own trim sees it: the Unicode spaces and the ASCII and C1 breaks.
bool is_blank(utf8proc_int32_t c) {
  // These controls have category Cc, so the separator categories below would miss them.
  if ((c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f) || c == 0x85) return true;
  auto cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// The characters of `s` without leading and trailing blanks.
std::vector<std::string_view> trimmed_chars(std::string_view s) {
  // Everything is decoded first because trailing blanks can only be found from the end. The
  // returned views point into `s`, so its storage must live as long as they do.
  std::vector<std::pair<utf8proc_int32_t, std::string_view>> all;
  each_char(s, [&](utf8proc_int32_t cp, std::string_view bytes) { all.emplace_back(cp, bytes); });
  size_t b = 0, e = all.size();
  while (b < e && is_blank(all[b].first)) ++b;
  while (e > b && is_blank(all[e - 1].first)) --e;
  std::vector<std::string_view> out;
  for (size_t i = b; i < e; ++i) out.push_back(all[i].second);
  return out;
}

size_t trimmed_length(std::string_view s) { return trimmed_chars(s).size(); }

// --- times and views --------------------------------------------------------------------------

std::string offset_text(chr::minutes off) {
  int m = static_cast<int>(off.count());
  // The sign is taken before the absolute value so that offsets under an hour keep it: -30 minutes
  // becomes "-00:30", -210 becomes "-03:30".
  char sign = m < 0 ? '-' : '+';
  m = std::abs(m);
  return fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
}

// ISO 8601 in the offset the time was given with.
std::string iso_with_offset(const core::Aware& t) {
  auto wall = t.utc + t.offset;
  auto secs = chr::floor<chr::seconds>(wall);
  auto day = chr::floor<chr::days>(secs);
  chr::year_month_day ymd(day);
  chr::hh_mm_ss hms(secs - day);
  auto us = (wall - secs).count();
  std::string frac = us ? fmt::format(".{:06}", us) : "";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), frac, offset_text(t.offset));
}

// Arrays compare group by group as numbers, so 1.10 is above 1.9, and 1.2 equals 1.2.0.0.
bool version_at_least(const Version& a, const Version& b) { return a >= b; }

// --- one notice -------------------------------------------------------------------------------

struct ItemFault {
  // The type is unrelated to NoticeError, so the catch in validate_feed takes faults of one item
  // and lets feed-wide errors pass.
  std::string message;
};

bool is_id(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return !s.empty() && s.size() <= 40 &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

core::Aware item_time(const json& v) {
  try {
    // parse_time reports "bad_feed", which would refuse the whole feed; rethrown as ItemFault it
    // costs this notice only.
    return parse_time(v);
  } catch (const NoticeError& e) {
    throw ItemFault{e.what()};
  }
}

std::optional<Version> item_version(const json& item, const char* name) {
  const json& v = member(item, name);
  // Absent or null means no bound. Anything else that is not version text is a fault, the number
  // 1.2 included, so a mistyped bound does not quietly vanish.
  if (v.is_null()) return std::nullopt;
  std::optional<Version> out;
  if (v.is_string()) out = parse_version(v.get_ref<const std::string&>());
  if (!out) throw ItemFault{"版の形がおかしい: " + v.dump()};
  return out;
}

std::optional<std::vector<std::string>> item_os(const json& item, const std::string& id) {
  const json& v = member(item, "os");
  if (v.is_null()) return std::nullopt;
  auto known = [](const json& x) {
    return x.is_string() && std::find(OS_NAMES.begin(), OS_NAMES.end(), x.get_ref<const std::string&>()) != OS_NAMES.end();
  };
  // The set sorts and drops repeats: ["windows","mac","mac"] becomes mac, windows. An empty list
  // is a fault and does not mean "no restriction".
  std::set<std::string> names;
  if (known(v)) {
    names.insert(v.get<std::string>());
  } else if (v.is_array() && !v.empty() && std::all_of(v.begin(), v.end(), known)) {
    for (const auto& x : v) names.insert(x.get<std::string>());
  } else {
    throw ItemFault{id + ": os は windows・mac か、その並びです"};
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// The item rules in order; the first fault is thrown as ItemFault.
Notice read_item(const json& item) {
  if (!item.is_object()) throw ItemFault{"お知らせの形がおかしい"};
  const json& id_v = member(item, "id");
  if (!is_id(id_v)) throw ItemFault{"id の形がおかしい: " + id_v.dump()};
  Notice n;
  n.id = id_v.get<std::string>();
  const std::string& id = n.id;
  auto rev = as_int(member(item, "rev"));
  if (!rev || *rev < 1 || *rev > REV_MAX) throw ItemFault{id + ": rev は1以上の整数です"};
  n.rev = *rev;
  n.key = id + "#" + std::to_string(n.rev);
  const json& sev = member(item, "severity");
  if (!sev.is_string() || !lookup(MAX_DAYS, sev.get_ref<const std::string&>()))
    throw ItemFault{id + ": severity は critical/warning/info です"};
  n.severity = sev.get<std::string>();
  const json& title = member(item, "title");
  n.title = clean_text(title, TITLE_MAX);
  // Also rules out a missing or non-text title, for which clean_text gives an empty string; the
  // get_ref on the next line relies on that.
  if (n.title.empty()) throw ItemFault{id + ": 題名がありません"};
  // Measured on the text as sent, so characters that clean_text removes count too: 60 letters with
  // a zero-width space among them make 61 and are refused.
  if (trimmed_length(title.get_ref<const std::string&>()) > TITLE_MAX) throw ItemFault{id + ": 題名は60字までです"};
  const json& body = member(item, "body");
  // The body may be missing: anything but text becomes an empty body. A text that is too long is
  // refused, not cut.
  if (body.is_string() && trimmed_length(body.get_ref<const std::string&>()) > BODY_MAX)
    throw ItemFault{id + ": 本文は600字までです"};
  n.body = clean_text(body, BODY_MAX);
  n.start = item_time(member(item, "start_at"));
  n.end = item_time(member(item, "end_at"));
  if (n.end.utc <= n.start.utc) throw ItemFault{id + ": end_at は start_at より後にしてください"};
  // Holds a value because the severity was already found in this table above.
  int max_days = *lookup(MAX_DAYS, n.severity);
  // Whole days count: a critical notice of 60 days and 23 hours gives 60 and passes, one of 61
  // days is refused.
  if (chr::floor<chr::days>(n.end.utc - n.start.utc).count() > max_days)
    throw ItemFault{fmt::format("{}: {} は{}日までです", id, n.severity, max_days)};
  const json& link = member(item, "link_path");
  if (!link.is_null()) {
    // A link that is not text leaves n.link empty and so meets the same fault as a refused path.
    if (link.is_string()) n.link = safe_link(link.get_ref<const std::string&>());
    if (!n.link) throw ItemFault{id + ": link_path は / から始まる英数字などだけです"};
  }
  n.min_app = item_version(item, "min_app");
  n.max_app = item_version(item, "max_app");
  n.fixed_in = item_version(item, "fixed_in");
  n.os = item_os(item, id);
  return n;
}

}  // namespace

// --- envelope ---------------------------------------------------------------------------------

std::string verify_envelope(std::string_view raw, const Keys& keys, std::string* kid_out) {
  if (raw.size() > MAX_BYTES) throw NoticeError("too_big");
  json env = parse_unique(raw);
  if (!env.is_object()) throw NoticeError("bad_format");
  const json* format = text_member(env, "format");
  if (!format || format->get_ref<const std::string&>() != FORMAT) throw NoticeError("bad_format");
  const json* kid = text_member(env, "kid");
  const json* body = text_member(env, "body");
  const json* sig = text_member(env, "sig");
  if (!kid || !body || !sig) throw NoticeError("bad_format");
  const std::string& key_id = kid->get_ref<const std::string&>();
  auto key = keys.find(key_id);
  if (key == keys.end()) throw NoticeError("unknown_key", key_id);
  auto body_bytes = core::base64_decode_strict(body->get_ref<const std::string&>());
  auto sig_bytes = core::base64_decode_strict(sig->get_ref<const std::string&>());
  if (!body_bytes || !sig_bytes) throw NoticeError("bad_format");
  // Ed25519 signatures are 64 bytes long; another length is reported like a failed check, not as
  // bad_format.
  if (sig_bytes->size() != 64) throw NoticeError("bad_sig");
  // The signature covers the prefix and the decoded body bytes, not the base64 text or the other
  // envelope members. The prefix goes in whole, its NUL included.
  std::string message;
  message.reserve(SIGN_PREFIX.size() + body_bytes->size());
  message.append(SIGN_PREFIX);
  message.append(*body_bytes);
  if (!linking::ed25519_verify(key->second, message, *sig_bytes)) throw NoticeError("bad_sig");
  // Set once the signature holds, so the caller's variable stays untouched when the envelope is
  // refused.
  if (kid_out) *kid_out = key_id;
  return std::move(*body_bytes);
}

// --- feed -------------------------------------------------------------------------------------

Feed validate_feed(std::string_view bytes, bool strict) {
  json feed = parse_unique(bytes);
  auto bad = [](std::string text) { return NoticeError("bad_feed", std::move(text)); };
  if (!feed.is_object()) throw bad("schema は 1 です");
  auto schema = as_int(member(feed, "schema"));
  if (!schema || *schema != 1) throw bad("schema は 1 です");
  Feed out;
  auto seq = as_int(member(feed, "seq"));
  if (!seq || *seq < 1) throw bad("seq は1以上の整数です");
  out.seq = *seq;
  // Faults in schema, seq, issued_at or the type of items refuse the feed in lenient mode too;
  // leniency starts with the single items.
  out.issued_at = parse_time(member(feed, "issued_at"));
  const json& items = member(feed, "items");
  if (!items.is_array()) throw bad("items がありません");
  if (items.size() > MAX_ITEMS && strict) throw bad("お知らせは20件までです");
  std::set<std::string> ids;
  // In lenient mode a list of 25 is read up to the 20th, and the other five leave no message in
  // `skipped`.
  size_t n = std::min(items.size(), MAX_ITEMS);
  for (size_t i = 0; i < n; ++i) {
    try {
      Notice item = read_item(items[i]);
      // Ids are recorded after an item has passed the rules, so a faulty notice does not block a
      // later one with its id; of two valid ones the first stays.
      if (ids.count(item.id)) throw ItemFault{item.id + ": 同じ id が2つあります"};
      if (strict && item.os && !item.min_app &&
          std::find(item.os->begin(), item.os->end(), "windows") == item.os->end())
        throw ItemFault{item.id +
                        ": os が Windows を含まないときは min_app も付けてください（os を知らない古い Windows の版に出さないため）"};
      ids.insert(item.id);
      out.items.push_back(std::move(item));
    } catch (const ItemFault& f) {
      if (strict) throw bad(f.message);
      out.skipped.push_back(f.message);
    }
  }
  return out;
}

// --- selection --------------------------------------------------------------------------------

Selection select(const Feed* feed, core::Instant now, std::string_view app_version,
                 const std::map<std::string, ReadMark>& read) {
  Selection out;
  if (!feed) return out;
  // An unreadable version counts as the oldest: notices with a min_app above 0 stay hidden, and a
  // fixed_in above 0 hides nothing.
  Version version = parse_version(app_version).value_or(Version{0, 0, 0, 0});
  const std::string os = core::os_name();
  struct Shown {
    NoticeView view;
    int order;
    core::Instant start;
  };
  std::vector<Shown> shown;
  for (const Notice& n : feed->items) {
    // The window includes its start and excludes its end, so a notice ending at 12:00 is gone at
    // exactly 12:00.
    if (!(n.start.utc <= now && now < n.end.utc)) continue;
    if (n.os && std::find(n.os->begin(), n.os->end(), os) == n.os->end()) continue;
    if (n.min_app && !version_at_least(version, *n.min_app)) continue;
    // The max_app bound is inclusive, while fixed_in names the first version without the notice:
    // at 1.2, a max_app of 1.2 still shows and a fixed_in of 1.2 hides.
    if (n.max_app && !version_at_least(*n.max_app, version)) continue;
    if (n.fixed_in && version_at_least(version, *n.fixed_in)) continue;
    // The key carries the revision, so marks on x#1 do not apply to x#2: a new revision appears
    // unread and undismissed.
    auto mark = read.find(n.key);
    bool critical = n.severity == "critical";
    if (!critical && mark != read.end() && mark->second.dismissed_at) continue;
    NoticeView v{n.key,   n.severity, n.title, n.body, n.link, !critical, iso_with_offset(n.start),
                 mark != read.end() && mark->second.read_at.has_value()};
    shown.push_back({std::move(v), lookup(SEV_ORDER, n.severity).value_or(99), n.start.utc});
  }
  // Runs before the sort because the banner keeps feed order, and before the views are moved out
  // because it copies them. Dismissed notices are already gone and add to neither count.
  for (const auto& s : shown) {
    if (s.view.severity == "critical") out.banner.push_back(s.view);
    if (!s.view.read) {
      ++out.unread_n;
      if (s.view.severity == "critical" || s.view.severity == "warning") ++out.new_n;
    }
  }
  // Stable, so notices of equal severity and start keep their feed order.
  std::stable_sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.start > b.start;
  });
  for (auto& s : shown) out.items.push_back(std::move(s.view));
  return out;
}

nlohmann::ordered_json view_json(const NoticeView& v) {
  nlohmann::ordered_json j;
  j["key"] = v.key;
  j["severity"] = v.severity;
  j["title"] = v.title;
  j["body"] = v.body;
  // An absent link is written as null, so the member is present either way.
  j["link"] = v.link ? nlohmann::ordered_json(*v.link) : nlohmann::ordered_json();
  j["dismissible"] = v.dismissible;
  j["start_at"] = v.start_at;
  j["read"] = v.read;
  return j;
}

// --- the small rules --------------------------------------------------------------------------

std::string clean_text(const json& value, size_t limit) {
  if (!value.is_string()) return {};
  return clean_text(std::string_view(value.get_ref<const std::string&>()), limit);
}

std::string clean_text(std::string_view text, size_t limit) {
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Done before the category filter, which would delete a CR as a control character and join two
    // lines. CR LF gives one LF, CR CR LF gives two.
    if (text[i] == '\r') {
      lf += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lf += text[i];
    }
  }
  std::string kept;
  kept.reserve(lf.size());
  each_char(lf, [&](utf8proc_int32_t cp, std::string_view bytes) {
    // LF and TAB are category Cc too and would be lost without this exception. The return in the
    // switch leaves the lambda alone, so it drops a single character.
    if (cp != '\n' && cp != '\t') {
      switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CS: return;
        default: break;
      }
    }
    kept.append(bytes);
  });
  // Trimmed after the filter, since removing a zero-width space at the edge can expose a blank
  // behind it. The limit counts code points, so the cut does not split a UTF-8 sequence.
  auto chars = trimmed_chars(kept);
  std::string out;
  for (size_t i = 0; i < chars.size() && i < limit; ++i) out.append(chars[i]);
  return out;
}

std::optional<std::string> safe_link(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.size() > 201) return std::nullopt;
  bool ok = std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '~' || c == '/' || c == '-';
  });
  if (!ok) return std::nullopt;
  return std::string(SITE) + std::string(path);
}

core::Aware parse_time(const json& value) {
  if (!value.is_string()) throw NoticeError("bad_feed", "時刻がありません");
  return parse_time(std::string_view(value.get_ref<const std::string&>()));
}

core::Aware parse_time(std::string_view text) {
  auto parts = core::read_iso8601(text);
  if (!parts) throw NoticeError("bad_feed", "時刻の形が読めません: " + std::string(text));
  if (!parts->offset) throw NoticeError("bad_feed", "時差の無い時刻です: " + std::string(text));
  // 09:00 at +09:00 is stored as 00:00 UTC; the offset stays beside it so that iso_with_offset can
  // give back the original wall time.
  return core::Aware{core::Instant(parts->wall.time_since_epoch() - *parts->offset), *parts->offset};
}

std::optional<Version> parse_version(std::string_view text) {
  Version v{0, 0, 0, 0};
  size_t group = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      // A dot must follow a digit, which refuses ".1" and "1..2"; a fourth dot would open a fifth
      // group and is refused too.
      if (digits == 0 || ++group >= v.size()) return std::nullopt;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      // Four digits cap a group at 9999, so the int cannot overflow; leading zeros count as
      // digits.
      if (++digits > 4) return std::nullopt;
      v[group] = v[group] * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
  }
  // Catches the empty text and a trailing dot, as in "1.".
  if (digits == 0) return std::nullopt;
  return v;
}

bool is_notice_key(std::string_view key) {
  // Compiled at the first call and reused. The test is of form alone: a matching key need not
  // belong to a notice in the feed.
  static const std::regex re{std::string(KEY_RE)};
  return std::regex_match(key.begin(), key.end(), re);
}

}  // namespace notices
