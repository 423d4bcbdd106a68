/*
 * Turns a month's journal, held as JSON, into deals for one of three accounting packages, writes
 * the file and keeps a ledger of what was written. deals_of makes one deal for the month or one
 * per payout, and attach_lines then gives a deal its whole-yen lines with the accounts from the
 * map. Reasons not to export come back as blocks, JSON objects with a code and a text, while
 * malformed requests throw core::UserError. Text stays UTF-8 until cp932_file encodes it. The
 * functions that take a connection share the acct_export_map and acct_export_log tables and a
 * "_map_saved_at" setting per package.
 */
#include "app/accounting/export_common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/accounting/accounting.hpp"
#include "app/accounting/export_mf.hpp"
#include "app/accounting/export_yayoi.hpp"
#include "app/accounting/freee_csv.hpp"
#include "app/accounting/journal.hpp"
#include "app/core/cp932.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/core/text.hpp"
#include "app/core/timez.hpp"
#include "app/core/whole_file.hpp"
#include "app/platform/clock.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"

namespace accounting {

namespace {

// A value of another type, null included, reads as an empty string, so callers can pass optional
// members without testing them first.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }


// A unit that UNIT_LABELS does not list is returned as it stands, so a file name still shows which
// unit it was.
std::string unit_label(std::string_view unit) {
  for (const auto& [u, l] : UNIT_LABELS)
    if (u == unit) return std::string(l);
  return std::string(unit);
}

}  // namespace

// The instant comes from platform::clock() and is converted with the process time zone, so the
// dates and times in file names are local ones, unlike the UTC stamps in the ledger.
std::tm local_tm() {
  const auto t = std::chrono::system_clock::to_time_t(platform::clock().now_utc());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string_view row_label(std::string_view key) { return label_of(key, SCREEN_LABELS.data(), SCREEN_LABELS.size()); }

// Strips only ASCII blanks; a full-width space (U+3000) stays in the text. For "  ab " the first
// kept index is 2 and the last is 3, so two characters are returned. Text made of blanks alone
// gives an empty string.
std::string trimmed(std::string_view s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(a, b - a + 1));
}

// The names are matched exactly, case included. Functions that need package details come through
// here, so an unknown name ends in a UserError before they touch their tables.
const Spec& spec(std::string_view software) {
  if (software == "freee") return freee::package();
  if (software == "yayoi") return yayoi::package();
  if (software == "mf") return mf::package();
  throw core::UserError(fmt::format("知らない会計ソフトです: {}", software));
}

// The "fix" member is present only when there is a hint to show, so readers must test for it
// rather than expect an empty string.
json block(std::string_view code, std::string text, std::string fix) {
  json b = {{"code", code}, {"text", std::move(text)}};
  if (!fix.empty()) b["fix"] = std::move(fix);
  return b;
}

// Swaps the separators only and does not validate: "2025-03-31" becomes "2025/03/31", and an empty
// date stays empty.
std::string fdate(std::string_view date) {
  std::string s(date);
  for (auto& c : s)
    if (c == '-') c = '/';
  return s;
}

std::string month_end_slash(std::string_view ym) { return fdate(month_end(std::string(ym))); }

// NaN and infinities become 0, because casting them to an integer would be undefined behaviour.
long long yen(double v) { return std::isfinite(v) ? static_cast<long long>(core::round_half_up(v, 0)) : 0; }

// Accepts numbers and numeric text. strtod must consume the whole trimmed text, so "1200" gives
// 1200 while "1,200" stops at the comma and gives 0. Null, booleans, arrays and objects also give
// 0.
long long yen(const json& v) {
  if (v.is_number()) return yen(v.get<double>());
  if (v.is_string()) {
    const auto s = trimmed(v.get<std::string>());
    if (s.empty()) return 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    return end && *end == '\0' ? yen(d) : 0;
  }
  return 0;
}

// The sign is decided after rounding, so an amount of 0.3 becomes 0 and gets no plus.
std::string signed_yen(double v) {
  const long long n = yen(v);
  return (n > 0 ? "+" : "") + core::with_commas(n);
}

// Builds the reference under which a deal is logged. For ym "2025-03" the head is REF_PREFIX plus
// "2503"; a month deal adds "-M", a payout its settlement id, or "P" and its number when it has no
// id. ym has to be in YYYY-MM form, since substr throws when the text is shorter than the start
// position.
std::string ref_number(std::string_view ym, std::string_view unit, std::string_view settlement_id, int n) {
  const std::string head = std::string(REF_PREFIX) + std::string(ym.substr(2, 2)) + std::string(ym.substr(5, 2));
  if (unit == "month") return head + "-M";
  const std::string tail = settlement_id.empty() ? "P" + std::to_string(n) : std::string(settlement_id);
  std::string ref = head + "-" + tail;
  // An overlong reference drops the month digits and the dash and keeps the last 18 characters of
  // the tail. Cutting from the front preserves the "-n" that deals_of appends to a repeated
  // settlement id, which is what tells the two payouts apart.
  if (ref.size() > REF_MAX) ref = std::string(REF_PREFIX) + tail.substr(tail.size() > 18 ? tail.size() - 18 : 0);
  return ref;
}

// The rule matters for month deals only; a payout deal is dated by its own payout. With the
// last_payout rule and no payouts the result is empty, as fdate leaves empty text alone.
std::string issue_date(std::string_view unit, std::string_view ym, std::string_view payout_date,
                       std::string_view rule, std::string_view last_payout) {
  if (unit == "payout") return fdate(payout_date);
  if (rule == "last_payout") return fdate(last_payout);
  return month_end_slash(ym);
}

// Separates a choice the user has not made from one that cannot be made yet: without options there
// is nothing to pick, so that block carries its own hint.
json tax_unset_block(const std::vector<std::string>& options, std::string_view label) {
  if (options.empty())
    return block(code::TAX_PENDING, fmt::format("「{}」の税区分がまだ選べません", label), std::string(TAX_PENDING_FIX));
  return block(code::TAX_UNSET, fmt::format("「{}」の税区分が未設定です", label));
}

// A missing or zero count gives an empty array. The count goes through yen, so it may arrive as a
// number or as numeric text.
json rate_blocks(const json& journal) {
  json out = json::array();
  const long long n = journal.contains("unsnapped_n") ? yen(journal["unsnapped_n"]) : 0;
  if (n > 0)
    out.push_back(block(code::UNSNAPPED,
                        fmt::format("税率を決められない売上が {}件（{}円）あり、税率別の売上の行に入れられません。"
                                    "合わない帳簿になるので書き出しません",
                                    n, signed_yen(journal.value("unsnapped_amount", 0.0))),
                        "会計タブの「会計ソフト入力」の注意に、どの取引かの例が出ています"));
  return out;
}

// Collects the reasons a month cannot be exported; an empty array means none was found. The first
// two checks return at once because the later ones read figures that such a month does not have,
// while the rest accumulate so the user sees them together.
json month_checks(const json& journal) {
  json out = json::array();
  // A month without transactions has a null source.
  const bool excel = journal.contains("source") && journal["source"].is_string() && journal["source"] == "excel";
  // Flags are tested for their type before being read, because get<bool> throws on null or any
  // other non-boolean value.
  const bool frozen = journal.contains("frozen") && journal["frozen"].is_boolean() && journal["frozen"].get<bool>();
  if (excel || frozen) {
    out.push_back(block(code::FROZEN,
                        "この月は Excel版から取り込んだ値だけなので書き出せません"
                        "（会計ソフトへは Excel版で入力済みの分をお使いください）"));
    return out;
  }
  if (!journal.contains("monthly") || journal["monthly"].is_null()) {
    out.push_back(block(code::NO_ROWS, "この月の取引がありません"));
    return out;
  }
  const double gap = journal.contains("identity_gap") && journal["identity_gap"].is_number()
                         ? journal["identity_gap"].get<double>()
                         : 0.0;
  // Half a yen is tolerated as rounding noise: a gap of 0.4 passes, one of -0.6 blocks and is
  // shown as a whole-yen amount.
  if (std::fabs(gap) > 0.5)
    out.push_back(block(code::IDENTITY_GAP,
                        fmt::format("7項目の合計と入金額が {}円 合いません。合わない帳簿を作ってしまうので書き出しません",
                                    signed_yen(gap))));
  for (auto& b : rate_blocks(journal)) out.push_back(b);
  const double tax5 = journal.contains("tax5") && journal["tax5"].is_number() ? journal["tax5"].get<double>() : 0.0;
  // Compared after rounding, so a residue such as 0.4 does not block, whereas a negative total
  // does.
  if (yen(tax5) != 0)
    out.push_back(block(code::TAX5, fmt::format("税率5%の売上 {}円 があります（会計ソフト入力に5%の行がありません）",
                                                core::with_commas(yen(tax5)))));
  // Only an explicit false blocks. A journal without the member is not treated as open.
  if (journal.contains("complete") && journal["complete"].is_boolean() && !journal["complete"].get<bool>())
    out.push_back(block(code::MONTH_OPEN,
                        "この月はまだ締まっていません。入金ごとの7項目は月の集計に対する比率で割っているので、"
                        "月が増えると**全部の数字が変わります**。締まってから書き出してください"));
  long long unmapped = 0;
  // The journal may carry the unmapped items as a list or just as their count; both are reduced to
  // a count here.
  if (journal.contains("unmapped"))
    unmapped = journal["unmapped"].is_array() ? static_cast<long long>(journal["unmapped"].size())
                                              : yen(journal["unmapped"]);
  if (unmapped > 0)
    out.push_back(block(code::UNMAPPED,
                        fmt::format("対応の無い項目が {}件、調整金に入っています。どこに入るか分からない金額があるので書き出しません",
                                    unmapped)));
  return out;
}

// Every deal gets the same members for either unit, so lines_of and insert_log need not know which
// one was chosen. Any unit other than "month" is handled as payouts. Line amounts are not computed
// here; the rows are copied unrounded for attach_lines.
json deals_of(const json& journal, std::string_view unit, const Cfg& cfg) {
  const std::string rule = cfg.issue_rule.empty() ? "month_end" : cfg.issue_rule;
  const std::string ym = journal.value("ym", "");
  const json payouts = journal.contains("payouts") && journal["payouts"].is_array() ? journal["payouts"] : json::array();
  json deals = json::array();
  auto sid_of = [](const json& p) {
    return p.contains("settlement_id") && p["settlement_id"].is_string() ? p["settlement_id"].get<std::string>()
                                                                         : std::string();
  };
  if (unit == "month") {
    const bool has = journal.contains("monthly") && journal["monthly"].is_object();
    // The last payout is the last array element, not the latest date found by comparison, so the
    // journal has to list payouts in date order for the last_payout rule to hold.
    const std::string last = payouts.empty() ? std::string() : text_of(payouts.back().value("date", json()));
    deals.push_back({{"ref", ref_number(ym, "month", "")},
                     {"issue", issue_date("month", ym, "", rule, last)},
                     {"due", ""},
                     {"label", ym + " の1か月ぶん"},
                     {"amount", has ? yen(journal["monthly"].value("payout_total", json(0))) : 0},
                     {"rows", has && journal["monthly"].contains("rows") ? journal["monthly"]["rows"] : json::array()},
                     {"settlement_id", nullptr},
                     {"n_payouts", payouts.size()}});
    return deals;
  }
  // A settlement paid out twice in the month: the later payouts add their number to its id, so
  // that each payout keeps a reference of its own.
  std::set<std::string> sids;
  for (const auto& p : payouts) {
    const std::string sid = sid_of(p);
    const std::string date = text_of(p.value("date", json()));
    const int n = p.value("n", 0);
    // insert reports false when the id was already in the set, so the first payout keeps the plain
    // id. If "S1" is paid as numbers 1 and 3, the references end in "-S1" and "-S1-3". Payouts
    // without an id skip the set, since their number already forms the reference.
    const bool again = !sid.empty() && !sids.insert(sid).second;
    deals.push_back({{"ref", ref_number(ym, "payout", again ? sid + "-" + std::to_string(n) : sid, n)},
                     {"issue", issue_date("payout", ym, date, rule, "")},
                     {"due", fdate(date)},
                     {"label", fmt::format("入金{}\u3000{}", n, date)},
                     {"amount", yen(p.value("amount", json(0)))},
                     {"rows", p.contains("rows") ? p["rows"] : json::array()},
                     {"settlement_id", sid.empty() ? json(nullptr) : json(sid)},
                     {"n_payouts", 1}});
  }
  return deals;
}

// Makes the booking lines in ROW_KEYS order, whatever order the rows came in. The deal must have
// "rows", because a const json cannot create a missing member. A key without a row is skipped
// silently, while one that rounds to zero is listed under "omitted".
json lines_of(const json& deal, const ExportMap& map) {
  json lines = json::array(), omitted = json::array(), adjust = nullptr;
  const json& rows = deal["rows"];
  for (const auto key : ROW_KEYS) {
    const json* row = nullptr;
    for (const auto& r : rows)
      if (r.value("key", "") == key) {
        row = &r;
        break;
      }
    if (!row) continue;
    const long long amount = yen(row->value("value", json(0)));
    if (amount == 0) {
      omitted.push_back({{"key", key}, {"label", row_label(key)}});
      continue;
    }
    const auto it = map.find(key);
    // A key without a map entry still gets its line, with empty account, sub and tax. Dropping it
    // would change the total.
    const MapEntry e = it == map.end() ? MapEntry{} : it->second;
    lines.push_back({{"key", key},
                     {"label", row_label(key)},
                     {"amount", amount},
                     {"account", trimmed(e.account)},
                     {"sub", trimmed(e.sub)},
                     {"tax", trimmed(e.tax)}});
  }
  long long sum = 0;
  std::size_t big = 0;
  // Each row was rounded by itself, so the lines can miss the rounded deal amount. Rows of 100.4,
  // 200.4 and 300.4 round to 600 in all while their total of 601.2 rounds to 601. The loop finds
  // the line with the largest absolute amount, the first one on a tie, to take the difference.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const long long a = lines[i]["amount"].get<long long>();
    sum += a;
    if (std::llabs(a) > std::llabs(lines[big]["amount"].get<long long>())) big = i;
  }
  const long long delta = deal.value("amount", 0LL) - sum;
  // In that example delta is 1 and the line of 300 becomes 301. Without any lines there is nothing
  // to carry a difference, so "adjust" stays null and the sum stays 0.
  if (!lines.empty() && delta != 0) {
    lines[big]["amount"] = lines[big]["amount"].get<long long>() + delta;
    adjust = {{"key", lines[big]["key"]}, {"label", lines[big]["label"]}, {"delta", delta}};
  }
  return {{"lines", lines}, {"omitted", omitted}, {"adjust", adjust}};
}

