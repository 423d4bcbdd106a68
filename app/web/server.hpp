// The application's local HTTP server on 127.0.0.1: every route family, the guard around each
// request, the index page and the static files of the page. Browser mode starts here as well.
// This header is free of the HTTP library, so the launcher can include it cheaply.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace web {

class Api;

// Opens an address in the default browser; false when it could not.
using BrowserOpener = std::function<bool(const std::string& url)>;

// The per-process access token: 24 random bytes as 32 URL-safe base64 characters. Drawn on
// first use (building a Server draws it), the same for every caller until the process ends.
const std::string& TOKEN();

// The port the server really listens on; absent until a Server is bound or set_bound_port ran.
std::optional<int> BOUND_PORT();
void set_bound_port(int port);

// The page's static folder beside the sources.
std::filesystem::path default_static_dir();

// Every route of the application, in registration order, once each.
struct ServerOptions {
  std::filesystem::path static_dir = default_static_dir();
  // The /api/ route families; empty means every family of the application.
  std::function<void(Api&)> routes;
  // The loopback hand-off paths (/oauth/...); empty means the application's own.
  std::function<void(Api&)> loopback;
  // Threads that answer requests, at least 16. Open connections hold none while they are idle
  // or their request is still arriving.
  std::size_t workers = 16;
  // Whole requests that may wait for a worker; the next one is refused (503) and its connection
  // closed.
  std::size_t waiting = 16;
  // Largest request body; larger ones get 413 before any handler runs.
  std::size_t max_body = 80u << 20;
  // A path's own largest body, below max_body (413 beyond). Empty: with the application's own
  // routes, what each of them takes (`app_body_max`); with other routes, max_body alone.
  std::function<std::size_t(std::string_view path)> body_of;
};

// The largest body a route of the application takes, by its path: a file upload the files it
// accepts in base64, a list route megabytes, every other route (a setting, a choice) a little.
std::size_t app_body_max(std::string_view path);

class Server {
 public:
  // Builds the application object: the guard, the routes in their order, the index page, the
  // static files; draws TOKEN and computes BUILD from the static folder.
  explicit Server(ServerOptions opts = {});
  // Stops the server and joins the thread of start().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Modification stamp of the page files (?v=... on the index page).
  const std::string& build() const;

  // Binds 127.0.0.1:`port` (0 lets the system choose) and sets BOUND_PORT; returns the port.
  // Throws core::OsError when the port cannot be bound, or when the bound socket's own address
  // is not a loopback address (then nothing is served).
  int bind(int port);
  // bind(port), else the next of `tries` ports that binds: a port seen free when it was chosen
  // may have been taken meanwhile by another program starting at the same moment.
  int bind_near(int port, int tries);
  // Serves on the calling thread until stop(); binds `port` first when not bound yet.
  void listen(int port);
  // Binds on the calling thread (errors reach the caller), then serves on a thread of its own.
  int start(int port);
  // True once the server accepts connections; any thread may poll it.
  bool started() const;
  // Waits until started() or `timeout` passed; true when started.
  bool wait_started(std::chrono::milliseconds timeout) const;
  // Ends listen() (on any thread); safe to call more than once.
  void stop();
  // The bound port; 0 until bind().
  int port() const;
  // "address:port" of the listening socket as the system reports it; empty until bind().
  std::string listening_address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The self-check's proof of the HTTP server library: a server on an ephemeral 127.0.0.1 port
// answers one request from its client; throws when it does not. `work` is unused.
void probe_http_server(const std::filesystem::path& work);

// Browser mode: prints "=== ぺるかろ ===", the start-up report and the address (without the token),
// opens "http://127.0.0.1:{port}/?t={TOKEN}" through `opener` (default: the default browser) one
// second later on a timer thread when `open_browser` is set, then serves on the calling thread
// until the process ends.
// Throws core::OsError when the port cannot be bound.
void serve(int port = 8765, bool open_browser = true, BrowserOpener opener = {});

}  // namespace web
