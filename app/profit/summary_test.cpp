// The summary as a call over a connection: its rows in order, a window over them with the totals
// still over every row, the comparison pairs with groups new or gone, and the trend's bars.
#include "app/profit/summary.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/profit/metric_totals.hpp"
#include "app/profit/order_lines_testing.hpp"
#include "app/profit/period.hpp"

namespace {

namespace ps = profit::summary;
using profit::testing::ProfitDb;

// Groups 1 'Beta' and 2 'alpha' sell every day of September 2026, 1 twice as much; 2 has no gross
// profit on the 10th. Orders and profit from the 1st.
class Summarize : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& con = db.con;
    profit::testing::OrderLine first;
    first.day = "2026-09-01";
    db.add({first});
    SQLite::Transaction tx(con);
    con.exec("INSERT INTO app_setting (key, value) VALUES ('profit_from', '2026-09-01')");
    con.exec("INSERT INTO product (product_id, code, display_name, status) VALUES "
             "(1, 'b', 'Beta', 'active'), (2, 'a', 'alpha', 'active')");
    SQLite::Statement ins(con, "INSERT INTO daily_metric (biz_date, product_id, metric_id, value, source) "
                               "VALUES (?, ?, ?, ?, 'computed')");
    for (std::string d = "2026-09-01"; d <= "2026-09-30"; d = profit::period::add_days(d, 1)) {
      for (int g : {1, 2}) {
        const std::map<std::string, double> day{{"gross_sales", 1000.0 * (3 - g)}, {"gross_profit", 100}};
        for (const auto& [k, v] : day) {
          if (g == 2 && k == "gross_profit" && d == "2026-09-10") continue;
          ins.reset();
          ins.bind(1, d);
          ins.bind(2, g);
          ins.bind(3, k);
          ins.bind(4, v);
          ins.exec();
        }
      }
    }
    profit::totals::rewrite_all(con);
    tx.commit();
  }
  ps::Summary ask(const std::string& a, const std::string& b, const std::optional<ps::RowWindow>& w = std::nullopt) {
    ps::Ask q;
    q.dfrom = a;
    q.dto = b;
    q.cmp = "days";
    return ps::summarize(db.con, q, w, "2026-10-01", "test|" + std::to_string(++asked_), [] { return nullptr; });
  }
  static std::vector<std::int64_t> ids(const ps::Summary& s) {
    std::vector<std::int64_t> out;
    for (const auto& r : s.rows) out.push_back(r.id);
    return out;
  }
  ProfitDb db;
  int asked_ = 0;
};

TEST_F(Summarize, RowsWindowAndPairs) {
  const std::size_t gp = ps::slot("gross_profit"), gs = ps::slot("gross_sales");
  const ps::Summary s = ask("2026-09-11", "2026-09-20");
  EXPECT_EQ(ids(s), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(s.days, 10);
  EXPECT_EQ(s.prev.dfrom, "2026-09-01");
  EXPECT_EQ(*s.rows[0].name, "Beta");
  EXPECT_DOUBLE_EQ(*s.totals.get(gs), 30000);
  EXPECT_DOUBLE_EQ(*s.rows[1].prev->get(gp), 900);
  // Both periods' gross profit over both groups: the earlier one has a day without it.
  ASSERT_TRUE(s.prev_pair[0]);
  EXPECT_DOUBLE_EQ(s.prev_pair[0]->cur, 2000);
  EXPECT_DOUBLE_EQ(s.prev_pair[0]->old, 1900);
  EXPECT_FALSE(s.window);

  ps::RowWindow w;
  w.sort = "name";
  w.limit = 1;
  const ps::Summary named = ask("2026-09-11", "2026-09-20", w);
  EXPECT_EQ(ids(named), (std::vector<std::int64_t>{1}));  // "B" sorts before "a"
  ASSERT_TRUE(named.window);
  EXPECT_EQ(named.window->total, 2);
  EXPECT_EQ(named.window->limit, 1);
  EXPECT_DOUBLE_EQ(*named.totals.get(gs), 30000);
  w.q = "ALP";
  w.limit.reset();
  const ps::Summary found = ask("2026-09-11", "2026-09-20", w);
  EXPECT_EQ(ids(found), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(found.window->total, 1);
}

TEST_F(Summarize, PairsOfGroupsNewOrGone) {
  using ps::Sums;
  const Sums cur{{1, {{"ad_cost", 100.0}, {"gross_profit", 50.0}}},
                 {3, {{"ad_cost", std::nullopt}, {"gross_profit", std::nullopt}}},
                 {9998, {{"gross_profit", std::nullopt}}}};
  const Sums old{{1, {{"ad_cost", 80.0}, {"gross_profit", 40.0}}}, {2, {{"ad_cost", 30.0}, {"gross_profit", 10.0}}}};
  const auto p = ps::prev_pairs(cur, old, {"ad_cost", "gross_profit"}, {{9998, "system"}});
  EXPECT_EQ(p["ad_cost"], nlohmann::ordered_json::array({100.0, 110.0, 0}));      // 3 counts 0, 2 is gone
  EXPECT_EQ(p["gross_profit"], nlohmann::ordered_json::array({50.0, 50.0, 1}));  // 3 left out, 9998 not counted
  EXPECT_TRUE(ps::prev_pairs(cur, {}, {"ad_cost"}, {})["ad_cost"].is_null());
}

TEST_F(Summarize, TrendBars) {
  const ps::Trend t = ps::trend(db.con, "month", 99);
  EXPECT_EQ(t.n, 24);
  ASSERT_EQ(t.points.size(), 1u);
  EXPECT_EQ(t.points[0].label, "9月");
  EXPECT_DOUBLE_EQ(t.points[0].value, 90000);
  EXPECT_FALSE(t.points[0].partial);
  EXPECT_EQ(ps::trend(db.con, "week", 0).unit, "day");
}

}  // namespace
