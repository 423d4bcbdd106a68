// Month exports against the export ledger on a real database and real files: the write as one
// unit (a racing second write, a failing ledger insert), the other month unit, a payout whose
// reference changed, other packages, and the account map view.
#include "app/accounting/export_month.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "app/core/errors.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"
#include "tests/support/acct_rows.hpp"
#include "tests/support/read_journal.hpp"

namespace {

namespace ac = accounting;
using ac::json;
namespace fs = std::filesystem;

struct Month {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  fs::path out = tmp.path().parent_path() / "export";

  // A closed month 2026-08 from the transaction CSV with both maps confirmed.
  Month() {
    sorimo_test::august_rows(con);
    ac::save_map(con, "freee", json::object());
    ac::save_map(con, "yayoi", json::object());
  }
  long long count(const std::string& sql) { return sorimo_test::count_of(con, sql); }
  std::size_t files() { return sorimo_test::files_in(out); }
};

std::vector<std::string> codes(const json& built) {
  std::vector<std::string> v;
  for (const auto& b : built["blocks"]) v.push_back(b["code"]);
  return v;
}

TEST(MonthWrite, FileAndLedgerRowsLandTogether) {
  Month m;
  const json w = ac::month_write(m.con, "freee", "2026-08", "payout", m.out);
  EXPECT_EQ(w["deals"], 2);
  EXPECT_EQ(w["message"], w["name"].get<std::string>() + " に書き出しました（取引 2件）");
  const json file = sorimo_test::read_journal_file("freee", w["path"].get<std::string>());
  ASSERT_EQ(file["rows"].size(), 3u);
  EXPECT_EQ(file["rows"][1][1], "PL2608-11");
  EXPECT_EQ(file["rows"][1][8], "1100");
  EXPECT_EQ(file["rows"][2][1], "PL2608-12");
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM acct_export_log WHERE file = '" + w["path"].get<std::string>() + "'"), 2);

  // Yayoi's file of the same month, read back as CP932.
  const json y = ac::month_write(m.con, "yayoi", "2026-08", "month", m.out);
  EXPECT_EQ(y["message"].get<std::string>().find("（仕訳 1件）") != std::string::npos, true);
  const json yf = sorimo_test::read_journal_file("cp932", y["path"].get<std::string>());
  ASSERT_FALSE(yf["rows"].empty());
  EXPECT_EQ(yf["rows"][0][4], "売掛金");
  EXPECT_EQ(yf["rows"][0][8], "3300");
}

TEST(MonthWrite, ARacingSecondWriteLeavesOneFile) {
  Month m;
  std::vector<std::string> outcomes(2);
  auto run = [&](int i) {
    auto con = store::open_db(m.tmp.path(), [](const std::string&) {});
    try {
      ac::month_write(con, "freee", "2026-08", "payout", m.out);
      outcomes[i] = "written";
    } catch (const core::UserError& e) {
      outcomes[i] = e.what();
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  if (outcomes[0] == "written") std::swap(outcomes[0], outcomes[1]);
  EXPECT_EQ(outcomes[1], "written");
  EXPECT_EQ(outcomes[0].rfind("書き出せません：入金1\u30002026-08-10（管理番号 PL2608-11）は書き出し済みです。", 0), 0u)
      << outcomes[0];
  EXPECT_EQ(m.files(), 1u);
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM acct_export_log"), 2);
}

TEST(MonthWrite, AFailingLedgerInsertTakesTheFileAway) {
  Month m;
  m.con.exec("CREATE TEMP TRIGGER full BEFORE INSERT ON acct_export_log BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(ac::month_write(m.con, "freee", "2026-08", "payout", m.out), SQLite::Exception);
  EXPECT_EQ(m.files(), 0u);
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM acct_export_log"), 0);
  m.con.exec("DROP TRIGGER full");
  const json first = ac::month_write(m.con, "freee", "2026-08", "payout", m.out);
  EXPECT_EQ(first["deals"], 2);

  // Forgotten and written again the same day under the same name: a failing ledger insert puts
  // the earlier file back, and leaves nothing beside it.
  const std::string path = first["path"];
  const std::string before = sorimo_test::file_bytes(path);
  ac::forget(m.con, "freee", "PL2608-11");
  ac::forget(m.con, "freee", "PL2608-12");
  m.con.exec("CREATE TEMP TRIGGER full BEFORE INSERT ON acct_export_log BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(ac::month_write(m.con, "freee", "2026-08", "payout", m.out), SQLite::Exception);
  EXPECT_EQ(m.files(), 1u);
  EXPECT_TRUE(sorimo_test::file_bytes(path) == before);
}

TEST(MonthBuild, TheOtherMonthUnitAndOtherPackages) {
  Month m;
  EXPECT_THROW(ac::month_build(m.con, "freee", "2026-08", "week"), core::UserError);
  ac::month_write(m.con, "freee", "2026-08", "month", m.out);
  const json payout = ac::month_build(m.con, "freee", "2026-08", "payout");
  EXPECT_EQ(codes(payout), std::vector<std::string>{"mixed_unit"});
  EXPECT_EQ(payout["blocks"][0]["text"], "2026-08 は「月まとめ」で書き出し済みです。同じ取引が二重に入るので書き出しません");
  EXPECT_EQ(payout["blocks"][0]["fix"], "「月まとめ」の書き出しの記録を消してから書き出してください");
  const json again = ac::month_build(m.con, "freee", "2026-08", "month");
  EXPECT_EQ(codes(again), std::vector<std::string>{"already"});
  EXPECT_EQ(again["already_refs"], json::array({"PL2608-M"}));

  // Yayoi is another package: it only warns.
  const json yayoi = ac::month_build(m.con, "yayoi", "2026-08", "month");
  EXPECT_TRUE(yayoi["blocks"].empty()) << yayoi["blocks"].dump();
  EXPECT_EQ(yayoi["warnings"].back(),
            "2026-08 の1か月ぶん（管理番号 PL2608-M）は freee 用にも書き出し済みです。別のソフトなので止めませんが、"
            "同じ帳簿に2回入れていないか確かめてください");

  ac::forget(m.con, "freee", "PL2608-M");
  ac::month_write(m.con, "freee", "2026-08", "payout", m.out);
  EXPECT_EQ(codes(ac::month_build(m.con, "freee", "2026-08", "month")), std::vector<std::string>{"mixed_unit"});
}

TEST(MonthBuild, APayoutWhoseReferenceChangedIsAlreadyWritten) {
  Month m;
  // Both payouts on one day: only the amount tells which one was written under the old reference.
  m.con.exec("UPDATE acct_txn SET biz_date = '2026-08-24' WHERE txn_type = '振込み'");
  m.con.exec("UPDATE acct_txn SET settlement_id = NULL WHERE txn_type = '振込み' AND pay_sid = '12'");
  const json first = ac::month_write(m.con, "freee", "2026-08", "payout", m.out);
  ASSERT_EQ(first["deals"], 2);
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM acct_export_log WHERE ref_number = 'PL2608-P2'"), 1);
  // The settlement number of the second payout became known.
  m.con.exec("UPDATE acct_txn SET settlement_id = '12' WHERE txn_type = '振込み'");
  const json built = ac::month_build(m.con, "freee", "2026-08", "payout");
  EXPECT_EQ(codes(built), (std::vector<std::string>{"already", "already"}));
  EXPECT_EQ(built["already_refs"], json::array({"PL2608-11", "PL2608-P2"}));
  // The sentence names the reference the ledger holds, the one to forget.
  EXPECT_NE(built["blocks"][1]["text"].get<std::string>().find("（管理番号 PL2608-P2）"), std::string::npos)
      << built["blocks"][1]["text"];
  EXPECT_THROW(ac::month_write(m.con, "freee", "2026-08", "payout", m.out), core::UserError);
  EXPECT_EQ(m.files(), 1u);
}

// One settlement paid out twice in the month: each payout keeps a reference of its own, so the
// month can be written per payout.
TEST(MonthWrite, ASettlementPaidOutTwiceGivesTwoReferences) {
  Month m;
  m.con.exec("UPDATE acct_txn SET settlement_id = '11' WHERE txn_type = '振込み'");
  const json built = ac::month_build(m.con, "freee", "2026-08", "payout");
  EXPECT_TRUE(built["blocks"].empty()) << built["blocks"].dump();
  ASSERT_EQ(built["deals"].size(), 2u);
  EXPECT_EQ(built["deals"][0]["ref"], "PL2608-11");
  EXPECT_EQ(built["deals"][1]["ref"], "PL2608-11-2");
  EXPECT_EQ(ac::month_write(m.con, "freee", "2026-08", "payout", m.out)["deals"], 2);
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM acct_export_log WHERE ref_number LIKE 'PL2608-11%'"), 2);
}

// A month without transactions is a block for every package and unit, never a failure.
TEST(MonthBuild, AMonthWithoutTransactionsIsBlocked) {
  Month m;
  ac::save_map(m.con, "mf", json::object());
  for (const char* sw : {"freee", "yayoi", "mf"})
    for (const char* unit : {"month", "payout"}) {
      SCOPED_TRACE(std::string(sw) + " " + unit);
      const json built = ac::month_build(m.con, sw, "2026-05", unit);
      EXPECT_EQ(codes(built), std::vector<std::string>{"no_rows"});
      EXPECT_THROW(ac::month_write(m.con, sw, "2026-05", unit, m.out), core::UserError);
    }
  EXPECT_EQ(m.files(), 0u);
}

// A month with transactions but no payout yet has nothing to book payout by payout: that unit is
// held back with the way on, instead of writing a file without a deal; the month unit writes.
TEST(MonthBuild, AMonthWithoutPayoutsIsHeldBackByPayout) {
  Month m;
  sorimo_test::csv_txn(m.con, "2026-07-20", "注文", 1500, "13");
  for (const char* sw : {"freee", "yayoi"}) {
    SCOPED_TRACE(sw);
    const json built = ac::month_build(m.con, sw, "2026-07", "payout");
    EXPECT_TRUE(built["deals"].empty());
    ASSERT_EQ(codes(built), std::vector<std::string>{"no_payout"});
    EXPECT_EQ(built["blocks"][0]["fix"], "入れ方を「月まとめ」にすると、この月の1か月ぶんを書き出せます");
    EXPECT_THROW(ac::month_write(m.con, sw, "2026-07", "payout", m.out), core::UserError);
    EXPECT_EQ(ac::month_build(m.con, sw, "2026-07", "month")["deals"].size(), 1u);
  }
  EXPECT_EQ(m.files(), 0u);
}

TEST(MonthBuild, MapViewOfEachPackage) {
  Month m;
  const json v = ac::map_view(m.con, "freee");
  EXPECT_EQ(v["label"], "freee");
  EXPECT_EQ(v["trial"], false);
  EXPECT_FALSE(v["saved_at"].is_null());
  EXPECT_EQ(v["cfg"], (json{{"partner", "Amazon"}, {"issue_rule", "month_end"}}));
  ASSERT_EQ(v["rows"].size(), 8u);
  EXPECT_EQ(v["rows"][1]["key"], "tax1");
  EXPECT_EQ(v["rows"][1]["hint"], ac::TAX_PENDING_HINT);
  EXPECT_EQ(v["rows"][3]["default_account"], "売上高");
  EXPECT_TRUE(v["rows"][3]["hint"].is_null());
  const json mf = ac::map_view(m.con, "mf");
  EXPECT_EQ(mf["trial"], true);
  EXPECT_TRUE(mf["saved_at"].is_null());
  EXPECT_EQ(mf["rows"].back()["key"], "counter");
}

}  // namespace
