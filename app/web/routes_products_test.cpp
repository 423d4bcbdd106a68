// The product views over real HTTP on a temporary profile: tab orders saved and read back as
// groups come and go, page ASINs, the live system rows, and breakdowns that add up to the group's
// sales with the driver's exclusions (cancelled lines, excluded orders, pack quantities).
#include "app/web/routes_products.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <SQLiteCpp/Transaction.h>

#include "app/core/timez.hpp"
#include "app/profit/metric_totals.hpp"
#include "app/profit/period.hpp"
#include "app/profit/summary.hpp"
#include "app/store/settings.hpp"
#include "app/web/routes_testing.hpp"

namespace {

using nlohmann::json;

class Products : public ::testing::Test {
 protected:
  void SetUp() override {
    auto con = app.con();
    SQLite::Transaction tx(con);
    con.exec("INSERT INTO product (product_id, code, display_name, sort_order) VALUES "
             "(5, 'g5', '五', 2), (7, 'g7', '七', 1), (8, 'g8', '八', 3), (10, 'g10', '十', 4);"
             "INSERT INTO sku (product_id, seller_sku, asin) VALUES (5, 'S5a', 'A'), (5, 'S5b', 'B'),"
             "(7, 'S7a', 'A2'), (7, 'S7b', 'B2'), (8, 'S8a', 'C'), (8, 'S8b', 'C'), (8, 'S8c', 'C'), (8, 'S8d', '');"
             "INSERT INTO catalog_item (asin, parent_asin, item_name, size, image_url) VALUES "
             "('A', 'P', '商品A', 'S', 'https://img/a'), ('B', 'P', '商品B', 'M', NULL), ('A2', 'P2', NULL, NULL, NULL),"
             "('B2', NULL, NULL, NULL, NULL), ('Z1', NULL, 'カタログ名', NULL, 'https://img/z');");
    // Group 10: 25 SKUs, SKU k selling k items at 100 yen on 2026-09-01 and 2026-09-02; SKU 1 is a
    // pack of 6; the 26th SKU sells many cheap pieces.
    SQLite::Statement sku(con, "INSERT INTO sku (product_id, seller_sku, asin, pack_qty) VALUES (10, ?, ?, ?)");
    for (int k = 1; k <= 26; ++k) {
      sku.reset();
      sku.bind(1, fmt::format("K{:02d}", k));
      sku.bind(2, fmt::format("AK{:02d}", k));
      sku.bind(3, k == 1 ? 6 : 1);
      sku.exec();
      for (const char* day : {"2026-09-01", "2026-09-02"}) line(con, day, fmt::format("K{:02d}", k), fmt::format("AK{:02d}", k),
                                                           k == 26 ? 50 : k, k == 26 ? 5.0 * 50 : 100.0 * k);
    }
    line(con, "2026-09-01", "K03", "AK03", 9, 900, "Cancelled");
    line(con, "2026-09-01", "K04", "AK04", 9, 900, "Shipped", "excl");
    con.exec("INSERT INTO excluded_order (amazon_order_id, reason, detected_at) VALUES ('excl', 'test', 'x')");
    // SKUs without a `sku` row, sold and advertised.
    line(con, "2026-09-01", "U1", "Z1", 3, 3000);
    line(con, "2026-09-02", "U2", "", 1, 500);
    con.exec("INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, cost, sales) VALUES "
             "('2026-09-01', 'SP', 'U1', 'Z1', 'c', 120, 3000), ('2026-09-02', 'SP', 'U1', 'Z1', 'c', 80, 0),"
             "('2026-09-02', 'SP', 'S5a', 'A', 'c', 10, 0), ('2026-09-02', 'SP', 'U3', 'Z3', 'c', 500, 0)");
    tx.commit();
  }
  int n_ = 0;
  void line(SQLite::Database& con, const std::string& day, const std::string& sku, const std::string& asin, int qty,
            double price, const char* status = "Shipped", std::string order = "") {
    SQLite::Statement q(con, "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, asin, biz_date, "
                             "quantity, item_price, order_status, marketplace_id, product_name, sns) "
                             "VALUES (?, ?, ?, NULLIF(?, ''), ?, ?, ?, ?, 'M', ?, 0)");
    q.bind(1, order.empty() ? "o" + std::to_string(++n_) : order);
    q.bind(2, "i" + std::to_string(++n_));
    q.bind(3, sku);
    q.bind(4, asin);
    q.bind(5, day);
    q.bind(6, qty);
    q.bind(7, price);
    q.bind(8, status);
    q.bind(9, "注文の名前 " + sku);
    q.exec();
  }
  json get(const std::string& path) {
    auto a = app.get(path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return app.json_of(a);
  }
  webtest::App app;
};

TEST_F(Products, TabsAndList) {
  struct Step {
    std::string body;
    int status;
    json tabs;  // the answer's tabs (or, for a refusal, those read back)
  };
  const Step steps[] = {
      {R"({"tabs": [5, "7", "x", 5, 99]})", 200, json::array({5, 7})},
      {R"({"tabs": "5,7"})", 400, json::array({5, 7})},
      {R"({"limit": 3})", 200, json::array({5, 7})},
      {R"({"tabs": [8.0, " 5 ", true, null]})", 200, json::array({8, 5})},
      {R"({"tabs": [5, 7]})", 200, json::array({5, 7})},
      {R"({"tabs": [7.9, 5, 7.0, -5.5]})", 200, json::array({5, 7})},  // 7.9 is no id, not 7
      {R"([5, 7])", 422, json::array({5, 7})},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    auto a = app.post("/api/product_tabs", s.body);
    EXPECT_EQ(a.status, s.status) << a.body;
    if (s.status == 200) {
      EXPECT_EQ(app.json_of(a)["tabs"], s.tabs);
    }
    if (s.status == 400) {
      EXPECT_EQ(app.json_of(a)["detail"], "tabs は配列で指定してください");
    }
    EXPECT_EQ(get("/api/products")["tabs"], s.tabs);
  }
  // A group deleted later drops out on reading.
  app.con().exec("DELETE FROM sku WHERE product_id = 7; DELETE FROM product WHERE product_id = 7");
  EXPECT_EQ(get("/api/products")["tabs"], json::array({5}));
  app.set(std::string(web::TAB_KEY), "{not json");
  EXPECT_EQ(get("/api/products")["tabs"], json::array());

  json list = get("/api/products")["products"];
  std::vector<std::int64_t> ids;
  for (const auto& p : list) ids.push_back(p["product_id"]);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 8, 10}));  // by sort order; no system row holds figures yet
  EXPECT_EQ(list[0]["asin"], "P");                        // two ASINs of one parent
  EXPECT_EQ(list[0]["image"], "https://img/a");
  EXPECT_EQ(list[0]["sku"], "S5a");
  EXPECT_EQ(list[1]["asin"], "C");  // one ASIN for three SKUs, the fourth without one
  EXPECT_TRUE(list[2]["asin"].is_null());
  app.con().exec("INSERT INTO daily_metric (biz_date, product_id, metric_id, value) "
                 "VALUES ('2026-09-01', 9999, 'ad_cost', 5)");
  list = get("/api/products")["products"];
  EXPECT_EQ(list.back()["product_id"], 9999);
  EXPECT_TRUE(list.back()["image"].is_null());
}

