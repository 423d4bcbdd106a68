// The connection a request thread keeps between handlers, over real HTTP on 127.0.0.1: what a
// handler leaves behind never reaches the next one, another profile or a file put in the
// database's place gets a connection of its own, and nothing holds the database after stop.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "app/core/config.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/web/api.hpp"
#include "app/web/server.hpp"
#include "app/web/testing.hpp"

namespace {

namespace fs = std::filesystem;
using web::Json;

// Far above any row id a migration's inserts leave on a fresh connection.
std::atomic<long long> g_mark{1'000'000'000'000};

// GET /api/kept?leave=...: says which thread answered, which file its connection is of, what the
// connection carried in (the mark the previous handler on it left, its temporary tables, its
// transaction, its settings, the state of its kept statement), then leaves what `leave` names
// behind on the connection.
void kept_routes(web::Api& api) {
  api.get("/api/kept", [](web::Call& c) {
    const std::string leave = c.query<std::string>("leave", "none");
    const auto note = c.query_opt<std::string>("note");
    c.check();
    auto con = web::db();
    if (note) store::set_setting(con, "kept_note", *note);
    sqlite3* h = con.getHandle();
    Json out{{"thread", std::hash<std::thread::id>{}(std::this_thread::get_id())},
             {"file", con.getFilename()},
             {"mark", static_cast<long long>(sqlite3_last_insert_rowid(h))},
             {"temp", con.execAndGet("SELECT COUNT(*) FROM temp.sqlite_master").getInt64()},
             {"in_txn", sqlite3_get_autocommit(h) == 0},
             {"cache", con.execAndGet("PRAGMA cache_size").getInt64()},
             {"fk", con.execAndGet("PRAGMA foreign_keys").getInt64()},
             {"note", store::setting(con, "kept_note", "")}};
    {
      // A kept statement arrives reset without bindings, and is left bound and mid-way.
      store::Prepared q(con, "SELECT ?1 IS NULL, value FROM json_each('[1, 2]')");
      out["unbound"] = q.step() && q.int64(0) == 1 && q.int64(1) == 1;
      q.reset();
      q.bind(1, 5);
      q.step();
    }
    // A mark only this connection carries: the row id of its last insert.
    const long long mark = ++g_mark;
    sqlite3_set_last_insert_rowid(h, mark);
    out["left"] = mark;
    if (leave == "temp") con.exec("CREATE TEMP TABLE kept_leftover (x)");
    if (leave == "trigger") con.exec("CREATE TEMP TRIGGER kept_t AFTER INSERT ON app_setting BEGIN SELECT 1; END");
    if (leave == "txn") con.exec("BEGIN");
    if (leave == "cache") con.exec("PRAGMA cache_size = -4096");
    if (leave == "fk") con.exec("PRAGMA foreign_keys = OFF");
    return out;
  });
}

class KeptDb : public testing::Test {
 protected:
  void SetUp() override {
    web::ServerOptions o;
    o.static_dir = webtest::make_static(profile_.root() / "static");
    o.routes = kept_routes;
    o.loopback = [](web::Api&) {};
    server_ = std::make_unique<web::Server>(o);
    port_ = server_->start(0);
    ASSERT_TRUE(server_->wait_started(std::chrono::seconds(10)));
  }

  Json ask(const std::string& leave = "none", const std::string& note = "") {
    auto a = webtest::get(port_, "/api/kept?leave=" + leave + (note.empty() ? "" : "&note=" + note),
                          webtest::token_header());
    EXPECT_EQ(a.status, 200) << a.body;
    return Json::parse(a.body);
  }

  webtest::TempProfile profile_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
};

// Whether a descriptor of this process is open on `file`.
bool open_here(const fs::path& file) {
  std::error_code ec;
  const fs::path want = fs::weakly_canonical(file, ec);
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    fs::path target = fs::read_symlink(e.path(), lec);
    if (!lec && target == want) return true;
  }
  return false;
}

