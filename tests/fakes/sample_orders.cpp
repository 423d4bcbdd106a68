#include "tests/fakes/sample_orders.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <algorithm>
#include <cmath>

#include "tests/fakes/sample_products.hpp"

namespace fakes {

namespace {

namespace chr = std::chrono;

constexpr std::array<const char*, 4> CITIES{"渋谷区", "大阪市北区", "札幌市中央区", "那覇市"};
constexpr std::array<const char*, 4> STATES{"東京都", "大阪府", "北海道", "沖縄県"};

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

// A well-mixed non-zero seed from any number (splitmix64's finaliser).
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x ? x : 1;
}

// What a line sells: its product, its quantity and its status, the first draws of its generator.
struct Sold {
  std::size_t product;
  unsigned qty;
  const char* status;
};

Sold draw_sold(Rng& rng) {
  const std::size_t product = rng.below(SAMPLE_PRODUCTS.size());
  const unsigned qty = 1 + (rng.below(10) == 0 ? rng.below(3) : 0);
  const unsigned roll = rng.below(100);
  return {product, qty, roll < 85 ? "Shipped" : roll < 95 ? "Pending" : "Cancelled"};
}

// The columns of a line that say what it sells, and its city, drawn in the order the line's
// generator gives them; `append_line` draws the rest of the address and the item id after these.
struct Drawn {
  SampleOrderLine line;
  unsigned city;
};

Drawn draw_line(Rng& rng, core::Instant when, size_t n) {
  const Sold sold = draw_sold(rng);
  const SampleProduct& p = SAMPLE_PRODUCTS[sold.product];
  Drawn d{{.purchased = when, .order_id = {}, .product = sold.product, .qty = sold.qty, .status = sold.status,
           .fba = rng.below(4) != 0, .price = 0, .tax = 0, .discount = 0, .promo = {}},
          0};
  SampleOrderLine& l = d.line;
  l.price = static_cast<double>(p.price) * l.qty;
  l.tax = std::round(l.price * p.tax_pct / (100.0 + p.tax_pct));
  l.discount = rng.below(8) == 0 ? -100.0 * l.qty : 0.0;
  if (l.discount != 0) {
    l.promo = "JP Core Free Shipping 2026";
  } else if (rng.below(200) == 0) {
    l.promo = "vine.enrollment.5f0c1e2a-3b4d-4c5e-8f60-7182939a4b5c-jp";
  } else if (rng.below(12) == 0) {
    l.promo = "Subscribe and Save Discount";
  }
  d.city = rng.below(CITIES.size());
  l.order_id = fmt::format("250-{:07}-{:07}", (rng.next() % 10'000'000), n % 10'000'000);
  return d;
}

void append_line(std::string& out, Rng& rng, core::Instant when, size_t n,
                 std::optional<core::Instant> as_of = std::nullopt) {
  const Drawn d = draw_line(rng, when, n);
  const SampleOrderLine& l = d.line;
  const SampleProduct& p = SAMPLE_PRODUCTS[l.product];
  const unsigned qty = l.qty;
  const bool shipped_late = l.status == "Pending" && as_of && when + LATE_SHIPS <= *as_of;
  const char* status = shipped_late ? "Shipped" : l.status.data();
  const bool fba = l.fba;
  const double price = l.price, tax = l.tax, discount = l.discount;
  const std::string& promo = l.promo;
  const unsigned city = d.city;
  const std::string& order_id = l.order_id;
  const std::string ts = core::iso_utc(when);
  out += fmt::format(
      "{0}\t\t{1}\t{1}\t{2}\t{3}\tAmazon.co.jp\t\t\tStandard\t{4}\t{5}\t{6}\t{7}\t{8}\tJPY\t{9:.1f}\t{10:.1f}\t"
      "0.0\t0.0\t\t\t{11:.1f}\t0.0\t{12}\t{13}\t{14:03}-{15:04}\tJP\t{16}\tfalse\t\t\tfalse\t{17}\t{18}\n",
      order_id, ts, status, fba ? "Amazon" : "Merchant", p.name, p.sku, p.asin,
      status == std::string_view("Cancelled") ? "Cancelled" : "Unshipped", qty, price, tax, discount, CITIES[city],
      STATES[city], 100 + rng.below(900), rng.below(10000), promo, fba ? "" : "山田 太郎",
      fba ? "" : "神宮前１－２－３ サンプルビル１０１");
}

}  // namespace

