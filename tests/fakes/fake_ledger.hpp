// Stock ledger reports for the fake Reports service: each creation of the ledger report type is
// answered with the lines the test gives for the requested Japan-time day, written as Amazon
// writes them (quoted header names, M/D/YYYY dates, one line per SKU and disposition).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/fakes/fake_reports.hpp"

namespace fakes {

struct LedgerLine {
  std::string date;  // YYYY-MM-DD, written as M/D/YYYY
  std::string msku, fnsku, disposition = "SELLABLE";
  std::string ending = "0", transit = "0";
};

// The body of a ledger report with these lines.
std::string ledger_body(const std::vector<LedgerLine>& lines);
// The requested take day (YYYY-MM-DD) of a creation: the Japan-time day of its dataStartTime.
std::string ledger_day(const FakeCreate& c);
// Answers every ledger report creation with `make(day)` (a DONE report with that body, or any
// spec the test builds itself).
void on_ledger(FakeReports& reports, std::function<FakeReportSpec(const std::string& day)> make);

// A small shop's ledger of a day: the sample products' sellable, damaged and moving counts
// (changing with the day) and one line without MSKU whose FNSKU is the FBA snapshot's.
std::vector<LedgerLine> sample_ledger(const std::string& day);

}  // namespace fakes
