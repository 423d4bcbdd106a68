// Per-SKU sales-tax rates as short sequences of steps (from this day on, this rate), built afresh
// for one recomputation or request from the order lines summed per SKU-month. Those sums are kept
// in `tax_month`; orders are corrected by overwriting, so every change of an order line marks its
// SKU-month stale in the same statement (a trigger), and a stale SKU-month is summed from its lines
// again. A step starts on the first day its rate was seen, so orders at a new rate never move
// earlier days. Days before a SKU's first step, and sales without a SKU, take a default rate from
// other SKUs' earlier sales.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <array>
#include <map>
#include <set>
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
// Stale SKU-months beyond which the whole history is read in one pass instead of month by month.
inline constexpr std::size_t STALE_WHOLE = 20000;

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
// The same day rows of one SKU-month: ?1 the SKU, ?2 the month (the first seven characters of the
// day), ?3 the first text after every day of the month. The same index answers it, in the same
// order of lines, so each day sums exactly as in the query over the whole history.
std::string one_month_query();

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

// The steps of every SKU over the whole order history, from the kept SKU-month sums with the stale
// ones summed afresh (or, past STALE_WHOLE of them, from one pass over the order-line index), and
// the mixed months line by line (one query per month and CHUNK SKUs). With both days given, also
// the weights of the default rate for the months of [dfrom, dto]. Reads only; database errors pass
// on.
TaxRates load(SQLite::Database& con, std::optional<std::string> dfrom = std::nullopt,
              std::optional<std::string> dto = std::nullopt);
// The same steps from one pass over the whole order history, the kept sums left aside.
TaxRates load_from_lines(SQLite::Database& con, std::optional<std::string> dfrom = std::nullopt,
                         std::optional<std::string> dto = std::nullopt);
// Rewrites the stale SKU-months of `tax_month` from their lines and clears their marks, in one
// write block (the caller's, when it has one open); answers how many it rewrote.
std::size_t keep_months(SQLite::Database& con);

// The passes over one SKU's steps (ascending by start), exposed for tests: a zero-tax run becomes
// a 0 % step once it holds 3 lines on 2 days; neighbouring steps of one rate are folded together.
std::vector<Step> confirm_zero(const std::vector<Step>& steps);
std::vector<Step> merge_steps(const std::vector<Step>& steps);

// The shop-wide picture of the rate steps for one check: which steps can be trusted, each SKU's
// current rate and last move, the rate changes across the shop and each rate's history. Pure; built
// per check or preview and dropped.

inline constexpr std::array<double, 2> LOW_RATES{0.0, 0.01};  // rates a single order can establish
inline constexpr int GRACE_DAYS = 7;      // before a change can be judged shop-wide; before an epoch
inline constexpr int EPOCH_GAP = 60;      // days without a sale at a rate that open a new epoch
inline constexpr int CHANGE_WITHIN = 90;  // a change is recent when established within these days

// A SKU's move from an old rate to its current one.
struct Move {
  double old = 0, new_rate = 0;  // the rate before, the current rate
  std::string since;        // change day of the first step after the old-rate step
  std::int64_t lines = 0, days = 0;
  std::string ready, first;
};

struct Summary {
  std::optional<double> cur, last_rate;
  std::optional<Move> move;
  std::vector<int> conf;  // positions of the confident steps
};

// A rate change seen across the shop, keyed by (old rate, new rate).
struct Event {
  std::string since, ready;
  std::int64_t n = 0;
  bool law_type = false, recent = false, law_wide = false;
};

// A (change day, other rate) of a rate's change list.
struct Change {
  std::string day;
  double rate = 0;
};

// The day `n` days after a YYYY-MM-DD day; the text itself when it cannot be read.
std::string add_days(std::string_view day, int n);
// Today for the tax-rate side: the Japan date of the process clock.
std::string today_jp();

// A strong step: a recognised rate held by 3 lines on 2 days.
bool strong(const Step& s);
// The day a step's change happened: its zero-tax run's first day, else its start.
const std::string& change_day(const Step& s);

class Shop {
 public:
  Shop(const TaxRates& rates, std::string today);

  // A rate one order may establish: 0 %, 1 % and every rate that came back after an absence.
  bool eligible(double rate) const;
  // Some shop-wide step of the rate ends on or after `lo` and starts before `hi`.
  bool sold_between(double rate, std::string_view lo, std::string_view hi) const;
  // The first change away from `rate` on or after `frm`, as (change day, new rate).
  std::optional<Change> first_away(double rate, std::string_view frm) const;
  // The last change into `rate` on or before `upto`, as (change day, old rate).
  std::optional<Change> last_into(double rate, std::string_view upto) const;
  // The SKU's steps (empty when it has none).
  const std::vector<Step>& steps_of(const std::string& sku) const;

  const TaxRates& rates;
  std::string today, lim;
  std::map<double, std::string> epoch;
  std::set<double> returned;
  std::map<std::string, Summary> info;
  std::map<std::pair<double, double>, Event> events;
  std::map<double, std::vector<Change>> away_from, into;

 private:
  struct History {
    std::vector<std::string> ends, min_start;  // ascending ends; smallest start from each position on
  };
  std::map<double, History> history_;
};

// One SKU's planned change (for the open-change table and the re-entry window).
struct PlanEntry {
  double old = 0, new_rate = 0;
  std::string since;
  std::int64_t lines = 0, days = 0;
  bool new_ok = false;                // a new open row may be created
  std::optional<std::string> ev_since;  // start of the shop-wide event behind it
  std::optional<double> basis;
  bool check = false;
  std::string reason;
};

inline constexpr std::string_view AMBIGUOUS =
    "税率の変わり目の近くで入れた原価なので、どちらの率の税込か分かりません（もう入れ直していれば、そのままで）";

// The change each SKU of `ids` (seller SKU -> sku id) needs, by sku id. Reads only.
std::map<std::int64_t, PlanEntry> plan(SQLite::Database& con, const Shop& shop,
                                       const std::map<std::string, std::int64_t>& ids);
// Brings `tax_change` up to date with the plan for `today` (default: the Japan date) in one write
// block; answers the number of open rows. Rolls back whole and raises on any error.
int refresh(SQLite::Database& con, const TaxRates& rates, std::optional<std::string> today = std::nullopt);
// refresh that never raises: on failure logs "  [警告] {text}" and answers the text.
std::optional<std::string> refresh_safe(SQLite::Database& con, const TaxRates& rates,
                                        const std::function<void(const std::string&)>& log);
// The notices panel's row for open changes ({kind, text, title, go, sig}); absent when none is open.
std::optional<nlohmann::ordered_json> notice_row(SQLite::Database& con);

}  // namespace profit::sales_tax
