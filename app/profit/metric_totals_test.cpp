// The totals kept beside the computed metrics against the rows they sum, on a generated shop:
// after a full computation, after a cost changes and part of a month is computed again, after a
// cost goes missing for a few groups only, and after a group with history is deleted.
#include "app/profit/metric_totals.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/profit/compute.hpp"
#include "app/profit/groups.hpp"
#include "app/profit/order_lines_testing.hpp"
#include "tests/fakes/sample_shop.hpp"

namespace {

using profit::testing::ProfitDb;

// What the totals say and what the rows say, each as text (sums to a thousandth of a yen: they
// are added in another order).
struct Both {
  std::string kept, rows;
};

Both months(ProfitDb& db) {
  return {db.q("SELECT ym, product_id, metric_id, n, valued, printf('%.3f', total) FROM metric_month_total "
               "WHERE metric_id NOT IN ('missing_cost', 'left_gross_sales', 'left_ad_cost') ORDER BY 1, 2, 3"),
          db.q("SELECT substr(biz_date, 1, 7), product_id, metric_id, COUNT(*), COUNT(value), printf('%.3f', TOTAL(value)) "
               "FROM daily_metric WHERE source = 'computed' GROUP BY 1, 2, 3 ORDER BY 1, 2, 3")};
}

Both days(ProfitDb& db) {
  return {db.q("SELECT biz_date, metric_id, n, valued, printf('%.3f', total) FROM metric_day_total ORDER BY 1, 2"),
          db.q("SELECT biz_date, metric_id, COUNT(*), COUNT(value), printf('%.3f', TOTAL(value)) FROM daily_metric "
               "WHERE source = 'computed' GROUP BY 1, 2 ORDER BY 1, 2")};
}

Both gaps(ProfitDb& db) {
  return {db.q("SELECT ym, product_id, n FROM metric_month_total WHERE metric_id = 'missing_cost' ORDER BY 1, 2"),
          db.q("SELECT substr(b.biz_date, 1, 7), b.product_id, COUNT(*) FROM metric_basis b "
               "WHERE b.source = 'computed' AND json_array_length(b.basis_json, '$.missing_cost') > 0 "
               "AND EXISTS (SELECT 1 FROM daily_metric d WHERE d.biz_date = b.biz_date "
               "AND d.product_id = b.product_id AND d.source = 'computed') GROUP BY 1, 2 ORDER BY 1, 2")};
}

// The days a group's profit leaves out (no profit, sales or advertising other than 0), per month.
Both left(ProfitDb& db) {
  return {db.q("SELECT ym, product_id, metric_id, n, valued, printf('%.3f', total) FROM metric_month_total "
               "WHERE metric_id IN ('left_gross_sales', 'left_ad_cost') ORDER BY 1, 2, 3"),
          db.q("WITH x AS (SELECT substr(biz_date, 1, 7) AS ym, product_id AS pid, "
               "SUM(CASE WHEN metric_id = 'gross_sales' THEN value END) AS gs, "
               "SUM(CASE WHEN metric_id = 'ad_cost' THEN value END) AS ad, "
               "COUNT(CASE WHEN metric_id = 'profit' THEN value END) AS np FROM daily_metric "
               "WHERE source = 'computed' GROUP BY biz_date, product_id "
               "HAVING np = 0 AND (COALESCE(gs, 0) <> 0 OR COALESCE(ad, 0) <> 0)) "
               "SELECT ym, pid, 'left_ad_cost', COUNT(*), COUNT(ad), printf('%.3f', TOTAL(ad)) FROM x GROUP BY 1, 2 "
               "UNION ALL SELECT ym, pid, 'left_gross_sales', COUNT(*), COUNT(gs), printf('%.3f', TOTAL(gs)) FROM x "
               "GROUP BY 1, 2 ORDER BY 1, 2, 3")};
}

void quiet(const std::string&) {}

TEST(MetricTotals, StayTheSumsOfTheRowsTheyKeep) {
  ProfitDb db;
  fakes::ShopSpec spec;
  spec.today = "2026-05-20";
  fakes::make_shop(db.con, spec);
  profit::compute_range(db.con, "2026-02-20", "2026-05-20", quiet);
  const std::int64_t some_group =
      db.con.execAndGet("SELECT min(product_id) FROM sku WHERE product_id < 9997").getInt64();
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* month;  // a month whose totals the change must move
  };
  const Step steps[] = {
      {"computed once", [] {}, nullptr},
      {"a cost raised, ten days of April computed again",
       [&] {
         db.con.exec("UPDATE cost_profile SET cogs_incl_tax = cogs_incl_tax + 300");
         profit::compute_range(db.con, "2026-04-11", "2026-04-20", quiet);
       },
       "2026-04"},
      {"one group's costs gone, March computed again for it alone",
       [&] {
         db.con.exec("DELETE FROM cost_profile WHERE sku_id IN (SELECT sku_id FROM sku WHERE product_id = " +
                     std::to_string(some_group) + ")");
         profit::compute_range(db.con, "2026-03-01", "2026-03-31", quiet, std::vector<std::int64_t>{some_group});
       },
       "2026-03"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const std::string before = s.month ? db.q(std::string("SELECT * FROM metric_month_total WHERE ym = '") + s.month + "'") : "";
    s.change();
    if (s.month) {
      EXPECT_NE(db.q(std::string("SELECT * FROM metric_month_total WHERE ym = '") + s.month + "'"), before);
    }
    for (const Both& b : {months(db), days(db), gaps(db)}) {
      EXPECT_FALSE(b.rows.empty());
      EXPECT_EQ(b.kept, b.rows);
    }
    const Both l = left(db);
    EXPECT_EQ(l.kept, l.rows);
    if (s.month && std::string(s.month) == "2026-03") {
      EXPECT_FALSE(l.rows.empty());  // the group's March keeps no profit
    }
    EXPECT_EQ(profit::totals::computed_rows(db.con),
              db.con.execAndGet("SELECT COUNT(*) FROM daily_metric WHERE source = 'computed'").getInt64());
  }

  // A group emptied of its SKUs but holding history is deleted with its rows: the totals follow.
  db.con.exec("UPDATE sku SET product_id = 9998 WHERE product_id = " + std::to_string(some_group));
  profit::groups::drop_group(db.con, some_group);
  for (const Both& b : {months(db), days(db), gaps(db), left(db)}) EXPECT_EQ(b.kept, b.rows);
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM metric_month_total WHERE product_id = " + std::to_string(some_group)), "0");
}

}  // namespace
