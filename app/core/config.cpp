/*
 * Works out where a profile's data lives, prepares its folders and holds the instance the whole
 * process shares. An AppPaths settles its name and root in the constructor, without touching the
 * folders. paths() then tries to adopt a legacy database and calls ensure, in that order, and
 * publishes the result under g_paths_mu. Legacy data is adopted only while the profile has no
 * database of its own.
 */
#include "app/core/config.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/core/osplat.hpp"
#include "app/core/shown.hpp"

namespace core {

// char8_t text is read as UTF-8 on every system, while plain char would be taken in the native
// narrow encoding, which on Windows is usually not UTF-8.
fs::path u8path(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_text(const fs::path& p) {
  auto s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

namespace {

fs::path home_dir() {
  if (auto h = env("HOME"); h && !h->empty()) return u8path(*h);
  return fs::current_path();
}

}  // namespace

fs::path default_root() {
  if (auto v = env("SORIMO_DATA_ROOT")) {
    std::string s = strip(*v);
    // A variable of blanks only counts as unset and the system's default applies.
    if (!s.empty()) return u8path(s);
  }
  if (is_mac()) return home_dir() / DATA_DIR_NAME;
  if (is_windows()) {
    auto up = env("USERPROFILE");
    return (up && !up->empty() ? u8path(*up) : home_dir()) / DATA_DIR_NAME;
  }
  return home_dir() / ".local" / "share" / APP_NAME;
}

std::optional<fs::path> legacy_root() {
  auto v = env("LOCALAPPDATA");
  if (!v || v->empty()) return std::nullopt;
  fs::path p = u8path(*v) / APP_NAME;
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return std::nullopt;
  return p;
}

// The name becomes one folder name under "profiles". ".." is refused anywhere, so "a..b" fails
// too. The loop reads unsigned bytes: as signed char, the bytes of a Japanese name would be
// negative and count as control characters.
void check_profile_name(std::string_view name) {
  bool bad = name.empty() || name == "." || name == ".." || name.find("..") != std::string_view::npos;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') bad = true;
  }
  if (bad) {
    throw UserError("プロファイル名に使えない文字が含まれています（/ \\ : .. や制御文字は使えません）。");
  }
}

AppPaths::AppPaths(std::optional<std::string> profile, std::optional<fs::path> root) {
  std::string name = profile ? strip(*profile) : std::string();
  // Emptiness is tested after stripping, so a blank argument falls through to SORIMO_PROFILE and a
  // blank variable to DEFAULT_PROFILE. The check that follows covers all three sources before the
  // name enters a path.
  if (name.empty()) {
    if (auto v = env("SORIMO_PROFILE")) name = strip(*v);
  }
  if (name.empty()) name = DEFAULT_PROFILE;
  check_profile_name(name);
  profile_ = name;
  root_ = root ? *root : default_root();
  profile_dir_ = root_ / "profiles" / u8path(profile_);
}

std::string AppPaths::describe() const {
  return "AppPaths(profile=" + profile_ + ", dir=" + path_text(profile_dir_) + ")";
}

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;


// Online backup of `src` (opened read-only) into a new file `dst`.
void backup_copy(const fs::path& src, const fs::path& dst) {
  sqlite3* raw = nullptr;
  std::string uri = read_only_uri(src);
  int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // SQLite usually hands back a handle even when opening fails, so it is given an owner before rc
  // is looked at; otherwise the throw would leak it.
  DbHandle from(raw);
  if (rc != SQLITE_OK) throw OsError("legacy database cannot be opened: " + std::string(sqlite3_errstr(rc)));
  raw = nullptr;
  rc = sqlite3_open_v2(path_text(dst).c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  DbHandle to(raw);
  if (rc != SQLITE_OK) throw OsError("database cannot be created: " + std::string(sqlite3_errstr(rc)));
  // Copying through SQLite instead of copying the file also brings over committed rows that are
  // still in the write-ahead log.
  sqlite3_backup* b = sqlite3_backup_init(to.get(), "main", from.get(), "main");
  if (!b) throw OsError("backup failed: " + std::string(sqlite3_errmsg(to.get())));
  // -1 copies all pages in one call. The backup is finished before rc is judged, so that it is
  // released on failure too and before the two connections close.
  rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw OsError("backup failed: " + std::string(sqlite3_errstr(rc)));
}

}  // namespace

// Escapes the path byte by byte, so that the only "?" left is the one that starts the parameters:
// "/a b?c" becomes "file:/a%20b%3Fc?mode=ro".
std::string read_only_uri(const fs::path& p) {
  static const char* HEX = "0123456789ABCDEF";
  // A relative path would read as one from the root once behind "file:/".
  std::error_code ec;
  fs::path full = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) full = p;
  std::u8string generic = full.generic_u8string();
  std::string path(generic.begin(), generic.end());
  // A path with a drive letter has no leading slash: "C:/x" becomes "/C:/x" and ends up as
  // "file:/C%3A/x?mode=ro".
  if (path.empty() || path[0] != '/') path = "/" + path;
  std::string out = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out + "?mode=ro";
}

bool AppPaths::adopt_legacy(const LogFn& log) const {
  auto legacy = legacy_root();
  if (!legacy) return false;
  fs::path old_dir = *legacy / "profiles" / u8path(profile_);
  if (!fs::exists(old_dir / "app.sqlite")) return false;
  // A database under its final name ends the matter, which makes repeated calls harmless.
  if (fs::exists(db())) return false;
  fs::create_directories(profile_dir_);
  // The copy goes to a temporary name first, so that a failed copy leaves no partial database
  // behind that a later open would migrate and show as empty.
  fs::path tmp = profile_dir_ / "app.sqlite.adopting";
  std::error_code ec;
  // Clears what an interrupted earlier run may have left under the temporary name.
  fs::remove(tmp, ec);
  try {
    backup_copy(old_dir / "app.sqlite", tmp);
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  // Both names are in the same folder, so the rename stays within one file system and the complete
  // database appears in one step.
  fs::rename(tmp, db());
  for (const char* name : {"secrets.dat", "settings.json"}) {
    fs::path from = old_dir / name;
    fs::path to = profile_dir_ / name;
    // A file the new profile already has is kept. A copied one also takes over the old
    // modification time.
    if (fs::exists(from) && !fs::exists(to)) {
      fs::copy_file(from, to);
      fs::last_write_time(to, fs::last_write_time(from));
    }
  }
  if (log) log("  データを引っ越しました: " + path_text(old_dir) + " → " + path_text(profile_dir_));
  return true;
}

void check_own_dir(const fs::path& dir) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and describe the target, and the link
  // test below could never succeed.
  if (::lstat(dir.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode))
    throw UserError("保存先のフォルダ「" + shown_path(dir) + "」はリンクです。ほかの場所に書き込まないよう、使わずに止めます。");
  if (st.st_uid != ::geteuid())
    throw UserError("保存先のフォルダ「" + shown_path(dir) +
                    "」はほかのユーザーのものです。そのユーザーに読まれたり差し替えられたりしないよう、使わずに止めます。");
}

void make_private_dir(const fs::path& dir) {
  fs::create_directories(dir);
  // create_directories also accepts an existing link to a folder, so the check is needed after it.
  // It must come before the change of mode, which would follow the link and alter the target.
  check_own_dir(dir);
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

const AppPaths& AppPaths::ensure() const {
  // The folder above is checked but keeps its mode; when missing, it passes and is made together
  // with profile_dir_. The list starts with profile_dir_ because the others lie inside it and must
  // not be made before it is checked.
  check_own_dir(profile_dir_.parent_path());
  for (const auto& d : {profile_dir_, logs(), backups(), cache(), run()}) make_private_dir(d);
  return *this;
}

namespace {
std::mutex g_paths_mu;
AppPaths* g_paths = nullptr;  // never freed: readers may run until the process ends
}  // namespace

const AppPaths& paths() {
  // Held through adoption and ensure, so that two threads calling first cannot both copy the
  // database. Later callers only read the pointer.
  std::lock_guard lock(g_paths_mu);
  if (g_paths) return *g_paths;
  auto p = std::make_unique<AppPaths>();
  try {
    p->adopt_legacy();
  } catch (...) {
  }
  p->ensure();
  g_paths = p.release();
  return *g_paths;
}

void use_paths(const AppPaths& p) {
  // Done before the lock is taken and the pointer changed: if it throws, the present instance
  // stays in force.
  p.ensure();
  std::lock_guard lock(g_paths_mu);
  g_paths = new AppPaths(p);  // the old instance is left alive for readers holding it
}

}  // namespace core
