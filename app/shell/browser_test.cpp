/*
 * Checks which addresses may be handed to the system browser and the pieces that apply that rule:
 * the guarded opener, its installation on the shared browser operations, the window settings and
 * the launch page. Most tests put a Recorder behind the code under test, so they see exactly which
 * addresses got through and can choose the answer that comes back. The process runner, the Windows
 * facade and the kind of operating system are replaced through global seams, and the pointers are
 * reset before the local fakes go away. Expectations about the development relay are computed from
 * core::IS_RELEASE, so the same tests hold in both kinds of build.
 */
#include "app/shell/browser.hpp"

#include <gtest/gtest.h>

#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/platform/os_kind.hpp"
#include "app/platform/process_runner.hpp"
#include "app/platform/win_facade.hpp"
#include "app/platform/window_host.hpp"
#include "tests/support/test_env.hpp"

using sorimo_test::ScopedEnv;

namespace {

// The closure from fn() keeps a pointer to this object, so a Recorder has to outlive the openers
// built from it and stay where it is. The answer is read at call time and can be changed after
// wrapping.
struct Recorder {
  std::vector<std::string> urls;
  bool answer = true;
  shell::OpenFn fn() {
    return [this](const std::string& u) {
      urls.push_back(u);
      return answer;
    };
  }
};

}  // namespace

TEST(Browser, ExternalOkAcceptsOnlyCleanHttpsAddresses) {
  // A relay set in the surrounding environment could make an http address acceptable in a
  // development build, so the variable is cleared before the plain https rule is checked.
  ScopedEnv relay("PELKARO_RELAY_URL", std::nullopt);
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://example.com/", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"HtTpS://x", true},
      {"https://例え.jp/パス?q=値", true},
      {"https://", true},
      {"http://example.com/", false},
      {"http://127.0.0.1:8765/", false},
      {"", false},
      {"https:/x", false},
      {" https://x", false},
      {"https://a b", false},
      {"https://a\tb", false},
      {"https://a\nb", false},
      {"https://a\rb", false},
      {"https://a\x7f", false},
      {"https://a\x01", false},
      {std::string("https://a\0b", 11), false},
      {"https://a\u3000b", false},  // ideographic space
      {"https://a\u00a0b", false},  // no-break space
      {"https://a\u0085b", false},  // next line
      {"https://a\u2028b", false},  // line separator
      {"https://a\xff", false},     // not UTF-8
      {"file:///etc/passwd", false},
      {"FILE:///C:/Windows", false},
      {"search-ms:query=x", false},
      {"javascript:alert(1)", false},
      {"\\\\server\\share", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::external_ok(c.url), c.ok) << c.url;
}

TEST(Browser, LoopbackRelayIsAcceptedOnlyInDevelopmentBuilds) {
  ScopedEnv relay("PELKARO_RELAY_URL", "http://127.0.0.1:9911/");
  struct Case {
    std::string url;
    bool dev_ok;
  } cases[] = {
      {"http://127.0.0.1:9911/start?x=1", true},
      {"http://127.0.0.1:9911/", true},
      {"http://127.0.0.1:99110/", false},
      {"http://127.0.0.1:9912/", false},
      {"HTTP://127.0.0.1:9911/start", false},  // the relay prefix is compared exactly
      {"http://localhost:9911/", false},
  };
  // A release build reports no prefix even though the variable is set, which is why every case
  // below is expected to fail there.
  if (core::IS_RELEASE) {
    EXPECT_FALSE(shell::_dev_relay_prefix());
  } else {
    EXPECT_EQ(shell::_dev_relay_prefix(), "http://127.0.0.1:9911/");
  }
  for (const auto& c : cases) EXPECT_EQ(shell::external_ok(c.url), c.dev_ok && !core::IS_RELEASE) << c.url;

  // An https relay yields no prefix; its addresses already pass the general rule and need no
  // exception.
  ScopedEnv other("PELKARO_RELAY_URL", "https://relay.example.com");
  EXPECT_FALSE(shell::_dev_relay_prefix());
  ScopedEnv local("PELKARO_RELAY_URL", "http://localhost:7000");
  EXPECT_EQ(shell::external_ok("http://localhost:7000/x"), !core::IS_RELEASE);
}

TEST(Browser, SchemeOfNamesOnlyTheScheme) {
  const std::string unknown = "形の分からない行き先";
  // A scheme is shown only when it starts with a letter and has at most 20 characters before the
  // colon; otherwise the fixed wording appears, so no part of an odd address reaches a log.
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"file:///secret/share", "file:"},
      {"search-ms:query=x", "search-ms:"},
      {"ms-settings:", "ms-settings:"},
      {"a+b.c-d:rest", "a+b.c-d:"},
      {"a1234567890123456789:x", "a1234567890123456789:"},  // letter and 19 more
      {"a12345678901234567890:x", unknown},                 // letter and 20 more
      {"1abc:x", unknown},
      {"://x", unknown},
      {"noscheme", unknown},
      {"", unknown},
      {"ä:x", unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::_scheme_of(c.url), c.shown) << c.url;
}

