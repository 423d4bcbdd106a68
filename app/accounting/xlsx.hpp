// A small workbook held in memory (sheets of typed cells, named styles, column widths, frozen
// panes) that the table builders fill and one `save` writes through libxlsxwriter. Text is always
// a string cell and numbers are numbers: nothing is ever written as a formula.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace accounting::xlsx {

// A style by name: bold, a solid fill colour ("EFEFEC"; empty for none), a number format.
struct Style {
  bool bold = false;
  std::string fill;
  std::string num;
};

struct Cell {
  enum class Kind { empty, number, text };
  Kind kind = Kind::empty;
  double number = 0;
  std::string text;
  std::string style;   // a name of the workbook's styles; empty for none
  bool quote = false;  // the text carries the quote-prefix flag (set by keep_text)
};

// Rows and columns count from 0 (row 0 is the sheet's first row).
class Sheet {
 public:
  explicit Sheet(std::string title) : title_(std::move(title)) {}
  const std::string& title() const { return title_; }

  void number(std::size_t row, std::size_t col, double v, std::string style = "");
  void text(std::size_t row, std::size_t col, std::string v, std::string style = "");
  // An empty cell that still carries a style (a yellow or bold row keeps its look).
  void blank(std::size_t row, std::size_t col, std::string style = "");
  // A JSON number as a number, a text as text, anything else as an empty cell.
  void value(std::size_t row, std::size_t col, const nlohmann::ordered_json& v, std::string style = "");
  // The cell, or nothing when never set.
  const Cell* at(std::size_t row, std::size_t col) const;
  Cell* at(std::size_t row, std::size_t col);
  // The number of rows in use (one past the last row holding a cell).
  std::size_t rows() const { return cells_.size(); }
  const std::vector<std::vector<Cell>>& cells() const { return cells_; }

  void width(std::size_t col, double chars) { widths_[col] = chars; }
  const std::map<std::size_t, double>& widths() const { return widths_; }
  // Rows above `row` and columns left of `col` stay in view (C2 is freeze(1, 2)).
  void freeze(std::size_t row, std::size_t col) { freeze_ = {row, col}; }
  const std::optional<std::pair<std::size_t, std::size_t>>& frozen() const { return freeze_; }

 private:
  Cell& put(std::size_t row, std::size_t col);
  std::string title_;
  std::vector<std::vector<Cell>> cells_;
  std::map<std::size_t, double> widths_;
  std::optional<std::pair<std::size_t, std::size_t>> freeze_;
};

class Workbook {
 public:
  void style(const std::string& name, Style s) { styles_[name] = std::move(s); }
  Sheet& add(std::string title);
  std::vector<Sheet>& sheets() { return sheets_; }
  const std::vector<Sheet>& sheets() const { return sheets_; }
  const std::map<std::string, Style>& styles() const { return styles_; }
  // Writes the workbook to `path` (replaced when present). Throws std::runtime_error when
  // libxlsxwriter or the styles pass fails; a failure leaves no file at `path`.
  void save(const std::filesystem::path& path) const;

 private:
  std::map<std::string, Style> styles_;
  std::vector<Sheet> sheets_;
};

// Marks every text cell of rows `first` to `last` (0-based, both included; the sheet's last row
// when absent) that begins with "=" with the quote-prefix flag; the text is not changed. Answers
// the number of cells marked.
int keep_text(Sheet& sheet, std::size_t first = 0, std::optional<std::size_t> last = std::nullopt);
// Cuts every text cell longer than a cell holds to its most characters, the last "…" (a longer
// text would be left out of the file). Answers the number of cells cut.
int fit_texts(Sheet& sheet);

// The whole file `save` writes, as bytes: saved to a temporary file in `folder` (created when
// missing) that never stays.
std::string to_bytes(const Workbook& book, const std::filesystem::path& folder);

}  // namespace accounting::xlsx
