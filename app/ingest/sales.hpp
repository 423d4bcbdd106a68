// Today's sales as a flash figure: one call of the SP-API Sales order metrics from 00:00 Japan
// time to now. Never stored and never mixed with the report-derived sales. No state: callers
// serialise and cache the calls themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/core/errors.hpp"
#include "app/core/http_client.hpp"
#include "app/core/timez.hpp"

namespace ingest {

inline constexpr std::string_view SALES_PATH = "/sales/v1/orderMetrics";
inline constexpr std::string_view SALES_TZ = "Asia/Tokyo";
inline constexpr std::string_view SALES_FAILED = "売上の速報を取得できません";

// The Sales interface refused the call (its text starts with SALES_FAILED).
class SalesError : public core::AppError {
 public:
  using AppError::AppError;
  const char* kind() const noexcept override { return "SalesError"; }
};

struct TodaySales {
  double sales = 0;  // total sales amount
  std::int64_t orders = 0;
  std::int64_t units = 0;
  std::string date;  // today's Japan day "YYYY-MM-DD" (empty from _parse)
  bool operator==(const TodaySales&) const = default;
};

// "{today 00:00:00+09:00}--{now+09:00}", seconds dropped below one.
std::string interval_today(std::optional<core::Instant> now = std::nullopt);

// The first element of `payload`: totalSales.amount, orderCount, unitCount (zeros for anything
// missing or of another shape).
TodaySales _parse(const nlohmann::json& answer);

// One GET of {endpoint}/sales/v1/orderMetrics with `headers` (30 s). Status 400 or above raises
// "売上の速報を取得できません ({status}): {first 160 characters of the body}"; transport and
// token errors reach the caller unchanged.
TodaySales fetch_today(std::string_view endpoint, const core::HttpHeaders& headers, std::string_view marketplace_id,
                       std::optional<core::Instant> now = std::nullopt);

}  // namespace ingest
