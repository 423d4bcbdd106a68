/*
 * Exercises the profit computation against temporary databases: facts are inserted, compute_range
 * or run_command is run, and the stored rows, basis JSON, log lines and indexes are read back and
 * compared as text. Small hand-made facts pin single rules with figures that can be worked out by
 * hand. The larger tests generate a shop and reach the same state by two routes, such as monthly
 * and whole-range writes, or partial and full recomputation, and require equal results. Where a
 * test changes facts after a first run, the order is fixed: compute, change, compute again, then
 * check, because the second run has to meet figures that are already stored.
 */
#include "app/profit/compute.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "app/core/errors.hpp"
#include "app/ingest/recalc.hpp"
#include "app/profit/costs.hpp"
#include "app/profit/groups.hpp"
#include "app/profit/order_lines_testing.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "tests/fakes/sample_shop.hpp"

// The cases name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using profit::testing::AdRow;
using profit::testing::CostRow;
using profit::testing::OrderLine;
using profit::testing::ProfitDb;

// The system groups the code names are exactly the rows the migrations seed, on a fresh database
// and after the migrations run again over it.
TEST(SystemProducts, SeededRowsMatchTheConstants) {
  profit::testing::ProfitDb db;
  // db.q gives a result as one text, with "|" between columns and ";" between rows, so a single
  // comparison pins the values, the number of rows and their order.
  const std::string want =
      "9997|__unregistered__|グループ未設定|system;"
      "9998|__unassigned__|未割り当て|system;"
      "9999|__unallocated__|商品に分けられない広告費（ブランド広告など）|system";
  const std::string sql = "SELECT product_id, code, display_name, status FROM product ORDER BY product_id";
  const std::string rule_sql = "SELECT rule_id, name, tiers_json, base, rounding FROM referral_fee_rule";
  const std::string rule =
      "1|標準（カテゴリに合わせて要確認）|"
      "[{\"lt\":750,\"rate\":0.054},{\"lt\":1500,\"rate\":0.084},{\"rate\":0.104}]|"
      "discounted_price|round0";
  EXPECT_EQ(db.q(sql), want);
  EXPECT_EQ(db.q(rule_sql), rule);
  // A second connection to the same file runs the migrations over a database that already has the
  // seeds. It must return 0 and leave the rows as they were, neither doubled nor rewritten.
  auto again = store::open_db(db.tmp.path(), [](const std::string&) {});
  EXPECT_EQ(store::migrate(&again), 0);
  EXPECT_EQ(store::testing::rows(again, sql), want);
  EXPECT_EQ(store::testing::rows(again, rule_sql), rule);

  // Ties the constants to the two functions that list the ids by hand: an id added to
  // SYSTEM_PRODUCTS but left out of is_system_product or BUCKET_NOTE fails here. Group 12 stands
  // for an ordinary group.
  for (auto id : profit::SYSTEM_PRODUCTS) {
    EXPECT_TRUE(profit::is_system_product(id));
    EXPECT_FALSE(profit::bucket_note(id).empty()) << id;
  }
  EXPECT_FALSE(profit::is_system_product(12));
  EXPECT_TRUE(profit::bucket_note(12).empty());
}

// Prices include tax, and the tax defaults to the 10 % contained in them: 1100 / 11 = 100, so 1000
// without tax. A line at another rate has to overwrite `tax` after this call. An order id is
// passed where a case later picks the line out by it.
OrderLine line(const std::string& sku, const std::string& day, double price = 1100, std::string order_id = "") {
  OrderLine l;
  l.sku = sku;
  l.day = day;
  l.price = price;
  l.tax = std::round(price / 11);
  l.order_id = std::move(order_id);
  return l;
}

// Groups 12 and 15 with SKU "A" (ASIN B0A) in 12 and "B" (the same ASIN) in 15, both with a cost.
void two_groups(ProfitDb& db) {
  db.group(12);
  db.group(15);
  // Both SKUs carry the same ASIN on purpose: a cost known only by ASIN could then be counted in
  // both groups, which the deal fee case below rules out.
  db.sku("A", 12, "B0A");
  db.sku("B", 15, "B0A");
  db.cost({.sku = "A"});
  db.cost({.sku = "B"});
}

// A product-day with full profit figures counts 6 here. The text ends inside its WHERE clause, so
// a case can narrow it by appending " AND ...".
const char* PROFIT_ROWS =
    "SELECT COUNT(*) FROM daily_metric WHERE metric_id IN "
    "('gross_profit', 'profit', 'profit_net', 'gross_margin', 'profit_margin', 'profit_per_unit')";

// Returns the SQL and not the value, so that a table of cases can be built before any database
// exists. Values are stored as reals, which is why a count of one order is expected as "1.0".
std::string metric(const std::string& day, std::int64_t pid, const std::string& id) {
  return "SELECT value FROM daily_metric WHERE biz_date = '" + day + "' AND product_id = " + std::to_string(pid) +
         " AND metric_id = '" + id + "' AND source = 'computed'";
}

// `want` is the whole text that db.q returns for `sql`, so a surplus row fails the check just as a
// wrong value does.
struct Check {
  std::string sql, want;
};

// A case sets the fields it needs and leaves the rest at their defaults: May 2026 as the range,
// every group, and a single run.
struct DriverCase {
  const char* name;
  std::function<void(ProfitDb&)> setup;
  std::string from = "2026-05-01", to = "2026-05-31";
  std::function<void(ProfitDb&)> then;  // given: a first run over every group, this, then the run checked
  // Handed to the checked run only. The first run that `then` brings about covers every group, so
  // a partial recompute starts from a complete set of figures.
  std::optional<std::vector<std::int64_t>> products;
  std::vector<Check> checks;
  // Entries are compared with whole log lines, leading spaces included; part of a line does not
  // match.
  std::vector<std::string> log_has;  // lines of the checked run
  std::vector<std::string> log_lacks;
};

