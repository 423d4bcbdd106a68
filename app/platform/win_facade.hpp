// The Windows facilities the start-up needs, behind one facade: named mutexes, the message box,
// the shell's opener, the top-level window functions and the monitor and DPI functions. On this machine the facade is a stand-in
// that offers none of them, except the window functions, which X11 answers in the same shape.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

using WindowId = std::uintptr_t;

// What finding and raising another process's window needs (EnumWindows and friends on Windows).
// Every call but top_level concerns one window and throws when that window cannot be looked at.
class WindowFunctions {
 public:
  virtual ~WindowFunctions() = default;
  // The top-level windows in enumeration order; throws when they cannot be listed.
  virtual std::vector<WindowId> top_level() = 0;
  virtual long process_id(WindowId w) = 0;
  virtual bool visible(WindowId w) = 0;
  virtual bool has_owner(WindowId w) = 0;
  // At most `max_chars` characters of the title, UTF-8.
  virtual std::string title(WindowId w, size_t max_chars) = 0;
  virtual bool minimised(WindowId w) = 0;
  // Asks the window to restore itself, the way the taskbar button does (posted, not waited for).
  virtual void restore(WindowId w) = 0;
  // Brings the window to the foreground; false when the system refused.
  virtual bool to_front(WindowId w) = 0;
};

// The X11 window functions of the display named by DISPLAY; nullptr when there is no display or
// the build has no X11.
std::unique_ptr<WindowFunctions> x11_window_functions();

// A scripted table of windows; records restore and to_front calls as "restore:{id}", "front:{id}".
class FakeWindowTable final : public WindowFunctions {
 public:
  struct Entry {
    WindowId id = 0;
    long pid = 0;
    std::string title;
    bool visible = true;
    bool owned = false;
    bool minimised = false;
    bool broken = false;    // every question about it throws
    bool front_ok = true;   // to_front answer
  };
  std::vector<Entry> entries;
  bool list_fails = false;

  std::vector<WindowId> top_level() override;
  long process_id(WindowId w) override;
  bool visible(WindowId w) override;
  bool has_owner(WindowId w) override;
  std::string title(WindowId w, size_t max_chars) override;
  bool minimised(WindowId w) override;
  void restore(WindowId w) override;
  bool to_front(WindowId w) override;
  std::vector<std::string> calls;

 private:
  const Entry& at(WindowId w) const;
};

// A Windows RECT: physical pixels, right and bottom exclusive.
struct WinRect {
  long left = 0;
  long top = 0;
  long right = 0;
  long bottom = 0;
};

inline constexpr unsigned long MONITORINFOF_PRIMARY = 1;
inline constexpr unsigned long MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr unsigned long MONITOR_DEFAULTTONEAREST = 2;
inline constexpr unsigned WPF_RESTORETOMAXIMIZED = 2;
inline constexpr unsigned SPI_GETWORKAREA = 48;
inline constexpr int DPI_AWARENESS_SYSTEM_AWARE = 1;

// MONITORINFO as Windows defines it (the size member aside).
struct MonitorInfo {
  WinRect monitor;
  WinRect work;
  unsigned long flags = 0;
};

// WINDOWPLACEMENT: flags, show command and the normal (restore) position, which Windows measures
// from the top-left of the monitor's work area.
struct WindowPlacement {
  unsigned flags = 0;
  unsigned show_cmd = 0;
  WinRect normal_position;
};

using MonitorId = std::uintptr_t;

// The monitor, DPI and window-placement functions the window's size and place need. Each call
// answers the way the Windows function does: a failed call gives nullopt, 0 or false; a function
// this Windows lacks throws.
class DisplayFunctions {
 public:
  virtual ~DisplayFunctions() = default;
  virtual bool set_process_dpi_aware() = 0;  // SetProcessDPIAware
  // GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()).
  virtual int thread_dpi_awareness() = 0;
  virtual unsigned dpi_for_system() = 0;  // GetDpiForSystem; 0 on failure
  // EnumDisplayMonitors in enumeration order; throws when the enumeration fails.
  virtual std::vector<MonitorId> enum_display_monitors() = 0;
  virtual std::optional<MonitorInfo> get_monitor_info(MonitorId m) = 0;  // GetMonitorInfoW
  virtual std::optional<std::pair<long, long>> get_cursor_pos() = 0;      // GetCursorPos
  virtual MonitorId monitor_from_point(long x, long y, unsigned long flags) = 0;
  virtual std::optional<WinRect> system_work_area() = 0;  // SystemParametersInfoW(SPI_GETWORKAREA)
  virtual bool is_zoomed(WindowId w) = 0;
  virtual bool is_iconic(WindowId w) = 0;
  virtual std::optional<WindowPlacement> get_window_placement(WindowId w) = 0;
  virtual MonitorId monitor_from_window(WindowId w, unsigned long flags) = 0;
  virtual std::optional<WinRect> get_window_rect(WindowId w) = 0;
  virtual unsigned dpi_for_window(WindowId w) = 0;  // GetDpiForWindow; 0 on failure
};

