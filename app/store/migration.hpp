// One numbered schema migration. The list is applied in ascending order of `version`, each
// migration as one script inside its own transaction.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace store {

struct Migration {
  int version;
  std::string sql;  // one or more statements
  // Optional data step run after `sql` inside the same transaction.
  std::function<void(SQLite::Database&)> step = {};
};

using MigrationList = std::vector<Migration>;

// The application's migrations (the schema module registers them).
const MigrationList& MIGRATIONS();

}  // namespace store
