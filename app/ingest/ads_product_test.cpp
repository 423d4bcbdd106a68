/*
 * Runs the product intake against a fake report service and a database, with waits counted on a
 * clock instead of slept through. One group of tests calls ingest and checks how a range is cut
 * into windows, what each request says and what happens when a report, a download or the access
 * fails. Another calls store directly to pin its rules on replacing, marking old days and
 * all-or-nothing writes. Days are given as distances from today, because whether a day is marked
 * depends on its age.
 */
#include "app/ingest/ads_product.hpp"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "app/core/errors.hpp"
#include "app/store/settings.hpp"
#include "app/ingest/ads_testing.hpp"

namespace ingest::ads_product {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct AdsProductTest : testing::AdsFixture {
  // Every report holds, for its first day, two ad groups of SKU-1 and one row without SKU.
  void default_rows() {
    // The first two rows differ in form (a padded SKU, numbers as text) but must end up as one
    // key. The third lacks the SKU and most measures, which tests the defaults. Three rows thus
    // give two records per window.
    ads.set_report_rows([](const fakes::AdsReportAsk& a) {
      return json::array({
          {{"date", a.start}, {"advertisedSku", "SKU-1"}, {"advertisedAsin", "B001"}, {"campaignId", 77}, {"impressions", 100},
           {"clicks", 5}, {"cost", 120.5}, {"purchases7d", 1}, {"sales7d", 1980}},
          {{"date", a.start}, {"advertisedSku", " SKU-1 "}, {"advertisedAsin", "B001"}, {"campaignId", "77"},
           {"impressions", "50"}, {"clicks", 2}, {"cost", 30}, {"purchases7d", 0}, {"sales7d", 0}},
          {{"date", a.start}, {"advertisedAsin", "B002"}, {"campaignId", 78}, {"cost", 10}},
      });
    });
  }
};

TEST_F(AdsProductTest, FirstRunAsksFourWindowsWithTheReportColumnsAndPausesBetween) {
  default_rows();
  Result r = ingest(con, ads.base(), headers, ago(94), ago(1), log);
  EXPECT_TRUE(r.failed.empty());
  auto asks = ads.reports();
  ASSERT_EQ(asks.size(), 4u);
  // Days 94 to 1 are 94 days, cut from the oldest on into three windows of 31 and a last one of a
  // single day.
  const std::pair<int, int> spans[] = {{94, 64}, {63, 33}, {32, 2}, {1, 1}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(asks[i].start, ago_text(spans[i].first));
    EXPECT_EQ(asks[i].end, ago_text(spans[i].second));
    EXPECT_EQ(asks[i].name, "ap-" + asks[i].start + "-" + asks[i].end);
    EXPECT_EQ(asks[i].ad_product, "SPONSORED_PRODUCTS");
    EXPECT_THAT(asks[i].group_by, ElementsAre("advertiser"));
    EXPECT_THAT(asks[i].columns, ElementsAreArray(COLUMNS));
    EXPECT_EQ(asks[i].report_type, "spAdvertisedProduct");
    EXPECT_EQ(asks[i].time_unit, "DAILY");
    EXPECT_EQ(asks[i].format, "GZIP_JSON");
  }
  // Four readiness waits of 10 s and three pauses of 5 s.
  EXPECT_EQ(elapsed(), 4 * 10 + 3 * 5);
  EXPECT_EQ(r.stored, 8);  // two keys per window
  // The merged row shows the sums: impressions 100 + 50, clicks 5 + 2, cost 120.5 + 30. Reading
  // day 1 works because the last window starts on it, and the fake fills only a window's first
  // day.
  EXPECT_EQ(q("SELECT seller_sku, asin, campaign_id, impressions, clicks, cost, purchases, sales, attribution "
              "FROM ads_product_daily WHERE biz_date = '" + ago_text(1) + "' ORDER BY asin"),
            "SKU-1|B001|77|150|7|150.5|1|1980.0|measured;|B002|78|0|0|10.0|0|0.0|measured");
  EXPECT_EQ(lines.back(), "    " + ago_text(1) + "〜" + ago_text(1) + ": 2行");
}

TEST_F(AdsProductTest, StoringAWindowAgainChangesNothingAndMarksNothing) {
  default_rows();
  // Forty days make two windows, starting at day 40 and day 9. Each stores two keys, hence four
  // rows, and only day 40 is old enough to be marked.
  ingest(con, ads.base(), headers, ago(40), ago(1), log);
  // The first fetch brought a new key on a day before the 30-day window: marked.
  EXPECT_EQ(store::setting(con, "fee_recalc_from"), ago_text(40));
  // Removes the mark of the first fetch, so that one found later could only come from the second.
  con.exec("DELETE FROM app_setting WHERE key = 'fee_recalc_from'");
  ingest(con, ads.base(), headers, ago(40), ago(1), log);
  EXPECT_EQ(q("SELECT count(*) FROM ads_product_daily"), "4");
  EXPECT_EQ(store::setting(con, "fee_recalc_from"), std::nullopt);
}

// Only an old day can set the mark, and only if its figures differ. The steps build on each other:
// each store is compared with what the one before it left in the table.
TEST_F(AdsProductTest, ChangedOldFiguresMarkTheDayRecentOnesDoNot) {
  const std::vector<AdRecord> old_day = {{ago_text(35), "SP", "S", "A", "1", 1, 1, 10.0, 0, 0.0, "measured"}};
  const std::vector<AdRecord> recent = {{ago_text(5), "SP", "S", "A", "1", 1, 1, 10.0, 0, 0.0, "measured"}};
  store(con, recent, log);
  EXPECT_EQ(store::setting(con, "fee_recalc_from"), std::nullopt);
  store(con, old_day, log);
  EXPECT_EQ(store::setting(con, "fee_recalc_from"), ago_text(35));
  EXPECT_TRUE(logged("  広告費 " + ago_text(35) + " の数字が入ったので、仕上げの計算をその日から計算し直します"));
  // The mark is cleared so that the next two checks start from none.
  con.exec("DELETE FROM app_setting");
  auto same = old_day;
  same[0].cost = 10.0000001;  // within the tolerance
  store(con, same, log);
  EXPECT_EQ(store::setting(con, "fee_recalc_from"), std::nullopt);
  // A real change of about 1 against the stored cost, so the same day is marked again.
  same[0].cost = 11;
  store(con, same, log);
  EXPECT_EQ(store::setting(con, "fee_recalc_from"), ago_text(35));
}

TEST_F(AdsProductTest, StoreKeepsTheAttributionOfAnExistingKey) {
  store(con, {{ago_text(3), "SD", "", "", "9", 0, 0, 50.0, 0, 0.0, "unallocated"}}, log);
  // Same key as the line before, with new measures and another attribution: the measures are
  // replaced, while "unallocated" stays.
  store(con, {{ago_text(3), "SD", "", "", "9", 3, 1, 70.0, 1, 900.0, "measured"}}, log);
  EXPECT_EQ(q("SELECT impressions, cost, attribution FROM ads_product_daily"), "3|70.0|unallocated");
}

TEST_F(AdsProductTest, AWindowLandsWholeOrNotAtAll) {
  // A failure on the second row of a window leaves none of its rows.
  con.exec("CREATE TRIGGER boom BEFORE INSERT ON ads_product_daily WHEN NEW.seller_sku = 'BOOM' "
           "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // The good row comes first, so that there is an insert to roll back when the second one fails.
  const std::vector<AdRecord> recs = {{ago_text(2), "SP", "OK", "A", "1", 1, 1, 1.0, 0, 0.0, "measured"},
                                      {ago_text(2), "SP", "BOOM", "A", "1", 1, 1, 1.0, 0, 0.0, "measured"}};
  EXPECT_THROW(store(con, recs, log), SQLite::Exception);
  EXPECT_EQ(q("SELECT count(*) FROM ads_product_daily"), "0");
}

TEST_F(AdsProductTest, ANumberNoReportContainsFailsTheStepAndStoresNothingOfItsWindow) {
  // The four texts are an infinity, a non-number, a value far too large and one far too small. All
  // of them are refused with the same message, which quotes the text as it came.
  for (const char* bad : {"inf", "nan", "1e20", "1e-30"}) {
    fakes::FakeAds fresh;
    fresh.set_report_rows([bad](const fakes::AdsReportAsk& a) {
      // The readable row A comes first and must not be stored either, since the whole window is
      // converted before the write.
      return json::array({{{"date", a.start}, {"advertisedSku", "A"}, {"cost", 5}},
                          {{"date", a.start}, {"advertisedSku", "B"}, {"cost", bad}}});
    });
    try {
      ingest(con, fresh.base(), headers, ago(3), ago(1), log);
      // ADD_FAILURE does not return from the test, so the remaining values are still tried.
      ADD_FAILURE() << bad;
    } catch (const core::UserError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("数字として読めません: '") + bad + "'");
    }
    EXPECT_EQ(q("SELECT count(*) FROM ads_product_daily"), "0") << bad;
  }
}

TEST_F(AdsProductTest, AFailedWindowIsListedAndTheNextGoesOnAtOnce) {
  default_rows();
  // Days 93 to 1 are exactly three windows of 31 days. The second report fails, which leaves days
  // 62 to 32 owed and two keys stored from each of the others.
  ads.fail_report(2, "FAILURE", "internal");
  Result r = ingest(con, ads.base(), headers, ago(93), ago(1), log);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0], (Span{ago_text(62), ago_text(32)}));
  EXPECT_EQ(r.stored, 4);
  EXPECT_TRUE(logged("    " + ago_text(62) + "〜" + ago_text(32) + ": 取得できず"));
  // Three waits for a report and a single pause, after the first window. The failed window skips
  // its pause and the last one has none.
  EXPECT_EQ(elapsed(), 3 * 10 + 5);  // no pause after the failed window
}

