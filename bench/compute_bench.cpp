// The daily metric driver over the generated benchmark shop (3 years, 1 000 groups, 5 000 SKUs,
// about 1 000 000 order lines), against its floor. Without COMPUTE_BENCH_DB the shop is generated
// in a temporary folder and computed once before the timings (not timed); COMPUTE_BENCH_DB names
// a copy of an already computed shop that the benchmarks may write (never the original: they
// rewrite its figures, and leave the same figures behind).
//   A  reading the facts once: one grouped query over the order lines with the driver's exclusions;
//   B  compute_range over the whole history for every group, the figures already there: with the
//      data as it was, and after every unit cost moved by a yen (as a change of the fee rules moves
//      the profit figures of every sold day);
//   C  the floor: a bare insert, in one transaction and in key order, of the very rows B stored
//      into an emptied `daily_metric` as the schema defines it (key and indexes in place);
//   D  compute_range over the whole history on an empty `daily_metric` (the first ingest);
//   E  the last 7 days, F  the last whole month, both for every group, each beside its floor (E0,
//      F0: the range's facts read once and its rows written bare), and E once more as after an
//      intake of those days' orders (their SKU-months stale);
//   G  the tax rates of the last 7 days from the kept sums and steps, and from the whole history.
// Counters give product-days, rows, peak memory and the split of the recomputes into reading,
// engine and writing.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/core/timez.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/sales_tax.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"
#include "bench/peak_memory.hpp"
#include "tests/fakes/sample_shop.hpp"

