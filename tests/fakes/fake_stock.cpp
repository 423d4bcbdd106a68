#include "tests/fakes/fake_stock.hpp"

#include <deque>
#include <mutex>

#include "tests/fakes/fake_server.hpp"

namespace fakes {

using json = nlohmann::json;

struct FakeStock::Impl {
  FakeServer server;
  mutable std::mutex mu;
  json summaries = json::array();
  int page_size = 50;
  bool endless = false;
  std::map<int, std::pair<int, std::string>> failures;
  int throttle = 0;
  std::vector<std::string> queries;
  std::vector<std::string> tokens;
  std::map<std::string, std::pair<Fees, FeeOutcome>> fees;
  std::deque<int> fee_script;
  std::vector<json> fee_bodies;

  FakeResponse inventory(const FakeRequest& req) {
    std::lock_guard lk(mu);
    queries.push_back(req.query);
    tokens.push_back(req.header("x-amz-access-token").value_or(""));
    FakeResponse r;
    if (throttle > 0) {
      --throttle;
      r.status = 429;
      r.body = R"({"errors":[{"code":"QuotaExceeded"}]})";
      return r;
    }
    auto form = req.form();
    int page = 1;
    if (auto t = form.find("nextToken"); t != form.end()) page = std::stoi(t->second.substr(5)) ;
    if (auto f = failures.find(page); f != failures.end()) {
      r.status = f->second.first;
      r.body = f->second.second;
      return r;
    }
    if (form["granularityType"] != "Marketplace" || form["granularityId"].empty()) {
      r.status = 400;
      r.body = R"({"errors":[{"code":"InvalidInput","message":"granularity missing"}]})";
      return r;
    }
    const size_t from = static_cast<size_t>(page - 1) * static_cast<size_t>(page_size);
    json list = json::array();
    for (size_t i = from; i < summaries.size() && i < from + static_cast<size_t>(page_size); ++i) {
      list.push_back(summaries[i]);
    }
    json body{{"payload", {{"granularity", {{"granularityType", "Marketplace"}}}, {"inventorySummaries", list}}}};
    if (endless || from + static_cast<size_t>(page_size) < summaries.size()) {
      body["pagination"] = {{"nextToken", "page-" + std::to_string(page + 1)}};
    }
    r.body = body.dump();
    return r;
  }

  FakeResponse fees_estimate(const FakeRequest& req) {
    std::lock_guard lk(mu);
    tokens.push_back(req.header("x-amz-access-token").value_or(""));
    FakeResponse r;
    json body = json::parse(req.body, nullptr, false);
    fee_bodies.push_back(body);
    if (!fee_script.empty()) {
      r.status = fee_script.front();
      fee_script.pop_front();
      if (r.status != 200) {
        r.body = "{}";
        return r;
      }
    }
    if (!body.is_array() || body.size() > 20) {
      r.status = 400;
      r.body = R"({"errors":[{"code":"InvalidInput"}]})";
      return r;
    }
    json out = json::array();
    for (const auto& q : body) {
      const std::string asin = q.value("IdValue", "");
      const auto& fr = q["FeesEstimateRequest"];
      json id{{"MarketplaceId", fr.value("MarketplaceId", "")},
              {"IdType", "ASIN"},
              {"IdValue", asin},
              {"IsAmazonFulfilled", true},
              {"PriceToEstimateFees", fr["PriceToEstimateFees"]},
              {"SellerInputIdentifier", fr.value("Identifier", "")}};
      auto it = fees.find(asin);
      if (it == fees.end() || it->second.second == FeeOutcome::no_listing) {
        out.push_back({{"Status", "ClientError"},
                       {"FeesEstimateIdentifier", id},
                       {"Error", {{"Type", "Sender"}, {"Code", "InvalidParameterValue"}, {"Message", "ASIN " + asin + " is not listed"}}}});
        continue;
      }
      if (it->second.second == FeeOutcome::error) {
        out.push_back({{"FeesEstimateIdentifier", id}});
        continue;
      }
      const Fees& f = it->second.first;
      auto fee = [](const char* type, double v) {
        return json{{"FeeType", type},
                    {"FeeAmount", {{"CurrencyCode", "JPY"}, {"Amount", v + 10}}},
                    {"FinalFee", {{"CurrencyCode", "JPY"}, {"Amount", v}}}};
      };
      json list = json::array({fee("ReferralFee", f.referral), fee("VariableClosingFee", f.closing),
                               fee("PerItemFee", f.per_item)});
      if (f.with_fba) list.push_back(fee("FBAFees", f.fba));
      out.push_back({{"Status", "Success"},
                     {"FeesEstimateIdentifier", id},
                     {"FeesEstimate", {{"FeeDetailList", list}}}});
    }
    r.body = out.dump();
    return r;
  }
};

FakeStock::FakeStock() : impl_(std::make_unique<Impl>()) {
  impl_->server.on("GET", "/fba/inventory/v1/summaries", [this](const FakeRequest& q) { return impl_->inventory(q); });
  impl_->server.on("POST", "/products/fees/v0/feesEstimate", [this](const FakeRequest& q) { return impl_->fees_estimate(q); });
}

FakeStock::~FakeStock() { impl_->server.stop(); }

int FakeStock::port() const { return impl_->server.port(); }
std::string FakeStock::base() const { return impl_->server.url(); }

void FakeStock::set_summaries(json s) {
  std::lock_guard lk(impl_->mu);
  impl_->summaries = std::move(s);
}
void FakeStock::set_page_size(int n) {
  std::lock_guard lk(impl_->mu);
  impl_->page_size = n;
}
void FakeStock::set_endless(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->endless = on;
}
void FakeStock::fail_page(int k, int status, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->failures[k] = {status, std::move(body)};
}
void FakeStock::throttle_inventory(int n) {
  std::lock_guard lk(impl_->mu);
  impl_->throttle = n;
}
std::vector<std::string> FakeStock::inventory_queries() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queries;
}
std::vector<std::string> FakeStock::tokens_seen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tokens;
}
void FakeStock::set_fee(const std::string& asin, Fees f, FeeOutcome outcome) {
  std::lock_guard lk(impl_->mu);
  impl_->fees[asin] = {f, outcome};
}
void FakeStock::script_fees(std::vector<int> statuses) {
  std::lock_guard lk(impl_->mu);
  impl_->fee_script.assign(statuses.begin(), statuses.end());
}
std::vector<json> FakeStock::fee_bodies() const {
  std::lock_guard lk(impl_->mu);
  return impl_->fee_bodies;
}

}  // namespace fakes
