#include "app/accounting/month_pack.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "app/core/errors.hpp"
#include "app/profit/engine.hpp"
#include "app/store/db.hpp"
#include "tests/support/json_compare.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace ac = accounting;

struct PackBook {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});

  void frozen(const std::string& ym, std::initializer_list<std::pair<const char*, double>> rows, bool info = true) {
    for (const auto& [id, v] : rows) {
      SQLite::Statement st(con, "INSERT INTO acct_frozen (ym, row_id, value) VALUES (?, ?, ?)");
      st.bind(1, ym);
      st.bind(2, id);
      st.bind(3, v);
      st.exec();
    }
    if (!info) return;
    SQLite::Statement st(con,
                         "INSERT INTO acct_frozen_month (ym, file_name, file_sha256, version, imported_at) "
                         "VALUES (?, 'ぺるかろ2026.xlsm', 'abc', '3.2', '2026-06-01T10:00:00+09:00')");
    st.bind(1, ym);
    st.exec();
  }
  void txn(const std::string& source, const std::string& day, const std::string& type, const std::string& sku,
           const std::string& desc, double principal, double tax, double other = 0) {
    SQLite::Statement st(con,
                         "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, sku, description, quantity, "
                         "m_principal, m_principal_tax, m_other, m_total) VALUES (?, 'f', ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)");
    st.bind(1, source);
    st.bind(2, day.substr(0, 7));
    st.bind(3, day);
    st.bind(4, type);
    st.bind(5, sku);
    st.bind(6, desc);
    st.bind(7, principal);
    st.bind(8, tax);
    st.bind(9, other);
    st.bind(10, principal + tax + other);
    st.exec();
  }
};

TEST(MonthPack, FrozenMonthIsPackedFromItsValuesWithoutCostBook) {
  PackBook b;
  // r34 as the spreadsheet held it is wrong on purpose: the pack recomputes it from r33 and r08.
  b.frozen("2025-11", {{"r02", 100000}, {"r08", 300}, {"r33", -200}, {"r34", 999}, {"r18", -5000},
                       {"r38", 60000}, {"r39", 0}, {"r40", 1200}, {"r41", 7777}, {"r99", 1}});
  // Nothing of the cost book may be read: its table is gone.
  b.con.exec("DROP TABLE legacy_cost");
  const ac::MonthPack p = ac::month_pack(b.con, "2025-11");
  ASSERT_TRUE(p.frozen);
  EXPECT_EQ(p.frozen->file_name, "ぺるかろ2026.xlsm");
  EXPECT_EQ(p.frozen->version, "3.2");
  EXPECT_EQ(p.source.source, "excel");
  EXPECT_DOUBLE_EQ(p.ledger.rows.at("r34"), 100);
  EXPECT_EQ(p.ledger.rows.count("r41"), 0u);  // stock rows are nothing
  EXPECT_EQ(p.ledger.rows.count("r99"), 0u);
  ASSERT_EQ(p.ledger.payouts.size(), 2u);
  EXPECT_DOUBLE_EQ(p.ledger.payouts[0].amount, 60000);
  EXPECT_DOUBLE_EQ(p.ledger.payouts[1].amount, 1200);
  EXPECT_EQ(p.ledger.payouts[1].text, "Excel版");
  EXPECT_EQ(p.manual.at("card_ads"), 5000);
  EXPECT_TRUE(p.warnings.empty());
  EXPECT_EQ(p.n_rows, 0);
  EXPECT_FALSE(p.journal);

  // A manual value stored before the month was frozen wins over row 18 (the screen refuses new ones).
  EXPECT_THROW(ac::set_manual(b.con, "2025-11", "card_ads", "800"), core::UserError);
  b.con.exec("INSERT INTO acct_manual (ym, key, value, updated_at) VALUES ('2025-11', 'card_ads', 800, 'x')");
  EXPECT_EQ(ac::month_pack(b.con, "2025-11").manual.at("card_ads"), 800);

  // Without a record of the file the month is still frozen, with an empty record.
  b.frozen("2025-10", {{"r02", 1}}, /*info=*/false);
  const ac::MonthPack q = ac::month_pack(b.con, "2025-10");
  ASSERT_TRUE(q.frozen);
  EXPECT_FALSE(q.frozen->file_name);
}

