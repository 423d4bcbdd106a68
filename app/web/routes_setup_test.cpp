// The first-run guide's routes over real HTTP on a temporary profile, with the run driver walking
// scripted steps: the answers and their refusals, the finish, and the start of the first ingest.
#include "app/web/routes_setup.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/core/timez.hpp"
#include "app/ingest/finances.hpp"
#include "app/link/secrets.hpp"
#include "app/notices/setup.hpp"
#include "app/platform/clock.hpp"
#include "app/runs/run_testing.hpp"
#include "app/runs/runner.hpp"
#include "app/web/routes_ingest.hpp"
#include "app/web/routes_testing.hpp"

namespace {

using nlohmann::json;

using runs::testing::wait_idle;

// Each test gets its own app, fixed clock and step table. The default script lets both steps
// succeed, and a test that needs other behaviour calls use() again.
class SetupRoutes : public ::testing::Test {
 protected:
  void SetUp() override { use({{"orders", runs::testing::ok()}, {"compute", runs::testing::ok()}}); }
  // The run must end before the table is taken away: the driver holds a pointer to a member of
  // this fixture, which is destroyed after TearDown.
  void TearDown() override {
    wait_idle();
    web::set_ingest_table_for_tests(nullptr);
  }
  // Assigning to the table changes the object the driver already points to, so call this only
  // while no run is going.
  void use(const std::map<std::string_view, runs::StepOp>& ops) {
    table = runs::testing::scripted(ops);
    web::set_ingest_table_for_tests(&table);
  }
  void sp_keys() {
    linking::SecretStore().update(linking::SecretChanges{{"LWA_CLIENT_ID", "cid"},
                                                         {"LWA_CLIENT_SECRET", "secret"},
                                                         {"SP_API_REFRESH_TOKEN", "refresh"},
                                                         {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com"},
                                                         {"SP_API_MARKETPLACE_ID", "A1VC38T7YXB528"}});
  }
  std::pair<int, json> post(const json& body) {
    auto a = app.post("/api/setup", body.dump());
    return {a.status, app.json_of(a)};
  }
  json get() { return app.json_of(app.get("/api/setup")); }

  // 2026-05-30 03:00 UTC, which is noon in Japan, so the date is the same in both zones. The order
  // mark inserted by the last test carries this day.
  platform::FakeClock clock{platform::SysTime(std::chrono::seconds(1'780'110'000))};
  // Declared after the clock it points to, so it is destroyed first, and before the app, so the
  // app is built under the fixed time.
  platform::ScopedClock scoped{&clock};
  sorimo_test::ScopedEnv mode{"PELKARO_SP_AUTH", std::nullopt};
  webtest::App app;
  runs::StepTable table;
};

TEST_F(SetupRoutes, ANewUserAnswersAndFinishes) {
  const json first = get();
  ASSERT_FALSE(first["done"]);
  EXPECT_EQ(first["step"], "excel");
  EXPECT_EQ(first["steps"].size(), 5u);
  EXPECT_EQ(first["steps"][1]["state"], "todo") << "no credentials yet";
  EXPECT_FALSE(first["link"]["labels"].empty());

  // The number 1 reaches the excel check as the text "1" and gets the same refusal as a wrong
  // word. A false finish counts as no action at all, so it gets the same message as an empty
  // object.
  struct Case {
    json body;
    int status;
    std::string detail;
  } refusals[] = {
      {{{"excel", "maybe"}}, 400, "Excel版の答えは「使っていた」か「使っていなかった」です"},
      {{{"excel", 1}}, 400, "Excel版の答えは「使っていた」か「使っていなかった」です"},
      {{{"ads", "yes"}}, 400, "広告の答えは「設定した」か「広告は出していない」です"},
      {json::object(), 400, "excel・ads・start・finish のどれかを指定してください"},
      {{{"finish", false}}, 400, "excel・ads・start・finish のどれかを指定してください"},
  };
  for (const auto& c : refusals) {
    auto [status, body] = post(c.body);
    EXPECT_EQ(status, c.status) << c.body.dump();
    EXPECT_EQ(body["detail"], c.detail) << c.body.dump();
  }
  // A body that isn't an object is refused as malformed, with 422 where a wrong answer gives 400.
  EXPECT_EQ(app.post("/api/setup", "[1]").status, 422);

  auto [status, after] = post({{"excel", "no"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(after["excel"]["answer"], "no");
  EXPECT_EQ(after["step"], "link");

  // The guide stands at the link step here, so an explicit finish doesn't wait for the remaining
  // steps.
  auto [fin_status, fin] = post({{"finish", true}});
  EXPECT_EQ(fin_status, 200);
  EXPECT_EQ(fin, json({{"done", true}}));
  EXPECT_EQ(get(), json({{"done", true}}));
  // The late answer is not an error: the reply is the short finished form, and the record read
  // below shows that "no" was kept.
  EXPECT_EQ(post({{"excel", "yes"}}).second, json({{"done", true}}));
  auto con = app.con();
  const auto rec = notices::setup::read(con);
  EXPECT_EQ((*rec)["excel"], "no") << "answers after the finish change nothing";
  EXPECT_EQ((*rec)["why"], "finished");
}

TEST_F(SetupRoutes, FilesPlanSkipsTheLinkAndNamesItsIngest) {
  app.plan("file", "file");
  const json v = get();
  EXPECT_EQ(v["steps"][1]["state"], "skip");
  EXPECT_EQ(v["steps"][3]["label"], "ファイルの取り込み");
  EXPECT_FALSE(v["ingest"]["sp_api"]);
  auto con = app.con();
  EXPECT_FALSE(ingest::finances::backfill_on(con)) << "the first range is for the API plan only";
}

TEST_F(SetupRoutes, TheFirstIngestStartsOnceAndPassesRefusalsThrough) {
  get();
  {
    auto [status, body] = post({{"start", true}});
    EXPECT_EQ(status, 400) << "no credentials";
    EXPECT_TRUE(body["detail"].get<std::string>().find("認証情報") != std::string::npos);
  }
  // The refused start above launched no run, so the keys can be added and the step table replaced
  // without waiting.
  sp_keys();
  // The gate holds the orders step open, so the run is certain to be still going when the second
  // start is posted.
  runs::testing::Gate gate;
  use({{"orders", gate.op()}, {"compute", runs::testing::ok()}});
  auto [status, body] = post({{"start", true}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["started"], true);
  // Waits until the run is inside the orders step; the next post then meets a busy driver whatever
  // the thread timing.
  gate.wait_entered();
  auto [again_status, again] = post({{"start", true}});
  EXPECT_EQ(again_status, 200);
  EXPECT_EQ(again["started"], false) << "a run is going: nothing more starts";
  EXPECT_EQ(again["ingest"]["state"], "running");
  // Must come before wait_idle(), since the run can't end while its first step is held.
  gate.release();
  wait_idle();
  auto con = app.con();
  // Three starts have been posted by now: one refused, one run, one answered with false. Only the
  // second left a row.
  EXPECT_EQ(con.execAndGet("SELECT COUNT(*) FROM job_run").getInt(), 1);
  EXPECT_EQ(con.execAndGet("SELECT job_kind FROM job_run").getString(), "取り込み") << "a full run, not a quiet one";
  EXPECT_EQ(con.execAndGet("SELECT value FROM app_setting WHERE key = 'acct_fin_backfill'").getString(), "1")
      << "the first run reaches two years of transactions";

  // The ingest step done (a good run and the order mark): nothing is started.
  con.exec("INSERT INTO fetch_state (key, last_fetched_on) VALUES ('order', '2026-05-30')");
  // Set by hand, so that the step's state rests on these two rows and not on how the scripted run
  // ended.
  con.exec("UPDATE job_run SET status = 'ok'");
  auto [done_status, done] = post({{"start", true}});
  EXPECT_EQ(done_status, 200);
  EXPECT_EQ(done["ingest"]["state"], "done");
  EXPECT_TRUE(done["started"].is_null());
  // Still the one row from before, so the null answer really started nothing.
  EXPECT_EQ(con.execAndGet("SELECT COUNT(*) FROM job_run").getInt(), 1);
}

}  // namespace
