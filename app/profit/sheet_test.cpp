// The sheet's rules: the settlement estimate on its fourteen-day grid, the days a source's range
// covers, a group's day figures with those derived from them, and the monthly view's sums over the
// groups that count.
#include "app/profit/sheet.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/SQLiteCpp.h>

#include "app/profit/metric_totals.hpp"
#include "app/profit/order_lines_testing.hpp"

namespace {

using json = nlohmann::ordered_json;

TEST(SheetRules, SettlementEstimateOnTheFourteenDayGrid) {
  // Grid days lie a whole number of fourteens after the first day. From 2026-09-01, the 14th is 13
  // days on, so the next grid day is the 15th and nothing is partial. The 15th is itself on the
  // grid: it becomes "partial" and "next" moves on to the 29th. The last row passes a day that no
  // calendar has, which gives the same nulls as a missing day.
  struct Case {
    std::optional<std::string> first, last;
    json next, partial;
  } cases[] = {
      {"2026-09-01", "2026-09-14", "2026-09-15", nullptr},
      {"2026-09-01", "2026-09-15", "2026-09-29", "2026-09-15"},
      {"2026-09-01", "2026-09-01", "2026-09-15", "2026-09-01"},
      {"2026-09-01", "2026-09-29", "2026-10-13", "2026-09-29"},
      {std::nullopt, "2026-09-15", nullptr, nullptr},
      {"2026-09-01", std::nullopt, nullptr, nullptr},
      {"2026-09-01", "2026-02-30", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    json got = profit::sheet::settle_cycle(c.first, c.last);
    // The whole object is compared, and an ordered_json compares its keys in order, so the order
    // next, every, partial is checked as well.
    EXPECT_EQ(got, (json{{"next", c.next}, {"every", 14}, {"partial", c.partial}}))
        << c.first.value_or("-") << " " << c.last.value_or("-");
  }
  // A range without its end covers no day, even one after its start; with both ends the two end
  // days themselves are covered.
  const profit::sheet::Range open{"2026-08-01", std::nullopt}, both{"2026-08-01", "2026-08-31"};
  EXPECT_FALSE(profit::sheet::_covered(open, "2026-08-05"));
  EXPECT_TRUE(profit::sheet::_covered(both, "2026-08-01"));
  EXPECT_TRUE(profit::sheet::_covered(both, "2026-08-31"));
  EXPECT_FALSE(profit::sheet::_covered(both, "2026-09-01"));
}

TEST(SheetRules, MonthlySumsOfTheGroupsThatCount) {
  profit::testing::ProfitDb db;
  db.con.exec("INSERT INTO product (product_id, code, display_name, status) VALUES "
              "(1, 'a', 'A', 'active'), (2, 'b', 'B', 'discontinued');"
              "INSERT INTO daily_metric (biz_date, product_id, metric_id, value, source) VALUES "
              "('2026-08-01', 1, 'gross_sales', 1000, 'computed'), ('2026-08-02', 2, 'gross_sales', 500, 'computed'),"
              "('2026-08-02', 9999, 'ad_cost', 100, 'computed'), ('2026-07-01', 1, 'gross_sales', 70, 'excel_import')");
  // The rows above went in as plain SQL, so the totals are rewritten from them before any sum is
  // read.
  profit::totals::rewrite_all(db.con);
  // A sum that was not found comes back absent, so a missing entry fails the comparison instead of
  // passing as 0.
  auto sum = [](const profit::sheet::MonthlySums& s, const std::string& ym, const std::string& source,
                const std::string& metric) -> std::optional<double> {
    for (const auto& x : s.months)
      if (x.ym == ym && x.source == source && x.metric == metric) return x.value;
    return std::nullopt;
  };
  const auto all = profit::sheet::monthly_sums(db.con, true);
  // 1000 of group 1 and 500 of the discontinued group 2, which counts here because the flag is
  // true.
  EXPECT_EQ(sum(all, "2026-08", "computed", "gross_sales"), 1500);
  EXPECT_NEAR(*sum(all, "2026-08", "computed", "ad_cost"), 110, 1e-9);  // with tax
  EXPECT_EQ(sum(all, "2026-07", "excel_import", "gross_sales"), 70);
  ASSERT_EQ(all.buckets.size(), 1u);
  EXPECT_EQ(all.buckets[0].product_id, 9999);
  EXPECT_NEAR(*all.buckets[0].ad_cost, 110, 1e-9);
  // The system row has advertising cost alone, so its sales stay absent and are not 0.
  EXPECT_FALSE(all.buckets[0].gross_sales);
  // Without the discontinued groups the 500 of group 2 drops out.
  EXPECT_EQ(sum(profit::sheet::monthly_sums(db.con, false), "2026-08", "computed", "gross_sales"), 1000);
}

TEST(SheetRules, DayFiguresWithTheirDerivedSeries) {
  profit::testing::ProfitDb db;
  db.con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'a', 'A');"
              "INSERT INTO daily_metric (biz_date, product_id, metric_id, value, source) VALUES "
              "('2026-08-02', 1, 'gross_sales', 1000, 'computed'), ('2026-08-02', 1, 'gross_profit', 300, 'computed'),"
              "('2026-08-01', 1, 'gross_sales', 800, 'computed'), ('2026-08-01', 1, 'ad_cost', 100, 'computed'),"
              "('2026-08-03', 1, 'orders', NULL, 'computed'), ('2026-08-04', 1, 'orders', 5, 'excel_import')");
  auto f = profit::sheet::day_figures(db.con, "k", 1, "2026-08-01", "2026-08-31");
  // The 3rd has a null value and the 4th only an import, so neither is a day with a value, though
  // the import still shows among the sources.
  EXPECT_EQ(f.days, (std::vector<std::string>{"2026-08-01", "2026-08-02"}));
  EXPECT_EQ(f.sources, (std::set<std::string>{"computed", "excel_import"}));
  using Values = std::vector<std::pair<std::size_t, double>>;
  ASSERT_TRUE(f.find("cost_operating"));
  // Place 1 is 2026-08-02: 1000 sales less 300 gross profit. The 1st has no gross profit and gets
  // no cost.
  EXPECT_EQ(f.find("cost_operating")->values, (Values{{1, 700}}));  // the day with both parts only
  EXPECT_NEAR(f.find("ad_cost")->values.at(0).second, 110, 1e-9);
  EXPECT_EQ(f.find("gross_sales")->values, (Values{{0, 800}, {1, 1000}}));
  EXPECT_FALSE(f.find("orders"));
}

}  // namespace
