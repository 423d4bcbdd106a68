// Connection settings for one large write (the order lines of a report), sized to the work and
// put back afterwards: a page cache that grows with the rows, an in-memory statement journal and
// one checkpoint of the log at the end instead of one after each block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // For the next block (call between blocks, outside a transaction): temporary data in memory
  // (`true`, as set at the start) or in files as the connection had it (`false`), for a block
  // that drops indexes and builds them again (with temporary data in memory SQLite sorts an index
  // build as one list, in files it sorts runs the cache holds and merges them on helper threads)
  // or one whose large statements would hold their sorts and statement journals in memory.
  // Left as it is where it could not be moved at the start.
  void temp_in_memory(bool on);

 private:
  SQLite::Database& con_;
  std::int64_t old_cache_ = 0;
  std::int64_t cache_kib_ = 0;
  std::int64_t old_checkpoint_ = 0;  // 0: checkpoints left as they were
  std::optional<std::int64_t> old_temp_;  // absent: left as it was
  bool temp_memory_ = false;
};

// Inside a write block: the named indexes of a table (those it has) dropped for the block and
// built again from their stored statements by rebuild(), a sorted build instead of an insert per
// row and index. Rolled back with the block on any failure, so a stopped write never leaves the
// table without them.
class DeferredIndexes {
 public:
  DeferredIndexes(SQLite::Database& con, std::string_view table, std::span<const std::string_view> names);
  DeferredIndexes(const DeferredIndexes&) = delete;
  DeferredIndexes& operator=(const DeferredIndexes&) = delete;
  bool dropped() const { return !sql_.empty(); }
  // Builds the dropped indexes again (call before the block commits).
  void rebuild();

 private:
  SQLite::Database& con_;
  std::vector<std::string> sql_;
};

// Inside a write block: the named triggers of a table (those it has) dropped for the block and
// made again from their stored statements by restore(), for a writer that applies their effect
// once for the whole block instead of once per row. Rolled back with the block on any failure,
// so a stopped write never leaves the table without them.
class SuspendedTriggers {
 public:
  SuspendedTriggers(SQLite::Database& con, std::string_view table, std::span<const std::string_view> names);
  SuspendedTriggers(const SuspendedTriggers&) = delete;
  SuspendedTriggers& operator=(const SuspendedTriggers&) = delete;
  // Whether the trigger `name` was dropped (and is not made again yet).
  bool dropped(std::string_view name) const;
  // Makes the dropped triggers again (call before the block commits).
  void restore();

 private:
  SQLite::Database& con_;
  std::vector<std::pair<std::string, std::string>> sql_;  // name, statement
};

}  // namespace store
