// The dashboard's metric catalogue: the Japanese labels, bands, units, freshness and summing rules
// of the stored metric ids, sent to the page as they stand, and the figures derived from summed
// daily values. Ratios are never summed: a period's ratio is recomputed from its summed parts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/profit/metric_totals.hpp"

namespace SQLite {
class Database;
}

namespace profit::metrics {

// A metrics map: metric id -> value, or absent when the figure cannot be given (never 0).
using Value = std::optional<double>;
using Metrics = std::map<std::string, Value, std::less<>>;

struct Named {
  std::string_view id, text;
};

inline constexpr std::array<Named, 33> LABELS{{
    {"units_sold", "総売上個数"},
    {"orders", "総売上件数"},
    {"ad_orders", "広告売上件数"},
    {"organic_orders", "自然売上件数"},
    {"sns_orders", "定期おトク便の件数"},
    {"sns_rate", "定期おトク便の割合"},
    {"gross_sales", "総売上額"},
    {"gross_profit", "粗利"},
    {"cost_operating", "営業費（原価・手数料など）"},
    {"profit", "営業利益"},
    {"profit_net", "最終利益"},
    {"ad_sales", "広告売上額"},
    {"ad_cost", "広告費"},
    {"ad_sales_ex", "広告売上額（税抜）"},
    {"gross_sales_ex", "総売上額（税抜）"},
    {"cost_point", "ポイント費用"},
    {"cost_deal", "セール費用"},
    {"cost_coupon", "クーポン費用"},
    {"cost_subscribe", "定期おトク便"},
    {"cost_periodic", "不定期費用"},
    {"impressions", "インプレッション(表示回数)"},
    {"clicks", "クリック数"},
    {"acos_ad", "ACOS(広告費率)"},
    {"acos_total", "TACOS(全体売上の広告費率)"},
    {"ctr", "CTR（クリック率）"},
    {"cpc", "CPC(クリック単価)"},
    {"cvr_ad", "CVR(転換率)"},
    {"cvr_total", "総転換率"},
    {"cpa_ad", "CPA（広告売上の獲得単価）"},
    {"cpa_total", "総CPA（総売上の獲得単価）"},
    {"profit_per_unit", "1個あたり利益"},
    {"gross_margin", "粗利率"},
    {"profit_margin", "利益率"},
}};

inline constexpr std::array<Named, 9> SHORT_LABELS{{
    {"sns_orders", "定期便"},
    {"sns_rate", "定期便率"},
    {"impressions", "インプレッション"},
    {"acos_ad", "ACOS"},
    {"acos_total", "TACOS"},
    {"cpc", "CPC"},
    {"cvr_ad", "CVR"},
    {"cpa_ad", "CPA"},
    {"cpa_total", "総CPA"},
}};

struct Band {
  std::string_view title;
  std::vector<std::string_view> metrics;  // display order
};
// The bands of the product sheet, in order.
const std::vector<Band>& METRIC_BANDS();
// Every banded metric in display order.
const std::vector<std::string_view>& ORDER();

inline constexpr std::string_view OTHER_BAND = "その他";
// The band that folds, and its key metrics in fold order.
inline constexpr std::string_view FOLD_BAND = "売上・費用・利益";
inline constexpr std::array<std::string_view, 4> BAND_FOLD{"gross_sales", "ad_sales", "ad_cost", "profit"};

inline constexpr std::array<std::string_view, 8> RETIRED_METRICS{
    "sns_rate", "cvr_total", "profit_net", "ad_sales_ex", "cost_periodic", "gross_sales_ex",
    "gross_margin", "profit_margin"};

struct Fresh {
  std::string_view key, label, shape, note;
};
inline constexpr std::array<Fresh, 4> FRESH{{
    {"day", "当日まで", "fill", "注文明細から。当日ぶんまで入ります（Amazon側の反映まで30〜40分）"},
    {"ads", "前日まで", "ring", "広告APIから。当日ぶんは出ません"},
    {"settle", "明細が出てから", "square", "支払明細から。明細が確定するまで入りません"},
    {"none", "取り込んでいません", "none", "この取り込みでは入りません。常に0のまま表示されます"},
}};

// Metric id -> freshness key (catalogue order; the two tax-exclusive sums have none).
inline constexpr std::array<Named, 31> METRIC_FRESH{{
    {"units_sold", "day"},      {"orders", "day"},          {"ad_orders", "ads"},
    {"organic_orders", "ads"},  {"sns_orders", "day"},      {"sns_rate", "day"},
    {"gross_sales", "day"},     {"gross_profit", "day"},    {"cost_operating", "day"},
    {"profit", "settle"},       {"profit_net", "settle"},   {"ad_sales", "ads"},
    {"ad_cost", "ads"},         {"cost_point", "settle"},   {"cost_deal", "settle"},
    {"cost_coupon", "settle"},  {"cost_subscribe", "settle"}, {"cost_periodic", "none"},
    {"impressions", "ads"},     {"clicks", "ads"},          {"acos_ad", "ads"},
    {"acos_total", "ads"},      {"ctr", "ads"},             {"cpc", "ads"},
    {"cvr_ad", "ads"},          {"cvr_total", "ads"},       {"cpa_ad", "ads"},
    {"cpa_total", "ads"},       {"profit_per_unit", "settle"}, {"gross_margin", "day"},
    {"profit_margin", "settle"},
}};

// Data source -> the metrics incomplete on days the source does not cover yet: "ads", "settle".
const std::map<std::string, std::vector<std::string_view>, std::less<>>& NEEDS();

// Derived metric -> the metric whose missing days it inherits.
inline constexpr std::array<Named, 5> ALIGN{{
    {"sns_rate", "sns_orders"},
    {"cost_operating", "gross_profit"},
    {"profit_per_unit", "profit"},
    {"gross_margin", "gross_profit"},
    {"profit_margin", "profit"},
}};

// The summable metrics: those the metric driver keeps month to date, in their kept order.
inline constexpr const auto& SUMMABLE = profit::totals::KEPT;

// Ratios without meaning for a row that structurally has no sales (9999).
inline constexpr std::array<std::string_view, 6> NO_SALES_RATIOS{
    "acos_total", "cvr_total", "cpa_total", "gross_margin", "profit_margin", "profit_per_unit"};

inline constexpr std::array<Named, 3> AD_KINDS{{
    {"SP", "スポンサープロダクト"},
    {"SB", "スポンサーブランド"},
    {"SD", "スポンサーディスプレイ"},
}};

inline constexpr std::array<std::string_view, 16> MONEY{
    "gross_sales", "gross_profit", "cost_operating", "profit", "profit_net", "ad_sales",
    "ad_cost", "cost_point", "cost_deal", "cost_coupon", "cost_subscribe", "cost_periodic",
    "cpc", "cpa_ad", "cpa_total", "profit_per_unit"};
inline constexpr std::array<std::string_view, 8> PCT{
    "sns_rate", "acos_ad", "acos_total", "ctr", "cvr_ad", "cvr_total", "gross_margin", "profit_margin"};

// Amount -> the rate the page shows beside it instead of as its own row.
inline constexpr std::array<Named, 2> INLINE_RATE{{{"gross_profit", "gross_margin"}, {"profit", "profit_margin"}}};

inline constexpr std::string_view SHOW_UNITS_KEY = "show_units";
inline constexpr std::string_view ADS_KINDS_FETCHED_KEY = "ads_kinds_fetched";

// Whether `id` is one of `list`.
template <class List>
bool in(const List& list, std::string_view id) {
  for (const auto& x : list) {
    if constexpr (requires { x.id; }) {
      if (x.id == id) return true;
    } else {
      if (x == id) return true;
    }
  }
  return false;
}
// The text of `id` in a Named list; empty when absent.
template <std::size_t N>
std::string_view text_of(const std::array<Named, N>& list, std::string_view id) {
  for (const auto& x : list)
    if (x.id == id) return x.text;
  return {};
}

// The catalogue as the page reads it: "labels", "short_labels", "bands", "order", "band_fold",
// "retired", "fresh", "metric_fresh", "needs", "align", "summable", "no_sales_ratios",
// "ad_kinds", "money", "pct", "inline_rate", each in its order.
nlohmann::ordered_json catalogue_json();
nlohmann::ordered_json labels_json();
nlohmann::ordered_json short_labels_json();

// The metrics the product sheet does not show: the retired ones, and `units_sold` unless the
// setting `show_units` is "1" (absent counts as "1").
std::set<std::string, std::less<>> hidden_metrics(SQLite::Database& con);

// The bands of `present` minus `hide`: [{"title", "metrics", "key", "fold"}], the unbanded ones
// last (sorted) under "その他".
nlohmann::ordered_json bands_for(const std::set<std::string, std::less<>>& present,
                                 const std::set<std::string, std::less<>>& hide);

// Each advertising kind with rows -> its first day, remembered (under a lock: request handlers
// share it) until another database is used or the table's largest row id changes.
std::map<std::string, std::string, std::less<>> ad_kind_starts(SQLite::Database& con);
// Which advertising kinds were fetched: {"got", "tried", "missing", "zero", "note"}.
nlohmann::ordered_json ad_coverage(SQLite::Database& con);
// The note of a coverage; empty when every kind was tried and has rows.
std::string ad_note(const std::vector<std::string>& tried, const std::vector<std::string>& got);

// a / b; absent when a is absent, b is absent or 0, or the quotient is not finite.
Value div_or_none(Value a, Value b);
// The figures the ratios are read from and written to, each at its index in `DERIVE_IDS`.
namespace derived {
enum Id : std::size_t {
  ad_cost_ex, ad_cost, ad_sales_ex, ad_sales, gross_sales_ex, gross_sales, clicks, orders, ad_orders, impressions,
  sns_orders, gross_profit, profit, units_sold,
  acos_total, acos_ad, ctr, cpc, cvr_ad, cvr_total, cpa_ad, cpa_total, sns_rate, gross_margin, profit_margin,
  profit_per_unit, count
};
}  // namespace derived
inline constexpr std::array<std::string_view, derived::count> DERIVE_IDS{
    "ad_cost_ex",  "ad_cost",   "ad_sales_ex", "ad_sales",     "gross_sales_ex", "gross_sales",     "clicks",
    "orders",      "ad_orders", "impressions", "sns_orders",   "gross_profit",   "profit",          "units_sold",
    "acos_total",  "acos_ad",   "ctr",         "cpc",          "cvr_ad",         "cvr_total",       "cpa_ad",
    "cpa_total",   "sns_rate",  "gross_margin", "profit_margin", "profit_per_unit"};

// The ratios recomputed from a row's sums (tax-exclusive advertising cost), over any store of
// figures that names each of `DERIVE_IDS` by a key (`keys[i]` for `DERIVE_IDS[i]`): `get(key)`
// reads a figure, `put(key, value)` writes a ratio; with `no_sales` the ratios of NO_SALES_RATIOS
// absent. A store that finds a figure by its id slowly maps the ids to its keys once.
template <class Key, class Get, class Put>
void derive_keyed(const std::array<Key, derived::count>& keys, const Get& get, const Put& put, bool no_sales) {
  namespace d = derived;
  auto at = [&](d::Id id) { return get(keys[id]); };
  auto first_of = [&](d::Id a, d::Id b) {
    const Value x = at(a);
    return x ? x : at(b);
  };
  const Value cost = first_of(d::ad_cost_ex, d::ad_cost);
  const Value ads = first_of(d::ad_sales_ex, d::ad_sales);
  const Value sales = first_of(d::gross_sales_ex, d::gross_sales);
  const Value clicks = at(d::clicks), orders = at(d::orders), ad_orders = at(d::ad_orders);
  put(keys[d::acos_total], div_or_none(cost, sales));
  put(keys[d::acos_ad], div_or_none(cost, ads));
  put(keys[d::ctr], div_or_none(clicks, at(d::impressions)));
  put(keys[d::cpc], div_or_none(cost, clicks));
  put(keys[d::cvr_ad], div_or_none(ad_orders, clicks));
  put(keys[d::cvr_total], div_or_none(orders, clicks));
  put(keys[d::cpa_ad], div_or_none(cost, ad_orders));
  put(keys[d::cpa_total], div_or_none(cost, orders));
  put(keys[d::sns_rate], div_or_none(at(d::sns_orders), orders));
  put(keys[d::gross_margin], div_or_none(at(d::gross_profit), at(d::gross_sales)));
  put(keys[d::profit_margin], div_or_none(at(d::profit), at(d::gross_sales)));
  put(keys[d::profit_per_unit], div_or_none(at(d::profit), at(d::units_sold)));
  if (no_sales) {
    for (auto id : NO_SALES_RATIOS) {
      for (std::size_t i = 0; i < DERIVE_IDS.size(); ++i)
        if (DERIVE_IDS[i] == id) put(keys[i], std::nullopt);
    }
  }
}

// `derive_keyed` over a store that names the figures by their ids. `derive` and the summary's
// flat figures both take their ratios from the one definition above.
template <class Get, class Put>
void derive_into(const Get& get, const Put& put, bool no_sales) {
  derive_keyed(DERIVE_IDS, get, put, no_sales);
}

// `m` with its ratios recomputed from its sums (`derive_into`).
Metrics derive(Metrics m, bool no_sales = false);
// `m` with `ad_cost` tax-inclusive and the exclusive one kept as `ad_cost_ex`; unchanged when
// `ad_cost` has no value.
Metrics incl_ad(Metrics m, double rate);

struct TotalsRow {
  const Metrics* metrics;
  bool system;  // status "system"
};
struct Totals {
  Metrics totals;
  std::map<std::string, std::int64_t, std::less<>> short_, short_sys;  // rows without a value
};
using Shortfalls = std::map<std::string, std::int64_t, std::less<>>;

// Totals over product rows, over any store of figures: sums of the summable metrics (absent when
// no row has a value), the rows without a value counted apart for system and other rows (`short_`,
// `short_sys`), ratios derived, and the margins re-aligned over the rows that have their numerator.
// `key(id)` names a figure for `value(row, key)` and `put(key, total)`; `is_system(row)`; and
// `derive_totals()` derives the ratios of the sums put so far.
template <class Row, class KeyOf, class ValueOf, class IsSystem, class Put, class DeriveTotals>
void totals_into(const std::vector<Row>& rows, const KeyOf& key, const ValueOf& value, const IsSystem& is_system,
                 const Put& put, const DeriveTotals& derive_totals, Shortfalls& short_, Shortfalls& short_sys) {
  std::vector<std::string_view> ids(SUMMABLE.begin(), SUMMABLE.end());
  ids.push_back("ad_cost_ex");
  for (auto id : ids) {
    const auto k = key(id);
    Value sum;
    std::int64_t sys = 0, other = 0;
    for (const auto& r : rows) {
      if (const Value v = value(r, k)) {
        sum = sum.value_or(0) + *v;
      } else {
        ++(is_system(r) ? sys : other);
      }
    }
    put(k, sum);
    if (other) short_[std::string(id)] = other;
    if (sys) short_sys[std::string(id)] = sys;
  }
  derive_totals();
  // A margin divides only by the sales of the rows that have its numerator.
  struct Aligned {
    std::string_view rate, num, den;
  };
  for (const Aligned& a : {Aligned{"gross_margin", "gross_profit", "gross_sales"},
                           Aligned{"profit_margin", "profit", "gross_sales"},
                           Aligned{"profit_per_unit", "profit", "units_sold"}}) {
    const auto num_key = key(a.num), den_key = key(a.den);
    Value num, den;
    for (const auto& r : rows) {
      const Value n = value(r, num_key);
      if (!n) continue;
      num = num.value_or(0) + *n;
      den = den.value_or(0) + value(r, den_key).value_or(0);
    }
    put(key(a.rate), num ? div_or_none(num, den) : Value{});
    for (Shortfalls* c : {&short_, &short_sys}) {
      c->erase(std::string(a.rate));
      if (auto it = c->find(a.num); it != c->end()) (*c)[std::string(a.rate)] = it->second;
    }
  }
}

// `totals_into` over metrics maps.
Totals totals_for(const std::vector<TotalsRow>& rows);

// A metrics map as JSON (absent values null).
nlohmann::ordered_json to_json(const Metrics& m);
nlohmann::ordered_json counts_json(const std::map<std::string, std::int64_t, std::less<>>& c);

struct MetricRow {
  std::string biz_date;
  std::int64_t product_id = 0;
  std::string metric_id;
  Value value;
  std::string source;
};
// The `daily_metric` rows of dfrom..dto, of one group and one source when given; by day, group,
// metric.
std::vector<MetricRow> _metrics(SQLite::Database& con, std::string_view dfrom, std::string_view dto,
                                std::optional<std::int64_t> product_id = std::nullopt,
                                std::optional<std::string_view> source = std::nullopt);

}  // namespace profit::metrics
