/*
 * Turns a request into one blocking libcurl transfer and either returns the answer or throws
 * NetError. The sending functions build an HttpRequest and end in perform, which finds the real
 * destination through resolve_target, sets up a fresh handle and lets on_header and on_body fill a
 * Transfer on its stack while libcurl runs. Trouble met in on_body is parked in that Transfer and
 * raised once libcurl has returned. The override table is shared between threads and guarded by
 * override_mu; libcurl's global set-up runs once, before the first handle is made.
 */
#include "app/core/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/platform/clock.hpp"

namespace core {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // of UTF-8 text would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters of `b`
  // as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string trim(std::string_view s) {
  // CR and LF count as blank, so trimming a raw header line also removes its line ending.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// --- host overrides (development builds) ---------------------------------------------------

std::mutex& override_mu() {
  // Allocated once and never freed, so the mutex stays usable while other static objects are being
  // destroyed at exit.
  static auto* m = new std::mutex();
  return *m;
}
// Keys are lower-case host names without a port; take override_mu before touching the map.
std::map<std::string, int>& overrides() {
  static auto* m = new std::map<std::string, int>();
  return *m;
}

void read_override_env() {
  if (auto v = env("PELKARO_FAKE_HOSTS")) http_override_hosts(*v);
}

struct CurluDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Reads one component of a parsed URL; a component the URL lacks comes back as nullopt. The text
// belongs to libcurl, so it is copied and then released with curl_free.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

struct Target {
  std::string url;
  std::optional<std::string> host_header;  // set when redirected to a fake
  bool local = false;                       // a loopback address: never through a proxy
};

// Checks the URL and decides where the request really goes. A URL that does not parse and one with
// a scheme other than http or https fail with the same text, before any connection is tried.
Target resolve_target(const std::string& url) {
  Target t{url, std::nullopt, false};
  std::unique_ptr<CURLU, CurluDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    throw NetError("通信に失敗しました（宛先の形が違います）");
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https"))
    throw NetError("通信に失敗しました（宛先の形が違います）");
  std::string host = lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
  t.local = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if constexpr (!IS_RELEASE) {
    // Zero stands for "no override", so an entry stored with port 0 has no effect.
    int port = 0;
    {
      std::lock_guard lock(override_mu());
      auto it = overrides().find(host);
      if (it != overrides().end()) port = it->second;
    }
    if (port) {
      std::string path = url_part(u.get(), CURLUPART_PATH).value_or("/");
      auto query = url_part(u.get(), CURLUPART_QUERY);
      t.url = "http://127.0.0.1:" + std::to_string(port) + path + (query ? "?" + *query : "");
      auto given_port = url_part(u.get(), CURLUPART_PORT);
      t.host_header = host + (given_port ? ":" + *given_port : "");
      t.local = true;
    }
  }
  return t;
}

// --- one transfer ----------------------------------------------------------------------------

struct Transfer {
  // State of one transfer, shared by perform and the two libcurl callbacks through their user
  // pointer. The handle and the two callback pointers are borrowed and must outlive the transfer.
  CURL* curl = nullptr;
  HttpResponse resp;
  size_t max_body = 0;
  size_t received = 0;
  bool too_big = false;
  bool stopped = false;
  bool head_done = false;
  const std::function<bool(std::string_view)>* sink = nullptr;
  const std::function<bool(const HttpResponse&)>* on_head = nullptr;
  bool skip_body = false;
  // An exception of the caller's callbacks, held until libcurl has returned: nothing may unwind
  // through libcurl's own frames.
  std::exception_ptr failure;

  // Fixes the status and asks `on_head`, once per transfer. It runs at the first piece of body, or
  // from perform after the transfer when no body came, so an answer without a body still reaches
  // `on_head`.
  void finish_head() {
    if (head_done) return;
    // Set before the callback is called, so an `on_head` that throws is not asked a second time.
    head_done = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<int>(code);
    // http_stream passes a pointer even when its `on_head` is empty, hence the test of both the
    // pointer and the function.
    if (on_head && *on_head && !(*on_head)(resp)) skip_body = true;
  }
};

// Called by libcurl for each header line, status lines included. It has to return the full length,
// since any other number aborts the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {  // a new answer (redirect hop, 100 Continue): start over
    t->resp.headers.clear();
    return size * n;
  }
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {  // folded continuation
    if (!t->resp.headers.empty()) t->resp.headers.back().second += " " + trim(line);
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->resp.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return size * n;
}

