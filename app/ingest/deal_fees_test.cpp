/*
 * Runs the fee rebuild against temporary SQLite databases and checks the stored rows, the
 * recalculation mark, the result counters and the exact log text. The fixture's helpers insert fee
 * lines and windows, and most tests start from the same two deals, which give seven rows. The
 * tests then change the material step by step, so later expectations depend on the rows and the
 * fingerprint left by earlier steps. Deferral is thread-local state, which the fixture clears
 * after each test.
 */
#include "app/ingest/deal_fees.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <thread>

#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

using store::testing::rows;
namespace df = ingest::deal_fees;
using namespace std::chrono;

// A fee and a window belong together when they carry the same one of these ids.
constexpr const char* U1 = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* U2 = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* U3 = "aaaaaaaa-0000-4000-8000-000000000003";
// A fixed day keeps the recalculation mark independent of the clock when it is passed to the
// rebuild.
constexpr year_month_day TODAY{year{2026}, month{6}, day{1}};

class DealFees : public ::testing::Test {
 protected:
  // Declared before `con`, so the connection closes before the temporary database goes away.
  store::testing::TempDb tmp;
  SQLite::Database con{store::open_db(tmp.path(), [](const std::string&) {})};
  std::vector<std::string> logged;
  core::LogFn log = [this](const std::string& l) { logged.push_back(l); };
  int seq = 0;

  // The deferral outlives a test object, so a test that stops halfway would otherwise hold back
  // the requests of the next one. Without a connection nothing is rebuilt here.
  void TearDown() override { df::defer_end(); }

  // Adds one settlement line with the uid in order_id. Costs are passed as negative amounts and
  // come out of the rebuild positive; a missing day is stored as NULL.
  void fee(SQLite::Database& db, const std::string& uid, const std::string& type, double amount,
           std::optional<std::string> day) {
    SQLite::Statement st(db, "INSERT INTO settlement_line (settlement_id, seq, transaction_type, order_id, amount_type, "
                             "amount, posted_biz_date) VALUES ('S1', ?, 'other-transaction', ?, ?, ?, ?)");
    // Counts on across calls, so the lines under the one settlement id 'S1' never share a number.
    st.bind(1, ++seq);
    st.bind(2, uid);
    st.bind(3, type);
    st.bind(4, amount);
    if (day) st.bind(5, *day); else st.bind(5);
    st.exec();
  }
  void fee(const std::string& uid, const std::string& type, double amount, std::optional<std::string> day) {
    fee(con, uid, type, amount, std::move(day));
  }
  // Adds a window and its products, where the map gives each ASIN the revenue that weights its
  // share. updated_at is the same for every window, so a test that edits one must move it itself.
  void window(SQLite::Database& db, const std::string& id, const std::string& kind, std::optional<std::string> plm,
              const std::string& start, const std::string& end, std::map<std::string, double> prods) {
    SQLite::Statement st(db, "INSERT INTO promo_window VALUES (?, ?, ?, 'セール', ?, ?, 0, '2026-05-01T00:00:00+00:00')");
    st.bind(1, id);
    st.bind(2, kind);
    if (plm) st.bind(3, *plm); else st.bind(3);
    st.bind(4, start);
    st.bind(5, end);
    st.exec();
    for (const auto& [a, r] : prods) {
      SQLite::Statement p(db, "INSERT INTO promo_window_product VALUES (?, ?, ?)");
      p.bind(1, id);
      p.bind(2, a);
      p.bind(3, r);
      p.exec();
    }
  }
  void window(const std::string& id, const std::string& kind, std::optional<std::string> plm, const std::string& start,
              const std::string& end, std::map<std::string, double> prods) {
    window(con, id, kind, std::move(plm), start, end, std::move(prods));
  }
  // A deal found by its UUID over three days and two ASINs (3:1), and one found by its end day.
  void two_deals() {
    // 1,200 yen over three days is 400 a day, split 3:1 into 300 for A1 and 100 for A2, which
    // makes six rows.
    window("deal:1", "deal", U1, "2026-03-01", "2026-03-03", {{"A1", 300}, {"A2", 100}});
    // The first block is in upper case while the window holds lower case, so this also checks that
    // ids match regardless of case.
    fee(std::string(U1).replace(0, 8, "AAAAAAAA"), "Deal Performance Based Fee", -1200, "2026-03-14");
    // The only product has no revenue and still receives the full 500 yen, the seventh row.
    window("deal:2", "deal", std::nullopt, "2026-03-10", "2026-03-10", {{"A3", 0}});
    fee(U2, "Deal Participation Fee", -500, "2026-03-21");
  }
  std::string asin_rows() {
    return rows(con, "SELECT biz_date, target_key, kind, amount, basis FROM promo_cost_daily "
                     "WHERE target_kind = 'asin' ORDER BY 1, 2, 3");
  }
  // Gives an empty text when no recalculation day is set.
  std::string mark() { return rows(con, "SELECT value FROM app_setting WHERE key = 'fee_recalc_from'"); }
};

