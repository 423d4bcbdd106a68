// What the intake benchmarks share: a temporary folder, a stopwatch, and the floor they are
// measured against, the sqlite3 shell's `.import` of a tab-separated file into a table "bare"
// without indexes (made from the header when new; into a table that exists the header line is
// passed over), and the same shell running statements (the index builds that follow an import).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace benchfloor {

namespace fs = std::filesystem;

struct TempDir {
  fs::path dir;
  explicit TempDir(std::string_view prefix = "bench") {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
    dir = fs::path(::mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double sqlite_import(const fs::path& file, const fs::path& db, bool into_existing = false) {
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    const std::string import =
        std::string(".import ") + (into_existing ? "--skip 1 " : "") + "'" + file.string() + "' bare";
    ::execlp("sqlite3", "sqlite3", db.c_str(), "-cmd", ".mode tabs", import.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sqlite3 .import failed");
  return seconds_since(t0);
}

// The sqlite3 shell running `sql` on `db`; answers the seconds.
inline double sqlite_exec(const fs::path& db, const std::string& sql) {
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sqlite3", "sqlite3", "-bail", db.c_str(), sql.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sqlite3 failed: " + sql);
  return seconds_since(t0);
}

}  // namespace benchfloor
