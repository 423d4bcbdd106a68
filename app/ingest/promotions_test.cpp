/*
 * Drives the deal and coupon intake against a fake report server and a temporary database, then
 * compares whole tables as text. In the fixture tests the fake serves two reports, `run` takes
 * them through the client into `sale_period`, `promo_window` and `promo_window_product`, and the
 * helper queries flatten the result into one string. Tests of a single step hand JSON to the
 * readers or records to the save function and need no server. The expected strings pin wording,
 * rounding and ids exactly, so a change to a note or a log line must be made here too.
 */
#include "app/ingest/promotions.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/ingest/reports.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/platform/clock.hpp"
#include "tests/fakes/fake_promotions.hpp"
#include "tests/fakes/fake_reports.hpp"

namespace {

using store::testing::rows;
using json = nlohmann::json;
namespace pr = ingest::promotions;

// Each case holds both timestamps and the span they give. In the third, 16:00 UTC is 01:00 on July
// 2 in Japan and 18:00 UTC is 03:00 the same day, so the span is one day. In the fifth, the end
// less one second is 22:59:59 on July 1 in Japan, before the first day, and is raised to July 2.
TEST(PromotionDays, JapanTimeSpans) {
  struct Case {
    const char *start, *end, *first, *last;
  } cases[] = {
      {"2026-07-01T15:00:00Z", "2026-07-03T14:59:59Z", "2026-07-02", "2026-07-03"},
      {"2026-07-01T15:00:00Z", "2026-07-03T15:00:00Z", "2026-07-02", "2026-07-03"},  // end at midnight in Japan
      {"2026-07-01T16:00:00Z", "2026-07-01T18:00:00Z", "2026-07-02", "2026-07-02"},  // a few early hours
      {"2026-07-02T00:00:00+09:00", "2026-07-03T23:59:59.500+0900", "2026-07-02", "2026-07-03"},
      {"2026-07-01T15:00:00z", "2026-07-01T14:00:00Z", "2026-07-02", "2026-07-02"},  // last before first
      {"2026-07-01T15:00:00", "2026-07-03T15:00:00", "2026-07-01", "2026-07-03"},    // no zone: as written
      {"", "2026-07-03", "", "2026-07-03"},
      {"nonsense-text", "", "nonsense-t", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pr::_jst_span(c.start, c.end), std::make_pair(std::string(c.first), std::string(c.last)))
        << c.start << " " << c.end;
  }
}

// Member order matters: the connection opens the file of `tmp`, and `scoped` and `client` take the
// address of `clock`. Members are destroyed in reverse, so those users go before what they refer
// to.
class Promotions : public ::testing::Test {
 protected:
  store::testing::TempDb tmp;
  SQLite::Database con{store::open_db(tmp.path(), [](const std::string&) {})};
  platform::FakeClock clock;
  platform::ScopedClock scoped{&clock};
  fakes::FakeReports reports;
  // Takes its base address from the fake server, so requests stay local, and the fixture's clock,
  // so waiting is measured in fake time.
  ingest::ReportClient client{reports.base(), "A1VC38T7YXB528",
                            [] { return core::HttpHeaders{{"x-amz-access-token", "token"}}; }, {}, &clock};
  std::vector<std::string> logged;
  // Collects the lines for `logged_line`. The lambda captures `this`, so it may be used only while
  // the fixture lives.
  core::LogFn log = [this](const std::string& l) { logged.push_back(l); };

