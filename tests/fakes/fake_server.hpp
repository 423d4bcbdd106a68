// A small scriptable HTTP server on 127.0.0.1 (an ephemeral port) for tests and the fake
// services: handlers by method and exact path, optional TLS with a throw-away self-signed
// certificate, delayed, chunked and redirecting answers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/http_client.hpp"

namespace fakes {

struct FakeRequest {
  std::string method;
  std::string path;   // decoded path, without the query
  std::string query;  // raw query text
  core::HttpHeaders headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    return core::header_value(headers, name);
  }
  // The body (or, for GET, the query) read as form fields; a repeated name keeps its first value.
  std::map<std::string, std::string> form() const;
};

struct FakeResponse {
  int status = 200;
  core::HttpHeaders headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waited before answering (cut short when the server stops)
  bool chunked = false;                // sent without Content-Length
  // Chunked answers only: the size of each piece sent, and a hook called before each piece
  // (with the offset of the piece), so that a test can let virtual time pass between pieces.
  size_t piece = 16 * 1024;
  std::function<void(size_t offset)> before_piece;
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

class FakeServer {
 public:
  // Starts at once; `tls` serves https with a self-signed certificate no client trusts.
  explicit FakeServer(bool tls = false);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Handler for `method` and exactly `path` (later registrations replace earlier ones).
  void on(const std::string& method, const std::string& path, FakeHandler handler);
  // Handler for everything without its own (default: 404).
  void fallback(FakeHandler handler);

  int port() const;
  // "http://127.0.0.1:{port}{path}" (https when TLS).
  std::string url(std::string_view path = "") const;
  // Stops serving; the port refuses connections afterwards.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// RFC 1123 form of a time in seconds since the epoch ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(double epoch_seconds);

}  // namespace fakes