TEST(MonthPack, WarningsComeInTheirOrder) {
  PackBook b;
  // Finances rows of a month not yet complete (the source's warning), a sale at 3.7 % (no rate
  // decides it), an amount no row takes, and a SKU without cost.
  b.txn("fin", "2026-05-10", "注文", "NOCOST", "", 1000, 37);
  b.txn("fin", "2026-05-11", "その他", "", "謎の調整", 0, 0, 50);
  const ac::MonthPack p = ac::month_pack(b.con, "2026-05");
  ASSERT_TRUE(p.journal);
  ASSERT_EQ(p.n_rows, 2);
  const ac::MonthLedger& led = p.ledger;
  std::vector<std::string> want = led.warnings;
  ASSERT_FALSE(want.empty());
  want.push_back(*p.source.warning);
  for (auto& w : ac::rate_warnings(p.tax)) want.push_back(w);
  ASSERT_GT(want.size(), led.warnings.size() + 1);
  want.push_back("原価が未登録のSKUが 1種あります（原価計に入っていません。設定＞商品マスタで登録してください）");
  want.push_back(std::string(ac::CARD_ADS_MISSING));
  EXPECT_EQ(p.warnings, want);

  ac::set_manual(b.con, "2026-05", "card_ads", "0");
  EXPECT_EQ(ac::month_pack(b.con, "2026-05").warnings.back(), want[want.size() - 2]);
  // A month without rows asks for nothing.
  EXPECT_TRUE(ac::month_pack(b.con, "2026-06").warnings.empty());
}

TEST(MonthPack, JournalViewForms) {
  PackBook b;
  b.frozen("2025-11", {{"r02", 1000}});
  b.txn("csv", "2026-05-10", "注文", "A", "", 1000, 100);
  const auto frozen = ac::journal_view(b.con, "2025-11");
  EXPECT_EQ(frozen["source"], "excel");
  EXPECT_EQ(frozen["frozen"], true);
  EXPECT_EQ(frozen["warnings"], nlohmann::json::array({ac::FROZEN_NOTE}));
  const auto empty = ac::journal_view(b.con, "2026-06");
  EXPECT_TRUE(empty["monthly"].is_null());
  EXPECT_EQ(empty["warnings"], nlohmann::json::array({ac::NO_TXN_MONTH}));
  const auto full = ac::journal_view(b.con, "2026-05");
  EXPECT_EQ(full["source"], "csv");
  EXPECT_EQ(full["complete"], true);
  EXPECT_TRUE(full["monthly"].is_object());
  EXPECT_TRUE(full["card_ads"].is_null());
  EXPECT_EQ(full["unsnapped_n"], 0);
  EXPECT_EQ(full["warnings"].back(), "カードで払った広告費が未入力です（行18・販売促進費の小計に入りません）");
  // Advertising paid by card is in row 19's subtotal but not in Amazon's payout: the promotion line
  // is row 19 less row 18.
  b.txn("csv", "2026-05-12", "調整", "", "広告費用", 0, 0, -300);
  ac::set_manual(b.con, "2026-05", "card_ads", "5000");
  const auto card = ac::journal_view(b.con, "2026-05");
  double promo = 0;
  for (const auto& r : card["monthly"]["rows"])
    if (r["key"] == "promo") promo = r["value"];
  EXPECT_EQ(promo, -300);
  EXPECT_THROW(ac::journal_view(b.con, "2026-5"), core::UserError);
  // Finances rows of a month its source still warns about: not complete, so not to be exported.
  b.txn("fin", "2026-07-10", "注文", "A", "", 1000, 100);
  const auto open = ac::journal_view(b.con, "2026-07");
  EXPECT_EQ(open["source"], "fin");
  EXPECT_EQ(open["complete"], false);
}