TEST(Compute, WhatTheSellerSeesOfEachCase) {
  const DriverCase cases[] = {
      {.name = "a range over three months logs each month, numbered",
       .setup = [](ProfitDb& db) {
         // One sale in each month gives each month one product-day of 26 figures, so the per-month
         // log line can be given exactly and three distinct days are stored.
         two_groups(db);
         db.add({line("A", "2026-05-10"), line("A", "2026-06-10"), line("A", "2026-07-10")});
       },
       .to = "2026-07-31",
       .checks = {{"SELECT COUNT(DISTINCT biz_date) FROM daily_metric", "3"}},
       .log_has = {"  [1/3] 2026-05 を計算中", "  [2/3] 2026-06 を計算中", "  [3/3] 2026-07 を計算中",
                   "  指標 26件を計算（2026-06-01〜2026-06-30 / 1日×商品）"}},
      {.name = "a range inside one month logs no month line",
       .setup = [](ProfitDb& db) {
         // The same facts as one month of the case above, but the range makes a single chunk: the
         // figure count is still logged, while the numbered month line must be absent.
         two_groups(db);
         db.add({line("A", "2026-05-10")});
       },
       .checks = {{metric("2026-05-10", 12, "gross_sales"), "1100.0"}},
       .log_has = {"  指標 26件を計算（2026-05-01〜2026-05-31 / 1日×商品）"},
       .log_lacks = {"  [1/1] 2026-05 を計算中"}},
      {.name = "a later cancellation deletes a product-day left without data and recomputes another",
       .setup = [](ProfitDb& db) {
         two_groups(db);
         // o1 is the only line of 10 May, whereas o2 and o3 share 11 May. Cancelling o1 and o3
         // thus empties one product-day and shrinks the other.
         db.add({line("A", "2026-05-10", 1100, "o1"), line("A", "2026-05-11", 1100, "o2"),
                 line("A", "2026-05-11", 2200, "o3")});
       },
       .then = [](ProfitDb& db) {
         // 10 May loses its 26 figures, which is the count the log names. 11 May is recomputed
         // from o2 alone: 1100 yen and one order instead of 3300 yen and two.
         db.con.exec("UPDATE order_line SET order_status = 'Cancelled' WHERE amazon_order_id IN ('o1', 'o3')");
       },
       .checks = {{"SELECT COUNT(*) FROM daily_metric WHERE biz_date = '2026-05-10'", "0"},
                  {metric("2026-05-11", 12, "gross_sales"), "1100.0"},
                  {metric("2026-05-11", 12, "orders"), "1.0"}},
       .log_has = {"  対象でなくなった 26件を削除"}},
      {.name = "a computed row of a day text no day has goes with the product-days left without data",
       .setup = [](ProfitDb& db) {
         two_groups(db);
         db.add({line("A", "2026-05-10")});
       },
       .then = [](ProfitDb& db) {
         // As text, '2026-05-10T09:00' sorts after '2026-05-10' and before '2026-05-11', so the
         // row lies inside the range although no product-day matches it. One deletion is expected,
         // and the figures of the real 10 May must survive.
         db.con.exec("INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) "
                     "VALUES ('2026-05-10T09:00', 12, 'orders', 'computed', 5)");
       },
       .checks = {{"SELECT COUNT(*) FROM daily_metric WHERE biz_date = '2026-05-10T09:00'", "0"},
                  {metric("2026-05-10", 12, "gross_sales"), "1100.0"}},
       .log_has = {"  対象でなくなった 1件を削除"}},
      {.name = "a product-day holding only a metric the engine no longer emits goes too",
       .setup = [](ProfitDb& db) {
         two_groups(db);
         db.add({line("A", "2026-05-10")});
       },
       .then = [](ProfitDb& db) {
         // Group 15 has no facts on 12 May, so no engine result for that product-day would replace
         // or remove this row. It has to be found by the cleanup.
         db.con.exec("INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) "
                     "VALUES ('2026-05-12', 15, 'old_metric', 'computed', 2)");
       },
       .checks = {{"SELECT COUNT(*) FROM daily_metric WHERE metric_id = 'old_metric'", "0"},
                  {metric("2026-05-10", 12, "gross_sales"), "1100.0"}},
       .log_has = {"  対象でなくなった 1件を削除"}},
      {.name = "an SKU without a sku row lands on 9997 without profit and is named in the log",
       .setup = [](ProfitDb& db) {
         two_groups(db);
         // Z has no `sku` row and sells on two days, which gives "Z (2日)" in the log. A sells on
         // one of them, so the only gross profit in the table is the single row of group 12.
         db.add({line("Z", "2026-05-10"), line("Z", "2026-05-11"), line("A", "2026-05-11")});
       },
       .checks = {{metric("2026-05-10", 9997, "gross_sales"), "1100.0"},
                  {"SELECT product_id, COUNT(*) FROM daily_metric WHERE metric_id = 'gross_profit' GROUP BY product_id",
                   "12|1"},
                  {"SELECT json_extract(basis_json, '$.missing_cost') FROM metric_basis WHERE product_id = 9997 "
                   "ORDER BY biz_date LIMIT 1",
                   "[\"Z\"]"}},
       .log_has = {"  ★原価が未登録のため粗利・利益を出せなかったSKU 1種:", "      Z (2日)"}},
      {.name = "a sponsored-brand row without SKU costs 9999, whose gross sales are 0",
       .setup = [](ProfitDb& db) {
         two_groups(db);
         // Without an SKU the row cannot reach a group and goes to 9999. Advertising sales are
         // given without tax and brought to the tax-included form at 10 %: 2000 becomes 2200.
         // Gross sales are stored as 0 rather than left out.
         db.ad({.day = "2026-05-10", .cost = 300, .sales = 2000, .ad_product = "SB"});
       },
       .checks = {{metric("2026-05-10", 9999, "ad_cost"), "300.0"},
                  {metric("2026-05-10", 9999, "gross_sales"), "0.0"},
                  {metric("2026-05-10", 9999, "ad_sales_ex"), "2000.0"},
                  {metric("2026-05-10", 9999, "ad_sales"), "2200.0"},
                  {"SELECT COUNT(DISTINCT product_id) FROM daily_metric", "1"}}},
      {.name = "an ASIN deal fee counts once on the smallest group carrying it, an ASIN no SKU carries on 9999",
       .setup = [](ProfitDb& db) {
         two_groups(db);
         // B0A is carried by A in group 12 and by B in group 15. The 1500 yen must appear once, on
         // 12, and since 12 sold nothing that day its profit is exactly -1500.
         db.promo("2026-05-10", "asin", "B0A", "deal", 1500);
         db.promo("2026-05-10", "asin", "B0X", "deal", 700);
         db.promo("2026-05-10", "sku", "B", "coupon", 40);
         // Storage and inbound are added into one figure, 5 + 6 = 11. The 999 of kind "other" sits
         // on the same SKU and day to show that it does not slip into that sum or into the
         // coupons.
         db.promo("2026-05-10", "sku", "B", "storage", 5);
         db.promo("2026-05-10", "sku", "B", "inbound", 6);
         db.promo("2026-05-10", "sku", "B", "other", 999);
       },
       .checks = {{"SELECT product_id, value FROM daily_metric WHERE metric_id = 'cost_deal' AND value > 0 "
                   "ORDER BY product_id",
                   "12|1500.0;9999|700.0"},
                  {metric("2026-05-10", 15, "cost_coupon"), "40.0"},
                  {metric("2026-05-10", 15, "cost_periodic"), "11.0"},
                  {metric("2026-05-10", 12, "profit"), "-1500.0"}}},
      {.name = "a month with only campaign rows and no mapped portfolio has no advertising figures",
       .setup = [](ProfitDb& db) {
         two_groups(db);
         // Nothing links portfolio P1 to a group, and the month has no other facts, so not even a
         // row on 9999 may be written: the table stays empty.
         db.con.exec("INSERT INTO ads_daily (biz_date, campaign_id, portfolio_name, cost, sales_7d) "
                     "VALUES ('2026-05-10', 'c1', 'P1', 500, 3000)");
       },
       .checks = {{"SELECT COUNT(*) FROM daily_metric", "0"}}},
      {.name = "a mapped portfolio's campaign rows count for its group when no row names an SKU",
       .setup = [](ProfitDb& db) {
         two_groups(db);
         // P1 is mapped to group 12, which gets its 500 yen of cost and 2000 x 1.1 = 2200 of
         // sales. P2 is mapped to 15 but flagged as ignored, so its 70 yen appear nowhere.
         db.con.exec("INSERT INTO ads_daily (biz_date, campaign_id, portfolio_name, cost, sales_7d, clicks) VALUES "
                     "('2026-05-10', 'c1', 'P1', 500, 2000, 20), ('2026-05-10', 'c2', 'P2', 70, 0, 1)");
         db.con.exec("INSERT INTO portfolio_map (pattern, product_id, \"ignore\") VALUES ('P1', 12, 0), ('P2', 15, 1)");
         // A product-level row exists in the month but names no SKU. It must not switch off the
         // campaign fallback for group 12, and its own cost still goes to 9999.
         db.ad({.day = "2026-05-11", .cost = 80, .ad_product = "SB"});
       },
       .checks = {{metric("2026-05-10", 12, "ad_cost"), "500.0"},
                  {metric("2026-05-10", 12, "ad_sales"), "2200.0"},
                  {metric("2026-05-11", 9999, "ad_cost"), "80.0"},
                  {"SELECT COUNT(*) FROM daily_metric WHERE product_id = 15", "0"}}},
      {.name = "profit figures start on profit_from; earlier days keep sales and advertising",
       .setup = [](ProfitDb& db) {
         two_groups(db);
         // The setting outranks the dates of the cost rows. One sale falls before it and two on or
         // after it, so the log counts one product-day without profit, and 1 and 2 June have the
         // full six profit figures each.
         store::set_setting(db.con, "profit_from", "2026-06-01");
         db.add({line("A", "2026-05-28"), line("A", "2026-06-01"), line("A", "2026-06-02")});
       },
       .from = "2026-05-25", .to = "2026-06-05",
       .checks = {{std::string(PROFIT_ROWS) + " AND biz_date < '2026-06-01'", "0"},
                  {metric("2026-05-28", 12, "gross_sales"), "1100.0"},
                  {std::string(PROFIT_ROWS) + " AND biz_date = '2026-06-01'", "6"},
                  {std::string(PROFIT_ROWS) + " AND biz_date = '2026-06-02'", "6"}},
       .log_has = {"  粗利・利益は 2026-06-01 から。それ以前の 1日×商品では出していません",
                   "      ※売上・件数・広告費は全期間そのまま出ます"}},
      {.name = "an SKU whose rate moves within the month: each day's sales without tax at that day's rate",
       .setup = [](ProfitDb& db) {
         two_groups(db);
         // 1080 yen with 80 yen of tax is a sale at 8 %. Both checked days come to 1000 without
         // tax, but only if each uses its own rate: 1080 taken at 10 % would give about 981.8.
         OrderLine at8 = line("A", "2026-05-12", 1080);
         at8.tax = 80;
         OrderLine later8 = at8;
         later8.day = "2026-05-20";
         // The April lines lie before the computed range and add earlier sales at 10 %, so the SKU
         // has a history at the old rate before the 8 % lines begin.
         db.add({line("A", "2026-04-10"), line("A", "2026-04-20"), line("A", "2026-05-02"), at8, later8});
       },
       .checks = {{metric("2026-05-02", 12, "gross_sales_ex"), "1000.0"},
                  {metric("2026-05-20", 12, "gross_sales_ex"), "1000.0"}}},
      {.name = "recomputing group 12 redoes 12, 9997 and 9998 and leaves other groups and 9999 as they were",
       .setup = [](ProfitDb& db) {
         two_groups(db);
         // C belongs to group 9998 and Z has no `sku` row, so the day has data for both buckets
         // that are recomputed along with any list of groups.
         db.sku("C", 9998);
         db.add({line("A", "2026-05-10"), line("B", "2026-05-10", 1100, "ob"), line("C", "2026-05-10"),
                 line("Z", "2026-05-10")});
         db.ad({.day = "2026-05-10", .cost = 300, .ad_product = "SB"});
       },
       .then = [](ProfitDb& db) {
         // The changes touch every group, so any group that is recomputed shows it. 12, 9997 and
         // 9998 move to 2200; 15 keeps 1100 although its only line is gone, and 9999 keeps 300
         // although its source now says 999.
         db.con.exec("UPDATE order_line SET item_price = 2200");
         db.con.exec("DELETE FROM order_line WHERE amazon_order_id = 'ob'");
         db.con.exec("UPDATE ads_product_daily SET cost = 999");
       },
       .products = std::vector<std::int64_t>{12},
       .checks = {{"SELECT product_id, value FROM daily_metric WHERE metric_id = 'gross_sales' ORDER BY product_id",
                   "12|2200.0;15|1100.0;9997|2200.0;9998|2200.0;9999|0.0"},
                  {metric("2026-05-10", 9999, "ad_cost"), "300.0"}}},
      {.name = "a closed month records a change above half a yen on every run and keeps its frozen figure",
       .setup = [](ProfitDb& db) {
         two_groups(db);
         db.con.exec("INSERT INTO period_close (period_ym, closed_at) VALUES ('2026-05', '2026-06-05T00:00:00+00:00')");
         db.con.exec("INSERT INTO daily_metric_frozen (period_ym, biz_date, product_id, metric_id, value) VALUES "
                     "('2026-05', '2026-05-10', 12, 'gross_sales', 10000), "
                     "('2026-05', '2026-05-11', 12, 'gross_sales', 10000)");
         // Against the frozen 10000, a change of 0.4 stays under the half-yen limit and is not
         // recorded, while a change of 1 is. The empty `then` forces two runs, so the same
         // difference is stored twice while the log of the checked run still reports one.
         db.add({line("A", "2026-05-10", 10000.4), line("A", "2026-05-11", 10001)});
       },
       .then = [](ProfitDb&) {},
       .checks = {{"SELECT biz_date_from, biz_date_to, product_id, metric_id, excel_value, app_value, cause, verdict, "
                   "note FROM known_discrepancy",
                   "2026-05-11|2026-05-11|12|gross_sales|10000.0|10001.0|post_close_change|unresolved|締め後に再計算で変動;"
                   "2026-05-11|2026-05-11|12|gross_sales|10000.0|10001.0|post_close_change|unresolved|締め後に再計算で変動"},
                  {"SELECT value FROM daily_metric_frozen WHERE biz_date = '2026-05-11'", "10000.0"},
                  {metric("2026-05-11", 12, "gross_sales"), "10001.0"}},
       .log_has = {"  ★締め済みの月で 1件の変動を検知（凍結値は変更していません）"}},
  };
  // A new database per case keeps figures, settings and closed months of one case out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfitDb db;
    c.setup(db);
    std::vector<std::string> log;
    auto collect = [&](const std::string& l) { log.push_back(l); };
    if (c.then) {
      profit::compute_range(db.con, c.from, c.to, collect);
      c.then(db);
      // Drops the lines of the first run, so that both log lists speak of the checked run alone.
      log.clear();
    }
    profit::compute_range(db.con, c.from, c.to, collect, c.products);
    for (const auto& ch : c.checks) EXPECT_EQ(db.q(ch.sql), ch.want) << ch.sql;
    for (const auto& l : c.log_has) EXPECT_NE(std::find(log.begin(), log.end(), l), log.end()) << l;
    for (const auto& l : c.log_lacks) EXPECT_EQ(std::find(log.begin(), log.end(), l), log.end()) << l;
  }
}

