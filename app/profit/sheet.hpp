// The product sheet's month totals and source ranges: a group's months summed over the whole
// month whatever days are shown, ratios recomputed from sums over the days that have their
// numerator, and every gap reported as a count of missing days.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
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

}  // namespace profit::sheet
