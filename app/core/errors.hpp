// The one error hierarchy of the application.
// Every error has a stable kind() name (shown as "{Kind}: {text}" in answers and logs) and a text.
// The HTTP shell alone maps kinds to statuses; nothing else picks a status.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <new>

#include "app/platform/errors.hpp"

namespace core {

// The base of the hierarchy and the operating-system errors sit with the OS seams, which raise
// them too.
using platform::AppError;
using platform::OsError;
using platform::kind_of;


// A refusal or user error whose text is the Japanese sentence shown to the user (HTTP 400).
class UserError : public AppError {
 public:
  using AppError::AppError;
  const char* kind() const noexcept override { return "ValueError"; }
};

// A malformed request (HTTP 422). The text names the path and fields, never values.
class BadRequest : public AppError {
 public:
  using AppError::AppError;
  const char* kind() const noexcept override { return "BadRequest"; }
};

// An ingest run is in progress and the operation must not wait for it (HTTP 409).
class IngestRunning : public AppError {
 public:
  using AppError::AppError;
  const char* kind() const noexcept override { return "IngestRunning"; }
};

// A refusal about a record that does not exist (HTTP 404); the text is the Japanese sentence.
class NotFound : public AppError {
 public:
  using AppError::AppError;
  const char* kind() const noexcept override { return "NotFound"; }
};

// A route family's own conflict: another run already active, stale data (HTTP 409).
class Conflict : public AppError {
 public:
  using AppError::AppError;
  const char* kind() const noexcept override { return "Conflict"; }
};


// --- credentials -----------------------------------------------------------------------------

// A required credential key is absent or empty.
class MissingSecret : public AppError {
 public:
  MissingSecret(std::string key, const std::string& text) : AppError(text), key_(std::move(key)) {}
  const char* kind() const noexcept override { return "MissingSecret"; }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// A stored API endpoint is not one of Amazon's allowed addresses (not a MissingSecret).
class BadEndpoint : public AppError {
 public:
  BadEndpoint(std::string key, const std::string& text) : AppError(text), key_(std::move(key)) {}
  const char* kind() const noexcept override { return "BadEndpoint"; }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// The credential file cannot be decrypted or parsed (operating-system family).
class SecretsUnreadable : public OsError {
 public:
  explicit SecretsUnreadable(const std::string& text, std::optional<long> code = std::nullopt)
      : OsError(text, code) {}
  const char* kind() const noexcept override { return "SecretsUnreadable"; }
};

// The credential file lock could not be obtained (HTTP 503).
class SecretsBusy : public AppError {
 public:
  using AppError::AppError;
  const char* kind() const noexcept override { return "SecretsBusy"; }
};

// The keychain refused access or is locked (operating-system family, not SecretsUnreadable).
class KeychainDenied : public OsError {
 public:
  KeychainDenied(const std::string& text, long status) : OsError(text), status_(status) {}
  const char* kind() const noexcept override { return "KeychainDenied"; }
  long status() const { return status_; }

 private:
  long status_;
};

// Any other keychain failure (operating-system family).
class KeychainError : public OsError {
 public:
  KeychainError(const std::string& text, long status) : OsError(text), status_(status) {}
  const char* kind() const noexcept override { return "KeychainError"; }
  long status() const { return status_; }

 private:
  long status_;
};

// --- network, tokens, relay, reports --------------------------------------------------------

// How a transfer failed, as the transfer library reported it.
enum class NetFail { other, timeout, tls };

// A request that got no usable HTTP answer (connection refused, time-out, TLS, size cap).
class NetError : public AppError {
 public:
  explicit NetError(const std::string& text, NetFail fail = NetFail::other) : AppError(text), fail_(fail) {}
  const char* kind() const noexcept override { return "NetError"; }
  // A time-out, a TLS or certificate failure, or any other failure; never read from the text.
  NetFail fail() const { return fail_; }

 private:
  NetFail fail_;
};

// An access token could not be obtained. `token_kind` is "relink", "relay_config", "net", "clock"
// on the relay path and empty on the direct and Advertising paths.
class TokenError : public AppError {
 public:
  explicit TokenError(const std::string& text, std::string token_kind = {})
      : AppError(text), token_kind_(std::move(token_kind)) {}
  const char* kind() const noexcept override { return "TokenError"; }
  const std::string& token_kind() const { return token_kind_; }

 private:
  std::string token_kind_;
};

// The link relay refused or failed a call; `relay_kind` is the mapped error kind, `ref` the relay's
// reference when it gave one, `error` the relay's error word (or "redirect" / "bad_response"),
// `retry_after` the whole seconds of a usable Retry-After. Never holds any part of a body.
class RelayError : public AppError {
 public:
  RelayError(const std::string& text, std::string relay_kind, std::string ref = {}, int status = 0,
             std::string error = {}, std::optional<long> retry_after = std::nullopt)
      : AppError(text),
        relay_kind_(std::move(relay_kind)),
        ref_(std::move(ref)),
        status_(status),
        error_(std::move(error)),
        retry_after_(retry_after) {}
  const char* kind() const noexcept override { return "RelayError"; }
  const std::string& relay_kind() const { return relay_kind_; }
  const std::string& ref() const { return ref_; }
  int status() const { return status_; }
  const std::string& error() const { return error_; }
  std::optional<long> retry_after() const { return retry_after_; }

 private:
  std::string relay_kind_;
  std::string ref_;
  int status_;
  std::string error_;
  std::optional<long> retry_after_;
};

// The account-link flow refused an operation; `code` is one of the LINK_TEXT codes.
class LinkError : public AppError {
 public:
  LinkError(std::string code, const std::string& text, int status = 0)
      : AppError(text), code_(std::move(code)), status_(status) {}
  const char* kind() const noexcept override { return "LinkError"; }
  const std::string& code() const { return code_; }
  // The HTTP status the link routes answer with.
  int status() const { return status_; }

 private:
  std::string code_;
  int status_;
};

// The SP-API Reports client gave up or was refused.
class ReportError : public AppError {
 public:
  using AppError::AppError;
  const char* kind() const noexcept override { return "ReportError"; }
};

// The Advertising API answered 401 or 403.
class AdsAuthError : public AppError {
 public:
  using AppError::AppError;
  const char* kind() const noexcept override { return "AdsAuthError"; }
};


}  // namespace core
