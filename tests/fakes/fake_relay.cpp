/*
 * Plays the relay's side of account linking, for the application's signed posts and for the
 * browser's pages. begin() records an attempt, start_page() ties a browser to it by cookie,
 * go_page() checks the arm signature and issues a hand-off, and redeem() trades that for tokens
 * which refresh_answer() renews. Signed posts go through answer(), which checks the envelope,
 * answers and logs. All state lies in Impl under one mutex, and pausing holds back finished
 * answers on a condition variable.
 */
#include "tests/fakes/fake_relay.hpp"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "app/link/devicekey.hpp"
#include "app/link/relay.hpp"
#include "app/platform/random.hpp"
#include "tests/fakes/fake_server.hpp"

namespace fakes {

namespace {

using json = nlohmann::json;

// Seconds a request's `ts` may lie to either side of the relay's clock.
constexpr double TIME_WINDOW = 300;

// The Date header follows the fake's clock, offset included, so a client refused for clock skew
// can work out the difference from it.
FakeResponse error_answer(int status, const std::string& error, double now) {
  FakeResponse r;
  r.status = status;
  r.body = json{{"error", error}}.dump();
  r.headers.emplace_back("Date", http_date(now));
  return r;
}

}  // namespace

// The maps form a chain: a start token or session leads to a rid, the rid to a device key, a
// refresh token to a binding, and the binding to a device key. Helpers such as new_binding(),
// begin() and redeem() expect `mu` to be held by the caller; it is not recursive, so they must not
// lock it again.
struct FakeRelay::Impl {
  FakeServer server;
  mutable std::mutex mu;
  std::string public_base;
  std::string relay_host;
  double clock_offset = 0;
  bool rotate_refresh = false;
  bool rotate_binding = false;
  long long lifetime = 3600;
  std::map<std::string, std::deque<RelayScript>> scripts;
  std::set<std::string> nonces;
  std::map<std::string, std::string> attempts;  // rid -> dpk
  struct Handoff {
    std::string rid, via, seller;
    bool used = false;
  };
  std::map<std::string, Handoff> handoffs;        // h -> attempt
  std::map<std::string, std::string> bindings;    // binding -> dpk
  std::map<std::string, std::string> refresh;     // refresh token -> binding
  std::map<std::string, int> calls;
  std::vector<RelaySeen> seen;
  bool paused = false;
  std::condition_variable resume;
  // The browser side.
  std::map<std::string, std::string> starts;  // start token t -> rid
  std::map<std::string, int> ports;           // rid -> loopback port told in begin
  struct Session {
    std::string rid, k;
  };
  std::map<std::string, Session> sessions;  // cookie value -> attempt and browser key
  std::string loopback_base;                // empty: http://127.0.0.1:{port}
  std::string consent_seller = "A2SELLER0001";
  std::string consent_via = "consent";
  int go_refused = 0;

  double now() const { return linking::epoch_seconds() + clock_offset; }

  std::string fresh(const char* prefix) { return prefix + platform::token_urlsafe(24); }

  // The random tail gives a key linked twice two separate bindings.
  std::string new_binding(const std::string& dpk) {
    std::string b = "bnd1." + dpk + "." + platform::token_urlsafe(12);
    bindings[b] = dpk;
    return b;
  }

  FakeResponse answer(const std::string& path, const FakeRequest& req) {
    std::lock_guard lock(mu);
    // Counted before the checks, so refused requests are included in calls().
    ++calls[path];
    RelaySeen s;
    s.path = path;
    s.body = req.body;
    FakeResponse r = check_and_answer(path, req, s);
    s.status = r.status;
    // Parsing without exceptions lets a scripted body that is not JSON pass; its log entry then
    // has an empty `error`.
    json parsed = json::parse(r.body, nullptr, false);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
      s.error = parsed["error"].get<std::string>();
    seen.push_back(std::move(s));
    return r;
  }

