/*
 * Checks log rotation on files of exact sizes, and the copying of a process's output into its log.
 * The second kind runs in a forked child, because `start_log` redirects the outputs of the whole
 * process and `exit_now` ends it. The parent waits for the child, checks its exit code and only
 * then reads the log from the profile folder.
 */
#include "app/core/applog.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path temp_dir() {
  // `mkdtemp` writes the chosen name over the X's, so it needs a modifiable string of our own.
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
  // Exactly LOG_MAX bytes must stay in place; the second half of the test adds one byte, which
  // moves the log over the older app.log.1.
  write_file(log, std::string(core::LOG_MAX, 'a'));
  core::rotate_log(log);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(dir / "app.log.1"));

  write_file(dir / "app.log.1", "older");
  write_file(log, std::string(core::LOG_MAX + 1, 'b'));
  core::rotate_log(log);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(dir / "app.log.1"), core::LOG_MAX + 1);
  fs::remove_all(dir);
}

TEST(AppLog, RefusedRenameKeepsTailOnWholeCharacters) {
  auto dir = temp_dir();
  auto log = dir / "app.log";
  // A non-empty folder named app.log.1 makes the rename fail.
  fs::create_directories(dir / "app.log.1" / "x");
  std::string text = "\xff";  // an undecodable byte at the very start
  for (int i = 0; i < 300000; ++i) text += "あ";  // 3 bytes each: 900001 bytes
  // The file is now 1 + 900,000 + 3 bytes. Keeping 262,144 characters drops the bad first byte and
  // 37,857 of the 300,001 characters after it, and the cut must not split a character.
  text += "終";
  write_file(log, text);
  core::rotate_log(log);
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
    auto p = core::start_log("main");
    // A separate code tells a failed start from other failures. The child must leave by `_exit` or
    // `exit_now`, or it would carry on running the remaining tests.
    if (!p) ::_exit(3);
    std::cout << "行その一" << std::endl;
    // Output goes out three ways: a C++ stream, C stdio and a bare write to the descriptor. The
    // last passes by every library buffer, so the log has to catch output at the descriptor
    // itself.
    std::fprintf(stderr, "library stderr\n");
    (void)!::write(2, "raw fd 2\n", 9);
    core::exit_now(0);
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
    if (!core::start_log("main")) ::_exit(3);
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < LINES; ++i) std::printf("line %d-%d\n", t, i);
      });
    }
    // All writers are done before the last line is printed, so it must be the end of the log.
    for (auto& w : writers) w.join();
    std::cout << "last line" << std::endl;
    core::exit_now(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  std::string text = read_file(root / "profiles" / "main" / "logs" / "app.log");
  for (int t = 0; t < THREADS; ++t) {
    // Samples every 97th line, 31 for each thread.
    for (int i = 0; i < LINES; i += 97) {
      std::string line = "line " + std::to_string(t) + "-" + std::to_string(i) + "\n";
      ASSERT_NE(text.find(line), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(text.ends_with("last line\n")) << text.substr(text.size() - 200);
  fs::remove_all(root);
}

}  // namespace
