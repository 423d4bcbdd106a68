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
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"
#include "tests/fakes/sample_shop.hpp"

namespace {

namespace setup = notices::setup;

void quiet(const std::string&) {}

struct Shop {
  store::testing::TempDb tmp;
  std::unique_ptr<SQLite::Database> con;
};

Shop& shop() {
  static Shop s;
  if (!s.con) {
    s.con = std::make_unique<SQLite::Database>(store::open_db(s.tmp.path(), quiet));
    fakes::ShopSpec spec;
    spec.days = 730;
    spec.groups = 2000;
    spec.skus = 20000;
    spec.lines_per_day = 200;
    spec.seed = 5;
    fakes::make_shop(*s.con, spec);
    s.con->exec("UPDATE sku SET product_id = 9998 WHERE sku_id % 10 = 0");
    s.con->exec("ANALYZE");
  }
  return s;
}

void BM_Facts(benchmark::State& state) {
  Shop& s = shop();
  std::int64_t ungrouped = 0;
  for (auto _ : state) ungrouped = setup::facts(*s.con).ungrouped_n;
  state.counters["ungrouped"] = static_cast<double>(ungrouped);
}
BENCHMARK(BM_Facts)->Unit(benchmark::kMillisecond);

void BM_View(benchmark::State& state) {
  Shop& s = shop();
  const nlohmann::ordered_json record{{"v", 1}, {"status", "active"}, {"why", "new"}, {"excel", "no"}};
  const setup::Env env{store::DEFAULT, {}, "relay", false};
  std::size_t n = 0;
  for (auto _ : state) n = setup::view(record, setup::facts(*s.con), env).size();
  state.counters["members"] = static_cast<double>(n);
}
BENCHMARK(BM_View)->Unit(benchmark::kMillisecond);

}  // namespace
