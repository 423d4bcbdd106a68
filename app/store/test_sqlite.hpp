// Test helpers: a profile-like SQLite file in a fresh temporary folder per test, opened with the
// connection settings of the application, and a compact text form of query results.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace store::testing {

class TempDb {
 public:
  TempDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sorimo_db_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~TempDb() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;

  std::filesystem::path path() const { return dir_ / "app.sqlite"; }

  // A new connection in autocommit with WAL and foreign keys on.
  std::unique_ptr<SQLite::Database> open() const {
    auto db = std::make_unique<SQLite::Database>(path().string(),
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->exec("PRAGMA busy_timeout = 30000");
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA foreign_keys = ON");
    db->exec("PRAGMA synchronous = NORMAL");
    return db;
  }

 private:
  std::filesystem::path dir_;
};

// Rows joined by ";" and values by "|"; NULL shows as "NULL".
inline std::string rows(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement q(db, sql);
  std::string out;
  bool first_row = true;
  while (q.executeStep()) {
    if (!first_row) out += ';';
    first_row = false;
    for (int i = 0; i < q.getColumnCount(); ++i) {
      if (i) out += '|';
      const auto c = q.getColumn(i);
      out += c.isNull() ? std::string("NULL") : std::string(c.getText());
    }
  }
  return out;
}

}  // namespace store::testing