TEST_F(Products, PageAsinNeedsOneParentForAll) {
  auto con = app.con();
  // Group 7: A2 has parent P2, B2 has none: no page.
  EXPECT_EQ(profit::summary::group_page_asin(con).count(7), 0u);
  con.exec("UPDATE catalog_item SET parent_asin = 'P2' WHERE asin = 'B2'");
  EXPECT_EQ(profit::summary::group_page_asin(con)[7], "P2");
  con.exec("UPDATE catalog_item SET parent_asin = 'P3' WHERE asin = 'B2'");
  EXPECT_EQ(profit::summary::group_page_asin(con).count(7), 0u);
}

TEST_F(Products, BreakdownAddsUpToTheGroupsSales) {
  const json b = get("/api/breakdown?product_id=10&dfrom=2026-09-02&dto=2026-09-01");
  ASSERT_EQ(b["rows"].size(), 26u);
  double sum = 0;
  for (const auto& r : b["rows"]) sum += r["revenue"].get<double>();
  // Σ 100k for k = 1..25 and 250 for the 26th, on two days; the cancelled and excluded lines left out.
  EXPECT_DOUBLE_EQ(b["total"].get<double>(), 2 * (100.0 * 325 + 250));
  EXPECT_DOUBLE_EQ(sum, b["total"].get<double>());
  EXPECT_EQ(b["units"], 2 * (325 + 50));
  EXPECT_EQ(b["rows"][0]["seller_sku"], "K25");
  EXPECT_EQ(b["rows"][0]["item_name"], "注文の名前 K25");  // no catalog name
  EXPECT_EQ(b["rows"][0]["sns_orders"], 0);
  EXPECT_DOUBLE_EQ(b["rows"][0]["sns_rate"].get<double>(), 0);

  const json u = get("/api/breakdown?product_id=9997&dfrom=2026-09-01&dto=2026-09-30");
  ASSERT_EQ(u["rows"].size(), 2u);
  EXPECT_EQ(u["rows"][0]["seller_sku"], "U1");
  EXPECT_EQ(u["rows"][0]["item_name"], "カタログ名");
  EXPECT_EQ(u["rows"][0]["image_url"], "https://img/z");
  EXPECT_TRUE(u["rows"][1]["asin"].is_null());
  EXPECT_DOUBLE_EQ(u["total"].get<double>(), 3500);
}

