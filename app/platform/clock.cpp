/*
 * Supplies real and virtual time through one process-wide pointer. clock() answers the installed
 * clock, or the system clock when none is set. Real sleeps may be shortened by a factor from the
 * environment in development builds, while a fake sleep returns at once after moving both of its
 * times under one mutex.
 */
#include "app/platform/clock.hpp"

#include "pelkaro_build_facts.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

namespace platform {

SysTime SystemClock::now_utc() { return std::chrono::system_clock::now(); }
MonoTime SystemClock::monotonic() { return std::chrono::steady_clock::now(); }
double wait_scale() {
  if (PELKARO_IS_RELEASE) return 1.0;
  const char* v = std::getenv("PELKARO_WAIT_SCALE");
  if (!v || !*v) return 1.0;
  char* end = nullptr;
  const double f = std::strtod(v, &end);
  // strtod leaves `end` at the first character it could not read, so "0.5x" gives 1.0, as do
  // "nan", "-1" and "2".
  if (*end != '\0' || !std::isfinite(f) || f < 0.0 || f > 1.0) return 1.0;
  return f;
}

void SystemClock::sleep_for(Duration d) {
  const double f = wait_scale();
  if (f != 1.0) d = std::chrono::duration_cast<Duration>(d * f);
  std::this_thread::sleep_for(d);
}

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
  // Only the wall time jumps; monotonic time stays, as when a system clock is reset.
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
