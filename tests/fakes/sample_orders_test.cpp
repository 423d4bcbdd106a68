// The fake seller's order reports survive Amazon's encoding: CP932 bytes decode back to the same
// text and split into full rows.
#include "tests/fakes/sample_orders.hpp"

#include <gtest/gtest.h>

#include <map>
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
  EXPECT_EQ(scan.header.size(), 35u);
  EXPECT_FALSE(scan.has(2));  // as Amazon documents the report: no order-item-id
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

// Two requests of overlapping periods that start at odd moments a few seconds or hours apart
// give the same lines for the instants they share, as Amazon gives an order one id whatever period
// asks for it: a second fetch of the same days stores nothing new.
TEST(SampleOrders, OverlappingPeriodsShareTheirCommonLines) {
  const auto at = [](const char* iso) { return core::parse_iso(iso)->utc; };
  struct Case {
    const char *a_from, *a_to, *b_from, *b_to;
  } cases[] = {
      {"2026-04-01T00:00:07Z", "2026-05-31T00:00:07Z", "2026-04-01T00:00:11Z", "2026-05-31T00:00:11Z"},
      {"2026-06-01T03:17:42Z", "2026-06-04T00:00:00Z", "2026-06-02T13:14:15Z", "2026-06-06T09:00:00Z"},
  };
  // The lines of a report by purchase time (the third column), the header left out.
  const auto lines = [](const std::string& text) {
    std::map<std::string, std::string> out;
    size_t at = text.find('\n') + 1;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      const size_t c1 = line.find('\t', line.find('\t') + 1) + 1;  // after the two order ids
      out.emplace(line.substr(c1, line.find('\t', c1) - c1), line);
      at = end + 1;
    }
    return out;
  };
  for (const auto& c : cases) {
    const auto a = lines(fakes::order_report(at(c.a_from), at(c.a_to), 30, 7));
    const auto b = lines(fakes::order_report(at(c.b_from), at(c.b_to), 30, 7));
    const std::string from = core::iso_utc(at(c.b_from)), to = core::iso_utc(at(c.a_to));
    size_t shared = 0;
    for (const auto& [when, line] : a) {
      if (when < from || when >= to) continue;
      ++shared;
      const auto same = b.find(when);
      ASSERT_NE(same, b.end()) << c.b_from << " lacks the line of " << when;
      EXPECT_EQ(same->second, line) << when;
    }
    EXPECT_GT(shared, 30u) << c.a_from;
    for (const auto& [when, line] : b) {
      if (when < from || when >= to) continue;
      EXPECT_TRUE(a.count(when)) << c.a_from << " lacks the line of " << when;
    }
  }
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