TEST_F(Products, DailyBreakdownKeepsTheTopOfEachMetric) {
  const json d = get("/api/breakdown/daily?product_id=10&dfrom=2026-09-01&dto=2026-09-02");
  EXPECT_EQ(d["top"], 20);
  for (const char* m : {"units_sold", "orders", "gross_sales"}) {
    SCOPED_TRACE(m);
    const json& x = d["metrics"][m];
    ASSERT_EQ(x["keys"].size(), 20u);
    EXPECT_EQ(x["rest_count"], 6);
    // Each day: the kept series and the rest add up to the group's figure.
    for (const char* day : {"2026-09-01", "2026-09-02"}) {
      double sum = x["rest"].value(day, 0.0);
      for (const auto& k : x["keys"]) sum += x["data"][k.get<std::string>()].value(day, 0.0);
      const double want = std::string(m) == "gross_sales" ? 100.0 * 325 + 250
                          : std::string(m) == "orders"    ? 325 + 50
                                                          : 325 + 50 + 5;  // K01's pack of 6
      EXPECT_DOUBLE_EQ(sum, want) << day;
    }
  }
  // The cheap SKU selling many pieces leads the pieces and is not among the top earners.
  EXPECT_EQ(d["metrics"]["units_sold"]["keys"][0], "AK26|K26");
  EXPECT_EQ(d["metrics"]["orders"]["keys"][0], "AK26|K26");
  const json& gs = d["metrics"]["gross_sales"]["keys"];
  EXPECT_EQ(std::find(gs.begin(), gs.end(), "AK26|K26"), gs.end());
  EXPECT_EQ(gs[0], "AK25|K25");
  // The series list holds every series kept by any metric, sorted by key.
  EXPECT_EQ(d["series"].size(), 21u);
  EXPECT_EQ(d["series"][0]["key"], "AK06|K06");

  // A pack of 6 selling 2 items a day: 12 pieces, 2 orders.
  const json k1 = get("/api/breakdown/daily?product_id=10&dfrom=2026-09-01&dto=2026-09-01");
  auto dm = [&](const char* m) { return k1["metrics"][m]; };
  double rest_units = dm("units_sold")["rest"].value("2026-09-01", 0.0);
  EXPECT_DOUBLE_EQ(rest_units, 6 + 6 + 5 + 4 + 3 + 2);  // K01 (one pack of 6 pieces), K06, K05..K02
  EXPECT_DOUBLE_EQ(dm("orders")["rest"].value("2026-09-01", 0.0), 1 + 6 + 5 + 4 + 3 + 2);

  // A pack of 6 selling 2 items: 12 pieces, 2 orders.
  {
    auto con = app.con();
    con.exec("UPDATE sku SET pack_qty = 6 WHERE seller_sku = 'S8a'");
    line(con, "2026-09-03", "S8a", "C", 2, 1600);
  }
  const json g8 = get("/api/breakdown/daily?product_id=8&dfrom=2026-09-03&dto=2026-09-03");
  EXPECT_EQ(g8["metrics"]["units_sold"]["data"]["C|S8a"]["2026-09-03"], 12.0);
  EXPECT_EQ(g8["metrics"]["orders"]["data"]["C|S8a"]["2026-09-03"], 2.0);
  EXPECT_EQ(g8["series"][0]["item_name"], "注文の名前 S8a");
}

