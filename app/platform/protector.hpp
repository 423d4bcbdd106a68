// Protector seam: the system's per-user data protection (the Windows data protection calls),
// taking and answering bytes and the system's last-error number. Where the system has none,
// `available` is false and every call fails.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Flag of the protect and unprotect calls: never show a prompt.
inline constexpr uint32_t PROTECT_UI_FORBIDDEN = 1;
// Last-error numbers a fake or a stand-in answers.
inline constexpr long PROTECT_ERR_NOT_IMPLEMENTED = 120;   // ERROR_CALL_NOT_IMPLEMENTED
inline constexpr long PROTECT_ERR_INVALID_DATA = 13;       // ERROR_INVALID_DATA
inline constexpr long PROTECT_ERR_BAD_KEY_STATE = -2146893813;  // NTE_BAD_KEY_STATE (other user)

struct ProtectResult {
  std::vector<uint8_t> data;
  long error = 0;  // the system's last-error number; 0 on success
  bool ok() const { return error == 0; }
};

class Protector {
 public:
  virtual ~Protector() = default;
  // Whether this system offers the data protection at all.
  virtual bool available() = 0;
  // Protects `data` for the current user; `description` is stored with it, `entropy` is needed
  // again to unprotect.
  virtual ProtectResult protect(std::span<const uint8_t> data, std::string_view description,
                                std::span<const uint8_t> entropy, uint32_t flags) = 0;
  // Removes the protection; fails for another user, other entropy or damaged bytes.
  virtual ProtectResult unprotect(std::span<const uint8_t> data, std::span<const uint8_t> entropy,
                                  uint32_t flags) = 0;
};

// Systems without the data protection: unavailable, every call fails.
class NoProtector final : public Protector {
 public:
  bool available() override { return false; }
  ProtectResult protect(std::span<const uint8_t>, std::string_view, std::span<const uint8_t>, uint32_t) override {
    return {{}, PROTECT_ERR_NOT_IMPLEMENTED};
  }
  ProtectResult unprotect(std::span<const uint8_t>, std::span<const uint8_t>, uint32_t) override {
    return {{}, PROTECT_ERR_NOT_IMPLEMENTED};
  }
};

// A stand-in of the data protection for tests: bytes are bound to a user name and the entropy
// (a keyed stream and a check sum), so another "user", other entropy or a flipped byte fail the
// way the system's call does.
class FakeProtector final : public Protector {
 public:
  explicit FakeProtector(std::string user = "user") : user_(std::move(user)) {}
  bool available() override { return true; }
  ProtectResult protect(std::span<const uint8_t> data, std::string_view description,
                        std::span<const uint8_t> entropy, uint32_t flags) override;
  ProtectResult unprotect(std::span<const uint8_t> data, std::span<const uint8_t> entropy,
                          uint32_t flags) override;
  // The next protect calls answer this last-error number (0 works again).
  void fail_protect(long error);
  void set_user(std::string user);
  // The description and flags of the last protect call.
  std::string last_description() const;
  uint32_t last_flags() const;

 private:
  mutable std::mutex mu_;
  std::string user_;
  long fail_ = 0;
  std::string description_;
  uint32_t flags_ = 0;
};

Protector& protector();
void set_protector(Protector* p);  // nullptr restores the system's; tests only

}  // namespace platform
