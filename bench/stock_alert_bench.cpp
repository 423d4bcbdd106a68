// The low-stock evaluation of a large shop: 50 000 SKUs in 5 000 groups, all in the FBA snapshot,
// 150 000 order lines in the window. A full evaluation (forced), the answer of an unchanged input
// key, and the panel over the records one evaluation leaves.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/core/timez.hpp"
#include "app/ingest/inventory.hpp"
#include "app/profit/stock_alert.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

constexpr int SKUS = 50'000;
constexpr std::chrono::year_month_day TODAY{std::chrono::year(2026), std::chrono::May, std::chrono::day(15)};
// One hour before the instant now() returns, so the snapshot is recent on the day evaluated.
const std::string TAKEN = "2026-05-15T00:00:00+00:00";

// A filled shop in its own temporary database. The benchmarks each build one before their timed
// loop, so filling is not measured and the records left by one evaluation do not reach another
// benchmark.
class Shop {
 public:
  Shop() : con(store::open_db(tmp.path(), [](const std::string&) {})) {
    store::atomic(con, [&] {
      SQLite::Statement group(con, "INSERT INTO product (product_id, code, display_name) VALUES (?, ?, ?)");
      SQLite::Statement sku(con, "INSERT INTO sku (product_id, seller_sku, pack_qty) VALUES (?, ?, ?)");
      SQLite::Statement line(con,
                             "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, "
                             "quantity, order_status, fulfillment_channel, marketplace_id) "
                             "VALUES (?, '1', ?, ?, ?, 'Shipped', 'Amazon', 'm')");
      // Product ids are given explicitly from 1 to 5000, because the SKU rows below compute
      // theirs.
      for (int g = 1; g <= SKUS / 10; ++g) {
        group.bind(1, g);
        group.bind(2, fmt::format("g{}", g));
        group.bind(3, fmt::format("商品グループ {}", g));
        group.exec();
        group.reset();
      }
      int n = 0;
      for (int s = 0; s < SKUS; ++s) {
        const std::string name = fmt::format("SKU-{:05d}", s);
        // Ten SKUs in a row share a group: SKUs 0 to 9 go to product 1, and 49999 goes to product
        // 5000.
        sku.bind(1, s / 10 + 1);
        sku.bind(2, name);
        sku.bind(3, 1 + s % 3);
        sku.exec();
        sku.reset();
        for (int d : {2, 11, 23}) {
          line.bind(1, fmt::format("o{}", ++n));
          line.bind(2, name);
          // Sales fall on 7, 16 and 28 April 2026. With 1 to 7 pieces a line, a SKU sells between
          // 3 and 21 in total.
          line.bind(3, fmt::format("2026-04-{:02}", d + 5));
          line.bind(4, 1 + s % 7);
          line.exec();
          line.reset();
        }
      }
    });
    std::vector<ingest::inventory::Row> rows;
    for (int s = 0; s < SKUS; ++s) {
      ingest::inventory::Row r;
      r.seller_sku = fmt::format("SKU-{:05d}", s);
      // Stock runs from 0 to 39 independently of the group, so the ten SKUs of a group hold
      // consecutive amounts.
      r.fulfillable = s % 40;  // about a third fall to the threshold
      r.taken_at_utc = TAKEN;
      rows.push_back(r);
    }
    ingest::inventory::store(con, rows, TAKEN);
  }

  // Must stay declared before con: the connection opens this path, and members are destroyed in
  // reverse order, so the database closes before its temporary file goes.
  store::testing::TempDb tmp;
  SQLite::Database con;
};

// A fixed instant, 10:00 in Japan on the same date as TODAY, so results do not depend on when the
// benchmark runs. The literal parses, hence the unchecked dereference.
core::Instant now() { return core::parse_iso("2026-05-15T01:00:00Z")->utc; }

void BM_FullEvaluation(benchmark::State& state) {
  Shop shop;
  int firing = 0;
  // The last argument forces the evaluation. Without it, iterations after the first would meet an
  // unchanged key and measure the skip.
  for (auto _ : state) firing = profit::stock_alert::refresh(shop.con, now(), TODAY, true).firing;
  state.counters["firing"] = firing;
}
BENCHMARK(BM_FullEvaluation)->Unit(benchmark::kMillisecond);

void BM_UnchangedKey(benchmark::State& state) {
  Shop shop;
  // This untimed evaluation leaves the key that the calls in the loop find unchanged. They must
  // pass the same instant and day.
  profit::stock_alert::refresh(shop.con, now(), TODAY);
  for (auto _ : state) benchmark::DoNotOptimize(profit::stock_alert::refresh(shop.con, now(), TODAY).skipped);
}
BENCHMARK(BM_UnchangedKey)->Unit(benchmark::kMillisecond);

void BM_Panel(benchmark::State& state) {
  Shop shop;
  // The panel reads what an evaluation stored, so one has to run first.
  profit::stock_alert::refresh(shop.con, now(), TODAY);
  for (auto _ : state) benchmark::DoNotOptimize(profit::stock_alert::panel(shop.con, now()).size());
}
BENCHMARK(BM_Panel)->Unit(benchmark::kMillisecond);

}  // namespace
