// The schema of the profile database as an ordered list of numbered migrations (MIGRATIONS in
// migration.hpp). Each script moves a database from the previous version to its own number; the
// list only grows. The applier with its gate and backup lives in the database module.
#pragma once

#include "app/store/migration.hpp"

namespace store {

// Highest version the program knows.
inline constexpr int SCHEMA_VERSION = 66;

// Applies the pending migrations up to and including `version` through the database module's
// applier (gate, backup, one transaction per version). Returns how many ran. Test hook:
// lets a test stop at an earlier version, plant rows and migrate on.
int migrate_to(SQLite::Database& db, int version);

}  // namespace store
