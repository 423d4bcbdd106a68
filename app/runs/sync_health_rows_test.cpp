// The intake rows of the notices panel from a small migrated database: failures of the health
// record, missing credentials, stale data of API and file groups and the deadline rows, at chosen
// instants; and the seen list behind the panel's `new`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>

#include "app/ingest/fetch_records.hpp"
#include "app/platform/os_kind.hpp"
#include "app/runs/sync_health.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

using nlohmann::json;
using Keys = std::vector<std::string>;

// The parse result is dereferenced unchecked, so `iso` must be a readable instant; a typo in a
// test's time is undefined behaviour, not a failed expectation.
core::Instant at(const std::string& iso) { return core::parse_iso(iso)->utc; }

// Fixture that gives each test its own database, since gtest builds a new Rows per TEST_F. Within
// one test settings, marks and table rows persist, so a loop over cases has to overwrite what the
// previous case left behind.
class Rows : public ::testing::Test {
 protected:
  // `con` is opened on the path of `tmp`, which works only because `tmp` is declared first and is
  // therefore constructed first.
  Rows() : con(store::open_db(tmp.path(), [](const std::string&) {})) {}

  // Tests that don't call this run on the default plan, under which the API findings for both
  // orders and advertising appear.
  void plan(const char* sp, const char* ads) { store::save(con, json{{"sp", sp}, {"ads", ads}}); }
  void put(const std::string& key, const std::string& value) { store::set_setting(con, key, value); }
  // Writes a fetch mark, which the freshness findings read. The tests pass a full instant or a
  // bare date; an empty or unreadable value makes that source drop out of the findings.
  void mark(const std::string& key, const std::string& value) {
    ingest::set_mark(con, key, value);
  }
  // Failing entries {key: [cls, at, since, n, msg]} as the health record holds them.
  void failing(const std::vector<std::tuple<std::string, std::string, std::string, int, std::string>>& fails) {
    // Made an object explicitly: a default json is null, so failing({}) would store null steps
    // instead of the empty set that clears earlier failures.
    json steps = json::object();
    // One instant fills both `at` and `since`, even for n = 2, so the instant given in a case is
    // also the one expected inside the row's signature.
    for (const auto& [key, cls, when, n, msg] : fails)
      steps[key] = {{"st", "error"}, {"at", when}, {"since", when}, {"n", n}, {"cls", cls}, {"msg", msg}};
    // Stores the whole record anew, so each call discards the failures set by the one before it.
    put(std::string(runs::HEALTH_KEY), json{{"steps", steps}}.dump());
  }
  // Calls items() with an explicit mode, "direct" by default, so the result doesn't depend on what
  // _auth_mode would answer on the machine running the tests.
  json rows(const std::string& now, const Keys& missing = {}, bool busy = false, const char* mode = "direct",
            std::optional<std::string> guide_ads = std::nullopt) {
    // The dump and parse turn the ordered_json answer into plain json, the type the helpers and
    // comparisons here work with.
    return json::parse(runs::items(con, at(now), missing, busy, std::string(mode), guide_ads).dump());
  }
  // "kind|sig" of each row.
  std::vector<std::string> kinds(const json& rs) {
    // Joining both fields lets one comparison check the number, order, kind and signature of the
    // rows. A row without a signature shows as a bare "missing|".
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r["kind"].get<std::string>() + "|" + r["sig"].get<std::string>());
    return out;
  }
  // Makes orders and settlement current so that no stale row gets into a test about something
  // else. Advertising marks are not touched; while they are unset, advertising gives no finding.
  void fresh_marks(const std::string& now) {
    mark("order", now);
    mark("settlement", now);
  }

  // Must stay above `con`: members are destroyed in reverse order, so the connection closes before
  // the temporary database goes away.
  store::testing::TempDb tmp;
  SQLite::Database con;
};

using V = std::vector<std::string>;

