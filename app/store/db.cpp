#include "app/store/db.hpp"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "app/platform/clock.hpp"
#include "app/platform/file_lock.hpp"

namespace store {

namespace fs = std::filesystem;

using core::LogFn;
using core::path_text;
using core::paths;
using core::u8path;

namespace {

constexpr double GATE_STEP = 0.2;  // seconds between tries of migrate.lock

std::mutex _MIGRATE_LOCK;  // one migration at a time in this process

void emit(const LogFn& log, const std::string& line) {
  if (log) {
    log(line);
  } else {
    std::cout << line << std::endl;
  }
}

fs::path resolve(const std::optional<fs::path>& path) { return path ? *path : paths().db(); }

int max_version(const MigrationList& list) {
  int top = 0;
  for (const auto& m : list) top = std::max(top, m.version);
  return top;
}

bool in_transaction(SQLite::Database& con) { return sqlite3_get_autocommit(con.getHandle()) == 0; }

bool plain_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Says once per process and database, on standard error (so in the log file), that the database
// is newer than this program. Not through the migration log: requests open their connections
// with a silent one, and the first of them would swallow the only notice.
void note_newer(const std::string& db, int version, int known) {
  static std::mutex mu;
  static std::set<std::string> told;
  {
    std::lock_guard lock(mu);
    if (!told.insert(db).second) return;
  }
  std::cerr << "  データベースのスキーマ v" << version << " はこのプログラムの対応範囲（v" << known
            << " まで）より新しいため、そのまま使います" << std::endl;
}

std::string local_stamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(platform::clock().now_utc());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

bool is_backup_name(const std::string& name) {
  constexpr std::string_view head = "app_", tail = ".sqlite";
  return name.size() > head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

// The stamp and counter of a backup name: `app_{stamp}.sqlite` counts 1, `app_{stamp}_{n}.sqlite`
// counts n. Names of another shape keep their whole middle as the stamp.
std::pair<std::string, long> backup_key(const std::string& name) {
  constexpr size_t STAMP = 15;  // YYYYMMDD_HHMMSS
  std::string mid = name.substr(4, name.size() - 4 - 7);
  if (mid.size() > STAMP + 1 && mid[STAMP] == '_' && mid.size() <= STAMP + 10) {
    std::string n = mid.substr(STAMP + 1);
    if (std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isdigit(c); }))
      return {mid.substr(0, STAMP), std::stol(n)};
  }
  return {mid, 1};
}

// Claims a name for a new backup by creating it exclusively (owner only), so two processes backing
// up in the same second never write the same file. Its counter is above every name of the same
// stamp already there, so a name freed by trimming is never taken again and the newest backup
// always sorts last.
fs::path reserve_backup_name(const fs::path& dir, const std::string& stamp) {
  long top = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = path_text(it->path().filename());
    if (!is_backup_name(name)) continue;
    auto [s, n] = backup_key(name);
    if (s == stamp) top = std::max(top, n);
  }
  for (long n = top + 1;; ++n) {
    fs::path p = dir / u8path(n == 1 ? "app_" + stamp + ".sqlite" : "app_" + stamp + "_" + std::to_string(n) + ".sqlite");
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST || n > top + 10'000) {
      throw std::filesystem::filesystem_error("backup file cannot be created", p,
                                              std::error_code(errno, std::generic_category()));
    }
  }
}

// Keeps `fresh` and the newest KEEP_BACKUPS - 1 other backups, ordered by stamp and counter. An
// empty file is a name reserved by a copy still running or one that never finished: it is no
// backup, so it is neither counted nor removed here.
void trim_backups(const fs::path& dir, const fs::path& fresh) {
  const std::string keep = path_text(fresh.filename());
  std::vector<std::pair<std::pair<std::string, long>, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = path_text(it->path().filename());
    if (name == keep || !is_backup_name(name)) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->file_size(fec) == 0 || fec) continue;
    found.emplace_back(backup_key(name), name);
  }
  std::sort(found.begin(), found.end());
  const size_t others = KEEP_BACKUPS - 1;
  for (size_t i = 0; i + others < found.size(); ++i) fs::remove(dir / u8path(found[i].second), ec);
}

