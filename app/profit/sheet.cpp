#include "app/profit/sheet.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/core/timez.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/data_memo.hpp"
#include "app/profit/engine.hpp"
#include "app/profit/metric_totals.hpp"
#include "app/profit/metrics.hpp"
#include "app/store/db.hpp"

namespace profit::sheet {
namespace {

using Json = nlohmann::ordered_json;
namespace chr = std::chrono;
namespace m = profit::metrics;

// The first and last day of a table with an index on its day: asked as two subqueries, each
// answered from one end of the index, where MIN and MAX in one select read every row.
Range range_of(SQLite::Database& con, const std::string& table) {
  SQLite::Statement st(con, "SELECT (SELECT MIN(biz_date) FROM " + table + "), (SELECT MAX(biz_date) FROM " + table + ")");
  Range r;
  if (st.executeStep()) {
    if (!st.getColumn(0).isNull()) r.from = st.getColumn(0).getString();
    if (!st.getColumn(1).isNull()) r.to = st.getColumn(1).getString();
  }
  return r;
}

// Per metric: day -> value, over one month.
using DayValues = std::map<std::string, double>;
struct Month {
  std::map<std::string, DayValues, std::less<>> metrics;
  std::set<std::string> days;
};

double sum_over(const DayValues& values, const std::set<std::string>* days = nullptr) {
  double s = 0;
  for (const auto& [d, v] : values)
    if (!days || days->count(d)) s += v;
  return s;
}

std::set<std::string> days_of(const DayValues* values) {
  std::set<std::string> out;
  if (values)
    for (const auto& [d, v] : *values) out.insert(d);
  return out;
}

const DayValues* find(const Month& mo, std::string_view id) {
  auto it = mo.metrics.find(id);
  return it == mo.metrics.end() ? nullptr : &it->second;
}

}  // namespace

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json settle_cycle(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  Json out{{"next", nullptr}, {"every", SETTLE_DAYS}, {"partial", nullptr}};
  if (!first || !last) return out;
  auto a = core::parse_date(*first), b = core::parse_date(*last);
  if (!a || !b) return out;
  const long long span = (chr::sys_days(*b) - chr::sys_days(*a)).count();
  if (span < 0) return out;
  const long long n = (span + 1 + SETTLE_DAYS - 1) / SETTLE_DAYS;
  out["next"] = core::format_date(chr::year_month_day(chr::sys_days(*a) + chr::days(SETTLE_DAYS * n)));
  if (span % SETTLE_DAYS == 0) out["partial"] = *last;
  return out;
}

Json SourceLast::to_json() const {
  Json s{{"from", text_or_null(settle.from)}, {"to", text_or_null(settle.to)}};
  const Json cycle = settle_cycle(settle.from, settle.to);
  s["next"] = cycle["next"];
  s["every"] = cycle["every"];
  s["partial"] = cycle["partial"];
  return Json{{"day", Json{{"from", text_or_null(day.from)}, {"to", text_or_null(day.to)}}},
              {"ads", Json{{"from", text_or_null(ads.from)}, {"to", text_or_null(ads.to)}}},
              {"settle", std::move(s)}};
}

SourceLast source_last(SQLite::Database& con) {
  SourceLast s;
  s.day = range_of(con, "order_line");
  s.ads = range_of(con, "ads_product_daily");
  s.settle = range_of(con, "promo_cost_daily");
  return s;
}

bool _covered(const Range& range, std::string_view day) {
  return range.from && range.to && *range.from <= day && day <= *range.to;
}

namespace {

// The column of one month from what the group's rows of it come to: the sums, the number of days,
// the metrics present on fewer days, and the days no source range covers.
Json column(const std::string& key, m::Metrics sums, std::int64_t n_days,
            std::map<std::string, std::int64_t, std::less<>> short_, const std::string& today_text) {
  for (const auto& a : m::ALIGN) {
    auto it = short_.find(a.text);
    if (it != short_.end()) short_[std::string(a.id)] = it->second;
  }
  Json shorts = Json::object();
  for (const auto& [id, n] : short_)
    if (n > 0) shorts[id] = n;
  auto first = core::parse_date(key + "-01");
  const chr::year_month_day end = first->year() / first->month() / chr::last;
  const std::string dto = core::format_date(end);
  return Json{{"key", key},
              {"label", fmt::format("{}月計", static_cast<unsigned>(first->month()))},
              {"after", nullptr},  // placed over the shown days
              {"dfrom", key + "-01"},
              {"dto", dto},
              {"days", n_days},
              {"running", dto > today_text},
              {"data", m::to_json(sums)},
              {"short", std::move(shorts)}};
}

// Raises the missing days of every metric of a source to the month's days outside its range.
template <class Ids>
void at_least(std::map<std::string, std::int64_t, std::less<>>& short_, const Ids& ids, std::int64_t uncovered) {
  if (uncovered == 0) return;
  for (auto id : ids) {
    auto& n = short_[std::string(id)];
    n = std::max(n, uncovered);
  }
}

std::string summable_in() {
  std::string in;
  for (auto id : m::SUMMABLE) in += fmt::format("{}'{}'", in.empty() ? "" : ",", id);
  return in;
}

// The columns from the group's rows of the whole history.
Json columns_from_rows(SQLite::Database& con, std::int64_t product_id, const SourceLast& last,
                       const std::string& today_text) {
  SQLite::Statement st(con,
                       "SELECT biz_date, metric_id, value FROM daily_metric WHERE product_id = ? "
                       "AND source IS NOT 'excel_import' AND value IS NOT NULL AND metric_id IN (" + summable_in() + ")");
  st.bind(1, static_cast<int64_t>(product_id));
  std::map<std::string, Month> months;
  std::set<std::string, std::less<>> seen;  // metrics of the whole history
  while (st.executeStep()) {
    const std::string day = st.getColumn(0).getString();
    const std::string metric = st.getColumn(1).getString();
    Month& mo = months[core::month_of(day)];
    mo.metrics[metric][day] = st.getColumn(2).getDouble();
    mo.days.insert(day);
    seen.insert(metric);
  }
  Json out = Json::array();
  for (const auto& [key, mo] : months) {
    // Sums, ratios from the sums, advertising cost with tax.
    m::Metrics sums;
    for (const auto& [id, values] : mo.metrics) sums[id] = sum_over(values);
    sums = m::incl_ad(m::derive(std::move(sums)), profit::engine::AD_TAX_RATE);
    // Ratios over the days that have their numerator.
    const DayValues* sales = find(mo, "gross_sales");
    auto aligned = [&, &mo = mo](std::string_view numerator, std::string_view denominator, const char* ratio,
                       const char* minus = nullptr) {
      const DayValues* num = find(mo, numerator);
      const std::set<std::string> with = days_of(num);
      if (with.empty()) {
        sums[ratio] = std::nullopt;
        if (minus) sums.erase(minus);
        return;
      }
      const DayValues* den = find(mo, denominator);
      const double n = sum_over(*num), d = den ? sum_over(*den, &with) : 0.0;
      sums[ratio] = m::div_or_none(n, d);
      if (minus) sums[minus] = (sales ? sum_over(*sales, &with) : 0.0) - n;
    };
    aligned("gross_profit", "gross_sales", "gross_margin", "cost_operating");
    aligned("profit", "gross_sales", "profit_margin");
    aligned("profit", "units_sold", "profit_per_unit");
    aligned("sns_orders", "orders", "sns_rate");
    // Missing days: metrics present on fewer days, derived ones after their source, then the
    // days no source range covers.
    const auto n_days = static_cast<std::int64_t>(mo.days.size());
    std::map<std::string, std::int64_t, std::less<>> short_;
    for (const auto& id : seen) {
      const DayValues* v = find(mo, id);
      const auto have = static_cast<std::int64_t>(v ? v->size() : 0);
      if (have < n_days) short_[id] = n_days - have;
    }
    for (const auto& [source, ids] : m::NEEDS()) {
      const Range& r = source == "ads" ? last.ads : last.settle;
      std::int64_t uncovered = 0;
      for (const auto& d : mo.days)
        if (!_covered(r, d)) ++uncovered;
      at_least(short_, ids, uncovered);
    }
    out.push_back(column(key, std::move(sums), n_days, std::move(short_), today_text));
  }
  return out;
}

// Whether any metric row has a source other than "computed" and "excel_import": three ranges of
// the source index, each empty in a shop's own data.
bool other_sources(SQLite::Database& con) {
  return con.execAndGet("SELECT EXISTS (SELECT 1 FROM daily_metric WHERE source < 'computed') "
                        "OR EXISTS (SELECT 1 FROM daily_metric WHERE source > 'computed' AND source < 'excel_import') "
                        "OR EXISTS (SELECT 1 FROM daily_metric WHERE source > 'excel_import')")
             .getInt() != 0;
}

struct Kept {
  std::int64_t valued = 0;
  double total = 0;
};

}  // namespace

Json month_totals(SQLite::Database& con, std::int64_t product_id, const SourceLast& last, chr::year_month_day today) {
  const std::string today_text = core::format_date(today);
  // Figures of another source than the driver's are summed from the rows; the driver's from the
  // month totals it keeps with its rows, which also hold each month's days and the sums the
  // ratios take over the days of their numerator.
  if (other_sources(con)) return columns_from_rows(con, product_id, last, today_text);
  const std::set<std::string_view> summable(m::SUMMABLE.begin(), m::SUMMABLE.end());
  std::map<std::string, std::map<std::string, Kept, std::less<>>> months;
  std::set<std::string, std::less<>> seen;  // metrics of the whole history
  {
    // Each of the group's months is one range of the primary key (month, group): a seek per month
    // where the group index would take one per row. Read through the C interface.
    sqlite3* h = con.getHandle();
    sqlite3_stmt* raw = nullptr;
    const char* sql = "SELECT t.ym, t.metric_id, t.valued, t.total "
                      "FROM (SELECT DISTINCT ym FROM metric_month_total WHERE product_id = ?1) g "
                      "CROSS JOIN metric_month_total t ON t.ym = g.ym AND t.product_id = ?1";
    if (const int rc = sqlite3_prepare_v2(h, sql, -1, &raw, nullptr); rc != SQLITE_OK) throw SQLite::Exception(h, rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
    sqlite3_bind_int64(raw, 1, product_id);
    auto text = [&](int i) {
      return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(raw, i)),
                              static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
    };
    std::map<std::string, Kept, std::less<>>* month = nullptr;
    std::string month_key;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      const std::int64_t valued = sqlite3_column_int64(raw, 2);
      if (valued <= 0) continue;
      const std::string_view ym = text(0), metric = text(1);
      if (!month || ym != month_key) {
        month_key = std::string(ym);
        month = &months[month_key];
      }
      auto [it, fresh] = month->try_emplace(std::string(metric), Kept{});
      it->second = {valued, sqlite3_column_double(raw, 3)};
      if (fresh && summable.count(metric)) seen.emplace(metric);
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(h, rc);
  }
  namespace tt = profit::totals;
  Json out = Json::array();
  for (const auto& [key, kept] : months) {
    auto get = [&, &kept = kept](std::string_view id) -> const Kept* {
      auto it = kept.find(id);
      return it == kept.end() ? nullptr : &it->second;
    };
    m::Metrics sums;
    for (const auto& [id, k] : kept)
      if (summable.count(id)) sums[id] = k.total;
    if (sums.empty()) continue;  // no summable figure: no column, as from the rows
    const Kept* counted = get(tt::DAYS_ITEM);
    const std::int64_t n_days = counted ? counted->valued : 0;
    sums = m::incl_ad(m::derive(std::move(sums)), profit::engine::AD_TAX_RATE);
    // Ratios over the days that have their numerator, from the sums kept over those days.
    auto aligned = [&](std::string_view numerator, std::string_view over, const char* ratio, const char* minus = nullptr) {
      const Kept* num = get(numerator);
      if (!num) {
        sums[ratio] = std::nullopt;
        if (minus) sums.erase(minus);
        return;
      }
      const Kept* den = get(over);
      const double d = den ? den->total : 0.0;
      sums[ratio] = m::div_or_none(num->total, d);
      if (minus) sums[minus] = d - num->total;
    };
    aligned("gross_profit", tt::GP_SALES, "gross_margin", "cost_operating");
    aligned("profit", tt::P_SALES, "profit_margin");
    aligned("profit", tt::P_UNITS, "profit_per_unit");
    aligned("sns_orders", tt::S_ORDERS, "sns_rate");
    std::map<std::string, std::int64_t, std::less<>> short_;
    for (const auto& id : seen) {
      const Kept* v = get(id);
      const std::int64_t have = v ? v->valued : 0;
      if (have < n_days) short_[id] = n_days - have;
    }
    // The month's days outside a source's range: none or all of them when the month lies inside
    // or outside it; counted over the month's days with a value when the range begins or ends
    // inside it (from the group's month-to-date rows, a row per day).
    const std::string first = key + "-01", end = key + "-31";
    std::optional<std::vector<std::string>> month_days;
    for (const auto& [source, ids] : m::NEEDS()) {
      const Range& r = source == "ads" ? last.ads : last.settle;
      std::int64_t uncovered = 0;
      if (!r.from || !r.to || end < *r.from || first > *r.to) {
        uncovered = n_days;
      } else if (!(*r.from <= first && end <= *r.to)) {
        if (!month_days) month_days = tt::valued_days(con, product_id, first, end);
        for (const auto& d : *month_days)
          if (!_covered(r, d)) ++uncovered;
      }
      at_least(short_, ids, uncovered);
    }
    out.push_back(column(key, std::move(sums), n_days, std::move(short_), today_text));
  }
  return out;
}

std::map<std::string, std::string, std::less<>> last_by_month(const std::vector<std::string>& days) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& d : days) {
    std::string& at = out[core::month_of(d)];
    if (at.empty() || d > at) at = d;
  }
  return out;
}

