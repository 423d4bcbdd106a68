// The summary and trend over real HTTP on a temporary profile: the figures a seller compares (a
// period off by a day, a comparison over data that is not there, a margin over the wrong groups),
// cost gaps with their stale audit rows, the cut at the last advertising day, and the refusals.
#include "app/web/routes_summary.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "app/core/timez.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/metric_totals.hpp"
#include "app/profit/period.hpp"
#include "app/profit/summary.hpp"
#include "app/store/settings.hpp"
#include <SQLiteCpp/Transaction.h>

#include "app/web/computed_shop_testing.hpp"
#include "app/web/routes_testing.hpp"
#include "tests/fakes/sample_shop.hpp"

namespace {

using nlohmann::json;
namespace pp = profit::period;
namespace ps = profit::summary;

class Summary : public ::testing::Test {
 protected:
  // Groups 1 (active) and 2 (discontinued) sell every day of [first, last]; 9999 carries
  // unallocated advertising. Orders and advertising from 2026-08-01 (ads up to 2026-09-11),
  // profit from 2026-08-01.
  void SetUp() override {
    auto con = app.con();
    SQLite::Transaction tx(con);
    con.exec("INSERT INTO product (product_id, code, display_name, status) VALUES "
             "(1, 'a', '商品A', 'active'), (2, 'b', '商品B', 'discontinued');"
             "INSERT INTO app_setting (key, value) VALUES ('profit_from', '2026-08-01');"
             "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, item_price, "
             "order_status, marketplace_id, sns) VALUES ('o1', 'i1', 'A', '2026-08-01', 1, 1000, 'Shipped', 'M', 0),"
             "('o2', 'i1', 'A', '2026-09-12', 1, 1000, 'Shipped', 'M', 0)");
    for (const std::string& d : pp_days("2026-07-25", "2026-09-12")) {
      for (int g : {1, 2}) {
        put(con, d, g, {{"gross_sales", 1000}, {"gross_profit", 300}, {"profit", 100}, {"ad_cost", 100},
                        {"units_sold", 2}, {"orders", 2}, {"sns_orders", 1}});
      }
      put(con, d, 9999, {{"ad_cost", 50}, {"gross_sales", 0}});
      if (d >= "2026-08-01" && d <= "2026-09-11") {
        SQLite::Statement q(con, "INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, "
                                 "cost) VALUES (?, 'SP', 'A', 'B0A', 'c', 100)");
        q.bind(1, d);
        q.exec();
      }
    }
    profit::totals::rewrite_all(con);  // as the driver keeps them with its rows
    tx.commit();
  }
  static std::vector<std::string> pp_days(const std::string& a, const std::string& b) {
    std::vector<std::string> out;
    for (std::string d = a; d <= b; d = pp::add_days(d, 1)) out.push_back(d);
    return out;
  }
  static void put(SQLite::Database& con, const std::string& day, int pid, std::map<std::string, double> m) {
    SQLite::Statement q(con, "INSERT INTO daily_metric (biz_date, product_id, metric_id, value, source) "
                             "VALUES (?, ?, ?, ?, 'computed')");
    for (const auto& [k, v] : m) {
      q.reset();
      q.bind(1, day);
      q.bind(2, pid);
      q.bind(3, k);
      q.bind(4, v);
      q.exec();
    }
  }
  // A pair [current, previous, left out] with the sums compared to a yen's fraction.
  static void expect_pair(const json& got, const json& want) {
    if (want.is_null() || got.is_null()) {
      EXPECT_EQ(got, want);
      return;
    }
    ASSERT_EQ(got.size(), 3u) << got;
    EXPECT_NEAR(got[0].get<double>(), want[0].get<double>(), 1e-6) << got;
    EXPECT_NEAR(got[1].get<double>(), want[1].get<double>(), 1e-6) << got;
    EXPECT_EQ(got[2], want[2]);
  }
  json summary(const std::string& query) {
    auto a = app.get("/api/summary?" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    return app.json_of(a);
  }
  webtest::App app;
};

TEST_F(Summary, PeriodsAndComparisons) {
  struct Case {
    std::string query;
    std::string prev_from, prev_to, label;
    json pair_gp, pair_ad;  // prev_pair of gross_profit and ad_cost
    json prev_cut;
    json prev_gp_total;  // prev_totals.gross_profit
  };
  const Case cases[] = {
      // Two days against the two before; ad cost with its tax, 9999 included.
      {"dfrom=2026-09-10&dto=2026-09-11&cmp=days", "2026-09-08", "2026-09-09", "前2日比",
       json::array({1200.0, 1200.0, 0}), json::array({550.0, 550.0, 0}), nullptr, 1200.0},
      // Past the last advertising day: the pairs are cut to 09-10..11 against 09-07..08.
      {"dfrom=2026-09-10&dto=2026-09-12&cmp=days", "2026-09-07", "2026-09-09", "前3日比",
       json::array({1200.0, 1200.0, 0}), json::array({550.0, 550.0, 0}), "2026-09-11", 1800.0},
      // The previous period starts before the first order day: nothing of it is compared.
      {"dfrom=2026-08-01&dto=2026-08-02&cmp=days", "2026-07-30", "2026-07-31", "前2日比", nullptr, nullptr, nullptr,
       nullptr},
      // Reversed ends are swapped; one day against the day before.
      {"dfrom=2026-09-11&dto=2026-09-11", "2026-09-10", "2026-09-10", "前日比", json::array({600.0, 600.0, 0}),
       json::array({275.0, 275.0, 0}), nullptr, 600.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const json s = summary(c.query);
    EXPECT_EQ(s["prev_from"], c.prev_from);
    EXPECT_EQ(s["prev_to"], c.prev_to);
    EXPECT_EQ(s["prev_label"], c.label);
    expect_pair(s["prev_pair"]["gross_profit"], c.pair_gp);
    expect_pair(s["prev_pair"]["ad_cost"], c.pair_ad);
    EXPECT_EQ(s["prev_cut"], c.prev_cut);
    EXPECT_EQ(s["prev_totals"]["gross_profit"], c.prev_gp_total);
  }

  json s = summary("dfrom=2026-09-11&dto=2026-09-10&cmp=days");
  EXPECT_EQ(s["dfrom"], "2026-09-10");
  EXPECT_EQ(s["days"], 2);
  ASSERT_EQ(s["rows"].size(), 3u);
  // Groups first by sales, the system row last with its note and no image.
  EXPECT_EQ(s["rows"][0]["product_id"], 1);
  EXPECT_EQ(s["rows"][1]["status"], "discontinued");
  EXPECT_EQ(s["rows"][2]["product_id"], 9999);
  EXPECT_FALSE(s["rows"][2]["note"].is_null());
  EXPECT_TRUE(s["rows"][0]["note"].is_null());
  const json& m = s["rows"][0]["metrics"];
  EXPECT_NEAR(m["ad_cost"].get<double>(), 220, 1e-9);
  EXPECT_DOUBLE_EQ(m["ad_cost_ex"].get<double>(), 200);
  EXPECT_DOUBLE_EQ(m["acos_total"].get<double>(), 0.1);  // tax-exclusive cost
  EXPECT_DOUBLE_EQ(m["gross_margin"].get<double>(), 0.3);
  EXPECT_DOUBLE_EQ(s["rows"][0]["prev"]["gross_sales"].get<double>(), 2000);
  EXPECT_TRUE(s["rows"][2]["metrics"]["acos_total"].is_null());  // 9999 has no sales
  EXPECT_DOUBLE_EQ(s["totals"]["gross_sales"].get<double>(), 4000);
  EXPECT_EQ(s["totals_short_sys"]["gross_profit"], 1);  // 9999 has no gross profit
  EXPECT_DOUBLE_EQ(s["totals"]["gross_margin"].get<double>(), 1200.0 / 4000);
  EXPECT_EQ(s["retired_n"], 1);
  EXPECT_EQ(s["labels"]["gross_profit"], "粗利");
  EXPECT_EQ(s["ad_tax_pct"], 10);
  EXPECT_EQ(s["missing"], json::array());
  EXPECT_EQ(s["last_ads"], "2026-09-11");

  // Without discontinued groups: gone from rows, totals and both sides of the pairs.
  s = summary("dfrom=2026-09-10&dto=2026-09-11&cmp=days&include_retired=0");
  EXPECT_EQ(s["rows"].size(), 2u);
  EXPECT_EQ(s["retired_n"], 1);
  EXPECT_DOUBLE_EQ(s["totals"]["gross_sales"].get<double>(), 2000);
  EXPECT_EQ(s["prev_pair"]["gross_profit"], json::array({600.0, 600.0, 0}));
  EXPECT_DOUBLE_EQ(s["prev_totals"]["gross_sales"].get<double>(), 2000);

  // Past the data: both missing lines.
  s = summary("dfrom=2026-09-13&dto=2026-09-13");
  EXPECT_EQ(s["missing"], json::parse(R"(["注文","広告費"])"));
  EXPECT_EQ(s["rows"].size(), 0u);

  // Before the subscription flags are known (here: before the first order day) the
  // subscription count of the chosen period is not given; the other figures are.
  s = summary("dfrom=2026-07-28&dto=2026-07-29");
  EXPECT_TRUE(s["rows"][0]["metrics"]["sns_orders"].is_null());
  EXPECT_DOUBLE_EQ(s["rows"][0]["metrics"]["gross_sales"].get<double>(), 2000);
  EXPECT_DOUBLE_EQ(summary("dfrom=2026-08-01&dto=2026-08-01")["rows"][0]["metrics"]["sns_orders"].get<double>(), 1);

  // The default day: the newest day with metrics, orders and advertising, compared with the day before.
  s = summary("");
  EXPECT_EQ(s["dfrom"], "2026-09-11");
  EXPECT_EQ(s["dto"], "2026-09-11");
  EXPECT_EQ(s["prev_kind"], "day");

  // A metric whose rows hold no value has no figure, not 0.
  {
    auto con = app.con();
    con.exec("INSERT INTO daily_metric (biz_date, product_id, metric_id, value, source) VALUES "
             "('2026-09-10', 1, 'cost_coupon', NULL, 'computed'), ('2026-09-11', 1, 'cost_coupon', NULL, 'computed')");
    profit::totals::rewrite_all(con);
  }
  s = summary("dfrom=2026-09-10&dto=2026-09-11");
  ASSERT_TRUE(s["rows"][0]["metrics"].contains("cost_coupon"));
  EXPECT_TRUE(s["rows"][0]["metrics"]["cost_coupon"].is_null());
}

TEST_F(Summary, PreviousPeriodBeforeTheFirstProfitDay) {
  app.set("profit_from", "2026-08-05");
  const json s = summary("dfrom=2026-08-05&dto=2026-08-06&cmp=days");
  EXPECT_EQ(s["profit_from"], "2026-08-05");
  EXPECT_FALSE(s["profit_partial"].get<bool>());
  EXPECT_TRUE(s["rows"][0]["prev"]["gross_profit"].is_null());
  EXPECT_DOUBLE_EQ(s["rows"][0]["prev"]["gross_sales"].get<double>(), 2000);
  EXPECT_TRUE(s["prev_pair"]["gross_profit"].is_null());
  expect_pair(s["prev_pair"]["ad_cost"], json::array({550.0, 550.0, 0}));
  EXPECT_TRUE(summary("dfrom=2026-08-04&dto=2026-08-06")["profit_partial"].get<bool>());
}

TEST_F(Summary, CostGapsCountOnlyDaysThatKeepFigures) {
  auto con = app.con();
  // Group 1 sold on 09-10 without a cost; group 2's 09-10 lost its figures (its SKU moved away),
  // leaving the audit row behind; a damaged basis of group 2 on 09-11 is skipped.
  con.exec("INSERT INTO metric_basis (biz_date, product_id, source, basis_json) VALUES "
           "('2026-09-10', 1, 'computed', '{\"missing_cost\": [\"A\"]}'),"
           "('2026-09-10', 2, 'computed', '{\"missing_cost\": [\"B\"]}'),"
           "('2026-09-11', 2, 'computed', '{\"missing_cost\": [\"B\"'),"
           "('2026-09-11', 9999, 'computed', '{\"missing_cost\": []}');"
           "DELETE FROM daily_metric WHERE product_id = 2 AND biz_date = '2026-09-10'");
  profit::totals::rewrite_all(con);
  EXPECT_EQ(ps::cost_gap_products(con, "2026-09-01", "2026-09-30"), std::set<std::int64_t>{1});
  EXPECT_TRUE(ps::cost_gap_products(con, "2026-07-01", "2026-07-31").empty());  // before the profit day

  const json s = summary("dfrom=2026-09-10&dto=2026-09-11&cmp=days");
  EXPECT_TRUE(s["rows"][0]["metrics"]["gross_profit"].is_null());
  EXPECT_TRUE(s["rows"][0]["metrics"]["profit"].is_null());
  EXPECT_DOUBLE_EQ(s["rows"][0]["metrics"]["gross_sales"].get<double>(), 2000);
  EXPECT_DOUBLE_EQ(s["rows"][1]["metrics"]["gross_profit"].get<double>(), 300);
  EXPECT_EQ(s["totals_short"]["gross_profit"], 1);
  EXPECT_EQ(s["totals_short"]["gross_margin"], 1);
  EXPECT_DOUBLE_EQ(s["totals"]["gross_margin"].get<double>(), 300.0 / 1000);
  // The gap group is left out of both sides of the pair and counted.
  EXPECT_EQ(s["prev_pair"]["gross_profit"], json::array({300.0, 600.0, 1}));

  // A gap before the first profit day is none: the periods across that day keep their figures.
  store::set_setting(con, "profit_from", "2026-09-11");
  EXPECT_TRUE(ps::cost_gap_products(con, "2026-09-01", "2026-09-30").empty());
  const json later = summary("dfrom=2026-09-10&dto=2026-09-11&cmp=days");
  ASSERT_EQ(later["rows"][0]["product_id"], 1);
  EXPECT_FALSE(later["rows"][0]["metrics"]["gross_profit"].is_null()) << later["rows"][0];
  EXPECT_FALSE(later["totals_short"].contains("gross_profit")) << later["totals_short"];
}

TEST_F(Summary, AnswerFollowsEveryCommit) {
  // The server remembers answers; a change committed by any other connection, or another
  // question, must never be answered from memory.
  const std::string q = "dfrom=2026-09-01&dto=2026-09-01&cmp=day";
  auto gross_of_1 = [](const json& s) {
    for (const auto& r : s["rows"])
      if (r["product_id"] == 1) return r["metrics"]["gross_sales"].get<double>();
    return -1.0;
  };
  const json first = summary(q);
  EXPECT_DOUBLE_EQ(gross_of_1(first), 1000);
  EXPECT_EQ(summary(q), first);
  // Each change writes the rows and the totals kept of them, as the driver does.
  {
    auto con = app.con();
    con.exec("UPDATE daily_metric SET value = 1234 WHERE product_id = 1 AND biz_date = '2026-09-01' "
             "AND metric_id = 'gross_sales'");
    profit::totals::rewrite_month(con, "2026-09");
  }
  EXPECT_DOUBLE_EQ(gross_of_1(summary(q)), 1234);
  {
    auto con = app.con();
    SQLite::Transaction tx(con);
    con.exec("UPDATE daily_metric SET value = 2000 WHERE product_id = 1 AND biz_date = '2026-09-01' "
             "AND metric_id = 'gross_sales'");
    profit::totals::rewrite_month(con, "2026-09");
    tx.commit();
  }
  EXPECT_DOUBLE_EQ(gross_of_1(summary(q)), 2000);
  // Another question over the same data is its own answer.
  EXPECT_DOUBLE_EQ(gross_of_1(summary("dfrom=2026-09-02&dto=2026-09-02&cmp=day")), 1000);
  EXPECT_EQ(summary(q + "&include_retired=0")["rows"].size(), 2u);
  EXPECT_EQ(summary(q)["rows"].size(), 3u);
}

// The counts, the first profit day and the group facts beside the figures are remembered under
// the stamps of the tables they are read from, which a commit elsewhere (a setting) leaves as they are: after every change
// of one of those tables, each followed by such a commit, the answer says what the rows say.
TEST_F(Summary, FactsFollowTheirTables) {
  const std::string today = core::to_biz_date(core::now_utc());
  {
    auto con = app.con();
    con.exec("INSERT INTO sku (sku_id, product_id, seller_sku, asin) VALUES (1, 1, 'A', 'B0A');"
             "INSERT INTO catalog_item (asin, parent_asin, image_url) VALUES ('B0A', 'P0', 'https://img/a.jpg');"
             "INSERT INTO cost_profile (sku_id, valid_from, source, created_at) VALUES (1, '2026-08-01', 'manual', 'x')");
  }
  auto back = [&](int n) {
    return core::format_date(std::chrono::sys_days(*core::parse_date(today)) - std::chrono::days(n));
  };
  const std::string line = "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, "
                           "order_status, marketplace_id) VALUES ('o9', 'i1', 'Z', '" + today + "', 1, 'Shipped', 'M')";
  struct Step {
    std::string sql;
    std::int64_t cost_ready, product_n, ungrouped_n;
    std::string name;
    json image, asin;
    std::string profit_from = "2026-08-01";
  };
  const Step steps[] = {
      {"SELECT 1", 1, 1, 0, "商品A", "https://img/a.jpg", "B0A"},
      {"UPDATE catalog_item SET image_url = 'https://img/b.jpg'", 1, 1, 0, "商品A", "https://img/b.jpg", "B0A"},
      {"UPDATE product SET display_name = '新しいA' WHERE product_id = 1", 1, 1, 0, "新しいA", "https://img/b.jpg", "B0A"},
      {line, 1, 1, 1, "新しいA", "https://img/b.jpg", "B0A"},
      // A quantity or a price changed leaves the count as it is; a day out of the window and back
      // moves it.
      {"UPDATE order_line SET quantity = 5, item_price = 900 WHERE amazon_order_id = 'o9'", 1, 1, 1, "新しいA",
       "https://img/b.jpg", "B0A"},
      {"UPDATE order_line SET biz_date = '" + back(100) + "' WHERE amazon_order_id = 'o9'", 1, 1, 0, "新しいA",
       "https://img/b.jpg", "B0A"},
      {"UPDATE order_line SET biz_date = '" + today + "' WHERE amazon_order_id = 'o9'", 1, 1, 1, "新しいA",
       "https://img/b.jpg", "B0A"},
      {"UPDATE order_line SET order_status = 'Cancelled' WHERE amazon_order_id = 'o9'", 1, 1, 0, "新しいA",
       "https://img/b.jpg", "B0A"},
      {"UPDATE order_line SET order_status = 'Shipped' WHERE amazon_order_id = 'o9'", 1, 1, 1, "新しいA",
       "https://img/b.jpg", "B0A"},
      {"UPDATE cost_profile SET valid_to = '2026-09-30'", 0, 1, 1, "新しいA", "https://img/b.jpg", "B0A"},
      {"INSERT INTO sku (sku_id, product_id, seller_sku, asin) VALUES (2, 1, 'Z', 'B0Z')", 0, 2, 0, "新しいA",
       "https://img/b.jpg", nullptr},
      {"INSERT INTO catalog_item (asin, parent_asin) VALUES ('B0Z', 'P0')", 0, 2, 0, "新しいA", "https://img/b.jpg", "P0"},
      {"INSERT INTO cost_profile (sku_id, valid_from, source, created_at) VALUES (2, '2026-10-01', 'manual', 'x')", 1, 2,
       0, "新しいA", "https://img/b.jpg", "P0"},
      {"UPDATE sku SET product_id = 9997 WHERE seller_sku = 'Z'", 0, 1, 1, "新しいA", "https://img/b.jpg", "B0A"},
      {"DELETE FROM order_line WHERE amazon_order_id = 'o9'", 0, 1, 0, "新しいA", "https://img/b.jpg", "B0A"},
      {"DELETE FROM catalog_item WHERE asin = 'B0A'", 0, 1, 0, "新しいA", nullptr, "B0A"},
      {"UPDATE cost_profile SET valid_to = NULL WHERE sku_id = 1", 1, 1, 0, "新しいA", nullptr, "B0A"},
      // Without the setting the first profit day is the first day of any cost row.
      {"DELETE FROM app_setting WHERE key = 'profit_from'", 1, 1, 0, "新しいA", nullptr, "B0A"},
      {"UPDATE cost_profile SET valid_from = '2026-07-15' WHERE sku_id = 1", 1, 1, 0, "新しいA", nullptr, "B0A",
       "2026-07-15"},
      {"INSERT INTO app_setting (key, value) VALUES ('profit_from', '2026-09-01')", 1, 1, 0, "新しいA", nullptr, "B0A",
       "2026-09-01"},
  };
  int touch = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.sql);
    {
      auto con = app.con();
      con.exec(st.sql);
      store::set_setting(con, "summary_test_touch", ++touch);
    }
    const json s = summary("dfrom=2026-09-01&dto=2026-09-01&cmp=day");
    EXPECT_EQ(s["cost_ready"], st.cost_ready);
    EXPECT_EQ(s["product_n"], st.product_n);
    EXPECT_EQ(s["ungrouped_n"], st.ungrouped_n);
    EXPECT_EQ(s["profit_from"], st.profit_from);
    bool found = false;
    for (const auto& r : s["rows"]) {
      if (r["product_id"] != 1) continue;
      found = true;
      EXPECT_EQ(r["name"], st.name);
      EXPECT_EQ(r["image"], st.image);
      EXPECT_EQ(r["asin"], st.asin);
    }
    EXPECT_TRUE(found);
    // Another commit alone changes none of it.
    {
      auto con = app.con();
      store::set_setting(con, "summary_test_touch", ++touch);
    }
    const json again = summary("dfrom=2026-09-01&dto=2026-09-01&cmp=day");
    EXPECT_EQ(again, s);
  }
}

TEST_F(Summary, RefusalsAndEmptyShop) {
  for (const char* q : {"dfrom=2026-02-30", "dto=2026/09/01", "dfrom=x&dto=2026-09-01"}) {
    SCOPED_TRACE(q);
    auto a = app.get(std::string("/api/summary?") + q);
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("の形で送ってください"), std::string::npos) << a.body;
  }
  EXPECT_EQ(app.get("/api/summary?include_retired=maybe").status, 422);
  EXPECT_EQ(app.get("/api/trend?n=many").status, 422);
  auto con = app.con();
  con.exec("DELETE FROM daily_metric; DELETE FROM order_line; DELETE FROM ads_product_daily");
  EXPECT_EQ(summary(""), json::parse(R"({"dfrom":null,"dto":null,"rows":[],"totals":{}})"));
}

