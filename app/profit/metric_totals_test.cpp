// The totals kept beside the computed metrics against the rows they sum, on a generated shop:
// after a full computation, after a cost changes and part of a month is computed again, after a
// cost goes missing for a few groups only, after stale totals are computed over, and after a
// group with history is deleted. The
// month-to-date totals are held to the rows through the ranges of days they answer.
#include "app/profit/metric_totals.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/profit/compute.hpp"
#include "app/profit/groups.hpp"
#include "app/profit/order_lines_testing.hpp"
#include "app/store/migration.hpp"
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
               "WHERE metric_id NOT IN ('missing_cost', 'left_gross_sales', 'left_ad_cost', 'valued_days', "
               "'sales_on_gp_days', 'sales_on_profit_days', 'units_on_profit_days', 'orders_on_sns_days') "
               "ORDER BY 1, 2, 3"),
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

// The items over some of a group's days (what its profit leaves out, the days with a value, the
// sums over the days of a numerator), per month, against the same sums over the rows.
Both day_items(ProfitDb& db) {
  auto item = [](const char* id, const char* figure, const char* days) {
    return fmt::format("SELECT ym, pid, '{0}' AS id, COUNT(*), COUNT({1}), printf('%.3f', TOTAL({1})) FROM x "
                       "WHERE {2} GROUP BY 1, 2", id, figure, days);
  };
  const std::string left = "np = 0 AND (COALESCE(gs, 0) <> 0 OR COALESCE(ad, 0) <> 0)";
  return {db.q("SELECT ym, product_id, metric_id, n, valued, printf('%.3f', total) FROM metric_month_total "
               "WHERE metric_id IN ('left_gross_sales', 'left_ad_cost', 'valued_days', 'sales_on_gp_days', "
               "'sales_on_profit_days', 'units_on_profit_days', 'orders_on_sns_days') ORDER BY 1, 2, 3"),
          db.q("WITH x AS (SELECT substr(biz_date, 1, 7) AS ym, product_id AS pid, "
               "SUM(CASE WHEN metric_id = 'gross_sales' THEN value END) AS gs, "
               "SUM(CASE WHEN metric_id = 'ad_cost' THEN value END) AS ad, "
               "SUM(CASE WHEN metric_id = 'units_sold' THEN value END) AS units, "
               "SUM(CASE WHEN metric_id = 'orders' THEN value END) AS orders, "
               "COUNT(CASE WHEN metric_id = 'gross_profit' THEN value END) AS ngp, "
               "COUNT(CASE WHEN metric_id = 'profit' THEN value END) AS np, "
               "COUNT(CASE WHEN metric_id = 'sns_orders' THEN value END) AS ns, COUNT(value) AS nv "
               "FROM daily_metric WHERE source = 'computed' GROUP BY biz_date, product_id) " +
               item("left_gross_sales", "gs", left.c_str()) + " UNION ALL " + item("left_ad_cost", "ad", left.c_str()) +
               " UNION ALL " + item("valued_days", "1", "nv > 0") + " UNION ALL " +
               item("sales_on_gp_days", "gs", "ngp > 0") + " UNION ALL " + item("sales_on_profit_days", "gs", "np > 0") +
               " UNION ALL " + item("units_on_profit_days", "units", "np > 0") + " UNION ALL " +
               item("orders_on_sns_days", "orders", "ns > 0") + " ORDER BY 1, 2, 3")};
}

