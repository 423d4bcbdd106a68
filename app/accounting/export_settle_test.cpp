// Settlement-period exports on a real database and real files: the states and labels of the
// list, the marks of settlements entered by hand, the build of a selection, and the write as
// one unit with its ledger rows (every file read back by the independent reader).
#include "app/accounting/export_settle.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/accounting/export_common.hpp"
#include "app/core/errors.hpp"
#include "app/platform/clock.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"
#include "tests/support/acct_rows.hpp"
#include "tests/support/read_journal.hpp"

namespace {

namespace ac = accounting;
namespace st = accounting::settle;
using ac::json;
namespace fs = std::filesystem;

// 2026-09-26 12:00 JST.
const platform::SysTime NOON_0926 = platform::SysTime(std::chrono::seconds(1'790'391'600));

// Turns a refusal into text that can be compared: a core::UserError gives its sentence, and no
// exception gives the marker "(no refusal)", so a missing refusal shows up in the failed
// comparison. Exceptions of other types pass through and fail the test.
std::string user_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::UserError& e) {
    return e.what();
  }
  return "(no refusal)";
}

// Gives a test its own database, export folder and clock. The member order matters: con opens the
// path of tmp and scoped holds the address of clock, so each follows what it needs, and the
// connection closes before tmp is destroyed. The clock stands at NOON_0926, which fixes "today"
// and the dates in labels and file names.
struct Books {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  fs::path out = tmp.path().parent_path() / "export";
  platform::FakeClock clock{NOON_0926};
  platform::ScopedClock scoped{&clock};

