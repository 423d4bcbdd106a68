/*
 * Checks settlement accounting on a real schema in a temporary database, from the choice of a
 * bundle's source up to the year-end entry. A test that needs data creates its own SettleLedger,
 * inserts report headers, transactions and reserve releases through its helpers, and calls the
 * accounting functions on the same connection. Rows are often added between calls, so later
 * expectations build on earlier inserts and the statement order matters. Many dates sit exactly on
 * a boundary, such as a closing day, where a shift of one day changes the expected result.
 */
#include "app/accounting/settlement.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "app/core/errors.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace ac = accounting;
using njson = nlohmann::json;

// A fresh ledger for one test. The helpers write straight to the tables, bypassing the import
// code, so a test can set up states such as a bundle without a report.
struct SettleLedger {
  // Must stay above con: con is opened from its path, and members are destroyed in reverse order,
  // so the connection closes before the temporary database goes away.
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});

  // Adds one transaction of SKU A with quantity 1. Without pay_sid the row belongs to no
  // settlement, which is how the tests model held-back sales and bank transfers known only by
  // amount.
  void txn(const std::string& source, const std::string& day, const std::string& type, double principal,
           std::optional<std::string> pay_sid, double total = 0) {
    SQLite::Statement st(con,
                         "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, sku, quantity, m_principal, "
                         "m_total, pay_sid) VALUES (?, 'f', ?, ?, ?, 'A', 1, ?, ?, ?)");
    st.bind(1, source);
    // The month is cut from the day, so "2026-04-05" is stored under "2026-04" and the two columns
    // cannot disagree.
    st.bind(2, day.substr(0, 7));
    st.bind(3, day);
    st.bind(4, type);
    st.bind(5, principal);
    // Only a transfer (振込み) uses the total argument; for other types the total equals the
    // principal, so a sale of 48000 adds 48000 to its bundle.
    st.bind(6, type == "振込み" ? total : principal);
    if (pay_sid)
      st.bind(7, *pay_sid);
    else
      st.bind(7);
    st.exec();
  }
  // Adds a settlement report row. A total of nullopt is stored as NULL, meaning a report without
  // an amount.
  void header(const std::string& sid, const std::string& start, const std::string& end, const std::string& deposit,
              std::optional<double> total) {
    SQLite::Statement st(con,
                         "INSERT INTO settlement_header (settlement_id, start_date, end_date, deposit_date, "
                         "total_amount, fetched_at) VALUES (?, ?, ?, ?, ?, 'x')");
    st.bind(1, sid);
    st.bind(2, start);
    st.bind(3, end);
    st.bind(4, deposit);
    if (total)
      st.bind(5, *total);
    else
      st.bind(5);
    st.exec();
  }
  // Adds a reserve release, the source of an estimated period when a settlement has no report. The
  // amount is fixed at 1 because these tests depend on the posting times alone.
  void release(const std::string& id, const std::string& sid, const std::string& posted) {
    SQLite::Statement st(con, "INSERT INTO fin_release (release_txn_id, settlement_id, posted_at, amount) VALUES (?, ?, ?, 1)");
    st.bind(1, id);
    st.bind(2, sid);
    st.bind(3, posted);
    st.exec();
  }
};

