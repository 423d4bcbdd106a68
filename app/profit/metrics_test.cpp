// The metric catalogue's derived figures: ratios recomputed from sums, tax-inclusive advertising
// cost beside tax-exclusive ratios, totals that count missing figures instead of adding 0, the
// bands of the product sheet and the advertising coverage note, on a real profile database.
#include "app/profit/metrics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "tests/support/test_env.hpp"

namespace {

using namespace profit::metrics;
using profit::metrics::Metrics;
using profit::metrics::Value;
using nlohmann::json;

// A missing figure is reported as a failed expectation naming the metric, and -1 comes back so
// that the test runs on instead of reading an empty optional.
double val(const Metrics& m, const std::string& id) {
  auto it = m.find(id);
  EXPECT_TRUE(it != m.end() && it->second) << id;
  return it != m.end() && it->second ? *it->second : -1;
}
// An id that is not in the map and an id stored without a value count as the same thing here, so a
// test using this does not tell the two apart.
bool none(const Metrics& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() || !it->second;
}

TEST(Metrics, CatalogueIsWhole) {
  // Every banded or retired metric has a label; every label is banded or retired.
  for (const auto& l : LABELS) {
    // ORDER() is the list of ids that belong to a band; a label found neither there nor among the
    // retired ids fails with its id in the message.
    const bool banded = std::find(ORDER().begin(), ORDER().end(), l.id) != ORDER().end();
    EXPECT_TRUE(banded || in(RETIRED_METRICS, l.id)) << l.id;
  }
  for (auto id : ORDER()) EXPECT_FALSE(text_of(LABELS, id).empty()) << id;
  const nlohmann::ordered_json c = catalogue_json();
  EXPECT_EQ(c["labels"].size(), 33u);
  // The JSON object is an ordered one, so its first key is the first label put in. This pins the
  // order of the labels as well as their number.
  EXPECT_EQ(c["labels"].begin().key(), "units_sold");
  EXPECT_EQ(c["labels"]["ctr"], "CTR（クリック率）");
  EXPECT_EQ(c["needs"]["ads"].back(), "profit_per_unit");
  EXPECT_TRUE(std::find(c["needs"]["settle"].begin(), c["needs"]["settle"].end(), "cost_point") !=
              c["needs"]["settle"].end());
}

TEST(Metrics, DeriveNeverSumsRatios) {
  // Seven days at 100 % ACOS each: the period ACOS is 100 %.
  Metrics day{{"ad_cost", 1000}, {"ad_sales", 1000}, {"gross_sales", 4000}, {"clicks", 50}, {"impressions", 1000},
              {"ad_orders", 5}, {"orders", 10}, {"units_sold", 12}, {"gross_profit", 1200}, {"profit", 600}};
  Metrics week;
  // The first visit to a key creates an empty value, which value_or(0) turns into a starting 0.
  // After seven rounds ad_cost is 7000, gross_sales 28000 and units_sold 84.
  for (int i = 0; i < 7; ++i)
    for (const auto& [k, v] : day) week[k] = week[k].value_or(0) + *v;
  const Metrics d = derive(week);
  // 7000 / 7000 gives 1.0, while adding up the seven daily ratios would give 7. The other ratios
  // follow the same way: 7000 / 28000 = 0.25, and 7000 / 350 clicks = 20.
  EXPECT_DOUBLE_EQ(val(d, "acos_ad"), 1.0);
  EXPECT_DOUBLE_EQ(val(d, "acos_total"), 0.25);
  EXPECT_DOUBLE_EQ(val(d, "ctr"), 0.05);
  EXPECT_DOUBLE_EQ(val(d, "cpc"), 20);
  EXPECT_DOUBLE_EQ(val(d, "gross_margin"), 0.3);
  // Profit 4200 over 84 units is 50.
  EXPECT_DOUBLE_EQ(val(d, "profit_per_unit"), 50);
  EXPECT_TRUE(none(d, "sns_rate"));  // no subscription count: no rate, not 0

  // Before or after the tax is added, the ratios use the tax-exclusive cost.
  const Metrics after = derive(incl_ad(week, 0.1));
  // 7000 with 10 % added is 7700; the amount before tax stays available under ad_cost_ex, which is
  // what the ratios below must divide.
  EXPECT_DOUBLE_EQ(val(after, "ad_cost"), 7700);
  EXPECT_DOUBLE_EQ(val(after, "ad_cost_ex"), 7000);
  for (const char* id : {"acos_ad", "cpc", "cpa_ad"}) EXPECT_DOUBLE_EQ(val(after, id), val(d, id)) << id;
  // The reverse order, ratios first and tax second, must leave the derived ratio as it was.
  const Metrics incl_after_derive = incl_ad(d, 0.1);
  EXPECT_DOUBLE_EQ(val(incl_after_derive, "cpa_ad"), val(d, "cpa_ad"));

  // Without advertising cost nothing changes and no exclusive cost appears.
  const Metrics plain{{"gross_sales", 100}, {"ad_cost", std::nullopt}};
  // The advertising cost is present as a key but has no value. Comparing the whole map also proves
  // that no ad_cost_ex key was added.
  EXPECT_EQ(incl_ad(plain, 0.1), plain);

  // The unallocated advertising row has no sales: its sales ratios are absent, its ad ratios kept.
  const Metrics row9999 = derive({{"ad_cost", 300}, {"ad_sales", 600}, {"clicks", 30}, {"gross_sales", 0},
                                  {"gross_profit", -300}, {"profit", -300}, {"units_sold", 0}, {"orders", 0}},
                                 /*no_sales=*/true);
  for (auto id : NO_SALES_RATIOS) EXPECT_TRUE(none(row9999, std::string(id))) << id;
  // 300 / 600 and, below, 300 / 30: both need advertising figures alone, so the missing sales do
  // not remove them.
  EXPECT_DOUBLE_EQ(val(row9999, "acos_ad"), 0.5);
  EXPECT_DOUBLE_EQ(val(row9999, "cpc"), 10);

  EXPECT_FALSE(div_or_none(1, 0));
  EXPECT_FALSE(div_or_none(std::nullopt, 2));
  // The quotient is about 1e616, beyond the range of a double, so an infinite result has to come
  // back as no figure.
  EXPECT_FALSE(div_or_none(1e308, 1e-308));
  // A zero numerator is a real result and must stay apart from the absent ones above.
  EXPECT_DOUBLE_EQ(*div_or_none(0, 4), 0);
}

TEST(Metrics, TotalsCountMissingFigures) {
  // Three groups, one without gross profit: the margin is taken over the two with one.
  const Metrics a{{"gross_sales", 1000}, {"gross_profit", 300}, {"profit", 100}, {"units_sold", 10}};
  const Metrics b{{"gross_sales", 2000}, {"gross_profit", 500}, {"profit", 300}, {"units_sold", 10}};
  const Metrics c{{"gross_sales", 7000}, {"gross_profit", std::nullopt}, {"profit", std::nullopt}, {"units_sold", 30}};
  Totals t = totals_for({{&a, false}, {&b, false}, {&c, false}});
  EXPECT_DOUBLE_EQ(val(t.totals, "gross_sales"), 10000);
  EXPECT_DOUBLE_EQ(val(t.totals, "gross_profit"), 800);
  // The third group's 7000 of sales is left out of the divisor because its gross profit is
  // unknown; dividing by all 10000 would give 0.08.
  EXPECT_DOUBLE_EQ(val(t.totals, "gross_margin"), 800.0 / 3000);
  EXPECT_DOUBLE_EQ(val(t.totals, "profit_margin"), 400.0 / 3000);
  // Profit 100 + 300 over 10 + 10 units; the 30 units of the group without profit do not count.
  EXPECT_DOUBLE_EQ(val(t.totals, "profit_per_unit"), 400.0 / 20);
  EXPECT_EQ(t.short_["gross_profit"], 1);
  // A ratio inherits the gap of the figure it is built from, so one group is reported short here
  // too.
  EXPECT_EQ(t.short_["gross_margin"], 1);
  EXPECT_EQ(t.short_["profit_per_unit"], 1);
  EXPECT_EQ(t.short_.count("gross_sales"), 0u);
  EXPECT_TRUE(t.short_sys.empty() || !t.short_sys.count("gross_profit"));
  EXPECT_TRUE(none(t.totals, "ad_cost"));  // no row has it: absent, not 0

  // Only system rows: totals still come out, their gaps counted apart.
  const Metrics s1{{"gross_sales", 500}, {"gross_profit", std::nullopt}};
  const Metrics s2{{"ad_cost", 330}, {"ad_cost_ex", 300}, {"ad_sales", 900}};
  // The flag marks a system row. With no ordinary row present, the totals are taken from these
  // two.
  t = totals_for({{&s1, true}, {&s2, true}});
  EXPECT_DOUBLE_EQ(val(t.totals, "gross_sales"), 500);
  EXPECT_DOUBLE_EQ(val(t.totals, "acos_ad"), 300.0 / 900);  // tax-exclusive cost
  // One row holds gross_profit without a value and the other lacks the key; both count as a gap,
  // which makes 2.
  EXPECT_EQ(t.short_sys["gross_profit"], 2);
  EXPECT_EQ(t.short_sys["gross_margin"], 2);
  EXPECT_TRUE(none(t.totals, "gross_margin"));
  EXPECT_TRUE(t.short_.empty());
}

TEST(Metrics, BandsFoldAndKeepNewMetrics) {
  const std::set<std::string, std::less<>> present{"orders", "gross_sales", "ad_cost", "profit", "cost_point",
                                                   "sns_rate", "zz_new", "aa_new"};
  // The second argument lists ids to leave out: sns_rate is present but shows up in none of the
  // three bands.
  const json b = bands_for(present, {"sns_rate"});
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], json::parse(R"({"title":"売れた数","metrics":["orders"],"key":[],"fold":false})"));
  // The ids come in catalogue order, not in the alphabetical order of the set, which would begin
  // with ad_cost.
  EXPECT_EQ(b[1]["metrics"], json::parse(R"(["gross_sales","ad_cost","cost_point","profit"])"));
  EXPECT_EQ(b[1]["key"], json::parse(R"(["gross_sales","ad_cost","profit"])"));
  // cost_point is in the band without being a key metric, so there is something to fold away.
  EXPECT_EQ(b[1]["fold"], true);
  // Ids the catalogue does not know are gathered in a last band, sorted by id, so a new metric
  // still shows.
  EXPECT_EQ(b[2], json::parse(R"({"title":"その他","metrics":["aa_new","zz_new"],"key":[],"fold":false})"));
  // Only key metrics: nothing to fold.
  EXPECT_EQ(bands_for({"gross_sales", "profit"}, {})[0]["fold"], false);
}

