// Time seam: wall-clock UTC time, monotonic time and sleeping, so that tests run on a virtual clock.
#pragma once

#include <chrono>
#include <mutex>

namespace platform {

using SysTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now_utc() = 0;
  virtual MonoTime monotonic() = 0;
  virtual void sleep_for(Duration d) = 0;
  // sleep_for a number of seconds given as a decimal (waits read from answers and tables).
  void sleep_seconds(double s) {
    sleep_for(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)));
  }
};

// The factor every wait of the real clock is multiplied by: PELKARO_WAIT_SCALE (a decimal from 0
// to 1) in development builds, so that a run against the fake services takes seconds; 1 when unset
// or unreadable, and always 1 in release builds.
double wait_scale();

// The real clock. Its sleep_for honours wait_scale().
class SystemClock final : public Clock {
 public:
  SysTime now_utc() override;
  MonoTime monotonic() override;
  void sleep_for(Duration d) override;
};

// A virtual clock: time stands still until advanced; sleep_for advances it at once.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1'780'000'000)));
  SysTime now_utc() override;
  MonoTime monotonic() override;
  void sleep_for(Duration d) override;
  void advance(Duration d);
  void set(SysTime t);

 private:
  std::mutex mu_;
  SysTime wall_;
  MonoTime mono_;
};

// The process clock (the system clock unless a test installed another).
Clock& clock();
// Installs `c` as the process clock (nullptr restores the system clock). Tests only.
void set_clock(Clock* c);

// RAII: installs a clock for the scope of a test.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) { set_clock(c); }
  ~ScopedClock() { set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform
