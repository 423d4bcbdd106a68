#include "app/accounting/sku_month.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "app/core/errors.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace ac = accounting;

constexpr const char* UUID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

struct Shop {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});

  void sku(const std::string& sku, const std::string& asin) {
    SQLite::Statement st(con, "INSERT INTO sku (product_id, seller_sku, asin) VALUES (9997, ?, ?)");
    st.bind(1, sku);
    st.bind(2, asin);
    st.exec();
  }
  void cost(const std::string& sku, double cogs, double inbound, double storage, double outsourcing) {
    SQLite::Statement st(con,
                         "INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, inbound_shipping, storage, "
                         "outsourcing, source, created_at) SELECT sku_id, '2026-01-01', ?, ?, ?, ?, 'manual', 'x' "
                         "FROM sku WHERE seller_sku = ?");
    st.bind(1, cogs);
    st.bind(2, inbound);
    st.bind(3, storage);
    st.bind(4, outsourcing);
    st.bind(5, sku);
    st.exec();
  }
  // A CSV row of May 2026 with the named money columns.
  void txn(const std::string& type, const std::string& sku, const std::string& order, const std::string& desc,
           std::int64_t qty, std::initializer_list<std::pair<const char*, double>> money,
           const std::string& day = "2026-05-10", const std::string& source = "csv") {
    std::string cols = "source, src_ref, ym, biz_date, txn_type, sku, order_id, description, quantity";
    std::string marks = "?, 'f', ?, ?, ?, ?, ?, ?, ?";
    double total = 0;
    for (const auto& [c, v] : money) {
      cols += std::string(", ") + c;
      marks += ", ?";
      total += v;
    }
    SQLite::Statement st(con, "INSERT INTO acct_txn (" + cols + ", m_total) VALUES (" + marks + ", ?)");
    int i = 1;
    st.bind(i++, source);
    st.bind(i++, day.substr(0, 7));
    st.bind(i++, day);
    st.bind(i++, type);
    st.bind(i++, sku);
    st.bind(i++, order);
    st.bind(i++, desc);
    st.bind(i++, qty);
    for (const auto& [c, v] : money) st.bind(i++, v);
    st.bind(i, total);
    st.exec();
  }
};

const ac::SkuRow& row(const std::vector<ac::SkuRow>& rows, const std::string& sku) {
  for (const auto& r : rows)
    if (r.sku == sku) return r;
  throw std::runtime_error("no row " + sku);
}

// One month of a small shop: A sold 3 and refunded 1; B shares A's ASIN without sales; C and D share
// an ASIN without sales; G is only advertised; Z is unknown to the SKU table and has no cost.
void fill(Shop& s) {
  s.sku("A", "X1");
  s.sku("B", "X1");
  s.sku("C", "X2");
  s.sku("D", "X2");
  s.sku("G", "X9");
  s.cost("A", 500, 50, 10, 7);
  s.cost("B", 400, 0, 0, 0);
  s.cost("C", 400, 0, 0, 0);
  s.cost("D", 400, 0, 0, 0);
  s.cost("G", 300, 0, 0, 0);
  s.con.exec("INSERT INTO catalog_item (asin, item_name, image_url) VALUES ('X1', '青いマグ', 'https://m/x1.jpg')");
  s.txn("注文", "A", "249-1", "青いマグカップ", 3,
        {{"m_principal", 3000}, {"m_principal_tax", 300}, {"m_fee", -300}, {"m_fba_fee", -200}, {"m_shipping", 0.4}});
  s.txn("返金", "A", "249-1", "青いマグカップ", 1, {{"m_principal", -1000}, {"m_principal_tax", -100}, {"m_fee", 100}},
        "2026-05-20");
  // Of Z's FBA fee and promotion, 300 and 50 only cancel the shipping the buyer paid.
  s.txn("注文", "Z", "249-2", "謎の品", 1,
        {{"m_principal", 1000}, {"m_principal_tax", 100}, {"m_shipping", 350}, {"m_fba_fee", -420},
         {"m_promo", -80}, {"m_ship_off_fee", -300}, {"m_ship_off_promo", -50}});
  s.con.exec("UPDATE acct_txn SET ship_split = 1, m_total = 950 WHERE order_id = '249-2'");
  // A self-shipped order: its shipping is real income, never part of the unsplit amount.
  s.txn("注文", "Z", "249-S", "謎の品", 1, {{"m_principal", 1000}, {"m_principal_tax", 100}, {"m_shipping", 500}});
  s.con.exec("INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, "
             "fulfillment_channel, marketplace_id) VALUES ('249-S', '1', 'Z', '2026-05-10', 1, 'MFN', 'm'), "
             "('249-1', '1', 'A', '2026-05-10', 3, 'AFN', 'm')");
  // The deal's fee by its UUID over X1 and X2; a fee whose deal is not known stays unsplit.
  s.con.exec(std::string("INSERT INTO promo_window (window_id, kind, plm_id, start_date, end_date, revenue, "
                         "updated_at) VALUES ('W1', 'deal', '") + UUID + "', '2026-04-20', '2026-04-25', 200, 'x')");
  s.con.exec("INSERT INTO promo_window_product (window_id, asin, revenue) VALUES ('W1', 'X1', 100), ('W1', 'X2', 100)");
  s.txn("Amazon手数料", "", UUID, "タイムセールを提供する際の手数料", 0, {{"m_fee", -1000}}, "2026-05-06");
  s.txn("Amazon手数料", "", "no-such-deal", "タイムセールを提供する際の手数料", 0, {{"m_fee", -70}}, "2026-05-07");
  // Advertising: G by SKU, sponsored brands without SKU; an April row stays out.
  s.con.exec("INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, cost) VALUES "
             "('2026-05-03', 'SP', 'G', 'X9', 'c1', 60), ('2026-05-31', 'SP', 'G', 'X9', 'c1', 40), "
             "('2026-04-30', 'SP', 'G', 'X9', 'c1', 999), ('2026-05-04', 'SB', '', '', 'c2', 1000)");
  // Costs that belong to no SKU.
  s.txn("サービス料", "", "", "月額登録料", 0, {{"m_other", -4900}});
  s.txn("配送サービス", "", "249-S", "Amazon 経由で購入した配送ラベル", 0, {{"m_other", -300}});
}

