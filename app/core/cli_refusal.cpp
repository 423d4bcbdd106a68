/*
 * Turns the exceptions of the CLI11 parser into one Japanese line and an exit status. cli_parse
 * catches them, cli_exit leaves help and other zero-status ends to the parser, and
 * cli_refusal_text picks the wording by exception type. Option names are cut out of the parser's
 * English message, so the wording depends on that message's format.
 */
#include "app/core/cli_refusal.hpp"

#include <iostream>

#include "app/core/shown.hpp"

namespace core {

namespace {

// The option a refusal names first ("--port: ..."), when it names one.
std::string named_option(const std::string& what) {
  // "--port: ..." gives "--port". A message that does not start with "-" gives nothing, so a colon
  // further on is not taken for the end of an option name.
  size_t colon = what.find(": ");
  if (what.empty() || what[0] != '-' || colon == std::string::npos) return {};
  return what.substr(0, colon);
}

std::string subcommand_names(const CLI::App& app) {
  std::string out;
  // The filter that accepts everything asks for all defined subcommands; called without an
  // argument, get_subcommands gives only those found on the command line.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    out += (out.empty() ? "" : "・") + sub->get_name();
  return out;
}

}  // namespace

std::string cli_refusal_text(const CLI::App& app, const CLI::ParseError& e) {
  const std::string what = e.what();
  const std::string opt = named_option(what);
  std::string line;
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    size_t colon = what.find(": ");
    line = "知らない指定です: " + (colon == std::string::npos ? std::string() : what.substr(colon + 2));
  } else if (dynamic_cast<const CLI::ValidationError*>(&e) || dynamic_cast<const CLI::ConversionError*>(&e)) {
    line = opt.empty() ? "値が正しくありません" : opt + " の値が正しくありません";
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    line = opt.empty() ? "値の数が合いません" : opt + " の値がないか、多すぎます";
  } else if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    // One exception type covers a missing subcommand and a missing option, told apart by the text.
    // "--out is required" becomes "--out を指定してください".
    if (what.starts_with("A subcommand")) {
      std::string subs = subcommand_names(app);
      line = "何をするか（サブコマンド）を指定してください" + (subs.empty() ? std::string() : ": " + subs);
    } else {
      size_t at = what.find(" is required");
      line = at == std::string::npos ? "必要な指定がありません" : what.substr(0, at) + " を指定してください";
    }
  } else if (dynamic_cast<const CLI::ExcludesError*>(&e)) {
    line = "一緒には使えない指定があります" + (opt.empty() ? std::string() : ": " + opt);
  } else {
    line = "指定が正しくありません";
  }
  return shown_name(line) + "（使い方: " + app.get_name() + " --help）";
}

int cli_exit(const CLI::App& app, const CLI::ParseError& e) {
  // The parser reports requests for help and version as exceptions too, so they must be sorted out
  // before the rest is treated as a refusal.
  if (e.get_exit_code() == 0 || dynamic_cast<const CLI::CallForHelp*>(&e) ||
      dynamic_cast<const CLI::CallForAllHelp*>(&e))
    return app.exit(e);
  std::cerr << cli_refusal_text(app, e) << std::endl;
  return 2;
}

std::optional<int> cli_parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli_exit(app, e);
  }
  return std::nullopt;
}

}  // namespace core
