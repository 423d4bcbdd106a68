// Test fixture of the profit side: a migrated profile database in a temporary folder and one
// builder for what the intake and the seller would have stored: order lines, groups and SKUs,
// dated costs, advertising and promotion rows.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/timez.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace profit::testing {

// One order line as the intake stores it; unset fields take the values of an ordinary shipped
// FBA line of one unit.
struct OrderLine {
  std::string sku = "A";
  std::string day = "2026-05-01";
  double price = 1100;
  double tax = 100;
  std::int64_t quantity = 1;
  std::optional<std::string> status = "Shipped";
  std::optional<std::string> channel = "Amazon";
  std::string order_id;  // empty: a new order per line
  std::optional<std::string> name;  // product_name
  std::optional<int> sns = 0;  // 1 subscription, 0 not, absent: not known yet
  double shipping = 0;         // shipping paid by the buyer
  std::string asin;
};

// A dated cost row; unset amounts are 0 and the freight per self-shipped line is not entered.
struct CostRow {
  std::string sku;
  std::string from = "2026-01-01";
  std::string to;  // empty: still in force
  double cogs = 500;
  double shipping = 0;
  std::optional<double> shipping_mfn;
  std::optional<std::int64_t> fee_rule_id;
};

// One advertising row of `ads_product_daily`; an empty SKU is advertising not split by SKU.
struct AdRow {
  std::string day = "2026-05-01";
  std::string sku;
  double cost = 100;
  double sales = 1000;  // tax-exclusive
  int purchases = 1;
  int impressions = 100;
  int clicks = 10;
  std::string ad_product = "SP";
};

class ProfitDb {
 public:
  ProfitDb() : con(store::open_db(tmp.path(), [](const std::string&) {})) {}

  // Inserts lines with one prepared statement in one write block.
  void add(const std::vector<OrderLine>& lines) {
    store::atomic(con, [&] {
      SQLite::Statement ins(con,
                            "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, "
                            "quantity, item_price, item_tax, order_status, fulfillment_channel, marketplace_id, "
                            "sns, shipping_price, asin, product_name) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'A1VC38T7YXB528', ?, ?, ?, ?)");
      for (const OrderLine& l : lines) {
        ++seq_;
        const std::string id = l.order_id.empty() ? "o" + std::to_string(seq_) : l.order_id;
        ins.bind(1, id);
        ins.bind(2, "i" + std::to_string(seq_));
        ins.bind(3, l.sku);
        ins.bind(4, l.day);
        ins.bind(5, l.quantity);
        ins.bind(6, l.price);
        ins.bind(7, l.tax);
        if (l.status) ins.bind(8, *l.status);
        else ins.bind(8);
        if (l.channel) ins.bind(9, *l.channel);
        else ins.bind(9);
        if (l.sns) ins.bind(10, *l.sns);
        else ins.bind(10);
        ins.bind(11, l.shipping);
        if (l.asin.empty()) ins.bind(12);
        else ins.bind(12, l.asin);
        if (l.name) ins.bind(13, *l.name);
        else ins.bind(13);
        ins.exec();
        ins.reset();
        ins.clearBindings();
      }
    });
  }

  std::string q(const std::string& sql) { return store::testing::rows(con, sql); }

