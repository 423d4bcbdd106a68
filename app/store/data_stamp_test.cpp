// The database stamp on real files: it stays while nothing is committed and moves with every
// commit, whichever connection makes it, and with a file put in the place of the old one.
#include "app/store/data_stamp.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/store/test_sqlite.hpp"

namespace {

namespace fs = std::filesystem;

TEST(DataStamp, MovesWithEveryCommitAndOnlyThen) {
  store::testing::TempDb tmp;
  auto writer = tmp.open();
  writer->exec("CREATE TABLE t (n INTEGER)");
  const std::string start = store::data_stamp(tmp.path());
  EXPECT_EQ(store::data_stamp(tmp.path()), start);

  // Reads and a transaction that writes nothing leave it.
  writer->exec("SELECT count(*) FROM t");
  writer->exec("BEGIN IMMEDIATE; COMMIT");
  EXPECT_EQ(store::data_stamp(tmp.path()), start);

  writer->exec("INSERT INTO t VALUES (1)");
  const std::string after_insert = store::data_stamp(tmp.path());
  EXPECT_NE(after_insert, start);

  // A second connection, and a rolled-back write, which changes nothing.
  auto other = tmp.open();
  other->exec("BEGIN; UPDATE t SET n = 2; ROLLBACK");
  EXPECT_EQ(store::data_stamp(tmp.path()), after_insert);
  other->exec("UPDATE t SET n = 3");
  EXPECT_NE(store::data_stamp(tmp.path()), after_insert);
}

TEST(DataStamp, AFileInThePlaceOfTheOldOneIsNewData) {
  store::testing::TempDb tmp;
  {
    auto con = tmp.open();
    con->exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)");
  }
  const std::string before = store::data_stamp(tmp.path());
  // A copy changed on the side and moved over the original, as a restore would.
  const fs::path side = tmp.path().parent_path() / "side.sqlite";
  {
    auto con = tmp.open();
    SQLite::Statement copy(*con, "VACUUM INTO ?");
    copy.bind(1, side.string());
    copy.exec();
  }
  {
    SQLite::Database con(side.string(), SQLite::OPEN_READWRITE);
    con.exec("UPDATE t SET n = 5");
  }
  fs::rename(side, tmp.path());
  EXPECT_NE(store::data_stamp(tmp.path()), before);

  // Without a file there is nothing to stand for: every stamp is new.
  const fs::path none = tmp.path().parent_path() / "none.sqlite";
  EXPECT_NE(store::data_stamp(none), store::data_stamp(none));
}

}  // namespace
