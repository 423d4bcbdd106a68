#include "app/shell/applog.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "applog_XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(AppLog, RotationThresholdAndReplacement) {
  auto dir = temp_dir();
  auto log = dir / "app.log";
  write_file(log, std::string(shell::LOG_MAX, 'a'));
  shell::rotate_log(log);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(dir / "app.log.1"));

  write_file(dir / "app.log.1", "older");
  write_file(log, std::string(shell::LOG_MAX + 1, 'b'));
  shell::rotate_log(log);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(dir / "app.log.1"), shell::LOG_MAX + 1);
  fs::remove_all(dir);
}

TEST(AppLog, RefusedRenameKeepsTailOnWholeCharacters) {
  auto dir = temp_dir();
  auto log = dir / "app.log";
  // A non-empty folder named app.log.1 makes the rename fail.
  fs::create_directories(dir / "app.log.1" / "x");
  std::string text = "\xff";  // an undecodable byte at the very start
  for (int i = 0; i < 300000; ++i) text += "あ";  // 3 bytes each: 900001 bytes
  text += "終";
  write_file(log, text);
  shell::rotate_log(log);
  std::string kept = read_file(log);
  // The last 262144 characters: 262143 of "あ" and the final "終".
  EXPECT_EQ(kept.size(), 262144u * 3);
  EXPECT_EQ(kept.substr(kept.size() - 3), "終");
  EXPECT_EQ(kept.substr(0, 3), "あ");
  fs::remove_all(dir);
}

