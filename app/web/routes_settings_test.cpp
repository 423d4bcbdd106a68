// The settings screen's routes over real HTTP on a temporary profile: every value read with its
// default for a stored text it cannot use, and the save walked key by key in its fixed order, with
// its refusals, the plan check of the shown stock and the system schedule before the background switch.
#include "app/web/routes_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/core/timez.hpp"
#include "app/ingest/inventory.hpp"
#include "app/platform/os_kind.hpp"
#include "app/platform/process_runner.hpp"
#include "app/runs/schedule.hpp"
#include "app/web/routes_testing.hpp"

namespace {

using nlohmann::json;

// Runs the routes with a fake process runner in place of the global one, so a test can see whether
// a save started a system command. The runner is installed after the members are built and removed
// before they are destroyed, so the global pointer does not outlive the object it points to.
class SettingsRoutes : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_process_runner(&runner); }
  void TearDown() override { platform::set_process_runner(nullptr); }
  json settings() { return app.json_of(app.get("/api/settings")); }

  platform::FakeProcessRunner runner;
  webtest::App app;
};

TEST_F(SettingsRoutes, AnEmptyProfileReadsEveryDefault) {
  const json s = settings();
  // Compared as JSON, so the types count too: the interval must be the number 15 and not the text
  // "15". An empty profile is on the API plan for both sources.
  const json want = {
      {"auto_on_start", true},        {"group_ask_on_start", true},      {"auto_bg", false},
      {"show_units", true},           {"prod_list_open", true},          {"quick_auto_min", 15},
      {"acct_close_month", 12},       {"acct_close_day", 0},             {"inv_window_days", 30},
      {"inv_alert_days", 15},         {"acct_journal_mode", "month"},    {"acct_period_unit", "month"},
      {"acct_settle_cols", "settlement"}, {"sum_range", "yesterday"},    {"inv_scope", "fulfillable"},
      {"inv_show", "fba"},            {"acct_software", "freee"},        {"freee_issue_rule", "month_end"},
      {"freee_partner", "Amazon"},    {"ad_tax_pct", 10},                {"freee_map_saved", false},
      {"last_success", nullptr},      {"plan", {{"sp", "api"}, {"ads", "api"}}},
  };
  // Walks the expected keys only, so an entry added to the answer does not fail here until it is
  // listed above.
  for (const auto& [key, value] : want.items()) EXPECT_EQ(s[key], value) << key;
  // For these three only the JSON type is pinned, not the value.
  EXPECT_TRUE(s["notice_on"].is_boolean());
  EXPECT_TRUE(s["notice_available"].is_boolean());
  EXPECT_TRUE(s["auto_reason"].is_string());
}

// Pairs usable texts with unusable ones for the same key. An unusable number falls back to the
// default and is not clamped to the nearest bound: a close day of 29 reads as 0, not 28. A close
// month of 13 reads as 12 because 12 is the default.
TEST_F(SettingsRoutes, StoredValuesReadAsTheyAreOrAsTheirDefault) {
  struct Case {
    const char* key;
    const char* stored;
    json want;
  } cases[] = {
      {"quick_auto_min", "20", 15},        {"quick_auto_min", "abc", 15},      {"quick_auto_min", "0", 0},
      {"quick_auto_min", "30", 30},        {"acct_close_day", "29", 0},        {"acct_close_day", "28", 28},
      {"acct_close_month", "13", 12},      {"acct_close_month", "3", 3},       {"inv_show", "x", "fba"},
      {"inv_show", "both", "both"},        {"inv_window_days", "45", 30},      {"inv_window_days", "90", 90},
      {"inv_alert_days", "0", 15},         {"inv_alert_days", "90", 90},       {"freee_partner", "", "Amazon"},
      {"freee_partner", "楽天", "楽天"},    {"sum_range", "d90", "yesterday"},   {"sum_range", "d7", "d7"},
      {"acct_software", "excel", "freee"}, {"acct_software", "mf", "mf"},      {"auto_on_start", "yes", false},
      {"auto_on_start", "0", false},       {"prod_list_open", "no", true},     {"prod_list_open", "0", false},
      {"show_units", "0", false},          {"auto_bg", "1", true},             {"freee_issue_rule", "x", "month_end"},
      {"acct_journal_mode", "payout", "payout"}, {"acct_settle_cols", "week", "settlement"},
  };
  for (const auto& c : cases) {
    app.set(c.key, std::string(c.stored));
    EXPECT_EQ(settings()[c.key], c.want) << c.key << " = " << c.stored;
    // Clears the key again, so the next case starts without it.
    app.set(c.key, std::nullopt);
  }
  // The answer carries only whether a time is stored, not the time itself.
  app.set("freee_map_saved_at", std::string("2026-01-02T03:04:05+00:00"));
  EXPECT_TRUE(settings()["freee_map_saved"]);
}