TEST_F(AdsProductTest, AReportStillBeingMadeAtTheDeadlineIsOwedAndTheNextRunPicksItUp) {
  default_rows();
  // More status checks than a run makes before it gives up, so the report stays unfinished.
  ads.set_checks_until_ready(100000);
  Result first = ingest(con, ads.base(), headers, ago(3), ago(1), log);
  EXPECT_EQ(first.failed, (std::vector<Span>{{ago_text(3), ago_text(1)}}));
  EXPECT_EQ(first.stored, 0);
  // Amazon finishes it meanwhile; the next run's same request is answered with its id.
  ads.set_checks_until_ready(int(ads.seen("/reporting/reports/").size()));
  lines.clear();
  Result next = ingest(con, ads.base(), headers, ago(3), ago(1), log);
  EXPECT_TRUE(next.failed.empty());
  EXPECT_EQ(next.stored, 2);
  // Asking again for the same window leads back to the report already made, and its rows are
  // stored under the second run.
  EXPECT_EQ(ads.reports().size(), 1u) << "no second report was made";
  EXPECT_TRUE(logged("    同じレポートが作成中だったので、それを待ちます（425）"));
}

TEST_F(AdsProductTest, AnExpiredDownloadLinkLeavesItsWindowOwed) {
  default_rows();
  // Only one download is refused, so the first window fails and the second stores its two keys.
  // This 403 comes from the download link, not from the account's access, and so does not end the
  // run.
  ads.script_route("download", {403, "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>"});
  Result r = ingest(con, ads.base(), headers, ago(62), ago(1), log);
  EXPECT_EQ(r.failed, (std::vector<Span>{{ago_text(62), ago_text(32)}}));
  EXPECT_EQ(r.stored, 2);
  EXPECT_TRUE(logged("    [警告] " + ago_text(62) + "〜" + ago_text(32) +
                     ": 取得できず 広告レポートのダウンロード先の期限が切れていました（403）。この期間は次回に取り直します"));
}