  // A settlement report header and one taxed sale of `gross` (10 % inside) paid by it.
  void settlement(const std::string& sid, const std::string& start, const std::string& end,
                  std::optional<std::string> deposit, double gross, std::optional<double> total = {},
                  double tax_share = 1.0 / 11) {
    // The header's total falls back to gross, so header and transactions agree by default. A test
    // passes another total to open a gap between the two.
    SQLite::Statement h(con,
                        "INSERT INTO settlement_header (settlement_id, start_date, end_date, deposit_date, total_amount, "
                        "fetched_at) VALUES (?, ?, ?, ?, ?, 'x')");
    h.bind(1, sid);
    h.bind(2, start);
    h.bind(3, end);
    // A missing deposit is bound as SQL NULL, which the list shows as not yet paid and not
    // markable.
    if (deposit)
      h.bind(4, *deposit);
    else
      h.bind(4);
    h.bind(5, total.value_or(gross));
    h.exec();
    // The sale is dated on the closing day, so it belongs to the month of the end date even when
    // the period began a month earlier.
    sale(sid, end, gross, tax_share);
  }
  // Splits the amount into price and tax by the given share: 1100 at 1/11 becomes 1000 and 100, a
  // 10 % rate. pay_sid ties the row to its settlement, so a further call with the same sid adds a
  // late sale or a refund while the header keeps its total.
  void sale(const std::string& sid, const std::string& day, double gross, double tax_share = 1.0 / 11) {
    SQLite::Statement t(con,
                        "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, sku, quantity, m_principal, "
                        "m_principal_tax, m_total, pay_sid) VALUES ('api', 'f', ?, ?, '注文', 'A', 1, ?, ?, ?, ?)");
    t.bind(1, day.substr(0, 7));
    t.bind(2, day);
    t.bind(3, gross - gross * tax_share);
    t.bind(4, gross * tax_share);
    t.bind(5, gross);
    t.bind(6, sid);
    t.exec();
  }
  // Saving an empty object changes no account but records the map as confirmed. Without that a
  // build reports map_unsaved. The confirmation holds for one package.
  void confirm_map(const std::string& sw = "freee") { ac::save_map(con, sw, json::object()); }
  long long count(const std::string& sql) { return sorimo_test::count_of(con, sql); }
  std::size_t files() { return sorimo_test::files_in(out); }
  // A settlement missing from the list gives JSON null, and a field read from that null is null
  // too, so the caller's expectation fails with a value to show instead of an exception.
  json row_of(const json& list, const std::string& sid) {
    for (const auto& r : list["rows"])
      if (r["sid"] == sid) return r;
    return nullptr;
  }
};

TEST(SettleRules, ReferencesLabelsAndStates) {
  EXPECT_EQ(st::settlement_ref("12345678901"), "PLS-12345678901");
  EXPECT_EQ(st::settlement_ref("12345678901").size(), 15u);
  // With 20 digits the dashed form would take 24 characters. The dash is dropped and the last 17
  // digits follow PLS, which makes 20, so the leading digits 123 are lost.
  EXPECT_EQ(st::settlement_ref("12345678901234567890"), "PLS45678901234567890");

  ac::SettlementMeta m;
  m.sid = "77";
  // With neither date known, the settlement number stands in for the period.
  EXPECT_EQ(st::label_of(m), "締め（決済番号 77）");
  m.start = "2026-01-03";
  // The end date may carry a time of day; the label uses its day alone.
  m.end = "2026-01-17T12:00:00+00:00";
  EXPECT_EQ(st::label_of(m), "締め 1/3〜1/17");
  m.period_est = true;
  // A missing start leaves its side of the range blank, and an estimated period says so at the
  // end.
  m.start.reset();
  EXPECT_EQ(st::label_of(m), "締め 〜1/17（推定）");

  struct Case {
    const char* what;
    std::optional<std::string> deposit;
    const char* how;  // ledger row's how, or ""
    std::string state;
    bool markable;
  };
  const Case cases[] = {
      {"deposit today", "2026-09-26", "", "todo", true},
      {"deposit tomorrow", "2026-09-27", "", "unpaid", true},
      {"no deposit", std::nullopt, "", "unpaid", false},
      {"written", "2026-09-01", "file", "done_file", false},
      {"entered by hand", std::nullopt, "manual", "done_manual", false},
  };
  for (const auto& c : cases) {
    m.deposit = c.deposit;
    st::LogRows log;
    // The ledger rows are keyed by settlement number, so this key must equal the m.sid set above.
    // An empty how leaves the ledger empty.
    if (*c.how) log["77"] = st::LogRow{c.how, "2026-09-25T16:00:00+00:00", "PLS-77", 1, std::nullopt};
    const std::string s = st::state_of(m, log, "2026-09-26");
    EXPECT_EQ(s, c.state) << c.what;
    // The state alone does not decide this: two cases share unpaid and differ in whether a deposit
    // date is known.
    EXPECT_EQ(st::markable(s, m), c.markable) << c.what;
  }
  // 16:00 UTC on the 25th is 01:00 on the 26th in Japan, hence 9/26 in the label.
  st::LogRow row{"file", "2026-09-25T16:00:00+00:00", "PLS-77", 1, std::nullopt};
  EXPECT_EQ(st::state_label("done_file", &row), "書き出し済み（9/26）");  // Japan time
  // A time that cannot be read drops the date from the label and keeps the rest.
  row.written_at = "yesterday";
  EXPECT_EQ(st::state_label("done_file", &row), "書き出し済み");
  EXPECT_EQ(st::state_label("unpaid"), "入金前");
}

// Four settlements in a row: 101 is written to a file, 102 and 103 are open, 104 has no deposit.
// Pressing 103 has to mark 102 as well, and the caller passes the rows it saw so that an outdated
// page is refused.
TEST(SettleList, MarksFromTheTopDownToThePressedRow) {
  Books b;
  b.settlement("101", "2026-01-01", "2026-01-10", "2026-01-12", 1100);
  b.settlement("102", "2026-01-10", "2026-01-24", "2026-01-26", 2200);
  b.settlement("103", "2026-01-24", "2026-02-07", "2026-02-09", 3300);
  b.settlement("104", "2026-02-07", "2026-02-21", std::nullopt, 4400);
  b.confirm_map();
  // The build is the preview, and its digest goes back into write as proof of what was seen.
  const json pre = st::build(b.con, "freee", 2026, {"101"});
  ASSERT_TRUE(pre["blocks"].empty()) << pre["blocks"].dump();
  st::write(b.con, "freee", 2026, {"101"}, pre["digest"].get<std::string>(), b.out);

  const json list = st::settlement_states(b.con, "freee", 2026);
  EXPECT_EQ(list["first_time"], false);
  // This is the closing day of 101, not the day it was written.
  EXPECT_EQ(list["last_done"], "2026-01-10");
  EXPECT_EQ(b.row_of(list, "101")["state_label"], "書き出し済み（9/26）");
  EXPECT_EQ(b.row_of(list, "104")["markable"], false);

  // Refusals change nothing.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"102"}, std::string(st::LIST_CHANGED)},
      {{"101", "102", "103"}, std::string(st::LIST_CHANGED)},
  };
  // The rows to mark are 102 and 103. The first selection leaves out 103 and the second still
  // holds 101, which is already written, so both count as a changed list. Naming seen in the
  // capture makes an ordinary reference out of the structured binding.
  for (const auto& [seen, text] : refused)
    EXPECT_EQ(user_error([&, &seen = seen] { st::mark_manual(b.con, "freee", 2026, "103", seen); }), text);
  // Here the seen rows reach down to 104, so the refusal comes from the state of 104 and names it.
  EXPECT_EQ(user_error([&] { st::mark_manual(b.con, "freee", 2026, "104", {"102", "103", "104"}); }),
            "締め 2/7〜2/21 は「入金前」なので、入力済みにはできません");
  EXPECT_EQ(user_error([&] { st::mark_manual(b.con, "freee", 2026, "999", {}); }), st::NOT_IN_YEAR);
  // The one ledger row is that of 101, written above.
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM acct_export_log"), 1);