  void SetUp() override {
    // Two groups; the soap is sold under SKUs of both (the lower group id wins), the socks are only
    // in the cancelled coupon, the rice only as an unregistered SKU (a system row).
    con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'tea', 'お茶'), (2, 'goods', '雑貨')");
    // The spaces around B0CMUG0002 check trimming, as the expected external ids have none. The
    // soap is registered under group 2 before group 1, so taking the first SKU would give the
    // wrong group. The last SKU has an empty ASIN, which must map to nothing.
    con.exec("INSERT INTO sku (product_id, seller_sku, asin) VALUES "
             "(1, 'PK-TEA-001', 'B0CTEA0001'), (2, 'PK-MUG-002', ' B0CMUG0002 '), (2, 'PK-TWL-003', 'B0CTWL0003'), "
             "(2, 'PK-SOAP-04', 'B0CSOAP004'), (1, 'PK-SOAP-04B', 'B0CSOAP004'), (2, 'PK-BAG-005', 'B0CBAG0005'), "
             "(2, 'PK-PEN-006', 'B0CPEN0006'), (2, 'PK-SOX-008', 'B0CSOX0008'), (9997, 'PK-RICE-07', 'B0CRICE007'), (2, 'PK-EMPTY', '')");
  }
  pr::Result run() { return pr::ingest(con, client, log); }
  // Matches the whole line, leading spaces included.
  bool logged_line(const std::string& line) const {
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  }
  // Joins columns with "|" and rows with ";". The explicit order keeps the text independent of the
  // order in which rows were saved.
  std::string periods() {
    return rows(con, "SELECT product_id, start_date, end_date, sale_name, source, ext_id FROM sale_period "
                     "ORDER BY source, ext_id, product_id");
  }
  // The LEFT JOIN keeps a window that has no ASIN rows. The first revenue is the window's own
  // stored figure, not a sum over the ASINs, so the two can differ.
  std::string windows() {
    return rows(con, "SELECT w.window_id, kind, plm_id, name, start_date, end_date, w.revenue, "
                     "group_concat(p.asin || '=' || p.revenue, ',') FROM promo_window w "
                     "LEFT JOIN promo_window_product p ON p.window_id = w.window_id GROUP BY w.window_id ORDER BY 1");
  }
};

