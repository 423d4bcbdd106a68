// Small helpers for tests: a temporary folder per test, environment variables set for a scope,
// captured standard output, child processes with their output in a file, and a display for the
// window tests (the test runs again under xvfb-run when there is none).
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/config.hpp"
#include "app/platform/process_runner.hpp"

extern char** environ;

namespace sorimo_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("sorimo_" + std::to_string(::getpid()) + "_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

// A data root in a temporary folder, made the process-wide profile `profile` (and the
// environment's SORIMO_DATA_ROOT and SORIMO_PROFILE).
class TempProfile {
 public:
  explicit TempProfile(const std::string& profile = "main") {
    ::setenv("SORIMO_DATA_ROOT", core::path_text(dir_.path()).c_str(), 1);
    ::setenv("SORIMO_PROFILE", profile.c_str(), 1);
    core::use_paths(core::AppPaths(profile, dir_.path()));
  }
  const fs::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Sets (or, with nullopt, removes) an environment variable and restores the old value at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets a value the code reads at each use (an atomic tuning knob) and restores the old one at the end.
template <class T>
class ScopedValue {
 public:
  ScopedValue(std::atomic<T>& value, T now) : value_(value), old_(value.load()) { value_ = now; }
  ~ScopedValue() { value_ = old_; }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  std::atomic<T>& value_;
  T old_;
};

// Collects what is written to std::cout during its life.
class CaptureStdout {
 public:
  CaptureStdout() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
  ~CaptureStdout() { std::cout.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process whose standard output and error go to a file; killed at the end if still running.
class Child {
 public:
  // `env` entries "NAME=value" replace or add to this process's environment; "NAME=" alone removes.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, fs::path out)
      : out_(std::move(out)) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v(*e);
      bool replaced = false;
      for (const auto& n : env)
        if (v.substr(0, v.find('=') + 1) == n.substr(0, n.find('=') + 1)) replaced = true;
      if (!replaced) vars.push_back(v);
    }
    for (const auto& n : env)
      if (n.find('=') + 1 != n.size()) vars.push_back(n);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& v : vars) cenv.push_back(const_cast<char*>(v.c_str()));
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const { return read_text(out_); }
  // Waits until the output holds `text` (true) or the time is up or the child ended (false).
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      if (exited(std::chrono::milliseconds(0))) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The exit status once the child has ended within `limit` (-1 for a signal), else nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (exited(limit)) return status_;
    return std::nullopt;
  }
  void kill_now() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      exited(std::chrono::seconds(10));
    }
  }

 private:
  bool exited(std::chrono::milliseconds limit) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return true;
      }
      if (limit.count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  fs::path out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A forked child process, killed and reaped when the guard goes, whatever the test's outcome: a
// child left running would hold the test runner's pipe and its locks.
class ForkGuard {
 public:
  explicit ForkGuard(pid_t pid = -1) : pid_(pid) {}
  ~ForkGuard() { kill_now(); }
  ForkGuard(ForkGuard&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  ForkGuard& operator=(ForkGuard&& o) noexcept {
    if (this != &o) {
      kill_now();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to end; its wait status. The guard has nothing left to do afterwards.
  int wait() {
    int st = 0;
    if (pid_ > 0) {
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return st;
  }
  // The wait status once the child has ended within `limit`; else it is killed and nullopt.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return st;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_now();
    return std::nullopt;
  }
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// The launcher built beside the tests.
inline std::string run_app_path() {
  const char* dir = std::getenv("SORIMO_TEST_BINARY_DIR");
#ifdef SORIMO_TEST_BINARY_DIR
  if (!dir || !*dir) dir = SORIMO_TEST_BINARY_DIR;
#endif
  return (fs::path(dir ? dir : ".") / "run_app").string();
}

// A listening socket on 127.0.0.1 (port 0: any free port), closed at the end.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// `n` consecutive held ports followed by one free port; empty when no such block was found.
inline std::vector<std::unique_ptr<HeldPort>> hold_block(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    int base = std::uniform_int_distribution<int>(20000, 60000)(rng);
    std::vector<std::unique_ptr<HeldPort>> held;
    bool ok = true;
    for (int p = base; p < base + n && ok; ++p) {
      held.push_back(std::make_unique<HeldPort>(p));
      ok = held.back()->ok();
    }
    if (ok && HeldPort(base + n).ok()) return held;
  }
  return {};
}

// A port that was free a moment ago.
inline int free_port_now() { return HeldPort(0).port(); }

// Where a test stands with respect to a display.
struct DisplayCheck {
  bool here = false;     // DISPLAY is set: run the body
  bool skip = false;     // no way to get a display (or the run under Xvfb skipped)
  bool ok = false;       // the run under xvfb-run passed
  std::string output;    // its output, or the reason for skipping
};

inline bool on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && ::access((fs::path(dir) / prog).c_str(), X_OK) == 0) return true;
  return false;
}

// With a display: run here. Without one: this very test again under `xvfb-run -a`, its server
// started with `server_args`. With `own_server`, always under a server of its own (a test that
// changes the display's monitors must not touch the developer's desktop).
inline DisplayCheck check_display(const std::string& server_args = "-screen 0 1600x1000x24", bool own_server = false) {
  DisplayCheck c;
  const char* d = std::getenv("DISPLAY");
  if (d && *d && (!own_server || std::getenv("SORIMO_TEST_UNDER_XVFB"))) {
    c.here = true;
    return c;
  }
  if (std::getenv("SORIMO_TEST_UNDER_XVFB")) {
    c.skip = true;
    c.output = "xvfb-run gave no display";
    return c;
  }
  if (!on_path("xvfb-run")) {
    c.skip = true;
    c.output = "xvfb-run is not installed";
    return c;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  ::setenv("SORIMO_TEST_UNDER_XVFB", "1", 1);
  platform::PosixProcessRunner runner;
  platform::ProcessResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = runner.run({"xvfb-run", "-a", "-s", server_args, self, filter}, std::chrono::seconds(240));
    // Two tests starting Xvfb at the same moment can pick the same display: try again.
    if (r.exit_code == 0 || (r.out + r.err).find("Xvfb failed to start") == std::string::npos) break;
  }
  ::unsetenv("SORIMO_TEST_UNDER_XVFB");
  c.output = r.out + r.err;
  if (c.output.find("[  SKIPPED ]") != std::string::npos && r.exit_code == 0) {
    c.skip = true;
    return c;
  }
  c.ok = r.exit_code == 0;
  return c;
}

}  // namespace sorimo_test

// Runs the rest of the test body only where a display exists; elsewhere runs the test under
// xvfb-run and reports its outcome, or skips when no display can be had.
#define SORIMO_NEED_DISPLAY(...)                                            \
  do {                                                                      \
    auto sorimo_display_ = ::sorimo_test::check_display(__VA_ARGS__);       \
    if (sorimo_display_.skip) GTEST_SKIP() << sorimo_display_.output;       \
    if (!sorimo_display_.here) {                                            \
      ASSERT_TRUE(sorimo_display_.ok) << sorimo_display_.output;            \
      return;                                                               \
    }                                                                       \
  } while (0)
