/*
 * Writes ledger reports as tab-separated text and hooks them into the fake Reports service. For a
 * creation, on_ledger takes the day from ledger_day and hands it to the test's `make`, which can
 * build its body from sample_ledger and ledger_body.
 */
#include "tests/fakes/fake_ledger.hpp"

#include <fmt/format.h>

#include "app/core/timez.hpp"
#include "tests/fakes/sample_products.hpp"

namespace fakes {

std::string ledger_body(const std::vector<LedgerLine>& lines) {
  std::string out =
      "\"Date\"\t\"FNSKU\"\t\"ASIN\"\t\"MSKU\"\t\"Title\"\t\"Disposition\"\t\"Starting Warehouse Balance\"\t"
      "\"In Transit Between Warehouses\"\t\"Ending Warehouse Balance\"\t\"Location\"\n";
  for (const auto& l : lines) {
    // Passing through stoi drops leading zeros: 2026-08-31 becomes 8/31/2026. The date must have
    // its full ten characters.
    const std::string us = fmt::format("{}/{}/{}", std::stoi(l.date.substr(5, 2)), std::stoi(l.date.substr(8, 2)),
                                       l.date.substr(0, 4));
    out += fmt::format("{}\t{}\tB000000000\t{}\t\"商品\"\t{}\t0\t{}\t{}\tJP\n", us, l.fnsku, l.msku, l.disposition,
                       l.transit, l.ending);
  }
  return out;
}

std::string ledger_day(const FakeCreate& c) {
  auto t = c.data_start ? core::parse_iso(*c.data_start) : std::nullopt;
  // A missing or unreadable start gives an empty day, which sample_ledger cannot cut apart.
  return t ? core::to_biz_date(t->utc) : std::string();
}

void on_ledger(FakeReports& reports, std::function<FakeReportSpec(const std::string& day)> make) {
  reports.on_type("GET_LEDGER_SUMMARY_VIEW_DATA",
                  [make = std::move(make)](const FakeCreate& c) { return make(ledger_day(c)); });
}

std::vector<LedgerLine> sample_ledger(const std::string& day) {
  // For 2026-08-31 the seed is 39, so the first product has 5 + 117 % 40 = 42. Days with equal
  // month and day sums get equal counts.
  const int seed = std::stoi(day.substr(5, 2)) + std::stoi(day.substr(8, 2));
  std::vector<LedgerLine> out;
  int i = 0;
  for (const SampleProduct& p : SAMPLE_PRODUCTS) {
    out.push_back({day, p.sku, p.fnsku, "SELLABLE", std::to_string(5 + (seed * (i + 3)) % 40), i % 3 == 0 ? "2" : "0"});
    if (i % 4 == 1) out.push_back({day, p.sku, p.fnsku, "CUSTOMER_DAMAGED", "1", "0"});
    ++i;
  }
  // Amazon leaves the MSKU empty on some lines: the FNSKU of the FBA snapshot names the SKU.
  out.push_back({day, "", SAMPLE_PRODUCTS[0].fnsku, "SELLABLE", "1", "0"});
  return out;
}

}  // namespace fakes