std::string order_report_header() {
  return "amazon-order-id\tmerchant-order-id\tpurchase-date\tlast-updated-date\torder-status\tfulfillment-channel\t"
         "sales-channel\torder-channel\turl\tship-service-level\tproduct-name\tsku\tasin\titem-status\tquantity\t"
         "currency\titem-price\titem-tax\tshipping-price\tshipping-tax\tgift-wrap-price\tgift-wrap-tax\t"
         "item-promotion-discount\tship-promotion-discount\tship-city\tship-state\tship-postal-code\tship-country\t"
         "promotion-ids\tis-business-order\tpurchase-order-number\tprice-designation\tis-iba\t"
         "buyer-name\tship-address-1";
}

namespace {

// Each line of `order_report` from `start` to `end`: its purchase time and its generator.
template <typename Line>
void each_line(core::Instant start, core::Instant end, size_t per_day, std::uint64_t seed, Line&& line) {
  if (per_day == 0 || end <= start) return;
  const auto step = chr::duration_cast<core::Micros>(chr::days(1)) / static_cast<long>(per_day);
  // The lines sit on a grid of fixed instants (whole steps since the epoch), whatever period
  // asks: two requests that overlap see the same lines where they overlap.
  const auto since = start.time_since_epoch();
  auto first = since - since % step;
  if (first < since) first += step;
  for (core::Instant t(first); t < end; t += step) {
    // Each line follows from its purchase time, so every period has its own orders and an order
    // id always names the same line, whatever period asked for it.
    const auto micros = static_cast<std::uint64_t>(t.time_since_epoch().count());
    Rng rng{mix(seed * 0x9E3779B97F4A7C15ULL ^ micros)};
    line(t, rng, static_cast<size_t>(micros / 1'000'000));
  }
}

}  // namespace

std::string order_report(core::Instant start, core::Instant end, size_t per_day, std::uint64_t seed,
                         std::optional<core::Instant> as_of) {
  std::string out = order_report_header() + "\n";
  each_line(start, end, per_day, seed,
            [&](core::Instant t, Rng& rng, size_t n) { append_line(out, rng, t, n, as_of); });
  return out;
}

std::array<unsigned, SAMPLE_PRODUCTS.size()> units_sold(core::Instant start, core::Instant end, size_t per_day,
                                                        std::uint64_t seed) {
  std::array<unsigned, SAMPLE_PRODUCTS.size()> units{};
  each_line(start, end, per_day, seed, [&](core::Instant, Rng& rng, size_t) {
    const Sold sold = draw_sold(rng);
    if (sold.status != std::string_view("Cancelled")) units[sold.product] += sold.qty;
  });
  return units;
}

std::vector<SamplePosting> seller_postings(core::Instant from, core::Instant to) {
  // Shipping waits a day (FBA), two (the seller's own) or `LATE_SHIPS` (a pending line): the
  // lines bought up to that long before `from` may post in the window.
  constexpr auto FBA_SHIPS = chr::hours(20), OWN_SHIPS = chr::hours(44);
  std::vector<SamplePosting> out;
  each_line(from - LATE_SHIPS, to, SELLER_LINES_PER_DAY, SELLER_ORDER_SEED, [&](core::Instant t, Rng& rng, size_t n) {
    SampleOrderLine l = draw_line(rng, t, n).line;
    if (l.status == "Cancelled") return;
    const core::Instant posted =
        t + (l.status == "Pending" ? core::Micros(LATE_SHIPS) : l.fba ? core::Micros(FBA_SHIPS) : core::Micros(OWN_SHIPS));
    if (posted < from || posted >= to) return;
    const SampleProduct& p = SAMPLE_PRODUCTS[l.product];
    const SampleFees fees = sample_fees(l.product);
    const double promo_tax = std::round(l.discount * p.tax_pct / (100.0 + p.tax_pct));
    const double units = l.qty;
    SamplePosting post{.line = {}, .posted = posted, .principal = l.price - l.tax, .tax = l.tax,
                       .promo = l.discount - promo_tax, .promo_tax = promo_tax, .commission = -fees.referral * units,
                       .fba_fee = l.fba ? -fees.fba * units : 0.0};
    post.line = std::move(l);
    out.push_back(std::move(post));
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const SamplePosting& a, const SamplePosting& b) { return a.posted < b.posted; });
  return out;
}

std::string big_order_report(size_t bytes, std::uint64_t seed) {
  Rng rng{seed * 0x9E3779B97F4A7C15ULL + 1};
  std::string out = order_report_header() + "\n";
  out.reserve(bytes + 1024);
  core::Instant t = core::parse_iso("2026-05-01T00:00:00Z")->utc;
  size_t n = 0;
  while (out.size() < bytes) {
    append_line(out, rng, t, ++n);
    t += chr::seconds(7);
  }
  return out;
}

}  // namespace fakes
