// The schema of the profile database as an ordered list of numbered migrations (MIGRATIONS in
// migration.hpp). Each script moves a database from the previous version to its own number; the
// list only grows. The applier with its gate and backup lives in the database module.
#pragma once

#include "app/core/migration.hpp"

namespace core {

// Highest version the program knows.
inline constexpr int SCHEMA_VERSION = 58;

// Largest number in `schema_version`, 0 when the table is empty or missing.
int schema_version_of(SQLite::Database& db);

// Applies the pending migrations up to and including `version`, each in its own transaction with
// its `schema_version` row (creating that table when missing). Returns how many ran. Test hook:
// lets a test stop at an earlier version, plant rows and migrate on.
int migrate_to(SQLite::Database& db, int version);

}  // namespace core
