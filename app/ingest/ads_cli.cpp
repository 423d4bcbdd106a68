/*
 * Turns the shared range options into a RangeArgs; dates stay plain text here, so a malformed day
 * is not noticed at this step.
 */
#include "app/ingest/ads_cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/core/cli_refusal.hpp"
namespace ingest::ads_cli {

std::optional<int> parse_range(std::string_view name, std::string_view about, int default_days,
                               const std::vector<std::string>& args, RangeArgs& out) {
  CLI::App app{std::string(about), std::string(name)};
  // Set before parsing, because CLI11 writes the variable just when the option is given.
  out.days = default_days;
  std::string profile;
  app.add_option("--days", out.days, fmt::format("取り込む日数（既定 {}）", default_days));
  app.add_option("--from", out.from, "最初の日 YYYY-MM-DD");
  app.add_option("--to", out.to, "最後の日 YYYY-MM-DD（既定 昨日）");
  app.add_option("--profile", profile, "プロファイル");
  std::vector<std::string> rev(args.rbegin(), args.rend());  // CLI11 reads a vector from its end
  try {
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    return core::cli_exit(app, e);
  }
  // Without --profile, out.profile is left as the caller had it.
  if (!profile.empty()) out.profile = profile;
  return std::nullopt;
}

}  // namespace ingest::ads_cli
