/*
 * Runs the settlement intake against temporary SQLite databases and compares what it stored, as
 * text with cells joined by "|" and rows by ";", with fixed expectations. One fixture hands
 * decoded reports straight to the store functions; a second, derived from it, sends the same fake
 * settlements through a fake Reports service on a virtual clock, so both ways in can be held
 * against each other. The tests of one fixture share a connection and a list of logged lines, and
 * later steps build on rows stored by earlier ones. A test that looks at the first logged line of
 * a second run clears that list beforehand.
 */
#include "app/ingest/settlement.hpp"

#include <gtest/gtest.h>

#include <map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "app/ingest/acct_rollup.hpp"
#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/ingest/reports.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/platform/clock.hpp"
#include "app/core/cp932.hpp"
#include "tests/fakes/fake_reports.hpp"
#include "tests/fakes/fake_settlements.hpp"

namespace {

using store::testing::rows;

// The selection holds pointers, not copies, so the listing handed to _select has to outlive it;
// the ids come out in the picked order, which the tests compare too.
std::vector<std::string> ids_of(const ingest::Selection& s) {
  std::vector<std::string> out;
  for (const auto* r : s.picked) out.push_back(r->report_id);
  return out;
}

// Sets just the id and the start, which is what the choice of reports depends on; nullopt stands
// for a report listed without a start time.
ingest::ReportInfo listed(std::string id, std::optional<std::string> start) {
  ingest::ReportInfo r;
  r.report_id = std::move(id);
  r.data_start_time = std::move(start);
  return r;
}

TEST(SettlementSelect, PartnerAndFloor) {
  // Listed newest first, as Amazon does; C starts late on the 29th UTC, which is the 30th in Japan.
  const std::vector<ingest::ReportInfo> reports{listed("C", "2026-05-29T20:00:00+00:00"),
                                              listed("B", "2026-05-15T10:00:00Z"),
                                              listed("A", "2026-05-01T10:00:00+00:00")};
  // With "A" processed, B is the first unprocessed report, so A comes along as its partner and A's
  // start day becomes the floor. With "A" and "C" processed, C is picked again because it follows
  // the unprocessed B. With only "B" processed, A is the first unprocessed one and nothing stands
  // before it, so there is no floor although B was read earlier.
  struct Case {
    std::vector<std::string> processed;
    std::vector<std::string> picked;
    std::optional<std::string> floor;
  } cases[] = {
      {{}, {"A", "B", "C"}, std::nullopt},
      {{"A"}, {"A", "B", "C"}, "2026-05-01"},
      {{"A", "B"}, {"B", "C"}, "2026-05-15"},
      {{"A", "C"}, {"A", "B", "C"}, "2026-05-01"},
      {{"B"}, {"A", "B", "C"}, std::nullopt},
      {{"A", "B", "C"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = ingest::_select(reports, c.processed);
    EXPECT_EQ(ids_of(s), c.picked) << testing::PrintToString(c.processed);
    EXPECT_EQ(s.floor, c.floor) << testing::PrintToString(c.processed);
  }
  // A report without a start sorts first; "C" ends up as the partner of nothing.
  const std::vector<ingest::ReportInfo> odd{listed("B", "2026-05-15T10:00:00Z"), listed("X", std::nullopt)};
  // X is processed and sorts before B, so it is picked as the partner, but without a start time it
  // has no day to give and the floor stays absent.
  auto s = ingest::_select(odd, {"X"});
  EXPECT_EQ(ids_of(s), (std::vector<std::string>{"X", "B"}));
  EXPECT_EQ(s.floor, std::nullopt);
}

class SettlementStore : public ::testing::Test {
 protected:
  store::testing::TempDb tmp;
  // Declared after tmp because members are destroyed in reverse order: the connection closes
  // before the object that owns its path goes away.
  SQLite::Database con{store::open_db(tmp.path(), [](const std::string&) {})};
  std::vector<std::string> logged;
  // The callback captures the fixture itself and only appends, so the lines of several calls in
  // one test pile up in call order and back() is the latest.
  core::LogFn log = [this](const std::string& l) { logged.push_back(l); };
  std::vector<fakes::FakeSettlement> files = fakes::fake_settlements();

  // Takes the same path as a downloaded file: CP932 bytes are decoded, wrapped as a report and
  // stored under "file:" plus the settlement id. The report dies on return, which is fine because
  // the result owns its strings instead of holding views into the text.
  ingest::FileResult read_file(const fakes::FakeSettlement& f) {
    ingest::SettlementReport report(core::decode_report(f.bytes));
    return ingest::ingest_file(con, "file:" + f.settlement_id, report, log);
  }
  // Compares the whole line, leading blanks and column padding included, so a change of a log
  // format's width makes these checks fail.
  bool logged_line(const std::string& line) const {
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  }
};

// A small report in the layout Amazon uses, as UTF-8 text.
std::string report(const std::vector<std::string>& lines) {
  // Has 18 columns in another order than V2_NAMES below and leaves out adjustment-id and
  // fulfillment-id, so a report made here also shows that cells are found by header name and that
  // those two columns may be absent. A line's settlement id is followed by six tabs before its
  // transaction type.
  std::string t =
      "settlement-id\tsettlement-start-date\tsettlement-end-date\tdeposit-date\ttotal-amount\tcurrency\t"
      "transaction-type\torder-id\tamount-type\tamount-description\tamount\tposted-date\tposted-date-time\t"
      "order-item-code\torder-item-id\tsku\tquantity-purchased\tpromotion-id\n";
  for (const auto& l : lines) t += l + "\n";
  return t;
}

TEST_F(SettlementStore, LinesAndHeaderAreStoredWhole) {
  ingest::SettlementReport r(report({
      "77\t2026/05/01 10:00:00 UTC\t2026/05/15 10:00:00 UTC\t2026/05/17 10:00:00 UTC\t1234.5\t JPY \t\t\t\t\t\t\t\t\t\t\t\t",
      "77\t\t\t\t\t\tOrder\to1\tItemPrice\tPrincipal\t1000\t2026/05/03\t2026/05/03 20:00:00 UTC\t\tid-1\t SKU-1 \t2\t",
      "77\t\t\t\t\t\tOrder\to1\tItemPrice\tTax\t100\t2026/05/03\t\tcode-1\tid-1\t\t0\t",
      "\t\t\t\t\t\tOrder\to2\tItemPrice\tPrincipal\t500\t2026/05/04\t\t\t\tSKU-2\tx\t",
  }));
  auto p = ingest::persist_settlement(con, "R-77", r, log);
  EXPECT_EQ(p.settlement_id, "77");
  EXPECT_EQ(p.lines, 3u);
  EXPECT_EQ(rows(con, "SELECT seq, order_item_id, amount, sku, quantity, posted_date, posted_biz_date FROM settlement_line"),
            "2|id-1|1000.0|SKU-1|2|2026/05/03 20:00:00 UTC|2026-05-04;"
            "3|code-1|100.0|NULL|NULL|2026/05/03|2026-05-03;4||500.0|SKU-2|NULL|2026/05/04|2026-05-04");
  EXPECT_EQ(rows(con, "SELECT report_id, start_date, end_date, deposit_date, total_amount, currency, row_count "
                      "FROM settlement_header"),
            "R-77|2026-05-01|2026-05-15|2026-05-17|1234.5|JPY|3");

  // A refused number stores nothing of the settlement and keeps what was there.
  ingest::SettlementReport bad(report({"77\t\t\t\t\t\tOrder\to1\tItemPrice\tPrincipal\tnan\t2026/05/03\t\t\t\tS\t1\t"}));
  // "nan" is refused with an error, unlike the quantity "x" above, which merely counts as no
  // number. The check comes before the first write, so the three lines stored under the same
  // settlement id must still be there afterwards.
  try {
    ingest::persist_settlement(con, "R-77", bad, log);
    FAIL() << "no error";
  } catch (const core::UserError& e) {
    EXPECT_STREQ(e.what(), "数字として読めません: 'nan'");
  }
  EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM settlement_line"), "3");

  // Without any settlement id nothing is stored.
  ingest::SettlementReport none(report({"\t\t\t\t\t\tOrder\to1\tItemPrice\tPrincipal\t1\t2026/05/03\t\t\t\tS\t1\t"}));
  auto q = ingest::persist_settlement(con, "R-0", none, log);
  EXPECT_FALSE(q.settlement_id);
  EXPECT_EQ(logged.back(), "  [警告] settlement-id が無いので明細行を残せませんでした");
}

// A line the table refuses in the middle of a statement of many lines (which keeps no statement
// journal) leaves the settlement as it was: the stored one whole, a new one absent.
TEST_F(SettlementStore, ALineRefusedMidwayLeavesTheSettlementAsItWas) {
  ingest::SettlementReport first(core::decode_report(fakes::big_settlement(150, "88")));
  ASSERT_GT(ingest::persist_settlement(con, "R-88", first, log).lines, 100u);
  const std::string stored = rows(con, "SELECT COUNT(*), TOTAL(amount), MAX(seq) FROM settlement_line");
  const std::string header = rows(con, "SELECT * FROM settlement_header");
  con.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.settlement_line WHEN NEW.seq = 40 "
           "BEGIN SELECT RAISE(FAIL, 'refused'); END");
  // "88" is stored already, so its old lines and header must come back after the failed
  // replacement; "89" is new and must leave nothing. The totals run over the whole table, so a
  // single leftover line of either would show.
  for (const char* sid : {"88", "89"}) {
    ingest::SettlementReport report(core::decode_report(fakes::big_settlement(150, sid)));
    ASSERT_EQ(report.settlement_id(), sid);
    EXPECT_THROW(ingest::persist_settlement(con, "R-again", report, log), SQLite::Exception) << sid;
    EXPECT_EQ(rows(con, "SELECT COUNT(*), TOTAL(amount), MAX(seq) FROM settlement_line"), stored) << sid;
    EXPECT_EQ(rows(con, "SELECT * FROM settlement_header"), header) << sid;
  }
}

// The kind depends on type, description and promotion id together. A "PLM-" promotion is a coupon
// for Principal and TaxDiscount, but not for Shipping or GiftWrap. "A-Top_off_3P" shows that the
// skipped name is also found behind other text, and "Promotion " with a trailing blank matches
// nothing, since the amount type is not trimmed. A null kind in the table means that the row is no
// cost.
TEST_F(SettlementStore, CostKinds) {
  struct Case {
    const char *at, *ad, *pid, *kind;
  } cases[] = {
      {"Points", "PointsGranted", "", "point"},
      {"ItemPrice", "PointsGranted", "", "point"},
      {"Promotion", "Principal", "PLM-x", "coupon"},
      {"Promotion", "TaxDiscount", "PLM-x", "coupon"},
      {"Promotion", "Principal", "JP Subscribe and Save 5", "subscribe"},
      {"Promotion", "Principal", "vine.enrollment.1", nullptr},
      {"Promotion", "Principal", "Spring", "promotion"},
      {"Promotion", "Principal", "A-Top_off_3P", nullptr},
      {"Promotion", "Shipping", "PLM-x", nullptr},
      {"Promotion", "TaxDiscount", "", nullptr},
      {"Promotion", "GiftWrap", "PLM-x", nullptr},
      {"Promotion ", "Principal", "PLM-x", nullptr},
      {"ItemFees", "Commission", "", nullptr},
  };
  for (const auto& c : cases) {
    ingest::SettleRow r;
    r.amount_type = c.at;
    r.amount_description = c.ad;
    r.promotion_id = c.pid;
    auto k = ingest::kind_of(r);
    // Both sides are turned into optional strings so that the text is compared and not the
    // pointers; c.kind is tested first because building a std::string from a null pointer is
    // undefined.
    EXPECT_EQ(k ? std::optional<std::string>(*k) : std::nullopt,
              c.kind ? std::optional<std::string>(c.kind) : std::nullopt)
        << c.at << "/" << c.ad << "/" << c.pid;
  }
  EXPECT_EQ(ingest::fee_kind("Deal Performance Based Fee"), "deal");
  EXPECT_EQ(ingest::fee_kind("Coupon Participation Fee"), "coupon");
  EXPECT_EQ(ingest::fee_kind("Vine Enrollment Fee"), std::nullopt);
}

TEST_F(SettlementStore, FilesOneAtATimeGiveEveryStoredShareOfABoundaryDay) {
  auto a = read_file(files[0]);
  EXPECT_EQ(a.settlement_id, "1000001");
  EXPECT_EQ(a.excluded, 1u);
  // Reading the second file works out the cells of the shared 15th again from both settlements:
  // SKU-BLUE's coupon was 110 yen after the first file and becomes 310. Cells are replaced, so
  // counting the second file's lines alone would lose the first share.
  auto b = read_file(files[1]);
  // The offset check sees one file at a time here, hence 1 of 1. The API path checks its whole run
  // together and reports the same missing offset as 1 of 2.
  EXPECT_EQ(b.warn, std::vector<std::string>{"Promotion/Shipping が相殺されない 1/1件（-350円）"});
  read_file(files[2]);

  // The 15th and the 29th have lines in two settlements; each cell counts both. (The deal and
  // coupon fees become ASIN rows of the fee rebuild.)
  EXPECT_EQ(rows(con, "SELECT biz_date, target_key, kind, amount, basis FROM promo_cost_daily "
                      "WHERE target_kind = 'sku' ORDER BY 1, 2, 3"),
            "2026-05-03|SKU-RED|point|20.0|支払明細;"
            "2026-05-03|SKU-RED|promotion|35.0|支払明細;"
            "2026-05-15|SKU-BLUE|coupon|310.0|支払明細;"
            "2026-05-15|SKU-RED|subscribe|50.0|支払明細;"
            "2026-05-29|SKU-GREEN|point|100.0|支払明細;"
            "2026-05-29|SKU-GREEN|promotion|100.0|支払明細");
  EXPECT_EQ(rows(con, "SELECT amazon_order_id, order_item_id, reason, detail, amount FROM excluded_order"),
            "503-0000001-0000004|it-0004|vine.enrollment.1a2b3c4d|SKU=SKU-GREEN 売上3,300が全額戻し|3300.0");
  EXPECT_EQ(rows(con, "SELECT settlement_report_id, persisted FROM settlement_processed ORDER BY 1"),
            "file:1000001|1;file:1000002|1;file:1000003|1");
  EXPECT_FALSE(ingest::get_mark(con, ingest::STATE_KEY));  // a file is no proof the list was read
  // The CP932 text arrives whole; the unknown line keeps it and is named in a warning.
  EXPECT_EQ(rows(con, "SELECT txn_type, description, m_other FROM acct_txn WHERE raw_type LIKE '%未知%'"),
            "other-transaction|other-transaction/未知の調整～①|-5.0");
  EXPECT_TRUE(logged_line("  [注意] 知らない項目 other-transaction/other-transaction/未知の調整～① は英語のまま「その他」に入れました（決済 1000001）"));
  // The refund of an order in the earlier settlement takes its units from that order's row.
  EXPECT_EQ(rows(con, "SELECT quantity, m_principal FROM acct_txn WHERE txn_type = '返金' AND src_ref = '1000002'"),
            "1|-1000.0");

  // Reading a file again changes nothing.
  const std::string before = rows(con, "SELECT * FROM promo_cost_daily ORDER BY 1, 2, 3, 4") +
                             rows(con, "SELECT COUNT(*), TOTAL(m_total) FROM acct_txn") +
                             rows(con, "SELECT COUNT(*) FROM settlement_line");
  // The file in the middle is read again because it shares the 15th with the settlement before it;
  // if its cells were added to instead of replaced, that day's amounts would grow.
  read_file(files[1]);
  EXPECT_EQ(rows(con, "SELECT * FROM promo_cost_daily ORDER BY 1, 2, 3, 4") +
                rows(con, "SELECT COUNT(*), TOTAL(m_total) FROM acct_txn") +
                rows(con, "SELECT COUNT(*) FROM settlement_line"),
            before);
}

TEST_F(SettlementStore, CostsLogTheirTablesAndKeepTheFloor) {
  ingest::SettlementReport a(core::decode_report(files[0].bytes));
  con.exec("INSERT INTO promo_cost_daily VALUES ('2026-05-03', 'sku', 'SKU-RED', 'point', 999, 'old')");
  auto s = ingest::settle_rows(con, a, log, /*dry=*/true);
  // A dry run still counts the cells it would write: point and promotion on the 3rd, coupon and
  // subscribe on the 15th.
  EXPECT_EQ(s.costs, 4u);
  EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM promo_cost_daily"), "1");  // a dry run writes nothing
  EXPECT_TRUE(logged_line("  coupon               110円"));
  EXPECT_TRUE(logged_line("  subscribe             50円"));
  EXPECT_TRUE(logged_line("  coupon     PLM-a1b2c3d4-1111-2222-3333-444455556666           2件        110円"));
  EXPECT_TRUE(logged_line("  相殺確認 Promotion/Shipping: 1件すべてが売上側と相殺（費用として計上しない）"));
  EXPECT_TRUE(logged_line("  売上が全額戻される注文 1件（計 3,300円）を売上から除外します"));
  EXPECT_TRUE(logged_line("（--dry-run のため書き込みません）"));

  // Cells on or before the floor keep their stored value.
  ingest::settle_rows(con, a, log, false, "2026-05-03");
  // The floor day itself is protected: the old 999 stays, and the promotion cell of the 3rd is not
  // added either, although nothing was stored for it. The coupon is 110 and not 310, since no
  // other settlement's lines are stored in this test.
  EXPECT_EQ(rows(con, "SELECT biz_date, target_key, kind, amount, basis FROM promo_cost_daily ORDER BY 1, 3"),
            "2026-05-03|SKU-RED|point|999.0|old;2026-05-15|SKU-BLUE|coupon|110.0|支払明細;"
            "2026-05-15|SKU-RED|subscribe|50.0|支払明細");
}

// The fixture and a settlement of more lines than one insert takes, so that they are stored over
// several: (settlement id, UTF-8 text).
std::vector<std::pair<std::string, std::string>> fixture_reports(const std::vector<fakes::FakeSettlement>& files) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : files) out.emplace_back(f.settlement_id, core::decode_report(f.bytes));
  out.emplace_back("2000001", core::decode_report(fakes::big_settlement(150, "2000001")));
  return out;
}

