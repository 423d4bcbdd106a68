/*
 * Builds xlsx files with libxlsxwriter and returns them as bytes, for trying the workbook reader.
 * Rows and columns are counted from 1, as in the sheet, until put() turns them into the library's
 * zero-based ones. excel_month() makes a month column, an ExcelSpec gathers columns and cost rows,
 * and excel_book() lays them over the accounting code's row template; sample_excel_book() goes
 * through these steps for three months.
 */
#include "tests/fakes/excel_book.hpp"

#include "app/accounting/pelkaro_excel.hpp"

#include <xlsxwriter.h>

#include <atomic>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fakes {

namespace {

int row_of(std::string_view id) { return accounting::ROW_BY_ID.at(id).row; }

// An empty value (monostate) matches no branch and leaves the cell unwritten. `datef` serves dates
// alone: a date is stored as a number and shows as a month through its format.
void put(lxw_worksheet* ws, int row, int col, const XVal& v, lxw_format* datef) {
  auto r = static_cast<lxw_row_t>(row - 1);
  auto c = static_cast<lxw_col_t>(col - 1);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          worksheet_write_number(ws, r, c, x, nullptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          worksheet_write_string(ws, r, c, x.c_str(), nullptr);
        } else if constexpr (std::is_same_v<T, bool>) {
          worksheet_write_boolean(ws, r, c, x ? 1 : 0, nullptr);
        } else if constexpr (std::is_same_v<T, XDate>) {
          lxw_datetime dt{x.y, x.m, x.d, 0, 0, 0};
          worksheet_write_datetime(ws, r, c, &dt, datef);
        }
      },
      v);
}

}  // namespace

accounting::LedgerValues excel_base_values() {
  // r36 and r37 are what the other rows come to with r05 taken off: 110000 - 40000 - 4900 - 15000
  // - 3000 - 12000 - 800 + 500 = 34800.
  return {{"r02", 100000}, {"r03", 10000}, {"r05", 40000}, {"r09", -4900}, {"r14", -15000}, {"r17", -3000},
          {"r27", -12000}, {"r29", -800},  {"r33", 500},   {"r36", 34800}, {"r37", 34800}};
}

ExcelCol excel_month(XVal head, accounting::LedgerValues v) {
  ExcelCol c{std::move(head), {}, {}};
  // The cells take `v` before the sign of r18 is turned: an r18 of 1500 stands in the sheet as
  // 1500, while the cached subtotals are worked out with -1500.
  for (const auto& [id, x] : v) c.cells[row_of(id)] = x;
  if (v.count("r18") && v["r18"] > 0) v["r18"] = -v["r18"];
  auto all = accounting::apply_formulas(v);
  all["r34"] = all["r33"];  // the edition's row 34 leaves out row 8
  c.cached = all;
  return c;
}

std::string excel_book(const std::filesystem::path& dir, const ExcelSpec& s) {
  // Gives each book of this process its own file name, also when threads share one `dir`.
  static std::atomic<int> n{0};
  auto path = (dir / ("book" + std::to_string(++n) + ".xlsx")).string();
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_format* datef = workbook_add_format(wb);
  format_set_num_format(datef, "yyyy/mm");
  if (s.ledger) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, std::string(accounting::LEDGER_SHEET).c_str());
    // Layout row to sheet row: with insert_at 5, row 4 stays, row 5 goes to 6, and sheet row 5 is
    // free for the added line. With 0 nothing moves.
    auto at = [&](int r) { return r + (s.insert_at && r >= s.insert_at ? 1 : 0); };
    for (int r = 1; r <= 43; ++r) {
      const auto& t = accounting::TEMPLATE[static_cast<size_t>(r - 1)];
      if (!t.a.empty()) put(ws, at(r), 1, std::string(t.a), datef);
      if (r == accounting::BANK_ROW) {
        put(ws, at(r), 2, std::string(EXCEL_BANK), datef);
      } else if (!t.b.empty()) {
        put(ws, at(r), 2, std::string(t.b), datef);
      }
      if (!t.c.empty()) put(ws, at(r), 3, std::string(t.c), datef);
    }
    if (s.insert_at) put(ws, s.insert_at, 3, std::string("追加した行"), datef);
    for (size_t i = 0; i < s.cols.size(); ++i) {
      int col = accounting::FIRST_MONTH_COL + static_cast<int>(i);
      put(ws, 1, col, s.cols[i].head, datef);
      for (const auto& [r, v] : s.cols[i].cells) put(ws, at(r), col, v, datef);
      // Calculated, the formula gives 2; the expected subtotal is found only in the result cached
      // beside it.
      if (s.cols[i].cached)
        for (auto id : accounting::CHECK_ROWS)
          worksheet_write_formula_num(ws, static_cast<lxw_row_t>(at(row_of(id)) - 1), static_cast<lxw_col_t>(col - 1),
                                      "=1+1", nullptr, s.cols[i].cached->at(std::string(id)));
    }
    put(ws, 1, 16, std::string(EXCEL_MARKER), datef);  // column P is never read
    put(ws, 44, 4, std::string(EXCEL_MARKER), datef);  // nor row 44
  }
  if (s.costs) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, std::string(accounting::COST_SHEET).c_str());
    for (size_t r = 0; r < s.costs->size(); ++r)
      for (int c = 0; c < 3; ++c) put(ws, static_cast<int>(r) + 1, c + 1, (*s.costs)[r][static_cast<size_t>(c)], datef);
    put(ws, 2, 4, std::string(EXCEL_MARKER), datef);  // column D is never read
  }
  lxw_worksheet* hidden = workbook_add_worksheet(wb, "取引明細");
  worksheet_write_string(hidden, 0, 0, EXCEL_MARKER, nullptr);
  worksheet_hide(hidden);
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("workbook_close");
  std::string bytes;
  {
    // The file is complete only after workbook_close, and the inner scope closes the stream before
    // the file is removed.
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove(path);
  return bytes;
}

std::vector<std::array<XVal, 3>> excel_cost_rows(std::vector<std::array<XVal, 3>> items) {
  items.insert(items.begin(), {std::string("sku"), std::string("品名"), std::string("原価（税込）")});
  return items;
}

std::string sample_excel_book(const std::filesystem::path& dir, std::chrono::year_month_day today, int months_back) {
  using namespace std::chrono;
  ExcelSpec s;
  const year_month last = year_month(today.year(), today.month()) - months(months_back);
  // Oldest month first: for June 2025 and months_back 12 the columns are April, May and June 2024,
  // with r02 at 120000, 110000 and 100000.
  for (int i = 2; i >= 0; --i) {
    const year_month ym = last - months(i);
    auto v = excel_base_values();
    v["r02"] += 10000.0 * i;
    v["r36"] += 10000.0 * i;
    v["r37"] += 10000.0 * i;
    v["r18"] = 1500;
    s.cols.push_back(excel_month(XDate{static_cast<int>(ym.year()), static_cast<int>(static_cast<unsigned>(ym.month())), 1}, v));
  }
  s.costs = excel_cost_rows({{std::string("PK-TEA-001"), std::string("煎茶ティーバッグ"), 420.0},
                             {std::string("PK-MUG-002"), std::string("マグカップ"), 880.0},
                             {std::string("PK-TWL-003"), std::string("今治タオル"), 610.0}});
  return excel_book(dir, s);
}

}  // namespace fakes
