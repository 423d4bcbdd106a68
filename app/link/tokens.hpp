// SP-API and Advertising API access tokens and the request headers that carry them. Direct
// credentials refresh at Login with Amazon; a relay-linked profile refreshes through the link
// relay, one caller per profile at a time, with the tokens shared by every cache of the process.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/errors.hpp"
#include "app/core/http_client.hpp"
#include "app/platform/clock.hpp"

namespace linking {

class SecretStore;

inline constexpr long long SKEW_SEC = 60;       // a token is used until this long before expiry
inline constexpr long long TOKEN_FLOOR_SEC = 30;  // the shortest time a token is held
inline constexpr long long RATE_LIMIT_WAIT = 60;
inline constexpr long long RATE_LIMIT_WAIT_MAX = 3600;
inline constexpr int SAVE_TRIES = 3;
inline constexpr std::chrono::milliseconds SAVE_WAIT{500};
inline constexpr std::chrono::seconds LWA_TIMEOUT{30};
inline constexpr long long LWA_DEFAULT_LIFETIME = 3600;
// Login with Amazon token endpoints: the global host for SP-API, the Far East host for the
// Advertising API (the wrong host answers invalid_client).
inline constexpr std::string_view LWA_SP_TOKEN_URL = "https://api.amazon.com/auth/o2/token";
inline constexpr std::string_view LWA_ADS_TOKEN_URL = "https://api.amazon.co.jp/auth/o2/token";

// The TokenError of a relay failure: "sp のトークン取得に失敗 ({status:03}): {reason}", then
// "（次に試すまで あと{n}秒）" when `waited` is given, then "（ref {ref}）" when there is one.
core::TokenError relay_token_error(std::string_view relay_kind, int status,
                             std::optional<double> waited = std::nullopt, std::string_view ref = {});
// The TokenError of a Login with Amazon answer other than 200: "{kind} のトークン取得に失敗
// ({status}): " with only the parsed error and error_description, then the hint.
core::TokenError direct_token_error(std::string_view kind, int status, std::string_view body);

// The access tokens of one credential store. Thread-safe: a get holds the object's lock for the
// whole call, including the network request, so concurrent callers wait and share its result.
class TokenCache {
 public:
  // `store` null: a new store of the active profile.
  explicit TokenCache(std::shared_ptr<SecretStore> store = nullptr);
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The access token of "sp" or "ads" (UserError for anything else). Raises TokenError, the
  // store's errors unwrapped, and NetError when Login with Amazon gave no answer.
  std::string get(std::string_view kind);
  // {x-amz-access-token: the SP token}.
  core::HttpHeaders sp_headers();
  // Authorization "Bearer {ads token}", Amazon-Advertising-API-ClientId, -Scope (MissingSecret
  // when either key is absent, after the token was fetched).
  core::HttpHeaders ads_headers();
  // Forgets this object's token of `kind` (both when absent); for "sp" or absent also the
  // profile's shared SP tokens, keeping a remembered relink answer. The store is read afresh.
  void invalidate(std::optional<std::string_view> kind = std::nullopt);

  SecretStore& store() { return *store_; }

 private:
  struct Fetched {
    std::string token;
    long long lifetime;
  };
  Fetched fetch(std::string_view kind);
  Fetched fetch_direct(std::string_view kind);
  Fetched fetch_sp_relay();

  std::shared_ptr<SecretStore> store_;
  std::mutex mu_;
  struct Slot {
    std::string token;
    platform::MonoTime expiry;
  };
  std::map<std::string, Slot, std::less<>> cache_;
};

// The process-wide cache on the active profile's store, made on first use.
TokenCache& tokens();
// That cache when it was made, else null (the link flow invalidates it only when it exists).
TokenCache* tokens_if_made();

// Puts a token received at link completion into the shared memory for the profile and refresh
// token, and forgets a remembered relink answer.
void remember_sp_token(const SecretStore& store, std::string_view refresh_token,
                       std::string_view access_token, long long expires_in);
// Whether a relink answer is remembered for the store's profile (never calls the relay).
bool relink_known(const SecretStore& store);
// Forgets the shared tokens and relink answer of the store's profile, or of every profile.
void forget_sp_tokens(const SecretStore* store = nullptr);

}  // namespace linking
