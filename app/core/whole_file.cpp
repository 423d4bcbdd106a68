/*
 * Puts files in place so that a reader finds either the old content or the complete new one. The
 * bytes go to a temporary file in the target's folder, are synced and closed, and only then
 * renamed; the folder is synced last so that the new name lasts too. write_whole_file has one
 * target and waits out refused renames, while place_bytes moves on to the next candidate name.
 * Temporaries carry the process id and random hex digits, by which the two clean-up functions
 * recognise those a killed run left behind.
 */
#include "app/core/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "app/core/config.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/random.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// Reads `errno` at once, so call it straight after the failing call, before a close can overwrite
// the value.
std::system_error errno_error(const char* what) { return std::system_error(errno, std::generic_category(), what); }

// Guards both test hooks below. Callers copy the hook under the lock and run it after release, so
// a slow hook blocks nobody and may itself set a hook.
std::mutex g_rename_mu;
RenameFn g_rename;
SyncFn g_sync;

int do_sync(int fd) {
  SyncFn fn;
  {
    std::lock_guard lock(g_rename_mu);
    fn = g_sync;
  }
  return fn ? fn(fd) : ::fsync(fd);
}

void do_rename(const fs::path& from, const fs::path& to) {
  RenameFn fn;
  {
    std::lock_guard lock(g_rename_mu);
    fn = g_rename;
  }
  if (fn) {
    fn(from, to);
  } else {
    fs::rename(from, to);
  }
}

bool is_permission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

void write_fully(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // One write may take fewer bytes than asked, so the loop goes on from `done`; a call
    // interrupted by a signal is repeated for the same remainder.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error("write");
    }
    done += static_cast<size_t>(n);
  }
}