TEST_F(KeptDb, WhatAHandlerLeavesNeverReachesTheNextOne) {
  // Each thread's previous request tells what its next one may see: after a clean handler the same
  // connection (its mark), after any leftover a fresh one in the state a fresh one has.
  const std::string leaves[] = {"none", "temp", "none", "trigger", "none", "txn", "none", "cache", "none", "fk"};
  std::map<std::size_t, std::pair<std::string, long long>> before;  // thread: (leave, mark left)
  std::set<std::string> seen;
  for (int i = 0; i < 4000 && seen.size() < std::size(leaves) / 2 + 1; ++i) {
    const std::string leave = leaves[i % std::size(leaves)];
    Json a = ask(leave);
    EXPECT_EQ(a["temp"], 0) << i;
    EXPECT_EQ(a["in_txn"], false) << i;
    EXPECT_EQ(a["cache"], -2000) << i;
    EXPECT_EQ(a["fk"], 1) << i;
    EXPECT_EQ(a["unbound"], true) << i;
    const std::size_t thread = a["thread"].get<std::size_t>();
    if (auto it = before.find(thread); it != before.end()) {
      const auto& [prev, mark] = it->second;
      if (prev == "none") {
        EXPECT_EQ(a["mark"], mark) << "a clean connection is handed to the next handler";
      } else {
        EXPECT_NE(a["mark"], mark) << "after " << prev;
      }
      seen.insert(prev);
    }
    before[thread] = {leave, a["left"].get<long long>()};
  }
  EXPECT_EQ(seen.size(), std::size(leaves) / 2 + 1);
}

TEST_F(KeptDb, AnotherProfileOrAReplacedFileGetsAConnectionOfItsOwn) {
  const fs::path first = core::paths().db();
  std::set<long long> old_marks;
  auto warm = [&] {
    for (int i = 0; i < 64; ++i) old_marks.insert(ask()["left"].get<long long>());
  };
  auto none_old = [&](const fs::path& file, const std::string& note) {
    for (int i = 0; i < 64; ++i) {
      Json a = ask();
      EXPECT_EQ(fs::path(a["file"].get<std::string>()), file);
      EXPECT_EQ(old_marks.count(a["mark"].get<long long>()), 0u) << "a connection of the old file";
      EXPECT_EQ(a["note"], note);
    }
  };
  {
    auto con = store::open_db(first, [](const std::string&) {});
    store::set_setting(con, "kept_note", std::string("first"));
  }
  warm();

  // Another profile of the same root.
  core::use_paths(core::AppPaths("other", profile_.root()));
  none_old(core::paths().db(), "");
  core::use_paths(core::AppPaths("main", profile_.root()));

  // A database put in the place of the file (a backup brought back): the threads keep
  // connections of the old one open, which must go, all of them as soon as one thread sees it.
  warm();
  const fs::path fresh = profile_.root() / "replacement.sqlite";
  {
    auto con = store::open_db(fresh, [](const std::string&) {});
    store::set_setting(con, "kept_note", std::string("replacement"));
  }
  for (const char* tail : {"", "-wal", "-shm"}) {
    fs::path from = first, to = profile_.root() / "moved.sqlite";
    from += tail;
    to += tail;
    std::error_code ec;
    fs::rename(from, to, ec);
  }
  fs::rename(fresh, first);
  const fs::path moved = profile_.root() / "moved.sqlite";
  ASSERT_TRUE(open_here(moved));
  Json a = ask("none", "after");
  EXPECT_EQ(old_marks.count(a["mark"].get<long long>()), 0u);
  EXPECT_FALSE(open_here(moved)) << "the first thread to see the new file lets the old one go for all";
  none_old(first, "after");
}

TEST_F(KeptDb, NothingHoldsTheDatabaseAfterStop) {
  const fs::path file = core::paths().db();
  for (int i = 0; i < 64; ++i) ask();
  ASSERT_TRUE(open_here(file));
  server_->stop();
  EXPECT_FALSE(open_here(file));
  fs::path wal = file;
  wal += "-wal";
  EXPECT_FALSE(fs::exists(wal)) << "the last connection checkpoints the log as it closes";
  fs::remove_all(file.parent_path());
  auto con = store::open_db(file, [](const std::string&) {});
  EXPECT_EQ(store::setting(con, "kept_note", "gone"), "gone");
}

}  // namespace
