// The first-run guide over a real database: the record and its damage, who counts as an existing
// user, the first range, the answers, the facts, and the judging of the steps.
#include "app/notices/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>

#include "app/core/timez.hpp"
#include "app/ingest/finances.hpp"
#include "app/ingest/orders.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/clock.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"
#include "tests/support/test_env.hpp"

namespace {

namespace setup = notices::setup;
using ojson = nlohmann::ordered_json;

void quiet(const std::string&) {}

// Works on a bare connection with a hand-made app_setting table instead of a migrated profile, so
// only the reading of the record is under test. Where the wanted text equals the stored text the
// record is sound; the other cases must yield the broken one.
TEST(SetupRecord, ReadsSoundRecordsAndTreatsDamageAsFinished) {
  store::testing::TempDb tmp;
  SQLite::Database con = store::connect(tmp.path());
  con.exec("CREATE TABLE app_setting (key TEXT PRIMARY KEY, value TEXT, updated_at TEXT)");
  EXPECT_FALSE(notices::setup::read(con)) << "no row";

  const std::string broken = R"({"v":1,"status":"done","why":"broken"})";
  struct Case {
    const char* stored;
    std::string want;
  } cases[] = {
      {R"({"v":1,"status":"active","why":"new","since":"x","excel":null,"ads":"none"})",
       R"({"v":1,"status":"active","why":"new","since":"x","excel":null,"ads":"none"})"},
      {R"({"v":1,"status":"done","why":"existing"})", R"({"v":1,"status":"done","why":"existing"})"},
      {"not json", broken},
      {"[1,2]", broken},
      {R"({"v":1,"status":"paused"})", broken},
      {R"({"v":1})", broken},
      {"", broken},
  };
  // Each round overwrites the same row. Comparing the dumped text also pins the order of the keys,
  // and the last check shows that reading a damaged value does not repair it.
  for (const auto& c : cases) {
    store::set_setting(con, notices::setup::KEY, std::string(c.stored));
    auto got = notices::setup::read(con);
    ASSERT_TRUE(got) << c.stored;
    EXPECT_EQ(got->dump(), c.want) << c.stored;
    EXPECT_EQ(store::setting(con, notices::setup::KEY), c.stored) << "the stored row stays as it is";
  }
}

// A migrated profile database on a virtual clock at 2026-05-30 12:00 Japan time.
class Guide : public ::testing::Test {
 public:
  SQLite::Database open() { return store::open_db(tmp.path(), quiet); }
  // The default kind is the one counted as a full run; passing another kind makes a run that must
  // not count.
  void run(const std::string& started_at, const char* status, const char* message = "",
           const char* kind = "取り込み") {
    SQLite::Statement q(con, "INSERT INTO job_run (job_kind, started_at, status, message) VALUES (?, ?, ?, ?)");
    q.bind(1, kind);
    q.bind(2, started_at);
    q.bind(3, status);
    q.bind(4, message);
    q.exec();
  }
  // Counted back from the virtual noon: 24 hours ago is 2026-05-29 in Japan, while 1, 2 or 5 hours
  // ago is still 2026-05-30.
  std::string hours_ago(int h) { return core::iso_utc(core::now_utc() - std::chrono::hours(h)); }
  std::int64_t group(const char* code, const char* status = "active") {
    SQLite::Statement q(con, "INSERT INTO product (code, display_name, status) VALUES (?, ?, ?)");
    q.bind(1, code);
    q.bind(2, code);
    q.bind(3, status);
    q.exec();
    return con.getLastInsertRowid();
  }
  // The cost row finds its SKU through the connection's last row id, so no other insert may come
  // between the two.
  void sku(std::int64_t product, const char* seller_sku, bool costed = false) {
    SQLite::Statement q(con, "INSERT INTO sku (product_id, seller_sku) VALUES (?, ?)");
    q.bind(1, product);
    q.bind(2, seller_sku);
    q.exec();
    if (costed)
      con.exec("INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, source, created_at) VALUES (" +
               std::to_string(con.getLastInsertRowid()) + ", '2026-01-01', 500, 'test', '2026-01-01')");
  }
  void line(const char* seller_sku, const std::string& day, const char* status = "Shipped") {
    // The counter is static, so order ids stay distinct across calls; the second bind relies on
    // the first having already raised it.
    static int n = 0;
    SQLite::Statement q(con,
                        "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, order_status, "
                        "marketplace_id) VALUES (?, ?, ?, ?, ?, 'A1VC38T7YXB528')");
    q.bind(1, "250-" + std::to_string(++n));
    q.bind(2, std::to_string(n));
    q.bind(3, seller_sku);
    q.bind(4, day);
    q.bind(5, status);
    q.exec();
  }
  std::string days_back(int n) {
    return core::format_date(std::chrono::sys_days(*core::parse_date(core::to_biz_date(core::now_utc()))) -
                             std::chrono::days(n));
  }

