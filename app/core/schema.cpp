/*
 * Builds the migration list and brings a database up to a wanted version. migrate_to reads the
 * highest stored number, picks the migrations above it and runs them in ascending order, recording
 * each in schema_version.
 */
#include "app/core/schema.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

#include "app/core/schema_scripts.hpp"

namespace core {

namespace {

MigrationList registered() {
  MigrationList list;
  schema_scripts::Registry r(list);
  schema_scripts::add_v1_to_v20(r);
  schema_scripts::add_v21_to_v40(r);
  schema_scripts::add_v41_to_v58(r);
  return list;
}

void ensure_version_table(SQLite::Database& db) {
  db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
}

}  // namespace

const MigrationList& MIGRATIONS() {
  // Built on the first call and kept until the program ends, so the pointers migrate_to collects
  // stay valid.
  static const MigrationList list = registered();
  return list;
}

int schema_version_of(SQLite::Database& db) {
  ensure_version_table(db);
  return db.execAndGet("SELECT COALESCE(MAX(version), 0) FROM schema_version").getInt();
}

int migrate_to(SQLite::Database& db, int version) {
  int current = schema_version_of(db);
  std::vector<const Migration*> pending;
  for (const auto& m : MIGRATIONS())
    if (m.version > current && m.version <= version) pending.push_back(&m);
  std::sort(pending.begin(), pending.end(),
            [](const Migration* a, const Migration* b) { return a->version < b->version; });
  int applied = 0;
  for (const Migration* m : pending) {
    // A throw before the commit rolls back this migration together with its version row; earlier
    // ones stay, so the next run resumes here.
    SQLite::Transaction tx(db);
    db.exec(m->sql);
    if (m->step) m->step(db);
    // Adds no second row when the number is already there.
    SQLite::Statement ins(db,
                          "INSERT INTO schema_version (version) SELECT ?1 "
                          "WHERE NOT EXISTS (SELECT 1 FROM schema_version WHERE version = ?1)");
    ins.bind(1, m->version);
    ins.exec();
    tx.commit();
    ++applied;
  }
  return applied;
}

}  // namespace core