// Writes `bytes` to `fd`, syncs and closes it (closed on failure too). On disk before any rename:
// a power cut must never leave a named but empty file.
void write_synced(int fd, std::span<const uint8_t> bytes) {
  try {
    write_fully(fd, bytes);
    if (do_sync(fd) != 0) throw errno_error("fsync");
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Outside the try block, so a failing close is reported without closing the descriptor a second
  // time.
  if (::close(fd) != 0) throw errno_error("close");
}

// Makes a finished rename durable. Errors are ignored because the file already stands under its
// new name, and an empty path means the current folder.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// --- ----------------------------------------------------------------------------

void set_rename_for_tests(RenameFn fn) {
  std::lock_guard lock(g_rename_mu);
  g_rename = std::move(fn);
}

// Only permission errors are retried, up to REPLACE_TRIES attempts in all; any other error, or the
// last refusal, goes to the caller without a further pause. `from` is left for the caller to clean
// up.
void rename_with_retries(const fs::path& from, const fs::path& to) {
  for (int attempt = 1;; ++attempt) {
    try {
      do_rename(from, to);
      return;
    } catch (const fs::filesystem_error& e) {
      // Windows refuses the rename while another program (a virus scanner) holds the target.
      if (!is_permission(e.code()) || attempt >= REPLACE_TRIES) throw;
    }
    platform::clock().sleep_for(REPLACE_PAUSE);
  }
}

void write_whole_file(const fs::path& target, std::span<const uint8_t> bytes) {
  fs::path dir = target.parent_path();
  if (!dir.empty()) fs::create_directories(dir);
  // In the target's own folder, because a rename replaces a file in one step only within one file
  // system.
  fs::path tmp = target;
  tmp += "." + std::to_string(::getpid()) + "." + platform::token_hex(4) + ".tmp";
  // O_EXCL refuses an existing name instead of overwriting it. The rename carries the owner-only
  // mode 0600 over to the target.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw fs::filesystem_error("cannot create a temporary file", tmp, std::error_code(errno, std::generic_category()));
  try {
    write_synced(fd, bytes);
    rename_with_retries(tmp, target);
  } catch (...) {
    // The non-throwing remove keeps a clean-up error from replacing the one being reported.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw;
  }
  sync_folder(dir);
}

void make_private_folder(const fs::path& dir) {
  fs::create_directories(dir);
  // Set separately because create_directories leaves an existing folder's mode alone. Parents
  // created on the way are not restricted.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

namespace {

// The <name> of "<name>.<pid>.<8 hex>.tmp", the name this program gives a temporary file of
// <name>; absent for any other name.
std::optional<std::string_view> temp_owner(std::string_view name) {
  // Parsed from the right, so the name may contain dots: "a.txt.123.0a1b2c3d.tmp" gives "a.txt".
  // The result is a view into `name`.
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  const auto hex_dot = name.rfind('.');
  // Refusing position 0 also keeps `hex_dot - 1` below from wrapping around.
  if (hex_dot == std::string_view::npos || hex_dot == 0 || name.size() - hex_dot - 1 != 8) return std::nullopt;
  const auto pid_dot = name.rfind('.', hex_dot - 1);
  // An empty process id must be refused here, since the digit test accepts an empty range.
  if (pid_dot == std::string_view::npos || pid_dot == 0 || pid_dot + 1 == hex_dot) return std::nullopt;
  auto all = [](std::string_view t, auto pred) { return std::all_of(t.begin(), t.end(), pred); };
  if (!all(name.substr(pid_dot + 1, hex_dot - pid_dot - 1), [](unsigned char c) { return std::isdigit(c); }) ||
      !all(name.substr(hex_dot + 1), [](unsigned char c) { return std::isxdigit(c); }))
    return std::nullopt;
  return name.substr(0, pid_dot);
}

}  // namespace

// Removes hidden temporaries of any file in the folder, but only those older than STALE_TEMP_AGE,
// so that a write still under way keeps its own. Errors are not reported: an unreadable folder
// ends the scan, an unreadable entry is skipped.
void remove_stale_temps(const fs::path& dir) {
  const auto before = fs::file_time_type::clock::now() - STALE_TEMP_AGE;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    if (name.size() < 2 || name[0] != '.' || !temp_owner(std::string_view(name).substr(1))) continue;
    std::error_code fec;
    // is_regular_file follows links, so a link to a regular file needs the second test.
    if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
    const auto at = it->last_write_time(fec);
    if (fec || at >= before) continue;
    fs::remove(it->path(), fec);
  }
}

// Creates an empty, closed file that reserves the name. The caller owns it and must place or
// remove it.
fs::path new_temp_beside(const fs::path& near) {
  // Temporaries that a kill left behind in this folder go first.
  remove_stale_temps(near.parent_path().empty() ? fs::path(".") : near.parent_path());
  // Hidden: a kill between writing and placing leaves no file the seller would take for an export.
  const fs::path tmp = near.parent_path() / ("." + path_text(near.filename()) + "." + std::to_string(::getpid()) + "." +
                                             platform::token_hex(4) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw fs::filesystem_error("cannot create a temporary file", tmp, std::error_code(errno, std::generic_category()));
  ::close(fd);
  return tmp;
}

// Tries the names in order and returns the index of the one used. Existing files are replaced. A
// refused name is not retried after a pause as in rename_with_retries; the next name is the
// fallback.
std::optional<std::size_t> place_file(const fs::path& tmp, const std::vector<fs::path>& names) {
  std::error_code ignored;
  for (std::size_t i = 0; i < names.size(); ++i) {
    try {
      do_rename(tmp, names[i]);
      sync_folder(names[i].parent_path());
      return i;
    } catch (const fs::filesystem_error& e) {
      const std::error_code ec = e.code();
      // These errors concern this one name, so another may still work. Others, such as a rename
      // across file systems, remove the temporary and are thrown.
      if (is_permission(ec) || ec == std::errc::is_a_directory || ec == std::errc::directory_not_empty ||
          ec == std::errc::file_exists || ec == std::errc::device_or_resource_busy ||
          ec == std::errc::text_file_busy)
        continue;
      fs::remove(tmp, ignored);
      throw;
    }
  }
  fs::remove(tmp, ignored);
  return std::nullopt;
}

std::optional<std::size_t> place_bytes(std::span<const uint8_t> bytes, const std::vector<fs::path>& names) {
  // Must come before `names.front()`, and leaves no temporary behind.
  if (names.empty()) return std::nullopt;
  // Made beside the first name, so the other names must lie on the same file system for the rename
  // to work.
  const fs::path tmp = new_temp_beside(names.front());
  try {
    int fd = open_no_follow(tmp, O_WRONLY | O_TRUNC);
    if (fd < 0) throw errno_error("open");
    write_synced(fd, bytes);
  } catch (const std::system_error& e) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    // Only generic-category codes are `errno` values that no_room can judge; errno_error produces
    // that category.
    if (e.code().category() == std::generic_category() && no_room(e.code().value())) throw DiskFull();
    throw;
  } catch (...) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw;
  }
  return place_file(tmp, names);
}

// Disk full, quota used up, or file larger than the limit allows.
bool no_room(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// Returns -1 with `errno` set on failure, also when the last path component is a symbolic link.
// The mode counts only when `flags` has O_CREAT.
int open_no_follow(const fs::path& path, int flags) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Writes in place, with no temporary, rename or sync, so a failed write leaves the file
// incomplete. The fchmod narrows a file that already existed, whose mode O_CREAT does not change.
void write_file_no_follow(const fs::path& path, std::string_view text) {
  int fd = open_no_follow(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) throw errno_error("open");
  try {
    write_fully(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ::fchmod(fd, 0600);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw errno_error("close");
}

// Has no age test, so call it only when no other write of this target is under way. The hidden
// files of new_temp_beside do not match, because their owner part begins with a dot.
void remove_leftover_temps(const fs::path& target) {
  // "<name>.<pid>.<8 hex>.tmp", as write_whole_file names them.
  const std::string own = path_text(target.filename());
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    // Compared as optionals, so a name that is no temporary differs too and is skipped.
    if (temp_owner(name) != std::optional<std::string_view>(own)) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
  }
}

// An empty function restores the real fsync. The hook covers file contents only; sync_folder calls
// fsync directly.
void set_sync_for_tests(SyncFn fn) {
  std::lock_guard lock(g_rename_mu);
  g_sync = std::move(fn);
}

}  // namespace core