// What each sold SKU brings into its product-day: the lines that count, the self-shipped part,
// Amazon's fee figure for the day's price, the subscription flags and the SKU's own tax rate.
TEST(Compute, TheDaysFactsReachTheEngine) {
  ProfitDb db;
  two_groups(db);
  db.sku("F", 12, "B0F");
  // Only F has a freight cost for self-shipped orders. A has none, and A is the SKU that must be
  // listed in missing_self_shipping.
  db.cost({.sku = "F", .shipping_mfn = 500});
  // Lines of F at 8 %: 80 of tax in 1080 yen. An absent `sns` means that it is not yet known
  // whether the order came from a subscription, which differs from a known 0.
  auto l8 = [](const std::string& day, std::optional<int> sns = 0) {
    OrderLine l = line("F", day, 1080);
    l.tax = 80;
    l.sns = sns;
    return l;
  };
  OrderLine self = line("A", "2026-05-10", 1100);
  // One self-shipped unit among A's lines, with 300 yen of shipping paid by the buyer. It has to
  // come out as self_qty 1 and self_paid 300 and must not enter gross sales.
  self.channel = "Merchant";
  self.shipping = 300;
  OrderLine pending = line("A", "2026-05-10", 1100);
  pending.status = "Pending";
  OrderLine no_status = line("A", "2026-05-10", 5000);
  // A line with no status at all is left out, unlike a pending one, which counts. The odd prices
  // of the lines that must not count (5000, 7000, 8000, 9000) make any that slips in easy to tell
  // from the total.
  no_status.status.reset();
  OrderLine excluded = line("A", "2026-05-10", 7000, "vine1");
  OrderLine damaged = line("A", "2026-05-10T09:00", 8000);  // a day text no day has
  // 2001 yen for two units is 1000.5 each. The cached fee is filed under 1001, so it is found only
  // if the half yen is rounded up.
  OrderLine two = line("B", "2026-05-10", 2001);  // a unit price of 1,000.5 yen
  two.quantity = 2;
  db.add({line("A", "2026-05-10"), self, pending, no_status, excluded, damaged, line("A", "2026-05-10", 9000, "x"), l8("2026-05-03"),
          l8("2026-05-04"), l8("2026-05-10", std::nullopt), two});
  db.con.exec("UPDATE order_line SET order_status = 'Cancelled' WHERE amazon_order_id = 'x'");
  // The order is excluded as a whole, with no item named, so its line drops out although its
  // status would count.
  db.con.exec("INSERT INTO excluded_order (amazon_order_id, order_item_id, reason, detected_at) "
              "VALUES ('vine1', NULL, 'vine', '2026-05-11T00:00:00+00:00')");
  // The two figures differ in when they were observed. The one for 1100 yen dates from after the
  // sale and is used but marked "api_late"; the one for 1001 yen dates from the day before the
  // sale and is plain "api".
  db.con.exec("INSERT INTO fee_estimate_cache (asin, price, observed_on, referral_fee, fba_fee, fetched_at) "
              "VALUES ('B0A', 1100, '2026-05-20', 80, 320, '2026-05-20T00:00:00+00:00'), "
              "('B0A', 1001, '2026-05-09', 90, 330, '2026-05-09T00:00:00+00:00')");
  db.ad({.day = "2026-05-10", .sku = "F", .cost = 50, .sales = 1000});
  profit::compute_range(db.con, "2026-05-01", "2026-05-31", [](const std::string&) {});

  auto basis = nlohmann::json::parse(
      db.q("SELECT basis_json FROM metric_basis WHERE biz_date = '2026-05-10' AND product_id = 12"));
  EXPECT_EQ(basis["skus"]["A"]["qty"], 3);  // shipped, self-shipped and pending; not the others
  EXPECT_EQ(basis["skus"]["A"]["self_qty"], 1);
  EXPECT_EQ(basis["skus"]["A"]["self_paid"], 300);
  EXPECT_EQ(basis["skus"]["A"]["fee_src"], "api_late");
  EXPECT_EQ(basis["skus"]["A"]["fee_on"], "2026-05-20");
  EXPECT_EQ(basis["missing_self_shipping"], nlohmann::json::array({"A"}));
  auto halves = nlohmann::json::parse(
      db.q("SELECT basis_json FROM metric_basis WHERE biz_date = '2026-05-10' AND product_id = 15"));
  EXPECT_EQ(halves["skus"]["B"]["fee_src"], "api");  // the figure for 1,001 yen
  // Three units of A at 1100 and one of F at 1080: 3300 + 1080 = 4380.
  EXPECT_EQ(db.q(metric("2026-05-10", 12, "gross_sales")), "4380.0");
  // The advertised SKU's own rate applies, so 1000 without tax becomes 1080. The 10 % of the other
  // SKU in the group would have given 1100.
  EXPECT_EQ(db.q(metric("2026-05-10", 12, "ad_sales")), "1080.0");  // at F's 8 %
  // One unknown line is enough to withhold the subscription count of the whole product-day. On 4
  // May all flags are known, and a true zero is stored instead.
  EXPECT_EQ(db.q(metric("2026-05-10", 12, "sns_orders")), "");        // F's line not known yet
  EXPECT_EQ(db.q(metric("2026-05-04", 12, "sns_orders")), "0.0");
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM daily_metric WHERE biz_date = '2026-05-11'"), "0");
}

