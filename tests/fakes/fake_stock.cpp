/*
 * Answers FBA inventory pages, fee estimates and catalog lookups with JSON built from data a test
 * puts in. The constructor mounts the three routes on the server it is given, or on one it creates
 * and owns. Each handler locks the shared mutex, logs the request, serves a scripted or throttled
 * failure if one is due, and only then looks at its data. use_sample_data() fills the data of all
 * three routes from SAMPLE_PRODUCTS, and sample_listings() writes a listings report of the same
 * products without touching that state.
 */
#include "tests/fakes/fake_stock.hpp"

#include <deque>
#include <mutex>

#include "app/core/csv.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/sample_products.hpp"

namespace fakes {

using json = nlohmann::json;

// `own` is set only when no server was passed in, while `server` points to the one in use either
// way. `failures` is keyed by page number and its entries stay, whereas `throttle` and the two
// scripts are used up one step per request. `tokens` is shared by the three routes, in order of
// arrival.
struct FakeStock::Impl {
  std::unique_ptr<FakeServer> own;
  FakeServer* server = nullptr;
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
  std::map<std::string, json> catalog;
  std::deque<int> catalog_script;
  std::vector<std::string> catalog_queries;

  FakeResponse catalog_items(const FakeRequest& req) {
    std::lock_guard lk(mu);
    catalog_queries.push_back(req.query);
    tokens.push_back(req.header("x-amz-access-token").value_or(""));
    FakeResponse r;
    // A scripted 200 is used up too but falls through to the normal answer, so {503, 200, 503}
    // fails the first and third calls and answers the second.
    if (!catalog_script.empty()) {
      r.status = catalog_script.front();
      catalog_script.pop_front();
      if (r.status != 200) {
        r.body = R"({"errors":[{"code":"ServiceUnavailable"}]})";
        return r;
      }
    }
    auto form = req.form();
    json items = json::array();
    // Unknown ids are left out without an error, so numberOfResults counts what was found: "A,B"
    // with only A stored gives 1.
    for (std::string_view id : core::split_on(form["identifiers"], ',')) {
      if (auto it = catalog.find(std::string(id)); it != catalog.end()) items.push_back(it->second);
    }
    r.body = json{{"numberOfResults", items.size()}, {"items", items}}.dump();
    return r;
  }

