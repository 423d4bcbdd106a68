// The status sheet of a large seller: 12 months of 100 000 transaction rows each and 5 000 SKUs with
// cost rows, beside the same twelve months read plainly into memory (one SELECT * per month and
// source), so that the sheet's cost over the bare reads shows as a ratio.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/accounting/month_pack.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

constexpr int SKUS = 5'000;
constexpr int ROWS = 100'000;
constexpr int MONTHS = 12;

// `m` counts from zero, so 0 gives "2025-01" and 11 gives "2025-12"; 12 or more would name a month
// that does not exist.
std::string ym_of(int m) { return fmt::format("2025-{:02d}", m + 1); }

// `tmp` is declared before `con`, so the path exists before the database is opened, and the
// connection closes before the temporary database goes away.
struct Shop {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  Shop() {
    store::atomic(con, [&] {
      SQLite::Statement s(con, "INSERT INTO sku (sku_id, product_id, seller_sku) VALUES (?, 9997, ?)");
      SQLite::Statement c(con,
                          "INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, source, created_at) "
                          "VALUES (?, '2025-01-01', ?, 'manual', 'x')");
      for (int i = 0; i < SKUS; ++i) {
        s.bind(1, i + 1);
        s.bind(2, fmt::format("SKU-{:05d}", i));
        s.exec();
        s.reset();
        c.bind(1, i + 1);
        c.bind(2, 1000.0 + i % 100);
        c.exec();
        c.reset();
      }
    });
    for (int m = 0; m < MONTHS; ++m) {
      const std::string ym = ym_of(m);
      // One transaction a month spares a commit for each of its 100 000 rows.
      store::atomic(con, [&] {
        SQLite::Statement t(con,
                            "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, sku, quantity, description, "
                            "m_principal, m_principal_tax, m_fee, m_fba_fee, m_other, m_total, pay_sid) "
                            "VALUES ('csv', 'r', ?, ?, ?, ?, 1, ?, 1000, 100, -100, -300, ?, ?, ?)");
        for (int i = 0; i < ROWS; ++i) {
          const bool other = i % 10 == 0;
          t.bind(1, ym);
          // Days run from 01 to 28, so the date is valid in every month, February included.
          t.bind(2, fmt::format("{}-{:02d}", ym, 1 + i % 28));
          t.bind(3, other ? "調整" : "注文");
          // 7 shares no factor with 5 000, so a month reaches every SKU 20 times. The last digit
          // of `i * 7` is 0 exactly when that of `i` is, so the fee rows fall only on SKUs ending
          // in 0, and those SKUs get no order rows.
          t.bind(4, fmt::format("SKU-{:05d}", (i * 7) % SKUS));
          t.bind(5, other ? "FBA在庫保管手数料" : "");
          t.bind(6, other ? -50.0 : 0.0);
          // The total must equal the sum of the parts: 1000 + 100 - 100 - 300 = 700, less 50 on a
          // fee row.
          t.bind(7, other ? 650.0 : 700.0);
          // Two ids a month, never shared between months: 1000 and 1001 for the first, 1002 and
          // 1003 for the second.
          t.bind(8, fmt::format("{}", 1000 + m * 2 + i % 2));
          t.exec();
          t.reset();
        }
      });
    }
  }
};

// Filled on the first call and shared by both benchmarks, which call it ahead of their timed
// loops.
Shop& shop() {
  static auto s = std::make_unique<Shop>();
  return *s;
}

void BM_status(benchmark::State& state) {
  auto& s = shop();
  for (auto _ : state) {
    auto j = accounting::status(s.con);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_status)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_plain_reads(benchmark::State& state) {
  auto& s = shop();
  for (auto _ : state) {
    std::size_t cells = 0;
    // Keeps all 1 200 000 rows until the iteration ends, so freeing them is timed too.
    std::vector<std::vector<std::string>> held;
    for (int m = 0; m < MONTHS; ++m) {
      SQLite::Statement q(s.con, "SELECT * FROM acct_txn WHERE ym = ? AND source = ?");
      q.bind(1, ym_of(m));
      q.bind(2, "csv");
      while (q.executeStep()) {
        std::vector<std::string> row;
        for (int c = 0; c < q.getColumnCount(); ++c) row.push_back(q.getColumn(c).getString());
        cells += row.size();
        held.push_back(std::move(row));
      }
    }
    benchmark::DoNotOptimize(cells);
  }
}
BENCHMARK(BM_plain_reads)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
