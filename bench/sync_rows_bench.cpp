// The intake rows of the notices panel on a large profile: 1 000 000 order lines over two years
// and 200 000 advertising rows, with a failing step, stale marks and a secret near its end. The
// rows are made on every notices poll, so they are measured beside one indexed maximum of the
// order lines (the cheapest read they are built from).
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "app/core/timez.hpp"
#include "app/runs/sync_health.hpp"
#include "app/store/db.hpp"
#include "app/store/plan.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace chr = std::chrono;

// Dates are worked out as int products such as i * DAYS. The largest, 999 999 * 730 = 729 999 270,
// still fits a 32-bit int, but tripling either constant would overflow it.
constexpr int ORDER_LINES = 1'000'000;
constexpr int ADS_ROWS = 200'000;
constexpr int DAYS = 730;
const chr::sys_days FIRST = chr::sys_days(chr::year(2024) / chr::June / chr::day(1));

// Index 0 is FIRST and index 729 the last day of the profile, the day before NOW. The modulo wraps
// anything larger, so 730 would give FIRST again; the callers below stay under it.
std::string day_text(int i) { return core::format_date(chr::year_month_day(FIRST + chr::days(i % DAYS))); }

// Owns the temporary database and fills it in the constructor, so an object that exists is
// complete. The benchmarks share one through profile() and change nothing in it but the saved
// settings.
class Profile {
 public:
  Profile() : con(store::open_db(tmp.path(), [](const std::string&) {})) {
    store::atomic(con, [&] {
      SQLite::Statement line(con,
                             "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, "
                             "item_price, order_status, fulfillment_channel, marketplace_id) "
                             "VALUES (?, '1', ?, ?, 1, 1980, 'Shipped', 'Amazon', 'A1VC38T7YXB528')");
      // Lines are spread evenly in date order: i = 1369 still gives day 0 and i = 1370 gives day
      // 1, so a day holds about 1370 lines.
      for (int i = 0; i < ORDER_LINES; ++i) {
        line.bind(1, fmt::format("o{:07d}", i));
        line.bind(2, fmt::format("SKU-{:04d}", i % 5000));
        line.bind(3, day_text(i * DAYS / ORDER_LINES));
        line.exec();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset must come before the next round.
        line.reset();
      }
      SQLite::Statement apd(con,
                            "INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, cost) "
                            "VALUES (?, 'SP', ?, 'B0', 'c1', 12.5)");
      SQLite::Statement daily(con, "INSERT INTO ads_daily (biz_date, campaign_id, cost) VALUES (?, ?, 40)");
      // Half of ADS_ROWS goes to each of the two tables, so one pass adds two rows. In `ads_daily`
      // the campaign is new for each row, while `ads_product_daily` repeats c1 and cycles through
      // 5000 SKUs.
      for (int i = 0; i < ADS_ROWS / 2; ++i) {
        apd.bind(1, day_text(i * DAYS / (ADS_ROWS / 2)));
        apd.bind(2, fmt::format("SKU-{:04d}", i % 5000));
        apd.exec();
        apd.reset();
        daily.bind(1, day_text(i * DAYS / (ADS_ROWS / 2)));
        daily.bind(2, fmt::format("c{}", i));
        daily.exec();
        daily.reset();
      }
      // The marks have different ages measured from NOW: the `ads_sp` mark is a month old, while
      // `ads_sb` and `ads_camp` are three days old. Moving NOW or these values changes which rows
      // are made and so what is timed.
      con.exec("INSERT INTO fetch_state (key, last_fetched_on, updated_at) VALUES "
               "('order', '2026-05-20T00:00:00+00:00', ''), ('settlement', '2026-03-01T00:00:00+00:00', ''), "
               "('ads_sp', '2026-05-01', ''), ('ads_sb', '2026-05-29', ''), ('ads_camp', '2026-05-29', '');"
               "INSERT INTO raw_report (source, report_type, period_end, fetched_at, content_sha256) "
               "VALUES ('fin', 'finances', '2026-04', '2026-05-02T00:00:00+00:00', 'x'), "
               "('csv', 'txn', '2026-03', '2026-04-06T00:00:00+00:00', 'y');"
               "INSERT INTO inventory_snapshot (taken_at_utc, seller_sku) VALUES ('2026-05-01T00:00:00+00:00', 'SKU-0001');"
               "INSERT INTO settlement_header (settlement_id, end_date, fetched_at) VALUES ('s1', '2026-04-20', 'x');"
               "INSERT INTO file_intake (sha256, name, kind, taken_at, status, message) VALUES "
               "('a', 'a.txt', 'order', '2026-05-01T00:00:00+00:00', 'ok', NULL), "
               "('b', 'b.csv', 'ads', '2026-05-02T00:00:00+00:00', 'error', '列が足りません')");
      store::set_setting(con, "sp_secret_saved_at", std::string("2026-01-01T00:00:00+00:00"));
      // The two raw literals join into one JSON object with a single failing step. Its `since` is
      // a day before its `at`.
      store::set_setting(con, std::string(runs::HEALTH_KEY),
                         std::string(R"({"steps":{"inventory":{"st":"error","at":"2026-05-30T00:00:00+00:00",)"
                                     R"("since":"2026-05-29T00:00:00+00:00","n":1,"cls":"net","msg":"timeout"}}})"));
    });
  }

  // Must stay declared before `con`: members are built in this order, so the path exists when the
  // database is opened, and the connection is closed before the temporary database goes away.
  store::testing::TempDb tmp;
  SQLite::Database con;
};

// Built at the first call and kept until the process ends. The benchmarks call it before their
// timed loop, so the long fill is not part of a measurement.
Profile& profile() {
  static Profile p;
  return p;
}

// A fixed instant instead of the clock keeps the age of the marks, and with it the rows, the same
// on each run.
const core::Instant NOW = core::parse_iso("2026-06-01T03:00:00Z")->utc;

void rows_under(benchmark::State& state, const char* sp, const char* ads) {
  Profile& p = profile();
  // Saved on each entry, outside the timing, because the database is shared and still holds the
  // modes of the benchmark that ran before.
  store::save(p.con, nlohmann::json{{"sp", sp}, {"ads", ads}});
  size_t n = 0;
  for (auto _ : state) {
    auto rows = runs::items(p.con, NOW, {}, false, std::string("direct"));
    n = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  // Reports how many rows the last pass made, so a change in time can be told from a change in the
  // amount of work.
  state.counters["rows"] = static_cast<double>(n);
}

// Every API finding is read (orders, four advertising kinds, settlement, accounting) and the
// deadline row is made.
void BM_ItemsApi(benchmark::State& state) { rows_under(state, "api", "api"); }
// Both groups from files: the file rows and the maxima of every stored kind.
void BM_ItemsFiles(benchmark::State& state) { rows_under(state, "file", "file"); }

void BM_MaxOrderDay(benchmark::State& state) {
  Profile& p = profile();
  std::string day;
  for (auto _ : state) {
    // The statement is prepared inside the loop, so its compilation counts as part of the read. An
    // aggregate without GROUP BY gives exactly one row, so the result of executeStep needs no
    // test.
    SQLite::Statement q(p.con, "SELECT MAX(biz_date) FROM order_line");
    q.executeStep();
    day = q.getColumn(0).getString();
    benchmark::DoNotOptimize(day);
  }
}

BENCHMARK(BM_MaxOrderDay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ItemsApi)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ItemsFiles)->Unit(benchmark::kMicrosecond);

}  // namespace