TEST(MonthPack, StatusSheetAndYearView) {
  PackBook b;
  b.frozen("2025-11", {{"r02", 1000}, {"r18", -300}});
  b.txn("csv", "2026-05-10", "注文", "A", "", 1000, 100);
  const auto st = ac::status(b.con);
  ASSERT_EQ(st["months"].size(), 2u);
  const auto& fz = st["months"][0];
  EXPECT_EQ(fz["ym"], "2025-11");
  EXPECT_EQ(fz["frozen"], true);
  EXPECT_TRUE(fz["card_ads_api"].is_null());
  EXPECT_EQ(fz["card_ads"], 300);
  const auto& live = st["months"][1];
  EXPECT_EQ(live["frozen"], false);
  EXPECT_TRUE(live["card_ads_api"].is_object());
  EXPECT_EQ(live["source"], "csv");
  EXPECT_EQ(live["fy"], 2026);
  // The advertising reference with its tax, not rounded, as the dashboard adds it.
  b.con.exec("INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) VALUES "
             "('2026-05-01', 9997, 'ad_cost', 'computed', 1234.5);"
             "INSERT INTO ads_daily (biz_date, campaign_id, cost) VALUES ('2026-05-01', 'c1', 1)");
  const auto with_ads = ac::status(b.con)["months"][1];
  EXPECT_DOUBLE_EQ(with_ads["ads_ref_ex"].get<double>(), 1234.5);
  EXPECT_DOUBLE_EQ(with_ads["ads_ref"].get<double>(), *profit::engine::ad_incl(1234.5));
  EXPECT_TRUE(live["ads_ref"].is_null());
  EXPECT_EQ(st["ad_tax_pct"], 10);
  EXPECT_EQ(st["years"], (nlohmann::json::array({{{"fy", 2026}, {"label", "2026年"}}, {{"fy", 2025}, {"label", "2025年"}}})));

  const auto y = ac::ledger_view(b.con, 2026);
  EXPECT_EQ(y["months"], nlohmann::json::array({"2026-05"}));
  EXPECT_EQ(y["sources"], (nlohmann::json{{"2026-05", "csv"}}));
  EXPECT_EQ(y["calendar_note"], "");
  EXPECT_EQ(y["years"], nlohmann::json::array({2026, 2025}));
  const auto old = ac::ledger_view(b.con, 2025);
  EXPECT_EQ(old["months"], nlohmann::json::array({"2025-11"}));
  EXPECT_TRUE(old["frozen"].contains("2025-11"));
  // The stock rows come from the stock valuation of the month (here the carried-over count), and
  // only when asked for: the route answers the table first and the stock separately.
  b.con.exec("INSERT OR REPLACE INTO acct_frozen (ym, row_id, value) VALUES ('2025-11', 'r41', 12)");
  const auto with_stock = ac::ledger_view(b.con, 2025);
  EXPECT_EQ(with_stock["stock"]["2025-11"]["r41"], 12.0);
  for (const auto& r : with_stock["rows"]) {
    if (r["id"] == "r41") {
      EXPECT_EQ(r["values"]["2025-11"], 12.0);
    }
  }
  EXPECT_TRUE(ac::ledger_view(b.con, 2025, false)["stock"].empty());

  store::set_setting(b.con, "acct_close_day", "21");
  const auto none = ac::ledger_view(b.con, 2030);
  EXPECT_TRUE(none["months"].empty());
  for (const auto& r : none["rows"]) {
    EXPECT_TRUE(r["annual"].is_null()) << r["id"];
    EXPECT_TRUE(r["ratio"].is_null()) << r["id"];
  }
  EXPECT_NE(none["calendar_note"].get<std::string>().find("決算日が12月21日のため"), std::string::npos);
}

}  // namespace