TEST_F(SettlementStore, TheStoreRollsUpWhatARollUpOfTheStoredLinesGives) {
  // Every column of the settlement's accounting rows, in the order they were inserted.
  auto api_rows = [&](const std::string& sid) {
    // The rows are ordered by txn_id but the id itself is not selected, so two roll-ups agree when
    // they insert the same rows in the same order, whatever ids they get.
    return rows(con, "SELECT source, src_ref, ym, biz_date, posted_at, settlement_id, txn_type, raw_type, order_id, "
                     "sku, description, quantity, status, release_txn_id, pay_sid, m_principal, m_principal_tax, "
                     "m_shipping, m_shipping_tax, m_giftwrap, m_giftwrap_tax, m_points, m_promo, m_promo_tax, "
                     "m_withheld_tax, m_fee, m_fba_fee, m_other_fee, m_other, m_total, m_ship_off_promo, "
                     "m_ship_off_fee, ship_split FROM acct_txn WHERE src_ref = '" + sid + "' ORDER BY txn_id");
  };
  auto reports = fixture_reports(files);
  // Cells a read of the stored lines gives otherwise than the report has them: a SKU in blanks
  // or none, a posting without a readable day, a quantity that is no number, a negative zero.
  reports.emplace_back("3000001", report({
      "3000001\t2026/05/01 10:00:00 UTC\t2026/05/15 10:00:00 UTC\t2026/05/17 10:00:00 UTC\t0\tJPY\t\t\t\t\t\t\t\t\t\t\t\t",
      "3000001\t\t\t\t\t\tOrder\to1\tItemPrice\tPrincipal\t1000\t2026/05/03\t2026/05/03 20:00:00 UTC\t\tid-1\t SKU-1 \t2\t",
      "3000001\t\t\t\t\t\tOrder\to1\tItemFees\tCommission\t-0\t2026/05/03\t2026/05/03 20:00:00 UTC\t\tid-1\t SKU-1 \t\t",
      "3000001\t\t\t\t\t\tRefund\to1\tItemPrice\tPrincipal\t-1000\tsomeday\t\t\tid-1\tSKU-1\tx\t",
      "3000001\t\t\t\t\t\tOrder\to2\tItemPrice\tPrincipal\t500\t2026/05/04\t\t\t\t\t1\t",
      "3000001\t\t\t\t\t\tother-transaction\t\tother-transaction\t-0\t-0\t2026/05/05\t\t\t\t\t\t",
  }));
  // ingest_file rolls up while it stores; rollup_stored then works from the table alone. Both must
  // give the same rows, or a settlement rolled up again later would change its accounting without
  // any change in the report.
  for (const auto& [sid, text] : reports) {
    // The braces matter: with round ones this would declare a function taking a parameter named
    // text. The text is copied because the report takes ownership of its string and the loop only
    // has a const reference.
    ingest::SettlementReport r{std::string(text)};
    const auto got = ingest::ingest_file(con, "file:" + sid, r, log);
    ASSERT_EQ(got.settlement_id, sid);
    const std::string fed = api_rows(sid);
    // Without this, two empty results would count as equal and the comparison below would prove
    // nothing.
    EXPECT_NE(fed, "") << sid;
    ingest::rollup_stored(con, sid, log);
    EXPECT_EQ(api_rows(sid), fed) << sid;
    // Every line but the summary, numbered from 2 without a gap.
    const auto n = static_cast<long long>(got.lines);
    // The numbers 2 to n+1 add up to (n+1)(n+2)/2 - 1: for the five lines of 3000001 that is 6*7/2
    // - 1 = 20 = 2+3+4+5+6. For the 150 lines of 2000001 it is 11475, which also shows that the
    // numbering goes on from one insert statement to the next.
    EXPECT_EQ(rows(con, "SELECT COUNT(*), MIN(seq), MAX(seq), SUM(seq) FROM settlement_line WHERE settlement_id = '" +
                            sid + "'"),
              fmt::format("{}|2|{}|{}", n, n + 1, (n + 1) * (n + 2) / 2 - 1))
        << sid;
  }
  EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM settlement_line WHERE settlement_id = '2000001'"), "150");
  EXPECT_EQ(rows(con, "SELECT seq, sku, quantity, posted_biz_date FROM settlement_line "
                      "WHERE settlement_id = '3000001' AND seq > 3 ORDER BY seq"),
            "4|SKU-1|NULL|NULL;5|NULL|1|2026-05-04;6|NULL|NULL|2026-05-05");
}

