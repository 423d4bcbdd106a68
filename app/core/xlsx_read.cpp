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
std::string_view local(std::string_view n) {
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

// Writes a parsed document back as UTF-8 text.
struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Whether the part is UTF-8 text (what every spreadsheet program writes): no byte-order mark of
// another encoding, no declaration naming another one.
bool is_utf8_text(std::string_view b) {
  if (b.size() >= 2 && (b[0] == '\0' || b[1] == '\0')) return false;  // UTF-16 or UTF-32
  if (b.size() >= 2 && (static_cast<unsigned char>(b[0]) == 0xFE || static_cast<unsigned char>(b[0]) == 0xFF))
    return false;
  if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  if (b.substr(0, 5) != "<?xml") return true;
  auto end = b.find("?>");
  if (end == std::string_view::npos) return false;
  auto decl = b.substr(0, end);
  auto at = decl.find("encoding");
  if (at == std::string_view::npos) return true;
  auto q = decl.find_first_of("\"'", at);
  if (q == std::string_view::npos) return false;
  auto close = decl.find(decl[q], q + 1);
  if (close == std::string_view::npos) return false;
  std::string name(decl.substr(q + 1, close - q - 1));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "utf-8" || name == "utf8";
}

// A part as UTF-8 text, refused when it has a DTD; a part in another encoding is parsed whole
// once and written back as UTF-8.
std::string utf8_part(std::string buf) {
  if (is_utf8_text(buf)) {
    if (contains_nocase(buf, "<!DOCTYPE") || contains_nocase(buf, "<!ENTITY")) fail(XLSX_DTD);
    return buf;
  }
  Xml x;
  x.buf = std::move(buf);
  parse_into(x);
  StringWriter w;
  x.doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(w.out);
}

// One tag of a document: its extent and its qualified name.
struct Tag {
  enum class Kind { open, close, empty } kind = Kind::open;
  std::string_view name;
  size_t begin = 0, end = 0;
};

// The next tag at or after `pos`, past text, comments, CDATA sections and processing
// instructions; false at the end of the document.
bool next_tag(std::string_view doc, size_t& pos, Tag& t) {
  auto skip_to = [&](size_t from, std::string_view close) {
    auto at = doc.find(close, from);
    if (at == std::string_view::npos) fail(XLSX_BROKEN);
    return at + close.size();
  };
  while (true) {
    auto lt = doc.find('<', pos);
    if (lt == std::string_view::npos) return false;
    auto rest = doc.substr(lt);
    if (rest.substr(0, 4) == "<!--") {
      pos = skip_to(lt + 4, "-->");
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      pos = skip_to(lt + 9, "]]>");
    } else if (rest.substr(0, 2) == "<?") {
      pos = skip_to(lt + 2, "?>");
    } else if (rest.substr(0, 2) == "<!") {
      fail(XLSX_DTD);
    } else {
      t.begin = lt;
      size_t i = lt + 1;
      t.kind = Tag::Kind::open;
      if (i < doc.size() && doc[i] == '/') {
        t.kind = Tag::Kind::close;
        ++i;
      }
      size_t name_at = i;
      while (i < doc.size() && doc[i] != '>' && doc[i] != '/' && doc[i] != ' ' && doc[i] != '\t' && doc[i] != '\r' &&
             doc[i] != '\n')
        ++i;
      t.name = doc.substr(name_at, i - name_at);
      if (t.name.empty()) fail(XLSX_BROKEN);
      // Attribute values may hold ">" and "/": quoted text is passed over whole.
      while (i < doc.size() && doc[i] != '>') {
        if (doc[i] == '"' || doc[i] == '\'') {
          auto close = doc.find(doc[i], i + 1);
          if (close == std::string_view::npos) fail(XLSX_BROKEN);
          i = close;
        }
        ++i;
      }
      if (i >= doc.size()) fail(XLSX_BROKEN);
      if (doc[i - 1] == '/' && t.kind == Tag::Kind::open) t.kind = Tag::Kind::empty;
      t.end = i + 1;
      pos = t.end;
      return true;
    }
  }
}

// The extents of the elements named `name` (without prefix) that are children of the element
// at `path` (local names from the root down; "" matches any), in document order. The whole
// document's tags are checked to nest; the root's local name is answered.
template <class F>
std::string_view each_child(std::string_view doc, const std::vector<std::string_view>& path, std::string_view name, F&& f) {
  std::vector<std::string_view> open;
  size_t matched = 0;  // the leading elements of `open` that follow `path`
  size_t pos = 0, start = 0;
  bool inside = false, done = false;
  std::string_view root;
  Tag t;
  while (next_tag(doc, pos, t)) {
    if (t.kind == Tag::Kind::close) {
      if (open.empty() || open.back() != t.name) fail(XLSX_BROKEN);
      open.pop_back();
      matched = std::min(matched, open.size());
      if (inside && open.size() == path.size()) {
        f(doc.substr(start, t.end - start));
        inside = false;
      }
      if (open.empty()) done = true;
      continue;
    }
    if (open.empty()) {
      if (done) fail(XLSX_BROKEN);  // a second root
      root = local(t.name);
    }
    const size_t depth = open.size();
    bool here = matched == depth && depth == path.size() && !inside;
    if (here && local(t.name) == name) {
      if (t.kind == Tag::Kind::empty) {
        f(doc.substr(t.begin, t.end - t.begin));
      } else {
        inside = true;
        start = t.begin;
      }
    }
    if (t.kind == Tag::Kind::open) {
      if (matched == depth && depth < path.size() &&
          (path[depth].empty() || local(t.name) == path[depth]))
        ++matched;
      open.push_back(t.name);
    } else if (depth == 0) {
      done = true;
    }
  }
  if (!open.empty() || !done) fail(XLSX_BROKEN);
  return root;
}

// One element's markup parsed on its own.
pugi::xml_node parse_fragment(pugi::xml_document& doc, std::string_view markup) {
  auto res = doc.load_buffer(markup.data(), markup.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                             pugi::encoding_utf8);
  if (!res) fail(XLSX_BROKEN);
  return doc.document_element();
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

// Refuses a text of more characters than one cell holds.
void check_cell_chars(std::string_view s) {
  if (s.size() <= XLSX_CELL_CHARS) return;
  size_t chars = 0;
  for (char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars > XLSX_CELL_CHARS) fail(XLSX_TEXT_TOO_LONG);
}

// A cell's text as written, with its escapes turned back and its length checked. An escape
// takes at most 7 bytes a character: a text far beyond that is refused before it is copied.
std::string cell_chars(std::string_view raw) {
  if (raw.size() > 7 * XLSX_CELL_CHARS) fail(XLSX_TEXT_TOO_LONG);
  std::string s = unescape(raw);
  check_cell_chars(s);
  return s;
}

// Text of an <si> or <is> element: its own <t> and the <t> of its runs; phonetic runs left out.
std::string rich_text(const pugi::xml_node& n) {
  std::vector<std::string_view> parts;
  size_t size = 0;
  auto add = [&](const pugi::xml_node& t) {
    parts.emplace_back(t.text().get());
    size += parts.back().size();
    if (size > 7 * XLSX_CELL_CHARS) fail(XLSX_TEXT_TOO_LONG);
  };
  for (auto c : n.children()) {
    if (is(c, "t")) {
      add(c);
    } else if (is(c, "r")) {
      for (auto t : c.children())
        if (is(t, "t")) add(t);
    }
  }
  if (parts.size() == 1) return cell_chars(parts.front());
  std::string s;
  s.reserve(size);
  for (auto p : parts) s += p;
  return cell_chars(s);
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

const std::string& XlsxText::none() {
  static const std::string empty;
  return empty;
}

void XlsxText::wipe() {
  if (s_ && s_.use_count() == 1) std::fill(s_->begin(), s_->end(), '\0');
  s_.reset();
}

std::ostream& operator<<(std::ostream& os, const XlsxText& t) { return os << t.str(); }

namespace {
bool key_less(const std::pair<std::pair<int, int>, XlsxCell>& e, const std::pair<int, int>& k) { return e.first < k; }
}  // namespace

const XlsxCell& XlsxRange::at(int row, int col) const {
  const std::pair<int, int> k{row, col};
  auto it = std::lower_bound(cells_.begin(), cells_.end(), k, key_less);
  return it == cells_.end() || it->first != k ? EMPTY_CELL : it->second;
}

void XlsxRange::put(int row, int col, XlsxCell c) {
  if (c.empty()) return;
  last_row_ = std::max(last_row_, row);
  const std::pair<int, int> k{row, col};
  if (cells_.empty() || cells_.back().first < k) {
    cells_.emplace_back(k, std::move(c));
    return;
  }
  auto it = std::lower_bound(cells_.begin(), cells_.end(), k, key_less);
  if (it != cells_.end() && it->first == k)
    it->second = std::move(c);
  else
    cells_.emplace(it, k, std::move(c));
}

void XlsxRange::clear_column(int col) {
  for (auto& [k, c] : cells_)
    if (k.second == col) c.text.wipe();
  std::erase_if(cells_, [&](const auto& e) { return e.first.second == col; });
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
  // The shared strings stay in their part's text, each known by its extent there; only those
  // that requested cells name are ever parsed and turned into text (most belong to sheets this
  // reader never opens).
  std::string sst;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> shared;  // offset and length in `sst`
  mutable std::uint64_t text_held = 0;  // text the cells of all reads hold
  // The shared strings one read has turned into text, by index: each is made once.
  using Made = std::vector<std::shared_ptr<std::string>>;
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
    if (!shared.empty() || !sst.empty()) return;  // one table only
    auto p = part(name);
    if (!p) fail(XLSX_BROKEN);
    sst = utf8_part(std::move(*p));
    each_child(sst, {""}, "si", [&](std::string_view si) {
      shared.emplace_back(static_cast<std::uint32_t>(si.data() - sst.data()), static_cast<std::uint32_t>(si.size()));
    });
  }

  // Counts text a read hands out against the budget.
  void hold(size_t bytes) const {
    text_held += bytes;
    if (text_held > lim.max_text) fail(XLSX_TOO_BIG);
  }

  std::shared_ptr<std::string> shared_text(size_t idx, Made& made) const {
    if (made.empty()) made.resize(shared.size());
    auto& s = made[idx];
    if (!s) {
      pugi::xml_document frag;
      auto [off, len] = shared[idx];
      s = std::make_shared<std::string>(rich_text(parse_fragment(frag, std::string_view(sst).substr(off, len))));
      hold(s->size());
    }
    return s;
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

  XlsxCell cell_of(const pugi::xml_node& c, Made& made) const {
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
      hold(out.text.str().size());
      return out;
    }
    if (!v) return out;  // a formula without a cached result, or an empty styled cell
    if (t == "s") {
      auto idx = parse_int(vt);
      if (!idx || *idx < 0 || static_cast<size_t>(*idx) >= shared.size()) return bad();
      out.kind = XlsxCell::Kind::text;
      out.text = XlsxText(shared_text(static_cast<size_t>(*idx), made));
    } else if (t == "str") {
      out.kind = XlsxCell::Kind::text;
      out.text = cell_chars(vt);
      hold(out.text.str().size());
    } else if (t == "b") {
      if (vt != "0" && vt != "1") return bad();
      out.kind = XlsxCell::Kind::boolean;
      out.number = vt == "1" ? 1 : 0;
    } else if (t == "e") {
      out.kind = XlsxCell::Kind::error;
      if (vt.size() > XLSX_CELL_CHARS) fail(XLSX_TEXT_TOO_LONG);
      out.text = std::string(vt);
      hold(vt.size());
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
  auto p = impl_->part(it->part);
  if (!p) fail(XLSX_BROKEN);
  // The rows are found in the sheet's text and parsed one at a time: the sheet is never held as
  // a whole parsed document, only the cells asked for are kept.
  const std::string sheet_xml = utf8_part(std::move(*p));
  XlsxRange out;
  Impl::Made made;
  pugi::xml_document frag;
  int row = 0;
  auto root = each_child(sheet_xml, {"worksheet", "sheetData"}, "row", [&](std::string_view markup) {
    auto r = parse_fragment(frag, markup);
    const char* rr = attr(r, "r");
    auto rn = rr ? parse_int(rr) : std::optional<long long>(row + 1);
    if (!rn || *rn < 1 || *rn > 1048576) fail(XLSX_BROKEN);
    row = static_cast<int>(*rn);
    if (row < first_row || row > last_row) return;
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
      out.put(row, col, impl_->cell_of(c, made));
    }
  });
  if (root != "worksheet") fail(XLSX_BROKEN);
  return out;
}

}  // namespace core
