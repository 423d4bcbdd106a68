// The window's size and place on Windows: measures monitors, work areas, the scale and the
// monitor under the cursor through the Windows facade, turns them into the launch placement, and
// at closing saves the restore rectangle and maximized state to window.json. Window mode only.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/config.hpp"
#include "app/shell/window_geometry.hpp"
#include "app/platform/win_facade.hpp"

namespace shell {

// Makes the process system-DPI aware; true only when that awareness is confirmed.
bool enable_dpi_awareness();
// The system DPI divided by 96; 1.0 when it cannot be read.
double system_scale();

struct MonitorList {
  std::vector<Monitor> monitors;  // enumeration order, logical pixels
  double scale = 1.0;
  std::optional<Monitor> launch;  // the monitor under the cursor
};
// Throws when the monitors cannot be listed.
MonitorList list_monitors();
// The primary work area at `scale`; absent on failure.
std::optional<Rect> work_area(double scale);
// The launch placement and the scale; never fails. Logs through `log` (standard output when empty).
std::pair<Placement, double> launch_placement(bool dpi_ok, const std::filesystem::path& saved_path,
                                              const core::LogFn& log = {});
// The closing-event handler of the window `hwnd`: saves its placement to `target` (the process's
// window_state path when absent). Never fails; a failure is one log line.
void save_on_closing(platform::WindowId hwnd, const std::optional<std::filesystem::path>& target = std::nullopt,
                     const core::LogFn& log = {});

}  // namespace shell
