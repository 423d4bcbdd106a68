/*
 * Carries an advertising report from request to rows, and holds the day and cell helpers the
 * intakes share. A caller splits its range with windows, builds each request with report_body,
 * gets an id from post_report, turns it into a download address with wait_report and reads the
 * rows with download_rows. Trouble confined to one report gives an empty answer after a log line,
 * or an AppError; refused access throws AdsAuthError, so that a caller can stop altogether. All
 * waiting goes through the platform clock, which tests can replace.
 */
#include "app/ingest/ads_client.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/core/json_text.hpp"
#include "app/core/money.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/recalc.hpp"
#include "app/platform/clock.hpp"

namespace ingest::ads_client {

namespace {

using json = nlohmann::json;
using namespace std::chrono;

constexpr std::string_view CREATE_TYPE = "application/vnd.createasyncreportrequest.v3+json";
// Largest inflated report we read into memory.
constexpr size_t MAX_INFLATED = size_t(1) << 30;
// Most JSON values (rows, members, cells) a report may parse to: far beyond a real report, well
// below what the inflated cap could otherwise build in memory.
constexpr size_t MAX_VALUES = 5'000'000;

void wait_seconds(double s) {
  platform::clock().sleep_seconds(s);
}

long whole(double s) { return std::lround(s); }

bool is_auth(int status) { return std::find(std::begin(AUTH_CODES), std::end(AUTH_CODES), status) != std::end(AUTH_CODES); }

// The headers of the provider, asked now, plus `extra`.
core::HttpHeaders with(const core::HeaderProvider& provider, std::initializer_list<std::pair<std::string, std::string>> extra) {
  // The provider is asked for every single request, so a token renewed during a long wait is
  // picked up by the next check.
  core::HttpHeaders h = provider ? provider() : core::HttpHeaders{};
  for (const auto& e : extra) h.push_back(e);
  return h;
}

json parse_answer(const std::string& body, const char* what) {
  json j = core::parse_answer(body);
  if (j.is_discarded()) throw core::AppError(std::string("広告APIの応答を読めませんでした（") + what + "）");
  return j;
}

// Inflates a gzip body in 64 KiB steps. Anything without the gzip magic bytes, damaged, cut short
// or larger than MAX_INFLATED gives nullopt, and no partial text is handed out.
std::optional<std::string> gunzip(const std::string& in) {
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b)
    return std::nullopt;
  z_stream zs{};
  // 15 is zlib's largest window, and adding 32 makes it detect a gzip or zlib header by itself.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after every step, so a small body that inflates enormously is stopped at most one
    // buffer past the cap.
    if (out.size() > MAX_INFLATED) {
      rc = Z_MEM_ERROR;
      break;
    }
    // All input is used and the output buffer still has room, yet the stream has not ended:
    // without this break the loop would ask for more data that does not exist.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated input
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The report's rows when `text` is a JSON list within the nesting bound; a list of more values
// than MAX_VALUES raises, so memory stays bounded whatever the text inflated to.
std::optional<json> rows_of(const std::string& text) {
  // Depth is checked on the raw text, before the parser builds any nested value.
  if (!core::nesting_within(text, core::ANSWER_MAX_DEPTH)) return std::nullopt;
  size_t values = 0;
  // Counts containers when they open and plain values when they are read; keys and closings add
  // nothing. [{"a":1}] counts 3: the list, the object and the 1.
  const json::parser_callback_t count = [&values](int, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::key || event == json::parse_event_t::object_end ||
        event == json::parse_event_t::array_end)
      return values <= MAX_VALUES;
    return ++values <= MAX_VALUES;  // past the cap nothing more is kept
  };
  json j = json::parse(text, count, /*allow_exceptions=*/false);
  // Must come before the discarded check: past the cap the callback also drops the outer list,
  // which would otherwise pass for unreadable JSON.
  if (values > MAX_VALUES)
    throw core::AppError(fmt::format("広告レポートが大きすぎて読めませんでした（{}個を超える値）", core::with_commas(static_cast<long long>(MAX_VALUES))));
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  return j;
}

// A cell as the number check shows it.
std::string cell_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A figure as converted from its cell: a number, or a text that reads as one; else 0.
double number_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return to_number(v.get<std::string>()).value_or(0.0);
  return 0.0;
}

