/*
 * Signs and posts JSON requests to the relay and turns the answers into checked results or a
 * RelayError. begin, redeem and refresh check their arguments, build a payload and hand it to
 * post, which signs, sends, sorts error answers and may retry once. A 200 object leaves post with
 * the gate untouched, so the calling method has to finish with accept or bad_response. The gate
 * and the clock offset are held by pointer and are by default shared by the whole process, each
 * under its own mutex.
 */
#include "app/link/relay.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/platform/clock.hpp"

namespace linking {

using core::APP_VERSION;
using core::HttpHeaders;
using core::HttpRequest;
using core::HttpResponse;
using core::NetError;
using core::OsError;
using core::RelayError;
using core::UserError;
using core::env;
using core::header_value;
using core::http_request;
using core::relay_base;

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Filter for the relay's error word before it enters a message or a kind: 1 to 40 characters of
// a-z and "_". "Busy" fails on its capital, and so does a word of 41 letters.
bool is_error_word(std::string_view s) {
  return !s.empty() && s.size() <= 40 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool is_ref(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The lambda takes unsigned char because std::isalnum is undefined for negative values, which a
// plain char can hold for bytes above 127. "A1B2C3" just reaches the lower bound of 6.
bool is_seller_id(std::string_view s) {
  return s.size() >= 6 && s.size() <= 32 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c); });
}