// The sum is taken after the adjustment, so it equals the deal amount whenever there is at least
// one line. Running this again with another map replaces the four members it sets.
void attach_lines(json& deal, const ExportMap& map) {
  json lo = lines_of(deal, map);
  long long sum = 0;
  for (const auto& l : lo["lines"]) sum += l["amount"].get<long long>();
  deal["lines"] = std::move(lo["lines"]);
  deal["omitted"] = std::move(lo["omitted"]);
  deal["adjust"] = std::move(lo["adjust"]);
  deal["sum"] = sum;
}

// Joins cells with bare commas and ends records with CRLF. Nothing is quoted, so a comma or quote
// inside a cell would shift the columns, which is why bad_text refuses them. An empty header
// writes no header line. ncols applies to the data rows; the header is not measured against it.
std::string cp932_file(const Rows& rows, std::size_t ncols, std::string_view label,
                       const std::vector<std::string_view>& header) {
  std::string text;
  for (std::size_t i = 0; i < header.size(); ++i) text += (i ? "," : "") + std::string(header[i]);
  if (!header.empty()) text += "\r\n";
  for (const auto& r : rows) {
    if (r.size() != ncols)
      throw core::UserError(fmt::format("列の数が {} です（{}列でなければなりません）", r.size(), ncols));
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (auto bad = bad_text(r[i]))
        throw core::UserError(fmt::format("「{}」に{}のファイルに書けない文字（{}）があります", r[i], label, shown(*bad)));
      text += (i ? "," : "") + r[i];
    }
    text += "\r\n";
  }
  auto bytes = core::encode_cp932(text);
  // Every cell passed bad_text, so the whole text encodes.
  if (!bytes) throw core::UserError(fmt::format("{}のファイルに書けない文字があります", label));
  return *bytes;
}

