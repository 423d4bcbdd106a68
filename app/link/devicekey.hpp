// The per-profile Ed25519 device key and every byte the application signs for the link relay:
// URL-safe base64, the key thumbprint, the nonce, the relay host, the payload encoding, the signed
// text and envelope of version 2, and the arm signature of the loopback hand-off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace linking {

class SecretStore;

inline constexpr int ENVELOPE_VERSION = 2;
// Context labels that open the signed texts; they must equal the relay's labels byte for byte.
inline constexpr std::string_view SIG_CONTEXT = "pelkaro-relay-sig/2";
inline constexpr std::string_view ARM_CONTEXT = "pelkaro-relay-arm";
static_assert(SIG_CONTEXT.size() == 19 && ARM_CONTEXT.size() == 17 && SIG_CONTEXT != ARM_CONTEXT);

inline constexpr std::array<std::string_view, 2> PURPOSES{"link", "reauth"};
inline constexpr int LOOPBACK_PORT_FIRST = 8765;
inline constexpr int LOOPBACK_PORT_LAST = 8784;
inline constexpr size_t HANDOFF_MAX = 2048;

// Whole-text shapes (a trailing line break never matches).
bool is_token43(std::string_view s);  // 43 of A-Z a-z 0-9 _ -
bool is_nonce(std::string_view s);    // 22 of the same
bool is_h1(std::string_view s);       // "h1." [a-z0-9]{1,8} "." base64url+, at most HANDOFF_MAX
bool is_relay_host(std::string_view s);  // [a-z0-9.-]{1,253} then optionally ":" and 1-5 digits
bool is_sign_path(std::string_view s);   // "/" then 1-64 of A-Z a-z 0-9 / _ -
bool is_sign_method(std::string_view s); // 3-7 of A-Z

// URL-safe base64 without padding.
std::string b64e(std::string_view bytes);
// The bytes of a canonical unpadded base64url text; UserError "bad_b64" for any other form.
std::string b64d(std::string_view text);
// b64e of the first 16 bytes of SHA-256 of the raw public key (22 characters).
std::string thumbprint(std::string_view dpk_raw);
// 16 random bytes from the OS source, b64e (22 characters).
std::string new_nonce();

// The parts of an absolute address, split as a URL splitter does (no decoding). Absent when the
// text holds a blank, a control or a non-ASCII character or has no scheme.
struct UrlParts {
  std::string scheme;  // lower case
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;
  bool has_query = false;
  bool has_fragment = false;
};
std::optional<UrlParts> split_url(std::string_view url);

// The relay host for the signed text: lower-case host, ":port" only for a non-default port.
// Throws UserError with the Japanese shape texts.
std::string relay_host_from_url(std::string_view url);
// relay_host_from_url(relay_base()).
std::string relay_host();

// The `p` member: compact JSON, members in the caller's order, non-ASCII as \u escapes, b64e.
std::string encode_payload(const nlohmann::ordered_json& payload);
// The seven-line signed text of an envelope; UserError "署名する文の部品の形が違う" for a bad
// method, host or path.
std::string signing_message(std::string_view method, std::string_view relay_host,
                            std::string_view path, int64_t ts, std::string_view n,
                            std::string_view p);

class DeviceKey;

// The request body {v, p, ts, n, sig}; an absent or empty `n` draws a new nonce.
nlohmann::ordered_json build_envelope(const DeviceKey& key, std::string_view method,
                                      std::string_view relay_host, std::string_view path,
                                      const nlohmann::ordered_json& payload, int64_t ts,
                                      std::optional<std::string> n = std::nullopt);

// The three-line arm text; UserError "rid・k の形が違う" unless both are 43-character tokens.
std::string arm_message(std::string_view rid, std::string_view k);
// b64e of the signature over arm_message (86 characters).
std::string sign_arm(const DeviceKey& key, std::string_view rid, std::string_view k);

// An immutable Ed25519 key; copies share the key and may be used by several threads.
class DeviceKey {
 public:
  // A new random key in stored form (raw 32-byte seed, b64e, 43 characters).
  static std::string generate_b64();
  // The key of a stored form; UserError unless it is canonical base64url of 32 bytes.
  static DeviceKey from_b64(std::string_view text);
  // The profile's key through the store's device-key slot (created there once); `store` null
  // means the active profile's store.
  static DeviceKey load_or_create(SecretStore* store = nullptr);

  const std::string& dpk() const { return dpk_; }  // raw public key, b64e (43 characters)
  const std::string& dkt() const { return dkt_; }  // thumbprint(b64d(dpk))
  // The 64-byte pure Ed25519 signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  struct Impl;
  explicit DeviceKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
  std::string dpk_;
  std::string dkt_;
};

// Checks a pure Ed25519 signature against a raw 32-byte public key.
bool ed25519_verify(std::string_view public_raw, std::string_view message,
                    std::string_view signature);

}  // namespace linking
