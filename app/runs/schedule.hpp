// The Windows scheduled tasks that ingest while the application is closed: one five minutes after
// sign-in, one every four hours, both running the background entry point with --if-needed. They
// are driven through `schtasks` (argv only, never a shell) and exist only on Windows in
// development builds; release builds and the Mac refuse to register them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runs::schedule {

inline constexpr std::string_view LOGON_TASK = "ぺるかろ_取り残しの取得";
inline constexpr std::string_view HOURLY_TASK = "ぺるかろ_定期確認";
inline constexpr std::string_view OLD_TASK = "ぺるかろ_日次取得";  // the former daily task; only deleted
inline constexpr int EVERY_HOURS = 4;
inline constexpr std::string_view LOGON_DELAY = "0005:00";
inline constexpr std::string_view SCHEDULE_VER = "2";
inline constexpr std::string_view MAIN_PROFILE = "main";
inline constexpr std::string_view REFUSED_TEXT =
    "この版では、アプリを開いていないときの自動取り込みは使えません。アプリを開いたときに取り込みます。";
inline constexpr std::string_view REMOVED_TEXT = "自動での取り込みを解除しました";

// A task name of `profile`: the name itself for "main", else the name with "（{profile}）", so the
// tasks of one profile never replace another's.
std::string task_name(std::string_view name, std::string_view profile);

// The task command line: the quoted entry point, --profile with the quoted profile, and
// --if-needed when asked. Pure: it calls nothing.
std::string command(const std::filesystem::path& entry, std::string_view profile, bool if_needed = true);
// The background entry point beside the running program (run_ingest, .exe on Windows).
std::filesystem::path entry_point();

std::vector<std::string> logon_argv(const std::string& cmd, std::string_view name = LOGON_TASK);
std::vector<std::string> hourly_argv(const std::string& cmd, int every = EVERY_HOURS,
                                     std::string_view name = HOURLY_TASK);

// Runs schtasks through the process seam (30 s): (exit code, standard output then standard error
// decoded from CP932, trimmed); (1, the error text) when it could not start or timed out.
std::pair<int, std::string> _run(const std::vector<std::string>& argv);

// Deletes the profile's two tasks and OLD_TASK; (true, the non-empty outputs joined by " / ",
// cut to 300 characters). Outside Windows (true, "").
std::pair<bool, std::string> remove(std::string_view profile);

// Registers (on) or removes (off) the profile's tasks: (success, the sentence for the user).
// `entry` absent: entry_point().
std::pair<bool, std::string> apply(bool on, std::string_view profile,
                                   const std::optional<std::filesystem::path>& entry = std::nullopt);

// Whether this is a release build; tests may pretend either way.
bool release_build();
void set_release_build(std::optional<bool> release);  // std::nullopt restores the build's own

class ScopedRelease {
 public:
  explicit ScopedRelease(bool release) { set_release_build(release); }
  ~ScopedRelease() { set_release_build(std::nullopt); }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;
};

}  // namespace runs::schedule
