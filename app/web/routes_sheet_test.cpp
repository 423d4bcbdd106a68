// The product sheet and the monthly view over real HTTP on a temporary profile: whole-month
// totals whatever days are shown, margins over the days that have their numerator, missing days
// counted, the settlement estimate, sale names and marks on their days, the monthly sums.
#include "app/web/routes_sheet.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/profit/compute.hpp"
#include "app/profit/metric_totals.hpp"
#include "app/store/settings.hpp"
#include "app/web/computed_shop_testing.hpp"
#include "app/web/routes_testing.hpp"
#include "tests/fakes/sample_shop.hpp"

namespace {

using nlohmann::json;

// One `daily_metric` row per day from `first` to `last` of August 2026 (or `month`), with the
// month totals kept as the driver keeps them with its rows.
void rows(SQLite::Database& con, long long product, const char* metric, int first, int last, double value,
          const char* month = "2026-08", const char* source = "computed") {
  SQLite::Statement ins(con,
                        "INSERT INTO daily_metric (biz_date, product_id, metric_id, value, source) "
                        "VALUES (?, ?, ?, ?, ?)");
  for (int d = first; d <= last; ++d) {
    ins.bind(1, fmt::format("{}-{:02d}", month, d));
    ins.bind(2, static_cast<int64_t>(product));
    ins.bind(3, metric);
    ins.bind(4, value);
    ins.bind(5, source);
    ins.exec();
    ins.reset();
  }
  profit::totals::rewrite_all(con);
}

class Sheet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto con = app_.con();
    con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'p1', '石けん');"
             "INSERT INTO product (product_id, code, display_name, status) VALUES (2, 'p2', '旧品', 'discontinued');");
    // August: sales on 28 days (4th to 31st), gross profit on 13 of them, advertising from the 10th.
    rows(con, 1, "gross_sales", 4, 31, 1000);
    rows(con, 1, "units_sold", 4, 31, 2);
    rows(con, 1, "orders", 4, 31, 2);
    rows(con, 1, "gross_profit", 4, 16, 300);
    rows(con, 1, "profit", 4, 31, 100);
    rows(con, 1, "ad_cost", 4, 31, 50);
    rows(con, 1, "ad_sales", 4, 31, 200);
    rows(con, 1, "gross_margin", 4, 16, 0.3);
    // July: a few days of the same group, so months come oldest first.
    rows(con, 1, "gross_sales", 30, 31, 500, "2026-07");
    SQLite::Statement ads(con,
                          "INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, cost) "
                          "VALUES (?, 'SP', 'A', 'B0', 'c', 50)");
    for (const char* d : {"2026-08-10", "2026-08-31"}) {
      ads.bind(1, d);
      ads.exec();
      ads.reset();
    }
    con.exec("INSERT INTO promo_cost_daily (biz_date, target_kind, target_key, kind, amount) VALUES "
             "('2026-08-04', 'sku', 'A', 'deal', 1), ('2026-09-14', 'sku', 'A', 'deal', 1);"
             "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, asin, biz_date, quantity, "
             "order_status, marketplace_id) VALUES "
             "('o1', 'i1', 'A', 'B0', '2026-08-20', 1, 'Shipped', 'm'), ('o2', 'i2', 'A', 'B0', '2026-08-21', 1, 'Shipped', 'm'), "
             "('o3', 'i3', 'A2', 'B0', '2026-08-21', 1, 'Shipped', 'm'), ('o4', 'i4', 'C', 'B9', '2026-08-22', 1, 'Cancelled', 'm'), "
             "('o5', 'i5', 'Z', 'B8', '2026-08-22', 1, 'Shipped', 'm'), ('o6', 'i6', 'A3', 'B0', '2026-08-22', 1, NULL, 'm'), "
             "('o7', 'i7', 'A4', 'B0', '2026-08-22', 1, 'Shipped', 'm');"
             "INSERT INTO excluded_order (amazon_order_id, order_item_id, reason, detected_at) "
             "VALUES ('o7', 'i7', 'vine', '2026-08-23T00:00:00Z');"
             "INSERT INTO sku (product_id, seller_sku) VALUES (1, 'A'), (1, 'A2'), (1, 'C'), (1, 'A3'), (1, 'A4');");
  }

  json get(const std::string& path) {
    auto a = app_.get(path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return app_.json_of(a);
  }

  webtest::App app_;
};