TEST(Browser, GuardRefusesWithoutOpeningAndLogsTheSchemeOnly) {
  Recorder inner;
  std::vector<std::string> log;
  shell::Opener g = shell::guard_opener(inner.fn(), [&](const std::string& l) { log.push_back(l); });
  EXPECT_TRUE(g.pelkaro_guard);

  EXPECT_FALSE(g("file://server/secret-share/passwords.txt"));
  EXPECT_FALSE(g("http://example.com/"));
  EXPECT_FALSE(g("weird stuff"));
  EXPECT_TRUE(inner.urls.empty());
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "  https 以外の行き先は開きませんでした（file:）");
  EXPECT_EQ(log[1], "  https 以外の行き先は開きませんでした（http:）");
  EXPECT_EQ(log[2], "  https 以外の行き先は開きませんでした（形の分からない行き先）");

  EXPECT_TRUE(g("https://example.com/a"));
  // The guard passes the opener's own false on, so a false result does not tell a refusal from a
  // failed opening. The recorded addresses do.
  inner.answer = false;
  EXPECT_FALSE(g("https://example.com/b"));
  EXPECT_EQ(inner.urls, (std::vector<std::string>{"https://example.com/a", "https://example.com/b"}));
  // The wrapped opener stays reachable.
  EXPECT_FALSE(g.inner("file:///x"));
  // The false just above is the recorder's answer, still set to false. The recorded address is
  // what proves that the inner opener skips the check.
  EXPECT_EQ(inner.urls.back(), "file:///x");

  // Without a callback the refusal is printed.
  sorimo_test::CaptureStdout out;
  shell::Opener quiet = shell::guard_opener(inner.fn());
  EXPECT_FALSE(quiet("search-ms:query=x"));
  EXPECT_EQ(out.text(), "  https 以外の行き先は開きませんでした（search-ms:）\n");
}

TEST(Browser, InstallingTheGuardTwiceWrapsEachPresentOperationOnce) {
  // One recorder for each operation, so that an address sent through the wrong one would show up.
  Recorder open, tab;
  shell::BrowserOpener b;
  b.set(shell::BrowserOpener::open_op, {open.fn(), false, {}});
  b.set(shell::BrowserOpener::new_tab_op, {tab.fn(), false, {}});
  std::vector<std::string> log;
  auto logger = [&](const std::string& l) { log.push_back(l); };
  shell::install_browser_guard(b, logger);
  shell::install_browser_guard(b, logger);

  EXPECT_FALSE(b.get(shell::BrowserOpener::new_window_op).call);  // missing stays missing
  for (auto op : {shell::BrowserOpener::open_op, shell::BrowserOpener::new_tab_op}) {
    shell::Opener o = b.get(op);
    EXPECT_TRUE(o.pelkaro_guard);
    // Wrapped once: the inner operation is the original, which opens anything.
    EXPECT_TRUE(o.inner("file:///direct"));
  }
  EXPECT_EQ(open.urls, std::vector<std::string>{"file:///direct"});
  EXPECT_FALSE(b.open("file:///x"));
  // This operation was never set, so even an https address gives false. No guard is reached
  // either, which is why the log at the end holds only the file: line.
  EXPECT_FALSE(b.open_new("https://x"));
  EXPECT_TRUE(b.open_new_tab("https://example.com/"));
  EXPECT_EQ(tab.urls, (std::vector<std::string>{"file:///direct", "https://example.com/"}));
  EXPECT_EQ(log, std::vector<std::string>{"  https 以外の行き先は開きませんでした（file:）"});
}

TEST(Browser, SystemOpenerHandsTheAddressAsOneArgument) {
  // Blanks, a semicolon, $( ) and & would be split or run by a shell, so the address must arrive
  // whole as one argument. It is also plain http: system_open does not apply the https rule, that
  // is left to the guard.
  const std::string url = "http://127.0.0.1:8765/?t=a b;$(rm -rf x)&y=1";
  // BROWSER is a colon-separated list. "firefox --new-tab %s:chromium" gives firefox, --new-tab
  // and the address, and only when that fails chromium and the address. An entry without %s gets
  // the address appended, even a path containing a blank; a blank value counts as unset, and the
  // Mac ignores the variable.
  struct Case {
    platform::OsKind os;
    std::optional<std::string> browser_var;
    bool spawn_ok;
    std::vector<std::vector<std::string>> calls;
    bool result;
  } cases[] = {
      {platform::OsKind::other, std::nullopt, true, {{"xdg-open", url}}, true},
      {platform::OsKind::other, "  ", true, {{"xdg-open", url}}, true},
      {platform::OsKind::other, "/opt/my browser/run", true, {{"/opt/my browser/run", url}}, true},
      {platform::OsKind::other, "firefox --new-tab %s:chromium", true, {{"firefox", "--new-tab", url}}, true},
      {platform::OsKind::other,
       "firefox --new-tab %s:chromium",
       false,
       {{"firefox", "--new-tab", url}, {"chromium", url}},
       false},
      {platform::OsKind::mac, "ignored", true, {{"open", url}}, true},
  };
  for (const auto& c : cases) {
    platform::ScopedOsKind os(c.os);
    ScopedEnv var("BROWSER", c.browser_var);
    platform::FakeProcessRunner runner;
    // The same answer serves each call, so with a failure both entries of the list are tried and
    // the result is false.
    runner.answer({c.spawn_ok ? 0 : 1, {}, {}, false});
    platform::set_process_runner(&runner);
    EXPECT_EQ(shell::system_open(url), c.result);
    EXPECT_EQ(runner.calls(), c.calls) << c.browser_var.value_or("(unset)");
    // The runner is local to this pass of the loop, so the global pointer is cleared before it is
    // destroyed.
    platform::set_process_runner(nullptr);
  }
  platform::ScopedOsKind win(platform::OsKind::windows);
  platform::FakeWinFacade facade;
  platform::set_win_facade(&facade);
  EXPECT_TRUE(shell::system_open(url));
  EXPECT_EQ(facade.opened(), std::vector<std::string>{url});
  platform::set_win_facade(nullptr);
}

