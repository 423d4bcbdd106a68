// The daily metric driver over the generated benchmark shop (3 years, 1 000 groups, 5 000 SKUs,
// about 1 000 000 order lines) in a temporary database, against its floor: (a) reading the facts
// once (one grouped query over the order lines with the driver's exclusions), (c) writing the
// figures once (a bare prepared insert, in one transaction, of as many rows as the driver writes,
// into a table with daily_metric's columns, key and indexes); (b) compute_range over the whole
// history for every group on an empty daily_metric. Counters give product-days, rows, peak memory
// and the split of (b) into reading, engine and writing.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "app/core/timez.hpp"
#include "app/profit/compute.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"
#include "tests/fakes/sample_shop.hpp"

namespace {

struct Shop {
  store::testing::TempDb tmp;
  std::unique_ptr<SQLite::Database> con;
  fakes::ShopStats stats;
  std::int64_t rows_written = 0;  // by (b), for (c)
};

// The shop is made once per process and shared by the three benchmarks, which run in order; its
// folder (several GB once the figures are written) goes at the end of the process.
Shop& shop() {
  static Shop s;
  if (!s.con) {
    s.con = std::make_unique<SQLite::Database>(store::open_db(s.tmp.path(), [](const std::string&) {}));
    fakes::ShopSpec spec = fakes::benchmark_shop();
    spec.today = "2026-06-30";
    s.stats = fakes::make_shop(*s.con, spec);
    s.con->exec("ANALYZE");
    // Warm the cache: one pass over the order lines and the advertising rows.
    s.con->exec("SELECT COUNT(*), TOTAL(item_price) FROM order_line");
    s.con->exec("SELECT COUNT(*), TOTAL(cost) FROM ads_product_daily");
  }
  return s;
}

// Empties the figures and the write-ahead log, so that the next benchmark reuses the file's pages.
void drop_figures(Shop& s) {
  s.con->exec("DELETE FROM daily_metric");
  s.con->exec("DELETE FROM metric_basis");
  s.con->exec("DROP TABLE IF EXISTS floor_metric");
  s.con->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Peak resident memory since the last reset, in MB (VmHWM).
double peak_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
  state.counters["order_lines"] = static_cast<double>(s.stats.order_lines);
  state.counters["day_sku_sums"] = static_cast<double>(groups);
}
BENCHMARK(BM_A_ReadFactsOnce)->Unit(benchmark::kSecond)->Iterations(1);

void BM_B_ComputeRange(benchmark::State& state) {
  Shop& s = shop();
  profit::ComputeResult r;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    drop_figures(s);
    reset_peak();
    state.ResumeTiming();
    r = profit::compute_range(*s.con, s.stats.first_day, s.stats.last_day, [](const std::string&) {});
    peak = peak_mb();
  }
  s.rows_written = r.written;
  state.counters["product_days"] = static_cast<double>(r.keys);
  state.counters["rows_written"] = static_cast<double>(r.written);
  state.counters["peak_MB"] = peak;
  state.counters["read_s"] = r.read_seconds;
  state.counters["engine_s"] = r.engine_seconds;
  state.counters["write_s"] = r.write_seconds;
}
BENCHMARK(BM_B_ComputeRange)->Unit(benchmark::kSecond)->Iterations(1);

void BM_C_WriteFiguresOnce(benchmark::State& state) {
  Shop& s = shop();
  const std::int64_t n = s.rows_written > 0 ? s.rows_written : 25'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    drop_figures(s);
    s.con->exec(
        "CREATE TABLE floor_metric (biz_date TEXT NOT NULL, product_id INTEGER NOT NULL, metric_id TEXT NOT NULL, "
        "source TEXT NOT NULL DEFAULT 'computed', value REAL, PRIMARY KEY (biz_date, product_id, metric_id, source))");
    s.con->exec("CREATE INDEX ix_fm_metric ON floor_metric(metric_id, biz_date)");
    s.con->exec("CREATE INDEX ix_fm_src ON floor_metric(source, biz_date)");
    s.con->exec("CREATE INDEX ix_fm_prod_date ON floor_metric(product_id, biz_date)");
    // The keys the driver writes: days ascending, then groups, then 25 metrics.
    const std::vector<std::string> days = core::days_between(s.stats.first_day, s.stats.last_day);
    std::vector<std::string> metrics;
    for (int m = 0; m < 25; ++m) metrics.push_back(fmt::format("metric_{:02d}", m));
    state.ResumeTiming();
    store::atomic(*s.con, [&] {
      SQLite::Statement ins(*s.con,
                            "INSERT INTO floor_metric (biz_date, product_id, metric_id, source, value) "
                            "VALUES (?, ?, ?, 'computed', ?)");
      std::int64_t i = 0;
      const std::int64_t per_day = (n + static_cast<std::int64_t>(days.size()) - 1) / static_cast<std::int64_t>(days.size());
      for (std::size_t d = 0; d < days.size() && i < n; ++d) {
        for (std::int64_t k = 0; k < per_day && i < n; ++k, ++i) {
          ins.bindNoCopy(1, days[d]);
          ins.bind(2, static_cast<std::int64_t>(k / 25));
          ins.bindNoCopy(3, metrics[static_cast<std::size_t>(k % 25)]);
          ins.bind(4, static_cast<double>(i));
          ins.exec();
          ins.reset();
        }
      }
    });
  }
  state.counters["rows"] = static_cast<double>(n);
  drop_figures(s);
}
BENCHMARK(BM_C_WriteFiguresOnce)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
