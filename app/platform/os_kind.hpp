// Which operating system this process runs on, with an override so that the Mac and Windows rules
// of pure logic can be tested on any machine.
#pragma once

#include <optional>

namespace platform {

enum class OsKind { mac, windows, other };

// The kind the build targets, unless a test set another.
OsKind os_kind();
// Overrides the kind (std::nullopt restores the real one); tests only.
void set_os_kind(std::optional<OsKind> kind);

class ScopedOsKind {
 public:
  explicit ScopedOsKind(OsKind k) { set_os_kind(k); }
  ~ScopedOsKind() { set_os_kind(std::nullopt); }
  ScopedOsKind(const ScopedOsKind&) = delete;
  ScopedOsKind& operator=(const ScopedOsKind&) = delete;
};

}  // namespace platform
