// The program's self-check (`run_app --selfcheck`): run inside a package, without a window, it
// proves that everything needed later is really there: every application module registered in
// the program, each outside library doing one small real operation, the root certificates, the
// page's static files, no secret file in the package, and on request a TLS handshake. It writes a
// JSON report, prints a summary and exits by the verdict.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shell {

namespace fs = std::filesystem;

inline constexpr const char* NO_MODULE_LIST =
    "app のモジュールの一覧がありません（PELKARO_SELFCHECK_EXPECT を渡してください）";
// What a window component reports when no display can be reached (browser mode needs none).
inline constexpr const char* NO_DISPLAY = "画面がありません（ウィンドウの部品は確かめていません。ブラウザ表示には要りません）";
inline constexpr const char* NET_PROBE_URL = "https://api.amazon.co.jp/";

// The application modules built into this program (each library's sources, recorded at build time).
const std::vector<std::string>& registered_modules();

// One outside component and the small real operation that proves it works (throws when not).
struct Component {
  std::string name;
  std::function<void(const fs::path& work_dir)> probe;
  bool needs_display = false;  // without a display: recorded as not checked, never run
};
// The outside libraries; with `gui` also the window toolkit and the web view.
std::vector<Component> components(bool gui);
// Whether a window can be opened: a display the window toolkit connects to.
bool display_reachable();

struct SelfcheckOptions {
  std::optional<fs::path> expect;  // the module list file
  std::optional<bool> gui;         // absent: the window components only inside a package
  bool net = false;
  std::string net_url = NET_PROBE_URL;
  std::optional<fs::path> program;  // the running program file (default: this process's)
  // Tests: the certificate file the probes use instead of the HTTP client's own, and components
  // whose probe is replaced.
  std::optional<fs::path> ca_file;
  std::map<std::string, std::function<void(const fs::path&)>> replace;
  // Components of the layers above this one (the HTTP server), probed after the libraries.
  std::vector<Component> extra;
  // Tests: whether a display is there (default: display_reachable).
  std::optional<bool> display;
};

// The whole check; the report in the order its fields are added.
nlohmann::ordered_json run_selfcheck(const SelfcheckOptions& opts = {});
// The summary lines of a report, each ending in a line break.
std::string summary(const nlohmann::ordered_json& report);
// The command line after "--selfcheck": --out, --expect, --report, --gui, --net. The exit code:
// 0 passed, 1 failed, 2 an unknown option, 3 no report for --report. Inside a package the
// expected module list defaults to the package's own.
int selfcheck_main(const std::vector<std::string>& args, const std::vector<Component>& extra = {});
// As the PELKARO_SELFCHECK variables ask (output file, expected list, --net when
// PELKARO_SELFCHECK_NET is "1"; the window components always); 4 when the check cannot run.
std::optional<int> selfcheck_from_env(const std::vector<Component>& extra = {});

}  // namespace shell
