// Totals kept beside the computed metrics, so that the dashboard never sums years of daily rows:
// `metric_month_total` holds per month, group and metric the number of computed rows, of rows
// with a value and the sum of the values (and, under `GAP_ITEM`, the group's days of the month
// whose basis lists SKUs without a cost); `metric_day_total` the same per day and metric over all
// groups; `metric_mtd_total` per group and day the sums of the `KEPT` metrics from the first of the
// month through that day, so that any range of days is a few rows per group. All three are
// rewritten from the rows they sum, in the write block that wrote those rows, so they never
// disagree with them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The metrics `metric_mtd_total` sums, each in a column of its name. Their order is that of the
// stored counts (metric k in the word k / 10, six bits at bit 6 * (k % 10)), fixed by the rows
// already written: another metric takes a column and a word of its own.
inline constexpr std::array<std::string_view, 20> KEPT{
    "units_sold",     "orders",      "ad_orders",  "organic_orders", "sns_orders", "gross_sales",
    "gross_sales_ex", "gross_profit", "profit",    "profit_net",     "ad_sales",   "ad_sales_ex",
    "ad_cost",        "impressions", "clicks",     "cost_point",     "cost_deal",  "cost_coupon",
    "cost_subscribe", "cost_periodic"};

// One group's computed rows over a range of days, per metric of `KEPT`: rows, rows with a value
// and the sum of the values; and its days with a missing cost.
struct RangeSums {
  std::array<std::int64_t, KEPT.size()> rows{}, valued{};
  std::array<double, KEPT.size()> total{};
  std::int64_t gap_days = 0;
};

// One group's row of `metric_mtd_total` on one day: its packed counts, days with a missing cost
// and sums.
struct DayRow {
  std::int64_t product_id = 0;
  std::array<std::int64_t, 2> rows{}, valued{};
  std::int64_t gap_days = 0;
  std::array<double, KEPT.size()> total{};
};
using DayRows = std::vector<DayRow>;

// The rows of `metric_mtd_total` on `day`, in ascending group id.
std::shared_ptr<const DayRows> day_rows(SQLite::Database& con, std::string_view day);
// The same for each of `days`, in their order, read in one statement; only the groups of ids
// `from_id` through `to_id` when given (two such reads of adjoining ids make up the whole days).
std::vector<std::shared_ptr<const DayRows>> day_rows(SQLite::Database& con, const std::vector<std::string>& days,
                                                     std::int64_t from_id = INT64_MIN, std::int64_t to_id = INT64_MAX);

// The days whose month-to-date rows make up [a, b], each with the sign it is added with, in the
// order the sums take them: per month of the range its last day in it, less the day before its
// first when that is not the first of the month.
std::vector<std::pair<std::string, int>> range_days(std::string_view a, std::string_view b);

// Per group with computed rows in [a, b] (or a day with a missing cost), in ascending group id,
// its sums, from two rows of `metric_mtd_total` per month of the range at most; `rows_of(day)`
// gives a day's rows (as `day_rows` reads them, or remembered).
using GroupSums = std::vector<std::pair<std::int64_t, RangeSums>>;
GroupSums range_sums(std::string_view a, std::string_view b,
                     const std::function<std::shared_ptr<const DayRows>(const std::string&)>& rows_of);
GroupSums range_sums(SQLite::Database& con, std::string_view a, std::string_view b);
// Per group with computed rows of `metric` (one of `KEPT`) in [a, b], the sum of their values, as
// `range_sums` gives them, reading only that metric's count and sum; std::invalid_argument for
// another metric.
std::map<std::int64_t, double> metric_range(SQLite::Database& con, std::string_view a, std::string_view b,
                                            std::string_view metric);

// The days of [a, b] on which a group has a computed row with a value of a metric of `KEPT`,
// ascending: those on which its month-to-date counts of values grow, from a row per day.
std::vector<std::string> valued_days(SQLite::Database& con, std::int64_t product_id, std::string_view a, std::string_view b);

// Rewrites the three tables for the month `ym` ("YYYY-MM") from its computed rows and bases.
void rewrite_month(SQLite::Database& con, std::string_view ym);

// One month's computed rows as the caller holds them, for rewriting its totals without reading
// them again: `rows` hands every computed row of the month to its sink, day by day (a day's rows
// together); `gaps` then hands over the product-days whose basis lists SKUs without a cost (those
// left without rows are passed over).
struct MonthFeed {
  using RowSink = std::function<void(std::string_view day, std::int64_t product_id, std::string_view metric,
                                     const std::optional<double>& value)>;
  using GapSink = std::function<void(std::string_view day, std::int64_t product_id)>;
  std::function<void(const RowSink&)> rows;
  std::function<void(const GapSink&)> gaps;
};
// Rewrites the three tables for the month `ym` from the rows `feed` hands over, as rewrite_month
// does from the stored rows.
void rewrite_month(SQLite::Database& con, std::string_view ym, const MonthFeed& feed);

// Whether a stored basis text lists SKUs without a cost (an unreadable one lists none).
bool lists_missing_cost(std::string_view basis_json);

// Runs `write`, which rewrites the computed rows of the days a..b of one month, and brings the
// tables to the rows it leaves: for a few days by what those days' rows became less what they
// were, for most of the month by rewriting the month. To be run inside the caller's write block.
void rewrite_days(SQLite::Database& con, const std::string& a, const std::string& b, const std::function<void()>& write);

// Rewrites every month that has computed rows or kept totals (for rows written by other means
// than the driver, such as planted ones).
void rewrite_all(SQLite::Database& con);

// Takes a group's computed rows out of the day totals and drops its month and month-to-date
// totals; called in the block that deletes the group's rows, before they go.
void forget_group(SQLite::Database& con, std::int64_t product_id);

// The number of computed rows, kept beside the day totals (`kept_row_count`, "daily_metric")
// and moved with them.
std::int64_t computed_rows(SQLite::Database& con);

// The number of rows of sources other than "computed", through the source index.
std::int64_t other_rows(SQLite::Database& con);

}  // namespace profit::totals