TEST(Settlement, SourcePickAndSettlementNumbers) {
  struct Case {
    const char* name;
    ac::SourceSums sums;
    std::optional<double> total;
    std::optional<std::string> want;
  };
  // The tolerance is 0.5: 49999.7 is 0.3 away from 50000 and matches, while 48000 is 2000 away and
  // does not. When nothing matches, or there is no total to compare with, the order fin, api, csv
  // decides.
  const Case cases[] = {
      {"fin within half a yen", {{"fin", {49999.7, 1, {}}}, {"api", {50000, 1, {}}}}, 50000, "fin"},
      {"fin off, api matches", {{"fin", {48000, 1, {}}}, {"api", {50000, 1, {}}}}, 50000, "api"},
      {"none matches: first of the order", {{"csv", {1, 1, {}}}, {"fin", {48000, 1, {}}}}, 50000, "fin"},
      {"no report total", {{"csv", {1, 1, {}}}, {"api", {2, 1, {}}}}, std::nullopt, "api"},
      {"no bundle", {}, 50000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ac::pick_source(c.sums, c.total), c.want) << c.name;

  EXPECT_EQ(ac::check_sid("12345"), "12345");
  // Covers empty text, a letter, a leading space, full-width digits, a sign and a decimal point.
  // Full-width digits must fail too, since only ASCII digits count.
  for (const char* bad : {"", "12a", " 12", "１２", "-1", "1.0"}) {
    try {
      ac::check_sid(bad);
      // Reached only when check_sid accepted the text; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << bad;
    } catch (const core::UserError& e) {
      EXPECT_EQ(std::string(e.what()), ac::BAD_SID);
    }
  }
}

TEST(Settlement, RecordsFromReportsAndBundles) {
  SettleLedger l;
  // A report of 50,000 whose Finances bundle sums to 48,000: the bundle total does not match.
  l.header("100", "2026-04-01", "2026-04-14", "2026-04-16", 50000);
  l.txn("fin", "2026-04-05", "注文", 48000, "100");
  l.txn("fin", "2026-04-16", "振込み", 0, "100", -50000);  // transfers are in no bundle
  const auto m = ac::settlement_meta(l.con, "100");
  // The amount comes from the bundle, not from the report, and the difference of 2000 shows up
  // only as a warning. The key date is the end of the period, although a deposit date exists.
  EXPECT_EQ(m.source, "fin");
  EXPECT_DOUBLE_EQ(m.amount, 48000);
  EXPECT_EQ(m.n_rows, 1);
  EXPECT_FALSE(m.period_est);
  EXPECT_EQ(m.key_date, "2026-04-14");
  EXPECT_EQ(m.warnings, std::vector<std::string>{"束の合計 48,000円 が入金額 50,000円 と合いません（まだ締めが引けていない取引があるかもしれません）"});

  // No report: the period from the reserve releases, the deposit found by amount on or after the
  // end (the same amount paid earlier is another payout), and the settlement began at the floor.
  l.con.exec("INSERT INTO raw_report (source, report_type, period_start, period_end, fetched_at, content_sha256) "
             "VALUES ('fin', 'finances', '2026-05-01T00:00:00+09:00', '2026-05-31', 'x', 'h')");
  l.release("r1", "200", "2026-05-01T10:00:00+09:00");
  l.release("r2", "200", "2026-05-14T09:00:00+09:00");
  l.txn("fin", "2026-05-03", "注文", 1234, "200");
  l.txn("csv", "2026-05-10", "振込み", 0, std::nullopt, -1234);
  l.txn("csv", "2026-05-16", "振込み", 0, std::nullopt, -1234);
  const auto e = ac::settlement_meta(l.con, "200");
  EXPECT_EQ(e.start, "2026-05-01");
  EXPECT_EQ(e.end, "2026-05-14");
  EXPECT_EQ(e.deposit, "2026-05-16");
  EXPECT_TRUE(e.period_est);
  EXPECT_TRUE(e.partial);
  EXPECT_EQ(e.warnings, std::vector<std::string>{
                            "この締めは取り込みの範囲（2026-05〜）より前に始まっているので途中からです（前の月も取り込むと揃います）"});

  // Known only from a bundle, not paid yet.
  l.txn("fin", "2026-05-20", "注文", 500, "300");
  // With no report and no releases there is no period to estimate, so the key date falls back to
  // the last business date.
  const auto u = ac::settlement_meta(l.con, "300");
  EXPECT_FALSE(u.deposit);
  EXPECT_FALSE(u.period_est);
  EXPECT_EQ(u.key_date, "2026-05-20");
  EXPECT_EQ(u.warnings, std::vector<std::string>{"まだ入金されていません（締めが終わるまで額は増えることがあります）"});

  // Settlement 100 has a report and 200 and 300 have none, yet each is listed once, in the text
  // order of their numbers.
  const auto all = ac::all_settlement_metas(l.con);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].sid, "100");
  EXPECT_EQ(all[2].sid, "300");

  // A payout on the end day itself is the deposit.
  l.release("r3", "400", "2026-06-01T10:00:00+09:00");
  l.release("r4", "400", "2026-06-14T09:00:00+09:00");
  l.txn("fin", "2026-06-05", "注文", 777, "400");
  l.txn("csv", "2026-06-14", "振込み", 0, std::nullopt, -777);
  EXPECT_EQ(ac::settlement_meta(l.con, "400").deposit, "2026-06-14");
}

