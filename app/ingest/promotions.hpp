// Deals and coupons: the seller's own deals and coupons from the promotion and coupon performance
// reports, into two places. `sale_period` gets one row per deal or coupon and product group, so
// that the product screens mark the sale days with a name and a note of the results;
// `promo_window` and `promo_window_product` keep the ledger of every approved deal and every
// coupon with its days, its promotion UUID when known and its revenue per ASIN, which the deal fee
// allocation matches fee lines against. A deal appears in the reports once it has started and its
// results grow while it runs, so every run re-reads what started in the last LOOKBACK days.
// Nothing here is ever deleted: a UUID learnt once is the only key to old fees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/config.hpp"
#include "app/ingest/reports.hpp"

namespace SQLite {
class Database;
}

namespace ingest::promotions {

inline constexpr std::string_view PROMO = ingest::PROMOTION;
inline constexpr std::string_view COUPON = ingest::COUPON;
inline constexpr int LOOKBACK = 400;  // days before now of the start filter
inline constexpr int AHEAD = 30;      // days after now
inline constexpr double WAIT_SEC = 600.0;
inline constexpr double WAIT_EVERY_SEC = 10.0;
inline constexpr std::string_view REV_KEY = "promo_window_rev";

// The sale name of a deal type: the known names, else the type itself, else "タイムセール".
std::string type_name(std::string_view type);

// One sale-period row of an automatic source.
struct SalePeriod {
  std::int64_t product_id = 0;
  std::string start, end, name, source, ext_id, note;
};

// One deal or coupon window with its ASINs (ASIN -> revenue; 0 for coupons).
struct PromoWindow {
  std::string id, kind;
  std::optional<std::string> plm;
  std::string name, start, end;
  double revenue = 0;
  std::map<std::string, double> asins;
};

// Japan-time days of the reports' timestamps (deals start at 15:00 UTC, midnight in Japan). A
// timestamp with zone is moved to UTC+9 and its day taken; one without zone, or a text that is no
// timestamp, gives its first ten characters (empty for an absent value).
std::string _jst_day(std::string_view text);
// The same with one second taken off first, so an end at midnight Japan time adds no day.
std::string _jst_last_day(std::string_view text);
// (first day, last day); a last day before the first becomes the first.
std::pair<std::string, std::string> _jst_span(std::string_view start, std::string_view end);

// ASIN -> product group over SKUs with an ASIN in a group that is not a system row. When SKUs of
// several groups share an ASIN, the lowest group id wins, so the answer does not depend on the
// order in which SKUs were registered.
std::map<std::string, std::int64_t> _asin2product(SQLite::Database& con);

// Readers of the two reports. Every figure passes the number check (a refused one throws
// core::UserError). Only approved deals count; coupons of any status become sale periods, but
// cancelled or rejected ones no windows.
std::vector<SalePeriod> _rows_from_promotions(const nlohmann::json& report,
                                              const std::map<std::string, std::int64_t>& groups);
std::vector<SalePeriod> _rows_from_coupons(const nlohmann::json& report,
                                           const std::map<std::string, std::int64_t>& groups);
std::vector<PromoWindow> _windows_from_promotions(const nlohmann::json& report);
std::vector<PromoWindow> _windows_from_coupons(const nlohmann::json& report);

// Upserts the sale periods in one write block, moving every row of an external id to its new span
// and a manual all-group name along with an automatic period whose exact span it carried.
// Answers the number of records handed.
size_t _save(SQLite::Database& con, const std::vector<SalePeriod>& rows);
// Upserts the windows and their ASINs in one write block; unchanged ones are not rewritten, a
// stored UUID is never lost, and promo_window_rev goes up by one when anything changed. Answers
// the number of windows handed.
size_t _save_windows(SQLite::Database& con, const std::vector<PromoWindow>& windows);

struct Result {
  size_t deals = 0;    // deal sale-period rows saved
  size_t coupons = 0;  // coupon sale-period rows saved
  size_t deal_windows = 0, coupon_windows = 0;  // windows saved (with or without a group's sale period)
  std::optional<std::string> warn;  // the deal fee rebuild's warning
};

// Both reports through `rc` (created first, then waited for, so Amazon prepares them side by
// side). A report that fails is one "[警告]" line; database errors reach the caller.
Result ingest(SQLite::Database& con, ingest::ReportClient& rc, const core::LogFn& log);

// One-time import of a legacy deal registry file (`promotions`: UUID -> deal) into the windows;
// answers the number of windows saved (0 with a log line for a missing or unreadable file).
size_t seed_registry(SQLite::Database& con, const std::filesystem::path& path, const core::LogFn& log);

// Developer subcommand `promotions`: --seed-registry PATH imports a registry, --fetch runs the
// intake against the stored credentials; --profile NAME.
int main(const std::vector<std::string>& args);

}  // namespace ingest::promotions
