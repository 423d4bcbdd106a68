/*
 * Runs the campaign intake against a fake Advertising API, then reads back the rows in ads_daily,
 * the requests that were sent and the log lines. The first fixture supplies four campaigns with
 * different portfolio situations and a report callback; a test then varies a condition such as the
 * page size, a failing route or the number of days. Time is virtual, so waits are checked as exact
 * seconds. The last test switches to the fake's sample data, runs the campaign, product, brand and
 * invoice intakes in turn on one database, and compares their tables with each other and with
 * generated orders.
 */
#include "app/ingest/ads.hpp"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "app/store/settings.hpp"
#include "app/ingest/ads_brand.hpp"
#include "app/ingest/ads_invoices.hpp"
#include "app/ingest/ads_testing.hpp"
#include "tests/fakes/sample_orders.hpp"

namespace ingest::ads {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Each report yields five rows: one per campaign on the first day of its window, and one more for
// campaign 11 on the last day. The callback reads `cost` when it runs, so a test can change the
// figure between two intakes.
struct AdsCampaignTest : testing::AdsFixture {
  double cost = 100;
  void SetUp() override {
    ads.add_portfolio("P1", "Brand A");
    ads.add_portfolio("P3", "");
    ads.add_campaign("11", "P1");
    ads.add_campaign("12", "");
    ads.add_campaign("13", "P9");  // a portfolio the list does not know
    ads.add_campaign("14", "P3");  // a portfolio without a name
    ads.set_report_rows([this](const fakes::AdsReportAsk& a) {
      json rows = json::array();
      for (std::string id : {"11", "12", "13", "14"})
        rows.push_back({{"date", a.start}, {"campaignId", std::stoll(id)}, {"campaignName", "Camp " + id},
                        {"impressions", 10}, {"clicks", 1}, {"cost", cost}, {"purchases7d", 2}, {"sales7d", 3000}});
      // This row leaves out impressions, clicks, purchases and sales, to show what is stored for
      // absent figures.
      rows.push_back({{"date", a.end}, {"campaignId", 11}, {"campaignName", "Camp 11"}, {"cost", 5}});
      return rows;
    });
  }
  // Reads the first day of an ago(3) to ago(1) window, the day on which all four campaigns have a
  // row.
  std::string labels() {
    return q("SELECT campaign_id, COALESCE(portfolio_id, 'NULL'), portfolio_name FROM ads_daily "
             "WHERE biz_date = '" + ago_text(3) + "' ORDER BY campaign_id");
  }
};

TEST_F(AdsCampaignTest, LabelsRowsWithTheirPortfolioAndAsksTheCampaignReport) {
  auto r = ingest(con, ads.base(), headers, ago(3), ago(1), log);
  EXPECT_EQ(r.stored, 5);
  // The label falls back to the campaign name in three cases: no portfolio (12), an id the list
  // does not know (13) and a portfolio with an empty name (14). The id itself is still stored for
  // 13 and 14.
  EXPECT_EQ(labels(), "11|P1|Brand A;12|NULL|Camp 12;13|P9|Camp 13;14|P3|Camp 14");
  EXPECT_EQ(q("SELECT impressions, clicks, cost, purchases_7d, sales_7d FROM ads_daily WHERE biz_date = '" + ago_text(1) + "'"),
            "0|0|5.0|0|0.0");
  auto asks = ads.reports();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].name, "sp-" + ago_text(3) + "-" + ago_text(1));
  EXPECT_EQ(asks[0].ad_product, "SPONSORED_PRODUCTS");
  EXPECT_THAT(asks[0].group_by, ElementsAre("campaign"));
  EXPECT_THAT(asks[0].columns, ElementsAreArray(COLUMNS));
  EXPECT_EQ(asks[0].report_type, "spCampaigns");
  EXPECT_EQ(lines[0], "  ポートフォリオ 2件 / キャンペーン 4件");
  auto lists = ads.seen("/portfolios/list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].content_type, "application/vnd.spportfolio.v3+json");
  EXPECT_EQ(lists[0].body, "{}");
}

TEST_F(AdsCampaignTest, CampaignListIsReadPageByPage) {
  // Four campaigns at three a page take two requests, and the second must carry the token of the
  // first answer.
  ads.set_campaign_page(3);
  ingest(con, ads.base(), headers, ago(3), ago(1), log);
  auto pages = ads.seen("/sp/campaigns/list");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(json::parse(pages[0].body), json({{"maxResults", 500}}));
  EXPECT_EQ(json::parse(pages[1].body), json({{"maxResults", 500}, {"nextToken", "t3"}}));
  EXPECT_EQ(pages[1].accept, "application/vnd.spCampaign.v3+json");
  EXPECT_EQ(labels(), "11|P1|Brand A;12|NULL|Camp 12;13|P9|Camp 13;14|P3|Camp 14");
}

