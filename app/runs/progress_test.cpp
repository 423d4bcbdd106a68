// The progress estimate: the pure percent over a step list, the measured averages with their
// fall-backs, the percent held per run, the kind of run and the trimmed step timings, on a real
// profile database.
#include "app/runs/progress.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/platform/clock.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/ledger.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "tests/support/test_env.hpp"

namespace {

using runs::StepRecord;
namespace progress = runs::progress;

StepRecord step(std::string key, std::string_view status, std::optional<double> t0 = std::nullopt,
                std::optional<double> sec = std::nullopt, std::string message = "") {
  StepRecord r;
  r.key = std::move(key);
  r.status = std::string(status);
  r.t0 = t0;
  r.sec = sec;
  r.message = std::move(message);
  return r;
}

TEST(ProgressEstimate, CountsTimeOnTheLongerLineThenTheTail) {
  const std::string W{runs::WAITING}, R{runs::RUNNING};
  struct Case {
    const char* name;
    std::vector<StepRecord> steps;
    progress::Expected expected;
    double now;
    int pct;
  } cases[] = {
      {"no step", {}, {}, 0, 0},
      {"total of zero counts finished steps",
       {step("catalog", "ok"), step("fees", "error"), step("settlement", W)},
       {{"catalog", 0}, {"fees", 0}, {"settlement", 0}},
       0,
       66},
      {"total of zero with every step done stays below 100",
       {step("catalog", "ok"), step("fees", "warn")},
       {{"catalog", 0}, {"fees", 0}},
       0,
       99},
      // Main 10 s done of 10, lane 40 s with nothing done, tail 10: remaining 40 + 10 of 50.
      {"main line done while the longer lane waits does not move",
       {step("orders", "ok"), step("ads_product", W), step("compute", W)},
       {{"orders", 10}, {"ads_product", 40}, {"compute", 10}},
       0,
       0},
      // Lane 30 of 40 done: remaining max(10-10, 40-30) + 10 = 20 of 50.
      {"the lane's share moves it",
       {step("orders", "ok"), step("ads_product", R, 100.0), step("compute", W)},
       {{"orders", 10}, {"ads_product", 40}, {"compute", 10}},
       130,
       60},
      {"a running step that starts in the future counts nothing",
       {step("orders", R, 200.0), step("compute", W)},
       {{"orders", 50}, {"compute", 50}},
       100,
       0},
      {"an overrun stops at 95 % of its expectation",
       {step("orders", R, 0.0)},
       {{"orders", 100}},
       10'000,
       95},
      {"a step done exactly at a half is not rounded down",
       {step("orders", "ok"), step("promotions", W)},
       {{"orders", 0.7}, {"promotions", 0.7}},
       0,
       50},
      {"a key without an expectation takes its default",
       {step("orders", "ok"), step("inventory", W)},
       {{"orders", 30.6 * 9}},
       0,
       99},
  };
  for (const auto& c : cases) EXPECT_EQ(progress::estimate(c.steps, c.expected, c.now), c.pct) << c.name;
}

TEST(ProgressEstimate, RunKindFromTheStepKeys) {
  struct Case {
    std::vector<std::string> keys;
    bool partial;
    const char* kind;
  } cases[] = {
      {{"orders", "inventory", "compute"}, true, "quick"},
      {{"files", "compute"}, true, "quick"},
      {{"orders", "inventory", "compute"}, false, "full"},
      {{}, false, "full"},
      {{"settlement", "finances"}, true, "acct"},
      {{"finances"}, true, "acct"},
      {{"orders_old"}, true, "old"},
      {{"orders", "settlement"}, true, "partial"},
      {{"ads", "compute"}, true, "partial"},
      // A selection of the file step alone leaves no key to judge by.
      {{"files"}, true, "partial"},
      {{}, true, "partial"},
  };
  for (const auto& c : cases) {
    std::string keys;
    for (const auto& k : c.keys) keys += k + ",";
    EXPECT_EQ(progress::run_kind(c.keys, c.partial), c.kind) << keys << " partial=" << c.partial;
  }
}

class ProgressDb : public ::testing::Test {
 protected:
  SQLite::Database db() { return store::open_db(std::nullopt, [](const std::string&) {}); }
  void rows(const std::string& key, const std::vector<double>& secs, const std::string& status = "ok",
            int skipped = 0) {
    auto con = db();
    for (double s : secs) {
      SQLite::Statement ins(con,
                            "INSERT INTO ingest_step_time (run_started_at, step_key, sec, status, skipped, partial, "
                            "recorded_at) VALUES ('r', ?, ?, ?, ?, 0, 'x')");
      ins.bind(1, key);
      ins.bind(2, s);
      ins.bind(3, status);
      ins.bind(4, skipped);
      ins.exec();
    }
  }
  sorimo_test::TempProfile profile_;
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
};

TEST_F(ProgressDb, AveragesNeedThreeUsableRowsOfTheNewestTen) {
  rows("settlement", {1.0, 2.0});
  rows("catalog", {3.0, 6.0, 9.0});
  // Skipped and failed rows never count: two usable rows are too few.
  rows("fees", {4.0, 8.0});
  rows("fees", {100.0}, "ok", 1);
  rows("fees", {100.0, 100.0}, "error");
  // The newest ten of twelve: the two oldest (1000 s) fall out.
  rows("promotions", {1000.0, 1000.0});
  rows("promotions", std::vector<double>(10, 2.0));
  rows("unknown_step", {});
  auto con = db();
  const auto exp = progress::expected(con, {"settlement", "catalog", "fees", "promotions", "unknown_step"}, true);
  EXPECT_DOUBLE_EQ(exp.at("settlement"), 0.4);
  EXPECT_DOUBLE_EQ(exp.at("catalog"), 6.0);
  EXPECT_DOUBLE_EQ(exp.at("fees"), 0.0);
  EXPECT_DOUBLE_EQ(exp.at("promotions"), 2.0);
  EXPECT_DOUBLE_EQ(exp.at("unknown_step"), progress::UNKNOWN_SEC);
}

TEST_F(ProgressDb, StepsKnownToDoNothingExpectNoTime) {
  // The FBA stock was taken 30 minutes ago; only FBA stock is shown (the default).
  {
    auto con = db();
    SQLite::Statement ins(con, "INSERT INTO inventory_snapshot (taken_at_utc, seller_sku) VALUES (?, 'A')");
    ins.bind(1, core::iso_utc(core::now_utc() - std::chrono::minutes(30)));
    ins.exec();
  }
  auto con = db();
  const std::vector<std::string> keys{"inventory", "mfn_stock", "orders"};
  const auto quick = progress::expected(con, keys, true);
  EXPECT_DOUBLE_EQ(quick.at("inventory"), 0.0);
  EXPECT_DOUBLE_EQ(quick.at("mfn_stock"), 0.0);
  EXPECT_DOUBLE_EQ(quick.at("orders"), 30.6);
  // A full run fetches the stock whatever its age.
  EXPECT_DOUBLE_EQ(progress::expected(con, keys, false).at("inventory"), 1.7);
  // Past the hour a quick run fetches it again.
  clock_.advance(std::chrono::minutes(31));
  EXPECT_DOUBLE_EQ(progress::expected(con, keys, true).at("inventory"), 1.7);
  // With the merchant stock shown, a run that awaits no report waits the fetcher's limit.
  store::set_setting(con, "inv_show", "both");
  EXPECT_DOUBLE_EQ(progress::expected(con, keys, true).at("mfn_stock"), 90.0);
}

// The stock take expects its due days, 35 s each and at most a run's 20, whatever it took before.
TEST_F(ProgressDb, StockTakeExpectsItsDueDays) {
  rows("stocktake", {1.0, 1.0, 1.0});
  auto con = db();
  const std::vector<std::string> due = ingest::ledger::due_days(con);
  ASSERT_GT(due.size(), 2u);
  SQLite::Statement ok(con, "INSERT OR REPLACE INTO stock_take (take_day, ledger_status, updated_at) VALUES (?, 'ok', 'x')");
  for (std::size_t i = 2; i < due.size(); ++i) {
    ok.bind(1, due[i]);
    ok.exec();
    ok.reset();
  }
  EXPECT_DOUBLE_EQ(progress::expected(con, {"stocktake"}, false).at("stocktake"), 70.0);
  // Spot days beyond a run's maximum.
  SQLite::Statement spot(con, "INSERT OR IGNORE INTO stock_take (take_day, spot, updated_at) VALUES (?, 1, 'x')");
  const auto today = core::local_today();
  for (int i = 3; i < 30; ++i) {
    spot.bind(1, core::format_date(std::chrono::year_month_day{std::chrono::sys_days{today} - std::chrono::days(i)}));
    spot.exec();
    spot.reset();
  }
  EXPECT_DOUBLE_EQ(progress::expected(con, {"stocktake"}, false).at("stocktake"), 700.0);
  con.exec("UPDATE stock_take SET ledger_status = 'ok'");
  for (const auto& d : {due[0], due[1]}) {
    ok.bind(1, d);
    ok.exec();
    ok.reset();
  }
  EXPECT_DOUBLE_EQ(progress::expected(con, {"stocktake"}, false).at("stocktake"), 0.0);
}

TEST_F(ProgressDb, PercentNeverFallsWithinARunAndStartsAfreshForAnother) {
  rows("orders", {100.0, 100.0, 100.0});
  rows("promotions", {100.0, 100.0, 100.0});
  auto con = db();
  const std::string R{runs::RUNNING}, W{runs::WAITING};
  std::vector<StepRecord> steps{step("orders", R, 1000.0), step("promotions", W)};
  EXPECT_EQ(progress::percent(con, "run-1", steps, true, 1080.0), 40);
  // The step list changes under the poll (a later poll with an earlier clock): still 40.
  EXPECT_EQ(progress::percent(con, "run-1", steps, true, 1010.0), 40);
  // The expectations are held for the run: new rows do not change them.
  rows("orders", std::vector<double>(10, 1.0));
  EXPECT_EQ(progress::percent(con, "run-1", steps, true, 1090.0), 45);
  // Another run computes its own expectations and may start lower.
  EXPECT_EQ(progress::percent(con, "run-2", steps, true, 1000.5), 0);
}

TEST_F(ProgressDb, RecordKeepsTheNewestFiftyPerKeyAndMarksSkips) {
  auto con = db();
  for (int run = 0; run < 26; ++run) {
    std::vector<StepRecord> steps{step("orders", "ok", 1.0, run, ""),          step("orders_old", "ok", 1.0, run),
                                  step("inventory", "warn", 1.0, 2.0, "直近なので見送りました"),
                                  step("catalog", "error", 1.0, 0.5),          step("fees", runs::WAITING),
                                  step("settlement", runs::RUNNING, 1.0)};
    // Two rows of `orders` each run: 52 written, 50 kept.
    steps.push_back(step("orders", "ok", 1.0, 100 + run));
    EXPECT_EQ(progress::record(con, "run", steps, run % 2 == 1), 5);
  }
  EXPECT_EQ(con.execAndGet("SELECT COUNT(*) FROM ingest_step_time WHERE step_key = 'orders'").getInt(), 50);
  EXPECT_EQ(con.execAndGet("SELECT MIN(sec) FROM ingest_step_time WHERE step_key = 'orders'").getDouble(), 1.0);
  EXPECT_EQ(con.execAndGet("SELECT COUNT(*) FROM ingest_step_time WHERE step_key = 'catalog'").getInt(), 26);
  EXPECT_EQ(con.execAndGet("SELECT COUNT(*) FROM ingest_step_time WHERE step_key IN ('fees', 'settlement')").getInt(),
            0);
  EXPECT_EQ(con.execAndGet("SELECT SUM(skipped) FROM ingest_step_time WHERE step_key = 'inventory'").getInt(), 26);
  EXPECT_EQ(con.execAndGet("SELECT SUM(skipped) FROM ingest_step_time WHERE step_key <> 'inventory'").getInt(), 0);
  EXPECT_EQ(con.execAndGet("SELECT SUM(partial) FROM ingest_step_time WHERE step_key = 'catalog'").getInt(), 13);
  EXPECT_EQ(progress::record(con, "run", {step("fees", runs::WAITING)}, false), 0);
}

}  // namespace