  // The order of these members matters. The clock is replaced before the database is opened, the
  // path exists before the connection, and destruction in reverse closes the connection before the
  // temporary database goes.
  platform::FakeClock clock{platform::SysTime(std::chrono::seconds(1'780'110'000))};
  platform::ScopedClock scoped{&clock};
  store::testing::TempDb tmp;
  SQLite::Database con = open();
};

// Each case is judged on a first ensure, and the expected status follows from the expected reason.
// The second call shows that the decision is read back and not made again.
TEST_F(Guide, ExistingUsersAreToldApartFromNewOnes) {
  struct Case {
    const char* name;
    std::function<void(Guide&)> given;
    const char* why;
  } cases[] = {
      {"nothing at all", [](Guide&) {}, "new"},
      {"one product group, no runs", [](Guide& g) { g.group("G1"); }, "existing"},
      {"only the system group", [](Guide& g) { g.group("unassigned", "system"); }, "new"},
      {"a good run yesterday", [](Guide& g) { g.run(g.hours_ago(24), "warn"); }, "existing"},
      {"good runs only today", [](Guide& g) { g.run(g.hours_ago(1), "ok"), g.run(g.hours_ago(2), "ok"); }, "new"},
      {"a failed run yesterday", [](Guide& g) { g.run(g.hours_ago(24), "error"); }, "new"},
      {"a quick run yesterday", [](Guide& g) { g.run(g.hours_ago(24), "ok", "", "取り込み（一部）"); }, "new"},
      {"an unreadable start, then today's", [](Guide& g) { g.run("someday", "ok"), g.run(g.hours_ago(1), "ok"); },
       "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection serves all the cases, so the record, groups and runs of the previous case
    // must go first; a left-over record would make ensure return at once.
    con.exec("DELETE FROM app_setting; DELETE FROM product; DELETE FROM job_run");
    c.given(*this);
    const ojson rec = setup::ensure(con, store::DEFAULT);
    EXPECT_EQ(rec["why"], c.why);
    EXPECT_EQ(rec["status"], std::string(c.why) == "new" ? "active" : "done");
    EXPECT_EQ(*setup::read(con), rec) << "stored as answered";
    EXPECT_EQ(setup::ensure(con, store::DEFAULT), rec) << "a second call keeps it";
  }
}

// ensure, an answer, finish and note_excel all meet the same damaged row, and the final check
// compares its raw text. note_excel must still hand back the import's result.
TEST_F(Guide, ADamagedRecordIsNeverRewritten) {
  store::set_setting(con, setup::KEY, std::string("{not json"));
  EXPECT_EQ(setup::ensure(con, store::DEFAULT)["why"], "broken");
  EXPECT_EQ(setup::answer_excel(con, "yes")["why"], "broken");
  EXPECT_EQ(setup::finish(con)["why"], "broken");
  EXPECT_EQ(setup::note_excel(con, ojson{{"ok", 1}}), ojson({{"ok", 1}}));
  EXPECT_EQ(store::setting(con, setup::KEY), "{not json");
}

// Both threads open their own connection first and then wait on the shared future, which brings
// the two ensure calls close together. The results must agree whether or not the calls truly
// overlap, and must equal the stored text.
TEST_F(Guide, TwoStartsAtOnceAgree) {
  std::promise<void> go;
  auto gate = go.get_future().share();
  auto start = [&] {
    SQLite::Database own = open();
    // Without a busy timeout SQLite reports a lock held by the other thread as an error at once;
    // here it waits up to five seconds.
    own.setBusyTimeout(5000);
    gate.wait();
    return setup::ensure(own, store::DEFAULT).dump();
  };
  auto a = std::async(std::launch::async, start);
  auto b = std::async(std::launch::async, start);
  go.set_value();
  const std::string first = a.get();
  EXPECT_EQ(first, b.get());
  EXPECT_EQ(store::setting(con, setup::KEY), first);
}

// The first plan takes orders from files and ads by API: prepare_first looks at the SP side alone,
// so nothing is set. ensure on the empty profile then creates an active record and prepares the
// range itself.
TEST_F(Guide, TheFirstRangeIsPreparedOnceForTheApiPlan) {
  const store::Plan files{store::Mode::file, store::Mode::api};
  setup::prepare_first(con, files);
  EXPECT_FALSE(ingest::finances::backfill_on(con));
  EXPECT_FALSE(ingest::hist_state(con));

  ASSERT_EQ(setup::ensure(con, store::DEFAULT)["status"], "active");
  EXPECT_TRUE(ingest::finances::backfill_on(con));
  EXPECT_EQ(ingest::hist_state(con), std::string(ingest::HIST_DONE));

  // Order lines already there: the repair keeps its own state.
  con.exec("DELETE FROM app_setting WHERE key <> 'setup'; DELETE FROM fetch_state");
  // One order line is enough to stop the history state from being set. The states left by ensure
  // were deleted just above, so this call decides afresh.
  line("A", days_back(1));
  setup::prepare_first(con, store::DEFAULT);
  EXPECT_FALSE(ingest::hist_state(con));
}

TEST_F(Guide, AnswersCountOnlyWhileTheGuideIsActive) {
  setup::ensure(con, store::DEFAULT);
  EXPECT_THROW(setup::answer_excel(con, "maybe"), core::UserError);
  // A yes suits the spreadsheet question but not this one, so each function must check its own
  // list of choices.
  EXPECT_THROW(setup::answer_ads(con, "yes"), core::UserError);
  EXPECT_EQ(setup::answer_excel(con, "no")["excel"], "no");
  EXPECT_EQ(setup::answer_ads(con, "none")["ads"], "none");
  // The empty object has no done key and so counts as a finished import, which overrides the no
  // given above.
  setup::note_excel(con, ojson::object());
  EXPECT_EQ((*setup::read(con))["excel"], "yes") << "a finished import answers yes";

  const ojson done = setup::finish(con);
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["why"], "finished");
  EXPECT_TRUE(done["done_at"].is_string());
  // After the finish, a valid answer and a second finish with another reason both return the first
  // finished record, done_at included.
  EXPECT_EQ(setup::answer_excel(con, "no"), done);
  EXPECT_EQ(setup::finish(con, "other"), done) << "finished once";
  EXPECT_EQ(*setup::read(con), done);
}

// The order lines lie on both sides of each limit. Days 0 to 89 are in the window and day 90 is
// out, the cancelled line is ignored, and LOOSE has two lines yet counts once, which leaves
// IN-SYSTEM and LOOSE as ungrouped.
TEST_F(Guide, FactsAreCountsOverTheWholeProfile) {
  const auto g = group("G1");
  const auto sys = group("unassigned", "system");
  sku(g, "IN-GROUP", true);
  sku(g, "IN-GROUP-2");
  sku(sys, "IN-SYSTEM");
  line("IN-GROUP", days_back(0));
  line("IN-SYSTEM", days_back(89));
  line("LOOSE", days_back(10));
  line("LOOSE", days_back(11));
  line("OLD", days_back(90));
  line("CANCELLED", days_back(3), "Cancelled");
  // The good run is the older one, so ingest_ok and the error of the last run must both show in
  // the facts.
  run(hours_ago(30), "warn");
  run(hours_ago(5), "error", "止まりました");
  con.exec("INSERT INTO acct_frozen_month (ym, file_name, file_sha256, imported_at) VALUES ('2025-01', 'a', 'b', 'c')");
  con.exec("INSERT INTO legacy_cost (seller_sku, cogs_incl_tax, valid_from, file_sha256, imported_at, applied_at) "
           "VALUES ('A', 1, 'd', 'h', 'i', NULL), ('B', 1, 'd', 'h', 'i', 'now')");
  con.exec("INSERT INTO file_intake (sha256, kind, status) VALUES ('1', 'ads_product_report', 'ok'), "
           "('2', 'ads_campaign_report', 'error'), ('3', 'orders', 'ok')");

  const auto f = setup::facts(con);
  EXPECT_FALSE(f.orders_fetched);
  EXPECT_EQ(f.excel_months, 1);
  EXPECT_EQ(f.excel_hold, 1);
  EXPECT_EQ(f.ads_imported, 1);
  EXPECT_TRUE(f.ingest_ok);
  ASSERT_TRUE(f.last);
  EXPECT_EQ(f.last->status, "error");
  EXPECT_EQ(f.last->message, "止まりました");
  // All six lines count here, the cancelled and the old one too. The cost total below is narrower:
  // it leaves out the SKU in the system group, so it is two, one of them costed.
  EXPECT_EQ(f.orders_n, 6);
  EXPECT_EQ(f.sku_n, 3);
  EXPECT_EQ(f.cost_ready, 1);
  EXPECT_EQ(f.cost_total, 2);
  EXPECT_EQ(f.ungrouped_n, 2) << "the system group's SKU and the loose one";
}

// The judging of the steps, from facts and environments made up for each case.
TEST(GuideView, StepsAreJudgedFromTheData) {
  // excel_only is copied before the ads answer is added. The cases hold references to these
  // records, so answered is seen in its final form, with both questions settled.
  const ojson active{{"v", 1}, {"status", "active"}, {"why", "new"}, {"excel", nullptr}};
  ojson answered = active;
  answered["excel"] = "no";
  const ojson excel_only = answered;
  answered["ads"] = "done";
  const store::Plan api{}, files{store::Mode::file, store::Mode::file}, ads_files{store::Mode::api, store::Mode::file};
  setup::Facts none;
  setup::Facts done_ingest;
  done_ingest.ingest_ok = done_ingest.orders_fetched = true;
  done_ingest.orders_n = 3;
  setup::Facts warn_only = none;
  warn_only.ingest_ok = true;
  warn_only.last = setup::LastRun{"warn", "1/2 成功", "t"};
  setup::Facts failed = none;
  failed.last = setup::LastRun{"error", "SP-APIが止まりました", "t"};
  setup::Facts cut = none;
  cut.last = setup::LastRun{"error", "", "t"};
  setup::Facts stopped = none;
  stopped.last = setup::LastRun{"", "", "t"};
  setup::Facts paused = none;
  paused.last = setup::LastRun{"warn", "3/5 成功（中断）", "t"};
  paused.ingest_ok = false;
  setup::Facts file_run = none;
  file_run.last = setup::LastRun{"ok", "", "t"};
  setup::Facts ads_read = done_ingest;
  ads_read.ads_imported = 1;
  // 2 of 5 and 5 of 5 lie on either side of the cost step's limit; loose has no SKU to cost but
  // four ungrouped ones, which must keep the step open.
  setup::Facts costs_missing = done_ingest;
  costs_missing.cost_total = 5;
  costs_missing.cost_ready = 2;
  setup::Facts costs_full = costs_missing;
  costs_full.cost_ready = 5;
  setup::Facts loose = done_ingest;
  loose.ungrouped_n = 4;

  // The letters follow the order of STEPS. For a new user, ntstt reads: the spreadsheet question
  // is now, link is open for its missing key, ads is skipped because the plan uses the API, and
  // ingest and cost are still to do.
  struct Case {
    const char* name;
    const ojson& record;
    setup::Facts facts;
    store::Plan plan;
    std::vector<std::string> missing;
    bool running;
    std::string states;  // per step: s(kip) d(one) n(ow) t(odo); empty: the guide is done
    std::string ingest_state, message;
    bool interrupted = false;
  } cases[] = {
      {"a new user", active, none, api, {"OAUTH_REFRESH"}, false, "ntstt", "todo", ""},
      {"both groups from files", active, none, files, {}, false, "nsttt", "todo", ""},
      {"ads by API is skipped", answered, none, api, {}, false, "ddsnt", "todo", ""},
      {"advertising keys left empty", answered, none, api, {"ADS_CLIENT_ID", "ADS_PROFILE_ID"}, false, "ddsnt", "todo", ""},
      {"ads read from a file", excel_only, ads_read, ads_files, {}, false, "", "done", ""},
      {"ads by file waits for its answer", excel_only, done_ingest, ads_files, {}, false, "ddndd", "done", ""},
      {"a warn run without the order mark", answered, warn_only, api, {}, false, "ddsnt", "failed",
       std::string(setup::ORDERS_GAP)},
      {"the last run failed", answered, failed, api, {}, false, "ddsnt", "failed", "SP-APIが止まりました"},
      {"the last run failed without a message", answered, cut, api, {}, false, "ddsnt", "failed", ""},
      {"a run left open", answered, stopped, api, {}, false, "ddsnt", "todo", "", true},
      {"an interrupted run", answered, paused, api, {}, false, "ddsnt", "todo", "", true},
      {"running", answered, warn_only, api, {}, true, "ddsnt", "running", ""},
      {"files plan with a run but no orders", answered, file_run, files, {}, false, "dsdnt", "todo",
       std::string(setup::NO_REPORT)},
      {"files plan with orders", answered, done_ingest, files, {}, false, "", "done", ""},
      {"an unreadable credential file", answered, done_ingest, api, {"?"}, false, "dnsdd", "done", ""},
      {"costs missing", answered, costs_missing, api, {}, false, "ddsdn", "done", ""},
      {"costs all entered", answered, costs_full, api, {}, false, "", "done", ""},
      {"nothing to cost after the ingest", answered, done_ingest, api, {}, false, "", "done", ""},
      {"an ungrouped SKU sold lately", answered, loose, api, {}, false, "ddsdn", "done", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const setup::Env env{c.plan, c.missing, "relay", c.running};
    const ojson v = setup::view(c.record, c.facts, env);
    // A closed guide returns the done flag and nothing else, so the ingest columns of such rows
    // are not checked.
    if (c.states.empty()) {
      EXPECT_EQ(v, ojson({{"done", true}}));
      continue;
    }
    ASSERT_FALSE(v["done"]);
    std::string states;
    for (const auto& s : v["steps"]) states += s["state"].get<std::string>()[0];
    EXPECT_EQ(states, c.states);
    // The place of the n in the expected string is the index of the current step, whose key the
    // answer must name.
    EXPECT_EQ(v["step"], v["steps"][c.states.find('n')]["key"]);
    EXPECT_EQ(v["ingest"]["state"], c.ingest_state);
    EXPECT_EQ(v["ingest"]["message"], c.message);
    EXPECT_EQ(v["ingest"]["interrupted"], c.interrupted);
    EXPECT_EQ(v["steps"][3]["label"], store::uses_api(c.plan, "sp") ? "取り込み" : "ファイルの取り込み");
    EXPECT_EQ(v["running"], c.running);
  }
}

TEST(GuideView, TheLinkAndCostDetails) {
  const ojson active{{"v", 1}, {"status", "active"}, {"why", "new"}, {"excel", "yes"}, {"ads", "none"}};
  setup::Facts f;
  f.cost_total = 3;
  f.cost_ready = 5;  // more than the total cannot show a negative count
  f.ungrouped_n = 2;
  // One missing key of each kind. OAUTH_REFRESH raises relay_todo, the endpoint goes to
  // key_labels, the client id to ads_labels, and the mark sets unreadable, while labels lists all
  // four.
  const setup::Env env{store::DEFAULT, {"OAUTH_REFRESH", "SP_API_ENDPOINT", "ADS_CLIENT_ID", "?"}, "relay", false};
  const ojson v = setup::view(active, f, env);
  EXPECT_EQ(v["link"]["mode"], "relay");
  EXPECT_TRUE(v["link"]["relay_todo"]);
  EXPECT_TRUE(v["link"]["unreadable"]);
  EXPECT_EQ(v["link"]["labels"].size(), 4u);
  EXPECT_EQ(v["link"]["key_labels"], ojson::array({linking::label_of("SP_API_ENDPOINT")}));
  EXPECT_EQ(v["link"]["ads_labels"], ojson::array({linking::label_of("ADS_CLIENT_ID")}));
  EXPECT_EQ(v["excel"], ojson({{"answer", "yes"}, {"months", 0}, {"hold", 0}}));
  EXPECT_EQ(v["ads"], ojson({{"answer", "none"}, {"imported", 0}}));
  EXPECT_EQ(v["cost"], ojson({{"ready", 5}, {"total", 3}, {"missing_n", 0}, {"has_sku", true}, {"ungrouped_n", 2}}));
  // A record with only a status is enough here: a finished one ends view before the facts and the
  // environment are looked at.
  EXPECT_EQ(setup::view(ojson{{"status", "done"}}, f, env), ojson({{"done", true}}));
}

}  // namespace
