// Text cells of the workbooks this program writes. Product names, SKUs and descriptions come from
// outside; one shaped like a formula ("=HYPERLINK(...)") must stay text, never turn into
// something that runs when the workbook is opened.
#pragma once

#include <xlsxwriter.h>

#include <string>
#include <string_view>

namespace core {

// Whether a text would be taken for a formula by a spreadsheet program (it begins with "=").
inline bool looks_like_formula(std::string_view text) { return !text.empty() && text.front() == '='; }

// Writes `text` as a text cell (a shared string: Excel shows it and never evaluates it, whatever
// it begins with) with `fmt`. Answers 1 when the text looks like a formula (begins with "="),
// else 0, so a writer can count the cells it kept as text. Every outside text of a sheet goes
// through here, never through a formula or a type-guessing writer.
inline int keep_text(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const std::string& text, lxw_format* fmt) {
  worksheet_write_string(ws, row, col, text.c_str(), fmt);
  return looks_like_formula(text) ? 1 : 0;
}

}  // namespace core
