/*
 * Checks the take-day rules, the adjustment steps and own stock, mostly against a temporary SQLite
 * database opened by TakeDb. The fixture writes ledger rows directly in place of a fetch; the
 * tests then call the accounting functions and compare returned values or the rows left behind.
 * Refusals are compared by their full message through take_refusal. Today's date is passed to
 * add_spot and year_days, so the results do not depend on the clock.
 */
#include "app/accounting/stocktake.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace ac = accounting;
using Json = nlohmann::ordered_json;

// Members are initialised in the order of declaration, so tmp must stay ahead of con, which opens
// the file at its path. Destruction runs in reverse, so the connection closes first.
struct TakeDb {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});

  void exec(const std::string& sql) { con.exec(sql); }
  // A fetched ledger day with one SKU's count (all sellable).
  void ledger(const std::string& day, const std::string& sku, int qty, bool spot = false) {
    // On an existing row only the status changes, so a day added through add_spot stays a spot
    // day, and `spot` matters only when the row is new.
    SQLite::Statement t(con, "INSERT INTO stock_take (take_day, ledger_status, spot, updated_at) VALUES (?, 'ok', ?, 'x') "
                             "ON CONFLICT (take_day) DO UPDATE SET ledger_status = 'ok'");
    t.bind(1, day);
    t.bind(2, spot ? 1 : 0);
    t.exec();
    SQLite::Statement l(con, "INSERT OR REPLACE INTO stock_ledger (take_day, seller_sku, sellable) VALUES (?, ?, ?)");
    l.bind(1, day);
    l.bind(2, sku);
    l.bind(3, qty);
    l.exec();
  }
  std::int64_t count(const std::string& sql) {
    // The query must yield a row, because the step's result is not checked and getColumn throws
    // without one.
    SQLite::Statement q(con, sql);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }
  // Writes each step as start:wrong count->actual count, such as 2026-05-31:10->8, so one
  // comparison covers number, order and content of the steps. A SKU without steps gives an empty
  // text.
  std::string steps(const std::string& sku) {
    std::string out;
    auto all = ac::fixes(con);
    for (const auto& s : all[sku])
      out += s.from_day + ":" + std::to_string(s.ledger_was) + "->" + std::to_string(s.fba_qty) + " ";
    return out;
  }
};

// Only a UserError is caught; any other exception passes through and fails the test. The text
// (none) means nothing was thrown and equals none of the expected messages.
std::string take_refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::UserError& e) {
    return e.what();
  }
  return "(none)";
}

// The refused cases fail for different reasons: 2026-02-30 has the right length but is no date,
// 2026-9-30 has nine characters, the number 20260930 has eight once written out, and 1999 and 2101
// lie just outside the year range.
TEST(StockDays, ValidDayTakesTheFirstTenCharactersOfARealDate) {
  struct Case {
    Json in;
    std::string out;  // empty: refused
  } cases[] = {
      {"2026-09-30T10:00", "2026-09-30"}, {"2026-02-28", "2026-02-28"}, {"2026-02-30", ""},
      {"1999-12-31", ""},                 {"2101-01-01", ""},           {"2100-12-31", "2100-12-31"},
      {nullptr, ""},                      {"", ""},                     {20260930, ""},
      {"2026-9-30", ""},
  };
  for (const auto& c : cases) {
    if (c.out.empty()) {
      EXPECT_EQ(take_refusal([&] { ac::valid_day_value(c.in); }), ac::BAD_DAY) << c.in.dump();
    } else {
      EXPECT_EQ(ac::valid_day_value(c.in), c.out) << c.in.dump();
    }
  }
}