// Makes a database file and its write-ahead files readable by the owner only; SQLite gives the
// files it creates beside a database the database file's own mode.
void owner_only(const fs::path& file) {
  std::error_code ec;
  for (const char* tail : {"", "-wal", "-shm"}) {
    fs::path p = file;
    p += tail;
    if (fs::exists(p, ec)) fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
}

// Foreign keys are off while migrations rebuild tables (SQLite's procedure for changing a table:
// an older row without its parent must not stop the copy); on again whatever happens.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(SQLite::Database& con) : con_(con) { con_.exec("PRAGMA foreign_keys = OFF"); }
  ~ForeignKeysOff() {
    try {
      con_.exec("PRAGMA foreign_keys = ON");
    } catch (...) {
    }
  }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  SQLite::Database& con_;
};

// Logs the rows whose parent is missing, one line per table; the database is used as it is.
void log_foreign_key_faults(SQLite::Database& con, const LogFn& log) {
  std::map<std::string, long> counts;
  try {
    SQLite::Statement q(con, "PRAGMA foreign_key_check");
    while (q.executeStep()) ++counts[q.getColumn(0).getString()];
  } catch (const SQLite::Exception& e) {
    emit(log, std::string("  参照先を確かめられませんでした: ") + e.what());
    return;
  }
  for (const auto& [table, n] : counts)
    emit(log, "  参照先のない行があります（そのまま使います）: " + table + " " + std::to_string(n) + " 行");
}

// Applies one migration in its own write transaction; false when another migrator had already
// recorded it.
bool apply_one(SQLite::Database& con, const Migration& m) {
  con.exec("BEGIN IMMEDIATE");
  try {
    if (schema_version(con) >= m.version) {
      con.exec("ROLLBACK");
      return false;
    }
    con.exec(m.sql);
    if (m.step) m.step(con);
    SQLite::Statement ins(con,
                          "INSERT INTO schema_version(version) SELECT ?1 "
                          "WHERE NOT EXISTS (SELECT 1 FROM schema_version WHERE version = ?1)");
    ins.bind(1, m.version);
    ins.exec();
    con.exec("COMMIT");
    return true;
  } catch (...) {
    if (in_transaction(con)) {
      try {
        con.exec("ROLLBACK");
      } catch (...) {
      }
    }
    throw;
  }
}

}  // namespace

SQLite::Database connect(std::optional<fs::path> path, Guard guard) {
  fs::path file = resolve(path);
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  // A new database file is created owner-only; its write-ahead files take the same mode. An
  // existing one is never opened here: closing a descriptor of it would drop every lock the
  // process's open connections hold on it, and another process closing its last connection would
  // then take the log and its index from under them.
  if (::access(file.c_str(), F_OK) != 0) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  owner_only(file);
  const int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | (guard == Guard::one_thread ? SQLite::OPEN_NOMUTEX : 0);
  SQLite::Database con(file, flags, BUSY_TIMEOUT_MS);
  con.exec("PRAGMA busy_timeout = 30000");
  try {
    con.exec("PRAGMA journal_mode = WAL");
  } catch (const SQLite::Exception&) {
    // The default rollback journal works as well.
  }
  con.exec("PRAGMA foreign_keys = ON");
  con.exec("PRAGMA synchronous = NORMAL");
  return con;
}

SQLite::Database open_db(std::optional<fs::path> path, const LogFn& log, const MigrationList* list, Guard guard) {
  fs::path file = resolve(path);
  SQLite::Database con = connect(file, guard);
  migrate(&con, file, log, list);
  return con;
}