  // A product group.
  void group(std::int64_t id, const std::string& name = "") {
    SQLite::Statement st(con, "INSERT INTO product (product_id, code, display_name) VALUES (?, ?, ?)");
    st.bind(1, id);
    st.bind(2, "g" + std::to_string(id));
    st.bind(3, name.empty() ? "グループ" + std::to_string(id) : name);
    st.exec();
  }
  // A `sku` row of an existing group; answers its id.
  std::int64_t sku(const std::string& seller_sku, std::int64_t group_id, const std::string& asin = "",
                   std::int64_t pack_qty = 1) {
    SQLite::Statement st(con, "INSERT INTO sku (product_id, seller_sku, asin, pack_qty) VALUES (?, ?, ?, ?)");
    st.bind(1, group_id);
    st.bind(2, seller_sku);
    if (asin.empty()) st.bind(3);
    else st.bind(3, asin);
    st.bind(4, pack_qty);
    st.exec();
    return con.getLastInsertRowid();
  }
  void cost(const CostRow& c) {
    SQLite::Statement st(con,
                         "INSERT INTO cost_profile (sku_id, valid_from, valid_to, cogs_incl_tax, shipping, "
                         "fee_rule_id, source, created_at, shipping_mfn) "
                         "VALUES ((SELECT sku_id FROM sku WHERE seller_sku = ?), ?, ?, ?, ?, ?, 'manual', "
                         "'2026-01-01T00:00:00+00:00', ?)");
    st.bind(1, c.sku);
    st.bind(2, c.from);
    if (c.to.empty()) st.bind(3);
    else st.bind(3, c.to);
    st.bind(4, c.cogs);
    st.bind(5, c.shipping);
    if (c.fee_rule_id) st.bind(6, *c.fee_rule_id);
    else st.bind(6);
    if (c.shipping_mfn) st.bind(7, *c.shipping_mfn);
    else st.bind(7);
    st.exec();
  }
  void ad(const AdRow& a) {
    SQLite::Statement st(con,
                         "INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, "
                         "impressions, clicks, cost, purchases, sales) VALUES (?, ?, ?, '', ?, ?, ?, ?, ?, ?)");
    st.bind(1, a.day);
    st.bind(2, a.ad_product);
    if (a.sku.empty()) st.bind(3);
    else st.bind(3, a.sku);
    st.bind(4, "c" + std::to_string(++seq_));
    st.bind(5, a.impressions);
    st.bind(6, a.clicks);
    st.bind(7, a.cost);
    st.bind(8, a.purchases);
    st.bind(9, a.sales);
    st.exec();
  }
  // A promotion cost aimed at an SKU ("sku") or an ASIN ("asin").
  void promo(const std::string& day, const std::string& target_kind, const std::string& key,
             const std::string& kind, double amount) {
    SQLite::Statement st(con,
                         "INSERT INTO promo_cost_daily (biz_date, target_kind, target_key, kind, amount) "
                         "VALUES (?, ?, ?, ?, ?)");
    st.bind(1, day);
    st.bind(2, target_kind);
    st.bind(3, key);
    st.bind(4, kind);
    st.bind(5, amount);
    st.exec();
  }

  store::testing::TempDb tmp;
  SQLite::Database con;

 private:
  int seq_ = 0;
};

// A history large enough for a recompute of its groups to be written in one block with the metric
// indexes built at its end: `skus` SKUs "L00", "L01", ... (ASIN "ASIN-L00", ...) in no group, each
// sold `per_day` times a day on each of the `days` days up to `last` (a day text), 21 000 lines by
// default. Answers the first day.
inline std::string add_large_history(ProfitDb& db, const std::string& last, int skus = 42, int days = 125,
                                     int per_day = 4) {
  const auto end = core::parse_date(last);
  std::vector<OrderLine> lines;
  std::string first;
  for (int d = days - 1; d >= 0; --d) {
    const std::string day =
        core::format_date(std::chrono::year_month_day(std::chrono::sys_days(*end) - std::chrono::days(d)));
    if (first.empty()) first = day;
    for (int k = 0; k < skus; ++k)
      for (int n = 0; n < per_day; ++n) {
        OrderLine l;
        l.sku = "L" + std::string(k < 10 ? "0" : "") + std::to_string(k);
        l.asin = "ASIN-" + l.sku;
        l.day = day;
        l.price = 800 + 100 * (k % 5) + 50 * n;
        l.quantity = 1 + n % 2;
        lines.push_back(std::move(l));
      }
  }
  db.add(lines);
  return first;
}

// Every computed figure of daily_metric, one "day|product|metric|value" line each, for comparing
// two ways of writing the same recompute.
inline std::string computed_figures(ProfitDb& db) {
  return db.q("SELECT biz_date, product_id, metric_id, value FROM daily_metric WHERE source = 'computed' "
              "ORDER BY biz_date, product_id, metric_id");
}

// The names of daily_metric's indexes.
inline std::string metric_indexes(ProfitDb& db) {
  return db.q("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'daily_metric' ORDER BY name");
}

}  // namespace profit::testing
