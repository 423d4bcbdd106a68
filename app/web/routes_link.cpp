/*
 * Serves the four account-link routes and builds the receiver for the loopback hand-off. A request
 * passes through link_route, which applies the gate, runs the handler's body and turns failures
 * into one refusal shape. The handlers reach the link flow through _link_flow, which gives the
 * process's own operations or those a test has put in their place. The status view joins what the
 * flow reports with the health facts from the database and a check of the listening port.
 */
#include "app/web/routes_link.hpp"

#include <atomic>
#include <iostream>

#include <SQLiteCpp/Database.h>

#include "app/core/config.hpp"
#include "app/link/devicekey.hpp"
#include "app/core/errors.hpp"
#include "app/link/linkflow.hpp"
#include "app/link/secrets.hpp"
#include "app/store/plan.hpp"
#include "app/runs/sync_health.hpp"
#include "app/web/routes_credentials.hpp"
#include "app/web/sales_cache.hpp"
#include "app/web/server.hpp"

namespace web {

namespace {

// Not owned: a test that sets it must keep the object alive until it is set back to null. It is
// atomic because server threads read it while the test's thread writes it.
std::atomic<LinkOps*> g_test_ops{nullptr};

// The operations of the process's single LinkFlow.
LinkOps bind_process_flow() {
  // The lambdas below hold this reference, so the flow has to live as long as the returned
  // operations.
  linking::LinkFlow& f = linking::flow();
  f.add_on_linked(_drop_sales_cache);
  LinkOps ops;
  ops.start = [&f](const std::string& purpose, bool open_browser, std::optional<int> port) {
    return f.start(purpose, open_browser, port);
  };
  ops.cancel = [&f] { return f.cancel(); };
  ops.unlink = [&f] { return f.unlink(); };
  ops.reset_unreadable = [&f] { return f.reset_unreadable(); };
  ops.status = [&f] { return f.status(); };
  ops.handoff.arm = [&f](const std::string& rid, const std::string& k) {
    // FlowAnswer has one slot for the payload: the address goes there when arming, the key when
    // the return is accepted.
    linking::ArmAnswer a = f.arm(rid, k);
    return FlowAnswer{a.kind, a.address};
  };
  ops.handoff.accept_return = [&f](const std::string& rid, const std::string& h) {
    linking::ReturnAnswer a = f.accept_return(rid, h);
    return FlowAnswer{a.kind, a.key};
  };
  ops.handoff.outcome = [&f](const std::string& o, double wait) { return f.outcome(o, wait); };
  return ops;
}

// Both ends of the range belong to it, and an unknown port counts as unsuitable.
bool port_ok(std::optional<int> port) {
  return port && *port >= linking::LOOPBACK_PORT_FIRST && *port <= linking::LOOPBACK_PORT_LAST;
}

// Runs a link route: the gate first, then `body`; a LinkError becomes the refusal answer. Any other
// failure answers in the link routes' shape as well (code failed, 500), since the page shows
// `message` as it is; only a malformed request keeps the shell's own answer.
void link_route(const httplib::Request& req, httplib::Response& res, const std::function<void()>& body) {
  if (auto refused = _link_gate()) return answer_refusal(res, *refused);
  try {
    body();
  } catch (const core::LinkError& e) {
    // An error that carries no status (0) is answered as 409. This handler and the next must stay
    // ahead of the general one, because C++ takes the first handler that matches.
    answer_refusal(res, LinkRefusal{e.code(), e.status() ? e.status() : 409, e.text()});
  } catch (const Malformed&) {
    throw;
  } catch (const std::exception& e) {
    // Only the kind of the error is logged, not its text.
    std::cerr << "[エラー] " << req.method << " " << req.path << ": " << core::kind_of(e) << std::endl;
    answer_refusal(res, _link_error("failed", 500));
  }
}

void link_start(const httplib::Request& req, httplib::Response& res) {
  link_route(req, res, [&] {
    Call c(req, {});
    Fields body = c.body_or_empty();
    c.check();
    const Json& j = body.json();
    // The defaults stand in for absent members only. An explicit null is present, so it is kept
    // and then refused by the type check, just as `"open": 0` is for not being a boolean.
    Json purpose = j.contains("purpose") ? j["purpose"] : Json("link");
    Json open = j.contains("open") ? j["open"] : Json(true);
    if (!purpose.is_string() || (purpose != "link" && purpose != "reauth") || !open.is_boolean()) {
      return answer_refusal(res, _link_error("bad_request", 400));
    }
    answer_json(res, 200, _link_flow().start(purpose.get<std::string>(), open.get<bool>(), BOUND_PORT()));
  });
}

void link_status(const httplib::Request& req, httplib::Response& res) {
  link_route(req, res, [&] {
    Json view = _link_view();
    if (!view.is_null()) return answer_json(res, 200, view);
    // The null view does not say why it failed, so the store is probed again: an undecryptable
    // file gives 409, another cause 503.
    answer_refusal(res, _secrets_unreadable() ? _link_error("secrets_unreadable", 409) : _link_error("unreadable", 503));
  });
}

void link_cancel(const httplib::Request& req, httplib::Response& res) {
  link_route(req, res, [&] { answer_json(res, 200, _link_flow().cancel()); });
}

void link_unlink(const httplib::Request& req, httplib::Response& res) {
  link_route(req, res, [&] { answer_json(res, 200, _link_flow().unlink()); });
}

}  // namespace

LinkOps& _link_flow() {
  // The test's operations are looked up first, so a test that sets them early never binds the real
  // flow.
  if (LinkOps* t = g_test_ops.load()) return *t;
  static LinkOps ops = bind_process_flow();
  return ops;
}

void set_link_flow_for_tests(LinkOps* ops) { g_test_ops.store(ops); }

void _drop_sales_cache() {
  // Both fields change under one lock, so a reader holding it never sees old figures with a
  // cleared time.
  std::lock_guard lock(_SALES_LOCK());
  _SALES_CACHE().at = 0;
  _SALES_CACHE().data = nullptr;
}

LinkRefusal _link_error(std::string_view code, int status, std::optional<std::string> message) {
  LinkRefusal r{std::string(code), status, {}};
  if (message) {
    r.message = std::move(*message);
  } else if (auto text = linking::link_text(code)) {
    r.message = *text;
  }
  return r;
}

void answer_refusal(httplib::Response& res, const LinkRefusal& r) {
  answer_json(res, r.status, Json{{"error", r.code}, {"message", r.message}});
}

std::optional<LinkRefusal> _link_gate() {
  // The mode is asked first, so a direct profile gets `direct_profile` whatever its plan says.
  if (runs::_auth_mode() != "relay") return _link_error("direct_profile", 409);
  if (!store::uses_api(_plan(), "sp")) return _link_error("plan_not_api", 409);
  return std::nullopt;
}

Json _link_view() {
  Json view;
  try {
    view = _link_flow().status();
  } catch (const std::exception& e) {
    std::cerr << "  Amazonとの連携の状態を読めませんでした（" << core::kind_of(e) << "）" << std::endl;
    return nullptr;
  }
  Json health;
  {
    // The inner block closes the connection as soon as the health facts are read.
    auto con = db();
    health = runs::sp_relay_state(con);
  }
  const bool linked = view.value("linked", false);
  view["reauth"] = health["reauth"];
  view["reauth_due"] = linked && health["reauth_due"].get<bool>();
  // Either source can ask for a relink, but an account that is not linked has nothing to renew, so
  // both flags are then false.
  view["relink"] = linked && (view.value("relink", false) || health["relink"].get<bool>());
  Json linked_on = nullptr;
  // A missing, null or unparsable time leaves `linked_on` null. 2025-04-01T15:30 UTC becomes
  // 2025-04-02, the business date in Japan.
  if (view.contains("linked_at") && view["linked_at"].is_string()) {
    if (auto t = runs::_utc(view["linked_at"].get<std::string>())) linked_on = core::to_biz_date(*t);
  }
  view["linked_on"] = linked_on;
  const bool ok = port_ok(BOUND_PORT());
  view["port_ok"] = ok;
  view["port_msg"] = ok ? Json() : Json(linking::link_text("port").value_or(""));
  return view;
}

bool _secrets_unreadable() {
  try {
    linking::SecretStore store;
    store.get("LWA_CLIENT_ID");
  } catch (const core::SecretsUnreadable&) {
    // Only this error means an undecryptable file. Others, such as a busy file, fall through to
    // false.
    return true;
  } catch (...) {
  }
  return false;
}

std::string _profile_name() { return core::paths().profile(); }

void register_link_routes(Api& api) {
  api.post_raw("/api/link/start", link_start);
  api.get_raw("/api/link/status", link_status);
  api.post_raw("/api/link/cancel", link_cancel);
  api.post_raw("/api/link/unlink", link_unlink);
}

Receiver loopback_receiver() {
  // Each lambda asks _link_flow again when it is called. Building the receiver therefore does not
  // bind the flow, and operations set later by a test still take effect.
  HandoffFlow handoff;
  handoff.arm = [](const std::string& rid, const std::string& k) { return _link_flow().handoff.arm(rid, k); };
  handoff.accept_return = [](const std::string& rid, const std::string& h) {
    return _link_flow().handoff.accept_return(rid, h);
  };
  handoff.outcome = [](const std::string& o, double wait) { return _link_flow().handoff.outcome(o, wait); };
  return Receiver([] { return BOUND_PORT(); }, std::move(handoff), _profile_name);
}

}  // namespace web
