// The notices panel over real HTTP on a temporary profile with the fake notice feed: the
// gathering of its parts, the badge and auto-open flag, and the write routes with their refusals.
#include "app/web/routes_notices.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/notices/notice_fetch.hpp"
#include "app/profit/inventory.hpp"
#include "app/runs/sync_health.hpp"
#include "app/web/routes_testing.hpp"
#include "tests/fakes/fake_notice.hpp"
#include "tests/support/ingest_lock.hpp"
#include "tests/support/test_env.hpp"

namespace {

using nlohmann::json;
using web::Json;

TEST(NoticeSwitches, SkuListsAreBoundedTexts) {
  // One character over the 200 allowed, while `jp_sku` below is exactly at the limit, so the pair
  // shows that the bound itself is still accepted.
  const std::string long_sku(201, 'a');
  const std::string jp_sku(200, 'x');
  Json many = Json::array();
  for (int i = 0; i < 1000; ++i) many.push_back("S" + std::to_string(i));
  // Copied at exactly 1000 entries before one more is added, so `many` tests the last accepted
  // length and `too_many` the first refused one.
  Json too_many = many;
  too_many.push_back("S-last");
  struct Case {
    Json value;
    bool allow_empty;
    std::optional<size_t> want;  // the list's size, or refused
  } cases[] = {
      {Json::array({"A", "B"}), false, 2},
      {Json::array(), true, 0},
      {Json::array(), false, std::nullopt},
      {Json::array({""}), true, std::nullopt},
      {Json::array({long_sku}), true, std::nullopt},
      {Json::array({jp_sku}), true, 1},
      {Json::array({"商品名２００文字以内"}), true, 1},
      {Json::array({1}), true, std::nullopt},
      {"A", true, std::nullopt},
      {nullptr, true, std::nullopt},
      {many, false, 1000},
      {too_many, true, std::nullopt},
  };
  // `c.want` is empty for a refusal, and the two optionals are compared as wholes. An accepted
  // empty list (size 0) is therefore a different result from a refused one, which is what the two
  // `Json::array()` cases tell apart.
  for (const auto& c : cases) {
    auto got = web::_sku_list(c.value, c.allow_empty);
    EXPECT_EQ(got ? std::optional<size_t>(got->size()) : std::nullopt, c.want) << c.value.dump().substr(0, 60);
  }
}

TEST(NoticeSwitches, TheSettingOrADevelopmentFileTurnsNoticesOn) {
  // Cleared first: a development file set in the environment of the test run wins over the stored
  // setting, and the steps that expect "0" to switch notices off would then fail.
  sorimo_test::ScopedEnv no_file{notices::ENV_FILE, std::nullopt};
  webtest::App app;
  auto con = app.con();
  EXPECT_TRUE(web::_notice_on(con)) << "no row: on";
  store::set_setting(con, web::NOTICE_ON_KEY, std::string("0"));
  EXPECT_FALSE(web::_notice_on(con));
  store::set_setting(con, web::NOTICE_ON_KEY, std::string("no"));
  EXPECT_TRUE(web::_notice_on(con)) << "only \"0\" turns them off";
  store::set_setting(con, web::NOTICE_ON_KEY, std::string("0"));
  // The override by a development file is expected outside release builds, so a release build
  // passes over this block.
  if (!core::IS_RELEASE) {
    sorimo_test::ScopedEnv file{notices::ENV_FILE, "/tmp/feed.json"};
    EXPECT_TRUE(web::_notice_on(con)) << "a development file wins over the setting";
    EXPECT_TRUE(web::_notice_available());
  }
  // The inner ScopedEnv has ended with its block, so this compares the two functions without a
  // development file.
  EXPECT_EQ(web::_notice_available(), notices::enabled());
}

}  // namespace

namespace {

std::string iso_at(int64_t s) { return core::iso_utc(core::Instant(std::chrono::seconds(s))); }
// Rounded down to whole seconds, the unit that `iso_at` takes and in which the tests write their
// offsets (3600 for an hour, 86400 for a day).
int64_t now_s() { return std::chrono::floor<std::chrono::seconds>(core::now_utc()).time_since_epoch().count(); }

// The application's server on a temporary profile, its notice source pointed at a fake feed.
class NoticeRoutes : public ::testing::Test {
 protected:
  // The order of these members matters, since they are built from top to bottom and destroyed in
  // reverse. The environment is cleared first, `fake` exists before `source` asks it for its keys
  // and address, and both are in place before the application starts. At the end the application
  // goes before the feed that it reads.
  sorimo_test::ScopedEnv no_file{notices::ENV_FILE, std::nullopt};
  sorimo_test::ScopedEnv no_keys{notices::KEYS_ENV, std::nullopt};
  fakes::FakeNotice fake;
  notices::ScopedNoticeSource source{fake.keys(), fake.url()};
  webtest::App app;
  // The last feed number handed out in this test. `feed` raises it, and a test that builds a feed
  // by hand has to raise it in the same way.
  int64_t seq = 0;

