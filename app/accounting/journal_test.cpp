/*
 * Checks the accounting journal: how a month's control amounts are apportioned over its payouts,
 * how the result is laid out as sheet rows and screen data, how sales are split by tax rate, and
 * how the journal mode setting is read. The apportioning tests build their input by hand with
 * input(), while the tax tests start from transaction rows made by sale() and pass them through
 * month_ledger, tax_split and journal_input. Expected log entries, warnings and labels are
 * compared word for word, so a change to a text or to the order of steps shows up here. Only the
 * mode test touches a database, and it uses a temporary one.
 */
#include "app/accounting/journal.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace ac = accounting;
using ingest::Money;

// Fills only the principal and its tax. m_total is left alone, so a test that needs a row total
// sets it itself.
ac::Txn sale(std::string sku, double principal, double tax, std::string day = "2026-05-10",
             std::string type = "注文", std::string order = "") {
  ac::Txn t;
  t.txn_type = std::move(type);
  t.sku = std::move(sku);
  t.order_id = std::move(order);
  t.biz_date = std::move(day);
  t[ingest::M_PRINCIPAL] = principal;
  t[ingest::M_PRINCIPAL_TAX] = tax;
  return t;
}

// Pads the payouts to three with empty entries and derives payout_total from the real ones, so a
// case states only its controls and payouts. A payout_total given in the controls would be
// overwritten.
ac::JournalInput input(ac::Controls controls, std::vector<std::optional<double>> payouts) {
  ac::JournalInput in;
  in.controls = std::move(controls);
  // Taken before the padding, because n_payouts must count the real payouts and not the empty
  // places.
  in.n_payouts = payouts.size();
  while (payouts.size() < 3) payouts.emplace_back(std::nullopt);
  in.payouts = std::move(payouts);
  double total = 0;
  for (const auto& p : in.payouts) total += p.value_or(0);
  in.controls["payout_total"] = total;
  return in;
}

// A key missing from a block or from the controls reads as 0, which lets the balance check walk
// over keys a case does not mention.
double at(const ac::Block& b, const std::string& k) {
  auto it = b.find(k);
  return it == b.end() ? 0.0 : it->second;
}

// Every block sums to its payout and every key over the blocks to its control.
void expect_balanced(const ac::JournalInput& in, const std::string& what) {
  // An empty payout counts as 0, so a padded block has to sum to 0 as well.
  for (size_t i = 0; i < in.blocks.size(); ++i) {
    EXPECT_NEAR(in.block_sums[i], in.payouts[i].value_or(0), 1e-6) << what << " block " << i + 1;
  }
  for (auto k : ac::BLOCK_KEYS) {
    double s = 0;
    for (const auto& b : in.blocks) s += at(b, std::string(k));
    EXPECT_NEAR(s, at(in.controls, std::string(k)), 1e-6) << what << " key " << k;
  }
}