  // The seen rows are compared without regard to order; the answer lists them by period.
  const json marked = st::mark_manual(b.con, "freee", 2026, "103", {"103", "102"});
  EXPECT_EQ(marked["marked"], 2);
  EXPECT_EQ(marked["sids"], json::array({"102", "103"}));
  // A mark by hand keeps the reference, dates and amount that a written settlement would have, but
  // has no file, no lines and an empty hash. Its month comes from the closing day: 2/7 gives
  // 2026-02 although the period began in January.
  SQLite::Statement q(b.con,
                      "SELECT ref_number, ym, issue_date, amount, n_lines, journal_sha256, file IS NULL, how FROM "
                      "acct_export_log WHERE settlement_id = '103'");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "PLS-103");
  EXPECT_EQ(q.getColumn(1).getString(), "2026-02");
  EXPECT_EQ(q.getColumn(2).getString(), "2026/02/07");
  EXPECT_EQ(q.getColumn(3).getInt64(), 3300);
  EXPECT_EQ(q.getColumn(4).getInt64(), 0);
  EXPECT_EQ(q.getColumn(5).getString(), "");
  EXPECT_EQ(q.getColumn(6).getInt(), 1);
  EXPECT_EQ(q.getColumn(7).getString(), "manual");
  EXPECT_EQ(b.row_of(st::settlement_states(b.con, "freee", 2026), "103")["state_label"], "入力済み（手入力）");
}

// The closing day decides the fiscal year, so 201 belongs to 2025 although its money arrived in
// 2026.
TEST(SettleList, BehindPreviousYearAndChangedAmounts) {
  Books b;
  b.settlement("201", "2025-12-20", "2025-12-31", "2026-01-02", 1100);  // closes in fiscal 2025
  b.settlement("202", "2026-01-01", "2026-01-10", "2026-01-12", 2200);
  b.settlement("203", "2026-01-10", "2026-01-24", "2026-01-26", 3300);
  b.confirm_map();
  json list = st::settlement_states(b.con, "freee", 2026);
  // The ledger is still empty for this package. prev_todo counts 201, which waits in the year
  // before and is not among the rows of 2026.
  EXPECT_EQ(list["first_time"], true);
  EXPECT_EQ(list["prev_todo"], 1);
  EXPECT_EQ(list["years"], json::array({2026, 2025}));
  EXPECT_EQ(list["rows"].size(), 2u);

  // 12/31 closing paid on 1/2: the earlier year, dated 12/31.
  const json last_year = st::build(b.con, "freee", 2025, {"201"});
  ASSERT_EQ(last_year["deals"].size(), 1u);
  EXPECT_EQ(last_year["deals"][0]["issue"], "2025/12/31");
  EXPECT_EQ(last_year["deals"][0]["due"], "2026/01/02");
  ASSERT_FALSE(last_year["warnings"].empty());
  // rfind with position 0 tests for a leading text, so the rest of the sentence may change without
  // breaking the test.
  EXPECT_EQ(last_year["warnings"][0].get<std::string>().rfind("ぺるかろで書き出す前にfreeeへ", 0), 0u);

  // Writing 203 while 202 is still open is allowed, and it is what puts 202 behind.
  const json pre = st::build(b.con, "freee", 2026, {"203"});
  st::write(b.con, "freee", 2026, {"203"}, pre["digest"].get<std::string>(), b.out);
  b.sale("203", "2026-01-20", 110);  // a late row of a written settlement
  list = st::settlement_states(b.con, "freee", 2026);
  EXPECT_EQ(b.row_of(list, "202")["behind"], true);
  // The ledger keeps the 3300 that was written, and the transactions now add up to 3300 + 110 =
  // 3410.
  EXPECT_EQ(b.row_of(list, "203")["changed"], (json{{"was", 3300}, {"now", 3410}}));
  // A settlement older than one already done brings a warning in its preview.
  const json again = st::build(b.con, "freee", 2026, {"202"});
  ASSERT_FALSE(again["warnings"].empty());
  EXPECT_EQ(again["warnings"][0].get<std::string>().rfind("締め 1/1〜1/10 は、書き出し済み・入力済みの締め期間より前", 0), 0u);
}