// Rows are counted per group rather than per deal: 10001 covers tea and mug and gives two rows,
// 10002 gives one, hence 3. CPN-A1 likewise gives two of the 4 coupon rows. The rice ASIN shows up
// only in the window of CPN-B2, because its SKU sits in a system row.
TEST_F(Promotions, ApprovedDealsAndCouponsOfAnyStatusBecomeSalePeriods) {
  fakes::serve_promotions(reports);
  // Taken before the run, because the filter bounds expected below are counted from the moment the
  // reports are requested, and waiting for them may move the clock.
  const auto now = core::now_utc();
  auto r = run();
  EXPECT_EQ(r.deals, 3u);
  EXPECT_EQ(r.coupons, 4u);
  EXPECT_FALSE(r.warn);
  // Deals only when approved (any letter case); every coupon, the cancelled one included, on
  // the groups of its ASINs; never a system row or an ASIN without group.
  EXPECT_EQ(periods(),
            "2|2026-04-26|2026-05-02|クーポン|coupon_api|CPN-A1:B0CBAG0005;"
            "1|2026-04-26|2026-05-02|クーポン|coupon_api|CPN-A1:B0CSOAP004;"
            "2|2026-05-17|2026-05-23|クーポン|coupon_api|CPN-B2:B0CPEN0006;"
            "2|2026-05-31|2026-06-06|クーポン|coupon_api|CPN-C3:B0CSOX0008;"
            "2|2026-04-25|2026-05-01|タイムセール|promotion_api|10001:B0CMUG0002;"
            "1|2026-04-25|2026-05-01|タイムセール|promotion_api|10001:B0CTEA0001;"
            "2|2026-05-07|2026-05-07|数量限定タイムセール|promotion_api|10002:B0CTWL0003");
  EXPECT_EQ(rows(con, "SELECT note FROM sale_period WHERE ext_id = '10001:B0CMUG0002'"),
            "Amazonの種類: 特選タイムセール（自分で作る最長14日のタイムセール）\n美濃焼 マグカップ ペア\n"
            "閲覧 640 / 販売 5個 / 売上 16,500円");  // 16500.5 rounds to even
  // A coupon without results still gets its figures, written as zeros.
  EXPECT_EQ(rows(con, "SELECT note FROM sale_period WHERE ext_id = 'CPN-C3:B0CSOX0008'"),
            "取り消したクーポン\n取得 3 / 使用 0 / 売上 0円");
  // Windows: approved deals and coupons that were not cancelled, with every ASIN.
  EXPECT_EQ(windows(),
            "coupon:CPN-A1|coupon|NULL|春の10%オフ|2026-04-26|2026-05-02|84120.0|B0CBAG0005=0.0,B0CSOAP004=0.0;"
            "coupon:CPN-B2|coupon|NULL|万年筆 500円オフ|2026-05-17|2026-05-23|70400.0|B0CPEN0006=0.0,B0CRICE007=0.0;"
            "deal:10001|deal|7f3e2a10-0000-4000-8000-000000000001|タイムセール|2026-04-25|2026-05-01|56100.5|"
            "B0CMUG0002=16500.5,B0CTEA0001=39600.0;"
            "deal:10002|deal|NULL|数量限定タイムセール|2026-05-07|2026-05-07|29760.0|B0CTWL0003=29760.0");
  EXPECT_TRUE(logged_line("  セール: 3件"));
  EXPECT_TRUE(logged_line("  クーポン: 4件"));
  // Both created before waiting, with their start filter 400 days back and 30 ahead.
  auto creates = reports.requests(fakes::ReportRoute::create);
  ASSERT_EQ(creates.size(), 2u);
  // Literal day counts instead of the header's constants, so changing LOOKBACK or AHEAD fails here
  // and has to be deliberate.
  const std::string from = core::api_ts(now - std::chrono::days(400)), to = core::api_ts(now + std::chrono::days(30));
  auto body0 = json::parse(creates[0].body), body1 = json::parse(creates[1].body);
  EXPECT_EQ(body0["reportType"], "GET_PROMOTION_PERFORMANCE_REPORT");
  // Compares the whole object, so an additional option would fail as well as a wrong bound.
  EXPECT_EQ(body0["reportOptions"], (json{{"promotionStartDateFrom", from}, {"promotionStartDateTo", to}}));
  EXPECT_EQ(body1["reportType"], "GET_COUPON_PERFORMANCE_REPORT");
  EXPECT_EQ(body1["reportOptions"], (json{{"couponStartDateFrom", from}, {"couponStartDateTo", to}}));
  // The range travels in the report options alone; the general start time of a report request must
  // stay absent.
  EXPECT_FALSE(body0.contains("dataStartTime"));
  // Looks at the log of all requests, not only the creates: if the first report were waited for
  // before the second was created, another route would stand at index 1.
  EXPECT_EQ(reports.requests()[0].route, fakes::ReportRoute::create);
  EXPECT_EQ(reports.requests()[1].route, fakes::ReportRoute::create);

  // The same reports again change nothing: no row, no update time, no revision.
  const std::string rev = rows(con, "SELECT value FROM app_setting WHERE key = 'promo_window_rev'");
  const std::string stamps = rows(con, "SELECT updated_at FROM promo_window ORDER BY 1");
  const std::string all = rows(con, "SELECT * FROM sale_period ORDER BY id");
  // Without this step a needless rewrite would store the same time again and the comparison of
  // `updated_at` could not notice it.
  clock.advance(std::chrono::hours(1));
  run();
  EXPECT_EQ(rows(con, "SELECT value FROM app_setting WHERE key = 'promo_window_rev'"), rev);
  EXPECT_EQ(rows(con, "SELECT updated_at FROM promo_window ORDER BY 1"), stamps);
  EXPECT_EQ(rows(con, "SELECT * FROM sale_period ORDER BY id"), all);
}

