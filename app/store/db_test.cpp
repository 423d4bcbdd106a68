#include "app/store/db.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <fstream>
#include <thread>

#include "app/platform/clock.hpp"
#include "app/platform/file_lock.hpp"
#include "tests/support/test_env.hpp"

namespace fs = std::filesystem;
using store::Migration;
using store::MigrationList;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "db_test_XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

// Each migration records itself in `applied`, so a second run of one would show.
MigrationList three(int step_ms = 0) {
  auto slow = [step_ms](SQLite::Database&) {
    if (step_ms) std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  };
  // Declared out of order on purpose: they apply in ascending order of the number.
  return {
      {2, "CREATE TABLE t2 (x INTEGER); INSERT INTO applied VALUES (2);", slow},
      {1, "CREATE TABLE applied (v INTEGER NOT NULL); INSERT INTO applied VALUES (1);", slow},
      {3, "ALTER TABLE t2 ADD COLUMN y TEXT; INSERT INTO applied VALUES (3);", slow},
  };
}

std::vector<int> ints(SQLite::Database& con, const std::string& sql) {
  std::vector<int> out;
  SQLite::Statement q(con, sql);
  while (q.executeStep()) out.push_back(q.getColumn(0).getInt());
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string stamp_of(platform::SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// A real clock whose sleeps are counted and can run a hook instead of sleeping.
class HookClock final : public platform::Clock {
 public:
  std::function<void(int)> on_sleep;
  int sleeps = 0;
  platform::SysTime now_utc() override { return std::chrono::system_clock::now(); }
  platform::MonoTime monotonic() override { return std::chrono::steady_clock::now(); }
  void sleep_for(platform::Duration) override {
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
};

class Db : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir();
    ::setenv("SORIMO_DATA_ROOT", (dir / "root").c_str(), 1);
    core::use_paths(core::AppPaths("t", dir / "root"));
    db = dir / "prof" / "app.sqlite";
    store::MIGRATE_WAIT = 30.0;
  }
  void TearDown() override {
    store::MIGRATE_WAIT = 30.0;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  core::LogFn keep() {
    return [this](const std::string& line) { log.push_back(line); };
  }

  fs::path dir, db;
  std::vector<std::string> log;
};

TEST_F(Db, ConnectionSettings) {
  fs::path deep = dir / "a" / "b" / "app.sqlite";  // folders are created
  auto con = store::connect(deep);
  EXPECT_EQ(con.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(con.execAndGet("PRAGMA foreign_keys").getInt(), 1);
  EXPECT_EQ(con.execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
  EXPECT_EQ(con.execAndGet("PRAGMA busy_timeout").getInt(), 30000);
  con.exec("CREATE TABLE t (x)");
  con.exec("INSERT INTO t VALUES (1)");  // autocommit: visible to another connection at once
  EXPECT_EQ(store::connect(deep).execAndGet("SELECT COUNT(*) FROM t").getInt(), 1);
  // Without a path: the profile's database.
  store::connect().exec("CREATE TABLE here (x)");
  EXPECT_TRUE(fs::exists(core::paths().db()));
}

TEST_F(Db, NewDatabaseGetsEveryMigrationThenOpensCheaply) {
  auto list = three();
  {
    auto con = store::open_db(db, keep(), &list);
    EXPECT_THAT(ints(con, "SELECT version FROM schema_version ORDER BY rowid"), ElementsAre(1, 2, 3));
    EXPECT_THAT(ints(con, "SELECT v FROM applied ORDER BY rowid"), ElementsAre(1, 2, 3));
  }
  EXPECT_THAT(log, ElementsAre("  スキーマ v1 を適用", "  スキーマ v2 を適用", "  スキーマ v3 を適用"));
  EXPECT_FALSE(fs::exists(db.parent_path() / "backups")) << "a new database is not backed up";

  // Up to date: no lock file, no backup, nothing logged, even while another connection holds the
  // write lock (the version query never waits for it).
  fs::remove(db.parent_path() / "migrate.lock");
  log.clear();
  auto writer = store::connect(db);
  writer.exec("BEGIN IMMEDIATE");
  EXPECT_EQ(store::migrate(nullptr, db, keep(), &list), 0);
  auto con = store::open_db(db, keep(), &list);
  EXPECT_EQ(store::schema_version(con), 3);
  writer.exec("ROLLBACK");
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(fs::exists(db.parent_path() / "migrate.lock"));
  EXPECT_FALSE(fs::exists(db.parent_path() / "backups"));
}

TEST_F(Db, MigratingAnOldDatabaseBacksUpIntoItsOwnProfile) {
  MigrationList list = three();
  MigrationList first(list.begin() + 1, list.begin() + 2);  // version 1 only
  store::open_db(db, {}, &first).exec("INSERT INTO applied VALUES (100)");
  store::open_db(db, keep(), &list);

  auto made = names_in(db.parent_path() / "backups");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_THAT(made[0], ::testing::MatchesRegex("app_[0-9]{8}_[0-9]{6}\\.sqlite"));
  EXPECT_THAT(log, ElementsAre("  マイグレーション前にバックアップ: " + made[0], "  スキーマ v2 を適用",
                               "  スキーマ v3 を適用"));
  // The copy is the database as it was before the change, committed data included.
  SQLite::Database copy(db.parent_path() / "backups" / made[0]);
  EXPECT_THAT(ints(copy, "SELECT version FROM schema_version"), ElementsAre(1));
  EXPECT_THAT(ints(copy, "SELECT v FROM applied ORDER BY v"), ElementsAre(1, 100));
  // The process profile's folder is not the database's: nothing lands there.
  EXPECT_TRUE(names_in(core::paths().backups()).empty());
}

TEST_F(Db, FailingMigrationRollsBackAndIsRetriedOnNextOpen) {
  struct Case {
    const char* what;
    Migration bad;
    bool engine_error;
  };
  const Case cases[] = {
      {"statement fails", {2, "CREATE TABLE t2 (x INTEGER); INSERT INTO missing VALUES (1);"}, true},
      {"step throws",
       {2, "CREATE TABLE t2 (x INTEGER); INSERT INTO applied VALUES (2);",
        [](SQLite::Database&) { throw std::runtime_error("step failed"); }},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(db.parent_path());
    MigrationList good = three();
    MigrationList broken = good;
    broken[0] = c.bad;
    try {
      store::open_db(db, {}, &broken);
      ADD_FAILURE() << "no error";
    } catch (const SQLite::Exception&) {
      EXPECT_TRUE(c.engine_error);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.engine_error);
      EXPECT_STREQ(e.what(), "step failed");
    }
    {
      auto con = store::connect(db);
      EXPECT_EQ(store::schema_version(con), 1);
      EXPECT_FALSE(con.tableExists("t2")) << "the failed script left a table behind";
      EXPECT_THAT(ints(con, "SELECT v FROM applied"), ElementsAre(1));
      EXPECT_EQ(sqlite3_get_autocommit(con.getHandle()), 1);
    }
    // The next open tries again and brings the rest.
    auto con = store::open_db(db, {}, &good);
    EXPECT_THAT(ints(con, "SELECT v FROM applied ORDER BY v"), ElementsAre(1, 2, 3));
  }
}

TEST_F(Db, NewerDatabaseIsUsedAndSaidOnce) {
  {
    auto con = store::connect(db);
    store::schema_version(con);
    con.exec("INSERT INTO schema_version VALUES (7)");
  }
  auto list = three();
  // The first opener is silent, as every request is: the notice still reaches the log.
  testing::internal::CaptureStderr();
  EXPECT_EQ(store::migrate(nullptr, db, [](const std::string&) {}, &list), 0);
  EXPECT_EQ(store::migrate(nullptr, db, keep(), &list), 0);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;  // one line
  EXPECT_THAT(said, HasSubstr("v7"));
  EXPECT_THAT(said, HasSubstr("v3"));
  EXPECT_FALSE(fs::exists(db.parent_path() / "backups"));
}

// Two processes open the same old database at once. With the file lock one migrates and the other
// finds nothing left; with no wait at all they race version by version. Either way each version is
// applied once, by one of them, and neither fails.
TEST_F(Db, TwoProcessesMigrateOneDatabase) {
  for (double wait : {30.0, 0.0}) {
    SCOPED_TRACE(wait);
    fs::remove_all(db.parent_path());
    store::MIGRATE_WAIT = wait;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<sorimo_test::ForkGuard> kids;
    for (int k = 0; k < 2; ++k) {
      sorimo_test::ForkGuard kid(::fork());
      if (kid.pid() == 0) {
        ::close(go[1]);
        char c;
        if (::read(go[0], &c, 1) != 1) _exit(3);
        std::ofstream out(dir / ("log" + std::to_string(k)));
        try {
          auto list = three(30);
          store::open_db(db, [&](const std::string& l) { out << l << "\n" << std::flush; }, &list);
          _exit(0);
        } catch (...) {
          _exit(1);
        }
      }
      kids.push_back(std::move(kid));
    }
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    ::close(go[1]);
    for (auto& kid : kids) {
      int st = kid.wait();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    auto con = store::connect(db);
    EXPECT_THAT(ints(con, "SELECT version FROM schema_version ORDER BY version"), ElementsAre(1, 2, 3));
    EXPECT_THAT(ints(con, "SELECT v FROM applied ORDER BY v"), ElementsAre(1, 2, 3));
    int applied_lines = 0;
    for (int k = 0; k < 2; ++k) {
      std::ifstream in(dir / ("log" + std::to_string(k)));
      for (std::string l; std::getline(in, l);) {
        if (l.ends_with("を適用")) ++applied_lines;
      }
    }
    EXPECT_EQ(applied_lines, 3);
  }
}

// Another process holds migrate.lock: this one waits in 0.2 s steps and migrates once it is free.
TEST_F(Db, HeldMigrationLockDelaysTheOtherProcess) {
  fs::create_directories(db.parent_path());
  fs::path lock = db.parent_path() / "migrate.lock";
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  sorimo_test::ForkGuard child(::fork());  // killed and reaped whatever the outcome
  if (child.pid() == 0) {
    auto held = platform::PosixFileLock().try_lock(lock);
    char c = held ? 'L' : 'x';
    if (::write(up[1], &c, 1) != 1) _exit(2);
    if (::read(down[0], &c, 1) != 1) _exit(2);
    _exit(0);  // the lock goes with the process
  }
  char c = 0;
  ASSERT_EQ(::read(up[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');

  HookClock clk;
  clk.on_sleep = [&](int n) {
    if (n == 3) {
      (void)!::write(down[1], "r", 1);
      child.wait();
    }
  };
  platform::ScopedClock scoped(&clk);
  auto list = three();
  auto con = store::open_db(db, {}, &list);
  EXPECT_EQ(clk.sleeps, 3);
  EXPECT_EQ(store::schema_version(con), 3);
}

TEST_F(Db, GateGivesUpWaitingAndSkipsTheLockWhenNoLongerNeeded) {
  fs::create_directories(db.parent_path());
  auto held = platform::file_lock().try_lock(db.parent_path() / "migrate.lock");
  ASSERT_TRUE(held);
  platform::FakeClock clk;
  platform::ScopedClock scoped(&clk);
  auto t0 = clk.monotonic();
  store::MIGRATE_WAIT = 1.0;
  auto list = three();
  EXPECT_EQ(store::migrate(nullptr, db, {}, &list), 3);  // after the allowance, without the lock
  EXPECT_EQ(clk.monotonic() - t0, std::chrono::seconds(1));

  int sleeps = 0, ran = 0;
  store::GateOptions opt;
  opt.sleep = [&](double) { ++sleeps; };
  opt.wait = 30.0;
  opt.still_needed = [] { return false; };
  store::migrate_gate(dir / "other" / "app.sqlite", [&] { ++ran; }, opt);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(sleeps, 0);
  EXPECT_FALSE(fs::exists(dir / "other" / "migrate.lock"));
}

TEST_F(Db, BackupHoldsCommittedRowsStillInTheLog) {
  auto con = store::connect(db);
  con.exec("PRAGMA wal_autocheckpoint = 0");
  con.exec("CREATE TABLE t (x TEXT)");
  con.exec("INSERT INTO t VALUES ('in the log')");
  fs::path wal = db;
  wal += "-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  // A byte copy of the main file alone would lose the row.
  fs::copy_file(db, dir / "plain.sqlite");
  EXPECT_FALSE(SQLite::Database(dir / "plain.sqlite", SQLite::OPEN_READWRITE).tableExists("t"));

  auto made = store::backup(db);
  ASSERT_TRUE(made);
  SQLite::Database copy(*made);
  EXPECT_EQ(copy.execAndGet("SELECT x FROM t").getString(), "in the log");
  EXPECT_EQ(copy.execAndGet("PRAGMA integrity_check").getString(), "ok");
  EXPECT_FALSE(store::backup(dir / "none" / "app.sqlite"));
}

TEST_F(Db, BackupNamesWithinOneSecondAndKeepsTheNewestFive) {
  platform::FakeClock clk;
  platform::ScopedClock scoped(&clk);
  store::connect(db).exec("CREATE TABLE t (x)");
  fs::path dir_b = db.parent_path() / "backups";
  fs::create_directories(dir_b);
  std::ofstream(dir_b / "notes.txt") << "kept";
  const std::string s = "app_" + stamp_of(clk.now_utc());
  for (int i = 0; i < 6; ++i) store::backup(db);
  // The sixth removes the oldest by name.
  EXPECT_THAT(names_in(dir_b), ElementsAre(s + "_2.sqlite", s + "_3.sqlite", s + "_4.sqlite", s + "_5.sqlite",
                                           s + "_6.sqlite", "notes.txt"));
  // A seventh in the same second never takes the freed first name back: that name would sort
  // first while being the newest, and the next trim would remove it before older ones.
  auto seventh = store::backup(db);
  ASSERT_TRUE(seventh);
  EXPECT_EQ(seventh->filename(), s + "_7.sqlite");
  for (int i = 8; i <= 11; ++i) store::backup(db);
  // Counters order as numbers: _10 and _11 are newer than _7.
  EXPECT_THAT(names_in(dir_b), ElementsAre(s + "_10.sqlite", s + "_11.sqlite", s + "_7.sqlite", s + "_8.sqlite",
                                           s + "_9.sqlite", "notes.txt"));

  clk.advance(std::chrono::seconds(1));
  auto next = store::backup(db);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->filename(), "app_" + stamp_of(clk.now_utc()) + ".sqlite");
  EXPECT_EQ(fs::last_write_time(*next), fs::last_write_time(db));
  EXPECT_EQ(names_in(dir_b).size(), 6u);
}

// A name reserved by a copy that never finished (an empty file) is no backup: five real ones stay.
TEST_F(Db, UnfinishedBackupIsNeverCounted) {
  store::connect(db).exec("CREATE TABLE t (x)");
  fs::path dir_b = db.parent_path() / "backups";
  fs::create_directories(dir_b);
  std::ofstream(dir_b / "app_99991231_235959.sqlite").close();  // newest by name, empty
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store::backup(db));
  int real = 0;
  for (const auto& name : names_in(dir_b))
    if (fs::file_size(dir_b / name) > 0) ++real;
  EXPECT_EQ(real, store::KEEP_BACKUPS);
}

// The re-check inside a migration's transaction: another connection applies the next version
// right after this one logged the previous; it is skipped here and applied once in all.
TEST_F(Db, VersionAppliedElsewhereMeanwhileIsSkipped) {
  MigrationList list = {
      {1, "CREATE TABLE applied (v INTEGER NOT NULL); INSERT INTO applied VALUES (1);"},
      {2, "INSERT INTO applied VALUES (2);"},
  };
  std::vector<std::string> lines;
  auto con = store::connect(db);
  int applied = store::migrate(&con, db, [&](const std::string& line) {
    lines.push_back(line);
    if (line == "  スキーマ v1 を適用") {
      auto other = store::connect(db);
      other.exec("BEGIN IMMEDIATE; INSERT INTO applied VALUES (2); INSERT INTO schema_version VALUES (2); COMMIT");
    }
  }, &list);
  EXPECT_EQ(applied, 1);
  EXPECT_THAT(ints(con, "SELECT v FROM applied ORDER BY v"), ElementsAre(1, 2));
  EXPECT_THAT(lines, ElementsAre("  スキーマ v1 を適用", "  スキーマ v2 は別のところで適用済みでした"));
}

// Database files are the owner's only, the write-ahead files and the migration lock too.
TEST_F(Db, DatabaseFilesAreOwnerOnly) {
  auto con = store::open_db(db, keep(), nullptr);
  con.exec("CREATE TABLE mode_check (x); INSERT INTO mode_check VALUES (1)");
  auto made = store::backup(db);
  ASSERT_TRUE(made);
  for (const fs::path& p : {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm"), *made}) {
    SCOPED_TRACE(p.string());
    ASSERT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// SQLite keeps a shared lock on the file while a connection in WAL mode is open; another
// process that gets the file's exclusive lock takes itself for the last user and removes the log
// and its index. A second connection of this process must not drop the first one's lock (any
// close of a descriptor of the file drops every lock the process holds on it).
TEST_F(Db, AnotherConnectionKeepsTheLocksOfTheFirst) {
  auto first = store::connect(db);
  first.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  auto second = store::connect(db);
  second.execAndGet("SELECT COUNT(*) FROM t");
  // Asked from another process: the lock of this one shows there only while the kernel holds it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
    struct flock want {};
    want.l_type = F_WRLCK;
    want.l_whence = SEEK_SET;
    want.l_start = 0x40000000 + 2;  // SQLite's shared range, just after its pending byte
    want.l_len = 510;
    bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &want) == 0 && want.l_type != F_UNLCK;
    ::_exit(held ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the shared lock of this process is gone";
}

class Atomic : public Db {
 protected:
  void SetUp() override {
    Db::SetUp();
    con.emplace(store::connect(db));
    con->exec("CREATE TABLE t (x TEXT)");
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    SQLite::Statement q(*con, "SELECT x FROM t ORDER BY rowid");
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }
  void put(const char* x) {
    SQLite::Statement q(*con, "INSERT INTO t VALUES (?)");
    q.bind(1, x);
    q.exec();
  }
  std::optional<SQLite::Database> con;
};

TEST_F(Atomic, LandsWholeOrNotAtAll) {
  EXPECT_EQ(store::atomic(*con, [&] {
              // The write lock is taken at once, before the block's first write: another writer
              // cannot write meanwhile.
              auto other = store::connect(db);
              other.setBusyTimeout(0);
              EXPECT_THROW(other.exec("INSERT INTO t VALUES ('other')"), SQLite::Exception);
              put("a");
              EXPECT_THROW(other.exec("BEGIN IMMEDIATE"), SQLite::Exception);
              return 42;
            }),
            42);
  EXPECT_THROW(store::atomic(*con, [&] {
                 put("b");
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_THAT(rows(), ElementsAre("a"));
  EXPECT_EQ(sqlite3_get_autocommit(con->getHandle()), 1);
  EXPECT_THROW(store::AtomicBlock(*con, "x; DROP TABLE t"), std::invalid_argument);
}

TEST_F(Atomic, InnerFailureUndoesOnlyTheInnerBlock) {
  store::atomic(*con, [&] {
    put("outer");
    try {
      store::atomic(*con, [&] {
        put("inner");
        throw std::runtime_error("inner");
      }, "inner_block");
    } catch (const std::runtime_error&) {
    }
    store::atomic(*con, [&] { put("kept"); });
  });
  EXPECT_THAT(rows(), ElementsAre("outer", "kept"));

  EXPECT_THROW(store::atomic(*con, [&] {
                 put("x");
                 store::atomic(*con, [&] { put("y"); });
                 throw std::runtime_error("outer");
               }),
               std::runtime_error);
  EXPECT_THAT(rows(), ElementsAre("outer", "kept"));

  // Inside a transaction the caller opened, a failing block leaves the caller's writes alone.
  con->exec("BEGIN");
  put("mine");
  EXPECT_THROW(store::atomic(*con, [&] {
                 put("gone");
                 con->exec("INSERT INTO missing VALUES (1)");
               }),
               SQLite::Exception);
  con->exec("COMMIT");
  EXPECT_THAT(rows(), ElementsAre("outer", "kept", "mine"));
}

TEST_F(Db, IntegrityChecksAndTableStats) {
  auto con = store::connect(db);
  con.exec(R"(CREATE TABLE sku (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);
              CREATE TABLE "odd ""name""" (x);
              INSERT INTO sku (name) VALUES ('a'), (NULL), (NULL), (NULL), (NULL);)");
  std::vector<store::IntegrityCheck> checks = {
      {"sku without name", "SELECT id, name FROM sku WHERE name IS NULL ORDER BY id"},
      {"healthy", "SELECT id FROM sku WHERE id < 0"},
  };
  auto res = store::check_integrity(con, checks);
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].description, "sku without name");
  EXPECT_EQ(res[0].violations, 4);
  ASSERT_EQ(res[0].sample.size(), 3u);
  EXPECT_EQ(res[0].sample[0], (store::DbRow{"2", std::nullopt}));
  EXPECT_EQ(res[1].violations, 0);
  EXPECT_TRUE(res[1].sample.empty());

  using Stat = std::pair<std::string, std::int64_t>;
  EXPECT_THAT(store::table_stats(con), ElementsAre(Stat{"odd \"name\"", 0}, Stat{"sku", 5}));
}

// A statement taken while a cache is in use for its connection is the kept one, handed back reset
// with no bindings; one asked for while the kept one is still in use, or on a connection without a
// cache, is the caller's own. Beyond its size the cache lets the one unused longest go, and the
// connection closes once the cache is gone.
TEST_F(Db, KeptStatementsComeBackResetWithoutBindings) {
  auto con = store::connect(db);
  con.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)");
  constexpr std::string_view SQL = "SELECT ?1 IS NULL, x FROM t ORDER BY x";
  auto first_row = [&](sqlite3_stmt** seen) {
    store::Prepared q(con, SQL);
    if (seen) *seen = q.get();
    EXPECT_TRUE(q.step());
    const bool unbound = q.int64(0) == 1;
    const std::int64_t x = q.int64(1);
    // Left bound, and mid-way through its rows.
    q.reset();
    q.bind(1, 7);
    EXPECT_TRUE(q.step());
    return std::make_pair(unbound, x);
  };
  sqlite3_stmt* own = nullptr;
  first_row(&own);
  {
    store::StatementCache cache;
    store::use_statements(con.getHandle(), cache);
    sqlite3_stmt* a = nullptr;
    sqlite3_stmt* b = nullptr;
    EXPECT_EQ(first_row(&a), std::make_pair(true, std::int64_t{1}));
    {
      store::Prepared held(con, SQL);
      held.bind(1, 1);
      ASSERT_TRUE(held.step());
      EXPECT_EQ(held.get(), a) << "the kept statement";
      EXPECT_FALSE(cache.holds_free(a));
      // The same text again while the kept one runs: a statement of its own, from the first row.
      sqlite3_stmt* other = nullptr;
      EXPECT_EQ(first_row(&other), std::make_pair(true, std::int64_t{1}));
      EXPECT_NE(other, a);
      EXPECT_TRUE(held.step());
      EXPECT_EQ(held.int64(0), 0);
      EXPECT_EQ(held.int64(1), 2);
    }
    EXPECT_TRUE(cache.holds_free(a));
    EXPECT_EQ(first_row(&b), std::make_pair(true, std::int64_t{1}));
    EXPECT_EQ(b, a);
    EXPECT_EQ(cache.size(), 1u);
    // A failing step leaves the statement free for the next user as well.
    {
      store::Prepared bad(con, "SELECT x FROM t WHERE abs(?1) > 0");
      bad.bind(1, std::numeric_limits<std::int64_t>::min());
      EXPECT_THROW(bad.step(), SQLite::Exception);
    }
    {
      store::Prepared again(con, "SELECT x FROM t WHERE abs(?1) > 0");
      again.bind(1, 2);
      EXPECT_TRUE(again.step());
    }
    for (std::size_t i = 0; i < store::StatementCache::KEEP + 5; ++i) {
      store::Prepared q(con, "SELECT " + std::to_string(i));
      EXPECT_TRUE(q.step());
    }
    EXPECT_EQ(cache.size(), store::StatementCache::KEEP);
    std::size_t open = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(con.getHandle(), nullptr); st; st = sqlite3_next_stmt(con.getHandle(), st)) {
      ++open;
      EXPECT_NE(std::string_view(sqlite3_sql(st)), SQL) << "the statement unused longest went first";
    }
    EXPECT_EQ(open, store::StatementCache::KEEP);
    store::forget_statements(con.getHandle());
    store::Prepared plain(con, SQL);
    EXPECT_FALSE(cache.holds_free(plain.get()));
  }
  EXPECT_EQ(sqlite3_next_stmt(con.getHandle(), nullptr), nullptr) << "the cache finalized its statements";
}

// The read-only address of a database names that very file, whatever its folder is called and
// also when it is given relative to the working folder; a write through it is refused.
TEST_F(Db, ReadOnlyUriOpensThatFileOnly) {
  for (std::string folder : {"plain", "a b?c#d%e", "日本語"}) {
    SCOPED_TRACE(folder);
    fs::path file = dir / folder / "app.sqlite";
    store::connect(file).exec("CREATE TABLE t (x); INSERT INTO t VALUES ('" + folder + "')");
    SQLite::Database ro(core::read_only_uri(file), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    EXPECT_EQ(ro.execAndGet("SELECT x FROM t").getString(), folder);
    EXPECT_THROW(ro.exec("INSERT INTO t VALUES ('no')"), SQLite::Exception);
  }
  fs::path was = fs::current_path();
  fs::current_path(dir);
  std::string uri = core::read_only_uri(fs::path("plain") / "app.sqlite");
  fs::current_path(was);
  SQLite::Database ro(uri, SQLite::OPEN_READONLY | SQLite::OPEN_URI);
  EXPECT_EQ(ro.execAndGet("SELECT x FROM t").getString(), "plain");
}

}  // namespace
