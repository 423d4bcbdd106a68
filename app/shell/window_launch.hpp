// The window placement through a window host that measures its own monitors (GTK on this
// machine): the launch placement from the host's screens and the saved record, and the record
// saved from the window's state while it closes. Windows measures through win_window instead.
#pragma once

#include <filesystem>
#include <utility>

#include "app/core/config.hpp"
#include "app/shell/window_geometry.hpp"
#include "app/platform/window_host.hpp"

namespace shell {

// The monitors of the host in the rules' terms.
std::vector<Monitor> to_monitors(const platform::Screens& screens);
// The launch placement and scale; never fails (no measured monitors: the fallback placement).
std::pair<Placement, double> host_launch_placement(platform::WindowHost& host, const std::filesystem::path& saved);
// Saves the host's window state to `target`; never fails: a failure is one log line and the
// previous file stays.
void save_host_state(const platform::WindowHost& host, const std::filesystem::path& target, const core::LogFn& log = {});

}  // namespace shell
