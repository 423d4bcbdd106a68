/*
 * Checks the stock valuation from the bottom up: cost choice, tax rates and selling prices first,
 * then the day sheet, the month figures and the stranded-stock notice built on them. Each test
 * owns a temporary database, fills it through the ValueDb helpers or plain SQL, and calls the
 * functions directly, so tests share no state. Rows must be in place before the call, since the
 * functions read the tables when they run.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include "app/accounting/stocktake.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace ac = accounting;
using Json = nlohmann::ordered_json;

// A single step from the start of 2025 covers all the 2026 days used here, unless a later step
// follows it.
std::vector<profit::sales_tax::Step> one_step(double rate) {
  profit::sales_tax::Step s;
  s.start = "2025-01-01";
  s.rate = rate;
  return {s};
}

// `tmp` must stay above `con`: members are built in order and destroyed in reverse, so the
// connection closes before the temporary database goes away.
struct ValueDb {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});

  void exec(const std::string& sql) { con.exec(sql); }
  // Repeated calls for a SKU leave the first row as it is. A blank ASIN is stored as NULL.
  void sku(const std::string& s, const std::string& asin = "") {
    SQLite::Statement q(con, "INSERT OR IGNORE INTO sku (product_id, seller_sku, asin) VALUES (9997, ?, NULLIF(?, ''))");
    q.bind(1, s);
    q.bind(2, asin);
    q.exec();
  }
  // Registers the SKU first, because the INSERT takes its sku_id from the sku table and would add
  // nothing without that row.
  void cost(const std::string& s, const std::string& from, double cogs, const std::string& source = "manual") {
    sku(s);
    SQLite::Statement q(con, "INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, source, created_at) "
                             "SELECT sku_id, ?, ?, ?, 'x' FROM sku WHERE seller_sku = ?");
    q.bind(1, from);
    q.bind(2, cogs);
    q.bind(3, source);
    q.bind(4, s);
    q.exec();
  }
  // Does not register the SKU. Call cost() or sku() before it, or the statement inserts no row and
  // raises no error.
  void cost_switch(const std::string& s, const std::string& base_day, double cogs, const std::string& status) {
    SQLite::Statement q(con, "INSERT INTO cost_switch (sku_id, cogs_incl_tax, old_cogs, base_at, base_day, status, "
                             "created_at) SELECT sku_id, ?, 0, 'x', ?, ?, 'x' FROM sku WHERE seller_sku = ?");
    q.bind(1, cogs);
    q.bind(2, base_day);
    q.bind(3, status);
    q.bind(4, s);
    q.exec();
  }
  // Replaces an existing day, so a test can call it again to set a fetched day back to pending.
  void day(const std::string& d, const std::string& status = "ok") {
    SQLite::Statement q(con, "INSERT OR REPLACE INTO stock_take (take_day, ledger_status, updated_at) VALUES (?, ?, 'x')");
    q.bind(1, d);
    q.bind(2, status);
    q.exec();
  }
  void ledger(const std::string& d, const std::string& s, int qty) {
    SQLite::Statement q(con, "INSERT OR REPLACE INTO stock_ledger (take_day, seller_sku, sellable) VALUES (?, ?, ?)");
    q.bind(1, d);
    q.bind(2, s);
    q.bind(3, qty);
    q.exec();
  }
  // `price` is for the whole line, not per piece. The item id joins order and SKU, so one order
  // can hold several SKUs.
  void sale(const std::string& order, const std::string& s, const std::string& d, int qty, double price,
            const char* status = "Shipped", double discount = 0) {
    SQLite::Statement q(con, "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, "
                             "item_price, promotion_discount, order_status, marketplace_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'A1VC38T7YXB528')");
    q.bind(1, order);
    q.bind(2, order + s);
    q.bind(3, s);
    q.bind(4, d);
    q.bind(5, qty);
    q.bind(6, price);
    q.bind(7, discount);
    // A null status must reach the table as SQL NULL; bind with only an index does that.
    if (status) {
      q.bind(8, status);
    } else {
      q.bind(8);
    }
    q.exec();
  }
};

// Returns a null JSON value for an absent SKU, so tests can assert that a row is missing. The
// static keeps that reference valid; any other reference points into `sheet`.
const Json& row(const Json& sheet, const std::string& sku) {
  for (const auto& r : sheet["rows"])
    if (r["sku"] == sku) return r;
  static const Json none;
  return none;
}

// Covers each way the cost book can answer: a dated cost, a switch, a borrowed later cost, a
// legacy cost and none.
TEST(StockValue, CostBookEntriesAndMarks) {
  ValueDb db;
  db.cost("REPEAT", "2026-01-01", 1000);
  db.cost("REPEAT", "2026-03-01", 1000);  // another column changed
  db.cost("SWITCH", "2026-06-10", 500);
  // Same day as the entered 500, so the switch's 600 must win. The cancelled 700 after it must
  // leave no trace.
  db.cost_switch("SWITCH", "2026-06-10", 600, "waiting");
  db.cost_switch("SWITCH", "2026-06-20", 700, "cancelled");
  db.cost("FIFO", "2026-01-01", 400);
  // This row is ignored and no cost_switch row replaces it, so June still expects 400.
  db.cost("FIFO", "2026-05-01", 450, "fifo_switch");
  db.cost("LATER", "2026-07-01", 800);
  // A zero cost is an entry without a usable price: the mark is "none", yet its day is still
  // returned.
  db.cost("ZERO", "2026-01-01", 0);
  db.exec("INSERT INTO legacy_cost (seller_sku, cogs_incl_tax, valid_from, file_sha256, imported_at) VALUES "
          "('OLD', 300, '2020-01-01', 'h', 'x'), ('DONE', 300, '2020-01-01', 'h', 'x')");
  // Marked as applied, so DONE must end with no cost while OLD keeps its legacy 300.
  db.exec("UPDATE legacy_cost SET applied_at = 'x' WHERE seller_sku = 'DONE'");

  // The book reads the tables in its constructor, so it has to come after all the inserts.
  ac::PurchaseCostBook book(db.con);
  struct Case {
    std::string sku, day;
    std::optional<double> cost;
    std::string from, flag;
  } cases[] = {
      {"REPEAT", "2026-05-31", 1000, "2026-01-01", ""},
      {"SWITCH", "2026-06-30", 600, "2026-06-10", ""},
      {"SWITCH", "2026-06-09", 500, "2026-06-10", "before"},
      {"SWITCH", "2026-06-10", 600, "2026-06-10", ""},  // the switch's own day
      {"LATER", "2026-07-01", 800, "2026-07-01", ""},    // the cost's first day
      {"FIFO", "2026-06-30", 400, "2026-01-01", ""},
      {"LATER", "2026-06-30", 800, "2026-07-01", "before"},
      {"ZERO", "2026-06-30", std::nullopt, "2026-01-01", "none"},
      {"OLD", "2026-06-30", 300, "", "legacy"},
      {"DONE", "2026-06-30", std::nullopt, "", "none"},
  };
  for (const auto& c : cases) {
    auto a = book.at(c.sku, c.day);
    EXPECT_EQ(a.cost, c.cost) << c.sku << " " << c.day;
    EXPECT_EQ(a.from, c.from) << c.sku << " " << c.day;
    EXPECT_EQ(a.flag, c.flag) << c.sku << " " << c.day;
  }
}

// Rates are tested on a model filled by hand, prices on order lines in the database.
TEST(StockValue, RatesAndPrices) {
  ValueDb db;
  ac::TaxRates model;
  model.by_sku["FOOD"] = one_step(0.08);
  model.by_sku["ODD"] = one_step(0.085);
  EXPECT_EQ(ac::cost_rate(&model, "FOOD", "2026-01-01", "2026-06-30"), (std::pair{0.08, false}));
  // A cost bought at 8 % keeps that rate after the SKU moved to 10 % before the take day.
  model.by_sku["MOVED"] = one_step(0.08);
  model.by_sku["MOVED"].push_back(one_step(0.1)[0]);
  // The second step moves to April, which gives 8 % up to March and 10 % from 2026-04-01. The two
  // checks below sit on either side of that change.
  model.by_sku["MOVED"][1].start = "2026-04-01";
  EXPECT_EQ(ac::cost_rate(&model, "MOVED", "2026-01-01", "2026-06-30"), (std::pair{0.08, false}));
  EXPECT_EQ(ac::cost_rate(&model, "MOVED", "2026-04-01", "2026-06-30"), (std::pair{0.1, false}));
  EXPECT_EQ(ac::cost_rate(&model, "OTHER", "", "2026-06-30"), (std::pair{model.default_rate("2026-06-30"), true}));
  // 8.5 % is no known rate, so it is replaced and marked as a guess although the model has a step
  // for the SKU.
  EXPECT_TRUE(ac::cost_rate(&model, "ODD", "", "2026-06-30").second);
  EXPECT_EQ(ac::cost_rate(nullptr, "FOOD", "", "2026-06-30"), (std::pair{0.1, true}));

  // The discount is stored as a negative number and must still lower the price. The day is also
  // the first one inside the window.
  db.sale("o1", "AVG", "2026-06-01", 2, 2000, "Shipped", -200);  // (2000 - 200) / 2
  db.sale("o2", "AVG", "2026-06-30", 1, 1100);
  db.sale("o3", "AVG", "2026-05-31", 1, 9999);  // 30 days back: outside
  // Too old for the average, so it can only serve as the last sale: 1500 for 2 pieces gives 750.
  db.sale("o4", "LAST", "2026-05-21", 2, 1500);
  // This and the next three sales are newer but each fails one condition: cancelled, no status,
  // zero price, excluded order. If one slipped through, LAST would get an average price instead.
  db.sale("o5", "LAST", "2026-06-20", 1, 9000, "Cancelled");
  db.sale("o6", "LAST", "2026-06-21", 1, 9000, nullptr);
  db.sale("o7", "LAST", "2026-06-22", 1, 0);
  db.sale("o8", "LAST", "2026-06-23", 1, 9000);
  db.exec("INSERT INTO excluded_order (amazon_order_id, order_item_id, reason, detected_at) VALUES ('o8', 'x', 'r', 'x')");
  auto p = ac::sell_prices(db.con, "2026-06-30", {"AVG", "LAST", "NEVER"});
  // NEVER has no sale and must be absent, not priced at zero.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_DOUBLE_EQ(p["AVG"].price, (1800.0 + 1100) / 3);
  EXPECT_EQ(p["AVG"].flag, "avg");
  EXPECT_DOUBLE_EQ(p["LAST"].price, 750);
  EXPECT_EQ(p["LAST"].flag, "last");
  EXPECT_EQ(p["LAST"].day, "2026-05-21");
}

// Puts counted, own, inbound and corrected stock on one day and checks rows, totals and the stale
// list together.
TEST(StockValue, RowsAndTotalsOfATakeDay) {
  ValueDb db;
  const std::string d = "2026-06-30";
  db.day(d);
  // Three SKUs at 100.4 show whether money is rounded per row or once on the sum.
  for (const char* s : {"T1", "T2", "T3"}) {
    db.cost(s, "2026-01-01", 100.4);
    db.ledger(d, s, 1);
  }
  db.cost("FOOD", "2026-01-01", 1080);
  db.ledger(d, "FOOD", 2);
  // OWNONLY is never added to the sku table, so it must appear as unregistered and without a cost.
  db.exec("INSERT INTO stock_own (take_day, seller_sku, qty, updated_at) VALUES ('2026-06-30', 'OWNONLY', 4, 'x')");
  db.exec("INSERT INTO stock_snap (take_day, seller_sku, working, shipped, receiving, fulfillable) VALUES "
          "('2026-06-30', 'FOOD', 1, 0, 0, 0), ('2026-06-30', 'SNAPONLY', 0, 0, 0, 5)");
  db.cost("ZEROFIX", "2026-01-01", 50);
  db.ledger(d, "ZEROFIX", 3);
  // ZEROFIX was corrected at a ledger of 3, which still stands, so its step holds. GONE was
  // corrected at 5 but the ledger now has nothing, so its step is stale.
  db.exec("INSERT INTO stock_fix (seller_sku, from_day, fba_qty, ledger_was, reason, updated_at) VALUES "
          "('ZEROFIX', '2026-05-31', 0, 3, '壊れていた', 'x'), ('GONE', '2026-05-31', 2, 5, '古い', 'x')");
  db.exec("INSERT INTO catalog_item (asin, item_name) VALUES ('B0FOOD', '食品')");
  db.exec("UPDATE sku SET asin = 'B0FOOD' WHERE seller_sku = 'FOOD'");
  db.sale("o1", "FOOD", "2026-05-21", 1, 2000);

  ac::TaxRates model;
  model.by_sku["FOOD"] = one_step(0.08);
  auto names = ac::stock_names(db.con, {"T1", "T2", "T3", "FOOD", "OWNONLY", "ZEROFIX", "SNAPONLY"});
  // Book and fixes are null, so stock_rows loads them itself; model and names come from the test.
  auto sheet = ac::stock_rows(db.con, d, {nullptr, &model, &names, nullptr});

  const auto& food = row(sheet, "FOOD");
  EXPECT_EQ(food["name"], "食品");
  EXPECT_EQ(food["qty"], 3);
  // Two in the ledger plus one working make 3 pieces; 3240 with tax is 3000 without.
  EXPECT_DOUBLE_EQ(food["cost_ex"].get<double>(), 3 * 1080 / 1.08);
  EXPECT_EQ(food["rate_guess"], false);
  EXPECT_EQ(food["sell_flag"], "last");
  EXPECT_EQ(food["sell_total"], 6000.0);
  EXPECT_EQ(row(sheet, "T1")["rate_guess"], true);
  const auto& own = row(sheet, "OWNONLY");
  EXPECT_EQ(own["unregistered"], true);
  EXPECT_EQ(own["name"], "");
  EXPECT_EQ(own["cost_flag"], "none");
  EXPECT_TRUE(row(sheet, "SNAPONLY").is_null());  // sellable at the snapshot is no inbound stock
  const auto& zero = row(sheet, "ZEROFIX");
  // The held correction brings the quantity to zero, yet the row must remain.
  EXPECT_EQ(zero["qty"], 0);
  EXPECT_EQ(zero["fix"], -3);
  EXPECT_EQ(zero["fix_reason"], "壊れていた");
  EXPECT_TRUE(row(sheet, "GONE").is_null());
  EXPECT_EQ(sheet["stale"], Json::array({Json{{"sku", "GONE"}, {"was", 5}, {"now", 0}, {"fba_qty", 2},
                                               {"reason", "古い"}, {"from_day", "2026-05-31"}}}));

  const auto& t = sheet["totals"];
  // In order: T1 to T3, FOOD, OWNONLY and ZEROFIX.
  EXPECT_EQ(t["qty"], 3 + 3 + 4 + 0);
  EXPECT_EQ(t["cost_total"], 301.0 + 3240);  // 3 x 100.4 rounded once
  EXPECT_EQ(t["nocost_n"], 1);
  EXPECT_EQ(t["nocost_qty"], 4);
  EXPECT_EQ(t["unregistered_n"], 1);
  EXPECT_EQ(t["fix_n"], 1);
  EXPECT_EQ(t["fix_qty"], -3);
  EXPECT_EQ(t["stale_n"], 1);
  EXPECT_EQ(t["rate_guess_n"], 4);  // T1-T3 and ZEROFIX

  // Before the ledger is fetched a step that does not hold lists nothing.
  db.day(d, "pending");
  EXPECT_EQ(ac::stock_rows(db.con, d)["stale"].size(), 0u);
  // The day is passed with a time part, which view() has to accept.
  EXPECT_EQ(ac::view(db.con, "2026-06-30T12:00")["orphans"], Json::array());
}

// One month for each outcome: frozen figures, a spot day only, a fetched ledger, and a ledger
// still pending.
TEST(StockValue, LedgerStockOfTheMonths) {
  ValueDb db;
  db.cost("A", "2026-01-01", 100);
  db.day("2026-05-31");
  db.ledger("2026-05-31", "A", 3);
  db.day("2026-06-30", "pending");
  db.exec("INSERT INTO stock_own (take_day, seller_sku, qty, updated_at) VALUES ('2026-06-30', 'A', 9, 'x')");
  db.exec("INSERT INTO stock_take (take_day, ledger_status, spot, updated_at) VALUES ('2026-04-15', 'ok', 1, 'x')");
  db.ledger("2026-04-15", "A", 7);
  // Only two of the three frozen figures exist, so r43 must come back as null.
  db.exec("INSERT INTO acct_frozen (ym, row_id, value) VALUES ('2026-03', 'r41', 12), ('2026-03', 'r42', 3400)");
  auto s = ac::ledger_stock(db.con, {"2026-03", "2026-04", "2026-05", "2026-06"});
  EXPECT_EQ(s["2026-03"]["src"], "excel");
  EXPECT_EQ(s["2026-03"]["r42"], 3400.0);
  EXPECT_TRUE(s["2026-03"]["r43"].is_null());
  EXPECT_TRUE(s["2026-04"].is_null());  // a spot day is never listed
  EXPECT_EQ(s["2026-05"]["src"], "app");
  EXPECT_EQ(s["2026-05"]["r41"], 3);
  EXPECT_EQ(s["2026-05"]["r42"], 300.0);
  EXPECT_TRUE(s["2026-06"].is_null());  // own stock alone on an unfetched day
}

// Removes one obstacle at a time: a single take day, then no snapshot, then the full list.
TEST(StockValue, StrandedStockAndItsNotice) {
  ValueDb db;
  db.day("2026-05-31");
  EXPECT_TRUE(ac::stranded(db.con).empty());
  db.day("2026-06-30");
  for (const char* d : {"2026-05-31", "2026-06-30"}) {
    // All of these stay unchanged between the two days; only the snapshot or a correction can
    // clear them.
    for (auto [s, q] : std::initializer_list<std::pair<const char*, int>>{{"S1", 5}, {"S2", 9}, {"S3", 5}, {"S4", 1},
                                                                          {"FIXED", 4}, {"SELLING", 6}})
      db.ledger(d, s, q);
  }
  // MOVED went from 3 to 2, so it is not stuck.
  db.ledger("2026-06-30", "MOVED", 2);
  db.ledger("2026-05-31", "MOVED", 3);
  db.exec("INSERT INTO stock_fix (seller_sku, from_day, fba_qty, ledger_was, reason, updated_at) VALUES "
          "('FIXED', '2026-05-31', 0, 4, 'r', 'x')");
  EXPECT_TRUE(ac::stranded(db.con).empty());  // no snapshot yet
  // SELLING has stock in the snapshot and drops out. S4 is listed with zero and S1 to S3 are
  // missing, and both cases count as nothing on the listing side.
  db.exec("INSERT INTO inventory_snapshot (taken_at_utc, seller_sku, fulfillable) VALUES "
          "('2026-07-01T00:00:00Z', 'SELLING', 6), ('2026-07-01T00:00:00Z', 'S4', 0)");
  auto list = ac::stranded(db.con);
  std::vector<std::string> skus;
  for (const auto& s : list) skus.push_back(s.sku);
  // Largest first; S1 and S3 both have 5 and keep their SKU order.
  EXPECT_EQ(skus, (std::vector<std::string>{"S2", "S1", "S3", "S4"}));
  auto n = ac::notice_row(db.con);
  EXPECT_EQ(n["text"], "取り残された在庫の疑いがある商品が 4件あります");
  EXPECT_NE(n["title"].get<std::string>().find("2026-05-31 から 2026-06-30 まで"), std::string::npos);
  // Three SKUs are named and S4 falls under the suffix, but the total of 20 includes it: 9 + 5 + 5
  // + 1.
  EXPECT_NE(n["title"].get<std::string>().find("（S2・S1・S3\u3000ほか・合わせて 20個）"), std::string::npos);
  EXPECT_EQ(n["sig"], "stranded:2026-06-30:4:20");
  EXPECT_EQ(n["go"], "stock");
}

}  // namespace
