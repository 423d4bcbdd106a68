/*
 * Asks the sales interface for the figures of the current Japan day and turns the answer into a
 * TodaySales. fetch_today settles on one instant, builds the period with interval_today, sends the
 * GET and hands the parsed body to _parse, then adds the date itself. A refusal or an unreadable
 * body becomes a SalesError with a short excerpt of the body, while readable JSON of another shape
 * gives zeros.
 */
#include "app/ingest/sales.hpp"

#include <cmath>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/core/json_text.hpp"
#include "app/ingest/recalc.hpp"

namespace ingest {

namespace chr = std::chrono;

namespace {

constexpr size_t BODY_EXCERPT = 160;  // characters
constexpr chr::seconds TIMEOUT{30};

// The first `n` characters of an answer body, control characters shown as blanks.
std::string excerpt(std::string_view body, size_t n) {
  std::string out;
  size_t cps = 0;
  for (char c : body) {
    auto u = static_cast<unsigned char>(c);
    // UTF-8 continuation bytes are not counted, so the cut falls before a whole character: with n
    // = 2, three kana stop at the third one's first byte, after 6 bytes.
    if ((u & 0xC0) != 0x80 && cps++ == n) break;
    out += (u < 0x20 || u == 0x7F) ? ' ' : c;
  }
  return out;
}

// Shifts the instant to Japan's clock, then swaps the six characters "+00:00" for the true offset:
// 15:30Z becomes 00:30+09:00 of the next day.
std::string jst_text(core::Instant t) {
  std::string text = core::iso_utc(t + core::JST);  // "...+00:00", fractions dropped
  return text.substr(0, text.size() - 6) + "+09:00";
}

// A member as a number: a JSON number, or a text that reads as a decimal number; else 0.
double number_or_zero(const nlohmann::json& j, const char* key) {
  // The lookup below is on a const object, where a missing key is undefined behaviour, so it is
  // ruled out first.
  if (!j.is_object() || !j.contains(key)) return 0;
  const nlohmann::json& v = j[key];
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::optional<double> n = to_number(v.get<std::string>());
    return n && std::isfinite(*n) ? *n : 0;
  }
  return 0;
}

}  // namespace

std::string interval_today(std::optional<core::Instant> now) {
  core::Instant t = now.value_or(core::now_utc());
  // The day is cut on the shifted clock and then shifted back: 15:30Z on 30 May is 00:30 on 31 May
  // in Japan, so the start is 15:00Z on 30 May.
  auto local_day = chr::floor<chr::days>(t + core::JST);
  core::Instant start = core::Instant(local_day) - core::JST;
  return jst_text(start) + "--" + jst_text(t);
}

TodaySales _parse(const nlohmann::json& answer) {
  TodaySales out;
  if (!answer.is_object() || !answer.contains("payload")) return out;
  const nlohmann::json& payload = answer["payload"];
  if (!payload.is_array() || payload.empty()) return out;
  const nlohmann::json& first = payload[0];
  if (first.is_object() && first.contains("totalSales")) out.sales = number_or_zero(first["totalSales"], "amount");
  out.orders = static_cast<std::int64_t>(number_or_zero(first, "orderCount"));
  out.units = static_cast<std::int64_t>(number_or_zero(first, "unitCount"));
  return out;
}

TodaySales fetch_today(std::string_view endpoint, const core::HttpHeaders& headers, std::string_view marketplace_id,
                       std::optional<core::Instant> now) {
  // Read once, so that the period asked for and the date returned cannot fall on different days
  // around midnight.
  core::Instant t = now.value_or(core::now_utc());
  std::string base(endpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string query = core::form_encode({{"marketplaceIds", std::string(marketplace_id)},
                                               {"interval", interval_today(t)},
                                               {"granularity", "Day"},
                                               {"granularityTimeZone", std::string(SALES_TZ)}});
  core::HttpResponse r = core::http_get(base + std::string(SALES_PATH) + "?" + query, headers, TIMEOUT);
  if (r.status >= 400) {
    throw SalesError(fmt::format("{} ({}): {}", SALES_FAILED, r.status, excerpt(r.body, BODY_EXCERPT)));
  }
  // An answer that cannot be read is a failure; only JSON of another shape reads as zeros.
  const nlohmann::json answer = core::parse_answer(r.body);
  if (answer.is_discarded())
    throw SalesError(fmt::format("{} ({}): {}", SALES_FAILED, r.status, excerpt(r.body, BODY_EXCERPT)));
  TodaySales out = _parse(answer);
  out.date = core::to_biz_date(t);
  return out;
}

}  // namespace ingest
