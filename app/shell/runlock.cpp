#include "app/shell/runlock.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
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

void write_record(const Json& record) {
  try {
    Json r = record.is_object() ? record : Json::object();
    r["pid"] = static_cast<long long>(::getpid());
    r["profile"] = paths().profile();
    core::write_file_no_follow(run_dir() / INFO_NAME, r.dump(-1, ' ', false, Json::error_handler_t::replace));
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

Lock::Lock(std::unique_ptr<platform::HeldLock> held) : held_(std::move(held)) {}

Lock::~Lock() { release(); }

void Lock::publish(const Json& record) { write_record(record); }

void Lock::release() {
  if (released_) return;
  released_ = true;
  try {
    std::error_code ec;
    fs::remove(run_dir() / INFO_NAME, ec);
  } catch (...) {
  }
  held_.reset();  // unlocks and closes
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
  return read_record();
}

std::optional<Json> other_holder() {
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
