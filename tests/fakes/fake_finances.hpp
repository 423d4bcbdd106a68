// A fake SP-API Finances list-transactions route on 127.0.0.1: the transactions whose posting
// time lies in [postedAfter, postedBefore), in token pages (the payload form), a refusal of
// windows that begin more than two years back, scripted 429 answers and failing pages, an
// endless mode for the page cap, and a log of every request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/timez.hpp"

namespace fakes {

class FakeServer;

class FakeFinances {
 public:
  // `mount` given: the route joins that server (one SP-API address for every fake); else an own one.
  explicit FakeFinances(FakeServer* mount = nullptr);
  ~FakeFinances();
  FakeFinances(const FakeFinances&) = delete;
  FakeFinances& operator=(const FakeFinances&) = delete;

  int port() const;
  std::string base() const;

  void set_transactions(nlohmann::json list);
  void add(nlohmann::json transaction);
  void set_page_size(int n);  // default 100
  // Every page carries a token (pretends more follow), empty pages after the data.
  void set_endless(bool on);
  // The next `n` answers are 429.
  void throttle(int n);
  // Page `k` (1-based) answers `status` with `body`.
  void fail_page(int k, int status, std::string body);

  struct Request {
    std::string query;  // raw query text
    std::string token;  // x-amz-access-token
    int status = 0;     // what was answered
  };
  std::vector<Request> requests() const;

  // The fake seller's last `months` Japan-time months up to `now`. With `with_orders`, the books
  // of its order reports: every shipped line as Amazon posts it (`seller_postings`) in the
  // settlement of its period (`seller_period`), the one-off items of the periods its settlement
  // reports list, and each period's payout of what its transactions add up to, once paid. Beside
  // them, always, the hand-made cases: shipments of food at 8 % and goods at 10 %, held and
  // released (some releases in the next month) or paid at once, a refund paid without reserve,
  // payouts, FBA and deal fees (with and without FBAFees, one reversed), a reimbursement, an
  // unknown fee pair, a gift item without product context and an unknown transaction type.
  static nlohmann::json sample_transactions(core::Instant now, int months = 4, bool with_orders = true);
  void use_sample_data(core::Instant now, int months = 4, bool with_orders = true);

  // Builders of one transaction, for tests and the sample.
  struct Ids {
    std::string order_id, settlement_id, deferred_id, release_id;
  };
  static nlohmann::json transaction(const std::string& id, const std::string& type, const std::string& status,
                                    const std::string& posted, double total, const Ids& ids = {},
                                    nlohmann::json items = nlohmann::json::array(),
                                    const std::string& description = "");
  // An item with a ProductContext (`sku` empty: none) and first-level breakdowns.
  static nlohmann::json item(const std::string& sku, int quantity, nlohmann::json breakdowns,
                             const std::string& description = "");
  // A breakdown; with `nested` a first level holding the nested ones.
  static nlohmann::json breakdown(const std::string& type, double amount,
                                  nlohmann::json nested = nlohmann::json());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
