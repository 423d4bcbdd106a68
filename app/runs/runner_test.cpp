/*
 * Drives runs::run and runs::start over scripted step tables and checks what each run leaves
 * behind: the live state and its log, the job_run rows, the health record, settings and the ingest
 * lock. The fixture gives every test a temporary profile, a fake clock and the SP keys, so a plain
 * run gets past the credential check; tests of the advertising lane add those keys themselves.
 * Cases inside one test share one database, so failure counts, marks and alert state carry from
 * case to case and their order matters. The last suite launches the run_ingest program as a child
 * process instead.
 */
#include "app/runs/runner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/SQLiteCpp.h>

#include "app/core/errors.hpp"
#include "app/runs/run_testing.hpp"
#include "app/runs/sync_health.hpp"
#include "app/ingest/ads_product.hpp"
#include "app/ingest/deal_fees.hpp"
#include "app/ingest/inventory.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/clock.hpp"
#include "app/shell/runlock.hpp"
#include "app/store/db.hpp"
#include "app/store/plan.hpp"
#include "app/store/settings.hpp"
#include "tests/support/test_env.hpp"

namespace {

using nlohmann::json;
using runs::StepCtx;
using runs::StepOp;
using runs::StepResult;
using runs::testing::Gate;
using runs::testing::ok;
using runs::testing::scripted;

// The step returns normally, so the run counts it among the successes and only names it after 注意.
StepOp warn(std::string msg) {
  return [msg](StepCtx&) { return StepResult{"warn", msg}; };
}
// The return type must be spelled out: a body that only throws would be deduced as void, and the
// lambda would not convert to StepOp.
StepOp raise(std::string text) {
  return [text](StepCtx&) -> StepResult { throw core::ReportError(text); };
}

class Runner : public ::testing::Test {
 protected:
  // Runs after the members below are constructed, so the temporary profile is in place before the
  // keys are stored.
  void SetUp() override {
    linking::SecretStore().update({{"LWA_CLIENT_ID", "cid"},
                                   {"LWA_CLIENT_SECRET", "secret"},
                                   {"SP_API_REFRESH_TOKEN", "refresh"},
                                   {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com"},
                                   {"SP_API_MARKETPLACE_ID", "A1VC38T7YXB528"}});
  }
  // Without these five keys a run drops its advertising steps, so tests that expect the lane call
  // this first.
  void add_ads_keys() {
    linking::SecretStore().update({{"ADS_CLIENT_ID", "a"},
                                   {"ADS_CLIENT_SECRET", "b"},
                                   {"ADS_REFRESH_TOKEN", "c"},
                                   {"ADS_API_ENDPOINT", "https://advertising-api-fe.amazon.com"},
                                   {"ADS_PROFILE_ID", "1"}});
  }
  // Each call opens a connection of its own, so a check reads what the run committed and not what
  // some shared connection still holds.
  SQLite::Database db() { return store::open_db(std::nullopt, [](const std::string&) {}); }
  // One array per row: kind, status, message, finished or not. Ordering by job_id makes back() the
  // newest run. A NULL text column reads as an empty string.
  json jobs() {
    auto con = db();
    SQLite::Statement q(con, "SELECT job_kind, status, message, finished_at IS NOT NULL FROM job_run ORDER BY job_id");
    json out = json::array();
    while (q.executeStep())
      out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                     q.getColumn(3).getInt() == 1});
    return out;
  }
  std::optional<std::string> setting(std::string_view key) {
    auto con = db();
    return store::setting(con, key);
  }
  // Answers JSON null when no run has recorded health yet.
  json health() {
    auto s = setting("sync_health");
    return s ? json::parse(*s) : json();
  }
  static std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& s : runs::state().steps) out.push_back(s.key + ":" + s.status);
    return out;
  }
  // Finds the text anywhere in a line, so tags and prefixes do not matter. Only the kept lines are
  // searched; one pushed out of the ring is not found.
  static bool logged(std::string_view text) {
    for (const auto& l : runs::state().log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Sleeps in real time, whatever the fake clock shows. It waits for the run to end, not for its
  // thread, which may live a little longer.
  static void wait_idle() {
    while (runs::state().running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Unset for each test, so that a value in the surrounding environment cannot change the outcome.
  sorimo_test::ScopedEnv no_auth_{"PELKARO_SP_AUTH", std::nullopt};
  sorimo_test::TempProfile profile_;
  // Must be declared before scoped_, which holds its address: members are destroyed in reverse, so
  // the override goes before the clock it points to.
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
};

TEST_F(Runner, RunStatusFollowsTheStepOutcomes) {
  // Makes the deal-fee rebuild that the run does at its end fail.
  StepOp breaks_fee_rebuild = [](StepCtx& ctx) {
    // The step itself succeeds; the missing table only hurts the rebuild requested here, which is
    // why the run reports 2/2 and still ends as warn. The table stays dropped for the next case,
    // which runs no step.
    ctx.con.exec("DROP TABLE promo_cost_daily");
    ingest::deal_fees::request(ctx.con, ctx.say);
    return StepResult{"ok", "済み"};
  };
  // The cases run in this order on one database, and the health checks after the loop depend on
  // it.
  struct Case {
    const char* name;
    std::map<std::string_view, StepOp> ops;
    const char* status;
    const char* message;
    std::vector<std::string> steps;
  } cases[] = {
      {"every step raises",
       {{"orders", raise("レポート作成に失敗 (403): denied")}, {"catalog", raise("x")}},
       "error",
       "0/2 成功 / 失敗: 注文明細, 商品カタログ（親ASIN・画像）",
       {"orders:error", "catalog:error"}},
      {"one of two raises",
       {{"orders", ok()}, {"catalog", raise("x")}},
       "warn",
       "1/2 成功 / 失敗: 商品カタログ（親ASIN・画像）",
       {"orders:ok", "catalog:error"}},
      {"a step warning keeps the run ok and is named",
       {{"orders", ok()}, {"catalog", warn("2件")}},
       "ok",
       "2/2 成功 / 注意: 商品カタログ（親ASIN・画像）",
       {"orders:ok", "catalog:warn"}},
      {"all ok but the deal-fee rebuild fails",
       {{"orders", ok()}, {"settlement", breaks_fee_rebuild}},
       "warn",
       "2/2 成功 / セール費用の割り当てに失敗",
       {"orders:ok", "settlement:ok"}},
      {"a selection the plan empties", {}, "error", "0/0 成功", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The map sorts catalog before orders, yet the expected lists begin with orders: the execution
    // order comes from the table, not from the map.
    auto table = scripted(c.ops);
    auto r = runs::run(std::nullopt, std::nullopt, false, true, &table);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(statuses(), c.steps);
    // The last element is true even for the error cases: a run whose steps all failed still closes
    // its row.
    auto last = jobs().back();
    EXPECT_EQ(last, (json{"取り込み", c.status, c.message, true}));
    EXPECT_FALSE(runs::state().running);
    EXPECT_TRUE(runs::state().finished_at);
  }
  // The first case's failure class reached the step record and the health record.
  auto h = health()["steps"];
  // orders failed in the first case and succeeded in later ones, so its latest outcome replaces
  // the error.
  EXPECT_EQ(h["orders"]["st"], "ok");
  // The last two cases do not run catalog, so its entry is still the one from the third case: a
  // run leaves the health of steps it did not choose alone.
  EXPECT_EQ(h["catalog"]["st"], "warn");
  // The count goes 1, 2, then 0: a warning ends a series of failures just as a success does.
  EXPECT_EQ(h["catalog"]["n"], 0) << "failed in the first two runs, then warned";
  // The "run" entry belongs to runs that break off before their steps, and none of these did.
  EXPECT_FALSE(h.contains("run"));
}

TEST_F(Runner, StepRecordsCarryClassTimesAndCutMessages) {
  // The 401 in the text is what the classifier turns into auth_sp below; the 300 letters push the
  // message past the limit of 200.
  const std::string long_text = "レポート作成に失敗 (401): " + std::string(300, 'x');
  auto table = scripted({{"orders", raise(long_text)}, {"fees", [this](StepCtx&) {
                                                         // Only the fake clock moves: 1260 ms is 1.26 s,
                                                         // which the record rounds to 1.3 and the log prints
                                                         // as 1.3秒.
                                                         clock_.advance(std::chrono::milliseconds(1260));
                                                         return StepResult{"ok", "3件"};
                                                       }}});
  auto r = runs::run(std::nullopt, std::vector<std::string>{"orders", "fees"}, false, true, &table);
  EXPECT_EQ(r.status, "warn");
  // The result names failed steps by label, while the records and the selection use keys.
  EXPECT_EQ(r.failed, std::vector<std::string>{"注文明細"});
  auto s = runs::state();
  ASSERT_EQ(s.steps.size(), 2u);
  EXPECT_EQ(s.steps[0].cls, "auth_sp");
  // The record is cut at STEP_MSG_MAX; the same cut is applied here, so the expectation follows
  // _cut's own way of ending a text.
  EXPECT_EQ(s.steps[0].message, runs::_cut(long_text, 200));
  EXPECT_EQ(s.steps[1].sec, 1.3);
  EXPECT_TRUE(s.steps[1].t0);
  EXPECT_TRUE(s.partial);
  EXPECT_EQ(jobs().back()[0], "取り込み（一部）");
  // rfind with position 0 looks at the start of the line only, so this is a prefix test.
  EXPECT_EQ(s.log.front().rfind("=== 開始 ", 0), 0u);
  EXPECT_NE(s.log.front().find("（一部: orders,fees）==="), std::string::npos) << s.log.front();
  EXPECT_TRUE(logged("■ 注文明細"));
  EXPECT_TRUE(logged("  ★失敗: レポート作成に失敗 (401)"));
  EXPECT_TRUE(logged("  → ok 3件（1.3秒）"));
  EXPECT_EQ(s.log.back(), "=== 完了 1/2 成功 / 失敗: 注文明細 ===");
  EXPECT_EQ(health()["steps"]["orders"]["cls"], "auth_sp");
}

TEST_F(Runner, StockAlertsWaitForTheOrdersOfTheRun) {
  {
    // The alert needs a stock snapshot to judge. The block closes this connection before the run
    // opens its own.
    auto con = db();
    ingest::inventory::Row r;
    r.seller_sku = "A-1";
    r.fulfillable = 5;
    r.taken_at_utc = core::iso_utc();
    ingest::inventory::store(con, {r}, r.taken_at_utc);
  }
  // Stands in for the inventory step: it skips the fetch and only refreshes the alert, over the
  // snapshot stored above.
  const StepOp refreshes = [](StepCtx& ctx) {
    runs::_refresh_stock_alert(ctx);
    return StepResult{"ok", "8件"};
  };
  const std::string held = "  在庫のお知らせ: 注文の取り込みが済んでいないので判定を保留しました（次に注文が取れたときに判定します）";
  const std::string judged = "  在庫のお知らせ: 0件（うち新しく 0件）";
  struct Case {
    const char* name;
    std::optional<StepOp> orders;  // absent: a selection without the orders step
    bool hold;
    std::vector<std::string> lines;  // of the alert, in the run's log
  } cases[] = {
      {"orders failed", raise("x"), true, {held}},
      {"orders warned", warn("1件"), false, {judged}},
      {"no orders step: re-judged, unchanged input skipped quietly", std::nullopt, false, {}},
  };
  // Each case builds on the one before. The first leaves the hold set, the second judges and
  // clears it, and the third finds the same snapshot already judged and so logs nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string_view, StepOp> ops{{"inventory", refreshes}, {"mfn_stock", runs::step_mfn_stock}};
    if (c.orders) ops["orders"] = *c.orders;
    auto table = scripted(ops);
    std::optional<std::vector<std::string>> only;
    // Naming the steps makes this a partial run, where the absence of orders is a choice and not a
    // failure, so nothing is held back.
    if (!c.orders) only = std::vector<std::string>{"inventory", "mfn_stock"};
    runs::run(std::nullopt, only, false, true, &table);
    // An exact comparison works because the log starts afresh with each run; otherwise the held
    // line of the first case would show up in the second.
    std::vector<std::string> lines;
    for (const auto& l : runs::state().log)
      if (l.rfind("  在庫のお知らせ", 0) == 0) lines.push_back(l);
    EXPECT_EQ(lines, c.lines);
    // A missing setting and an empty one both mean that no judgement is pending.
    EXPECT_EQ(setting("stock_eval_hold").value_or("") != "", c.hold);
    auto steps = runs::state().steps;
    // Counted from the end, because the inventory step is second of three with orders and first of
    // two without.
    EXPECT_EQ(steps[steps.size() - 2].status, "ok") << "the alert never fails its step";
    EXPECT_EQ(steps.back().message, "見送り（表示する在庫が FBA在庫だけ）") << "nothing asked for the merchant stock";
  }
  // A failing evaluation (over a new snapshot) is noted and the step still succeeds.
  clock_.advance(std::chrono::minutes(5));
  {
    auto con = db();
    ingest::inventory::Row r;
    r.seller_sku = "A-1";
    r.fulfillable = 4;
    // The clock was moved on five minutes, so this snapshot has a new time as well as a new
    // quantity. With unchanged input the evaluation would be skipped and never reach the dropped
    // table.
    r.taken_at_utc = core::iso_utc();
    ingest::inventory::store(con, {r}, r.taken_at_utc);
    con.exec("DROP TABLE stock_alert_state");
  }
  auto table = scripted({{"orders", ok()}, {"inventory", refreshes}});
  // orders must succeed here: after a failure the judgement would be held and the evaluation not
  // tried.
  EXPECT_EQ(runs::run(std::nullopt, std::nullopt, false, true, &table).status, "ok");
  EXPECT_TRUE(logged("  在庫のお知らせの判定に失敗しました: "));
}

// A quiet run differs in its bookkeeping only: no job_run row, and 自動 in the opening line, but the
// same steps and health record.
TEST_F(Runner, QuietRunWritesNoJobRowButRecordsHealth) {
  auto table = scripted({{"orders", ok("5件")}});
  auto r = runs::run(std::nullopt, std::nullopt, true, true, &table);
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(jobs(), json::array());
  EXPECT_EQ(health()["steps"]["orders"]["msg"], "5件");
  EXPECT_NE(runs::state().log.front().find("（自動・全部）"), std::string::npos);
}

TEST_F(Runner, AnotherProcessHoldingTheLockSkipsTheRun) {
  // The pipe tells the parent when the child has tried for the lock; without it the run below
  // could start first and win.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  sorimo_test::ForkGuard child(::fork());
  if (child.pid() == 0) {
    auto lock = shell::acquire(1, 0);
    // Answers y only for a real lock: an acquire that came back lockless would not keep the parent
    // out.
    char c = lock && !lock->lockless() ? 'y' : 'n';
    (void)!::write(fds[1], &c, 1);
    ::pause();
    // _exit skips the exit handlers and stream buffers copied from the parent, which must not run
    // a second time in the child.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has answered. The child then sleeps in pause, still holding the lock.
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  { auto con = db(); }  // the database exists, so "nothing written" is a fact about the run
  auto table = scripted({{"orders", ok()}, {"catalog", ok()}});
  // The two entries report the same obstacle differently: start only answers false, while run
  // returns a skip result that names the holder.
  EXPECT_FALSE(runs::start(std::nullopt, std::nullopt, false, true, table));
  auto r = runs::run(std::nullopt, std::nullopt, false, true, &table);
  EXPECT_EQ(r.status, "skip");
  EXPECT_EQ(r.message, "別のプロセス（pid " + std::to_string(child.pid()) + "）が取り込み中のため見送りました");
  EXPECT_TRUE(r.failed.empty());
  // The steps are chosen before the lock is tried, so a skipped run still lists them, all waiting.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"orders:待機", "catalog:待機"}));
  EXPECT_EQ(jobs(), json::array());
  // A skip is not a failure of any step, so the health record is not touched.
  EXPECT_FALSE(setting("sync_health"));
  EXPECT_FALSE(runs::state().running);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(Runner, OpenRowsOfDeadRunsAreClosedAndToolRowsLeftAlone) {
  {
    auto con = db();
    // A row without finished_at is what a run that died midway leaves behind.
    con.exec("INSERT INTO job_run (job_kind, started_at) VALUES ('取り込み', '2026-01-01T00:00:00+00:00')");
    con.exec("INSERT INTO job_run (job_kind, started_at, message) "
             "VALUES ('取り込み（一部）', '2026-01-01T00:00:00+00:00', '1/3 成功')");
    con.exec("INSERT INTO job_run (job_kind, started_at) VALUES ('ingest_orders', '2026-01-01T00:00:00+00:00')");
  }
  auto table = scripted({{"orders", ok()}});
  runs::run(std::nullopt, std::nullopt, false, true, &table);
  auto j = jobs();
  // The three rows inserted above plus the row of this run.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0], (json{"取り込み", "error", "（中断）", true}));
  // The mark is appended, so the progress noted before the interruption stays readable.
  EXPECT_EQ(j[1], (json{"取り込み（一部）", "error", "1/3 成功（中断）", true}));
  EXPECT_EQ(j[2], (json{"ingest_orders", "", "", false})) << "a tool's row may belong to a live tool";
  EXPECT_TRUE(logged("  前回までの途中終了 2件を中断として記録しました"));
}

TEST_F(Runner, LaneRunsBesideTheRunThreadAndComputeWaitsForIt) {
  add_ads_keys();
  std::mutex mu;
  std::vector<std::string> order;
  // Builds a step that logs and records its name. The name is captured by value because the step
  // outlives this call; the list and mutex are captured by reference and shared by both threads.
  auto note = [&](std::string what) -> StepOp {
    return [&, what](StepCtx& ctx) {
      ctx.say("  " + what);
      // The lane and the run thread can push at the same moment.
      std::lock_guard l(mu);
      order.push_back(what);
      return StepResult{"ok", what};
    };
  };
  {
    auto table = scripted({{"orders", note("orders")}, {"ads_product", note("ads_product")}, {"ads", note("ads")},
                           {"compute", note("compute")}});
    auto r = runs::run(std::nullopt, std::nullopt, false, true, &table);
    EXPECT_EQ(r.message, "4/4 成功");
    // Only the last place is checked: orders and the lane's steps overlap, so their order among
    // themselves is not fixed.
    EXPECT_EQ(order.back(), "compute");
    // The tag goes on everything the lane thread logs: the driver's own heading here, and the
    // step's ctx.say line next, whose two-space indent follows the tag.
    EXPECT_TRUE(logged("[広告] ■ 広告費（スポンサープロダクト）"));
    EXPECT_TRUE(logged("[広告]   ads_product"));
  }
  {
    // A lane slower than the run thread: the final computation still finds the lane's rows. The
    // advertising step gives the computation a fair while to start without it before it stores.
    std::atomic<bool> computing{false};
    // Starts at -1 so that a computation that never ran is told apart from one that counted no
    // rows.
    long long seen = -1;
    StepOp slow_ads = [&](StepCtx& ctx) {
      // Waits up to 40 × 5 ms = 200 ms. A computation that did not wait for the lane would run in
      // that time, see 0 rows and set the flag, which ends the loop early.
      for (int i = 0; i < 40 && !computing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ingest::ads_product::store(ctx.con, {{"2026-03-01", "SP", "S", "A", "1", 10, 1, 50.0, 0, 0.0, "measured"}},
                                 [](const std::string&) {});
      return StepResult{"ok", "1行"};
    };
    StepOp compute = [&](StepCtx& ctx) {
      // Reads through the run thread's connection what the lane stored through its own, so the row
      // must also be committed by now.
      seen = ctx.con.execAndGet("SELECT COUNT(*) FROM ads_product_daily").getInt64();
      computing = true;
      return StepResult{"ok", "計算"};
    };
    auto table = scripted({{"orders", ok()}, {"ads_product", slow_ads}, {"compute", compute}});
    EXPECT_EQ(runs::run(std::nullopt, std::nullopt, false, true, &table).message, "3/3 成功");
    EXPECT_EQ(seen, 1) << "the final computation ran before the advertising rows were in";
  }
  {
    // The lane cannot open its connection: its steps fail with that text, the rest goes on.
    auto table = scripted({{"orders", note("orders")}, {"ads_product", note("ads_product")}, {"ads", note("ads")},
                           {"compute", note("compute")}});
    // Fails before any lane step begins, so both lane steps get this error although neither was
    // called, and compute still runs once the lane is over.
    table.open_lane_db = []() -> SQLite::Database { throw core::NetError("データベースを開けません"); };
    auto r = runs::run(std::nullopt, std::nullopt, false, true, &table);
    EXPECT_EQ(r.status, "warn");
    EXPECT_EQ(r.message, "2/4 成功 / 失敗: 広告費（スポンサープロダクト）, 広告費（キャンペーン単位）");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"orders:ok", "ads_product:error", "ads:error", "compute:ok"}));
    EXPECT_EQ(runs::state().steps[1].message, "データベースを開けません");
    // The class is taken from the exception type: a NetError gives net.
    EXPECT_EQ(runs::state().steps[1].cls, "net");
    EXPECT_TRUE(logged("[広告]   ★広告レーンを中断しました: データベースを開けません"));
  }
}

TEST_F(Runner, MissingAdvertisingKeysDropTheLaneAndMarkTheRun) {
  auto table = scripted({{"orders", ok()}, {"ads_product", ok()}, {"ads", ok()}});
  runs::run(std::nullopt, std::nullopt, false, true, &table);
  EXPECT_EQ(statuses(), std::vector<std::string>{"orders:ok"});
  // The mark holds the start time of the run that went without advertising, so it can be matched
  // to that run.
  EXPECT_EQ(setting("ads_skipped_at"), runs::state().started_at);
  EXPECT_TRUE(logged("広告APIの情報があと5項目 未登録なので、広告の取り込みは見送ります（設定＞連携 で登録すると取り込みます）"));

  // A selection without advertising steps leaves the mark as it is.
  { auto con = db(); store::set_setting(con, "ads_skipped_at", std::string("earlier")); }
  // This selection asked for no advertising, so it neither renews the mark nor clears it, even
  // though the keys are still missing.
  runs::run(std::nullopt, std::vector<std::string>{"orders"}, false, true, &table);
  EXPECT_EQ(setting("ads_skipped_at"), "earlier");

  add_ads_keys();
  runs::run(std::nullopt, std::nullopt, false, true, &table);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"orders:ok", "ads_product:ok", "ads:ok"}));
  // A run that includes the lane deletes the setting; it does not leave an empty value.
  EXPECT_FALSE(setting("ads_skipped_at"));
}