TEST_F(Promotions, SavedWindowsAskForTheFeeRebuild) {
  // A participation fee posted with the best deal's UUID lands on the deal's seven days.
  con.exec("INSERT INTO settlement_line (settlement_id, seq, order_id, amount_type, amount, posted_biz_date) "
           "VALUES ('S1', 1, '7f3e2a10-0000-4000-8000-000000000001', 'Deal Participation Fee', -7000, '2026-05-12')");
  fakes::serve_promotions(reports);
  auto r = run();
  EXPECT_FALSE(r.warn);
  // What was saved is counted, windows with no group's sale period among them.
  EXPECT_EQ(std::to_string(r.deal_windows) + "|" + std::to_string(r.coupon_windows),
            rows(con, "SELECT SUM(kind = 'deal'), SUM(kind = 'coupon') FROM promo_window"));
  // April 25 to May 1, both included, is seven days, and the fee of -7000 becomes a positive cost
  // of 7000 over them, although it was posted on May 12. DISTINCT counts a day once even if
  // several ASINs have a row on it; rounding hides the tiny errors of summing fractions.
  EXPECT_EQ(rows(con, "SELECT COUNT(DISTINCT biz_date), round(SUM(amount), 6), MIN(basis) FROM promo_cost_daily "
                      "WHERE target_kind = 'asin'"),
            "7|7000.0|セール手数料（セールのIDで割当）");
  // A failed rebuild is the result's warning; the reports stay saved.
  con.exec("DELETE FROM app_setting WHERE key = 'deal_fee_sig'");
  // Refuses this one key only, so the revision and other settings can still be written and the
  // failure stays inside the rebuild. The key was deleted just before, so no earlier value stands
  // in for the refused one.
  con.exec("CREATE TRIGGER no_sig BEFORE INSERT ON app_setting WHEN NEW.key = 'deal_fee_sig' "
           "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  r = run();
  EXPECT_EQ(r.warn, "セール費用の割り当てに失敗しました（RuntimeError: disk full）");
  // The sale periods were saved and counted although the rebuild failed after them.
  EXPECT_EQ(r.deals, 3u);
}

// Builds an approved deal as the report would hold it. The default times are July 2 and 3 in
// Japan. A `uuid` of nullopt leaves the field out, while an empty string writes it blank, and the
// readers have to cope with both.
json deal(std::string id, std::optional<std::string> uuid, std::vector<std::pair<std::string, double>> asins,
          std::string start = "2026-07-01T15:00:00Z", std::string end = "2026-07-03T14:59:59Z") {
  json d{{"promotionId", id}, {"type", "BEST_DEAL"}, {"status", "APPROVED"},
         {"startDateTime", start}, {"endDateTime", end}, {"includedProducts", json::array()}};
  if (uuid) d["plmPromotionId"] = *uuid;
  for (const auto& [a, r] : asins) d["includedProducts"].push_back({{"asin", a}, {"productRevenue", r}});
  return d;
}

std::string report(std::vector<json> deals) { return json{{"promotions", deals}}.dump(); }

// The first report gives the deal a UUID and two ASINs; the second has neither the UUID nor
// B0CZZZ0001. The window must keep both, taking over only what the second report does state.
TEST_F(Promotions, AWindowKeepsItsUuidAndItsAsins) {
  const std::string uuid = "7f3e2a10-aaaa-4000-8000-000000000009";
  // A byte that is no UTF-8 becomes U+FFFD; the rest of the report reads as usual.
  fakes::serve_promotions(reports, report({deal("20001", uuid, {{"B0CTEA0001", 100}, {"B0CZZZ0001", 50}})}),
                          "{\"coupons\": [{\"couponId\": \"K1\", \"name\": \"夏\xff\", \"status\": \"ACTIVE\", "
                          "\"startDateTime\": \"2026-07-01T15:00:00Z\", \"endDateTime\": \"2026-07-03T14:59:59Z\"}]}");
  run();
  EXPECT_EQ(rows(con, "SELECT name FROM promo_window WHERE window_id = 'coupon:K1'"), "夏\uFFFD");
  // Leaves only the deal for the `windows` comparison below. Deleting by hand does not touch the
  // revision.
  con.exec("DELETE FROM promo_window WHERE window_id = 'coupon:K1'");
  // 1 from the schema, then one for each report's changed windows.
  EXPECT_EQ(rows(con, "SELECT value FROM app_setting WHERE key = 'promo_window_rev'"), "3");
  fakes::serve_promotions(reports, report({deal("20001", std::nullopt, {{"B0CTEA0001", 120}})}), R"({"coupons": []})");
  run();
  // The window's revenue is the second report's 120, while B0CZZZ0001 keeps its old 50, so the
  // ASIN figures add up to 170 and not to the window's own.
  EXPECT_EQ(windows(), "deal:20001|deal|" + uuid + "|タイムセール|2026-07-02|2026-07-03|120.0|"
                       "B0CTEA0001=120.0,B0CZZZ0001=50.0");
  // Only the deal changed; the empty coupon report adds no step, so 3 becomes 4 and not 5.
  EXPECT_EQ(rows(con, "SELECT value FROM app_setting WHERE key = 'promo_window_rev'"), "4");
  // An ASIN outside every group still joins the window but gets no sale period.
  EXPECT_EQ(rows(con, "SELECT ext_id FROM sale_period"), "20001:B0CTEA0001");
}

// Calls the readers directly, with a group map of one ASIN. The three deals are known by UUID
// only, by nothing, and by promotion id only.
TEST(PromotionReaders, DealsWithoutPromotionIdAndSharedAsins) {
  const std::map<std::string, std::int64_t> groups{{"B0CTEA0001", 1}};
  const json r{{"promotions",
                {deal("", "7F3E2A10-BBBB-4000-8000-000000000001", {{"B0CTEA0001", 10}}),
                 deal(" ", std::nullopt, {{"B0CTEA0001", 10}}),  // neither id: skipped
                 deal("30003", "", {{" B0CTEA0001 ", 10}, {"", 5}})}}};
  auto periods = pr::_rows_from_promotions(r, groups);
  ASSERT_EQ(periods.size(), 2u);
  // Without a promotion id the UUID, in lower case, becomes the key behind "plm:". The same UUID
  // in another letter case therefore finds the same rows.
  EXPECT_EQ(periods[0].ext_id, "plm:7f3e2a10-bbbb-4000-8000-000000000001:B0CTEA0001");
  EXPECT_EQ(periods[1].ext_id, "30003:B0CTEA0001");
  auto wins = pr::_windows_from_promotions(r);
  ASSERT_EQ(wins.size(), 2u);
  EXPECT_EQ(wins[0].id, "plm:7f3e2a10-bbbb-4000-8000-000000000001");
  EXPECT_EQ(wins[1].id, "deal:30003");
  // A blank UUID must read as absent, not as an empty text that fee lines could be matched
  // against.
  EXPECT_FALSE(wins[1].plm);
  // The ASIN is trimmed and the entry with an empty ASIN is dropped.
  EXPECT_EQ(wins[1].asins, (std::map<std::string, double>{{"B0CTEA0001", 10}}));

  // Large counts read as plain digits in the notes.
  json big = deal("30004", std::nullopt, {});
  // Another type than the helper's best deal: here the expected note starts with the product name
  // and has no line about the deal type.
  big["type"] = "EVENT_DEAL";
  big["includedProducts"].push_back({{"asin", "B0CTEA0001"}, {"productName", "煎茶"}, {"productGlanceViews", 100000},
                                     {"productUnitsSold", 2.5}, {"productRevenue", 1234567.5}});
  // General number formatting could turn 100000 into 1e+05, which the note must not show, while
  // 2.5 keeps its fraction. The revenue 1234567.5 lies halfway and goes to the even neighbour
  // 1,234,568, just as 16500.5 elsewhere goes down to 16,500.
  EXPECT_EQ(pr::_rows_from_promotions(json{{"promotions", {big}}}, groups).at(0).note,
            "煎茶\n閲覧 100000 / 販売 2.5個 / 売上 1,234,568円");
  const json coupons{{"coupons",
                      {{{"couponId", "K9"}, {"name", "冬"}, {"startDateTime", "2026-07-01T15:00:00Z"},
                        {"endDateTime", "2026-07-03T14:59:59Z"}, {"asins", {"B0CTEA0001"}},
                        {"clips", 1000000}, {"redemptions", 20000}, {"sales", 3e6}}}}};
  EXPECT_EQ(pr::_rows_from_coupons(coupons, groups).at(0).note, "冬\n取得 1000000 / 使用 20000 / 売上 3,000,000円");

  // A shared ASIN maps to the lowest group, whatever order the SKUs were registered in.
  store::testing::TempDb tmp;
  SQLite::Database con(store::open_db(tmp.path(), [](const std::string&) {}));
  // Group 5 is registered first, in both tables, so an answer of 3 can't come from insertion
  // order. The SKU of group 9998 checks that a system row stays out of the map.
  con.exec("INSERT INTO product (product_id, code, display_name) VALUES (5, 'a', 'A'), (3, 'b', 'B')");
  con.exec("INSERT INTO sku (product_id, seller_sku, asin) VALUES (5, 'X1', 'B0SHARED01'), (3, 'X2', 'B0SHARED01'), "
           "(9998, 'X3', 'B0SYSTEM01')");
  EXPECT_EQ(pr::_asin2product(con), (std::map<std::string, std::int64_t>{{"B0SHARED01", 3}}));
}

// Saves deals, puts manual names on their spans, then moves the deals by one day. A manual name
// without a group may follow only if no other period still holds the old span and no name stands
// on the new one.
TEST_F(Promotions, ManualNamesFollowAMovedPeriod) {
  auto p = [](std::int64_t g, std::string s, std::string e, std::string ext) {
    return pr::SalePeriod{g, s, e, "タイムセール", "promotion_api", ext, "note"};
  };
  pr::_save(con, {p(1, "2026-07-01", "2026-07-03", "40001:B0CTEA0001"), p(2, "2026-07-01", "2026-07-03", "40001:B0CMUG0002"),
                  p(1, "2026-08-01", "2026-08-03", "40002:B0CTEA0001"), p(1, "2026-09-01", "2026-09-03", "40003:B0CTEA0001"),
                  p(1, "2026-10-01", "2026-10-03", "40004:B0CTEA0001")});
  // The ASIN of the first deal left group 1 for group 2 meanwhile: the old row follows the span.
  con.exec("INSERT INTO sale_period (product_id, start_date, end_date, sale_name, source, ext_id) VALUES "
           "(2, '2026-07-01', '2026-07-03', 'タイムセール', 'promotion_api', '40001:B0CTEA0001')");
  // A NULL group marks a name for all groups. The July, August and September spans each meet a
  // different obstacle to moving; the manual row of group 1 is no all-group name and must stay in
  // any case.
  con.exec("INSERT INTO sale_period (product_id, start_date, end_date, sale_name, source) VALUES "
           "(NULL, '2026-07-01', '2026-07-03', 'プライムデー', 'manual'), "
           "(1, '2026-07-01', '2026-07-03', '一つのグループだけ', 'manual'), "
           "(NULL, '2026-08-01', '2026-08-03', '夏の催し', 'manual'), "
           "(NULL, '2026-08-01', '2026-08-03', '表の期間', 'excel_fill_color'), "
           "(NULL, '2026-09-01', '2026-09-03', '秋の催し', 'manual'), "
           "(NULL, '2026-09-02', '2026-09-03', 'もう付いた名前', 'manual')");
  // Hands over three of the five saved records. The mug's part of deal 40001 and the October deal
  // 40004 are left out and must keep their days.
  const auto n = pr::_save(con, {p(1, "2026-07-02", "2026-07-03", "40001:B0CTEA0001"),
                                 p(1, "2026-08-02", "2026-08-03", "40002:B0CTEA0001"),
                                 p(1, "2026-09-02", "2026-09-03", "40003:B0CTEA0001")});
  // Counts records, not rows: 40001:B0CTEA0001 alone moves two rows, one in group 1 and one in
  // group 2.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(rows(con, "SELECT product_id, start_date, sale_name, source, ext_id FROM sale_period ORDER BY id"),
            "1|2026-07-02|タイムセール|promotion_api|40001:B0CTEA0001;"
            "2|2026-07-01|タイムセール|promotion_api|40001:B0CMUG0002;"  // another external id: stays
            "1|2026-08-02|タイムセール|promotion_api|40002:B0CTEA0001;"
            "1|2026-09-02|タイムセール|promotion_api|40003:B0CTEA0001;"
            "1|2026-10-01|タイムセール|promotion_api|40004:B0CTEA0001;"
            "2|2026-07-02|タイムセール|promotion_api|40001:B0CTEA0001;"
            "NULL|2026-07-01|プライムデー|manual|NULL;"  // the other deal still has the old span
            "1|2026-07-01|一つのグループだけ|manual|NULL;"
            "NULL|2026-08-01|夏の催し|manual|NULL;"  // a spreadsheet period keeps the name
            "NULL|2026-08-01|表の期間|excel_fill_color|NULL;"
            "NULL|2026-09-01|秋の催し|manual|NULL;"  // a name already stands on the new span
            "NULL|2026-09-02|もう付いた名前|manual|NULL");
  // Once no other period holds the old span, the manual all-group name moves with the deal.
  pr::_save(con, {p(2, "2026-07-02", "2026-07-03", "40001:B0CMUG0002")});
  // The all-group name follows to July 2, while the name of the single group still stands on July
  // 1.
  EXPECT_EQ(rows(con, "SELECT start_date FROM sale_period WHERE sale_name IN ('プライムデー', '一つのグループだけ') ORDER BY id"),
            "2026-07-02;2026-07-01");
  // An empty list is valid input and answers zero.
  EXPECT_EQ(pr::_save(con, {}), 0u);
}

