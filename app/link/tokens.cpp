/*
 * Obtains and caches the access tokens for the "sp" and "ads" kinds and turns failed refreshes
 * into readable errors. TokenCache::get serves a live slot of its own or fetches: directly with a
 * refresh-token form post, or, for "sp" in relay mode, through the relay. The relay path also goes
 * through a process-wide memory keyed by profile, so several TokenCache objects on one secrets
 * file share tokens, refused credentials and unsaved rotations. Locks are taken in the order cache
 * mutex, profile flight lock, shared-memory mutex, and the last is released before any store or
 * network call. A token is put into shared memory before its rotated credentials are saved, so a
 * failed save does not lose it.
 */
#include "app/link/tokens.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/link/devicekey.hpp"
#include "app/core/osplat.hpp"
#include "app/link/relay.hpp"
#include "app/link/secrets.hpp"

namespace linking {

using core::HttpHeaders;
using core::HttpResponse;
using core::OsError;
using core::RelayError;
using core::SecretsBusy;
using core::TokenError;
using core::UserError;
using core::for_os;
using core::http_post_form;
using core::is_windows;
using core::kind_of;

namespace {

using json = nlohmann::json;
using platform::MonoTime;

constexpr std::string_view RT_KEY = "OAUTH_REFRESH_TOKEN";
constexpr std::string_view BINDING_KEY = "OAUTH_BINDING";

// One line to standard output in a single write, so that threads never interleave.
void log_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Each byte gives two lowercase digits, high half first, so 0xA7 becomes "a7" and the 32-byte
// digest 64 characters.
std::string sha256_hex_of(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
  static const char* H = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += H[md[i] >> 4];
    out += H[md[i] & 15];
  }
  return out;
}

// Expiry is kept on the monotonic clock, so a change of the wall clock neither extends nor cuts a
// token's life.
MonoTime token_mono_now() { return platform::clock().monotonic(); }

double seconds_between(MonoTime from, MonoTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// The longest lifetime taken from an answer: far above any real token's, and small enough that
// the expiry on the monotonic clock cannot overflow.
constexpr long long LIFETIME_MAX = 365LL * 86400;

// Takes SKEW_SEC off the stated lifetime so that a token is given up before it really ends.
// Clamping happens before the subtraction, which bounds the held time to TOKEN_FLOOR_SEC through
// LIFETIME_MAX: an expires_in of 0 or below is held for TOKEN_FLOOR_SEC, and a huge one for 365
// days.
MonoTime expiry_after(long long expires_in) {
  long long held = std::clamp(expires_in, TOKEN_FLOOR_SEC + SKEW_SEC, LIFETIME_MAX + SKEW_SEC) - SKEW_SEC;
  return token_mono_now() + std::chrono::seconds(held);
}

// Names a profile by the normalized path of its secrets file, so separate store objects on one
// file meet in the shared memory. On Windows "C:/Data/./Keys" and "c:\data\keys" both give
// "c:\data\keys". Normalizing is purely lexical, so symbolic links are not resolved.
std::string profile_key(const SecretStore& store) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(store.path(), ec);
  // If the absolute path cannot be had, the path as given still serves as a key.
  if (ec) p = store.path();
  std::string key = p.lexically_normal().string();
  if (is_windows()) {
    std::replace(key.begin(), key.end(), '/', '\\');
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return key;
}

// The last entry for a key wins if it occurs twice; nullopt means the key is not being changed,
// which differs from a change to an empty value.
std::optional<std::string> change_of(const SecretChanges& changes, std::string_view key) {
  std::optional<std::string> out;
  for (const auto& [k, v] : changes)
    if (k == key) out = v;
  return out;
}

// The process-wide memory of relay-path SP tokens: tokens by profile and refresh-token digest,
// remembered relink answers, the per-profile flight locks, and rotations whose save failed.
class SharedSpTokens {
 public:
  struct Hit {
    std::string token;
    double remaining;
  };
  // A rotated refresh token and/or binding that could not be saved, kept for the profile until
  // a later save succeeds; `old_digest` is the digest of the refresh token the file still holds.
  struct Pending {
    // Compared with the file's current refresh token later: a mismatch means that the file was
    // linked or rotated elsewhere and this rotation is stale.
    std::string old_digest;
    SecretChanges changes;
  };

  // Hands out the lock that lets one relay refresh run at a time for a profile. Entries are never
  // erased, so the reference stays valid after mu_ is released. The caller locks it only after
  // this returns, so mu_ is not held while waiting for a flight.
  std::mutex& flight(const std::string& profile) {
    std::lock_guard lock(mu_);
    auto& m = flights_[profile];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
  }

  // Finds a token by the digest of the refresh token, so a changed refresh token misses by itself.
  // An expired entry counts as absent but stays in the map until a later put sweeps it.
  std::optional<Hit> get(const std::string& profile, std::string_view refresh_token) {
    std::lock_guard lock(mu_);
    auto it = tokens_.find({profile, sha256_hex_of(refresh_token)});
    if (it == tokens_.end()) return std::nullopt;
    MonoTime now = token_mono_now();
    if (it->second.expiry <= now) return std::nullopt;
    return Hit{it->second.token, seconds_between(now, it->second.expiry)};
  }

  // Stores one access token under each non-empty refresh token given; duplicates land on the same
  // entry. A successful answer also proves the link works, so the profile's remembered relink
  // answer goes. Returns the seconds left with the skew already taken off.
  double put(const std::string& profile, const std::vector<std::string>& refresh_tokens,
             std::string_view access_token, long long expires_in) {
    MonoTime expiry = expiry_after(expires_in);
    MonoTime now = token_mono_now();
    std::lock_guard lock(mu_);
    // Sweeps expired entries of all profiles, which keeps digests of rotated refresh tokens from
    // piling up.
    std::erase_if(tokens_, [now](const auto& kv) { return kv.second.expiry <= now; });
    for (const auto& rt : refresh_tokens)
      if (!rt.empty()) tokens_[{profile, sha256_hex_of(rt)}] = Entry{std::string(access_token), expiry};
    relink_.erase(profile);
    return seconds_between(now, expiry);
  }

  // Makes a cached token reachable under a rotated refresh token too, with its expiry unchanged.
  // Does nothing if the new token is empty or the old one has no entry.
  void alias(const std::string& profile, std::string_view old_rt, std::string_view new_rt) {
    if (new_rt.empty()) return;
    std::lock_guard lock(mu_);
    auto it = tokens_.find({profile, sha256_hex_of(old_rt)});
    if (it == tokens_.end()) return;
    Entry copy = it->second;
    tokens_[{profile, sha256_hex_of(new_rt)}] = copy;
  }

  bool has_relink(const std::string& profile) {
    std::lock_guard lock(mu_);
    return relink_.count(profile) > 0;
  }

  void set_relink(const std::string& profile, std::string_view rt, std::string_view binding,
                  const std::string& message) {
    std::lock_guard lock(mu_);
    relink_[profile] = Relink{sha256_hex_of(rt), sha256_hex_of(binding), message};
  }

  // Gives the remembered refusal only while both the refresh token and the binding are the ones
  // refused. If either differs the record is erased, so new credentials get a fresh try at the
  // relay.
  std::optional<std::string> relink_message(const std::string& profile, std::string_view rt,
                                            std::string_view binding) {
    std::lock_guard lock(mu_);
    auto it = relink_.find(profile);
    if (it == relink_.end()) return std::nullopt;
    if (it->second.rt_digest == sha256_hex_of(rt) && it->second.binding_digest == sha256_hex_of(binding))
      return it->second.message;
    relink_.erase(it);
    return std::nullopt;
  }

  // Without a profile every profile; `relink` false keeps remembered relink answers.
  void drop(const std::optional<std::string>& profile, bool relink) {
    std::lock_guard lock(mu_);
    if (!profile) {
      tokens_.clear();
      if (relink) relink_.clear();
      return;
    }
    // The map key is the pair of profile and refresh-token digest, so this removes the profile's
    // tokens under every refresh token.
    std::erase_if(tokens_, [&](const auto& kv) { return kv.first.first == *profile; });
    if (relink) relink_.erase(*profile);
  }

  std::optional<Pending> pending(const std::string& profile) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(profile);
    if (it == pending_.end()) return std::nullopt;
    return it->second;
  }
  void set_pending(const std::string& profile, Pending p) {
    std::lock_guard lock(mu_);
    pending_[profile] = std::move(p);
  }
  void drop_pending(const std::optional<std::string>& profile) {
    std::lock_guard lock(mu_);
    if (profile) pending_.erase(*profile);
    else pending_.clear();
  }

 private:
  struct Entry {
    std::string token;
    MonoTime expiry;
  };
  struct Relink {
    std::string rt_digest, binding_digest, message;
  };
  // Guards the four maps below. It is held only for short map work; the mutexes inside flights_
  // are the ones held across a refresh.
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> tokens_;
  std::map<std::string, Relink> relink_;
  std::map<std::string, std::unique_ptr<std::mutex>> flights_;
  std::map<std::string, Pending> pending_;
};

SharedSpTokens& shared() {
  static auto* s = new SharedSpTokens();  // never destroyed: threads may outlive main
  return *s;
}

// One row translates a relay error kind into the kind a TokenError carries and the text for the
// user. Several relay kinds share the token kind "net", so callers that need the exact relay kind
// cannot get it from the TokenError.
struct RelayReason {
  std::string_view relay_kind;
  std::string_view token_kind;
  std::string_view reason;
};

constexpr std::string_view RELINK_REASON =
    "Amazonとの連携が切れています。設定＞連携 の［連携し直す］を押してください。";
constexpr std::string_view RELAY_CONFIG_REASON = "連携サーバー側の問題です。お客様の操作は要りません。";
constexpr std::string_view BUSY_REASON = "連携サーバーが混み合っています。時間をおいて自動でやり直します。";

constexpr RelayReason RELAY_REASONS[] = {
    {"relink", "relink", RELINK_REASON},
    {"relay_config", "relay_config", RELAY_CONFIG_REASON},
    {"net", "net", "連携サーバーにつながりません。インターネット接続を確かめてください。"},
    {"busy", "net", BUSY_REASON},
    {"rate_limited", "net", BUSY_REASON},
    {"amazon_unavailable", "net",
     "Amazon側が混み合っているか止まっています。時間をおいて自動でやり直します。"},
    {"clock", "clock",
     "このパソコンの時計が大きくずれています。Windows の［日付と時刻］で「時刻を自動的に設定する」をオンにしてください。"},
};

// The first `n` code points of UTF-8 text.
std::string first_code_points(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4. A stray
    // continuation byte counts as one code point of one byte, so the loop always advances.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the text must not push the index past it.
    i += std::min(len, s.size() - i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Saves a rotation by compare-and-update against `expect_rt`; on the third failure reloads the
// store, logs one line and keeps the rotation for the profile to be saved on a later refresh.
bool save_refreshed(SecretStore& store, const std::string& profile, const std::string& expect_rt,
                    const SecretChanges& changes) {
  std::string error_type;
  for (int attempt = 1; attempt <= SAVE_TRIES; ++attempt) {
    try {
      bool wrote = store.compare_and_update(expect_rt, changes);
      // This runs for a false result as well, where the file no longer matches expect_rt. So a
      // false return has two meanings, which the caller tells apart by whether a pending rotation
      // exists: none means the file moved on, one means saving failed.
      shared().drop_pending(profile);  // written, or a newer link stands in the file
      if (!wrote) store.reload();
      return wrote;
    } catch (const SecretsBusy& e) {
      error_type = e.kind();
    } catch (const OsError& e) {
      error_type = e.kind();
    } catch (const std::system_error& e) {
      error_type = kind_of(e);
    }
    // No wait follows the last try, since nothing is left to wait for.
    if (attempt < SAVE_TRIES) platform::clock().sleep_for(SAVE_WAIT);
  }
  store.reload();
  bool rt = change_of(changes, RT_KEY).has_value(), binding = change_of(changes, BINDING_KEY).has_value();
  std::string what = rt && binding ? "トークンと証明" : rt ? "トークン" : "証明";
  log_line("  Amazonとの連携の新しい" + what + "を保存できませんでした（" + error_type +
           "）。今回は受け取ったアクセストークンで続けます。");
  // The digest is of the token the file was expected to hold, not of the new one, so that the next
  // refresh can check that this rotation still follows from the file.
  shared().set_pending(profile, SharedSpTokens::Pending{sha256_hex_of(expect_rt), changes});
  return false;
}

// Atomic because tokens_if_made reads it without going through the once flag.
std::atomic<TokenCache*> g_tokens{nullptr};
std::once_flag g_tokens_once;

}  // namespace

// Builds the error for a relay failure. A kind with no row in the table falls back to
// relay_config.
TokenError relay_token_error(std::string_view relay_kind, int status, std::optional<double> waited,
                             std::string_view ref) {
  std::string_view token_kind = "relay_config", reason = RELAY_CONFIG_REASON;
  for (const auto& r : RELAY_REASONS) {
    if (r.relay_kind == relay_kind) {
      token_kind = r.token_kind;
      reason = r.reason;
    }
  }
  char code[8];
  // Clamping keeps the number to three digits, which fits the buffer: 0 prints as "000", 401 as
  // "401".
  std::snprintf(code, sizeof code, "%03d", std::clamp(status, 0, 999));
  std::string text = "sp のトークン取得に失敗 (" + std::string(code) + "): " + for_os(reason);
  // The wait is cut to whole seconds and one is added, so 12.3 shows as 13 and a wait just under a
  // second never shows as 0.
  if (waited)
    text += "（次に試すまで あと" + std::to_string(static_cast<long long>(*waited) + 1) + "秒）";
  if (!ref.empty()) text += "（ref " + std::string(ref) + "）";
  return TokenError(text, std::string(token_kind));
}

TokenError direct_token_error(std::string_view kind, int status, std::string_view body) {
  // Only the parsed error word and description: the raw body is never repeated.
  std::string detail;
  // With exceptions turned off, a body that is not JSON yields a discarded value, which fails the
  // object test and leaves the detail empty.
  json a = json::parse(body, nullptr, false);
  if (a.is_object()) {
    auto text_of = [&](const char* name) {
      auto it = a.find(name);
      return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string error = text_of("error"), description = text_of("error_description");
    detail = error;
    // Error "invalid_grant" with description "expired" gives "invalid_grant: expired"; with no
    // error word the description stands alone.
    if (!description.empty()) detail += (detail.empty() ? "" : ": ") + description;
  }
  // Control characters become spaces, so that line breaks in the answer cannot split the message.
  // The cut that follows counts code points and therefore does not split a valid UTF-8 character.
  for (char& c : detail)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  detail = first_code_points(detail, 300);
  std::string hint;
  if (detail.find("invalid_client") != std::string::npos) {
    hint = "\n      クライアントIDかシークレットが違います。"
           "\n      シークレットは180日で期限切れになります。更新した場合は 設定＞連携 から入れ直してください。";
  } else if (detail.find("invalid_grant") != std::string::npos) {
    hint = "\n      リフレッシュトークンが無効です。設定＞連携 から入れ直してください。";
  }
  return TokenError(std::string(kind) + " のトークン取得に失敗 (" + std::to_string(status) + "): " +
                    detail + hint);
}

// --- TokenCache --------------------------------------------------------------------------------

TokenCache::TokenCache(std::shared_ptr<SecretStore> store)
    : store_(store ? std::move(store) : std::make_shared<SecretStore>()) {}

TokenCache::~TokenCache() = default;

// Returns the cached token or fetches a new one. The mutex stays held during the fetch, so threads
// asking at the same time wait and then find the fresh slot. If the fetch throws, the cache is
// left as it was.
std::string TokenCache::get(std::string_view kind) {
  if (kind != "sp" && kind != "ads") throw UserError("トークンの種類は sp か ads です");
  std::lock_guard lock(mu_);
  auto it = cache_.find(kind);
  if (it != cache_.end() && it->second.expiry > token_mono_now()) return it->second.token;
  Fetched f = fetch(kind);
  cache_[std::string(kind)] = Slot{f.token, expiry_after(f.lifetime)};
  return f.token;
}

HttpHeaders TokenCache::sp_headers() { return {{"x-amz-access-token", get("sp")}}; }

HttpHeaders TokenCache::ads_headers() {
  std::string token = get("ads");
  return {{"Authorization", "Bearer " + token},
          {"Amazon-Advertising-API-ClientId", store_->require("ADS_CLIENT_ID")},
          {"Amazon-Advertising-API-Scope", store_->require("ADS_PROFILE_ID")}};
}

// Forgets one kind, or both when none is given, so that the next get fetches again. An "ads" call
// leaves the shared memory alone.
void TokenCache::invalidate(std::optional<std::string_view> kind) {
  std::lock_guard lock(mu_);
  // The credentials may have changed through another store object (a link, an unlink, a reset):
  // the next token is fetched with what the file holds now.
  store_->reload();
  if (kind) {
    auto it = cache_.find(*kind);
    if (it != cache_.end()) cache_.erase(it);
  } else {
    cache_.clear();
  }
  // Without this the next relay fetch would take the same token back from shared memory. Relink
  // answers stay, since they apply only to the exact credentials refused, and those need not be
  // sent again.
  if (!kind || *kind == "sp") shared().drop(profile_key(*store_), /*relink=*/false);
}

TokenCache::Fetched TokenCache::fetch(std::string_view kind) {
  if (kind == "sp" && auth_mode(store_.get()) == "relay") return fetch_sp_relay();
  return fetch_direct(kind);
}

// Refreshes with the client's own credentials. Any status but 200, or an answer without a
// non-empty access_token string, becomes a TokenError.
TokenCache::Fetched TokenCache::fetch_direct(std::string_view kind) {
  bool sp = kind == "sp";
  std::string id = store_->require(sp ? "LWA_CLIENT_ID" : "ADS_CLIENT_ID");
  std::string secret = store_->require(sp ? "LWA_CLIENT_SECRET" : "ADS_CLIENT_SECRET");
  std::string rt = store_->require(sp ? "SP_API_REFRESH_TOKEN" : "ADS_REFRESH_TOKEN");
  HttpResponse r = http_post_form(std::string(sp ? LWA_SP_TOKEN_URL : LWA_ADS_TOKEN_URL),
                                  {{"grant_type", "refresh_token"},
                                   {"refresh_token", rt},
                                   {"client_id", id},
                                   {"client_secret", secret}},
                                  LWA_TIMEOUT);
  if (r.status != 200) throw direct_token_error(kind, r.status, r.body);
  json a = json::parse(r.body, nullptr, false);
  auto token = a.is_object() && a.contains("access_token") && a["access_token"].is_string()
                   ? a["access_token"].get<std::string>()
                   : std::string();
  if (token.empty())
    throw TokenError(std::string(kind) + " のトークン取得に失敗 (200): 応答に access_token がありません");
  // The default holds when expires_in is absent, of another type, or a string that does not start
  // with a number. A string such as "3600" is accepted as 3600. Zero and negative values pass
  // through here and are raised to the floor in expiry_after.
  long long lifetime = LWA_DEFAULT_LIFETIME;
  if (auto it = a.find("expires_in"); it != a.end()) {
    if (it->is_number_integer() || it->is_number_unsigned()) {
      lifetime = it->get<long long>();
    } else if (it->is_number_float()) {
      // Clamped first: a double outside the range of long long cannot be converted.
      lifetime = static_cast<long long>(std::clamp(it->get<double>(), 0.0, double(LIFETIME_MAX)));
    } else if (it->is_string()) {
      try {
        lifetime = std::stoll(it->get<std::string>());
      } catch (const std::exception&) {
      }
    }
  }
  return {token, lifetime};
}

// Gets an "sp" token through the relay, trying shared memory first. The flight lock covers the
// whole method, so a second cache on the same profile waits and then finds the first one's token
// instead of spending the refresh token again. The second round runs only when a relink answer met
// credentials that had since changed in the store.
TokenCache::Fetched TokenCache::fetch_sp_relay() {
  SharedSpTokens& sh = shared();
  const std::string profile = profile_key(*store_);
  std::lock_guard flight(sh.flight(profile));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (sh.has_relink(profile)) store_->reload();  // another process may have linked again
    std::string rt_file = store_->require(RT_KEY);
    // The remaining time already lacks the skew, and get will subtract it once more through
    // expiry_after, so it is added back. With 1200.7 seconds left, 1200 + SKEW_SEC is returned and
    // the slot is held for 1200 seconds, if that is not below the floor.
    if (auto hit = sh.get(profile, rt_file))
      return {hit->token, static_cast<long long>(hit->remaining) + SKEW_SEC};
    std::string binding_file = store_->require(BINDING_KEY);
    const std::string rt_orig = rt_file;
    // rt_file is what the file holds and what a save must compare against; rt is what goes to the
    // relay. They differ while a rotation lives only in memory, and mixing them up would make the
    // compare-and-update miss.
    std::string rt = rt_file, binding = binding_file;

    // A rotation whose save failed earlier: save it now, or go on with it from memory.
    if (auto p = sh.pending(profile)) {
      // The file now holds another refresh token than the rotation started from, so writing the
      // rotation would undo a newer link.
      if (p->old_digest != sha256_hex_of(rt_file)) {
        sh.drop_pending(profile);
      } else {
        auto new_rt = change_of(p->changes, RT_KEY);
        auto new_binding = change_of(p->changes, BINDING_KEY);
        // Three outcomes follow. Saved: file and memory both move to the new values. Failed with
        // the rotation still pending: only the values to send change. Refused because the file
        // moved on: the store was reloaded, so everything is read from it again.
        if (save_refreshed(*store_, profile, rt_file, p->changes)) {
          if (new_rt) sh.alias(profile, rt_file, *new_rt);
          rt_file = rt = new_rt.value_or(rt);
          binding_file = binding = new_binding.value_or(binding);
        } else if (sh.pending(profile)) {
          rt = new_rt.value_or(rt);
          binding = new_binding.value_or(binding);
        } else {
          rt_file = rt = store_->require(RT_KEY);
          binding_file = binding = store_->require(BINDING_KEY);
        }
        // The first lookup used the old refresh token; a token may already be cached under the one
        // now in use.
        if (rt != rt_orig) {
          if (auto hit = sh.get(profile, rt))
            return {hit->token, static_cast<long long>(hit->remaining) + SKEW_SEC};
        }
      }
    }

    // Checked before the backoff and the relay call, so credentials already refused fail at once
    // without a request.
    if (auto message = sh.relink_message(profile, rt, binding)) throw TokenError(*message, "relink");
    // While a hold is running nothing is sent; status 0 marks an error that came from no answer.
    if (!BACKOFF.allowed())
      throw relay_token_error(BACKOFF.last_kind(), 0, BACKOFF.wait_left());
    DeviceKey key = DeviceKey::from_b64(store_->require("OAUTH_DEVICE_KEY"));

    RelayRefresh answer;
    try {
      RelayOptions opt;
      opt.store = store_.get();
      answer = RelayClient(key, opt).refresh(rt, binding);
    } catch (const RelayError& e) {
      if (e.relay_kind() == "relink") {
        // The refusal may concern credentials that were replaced during the call. The store is
        // reloaded and compared with what was sent, and a difference earns one more round; on the
        // second round the refusal is final.
        if (attempt == 0) {
          store_->reload();
          std::string now_rt = store_->get(RT_KEY).value_or("");
          std::string now_binding = store_->get(BINDING_KEY).value_or("");
          if (now_rt != rt || now_binding != binding) continue;
        }
        TokenError err = relay_token_error(e.relay_kind(), e.status(), std::nullopt, e.ref());
        // Remembered under the values actually sent, so a later link with others is not blocked by
        // it.
        sh.set_relink(profile, rt, binding, err.what());
        throw err;
      }
      if (e.relay_kind() == "rate_limited") {
        // A missing, zero or negative retry_after becomes RATE_LIMIT_WAIT, and RATE_LIMIT_WAIT_MAX
        // caps the hold however long the answer asks for.
        long wait = e.retry_after() && *e.retry_after() > 0 ? *e.retry_after() : RATE_LIMIT_WAIT;
        BACKOFF.hold(static_cast<double>(std::min<long>(wait, RATE_LIMIT_WAIT_MAX)), "rate_limited");
      }
      throw relay_token_error(e.relay_kind(), e.status(), std::nullopt, e.ref());
    }

    // Stored under both the token sent and the one in the file, because the next call looks up by
    // the file's value. This must come before the save, which may fail.
    double remaining = sh.put(profile, {rt, rt_file}, answer.access_token, answer.expires_in);
    SecretChanges changes;
    // New values replace pending ones key by key. If a refresh token R2 is still unsaved and the
    // answer brings only a binding B3, the save carries R2 and B3 together; saving B3 alone would
    // lose R2.
    if (auto p = sh.pending(profile)) changes = p->changes;  // still unsaved: saved together
    auto set_change = [&changes](std::string_view key, const std::string& value) {
      std::erase_if(changes, [key](const auto& kv) { return kv.first == key; });
      changes.emplace_back(std::string(key), value);
    };
    if (answer.refresh_token) set_change(RT_KEY, *answer.refresh_token);
    if (answer.binding) set_change(BINDING_KEY, *answer.binding);
    if (answer.refresh_token || answer.binding) {
      // After a save the file holds the new refresh token, and without the alias the next lookup
      // would miss and refresh again. If the save failed, the entry under rt_file already serves.
      if (save_refreshed(*store_, profile, rt_file, changes) && answer.refresh_token)
        sh.alias(profile, rt, *answer.refresh_token);
    }
    return {answer.access_token, static_cast<long long>(remaining) + SKEW_SEC};
  }
  // Both attempts ended in `continue`: the second never does, so this is not reached.
  throw relay_token_error("relink", 401);
}

// --- process-wide ------------------------------------------------------------------------------

TokenCache& tokens() {
  std::call_once(g_tokens_once, [] { g_tokens.store(new TokenCache()); });  // never destroyed
  return *g_tokens.load();
}

// Returns null until tokens() has first been called and never creates the cache, so a caller can
// act on an existing one without causing its construction.
TokenCache* tokens_if_made() { return g_tokens.load(); }

// Seeds the shared memory with a token obtained at linking, so the first relay fetch for the
// profile needs no request. Through put it also clears a remembered relink answer.
void remember_sp_token(const SecretStore& store, std::string_view refresh_token,
                       std::string_view access_token, long long expires_in) {
  std::string profile = profile_key(store);
  shared().put(profile, {std::string(refresh_token)}, access_token, expires_in);
  shared().drop_pending(profile);  // a new link supersedes an unsaved rotation
}

bool relink_known(const SecretStore& store) { return shared().has_relink(profile_key(store)); }

// A null store means every profile. Only the shared memory is cleared; a TokenCache keeps its own
// slots until invalidate is called on it.
void forget_sp_tokens(const SecretStore* store) {
  std::optional<std::string> profile;
  if (store) profile = profile_key(*store);
  shared().drop(profile, /*relink=*/true);
  shared().drop_pending(profile);
}

}  // namespace linking
