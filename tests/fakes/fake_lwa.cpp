/*
 * Answers token requests from in-memory tables that tests fill beforehand. One mutex guards the
 * tables, the scripts and the log, because the request handler and the test's own calls share
 * them. For a request, answer() takes the lock, decide() picks the reply, and the request is
 * logged with the status it got. A queued script wins over the tables; without one the client is
 * checked first and the grant second, so a token or code is of use once its client has been added
 * too.
 */
#include "tests/fakes/fake_lwa.hpp"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/platform/random.hpp"
#include "tests/fakes/fake_server.hpp"

namespace fakes {

namespace {

using json = nlohmann::json;

FakeResponse lwa_error(int status, const std::string& error, const std::string& description) {
  FakeResponse r;
  r.status = status;
  r.body = json{{"error_description", description}, {"error", error}}.dump();
  return r;
}

}  // namespace

struct FakeLwa::Impl {
  FakeServer server;
  mutable std::mutex mu;
  struct Client {
    std::string secret, host;
  };
  std::map<std::string, Client> clients;
  std::map<std::string, std::string> refresh;  // token -> client id
  std::map<std::string, std::pair<std::string, std::string>> codes;  // code -> (client, refresh)
  std::optional<long long> lifetime = 3600;
  std::deque<LwaScript> scripts;
  std::vector<LwaSeen> seen;

  // Keeps the lock across the decision and the log entry, so seen() lists requests in the order
  // they were decided. decide() takes no lock and relies on this one.
  FakeResponse answer(const FakeRequest& req) {
    std::lock_guard lock(mu);
    LwaSeen s;
    std::string host = req.header("Host").value_or("");
    // Drops the port: "api.amazon.com:8080" becomes "api.amazon.com". Without a colon find gives
    // npos and the whole text is kept.
    s.host = host.substr(0, host.find(':'));
    s.form = req.form();
    FakeResponse r = decide(s);
    s.status = r.status;
    seen.push_back(std::move(s));
    return r;
  }

  FakeResponse decide(const LwaSeen& s) {
    // Scripts go oldest first, one per request, before the credentials are looked at. A scripted
    // request therefore leaves an authorization code unspent.
    if (!scripts.empty()) {
      LwaScript sc = scripts.front();
      scripts.pop_front();
      FakeResponse r;
      r.status = sc.status;
      r.body = sc.body;
      r.delay = sc.delay;
      if (sc.retry_after) r.headers.emplace_back("Retry-After", *sc.retry_after);
      return r;
    }
    auto field = [&](const char* k) {
      auto it = s.form.find(k);
      return it == s.form.end() ? std::string() : it->second;
    };
    std::string id = field("client_id");
    auto c = clients.find(id);
    // A known client with a wrong secret, or one asking on the other host, gets the same 401 as an
    // unknown client.
    if (c == clients.end() || c->second.secret != field("client_secret") || c->second.host != s.host)
      return lwa_error(401, "invalid_client", "Client authentication failed");
    std::string grant = field("grant_type");
    std::string rt;
    if (grant == "refresh_token") {
      rt = field("refresh_token");
      auto it = refresh.find(rt);
      if (it == refresh.end() || it->second != id)
        return lwa_error(400, "invalid_grant",
                         "The request has an invalid grant parameter : refresh_token");
    } else if (grant == "authorization_code") {
      auto it = codes.find(field("code"));
      if (it == codes.end() || it->second.first != id)
        return lwa_error(400, "invalid_grant", "The request has an invalid grant parameter : code");
      // The refresh token is copied out before the erase, which ends the life of `it`. The code
      // works once; its refresh token is then registered, so later refresh_token grants find it.
      rt = it->second.second;
      refresh[rt] = id;
      codes.erase(it);
    } else {
      return lwa_error(400, "unsupported_grant_type", "The authorization grant type is not supported");
    }
    json out = {{"access_token", "Atza|" + platform::token_urlsafe(24)},
                {"refresh_token", rt},
                {"token_type", "bearer"}};
    if (lifetime) out["expires_in"] = *lifetime;
    FakeResponse r;
    r.body = out.dump();
    return r;
  }
};

FakeLwa::FakeLwa() : impl_(std::make_unique<Impl>()) {
  impl_->server.on("POST", "/auth/o2/token", [this](const FakeRequest& req) { return impl_->answer(req); });
}

// The server stops while the maps and the mutex still exist. It is the first member of Impl and so
// would be destroyed after them, while its handler still reaches them.
FakeLwa::~FakeLwa() { impl_->server.stop(); }

int FakeLwa::port() const { return impl_->server.port(); }
std::string FakeLwa::token_url() const { return impl_->server.url("/auth/o2/token"); }

void FakeLwa::add_client(const std::string& id, const std::string& secret, const std::string& host) {
  std::lock_guard lock(impl_->mu);
  impl_->clients[id] = Impl::Client{secret, host};
}

void FakeLwa::add_refresh_token(const std::string& token, const std::string& client_id) {
  std::lock_guard lock(impl_->mu);
  impl_->refresh[token] = client_id;
}

void FakeLwa::add_code(const std::string& code, const std::string& client_id,
                       const std::string& refresh_token) {
  std::lock_guard lock(impl_->mu);
  impl_->codes[code] = {client_id, refresh_token};
}

void FakeLwa::set_lifetime(std::optional<long long> seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->lifetime = seconds;
}

void FakeLwa::script(LwaScript answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(std::move(answer));
}

int FakeLwa::calls() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->seen.size());
}

std::vector<LwaSeen> FakeLwa::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace fakes