  // Checks in a fixed order, so a request with several defects gets the answer of the first:
  // envelope, payload, time, nonce, key, signature. `s` is filled along the way, so a request
  // refused early leaves the later log fields at their defaults.
  FakeResponse check_and_answer(const std::string& path, const FakeRequest& req, RelaySeen& s) {
    double t = now();
    json env = json::parse(req.body, nullptr, false);
    // Indexing a missing member of this non-const object yields null, which then fails its type
    // test. A missing field is thereby refused like one of the wrong type.
    if (!env.is_object() || !env.contains("v") || env["v"] != 2 || !env["p"].is_string() ||
        !env["ts"].is_number_integer() || !env["n"].is_string() || !env["sig"].is_string())
      return error_answer(400, "bad_envelope", t);
    s.ts = env["ts"].get<long long>();
    s.n = env["n"].get<std::string>();
    std::string p = env["p"].get<std::string>();
    std::string payload_text;
    try {
      payload_text = linking::b64d(p);
    } catch (const std::exception&) {
      return error_answer(400, "bad_envelope", t);
    }
    // Logged before the time and signature checks, so tests can read the payload of a request
    // refused by those.
    s.payload = payload_text;
    json payload = json::parse(payload_text, nullptr, false);
    if (!payload.is_object()) return error_answer(400, "bad_envelope", t);
    // With the relay's clock at 1300 a `ts` of 1000 still passes; at 1301 it is refused.
    if (std::fabs(static_cast<double>(s.ts) - t) > TIME_WINDOW) return error_answer(401, "clock_skew", t);
    if (!linking::is_nonce(s.n)) return error_answer(400, "bad_envelope", t);
    // insert reports false for a nonce already present. The set is shared by the three paths, and
    // a nonce is spent even if the signature then fails, so a retry needs a new one.
    if (!nonces.insert(s.n).second) return error_answer(400, "replay", t);

    std::string dpk;
    // A refresh names its binding and is checked against the key stored for it; the other two
    // paths state the key in the payload.
    if (path == "/oauth/refresh") {
      auto b = payload.value("binding", std::string());
      auto it = bindings.find(b);
      if (it == bindings.end()) return error_answer(401, "relink_required", t);
      dpk = it->second;
    } else {
      dpk = payload.value("dpk", std::string());
      if (!linking::is_token43(dpk)) return error_answer(400, "bad_request", t);
    }
    std::string message, sig;
    try {
      // Signed is the encoded payload text as sent, together with host, path, time and nonce. A
      // signature made for one path or host does not fit another.
      message = linking::signing_message("POST", relay_host, path, s.ts, s.n, p);
      sig = linking::b64d(env["sig"].get<std::string>());
      if (!linking::ed25519_verify(linking::b64d(dpk), message, sig)) return error_answer(401, "bad_proof", t);
    } catch (const std::exception&) {
      return error_answer(401, "bad_proof", t);
    }

    // Scripts come after the checks, so a badly signed request gets its own error and leaves the
    // script queued for the next good one.
    auto q = scripts.find(path);
    if (q != scripts.end() && !q->second.empty()) {
      RelayScript sc = q->second.front();
      q->second.pop_front();
      return scripted(sc, t);
    }
    if (path == "/oauth/begin") return begin(payload, dpk);
    if (path == "/oauth/redeem") return redeem(payload, dpk, t);
    return refresh_answer(payload, t);
  }

  FakeResponse scripted(const RelayScript& sc, double t) {
    FakeResponse r;
    r.status = sc.status;
    r.delay = sc.delay;
    // A given body replaces the built one, and `error` and `ref` are then ignored. With none of
    // the three set the body is "{}".
    if (sc.body) {
      r.body = *sc.body;
    } else {
      json b = json::object();
      if (!sc.error.empty()) b["error"] = sc.error;
      if (!sc.ref.empty()) b["ref"] = sc.ref;
      r.body = b.dump();
    }
    r.headers.emplace_back("Date", sc.date ? *sc.date : http_date(t));
    if (sc.retry_after) r.headers.emplace_back("Retry-After", *sc.retry_after);
    if (sc.location) r.headers.emplace_back("Location", *sc.location);
    return r;
  }