TEST_F(Sheet, AugustTotalsCoverTheWholeMonthAndCountMissingDays) {
  json s = get("/api/daily?product_id=1&dfrom=2026-08-15&dto=2026-08-31");
  ASSERT_EQ(s["days"].size(), 17u);
  EXPECT_EQ(s["days"][0], "2026-08-15");
  ASSERT_EQ(s["months"].size(), 2u);
  EXPECT_EQ(s["months"][0]["key"], "2026-07");
  EXPECT_EQ(s["months"][0]["after"], nullptr);
  const json& aug = s["months"][1];
  EXPECT_EQ(aug["label"], "8月計");
  EXPECT_EQ(aug["after"], "2026-08-31");
  EXPECT_EQ(aug["dfrom"], "2026-08-01");
  EXPECT_EQ(aug["dto"], "2026-08-31");
  EXPECT_EQ(aug["days"], 28);
  EXPECT_EQ(aug["running"], false);
  const json& d = aug["data"];
  EXPECT_DOUBLE_EQ(d["gross_sales"].get<double>(), 28000);
  EXPECT_DOUBLE_EQ(d["gross_profit"].get<double>(), 3900);
  // The operating cost and the margin take the sales of the 13 days that have a gross profit.
  EXPECT_DOUBLE_EQ(d["cost_operating"].get<double>(), 13 * 1000 - 3900);
  EXPECT_DOUBLE_EQ(d["gross_margin"].get<double>(), 0.3);
  EXPECT_DOUBLE_EQ(d["profit_margin"].get<double>(), 0.1);
  EXPECT_DOUBLE_EQ(d["profit_per_unit"].get<double>(), 50);
  EXPECT_NEAR(d["ad_cost"].get<double>(), 28 * 50 * 1.1, 1e-9);
  EXPECT_DOUBLE_EQ(d["acos_ad"].get<double>(), 0.25);  // tax-exclusive cost over advertised sales
  const json& sh = aug["short"];
  EXPECT_EQ(sh["gross_profit"], 15);
  EXPECT_EQ(sh["gross_margin"], 15);
  EXPECT_EQ(sh["cost_operating"], 15);
  // 4th to 9th lie before the first advertising day.
  for (const char* id : {"ad_cost", "ad_sales", "acos_ad", "profit", "profit_margin", "profit_per_unit"})
    EXPECT_EQ(sh.value(id, 0), 6) << id;
  EXPECT_FALSE(sh.contains("gross_sales"));
  EXPECT_FALSE(sh.contains("cost_deal"));  // the settlement range covers August
  // Days: operating cost per day where both parts exist, advertising with tax.
  EXPECT_DOUBLE_EQ(s["data"]["cost_operating"]["2026-08-16"].get<double>(), 700);
  EXPECT_FALSE(s["data"]["cost_operating"].contains("2026-08-17"));
  EXPECT_NEAR(s["data"]["ad_cost"]["2026-08-20"].get<double>(), 55, 1e-9);
  EXPECT_EQ(s["source_last"]["settle"],
            (json{{"from", "2026-08-04"}, {"to", "2026-09-14"}, {"next", "2026-09-15"}, {"every", 14}, {"partial", nullptr}}));
  EXPECT_EQ(s["source_last"]["ads"], (json{{"from", "2026-08-10"}, {"to", "2026-08-31"}}));
  EXPECT_EQ(s["source_last"]["day"], (json{{"from", "2026-08-20"}, {"to", "2026-08-22"}}));
  // (B0, A) and (B0, A2), as the breakdown shows them: the cancelled, the excluded and the status-less
  // lines and the other group's SKU left out.
  EXPECT_EQ(s["detail_n"], 2);
  EXPECT_EQ(get("/api/breakdown?product_id=1&dfrom=2026-08-15&dto=2026-08-31")["rows"].size(), 2u);
  // Hidden rows: the inline margins and the retired metrics stay out of the order.
  std::vector<std::string> order = s["order"];
  EXPECT_EQ(order, (std::vector<std::string>{"orders", "units_sold", "gross_sales", "ad_sales", "cost_operating",
                                             "gross_profit", "ad_cost", "profit"}));
  EXPECT_EQ(s["stock"]["taken_at"], nullptr);
  EXPECT_EQ(s["inv_show"], "fba");
  EXPECT_EQ(s["own_stock"], nullptr);
  EXPECT_EQ(s["mark_kinds"][0], (json{{"key", "ad"}, {"label", "広告"}, {"color", "#e0a01a"}}));
}