// With today at 2026-10-10, 540 days back is 2025-04-18 and 370 days ahead is 2027-10-15. Both
// ends are accepted and the day beyond each is refused. The cases share one database and run in
// order, so the repeated 2026-10-20 returns added = false.
TEST(StockDays, SpotDaysWithinTheirRangeAndNeverOnAMonthlyDay) {
  TakeDb db;
  const std::string today = "2026-10-10";
  const std::string range = "棚卸できるのは 18か月前（2025-04-18）から 1年先（2027-10-15）までです";
  struct Case {
    std::string day, error;
    bool added;
  } cases[] = {
      {"2025-04-17", range, false},
      {"2025-04-18", "", true},
      {"2027-10-15", "", true},
      {"2027-10-16", range, false},
      {"2026-10-31", "その日は毎月の棚卸日です（決算日と同じ日）。棚卸日の欄から選べます", false},
      {"2026-10-20T09:00", "", true},
      {"2026-10-20", "", false},  // already a spot day
      {"2026-10-20X", "", false},
  };
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      EXPECT_EQ(take_refusal([&] { ac::add_spot(db.con, c.day, today); }), c.error) << c.day;
      continue;
    }
    auto r = ac::add_spot(db.con, c.day, today);
    // The returned day is the cut form, so 2026-10-20T09:00 and 2026-10-20X both come back as
    // 2026-10-20.
    EXPECT_EQ(r.day, c.day.substr(0, 10));
    EXPECT_EQ(r.added, c.added) << c.day;
  }
  EXPECT_EQ(ac::spot_days(db.con), (std::vector<std::string>{"2025-04-18", "2026-10-20", "2027-10-15"}));

  // A monthly day of an earlier closing-day setting keeps its row and cannot become a spot day.
  db.exec("INSERT INTO stock_take (take_day, updated_at) VALUES ('2026-09-15', 'x')");
  // The monthly day of September is the 30th here, so the first check lets the 15th through and
  // the existing row with spot = 0 causes the refusal.
  EXPECT_EQ(take_refusal([&] { ac::add_spot(db.con, "2026-09-15", today); }), "その日はすでに毎月の棚卸日として入っています");
}

