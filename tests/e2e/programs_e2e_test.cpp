// The developer programs meet a wrong command line alike: one Japanese line naming the way to
// their help, exit status 2, nothing started or written; --help prints the help with status 0.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

TEST(DeveloperPrograms, RefuseABadOptionAlikeAndShowTheirHelp) {
  const fs::path dir = fs::path(sorimo_test::run_app_path()).parent_path();
  // run_ingest is always built; the others only where the developer programs are (not in the
  // sanitizer build).
  const std::vector<std::string> programs{"run_ingest", "compute", "compare", "make_shop", "api", "fake_seller"};
  int ran = 0;
  for (const auto& name : programs) {
    const fs::path bin = dir / name;
    if (!fs::exists(bin)) continue;
    ++ran;
    SCOPED_TRACE(name);
    struct Case {
      std::vector<std::string> args;
      int exit;
      std::string says;
    } cases[] = {
        {{"--bogus"}, 2, "知らない指定です: --bogus（使い方: " + name + " --help）"},
        {{"--help"}, 0, "--help"},
    };
    for (const auto& c : cases) {
      sorimo_test::TempDir root;
      std::vector<std::string> argv{bin.string()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      sorimo_test::Child child(argv, {"SORIMO_DATA_ROOT=" + root.path().string(), "SORIMO_PROFILE=main"},
                               root / "out.txt");
      auto status = child.wait_exit(std::chrono::seconds(60));
      SCOPED_TRACE(child.output());
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, c.exit);
      EXPECT_NE(child.output().find(c.says), std::string::npos);
      // Neither a refusal nor the help makes a profile.
      bool db = false;
      for (const auto& e : fs::recursive_directory_iterator(root.path())) db = db || e.path().filename() == "app.sqlite";
      EXPECT_FALSE(db);
    }
  }
  EXPECT_GE(ran, 1);
}

}  // namespace

namespace {

// A generated shop ends as an ingest does: the move of its prices from 8 % to 1 % opens the
// tax-rate change the seller re-enters costs for.
TEST(DeveloperPrograms, AGeneratedShopOpensItsTaxRateChanges) {
  const fs::path bin = fs::path(sorimo_test::run_app_path()).parent_path() / "make_shop";
  if (!fs::exists(bin)) GTEST_SKIP() << "the developer programs are not built here";
  sorimo_test::TempDir root;
  const fs::path db = root / "shop.sqlite";
  sorimo_test::Child child({bin.string(), "--db", db.string(), "--days", "60", "--skus", "12", "--groups", "4"},
                           {"SORIMO_DATA_ROOT=" + root.path().string()}, root / "out.txt");
  auto status = child.wait_exit(std::chrono::seconds(120));
  SCOPED_TRACE(child.output());
  ASSERT_TRUE(status);
  ASSERT_EQ(*status, 0);
  SQLite::Database con(db.string());
  EXPECT_GT(con.execAndGet("SELECT COUNT(*) FROM tax_change WHERE status = 'open' AND old_rate = 0.08 AND new_rate = 0.01")
                .getInt(),
            0);
  EXPECT_NE(child.output().find("原価の入れ直しを待つSKU"), std::string::npos);
}

}  // namespace
