// Workbooks of the spreadsheet edition for tests and the fake seller's sample files: the expense
// breakdown's layout with month columns (cached subtotal results where asked), the cost master,
// and a hidden sheet whose marker text no reader may ever give back. Written by libxlsxwriter.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/accounting/accounting.hpp"

namespace fakes {

// Stands in the hidden sheet and outside the read ranges.
inline constexpr const char* EXCEL_MARKER = "東京都千代田区秘密1-2-3";
inline constexpr const char* EXCEL_BANK = "末尾が9876（普通）";

struct XDate {
  int y, m, d;
};
using XVal = std::variant<std::monostate, double, std::string, bool, XDate>;

struct ExcelCol {
  XVal head;
  std::map<int, XVal> cells;                     // sheet row -> value
  std::optional<accounting::LedgerValues> cached;  // results of the subtotal formulas; none: no formulas
};

struct ExcelSpec {
  bool ledger = true;
  std::vector<ExcelCol> cols;                            // from column D on
  std::optional<std::vector<std::array<XVal, 3>>> costs;  // cost sheet rows from row 1
  int insert_at = 0;                                      // an extra row before this layout row
};

// A plain month: sales, fees, advertising and the like, balanced.
accounting::LedgerValues excel_base_values();
// A month column with `v` in its rows and the subtotals the reader computes as cached results.
ExcelCol excel_month(XVal head, accounting::LedgerValues v);
// Cost sheet rows under the heading row.
std::vector<std::array<XVal, 3>> excel_cost_rows(std::vector<std::array<XVal, 3>> items);
// The bytes of the workbook of `s` (written as a passing file in `dir`).
std::string excel_book(const std::filesystem::path& dir, const ExcelSpec& s);
// A seller's workbook of the edition: the three months ending `months_back` months before the
// month of `today`, and unit costs of the sample shop's SKUs.
std::string sample_excel_book(const std::filesystem::path& dir, std::chrono::year_month_day today, int months_back = 12);

}  // namespace fakes