// Takes one piece of the body. Returning less than `len` makes libcurl stop with a write error, so
// each deliberate stop first records its cause in the Transfer for perform to read.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    t->finish_head();
    if (t->skip_body) return len;  // read and drop
    // The limit is inclusive: with a max_body of 100000, exactly 100000 bytes pass and the next
    // byte stops the transfer. Streamed pieces are counted as well, though nothing is stored for
    // them.
    if (t->received + len > t->max_body) {
      t->too_big = true;
      return 0;
    }
    t->received += len;
    if (t->sink) {
      if (!(*t->sink)(std::string_view(data, len))) {
        t->stopped = true;
        return 0;
      }
    } else {
      t->resp.body.append(data, len);
    }
  } catch (...) {
    t->failure = std::current_exception();
    return 0;  // aborts the transfer
  }
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// Runs one request from start to end. A null `sink` collects the body in the response; otherwise
// the pieces go to the sink and the body stays empty.
HttpResponse perform(const HttpRequest& req, const std::function<bool(std::string_view)>* sink,
                     const std::function<bool(const HttpResponse&)>* on_head) {
  http_global_init();
  Target target = resolve_target(req.url);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw NetError("通信に失敗しました（初期化できません）");
  CURL* c = curl.get();
  Transfer t;
  t.curl = c;
  t.max_body = req.max_body;
  t.sink = sink;
  t.on_head = on_head;

  curl_easy_setopt(c, CURLOPT_URL, target.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which is needed in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // resolve_target has checked only the first URL; this keeps a redirect from leading to another
  // scheme.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // "*" turns off proxies for this handle, including those set in environment variables, so a
  // loopback address is reached directly.
  if (target.local) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  std::string agent = "pelkaro/" + std::string(APP_VERSION);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());

  // Unset limits fall back in a chain: connect_timeout to idle_timeout to timeout. With all three
  // at zero, none of these options is set.
  auto idle = req.idle_timeout.count() > 0 ? req.idle_timeout : req.timeout;
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(req.timeout.count()));
  auto connect = req.connect_timeout.count() > 0 ? req.connect_timeout : idle;
  if (connect.count() > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(connect.count()));
  if (idle.count() > 0) {
    // libcurl takes this time in whole seconds, so it is rounded up: 200 ms gives 1 and 1500 ms
    // gives 2. With the limit of 1 byte per second, a transfer below that speed for `secs` seconds
    // is ended as a time-out.
    long secs = std::max<long>(1, long((idle.count() + 999) / 1000));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, secs);
  }
  // Lets libcurl refuse early when the server announces a larger length; the count in on_body
  // covers answers that announce none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(req.max_body));

  std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // CURLOPT_POST makes libcurl send the body, and the custom request only replaces the verb, so
    // PUT or DELETE goes out with a body like a POST. For GET and HEAD, req.body is not sent.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this data, so req.body must stay unchanged until the transfer ends.
    // The explicit size allows zero bytes in the body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
  }

  std::vector<std::string> lines;
  for (const auto& [name, value] : req.headers) {
    // When the request goes to a fake, the Host line built from the URL replaces the caller's, so
    // that only one is sent.
    if (target.host_header && iequals(name, "Host")) continue;
    lines.push_back(name + ": " + value);
  }
  if (target.host_header) lines.push_back("Host: " + *target.host_header);
  // An empty value removes the "Expect: 100-continue" that libcurl may add to larger bodies, and
  // with it the wait for the server's go-ahead.
  if (method != "GET" && method != "HEAD") lines.push_back("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    // A failed append leaves the old list untouched, and header_list still owns and frees it.
    if (!next) throw NetError("通信に失敗しました（初期化できません）");
    // After the first append `next` is the same head pointer that header_list holds, so a reset
    // without the release would free the list just extended.
    header_list.release();
    header_list.reset(next);
  }
  if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // The order of these checks matters: a stop from on_body also shows up as a write error in `rc`,
  // so the recorded causes are looked at before the general message.
  if (t.failure) std::rethrow_exception(t.failure);
  if (t.too_big || rc == CURLE_FILESIZE_EXCEEDED) throw NetError("通信に失敗しました（応答が大きすぎます）");
  if (t.stopped) throw NetError("通信に失敗しました（受信を中断しました）");
  if (rc != CURLE_OK) throw NetError(std::string("通信に失敗しました（") + _net_reason(rc) + "）", _net_fail(rc));
  t.finish_head();
  // The explicit move is needed because a member of a local is not moved on return by itself.
  return std::move(t.resp);
}

}  // namespace

// Codes a user would act on in the same way share one text. A code not listed gives a general text
// with its number, so the result is not empty.
std::string _net_reason(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "接続先が見つかりません。インターネット接続を確かめてください";
    case CURLE_COULDNT_CONNECT: return "接続できませんでした";
    case CURLE_OPERATION_TIMEDOUT: return "時間内に応答がありませんでした";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return "相手の証明書を確かめられなかったので、接続しませんでした";
    case CURLE_SSL_CONNECT_ERROR: return "安全な接続を始められませんでした";
    case CURLE_FILESIZE_EXCEEDED: return "応答が大きすぎます";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return "接続が途中で切れました";
    case CURLE_TOO_MANY_REDIRECTS: return "転送が多すぎます";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return "宛先の形が違います";
    case CURLE_OUT_OF_MEMORY: return "メモリが足りません";
    default: return "通信の異常（番号 " + std::to_string(curl_code) + "）";
  }
}