TEST(SkuMonth, MonthViewOfASmallShop) {
  Shop s;
  fill(s);
  auto v = ac::sku_view(s.con, "2026-05");
  EXPECT_EQ(v.source, "csv");
  EXPECT_FALSE(v.frozen);

  const auto& a = row(v.items, "A");
  EXPECT_EQ(a.qty, 2);
  EXPECT_EQ(a.cost_total, 1000);
  EXPECT_EQ(a.cost, 500);
  EXPECT_EQ(a.sales, 2200);
  EXPECT_EQ(a.sales_ex, 2000);
  EXPECT_EQ(a.gross, 1200);
  EXPECT_EQ(a.margin, 0.55);
  EXPECT_EQ(a.cost_rate, 0.45);
  EXPECT_EQ(a.name, "青いマグカップ");  // the row's description before the catalog's name
  EXPECT_EQ(a.asin, "X1");
  EXPECT_EQ(a.image_url, "https://m/x1.jpg");
  EXPECT_DOUBLE_EQ(a.deal, -500);  // X1's half of the fee, all to A by its sales
  EXPECT_DOUBLE_EQ(a.other_cost, 2 * (50 + 10));
  EXPECT_DOUBLE_EQ(a.income, 0.4);
  EXPECT_DOUBLE_EQ(*a.profit, 1200 + 0.4 - 200 - 200 - 500 - 120);

  // X2's half split equally over C and D, which sold nothing.
  EXPECT_DOUBLE_EQ(row(v.items, "C").deal, -250);
  EXPECT_DOUBLE_EQ(row(v.items, "D").deal, -250);
  EXPECT_THROW(row(v.items, "B"), std::runtime_error);  // no rows, no advertising, no fee share

  const auto& g = row(v.items, "G");
  EXPECT_EQ(g.qty, 0);
  EXPECT_EQ(g.cost, 300);
  EXPECT_FALSE(g.gross);
  EXPECT_DOUBLE_EQ(g.ad, 110);

  const auto& z = row(v.items, "Z");
  EXPECT_TRUE(z.no_cost);
  EXPECT_FALSE(z.cost_total);
  EXPECT_FALSE(z.gross);
  EXPECT_FALSE(z.margin);
  EXPECT_FALSE(z.profit);
  EXPECT_FALSE(z.asin);
  EXPECT_DOUBLE_EQ(z.fba, -120);
  EXPECT_DOUBLE_EQ(z.promo, -30);
  EXPECT_DOUBLE_EQ(z.income, 500 + 350 - 300 - 50);
  EXPECT_FALSE(z.image_url);
  EXPECT_EQ(v.no_cost, (std::vector<std::string>{"Z"}));
  EXPECT_EQ(v.items.front().sku, "A");  // by descending qty, then SKU
  EXPECT_EQ(v.items[1].sku, "Z");

  // Totals: sales of every SKU, cost only where known; rates from the sums.
  EXPECT_EQ(v.totals.sums.at("sales"), 2200 + 2200);
  EXPECT_EQ(v.totals.sums.at("cost_total"), 1000);
  EXPECT_DOUBLE_EQ(v.totals.sums.at("deal"), -1000);
  EXPECT_EQ(v.totals.rates.at("margin"), ac::rate_or_none(1 - 1000.0 / 4400, 2));
  EXPECT_EQ(v.totals.rates.at("profit_rate"), ac::rate_or_none(v.totals.sums.at("profit") / 4400, 3));

  // 0.4 of unsplit shipping shows as 0; the self-shipped order's 500 is not part of it.
  EXPECT_EQ(v.ship_unsplit, 0);
  auto rows = ac::load_month_rows(s.con, "2026-05", "csv");
  EXPECT_EQ(ac::self_ship_orders(s.con, rows), (ac::OrderIds{"249-S"}));
  EXPECT_DOUBLE_EQ(ac::ship_unsplit(rows, {}), 500.4);

  std::vector<std::pair<std::string, double>> un;
  for (const auto& u : v.unallocated) un.emplace_back(u.label, u.amount);
  EXPECT_EQ(un, (std::vector<std::pair<std::string, double>>{{"スポンサーブランド広告費", -1100},
                                                              {"Amazon経由で買った配送ラベル", -300},
                                                              {"大口出品の月額登録料", -4900},
                                                              {"割れなかったセール参加手数料", -70}}));
  EXPECT_DOUBLE_EQ(*v.unallocated_total, -1100 - 300 - 4900 - 70);
  ASSERT_EQ(v.estimates.size(), 2u);
  EXPECT_EQ(v.estimates[0].label, "FBA納品の配送料");
  EXPECT_DOUBLE_EQ(v.estimates[0].est, -100);
  EXPECT_DOUBLE_EQ(v.estimates[1].est, -20);
  EXPECT_DOUBLE_EQ(v.outsourcing, 14);

  auto j = ac::to_json(v);
  EXPECT_EQ(j["kinds"]["deal"], "按分");
  EXPECT_EQ(j["items"][0]["sku"], "A");
  EXPECT_TRUE(j["items"][1]["cost_total"].is_null());
}

