#include "app/shell/runlock.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/core/config.hpp"
#include "app/core/whole_file.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/file_lock.hpp"

namespace shell {

namespace fs = std::filesystem;

using core::paths;

namespace {

using Json = nlohmann::ordered_json;

fs::path run_dir() { return paths().run(); }

// The profile's run folder, created when needed; throws when it cannot be.
fs::path lock_path() {
  fs::path dir = run_dir();
  fs::create_directories(dir);
  return dir / LOCK_NAME;
}

long long own_pid() { return static_cast<long long>(::getpid()); }

// Locks this process holds: a look during its own run never takes it for another process's, even
// in the instants before its record is published or after it is removed.
std::atomic<int> g_held{0};

// Written to a temporary name and renamed into place, so that a look reads the old record or the
// new one, never an empty or half-written file.
void write_record(const Json& record) {
  try {
    Json r = record.is_object() ? record : Json::object();
    r["pid"] = own_pid();
    r["profile"] = paths().profile();
    const std::string text = r.dump(-1, ' ', false, Json::error_handler_t::replace);
    core::write_whole_file(run_dir() / INFO_NAME,
                           std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  } catch (...) {
  }
}

Json read_record() {
  try {
    std::ifstream in(run_dir() / INFO_NAME, std::ios::binary);
    if (!in) return Json::object();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json r = Json::parse(text);
    if (r.is_object()) return r;
  } catch (...) {
  }
  return Json::object();
}

}  // namespace

Lock::Lock(std::unique_ptr<platform::HeldLock> held) : held_(std::move(held)) {
  if (held_) ++g_held;
}

Lock::~Lock() { release(); }

void Lock::publish(const Json& record) { write_record(record); }

void Lock::release() {
  if (released_) return;
  released_ = true;
  // The record goes first, while the lock is still held: no new holder can have published its
  // own yet (a lock-less stand-in still leaves another process's record alone).
  try {
    const Json r = read_record();
    const auto pid = r.find("pid");
    if (pid == r.end() || !pid->is_number_integer() || pid->get<long long>() == own_pid()) {
      std::error_code ec;
      fs::remove(run_dir() / INFO_NAME, ec);
    }
  } catch (...) {
  }
  const bool was_held = held_ != nullptr;
  held_.reset();  // unlocks and closes
  if (was_held) --g_held;
}

std::unique_ptr<Lock> acquire(int tries, double wait_seconds) {
  std::unique_ptr<Lock> lock;
  try {
    fs::path path = lock_path();
    for (int i = 0; i < std::max(1, tries); ++i) {
      if (auto held = platform::file_lock().try_lock(path)) {
        lock.reset(new Lock(std::move(held)));
        break;
      }
      if (i + 1 < tries) {
        platform::clock().sleep_for(std::chrono::duration_cast<platform::Duration>(
            std::chrono::duration<double>(wait_seconds)));
      }
    }
    if (!lock) return nullptr;
  } catch (...) {
    lock.reset(new Lock(nullptr));
  }
  lock->publish(Json{{"kind", "準備中"}});
  return lock;
}

std::optional<Json> holder() {
  // The look takes the lock for an instant. Two threads of this process looking at once would
  // each find it held by the other's look, with no record: an ingest that is not there. Their
  // looks take turns.
  static std::mutex looking;
  std::lock_guard<std::mutex> turn(looking);
  try {
    if (platform::file_lock().try_lock(lock_path())) return std::nullopt;  // free; unlocked at once
  } catch (...) {
    return std::nullopt;
  }
  Json r = read_record();
  // Held by this very process: its record may not be published yet (or be another's stale one).
  if (g_held > 0) r["pid"] = own_pid();
  return r;
}

std::optional<Json> other_holder() {
  if (g_held > 0) return std::nullopt;
  auto h = holder();
  if (!h) return std::nullopt;
  auto pid = h->find("pid");
  if (pid != h->end() && pid->is_number_integer() &&
      pid->get<long long>() == static_cast<long long>(::getpid())) {
    return std::nullopt;
  }
  return h;
}

}  // namespace shell