// Empty when lines_of moved nothing. Needs a deal that has been through attach_lines to report
// anything.
std::string rounding_warning(const json& deal) {
  if (!deal.contains("adjust") || deal["adjust"].is_null()) return {};
  const auto& a = deal["adjust"];
  const long long delta = a["delta"].get<long long>();
  return fmt::format("{}：円未満の丸めで {}{}円 を「{}」に寄せました", deal.value("label", ""), delta > 0 ? "+" : "",
                     core::with_commas(delta), a.value("label", ""));
}

// Returns the first character that cannot go into an unquoted CP932 cell, or nothing when the text
// is usable. The text is walked as UTF-8, with the lead byte giving the length: 0xE3 starts a
// three-byte character. substr clamps at the end, so a cut-off last character is not read past the
// buffer.
std::optional<std::string> bad_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    const std::string_view ch = text.substr(i, len);
    // Control characters (NUL, TAB, DEL, ...) would go unquoted into the file as well.
    if (b == ',' || b == '"' || b < 0x20 || b == 0x7F) return std::string(ch);
    if (!core::cp932_round_trips(ch)) return std::string(ch);
    i += len;
  }
  return std::nullopt;
}

// The looser check: commas, quotes and characters outside CP932 pass, and only the control ranges
// U+0000 to U+001F and U+007F to U+009F are refused.
std::optional<std::string> bad_control(std::string_view text) {
  for (const core::CodePoint& c : core::code_points(text))
    if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) return std::string(c.bytes);
  return std::nullopt;
}

