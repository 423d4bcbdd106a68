// The one outgoing HTTP client (libcurl): every call to Amazon, the link relay and the notice feed
// goes through it, with a time-out, a cap on the answer size, redirects off unless asked for and
// TLS verification always on. Development builds can send a host to a fake service on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
class Clock;
}

namespace core {

enum class NetFail;

// Header lines in the order sent or received; names compared without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (case-insensitive), absent when there is none.
std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name);

// Asked before every request for the headers that carry the access token (SP-API or Advertising
// API, over TokenCache): a long step never reuses headers taken once, so an expired token is
// refreshed in time. May throw TokenError or MissingSecret.
using HeaderProvider = std::function<HttpHeaders()>;

inline constexpr size_t HTTP_DEFAULT_MAX_BODY = 64u << 20;  // 64 MiB

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  HttpHeaders headers;
  std::string body;
  // Longest time for the whole exchange (zero: no limit, then only `idle_timeout` applies).
  std::chrono::milliseconds timeout{30'000};
  // Longest wait for the connection and for any pause without data (zero: `timeout`).
  std::chrono::milliseconds idle_timeout{0};
  // Longest wait for the connection alone (zero: `idle_timeout`).
  std::chrono::milliseconds connect_timeout{0};
  bool follow_redirects = false;  // at most 5 hops, http and https only
  size_t max_body = HTTP_DEFAULT_MAX_BODY;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the last answer when redirects were followed
  std::string body;     // empty for streamed reads
  std::optional<std::string> header(std::string_view name) const {
    return header_value(headers, name);
  }
};

// Sends the request and answers whatever HTTP answer came, any status. Throws NetError when no
// answer came (connection, name resolution, TLS, time-out) or the body exceeds `max_body`; its
// fail() tells a time-out and a TLS or certificate failure from the rest. The
// error text is "通信に失敗しました（{reason}）" with a Japanese reason; it never holds the address,
// a header, a body or the transfer library's own English text.
HttpResponse http_request(const HttpRequest& req);

// As http_request, but hands the body to `sink` in pieces as it arrives (the answer's `body` stays
// empty). `sink` answers false to stop the transfer, which then throws NetError. `on_head` (when
// given) sees status and headers before the first piece and answers false to skip the body. An
// exception thrown by either stops the transfer and reaches the caller unchanged.
HttpResponse http_stream(const HttpRequest& req, const std::function<bool(std::string_view)>& sink,
                         const std::function<bool(const HttpResponse&)>& on_head = {});

// The Japanese reason of a failed transfer for a libcurl result code.
std::string _net_reason(int curl_code);
// The failure category of a libcurl result code.
NetFail _net_fail(int curl_code);

// POST of `fields` as application/x-www-form-urlencoded.
HttpResponse http_post_form(const std::string& url, const HttpHeaders& fields,
                            std::chrono::milliseconds timeout, HttpHeaders headers = {});
// POST of `json_text` as application/json.
HttpResponse http_post_json(const std::string& url, std::string json_text,
                            std::chrono::milliseconds timeout, HttpHeaders headers = {});
// GET without following redirects.
HttpResponse http_get(const std::string& url, HttpHeaders headers,
                      std::chrono::milliseconds timeout);

// Form encoding of `fields` ("a=1&b=x+y"; unreserved characters kept, blank as "+", rest %XX).
std::string form_encode(const HttpHeaders& fields);
// Percent-encoding of one text (unreserved characters kept, everything else %XX).
std::string url_quote(std::string_view text);
// `url` followed by `params` as a percent-encoded query ("?k=v&k=v"; `url` alone for none).
std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params);

// A GET of `url` whose headers are asked of `headers` (when set) for each send: an answer 429 is
// waited out once for `wait_s` seconds on `clock` and the request sent again. Answers the last
// answer, any status; throws as http_request.
HttpResponse get_once_more_after_429(const std::string& url, const HeaderProvider& headers,
                                     std::chrono::milliseconds timeout, platform::Clock& clock, double wait_s);

// Once in main, before any thread starts: global libcurl set-up, and in development builds the
// host overrides of PELKARO_FAKE_HOSTS ("host=port,host=port"). Safe to call again.
void http_global_init();

// Development builds only (no effect in release builds): requests to `host` (any scheme and
// port) go to http://127.0.0.1:`port` instead, with the original Host header kept.
void http_override_host(std::string_view host, int port);
// Overrides from text of the form "host=port,host=port"; malformed items are skipped.
void http_override_hosts(std::string_view spec);
void http_clear_overrides();

// RAII for tests: one host override for the scope.
class ScopedHostOverride {
 public:
  ScopedHostOverride(std::string host, int port);
  ~ScopedHostOverride();
  ScopedHostOverride(const ScopedHostOverride&) = delete;
  ScopedHostOverride& operator=(const ScopedHostOverride&) = delete;

 private:
  std::string host_;
};

}  // namespace core
