/*
 * Checks the steps around a launch: rewriting arguments, choosing the profile and the port,
 * waiting for the server and reporting a failed start. The port tests hold real loopback sockets
 * where the true bind test matters and pass in a lambda elsewhere. Waiting runs on a fake clock,
 * and the failure report on a set system kind with a fake process runner or Windows facade. These
 * fakes are installed through global pointers, so each must be taken out again before it goes out
 * of scope.
 */
#include "app/core/startup.hpp"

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

namespace {

// A listening socket on 127.0.0.1 (port 0: any free port), closed at the end.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      // Tells ok() of the failure and keeps the destructor from closing the descriptor a second
      // time.
      fd_ = -1;
      return;
    }
    // The number is read back from the socket because with port 0 the system chooses it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  HeldPort(const HeldPort&) = delete;
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// `n` consecutive held ports followed by one free port; empty when no such block was found.
std::vector<std::unique_ptr<HeldPort>> hold_block(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The upper limit leaves room for the block and the free port behind it below 65536.
    int base = std::uniform_int_distribution<int>(20000, 60000)(rng);
    std::vector<std::unique_ptr<HeldPort>> held;
    bool ok = true;
    // The first port that cannot be held ends the loop; leaving the attempt destroys `held` and
    // frees the ports taken so far.
    for (int p = base; p < base + n && ok; ++p) {
      held.push_back(std::make_unique<HeldPort>(p));
      ok = held.back()->ok();
    }
    // Callers count on the port right behind the block being free. The sockets stay open for as
    // long as the returned vector lives.
    if (ok && core::_can_bind(base + n)) return held;
  }
  return {};
}

}  // namespace

