// The command-line parser's refusals as every program of this system gives them: one Japanese
// line on standard error and exit status 2; a request for help still prints the help (status 0).
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace core {

// The Japanese line for a refusal of the parser of `app` (without a line break).
std::string cli_refusal_text(const CLI::App& app, const CLI::ParseError& e);
// In place of `app.exit(e)`: help and version as the parser prints them (their status), every
// other refusal as cli_refusal_text on standard error with status 2.
int cli_exit(const CLI::App& app, const CLI::ParseError& e);
// Parses the command line: the exit status when the program ends here (help, or a refusal as
// cli_exit gives it), absent when it goes on.
std::optional<int> cli_parse(CLI::App& app, int argc, char** argv);

}  // namespace core
