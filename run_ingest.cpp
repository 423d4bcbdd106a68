// The run driver's command line: one ingest run of the profile (--profile, else SORIMO_PROFILE,
// else "main") in this process, its log on standard output and in the profile's app.log, then an
// empty line and the run message; a credential refusal ends it with the error text and exit
// status 1, a refused option with one Japanese line and status 2. With --if-needed
// (the scheduled tasks) it first asks whether today's full run is due and otherwise only prints
// why not and ends with status 0. On Windows it is built for the GUI subsystem, so a task shows
// no window.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/core/build_info.hpp"
#include "app/core/cli_refusal.hpp"
#include "app/core/errors.hpp"
#include "app/core/http_client.hpp"
#include "app/core/config.hpp"
#include "app/runs/auto_run.hpp"
#include "app/runs/runner.hpp"
#include "app/store/db.hpp"
#include "app/store/plan.hpp"
#include "app/shell/applog.hpp"
#include "app/shell/startup.hpp"

namespace {

constexpr int MAX_DAYS = 730;

bool known_key(std::string_view key) {
  for (const auto* table : {&runs::STEPS, &runs::EXTRA_STEPS})
    for (const auto& s : *table)
      if (s.key == key) return true;
  return key == runs::FILE_STEP.key;
}

// The comma-separated keys, blanks around each trimmed and empty items dropped.
std::vector<std::string> split_keys(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string key = core::strip(std::string_view(text).substr(at, end - at));
    if (!key.empty()) out.push_back(key);
    at = end + 1;
  }
  return out;
}

// The chosen steps that the profile's data-source plan does not run: the file intake while both
// groups come through the APIs, an API step of a group read from files.
std::vector<std::string> not_in_plan(const std::vector<std::string>& only) {
  store::Plan plan = store::DEFAULT;
  std::error_code ec;
  if (std::filesystem::exists(core::paths().db(), ec)) {
    auto con = store::open_db(std::nullopt, [](const std::string&) {});
    plan = store::load(con);
  }
  std::vector<std::string> all;
  for (const auto* table : {&runs::STEPS, &runs::EXTRA_STEPS})
    for (const auto& s : *table) all.emplace_back(s.key);
  all.emplace_back(runs::FILE_STEP.key);
  const auto runs_now = store::step_keys(plan, all, only, true);
  std::vector<std::string> out;
  for (const auto& key : only)
    if (std::find(runs_now.begin(), runs_now.end(), key) == runs_now.end()) out.push_back(key);
  return out;
}

// One run after the options were read, its output also in the profile's application log.
int run_once(const std::string& profile, bool if_needed, std::optional<int> days,
             const std::optional<std::vector<std::string>>& only) {
  try {
    if (if_needed) {
      std::error_code ec;
      if (!std::filesystem::exists(core::paths().db(), ec)) {
        std::cout << "データがまだないので取り込みません（" << profile << "）" << std::endl;
        return 0;
      }
      auto con = store::open_db(std::nullopt, [](const std::string&) {});
      auto [due, reason] = runs::needs_full_today(con);
      std::cout << reason << std::endl;
      if (!due) return 0;
    }
    const auto result = runs::run(days, only, false, true);
    std::cout << "\n" << result.message << std::endl;
    return 0;
  } catch (const core::MissingSecret& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (const core::SecretsUnreadable& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << core::kind_of(e) << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Closed standard descriptors would be taken by the first files opened.
  shell::open_standard_descriptors();
  // libcurl's global state, once, before any thread exists (the log's among them).
  core::http_global_init();
  CLI::App cli("取り込みを1回動かします（段ごとの記録はふだんの取り込みと同じです）", "run_ingest");
  int days_value = 0;
  std::string only_text;
  auto* days_opt = cli.add_option("--days", days_value, "さかのぼる日数（既定は前回の続き／広告は30日）")->check(CLI::Range(1, MAX_DAYS));
  auto* only_opt = cli.add_option("--only", only_text, "実行するものだけ指定 例 orders,compute");
  std::string profile_text;
  auto* profile_opt = cli.add_option("--profile", profile_text, "使うデータの名前（既定 main）");
  bool if_needed = false;
  cli.add_flag("--if-needed", if_needed, "今日の取り込みがまだのときだけ、全部を取り込む");
  if (auto done = core::cli_parse(cli, argc, argv)) return *done;
  if (if_needed && (days_opt->count() || only_opt->count())) {
    std::cerr << "--if-needed は --days・--only と一緒に使えません" << std::endl;
    return 2;
  }

  std::optional<int> days;
  if (days_opt->count()) days = days_value;
  std::optional<std::vector<std::string>> only;
  if (only_opt->count()) {
    only = split_keys(only_text);
    for (const auto& key : *only) {
      if (!known_key(key)) {
        std::cerr << "知らない段です: " << key << std::endl;
        return 2;
      }
    }
  }

  const std::string profile =
      shell::fix_profile(profile_opt->count() ? std::optional<std::string>(profile_text) : std::nullopt);
  if (!shell::profile_usable(profile)) return 1;
  if (only) {
    const auto idle = not_in_plan(*only);
    if (!idle.empty()) {
      std::string names;
      for (const auto& key : idle) names += (names.empty() ? "" : ",") + key;
      std::cerr << "今のデータの取り方では動かない段です: " << names
                << "（設定＞データの取り方 で API かファイルかを選べます）" << std::endl;
      return 2;
    }
  }
  // The scheduled task's runs leave their lines in app.log as the application's do.
  shell::start_log(profile);
  shell::exit_now(run_once(profile, if_needed, days, only));
}