// Members are built in the order written and destroyed in reverse, so the temporary profile exists
// before the database is opened and outlives the connection. Keep `profile` first.
class MetricsDb : public ::testing::Test {
 protected:
  sorimo_test::TempProfile profile;
  SQLite::Database con = store::open_db(std::nullopt, [](const std::string&) {});
  // SKU, ASIN, campaign and cost are fixed, so rows differ by day and advertising kind alone.
  void ads(const char* day, const char* kind) {
    SQLite::Statement q(con, "INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, "
                             "cost) VALUES (?, ?, 'A', 'B0', 'c1', 100)");
    q.bind(1, day);
    q.bind(2, kind);
    q.exec();
  }
};

TEST_F(MetricsDb, AdCoverage) {
  EXPECT_EQ(ad_coverage(con)["note"],
            "広告費はまだ取り込んでいません（スポンサープロダクト・スポンサーブランド・スポンサーディスプレイは含みません）");
  ads("2026-09-01", "SP");
  // The stray blank and the trailing comma are part of the test: the list must still read as the
  // two kinds SP and SB.
  store::set_setting(con, ADS_KINDS_FETCHED_KEY, " SP,SB,");
  json c = ad_coverage(con);
  // `got` comes from the stored rows, `tried` from the setting. SB was fetched without a row, so
  // it counts as zero; SD was not fetched, so it is missing.
  EXPECT_EQ(c["got"], json::parse(R"(["SP"])"));
  EXPECT_EQ(c["tried"], json::parse(R"(["SB","SP"])"));
  EXPECT_EQ(c["zero"], json::parse(R"(["スポンサーブランド"])"));
  EXPECT_EQ(c["missing"], json::parse(R"(["スポンサーディスプレイ"])"));
  EXPECT_EQ(c["note"], "広告費はスポンサープロダクト・スポンサーブランドのみ。スポンサーディスプレイは含みません");
  store::set_setting(con, ADS_KINDS_FETCHED_KEY, "SP,SB,SD");
  ads("2026-09-03", "SD");
  // With SD fetched and stored nothing is missing any more, and SB alone is left as fetched
  // without spending.
  EXPECT_EQ(ad_coverage(con)["note"], "スポンサーブランド は出稿がありません（取得済み・0円）");
  ads("2026-08-30", "SB");  // the memo follows the table
  EXPECT_EQ(ad_coverage(con)["note"], "");
  EXPECT_EQ(ad_kind_starts(con)["SB"], "2026-08-30");
}

