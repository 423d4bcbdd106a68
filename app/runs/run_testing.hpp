// Test support for callers of the run driver: step tables with the real keys and labels and
// scripted operations, and a gate that holds a step until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/runs/runner.hpp"

namespace runs::testing {

inline StepOp ok(std::string msg = "済み") {
  return [msg = std::move(msg)](StepCtx&) { return StepResult{"ok", msg}; };
}

// The real tables' keys and labels, with the given operations and none elsewhere.
inline StepTable scripted(const std::map<std::string_view, StepOp>& ops) {
  StepTable t;
  auto fill = [&](std::vector<Step>& rows) {
    for (auto& s : rows) {
      auto it = ops.find(s.key);
      s.op = it == ops.end() ? StepOp{} : it->second;
    }
  };
  fill(t.steps);
  fill(t.extra);
  auto it = ops.find(FILE_STEP.key);
  t.file.op = it == ops.end() ? StepOp{} : it->second;
  return t;
}

// A gate a step waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  StepOp op() {
    return [this](StepCtx&) {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      return StepResult{"ok", "通過"};
    };
  }
  void wait_entered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// Waits until no run is going on.
inline void wait_idle() {
  while (state().running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace runs::testing
