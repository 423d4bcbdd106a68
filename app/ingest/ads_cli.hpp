// What the advertising intakes' developer command lines share: the range options and the job_run
// row around a fetch.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "app/ingest/fetch_cli.hpp"

namespace ingest::ads_cli {

struct RangeArgs {
  int days = 0;
  std::string from, to;
  std::optional<std::string> profile;
};

// Parses --days (default `default_days`), --from, --to and --profile; answers the exit code when
// the program is to stop at once (help asked, or options it cannot read).
std::optional<int> parse_range(std::string_view name, std::string_view about, int default_days,
                               const std::vector<std::string>& args, RangeArgs& out);

// Runs `fetch` under a job_run row of `kind`: an error closes the row as "error" with its text and
// is passed on; otherwise `close(result)` gives the row's status and message.
template <class Fetch, class Close>
auto run_job(SQLite::Database& con, std::string_view kind, Fetch&& fetch, Close&& close) {
  const auto job = job_begin(con, kind);
  decltype(fetch()) result;
  try {
    result = fetch();
  } catch (const std::exception& e) {
    job_finish(con, job, "error", e.what());
    throw;
  }
  const auto [status, message] = close(result);
  job_finish(con, job, status, message);
  return result;
}

}  // namespace ingest::ads_cli
