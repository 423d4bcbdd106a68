// The fake seller's order reports survive Amazon's encoding: CP932 bytes decode back to the same
// text and split into full rows.
#include "tests/fakes/sample_orders.hpp"

#include <gtest/gtest.h>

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

}  // namespace

namespace {

// A document large enough that decoding sizes its text in steps and gives back the bytes it has
// read decodes exactly like a small one.
TEST(SampleOrders, LargeDocumentDecodesWhole) {
  const std::string text = fakes::big_order_report(size_t(20) << 20, 3);
  EXPECT_EQ(core::decode_report(fakes::to_cp932(text)), text);
}

}  // namespace