// The report a 425 answer names: its `reportId`, else the id after the last colon of its detail
// ("The Request is a duplicate of : {id}"); absent when neither holds one.
std::optional<std::string> duplicate_id(const std::string& body) {
  const json j = core::parse_answer(body);
  if (!j.is_object()) return std::nullopt;
  if (auto it = j.find("reportId"); it != j.end() && !it->is_null()) return cell_text(*it);
  auto it = j.find("detail");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  const std::string& detail = it->get_ref<const std::string&>();
  const size_t colon = detail.rfind(':');
  // The word "duplicate" is required so that the text after a colon in some other message is not
  // taken for a report id.
  if (colon == std::string::npos || detail.find("duplicate") == std::string::npos) return std::nullopt;
  const std::string id = core::strip(std::string_view(detail).substr(colon + 1));
  if (id.empty()) return std::nullopt;
  return id;
}

// Readiness statuses that mean the report is still being made (an answer without one too).
bool still_making(std::string_view status) {
  return status.empty() || status == "PENDING" || status == "PROCESSING" || status == "IN_PROGRESS";
}

}  // namespace

// Doubles FIRST_WAIT for each attempt after the first and caps it at MAX_WAIT: attempt 3 waits
// four times FIRST_WAIT if that is below the cap. The loop ends once the cap is reached, so a huge
// attempt number cannot overflow.
int backoff_seconds(int attempt) {
  if (attempt < 1) attempt = 1;
  long long w = FIRST_WAIT;
  for (int i = 1; i < attempt && w < MAX_WAIT; ++i) w *= 2;
  return static_cast<int>(std::min<long long>(w, MAX_WAIT));
}

// Seconds to wait before trying again, or nullopt when the status is not worth a retry: just 425,
// 429 and 5xx are.
std::optional<double> retry_after(int status, const core::HttpHeaders& headers, int attempt) {
  if (!(status == 429 || status == 425 || (status >= 500 && status <= 599))) return std::nullopt;
  if (auto v = core::header_value(headers, "Retry-After")) {
    const char* p = v->c_str();
    char* end = nullptr;
    double s = std::strtod(p, &end);
    while (end && *end == ' ') ++end;
    // The whole header must read as a positive, finite number, trailing spaces allowed. "7" waits
    // 7 seconds; a date, "0" or "inf" falls back to the doubling wait. Even a valid figure is
    // capped at MAX_WAIT.
    if (end != p && end && *end == '\0' && std::isfinite(s) && s > 0) return std::min(s, double(MAX_WAIT));
  }
  return backoff_seconds(attempt);
}