namespace {

struct Shop {
  store::testing::TempDb tmp;  // the generated shop's folder, removed at the end of the process
  std::unique_ptr<SQLite::Database> con;
  std::string first_day, last_day;
  std::int64_t order_lines = 0;
};

void quiet(const std::string&) {}

// The shop is made (or opened) once per process and shared by the benchmarks, which run in order.
Shop& shop() {
  static Shop s;
  if (s.con) return s;
  if (const char* given = std::getenv("COMPUTE_BENCH_DB"); given && *given) {
    s.con = std::make_unique<SQLite::Database>(store::open_db(std::string(given), quiet));
  } else {
    s.con = std::make_unique<SQLite::Database>(store::open_db(s.tmp.path(), quiet));
    fakes::ShopSpec spec = fakes::benchmark_shop();
    spec.today = "2026-06-30";
    const fakes::ShopStats st = fakes::make_shop(*s.con, spec);
    profit::compute_range(*s.con, st.first_day, st.last_day, quiet);
  }
  // The tax rates' SKU-month sums as the first computation leaves them (a copy migrated here
  // starts with every SKU-month stale).
  profit::sales_tax::keep_months(*s.con);
  s.con->exec("ANALYZE");
  SQLite::Statement q(*s.con, "SELECT MIN(biz_date), MAX(biz_date), COUNT(*) FROM order_line");
  q.executeStep();
  s.first_day = q.getColumn(0).getString();
  s.last_day = q.getColumn(1).getString();
  s.order_lines = q.getColumn(2).getInt64();
  // Warm the cache: one pass over the order lines and the advertising rows.
  s.con->exec("SELECT COUNT(*), TOTAL(item_price) FROM order_line");
  s.con->exec("SELECT COUNT(*), TOTAL(cost) FROM ads_product_daily");
  return s;
}

std::string day_minus(const std::string& day, int n) {
  return core::format_date(std::chrono::year_month_day(std::chrono::sys_days(*core::parse_date(day)) -
                                                       std::chrono::days(n)));
}

// One timed compute_range with its counters.
void recompute(benchmark::State& state, const std::string& from, const std::string& to) {
  Shop& s = shop();
  profit::ComputeResult r;
  bench_support::PeakMemory peak;
  for (auto _ : state) {
    peak.start();
    r = profit::compute_range(*s.con, from, to, quiet);
    peak.stop();
  }
  state.counters["product_days"] = static_cast<double>(r.keys);
  state.counters["rows_written"] = static_cast<double>(r.written);
  state.counters["rows_dropped"] = static_cast<double>(r.dropped);
  state.counters["peak_MB"] = peak.megabytes();
  state.counters["read_s"] = r.read_seconds;
  state.counters["engine_s"] = r.engine_seconds;
  state.counters["write_s"] = r.write_seconds;
  state.counters["totals_s"] = r.totals_seconds;
}

void BM_A_ReadFactsOnce(benchmark::State& state) {
  Shop& s = shop();
  std::int64_t groups = 0;
  for (auto _ : state) {
    SQLite::Statement st(*s.con,
                         "SELECT o.biz_date, o.seller_sku, SUM(o.quantity), TOTAL(o.item_price) FROM order_line o "
                         "WHERE o.order_status IS NOT NULL AND o.order_status <> 'Cancelled' "
                         "AND NOT EXISTS (SELECT 1 FROM excluded_order e WHERE e.amazon_order_id = o.amazon_order_id) "
                         "GROUP BY o.biz_date, o.seller_sku");
    groups = 0;
    double sum = 0;
    while (st.executeStep()) {
      ++groups;
      sum += st.getColumn(3).getDouble();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["order_lines"] = static_cast<double>(s.order_lines);
  state.counters["day_sku_sums"] = static_cast<double>(groups);
}
BENCHMARK(BM_A_ReadFactsOnce)->Unit(benchmark::kSecond)->Iterations(1);

void BM_B_FullRecompute(benchmark::State& state) {
  Shop& s = shop();
  recompute(state, s.first_day, s.last_day);
}
BENCHMARK(BM_B_FullRecompute)->Unit(benchmark::kSecond)->Iterations(1);

void BM_B_FullRecomputeCostsMoved(benchmark::State& state) {
  Shop& s = shop();
  s.con->exec("UPDATE cost_profile SET cogs_incl_tax = cogs_incl_tax + 1");
  recompute(state, s.first_day, s.last_day);
}
BENCHMARK(BM_B_FullRecomputeCostsMoved)->Unit(benchmark::kSecond)->Iterations(1);

void BM_C_FloorBareInsert(benchmark::State& state) {
  Shop& s = shop();
  // The stored rows, in key order, held compactly: day index, group, metric index, value.
  struct Row {
    std::uint16_t day;
    std::uint8_t metric;
    std::int64_t pid;
    double value;
  };
  const std::vector<std::string> days = core::days_between(s.first_day, s.last_day);
  std::vector<std::string> metrics;
  std::vector<Row> rows;
  {
    SQLite::Statement q(*s.con, "SELECT metric_id FROM daily_metric GROUP BY metric_id");
    while (q.executeStep()) metrics.push_back(q.getColumn(0).getString());
    SQLite::Statement r(*s.con,
                        "SELECT biz_date, product_id, metric_id, value FROM daily_metric WHERE source = 'computed' "
                        "AND biz_date BETWEEN ? AND ? ORDER BY biz_date, product_id, metric_id");
    r.bind(1, s.first_day);
    r.bind(2, s.last_day);
    while (r.executeStep()) {
      const auto d = std::lower_bound(days.begin(), days.end(), r.getColumn(0).getString()) - days.begin();
      const auto m = std::lower_bound(metrics.begin(), metrics.end(), r.getColumn(2).getString()) - metrics.begin();
      rows.push_back({static_cast<std::uint16_t>(d), static_cast<std::uint8_t>(m), r.getColumn(1).getInt64(),
                      r.getColumn(3).getDouble()});
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    s.con->exec("DELETE FROM daily_metric");
    s.con->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    state.ResumeTiming();
    store::atomic(*s.con, [&] {
      SQLite::Statement ins(*s.con,
                            "INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) "
                            "VALUES (?, ?, ?, 'computed', ?)");
      for (const Row& row : rows) {
        ins.bindNoCopy(1, days[row.day]);
        ins.bind(2, row.pid);
        ins.bindNoCopy(3, metrics[row.metric]);
        ins.bind(4, row.value);
        ins.exec();
        ins.reset();
      }
    });
  }
  state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_C_FloorBareInsert)->Unit(benchmark::kSecond)->Iterations(1);

void BM_D_FirstRecompute(benchmark::State& state) {
  Shop& s = shop();
  s.con->exec("DELETE FROM daily_metric");
  s.con->exec("DELETE FROM metric_basis");
  s.con->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  recompute(state, s.first_day, s.last_day);
}
BENCHMARK(BM_D_FirstRecompute)->Unit(benchmark::kSecond)->Iterations(1);

// The floor of a recompute of [from, to]: the range's facts read once (one grouped query over its
// order lines, as A) and its stored rows written bare (deleted and inserted again in key order in
// one transaction, which leaves them as they were).
void range_floor(benchmark::State& state, const std::string& from, const std::string& to) {
  Shop& s = shop();
  struct Row {
    std::string day, metric;
    std::int64_t pid;
    double value;
  };
  std::vector<Row> rows;
  {
    SQLite::Statement r(*s.con,
                        "SELECT biz_date, product_id, metric_id, value FROM daily_metric WHERE source = 'computed' "
                        "AND biz_date BETWEEN ? AND ? ORDER BY biz_date, product_id, metric_id");
    r.bind(1, from);
    r.bind(2, to);
    while (r.executeStep())
      rows.push_back({r.getColumn(0).getString(), r.getColumn(2).getString(), r.getColumn(1).getInt64(),
                      r.getColumn(3).getDouble()});
  }
  for (auto _ : state) {
    SQLite::Statement st(*s.con,
                         "SELECT o.biz_date, o.seller_sku, SUM(o.quantity), TOTAL(o.item_price) FROM order_line o "
                         "WHERE o.biz_date BETWEEN ? AND ? AND o.order_status IS NOT NULL AND o.order_status <> 'Cancelled' "
                         "AND NOT EXISTS (SELECT 1 FROM excluded_order e WHERE e.amazon_order_id = o.amazon_order_id) "
                         "GROUP BY o.biz_date, o.seller_sku");
    st.bind(1, from);
    st.bind(2, to);
    double sum = 0;
    while (st.executeStep()) sum += st.getColumn(3).getDouble();
    benchmark::DoNotOptimize(sum);
    store::atomic(*s.con, [&] {
      SQLite::Statement del(*s.con, "DELETE FROM daily_metric WHERE source = 'computed' AND biz_date BETWEEN ? AND ?");
      del.bind(1, from);
      del.bind(2, to);
      del.exec();
      SQLite::Statement ins(*s.con,
                            "INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) "
                            "VALUES (?, ?, ?, 'computed', ?)");
      for (const Row& row : rows) {
        ins.bindNoCopy(1, row.day);
        ins.bind(2, row.pid);
        ins.bindNoCopy(3, row.metric);
        ins.bind(4, row.value);
        ins.exec();
        ins.reset();
      }
    });
  }
  state.counters["rows"] = static_cast<double>(rows.size());
}

void BM_E0_LastWeekFloor(benchmark::State& state) {
  Shop& s = shop();
  range_floor(state, day_minus(s.last_day, 6), s.last_day);
}
BENCHMARK(BM_E0_LastWeekFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_E_LastWeek(benchmark::State& state) {
  Shop& s = shop();
  recompute(state, day_minus(s.last_day, 6), s.last_day);
}
BENCHMARK(BM_E_LastWeek)->Unit(benchmark::kMillisecond)->Iterations(3);

// As after an intake of the last 7 days' orders: their SKU-months marked stale before each run,
// so that the run sums them afresh, rebuilds the steps of their SKUs and keeps both.
void BM_E_LastWeekAfterIntake(benchmark::State& state) {
  Shop& s = shop();
  const std::string from = day_minus(s.last_day, 6);
  profit::ComputeResult r;
  std::int64_t marked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SQLite::Statement mark(*s.con, "INSERT INTO tax_month_stale (seller_sku, ym) SELECT seller_sku, substr(biz_date, 1, 7) "
                                   "FROM order_line WHERE biz_date BETWEEN ? AND ? GROUP BY 1, 2");
    mark.bind(1, from);
    mark.bind(2, s.last_day);
    marked = mark.exec();
    state.ResumeTiming();
    r = profit::compute_range(*s.con, from, s.last_day, quiet);
  }
  state.counters["stale_months"] = static_cast<double>(marked);
  state.counters["product_days"] = static_cast<double>(r.keys);
}
BENCHMARK(BM_E_LastWeekAfterIntake)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_F0_LastMonthFloor(benchmark::State& state) {
  Shop& s = shop();
  const std::string last = day_minus(s.last_day.substr(0, 8) + "01", 1);
  range_floor(state, last.substr(0, 8) + "01", last);
}
BENCHMARK(BM_F0_LastMonthFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_F_LastMonth(benchmark::State& state) {
  Shop& s = shop();
  const std::string last = day_minus(s.last_day.substr(0, 8) + "01", 1);
  recompute(state, last.substr(0, 8) + "01", last);
}
BENCHMARK(BM_F_LastMonth)->Unit(benchmark::kMillisecond)->Iterations(3);

// The tax rates of the last 7 days as the driver loads them (from the kept SKU-month sums), beside
// the same rates from one pass over the whole order history.
void tax_rates(benchmark::State& state, bool kept) {
  Shop& s = shop();
  const std::string from = day_minus(s.last_day, 6);
  std::size_t skus = 0;
  for (auto _ : state) {
    const auto rates = kept ? profit::sales_tax::load(*s.con, from, s.last_day)
                            : profit::sales_tax::load_from_lines(*s.con, from, s.last_day);
    skus = rates.by_sku.size();
    benchmark::DoNotOptimize(rates.default_rate(s.last_day));
  }
  state.counters["skus"] = static_cast<double>(skus);
}
void BM_G_TaxRatesKept(benchmark::State& state) { tax_rates(state, true); }
BENCHMARK(BM_G_TaxRatesKept)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_G_TaxRatesFromLines(benchmark::State& state) { tax_rates(state, false); }
BENCHMARK(BM_G_TaxRatesFromLines)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
