// Developer command line of the run driver: one ingest run of the profile (SORIMO_PROFILE, else
// "main") in this process, its log on standard output, then an empty line and the run message.
// A credential refusal ends it with the error text and exit status 1.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/core/http_client.hpp"
#include "app/runs/runner.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli("取り込みを1回動かします（段ごとの記録はふだんの取り込みと同じです）");
  int days_value = 0;
  std::string only_text;
  auto* days_opt = cli.add_option("--days", days_value, "さかのぼる日数（既定は前回の続き／広告は30日）")->check(CLI::Range(1, MAX_DAYS));
  auto* only_opt = cli.add_option("--only", only_text, "実行するものだけ指定 例 orders,compute");
  CLI11_PARSE(cli, argc, argv);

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

  core::http_global_init();
  shell::fix_profile(std::nullopt);
  try {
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
