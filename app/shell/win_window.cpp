/*
 * Places the window from the measured Windows monitors at launch and saves its place when it
 * closes. Both paths reach the system through display(), which throws when the functions are
 * absent; launch_placement and save_on_closing turn that into a fallback or a logged line. Monitor
 * rectangles are converted with one system-wide scale, while saving prefers the DPI of the window
 * itself. The saved record is consulted only when dpi_ok is true and at least one monitor was
 * measured.
 */
#include "app/shell/win_window.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "app/core/errors.hpp"

namespace shell {

using core::LogFn;
using core::OsError;
using core::paths;

namespace {

platform::DisplayFunctions& display() {
  auto* d = platform::win_facade().display();
  if (!d) throw OsError("モニターの関数がありません");
  return *d;
}

void say(const LogFn& log, const std::string& line) {
  if (log) {
    log(line);
  } else {
    std::cout << line << std::endl;
  }
}

Rect logical(const platform::WinRect& r, double scale) {
  return rect_to_logical(static_cast<double>(r.left), static_cast<double>(r.top), static_cast<double>(r.right),
                         static_cast<double>(r.bottom), scale);
}

std::string what_text(const std::exception& e) { return e.what(); }

}  // namespace

bool enable_dpi_awareness() {
  try {
    auto& d = display();
    d.set_process_dpi_aware();
    // Reads back the mode in force instead of relying on the call above, so a mode fixed earlier
    // is judged too; any other mode, per-monitor included, gives false.
    return d.thread_dpi_awareness() == platform::DPI_AWARENESS_SYSTEM_AWARE;
  } catch (...) {
    return false;
  }
}

double system_scale() {
  try {
    unsigned dpi = display().dpi_for_system();
    // 96 DPI is 100 percent, so 144 gives 1.5; a DPI of 0 counts as no answer.
    return dpi == 0 ? 1.0 : dpi / 96.0;
  } catch (...) {
    return 1.0;
  }
}

MonitorList list_monitors() {
  MonitorList out;
  out.scale = system_scale();
  auto& d = display();
  std::vector<platform::MonitorId> handles;
  for (platform::MonitorId h : d.enum_display_monitors()) {
    auto info = d.get_monitor_info(h);
    if (!info) continue;  // unreadable monitors are skipped
    out.monitors.push_back(Monitor{logical(info->monitor, out.scale), logical(info->work, out.scale),
                                   (info->flags & platform::MONITORINFOF_PRIMARY) != 0});
    // Kept in step with out.monitors, so an index found here names the same monitor there; a
    // skipped monitor must enter neither.
    handles.push_back(h);
  }
  if (auto cursor = d.get_cursor_pos()) {
    platform::MonitorId under = d.monitor_from_point(cursor->first, cursor->second, platform::MONITOR_DEFAULTTOPRIMARY);
    auto it = std::find(handles.begin(), handles.end(), under);
    // launch stays empty when the monitor under the cursor was skipped above.
    if (it != handles.end()) out.launch = out.monitors[static_cast<size_t>(it - handles.begin())];
  }
  return out;
}

std::optional<Rect> work_area(double scale) {
  try {
    auto r = display().system_work_area();
    if (!r) return std::nullopt;
    return logical(*r, scale);
  } catch (...) {
    return std::nullopt;
  }
}

std::pair<Placement, double> launch_placement(bool dpi_ok, const std::filesystem::path& saved_path,
                                              const LogFn& log) {
  double scale = 1.0;
  MonitorList list;
  try {
    list = list_monitors();
    scale = list.scale;
  } catch (const std::exception& e) {
    say(log, "  モニターを測れませんでした: " + what_text(e));
    list = MonitorList{};
  }
  // After a failed measurement scale is still 1.0, and the work area is asked for separately,
  // since it may be readable on its own.
  if (list.monitors.empty()) return {fallback_placement(work_area(scale)), scale};
  if (!dpi_ok) {
    // Positions measured in another coordinate system than the window's would be wrong: the
    // window system places the window, and the saved record is not read.
    Monitor on = list.monitors.front();
    // The monitor under the cursor wins, then the primary one, then the first listed.
    if (list.launch) {
      on = *list.launch;
    } else {
      auto primary = std::find_if(list.monitors.begin(), list.monitors.end(), [](const Monitor& m) { return m.primary; });
      if (primary != list.monitors.end()) on = *primary;
    }
    Placement p = first_launch_placement(on, PREFERRED, MIN_SIZE, MARGIN, "dpi_unknown");
    p.x.reset();
    p.y.reset();
    return {p, scale};
  }
  return {choose_placement(load_saved_text(saved_path), list.monitors, list.launch), scale};
}

void save_on_closing(platform::WindowId hwnd, const std::optional<std::filesystem::path>& target, const LogFn& log) {
  try {
    auto& d = display();
    bool zoomed = d.is_zoomed(hwnd);
    bool iconic = d.is_iconic(hwnd);
    Rect r;
    bool restore_max = false;
    if (zoomed || iconic) {
      // The normal position of the placement record: the window library's own restore bounds can
      // report the maximized size for a window that opened maximized and was never restored.
      auto wp = d.get_window_placement(hwnd);
      // Leaving without a write keeps the record of an earlier run.
      if (!wp) return;
      const auto& n = wp->normal_position;
      r = Rect{static_cast<int>(n.left), static_cast<int>(n.top), static_cast<int>(n.right - n.left),
               static_cast<int>(n.bottom - n.top)};
      if (auto info = d.get_monitor_info(d.monitor_from_window(hwnd, platform::MONITOR_DEFAULTTONEAREST))) {
        // Windows gives the normal position in workspace coordinates, which start at the work
        // area: under a 40-pixel taskbar along the top, y 60 there is 100 on the screen.
        r = workspace_to_screen(r, static_cast<int>(info->monitor.left), static_cast<int>(info->monitor.top),
                                static_cast<int>(info->work.left), static_cast<int>(info->work.top));
      } else {
        throw OsError("ウィンドウのモニターを読めません");
      }
      // Set for a minimized window that would come back maximized.
      restore_max = (wp->flags & platform::WPF_RESTORETOMAXIMIZED) != 0;
    } else {
      auto wr = d.get_window_rect(hwnd);
      if (!wr) return;
      r = Rect{static_cast<int>(wr->left), static_cast<int>(wr->top), static_cast<int>(wr->right - wr->left),
               static_cast<int>(wr->bottom - wr->top)};
    }
    unsigned dpi = d.dpi_for_window(hwnd);
    double scale = dpi ? dpi / 96.0 : system_scale();
    auto record = capture_placement(r.x, r.y, r.w, r.h, scale, zoomed, iconic, restore_max, local_time_text());
    if (!record) return;
    save_atomic(target ? *target : paths().window_state(), *record);
  } catch (const std::exception& e) {
    // The log callback may throw as well, and that must not reach the code that is closing the
    // window.
    try {
      say(log, "  ウィンドウの大きさと位置を保存できませんでした: " + what_text(e));
    } catch (...) {
    }
  }
}

}  // namespace shell
