// Developer program of the daily metric driver: recomputes the profile's daily metrics over a range
// (--days N back from today, a whole --month, or --from/--to) and records the run in `job_run`.
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <SQLiteCpp/Database.h>

#include "app/core/cli_refusal.hpp"
#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/profit/compute.hpp"
#include "app/shell/startup.hpp"
#include "app/store/db.hpp"

int main(int argc, char** argv) {
  CLI::App cli("日ごとの指標（売上・原価・利益・広告）を計算し直します", "compute");
  profit::CommandOptions o;
  std::optional<std::string> profile;
  cli.add_option("--days", o.days, "今日から何日さかのぼるか（既定 7）");
  cli.add_option("--month", o.month, "その月をまるごと YYYY-MM（--from・--days より優先）");
  cli.add_option("--from", o.from, "最初の日 YYYY-MM-DD（--days より優先）");
  cli.add_option("--to", o.to, "最後の日 YYYY-MM-DD（既定 今日）");
  cli.add_option("--profile", profile, "プロファイル（なければ SORIMO_PROFILE か main）");
  if (auto done = core::cli_parse(cli, argc, argv)) return *done;
  try {
    const auto [dfrom, dto] = profit::command_range(o, core::format_date(core::local_today()));
    shell::fix_profile(profile);
    SQLite::Database con = store::open_db(std::nullopt, [](const std::string&) {});
    profit::run_command(con, dfrom, dto, [](const std::string& l) { std::cout << l << std::endl; });
    return 0;
  } catch (const core::UserError& e) {
    std::cerr << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << core::kind_of(e) << ": " << e.what() << std::endl;
    return 1;
  }
}