// ---- the API path, against the fake Reports service on a virtual clock ------------------------

class SettlementApi : public SettlementStore {
 protected:
  platform::FakeClock clock;
  // Puts the virtual clock in place for as long as the fixture lives, and the client below gets
  // the same clock, so the pauses between documents pass in virtual time. The order of the members
  // matters: clock comes before the two that point to it, and reports before the client that takes
  // its address.
  platform::ScopedClock scoped{&clock};
  fakes::FakeReports reports;
  ingest::ReportClient client{reports.base(), "A1VC38T7YXB528",
                            [] { return core::HttpHeaders{{"x-amz-access-token", "token"}}; }, {}, &clock};

  ingest::IngestResult run(bool dry = false) { return ingest::ingest(con, client, log, dry); }
};

// Everything stored from a database, without the columns that name the path or the time.
std::string contents(SQLite::Database& db) {
  // Leaves out the header's report id, since the same settlement is "file:" plus its id on one
  // path and the service's id on the other. Accounting rows are sorted by settlement first, so the
  // order in which settlements were stored does not matter here, while the order within one does.
  return rows(db, "SELECT * FROM settlement_line ORDER BY settlement_id, seq") + "\n" +
         rows(db, "SELECT settlement_id, start_date, end_date, deposit_date, total_amount, currency, row_count "
                  "FROM settlement_header ORDER BY 1") + "\n" +
         rows(db, "SELECT source, src_ref, ym, biz_date, posted_at, settlement_id, txn_type, raw_type, order_id, sku, "
                  "description, quantity, m_principal, m_fee, m_fba_fee, m_promo, m_other, m_total, m_ship_off_promo, "
                  "m_ship_off_fee, pay_sid FROM acct_txn ORDER BY src_ref, txn_id") + "\n" +
         rows(db, "SELECT * FROM promo_cost_daily ORDER BY 1, 2, 3, 4") + "\n" +
         rows(db, "SELECT amazon_order_id, order_item_id, reason, detail, amount FROM excluded_order ORDER BY 1");
}