TEST_F(MetricsDb, HiddenMetricsAndRows) {
  EXPECT_FALSE(hidden_metrics(con).count("units_sold"));
  store::set_setting(con, SHOW_UNITS_KEY, "0");
  EXPECT_TRUE(hidden_metrics(con).count("units_sold"));
  EXPECT_TRUE(hidden_metrics(con).count("gross_margin"));

  con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'G1'), (2, 'g2', 'G2');"
           "INSERT INTO daily_metric (biz_date, product_id, metric_id, value, source) VALUES "
           "('2026-09-01', 1, 'orders', 2, 'computed'), ('2026-09-02', 1, 'gross_profit', NULL, 'computed'),"
           "('2026-09-02', 2, 'orders', 1, 'computed'), ('2026-09-02', 1, 'orders', 5, 'manual'),"
           "('2026-09-03', 1, 'orders', 9, 'computed')");
  // Both end days are included, and so are the row without a value and the manual one; the row of
  // 3 September falls outside.
  EXPECT_EQ(_metrics(con, "2026-09-01", "2026-09-02").size(), 4u);
  // Product 1 drops the order row of product 2, and the source drops the manual row, which leaves
  // the row whose value is NULL.
  const auto rows = _metrics(con, "2026-09-02", "2026-09-02", 1, "computed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].metric_id, "gross_profit");
  // A stored NULL must come back as no value, not as 0.
  EXPECT_FALSE(rows[0].value);
}

}  // namespace