// The controls add up to 46996, the same as the payouts, so only rounding has to be repaired. For
// example tax8 is 1001: each third rounds to 334, which makes 1002, and block 1 gives 1 back.
TEST(JournalApportion, MacroExample) {
  auto in = ac::apportion_and_reconcile(input(
      {{"tax0", 0}, {"tax8", 1001}, {"tax10", 50003}, {"promo", -2001}, {"shipping", -3001}, {"misc", -7},
       {"receivable", 1001}},
      {15665, 15665, 15666}));
  struct Want {
    const char* step;
    int block;
    const char* key;
    double delta;
  };
  // After the item step block 1 sums to 15663 against a payout of 15665, so tax10 takes +2 there
  // and block 2 takes the offsetting -2. Block 2 then stands at 15664 and needs +1, which block 3
  // pays back: 15667 - 1 = 15666. The offsets keep the tax10 total at 50003.
  const Want want[] = {
      {"項目金額一致", 1, "tax8", -1},   {"項目金額一致", 1, "tax10", 1},     {"項目金額一致", 1, "misc", -1},
      {"項目金額一致", 1, "shipping", -1}, {"項目金額一致", 1, "receivable", -1}, {"誤差調整", 1, "tax10", 2},
      {"誤差調整（相殺）", 2, "tax10", -2}, {"誤差調整", 2, "tax10", 1},        {"誤差調整（相殺）", 3, "tax10", -1},
  };
  // Has to stop the test on a mismatch, since the loop below indexes want by the position in the
  // log.
  ASSERT_EQ(in.log.size(), std::size(want));
  for (size_t i = 0; i < in.log.size(); ++i) {
    EXPECT_EQ(in.log[i].step, want[i].step) << i;
    EXPECT_EQ(in.log[i].block, want[i].block) << i;
    EXPECT_EQ(in.log[i].key, want[i].key) << i;
    EXPECT_EQ(in.log[i].delta, want[i].delta) << i;
  }
  EXPECT_EQ(in.identity_gap, 0);
  EXPECT_TRUE(in.warnings.empty());
  expect_balanced(in, "example");
  EXPECT_NEAR(in.ratios[2], 15666.0 / 46996, 1e-12);
}