std::string order_index_sql(SQLite::Database& db) {
  // Gives empty text while the index does not exist, so one call serves to see it gone and to
  // compare its definition once it is back.
  return rows(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'ix_sl_order'");
}

// A block of settlements without the lines' order index stores what the files one at a time
// store: the lines, the headers, the accounting rows (a refund's quantity from the settlement
// before it included), the cost cells and the exclusions; and the index is built again.
TEST_F(SettlementStore, ABlockWithoutTheOrderIndexStoresWhatFilesOneAtATimeStore) {
  // With a refund whose quantity only the unit price of an order paid in the settlement before
  // it gives.
  auto reports = fixture_reports(files);
  reports.emplace_back("4000001", report({
      "4000001\t2026/06/12 10:00:00 UTC\t2026/06/26 10:00:00 UTC\t2026/06/28 10:00:00 UTC\t2700\tJPY\t\t\t\t\t\t\t\t\t\t\t\t",
      "4000001\t\t\t\t\t\tOrder\to9\tItemPrice\tPrincipal\t3000\t2026/06/14\t\t\tid-9\tSKU-9\t3\t",
      "4000001\t\t\t\t\t\tOrder\to9\tItemFees\tCommission\t-300\t2026/06/14\t\t\tid-9\tSKU-9\t\t",
  }));
  // The refund names no quantity. The order in 4000001 sold 3 units for 3,000 yen, so a unit costs
  // 1,000 and the 2,000 yen refunded are 2 units. That needs the earlier settlement's rows, so
  // 4000001 has to be rolled up before this one.
  reports.emplace_back("4000002", report({
      "4000002\t2026/06/26 10:00:00 UTC\t2026/07/10 10:00:00 UTC\t2026/07/12 10:00:00 UTC\t-2000\tJPY\t\t\t\t\t\t\t\t\t\t\t\t",
      "4000002\t\t\t\t\t\tRefund\to9\tItemPrice\tPrincipal\t-2000\t2026/06/30\t\t\tid-9\tSKU-9\t\t",
  }));
  store::testing::TempDb other;
  SQLite::Database by_file(store::open_db(other.path(), [](const std::string&) {}));
  for (const auto& [sid, text] : reports) {
    ingest::SettlementReport r{std::string(text)};
    ingest::ingest_file(by_file, "file:" + sid, r, {});
  }
  // Makes sure the reference database really holds the derived quantity; otherwise both databases
  // could agree on a missing one.
  ASSERT_EQ(rows(by_file, "SELECT quantity FROM acct_txn WHERE src_ref = '4000002' AND txn_type = '返金'"), "2");

  // The block drops and rebuilds an index inside the caller's transaction, so the transaction is
  // opened before the block is made and committed only after finish(). IMMEDIATE takes the write
  // lock at once instead of at the first write.
  con.exec("BEGIN IMMEDIATE");
  {
    ingest::SettlementBlock block(con, log);
    ASSERT_TRUE(block.deferred());
    EXPECT_EQ(order_index_sql(con), "");
    {
      // The inner block finds the index already gone and defers nothing. Its end must not end the
      // outer block's waiting either, which the empty acct_txn after the loop confirms.
      ingest::SettlementBlock inner(con, log);  // the outer block has the index
      EXPECT_FALSE(inner.deferred());
    }
    for (const auto& [sid, text] : reports) {
      ingest::SettlementReport r{std::string(text)};
      EXPECT_EQ(ingest::ingest_file(con, "file:" + sid, r, log).settlement_id, sid);
    }
    EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM acct_txn"), "0");  // the roll-ups wait for the index
    block.finish();
    EXPECT_FALSE(block.deferred());
  }
  con.exec("COMMIT");
  EXPECT_EQ(contents(con), contents(by_file));
  // Stricter than the comparison above: it covers every column, txn_id included, over all
  // settlements together, so finish() must have rolled them up in the order in which they were
  // stored.
  EXPECT_EQ(rows(con, "SELECT * FROM acct_txn ORDER BY txn_id"), rows(by_file, "SELECT * FROM acct_txn ORDER BY txn_id"));
  EXPECT_EQ(order_index_sql(con), order_index_sql(by_file));
  EXPECT_NE(order_index_sql(con), "");
  // The check also compares each index with its table, so an index rebuilt with lines missing
  // would show here, which an equal definition alone cannot rule out.
  EXPECT_EQ(rows(con, "PRAGMA integrity_check"), "ok");
}

// A block that is rolled back leaves the index as it was and nothing waiting; one over a table of
// a block's worth of lines keeps the index and rolls each settlement up as it is stored.
TEST_F(SettlementStore, ABlockKeepsTheOrderIndexWhenRolledBackOrOverManyLines) {
  const std::string index = order_index_sql(con);
  ASSERT_NE(index, "");
  con.exec("BEGIN IMMEDIATE");
  {
    ingest::SettlementBlock block(con, log);
    ASSERT_TRUE(block.deferred());
    ingest::SettlementReport r(core::decode_report(files[0].bytes));
    ingest::ingest_file(con, "file:" + files[0].settlement_id, r, log);
  }
  con.exec("ROLLBACK");
  // The block ends without finish(), and it is the rollback that brings the index back, because
  // SQLite undoes schema changes together with the rows.
  EXPECT_EQ(order_index_sql(con), index);
  EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM settlement_line"), "0");

  // Writes exactly DEFER_BELOW lines, numbered 1 to 120,000. The index is left out only below that
  // count, so this is the first size at which the block keeps it.
  con.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                       "INSERT INTO settlement_line (settlement_id, seq, transaction_type, order_id, amount) "
                       "SELECT '1', i, 'Order', 'o-' || i, 1 FROM n",
                       ingest::SettlementBlock::DEFER_BELOW));
  con.exec("BEGIN IMMEDIATE");
  {
    ingest::SettlementBlock block(con, log);
    EXPECT_FALSE(block.deferred());
    ingest::SettlementReport r(core::decode_report(files[0].bytes));
    ingest::ingest_file(con, "file:" + files[0].settlement_id, r, log);
    // The accounting rows are there before finish(), so nothing waited; finish() is still called
    // afterwards and must leave the existing index as it is.
    EXPECT_NE(rows(con, "SELECT COUNT(*) FROM acct_txn WHERE src_ref = '" + files[0].settlement_id + "'"), "0");
    block.finish();
  }
  con.exec("COMMIT");
  EXPECT_EQ(order_index_sql(con), index);
}