// Per group and kept metric with rows in [a, b]: rows, rows with a value and the sum; then per
// group its days with a missing cost.
Both range(ProfitDb& db, const std::string& a, const std::string& b) {
  std::vector<std::string> kept;
  for (const auto& [pid, r] : profit::totals::range_sums(db.con, a, b)) {
    for (std::size_t k = 0; k < profit::totals::KEPT.size(); ++k)
      if (r.rows[k] > 0)
        kept.push_back(fmt::format("{}|{}|{}|{}|{:.3f}", pid, profit::totals::KEPT[k], r.rows[k], r.valued[k], r.total[k]));
    if (r.gap_days > 0) kept.push_back(fmt::format("{}|gap|{}", pid, r.gap_days));
  }
  std::sort(kept.begin(), kept.end());
  std::string in;
  for (auto id : profit::totals::KEPT) in += std::string(in.empty() ? "'" : ",'") + std::string(id) + "'";
  SQLite::Statement q(db.con,
                      "SELECT product_id || '|' || metric_id || '|' || COUNT(*) || '|' || COUNT(value) || '|' || "
                      "printf('%.3f', TOTAL(value)) FROM daily_metric WHERE source = 'computed' AND biz_date BETWEEN ?1 AND ?2 "
                      "AND metric_id IN (" + in + ") GROUP BY product_id, metric_id "
                      "UNION ALL SELECT b.product_id || '|gap|' || COUNT(*) FROM metric_basis b "
                      "WHERE b.source = 'computed' AND b.biz_date BETWEEN ?1 AND ?2 "
                      "AND json_array_length(b.basis_json, '$.missing_cost') > 0 "
                      "AND EXISTS (SELECT 1 FROM daily_metric d WHERE d.biz_date = b.biz_date "
                      "AND d.product_id = b.product_id AND d.source = 'computed') GROUP BY b.product_id");
  q.bind(1, a);
  q.bind(2, b);
  std::vector<std::string> rows;
  while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
  std::sort(rows.begin(), rows.end());
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& x : v) out += x + "\n";
    return out;
  };
  return {join(kept), join(rows)};
}

// Per group, the days with a value of a kept metric, from the month-to-date rows and from the rows.
Both valued(ProfitDb& db) {
  std::string in;
  for (auto id : profit::totals::KEPT) in += std::string(in.empty() ? "'" : ",'") + std::string(id) + "'";
  std::string rows, kept;
  SQLite::Statement r(db.con, "SELECT DISTINCT product_id, biz_date FROM daily_metric WHERE source = 'computed' "
                              "AND value IS NOT NULL AND metric_id IN (" + in + ") ORDER BY 1, 2");
  while (r.executeStep()) rows += r.getColumn(0).getString() + "|" + r.getColumn(1).getString() + "\n";
  SQLite::Statement q(db.con, "SELECT DISTINCT product_id, substr(biz_date, 1, 7) FROM metric_mtd_total ORDER BY 1, 2");
  while (q.executeStep()) {
    const std::string ym = q.getColumn(1).getString();
    // Halves of the month, so that a range which does not start on the first is read too.
    for (const auto& [a, b] : {std::pair{ym + "-01", ym + "-14"}, std::pair{ym + "-15", ym + "-31"}})
      for (const auto& d : profit::totals::valued_days(db.con, q.getColumn(0).getInt64(), a, b))
        kept += q.getColumn(0).getString() + "|" + d + "\n";
  }
  return {kept, rows};
}

// Ranges of days the summary asks: whole months, parts of one, across months, single days, days
// after the data and the whole history.
void ranges_hold(ProfitDb& db) {
  const std::pair<const char*, const char*> ranges[] = {
      {"2026-02-20", "2026-05-20"}, {"2026-03-01", "2026-03-31"}, {"2026-04-11", "2026-04-20"},
      {"2026-03-17", "2026-04-16"}, {"2026-04-01", "2026-04-01"}, {"2026-04-30", "2026-04-30"},
      {"2026-05-14", "2026-05-31"}, {"2026-05-21", "2026-06-30"}, {"2025-01-01", "2026-12-31"},
  };
  for (const auto& [a, b] : ranges) {
    SCOPED_TRACE(std::string(a) + ".." + b);
    const Both r = range(db, a, b);
    EXPECT_EQ(r.kept, r.rows);
  }
}

void quiet(const std::string&) {}

// The generated shop as of 2026-05-20, computed from `from` on.
void computed_shop(ProfitDb& db, const char* from) {
  fakes::ShopSpec spec;
  spec.today = "2026-05-20";
  fakes::make_shop(db.con, spec);
  profit::compute_range(db.con, from, spec.today, quiet);
}