TEST(Settlement, YearPlacementByKeyDate) {
  SettleLedger l;
  // The period ends on 31 December and the money arrives on 2 January. The end date decides, so
  // the settlement belongs to 2026 alone.
  l.header("1", "2026-12-15", "2026-12-31", "2027-01-02", 100);
  l.txn("api", "2026-12-20", "注文", 100, "1");
  EXPECT_EQ(ac::settlement_list(l.con, 2026).settlements.size(), 1u);
  EXPECT_TRUE(ac::settlement_list(l.con, 2027).settlements.empty());

  // Closing on 21 August: the 21st belongs to that year, the 22nd to the next.
  store::set_setting(l.con, "acct_close_month", "8");
  store::set_setting(l.con, "acct_close_day", "21");
  l.header("2", "2026-08-08", "2026-08-21", "2026-08-23", 10);
  l.header("3", "2026-08-09", "2026-08-22", "2026-08-24", 20);
  l.txn("fin", "2026-08-10", "注文", 7, std::nullopt);  // held back: unsettled
  const auto y26 = ac::settlement_list(l.con, 2026);
  ASSERT_EQ(y26.settlements.size(), 1u);
  EXPECT_EQ(y26.settlements[0].sid, "2");
  EXPECT_EQ(y26.unsettled.at("fin").n, 1);
  EXPECT_DOUBLE_EQ(y26.unsettled.at("fin").amount, 7);
  // Under the new closing day the 2027 year starts on 22 August 2026, so settlement 1, ending on
  // 31 December 2026, moves into it. It sorts after settlement 3, which ends on 22 August.
  const auto y27 = ac::settlement_list(l.con, 2027);
  ASSERT_EQ(y27.settlements.size(), 2u);
  EXPECT_EQ(y27.settlements[0].sid, "3");
  EXPECT_EQ(y27.years, (std::vector<int>{2027, 2026}));
}