TEST_F(SettlementApi, FilesAndTheApiStoreTheSameAndARepeatRunFetchesNothing) {
  auto ids = fakes::add_settlements(reports, files);
  auto r = run();
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_EQ(r.excluded, 1u);
  EXPECT_EQ(r.costs, 6u);
  // The offset check covers the run as a whole: the first settlement's shipping promotion is
  // offset and the second's is not, so 1 of 2 is named.
  EXPECT_EQ(r.warn, std::vector<std::string>{"Promotion/Shipping が相殺されない 1/2件（-350円）"});
  EXPECT_EQ(logged.front(), "支払明細 3本 中 3本を取り込みます");
  EXPECT_EQ(reports.count(fakes::ReportRoute::download), 3u);
  for (const auto& id : ids)
    EXPECT_EQ(rows(con, "SELECT persisted FROM settlement_processed WHERE settlement_report_id = '" + id + "'"), "1");
  EXPECT_TRUE(ingest::get_mark(con, ingest::STATE_KEY));

  store::testing::TempDb other;
  SQLite::Database by_file(store::open_db(other.path(), [](const std::string&) {}));
  for (const auto& f : files) {
    ingest::SettlementReport report(core::decode_report(f.bytes));
    ingest::ingest_file(by_file, "file:" + f.settlement_id, report, {});
  }
  EXPECT_EQ(contents(con), contents(by_file));

  logged.clear();
  reports.clear_log();
  // With no unprocessed report in the list there is nothing to choose, not even a partner, so the
  // run ends before it asks for a document.
  auto again = run();
  EXPECT_EQ(again.rows, 0u);
  EXPECT_EQ(again.costs, 0u);
  EXPECT_EQ(reports.count(fakes::ReportRoute::document), 0u);
  EXPECT_EQ(logged, (std::vector<std::string>{"支払明細 3本 中 0本を取り込みます（処理済み 3本は飛ばす）",
                                              "  新しい支払明細はありません"}));
}

