/*
 * Drives ads_brand::ingest against the fixture's fake advertising server and database, then reads
 * back the requests asked, the rows stored, the log and the ads_kinds_fetched setting. SetUp fixes
 * what every report contains, so the expected sums follow from it, and each ingest test varies the
 * day ranges or scripts one failure. Together the tests pin how far an error reaches: a bad window
 * costs its kind the completed mark, while refused access ends the whole call. The last test
 * covers add_kinds_fetched alone.
 */
#include "app/ingest/ads_brand.hpp"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "app/core/errors.hpp"
#include "app/store/settings.hpp"
#include "app/ingest/ads_testing.hpp"

namespace ingest::ads_brand {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct AdsBrandTest : testing::AdsFixture {
  void SetUp() override {
    // Each fake row is dated on the first day of the report asked for, so one report fills one day
    // however long its range is.
    ads.set_report_rows([](const fakes::AdsReportAsk& a) {
      // Two rows of the same day and campaign, which the intake must add up: 10 + 5 impressions
      // and 40 + 60 cost. The first row lacks purchases and sales, and missing figures count as 0.
      if (a.report_type == "sbAds")
        return json::array({{{"date", a.start}, {"campaignId", 5}, {"campaignName", "SB"}, {"impressions", 10}, {"cost", 40}},
                            {{"date", a.start}, {"campaignId", 5}, {"campaignName", "SB"}, {"impressions", 5}, {"cost", 60},
                             {"purchases", 1}, {"sales", 2500}}});
      return json::array({{{"date", a.start}, {"promotedSku", "SKU-9"}, {"promotedAsin", "B009"}, {"campaignId", 8},
                           {"cost", 33}, {"clicks", 2}}});
    });
  }
  // A range from 31 days ago to yesterday is 31 days with both ends counted, which is exactly
  // MAX_DAYS, so each kind needs a single report.
  Spans both(int sb_from, int sd_from) { return {{"SB", {ago(sb_from), ago(1)}}, {"SD", {ago(sd_from), ago(1)}}}; }
};

TEST_F(AdsBrandTest, AsksEveryReportBeforeWaitingAndStoresBothKinds) {
  Result r = ingest(con, ads.base(), headers, std::nullopt, std::nullopt, log, both(31, 31), today());
  EXPECT_THAT(r.kinds, ElementsAre("SB", "SD"));
  EXPECT_TRUE(r.failed.empty());
  auto asks = ads.reports();
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].name, "sbAds-" + ago_text(31) + "-" + ago_text(1));
  EXPECT_EQ(asks[0].ad_product, "SPONSORED_BRANDS");
  EXPECT_THAT(asks[0].group_by, ElementsAre("ads"));
  EXPECT_THAT(asks[0].columns, ElementsAreArray(SB_COLUMNS));
  EXPECT_EQ(asks[1].name, "sdAdvertisedProduct-" + ago_text(31) + "-" + ago_text(1));
  EXPECT_EQ(asks[1].ad_product, "SPONSORED_DISPLAY");
  EXPECT_THAT(asks[1].group_by, ElementsAre("advertiser"));
  EXPECT_THAT(asks[1].columns, ElementsAreArray(SD_COLUMNS));
  // Both creations come before the first readiness check.
  auto calls = ads.seen("/reporting/reports");
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[1].method, "POST");
  EXPECT_EQ(calls[2].method, "GET");
  EXPECT_EQ(elapsed(), 1 + 10 + 10);  // one second between creations, then two waits
  // SB: one row per day and campaign, without product; SD per product.
  EXPECT_EQ(q("SELECT ad_product, seller_sku, asin, campaign_id, impressions, cost, purchases, sales, attribution "
              "FROM ads_product_daily ORDER BY ad_product"),
            "SB|||5|15|100.0|1|2500.0|unallocated;SD|SKU-9|B009|8|0|33.0|0|0.0|measured");
  // The reports delivered three rows, but the two SB rows share day and campaign and are stored as
  // one.
  EXPECT_EQ(r.stored, 2);
  EXPECT_EQ(store::setting(con, KINDS_KEY), "SB,SD");
  EXPECT_TRUE(logged("  スポンサーブランド: 1行"));
}