// A line whose channel neither list knows is costed as shipped by the seller: without freight its
// SKU is listed as missing it, never charged Amazon's FBA fee instead.
TEST(Compute, AnUnknownChannelIsCostedAsSelfShipped) {
  // Missing, empty, blank and unfamiliar texts must all end like the plain "Merchant", so the five
  // inputs share one set of expectations.
  const std::optional<std::string> channels[] = {std::nullopt, "", "  ", "DEFAULT", "Merchant"};
  for (const auto& ch : channels) {
    SCOPED_TRACE(ch ? "'" + *ch + "'" : "(null)");
    ProfitDb db;
    two_groups(db);
    OrderLine l = line("A", "2026-05-10");
    l.channel = ch;
    // A second line of the same SKU and day keeps the default channel. The expected 1 of 2 units
    // shows that the choice is made line by line and not for the SKU as a whole.
    OrderLine fba = line("A", "2026-05-10");
    db.add({l, fba});
    profit::compute_range(db.con, "2026-05-10", "2026-05-10", [](const std::string&) {});
    auto basis = nlohmann::json::parse(db.q("SELECT basis_json FROM metric_basis WHERE biz_date = '2026-05-10'"));
    EXPECT_EQ(basis["skus"]["A"]["qty"], 2);
    EXPECT_EQ(basis["skus"]["A"]["self_qty"], 1);
    EXPECT_EQ(basis["skus"]["A"]["self_lines"], 1);
    EXPECT_EQ(basis["missing_self_shipping"], nlohmann::json::array({"A"}));
  }
}

TEST(Compute, ValidityOfDatedRows) {
  ProfitDb db;
  db.group(12);
  db.sku("A", 12);
  db.sku("Z", 12);
  db.sku("N", 12);
  db.sku("E", 12);
  // The end date is the first day out of force: a row from 1 May to 1 June still covers 31 May but
  // not 1 June, where E has no successor and so no cost.
  db.cost({.sku = "E", .from = "2026-05-01", .to = "2026-06-01", .cogs = 400});
  // A rule with a rate of its own, 0.2, tells apart a cost row that names a rule from one that
  // falls back to the default, the smallest id, whose first tier is 0.054.
  db.con.exec("INSERT INTO referral_fee_rule (rule_id, name, tiers_json) VALUES (77, 'x', '[{\"rate\":0.2}]')");
  // Two rows that meet on 1 June: the first ends on the day the second begins, so each day has
  // exactly one, 500 through 31 May and 600 from then on.
  db.cost({.sku = "A", .from = "2026-05-01", .to = "2026-06-01", .cogs = 500});
  db.cost({.sku = "A", .from = "2026-06-01", .cogs = 600, .fee_rule_id = 77});
  // A cost of 0 is not the same as no cost. Z must report has_cost as true, whereas N, which has
  // no row, reports false with the same amount.
  db.cost({.sku = "Z", .from = "2026-05-01", .cogs = 0});
  db.con.exec("INSERT INTO price_history (sku_id, valid_from, valid_to, list_price_incl_tax, discount_rate, source, "
              "created_at) SELECT sku_id, '2026-05-01', NULL, 2000, 0.1, 'manual', 'x' FROM sku WHERE seller_sku = 'A'");
  const auto rules = profit::load_fee_rules(db.con);
  struct Want {
    const char* sku;
    const char* day;
    bool has_cost;
    double cogs;
    double rate;  // the first tier's rate of the SKU's fee rule
  };
  const Want wants[] = {
      {"A", "2026-04-30", false, 0, 0.054},  {"A", "2026-05-01", true, 500, 0.054},
      {"A", "2026-05-31", true, 500, 0.054}, {"A", "2026-06-01", true, 600, 0.2},
      {"Z", "2026-05-01", true, 0, 0.054},   {"N", "2026-05-01", false, 0, 0.054},
      {"E", "2026-05-31", true, 400, 0.054}, {"E", "2026-06-01", false, 0, 0.054},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(std::string(w.sku) + " " + w.day);
    const auto a = profit::assumptions_at(db.con, w.day, rules);
    // An SKU without a cost on the day still has an entry, with has_cost false and the default fee
    // rule. Callers therefore test has_cost and not whether the key is present.
    ASSERT_EQ(a.count(w.sku), 1u);
    const auto& s = a.at(w.sku);
    EXPECT_EQ(s.has_cost, w.has_cost);
    EXPECT_EQ(s.cogs, w.cogs);
    ASSERT_TRUE(s.fee_rule);
    EXPECT_EQ(s.fee_rule->tiers.front().rate, w.rate);
  }
  EXPECT_EQ(profit::assumptions_at(db.con, "2026-05-10", rules).at("A").discount_rate, 0.1);
  // An empty list asks for no SKU and gives an empty map, while leaving the argument out asks for
  // all of them.
  EXPECT_TRUE(profit::assumptions_at(db.con, "2026-05-10", rules, std::vector<std::string>{}).empty());
  // Q has no `sku` row and is passed over without an error, so two names give one entry.
  EXPECT_EQ(profit::assumptions_at(db.con, "2026-05-10", rules, std::vector<std::string>{"Z", "Q"}).size(), 1u);

  // An all-zero cost row is a cost: the day has profit figures.
  db.add({line("Z", "2026-05-10")});
  profit::compute_range(db.con, "2026-05-10", "2026-05-10", [](const std::string&) {});
  EXPECT_EQ(db.q(PROFIT_ROWS), "6");
  // No `profit_from` is set in this database, so the answer comes from the earliest start among
  // the cost rows.
  EXPECT_EQ(profit::cost_start(db.con), "2026-05-01");
}

