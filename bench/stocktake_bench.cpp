// The expense breakdown's stock rows over three years of monthly take days for 5 000 SKUs (FBA
// counts on every take day, two cost rows per SKU, a year of order lines giving tax steps and
// selling prices), beside one SQL statement giving per take day the quantity, its value at the
// latest cost on or before the day and at the last sale price (correlated lookups).
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/accounting/stocktake.hpp"
#include "app/store/calendar.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

constexpr int SKUS = 5'000;
constexpr int MONTHS = 36;

// Consecutive months as YYYY-MM, from 2023-07 to 2026-06. December is followed by 01 of the next
// year.
std::vector<std::string> months() {
  std::vector<std::string> out;
  int y = 2023, m = 7;
  for (int i = 0; i < MONTHS; ++i) {
    out.push_back(fmt::format("{:04}-{:02}", y, m));
    if (++m == 13) m = 1, ++y;
  }
  return out;
}

// The shared data: 180 000 ledger rows (36 take days by 5 000 SKUs), 10 000 cost rows and 60 000
// order lines. The constructor body can already use days, since member initializers run before it.
class Shop {
 public:
  Shop() : con(store::open_db(tmp.path(), [](const std::string&) {})) {
    store::atomic(con, [&] {
      SQLite::Statement sku(con, "INSERT INTO sku (product_id, seller_sku) VALUES (9997, ?)");
      SQLite::Statement cost(con, "INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, source, created_at) "
                                  "VALUES (?, ?, ?, 'manual', 'x')");
      SQLite::Statement take(con, "INSERT INTO stock_take (take_day, ledger_status, updated_at) VALUES (?, 'ok', 'x')");
      // The unsellable and transit quantities are left to the schema's defaults.
      SQLite::Statement led(con, "INSERT INTO stock_ledger (take_day, seller_sku, sellable) VALUES (?, ?, ?)");
      SQLite::Statement line(con, "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, "
                                  "quantity, item_price, item_tax, order_status, marketplace_id) "
                                  "VALUES (?, '1', ?, ?, 1, ?, ?, 'Shipped', 'm')");
      for (int s = 0; s < SKUS; ++s) {
        sku.bind(1, fmt::format("SKU-{:05d}", s));
        sku.exec();
        sku.reset();
        // The cost changes halfway through the take days: SKU 7 costs 507 on the 18 days up to
        // 2024-12-31 and 557 on the 18 from 2025-01-31.
        for (auto [from, c] : {std::pair{"2023-01-01", 500.0 + s % 300}, std::pair{"2025-01-01", 550.0 + s % 300}}) {
          // Relies on the inserts above having numbered sku_id 1, 2, 3 and so on. A SKU inserted
          // earlier would shift the costs to the wrong SKUs.
          cost.bind(1, s + 1);
          cost.bind(2, from);
          cost.bind(3, c);
          cost.exec();
          cost.reset();
        }
      }
      for (const auto& ym : days) {
        take.bind(1, ym);
        take.exec();
        take.reset();
        for (int s = 0; s < SKUS; ++s) {
          led.bind(1, ym);
          led.bind(2, fmt::format("SKU-{:05d}", s));
          // Mixes the SKU number with the character code of the month's last digit, giving 1 to 40
          // pieces. For SKU 1 in July, '7' is 55, so 1 + 62 % 40 = 23.
          led.bind(3, 1 + (s * 7 + static_cast<int>(ym[6])) % 40);
          led.exec();
          led.reset();
        }
      }
      int n = 0;
      for (int s = 0; s < SKUS; ++s) {
        for (int k = 0; k < 12; ++k) {
          const double price = 1100 + s % 500;
          line.bind(1, fmt::format("o{}", ++n));
          line.bind(2, fmt::format("SKU-{:05d}", s));
          // Two lines a month from July to December 2025. The day stays within 1 to 28, so it
          // exists in any month.
          line.bind(3, fmt::format("2025-{:02}-{:02}", 7 + k / 2, 1 + (s + k) % 28));
          line.bind(4, price);
          // The tax contained in a price at 10%: 1100 / 11 = 100.
          line.bind(5, price / 11);
          line.exec();
          line.reset();
        }
      }
    });
  }

  store::testing::TempDb tmp;
  SQLite::Database con;
  std::vector<std::string> yms = months();
  // Reads yms, so it must stay declared after it.
  std::vector<std::string> days = [this] {
    std::vector<std::string> out;
    for (const auto& ym : yms) out.push_back(store::month_end(ym));
    return out;
  }();
};

// Filled on the first call and shared by both benchmarks, which fetch it before their timed loops.
Shop& shop() {
  static Shop s;
  return s;
}

void BM_LedgerStock(benchmark::State& state) {
  auto& s = shop();
  for (auto _ : state) {
    // Takes the months, not the take days stored in the ledger.
    auto out = accounting::ledger_stock(s.con, s.yms);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LedgerStock)->Unit(benchmark::kMillisecond);

void BM_OneStatement(benchmark::State& state) {
  auto& s = shop();
  for (auto _ : state) {
    // Prepared anew in each iteration, so compiling the SQL is timed too. Both lookups are tied to
    // the ledger row's SKU and day. The 24 take days before July 2025 precede the first sale, so
    // their price lookup yields NULL and so does that sum.
    SQLite::Statement q(s.con,
                        "SELECT l.take_day, SUM(l.sellable + l.unsellable + l.transit), "
                        " SUM((l.sellable + l.unsellable + l.transit) * (SELECT c.cogs_incl_tax FROM cost_profile c "
                        "   JOIN sku k ON k.sku_id = c.sku_id WHERE k.seller_sku = l.seller_sku AND c.valid_from <= l.take_day "
                        "   ORDER BY c.valid_from DESC LIMIT 1)), "
                        " SUM((l.sellable + l.unsellable + l.transit) * (SELECT o.item_price / o.quantity FROM order_line o "
                        "   WHERE o.seller_sku = l.seller_sku AND o.biz_date <= l.take_day ORDER BY o.biz_date DESC LIMIT 1)) "
                        "FROM stock_ledger l GROUP BY l.take_day");
    // Stepping to the end makes SQLite compute the groups of all 36 take days, and n counts them.
    int n = 0;
    while (q.executeStep()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_OneStatement)->Unit(benchmark::kMillisecond);

}  // namespace