TEST_F(AdsBrandTest, ApiDisplayRowsReplaceFileRowsOfTheirDayAndCampaign) {
  // Campaign 8 is the one the fake SD report delivers for this day and campaign 99 is not, so just
  // the first of these file rows may be replaced.
  con.exec("INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, cost, attribution) VALUES "
           "('" + ago_text(40) + "', 'SD', '', '', '8', 33, 'unallocated'), "
           "('" + ago_text(40) + "', 'SD', '', '', '99', 12, 'unallocated')");
  Result r = ingest(con, ads.base(), headers, std::nullopt, std::nullopt, log, Spans{{"SD", {ago(40), ago(10)}}}, today());
  EXPECT_THAT(r.kinds, ElementsAre("SD"));
  EXPECT_EQ(q("SELECT campaign_id, seller_sku, attribution FROM ads_product_daily ORDER BY campaign_id"),
            "8|SKU-9|measured;99||unallocated");
  EXPECT_TRUE(logged("    スポンサーディスプレイ: ファイルで入れたキャンペーンごとの行 1行を、広告APIの商品ごとの行に置き換えます"));
  EXPECT_TRUE(logged("  広告費（SD）" + ago_text(40) + " の数字が入ったので、仕上げの計算をその日から計算し直します"));
  EXPECT_EQ(store::setting(con, "fee_recalc_from"), ago_text(40));
  EXPECT_EQ(ads.reports().size(), 1u);  // no SB report was asked for
}

TEST_F(AdsBrandTest, RangesAreLimitedToEachKindsRetention) {
  // With both ends counted, 60 days of retention start 59 days ago, so SB is shortened. SD could
  // start 64 days ago at the earliest, but its range ends 65 days ago, so nothing of it is left.
  Result r = ingest(con, ads.base(), headers, std::nullopt, std::nullopt, log,
                    Spans{{"SB", {ago(70), ago(1)}}, {"SD", {ago(80), ago(65)}}}, today());
  EXPECT_TRUE(logged("  スポンサーブランド: 60日の制限により " + ago_text(59) + " から取ります"));
  EXPECT_TRUE(logged("  スポンサーディスプレイ: 65日より前は取れません。飛ばします"));
  // A kind skipped for retention appears neither among the completed kinds nor among the failed
  // windows.
  EXPECT_THAT(r.kinds, ElementsAre("SB"));
  EXPECT_TRUE(r.failed.empty());
  auto asks = ads.reports();
  // Both reports are SB: the 59 days left are split into windows of 31 and 28 days.
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].start, ago_text(59));
  EXPECT_EQ(asks[1].report_type, "sbAds");
}

TEST_F(AdsBrandTest, AFailedDisplayWindowCompletesOnlyTheBrandKind) {
  // Reports are created in the order of KINDS, so the second one is SD's.
  ads.fail_report(2, "FAILURE", "bad");
  Result r = ingest(con, ads.base(), headers, std::nullopt, std::nullopt, log, both(31, 31), today());
  EXPECT_THAT(r.kinds, ElementsAre("SB"));
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0], std::make_tuple(std::string("SD"), ago_text(31), ago_text(1)));
  EXPECT_EQ(store::setting(con, KINDS_KEY), "SB");
}

TEST_F(AdsBrandTest, WindowErrorsOtherThanRefusedAccessStayInTheirWindow) {
  // The unreadable answer meets the first creation, SB's. post_report throws an AppError for it,
  // which must cost that window alone and let SD go on.
  ads.script_route("create", {200, "not json"});
  Result r = ingest(con, ads.base(), headers, std::nullopt, std::nullopt, log, both(31, 31), today());
  EXPECT_THAT(r.kinds, ElementsAre("SD"));
  EXPECT_TRUE(logged("    [警告] スポンサーブランド " + ago_text(31) + "〜" + ago_text(1) +
                     ": 作成できず AppError: 広告APIの応答を読めませんでした（レポートの作成）"));
}

TEST_F(AdsBrandTest, RefusedAccessEndsTheCallWithoutTouchingTheFetchedKinds) {
  // Both creations succeed here and the first readiness check is refused, so the error arrives
  // while reports are pending and before any row is stored.
  ads.script_route("status", {403, "forbidden"});
  EXPECT_THROW(ingest(con, ads.base(), headers, std::nullopt, std::nullopt, log, both(31, 31), today()),
               core::AdsAuthError);
  EXPECT_EQ(store::setting(con, KINDS_KEY), std::nullopt);
  EXPECT_EQ(q("SELECT count(*) FROM ads_product_daily"), "0");
}

TEST_F(AdsBrandTest, FetchedKindsOnlyGrow) {
  // Each case holds the setting before, the codes added and the setting after. They cover sorting,
  // an absent setting, and empty pieces and repeated codes being dropped.
  const std::tuple<std::optional<std::string>, std::vector<std::string>, std::string> cases[] = {
      {"SD", {"SB"}, "SB,SD"},
      {std::nullopt, {"SD"}, "SD"},
      {"SB,,SD", {"SB"}, "SB,SD"},
      {"", {"SD", "SB"}, "SB,SD"},
  };
  for (const auto& [before, add, after] : cases) {
    con.exec("DELETE FROM app_setting");
    if (before) store::set_setting_text(con, KINDS_KEY, *before);
    add_kinds_fetched(con, add);
    EXPECT_EQ(store::setting(con, KINDS_KEY), after);
  }
}

}  // namespace
}  // namespace ingest::ads_brand
