#include "app/store/data_stamp.hpp"

#include <sys/stat.h>

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "app/store/db.hpp"

namespace store {

namespace {

// SQLite's data_version changes on a connection whenever another connection has committed since
// that connection last asked; the probe itself never writes, so every commit counts. The probe
// keeps the file open, so a file put in its place always has another inode and gets a new probe.
constexpr std::size_t MAX_PROBES = 4;

struct Probe {
  std::unique_ptr<SQLite::Database> con;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t generation = 0;
};

std::mutex& probes_lock() {
  static std::mutex m;
  return m;
}

std::map<std::string, Probe>& probes() {
  static std::map<std::string, Probe> p;
  return p;
}

std::uint64_t next_generation() {
  static std::uint64_t n = 0;
  return ++n;  // under probes_lock()
}

}  // namespace

std::string data_stamp(const std::filesystem::path& file) {
  std::lock_guard<std::mutex> hold(probes_lock());
  struct stat st {};
  // Without the file there is nothing to remember answers by: a stamp that never repeats.
  if (::stat(file.c_str(), &st) != 0) return "none:" + std::to_string(next_generation());
  auto& all = probes();
  const std::string name = file.string();
  // A process uses one profile at a time: probes of other files are let go beyond a few.
  while (all.size() >= MAX_PROBES && !all.count(name)) all.erase(all.begin());
  Probe& p = all[name];
  try {
    if (!p.con || p.dev != st.st_dev || p.ino != st.st_ino) {
      p.con.reset();
      p.con = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READONLY, BUSY_TIMEOUT_MS);
      p.dev = st.st_dev;
      p.ino = st.st_ino;
      p.generation = next_generation();
    }
    const std::int64_t version = p.con->execAndGet("PRAGMA data_version").getInt64();
    return std::to_string(p.generation) + ":" + std::to_string(version);
  } catch (const SQLite::Exception&) {
    // Unreadable just now: nothing is remembered under this stamp, and the next call starts over.
    all.erase(name);
    return "none:" + std::to_string(next_generation());
  }
}

}  // namespace store