// The shown days on which advertising claimed more orders than were placed (2 a day from the 4th;
// none on the 2nd) are counted for the sheet's note; a day with as many is not.
TEST_F(Sheet, DaysOnWhichAdvertisingClaimedMoreOrdersThanWerePlaced) {
  auto con = app_.con();
  EXPECT_EQ(get("/api/daily?product_id=1&dfrom=2026-08-01&dto=2026-08-31")["ad_over"], 0);
  rows(con, 1, "ad_orders", 20, 21, 3);
  rows(con, 1, "ad_orders", 22, 22, 2);
  rows(con, 1, "ad_orders", 2, 2, 1);
  EXPECT_EQ(get("/api/daily?product_id=1&dfrom=2026-08-01&dto=2026-08-31")["ad_over"], 3);
  EXPECT_EQ(get("/api/daily?product_id=1&dfrom=2026-08-21&dto=2026-08-31")["ad_over"], 1);
}

TEST_F(Sheet, SaleNamesAndMarksOnTheirDays) {
  auto con = app_.con();
  rows(con, 1, "gross_sales", 1, 1, 800, "2026-09");
  rows(con, 1, "gross_sales", 3, 3, 900, "2026-09");
  con.exec("INSERT INTO sale_period (product_id, start_date, end_date, sale_name, participating, source, note, ext_id) "
           "VALUES (1, '2026-09-02', '2026-09-02', 'タイムセール', 1, 'promotion_api', '最大20%オフ', 'x1'),"
           " (2, '2026-09-02', '2026-09-02', '他の品', 1, 'promotion_api', '', 'x2')");
  ASSERT_EQ(app_.post("/api/sale/name", R"({"start": "2026-09-01", "end": "2026-09-03", "name": "秋の大セール"})").status, 200);
  ASSERT_EQ(app_.post("/api/marks/save", R"({"kind": "memo", "biz_date": "2026-09-02", "all_products": true, "note": "台風"})").status, 200);
  ASSERT_EQ(app_.post("/api/marks/save", R"({"kind": "ad", "biz_date": "2026-09-02", "product_id": 2})").status, 200);
  json s = get("/api/daily?product_id=1&dfrom=2026-09-01&dto=2026-09-05");
  // The mark's day becomes a column; the other group's mark and sale stay out.
  EXPECT_EQ(s["days"], (json{"2026-09-01", "2026-09-02", "2026-09-03"}));
  EXPECT_EQ(s["months"][2]["after"], "2026-09-03");
  EXPECT_EQ(s["marks"], (json{{"2026-09-02", {{{"mark_id", 1}, {"product_id", nullptr}, {"biz_date", "2026-09-02"},
                                                {"kind", "memo"}, {"note", "台風"}}}}}));
  EXPECT_EQ(s["sale"]["2026-09-02"], "秋の大セール");
  EXPECT_EQ(s["sale"]["2026-09-01"], "秋の大セール");
  EXPECT_EQ(s["sale_note"]["2026-09-02"],
            "秋の大セール\n2026-09-01 〜 2026-09-03\n\nタイムセール\n2026-09-02 〜 2026-09-02\n最大20%オフ");
  EXPECT_EQ(s["sale_span"]["2026-09-03"], (json{"2026-09-01", "2026-09-03"}));
  // Clearing the manual name brings Amazon's back.
  ASSERT_EQ(app_.post("/api/sale/name", R"({"start": "2026-09-01", "end": "2026-09-03", "name": ""})").status, 200);
  s = get("/api/daily?product_id=1&dfrom=2026-09-01&dto=2026-09-05");
  EXPECT_EQ(s["sale"], (json{{"2026-09-02", "タイムセール"}}));
  // A group without figures in the period shows no columns, whatever its marks.
  s = get("/api/daily?product_id=2&dfrom=2026-09-01&dto=2026-09-05");
  EXPECT_EQ(s["days"], json::array());
}