void place_after(Json& columns, const std::vector<std::string>& days) {
  const auto last = last_by_month(days);
  for (auto& col : columns) {
    auto it = last.find(col["key"].get_ref<const std::string&>());
    col["after"] = it == last.end() ? Json(nullptr) : Json(it->second);
  }
}

Json month_columns(SQLite::Database& con, std::int64_t product_id, const std::vector<std::string>& days,
                   const SourceLast& last, chr::year_month_day today) {
  Json out = month_totals(con, product_id, last, today);
  place_after(out, days);
  return out;
}

namespace {

constexpr std::array<std::string_view, 7> MONTHLY_METRICS{"gross_sales", "gross_profit", "profit", "profit_net",
                                                          "ad_cost",     "orders",       "units_sold"};

}  // namespace

MonthlySums monthly_sums(SQLite::Database& con, bool discontinued) {
  const double ad_factor = 1.0 + profit::engine::AD_TAX_PCT / 100.0;
  std::string in;
  for (auto id : MONTHLY_METRICS) in += std::string(in.empty() ? "" : ",") + "'" + std::string(id) + "'";
  // The computed rows are summed from the month totals the driver keeps; other sources (a few
  // old rows at most) from the rows, through the source index.
  // Each side of "computed" is a range of the source index; the unary plus keeps the planner off
  // the metric and group indexes, which would read every computed row.
  const std::array<std::string, 2> others{"d.source < 'computed'", "d.source > 'computed'"};
  MonthlySums out;
  auto add_months = [&](const std::string& sql, const char* source) {
    SQLite::Statement st(con, sql);
    st.bind(1, discontinued ? 1 : 0);
    while (st.executeStep()) {
      const std::string metric = st.getColumn(2).getString();
      double v = st.getColumn(3).getDouble();
      if (metric == "ad_cost") v *= ad_factor;
      out.months.push_back({st.getColumn(0).getString(), source ? std::string(source) : st.getColumn(1).getString(),
                            metric, v});
    }
  };
  {
    // The groups that count, and whether any group is left out: without one, the sums over all
    // groups come from the day totals (a row a day and metric) instead of the month totals of
    // every group.
    std::unordered_set<std::int64_t> counted;
    bool all_count = true;
    {
      SQLite::Statement groups(con, "SELECT product_id, ? OR status IN ('active', 'system') FROM product");
      groups.bind(1, discontinued ? 1 : 0);
      while (groups.executeStep()) {
        if (groups.getColumn(1).getInt()) counted.insert(groups.getColumn(0).getInt64());
        else all_count = false;
      }
    }
    // Read through the C interface: a column object per value cost more than the sums.
    sqlite3* h = con.getHandle();
    sqlite3_stmt* raw = nullptr;
    const std::string sql = all_count ? "SELECT metric_id, substr(biz_date, 1, 7), 0, valued, total FROM metric_day_total "
                                        "WHERE metric_id IN (" + in + ")"
                                      : "SELECT metric_id, ym, product_id, valued, total FROM metric_month_total "
                                        "WHERE metric_id IN (" + in + ")";
    if (const int rc = sqlite3_prepare_v2(h, sql.c_str(), -1, &raw, nullptr); rc != SQLITE_OK) throw SQLite::Exception(h, rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> t(raw, sqlite3_finalize);
    std::map<std::pair<std::string, std::string>, double> sums;  // (metric, month)
    auto text = [&](int i) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(raw, i)), static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
    };
    std::pair<std::string, std::string> key;
    double* at = nullptr;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      if (sqlite3_column_int64(raw, 3) <= 0 || (!all_count && !counted.count(sqlite3_column_int64(raw, 2)))) continue;
      // Rows come by metric and month: the last sum is kept at hand.
      const std::string_view metric(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)), static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
      const std::string_view ym(reinterpret_cast<const char*>(sqlite3_column_text(raw, 1)), static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
      if (!at || key.first != metric || key.second != ym) {
        key = {text(0), text(1)};
        at = &sums[key];
      }
      *at += sqlite3_column_double(raw, 4);
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(h, rc);
    for (const auto& [k, v] : sums) out.months.push_back({k.second, "computed", k.first, k.first == "ad_cost" ? v * ad_factor : v});
  }
  for (const auto& other : others)
    add_months("SELECT substr(d.biz_date, 1, 7) AS ym, d.source, d.metric_id, SUM(d.value) FROM daily_metric d "
               "JOIN product p ON p.product_id = +d.product_id WHERE " + other + " AND d.value IS NOT NULL "
               "AND +d.metric_id IN (" + in + ") AND (? OR p.status IN ('active', 'system')) "
               "GROUP BY ym, d.source, d.metric_id",
               nullptr);

  std::map<std::pair<std::string, std::int64_t>, MonthlySums::Bucket> per;
  auto add_buckets = [&](const std::string& sql) {
    SQLite::Statement b(con, sql);
    auto plus = [](std::optional<double>& to, const SQLite::Column& col) {
      if (!col.isNull()) to = to.value_or(0) + col.getDouble();
    };
    while (b.executeStep()) {
      MonthlySums::Bucket& k = per[{b.getColumn(0).getString(), b.getColumn(1).getInt64()}];
      k.name = b.getColumn(2).getString();
      plus(k.gross_sales, b.getColumn(3));
      plus(k.ad_cost, b.getColumn(4));
      plus(k.orders, b.getColumn(5));
    }
  };
  add_buckets("SELECT t.ym, t.product_id, p.display_name, "
              "SUM(CASE WHEN t.metric_id = 'gross_sales' AND t.valued > 0 THEN t.total END), "
              "SUM(CASE WHEN t.metric_id = 'ad_cost' AND t.valued > 0 THEN t.total END), "
              "SUM(CASE WHEN t.metric_id = 'orders' AND t.valued > 0 THEN t.total END) "
              "FROM product p CROSS JOIN metric_month_total t ON t.product_id = p.product_id "  // the system rows first
              "WHERE p.status = 'system' AND t.n > 0 AND t.metric_id <> 'missing_cost' GROUP BY t.ym, t.product_id");
  for (const auto& other : others)
    add_buckets("SELECT substr(d.biz_date, 1, 7) AS ym, d.product_id, p.display_name, "
                "SUM(CASE WHEN d.metric_id = 'gross_sales' THEN d.value END), "
                "SUM(CASE WHEN d.metric_id = 'ad_cost' THEN d.value END), "
                "SUM(CASE WHEN d.metric_id = 'orders' THEN d.value END) "
                "FROM daily_metric d JOIN product p ON p.product_id = +d.product_id "
                "WHERE p.status = 'system' AND " + other + " AND d.source IS NOT 'excel_import' "
                "GROUP BY ym, d.product_id");
  for (auto& [key, k] : per) {
    k.ym = key.first;
    k.product_id = key.second;
    if (k.ad_cost) *k.ad_cost *= ad_factor;
    out.buckets.push_back(std::move(k));
  }
  out.profit_from = profit::cost_start(con);
  return out;
}