TEST_F(AdsCampaignTest, AFailedListLeavesTheStoredLabelsOfTheFetchedDays) {
  // Without this, one transient failure would relabel 31 days with campaign names and unassign
  // their campaign-level ad cost from the groups.
  for (std::string route : {"campaigns", "portfolios"}) {
    // Each round starts from an empty table, so the labels checked below come from its own good
    // intake and not from the previous round.
    con.exec("DELETE FROM ads_daily");
    lines.clear();
    cost = 100;
    ingest(con, ads.base(), headers, ago(3), ago(1), log);
    ads.script_route(route, {500, "busy"});
    cost = 250;
    auto r = ingest(con, ads.base(), headers, ago(3), ago(1), log);
    EXPECT_TRUE(r.failed.empty());
    EXPECT_EQ(labels(), "11|P1|Brand A;12|NULL|Camp 12;13|P9|Camp 13;14|P3|Camp 14") << route;
    // The new cost is stored while the old labels stay, so the rows were rewritten and not merely
    // skipped.
    EXPECT_EQ(q("SELECT cost FROM ads_daily WHERE biz_date = '" + ago_text(3) + "' AND campaign_id = '11'"), "250.0");
    const std::string what = route == "campaigns" ? "キャンペーン一覧" : "ポートフォリオ一覧";
    EXPECT_TRUE(logged("  [警告] " + what + "を取れませんでした (500)。取得した日のポートフォリオ名は保存済みのまま残します"))
        << route;
  }
}

TEST_F(AdsCampaignTest, WindowsOfLongRangesArePaused) {
  // A window holds 31 days: 62 days fill two windows, and one more day opens a third.
  const std::pair<int, size_t> cases[] = {{62, 2}, {63, 3}};
  for (auto [n, windows] : cases) {
    // A new fake for each case keeps the report counts from adding up.
    fakes::FakeAds fresh;
    t0 = clock.monotonic();
    ingest(con, fresh.base(), headers, ago(n), ago(1), log);
    EXPECT_EQ(fresh.reports().size(), windows);
    // A report takes 10 seconds and 5 more pass between windows: 2 * 10 + 5 = 25 for 62 days, 3 *
    // 10 + 2 * 5 = 40 for 63.
    EXPECT_EQ(elapsed(), long(windows) * 10 + long(windows - 1) * 5) << n;
  }
}

TEST_F(AdsCampaignTest, AFailedMiddleWindowIsListedAndTheLastStillFetched) {
  ads.fail_report(2, "CANCELLED", "");
  auto r = ingest(con, ads.base(), headers, ago(93), ago(1), log);
  ASSERT_EQ(r.failed.size(), 1u);
  // The 93 days split into windows starting at ago(93), ago(62) and ago(31); a failure is listed
  // under the first day of its window.
  EXPECT_EQ(r.failed[0].first, ago_text(62));
  EXPECT_EQ(ads.reports().size(), 3u);
  // The two windows that succeed bring five rows each.
  EXPECT_EQ(r.stored, 10);
}

TEST_F(AdsCampaignTest, ChangedOldNumbersMarkTheRecomputeDay) {
  // Day 40 lies before the 30-day window and its key is new, which is enough to set the mark.
  store(con, {{ago_text(40), "1", std::nullopt, "x", 1, 1, 10, 0, 0}}, log);
  EXPECT_EQ(store::setting(con, "fee_recalc_from"), ago_text(40));
  store::set_setting_text(con, "fee_recalc_from", ago_text(50));
  store(con, {{ago_text(40), "1", std::nullopt, "x", 1, 1, 12, 0, 0}}, log);
  EXPECT_EQ(store::setting(con, "fee_recalc_from"), ago_text(50));  // the earlier day stays
  con.exec("DELETE FROM app_setting");
  // Day 10 is inside the window, so a new key there sets no mark. The setting was deleted first so
  // that an old mark cannot hide this.
  store(con, {{ago_text(10), "1", std::nullopt, "x", 1, 1, 12, 0, 0}}, log);
  EXPECT_EQ(store::setting(con, "fee_recalc_from"), std::nullopt);
  // The second store of day 40 replaced its row; the other row is day 10.
  EXPECT_EQ(q("SELECT count(*) FROM ads_daily"), "2");
}

