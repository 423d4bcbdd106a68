// Order reports of a fake seller in the shape of Amazon's all-orders flat file as documented (35
// columns, no order-item-id, the personal-data columns included, Japanese product names with the characters CP932 maps its own
// way: wave dash, circled digits, NEC and IBM extension kanji, half-width katakana).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/timez.hpp"
#include "tests/fakes/sample_products.hpp"

namespace fakes {

// The header line (35 names, tab-separated, no line end).
std::string order_report_header();

// Order lines from `start` to `end`, `per_day` lines per day at fixed instants (whole steps of a
// day / `per_day` since the epoch, not counted from `start`), ids and values fixed by `seed` and
// each line's purchase time: overlapping periods give the same lines where they overlap, and an
// order id names one line whatever period asks for it. UTF-8 text with LF line ends, the header
// first. With `as_of` (when the report is made), a pending line that has shipped by then
// (`LATE_SHIPS` after its purchase) reads "Shipped", as Amazon's reports of the same order change.
std::string order_report(core::Instant start, core::Instant end, size_t per_day, std::uint64_t seed = 1,
                         std::optional<core::Instant> as_of = std::nullopt);

// How long a line drawn pending waits before it ships.
inline constexpr auto LATE_SHIPS = std::chrono::hours(72);

// The units the lines of the same call sell (cancelled lines left out), by product of
// `SAMPLE_PRODUCTS`.
std::array<unsigned, SAMPLE_PRODUCTS.size()> units_sold(core::Instant start, core::Instant end, size_t per_day,
                                                        std::uint64_t seed = 1);

// The fake seller's order reports: lines a day and their seed.
inline constexpr size_t SELLER_LINES_PER_DAY = 30;
inline constexpr std::uint64_t SELLER_ORDER_SEED = 7;

// What a line of the order reports sells, as its columns give it.
struct SampleOrderLine {
  core::Instant purchased;
  std::string order_id;
  std::size_t product;  // index into `SAMPLE_PRODUCTS`
  unsigned qty;
  std::string_view status;  // "Shipped", "Pending" or "Cancelled"
  bool fba;
  double price;     // item-price: tax included, all units
  double tax;       // item-tax
  double discount;  // item-promotion-discount: 0 or negative, tax included
  std::string promo;
};

// What Amazon posts for a shipped line of the fake seller's order reports, on the day it ships
// (FBA the day after the purchase, the seller's own shipping a day later, a pending line
// `LATE_SHIPS` after its purchase; a cancelled one never): the principal and tax
// of the item price, its promotion split alike, and the referral and (FBA) fulfilment fee of the
// product's fee estimate for every unit. Signs as Amazon's: credits positive, charges negative.
struct SamplePosting {
  SampleOrderLine line;
  core::Instant posted;
  double principal, tax, promo, promo_tax, commission, fba_fee;
  double total() const { return principal + tax + promo + promo_tax + commission + fba_fee; }
};

// The postings of the fake seller's shipped lines posted in [from, to), in posting order.
std::vector<SamplePosting> seller_postings(core::Instant from, core::Instant to);

// About `bytes` bytes of order lines (for load tests and benchmarks), as UTF-8 text.
std::string big_order_report(size_t bytes, std::uint64_t seed = 1);

}  // namespace fakes