// A second run over the same facts writes the same rows, whatever the month's size.
TEST(Compute, ASecondRunWritesTheSameRows) {
  ProfitDb db;
  fakes::ShopSpec spec;
  spec.today = "2026-05-20";
  fakes::make_shop(db.con, spec);
  // Both runs leave the write mode to the automatic choice. The first meets an empty table and a
  // range of four calendar months, which qualifies for the whole-range write; the second finds
  // figures and writes month by month. Equal rows thus also compare the two ways.
  const auto first = profit::compute_range(db.con, "2026-02-20", "2026-05-20", [](const std::string&) {});
  // Guards the test itself: a shop with fewer rows than one buffer would never exceed what a
  // single flush can hold.
  ASSERT_GT(first.written, static_cast<std::int64_t>(profit::FLUSH));
  const std::string rows = db.q("SELECT biz_date, product_id, metric_id, value FROM daily_metric ORDER BY 1, 2, 3");
  const std::string bases = db.q("SELECT biz_date, product_id, basis_json FROM metric_basis ORDER BY 1, 2");
  const auto second = profit::compute_range(db.con, "2026-02-20", "2026-05-20", [](const std::string&) {});
  EXPECT_EQ(second.written, first.written);
  // With unchanged facts each row is rewritten in place, so nothing may be deleted, while
  // `written` still counts every upsert.
  EXPECT_EQ(second.dropped, 0);
  EXPECT_EQ(second.keys, first.keys);
  EXPECT_EQ(second.missing_cost, first.missing_cost);
  EXPECT_EQ(db.q("SELECT biz_date, product_id, metric_id, value FROM daily_metric ORDER BY 1, 2, 3"), rows);
  EXPECT_EQ(db.q("SELECT biz_date, product_id, basis_json FROM metric_basis ORDER BY 1, 2"), bases);
  // Chunks are calendar months touched by the range and not spans of thirty days: 20 February to
  // 20 May touches February, March, April and May.
  EXPECT_EQ(second.to_json()["chunks"], 4);
}

// What a computation leaves behind: the figures, their bases (but the instant) and the indexes.
struct Stored {
  std::string rows, bases, indexes;
  bool operator==(const Stored&) const = default;
};
Stored stored(ProfitDb& db) {
  // sqlite_master lists the table itself and its triggers under the same tbl_name as its indexes,
  // so this text also changes if one of those is lost or defined differently.
  return {db.q("SELECT biz_date, product_id, metric_id, source, value FROM daily_metric ORDER BY 1, 2, 3, 4"),
          db.q("SELECT biz_date, product_id, source, basis_json, engine_version FROM metric_basis ORDER BY 1, 2, 3"),
          db.q("SELECT name, sql FROM sqlite_master WHERE tbl_name = 'daily_metric' ORDER BY name")};
}

// A generated shop of four months, computed once and then changed so that a recompute upserts,
// deletes figures that can no longer be computed and cleans up product-days without data.
constexpr const char* SHOP_FROM = "2026-02-20";
// The range touches four calendar months, which is above MIN_WHOLE_MONTHS, and the log numbers
// them [1/4] to [4/4].
constexpr const char* SHOP_TO = "2026-05-20";
// With `computed` false only the facts are there. The changes pick rows by id or date and not at
// random, so two databases filled with the same argument are alike, which the comparison of both
// write modes relies on.
void generated_shop(ProfitDb& db, bool computed) {
  fakes::ShopSpec spec;
  spec.today = SHOP_TO;
  fakes::make_shop(db.con, spec);
  if (!computed) return;
  // The mode is fixed to months so that the starting figures come about in the same way, whichever
  // mode is under test afterwards.
  profit::compute_range(db.con, SHOP_FROM, SHOP_TO, [](const std::string&) {}, std::nullopt, nullptr,
                        profit::WriteMode::months);
  // Each change serves a different path: cancelled lines alter or empty product-days, regrouped
  // SKUs move figures to 9998, removed costs take away profit figures whose sales remain, and
  // advertising vanishes on the 5th, 15th and 25th.
  db.con.exec("UPDATE order_line SET order_status = 'Cancelled' WHERE order_line_id % 7 = 0");
  db.con.exec("UPDATE sku SET product_id = 9998 WHERE sku_id % 5 = 0");
  db.con.exec("DELETE FROM cost_profile WHERE sku_id % 3 = 0");
  db.con.exec("DELETE FROM ads_product_daily WHERE biz_date LIKE '%5'");
}

