/*
 * Keeps credentials as one protected JSON object in a file, and tells callers which are set, which
 * are missing and whether the link is relay or direct. Reads go through values(), which decodes
 * the file and then shares an immutable snapshot. Changes go through mutate(), which takes a lock
 * file, reads the file again, edits a copy and writes it whole. The mutex guards only the snapshot
 * and its generation counter, and is not held during file access. The free functions take a store
 * pointer, and some open a default store when it is null.
 */
#include "app/link/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>

#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/config.hpp"
#include "app/core/osplat.hpp"
#include "app/link/protect.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/random.hpp"

namespace linking {

using core::BadEndpoint;
using core::IS_RELEASE;
using core::MissingSecret;
using core::OsError;
using core::SecretsBusy;
using core::SecretsUnreadable;
using core::UserError;
using core::for_os;
using core::path_text;
using core::paths;
using core::remove_leftover_temps;
using core::rename_with_retries;
using core::sp_auth_override;
using core::strip;
using core::u8path;
using core::write_whole_file;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view UNREADABLE_TEXT =
    "認証情報のファイルを読めません（パソコンや Windows のアカウントが変わったか、ファイルが壊れています）。"
    "設定＞連携 の［読めないファイルをよけて、やり直す］を押してください。";

// Searches REQUIRED only, so a key listed just in REQUIRED_RELAY gives null. The pointer refers
// into that table, and callers must handle null.
const KeyRow* find_row(std::string_view key) {
  for (const auto& g : REQUIRED)
    for (const auto& r : g.rows)
      if (r.key == key) return &r;
  return nullptr;
}

bool is_relay_key(std::string_view key) {
  return std::find(RELAY_KEYS.begin(), RELAY_KEYS.end(), key) != RELAY_KEYS.end();
}

// A stored value as handed out: text as it is, null as absent, anything else as JSON text.
std::optional<std::string> value_text(const Json& values, std::string_view key) {
  // A number stored as 5 comes out as "5", while a JSON null looks the same as a missing key.
  auto it = values.find(key);
  if (it == values.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool empty_value(const std::optional<std::string>& v) { return !v || v->empty(); }

// A change without a value erases its key, while an empty string is stored as it is. Changes run
// in order, so the last one for a repeated key wins.
void apply(Json& values, const SecretChanges& changes) {
  for (const auto& [key, value] : changes) {
    if (value) {
      values[key] = *value;
    } else {
      values.erase(key);
    }
  }
}

// --- the file ------------------------------------------------------------------------------------


// All bytes of `path`, or absent when it does not exist.
std::optional<Bytes> read_all(const fs::path& path) {
  // An existing empty file gives present but empty bytes. Only ENOENT counts as absent, so a
  // permission error cannot pass for a store with no credentials.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw fs::filesystem_error("cannot open the credential file", path,
                               std::error_code(errno, std::generic_category()));
  }
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      int e = errno;
      ::close(fd);
      throw fs::filesystem_error("cannot read the credential file", path, std::error_code(e, std::generic_category()));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// The decoded values of the credential file; an empty object when it does not exist.
Json read_values(const fs::path& path) {
  auto blob = read_all(path);
  if (!blob) return Json::object();
  Bytes plain = unprotect_file(path, *blob);
  // With exceptions turned off, bad JSON comes back as a discarded value, so it ends in the same
  // unreadable error as valid JSON that is not an object.
  Json j = Json::parse(plain.begin(), plain.end(), nullptr, false);
  // Wipes the decoded bytes before the checks, so the throw below does not skip it.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (j.is_discarded() || !j.is_object()) throw secrets_unreadable();
  return j;
}

// mutate() calls this with the file lock held. The JSON text is complete before the credential
// file is touched, so a value that cannot be encoded leaves the old file in place.
void write_values(const fs::path& path, const Json& values) {
  remove_leftover_temps(path);
  std::string text;
  try {
    text = values.dump();
  } catch (const nlohmann::json::type_error&) {
    // Invalid UTF-8 in a value; the library's own text would quote the offending bytes.
    throw UserError("認証情報に使えない文字が含まれています。");
  }
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  Bytes sealed = protect_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  OPENSSL_cleanse(text.data(), text.size());
  write_whole_file(path, sealed);
}

// Local time as YYYYMMDD-HHMMSS.
std::string local_stamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(platform::clock().now_utc());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

// --- keys and rules ---------------------------------------------------------------------------------

bool is_secret_key(std::string_view key) {
  return std::find(SECRET_KEYS.begin(), SECRET_KEYS.end(), key) != SECRET_KEYS.end();
}

std::string unreadable_text() { return for_os(UNREADABLE_TEXT); }

// A missing relay key gets the advice to link the account, without naming the key. Other keys are
// named, with advice to register them.
MissingSecret missing_secret(std::string_view key) {
  if (is_relay_key(key)) {
    return MissingSecret(std::string(key), "Amazonと連携していません。設定＞連携 の［Amazonと連携］を押してください。");
  }
  return MissingSecret(std::string(key), "Amazonの認証情報「" + std::string(key) +
                                             "」が登録されていません。設定＞連携 から登録してください。");
}

BadEndpoint bad_endpoint(std::string_view key) {
  return BadEndpoint(std::string(key), label_of(key) +
                                           "が Amazon の宛先ではないため、使わずに止めました。設定＞連携 で入れ直してください（例：" +
                                           default_of(key) + "）。");
}

SecretsUnreadable secrets_unreadable(std::optional<long> code) { return SecretsUnreadable(unreadable_text(), code); }

SecretsBusy secrets_busy() {
  return SecretsBusy("認証情報のファイルが別の処理で使われています。少しおいてからもう一度お試しください。");
}

// Compares the whole address with the hosts listed for this key, so a path, a port or plain http
// is refused. Case, outer spaces and one trailing slash are forgiven, and the result is the
// lower-case form without the slash. An unknown key gives no endpoint.
std::optional<std::string> allowed_endpoint(std::string_view key, std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const EndpointHosts* list = nullptr;
  for (const auto& e : ENDPOINT_HOSTS)
    if (e.key == key) list = &e;
  if (!list) return std::nullopt;
  std::string v = strip(*value);
  // Lower-casing ASCII is enough: no host of the lists can be reached from other letters.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto host : list->hosts) {
    std::string want = "https://" + std::string(host);
    if (v == want || v == want + "/") return want;
  }
  return std::nullopt;
}

// An override wins, then a non-empty OAUTH_BINDING, then a non-empty LWA_CLIENT_SECRET, so a store
// holding both is in relay mode. With neither, or with an unreadable file, the build kind decides.
std::string auth_mode(const SecretStore* store) {
  if (auto forced = sp_auth_override()) return *forced;
  std::unique_ptr<SecretStore> own;
  if (!store) {
    own = std::make_unique<SecretStore>();
    store = own.get();
  }
  try {
    if (!empty_value(store->get("OAUTH_BINDING"))) return "relay";
    if (!empty_value(store->get("LWA_CLIENT_SECRET"))) return "direct";
  } catch (const SecretsUnreadable&) {
    // The screens that only ask for the mode keep working; users of the values stop later.
  }
  return IS_RELEASE ? "relay" : "direct";
}

// Only the "sp" group depends on the mode. Its relay form is the first entry of REQUIRED_RELAY,
// and an unknown group gives no rows.
std::vector<KeyRow> required_for(std::string_view group, const SecretStore* store) {
  if (group == "sp" && auth_mode(store) == "relay") {
    return {REQUIRED_RELAY[0].rows.begin(), REQUIRED_RELAY[0].rows.end()};
  }
  for (const auto& g : REQUIRED)
    if (g.group == group) return {g.rows.begin(), g.rows.end()};
  return {};
}

// Absent groups mean all of REQUIRED, and unknown names are ignored. An empty stored value counts
// as missing.
std::vector<std::string> missing_keys(const SecretStore* store, std::optional<std::vector<std::string>> groups) {
  std::vector<std::string_view> chosen;
  for (const auto& g : REQUIRED) {
    if (!groups || std::find(groups->begin(), groups->end(), g.group) != groups->end()) chosen.push_back(g.group);
  }
  if (chosen.empty()) return {};
  // One store serves the whole loop, so its snapshot is reused instead of the file being decoded
  // for each key.
  std::unique_ptr<SecretStore> own;
  if (!store) {
    own = std::make_unique<SecretStore>();
    store = own.get();
  }
  std::vector<std::string> out;
  try {
    for (auto group : chosen) {
      for (const auto& row : required_for(group, store)) {
        if (empty_value(store->get(row.key))) out.emplace_back(row.key);
      }
    }
  } catch (const SecretsUnreadable&) {
    // The marker replaces any partial list, so callers must tell it apart from a real key name.
    return {std::string(UNREADABLE_MARK)};
  }
  return out;
}

// Counts UTF-8 characters, not bytes. Up to 8 characters show only "***"; "abcdefghij" shows
// "abcd…***…(10文字)".
std::string mask(std::optional<std::string_view> value) {
  if (!value || value->empty()) return "";
  size_t count = 0, head_end = value->size();
  for (size_t i = 0; i < value->size(); ++i) {
    if ((static_cast<unsigned char>((*value)[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Reached at the first byte of the fifth character, so the cut never splits one. With
    // three-byte characters head_end is 12.
    if (count == 4) head_end = i;
    ++count;
  }
  if (count <= 8) return "***";
  return std::string(value->substr(0, head_end)) + "…***…(" + std::to_string(count) + "文字)";
}

std::string label_of(std::string_view key) {
  const KeyRow* r = find_row(key);
  return std::string(r ? r->label : key);
}

std::string default_of(std::string_view key) {
  const KeyRow* r = find_row(key);
  return r ? std::string(r->default_value) : std::string();
}

// --- the store ------------------------------------------------------------------------------------------

SecretStore::SecretStore(std::optional<fs::path> path) : path_(path ? std::move(*path) : paths().secrets()) {}

SecretStore::~SecretStore() = default;

// The lock is a neighbour of the target, such as secrets.dat.lock, so it stays put when the target
// itself is renamed. The caller must keep the returned object for as long as it needs the lock.
std::unique_ptr<platform::HeldLock> SecretStore::file_lock(const fs::path& target) {
  fs::path lock_path = target;
  lock_path += ".lock";
  if (!lock_path.parent_path().empty()) fs::create_directories(lock_path.parent_path());
  for (int attempt = 1;; ++attempt) {
    if (auto held = platform::file_lock().try_lock(lock_path)) return held;
    // Checked before sleeping, so the last failed try throws at once. With 3 tries there would be
    // 2 pauses.
    if (attempt >= LOCK_TRIES) throw secrets_busy();
    platform::clock().sleep_for(LOCK_PAUSE);
  }
}

// The file is read outside the mutex, so a slow read does not block other threads. The generation
// noted beforehand shows whether a change or reload came in between.
std::shared_ptr<const Json> SecretStore::values() const {
  uint64_t seen;
  {
    std::lock_guard lock(mu_);
    if (cache_) return cache_;
    seen = generation_;
  }
  auto fresh = std::make_shared<const Json>(read_values(path_));
  std::lock_guard lock(mu_);
  // A change that landed meanwhile holds newer values than this read: keep those.
  if (generation_ == seen && !cache_) cache_ = fresh;
  // If a reload emptied the cache meanwhile, this read is returned but not kept, and the next call
  // reads the file again.
  return cache_ ? cache_ : fresh;
}

void SecretStore::reload() {
  std::lock_guard lock(mu_);
  cache_.reset();
  // Raising the generation as well stops a read already under way from putting its older result
  // into the cache.
  ++generation_;
}

// The one path for editing values. fn returns false to leave the file alone, and the cache is
// still refreshed. If reading or fn throws, the cache stays empty and the next reader goes back to
// the file.
void SecretStore::mutate(const std::function<bool(Json&)>& fn, const std::function<void()>& after) {
  auto held = file_lock(path_);
  reload();
  // Read again under the file lock, because another process may have written since the last
  // snapshot.
  auto fresh = std::make_shared<const Json>(read_values(path_));
  auto keep = [&](std::shared_ptr<const Json> v) {
    std::lock_guard lock(mu_);
    cache_ = std::move(v);
    ++generation_;
  };
  // fn edits a copy, so the values as read remain available if the write fails.
  auto work = std::make_shared<Json>(*fresh);
  if (!fn(*work)) {
    keep(fresh);
    return;
  }
  try {
    write_values(path_, *work);
  } catch (...) {
    keep(fresh);  // the file is as it was, and so is the cache
    throw;
  }
  keep(std::move(work));
  // Runs only after a successful write, with the file lock still held but the mutex free, so it
  // can read the new values.
  if (after) after();
}

std::optional<std::string> SecretStore::get(std::string_view key, std::optional<std::string> dflt) const {
  auto v = value_text(*values(), key);
  return v ? v : dflt;
}

// Endpoint keys are sent to endpoint(), so they cannot be fetched here without the host check.
std::string SecretStore::require(std::string_view key) const {
  if (key == "SP_API_ENDPOINT" || key == "ADS_API_ENDPOINT") return endpoint(key);
  auto v = get(key);
  if (empty_value(v)) throw missing_secret(key);
  return *v;
}

std::string SecretStore::endpoint(std::string_view key) const {
  // The relay serves the Japanese marketplace only, and link completion writes this value.
  if (key == "SP_API_ENDPOINT" && auth_mode(this) == "relay") return std::string(RELAY_SP_ENDPOINT);
  auto v = get(key);
  if (empty_value(v)) throw missing_secret(key);
  auto ok = allowed_endpoint(key, *v);
  if (!ok) throw bad_endpoint(key);
  return *ok;
}

std::vector<std::string> SecretStore::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values()->items()) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// Masks the keys in SECRET_KEYS and shows the rest in full. A null value appears as an empty
// string.
std::map<std::string, std::string> SecretStore::describe() const {
  // Holding the snapshot keeps the values alive through the loop even if another thread replaces
  // the cache.
  auto vals = values();
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : vals->items()) {
    std::string text = value_text(*vals, k).value_or("");
    out[k] = is_secret_key(k) ? mask(text) : text;
  }
  return out;
}

// The limit is in bytes. Control characters are refused, including tab and newline: C2 85 fails,
// while C2 A5 (¥) passes.
bool value_fits(std::string_view value) {
  if (value.size() > SECRET_VALUE_MAX) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F in UTF-8
    if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9f) return false;
  }
  return true;
}

// Unlike update(), this also stores an empty value.
void SecretStore::set(std::string_view key, std::string_view value) {
  mutate([&](Json& m) {
    m[std::string(key)] = std::string(value);
    return true;
  });
}

// Absent or empty values are skipped, so a blank field keeps what is stored. Removing a key takes
// delete_many().
void SecretStore::update(const SecretChanges& values) {
  mutate([&](Json& m) {
    for (const auto& [key, value] : values)
      if (value && !value->empty()) m[key] = *value;
    return true;
  });
}

void SecretStore::delete_key(std::string_view key) { delete_many({std::string(key)}); }

void SecretStore::delete_many(const std::vector<std::string>& keys) {
  mutate([&](Json& m) {
    bool any = false;
    // The erase stands before the ||, so it runs for each key even after one was found. If none
    // existed, nothing is written.
    for (const auto& k : keys) any = m.erase(k) > 0 || any;
    return any;
  });
}

// Writes only if the stored refresh token is still the one the caller started from, so a late
// result cannot replace a newer token. An absent token and an empty one compare equal. False means
// nothing was changed.
bool SecretStore::compare_and_update(std::optional<std::string_view> expect_refresh_token,
                                     const SecretChanges& changes) {
  bool wrote = false;
  mutate([&](Json& m) {
    std::string stored = value_text(m, "OAUTH_REFRESH_TOKEN").value_or("");
    if (stored != expect_refresh_token.value_or("")) return false;
    apply(m, changes);
    wrote = true;
    return true;
  });
  return wrote;
}

// The check and the creation share one file lock, so two processes cannot each keep their own key.
// make runs only when no key is stored, and a failed write throws instead of returning a key that
// was not saved.
std::string SecretStore::get_or_create_device_key(const std::function<std::string()>& make) {
  std::string key;
  mutate([&](Json& m) {
    auto stored = value_text(m, "OAUTH_DEVICE_KEY");
    if (!empty_value(stored)) {
      key = *stored;
      return false;
    }
    key = make();
    m["OAUTH_DEVICE_KEY"] = key;
    return true;
  });
  return key;
}

// Returns "ok" after writing; any other word means nothing was written and after did not run. The
// guard and seller checks run on values read under the file lock, so another writer using that
// lock cannot change them before the write.
std::string SecretStore::finalize_link(std::optional<std::string_view> expect_seller, const SecretChanges& changes,
                                       const std::function<std::string(const SecretMap&)>& guard,
                                       const std::function<void()>& after) {
  std::string answer = "ok";
  mutate(
      [&](Json& m) {
        if (guard) {
          SecretMap view;
          for (const auto& [k, v] : m.items()) {
            if (auto t = value_text(m, k)) view.emplace(k, std::move(*t));
          }
          std::string word = guard(view);
          if (!word.empty()) {
            answer = word;
            return false;
          }
        }
        std::string stored = value_text(m, "OAUTH_SELLER_ID").value_or("");
        std::string given = expect_seller ? std::string(*expect_seller) : std::string();
        // The caller's seller takes precedence over the stored one. With A stored, none given and
        // B incoming, the answer is "seller_mismatch". With neither stored nor given, any seller
        // is accepted.
        std::string expected = !given.empty() ? given : stored;
        std::string incoming;
        for (const auto& [k, v] : changes)
          if (k == "OAUTH_SELLER_ID") incoming = v.value_or("");
        if (!expected.empty() && incoming != expected) {
          answer = "seller_mismatch";
          return false;
        }
        // With A given and A incoming, an empty store answers "not_linked" and a stored B answers
        // "seller_mismatch".
        if (!given.empty() && stored != given) {
          // A re-authorisation: the linked seller must still be there; an unlink must stay.
          answer = stored.empty() ? "not_linked" : "seller_mismatch";
          return false;
        }
        apply(m, changes);
        return true;
      },
      after);
  return answer;
}

// Takes the file lock first, so no other holder can write between the failed read and the rename.
// A readable or absent file stays as it is, and the default result is returned.
SetAside SecretStore::set_aside_unreadable() {
  auto held = file_lock(path_);
  reload();
  try {
    auto fresh = std::make_shared<const Json>(read_values(path_));
    std::lock_guard lock(mu_);
    cache_ = std::move(fresh);
    ++generation_;
    return {};
  } catch (const SecretsUnreadable&) {
    // Only a file that cannot be decrypted goes aside; every other failure propagates.
  }
  std::string base = path_text(path_.filename()) + ".unreadable-" + local_stamp();
  std::string name = base;
  // Two files set aside in the same second get different names: the second ends in "-2", the next
  // in "-3".
  for (int n = 2; fs::exists(path_.parent_path() / u8path(name)); ++n) name = base + "-" + std::to_string(n);
  rename_with_retries(path_, path_.parent_path() / u8path(name));
  // From here the path has no file, so the next read gives an empty store and linking can start
  // again.
  reload();
  return {true, name};
}

// Reads KEY=value lines and stores them in a single update. Blank lines, # comments, lines without
// = and values still holding the ここに placeholder are skipped. The result counts accepted lines, so
// a repeated key counts twice and its last value wins.
int SecretStore::import_env(const fs::path& env_path) {
  std::ifstream in(env_path, std::ios::binary);
  if (!in) throw OsError(path_text(env_path) + " がありません", ENOENT);
  SecretChanges values;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = strip(line);
    if (t.empty() || t[0] == '#') continue;
    // Splits at the first = only, so A=b=c gives key A and value b=c.
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = strip(std::string_view(t).substr(0, eq));
    std::string value = strip(std::string_view(t).substr(eq + 1));
    if (value.empty() || value.starts_with("ここに")) continue;
    values.emplace_back(std::move(key), std::move(value));
  }
  update(values);
  return static_cast<int>(values.size());
}

}  // namespace linking