TEST_F(Rows, AuthenticationRowsFollowTheLastCredentialSave) {
  fresh_marks("2026-03-10T00:00:00Z");
  failing({{"orders", "auth_sp", "2026-03-09T10:00:00+00:00", 1, "401"}});
  auto rs = rows("2026-03-10T01:00:00Z");
  // The signature carries the failure's `since`, so it stays the same on later runs while the same
  // failure lasts.
  ASSERT_EQ(kinds(rs), V({"auth|auth:2026-03-09T10:00:00+00:00"}));
  EXPECT_EQ(rs[0]["go"], "conn");
  EXPECT_EQ(rs[0]["title"],
            "SP-API（注文・在庫など）の認証が通りませんでした。シークレットの期限切れ（180日）や取り消しが考えられます。"
            "入れ直すと、取れなかった分は次の取り込みで自動で取り戻します");
  // Same record, other mode: under the relay the advice is to link again, because there is no
  // secret for the user to re-enter.
  auto relay = rows("2026-03-10T01:00:00Z", {}, false, "relay");
  EXPECT_EQ(relay[0]["title"], "［設定］→［連携］の［連携し直す］を押してください。取れなかった分は、次の取り込みで自動で取り戻します");

  // A save one hour after the 10:00 failure hides the row, as the failure says nothing about the
  // new credentials; the 09:00 save below is older than the failure and leaves the row in place.
  put("credentials_saved_at", "2026-03-09T11:00:00+00:00");
  EXPECT_EQ(kinds(rows("2026-03-10T01:00:00Z")), V{}) << "saved after the failure";
  put("credentials_saved_at", "2026-03-09T09:00:00+00:00");
  EXPECT_EQ(kinds(rows("2026-03-10T01:00:00Z")), V({"auth|auth:2026-03-09T10:00:00+00:00"}));

  // Both classes failing: SP named first; the relay wording adds the advertising sentence.
  put("credentials_saved_at", "");
  // Two failures make one row. Its signature takes 08:00, the earlier of the two instants,
  // although that belongs to advertising and the title names SP first.
  failing({{"ads_product", "auth_ads", "2026-03-09T08:00:00+00:00", 1, ""},
           {"orders", "auth_sp", "2026-03-09T10:00:00+00:00", 1, ""}});
  rs = rows("2026-03-10T01:00:00Z");
  EXPECT_EQ(kinds(rs), V({"auth|auth:2026-03-09T08:00:00+00:00"}));
  EXPECT_TRUE(rs[0]["title"].get<std::string>().starts_with("SP-API（注文・在庫など）と広告APIの認証が"));
  relay = rows("2026-03-10T01:00:00Z", {}, false, "relay");
  EXPECT_NE(relay[0]["title"].get<std::string>().find("広告APIの認証も通りませんでした。"), std::string::npos);

  // Switching SP to files leaves the old SP failure behind; the advertising one still counts.
  plan("file", "api");
  mark("order", "");
  rs = rows("2026-03-10T01:00:00Z");
  ASSERT_FALSE(rs.empty());
  // Nothing has been read from files yet, so a file_never row would also apply; the authentication
  // problem ranks before it.
  EXPECT_EQ(rs[0]["kind"], "auth");
  EXPECT_TRUE(rs[0]["title"].get<std::string>().starts_with("広告APIの認証が"));
  // With only the SP failure on record and SP read from files, the entry is ignored and the next
  // problem in the order comes up.
  failing({{"orders", "auth_sp", "2026-03-09T10:00:00+00:00", 1, ""}});
  EXPECT_EQ(rows("2026-03-10T01:00:00Z")[0]["kind"], "file_never") << "no authentication row under files";
}