// The whole range in one block, with the indexes built at its end, stores the very rows, bases
// and indexes that month-by-month blocks store, and reports the same counts; the automatic choice
// takes the whole-range write for a first computation only. Either leaves the connection's
// checkpoints as they were.
TEST(Compute, TheWholeRangeWriteStoresWhatTheMonthlyWriteStores) {
  for (const bool computed : {false, true}) {
    SCOPED_TRACE(computed ? "over figures computed before" : "on an empty table");
    ProfitDb by_month, whole;
    generated_shop(by_month, computed);
    generated_shop(whole, computed);
    // A precondition: unless both databases start out equal, a difference at the end would say
    // nothing about the write modes.
    ASSERT_EQ(stored(by_month), stored(whole));
    // A value unlike SQLite's default of 1000, so that a run which resets the setting to the
    // default, instead of restoring what it found, is noticed.
    for (ProfitDb* db : {&by_month, &whole}) db->con.exec("PRAGMA wal_autocheckpoint = 777");
    std::vector<std::string> log_month, log_whole;
    // The one block of the whole range is marked as a long write while it runs; a month's is not.
    bool marked_month = false, marked_whole = false;
    // A month's count of written figures is said once they are committed: another connection
    // reads them by then (a kill before the commit has said nothing of them).
    std::int64_t told_month = 0, told_whole = 0, unseen = 0;
    auto seen_by_another = [&](const ProfitDb& db, const std::string& l, std::int64_t& told) {
      if (!l.starts_with("  指標 ") || l.find("件を計算") == std::string::npos) return;
      ++told;
      // The count is read through a second connection because the writing one sees its own
      // uncommitted rows. On the empty table, a row visible here proves that the commit came
      // before the log line.
      SQLite::Database reader(db.tmp.path().string(), SQLite::OPEN_READONLY);
      if (reader.execAndGet("SELECT COUNT(*) FROM daily_metric").getInt64() == 0) ++unseen;
    };
    const auto a = profit::compute_range(by_month.con, SHOP_FROM, SHOP_TO,
                                         [&](const std::string& l) {
                                           log_month.push_back(l);
                                           // The callback runs inside compute_range and so can
                                           // look at the state in the middle of a run. The flag is
                                           // kept once set, as one sighting during the run is
                                           // enough.
                                           marked_month |= store::long_write_running(by_month.tmp.path());
                                           seen_by_another(by_month, l, told_month);
                                         },
                                         std::nullopt, nullptr, profit::WriteMode::months);
    const auto b = profit::compute_range(whole.con, SHOP_FROM, SHOP_TO,
                                         [&](const std::string& l) {
                                           log_whole.push_back(l);
                                           marked_whole |= store::long_write_running(whole.tmp.path());
                                           seen_by_another(whole, l, told_whole);
                                         },
                                         std::nullopt, nullptr, profit::WriteMode::whole);
    EXPECT_GT(told_month, 0);
    // Guards against a mode that stays silent: without equal and positive counts, `unseen` could
    // be 0 simply because no line was looked at.
    EXPECT_EQ(told_month, told_whole);
    EXPECT_EQ(unseen, 0);
    EXPECT_FALSE(marked_month);
    EXPECT_TRUE(marked_whole);
    // The mark has to be gone once the call returns, or others would go on treating the database
    // as busy.
    EXPECT_FALSE(store::long_write_running(whole.tmp.path()));
    ASSERT_GT(a.written, static_cast<std::int64_t>(profit::FLUSH));
    // Deletions are expected exactly when there were older figures to lose. The empty table must
    // report none.
    EXPECT_EQ(computed, a.dropped > 0);
    // The JSON form leaves out the timings, which differ between runs, so all the counts can be
    // compared at once.
    EXPECT_EQ(a.to_json(), b.to_json());
    // The same lines; the whole range says its months' counts after its one commit, each month
    // after its own.
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(log_month), sorted(log_whole));
    EXPECT_EQ(stored(by_month), stored(whole));
    // Lets SQLite compare the rebuilt indexes with the table entries; equal index definitions
    // alone would not show a missing or stale entry.
    EXPECT_EQ(whole.q("PRAGMA integrity_check"), "ok");
    for (ProfitDb* db : {&by_month, &whole}) EXPECT_EQ(db->q("PRAGMA wal_autocheckpoint"), "777");
    if (!computed) continue;
    // Over figures computed before, the rows left are those a computation from nothing stores.
    ProfitDb fresh;
    // Asks for the changed facts, which come with older figures; those are deleted next, so that
    // the run starts from the same facts but an empty metric table. The bases are not emptied, and
    // only the metric rows are compared.
    generated_shop(fresh, true);
    fresh.con.exec("DELETE FROM daily_metric");
    profit::compute_range(fresh.con, SHOP_FROM, SHOP_TO, [](const std::string&) {});
    EXPECT_EQ(stored(fresh).rows, stored(by_month).rows);
  }
}

