#include "app/platform/clock.hpp"

#include <atomic>
#include <thread>

namespace platform {

SysTime SystemClock::now_utc() { return std::chrono::system_clock::now(); }
MonoTime SystemClock::monotonic() { return std::chrono::steady_clock::now(); }
void SystemClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

FakeClock::FakeClock(SysTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(1000))) {}

SysTime FakeClock::now_utc() {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime FakeClock::monotonic() {
  std::lock_guard lock(mu_);
  return mono_;
}

void FakeClock::sleep_for(Duration d) { advance(d); }

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<SysTime::duration>(d);
  mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
}

void FakeClock::set(SysTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

namespace {
SystemClock& system_clock_instance() {
  static auto* c = new SystemClock();  // never destroyed: threads may outlive main
  return *c;
}
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Clock& clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : system_clock_instance();
}

void set_clock(Clock* c) { g_clock.store(c, std::memory_order_release); }

}  // namespace platform