// Follows one database through a first rebuild, an unchanged one, a better basis, a late window
// and a repair of deleted rows.
TEST_F(DealFees, RebuildsAsinRowsAndEndsAtTheFingerprint) {
  two_deals();
  fee(U3, "Coupon Participation Fee", -300, "2026-04-02");  // no coupon window: unknown
  // Neither row belongs to the rebuild: one is a SKU row, the other has a foreign basis on a key
  // that no new cell takes. Both must survive.
  con.exec("INSERT INTO promo_cost_daily VALUES ('2026-03-01', 'sku', 'A1', 'deal', 9, '支払明細'), "
           "('2026-03-05', 'asin', 'A9', 'deal', 7, '手入力')");
  auto r = df::rebuild(con, log, TODAY);
  EXPECT_FALSE(r.skipped);
  // Six rows of the first deal, one of the second and one for the unknown coupon fee.
  EXPECT_EQ(r.written, 8u);
  EXPECT_EQ(asin_rows(),
            "2026-03-01|A1|deal|300.0|セール手数料（セールのIDで割当）;2026-03-01|A2|deal|100.0|セール手数料（セールのIDで割当）;"
            "2026-03-02|A1|deal|300.0|セール手数料（セールのIDで割当）;2026-03-02|A2|deal|100.0|セール手数料（セールのIDで割当）;"
            "2026-03-03|A1|deal|300.0|セール手数料（セールのIDで割当）;2026-03-03|A2|deal|100.0|セール手数料（セールのIDで割当）;"
            "2026-03-05|A9|deal|7.0|手入力;"
            "2026-03-10|A3|deal|500.0|セール手数料（終了日から推定）;"
            "2026-04-02|(セールID不明)|coupon|300.0|セール手数料（セール不明）");
  EXPECT_EQ(rows(con, "SELECT amount, basis FROM promo_cost_daily WHERE target_kind = 'sku'"), "9.0|支払明細");
  EXPECT_EQ(mark(), "2026-03-01");
  // The marker's line comes first because it is logged inside the write block, while the summary
  // follows it. The total is 1,200 + 500 + 300.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "  セール費用の割り当て 2026-03-01 の数字が入ったので、仕上げの計算をその日から計算し直します",
                        "  セール・クーポンの参加手数料 3件 2,000円を割り当て直しました（セールが分かった 1件・終了日から推定 1件・"
                        "未配賦 1件 300円）"}));
  EXPECT_EQ(store::setting(con, df::SIG_KEY)->size(), 64u);

  // Nothing new: the request ends at the fingerprint, without a write or a line.
  logged.clear();
  // Comparing all settings before and after shows that a skipped rebuild does not even rewrite its
  // fingerprint.
  const std::string before = rows(con, "SELECT * FROM app_setting ORDER BY key");
  EXPECT_EQ(df::request(con, log), std::nullopt);
  EXPECT_TRUE(df::rebuild(con, log).skipped);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(rows(con, "SELECT * FROM app_setting ORDER BY key"), before);

  // The dated deal learns its UUID: same amounts, new basis, no day marked again.
  con.exec("DELETE FROM app_setting WHERE key = 'fee_recalc_from'");
  // The new updated_at is what makes this edit visible to the fingerprint; the count, revenue and
  // dates of the windows do not change.
  con.exec(std::string("UPDATE promo_window SET plm_id = '") + U2 +
           "', updated_at = '2026-05-02T00:00:00+00:00' WHERE window_id = 'deal:2'");
  r = df::rebuild(con, log, TODAY);
  EXPECT_EQ(r.written, 1u);
  EXPECT_EQ(r.exact, 2u);
  EXPECT_EQ(rows(con, "SELECT basis FROM promo_cost_daily WHERE target_key = 'A3'"), "セール手数料（セールのIDで割当）");
  EXPECT_EQ(mark(), "");

  // The coupon's window arrives with the fee's UUID: the unknown row goes, the event's days get it.
  window("coupon:C1", "coupon", U3, "2026-03-20", "2026-03-21", {{"B1", 0}, {"B2", 0}});
  r = df::rebuild(con, log, TODAY);
  // 300 yen over two days and two ASINs without revenue splits evenly into four cells of 75. The
  // one deletion is the unknown row on 2026-04-02.
  EXPECT_EQ(r.written, 4u);
  EXPECT_EQ(r.deleted, 1u);
  EXPECT_EQ(rows(con, "SELECT biz_date, target_key, amount FROM promo_cost_daily WHERE kind = 'coupon' ORDER BY 1, 2"),
            "2026-03-20|B1|75.0;2026-03-20|B2|75.0;2026-03-21|B1|75.0;2026-03-21|B2|75.0");
  // The earliest of the new days and the deleted one wins, so the mark is 2026-03-20 and not
  // 2026-04-02.
  EXPECT_EQ(mark(), "2026-03-20");
  // Rows changed outside a rebuild change the fingerprint: the next request puts them back.
  con.exec("DELETE FROM promo_cost_daily WHERE target_key = 'B1'");
  EXPECT_EQ(df::request(con, log), std::nullopt);
  EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM promo_cost_daily WHERE target_key = 'B1'"), "2");
}

