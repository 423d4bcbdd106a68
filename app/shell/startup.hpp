// The pieces of the launcher's start-up that stand on their own: the Mac bundle's argument
// rewrite, the profile of the process, the port choice, the wait for the server and the failure
// report.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.hpp"

namespace shell {

inline constexpr int DEFAULT_PORT = 8765;
inline constexpr int PORT_TRIES = 20;
inline constexpr int MAC_WINDOW_WIDTH = 1280;
inline constexpr int MAC_WINDOW_HEIGHT = 800;
inline constexpr std::string_view DIALOG_TITLE = "ぺるかろ";
inline constexpr unsigned MB_ICONSTOP_OK = 16;  // message-box style: stop icon, OK button only

// The Mac bundle's rewrite of the arguments after the program name: "-psn_…" arguments dropped;
// the first "--no-window" removed (browser mode), else "--window" put first unless present.
std::vector<std::string> rthook_mac_args(std::vector<std::string> args);

// The --profile value when not blank, else SORIMO_PROFILE without surrounding blanks when not
// blank, else "main".
std::string resolve_profile(const std::optional<std::string>& option);
// resolve_profile, written into SORIMO_PROFILE for the whole process; returns the profile.
std::string fix_profile(const std::optional<std::string>& option);

using CanBind = std::function<bool(int port)>;
// Asked first by pick_port: the port of an unfinished account link when it can be bound.
using PortAfterRestart = std::function<std::optional<int>(const CanBind& can_bind)>;

// Whether a fresh TCP endpoint binds to 127.0.0.1:port (closed at once); false on any error.
// It binds as the server does (SO_REUSEADDR), so a port another socket listens on is refused
// while connections of an ended run waiting in TIME_WAIT are not.
bool _can_bind(int port);
// The first of want .. want + tries - 1 that can_bind accepts, else `want` itself.
int free_port(int want, int tries = PORT_TRIES, const CanBind& can_bind = _can_bind);
// The unfinished link's port when `after_restart` gives one (its errors are logged and count as
// none), else free_port(want).
int pick_port(int want, const PortAfterRestart& after_restart = {}, const core::LogFn& log = {},
              const CanBind& can_bind = _can_bind);

// Polls `started` up to `checks` times, `interval` apart on the process clock; true once it holds.
// The wait ends early (false) once `failed` holds: a listener that reported its failure never starts.
bool wait_started(const std::function<bool()>& started, const std::function<bool()>& failed = {},
                  int checks = 200, std::chrono::milliseconds interval = std::chrono::milliseconds(50));

// The profile of the command line, checked before anything else runs: its name, and its folders
// made (the owner's only) and refused when one is a link or another user's. True when usable;
// else one line on standard error says why and the process should end with status 1.
bool profile_usable(const std::string& profile);

// The text of the failure dialogs: the message, then a blank line, "詳しい記録:" and the log path.
std::string die_text(const std::string& message, const std::optional<std::filesystem::path>& log_path);
// Tells the user that start-up failed: printed, and on the Mac an alert (osascript, the text as
// the script's argument), on Windows a message box. Never fails.
void die(const std::string& message, const std::optional<std::filesystem::path>& log_path);

// is_mac, never failing (used while reporting failures).
bool _is_mac() noexcept;

// single_instance_ok of the launcher: ensure_single for the profile with the mode word; true
// means go on, also when the check itself fails.
bool single_instance_ok(const std::string& profile, bool window);

}  // namespace shell
