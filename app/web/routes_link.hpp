// The account-link routes of the relay mode (POST /api/link/start, GET /api/link/status, POST
// /api/link/cancel, POST /api/link/unlink) and the process's link operations they share with the
// credential routes and the loopback receiver. Refusals answer {error, message}, never `detail`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/web/api.hpp"
#include "app/web/loopback.hpp"

namespace web {

// The account-link operations. In the application they are those of the process's LinkFlow;
// each may raise core::LinkError (start, cancel, unlink) or the credential store's errors.
struct LinkOps {
  std::function<Json(const std::string& purpose, bool open_browser, std::optional<int> port)> start;
  std::function<Json()> cancel;
  std::function<Json()> unlink;
  std::function<Json()> reset_unreadable;
  std::function<Json()> status;
  HandoffFlow handoff;
};

// The process's link operations. The first call binds them to the process's LinkFlow and adds
// _drop_sales_cache to its after-link callbacks, once.
LinkOps& _link_flow();
// Puts `ops` in place of the process's own for a test (nullptr restores them).
void set_link_flow_for_tests(LinkOps* ops);

// Empties the cache of today's sales figures under its lock.
void _drop_sales_cache();

// A refusal of the link routes: {error: code, message} with `status`.
struct LinkRefusal {
  std::string code;
  int status = 409;
  std::string message;
};
// The refusal with `message`, else the text of `code`, else empty text.
LinkRefusal _link_error(std::string_view code, int status, std::optional<std::string> message = std::nullopt);
void answer_refusal(httplib::Response& res, const LinkRefusal& r);

// The preconditions of every link route: the relay mode, and SP data by API in the plan.
std::optional<LinkRefusal> _link_gate();
// The link view of GET /api/link/status; null when the link state cannot be read (logged).
// Database errors reach the caller.
Json _link_view();
// True only when reading LWA_CLIENT_ID from a new store fails because the file is undecryptable.
bool _secrets_unreadable();
// The active profile's name.
std::string _profile_name();

void register_link_routes(Api& api);

// The loopback receiver on the process's link flow, listening port and profile name.
Receiver loopback_receiver();

}  // namespace web
