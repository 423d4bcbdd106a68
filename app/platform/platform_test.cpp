#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <filesystem>

#include "app/platform/clock.hpp"
#include "app/platform/file_lock.hpp"
#include "app/platform/process_runner.hpp"
#include "app/platform/random.hpp"

namespace fs = std::filesystem;

TEST(FakeClock, SleepAdvancesBothClocks) {
  platform::FakeClock c;
  auto w = c.now_utc();
  auto m = c.monotonic();
  c.sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(c.now_utc() - w, std::chrono::seconds(5));
  EXPECT_EQ(c.monotonic() - m, std::chrono::seconds(5));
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

TEST(Random, TokensHaveExpectedShape) {
  EXPECT_EQ(platform::token_urlsafe(32).size(), 43u);
  EXPECT_EQ(platform::token_hex(16).size(), 32u);
  EXPECT_NE(platform::token_urlsafe(16), platform::token_urlsafe(16));
}
