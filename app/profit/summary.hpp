// The dashboard's summary and trend: for a chosen period one row per product group with its
// summed figures, totals, and the comparison with a matching earlier period; the sales trend by
// day, month or year. Nothing is compared or totalled over data that is not there: periods before
// a source begins, days after the last advertising day and groups without a cost are left out and
// counted, never filled with 0. `summarize` answers a plain record; the day rows it reads are
// remembered under their months' stamps, and half of a large shop's work runs on a second thread.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/profit/metrics.hpp"
#include "app/profit/period.hpp"

namespace SQLite {
class Database;
}

namespace profit::summary {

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

using Sums = std::map<std::int64_t, metrics::Metrics>;  // group id -> its period sums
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

// The figures a summary row holds, by slot of `KEYS` (in the order of a metrics map, which sorts
// them): which keys its metrics map would hold, which of them with a value, and the values.
inline constexpr std::array<std::string_view, 33> KEYS{
    "acos_ad",        "acos_total",   "ad_cost",      "ad_cost_ex",   "ad_orders",      "ad_sales",
    "ad_sales_ex",    "clicks",       "cost_coupon",  "cost_deal",    "cost_periodic",  "cost_point",
    "cost_subscribe", "cpa_ad",       "cpa_total",    "cpc",          "ctr",            "cvr_ad",
    "cvr_total",      "gross_margin", "gross_profit", "gross_sales",  "gross_sales_ex", "impressions",
    "orders",         "organic_orders", "profit",     "profit_margin", "profit_net",    "profit_per_unit",
    "sns_orders",     "sns_rate",     "units_sold"};
inline constexpr std::size_t NKEYS = KEYS.size();

// The slot of a key; NKEYS for none.
constexpr std::size_t slot(std::string_view id) {
  for (std::size_t i = 0; i < NKEYS; ++i)
    if (KEYS[i] == id) return i;
  return NKEYS;
}

struct Figures {
  using Bits = std::uint64_t;
  std::array<double, NKEYS> v{};
  Bits has = 0, valued = 0;

  static constexpr Bits bit(std::size_t s) { return Bits{1} << s; }
  metrics::Value get(std::size_t s) const { return valued & bit(s) ? metrics::Value(v[s]) : metrics::Value(); }
  void set(std::size_t s, metrics::Value x) {
    has |= bit(s);
    if (x) {
      valued |= bit(s);
      v[s] = *x;
    } else {
      valued &= ~bit(s);
    }
  }
};

// The question of a summary. `dfrom`, `dto`: existing days or absent (the default day); `cmp`: a
// comparison kind of period::KINDS.
struct Ask {
  std::optional<std::string> dfrom, dto;
  bool include_retired = true;
  std::string cmp;
  int ungrouped_days = 90;  // how far back the SKUs sold outside any group are counted
};

// A window over the summary's rows: those whose name or page ASIN holds `q` (letters of A to Z
// in either case), in the order of `sort` (a key of `KEYS`, rows without its figure last, or
// "name"; the summary's own order without it, and for ties), from `offset`, at most `limit` of
// them. System rows stay after the others in every order.
struct RowWindow {
  std::int64_t offset = 0;
  std::optional<std::int64_t> limit;
  std::optional<std::string> sort;
  bool desc = false;
  std::string q;
};

// One key's comparison: current sum, previous sum, groups left out.
struct Pair {
  double cur = 0, old = 0;
  std::int64_t left_out = 0;
};

// A summary, every figure of it a pointer into `held`.
struct Summary {
  struct Row {
    std::int64_t id = 0;
    std::optional<std::string_view> name;  // absent: the group has no `product` row (it goes by its id)
    std::string_view status;
    std::string_view note;                    // system rows' note; empty for none
    std::optional<std::string_view> image, asin;
    const Figures* metrics = nullptr;
    const Figures* prev = nullptr;            // null: the group has no sums in the earlier period
  };
  struct Window {
    std::int64_t offset = 0, limit = 0, total = 0;  // total: the rows that match its search
  };
  bool empty = false;  // no day to show: none of the members below but `dfrom`, `dto` are given
  std::int64_t cost_ready = 0, product_n = 0, ungrouped_n = 0, days = 0, retired_n = 0;
  std::string dfrom, dto;
  period::Comparison prev;
  bool include_retired = true;
  std::vector<Row> rows;  // in the summary's order, or the window's rows
  Figures totals, prev_totals;  // over every row, the window's or not
  metrics::Shortfalls totals_short, totals_short_sys;
  std::array<std::optional<Pair>, PAIR_KEYS.size()> prev_pair;  // null: no group of the earlier period contributed
  std::optional<std::string> prev_cut;
  std::vector<std::string> missing;
  std::optional<std::string> profit_from;
  bool profit_partial = false;
  nlohmann::ordered_json ad_note, ad_missing;
  std::int64_t ad_tax_pct = 0;
  std::optional<std::string> last_order, last_ads;
  std::optional<Window> window;
  std::shared_ptr<const void> held;
};

// A connection to the profile's database for the second thread, opened on it.
using OpenDb = std::function<std::shared_ptr<SQLite::Database>()>;

// The summary of `ask` as of `today`, in the caller's snapshot; `data` is the database's stamp
// taken before it (`data_key`), under which the shop's facts are remembered.
Summary summarize(SQLite::Database& con, const Ask& ask, const std::optional<RowWindow>& window,
                  const std::string& today, const std::string& data, const OpenDb& open);

// One bar of the trend: its key ("YYYY-MM-DD", "YYYY-MM" or "YYYY"), label, gross sales, days,
// and whether the data covers only part of it.
struct TrendPoint {
  std::string key, label;
  double value = 0;
  std::string dfrom, dto;
  bool partial = false;
};
struct Trend {
  std::string unit;
  long long n = 0;
  std::vector<TrendPoint> points;
  std::optional<std::string> data_from, data_to;
};
// The last `n` bars by `unit` ("day", "month", "year"; another counts as "day"), n within 1 and
// the unit's TREND_MAX.
Trend trend(SQLite::Database& con, std::string unit, long long n);

// Whether the one thread beside the request's took `work`, which it runs at once. It takes work
// only while idle: a summary asked while another has it busy does the whole of its work itself.
bool offer_beside(std::function<void()>& work);

// `make()` on the second thread when it takes it, else nothing there: `taken()` tells which.
// Its result or failure is handed back by `get`; the holder waits for the work before it goes,
// since the work may use what the caller holds.
template <class T>
class Beside {
 public:
  template <class Make>
  explicit Beside(Make make) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(make));
    result_ = task->get_future();
    std::function<void()> work = [task] { (*task)(); };
    if (!offer_beside(work)) result_ = {};
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (result_.valid()) result_.wait();
  }
  bool taken() const { return result_.valid(); }
  T get() { return result_.get(); }

 private:
  std::future<T> result_;
};

}  // namespace profit::summary
