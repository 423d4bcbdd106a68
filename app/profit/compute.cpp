#include "app/profit/compute.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/fees.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/ingest/recalc.hpp"
#include "app/profit/channel.hpp"
#include "app/profit/metric_totals.hpp"
#include "app/profit/period.hpp"
#include "app/profit/sales_tax.hpp"
#include "app/store/bulk.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/store/tables.hpp"

namespace profit {

namespace {

namespace chr = std::chrono;
using engine::METRIC_IDS;
using engine::EXTRA_METRIC_IDS;

constexpr std::size_t IN_BATCH = 900;  // ids per IN list
// The indexes of daily_metric besides its key.
constexpr std::array<std::string_view, 3> SECONDARY_INDEXES{"ix_dm_metric", "ix_dm_prod_date", "ix_dm_src"};
constexpr std::size_t METRIC_COUNT = METRIC_IDS.size() + EXTRA_METRIC_IDS.size();

// The metric ids as texts that outlive every statement binding them.
const std::array<std::string, METRIC_COUNT>& metric_names() {
  static const auto names = [] {
    std::array<std::string, METRIC_COUNT> n;
    std::size_t i = 0;
    for (auto id : METRIC_IDS) n[i++] = std::string(id);
    for (auto id : EXTRA_METRIC_IDS) n[i++] = std::string(id);
    return n;
  }();
  return names;
}

std::size_t metric_index(std::string_view id) {
  const auto& names = metric_names();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == id) return i;
  throw std::logic_error("unknown metric id");
}

// Whether each metric (by index) depends on unit costs.
const std::array<bool, METRIC_COUNT>& profit_metric_flags() {
  static const auto flags = [] {
    std::array<bool, METRIC_COUNT> f{};
    for (std::size_t i = 0; i < METRIC_COUNT; ++i)
      f[i] = std::find(engine::PROFIT_METRICS.begin(), engine::PROFIT_METRICS.end(), metric_names()[i]) !=
             engine::PROFIT_METRICS.end();
    return f;
  }();
  return flags;
}

std::string col_text(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }
double col_num(const SQLite::Column& c) { return c.isNull() ? 0.0 : c.getDouble(); }
std::optional<double> col_opt(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}

// The month's many rows go through the C interface: a column object per value, or a checked call
// per binding, would cost more than the rows themselves.
using RawStatement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

RawStatement prepare_raw(SQLite::Database& con, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (const int rc = sqlite3_prepare_v2(con.getHandle(), sql, -1, &st, nullptr); rc != SQLITE_OK)
    throw SQLite::Exception(con.getHandle(), rc);
  return RawStatement(st, sqlite3_finalize);
}

void bind_day(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// Runs a write statement to its end; answers the rows it changed.
std::int64_t step_write(SQLite::Database& con, sqlite3_stmt* st) {
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
  return sqlite3_changes64(con.getHandle());
}

std::string_view text_at(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string_view();
}

void check_day(std::string_view day) {
  if (!core::parse_date(day))
    throw core::UserError(fmt::format("日付は YYYY-MM-DD の形で指定してください: {}", day));
}

std::string commas(std::int64_t n) { return core::with_commas(static_cast<long long>(n)); }

// The covering row of `rows` (ascending by valid_from, then id) on `day`: the latest valid_from not
// after the day whose end lies after it, ties to the larger id.
const AssumptionBook::Dated* in_force(const std::vector<AssumptionBook::Dated>& rows, std::string_view day) {
  auto it = std::upper_bound(rows.begin(), rows.end(), day,
                             [](std::string_view d, const AssumptionBook::Dated& r) { return d < r.valid_from; });
  while (it != rows.begin()) {
    --it;
    if (it->valid_to.empty() || std::string_view(it->valid_to) > day) return &*it;
  }
  return nullptr;
}

// Facts of one group on one day, summed over the month's queries.
struct Acc {
  std::map<std::string, engine::Sale> sales;
  std::map<std::string, engine::SelfShip> self_ship;
  std::map<std::string, engine::SnsPair> sns;
  double ad_cost = 0, ad_sales = 0, ad_sales_ex = 0, ad_orders = 0, impressions = 0, clicks = 0;
  double cost_point = 0, cost_deal = 0, cost_coupon = 0, cost_subscribe = 0, cost_periodic = 0;
};

struct SkuInfo {
  std::int64_t product_id;
};

// What does not depend on the month, read once per call.
struct Context {
  FeeRules rules;
  std::unordered_map<std::string, SkuInfo> sku_group;
  std::unordered_map<std::string, std::int64_t> asin_group;  // smallest group carrying the ASIN
  std::set<std::string> closed;
  ingest::fees::FeeTable fees;
  std::optional<std::string> profit_from;
  double ad_rate = engine::AD_TAX_RATE;
  std::optional<sales_tax::TaxRates> own_tax;
  const sales_tax::TaxRates* tax = nullptr;
  std::optional<PromoLookup> promo;
  std::optional<AssumptionBook> book;
  std::optional<std::set<std::int64_t>> chosen;
  std::size_t groups = 0;  // groups and system rows computed

  std::int64_t group_of(const std::string& sku) const {
    auto it = sku_group.find(sku);
    return it == sku_group.end() ? UNREGISTERED : it->second.product_id;
  }
  bool wanted(std::int64_t pid) const { return !chosen || chosen->count(pid) > 0; }
};

Context make_context(SQLite::Database& con, std::string_view dfrom, std::string_view dto,
                     const std::optional<std::vector<std::int64_t>>& products, const sales_tax::TaxRates* tax) {
  Context ctx;
  ctx.rules = load_fee_rules(con);
  {
    SQLite::Statement st(con, "SELECT seller_sku, product_id, asin FROM sku");
    while (st.executeStep()) {
      const std::int64_t pid = st.getColumn(1).getInt64();
      ctx.sku_group[st.getColumn(0).getString()] = SkuInfo{pid};
      const std::string asin = col_text(st.getColumn(2));
      if (asin.empty()) continue;
      auto [it, fresh] = ctx.asin_group.emplace(asin, pid);
      if (!fresh && pid < it->second) it->second = pid;
    }
  }
  ctx.closed = closed_months(con);
  ctx.fees = ingest::fees::lookup(con, dto);
  ctx.profit_from = cost_start(con);
  ctx.ad_rate = ad_tax_rate(con);
  if (tax) {
    ctx.tax = tax;
  } else {
    ctx.own_tax = sales_tax::load(con, std::string(dfrom), std::string(dto));
    ctx.tax = &*ctx.own_tax;
  }
  ctx.promo.emplace(con);
  ctx.book.emplace(con, ctx.rules);
  if (products) {
    ctx.chosen.emplace(products->begin(), products->end());
    ctx.chosen->insert(UNREGISTERED);
    ctx.chosen->insert(UNASSIGNED);
    ctx.groups = ctx.chosen->size();
  } else {
    std::set<std::int64_t> all(SYSTEM_PRODUCTS.begin(), SYSTEM_PRODUCTS.end());
    for (const auto& [sku, info] : ctx.sku_group) all.insert(info.product_id);
    ctx.groups = all.size();
  }
  return ctx;
}

// Runs a part of a month's writes inside the write block compute_range holds around the month or
// the range; a failure passes through to that block, which rolls back whole. No savepoint of its
// own: SQLite copies the pages a savepoint's writes touch into its journal first, which goes to
// a file when the connection keeps temporary tables (the order intake's stage does), and which
// had cost a cost import's recompute more than the writes themselves.
template <typename F>
auto in_block(SQLite::Database& con, F&& fn) {
  if (sqlite3_get_autocommit(con.getHandle())) throw std::logic_error("the driver writes inside its write block");
  return fn();
}

// The driver's prepared statements, reused by every write block of the call. A figure that comes
// out as it was stored is left as it is: a recompute writes only the pages of what it changed.
struct Writer {
  explicit Writer(SQLite::Database& c)
      : con(c),
        upsert(prepare_raw(c,
                           "INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) "
                           "VALUES (?, ?, ?, 'computed', ?) "
                           "ON CONFLICT (biz_date, product_id, metric_id, source) DO UPDATE SET value = excluded.value "
                           "WHERE value IS NOT excluded.value")),
        basis(prepare_raw(c,
                          "INSERT INTO metric_basis (biz_date, product_id, source, basis_json, engine_version, "
                          "computed_at) VALUES (?, ?, 'computed', ?, ?, ?) "
                          "ON CONFLICT (biz_date, product_id, source) DO UPDATE SET basis_json = excluded.basis_json, "
                          "engine_version = excluded.engine_version, computed_at = excluded.computed_at")),
        change(prepare_raw(c, "UPDATE daily_metric SET value = ? WHERE rowid = ?")),
        remove(prepare_raw(c,
                           "DELETE FROM daily_metric WHERE biz_date = ? AND product_id = ? AND metric_id = ? "
                           "AND source = 'computed'")),
        discrepancy(c,
                    "INSERT INTO known_discrepancy (scope, biz_date_from, biz_date_to, product_id, metric_id, "
                    "excel_value, app_value, cause, verdict, note, decided_at) "
                    "VALUES ('closed_period', ?, ?, ?, ?, ?, ?, 'post_close_change', 'unresolved', ?, ?)") {}

  struct Value {
    std::uint32_t day;
    std::uint8_t metric;
    std::int64_t pid;
    double value;
  };
  // A stored figure whose value changed, by the row the month's read found it in.
  struct Change {
    std::int64_t rowid;
    double value;
  };
  struct Base {
    std::uint32_t day;
    std::int64_t pid;
    std::string text;
  };
  struct Drop {
    std::uint32_t day;
    std::uint8_t metric;
    std::int64_t pid;
  };
  struct Diff {
    std::uint32_t day;
    std::uint8_t metric;
    std::int64_t pid;
    double frozen, value;
  };

  std::size_t pending() const { return values.size() + changes.size() + bases.size() + drops.size(); }

  // Writes the buffers: upserts and changes, then bases, then deletions (and the month's closed-period
  // differences), straight into the write block of the month or range (see in_block).
  void flush(const std::vector<std::string>& days, const std::string& instant) {
    if (pending() == 0 && diffs.empty()) return;
    const auto& names = metric_names();
    in_block(con, [&] {
      sqlite3_stmt* up = upsert.get();
      for (const auto& v : values) {
        bind_day(up, 1, days[v.day]);
        sqlite3_bind_int64(up, 2, v.pid);
        bind_day(up, 3, names[v.metric]);
        sqlite3_bind_double(up, 4, v.value);
        step_write(con, up);
      }
      sqlite3_stmt* ch = change.get();
      for (const auto& c : changes) {
        sqlite3_bind_double(ch, 1, c.value);
        sqlite3_bind_int64(ch, 2, c.rowid);
        step_write(con, ch);
      }
      sqlite3_stmt* bs = basis.get();
      static const std::string version(engine::ENGINE_VERSION);
      for (const auto& b : bases) {
        bind_day(bs, 1, days[b.day]);
        sqlite3_bind_int64(bs, 2, b.pid);
        bind_day(bs, 3, b.text);
        bind_day(bs, 4, version);
        bind_day(bs, 5, instant);
        step_write(con, bs);
      }
      sqlite3_stmt* rm = remove.get();
      for (const auto& d : drops) {
        bind_day(rm, 1, days[d.day]);
        sqlite3_bind_int64(rm, 2, d.pid);
        bind_day(rm, 3, names[d.metric]);
        dropped += step_write(con, rm);
      }
      static const std::string note = "締め後に再計算で変動";
      for (const auto& d : diffs) {
        discrepancy.bindNoCopy(1, days[d.day]);
        discrepancy.bindNoCopy(2, days[d.day]);
        discrepancy.bind(3, d.pid);
        discrepancy.bindNoCopy(4, names[d.metric]);
        discrepancy.bind(5, d.frozen);
        discrepancy.bind(6, d.value);
        discrepancy.bindNoCopy(7, note);
        discrepancy.bindNoCopy(8, instant);
        discrepancy.exec();
        discrepancy.reset();
      }
    });
    written += static_cast<std::int64_t>(values.size() + changes.size());
    values.clear();
    changes.clear();
    bases.clear();
    drops.clear();
    diffs.clear();
  }

  SQLite::Database& con;
  RawStatement upsert, basis, change, remove;
  SQLite::Statement discrepancy;
  std::vector<Value> values;
  std::vector<Change> changes;
  std::vector<Base> bases;
  std::vector<Drop> drops;
  std::vector<Diff> diffs;
  std::int64_t written = 0, dropped = 0;
};

struct MonthCounts {
  std::int64_t written = 0, dropped = 0, cleaned = 0, frozen_diff = 0, keys = 0, before_profit = 0;
  std::map<std::string, std::int64_t> missing_cost;
  double read_s = 0, engine_s = 0, write_s = 0;
};

using Steady = std::chrono::steady_clock;
double since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

using DayKey = std::pair<std::uint32_t, std::int64_t>;  // (day index in the month, group)

// Reads the month's facts into product-day accumulators, ordered by date, then group.
std::map<DayKey, Acc> read_month(SQLite::Database& con, const Context& ctx, const std::string& a,
                                 const std::string& b, const std::vector<std::string>& days) {
  std::map<DayKey, Acc> out;
  // The index of a fact's day; absent for a day text that is not one of the month's days (a
  // damaged row is no fact of any day).
  auto day_index = [&](const std::string& d) -> std::optional<std::uint32_t> {
    auto it = std::lower_bound(days.begin(), days.end(), d);
    if (it == days.end() || *it != d) return std::nullopt;
    return static_cast<std::uint32_t>(it - days.begin());
  };

  // Sales and their self-shipped part in one pass over the lines.
  {
    const std::string self = SQL_NOT_FBA("o");
    SQLite::Statement st(
        con, fmt::format(
                 "SELECT o.biz_date, o.seller_sku, SUM(o.quantity), TOTAL(o.item_price), "
                 "TOTAL(CASE WHEN o.sns = 1 THEN o.quantity ELSE 0 END), "
                 "TOTAL(CASE WHEN o.sns IS NULL THEN 1 ELSE 0 END), "
                 "TOTAL(CASE WHEN {0} THEN o.quantity ELSE 0 END), "
                 "TOTAL(CASE WHEN {0} THEN 1 ELSE 0 END), "
                 "TOTAL(CASE WHEN {0} THEN COALESCE(o.shipping_price, 0) ELSE 0 END) "
                 "FROM order_line o "
                 "WHERE o.biz_date BETWEEN ? AND ? AND o.order_status IS NOT NULL AND o.order_status <> 'Cancelled' "
                 "AND NOT EXISTS (SELECT 1 FROM excluded_order e WHERE e.amazon_order_id = o.amazon_order_id) "
                 "GROUP BY o.biz_date, o.seller_sku",
                 self));
    st.bind(1, a);
    st.bind(2, b);
    while (st.executeStep()) {
      const std::string sku = st.getColumn(1).getString();
      const std::int64_t qty = st.getColumn(2).getInt64();
      if (qty == 0) continue;
      const std::int64_t pid = ctx.group_of(sku);
      if (!ctx.wanted(pid)) continue;
      const auto di = day_index(st.getColumn(0).getString());
      if (!di) continue;
      Acc& acc = out[{*di, pid}];
      acc.sales[sku] = engine::Sale{qty, st.getColumn(3).getDouble()};
      acc.sns[sku] = engine::SnsPair{static_cast<std::int64_t>(st.getColumn(4).getDouble()),
                                     static_cast<std::int64_t>(st.getColumn(5).getDouble())};
      const auto self_qty = static_cast<std::int64_t>(st.getColumn(6).getDouble());
      if (self_qty != 0)
        acc.self_ship[sku] = engine::SelfShip{self_qty, static_cast<std::int64_t>(st.getColumn(7).getDouble()),
                                              st.getColumn(8).getDouble()};
    }
  }

  auto add_ads = [](Acc& acc, double cost, double sales_ex, double sales_in, double orders, double imp, double clicks) {
    acc.ad_cost += cost;
    acc.ad_sales_ex += sales_ex;
    acc.ad_sales += sales_in;
    acc.ad_orders += orders;
    acc.impressions += imp;
    acc.clicks += clicks;
  };

  // Advertising per SKU; the campaign rows of mapped portfolios only when the month has none.
  bool per_sku = false;
  {
    SQLite::Statement st(con,
                         "SELECT biz_date, seller_sku, TOTAL(cost), TOTAL(sales), TOTAL(purchases), "
                         "TOTAL(impressions), TOTAL(clicks) FROM ads_product_daily "
                         "WHERE biz_date BETWEEN ? AND ? AND seller_sku IS NOT NULL AND seller_sku <> '' "
                         "GROUP BY biz_date, seller_sku");
    st.bind(1, a);
    st.bind(2, b);
    while (st.executeStep()) {
      per_sku = true;
      const std::string day = st.getColumn(0).getString();
      const std::string sku = st.getColumn(1).getString();
      const std::int64_t pid = ctx.group_of(sku);
      if (!ctx.wanted(pid)) continue;
      const double sales = st.getColumn(3).getDouble();
      const auto di = day_index(day);
      if (!di) continue;
      add_ads(out[{*di, pid}], st.getColumn(2).getDouble(), sales,
              sales * (1 + ctx.tax->rate(sku, day)), st.getColumn(4).getDouble(), st.getColumn(5).getDouble(),
              st.getColumn(6).getDouble());
    }
  }
  if (!per_sku) {
    SQLite::Statement st(con,
                         "SELECT a.biz_date, COALESCE(m.product_id, 9999), TOTAL(a.cost), TOTAL(a.sales_7d), "
                         "TOTAL(a.purchases_7d), TOTAL(a.impressions), TOTAL(a.clicks) "
                         "FROM ads_daily a JOIN portfolio_map m ON m.pattern = a.portfolio_name AND m.\"ignore\" = 0 "
                         "WHERE a.biz_date BETWEEN ? AND ? GROUP BY a.biz_date, COALESCE(m.product_id, 9999)");
    st.bind(1, a);
    st.bind(2, b);
    while (st.executeStep()) {
      const std::string day = st.getColumn(0).getString();
      const std::int64_t pid = st.getColumn(1).getInt64();
      if (!ctx.wanted(pid)) continue;
      const double sales = st.getColumn(3).getDouble();
      const auto di = day_index(day);
      if (!di) continue;
      add_ads(out[{*di, pid}], st.getColumn(2).getDouble(), sales,
              sales * (1 + ctx.tax->default_rate(day)), st.getColumn(4).getDouble(), st.getColumn(5).getDouble(),
              st.getColumn(6).getDouble());
    }
  }
  if (ctx.wanted(UNALLOCATED)) {
    SQLite::Statement st(con,
                         "SELECT biz_date, TOTAL(cost), TOTAL(sales), TOTAL(purchases), TOTAL(impressions), "
                         "TOTAL(clicks) FROM ads_product_daily "
                         "WHERE biz_date BETWEEN ? AND ? AND (seller_sku IS NULL OR seller_sku = '') GROUP BY biz_date");
    st.bind(1, a);
    st.bind(2, b);
    while (st.executeStep()) {
      const std::string day = st.getColumn(0).getString();
      const double sales = st.getColumn(2).getDouble();
      const auto di = day_index(day);
      if (!di) continue;
      add_ads(out[{*di, UNALLOCATED}], st.getColumn(1).getDouble(), sales,
              sales * (1 + ctx.tax->default_rate(day)), st.getColumn(3).getDouble(), st.getColumn(4).getDouble(),
              st.getColumn(5).getDouble());
    }
  }

  // Promotion costs by SKU, and by ASIN to the smallest group carrying it (each row once).
  {
    SQLite::Statement st(con,
                         "SELECT biz_date, target_kind, target_key, kind, TOTAL(amount) FROM promo_cost_daily "
                         "WHERE biz_date BETWEEN ? AND ? AND target_kind IN ('sku', 'asin') "
                         "AND kind IN ('point', 'deal', 'coupon', 'subscribe', 'storage', 'inbound') "
                         "GROUP BY biz_date, target_kind, target_key, kind");
    st.bind(1, a);
    st.bind(2, b);
    while (st.executeStep()) {
      const std::string kind = st.getColumn(3).getString();
      const std::string key = st.getColumn(2).getString();
      std::int64_t pid;
      if (st.getColumn(1).getString() == "sku") {
        pid = ctx.group_of(key);
      } else {
        auto it = ctx.asin_group.find(key);
        pid = it == ctx.asin_group.end() ? UNALLOCATED : it->second;
      }
      if (!ctx.wanted(pid)) continue;
      const auto di = day_index(st.getColumn(0).getString());
      if (!di) continue;
      Acc& acc = out[{*di, pid}];
      const double amount = st.getColumn(4).getDouble();
      if (kind == "point") acc.cost_point += amount;
      else if (kind == "deal") acc.cost_deal += amount;
      else if (kind == "coupon") acc.cost_coupon += amount;
      else if (kind == "subscribe") acc.cost_subscribe += amount;
      else acc.cost_periodic += amount;
    }
  }
  return out;
}

// Frozen figures of a closed month: (day index, group, metric) -> value (absent counts as 0).
std::map<std::tuple<std::uint32_t, std::int64_t, std::uint8_t>, double> frozen_of(
    SQLite::Database& con, const std::string& ym, const std::vector<std::string>& days) {
  std::map<std::tuple<std::uint32_t, std::int64_t, std::uint8_t>, double> out;
  SQLite::Statement st(con,
                       "SELECT biz_date, product_id, metric_id, value FROM daily_metric_frozen "
                       "WHERE period_ym = ? AND biz_date BETWEEN ? AND ?");
  st.bind(1, ym);
  st.bind(2, days.front());
  st.bind(3, days.back());
  const auto& names = metric_names();
  while (st.executeStep()) {
    const std::string day = st.getColumn(0).getString();
    auto d = std::lower_bound(days.begin(), days.end(), day);
    if (d == days.end() || *d != day) continue;
    const std::string metric = st.getColumn(2).getString();
    auto m = std::find(names.begin(), names.end(), metric);
    if (m == names.end()) continue;
    out[{static_cast<std::uint32_t>(d - days.begin()), st.getColumn(1).getInt64(),
         static_cast<std::uint8_t>(m - names.begin())}] = col_num(st.getColumn(3));
  }
  return out;
}

// The computed figures a month holds before it is recomputed, per product-day: which metrics
// have a row, and their values. A product-day whose rows are all of metrics the engine does not
// emit is there too, without any.
struct StoredDay {
  std::uint32_t has = 0, null = 0;  // bit per metric index: a row, a row without a value
  std::array<double, METRIC_COUNT> value{};
  // The rows' ids, as the month's read found them inside the write block that changes them (no
  // vacuum renumbers them before it ends); none for the figures the recompute leaves.
  std::array<std::int64_t, METRIC_COUNT> rowid{};

  bool holds(std::uint8_t m, double v) const { return (has & ~null) >> m & 1u && value[m] == v; }
};
static_assert(METRIC_COUNT <= 32);

struct StoredMonth {
  std::map<DayKey, StoredDay> days;
  std::map<DayKey, StoredDay> others;  // of the groups not recomputed, when asked for
  bool odd_days = false;  // rows whose day text is none of the month's days
  bool odd_metrics = false;  // rows of metrics the engine does not emit
};

// A whole month's computed figures of every group as the recompute leaves them, and the
// product-days whose basis lists SKUs without a cost: what the month's totals are made of. Not
// `usable` when the month holds rows the driver does not know (of other day texts or metrics).
struct MonthAfter {
  std::map<DayKey, StoredDay> days;
  std::set<DayKey> gaps;
  bool usable = true;
};

StoredMonth stored_month(SQLite::Database& con, const Context& ctx, const std::string& a, const std::string& b,
                         const std::vector<std::string>& days, bool with_others) {
  std::unordered_map<std::string_view, std::uint8_t> index;
  for (std::size_t i = 0; i < METRIC_COUNT; ++i) index.emplace(metric_names()[i], static_cast<std::uint8_t>(i));
  StoredMonth out;
  const RawStatement st = prepare_raw(con,
                                      "SELECT biz_date, product_id, metric_id, value, rowid FROM daily_metric "
                                      "WHERE source = 'computed' AND biz_date BETWEEN ? AND ?");
  sqlite3_stmt* raw = st.get();
  bind_day(raw, 1, a);
  bind_day(raw, 2, b);
  std::uint32_t d = 0;
  StoredDay* at = nullptr;
  DayKey at_key{UINT32_MAX, 0};
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const std::int64_t pid = sqlite3_column_int64(raw, 1);
    const bool wanted = ctx.wanted(pid);
    if (!wanted && !with_others) continue;
    const std::string_view day = text_at(raw, 0);
    if (d >= days.size() || days[d] != day) {
      const auto it = std::lower_bound(days.begin(), days.end(), day);
      if (it == days.end() || *it != day) {
        out.odd_days = true;
        continue;
      }
      d = static_cast<std::uint32_t>(it - days.begin());
    }
    // A product-day's rows mostly come one after another.
    if (!at || at_key != DayKey{d, pid}) {
      at_key = {d, pid};
      at = &(wanted ? out.days : out.others)[at_key];
    }
    StoredDay& s = *at;
    const auto m = index.find(text_at(raw, 2));
    if (m == index.end()) {
      out.odd_metrics = true;
      continue;
    }
    s.has |= 1u << m->second;
    s.rowid[m->second] = sqlite3_column_int64(raw, 4);
    if (sqlite3_column_type(raw, 3) == SQLITE_NULL) s.null |= 1u << m->second;
    else s.value[m->second] = sqlite3_column_double(raw, 3);
  }
  if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
  return out;
}

// Whether [a, b] holds computed figures.
bool has_figures(SQLite::Database& con, std::string_view a, std::string_view b) {
  SQLite::Statement st(con,
                       "SELECT EXISTS (SELECT 1 FROM daily_metric WHERE source = 'computed' "
                       "AND biz_date BETWEEN ? AND ?)");
  st.bind(1, std::string(a));
  st.bind(2, std::string(b));
  st.executeStep();
  return st.getColumn(0).getInt() != 0;
}

// Deletes the month's computed rows of product-days that were not computed this time.
std::int64_t cleanup(SQLite::Database& con, const Context& ctx, const std::string& a, const std::string& b,
                     const std::vector<std::string>& days, const std::map<DayKey, Acc>& keys) {
  return in_block(con, [&] {
    const std::string live(store::prepare_temp_table(con, store::TempTable::live));
    {
      SQLite::Statement ins(con, "INSERT INTO temp._live (biz_date, product_id) VALUES (?, ?)");
      for (const auto& [k, acc] : keys) {
        ins.bindNoCopy(1, days[k.first]);
        ins.bind(2, k.second);
        ins.exec();
        ins.reset();
      }
    }
    con.exec("ANALYZE temp._live");
    const std::string base =
        "DELETE FROM daily_metric WHERE source = 'computed' AND biz_date BETWEEN ? AND ? "
        "AND NOT EXISTS (SELECT 1 FROM temp._live l WHERE l.biz_date = daily_metric.biz_date "
        "AND l.product_id = daily_metric.product_id)";
    std::int64_t n = 0;
    if (!ctx.chosen) {
      SQLite::Statement del(con, base);
      del.bind(1, a);
      del.bind(2, b);
      n += del.exec();
      return n;
    }
    const std::vector<std::int64_t> ids(ctx.chosen->begin(), ctx.chosen->end());
    for (std::size_t i = 0; i < ids.size(); i += IN_BATCH) {
      const std::size_t m = std::min(IN_BATCH, ids.size() - i);
      std::string marks;
      for (std::size_t j = 0; j < m; ++j) marks += j ? ",?" : "?";
      SQLite::Statement del(con, base + " AND product_id IN (" + marks + ")");
      del.bind(1, a);
      del.bind(2, b);
      for (std::size_t j = 0; j < m; ++j) del.bind(static_cast<int>(3 + j), ids[i + j]);
      n += del.exec();
    }
    return n;
  });
}

// Deletes the computed rows of the given product-days, through the key.
std::int64_t drop_days(SQLite::Database& con, const std::vector<std::string>& days, const std::vector<DayKey>& keys) {
  return in_block(con, [&] {
    SQLite::Statement del(con, "DELETE FROM daily_metric WHERE biz_date = ? AND product_id = ? AND source = 'computed'");
    std::int64_t n = 0;
    for (const DayKey& k : keys) {
      del.bindNoCopy(1, days[k.first]);
      del.bind(2, k.second);
      n += del.exec();
      del.reset();
    }
    return n;
  });
}

// The product-days of groups not recomputed whose basis lists SKUs without a cost.
void other_gaps(SQLite::Database& con, const Context& ctx, const std::vector<std::string>& days, std::set<DayKey>& out) {
  const RawStatement st = prepare_raw(con,
                                      "SELECT biz_date, product_id, basis_json FROM metric_basis "
                                      "WHERE biz_date BETWEEN ? AND ? AND source = 'computed' "
                                      "AND instr(basis_json, 'missing_cost') > 0");
  sqlite3_stmt* raw = st.get();
  bind_day(raw, 1, days.front());
  bind_day(raw, 2, days.back());
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const std::int64_t pid = sqlite3_column_int64(raw, 1);
    if (ctx.wanted(pid) || !totals::lists_missing_cost(text_at(raw, 2))) continue;
    const auto it = std::lower_bound(days.begin(), days.end(), text_at(raw, 0));
    if (it != days.end() && *it == text_at(raw, 0)) out.insert({static_cast<std::uint32_t>(it - days.begin()), pid});
  }
  if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
}

