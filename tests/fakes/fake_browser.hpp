// A scripted browser without JavaScript for the account-link tests: it keeps cookies per host,
// and walks on through redirects, meta refreshes and the one form of a page, as a user pressing
// the page's button would, recording every request. Only http addresses on 127.0.0.1.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

struct BrowserStep {
  std::string method;
  std::string url;
  int status = 0;            // 0: no answer
  std::string title;         // the page's <title>, HTML entities decoded
  std::string body;
  std::string location;      // Location header of a redirect
};

struct PageForm {
  std::string method;  // lower case
  std::string action;
  std::vector<std::pair<std::string, std::string>> fields;  // the inputs with a name, in order
};

class FakeBrowser {
 public:
  // Opens `url` and walks on while the answer leads somewhere: a 3xx Location, a meta refresh,
  // or a page holding a form (submitted as it stands). Stops after `max_steps` requests.
  std::vector<BrowserStep> open(const std::string& url, int max_steps = 12);
  BrowserStep get(const std::string& url);
  // POST of `fields` as application/x-www-form-urlencoded.
  BrowserStep post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields);

  // The cookies kept for "127.0.0.1:{port}".
  std::map<std::string, std::string> cookies(const std::string& host_port) const;
  void clear_cookies() { jar_.clear(); }

 private:
  BrowserStep send(const std::string& method, const std::string& url, const std::string& body,
                   const std::string& content_type);
  std::map<std::string, std::map<std::string, std::string>> jar_;
};

// Helpers for pages: the first form, the meta-refresh address, an address resolved against the
// page's address, and HTML entity decoding.
std::optional<PageForm> first_form(const std::string& html);
std::optional<std::string> meta_refresh(const std::string& html);
std::string resolve_url(const std::string& base, const std::string& ref);
std::string html_unescape(const std::string& text);

}  // namespace fakes