TEST(Startup, MacHookRewritesTheArguments) {
  using V = std::vector<std::string>;
  // The rows fix these rules: arguments starting with -psn_ go wherever they stand, even in the
  // place of an option's value. After that a leading --no-window is removed, once, and no --window
  // is added. Otherwise --window goes in front unless it is already somewhere in the list.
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
  for (const auto& c : cases) EXPECT_EQ(core::rthook_mac_args(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Startup, ProfileComesFromOptionThenEnvironmentThenMain) {
  // Surrounding blanks are trimmed, and a name of blanks alone counts as not given, the
  // ideographic space U+3000 included, so the next source is asked.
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
    EXPECT_EQ(core::fix_profile(c.option), c.profile) << c.option.value_or("(none)") << "/" << c.env.value_or("-");
    // The chosen name must also be written back to the environment, trimmed or defaulted, not just
    // returned.
    EXPECT_STREQ(std::getenv("SORIMO_PROFILE"), c.profile.c_str());
  }
}

TEST(Startup, FreePortSkipsHeldPortsAndFallsBackToTheWantedOne) {
  auto one = hold_block(1);
  ASSERT_FALSE(one.empty());
  int p = one[0]->port();
  EXPECT_FALSE(core::_can_bind(p));
  EXPECT_TRUE(core::_can_bind(p + 1));
  EXPECT_EQ(core::free_port(p), p + 1);
  EXPECT_EQ(core::pick_port(p), p + 1);

  auto block = hold_block(core::PORT_TRIES);
  ASSERT_FALSE(block.empty());
  int base = block[0]->port();
  EXPECT_EQ(core::free_port(base), base);  // all 20 held: the wanted port, which will fail later
  // One try more than the block is long reaches the free port that hold_block made sure of.
  EXPECT_EQ(core::free_port(base, core::PORT_TRIES + 1), base + core::PORT_TRIES);

  for (int bad : {0, -1, 65536, 70000}) EXPECT_FALSE(core::_can_bind(bad)) << bad;
  // Twenty tries from 65530 would run past the last valid port; the lambda accepts just 65535, the
  // sixth candidate.
  EXPECT_EQ(core::free_port(65530, 20, [](int port) { return port == 65535; }), 65535);
}

TEST(Startup, PortOfAnUnfinishedLinkComesFirstAndItsErrorsAreLogged) {
  std::vector<std::string> log;
  auto logger = [&](const std::string& l) { log.push_back(l); };
  // Stands in for the real bind test, so the search from 9000 ends at 9002 whatever is in use on
  // the machine.
  auto busy_until_9002 = [](int port) { return port >= 9002; };
  int asked = 0;
  auto pending = [&](const core::CanBind& can_bind) -> std::optional<int> {
    ++asked;
    EXPECT_FALSE(can_bind(9000));  // it is handed the same bind test
    return 4711;
  };
  // 4711 is returned although busy_until_9002 would refuse it: the port of a pending link is taken
  // as it is.
  EXPECT_EQ(core::pick_port(9000, pending, logger, busy_until_9002), 4711);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(core::pick_port(9000, [](const core::CanBind&) { return std::optional<int>(); }, logger, busy_until_9002),
            9002);
  // An empty function means there is no link to ask about, and the search starts at once.
  EXPECT_EQ(core::pick_port(9000, {}, logger, busy_until_9002), 9002);
  EXPECT_TRUE(log.empty());

  auto broken = [](const core::CanBind&) -> std::optional<int> { throw core::OsError("record unreadable"); };
  EXPECT_EQ(core::pick_port(9000, broken, logger, busy_until_9002), 9002);
  // The log line names the kind of error but not its message, "record unreadable", and the search
  // still goes on to 9002.
  EXPECT_EQ(log, std::vector<std::string>{"  連携の途中の記録を読めませんでした: OSError"});
}

TEST(Startup, WaitForTheServerChecks200TimesFiftyMillisecondsApart) {
  platform::FakeClock clock;
  platform::ScopedClock use(&clock);
  auto t0 = clock.monotonic();
  EXPECT_FALSE(core::wait_started([] { return false; }));
  // 200 checks at 50 ms each make 10 s, passed on the fake clock alone.
  EXPECT_EQ(clock.monotonic() - t0, std::chrono::seconds(10));

  int checks = 0;
  t0 = clock.monotonic();
  EXPECT_TRUE(core::wait_started([&] { return ++checks == 4; }));
  // Success on the fourth check comes after three pauses, 3 x 50 ms, so there is none before the
  // first check or after the last.
  EXPECT_EQ(clock.monotonic() - t0, std::chrono::milliseconds(150));
}

TEST(Startup, FailureReportOnEachSystem) {
  // Quotes, a backslash and line breaks are in the message because they would break a script that
  // had the text pasted into it.
  const std::string msg = R"(起動に失敗しました。

RuntimeError: "quoted" \back\slash' end)";
  const std::optional<std::filesystem::path> log = std::filesystem::path("/data/ぺるかろ/logs/app.log");
  const std::string dialog = msg + "\n\n詳しい記録:\n/data/ぺるかろ/logs/app.log";
  EXPECT_EQ(core::die_text(msg, log), dialog);
  EXPECT_EQ(core::die_text(msg, std::nullopt), msg);

  {  // Mac: the text is the script's argument, untouched by quoting.
    platform::ScopedOsKind os(platform::OsKind::mac);
    platform::FakeProcessRunner runner;
    runner.answer({1, {}, "execution error", false});  // a failing alert is ignored
    platform::set_process_runner(&runner);
    sorimo_test::CaptureStdout out;
    core::die(msg, log);
    // The runner is a local of this block, so the global pointer must be reset before the block
    // ends.
    platform::set_process_runner(nullptr);
    std::vector<std::vector<std::string>> want = {
        {"osascript", "-e", "on run argv", "-e", "display alert \"ぺるかろ\" message (item 1 of argv) as critical", "-e",
         "end run", dialog}};
    EXPECT_EQ(runner.calls(), want);
    // On the Mac the console gets the bare message; the log path appears only in the alert.
    EXPECT_EQ(out.text(), msg + "\n");
  }
  {  // Windows: a stop-icon message box with OK only.
    platform::ScopedOsKind os(platform::OsKind::windows);
    platform::FakeWinFacade facade;
    platform::set_win_facade(&facade);
    sorimo_test::CaptureStdout out;
    core::die(msg, std::nullopt);
    facade.box_fails = true;
    core::die("二度目", log);  // a failing box is ignored
    platform::set_win_facade(nullptr);
    // One box after two calls: the failing one is not recorded, and die returned normally from it.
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
    core::die(msg, log);
    platform::set_process_runner(nullptr);
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_EQ(out.text(), dialog + "\n");
  }
}