int schema_version(SQLite::Database& con) {
  {
    Prepared make(con, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    make.step();
  }
  Prepared q(con, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  q.step();
  return static_cast<int>(q.int64(0));
}

StatementCache::~StatementCache() {
  for (const Kept& k : kept_) sqlite3_finalize(k.st);
}

sqlite3_stmt* StatementCache::take(sqlite3* db, std::string_view sql) {
  ++takes_;
  for (Kept& k : kept_) {
    if (k.sql != sql) continue;
    if (k.used) return nullptr;
    k.used = true;
    k.last = takes_;
    return k.st;
  }
  sqlite3_stmt* st = nullptr;
  if (const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                        nullptr);
      rc != SQLITE_OK) {
    sqlite3_finalize(st);
    throw SQLite::Exception(db, rc);
  }
  if (kept_.size() >= KEEP) {
    // The free one unused longest makes room; with every one in use the cache grows past its size.
    auto oldest = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (!it->used && (oldest == kept_.end() || it->last < oldest->last)) oldest = it;
    if (oldest != kept_.end()) {
      sqlite3_finalize(oldest->st);
      kept_.erase(oldest);
    }
  }
  kept_.push_back(Kept{std::string(sql), st, true, takes_});
  return st;
}

void StatementCache::give_back(sqlite3_stmt* st) noexcept {
  for (Kept& k : kept_) {
    if (k.st != st) continue;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    k.used = false;
    return;
  }
}

bool StatementCache::holds_free(sqlite3_stmt* st) const noexcept {
  return std::any_of(kept_.begin(), kept_.end(),
                     [&](const Kept& k) { return k.st == st && !k.used && !sqlite3_stmt_busy(st); });
}

namespace {

// The caches in use on this thread, by connection: a handler holds one or two connections.
thread_local std::vector<std::pair<sqlite3*, StatementCache*>> t_statements;

StatementCache* statements_of(sqlite3* db) {
  for (const auto& [h, cache] : t_statements)
    if (h == db) return cache;
  return nullptr;
}

}  // namespace

void use_statements(sqlite3* db, StatementCache& cache) {
  forget_statements(db);
  t_statements.emplace_back(db, &cache);
}

void forget_statements(sqlite3* db) noexcept {
  std::erase_if(t_statements, [&](const auto& e) { return e.first == db; });
}

Prepared::Prepared(SQLite::Database& con, std::string_view sql) : db_(con.getHandle()) {
  if (StatementCache* cache = statements_of(db_)) {
    if ((st_ = cache->take(db_, sql))) {
      cache_ = cache;
      return;
    }
  }
  if (const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st_, nullptr); rc != SQLITE_OK) {
    sqlite3_finalize(st_);
    throw SQLite::Exception(db_, rc);
  }
}

Prepared::~Prepared() {
  if (cache_) {
    cache_->give_back(st_);
  } else {
    sqlite3_finalize(st_);
  }
}

namespace {

void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw SQLite::Exception(db, rc);
}

}  // namespace

void Prepared::bind(int i, std::int64_t v) { check_bind(db_, sqlite3_bind_int64(st_, i, v)); }
void Prepared::bind(int i, double v) { check_bind(db_, sqlite3_bind_double(st_, i, v)); }
void Prepared::bind(int i, std::string_view text) {
  check_bind(db_, sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}
void Prepared::bind_null(int i) { check_bind(db_, sqlite3_bind_null(st_, i)); }

bool Prepared::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SQLite::Exception(db_, rc);
}

void Prepared::reset() noexcept { sqlite3_reset(st_); }

bool Prepared::null(int col) const noexcept { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
std::int64_t Prepared::int64(int col) const noexcept { return sqlite3_column_int64(st_, col); }
double Prepared::real(int col) const noexcept { return sqlite3_column_double(st_, col); }
std::string_view Prepared::text(int col) const noexcept {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))) : std::string_view();
}

int migrate(SQLite::Database* con, std::optional<fs::path> path, const LogFn& log,
            const MigrationList* list) {
  const MigrationList& migrations = list ? *list : MIGRATIONS();
  std::optional<SQLite::Database> own;
  if (!con) {
    own.emplace(connect(path));
    con = &*own;
  }
  fs::path file = path ? *path : u8path(con->getFilename());
  const int known = max_version(migrations);

  int version = schema_version(*con);
  if (version > known) note_newer(path_text(file), version, known);
  if (version >= known) return 0;

  int applied = 0;
  GateOptions gate;
  gate.still_needed = [&] { return schema_version(*con) < known; };
  migrate_gate(file, [&] {
    int now = schema_version(*con);
    std::vector<const Migration*> pending;
    for (const auto& m : migrations) {
      if (m.version > now) pending.push_back(&m);
    }
    if (pending.empty()) return;
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Migration* a, const Migration* b) { return a->version < b->version; });
    if (now > 0) {
      if (auto made = backup(file)) emit(log, "  マイグレーション前にバックアップ: " + path_text(made->filename()));
    }
    ForeignKeysOff off(*con);
    for (const Migration* m : pending) {
      const std::string n = std::to_string(m->version);
      bool done = false;
      try {
        done = apply_one(*con, *m);
      } catch (const SQLite::Exception&) {
        if (schema_version(*con) < m->version) throw;
      }
      if (done) {
        ++applied;
        emit(log, "  スキーマ v" + n + " を適用");
      } else {
        emit(log, "  スキーマ v" + n + " は別のところで適用済みでした");
      }
    }
    if (applied > 0) log_foreign_key_faults(*con, log);
  }, gate);
  return applied;
}