TEST_F(Sheet, SaleSpansOfDecadesCostOnlyTheShownDays) {
  auto con = app_.con();
  rows(con, 1, "gross_sales", 1, 2, 800, "2026-09");
  // A year typo: a sale of 100 years, beside one that ends before the shown days.
  con.exec("INSERT INTO sale_period (product_id, start_date, end_date, sale_name, participating, source, note, ext_id) "
           "VALUES (NULL, '1990-01-01', '2089-12-31', '長いセール', 1, 'manual', '', ''),"
           " (1, '2026-08-30', '2026-08-31', '', 1, 'promotion_api', '', 'x1')");
  json s = get("/api/daily?product_id=1&dfrom=2026-08-31&dto=2026-09-05");
  ASSERT_EQ(s["days"], (json{"2026-08-31", "2026-09-01", "2026-09-02"}));
  EXPECT_EQ(s["sale"], (json{{"2026-08-31", "長いセール"}, {"2026-09-01", "長いセール"}, {"2026-09-02", "長いセール"}}));
  EXPECT_EQ(s["sale_note"]["2026-08-31"],
            "長いセール\n1990-01-01 〜 2089-12-31\n\nセール\n2026-08-30 〜 2026-08-31");
  EXPECT_EQ(s["sale_span"]["2026-09-02"], (json{"1990-01-01", "2089-12-31"}));
}

TEST_F(Sheet, AGroupThatDoesNotExistIsNotFound) {
  for (const char* route : {"/api/daily", "/api/breakdown", "/api/breakdown/daily", "/api/product_range"}) {
    SCOPED_TRACE(route);
    auto a = app_.get(fmt::format("{}?product_id=4242&dfrom=2026-08-01&dto=2026-08-31", route));
    EXPECT_EQ(a.status, 404) << a.body;
    EXPECT_EQ(app_.json_of(a)["detail"], "その商品は見つかりませんでした");
    // A group without figures in the period is still a sheet.
    EXPECT_EQ(app_.get(fmt::format("{}?product_id=2&dfrom=2026-08-01&dto=2026-08-31", route)).status, 200);
  }
}

TEST_F(Sheet, StockColumnsFollowTheShownKinds) {
  struct Case {
    std::string show, plan;
    json inv_show;
    bool own;
  } cases[] = {
      {"fba", "api", "fba", false},
      {"both", "api", "both", true},
      {"own", "api", "own", true},
      {"both", "file", "fba", false},  // merchant stock comes only through the API
  };
  for (const auto& c : cases) {
    app_.set("inv_show", c.show);
    app_.plan(c.plan, "api");
    json s = get("/api/daily?product_id=1&dfrom=2026-08-30&dto=2026-08-31");
    EXPECT_EQ(s["inv_show"], c.inv_show) << c.show << " " << c.plan;
    EXPECT_EQ(s["own_stock"].is_object(), c.own) << c.show << " " << c.plan;
    if (c.own) {
      EXPECT_EQ(s["own_stock"]["kind"], "own");
    }
    EXPECT_TRUE(s["stock"].contains("skus"));
  }
}

