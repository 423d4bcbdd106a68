#include "app/shell/window_launch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#ifdef SORIMO_HAVE_XRANDR
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gtk/gtk.h>
#endif

#include "tests/support/test_env.hpp"

using shell::Placement;

namespace {

platform::ScreenMonitor screen(platform::ScreenRect b, platform::ScreenRect w, bool primary) { return {b, w, primary}; }

}  // namespace

// The host's measured monitors go through the same rules; the state at closing comes back as the
// next launch's placement.
TEST(WindowLaunch, HostScreensAndClosingStateRoundTrip) {
  sorimo_test::TempDir tmp;
  auto saved = tmp / "window.json";
  platform::FakeWindowHost host;
  EXPECT_EQ(shell::host_launch_placement(host, saved).first,
            (Placement{std::nullopt, std::nullopt, 1000, 540, true, {200, 100}, "fallback"}));

  host.measured = platform::Screens{{screen({0, 0, 1920, 1080}, {0, 27, 1920, 1053}, true),
                                     screen({1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, false)},
                                    1,
                                    2.0};
  auto [p, scale] = shell::host_launch_placement(host, saved);
  EXPECT_EQ(scale, 2.0);
  EXPECT_EQ(p, (Placement{1936, 62, 1248, 900, true, {1000, 600}, "first"}));

  // Closing while minimised from a maximized state, at scale 2: the logical values come back unchanged.
  host.state = platform::WindowState{{2000, 30, 1101, 701}, false, true, true, 2.0};
  shell::save_host_state(host, saved);
  auto record = nlohmann::json::parse(sorimo_test::read_text(saved));
  EXPECT_EQ(record["scale"], 2.0);
  std::tie(p, scale) = shell::host_launch_placement(host, saved);
  EXPECT_EQ(p, (Placement{2000, 30, 1101, 701, true, {1000, 600}, "restored"}));

  // The monitor on the right is gone: the window comes back centred on the primary one.
  host.measured->monitors.pop_back();
  host.measured->launch.reset();
  std::tie(p, scale) = shell::host_launch_placement(host, saved);
  EXPECT_EQ(p, (Placement{409, 203, 1101, 701, true, {1000, 600}, "offscreen"}));

  // Nothing usable to save (no window any more): the previous file stays.
  std::string before = sorimo_test::read_text(saved);
  host.state.reset();
  shell::save_host_state(host, saved);
  host.state = platform::WindowState{{0, 0, 0, 0}, false, false, false, 1.0};
  shell::save_host_state(host, saved);
  EXPECT_EQ(sorimo_test::read_text(saved), before);
}

#ifdef SORIMO_HAVE_XRANDR
namespace {

// Declares one monitor of 1920 x 1080 at the left of a wider X screen: the area right of it
// stands for a monitor that has been taken away. The connection stays open for the test's life,
// so that the server keeps the declaration.
struct OneMonitor {
  Display* dpy = nullptr;
  bool ok = false;
  OneMonitor() {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    Window root = DefaultRootWindow(dpy);
    XRRScreenResources* res = XRRGetScreenResources(dpy, root);
    if (!res || res->noutput < 1) return;
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 1);
    m->name = XInternAtom(dpy, "LEFT", False);
    m->primary = True;
    m->x = 0;
    m->y = 0;
    m->width = 1920;
    m->height = 1080;
    m->mwidth = 510;
    m->mheight = 290;
    m->outputs[0] = res->outputs[0];
    XRRSetMonitor(dpy, root, m);
    XSync(dpy, False);
    XRRFreeMonitors(m);
    XRRFreeScreenResources(res);
    int n = 0;
    XRRMonitorInfo* now = XRRGetMonitors(dpy, root, False, &n);
    ok = n == 1 && now[0].width == 1920;
    XRRFreeMonitors(now);
  }
  ~OneMonitor() {
    if (dpy) XCloseDisplay(dpy);
  }
};

struct Mapped {
  platform::WindowHost* host;
  int x = -1, y = -1, w = 0, h = 0;
};

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* m = static_cast<Mapped*>(data);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  gdk_window_get_origin(gdk, &m->x, &m->y);
  m->w = gdk_window_get_width(gdk);
  m->h = gdk_window_get_height(gdk);
  m->host->close();
  return FALSE;
}

}  // namespace
#endif

// The real window on an X server: a record saved on a monitor that is gone opens centred on the
// monitor that is there, at the saved size, and closing saves where it is now.
TEST(WindowLaunch, GtkWindowOpensAtThePlacementAndSavesOnClosing) {
#if !defined(SORIMO_HAVE_WEBKIT) || !defined(SORIMO_HAVE_XRANDR)
  GTEST_SKIP() << "built without WebKitGTK or XRandR";
#else
  SORIMO_NEED_DISPLAY("-screen 0 2944x1080x24", true);
  sorimo_test::TempDir tmp;
  sorimo_test::ScopedEnv home("HOME", tmp.path().string());
  sorimo_test::ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").string());
  sorimo_test::ScopedEnv data("XDG_DATA_HOME", (tmp / "data").string());
  OneMonitor layout;
  ASSERT_TRUE(layout.ok);
  auto saved = tmp / "window.json";
  std::ofstream(saved) << R"({"v":1,"x":2100,"y":100,"width":1200,"height":700,"maximized":false})";

  auto host = platform::make_window_host();
  auto [p, scale] = shell::host_launch_placement(*host, saved);
  ASSERT_EQ(p, (Placement{360, 190, 1200, 700, false, {1000, 600}, "offscreen"}));

  platform::WindowSpec spec;
  spec.title = "ぺるかろ［配置の試験］";
  spec.url = "about:blank";
  spec.width = p.width;
  spec.height = p.height;
  spec.x = p.x;
  spec.y = p.y;
  spec.maximized = p.maximized;
  spec.min_width = p.min_size.width;
  spec.min_height = p.min_size.height;
  spec.data_dir = tmp / "webview";
  spec.on_closing = [&] { shell::save_host_state(*host, saved); };
  host->create(spec);

  Mapped mapped{host.get()};
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(t->data));
    if (title && spec.title == title) g_signal_connect(t->data, "map-event", G_CALLBACK(on_map), &mapped);
  }
  g_list_free(tops);

  // A window that never maps must not hang the test.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> timed_out{false};
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
      timed_out = true;
      host->close();
    }
  });
  host->run();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();

  EXPECT_FALSE(timed_out);
  EXPECT_EQ(mapped.x, 360);
  EXPECT_EQ(mapped.y, 190);
  EXPECT_EQ(mapped.w, 1200);
  EXPECT_EQ(mapped.h, 700);
  auto record = shell::parse_saved(shell::load_saved_text(saved));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["x"], 360);
  EXPECT_EQ((*record)["y"], 190);
  EXPECT_EQ((*record)["width"], 1200);
  EXPECT_EQ((*record)["height"], 700);
  EXPECT_EQ((*record)["maximized"], false);
#endif
}
