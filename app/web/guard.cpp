#include "app/web/guard.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "app/web/api.hpp"
#include "app/web/connections.hpp"

namespace web {

namespace {

// Marks the guard's own 401, which carries no cache header; removed before the answer leaves.
constexpr const char* GUARD_MARK = "X-Sorimo-Guard-Refusal";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One round of percent decoding; false when nothing was decoded.
bool percent_decode(std::string& s) {
  std::string out;
  bool changed = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        changed = true;
        continue;
      }
    }
    out += s[i];
  }
  s = std::move(out);
  return changed;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool under_api(std::string_view p) {
  std::string l = lower(p);
  return l == "/api" || l.rfind("/api/", 0) == 0;
}

}  // namespace

std::string canonical_path(std::string_view path) {
  std::string s(path);
  for (int round = 0; round < 8 && percent_decode(s); ++round) {
  }
  std::replace(s.begin(), s.end(), '\\', '/');
  std::vector<std::string> segs;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string seg = s.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(std::move(seg));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& seg : segs) out += "/" + seg;
  return out.empty() ? "/" : out;
}

bool is_api_path(std::string_view path) { return under_api(path) || under_api(canonical_path(path)); }

bool host_ok(const httplib::Request& req, int port) {
  if (port <= 0 || req.get_header_value_count("Host") != 1) return false;
  std::string host = lower(req.get_header_value("Host"));
  std::string p = std::to_string(port);
  if (host == "127.0.0.1:" + p || host == "localhost:" + p) return true;
  // A browser leaves out the default port.
  return port == 80 && (host == "127.0.0.1" || host == "localhost");
}

bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

void install_guard(httplib::Server& srv, GuardConfig cfg) {
  srv.set_pre_routing_handler([cfg](const httplib::Request& req, httplib::Response& res) {
    // Answers go over the loopback only, where compressing them saves nothing and costs much: the
    // HTTP library compresses every text and JSON answer for a client that accepts it, Brotli at
    // its slowest setting, which made a dashboard answer of a large shop take seconds. Without the
    // header no answer is compressed. (The request is the server's own, handed out as const.)
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    bool loopback = cfg.loopback && cfg.loopback->count(req.path) > 0;
    if (!loopback && !host_ok(req, cfg.port ? cfg.port() : 0)) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool api = is_api_path(req.path);
    // Only /api/ routes and the loopback paths take a body; elsewhere none is read.
    if (!loopback && !api && (req.has_header("Transfer-Encoding") || req.get_header_value<uint64_t>("Content-Length") > 0)) {
      answer_json(res, 404, Json{{"detail", std::string(refusal_detail(404))}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (api) {
      std::string given = req.get_header_value("x-token");
      if (given.empty()) given = req.get_param_value("t");
      if (!same_token(given, cfg.token)) {
        answer_json(res, 401, Json{{"detail", "unauthorized"}});
        res.set_header(GUARD_MARK, "1");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  srv.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    // Every refusal ends its connection (the server closes it after the answer).
    if (res.status >= 400) {
      res.headers.erase("Keep-Alive");
      res.headers.erase("Connection");
      res.set_header("Connection", "close");
    }
    bool refusal = res.has_header(GUARD_MARK);
    res.headers.erase(GUARD_MARK);
    res.headers.erase("Cache-Control");
    if (!refusal) res.set_header("Cache-Control", "no-store, must-revalidate");
    for (auto it = res.headers.begin(); it != res.headers.end();) {
      if (lower(it->first).rfind("access-control-", 0) == 0) {
        it = res.headers.erase(it);
      } else {
        ++it;
      }
    }
  });
}

}  // namespace web
