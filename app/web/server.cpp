#include "app/web/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "app/shell/browser.hpp"
#include "app/shell/startup.hpp"
#include "app/core/bundle.hpp"
#include "app/core/errors.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/random.hpp"
#include "app/accounting/legacy_import.hpp"
#include "app/profit/costs.hpp"
#include "app/web/api.hpp"
#include "app/web/connections.hpp"
#include "app/web/diagnose.hpp"
#include "app/web/guard.hpp"
#include "app/web/page.hpp"
#include "app/web/routes.hpp"
#include "app/web/routes_acct.hpp"

namespace web {

namespace {

constexpr const char* HOST = "127.0.0.1";
std::atomic<int> g_bound_port{0};

// SO_REUSEADDR only: a port another socket listens on must stay unbindable, so that a second
// process never shares the port with the first.
void socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

const std::string& TOKEN() {
  static const std::string token = platform::token_urlsafe(24);
  return token;
}

std::optional<int> BOUND_PORT() {
  int p = g_bound_port.load();
  if (p <= 0) return std::nullopt;
  return p;
}

void set_bound_port(int port) { g_bound_port.store(port); }

void probe_http_server(const std::filesystem::path&) {
  httplib::Server server;
  server.Get("/probe", [](const httplib::Request&, httplib::Response& res) { res.set_content("ぺるかろ", "text/plain"); });
  int port = server.bind_to_any_port(HOST);
  if (port <= 0) throw core::OsError("HTTP サーバーが 127.0.0.1 で待ち受けられません");
  std::thread serving([&] { server.listen_after_bind(); });
  httplib::Client client(HOST, port);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));
  auto res = client.Get("/probe");
  server.stop();
  serving.join();
  if (!res || res->status != 200 || res->body != "ぺるかろ") throw core::OsError("HTTP サーバーが答えません");
}

std::filesystem::path default_static_dir() { return core::packaged_static_dir(); }

namespace {

// A file's bytes as base64 text.
constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// What a body holds beside its files: the other members, the names, JSON's own marks.
constexpr std::size_t BODY_ROOM = 64u << 10;
// Routes that take lists (cost rows, SKUs, account maps, table rows for a copy).
constexpr std::size_t LIST_BODY_MAX = 16u << 20;
// Every other route: a setting, a choice, a few names.
constexpr std::size_t SMALL_BODY_MAX = 256u << 10;

struct PathMax {
  std::string_view path;
  std::size_t max;
};

constexpr PathMax BODY_MAX_OF[] = {
    {"/api/acct/excel/preview", accounting::legacy_import::EXCEL_FILES_MAX * base64_size(accounting::legacy_import::EXCEL_FILE_MAX) + BODY_ROOM},
    {"/api/acct/excel/apply", accounting::legacy_import::EXCEL_FILES_MAX * base64_size(accounting::legacy_import::EXCEL_FILE_MAX) + BODY_ROOM},
    {"/api/costs/import", base64_size(profit::costs::SHEET_MAX_BYTES) + BODY_ROOM},
    {"/api/acct/import_csv", base64_size(CSV_MAX_BYTES) + BODY_ROOM},
};

// Path prefixes whose routes take lists (cost rows, SKUs drawn or acknowledged, account maps).
constexpr std::string_view LIST_ROUTES[] = {
    "/api/costs",       "/api/groups",          "/api/freee/",   "/api/acct/account_map", "/api/acct/export",
    "/api/acct/stock/", "/api/product_tabs",    "/api/notices/", "/api/stock_alert/",     "/api/support/report",
};

ConnectionLimits limits_of(const ServerOptions& o) {
  ConnectionLimits l;
  l.workers = std::max<size_t>(16, o.workers);
  l.waiting = o.waiting;
  l.body = o.max_body;
  l.body_of = o.body_of ? o.body_of : o.routes ? nullptr : std::function<std::size_t(std::string_view)>(app_body_max);
  return l;
}

}  // namespace

std::size_t app_body_max(std::string_view path) {
  for (const PathMax& p : BODY_MAX_OF)
    if (p.path == path) return p.max;
  for (std::string_view prefix : LIST_ROUTES)
    if (path.substr(0, prefix.size()) == prefix) return LIST_BODY_MAX;
  return SMALL_BODY_MAX;
}

struct Server::Impl {
  explicit Impl(ServerOptions o) : opts(std::move(o)), http(limits_of(opts), [this](std::string_view path) {
    return api.loopback_paths().count(std::string(path)) > 0;
  }) {}
  ServerOptions opts;
  Listener http;
  Api api{http};
  std::string build;
  std::atomic<int> port{0};
  std::atomic<bool> serving{false};   // listen_after_bind has been entered and not yet left
  std::atomic<bool> stop_asked{false};
  std::thread thread;
  std::mutex stop_mu;

