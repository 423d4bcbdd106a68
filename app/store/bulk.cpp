#include "app/store/bulk.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace store {

namespace {

constexpr std::int64_t USUAL_CACHE_KIB = 2048;
constexpr std::int64_t BUILD_CACHE_KIB = 2048;  // page cache of an index build
constexpr int BUILD_THREADS = 2;                // its helper threads

// SQLite moves temporary data only outside every transaction, the temporary database's included
// (a caller's statement left on a row holds one open), and moving it drops every temporary table
// and trigger the connection holds, so with either it stays where it is.
bool temp_movable(SQLite::Database& con) {
  if (!sqlite3_get_autocommit(con.getHandle())) return false;
  // The count first, on its own (its statement lets go at the end of this line): reading it opens
  // the temporary database, under a caller's read transaction with one of its own.
  const bool temp_objects = con.execAndGet("SELECT COUNT(*) FROM temp.sqlite_master").getInt64() != 0;
  return !temp_objects && sqlite3_txn_state(con.getHandle(), "temp") == SQLITE_TXN_NONE;
}

}  // namespace

// Each upsert keeps a statement journal (the foreign key and unique checks may abort it midway);
// in a temporary file that costs a score of writes per row, so it stays in memory (it holds one
// statement's pages at a time). The page cache grows with the work: a large write inserts into
// indexes all over their width (an order report into the SKU-first ones), and with the default
// 2 MiB cache most rows would spill pages to the log and read them back. A write of several
// blocks rewrites the same index pages in each; checkpointed after every commit, each block
// would copy them into the database file again.
BulkSettings::BulkSettings(SQLite::Database& con, std::size_t rows) : con_(con) {
  old_cache_ = con.execAndGet("PRAGMA cache_size").getInt64();
  const std::int64_t kib = std::min<std::int64_t>(128 * 1024, static_cast<std::int64_t>(rows / 8));
  if (kib > USUAL_CACHE_KIB) {
    con.exec("PRAGMA cache_size = -" + std::to_string(kib));
    cache_kib_ = kib;
    // A small write leaves the checkpoints as they are (after a commit past the usual log size).
    old_checkpoint_ = con.execAndGet("PRAGMA wal_autocheckpoint").getInt64();
    con.exec("PRAGMA wal_autocheckpoint = 0");
  }
  if (temp_movable(con)) {
    old_temp_ = con.execAndGet("PRAGMA temp_store").getInt64();
    con.exec("PRAGMA temp_store = MEMORY");
    temp_memory_ = true;
  }
}

void BulkSettings::temp_in_memory(bool on) {
  if (!old_temp_ || on == temp_memory_ || !temp_movable(con_)) return;
  con_.exec(on ? std::string("PRAGMA temp_store = MEMORY") : "PRAGMA temp_store = " + std::to_string(*old_temp_));
  temp_memory_ = on;
}

// Measured with a generated 1 000 000-line order file into a table of 3 000 000 (sqlite3's shell,
// the same rows in blocks of 200 000, a loaded machine): 19.5-26 s with a 128 MiB cache, 21 s with
// 256 MiB, 18 s with 512 MiB, 31 s with the usual 2 MiB. A quarter of the decoded text of the
// lines keeps the write within twice that text.
void BulkSettings::indexed_rows(std::size_t rows) {
  const std::int64_t kib = std::min<std::int64_t>(256 * 1024, static_cast<std::int64_t>(rows / 4));
  if (kib <= std::max(cache_kib_, USUAL_CACHE_KIB)) return;
  con_.exec("PRAGMA cache_size = -" + std::to_string(kib));
  cache_kib_ = kib;
}

namespace {

// The stored statements of the named objects of `type` on `table` (those it has), each object
// dropped once its statement is read.
std::vector<std::pair<std::string, std::string>> drop_named(SQLite::Database& con, std::string_view type,
                                                            std::string_view table,
                                                            std::span<const std::string_view> names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view name : names) {
    std::optional<std::string> sql;
    {
      SQLite::Statement q(con, "SELECT sql FROM sqlite_master WHERE type = ? AND tbl_name = ? AND name = ?");
      q.bind(1, std::string(type));
      q.bind(2, std::string(table));
      q.bind(3, std::string(name));
      if (q.executeStep() && !q.getColumn(0).isNull()) sql = q.getColumn(0).getString();
    }
    if (!sql) continue;
    con.exec(std::string(type == "index" ? "DROP INDEX \"" : "DROP TRIGGER \"") + std::string(name) + "\"");
    out.emplace_back(name, std::move(*sql));
  }
  return out;
}

}  // namespace

DeferredIndexes::DeferredIndexes(SQLite::Database& con, std::string_view table,
                                 std::span<const std::string_view> names)
    : con_(con) {
  for (auto& [name, sql] : drop_named(con, "index", table, names)) sql_.push_back(std::move(sql));
}

// SQLite sorts each build in runs of the page cache's size, on helper threads when it may (and
// temporary data is in files): a large cache makes one run of the whole index, sorted on this
// thread alone. Measured on the order lines (1 000 000 lines, four indexes): 4.1-4.9 s with a
// 128 MiB cache, 2.3-2.7 s with 2 MiB and two helper threads.
void DeferredIndexes::rebuild() {
  if (sql_.empty()) return;
  struct Restore {
    SQLite::Database& con;
    std::int64_t cache = con.execAndGet("PRAGMA cache_size").getInt64();
    std::int64_t threads = con.execAndGet("PRAGMA threads").getInt64();
    ~Restore() {
      try {
        con.exec("PRAGMA threads = " + std::to_string(threads));
        con.exec("PRAGMA cache_size = " + std::to_string(cache));
      } catch (...) {
      }
    }
  } restore{con_};
  con_.exec("PRAGMA cache_size = -" + std::to_string(BUILD_CACHE_KIB));
  con_.exec("PRAGMA threads = " + std::to_string(BUILD_THREADS));
  for (const std::string& sql : sql_) con_.exec(sql);
  sql_.clear();
}

SuspendedTriggers::SuspendedTriggers(SQLite::Database& con, std::string_view table,
                                     std::span<const std::string_view> names)
    : con_(con), sql_(drop_named(con, "trigger", table, names)) {}

bool SuspendedTriggers::dropped(std::string_view name) const {
  return std::any_of(sql_.begin(), sql_.end(), [&](const auto& t) { return t.first == name; });
}

void SuspendedTriggers::restore() {
  for (const auto& [name, sql] : sql_) con_.exec(sql);
  sql_.clear();
}

BulkSettings::~BulkSettings() {
  try {
    con_.exec("PRAGMA cache_size = " + std::to_string(old_cache_));
    if (old_temp_ && temp_memory_ && temp_movable(con_)) con_.exec("PRAGMA temp_store = " + std::to_string(*old_temp_));
    if (old_checkpoint_ > 0) {
      con_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(old_checkpoint_));
      // Inside a caller's transaction the checkpoint follows its commit, as usual.
      if (sqlite3_get_autocommit(con_.getHandle())) con_.exec("PRAGMA wal_checkpoint(PASSIVE)");
    }
  } catch (...) {
  }
}

}  // namespace store
