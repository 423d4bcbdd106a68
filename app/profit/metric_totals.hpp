// Totals kept beside the computed metrics, so that the dashboard never sums years of daily rows:
// `metric_month_total` holds per month, group and metric the number of computed rows, of rows
// with a value and the sum of the values (and, under `GAP_ITEM`, the group's days of the month
// whose basis lists SKUs without a cost); `metric_day_total` the same per day and metric over all
// groups. Both are rewritten from the rows they sum, in the write block that wrote those rows, so
// they never disagree with them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace profit::totals {

// The item of `metric_month_total` that counts a group's product-days with a missing cost:
// computed rows present and a basis whose "missing_cost" list is not empty.
inline constexpr std::string_view GAP_ITEM = "missing_cost";

// Items of `metric_month_total` over some of a group's product-days, each the number of those days
// (`n`), the days on which the figure has a value (`valued`) and its sum (`total`):
// - what a month's profit leaves out: the days with no profit value but sales or advertising other
//   than 0, with `gross_sales` (LEFT_SALES) and `ad_cost` (LEFT_AD);
// - the days with a value of any metric (DAYS_ITEM, the count in all three);
// - the sums that ratios take over the days of their numerator: `gross_sales` over the days with a
//   `gross_profit` (GP_SALES) and with a `profit` (P_SALES), `units_sold` over the days with a
//   `profit` (P_UNITS), `orders` over the days with `sns_orders` (S_ORDERS).
inline constexpr std::string_view LEFT_SALES = "left_gross_sales";
inline constexpr std::string_view LEFT_AD = "left_ad_cost";
inline constexpr std::string_view DAYS_ITEM = "valued_days";
inline constexpr std::string_view GP_SALES = "sales_on_gp_days";
inline constexpr std::string_view P_SALES = "sales_on_profit_days";
inline constexpr std::string_view P_UNITS = "units_on_profit_days";
inline constexpr std::string_view S_ORDERS = "orders_on_sns_days";

// Rewrites both tables for the month `ym` ("YYYY-MM") from its computed rows and bases.
void rewrite_month(SQLite::Database& con, std::string_view ym);

// Runs `write`, which rewrites the computed rows of the days a..b of one month, and brings both
// tables to the rows it leaves: for a few days by what those days' rows became less what they
// were, for most of the month by rewriting the month. To be run inside the caller's write block.
void rewrite_days(SQLite::Database& con, const std::string& a, const std::string& b, const std::function<void()>& write);

// Rewrites every month that has computed rows or kept totals (for rows written by other means
// than the driver, such as planted ones).
void rewrite_all(SQLite::Database& con);

// Takes a group's computed rows out of the day totals and drops its month totals; called in the
// block that deletes the group's rows, before they go.
void forget_group(SQLite::Database& con, std::int64_t product_id);

// The number of computed rows, kept beside the day totals (`kept_row_count`, "daily_metric")
// and moved with them.
std::int64_t computed_rows(SQLite::Database& con);

// The number of rows of sources other than "computed", through the source index.
std::int64_t other_rows(SQLite::Database& con);

}  // namespace profit::totals
