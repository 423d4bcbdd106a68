// A hardened reader of XLSX/XLSM workbooks uploaded from outside: the bytes stay in memory, every
// part is capped before and while it is inflated, XML with a DOCTYPE is refused, part targets stay
// inside the package, and only the named sheets and the requested cell ranges are ever looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/errors.hpp"

namespace core {

// A workbook that cannot be read safely: not a ZIP, a broken part, a DTD, a part or the whole
// beyond the caps, a target outside the package. The text is a fixed Japanese sentence.
class XlsxError : public UserError {
 public:
  using UserError::UserError;
};

inline constexpr std::string_view XLSX_BROKEN = "ブックの中身が壊れているか、対応していない形式です";
inline constexpr std::string_view XLSX_TOO_BIG = "ブックの中身が大きすぎるため読めません";
inline constexpr std::string_view XLSX_DTD = "ブックに対応していない記述（DTD）があるため読めません";
inline constexpr std::string_view XLSX_OUTSIDE = "ブックの中身が、ブックの外を指しているため読めません";
inline constexpr std::string_view XLSX_TEXT_TOO_LONG =
    "ブックのセルに、Excelの1セルの上限（32,767字）を超える文字があるため読めません";

// Excel's most characters in one cell.
inline constexpr std::size_t XLSX_CELL_CHARS = 32767;

struct XlsxLimits {
  std::size_t max_entries = 10000;              // entries in the central directory
  std::uint64_t max_entry = 100ull << 20;       // one part, inflated
  std::uint64_t max_declared = 1ull << 30;      // all entries as the central directory declares them
  std::uint64_t max_inflated = 200ull << 20;    // all parts this reader inflates
  std::uint64_t max_text = 200ull << 20;        // text the cells of all reads hold together
};

// A cell's text. The cells that name one shared string of a read hold that string's one copy.
class XlsxText {
 public:
  XlsxText() = default;
  XlsxText(std::string s) : s_(std::make_shared<std::string>(std::move(s))) {}
  XlsxText(const char* s) : XlsxText(std::string(s)) {}
  explicit XlsxText(std::shared_ptr<std::string> s) : s_(std::move(s)) {}

  const std::string& str() const { return s_ ? *s_ : none(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  bool empty() const { return str().empty(); }
  friend bool operator==(const XlsxText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const XlsxText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const XlsxText& a, const char* b) { return a.str() == b; }
  // Overwrites the characters in memory, unless another cell still holds them.
  void wipe();

 private:
  static const std::string& none();
  std::shared_ptr<std::string> s_;
};
std::ostream& operator<<(std::ostream& os, const XlsxText& t);

// One cell's cached value. A number in a date or time format also carries its calendar day.
struct XlsxCell {
  enum class Kind { empty, number, text, boolean, error };
  Kind kind = Kind::empty;
  double number = 0;  // number; boolean 0 or 1
  XlsxText text;      // text; error: the error's code ("#DIV/0!")
  struct Day {
    int y = 0, m = 0, d = 0;
  };
  std::optional<Day> date;  // numbers in a date format only

  bool empty() const { return kind == Kind::empty; }
  // Empty, or text of white space only.
  bool blank() const;
};

// The cells of one requested range, 1-based rows and columns; absent cells read as empty.
class XlsxRange {
 public:
  const XlsxCell& at(int row, int col) const;
  // The highest row holding a non-empty cell in the range; 0 when none.
  int last_row() const { return last_row_; }
  void clear_column(int col);
  void put(int row, int col, XlsxCell c);

 private:
  // By (row, column), in that order: a sheet lists its cells so, and one that does not is
  // sorted in as it comes.
  std::vector<std::pair<std::pair<int, int>, XlsxCell>> cells_;
  int last_row_ = 0;
};

// "D" for 4, "AA" for 27.
std::string column_letters(int col);
// The calendar day of a serial day number in the workbook's date system; absent out of range.
std::optional<XlsxCell::Day> serial_day(double serial, bool date1904);
// Whether a number format id (with its custom code when it has one) shows a date or time.
bool is_date_format(int num_fmt_id, std::string_view code);

// A worksheet as the workbook lists it.
struct XlsxSheetInfo {
  std::string name;
  bool visible = true;  // false for a hidden or very hidden sheet
  bool operator==(const XlsxSheetInfo&) const = default;
};

class XlsxBook {
 public:
  // Opens the workbook in `bytes`: the ZIP directory is checked against the caps, then the
  // workbook part, its relationships, the shared strings and the styles are read. XlsxError when
  // any of it fails.
  explicit XlsxBook(std::string_view bytes, XlsxLimits limits = {});
  ~XlsxBook();
  XlsxBook(const XlsxBook&) = delete;
  XlsxBook& operator=(const XlsxBook&) = delete;

  // Whether a worksheet of exactly this name is listed by the workbook.
  bool has_sheet(std::string_view name) const;
  // The worksheets in workbook order, with whether each is shown.
  std::vector<XlsxSheetInfo> sheets() const;
  // Rows `first_row`..`last_row` and columns `first_col`..`last_col` of the named worksheet, with
  // the cached results of formulas. Only that sheet's part is inflated. XlsxError when the sheet
  // is missing or unreadable.
  XlsxRange read(std::string_view sheet, int first_row, int last_row, int first_col, int last_col) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core
