// The profile database: connections with fixed settings, the schema brought up to date before a
// connection is handed out (one migrator at a time across threads and processes, a backup first),
// and the all-or-nothing write block. A connection belongs to one caller and one thread.
#pragma once

#include <span>

#include "app/store/tables.hpp"

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/core/config.hpp"
#include "app/store/migration.hpp"

namespace store {

namespace fs = std::filesystem;

inline constexpr int KEEP_BACKUPS = 5;
// Longest wait in seconds for another process's migration; read at each use.
inline std::atomic<double> MIGRATE_WAIT{30.0};
inline constexpr int BUSY_TIMEOUT_MS = 30'000;

// How SQLite guards a connection: `serialized` takes the connection's lock in every call;
// `one_thread` takes none, for a connection that one thread uses from its opening to its close
// (a request's), where the lock cost a third of the time of reading many rows.
enum class Guard { serialized, one_thread };

// Opens `path` (default: the profile's database) creating its folder, with a 30 s busy timeout, in
// autocommit mode, WAL journal (when it can be set), foreign keys on and synchronous NORMAL.
SQLite::Database connect(std::optional<fs::path> path = std::nullopt, Guard guard = Guard::serialized);

// connect + every pending migration of `list` (default MIGRATIONS()) applied. `log` defaults to
// printing on standard output.
SQLite::Database open_db(std::optional<fs::path> path = std::nullopt, const core::LogFn& log = {},
                         const MigrationList* list = nullptr, Guard guard = Guard::serialized);

// Largest applied version, 0 for a new database; creates `schema_version` when missing.
int schema_version(SQLite::Database& con);

// Applies the pending migrations of `list` (default MIGRATIONS()) in ascending order, each in its
// own BEGIN IMMEDIATE transaction, and answers how many it applied. Without `con` it opens a
// connection to `path` and closes it; without `path` the gate uses the connection's file. A
// migration that fails is rolled back and its error passed on; earlier ones stay applied.
int migrate(SQLite::Database* con = nullptr, std::optional<fs::path> path = std::nullopt,
            const core::LogFn& log = {}, const MigrationList* list = nullptr);

struct GateOptions {
  std::optional<double> wait;               // seconds; absent: MIGRATE_WAIT at this moment
  std::function<void(double)> sleep;        // seconds; absent: the process clock
  std::function<bool()> still_needed;       // false: run the block without the file lock
};

// Runs `block` under the process-wide migration lock and, across processes, an exclusive lock on
// `migrate.lock` beside `db_path` (empty path: no file lock). The file lock is waited for in
// 0.2 s steps up to the allowance; after that, or when the lock file cannot be opened, the block
// runs without it.
void migrate_gate(const fs::path& db_path, const std::function<void()>& block,
                  const GateOptions& opt = {});

// Online copy of the database at `path` (default: the profile's database), committed
// write-ahead-log content included, to `backups/app_{local stamp}[_{n}].sqlite` in the database's
// own folder; keeps the newest KEEP_BACKUPS there. Absent when the database file does not exist.
std::optional<fs::path> backup(std::optional<fs::path> path = std::nullopt);

// One write block: BEGIN IMMEDIATE ... COMMIT on a connection outside a transaction, SAVEPOINT
// {name} ... RELEASE {name} inside one. Any failure undoes exactly the block's writes and is passed
// on. `name` must be a plain identifier (a fixed word of the caller).
class AtomicBlock {
 public:
  explicit AtomicBlock(SQLite::Database& con, std::string_view name = "atomic");
  ~AtomicBlock();
  AtomicBlock(const AtomicBlock&) = delete;
  AtomicBlock& operator=(const AtomicBlock&) = delete;
  // Lands the block's writes; without it the destructor undoes them.
  void commit();

 private:
  SQLite::Database& con_;
  std::string name_;
  bool nested_;
  bool done_ = false;
};

// Runs `fn()` as one write block (see AtomicBlock) and answers its result.
template <class F>
auto atomic(SQLite::Database& con, F&& fn, std::string_view name = "atomic") {
  AtomicBlock block(con, name);
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    std::invoke(fn);
    block.commit();
  } else {
    auto result = std::invoke(fn);
    block.commit();
    return result;
  }
}

using DbRow = std::vector<std::optional<std::string>>;  // column texts, absent for NULL

struct IntegrityResult {
  std::string description;
  std::int64_t violations = 0;
  std::vector<DbRow> sample;  // the first three violating rows
};

// One entry per check, in their order; 0 violations means healthy.
std::vector<IntegrityResult> check_integrity(SQLite::Database& con,
                                             std::span<const IntegrityCheck> checks = INTEGRITY_CHECKS());

// (table, row count) for every table not named "sqlite_…", ordered by name.
std::vector<std::pair<std::string, std::int64_t>> table_stats(SQLite::Database& con);

}  // namespace store
