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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/core/config.hpp"
#include "app/store/migration.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {
class HeldLock;
}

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

// A write block that keeps the write lock for minutes (a whole history computed in one
// transaction) is marked by holding an exclusive lock on a small file beside the database, taken
// once the block holds the write lock and let go at its end. Other connections that give up
// during such a block (refuse_during_long_write) tell the seller so within seconds instead of
// waiting out the busy timeout.
class LongWrite {
 public:
  explicit LongWrite(SQLite::Database& con);
  ~LongWrite();
  LongWrite(const LongWrite&) = delete;
  LongWrite& operator=(const LongWrite&) = delete;

 private:
  std::unique_ptr<platform::HeldLock> held_;
};
// The file a LongWrite of the database at `db` holds.
fs::path long_write_marker(const fs::path& db);
// True while a LongWrite of the database at `db` is held, in this process or another.
bool long_write_running(const fs::path& db);
// Replaces the connection's busy timeout with a wait as long that ends after LONG_WRITE_GRACE_MS,
// the statement then failing as busy, while a LongWrite of its database is held. For the
// connections of the page and of start-up, whose writes must not wait half a minute for a
// computation of minutes.
inline constexpr int LONG_WRITE_GRACE_MS = 2'000;
void refuse_during_long_write(SQLite::Database& con);
// True for SQLite's failure of a statement that did not get its lock (busy or locked).
bool is_busy(const std::exception& e);
// What the seller is told when a write did not get the database.
inline constexpr std::string_view BUSY_TEXT =
    "いまほかの処理（全期間の数字の計算など）がデータを書き込んでいます。終わってからもう一度お試しください。";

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

// The statements of one connection prepared on their first use and kept for its later users:
// preparing a statement can cost more than running it. Finalized with the cache, which must go
// before its connection does (a connection with a statement left is not closed).
class StatementCache {
 public:
  // Kept statements at most; beyond, the one unused longest is finalized.
  static constexpr std::size_t KEEP = 64;

  StatementCache() = default;
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement of `sql` on `db`, reset with no bindings, marked in use; nullptr while the one
  // kept for `sql` is in use already.
  sqlite3_stmt* take(sqlite3* db, std::string_view sql);
  // Resets a statement `take` gave, clears its bindings and marks it free.
  void give_back(sqlite3_stmt* st) noexcept;
  // True when `st` is a kept statement that is not in use.
  bool holds_free(sqlite3_stmt* st) const noexcept;
  std::size_t size() const noexcept { return kept_.size(); }

 private:
  struct Kept {
    std::string sql;
    sqlite3_stmt* st = nullptr;
    bool used = false;
    std::uint64_t last = 0;  // the count of takes at its last one
  };
  std::vector<Kept> kept_;
  std::uint64_t takes_ = 0;
};

// From now until `forget_statements(db)` on this thread, the statements `Prepared` makes on `db`
// come from `cache` (which outlives that call).
void use_statements(sqlite3* db, StatementCache& cache);
void forget_statements(sqlite3* db) noexcept;

// One statement of a fixed text on `con`: the connection's kept one while a cache is in use for it
// on this thread (`use_statements`), else one of its own. Handed over reset with no bindings; reset
// with its bindings cleared at the end. Columns and parameters count as SQLite counts them:
// parameters from 1, columns from 0.
class Prepared {
 public:
  Prepared(SQLite::Database& con, std::string_view sql);
  ~Prepared();
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  sqlite3_stmt* get() const noexcept { return st_; }
  void bind(int i, std::int64_t v);
  void bind(int i, int v) { bind(i, static_cast<std::int64_t>(v)); }
  void bind(int i, double v);
  void bind(int i, std::string_view text);  // copied
  void bind_null(int i);
  // The next row: true when there is one; SQLite::Exception on an error.
  bool step();
  // Back to the first row, bindings kept.
  void reset() noexcept;

  bool null(int col) const noexcept;
  std::int64_t int64(int col) const noexcept;
  double real(int col) const noexcept;
  std::string_view text(int col) const noexcept;  // valid until the next step or reset

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  StatementCache* cache_ = nullptr;  // where `st_` goes back to; none: finalized at the end
};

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