// Names a refused character for a message, since printing a control character raw would show
// nothing useful.
std::string shown(std::string_view ch) {
  if (ch == "\r" || ch == "\n") return "改行";
  if (ch.size() == 1 && (static_cast<unsigned char>(ch[0]) < 0x20 || ch[0] == 0x7F))
    return fmt::format("制御文字（U+{:04X}）", static_cast<unsigned>(static_cast<unsigned char>(ch[0])));
  if (ch.size() == 1 && static_cast<unsigned char>(ch[0]) >= 0x80)
    return fmt::format("文字として読めないバイト（0x{:02X}）", static_cast<unsigned>(static_cast<unsigned char>(ch[0])));
  // U+0080 to U+009F are encoded in UTF-8 as 0xC2 followed by a byte equal to the code point, so
  // C2 85 is reported as U+0085 straight from its second byte.
  if (ch.size() == 2 && ch[0] == '\xC2' && static_cast<unsigned char>(ch[1]) <= 0x9F)
    return fmt::format("制御文字（U+{:04X}）", static_cast<unsigned>(static_cast<unsigned char>(ch[1])));
  return "「" + std::string(ch) + "」";
}

// Differs from dump() in putting a space after each array comma: a list of "a", 1 and null becomes
// ["a", 1, null]. Non-ASCII bytes are copied unescaped and unvalidated. Objects and numbers go to
// dump(), so arrays inside an object come out without those spaces.
std::string json_text(const json& v) {
  if (v.is_array()) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + json_text(v[i]);
    return s + "]";
  }
  if (v.is_string()) {
    std::string s = "\"";
    for (const char c : v.get_ref<const std::string&>()) {
      switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        case '\b': s += "\\b"; break;
        case '\f': s += "\\f"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20)
            s += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
          else
            s += c;
      }
    }
    return s + "\"";
  }
  if (v.is_null()) return "null";
  return v.dump();
}

