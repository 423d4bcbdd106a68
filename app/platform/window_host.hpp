// Window seam: the one top-level web-view window that shows the application's page, with the
// global settings the launcher applies before the first window exists. GTK 3 + WebKitGTK here;
// the Windows and Mac hosts are stand-ins; a fake records everything for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What the window is created with. Sizes and positions are logical pixels.
struct WindowSpec {
  std::string title;
  std::string url;
  int width = 1000;
  int height = 600;
  std::optional<int> x;  // both absent: the window system chooses the position
  std::optional<int> y;
  bool maximized = false;
  int min_width = 0;
  int min_height = 0;
  bool text_select = true;
  std::filesystem::path icon;      // empty or missing file: no icon
  std::filesystem::path data_dir;  // the web view's storage and cache; empty: the library's default
  // Runs on the event-loop thread while the window closes (before it is gone).
  std::function<void()> on_closing;
};

// A rectangle of the screen in logical pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct ScreenMonitor {
  ScreenRect bounds;
  ScreenRect work;  // without panels and docks
  bool primary = false;
};

// The monitors as the window system reports them, in its order.
struct Screens {
  std::vector<ScreenMonitor> monitors;
  std::optional<size_t> launch;  // the monitor under the mouse pointer
  double scale = 1.0;            // physical pixels per logical pixel
};

// The window's state while it closes: the rectangle it takes when restored (logical pixels),
// whether it is maximized or minimised now, and whether it was maximized when it was minimised.
struct WindowState {
  ScreenRect restore;
  bool maximized = false;
  bool minimised = false;
  bool restore_maximized = false;
  double scale = 1.0;
};

// Receives an address that leaves the page; answers whether something opened it.
using LinkFn = std::function<bool(const std::string& url)>;

class WindowHost {
 public:
  // Global settings every host knows.
  static constexpr std::string_view FILE_URLS = "file_urls";            // file addresses may load
  static constexpr std::string_view EXTERNAL_LINKS = "external_links";  // off-origin links go out

  virtual ~WindowHost() = default;
  // Changes a global setting before create(); false when this host does not know the name.
  virtual bool set_option(std::string_view name, bool on) = 0;
  // Where an address that leaves the page's origin goes while EXTERNAL_LINKS is on.
  virtual void set_link_opener(LinkFn fn) = 0;
  // Creates and shows the window; throws platform::OsError when no window can be made here.
  virtual void create(const WindowSpec& spec) = 0;
  // Runs the event loop on the calling (main) thread until the window has been closed.
  virtual void run() = 0;
  // Closes the window as the user would (the closing event runs); callable from any thread.
  virtual void close() = 0;
  // The monitors, measured before create(); absent when this host cannot measure them.
  virtual std::optional<Screens> screens() { return std::nullopt; }
  // The window's state; meaningful while the window exists (in the closing event), else absent.
  virtual std::optional<WindowState> window_state() const { return std::nullopt; }
  // The system's handle of the window (the HWND on Windows); 0 when there is none.
  virtual std::uintptr_t native_handle() const { return 0; }
};

// The host of the running system (GTK when the program holds the GTK toolkit, else a host that
// cannot open windows; the Windows and Mac stand-ins when the OS kind says so).
std::unique_ptr<WindowHost> make_window_host();

// The GTK toolkit: the window host and what the self-check probes of GTK and WebKitGTK. Only the
// programs that open a window or test it hold it (the application, the window's own tests): its
// source registers it as the program starts, so that every other program starts without loading
// the GTK and WebKitGTK libraries. Null in a program without it.
struct GuiToolkit {
  std::unique_ptr<WindowHost> (*make_host)();
  bool (*open_display)();        // GTK initialised on a display (once; later calls say the same)
  bool (*make_window)();         // a top-level window made and destroyed
  int (*web_view_major)();       // WebKitGTK's major version
  bool (*web_view_settings)();   // WebKitGTK's settings made and released
};
void register_gui_toolkit(const GuiToolkit* kit);
const GuiToolkit* gui_toolkit();

// A host that opens nothing: create() throws platform::OsError naming `why`.
std::unique_ptr<WindowHost> make_unavailable_host(std::string why);

// Records options, the WindowSpec and the calls; run() returns once close() was called (or at once
// when `close_on_run` is set), running the closing event first.
class FakeWindowHost final : public WindowHost {
 public:
  bool set_option(std::string_view name, bool on) override;
  void set_link_opener(LinkFn fn) override;
  void create(const WindowSpec& spec) override;
  void run() override;
  void close() override;
  std::optional<Screens> screens() override;
  std::optional<WindowState> window_state() const override;

  // What screens() and window_state() answer.
  std::optional<Screens> measured;
  std::optional<WindowState> state;

  // Names this fake pretends to know (default: both global settings).
  std::vector<std::string> known = {std::string(FILE_URLS), std::string(EXTERNAL_LINKS)};
  bool close_on_run = true;

  std::optional<bool> option(std::string_view name) const;
  std::optional<WindowSpec> spec() const;
  // What a link that leaves the page would do now (false without an opener).
  bool follow_external(const std::string& url) const;
  bool created() const;
  bool ran() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, bool>> options_;
  LinkFn opener_;
  std::optional<WindowSpec> spec_;
  bool ran_ = false;
  bool closed_ = false;
};

}  // namespace platform
