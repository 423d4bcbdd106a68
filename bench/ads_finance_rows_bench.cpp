// The advertising and finances writers on a large profile: a year of product-level advertising
// rows (200 000) into an empty table and then once more into a table of 600 000, and a month of
// 100 000 finances rows replacing the month's rows, each into a real database file. Counters:
// rows, rows per second.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/core/timez.hpp"
#include "app/ingest/ads_product.hpp"
#include "app/ingest/finances.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace chr = std::chrono;

constexpr int ADS_ROWS = 200'000;
constexpr int FIN_ROWS = 100'000;

void quiet(const std::string&) {}

// `n` distinct advertising rows of the batch `batch` (its own year of days).
std::vector<ingest::ads_product::AdRecord> ad_rows(int n, int batch) {
  std::vector<ingest::ads_product::AdRecord> out;
  out.reserve(n);
  const chr::sys_days first = chr::sys_days(chr::year(2020 + batch) / chr::January / chr::day(1));
  for (int i = 0; i < n; ++i) {
    ingest::ads_product::AdRecord r;
    r.day = core::format_date(chr::year_month_day(first + chr::days(i % 365)));
    r.kind = "SP";
    r.sku = fmt::format("SKU-{:05}", (i / 365) % 5'000);
    r.asin = fmt::format("B0{:08X}", 0x10000000u + static_cast<unsigned>((i / 365) % 5'000));
    r.campaign_id = fmt::format("{}", 1'000'000 + i / (365 * 5'000));
    r.impressions = 100 + i % 900;
    r.clicks = i % 30;
    r.cost = 12.5 * (i % 30);
    r.purchases = i % 3;
    r.sales = 1980.0 * (i % 3);
    out.push_back(std::move(r));
  }
  return out;
}

void BM_AdsProductRows(benchmark::State& state) {
  const int filled = static_cast<int>(state.range(0));  // batches stored before the measured one
  for (auto _ : state) {
    state.PauseTiming();
    store::testing::TempDb tmp;
    SQLite::Database con = store::open_db(tmp.path(), quiet);
    for (int b = 0; b < filled; ++b) ingest::ads_product::store(con, ad_rows(ADS_ROWS, b), quiet);
    const auto rows = ad_rows(ADS_ROWS, filled);
    state.ResumeTiming();
    benchmark::DoNotOptimize(ingest::ads_product::store(con, rows, quiet));
  }
  state.counters["rows"] = ADS_ROWS;
  state.counters["table_rows"] = static_cast<double>(ADS_ROWS) * (filled + 1);
  state.SetItemsProcessed(state.iterations() * ADS_ROWS);
}
BENCHMARK(BM_AdsProductRows)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FinancesMonthRows(benchmark::State& state) {
  ingest::AcctRows rows;
  for (int i = 0; i < FIN_ROWS; ++i) {
    ingest::AcctRow r;
    r.source = "fin";
    r.src_ref = "2025-03";
    r.ym = "2025-03";
    r.biz_date = fmt::format("2025-03-{:02}", 1 + i % 31);
    r.posted_at = r.biz_date + "T10:00:00Z";
    r.txn_type = "Order";
    r.order_id = fmt::format("503-{:07}-{:07}", i % 10'000'000, i);
    r.sku = fmt::format("SKU-{:05}", i % 5'000);
    r.quantity = 1;
    r.m_total = 1980.0 - (i % 7) * 100;
    rows.push_back(std::move(r));
  }
  for (auto _ : state) {
    state.PauseTiming();
    store::testing::TempDb tmp;
    SQLite::Database con = store::open_db(tmp.path(), quiet);
    ingest::finances::store_month(con, "2025-03", rows, FIN_ROWS);  // the month stored once before
    state.ResumeTiming();
    benchmark::DoNotOptimize(ingest::finances::store_month(con, "2025-03", rows, FIN_ROWS));
  }
  state.counters["rows"] = FIN_ROWS;
  state.SetItemsProcessed(state.iterations() * FIN_ROWS);
}
BENCHMARK(BM_FinancesMonthRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
