/*
 * Fills sheets of typed cells in memory and turns them into an .xlsx file. Builders place cells
 * through `Sheet`, then `keep_text` and `fit_texts` go over the finished cells, and
 * `Workbook::save` hands the book to `write_book`. If a cell was marked as quoted, the saved file
 * is opened again as a zip and its styles part rewritten by `flag_quoted`. Marking has to come
 * after filling, since setting a cell again clears its mark. `to_bytes` takes the same path
 * through a temporary file.
 */
#include "app/accounting/xlsx.hpp"

#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "app/core/sheet_text.hpp"
#include "app/core/whole_file.hpp"

namespace accounting::xlsx {

namespace {

constexpr const char* STYLES_PART = "xl/styles.xml";

// libxlsxwriter 1.1.4 has no setter for the quote-prefix flag: a quoted style is made distinct
// with the "hidden" protection bit (so it gets its own xf), and the styles pass below swaps that
// bit for quotePrefix="1" after saving.
struct Formats {
  lxw_workbook* wb;
  const std::map<std::string, Style>& styles;
  // One format per pair of style name and quote flag, so a style used by thousands of cells is
  // created once. The workbook owns the formats and frees them when it closes.
  std::map<std::pair<std::string, bool>, lxw_format*> made;
  std::set<std::int32_t> quoted;  // xf indices to flag

  // Answers null for a plain cell, which libxlsxwriter takes as its default format. A quoted cell
  // without a style still needs a format of its own to carry the marker bit. A name that was never
  // registered throws.
  lxw_format* of(const std::string& name, bool quote) {
    if (name.empty() && !quote) return nullptr;
    auto key = std::make_pair(name, quote);
    if (auto it = made.find(key); it != made.end()) return it->second;
    lxw_format* f = workbook_add_format(wb);
    if (auto s = styles.find(name); s != styles.end()) {
      if (s->second.bold) format_set_bold(f);
      if (!s->second.fill.empty()) {
        format_set_pattern(f, LXW_PATTERN_SOLID);
        // The fill is read as hexadecimal, so "EFEFEC" becomes 0xEFEFEC. A text that does not
        // start with a hex digit makes `stoul` throw.
        format_set_bg_color(f, static_cast<lxw_color_t>(std::stoul(s->second.fill, nullptr, 16)));
      }
      if (!s->second.num.empty()) format_set_num_format(f, s->second.num.c_str());
    } else if (!name.empty()) {
      throw std::logic_error("unknown style: " + name);
    }
    if (quote) format_set_hidden(f);
    // Ask for the index only after every property is set: libxlsxwriter derives it from the
    // properties, and formats that look the same share one. `quoted` is a set for that reason, or
    // the count check in `flag_quoted` would not add up.
    const std::int32_t xf = lxw_format_get_xf_index(f);
    if (quote) quoted.insert(xf);
    made.emplace(key, f);
    return f;
  }
};

std::string read_entry(zip_t* z, zip_int64_t idx) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(idx), 0, &st) != 0) throw std::runtime_error("styles: stat");
  zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0);
  if (!f) throw std::runtime_error("styles: open");
  std::string out(static_cast<std::size_t>(st.size), '\0');
  // A short read counts as a failure, so a cut-off styles part is never parsed. The entry is
  // closed before the check; the archive itself is left to the caller's catch.
  const zip_int64_t n = zip_fread(f, out.data(), st.size);
  zip_fclose(f);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) throw std::runtime_error("styles: read");
  return out;
}