// Every fault hits the deal report, since it is the first one created; the coupon report that
// follows must be saved in full each time.
TEST_F(Promotions, OneFailingReportOnlyWarns) {
  fakes::serve_promotions(reports);
  // A figure that no real report holds fails the report before anything of it is written.
  json refused = json::parse(report({deal("50001", std::nullopt, {{"B0CTEA0001", 10}})}));
  // The deal before this one is sound, so finding no deal rows afterwards shows that the whole
  // report is read before anything is saved.
  refused["promotions"].push_back(deal("50002", std::nullopt, {}));
  // Given as a string so that the document is still valid JSON and the figure check, not the
  // parser, refuses it: 1e400 is beyond the range of a double.
  refused["promotions"][1]["includedProducts"].push_back({{"asin", "B0CMUG0002"}, {"productRevenue", "1e400"}});
  // `fault` sets up one failure on the fake server, and `line` is the exact warning it must leave
  // in the log.
  struct Case {
    std::function<void()> fault;
    std::string line;
  } cases[] = {
      {[&] { reports.script(fakes::ReportRoute::create, 400, R"({"errors":[{"code":"InvalidInput"}]})"); },
       "  [警告] GET_PROMOTION_PERFORMANCE_REPORT: 作成できませんでした ReportError: レポート作成に失敗 (400): "
       "{\"errors\":[{\"code\":\"InvalidInput\"}]}"},
      {[&] { reports.queue({.status = "FATAL"}); }, "  [警告] GET_PROMOTION_PERFORMANCE_REPORT: FATAL"},
      {[&] { reports.queue({.status = "DONE"}); }, "  [警告] GET_PROMOTION_PERFORMANCE_REPORT: 本文を取得できませんでした"},
      {[&] { reports.queue({.document = std::string()}); },
       "  [警告] GET_PROMOTION_PERFORMANCE_REPORT: 本文を取得できませんでした"},
      {[&] { reports.queue({.document = std::string("{\"promotions\": [\xff")}); },
       "  [警告] GET_PROMOTION_PERFORMANCE_REPORT: ValueError: JSONとして読めません"},
      {[&] { reports.queue({.document = refused.dump()}); },
       "  [警告] GET_PROMOTION_PERFORMANCE_REPORT: ValueError: 数字として読めません: '1e400'"},
  };
  for (auto& c : cases) {
    // Empties what the previous case saved, so the coupon counts below prove that this run wrote
    // them.
    con.exec("DELETE FROM sale_period; DELETE FROM promo_window; DELETE FROM promo_window_product");
    logged.clear();
    c.fault();
    auto r = run();
    EXPECT_TRUE(logged_line(c.line)) << c.line << "\n" << testing::PrintToString(logged);
    EXPECT_EQ(r.deals, 0u);
    EXPECT_EQ(r.coupons, 4u);
    // The deal side must be empty in both places, window and sale period, whichever stage failed.
    EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM promo_window WHERE kind = 'deal'"), "0");
    EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM sale_period WHERE source = 'promotion_api'"), "0");
    EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM promo_window WHERE kind = 'coupon'"), "2");
  }
}

