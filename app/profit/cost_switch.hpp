// FIFO cost switch-over: a changed unit cost that waits until the units bought at the old price
// have sold. This module holds the waiting switches the cost grid reads and cancels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace profit::cost_switch {

// A `cost_switch` row with status "waiting".
struct Switch {
  std::int64_t id = 0, sku_id = 0;
  double cogs = 0, old = 0;      // new cost, old cost
  std::optional<std::int64_t> fba;  // old-price units at Amazon; absent: not counted
  std::int64_t own = 0, sold = 0;
  std::string eta, base_at, base_day;
};

// The waiting switches, of one SKU or of all, ascending by SKU id.
std::vector<Switch> waiting(SQLite::Database& con, std::optional<std::int64_t> sku_id = std::nullopt);

// Cancels the SKU's waiting switch with `note` (runs inside the caller's transaction when there is
// one); true when one was cancelled.
bool cancel(SQLite::Database& con, std::int64_t sku_id, const std::string& note);

}  // namespace profit::cost_switch