  FakeResponse begin(const json& payload, const std::string& dpk) {
    int port = payload.value("port", 0);
    std::string purpose = payload.value("purpose", std::string());
    // Twenty ports are accepted, 8765 to 8784. A payload without `port` reads as 0 and is refused.
    if (port < 8765 || port > 8784 || (purpose != "link" && purpose != "reauth") ||
        !payload.contains("app"))
      return error_answer(400, "bad_request", now());
    // The rid is returned to the application, while the start URL carries a separate token that
    // leads back to it.
    std::string rid = platform::token_urlsafe(32);
    attempts[rid] = dpk;
    std::string t = platform::token_urlsafe(16);
    starts[t] = rid;
    ports[rid] = port;
    FakeResponse r;
    r.body = json{{"rid", rid},
                  {"start_url", public_base + "/oauth/start?t=" + t},
                  {"expires_in", 600}}
                 .dump();
    return r;
  }

  // Called with `mu` held. The rid comes from a session or start token, and begin() stored its
  // port along with those.
  std::string loopback_for(const std::string& rid) {
    if (!loopback_base.empty()) return loopback_base;
    return "http://127.0.0.1:" + std::to_string(ports[rid]);
  }

  // GET /oauth/start?t=: a cookie for this browser, and the form to the loopback arm.
  FakeResponse start_page(const FakeRequest& req) {
    // Routed directly and not through answer(), so it takes the lock itself and neither calls()
    // nor seen() counts it.
    std::lock_guard lock(mu);
    auto form = req.form();
    auto it = starts.find(form["t"]);
    if (it == starts.end()) return relay_page(400, "この連携は始められません");
    std::string rid = it->second;
    // The browser key goes into the form for the application to sign, and the session id goes into
    // the cookie. go_page() needs both: the cookie to find the session and the signature over its
    // key. Opening the page again makes a new pair.
    std::string k = platform::token_urlsafe(32);
    std::string sid = platform::token_urlsafe(16);
    sessions[sid] = Session{rid, k};
    FakeResponse r = form_page("ぺるかろと連携します", loopback_for(rid) + "/oauth/arm", {{"rid", rid}, {"k", k}});
    r.headers.emplace_back("Set-Cookie", "relay_session=" + sid + "; Path=/oauth; HttpOnly; SameSite=Lax");
    return r;
  }

  // GET /oauth/go?s=: the arm signature, the seller's consent, and the form to the loopback return.
  FakeResponse go_page(const FakeRequest& req) {
    std::lock_guard lock(mu);
    std::string sid = cookie(req, "relay_session");
    auto session = sessions.find(sid);
    // No known cookie means this browser did not open the start page: 400. A signature that does
    // not fit gives 403 below; both raise `go_refused`.
    if (sid.empty() || session == sessions.end()) {
      ++go_refused;
      return relay_page(400, "この連携は続けられません");
    }
    const Session& s = session->second;
    bool signed_ok = false;
    // An unknown rid or undecodable text throws, and is treated like a signature that does not
    // verify.
    try {
      std::string dpk = attempts.at(s.rid);
      signed_ok = linking::ed25519_verify(linking::b64d(dpk), linking::arm_message(s.rid, s.k), linking::b64d(req.form()["s"]));
    } catch (const std::exception&) {
      signed_ok = false;
    }
    if (!signed_ok) {
      ++go_refused;
      return relay_page(403, "このパソコンで始めた連携ではありません");
    }
    std::string h = "h1.v1." + platform::token_urlsafe(48);
    // The consent values are copied now, so a later set_consent() leaves this hand-off as it is.
    handoffs[h] = Handoff{s.rid, consent_via, consent_seller, false};
    return form_page("Amazon で承認しました", loopback_for(s.rid) + "/oauth/return", {{"rid", s.rid}, {"h", h}});
  }