// Recomputes [a, b] of one month. With `after`, the month being whole, also what its totals are
// made of once it is written.
MonthCounts compute_month(SQLite::Database& con, Context& ctx, Writer& w, const std::string& a,
                          const std::string& b, MonthAfter* after = nullptr) {
  MonthCounts mc;
  const std::vector<std::string> days = core::days_between(a, b);
  const std::string instant = core::iso_utc();
  const std::string ym = core::month_of(a);
  const bool closed = ctx.closed.count(ym) > 0;

  auto t0 = Steady::now();
  // A month without computed rows before this run has nothing to delete: its deletions and its
  // cleanup would find no row.
  const bool had_rows = has_figures(con, a, b);

  std::map<DayKey, Acc> facts = read_month(con, ctx, a, b, days);
  // What the month holds: a figure that comes out as stored is not written again, and only a
  // stored one is deleted.
  StoredMonth held_month;
  if (had_rows) held_month = stored_month(con, ctx, a, b, days, after != nullptr);
  if (after) {
    after->usable = !held_month.odd_days && !held_month.odd_metrics;
    after->days = std::move(held_month.others);
    if (had_rows && ctx.chosen) other_gaps(con, ctx, days, after->gaps);
  }
  const std::map<DayKey, StoredDay>& stored = held_month.days;
  static const StoredDay NOTHING;
  std::map<std::tuple<std::uint32_t, std::int64_t, std::uint8_t>, double> frozen;
  if (closed && !facts.empty()) frozen = frozen_of(con, ym, days);
  mc.read_s += since(t0);

  const auto& names = metric_names();
  const auto& profit_flags = profit_metric_flags();
  // A product-day's figures are written in the order of the key (by metric id), next to each other.
  static const auto by_name = [&names] {
    std::array<std::size_t, METRIC_COUNT> order;
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&names](std::size_t x, std::size_t y) { return names[x] < names[y]; });
    return order;
  }();
  const std::int64_t written0 = w.written, dropped0 = w.dropped;
  std::uint32_t cur_day = UINT32_MAX;
  engine::Assumptions assumptions;
  double default_rate = 0;
  for (auto& [key, acc] : facts) {
    const std::string& day = days[key.first];
    if (key.first != cur_day) {
      // The day's assumptions, for the SKUs sold that day in the chosen groups.
      t0 = Steady::now();
      cur_day = key.first;
      std::vector<std::string> sold;
      for (auto it = facts.lower_bound({cur_day, INT64_MIN}); it != facts.end() && it->first.first == cur_day; ++it)
        for (const auto& s : it->second.sales) sold.push_back(s.first);
      assumptions = ctx.book->all_at(day, &sold);
      default_rate = ctx.tax->default_rate(day);
      mc.read_s += since(t0);
    }
    t0 = Steady::now();
    engine::DayInput in;
    in.biz_date = day;
    in.product_id = key.second;
    in.sales = std::move(acc.sales);
    in.self_ship = std::move(acc.self_ship);
    in.sns = std::move(acc.sns);
    in.assumptions = &assumptions;
    if (ctx.fees.size() > 0) {
      for (const auto& [sku, sale] : in.sales) {
        if (sale.quantity == 0) continue;
        auto hit = ingest::fees::fee_at(ctx.fees, sku, ingest::fees::price_key(sale.revenue, static_cast<double>(sale.quantity)), day);
        if (hit) in.fees.emplace(sku, *hit);
      }
    }
    in.ad_cost = acc.ad_cost;
    in.ad_sales = acc.ad_sales;
    in.ad_sales_ex = acc.ad_sales_ex;
    in.ad_orders = acc.ad_orders;
    in.impressions = acc.impressions;
    in.clicks = acc.clicks;
    in.cost_point = acc.cost_point;
    in.cost_deal = acc.cost_deal;
    in.cost_coupon = acc.cost_coupon;
    in.cost_subscribe = acc.cost_subscribe;
    in.cost_periodic = acc.cost_periodic;
    in.promo = ctx.promo->get(key.second, day);
    in.ad_tax_rate = ctx.ad_rate;
    for (const auto& s : in.sales) in.tax_rates.emplace(s.first, ctx.tax->rate(s.first, day));
    in.tax_rate_default = default_rate;

    engine::DayResult r = engine::compute_day(in);
    const bool before_profit = ctx.profit_from && day < *ctx.profit_from;
    if (before_profit) ++mc.before_profit;
    for (const auto& sku : r.basis.missing_cost) ++mc.missing_cost[sku];
    ++mc.keys;

    const auto held = stored.find(key);
    const StoredDay& before = held == stored.end() ? NOTHING : held->second;
    StoredDay* now = after ? &after->days[key] : nullptr;
    if (now && !r.basis.missing_cost.empty()) after->gaps.insert(key);
    for (const std::size_t i : by_name) {
      if (i >= r.metrics.items.size()) continue;
      const auto& [id, value] = r.metrics.items[i];
      // The engine emits its metrics in the order of the names; the search is only a safeguard.
      const auto m = static_cast<std::uint8_t>(i < METRIC_COUNT && names[i] == id ? i : metric_index(id));
      std::optional<double> v = value;
      if (before_profit && profit_flags[m]) v.reset();
      if (v) {
        if (now) {
          now->has |= 1u << m;
          now->value[m] = *v;
        }
        // A stored row is changed in place through its id; only a new one looks for its key.
        if (before.holds(m, *v)) ++w.written;
        else if (before.has >> m & 1u) w.changes.push_back({before.rowid[m], *v});
        else w.values.push_back({key.first, m, key.second, *v});
        if (closed) {
          auto f = frozen.find({key.first, key.second, m});
          if (f != frozen.end() && std::fabs(*v - f->second) > 0.5) {
            w.diffs.push_back({key.first, m, key.second, f->second, *v});
            ++mc.frozen_diff;
          }
        }
      } else if (before.has >> m & 1u) {
        w.drops.push_back({key.first, m, key.second});
      }
    }
    w.bases.push_back({key.first, key.second, r.basis.text()});
    mc.engine_s += since(t0);
    if (w.pending() >= FLUSH) {
      t0 = Steady::now();
      w.flush(days, instant);
      mc.write_s += since(t0);
    }
  }
  t0 = Steady::now();
  w.flush(days, instant);
  mc.written = w.written - written0;
  mc.dropped = w.dropped - dropped0;
  // Only rows of product-days that were not computed this time are left to delete; when every
  // product-day the month held was computed again, there are none.
  // They are known by their keys, unless the month holds rows of day texts that are none of its
  // days, which only the range can reach.
  if (held_month.odd_days) {
    mc.cleaned = cleanup(con, ctx, a, b, days, facts);
  } else {
    std::vector<DayKey> gone;
    for (const auto& [key, day] : stored)
      if (facts.count(key) == 0) gone.push_back(key);
    if (!gone.empty()) mc.cleaned = drop_days(con, days, gone);
  }
  // The month's figures are all written here, still inside the block that holds them (the
  // month's own, or the whole range's): whatever is kept per month is rewritten at this point.
  mc.write_s += since(t0);
  return mc;
}

