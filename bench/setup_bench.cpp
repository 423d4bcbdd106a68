// The first-run guide over a large generated shop (2 years, 2 000 groups, 20 000 SKUs, about
// 150 000 order lines, a tenth of the SKUs outside their groups) in a temporary database: the facts
// the steps are judged from (counts only, including the ungrouped SKUs sold over 90 business days)
// and the whole judgement with them, which every open of the page asks for.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/notices/setup.hpp"
#include "bench/ungrouped_shop.hpp"

namespace {

namespace setup = notices::setup;

SQLite::Database& shop() { return benchshop::ungrouped_shop(2000, 20000, 5); }

void BM_Facts(benchmark::State& state) {
  SQLite::Database& con = shop();
  std::int64_t ungrouped = 0;
  for (auto _ : state) ungrouped = setup::facts(con).ungrouped_n;
  state.counters["ungrouped"] = static_cast<double>(ungrouped);
}
BENCHMARK(BM_Facts)->Unit(benchmark::kMillisecond);

void BM_View(benchmark::State& state) {
  SQLite::Database& con = shop();
  const nlohmann::ordered_json record{{"v", 1}, {"status", "active"}, {"why", "new"}, {"excel", "no"}};
  const setup::Env env{store::DEFAULT, {}, "relay", false};
  std::size_t n = 0;
  for (auto _ : state) n = setup::view(record, setup::facts(con), env).size();
  state.counters["members"] = static_cast<double>(n);
}
BENCHMARK(BM_View)->Unit(benchmark::kMillisecond);

}  // namespace
