// The ingest, job and watched-folder routes over real HTTP on 127.0.0.1 against a temporary
// profile, with the run driver walking scripted steps: the start table with its credential checks
// and refusals, the status of this and of another process's run, the job history, the scan that
// holds the ingest, and the folder change.
#include "app/web/routes_ingest.hpp"

#include "app/profit/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "app/core/config.hpp"
#include "app/core/timez.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/clock.hpp"
#include "app/runs/run_testing.hpp"
#include "app/runs/runner.hpp"
#include "app/shell/runlock.hpp"
#include "app/web/routes_testing.hpp"

namespace {

using nlohmann::json;
using runs::StepOp;
using sorimo_test::ScopedEnv;

using runs::testing::Gate;
using runs::testing::ok;
using runs::testing::scripted;

using runs::testing::wait_idle;

// Storing these five satisfies the SP credential check. With none of them stored, the refusals
// below count five missing items.
const std::map<std::string, std::string> SP_KEYS{{"LWA_CLIENT_ID", "cid"},
                                                 {"LWA_CLIENT_SECRET", "secret"},
                                                 {"SP_API_REFRESH_TOKEN", "refresh"},
                                                 {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com"},
                                                 {"SP_API_MARKETPLACE_ID", "A1VC38T7YXB528"}};

// Member order matters here. The fake clock is in place and the auth mode set before `app` is
// built, and they outlive it because members are destroyed in reverse order. `table` is declared
// last and so is destroyed first, which is why no run may still be walking it when the fixture
// goes away.
class IngestRoutes : public ::testing::Test {
 protected:
  void SetUp() override { use({{"orders", ok("5件")}, {"catalog", ok()}, {"compute", ok()}, {"files", ok()}}); }
  // A background run may still be walking `table`, so the wait comes before the real table is put
  // back and the member is destroyed.
  void TearDown() override {
    wait_idle();
    web::set_ingest_table_for_tests(nullptr);
  }
  // The routes keep a pointer to the member `table`, not to a table of their own, and a second
  // call overwrites it in place. Call it only while no run is going.
  void use(const std::map<std::string_view, StepOp>& ops) {
    table = scripted(ops);
    web::set_ingest_table_for_tests(&table);
  }
  void sp_keys() {
    linking::SecretStore().update(linking::SecretChanges(SP_KEYS.begin(), SP_KEYS.end()));
  }
  json status() { return app.json_of(app.get("/api/ingest/status")); }
  // The query is appended as it stands, so it must bring its own `?` and percent-encoding, as in
  // `?only=files,%20compute`.
  std::pair<int, json> start(const std::string& query) {
    auto a = app.post("/api/ingest" + query);
    return {a.status, app.json_of(a)};
  }
  // Starts a run at a new instant and waits until it has ended: its own `started_at`, no longer
  // running. Answers the start's status and body.
  std::pair<int, json> run_through(const std::string& query) {
    static int runs_started = 0;  // every run of the binary gets an instant of its own
    // The run state belongs to the process and still shows the previous run as finished. A new
    // second for each run, 1'780'160'401 for the first and 402 for the next, gives each its own
    // `started_at`, so the loop below cannot take an older run's end for this one's.
    clock.set(platform::SysTime(std::chrono::seconds(1'780'160'400 + ++runs_started)));
    // Read after the clock is set and before the start, so that it is the same text the run
    // records as its `started_at`.
    const std::string at = core::iso_utc();
    auto answer = start(query);
    // A refused start begins no run, so waiting for its `started_at` would never end.
    if (answer.first == 200) {
      for (;;) {
        const auto s = runs::state();
        if (s.started_at == at && !s.running && s.finished_at) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return answer;
  }

  // The base instant is 2026-05-30T17:00:00 UTC, which is already 31 May in Japan.
  platform::FakeClock clock{platform::SysTime(std::chrono::seconds(1'780'160'400))};
  platform::ScopedClock scoped{&clock};
  ScopedEnv mode{"PELKARO_SP_AUTH", std::nullopt};
  webtest::App app;
  runs::StepTable table;
};

// What is asked for decides which credentials are checked. With the SP keys stored,
// `ads_product,compute` is still refused for five missing items, while `orders,ads` starts
// although the advertising keys are just as absent. The range is tested just outside both ends,
// with 0 and 731. The blank in `orders,%20bogus` is dropped before the key is looked up, since the
// refusal names plain `bogus`.
TEST_F(IngestRoutes, StartChecksItsInputAndTheCredentialsTheSelectionNeeds) {
  struct Case {
    const char* name;
    bool sp;
    std::string query;
    int status;
    std::string detail;  // empty: started
  } cases[] = {
      {"files and compute need no credentials", false, "?only=files,%20compute", 200, ""},
      {"a full run without SP keys", false, "", 400,
       "Amazonの認証情報が登録されていません（あと5項目）。設定の「連携」から登録してください。"},
      {"a selection with an SP step", false, "?only=orders,compute", 400,
       "Amazonの認証情報が登録されていません（あと5項目）。設定の「連携」から登録してください。"},
      {"an advertising-only selection counts the advertising keys", true, "?only=ads_product,compute", 400,
       "Amazonの認証情報が登録されていません（あと5項目）。設定の「連携」から登録してください。"},
      {"advertising beside an SP step is not refused", true, "?only=orders,ads", 200, ""},
      {"a full run with SP keys", true, "?days=30", 200, ""},
      {"zero days", true, "?days=0", 400, "さかのぼる日数は1〜730日で指定してください"},
      {"too many days", true, "?days=731", 400, "さかのぼる日数は1〜730日で指定してください"},
      {"negative days", true, "?days=-3", 400, "さかのぼる日数は1〜730日で指定してください"},
      {"a key of no table", true, "?only=orders,%20bogus", 400, "知らない段です: bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sp) {
      sp_keys();
    } else {
      // The cases share one profile, so the keys are cleared explicitly and a case does not depend
      // on what ran before it.
      linking::SecretStore().update(
          {{"LWA_CLIENT_ID", std::nullopt}, {"LWA_CLIENT_SECRET", std::nullopt},
           {"SP_API_REFRESH_TOKEN", std::nullopt}, {"SP_API_ENDPOINT", std::nullopt},
           {"SP_API_MARKETPLACE_ID", std::nullopt}});
    }
    auto con = app.con();
    const int jobs_before = con.execAndGet("SELECT COUNT(*) FROM job_run").getInt();
    auto [code, body] = run_through(c.query);
    EXPECT_EQ(code, c.status);
    if (c.detail.empty()) {
      EXPECT_EQ(body, (json{{"started", true}}));
    } else {
      EXPECT_EQ(body["detail"], c.detail);
      // A refusal must come before the job is recorded, so the history keeps its row count.
      EXPECT_EQ(con.execAndGet("SELECT COUNT(*) FROM job_run").getInt(), jobs_before);
    }
  }
  // Whole numbers only: the shell refuses the rest.
  EXPECT_EQ(start("?days=abc").first, 422);
  // A flag that cannot be read is a malformed request (422), unlike a readable value out of range,
  // which the route itself refuses with 400.
  EXPECT_EQ(start("?auto=x").first, 422);
}

TEST_F(IngestRoutes, AnUnreadableCredentialFileRefusesTheStart) {
  std::filesystem::create_directories(core::paths().profile_dir());
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the start reads it. The directory is created first because a stream does not create
  // one.
  std::ofstream(core::paths().secrets()) << "not sealed at all";
  auto [code, body] = start("");
  // An unreadable file answers 409 with the store's own message. It must not pass for missing
  // keys, which answer 400 and ask the user to register them.
  EXPECT_EQ(code, 409);
  EXPECT_EQ(body["detail"], linking::secrets_unreadable().what());
  // A selection of the file step and the computation does not read the file at all.
  EXPECT_EQ(run_through("?only=files,compute").first, 200);
}

// The first half runs the four combinations of `auto` and `only` to their end; the second holds
// one run open to see it from outside. Only the automatic run of a selection is quiet, meaning
// that it leaves no row in the job history.
TEST_F(IngestRoutes, TheFourCallKindsAndTheRunningStatus) {
  sp_keys();
  struct Case {
    std::string query;
    std::vector<std::string> steps;
    json job;  // the new job_run row's kind, or null
  } cases[] = {
      {"", {"orders", "catalog", "compute"}, "取り込み"},
      {"?only=orders,compute", {"orders", "compute"}, "取り込み（一部）"},
      {"?auto=1", {"orders", "catalog", "compute"}, "取り込み"},
      {"?auto=1&only=orders,compute", {"orders", "compute"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json before = app.json_of(app.get("/api/jobs"))["jobs"];
    ASSERT_EQ(run_through(c.query).first, 200);
    const json s = status();
    std::vector<std::string> keys;
    for (const auto& st : s["steps"]) keys.push_back(st["key"]);
    EXPECT_EQ(keys, c.steps);
    const json after = app.json_of(app.get("/api/jobs"))["jobs"];
    if (c.job.is_null()) {
      EXPECT_EQ(after, before);
      EXPECT_TRUE(s["quiet"]);
    } else {
      // One new row, and the newest comes first, so index 0 is the run just made.
      ASSERT_EQ(after.size(), before.size() + 1);
      EXPECT_EQ(after[0]["job_kind"], c.job);
      EXPECT_EQ(after[0]["status"], "ok");
      EXPECT_EQ(after[0]["message"], fmt::format("{}/{} 成功", c.steps.size(), c.steps.size()));
    }
  }
  const json s = status();
  EXPECT_FALSE(s["running"]);
  EXPECT_FALSE(s.contains("progress"));
  EXPECT_FALSE(s.contains("run_kind"));
  EXPECT_EQ(s["last_run"]["status"], "ok");
  // The last run in the table was the quiet one with two steps. `3/3` therefore shows that
  // `last_run` is taken from the run before it, the last one with a job row.
  EXPECT_EQ(s["last_run"]["message"], "3/3 成功");
  // The step timings of the finished runs were recorded.
  auto con = app.con();
  // `orders` was part of all four runs, so four rows mean that the quiet run is timed as well.
  EXPECT_EQ(con.execAndGet("SELECT COUNT(*) FROM ingest_step_time WHERE step_key = 'orders'").getInt(), 4);

  // A run held at its first step: the status shows it and a second start is refused.
  Gate gate;
  use({{"orders", gate.op()}, {"compute", ok()}});
  ASSERT_EQ(start("?only=orders,inventory,compute").first, 200);
  // Without this wait the status could be read before the background run has entered `orders`.
  gate.wait_entered();
  const json running = status();
  EXPECT_TRUE(running["running"]);
  EXPECT_EQ(running["current"], "orders");
  EXPECT_EQ(running["run_kind"], "quick");
  EXPECT_TRUE(running["progress"].is_number_integer());
  // `owner` appears when another process holds the run, and this one is our own.
  EXPECT_FALSE(running.contains("owner"));
  auto [code, body] = start("");
  EXPECT_EQ(code, 409);
  EXPECT_EQ(body["detail"], "すでに取り込みが動いています（別のプロセスで動いている場合も含みます）");
  EXPECT_EQ(app.post("/api/files/scan").status, 409);
  // The refused start and the refused scan must leave the step list of the run in progress as it
  // was.
  EXPECT_EQ(status()["steps"], running["steps"]);
  // The step returns only after the release, so waiting first would hang. The wait must also end
  // before `gate` leaves scope, because the scripted step uses it.
  gate.release();
  wait_idle();
  EXPECT_EQ(status()["steps"][0]["status"], "ok");
}

// A forked child takes the real run lock and publishes a state, and the parent then asks its own
// routes. The short `catalog` run beforehand gives this process a log of its own, so the test can
// tell whose log the status shows.
TEST_F(IngestRoutes, StatusOfAnotherProcessesRun) {
  sp_keys();
  ASSERT_EQ(run_through("?only=catalog").first, 200);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  sorimo_test::ForkGuard child(::fork());
  if (child.pid() == 0) {
    auto lock = shell::acquire(1, 0);
    if (lock) {
      // `t0` is the same instant as `started_at`, 16:59:00 UTC, one minute before the fixture's
      // base time.
      lock->publish({{"running", true},
                     {"started_at", "2026-05-30T16:59:00+00:00"},
                     {"current", "orders"},
                     {"steps", {{{"key", "orders"}, {"label", "注文明細"}, {"status", "実行中"}, {"t0", 1780160340.0}},
                                {{"key", "compute"}, {"label", "指標の計算"}, {"status", "待機"}}}},
                     {"kind", "全部"}});
    }
    // A lock object that is lockless counts as failure too, so the parent stops at its assertion
    // on `c` instead of testing against a lock nobody holds.
    char c = lock && !lock->lockless() ? 'y' : 'n';
    (void)!::write(fds[1], &c, 1);
    ::pause();
    // `_exit` keeps the child from returning into the test framework and from running the
    // destructors of the objects it copied from the parent.
    _exit(0);
  }
  char c = 0;
  // The read blocks until the child has written its byte, which it does after publishing, so the
  // status below cannot be asked too early.
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const json s = status();
  EXPECT_TRUE(s["running"]);
  EXPECT_EQ(s["owner"], "other");
  EXPECT_EQ(s["kind"], "全部");
  EXPECT_EQ(s["current"], "orders");
  EXPECT_EQ(s["steps"].size(), 2u);
  EXPECT_EQ(s["steps"][0]["label"], "注文明細");
  // `run_kind` is derived from the published `kind`: 全部 becomes `full`.
  EXPECT_EQ(s["run_kind"], "full");
  EXPECT_TRUE(s["progress"].is_number_integer());
  // The log is still that of this process's last run.
  EXPECT_THAT(s["log"].dump(), ::testing::HasSubstr("一部: catalog"));
  EXPECT_EQ(start("").first, 409);
  EXPECT_EQ(app.post("/api/files/scan").status, 409);
  EXPECT_TRUE(web::_ingest_busy());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(IngestRoutes, IdleStatusListsThePlansSteps) {
  // The first argument is the source of the SP data and the second that of the advertising data,
  // as the `plan` member below shows.
  app.plan("file", "api");
  // With the plan taking SP from files, nothing blocks the day's full run: due unless switched off.
  EXPECT_TRUE(status()["needs_full"]);
  app.set("auto_on_start", "0");
  const json s = status();
  EXPECT_FALSE(s["needs_full"]);
  EXPECT_FALSE(s["running"]);
  EXPECT_FALSE(s.contains("progress"));
  EXPECT_EQ(s["plan"], (json{{"sp", "file"}, {"ads", "api"}}));
  ASSERT_FALSE(s["steps_all"].empty());
  EXPECT_EQ(s["steps_all"][0], (json{{"key", "files"}, {"label", "ファイルの取り込み"}}));
  EXPECT_EQ(s["steps_all"].size(), 2u);  // files, compute: the SP steps come from files
  EXPECT_EQ(s["last_run"], nullptr);
  EXPECT_EQ(s["last_order"], nullptr);
  // The missing SP keys are still counted although this plan does not need them; they simply do
  // not hold back the full run.
  EXPECT_EQ(s["missing_keys"].size(), 5u);
  // The advertising coverage note the summary shows.
  EXPECT_EQ(s["ad_note"], "広告費はまだ取り込んでいません（スポンサープロダクト・スポンサーブランド・スポンサーディスプレイは含みません）");
  // The value `SP` here means Sponsored Products, as the note shows, and not the selling-partner
  // data called `sp` in the plan.
  app.set(std::string(profit::metrics::ADS_KINDS_FETCHED_KEY), "SP");
  EXPECT_EQ(status()["ad_note"], "広告費はスポンサープロダクトのみ。スポンサーブランド・スポンサーディスプレイは含みません");
  EXPECT_FALSE(web::_ingest_busy());
  // The fixture scripts `files` too, but that step is not in the main table, so it is absent when
  // there is no plan.
  EXPECT_EQ(web::_runner_steps(std::nullopt).size(), 3u);  // orders, catalog, compute
}

TEST_F(IngestRoutes, AScanHoldsTheIngestUntilItEnds) {
  sorimo_test::TempDir folder;
  ASSERT_EQ(app.json_of(app.post("/api/files/dir", json{{"dir", core::path_text(folder.path())}}.dump()))["dir"],
            core::path_text(folder.path()));
  // The temporary folder is empty, so the scan finds nothing, but it still runs to its end and
  // gives the ingest free again.
  const json scan = app.json_of(app.post("/api/files/scan"));
  EXPECT_EQ(scan["result"]["found"], 0);
  EXPECT_EQ(scan["dir"], core::path_text(folder.path()));
  EXPECT_TRUE(scan.contains("handlers"));

  // While a scan holds its mark, neither the route, `start` nor `run` begins a run.
  {
    // The mark lasts as long as this object. The inner block therefore decides when runs become
    // possible again.
    auto mark = runs::mark_scan();
    ASSERT_TRUE(mark);
    EXPECT_FALSE(runs::mark_scan());
    // With the keys stored, the refusal below can only come from the mark and not from the
    // credential check.
    sp_keys();
    auto [code, body] = start("");
    EXPECT_EQ(code, 409);
    EXPECT_EQ(body["detail"], "すでに取り込みが動いています（別のプロセスで動いている場合も含みます）");
    EXPECT_FALSE(runs::start());
    // The two entry points refuse differently: `start` returns false, while `run` throws.
    EXPECT_THROW(runs::run(std::nullopt, std::nullopt, false, true, &table), core::IngestRunning);
    EXPECT_FALSE(runs::state().running);
  }
  EXPECT_EQ(run_through("").first, 200);
  // The finished run has let go as well, so a new mark can be taken; this one is a temporary and
  // ends with the statement.
  EXPECT_TRUE(runs::mark_scan());
}

// A valid folder is set first, so each refused body can be checked against a known value: the
// state must still name that folder afterwards.
TEST_F(IngestRoutes, FolderChangeRefusesBadInputAndKeepsTheFolder) {
  sorimo_test::TempDir folder;
  ASSERT_EQ(app.post("/api/files/dir", json{{"dir", core::path_text(folder.path())}}.dump()).status, 200);
  struct Case {
    json body;
    std::string detail;
  } cases[] = {
      {{{"dir", 5}}, "フォルダを文字で送ってください"},
      {json::object(), "フォルダを文字で送ってください"},
      {{{"dir", "//server/share"}}, "このパソコンのドライブ（C: など）の上のフォルダを指定してください"},
      {{{"dir", "relative/folder"}}, "このパソコンのドライブ（C: など）の上のフォルダを指定してください"},
      {{{"dir", core::path_text(folder.path() / "missing")}},
       "フォルダがありません: " + core::path_text(folder.path() / "missing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto a = app.post("/api/files/dir", c.body.dump());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(app.json_of(a)["detail"], c.detail);
    EXPECT_EQ(app.json_of(app.get("/api/files/state"))["dir"], core::path_text(folder.path()));
  }
  // A text of blanks only is not an error. It returns to the default folder.
  const json back = app.json_of(app.post("/api/files/dir", R"({"dir": "  "})"));
  EXPECT_TRUE(back["default"]);
}

}  // namespace