// Asks for one report and answers its id, or nullopt when this window has to be given up. Refused
// access and an unreadable success answer are thrown instead, and neither is retried.
std::optional<std::string> post_report(const std::string& base, const core::HeaderProvider& headers,
                                       const json& body, const core::LogFn& log, int tries) {
  // The number of retries, which is what the log counts against: with 5 tries the first wait shows
  // 1/4.
  const int last = tries - 1;
  const std::string text = body.dump();
  for (int attempt = 1; attempt <= tries; ++attempt) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = base + "/reporting/reports";
    req.headers = with(headers, {{"Content-Type", std::string(CREATE_TYPE)}, {"Accept", std::string(CREATE_TYPE)}});
    req.body = text;
    req.timeout = CREATE_TIMEOUT;
    core::HttpResponse r;
    try {
      r = core::http_request(req);
    } catch (const core::NetError& e) {
      // The last attempt gives up without waiting, since no further request would follow.
      if (attempt >= tries) {
        log(fmt::format("    [警告] 作成を頼めませんでした（{}）。この期間は次回に取り直します", core::kind_of(e)));
        return std::nullopt;
      }
      int w = backoff_seconds(attempt);
      log(fmt::format("    通信できず {}秒待って試し直します（{}・{}/{}回目）", w, core::kind_of(e), attempt, last));
      wait_seconds(w);
      continue;
    }
    if (r.status == 200 || r.status == 202) {
      json j = parse_answer(r.body, "レポートの作成");
      if (j.is_object() && j.contains("reportId") && !j["reportId"].is_null()) return cell_text(j["reportId"]);
      return std::nullopt;
    }
    // Thrown rather than answered as nullopt, because the same credentials serve the other reports
    // too.
    if (is_auth(r.status))
      throw core::AdsAuthError(fmt::format("広告APIが {} を返しました（レポートの作成）: {}", r.status, excerpt(r.body, 150)));
    // A 425 that names the report already in progress is as good as a creation: its id is waited
    // for. Without an id it falls through and is retried like a busy answer.
    if (r.status == 425) {
      if (auto id = duplicate_id(r.body)) {
        log("    同じレポートが作成中だったので、それを待ちます（425）");
        return id;
      }
    }
    auto w = retry_after(r.status, r.headers, attempt);
    // No wait time means a status such as 400, where repeating the same body would not help, so it
    // ends on the first attempt.
    if (!w || attempt >= tries) {
      if (r.status == 429)
        log("    [警告] 混雑のため作成できませんでした（429）。この期間は次回に取り直します（保持期間を過ぎると取れなくなります）");
      else
        log(fmt::format("    [警告] 作成に失敗 ({}): {}", r.status, excerpt(r.body, 200)));
      return std::nullopt;
    }
    log(fmt::format("    混雑のため {}秒待って試し直します（{}/{}回目）", whole(*w), attempt, last));
    wait_seconds(*w);
  }
  return std::nullopt;
}

// Polls until the report is finished and answers its download address, or nullopt when it failed,
// timed out or came without an address. The timeout decides whether another check may start; a
// request or wait already under way can run past it.
std::optional<std::string> wait_report(const std::string& base, const core::HeaderProvider& headers,
                                       const std::string& rid, const core::LogFn& log, int timeout) {
  auto& clock = platform::clock();
  const auto start = clock.monotonic();
  const auto deadline = start + seconds(timeout);
  // Measured on the monotonic clock, so a change of the system time neither shortens nor stretches
  // the wait.
  auto elapsed = [&] { return duration_cast<seconds>(clock.monotonic() - start).count(); };
  int checks = 0;
  while (clock.monotonic() < deadline) {
    core::HttpRequest req;
    req.url = base + "/reporting/reports/" + core::url_quote(rid);
    req.headers = with(headers, {});
    req.timeout = CHECK_TIMEOUT;
    core::HttpResponse r;
    try {
      r = core::http_request(req);
    } catch (const core::NetError& e) {
      // Network errors and busy answers have no retry limit of their own; the deadline alone ends
      // them.
      log(fmt::format("    通信できず {}秒待ってまた聞きます（{}）", RATE_WAIT, core::kind_of(e)));
      wait_seconds(RATE_WAIT);
      continue;
    }
    ++checks;
    if (r.status == 429 || (r.status >= 500 && r.status <= 599)) {
      log(fmt::format("    混雑のため {}秒待ちます（用意の確認が {}）", RATE_WAIT, r.status));
      wait_seconds(RATE_WAIT);
      continue;
    }
    // Must precede the general 400 check below, which would turn refused access into the failure
    // of one window.
    if (is_auth(r.status))
      throw core::AdsAuthError(
          fmt::format("広告APIが {} を返しました（レポートの用意の確認）: {}", r.status, excerpt(r.body, 150)));
    if (r.status >= 400) {
      log(fmt::format("    [警告] レポートの用意を確かめられませんでした ({}): {}", r.status, excerpt(r.body, 150)));
      return std::nullopt;
    }
    json j = parse_answer(r.body, "レポートの用意の確認");
    // A missing or non-text status becomes empty, which still_making counts as unfinished, so
    // polling goes on.
    std::string status = j.is_object() && j.contains("status") && j["status"].is_string() ? j["status"].get<std::string>() : "";
    if (status == "COMPLETED") {
      log(fmt::format("    レポート用意まで {}秒（確認{}回）", elapsed(), checks));
      if (j.contains("url") && j["url"].is_string() && !j["url"].get<std::string>().empty()) return j["url"].get<std::string>();
      return std::nullopt;
    }
    if (!still_making(status)) {  // FAILURE, FAILED, CANCELLED or a status not known here
      // Reached with a non-empty status, so j is known to be an object here.
      std::string reason = j.contains("failureReason") && j["failureReason"].is_string() ? j["failureReason"].get<std::string>() : "";
      if (reason.empty()) reason = "理由の記載なし";
      log(fmt::format("    [警告] {}: {}（{}秒）", status, excerpt(reason, 150), elapsed()));
      return std::nullopt;
    }
    wait_seconds(POLL_SEC);
  }
  // Amazon goes on making it: the same request of a later run is answered with this report.
  log(fmt::format("    [警告] レポート {} が時間内に完了しませんでした", rid));
  return std::nullopt;
}