TEST_F(Rows, FailureRowsPickTheFirstStepAndWaitForRepeatedNetworkFailures) {
  // Current marks keep stale rows out, so an empty result means that the failure itself was held
  // back.
  fresh_marks("2026-03-10T00:00:00Z");
  // One health record and the intake row it should give. Classes `net` and `relay` need n to reach
  // NET_REPEAT (2), so n = 1 gives no row; class `other` shows at n = 1.
  struct Case {
    const char* what;
    // Order in the list has no effect on the choice: compute is listed before orders, yet orders
    // is reported, and the remaining failure is only counted in the title.
    std::vector<std::tuple<std::string, std::string, std::string, int, std::string>> fails;
    V want;
    // `title` starts with the first line of the message, trimmed: "  timeout\nsecond line" becomes
    // "timeout". `go` is "quick" for a failed step but "sync" for the run itself and for a relay
    // failure.
    std::string text, title, go;
  } cases[] = {
      {"one network failure", {{"inventory", "net", "2026-03-09T00:00:00+00:00", 1, "timeout"}}, V{}, "", "", ""},
      {"the second network failure",
       {{"inventory", "net", "2026-03-08T00:00:00+00:00", 2, "  timeout\nsecond line"}},
       V({"fail|fail:inventory:2026-03-08T00:00:00+00:00"}),
       "取り込みに失敗しました（FBA在庫）",
       "timeout\n次の取り込みで自動でやり直します。押すと今すぐやり直します",
       "quick"},
      {"orders and compute",
       {{"compute", "other", "2026-03-09T00:00:00+00:00", 1, ""}, {"orders", "other", "2026-03-09T01:00:00+00:00", 1, "boom"}},
       V({"fail|fail:orders:2026-03-09T01:00:00+00:00"}),
       "取り込みに失敗しました（注文明細）",
       "boom\nほかに 1つの段も失敗しています\n次の取り込みで自動でやり直します。押すと今すぐやり直します",
       "quick"},
      {"the run itself comes first",
       {{"catalog", "other", "2026-03-09T00:00:00+00:00", 1, ""}, {"run", "other", "2026-03-09T00:00:00+00:00", 1, ""}},
       V({"fail|fail:run:2026-03-09T00:00:00+00:00"}),
       "取り込みに失敗しました",
       "ほかに 1つの段も失敗しています\n次の取り込みで自動でやり直します。押すと今すぐやり直します",
       "sync"},
      {"compute alone", {{"compute", "other", "2026-03-09T00:00:00+00:00", 1, ""}},
       V({"fail|fail:compute:2026-03-09T00:00:00+00:00"}), "数字の計算に失敗しました",
       "次の取り込みで自動でやり直します。押すと今すぐやり直します", "quick"},
      {"an unknown key", {{"nonsense", "other", "2026-03-09T00:00:00+00:00", 1, ""}}, V{}, "", "", ""},
      {"a relay failure once", {{"orders", "relay", "2026-03-09T00:00:00+00:00", 1, ""}}, V{}, "", "", ""},
      {"a relay failure twice", {{"orders", "relay", "2026-03-08T00:00:00+00:00", 2, ""}},
       V({"relay|relay:2026-03-08T00:00:00+00:00"}), "連携サーバー側の問題で、Amazonのデータを取れていません",
       "お客様の操作は要りません。直りしだい、取れなかった分を自動で取り戻します", "sync"},
  };
  for (const auto& c : cases) {
    failing(c.fails);
    auto rs = rows("2026-03-10T01:00:00Z");
    EXPECT_EQ(kinds(rs), c.want) << c.what;
    // Skips the field checks when there is no row to index, or none was expected; the mismatch, if
    // there is one, was reported just above.
    if (rs.empty() || c.want.empty()) continue;
    EXPECT_EQ(rs[0]["text"], c.text) << c.what;
    EXPECT_EQ(rs[0]["title"], c.title) << c.what;
    EXPECT_EQ(rs[0]["go"], c.go) << c.what;
  }
}

TEST_F(Rows, MissingKeysMakeTheirOwnRows) {
  // Two advertising keys and no SP key: sales still come in, so the row counts two items and
  // speaks of advertising cost only.
  const std::vector<std::string> ads_keys{"ADS_CLIENT_ID", "ADS_PROFILE_ID"};
  // A set of missing keys and the wording it gives. In direct mode the two groups are counted
  // apart, so LWA_CLIENT_ID with ADS_CLIENT_ID reads as one and one. In relay mode the SP part
  // asks for the link without a count, and only advertising keys are numbered.
  struct Case {
    const char* what;
    Keys missing;
    const char* mode;
    std::string text, title;
  } cases[] = {
      {"unreadable", {"?"}, "direct", "認証情報のファイルを読めません",
       "パソコンや Windows のアカウントが変わったか、ファイルが壊れています。押すと 設定＞連携 を開きます。"
       "［読めないファイルをよけて、やり直す］を押してください"},
      {"advertising only", ads_keys, "direct", "広告APIの情報があと2項目 未登録です",
       "広告費だけが入りません（売上・在庫・会計は取り込んでいます）。押すと 設定＞連携 を開きます"},
      {"relay, not linked", {"OAUTH_REFRESH_TOKEN", "OAUTH_BINDING", "ADS_CLIENT_ID"}, "relay", "Amazonと連携してください",
       "押すと 設定＞連携 を開きます。［Amazonと連携］から連携します。広告APIの情報もあと1項目 未登録です"},
      {"direct", {"LWA_CLIENT_ID", "ADS_CLIENT_ID"}, "direct", "Amazonとの連携が設定されていません",
       "SP-APIの情報があと1項目 未登録です。広告APIの情報もあと1項目 未登録です。押すと 設定＞連携 を開きます"},
      {"direct, advertising keys in", {"LWA_CLIENT_ID", "LWA_CLIENT_SECRET"}, "direct",
       "Amazonとの連携が設定されていません", "SP-APIの情報があと2項目 未登録です。押すと 設定＞連携 を開きます"},
  };
  fresh_marks("2026-03-10T00:00:00Z");
  for (const auto& c : cases) {
    auto rs = rows("2026-03-10T01:00:00Z", c.missing, false, c.mode);
    // ASSERT, not EXPECT, because the lines below index the first row.
    ASSERT_EQ(rs.size(), 1u) << c.what;
    EXPECT_EQ(rs[0]["kind"], "missing");
    EXPECT_EQ(rs[0]["text"], c.text) << c.what;
    EXPECT_EQ(rs[0]["title"], c.title) << c.what;
    EXPECT_EQ(rs[0]["go"], "conn");
    EXPECT_EQ(rs[0]["sig"], "") << "a missing row never opens the panel";
  }
  // A missing SP key hides failures.
  failing({{"orders", "other", "2026-03-09T00:00:00+00:00", 1, ""}});
  // The orders failure would give a fail row by itself; without the SP key the missing row takes
  // the single intake place.
  EXPECT_EQ(kinds(rows("2026-03-10T01:00:00Z", {"LWA_CLIENT_ID"})), V({"missing|"}));
  // Switches the reported system for the rest of the test, so it has to come after the cases that
  // expect the Windows wording.
  platform::ScopedOsKind mac(platform::OsKind::mac);
  EXPECT_EQ(rows("2026-03-10T01:00:00Z", {"?"})[0]["title"],
            "パソコンや Mac のユーザーが変わったか、ファイルが壊れています。押すと 設定＞連携 を開きます。"
            "［読めないファイルをよけて、やり直す］を押してください");
}