TEST_F(Runner, CredentialRefusalsComeBeforeAnyStep) {
  auto table = scripted({{"orders", ok()}});
  // One missing key out of five is enough to refuse the run.
  linking::SecretStore().delete_key("SP_API_REFRESH_TOKEN");
  EXPECT_THROW(runs::run(std::nullopt, std::nullopt, false, true, &table), core::MissingSecret);
  // The steps were already chosen when the check failed, so they are listed but stay waiting.
  EXPECT_EQ(statuses(), std::vector<std::string>{"orders:待機"});
  EXPECT_EQ(jobs(), json::array());
  EXPECT_FALSE(setting("sync_health")) << "missing keys are the notices' own finding";
  // The exception reaches the caller and is also kept in the state, where the page can show it.
  EXPECT_TRUE(runs::state().error);
  EXPECT_TRUE(logged("★中断: "));

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next run reads it.
  std::ofstream(core::paths().secrets(), std::ios::binary | std::ios::trunc) << "not a sealed file";
  EXPECT_THROW(runs::run(std::nullopt, std::nullopt, false, true, &table), core::SecretsUnreadable);
  auto h = health()["steps"];
  EXPECT_EQ(h["run"]["st"], "error");
  EXPECT_EQ(h["run"]["cls"], "other");
  // Shows that the MissingSecret refusal above was not counted: this is the first failure recorded
  // under "run".
  EXPECT_EQ(h["run"]["n"], 1);
  // The flag is cleared on the way out of an exception too; if it stayed set, later runs would be
  // refused as already running.
  EXPECT_FALSE(runs::state().running);
}

