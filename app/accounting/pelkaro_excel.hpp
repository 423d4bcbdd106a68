// The reader of the spreadsheet edition's workbooks (Excel版ぺるかろ): only the expense breakdown
// and the unit-cost master are opened, the layout is checked, and plain values come back. Messages
// hold fixed sentences, headings and SKUs only; the ledger's column B is dropped after the check.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounting/accounting.hpp"
#include "app/core/xlsx_read.hpp"

namespace accounting {

inline constexpr std::string_view LEDGER_SHEET = "経費内訳";
inline constexpr std::string_view COST_SHEET = "原価マスタ";
inline constexpr std::array<unsigned char, 4> ZIP_SIGNATURE{0x50, 0x4B, 0x03, 0x04};
inline constexpr std::array<unsigned char, 4> OLE_SIGNATURE{0xD0, 0xCF, 0x11, 0xE0};
inline constexpr int LEDGER_MAX_ROW = 43;
inline constexpr int LEDGER_MAX_COL = 15;
inline constexpr int FIRST_MONTH_COL = 4;
inline constexpr int BANK_ROW = 37;
inline constexpr int FIRST_YEAR = 2015;

inline constexpr std::string_view EXCEL_OLE =
    "パスワードで保護されたブックか、古い形式（.xls）のため読めません。Excelで開いてパスワードを外し、保存し直してから選んでください";
inline constexpr std::string_view EXCEL_NOT_ZIP =
    "Excelのブック（.xlsm／.xlsx）ではありません。Excel版ぺるかろのファイルを選んでください";
inline constexpr std::string_view EXCEL_UNOPENABLE =
    "Excelのブックとして開けませんでした（壊れているか、対応していない形式です）";
inline constexpr std::string_view EXCEL_NO_SHEETS =
    "Excel版ぺるかろのファイルではないようです（『経費内訳』『原価マスタ』のシートがありません）";
inline constexpr std::string_view NOT_A_MONTH = "月として読めません";
inline constexpr std::string_view NOT_A_MONTH_FORM = "月として読めません（26.03 の形にしてください）";
inline constexpr std::string_view NO_SUBTOTALS =
    "計算済みの小計がありません（キーの行から計算します。Excel以外で保存されたブックかもしれません）";

// Cells A, B and C of one ledger row; `b_prefix` when B need only begin with the text.
struct TemplateRow {
  std::string_view a, b, c;
  bool b_prefix = false;
};
// Rows 1 to 43; "" is an empty cell.
extern const std::array<TemplateRow, 43> TEMPLATE;

// Row ids read as values, cross-checked against the computed subtotals, and read as stock.
extern const std::vector<std::string_view> STORE_ROWS;
extern const std::vector<std::string_view> KEY_ROWS;
inline constexpr std::array<std::string_view, 7> CHECK_ROWS{"r04", "r06", "r07", "r19", "r32", "r34", "r35"};
inline constexpr std::array<std::string_view, 3> STOCK_ROWS{"r41", "r42", "r43"};
inline constexpr std::array<std::string_view, 3> COST_HEAD{"sku", "品名", "原価（税込）"};

struct CostItem {
  int row = 0;
  std::string sku;
  std::optional<std::string> name;
  double cost = 0;
};

struct Book {
  std::string name;    // display only
  std::string sha256;  // of the bytes, lower-case hex
  std::string kind;    // "main", "year" or "cost"
  std::optional<std::string> version;
  std::map<std::string, LedgerValues> months;
  std::map<std::string, LedgerValues> excel_sub;
  std::map<std::string, std::vector<std::string>> notes;
  std::vector<CostItem> costs;
  std::vector<std::string> cost_skips;
  std::vector<std::string> problems;
};

// One workbook read from its bytes; `today` is "YYYY-MM-DD". UserError with a fixed sentence when
// it is not a readable workbook of the edition or its ledger layout differs.
Book read_book(std::string_view bytes, std::string_view name, std::string_view today);

// Nothing when cells A to C of rows 1 to 43 (fewer rows read as empty) match TEMPLATE, else the
// sentence naming the first differing row and its expected headings.
std::optional<std::string> check_layout(const std::vector<std::array<std::string, 3>>& rows);

// A month heading to "YYYY-MM"; nothing for an empty cell; UserError with the reason otherwise.
std::optional<std::string> month_of(const core::XlsxCell& cell);

// The three-number version after "Ver" in a file name ("25.12.06"), or nothing.
std::optional<std::string> version_of(std::string_view file_name);

struct MergedCost {
  std::string sku;
  std::optional<std::string> name;
  double cost = 0;
  int row = 0;
  std::string file, sha256;
};

struct Merged {
  std::map<std::string, LedgerValues> months;
  std::map<std::string, std::string> month_from;  // month -> file name
  std::map<std::string, std::vector<std::string>> notes;
  std::vector<std::string> problems;
  std::map<std::string, MergedCost> costs;  // by SKU
  std::vector<std::string> cost_skips;
};

// The books in the given order merged: a month given twice with different values is dropped for
// good; the costs of the book with the newest month win.
Merged merge_books(const std::vector<Book>& books);

}  // namespace accounting