// The date is the local day of writing, not the exported month, which has its own place before it.
// tm counts years from 1900 and months from 0, hence the two additions.
std::string file_stem(std::string_view prefix, const json& built) {
  const std::tm tm = local_tm();
  return fmt::format("{}_{}_{}_{:04}{:02}{:02}", prefix, built.value("ym", ""), unit_label(built.value("unit", "")),
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

namespace {

// The 12 names of a write, in the order they are tried.
std::vector<std::string> file_names(std::string_view stem, std::string_view suffix) {
  const std::tm tm = local_tm();
  const std::string hms = fmt::format("{:02}{:02}{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::vector<std::string> names{fmt::format("{}{}", stem, suffix), fmt::format("{}_{}{}", stem, hms, suffix)};
  for (int n = 2; n <= 11; ++n) names.push_back(fmt::format("{}_{}_{}{}", stem, hms, n, suffix));
  return names;
}

// place_bytes answers with the index of the name it used, or nothing when no name worked. A
// caller's refusal text, if given, replaces the general message about closing open files.
json placed(std::string_view body, const std::filesystem::path& out_dir, const std::vector<std::string>& names,
            std::string_view refusal) {
  std::vector<std::filesystem::path> paths;
  for (const auto& n : names) paths.push_back(out_dir / n);
  const auto taken =
      core::place_bytes(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), paths);
  if (taken) {
    return {{"path", paths[*taken].string()},
            {"dir", out_dir.string()},
            {"name", names[*taken]},
            {"renamed", *taken > 0},
            {"bytes", body.size()}};
  }
  if (!refusal.empty()) throw core::UserError(std::string(refusal));
  throw core::UserError(fmt::format("書き出せませんでした。開いているファイルを閉じてから、もう一度お試しください（{}）",
                                    paths.back().string()));
}

// Files already under the names of a write, each kept under a second (hidden) link until the
// write has its ledger rows: the one the new file replaced can then be put back.
struct EarlierFiles {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> kept;  // name, its second link

  EarlierFiles(const std::filesystem::path& dir, const std::vector<std::string>& names) {
    for (const auto& n : names) {
      const auto p = dir / n;
      std::error_code ec;
      // symlink_status does not follow links, so a symbolic link is passed over just like a name
      // that does not exist.
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec))) continue;
      const auto aside = core::new_temp_beside(p);
      // create_hard_link fails when its target exists, so a leftover under that name has to go
      // first.
      std::filesystem::remove(aside, ec);
      // A hard link costs no copy, but it shares the file's contents. It preserves the old data
      // only as long as the new file replaces the name; writing into the existing file would alter
      // the kept link too. A name whose link fails is simply not kept.
      std::filesystem::create_hard_link(p, aside, ec);
      if (!ec) kept.emplace_back(p, aside);
    }
  }
  // The earlier file of `path` back under its name (the new file there goes).
  void put_back(const std::filesystem::path& path) {
    for (auto& [name, aside] : kept)
      if (name == path) {
        std::error_code ec;
        std::filesystem::rename(aside, name, ec);
        // An empty aside marks a link that has moved back under its real name, so the destructor
        // does not try to remove it.
        if (!ec) aside.clear();
      }
  }
  // Removing the second link leaves the file under its real name untouched. This runs on success
  // and on failure alike, including when placed throws.
  ~EarlierFiles() {
    for (const auto& [name, aside] : kept) {
      std::error_code ec;
      if (!aside.empty()) std::filesystem::remove(aside, ec);
    }
  }
};

}  // namespace