// False for an empty text, so a caller may pass what it accepts to std::stol or std::stoul once
// the length is bounded too.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A JSON integer greater than 0 (not a boolean, not a fraction).
std::optional<long long> positive_int(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::nullopt;
  // The unsigned branch has to come first: nlohmann stores a parsed non-negative integer as
  // unsigned, and is_number_integer is true for that type as well. 600 is accepted, while 600.0 (a
  // float) and true (a boolean) match neither branch.
  if (it->is_number_unsigned()) {
    auto v = it->get<unsigned long long>();
    // Values above the signed maximum are refused here, since the cast below would turn them into
    // something other than the number sent.
    if (v == 0 || v > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      return std::nullopt;
    return static_cast<long long>(v);
  }
  if (it->is_number_integer()) {
    auto v = it->get<long long>();
    if (v <= 0) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Absent, null, wrongly typed and empty members all give nullopt, so callers need one test for a
// required text.
std::optional<std::string> nonempty_text(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  auto s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

// Unlike nonempty_text this folds a missing or non-string member into "", for fields whose own
// shape check rejects the empty text anyway.
std::string text_member(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Days since 1970-01-01 in the Gregorian calendar. The year is counted from March, which puts the
// leap day last, and is split into 400-year eras of 146097 days. For 1970-01-01: y = 1969, era 4,
// yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year. The factor 153 / 5 reproduces the 31, 30, 31, 30, 31 pattern
  // of month lengths; January counts as month 10, so January 1 gives (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// m must be 1 to 12, since it indexes the table without a check; parse_http_date takes it from its
// month list.
unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned D[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : D[m - 1];
}

// Form fields of a query, parsed strictly ("name=value" joined by "&"), with "+" as a blank and
// %XX decoded. Absent when a field has no "=".
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query_strict(
    std::string_view q) {
  auto unquote = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '+') {
        out += ' ';
      } else if (c == '%' && i + 2 < s.size() &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += c;
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  // An empty query is a valid list of no fields. It needs its own exit because the loop below
  // would see one field without "=" and answer nullopt.
  if (q.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t amp = q.find('&', start);
    std::string_view field = q.substr(start, amp == std::string_view::npos ? q.npos : amp - start);
    size_t eq = field.find('=');
    // This also refuses a trailing "&": "t=a&" leaves an empty last field, which has no "=".
    if (eq == std::string_view::npos) return std::nullopt;
    out.emplace_back(unquote(field.substr(0, eq)), unquote(field.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace

// Reads the platform clock rather than the system clock directly, so a clock installed there also
// drives the gate defaults and the request times.
double epoch_seconds() {
  auto d = platform::clock().now_utc().time_since_epoch();
  return std::chrono::duration<double>(d).count();
}

// --- gate and clock offset -------------------------------------------------------------------

bool RelayBackoff::allowed(std::optional<double> now) {
  double t = now.value_or(epoch_seconds());
  std::lock_guard lock(mu_);
  // The closing time itself already counts as open: a gate closed at 1000 for 60 s refuses 1059
  // and allows 1060.
  return t >= closed_until_;
}

double RelayBackoff::wait_left(std::optional<double> now) {
  double t = now.value_or(epoch_seconds());
  std::lock_guard lock(mu_);
  return std::max(0.0, closed_until_ - t);
}

double RelayBackoff::fail(std::optional<double> now, std::string_view kind) {
  double t = now.value_or(epoch_seconds());
  std::lock_guard lock(mu_);
  // The index is the number of earlier failures, held at the last step: the first failure gives 60
  // and the fifth and later ones 1800.
  double step = STEPS[std::min(failures_, STEPS.size() - 1)];
  ++failures_;
  // Counted from t and assigned outright, so a failure can also shorten an earlier hold. Steps do
  // not add up: two failures at 1000 close until 1120, not 1180.
  closed_until_ = t + step;
  last_kind_ = kind.empty() ? "net" : std::string(kind);
  return step;
}

double RelayBackoff::hold(double seconds, std::string_view kind, std::optional<double> now) {
  double t = now.value_or(epoch_seconds());
  std::lock_guard lock(mu_);
  // A hold only moves the closing time later. With the gate closed until 8600, hold(10) at 5000
  // leaves it there and answers 3600. Negative seconds count as 0. The kind is replaced even when
  // the time is not.
  closed_until_ = std::max(closed_until_, t + std::max(0.0, seconds));
  last_kind_ = kind.empty() ? "rate_limited" : std::string(kind);
  return std::max(0.0, closed_until_ - t);
}

std::string RelayBackoff::last_kind() {
  std::lock_guard lock(mu_);
  return last_kind_;
}

void RelayBackoff::ok() {
  std::lock_guard lock(mu_);
  failures_ = 0;
  closed_until_ = 0;
}

double ClockSkew::get() {
  std::lock_guard lock(mu_);
  return seconds_;
}

// Replaces the offset instead of adding to it, so two threads correcting the same difference do
// not double it.
void ClockSkew::set(double seconds) {
  std::lock_guard lock(mu_);
  seconds_ = seconds;
}

// --- pure helpers ----------------------------------------------------------------------------

std::string relay_kind_for(int status, std::string_view error) {
  struct Pair {
    int status;
    std::string_view error;
    std::string_view kind;
  };
  static constexpr Pair PAIRS[] = {
      {401, "clock_skew", "clock"},      {401, "relink_required", "relink"},
      {401, "bad_proof", "relink"},      {400, "bad_handoff", "bad_handoff"},
      {409, "busy", "busy"},             {503, "server_config", "relay_config"},
      {503, "busy", "busy"},             {503, "amazon_unavailable", "amazon_unavailable"},
  };
  // The exact pair wins over the status rules below. 503 with "busy" is "busy", but 500 with
  // "busy" finds no pair and ends as "relay_config".
  for (const auto& p : PAIRS)
    if (p.status == status && p.error == error) return std::string(p.kind);
  if (status == 429) return "rate_limited";
  if (status == 410) return "expired";
  if (status == 400) return "bad_request";
  if (status >= 500) return "relay_config";
  return "other";
}

std::string relay_error_text(std::string_view kind, int status, std::string_view error,
                             std::string_view ref) {
  std::string out;
  if (kind == "net") {
    out = "連携サーバーにつながりません";
  } else {
    out = "連携サーバーの応答 " + std::to_string(status);
    if (!error.empty()) out += " " + std::string(error);
  }
  if (!ref.empty()) out += "（ref " + std::string(ref) + "）";
  return out;
}

std::optional<double> parse_http_date(std::string_view text) {
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  static const std::string_view MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  static const std::string_view DAYS[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  struct Zone {
    std::string_view name;
    int hours;
  };
  static constexpr Zone ZONES[] = {{"ut", 0},   {"utc", 0},  {"gmt", 0},  {"z", 0},
                                   {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                                   {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  std::optional<unsigned> month;
  std::vector<std::string> numbers;
  std::optional<std::string> time;
  long zone_offset = 0;
  bool zone_seen = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string t = lower(tokens[i]);
    // A weekday is skipped only as the first token and is not compared with the date. Three
    // letters decide, so "sunday" passes as well as "sun".
    if (i == 0 && std::find(std::begin(DAYS), std::end(DAYS), std::string_view(t).substr(0, 3)) !=
                      std::end(DAYS) && !is_digits(t)) {
      continue;
    }
    // A word that is no month falls through to the zone rule further down, which is how "gmt" and
    // "est" get there. Once a month is found, later words are no longer tried as months.
    if (t.size() >= 3 && std::isalpha(static_cast<unsigned char>(t[0])) && !month) {
      auto it = std::find(std::begin(MONTHS), std::end(MONTHS), std::string_view(t).substr(0, 3));
      if (it != std::end(MONTHS)) {
        month = static_cast<unsigned>(it - std::begin(MONTHS)) + 1;
        continue;
      }
    }
    if (t.find(':') != std::string::npos && !time) {
      time = t;
      continue;
    }
    if ((t[0] == '+' || t[0] == '-') && t.size() == 5 && is_digits(t.substr(1)) && !zone_seen) {
      long hh = std::stol(t.substr(1, 2)), mm = std::stol(t.substr(3, 2));
      // Offset of the zone from UTC in seconds, subtracted at the end: "+0900" gives 32400 and
      // "-0130" gives -5400, which moves the result 5400 s later.
      zone_offset = (t[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
      zone_seen = true;
      continue;
    }
    if (is_digits(t)) {
      numbers.push_back(t);
      continue;
    }
    if (!zone_seen && std::isalpha(static_cast<unsigned char>(t[0]))) {
      for (const auto& z : ZONES)
        if (z.name == t) zone_offset = z.hours * 3600L;
      zone_seen = true;  // an unknown zone name counts as UTC
      continue;
    }
    return std::nullopt;
  }
  // The two numbers are taken in order as day and year. The month and the time may stand between
  // or after them, so "Nov 6 08:49:37 1994" is read as well.
  if (!month || !time || numbers.size() != 2) return std::nullopt;
  // The length limits come before the conversions, so stoul and stoll cannot overflow.
  if (numbers[0].size() > 2 || numbers[1].size() > 4) return std::nullopt;
  unsigned day = static_cast<unsigned>(std::stoul(numbers[0]));
  int64_t year = std::stoll(numbers[1]);
  // Short years: 94 becomes 1994, 68 becomes 2068 and 69 becomes 1969. Three digits count from
  // 1900.
  if (numbers[1].size() <= 2) year += year > 68 ? 1900 : 2000;
  else if (numbers[1].size() == 3) year += 1900;
  // hh:mm[:ss]
  std::vector<std::string> hms;
  size_t start = 0;
  while (true) {
    size_t c = time->find(':', start);
    hms.push_back(time->substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  if (hms.size() < 2 || hms.size() > 3) return std::nullopt;
  // Each part is checked before std::stol sees it; an empty part, as in "8::5", would make it
  // throw.
  for (const auto& part : hms)
    if (!is_digits(part) || part.size() > 2) return std::nullopt;
  long hh = std::stol(hms[0]), mi = std::stol(hms[1]), ss = hms.size() == 3 ? std::stol(hms[2]) : 0;
  // A second of 60 is refused, so a leap second gives no time. The day is checked against the real
  // month: 29 February passes in 2028 and not in 2029.
  if (day < 1 || day > days_in_month(year, *month) || hh > 23 || mi > 59 || ss > 59)
    return std::nullopt;
  int64_t days = days_from_civil(year, *month, day);
  return static_cast<double>(days * 86400 + hh * 3600 + mi * 60 + ss - zone_offset);
}

std::optional<long> retry_after_of(int status, const HttpHeaders& headers) {
  if (status != 429 && status != 503) return std::nullopt;
  auto v = header_value(headers, "Retry-After");
  if (!v) return std::nullopt;
  std::string s = *v;
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t first = 0;
  while (first < s.size() && blank(s[first])) ++first;
  s = s.substr(first);
  // Six digits at most keep the value within long. The date form of the header and "-1" fail
  // is_digits and count as no value.
  if (s.size() > 6 || !is_digits(s)) return std::nullopt;
  return std::stol(s);
}

bool is_start_url(std::string_view url, std::string_view base_scheme,
                  std::string_view base_relay_host) {
  if (url.size() > 1024) return false;
  try {
    // Both hosts go through relay_host_from_url, so they are compared in the same form. It throws
    // UserError for an address it does not accept, which here just means no.
    if (relay_host_from_url(url) != base_relay_host) return false;
  } catch (const UserError&) {
    return false;
  }
  auto parts = split_url(url);
  if (!parts || parts->scheme != base_scheme || parts->path != "/oauth/start" ||
      parts->has_fragment)
    return false;
  auto fields = parse_query_strict(parts->query);
  return fields && fields->size() == 1 && (*fields)[0].first == "t" && !(*fields)[0].second.empty();
}

HttpResponse default_relay_transport(const std::string& url, const std::string& body,
                                     int timeout_s) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = std::chrono::seconds(timeout_s);
  // A redirect has to come back as its own 3xx status, because post treats it as a failure of the
  // relay.
  req.follow_redirects = false;
  // Upper limit for the answer's body: 1048576 bytes.
  req.max_body = 1u << 20;
  return http_request(req);
}

// --- the client --------------------------------------------------------------------------------

RelayClient::RelayClient(std::optional<DeviceKey> key, RelayOptions options)
    : key_(std::move(key)), opt_(std::move(options)) {
  base_ = opt_.base ? *opt_.base : relay_base();
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  // Has to run before split_url below, whose result is used without a check: a malformed base
  // leaves the constructor here as UserError. The trailing slashes are gone by now, so base_ plus
  // a path has a single "/".
  host_ = relay_host_from_url(base_);
  scheme_ = split_url(base_)->scheme;
  if (!opt_.transport) opt_.transport = default_relay_transport;
  if (!opt_.clock) opt_.clock = epoch_seconds;
  if (!opt_.nonce) opt_.nonce = new_nonce;
  if (!opt_.skew) opt_.skew = &SKEW;
  if (!opt_.backoff) opt_.backoff = &BACKOFF;
  if (!opt_.app_version) opt_.app_version = std::string(APP_VERSION);
}

// The key is loaded or created at its first use, not in the constructor, and then kept for the
// life of the client.
const DeviceKey& RelayClient::key() {
  if (!key_) key_ = DeviceKey::load_or_create(opt_.store);
  return *key_;
}

// For a 200 answer whose fields fail the checks. It counts as a relay failure and closes the gate.
// Callers rely on it not returning: they dereference their optionals right after the test that
// leads here.
void RelayClient::bad_response() {
  opt_.backoff->fail(opt_.clock(), "relay_config");
  throw RelayError(relay_error_text("relay_config", 200, "bad_response", ""), "relay_config", "",
                   200, "bad_response");
}

void RelayClient::accept() { opt_.backoff->ok(); }

json RelayClient::post(std::string_view path, const ojson& payload) {
  const DeviceKey& k = key();
  // Two attempts at most. Each one takes a new time and a new nonce and signs again, since the
  // second has to carry the corrected time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    double local = opt_.clock();
    auto ts = static_cast<int64_t>(std::trunc(local + opt_.skew->get()));
    ojson env = build_envelope(k, "POST", host_, path, payload, ts, opt_.nonce());
    // Compact output with everything beyond ASCII escaped. The ordered JSON type keeps the fields
    // in the order in which they were inserted.
    std::string body = env.dump(-1, ' ', true);
    HttpResponse resp;
    try {
      resp = opt_.transport(base_ + std::string(path), body, RELAY_TIMEOUT);
    } catch (const NetError&) {
      opt_.backoff->fail(opt_.clock(), "net");
      throw RelayError(relay_error_text("net", 0, "", ""), "net");
    } catch (const OsError&) {
      opt_.backoff->fail(opt_.clock(), "net");
      throw RelayError(relay_error_text("net", 0, "", ""), "net");
    } catch (const std::system_error&) {
      opt_.backoff->fail(opt_.clock(), "net");
      throw RelayError(relay_error_text("net", 0, "", ""), "net");
    }
    int status = resp.status;
    if (status >= 300 && status <= 399) {
      opt_.backoff->fail(opt_.clock(), "relay_config");
      throw RelayError(relay_error_text("relay_config", status, "redirect", ""), "relay_config", "",
                       status, "redirect");
    }
    json obj = json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
    // A body that is no JSON object becomes an empty object. On a 200 the caller's field checks
    // then end in bad_response; on an error status only the word and the reference are lost.
    if (obj.is_discarded() || !obj.is_object()) obj = json::object();
    if (status == 200) return obj;

    std::string error = text_member(obj, "error");
    if (!is_error_word(error)) error.clear();
    std::string ref = text_member(obj, "ref");
    if (!is_ref(ref)) ref.clear();
    std::string kind = relay_kind_for(status, error);

    // A busy relay on begin or redeem leaves the gate as it was, neither counting a failure nor
    // clearing earlier ones. The same answer to refresh does close it.
    bool busy_attempt = status == 503 && error == "busy" &&
                        (path == "/oauth/begin" || path == "/oauth/redeem");
    if (!busy_attempt) {
      if (status >= 500) opt_.backoff->fail(opt_.clock(), kind);
      else opt_.backoff->ok();
    }

    if (status == 401 && error == "clock_skew" && attempt == 0) {
      auto date = resp.header("Date");
      std::optional<double> server = date && !date->empty() ? parse_http_date(*date) : std::nullopt;
      if (server) {
        // Measured against the bare local clock, not the corrected one, so the new offset stands
        // alone. A server 400 s ahead gives 400, and the next attempt signs local + 400. Without a
        // readable Date the error is thrown at once.
        opt_.skew->set(*server - opt_.clock());
        continue;
      }
    }
    throw RelayError(relay_error_text(kind, status, error, ref), kind, ref, status, error,
                     retry_after_of(status, resp.headers));
  }
  // Only reached when the second attempt also asked for a new time and got one: impossible,
  // since the second attempt never continues.
  throw RelayError(relay_error_text("clock", 401, "clock_skew", ""), "clock", "", 401, "clock_skew");
}

RelayBegin RelayClient::begin(std::string_view purpose, int port) {
  // Arguments are checked before key() is called, so a wrong call neither creates a key nor sends
  // anything.
  if (std::find(PURPOSES.begin(), PURPOSES.end(), purpose) == PURPOSES.end())
    throw UserError("purpose は link か reauth");
  if (port < LOOPBACK_PORT_FIRST || port > LOOPBACK_PORT_LAST)
    throw UserError("port は 8765〜8784 の整数");
  ojson payload;
  payload["dpk"] = key().dpk();
  payload["port"] = port;
  payload["purpose"] = std::string(purpose);
  payload["app"] = *opt_.app_version;
  json a = post("/oauth/begin", payload);
  RelayBegin out;
  out.rid = text_member(a, "rid");
  out.start_url = text_member(a, "start_url");
  auto expires = positive_int(a, "expires_in");
  // The start address must belong to the same scheme and host as the base, so an answer cannot
  // send the user to another site.
  if (!is_token43(out.rid) || !is_start_url(out.start_url, scheme_, host_) || !expires)
    bad_response();
  out.expires_in = *expires;
  accept();
  return out;
}

RelayRedeem RelayClient::redeem(std::string_view h, std::string_view rid) {
  if (!is_h1(h) || !is_token43(rid)) throw UserError("h・rid の形が違う");
  ojson payload;
  payload["h"] = std::string(h);
  payload["rid"] = std::string(rid);
  payload["dpk"] = key().dpk();
  payload["app"] = *opt_.app_version;
  json a = post("/oauth/redeem", payload);
  auto rt = nonempty_text(a, "refresh_token");
  auto at = nonempty_text(a, "access_token");
  auto seller = nonempty_text(a, "selling_partner_id");
  auto binding = nonempty_text(a, "binding");
  auto expires = positive_int(a, "expires_in");
  std::string via = text_member(a, "via");
  // The pair is accepted whole or not at all: one missing or malformed field discards the tokens
  // that came with it.
  if (!rt || !at || !seller || !is_seller_id(*seller) || !binding || !expires ||
      (via != "consent" && via != "login"))
    bad_response();
  accept();
  return RelayRedeem{*rt, *at, *seller, *binding, *expires, via};
}

RelayRefresh RelayClient::refresh(std::string_view refresh_token, std::string_view binding) {
  if (refresh_token.empty() || binding.empty()) throw UserError("refresh_token・binding が空");
  ojson payload;
  payload["refresh_token"] = std::string(refresh_token);
  payload["binding"] = std::string(binding);
  payload["app"] = *opt_.app_version;
  json a = post("/oauth/refresh", payload);
  RelayRefresh out;
  auto at = nonempty_text(a, "access_token");
  auto expires = positive_int(a, "expires_in");
  if (!at || !expires) bad_response();
  out.access_token = *at;
  out.expires_in = *expires;
  for (const char* name : {"refresh_token", "binding"}) {
    // Both fields are optional, but one that is present must be a non-empty text. An absent
    // binding leaves the result's optional empty, while null or "" is a bad response.
    if (!a.contains(name)) continue;
    auto v = nonempty_text(a, name);
    if (!v) bad_response();
    (std::string_view(name) == "refresh_token" ? out.refresh_token : out.binding) = *v;
  }
  accept();
  return out;
}

}  // namespace linking