TEST_F(SettlementApi, AProcessedPartnerKeepsItsFirstDay) {
  auto first = fakes::add_settlements(reports, {files[0], files[1]});
  run();
  // The value 1 is a marker no settlement gives. The next run takes the new report and the
  // processed second one, whose start day, the 15th, is the floor; if the marker is still there,
  // that day was not written. The 29th lies after the floor and is worked out again to 100 each.
  con.exec("UPDATE promo_cost_daily SET amount = 1 WHERE biz_date = '2026-05-15'");
  fakes::add_settlements(reports, {files[2]});
  logged.clear();
  auto r = run();
  EXPECT_EQ(logged.front(), "支払明細 3本 中 2本を取り込みます（処理済み 1本は飛ばす）");
  EXPECT_TRUE(logged_line("  2026-05-15 以前は前回の値を残します（締めの境目のため）"));
  EXPECT_EQ(rows(con, "SELECT amount FROM promo_cost_daily WHERE biz_date = '2026-05-15' ORDER BY 1"), "1.0;1.0");
  EXPECT_EQ(rows(con, "SELECT amount FROM promo_cost_daily WHERE biz_date = '2026-05-29' ORDER BY 1"), "100.0;100.0");
  EXPECT_EQ(r.skipped, 0u);
}

TEST_F(SettlementApi, ReportsWithoutADocumentOrWithoutSettlementIdsAreTriedAgain) {
  // The newest has no download address; a second report has no settlement id on any line.
  std::string nameless = files[1].text;
  // Each pass removes one more occurrence of the id, so the loop ends when none is left; the lines
  // keep their tabs and their other cells.
  for (size_t p; (p = nameless.find("1000002")) != std::string::npos;) nameless.replace(p, 7, "");
  fakes::FakeReportSpec spec;
  spec.document = fakes::to_cp932(nameless);
  spec.data_start = files[1].data_start;
  const std::string lost = reports.add_report(std::string(ingest::SETTLEMENT), spec);
  // An empty document (header only) is warned about and tried again too.
  spec.document = files[1].text.substr(0, files[1].text.find('\n') + 1);
  spec.data_start = files[2].data_start;
  const std::string empty = reports.add_report(std::string(ingest::SETTLEMENT), spec);
  auto ids = fakes::add_settlements(reports, {files[0], files[2]}, /*no_url_last=*/true);
  auto r = run();
  // One report without a document and two that were fetched but gave no lines to store. All three
  // count as skipped, though the log names the two causes on separate lines.
  EXPECT_EQ(r.skipped, 3u);
  EXPECT_TRUE(logged_line("  [警告] settlement-id が無いので明細行を残せませんでした"));
  EXPECT_TRUE(logged_line("  [警告] 支払明細に行が無いので明細行を残せませんでした"));
  EXPECT_TRUE(logged_line("  （期限切れ等で取得できなかった明細 1本）"));
  EXPECT_TRUE(logged_line("  （取得しても保存できなかった明細 2本）"));
  // The fetch mark is withheld while a report is still to be had, so the list does not pass for
  // completely read.
  EXPECT_FALSE(ingest::get_mark(con, ingest::STATE_KEY));
  EXPECT_EQ(rows(con, "SELECT persisted FROM settlement_processed WHERE settlement_report_id = '" + ids[0] + "'"), "1");
  EXPECT_EQ(rows(con, "SELECT persisted FROM settlement_processed WHERE settlement_report_id = '" + lost + "'"), "0");
  EXPECT_EQ(rows(con, "SELECT persisted FROM settlement_processed WHERE settlement_report_id = '" + empty + "'"), "0");
  // The two reports fetched in vain have a row with persisted 0, while the one without a download
  // address has none. Either way the report counts as unprocessed in the next run.
  EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM settlement_processed"), "3");
  // The unstored copy of 1000002 writes no cost cells: the shared 15th holds 1000001's coupon only.
  EXPECT_EQ(rows(con, "SELECT amount FROM promo_cost_daily WHERE biz_date = '2026-05-15' AND kind = 'coupon'"),
            "110.0");

  // All are asked for again, with the stored one before them as the partner.
  reports.clear_log();
  logged.clear();
  run();
  // The stored report comes first by start time and is picked as the partner, the other three
  // follow it, so 4 of 4 are taken and the line names none as skipped.
  EXPECT_EQ(logged.front(), "支払明細 4本 中 4本を取り込みます");
  EXPECT_EQ(reports.count(fakes::ReportRoute::document), 4u);
}

