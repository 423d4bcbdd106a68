// The FIFO switch-over of a large shop: 50 000 SKUs with a cost each, all in the FBA snapshot,
// 150 000 order lines, 2 000 waiting switches. The confirmation window over every SKU (what a
// tax re-entry sends), and the ingest's settle when no switch has sold out yet (each is counted
// and its sell-out day refreshed).
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/core/timez.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/inventory.hpp"
#include "app/profit/cost_switch.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

// Times two cost-switch calls, preview and settle, against a seeded temporary database. Each
// benchmark function builds its own Shop before its loop, so the seeding stays out of the measured
// time and all iterations of a run work on the same rows. The constructor first writes groups,
// SKUs, costs, order lines and waiting switches in one transaction, then the stock snapshot and
// the order mark through the ingest functions. The last iteration's result size or waiting count
// becomes a counter, which shows whether the intended load was really met.
constexpr int SKUS = 50'000;
constexpr int WAITS = 2'000;
constexpr std::chrono::year_month_day TODAY{std::chrono::year(2026), std::chrono::May, std::chrono::day(15)};
const std::string TAKEN = "2026-05-01T00:00:00+00:00";

class Shop {
 public:
  Shop() : con(store::open_db(tmp.path(), [](const std::string&) {})) {
    // One transaction around some 257 000 inserts, which would otherwise each commit on their own.
    store::atomic(con, [&] {
      SQLite::Statement group(con, "INSERT INTO product (product_id, code, display_name) VALUES (?, ?, ?)");
      SQLite::Statement sku(con, "INSERT INTO sku (sku_id, product_id, seller_sku) VALUES (?, ?, ?)");
      SQLite::Statement cost(con, "INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, source, created_at) "
                                  "VALUES (?, '2026-01-01', 500, 'manual', 'x')");
      SQLite::Statement line(con,
                             "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, "
                             "purchased_at_utc, quantity, order_status, fulfillment_channel, marketplace_id) "
                             "VALUES (?, '1', ?, ?, ?, 1, 'Shipped', 'Amazon', 'm')");
      SQLite::Statement wait(con, "INSERT INTO cost_switch (sku_id, cogs_incl_tax, old_cogs, base_at, base_day, "
                                  "fba_qty, created_at) VALUES (?, 700, 500, ?, '2026-05-01', 1000, 'x')");
      for (int g = 1; g <= SKUS / 10; ++g) {
        group.bind(1, g);
        group.bind(2, fmt::format("g{}", g));
        group.bind(3, fmt::format("商品グループ {}", g));
        group.exec();
        group.reset();
      }
      int n = 0;
      for (int s = 1; s <= SKUS; ++s) {
        const std::string name = fmt::format("SKU-{:05d}", s);
        sku.bind(1, s);
        // Ten SKUs to a group: SKUs 1 to 10 give group 1, SKU 50 000 gives group 5 000, the last
        // one inserted above.
        sku.bind(2, (s - 1) / 10 + 1);
        sku.bind(3, name);
        sku.exec();
        sku.reset();
        cost.bind(1, s);
        cost.exec();
        cost.reset();
        // All three days lie after the switches' base day, 2026-05-01, so a waiting SKU has 3
        // units ordered against its fba_qty of 1 000 and stays far from selling out.
        for (int d : {3, 8, 12}) {
          line.bind(1, fmt::format("o{}", ++n));
          line.bind(2, name);
          line.bind(3, fmt::format("2026-05-{:02}", d));
          line.bind(4, fmt::format("2026-05-{:02}T12:00:00+09:00", d));
          line.exec();
          line.reset();
        }
        // 50 000 / 2 000 = 25, so SKUs 25, 50 and so on up to 50 000 get a switch. WAITS must
        // divide SKUS evenly, or the number of switches drifts from it.
        if (s % (SKUS / WAITS) == 0) {
          wait.bind(1, s);
          wait.bind(2, TAKEN);
          wait.exec();
          wait.reset();
        }
      }
    });
    std::vector<ingest::inventory::Row> rows;
    for (int s = 1; s <= SKUS; ++s) {
      ingest::inventory::Row r;
      // Must be formatted exactly as the seller_sku inserted above, since the text is what ties
      // the snapshot to the SKU.
      r.seller_sku = fmt::format("SKU-{:05d}", s);
      // Runs from 0 to 39, so every 40th SKU has no fulfillable stock.
      r.fulfillable = s % 40;
      r.reserved_total = s % 3;
      r.taken_at_utc = TAKEN;
      rows.push_back(r);
    }
    ingest::inventory::store(con, rows, TAKEN);
    ingest::set_mark(con, ingest::MARK_ORDER, core::parse_iso("2026-05-15T03:00:00Z")->utc);
  }

  // Declared before con because members are built in this order and destroyed in reverse: the path
  // exists before the database is opened, and the connection closes before the folder's owner
  // goes.
  store::testing::TempDb tmp;
  SQLite::Database con;
};

void BM_PreviewEverySku(benchmark::State& state) {
  Shop shop;
  std::vector<std::int64_t> ids;
  for (int s = 1; s <= SKUS; ++s) ids.push_back(s);
  std::size_t items = 0;
  for (auto _ : state) items = profit::cost_switch::preview(shop.con, ids, TODAY).size();
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_PreviewEverySku)->Unit(benchmark::kMillisecond);

void BM_SettleNoneSoldOut(benchmark::State& state) {
  Shop shop;
  std::int64_t waiting = 0;
  for (auto _ : state)
    waiting = profit::cost_switch::settle(shop.con, std::nullopt, TODAY, [](const std::string&) {}).waiting;
  state.counters["waiting"] = static_cast<double>(waiting);
}
BENCHMARK(BM_SettleNoneSoldOut)->Unit(benchmark::kMillisecond);

}  // namespace
