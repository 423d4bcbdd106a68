/*
 * Answers the operating system fixed at compile time unless a process-wide atomic override is set;
 * OsKind values start at 0, so a negative number means none.
 */
#include "app/platform/os_kind.hpp"

#include <atomic>

namespace platform {

namespace {
constexpr OsKind BUILT_FOR =
#if defined(__APPLE__)
    OsKind::mac;
#elif defined(_WIN32)
    OsKind::windows;
#else
    OsKind::other;
#endif
// -1: no override, else the OsKind value.
std::atomic<int> g_override{-1};
}  // namespace

OsKind os_kind() {
  int v = g_override.load(std::memory_order_relaxed);
  return v < 0 ? BUILT_FOR : static_cast<OsKind>(v);
}

void set_os_kind(std::optional<OsKind> kind) { g_override.store(kind ? static_cast<int>(*kind) : -1); }

}  // namespace platform
