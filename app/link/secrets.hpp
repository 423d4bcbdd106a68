// The credential store of one profile: the key vocabulary and its rules (groups, labels, secret
// flags, endpoint allow-lists, auth mode, missing keys, masking), the store's errors and
// SecretStore, which keeps the values in one protected file changed only under a lock file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/errors.hpp"
#include "app/core/whole_file.hpp"
#include "app/platform/file_lock.hpp"

namespace linking {

// One key as the screens and the rules know it.
struct KeyRow {
  std::string_view key;
  std::string_view label;
  std::string_view default_value;  // a suggestion only; the store never fills it in
  bool secret;
};

struct GroupRows {
  std::string_view group;
  std::span<const KeyRow> rows;
};

inline constexpr std::string_view SP_FE_HOST = "sellingpartnerapi-fe.amazon.com";
inline constexpr std::string_view RELAY_SP_ENDPOINT = "https://sellingpartnerapi-fe.amazon.com";
inline constexpr std::string_view ADS_FE_ENDPOINT = "https://advertising-api-fe.amazon.com";
inline constexpr std::string_view JP_MARKETPLACE_ID = "A1VC38T7YXB528";

inline constexpr std::array<KeyRow, 5> SP_DIRECT_ROWS{{
    {"LWA_CLIENT_ID", "LWAクライアントID", "", false},
    {"LWA_CLIENT_SECRET", "LWAクライアントシークレット", "", true},
    {"SP_API_REFRESH_TOKEN", "SP-APIリフレッシュトークン", "", true},
    {"SP_API_ENDPOINT", "SP-APIの接続先", RELAY_SP_ENDPOINT, false},
    {"SP_API_MARKETPLACE_ID", "マーケットプレイスID（日本）", JP_MARKETPLACE_ID, false},
}};
inline constexpr std::array<KeyRow, 5> ADS_ROWS{{
    {"ADS_CLIENT_ID", "広告APIクライアントID", "", false},
    {"ADS_CLIENT_SECRET", "広告APIクライアントシークレット", "", true},
    {"ADS_REFRESH_TOKEN", "広告APIリフレッシュトークン", "", true},
    {"ADS_API_ENDPOINT", "広告APIの接続先", ADS_FE_ENDPOINT, false},
    {"ADS_PROFILE_ID", "広告プロファイルID", "", false},
}};
inline constexpr std::array<KeyRow, 5> SP_RELAY_ROWS{{
    {"OAUTH_REFRESH_TOKEN", "Amazonとの連携", "", true},
    {"OAUTH_BINDING", "Amazonとの連携（中継の証明）", "", true},
    {"OAUTH_DEVICE_KEY", "このパソコンの端末鍵", "", true},
    {"SP_API_ENDPOINT", "SP-APIの接続先", RELAY_SP_ENDPOINT, false},
    {"SP_API_MARKETPLACE_ID", "マーケットプレイスID（日本）", JP_MARKETPLACE_ID, false},
}};

// The keys each group needs, direct credentials (groups in the order sp, ads).
inline constexpr std::array<GroupRows, 2> REQUIRED{{{"sp", SP_DIRECT_ROWS}, {"ads", ADS_ROWS}}};
// The keys of the group sp in the relay mode.
inline constexpr std::array<GroupRows, 1> REQUIRED_RELAY{{{"sp", SP_RELAY_ROWS}}};
// The ten keys of REQUIRED in table order: the only keys the credential routes accept.
inline constexpr std::array<std::string_view, 10> REQUIRED_KEYS{
    "LWA_CLIENT_ID",  "LWA_CLIENT_SECRET", "SP_API_REFRESH_TOKEN", "SP_API_ENDPOINT",  "SP_API_MARKETPLACE_ID",
    "ADS_CLIENT_ID", "ADS_CLIENT_SECRET", "ADS_REFRESH_TOKEN",    "ADS_API_ENDPOINT", "ADS_PROFILE_ID"};
inline constexpr std::array<std::string_view, 3> RELAY_KEYS{"OAUTH_REFRESH_TOKEN", "OAUTH_BINDING",
                                                            "OAUTH_DEVICE_KEY"};
// Keys whose values are masked wherever they are shown (sorted here; the set has no order).
inline constexpr std::array<std::string_view, 8> SECRET_KEYS{
    "ADS_CLIENT_SECRET",   "ADS_REFRESH_TOKEN", "LWA_CLIENT_SECRET", "OAUTH_BINDING",
    "OAUTH_DEVICE_KEY",    "OAUTH_REFRESH_TOKEN", "SERPER_API_KEY",  "SP_API_REFRESH_TOKEN"};
// Every key the store knows, with its row (label and default empty where the screens show none).
inline constexpr std::array<KeyRow, 17> ALL_KEYS{{
    SP_DIRECT_ROWS[0], SP_DIRECT_ROWS[1], SP_DIRECT_ROWS[2], SP_DIRECT_ROWS[3], SP_DIRECT_ROWS[4],
    ADS_ROWS[0], ADS_ROWS[1], ADS_ROWS[2], ADS_ROWS[3], ADS_ROWS[4],
    SP_RELAY_ROWS[0], SP_RELAY_ROWS[1], SP_RELAY_ROWS[2],
    {"OAUTH_SELLER_ID", "", "", false},
    {"OAUTH_LINKED_AT", "", "", false},
    {"OAUTH_STORE_NAME", "", "", false},
    {"SERPER_API_KEY", "", "", true},
}};

inline constexpr std::array<std::string_view, 6> SP_API_HOSTS{
    "sellingpartnerapi-fe.amazon.com",         "sellingpartnerapi-na.amazon.com",
    "sellingpartnerapi-eu.amazon.com",         "sandbox.sellingpartnerapi-fe.amazon.com",
    "sandbox.sellingpartnerapi-na.amazon.com", "sandbox.sellingpartnerapi-eu.amazon.com"};
inline constexpr std::array<std::string_view, 4> ADS_API_HOSTS{
    "advertising-api.amazon.com", "advertising-api-fe.amazon.com", "advertising-api-eu.amazon.com",
    "advertising-api-test.amazon.com"};
struct EndpointHosts {
  std::string_view key;
  std::span<const std::string_view> hosts;
};
// The allow-lists of the two endpoint keys; no other key has one.
inline constexpr std::array<EndpointHosts, 2> ENDPOINT_HOSTS{
    {{"SP_API_ENDPOINT", SP_API_HOSTS}, {"ADS_API_ENDPOINT", ADS_API_HOSTS}}};

// Stands in missing_keys' answer for a credential file that cannot be decrypted.
inline constexpr std::string_view UNREADABLE_MARK = "?";

bool is_secret_key(std::string_view key);

// Longest value a screen may store, in bytes; every real key, token and identifier is far shorter.
inline constexpr size_t SECRET_VALUE_MAX = 4096;
// True when `value` is at most SECRET_VALUE_MAX bytes and holds no control character (C0, DEL
// or C1).
bool value_fits(std::string_view value);

// --- errors ------------------------------------------------------------------------------------

// The unreadable-file sentence in this system's wording.
std::string unreadable_text();
core::MissingSecret missing_secret(std::string_view key);
core::BadEndpoint bad_endpoint(std::string_view key);
core::SecretsUnreadable secrets_unreadable(std::optional<long> code = std::nullopt);
core::SecretsBusy secrets_busy();

// --- rules -------------------------------------------------------------------------------------

class SecretStore;

// "https://{host}" when `value`, trimmed and lower-cased, is exactly "https://" and an allowed
// host of `key`, optionally with one trailing "/"; absent otherwise. A plain text match, never a
// URL parse.
std::optional<std::string> allowed_endpoint(std::string_view key, std::optional<std::string_view> value);
// "relay" or "direct" (see the rules in the source). `store` null: the profile's default store.
std::string auth_mode(const SecretStore* store = nullptr);
// The rows `group` needs in this store's mode; empty for an unknown group.
std::vector<KeyRow> required_for(std::string_view group, const SecretStore* store = nullptr);
// The needed keys whose value is absent or empty, in table order; {"?"} when the file cannot be
// decrypted. `groups` absent: every group; only groups of REQUIRED count, in the order sp, ads.
std::vector<std::string> missing_keys(const SecretStore* store = nullptr,
                                      std::optional<std::vector<std::string>> groups = std::nullopt);
// Display form of a secret: "", "***" up to 8 code points, else the first four code points,
// "…***…(", the count and "文字)".
std::string mask(std::optional<std::string_view> value);
// Label and default from REQUIRED: the key itself / empty text when it is not there.
std::string label_of(std::string_view key);
std::string default_of(std::string_view key);

// --- the store ---------------------------------------------------------------------------------

// Changes applied in order: a value stores it, absent deletes the key.
using SecretChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
// A read-only copy of the stored values, handed to a link guard.
using SecretMap = std::map<std::string, std::string, std::less<>>;

struct SetAside {
  bool moved = false;
  std::optional<std::string> to;  // the new file name, without folder
};

// The lock file is tried this often, with this pause (through platform::clock()) after each
// failed try but the last: a waiting caller gives up after about 4.9 s.
inline constexpr int LOCK_TRIES = 50;
inline constexpr std::chrono::milliseconds LOCK_PAUSE{100};

// The store of one credential file. Reads take no lock and use a cache filled on first read;
// every change takes the lock file, reads the file afresh, edits, and replaces the whole file.
// One object may be shared by threads (the cache is guarded). Values are handed out as stored:
// text as it is, a JSON null as absent, any other JSON value as its JSON text.
class SecretStore {
 public:
  // `path` absent: the profile's secrets.dat (paths().secrets()).
  explicit SecretStore(std::optional<std::filesystem::path> path = std::nullopt);
  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Reading. Each may raise SecretsUnreadable, KeychainDenied/KeychainError or the file system's
  // own error (std::filesystem::filesystem_error).
  std::optional<std::string> get(std::string_view key, std::optional<std::string> dflt = std::nullopt) const;
  // endpoint(key) for the two endpoint keys; else the value, or MissingSecret when absent or empty.
  std::string require(std::string_view key) const;
  // Where access tokens may be sent. SP_API_ENDPOINT in the relay mode: RELAY_SP_ENDPOINT,
  // unread. Otherwise MissingSecret (absent or empty), BadEndpoint (off the allow-list) or the
  // normalised address; an off-list value is never replaced by a default.
  std::string endpoint(std::string_view key) const;
  // Stored key names, sorted, empty values included.
  std::vector<std::string> keys() const;
  // Every stored key with its value, the values of SECRET_KEYS masked.
  std::map<std::string, std::string> describe() const;
  void reload();