// Each settlement here is set up to meet one obstacle, except 301, which is in order. 399 closes
// in 2027 and serves as a number outside the year.
TEST(SettleBuild, SelectionAndBlocks) {
  Books b;
  b.settlement("301", "2026-03-01", "2026-03-14", "2026-03-16", 1100);
  b.settlement("302", "2026-03-14", "2026-03-28", "2026-10-01", 2200);  // paid after today
  b.settlement("303", "2026-03-28", "2026-04-11", "2026-04-13", 3300, 3400);  // report total differs
  b.settlement("304", "2026-04-11", "2026-04-25", "2026-04-27", -500);
  // A share of 0.03 splits 1000 into 970 and 30, about 3.1 %, which is neither 8 % nor 10 %.
  b.settlement("305", "2026-04-25", "2026-05-09", "2026-05-11", 1000, {}, 0.03);  // a rate no rule decides
  b.settlement("306", "2026-05-09", "2026-05-23", "2026-05-25", 1100, 0);
  b.sale("306", "2026-05-20", -1100);  // a refund takes it to exactly 0
  b.settlement("399", "2027-01-01", "2027-01-14", "2027-01-16", 1100);
  // An old settlement of the transaction file: no report, its payout found by amount.
  b.sale("307", "2026-06-01", 1100);
  b.con.exec("INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, m_other, m_total, settlement_id, pay_sid) "
             "VALUES ('api', 'f', '2026-06', '2026-06-03', '振込み', -1100, -1100, '307', '307')");

  // A number given twice makes one deal. The map is not confirmed yet, so the deal is built and
  // the block is reported beside it.
  json once = st::build(b.con, "freee", 2026, {"301", "301"});
  ASSERT_EQ(once["deals"].size(), 1u);
  EXPECT_EQ(once["deals"][0]["ref"], "PLS-301");
  EXPECT_EQ(once["blocks"][0]["code"], "map_unsaved");
  // One number from outside the year refuses the whole selection with an exception, while
  // obstacles of a known settlement come back as blocks.
  EXPECT_EQ(user_error([&] { st::build(b.con, "freee", 2026, {"301", "399"}); }), "その年度に無い締めです（決済番号 399）");
  b.confirm_map();
  EXPECT_EQ(st::build(b.con, "freee", 2026, {})["blocks"][0]["code"], "none");

  struct Case {
    const char* sid;
    std::vector<std::string> codes;
    std::string last_text;  // of the last code listed
  };
  const Case cases[] = {
      {"301", {}, ""},
      {"302", {"unpaid"}, "締め 3/14〜3/28 はまだ入金されていないので書き出せません"},
      {"303", {"header_gap"}, "締め 3/28〜4/11 の取引の合計 3,300円 が入金額 3,400円 と合いません（まだ締めに入っていない取引があります）"},
      {"304", {"total_le_0"}, "締め 4/11〜4/25 の確定額が -500円 です。freeeには合計が0円以下の取引を作れません（手で入れてください）"},
      {"306", {"total_le_0"}, "締め 5/9〜5/23 の確定額が 0円 です。freeeには合計が0円以下の取引を作れません（手で入れてください）"},
      {"307", {"no_date"}, "締め（決済番号 307） の締め日が取れません"},
      {"305", {"identity_gap", "unsnapped"}, "締め 4/25〜5/9 に税率を決められない売上が 1件（+1,000円）あり、税率別の売上の行に入れられません。合わない帳簿になるので書き出しません"},
  };
  for (const auto& c : cases) {
    const json built = st::build(b.con, "freee", 2026, {c.sid});
    std::vector<std::string> codes;
    for (const auto& bl : built["blocks"]) codes.push_back(bl["code"]);
    // The package's own checks may follow the deal's.
    codes.resize(std::min(codes.size(), c.codes.size()));
    // The leading codes are compared in order, so for 305 identity_gap has to come before
    // unsnapped.
    EXPECT_EQ(codes, c.codes) << c.sid << " " << built["blocks"].dump();
    // The size check keeps the index inside the list when fewer blocks came back than expected.
    if (!c.last_text.empty() && built["blocks"].size() >= c.codes.size()) {
      EXPECT_EQ(built["blocks"][c.codes.size() - 1]["text"], c.last_text) << c.sid;
    }
  }
  // Its way on: entered by hand and marked from the block, or the month written by month.
  const json old = st::build(b.con, "freee", 2026, {"307"});
  ASSERT_FALSE(old["blocks"].empty());
  EXPECT_EQ(old["blocks"][0]["sid"], "307");
  EXPECT_EQ(old["blocks"][0]["fix"],
            "この締めは決済レポートが無いので、締め日で書き出せません。freeeへ手で入れてから［ここまで入力済みにする］を押すか、"
            "その月を「月ごと」で書き出してください");
  // There is no report for 307, but the transfer row dated 2026-06-03 supplies its deposit, which
  // is enough to mark it.
  EXPECT_EQ(b.row_of(st::settlement_states(b.con, "freee", 2026), "307")["markable"], true);

  const json good = st::build(b.con, "freee", 2026, {"301"});
  EXPECT_EQ(good["total"], 1100);
  EXPECT_EQ(good["unit"], "settlement");
  ASSERT_EQ(good["deals"].size(), 1u);
  // The deal is dated on the closing day and falls due on the deposit day.
  EXPECT_EQ(good["deals"][0]["issue"], "2026/03/14");
  EXPECT_EQ(good["deals"][0]["due"], "2026/03/16");
  // The deal covers one whole settlement, so no change in receivables is left to book.
  for (const auto& r : good["deals"][0]["rows"]) EXPECT_NE(r["key"], "receivable");
}