// Writes a file that needs no ledger row; nothing is undone if the caller fails afterwards.
json write_bytes(std::string_view body, std::string_view stem, const std::filesystem::path& out_dir,
                 std::string_view suffix, std::string_view refusal) {
  core::make_private_folder(out_dir);
  return placed(body, out_dir, file_names(stem, suffix), refusal);
}

// Ties a file to its ledger rows: when record throws, the new file is removed, the one it replaced
// returns, and the exception goes on to the caller. record receives the same object that is
// returned on success, so it can log the name actually used.
json write_recorded(std::string_view body, std::string_view stem, const std::filesystem::path& out_dir,
                    const std::function<void(const json&)>& record) {
  core::make_private_folder(out_dir);
  // One list serves both steps. Calling file_names twice could cross a second and give different
  // names, and the file being replaced might then not have been kept.
  const auto names = file_names(stem, ".csv");
  // Must be built before placed runs, since afterwards the earlier file may already be gone.
  EarlierFiles earlier(out_dir, names);
  json w = placed(body, out_dir, names, {});
  const std::filesystem::path path = w["path"].get<std::string>();
  try {
    record(w);
  } catch (...) {
    std::error_code ec;
    // The new file goes first, so that if no earlier file was kept the name ends up free rather
    // than holding an unrecorded export.
    std::filesystem::remove(path, ec);
    earlier.put_back(path);
    throw;
  }
  return w;
}

// --- on a connection --------------------------------------------------------------------------

Cfg cfg_of(SQLite::Database& con) {
  Cfg cfg;
  try {
    const auto partner = trimmed(store::setting(con, "freee_partner", ""));
    cfg.partner = partner.empty() ? std::string(PARTNER_DEFAULT) : partner;
    const auto rule = store::setting(con, "freee_issue_rule", "");
    cfg.issue_rule = rule == "last_payout" ? "last_payout" : "month_end";
  } catch (const SQLite::Exception&) {
  }
  return cfg;
}

// Starts from the package defaults and lays the stored rows over them. A stored row replaces the
// whole entry, so an empty stored account hides the default one.
ExportMap load_map(SQLite::Database& con, std::string_view software) {
  const Spec& s = spec(software);
  ExportMap map = s.default_map();
  try {
    SQLite::Statement q(con, "SELECT key, account, sub, tax FROM acct_export_map WHERE software = ?");
    q.bind(1, std::string(software));
    while (q.executeStep()) {
      const std::string key = q.getColumn(0).getString();
      // Rows for keys the package does not have are ignored, so the map always has exactly the
      // default key set.
      if (!map.count(key)) continue;
      map[key] = {q.getColumn(1).getString(), s.has_sub ? q.getColumn(2).getString() : std::string(),
                  q.getColumn(3).getString()};
    }
  } catch (const SQLite::Exception&) {
    // Returns fresh defaults rather than the half-filled map, so stored and default entries are
    // not mixed after a read error.
    return s.default_map();
  }
  return map;
}