TEST(AppLog, StartLogTeesEveryOutputIntoTheProfileLog) {
  auto root = temp_dir();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("SORIMO_DATA_ROOT", root.c_str(), 1);
    auto p = shell::start_log("main");
    if (!p) ::_exit(3);
    std::cout << "行その一" << std::endl;
    std::fprintf(stderr, "library stderr\n");
    (void)!::write(2, "raw fd 2\n", 9);
    shell::exit_now(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  std::string text = read_file(root / "profiles" / "main" / "logs" / "app.log");
  EXPECT_NE(text.find("===== 起動 "), std::string::npos);
  EXPECT_NE(text.find("・v1.0.2・開発版) ====="), std::string::npos);
  EXPECT_NE(text.find("行その一\n"), std::string::npos);
  EXPECT_NE(text.find("library stderr\n"), std::string::npos);
  EXPECT_NE(text.find("raw fd 2\n"), std::string::npos);
  // A development build never prints the data-root note.
  EXPECT_EQ(text.find("SORIMO_DATA_ROOT"), std::string::npos);
  // Only the owner reaches the profile and its log.
  EXPECT_EQ(fs::status(root / "profiles" / "main").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root / "profiles" / "main" / "logs" / "app.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(root);
}

// Lines written by several threads up to the moment the process leaves through exit_now all
// reach the file: the exit waits for the tee, and the tee loses nothing it has taken.
TEST(AppLog, ExitNowLeavesNoLineBehind) {
  auto root = temp_dir();
  constexpr int THREADS = 4, LINES = 3000;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("SORIMO_DATA_ROOT", root.c_str(), 1);
    if (!shell::start_log("main")) ::_exit(3);
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < LINES; ++i) std::printf("line %d-%d\n", t, i);
      });
    }
    for (auto& w : writers) w.join();
    std::cout << "last line" << std::endl;
    shell::exit_now(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  std::string text = read_file(root / "profiles" / "main" / "logs" / "app.log");
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < LINES; i += 97) {
      std::string line = "line " + std::to_string(t) + "-" + std::to_string(i) + "\n";
      ASSERT_NE(text.find(line), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(text.ends_with("last line\n")) << text.substr(text.size() - 200);
  fs::remove_all(root);
}

// Started with standard error, or both standard output and standard error, closed: the log's own
// descriptors must not take their places, and every line still reaches the file, once.
TEST(AppLog, ClosedStandardDescriptorsStillLogEveryLine) {
  for (bool close_stdout : {false, true}) {
    SCOPED_TRACE(close_stdout);
    auto root = temp_dir();
    sorimo_test::ForkGuard child(::fork());
    if (child.pid() == 0) {
      if (close_stdout) {
        ::close(1);
      } else {
        ::dup2(::open("/dev/null", O_WRONLY), 1);
      }
      ::close(2);
      ::setenv("SORIMO_DATA_ROOT", root.c_str(), 1);
      if (!shell::start_log("main")) ::_exit(3);
      std::cout << "一行だけ" << std::endl;
      shell::exit_now(0);
    }
    int st = child.wait();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string text = read_file(root / "profiles" / "main" / "logs" / "app.log");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text.substr(0, 400);  // blank, start, line
    EXPECT_TRUE(text.ends_with("\n一行だけ\n")) << text.substr(0, 400);
    fs::remove_all(root);
  }
}

// A console that never reads: the file still gets every line and the process still leaves.
TEST(AppLog, ConsoleThatStopsReadingHoldsNothingUp) {
  auto root = temp_dir();
  int console[2];
  ASSERT_EQ(::pipe(console), 0);
  sorimo_test::ForkGuard child(::fork());
  if (child.pid() == 0) {
    ::dup2(console[1], 1);
    ::close(console[0]);
    ::setenv("SORIMO_DATA_ROOT", root.c_str(), 1);
    if (!shell::start_log("main")) ::_exit(3);
    for (int i = 0; i < 20000; ++i) std::printf("console line %d\n", i);  // far more than a pipe holds
    std::cout << "last line" << std::endl;
    shell::exit_now(0);
  }
  ::close(console[1]);
  auto st = child.wait_for(std::chrono::seconds(60));
  ::close(console[0]);
  ASSERT_TRUE(st) << "the process hung on its console";
  ASSERT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  std::string text = read_file(root / "profiles" / "main" / "logs" / "app.log");
  EXPECT_NE(text.find("console line 19999\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("last line\n"));
  fs::remove_all(root);
}

volatile bool g_stop_recursion = false;

[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (g_stop_recursion) return pad[0];
  return recurse(depth + 1) + pad[0];
}

// A crash record comes after every line printed before the crash, also lines still waiting in the
// pipe, and is written for a stack overflow too (on the main thread and on a thread that set up its
// signal stack).
TEST(AppLog, CrashRecordFollowsEveryEarlierLine) {
  enum class Crash { signal, overflow_main, overflow_thread };
  for (Crash crash : {Crash::signal, Crash::overflow_main, Crash::overflow_thread}) {
    SCOPED_TRACE(static_cast<int>(crash));
#if defined(__SANITIZE_ADDRESS__)
    if (crash != Crash::signal) continue;  // the sanitizer reports stack overflows itself
#endif
    auto root = temp_dir();
    sorimo_test::ForkGuard child(::fork());
    if (child.pid() == 0) {
      ::dup2(::open("/dev/null", O_WRONLY), 1);
      ::setenv("SORIMO_DATA_ROOT", root.c_str(), 1);
      if (!shell::start_log("main")) ::_exit(3);
      for (int i = 0; i < 20000; ++i) std::printf("before %d\n", i);
      std::fflush(stdout);
      if (crash == Crash::signal) ::raise(SIGSEGV);
      if (crash == Crash::overflow_main) recurse(0);
      std::thread([] {
        shell::install_signal_stack();
        recurse(0);
      }).join();
      ::_exit(4);
    }
    int st = child.wait();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV) << st;
    std::string text = read_file(root / "profiles" / "main" / "logs" / "app.log");
    auto last = text.find("before 19999\n");
    auto record = text.find("===== 異常終了 (signal 11) =====");
    ASSERT_NE(last, std::string::npos);
    ASSERT_NE(record, std::string::npos) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    EXPECT_LT(last, record);
    fs::remove_all(root);
  }
}

}  // namespace