namespace {

constexpr std::string_view EXCEL_IMPORT = "excel_import";

// A row of a group's figures as stored.
struct FigureRow {
  std::string day, metric, source;
  std::optional<double> value;
};

Figures read_figures(SQLite::Database& con, const std::string& key, std::int64_t product_id,
                     const std::string& dfrom, const std::string& dto) {
  static GroupDays<FigureRow> memo;
  const auto stored = memo.rows(key, product_id, dfrom, dto, [&](const std::string& from, const std::string& until) {
    store::Prepared st(con, "SELECT biz_date, metric_id, value, source FROM daily_metric "
                           "WHERE product_id = ? AND biz_date >= ? AND biz_date < ? ORDER BY biz_date");
    st.bind(1, product_id);
    st.bind(2, from);
    st.bind(3, until);
    std::vector<FigureRow> out;
    while (st.step()) {
      out.push_back({std::string(st.text(0)), std::string(st.text(1)), std::string(st.text(3)),
                     st.null(2) ? std::nullopt : std::optional<double>(st.real(2))});
    }
    return out;
  });
  // Each row with a value as it comes: its metric and day by their place among those met (a day
  // met again after another is met once more), its value and its arrival. A day's metrics come in
  // the same order every day, so the next metric is looked for after the last one first.
  struct Row {
    std::uint32_t metric, day;
    double value;
  };
  std::vector<Row> rows;
  std::vector<std::string> metrics, days;
  Figures f;
  const std::string* source = nullptr;  // the last source met: nearly every row has it
  std::size_t last_metric = 0;
  for (const FigureRow& r : stored) {
    const std::string_view src = r.source;
    if (!source || *source != src) source = &*f.sources.emplace(src).first;
    if (src == EXCEL_IMPORT || !r.value) continue;
    const std::string_view d = r.day, metric = r.metric;
    if (days.empty() || days.back() != d) days.emplace_back(d);
    std::size_t m = metrics.size();
    for (std::size_t k = 0; k < metrics.size(); ++k) {
      const std::size_t at = (last_metric + 1 + k) % metrics.size();
      if (metrics[at] == metric) {
        m = at;
        break;
      }
    }
    if (m == metrics.size()) metrics.emplace_back(metric);
    last_metric = m;
    rows.push_back(Row{static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(days.size() - 1), *r.value});
  }
  // Metrics and days by their text, each once.
  auto ranks = [](const std::vector<std::string>& texts, std::vector<std::string>& sorted) {
    std::vector<std::uint32_t> order(texts.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
    std::vector<std::uint32_t> rank(texts.size());
    for (std::uint32_t i : order) {
      if (sorted.empty() || sorted.back() != texts[i]) sorted.push_back(texts[i]);
      rank[i] = static_cast<std::uint32_t>(sorted.size() - 1);
    }
    return rank;
  };
  std::vector<std::string> metric_names;
  const std::vector<std::uint32_t> metric_rank = ranks(metrics, metric_names);
  const std::vector<std::uint32_t> day_rank = ranks(days, f.days);
  for (Row& r : rows) {
    r.metric = metric_rank[r.metric];
    r.day = day_rank[r.day];
  }
  // By metric and day, arrivals in their order: the last of a metric's day is its value.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.metric != b.metric ? a.metric < b.metric : a.day < b.day; });
  f.series.reserve(metric_names.size());
  for (auto& name : metric_names) f.series.push_back(Figures::Series{std::move(name), {}});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (i + 1 < rows.size() && rows[i + 1].metric == r.metric && rows[i + 1].day == r.day) continue;
    f.series[r.metric].values.emplace_back(r.day, r.value);
  }
  return f;
}

}  // namespace

