// Client of the link relay's three signed endpoints (begin, redeem, refresh): envelopes signed
// with the device key, strict checks of every answer, one error type with fixed kinds, one
// clock-skew correction per call and the process-wide back-off gate the token refresh consults.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/link/devicekey.hpp"
#include "app/core/http_client.hpp"

namespace linking {

class SecretStore;

inline constexpr int RELAY_TIMEOUT = 15;  // seconds for one exchange with the relay

// Seconds since the epoch on the process clock.
double epoch_seconds();

// The gate that closes after relay failures in a row (60, 120, 300, 600, then 1800 s) or for a
// time the relay named. All operations are thread-safe; `now` defaults to the process clock.
class RelayBackoff {
 public:
  static constexpr std::array<double, 5> STEPS{60, 120, 300, 600, 1800};

  bool allowed(std::optional<double> now = std::nullopt);
  double wait_left(std::optional<double> now = std::nullopt);
  // One more failure in a row; answers the step used. An empty kind counts as "net".
  double fail(std::optional<double> now = std::nullopt, std::string_view kind = "net");
  // Closes until at least now + seconds without counting a failure; answers the seconds left.
  double hold(double seconds, std::string_view kind = "rate_limited",
              std::optional<double> now = std::nullopt);
  std::string last_kind();
  // A proper answer: count 0, gate open; the last kind stays.
  void ok();

 private:
  std::mutex mu_;
  size_t failures_ = 0;
  double closed_until_ = 0;
  std::string last_kind_ = "net";
};

// The relay's clock minus the local clock, in seconds.
class ClockSkew {
 public:
  double get();
  void set(double seconds);

 private:
  std::mutex mu_;
  double seconds_ = 0;
};

// The process-wide gate and clock offset (never destroyed: daemon threads may outlive main).
inline RelayBackoff& BACKOFF = *new RelayBackoff();
inline ClockSkew& SKEW = *new ClockSkew();

// The kind of a relay error answer: the pair of status and error word first, else the status.
std::string relay_kind_for(int status, std::string_view error);
// "連携サーバーにつながりません" for kind net, else "連携サーバーの応答 {status}[ {error}]";
// then "（ref {ref}）" when there is a reference.
std::string relay_error_text(std::string_view kind, int status, std::string_view error,
                             std::string_view ref);
// An RFC 5322 date-time (a missing zone counts as UTC) as seconds since the epoch.
std::optional<double> parse_http_date(std::string_view text);
// Whole seconds of a Retry-After of 1 to 6 digits, only for statuses 429 and 503.
std::optional<long> retry_after_of(int status, const core::HttpHeaders& headers);
// The start-address rule: the same scheme and relay host as the base, path "/oauth/start", no
// fragment, exactly one query field "t" with a non-empty value, at most 1024 characters.
bool is_start_url(std::string_view url, std::string_view base_scheme,
                  std::string_view base_relay_host);

// POST of `body` (application/json) to `url` within `timeout_s` seconds, redirects never followed;
// throws NetError (or another operating-system family error) when no answer came.
using RelayTransport =
    std::function<core::HttpResponse(const std::string& url, const std::string& body, int timeout_s)>;
core::HttpResponse default_relay_transport(const std::string& url, const std::string& body,
                                     int timeout_s);

struct RelayOptions {
  std::optional<std::string> base;  // default relay_base(); trailing "/" removed
  SecretStore* store = nullptr;     // where a key not given is loaded or created
  RelayTransport transport;         // default default_relay_transport
  std::function<double()> clock;    // seconds since the epoch; default epoch_seconds
  std::function<std::string()> nonce;  // default new_nonce
  ClockSkew* skew = nullptr;           // default SKEW
  RelayBackoff* backoff = nullptr;     // default BACKOFF
  std::optional<std::string> app_version;  // default APP_VERSION
};

struct RelayBegin {
  std::string rid;
  std::string start_url;
  long long expires_in = 0;
};

struct RelayRedeem {
  std::string refresh_token;
  std::string access_token;
  std::string selling_partner_id;
  std::string binding;
  long long expires_in = 0;
  std::string via;  // "consent" or "login"
};

struct RelayRefresh {
  std::string access_token;
  long long expires_in = 0;
  std::optional<std::string> refresh_token;  // rotated
  std::optional<std::string> binding;        // renewed
};

// One use of the relay; not shared between threads. Every failure after the argument checks is a
// RelayError; argument checks raise UserError.
class RelayClient {
 public:
  // Throws the UserError of relay_host_from_url for a malformed base.
  explicit RelayClient(std::optional<DeviceKey> key = std::nullopt, RelayOptions options = {});

  RelayBegin begin(std::string_view purpose, int port);
  RelayRedeem redeem(std::string_view h, std::string_view rid);
  RelayRefresh refresh(std::string_view refresh_token, std::string_view binding);

  const std::string& base() const { return base_; }
  const std::string& relay_host() const { return host_; }

 private:
  const DeviceKey& key();
  // The 200 object of a POST, or RelayError.
  nlohmann::json post(std::string_view path, const nlohmann::ordered_json& payload);
  [[noreturn]] void bad_response();
  void accept();

  std::optional<DeviceKey> key_;
  RelayOptions opt_;
  std::string base_;
  std::string scheme_;
  std::string host_;
};

}  // namespace linking