void migrate_gate(const fs::path& db_path, const std::function<void()>& block, const GateOptions& opt) {
  std::lock_guard in_process(_MIGRATE_LOCK);
  if (db_path.empty() || (opt.still_needed && !opt.still_needed())) {
    block();
    return;
  }
  std::unique_ptr<platform::HeldLock> held;
  try {
    fs::path lock_path = db_path;
    lock_path.replace_filename("migrate.lock");
    if (lock_path.has_parent_path()) fs::create_directories(lock_path.parent_path());
    {
      int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("migrate.lock cannot be opened");
      ::fchmod(fd, 0600);
      bool wrote = ::write(fd, "0", 1) == 1;
      ::close(fd);
      if (!wrote) throw std::runtime_error("migrate.lock cannot be written");
    }
    double wait = opt.wait ? *opt.wait : MIGRATE_WAIT.load();
    // Whole steps of the allowance, so rounding never adds or drops a try.
    long steps = wait > 0 ? std::lround(std::ceil(wait / GATE_STEP - 1e-9)) : 0;
    auto& locks = platform::file_lock();
    held = locks.try_lock(lock_path);
    while (!held && steps-- > 0) {
      if (opt.sleep) {
        opt.sleep(GATE_STEP);
      } else {
        platform::clock().sleep_for(std::chrono::milliseconds(200));
      }
      held = locks.try_lock(lock_path);
    }
  } catch (const std::exception&) {
    // Without the file lock the in-process lock and the per-version checks still hold.
    held.reset();
  }
  block();
}

