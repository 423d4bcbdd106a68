/*
 * Checks the window hosts from three sides: the options and refusals of the hosts picked per
 * system, the closing event of the fake host, and a real page in a GTK window. The last test needs
 * WebKitGTK and a display. It runs a local HTTP server on one thread and a watchdog on another
 * while the window loop runs on the test's own thread. The page scripts drive it: each navigation
 * ends up either in the server's request list or in the link opener's list, and the second address
 * handed out closes the window.
 */
#include "app/platform/window_host.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "app/platform/errors.hpp"
#include "app/platform/os_kind.hpp"
#include "tests/support/test_env.hpp"

using sorimo_test::ScopedEnv;
using sorimo_test::TempDir;

TEST(Window, HostsKnowTheGlobalSettingsAndStandInsOpenNothing) {
  for (auto os : {platform::OsKind::windows, platform::OsKind::mac, platform::OsKind::other}) {
    platform::ScopedOsKind kind(os);
    auto host = platform::make_window_host();
    EXPECT_TRUE(host->set_option(platform::WindowHost::FILE_URLS, false));
    EXPECT_TRUE(host->set_option(platform::WindowHost::EXTERNAL_LINKS, true));
    EXPECT_FALSE(host->set_option("zoom_level", true));
    // Only the windows and mac kinds are expected to throw; for the other kind the test stops at
    // the options and creates no window.
    if (os != platform::OsKind::other) {
      EXPECT_THROW(host->create({}), platform::OsError);
    }
  }
}

TEST(Window, FakeHostRunsTheClosingEventWhenClosed) {
  platform::FakeWindowHost host;
  // With close_on_run off, the close comes from the other thread. It may arrive before run() has
  // started, so a close that is early must still end run().
  host.close_on_run = false;
  int closing = 0;
  platform::WindowSpec spec;
  spec.url = "http://127.0.0.1:1/?t=x";
  spec.on_closing = [&] { ++closing; };
  host.create(spec);
  std::thread closer([&] { host.close(); });
  host.run();
  closer.join();
  EXPECT_EQ(closing, 1);
  EXPECT_EQ(host.spec()->url, spec.url);
}

// The real window: the page loads from a local server, a page of the same origin asked for in a
// new window opens in the same view, a file address is refused, and addresses of other origins are
// handed to the link opener instead of being loaded.
TEST(Window, GtkHostLoadsThePageAndHandsForeignAddressesOut) {
#ifndef SORIMO_HAVE_WEBKIT
  GTEST_SKIP() << "built without WebKitGTK";
#endif
  SORIMO_NEED_DISPLAY();
  TempDir tmp;
  // Home and the XDG folders point into the temporary folder, so what the web view stores there
  // goes away with the test.
  ScopedEnv home("HOME", tmp.path().string());
  ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").string());
  ScopedEnv data("XDG_DATA_HOME", (tmp / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (tmp / "config").string());

  httplib::Server server;
  std::mutex mu;
  std::vector<std::string> seen;
  int port = 0;
  auto page = [&](const std::string& script) {
    return "<!doctype html><html><body><p>ぺるかろ</p><script>window.addEventListener('load', function () {" +
           script + "});</script></body></html>";
  };
  // Handlers run on the server's own threads, hence the lock around seen. The port is captured by
  // reference because it is known only after binding, which happens before serving starts.
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      if (req.path != "/favicon.ico") seen.push_back(req.target);
    }
    if (req.path == "/") {
      // Both file addresses must be refused for the test to go on: had one replaced the page, its
      // timer would be gone and /second would not be requested.
      res.set_content(page("window.open('file:///etc/hostname'); location.href = 'file:///etc/hostname';"
                           "setTimeout(function () { window.open('/second'); }, 300);"),
                      "text/html; charset=utf-8");
    } else if (req.path == "/second") {
      res.set_content(page("window.open('https://example.invalid/help?x=1');"
                           "location.href = 'http://localhost:" +
                           std::to_string(port) + "/foreign';"),
                      "text/html; charset=utf-8");
    } else {
      res.status = 404;
    }
  });
  port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  auto host = platform::make_window_host();
  ASSERT_TRUE(host->set_option(platform::WindowHost::FILE_URLS, false));
  ASSERT_TRUE(host->set_option(platform::WindowHost::EXTERNAL_LINKS, true));
  std::vector<std::string> handed;
  host->set_link_opener([&](const std::string& url) {
    handed.push_back(url);
    if (handed.size() == 2) host->close();
    return true;
  });
  int closing = 0;
  platform::WindowSpec spec;
  spec.title = "ぺるかろ［試験］";
  spec.url = "http://127.0.0.1:" + std::to_string(port) + "/?t=TOKEN-123";
  spec.width = 900;
  spec.height = 600;
  spec.min_width = 400;
  spec.min_height = 300;
  spec.data_dir = tmp / "webview";
  spec.on_closing = [&] { ++closing; };

  // A stuck page must not hang the test.
  std::mutex wmu;
  std::condition_variable wcv;
  bool done = false;
  std::atomic<bool> timed_out{false};
  std::thread watchdog([&] {
    std::unique_lock lock(wmu);
    // Gives false only when 90 seconds pass with done still unset; a normal end wakes it through
    // wcv.
    if (!wcv.wait_for(lock, std::chrono::seconds(90), [&] { return done; })) {
      timed_out = true;
      host->close();
    }
  });

  sorimo_test::CaptureStdout out;
  host->create(spec);
  host->run();
  {
    // Set under the lock, so the change cannot fall between the watchdog's check and its going to
    // sleep.
    std::lock_guard lock(wmu);
    done = true;
  }
  wcv.notify_all();
  watchdog.join();
  server.stop();
  serving.join();

  EXPECT_FALSE(timed_out);
  EXPECT_EQ(closing, 1);
  // The two addresses may be handed over in either order; sorted, "http:" comes before "https:".
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{"http://localhost:" + std::to_string(port) + "/foreign",
                                              "https://example.invalid/help?x=1"}));
  std::lock_guard lock(mu);
  // The exact list also shows that each page was requested once and that /foreign was not loaded.
  EXPECT_EQ(seen, (std::vector<std::string>{"/?t=TOKEN-123", "/second"}));
  EXPECT_NE(out.text().find("  ページを表示しました"), std::string::npos);
  EXPECT_EQ(out.text().find("TOKEN-123"), std::string::npos);
}