TEST_F(AdsCampaignTest, UnmappedPortfolioNamesAreThoseNoPatternEquals) {
  ingest(con, ads.base(), headers, ago(3), ago(1), log);
  con.exec("INSERT INTO portfolio_map (pattern) VALUES ('Brand A'), ('Camp 13')");
  // Brand A and Camp 13 are covered by equal patterns. The fallback campaign names count as
  // portfolio names here.
  EXPECT_THAT(unmapped_portfolios(con), ElementsAre("Camp 12", "Camp 14"));
  EXPECT_THAT(unmapped_portfolios(con, 1), ElementsAre("Camp 12"));
}

}  // namespace
}  // namespace ingest::ads

namespace ingest {
namespace {

// The fake seller's sample data goes through all four intakes.
using AdsSampleSeller = testing::AdsFixture;
TEST_F(AdsSampleSeller, FillsEveryAdvertisingTable) {
  ads.use_sample_data();
  auto camp = ads::ingest(con, ads.base(), headers, ago(31), ago(1), log);
  auto prod = ads_product::ingest(con, ads.base(), headers, ago(31), ago(1), log);
  auto brand = ads_brand::ingest(con, ads.base(), headers, ago(31), ago(1), log, std::nullopt, today());
  auto inv = ads_invoices::ingest(con, ads.base(), headers, log, std::nullopt, today());
  // Both ends of the range count, so ago(31) to ago(1) is 31 days, with eight campaign rows a day.
  EXPECT_EQ(camp.stored, 31 * 8);
  EXPECT_EQ(prod.stored, 31 * 8);
  EXPECT_EQ(brand.stored, 31 * (2 + 3));
  EXPECT_GT(inv.stored, 5);
  EXPECT_EQ(inv.skipped, 1);
  EXPECT_EQ(q("SELECT count(DISTINCT portfolio_name) FROM ads_daily"), "4");  // three brands and one campaign name
  EXPECT_NE(q("SELECT count(*) FROM ads_product_daily WHERE cost > 0"), "0");

  // The advertising sells what the seller's order reports sell: a product's purchases of a day
  // stay within its units sold that day, and some are made; each sponsored-products campaign
  // advertises one product and reports what that product's row does.
  std::int64_t bought = 0;
  for (const std::string& day : {ago_text(20), ago_text(5)}) {
    // The day starts at midnight of UTC+9, so the generated orders are counted over the same 24
    // hours as the biz_date they are compared with.
    const core::Instant midnight = core::parse_iso(day + "T00:00:00+09:00")->utc;
    const auto units = fakes::units_sold(midnight, midnight + std::chrono::days(1), fakes::SELLER_LINES_PER_DAY,
                                         fakes::SELLER_ORDER_SEED);
    for (std::size_t k = 0; k < fakes::SAMPLE_PRODUCTS.size(); ++k) {
      const std::string sku = fakes::SAMPLE_PRODUCTS[k].sku;
      // TOTAL gives 0 when no row matches, where SUM would give NULL and leave std::stoll nothing
      // to parse.
      const std::int64_t n = std::stoll(q("SELECT CAST(TOTAL(purchases) AS INTEGER) FROM ads_product_daily WHERE biz_date = '" + day +
                                          "' AND seller_sku = '" + sku + "' AND ad_product IN ('SP', 'SD')"));
      EXPECT_LE(n, units[k]) << day << " " << sku;
      bought += n;
    }
  }
  // Without this, advertising that sold nothing would pass the upper bound above.
  EXPECT_GT(bought, 0);
  // What the sponsored products cost against what they sell stays where a seller's does.
  const double acos = std::stod(q("SELECT TOTAL(cost) / TOTAL(sales) FROM ads_product_daily WHERE ad_product = 'SP'"));
  EXPECT_GT(acos, 0.1);
  EXPECT_LT(acos, 0.6);
  // Counts the joined rows whose cost or purchases disagree between the campaign and the product
  // table; none may.
  EXPECT_EQ(q("SELECT count(*) FROM ads_daily c JOIN ads_product_daily p ON p.biz_date = c.biz_date AND "
              "p.campaign_id = c.campaign_id AND p.ad_product = 'SP' WHERE c.cost <> p.cost OR c.purchases_7d <> p.purchases"),
            "0");
  EXPECT_EQ(q("SELECT count(*) FROM ads_daily c WHERE c.campaign_id LIKE '30%'"), std::to_string(31 * 8));
}

}  // namespace
}  // namespace ingest