  // Changing. Each takes the lock (SecretsBusy after LockWait), may raise what reading raises,
  // and leaves the old file intact when the write fails.
  void set(std::string_view key, std::string_view value);
  // Stores the non-empty values in one change; writes even when nothing is left.
  void update(const SecretChanges& values);
  // `delete` is a keyword: these are the store's delete and delete_many. Nothing is written when
  // none of the keys is present.
  void delete_key(std::string_view key);
  void delete_many(const std::vector<std::string>& keys);
  // Applies `changes` only while the stored OAUTH_REFRESH_TOKEN equals `expect_refresh_token`
  // (absent and empty count as the same); answers whether it wrote.
  bool compare_and_update(std::optional<std::string_view> expect_refresh_token, const SecretChanges& changes);
  // The stored OAUTH_DEVICE_KEY when non-empty; else stores and answers `make()`, all inside one
  // lock, so concurrent callers end with one key. `make` produces a new key in stored form (the
  // device-key module's generator); it runs inside the lock and must not take it.
  std::string get_or_create_device_key(const std::function<std::string()>& make);
  // The seller check and save of a completed account link in one lock. `guard` (optional) sees the
  // current values; a non-empty word from it is the answer and nothing is written. Then
  // "seller_mismatch" or "not_linked" as the rules say, else `changes` are applied and written,
  // `after` (optional) runs inside the lock, and the answer is "ok". Neither callback may take
  // the lock; an error from `after` propagates although the file was written.
  std::string finalize_link(std::optional<std::string_view> expect_seller, const SecretChanges& changes,
                            const std::function<std::string(const SecretMap&)>& guard = {},
                            const std::function<void()>& after = {});
  // Moves an undecryptable file aside as secrets.dat.unreadable-YYYYMMDD-HHMMSS[-n]; a readable or
  // absent file stays. Other read failures propagate and nothing moves.
  SetAside set_aside_unreadable();
  // One-off import of an old "KEY=value" file; answers the number of values taken.
  int import_env(const std::filesystem::path& env_path);

  // The lock of the credential file `target` ("<target>.lock"), for this store and for the
  // link-attempt records. Not re-entrant: a second acquisition, even by the same thread, waits
  // like any other and ends in SecretsBusy.
  static std::unique_ptr<platform::HeldLock> file_lock(const std::filesystem::path& target);

 private:
  // One locked change: `fn` edits a fresh copy of the values and answers false to write nothing.
  void mutate(const std::function<bool(nlohmann::ordered_json&)>& fn, const std::function<void()>& after = {});
  std::shared_ptr<const nlohmann::ordered_json> values() const;

  std::filesystem::path path_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const nlohmann::ordered_json> cache_;
  mutable uint64_t generation_ = 0;  // bumped whenever a change sets or drops the cache
};

}  // namespace linking
