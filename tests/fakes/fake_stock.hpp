// A fake SP-API for stock, fees and the catalog on 127.0.0.1: FBA inventory summaries in token
// pages of 50 (a page cap, an error on page k, 429 answers), the Product Fees batch estimate
// (per-ASIN outcomes ok / no listing / error, scripted batch statuses) and Catalog Items searches
// by ASIN. Every request is logged.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes {

class FakeServer;

class FakeStock {
 public:
  // `mount` given: the routes join that server (one SP-API address for every fake); else an own one.
  explicit FakeStock(FakeServer* mount = nullptr);
  ~FakeStock();
  FakeStock(const FakeStock&) = delete;
  FakeStock& operator=(const FakeStock&) = delete;

  int port() const;
  std::string base() const;

  // --- inventory summaries
  void set_summaries(nlohmann::json summaries);  // a list, answered 50 a page
  void set_page_size(int n);
  // Pages answered at most; the last one still carries a token (pretends more follow).
  void set_endless(bool on);
  // Page `k` (1-based) answers `status` with `body`.
  void fail_page(int k, int status, std::string body = R"({"errors":[{"code":"InternalFailure"}]})");
  // The next inventory answers are 429 `n` times.
  void throttle_inventory(int n);
  // Query texts of every inventory request, in order.
  std::vector<std::string> inventory_queries() const;
  std::vector<std::string> tokens_seen() const;  // x-amz-access-token of every request

  // --- fee estimates
  enum class FeeOutcome { ok, no_listing, error };
  struct Fees {
    double referral = 0, fba = 0, closing = 0, per_item = 0;
    bool with_fba = true;
    std::string status = "Success";  // the answer's Status of an estimate
  };
  void set_fee(const std::string& asin, Fees f, FeeOutcome outcome = FeeOutcome::ok);
  // The next batch answers, one status each (body "{}" for non-200), before normal answers.
  void script_fees(std::vector<int> statuses);
  std::vector<nlohmann::json> fee_bodies() const;  // request bodies, in order

  // --- catalog items
  void set_catalog_item(const std::string& asin, nlohmann::json item);
  // The next catalog answers, one status each (non-200 with a short body), before normal answers.
  void script_catalog(std::vector<int> statuses);
  std::vector<std::string> catalog_queries() const;

  // The fake seller's stock: FBA summaries of its products (some in transit, some unsellable)
  // and a fee for each of their ASINs.
  void use_sample_data();
  // Its all-listings report (UTF-8; Japanese header; merchant-fulfilled and FBA lines).
  static std::string sample_listings();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