  // A warning and a critical notice showing now, and a critical one that starts tomorrow.
  json feed(std::optional<int64_t> issued = std::nullopt) {
    const int64_t now = now_s();
    // Two feeds built within one second still get different, rising numbers: with now = 1000 the
    // first call gives 1000 and the second max(1001, 1000) = 1001.
    seq = std::max(seq + 1, now);
    // `issued` moves the feed's own time of issue and nothing else. The notices' start and end
    // stay tied to now, so a test of the clock can shift the feed without hiding its notices.
    return fakes::notice_feed(seq, iso_at(issued.value_or(now)),
                              json::array({fakes::notice_item("w-1", "warning", iso_at(now - 3600), iso_at(now + 86400)),
                                           fakes::notice_item("c-1", "critical", iso_at(now - 3600), iso_at(now + 86400)),
                                           fakes::notice_item("c-2", "critical", iso_at(now + 86400), iso_at(now + 2 * 86400))}));
  }
  // The feed fetched now (not waiting for the background fetch).
  void fetched(const json& f) {
    fake.serve_feed(f);
    // Fetched in the foreground and checked, so the caller's next request meets a feed that is
    // already stored. A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_EQ(notices::fetch_once(true), "ok");
  }
  // The answer is taken first and a background fetch that the request may have started is waited
  // for afterwards. The returned panel thus shows the state before that fetch, and the caller's
  // next step, such as counting the feed's hits, does not race with it.
  json panel() {
    auto a = app.get("/api/notices");
    EXPECT_EQ(a.status, 200) << a.body;
    notices::wait_fetch_idle_for_tests();
    return app.json_of(a);
  }
  // Gives the text of `detail` when the answer has one, otherwise the raw body. With `want` = 200
  // a caller can therefore compare a successful answer such as {"ok":true} as it stands.
  std::string post_detail(const std::string& path, const std::string& body, int want = 400) {
    auto a = app.post(path, body);
    EXPECT_EQ(a.status, want) << path << " " << body << " " << a.body;
    auto j = app.json_of(a);
    return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : a.body;
  }
  // An empty vector means that there is no row for the key. A row gives two texts, read time and
  // dismissal time, with "" for a NULL, so "not recorded" and "recorded but not dismissed" stay
  // apart.
  std::vector<std::string> read_row(const std::string& key) {
    auto con = app.con();
    SQLite::Statement q(con, "SELECT COALESCE(read_at, ''), COALESCE(dismissed_at, '') FROM notice_read WHERE key = ?");
    q.bind(1, key);
    if (!q.executeStep()) return {};
    return {q.getColumn(0).getString(), q.getColumn(1).getString()};
  }
  // Writes the alert row directly, so a test gets the state it wants without stock figures to
  // judge. The three times are filler text.
  void alert(const std::string& sku, const std::string& kind, const std::string& state) {
    auto con = app.con();
    SQLite::Statement q(con,
                        "INSERT INTO stock_alert_state (seller_sku, kind, state, level, opened_at, notified_at, eval_at) "
                        "VALUES (?, ?, ?, 'low', 't', 't', 't')");
    q.bind(1, sku);
    q.bind(2, kind);
    q.bind(3, state);
    q.exec();
  }
};

TEST_F(NoticeRoutes, PanelGathersItsPartsIntoTheBadge) {
  fetched(feed());
  {
    // Two SKUs without a unit cost, which become `missing_n` 2 and the middle term of the badge
    // below.
    auto con = app.con();
    con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'グループ1');"
             "INSERT INTO sku (sku_id, product_id, seller_sku) VALUES (1, 1, 'A'), (2, 1, 'B');");
  }
  auto p = panel();
  ASSERT_TRUE(p.is_object());
  std::vector<std::string> members;
  // `panel()` returns the plain json type, which sorts its members by name. The order in which
  // they were sent can only be checked by parsing the body again with the type that keeps it.
  const Json ordered = Json::parse(app.get("/api/notices").body);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"dev", "stock", "busy", "cost", "sync", "badge", "auto_open"}));
  EXPECT_EQ(p["dev"]["enabled"], true);
  EXPECT_EQ(p["dev"]["banner"].size(), 1u);
  // The feed holds three notices, but c-2 starts tomorrow, so two are listed and two are counted
  // as unread and new.
  EXPECT_EQ(p["dev"]["items"].size(), 2u);
  EXPECT_EQ(p["dev"]["unread_n"], 2);
  EXPECT_EQ(p["dev"]["new_n"], 2);
  EXPECT_TRUE(p["dev"]["error"].is_null());
  EXPECT_TRUE(p["dev"]["checked_at"].is_string());
  EXPECT_EQ(p["stock"]["available"], false);
  EXPECT_EQ(p["busy"], false);
  EXPECT_EQ(p["cost"], json({{"missing_n", 2}, {"ready", 0}, {"total", 2}}));
  // No credentials in this profile: the missing row, which never opens the panel by itself.
  ASSERT_EQ(p["sync"]["n"], 1);
  EXPECT_EQ(p["sync"]["items"][0]["kind"], "missing");
  EXPECT_EQ(p["sync"]["items"][0]["seen"], false);
  EXPECT_EQ(p["sync"]["new"], false);
  // Two unread notices, two missing unit costs and one intake row make 5. The intake row is not
  // new, so it is the new notices that set `auto_open`; once they are marked seen below, the badge
  // falls to 3 and the flag to false.
  EXPECT_EQ(p["badge"], 2 + 2 + 1);
  EXPECT_EQ(p["auto_open"], true);

  // Drawn and marked seen: nothing new, the badge keeps the unread count only.
  EXPECT_EQ(app.post("/api/notices/seen", R"({"keys": ["w-1#1", "c-1#1"]})").status, 200);
  p = panel();
  EXPECT_EQ(p["dev"]["unread_n"], 0);
  EXPECT_EQ(p["badge"], 2 + 1);
  EXPECT_EQ(p["auto_open"], false);
}

TEST_F(NoticeRoutes, NoticesSwitchedOffFetchNothing) {
  app.set(std::string(web::NOTICE_ON_KEY), "0");
  // The feed is there to be fetched, so the zero hits checked below mean that no request was made,
  // not that there was nothing to get.
  fake.serve_feed(feed());
  auto p = panel();
  EXPECT_EQ(p["dev"]["enabled"], false);
  EXPECT_EQ(p["dev"]["items"].size(), 0u);
  EXPECT_EQ(fake.hits(std::string(notices::NOTICE_PATH)), 0);
  EXPECT_EQ(p["badge"], 1) << "only the intake row";
  EXPECT_EQ(post_detail("/api/notices/dismiss", R"({"key": "w-1#1"})"),
            "開発者からのお知らせの受け取りを切っています（設定＞サポート）");
}

TEST_F(NoticeRoutes, FetchFailuresAndTheClockShowTheirSentence) {
  // The first failure comes with nothing stored yet and gives the plain sentence. The second comes
  // after a good fetch, so the stored notices stay on show and the sentence adds that they are the
  // previous ones.
  fake.serve_status(500);
  EXPECT_EQ(notices::fetch_once(true), "http");
  auto p = panel();
  EXPECT_EQ(p["dev"]["enabled"], true);
  EXPECT_EQ(p["dev"]["error"], "お知らせの確認に失敗しました（サイトから取れません）。");
  fetched(feed());
  fake.serve_status(500);
  EXPECT_EQ(notices::fetch_once(true), "http");
  p = panel();
  EXPECT_EQ(p["dev"]["items"].size(), 2u) << "the cached feed";
  EXPECT_EQ(p["dev"]["error"], "お知らせの確認に失敗しました（サイトから取れません）。前回の内容を表示しています");

  // The two values lie an hour to either side of the 24-hour limit, so the seconds that pass
  // during the test cannot tip them. The 23-hour round also shows that a good fetch clears the
  // HTTP error left by the step before.
  for (const auto& [hours, warned] : std::vector<std::pair<int, bool>>{{23, false}, {25, true}}) {
    fetched(feed(now_s() + hours * 3600));
    p = panel();
    if (warned) {
      EXPECT_EQ(p["dev"]["error"], "パソコンの時計がずれているかもしれません（お知らせの作成時刻より24時間以上前です）");
    } else {
      EXPECT_TRUE(p["dev"]["error"].is_null()) << p["dev"]["error"];
    }
  }
}

TEST_F(NoticeRoutes, SeenAndDismissKeepTheFirstReadTime) {
  fetched(feed());
  {
    auto con = app.con();
    // A read time far in the past can't be mistaken for one written by this test, so it shows
    // whether the first read time survives.
    con.exec("INSERT INTO notice_read (key, read_at) VALUES ('w-1#1', '2020-01-01T00:00:00+00:00')");
  }
  // Posted twice to show that a repeat changes nothing: the old read time stays, and the signature
  // is stored once.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(app.post("/api/notices/seen", R"({"keys": ["w-1#1", "c-1#1"], "sync_sig": ["auth:x"]})").status, 200);
  EXPECT_EQ(read_row("w-1#1"), (std::vector<std::string>{"2020-01-01T00:00:00+00:00", ""}));
  ASSERT_EQ(read_row("c-1#1").size(), 2u);
  EXPECT_FALSE(read_row("c-1#1")[0].empty());
  {
    auto con = app.con();
    EXPECT_EQ(runs::seen(con), std::vector<std::string>{"auth:x"});
  }

  // The first four keys are well formed and are refused for what the feed says about them:
  // critical, or not in it. The last three are refused for their form: a capital letter, a number,
  // and no key at all.
  struct Case {
    const char* body;
    const char* detail;
  } refusals[] = {
      {R"({"key": "c-1#1"})", "重要なお知らせは消せません"},
      {R"({"key": "c-2#1"})", "重要なお知らせは消せません"},  // not shown yet, still critical
      {R"({"key": "w-1#2"})", "そのお知らせはありません"},
      {R"({"key": "gone#1"})", "そのお知らせはありません"},
      {R"({"key": "W-1#1"})", "key（お知らせの番号）の形がおかしい"},
      {R"({"key": 5})", "key（お知らせの番号）の形がおかしい"},
      {R"({})", "key（お知らせの番号）の形がおかしい"},
  };
  for (const auto& c : refusals) EXPECT_EQ(post_detail("/api/notices/dismiss", c.body), c.detail) << c.body;
  // c-2#1 is the key to look at here, since c-1#1 already has a row from being marked seen above.
  EXPECT_EQ(read_row("c-2#1"), std::vector<std::string>{}) << "nothing written on a refusal";

  EXPECT_EQ(app.post("/api/notices/dismiss", R"({"key": "w-1#1"})").status, 200);
  auto row = read_row("w-1#1");
  // Dismissing adds its own time and leaves the earlier read time as it was.
  EXPECT_EQ(row[0], "2020-01-01T00:00:00+00:00");
  EXPECT_FALSE(row[1].empty());
  // Never seen before: both times set.
  seq = std::max(seq + 1, now_s());
  fetched(fakes::notice_feed(seq, iso_at(now_s()),
                             json::array({fakes::notice_item("w-2", "info", iso_at(now_s() - 60), iso_at(now_s() + 86400))})));
  EXPECT_EQ(app.post("/api/notices/dismiss", R"({"key": "w-2#1"})").status, 200);
  row = read_row("w-2#1");
  ASSERT_EQ(row.size(), 2u);
  EXPECT_FALSE(row[0].empty());
  // Dismissing an unread notice writes one and the same time into both columns, so a dismissed
  // notice also counts as read.
  EXPECT_EQ(row[0], row[1]);
  EXPECT_EQ(panel()["dev"]["items"].size(), 0u) << "a dismissed notice is no longer shown";
}

TEST_F(NoticeRoutes, SeenRefusesBadListsAndWritesNothing) {
  // The lists for the signatures lie on both sides of their limit of 10; the 1001 SKUs are one
  // over the limit of 1000.
  json eleven = json::array(), ten = json::array(), skus = json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back("stale:x:" + std::to_string(i));
  for (int i = 0; i < 10; ++i) ten.push_back("stale:y:" + std::to_string(i));
  for (int i = 0; i < 1001; ++i) skus.push_back("S" + std::to_string(i));
  const std::string long_sig(201, 's');
  struct Case {
    json body;
    std::string detail;
  } cases[] = {
      {{{"sync_sig", eleven}}, "sync_sig（描いた取り込みの行の印の並び）の形がおかしい"},
      {{{"sync_sig", json::array({""})}}, "sync_sig（描いた取り込みの行の印の並び）の形がおかしい"},
      {{{"sync_sig", json::array({long_sig})}}, "sync_sig（描いた取り込みの行の印の並び）の形がおかしい"},
      {{{"sync_sig", "stale"}}, "sync_sig（描いた取り込みの行の印の並び）の形がおかしい"},
      {{{"stock_skus", skus}}, "stock_skus（描いた在庫の行のSKUの並び）の形がおかしい"},
      {{{"stock_skus", json::array({""})}}, "stock_skus（描いた在庫の行のSKUの並び）の形がおかしい"},
      {{{"stock_own_skus", json::array({1})}}, "stock_own_skus（描いた自社在庫の行のSKUの並び）の形がおかしい"},
      {{{"keys", json::array({"x"})}}, "keys（お知らせの番号の並び）の形がおかしい"},
      {{{"keys", "a#1"}}, "keys（お知らせの番号の並び）の形がおかしい"},
  };
  for (auto& c : cases) {
    // The members that a case leaves out are filled with valid ones. The bad member is then the
    // one reason for the refusal, and a route that wrote the good members before finding the bad
    // one would leave a row for ok-1#1 or a signature behind.
    c.body["keys"] = c.body.contains("keys") ? c.body["keys"] : json::array({"ok-1#1"});
    if (!c.body.contains("sync_sig")) c.body["sync_sig"] = json::array({"auth:1"});
    EXPECT_EQ(post_detail("/api/notices/seen", c.body.dump()), c.detail) << c.body.dump().substr(0, 80);
  }
  EXPECT_EQ(read_row("ok-1#1"), std::vector<std::string>{});
  {
    auto con = app.con();
    EXPECT_TRUE(runs::seen(con).empty());
  }
  // The accepted counterpart: ten signatures are still allowed, a null list passes like an absent
  // one, and an empty list of keys is no error.
  alert("A", "fba", "firing");
  EXPECT_EQ(app.post("/api/notices/seen", json{{"sync_sig", ten}, {"stock_skus", json::array({"A"})},
                                               {"stock_own_skus", nullptr}, {"keys", json::array()}}.dump()).status,
            200);
  auto con = app.con();
  EXPECT_EQ(runs::seen(con).size(), 10u);
  SQLite::Statement q(con, "SELECT seen FROM stock_alert_state WHERE seller_sku = 'A'");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt(), 1);
  EXPECT_EQ(app.post("/api/notices/seen", "{}").status, 200) << "every list is optional";
}

TEST_F(NoticeRoutes, AcknowledgingStockAlerts) {
  // Two alerts of one kind and one of the other, so the counts below tell which kinds a call has
  // reached.
  alert("F1", "fba", "firing");
  alert("F2", "fba", "firing");
  alert("M1", "own", "firing");
  const std::string refusal = "skus（SKUの並び）を送ってください";
  // `on` has to be a real boolean, so 1 is refused. Without `all`, at least one SKU must be named
  // across the two lists, and a malformed list refuses the whole request even if the other one is
  // good.
  struct Case {
    const char* body;
    std::string detail;
  } refusals[] = {
      {R"({"skus": ["F1"]})", "on は true か false です"},
      {R"({"on": 1, "skus": ["F1"]})", "on は true か false です"},
      {R"({"on": true})", refusal},
      {R"({"on": true, "skus": []})", refusal},
      {R"({"on": true, "skus": [], "own_skus": []})", refusal},
      {R"({"on": true, "skus": [""], "own_skus": ["M1"]})", refusal},
      {R"({"on": true, "skus": "F1"})", refusal},
  };
  for (const auto& c : refusals) EXPECT_EQ(post_detail("/api/stock_alert/ack", c.body), c.detail) << c.body;

  // Returns the number of alerts that the route reports as changed, which the steps below add up
  // from one shared state.
  auto changed = [&](const char* body) {
    auto a = app.post("/api/stock_alert/ack", body);
    EXPECT_EQ(a.status, 200) << body << " " << a.body;
    return app.json_of(a)["changed"].get<int>();
  };
  // The steps build on each other. M1 is acknowledged, then F1 ("nope" has no alert and is not
  // counted), then M1 is taken back. That leaves F1 as the one acknowledged alert before the calls
  // with `all`.
  EXPECT_EQ(changed(R"({"on": true, "skus": [], "own_skus": ["M1"]})"), 1);
  EXPECT_EQ(changed(R"({"on": true, "skus": ["F1", "nope"]})"), 1);
  EXPECT_EQ(changed(R"({"on": false, "own_skus": ["M1"]})"), 1);
  // All: only the kinds shown now (FBA by default).
  EXPECT_EQ(changed(R"({"on": true, "all": true})"), 1);
  // F1 and F2 are both acknowledged by now, the call before having changed F2 alone. M1 is of the
  // kind not shown and stays out of both counts.
  EXPECT_EQ(changed(R"({"on": false, "all": true})"), 2);
  app.set(std::string(profit::inventory::SHOW_KEY), "both");
  EXPECT_EQ(changed(R"({"on": true, "all": true})"), 3);
}

TEST_F(NoticeRoutes, DuringAnIngestTheIntakeRowsTakeTheirBusyForm) {
  {
    auto con = app.con();
    // A failed step is stored by hand in the sync health setting, so no real intake has to fail.
    con.exec(R"(INSERT INTO app_setting (key, value) VALUES ('sync_health',
      '{"steps":{"files":{"st":"error","at":"2026-01-01T00:00:00+00:00","since":"2026-01-01T00:00:00+00:00","n":1,"cls":"other","msg":"x"}}}'))");
  }
  // With this plan the stored failure is the one intake row; the row for missing credentials that
  // other tests meet does not appear.
  app.plan("file", "file");
  auto p = panel();
  ASSERT_EQ(p["sync"]["n"], 1);
  EXPECT_EQ(p["sync"]["items"][0]["kind"], "fail");
  EXPECT_EQ(p["sync"]["new"], true);
  bool held = false;
  auto child = sorimo_test::hold_ingest_lock(&held);
  // Without the lock the next panel would be the same as the last one, so the test stops here if
  // it was not taken.
  ASSERT_TRUE(held);
  p = panel();
  EXPECT_EQ(p["busy"], true);
  EXPECT_EQ(p["sync"]["n"], 0);
  EXPECT_EQ(p["auto_open"], false);
  // Marking rows as seen still succeeds while the ingest holds its lock.
  EXPECT_EQ(post_detail("/api/notices/seen", R"({"sync_sig": ["a"]})", 200), R"({"ok":true})");
}

TEST_F(NoticeRoutes, AFailingIntakePartLeavesTheRestStanding) {
  fetched(feed());
  app.plan("file", "file");
  {
    auto con = app.con();
    // Takes away a table that the intake rows are read from, so that part fails while the notices
    // can still be read.
    con.exec("DROP TABLE file_intake");
  }
  auto p = panel();
  EXPECT_EQ(p["sync"], json({{"items", json::array()}, {"n", 0}, {"new", false}}));
  EXPECT_EQ(p["dev"]["items"].size(), 2u);
  // The two unread notices alone: the failed part counts 0, and this profile has no SKU that could
  // lack a cost.
  EXPECT_EQ(p["badge"], 2);
}

TEST_F(NoticeRoutes, TheTaxRowJoinsTheIntakeRowsAndABrokenOneIsLeftOut) {
  fetched(feed());
  app.plan("file", "file");
  {
    auto con = app.con();
    con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'グループ1');"
             "INSERT INTO sku (sku_id, product_id, seller_sku) VALUES (1, 1, 'A');"
             "INSERT INTO tax_change (sku_id, old_rate, new_rate, since, detected_at) VALUES (1, 0.08, 0.01, "
             "'2026-10-01', 'x')");
  }
  auto p = panel();
  const json& items = p["sync"]["items"];
  ASSERT_FALSE(items.empty());
  // The tax row is expected after the other intake rows. How many of those there are is left open,
  // so `n` is compared with the length of the list and not with a fixed number.
  const json& tax = items.back();
  EXPECT_EQ(tax["kind"], "tax");
  EXPECT_EQ(tax["go"], "taxcost");
  EXPECT_EQ(tax["seen"], false);
  EXPECT_EQ(p["sync"]["n"], static_cast<int>(items.size()));
  EXPECT_EQ(p["sync"]["new"], true);
  // Seen once: no longer new.
  ASSERT_EQ(app.post("/api/notices/seen", json({{"sync_sig", {tax["sig"]}}}).dump()).status, 200);
  // The signature posted was the one sent with the row, so the test does not depend on how it is
  // formed. Posting it back is what turns `seen` on and `new` off.
  p = panel();
  EXPECT_EQ(p["sync"]["items"].back()["seen"], true);
  EXPECT_EQ(p["sync"]["new"], false);
  // A source that cannot be read leaves only its own row out.
  {
    auto con = app.con();
    con.exec("DROP TABLE tax_change");
  }
  p = panel();
  for (const auto& r : p["sync"]["items"]) EXPECT_NE(r["kind"], "tax");
  EXPECT_EQ(p["dev"]["items"].size(), 2u);
}

}  // namespace
