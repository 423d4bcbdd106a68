// The fake seller's order reports survive Amazon's encoding: CP932 bytes decode back to the same
// text and split into full rows.
#include "tests/fakes/sample_orders.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/ingest/reports.hpp"
#include "app/core/cp932.hpp"
#include "tests/fakes/fake_settlements.hpp"

namespace {

TEST(SampleOrders, Cp932RoundTripAndFullRows) {
  const auto start = core::parse_iso("2026-06-01T00:00:00Z")->utc;
  const std::string text = fakes::order_report(start, start + std::chrono::days(3), 40);
  const std::string bytes = fakes::to_cp932(text);
  ASSERT_NE(bytes, text);  // really re-encoded
  EXPECT_EQ(core::decode_report(bytes), text);
  static constexpr std::string_view cols[] = {"amazon-order-id", "product-name", "order-item-id", "ship-address-1"};
  size_t named = 0;
  const ingest::TsvScan scan = ingest::scan_tsv(text, cols, [&](const ingest::TsvRow& r) {
    EXPECT_EQ(r[0].size(), 19u);
    named += !r[1].empty();
  });
  EXPECT_EQ(scan.header.size(), 36u);
  EXPECT_EQ(scan.rows, 120u);
  EXPECT_EQ(named, 120u);
  EXPECT_EQ(scan.skipped, 0u);
}

// Each period has its own orders: chunks fetched one after another never reuse an order id, and
// the lines of two adjacent chunks are those of the period they make up together.
TEST(SampleOrders, PeriodsHaveTheirOwnOrders) {
  const auto start = core::parse_iso("2026-06-01T00:00:00Z")->utc;
  const auto mid = start + std::chrono::days(2), end = start + std::chrono::days(4);
  static constexpr std::string_view cols[] = {"amazon-order-id"};
  std::set<std::string> ids;
  size_t lines = 0;
  const std::string first = fakes::order_report(start, mid, 30), second = fakes::order_report(mid, end, 30);
  for (const std::string* text : {&first, &second})
    ingest::scan_tsv(*text, cols, [&](const ingest::TsvRow& r) {
      ids.emplace(r[0]);
      ++lines;
    });
  EXPECT_EQ(lines, 120u);
  EXPECT_EQ(ids.size(), lines);
  const std::string header = fakes::order_report_header() + "\n";
  EXPECT_EQ(fakes::order_report(start, end, 30), first + second.substr(header.size()));
}

}  // namespace

namespace {

// A document large enough that decoding sizes its text in steps and gives back the bytes it has
// read decodes exactly like a small one.
TEST(SampleOrders, LargeDocumentDecodesWhole) {
  const std::string text = fakes::big_order_report(size_t(20) << 20, 3);
  EXPECT_EQ(core::decode_report(fakes::to_cp932(text)), text);
}

}  // namespace