// Tries the body as gzip first and then as plain JSON text, so both forms are accepted. A list
// past MAX_VALUES throws from rows_of straight away and does not lead to the second attempt.
json decode_rows(const std::string& body) {
  if (auto inflated = gunzip(body))
    if (auto rows = rows_of(*inflated)) return std::move(*rows);  // moved: a copy recurses
  if (auto rows = rows_of(body)) return std::move(*rows);
  throw core::AppError("広告レポートの中身を読めませんでした（gzip JSON でも JSON でもありません）");
}

// Fetches the address from wait_report without the provider's headers. Each status outside 2xx
// becomes an AppError, and a network error passes through to the caller.
std::string download(const std::string& url) {
  core::HttpRequest req;
  req.url = url;
  req.timeout = DOWNLOAD_TIMEOUT;
  core::HttpResponse r = core::http_request(req);
  if (r.status >= 200 && r.status < 300) return std::move(r.body);
  // Not an AdsAuthError although it is a 403: the address has expired, not the access, so the
  // other windows can go on.
  if (r.status == 403)
    throw core::AppError("広告レポートのダウンロード先の期限が切れていました（403）。この期間は次回に取り直します");
  if (r.status >= 500)
    throw core::AppError(fmt::format("広告レポートのダウンロードでサーバーのエラーでした（{}）。この期間は次回に取り直します", r.status));
  throw core::AppError(fmt::format("広告レポートをダウンロードできませんでした（{}）。この期間は次回に取り直します", r.status));
}

json download_rows(const std::string& url) { return decode_rows(download(url)); }

json report_body(std::string_view name, Day start, Day end, std::string_view ad_product,
                 const std::vector<std::string_view>& group_by, const std::vector<std::string_view>& columns,
                 std::string_view report_type) {
  json g = json::array(), c = json::array();
  for (auto v : group_by) g.push_back(v);
  for (auto v : columns) c.push_back(v);
  return json{{"name", name},
              {"startDate", day_text(start)},
              {"endDate", day_text(end)},
              {"configuration",
               {{"adProduct", ad_product},
                {"groupBy", g},
                {"columns", c},
                {"reportTypeId", report_type},
                {"timeUnit", "DAILY"},
                {"format", "GZIP_JSON"}}}};
}

