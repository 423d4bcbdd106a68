// One process per profile. The first start of a profile takes an operating-system lock that the
// system releases however the process ends (a named mutex on Windows, a file lock elsewhere) and
// records who it is in run/instance.json; a later start raises that process's window and ends, or,
// when the owner runs in browser mode, opens the owner's launch page in the browser again.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/browser.hpp"
#include "app/core/build_info.hpp"
#include "app/core/config.hpp"

namespace platform {
class WindowFunctions;
}

namespace shell {

// Result words.
inline constexpr std::string_view FIRST = "first";
inline constexpr std::string_view ALREADY = "already";
inline constexpr std::string_view UNAVAILABLE = "unavailable";
inline constexpr std::string_view FRONT = "front";
inline constexpr std::string_view NOT_FRONT = "not_front";
inline constexpr std::string_view NOT_FOUND = "not_found";
inline constexpr std::string_view REOPENED = "reopened";  // the owner's page was opened in the browser

inline constexpr std::string_view MUTEX_PREFIX = "Local\\Pelkaro-";
inline constexpr std::string_view OWNER_NAME = "instance.json";
inline constexpr std::string_view MAC_LOCK = "instance.lock";
inline constexpr size_t TITLE_BUF = 512;
inline constexpr unsigned long ERROR_ACCESS_DENIED = 5;
inline constexpr unsigned long ERROR_ALREADY_EXISTS = 183;

// MUTEX_PREFIX and the first 16 hex digits of the SHA-256 of the folder's absolute, normalised
// path (on Windows also lower-cased with backslashes), so that spellings of one folder agree.
std::string mutex_name(const std::filesystem::path& profile_dir);
// Creates or opens the named mutex (Windows; UNAVAILABLE elsewhere) and keeps a first handle
// until the process ends. Never fails.
std::string_view acquire(const std::string& name);
// Closes a mutex held by acquire; nothing in the program calls it.
void release(const std::string& name);
// Locks run/instance.lock (created 0600) and keeps it until the process ends. Never fails.
std::string_view acquire_mac(const std::filesystem::path& run_dir);

// Writes {pid, mode, started} over run/instance.json, creating the folder.
void write_owner(const std::filesystem::path& run_dir, std::string_view mode);
// The owner record; absent when missing, unreadable, not JSON or not an object.
std::optional<nlohmann::json> read_owner(const std::filesystem::path& run_dir);

// The first visible, unowned top-level window of `pid` whose title holds `mark` (any title when
// `mark` is empty). A window that cannot be looked at is skipped; a failing listing throws.
std::optional<std::uintptr_t> find_window(long pid, platform::WindowFunctions& windows,
                                          std::string_view mark = core::APP_TITLE);
// Restores a minimised window of `pid` and brings it to the front: FRONT, NOT_FRONT, NOT_FOUND or
// UNAVAILABLE. Null `windows`: the system's own on Windows, UNAVAILABLE elsewhere. Never fails.
std::string_view bring_to_front(long pid, platform::WindowFunctions* windows = nullptr,
                                std::string_view mark = core::APP_TITLE);
// The Mac's activation of a running application: FRONT, NOT_FOUND or UNAVAILABLE. Never fails.
std::string_view bring_to_front_mac(long pid);

// The log line of a refused start.
std::string message(std::string_view result, std::string_view profile, std::optional<long> pid);

// True: this process owns the profile and goes on (a launch page of an earlier owner is removed).
// False: another one does; an owner in browser mode gets its launch page opened in the browser
// again (so closing the tab never locks the seller out), any other its window raised where
// possible; the line was logged. Every failure of the check itself answers true.
// `windows` replaces the system's window functions and `open` the default browser (tests).
bool ensure_single(const core::AppPaths& paths, std::string_view mode, const core::LogFn& log = {},
                   platform::WindowFunctions* windows = nullptr, const OpenFn& open = {});

}  // namespace shell
