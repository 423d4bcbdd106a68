/*
 * Builds an argument vector from the operating system and from whether the place is a folder, then
 * starts it. The Mac call is judged by its exit code, the others only by whether the program could
 * be started.
 */
#include "app/shell/folder_open.hpp"

#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/platform/os_kind.hpp"
#include "app/platform/process_runner.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

// With an error code the check answers false instead of throwing, so a place that cannot be
// examined is handled like a file.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::vector<std::string> folder_command(const fs::path& place) {
  const std::string text = core::path_text(place);
  const bool folder = is_folder(place);
  switch (platform::os_kind()) {
    case platform::OsKind::mac:
      // A folder named like "Tool.app" is a bundle that `open` would start: it is revealed instead.
      if (folder && !place.filename().has_extension()) return {"open", text};
      return {"open", "-R", text};
    case platform::OsKind::windows:
      if (folder) return {"explorer.exe", text};
      return {"explorer.exe", "/select," + text};
    case platform::OsKind::other:
      break;
  }
  // xdg-open gets no option for selecting a file, so the holding folder is passed instead.
  return {"xdg-open", folder ? text : core::path_text(place.parent_path())};
}

void open_in_file_browser(const fs::path& place) {
  const std::vector<std::string> argv = folder_command(place);
  auto& runner = platform::process_runner();
  if (platform::os_kind() != platform::OsKind::mac) {
    if (!runner.spawn(argv)) throw core::OsError(argv[0] + " を起動できませんでした");
    return;
  }
  const platform::ProcessResult r = runner.run(argv, FOLDER_OPEN_LIMIT);
  // The time-out is tested first because such a result can carry exit code -1 too and would
  // otherwise be reported as a failed start.
  if (r.timed_out) throw core::OsError("open が" + std::to_string(FOLDER_OPEN_LIMIT.count()) + "秒で終わりませんでした");
  if (r.exit_code == -1) throw core::OsError("open を起動できませんでした");
  if (r.exit_code != 0) throw core::OsError("open が終了コード " + std::to_string(r.exit_code) + " で終わりました");
}

}  // namespace shell