TEST_F(SettlementApi, AReportWithARefusedNumberWaitsWhileTheOthersGoOn) {
  std::string bad = files[1].text;
  const size_t at = bad.find("\t-350\t");  // any amount of a line
  ASSERT_NE(at, std::string::npos);
  // Both texts are six characters long, tabs included, so only this one amount changes and the
  // neighbouring cells stay in place.
  bad.replace(at, 6, "\t1e11\t");
  fakes::FakeReportSpec spec;
  spec.document = fakes::to_cp932(bad);
  spec.data_start = files[1].data_start;
  const std::string refused = reports.add_report(std::string(ingest::SETTLEMENT), spec);
  auto ids = fakes::add_settlements(reports, {files[0], files[2]});
  auto r = run();
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_TRUE(logged_line(fmt::format("  [警告] 支払明細 {} を保存できませんでした（数字として読めません: '1e11'）", refused)));
  EXPECT_TRUE(logged_line("  （取得しても保存できなかった明細 1本）"));
  EXPECT_EQ(rows(con, "SELECT settlement_id FROM settlement_header ORDER BY 1"), "1000001;1000003");
  EXPECT_EQ(rows(con, "SELECT settlement_report_id, persisted FROM settlement_processed ORDER BY persisted, 1"),
            fmt::format("{}|0;{}|1;{}|1", refused, ids[0], ids[1]));
  EXPECT_EQ(rows(con, "SELECT amount FROM promo_cost_daily WHERE biz_date = '2026-05-15' AND kind = 'coupon'"),
            "110.0");
  EXPECT_FALSE(ingest::get_mark(con, ingest::STATE_KEY));

  // The next run asks for it again.
  reports.clear_log();
  logged.clear();
  run();
  // The refused report is the first unprocessed one. The stored report before it comes along as
  // the partner and the stored one after it is read again, because everything after the first
  // unprocessed report is taken.
  EXPECT_EQ(logged.front(), "支払明細 3本 中 3本を取り込みます");
}

// The V2 flat file as Amazon writes it: 24 names, and rows that end at their last non-empty cell
// (an empty promotion-id gets no tab).
constexpr const char* V2_NAMES[] = {
    "settlement-id", "settlement-start-date", "settlement-end-date", "deposit-date", "total-amount", "currency",
    "transaction-type", "order-id", "merchant-order-id", "adjustment-id", "shipment-id", "marketplace-name",
    "amount-type", "amount-description", "amount", "fulfillment-id", "posted-date", "posted-date-time",
    "order-item-code", "merchant-order-item-id", "merchant-adjustment-item-id", "sku", "quantity-purchased",
    "promotion-id"};
// Cells are given by column name, and a name that is not in V2_NAMES is dropped without notice. A
// line with a SKU but neither quantity nor promotion ends at its 22nd cell, and the summary row at
// its sixth, the currency.
std::string v2_row(const std::map<std::string, std::string>& cells) {
  std::vector<std::string> c;
  for (const char* n : V2_NAMES) c.push_back(cells.count(n) ? cells.at(n) : "");
  while (c.size() > 1 && c.back().empty()) c.pop_back();
  std::string out;
  for (size_t i = 0; i < c.size(); ++i) out += (i ? "\t" : "") + c[i];
  return out;
}

