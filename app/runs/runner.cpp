#include "app/runs/runner.hpp"

#include <mutex>

namespace runs {

namespace {
std::mutex g_mu;
RunState g_state;
}  // namespace

RunState state() {
  std::lock_guard lock(g_mu);
  return g_state;
}

}  // namespace runs
