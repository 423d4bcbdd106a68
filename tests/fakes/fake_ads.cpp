#include "tests/fakes/fake_ads.hpp"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_server.hpp"

namespace fakes {

namespace {

using json = nlohmann::json;

FakeResponse ads_error(int status, const std::string& code, const std::string& details) {
  FakeResponse r;
  r.status = status;
  r.body = json{{"code", code}, {"details", details}}.dump();
  return r;
}

}  // namespace

struct FakeAds::Impl {
  FakeServer server;
  mutable std::mutex mu;
  std::vector<AdsProfile> profiles;
  std::string client_id;
  std::function<bool(const std::string&)> token_ok;
  std::deque<std::pair<int, std::string>> scripts;
  std::vector<AdsSeen> seen;

  FakeResponse profiles_answer(const FakeRequest& req) {
    std::lock_guard lock(mu);
    AdsSeen s;
    s.path = req.path;
    s.authorization = req.header("Authorization");
    s.client_id = req.header("Amazon-Advertising-API-ClientId");
    s.scope = req.header("Amazon-Advertising-API-Scope");
    FakeResponse r = decide(s);
    s.status = r.status;
    seen.push_back(std::move(s));
    return r;
  }

  FakeResponse decide(const AdsSeen& s) {
    if (!scripts.empty()) {
      FakeResponse r;
      r.status = scripts.front().first;
      r.body = scripts.front().second;
      scripts.pop_front();
      return r;
    }
    const std::string bearer = "Bearer ";
    std::string auth = s.authorization.value_or("");
    std::string token = auth.rfind(bearer, 0) == 0 ? auth.substr(bearer.size()) : std::string();
    if (token.empty() || (token_ok && !token_ok(token)))
      return ads_error(401, "UNAUTHORIZED", "Not authorized to access this advertiser");
    std::string id = s.client_id.value_or("");
    if (id.empty() || (!client_id.empty() && id != client_id))
      return ads_error(400, "400", "Missing or invalid Amazon-Advertising-API-ClientId");
    json out = json::array();
    for (const auto& p : profiles) {
      json info = {{"marketplaceStringId", "A1VC38T7YXB528"}, {"id", "ENTITY" + std::to_string(p.id)}, {"type", p.type}};
      if (!p.name.empty()) info["name"] = p.name;
      out.push_back({{"profileId", p.id},
                     {"countryCode", p.country},
                     {"currencyCode", p.country == "JP" ? "JPY" : "USD"},
                     {"timezone", p.country == "JP" ? "Asia/Tokyo" : "America/Los_Angeles"},
                     {"accountInfo", info}});
    }
    FakeResponse r;
    r.body = out.dump();
    return r;
  }
};

FakeAds::FakeAds() : impl_(std::make_unique<Impl>()) {
  impl_->server.on("GET", "/v2/profiles", [this](const FakeRequest& req) { return impl_->profiles_answer(req); });
}

FakeAds::~FakeAds() { impl_->server.stop(); }

int FakeAds::port() const { return impl_->server.port(); }
std::string FakeAds::base() const { return impl_->server.url(); }

void FakeAds::add_profile(AdsProfile p) {
  std::lock_guard lock(impl_->mu);
  impl_->profiles.push_back(std::move(p));
}

void FakeAds::set_client_id(std::string id) {
  std::lock_guard lock(impl_->mu);
  impl_->client_id = std::move(id);
}

void FakeAds::set_token_check(std::function<bool(const std::string&)> check) {
  std::lock_guard lock(impl_->mu);
  impl_->token_ok = std::move(check);
}

void FakeAds::script(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.emplace_back(status, std::move(body));
}

int FakeAds::calls() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->seen.size());
}

std::vector<AdsSeen> FakeAds::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace fakes
