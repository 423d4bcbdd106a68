// Registration of the migration scripts, shared by the files that hold them (one file per range
// of versions). Only the schema module includes this header.
#pragma once

#include <string_view>

#include "app/store/migration.hpp"

namespace store::schema_scripts {

// `migration(n)(sql)` appends (n, sql) to the list and hands the script back unchanged.
class Registry {
 public:
  explicit Registry(MigrationList& list) : list_(list) {}
  auto migration(int version) {
    return [this, version](std::string_view sql) {
      list_.push_back(Migration{version, std::string(sql)});
      return sql;
    };
  }

 private:
  MigrationList& list_;
};

void add_v1_to_v20(Registry& r);
void add_v21_to_v40(Registry& r);
void add_v41_to_v58(Registry& r);
void add_v59_on(Registry& r);

}  // namespace store::schema_scripts
