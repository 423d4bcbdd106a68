// The cross-process ingest lock of a profile: an exclusive file lock on run/ingest.lock, released
// by the operating system when its holder ends, plus a small record (run/ingest.json) of what the
// holder is doing. The lock is always judged by trying it, never by the record. Nothing here throws.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace platform {
class HeldLock;
}

namespace shell {

inline constexpr std::string_view LOCK_NAME = "ingest.lock";
inline constexpr std::string_view INFO_NAME = "ingest.json";

// A held ingest lock. Leaving its scope releases it.
class Lock {
 public:
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Writes `record` plus `pid` and `profile` as the whole of ingest.json; failures are ignored.
  void publish(const nlohmann::ordered_json& record);
  // Deletes ingest.json (unless it is another process's), then unlocks and closes the file; each
  // step ignores its failure. The record goes while the lock is still held, so that a new holder
  // taking over at once never loses the record it publishes.
  void release();
  // True for the stand-in given when the lock file could not be used at all.
  bool lockless() const { return !held_; }

 private:
  friend std::unique_ptr<Lock> acquire(int tries, double wait_seconds);
  explicit Lock(std::unique_ptr<platform::HeldLock> held);
  std::unique_ptr<platform::HeldLock> held_;
  bool released_ = false;
};

// Takes the lock: at least one try, at most `tries`, `wait_seconds` apart; publishes
// {"kind": "準備中"}. nullptr when another handle holds it. When the run folder or the lock file
// cannot be used, a lock-less Lock, so that a run goes on unprotected rather than not at all.
std::unique_ptr<Lock> acquire(int tries = 5, double wait_seconds = 0.2);

// The record of whoever holds the lock (this process included), or absent when it is free.
// A holder whose record cannot be read gives an empty object (no `pid`); while this process holds
// the lock, `pid` is always its own.
std::optional<nlohmann::ordered_json> holder();
// Like holder(), but absent when the holder is this very process.
std::optional<nlohmann::ordered_json> other_holder();

}  // namespace shell
