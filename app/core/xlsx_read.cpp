#include "app/core/xlsx_read.hpp"

#include "app/core/text.hpp"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>

namespace core {

namespace {

[[noreturn]] void fail(std::string_view text) { throw XlsxError(std::string(text)); }

// The element or attribute name without its namespace prefix.
std::string_view local(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool is(const pugi::xml_node& n, std::string_view name) {
  return n.type() == pugi::node_element && local(n.name()) == name;
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c : n.children())
    if (is(c, name)) return c;
  return {};
}

// An attribute by its name without prefix; with `prefixed` only one that has a prefix (r:id).
const char* attr(const pugi::xml_node& n, std::string_view name, bool prefixed = false) {
  for (auto a : n.attributes()) {
    std::string_view full(a.name());
    if (local(a.name()) != name) continue;
    if (prefixed != (full.find(':') != std::string_view::npos)) continue;
    return a.value();
  }
  return nullptr;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool contains_nocase(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

// A parsed part; the document points into `buf`.
struct Xml {
  std::string buf;
  pugi::xml_document doc;
};

void parse_into(Xml& x) {
  // Entities beyond the five predefined ones only come with a DTD: refuse any DTD outright.
  if (contains_nocase(x.buf, "<!DOCTYPE") || contains_nocase(x.buf, "<!ENTITY")) fail(XLSX_DTD);
  auto flags = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;
  auto res = x.doc.load_buffer_inplace(x.buf.data(), x.buf.size(), flags, pugi::encoding_auto);
  if (!res) fail(XLSX_BROKEN);
  for (auto n : x.doc.children())
    if (n.type() == pugi::node_doctype) fail(XLSX_DTD);
}

std::string dir_of(std::string_view part) {
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship target resolved against the folder of its source part, inside the package only.
std::string resolve(std::string_view base_dir, std::string_view target) {
  if (target.empty() || target.find('\\') != std::string_view::npos ||
      target.find(':') != std::string_view::npos || target.find('\0') != std::string_view::npos)
    fail(XLSX_OUTSIDE);
  std::string joined = target[0] == '/' ? std::string(target.substr(1)) : std::string(base_dir) + std::string(target);
  std::vector<std::string> segs;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string seg = joined.substr(i, j - i);
    if (seg == "..") {
      if (segs.empty()) fail(XLSX_OUTSIDE);
      segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  if (segs.empty()) fail(XLSX_OUTSIDE);
  std::string out;
  for (const auto& s : segs) out += (out.empty() ? "" : "/") + s;
  return out;
}

struct Rel {
  std::string type, target;
};

bool hex4(std::string_view s, size_t at, unsigned& v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return true;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Spreadsheet text with its "_xHHHH_" escapes (a carriage return, a control character, "_x005F_"
// for the underscore itself) turned back into characters.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned cp = 0;
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_' && hex4(s, i + 2, cp) &&
        !(cp >= 0xD800 && cp <= 0xDFFF)) {
      append_utf8(out, cp);
      i += 6;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Text of an <si> or <is> element: its own <t> and the <t> of its runs; phonetic runs left out.
std::string rich_text(const pugi::xml_node& n) {
  std::string s;
  for (auto c : n.children()) {
    if (is(c, "t")) {
      s += c.text().get();
    } else if (is(c, "r")) {
      for (auto t : c.children())
        if (is(t, "t")) s += t.text().get();
    }
  }
  return unescape(s);
}

std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<long long> parse_int(std::string_view s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Days since 1970-01-01 to a civil date, and back.
XlsxCell::Day civil(long long z) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

long long days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "AB12" -> column 28, row 12; absent parts as 0.
std::pair<int, int> parse_ref(std::string_view r) {
  int col = 0, row = 0;
  size_t i = 0;
  for (; i < r.size() && std::isalpha(static_cast<unsigned char>(r[i])); ++i) {
    col = col * 26 + (std::toupper(static_cast<unsigned char>(r[i])) - 'A' + 1);
    if (col > 16384) return {-1, -1};
  }
  for (; i < r.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(r[i]))) return {-1, -1};
    row = row * 10 + (r[i] - '0');
    if (row > 1048576) return {-1, -1};
  }
  return {col, row};
}

const XlsxCell EMPTY_CELL{};

}  // namespace

bool XlsxCell::blank() const {
  if (kind == Kind::empty) return true;
  return kind == Kind::text && core::trim_space(text).empty();
}

const XlsxCell& XlsxRange::at(int row, int col) const {
  auto it = cells_.find({row, col});
  return it == cells_.end() ? EMPTY_CELL : it->second;
}

void XlsxRange::put(int row, int col, XlsxCell c) {
  if (c.empty()) return;
  last_row_ = std::max(last_row_, row);
  cells_[{row, col}] = std::move(c);
}

void XlsxRange::clear_column(int col) {
  for (auto it = cells_.begin(); it != cells_.end();) {
    if (it->first.second == col) {
      std::fill(it->second.text.begin(), it->second.text.end(), '\0');
      it = cells_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string column_letters(int col) {
  std::string s;
  while (col > 0) {
    int r = (col - 1) % 26;
    s.insert(s.begin(), static_cast<char>('A' + r));
    col = (col - 1) / 26;
  }
  return s;
}

std::optional<XlsxCell::Day> serial_day(double serial, bool date1904) {
  if (!std::isfinite(serial)) return std::nullopt;
  double whole = std::floor(serial);
  if (date1904) {
    if (whole < 0 || whole > 2957003) return std::nullopt;
    return civil(days_from_civil(1904, 1, 1) + static_cast<long long>(whole));
  }
  if (whole < 1 || whole > 2958465) return std::nullopt;
  if (whole == 60) return XlsxCell::Day{1900, 2, 29};  // the day the 1900 system counts but never was
  if (whole < 60) return civil(days_from_civil(1899, 12, 31) + static_cast<long long>(whole));
  return civil(days_from_civil(1899, 12, 30) + static_cast<long long>(whole));
}

bool is_date_format(int id, std::string_view code) {
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58))
    return true;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      auto end = code.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is shown as it is
    } else if (c == '[') {
      auto end = code.find(']', i + 1);
      if (end == std::string_view::npos) return false;
      auto inner = code.substr(i + 1, end - i - 1);
      // Elapsed time ([h], [mm], [ss]) is a time; colours, conditions and locales are not.
      if (!inner.empty() && std::all_of(inner.begin(), inner.end(), [](char x) {
            char l = static_cast<char>(std::tolower(static_cast<unsigned char>(x)));
            return l == 'h' || l == 'm' || l == 's';
          }))
        return true;
      i = end;
    } else {
      char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's') return true;
    }
  }
  return false;
}

struct XlsxBook::Impl {
  std::string bytes;
  XlsxLimits lim;
  zip_t* za = nullptr;
  mutable std::uint64_t inflated = 0;
  bool date1904 = false;
  // The shared strings stay in their parsed part; only those that requested cells name are
  // ever turned into text (most belong to sheets this reader never opens).
  Xml sst;
  std::vector<pugi::xml_node> shared;
  std::vector<bool> date_xf;  // by cell style index
  struct Sheet {
    std::string name, part;
    bool visible;
  };
  std::vector<Sheet> sheets;  // in workbook order

  ~Impl() {
    if (za) zip_discard(za);
  }

  // The part's bytes, inflated within the caps; absent when the package has no such part.
  std::optional<std::string> part(const std::string& name) const {
    zip_int64_t idx = zip_name_locate(za, name.c_str(), ZIP_FL_NOCASE);
    if (idx < 0) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      fail(XLSX_BROKEN);
    if (st.size > lim.max_entry || inflated + st.size > lim.max_inflated) fail(XLSX_TOO_BIG);
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
    if (!zf) fail(XLSX_BROKEN);
    std::string out(static_cast<size_t>(st.size), '\0');
    size_t got = 0;
    bool bad = false, more = false;
    while (got < out.size()) {
      auto n = zip_fread(zf, out.data() + got, out.size() - got);
      if (n <= 0) {
        bad = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (!bad) {
      // The declared size is only a claim: a part that inflates beyond it is refused.
      char extra;
      auto n = zip_fread(zf, &extra, 1);
      if (n > 0) more = true;
      if (n < 0) bad = true;
    }
    zip_fclose(zf);
    if (more) fail(XLSX_TOO_BIG);
    if (bad) fail(XLSX_BROKEN);
    inflated += got;
    return out;
  }

  void parse_part(const std::string& name, Xml& x) const {
    auto p = part(name);
    if (!p) fail(XLSX_BROKEN);
    x.buf = std::move(*p);
    parse_into(x);
  }

  // The relationships stored at `path`, targets resolved against `base_dir`; empty when absent.
  std::map<std::string, Rel> rels_at(const std::string& path, const std::string& base_dir) const {
    std::map<std::string, Rel> out;
    auto p = part(path);
    if (!p) return out;
    Xml x;
    x.buf = std::move(*p);
    parse_into(x);
    for (auto r : x.doc.document_element().children()) {
      if (!is(r, "Relationship")) continue;
      const char* id = attr(r, "Id");
      const char* type = attr(r, "Type");
      const char* target = attr(r, "Target");
      const char* mode = attr(r, "TargetMode");
      if (!id || !target) continue;
      if (mode && std::string_view(mode) == "External") continue;  // never followed
      out[id] = {type ? type : "", resolve(base_dir, target)};
    }
    return out;
  }

  std::map<std::string, Rel> rels_of(const std::string& part_name) const {
    std::string dir = dir_of(part_name);
    return rels_at(dir + "_rels/" + part_name.substr(dir.size()) + ".rels", dir);
  }

  void open() {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) {
      zip_error_fini(&err);
      fail(XLSX_BROKEN);
    }
    za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    zip_error_fini(&err);
    if (!za) {
      zip_source_free(src);
      fail(XLSX_BROKEN);
    }
    zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0) fail(XLSX_BROKEN);
    if (static_cast<std::uint64_t>(n) > lim.max_entries) fail(XLSX_TOO_BIG);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        fail(XLSX_BROKEN);
      if (st.size > lim.max_entry) fail(XLSX_TOO_BIG);
      // No name of a sound package climbs out of it or starts at a root; none is ever a path here,
      // and one that would be is refused rather than passed over.
      const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (!name) fail(XLSX_BROKEN);
      std::string_view nm(name);
      if (nm.empty() || nm[0] == '/' || nm.find('\\') != std::string_view::npos || nm == ".." ||
          nm.substr(0, 3) == "../" || nm.find("/../") != std::string_view::npos || ends_with(nm, "/.."))
        fail(XLSX_OUTSIDE);
      total += st.size;
      if (total > lim.max_declared) fail(XLSX_TOO_BIG);
    }

    std::string wb_part = "xl/workbook.xml";
    for (const auto& [id, rel] : rels_at("_rels/.rels", ""))
      if (ends_with(rel.type, "/officeDocument")) wb_part = rel.target;
    Xml wb;
    parse_part(wb_part, wb);
    auto root = wb.doc.document_element();
    if (!is(root, "workbook")) fail(XLSX_BROKEN);
    if (auto pr = child(root, "workbookPr")) {
      const char* v = attr(pr, "date1904");
      date1904 = v && (std::string_view(v) == "1" || std::string_view(v) == "true");
    }
    auto rels = rels_of(wb_part);
    for (auto s : child(root, "sheets").children()) {
      if (!is(s, "sheet")) continue;
      const char* name = attr(s, "name");
      const char* rid = attr(s, "id", true);
      if (!name || !rid) continue;
      auto it = rels.find(rid);
      // Hand-made packages may leave a sheet's relationship untyped; any other type is no worksheet.
      if (it == rels.end() || !(it->second.type.empty() || ends_with(it->second.type, "/worksheet"))) continue;
      const char* state = attr(s, "state");
      sheets.push_back({name, it->second.target, !state || std::string_view(state) == "visible"});
    }
    for (const auto& [id, rel] : rels) {
      if (ends_with(rel.type, "/sharedStrings")) read_shared(rel.target);
      if (ends_with(rel.type, "/styles")) read_styles(rel.target);
    }
  }

  void read_shared(const std::string& name) {
    if (!shared.empty() || !sst.buf.empty()) return;  // one table only
    parse_part(name, sst);
    for (auto si : sst.doc.document_element().children())
      if (is(si, "si")) shared.push_back(si);
  }

  void read_styles(const std::string& name) {
    Xml x;
    parse_part(name, x);
    auto root = x.doc.document_element();
    std::map<int, std::string> codes;
    for (auto f : child(root, "numFmts").children()) {
      if (!is(f, "numFmt")) continue;
      const char* id = attr(f, "numFmtId");
      const char* code = attr(f, "formatCode");
      auto n = id ? parse_int(id) : std::nullopt;
      if (n && code) codes[static_cast<int>(*n)] = code;
    }
    for (auto xf : child(root, "cellXfs").children()) {
      if (!is(xf, "xf")) continue;
      const char* id = attr(xf, "numFmtId");
      auto n = id ? parse_int(id) : std::optional<long long>(0);
      int fid = n ? static_cast<int>(*n) : 0;
      auto it = codes.find(fid);
      date_xf.push_back(is_date_format(fid, it == codes.end() ? std::string_view() : std::string_view(it->second)));
    }
  }

  XlsxCell cell_of(const pugi::xml_node& c) const {
    XlsxCell out;
    std::string_view t = attr(c, "t") ? attr(c, "t") : "n";
    auto v = child(c, "v");
    std::string_view vt = v ? v.text().get() : "";
    auto bad = [&] {
      XlsxCell e;
      e.kind = XlsxCell::Kind::error;
      e.text = "#VALUE!";
      return e;
    };
    if (t == "inlineStr") {
      auto is_node = child(c, "is");
      if (!is_node) return out;
      out.kind = XlsxCell::Kind::text;
      out.text = rich_text(is_node);
      return out;
    }
    if (!v) return out;  // a formula without a cached result, or an empty styled cell
    if (t == "s") {
      auto idx = parse_int(vt);
      if (!idx || *idx < 0 || static_cast<size_t>(*idx) >= shared.size()) return bad();
      out.kind = XlsxCell::Kind::text;
      out.text = rich_text(shared[static_cast<size_t>(*idx)]);
    } else if (t == "str") {
      out.kind = XlsxCell::Kind::text;
      out.text = unescape(vt);
    } else if (t == "b") {
      if (vt != "0" && vt != "1") return bad();
      out.kind = XlsxCell::Kind::boolean;
      out.number = vt == "1" ? 1 : 0;
    } else if (t == "e") {
      out.kind = XlsxCell::Kind::error;
      out.text = std::string(vt);
    } else if (t == "d") {
      // An ISO date (a few writers store dates so): the day only.
      int y = 0, m = 0, d = 0;
      if (vt.size() < 10 || std::sscanf(std::string(vt.substr(0, 10)).c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3 ||
          m < 1 || m > 12 || d < 1 || d > 31)
        return bad();
      out.kind = XlsxCell::Kind::number;
      out.number = static_cast<double>(days_from_civil(y, m, d) - days_from_civil(1899, 12, 30));
      out.date = XlsxCell::Day{y, m, d};
    } else if (t == "n") {
      auto num = parse_double(vt);
      if (!num) return bad();
      out.kind = XlsxCell::Kind::number;
      out.number = *num;
      const char* s = attr(c, "s");
      auto si = s ? parse_int(s) : std::nullopt;
      if (si && *si >= 0 && static_cast<size_t>(*si) < date_xf.size() && date_xf[static_cast<size_t>(*si)])
        out.date = serial_day(*num, date1904);
    } else {
      return bad();
    }
    return out;
  }
};

XlsxBook::XlsxBook(std::string_view bytes, XlsxLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->bytes.assign(bytes.data(), bytes.size());
  impl_->lim = limits;
  impl_->open();
}

XlsxBook::~XlsxBook() = default;

bool XlsxBook::has_sheet(std::string_view name) const {
  return std::any_of(impl_->sheets.begin(), impl_->sheets.end(), [&](const auto& s) { return s.name == name; });
}

std::vector<XlsxSheetInfo> XlsxBook::sheets() const {
  std::vector<XlsxSheetInfo> out;
  for (const auto& s : impl_->sheets) out.push_back({s.name, s.visible});
  return out;
}

XlsxRange XlsxBook::read(std::string_view sheet, int first_row, int last_row, int first_col, int last_col) const {
  auto it = std::find_if(impl_->sheets.begin(), impl_->sheets.end(), [&](const auto& s) { return s.name == sheet; });
  if (it == impl_->sheets.end()) fail(XLSX_BROKEN);
  Xml x;
  impl_->parse_part(it->part, x);
  auto root = x.doc.document_element();
  if (!is(root, "worksheet")) fail(XLSX_BROKEN);
  XlsxRange out;
  int row = 0;
  for (auto r : child(root, "sheetData").children()) {
    if (!is(r, "row")) continue;
    const char* rr = attr(r, "r");
    auto rn = rr ? parse_int(rr) : std::optional<long long>(row + 1);
    if (!rn || *rn < 1 || *rn > 1048576) fail(XLSX_BROKEN);
    row = static_cast<int>(*rn);
    if (row < first_row || row > last_row) continue;
    int col = 0;
    for (auto c : r.children()) {
      if (!is(c, "c")) continue;
      const char* ref = attr(c, "r");
      if (ref) {
        auto [cc, cr] = parse_ref(ref);
        if (cc < 1 || (cr != 0 && cr != row)) fail(XLSX_BROKEN);
        col = cc;
      } else {
        ++col;
      }
      if (col < first_col || col > last_col) continue;
      out.put(row, col, impl_->cell_of(c));
    }
  }
  return out;
}

}  // namespace core
