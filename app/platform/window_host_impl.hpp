// The hosts behind make_window_host, one per system; private to the platform folder.
#pragma once

#include <memory>

#include "app/platform/window_host.hpp"

namespace platform {

// Stand-ins: they know the global settings but cannot open a window on this build.
std::unique_ptr<WindowHost> make_win_window_host();
std::unique_ptr<WindowHost> make_mac_window_host();

}  // namespace platform
