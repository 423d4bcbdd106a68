// Test fixture of the profit side: a migrated profile database in a temporary folder and one
// builder for the order lines the intake would have stored.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
};

class ProfitDb {
 public:
  ProfitDb() : con(store::open_db(tmp.path(), [](const std::string&) {})) {}

  // Inserts lines with one prepared statement in one write block.
  void add(const std::vector<OrderLine>& lines) {
    store::atomic(con, [&] {
      SQLite::Statement ins(con,
                            "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, "
                            "quantity, item_price, item_tax, order_status, fulfillment_channel, product_name, "
                            "marketplace_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'A1VC38T7YXB528')");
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
        if (l.name) ins.bind(10, *l.name);
        else ins.bind(10);
        ins.exec();
        ins.reset();
        ins.clearBindings();
      }
    });
  }

  std::string q(const std::string& sql) { return store::testing::rows(con, sql); }

  store::testing::TempDb tmp;
  SQLite::Database con;

 private:
  int seq_ = 0;
};

}  // namespace profit::testing