Figures day_figures(SQLite::Database& con, const std::string& key, std::int64_t product_id, const std::string& dfrom,
                    const std::string& dto) {
  Figures fig = read_figures(con, key, product_id, dfrom, dto);
  {
    const Figures::Series* sales = fig.find("gross_sales");
    const Figures::Series* gp = fig.find("gross_profit");
    if (sales && gp) {
      Figures::Series op{"cost_operating", {}};
      auto s = sales->values.begin();
      for (const auto& [day, v] : gp->values) {
        while (s != sales->values.end() && s->first < day) ++s;
        if (s != sales->values.end() && s->first == day) op.values.emplace_back(day, s->second - v);
      }
      if (!op.values.empty()) {
        if (Figures::Series* kept = fig.find(op.metric)) {
          kept->values = std::move(op.values);
        } else {
          auto at = std::lower_bound(fig.series.begin(), fig.series.end(), op.metric,
                                     [](const Figures::Series& x, std::string_view m) { return x.metric < m; });
          fig.series.insert(at, std::move(op));
        }
      }
    }
  }
  const double ad_factor = 1.0 + profit::engine::AD_TAX_PCT / 100.0;
  if (Figures::Series* ad = fig.find("ad_cost"))
    for (auto& [day, v] : ad->values) v *= ad_factor;
  return fig;
}