TEST(JournalApportion, BlocksAddUpToPayoutsAndKeysToControls) {
  struct Case {
    const char* what;
    ac::Controls controls;
    std::vector<std::optional<double>> payouts;
    size_t blocks;
  };
  // In each case the controls add up to the payouts, for example 3333 + 77777 - 5555 + 1 - 2 =
  // 75554 for the four payouts. That is why a gap of 0 is expected throughout. With fewer than
  // three payouts there are still three blocks.
  const Case cases[] = {
      {"one payout, sub-yen remainder", {{"tax10", 110000.4}, {"promo", -10000.4}}, {100000}, 3},
      {"four payouts", {{"tax8", 3333}, {"tax10", 77777}, {"promo", -5555}, {"misc", 1}, {"receivable", -2}},
       {20000, 20000, 20000, 15554}, 4},
      {"tax1 of 10", {{"tax1", 10}, {"tax10", 990}, {"shipping", 3}}, {334, 333, 336}, 3},
      {"tax1 of 0", {{"tax1", 0}, {"tax8", 1}, {"tax10", 1000}, {"misc", -1}}, {333, 333, 334}, 3},
      {"no payouts", {{"tax10", 500}, {"promo", -500}}, {}, 3},
  };
  for (const auto& c : cases) {
    auto in = ac::apportion_and_reconcile(input(c.controls, c.payouts));
    ASSERT_EQ(in.blocks.size(), c.blocks) << c.what;
    expect_balanced(in, c.what);
    EXPECT_EQ(in.identity_gap, 0) << c.what;
    for (const auto& e : in.log) {
      // tax1 of 0 is never shown, so never the key that takes a block's difference
      if (e.step != "項目金額一致") {
        EXPECT_NE(e.key, "tax1") << c.what;
      }
    }
  }
  // One payout: block 1 is the controls in whole yen with the remainder fixed there; 2 and 3 are 0.
  auto one = ac::apportion_and_reconcile(input({{"tax10", 110000.4}, {"promo", -10000.4}}, {100000}));
  EXPECT_DOUBLE_EQ(at(one.blocks[0], "tax10"), 110000.4);
  EXPECT_DOUBLE_EQ(at(one.blocks[0], "promo"), -10000.4);
  EXPECT_EQ(one.block_sums[1], 0);
  EXPECT_EQ(one.block_sums[2], 0);
  // Shares of exactly half a yen round away from zero in every block; the item step then takes the
  // odd yen back from block 1, so block 2 keeps it.
  auto halves = ac::apportion_and_reconcile(input({{"tax10", 201}, {"promo", -1}}, {100, 100}));
  // 201 * 0.5 = 100.5 rounds to 101 in both blocks, 202 in all, so block 1 drops to 100. The promo
  // share of -0.5 becomes -1 twice, so block 1 goes back to 0. Both blocks then sum to 100 without
  // a further adjustment.
  EXPECT_EQ(at(halves.blocks[0], "tax10"), 100);
  EXPECT_EQ(at(halves.blocks[1], "tax10"), 101);
  EXPECT_EQ(at(halves.blocks[0], "promo"), 0);
  EXPECT_EQ(at(halves.blocks[1], "promo"), -1);
  // No payouts: every ratio 0, every control in block 1.
  auto none = ac::apportion_and_reconcile(input({{"tax10", 500}, {"promo", -500}}, {}));
  // The exact comparison also rules out NaN, which dividing by a payout total of 0 could give.
  EXPECT_EQ(none.ratios, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(at(none.blocks[0], "tax10"), 500);
  // tax1 shown only when it is not 0.
  EXPECT_EQ(ac::shown_keys({{"tax1", 0}}).size(), 7u);
  EXPECT_EQ(ac::shown_keys({{"tax1", 10}}).size(), 8u);
  // A gap between the controls and the payouts is a signed warning.
  auto gap = ac::apportion_and_reconcile(input({{"tax10", 1000}}, {900}));
  // The gap is controls minus payouts: 1000 - 900 = +100. A payout larger than the controls gives
  // a negative gap.
  EXPECT_EQ(gap.identity_gap, 100);
  ASSERT_EQ(gap.warnings.size(), 1u);
  EXPECT_EQ(gap.warnings[0],
            "入金額と各項目の合計が +100円 合いません（5%の売上・率の外れ・留保中の取引が原因のことがあります）");
}

// The controls 10 + 77000 - 2000 make 75010, the sum of the four payouts. The sales figures are
// reference values and take no part in that sum.
TEST(JournalRows, SpreadsheetLayout) {
  auto in = ac::apportion_and_reconcile(
      input({{"sales_ex", 70000}, {"sales_tax", 7000}, {"sales", 77000}, {"tax1", 10}, {"tax10", 77000},
             {"promo", -2000}},
            {20000, 20000, 20000, 15010}));
  auto rows = ac::journal_rows(in);
  std::map<int, ac::SheetRow> by;
  for (const auto& r : rows) by[r.row] = r;
  // These two row numbers must stay empty in the layout; count is used because at() would throw
  // for them.
  EXPECT_EQ(by.count(12) + by.count(13), 0u);
  EXPECT_EQ(by.at(2).label, "税抜き売価");
  EXPECT_EQ(by.at(4).label, "売上\u3000小計");
  EXPECT_EQ(by.at(6).label, "税率 8%");
  EXPECT_EQ(by.at(14).value, 75010);
  EXPECT_EQ(by.at(15).label, "入金１(額)");
  EXPECT_EQ(by.at(20).label, "入金３(構成比)");
  EXPECT_NEAR(*by.at(18).value, 20000.0 / 75010, 1e-12);
  EXPECT_EQ(by.at(21).label, "売上(税0％）");
  EXPECT_EQ(by.at(27).label, "売掛金(留保金)");
  EXPECT_EQ(by.at(23).value, at(in.blocks[0], "tax10"));
  // Each block takes seven rows from row 21 on, even with a tax1 that is not 0. The fourth block
  // therefore starts at 42 and its tax10 is row 44.
  EXPECT_EQ(by.at(21 + 7 * 3 + 2).value, at(in.blocks[3], "tax10"));  // the fourth block
  const auto& last = rows.back();
  // Rows 15 to 20 hold the amounts and ratios of three payouts only. The fourth amount follows the
  // last block, at 21 + 28 = 49.
  EXPECT_EQ(last.row, 21 + 7 * 4);
  EXPECT_EQ(last.label, "入金4(額)");
  EXPECT_EQ(last.value, 15010);

  // The screen: tax1 shown, four payouts with their dates, the reference figures.
  std::vector<ac::Payout> pays = {{"2026-05-03", 20000, "", "S1"}, {"2026-05-10", 20000, "", "S2"},
                                  {"2026-05-17", 20000, "", "S3"}, {"2026-05-24", 15010, "", "S4"}};
  auto screen = ac::journal_screen(in, pays);
  // Seven keys plus tax1, which is shown here because it is 10.
  ASSERT_EQ(screen.monthly.size(), 8u);
  EXPECT_EQ(screen.monthly[1].label, "売上（税1%）");
  EXPECT_EQ(screen.monthly_sum, 75010);
  ASSERT_EQ(screen.payouts.size(), 4u);
  EXPECT_EQ(screen.payouts[3].settlement_id, "S4");
  EXPECT_EQ(screen.payouts[3].sum, 15010);
  EXPECT_EQ(screen.reference[2].value, 77000);
  auto j = ac::to_json(screen);
  EXPECT_EQ(j["payouts"][3]["date"], "2026-05-24");
  EXPECT_EQ(j["monthly"]["rows"][1]["key"], "tax1");
  EXPECT_EQ(j["reference"][0]["label"], "税抜き売価");
}

TEST(TaxSplit, BucketsResidualAndWarnings) {
  const ac::Txns rows = {
      sale("A", 1000, 100),                          // 10 %
      sale("B", 1000, 80),                           // 8 %
      sale("A", -1000, -100, "2026-05-12", "返金"),  // a refund enters its bucket negative
      sale("C", 2000, 100),                          // 5 %
      sale("", 0, 30),                               // tax without principal: total and residual only
      sale("D", 5000, 377, "2026-05-03"),            // no rule decides these four
      sale("", 3000, 211, "2026-05-04"),
      sale("E", -4000, -311, "2026-05-05"),
      sale("F", 800, 59, "2026-05-06"),
  };
  auto s = ac::tax_split(rows);
  // The sale of 1100 and the refund of -1100 cancel out, so the bucket is 0 although two rows went
  // into it.
  EXPECT_EQ(s.bucket(0.1), 0);
  EXPECT_EQ(s.bucket(0.08), 1080);
  EXPECT_EQ(s.bucket(0.05), 2100);
  EXPECT_EQ(s.total, 1100 + 1080 - 1100 + 2100 + 30 + 5377 + 3211 - 4311 + 859);
  // The residual is what the total holds beyond the buckets: 8346 - (0 + 1080 + 2100) = 5166.
  EXPECT_EQ(s.residual, 30 + 5377 + 3211 - 4311 + 859);
  // The row with tax but no principal is not among these four. The warning below therefore says
  // 5136, which is the residual of 5166 less its 30.
  ASSERT_EQ(s.unsnapped.size(), 4u);
  auto w = ac::rate_warnings(s);
  ASSERT_EQ(w.size(), 1u);
  // The examples come in order of absolute amount, so the refund of -4311 stands before the sale
  // of 3211. Three are written out and the fourth is only counted.
  EXPECT_EQ(w[0],
            "税率を決められない売上が 4件（計 +5,136円）あります。税率別の売上に入らないので、会計ソフトへの書き出しは止まります。"
            "例: D 2026-05-03 5,377円（税 377円・7.5%）、E 2026-05-05 -4,311円（税 -311円・7.8%）、"
            "（SKUなし） 2026-05-04 3,211円（税 211円・7.0%） ほか1件");

  // Sales at 5 %: tax5 and its warning in the journal input.
  ac::MonthLedger led = ac::month_ledger(rows);
  auto in = ac::journal_input(led, s, led.payouts);
  // The 5 % sales have their own field, since the controls have no key for them.
  EXPECT_EQ(in.tax5, 2100);
  EXPECT_EQ(in.payouts.size(), 3u);
  EXPECT_EQ(in.n_payouts, 0u);
  ASSERT_FALSE(in.warnings.empty());
  EXPECT_EQ(in.warnings[0], "税率5%の売上 2,100円 は会計ソフト入力に行がありません");

  // Paid out in full, the 5 % sales leave the eight controls short of the payout.
  ac::Txns paid = {sale("C", 2000, 100), sale("A", 1000, 100)};
  // Set by hand to principal plus tax, 2000 + 100, because sale() leaves it out.
  paid[0].m_total = 2100;
  paid[1].m_total = 1100;
  ac::Txn transfer = sale("", 0, 0, "2026-05-20", "振込み");
  // A transfer leaves the account, so it is negative: -(2100 + 1100) = -3200 pays out both sales
  // in full.
  transfer[ingest::M_OTHER] = -3200;
  transfer.m_total = -3200;
  paid.push_back(transfer);
  auto pl = ac::month_ledger(paid);
  auto pj = ac::journal_input(pl, ac::tax_split(paid), pl.payouts);
  // Only the 1100 at 10 % reaches the controls while 3200 was paid out: 1100 - 3200 = -2100.
  EXPECT_EQ(pj.identity_gap, -2100);

  // Tax Amazon withheld stands beside the adjustments in the miscellaneous amount.
  ac::Txns withheld = paid;
  // The row total drops with the withheld tax, 1100 - 10 = 1090, to keep the row consistent.
  withheld[1][ingest::M_WITHHELD_TAX] = -10;
  withheld[1].m_total = 1090;
  ac::Txn adjusted = sale("", 0, 0, "2026-05-15", "調整");
  adjusted.description = "MiscellaneousLedgerAdjustment/Order Adjustment";
  adjusted[ingest::M_OTHER] = 40;
  adjusted.m_total = 40;
  withheld.push_back(adjusted);
  const auto wl = ac::month_ledger(withheld);
  EXPECT_EQ(ac::journal_input(wl, ac::tax_split(withheld), wl.payouts).controls.at("misc"), 40 - 10);
  // The rate warning comes before the gap warning, and the order is part of the comparison.
  EXPECT_EQ(pj.warnings, (std::vector<std::string>{
                             "税率5%の売上 2,100円 は会計ソフト入力に行がありません",
                             "入金額と各項目の合計が -2,100円 合いません（5%の売上・率の外れ・留保中の取引が原因のことがあります）"}));
}

// A tax of 1 yen on 12 fits both rates, as 0.96 and 1.2 each round to 1. The two clear sales at 10
// % settle the choice, and the row is still reported.
TEST(TaxSplit, GuessedRateWarning) {
  // Small refunds fit several rates; the month's other sales make 10 % the guess.
  ac::Txns rows = {sale("A", 1000, 100), sale("B", 2000, 200), sale("", -12, -1, "2026-05-20", "返金")};
  auto s = ac::tax_split(rows);
  ASSERT_EQ(s.ambiguous.size(), 1u);
  EXPECT_EQ(s.ambiguous[0].how, "guess");
  auto w = ac::rate_warnings(s);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0],
            "金額が小さく、税率の候補が2つ以上ある売上が 1件あります（入れた率は例のとおり。違っていれば、その月の会計ソフト入力を手で直してください）。"
            "例: （SKUなし） 2026-05-20 -13円（税 -1円・8.3% → 10%に入れた）");
}

TEST(JournalMode, ReadsTheSettingNeverRaising) {
  // Declared before the connection, so that the connection closes before the temporary database
  // goes away.
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  // Nothing has been stored by the test yet, so this is the default.
  EXPECT_EQ(ac::journal_mode(con), "month");
  const std::pair<const char*, const char*> cases[] = {{"payout", "payout"}, {"month", "month"}, {"weekly", "month"}};
  for (const auto& [stored, want] : cases) {
    SQLite::Statement st(con, "INSERT OR REPLACE INTO app_setting (key, value) VALUES ('acct_journal_mode', ?)");
    st.bind(1, stored);
    st.exec();
    EXPECT_EQ(ac::journal_mode(con), want) << stored;
  }
  // With the table gone the query itself fails, and the default has to come back instead of an
  // exception.
  con.exec("DROP TABLE app_setting");
  EXPECT_EQ(ac::journal_mode(con), "month");
}

}  // namespace
