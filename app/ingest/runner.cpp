/*
 * Hands out a copy of the process-wide run state, taken under a mutex.
 */
#include "app/ingest/runner.hpp"

#include <mutex>

namespace ingest {

namespace {
std::mutex g_mu;
RunState g_state;
}  // namespace

RunState state() {
  std::lock_guard lock(g_mu);
  return g_state;
}

}  // namespace ingest
