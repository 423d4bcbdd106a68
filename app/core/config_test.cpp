/*
 * Checks how paths are resolved, how folders are protected, the adoption of legacy data, the
 * development overrides and the wording per system. The folder and adoption tests work on real
 * temporary folders and SQLite files. Environment variables belong to the whole process and
 * set_env does not put them back, so a test that depends on one sets it first.
 */
#include "app/core/config.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/core/osplat.hpp"
#include "app/platform/os_kind.hpp"
#include "tests/support/test_env.hpp"

namespace fs = std::filesystem;
using platform::OsKind;
using platform::ScopedOsKind;

namespace {

// mkdtemp writes the generated name over the six X and creates the folder, so the template has to
// be a string that can be changed.
fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "config_XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

// Null removes the variable, which is not the same as an empty value: env() gives absence for the
// first and an empty string for the second.
void set_env(const char* k, const char* v) {
  if (v) {
    ::setenv(k, v, 1);
  } else {
    ::unsetenv(k);
  }
}

// The value is pasted into the SQL and must not contain a single quote. On a second call for the
// same file CREATE TABLE fails unnoticed, and the row joins those already there.
void make_db(const fs::path& p, const char* value) {
  sqlite3* db = nullptr;
  sqlite3_open(p.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT);", nullptr, nullptr, nullptr);
  std::string sql = std::string("INSERT INTO t VALUES('") + value + "')";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Gives the first row found, or empty text when the table or the row is missing, so a bad copy
// shows up as a plain mismatch in the caller's comparison.
std::string read_db(const fs::path& p) {
  sqlite3* db = nullptr;
  sqlite3_open(p.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, "SELECT v FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  // The statement has to go first: sqlite3_close refuses a connection that still has one open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(Config, ProfileAndRootResolution) {
  struct Case {
    const char* arg;          // nullptr: no argument
    const char* env_profile;  // SORIMO_PROFILE
    const char* want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "default"}, {nullptr, "  main ", "main"}, {"  test ", "main", "test"},
      {"   ", "main", "main"},       {"", "  ", "default"},
  };
  // A fixed root keeps the expected paths independent of the system and of HOME. The folder need
  // not exist, because the constructor only puts names together.
  set_env("SORIMO_DATA_ROOT", "/data/root");
  for (const auto& c : cases) {
    set_env("SORIMO_PROFILE", c.env_profile);
    core::AppPaths p(c.arg ? std::optional<std::string>(c.arg) : std::nullopt);
    EXPECT_EQ(p.profile(), c.want);
    EXPECT_EQ(p.profile_dir(), fs::path("/data/root/profiles") / c.want);
  }
  // SORIMO_DATA_ROOT is still set here, so these lines also show that a root given as an argument
  // wins over it.
  core::AppPaths p(std::string("x"), fs::path("/r"));
  EXPECT_EQ(p.db(), "/r/profiles/x/app.sqlite");
  EXPECT_EQ(p.secrets(), "/r/profiles/x/secrets.dat");
  EXPECT_EQ(p.window_state(), "/r/profiles/x/window.json");
  EXPECT_EQ(p.run(), "/r/profiles/x/run");
}

// The profile folder and every folder in it are the owner's only, also one made open by an older run.
TEST(Config, ProfileFoldersAreOwnerOnly) {
  sorimo_test::TempDir tmp;
  core::AppPaths p("main", tmp.path());
  fs::create_directories(p.profile_dir());
  // Opens the folder to everyone first, so the test fails if ensure only sets the mode of folders
  // it creates itself.
  fs::permissions(p.profile_dir(), fs::perms::all, fs::perm_options::replace);
  p.ensure();
  for (const auto& d : {p.profile_dir(), p.logs(), p.backups(), p.cache(), p.run()}) {
    SCOPED_TRACE(d.string());
    // The mask leaves out the set-id and sticky bits; a new folder can inherit set-group-id from
    // its parent.
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// A data root others can write to: a profile folder (or a folder in it) planted as a link, or
// made by another user, is refused before anything is written through it.
TEST(Config, ProfileFoldersOfAnotherUserOrThroughALinkAreRefused) {
  const uid_t nobody = 65534;
  struct Case {
    const char* name;
    // A pointer to the member function lets the table name a folder before the AppPaths of that
    // row exists, since each row gets its own temporary root.
    fs::path (core::AppPaths::*folder)() const;  // null: the profile folder itself
    bool link;
  } cases[] = {
      {"profile folder a link", nullptr, true},   {"run a link", &core::AppPaths::run, true},
      {"logs a link", &core::AppPaths::logs, true}, {"backups a link", &core::AppPaths::backups, true},
      {"profile folder foreign", nullptr, false}, {"run foreign", &core::AppPaths::run, false},
      {"logs foreign", &core::AppPaths::logs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GTEST_SKIP leaves the whole test, not just this row. The link rows stand first in the table
    // so that they have run by then without root as well.
    if (!c.link && ::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
    sorimo_test::TempDir tmp;
    core::AppPaths p("main", tmp.path() / "root");
    fs::path target = c.folder ? (p.*c.folder)() : p.profile_dir();
    // Only the parent is made in the ordinary way, so the target is the one folder ensure can
    // object to. For "run a link" the profile folder itself is genuine.
    fs::create_directories(target.parent_path());
    fs::path elsewhere = tmp / "elsewhere";
    fs::create_directories(elsewhere);
    if (c.link) {
      fs::create_directory_symlink(elsewhere, target);
    } else {
      fs::create_directories(target);
      ASSERT_EQ(::chown(target.c_str(), nobody, nobody), 0);
    }
    struct stat before {};
    ::lstat(target.c_str(), &before);
    // Written out instead of using EXPECT_THROW because the message is compared too: it has to
    // name the folder and give the right one of the two reasons.
    try {
      p.ensure();
      ADD_FAILURE() << "accepted";
    } catch (const core::UserError& e) {
      std::string want = std::string("保存先のフォルダ「") + target.string() + (c.link ? "」はリンクです。" : "」はほかのユーザーのものです。");
      EXPECT_TRUE(std::string(e.what()).starts_with(want)) << e.what();
    }
    // Matters for the link rows: a folder or file created through the link would turn up here.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    struct stat after {};
    ::lstat(target.c_str(), &after);
    EXPECT_EQ(after.st_uid, before.st_uid);  // never taken over
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

TEST(Config, UnsafeProfileNamesAreRefused) {
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows:
  // "\x01b" would be the single character 0x1B.
  for (const char* bad : {"../x", "a/b", "a\\b", "..", ".", "a\x01" "b", "c:d"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(core::AppPaths(std::string(bad), fs::path("/r")), core::UserError);
  }
  // The UTF-8 bytes of this name are all 0x80 or above and must not be taken for control
  // characters.
  EXPECT_NO_THROW(core::AppPaths(std::string("テスト用"), fs::path("/r")));
}

TEST(Config, DefaultRootPerSystem) {
  set_env("HOME", "/home/u");
  // Blanks only, so the variable has to be passed over and the system's own default used in the
  // blocks below.
  set_env("SORIMO_DATA_ROOT", "   ");
  set_env("USERPROFILE", "/users/u");
  {
    ScopedOsKind k(OsKind::other);
    EXPECT_EQ(core::default_root(), "/home/u/.local/share/AmazonSorimo");
  }
  {
    ScopedOsKind k(OsKind::mac);
    EXPECT_EQ(core::default_root(), "/home/u/Pelkaro");
  }
  {
    ScopedOsKind k(OsKind::windows);
    EXPECT_EQ(core::default_root(), "/users/u/Pelkaro");
    // Without USERPROFILE the Windows branch falls back to HOME.
    set_env("USERPROFILE", nullptr);
    EXPECT_EQ(core::default_root(), "/home/u/Pelkaro");
  }
  set_env("SORIMO_DATA_ROOT", " /elsewhere ");
  EXPECT_EQ(core::default_root(), "/elsewhere");
}

// Goes through the stages on one legacy folder: no database yet, a first adoption, a second
// attempt, and a damaged source with a fresh target. The order matters, since each stage builds on
// the files the one before left behind.
TEST(Config, LegacyAdoption) {
  auto legacy = temp_dir();
  auto root = temp_dir();
  set_env("LOCALAPPDATA", legacy.c_str());
  fs::path old_dir = legacy / "AmazonSorimo" / "profiles" / "main";
  fs::create_directories(old_dir);
  core::AppPaths p(std::string("main"), root);

  // Secrets alone are not adopted.
  std::ofstream(old_dir / "secrets.dat") << "sealed";
  // The database decides: without app.sqlite in the legacy folder nothing is copied, not even the
  // secrets lying beside it.
  EXPECT_FALSE(p.adopt_legacy());
  EXPECT_FALSE(fs::exists(p.secrets()));

  make_db(old_dir / "app.sqlite", "legacy row");
  std::string logged;
  EXPECT_TRUE(p.adopt_legacy([&](const std::string& l) { logged = l; }));
  EXPECT_EQ(read_db(p.db()), "legacy row");
  EXPECT_TRUE(fs::exists(p.secrets()));
  // The copy carries the time of its source, not that of the adoption.
  EXPECT_EQ(fs::last_write_time(p.secrets()), fs::last_write_time(old_dir / "secrets.dat"));
  EXPECT_NE(logged.find("データを引っ越しました"), std::string::npos);
  EXPECT_TRUE(fs::exists(old_dir / "app.sqlite"));  // the legacy folder is only read

  // An existing database is never overwritten.
  make_db(old_dir / "app.sqlite", "newer legacy");
  EXPECT_FALSE(p.adopt_legacy());
  EXPECT_EQ(read_db(p.db()), "legacy row");

  // A copy that fails leaves no database behind.
  core::AppPaths q(std::string("main"), temp_dir());
  // SQLite examines the header only when it first reads the file, so opening this text succeeds
  // and the copy itself fails, after the target under the temporary name has been opened.
  std::ofstream(old_dir / "app.sqlite", std::ios::trunc) << "this is not a database at all, just text";
  EXPECT_ANY_THROW(q.adopt_legacy());
  EXPECT_FALSE(fs::exists(q.db()));
  fs::remove_all(legacy);
  fs::remove_all(root);
}

TEST(BuildInfo, DevelopmentOverrides) {
  // The overrides exist only in a development build, so in a release build the test stops here
  // instead of reporting each expectation below as a failure.
  ASSERT_FALSE(core::IS_RELEASE);
  EXPECT_EQ(core::window_title("main"), "ぺるかろ［開発：main］");
  // Holds both things relay_base removes: strip takes the outer blanks, then the loop takes the
  // two slashes one by one.
  set_env("PELKARO_RELAY_URL", " http://127.0.0.1:9000// ");
  EXPECT_EQ(core::relay_base(), "http://127.0.0.1:9000");
  set_env("PELKARO_RELAY_URL", "  ");
  EXPECT_EQ(core::relay_base(), core::RELAY_BASE);
  struct Case {
    const char* v;
    std::optional<std::string> want;
  };
  // "DIRECT" passes because the value is lower-cased before the comparison. An unknown word gives
  // the same absence as an unset variable.
  const Case cases[] = {{"DIRECT", "direct"}, {" relay ", "relay"}, {"other", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    set_env("PELKARO_SP_AUTH", c.v);
    EXPECT_EQ(core::sp_auth_override(), c.want);
  }
}

TEST(OsPlat, WordingPerSystem) {
  // One sentence with the system's name spelt with and without a space after it, and the name of
  // an editor, so a single comparison covers three replacements.
  const std::string both = "Windows のアカウントとWindowsの名前をメモ帳で";
  {
    ScopedOsKind k(OsKind::windows);
    EXPECT_EQ(core::for_os(both), both);
    EXPECT_EQ(core::os_name(), "windows");
  }
  {
    ScopedOsKind k(OsKind::mac);
    EXPECT_TRUE(core::is_mac());
    EXPECT_EQ(core::for_os(both), "Mac のユーザーとMacのユーザー名をテキストエディットで");
    EXPECT_EQ(core::for_os("Windowsアカウント・Ctrl を押しながら"), "Macのユーザー・⌘ を押しながら");
  }
  ScopedOsKind k(OsKind::other);
  EXPECT_FALSE(core::is_mac());
  EXPECT_EQ(core::os_name(), "other");
  // On other systems the wording stays as on Windows, although os_name tells the two apart.
  EXPECT_EQ(core::for_os(both), both);
}

}  // namespace
