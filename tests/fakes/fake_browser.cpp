/*
 * Plays the part of a browser against a local server: it sends a request, stores the cookies,
 * reads the page with regular expressions and works out the next address. Requests pass through
 * send(), which checks the address, attaches the cookies of that host and port and records the
 * answer as a step. open() repeats this, feeding each answer to resolve_url, meta_refresh and
 * first_form until nothing leads on. The cookie jar is the state that outlives a request, so a
 * login made by one call carries over to later ones on the same object.
 */
#include "tests/fakes/fake_browser.hpp"

#include <httplib.h>

#include <cstring>
#include <regex>
#include <stdexcept>

#include "app/core/http_client.hpp"

namespace fakes {

namespace {

struct Url {
  std::string host;  // "127.0.0.1"
  int port = 80;
  std::string target;  // path and query
};

Url split(const std::string& url) {
  static const std::regex re(R"(^http://([^/:?#]+)(?::(\d+))?([^#]*)(#.*)?$)", std::regex::icase);
  std::smatch m;
  if (!std::regex_match(url, m, re)) throw std::invalid_argument("fake browser: not an http address");
  Url u;
  u.host = m[1];
  if (m[2].matched) u.port = std::stoi(m[2]);
  u.target = m[3].str().empty() ? "/" : m[3].str();
  if (u.host != "127.0.0.1" && u.host != "localhost") throw std::invalid_argument("fake browser: only 127.0.0.1");
  return u;
}

// Sees just the attributes written with double quotes. Names are lower-cased so that callers can
// look them up in one spelling, and emplace keeps the first of two equal names.
std::map<std::string, std::string> attributes(const std::string& tag) {
  static const std::regex re(R"re(([A-Za-z][A-Za-z0-9_:-]*)\s*=\s*"([^"]*)")re");
  std::map<std::string, std::string> out;
  for (auto it = std::sregex_iterator(tag.begin(), tag.end(), re); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace(name, html_unescape((*it)[2]));
  }
  return out;
}

}  // namespace

// Decodes in one pass and does not rescan its output: "&amp;lt;" gives "&lt;", not "<". Entities
// outside the table stay as they stand.
std::string html_unescape(const std::string& text) {
  static const std::pair<const char*, const char*> ENTITIES[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&amp;", "&"}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool done = false;
    if (text[i] == '&') {
      for (const auto& [from, to] : ENTITIES) {
        if (text.compare(i, std::strlen(from), from) == 0) {
          out += to;
          i += std::strlen(from);
          done = true;
          break;
        }
      }
    }
    if (!done) out += text[i++];
  }
  return out;
}

std::optional<PageForm> first_form(const std::string& html) {
  // The lazy body match ends at the first closing tag, so a second form on the page does not leak
  // its inputs into this one.
  static const std::regex form_re(R"(<form\b([^>]*)>([\s\S]*?)</form>)", std::regex::icase);
  static const std::regex input_re(R"(<(?:input|button)\b([^>]*)>)", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(html, m, form_re)) return std::nullopt;
  auto attrs = attributes(m[1]);
  PageForm f;
  f.method = attrs.count("method") ? attrs["method"] : "get";
  for (auto& c : f.method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  f.action = attrs.count("action") ? attrs["action"] : "";
  std::string inner = m[2];
  for (auto it = std::sregex_iterator(inner.begin(), inner.end(), input_re); it != std::sregex_iterator(); ++it) {
    auto a = attributes((*it)[1]);
    if (a.count("name")) f.fields.emplace_back(a["name"], a.count("value") ? a["value"] : "");
  }
  return f;
}

std::optional<std::string> meta_refresh(const std::string& html) {
  static const std::regex meta_re(R"(<meta\b([^>]*)>)", std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), meta_re); it != std::sregex_iterator(); ++it) {
    auto a = attributes((*it)[1]);
    std::string equiv = a.count("http-equiv") ? a["http-equiv"] : "";
    for (auto& c : equiv) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (equiv != "refresh" || !a.count("content")) continue;
    const std::string& content = a["content"];
    auto at = content.find("url=");
    if (at == std::string::npos) continue;
    // "0;url=/next" finds "url=" at 2 and returns "/next", from position 6. The delay is ignored.
    return content.substr(at + 4);
  }
  return std::nullopt;
}

std::string resolve_url(const std::string& base, const std::string& ref) {
  if (ref.rfind("http://", 0) == 0 || ref.rfind("https://", 0) == 0) return ref;
  Url b = split(base);
  std::string origin = "http://" + b.host + ":" + std::to_string(b.port);
  if (!ref.empty() && ref[0] == '/') return origin + ref;
  // The query goes first, so that a slash inside it is not taken for a directory. With base path
  // "/a/b?x=1" and ref "c", the path is "/a/b", its directory "/a/" and the result ends in "/a/c".
  std::string path = b.target.substr(0, b.target.find('?'));
  return origin + path.substr(0, path.rfind('/') + 1) + ref;
}

std::map<std::string, std::string> FakeBrowser::cookies(const std::string& host_port) const {
  auto it = jar_.find(host_port);
  return it == jar_.end() ? std::map<std::string, std::string>{} : it->second;
}

BrowserStep FakeBrowser::send(const std::string& method, const std::string& url, const std::string& body,
                              const std::string& content_type) {
  Url u = split(url);
  std::string host_port = u.host + ":" + std::to_string(u.port);
  httplib::Client cli(u.host, u.port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(30);
  // Redirects must come back unfollowed: open() records each hop as a step, and cookies set on a
  // redirect answer are stored here.
  cli.set_follow_location(false);
  httplib::Headers headers;
  std::string cookie;
  for (const auto& [k, v] : jar_[host_port]) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
  if (!cookie.empty()) headers.emplace("Cookie", cookie);
  BrowserStep step;
  step.method = method;
  step.url = url;
  httplib::Result res = method == "POST" ? cli.Post(u.target, headers, body, content_type) : cli.Get(u.target, headers);
  // Without an answer the status stays 0 and the body empty, which also makes open() stop.
  if (!res) return step;
  step.status = res->status;
  step.body = res->body;
  step.location = res->get_header_value("Location");
  auto [from, to] = res->headers.equal_range("Set-Cookie");
  for (auto it = from; it != to; ++it) {
    const std::string& v = it->second;
    // Only the name and value are kept: "sid=a=b; Path=/" stores "a=b" under "sid". Path and
    // expiry have no effect; a cookie stays until it is overwritten or the jar is cleared.
    std::string pair = v.substr(0, v.find(';'));
    auto eq = pair.find('=');
    if (eq != std::string::npos) jar_[host_port][pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  static const std::regex title_re(R"(<title>([\s\S]*?)</title>)", std::regex::icase);
  std::smatch m;
  if (std::regex_search(step.body, m, title_re)) step.title = html_unescape(m[1]);
  return step;
}

BrowserStep FakeBrowser::get(const std::string& url) { return send("GET", url, "", ""); }

BrowserStep FakeBrowser::post_form(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& fields) {
  return send("POST", url, core::form_encode(core::HttpHeaders(fields.begin(), fields.end())),
              "application/x-www-form-urlencoded");
}

// A redirect wins over a meta refresh, and that over a form, which is followed only on status 200.
// The last step is where the walk ended; max_steps bounds pages that lead to each other in a
// circle.
std::vector<BrowserStep> FakeBrowser::open(const std::string& url, int max_steps) {
  std::vector<BrowserStep> steps;
  std::string next = url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> fields;
  for (int i = 0; i < max_steps && !next.empty(); ++i) {
    BrowserStep s = method == "POST" ? post_form(next, fields) : get(next);
    steps.push_back(s);
    std::string here = next;
    next.clear();
    // Back to GET for each hop, so a redirect after a submitted form is fetched without sending
    // the fields again.
    method = "GET";
    if (s.status >= 300 && s.status < 400 && !s.location.empty()) {
      next = resolve_url(here, s.location);
    } else if (auto refresh = meta_refresh(s.body)) {
      next = resolve_url(here, *refresh);
    } else if (auto form = first_form(s.body); form && s.status == 200) {
      next = resolve_url(here, form->action);
      method = form->method == "post" ? "POST" : "GET";
      fields = form->fields;
    }
  }
  return steps;
}

}  // namespace fakes
