// The system's data protection on systems that have none.
#include <atomic>

#include "app/platform/protector.hpp"

namespace platform {

namespace {
NoProtector& system_protector() {
  static auto* p = new NoProtector();
  return *p;
}
std::atomic<Protector*> g_protector{nullptr};
}  // namespace

Protector& protector() {
  Protector* p = g_protector.load(std::memory_order_acquire);
  return p ? *p : system_protector();
}

void set_protector(Protector* p) { g_protector.store(p, std::memory_order_release); }

}  // namespace platform