// Cells before the first order day are held back and appear once older orders arrive.
TEST_F(DealFees, DaysBeforeTheFirstOrderWaitForOlderOrders) {
  two_deals();
  auto order = [&](const char* day) {
    SQLite::Statement st(con, "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, "
                              "marketplace_id) VALUES (?, '1', 'SKU', ?, 'JP')");
    st.bind(1, std::string("o-") + day);
    st.bind(2, day);
    st.exec();
  };
  order("2026-03-02");
  auto r = df::rebuild(con, log, TODAY);
  // The 300 and 100 yen of 2026-03-01 are held back, leaving five of the seven rows.
  EXPECT_DOUBLE_EQ(r.before_orders, 400);
  EXPECT_EQ(rows(con, "SELECT MIN(biz_date), COUNT(*) FROM promo_cost_daily"), "2026-03-02|5");
  // The total remains 1,700 yen, since held-back fees still count as allocated.
  EXPECT_EQ(logged.back(),
            "  セール・クーポンの参加手数料 2件 1,700円を割り当て直しました（セールが分かった 1件・終了日から推定 1件）"
            "。注文のデータが始まる前の 400円は日利に置いていません（会計タブには出ます）");
  // No fee or window changes here; the earlier first order day alone alters the fingerprint and
  // lets the request rebuild.
  order("2026-02-01");
  EXPECT_EQ(df::request(con, log), std::nullopt);
  EXPECT_EQ(rows(con, "SELECT MIN(biz_date), COUNT(*) FROM promo_cost_daily"), "2026-03-01|7");
}