// Each row is checked and written before the next is looked at, so the save is all or nothing only
// inside a transaction held by the caller. A member left out of a row is stored as empty text;
// keys left out of rows keep what they had.
void save_map(SQLite::Database& con, std::string_view software, const json& rows) {
  const Spec& s = spec(software);
  const std::string now = core::iso_utc();
  SQLite::Statement up(con,
                       "INSERT INTO acct_export_map (software, key, account, sub, tax, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(software, key) DO UPDATE SET "
                       "account = excluded.account, sub = excluded.sub, tax = excluded.tax, "
                       "updated_at = excluded.updated_at");
  if (rows.is_object()) {
    for (const auto& [key, row] : rows.items()) {
      if (!s.map_labels.count(key)) throw core::UserError(fmt::format("知らない項目です: {}", key));
      const std::string& label = s.map_labels.find(key)->second;
      if (!row.is_object())
        throw core::UserError(fmt::format("「{}」は勘定科目・補助科目・税区分の組で送ってください", label));
      // A member that is not text would be stored as an empty name and the map taken as confirmed.
      const json& fields = row;  // a named copy: older compilers refuse a binding in a lambda
      auto member = [&](const char* name, const char* shown_name) {
        const auto it = fields.find(name);
        if (it == fields.end() || it->is_null()) return std::string();
        if (!it->is_string()) throw core::UserError(fmt::format("「{}」の{}は文字で送ってください", label, shown_name));
        return trimmed(it->get<std::string>());
      };
      const std::string account = member("account", "勘定科目");
      const std::string tax = member("tax", "税区分");
      const std::string sub = s.has_sub ? member("sub", "補助科目") : std::string();
      // An empty tax is accepted and means not chosen yet. The lookup relies on every key of
      // map_labels having an entry in tax_options as well.
      if (!tax.empty()) {
        const auto& opts = s.tax_options.find(key)->second;
        if (std::find(opts.begin(), opts.end(), tax) == opts.end())
          throw core::UserError(fmt::format("「{}」の税区分が選べない値です: {}", label, tax));
      }
      // check_text wins when both flags are set; bad_control is used only for packages that ask
      // for the looser check alone.
      if (s.check_text || s.check_controls) {
        const std::pair<const char*, const std::string*> names[] = {{"勘定科目", &account}, {"補助科目", &sub}};
        for (const auto& [name, text] : names)
          if (auto bad = s.check_text ? bad_text(*text) : bad_control(*text))
            throw core::UserError(fmt::format("「{}」の{}に使えない文字があります: {}（{}のファイルに書けません）", label,
                                              name, shown(*bad), s.label));
      }
      up.bind(1, std::string(software));
      up.bind(2, key);
      up.bind(3, account);
      up.bind(4, sub);
      up.bind(5, tax);
      up.bind(6, now);
      up.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      up.reset();
    }
  }
  // Stamped even when rows is empty or not an object: confirming the defaults unchanged also
  // counts as a decision, and this stamp is what makes map_unsaved_block return null.
  store::set_setting_text(con, std::string(software) + "_map_saved_at", now);
}

