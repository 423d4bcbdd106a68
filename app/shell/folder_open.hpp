// Showing a place of the application's data in the system's file browser. Only folders are ever
// opened: a file is shown selected in the folder that holds it, so that nothing placed in the data
// root (a script, a shortcut, an application bundle) can be started by its default action.
// Programs run from an argument vector, never through a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace shell {

// How long the Mac's `open` may take before the attempt counts as failed.
inline constexpr std::chrono::seconds FOLDER_OPEN_LIMIT{30};

// The command that shows `place` (an absolute, resolved path that exists): the Mac `open` for a
// plain folder and `open -R` for a file or a folder with an extension (a bundle would start);
// explorer.exe with the folder, or with "/select," and the file, on Windows; xdg-open with the
// folder, or the folder holding the file, elsewhere.
std::vector<std::string> folder_command(const std::filesystem::path& place);

// Runs folder_command(place) through the process seam: waited for on the Mac (a failure, a
// time-out or a non-zero exit throws core::OsError), started detached elsewhere (core::OsError
// when it could not be started).
void open_in_file_browser(const std::filesystem::path& place);

}  // namespace shell
