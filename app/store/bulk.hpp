// Connection settings for one large write (the order lines of a report), sized to the work and
// put back afterwards: a page cache that grows with the rows, an in-memory statement journal and
// one checkpoint of the log at the end instead of one after each block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace SQLite {
class Database;
}

namespace store {

// For its lifetime: a page cache of about 128 bytes per row to be written, between the usual 2 MiB
// and 128 MiB, temporary data (the statement journal each upsert keeps, sorts of index builds)
// in memory (when constructed outside a transaction, as it should be, on a connection without
// temporary tables or triggers, which moving temporary data would drop), and for a write past the
// usual cache (16 000 rows) the log checkpointed once when it ends rather than after each block.
class BulkSettings {
 public:
  BulkSettings(SQLite::Database& con, std::size_t rows);
  ~BulkSettings();
  BulkSettings(const BulkSettings&) = delete;
  BulkSettings& operator=(const BulkSettings&) = delete;

  // For rows that go into indexes kept in place all over their width: a cache of about 256
  // bytes per row, up to 256 MiB (never smaller than the one set).
  void indexed_rows(std::size_t rows);

 private:
  SQLite::Database& con_;
  std::int64_t old_cache_ = 0;
  std::int64_t cache_kib_ = 0;
  std::int64_t old_checkpoint_ = 0;  // 0: checkpoints left as they were
  std::optional<std::int64_t> old_temp_;  // absent: left as it was
};

}  // namespace store