TEST(SkuMonth, DealFeeSharesAndAdvertising) {
  Shop s;
  fill(s);
  auto rows = ac::load_month_rows(s.con, "2026-05", "csv");
  // A second month sale of B: X1's half now splits by sales share.
  ac::Txn b;
  b.txn_type = "注文";
  b.sku = "B";
  b.biz_date = "2026-05-15";
  b[ingest::M_PRINCIPAL] = 2000;
  b[ingest::M_PRINCIPAL_TAX] = 200;
  rows.push_back(b);
  auto d = ac::deal_fee_by_sku(s.con, rows);
  EXPECT_DOUBLE_EQ(d.by_sku.at("A"), -250);
  EXPECT_DOUBLE_EQ(d.by_sku.at("B"), -250);
  EXPECT_DOUBLE_EQ(d.unallocated, -70);
  EXPECT_TRUE(ac::deal_fee_by_sku(s.con, {b}).by_sku.empty());
  // An ASIN of the deal that no SKU carries keeps its part unallocated.
  s.con.exec("INSERT INTO promo_window_product (window_id, asin, revenue) VALUES ('W1', 'X3', 100)");
  auto d3 = ac::deal_fee_by_sku(s.con, rows);
  EXPECT_DOUBLE_EQ(d3.by_sku.at("A") + d3.by_sku.at("B"), -1000.0 / 3);
  EXPECT_DOUBLE_EQ(d3.unallocated, -70 - 1000.0 / 3);

  auto ads = ac::ads_by_sku(s.con, "2026-05");
  EXPECT_EQ(ads.size(), 1u);
  EXPECT_DOUBLE_EQ(ads.at("G"), 110);
  EXPECT_DOUBLE_EQ(ac::ads_unallocated(s.con, "2026-05"), 1100);
  EXPECT_EQ(ac::ads_unallocated(s.con, "2026-06"), 0);

  // Without ads, fees or per-unit costs the table has no profit fields.
  ac::CostMap costs{{"A", 500}};
  auto plain = ac::sku_month(rows, costs);
  EXPECT_FALSE(row(plain, "A").with_profit);
  EXPECT_FALSE(row(plain, "A").field("fee"));
  auto base = ac::sku_totals(plain, {ac::SKU_BASE_TOTAL_COLS.begin(), ac::SKU_BASE_TOTAL_COLS.end()});
  EXPECT_EQ(base.sums.size(), 4u);
  EXPECT_FALSE(base.rates.at("profit_rate"));
}

TEST(SkuMonth, FrozenAndMalformedMonths) {
  Shop s;
  s.con.exec("INSERT INTO acct_frozen_month (ym, file_name, file_sha256, imported_at) VALUES ('2026-03', 'b.xlsx', 'h', 'x')");
  s.con.exec("INSERT INTO acct_frozen (ym, row_id, value) VALUES ('2026-03', 'r02', 1000)");
  s.con.exec("DROP TABLE cost_profile");  // a frozen month never reads the cost book
  auto v = ac::sku_view(s.con, "2026-03");
  EXPECT_TRUE(v.frozen);
  EXPECT_EQ(v.source, "excel");
  EXPECT_EQ(v.note, std::string(ac::FROZEN_NOTE));
  EXPECT_TRUE(v.items.empty());
  EXPECT_EQ(v.totals.sums.at("qty"), 0);
  EXPECT_FALSE(v.totals.rates.at("margin"));

  auto empty = ac::sku_view(s.con, "2026-04");  // nothing at all
  EXPECT_FALSE(empty.source);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_TRUE(empty.estimates.empty());

  for (const char* bad : {"2026-5", "2026-13", ""}) {
    try {
      ac::sku_view(s.con, bad);
      ADD_FAILURE() << bad;
    } catch (const core::UserError& e) {
      EXPECT_STREQ(e.what(), "月は 2026-07 の形で指定してください");
    }
  }
}

}  // namespace
