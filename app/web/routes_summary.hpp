// The dashboard's summary and trend: for a chosen period one row per product group with its
// summed figures, totals, and the comparison with a matching earlier period; the sales trend by
// day, month or year. Nothing is compared or totalled over data that is not there: periods before
// a source begins, days after the last advertising day and groups without a cost are left out and
// counted, never filled with 0.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/profit/metrics.hpp"

namespace SQLite {
class Database;
}

namespace web {

class Api;

// Metrics that exist only for products and days with a cost.
inline constexpr std::array<std::string_view, 3> PARTIAL_KILL{"gross_profit", "profit", "profit_net"};
inline constexpr std::array<std::string_view, 7> PREV_AD_KEYS{"ad_sales", "ad_sales_ex", "ad_cost", "impressions",
                                                              "clicks", "ad_orders", "organic_orders"};
inline constexpr std::array<std::string_view, 1> SNS_KEYS{"sns_orders"};
inline constexpr std::array<std::string_view, 4> PAIR_KEYS{"gross_profit", "profit", "profit_net", "ad_cost"};
struct TrendMax {
  std::string_view unit;
  int max;
};
inline constexpr std::array<TrendMax, 3> TREND_MAX{{{"day", 90}, {"month", 24}, {"year", 10}}};

using Sums = std::map<std::int64_t, profit::metrics::Metrics>;  // group id -> its period sums
using Kill = std::set<std::string, std::less<>>;

// Where each data source begins (and advertising ends); absent when it has no data.
struct Starts {
  std::optional<std::string> sales, ads, profit, ads_to, sns;
};
Starts data_starts(SQLite::Database& con);
// The starts the order lines alone give (`sales` and `sns`), each one end of an order-line index.
Starts order_starts(SQLite::Database& con);
// The first day on which every advertising kind that has rows has them (the latest of their first
// days); absent without rows. Remembered per database until the table grows.
std::optional<std::string> ads_first_date(SQLite::Database& con);
// The newest day for which metrics, orders and advertising are all present; absent without any.
std::optional<std::string> default_day(SQLite::Database& con);
// The metrics to null on the previous side of a comparison starting on `day`.
Kill prev_kill(const Starts& starts, std::string_view day);
Kill sns_kill(const Starts& starts, std::string_view day);
// The groups with a sold day without a cost between max(dfrom, first profit day) and dto. Only
// bases whose product-day still holds computed figures count; unreadable ones are skipped.
std::set<std::int64_t> cost_gap_products(SQLite::Database& con, std::string_view dfrom, std::string_view dto);
// Per group the period sums of the summable metrics, cost-gap and `kill` metrics nulled, ratios
// derived (9999 without sales ratios), advertising cost with tax.
Sums _range_sums(SQLite::Database& con, std::string_view dfrom, std::string_view dto, const Kill& kill);
// Per group with computed rows of `metric` (a summable one) in the period, the sum of their
// values (0 when none has one), from the month-to-date totals the driver keeps.
std::map<std::int64_t, double> metric_by_group(SQLite::Database& con, std::string_view dfrom, std::string_view dto,
                                               std::string_view metric);
// Per key [current sum, previous sum, left-out count], null when no group of the previous period
// contributed. `status`: group id -> status ("active" when absent).
nlohmann::ordered_json prev_pairs(const Sums& cur, const Sums& old, const std::vector<std::string>& keys,
                                  const std::map<std::int64_t, std::string>& status);
// Group id -> the ASIN of the one Amazon page that shows it; groups without one are absent.
std::map<std::int64_t, std::string> group_page_asin(SQLite::Database& con);
// Group id -> the image of one of its SKUs (real groups only).
std::map<std::int64_t, std::string> group_images(SQLite::Database& con);

// A key of what `tables` hold now, read in the caller's snapshot: the stamps the database draws
// anew at every statement that changes one of their rows (table `data_change`), with the file and
// its schema. Unlike the database's stamp (`data_key` of data_memo.hpp) it stays the same across
// commits to other tables; a table without a stamp gives the database's stamp.
std::string tables_key(SQLite::Database& con, std::initializer_list<std::string_view> tables);

// The keys a day's month-to-date rows are remembered under, read in the caller's snapshot: the
// stamp of the day's month, which the triggers of `metric_mtd_total` draw anew at every statement
// that changes a row of that month, with the file and its schema; a month without a stamp has had
// no row since the stamps began, and so has none.
class DayKeys {
 public:
  explicit DayKeys(SQLite::Database& con);
  std::string of(std::string_view day) const;

 private:
  std::string base_;
  std::map<std::string, std::int64_t, std::less<>> months_;
};

// How many days' month-to-date rows the summary has read from the database rather than from
// memory since the process began.
std::int64_t summary_days_read();

// What the dashboard shows of each group beside its figures. It changes only with the data, so
// it is remembered under a stamp of the data it is read from: the database's (`data_key` of
// data_memo.hpp) or that of the tables `product`, `sku` and `catalog_item` (`tables_key`).
struct GroupFacts {
  struct Group {
    std::string name, status;
  };
  std::map<std::int64_t, Group> groups;        // every `product` row
  std::map<std::int64_t, std::string> pages;   // group_page_asin
  std::map<std::int64_t, std::string> images;  // group_images
};
std::shared_ptr<const GroupFacts> group_facts(SQLite::Database& con, const std::string& key);

// GET /api/summary, GET /api/trend.
void register_summary_routes(Api& api);

}  // namespace web
