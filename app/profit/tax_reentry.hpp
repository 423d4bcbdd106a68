// Cost re-entry after a consumption-tax rate change: which SKUs still need their cost entered
// again for a new rate. This module records the re-entries the cost grid completes.
#pragma once

#include <cstdint>
#include <string>

namespace SQLite {
class Database;
}

namespace profit::tax_reentry {

// Marks the (SKU, old rate, new rate) change done with `how` ("date", "same" or "fifo:{id}"),
// creating its row when there is none. Runs inside the caller's transaction.
void mark_done(SQLite::Database& con, std::int64_t sku_id, double old_rate, double new_rate, const std::string& how);

}  // namespace profit::tax_reentry