TEST(SettleWrite, OneUnitWithItsLedgerRows) {
  Books b;
  b.settlement("401", "2026-01-10", "2026-01-24", "2026-01-26", 1100);
  b.settlement("402", "2026-01-24", "2026-02-07", "2026-02-09", 2200);
  b.confirm_map();
  const json pre = st::build(b.con, "freee", 2026, {"402", "401"});
  const std::string dg = pre["digest"];
  // 64 characters is the length of a SHA-256 written in hex.
  EXPECT_EQ(dg.size(), 64u);

  // A partner changed after the preview: refused, nothing written.
  store::set_setting(b.con, "freee_partner", "アマゾンジャパン");
  // write builds the selection anew and compares digests before it touches the disk or the ledger.
  EXPECT_EQ(user_error([&] { st::write(b.con, "freee", 2026, {"401", "402"}, dg, b.out); }), st::DIGEST_CHANGED);
  EXPECT_EQ(b.files(), 0u);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM acct_export_log"), 0);
  // So is a deal that changed after the preview (a late sale of 401).
  const std::string seen = st::build(b.con, "freee", 2026, {"401", "402"})["digest"];
  b.sale("401", "2026-01-20", 110);
  // The header is raised to 1210 together with the late sale, 1100 + 110. Otherwise the gap
  // between report and transactions would be an obstacle of its own, and the test would not show
  // that the digest notices the change.
  b.con.exec("UPDATE settlement_header SET total_amount = 1210 WHERE settlement_id = '401'");
  EXPECT_EQ(user_error([&] { st::write(b.con, "freee", 2026, {"401", "402"}, seen, b.out); }), st::DIGEST_CHANGED);
  EXPECT_EQ(b.files(), 0u);
  // Puts the books back as they were, so that the following write starts from matching totals.
  b.con.exec("DELETE FROM acct_txn WHERE m_total = 110");
  b.con.exec("UPDATE settlement_header SET total_amount = 1100 WHERE settlement_id = '401'");

  const json fresh = st::build(b.con, "freee", 2026, {"401", "402"});
  // The numbers go in the other way round than in the build, and the digest still matches because
  // the selection is put in order first.
  const json w = st::write(b.con, "freee", 2026, {"402", "401"}, fresh["digest"].get<std::string>(), b.out);
  // The name carries the first and last closing day, the number of deals and the local date.
  EXPECT_EQ(w["name"], "freee取引_締め20260124-20260207_2本_20260926.csv");
  EXPECT_EQ(w["sids"], json::array({"401", "402"}));
  EXPECT_EQ(w["total"], 3300);
  const json file = sorimo_test::read_journal_file("freee", w["path"].get<std::string>());
  EXPECT_TRUE(file["bom"]);
  // One heading row and one row for each of the two deals.
  ASSERT_EQ(file["rows"].size(), 3u);
  EXPECT_EQ(file["rows"][1][0], "収入");
  EXPECT_EQ(file["rows"][1][1], "PLS-401");
  EXPECT_EQ(file["rows"][1][2], "2026/01/24");
  EXPECT_EQ(file["rows"][1][3], "2026/01/26");
  EXPECT_EQ(file["rows"][1][5], "アマゾンジャパン");
  EXPECT_EQ(file["rows"][1][8], "1100");
  EXPECT_EQ(file["rows"][2][1], "PLS-402");
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM acct_export_log WHERE unit = 'settlement' AND how = 'file' AND file IS NOT NULL"), 2);

  // The same selection again is refused with the state of each.
  const std::string again = user_error([&] { st::write(b.con, "freee", 2026, {"401"}, fresh["digest"].get<std::string>(), b.out); });
  EXPECT_EQ(again, "書き出せません：締め 1/10〜1/24 は「書き出し済み（9/26）」です。freeeに入れていれば二重になります");

  // Forgotten and written again on the same day: the first file stays, the stem gains the time.
  EXPECT_EQ(ac::forget(b.con, "freee", "PLS-401"), 1);
  const json one = st::build(b.con, "freee", 2026, {"401"});
  const json w2 = st::write(b.con, "freee", 2026, {"401"}, one["digest"].get<std::string>(), b.out);
  EXPECT_EQ(w2["name"], "freee取引_締め20260124-20260124_1本_20260926.csv");
  // Forgetting lifts the refusal, and the deal has to be built again to get a digest for the next
  // write.
  const json w3 = [&] {
    ac::forget(b.con, "freee", "PLS-401");
    const json p = st::build(b.con, "freee", 2026, {"401"});
    return st::write(b.con, "freee", 2026, {"401"}, p["digest"].get<std::string>(), b.out);
  }();
  EXPECT_EQ(w3["name"].get<std::string>().rfind("freee取引_締め20260124-20260124_1本_20260926_", 0), 0u);
  // The time is already part of the stem that was asked for, so the file writer had no taken name
  // to move past.
  EXPECT_EQ(w3["renamed"], false);
  EXPECT_TRUE(fs::exists(w2["path"].get<std::string>()));
  // The file of the pair, the first one of 401 alone and the one with the time.
  EXPECT_EQ(b.files(), 3u);
}

