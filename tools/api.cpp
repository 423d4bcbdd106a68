// Developer command line of the local API: browser mode on 127.0.0.1 (--port, default 8765, or the
// next free port) for the profile named by --profile, else SORIMO_PROFILE, else "main", without
// log file or single-instance check.
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "app/core/cli_refusal.hpp"
#include "app/core/errors.hpp"
#include "app/core/http_client.hpp"
#include "app/shell/startup.hpp"
#include "app/web/server.hpp"

int main(int argc, char** argv) {
  CLI::App cli("画面とAPIをこのコンピューターの中だけで動かし、ブラウザーで開きます（ログと二重起動の確認なし）", "api");
  int port = 8765;
  std::optional<std::string> profile;
  cli.add_option("--port", port, "待ち受けるポート（既定 8765、使われていれば次の空き）")->check(CLI::Range(1024, 65535));
  cli.add_option("--profile", profile, "プロファイル（なければ SORIMO_PROFILE か main）");
  if (auto done = core::cli_parse(cli, argc, argv)) return *done;
  try {
    core::http_global_init();
    shell::fix_profile(profile);
    web::serve(port);
  } catch (const std::exception& e) {
    std::cerr << core::kind_of(e) << ": " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
