// The application log: at start the profile's logs/app.log is rotated when too large, then standard
// output and standard error are copied into it (and to the console while there is one) at the
// descriptor level, so that library output lands in the file as well. Nothing here stops start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::uintmax_t LOG_MAX = 524288;

// Opens the log of `profile` and tees standard output and standard error into it; prints the start
// line. Answers the log path, or absent when the log could not be opened.
std::optional<std::filesystem::path> start_log(std::string_view profile);
// Moves a log above LOG_MAX bytes to app.log.1; when that rename fails, keeps the last
// LOG_MAX/2 characters in place. Errors are ignored.
void rotate_log(const std::filesystem::path& log);
// The open log's path (LOG_PATH), absent before start_log succeeded.
std::optional<std::filesystem::path> log_path();
// Writes `line` and a line break to the console alone, never to the log (standard output before
// start_log; nothing when the process has no console).
void console_line(const std::string& line);
// Waits (briefly) until everything written so far has reached the log file and the console.
// Call before leaving the process with _exit.
void flush_log();
// Flushes the log and leaves the process at once, running no static destructors (live threads may
// still use them).
[[noreturn]] void exit_now(int code);

// Opens /dev/null on any of descriptors 0-2 that is closed, so that no file opened later takes
// their place. Safe to call more than once.
void open_standard_descriptors();
// Gives the calling thread an alternate signal stack (once per thread), so that the crash record
// is still written when the thread overflows its stack. False when it could not be set up.
bool install_signal_stack();

// "v{APP_VERSION}・販売版" or "v{APP_VERSION}・開発版".
std::string build_line();
// The note on a data root moved by SORIMO_DATA_ROOT (release builds only), or absent.
std::optional<std::string> data_root_note();

}  // namespace shell