// Covers the last guard, the key of the ledger table, which holds even when the earlier checks saw
// nothing.
TEST(SettleWrite, TheLedgerKeyStopsASecondWriteAndItsFileGoes) {
  Books b;
  b.settlement("501", "2026-01-10", "2026-01-24", "2026-01-26", 1100);
  b.confirm_map("yayoi");
  const json pre = st::build(b.con, "yayoi", 2026, {"501"});
  ASSERT_TRUE(pre["blocks"].empty()) << pre["blocks"].dump();
  // Another writer lands the settlement's row between the checks and this write's own rows.
  b.con.exec(
      "CREATE TEMP TRIGGER racing BEFORE INSERT ON acct_export_log WHEN NEW.ref_number = 'PLS-501' BEGIN "
      "INSERT INTO acct_export_log (software, ref_number, ym, unit, settlement_id, issue_date, amount, journal_sha256, "
      "written_at, how) VALUES (NEW.software, 'other', NEW.ym, 'settlement', NEW.settlement_id, '', 0, '', 'x', 'file'); END");
  // The trigger's row has another reference but the same package and settlement, so the insert of
  // PLS-501 fails on the settlement. The database error passes through, the file already made is
  // removed, and the trigger's row is rolled back with the rest.
  EXPECT_THROW(st::write(b.con, "yayoi", 2026, {"501"}, pre["digest"].get<std::string>(), b.out), SQLite::Exception);
  EXPECT_EQ(b.files(), 0u);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM acct_export_log"), 0);

  b.con.exec("DROP TRIGGER racing");
  // The failed attempt changed nothing that the digest covers, so the same one is accepted again.
  const json w = st::write(b.con, "yayoi", 2026, {"501"}, pre["digest"].get<std::string>(), b.out);
  EXPECT_EQ(w["name"], "弥生_締め20260124-20260124_1本_20260926.csv");
  const json file = sorimo_test::read_journal_file("cp932", w["path"].get<std::string>());
  ASSERT_EQ(file["rows"].size(), 1u);  // one sale: counter on the debit, sales on the credit
  EXPECT_EQ(file["rows"][0][0], "2000");
  EXPECT_EQ(file["rows"][0][3], "2026/01/24");
  EXPECT_EQ(file["rows"][0][4], "売掛金");
  EXPECT_EQ(file["rows"][0][8], "1100");
}