// What the sheet remembers between asks (the month columns, the stock column, the shop's ranges,
// hidden rows and profit start) follows each change of the data at once.
TEST_F(Sheet, RememberedPartsFollowTheData) {
  const std::string path = "/api/daily?product_id=1&dfrom=2026-08-20&dto=2026-08-31";
  json s = get(path);
  EXPECT_DOUBLE_EQ(s["months"][1]["data"]["gross_sales"].get<double>(), 28000);
  EXPECT_EQ(s["stock"]["taken_at"], nullptr);
  EXPECT_EQ(get(path), s);  // asked again: the same answer

  auto con = app_.con();
  con.exec("UPDATE daily_metric SET value = 4000 WHERE product_id = 1 AND metric_id = 'gross_sales' AND biz_date = '2026-08-20'");
  profit::totals::rewrite_all(con);  // as the driver keeps them with its rows
  con.exec("INSERT INTO inventory_snapshot (taken_at_utc, seller_sku, fulfillable) VALUES ('2026-08-31T01:00:00Z', 'A', 7)");
  con.exec("INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, cost) "
           "VALUES ('2026-08-05', 'SP', 'A', 'B0', 'c', 1)");
  store::set_setting(con, "show_units", std::string("0"));
  store::set_setting(con, "profit_from", std::string("2026-08-05"));
  s = get(path);
  const json& aug = s["months"][1];
  EXPECT_DOUBLE_EQ(aug["data"]["gross_sales"].get<double>(), 31000);
  EXPECT_EQ(aug["short"].value("ad_cost", 0), 1);  // the 4th alone is before the advertising range now
  EXPECT_EQ(aug["after"], "2026-08-31");
  EXPECT_EQ(s["source_last"]["ads"]["from"], "2026-08-05");
  EXPECT_EQ(s["stock"]["taken_at"], "2026-08-31T01:00:00Z");
  EXPECT_EQ(s["stock"]["skus"]["A"]["qty"], 7);
  EXPECT_EQ(s["profit_from"], "2026-08-05");
  for (const auto& id : s["order"]) EXPECT_NE(id, "units_sold");
  // Another period of the same data: the columns' "after" follows the shown days.
  s = get("/api/daily?product_id=1&dfrom=2026-08-01&dto=2026-08-10");
  EXPECT_EQ(s["months"][1]["after"], "2026-08-10");
  EXPECT_DOUBLE_EQ(s["months"][1]["data"]["gross_sales"].get<double>(), 31000);
}

// The days a sheet read before are taken from memory under the same state of the data: an answer
// made of remembered days and days read now is the answer made of days all read now (a commit
// elsewhere starts afresh), rows whose day text is no date included, and a change of a row shows
// at once.
TEST_F(Sheet, RememberedDaysAnswerAsDaysReadNow) {
  auto con = app_.con();
  // A figure, an order line and a manual row whose day texts sort between two days.
  con.exec("INSERT INTO daily_metric (biz_date, product_id, metric_id, value, source) VALUES "
           "('2026-08-22 ', 1, 'clicks', 9, 'manual'), ('2026-08-25x', 1, 'gross_sales', 7, 'computed');"
           "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, asin, biz_date, quantity, "
           "order_status, marketplace_id) VALUES ('o8', 'i8', 'A', 'B7', '2026-08-23 ', 1, 'Shipped', 'm')");
  const std::string later = "/api/daily?product_id=1&dfrom=2026-08-20&dto=2026-08-31";
  const std::string ends_between = "/api/daily?product_id=1&dfrom=2026-08-21&dto=2026-08-25";
  get("/api/daily?product_id=1&dfrom=2026-08-15&dto=2026-08-24");  // remembers the 15th to the 24th
  get("/api/daily?product_id=1&dfrom=2026-08-22&dto=2026-08-22");
  const auto remembered = app_.get(later);
  const auto cut = app_.get(ends_between);
  const json s = app_.json_of(remembered);
  EXPECT_DOUBLE_EQ(s["data"]["clicks"]["2026-08-22 "].get<double>(), 9);
  EXPECT_DOUBLE_EQ(s["data"]["gross_sales"]["2026-08-25x"].get<double>(), 7);
  EXPECT_EQ(s["detail_n"], 3);  // A and A2 with B0, A with B7 (A4's line is excluded)
  EXPECT_FALSE(app_.json_of(cut)["data"]["gross_sales"].contains("2026-08-25x")) << "after the last day";

  store::set_setting(con, "sheet_test_touch", std::string("1"));  // a new state: every day read again
  EXPECT_EQ(app_.get(later).body, remembered.body);
  EXPECT_EQ(app_.get(ends_between).body, cut.body);

  con.exec("UPDATE daily_metric SET value = 4321 WHERE product_id = 1 AND metric_id = 'orders' AND biz_date = '2026-08-21'");
  con.exec("UPDATE order_line SET order_status = 'Cancelled' WHERE amazon_order_id = 'o8'");
  const json changed = get(later);
  EXPECT_DOUBLE_EQ(changed["data"]["orders"]["2026-08-21"].get<double>(), 4321);
  EXPECT_EQ(changed["detail_n"], 2);
}

