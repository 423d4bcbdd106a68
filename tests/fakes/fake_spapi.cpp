/*
 * Serves two GET paths of the Selling Partner API, marketplace participations and order metrics,
 * from state a test sets beforehand. Both handlers record the request first, then answer with the
 * oldest scripted reply if one waits, and otherwise build JSON from the configured mode, store
 * name or figures. Handlers, setters and getters lock the same mutex, so a test can change or read
 * the state while requests come in.
 */
#include "tests/fakes/fake_spapi.hpp"

#include <deque>
#include <mutex>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/platform/random.hpp"
#include "tests/fakes/fake_server.hpp"

namespace fakes {

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* PARTICIPATIONS = "/sellers/v1/marketplaceParticipations";
constexpr const char* ORDER_METRICS = "/sales/v1/orderMetrics";

ojson marketplace(const char* id, const char* country, const char* name, const char* currency,
                 const char* language, const char* domain) {
  return ojson{{"id", id},
              {"countryCode", country},
              {"name", name},
              {"defaultCurrencyCode", currency},
              {"defaultLanguageCode", language},
              {"domainName", domain}};
}

}  // namespace

// Each path has its own script queue, so a reply scripted for one is never used up by the other.
// `tokens` grows on the participations path only, and calls() is its size, so order metrics calls
// don't count there.
struct FakeSpApi::Impl {
  FakeServer server;
  mutable std::mutex mu;
  Participating mode = Participating::japan;
  std::optional<std::string> store_name = std::string("テストショップ");
  std::deque<std::pair<int, std::string>> scripts;
  std::vector<std::string> tokens;
  std::optional<OrderMetrics> metrics = OrderMetrics{};
  std::deque<std::pair<int, std::string>> metric_scripts;
  std::vector<std::string> metric_queries;

  FakeResponse order_metrics(const FakeRequest& req) {
    std::lock_guard lock(mu);
    // Recorded before a reply is chosen, so scripted and refused calls show up in
    // metrics_queries() too.
    metric_queries.push_back(req.query);
    FakeResponse r;
    r.headers.emplace_back("x-amzn-RequestId", "fake-" + platform::token_hex(8));
    // Scripts come before the token check: a scripted 200 is answered even to a call without a
    // token.
    if (!metric_scripts.empty()) {
      r.status = metric_scripts.front().first;
      r.body = metric_scripts.front().second;
      metric_scripts.pop_front();
      return r;
    }
    if (!req.header("x-amz-access-token")) {
      r.status = 403;
      r.body = ojson{{"errors", ojson::array({ojson{{"code", "Unauthorized"}, {"message", "Access denied."}}})}}.dump();
      return r;
    }
    auto q = req.form();
    ojson payload = ojson::array();
    if (metrics) {
      auto money = [](double v) { return ojson{{"currencyCode", "JPY"}, {"amount", fmt::format("{:.2f}", v)}}; };
      // With no units the average is 0 instead of a division by zero; sales of 3000 over 2 units
      // give "1500.00". Amounts are strings with two decimals, while the counts stay numbers.
      payload.push_back(ojson{{"interval", q["interval"]},
                             {"unitCount", metrics->units},
                             {"orderItemCount", metrics->units},
                             {"orderCount", metrics->orders},
                             {"averageUnitPrice", money(metrics->units ? metrics->sales / metrics->units : 0)},
                             {"totalSales", money(metrics->sales)}});
    }
    r.body = ojson{{"payload", payload}}.dump();
    return r;
  }

  FakeResponse answer(const FakeRequest& req) {
    std::lock_guard lock(mu);
    // A missing header is stored as an empty string, which keeps one entry per call.
    std::string token = req.header("x-amz-access-token").value_or("");
    tokens.push_back(token);
    FakeResponse r;
    r.headers.emplace_back("x-amzn-RequestId", "fake-" + platform::token_hex(8));
    // A scripted reply outranks the mode, `forbidden` included.
    if (!scripts.empty()) {
      r.status = scripts.front().first;
      r.body = scripts.front().second;
      scripts.pop_front();
      return r;
    }
    if (token.empty() || mode == Participating::forbidden) {
      r.status = 403;
      r.body = ojson{{"errors", ojson::array({ojson{{"code", "Unauthorized"},
                                                 {"message", "Access to requested resource is denied."},
                                                 {"details", ""}}})}}
                   .dump();
      return r;
    }
    ojson payload = ojson::array();
    // The US element comes first in each unscripted 200 answer, so a caller has to pick Japan by
    // its id or country, not by position.
    payload.push_back(ojson{{"marketplace", marketplace("ATVPDKIKX0DER", "US", "Amazon.com", "USD", "en_US",
                                                       "www.amazon.com")},
                           {"participation", ojson{{"isParticipating", true}, {"hasSuspendedListings", false}}},
                           {"storeName", "US Store"}});
    // `japan_not_participating` still sends the Japanese element, with isParticipating false;
    // `no_japan` drops the element itself.
    if (mode != Participating::no_japan) {
      ojson jp{{"marketplace", marketplace("A1VC38T7YXB528", "JP", "Amazon.co.jp", "JPY", "ja_JP", "www.amazon.co.jp")},
              {"participation", ojson{{"isParticipating", mode == Participating::japan}, {"hasSuspendedListings", false}}}};
      if (store_name) jp["storeName"] = *store_name;
      payload.push_back(jp);
    }
    r.body = ojson{{"payload", payload}}.dump();
    return r;
  }
};

FakeSpApi::FakeSpApi() : impl_(std::make_unique<Impl>()) {
  impl_->server.on("GET", PARTICIPATIONS, [this](const FakeRequest& req) { return impl_->answer(req); });
  impl_->server.on("GET", ORDER_METRICS, [this](const FakeRequest& req) { return impl_->order_metrics(req); });
}

// `server` is the first member of Impl and so is destroyed last, after the mutex and queues its
// handlers use. It is stopped here while they still exist.
FakeSpApi::~FakeSpApi() { impl_->server.stop(); }

int FakeSpApi::port() const { return impl_->server.port(); }
std::string FakeSpApi::base() const { return impl_->server.url(); }
FakeServer& FakeSpApi::server() { return impl_->server; }

void FakeSpApi::set_mode(Participating mode) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
}

void FakeSpApi::set_store_name(std::optional<std::string> name) {
  std::lock_guard lock(impl_->mu);
  impl_->store_name = std::move(name);
}

// Replies queue up behind those still waiting: script(500, ...) then script(429, ...) answers 500
// first.
void FakeSpApi::script(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.emplace_back(status, std::move(body));
}

void FakeSpApi::set_order_metrics(std::optional<OrderMetrics> metrics) {
  std::lock_guard lock(impl_->mu);
  impl_->metrics = metrics;
}

void FakeSpApi::script_metrics(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->metric_scripts.emplace_back(status, std::move(body));
}

std::vector<std::string> FakeSpApi::metrics_queries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->metric_queries;
}

int FakeSpApi::calls() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->tokens.size());
}

// The copy is made under the lock, so the caller can walk it while further requests append.
std::vector<std::string> FakeSpApi::tokens_seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tokens;
}

}  // namespace fakes