TEST_F(Runner, FilePlanAsksForNoCredentials) {
  // With both groups set to files, these missing keys must not stop the run.
  linking::SecretStore().delete_many({"LWA_CLIENT_ID", "LWA_CLIENT_SECRET", "SP_API_REFRESH_TOKEN"});
  { auto con = db(); store::save(con, json{{"sp", "file"}, {"ads", "file"}}); }
  auto table = scripted({{"orders", ok()}, {"ads", ok()}, {"files", ok("新しいファイルなし")}, {"compute", ok()}});
  auto r = runs::run(std::nullopt, std::nullopt, false, true, &table);
  EXPECT_EQ(r.status, "ok");
  // orders and ads have operations but their groups now come from files, so the plan leaves them
  // out. The file step runs first although it is named third in the table above.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"files:ok", "compute:ok"}));
  // Files not allowed: only the compute step is left.
  runs::run(std::nullopt, std::nullopt, false, false, &table);
  EXPECT_EQ(statuses(), std::vector<std::string>{"compute:ok"});
}

TEST_F(Runner, StepsWithoutOperationAreNeverChosen) {
  // The real table: every step has its operation, the final computation included.
  std::vector<std::string> keys;
  // Collects keys instead of counting, so that a failure prints which steps lack an operation.
  for (const auto& s : runs::STEPS)
    if (!s.op) keys.emplace_back(s.key);
  EXPECT_EQ(keys, std::vector<std::string>{});
  // A table whose rows lack operations: those steps are absent, never run as a success.
  auto table = scripted({{"orders", ok()}});
  // Neither named step has an operation in this table, and orders, which has one, is not named.
  // That leaves nothing to run, which ends as error and not as an empty success.
  auto r = runs::run(std::nullopt, std::vector<std::string>{"compute", "orders_old"}, false, true, &table);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message, "0/0 成功");
  EXPECT_TRUE(runs::state().steps.empty());
}

