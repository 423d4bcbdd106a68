// The product sheet's month totals and source ranges: a group's months summed over the whole
// month whatever days are shown, ratios recomputed from sums over the days that have their
// numerator, and every gap reported as a count of missing days.
#pragma once

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}

namespace profit::sheet {

inline constexpr int SETTLE_DAYS = 14;  // the length of Amazon's settlement cycle

// First and last day of one data source; both absent when the source is empty.
struct Range {
  std::optional<std::string> from, to;
};

// The text, or null when absent.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& s);

// The settlement estimate on the 14-day grid anchored at `first`: "next", "every" (14) and
// "partial"; without both days, or when either is no date, "next" and "partial" are null.
nlohmann::ordered_json settle_cycle(const std::optional<std::string>& first, const std::optional<std::string>& last);

struct SourceLast {
  Range day, ads, settle;
  // {"day": {from, to}, "ads": {from, to}, "settle": {from, to, next, every, partial}}
  nlohmann::ordered_json to_json() const;
};
// The ranges of the order lines, the product advertising rows and the settlement-derived costs.
SourceLast source_last(SQLite::Database& con);

// True when the range has both ends and from <= day <= to.
bool _covered(const Range& range, std::string_view day);

// The group's month columns as `month_columns` gives them, each with a null "after": what depends
// on the data and today's date alone.
nlohmann::ordered_json month_totals(SQLite::Database& con, std::int64_t product_id, const SourceLast& last,
                                    std::chrono::year_month_day today);
// The last of `days` in each of their months, by month ("YYYY-MM").
std::map<std::string, std::string, std::less<>> last_by_month(const std::vector<std::string>& days);
// Sets each column's "after" to the last of `days` in its month, null when none is.
void place_after(nlohmann::ordered_json& columns, const std::vector<std::string>& days);

// The group's month columns, oldest first, one for every month with computed rows: whole months
// over the whole history. `days` are the shown days (for "after"); `today` decides "running".
nlohmann::ordered_json month_columns(SQLite::Database& con, std::int64_t product_id,
                                     const std::vector<std::string>& days, const SourceLast& last,
                                     std::chrono::year_month_day today);

// A group's figures of a period: per metric, in name order, its values by day; the days with a
// value, ascending; and every source met.
struct Figures {
  struct Series {
    std::string metric;
    std::vector<std::pair<std::size_t, double>> values;  // (place in `days`, value), ascending
  };
  std::vector<Series> series;
  std::vector<std::string> days;
  std::set<std::string> sources;

  Series* find(std::string_view metric) {
    auto it = std::lower_bound(series.begin(), series.end(), metric,
                               [](const Series& s, std::string_view m) { return s.metric < m; });
    return it != series.end() && it->metric == metric ? &*it : nullptr;
  }
  const Series* find(std::string_view metric) const { return const_cast<Figures*>(this)->find(metric); }
};

// The group's figures of [dfrom, dto] (workbook imports left out), with its operating cost on the
// days that have both sales and gross profit and its advertising cost with tax. Read in the
// group's date index order (the days not remembered under the data's stamp `key`): the rows of a
// day come in the order they were written, and a later row of a metric's day takes its place.
Figures day_figures(SQLite::Database& con, const std::string& key, std::int64_t product_id, const std::string& dfrom,
                    const std::string& dto);
// The days of `fig` on which advertising claimed more orders than were placed (the engine counts
// their organic orders as 0).
std::int64_t ad_over_days(const Figures& fig);

// The monthly view's sums over every group (those discontinued only with `discontinued`):
// per month and source the summed metrics (advertising cost with tax), in the order they are
// found, which the answer keeps; per month and system row its sales, advertising cost with tax and
// orders (absent without a value), by month and group; and the first profit day.
struct MonthlySums {
  struct Sum {
    std::string ym, source, metric;
    double value = 0;
  };
  struct Bucket {
    std::string ym;
    std::int64_t product_id = 0;
    std::string name;
    std::optional<double> gross_sales, ad_cost, orders;
  };
  std::vector<Sum> months;
  std::vector<Bucket> buckets;
  std::optional<std::string> profit_from;
};
MonthlySums monthly_sums(SQLite::Database& con, bool discontinued);

// What each month's profit leaves out from the day `from` on (groups discontinued only with
// `discontinued`): per group, its days with sales or advertising but no profit, and those days'
// sales and advertising with tax, by month and name. Whole months come from the totals the driver
// keeps; the month of `from` too when no sales or advertising were computed in it before that
// day, else from its rows from that day on.
struct LeftOut {
  struct Entry {
    std::size_t month = 0, group = 0;  // into `months` and `names`
    std::int64_t days = 0;
    std::optional<double> sales, ad;
  };
  std::vector<std::string> months;  // "YYYY-MM", in the order met
  std::vector<std::string> names;   // the groups that count, in name order
  std::vector<Entry> entries;       // by month, then name
};
LeftOut left_out(SQLite::Database& con, const std::string& from, bool discontinued);

}  // namespace profit::sheet