TEST(Browser, HardenedWindowRefusesFilesAndSendsLinksThroughTheGuardedOpener) {
  Recorder sys;
  // This object is shared by the whole process, so all three operations are set afresh to an
  // unguarded recorder before the guard is installed.
  auto& b = shell::browser();
  for (auto op : {shell::BrowserOpener::open_op, shell::BrowserOpener::new_window_op, shell::BrowserOpener::new_tab_op})
    b.set(op, {sys.fn(), false, {}});
  platform::FakeWindowHost host;
  std::vector<std::string> log;
  shell::harden_window(host, [&](const std::string& l) { log.push_back(l); });
  // The guard goes on after the window was hardened, and a link followed later is still refused
  // with a single log line.
  shell::install_browser_guard(b, [&](const std::string& l) { log.push_back(l); });

  EXPECT_EQ(host.option(platform::WindowHost::FILE_URLS), false);
  EXPECT_EQ(host.option(platform::WindowHost::EXTERNAL_LINKS), true);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(host.follow_external("https://example.com/help"));
  EXPECT_FALSE(host.follow_external("smb://server/share"));
  EXPECT_EQ(sys.urls, std::vector<std::string>{"https://example.com/help"});
  EXPECT_EQ(log, std::vector<std::string>{"  https 以外の行き先は開きませんでした（smb:）"});

  // A window library without these settings: one line each, and start-up goes on.
  platform::FakeWindowHost old;
  old.known.clear();
  log.clear();
  shell::harden_window(old, [&](const std::string& l) { log.push_back(l); });
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("file_urls"), std::string::npos);
  EXPECT_NE(log[1].find("external_links"), std::string::npos);
  EXPECT_NE(log[1].find("版を確かめて"), std::string::npos);
}

// The launch page: the escaped address in the refresh and the link, written over an earlier page,
// opened by its file address (blanks and Japanese escaped); a folder that cannot be made opens
// nothing and logs the kind only.
TEST(Browser, LaunchPageSendsTheBrowserOnAndIsOpenedByItsFileAddress) {
  sorimo_test::TempDir tmp;
  // The folder does not exist yet, so the call has to create it as well.
  const auto run = tmp / "店 の run";
  Recorder rec;
  ASSERT_TRUE(shell::open_launch_page(run, "http://127.0.0.1:8765/?t=a&b", rec.fn()));
  // The quote must become &quot;, or it would end the attribute early. Writing a second page into
  // the same folder shows that it replaces the first: port 8765 is gone afterwards.
  ASSERT_TRUE(shell::open_launch_page(run, "http://127.0.0.1:8766/?t=x\"y", rec.fn()));
  const std::string html = sorimo_test::read_text(run / shell::LAUNCH_PAGE);
  EXPECT_NE(html.find("content=\"0;url=http://127.0.0.1:8766/?t=x&quot;y\""), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"http://127.0.0.1:8766/?t=x&quot;y\">"), std::string::npos) << html;
  EXPECT_EQ(html.find("8765"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(run / "open.html.tmp"));
  // The blank becomes %20 and each Japanese character its three UTF-8 bytes, %E5%BA%97 for the
  // first. The temporary folder's own path is used unescaped, so it must hold plain characters
  // only.
  const std::string want = "file://" + tmp.path().string() + "/%E5%BA%97%20%E3%81%AE%20run/open.html";
  EXPECT_EQ(rec.urls, (std::vector<std::string>{want, want}));

  sorimo_test::CaptureStdout out;
  std::vector<std::string> log;
  sorimo_test::TempDir other;
  // A plain file where a parent folder is needed makes creating "run" fail.
  std::ofstream(other / "file") << "x";
  EXPECT_FALSE(shell::open_launch_page(other / "file" / "run", "http://127.0.0.1:1/?t=secret", rec.fn(),
                                      [&](const std::string& l) { log.push_back(l); }));
  EXPECT_EQ(rec.urls.size(), 2u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "  ブラウザを開けませんでした（起動用のページを書けません: OSError）");
}