TEST_F(Runner, SecondStartLeavesTheLiveRunAlone) {
  Gate gate;
  auto table = scripted({{"orders", gate.op()}, {"catalog", ok()}});
  ASSERT_TRUE(runs::start(std::nullopt, std::nullopt, false, true, table));
  // start returns before its thread has reached a step; without this wait, current might not be
  // orders yet.
  gate.wait_entered();
  EXPECT_FALSE(runs::start(std::nullopt, std::nullopt, false, true, table));
  EXPECT_THROW(runs::run(std::nullopt, std::nullopt, false, true, &table), core::IngestRunning);
  auto s = runs::state();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.current, "orders");
  // The refused calls must not write their refusal into the state of the run that is going on.
  EXPECT_FALSE(s.error);
  // Exactly one opening line: a refused call neither logs a start nor clears the log.
  EXPECT_EQ(std::count_if(s.log.begin(), s.log.end(), [](auto& l) { return l.rfind("=== 開始", 0) == 0; }), 1);
  // The published record carries the state without the log.
  auto rec = shell::holder();
  // holder() gives the record published with the lock, which is how another process learns what is
  // running.
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["kind"], "全部");
  EXPECT_EQ((*rec)["current"], "orders");
  EXPECT_FALSE(rec->contains("log"));
  gate.release();
  wait_idle();
  s = runs::state();
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.log.back(), "=== 完了 2/2 成功 ===");
  // Checked as soon as running turns false, so the lock has to be free by that moment.
  EXPECT_FALSE(shell::holder()) << "the lock is released";
}

