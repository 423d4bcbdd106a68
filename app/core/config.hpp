// Every place on disk the application uses: the data root, the profile folders under it and the
// files of one profile. Nothing else builds such a path from scratch.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core {

namespace fs = std::filesystem;

inline constexpr std::string_view APP_NAME = "AmazonSorimo";  // legacy and development data folder
inline constexpr std::string_view DEFAULT_PROFILE = "default";
inline constexpr std::string_view DATA_DIR_NAME = "Pelkaro";

using LogFn = std::function<void(const std::string&)>;

// A filesystem path from UTF-8 text.
fs::path u8path(std::string_view utf8);
// UTF-8 text of a path.
std::string path_text(const fs::path& p);
// A read-only URI of `p`: every byte outside the unreserved set percent-encoded, so that "?",
// "#" and "%" in a folder name stay part of the path.
std::string read_only_uri(const fs::path& p);

// SORIMO_DATA_ROOT (blanks removed) when set, else ~/Pelkaro (Mac), %USERPROFILE%\Pelkaro
// (Windows) or ~/.local/share/AmazonSorimo (other systems).
fs::path default_root();
// %LOCALAPPDATA%\AmazonSorimo when the variable is set and the folder exists.
std::optional<fs::path> legacy_root();

// Throws UserError when `name` could leave the data root (separators, "..", control characters).
void check_profile_name(std::string_view name);

// Throws UserError when `dir` is a symbolic link or belongs to another user: what the program
// writes there could be read, moved or redirected by someone else. A missing `dir` passes.
void check_own_dir(const fs::path& dir);
// Creates `dir` (with missing parents), refuses it as check_own_dir does, and makes it the
// owner's only (0700); a folder that was open to others is closed. Failing to change the mode is
// ignored.
void make_private_dir(const fs::path& dir);

// The locations of one profile.
class AppPaths {
 public:
  // Profile: `profile` stripped if non-empty, else SORIMO_PROFILE stripped if non-empty, else
  // DEFAULT_PROFILE. Root: `root`, else default_root(). Throws UserError for an unsafe name.
  explicit AppPaths(std::optional<std::string> profile = std::nullopt,
                    std::optional<fs::path> root = std::nullopt);

  const std::string& profile() const { return profile_; }
  const fs::path& root() const { return root_; }
  const fs::path& profile_dir() const { return profile_dir_; }
  fs::path db() const { return profile_dir_ / "app.sqlite"; }
  fs::path secrets() const { return profile_dir_ / "secrets.dat"; }
  fs::path settings() const { return profile_dir_ / "settings.json"; }
  fs::path window_state() const { return profile_dir_ / "window.json"; }
  fs::path logs() const { return profile_dir_ / "logs"; }
  fs::path backups() const { return profile_dir_ / "backups"; }
  fs::path cache() const { return profile_dir_ / "cache"; }
  fs::path run() const { return profile_dir_ / "run"; }
  // Output files of all profiles.
  fs::path export_dir() const { return root_ / "export"; }
  // "AppPaths(profile=…, dir=…)".
  std::string describe() const;

  // Moves the legacy data in once (database by online backup, then secrets.dat and
  // settings.json); true when data was adopted. The legacy folder is only read.
  bool adopt_legacy(const LogFn& log = {}) const;
  // Creates profile_dir, logs, backups, cache and run, each the owner's only; throws UserError
  // when one of them, or the profiles folder above, is a link or another user's (check_own_dir).
  const AppPaths& ensure() const;

 private:
  std::string profile_;
  fs::path root_;
  fs::path profile_dir_;
};

// The process-wide AppPaths: built on first call (adoption errors ignored, then ensure). An error
// of ensure reaches the caller and nothing is held, so the next call tries again.
const AppPaths& paths();
// Replaces the process-wide instance (after ensure).
void use_paths(const AppPaths& p);

}  // namespace core