// Covers each outcome for a row of the earlier format, with amounts chosen so that every sum shows
// which rows went into it.
TEST_F(DealFees, LegacyRowsAreExplainedOverriddenOrKept) {
  two_deals();
  // Counts as an unknown fee of 90 yen but can have no row, as there is no day to put it on.
  fee("aaaaaaaa-0000-4000-8000-000000000005", "Deal Participation Fee", -90, std::nullopt);  // no posting day
  con.exec("INSERT INTO promo_cost_daily VALUES "
           "('2026-02-28', 'asin', 'A1', 'deal', 50, '支払明細（参加手数料）'), "        // the day before the event
           "('2026-03-13', 'asin', '(セールID不明)', 'deal', 20, '支払明細（参加手数料）'), "  // the UTC day of a posting
           "('2025-12-01', 'asin', 'A1', 'deal', 30, '支払明細（参加手数料）'), "        // no material: stays
           "('2026-03-10', 'asin', 'A3', 'deal', 80, '支払明細（参加手数料）'), "        // unexplained, but a new key
           "('2026-03-04', 'asin', 'A1', 'coupon', 40, '支払明細（参加手数料）')");       // another kind: stays
  auto r = df::rebuild(con, log, TODAY);
  // 50 for the day before the event plus 20 for the day before a posting.
  EXPECT_DOUBLE_EQ(r.legacy_removed, 70);
  // 30 for the row without material plus 40 for the coupon row, which the deal window of the same
  // ASIN does not explain.
  EXPECT_DOUBLE_EQ(r.legacy_kept, 70);
  EXPECT_DOUBLE_EQ(r.legacy_overridden, 80);
  EXPECT_DOUBLE_EQ(r.no_date, 90);
  // Only the two explained rows are deleted; the A3 row is overwritten in place and counts as
  // written.
  EXPECT_EQ(r.deleted, 2u);
  EXPECT_EQ(rows(con, "SELECT biz_date, target_key, kind, amount FROM promo_cost_daily "
                      "WHERE basis = '支払明細（参加手数料）' ORDER BY 1"),
            "2025-12-01|A1|deal|30.0;2026-03-04|A1|coupon|40.0");
  EXPECT_EQ(rows(con, "SELECT amount, basis FROM promo_cost_daily WHERE target_key = 'A3'"),
            "500.0|セール手数料（終了日から推定）");
  EXPECT_EQ(logged.back(),
            "  セール・クーポンの参加手数料 3件 1,790円を割り当て直しました（セールが分かった 1件・終了日から推定 1件・未配賦 1件 90円）"
            "。以前の版の行のうち材料で説明できる 70円を作り直しました（材料の無い古い行 70円は残しました）"
            "。[注意] 説明できない以前の版の行 80円を新しい行で置き換えました"
            "。[注意] 計上日の無い手数料 90円は日利に置けませんでした");
}

TEST_F(DealFees, TheTotalRoundsHalfUpToTheSen) {
  const std::pair<std::vector<double>, double> cases[] = {
      {{-0.1, -0.025}, 0.13},
      {{-0.125}, 0.13},
      {{-1.005}, 1.01},  // 1.005 * 100 is 100.4999... in binary
      {{-0.124}, 0.12},
  };
  // Each case has its own database, because fees left from an earlier case would join the sum.
  for (const auto& [amounts, want] : cases) {
    store::testing::TempDb other;
    SQLite::Database db{store::open_db(other.path(), [](const std::string&) {})};
    // No window carries this id, so the fees are unknown; the total covers them all the same.
    for (double a : amounts) fee(db, U3, "Coupon Participation Fee", a, "2026-04-02");
    EXPECT_DOUBLE_EQ(df::rebuild(db, log, TODAY).amount, want) << amounts.size() << " " << amounts[0];
  }
}

