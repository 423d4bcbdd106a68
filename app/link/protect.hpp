// Protection of the credential file for the current user. Windows: the system's data protection
// (behind platform::Protector). Mac, and this development machine: AES-256-GCM under a 32-byte
// key kept in a keychain (the login keychain, or the file keychain where there is none).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/errors.hpp"

namespace platform {
class KeychainApi;
}

namespace linking {

using Bytes = std::vector<uint8_t>;

// Layout of a sealed file: magic, nonce, ciphertext, tag.
inline constexpr std::string_view MAC_MAGIC = "PLMAC1\n";
inline constexpr size_t MAC_NONCE_LEN = 12;
inline constexpr size_t MAC_TAG_LEN = 16;
inline constexpr size_t MAC_KEY_LEN = 32;
inline constexpr size_t MAC_MIN_BLOB = MAC_MAGIC.size() + MAC_NONCE_LEN + MAC_TAG_LEN;

// Fixed for good: changing either text makes every existing credential file unreadable.
inline constexpr std::string_view MAC_AAD = "PelkaroSecretsFile:v1";
inline constexpr std::string_view DPAPI_ENTROPY = "Pelkaro-DPAPI-1";
static_assert(MAC_AAD.size() == 21 && DPAPI_ENTROPY.size() == 15);

inline constexpr std::string_view DPAPI_DESCRIPTION = "AmazonSorimo";
inline constexpr std::string_view KEYCHAIN_SERVICE = "Pelkaro";
inline constexpr std::string_view KEYCHAIN_LABEL = "ぺるかろ（認証情報の鍵）";
inline constexpr std::string_view ACCOUNT_PREFIX = "secrets-key:";
// The file keychain in the data root, used where the system has no login keychain.
inline constexpr std::string_view FILE_KEYCHAIN_NAME = "keychain.json";

core::KeychainDenied keychain_denied(long status);
core::KeychainError keychain_error(long status);
// Raises KeychainDenied for the refusal statuses, KeychainError for any other non-zero one.
[[noreturn]] void raise_keychain_status(int status);

// Where the key of a credential file lives.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored bytes, or absent.
  virtual std::optional<Bytes> get(const std::string& account) = 0;
  // True when added; false when the account already had an item (it is left as it was).
  virtual bool add(const std::string& account, const Bytes& value) = 0;
  // Overwrites the account's item (adds it when absent).
  virtual void replace(const std::string& account, const Bytes& value) = 0;
};

// The user's login keychain: generic-password items of KEYCHAIN_SERVICE, statuses mapped to
// absent, false, KeychainDenied or KeychainError.
class LoginKeychain final : public Keychain {
 public:
  explicit LoginKeychain(platform::KeychainApi& api) : api_(api) {}
  std::optional<Bytes> get(const std::string& account) override;
  bool add(const std::string& account, const Bytes& value) override;
  void replace(const std::string& account, const Bytes& value) override;

 private:
  platform::KeychainApi& api_;
};

// A JSON object in one file mapping each account to the standard base64 of its key (mode 0600).
// Only a missing file counts as empty: one that cannot be opened, read or parsed raises
// KeychainError and is never rewritten (it holds every profile's key). An entry that is not
// base64 reads as an empty key.
// Every rewrite happens under the file's own lock (`<file>.lock`) and lands by rename, since
// several profiles share the file.
class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<Bytes> get(const std::string& account) override;
  bool add(const std::string& account, const Bytes& value) override;
  void replace(const std::string& account, const Bytes& value) override;
  // Removes the account's entry, as if the key had been lost.
  void forget(const std::string& account);
  const std::filesystem::path& file() const { return file_; }

 private:
  // Rewrites the file with `fn` applied to its object; `fn` answers false to write nothing.
  bool edit(const std::function<bool(nlohmann::ordered_json&)>& fn);
  std::filesystem::path file_;
};

// "secrets-key:" and the first 16 hex digits of SHA-256 of the absolute, normalised path.
std::string account_for(const std::filesystem::path& path);

// Makes the error raised for a file that cannot be opened.
using Unreadable = std::function<core::SecretsUnreadable()>;

// Seals `plain` under the account's key; only called inside the credential lock. Creates the key
// when none exists (reading it again when another writer was first). With `replace_bad_key` (no
// credential file exists, so nothing depends on the old key) a key of the wrong length is replaced.
Bytes wrap(std::span<const uint8_t> plain, const std::string& account, Keychain& keychain,
           const Unreadable& unreadable, bool replace_bad_key = false);
// Opens a sealed blob; never creates a key. Keychain failures propagate as they are.
Bytes unwrap(std::span<const uint8_t> blob, const std::string& account, Keychain& keychain,
             const Unreadable& unreadable);

// The keychain in use: FileKeychain of PELKARO_FAKE_KEYCHAIN (development builds, non-blank);
// else the login keychain; else, where the system has none, FileKeychain in the data root.
std::unique_ptr<Keychain> mac_backend();
// wrap/unwrap for the credential file `path` with the keychain in use.
Bytes mac_wrap(const std::filesystem::path& path, std::span<const uint8_t> plain);
Bytes mac_unwrap(const std::filesystem::path& path, std::span<const uint8_t> blob);

// The Windows data protection; elsewhere both raise "DPAPI は Windows でのみ使えます".
// A failed protect raises OsError with the last-error number; a failed unprotect raises
// SecretsUnreadable with it.
Bytes dpapi_encrypt(std::span<const uint8_t> data);
Bytes dpapi_decrypt(std::span<const uint8_t> data);

// The protection of the credential file `path` on this system: the Windows data protection on
// Windows, the sealing scheme above everywhere else.
Bytes protect_file(const std::filesystem::path& path, std::span<const uint8_t> plain);
Bytes unprotect_file(const std::filesystem::path& path, std::span<const uint8_t> blob);

}  // namespace linking
