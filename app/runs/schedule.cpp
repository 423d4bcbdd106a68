/*
 * Registers and removes the Windows scheduled tasks that start an ingest while the app is closed.
 * apply decides by platform and build whether registering is possible, clears the profile's
 * earlier tasks, then builds one schtasks call for sign-in and one for the hourly check. Those
 * calls go through _run, which turns every outcome into an exit code and a text, so callers get a
 * success flag and a message to show. The only shared state is the release flag that a test can
 * override.
 */
#include "app/runs/schedule.hpp"

#include <atomic>
#include <chrono>

#include "app/core/bundle.hpp"
#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/config.hpp"
#include "app/core/cp932.hpp"
#include "app/platform/os_kind.hpp"
#include "app/platform/process_runner.hpp"
#include "app/runs/sync_health.hpp"

namespace runs::schedule {

namespace fs = std::filesystem;

namespace {

// -1: the build's own flag; 0 or 1: a test's.
std::atomic<int> g_release{-1};

// The timeout message in _run spells out 30秒, so the two must change together.
constexpr std::chrono::seconds RUN_LIMIT{30};
constexpr size_t NOTE_OUTPUT_MAX = 80;
constexpr size_t FAILED_MAX = 200;
constexpr size_t REMOVED_MAX = 300;

// The separator depends on whether anything has been written yet, so empty parts at the front add
// none: "", "a" gives "a".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

// /F suppresses the confirmation prompt, which nobody could answer here.
std::vector<std::string> delete_argv(const std::string& name) { return {"schtasks", "/Delete", "/TN", name, "/F"}; }

}  // namespace

bool release_build() {
  const int v = g_release.load();
  return v < 0 ? core::IS_RELEASE : v == 1;
}

// An empty value goes back to the build's own flag.
void set_release_build(std::optional<bool> release) { g_release = release ? (*release ? 1 : 0) : -1; }

// The suffix keeps profiles from overwriting each other's tasks: profile b gets "name（b）", while
// the main profile keeps the bare name.
std::string task_name(std::string_view name, std::string_view profile) {
  if (profile == MAIN_PROFILE) return std::string(name);
  return std::string(name) + "（" + std::string(profile) + "）";
}

// The quotes keep paths and profile names with spaces in one piece. A quote inside the profile is
// not escaped, which is why apply refuses such names.
std::string command(const fs::path& entry, std::string_view profile, bool if_needed) {
  std::string cmd = "\"" + core::path_text(entry) + "\" --profile \"" + std::string(profile) + "\"";
  if (if_needed) cmd += " --if-needed";
  return cmd;
}

fs::path entry_point() {
  const fs::path dir = core::program_path().parent_path();
  return dir / (platform::os_kind() == platform::OsKind::windows ? "run_ingest.exe" : "run_ingest");
}

// cmd stays a single argument with its inner quotes, since /TR takes the whole command line as one
// value.
std::vector<std::string> logon_argv(const std::string& cmd, std::string_view name) {
  return {"schtasks", "/Create", "/TN", std::string(name), "/TR", cmd,  "/SC",
          "ONLOGON",  "/DELAY",  std::string(LOGON_DELAY),  "/F"};
}

std::vector<std::string> hourly_argv(const std::string& cmd, int every, std::string_view name) {
  return {"schtasks", "/Create", "/TN", std::string(name), "/TR", cmd, "/SC", "HOURLY", "/MO", std::to_string(every),
          "/F"};
}

// Does not pass on the runner's exceptions: a throw, a timeout and a program that could not start
// all become code 1 with a text. Otherwise the code is the program's own, with its output and
// error text joined.
std::pair<int, std::string> _run(const std::vector<std::string>& argv) {
  platform::ProcessResult r;
  try {
    r = platform::process_runner().run(argv, RUN_LIMIT);
  } catch (const std::exception& e) {
    return {1, e.what()};
  }
  const std::string program = argv.empty() ? std::string() : argv[0];
  if (r.timed_out) return {1, program + " が30秒で終わりませんでした"};
  if (r.exit_code < 0) return {1, program + " を起動できませんでした"};
  return {r.exit_code, core::strip(core::decode_cp932(r.out + r.err))};
}

// Also deletes the task under its old name, which carries no profile. The flag is true in every
// case; the text only passes on what schtasks said.
std::pair<bool, std::string> remove(std::string_view profile) {
  if (platform::os_kind() != platform::OsKind::windows) return {true, ""};
  std::vector<std::string> outputs;
  for (const std::string& name :
       {task_name(LOGON_TASK, profile), task_name(HOURLY_TASK, profile), std::string(OLD_TASK)}) {
    auto [code, text] = _run(delete_argv(name));
    (void)code;  // a task that does not exist is no failure
    if (!text.empty()) outputs.push_back(text);
  }
  return {true, _cut(joined(outputs, " / "), REMOVED_MAX)};
}

std::pair<bool, std::string> apply(bool on, std::string_view profile, const std::optional<fs::path>& entry) {
  const auto os = platform::os_kind();
  if (os == platform::OsKind::mac) {
    if (!on) return {true, std::string(REMOVED_TEXT)};
    return {false, std::string(REFUSED_TEXT)};
  }
  if (os != platform::OsKind::windows) return {false, "Windows以外では設定できません"};
  // Comes before the release check, so tasks can be removed in a build that refuses to register
  // them.
  if (!on) {
    remove(profile);
    return {true, std::string(REMOVED_TEXT)};
  }
  if (release_build()) return {false, std::string(REFUSED_TEXT)};
  const fs::path target = entry ? *entry : entry_point();
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined counts as not found.
  if (!fs::exists(target, ec)) return {false, "実行ファイルが見つかりません: " + core::path_text(target)};

  // The profile travels inside the task's quoted command line.
  if (profile.find('"') != std::string_view::npos) return {false, "プロファイル名に「\"」が含まれているため登録できません"};
  // Placed after all the refusals, so a refused call leaves the existing tasks working.
  remove(profile);
  const std::string cmd = command(target, profile);
  // The label 4時間ごと is fixed text, so it has to be kept in step with EVERY_HOURS.
  const std::pair<std::string, std::vector<std::string>> tasks[] = {
      {"サインイン時", logon_argv(cmd, task_name(LOGON_TASK, profile))},
      {"4時間ごと", hourly_argv(cmd, EVERY_HOURS, task_name(HOURLY_TASK, profile))},
  };
  std::vector<std::string> done, notes;
  for (const auto& [label, argv] : tasks) {
    auto [code, text] = _run(argv);
    if (code == 0) {
      done.push_back(label);
    } else {
      notes.push_back(label + "は登録できませんでした（" + _cut(text, NOTE_OUTPUT_MAX) + "）");
    }
  }
  // One registered task is enough for success: if only the hourly one fails, the message names
  // サインイン時 and adds the failure after ※.
  if (done.empty()) return {false, _cut("登録できませんでした: " + joined(notes, " / "), FAILED_MAX)};
  std::string msg = "アプリを開いていなくても取り込みます（" + joined(done, " と ") + "に確認）";
  if (!notes.empty()) msg += "\u3000※" + joined(notes, " / ");
  return {true, msg};
}

}  // namespace runs::schedule