TEST_F(Summary, WindowOfRows) {
  {
    auto con = app.con();
    SQLite::Transaction tx(con);
    con.exec("INSERT INTO product (product_id, code, display_name, status) VALUES (3, 'z', 'Zeta', 'active')");
    put(con, "2026-09-01", 3, {{"gross_sales", 3000}, {"orders", 1}});
    profit::totals::rewrite_all(con);
    tx.commit();
  }
  const std::string day = "dfrom=2026-09-01&dto=2026-09-01";
  const json whole = summary(day);
  EXPECT_FALSE(whole.contains("window"));
  auto ids = [](const json& s) {
    std::vector<std::int64_t> out;
    for (const auto& r : s["rows"]) out.push_back(r["product_id"]);
    return out;
  };
  ASSERT_EQ(ids(whole), (std::vector<std::int64_t>{3, 1, 2, 9999}));
  struct Case {
    std::string window;
    std::vector<std::int64_t> ids;
    json counts;  // offset, limit, total
  };
  const Case cases[] = {
      {"offset=0", {3, 1, 2, 9999}, {0, 4, 4}},
      // Rows without the figure go last either way; ties keep the answer's order; system rows last.
      {"sort=gross_profit&desc=1", {1, 2, 3, 9999}, {0, 4, 4}},
      {"sort=gross_profit&desc=0", {1, 2, 3, 9999}, {0, 4, 4}},
      {"sort=orders&offset=1&limit=2", {1, 2}, {1, 2, 4}},
      {"sort=name", {3, 1, 2, 9999}, {0, 4, 4}},
      {"sort=name&desc=1", {2, 1, 3, 9999}, {0, 4, 4}},
      {"q=%20zeTA%20", {3}, {0, 1, 1}},
      // As the other long lists search: full-width letters, and every word of the text.
      {"q=%EF%BC%BA%EF%BC%A5%EF%BC%B4%EF%BC%A1", {3}, {0, 1, 1}},
      {"q=zeta%E3%80%80nothing", {}, {0, 0, 0}},
      // The system row's name holds the word too.
      {"q=%E5%95%86%E5%93%81&sort=gross_sales&limit=1", {1}, {0, 1, 3}},
      {"offset=9&limit=5", {}, {9, 5, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    const auto a = app.get("/api/summary?" + day + "&" + c.window);
    ASSERT_EQ(a.status, 200) << a.body;
    const auto s = nlohmann::ordered_json::parse(a.body);
    EXPECT_EQ(std::prev(s.end()).key(), "window");
    EXPECT_EQ(json(s["window"]), (json{{"offset", c.counts[0]}, {"limit", c.counts[1]}, {"total", c.counts[2]}}));
    EXPECT_EQ(ids(json(s)), c.ids);
    // Everything else as without a window, the totals over every row.
    json rest = json(s), all = whole;
    rest.erase("window");
    rest.erase("rows");
    all.erase("rows");
    EXPECT_EQ(rest, all);
  }
  for (const char* bad : {"offset=-1", "limit=x", "offset=1.5", "limit=", "sort=nothing", "desc=yes"}) {
    SCOPED_TRACE(bad);
    const auto a = app.get("/api/summary?" + day + "&" + bad);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_NE(a.body.find("指定してください"), std::string::npos) << a.body;
  }
}

TEST_F(Summary, Trend) {
  struct Case {
    std::string query;
    std::string unit;
    std::size_t n;
    std::string first_key, first_label, last_key;
    bool first_partial, last_partial;
    double last_value;
  };
  const Case cases[] = {
      {"unit=month&n=500", "month", 3, "2026-07", "7月", "2026-09", true, true, 24000},
      {"unit=week&n=2", "day", 2, "2026-09-11", "09/11", "2026-09-12", false, false, 2000},
      {"unit=year", "year", 1, "2026", "2026年", "2026", true, true, 100000},
      {"unit=day&n=0", "day", 1, "2026-09-12", "09/12", "2026-09-12", false, false, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = app.get("/api/trend?" + c.query);
    ASSERT_EQ(a.status, 200);
    const json t = app.json_of(a);
    EXPECT_EQ(t["unit"], c.unit);
    ASSERT_EQ(t["points"].size(), c.n);
    EXPECT_EQ(t["points"][0]["key"], c.first_key);
    EXPECT_EQ(t["points"][0]["label"], c.first_label);
    EXPECT_EQ(t["points"][0]["partial"], c.first_partial);
    EXPECT_EQ(t["points"].back()["key"], c.last_key);
    EXPECT_EQ(t["points"].back()["partial"], c.last_partial);
    EXPECT_DOUBLE_EQ(t["points"].back()["value"].get<double>(), c.last_value);
    EXPECT_EQ(t["data_from"], "2026-07-25");
  }
  auto con = app.con();
  put(con, "2027-01-03", 1, {{"gross_sales", 5}});
  profit::totals::rewrite_all(con);
  const json t = app.json_of(app.get("/api/trend?unit=month&n=2"));
  EXPECT_EQ(t["points"][1]["label"], "2027年");
  EXPECT_EQ(t["points"][1]["dto"], "2027-01-31");
}

// On a shop the driver computed, and after a cost change computed again for part of a month,
// every kind of period (whole months, a month taken whole less its outside days, days inside one
// month, a period past the data) sums to what its rows say, and finds the same cost gaps.
// Per group the sum of a metric's computed rows over [a, b]: the figures from nothing kept.
std::map<std::int64_t, double> sums_by_rows(SQLite::Database& con, const std::string& metric, const std::string& a,
                                            const std::string& b) {
  std::map<std::int64_t, double> out;
  SQLite::Statement q(con, "SELECT product_id, TOTAL(value) FROM daily_metric WHERE metric_id = ? AND source = 'computed' "
                           "AND biz_date BETWEEN ? AND ? GROUP BY product_id");
  q.bind(1, metric);
  q.bind(2, a);
  q.bind(3, b);
  while (q.executeStep()) out[q.getColumn(0).getInt64()] = q.getColumn(1).getDouble();
  return out;
}

TEST(SummaryOfComputedShop, PeriodsAgreeWithTheirRows) {
  webtest::App app;
  auto con = app.con();
  const fakes::ShopStats stats = webtest::computed_shop_with_changed_costs(con);

  auto by_rows = [&](const std::string& metric, const std::string& a, const std::string& b) {
    return sums_by_rows(con, metric, a, b);
  };
  const std::string profit_from = profit::cost_start(con).value_or("");
  auto gaps_by_rows = [&](const std::string& a, const std::string& b) {
    std::set<std::int64_t> out;
    SQLite::Statement q(con, "SELECT DISTINCT b.product_id FROM metric_basis b WHERE b.biz_date BETWEEN max(?, ?) AND ? "
                             "AND json_array_length(b.basis_json, '$.missing_cost') > 0 AND EXISTS (SELECT 1 FROM "
                             "daily_metric d WHERE d.biz_date = b.biz_date AND d.product_id = b.product_id "
                             "AND d.source = 'computed')");
    q.bind(1, a);
    q.bind(2, profit_from);
    q.bind(3, b);
    while (q.executeStep()) out.insert(q.getColumn(0).getInt64());
    return out;
  };
  const std::pair<std::string, std::string> periods[] = {
      {"2026-03-01", "2026-04-30"}, {"2026-04-03", "2026-05-20"}, {"2026-04-10", "2026-04-21"},
      {"2026-03-25", "2026-04-05"}, {"2026-05-01", "2026-06-30"}, {stats.first_day, "2026-03-02"},
  };
  bool some_gap = false;
  for (const auto& [a, b] : periods) {
    SCOPED_TRACE(a + ".." + b);
    const json s = app.json_of(app.get("/api/summary?dfrom=" + a + "&dto=" + b + "&cmp=days"));
    for (const char* metric : {"gross_sales", "orders", "units_sold"}) {
      const auto want = by_rows(metric, a, b);
      std::map<std::int64_t, double> got;
      for (const json& r : s["rows"]) got[r["product_id"].get<std::int64_t>()] = r["metrics"][metric].get<double>();
      ASSERT_EQ(got.size(), want.size()) << metric;
      for (const auto& [pid, v] : want) EXPECT_NEAR(got[pid], v, 1e-6) << metric << " " << pid;
      const auto kept = ps::metric_by_group(con, a, b, metric);
      ASSERT_EQ(kept.size(), want.size()) << metric;
      for (const auto& [pid, v] : want) EXPECT_NEAR(kept.at(pid), v, 1e-6) << metric << " " << pid;
    }
    const auto gaps = gaps_by_rows(a, b);
    some_gap = some_gap || !gaps.empty();
    EXPECT_EQ(ps::cost_gap_products(con, a, b), gaps);
  }
  EXPECT_TRUE(some_gap);
}

// The days' rows are remembered per month: after a cost or an order line changed and one month was
// computed again, the summary reads again only days of that month, and says what the rows say.
TEST(SummaryOfComputedShop, RecomputedMonthAloneIsReadAgain) {
  webtest::App app;
  auto con = app.con();
  webtest::computed_shop_with_changed_costs(con);
  auto quiet = [](const std::string&) {};
  const std::string a = "2026-01-15", b = "2026-05-20";
  const std::string q = "/api/summary?dfrom=" + a + "&dto=" + b + "&cmp=days";
  auto ask = [&] {
    const std::int64_t read = ps::summary_days_read();
    const json s = app.json_of(app.get(q));
    for (const char* metric : {"gross_sales", "profit", "units_sold"}) {
      const auto want = sums_by_rows(con, metric, a, b);
      std::map<std::int64_t, double> got;
      // A group with a day without a cost shows no profit.
      for (const json& r : s["rows"])
        if (!r["metrics"][metric].is_null()) got[r["product_id"].get<std::int64_t>()] = r["metrics"][metric].get<double>();
      EXPECT_GE(got.size(), want.size() / 2) << metric;
      for (const auto& [pid, v] : got) EXPECT_NEAR(v, want.at(pid), 1e-6) << metric << " " << pid;
    }
    return std::make_pair(s, ps::summary_days_read() - read);
  };
  const auto [first, all_days] = ask();
  // The period and its comparison span some ten months: a few days each.
  EXPECT_GE(all_days, 10);

  struct Step {
    const char* change;
    const char* from;
    const char* to;
  };
  const Step steps[] = {
      {"UPDATE cost_profile SET cogs_incl_tax = cogs_incl_tax + 100", "2026-04-01", "2026-04-30"},
      {"UPDATE order_line SET quantity = quantity + 2 WHERE order_line_id = (SELECT min(order_line_id) FROM order_line "
       "WHERE biz_date BETWEEN '2026-03-01' AND '2026-03-31' AND order_status = 'Shipped')",
       "2026-03-01", "2026-03-31"},
  };
  json before = first;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.change);
    con.exec(st.change);
    profit::compute_range(con, st.from, st.to, quiet);
    const auto [s, read] = ask();
    EXPECT_NE(s["rows"], before["rows"]);  // the change shows
    // The month's last day (and its neighbours in the question), not every month's again.
    EXPECT_GE(read, 1);
    EXPECT_LE(read, 2);
    before = s;
  }
  // A commit elsewhere reads nothing again.
  store::set_setting(con, "summary_test_touch", 1);
  EXPECT_EQ(ask().second, 0);
}

}  // namespace

