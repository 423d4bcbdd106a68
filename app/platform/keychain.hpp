// Keychain seam: the generic-password calls of the user's login keychain, answering the Security
// framework's status numbers. The mapping of statuses to errors lives with the credential file's
// protection (core/protect); this layer only carries bytes and statuses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Status numbers of the Security framework that callers tell apart.
inline constexpr int KC_SUCCESS = 0;
inline constexpr int KC_ITEM_NOT_FOUND = -25300;
inline constexpr int KC_DUPLICATE_ITEM = -25299;
inline constexpr int KC_INTERACTION_NOT_ALLOWED = -25308;
inline constexpr int KC_NO_DEFAULT_KEYCHAIN = -25307;
inline constexpr int KC_AUTH_FAILED = -25293;
inline constexpr int KC_USER_CANCELED = -128;

class KeychainApi {
 public:
  virtual ~KeychainApi() = default;
  // Reads the generic password of (service, account) into `out`; KC_ITEM_NOT_FOUND when none.
  virtual int find(const std::string& service, const std::string& account, std::vector<uint8_t>& out) = 0;
  // Adds a generic password; KC_DUPLICATE_ITEM when (service, account) already has one.
  virtual int add(const std::string& service, const std::string& account, const std::string& label,
                  const std::vector<uint8_t>& value) = 0;
  // Replaces the value of an existing item; KC_ITEM_NOT_FOUND when there is none.
  virtual int update(const std::string& service, const std::string& account, const std::vector<uint8_t>& value) = 0;
};

// The login keychain of this machine, or nullptr where the system has none (every build but the
// Mac one) and no test installed a replacement.
KeychainApi* keychain_api();
void set_keychain_api(KeychainApi* k);  // nullptr restores the system's; tests only

// An in-memory keychain with scripted failures, for tests.
class FakeKeychainApi final : public KeychainApi {
 public:
  int find(const std::string& service, const std::string& account, std::vector<uint8_t>& out) override;
  int add(const std::string& service, const std::string& account, const std::string& label,
          const std::vector<uint8_t>& value) override;
  int update(const std::string& service, const std::string& account, const std::vector<uint8_t>& value) override;

  // Every later find (or add) answers `status` instead of working; KC_SUCCESS works again.
  void fail_find(int status);
  void fail_add(int status);
  // Called at the start of the next add only: lets a test slip in another writer's item.
  void before_next_add(std::function<void()> f);
  void put(const std::string& service, const std::string& account, std::vector<uint8_t> value);
  void erase(const std::string& service, const std::string& account);
  std::optional<std::vector<uint8_t>> value(const std::string& service, const std::string& account) const;
  std::optional<std::string> label(const std::string& service, const std::string& account) const;
  int adds() const;

 private:
  struct Item {
    std::string label;
    std::vector<uint8_t> value;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Item> items_;
  int find_status_ = KC_SUCCESS;
  int add_status_ = KC_SUCCESS;
  int adds_ = 0;
  std::function<void()> before_add_;
};

}  // namespace platform
