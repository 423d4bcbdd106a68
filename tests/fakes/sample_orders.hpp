// Order reports of a fake seller in the shape of Amazon's all-orders flat file (36 columns, the
// personal-data columns included, Japanese product names with the characters CP932 maps its own
// way: wave dash, circled digits, NEC and IBM extension kanji, half-width katakana).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/core/timez.hpp"
#include "tests/fakes/sample_products.hpp"

namespace fakes {

// The header line (36 names, tab-separated, no line end).
std::string order_report_header();

// Order lines from `start` to `end`, `per_day` lines per day at fixed instants (whole steps of a
// day / `per_day` since the epoch, not counted from `start`), ids and values fixed by `seed` and
// each line's purchase time: overlapping periods give the same lines where they overlap, and an
// order id names one line whatever period asks for it. UTF-8 text with LF line ends, the header
// first.
std::string order_report(core::Instant start, core::Instant end, size_t per_day, std::uint64_t seed = 1);

// The units the lines of the same call sell (cancelled lines left out), by product of
// `SAMPLE_PRODUCTS`.
std::array<unsigned, SAMPLE_PRODUCTS.size()> units_sold(core::Instant start, core::Instant end, size_t per_day,
                                                        std::uint64_t seed = 1);

// The fake seller's order reports: lines a day and their seed.
inline constexpr size_t SELLER_LINES_PER_DAY = 30;
inline constexpr std::uint64_t SELLER_ORDER_SEED = 7;

// About `bytes` bytes of order lines (for load tests and benchmarks), as UTF-8 text.
std::string big_order_report(size_t bytes, std::uint64_t seed = 1);

}  // namespace fakes