namespace text_check {

using Ordered = nlohmann::ordered_json;

// The period sums as the metrics maps make them, from the same kept totals: the reference the
// written answer is held to.
ps::Sums map_sums(SQLite::Database& con, const std::string& a, const std::string& b, const ps::Kill& kill) {
  ps::Sums out;
  const auto kept = profit::totals::range_sums(con, a, b);
  for (const auto& [pid, r] : kept) {
    bool any = false;
    for (std::size_t k = 0; k < r.rows.size(); ++k) any = any || r.rows[k] > 0;
    if (!any) continue;
    auto& m = out[pid];
    for (std::size_t k = 0; k < r.rows.size(); ++k)
      if (r.rows[k] > 0)
        m[std::string(profit::metrics::SUMMABLE[k])] = r.valued[k] > 0 ? profit::metrics::Value(r.total[k]) : std::nullopt;
  }
  const auto gaps = ps::cost_gap_products(con, a, b);
  const double rate = profit::ad_tax_rate(con);
  for (auto& [pid, m] : out) {
    if (gaps.count(pid))
      for (auto id : ps::PARTIAL_KILL) m[std::string(id)] = std::nullopt;
    for (const auto& id : kill) m[id] = std::nullopt;
    m = profit::metrics::incl_ad(profit::metrics::derive(std::move(m), pid == profit::UNALLOCATED), rate);
  }
  return out;
}

ps::Sums shown(ps::Sums s, const std::map<std::int64_t, std::string>& status, bool include_retired) {
  if (!include_retired)
    std::erase_if(s, [&](const auto& e) { return status.count(e.first) && status.at(e.first) == "discontinued"; });
  return s;
}

profit::metrics::Totals totals(const std::vector<const profit::metrics::Metrics*>& ms, const std::vector<bool>& system) {
  std::vector<profit::metrics::TotalsRow> rows;
  for (std::size_t i = 0; i < ms.size(); ++i) rows.push_back({ms[i], system[i]});
  return profit::metrics::totals_for(rows);
}

// The answer `body` with its figures, names and pairs put back as the metrics maps and the JSON
// library make them, written as the shell writes JSON.
std::string reference(SQLite::Database& con, const std::string& body, bool include_retired, const std::string& cmp) {
  Ordered j = Ordered::parse(body);
  const std::string dfrom = j["dfrom"], dto = j["dto"], prev_from = j["prev_from"], prev_to = j["prev_to"];
  std::map<std::int64_t, std::string> status, names;
  SQLite::Statement q(con, "SELECT product_id, display_name, status FROM product");
  while (q.executeStep()) {
    names[q.getColumn(0).getInt64()] = q.getColumn(1).getString();
    status[q.getColumn(0).getInt64()] = q.getColumn(2).getString();
  }
  const ps::Starts starts = ps::data_starts(con);
  const ps::Sums cur = map_sums(con, dfrom, dto, ps::sns_kill(starts, dfrom));
  const ps::Sums prev = shown(map_sums(con, prev_from, prev_to, ps::prev_kill(starts, prev_from)), status, include_retired);
  std::vector<const profit::metrics::Metrics*> ms;
  std::vector<bool> system;
  for (auto& r : j["rows"]) {
    const std::int64_t pid = r["product_id"];
    r["name"] = names.count(pid) ? names[pid] : std::to_string(pid);
    r["metrics"] = profit::metrics::to_json(cur.at(pid));
    r["prev"] = prev.count(pid) ? profit::metrics::to_json(prev.at(pid)) : Ordered::object();
    ms.push_back(&cur.at(pid));
    system.push_back(r["status"] == "system");
  }
  const auto t = totals(ms, system);
  j["totals"] = profit::metrics::to_json(t.totals);
  j["totals_short"] = profit::metrics::counts_json(t.short_);
  j["totals_short_sys"] = profit::metrics::counts_json(t.short_sys);
  ms.clear();
  system.clear();
  for (const auto& [pid, m] : prev) {
    ms.push_back(&m);
    system.push_back(status.count(pid) && status.at(pid) == "system");
  }
  j["prev_totals"] = profit::metrics::to_json(totals(ms, system).totals);
  const std::vector<std::string> keys(ps::PAIR_KEYS.begin(), ps::PAIR_KEYS.end());
  const auto c = pp::compare_range(dfrom, dto, cmp, core::to_biz_date(core::now_utc()));
  if (starts.ads_to && c.until > *starts.ads_to) {
    const std::string cut = *starts.ads_to;
    const std::string moved = pp::add_days(c.dto, -pp::days_from(cut, c.until));
    if (cut < dfrom || moved < c.dfrom) {
      for (const auto& k : keys) j["prev_pair"][k] = nullptr;
      j["prev_cut"] = nullptr;
    } else {
      j["prev_pair"] = ps::prev_pairs(
          shown(map_sums(con, dfrom, cut, ps::sns_kill(starts, dfrom)), status, include_retired),
          shown(map_sums(con, prev_from, moved, ps::prev_kill(starts, prev_from)), status, include_retired), keys,
          status);
      j["prev_cut"] = cut;
    }
  } else {
    j["prev_pair"] = ps::prev_pairs(shown(cur, status, include_retired), prev, keys, status);
    j["prev_cut"] = nullptr;
  }
  return j.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// Where `got` and `want` differ as the page reads them: the same members in the same order, the
// same texts, and every number the same double to the last bit (a number may be written in
// other digits that read back as the same double; an integer is read as the double it names).
// Empty when they agree.
std::string difference(const Ordered& got, const Ordered& want, const std::string& at = "") {
  if (got.is_number() && want.is_number()) {
    const double g = got.get<double>(), w = want.get<double>();
    if (std::bit_cast<std::uint64_t>(g) == std::bit_cast<std::uint64_t>(w)) return "";
    return at + ": " + got.dump() + " is not " + want.dump();
  }
  if (got.type() != want.type()) return at + ": " + got.dump() + " is not " + want.dump();
  if (got.is_object()) {
    if (got.size() != want.size()) return at + ": " + std::to_string(got.size()) + " members, not " + std::to_string(want.size());
    for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w) {
      if (g.key() != w.key()) return at + ": member " + g.key() + " where " + w.key() + " belongs";
      if (auto d = difference(g.value(), w.value(), at + "." + g.key()); !d.empty()) return d;
    }
    return "";
  }
  if (got.is_array()) {
    if (got.size() != want.size()) return at + ": " + std::to_string(got.size()) + " items, not " + std::to_string(want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      if (auto d = difference(got[i], want[i], at + "[" + std::to_string(i) + "]"); !d.empty()) return d;
    return "";
  }
  return got == want ? "" : at + ": " + got.dump() + " is not " + want.dump();
}

}  // namespace text_check

// The answer is written as text rather than through the JSON library: on a computed shop with
// awkward names (quotes, backslashes, control characters, broken UTF-8, lone surrogates) and
// awkward figures (negative, fractional, very large and very small, whole), a list long enough to
// be read, summed and written in parts, with cost gaps,
// discontinued groups and a period past the last advertising day, it reads back as exactly what
// the metrics maps and the library make of the same sums: the same members in the same order, the
// same texts, every number the same double bit for bit.
TEST(SummaryOfComputedShop, ReadsAsTheJsonLibraryWritesIt) {
  webtest::App app;
  auto con = app.con();
  const fakes::ShopStats stats = webtest::computed_shop_with_changed_costs(con);
  {
    SQLite::Transaction tx(con);
    SQLite::Statement names(con, "UPDATE product SET display_name = ? WHERE product_id = "
                                 "(SELECT product_id FROM product WHERE status <> 'system' ORDER BY product_id LIMIT 1 OFFSET ?)");
    const std::string awkward[] = {"引用\"符の\"商品", "逆\\斜線\\", "改行\n制御\x01\x1f\x7f終", "壊れた\xe3\x81\xff文字\xe3",
                                   "タブ\tと\r復帰", "", "\xf0\x9f\x8d\xa3 寿司 \xed\xa0\x80"};
    for (int i = 0; i < static_cast<int>(std::size(awkward)); ++i) {
      names.reset();
      names.bind(1, awkward[i]);
      names.bind(2, i);
      names.exec();
    }
    con.exec("UPDATE product SET status = 'discontinued' WHERE product_id = (SELECT max(product_id) FROM product "
             "WHERE status <> 'system')");
    con.exec("INSERT INTO product (product_id, code, display_name, status) VALUES (700, 'odd', '端数\\\"', 'active')");
    SQLite::Statement put(con, "INSERT INTO daily_metric (biz_date, product_id, metric_id, value, source) "
                               "VALUES (?, 700, ?, ?, 'computed')");
    const std::pair<const char*, double> figures[] = {
        {"gross_sales", 0.1},      {"gross_profit", -1234.5}, {"profit", 1e21},      {"ad_cost", 0.2},
        {"units_sold", 3},         {"orders", 1e-7},          {"clicks", 123456789012345678.0},
        {"impressions", 5e-324},   {"ad_sales", -0.0},        {"cost_point", 1.0 / 3},
        {"cost_deal", -42},        {"cost_coupon", 999999999999999.0}, {"cost_subscribe", 1e15}};
    for (const std::string d : {"2026-05-10", "2026-05-11", "2026-04-28"}) {
      for (const auto& [metric, v] : figures) {
        put.reset();
        put.bind(1, d);
        put.bind(2, metric);
        put.bind(3, v);
        put.exec();
      }
    }
    // A figure without a value.
    con.exec("INSERT INTO daily_metric (biz_date, product_id, metric_id, value, source) "
             "VALUES ('2026-05-11', 700, 'sns_orders', NULL, 'computed')");
    // Enough groups that the days are read and the list is written in two halves, each with the
    // figures of group 700 but its gross sales, which orders them.
    con.exec("WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n WHERE i < 1299) "
             "INSERT INTO product (product_id, code, display_name, status) "
             "SELECT i, 'many' || i, '多数' || i, 'active' FROM n");
    con.exec("INSERT INTO daily_metric (biz_date, product_id, metric_id, value, source) "
             "SELECT d.biz_date, p.product_id, d.metric_id, "
             "CASE d.metric_id WHEN 'gross_sales' THEN p.product_id * 7 % 1000 + 0.5 ELSE d.value END, 'computed' "
             "FROM daily_metric d, product p WHERE d.product_id = 700 AND p.product_id BETWEEN 1000 AND 1299");
    profit::totals::rewrite_all(con);
    tx.commit();
  }
  const std::string last_ads = con.execAndGet("SELECT max(biz_date) FROM ads_product_daily").getString();
  struct Ask {
    std::string dfrom, dto, cmp;
    bool include_retired;
  };
  const Ask asks[] = {
      {"2026-05-11", "2026-05-11", "auto", true},  {"2026-05-01", "2026-05-20", "days", true},
      {"2026-04-01", "2026-04-30", "auto", false}, {"2026-04-25", "2026-05-12", "month", false},
      {stats.first_day, "2026-05-20", "auto", true}, {"2026-05-15", pp::add_days(last_ads, 3), "days", true},
      {"2026-05-15", pp::add_days(last_ads, 3), "day", false},
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.dfrom + ".." + a.dto + " " + a.cmp);
    const auto got = app.get("/api/summary?dfrom=" + a.dfrom + "&dto=" + a.dto + "&cmp=" + a.cmp +
                             "&include_retired=" + (a.include_retired ? "1" : "0"));
    ASSERT_EQ(got.status, 200) << got.body;
    const auto body = nlohmann::ordered_json::parse(got.body);
    const auto want = nlohmann::ordered_json::parse(text_check::reference(con, got.body, a.include_retired, a.cmp));
    EXPECT_EQ(text_check::difference(body, want), "");
    // The figures the rows were planted with come back as they went in.
    bool planted = false;
    for (const auto& r : body["rows"]) {
      if (r["product_id"] != 700) continue;
      planted = true;
      EXPECT_EQ(r["name"], "端数\\\"");
    }
    EXPECT_EQ(planted, a.dfrom <= "2026-05-11" && a.dto >= "2026-04-28");
  }
}