TEST(MetricTotals, StayTheSumsOfTheRowsTheyKeep) {
  ProfitDb db;
  computed_shop(db, "2026-02-20");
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
      {"advertising alone on a day before profits begin, February computed again",
       [&] {
         // The day before the history: the group's advertising and nothing else, left out of profit.
         db.con.exec("INSERT OR REPLACE INTO app_setting (key, value, updated_at) VALUES ('profit_from', '2026-02-25', 'x')");
         db.ad({.day = "2026-02-19",
                .sku = db.q("SELECT MIN(seller_sku) FROM sku WHERE product_id = " + std::to_string(some_group)),
                .cost = 700});
         profit::compute_range(db.con, "2026-02-19", "2026-02-28", quiet);
       },
       "2026-02"},
      {"totals gone stale, April computed again whole",
       [&] {
         // A total of a group without rows, a wrong sum and a wrong count: the rewrite writes only
         // what differs from what it finds, so each must be found and mended.
         db.con.exec("INSERT INTO metric_month_total (ym, product_id, metric_id, n, valued, total) "
                     "VALUES ('2026-04', 424242, 'gross_sales', 1, 1, 5)");
         db.con.exec("UPDATE metric_month_total SET total = total + 7 WHERE ym = '2026-04' AND metric_id = 'profit'");
         db.con.exec("INSERT INTO metric_mtd_total SELECT biz_date, 424242, n_lo, n_hi, valued_lo, valued_hi, gap_days, "
                     "units_sold, orders, ad_orders, organic_orders, sns_orders, gross_sales, gross_sales_ex, "
                     "gross_profit, profit, profit_net, ad_sales, ad_sales_ex, ad_cost, impressions, clicks, "
                     "cost_point, cost_deal, cost_coupon, cost_subscribe, cost_periodic FROM metric_mtd_total "
                     "WHERE biz_date = '2026-04-09' LIMIT 1");
         db.con.exec("UPDATE metric_mtd_total SET n_lo = n_lo + 1, gross_sales = gross_sales + 3 "
                     "WHERE biz_date BETWEEN '2026-04-10' AND '2026-04-12'");
         profit::compute_range(db.con, "2026-04-01", "2026-04-30", quiet);
         EXPECT_EQ(db.q("SELECT COUNT(*) FROM metric_month_total WHERE product_id = 424242"), "0");
         EXPECT_EQ(db.q("SELECT COUNT(*) FROM metric_mtd_total WHERE product_id = 424242"), "0");
       },
       nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const std::string before = s.month ? db.q(std::string("SELECT * FROM metric_month_total WHERE ym = '") + s.month + "'") : "";
    s.change();
    if (s.month) {
      EXPECT_NE(db.q(std::string("SELECT * FROM metric_month_total WHERE ym = '") + s.month + "'"), before);
    }
    for (const Both& b : {months(db), days(db), gaps(db), valued(db)}) {
      EXPECT_FALSE(b.rows.empty());
      EXPECT_EQ(b.kept, b.rows);
    }
    const Both d = day_items(db);
    EXPECT_EQ(d.kept, d.rows);
    if (s.month && std::string(s.month) == "2026-03") {
      // The group's March keeps no profit.
      EXPECT_NE(d.kept.find("2026-03|" + std::to_string(some_group) + "|left_gross_sales"), std::string::npos);
    }
    EXPECT_EQ(profit::totals::computed_rows(db.con),
              db.con.execAndGet("SELECT COUNT(*) FROM daily_metric WHERE source = 'computed'").getInt64());
    ranges_hold(db);
  }
  EXPECT_NE(db.q("SELECT COUNT(*) FROM metric_basis WHERE json_array_length(basis_json, '$.missing_cost') > 0"), "0");

  // The migration that brought the month-to-date totals fills them as the driver keeps them.
  const std::string kept = db.q("SELECT * FROM metric_mtd_total ORDER BY biz_date, product_id");
  const auto& list = store::MIGRATIONS();
  auto m = std::find_if(list.begin(), list.end(), [](const store::Migration& x) {
    return x.sql.find("CREATE TABLE metric_mtd_total") != std::string::npos;
  });
  ASSERT_NE(m, list.end());
  db.con.exec("DROP TABLE metric_mtd_total; DROP INDEX ix_apd_seller");
  db.con.exec(m->sql);
  EXPECT_EQ(db.q("SELECT * FROM metric_mtd_total ORDER BY biz_date, product_id"), kept);

  // A group emptied of its SKUs but holding history is deleted with its rows: the totals follow.
  db.con.exec("UPDATE sku SET product_id = 9998 WHERE product_id = " + std::to_string(some_group));
  profit::groups::drop_group(db.con, some_group);
  for (const Both& b : {months(db), days(db), gaps(db), day_items(db), valued(db)}) EXPECT_EQ(b.kept, b.rows);
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM metric_month_total WHERE product_id = " + std::to_string(some_group)), "0");
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM metric_mtd_total WHERE product_id = " + std::to_string(some_group)), "0");
  ranges_hold(db);
}