// The daily breakdown takes the days it read before from memory under the same state of the data:
// its answer is the one of days all read now (a commit elsewhere starts afresh), lines whose day
// text is no date included, and a change of a line shows at once; the SKUs without a row too.
TEST_F(Products, DailyBreakdownOfRememberedDaysIsTheOneOfDaysReadNow) {
  {
    auto con = app.con();
    line(con, "2026-09-01 ", "K02", "AK02", 4, 400);
    line(con, "2026-09-03", "K02", "AK02", 1, 100);
  }
  const std::string group = "/api/breakdown/daily?product_id=10&dfrom=2026-09-01&dto=2026-09-03";
  const std::string loose = "/api/breakdown/daily?product_id=9997&dfrom=2026-09-01&dto=2026-09-02";
  get("/api/breakdown/daily?product_id=10&dfrom=2026-08-30&dto=2026-09-01");
  get("/api/breakdown/daily?product_id=10&dfrom=2026-09-03&dto=2026-09-04");
  get("/api/breakdown/daily?product_id=9997&dfrom=2026-09-02&dto=2026-09-02");
  const auto remembered = app.get(group);
  const auto loose_remembered = app.get(loose);
  const json d = app.json_of(remembered);
  EXPECT_EQ(d["metrics"]["orders"]["rest"]["2026-09-01 "], 4.0);
  EXPECT_EQ(d["metrics"]["orders"]["rest"]["2026-09-03"], 1.0);
  EXPECT_EQ(app.json_of(loose_remembered)["metrics"]["orders"]["data"]["Z1|U1"]["2026-09-01"], 3.0);
  {
    auto con = app.con();
    store::set_setting(con, "breakdown_test_touch", std::string("1"));  // a new state: every day read again
  }
  EXPECT_EQ(app.get(group).body, remembered.body);
  EXPECT_EQ(app.get(loose).body, loose_remembered.body);
  {
    auto con = app.con();
    con.exec("UPDATE order_line SET quantity = 7 WHERE biz_date = '2026-09-03'");
  }
  const json orders = get(group)["metrics"]["orders"];
  ASSERT_TRUE(orders["data"].contains("AK02|K02")) << "K02 leads the orders now";
  EXPECT_EQ(orders["data"]["AK02|K02"]["2026-09-03"], 7.0);
}

TEST_F(Products, UnmappedAndSales) {
  const json u = get("/api/unmapped");
  ASSERT_EQ(u["ads"].size(), 2u);
  EXPECT_EQ(u["ads"][0]["seller_sku"], "U3");
  EXPECT_EQ(u["ads"][1]["seller_sku"], "U1");
  EXPECT_DOUBLE_EQ(u["ads"][1]["cost"].get<double>(), 200);
  EXPECT_EQ(u["ads"][1]["last"], "2026-09-02");
  EXPECT_EQ(u["ads"][1]["name"], "注文の名前 U1");
  EXPECT_EQ(u["ads"][1]["img"], "https://img/z");
  ASSERT_EQ(u["sales"].size(), 2u);
  EXPECT_EQ(u["sales"][0]["seller_sku"], "U1");
  EXPECT_EQ(u["sales"][0]["qty"], 3);
  EXPECT_EQ(get("/api/unmapped"), u);
  // The answer is remembered for the same data only: an SKU given a group leaves both lists.
  app.con().exec("INSERT INTO sku (product_id, seller_sku, asin) VALUES (5, 'U1', 'Z1')");
  const json after = get("/api/unmapped");
  ASSERT_EQ(after["ads"].size(), 1u);
  EXPECT_EQ(after["ads"][0]["seller_sku"], "U3");
  for (const auto& r : after["sales"]) EXPECT_NE(r["seller_sku"], "U1");

  const json s = get("/api/product_sales");
  EXPECT_EQ(s["days"], 30);
  EXPECT_TRUE(s["sales"].is_object());
}

