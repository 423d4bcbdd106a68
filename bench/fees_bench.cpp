// The fee choice of the daily computation: fee_at for every SKU and sale day, over a table built
// once from 5 000 SKUs with a few observations each, across three years of days.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/core/timez.hpp"
#include "app/ingest/fees.hpp"

namespace {

using namespace std::chrono;

void BM_FeeAtEverySkuAndDay(benchmark::State& state) {
  constexpr int SKUS = 5000;
  ingest::fees::FeeTable table;
  std::vector<std::string> skus;
  for (int i = 0; i < SKUS; ++i) {
    skus.push_back(fmt::format("SKU-{:06d}", i));
    // Observations every ~9 months, newest first, as lookup() leaves them.
    for (const char* day : {"2026-11-01", "2026-02-01", "2025-05-01", "2024-08-01"}) {
      table.add(skus.back(), 1980, {day, 198.0, 434.0});
    }
  }
  std::vector<std::string> days;
  const sys_days start{year{2024} / 1 / 1};
  for (int d = 0; d < 3 * 365; ++d) days.push_back(core::format_date(year_month_day{start + ::days{d}}));

  int64_t calls = 0;
  for (auto _ : state) {
    int hits = 0;
    for (const auto& day : days) {
      for (const auto& sku : skus) {
        auto h = ingest::fees::fee_at(table, sku, 1980, day);
        hits += h.has_value();
      }
    }
    calls += static_cast<int64_t>(days.size() * skus.size());
    benchmark::DoNotOptimize(hits);
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FeeAtEverySkuAndDay)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
