// Map of the profile database after every migration: each table with the version that created it,
// its owner and its layer; the connection-local work tables; and the integrity queries whose rows
// are findings (no row means sound).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace store {

// The four layers of data, plus the records of runs and settings.
enum class Layer { raw, fact, assumption, result, record };

// The area of the application that defines a table's columns and writes its rows.
enum class Owner { storage, acquisition, profit, accounting, runs, notices, none };

enum class Use {
  normal,
  read_only,   // read by the system but never written (old databases may hold rows)
  never_used,  // neither read nor written
  superseded,  // copied into newer tables; kept with whatever rows old databases hold
};

struct TableInfo {
  std::string_view name;
  int version;  // the migration that created it; 0 for `schema_version`
  Owner owner;
  std::string_view feature;  // the feature of the owner that writes it
  Layer layer;
  Use use;
  std::string_view row;  // what one row is
};

// Every table of the final schema, `schema_version` first.
std::span<const TableInfo> TABLES();
const TableInfo* find_table(std::string_view name);

// Work tables of one operation, created on the connection that uses them.
enum class TempTable { live, stock_sku, unreg };
struct TempTableInfo {
  TempTable id;
  std::string_view name;
  std::string_view ddl;  // created only when absent
};
std::span<const TempTableInfo> TEMP_TABLES();

// Creates the work table on this connection when absent and empties it; returns its name.
std::string_view prepare_temp_table(SQLite::Database& db, TempTable t);

struct IntegrityCheck {
  std::string_view name;  // the sentence shown for the check
  std::string_view sql;   // one row per finding
};

// The seven checks, in the order they are run and shown.
std::span<const IntegrityCheck> INTEGRITY_CHECKS();

// check_integrity of the database module runs these.

}  // namespace store
