// What the screens that list every SKU read from the order lines, remembered under the stamps of
// the tables it comes from: a change of costs, groups or the catalog keeps every SKU's line sums
// (profit::line_facts), a change of any order line reads them again.
#pragma once

#include <memory>
#include <vector>

#include "app/profit/costs.hpp"
#include "app/profit/sku_lines.hpp"

namespace SQLite {
class Database;
}

namespace web {

// Each read in the caller's snapshot (a read transaction holding the answer's other statements
// too), so that what is read and the stamp it is kept under are of the same data. Requests asking
// at once wait for one read.
std::shared_ptr<const profit::LineFacts> line_facts_now(SQLite::Database& con);
// The cost screen's sold days (profit::costs::sold_days), kept under the order lines, the SKUs and the day.
std::shared_ptr<const std::vector<profit::costs::SoldDay>> sold_days_now(SQLite::Database& con);

}  // namespace web
