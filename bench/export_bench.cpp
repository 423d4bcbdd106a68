// The month export of a large seller (100 000 order lines and their transaction rows in one
// month, 5 000 SKUs with cost rows, three payouts): the preview build and the write of the payout
// unit for freee and Yayoi, beside the same month's transaction rows read plainly and written as
// CSV to a file, so that the export's cost over the bare read and write shows as a ratio.
// Counters: the peak memory above the resident size before each run.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/accounting/export_common.hpp"
#include "app/accounting/export_month.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"
#include "bench/peak_memory.hpp"

namespace {

constexpr int SKUS = 5'000;
constexpr int LINES = 100'000;
// Sale rows are dealt out by i % PAYOUTS. The payout days are computed as 10 + 9 * n, so a fourth
// payout would land on day 37, outside the month.
constexpr int PAYOUTS = 3;
constexpr const char* YM = "2026-08";

// Member order matters: con needs the path of tmp, and on destruction the connection closes before
// tmp goes away.
struct Shop {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  std::filesystem::path out = tmp.path().parent_path() / "export";
  Shop() {
    store::atomic(con, [&] {
      SQLite::Statement s(con, "INSERT INTO sku (sku_id, product_id, seller_sku) VALUES (?, 9997, ?)");
      SQLite::Statement c(con,
                          "INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, source, created_at) "
                          "VALUES (?, '2025-01-01', ?, 'manual', 'x')");
      // The ids are set by hand as i + 1, so the cost row can name its SKU without asking for the
      // last inserted id. Costs cycle from 400 to 499.
      for (int i = 0; i < SKUS; ++i) {
        s.bind(1, i + 1);
        s.bind(2, fmt::format("SKU-{:05d}", i));
        s.exec();
        s.reset();
        c.bind(1, i + 1);
        c.bind(2, 400.0 + i % 100);
        c.exec();
        c.reset();
      }
    });
    // Sum of the sale rows per payout, filled by the line loop and read by the payout loop after
    // it. With 100 000 lines, payout 0 gets 33 334 rows (23 333 800) and the other two 33 333 each
    // (23 333 100).
    long long paid[PAYOUTS] = {};
    store::atomic(con, [&] {
      SQLite::Statement o(con,
                          "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, "
                          "item_price, marketplace_id) VALUES (?, ?, ?, ?, 1, 1100, 'A1VC38T7YXB528')");
      SQLite::Statement t(con,
                          "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, order_id, sku, quantity, "
                          "m_principal, m_principal_tax, m_fee, m_fba_fee, m_total, pay_sid) "
                          "VALUES ('csv', 'r', ?, ?, '注文', ?, ?, 1, 1000, 100, -100, -300, 700, ?)");
      for (int i = 0; i < LINES; ++i) {
        const std::string order = fmt::format("503-{:07d}-{:07d}", i / 1000, i);
        const std::string sku = fmt::format("SKU-{:05d}", (i * 7) % SKUS);
        // Days stay within 01 to 28.
        const std::string day = fmt::format("{}-{:02d}", YM, 1 + i % 28);
        o.bind(1, order);
        o.bind(2, fmt::format("it-{}", i));
        o.bind(3, sku);
        o.bind(4, day);
        o.exec();
        o.reset();
        t.bind(1, YM);
        t.bind(2, day);
        t.bind(3, order);
        t.bind(4, sku);
        t.bind(5, fmt::format("{}", 800 + i % PAYOUTS));
        t.exec();
        t.reset();
        // Must equal the m_total of the row just inserted: 1000 + 100 - 100 - 300 = 700.
        paid[i % PAYOUTS] += 700;
      }
      SQLite::Statement p(con,
                          "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, m_other, m_total, pay_sid, "
                          "settlement_id) VALUES ('csv', 'r', ?, ?, '振込み', ?, ?, ?, ?)");
      for (int n = 0; n < PAYOUTS; ++n) {
        const std::string sid = fmt::format("{}", 800 + n);
        p.bind(1, YM);
        p.bind(2, fmt::format("{}-{:02d}", YM, 10 + 9 * n));
        // The negated sum brings the rows sharing this pay_sid to a total of zero.
        p.bind(3, static_cast<double>(-paid[n]));
        p.bind(4, static_cast<double>(-paid[n]));
        p.bind(5, sid);
        p.bind(6, sid);
        p.exec();
        p.reset();
      }
    });
    for (const char* sw : {"freee", "yayoi"}) accounting::save_map(con, sw, nlohmann::json::object());
  }
};

// Built on the first call and shared by the benchmarks here. They call it before their loops, so
// the seeding is not timed, but whatever a pass leaves in the database is seen by the next.
Shop& shop() {
  static auto s = std::make_unique<Shop>();
  return *s;
}

void month_export(benchmark::State& state, const char* software) {
  auto& s = shop();
  // An untimed trial build: if it reports blocks, the benchmark is skipped with their JSON as the
  // message.
  const auto blocks = accounting::month_build(s.con, software, YM, "payout")["blocks"];
  if (!blocks.empty()) {
    state.SkipWithError(blocks.dump().c_str());
    return;
  }
  bench_support::PeakMemory peak;
  for (auto _ : state) {
    state.PauseTiming();
    peak.start();
    state.ResumeTiming();
    auto preview = accounting::month_build(s.con, software, YM, "payout");
    benchmark::DoNotOptimize(preview);
    auto w = accounting::month_write(s.con, software, YM, "payout", s.out);
    state.PauseTiming();
    peak.stop();
    // Undoes the pass with the clock stopped, using the refs from the preview and the path the
    // write returned, so the next pass does not start from its leftovers.
    for (const auto& d : preview["deals"]) accounting::forget(s.con, software, d["ref"].get<std::string>());
    std::filesystem::remove(w["path"].get<std::string>());
    // The library stops the timer itself when the loop ends, so it has to be running again here.
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak.megabytes();
}

void BM_month_export_freee(benchmark::State& state) { month_export(state, "freee"); }
void BM_month_export_yayoi(benchmark::State& state) { month_export(state, "yayoi"); }
BENCHMARK(BM_month_export_freee)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_month_export_yayoi)->Unit(benchmark::kMillisecond)->Iterations(3);

// The month's rows read plainly and written as CSV to a file.
void BM_plain_rows_to_csv(benchmark::State& state) {
  auto& s = shop();
  // The folder may not exist yet when this benchmark runs alone.
  std::filesystem::create_directories(s.out);
  const auto path = s.out / "plain.csv";
  bench_support::PeakMemory peak;
  for (auto _ : state) {
    state.PauseTiming();
    peak.start();
    state.ResumeTiming();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    SQLite::Statement q(s.con, "SELECT * FROM acct_txn WHERE ym = ? AND source = ?");
    q.bind(1, YM);
    q.bind(2, "csv");
    std::string line;
    while (q.executeStep()) {
      // Clearing keeps the capacity, so one buffer serves all rows.
      line.clear();
      for (int c = 0; c < q.getColumnCount(); ++c) {
        if (c) line += ',';
        // A NULL column comes back as an empty string and gives an empty cell.
        line += q.getColumn(c).getString();
      }
      line += "\r\n";
      f << line;
    }
    // Closed inside the timed part, so flushing the last buffered rows counts towards the write.
    f.close();
    state.PauseTiming();
    peak.stop();
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak.megabytes();
}
BENCHMARK(BM_plain_rows_to_csv)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
