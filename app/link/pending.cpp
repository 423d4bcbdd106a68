/*
 * Loads the JSON array into a vector of records, changes the vector and writes the whole array
 * back, so no record is cached between calls. Calls that change something go through edit, which
 * locks, reads, prunes, runs a callback and writes; reading calls go through all, which stops
 * after pruning and leaves the file alone. Each public call fixes its time once, before waiting
 * for the lock, and uses it for both expiry and new timestamps. A caller that already holds the
 * lock must pass `held`, or use no method that lacks it.
 */
#include "app/link/pending.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/core/config.hpp"
#include "app/core/json_text.hpp"
#include "app/core/osplat.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/clock.hpp"

namespace linking {

using core::is_mac;
using core::is_windows;
using core::path_text;
using core::paths;
using core::write_whole_file;

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

double process_now() {
  return std::chrono::duration<double>(platform::clock().now_utc().time_since_epoch()).count();
}

std::string member_text(const Json& o, const char* name) {
  // A missing or wrongly typed member gives a default instead of failing the whole file. A record
  // without a usable state reads as not live, and without a usable `updated` it dates from 0, so
  // the next pruning drops it.
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_member(const Json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

long long whole_member(const Json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) return 0;
  if (it->is_number_integer()) return core::json_whole(*it).value_or(0);
  // A fraction is cut toward zero, so 8765.9 reads as 8765; a number that yields no whole value
  // becomes 0.
  if (it->is_number_float()) return core::exact_whole(std::trunc(it->get<double>())).value_or(0);
  return 0;
}

PendingRecord from_json(const Json& o) {
  PendingRecord r;
  r.rid = member_text(o, "rid");
  r.purpose = member_text(o, "purpose");
  // The clamp runs on the long long, before the narrowing cast: 70000 becomes 65535 and -1 becomes
  // 0 instead of wrapping.
  r.port = static_cast<int>(std::clamp<long long>(whole_member(o, "port"), 0, 65535));
  r.dkt = member_text(o, "dkt");
  r.state = member_text(o, "state");
  r.created = number_member(o, "created");
  r.expires = number_member(o, "expires");
  r.updated = number_member(o, "updated");
  r.note = member_text(o, "note");
  r.h_seen = static_cast<int>(std::clamp<long long>(whole_member(o, "h_seen"), 0, 1'000'000));
  r.pid = whole_member(o, "pid");
  return r;
}

// The order of these assignments is the member order in the file, because ordered_json keeps
// insertion order.
Json to_json(const PendingRecord& r) {
  Json o = Json::object();
  o["rid"] = r.rid;
  o["purpose"] = r.purpose;
  o["port"] = r.port;
  o["dkt"] = r.dkt;
  o["state"] = r.state;
  o["created"] = r.created;
  o["expires"] = r.expires;
  o["updated"] = r.updated;
  o["note"] = r.note;
  o["h_seen"] = r.h_seen;
  o["pid"] = r.pid;
  return o;
}

// The records of the file; an absent, unreadable or malformed file is empty. Entries that are not
// objects (never written by this system) are skipped.
std::vector<PendingRecord> read_file(const fs::path& file) {
  std::vector<PendingRecord> out;
  std::string text;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return out;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return out;  // unreadable (a folder in its place, an I/O error): no records
  }
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line treats as no records.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return out;
  for (const auto& e : doc) {
    if (e.is_object()) out.push_back(from_json(e));
  }
  return out;
}

// Expiry runs before removal, so a record that expired long ago is failed and dropped in one pass.
// With expires 1560, a read at 1560 still finds it live, a read at 2160 marks it failed with
// updated 1560, and it is dropped once now passes 87960.
void prune(std::vector<PendingRecord>& records, double now) {
  for (auto& r : records) {
    if (r.live() && r.expires < now) {
      r.state = "failed";
      r.note = "expired";
      r.updated = r.expires;  // the moment of expiry, not the moment it was noticed
    }
  }
  std::erase_if(records, [now](const PendingRecord& r) { return !r.live() && now - r.updated > KEEP_FINAL; });
}

bool in(std::span<const std::string_view> set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string fold_case(std::string s) {
  if (is_windows() || is_mac()) {
    // tolower is undefined for negative values, hence the step through unsigned char.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, so a credential file not
  // yet created can still be compared.
  fs::path a = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) a = fs::absolute(p, ec).lexically_normal();
  return a;
}

}  // namespace

// Whatever is not in LIVE counts as finished, unknown and empty states included, and falls under
// the KEEP_FINAL limit.
bool is_live_state(std::string_view state) { return in(LIVE, state); }

// Both paths are settled here and stay fixed for the object's life. An empty lock or clock
// function is replaced by its default, so later calls need no check.
Pending::Pending(std::optional<fs::path> file, std::optional<fs::path> lock_path, PendingLockFn lock,
                 std::function<double()> clock)
    : file_(file ? std::move(*file) : paths().run() / PENDING_FILE),
      lock_path_(lock_path ? std::move(*lock_path) : paths().secrets()),
      lock_(lock ? std::move(lock) : PendingLockFn(&SecretStore::file_lock)),
      clock_(clock ? std::move(clock) : std::function<double()>(&process_now)) {}

double Pending::now_or(std::optional<double> now) const { return now ? *now : clock_(); }

std::unique_ptr<platform::HeldLock> Pending::take_lock() const { return lock_(lock_path_); }

// Takes no lock itself; all and edit hold it around this call unless their caller does.
std::vector<PendingRecord> Pending::read_pruned(double now) const {
  auto records = read_file(file_);
  prune(records, now);
  return records;
}

std::vector<PendingRecord> Pending::all(std::optional<double> now, bool held) const {
  double t = now_or(now);
  std::unique_ptr<platform::HeldLock> lock;
  if (!held) lock = take_lock();
  return read_pruned(t);
}

std::optional<PendingRecord> Pending::get(std::string_view rid, std::optional<double> now, bool held) const {
  for (auto& r : all(now, held)) {
    if (r.rid == rid) return r;
  }
  return std::nullopt;
}

// Compares the lock's path, not the record file's. True means that a caller holding the lock for
// `path` has to pass `held` here.
bool Pending::shares_lock_with(const fs::path& path) const {
  return fold_case(path_text(absolute_of(lock_path_))) == fold_case(path_text(absolute_of(path)));
}

void Pending::write(const std::vector<PendingRecord>& records) const {
  Json doc = Json::array();
  // The surplus is cut from the front, where the oldest entries are since begin appends: 25
  // records give skip 5 and keep indexes 5 to 24.
  size_t skip = records.size() > MAX_ENTRIES ? records.size() - MAX_ENTRIES : 0;
  for (size_t i = skip; i < records.size(); ++i) doc.push_back(to_json(records[i]));
  std::string text = doc.dump(1, ' ', false) + "\n";
  write_whole_file(file_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// One lock spans the read, the callback and the write, so another process cannot slip a change in
// between and lose it. If the callback throws, nothing is written.
void Pending::edit(double now, bool held, const std::function<void(std::vector<PendingRecord>&)>& fn) {
  std::unique_ptr<platform::HeldLock> lock;
  if (!held) lock = take_lock();
  auto records = read_pruned(now);
  fn(records);
  write(records);  // also when nothing changed: the pruning lands
}

PendingRecord Pending::begin(std::string_view rid, std::string_view purpose, int port, std::string_view dkt,
                             std::optional<double> now, std::optional<long long> pid) {
  double t = now_or(now);
  PendingRecord added;
  added.rid = rid;
  added.purpose = purpose;
  added.port = port;
  added.dkt = dkt;
  added.state = "opened";
  added.created = t;
  // An attempt begun at 1000 expires at 2560; no later state change extends this.
  added.expires = t + TTL;
  added.updated = t;
  added.pid = pid.value_or(0);
  edit(t, false, [&](std::vector<PendingRecord>& records) {
    for (auto& r : records) {
      // Pruning has already run, so an attempt past its expiry is failed with "expired" and only
      // one still in time becomes "superseded".
      if (r.live()) {
        r.state = "cancelled";
        r.note = "superseded";
        r.updated = t;
      }
    }
    records.push_back(added);
  });
  return added;
}

int Pending::cancel_all(std::string_view note, std::optional<double> now) {
  double t = now_or(now);
  int n = 0;
  edit(t, false, [&](std::vector<PendingRecord>& records) {
    for (auto& r : records) {
      // Attempts that expired before `t` were failed by the pruning and are not counted.
      if (r.live()) {
        r.state = "cancelled";
        r.note = note;
        r.updated = t;
        ++n;
      }
    }
  });
  return n;
}

std::optional<PendingRecord> Pending::transition(std::string_view rid, std::string_view to, std::string_view note,
                                                 std::optional<double> now,
                                                 std::span<const std::string_view> allow_from, bool held) {
  double t = now_or(now);
  std::optional<PendingRecord> changed;
  edit(t, held, [&](std::vector<PendingRecord>& records) {
    auto it = std::find_if(records.begin(), records.end(), [&](const PendingRecord& r) { return r.rid == rid; });
    // The state is checked and changed under the same lock, so of two processes racing to move a
    // record out of a state, only one finds it there. An expired attempt is already failed here,
    // and the default allow_from refuses it.
    if (it == records.end() || !in(allow_from, it->state)) return;
    it->state = to;
    it->updated = t;
    if (!note.empty()) it->note = note;
    changed = *it;
  });
  return changed;
}

std::optional<PendingRecord> Pending::accept_h(std::string_view rid, std::optional<double> now) {
  double t = now_or(now);
  std::optional<PendingRecord> changed;
  edit(t, false, [&](std::vector<PendingRecord>& records) {
    auto it = std::find_if(records.begin(), records.end(), [&](const PendingRecord& r) { return r.rid == rid; });
    // Counts 0, 1 and 2 let one more through and 3 refuses. The hand-off value itself is not
    // passed in, so the caller must call this only for a value it has not seen before.
    if (it == records.end() || !it->live() || it->h_seen >= MAX_DISTINCT_H) return;
    it->h_seen += 1;
    it->state = "handed";
    it->updated = t;
    changed = *it;
  });
  return changed;
}

std::optional<PendingRecord> Pending::live_entry(std::optional<double> now) const {
  auto records = all(now);
  // Searched from the back, so the newest wins if the file holds several live records.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->live()) return *it;
  }
  return std::nullopt;
}

std::optional<int> Pending::live_port(std::optional<double> now) const {
  auto e = live_entry(now);
  if (!e) return std::nullopt;
  // The port can be 0 when the stored record had no usable one; absent means only that no attempt
  // is live.
  return e->port;
}

}  // namespace linking
