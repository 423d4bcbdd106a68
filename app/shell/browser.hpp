// The default-browser opener and the guard in front of it. In window mode only "https://"
// addresses may leave the window for the default browser (an arbitrary address could start local
// programs or open network shares), and the web view refuses file addresses.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/config.hpp"

namespace platform {
class WindowHost;
}

namespace shell {

// Text made safe inside HTML text and quoted attribute values (& < > " ').
std::string html_escape(std::string_view text);

inline constexpr std::string_view EXTERNAL_PREFIX = "https://";
// Browser mode's launch page in the profile's run folder (see write_launch_page).
inline constexpr std::string_view LAUNCH_PAGE = "open.html";
inline constexpr std::array<std::string_view, 2> DEV_RELAY_HOSTS{"http://127.0.0.1:", "http://localhost:"};

using OpenFn = std::function<bool(const std::string& url)>;

// One operation of the opener. `pelkaro_guard` marks an operation wrapped by guard_opener, whose
// `inner` is the operation it wraps.
struct Opener {
  OpenFn call;
  bool pelkaro_guard = false;
  OpenFn inner;
  bool operator()(const std::string& url) const { return call && call(url); }
};

// The default-browser opener: open, open in a new window, open in a new tab. Replaceable at run
// time; callers look an operation up each time they open something.
class BrowserOpener {
 public:
  enum Op { open_op, new_window_op, new_tab_op };
  Opener get(Op op) const;
  void set(Op op, Opener o);
  // Runs the operation; false when it is missing or opened nothing.
  bool open(const std::string& url) const { return get(open_op)(url); }
  bool open_new(const std::string& url) const { return get(new_window_op)(url); }
  bool open_new_tab(const std::string& url) const { return get(new_tab_op)(url); }

 private:
  mutable std::mutex mu_;
  std::array<Opener, 3> ops_;
};

// The process's opener, with the system opener in all three operations until replaced.
BrowserOpener& browser();

// Opens `url` in the system's default browser, the address as one argument and never through a
// shell: $BROWSER (each ':'-separated command, "%s" standing for the address) when set, else
// xdg-open here; `open` on the Mac; the shell's opener on Windows.
bool system_open(const std::string& url);

// Browser mode hands the browser a file instead of the tokened address, so that the token never
// stands in a command line (which every local user can read): run/open.html, readable by the
// owner alone (0600, the folder 0700), sends the browser on to `url`. Written through a
// temporary file and a rename; returns the page's path. Throws core::OsError when it cannot.
std::filesystem::path write_launch_page(const std::filesystem::path& run_dir, const std::string& url);
// The "file:///..." address of an absolute path, every byte but letters, digits, "/-._~" escaped.
std::string file_address(const std::filesystem::path& file);
// Writes the launch page for `url` and opens the page's file address with `open` (default: the
// default browser); false when the page could not be written (a line is logged) or nothing opened.
bool open_launch_page(const std::filesystem::path& run_dir, const std::string& url, const OpenFn& open = {},
                      const core::LogFn& log = {});

// Whether `url` may go to the default browser.
bool external_ok(std::string_view url);
// The relay base followed by "/" in development builds whose relay is on this machine; else absent.
std::optional<std::string> _dev_relay_prefix();
// The address's scheme with its colon ("search-ms:"), or "形の分からない行き先"; for log lines.
std::string _scheme_of(std::string_view url);

// `inner` wrapped so that refused addresses are logged by scheme and answered false.
Opener guard_opener(OpenFn inner, core::LogFn log = {});
// Wraps each present, not yet wrapped operation of `opener` with the guard.
void install_browser_guard(BrowserOpener& opener = browser(), core::LogFn log = {});
// Refuses file addresses in the web view and sends links that leave the page's origin to the
// default-browser opener (looked up per link). Before the first window.
void harden_window(platform::WindowHost& host, const core::LogFn& log = {});

}  // namespace shell