// Both days get the same rows in each table, so the month end serves as the control: after the
// removal its rows must still be there.
TEST(StockDays, RemovingASpotDayTakesItsCountsButNotTheAdjustments) {
  TakeDb db;
  // The spot row has to exist before the fixture's ledger call, which then only sets its status to
  // ok.
  ac::add_spot(db.con, "2026-10-20", "2026-10-25");
  for (const char* day : {"2026-10-20", "2026-10-31"}) {
    db.ledger(day, "A", 3, std::string(day) == "2026-10-20");
    db.exec(std::string("INSERT INTO stock_snap (take_day, seller_sku, working) VALUES ('") + day + "', 'A', 1)");
    db.exec(std::string("INSERT INTO stock_own (take_day, seller_sku, qty, updated_at) VALUES ('") + day + "', 'A', 2, 'x')");
  }
  db.exec("INSERT INTO stock_fix (seller_sku, from_day, fba_qty, ledger_was, reason, updated_at) "
          "VALUES ('A', '2026-10-20', 4, 3, 'r', 'x')");

  EXPECT_FALSE(ac::remove_spot(db.con, "2026-10-31"));  // a monthly day
  EXPECT_FALSE(ac::remove_spot(db.con, "2026-10-21"));  // no row
  EXPECT_TRUE(ac::remove_spot(db.con, "2026-10-20"));
  // The first removal deleted the stock_take row too, so a second one finds nothing to remove.
  EXPECT_FALSE(ac::remove_spot(db.con, "2026-10-20"));
  for (const char* t : {"stock_ledger", "stock_snap", "stock_own", "stock_take"}) {
    EXPECT_EQ(db.count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE take_day = '2026-10-20'"), 0) << t;
    EXPECT_EQ(db.count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE take_day = '2026-10-31'"), 1) << t;
  }
  // The step starts on the removed day itself and still stays.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM stock_fix"), 1);
}

// With closing month 3, business year 2026 runs from April 2025 to March 2026. Its twelve month
// ends and the spot day 2025-12-10 make 13 entries, while the spot day 2026-04-10 falls into year
// 2027.
TEST(StockDays, YearDaysFollowTheBusinessYear) {
  TakeDb db;
  store::set_setting(db.con, "acct_close_month", "3");
  ac::add_spot(db.con, "2026-04-10", "2026-04-20");
  ac::add_spot(db.con, "2025-12-10", "2026-04-20");
  db.ledger("2025-12-31", "A", 1);
  db.exec("INSERT INTO stock_own (take_day, seller_sku, qty, updated_at) VALUES "
          "('2025-12-31', 'A', 2, 'x'), ('2025-12-31', 'B', 1, 'x'), ('2025-12-20', 'A', 1, 'x')");

  auto y = ac::year_days(db.con, 2026, "2026-03-31");
  ASSERT_EQ(y["days"].size(), 13u);
  EXPECT_EQ(y["days"][0]["day"], "2025-04-30");
  EXPECT_EQ(y["days"][12]["day"], "2026-03-31");
  // Eight month ends from April to November take the places 0 to 7, so the December spot day is at
  // 8 and the month end of December at 9.
  const auto& spot = y["days"][8];
  EXPECT_EQ(spot["day"], "2025-12-10");
  EXPECT_EQ(spot["ym"], "2025-12");
  EXPECT_EQ(spot["spot"], true);
  const auto& dec = y["days"][9];
  EXPECT_EQ(dec["ledger_status"], "ok");
  // Two SKUs have own stock on that day; their quantities add up to 3, which shows that rows are
  // counted.
  EXPECT_EQ(dec["own_n"], 2);
  EXPECT_EQ(y["days"][12]["ended"], false);  // not before today
  EXPECT_EQ(y["default"], "2026-02-28");     // the latest ended monthly day
  // Own stock on 2025-12-31 is no orphan, as that is the monthly day of December while the closing
  // day is the month end.
  EXPECT_EQ(y["orphans"], Json::array({"2025-12-20"}));
  EXPECT_EQ(y["close_day"], 0);

  auto next = ac::year_days(db.con, 2027, "2026-04-20");
  EXPECT_EQ(next["days"][0]["day"], "2026-04-10");
  // On 2026-04-20 the spot day of April 10 has ended but cannot be the default, and the first
  // monthly day, April 30, is still ahead.
  EXPECT_EQ(next["default"], nullptr);
  // A day beyond 540 days back can no longer be fetched.
  auto old = ac::year_days(db.con, 2026, "2027-09-01");
  // 540 days before 2027-09-01 is 2026-03-10, which lies between the first day of the list,
  // 2025-04-30, and the last, 2026-03-31.
  EXPECT_EQ(old["days"][0]["too_old"], true);
  EXPECT_EQ(old["days"][12]["too_old"], false);

  // Closing day 15: the monthly days move and the old month ends hold orphaned own stock.
  store::set_setting(db.con, "acct_close_day", "15");
  // The monthly day of December is now the 15th, so the 31st joins the 20th, which was never a
  // take day.
  EXPECT_EQ(ac::orphan_days(db.con), (std::vector<std::string>{"2025-12-20", "2025-12-31"}));
}

// The number -1 is refused for its range but the text -3 for its form, since text may hold digits
// only. The text of twenty nines exceeds 18 digits and is refused before it is converted, so it
// gets the whole-number message too. 2.0 passes because its value is whole.
TEST(StockFix, CountsAreWholeNumbersWithinRange) {
  struct Case {
    Json in;
    std::int64_t out;  // -1: refused with `error`
    std::string error;
  } cases[] = {
      {true, -1, "自社在庫の数が正しくありません"},
      {-1, -1, "自社在庫の数は0〜10,000,000で入れてください"},
      {1.5, -1, "自社在庫の数は0以上の整数で入れてください"},
      {"abc", -1, "自社在庫の数は0以上の整数で入れてください"},
      {"-3", -1, "自社在庫の数は0以上の整数で入れてください"},
      {10000001, -1, "自社在庫の数は0〜10,000,000で入れてください"},
      {"99999999999999999999", -1, "自社在庫の数は0以上の整数で入れてください"},
      {Json::array(), -1, "自社在庫の数は0以上の整数で入れてください"},
      {2.0, 2, ""},
      {"12", 12, ""},
      {"", 0, ""},
      {nullptr, 0, ""},
      {10000000, 10000000, ""},
  };
  for (const auto& c : cases) {
    if (c.out < 0) {
      EXPECT_EQ(take_refusal([&] { ac::_count(c.in, "自社在庫の数"); }), c.error) << c.in.dump();
    } else {
      EXPECT_EQ(ac::_count(c.in, "自社在庫の数"), c.out) << c.in.dump();
    }
  }
}

TEST(StockFix, AStepStartsAtTheRunOfEqualLedgerCountsAndHoldsWhileTheLedgerShowsIt) {
  TakeDb db;
  db.ledger("2026-04-30", "A", 12);
  for (const char* d : {"2026-05-31", "2026-06-30", "2026-07-31"}) db.ledger(d, "A", 10);
  // The spot day lies inside the run but is not read by the walk-back, so it cannot become the
  // start.
  db.ledger("2026-06-15", "A", 10, /*spot=*/true);

  auto r = ac::set_fix(db.con, "2026-07-31", " A ", 9, "棚の数え直し");
  EXPECT_EQ(r.sku, "A");
  // From July the walk passes June and May with 10 and stops at April, where the ledger shows 12.
  EXPECT_EQ(r.from_day, "2026-05-31");
  EXPECT_EQ(r.ledger_was, 10);
  // The start day already had its stock_take row, and there must still be just one.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM stock_take WHERE take_day = '2026-05-31'"), 1);

  auto all = ac::fixes(db.con);
  // The three cases are a matching count, another count after the start, and a day before the step
  // starts, where neither side of the pair is filled.
  struct Case {
    std::string day;
    std::int64_t led;
    std::optional<std::int64_t> held, stale;
  } cases[] = {
      {"2026-08-31", 10, 9, std::nullopt},
      {"2026-08-31", 11, std::nullopt, 9},
      {"2026-04-30", 12, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [held, stale] = ac::pick_fix(&all["A"], c.day, c.led);
    EXPECT_EQ(held ? std::optional(held->fba_qty) : std::nullopt, c.held) << c.day << " " << c.led;
    EXPECT_EQ(stale ? std::optional(stale->fba_qty) : std::nullopt, c.stale) << c.day << " " << c.led;
  }
  auto none = ac::pick_fix(nullptr, "2026-08-31", 10);
  EXPECT_FALSE(none.first || none.second);

  // The same wrong count again replaces the step; another wrong count adds a second one, and the
  // older step holds again where the ledger shows its count.
  ac::set_fix(db.con, "2026-06-30", "A", 8, "もう一度");
  // Entered for June, the correction walks back to May again and replaces the step 10->9, so one
  // step for count 10 remains.
  EXPECT_EQ(db.steps("A"), "2026-05-31:10->8 ");
  db.ledger("2026-08-31", "A", 14);
  ac::set_fix(db.con, "2026-08-31", "A", 13, "別の誤り");
  // July shows 10, not 14, so the walk ends at once and the new step starts on August 31. The step
  // for 10 stays because its count and start day both differ.
  EXPECT_EQ(db.steps("A"), "2026-05-31:10->8 2026-08-31:14->13 ");
  all = ac::fixes(db.con);
  // Both steps have started by then and the August one is later, but only the May step was entered
  // for a count of 10.
  EXPECT_EQ(ac::pick_fix(&all["A"], "2026-09-30", 10).first->fba_qty, 8);
}

// Each case has one fault, so the message shows which check refused it. The lengths 201 and 301
// are one above the limits for SKU and reason.
TEST(StockFix, RefusalsWriteNothing) {
  TakeDb db;
  db.ledger("2026-07-31", "A", 10);
  const std::string long_reason(301, 'x');
  struct Case {
    std::string day, sku;
    Json qty;
    std::string reason, error;
  } cases[] = {
      {"2026-07-32", "A", 9, "r", "棚卸日が正しくありません"},
      {"2026-07-31", "  ", 9, "r", "SKUが正しくありません"},
      {"2026-07-31", std::string(201, 'S'), 9, "r", "SKUが正しくありません"},
      {"2026-07-31", "A", "x", "r", "実際のFBAの数は0以上の整数で入れてください"},
      {"2026-07-31", "A", 9, " ", "理由を入れてください（あとで何のための調整か分かるように）"},
      {"2026-07-31", "A", 9, long_reason, "理由は300字までです"},
      {"2026-07-31", "B", 9, "r", "B は、この棚卸日のFBA在庫にありません"},
      {"2026-07-31", "A", 10, "r", "AmazonのFBA在庫と同じです（10）。直す必要はありません"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take_refusal([&] { ac::set_fix(db.con, c.day, c.sku, c.qty, c.reason); }), c.error) << c.error;
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM stock_fix"), 0);
  // 300 characters (of three bytes each) are taken.
  std::string reason;
  for (int i = 0; i < 300; ++i) reason += "理";
  // The text is 900 bytes long but 300 characters, exactly the limit, so this fails if the length
  // is ever taken in bytes.
  EXPECT_EQ(ac::set_fix(db.con, "2026-07-31", "A", 9, reason).fba_qty, 9);
}

TEST(StockFix, AStepOfAnotherCountOnTheWalkBackNeverClashes) {
  TakeDb db;
  for (const char* d : {"2026-05-31", "2026-06-30", "2026-07-31"}) db.ledger(d, "A", 10);
  // A step entered for count 7 on 2026-06-30 before a refetch changed that day's count to 10.
  db.exec("INSERT INTO stock_fix (seller_sku, from_day, fba_qty, ledger_was, reason, updated_at) "
          "VALUES ('A', '2026-06-30', 6, 7, 'old', 'x')");
  // June also shows 10, but the step for 7 starts there, so the walk stops before it and the new
  // step begins on July 31.
  EXPECT_EQ(ac::set_fix(db.con, "2026-07-31", "A", 9, "r").from_day, "2026-07-31");
  EXPECT_EQ(db.steps("A"), "2026-06-30:7->6 2026-07-31:10->9 ");
  // On the step's own day the step that no longer holds there is replaced.
  EXPECT_EQ(ac::set_fix(db.con, "2026-06-30", "A", 5, "r").from_day, "2026-05-31");
  // Entered on June 30, the correction removes the step for 7, which starts on that day, and the
  // one for 10 from July, then walks back to May. A single step is left.
  EXPECT_EQ(db.steps("A"), "2026-05-31:10->5 ");
}

// The fixture writes ledger rows without a fetch, so extend_fixes is called by hand after the
// older day is stored. Its result is the number of steps moved.
TEST(StockFix, ExtendFixesMovesAStepBackOnlyOverEqualCounts) {
  struct Case {
    int older;  // ledger count of 2026-07-31, stored after the step was entered
    int moved;
    std::string steps;
  } cases[] = {
      {10, 1, "2026-07-31:10->9 "},
      {11, 0, "2026-08-31:10->9 "},
  };
  for (const auto& c : cases) {
    TakeDb db;
    db.ledger("2026-08-31", "A", 10);
    ac::set_fix(db.con, "2026-08-31", "A", 9, "r");
    db.ledger("2026-07-31", "A", c.older);
    EXPECT_EQ(ac::extend_fixes(db.con, "2026-07-31"), c.moved);
    EXPECT_EQ(db.steps("A"), c.steps);
  }
  // A changed count on a fetched day in between stops the move.
  TakeDb db;
  db.ledger("2026-09-30", "A", 10);
  ac::set_fix(db.con, "2026-09-30", "A", 9, "r");
  db.ledger("2026-08-31", "A", 4);
  db.ledger("2026-07-31", "A", 10);
  // July shows 10 like September, but August lies between them with 4, so the step must stay where
  // it is.
  EXPECT_EQ(ac::extend_fixes(db.con, "2026-07-31"), 0);
  TakeDb empty;
  EXPECT_EQ(ac::extend_fixes(empty.con, "2026-07-31"), 0);
}

TEST(StockFix, ClearFixTakesTheDaysStepOrAll) {
  TakeDb db;
  db.exec("INSERT INTO stock_fix (seller_sku, from_day, fba_qty, ledger_was, reason, updated_at) VALUES "
          "('A', '2026-05-31', 1, 2, 'r', 'x'), ('A', '2026-08-31', 3, 4, 'r', 'x'), ('B', '2026-05-31', 1, 2, 'r', 'x')");
  // Both steps of A start after 2026-04-30, so there is nothing to delete.
  EXPECT_FALSE(ac::clear_fix(db.con, "A", "2026-04-30"));
  // Only the May step has started by July 31; the August step stays.
  EXPECT_TRUE(ac::clear_fix(db.con, " A", "2026-07-31"));
  EXPECT_EQ(db.steps("A"), "2026-08-31:4->3 ");
  EXPECT_TRUE(ac::clear_fix(db.con, "B", std::nullopt));
  // The first call without a day removed B's only step, so the second finds none.
  EXPECT_FALSE(ac::clear_fix(db.con, "B", std::nullopt));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM stock_fix"), 1);
}

// KNOWN is in the product master and INBOUND only in the day's inbound capture, which are two of
// the ways a SKU may count as known. NOPE is in none of the tables looked at.
TEST(StockOwn, WritesOnlyOverTheCountTheScreenShowed) {
  TakeDb db;
  db.exec("INSERT INTO sku (product_id, seller_sku) VALUES (9997, 'KNOWN')");
  db.exec("INSERT INTO stock_snap (take_day, seller_sku, working) VALUES ('2026-07-31', 'INBOUND', 1)");

  EXPECT_EQ(ac::set_own(db.con, "2026-07-31", "KNOWN", 5, 0).qty, 5);
  try {
    // The screen claims 3 while 5 is stored, so the write must fail and leave 5 in place.
    ac::set_own(db.con, "2026-07-31", "KNOWN", 7, 3);
    ADD_FAILURE() << "no conflict";
  } catch (const ac::Stale& e) {
    EXPECT_EQ(e.cur, 5);
    EXPECT_STREQ(e.what(), "自社在庫の数が、画面を開いたあとで変わっていました（いまは 5）。表を読み直しました");
  }
  EXPECT_EQ(db.count("SELECT qty FROM stock_own WHERE seller_sku = 'KNOWN'"), 5);
  // Counts may arrive as text; the empty `was` is read as 0 and matches the missing row.
  EXPECT_EQ(ac::set_own(db.con, "2026-07-31", "INBOUND", "2", "").qty, 2);
  EXPECT_EQ(take_refusal([&] { ac::set_own(db.con, "2026-07-31", "NOPE", 1, 0); }),
            "NOPE は商品マスタにありません（SKUを確かめてください）");
  // The boolean stands in `was`, so the message names the earlier count, not the new one.
  EXPECT_EQ(take_refusal([&] { ac::set_own(db.con, "2026-07-31", "KNOWN", 1, true); }), "もとの数が正しくありません");
  EXPECT_EQ(ac::set_own(db.con, "2026-07-31", "KNOWN", 0, 5).qty, 0);
  // Setting KNOWN to 0 deleted its row, which leaves only the one of INBOUND.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM stock_own"), 1);
  // The test never inserts a stock_take row for this day, yet after the writes to own stock there
  // is exactly one.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM stock_take WHERE take_day = '2026-07-31'"), 1);
}

}  // namespace