TEST_F(Rows, MissingAdvertisingKeysLeaveTheAdvertisingFindingsOut) {
  // Orders 75 hours old, an advertising kind far behind, its keys missing.
  mark("order", "2026-03-07T00:00:00+00:00");
  // Settlement is current, which leaves orders as the only finding that can show: 75 hours is past
  // ORDER_STALE_H (72) and counts as 3 whole days.
  mark("settlement", "2026-03-10T00:00:00+00:00");
  mark("ads_sp", "2026-01-01");
  // A second advertising problem beside the old mark. Both must stay out while advertising keys
  // are missing, since fetching again couldn't repair them.
  failing({{"ads_product", "other", "2026-03-09T00:00:00+00:00", 1, ""}});
  auto rs = rows("2026-03-10T03:00:00Z", {"ADS_CLIENT_ID", "ADS_CLIENT_SECRET"});
  ASSERT_EQ(kinds(rs), V({"stale|stale:order=2026-03-07T00:00:00+00:00:3:"}));
  EXPECT_EQ(rs[0]["text"], "データが3日取れていません");
  // 00:00 UTC is shown as 9:00, Japan time. The missing advertising keys become a last line of
  // this title because the single intake row is already taken.
  EXPECT_EQ(rs[0]["title"],
            "注文：3/7 9:00 より後が取れていません\n押すと今すぐ取り込みます\n広告APIの情報もあと2項目 未登録です（設定＞連携）");
  EXPECT_EQ(rs[0]["go"], "sync");
  // With the keys present, the advertising failure and then its findings come back.
  EXPECT_EQ(kinds(rows("2026-03-10T03:00:00Z"))[0], "fail|fail:ads_product:2026-03-09T00:00:00+00:00");
  // Nothing else wrong: the advertising missing row itself.
  mark("order", "2026-03-10T00:00:00+00:00");
  // Marks are current again but the ads_product failure is still stored, so the next check also
  // shows that the missing-key row wins over that failure.
  mark("ads_sp", "2026-03-09");
  EXPECT_EQ(rows("2026-03-10T03:00:00Z", {"ADS_CLIENT_ID"})[0]["text"], "広告APIの情報があと1項目 未登録です");
}