// Splits start..end into consecutive windows of at most max_days, both ends counted: 59 days at 31
// give 31 and 28. A start after the end gives an empty list. max_days must be at least 1, or the
// loop would not advance.
std::vector<std::pair<Day, Day>> windows(Day start, Day end, int max_days) {
  std::vector<std::pair<Day, Day>> out;
  for (Day s = start; s <= end;) {
    Day e = std::min(end, s + days(max_days - 1));
    out.emplace_back(s, e);
    s = e + days(1);
  }
  return out;
}

std::string day_text(Day d) { return core::format_date(year_month_day(d)); }

std::string md(Day d) {
  year_month_day ymd(d);
  return fmt::format("{}/{}", unsigned(ymd.month()), unsigned(ymd.day()));
}

// Reads just the first ten characters, so a date followed by a time, as in 2026-06-15T00:00, gives
// its day.
std::optional<Day> read_day(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  auto d = core::parse_date(text.substr(0, 10));
  if (!d) return std::nullopt;
  return sys_days(*d);
}

// The calendar day in the process's time zone, which can differ from the UTC day near midnight. tm
// counts years from 1900 and months from 0, hence the two additions.
Day local_today() {
  std::time_t t = system_clock::to_time_t(platform::clock().now_utc());
  std::tm tm{};
  localtime_r(&t, &tm);
  return sys_days(year(tm.tm_year + 1900) / month(unsigned(tm.tm_mon + 1)) / day(unsigned(tm.tm_mday)));
}

// Keeps the first n characters, counted as UTF-8 code points, and turns control characters into
// spaces so that a server's answer stays on one log line.
std::string excerpt(std::string_view text, size_t n) {
  std::string out;
  size_t cps = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a character. Counting and stopping just at the other
    // bytes means a Japanese character is never cut in half.
    if ((c & 0xC0) != 0x80) {
      if (cps == n) break;
      ++cps;
    }
    out.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
  }
  return out;
}

std::string thousands(long long n) { return core::with_commas(n); }

// An absent column, a null cell and a row that is no object all give 0. Other cells pass through
// check together with their original text.
double row_number(const json& row, const char* column) {
  if (!row.is_object()) return 0.0;
  auto it = row.find(column);
  if (it == row.end() || it->is_null()) return 0.0;
  return check(number_of(*it), cell_text(*it));
}

long long row_count(const json& row, const char* column) {
  // The cast drops the fraction: a cell of 2.9 counts as 2.
  return static_cast<long long>(row_number(row, column));
}

// A cell as trimmed text, empty when absent, null or blank. Numbers are written out, so a
// campaignId of 5 and one of "5" give the same key.
std::string row_text(const json& row, const char* column) {
  if (!row.is_object()) return {};
  auto it = row.find(column);
  if (it == row.end() || it->is_null()) return {};
  std::string s = cell_text(*it);
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Turns the command line's range into days. n is counted back from the last day, so n = 10 covers
// eleven dates. The retention limit raises the start and leaves the end alone, so the start can
// land after the end; windows then answers an empty list.
std::pair<Day, Day> cli_range(const std::string& from, const std::string& to, int n, std::optional<int> lookback,
                              Day today, const core::LogFn& log) {
  auto day_of = [](const std::string& text) {
    auto d = core::parse_date(text);
    if (!d) throw core::UserError("日付は YYYY-MM-DD の形で指定してください: " + text);
    return sys_days(*d);
  };
  const Day end = to.empty() ? today - days(1) : day_of(to);
  Day start = from.empty() ? end - days(n) : day_of(from);
  if (lookback) {
    // Today counts as one of the retained days: with 95 on 2026-06-15 the limit is 94 days back,
    // 2026-03-13.
    const Day limit = today - days(*lookback - 1);
    if (start < limit) {
      if (log) log(fmt::format("  ※ {}日より前は取得できません。{} から取ります", *lookback, day_text(limit)));
      start = limit;
    }
  }
  return {start, end};
}

}  // namespace ingest::ads_client
