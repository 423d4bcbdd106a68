/*
 * Carries the window's placement from one run to the next: at launch the host's screens and the
 * saved text go into choose_placement, and at closing the window's state becomes the record for a
 * later launch. Standard exceptions stop here in both directions, so a placement problem need not
 * keep the window from opening or closing.
 */
#include "app/shell/window_launch.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>

namespace shell {

using core::LogFn;

namespace {

Rect rect(const platform::ScreenRect& r) { return {r.x, r.y, r.width, r.height}; }

}  // namespace

std::vector<Monitor> to_monitors(const platform::Screens& screens) {
  std::vector<Monitor> out;
  for (const auto& m : screens.monitors) out.push_back({rect(m.bounds), rect(m.work), m.primary});
  return out;
}

std::pair<Placement, double> host_launch_placement(platform::WindowHost& host, const std::filesystem::path& saved) {
  try {
    auto screens = host.screens();
    if (!screens) return {fallback_placement(), 1.0};
    auto monitors = to_monitors(*screens);
    std::optional<Monitor> launch;
    // An index past the list leaves `launch` empty, so the rules choose without a launch monitor.
    if (screens->launch && *screens->launch < monitors.size()) launch = monitors[*screens->launch];
    return {choose_placement(load_saved_text(saved), monitors, launch), screens->scale};
  } catch (...) {
    return {fallback_placement(), 1.0};
  }
}

void save_host_state(const platform::WindowHost& host, const std::filesystem::path& target, const LogFn& log) {
  try {
    auto s = host.window_state();
    if (!s) return;
    // The host reports logical pixels; the record is built from physical ones at the window's scale.
    double k = s->scale;
    // Each product is cut toward zero: 1101 logical at scale 1.5 is 1651.5, stored as 1651.
    auto record = capture_placement(std::trunc(s->restore.x * k), std::trunc(s->restore.y * k),
                                    std::trunc(s->restore.width * k), std::trunc(s->restore.height * k), k,
                                    s->maximized, s->minimised, s->restore_maximized, local_time_text());
    if (record) save_atomic(target, *record);
  } catch (const std::exception& e) {
    // Building or logging the line can throw too, and that must not escape while the window
    // closes.
    try {
      std::string line = std::string("  ウィンドウの大きさと位置を保存できませんでした: ") + e.what();
      if (log) {
        log(line);
      } else {
        std::cout << line << std::endl;
      }
    } catch (...) {
    }
  }
}

}  // namespace shell
