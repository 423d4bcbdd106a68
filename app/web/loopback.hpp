// The loopback hand-off receiver: /oauth/arm, /oauth/return and /oauth/return/done, which the
// seller's browser calls during an account link without the per-launch token. Every request is
// checked strictly and in a fixed order before anything reaches the link flow, and every answer
// is a fixed page: no received value is ever shown or logged.
#pragma once

#include "app/shell/browser.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

namespace web {

class Api;

inline constexpr std::array<std::string_view, 3> PATHS{"/oauth/arm", "/oauth/return", "/oauth/return/done"};
inline constexpr std::array<std::string_view, 7> METHODS{"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
inline constexpr std::string_view FORM = "application/x-www-form-urlencoded";
inline constexpr size_t ARM_MAX = 1024;
inline constexpr size_t RETURN_MAX = 4096;
// Seconds the result page waits for a running redeem.
inline constexpr double RESULT_WAIT = 10;

// One answer of the link flow to a hand-off step: its kind and, for arm the signed relay address,
// for a return the outcome key.
struct FlowAnswer {
  std::string kind;
  std::optional<std::string> value;
};

// What the receiver asks of the account-link flow. Each call may block (the credential file's
// lock, or up to `wait` seconds for an outcome); they run on the server's worker threads.
struct HandoffFlow {
  std::function<FlowAnswer(const std::string& rid, const std::string& k)> arm;
  std::function<FlowAnswer(const std::string& rid, const std::string& h)> accept_return;
  std::function<std::string(const std::string& o, double wait)> outcome;
};

// Ampersand, less-than and greater-than signs, double and single quotation marks as entities.
using shell::html_escape;

// The pages' Content-Security-Policy: "default-src 'none'" and their one fixed style element,
// allowed by its SHA-256.
const std::string& LOOPBACK_CSP();

// An HTML5 page in Japanese: charset and referrer policy, then `extra_head` (markup, used as
// given), the fixed style and the title `title` + " | ぺるかろ"; the body is the product name
// on a line of its own, `title` as a heading and `body_html` (markup, used as given). `title` is
// escaped here.
std::string _page(std::string_view title, std::string_view body_html, std::string_view extra_head = {});

// The fixed page of `kind` (the page "failed" for a kind without one); {profile} is put into the
// text before it is escaped.
std::string fixed_page(std::string_view kind, std::string_view profile);

// The status of a refusal by the link flow: unknown 403, busy 429, done 200, any other 409.
int _status(std::string_view kind);

// Form fields parsed strictly: ASCII only, at most `max_fields` fields split by "&", each with
// "=", percent escapes and "+" decoded (the result must be ASCII), fields with an empty value
// dropped. Absent on any error.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view text, size_t max_fields);

class Receiver {
 public:
  // `port`: the port the server listens on, absent while unknown; `profile`: the active
  // profile's name, shown on the page for an attempt that is not on record.
  Receiver(std::function<std::optional<int>()> port, HandoffFlow flow, std::function<std::string()> profile);

  // The handlers of the three paths. `reader` is the request's body stream (null for methods
  // without a body); nothing of it is read before the header checks have passed.
  void arm(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) const;
  void ret(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) const;
  void done(const httplib::Request& req, httplib::Response& res) const;

  // The three paths for every method of METHODS, through Api::loopback.
  void register_routes(Api& api) const;

 private:
  enum class Post { arm, ret };
  void post(Post which, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader* reader) const;
  bool host_ok(const httplib::Request& req) const;

  std::function<std::optional<int>()> port_;
  HandoffFlow flow_;
  std::function<std::string()> profile_;
};

}  // namespace web
