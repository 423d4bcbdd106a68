// Every SKU's order-line sums (profit::line_facts) for the screens that list every SKU, remembered
// under the stamp of the order lines: a change of costs, groups or the catalog keeps them, a change
// of any order line reads them again.
#pragma once

#include <memory>

#include "app/profit/sku_lines.hpp"

namespace SQLite {
class Database;
}

namespace web {

// Read in the caller's snapshot (a read transaction holding the answer's other statements too), so
// that the sums and the stamp they are kept under are of the same data. Requests asking at once
// wait for one read.
std::shared_ptr<const profit::LineFacts> line_facts_now(SQLite::Database& con);

}  // namespace web