// The tls group is wider than the certificate and handshake texts of _net_reason:
// CURLE_SSL_CIPHER, for example, is tls here but gets the general numbered text there.
NetFail _net_fail(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT: return NetFail::timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED: return NetFail::tls;
    default: return NetFail::other;
  }
}

namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "日" gives %E6%97%A5. The two
// hex digits come from the high and low half of the byte, as in '|' = 0x7C giving %7C.
std::string quote(std::string_view text, bool plus_for_space) {
  static const char* H = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += H[c >> 4];
      out += H[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

HttpResponse http_request(const HttpRequest& req) { return perform(req, nullptr, nullptr); }

// `sink` has to hold a callable: its address is always passed on, so an empty one throws
// std::bad_function_call at the first piece.
HttpResponse http_stream(const HttpRequest& req, const std::function<bool(std::string_view)>& sink,
                         const std::function<bool(const HttpResponse&)>& on_head) {
  return perform(req, &sink, &on_head);
}

HttpResponse http_post_form(const std::string& url, const HttpHeaders& fields,
                            std::chrono::milliseconds timeout, HttpHeaders headers) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  // Added after the caller's headers with no check for duplicates, so callers leave Content-Type
  // out of `headers`.
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = form_encode(fields);
  req.timeout = timeout;
  return http_request(req);
}

HttpResponse http_post_json(const std::string& url, std::string json_text,
                            std::chrono::milliseconds timeout, HttpHeaders headers) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(json_text);
  req.timeout = timeout;
  return http_request(req);
}

HttpResponse http_get(const std::string& url, HttpHeaders headers,
                      std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  req.timeout = timeout;
  return http_request(req);
}

std::string form_encode(const HttpHeaders& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Each pair adds at least its "=", so `out` is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += quote(k, true);
    out += '=';
    out += quote(v, true);
  }
  return out;
}

std::string url_quote(std::string_view text) { return quote(text, false); }

// `url` must not have a query yet, since the first separator is "?". "u" with a=1 and b="2 3"
// gives "u?a=1&b=2%203".
std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params) {
  char sep = '?';
  for (const auto& [k, v] : params) {
    url += sep;
    url += url_quote(k);
    url += '=';
    url += url_quote(v);
    sep = '&';
  }
  return url;
}

HttpResponse get_once_more_after_429(const std::string& url, const HeaderProvider& headers,
                                     std::chrono::milliseconds timeout, platform::Clock& clock, double wait_s) {
  // Builds the request anew for each send, so a token that expired during the wait is replaced
  // before the second one. A second 429 is returned as it is, and exceptions are not retried.
  auto send = [&] {
    HttpRequest rq;
    rq.url = url;
    if (headers) rq.headers = headers();
    rq.timeout = timeout;
    return http_request(rq);
  };
  HttpResponse r = send();
  if (r.status == 429) {
    clock.sleep_seconds(wait_s);
    r = send();
  }
  return r;
}

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Runs inside call_once, so nothing reached from here may call http_global_init again.
    if constexpr (!IS_RELEASE) read_override_env();
  });
}

void http_override_host(std::string_view host, int port) {
  if constexpr (IS_RELEASE) return;
  std::lock_guard lock(override_mu());
  overrides()[lower(host)] = port;
}

void http_override_hosts(std::string_view spec) {
  std::string_view rest = spec;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // With no comma left, `comma` is npos and substr takes the whole remainder as the last item.
    std::string item = trim(rest.substr(0, comma));
    // Moved on before the checks below, because their `continue` would otherwise meet the same
    // item for ever.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string host = trim(std::string_view(item).substr(0, eq));
    std::string port = trim(std::string_view(item).substr(eq + 1));
    // At most five digits keeps std::stoi from overflowing; 99999 passes here and is turned away
    // by the range check below.
    if (host.empty() || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    int p = std::stoi(port);
    if (p > 0 && p <= 65535) http_override_host(host, p);
  }
}

// Also drops the overrides read from the environment, which are not read a second time.
void http_clear_overrides() {
  std::lock_guard lock(override_mu());
  overrides().clear();
}

// Keeps the name in lower case because the destructor erases by exact key.
ScopedHostOverride::ScopedHostOverride(std::string host, int port) : host_(lower(host)) {
  http_override_host(host_, port);
}

// Erases the entry and does not bring back an earlier override of the same host, so scopes for one
// host should not be nested.
ScopedHostOverride::~ScopedHostOverride() {
  std::lock_guard lock(override_mu());
  overrides().erase(host_);
}

}  // namespace core
