// The application's entry point: the command line, the start-up sequence of browser mode and of
// window mode, and the top-level failure. One process serves one profile.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/shell/applog.hpp"
#include "app/shell/browser.hpp"
#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/cli_refusal.hpp"
#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/core/http_client.hpp"
#include "app/link/linkflow.hpp"
#include "app/core/osplat.hpp"
#include "app/shell/startup.hpp"
#include "app/shell/win_window.hpp"
#include "app/shell/window_launch.hpp"
#include "app/platform/window_host.hpp"
#include "app/runs/auto_run.hpp"
#include "app/web/diagnose.hpp"
#include "app/web/server.hpp"
#include "app/shell/selfcheck.hpp"

namespace {

namespace fs = std::filesystem;

// Window size and place at launch: the Mac opens a fixed size, Windows measures its monitors
// through the Windows functions, this machine through the window host; both of the latter reopen
// the saved placement.
struct Launch {
  shell::Placement place;
  double scale = 1.0;
};

Launch mac_launch() {
  Launch at;
  at.place.width = shell::MAC_WINDOW_WIDTH;
  at.place.height = shell::MAC_WINDOW_HEIGHT;
  at.place.min_size = shell::MIN_SIZE;
  at.place.reason = "mac";
  return at;
}

// The port an unfinished account link recorded, when it can be taken.
const shell::PortAfterRestart port_after_restart = [](const shell::CanBind& can_bind) {
  return linking::flow().port_after_restart(can_bind);
};

// The automatic ingest check of the run driver; start-up goes on whatever it says.
void auto_start() {
  try {
    runs::maybe_auto_start();
  } catch (const std::exception& e) {
    std::cout << "  自動取得を開始できませんでした: " << e.what() << std::endl;
  }
}

// An absent position: the window system places the window.
std::string opt_text(const std::optional<int>& v) { return v ? std::to_string(*v) : "自動"; }

std::string scale_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

fs::path window_icon() {
  fs::path dir = web::default_static_dir();
  fs::path dev = dir / "icon_dev.ico";
  std::error_code ec;
  if (!core::IS_RELEASE && fs::exists(dev, ec)) return dev;
  return dir / "icon.ico";
}

// Window mode from the window's hardening to the end of its event loop; never returns.
[[noreturn]] void window_mode(const std::string& profile, int want) {
  auto host = platform::make_window_host();
  shell::harden_window(*host);
  shell::install_browser_guard(shell::browser());
  // Windows makes the process system-DPI aware before measuring; the Mac and this machine have no such step.
  bool dpi_ok = core::is_windows() && shell::enable_dpi_awareness();

  // The server lives until the process ends; nothing tears it down.
  auto* server = new web::Server();
  int port = shell::pick_port(want, port_after_restart);
  try {
    port = server->bind_near(port, shell::PORT_TRIES);
  } catch (const std::exception& e) {
    std::cout << "  サーバーの待ち受けに失敗しました: " << core::kind_of(e) << ": " << e.what() << std::endl;
    shell::die("サーバーを起動できませんでした。", shell::log_path());
    shell::exit_now(0);
  }
  if (port != want) std::cout << "  ポート " << want << " ではなく " << port << " で起動します" << std::endl;
  std::cout << web::diagnose() << std::endl;

  static std::atomic<bool> listen_failed{false};
  std::thread([server, port] {
    try {
      server->listen(port);
    } catch (const std::exception& e) {
      std::cout << "  サーバーの待ち受けに失敗しました: " << core::kind_of(e) << ": " << e.what() << std::endl;
    }
    if (!server->started()) listen_failed = true;
  }).detach();
  if (!shell::wait_started([server] { return server->started(); }, [] { return listen_failed.load(); })) {
    shell::die("サーバーを起動できませんでした。", shell::log_path());
    shell::exit_now(0);
  }
  auto_start();
  std::cout << "  ウィンドウを開きます: http://127.0.0.1:" << port << "/" << std::endl;

  fs::path saved = core::paths().window_state();
  Launch at = mac_launch();
  if (core::is_windows()) {
    std::tie(at.place, at.scale) = shell::launch_placement(dpi_ok, saved);
  } else if (!core::is_mac()) {
    std::tie(at.place, at.scale) = shell::host_launch_placement(*host, saved);
  }
  const shell::Placement& pl = at.place;
  std::cout << "  ウィンドウ: " << pl.reason << " " << pl.width << "x" << pl.height << "+" << opt_text(pl.x) << "+"
            << opt_text(pl.y) << " 最大化=" << (pl.maximized ? "はい" : "いいえ") << " 倍率=" << scale_text(at.scale)
            << std::endl;
  std::string title = core::window_title(profile);
  std::cout << "  題名: " << title << std::endl;

  platform::WindowSpec spec;
  spec.title = title;
  spec.url = "http://127.0.0.1:" + std::to_string(port) + "/?t=" + web::TOKEN();
  spec.width = at.place.width;
  spec.height = at.place.height;
  spec.x = at.place.x;
  spec.y = at.place.y;
  spec.maximized = at.place.maximized;
  spec.min_width = at.place.min_size.width;
  spec.min_height = at.place.min_size.height;
  spec.text_select = true;
  if (!core::is_mac()) spec.icon = window_icon();
  spec.data_dir = core::AppPaths(profile).cache() / "webview";
  // The closing event saves the window's placement (never on the Mac, which opens a fixed size).
  if (core::is_windows()) {
    spec.on_closing = [h = host.get()] { shell::save_on_closing(h->native_handle()); };
  } else if (!core::is_mac()) {
    spec.on_closing = [h = host.get(), saved] { shell::save_host_state(*h, saved); };
  }
  // This machine's window needs a display; without one, one line says so and what works instead.
  if (!core::is_mac() && !core::is_windows() && !host->screens()) {
    std::cout << "  画面が見つからないため、ウィンドウを開けません。--window を付けずに起動すれば、画面がなくてもブラウザで使えます。"
              << std::endl;
    shell::exit_now(1);
  }
  host->create(spec);
  host->run();
  // The window is closed: the server and every other background thread end with the process.
  std::cout << "  終了しました" << std::endl;
  shell::exit_now(0);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The package's self-check runs ahead of everything, without a window or a log: asked for by
  // PELKARO_SELFCHECK (the way the Mac bundle's hook starts it) or by --selfcheck.
  const std::vector<shell::Component> layers_above = {{"cpp-httplib", web::probe_http_server}};
  if (auto code = shell::selfcheck_from_env(layers_above)) return *code;
  if (!args.empty() && args[0] == "--selfcheck")
    return shell::selfcheck_main({args.begin() + 1, args.end()}, layers_above);
  // The Mac bundle's start-up hook: a Finder start opens in window mode.
  if (shell::_is_mac()) args = shell::rthook_mac_args(std::move(args));

  CLI::App app{"ぺるかろ", "run_app"};
  bool window = false;
  int want = shell::DEFAULT_PORT;
  std::string profile_opt;
  app.add_flag("--window", window, "専用ウィンドウで開く");
  app.add_option("--port", want, "待ち受けるポート（既定 8765）")->check(CLI::Range(1, 65535));
  auto* profile_flag = app.add_option("--profile", profile_opt, "使うデータの名前（既定 main）");
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return core::cli_exit(app, e);
  }