TEST_F(DealFees, AFailedRebuildLeavesEverythingAsItWas) {
  two_deals();
  // Storing the fingerprint is the last write of the block, so failing there proves that the rows
  // and the mark written before it are rolled back too.
  con.exec("CREATE TRIGGER no_sig BEFORE INSERT ON app_setting WHEN NEW.key = 'deal_fee_sig' "
           "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const std::string text = "セール費用の割り当てに失敗しました（RuntimeError: disk full）";
  // The error comes back as text and is logged as a warning; the request itself does not throw.
  EXPECT_EQ(df::request(con, log), text);
  EXPECT_EQ(logged.back(), "  [警告] " + text);
  EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM promo_cost_daily"), "0");
  EXPECT_FALSE(store::setting(con, df::SIG_KEY));
  EXPECT_EQ(mark(), "");
}

// Walks through noting, flushing, dropping and catching up requests; the row count shows whether a
// rebuild took place.
TEST_F(DealFees, RequestsWaitForTheRunThatDefersThem) {
  two_deals();
  const std::string none = "0";
  auto count = [&] { return rows(con, "SELECT COUNT(*) FROM promo_cost_daily"); };
  EXPECT_EQ(df::defer_end(&con, log), std::nullopt);  // no deferral: nothing
  EXPECT_EQ(df::flush(con, log), std::nullopt);
  EXPECT_EQ(count(), none);

  df::defer_begin();
  EXPECT_EQ(df::request(con, log), std::nullopt);
  EXPECT_EQ(df::request(con, log), std::nullopt);
  EXPECT_EQ(count(), none);
  // The deferral belongs to this thread: another thread's request rebuilds at once.
  store::testing::TempDb other;
  // Uses its own database and connection, and is joined before the test goes on, so the helpers'
  // shared counter is never used by two threads at once.
  std::thread([&] {
    SQLite::Database db(store::open_db(other.path(), [](const std::string&) {}));
    window(db, "deal:9", "deal", U1, "2026-03-01", "2026-03-01", {{"A1", 1}});
    fee(db, U1, "Deal Participation Fee", -10, "2026-03-12");
    EXPECT_EQ(df::request(db, {}), std::nullopt);
    EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM promo_cost_daily"), "1");
  }).join();
  EXPECT_EQ(count(), none);
  EXPECT_EQ(df::flush(con, log), std::nullopt);  // the noted request, once
  // Two noted requests lead to one rebuild with the seven rows of the two deals.
  EXPECT_EQ(count(), "7");
  logged.clear();
  EXPECT_EQ(df::flush(con, log), std::nullopt);        // nothing pending
  EXPECT_EQ(df::flush(con, log, true), std::nullopt);  // always: ends at the fingerprint
  EXPECT_TRUE(logged.empty());

  // Still deferring after a flush; a deferral ended without a connection drops its request...
  fee(U3, "Coupon Participation Fee", -300, "2026-04-02");
  EXPECT_EQ(df::request(con, log), std::nullopt);
  // Without a connection the noted request is lost, but the new fee stays in the database and the
  // fingerprint is now out of date.
  EXPECT_EQ(df::defer_end(), std::nullopt);
  EXPECT_EQ(count(), "7");
  // ...which the next run's flush(always) catches up; one ended with the connection rebuilds.
  df::defer_begin();
  // Nothing is pending in the new deferral, so only `always` starts this rebuild. The fingerprint
  // differs because of the dropped fee, which adds the eighth row.
  EXPECT_EQ(df::flush(con, log, true), std::nullopt);
  EXPECT_EQ(count(), "8");
  fee("aaaaaaaa-0000-4000-8000-000000000004", "Coupon Participation Fee", -100, "2026-04-03");
  EXPECT_EQ(df::request(con, log), std::nullopt);
  EXPECT_EQ(count(), "8");
  // Each of these coupon fees has no window and its own posting day, so each rebuild adds exactly
  // one row.
  EXPECT_EQ(df::defer_end(&con, log), std::nullopt);
  EXPECT_EQ(count(), "9");
  // Outside a deferral again, a request rebuilds at once.
  fee("aaaaaaaa-0000-4000-8000-000000000005", "Coupon Participation Fee", -100, "2026-04-04");
  EXPECT_EQ(df::request(con, log), std::nullopt);
  EXPECT_EQ(count(), "10");
}

TEST(DealFeeHelpers, MonthsAndBases) {
  EXPECT_EQ(df::_months("2025-11-30", "2026-02-01"), (std::vector<std::string>{"2025-11", "2025-12", "2026-01", "2026-02"}));
  // A month and a full day can be mixed as bounds; both are reduced to their month.
  EXPECT_EQ(df::_months("2026-02", "2026-02-14"), std::vector<std::string>{"2026-02"});
  EXPECT_TRUE(df::_months("2026-03-01", "2026-02-01").empty());
  EXPECT_TRUE(df::_months("", "2026-02-01").empty());
  // 2028 is a leap year, so the month end must come from the calendar and not from a fixed length.
  EXPECT_EQ(df::_month_end("2028-02"), "2028-02-29");
  EXPECT_EQ(df::_month_end("2026-12"), "2026-12-31");
  EXPECT_EQ(df::basis_of(1), df::BASIS);
  // The unknown marker outranks the exact one, and the next line shows the date marker outranking
  // both.
  EXPECT_EQ(df::basis_of(1 | 4), df::BASIS_UNKNOWN);
  EXPECT_EQ(df::basis_of(1 | 2 | 4), df::BASIS_DATE);
}

}  // namespace
