// The records of account-link attempts in run/oauth_pending.json, shared by every process of the
// profile: begin, cancel and state moves under the credential file's lock (not re-entrant), with
// expiry and pruning on every read and edit. No record holds a secret.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/file_lock.hpp"

namespace linking {

inline constexpr std::array<std::string_view, 3> LIVE{"opened", "armed", "handed"};
inline constexpr std::array<std::string_view, 3> FINAL{"done", "failed", "cancelled"};
inline constexpr double TTL = 1560;            // seconds an attempt stays live
inline constexpr double KEEP_FINAL = 86400;    // seconds a finished record is kept after its last change
inline constexpr size_t MAX_ENTRIES = 20;      // records kept by every write
inline constexpr int MAX_DISTINCT_H = 3;       // distinct hand-off values per attempt
inline constexpr std::string_view PENDING_FILE = "oauth_pending.json";

bool is_live_state(std::string_view state);

struct PendingRecord {
  std::string rid;
  std::string purpose;  // "link" or "reauth"
  int port = 0;
  std::string dkt;      // thumbprint of the device key that started the attempt
  std::string state;
  double created = 0;   // seconds since the epoch
  double expires = 0;
  double updated = 0;
  std::string note;
  int h_seen = 0;       // distinct hand-off values accepted
  long long pid = 0;    // the starting process, 0 when unknown
  bool live() const { return is_live_state(state); }
};

// Takes the lock that belongs to a credential file path (SecretStore::file_lock by default).
using PendingLockFn = std::function<std::unique_ptr<platform::HeldLock>(const std::filesystem::path&)>;

class Pending {
 public:
  // `file` absent: run/oauth_pending.json of paths(); `lock_path` absent: the credential file
  // (paths().secrets()), whose lock this file shares. `clock` gives seconds since the epoch
  // (default the process clock).
  explicit Pending(std::optional<std::filesystem::path> file = std::nullopt,
                   std::optional<std::filesystem::path> lock_path = std::nullopt,
                   PendingLockFn lock = {}, std::function<double()> clock = {});

  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& lock_path() const { return lock_path_; }

  // Every record after pruning (not written back), under the lock unless `held`.
  std::vector<PendingRecord> all(std::optional<double> now = std::nullopt, bool held = false) const;
  // The first record with this rid.
  std::optional<PendingRecord> get(std::string_view rid, std::optional<double> now = std::nullopt,
                                   bool held = false) const;
  // Whether `path` is the file whose lock this one takes (absolute paths, the system's case rule).
  bool shares_lock_with(const std::filesystem::path& path) const;

  // Cancels every live record ("superseded") and appends a new opened one.
  PendingRecord begin(std::string_view rid, std::string_view purpose, int port, std::string_view dkt,
                      std::optional<double> now = std::nullopt, std::optional<long long> pid = std::nullopt);
  // Every live record becomes cancelled with `note`; answers how many.
  int cancel_all(std::string_view note = "cancelled", std::optional<double> now = std::nullopt);
  // Moves the first record with this rid to `to` when its state is in `allow_from`; sets `updated`
  // and, when `note` is not empty, the note. Absent (and no change) otherwise.
  std::optional<PendingRecord> transition(std::string_view rid, std::string_view to, std::string_view note = {},
                                          std::optional<double> now = std::nullopt,
                                          std::span<const std::string_view> allow_from = LIVE,
                                          bool held = false);
  // One more distinct hand-off value for a live record below MAX_DISTINCT_H: state handed.
  std::optional<PendingRecord> accept_h(std::string_view rid, std::optional<double> now = std::nullopt);
  // The last live record.
  std::optional<PendingRecord> live_entry(std::optional<double> now = std::nullopt) const;
  std::optional<int> live_port(std::optional<double> now = std::nullopt) const;

 private:
  double now_or(std::optional<double> now) const;
  std::unique_ptr<platform::HeldLock> take_lock() const;
  std::vector<PendingRecord> read_pruned(double now) const;
  // One edit: lock (unless held), read and prune, `fn`, write the last MAX_ENTRIES records.
  void edit(double now, bool held, const std::function<void(std::vector<PendingRecord>&)>& fn);
  void write(const std::vector<PendingRecord>& records) const;

  std::filesystem::path file_;
  std::filesystem::path lock_path_;
  PendingLockFn lock_;
  std::function<double()> clock_;
};

}  // namespace linking