// A stored empty string counts as never saved, the same as a missing setting.
std::optional<std::string> map_saved_at(SQLite::Database& con, std::string_view software) {
  auto v = store::setting(con, std::string(software) + "_map_saved_at");
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Returns null once the map has been confirmed, otherwise a block whose hint grows with what the
// user still has to check.
json map_unsaved_block(SQLite::Database& con, std::string_view software, bool receivable) {
  if (map_saved_at(con, software)) return nullptr;
  const Spec& s = spec(software);
  std::string fix = fmt::format(
      "会計＞会計ソフト入力の「会計ソフトへの書き出し」で会計ソフトを {} にして、表を確かめてください（欄を離れると自動で保存されます。直すところが無ければ、表の上の「この内容で決める」を押します）",
      s.label);
  if (receivable) fix += "。［売掛金の増減］の勘定科目も入れてください";
  if (software != "freee") fix += "。入金の相手科目も確かめてください";
  return block(code::MAP_UNSAVED, fmt::format("{} の勘定科目と税区分をまだ確かめていません", s.label), fix);
}

// Without ym the references of all months are returned. The second parameter exists only in the
// longer statement, so it is bound under the same condition.
Refs posted_refs(SQLite::Database& con, std::string_view software, std::optional<std::string_view> ym) {
  SQLite::Statement q(con, ym ? "SELECT ref_number FROM acct_export_log WHERE software = ?1 AND ym = ?2"
                              : "SELECT ref_number FROM acct_export_log WHERE software = ?1");
  q.bind(1, std::string(software));
  if (ym) q.bind(2, std::string(*ym));
  Refs out;
  while (q.executeStep()) out.insert(q.getColumn(0).getString());
  return out;
}

// Maps each reference of the month to the other packages it was logged for. A reference logged for
// both mf and yayoi, asked about from freee, gives those two names in that order, thanks to the
// ORDER BY.
std::map<std::string, std::vector<std::string>> posted_elsewhere(SQLite::Database& con, std::string_view software,
                                                                 std::string_view ym) {
  SQLite::Statement q(con,
                      "SELECT ref_number, software FROM acct_export_log WHERE ym = ?1 AND software <> ?2 "
                      "ORDER BY ref_number, software");
  q.bind(1, std::string(ym));
  q.bind(2, std::string(software));
  std::map<std::string, std::vector<std::string>> out;
  while (q.executeStep()) out[q.getColumn(0).getString()].push_back(q.getColumn(1).getString());
  return out;
}

// Adds one row per deal and returns how many. A deal's own ym and unit win over the arguments,
// which fill in for deals from deals_of since those carry neither. All rows of a call share one
// timestamp.
int insert_log(SQLite::Database& con, std::string_view software, const json& deals, std::optional<std::string> file,
               std::optional<std::string> ym, std::optional<std::string> unit, std::string_view how) {
  const Spec& s = spec(software);
  const std::string now = core::iso_utc();
  SQLite::Statement q(con,
                      "INSERT INTO acct_export_log (software, ref_number, ym, unit, settlement_id, issue_date, amount, "
                      "n_lines, journal_sha256, file, written_at, how) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                      "?11, ?12)");
  int n = 0;
  for (const auto& d : deals) {
    q.bind(1, std::string(software));
    q.bind(2, d.value("ref", ""));
    q.bind(3, d.contains("ym") ? text_of(d["ym"]) : ym.value_or(""));
    q.bind(4, d.contains("unit") ? text_of(d["unit"]) : unit.value_or(""));
    // reset keeps old bindings, so null must be bound explicitly; otherwise a deal without an id
    // would inherit the previous deal's settlement id.
    if (d.contains("settlement_id") && d["settlement_id"].is_string())
      q.bind(5, d["settlement_id"].get<std::string>());
    else
      q.bind(5);
    q.bind(6, text_of(d.value("issue", json())));
    q.bind(7, static_cast<int64_t>(yen(d.value("amount", json(0)))));
    q.bind(8, static_cast<int64_t>(d.contains("lines") ? d["lines"].size() : 0));
    // A manual entry stores an empty fingerprint in place of a computed one.
    q.bind(9, how == "manual" ? std::string() : s.fingerprint(d));
    if (file)
      q.bind(10, *file);
    else
      q.bind(10);
    q.bind(11, now);
    q.bind(12, std::string(how));
    q.exec();
    q.reset();
    ++n;
  }
  return n;
}

// Runs the inserts inside store::atomic, because insert_log itself opens no transaction and a
// failure at a later deal would otherwise leave the earlier rows behind.
int record(SQLite::Database& con, std::string_view software, const json& built, const std::string& file) {
  return store::atomic(con, [&] {
    return insert_log(con, software, built["deals"], file, built.value("ym", ""), built.value("unit", ""));
  });
}

// A parameter left unbound is NULL in SQLite, which turns its condition true, so each filter
// applies only when given. Rows of one write share written_at, so the reference settles their
// order.
json export_log(SQLite::Database& con, std::optional<std::string_view> software, std::optional<std::string_view> ym) {
  SQLite::Statement q(con,
                      "SELECT ref_number, ym, unit, settlement_id, issue_date, amount, n_lines, file, written_at, "
                      "software, how FROM acct_export_log WHERE (?1 IS NULL OR software = ?1) AND (?2 IS NULL OR ym = ?2) "
                      "ORDER BY written_at DESC, ref_number ASC");
  if (software) q.bind(1, std::string(*software));
  if (ym) q.bind(2, std::string(*ym));
  json out = json::array();
  auto opt = [](const SQLite::Column& c) { return c.isNull() ? json(nullptr) : json(c.getString()); };
  while (q.executeStep())
    out.push_back({{"ref", q.getColumn(0).getString()},
                   {"ym", q.getColumn(1).getString()},
                   {"unit", q.getColumn(2).getString()},
                   {"settlement_id", opt(q.getColumn(3))},
                   {"issue", q.getColumn(4).getString()},
                   {"amount", q.getColumn(5).getInt64()},
                   {"n_lines", q.getColumn(6).getInt64()},
                   {"file", opt(q.getColumn(7))},
                   {"written_at", q.getColumn(8).getString()},
                   {"software", q.getColumn(9).getString()},
                   {"how", q.getColumn(10).getString()}});
  return out;
}

// Returns the number of rows removed, 0 when the reference was not logged. Afterwards posted_refs
// no longer reports it for this package; the exported file is not touched.
int forget(SQLite::Database& con, std::string_view software, std::string_view ref) {
  SQLite::Statement q(con, "DELETE FROM acct_export_log WHERE software = ?1 AND ref_number = ?2");
  q.bind(1, std::string(software));
  q.bind(2, std::string(ref));
  return q.exec();
}

}  // namespace accounting
