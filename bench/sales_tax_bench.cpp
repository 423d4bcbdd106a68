// The rate steps of a whole order history: 2 000 SKUs over two years, 192 000 taxed lines,
// most months at one rate and one SKU in ten changing rate within a month (read line by line);
// and the engine's day for a group of 50 SKUs.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "app/profit/engine.hpp"
#include "app/profit/sales_tax.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

// Fills a fresh database once before the timed loop, so only load and one default_rate lookup are
// measured.
void BM_LoadRateSteps(benchmark::State& state) {
  constexpr int SKUS = 2000;
  store::testing::TempDb tmp;
  auto con = store::open_db(tmp.path(), [](const std::string&) {});
  store::atomic(con, [&] {
    SQLite::Statement ins(con,
                          "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, "
                          "quantity, item_price, item_tax, order_status, fulfillment_channel, marketplace_id) "
                          "VALUES (?, '1', ?, ?, 1, ?, ?, 'Shipped', 'Amazon', 'm')");
    // Runs on across the SKUs (o1 to o192000). The item id is the constant '1', so the order id
    // alone tells two lines apart.
    int n = 0;
    for (int s = 0; s < SKUS; ++s) {
      const std::string sku = fmt::format("SKU-{:05d}", s);
      for (int m = 0; m < 24; ++m) {
        for (int d : {3, 9, 17, 25}) {
          // False for SKUs 0, 10, 20 and so on, on 17 and 25 January 2025 (m = 12). Those lines
          // carry 80 tax in 1080 (8% of the net 1000), while 3 and 9 January keep 100 in 1100
          // (10%), which puts two rates in one month.
          const bool ten = !(s % 10 == 0 && m == 12 && d > 10);
          ins.bind(1, fmt::format("o{}", ++n));
          ins.bind(2, sku);
          ins.bind(3, fmt::format("{:04}-{:02}-{:02}", 2024 + m / 12, m % 12 + 1, d));
          ins.bind(4, ten ? 1100.0 : 1080.0);
          ins.bind(5, ten ? 100.0 : 80.0);
          ins.exec();
          // SQLite refuses new bindings on a statement that has been stepped and not reset.
          ins.reset();
        }
      }
    }
  });
  size_t steps = 0;
  for (auto _ : state) {
    const auto rates = profit::sales_tax::load(con, "2025-06-01", "2025-06-30");
    // The size of by_sku, so the counter gives SKUs and not rate steps.
    steps = rates.by_sku.size();
    benchmark::DoNotOptimize(rates.default_rate("2025-06-15"));
  }
  state.counters["skus"] = static_cast<double>(steps);
}
BENCHMARK(BM_LoadRateSteps)->Unit(benchmark::kMillisecond);

void BM_ComputeDay(benchmark::State& state) {
  using namespace profit::engine;
  const auto rule = FeeRule::from_json(R"([{"lt":750,"rate":0.054},{"lt":1500,"rate":0.084},{"rate":0.104}])");
  Assumptions a;
  DayInput in;
  for (int s = 0; s < 50; ++s) {
    const std::string sku = fmt::format("SKU-{:05d}", s);
    SkuAssumption x;
    x.cogs = 500;
    x.shipping = 300;
    x.fee_rule = rule;
    x.shipping_mfn = 600;
    a[sku] = x;
    in.sales[sku] = {3, 5940};
    in.self_ship[sku] = {1, 1, 0};
    in.sns[sku] = {0, 0};
    in.tax_rates[sku] = 0.1;
  }
  // The input holds only a pointer, so the map must outlive the loop below.
  in.assumptions = &a;
  for (auto _ : state) {
    auto r = compute_day(in);
    // Asking for the text inside the loop puts its cost in the measured time.
    benchmark::DoNotOptimize(r.basis.text());
  }
}
BENCHMARK(BM_ComputeDay)->Unit(benchmark::kMicrosecond);

}  // namespace
