/*
 * Builds the migration list once, on first use, from the four registration functions, and lets
 * migrate_to hand the applier a copy cut off at a version.
 */
#include "app/store/schema.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/store/db.hpp"
#include "app/store/schema_scripts.hpp"

namespace store {

namespace {

MigrationList registered() {
  MigrationList list;
  schema_scripts::Registry r(list);
  // Called in version order, which leaves the list ascending without a sort.
  schema_scripts::add_v1_to_v20(r);
  schema_scripts::add_v21_to_v40(r);
  schema_scripts::add_v41_to_v58(r);
  schema_scripts::add_v59_on(r);
  return list;
}

}  // namespace

const MigrationList& MIGRATIONS() {
  static const MigrationList list = registered();
  return list;
}

int migrate_to(SQLite::Database& db, int version) {
  MigrationList upto;
  for (const auto& m : MIGRATIONS())
    if (m.version <= version) upto.push_back(m);
  return migrate(&db, std::nullopt, [](const std::string&) {}, &upto);
}

}  // namespace store