// What the lists show, computed from the rows themselves: each group's page ASIN, image and
// first SKU, and the sums of the SKUs without a `sku` row.
json fresh_faces(SQLite::Database& con) {
  const auto pages = profit::summary::group_page_asin(con);
  const auto images = profit::summary::group_images(con);
  json out = json::object();
  SQLite::Statement q(con, "SELECT p.product_id, (SELECT min(seller_sku) FROM sku s WHERE s.product_id = p.product_id) "
                           "FROM product p WHERE p.status <> 'system'");
  while (q.executeStep()) {
    const std::int64_t id = q.getColumn(0).getInt64();
    auto page = pages.find(id);
    auto img = images.find(id);
    out[std::to_string(id)] = json{page != pages.end() ? json(page->second) : json(nullptr),
                                   img != images.end() ? json(img->second) : json(nullptr),
                                   q.getColumn(1).isNull() ? json(nullptr) : json(q.getColumn(1).getString())};
  }
  return out;
}

json fresh_unmapped(SQLite::Database& con) {
  auto rows = [&](const std::string& sql, bool ads) {
    json out = json::array();
    SQLite::Statement q(con, sql);
    auto text = [&](int i) { return q.getColumn(i).isNull() ? json(nullptr) : json(q.getColumn(i).getString()); };
    while (q.executeStep()) {
      const json asin = q.getColumn(1).getString().empty() ? json(nullptr) : json(q.getColumn(1).getString());
      if (ads) {
        out.push_back(json{{"seller_sku", q.getColumn(0).getString()}, {"asin", asin}, {"cost", q.getColumn(2).getDouble()},
                           {"sales", q.getColumn(3).getDouble()}, {"last", q.getColumn(4).getString()},
                           {"name", text(5)}, {"img", text(6)}});
      } else {
        out.push_back(json{{"seller_sku", q.getColumn(0).getString()}, {"asin", asin}, {"qty", q.getColumn(2).getInt64()},
                           {"revenue", q.getColumn(3).getDouble()}, {"last", q.getColumn(4).getString()},
                           {"name", text(5)}, {"img", text(6)}});
      }
    }
    return out;
  };
  return json{
      {"ads", rows("SELECT a.seller_sku, COALESCE(a.asin, '') AS k, TOTAL(a.cost), TOTAL(a.sales), max(a.biz_date), "
                   "(SELECT max(o.product_name) FROM order_line o WHERE o.seller_sku = a.seller_sku), "
                   "(SELECT c.image_url FROM catalog_item c WHERE c.asin = COALESCE(a.asin, '')) "
                   "FROM ads_product_daily a WHERE a.seller_sku > '' AND a.seller_sku NOT IN (SELECT seller_sku FROM sku) "
                   "GROUP BY 1, 2 ORDER BY 3 DESC, 1, 2",
                   true)},
      {"sales", rows("SELECT o.seller_sku, COALESCE(o.asin, '') AS k, SUM(o.quantity) AS q, TOTAL(o.item_price), "
                     "max(o.biz_date), max(o.product_name), "
                     "(SELECT c.image_url FROM catalog_item c WHERE c.asin = COALESCE(o.asin, '')) "
                     "FROM order_line o WHERE o.seller_sku NOT IN (SELECT seller_sku FROM sku) "
                     "AND COALESCE(o.order_status, '') <> 'Cancelled' GROUP BY 1, 2 ORDER BY 3 DESC, 1, 2 LIMIT 60",
                     false)}};
}

TEST_F(Products, KeptFacesAndUnmappedSumsFollowEveryChangeOfTheirRows) {
  const char* steps[] = {
      "",
      // Order lines of SKUs without a group: added, cancelled, renamed, repriced, moved, deleted.
      "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, asin, biz_date, quantity, item_price, "
      "order_status, marketplace_id, product_name) VALUES ('n1', 'n1', 'U1', 'Z1', '2026-09-05', 2, 700, 'Shipped', 'M', "
      "'注文の名前 U1 改'), ('n2', 'n2', 'U1', NULL, '2026-09-04', 1, 100, NULL, 'M', NULL)",
      "UPDATE order_line SET order_status = 'Cancelled' WHERE amazon_order_id = 'n1'",
      "UPDATE order_line SET product_name = NULL WHERE amazon_order_id = 'n1'",
      "UPDATE order_line SET order_status = 'Pending', biz_date = '2026-08-30' WHERE amazon_order_id = 'n1'",
      "UPDATE order_line SET quantity = 5, item_price = 1234 WHERE seller_sku = 'U2'",
      "UPDATE order_line SET seller_sku = 'U9' WHERE seller_sku = 'U2'",
      "UPDATE order_line SET seller_sku = 'S5a' WHERE seller_sku = 'U9'",
      "UPDATE order_line SET seller_sku = 'U8' WHERE seller_sku = 'K26'",
      "DELETE FROM order_line WHERE amazon_order_id IN ('n1', 'n2')",
      // Advertising rows: added, upserted, repriced, moved, deleted.
      "INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, cost, sales) VALUES "
      "('2026-09-06', 'SP', 'U3', 'Z3', 'c', 40, 9), ('2026-09-06', 'SP', 'U5', NULL, 'c', 7, 0), "
      "('2026-09-06', 'SP', '', 'Z3', 'c', 99, 0)",
      "INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, cost, sales) VALUES "
      "('2026-09-06', 'SP', 'U3', 'Z3', 'c', 41, 10) ON CONFLICT (biz_date, ad_product, seller_sku, asin, campaign_id) "
      "DO UPDATE SET cost = excluded.cost, sales = excluded.sales",
      "UPDATE ads_product_daily SET seller_sku = 'U4' WHERE seller_sku = 'U3' AND biz_date = '2026-09-06'",
      "UPDATE ads_product_daily SET seller_sku = 'U3' WHERE seller_sku = 'S5a'",
      "DELETE FROM ads_product_daily WHERE seller_sku = 'U1' AND biz_date = '2026-09-02'",
      // SKU rows: an unmapped SKU given a group, renamed out of it, deleted; SKUs moved between groups.
      "INSERT INTO sku (product_id, seller_sku, asin) VALUES (8, 'U1', 'Z1')",
      "UPDATE sku SET seller_sku = 'U1x' WHERE seller_sku = 'U1'",
      "UPDATE sku SET seller_sku = 'U1' WHERE seller_sku = 'U1x'",
      "DELETE FROM sku WHERE seller_sku = 'U1'",
      "UPDATE sku SET product_id = 7 WHERE seller_sku = 'S5b'",
      "UPDATE sku SET asin = 'C' WHERE seller_sku = 'S8d'",
      "INSERT OR IGNORE INTO sku (product_id, seller_sku, asin) VALUES (5, 'A0', 'P2')",
      // The catalog: parents and images changed, a row replaced, deleted, its ASIN changed.
      "UPDATE catalog_item SET parent_asin = 'P2' WHERE asin = 'B2'",
      "UPDATE catalog_item SET image_url = 'https://img/b' WHERE asin = 'B'",
      "INSERT OR REPLACE INTO catalog_item (asin, parent_asin, image_url) VALUES ('C', 'PC', 'https://img/c')",
      "INSERT OR REPLACE INTO catalog_item (asin, parent_asin, image_url) VALUES ('Z1', NULL, 'https://img/z2')",
      "DELETE FROM catalog_item WHERE asin = 'A'",
      "UPDATE catalog_item SET asin = 'A9' WHERE asin = 'A2'",
      "UPDATE sku SET asin = 'A9' WHERE seller_sku = 'S7a'",
      // Names that need escaping, and a group of no SKUs left.
      "UPDATE product SET display_name = '十 \"引用\" \\ ' || char(9) WHERE product_id = 10",
      "DELETE FROM sku WHERE product_id = 7",
  };
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    auto con = app.con();
    if (*step) con.exec(step);
    const json list = get("/api/products")["products"];
    const json want = fresh_faces(con);
    SQLite::Statement names(con, "SELECT display_name FROM product WHERE product_id = 10");
    ASSERT_TRUE(names.executeStep());
    auto ten = std::find_if(list.begin(), list.end(), [](const json& p) { return p["product_id"] == 10; });
    ASSERT_NE(ten, list.end());
    EXPECT_EQ((*ten)["display_name"], names.getColumn(0).getString());
    for (const auto& p : list) {
      if (p["status"] == "system") continue;
      const json& w = want[std::to_string(p["product_id"].get<std::int64_t>())];
      EXPECT_EQ(json({p["asin"], p["image"], p["sku"]}), w) << p["product_id"];
    }
    EXPECT_EQ(get("/api/unmapped"), fresh_unmapped(con));
  }
}

