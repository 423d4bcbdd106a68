// A step run in a child process under a memory bound: its address space is capped a given size
// above what the child starts with (so that a step that would take the machine fails there with
// std::bad_alloc instead), and the growth of its peak resident memory is measured. The step may
// also cap the files it writes, to meet a full disk without filling one.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <new>
#include <string>

#include "app/core/errors.hpp"
#include "bench/peak_memory.hpp"

// GCC names the address sanitizer with a macro, clang with a feature.
#if defined(__SANITIZE_ADDRESS__)
#define SORIMO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORIMO_TEST_ASAN 1
#endif
#endif

namespace sorimo_test {

struct BoundedRun {
  std::string outcome;  // "ok", or "{kind}: {text}" of what the step threw
  double peak_mb = 0;   // growth of the peak resident size while the step ran
};

// Runs `step` in a forked child whose address space may grow by `cap_mb` at most. The address
// sanitizer reserves its shadow memory up front and keeps freed memory resident for a while, so
// under it neither the cap nor the peak applies (the peak reads 0).
template <class F>
BoundedRun run_bounded(F step, long cap_mb) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed", 0};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
#if !defined(SORIMO_TEST_ASAN)
    const rlim_t cap = static_cast<rlim_t>(bench_support::status_bytes("VmSize")) + static_cast<rlim_t>(cap_mb) * (1 << 20);
    rlimit lim{cap, cap};
    setrlimit(RLIMIT_AS, &lim);
#endif
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak falls back to the resident size
    [[maybe_unused]] const double base = bench_support::status_bytes("VmRSS");
    std::string outcome = "ok";
    try {
      step();
    } catch (const std::bad_alloc&) {
      outcome = "bad_alloc";
    } catch (const std::exception& e) {
      outcome = std::string(core::kind_of(e)) + ": " + e.what();
    }
#if defined(SORIMO_TEST_ASAN)
    const double peak = 0;
#else
    const double peak = (bench_support::status_bytes("VmHWM") - base) / (1 << 20);
#endif
    const std::string report = std::to_string(peak) + "\n" + outcome;
    if (write(fds[1], report.data(), report.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto nl = got.find('\n');
  if (nl == std::string::npos) return {"child died (status " + std::to_string(status) + ")", 0};
  return {got.substr(nl + 1), std::stod(got.substr(0, nl))};
}

// Inside a step of run_bounded only: every file this process writes may grow to `bytes` at most,
// and a write beyond fails (EFBIG) as one on a full disk does, instead of ending the process.
inline void cap_file_writes(rlim_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &lim);
}

}  // namespace sorimo_test
