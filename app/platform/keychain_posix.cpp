// The login keychain on systems without one: there is no system keychain to call, so callers fall
// back to the file keychain of core/protect unless a test installed a replacement.
#include <atomic>

#include "app/platform/keychain.hpp"

namespace platform {

namespace {
std::atomic<KeychainApi*> g_api{nullptr};
}  // namespace

KeychainApi* keychain_api() { return g_api.load(std::memory_order_acquire); }

void set_keychain_api(KeychainApi* k) { g_api.store(k, std::memory_order_release); }

}  // namespace platform