TEST_F(AdsProductTest, EveryRequestOfAStepCarriesFreshHeaders) {
  // Each access token is good for one request: a step that took its headers once would be
  // refused at its second request and end in an authentication failure.
  one_request_tokens();
  // Two windows need several requests each: creating the report, checking it and fetching it.
  default_rows();
  Result r = ingest(con, ads.base(), headers, ago(62), ago(1), log);
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(r.stored, 4);
  for (const auto& s : ads.seen()) EXPECT_NE(s.status, 401) << s.path;
}

// The counterpart of a failed window: when access itself is refused, the error leaves ingest
// instead of being listed in the result.
TEST_F(AdsProductTest, RefusedAccessEndsTheStep) {
  ads.set_token_check([](const std::string&) { return false; });
  EXPECT_THROW(ingest(con, ads.base(), headers, ago(3), ago(1), log), core::AdsAuthError);
}

// The first and third records share a key and merge into the first place: impressions 1 + 3 = 4,
// cost 1.5 + 0.5 = 2.0, sales 10 + 5 = 15. The attribution stays "unallocated", as in the first.
// The fourth differs only in its campaign and stays separate.
TEST(AdsSumByKey, MergesInFirstSeenOrder) {
  std::vector<AdRecord> recs = {{"d1", "SP", "A", "X", "1", 1, 1, 1.5, 1, 10, "unallocated"},
                                {"d1", "SP", "B", "X", "1", 2, 0, 2, 0, 0, "measured"},
                                {"d1", "SP", "A", "X", "1", 3, 2, 0.5, 2, 5, "measured"},
                                {"d1", "SP", "A", "X", "2", 4, 0, 1, 0, 0, "measured"}};
  auto out = sum_by_key(recs);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].sku, "A");
  EXPECT_EQ(out[0].impressions, 4);
  EXPECT_EQ(out[0].clicks, 3);
  EXPECT_DOUBLE_EQ(out[0].cost, 2.0);
  EXPECT_EQ(out[0].purchases, 3);
  EXPECT_DOUBLE_EQ(out[0].sales, 15);
  EXPECT_EQ(out[0].attribution, "unallocated");
  EXPECT_EQ(out[1].sku, "B");
  EXPECT_EQ(out[2].campaign_id, "2");
}

}  // namespace
}  // namespace ingest::ads_product