// Sets quotePrefix="1" on the given xf entries of the saved file's cell styles.
void flag_quoted(const std::filesystem::path& path, const std::set<std::int32_t>& quoted) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), 0, &err);
  if (!z) throw std::runtime_error(fmt::format("styles: zip_open {}", err));
  try {
    const zip_int64_t idx = zip_name_locate(z, STYLES_PART, 0);
    if (idx < 0) throw std::runtime_error("styles: no styles part");
    const std::string xml = read_entry(z, idx);
    pugi::xml_document doc;
    // The XML declaration is kept as a node of the document, so saving writes it back although
    // pugixml is told not to add one.
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_declaration))
      throw std::runtime_error("styles: unreadable");
    pugi::xml_node xfs = doc.child("styleSheet").child("cellXfs");
    // Counts the xf elements from zero, skipped ones included, to match the indices collected by
    // `Formats::of`.
    std::int32_t i = 0;
    std::size_t done = 0;
    for (pugi::xml_node xf = xfs.child("xf"); xf; xf = xf.next_sibling("xf"), ++i) {
      if (!quoted.count(i)) continue;
      pugi::xml_node prot = xf.child("protection");
      // The hidden bit proves that this is the entry `Formats::of` made. Without it the numbering
      // has shifted, and going on would put the flag on some other style.
      if (!prot || !prot.attribute("hidden")) throw std::runtime_error("styles: quoted style not where expected");
      // The marker has done its work; the protection element and its apply attribute both go, so
      // no cell ends up hidden.
      xf.remove_child(prot);
      xf.remove_attribute("applyProtection");
      xf.append_attribute("quotePrefix") = "1";
      ++done;
    }
    // An index beyond the last xf would never be visited by the loop, so the count catches it.
    if (done != quoted.size()) throw std::runtime_error("styles: quoted style missing");
    std::ostringstream os;
    doc.save(os, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    // The buffer must live until zip_close.
    const std::string out = os.str();
    // The final 0 tells libzip not to free the buffer, which stays owned by `out`.
    zip_source_t* src = zip_source_buffer(z, out.data(), out.size(), 0);
    if (!src) throw std::runtime_error("styles: buffer");
    // The archive takes over the source only on success; after a failure it must be freed here.
    if (zip_file_replace(z, static_cast<zip_uint64_t>(idx), src, ZIP_FL_ENC_UTF_8) != 0) {
      zip_source_free(src);
      throw std::runtime_error("styles: replace");
    }
    if (zip_close(z) != 0) throw std::runtime_error(std::string("styles: close: ") + zip_strerror(z));
  } catch (...) {
    // Discarding drops the pending changes and releases the archive. This also holds after a
    // failed `zip_close`, which leaves the archive open.
    zip_discard(z);
    throw;
  }
}

void write_book(const Workbook& book, const std::filesystem::path& path) {
  lxw_workbook* wb = workbook_new(path.c_str());
  if (!wb) throw std::runtime_error("workbook: cannot create " + path.string());
  Formats formats{wb, book.styles(), {}, {}};
  try {
    for (const Sheet& s : book.sheets()) {
      lxw_worksheet* ws = workbook_add_worksheet(wb, s.title().c_str());
      if (!ws) throw std::runtime_error("workbook: bad sheet title");
      for (const auto& [c, w] : s.widths())
        worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), w, nullptr);
      if (s.frozen()) worksheet_freeze_panes(ws, static_cast<lxw_row_t>(s.frozen()->first),
                                             static_cast<lxw_col_t>(s.frozen()->second));
      for (std::size_t r = 0; r < s.cells().size(); ++r) {
        const auto& row = s.cells()[r];
        for (std::size_t c = 0; c < row.size(); ++c) {
          const Cell& cell = row[c];
          const auto rr = static_cast<lxw_row_t>(r);
          const auto cc = static_cast<lxw_col_t>(c);
          lxw_format* f = formats.of(cell.style, cell.kind == Cell::Kind::text && cell.quote);
          switch (cell.kind) {
            case Cell::Kind::number: worksheet_write_number(ws, rr, cc, cell.number, f); break;
            case Cell::Kind::text: core::keep_text(ws, rr, cc, cell.text, f); break;
            case Cell::Kind::empty:
              if (f) worksheet_write_blank(ws, rr, cc, f);
              break;
          }
        }
      }
    }
  } catch (...) {
    // Closing is what frees the workbook, but it also writes the file, so the removal has to come
    // after it.
    workbook_close(wb);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    throw;
  }
  // Cleared first and read straight after the close, so that an error number left by an earlier
  // call is not taken for a full disk.
  errno = 0;
  const lxw_error e = workbook_close(wb);
  const int err = errno;
  if (e != LXW_NO_ERROR) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (core::no_room(err)) throw core::DiskFull();
    throw std::runtime_error(std::string("workbook: ") + lxw_strerror(e));
  }
  if (formats.quoted.empty()) return;
  try {
    flag_quoted(path, formats.quoted);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    throw;
  }
}

}  // namespace

