// The whole road a seller trying the application on the fake seller walks: one ingest of its
// orders, settlements and Finances transactions, a closed month that is held back while one item
// has no ledger row, the item mapped, the month written for freee, Yayoi and MoneyForward, and a
// settlement period written for freee, each file read back by the independent reader.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "app/accounting/accounting.hpp"
#include "app/accounting/export_common.hpp"
#include "app/accounting/export_month.hpp"
#include "app/accounting/export_settle.hpp"
#include "app/core/config.hpp"
#include "app/core/http_client.hpp"
#include "app/link/secrets.hpp"
#include "app/runs/runner.hpp"
#include "app/store/db.hpp"
#include "tests/fakes/fake_seller_api.hpp"
#include "tests/fakes/fake_settlements.hpp"
#include "tests/support/read_journal.hpp"
#include "tests/support/test_env.hpp"

namespace {

using nlohmann::json;
namespace chr = std::chrono;

std::set<std::string> codes(const json& built) {
  std::set<std::string> out;
  for (const auto& b : built["blocks"]) out.insert(b["code"].get<std::string>());
  return out;
}

// The sum of a column's whole-yen cells from row `from` on (empty cells count 0).
long long sum_of(const json& rows, size_t from, int col) {
  long long sum = 0;
  for (size_t i = from; i < rows.size(); ++i) {
    const std::string cell = rows[i][static_cast<size_t>(col)].get<std::string>();
    if (!cell.empty()) sum += std::stoll(cell);
  }
  return sum;
}

std::string month_back(core::Instant now, int months) {
  const chr::year_month_day d(chr::floor<chr::days>(now + core::JST));
  const chr::year_month ym = chr::year_month(d.year(), d.month()) - chr::months(months);
  return fmt::format("{:04}-{:02}", int(ym.year()), unsigned(ym.month()));
}

TEST(E2eRoad, TheFakeSellersMonthAndSettlementReachEveryPackage) {
  sorimo_test::TempProfile profile("road");
  const core::Instant now = core::now_utc();
  fakes::FakeSellerApi api("見本の店", now);
  core::ScopedHostOverride sp_host("sellingpartnerapi-fe.amazon.com", api.sp.port());
  core::ScopedHostOverride lwa_host(fakes::LWA_GLOBAL_HOST, api.lwa.port());
  sorimo_test::ScopedEnv fast("PELKARO_WAIT_SCALE", "0.01");
  sorimo_test::ScopedEnv direct("PELKARO_SP_AUTH", std::nullopt);
  linking::SecretStore().update({{"LWA_CLIENT_ID", fakes::SELLER_SP_CLIENT},
                                 {"LWA_CLIENT_SECRET", fakes::SELLER_SP_SECRET},
                                 {"SP_API_REFRESH_TOKEN", fakes::SELLER_SP_REFRESH},
                                 {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com"},
                                 {"SP_API_MARKETPLACE_ID", "A1VC38T7YXB528"}});

  const runs::RunResult run = runs::run(35, std::vector<std::string>{"orders", "settlement", "finances"}, true);
  ASSERT_EQ(run.status, "ok") << run.message;
  SQLite::Database con = store::open_db(std::nullopt, [](const std::string&) {});
  auto one = [&](const std::string& sql) {
    SQLite::Statement st(con, sql);
    return st.executeStep() ? st.getColumn(0).getString() : std::string("(none)");
  };

  // The books follow the orders. Every shipped line the order reports sold up to four days ago
  // (when the pending ones have shipped too) is posted once in the Finances transactions, with
  // the line's price, tax and promotion...
  const std::string shipped = "o.order_status = 'Shipped' AND o.purchased_at_utc < '" +
                              core::iso_utc(now - chr::days(4)) + "'";
  EXPECT_GT(std::stoi(one("SELECT COUNT(*) FROM order_line o WHERE " + shipped)), 600);
  EXPECT_EQ(one("SELECT COUNT(*) FROM order_line o WHERE " + shipped +
                " AND (SELECT COUNT(*) FROM acct_txn a WHERE a.source = 'fin' AND a.txn_type = '注文'"
                " AND a.order_id = o.amazon_order_id AND a.sku = o.seller_sku AND a.quantity = o.quantity"
                " AND a.m_principal + a.m_principal_tax = o.item_price AND a.m_principal_tax = o.item_tax"
                " AND a.m_promo + a.m_promo_tax = o.promotion_discount) <> 1"),
            "0");
  // ... and nothing the orders did not sell: no cancelled or pending line. Old lines are all
  // shipped or cancelled, as a real seller's are.
  EXPECT_EQ(one("SELECT COUNT(*) FROM order_line o WHERE o.order_status = 'Pending' AND o.purchased_at_utc < '" +
                core::iso_utc(now - chr::days(4)) + "'"),
            "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM acct_txn a JOIN order_line o ON o.amazon_order_id = a.order_id"
                " WHERE a.source = 'fin' AND o.order_status <> 'Shipped'"),
            "0");
  // Every payout of the transactions pays what the rows of its settlement add up to (its period,
  // 16 days before, within the fetched months)...
  const std::string whole = "p.source = 'fin' AND p.txn_type = '振込み' AND p.settlement_id NOT LIKE '30%' AND "
                            "date(p.biz_date, '-16 day') >= (SELECT MIN(ym) || '-01' FROM acct_txn WHERE source = 'fin')";
  EXPECT_GE(std::stoi(one("SELECT COUNT(*) FROM acct_txn p WHERE " + whole)), 4);
  EXPECT_EQ(one("SELECT COUNT(*) FROM acct_txn p WHERE " + whole +
                " AND ABS(-p.m_other - (SELECT TOTAL(a.m_total) FROM acct_txn a WHERE a.source = 'fin' AND "
                "a.settlement_id = p.settlement_id AND a.txn_type <> '振込み')) >= 0.5"),
            "0");
  // ... and each listed settlement pays, by its report and by the transactions alike, what its
  // rows add up to.
  for (const auto& s : fakes::seller_settlements(now)) {
    for (const char* source : {"api", "fin"}) {
      const std::string of = "FROM acct_txn WHERE source = '" + std::string(source) + "' AND settlement_id = '" +
                             s.settlement_id + "'";
      const double rows = std::stod(one("SELECT TOTAL(m_total) " + of + " AND txn_type <> '振込み'"));
      EXPECT_GT(rows, 100000) << source << " " << s.settlement_id;
      EXPECT_EQ(one("SELECT COUNT(*) " + of + " AND txn_type = '振込み'"), "1") << source << " " << s.settlement_id;
      EXPECT_DOUBLE_EQ(std::stod(one("SELECT -m_other " + of + " AND txn_type = '振込み'")), rows)
          << source << " " << s.settlement_id;
    }
    EXPECT_EQ(one("SELECT TOTAL(m_total) FROM acct_txn WHERE source = 'api' AND settlement_id = '" + s.settlement_id + "'"),
              one("SELECT TOTAL(m_total) FROM acct_txn WHERE source = 'fin' AND settlement_id = '" + s.settlement_id + "'"))
        << s.settlement_id;
  }

  // Two months back is closed whatever today is: its Finances month is complete.
  const std::string ym = month_back(now, 2);
  EXPECT_EQ(accounting::source_for(con, ym).source, "fin");
  for (const char* software : {"freee", "yayoi", "mf"}) {
    accounting::save_map(con, software, json{{"receivable", {{"account", "未収入金"}, {"sub", ""}, {"tax", "対象外"}}}});
  }
  // The one item no ledger row knows holds the month back.
  const json held = accounting::month_build(con, "freee", ym, "month");
  ASSERT_EQ(codes(held), std::set<std::string>{"unmapped"});
  EXPECT_NE(held["blocks"][0]["text"].get<std::string>().find("対応の無い項目が 1件"), std::string::npos)
      << held["blocks"][0]["text"];

  // The seller puts it in the adjustment row; the month is then written for every package.
  const std::string key = accounting::norm_key("MiscAdjustment/GoodwillCredit");
  SQLite::Statement map(con, "INSERT INTO acct_account_map (key, row_id, lang, verified, note, updated_at) "
                             "VALUES (?, 'r33', 'en', 1, NULL, ?)");
  map.bind(1, key);
  map.bind(2, core::iso_utc());
  map.exec();
  const core::fs::path out = core::paths().export_dir();
  // How the independent reader decodes each file, and where its amounts stand: freee lists the
  // signed items of a deal, which add up to the payout; Yayoi and MoneyForward write one balanced
  // compound entry whose first debit is the payout.
  struct Package {
    const char* software;
    const char* reader;
    size_t head;        // rows before the first journal line
    int debit, credit;  // columns of the amounts (credit -1: signed amounts in one column)
  } packages[] = {{"freee", "freee", 1, 8, -1}, {"yayoi", "cp932", 0, 8, 14}, {"mf", "cp932", 1, 8, 16}};
  for (const auto& p : packages) {
    const json built = accounting::month_build(con, p.software, ym, "month");
    ASSERT_TRUE(built["blocks"].empty()) << p.software << ": " << built["blocks"].dump();
    const long long payout = built["deals"][0]["amount"].get<long long>();
    EXPECT_GT(payout, 0) << p.software;
    const json written = accounting::month_write(con, p.software, ym, "month", out);
    const json file = sorimo_test::read_journal_file(p.reader, written["path"].get<std::string>());
    EXPECT_TRUE(file["crlf"]) << p.software;
    ASSERT_GT(file["rows"].size(), p.head + 1) << p.software;
    if (p.credit < 0) {
      EXPECT_EQ(sum_of(file["rows"], p.head, p.debit), payout) << p.software;
    } else {
      EXPECT_EQ(sum_of(file["rows"], p.head, p.debit), sum_of(file["rows"], p.head, p.credit)) << p.software;
      EXPECT_EQ(file["rows"][p.head][p.debit], std::to_string(payout)) << p.software;
    }
    // Sales at both rates reach the file.
    const std::string text = file["rows"].dump();
    EXPECT_NE(text.find("8%"), std::string::npos) << p.software;
    EXPECT_NE(text.find("10%"), std::string::npos) << p.software;
  }

  // The newest settlement period, paid two days after its close, goes out on its own.
  const auto settlements = fakes::seller_settlements(now);
  const std::string sid = settlements.back().settlement_id;
  const std::string end = core::to_biz_date(core::parse_iso(settlements.back().data_end)->utc);
  const int year = std::stoi(end.substr(0, 4));
  // Every settlement of the year, from its reports or from the Finances transactions, has a
  // number the page can send back (digits only).
  const json list = accounting::settle::settlement_states(con, "freee", year);
  ASSERT_FALSE(list["rows"].empty());
  for (const auto& row : list["rows"]) {
    const std::string number = row["sid"].get<std::string>();
    EXPECT_TRUE(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) << number;
  }
  const json built = accounting::settle::build(con, "freee", year, {sid});
  ASSERT_TRUE(built["blocks"].empty()) << built["blocks"].dump();
  ASSERT_EQ(built["deals"].size(), 1u);
  EXPECT_GT(built["total"].get<double>(), 0);
  const json written = accounting::settle::write(con, "freee", year, {sid}, built["digest"].get<std::string>(), out);
  const json file = sorimo_test::read_journal_file("freee", written["path"].get<std::string>());
  EXPECT_TRUE(file["bom"]);
  ASSERT_GE(file["rows"].size(), 2u);
  EXPECT_EQ(file["rows"][1][0], "収入");
  EXPECT_EQ(sum_of(file["rows"], 1, 8), std::llround(built["total"].get<double>()));
}

}  // namespace
