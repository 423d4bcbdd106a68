#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <fstream>

#include "app/platform/clock.hpp"
#include "app/platform/file_lock.hpp"
#include "app/platform/process_runner.hpp"
#include "app/platform/random.hpp"
#include "pelkaro_build_facts.h"

namespace fs = std::filesystem;

TEST(FakeClock, SleepAdvancesBothClocks) {
  platform::FakeClock c;
  auto w = c.now_utc();
  auto m = c.monotonic();
  c.sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(c.now_utc() - w, std::chrono::seconds(5));
  EXPECT_EQ(c.monotonic() - m, std::chrono::seconds(5));
}

TEST(SystemClock, WaitScaleReadsOnlyFractionsUpToOne) {
  struct Case {
    const char* value;  // nullptr: unset
    double want;
  } cases[] = {{nullptr, 1.0}, {"", 1.0}, {"0.01", 0.01}, {"0", 0.0}, {"1", 1.0},
               {"2", 1.0},     {"-0.5", 1.0}, {"nan", 1.0}, {"0.1x", 1.0}};
  const char* old = std::getenv("PELKARO_WAIT_SCALE");
  const std::string saved = old ? old : "";
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("PELKARO_WAIT_SCALE", c.value, 1);
    } else {
      ::unsetenv("PELKARO_WAIT_SCALE");
    }
    EXPECT_EQ(platform::wait_scale(), PELKARO_IS_RELEASE ? 1.0 : c.want) << (c.value ? c.value : "unset");
  }
  if (old) {
    ::setenv("PELKARO_WAIT_SCALE", saved.c_str(), 1);
  } else {
    ::unsetenv("PELKARO_WAIT_SCALE");
  }
}

TEST(FileLock, SecondHandleIsRefusedEvenInOneProcess) {
  fs::path p = fs::temp_directory_path() / ("lock_test_" + std::to_string(::getpid()));
  auto& fl = platform::file_lock();
  auto a = fl.try_lock(p);
  ASSERT_TRUE(a);
  EXPECT_FALSE(fl.try_lock(p));
  // A child process sees it held, and free again once released.
  pid_t pid = ::fork();
  if (pid == 0) _exit(platform::PosixFileLock().try_lock(p) ? 1 : 0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  a.reset();
  EXPECT_TRUE(fl.try_lock(p));
  fs::remove(p);
}

TEST(ProcessRunner, RunsArgvWithoutShell) {
  platform::PosixProcessRunner r;
  auto res = r.run({"printf", "%s|", "a b", "$(x)"}, std::chrono::seconds(10));
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_EQ(res.out, "a b|$(x)|");
  EXPECT_EQ(r.run({"/nonexistent/prog"}, std::chrono::seconds(5)).exit_code, -1);
}

// A time-out kills the child (a sleep of 5 s with a 100 ms limit comes back as timed out, without
// an exit code); a started program that ends at once with 127 (what a failed exec gives) counts as
// not started.
TEST(ProcessRunner, TimeOutKillsTheChildAndExit127IsKept) {
  platform::PosixProcessRunner r;
  auto slow = r.run({"sleep", "5"}, std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);
  EXPECT_FALSE(r.spawn({"sh", "-c", "exit 127"}));
}

// A child sees only 0, 1 and 2 of this process's descriptors (an inherited listening socket would
// keep the application's port bound after it ends) and SIGPIPE at its default, whether it is run
// and waited for or started and left to run.
TEST(ProcessRunner, ChildrenInheritNoDescriptorsAndDefaultSigpipe) {
  fs::path dir = fs::temp_directory_path() / ("spawn_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int fd = ::open((dir / "held").c_str(), O_RDWR | O_CREAT, 0600);  // inheritable, like a socket
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 77), 77);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);

  const std::string probe =
      "ls /proc/self/fd | sort -n | tr '\\n' ' '; grep '^SigIgn' /proc/self/status | cut -f2";
  platform::PosixProcessRunner r;
  auto res = r.run({"sh", "-c", probe}, std::chrono::seconds(10));
  EXPECT_EQ(res.exit_code, 0) << res.err;
  // ls lists its own directory descriptor (3) besides 0, 1, 2.
  EXPECT_EQ(res.out.substr(0, res.out.find('3')), "0 1 2 ") << res.out;
  EXPECT_EQ(res.out.find("77"), std::string::npos) << res.out;
  unsigned long long ignored = std::stoull(res.out.substr(res.out.rfind(' ') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << res.out;

  const fs::path seen = dir / "seen";
  // A started program also writes nothing into this process's output (the log).
  ASSERT_TRUE(r.spawn({"sh", "-c",
                       "a=$(test -e /proc/$$/fd/77 && echo leaked || echo clean); "
                       "b=$(readlink /proc/$$/fd/1 /proc/$$/fd/2); "
                       "echo $a $b > " + seen.string() + ".part && mv " + seen.string() + ".part " + seen.string()}));
  for (int i = 0; i < 500 && !fs::exists(seen); ++i) ::usleep(10'000);
  std::ifstream in(seen);
  std::string word, out, err;
  in >> word >> out >> err;
  EXPECT_EQ(word, "clean");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");

  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(77);
  ::close(fd);
  fs::remove_all(dir);
}

TEST(Random, TokensHaveExpectedShape) {
  EXPECT_EQ(platform::token_urlsafe(32).size(), 43u);
  EXPECT_EQ(platform::token_hex(16).size(), 32u);
  EXPECT_NE(platform::token_urlsafe(16), platform::token_urlsafe(16));
}