// Scripted monitors, DPI, cursor and windows.
class FakeDisplay final : public DisplayFunctions {
 public:
  struct Screen {
    MonitorId id = 0;
    MonitorInfo info;
    bool info_fails = false;
  };
  struct Window {
    WindowId id = 0;
    bool zoomed = false;
    bool iconic = false;
    std::optional<WindowPlacement> placement;
    std::optional<WinRect> rect;
    MonitorId monitor = 0;
    unsigned dpi = 96;
  };
  bool dpi_functions_missing = false;
  bool dpi_aware_ok = true;
  int awareness = DPI_AWARENESS_SYSTEM_AWARE;
  unsigned system_dpi = 96;
  std::vector<Screen> screens;
  bool enum_fails = false;
  std::optional<std::pair<long, long>> cursor;
  std::optional<WinRect> work_area;
  std::vector<Window> windows;

  bool set_process_dpi_aware() override;
  int thread_dpi_awareness() override;
  unsigned dpi_for_system() override { return system_dpi; }
  std::vector<MonitorId> enum_display_monitors() override;
  std::optional<MonitorInfo> get_monitor_info(MonitorId m) override;
  std::optional<std::pair<long, long>> get_cursor_pos() override { return cursor; }
  MonitorId monitor_from_point(long x, long y, unsigned long flags) override;
  std::optional<WinRect> system_work_area() override { return work_area; }
  bool is_zoomed(WindowId w) override;
  bool is_iconic(WindowId w) override;
  std::optional<WindowPlacement> get_window_placement(WindowId w) override;
  MonitorId monitor_from_window(WindowId w, unsigned long flags) override;
  std::optional<WinRect> get_window_rect(WindowId w) override;
  unsigned dpi_for_window(WindowId w) override;

 private:
  const Window* window(WindowId w) const;
};

// The answer of "clear the last error, create or open the named mutex, read the last error".
struct MutexAnswer {
  bool failed = false;         // the call itself failed
  std::uintptr_t handle = 0;   // 0: no handle
  unsigned long last_error = 0;
};

class WinFacade {
 public:
  virtual ~WinFacade() = default;
  // CreateMutexW without initial ownership, between SetLastError(0) and GetLastError().
  virtual MutexAnswer create_mutex(const std::string& name) = 0;
  virtual void close_handle(std::uintptr_t handle) = 0;
  // MessageBoxW without owner; throws when there is no message box.
  virtual int message_box(const std::string& text, const std::string& title, unsigned style) = 0;
  // ShellExecuteW "open" of an address; false when it could not be opened.
  virtual bool shell_open(const std::string& url) = 0;
  // The system's window functions, or nullptr.
  virtual WindowFunctions* windows() = 0;
  // The monitor and DPI functions, or nullptr when this system has none.
  virtual DisplayFunctions* display() { return nullptr; }
};

// The facade of this build (a stand-in offering nothing unless a test installed another).
WinFacade& win_facade();
void set_win_facade(WinFacade* f);  // nullptr restores the real one; tests only

// Mutexes by name, message boxes and opened addresses recorded; its window functions are `table`.
class FakeWinFacade final : public WinFacade {
 public:
  MutexAnswer create_mutex(const std::string& name) override;
  void close_handle(std::uintptr_t handle) override;
  int message_box(const std::string& text, const std::string& title, unsigned style) override;
  bool shell_open(const std::string& url) override;
  WindowFunctions* windows() override { return &table; }
  DisplayFunctions* display() override { return &screen; }

  struct Box {
    std::string text;
    std::string title;
    unsigned style;
  };
  bool mutex_call_fails = false;
  std::set<std::string> denied;  // names another user's process holds (no handle, access denied)
  bool box_fails = false;
  FakeWindowTable table;
  FakeDisplay screen;

  std::set<std::string> held() const;
  std::vector<Box> boxes() const;
  std::vector<std::string> opened() const;
  std::vector<std::uintptr_t> closed() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::uintptr_t>> handles_;  // open handles and their names
  std::uintptr_t next_ = 100;
  std::vector<Box> boxes_;
  std::vector<std::string> opened_;
  std::vector<std::uintptr_t> closed_;
};

}  // namespace platform
