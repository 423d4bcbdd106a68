// Order reports generated from a seed, as Amazon's all-orders report writes them: about 36
// tab-separated columns with buyers' personal data, Vine and Subscribe & Save promotion ids,
// cancelled and pending lines, two-item orders. Each Japan day's orders depend only on the seed
// and the day, so overlapping periods agree on the orders they share.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/timez.hpp"
#include "tests/fakes/fake_settlements.hpp"  // to_cp932

namespace fakes {

struct OrderReportOptions {
  std::uint64_t seed = 1;
  int lines_per_day = 20;
  int skus = 50;
  core::Instant start;  // lines purchased in [start, end)
  core::Instant end;
  bool promotion_ids = true;  // the "promotion-ids" column is present
  // Shares of lines, per mille.
  int vine_permille = 20;
  int sns_permille = 100;
  int cancelled_permille = 50;
  int pending_permille = 30;
};

// The header's column names, in order.
const std::vector<std::string>& orders_columns(bool promotion_ids = true);

// Visits the header and then every line, oldest first, as UTF-8 without the line end.
void order_lines(const OrderReportOptions& o, const std::function<void(std::string_view)>& line);
// The whole report as UTF-8 text, each line ended by a line feed.
std::string orders_text(const OrderReportOptions& o);
// The same text in Windows-31J (CP932), as Amazon serves the Japanese order report.
std::string orders_cp932(const OrderReportOptions& o);
// Writes the CP932 report to `out` a megabyte at a time (for reports too large to hold twice);
// answers the bytes written.
std::size_t write_orders_cp932(const OrderReportOptions& o, std::ostream& out);

}  // namespace fakes