// A run and a watched-folder scan hold the ingest in turn: neither starts while the other holds it.
TEST_F(Runner, RunAndFolderScanExcludeEachOther) {
  Gate gate;
  auto table = scripted({{"orders", gate.op()}});
  // A run going on: no scan starts.
  ASSERT_TRUE(runs::start(std::nullopt, std::nullopt, false, true, table));
  gate.wait_entered();
  // The gate keeps the step from returning, so the run is certainly still active here.
  EXPECT_EQ(runs::mark_scan(), nullptr);
  gate.release();
  wait_idle();
  {
    // A scan going on: no run starts, by either entry, and the scan's hold is not disturbed.
    auto scan = runs::mark_scan();
    ASSERT_NE(scan, nullptr);
    EXPECT_FALSE(runs::start(std::nullopt, std::nullopt, false, true, scripted({{"orders", ok()}})));
    EXPECT_THROW(runs::run(std::nullopt, std::nullopt, false, true, &table), core::IngestRunning);
    // The refused second mark comes back null and is destroyed at once; that must not clear the
    // hold of the first.
    EXPECT_EQ(runs::mark_scan(), nullptr);
    // A scan blocks runs without being one, so the page does not show an ingest in progress.
    EXPECT_FALSE(runs::state().running);
  }
  // Both free again once the scan ends.
  auto ok_table = scripted({{"orders", ok()}});
  EXPECT_EQ(runs::run(std::nullopt, std::nullopt, false, true, &ok_table).status, "ok");
  // The mark is a temporary and is released at the end of this statement.
  EXPECT_NE(runs::mark_scan(), nullptr);
}