TEST_F(SettlementApi, RowsShortOfTheirEmptyLastCellsAreReadAndALossIsAWarning) {
  std::string header;
  for (const char* n : V2_NAMES) header += (header.empty() ? "" : "\t") + std::string(n);
  const auto line = [](std::string tt, std::string at, std::string ad, std::string amount, std::string posted,
                       std::string sku = "", std::string promo = "") {
    return v2_row({{"settlement-id", "5001"}, {"transaction-type", tt}, {"order-id", "249-1"},
                   {"marketplace-name", "Amazon.co.jp"}, {"amount-type", at}, {"amount-description", ad},
                   {"amount", amount}, {"posted-date", posted.substr(0, 10)}, {"posted-date-time", posted + " UTC"},
                   {"sku", sku}, {"promotion-id", promo}});
  };
  // A sale at 05:12 in Japan, posted on the UTC day before.
  const std::string sale = "2026-10-31 20:12:34";
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // after the summary row, whose total-amount is 1607
    const char* start;               // settlement-start-date
    size_t stored;
    std::vector<std::string> warn;
  } cases[] = {
      {"a Liquidations line and a sale's lines that end after their SKU",
       {line("Order", "ItemPrice", "Principal", "1000", sale, "S1"),
        line("Order", "Promotion", "Principal", "-33", sale, "S1", "PLM-1"),
        line("Liquidations", "Liquidations", "LiquidationsRevenue", "640", "2026-11-02 01:00:00", "S2")},
       "2026-10-25 10:00:00 UTC", 3, {}},
      {"a line that ends before its amount, and a start date in no style",
       {line("Order", "ItemPrice", "Principal", "1000", sale, "S1"),
        line("Order", "Promotion", "Principal", "-33", sale, "S1", "PLM-1"),
        "5001\t\t\t\t\t\tLiquidations\t249-1\t\t\t\tAmazon.co.jp\tLiquidations\tLiquidationsRevenue"},
       "25/10/2026", 2,
       {"決済 5001 の 1行は列が足りないので読めませんでした（5行目ほか）",
        "決済 5001 の日付を読めません: settlement-start-date = 「25/10/2026」",
        "決済 5001 の明細 2行の合計 967円 が振込額 1,607円 と合いません"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lines end in CR LF. As a short row ends at its last filled cell, a CR left in place
    // would become part of a SKU or promotion id.
    std::string text = header + "\r\n" +
                       v2_row({{"settlement-id", "5001"}, {"settlement-start-date", c.start},
                               {"settlement-end-date", "2026-11-08 10:00:00 UTC"},
                               {"deposit-date", "2026-11-10 10:00:00 UTC"}, {"total-amount", "1607"},
                               {"currency", "JPY"}}) + "\r\n";
    for (const auto& l : c.lines) text += l + "\r\n";
    // Each case gets its own database and service, because the same settlement id is used in both
    // and a stored report would change what the next run picks.
    store::testing::TempDb t;
    SQLite::Database db(store::open_db(t.path(), [](const std::string&) {}));
    fakes::FakeReports fake;
    fakes::FakeReportSpec spec;
    spec.document = fakes::to_cp932(text);
    spec.data_start = "2026-10-25T10:00:00+00:00";
    fake.add_report(std::string(ingest::SETTLEMENT), spec);
    ingest::ReportClient cl{fake.base(), "A1VC38T7YXB528",
                            [] { return core::HttpHeaders{{"x-amz-access-token", "token"}}; }, {}, &clock};
    auto r = ingest::ingest(db, cl, log);
    EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM settlement_line"), std::to_string(c.stored));
    EXPECT_EQ(r.warn, c.warn);
    // The number of warnings is stored with the processed report, so it must match what the run
    // returned.
    EXPECT_EQ(rows(db, "SELECT warn_count FROM settlement_processed"), std::to_string(c.warn.size()));
    // The sale's coupon is on the sale's Japan day, with its line.
    EXPECT_EQ(rows(db, "SELECT biz_date, amount FROM promo_cost_daily"), "2026-11-01|33.0");
    EXPECT_EQ(rows(db, "SELECT DISTINCT posted_biz_date FROM settlement_line WHERE sku = 'S1'"), "2026-11-01");
  }
}

TEST_F(SettlementApi, ADocumentInUtf8WithAByteOrderMarkIsReadWhole) {
  fakes::FakeReportSpec spec;
  // If the mark were kept, it would become part of the first column name and settlement-id would
  // not be found. The text behind it is UTF-8, so reading it as CP932 would garble the Japanese
  // description checked below.
  spec.document = "\xEF\xBB\xBF" + files[0].text;
  spec.data_start = files[0].data_start;
  reports.add_report(std::string(ingest::SETTLEMENT), spec);
  auto r = run();
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_EQ(rows(con, "SELECT settlement_id, currency FROM settlement_header"), "1000001|JPY");
  EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM settlement_line WHERE amount_description = '未知の調整～①'"), "1");
}

TEST_F(SettlementApi, ADryRunWritesNothing) {
  fakes::add_settlements(reports, files);
  auto r = run(/*dry=*/true);
  // The reports are still fetched and counted in a dry run. The five table counts are added up,
  // and since none can be negative, a total of 0 means that each is empty, the fetch mark's table
  // included.
  EXPECT_GT(r.rows, 0u);
  EXPECT_TRUE(logged_line("（--dry-run のため書き込みません）"));
  EXPECT_EQ(rows(con, "SELECT (SELECT COUNT(*) FROM settlement_line) + (SELECT COUNT(*) FROM settlement_processed) + "
                      "(SELECT COUNT(*) FROM promo_cost_daily) + (SELECT COUNT(*) FROM acct_txn) + "
                      "(SELECT COUNT(*) FROM fetch_state)"),
            "0");
}

}  // namespace
