// Workbooks assembled in tests from small XML parts, so that every cached value, cell type, style
// and hostile detail of the package is under the test's control. The ZIP is built with libzip.
#pragma once

#include <zip.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sorimo_test {

using Parts = std::vector<std::pair<std::string, std::string>>;  // entry name -> content, in order

// The parts zipped into the bytes of one archive (deflated unless `store`).
inline std::string zip_parts(const Parts& parts, bool store = false) {
  zip_error_t err;
  zip_error_init(&err);
  // The archive is written to this growing memory buffer instead of a file; it starts empty, and
  // ZIP_TRUNCATE below has libzip ignore any earlier content.
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open_from_source");
  // The open archive owns `out` and drops its reference in zip_close. This extra reference keeps
  // the buffer alive so that the finished bytes can be read afterwards; zip_source_free below
  // gives it back.
  zip_source_keep(out);
  for (const auto& [name, body] : parts) {
    // The source points at the caller's bytes without copying them (last argument 0). They are
    // read only in zip_close, so `parts` must stay unchanged until then.
    zip_source_t* s = zip_source_buffer(za, body.data(), body.size(), 0);
    // With ZIP_FL_OVERWRITE a name that occurs twice in `parts` ends up as one entry with the
    // later content. Once added, the source belongs to the archive.
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) throw std::runtime_error("zip_file_add " + name);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
  }
  // Compression and writing happen here, so `out` has nothing to read before this call succeeds.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  zip_source_open(out);
  // The length comes from seeking to the end and asking for the position; the seek back to 0 is
  // needed, or the read would start behind the last byte.
  zip_source_seek(out, 0, SEEK_END);
  auto size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

// Every entry of an archive with its inflated content, in directory order.
inline Parts unzip_parts(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The archive reads straight from `bytes`, which is neither copied nor freed here.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (!za) throw std::runtime_error("unzip_parts");
  Parts out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // `st.size` is the uncompressed length, so the string has its final size before zip_fread
    // fills it.
    std::string body(static_cast<size_t>(st.size), '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, body.data(), body.size());
    zip_fclose(f);
    // `st.name` points into memory of the archive; the pair stores its own copy, which stays valid
    // after zip_discard.
    out.emplace_back(st.name, std::move(body));
  }
  zip_discard(za);
  return out;
}

// Goes through the input once, so the ampersands it inserts are not escaped again. Single quotes
// stay as they are, so a result used as an attribute value must stand in double quotes. UTF-8 text
// passes unchanged.
inline std::string xml_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '"') o += "&quot;";
    else o += c;
  }
  return o;
}

// Cell markup: <c r="D2"><v>..</v></c> and its kinds.
inline std::string num_cell(const std::string& ref, const std::string& v, int style = 0) {
  // `v` goes in unescaped, so a test can place any text there as the cached value. Style 0 writes
  // no style attribute, which means the default format.
  return "<c r=\"" + ref + "\"" + (style ? " s=\"" + std::to_string(style) + "\"" : "") + "><v>" + v + "</v></c>";
}
inline std::string inline_cell(const std::string& ref, const std::string& text) {
  // The text lies in the cell itself, without the shared string table; the space attribute keeps
  // leading and trailing blanks.
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + xml_escape(text) + "</t></is></c>";
}
inline std::string shared_cell(const std::string& ref, int index) {
  // `index` counts from 0 in the `shared` list given to book_parts. It is not checked, so it may
  // also point past the end.
  return "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>";
}
inline std::string typed_cell(const std::string& ref, const std::string& t, const std::string& v) {
  return "<c r=\"" + ref + "\" t=\"" + t + "\"><v>" + xml_escape(v) + "</v></c>";
}
// A formula cell with its cached result, or without one when `cached` is empty.
inline std::string formula_cell(const std::string& ref, const std::string& f, const std::string& cached) {
  // The formula is escaped but `cached` is not. No cell type is written, so the cached result
  // counts as a number.
  return "<c r=\"" + ref + "\"><f>" + xml_escape(f) + "</f>" + (cached.empty() ? "" : "<v>" + cached + "</v>") + "</c>";
}

// A worksheet of rows: row number -> the cells' markup.
inline std::string sheet_xml(const std::map<int, std::string>& rows) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheetData>";
  // The map yields ascending row numbers, and numbers left out become gaps: keys 1 and 5 give just
  // those two rows.
  for (const auto& [r, cells] : rows) s += "<row r=\"" + std::to_string(r) + "\">" + cells + "</row>";
  return s + "</sheetData></worksheet>";
}

