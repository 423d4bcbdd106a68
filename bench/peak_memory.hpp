// The peak resident memory of a measured step, from /proc/self/status: the high-water mark is
// reset before the step and read after it, above the resident size the step started from.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>

namespace bench_support {

// A value of /proc/self/status in bytes ("VmRSS", "VmHWM").
inline double status_bytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  double kb = 0;
  while (in >> key) {
    if (key == name + ":") {
      in >> kb;
      return kb * 1024;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

class PeakMemory {
 public:
  // Starts a new peak: the high-water mark falls back to the current resident size.
  void start() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = status_bytes("VmRSS");
  }
  void stop() { peak_ = std::max(peak_, status_bytes("VmHWM") - base_); }
  double megabytes() const { return peak_ / (1 << 20); }

 private:
  double base_ = 0, peak_ = 0;
};

}  // namespace bench_support