TEST_F(Rows, StaleFindingsCountDaysAndTheDaysLeft) {
  // Today is 2026-06-10 in Japan (12:00).
  const std::string now = "2026-06-10T03:00:00Z";
  // Marks laid over a current state, and the row they give. Advertising is measured against
  // yesterday, June 9: a mark of June 7 is 2 days behind and silent, March 7 is 94 days behind and
  // on its last fetchable day, March 1 is 100 behind and partly lost.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> marks;  // over fresh orders and settlement
    // The signature holds stages, not day counts, so it doesn't change daily: 9 days gives 7,
    // while 21 and 94 both give 14. The last field is 7 when 3 or fewer days are left to fetch,
    // and empty when no limit is near. With several findings the text and signature follow the one
    // furthest behind, settlement at 86 days over orders at 4.
    std::string text, sig, title;                            // empty text: no row
  } cases[] = {
      {"orders 71 hours old", {{"order", "2026-06-07T04:00:00+00:00"}}, "", "", ""},
      {"orders 75 hours old", {{"order", "2026-06-07T00:00:00+00:00"}}, "データが3日取れていません",
       "stale:order=2026-06-07T00:00:00+00:00:3:", "注文：6/7 9:00 より後が取れていません\n押すと今すぐ取り込みます"},
      {"an old date mark", {{"order", "2026-05-20"}}, "データが21日取れていません", "stale:order=2026-05-20:14:",
       "注文：5/20 0:00 より後が取れていません\n押すと今すぐ取り込みます"},
      {"advertising 2 days behind", {{"ads_sp", "2026-06-07"}}, "", "", ""},
      {"advertising 94 days behind, 95 kept", {{"ads_sp", "2026-03-07"}},
       "データが94日取れていません（今日を過ぎると取れなくなる分があります）", "stale:ads_sp=2026-03-07:14:7",
       "広告費（スポンサープロダクト）：3/7 の分まで。今日を過ぎると取れなくなる分があります\n押すと今すぐ取り込みます"},
      {"advertising past its retention", {{"ads_camp", "2026-03-01"}},
       "データが100日取れていません（取れなくなった分があります）", "stale:ads_camp=2026-03-01:14:7",
       "広告費（キャンペーン単位）：3/1 の分まで。取れなくなった分があります\n押すと今すぐ取り込みます"},
      {"settlement 9 days", {{"settlement", "2026-06-01T00:00:00+00:00"}}, "データが9日取れていません",
       "stale:settlement=2026-06-01T00:00:00+00:00:7:", "支払明細：6/1 から確認できていません\n押すと今すぐ取り込みます"},
      {"settlement 86 days, orders 4 days",
       {{"settlement", "2026-03-16T00:00:00+00:00"}, {"order", "2026-06-06T00:00:00+00:00"}},
       "データが86日取れていません（あと3日で取れなくなる分があります）",
       "stale:settlement=2026-03-16T00:00:00+00:00:14:7",
       "注文：6/6 9:00 より後が取れていません\n支払明細：3/16 から確認できていません。あと3日で取れなくなる分があります\n"
       "押すと今すぐ取り込みます"},
      {"unreadable marks", {{"order", "soon"}, {"ads_sp", "2026-13-01"}, {"settlement", ""}}, "", "", ""},
  };
  for (const auto& c : cases) {
    // Marks outlive a pass of the loop, so all four are reset before the case's own values go on
    // top; the reverse order would wipe the case.
    fresh_marks(now);
    mark("ads_sp", "2026-06-09");
    mark("ads_camp", "2026-06-09");
    for (const auto& [k, v] : c.marks) mark(k, v);
    auto rs = rows(now);
    if (c.text.empty()) {
      EXPECT_EQ(kinds(rs), V{}) << c.what;
      continue;
    }
    // Several late sources still share one row, with a title line for each.
    ASSERT_EQ(rs.size(), 1u) << c.what;
    EXPECT_EQ(rs[0]["text"], c.text) << c.what;
    EXPECT_EQ(rs[0]["sig"], c.sig) << c.what;
    EXPECT_EQ(rs[0]["title"], c.title) << c.what;
  }
}

TEST_F(Rows, AccountingIsLateDaysAfterThePreviousMonthsDueDay) {
  fresh_marks("2026-06-10T00:00:00Z");
  // Without a stored Finances report there is no starting point, so accounting isn't called late.
  EXPECT_TRUE(runs::stale(con, at("2026-06-10T03:00:00Z")).empty()) << "no Finances fetch yet";
  // April is final, which makes May the month awaited next.
  con.exec("INSERT INTO raw_report (source, report_type, period_start, period_end, fetched_at, content_sha256) "
           "VALUES ('fin', 'finances', '2026-04-01', '2026-04', '2026-05-06T00:00:00+00:00', 'x')");
  // May is due on June 4th: late from the 7th.
  EXPECT_TRUE(runs::stale(con, at("2026-06-06T03:00:00Z")).empty());
  auto fs = runs::stale(con, at("2026-06-10T03:00:00Z"));
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].what, "acct");
  // Counted from the due day, not from the end of the grace period: June 10 less June 4 is 6, and
  // ACCT_GRACE_D (3) only decides when the finding begins.
  EXPECT_EQ(fs[0].days, 6);
  EXPECT_EQ(fs[0].anchor, "acct=2026-05");
  EXPECT_EQ(fs[0].line, "会計：5月の取引がまだ確定していません");
  con.exec("INSERT INTO raw_report (source, report_type, period_start, period_end, fetched_at, content_sha256) "
           "VALUES ('fin', 'finances', '2026-05-01', '2026-05', '2026-06-09T00:00:00+00:00', 'y')");
  EXPECT_TRUE(runs::stale(con, at("2026-06-10T03:00:00Z")).empty()) << "May final";
  plan("file", "api");
  // By July 20 the order and settlement marks are weeks old as well, so the empty result shows
  // that the plan drops all SP findings, not accounting alone.
  EXPECT_TRUE(runs::stale(con, at("2026-07-20T03:00:00Z")).empty()) << "SP from files";
}

TEST_F(Rows, DeadlineRowsCountWholeJapanDays) {
  // Saved 00:30 on 2026-01-11 in Japan.
  put("sp_secret_saved_at", "2026-01-10T15:30:00+00:00");
  // An instant, a mode and the deadline row due then. Days are Japan calendar days: 15:00 UTC on
  // June 9 is midnight of June 10, day 150, though only 149 days and 23.5 hours have passed since
  // the save.
  struct Case {
    const char* now;
    const char* mode;
    // The number ending the signature is a stage: 30 and 8 days left both give 30, 7 gives 7, and
    // 0 gives 0, so the panel counts as new again only at a change of stage.
    V want;
    std::string text;
  } cases[] = {
      {"2026-06-09T14:00:00Z", "direct", V{}, ""},  // day 149, late evening in Japan
      {"2026-06-09T15:00:00Z", "direct", V({"secret|secret:2026-01-10T15:30:00+00:00:30"}),
       "Amazonのシークレットの期限が近づいています（あと30日）"},  // day 150 from its midnight
      {"2026-07-02T00:00:00Z", "direct", V({"secret|secret:2026-01-10T15:30:00+00:00:30"}),
       "Amazonのシークレットの期限が近づいています（あと8日）"},
      {"2026-07-03T00:00:00Z", "direct", V({"secret|secret:2026-01-10T15:30:00+00:00:7"}),
       "Amazonのシークレットの期限が近づいています（あと7日）"},
      {"2026-07-09T15:00:00Z", "direct", V({"secret|secret:2026-01-10T15:30:00+00:00:0"}),
       "Amazonのシークレットの期限を過ぎているかもしれません"},  // day 180
      {"2026-07-09T15:00:00Z", "relay", V{}, ""},  // no re-authorisation base
  };
  for (const auto& c : cases) {
    // Marks move along with the case's instant; otherwise stale rows would join the deadline row
    // in the later cases.
    fresh_marks(c.now);
    auto rs = rows(c.now, {}, false, c.mode);
    EXPECT_EQ(kinds(rs), c.want) << c.now << " " << c.mode;
    if (!c.text.empty() && !rs.empty()) {
      // The deadline row comes last, after any intake row, hence back().
      EXPECT_EQ(rs.back()["text"], c.text) << c.now;
    }
  }

  // A bare date as base: August 1 2025 plus 330 days is June 27 2026, the first day with a
  // warning.
  put("sp_reauth_base_at", "2025-08-01");
  const std::string day329 = "2026-06-26T03:00:00Z", day330 = "2026-06-27T03:00:00Z", day366 = "2026-08-02T03:00:00Z";
  fresh_marks(day330);
  // `busy` is true here because an ingest in progress suppresses stale rows; by day 366 the marks
  // set above are 36 days old.
  EXPECT_EQ(kinds(rows(day329, {}, true, "relay")), V{});
  auto rs = rows(day330, {}, true, "relay");
  // 35 days are left (365 - 330), yet the stage is already 30: that is the first stage, used from
  // the start of the warning.
  ASSERT_EQ(kinds(rs), V({"reauth|reauth:2025-08-01:30"}));
  EXPECT_EQ(rs[0]["text"], "Amazonとの連携の更新（年1回）：あと35日");
  EXPECT_EQ(rs[0]["go"], "conn");
  EXPECT_EQ(rows(day366, {}, true, "relay")[0]["text"], "Amazonとの連携の更新（年1回）の期限を過ぎているかもしれません");
  EXPECT_EQ(kinds(rows(day366, {"OAUTH_REFRESH_TOKEN"}, false, "relay")), V({"missing|"})) << "not linked: no re-authorisation";

  // Busy with a failure on record and nothing missing: the deadline row alone.
  failing({{"orders", "other", "2026-06-25T00:00:00+00:00", 1, ""}});
  EXPECT_EQ(kinds(rows(day330, {}, true, "relay")), V({"reauth|reauth:2025-08-01:30"}));
  // The same instant once no ingest runs: the failure returns and stands before the deadline row.
  EXPECT_EQ(kinds(rows(day330, {}, false, "relay")),
            V({"fail|fail:orders:2026-06-25T00:00:00+00:00", "reauth|reauth:2025-08-01:30"}));
  // An authentication row hides the deadline row; files for SP drop it.
  failing({{"orders", "auth_sp", "2026-06-25T00:00:00+00:00", 1, ""}});
  EXPECT_EQ(kinds(rows(day330, {}, false, "relay")), V({"auth|auth:2026-06-25T00:00:00+00:00"}));
  failing({});
  plan("file", "file");
  // One successfully read file is enough to keep the file_never row away, so the empty result
  // below depends on the deadline row alone.
  con.exec("INSERT INTO file_intake (sha256, name, kind, taken_at, status) VALUES ('h', 'a.txt', 'order', 'x', 'ok')");
  EXPECT_EQ(kinds(rows(day330, {}, false, "relay")), V{});
}