// A month and a settlement can hold the same transactions, so a package that has one in its ledger
// must refuse the other. The test goes through both directions.
TEST(SettleWrite, MonthAndSettlementExportsBlockEachOther) {
  Books b;
  b.settlement("601", "2026-01-10", "2026-01-24", "2026-01-26", 1100);
  b.confirm_map();
  // The month 2026-01 exported by month for freee (only the ledger row matters here).
  ac::insert_log(b.con, "freee", json::array({{{"ref", "PL2601-M"}, {"issue", "2026/01/31"}, {"amount", 1100}}}),
                 "x.csv", "2026-01", "month");
  const json blocked = st::build(b.con, "freee", 2026, {"601"});
  ASSERT_EQ(blocked["blocks"].size(), 1u) << blocked["blocks"].dump();
  EXPECT_EQ(blocked["blocks"][0]["code"], "mixed_unit");
  EXPECT_EQ(blocked["blocks"][0]["text"],
            "締め 1/10〜1/24 の取引は、「月ごと」で書き出した 2026-01 と重なります。同じ取引が二重に入るので書き出しません");
  EXPECT_EQ(b.row_of(st::settlement_states(b.con, "freee", 2026), "601")["mixed"], json::array({"2026-01"}));
  // The block names the month's records, for the page to forget them at once.
  EXPECT_EQ(blocked["blocks"][0]["months"], json::array({"2026-01"}));
  EXPECT_EQ(blocked["blocks"][0]["refs"], json::array({"PL2601-M"}));
  // Another package's month export is no matter.
  EXPECT_TRUE(st::build(b.con, "mf", 2026, {"601"})["blocks"][0]["code"] != "mixed_unit");

  ac::forget(b.con, "freee", "PL2601-M");
  const json pre = st::build(b.con, "freee", 2026, {"601"});
  ASSERT_TRUE(pre["blocks"].empty()) << pre["blocks"].dump();
  // Nothing is in the ledger after the forget, so the month is free until the write below.
  EXPECT_TRUE(st::mixed_blocks_for_month(b.con, "freee", "2026-01", "api").empty());
  st::write(b.con, "freee", 2026, {"601"}, pre["digest"].get<std::string>(), b.out);

  // The sale of 601 is dated 1/24, so its settlement now stands in the way of January.
  const json month = st::mixed_blocks_for_month(b.con, "freee", "2026-01", "api");
  ASSERT_EQ(month.size(), 1u);
  EXPECT_EQ(month[0]["text"],
            "2026-01 の取引は、「締め期間ごと」で書き出した（または入力済みにした）締め期間 1件と重なります。同じ取引が二重に入るので書き出しません");
  // The block needs the same source, month and package; changing one of the three lifts it.
  EXPECT_TRUE(st::mixed_blocks_for_month(b.con, "freee", "2026-01", "excel").empty());
  EXPECT_TRUE(st::mixed_blocks_for_month(b.con, "freee", "2026-02", "api").empty());
  EXPECT_TRUE(st::mixed_blocks_for_month(b.con, "yayoi", "2026-01", "api").empty());
}

}  // namespace
