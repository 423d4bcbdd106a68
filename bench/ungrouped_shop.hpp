// The generated shop of the group and guide benchmarks: two years at 200 order lines a day in a
// temporary database, made once per process, with every tenth SKU taken out of its group and the
// statistics gathered.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"
#include "tests/fakes/sample_shop.hpp"

namespace benchshop {

inline SQLite::Database& ungrouped_shop(int groups, int skus, std::uint64_t seed) {
  static store::testing::TempDb tmp;
  static std::unique_ptr<SQLite::Database> con;
  if (!con) {
    con = std::make_unique<SQLite::Database>(store::open_db(tmp.path(), [](const std::string&) {}));
    fakes::ShopSpec spec;
    spec.days = 730;
    spec.groups = groups;
    spec.skus = skus;
    spec.lines_per_day = 200;
    spec.seed = seed;
    fakes::make_shop(*con, spec);
    con->exec("UPDATE sku SET product_id = 9998 WHERE sku_id % 10 = 0");
    con->exec("ANALYZE");
  }
  return *con;
}

}  // namespace benchshop