TEST_F(Rows, FileRowsFollowTheWatchedFolder) {
  const std::string now = "2026-06-10T03:00:00Z";
  plan("file", "file");
  // Has no signature, so this row doesn't make the panel new.
  EXPECT_EQ(kinds(rows(now)), V({"file_never|"}));
  EXPECT_EQ(rows(now)[0]["go"], "files");
  plan("api", "file");
  fresh_marks(now);
  // The guide's answer "none" silences the advertising group; with "done" and still no file read,
  // the row appears.
  EXPECT_EQ(kinds(rows(now, {}, false, "direct", "none")), V{}) << "the seller does not advertise";
  EXPECT_EQ(kinds(rows(now, {}, false, "direct", "done")), V({"file_never|"}));

  plan("file", "file");
  // e1 is followed by a later success of the same kind, o1, and so is settled. e2 has no kind, and
  // nothing of that sort has succeeded since, so it is the error to report.
  con.exec("INSERT INTO file_intake (sha256, name, kind, taken_at, status, message) VALUES "
           "('e1', 'old.txt', 'order', '2026-06-01T00:00:00+00:00', 'error', '古い失敗'),"
           "('o1', 'good.txt', 'order', '2026-06-02T00:00:00+00:00', 'ok', NULL),"
           "('e2', 'ads.csv', NULL, '2026-06-03T00:00:00+00:00', 'error', '列が足りません')");
  auto rs = rows(now);
  ASSERT_EQ(kinds(rs), V({"file_fail|filerr:e2"}));
  EXPECT_EQ(rs[0]["text"], "ファイルを読み込めませんでした（ads.csv）");
  EXPECT_EQ(rs[0]["title"], "列が足りません");
  // A later success with an empty kind settles the error whose kind is NULL; if the two were
  // compared as different, e2 would stay on screen.
  con.exec("INSERT INTO file_intake (sha256, name, kind, taken_at, status) VALUES "
           "('o2', 'x.csv', '', '2026-06-04T00:00:00+00:00', 'ok')");
  EXPECT_EQ(kinds(rows(now)), V{}) << "no kind equals an empty kind; the order error is older than its ok";

  // Orders 4 days behind, advertising 2 behind yesterday, stock 8 days old; a transaction CSV
  // of March imported, May missing on the 10th.
  con.exec("INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, marketplace_id) "
           "VALUES ('o', 'i', 'A', '2026-06-06', 'm');"
           "INSERT INTO ads_daily (biz_date, campaign_id) VALUES ('2026-06-07', 'c');"
           "INSERT INTO inventory_snapshot (taken_at_utc, seller_sku) VALUES ('2026-06-01T16:00:00+00:00', 'A');"
           "INSERT INTO raw_report (source, report_type, period_end, fetched_at, content_sha256) "
           "VALUES ('csv', 'txn', '2026-03', 'x', 'z')");
  rs = rows(now);
  // Stock is furthest behind: 16:00 UTC on June 1 is June 2 in Japan, 8 days before June 10 and
  // over the limit of 7. Advertising is 2 days behind yesterday, under its limit of 3, and is left
  // out.
  ASSERT_EQ(kinds(rs), V({"file_stale|stale:file:inventory:7"}));
  EXPECT_EQ(rs[0]["text"], "FBA在庫レポートが8日入っていません（最後は6/2）");
  EXPECT_EQ(rs[0]["title"],
            "注文レポートが4日入っていません（最後は6/6）\nFBA在庫レポートが8日入っていません（最後は6/2）\n"
            "月次トランザクションレポートの5月分がまだ入っていません（最後は3月分）");
  auto fs = runs::file_stale(con, at(now));
  ASSERT_EQ(fs.size(), 3u);
  // The transaction file counts from FILE_TXN_DUE_DAY: the 10th less the 5th. The month wanted is
  // the previous one, May, although April is absent too.
  EXPECT_EQ(fs[2].days, 5);
  EXPECT_EQ(fs[2].wanted, "2026-05");
  // A month present in acct_frozen_month counts as delivered, just like an imported transaction
  // CSV.
  con.exec("INSERT INTO acct_frozen_month (ym, file_name, file_sha256, imported_at) VALUES ('2026-05', 'f', 's', 'x')");
  EXPECT_EQ(runs::file_stale(con, at(now)).size(), 2u) << "May came from the workbook";
  EXPECT_EQ(runs::file_stale(con, at("2026-07-04T03:00:00Z")).size(), 3u) << "orders, advertising and stock; June's file is not due before the 5th";
  EXPECT_EQ(runs::file_stale(con, at("2026-07-05T03:00:00Z")).size(), 4u);
}

