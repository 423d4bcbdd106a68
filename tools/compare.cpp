// Developer program of the daily-metric reconciliation: compares the computed daily metrics with
// the figures carried over from the workbook edition over a range, prints the causes of the
// differences and, with --csv, writes them to the home folder. Ends with 0 whatever the verdict.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <SQLiteCpp/Database.h>

#include "app/core/config.hpp"
#include "app/core/cli_refusal.hpp"
#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/profit/compare.hpp"
#include "app/profit/compute.hpp"
#include "app/shell/startup.hpp"
#include "app/store/db.hpp"

// Compares stored daily metrics with the carried-over figures for one range of days and prints the
// findings. The range and the --swap pairs are worked out first, so an exception from either ends
// the run before the database is opened. The profile is fixed next, because neither core::paths()
// nor store::open_db is handed it here. One result then feeds both the printed report and the
// optional CSV.
int main(int argc, char** argv) {
  CLI::App cli("日ごとの指標を、表計算版から移した数字と突き合わせて、違いの原因を分けます", "compare");
  std::optional<std::string> days, from, to, profile;
  std::vector<std::string> swaps;
  bool csv = false;
  cli.add_option("--days", days, "今日から何日さかのぼるか（既定 30）");
  cli.add_option("--from", from, "最初の日 YYYY-MM-DD（--days より優先）");
  cli.add_option("--to", to, "最後の日 YYYY-MM-DD（既定 今日）");
  cli.add_flag("--csv", csv, "違いの明細を verify_{最初の日}_{最後の日}.csv としてホームフォルダに書く");
  cli.add_option("--profile", profile, "プロファイル（なければ SORIMO_PROFILE か main）");
  cli.add_option("--swap", swaps, "差し替えたSKUの組 旧SKU:新SKU（何度でも）");
  if (auto done = core::cli_parse(cli, argc, argv)) return *done;
  try {
    profit::CommandOptions o;
    // Filled in here because tools/compute.cpp hands the same options over with days unset and
    // announces 7, while this program announces 30.
    o.days = days ? days : std::optional<std::string>("30");
    o.from = from;
    o.to = to;
    const auto [dfrom, dto] = profit::command_range(o, core::format_date(core::local_today()));
    std::vector<profit::compare::SwapPair> pairs;
    for (const auto& s : swaps) pairs.push_back(profit::compare::parse_swap(s));
    shell::fix_profile(profile);
    std::cout << "  データ: " << core::path_text(core::paths().db()) << std::endl;
    SQLite::Database con = store::open_db(std::nullopt, [](const std::string&) {});
    const auto r = profit::compare::verify(con, dfrom, dto, pairs);
    for (const auto& line : profit::compare::report_lines(r, dfrom, dto)) std::cout << line << std::endl;
    // With no differing rows no file is written, even under --csv.
    if (csv && !r.rows.empty()) {
      // An unset or empty HOME falls back to the current directory; the null test must stay ahead
      // of the dereference.
      const char* home = std::getenv("HOME");
      const auto path = profit::compare::write_csv(home && *home ? core::u8path(home) : core::fs::current_path(),
                                                   dfrom, dto, r.rows);
      std::cout << "\n  明細: " << core::path_text(path) << std::endl;
    }
    return 0;
  } catch (const core::UserError& e) {
    // Exit 2 with the bare message marks a user error; other exceptions print their kind and exit
    // 1.
    std::cerr << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << core::kind_of(e) << ": " << e.what() << std::endl;
    return 1;
  }
}
