#include "app/store/bulk.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>

namespace store {

// Each upsert keeps a statement journal (the foreign key and unique checks may abort it midway);
// in a temporary file that costs a score of writes per row, so it stays in memory (it holds one
// statement's pages at a time). The page cache grows with the work: a large write inserts into
// indexes all over their width (an order report into the SKU-first ones), and with the default
// 2 MiB cache most rows would spill pages to the log and read them back.
BulkSettings::BulkSettings(SQLite::Database& con, std::size_t rows) : con_(con) {
  old_cache_ = con.execAndGet("PRAGMA cache_size").getInt64();
  const std::int64_t kib = std::min<std::int64_t>(128 * 1024, static_cast<std::int64_t>(rows / 8));
  if (kib > 2048) con.exec("PRAGMA cache_size = -" + std::to_string(kib));
  // SQLite refuses to move temporary data inside a transaction once it holds some.
  if (sqlite3_get_autocommit(con.getHandle())) {
    old_temp_ = con.execAndGet("PRAGMA temp_store").getInt64();
    con.exec("PRAGMA temp_store = MEMORY");
  }
}

BulkSettings::~BulkSettings() {
  try {
    con_.exec("PRAGMA cache_size = " + std::to_string(old_cache_));
    if (old_temp_) con_.exec("PRAGMA temp_store = " + std::to_string(*old_temp_));
  } catch (...) {
  }
}

}  // namespace store