// A day's rows as text, in their order.
std::string rows_text(const profit::totals::DayRows& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += fmt::format("{}|{}|{}|{}|{}|{}", r.product_id, r.rows[0], r.rows[1], r.valued[0], r.valued[1], r.gap_days);
    for (double t : r.total) out += fmt::format("|{}", t);
    out += '\n';
  }
  return out;
}

// Days read in one statement are the days read one by one: in the order asked, a day asked twice
// as often, a day without rows empty; read in two parts of adjoining group ids, at any split, the
// parts make up the whole days. Sums over rows handed in any order are those over the rows in
// group order.
TEST(MetricTotals, DaysReadTogetherAreTheDaysReadAlone) {
  ProfitDb db;
  computed_shop(db, "2026-03-25");
  const std::vector<std::vector<std::string>> asks = {
      {},
      {"2026-04-30"},
      {"2026-05-19", "2026-03-31", "2026-04-10"},
      {"2026-04-30", "2026-04-02", "2026-04-30"},
      {"2026-01-15", "2026-05-20", "2026-06-30"},
  };
  for (const auto& days : asks) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(days, ",")));
    const auto together = profit::totals::day_rows(db.con, days);
    ASSERT_EQ(together.size(), days.size());
    for (std::size_t i = 0; i < days.size(); ++i)
      EXPECT_EQ(rows_text(*together[i]), rows_text(*profit::totals::day_rows(db.con, days[i]))) << days[i];
    const std::int64_t first = db.con.execAndGet("SELECT min(product_id) FROM metric_mtd_total").getInt64();
    const std::int64_t last = db.con.execAndGet("SELECT max(product_id) FROM metric_mtd_total").getInt64();
    for (const std::int64_t split : {INT64_MIN + 1, first, first + 1, (first + last) / 2, last, last + 1, INT64_MAX}) {
      const auto lower = profit::totals::day_rows(db.con, days, INT64_MIN, split - 1);
      const auto upper = profit::totals::day_rows(db.con, days, split, INT64_MAX);
      ASSERT_EQ(lower.size(), days.size());
      ASSERT_EQ(upper.size(), days.size());
      for (std::size_t i = 0; i < days.size(); ++i)
        EXPECT_EQ(rows_text(*lower[i]) + rows_text(*upper[i]), rows_text(*together[i])) << days[i] << " at " << split;
    }
  }
  EXPECT_NE(rows_text(*profit::totals::day_rows(db.con, "2026-04-30")), "");
  EXPECT_EQ(rows_text(*profit::totals::day_rows(db.con, "2026-06-30")), "");

  auto text_of = [](const profit::totals::GroupSums& sums) {
    std::string out;
    for (const auto& [pid, r] : sums) {
      out += fmt::format("{}|{}", pid, r.gap_days);
      for (std::size_t k = 0; k < r.rows.size(); ++k) out += fmt::format("|{}/{}/{}", r.rows[k], r.valued[k], r.total[k]);
      out += '\n';
    }
    return out;
  };
  for (const auto& [a, b] : {std::pair{"2026-03-27", "2026-05-12"}, std::pair{"2026-04-15", "2026-04-15"}}) {
    SCOPED_TRACE(std::string(a) + ".." + b);
    const auto in_order = profit::totals::range_sums(db.con, a, b);
    ASSERT_FALSE(in_order.empty());
    const auto reversed = profit::totals::range_sums(a, b, [&](const std::string& day) {
      auto rows = std::make_shared<profit::totals::DayRows>(*profit::totals::day_rows(db.con, day));
      std::reverse(rows->begin(), rows->end());
      return std::shared_ptr<const profit::totals::DayRows>(rows);
    });
    EXPECT_EQ(text_of(reversed), text_of(in_order));
  }
}