// Each step comes after the steps whose data it uses: the stock-ledger take after the FBA stock it
// captures, the catalog, fee and early computation after the orders they read, and the final
// computation after every fetch, fees included.
TEST_F(Runner, EachStepComesAfterTheStepsItNeeds) {
  std::vector<std::string_view> keys;
  for (const auto& s : runs::STEPS) keys.push_back(s.key);
  // Every step except the two computations, so a fetch added to the table later is covered without
  // changing this test.
  std::vector<std::string_view> fetches;
  for (auto k : keys)
    if (k != "compute" && k != "compute_quick") fetches.push_back(k);
  const std::map<std::string_view, std::vector<std::string_view>> needs = {
      {"compute_quick", {"orders"}}, {"catalog", {"orders"}}, {"fees", {"orders"}},
      {"stocktake", {"inventory"}},  {"compute", fetches}};
  // Answers the position in the table, or the table's length when the key is absent.
  auto at = [&](std::string_view k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  for (const auto& [step, before] : needs) {
    // Needed because an absent step would get the highest position and pass every check below. An
    // absent prerequisite needs no such guard: its position is too high and the comparison fails.
    ASSERT_LT(at(step), std::ssize(keys)) << step;
    for (auto b : before) EXPECT_LT(at(b), at(step)) << b << " must come before " << step;
  }
  EXPECT_EQ(keys.back(), "compute");
}

TEST_F(Runner, LogRingKeepsTheNewestLines) {
  auto table = scripted({{"orders", [](StepCtx& ctx) {
                            // 500 lines plus the driver's own exceed LOG_KEEP = 400, so the oldest
                            // ones, the opening line among them, must fall out.
                            for (int i = 0; i < 500; ++i) ctx.say("  line " + std::to_string(i));
                            return StepResult{"ok", "済み"};
                          }}});
  runs::run(std::nullopt, std::nullopt, false, true, &table);
  auto log = runs::state().log;
  EXPECT_EQ(log.size(), 400u);
  EXPECT_EQ(log.back(), "=== 完了 1/1 成功 ===");
}

}  // namespace