TEST(Settlement, ViewAndBreakdownBySettlement) {
  SettleLedger l;
  store::set_setting(l.con, "acct_close_day", "21");
  // The end, 22 August, is one day past the closing day of 21, so this settlement counts towards
  // the accounting month 2026-09, not 2026-08.
  l.header("500", "2026-08-09", "2026-08-22", "2026-08-24", 3000);
  l.txn("api", "2026-08-12", "注文", 3000, "500");
  const njson v = ac::settlement_view(l.con, "500");
  EXPECT_EQ(v["amount"], 3000);
  for (const auto& r : v["ledger"]) {
    const std::string id = r["id"];
    if (id == "r36" || id == "r37") {
      EXPECT_EQ(r["value"], 3000) << id;
    }
    if (id == "r38" || id == "r39" || id == "r40") {
      EXPECT_TRUE(r["value"].is_null()) << id;
    }
    if (id == "r36") {
      EXPECT_EQ(r["c"], ac::SETTLEMENT_C);
    }
  }
  EXPECT_EQ(v["journal"]["receivable"], 3000);
  EXPECT_THROW(ac::settlement_view(l.con, "5x"), core::UserError);

  const njson byMonth = ac::settlement_ledger_view(l.con, 2026, "month");
  EXPECT_EQ(byMonth["grouping"], "month");
  ASSERT_EQ(byMonth["columns"].size(), 12u);
  for (const auto& c : byMonth["columns"]) {
    if (c["key"] == "2026-09") {
      EXPECT_EQ(c["sids"], njson::array({"500"}));
      EXPECT_EQ(c["amount"], 3000);
    } else {
      EXPECT_TRUE(c["amount"].is_null()) << c["key"];
    }
  }
  const njson bySid = ac::settlement_ledger_view(l.con, 2026, "settlement");
  ASSERT_EQ(bySid["columns"].size(), 1u);
  // Both groupings hold the same single settlement, so they must agree except for the column key.
  // The ordinary row r02 has a yearly sum, while r36 has values per column but no yearly figure.
  for (const auto* view : {&byMonth, &bySid})
    for (const auto& r : (*view)["rows"]) {
      if (r["id"] == "r02") {
      EXPECT_EQ(r["annual"], 3000);
    }
      if (r["id"] == "r36") {
        EXPECT_TRUE(r["annual"].is_null());
        EXPECT_EQ(r["values"][view == &byMonth ? "2026-09" : "500"], 3000);
      }
    }
  // An unusable stored setting reads as the default.
  store::set_setting(l.con, "acct_settle_cols", "weekly");
  EXPECT_EQ(ac::settlement_ledger_view(l.con, 2026)["grouping"], "settlement");
}

TEST(Settlement, YearEndCarry) {
  SettleLedger l;
  // Today equals the year-end day itself, which does not count as past it, so there is a warning
  // and no journal yet.
  const njson waiting = ac::year_end_carry(l.con, 2026, "2026-12-31");
  EXPECT_EQ(waiting["ended"], false);
  EXPECT_TRUE(waiting["journal"].is_null());
  EXPECT_EQ(waiting["warnings"], njson::array({"期末（2026-12-31）を過ぎてから見てください（それまでは額が増えます）"}));

  l.header("A", "2026-12-14", "2026-12-28", "2026-12-30", 100);
  l.header("B", "2026-12-29", "2027-01-10", "2027-01-12", 200);
  l.header("C", "2026-12-17", "2026-12-31", "2027-01-02", 70);  // closes on the year end
  l.txn("fin", "2026-12-20", "注文", 100, "A");
  l.txn("fin", "2026-12-20", "注文", 200, "B");  // held at the year end, paid in January
  l.txn("fin", "2026-12-22", "注文", 70, "C");
  l.txn("fin", "2026-12-30", "注文", 40, std::nullopt);
  l.txn("fin", "2026-12-31", "注文", 5, std::nullopt);  // on the year-end day
  l.txn("fin", "2027-01-02", "注文", 999, "B");  // after the year end
  // Of the rows dated up to 31 December, A and C drop out because their settlements closed by
  // then. Left are 200 of B plus the unassigned 40 and 5, so 3 rows and 245; the 999 of B is dated
  // too late.
  const njson c = ac::year_end_carry(l.con, 2026, "2027-01-05");
  EXPECT_EQ(c["ended"], true);
  EXPECT_EQ(c["n_rows"], 3);
  EXPECT_EQ(c["journal"]["receivable"], 245);
  ASSERT_EQ(c["paid_in"].size(), 2u);
  EXPECT_EQ(c["paid_in"][0], (njson{{"sid", "B"}, {"end", "2027-01-10"}, {"deposit", "2027-01-12"}, {"amount", 200}}));
  // Rows without a settlement are gathered in one entry with a null number, 40 + 5 = 45, placed
  // after the known settlements.
  EXPECT_TRUE(c["paid_in"][1]["sid"].is_null());
  EXPECT_EQ(c["paid_in"][1]["amount"], 45);
}

}  // namespace