// Over a recompute of many months, each in a write block of its own: the log copied into the
// database file after each month's commit on a connection and thread of their own, while the
// driver computes the next month, and once more at the end on the driver's connection. A
// checkpoint waits for the database file to reach the disk: on the driver's thread after every
// month that wait was a quarter of a cost import of two years (4-6 s of 20). Where no second
// connection can be had (a database without a file, or not in WAL mode), SQLite checkpoints
// once a commit leaves the log past LOG_PAGES (256 MiB of 4 KiB pages): a log grown over the
// whole history would have every page read look through all of it.
class LogCopier {
 public:
  static constexpr std::int64_t LOG_PAGES = 65536;
  explicit LogCopier(SQLite::Database& con) : con_(con), old_(con.execAndGet("PRAGMA wal_autocheckpoint").getInt64()) {
    sqlite3* db = con.getHandle();
    const char* file = sqlite3_db_filename(db, "main");
    const bool wal = con.execAndGet("PRAGMA journal_mode").getString() == "wal";
    // Inside a caller's transaction nothing is committed before its own commit.
    sqlite3* side = nullptr;
    if (wal && file && *file && sqlite3_get_autocommit(db)) {
      const int rc = sqlite3_open_v2(file, &side, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      side_.reset(side);  // closed again on any failure below
      if (rc != SQLITE_OK) side_.reset();
    }
    if (side_) {
      con.exec("PRAGMA wal_autocheckpoint = 0");
      try {
        copier_ = std::thread([this] { run(); });
        return;
      } catch (const std::system_error&) {
      }
    }
    side_.reset();
    con.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", LOG_PAGES));
  }
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;
  ~LogCopier() {
    if (side_) {
      {
        std::lock_guard held(mutex_);
        stop_ = true;
      }
      wake_.notify_one();
      copier_.join();
      side_.reset();
    }
    try {
      con_.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", old_));
      if (sqlite3_get_autocommit(con_.getHandle())) con_.exec("PRAGMA wal_checkpoint(PASSIVE)");
    } catch (...) {
    }
  }
  // A month is committed: its pages may be copied.
  void committed() {
    if (!side_) return;
    {
      std::lock_guard held(mutex_);
      due_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock held(mutex_);
    for (;;) {
      wake_.wait(held, [this] { return due_ || stop_; });
      if (stop_) return;
      due_ = false;
      held.unlock();
      // Copies what is committed and no reader still needs; a failure leaves the frames to the
      // next checkpoint, the last one on the driver's connection.
      sqlite3_wal_checkpoint_v2(side_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      held.lock();
    }
  }

  SQLite::Database& con_;
  std::int64_t old_;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> side_{nullptr, sqlite3_close};
  std::thread copier_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false, stop_ = false;
};

void log_month(const core::LogFn& say, const MonthCounts& mc, const std::string& a, const std::string& b,
               const std::optional<std::string>& profit_from) {
  if (mc.cleaned > 0) say(fmt::format("  対象でなくなった {}件を削除", commas(mc.cleaned)));
  say(fmt::format("  指標 {}件を計算（{}〜{} / {}日×商品）", commas(mc.written), a, b, commas(mc.keys)));
  if (mc.dropped > 0) say(fmt::format("  出せなくなった指標 {}件を削除（古い値を残さない）", commas(mc.dropped)));
  if (mc.before_profit > 0 && profit_from) {
    say(fmt::format("  粗利・利益は {} から。それ以前の {}日×商品では出していません", *profit_from,
                    commas(mc.before_profit)));
    say("      ※売上・件数・広告費は全期間そのまま出ます");
  } else if (!mc.missing_cost.empty()) {
    say(fmt::format("  ★原価が未登録のため粗利・利益を出せなかったSKU {}種:",
                    commas(static_cast<std::int64_t>(mc.missing_cost.size()))));
    std::vector<std::pair<std::string, std::int64_t>> worst(mc.missing_cost.begin(), mc.missing_cost.end());
    std::stable_sort(worst.begin(), worst.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    for (std::size_t i = 0; i < worst.size() && i < 6; ++i)
      say(fmt::format("      {} ({}日)", worst[i].first, commas(worst[i].second)));
  }
  if (mc.frozen_diff > 0)
    say(fmt::format("  ★締め済みの月で {}件の変動を検知（凍結値は変更していません）", commas(mc.frozen_diff)));
}

}  // namespace

nlohmann::ordered_json ComputeResult::to_json() const {
  nlohmann::ordered_json j;
  j["written"] = written;
  j["dropped"] = dropped;
  j["frozen_diff"] = frozen_diff;
  j["keys"] = keys;
  if (empty_range) return j;
  j["missing_cost"] = nlohmann::ordered_json::object();
  for (const auto& [sku, n] : missing_cost) j["missing_cost"][sku] = n;
  j["profit_from"] = profit_from ? nlohmann::ordered_json(*profit_from) : nlohmann::ordered_json();
  j["chunks"] = chunks;
  return j;
}

ComputeResult compute_range(SQLite::Database& con, std::string_view dfrom, std::string_view dto,
                            const core::LogFn& log, const std::optional<std::vector<std::int64_t>>& products,
                            const sales_tax::TaxRates* tax, WriteMode mode) {
  check_day(dfrom);
  check_day(dto);
  const core::LogFn say = log ? log : core::LogFn([](const std::string& l) { std::cout << l << std::endl; });
  ComputeResult res;
  if (dfrom > dto) {
    res.empty_range = true;
    return res;
  }
  auto t0 = Steady::now();
  // The SKU-month sums behind the tax rates brought up to date first, so that the rates of this
  // range and of every later one read only what changed.
  sales_tax::keep_months(con);
  res.write_seconds += since(t0);
  t0 = Steady::now();
  Context ctx = make_context(con, dfrom, dto, products, tax);
  const auto months = period::month_chunks(dfrom, dto);
  if (mode == WriteMode::automatic)
    mode = !ctx.chosen && months.size() >= MIN_WHOLE_MONTHS && !has_figures(con, dfrom, dto) ? WriteMode::whole
                                                                                            : WriteMode::months;
  res.read_seconds += since(t0);
  res.profit_from = ctx.profit_from;
  res.chunks = static_cast<std::int64_t>(months.size());
  // Rows a month may write at most, for the page cache of its block.
  const std::size_t month_rows = 31 * ctx.groups * METRIC_COUNT;
  Writer w(con);
  // What a month wrote is said once its block is committed: a run killed before the commit wrote
  // nothing and has said nothing of it.
  std::vector<std::string> told;
  const core::LogFn hold = [&told](const std::string& l) { told.push_back(l); };
  auto tell = [&] {
    for (const auto& l : told) say(l);
    told.clear();
  };
  auto month = [&](std::size_t i) {
    const std::string& a = months[i].first;
    const std::string& b = months[i].second;
    if (months.size() > 1) say(fmt::format("  [{}/{}] {} を計算中", i + 1, months.size(), core::month_of(a)));
    // The month's rows and the totals kept of them land together, in the caller's write block.
    MonthCounts mc;
    const std::string ym = core::month_of(a);
    const auto began = Steady::now();
    if (a == ym + "-01" && core::month_of(period::add_days(b, 1)) != ym) {
      // A whole month: its totals are made from what the recompute holds of it rather than read
      // again, unless it holds rows the driver does not know.
      MonthAfter after;
      mc = compute_month(con, ctx, w, a, b, &after);
      if (!after.usable) {
        totals::rewrite_month(con, ym);
      } else {
        const std::vector<std::string> days = core::days_between(a, b);
        const auto& names = metric_names();
        totals::MonthFeed feed;
        feed.rows = [&](const totals::MonthFeed::RowSink& sink) {
          for (const auto& [key, day] : after.days)
            for (std::size_t m = 0; m < METRIC_COUNT; ++m) {
              if (!(day.has >> m & 1u)) continue;
              sink(days[key.first], key.second, names[m],
                   day.null >> m & 1u ? std::nullopt : std::optional<double>(day.value[m]));
            }
        };
        feed.gaps = [&](const totals::MonthFeed::GapSink& sink) {
          for (const DayKey& k : after.gaps) sink(days[k.first], k.second);
        };
        totals::rewrite_month(con, ym, feed);
      }
    } else {
      totals::rewrite_days(con, a, b, [&] { mc = compute_month(con, ctx, w, a, b); });
    }
    res.totals_seconds += std::max(0.0, since(began) - mc.read_s - mc.engine_s - mc.write_s);
    log_month(hold, mc, a, b, ctx.profit_from);
    res.written += mc.written;
    res.dropped += mc.dropped + mc.cleaned;
    res.frozen_diff += mc.frozen_diff;
    res.keys += mc.keys;
    res.read_seconds += mc.read_s;
    res.engine_seconds += mc.engine_s;
    res.write_seconds += mc.write_s;
    for (const auto& [sku, n] : mc.missing_cost) res.missing_cost[sku] += n;
  };
  if (mode == WriteMode::whole) {
    // Rows appended in key order to the table and its key, and the other indexes sorted once at
    // the end, instead of an insert into each of them per row.
    store::BulkSettings bulk(con, month_rows * months.size());
    bulk.temp_in_memory(false);  // the index builds sort in files, on helper threads
    store::AtomicBlock block(con, "compute_whole");
    // Minutes under the write lock: the page's writes are told so instead of waiting for it.
    const store::LongWrite marked(con);
    store::DeferredIndexes deferred(con, "daily_metric", SECONDARY_INDEXES);
    for (std::size_t i = 0; i < months.size(); ++i) month(i);
    t0 = Steady::now();
    deferred.rebuild();
    block.commit();
    res.write_seconds += since(t0);
    tell();
  } else {
    // One page cache for all the months: growing it for each month and giving it back after it
    // cost more than the month's writes (the memory handed back to the system page by page).
    store::BulkSettings bulk(con, month_rows);
    std::optional<LogCopier> copier;
    if (months.size() > 1) copier.emplace(con);
    for (std::size_t i = 0; i < months.size(); ++i) {
      store::AtomicBlock block(con, "compute_month");
      month(i);
      t0 = Steady::now();
      block.commit();
      if (copier) copier->committed();
      res.write_seconds += since(t0);
      tell();
    }
    t0 = Steady::now();
    copier.reset();
    res.write_seconds += since(t0);
  }
  return res;
}

FeeRules load_fee_rules(SQLite::Database& con) {
  FeeRules out;
  SQLite::Statement st(con, "SELECT rule_id, name, tiers_json, base, rounding FROM referral_fee_rule ORDER BY rule_id");
  while (st.executeStep()) {
    const std::string base = st.getColumn(3).isNull() ? "discounted_price" : st.getColumn(3).getString();
    const std::string rounding = st.getColumn(4).isNull() ? "round0" : st.getColumn(4).getString();
    out.emplace(st.getColumn(0).getInt64(),
                engine::FeeRule::from_json(col_text(st.getColumn(2)), base, rounding, col_text(st.getColumn(1))));
  }
  return out;
}

std::optional<engine::FeeRule> default_fee_rule(const FeeRules& rules) {
  if (rules.empty()) return std::nullopt;
  return rules.begin()->second;
}

AssumptionBook::AssumptionBook(SQLite::Database& con, const FeeRules& rules)
    : rules_(&rules), default_rule_(default_fee_rule(rules)) {
  std::unordered_map<std::int64_t, SkuRows*> by_id;
  {
    SQLite::Statement st(con, "SELECT sku_id, seller_sku, pack_qty FROM sku");
    while (st.executeStep()) {
      SkuRows& r = skus_[st.getColumn(1).getString()];
      r.pack_qty = st.getColumn(2).isNull() ? 1 : st.getColumn(2).getInt64();
      by_id[st.getColumn(0).getInt64()] = &r;
    }
  }
  // One dated table: sku_id, id, valid_from, valid_to, `amounts` numbers, then for costs the fee
  // rule id and the freight per self-shipped line.
  auto read = [&](const std::string& sql, int amounts, bool costs) {
    SQLite::Statement st(con, sql);
    while (st.executeStep()) {
      auto it = by_id.find(st.getColumn(0).getInt64());
      if (it == by_id.end()) continue;
      Dated d;
      d.id = st.getColumn(1).getInt64();
      d.valid_from = col_text(st.getColumn(2));
      d.valid_to = col_text(st.getColumn(3));
      double* slots[] = {&d.a, &d.b, &d.c, &d.d, &d.e};
      for (int i = 0; i < amounts; ++i) *slots[i] = col_num(st.getColumn(4 + i));
      if (costs) {
        if (!st.getColumn(9).isNull()) d.fee_rule_id = st.getColumn(9).getInt64();
        d.shipping_mfn = col_opt(st.getColumn(10));
      }
      (costs ? it->second->costs : it->second->prices).push_back(std::move(d));
    }
  };
  read("SELECT sku_id, id, valid_from, valid_to, list_price_incl_tax, discount_rate "
       "FROM price_history ORDER BY sku_id, valid_from, id",
       2, false);
  read("SELECT sku_id, id, valid_from, valid_to, cogs_incl_tax, shipping, inbound_shipping, storage, "
       "outsourcing, fee_rule_id, shipping_mfn FROM cost_profile ORDER BY sku_id, valid_from, id",
       5, true);
}

std::optional<engine::SkuAssumption> AssumptionBook::at(std::string_view seller_sku, std::string_view day) const {
  auto it = skus_.find(std::string(seller_sku));
  if (it == skus_.end()) return std::nullopt;
  const SkuRows& r = it->second;
  engine::SkuAssumption s;
  s.seller_sku = std::string(seller_sku);
  s.pack_qty = r.pack_qty;
  if (const Dated* p = in_force(r.prices, day)) {
    s.list_price = p->a;
    s.discount_rate = p->b;
  }
  const Dated* c = in_force(r.costs, day);
  s.has_cost = c != nullptr;
  s.fee_rule = default_rule_;
  if (c) {
    s.cogs = c->a;
    s.shipping = c->b;
    s.inbound_shipping = c->c;
    s.storage = c->d;
    s.outsourcing = c->e;
    s.shipping_mfn = c->shipping_mfn;
    if (c->fee_rule_id) {
      if (auto rule = rules_->find(*c->fee_rule_id); rule != rules_->end()) s.fee_rule = rule->second;
    }
  }
  return s;
}

engine::Assumptions AssumptionBook::all_at(std::string_view day, const std::vector<std::string>* skus) const {
  engine::Assumptions out;
  if (skus) {
    for (const auto& sku : *skus)
      if (auto a = at(sku, day)) out.emplace(sku, std::move(*a));
  } else {
    for (const auto& [sku, rows] : skus_)
      if (auto a = at(sku, day)) out.emplace(sku, std::move(*a));
  }
  return out;
}

engine::Assumptions assumptions_at(SQLite::Database& con, std::string_view day, const FeeRules& rules,
                                   const std::optional<std::vector<std::string>>& skus) {
  const AssumptionBook book(con, rules);
  return book.all_at(day, skus ? &*skus : nullptr);
}

PromoLookup::PromoLookup(SQLite::Database& con) {
  {
    SQLite::Statement st(con, "SELECT scope_type, scope_id, valid_from, valid_to, pct_of_revenue, flat_per_day, "
                              "flat_per_unit FROM promo_adjust_rule ORDER BY id");
    while (st.executeStep()) {
      Rule r;
      r.scope_type = col_text(st.getColumn(0));
      if (!st.getColumn(1).isNull()) r.scope_id = st.getColumn(1).getInt64();
      r.valid_from = col_text(st.getColumn(2));
      r.valid_to = col_text(st.getColumn(3));
      r.adjust = engine::PromoAdjust{col_num(st.getColumn(4)), col_num(st.getColumn(5)), col_num(st.getColumn(6))};
      rules_.push_back(std::move(r));
    }
  }
  if (rules_.empty()) return;
  SQLite::Statement st(con, "SELECT product_id, start_date, end_date FROM sale_period");
  while (st.executeStep()) {
    Period p;
    if (!st.getColumn(0).isNull()) p.product_id = st.getColumn(0).getInt64();
    p.start = col_text(st.getColumn(1));
    p.end = col_text(st.getColumn(2));
    periods_.push_back(std::move(p));
  }
}

std::optional<engine::PromoAdjust> PromoLookup::get(std::int64_t product_id, std::string_view day) const {
  if (rules_.empty()) return std::nullopt;
  const bool on_sale = std::any_of(periods_.begin(), periods_.end(), [&](const Period& p) {
    return (!p.product_id || *p.product_id == product_id) && std::string_view(p.start) <= day &&
           day <= std::string_view(p.end);
  });
  if (!on_sale) return std::nullopt;
  const Rule* product_rule = nullptr;
  const Rule* other = nullptr;
  for (const auto& r : rules_) {
    const bool product_scope = r.scope_type == "product";
    if (product_scope && r.scope_id != product_id) continue;
    if (!r.valid_from.empty() && std::string_view(r.valid_from) > day) continue;
    if (!r.valid_to.empty() && !(std::string_view(r.valid_to) > day)) continue;
    if (product_scope) product_rule = &r;
    else if (!other) other = &r;
  }
  if (product_rule) return product_rule->adjust;
  if (other) return other->adjust;
  return std::nullopt;
}

std::optional<std::string> cost_start(SQLite::Database& con) {
  if (auto v = store::setting(con, "profit_from"); v && core::parse_date(*v)) return *v;
  SQLite::Statement st(con, "SELECT MIN(valid_from) FROM cost_profile WHERE valid_from IS NOT NULL AND valid_from <> ''");
  if (st.executeStep() && !st.getColumn(0).isNull()) return st.getColumn(0).getString();
  return std::nullopt;
}

int ad_tax_pct(SQLite::Database&) { return engine::AD_TAX_PCT; }
double ad_tax_rate(SQLite::Database&) { return engine::AD_TAX_RATE; }

std::set<std::string> closed_months(SQLite::Database& con) {
  std::set<std::string> out;
  SQLite::Statement st(con, "SELECT period_ym FROM period_close");
  while (st.executeStep()) out.insert(col_text(st.getColumn(0)));
  return out;
}

std::pair<std::string, std::string> command_range(const CommandOptions& o, std::string_view today) {
  auto day = [](std::string_view opt, const std::string& v) {
    if (!core::parse_date(v))
      throw core::UserError(fmt::format("{} は YYYY-MM-DD の形の実在する日付で指定してください: {}", opt, v));
    return v;
  };
  int days = 7;
  if (o.days) {
    const std::string& v = *o.days;
    const bool digits = !v.empty() && v.size() <= 5 &&
                        std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) throw core::UserError(fmt::format("--days は 0 以上の整数（日数）で指定してください: {}", v));
    days = std::stoi(v);
  }
  std::optional<std::pair<std::string, std::string>> month;
  if (o.month) {
    const auto first = core::parse_date(*o.month + "-01");
    if (o.month->size() != 7 || !first)
      throw core::UserError(fmt::format("--month は YYYY-MM の形で指定してください: {}", *o.month));
    const chr::year_month_day last{first->year() / first->month() / chr::last};
    month.emplace(core::format_date(*first), core::format_date(last));
  }
  if (o.from) day("--from", *o.from);
  if (o.to) day("--to", *o.to);
  if (month) return *month;
  const std::string end = o.to ? *o.to : std::string(today);
  std::string start;
  if (o.from) {
    start = *o.from;
  } else {
    const auto t = core::parse_date(today);
    if (!t) throw core::UserError(fmt::format("今日の日付を読めません: {}", today));
    start = core::format_date(chr::year_month_day(chr::sys_days(*t) - chr::days(days)));
  }
  // A reversed range would compute nothing and still be recorded as done.
  if (start > end) throw core::UserError(fmt::format("最初の日 {} が最後の日 {} より後です", start, end));
  return {start, end};
}

ComputeResult run_command(SQLite::Database& con, std::string_view dfrom, std::string_view dto,
                          const core::LogFn& log) {
  check_day(dfrom);
  check_day(dto);
  const std::int64_t job = ingest::job_begin(con, "compute");
  log(fmt::format("=== 指標の計算 {} 〜 {} ===", dfrom, dto));
  // A range reaching before the ordinary window is marked for the next final computation first,
  // as the fetchers mark old days: a run killed half way leaves no month half recomputed for good.
  // The mark is taken back once the range is done.
  const std::string from(dfrom);
  const auto before = store::setting(con, ingest::recalc::KEY);
  const bool marked = from < ingest::recalc::compute_from();
  if (marked) ingest::recalc::mark(con, from);
  ComputeResult r = compute_range(con, dfrom, dto, log);
  if (marked && !before) {
    ingest::recalc::clear(con, from);
  } else if (marked && *before > from) {
    SQLite::Statement back(con, "UPDATE app_setting SET value = ?3 WHERE key = ?1 AND value = ?2");
    back.bind(1, std::string(ingest::recalc::KEY));
    back.bind(2, from);
    back.bind(3, *before);
    back.exec();
  }
  ingest::job_finish(con, job, r.frozen_diff > 0 ? "warn" : "ok", fmt::format("{}件", r.written));
  return r;
}

}  // namespace profit
