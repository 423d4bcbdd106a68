// Text cells of the workbooks this program writes. Product names, SKUs and descriptions come from
// outside; one shaped like a formula ("=HYPERLINK(...)") must stay text, never turn into
// something that runs when the workbook is opened.
#pragma once

#include <xlsxwriter.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Whether a text would be taken for a formula by a spreadsheet program (it begins with "=").
inline bool looks_like_formula(std::string_view text) { return !text.empty() && text.front() == '='; }

// Excel's most characters in one cell; libxlsxwriter leaves a longer text out altogether.
inline constexpr std::size_t CELL_CHARS_MAX = 32767;

// Cuts `text` to CELL_CHARS_MAX characters, the last of them "…"; true when it was longer.
inline bool fit_cell(std::string& text) {
  if (text.size() <= CELL_CHARS_MAX) return false;  // no more characters than bytes
  std::size_t chars = 0, keep = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == CELL_CHARS_MAX - 1) keep = i;
    ++chars;
  }
  if (chars <= CELL_CHARS_MAX) return false;
  text.resize(keep);
  text += "…";
  return true;
}

// Writes `text` as a text cell (a shared string: Excel shows it and never evaluates it, whatever
// it begins with) with `fmt`, cut to the cell's most characters (counted in `*cut` when given).
// Answers 1 when the text looks like a formula (begins with "="), else 0, so a writer can count
// the cells it kept as text. Every outside text of a sheet goes through here, never through a
// formula or a type-guessing writer.
inline int keep_text(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const std::string& text, lxw_format* fmt,
                     int* cut = nullptr) {
  if (text.size() > CELL_CHARS_MAX) {
    std::string shown = text;
    if (fit_cell(shown)) {
      if (cut) ++*cut;
      worksheet_write_string(ws, row, col, shown.c_str(), fmt);
      return looks_like_formula(text) ? 1 : 0;
    }
  }
  worksheet_write_string(ws, row, col, text.c_str(), fmt);
  return looks_like_formula(text) ? 1 : 0;
}

}  // namespace core