// Grows the sheet as needed and resets the cell, so an overwritten cell keeps no old style or
// quote mark. On an empty sheet, put(2, 1) makes three rows, the first two without cells and the
// third with two. The reference holds only until the next growth.
Cell& Sheet::put(std::size_t row, std::size_t col) {
  if (cells_.size() <= row) cells_.resize(row + 1);
  auto& r = cells_[row];
  if (r.size() <= col) r.resize(col + 1);
  r[col] = Cell{};
  return r[col];
}

void Sheet::number(std::size_t row, std::size_t col, double v, std::string style) {
  Cell& c = put(row, col);
  c.kind = Cell::Kind::number;
  c.number = v;
  c.style = std::move(style);
}

void Sheet::text(std::size_t row, std::size_t col, std::string v, std::string style) {
  Cell& c = put(row, col);
  c.kind = Cell::Kind::text;
  c.text = std::move(v);
  c.style = std::move(style);
}

void Sheet::blank(std::size_t row, std::size_t col, std::string style) { put(row, col).style = std::move(style); }

void Sheet::value(std::size_t row, std::size_t col, const nlohmann::ordered_json& v, std::string style) {
  if (v.is_number()) number(row, col, v.get<double>(), std::move(style));
  else if (v.is_string()) text(row, col, v.get<std::string>(), std::move(style));
  else blank(row, col, std::move(style));
}

// A gap to the left of a set cell answers an empty cell; null means beyond the end of the rows or
// of that row.
const Cell* Sheet::at(std::size_t row, std::size_t col) const {
  if (row >= cells_.size() || col >= cells_[row].size()) return nullptr;
  return &cells_[row][col];
}

Cell* Sheet::at(std::size_t row, std::size_t col) {
  if (row >= cells_.size() || col >= cells_[row].size()) return nullptr;
  return &cells_[row][col];
}

// The reference points into a vector, so adding another sheet can invalidate it. Finish one sheet
// before adding the next, or fetch it again through `sheets()`.
Sheet& Workbook::add(std::string title) { return sheets_.emplace_back(std::move(title)); }

void Workbook::save(const std::filesystem::path& path) const { write_book(*this, path); }

int keep_text(Sheet& sheet, std::size_t first, std::optional<std::size_t> last) {
  // Without this, rows() - 1 would wrap around to a huge number on an empty sheet.
  if (sheet.rows() == 0) return 0;
  // A `last` beyond the sheet is cut back: 50 on a sheet of ten rows becomes 9. If `first` is
  // greater than the result, the loop does not run and the answer is 0.
  const std::size_t end = std::min(last.value_or(sheet.rows() - 1), sheet.rows() - 1);
  int n = 0;
  for (std::size_t r = first; r <= end; ++r) {
    for (std::size_t c = 0; c < sheet.cells()[r].size(); ++c) {
      Cell* cell = sheet.at(r, c);
      if (cell->kind == Cell::Kind::text && core::looks_like_formula(cell->text)) {
        cell->quote = true;
        ++n;
      }
    }
  }
  return n;
}

int fit_texts(Sheet& sheet) {
  int n = 0;
  for (std::size_t r = 0; r < sheet.rows(); ++r)
    for (std::size_t c = 0; c < sheet.cells()[r].size(); ++c) {
      Cell* cell = sheet.at(r, c);
      if (cell->kind == Cell::Kind::text && core::fit_cell(cell->text)) ++n;
    }
  return n;
}

std::string to_bytes(const Workbook& book, const std::filesystem::path& folder) {
  core::make_private_folder(folder);
  const auto tmp = core::new_temp_beside(folder / "book.xlsx");
  // Set up before the save, so the temporary file goes even when saving or reading throws. On the
  // normal path the stream, declared later, is destroyed first and the file is already closed when
  // it is removed.
  struct Gone {
    std::filesystem::path p;
    ~Gone() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  } gone{tmp};
  book.save(tmp);
  std::ifstream in(tmp, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), tmp.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace accounting::xlsx
