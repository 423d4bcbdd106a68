// Per-SKU sales-tax rates as short sequences of steps (from this day on, this rate), read afresh
// from the order lines for one recomputation or request and never stored: orders are corrected by
// overwriting, so a stored copy would go stale. A step starts on the first day its rate was seen,
// so orders at a new rate never move earlier days. Days before a SKU's first step, and sales
// without a SKU, take a default rate from other SKUs' earlier sales.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
}

namespace profit::sales_tax {

inline constexpr double SPREAD = 0.005;  // largest tax/principal spread of a uniform SKU-month
inline constexpr int ZERO_MIN_LINES = 3;
inline constexpr int ZERO_MIN_DAYS = 2;
inline constexpr int CHANGE_MIN_LINES = 3;
inline constexpr int CHANGE_MIN_DAYS = 2;
inline constexpr double ZERO_MIN_PRICE = 51;  // smallest line price whose zero tax marks 0 %
inline constexpr double DEFAULT_RATE = 0.1;
inline constexpr int LOOKBACK = 3;  // months looked back for the default-rate weights
inline constexpr int CHUNK = 900;   // SKUs per IN list

// The order lines whose tax tells a rate: not cancelled, price above tax, and a positive tax or a
// shipped zero-tax line of ZERO_MIN_PRICE yen or more. Columns of `order_line`, unaliased.
inline constexpr std::string_view TAXED =
    "order_status <> 'Cancelled' AND item_price > item_tax AND (item_tax > 0 OR "
    "(substr(order_status, 1, 7) = 'Shipped' AND item_tax = 0 AND item_price >= 51))";

// The one grouped query over every taxed line with a SKU, per SKU and day ascending (load sums the
// days of each SKU-month as they come): lines, price and tax sums, zero-tax lines and the lowest and
// highest tax / principal. The order-line index over (seller_sku, biz_date, order_status,
// item_price, item_tax) answers it alone, without sorting.
std::string months_query();

struct Step {
  std::string start;  // first day
  double rate = 0;    // a rate of taxrate::RATES, or a blended rate of one day
  std::int64_t lines = 0;
  std::int64_t days = 0;
  std::string last;                  // last day with a counted line
  std::optional<std::string> ready;  // the day the step reached 3 lines on 2 days
  std::string origin;                // confirmed 0 %: first day of the zero-tax run; else empty
  bool operator==(const Step&) const = default;
};

// The rate steps of every SKU and the default-rate material of one use. Built and used by one
// thread; the lookups fill a per-month cache.
class TaxRates {
 public:
  // Steps of one SKU, ascending by start (a copy; empty when none).
  std::vector<Step> steps(std::string_view sku) const;
  // The rate in force for the day's sales: the SKU's last step started by then, else the default.
  double rate(std::string_view sku, std::string_view day) const;
  // The rate a cost entered on `day` includes: as `rate`, but the first step's rate before it;
  // absent when the SKU has no steps.
  std::optional<double> rate_at(std::string_view sku, std::string_view day) const;
  // The default rate of a day, from earlier months' weights and steps started by that day.
  double default_rate(std::string_view day) const;
  // SKU -> rate(SKU, day) for every key of `sales`.
  template <class Map>
  std::map<std::string, double> for_day(const Map& sales, std::string_view day) const {
    std::map<std::string, double> out;
    for (const auto& kv : sales) out.emplace(kv.first, rate(kv.first, day));
    return out;
  }

  // Filled by load; tests may build one directly.
  std::unordered_map<std::string, std::vector<Step>> by_sku;
  std::map<std::string, std::map<std::string, double>> weights;  // month -> SKU -> price sum
  std::optional<std::pair<std::string, std::string>> window;   // first and last weight month

 private:
  const Step* in_force(std::string_view sku, std::string_view day, bool before_first) const;
  struct Breakpoint {
    std::string day;
    double value;
  };
  const std::vector<Breakpoint>& month_default(const std::string& ym) const;
  mutable std::unordered_map<std::string, std::vector<Breakpoint>> defaults_;
};

// Reads the steps of every SKU over the whole order history: one grouped SKU-month query, and the
// mixed months line by line (one query per month and CHUNK SKUs). With both days given, also the
// weights of the default rate for the months of [dfrom, dto]. Database errors pass on.
TaxRates load(SQLite::Database& con, std::optional<std::string> dfrom = std::nullopt,
              std::optional<std::string> dto = std::nullopt);

// The passes over one SKU's steps (ascending by start), exposed for tests: a zero-tax run becomes
// a 0 % step once it holds 3 lines on 2 days; neighbouring steps of one rate are folded together.
std::vector<Step> confirm_zero(const std::vector<Step>& steps);
std::vector<Step> merge_steps(const std::vector<Step>& steps);

}  // namespace profit::sales_tax
