// Test fixture of the stock column and the low-stock alerts: the profit database with product
// groups and the FBA and merchant stock snapshots, stored through the intake's own operations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ingest/inventory.hpp"
#include "app/ingest/mfn_stock.hpp"
#include "app/profit/order_lines_testing.hpp"
#include "app/store/settings.hpp"

namespace profit::testing {

// One SKU of a snapshot; unset quantities are 0.
struct Snap {
  Snap(std::string sku_, std::int64_t fulfillable_, std::int64_t working_ = 0, std::int64_t shipped_ = 0,
       std::int64_t receiving_ = 0, std::int64_t reserved_ = 0, std::string asin_ = "")
      : sku(std::move(sku_)), fulfillable(fulfillable_), working(working_), shipped(shipped_),
        receiving(receiving_), reserved(reserved_), asin(std::move(asin_)) {}
  std::string sku;
  std::int64_t fulfillable, working, shipped, receiving, reserved;
  std::string asin;
};

// One listing of the merchant stock.
struct Listing {
  Listing(std::string sku_, std::int64_t quantity_, std::optional<std::string> status_ = "Active",
          std::string asin_ = "")
      : sku(std::move(sku_)), quantity(quantity_), status(std::move(status_)), asin(std::move(asin_)) {}
  std::string sku;
  std::int64_t quantity;
  std::optional<std::string> status;
  std::string asin;
};

class StockDb : public ProfitDb {
 public:
  // A group with its SKUs (pack quantity `pack` each).
  void group(std::int64_t product_id, const std::string& name, const std::vector<std::string>& skus,
             const std::string& status = "active", std::int64_t pack = 1) {
    SQLite::Statement p(con,
                        "INSERT INTO product (product_id, code, display_name, status) VALUES (?, ?, ?, ?)");
    p.bind(1, product_id);
    p.bind(2, "g" + std::to_string(product_id));
    p.bind(3, name);
    p.bind(4, status);
    p.exec();
    SQLite::Statement s(con, "INSERT INTO sku (product_id, seller_sku, pack_qty) VALUES (?, ?, ?)");
    for (const std::string& sku : skus) {
      s.bind(1, product_id);
      s.bind(2, sku);
      s.bind(3, pack);
      s.exec();
      s.reset();
    }
  }

  // The FBA snapshot taken at `at` (no rows: a fetch that returned none).
  void fba(const std::vector<Snap>& snaps, const std::string& at) {
    std::vector<ingest::inventory::Row> rows;
    for (const Snap& s : snaps) {
      ingest::inventory::Row r;
      r.seller_sku = s.sku;
      r.asin = s.asin;
      r.fulfillable = s.fulfillable;
      r.inbound_working = s.working;
      r.inbound_shipped = s.shipped;
      r.inbound_receiving = s.receiving;
      r.reserved_customer = s.reserved;
      r.taken_at_utc = at;
      rows.push_back(r);
    }
    ingest::inventory::store(con, rows, at);
  }

  // The merchant stock taken at `at`.
  void own(const std::vector<Listing>& listings, const std::string& at) {
    std::map<std::string, ingest::mfn_stock::Row> rows;
    for (const Listing& l : listings) {
      ingest::mfn_stock::Row r;
      r.asin = l.asin;
      r.quantity = l.quantity;
      r.status = l.status;
      rows[l.sku] = r;
    }
    ingest::mfn_stock::store(con, rows, at);
  }

  // `n` lines of one unit each of `sku` on `day` (FBA unless `channel` says otherwise).
  void sold(const std::string& sku, int n, const std::string& day = "2026-05-10",
            const std::string& channel = "Amazon") {
    std::vector<OrderLine> lines;
    OrderLine l;
    l.sku = sku;
    l.day = day;
    l.channel = channel;
    for (int i = 0; i < n; ++i) lines.push_back(l);
    add(lines);
  }

  void set(const std::string& key, const std::string& value) { store::set_setting(con, key, value); }
};

}  // namespace profit::testing