TEST_F(Products, SalesRankingIsTheSumOfTheComputedRowsOfTheLast30Days) {
  const std::string today = core::format_date(core::local_today());
  auto day = [&](int back) { return profit::period::add_days(today, -back); };
  // Group 5 sells inside the window and just outside it, group 7 only before it, group 8 with a row
  // of no value, group 10 on the window's first and last day; a planted row is no computed figure.
  struct Row {
    std::int64_t group;
    int back;
    std::optional<double> value;
    const char* source;
  };
  const Row rows[] = {{5, 0, 100, "computed"},  {5, 12, 250, "computed"}, {5, 31, 9000, "computed"},
                      {7, 45, 70, "computed"},  {8, 3, std::nullopt, "computed"}, {10, 30, 5, "computed"},
                      {10, 0, 6, "computed"},   {10, 1, 1000, "excel"}};
  auto plant = [&](SQLite::Database& con, const Row& r) {
    SQLite::Statement q(con, "INSERT OR REPLACE INTO daily_metric (biz_date, product_id, metric_id, source, value) "
                             "VALUES (?, ?, 'gross_sales', ?, ?)");
    q.bind(1, day(r.back));
    q.bind(2, static_cast<int64_t>(r.group));
    q.bind(3, r.source);
    if (r.value) q.bind(4, *r.value);
    else q.bind(4);
    q.exec();
  };
  auto fresh = [&](SQLite::Database& con) {
    json out = json::object();
    SQLite::Statement q(con, "SELECT product_id, TOTAL(value) FROM daily_metric WHERE metric_id = 'gross_sales' "
                             "AND source = 'computed' AND biz_date >= ? GROUP BY product_id ORDER BY product_id");
    q.bind(1, day(30));
    while (q.executeStep()) out[std::to_string(q.getColumn(0).getInt64())] = q.getColumn(1).getDouble();
    return out;
  };
  {
    auto con = app.con();
    for (const Row& r : rows) plant(con, r);
    profit::totals::rewrite_all(con);  // as the driver keeps them with its rows
  }
  json s = get("/api/product_sales");
  EXPECT_EQ(s["days"], 30);
  EXPECT_EQ(s["sales"], (json{{"10", 11.0}, {"5", 350.0}, {"8", 0.0}}));
  // A figure changed with its kept totals is answered at once.
  auto con = app.con();
  plant(con, {7, 2, 40, "computed"});
  plant(con, {5, 12, 260, "computed"});
  profit::totals::rewrite_all(con);
  s = get("/api/product_sales");
  EXPECT_EQ(s["sales"], fresh(con));
  EXPECT_EQ(s["sales"]["5"], 360.0);
}

TEST_F(Products, Refusals) {
  struct Case {
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"/api/breakdown?product_id=10&dfrom=2026-09-01", 422},
                        Case{"/api/breakdown?product_id=x&dfrom=2026-09-01&dto=2026-09-02", 422},
                        Case{"/api/breakdown?product_id=10&dfrom=2026-13-01&dto=2026-09-02", 400},
                        Case{"/api/breakdown/daily?product_id=10&dfrom=2026-09-01&dto=09-02", 400}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(app.get(c.path).status, c.status);
  }
}

}  // namespace