namespace {

// The developer command line, as a child process on a fresh data root.
TEST(RunIngestCommand, RefusesBadOptionsBeforeWritingAnything) {
  // Exit code 2 stands for a selection or option refused before the database is created; 1 for a
  // run that began and was refused for its credentials. The last case also shows that blanks
  // around names are trimmed, since " orders ,fees" gets as far as the credential check.
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* says;
    bool writes;  // the profile's database exists afterwards (and the run's lines are in app.log)
  } cases[] = {
      {{"--only", "orders, bogus"}, 2, "知らない段です: bogus", false},
      // The option parser's refusals: one Japanese line, as every program of the system gives them.
      {{"--days", "0"}, 2, "--days の値が正しくありません（使い方: run_ingest --help）", false},
      {{"--days", "731"}, 2, "--days の値が正しくありません（使い方: run_ingest --help）", false},
      {{"--days", "ten"}, 2, "--days の値が正しくありません（使い方: run_ingest --help）", false},
      {{"--bogus"}, 2, "知らない指定です: --bogus（使い方: run_ingest --help）", false},
      // A known step that the data-source plan does not run (the file intake under the APIs).
      {{"--only", "files"}, 2, "今のデータの取り方では動かない段です: files", false},
      // A valid selection on a profile without credentials: the refusal's own text.
      {{"--only", " orders ,fees"}, 1, "「LWA_CLIENT_ID」が登録されていません", true},
  };
  // The program is looked for in the directory of the app's own binary.
  const std::string bin = (std::filesystem::path(sorimo_test::run_app_path()).parent_path() / "run_ingest").string();
  for (const auto& c : cases) {
    // A new root for each case, so a database found below was created by that case.
    sorimo_test::TempDir root;
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    sorimo_test::Child child(argv,
                             {"SORIMO_DATA_ROOT=" + root.path().string(), "SORIMO_PROFILE=main", "PELKARO_SP_AUTH=direct"},
                             root / "out.txt");
    auto status = child.wait_exit(std::chrono::seconds(60));
    SCOPED_TRACE(child.output());
    // No status means that the child did not end within 60 seconds.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.exit);
    EXPECT_NE(child.output().find(c.says), std::string::npos);
    bool db = false;
    std::string log;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
      // Searches the whole tree, so the test does not depend on where a profile keeps its
      // database.
      db = db || e.path().filename() == "app.sqlite";
      if (e.path().filename() == "app.log") log = sorimo_test::read_text(e.path());
    }
    EXPECT_EQ(db, c.writes);
    if (c.writes) {
      EXPECT_NE(log.find(c.says), std::string::npos) << log;
    }
  }
}

}  // namespace