TEST_F(Rows, PanelIsNewUntilTheSignaturesAreSeen) {
  fresh_marks("2026-03-10T00:00:00Z");
  // 171 days before the test's instant, past SECRET_WARN_D (150), so a deadline row joins the
  // failure row and the panel has two rows to mark separately.
  put("sp_secret_saved_at", "2025-09-20T00:00:00+00:00");
  failing({{"orders", "other", "2026-03-09T00:00:00+00:00", 1, ""}});
  auto p = json::parse(runs::panel(con, at("2026-03-10T01:00:00Z"), {}, false, std::string("direct")).dump());
  ASSERT_EQ(p["n"], 2);
  EXPECT_EQ(p["new"], true);
  EXPECT_EQ(p["items"][0]["seen"], false);
  // Only the first row is marked, which shows that `seen` is kept per signature and that one
  // unseen row is enough for `new`.
  runs::mark_seen(con, {p["items"][0]["sig"].get<std::string>()});
  p = json::parse(runs::panel(con, at("2026-03-10T01:00:00Z"), {}, false, std::string("direct")).dump());
  EXPECT_EQ(p["items"][0]["seen"], true);
  EXPECT_EQ(p["items"][1]["seen"], false);
  EXPECT_EQ(p["new"], true) << "the secret row is still new";
  runs::mark_seen(con, {p["items"][1]["sig"].get<std::string>()});
  EXPECT_EQ(runs::panel(con, at("2026-03-10T01:00:00Z"), {}, false, std::string("direct"))["new"], false);
  // A row without a signature never makes the panel new.
  p = json::parse(runs::panel(con, at("2026-03-10T01:00:00Z"), {"LWA_CLIENT_ID"}, false, std::string("direct")).dump());
  EXPECT_EQ(p["items"][0]["kind"], "missing");
  // The secret row's signature was marked above, so nothing unseen remains, and the missing row's
  // empty signature doesn't count.
  EXPECT_EQ(p["new"], false);
}

TEST_F(Rows, SeenListKeepsTheNewest) {
  std::vector<std::string> sigs;
  // Five more than SEEN_KEEP (30): the oldest, s0 to s4, fall out.
  for (int i = 0; i < 35; ++i) sigs.push_back("s" + std::to_string(i));
  runs::mark_seen(con, sigs);
  auto s = runs::seen(con);
  ASSERT_EQ(s.size(), 30u);
  EXPECT_EQ(s.front(), "s5");
  EXPECT_EQ(s.back(), "s34");
  // s10 moves to the end without growing the list and "new" makes 31, so one entry, s5, drops from
  // the front.
  runs::mark_seen(con, {"s10", "new"});
  s = runs::seen(con);
  ASSERT_EQ(s.size(), 30u);
  EXPECT_EQ(s.front(), "s6");
  EXPECT_EQ(std::vector<std::string>(s.end() - 2, s.end()), (std::vector<std::string>{"s10", "new"}));
  // An object, a list of numbers, a list with one non-text element and text that isn't JSON: a
  // single bad element discards the whole list instead of being skipped.
  for (const char* bad : {"{\"a\":1}", "[1,2]", "[\"a\",2]", "junk"}) {
    put(std::string(runs::SEEN_KEY), bad);
    EXPECT_TRUE(runs::seen(con).empty()) << bad;
  }
  runs::mark_seen(con, {"x"});
  EXPECT_EQ(runs::seen(con), std::vector<std::string>{"x"}) << "a damaged list is replaced";
}

}  // namespace