  // Walks the header from semicolon to semicolon and trims leading spaces: "a=1;
  // relay_session=xyz" gives "xyz". Comparing with the "=" included keeps a longer name with the
  // same beginning from matching. Nothing found gives an empty text.
  static std::string cookie(const FakeRequest& req, const std::string& name) {
    std::string all = req.header("Cookie").value_or("");
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find(';', at);
      std::string part = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
      while (!part.empty() && part.front() == ' ') part.erase(0, 1);
      if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return {};
  }

  static FakeResponse relay_page(int status, const std::string& title) {
    FakeResponse r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = "<!doctype html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>" + title +
             "</title></head><body><h1>" + title + "</h1></body></html>";
    return r;
  }

  // A page whose one form posts itself (by script in a real browser; the button otherwise).
  static FakeResponse form_page(const std::string& title, const std::string& action,
                                const std::vector<std::pair<std::string, std::string>>& fields) {
    FakeResponse r = relay_page(200, title);
    std::string inputs;
    for (const auto& [k, v] : fields) inputs += "<input type=\"hidden\" name=\"" + k + "\" value=\"" + v + "\">";
    std::string form = "<form method=\"post\" action=\"" + action + "\">" + inputs +
                       "<button type=\"submit\">進む</button></form>";
    // The page already ends with its closing tags, so the form is put in before them.
    r.body.insert(r.body.find("</body>"), form);
    return r;
  }

  FakeResponse redeem(const json& payload, const std::string& dpk, double t) {
    std::string h = payload.value("h", std::string());
    std::string rid = payload.value("rid", std::string());
    auto it = handoffs.find(h);
    // An unknown hand-off, a used one and one of another attempt get the same answer.
    if (it == handoffs.end() || it->second.used || it->second.rid != rid)
      return error_answer(400, "bad_handoff", t);
    auto at = attempts.find(rid);
    if (at == attempts.end() || at->second != dpk) return error_answer(401, "bad_proof", t);
    // Marked as used after both checks, so a refused redemption leaves the hand-off good for the
    // right key.
    it->second.used = true;
    std::string binding = new_binding(dpk);
    std::string rt = fresh("Atzr|");
    refresh[rt] = binding;
    FakeResponse r;
    r.body = json{{"refresh_token", rt},
                  {"access_token", fresh("Atza|")},
                  {"selling_partner_id", it->second.seller},
                  {"binding", binding},
                  {"expires_in", lifetime},
                  {"via", it->second.via}}
                 .dump();
    return r;
  }

  FakeResponse refresh_answer(const json& payload, double t) {
    std::string rt = payload.value("refresh_token", std::string());
    std::string binding = payload.value("binding", std::string());
    auto it = refresh.find(rt);
    // The token must belong to the binding sent with it; a valid token beside another live binding
    // is refused.
    if (it == refresh.end() || it->second != binding) return error_answer(401, "relink_required", t);
    json out = {{"access_token", fresh("Atza|")}, {"expires_in", lifetime}};
    // The key is read before the old binding may be erased, since the new binding is built from
    // it.
    std::string dpk = bindings[binding];
    std::string new_binding_text = binding;
    if (rotate_binding) {
      bindings.erase(binding);
      new_binding_text = new_binding(dpk);
      out["binding"] = new_binding_text;
    }
    // With both rotations on, token T1 with binding B1 becomes T2 with B2, and a second refresh
    // with T1 and B1 gets "relink_required". With binding rotation alone, T1 stays and is pointed
    // at B2 below. The answer carries a new value just for what was rotated.
    if (rotate_refresh) {
      refresh.erase(it);
      std::string next = fresh("Atzr|");
      refresh[next] = new_binding_text;
      out["refresh_token"] = next;
    } else {
      it->second = new_binding_text;
    }
    FakeResponse r;
    r.body = out.dump();
    return r;
  }
};

FakeRelay::FakeRelay() : impl_(std::make_unique<Impl>()) {
  impl_->public_base = impl_->server.url();
  // Signatures are checked against this host, so it must be derived from the same base the client
  // is given.
  impl_->relay_host = linking::relay_host_from_url(impl_->public_base);
  for (const char* path : {"/oauth/begin", "/oauth/redeem", "/oauth/refresh"}) {
    std::string p = path;
    impl_->server.on("POST", p, [this, p](const FakeRequest& req) {
      // answer() has finished and released `mu` before the wait takes it. A paused request is thus
      // already counted and has changed the state, for instance rotated its token, while the
      // client has no answer yet. The browser's GET pages are not paused.
      FakeResponse r = impl_->answer(p, req);
      std::unique_lock lock(impl_->mu);
      impl_->resume.wait(lock, [this] { return !impl_->paused; });
      return r;
    });
  }
  impl_->server.on("GET", "/oauth/start", [this](const FakeRequest& req) { return impl_->start_page(req); });
  impl_->server.on("GET", "/oauth/go", [this](const FakeRequest& req) { return impl_->go_page(req); });
}

FakeRelay::~FakeRelay() {
  // Paused handlers must be let go before the server stops, or they would wait on.
  pause(false);
  impl_->server.stop();
}

void FakeRelay::pause(bool on) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->paused = on;
  }
  impl_->resume.notify_all();
}

