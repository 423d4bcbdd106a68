// The accounting reconciliation: the expense breakdown, the SKU table and the journal input of
// monthly transaction CSV files against values exported from the spreadsheet edition, or two
// transaction sources of one database against each other. A run passes when every difference it
// finds is a known one. It only prints; it writes nothing (the database is opened read-only).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/accounting/accounting.hpp"

namespace accounting::verify {

inline constexpr double TOL_INT = 0.5;    // yen amounts
inline constexpr double TOL_COST = 0.01;  // rows carrying cost of goods (5, 6, 35)
inline constexpr double TOL_RATE = 1e-9;  // row 7, a ratio

// Known differences: (month, spreadsheet row) -> why the system differs from the spreadsheet.
using Expected = std::map<std::pair<std::string, int>, std::string>;
// The shop-specific corrections found so far (none shipped).
extern const Expected EXPECTED;
inline constexpr std::string_view COST_TIMING = "原価マスタの時点差（Excelは読み込み時点の原価で固定）";
inline constexpr std::string_view SKU_EXPECTED =
    "商品月間売上のアプリの売上は税込みです。Excelに合わせて税抜きの売上で比べています";
inline constexpr std::string_view USAGE = "--oracle と --csv-dir、または --db を指定してください";
inline constexpr std::string_view DEFAULT_MONTHS = "2026-06,2026-07";

// One SKU row of the spreadsheet's table.
struct OracleSku {
  std::string sku;
  std::optional<double> qty, cost, cost_total, sales_ex, gross, margin, cost_rate;
};

// The spreadsheet export.
struct Oracle {
  std::vector<std::string> heads;                               // ledger column heads ("YY.MM")
  std::map<int, std::vector<std::optional<double>>> ledger;     // row -> value per column
  std::vector<OracleSku> sku_month;
  std::map<int, std::optional<double>> journal;                 // row -> column C
  CostMap cogs;
};
// Reads the export (UTF-8 JSON); core::UserError with a Japanese sentence when it cannot be read.
Oracle read_oracle(const std::filesystem::path& file);

// A difference of the expense breakdown.
struct Diff {
  std::string ym;
  int row = 0;
  double xl = 0, sys = 0;
  std::optional<std::string> reason;  // known: does not fail the run
};
// The month's ledger against column `col` of the export, known reasons attached (the cost timing
// reason when row 5 differs but rows 2 to 4 do not).
std::vector<Diff> ledger_diffs(std::string_view ym, const MonthLedger& ledger, const Oracle& oracle, std::size_t col,
                               const Expected& expected);

// Amount with thousands separators and two decimals ("-1,234.50").
std::string money2(double v);

// The program: answers the exit code (0 only known differences, 1 any other or a failed property,
// 2 usage or unreadable input). `expected` replaces EXPECTED (tests).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Expected& expected = EXPECTED);

}  // namespace accounting::verify