// A write that fails midway, or whose process is killed midway, leaves the figures as they were
// (none, or those of the run before) and every index of the table; month by month, the months
// before the failure stay written. A failure leaves the connection's checkpoints as they were.
TEST(Compute, AStoppedWriteLeavesTheFiguresAndIndexesAsTheyWere) {
  enum class Stop { failure, kill };
  for (const auto mode : {profit::WriteMode::whole, profit::WriteMode::months}) {
    for (const bool computed : {false, true}) {
      for (const Stop stop : {Stop::failure, Stop::kill}) {
        SCOPED_TRACE(::testing::Message() << (mode == profit::WriteMode::whole ? "whole" : "months") << " "
                                          << (computed ? "over figures" : "empty") << " "
                                          << (stop == Stop::kill ? "killed" : "failed"));
        ProfitDb db;
        generated_shop(db, computed);
        const Stored before = stored(db);
        // Month by month, the failure stops in March and the kill when April begins.
        const std::string stop_month = stop == Stop::kill ? "2026-04-01" : "2026-03-01";
        // `side` is the comparison operator placed before the stop month: "<" gives the months
        // finished before the stop, ">=" the stopped month and those after it.
        auto rows_of = [&](const char* side) {
          return db.q("SELECT biz_date, product_id, metric_id, value FROM daily_metric WHERE biz_date " +
                      std::string(side) + " '" + stop_month + "' ORDER BY 1, 2, 3");
        };
        const std::string earlier = rows_of("<"), later = rows_of(">=");
        if (stop == Stop::failure) {
          db.con.exec("PRAGMA wal_autocheckpoint = 777");
          // Refuses the basis row of 10 March, in the middle of a block. Month by month, February
          // is committed by then and March is rolled back as a whole; in one block, everything is
          // rolled back.
          db.con.exec("CREATE TRIGGER stop_in_march BEFORE INSERT ON metric_basis WHEN NEW.biz_date = '2026-03-10' "
                      "BEGIN SELECT RAISE(ABORT, 'stopped'); END");
          EXPECT_THROW(profit::compute_range(db.con, SHOP_FROM, SHOP_TO, [](const std::string&) {}, std::nullopt,
                                             nullptr, mode),
                       SQLite::Exception);
          // The trigger belongs to the test and goes before the state is read, so what is compared
          // is the database as compute_range left it.
          db.con.exec("DROP TRIGGER stop_in_march");
          EXPECT_EQ(db.q("PRAGMA wal_autocheckpoint"), "777");
        } else {
          // A real child process is needed, because within one process the connection's cleanup
          // would still run and roll the transaction back.
          const pid_t child = ::fork();
          ASSERT_GE(child, 0);
          if (child == 0) {
            // The child opens its own connection: SQLite does not allow one to be carried across a
            // fork.
            auto con = store::open_db(db.tmp.path(), [](const std::string&) {});
            profit::compute_range(
                con, SHOP_FROM, SHOP_TO,
                [](const std::string& l) {
                  // _exit skips destructors, so the open transaction is simply abandoned, as in a
                  // kill. [3/4] announces April: month by month, February and March are committed
                  // by then. Status 0 says that this point was reached; a run that gets to its end
                  // leaves with 1.
                  if (l.find("[3/4]") != std::string::npos) ::_exit(0);
                },
                std::nullopt, nullptr, mode);
            ::_exit(1);
          }
          int status = 0;
          ::waitpid(child, &status, 0);
          // Without this check, a child that died early or ran to the end could pass for one
          // stopped at the intended point.
          ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(stored(db).indexes, before.indexes);
        EXPECT_EQ(db.q("PRAGMA integrity_check"), "ok");
        if (mode == profit::WriteMode::whole) {
          EXPECT_EQ(stored(db), before);
        } else {
          // The finished months must differ from before, either filled for the first time or
          // updated to the changed facts. That shows the stop came after real work had been
          // committed.
          EXPECT_NE(rows_of("<"), earlier);
          EXPECT_EQ(rows_of(">="), later);
        }
      }
    }
  }
}

TEST(Compute, RefusesUnreadableDaysBeforeWriting) {
  ProfitDb db;
  two_groups(db);
  db.add({line("A", "2026-05-10")});
  // A month without its leading zero, a day past the month's end and an empty text. All three are
  // refused, whether the bad day is the start or the end.
  for (auto [from, to] : {std::pair{"2026-5-1", "2026-05-31"}, {"2026-05-01", "2026-05-32"}, {"", "2026-05-31"}}) {
    EXPECT_THROW(profit::compute_range(db.con, from, to, [](const std::string&) {}), core::UserError) << from << to;
  }
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM daily_metric"), "0");
  // Readable days in reverse order are no error: the call returns at once with the short JSON
  // form, which has neither `missing_cost` nor `chunks`.
  const auto r = profit::compute_range(db.con, "2026-05-31", "2026-05-01", [](const std::string&) {});
  EXPECT_EQ(r.to_json().dump(), R"({"written":0,"dropped":0,"frozen_diff":0,"keys":0})");

  // A write block whose basis rows are refused keeps none of its metric rows either.
  db.con.exec("CREATE TEMP TRIGGER no_basis BEFORE INSERT ON metric_basis BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(profit::compute_range(db.con, "2026-05-01", "2026-05-31", [](const std::string&) {}), std::exception);
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM daily_metric"), "0");
}

TEST(Compute, CommandRange) {
  struct Case {
    profit::CommandOptions o;
    std::pair<std::string, std::string> want;
  };
  // Today is fixed at 2026-05-20. Both ends are included, so the default of 7 covers eight days
  // from the 13th, and 0 means today alone. The last two rows pin the precedence: --from beats
  // --days, and --month beats all the others.
  const Case cases[] = {
      {{}, {"2026-05-13", "2026-05-20"}},
      {{.days = "30"}, {"2026-04-20", "2026-05-20"}},
      {{.days = "0"}, {"2026-05-20", "2026-05-20"}},
      {{.from = "2026-05-01"}, {"2026-05-01", "2026-05-20"}},
      {{.from = "2026-05-01", .to = "2026-05-03"}, {"2026-05-01", "2026-05-03"}},
      {{.days = "3", .from = "2026-05-01"}, {"2026-05-01", "2026-05-20"}},
      {{.days = "3", .month = "2026-02", .from = "2026-05-01", .to = "2026-05-03"}, {"2026-02-01", "2026-02-28"}},
  };
  for (const auto& c : cases) EXPECT_EQ(profit::command_range(c.o, "2026-05-20"), c.want);
  // An option that would lose to another is still checked: "05/01" is refused although --month is
  // given and would decide the range.
  const profit::CommandOptions bad[] = {
      {.days = "x"}, {.days = "-1"}, {.month = "2026-13"}, {.month = "2026-5"}, {.from = "2026-02-30"},
      {.to = "tomorrow"}, {.month = "2026-05", .from = "05/01"},
      // Reversed ranges: --to before today - N, --from after --to.
      {.days = "30", .to = "2026-04-01"}, {.from = "2026-05-10", .to = "2026-05-09"}, {.from = "2026-05-21"},
  };
  for (const auto& o : bad) EXPECT_THROW(profit::command_range(o, "2026-05-20"), core::UserError);
}

TEST(Compute, CommandRunIsRecorded) {
  ProfitDb db;
  two_groups(db);
  // At 10001 yen this differs by 1 from the 10000 frozen below, enough to be recorded once the
  // month is closed.
  db.add({line("A", "2026-05-10", 10001)});
  std::vector<std::string> log;
  profit::run_command(db.con, "2026-05-01", "2026-05-31", [&](const std::string& l) { log.push_back(l); });
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "=== 指標の計算 2026-05-01 〜 2026-05-31 ===");
  // Closing the month between the runs is what turns the second one to "warn". The figures are the
  // same both times, so both rows report 26件 and both are finished.
  db.con.exec("INSERT INTO period_close (period_ym, closed_at) VALUES ('2026-05', 'x')");
  db.con.exec("INSERT INTO daily_metric_frozen (period_ym, biz_date, product_id, metric_id, value) "
              "VALUES ('2026-05', '2026-05-10', 12, 'gross_sales', 10000)");
  profit::run_command(db.con, "2026-05-01", "2026-05-31", [](const std::string&) {});
  EXPECT_EQ(db.q("SELECT job_kind, status, message, finished_at IS NOT NULL FROM job_run ORDER BY job_id"),
            "compute|ok|26件|1;compute|warn|26件|1");
}

// A command run over days before the ordinary window marks them for the next run's final
// computation until it is done: killed half way, the mark stays; done, an earlier mark of a
// fetcher is as it was.
TEST(Compute, CommandRunMarksOldDaysUntilDone) {
  const std::string key(ingest::recalc::KEY);
  // Reads the setting by its literal name while the cases write it through the constant, so a
  // changed constant fails here instead of silently losing marks already stored.
  auto mark = [](ProfitDb& db) { return db.q("SELECT value FROM app_setting WHERE key = 'fee_recalc_from'"); };
  // `before` is the mark found at the start and `after` the one left at the end, with empty text
  // for none. A later mark of 20 May is pulled back to the start of the range, 1 May, while the
  // run is under way and put back when it is done; an earlier one, 1 April, already covers the
  // range and stays.
  const struct {
    const char* what;
    std::optional<std::string> before;
    bool killed;
    std::string after;
  } cases[] = {
      {"done", std::nullopt, false, ""},
      {"killed", std::nullopt, true, "2026-05-01"},
      {"done with an earlier mark", "2026-04-01", false, "2026-04-01"},
      {"done with a later mark", "2026-05-20", false, "2026-05-20"},
      {"killed with a later mark", "2026-05-20", true, "2026-05-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProfitDb db;
    two_groups(db);
    db.add({line("A", "2026-05-10"), line("A", "2026-06-10")});
    if (c.before) store::set_setting(db.con, key, *c.before);
    auto log = [&](const std::string& l) {
      // The kill is played by an exception from the log callback at the second month's line, with
      // May done and June not begun. It must pass through run_command unhandled, leaving the mark
      // where the next run finds it.
      if (c.killed && l.find("[2/2]") != std::string::npos) throw std::runtime_error("killed");
    };
    if (c.killed) {
      EXPECT_THROW(profit::run_command(db.con, "2026-05-01", "2026-06-30", log), std::runtime_error);
    } else {
      profit::run_command(db.con, "2026-05-01", "2026-06-30", log);
    }
    EXPECT_EQ(mark(db), c.after);
  }
}

TEST(Compute, SaleDayAdjustments) {
  ProfitDb db;
  db.group(12);
  db.group(15);
  // The lookup reads its rows once, when it is built. This one sees an empty database, and rows
  // inserted later need a new object.
  const profit::PromoLookup none(db.con);
  EXPECT_FALSE(none.get(12, "2026-05-10"));
  // The end date of a sale period belongs to the period, so 12 May is still a sale day for group
  // 12. A period without a group applies to all groups, 9999 included.
  db.con.exec("INSERT INTO sale_period (product_id, start_date, end_date) VALUES (12, '2026-05-10', '2026-05-12'), "
              "(NULL, '2026-06-01', '2026-06-01')");
  // Unlike a sale period, a rule ends before its `valid_to`: rule 3 holds on 11 May only, and 12
  // May falls back to rule 1. Rules 1 and 2 both apply everywhere, and the first wins, giving 0.01
  // and not 0.5. Amounts left NULL are read as 0.
  db.con.exec("INSERT INTO promo_adjust_rule (id, scope_type, scope_id, valid_from, valid_to, pct_of_revenue, "
              "flat_per_day, flat_per_unit) VALUES "
              "(1, 'global', NULL, NULL, NULL, 0.01, NULL, NULL), (2, 'global', NULL, NULL, NULL, 0.5, NULL, NULL), "
              "(3, 'product', 12, '2026-05-11', '2026-05-12', NULL, 150, NULL), "
              "(4, 'product', 15, NULL, NULL, NULL, NULL, 9)");
  const profit::PromoLookup p(db.con);
  // An absent `pct` means that no adjustment at all is expected. If one is expected, all three
  // amounts are given, zeros included.
  struct Case {
    std::int64_t group;
    const char* day;
    std::optional<double> pct, per_day, per_unit;
  };
  const Case cases[] = {
      {12, "2026-05-09", {}, {}, {}},      {12, "2026-05-10", 0.01, 0, 0}, {12, "2026-05-11", 0, 150, 0},
      {12, "2026-05-12", 0.01, 0, 0},      {15, "2026-05-11", {}, {}, {}}, {15, "2026-06-01", 0, 0, 9},
      {9999, "2026-06-01", 0.01, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.group) + " " + c.day);
    const auto a = p.get(c.group, c.day);
    // Stops the case when presence differs, since the lines after it read both values without
    // asking again.
    ASSERT_EQ(a.has_value(), c.pct.has_value());
    if (!a) continue;
    EXPECT_EQ(a->pct_of_revenue, *c.pct);
    EXPECT_EQ(a->flat_per_day, *c.per_day);
    EXPECT_EQ(a->flat_per_unit, *c.per_unit);
  }
}

// What a regrouping and a cost import leave behind, each recomputing only what it moves, is what a
// computation from nothing gives: every computed figure, and the totals kept of them (sums to a
// thousandth of a yen, added in another order). The shop starts without costs and with some SKUs in
// no group, one taken out of its group, and advertising not split by SKU before its first sale, so
// the first costs also move the first profit day.
TEST(Compute, ARegroupingAndACostImportLeaveWhatAComputationFromNothingGives) {
  ProfitDb db;
  // Passed to every call here, because compute_range without a log writes its lines to standard
  // output.
  const core::LogFn quiet = [](const std::string&) {};
  fakes::ShopSpec spec;
  spec.days = 75;
  spec.groups = 5;
  spec.skus = 24;
  spec.lines_per_day = 30;
  spec.today = "2026-05-20";
  const fakes::ShopStats st = fakes::make_shop(db.con, spec);
  // With no costs and no `profit_from`, the first computation has no first profit day, so the
  // later import has to create one and fill in profit for days already computed.
  db.con.exec("DELETE FROM cost_switch; DELETE FROM tax_change; DELETE FROM cost_profile");
  // Price rows refer to SKUs by id and are deleted before them. Every fourth SKU then sells
  // without a `sku` row, so its figures start out on 9997.
  db.con.exec("DELETE FROM price_history WHERE sku_id % 4 = 0; DELETE FROM sku WHERE sku_id % 4 = 0");
  db.con.exec("UPDATE sku SET product_id = 9998 WHERE sku_id = (SELECT MAX(sku_id) FROM sku)");
  // Advertising without an SKU, on the first day of the range, gives 9999 a figure that regrouping
  // and cost imports must leave correct.
  db.ad({.day = "2026-03-01", .sku = ""});
  const std::string first = "2026-03-01", last = st.last_day;
  profit::compute_range(db.con, first, last, quiet);

  auto kept = [&] {
    // Totals are compared at three decimals, because floating-point sums depend on the order of
    // adding and the partial route adds in another order. Month totals with n = 0 are left out, so
    // an emptied total counts the same as one that was never written.
    return db.q("SELECT biz_date, product_id, metric_id, value FROM daily_metric WHERE source = 'computed' "
                "ORDER BY 1, 2, 3") +
           "\n" +
           db.q("SELECT ym, product_id, metric_id, n, valued, printf('%.3f', total) FROM metric_month_total "
                "WHERE n <> 0 ORDER BY 1, 2, 3") +
           "\n" + db.q("SELECT biz_date, metric_id, n, valued, printf('%.3f', total) FROM metric_day_total ORDER BY 1, 2") +
           "\n" +
           db.q("SELECT biz_date, product_id, n_lo, n_hi, valued_lo, valued_hi, gap_days, printf('%.3f|%.3f|%.3f|%.3f', "
                "units_sold, gross_sales, gross_profit, profit_net) FROM metric_mtd_total ORDER BY 1, 2") +
           "\n" + db.q("SELECT n FROM kept_row_count WHERE table_name = 'daily_metric'");
  };
  auto from_nothing = [&] {
    // The totals and the row count are cleared together with the figures. If they stayed, the
    // recomputed state would carry over sums from the partial route, and the comparison would
    // prove less.
    db.con.exec("DELETE FROM daily_metric; DELETE FROM metric_basis; DELETE FROM metric_month_total; "
                "DELETE FROM metric_day_total; DELETE FROM metric_mtd_total; "
                "UPDATE kept_row_count SET n = 0 WHERE table_name = 'daily_metric'");
    profit::compute_range(db.con, first, last, quiet);
    return kept();
  };
  // The cost sheet as exported, with a cost in the rows picked.
  auto sheet = [&](const std::function<bool(int)>& pick, int cost) {
    // Ordinary groups only, in a fixed order, as `pick` and the cost both go by row number: from
    // 400, row 0 costs 400 and row 2 costs 402. Differing costs make a mix-up between SKUs visible
    // in the figures.
    SQLite::Statement q(db.con, "SELECT s.seller_sku FROM sku s WHERE s.product_id IN "
                                "(SELECT product_id FROM product WHERE status <> 'system') ORDER BY s.seller_sku");
    std::string out = "seller_sku,原価\r\n";
    for (int row = 0; q.executeStep(); ++row)
      if (pick(row)) out += q.getColumn(0).getString() + "," + std::to_string(cost + row) + "\r\n";
    return out;
  };

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The SKU and its target group are chosen before the first step runs, so they do not depend on
  // what the proposals move. Ids below 9997 are ordinary groups.
  const std::string moved_sku =
      db.q("SELECT seller_sku FROM sku WHERE product_id < 9997 ORDER BY sku_id LIMIT 1");
  const std::int64_t other_group =
      db.con.execAndGet("SELECT MAX(product_id) FROM sku WHERE product_id < 9997").getInt64();
  // The steps build on one another in this order: groups are settled first, then half of the SKUs
  // get a cost from 1 May, then all of them get one from 10 May, which gives the first half a
  // second dated row.
  const Step steps[] = {
      {"the proposals of the whole history applied",
       [&] { EXPECT_GT(profit::groups::apply_chosen(db.con, std::nullopt, std::nullopt, quiet)["moved"], 0); }},
      {"one SKU moved into another group", [&] { profit::groups::assign(db.con, {moved_sku}, other_group, std::nullopt, quiet); }},
      {"first costs of every other SKU",
       [&] {
         const auto r = profit::costs::import_csv(db.con, sheet([](int row) { return row % 2 == 0; }, 400),
                                                  std::string("2026-05-01"), true, quiet);
         EXPECT_GT(r["saved"], 0);
       }},
      {"the rest, and new costs from a later day",
       [&] {
         profit::costs::import_csv(db.con, sheet([](int) { return true; }, 600), std::string("2026-05-10"), true, quiet);
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const std::string before = kept();
    s.change();
    const std::string after = kept();
    // A step that changed nothing would match the full computation without testing anything, so a
    // difference is required first.
    EXPECT_NE(after, before);
    // from_nothing empties and refills the same database, so `after` has to be taken before it.
    // The next step then starts from the fully recomputed state, which equals the partial one
    // whenever this check holds.
    EXPECT_EQ(after, from_nothing());
  }
}

}  // namespace