int FakeRelay::port() const { return impl_->server.port(); }
std::string FakeRelay::base() const { return impl_->server.url(); }

void FakeRelay::set_public_base(const std::string& base) {
  std::lock_guard lock(impl_->mu);
  // Base and host change together, because start URLs use one and signatures the other.
  impl_->public_base = base;
  impl_->relay_host = linking::relay_host_from_url(base);
}

void FakeRelay::set_clock_offset(double seconds) {
  // A positive offset puts the relay ahead: with 301 a request stamped with the right time is
  // refused for clock skew.
  std::lock_guard lock(impl_->mu);
  impl_->clock_offset = seconds;
}

void FakeRelay::script(const std::string& path, RelayScript answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path].push_back(std::move(answer));
}

void FakeRelay::set_rotation(bool refresh_token, bool binding) {
  std::lock_guard lock(impl_->mu);
  impl_->rotate_refresh = refresh_token;
  impl_->rotate_binding = binding;
}

void FakeRelay::set_access_lifetime(long long seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->lifetime = seconds;
}

// Makes a finished link without begin and redeem. Refreshes for it must be signed with the private
// key belonging to `dpk`.
RelayLink FakeRelay::add_link(const std::string& dpk) {
  std::lock_guard lock(impl_->mu);
  RelayLink link;
  link.binding = impl_->new_binding(dpk);
  link.refresh_token = impl_->fresh("Atzr|");
  impl_->refresh[link.refresh_token] = link.binding;
  return link;
}

void FakeRelay::revoke_all() {
  std::lock_guard lock(impl_->mu);
  // The bindings stay, so a later refresh passes the signature check and is then refused with
  // "relink_required" for its missing token.
  impl_->refresh.clear();
}

// Skips the browser's part. The `rid` should come from an earlier begin; for an unknown one
// redeem() answers "bad_proof".
std::string FakeRelay::issue_handoff(const std::string& rid, const std::string& via,
                                     const std::string& seller) {
  std::lock_guard lock(impl_->mu);
  std::string h = "h1.v1." + platform::token_urlsafe(48);
  impl_->handoffs[h] = Impl::Handoff{rid, via, seller, false};
  return h;
}

bool FakeRelay::live(const std::string& refresh_token) const {
  std::lock_guard lock(impl_->mu);
  // False once the token has been rotated away or revoked.
  return impl_->refresh.count(refresh_token) > 0;
}

int FakeRelay::calls(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->calls.find(path);
  return it == impl_->calls.end() ? 0 : it->second;
}

std::vector<RelaySeen> FakeRelay::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

void FakeRelay::set_loopback_base(const std::string& base) {
  std::lock_guard lock(impl_->mu);
  impl_->loopback_base = base;
}

void FakeRelay::set_consent(const std::string& seller, const std::string& via) {
  std::lock_guard lock(impl_->mu);
  impl_->consent_seller = seller;
  impl_->consent_via = via;
}

int FakeRelay::go_refusals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->go_refused;
}

}  // namespace fakes