// The cases run in order on one profile and build on each other. The A%00B case expects the name
// saved by an earlier one, and the last case expects the interval 0 saved just before it, so
// moving or removing a case can break later ones.
TEST_F(SettingsRoutes, SavingWritesKeyByKeyAndStopsAtTheFirstRefusal) {
  // The longest name accepted. One case wraps it in ASCII and full-width spaces that trimming
  // removes, the next adds one letter to reach 256 and is refused.
  const std::string partner255(255, 'p');
  struct Case {
    std::string query;
    int status;
    std::string detail;                                 // of a refusal
    // An empty optional means the key must be absent. An empty map checks nothing about the
    // storage for that case.
    std::map<std::string, std::optional<std::string>> stored;  // afterwards
  } cases[] = {
      {"auto_on_start=false&acct_close_month=13", 400, "決算月は 1〜12 で指定してください",
       {{"auto_on_start", "0"}, {"acct_close_month", std::nullopt}}},
      {"acct_journal_mode=payout&acct_period_unit=settlement&acct_close_month=3&acct_close_day=28"
       "&acct_settle_cols=month&sum_range=d30&prod_list_open=0&notice_on=0",
       200, "",
       {{"acct_journal_mode", "payout"}, {"acct_period_unit", "settlement"}, {"acct_close_month", "3"},
        {"acct_close_day", "28"}, {"acct_settle_cols", "month"}, {"sum_range", "d30"},
        {"prod_list_open", "0"}, {"notice_on", "0"}}},
      {"acct_journal_mode=day", 400, "入れ方は month（月に1回）か payout（入金ごと）です", {}},
      {"acct_period_unit=week", 400, "会計の単位は month（月）か settlement（締め期間）です", {}},
      {"acct_close_day=29", 400, "決算日は 末日 か 1〜28日 で指定してください", {}},
      {"acct_settle_cols=x", 400, "列は settlement（締め期間ごと）か month（月ごと）です", {}},
      {"sum_range=d90", 400, "アプリを開いたときの期間は 今日／昨日／過去7日／過去30日 から選んでください", {}},
      {"inv_scope=all", 400, "在庫の範囲は 販売可能のみ／＋納品中／＋注文処理中 から選んでください", {}},
      {"inv_window_days=45", 400, "残り日数の期間は 7日／14日／30日／60日／90日 から選んでください",
       {{"inv_window_days", std::nullopt}}},
      {"inv_alert_days=91", 400, "色とお知らせで知らせる残り日数は 1〜90日で指定してください", {}},
      {"inv_show=x", 400, "表示する在庫は FBA在庫だけ／自社在庫だけ／両方 から選んでください", {}},
      {"inv_scope=inbound&inv_window_days=14&inv_alert_days=7&inv_show=both", 200, "",
       {{"inv_scope", "inbound"}, {"inv_window_days", "14"}, {"inv_alert_days", "7"}, {"inv_show", "both"}}},
      {"freee_partner=%20%20" + partner255 + "%E3%80%80", 200, "", {{"freee_partner", partner255}}},
      {"freee_partner=" + partner255 + "q", 400, "取引先は255文字までです", {{"freee_partner", partner255}}},
      {"freee_partner=%20%20", 400, "取引先を入れてください（freeeに書く名前です）", {}},
      {"freee_partner=A%00B", 400, "取引先に使えない文字があります: 制御文字（U+0000）（freeeのファイルに書けません）",
       {{"freee_partner", partner255}}},
      {"freee_partner=A%1BB", 400, "取引先に使えない文字があります: 制御文字（U+001B）（freeeのファイルに書けません）", {}},
      {"freee_partner=A%7FB", 400, "取引先に使えない文字があります: 制御文字（U+007F）（freeeのファイルに書けません）", {}},
      {"freee_partner=A%09B", 400, "取引先に使えない文字があります: 制御文字（U+0009）（freeeのファイルに書けません）", {}},
      {"freee_partner=A%C2%85B", 400, "取引先に使えない文字があります: 制御文字（U+0085）（freeeのファイルに書けません）", {}},
      {"freee_partner=A%FFB", 400,
       "取引先に使えない文字があります: 文字として読めないバイト（0xFF）（freeeのファイルに書けません）", {}},
      {"freee_issue_rule=first", 400, "発生日は month_end（月末）か last_payout（最後の入金日）です", {}},
      {"acct_software=excel", 400, "会計ソフトは freee／yayoi（弥生）／mf（マネーフォワード）です", {}},
      {"quick_auto_min=10", 400, "売上の自動更新の間隔は しない／5分／15分／30分 から選んでください",
       {{"quick_auto_min", std::nullopt}}},
      {"freee_issue_rule=last_payout&acct_software=yayoi&quick_auto_min=0&show_units=0&group_ask_on_start=0", 200,
       "",
       {{"freee_issue_rule", "last_payout"}, {"acct_software", "yayoi"}, {"quick_auto_min", "0"},
        {"show_units", "0"}, {"group_ask_on_start", "0"}}},
      // A refusal late in the order keeps what came before it, whatever the order of the address.
      {"quick_auto_min=7&sum_range=today&acct_close_day=0", 400,
       "売上の自動更新の間隔は しない／5分／15分／30分 から選んでください",
       {{"sum_range", "today"}, {"acct_close_day", "0"}, {"quick_auto_min", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The query is appended as written, so the table must hold it percent-encoded; %FF is how a
    // byte that is not valid UTF-8 gets to the route.
    const auto a = app.post("/api/settings?" + c.query);
    EXPECT_EQ(a.status, c.status) << a.body;
    const json body = app.json_of(a);
    // A save must answer exactly what a GET would return right after it, which catches a value
    // that is echoed but not stored.
    if (c.status == 200) {
      EXPECT_EQ(body, settings()) << "the answer is the settings after the save";
    } else {
      EXPECT_EQ(body["detail"], c.detail);
    }
    for (const auto& [key, value] : c.stored) EXPECT_EQ(app.setting(key), value) << key;
  }
  // The refusals after these two saves must have left them in place.
  EXPECT_EQ(settings()["freee_partner"], partner255);
  EXPECT_EQ(settings()["inv_show"], "both");
}

TEST_F(SettingsRoutes, OwnStockNeedsTheApiPlan) {
  // Only the sp source decides here; ads stays on the API plan to show that it does not help.
  app.plan("file", "api");
  for (const char* show : {"own", "both"}) {
    const auto a = app.post(std::string("/api/settings?inv_show=") + show);
    EXPECT_EQ(a.status, 400) << show;
    EXPECT_EQ(app.json_of(a)["detail"], "ファイルのプランでは自社在庫を取りません（FBA在庫だけを出します）");
    // The plan is checked before the write, so the key stays absent instead of being saved and
    // ignored.
    EXPECT_EQ(app.setting("inv_show"), std::nullopt);
  }
  // The default view passes under the file plan, and it is stored explicitly even though an absent
  // key would read the same.
  EXPECT_EQ(app.post("/api/settings?inv_show=fba").status, 200);
  EXPECT_EQ(app.setting("inv_show"), "fba");
  EXPECT_EQ(settings()["plan"], json({{"sp", "file"}, {"ads", "api"}}));
}

TEST_F(SettingsRoutes, TheBackgroundSwitchFollowsTheSystemSchedule) {
  // On the Mac switching the schedule on is refused, which gives this test its failure without any
  // scripted command.
  platform::ScopedOsKind mac(platform::OsKind::mac);
  // auto_bg is handled last, so auto_on_start is already stored when the refusal comes.
  const auto refused = app.post("/api/settings?auto_on_start=0&auto_bg=true");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(app.json_of(refused)["detail"], std::string(runs::schedule::REFUSED_TEXT));
  EXPECT_EQ(app.setting("auto_on_start"), "0") << "saved before the switch";
  // Neither the switch nor the version may be written when the system did not follow.
  EXPECT_EQ(app.setting("auto_bg"), std::nullopt);
  EXPECT_EQ(app.setting("schedule_ver"), std::nullopt);
  EXPECT_FALSE(settings()["auto_bg"]);

  // Switching off succeeds on the same system, and the version is stored with it although nothing
  // was scheduled.
  const auto off = app.post("/api/settings?auto_bg=0");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(app.setting("auto_bg"), "0");
  EXPECT_EQ(app.setting("schedule_ver"), std::string(runs::schedule::SCHEDULE_VER));
  EXPECT_TRUE(runner.calls().empty()) << "the Mac has no tasks to remove";
}

// Shows that saving a stock setting updates the alert state in the same request, with no new stock
// or sales arriving in between. The data is written in an inner block, so its connection and
// statement are closed before the first request.
TEST_F(SettingsRoutes, AStockSettingReJudgesTheLowStockAlerts) {
  {
    // SKU A: 10 in stock, 30 sold over the last 30 days, so 10 days left.
    auto con = app.con();
    con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'グループ1');"
             "INSERT INTO sku (sku_id, product_id, seller_sku) VALUES (1, 1, 'A')");
    ingest::inventory::Row r;
    r.seller_sku = "A";
    r.fulfillable = 10;
    r.taken_at_utc = core::iso_utc();
    ingest::inventory::store(con, {r}, r.taken_at_utc);
    // Sales are dated back from the local date, so the test holds on whatever day it runs. The
    // loop starts at one day ago and leaves today without sales.
    const auto today = std::chrono::sys_days(core::local_today());
    // Ten orders of 3 units make the 30 sold. Over the default window of 30 days that is 1 a day,
    // and 10 in stock last 10 days.
    SQLite::Statement q(con,
                        "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, "
                        "order_status, fulfillment_channel, marketplace_id) "
                        "VALUES (?, '1', 'A', ?, 3, 'Shipped', 'Amazon', 'A1VC38T7YXB528')");
    for (int d = 1; d <= 10; ++d) {
      // The day number makes each order id distinct, since the item id is the same in all the
      // rows.
      q.bind(1, "250-" + std::to_string(d));
      q.bind(2, core::format_date(today - std::chrono::days(d)));
      q.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      q.reset();
    }
  }
  // Opens a connection for each count, so it reads what the request before it committed.
  auto firing = [&] {
    auto con = app.con();
    return con.execAndGet("SELECT COUNT(*) FROM stock_alert_state WHERE seller_sku = 'A' AND state = 'firing'").getInt();
  };
  // With 10 days left and a limit of 5 the item is not low, so the first save must not raise an
  // alert.
  ASSERT_EQ(app.post("/api/settings?inv_alert_days=5").status, 200);
  EXPECT_EQ(firing(), 0);
  ASSERT_EQ(app.post("/api/settings?inv_alert_days=20").status, 200);
  EXPECT_EQ(firing(), 1) << "10 days left is within 20";
  // A save without a stock setting must leave the alert as it was.
  ASSERT_EQ(app.post("/api/settings?acct_close_month=4").status, 200);
  EXPECT_EQ(firing(), 1);
}

// Malformed text is answered with 422 before the first write, unlike a well-formed but refused
// value, which gets 400 after earlier keys may have been saved.
TEST_F(SettingsRoutes, MalformedOrAbsentParametersWriteNothing) {
  const json before = settings();
  const auto none = app.post("/api/settings");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(app.json_of(none), before);
  auto con = app.con();
  // Counts the rows of the whole table, so a stray write to a key that the test does not name
  // would show as well.
  const int rows = con.execAndGet("SELECT COUNT(*) FROM app_setting").getInt();
  // The bad value stands before the good one in the first query and after it in the second, so
  // neither position lets the month through. The third is a number but not a whole one.
  for (const char* query : {"auto_on_start=maybe&acct_close_month=3", "acct_close_month=3&quick_auto_min=five",
                            "acct_close_day=1.5"}) {
    const auto a = app.post(std::string("/api/settings?") + query);
    EXPECT_EQ(a.status, 422) << query;
  }
  EXPECT_EQ(con.execAndGet("SELECT COUNT(*) FROM app_setting").getInt(), rows);
  EXPECT_EQ(app.setting("acct_close_month"), std::nullopt);
}

}  // namespace
