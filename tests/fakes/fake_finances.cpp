/*
 * Answers the list-transactions route from JSON transactions held in memory, and builds the sample
 * list that can fill it. A request goes from FakeServer to Impl::answer, which holds the mutex
 * while handle applies throttling, the page token, scripted failures and the query checks, then
 * filters by time and cuts out one page. The setters take the same mutex, so a test may change the
 * script while the server runs. Sample data is put together by the static builders: hand-made
 * cases month by month, then, if wanted, the books from append_order_books. Transactions are
 * served in the order they were added, not by date.
 */
#include "tests/fakes/fake_finances.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <tuple>

#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/fake_settlements.hpp"
#include "tests/fakes/sample_orders.hpp"
#include "tests/fakes/sample_products.hpp"

namespace fakes {

using json = nlohmann::json;
namespace chr = std::chrono;

namespace {

constexpr const char* PATH = "/finances/2024-06-19/transactions";

// The body is an object whose "errors" array holds one entry with code and message; every refusal
// of handle except a scripted page failure has this shape.
FakeResponse error(int status, const std::string& code, const std::string& message) {
  FakeResponse r;
  r.status = status;
  r.body = json{{"errors", json::array({{{"code", code}, {"message", message}}})}}.dump();
  return r;
}

// Two calendar years before `now` (29 February -> 28 February), the service's reach.
core::Instant reach(core::Instant now) {
  // The day is shifted and the time of day added back, so 2026-09-21T10:00Z gives
  // 2024-09-21T10:00Z.
  auto day = chr::floor<chr::days>(now);
  chr::year_month_day d(day);
  chr::year_month_day back{d.year() - chr::years(2), d.month(), d.day()};
  // Going back whole years keeps month and day, so only 29 February can become an invalid date; it
  // must be mended before sys_days turns it into a time point.
  if (!back.ok()) back = chr::year_month_day{back.year(), back.month(), chr::day(28)};
  return core::Instant(chr::sys_days(back)) + (now - day);
}

// The books of the fake seller's order reports up to `now` from the first settlement period that
// pays in month `first` (see `sample_transactions`).
void append_order_books(json& out, core::Instant now, chr::year_month first) {
  using B = FakeFinances;
  // Midnight in Japan on the first of the month, as UTC: for June 2026 this is 2026-05-31T15:00Z.
  const core::Instant month_start = core::Instant(chr::sys_days(first / chr::day(1))) - core::JST;
  std::map<std::string, SellerPeriod> periods;
  std::map<std::string, double> paid;  // by settlement: what its transactions add up to
  // Every transaction except the payouts goes through here, so that `paid` holds exactly what was
  // listed for a settlement. Pushing to `out` directly would leave the amount out of the payout.
  // emplace keeps the period first seen for an id.
  auto book = [&](const SellerPeriod& period, json t, double total) {
    periods.emplace(period.settlement_id, period);
    paid[period.settlement_id] += total;
    out.push_back(std::move(t));
  };
  // From the period whose payout, two days after its close, may fall in the first month, whole:
  // every payout pays the transactions of its settlement.
  for (const SamplePosting& post : seller_postings(seller_period(now, month_start - chr::days(2)).start, now)) {
    const SellerPeriod period = seller_period(now, post.posted);
    const SampleProduct& p = SAMPLE_PRODUCTS[post.line.product];
    // First-level breakdowns carry sums and the nested ones their parts. Tax is therefore pushed
    // only after the promotion, which may still add a nested tax discount to it.
    json tax = json::array({B::breakdown("OurPriceTax", post.tax)});
    json breakdowns = json::array(
        {B::breakdown("ProductCharges", post.principal, json::array({B::breakdown("OurPricePrincipal", post.principal)}))});
    if (post.promo != 0) {
      tax.push_back(B::breakdown("OurPriceTaxDiscount", post.promo_tax));
      breakdowns.push_back(
          B::breakdown("PromoRebates", post.promo, json::array({B::breakdown("OurPriceDiscount", post.promo)})));
    }
    // The net tax: promo_tax is added, not subtracted, so a discount has to come with a negative
    // sign. A tax of 100 with a promo_tax of -10 is listed as 90.
    breakdowns.push_back(B::breakdown("Tax", post.tax + post.promo_tax, std::move(tax)));
    json fees = json::array({B::breakdown("Commission", post.commission)});
    if (post.fba_fee != 0) fees.push_back(B::breakdown("FBAPerUnitFulfillmentFee", post.fba_fee));
    breakdowns.push_back(B::breakdown("AmazonFees", post.commission + post.fba_fee, std::move(fees)));
    book(period,
         B::transaction("S" + post.line.order_id, "Shipment", "RELEASED", core::api_ts(post.posted), post.total(),
                        B::Ids{post.line.order_id, period.settlement_id, "", ""},
                        json::array({B::item(p.sku, static_cast<int>(post.line.qty), std::move(breakdowns), p.name)})),
         post.total());
  }
  // The one-off items of the periods the settlement reports list, as the transactions name them.
  int n = 0;
  for (const SellerPeriod& period : seller_report_periods(now)) {
    // All one-off items of a period share one posting time, nine days after its start.
    const std::string posted = core::api_ts(period.start + chr::days(9));
    const std::string id = "E" + period.settlement_id;
    const B::Ids ids{"", period.settlement_id, "", ""};
    for (const SellerExtra& x : SELLER_EXTRAS) {
      // `n` is the position of the period in seller_report_periods, and x.period refers to that
      // position, so `n` must advance for every period, also for one without extras.
      if (x.period != n) continue;
      // The kind's number ends the id, so ids stay distinct only while SELLER_EXTRAS lists a kind
      // at most once per period.
      const std::string xid = fmt::format("{}{}", id, static_cast<int>(x.kind));
      const auto [type, description] = [&]() -> std::pair<const char*, const char*> {
        switch (x.kind) {
          case SellerExtra::subscription: return {"ServiceFee", "Subscription"};
          case SellerExtra::storage: return {"ServiceFee", "FBAStorageBilling"};
          case SellerExtra::lost: return {"FBAInventoryReimbursement", "WAREHOUSE_LOST"};
          // Goodwill leaves the switch for the return below it, which gives the lambda a result on
          // every path.
          case SellerExtra::goodwill: break;
        }
        return {"MiscAdjustment", "GoodwillCredit"};
      }();
      json items = json::array();
      // Only the lost-stock item names a product. Its breakdowns are empty, so the amount stands
      // on the transaction alone.
      if (x.kind == SellerExtra::lost) items.push_back(B::item(SAMPLE_PRODUCTS[SELLER_LOST_PRODUCT].sku, 1, json::array()));
      book(period, B::transaction(xid, type, "RELEASED", posted, x.amount, ids, std::move(items), description), x.amount);
    }
    ++n;
  }
  // Each period's payout, once paid.
  for (const auto& [sid, total] : paid) {
    const SellerPeriod& period = periods.at(sid);
    // A period still waiting for its deposit keeps its transactions in the list but gets no
    // Transfer. A deposit exactly at `now` counts as paid.
    if (period.deposit > now) continue;
    out.push_back(B::transaction("P" + sid, "Transfer", "RELEASED", core::api_ts(period.deposit), total,
                                 B::Ids{"", sid, "", ""}, json::array(), "Transfer to bank account"));
  }
}

}  // namespace

// State shared by the server's handler and the test. `mu` guards everything declared after it; the
// two server members are set once in the constructor and read without it.
struct FakeFinances::Impl {
  std::unique_ptr<FakeServer> own;
  // The server in use: either `own` or the mounted one, which this object does not own.
  FakeServer* server = nullptr;
  mutable std::mutex mu;
  json transactions = json::array();
  int page_size = 100;
  bool endless = false;
  int throttle = 0;
  // Page number to the status and body it answers. Entries are not used up: the page fails on
  // every request.
  std::map<int, std::pair<int, std::string>> failures;
  std::vector<Request> log;