std::optional<fs::path> backup(std::optional<fs::path> path) {
  fs::path file = resolve(path);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  fs::path dir = file.parent_path() / "backups";
  fs::create_directories(dir);

  const fs::path target = reserve_backup_name(dir, local_stamp());
  fs::path partial = target;
  partial += ".partial";

  try {
    // Created owner-only before SQLite opens it, so the copy never is readable by others.
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::filesystem::filesystem_error("backup file cannot be created", partial,
                                                        std::error_code(errno, std::generic_category()));
    ::close(fd);
    SQLite::Database from(file, SQLite::OPEN_READWRITE, BUSY_TIMEOUT_MS);
    {
      SQLite::Database to(partial, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
      SQLite::Backup copy(to, from);
      // One step copies every page inside one read transaction, so a concurrent checkpoint
      // cannot tear the copy.
      int rc = copy.executeStep(-1);
      if (rc != SQLITE_DONE) throw SQLite::Exception("backup incomplete", rc);
    }
    fs::rename(partial, target);
  } catch (...) {
    fs::remove(partial, ec);
    fs::remove(target, ec);
    throw;
  }
  // The copy carries the time of the newest committed change.
  auto when = fs::last_write_time(file, ec);
  fs::path wal = file;
  wal += "-wal";
  std::error_code wec;
  auto wal_when = fs::last_write_time(wal, wec);
  if (!wec && (ec || wal_when > when)) {
    when = wal_when;
    ec.clear();
  }
  if (!ec) fs::last_write_time(target, when, ec);
  trim_backups(dir, target);
  return target;
}

fs::path long_write_marker(const fs::path& db) { return fs::path(db.string() + "-long-write.lock"); }

bool long_write_running(const fs::path& db) {
  const fs::path marker = long_write_marker(db);
  if (::access(marker.c_str(), F_OK) != 0) return false;
  try {
    return platform::file_lock().try_lock(marker) == nullptr;
  } catch (const std::exception&) {
    return false;  // a marker that cannot be judged marks nothing
  }
}

LongWrite::LongWrite(SQLite::Database& con) {
  const char* file = sqlite3_db_filename(con.getHandle(), "main");
  if (!file || !*file) return;
  // A writer judging the marker holds it for a moment: tried again for a while before going on
  // without it (the others then only wait as long as they always did).
  for (int i = 0; i < 100 && !held_; ++i) {
    try {
      held_ = platform::file_lock().try_lock(long_write_marker(file));
    } catch (const std::exception&) {
      return;
    }
    if (!held_) sqlite3_sleep(1);
  }
}

LongWrite::~LongWrite() = default;

namespace {

// SQLite's own busy wait (the steps of its default handler up to BUSY_TIMEOUT_MS), ended after
// LONG_WRITE_GRACE_MS while a LongWrite of the connection's database is held: a short computation
// of a small shop is waited for, a long one is not.
int wait_unless_long_write(void* arg, int count) {
  static constexpr int DELAYS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int TOTALS[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int N = static_cast<int>(std::size(DELAYS));
  int delay = count < N ? DELAYS[count] : DELAYS[N - 1];
  const int prior = count < N ? TOTALS[count] : TOTALS[N - 1] + delay * (count - (N - 1));
  if (prior + delay > BUSY_TIMEOUT_MS) {
    delay = BUSY_TIMEOUT_MS - prior;
    if (delay <= 0) return 0;
  }
  const char* file = sqlite3_db_filename(static_cast<sqlite3*>(arg), "main");
  if (prior >= LONG_WRITE_GRACE_MS && file && *file && long_write_running(file)) return 0;
  sqlite3_sleep(delay);
  return 1;
}

}  // namespace

void refuse_during_long_write(SQLite::Database& con) {
  sqlite3_busy_handler(con.getHandle(), wait_unless_long_write, con.getHandle());
}

bool is_busy(const std::exception& e) {
  const auto* s = dynamic_cast<const SQLite::Exception*>(&e);
  if (!s) return false;
  const int code = s->getErrorCode() & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

AtomicBlock::AtomicBlock(SQLite::Database& con, std::string_view name)
    : con_(con), name_(name), nested_(in_transaction(con)) {
  if (!plain_identifier(name_)) throw std::invalid_argument("atomic block name must be an identifier");
  con_.exec(nested_ ? "SAVEPOINT " + name_ : std::string("BEGIN IMMEDIATE"));
}

void AtomicBlock::commit() {
  con_.exec(nested_ ? "RELEASE " + name_ : std::string("COMMIT"));
  done_ = true;
}

AtomicBlock::~AtomicBlock() {
  if (done_ || !in_transaction(con_)) return;
  try {
    if (nested_) {
      con_.exec("ROLLBACK TO " + name_);
      con_.exec("RELEASE " + name_);
    } else {
      con_.exec("ROLLBACK");
    }
  } catch (...) {
    // The failure that brought us here is the one the caller sees.
  }
}

std::vector<IntegrityResult> check_integrity(SQLite::Database& con, std::span<const IntegrityCheck> checks) {
  std::vector<IntegrityResult> out;
  out.reserve(checks.size());
  for (const auto& check : checks) {
    IntegrityResult r{std::string(check.name), 0, {}};
    SQLite::Statement q(con, std::string(check.sql));
    while (q.executeStep()) {
      if (r.sample.size() < 3) {
        DbRow row;
        for (int i = 0; i < q.getColumnCount(); ++i) {
          auto col = q.getColumn(i);
          if (col.isNull()) {
            row.emplace_back(std::nullopt);
          } else {
            row.emplace_back(col.getString());
          }
        }
        r.sample.push_back(std::move(row));
      }
      ++r.violations;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> table_stats(SQLite::Database& con) {
  std::vector<std::string> names;
  SQLite::Statement q(con,
                      "SELECT name FROM sqlite_master WHERE type = 'table' "
                      "AND substr(name, 1, 7) <> 'sqlite_' ORDER BY name");
  while (q.executeStep()) names.push_back(q.getColumn(0).getString());
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& name : names) {
    // The name comes from the database's own catalogue and is quoted as an identifier.
    SQLite::Statement count(con, "SELECT COUNT(*) FROM " + quote_identifier(name));
    count.executeStep();
    out.emplace_back(name, count.getColumn(0).getInt64());
  }
  return out;
}

}  // namespace store