TEST_F(Sheet, RangesMonthlySumsAndRefusals) {
  EXPECT_EQ(get("/api/product_range?product_id=1"), (json{{"dfrom", "2026-07-30"}, {"dto", "2026-08-31"}}));
  EXPECT_EQ(get("/api/product_range?product_id=2"), (json{{"dfrom", nullptr}, {"dto", nullptr}}));

  auto con = app_.con();
  rows(con, 2, "gross_sales", 1, 2, 400);
  rows(con, 9997, "gross_sales", 1, 1, 70);
  rows(con, 9997, "ad_cost", 1, 1, 10);
  rows(con, 9997, "orders", 1, 1, 1);
  rows(con, 1, "gross_sales", 1, 1, 5000, "2026-06", "excel_import");
  profit::totals::rewrite_all(con);  // as the driver keeps them with its rows
  json all = get("/api/monthly");
  EXPECT_DOUBLE_EQ(all["months"]["2026-08"]["computed"]["gross_sales"].get<double>(), 28000 + 800 + 70);
  EXPECT_NEAR(all["months"]["2026-08"]["computed"]["ad_cost"].get<double>(), (28 * 50 + 10) * 1.1, 1e-9);
  EXPECT_DOUBLE_EQ(all["months"]["2026-06"]["excel_import"]["gross_sales"].get<double>(), 5000);
  EXPECT_FALSE(all["months"]["2026-08"]["computed"].contains("ad_sales"));
  ASSERT_TRUE(all["buckets"]["2026-08"].contains("9997"));
  const json& b = all["buckets"]["2026-08"]["9997"];
  EXPECT_DOUBLE_EQ(b["gross_sales"].get<double>(), 70);
  EXPECT_NEAR(b["ad_cost"].get<double>(), 11, 1e-9);
  EXPECT_DOUBLE_EQ(b["orders"].get<double>(), 1);
  EXPECT_FALSE(b["name"].get<std::string>().empty());
  EXPECT_EQ(all["ad_tax_pct"], 10);
  json active = get("/api/monthly?include_discontinued=false");
  EXPECT_DOUBLE_EQ(active["months"]["2026-08"]["computed"]["gross_sales"].get<double>(), 28000 + 70);
  EXPECT_TRUE(active["buckets"]["2026-08"].contains("9997"));

  struct Bad {
    std::string path;
    int status;
    json detail;
  } bad[] = {
      {"/api/daily?product_id=1&dfrom=2026-8-1&dto=2026-08-31", 400, "日付は 2026-08-16 の形で送ってください: 2026-8-1"},
      {"/api/daily?product_id=1&dfrom=2026-08-01&dto=2026-02-30", 400, "日付は 2026-08-16 の形で送ってください: 2026-02-30"},
      {"/api/daily?product_id=1&dfrom=2026-08-01", 422, nullptr},
      {"/api/daily?product_id=x&dfrom=2026-08-01&dto=2026-08-31", 422, nullptr},
      {"/api/product_range", 422, nullptr},
      {"/api/monthly?include_discontinued=maybe", 422, nullptr},
  };
  for (const auto& c : bad) {
    auto a = app_.get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    if (!c.detail.is_null()) {
      EXPECT_EQ(app_.json_of(a)["detail"], c.detail) << c.path;
    }
  }
}

