// The number of order lines, kept beside them so that the health answer and the start-up report
// never count a million rows: `kept_row_count` holds the number of lines whose id is at most its
// `upto`; the lines above it are counted on reading, and the intake takes them in (moving `upto`)
// in the block that wrote them. Triggers keep the count when lines are deleted or change id.
#pragma once

#include <cstdint>

namespace SQLite {
class Database;
}

namespace store {

// The number of `order_line` rows: the kept count plus the lines above it; a database without
// the kept count (an older one opened read-only) is counted.
std::int64_t order_line_count(SQLite::Database& con);

// Takes the lines added since the last call into the kept count. Run in the block that wrote
// them; it reads only those lines.
void keep_order_line_count(SQLite::Database& con);

}  // namespace store
