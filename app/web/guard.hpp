// The hooks around every request of the local server: the Host check (DNS rebinding), the token
// guard of /api/ paths and the answer rule (Cache-Control, no cross-origin headers).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <httplib.h>

namespace web {

// The form of a request path the guard judges: percent escapes decoded until none is left,
// backslashes read as slashes, empty and "." segments dropped, ".." segments resolved.
std::string canonical_path(std::string_view path);

// True when the path, as sent or in canonical form, lies under /api/ (any letter case).
bool is_api_path(std::string_view path);

// True when the request carries exactly one Host header naming 127.0.0.1 or localhost with `port`.
bool host_ok(const httplib::Request& req, int port);

// True when `given` equals `token`, compared in constant time.
bool same_token(std::string_view given, std::string_view token);

struct GuardConfig {
  std::function<int()> port;               // the port the server listens on
  const std::set<std::string>* loopback;  // paths that make their own Host check
  std::string token;
};

// Installs the request and answer hooks on `srv`.
void install_guard(httplib::Server& srv, GuardConfig cfg);

}  // namespace web