// One sheet for book_parts. With `target` set, only the relationship is written and `xml` goes
// unused; the test adds the part itself if there is to be one.
struct SheetSpec {
  SheetSpec(std::string n, std::string x, bool h = false, std::string t = {})
      : name(std::move(n)), xml(std::move(x)), hidden(h), target(std::move(t)) {}
  std::string name, xml;
  bool hidden = false;
  std::string target;  // the relationship target; "worksheets/sheetN.xml" when empty
};

// The parts of a whole workbook: content types, relationships, workbook, styles (style 1 is the
// built-in day format 14, style 2 the custom format `custom_date`, style 3 a plain "0.00") and
// shared strings.
inline Parts book_parts(const std::vector<SheetSpec>& sheets, const std::vector<std::string>& shared = {},
                        const std::string& custom_date = "yyyy\"年\"m\"月\"") {
  Parts p;
  p.emplace_back("[Content_Types].xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
                 "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" "
                 "ContentType=\"application/xml\"/></Types>");
  p.emplace_back("_rels/.rels",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                 "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
                 "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                 "Target=\"xl/workbook.xml\"/></Relationships>");
  std::string wb =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  const std::string R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  for (size_t i = 0; i < sheets.size(); ++i) {
    // The position gives the sheet id, the relationship id and the default file name: the second
    // sheet has 2, rId2 and sheet2.xml, even if the first has its own target.
    std::string n = std::to_string(i + 1);
    // Targets are relative to the xl folder, where the workbook lies, so the default matches the
    // entry added below under xl/worksheets.
    std::string target = sheets[i].target.empty() ? "worksheets/sheet" + n + ".xml" : sheets[i].target;
    wb += "<sheet name=\"" + xml_escape(sheets[i].name) + "\" sheetId=\"" + n + "\"" +
          (sheets[i].hidden ? " state=\"hidden\"" : "") + " r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + R + "worksheet\" Target=\"" + xml_escape(target) + "\"/>";
    if (sheets[i].target.empty()) p.emplace_back("xl/worksheets/sheet" + n + ".xml", sheets[i].xml);
  }
  wb += "</sheets></workbook>";
  rels += "<Relationship Id=\"rS\" Type=\"" + R + "styles\" Target=\"styles.xml\"/>";
  rels += "<Relationship Id=\"rT\" Type=\"" + R + "sharedStrings\" Target=\"sharedStrings.xml\"/>";
  rels += "</Relationships>";
  p.emplace_back("xl/workbook.xml", wb);
  p.emplace_back("xl/_rels/workbook.xml.rels", rels);
  // A cell's style number is a position in cellXfs, counted from 0: style 2 picks the third entry,
  // whose format id 164 leads to `custom_date`. The counts are fixed text and must change along
  // with the lists.
  p.emplace_back("xl/styles.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><styleSheet "
                 "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><numFmts count=\"2\">"
                 "<numFmt numFmtId=\"164\" formatCode=\"" +
                     xml_escape(custom_date) +
                     "\"/><numFmt numFmtId=\"165\" formatCode=\"0.00\"/></numFmts><cellXfs count=\"4\">"
                     "<xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"165\"/></cellXfs>"
                     "</styleSheet>");
  std::string sst =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  // The order of `shared` gives the indexes that shared_cell uses. With an empty list the part is
  // still written, as the relationships name it in any case.
  for (const auto& s : shared) sst += "<si><t xml:space=\"preserve\">" + xml_escape(s) + "</t></si>";
  p.emplace_back("xl/sharedStrings.xml", sst + "</sst>");
  return p;
}

// Changes the first entry of that name in place, keeping its position in the archive; an unknown
// name is appended.
inline void replace_part(Parts& parts, const std::string& name, const std::string& body) {
  for (auto& [n, b] : parts)
    if (n == name) {
      b = body;
      return;
    }
  parts.emplace_back(name, body);
}

inline void remove_part(Parts& parts, const std::string& name) {
  // Drops every entry of that name and does nothing if there is none. Relationships that point to
  // the part remain, which gives a workbook with a dangling target.
  std::erase_if(parts, [&](const auto& p) { return p.first == name; });
}

}  // namespace sorimo_test
