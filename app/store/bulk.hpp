// Connection settings for one large write (the order lines of a report), sized to the work and
// put back afterwards: a page cache that grows with the rows and an in-memory statement journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace SQLite {
class Database;
}

namespace store {

// For its lifetime: a page cache of about 128 bytes per row to be written, between the usual 2 MiB
// and 128 MiB, and temporary data (the statement journal each upsert keeps, sorts of index builds)
// in memory (when constructed outside a transaction, as it should be).
class BulkSettings {
 public:
  BulkSettings(SQLite::Database& con, std::size_t rows);
  ~BulkSettings();
  BulkSettings(const BulkSettings&) = delete;
  BulkSettings& operator=(const BulkSettings&) = delete;

 private:
  SQLite::Database& con_;
  std::int64_t old_cache_ = 0;
  std::optional<std::int64_t> old_temp_;  // absent: left as it was
};

}  // namespace store