// The month-to-date rows stamp their month and their table anew whenever they change, so that
// what the summary remembers of a month is dropped: when a rewrite of many rows draws the stamps
// once instead of a trigger per row, as when it writes a few rows, the months it rewrote get new
// stamps, the others keep theirs, the triggers are there again afterwards and the rows stay the
// sums of the figures.
TEST(MetricTotals, StampTheMonthsTheyRewriteAndKeepTheirTriggers) {
  ProfitDb db;
  fakes::ShopSpec spec;
  spec.today = "2026-05-20";
  spec.days = 60;
  spec.groups = 45;  // a whole month of them holds over a thousand month-to-date rows
  spec.skus = 90;
  fakes::make_shop(db.con, spec);
  const std::string triggers =
      db.q("SELECT name, sql FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = 'metric_mtd_total' ORDER BY name");
  ASSERT_NE(triggers, "");
  const std::int64_t some_group =
      db.con.execAndGet("SELECT min(product_id) FROM sku WHERE product_id < 9997").getInt64();
  auto stamp = [&](const std::string& name) {
    return db.q("SELECT COALESCE(MAX(stamp), 'none') FROM data_change WHERE table_name = '" + name + "'");
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<const char*> moved, kept;  // months whose stamps must change, and stay
  };
  const Step steps[] = {
      {"a first computation, April's many rows at once",
       [&] {
         profit::compute_range(db.con, "2026-04-01", "2026-05-20", quiet);
         EXPECT_EQ(db.q("SELECT COUNT(*) >= 1000 FROM metric_mtd_total WHERE biz_date LIKE '2026-04-%'"), "1");
       },
       {"2026-04", "2026-05"}, {"2026-03"}},
      {"one group's cost raised, ten days of April computed again for it: a few rows",
       [&] {
         db.con.exec("UPDATE cost_profile SET cogs_incl_tax = cogs_incl_tax + 300 WHERE sku_id IN "
                     "(SELECT sku_id FROM sku WHERE product_id = " + std::to_string(some_group) + ")");
         profit::compute_range(db.con, "2026-04-11", "2026-04-20", quiet, std::vector<std::int64_t>{some_group});
       },
       {"2026-04"}, {"2026-05"}},
      {"every cost raised, April computed again whole",
       [&] {
         db.con.exec("UPDATE cost_profile SET cogs_incl_tax = cogs_incl_tax + 100");
         profit::compute_range(db.con, "2026-04-01", "2026-04-30", quiet);
       },
       {"2026-04"}, {"2026-05"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    std::vector<std::string> moved, kept;
    for (const char* m : s.moved) moved.push_back(stamp(std::string("metric_mtd_total:") + m));
    for (const char* m : s.kept) kept.push_back(stamp(std::string("metric_mtd_total:") + m));
    const std::string table = stamp("metric_mtd_total");
    s.change();
    for (std::size_t i = 0; i < moved.size(); ++i) {
      SCOPED_TRACE(s.moved[i]);
      EXPECT_NE(stamp(std::string("metric_mtd_total:") + s.moved[i]), moved[i]);
      EXPECT_NE(stamp(std::string("metric_mtd_total:") + s.moved[i]), "none");
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      SCOPED_TRACE(s.kept[i]);
      EXPECT_EQ(stamp(std::string("metric_mtd_total:") + s.kept[i]), kept[i]);
    }
    EXPECT_NE(stamp("metric_mtd_total"), table);
    EXPECT_EQ(db.q("SELECT name, sql FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = 'metric_mtd_total' "
                   "ORDER BY name"),
              triggers);
    const Both v = valued(db);
    EXPECT_FALSE(v.rows.empty());
    EXPECT_EQ(v.kept, v.rows);
    for (const auto& [a, b] : {std::pair{"2026-04-01", "2026-04-30"}, std::pair{"2026-04-05", "2026-05-12"}}) {
      SCOPED_TRACE(std::string(a) + ".." + b);
      const Both r = range(db, a, b);
      EXPECT_EQ(r.kept, r.rows);
    }
  }
  // The triggers are the table's own again: a row written by hand stamps its month.
  const std::string may = stamp("metric_mtd_total:2026-05");
  db.con.exec("UPDATE metric_mtd_total SET gap_days = gap_days WHERE biz_date = '2026-05-02'");
  EXPECT_NE(stamp("metric_mtd_total:2026-05"), may);
}

}  // namespace
