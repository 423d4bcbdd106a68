/*
 * Settles the profile, port and single-instance question of a launch, waits for the server and
 * reports a start-up that failed. The chosen profile is written to SORIMO_PROFILE, which later
 * readers in this process share. pick_port hands one bind test both to the callback for an
 * unfinished link and to free_port. A standard exception while reading that link's record or
 * checking for a second instance is logged or printed, and the launch goes on.
 */
#include "app/shell/startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "app/core/build_info.hpp"
#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/shell/instance.hpp"
#include "app/core/osplat.hpp"
#include "app/core/shown.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/process_runner.hpp"
#include "app/platform/win_facade.hpp"

namespace shell {

using core::AppPaths;
using core::LogFn;
using core::UserError;
using core::check_profile_name;
using core::env;
using core::is_mac;
using core::is_windows;
using core::kind_of;
using core::path_text;
using core::strip;

std::vector<std::string> rthook_mac_args(std::vector<std::string> args) {
  std::erase_if(args, [](const std::string& a) { return a.starts_with("-psn_"); });
  auto no_window = std::find(args.begin(), args.end(), "--no-window");
  if (no_window != args.end()) {
    args.erase(no_window);
  } else if (std::find(args.begin(), args.end(), "--window") == args.end()) {
    args.insert(args.begin(), "--window");
  }
  return args;
}

std::string resolve_profile(const std::optional<std::string>& option) {
  if (option) {
    std::string v = strip(*option);
    if (!v.empty()) return v;
  }
  if (auto v = env("SORIMO_PROFILE")) {
    std::string s = strip(*v);
    if (!s.empty()) return s;
  }
  return "main";
}

// Overwrites a value already in the environment. setenv is not synchronized with getenv in other
// threads, so call this before starting threads that read the environment.
std::string fix_profile(const std::optional<std::string>& option) {
  std::string profile = resolve_profile(option);
  ::setenv("SORIMO_PROFILE", profile.c_str(), 1);
  return profile;
}

bool _can_bind(int port) {
  // Checked before the cast to uint16_t below, which would turn 65536 into 0, and a bind to port 0
  // succeeds on whatever port the system picks.
  if (port < 1 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The server's own option: connections of the previous run still in TIME_WAIT on the port do
  // not stop the server from binding it, so they must not move the port either. A socket that
  // listens there still makes the bind fail.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The result holds for this moment only: the socket is closed again, so another process can take
  // the port before the server binds it.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int free_port(int want, int tries, const CanBind& can_bind) {
  // With want 8765 and 20 tries this asks 8765 to 8784. When all are refused, the failure shows up
  // later, when the server tries the wanted port.
  for (int p = want; p < want + tries; ++p)
    if (can_bind(p)) return p;
  return want;
}

int pick_port(int want, const PortAfterRestart& after_restart, const LogFn& log, const CanBind& can_bind) {
  if (after_restart) {
    try {
      // A port from the callback is returned without a further test here; an empty answer falls
      // through to the search.
      if (auto p = after_restart(can_bind)) return *p;
    } catch (const std::exception& e) {
      std::string line = std::string("  連携の途中の記録を読めませんでした: ") + kind_of(e);
      if (log) {
        log(line);
      } else {
        std::cout << line << std::endl;
      }
    }
  }
  return free_port(want, PORT_TRIES, can_bind);
}

bool wait_started(const std::function<bool()>& started, const std::function<bool()>& failed, int checks,
                  std::chrono::milliseconds interval) {
  for (int i = 0; i < checks; ++i) {
    // Asked before failed, so a server that is up counts even if a failure is reported too. The
    // default sleeps add up to 200 times 50 ms, 10 seconds.
    if (started()) return true;
    if (failed && failed()) return false;
    platform::clock().sleep_for(interval);
  }
  return started();
}

bool profile_usable(const std::string& profile) {
  try {
    check_profile_name(profile);
    try {
      core::AppPaths(profile).ensure();
    } catch (const UserError&) {
      // Passes a refused folder on to the outer handler; swallowed here, it would count as usable.
      throw;
    } catch (const std::exception&) {
      // A folder that cannot be made now is reported where it is first needed.
    }
    return true;
  } catch (const UserError& e) {
    std::cerr << "  プロファイル「" << core::shown_name(profile) << "」は使えません: " << e.what() << std::endl;
    return false;
  }
}

std::string die_text(const std::string& message, const std::optional<std::filesystem::path>& log_path) {
  if (!log_path) return message;
  return message + "\n\n詳しい記録:\n" + path_text(*log_path);
}

void die(const std::string& message, const std::optional<std::filesystem::path>& log_path) {
  try {
    std::string text = die_text(message, log_path);
    // _is_mac rather than is_mac, because a throw here would end in the silent handler below
    // before anything was printed.
    if (_is_mac()) {
      std::cout << message << std::endl;
      // The message travels as the script's argument, never inside the script.
      platform::process_runner().run({"osascript", "-e", "on run argv", "-e",
                                      "display alert \"" + std::string(DIALOG_TITLE) +
                                          "\" message (item 1 of argv) as critical",
                                      "-e", "end run", text},
                                     std::chrono::seconds(600));
      return;
    }
    if (!is_windows()) {
      // No dialog here: the console and the log get the whole text.
      std::cout << text << std::endl;
      return;
    }
    std::cout << message << std::endl;
    platform::win_facade().message_box(text, std::string(DIALOG_TITLE), MB_ICONSTOP_OK);
  } catch (...) {
    // A failure report that fails is ignored.
  }
}

bool _is_mac() noexcept {
  try {
    return is_mac();
  } catch (...) {
    // uname asks the kernel directly, and macOS reports itself there as Darwin. An exception
    // leaving this noexcept function would end the process.
    struct utsname u {};
    return ::uname(&u) == 0 && std::string_view(u.sysname) == "Darwin";
  }
}

bool single_instance_ok(const std::string& profile, bool window) {
  try {
    return ensure_single(AppPaths(profile), window ? "window" : "browser");
  } catch (const std::exception& e) {
    std::cout << "  二重起動を確かめられませんでした（このまま起動します）: " << kind_of(e) << std::endl;
    return true;
  } catch (...) {
    return true;
  }
}

}  // namespace shell