  FakeResponse inventory(const FakeRequest& req) {
    std::lock_guard lk(mu);
    queries.push_back(req.query);
    tokens.push_back(req.header("x-amz-access-token").value_or(""));
    FakeResponse r;
    // Counted down before the page is even read: with a throttle of 2 the next two calls get 429,
    // whichever pages they ask for, and the third goes on.
    if (throttle > 0) {
      --throttle;
      r.status = 429;
      r.body = R"({"errors":[{"code":"QuotaExceeded"}]})";
      return r;
    }
    auto form = req.form();
    int page = 1;
    // Tokens have the form built below: "page-3" without its first five characters is 3. Other
    // text makes substr or stoi throw.
    if (auto t = form.find("nextToken"); t != form.end()) page = std::stoi(t->second.substr(5)) ;
    // The entry is not removed, so a retry of the same page fails again while other pages still
    // answer.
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
    // Pages count from 1 and indexes from 0: page 2 with a page size of 3 starts at index 3. A
    // page past the end gives an empty list.
    const size_t from = static_cast<size_t>(page - 1) * static_cast<size_t>(page_size);
    json list = json::array();
    for (size_t i = from; i < summaries.size() && i < from + static_cast<size_t>(page_size); ++i) {
      list.push_back(summaries[i]);
    }
    json body{{"payload", {{"granularity", {{"granularityType", "Marketplace"}}}, {"inventorySummaries", list}}}};
    // Eight summaries in pages of 3 give a token after pages 1 and 2 (3 < 8, 6 < 8) and none after
    // page 3 (9 < 8 fails). Six end at page 2, without an empty extra page. With `endless` the
    // token is sent even past the data, so the caller's own limit has to stop the paging.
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
    // Parsing without exceptions turns a malformed body into a discarded value. It is logged like
    // the others and then fails the array check below, which answers 400.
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
    // A batch of 20 passes and one of 21 is refused as a whole; an empty array gets an empty array
    // back.
    if (!body.is_array() || body.size() > 20) {
      r.status = 400;
      r.body = R"({"errors":[{"code":"InvalidInput"}]})";
      return r;
    }
    json out = json::array();
    for (const auto& q : body) {
      const std::string asin = q.value("IdValue", "");
      // The request is const here, so operator[] cannot add a missing key: each element must bring
      // FeesEstimateRequest with a PriceToEstimateFees.
      const auto& fr = q["FeesEstimateRequest"];
      // Echoes the ASIN, the price and the caller's Identifier, so each result can be matched to
      // its request.
      json id{{"MarketplaceId", fr.value("MarketplaceId", "")},
              {"IdType", "ASIN"},
              {"IdValue", asin},
              {"IsAmazonFulfilled", true},
              {"PriceToEstimateFees", fr["PriceToEstimateFees"]},
              {"SellerInputIdentifier", fr.value("Identifier", "")}};
      auto it = fees.find(asin);
      // An ASIN never set and one set to `no_listing` look the same to the caller. The error
      // concerns this element alone; the batch still goes on and answers its other elements.
      if (it == fees.end() || it->second.second == FeeOutcome::no_listing) {
        out.push_back({{"Status", "ClientError"},
                       {"FeesEstimateIdentifier", id},
                       {"Error", {{"Type", "Sender"}, {"Code", "InvalidParameterValue"}, {"Message", "ASIN " + asin + " is not listed"}}}});
        continue;
      }
      // This outcome sends neither Status nor FeesEstimate, just the identifier.
      if (it->second.second == FeeOutcome::error) {
        out.push_back({{"FeesEstimateIdentifier", id}});
        continue;
      }
      const Fees& f = it->second.first;
      // FeeAmount is 10 above FinalFee, so a caller that reads the wrong one gets a different sum:
      // a fee of 198 is sent as 208 and 198.
      auto fee = [](const char* type, double v) {
        return json{{"FeeType", type},
                    {"FeeAmount", {{"CurrencyCode", "JPY"}, {"Amount", v + 10}}},
                    {"FinalFee", {{"CurrencyCode", "JPY"}, {"Amount", v}}}};
      };
      json list = json::array({fee("ReferralFee", f.referral), fee("VariableClosingFee", f.closing),
                               fee("PerItemFee", f.per_item)});
      // Without it the FBAFees line is absent, which differs from a fee of 0.
      if (f.with_fba) list.push_back(fee("FBAFees", f.fba));
      out.push_back({{"Status", f.status},
                     {"FeesEstimateIdentifier", id},
                     {"FeesEstimate", {{"FeeDetailList", list}}}});
    }
    r.body = out.dump();
    return r;
  }
};

FakeStock::FakeStock(FakeServer* mount) : impl_(std::make_unique<Impl>()) {
  if (!mount) {
    impl_->own = std::make_unique<FakeServer>();
    mount = impl_->own.get();
  }
  // From here on both cases are alike, since `mount` now points to the owned server if none was
  // given.
  impl_->server = mount;
  Impl* i = impl_.get();
  mount->on("GET", "/fba/inventory/v1/summaries", [i](const FakeRequest& q) { return i->inventory(q); });
  mount->on("POST", "/products/fees/v0/feesEstimate", [i](const FakeRequest& q) { return i->fees_estimate(q); });
  mount->on("GET", "/catalog/2022-04-01/items", [i](const FakeRequest& q) { return i->catalog_items(q); });
}

// A mounted fake lives as long as the server that holds its routes (the fake seller's case).
FakeStock::~FakeStock() {
  // A server passed in belongs to the caller and keeps running. The owned one is stopped before
  // Impl goes, because its handlers use the mutex and maps there.
  if (impl_->own) impl_->own->stop();
}

int FakeStock::port() const { return impl_->server->port(); }
std::string FakeStock::base() const { return impl_->server->url(); }

// Takes no lock itself: the setters it calls each lock the mutex, which is not recursive, so
// holding it here would deadlock. Summaries and page size are replaced, while fees and catalog
// items are added to those already set.
void FakeStock::use_sample_data() {
  json list = json::array();
  int i = 0;
  for (const SampleProduct& p : SAMPLE_PRODUCTS) {
    const std::string sku = p.sku, asin = p.asin;
    ++i;
    // The quantities follow from the product's 1-based number, so they are the same on each run:
    // product 1 has 37 fulfillable, product 4 has 148 % 120 = 28.
    json det{{"fulfillableQuantity", (i * 37) % 120},
             {"unfulfillableQuantity", {{"totalUnfulfillableQuantity", i % 3 == 0 ? 2 : 0}}},
             {"inboundWorkingQuantity", i % 4 == 0 ? 24 : 0},
             {"inboundShippedQuantity", i % 2 == 0 ? 12 : 0},
             {"inboundReceivingQuantity", i == 5 ? 6 : 0},
             {"reservedQuantity", {{"pendingCustomerOrderQuantity", i % 3}, {"totalReservedQuantity", i % 3 + 1}}},
             {"researchingQuantity",
              {{"totalResearchingQuantity", i == 3 ? 1 : 0},
               {"researchingQuantityBreakdown",
                json::array({{{"name", "researchingQuantityInShortTerm"}, {"quantity", i == 3 ? 1 : 0}},
                             {{"name", "researchingQuantityInMidTerm"}, {"quantity", 0}},
                             {{"name", "researchingQuantityInLongTerm"}, {"quantity", 0}}})}}}};
    list.push_back({{"asin", asin}, {"fnSku", p.fnsku}, {"sellerSku", sku},
                    {"inventoryDetails", det}});
    // `i` is already counted up, and sample_fees counts from 0.
    const SampleFees fees = sample_fees(static_cast<std::size_t>(i - 1));
    set_fee(asin, {fees.referral, fees.fba, 0, 0});
    // Both images are MAIN and differ in size, 75 and 500 pixels, so a caller has to choose by
    // height or width.
    json item{{"asin", asin},
              {"summaries", json::array({{{"marketplaceId", "A1VC38T7YXB528"}, {"itemName", p.name},
                                          {"brand", "見本ブランド"}, {"size", i % 2 ? "M" : "L"}}})},
              {"images", json::array({{{"marketplaceId", "A1VC38T7YXB528"},
                                       {"images", json::array({{{"variant", "MAIN"}, {"link", "https://m.media-amazon.com/images/I/" + std::string(asin) + "._SL75_.jpg"}, {"height", 75}, {"width", 75}},
                                                               {{"variant", "MAIN"}, {"link", "https://m.media-amazon.com/images/I/" + std::string(asin) + ".jpg"}, {"height", 500}, {"width", 500}}})}}})}};
    if (i > 6) {  // the last two are colours of one parent
      item["relationships"] = json::array({{{"marketplaceId", "A1VC38T7YXB528"},
                                            {"relationships", json::array({{{"type", "VARIATION"}, {"parentAsins", json::array({"B0CPARENT9"})},
                                                                            {"variationTheme", {{"attributes", json::array({"color"})}, {"theme", "COLOR"}}}}})}}});
    }
    set_catalog_item(asin, std::move(item));
  }
  set_summaries(std::move(list));
  // Small enough that more than three products need a second page, which makes the sample data
  // exercise the token path.
  set_page_size(3);
}

std::string FakeStock::sample_listings() {
  // The all-listings report with its Japanese header; the merchant-fulfilled lines carry the
  // seller's own stock, the FBA lines an empty quantity.
  std::string text =
      "商品名\t出品ID\t出品者SKU\t価格\t数量\t出品日\t商品IDタイプ\tコンディション説明\tコンディション\t"
      "ASIN1\tASIN2\tASIN3\t国外へ出荷\t迅速な配送\t商品ID\tフルフィルメント・チャンネル\tステータス\n";
  int i = 0;
  for (const SampleProduct& p : SAMPLE_PRODUCTS) {
    const std::string sku = p.sku, asin = p.asin;
    ++i;
    // Odd products are the merchant-fulfilled ones: product 3 gets an "M-" SKU, quantity 9 and
    // channel DEFAULT. Even ones keep the plain SKU, which is the sellerSku of the inventory
    // summaries.
    const bool own = i % 2 == 1;
    // The fields must keep the header's order of 17 columns, empty ones included; the ASIN fills
    // both ASIN1 and the product id. i % 9 + 1 keeps the day to one digit after the written 0:
    // product 8 gets 09, product 9 gets 01.
    text += std::string("商品") + std::to_string(i) + "\tL" + std::to_string(i) + "\t" + (own ? std::string("M-") : "") +
            sku + "\t1980\t" + (own ? std::to_string(i * 3) : "") + "\t2026/01/0" + std::to_string(i % 9 + 1) +
            "\t1\t\t11\t" + asin + "\t\t\t\t\t" + asin + "\t" + (own ? "DEFAULT" : "AMAZON_JP") +
            "\tアクティブ\n";
  }
  return text;
}

void FakeStock::set_summaries(json s) {
  std::lock_guard lk(impl_->mu);
  impl_->summaries = std::move(s);
}
// Must be above 0: with a size of 0 and some summaries, each page is empty and still carries a
// next token.
void FakeStock::set_page_size(int n) {
  std::lock_guard lk(impl_->mu);
  impl_->page_size = n;
}
void FakeStock::set_endless(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->endless = on;
}
// `k` counts from 1, the page asked for without a token. A second call for the same page replaces
// the first.
void FakeStock::fail_page(int k, int status, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->failures[k] = {status, std::move(body)};
}
// Sets the number of refusals still to come rather than adding to it, so 0 ends the throttling.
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
// Replaces the earlier entry of the ASIN, outcome included.
void FakeStock::set_fee(const std::string& asin, Fees f, FeeOutcome outcome) {
  std::lock_guard lk(impl_->mu);
  impl_->fees[asin] = {f, outcome};
}
// Drops what is left of an earlier script instead of queueing behind it.
void FakeStock::script_fees(std::vector<int> statuses) {
  std::lock_guard lk(impl_->mu);
  impl_->fee_script.assign(statuses.begin(), statuses.end());
}
// The item is sent back as it stands; the lookup goes by the key given here, not by an "asin"
// inside the item.
void FakeStock::set_catalog_item(const std::string& asin, json item) {
  std::lock_guard lk(impl_->mu);
  impl_->catalog[asin] = std::move(item);
}
void FakeStock::script_catalog(std::vector<int> statuses) {
  std::lock_guard lk(impl_->mu);
  impl_->catalog_script.assign(statuses.begin(), statuses.end());
}
std::vector<std::string> FakeStock::catalog_queries() const {
  std::lock_guard lk(impl_->mu);
  return impl_->catalog_queries;
}
// Holds refused batches as well, since bodies are logged before the script and the size check.
std::vector<json> FakeStock::fee_bodies() const {
  std::lock_guard lk(impl_->mu);
  return impl_->fee_bodies;
}

}  // namespace fakes
