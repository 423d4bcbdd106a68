#include "app/notices/setup.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>

#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

TEST(SetupRecord, ReadsSoundRecordsAndTreatsDamageAsFinished) {
  store::testing::TempDb tmp;
  SQLite::Database con = store::connect(tmp.path());
  con.exec("CREATE TABLE app_setting (key TEXT PRIMARY KEY, value TEXT, updated_at TEXT)");
  EXPECT_FALSE(notices::setup::read(con)) << "no row";

  const std::string broken = R"({"v":1,"status":"done","why":"broken"})";
  struct Case {
    const char* stored;
    std::string want;
  } cases[] = {
      {R"({"v":1,"status":"active","why":"new","since":"x","excel":null,"ads":"none"})",
       R"({"v":1,"status":"active","why":"new","since":"x","excel":null,"ads":"none"})"},
      {R"({"v":1,"status":"done","why":"existing"})", R"({"v":1,"status":"done","why":"existing"})"},
      {"not json", broken},
      {"[1,2]", broken},
      {R"({"v":1,"status":"paused"})", broken},
      {R"({"v":1})", broken},
      {"", broken},
  };
  for (const auto& c : cases) {
    store::set_setting(con, notices::setup::KEY, std::string(c.stored));
    auto got = notices::setup::read(con);
    ASSERT_TRUE(got) << c.stored;
    EXPECT_EQ(got->dump(), c.want) << c.stored;
    EXPECT_EQ(store::setting(con, notices::setup::KEY), c.stored) << "the stored row stays as it is";
  }
}

}  // namespace