// The groups whose profit a month leaves out, from the first day with profit: whole months from
// the totals the driver keeps, the month of that day from its rows when it has sales before it.
TEST_F(Sheet, MonthlyNamesTheGroupsItsProfitLeavesOut) {
  auto con = app_.con();
  rows(con, 2, "gross_sales", 1, 2, 400);  // the discontinued group, without profit
  con.exec("UPDATE product SET display_name = '旧\"品\\\t' WHERE product_id = 2");  // written as JSON escapes
  const json july_both = json::array({json{{"name", "石けん"}, {"gross_sales", 1000.0}, {"ad_cost", nullptr}}});
  const json july_last = json::array({json{{"name", "石けん"}, {"gross_sales", 500.0}, {"ad_cost", nullptr}}});
  const json august = json::array({json{{"name", "旧\"品\\\t"}, {"gross_sales", 800.0}, {"ad_cost", nullptr}}});
  struct Case {
    const char* from;
    const char* query;
    json want;
  } cases[] = {
      {"2026-07-01", "", json{{"2026-07", july_both}, {"2026-08", august}}},
      {"2026-07-20", "", json{{"2026-07", july_both}, {"2026-08", august}}},  // nothing before the 20th
      {"2026-07-31", "", json{{"2026-07", july_last}, {"2026-08", august}}},  // the 30th is before it
      {"2026-07-31", "?include_discontinued=false", json{{"2026-07", july_last}}},
      {"2026-08-01", "", json{{"2026-08", august}}},
  };
  for (const Case& c : cases) {
    store::set_setting(con, "profit_from", std::string(c.from));
    EXPECT_EQ(get(std::string("/api/monthly") + c.query)["left_out"], c.want) << c.from << c.query;
  }
}

// Two answers alike, numbers to a billionth of their size (sums kept as a month's figures move
// are added in another order than the rows').
void expect_alike(const json& a, const json& b, const std::string& at = "") {
  if (a.is_number() && b.is_number()) {
    EXPECT_NEAR(a.get<double>(), b.get<double>(), 1e-9 * std::max(1.0, std::abs(b.get<double>()))) << at;
    return;
  }
  ASSERT_EQ(a.type(), b.type()) << at;
  if (a.is_object()) {
    ASSERT_EQ(a.size(), b.size()) << at << " " << a.dump() << " " << b.dump();
    for (auto it = a.begin(); it != a.end(); ++it) {
      ASSERT_TRUE(b.contains(it.key())) << at << "." << it.key();
      expect_alike(it.value(), b[it.key()], at + "." + it.key());
    }
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size()) << at;
    for (std::size_t k = 0; k < a.size(); ++k) expect_alike(a[k], b[k], at + "[" + std::to_string(k) + "]");
  } else {
    EXPECT_EQ(a, b) << at;
  }
}