  void serve_here() {
    serving = true;
    if (!stop_asked) http.run();
    serving = false;
  }
};

Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  Impl& m = *impl_;
  m.build = build_of(m.opts.static_dir);
  m.http.set_socket_options(socket_options);
  // A refusal of the library itself (a head it cannot read, a body it cannot take) carries the
  // shell's detail like every other.
  m.http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.status < 400) return httplib::Server::HandlerResponse::Unhandled;
    answer_json(res, res.status, Json{{"detail", std::string(refusal_detail(res.status))}});
    return httplib::Server::HandlerResponse::Handled;
  }));
  // The server's generic answer to an error that no handler caught; its text stays inside.
  m.http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    const char* kind = "unknown";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      kind = core::kind_of(e);
    } catch (...) {
    }
    std::cerr << "[エラー] " << req.method << " " << req.path << ": " << kind << std::endl;
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain");
  });

  // 1. the guard around every request
  install_guard(m.http, GuardConfig{[&m] { return m.port.load(); }, &m.api.loopback_paths(), TOKEN()});
  // 2. every /api/ route
  (m.opts.routes ? m.opts.routes : register_api_routes)(m.api);
  // 3. the loopback hand-off paths
  (m.opts.loopback ? m.opts.loopback : register_loopback_routes)(m.api);
  // 4. the index page and its build stamp
  m.http.Get("/", [&m](const httplib::Request&, httplib::Response& res) {
    res.set_content(index_page(m.opts.static_dir, m.build), "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-store, must-revalidate");
    // The catalog's pictures come from Amazon's image server: the policy names exactly its hosts.
    std::vector<std::string> hosts;
    try {
      auto con = db();
      hosts = image_hosts(con);
    } catch (const std::exception&) {
      // without a readable catalog the page shows no pictures, and nothing else changes
    }
    page_headers(res, hosts);
  });
  m.http.Get(std::string("/") + std::string(BUILD_SCRIPT), [&m](const httplib::Request&, httplib::Response& res) {
    res.set_content(build_script(m.build), "text/javascript; charset=utf-8");
    page_headers(res);
  });
  // 5. last, the static folder for every other path
  m.http.Get(R"([\s\S]*)", [&m](const httplib::Request& req, httplib::Response& res) {
    // Under /api/ the page expects the shell's JSON error, never a file.
    if (req.path.starts_with("/api/")) {
      answer_json(res, 404, Json{{"detail", std::string(refusal_detail(404))}});
      return;
    }
    answer_static(m.opts.static_dir, req.path, res);
  });
}

Server::~Server() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string& Server::build() const { return impl_->build; }

int Server::bind(int port) {
  Impl& m = *impl_;
  if (m.port > 0) return m.port;
  int bound = -1;
  if (port == 0) {
    bound = m.http.bind_to_any_port(HOST);
  } else if (port > 0 && port < 65536 && m.http.bind_to_port(HOST, port)) {
    bound = port;
  }
  if (bound <= 0) {
    throw core::OsError("127.0.0.1 のポート " + std::to_string(port) + " で待ち受けられませんでした");
  }
  m.http.check_bound();
  m.port = bound;
  set_bound_port(bound);
  return bound;
}

int Server::bind_near(int port, int tries) {
  for (int i = 0;; ++i) {
    try {
      return bind(port + i);
    } catch (const core::OsError&) {
      if (port == 0 || i + 1 >= tries || port + i + 1 >= 65536) throw;
    }
  }
}

void Server::listen(int port) {
  bind(port);
  impl_->serve_here();
}

int Server::start(int port) {
  Impl& m = *impl_;
  int p = bind(port);
  if (!m.thread.joinable()) {
    m.serving = true;  // so that an early stop() waits for the loop to begin
    m.thread = std::thread([&m] { m.serve_here(); });
  }
  return p;
}

bool Server::started() const { return impl_->http.is_running(); }

bool Server::wait_started(std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!started()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Server::stop() {
  Impl& m = *impl_;
  std::lock_guard lock(m.stop_mu);
  m.stop_asked = true;
  // httplib ignores a stop that comes before its accept loop runs: wait for the loop.
  while (m.serving && !m.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m.http.stop();
  // The request threads close the connections they keep as they end: once the loop has left,
  // nothing holds the database open. A handler that stops the server does not wait for itself.
  if (!keeps_connections_here()) {
    while (m.serving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int Server::port() const { return impl_->port; }

std::string Server::listening_address() const {
  int fd = impl_->http.listening_socket();
  return fd < 0 ? std::string() : local_address(fd);
}

void serve(int port, bool open_browser, BrowserOpener opener) {
  Server server;
  int p = server.bind_near(port, shell::PORT_TRIES);
  std::cout << "=== ぺるかろ ===\n" << diagnose() << "\n\n  http://" << HOST << ":" << p << "/\n" << std::endl;
  if (!opener) opener = [](const std::string& url) { return shell::browser().open(url); };
  if (open_browser) {
    std::string url = std::string("http://") + HOST + ":" + std::to_string(p) + "/?t=" + TOKEN();
    std::thread([url, opener] {
      platform::clock().sleep_for(std::chrono::seconds(1));
      opener(url);
    }).detach();
  }
  server.listen(p);
}

}  // namespace web