  // One lock covers both the answer and its log entry, so the log keeps the order in which
  // requests were answered. Throttled, refused and failing answers are logged too.
  FakeResponse answer(const FakeRequest& req) {
    std::lock_guard lk(mu);
    FakeResponse r = handle(req);
    log.push_back({req.query, req.header("x-amz-access-token").value_or(""), r.status});
    return r;
  }

  // Expects `mu` to be held by answer, since it counts `throttle` down. The order of the checks
  // matters: a throttled request is refused before its query is read, and a scripted failure wins
  // over the checks of marketplace and dates.
  FakeResponse handle(const FakeRequest& req) {
    if (throttle > 0) {
      --throttle;
      return error(429, "QuotaExceeded", "You exceeded your quota for the requested resource.");
    }
    auto form = req.form();
    int page = 1;
    if (auto t = form.find("nextToken"); t != form.end()) {
      // Tokens are "p" and the page number, as written at the end of this method: "p2" asks for
      // page 2. A request without a token is page 1.
      if (t->second.size() < 2 || t->second[0] != 'p') return error(400, "InvalidInput", "bad nextToken");
      page = std::stoi(t->second.substr(1));
    }
    if (auto f = failures.find(page); f != failures.end()) {
      FakeResponse r;
      r.status = f->second.first;
      r.body = f->second.second;
      return r;
    }
    // The token carries nothing but the page, so each follow-up request must repeat the
    // marketplace and both dates. A missing parameter reads as an empty string here and is refused
    // like an empty one.
    if (form["marketplaceId"].empty()) return error(400, "InvalidInput", "marketplaceId is required");
    auto after = core::parse_iso(form["postedAfter"]);
    auto before = core::parse_iso(form["postedBefore"]);
    if (!after || !before) return error(400, "InvalidInput", "postedAfter and postedBefore are required");
    // Measured against the clock at each request, not against the `now` the sample was built with.
    // A start exactly at the limit is still accepted.
    if (after->utc < reach(core::now_utc())) {
      return error(400, "InvalidInput", "postedAfter must be no more than 2 years ago");
    }
    json matching = json::array();
    for (const auto& t : transactions) {
      auto at = core::parse_iso(t.value("postedDate", ""));
      // The start is included and the end is not, so adjoining windows neither repeat nor lose a
      // transaction. One whose postedDate does not parse is never listed.
      if (at && at->utc >= after->utc && at->utc < before->utc) matching.push_back(t);
    }
    // With a page size of 100, page 2 covers the matches 100 to 199. Matches are filtered afresh
    // for each page, so a transaction added between two requests can shift the later pages.
    const size_t from = static_cast<size_t>(page - 1) * static_cast<size_t>(page_size);
    json list = json::array();
    for (size_t i = from; i < matching.size() && i < from + static_cast<size_t>(page_size); ++i) {
      list.push_back(matching[i]);
    }
    json payload{{"transactions", list}};
    // A token is given only if something is left: 200 matches at size 100 end on page 2 without
    // one. In endless mode the numbers keep rising and the pages past the data are empty lists.
    if (endless || from + static_cast<size_t>(page_size) < matching.size()) {
      payload["nextToken"] = "p" + std::to_string(page + 1);
    }
    FakeResponse r;
    r.body = json{{"payload", payload}}.dump();
    return r;
  }
};

// Without a mount the fake creates and owns its server; either way the route is registered on the
// server that port() and base() report.
FakeFinances::FakeFinances(FakeServer* mount) : impl_(std::make_unique<Impl>()) {
  if (!mount) {
    impl_->own = std::make_unique<FakeServer>();
    mount = impl_->own.get();
  }
  impl_->server = mount;
  // The handler holds a plain pointer to Impl, so a mounted server must not be asked for this
  // route once this object is gone.
  Impl* i = impl_.get();
  mount->on("GET", PATH, [i](const FakeRequest& q) { return i->answer(q); });
}

// Stops an own server before any member is destroyed, because its handler uses the mutex and the
// lists. A mounted server is left running for its owner.
FakeFinances::~FakeFinances() {
  if (impl_->own) impl_->own->stop();
}

int FakeFinances::port() const { return impl_->server->port(); }
std::string FakeFinances::base() const { return impl_->server->url(); }

void FakeFinances::set_transactions(json list) {
  std::lock_guard lk(impl_->mu);
  impl_->transactions = std::move(list);
}
void FakeFinances::add(json t) {
  std::lock_guard lk(impl_->mu);
  impl_->transactions.push_back(std::move(t));
}
void FakeFinances::set_page_size(int n) {
  std::lock_guard lk(impl_->mu);
  impl_->page_size = n;
}
void FakeFinances::set_endless(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->endless = on;
}
// Sets the count rather than adding to it: a second call replaces what is left, and 0 ends the
// throttling.
void FakeFinances::throttle(int n) {
  std::lock_guard lk(impl_->mu);
  impl_->throttle = n;
}
void FakeFinances::fail_page(int k, int status, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->failures[k] = {status, std::move(body)};
}
// Returns a copy taken under the lock, so the caller can read it while further requests are
// logged.
std::vector<FakeFinances::Request> FakeFinances::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

json FakeFinances::transaction(const std::string& id, const std::string& type, const std::string& status,
                               const std::string& posted, double total, const Ids& ids, json items,
                               const std::string& description) {
  json rel = json::array();
  // Empty ids are left out altogether, so a payout, for example, has no ORDER_ID entry instead of
  // a blank one.
  auto add = [&](const char* name, const std::string& v) {
    if (!v.empty()) rel.push_back({{"relatedIdentifierName", name}, {"relatedIdentifierValue", v}});
  };
  add("ORDER_ID", ids.order_id);
  add("SETTLEMENT_ID", ids.settlement_id);
  add("DEFERRED_TRANSACTION_ID", ids.deferred_id);
  add("RELEASE_TRANSACTION_ID", ids.release_id);
  json t{{"transactionId", id},
         {"transactionType", type},
         {"transactionStatus", status},
         {"postedDate", posted},
         {"totalAmount", {{"currencyCode", "JPY"}, {"currencyAmount", total}}},
         {"relatedIdentifiers", rel},
         {"marketplaceDetails", {{"marketplaceId", "A1VC38T7YXB528"}, {"marketplaceName", "Amazon.co.jp"}}},
         {"items", std::move(items)}};
  if (!description.empty()) t["description"] = description;
  return t;
}

json FakeFinances::item(const std::string& sku, int quantity, json breakdowns, const std::string& description) {
  json contexts = json::array();
  // Buyer address contexts come first in real answers; the reader must look past them.
  contexts.push_back({{"contextType", "AmazonPayContext"}, {"storeName", "x"}});
  // Without a SKU the item gets no ProductContext, and `quantity` is then dropped with it.
  if (!sku.empty()) {
    contexts.push_back({{"contextType", "ProductContext"},
                        {"asin", "B0" + sku},
                        {"sku", sku},
                        {"quantityShipped", quantity},
                        {"fulfillmentNetwork", "AFN"}});
  }
  // The item's own total is always 0; its amounts are found in the breakdowns only.
  json it{{"totalAmount", {{"currencyCode", "JPY"}, {"currencyAmount", 0}}},
          {"contexts", contexts},
          {"breakdowns", std::move(breakdowns)}};
  if (!description.empty()) it["description"] = description;
  return it;
}

json FakeFinances::breakdown(const std::string& type, double amount, json nested) {
  json b{{"breakdownType", type}, {"breakdownAmount", {{"currencyCode", "JPY"}, {"currencyAmount", amount}}}};
  // A null `nested` leaves the key out, while an empty array writes an empty "breakdowns". The
  // amount is not checked against the nested sum, so callers must keep the two in step.
  if (!nested.is_null()) b["breakdowns"] = std::move(nested);
  return b;
}

json FakeFinances::sample_transactions(core::Instant now, int months, bool with_orders) {
  json out = json::array();
  // Months are counted in Japan time: at 2026-08-31T16:00Z it is already September there, and
  // September is the newest month made.
  const auto jst_day = chr::floor<chr::days>(now + core::JST);
  chr::year_month_day today(jst_day);
  chr::year_month cur{today.year(), today.month()};
  auto at = [](chr::year_month ym, int day, int hour) {
    // Days past the month's end roll into the next month.
    core::Instant t = core::Instant(chr::sys_days(ym / chr::day(1)) + chr::days(day - 1)) + chr::hours(hour) -
                      core::JST + chr::minutes(17) + chr::seconds(42);
    return std::pair{t, core::api_ts(t)};
  };
  using B = FakeFinances;
  // Oldest month first; with 4 months in September the loop runs from June to September.
  for (int k = months - 1; k >= 0; --k) {
    const chr::year_month ym = cur - chr::months(k);
    const std::string tag = fmt::format("{:04}{:02}", int(ym.year()), unsigned(ym.month()));
    // Settlement numbers are digits, as Amazon's are: two a month.
    const std::string sid1 = "30" + tag + "01", sid2 = "30" + tag + "02";
    // Leaves out what would be posted after `now`, so the current month is filled only as far as
    // it has come.
    auto keep = [&](json t, core::Instant when) {
      if (when <= now) out.push_back(std::move(t));
    };
    // A shipment held as reserve and released a week later within the month.
    {
      // Day 8 at hour 10 is 10:17:42 in Japan, 01:17:42 UTC. The amounts add up to the total of
      // both transactions: 3600 + 323 + 350 - 350 - 718 = 3205.
      auto [t1, p1] = at(ym, 8, 10);
      auto [t2, p2] = at(ym, 15, 11);
      const std::string oid = "250-" + tag + "-0000001";
      json items = json::array({B::item(
          "PK-TEA-001", 2,
          json::array({B::breakdown("ProductCharges", 3600, json::array({B::breakdown("OurPricePrincipal", 3600)})),
                       B::breakdown("Tax", 323, json::array({B::breakdown("OurPriceTax", 288), B::breakdown("ShippingTax", 35)})),
                       B::breakdown("Shipping", 350, json::array({B::breakdown("ShippingPrincipal", 350)})),
                       B::breakdown("PromoRebates", -350, json::array({B::breakdown("ShippingDiscount", -350)})),
                       B::breakdown("AmazonFees", -718,
                                    json::array({B::breakdown("Commission", -400),
                                                 B::breakdown("FBAPerUnitFulfillmentFee", -318)}))}),
          "緑茶ティーバッグ 50包")});
      // The same comparison as in `keep`, so the held shipment changes its status exactly when its
      // release appears in the list. The two name each other by id, and the held one names its
      // release even before that exists.
      const bool released = t2 <= now;
      keep(B::transaction("T" + tag + "01", "Shipment", released ? "DEFERRED_RELEASED" : "DEFERRED", p1, 3205,
                          Ids{oid, sid1, "", "R" + tag + "01"}, items),
           t1);
      keep(B::transaction("R" + tag + "01", "Shipment", "RELEASED", p2, 3205,
                          Ids{oid, sid2, "T" + tag + "01", ""}, items),
           t2);
    }
    // A shipment late in the month, with a gift-wrapped item without product context and a fee
    // pair no table knows; its release is posted in the next month.
    {
      auto [t1, p1] = at(ym, 27, 9);
      // Day 34 is the 3rd of the next month after 31 days and the 6th after 28, so in the current
      // month this shipment is always still held. Both items together make the total: 1800 + 180 -
      // 300 + 200 + 20 = 1900.
      auto [t2, p2] = at(ym, 34, 9);
      const std::string oid = "250-" + tag + "-0000002";
      json items = json::array(
          {B::item("PK-MUG-002", 1,
                   json::array({B::breakdown("ProductCharges", 1800, json::array({B::breakdown("OurPricePrincipal", 1800)})),
                                B::breakdown("Tax", 180, json::array({B::breakdown("OurPriceTax", 180)})),
                                B::breakdown("AmazonFees", -300,
                                             json::array({B::breakdown("Commission", -270),
                                                          B::breakdown("DigitalServicesFee", -30)}))}),
                   "マグカップ 白"),
           B::item("", 0,
                   json::array({B::breakdown("Other", 200, json::array({B::breakdown("GiftwrapPrincipal", 200)})),
                                B::breakdown("Tax", 20, json::array({B::breakdown("GiftwrapTax", 20)}))}),
                   "ギフト包装")});
      const bool released = t2 <= now;
      keep(B::transaction("T" + tag + "02", "Shipment", released ? "DEFERRED_RELEASED" : "DEFERRED", p1, 1900,
                          Ids{oid, sid2, "", "R" + tag + "02"}, items),
           t1);
      // Must match the `sid1` the next month builds for itself. Adding the month to the year_month
      // carries the year: December 2026 gives 3020270101.
      const std::string next_sid = fmt::format("30{:04}{:02}01", int((ym + chr::months(1)).year()),
                                               unsigned((ym + chr::months(1)).month()));
      keep(B::transaction("R" + tag + "02", "Shipment", "RELEASED", p2, 1900,
                          Ids{oid, next_sid, "T" + tag + "02", ""}, items),
           t2);
    }
    // Shipments paid without reserve: rice at 8 % and bags at 10 %, so the month earns more than
    // its fees cost.
    for (const auto& [n, sku, qty, principal, tax, fee] :
         {std::tuple{3, "PK-RICE-07", 3, 11056, 884, -2060}, std::tuple{4, "PK-BAG-005", 2, 9055, 905, -1542}}) {
      // Number 3 falls on day 4 and number 4 on day 10. The commission is what the fee leaves
      // after 318 per unit: for the rice -2060 + 954 = -1106, and the total is 11056 + 884 - 2060
      // = 9880.
      auto [t, p] = at(ym, 4 + 6 * (n - 3), 13);
      const double total = principal + tax + fee;
      json items = json::array({B::item(
          sku, qty,
          json::array({B::breakdown("ProductCharges", principal, json::array({B::breakdown("OurPricePrincipal", principal)})),
                       B::breakdown("Tax", tax, json::array({B::breakdown("OurPriceTax", tax)})),
                       B::breakdown("AmazonFees", fee,
                                    json::array({B::breakdown("Commission", fee + 318 * qty),
                                                 B::breakdown("FBAPerUnitFulfillmentFee", -318 * qty)}))}))});
      keep(B::transaction(fmt::format("T{}{:02}", tag, n), "Shipment", "RELEASED", p, total,
                          Ids{fmt::format("250-{}-{:07}", tag, n), sid1, "", ""}, items),
           t);
    }
    // A refund paid at once (no reserve, no deferred id).
    {
      // -1800 - 144 + 160 = -1784, where the 160 is 200 of commission given back less 40 kept. No
      // hand-made shipment has this order number, so the refund stands without its sale.
      auto [t, p] = at(ym, 12, 14);
      keep(B::transaction("F" + tag + "01", "Refund", "RELEASED", p, -1784,
                          Ids{"250-" + tag + "-0000009", sid1, "", ""},
                          json::array({B::item(
                              "PK-TEA-001", 1,
                              json::array({B::breakdown("ProductCharges", -1800,
                                                        json::array({B::breakdown("OurPricePrincipal", -1800)})),
                                           B::breakdown("Tax", -144, json::array({B::breakdown("OurPriceTax", -144)})),
                                           B::breakdown("AmazonFees", 160,
                                                        json::array({B::breakdown("Commission", 200),
                                                                     B::breakdown("RefundCommission", -40)}))}),
                              "緑茶ティーバッグ 50包")})),
           t);
    }
    // The payout of the first settlement.
    {
      // A fixed amount, unlike the payouts of append_order_books. Day 14 lies after every
      // hand-made transaction of `sid1`, including the release carried over from the month before;
      // `sid2` gets no payout here.
      auto [t, p] = at(ym, 14, 3);
      keep(B::transaction("P" + tag + "01", "Transfer", "RELEASED", p, 10000, Ids{"", sid1, "", ""}, json::array(),
                           "Transfer to bank account"),
           t);
    }
    // FBA fees: storage with an FBAFees breakdown, the monthly subscription, a reversed storage
    // fee without one, a deal fee and a reimbursement.
    {
      // The item is written by hand with breakdowns only, so it lacks the contexts and the total
      // that B::item would add.
      auto [t, p] = at(ym, 7, 5);
      keep(B::transaction("V" + tag + "01", "ServiceFee", "RELEASED", p, -1250, Ids{"", sid1, "", ""},
                          json::array({{{"breakdowns", json::array({B::breakdown("FBAFees", -1250,
                                                                                 json::array({B::breakdown("FBAStorageFee", -1250)}))})}}}),
                          "FBAStorageBilling"),
           t);
    }
    {
      auto [t, p] = at(ym, 3, 6);
      keep(B::transaction("V" + tag + "02", "ServiceFee", "RELEASED", p, -4900, Ids{"", sid1, "", ""}, json::array(),
                          "Subscription"),
           t);
    }
    {
      auto [t, p] = at(ym, 20, 6);
      keep(B::transaction("V" + tag + "03", "ServiceFee - Reversal", "RELEASED", p, 120, Ids{"", sid2, "", ""},
                          json::array(), "FBAStorageBilling"),
           t);
    }
    {
      // The id in the order slot does not have the form of the order numbers above, so a reader
      // meets an ORDER_ID on a fee that belongs to no sample shipment.
      auto [t, p] = at(ym, 18, 8);
      keep(B::transaction("V" + tag + "04", "ServiceFee", "RELEASED", p, -5500,
                          Ids{"1f0c2a3b-4d5e-4f60-8a7b-" + tag + "00cd", sid2, "", ""},
                          json::array(), "DealParticipationEvent"),
           t);
    }
    {
      // The item names the product but has no breakdowns; the 980 is on the transaction only.
      auto [t, p] = at(ym, 22, 4);
      keep(B::transaction("M" + tag + "01", "FBAInventoryReimbursement", "RELEASED", p, 980, Ids{"", sid2, "", ""},
                          json::array({B::item("PK-SOAP-04", 1, json::array())}), "WAREHOUSE_DAMAGE"),
           t);
    }
    // A transaction type no table knows.
    {
      auto [t, p] = at(ym, 24, 7);
      keep(B::transaction("X" + tag + "01", "MiscAdjustment", "RELEASED", p, 500, Ids{"", sid2, "", ""},
                          json::array(), "GoodwillCredit"),
           t);
    }
  }
  // Starts from the same oldest month as the loop above. The books follow all hand-made cases, so
  // the whole list is not in date order.
  if (with_orders) append_order_books(out, now, cur - chr::months(months - 1));
  return out;
}

// Replaces the whole list, so transactions added earlier are lost; extra ones must be added after
// this call.
void FakeFinances::use_sample_data(core::Instant now, int months, bool with_orders) {
  set_transactions(sample_transactions(now, months, with_orders));
}

}  // namespace fakes
