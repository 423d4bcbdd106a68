/*
 * Decides at start-up whether this process may own a profile and, when another one does, shows
 * that one to the user instead. ensure_single drives it: it takes a mutex or a file lock, then
 * either records this process in the owner file or reads that file to find a page to reopen or a
 * window to raise. The lock alone decides ownership; a stale or broken record changes only what
 * the later start can show. Locks that were won stay in one process-wide Held object. When the
 * lock cannot be checked, the start goes on.
 */
#include "app/shell/instance.hpp"

#include <openssl/evp.h>
#include <unistd.h>
#include <utf8proc.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/osplat.hpp"
#include "app/core/whole_file.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/file_lock.hpp"
#include "app/platform/win_facade.hpp"

namespace shell {

using core::AppPaths;
using core::LogFn;
using core::OsError;
using core::is_mac;
using core::is_windows;
using core::kind_of;
using core::path_text;
using core::paths;

namespace {

// Handles of the first process, kept until it ends and never closed: closing one would let the
// next start through. Deliberately never destroyed.
struct Held {
  // Guards both containers; held() does not take it, so its callers must.
  std::mutex mu;
  std::map<std::string, std::uintptr_t> mutexes;
  std::vector<std::unique_ptr<platform::HeldLock>> locks;
};
Held& held() {
  static auto* h = new Held();
  return *h;
}

// Lower case the way Windows compares file names (per code point, Unicode simple case mapping).
std::string lower_utf8(const std::string& s) {
  std::string out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {  // not UTF-8: keep the byte
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    // Four bytes hold the longest UTF-8 sequence. The lower-case form may be shorter than the
    // original (the Kelvin sign has three bytes, its k one), so the text is built anew and not
    // changed in place.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

// Works on the text alone, because std::filesystem on another system does not see "C:\x" as
// absolute. A drive without a separator, as in "C:x", is still relative.
bool windows_absolute(const std::string& s) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (s.size() >= 2 && sep(s[0]) && sep(s[1])) return true;  // UNC
  return s.size() >= 3 && s[1] == ':' && sep(s[2]);
}

// Windows: backslashes, "." and ".." resolved, repeated separators collapsed, lower case.
std::string windows_normal(std::string s) {
  for (auto& c : s)
    if (c == '/') c = '\\';
  // The drive or the leading double backslash is set aside so that ".." cannot remove it.
  std::string prefix;
  if (s.starts_with("\\\\")) {
    prefix = "\\\\";
    s.erase(0, 2);
  } else if (s.size() >= 2 && s[1] == ':') {
    prefix = s.substr(0, 2);
    s.erase(0, 2);
  }
  bool rooted = !s.empty() && s[0] == '\\';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\\', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    if (part == "..") {
      // ".." removes the part before it, is dropped at a root, and is kept in a relative path with
      // nothing left to remove: "a\..\..\b" gives "..\b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = prefix + (rooted ? "\\" : "");
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\\" : "") + parts[i];
  return lower_utf8(out);
}

std::string posix_normal(const std::filesystem::path& p) {
  // Normalising keeps a closing slash, so "/a/b/" and "/a/b" would get different names without the
  // loop below. The root itself stays "/".
  std::string s = path_text(std::filesystem::absolute(p).lexically_normal());
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string sha256_hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw OsError("SHA-256 を計算できませんでした");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0xB3 is written as "b3".
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 15];
  }
  return out;
}

// Local time without a zone, 19 characters long. It only informs: ensure_single reads the mode and
// the process id from the record, not this.
std::string local_now_text() {
  std::time_t t = std::chrono::system_clock::to_time_t(platform::clock().now_utc());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string mutex_name(const std::filesystem::path& profile_dir) {
  std::string normal;
  if (is_windows()) {
    std::string text = path_text(profile_dir);
    // Text that is already absolute is left alone; on a system other than Windows, absolute()
    // would put the current folder in front of "C:\".
    if (!windows_absolute(text)) text = path_text(std::filesystem::absolute(profile_dir));
    normal = windows_normal(text);
  } else {
    normal = posix_normal(profile_dir);
  }
  return std::string(MUTEX_PREFIX) + sha256_hex(normal).substr(0, 16);
}

std::string_view acquire(const std::string& name) {
  if (!is_windows()) return UNAVAILABLE;
  try {
    auto& win = platform::win_facade();
    platform::MutexAnswer a = win.create_mutex(name);
    if (a.failed) return UNAVAILABLE;
    // Access denied means that the mutex exists but may not be opened by this process, so somebody
    // else is running.
    if (!a.handle) return a.last_error == ERROR_ACCESS_DENIED ? ALREADY : UNAVAILABLE;
    // Windows returns a valid handle for an existing mutex too, and only the error code tells the
    // cases apart. The handle must be closed, or this process would keep the name taken after the
    // owner has ended.
    if (a.last_error == ERROR_ALREADY_EXISTS) {
      win.close_handle(a.handle);
      return ALREADY;
    }
    std::lock_guard lock(held().mu);
    held().mutexes[name] = a.handle;
    return FIRST;
  } catch (...) {
    return UNAVAILABLE;
  }
}

void release(const std::string& name) {
  std::lock_guard lock(held().mu);
  auto it = held().mutexes.find(name);
  if (it == held().mutexes.end()) return;
  try {
    platform::win_facade().close_handle(it->second);
  } catch (...) {
  }
  // The entry goes even when closing threw; a name that is not held was already ignored above.
  held().mutexes.erase(it);
}

// ensure_single uses this on every system but Windows. The two failures must stay apart: a null
// lock means another holder and refuses the start, while an exception means the check was
// impossible and lets it go on.
std::string_view acquire_mac(const std::filesystem::path& run_dir) {
  std::unique_ptr<platform::HeldLock> lock;
  try {
    std::filesystem::create_directories(run_dir);
    lock = platform::file_lock().try_lock(run_dir / MAC_LOCK);
  } catch (...) {
    return UNAVAILABLE;
  }
  if (!lock) return ALREADY;
  std::lock_guard guard(held().mu);
  held().locks.push_back(std::move(lock));
  return FIRST;
}

void write_owner(const std::filesystem::path& run_dir, std::string_view mode) {
  std::filesystem::create_directories(run_dir);
  nlohmann::ordered_json rec;
  rec["pid"] = static_cast<long>(::getpid());
  rec["mode"] = std::string(mode);
  rec["started"] = local_now_text();
  // Written straight over the old record: only the lock decides ownership.
  // Readable by the owner alone, like every other file of the profile; never through a link.
  try {
    core::write_file_no_follow(run_dir / OWNER_NAME, rec.dump(-1, ' ', false));
  } catch (const std::exception&) {
    // A folder that cannot be made throws its own error before the try block; ensure_single
    // catches both kinds.
    throw OsError("起動中の目印を書けませんでした");
  }
}

std::optional<nlohmann::json> read_owner(const std::filesystem::path& run_dir) {
  try {
    std::ifstream in(run_dir / OWNER_NAME, std::ios::binary);
    if (!in) return std::nullopt;
    // With exceptions turned off, broken text gives a discarded value. A later start can meet the
    // record half written, and then treats it as absent.
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::uintptr_t> find_window(long pid, platform::WindowFunctions& windows, std::string_view mark) {
  // The listing stands outside the try block, so its failure reaches bring_to_front and becomes
  // UNAVAILABLE instead of looking like "no window".
  for (platform::WindowId w : windows.top_level()) {
    try {
      if (windows.process_id(w) != pid) continue;
      if (!windows.visible(w) || windows.has_owner(w)) continue;
      // The title check protects against a process id that the system has given to another program
      // since the record was written.
      if (!mark.empty() && windows.title(w, TITLE_BUF).find(mark) == std::string::npos) continue;
      return w;
    } catch (...) {
      continue;  // this window only
    }
  }
  return std::nullopt;
}

std::string_view bring_to_front(long pid, platform::WindowFunctions* windows, std::string_view mark) {
  try {
    if (!windows) {
      if (!is_windows()) return UNAVAILABLE;
      windows = platform::win_facade().windows();
      if (!windows) return UNAVAILABLE;
    }
    auto w = find_window(pid, *windows, mark);
    if (!w) return NOT_FOUND;
    // Only a minimised window is restored (a maximised one stays maximised); the restore request
    // is the taskbar's, which makes the web view redraw.
    if (windows->minimised(*w)) windows->restore(*w);
    return windows->to_front(*w) ? FRONT : NOT_FRONT;
  } catch (...) {
    return UNAVAILABLE;
  }
}

std::string_view bring_to_front_mac(long) {
  // The application registry of the Mac is not part of this build.
  return UNAVAILABLE;
}

std::string message(std::string_view result, std::string_view profile, std::optional<long> pid) {
  std::string head = "  同じプロファイル（" + std::string(profile) + "）のぺるかろがすでに動いています（pid=" +
                     (pid ? std::to_string(*pid) : std::string("不明")) + "）。";
  if (result == FRONT) return head + "そのウィンドウを前に出して、この起動は終わります";
  if (result == REOPENED) return head + "その画面をブラウザでもう一度開いて、この起動は終わります";
  if (result == NOT_FRONT) {
    return head + "ウィンドウを前に出せなかったので、タスクバーから開いてください。この起動は終わります";
  }
  if (result == NOT_FOUND) {
    return head +
           "ウィンドウが見つからないので（起動の途中か、ブラウザで開いています）、この起動は何も開かずに終わります";
  }
  // Reached for UNAVAILABLE and for any word not handled above.
  return head + "ウィンドウを前に出す処理が使えないので、この起動は何も開かずに終わります";
}

bool ensure_single(const AppPaths& paths, std::string_view mode, const LogFn& log,
                   platform::WindowFunctions* windows, const OpenFn& open) {
  auto say = [&](const std::string& line) {
    if (log) {
      log(line);
    } else {
      std::cout << line << std::endl;
    }
  };
  // A failed check must not keep the user out of the application, so both paths that use this line
  // return true.
  const std::string unchecked = "  二重起動を確かめられませんでした（このまま起動します）";
  std::string name;
  try {
    name = mutex_name(paths.profile_dir());
  } catch (const std::exception& e) {
    say(unchecked + ": " + kind_of(e));
    return true;
  }
  std::string_view got = is_windows() ? acquire(name) : acquire_mac(paths.run());
  if (got == UNAVAILABLE) {
    say(unchecked);
    return true;
  }
  if (got == FIRST) {
    // An earlier owner's page carries its token, which this process does not accept.
    std::error_code ec;
    // The error code is ignored, since usually there is no page to remove.
    std::filesystem::remove(paths.run() / LAUNCH_PAGE, ec);
    try {
      write_owner(paths.run(), mode);
    } catch (const std::exception& e) {
      // Not fatal: the lock is already held, so ownership stands, and later starts merely cannot
      // tell whom to show.
      say(std::string("  起動中の目印を書けませんでした: ") + kind_of(e));
    }
    return true;
  }
  std::optional<long> pid;
  std::string owner_mode;
  if (auto rec = read_owner(paths.run())) {
    if (auto m = rec->find("mode"); m != rec->end() && m->is_string()) owner_mode = m->get<std::string>();
    auto it = rec->find("pid");
    // A whole number above 0; booleans, texts and fractions are no process id.
    if (it != rec->end() && it->is_number_unsigned()) {
      auto v = it->get<unsigned long long>();
      if (v > 0 && v <= static_cast<unsigned long long>(std::numeric_limits<long>::max())) pid = static_cast<long>(v);
    } else if (it != rec->end() && it->is_number_integer() && it->get<long long>() > 0) {
      pid = static_cast<long>(it->get<long long>());
    }
  }
  // Stays as it is when the process id is unknown, because then no window can be looked for.
  std::string_view result = NOT_FOUND;
  if (pid && owner_mode == "browser") {
    // The owner writes its page once it listens; before that there is nothing to open yet.
    std::error_code ec;
    const std::filesystem::path page = paths.run() / LAUNCH_PAGE;
    if (std::filesystem::is_regular_file(page, ec)) {
      const std::string address = file_address(page);
      // When the opener fails the result is left alone, and the window search below still gets its
      // turn.
      if (open ? open(address) : browser().open(address)) result = REOPENED;
    }
  }
  if (pid && result != REOPENED) {
    if (is_mac()) {
      result = bring_to_front_mac(*pid);
    } else if (windows || is_windows()) {
      // A given window table is used here on any system except the Mac, which was handled above;
      // on Windows a null one selects the system's own.
      result = bring_to_front(*pid, windows);
    } else {
      // The pointer lives for this call only. If it is null, bring_to_front answers UNAVAILABLE,
      // as this is not Windows.
      auto x11 = platform::x11_window_functions();
      result = bring_to_front(*pid, x11.get());
    }
  }
  say(message(result, paths.profile(), pid));
  // The start is refused even if nothing could be shown, because the other process holds the lock.
  return false;
}

}  // namespace shell
