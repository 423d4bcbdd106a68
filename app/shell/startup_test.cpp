#include "app/shell/startup.hpp"
#include "app/shell/window_geometry.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "app/core/errors.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/os_kind.hpp"
#include "app/platform/process_runner.hpp"
#include "app/platform/win_facade.hpp"
#include "tests/support/test_env.hpp"

using sorimo_test::ScopedEnv;

using sorimo_test::hold_block;

TEST(Startup, MacHookRewritesTheArguments) {
  using V = std::vector<std::string>;
  struct Case {
    V in, out;
  } cases[] = {
      {{}, {"--window"}},
      {{"-psn_0_12345"}, {"--window"}},
      {{"--no-window"}, {}},
      {{"--no-window", "--profile", "x", "--no-window"}, {"--profile", "x", "--no-window"}},
      {{"-psn_0_1", "--no-window", "-psn_0_2"}, {}},
      {{"--window", "--port", "9000"}, {"--window", "--port", "9000"}},
      {{"--port", "9000", "--window"}, {"--port", "9000", "--window"}},
      {{"--profile", "shop"}, {"--window", "--profile", "shop"}},
      {{"-psn_", "--profile", "-psn_x"}, {"--window", "--profile"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::rthook_mac_args(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Startup, ProfileComesFromOptionThenEnvironmentThenMain) {
  struct Case {
    std::optional<std::string> option, env;
    std::string profile;
  } cases[] = {
      {std::nullopt, std::nullopt, "main"},
      {"", std::nullopt, "main"},
      {"", "shop", "shop"},
      {"   ", "  shop  ", "shop"},
      {std::nullopt, "\u3000", "main"},
      {"second", "shop", "second"},
      {" second ", std::nullopt, "second"},
      {"第二店舗", std::nullopt, "第二店舗"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("SORIMO_PROFILE", c.env);
    EXPECT_EQ(shell::fix_profile(c.option), c.profile) << c.option.value_or("(none)") << "/" << c.env.value_or("-");
    EXPECT_STREQ(std::getenv("SORIMO_PROFILE"), c.profile.c_str());
  }
}

TEST(Startup, FreePortSkipsHeldPortsAndFallsBackToTheWantedOne) {
  auto one = hold_block(1);
  ASSERT_FALSE(one.empty());
  int p = one[0]->port();
  EXPECT_FALSE(shell::_can_bind(p));
  EXPECT_TRUE(shell::_can_bind(p + 1));
  EXPECT_EQ(shell::free_port(p), p + 1);
  EXPECT_EQ(shell::pick_port(p), p + 1);

  auto block = hold_block(shell::PORT_TRIES);
  ASSERT_FALSE(block.empty());
  int base = block[0]->port();
  EXPECT_EQ(shell::free_port(base), base);  // all 20 held: the wanted port, which will fail later
  EXPECT_EQ(shell::free_port(base, shell::PORT_TRIES + 1), base + shell::PORT_TRIES);

  for (int bad : {0, -1, 65536, 70000}) EXPECT_FALSE(shell::_can_bind(bad)) << bad;
  EXPECT_EQ(shell::free_port(65530, 20, [](int port) { return port == 65535; }), 65535);
}

// The previous run ended while the window still had connections open: the system closed them
// from the server's side, and they wait in TIME_WAIT on the port. The server can bind the port
// again, so the next start keeps it (the page's address, and an unfinished link's port, stay).
TEST(Startup, ConnectionsOfAnEndedRunDoNotMoveThePort) {
  auto block = hold_block(1);
  ASSERT_FALSE(block.empty());
  int port = block[0]->port();
  block.clear();
  int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 1), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int conn = ::accept(srv, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  EXPECT_FALSE(shell::_can_bind(port));  // still listening
  ::close(conn);  // the server's side closes first, as when its process ends
  ::close(srv);
  char c;
  EXPECT_EQ(::read(client, &c, 1), 0);  // the end reached the client
  ::close(client);
  EXPECT_TRUE(shell::_can_bind(port));
  EXPECT_EQ(shell::free_port(port), port);
}

TEST(Startup, PortOfAnUnfinishedLinkComesFirstAndItsErrorsAreLogged) {
  std::vector<std::string> log;
  auto logger = [&](const std::string& l) { log.push_back(l); };
  auto busy_until_9002 = [](int port) { return port >= 9002; };
  int asked = 0;
  auto pending = [&](const shell::CanBind& can_bind) -> std::optional<int> {
    ++asked;
    EXPECT_FALSE(can_bind(9000));  // it is handed the same bind test
    return 4711;
  };
  EXPECT_EQ(shell::pick_port(9000, pending, logger, busy_until_9002), 4711);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(shell::pick_port(9000, [](const shell::CanBind&) { return std::optional<int>(); }, logger, busy_until_9002),
            9002);
  EXPECT_EQ(shell::pick_port(9000, {}, logger, busy_until_9002), 9002);
  EXPECT_TRUE(log.empty());

  auto broken = [](const shell::CanBind&) -> std::optional<int> { throw core::OsError("record unreadable"); };
  EXPECT_EQ(shell::pick_port(9000, broken, logger, busy_until_9002), 9002);
  EXPECT_EQ(log, std::vector<std::string>{"  連携の途中の記録を読めませんでした: OSError"});
}

TEST(Startup, WaitForTheServerChecks200TimesFiftyMillisecondsApart) {
  platform::FakeClock clock;
  platform::ScopedClock use(&clock);
  auto t0 = clock.monotonic();
  EXPECT_FALSE(shell::wait_started([] { return false; }));
  EXPECT_EQ(clock.monotonic() - t0, std::chrono::seconds(10));

  int checks = 0;
  t0 = clock.monotonic();
  EXPECT_TRUE(shell::wait_started([&] { return ++checks == 4; }));
  EXPECT_EQ(clock.monotonic() - t0, std::chrono::milliseconds(150));

  // A listener that reports its failure ends the wait at the next check.
  int reports = 0;
  t0 = clock.monotonic();
  EXPECT_FALSE(shell::wait_started([] { return false; }, [&] { return ++reports == 3; }));
  EXPECT_EQ(clock.monotonic() - t0, std::chrono::milliseconds(100));
}

TEST(Startup, FailureReportOnEachSystem) {
  const std::string msg = R"(起動に失敗しました。

RuntimeError: "quoted" \back\slash' end)";
  const std::optional<std::filesystem::path> log = std::filesystem::path("/data/ぺるかろ/logs/app.log");
  const std::string dialog = msg + "\n\n詳しい記録:\n/data/ぺるかろ/logs/app.log";
  EXPECT_EQ(shell::die_text(msg, log), dialog);
  EXPECT_EQ(shell::die_text(msg, std::nullopt), msg);

  {  // Mac: the text is the script's argument, untouched by quoting.
    platform::ScopedOsKind os(platform::OsKind::mac);
    platform::FakeProcessRunner runner;
    runner.answer({1, {}, "execution error", false});  // a failing alert is ignored
    platform::set_process_runner(&runner);
    sorimo_test::CaptureStdout out;
    shell::die(msg, log);
    platform::set_process_runner(nullptr);
    std::vector<std::vector<std::string>> want = {
        {"osascript", "-e", "on run argv", "-e", "display alert \"ぺるかろ\" message (item 1 of argv) as critical", "-e",
         "end run", dialog}};
    EXPECT_EQ(runner.calls(), want);
    EXPECT_EQ(out.text(), msg + "\n");
  }
  {  // Windows: a stop-icon message box with OK only.
    platform::ScopedOsKind os(platform::OsKind::windows);
    platform::FakeWinFacade facade;
    platform::set_win_facade(&facade);
    sorimo_test::CaptureStdout out;
    shell::die(msg, std::nullopt);
    facade.box_fails = true;
    shell::die("二度目", log);  // a failing box is ignored
    platform::set_win_facade(nullptr);
    ASSERT_EQ(facade.boxes().size(), 1u);
    EXPECT_EQ(facade.boxes()[0].text, msg);
    EXPECT_EQ(facade.boxes()[0].title, "ぺるかろ");
    EXPECT_EQ(facade.boxes()[0].style, 16u);
  }
  {  // Elsewhere: no dialog; the console and the log get the message and the log path.
    platform::ScopedOsKind os(platform::OsKind::other);
    platform::FakeProcessRunner runner;
    platform::set_process_runner(&runner);
    sorimo_test::CaptureStdout out;
    shell::die(msg, log);
    platform::set_process_runner(nullptr);
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_EQ(out.text(), dialog + "\n");
  }
}

namespace {

std::vector<std::string> child_env(const sorimo_test::TempDir& tmp, bool display) {
  std::filesystem::create_directories(tmp / "home" / ".cache");
  std::vector<std::string> env = {"SORIMO_DATA_ROOT=" + tmp.path().string(), "BROWSER=true", "SORIMO_PROFILE=",
                                  "HOME=" + (tmp / "home").string(),
                                  "XDG_CACHE_HOME=" + (tmp / "home" / ".cache").string()};
  if (!display) env.push_back("DISPLAY=");
  return env;
}

}  // namespace

// Every port from the wanted one upwards is held: the server cannot start, and after the wait the
// failure is reported with the log path; the process ends normally without opening a window.
TEST(Startup, WindowModeWithEveryCandidatePortHeldReportsTheServerFailure) {
  auto block = hold_block(shell::PORT_TRIES);
  ASSERT_FALSE(block.empty());
  int base = block[0]->port();
  sorimo_test::TempDir tmp;
  sorimo_test::Child app({sorimo_test::run_app_path(), "--window", "--port", std::to_string(base), "--profile", "w"},
                         child_env(tmp, false), tmp / "out");
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0) << app.output();
  std::string out = app.output();
  auto log = tmp / "profiles" / "w" / "logs" / "app.log";
  EXPECT_NE(out.find("サーバーを起動できませんでした。\n\n詳しい記録:\n" + log.string()), std::string::npos) << out;
  EXPECT_EQ(out.find("ではなく"), std::string::npos) << out;  // the wanted port itself was tried
  EXPECT_EQ(out.find("ウィンドウを開きます"), std::string::npos) << out;
}

// A profile name that could leave the data root is refused first, in one line, before the log,
// the single-instance check or the server have run.
TEST(Startup, RefusedProfileEndsAtTheFirstStep) {
  sorimo_test::TempDir tmp;
  sorimo_test::Child app({sorimo_test::run_app_path(), "--profile", "../x"}, child_env(tmp, false), tmp / "out");
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 1) << app.output();
  EXPECT_EQ(app.output(),
            "  プロファイル「../x」は使えません: プロファイル名に使えない文字が含まれています（/ \\ : .. "
            "や制御文字は使えません）。\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / "profiles"));
}

#ifdef SORIMO_HAVE_X11
#include <X11/Xlib.h>

#include "app/shell/instance.hpp"

namespace {

// Asks the launcher's window to close, as the window manager's close button does.
bool close_window_of(pid_t pid) {
  auto windows = platform::x11_window_functions();
  if (!windows) return false;
  auto w = shell::find_window(pid, *windows);
  if (!w) return false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(*w);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", 0);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", 0));
  ev.xclient.data.l[1] = CurrentTime;
  int sent = XSendEvent(d, static_cast<Window>(*w), 0, NoEventMask, &ev);
  XCloseDisplay(d);
  return sent != 0;
}

}  // namespace

// The wanted port is held: the server takes the next one and the log names both; the window shows
// the page, a second start of the profile raises it, and closing the window ends the process.
TEST(Startup, WindowModeShowsThePageAndClosingTheWindowEndsTheProcess) {
  SORIMO_NEED_DISPLAY();
  auto held = hold_block(1);
  ASSERT_FALSE(held.empty());
  int want = held[0]->port();
  sorimo_test::TempDir tmp;
  const auto env = child_env(tmp, true);
  const std::string app = sorimo_test::run_app_path();
  sorimo_test::Child first({app, "--window", "--port", std::to_string(want), "--profile", "w"}, env, tmp / "first");
  ASSERT_TRUE(first.wait_for_output("  ページを表示しました", std::chrono::seconds(90))) << first.output();
  std::string out = first.output();
  const std::string port = std::to_string(want + 1);
  EXPECT_NE(out.find("  ポート " + std::to_string(want) + " ではなく " + port + " で起動します"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  ウィンドウを開きます: http://127.0.0.1:" + port + "/\n"), std::string::npos) << out;
  // No saved placement yet: the first-launch rule on the measured monitor.
  EXPECT_NE(out.find("  ウィンドウ: first "), std::string::npos) << out;
  EXPECT_EQ(out.find("ページを読み込めませんでした"), std::string::npos) << out;

  sorimo_test::Child second({app, "--window", "--profile", "w"}, env, tmp / "second");
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_NE(second.output().find(shell::message(shell::FRONT, "w", first.pid())), std::string::npos)
      << second.output();

  ASSERT_TRUE(close_window_of(first.pid()));
  EXPECT_EQ(first.wait_exit(std::chrono::seconds(30)), 0) << first.output();
  EXPECT_NE(first.output().find("  終了しました\n"), std::string::npos) << first.output();
  // Closing saved the window's placement for the next launch.
  EXPECT_TRUE(shell::parse_saved(shell::load_saved_text(tmp / "profiles" / "w" / "window.json")));
}
#endif
