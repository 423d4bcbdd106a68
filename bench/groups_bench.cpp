// The group screen over a generated shop (2 years, 400 groups, 2 000 SKUs, about 150 000 order
// lines, a tenth of the SKUs taken out of their groups) in a temporary database: the overview,
// the proposals over 90 days and over the whole history, and one SKU moved to another group and
// back with the touched groups recomputed over the whole history (the seller's regrouping, which
// should stay well under a second).
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/profit/groups.hpp"
#include "bench/ungrouped_shop.hpp"

namespace {

namespace groups = profit::groups;

void quiet(const std::string&) {}

SQLite::Database& shop() { return benchshop::ungrouped_shop(400, 2000, 3); }

void BM_Overview(benchmark::State& state) {
  SQLite::Database& con = shop();
  std::size_t n = 0;
  for (auto _ : state) n = groups::overview(con)["unassigned"].size();
  state.counters["unassigned"] = static_cast<double>(n);
}
BENCHMARK(BM_Overview)->Unit(benchmark::kMillisecond);

void BM_Newcomers(benchmark::State& state) {
  SQLite::Database& con = shop();
  const std::optional<int> days = state.range(0) ? std::optional<int>(static_cast<int>(state.range(0))) : std::nullopt;
  std::int64_t n = 0;
  for (auto _ : state) n = groups::newcomers(con, days)["count"].get<std::int64_t>();
  state.counters["candidates"] = static_cast<double>(n);
}
BENCHMARK(BM_Newcomers)->Arg(90)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_MoveOneSku(benchmark::State& state) {
  SQLite::Database& con = shop();
  // A SKU whose group keeps others, and another group that holds SKUs: neither move empties a group.
  SQLite::Statement q(con, "SELECT s.seller_sku, s.product_id, (SELECT MIN(p.product_id) FROM product p WHERE "
                              "p.status = 'active' AND p.product_id <> s.product_id AND EXISTS (SELECT 1 FROM sku k "
                              "WHERE k.product_id = p.product_id)) FROM sku s WHERE s.product_id < 9997 AND "
                              "(SELECT COUNT(*) FROM sku t WHERE t.product_id = s.product_id) > 1 "
                              "ORDER BY s.sku_id LIMIT 1");
  q.executeStep();
  const std::string sku = q.getColumn(0).getString();
  const std::int64_t home = q.getColumn(1).getInt64(), away = q.getColumn(2).getInt64();
  q.reset();
  bool out = true;
  for (auto _ : state) {
    groups::assign(con, {sku}, out ? away : home, std::nullopt, quiet);
    out = !out;
  }
}
BENCHMARK(BM_MoveOneSku)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