// On a shop the driver computed, then computed again in part after its costs rose and one SKU's
// cost went: every group's month columns from the kept totals are those its rows give (a row of
// another source makes the sheet sum the rows), and the monthly view's left-out groups are those
// of the rows.
TEST(SheetOfComputedShop, MonthColumnsAndLeftOutGroupsAgreeWithTheRows) {
  webtest::App app;
  auto con = app.con();
  webtest::computed_shop_with_changed_costs(con);
  con.exec("INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, cost) "
           "VALUES ('2026-03-10', 'SP', 'x', 'x', 'c', 1)");  // an advertising range that begins in March

  std::vector<std::int64_t> groups;
  SQLite::Statement q(con, "SELECT DISTINCT product_id FROM daily_metric ORDER BY 1");
  while (q.executeStep()) groups.push_back(q.getColumn(0).getInt64());
  ASSERT_GE(groups.size(), 3u);
  auto sheets = [&] {
    std::vector<json> out;
    for (auto g : groups)
      out.push_back(app.json_of(app.get("/api/daily?product_id=" + std::to_string(g) + "&dfrom=2026-04-01&dto=2026-04-30"))["months"]);
    return out;
  };
  const std::vector<json> kept = sheets();
  const json monthly = app.json_of(app.get("/api/monthly"));
  con.exec("INSERT INTO product (product_id, code, display_name) VALUES (777, 'other', 'other');"
           "INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) "
           "VALUES ('2020-01-01', 777, 'clicks', 'manual', 1)");
  const std::vector<json> from_rows = sheets();
  bool short_somewhere = false;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    SCOPED_TRACE(groups[k]);
    ASSERT_FALSE(from_rows[k].empty());
    expect_alike(kept[k], from_rows[k]);
    for (const json& mo : kept[k]) short_somewhere = short_somewhere || mo["short"].contains("gross_profit");
  }
  EXPECT_TRUE(short_somewhere);  // some month has days without a cost

  // The monthly view as its rows give it: the groups its profit leaves out, and each month's sums.
  auto expect_monthly_of_rows = [&](const json& monthly) {
  json left = json::object();
  SQLite::Statement rows(con,
                         "SELECT x.ym, p.display_name, SUM(x.gs), SUM(x.ad) FROM ("
                         "SELECT substr(d.biz_date, 1, 7) AS ym, d.product_id AS pid, "
                         "SUM(CASE WHEN d.metric_id = 'gross_sales' THEN d.value END) AS gs, "
                         "SUM(CASE WHEN d.metric_id = 'ad_cost' THEN d.value END) AS ad, "
                         "COUNT(CASE WHEN d.metric_id = 'profit' AND d.value IS NOT NULL THEN 1 END) AS np "
                         "FROM daily_metric d WHERE d.source = 'computed' AND d.biz_date >= ? "
                         "AND d.metric_id IN ('gross_sales', 'ad_cost', 'profit') GROUP BY d.product_id, d.biz_date) x "
                         "JOIN product p ON p.product_id = x.pid WHERE x.np = 0 "
                         "AND (COALESCE(x.gs, 0) <> 0 OR COALESCE(x.ad, 0) <> 0) "
                         "GROUP BY x.ym, x.pid ORDER BY x.ym, p.display_name, x.pid");
  rows.bind(1, profit::cost_start(con).value_or(""));
  while (rows.executeStep()) {
    auto& list = left[rows.getColumn(0).getString()];
    if (list.is_null()) list = json::array();
    auto num = [&](int i, double f) { return rows.getColumn(i).isNull() ? json(nullptr) : json(rows.getColumn(i).getDouble() * f); };
    list.push_back(json{{"name", rows.getColumn(1).getString()}, {"gross_sales", num(2, 1)}, {"ad_cost", num(3, 1.1)}});
  }
  EXPECT_FALSE(left.empty());
  expect_alike(monthly["left_out"], left);
  SQLite::Statement sums(con, "SELECT substr(biz_date, 1, 7), metric_id, SUM(value) FROM daily_metric "
                              "WHERE source = 'computed' AND value IS NOT NULL "
                              "AND metric_id IN ('gross_sales', 'profit', 'ad_cost') GROUP BY 1, 2");
  int n = 0;
  while (sums.executeStep()) {
    const double f = sums.getColumn(1).getString() == "ad_cost" ? 1.1 : 1;
    expect_alike(monthly["months"][sums.getColumn(0).getString()]["computed"][sums.getColumn(1).getString()],
                 json(sums.getColumn(2).getDouble() * f), sums.getColumn(0).getString());
    ++n;
  }
  EXPECT_GT(n, 0);
  };
  expect_monthly_of_rows(monthly);
  // Costs change and part of April is computed again: the next answer is that of the new rows.
  con.exec("UPDATE cost_profile SET cogs_incl_tax = cogs_incl_tax + 500");
  con.exec("DELETE FROM cost_profile WHERE sku_id IN (SELECT max(sku_id) FROM sku)");
  profit::compute_range(con, "2026-04-05", "2026-04-25", [](const std::string&) {});
  const json again = app.json_of(app.get("/api/monthly"));
  EXPECT_NE(again["months"]["2026-04"], monthly["months"]["2026-04"]);
  expect_monthly_of_rows(again);
}

}  // namespace
