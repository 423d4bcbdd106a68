#include "tests/fakes/fake_ledger.hpp"

#include <fmt/format.h>

#include "app/core/timez.hpp"

namespace fakes {

std::string ledger_body(const std::vector<LedgerLine>& lines) {
  std::string out =
      "\"Date\"\t\"FNSKU\"\t\"ASIN\"\t\"MSKU\"\t\"Title\"\t\"Disposition\"\t\"Starting Warehouse Balance\"\t"
      "\"In Transit Between Warehouses\"\t\"Ending Warehouse Balance\"\t\"Location\"\n";
  for (const auto& l : lines) {
    const std::string us = fmt::format("{}/{}/{}", std::stoi(l.date.substr(5, 2)), std::stoi(l.date.substr(8, 2)),
                                       l.date.substr(0, 4));
    out += fmt::format("{}\t{}\tB000000000\t{}\t\"商品\"\t{}\t0\t{}\t{}\tJP\n", us, l.fnsku, l.msku, l.disposition,
                       l.transit, l.ending);
  }
  return out;
}

std::string ledger_day(const FakeCreate& c) {
  auto t = c.data_start ? core::parse_iso(*c.data_start) : std::nullopt;
  return t ? core::to_biz_date(t->utc) : std::string();
}

void on_ledger(FakeReports& reports, std::function<FakeReportSpec(const std::string& day)> make) {
  reports.on_type("GET_LEDGER_SUMMARY_VIEW_DATA",
                  [make = std::move(make)](const FakeCreate& c) { return make(ledger_day(c)); });
}

std::vector<LedgerLine> sample_ledger(const std::string& day) {
  static const char* SKUS[] = {"PK-TEA-001", "PK-MUG-002", "PK-TWL-003", "PK-SOAP-04",
                               "PK-BAG-005", "PK-PEN-006", "PK-RICE-07", "PK-SOX-008"};
  const int seed = std::stoi(day.substr(5, 2)) + std::stoi(day.substr(8, 2));
  std::vector<LedgerLine> out;
  int i = 0;
  for (const char* sku : SKUS) {
    const std::string fnsku = "X00FAKE00" + std::to_string(i);
    out.push_back({day, sku, fnsku, "SELLABLE", std::to_string(5 + (seed * (i + 3)) % 40), i % 3 == 0 ? "2" : "0"});
    if (i % 4 == 1) out.push_back({day, sku, fnsku, "CUSTOMER_DAMAGED", "1", "0"});
    ++i;
  }
  out.push_back({day, "", "X00FAKE000", "SELLABLE", "1", "0"});
  return out;
}

}  // namespace fakes
