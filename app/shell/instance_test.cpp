/*
 * Tests the rule of one process per profile from its parts upward: lock names, the Windows mutex,
 * the file lock, the owner record, the window search and the messages, then ensure_single as a
 * whole, and finally the launcher as real child processes. Two attempts within the test process
 * can play owner and later start, because both the fake mutex and the file lock refuse the second
 * one. Locks won that way stay held, so the tests that take file locks work in temporary folders
 * of their own. Fakes are reached through global pointers or passed in directly.
 */
#include "app/shell/instance.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "app/core/http_client.hpp"
#include "app/platform/file_lock.hpp"
#include "app/platform/os_kind.hpp"
#include "app/platform/win_facade.hpp"
#include "tests/support/test_env.hpp"

using platform::FakeWindowTable;
using sorimo_test::ScopedEnv;
using sorimo_test::TempDir;

namespace {

// Creates the missing folders above the file and replaces whatever it held.
void write_text_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(Instance, MutexNameIsTheSameForEverySpellingOfOneFolder) {
  {
    platform::ScopedOsKind os(platform::OsKind::windows);
    // A fixed value and not just a comparison between spellings: a change of the normalising or
    // the hash that affects all of them alike would still fail here.
    const std::string want = "Local\\Pelkaro-b3355f0a04cdf82c";
    // In the third spelling the doubled separator, the dot, the pair x and ".." and the closing
    // separator must all vanish; the others differ in case and in the direction of the slashes.
    for (const char* p : {"C:\\Users\\A\\Pelkaro\\profiles\\main", "c:/users/a/pelkaro/profiles/main",
                          "C:\\Users\\A\\\\Pelkaro\\profiles\\.\\x\\..\\main\\", "C:/USERS/A/PELKARO/PROFILES/MAIN/"}) {
      EXPECT_EQ(shell::mutex_name(p), want) << p;
    }
    EXPECT_NE(shell::mutex_name("C:\\Users\\A\\Pelkaro\\profiles\\shop"), want);
    // Lowering ASCII letters alone would leave the Ä as it is and give a different hash.
    EXPECT_EQ(shell::mutex_name("C:\\Users\\Ä\\Pelkaro"), "Local\\Pelkaro-85f7001938e8f9c7");  // Unicode case
  }
  platform::ScopedOsKind os(platform::OsKind::other);
  const std::string want = "Local\\Pelkaro-478faa666227287e";
  // The same clean-up as above without lowering the case: the doubled slash, the dot, "x/.." and
  // the closing slash disappear.
  for (const char* p : {"/tmp/pelkaro/profiles/main", "/tmp//pelkaro/./profiles/x/../main/"})
    EXPECT_EQ(shell::mutex_name(p), want) << p;
  EXPECT_NE(shell::mutex_name("/tmp/Pelkaro/profiles/main"), want);  // case counts here
}

TEST(Instance, WindowsMutexIsHeldByTheFirstStartOnly) {
  platform::ScopedOsKind os(platform::OsKind::windows);
  platform::FakeWinFacade win;
  platform::set_win_facade(&win);
  EXPECT_EQ(shell::acquire("Local\\Pelkaro-a"), shell::FIRST);
  EXPECT_EQ(shell::acquire("Local\\Pelkaro-a"), shell::ALREADY);
  EXPECT_EQ(win.closed().size(), 1u);  // the second handle is closed at once, the first kept
  EXPECT_EQ(win.held(), std::set<std::string>{"Local\\Pelkaro-a"});
  EXPECT_EQ(shell::acquire("Local\\Pelkaro-b"), shell::FIRST);
  // A mutex that exists but may not be opened counts as a running owner, not as a failed check.
  win.denied.insert("Local\\Pelkaro-c");
  EXPECT_EQ(shell::acquire("Local\\Pelkaro-c"), shell::ALREADY);
  win.mutex_call_fails = true;
  EXPECT_EQ(shell::acquire("Local\\Pelkaro-d"), shell::UNAVAILABLE);
  // Closing the kept handle frees the name, so the next attempt wins again. The switch for failing
  // calls does not disturb the release.
  shell::release("Local\\Pelkaro-a");
  win.mutex_call_fails = false;
  EXPECT_EQ(shell::acquire("Local\\Pelkaro-a"), shell::FIRST);
  platform::set_win_facade(nullptr);

  platform::ScopedOsKind mac(platform::OsKind::mac);
  // The facade is already gone; the answer comes from the system check before any facade is asked
  // for.
  EXPECT_EQ(shell::acquire("Local\\Pelkaro-e"), shell::UNAVAILABLE);
}

TEST(Instance, FileLockIsHeldAgainstOtherHandlesAndProcesses) {
  TempDir tmp;
  auto run = tmp / "profile" / "run";
  // Neither "profile" nor "run" exists yet, so this also covers creating the folders.
  EXPECT_EQ(shell::acquire_mac(run), shell::FIRST);
  struct stat st {};
  ASSERT_EQ(::stat((run / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Refused within the same process as well, so the lock belongs to the open handle. A lock owned
  // by the process as a whole would be granted again here.
  EXPECT_EQ(shell::acquire_mac(run), shell::ALREADY);
  pid_t pid = ::fork();
  // The child reports through its exit status and leaves with _exit, so it neither runs the
  // remaining tests nor the parent's exit handlers.
  if (pid == 0) _exit(shell::acquire_mac(run) == shell::ALREADY ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // With a file in the folder's place the lock cannot even be tried, which must not look like
  // another owner.
  write_text_file(tmp / "blocked", "a file where the folder should be");
  EXPECT_EQ(shell::acquire_mac(tmp / "blocked" / "run"), shell::UNAVAILABLE);
}

TEST(Instance, OwnerRecordIsWrittenOverAndReadLeniently) {
  TempDir tmp;
  auto run = tmp / "run";
  // The old record is longer than the new one, so bytes left over from it would break the JSON
  // that is read back.
  write_text_file(run / "instance.json", R"({"pid": 1, "mode": "browser", "started": "old", "extra": [1,2,3,4,5,6,7,8]})");
  shell::write_owner(run, "window");
  EXPECT_EQ(std::filesystem::status(run / "instance.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto rec = shell::read_owner(run);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["pid"], ::getpid());
  EXPECT_EQ((*rec)["mode"], "window");
  EXPECT_TRUE(std::regex_match((*rec)["started"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  // Three fields exactly: "extra" from the old record is gone and nothing was merged.
  EXPECT_EQ(rec->size(), 3u);

  // Empty, cut off, an array, a bare string and plain text: the record must be a complete JSON
  // object, and anything else reads as absent without an exception.
  for (const char* bad : {"", "{\"pid\": 12", "[1, 2]", "\"text\"", "not json"}) {
    write_text_file(run / "instance.json", bad);
    EXPECT_FALSE(shell::read_owner(run)) << bad;
  }
  EXPECT_FALSE(shell::read_owner(tmp / "missing"));
}

TEST(Instance, FindWindowTakesTheFirstVisibleUnownedTitledWindowOfTheProcess) {
  FakeWindowTable t;
  // After the title the flags say visible, owned, minimised, fails when looked at, and can be
  // brought to the front.
  t.entries = {
      {1, 99, "ぺるかろ", true, false, false, false, true},              // other process
      {2, 42, "ぺるかろ", false, false, false, false, true},             // hidden
      {3, 42, "ぺるかろ", true, true, false, false, true},               // owned (a dialog)
      {4, 42, "ぺるかろ", true, false, false, true, true},               // cannot be looked at
      {5, 42, "Some other program", true, false, false, false, true},   // a reused process id
      {6, 42, "ぺるかろ［開発：main］", true, false, false, false, true},
      {7, 42, "ぺるかろ", true, false, false, false, true},
  };
  // For process 42, window 2 is hidden, 3 is owned, 4 throws and is skipped, and 5 lacks the mark.
  // Window 6 is the first to pass, so 7 is never reached.
  EXPECT_EQ(shell::find_window(42, t), 6u);
  // With an empty mark the title no longer counts, and window 5 is taken first.
  EXPECT_EQ(shell::find_window(42, t, ""), 5u);
  EXPECT_EQ(shell::find_window(99, t), 1u);
  EXPECT_FALSE(shell::find_window(7, t));
  // The mark is looked for in the first 512 characters of the title only.
  t.entries = {{8, 42, std::string(511, 'x') + "ぺるかろ", true, false, false, false, true}};
  // After 511 other characters the mark begins at the very last place that is read, so it is cut
  // off and not found.
  EXPECT_FALSE(shell::find_window(42, t));
}

TEST(Instance, BringToFrontRestoresOnlyAMinimisedWindow) {
  // The recorded calls matter as much as the result: a restore has to come before the request for
  // the front, and must be missing for a window that is not minimised.
  struct Case {
    bool minimised, front_ok;
    std::string_view result;
    std::vector<std::string> calls;
  } cases[] = {
      {true, true, shell::FRONT, {"restore:5", "front:5"}},
      {false, true, shell::FRONT, {"front:5"}},  // normal or maximised: no restore request
      {false, false, shell::NOT_FRONT, {"front:5"}},
  };
  for (const auto& c : cases) {
    FakeWindowTable t;
    t.entries = {{5, 42, "ぺるかろ", true, false, c.minimised, false, c.front_ok}};
    EXPECT_EQ(shell::bring_to_front(42, &t), c.result);
    EXPECT_EQ(t.calls, c.calls);
  }
  FakeWindowTable none;
  EXPECT_EQ(shell::bring_to_front(42, &none), shell::NOT_FOUND);
  // An empty list means no window, while a list that fails means the question could not be
  // answered; the two need different words.
  none.list_fails = true;
  EXPECT_EQ(shell::bring_to_front(42, &none), shell::UNAVAILABLE);

  platform::ScopedOsKind other(platform::OsKind::other);
  EXPECT_EQ(shell::bring_to_front(42, nullptr), shell::UNAVAILABLE);
  // The later override takes effect over the one for the other system, so from here a null table
  // leads to the facade's own windows.
  platform::ScopedOsKind win(platform::OsKind::windows);
  platform::FakeWinFacade facade;
  facade.table.entries = {{5, 42, "ぺるかろ", true, false, false, false, true}};
  platform::set_win_facade(&facade);
  EXPECT_EQ(shell::bring_to_front(42, nullptr), shell::FRONT);
  platform::set_win_facade(nullptr);
  EXPECT_EQ(shell::bring_to_front(42, nullptr), shell::UNAVAILABLE);  // this build's stand-in
}

TEST(Instance, MessageLines) {
  const std::string head = "  同じプロファイル（shop）のぺるかろがすでに動いています（pid=";
  // The lines are written out in full, which lets later tests build their expectations with
  // message() itself. An absent process id is shown as a word, not as 0.
  struct Case {
    std::string_view result;
    std::optional<long> pid;
    std::string line;
  } cases[] = {
      {shell::FRONT, 123, head + "123）。そのウィンドウを前に出して、この起動は終わります"},
      {shell::NOT_FRONT, 123,
       head + "123）。ウィンドウを前に出せなかったので、タスクバーから開いてください。この起動は終わります"},
      {shell::NOT_FOUND, std::nullopt,
       head + "不明）。ウィンドウが見つからないので（起動の途中か、ブラウザで開いています）、この起動は何も開かずに終わります"},
      {shell::UNAVAILABLE, 7, head + "7）。ウィンドウを前に出す処理が使えないので、この起動は何も開かずに終わります"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::message(c.result, "shop", c.pid), c.line);
}

TEST(Instance, FirstStartOwnsTheProfileAndRewritesAStaleRecord) {
  TempDir tmp;
  // AppPaths("shop") below is given no folder and takes its root from this variable; further down
  // a root is passed directly.
  ScopedEnv root("SORIMO_DATA_ROOT", tmp.path().string());
  core::AppPaths paths("shop");
  // A crashed owner left its record; its lock went with it.
  write_text_file(paths.run() / "instance.json", R"({"pid": 999999, "mode": "window", "started": "2020-01-01T00:00:00"})");
  std::vector<std::string> log;
  EXPECT_TRUE(shell::ensure_single(paths, "browser", [&](const std::string& l) { log.push_back(l); }));
  // Winning the profile is silent, even over the record of a process that is gone.
  EXPECT_TRUE(log.empty());
  auto rec = shell::read_owner(paths.run());
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["pid"], ::getpid());
  EXPECT_EQ((*rec)["mode"], "browser");
  // Another profile of the same root, and the same profile under another root, start beside it.
  EXPECT_TRUE(shell::ensure_single(core::AppPaths("other"), "window", [&](const std::string& l) { log.push_back(l); }));
  // The lock goes with the folder, not with the profile's name, so "shop" can be owned twice under
  // two roots.
  TempDir tmp2;
  EXPECT_TRUE(shell::ensure_single(core::AppPaths("shop", tmp2.path()), "window",
                                  [&](const std::string& l) { log.push_back(l); }));
  EXPECT_TRUE(log.empty());
}

TEST(Instance, LaterStartReadsTheOwnerAndRaisesItsWindow) {
  TempDir tmp;
  core::AppPaths paths("shop", tmp.path());
  std::filesystem::create_directories(paths.run());
  // The owner: another handle on the lock, as another process would hold it.
  auto owner = platform::file_lock().try_lock(paths.run() / "instance.lock");
  ASSERT_TRUE(owner);
  FakeWindowTable windows;
  // One minimised window, belonging to process 4242, so only a record with exactly that id can
  // lead to a raised window.
  windows.entries = {{9, 4242, "ぺるかろ［開発：shop］", true, false, true, false, true}};
  const std::string head = "  同じプロファイル（shop）のぺるかろがすでに動いています（pid=";
  const std::string unknown_tail =
      "不明）。ウィンドウが見つからないので（起動の途中か、ブラウザで開いています）、この起動は何も開かずに終わります";
  // The record for 4243 names browser mode, but there is no launch page in the folder, so the
  // window search runs and finds nothing. Ids that are zero, negative, text, a boolean or a
  // fraction count as unknown, and the line then shows no number.
  struct Case {
    std::optional<std::string> record;
    std::string line;
  } cases[] = {
      {R"({"pid": 4242, "mode": "window"})", head + "4242）。そのウィンドウを前に出して、この起動は終わります"},
      {R"({"pid": 4243, "mode": "browser"})",
       head + "4243）。ウィンドウが見つからないので（起動の途中か、ブラウザで開いています）、この起動は何も開かずに終わります"},
      {R"({"pid": 0})", head + unknown_tail},
      {R"({"pid": -5})", head + unknown_tail},
      {R"({"pid": "4242"})", head + unknown_tail},
      {R"({"pid": true})", head + unknown_tail},
      {R"({"pid": 4242.5})", head + unknown_tail},
      {R"({"mode": "window"})", head + unknown_tail},
      {R"({"pid": 42)", head + unknown_tail},  // still being written
      {std::nullopt, head + unknown_tail},
  };
  for (const auto& c : cases) {
    // Removed in each pass, so that the case without a record does not find the one from the case
    // before.
    std::filesystem::remove(paths.run() / "instance.json");
    if (c.record) write_text_file(paths.run() / "instance.json", *c.record);
    windows.calls.clear();
    std::vector<std::string> log;
    EXPECT_FALSE(shell::ensure_single(paths, "window", [&](const std::string& l) { log.push_back(l); }, &windows));
    EXPECT_EQ(log, std::vector<std::string>{c.line}) << c.record.value_or("(none)");
  }
  // Without a mode the owner is treated as one with a window, and the minimised window is first
  // restored and then brought forward.
  write_text_file(paths.run() / "instance.json", R"({"pid": 4242})");
  windows.calls.clear();
  EXPECT_FALSE(shell::ensure_single(paths, "window", [](const std::string&) {}, &windows));
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"restore:9", "front:9"}));
  // The refused start leaves the owner's record alone.
  EXPECT_EQ(sorimo_test::read_text(paths.run() / "instance.json"), R"({"pid": 4242})");
}

TEST(Instance, WindowsAndMacBranches) {
  TempDir tmp;
  core::AppPaths paths("shop", tmp.path());
  {
    platform::ScopedOsKind os(platform::OsKind::windows);
    platform::FakeWinFacade win;
    // The window carries this process's own id, because the first ensure_single call records that
    // id as the owner's.
    win.table.entries = {{3, static_cast<long>(::getpid()), "ぺるかろ", true, false, false, false, true}};
    platform::set_win_facade(&win);
    std::vector<std::string> log;
    auto logger = [&](const std::string& l) { log.push_back(l); };
    EXPECT_TRUE(shell::ensure_single(paths, "window", logger));
    EXPECT_EQ(win.held(), std::set<std::string>{shell::mutex_name(paths.profile_dir())});
    EXPECT_FALSE(shell::ensure_single(paths, "window", logger));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("そのウィンドウを前に出して"), std::string::npos);
    // The mutex is still held from above, yet the start is allowed: a check that cannot be made is
    // no refusal.
    win.mutex_call_fails = true;
    log.clear();
    EXPECT_TRUE(shell::ensure_single(paths, "window", logger));
    EXPECT_EQ(log, std::vector<std::string>{"  二重起動を確かめられませんでした（このまま起動します）"});
    platform::set_win_facade(nullptr);
  }
  platform::ScopedOsKind os(platform::OsKind::mac);
  std::vector<std::string> log;
  auto logger = [&](const std::string& l) { log.push_back(l); };
  // Wins although the Windows part already owned the same profile, since that part used the mutex
  // and never touched the lock file.
  EXPECT_TRUE(shell::ensure_single(paths, "window", logger));
  EXPECT_FALSE(shell::ensure_single(paths, "window", logger));
  // The second start is refused, but raising a window on the Mac answers UNAVAILABLE, and the line
  // says so along with the owner's id.
  EXPECT_EQ(log, std::vector<std::string>{shell::message(shell::UNAVAILABLE, "shop", ::getpid())});
  log.clear();
  // The helper writes a plain file at the path of the run folder, so the lock file below it cannot
  // be created.
  write_text_file(tmp / "file" / "profiles" / "blocked" / "run", "a file where the run folder should be");
  EXPECT_TRUE(shell::ensure_single(core::AppPaths("blocked", tmp.path() / "file"), "window", logger));
  EXPECT_EQ(log, std::vector<std::string>{"  二重起動を確かめられませんでした（このまま起動します）"});
}

namespace {

// The lines a $BROWSER script was started with, once there are at least `n` of them (empty when
// the launcher had not started it that often within a minute).
std::vector<std::string> opened_lines(const std::filesystem::path& record, size_t n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < end) {
    // The whole file is read again each time, so lines from the last look must not be counted
    // twice.
    lines.clear();
    std::istringstream in(sorimo_test::read_text(record));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // May return more than n lines; callers that need an exact number check the size themselves.
    if (lines.size() >= n) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace

// Real processes of the launcher in browser mode, without a display: the browser gets a page
// file readable by the owner alone, never the token; a second start of the profile opens that
// page again (the seller who closed the tab gets back in) and starts nothing; another profile
// starts beside.
TEST(Instance, SecondStartInBrowserModeOpensTheOwnersPageAgain) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "home");
  const auto record = tmp / "opened.txt";
  const auto script = tmp / "browser.sh";
  // All arguments go into one appended line, so the number of lines is the number of starts, and
  // an extra argument would show up beside the address.
  write_text_file(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::vector<std::string> env = {"SORIMO_DATA_ROOT=" + tmp.path().string(), "BROWSER=" + script.string(),
                                        "DISPLAY=", "SORIMO_PROFILE=", "HOME=" + (tmp / "home").string()};
  const std::string app = sorimo_test::run_app_path();
  int p1 = sorimo_test::free_port_now();
  sorimo_test::Child first({app, "--port", std::to_string(p1), "--profile", "shop"}, env, tmp / "first.out");
  // The address line shows that the owner has got as far as announcing its server, so the checks
  // of its page and port can begin.
  ASSERT_TRUE(first.wait_for_output("  http://127.0.0.1:" + std::to_string(p1) + "/\n")) << first.output();

  const auto run_dir = tmp / "profiles" / "shop" / "run";
  const auto page = run_dir / shell::LAUNCH_PAGE;
  auto lines = opened_lines(record, 1);
  ASSERT_EQ(lines.size(), 1u) << first.output();
  // The browser is given the address of the file, not the one of the server.
  EXPECT_EQ(lines[0], shell::file_address(page));
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(run_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The page sends the browser on to the tokened address, which the owner accepts; the token is
  // in no argument the browser was started with.
  std::smatch m;
  const std::string html = sorimo_test::read_text(page);
  // The first group is the port and the second the token, 32 letters, digits, underscores or
  // hyphens. Both are compared with the running owner below.
  ASSERT_TRUE(std::regex_search(html, m, std::regex("content=\"0;url=http://127\\.0\\.0\\.1:(\\d+)/\\?t=([A-Za-z0-9_-]{32})\"")))
      << html;
  EXPECT_EQ(m[1].str(), std::to_string(p1));
  const std::string token = m[2].str();
  EXPECT_EQ(lines[0].find(token), std::string::npos);
  EXPECT_EQ(first.output().find(token), std::string::npos);
  const std::string base = "http://127.0.0.1:" + std::to_string(p1);
  // The same request succeeds with the token and is turned away without it, so the token in the
  // page is the one the owner checks.
  EXPECT_EQ(core::http_get(base + "/api/credentials?t=" + token, {}, std::chrono::seconds(30)).status, 200);
  EXPECT_EQ(core::http_get(base + "/api/credentials", {}, std::chrono::seconds(30)).status, 401);

  // A port of its own, so that the second start can only be turned away because of the profile and
  // not because of a port clash.
  int p2 = sorimo_test::free_port_now();
  sorimo_test::Child second({app, "--port", std::to_string(p2), "--profile", "shop"}, env, tmp / "second.out");
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), 0);
  std::string out = second.output();
  // The line names the first process's id, which the second one can only have learned from the
  // owner record.
  EXPECT_NE(out.find(shell::message(shell::REOPENED, "shop", first.pid())), std::string::npos) << out;
  EXPECT_EQ(out.find("=== ぺるかろ ==="), std::string::npos) << out;  // no shell, no server
  EXPECT_EQ(out.find("プロファイル :"), std::string::npos) << out;
  lines = opened_lines(record, 2);
  ASSERT_EQ(lines.size(), 2u);
  // The page is opened again under the same address; no new page is made for the second start.
  EXPECT_EQ(lines[1], lines[0]);
  // Its lines land in the profile's log beside the first process's.
  std::string log = sorimo_test::read_text(tmp / "profiles" / "shop" / "logs" / "app.log");
  EXPECT_NE(log.find("すでに動いています（pid=" + std::to_string(first.pid()) + "）"), std::string::npos);
  // The log is shared by both processes, and neither of them may have written the token there.
  EXPECT_EQ(log.find(token), std::string::npos);

  int p3 = sorimo_test::free_port_now();
  sorimo_test::Child other({app, "--port", std::to_string(p3), "--profile", "other"}, env, tmp / "other.out");
  EXPECT_TRUE(other.wait_for_output("  http://127.0.0.1:" + std::to_string(p3) + "/\n")) << other.output();
  // Waiting for no time at all just asks whether the process has ended; false means that it is
  // still running.
  EXPECT_FALSE(first.wait_exit(std::chrono::milliseconds(0)));  // the owner still runs
}

// The owner's page is opened again only for an owner in browser mode; a new owner removes the
// page of an earlier one, whose token it does not accept.
TEST(Instance, LaunchPageIsReopenedOnlyForABrowserOwnerAndANewOwnerRemovesIt) {
  TempDir tmp;
  platform::ScopedOsKind os(platform::OsKind::other);
  core::AppPaths paths("shop", tmp.path());
  // A page left by an earlier owner, put in place before anybody holds the lock.
  write_text_file(paths.run() / shell::LAUNCH_PAGE, "old page");
  std::vector<std::string> opened;
  // Given to each call except the last, so no real browser is started and the addresses can be
  // counted.
  auto open = [&](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  std::vector<std::string> log;
  auto logger = [&](const std::string& l) { log.push_back(l); };
  ASSERT_TRUE(shell::ensure_single(paths, "browser", logger, nullptr, open));
  EXPECT_FALSE(std::filesystem::exists(paths.run() / shell::LAUNCH_PAGE));
  // Started, not listening yet: nothing to open.
  EXPECT_FALSE(shell::ensure_single(paths, "browser", logger, nullptr, open));
  // The record already says browser mode, but the old page was removed and no new one is written
  // yet, so the opener is not called.
  EXPECT_TRUE(opened.empty());
  shell::write_launch_page(paths.run(), "http://127.0.0.1:8765/?t=abc");
  // This start asks for window mode and still opens the page: the owner's recorded mode decides,
  // not that of the later start.
  EXPECT_FALSE(shell::ensure_single(paths, "window", logger, nullptr, open));
  ASSERT_EQ(opened, std::vector<std::string>{shell::file_address(paths.run() / shell::LAUNCH_PAGE)});
  EXPECT_EQ(log.back(), shell::message(shell::REOPENED, "shop", ::getpid()));
  // A window owner keeps its window, whatever page lies about.
  shell::write_owner(paths.run(), "window");
  EXPECT_FALSE(shell::ensure_single(paths, "browser", logger, nullptr, open));
  // Only the record was changed to window mode. The lock is still held and the page is still
  // there, so the unchanged count shows that the mode alone prevented the opening.
  EXPECT_EQ(opened.size(), 1u);
  // An opener that fails leaves the ordinary line.
  shell::write_owner(paths.run(), "browser");
  EXPECT_FALSE(shell::ensure_single(paths, "browser", logger, nullptr, [](const std::string&) { return false; }));
  // With the opener answering false, the window search decides the wording, so the line must not
  // claim that the page was opened.
  EXPECT_NE(log.back(), shell::message(shell::REOPENED, "shop", ::getpid()));
}
