// One month's expense breakdown of a large seller from a real database file: the month's rows of
// the chosen source, the cost book of every SKU (two queries, whatever the number of SKUs) and
// the booking with the cost of goods on each sale day.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/accounting/accounting.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

void quiet(const std::string&) {}

// `skus` SKUs with two dated cost rows each and `rows` order rows of May spread over them.
void fill(SQLite::Database& con, int skus, int rows) {
  store::atomic(con, [&] {
    SQLite::Statement s(con, "INSERT INTO sku (sku_id, product_id, seller_sku) VALUES (?, 9997, ?)");
    SQLite::Statement c(con,
                        "INSERT INTO cost_profile (sku_id, valid_from, valid_to, cogs_incl_tax, source, created_at) "
                        "VALUES (?, ?, ?, ?, 'manual', 'x')");
    for (int i = 0; i < skus; ++i) {
      s.bind(1, i + 1);
      s.bind(2, fmt::format("SKU-{:06d}", i));
      s.exec();
      s.reset();
      c.bind(1, i + 1);
      c.bind(2, "2026-01-01");
      c.bind(3, "2026-05-16");
      c.bind(4, 1000.0 + i % 100);
      c.exec();
      c.reset();
      c.bind(1, i + 1);
      c.bind(2, "2026-05-16");
      c.bind(3);
      c.bind(4, 1100.0 + i % 100);
      c.exec();
      c.reset();
    }
    SQLite::Statement t(con,
                        "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, sku, quantity, description, "
                        "m_principal, m_principal_tax, m_fee, m_fba_fee, m_other, m_total) "
                        "VALUES ('csv', 'r', '2026-05', ?, ?, ?, 1, ?, 1000, 100, -100, -300, ?, ?)");
    for (int i = 0; i < rows; ++i) {
      const bool other = i % 10 == 0;
      t.bind(1, fmt::format("2026-05-{:02d}", 1 + i % 31));
      t.bind(2, other ? "調整" : "注文");
      t.bind(3, fmt::format("SKU-{:06d}", (i * 7) % skus));
      t.bind(4, other ? "FBA在庫保管手数料" : "");
      t.bind(5, other ? -50.0 : 0.0);
      t.bind(6, other ? 650.0 : 700.0);
      t.exec();
      t.reset();
    }
  });
}

void BM_MonthLedger(benchmark::State& state) {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), quiet);
  fill(con, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  double r05 = 0;
  for (auto _ : state) {
    auto rows = accounting::load_month_rows(con, "2026-05");
    auto book = accounting::cogs_lookup(con, "2026-05");
    auto map = accounting::account_map(con);
    accounting::CostSource src(book);
    auto led = accounting::month_ledger(rows, &src, &map);
    r05 = led.rows.at("r05");
    benchmark::DoNotOptimize(r05);
  }
  state.counters["skus"] = static_cast<double>(state.range(0));
  state.counters["rows"] = static_cast<double>(state.range(1));
}

BENCHMARK(BM_MonthLedger)->Args({20'000, 50'000})->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