  std::string profile =
      shell::fix_profile(profile_flag->count() ? std::optional<std::string>(profile_opt) : std::nullopt);
  if (!shell::profile_usable(profile)) return 1;
  shell::start_log(profile);
  if (!shell::single_instance_ok(profile, window)) shell::exit_now(0);

  // The outgoing HTTP client's global set-up belongs here, before any thread starts.

  // Loading the API shell draws the per-launch token; a refused second start never gets here.
  web::TOKEN();
  if (window) window_mode(profile, want);

  auto_start();
  int port = shell::pick_port(want, port_after_restart);
  if (port != want) std::cout << "  ポート " << want << " ではなく " << port << " で起動します" << std::endl;
  // The browser gets the launch page's file, never the tokened address itself.
  web::serve(port, true, [](const std::string& url) {
    bool opened = shell::open_launch_page(core::paths().run(), url);
    // Where no browser opens (a server, a remote shell) the seller opens the page by hand; the
    // page holds the token, its address does not. The log keeps no pointer to it.
    fs::path page = core::paths().run() / shell::LAUNCH_PAGE;
    std::error_code ec;
    if (fs::is_regular_file(page, ec)) shell::console_line("  ブラウザで開くには: " + shell::file_address(page));
    return opened;
  });
  shell::exit_now(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Closed standard descriptors would be taken by the first files opened.
  shell::open_standard_descriptors();
  // libcurl's global state, once, before any thread exists.
  core::http_global_init();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::string line = std::string(core::kind_of(e)) + ": " + e.what();
    std::cerr << "起動中に処理されなかったエラー:\n" << line << std::endl;
    shell::die("起動に失敗しました。\n\n" + line, shell::log_path());
  } catch (...) {
    std::cerr << "起動中に処理されなかったエラー（種類不明）" << std::endl;
    shell::die("起動に失敗しました。\n\nRuntimeError: 不明なエラー", shell::log_path());
  }
  // Background threads may still run: leave without static destructors, with a failure status.
  shell::exit_now(1);
}
