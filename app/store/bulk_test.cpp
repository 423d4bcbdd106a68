#include "app/store/bulk.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>

#include "app/store/db.hpp"
#include "tests/support/test_env.hpp"

namespace {

std::int64_t pragma(SQLite::Database& con, const std::string& name) {
  return con.execAndGet("PRAGMA " + name).getInt64();
}

}  // namespace

// A caller's statement left on its row holds a read transaction open, the temporary database's
// included: one bulk write after another must still run (temporary data left where it is) and
// every setting comes back as it was.
TEST(BulkSettings, AStatementLeftOnItsRowKeepsTemporaryDataWhereItIs) {
  sorimo_test::TempDir tmp;
  sorimo_test::ScopedEnv root{"SORIMO_DATA_ROOT", tmp.path().string()};
  SQLite::Database con = store::open_db(tmp / "app.sqlite", [](const std::string&) {});
  con.exec("CREATE TABLE t (x INTEGER)");
  const std::int64_t temp = pragma(con, "temp_store"), cache = pragma(con, "cache_size");

  SQLite::Statement held(con, "SELECT name FROM sqlite_master");
  ASSERT_TRUE(held.executeStep());
  for (int block = 0; block < 3; ++block) {
    ASSERT_NO_THROW({
      store::BulkSettings bulk(con, 1'000'000);
      bulk.temp_in_memory(false);
      con.exec("INSERT INTO t VALUES (1)");
    }) << "block " << block;
  }
  EXPECT_EQ(pragma(con, "temp_store"), temp);
  EXPECT_EQ(pragma(con, "cache_size"), cache);
  held.reset();

  // Without it, the write moves temporary data to memory and back.
  {
    store::BulkSettings bulk(con, 1'000'000);
    EXPECT_EQ(pragma(con, "temp_store"), 2);
  }
  EXPECT_EQ(pragma(con, "temp_store"), temp);
  EXPECT_EQ(con.execAndGet("SELECT COUNT(*) FROM t").getInt64(), 3);
}