std::int64_t ad_over_days(const Figures& fig) {
  std::int64_t n = 0;
  const Figures::Series* claimed = fig.find("ad_orders");
  if (!claimed) return 0;
  const Figures::Series* placed = fig.find("orders");
  auto o = placed ? placed->values.begin() : std::vector<std::pair<std::size_t, double>>::const_iterator{};
  for (const auto& [day, v] : claimed->values) {
    while (placed && o != placed->values.end() && o->first < day) ++o;
    const double orders = placed && o != placed->values.end() && o->first == day ? o->second : 0;
    if (v > orders) ++n;
  }
  return n;
}

LeftOut left_out(SQLite::Database& con, const std::string& from, bool discontinued) {
  LeftOut out;
  // The groups that count, each with its place in name order (the order within a month).
  struct Group {
    std::size_t rank = 0;
  };
  std::unordered_map<std::int64_t, Group> groups;
  {
    SQLite::Statement q(con, "SELECT product_id, display_name FROM product WHERE ? OR status IN ('active', 'system') "
                             "ORDER BY display_name, product_id");
    q.bind(1, discontinued ? 1 : 0);
    std::size_t rank = 0;
    while (q.executeStep()) {
      groups[q.getColumn(0).getInt64()] = {rank++};
      out.names.push_back(q.getColumn(1).getString());
    }
  }
  struct Entry {
    std::size_t month;  // into `months`
    const Group* group;
    std::int64_t days = 0;
    std::optional<double> sales, ad;
  };
  std::vector<std::string>& months = out.months;
  std::vector<Entry> found;
  auto month_at = [&](std::string_view ym) {
    if (!months.empty() && months.back() == ym) return months.size() - 1;
    auto m = std::find(months.begin(), months.end(), ym);
    if (m != months.end()) return static_cast<std::size_t>(m - months.begin());
    months.emplace_back(ym);
    return months.size() - 1;
  };
  const std::string first = core::month_of(from);
  bool whole_first = from == first + "-01";
  if (!whole_first) {
    SQLite::Statement q(con, "SELECT 1 FROM metric_day_total WHERE metric_id IN ('gross_sales', 'ad_cost') "
                             "AND biz_date >= ? AND biz_date < ? AND valued > 0 LIMIT 1");
    q.bind(1, first + "-01");
    q.bind(2, from);
    whole_first = !q.executeStep();
  }
  {
    // Both items, each a range of the covering metric index; the driver writes them for the same
    // days, so an entry holds both. Read through the C interface: a column object per value cost
    // more than the rest.
    sqlite3* h = con.getHandle();
    sqlite3_stmt* raw = nullptr;
    const std::string sql = "SELECT ym, product_id, n, valued, total FROM metric_month_total WHERE metric_id = ? AND ym " +
                            std::string(whole_first ? ">=" : ">") + " ?";
    if (const int rc = sqlite3_prepare_v2(h, sql.c_str(), -1, &raw, nullptr); rc != SQLITE_OK) throw SQLite::Exception(h, rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
    // Per month (by its place in `months`), each group's entry by rank; -1 for none yet.
    std::vector<std::vector<std::int64_t>> at;
    for (int item = 0; item < 2; ++item) {
      const std::string_view id = item == 0 ? profit::totals::LEFT_SALES : profit::totals::LEFT_AD;
      sqlite3_reset(raw);
      sqlite3_bind_text(raw, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_text(raw, 2, first.data(), static_cast<int>(first.size()), SQLITE_STATIC);
      int rc;
      while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        const std::int64_t n = sqlite3_column_int64(raw, 2);
        const std::int64_t pid = sqlite3_column_int64(raw, 1);
        auto g = groups.find(pid);
        if (n <= 0 || g == groups.end()) continue;
        const std::string_view ym(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
        std::optional<double> v;
        if (sqlite3_column_int64(raw, 3) > 0) v = sqlite3_column_double(raw, 4);
        const std::size_t mo = month_at(ym);
        if (at.size() <= mo) at.resize(mo + 1);
        if (at[mo].empty()) at[mo].assign(groups.size(), -1);
        std::int64_t& slot = at[mo][g->second.rank];
        if (slot < 0) {
          slot = static_cast<std::int64_t>(found.size());
          found.push_back(Entry{mo, &g->second, 0, std::nullopt, std::nullopt});
        }
        Entry& e = found[static_cast<std::size_t>(slot)];
        e.days = std::max(e.days, n);
        (item == 0 ? e.sales : e.ad) = v;
      }
      if (rc != SQLITE_DONE) throw SQLite::Exception(h, rc);
    }
  }
  if (!whole_first) {
    // The month's days from `from` on, through the metric index (the three metrics' rows only).
    SQLite::Statement q(con,
                        "SELECT pid, SUM(gs), SUM(ad), COUNT(*) FROM ("
                        "SELECT d.product_id AS pid, "
                        "SUM(CASE WHEN d.metric_id = 'gross_sales' THEN d.value END) AS gs, "
                        "SUM(CASE WHEN d.metric_id = 'ad_cost' THEN d.value END) AS ad, "
                        "COUNT(CASE WHEN d.metric_id = 'profit' AND d.value IS NOT NULL THEN 1 END) AS np "
                        "FROM daily_metric d WHERE +d.source = 'computed' AND d.biz_date BETWEEN ? AND ? "
                        "AND d.metric_id IN ('gross_sales', 'ad_cost', 'profit') GROUP BY d.product_id, d.biz_date) "
                        "WHERE np = 0 AND (COALESCE(gs, 0) <> 0 OR COALESCE(ad, 0) <> 0) GROUP BY pid");
    q.bind(1, from);
    q.bind(2, first + "-31");
    const std::size_t mo = month_at(first);
    while (q.executeStep()) {
      auto g = groups.find(q.getColumn(0).getInt64());
      if (g == groups.end()) continue;
      Entry e{mo, &g->second, q.getColumn(3).getInt64(), std::nullopt, std::nullopt};
      if (!q.getColumn(1).isNull()) e.sales = q.getColumn(1).getDouble();
      if (!q.getColumn(2).isNull()) e.ad = q.getColumn(2).getDouble();
      found.push_back(e);
    }
  }
  // By month, then name (then group), each month one list.
  std::sort(found.begin(), found.end(), [&](const Entry& a, const Entry& b) {
    if (a.month != b.month) return months[a.month] < months[b.month];
    return a.group->rank < b.group->rank;
  });
  const double ad_factor = 1.0 + profit::engine::AD_TAX_PCT / 100.0;
  out.entries.reserve(found.size());
  for (const Entry& e : found) {
    if (e.days <= 0) continue;
    out.entries.push_back(LeftOut::Entry{e.month, e.group->rank, e.days, e.sales,
                                         e.ad ? std::optional<double>(*e.ad * ad_factor) : std::nullopt});
  }
  return out;
}

}  // namespace profit::sheet