// Covers a missing file, a good one and a broken one. Only the good one may save anything; the
// others answer 0 and leave a log line.
TEST_F(Promotions, RegistrySeedsWindows) {
  EXPECT_EQ(pr::seed_registry(con, tmp.path().parent_path() / "none.json", log), 0u);
  EXPECT_TRUE(logged_line("  台帳が見つかりません: " + (tmp.path().parent_path() / "none.json").string()));
  const auto file = tmp.path().parent_path() / "promo_registry.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read. The cancelled deal is imported all the same, unlike in the report reader, and the
  // entry with an empty key is skipped.
  std::ofstream(file) << R"({"promotions": {
    "7F3E2A10-CCCC-4000-8000-000000000001": {"type": "LIGHTNING_DEAL", "status": "CANCELED",
      "startDateTime": "2026-03-01T15:00:00Z", "endDateTime": "2026-03-02T03:00:00Z",
      "includedProducts": [{"asin": "B0CTEA0001", "productRevenue": 500}, {"asin": "B0CMUG0002"}]},
    "": {"startDateTime": "2026-03-01T15:00:00Z", "endDateTime": "2026-03-02T03:00:00Z"}}})";
  EXPECT_EQ(pr::seed_registry(con, file, log), 1u);
  EXPECT_TRUE(logged_line("  セールのID対応を 1件 取り込みました（対象ASIN 2件）"));
  // March 1, 15:00 UTC is midnight of March 2 in Japan and the end is noon that day, so the span
  // is one day. The ASIN without revenue is kept with 0.
  EXPECT_EQ(windows(), "plm:7f3e2a10-cccc-4000-8000-000000000001|deal|7f3e2a10-cccc-4000-8000-000000000001|"
                       "数量限定タイムセール|2026-03-02|2026-03-02|500.0|B0CMUG0002=0.0,B0CTEA0001=500.0");
  // Opening the stream again truncates the file, so nothing of the good registry remains.
  std::ofstream(file) << "{not json";
  EXPECT_EQ(pr::seed_registry(con, file, log), 0u);
  EXPECT_TRUE(logged_line("  台帳を読めません: ValueError: JSONとして読めません"));
}

}  // namespace
