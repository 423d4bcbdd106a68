/*
 * Builds workbook packages in memory from XML parts, opens them and checks what comes back: cell
 * kinds, values, dates, sheet lists, or the fixed sentence of an XlsxError. Workbook tests go the
 * same way: parts are assembled, edited as plain strings where a case needs odd markup, zipped,
 * opened, and then mostly read. An error may come at opening or at the read, and several tests
 * depend on which step raises it. Larger tests run a table of cases in a loop, with a trace naming
 * the case that failed. Cases share no book; the cases of the refusal test share one temporary
 * directory.
 */
#include "app/core/xlsx_read.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "app/core/text.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/xlsx_parts.hpp"

namespace {

using core::XlsxBook;
using core::XlsxCell;
using Kind = core::XlsxCell::Kind;
using sorimo_test::book_parts;
using sorimo_test::Parts;
using sorimo_test::zip_parts;

// Sends the package through a real file and back, so that the directory holds exactly one known
// file before the book is opened. The inner block ends the output stream, which flushes and closes
// it before the same path is opened for reading.
std::string bytes_through_disk(const std::string& bytes, const sorimo_test::TempDir& dir) {
  // The name is fixed, so each case overwrites the file of the one before and the directory count
  // stays at 1.
  auto path = dir / "book.xlsx";
  { std::ofstream(path, std::ios::binary) << bytes; }
  std::ifstream in(path, std::ios::binary);
  // Stream-buffer iterators take raw bytes and skip no white space, unlike formatted input; the
  // empty braces are the end-of-stream iterator.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(XlsxRead, CellsKeepTheirKindsCachedValuesAndDates) {
  // Row 2 writes 46023 twice, under style 1 and style 3, so a date on B2 and none on D2 can come
  // from the format alone, not from the value. Row 4 gathers values that need converting or cannot
  // be taken as written, and row 5 the _xHHHH_ escapes.
  std::map<int, std::string> rows{
      {1, sorimo_test::shared_cell("A1", 0) + sorimo_test::shared_cell("B1", 1) + sorimo_test::inline_cell("C1", " 科目 ") +
              sorimo_test::typed_cell("D1", "str", "計算した字")},
      {2, sorimo_test::num_cell("A2", "1234.5") + sorimo_test::num_cell("B2", "46023", 1) +
              sorimo_test::num_cell("C2", "46054", 2) + sorimo_test::num_cell("D2", "46023", 3)},
      {3, sorimo_test::typed_cell("A3", "b", "1") + sorimo_test::typed_cell("B3", "e", "#DIV/0!") +
              sorimo_test::formula_cell("C3", "SUM(A2:A2)", "") + sorimo_test::formula_cell("D3", "A2*2", "2469")},
      {4, sorimo_test::typed_cell("A4", "d", "2025-12-01T00:00:00") + sorimo_test::shared_cell("B4", 9) +
              sorimo_test::typed_cell("C4", "b", "yes") + sorimo_test::num_cell("D4", "1e999")},
      {5, sorimo_test::inline_cell("A5", "売上_x000D_\n小計") + sorimo_test::typed_cell("B5", "str", "a_x005F_x0041_b") +
              sorimo_test::inline_cell("C5", "_x12_")},
  };
  // The shared table has two entries, so A1 and B1 name valid indexes 0 and 1 while index 9 in B4
  // lies beyond it.
  XlsxBook wb(zip_parts(book_parts({{"表", sorimo_test::sheet_xml(rows)}}, {"原価", "x"})));
  // The range is larger than the filled block, so that (9, 9) shows how a cell absent from the
  // sheet reads.
  auto g = wb.read("表", 1, 10, 1, 10);

  // `number` is compared for numbers and booleans, `text` for text and errors; in other rows of
  // the table those fields are fillers. `kind` and the presence of `date` are checked for each
  // case.
  struct Case {
    int row, col;
    Kind kind;
    double number;
    std::string text;
    std::optional<std::array<int, 3>> date;
  };
  // Serials here are days: 46054 is 46023 + 31, which moves 1 January 2026 to 1 February, and the
  // ISO date in A4 comes back as the serial 45992, 31 days before 46023. Escapes are decoded in
  // one pass: in "a_x005F_x0041_b" the _x005F_ gives an underscore, and the "_x0041_" this forms
  // is left alone instead of turning into "A". "_x12_" has too few digits to be an escape.
  const std::vector<Case> cases{
      {1, 1, Kind::text, 0, "原価", {}},
      {1, 3, Kind::text, 0, " 科目 ", {}},  // white space kept as written
      {1, 4, Kind::text, 0, "計算した字", {}},
      {2, 1, Kind::number, 1234.5, "", {}},
      {2, 2, Kind::number, 46023, "", std::array{2026, 1, 1}},  // built-in day format
      {2, 3, Kind::number, 46054, "", std::array{2026, 2, 1}},  // custom format with date letters
      {2, 4, Kind::number, 46023, "", {}},                      // "0.00" is no date
      {3, 1, Kind::boolean, 1, "", {}},
      {3, 2, Kind::error, 0, "#DIV/0!", {}},
      {3, 3, Kind::empty, 0, "", {}},  // a formula without a cached result
      {3, 4, Kind::number, 2469, "", {}},
      {4, 1, Kind::number, 45992, "", std::array{2025, 12, 1}},
      {4, 2, Kind::error, 0, "#VALUE!", {}},  // a shared string index beyond the table
      {4, 3, Kind::error, 0, "#VALUE!", {}},
      {4, 4, Kind::error, 0, "#VALUE!", {}},  // an infinite number is no number
      {5, 1, Kind::text, 0, "売上\r\n小計", {}},  // escaped characters come back
      {5, 2, Kind::text, 0, "a_x0041_b", {}},
      {5, 3, Kind::text, 0, "_x12_", {}},
      {9, 9, Kind::empty, 0, "", {}},
  };
  for (const auto& c : cases) {
    // Labels a failure with the cell's reference, such as "C1" for row 1, column 3.
    SCOPED_TRACE(core::column_letters(c.col) + std::to_string(c.row));
    const auto& cell = g.at(c.row, c.col);
    EXPECT_EQ(cell.kind, c.kind);
    if (c.kind == Kind::number || c.kind == Kind::boolean) {
      EXPECT_DOUBLE_EQ(cell.number, c.number);
    }
    if (c.kind == Kind::text || c.kind == Kind::error) {
      EXPECT_EQ(cell.text, c.text);
    }
    // An assertion that ends the test, since the next step dereferences both optionals on the
    // strength of c.date alone.
    ASSERT_EQ(cell.date.has_value(), c.date.has_value());
    if (c.date) {
      // The extra parentheses keep the commas inside the braces from being taken as separators of
      // macro arguments.
      EXPECT_EQ((std::array{cell.date->y, cell.date->m, cell.date->d}), *c.date);
    }
  }
  EXPECT_EQ(g.at(1, 2).text, "x");
}

TEST(XlsxRead, PhoneticRunsAreLeftOutOfSharedStrings) {
  // The cell names index 0 and so follows whatever string the replaced part below puts there.
  auto parts = book_parts({{"S", sorimo_test::sheet_xml({{1, sorimo_test::shared_cell("A1", 0)}})}});
  sorimo_test::replace_part(parts, "xl/sharedStrings.xml",
                            "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><r><t>山田</t></r>"
                            "<r><t>商店</t></r><rPh sb=\"0\" eb=\"2\"><t>ヤマダ</t></rPh></si></sst>");
  XlsxBook wb(zip_parts(parts));
  // The two runs are joined in order; had the phonetic run been counted, the text would end in
  // ヤマダ.
  EXPECT_EQ(wb.read("S", 1, 1, 1, 1).at(1, 1).text, "山田商店");
}

TEST(XlsxRead, DatesFollowTheWorkbooksDateSystem) {
  auto parts = book_parts({{"S", sorimo_test::sheet_xml({{1, sorimo_test::num_cell("A1", "44561", 1)}})}});
  // The binding is by reference, so the insertion changes the part that is zipped below.
  for (auto& [name, body] : parts)
    if (name == "xl/workbook.xml") body.insert(body.find("<sheets>"), "<workbookPr date1904=\"1\"/>");
  XlsxBook wb(zip_parts(parts));
  auto d = wb.read("S", 1, 1, 1, 1).at(1, 1).date;
  ASSERT_TRUE(d.has_value());
  // 44561 + 1462 = 46023, the serial that stands for this same day in the 1900 system.
  EXPECT_EQ((std::array{d->y, d->m, d->d}), (std::array{2026, 1, 1}));  // 1,462 days after the 1900 system
}

TEST(XlsxRead, OnlyTheRequestedRangeIsReturned) {
  // Rows and cells without a reference follow the one before them.
  std::string xml = sorimo_test::sheet_xml({{1, sorimo_test::num_cell("A1", "1") + "<c><v>2</v></c><c><v>3</v></c>"},
                                            {5, sorimo_test::num_cell("B5", "5")},
                                            {50, sorimo_test::num_cell("A50", "50")}});
  // This row has no number and follows row 50, so it is row 51, and its cell without a reference
  // starts at column A.
  xml.insert(xml.find("</sheetData>"), "<row><c><v>51</v></c></row>");
  XlsxBook wb(zip_parts(book_parts({{"S", xml}})));
  // Cuts off both column A and row 50. B1 and C1 have no reference of their own and get their
  // columns by counting on from A1, which shows that cells outside the range still move the
  // position.
  auto g = wb.read("S", 1, 10, 2, 3);
  EXPECT_TRUE(g.at(1, 1).empty());
  EXPECT_DOUBLE_EQ(g.at(1, 2).number, 2);
  EXPECT_DOUBLE_EQ(g.at(1, 3).number, 3);
  // Row 5 counts through B5; A50 lies outside the range and does not raise the result.
  EXPECT_EQ(g.last_row(), 5);
  // 1048576 is Excel's last row, so the range covers a whole column; asking for it must work on a
  // sheet with few rows.
  auto all = wb.read("S", 1, 1048576, 1, 1);
  EXPECT_DOUBLE_EQ(all.at(51, 1).number, 51);
  EXPECT_EQ(all.last_row(), 51);
  EXPECT_TRUE(wb.has_sheet("S"));
  EXPECT_FALSE(wb.has_sheet("s"));
}

// Sheets come in workbook order with whether each is shown; an untyped relationship still names a
// worksheet, a chart sheet is no worksheet.
TEST(XlsxRead, SheetsAreListedInWorkbookOrderWithTheirVisibility) {
  // All sheets share this body, so A1 reads 1 wherever a listed sheet resolves to its part.
  const std::string one = sorimo_test::sheet_xml({{1, sorimo_test::num_cell("A1", "1")}});
  const std::string R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  struct Case {
    std::string name;
    std::vector<sorimo_test::SheetSpec> sheets;
    // Changes the relationships part in place before zipping; null when the case needs no change.
    std::function<void(std::string&)> edit_rels;
    std::vector<core::XlsxSheetInfo> want;
  };
  const std::vector<Case> cases{
      {"hidden and shown", {{"Z", one, true}, {"A", one}, {"M", one, true}}, nullptr,
       {{"Z", false}, {"A", true}, {"M", false}}},
      {"untyped relationship",
       {{"S", one}, {"T", one}},
       [&](std::string& rels) {
         // The search text includes the target, so it finds the second sheet's relationship and
         // not the first one's. The erased length stops after the Type attribute and its space,
         // which leaves Target in place.
         auto at = rels.find("Type=\"" + R + "worksheet\" Target=\"worksheets/sheet2.xml\"");
         rels.erase(at, ("Type=\"" + R + "worksheet\" ").size());
       },
       {{"S", true}, {"T", true}}},
      {"chart sheet",
       {{"S", one}, {"C", one}},
       [&](std::string& rels) {
         // Swaps the relationship type alone; the part it points at still holds worksheet XML, so
         // the type has to be what keeps "C" off the list.
         auto at = rels.find(R + "worksheet\" Target=\"worksheets/sheet2.xml\"");
         rels.replace(at, (R + "worksheet").size(), R + "chartsheet");
       },
       {{"S", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = book_parts(c.sheets);
    // The null check matters because calling an empty std::function throws.
    for (auto& [name, body] : parts)
      if (name == "xl/_rels/workbook.xml.rels" && c.edit_rels) c.edit_rels(body);
    XlsxBook wb(zip_parts(parts));
    EXPECT_EQ(wb.sheets(), c.want);
    // A listed sheet must also be readable, which for the untyped case proves that its
    // relationship was resolved.
    for (const auto& s : c.want) EXPECT_DOUBLE_EQ(wb.read(s.name, 1, 1, 1, 1).at(1, 1).number, 1);
  }
}

TEST(XlsxRead, DateFormatsAreToldFromNumberFormats) {
  // The first row has ids with an empty code, so the id alone decides; with 164 the code decides.
  // A plain search for date letters would go wrong on several codes: the d of [Red], the quoted
  // "d", the escaped \d and the E of an exponent are no dates, while [h] is a bracket that does
  // count.
  const std::vector<std::tuple<int, std::string, bool>> cases{
      {14, "", true},         {22, "", true},          {31, "", true},  {57, "", true},
      {0, "General", false},  {2, "0.00", false},      {164, "yyyy/mm", true},
      {164, "0.00", false},   {164, "#,##0\"d\"", false},  // date letters inside quotes
      {164, "[Red]0.00", false}, {164, "0\\d", false},  {164, "[h]:mm", true},
      {164, "[$-411]ggge\"年\"m\"月\"d\"日\"", true}, {164, "0.00E+00", false}, {164, "", false},
  };
  for (const auto& [id, code, want] : cases) {
    SCOPED_TRACE(std::to_string(id) + " " + code);
    EXPECT_EQ(core::is_date_format(id, code), want);
  }
}

TEST(XlsxRead, SerialDaysFollowBothDateSystems) {
  // 59 and 61 stand on either side of serial 60, Excel's 29 February 1900, a day that did not
  // exist; the day count has to skip it. The fraction of 45658.75 is a time of day and is dropped.
  // Serial 0 is a day in the 1904 system, but 0.5 gives none in the 1900 system. 3e6 lies past
  // Excel's last day, 31 December 9999.
  const std::vector<std::tuple<double, bool, std::optional<std::array<int, 3>>>> cases{
      {1, false, std::array{1900, 1, 1}},     {59, false, std::array{1900, 2, 28}},
      {61, false, std::array{1900, 3, 1}},    {45658.75, false, std::array{2025, 1, 1}},
      {46388, false, std::array{2027, 1, 1}}, {0, true, std::array{1904, 1, 1}},
      {0.5, false, std::nullopt},             {-3, false, std::nullopt},
      {3e6, false, std::nullopt},
  };
  for (const auto& [serial, d1904, want] : cases) {
    SCOPED_TRACE(serial);
    auto got = core::serial_day(serial, d1904);
    // Ends the test on a mismatch, so that `got` is not dereferenced while empty.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ((std::array{got->y, got->m, got->d}), *want);
    }
  }
}

// Sets the uncompressed size that both headers of `entry` declare.
void forge_size(std::string& zip, const std::string& entry, uint32_t size) {
  // Walks over each occurrence of a header signature and compares the file name stored in it
  // before writing. The offsets count from the signature, since the two kinds of header place the
  // same fields differently.
  auto patch = [&](const std::string& sig, size_t size_at, size_t name_len_at, size_t name_at) {
    for (size_t p = zip.find(sig); p != std::string::npos; p = zip.find(sig, p + 1)) {
      // ZIP stores the length as two bytes, low byte first. The casts to unsigned char keep a byte
      // of 0x80 or more from being sign-extended and spoiling the upper bits.
      uint16_t len = static_cast<uint16_t>(static_cast<unsigned char>(zip[p + name_len_at]) |
                                           static_cast<unsigned char>(zip[p + name_len_at + 1]) << 8);
      if (zip.compare(p + name_at, len, entry) != 0) continue;
      // Copies four bytes in the machine's own order, which matches ZIP's on a little-endian host.
      std::memcpy(&zip[p + size_at], &size, 4);
    }
  };
  // The local header and then the central directory entry. Both get the same size, so comparing
  // the two headers reveals nothing and the false size shows up in inflation.
  patch(std::string("PK\x03\x04", 4), 22, 26, 30);
  patch(std::string("PK\x01\x02", 4), 24, 28, 46);
}

TEST(XlsxRead, HostilePackagesAreRefusedWithAFixedSentence) {
  const std::string sheet = sorimo_test::sheet_xml({{1, sorimo_test::num_cell("A1", "1")}});
  // Gives each case a fresh set of parts, so one case's edits cannot leak into the next.
  auto base = [&] { return book_parts({{"S", sheet}}); };
  // Entity b would expand to 6 × 10 = 60 characters, far below the size caps, so a refusal has to
  // come from the DOCTYPE itself.
  const std::string dtd =
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>";
  // The package is made by a function, so large ones, such as the 101 MiB part, exist just while
  // their own case runs. `error` is the exact sentence expected.
  struct Case {
    std::string name;
    std::function<std::string()> bytes;
    std::string_view error;
    bool on_read = false;  // the workbook opens; reading the sheet fails
    core::XlsxLimits limits{};
  };
  // Cases without on_read must fail in the constructor; the others concern the sheet's own part or
  // name, which matter once it is read. The big media part belongs to no sheet and is still
  // refused at opening. Cutting the archive in half loses the central directory, which sits at its
  // end.
  const std::vector<Case> cases{
      {"not a zip", [] { return std::string("PK\x03\x04 not really", 16); }, core::XLSX_BROKEN},
      {"cut short", [&] { auto z = zip_parts(base()); return z.substr(0, z.size() / 2); }, core::XLSX_BROKEN},
      {"no workbook part", [&] { auto p = base(); sorimo_test::remove_part(p, "xl/workbook.xml"); return zip_parts(p); },
       core::XLSX_BROKEN},
      {"broken workbook XML",
       [&] { auto p = base(); sorimo_test::replace_part(p, "xl/workbook.xml", "<workbook><sheets>"); return zip_parts(p); },
       core::XLSX_BROKEN},
      {"entity expansion in shared strings",
       [&] {
         auto p = base();
         sorimo_test::replace_part(p, "xl/sharedStrings.xml", dtd + "<sst><si><t>&b;</t></si></sst>");
         return zip_parts(p);
       },
       core::XLSX_DTD},
      {"external entity in the workbook",
       [&] {
         auto p = base();
         sorimo_test::replace_part(p, "xl/workbook.xml",
                                   "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                                   "<workbook><sheets/></workbook>");
         return zip_parts(p);
       },
       core::XLSX_DTD},
      {"DTD in the sheet",
       [&] { return zip_parts(book_parts({{"S", dtd + sheet.substr(sheet.find("<worksheet"))}})); }, core::XLSX_DTD, true},
      {"broken sheet XML", [&] { return zip_parts(book_parts({{"S", "<worksheet><sheetData><row>"}})); },
       core::XLSX_BROKEN, true},
      {"sheet target above the package",
       [&] {
         // From xl/ the target climbs one level above the root. The part added next lies where a
         // resolver that drops the surplus ".." would look, so such a resolver would find a valid
         // sheet and the case would fail.
         auto p = book_parts({{"S", "", false, "../../etc/x.xml"}});
         p.emplace_back("etc/x.xml", sheet);
         return zip_parts(p);
       },
       core::XLSX_OUTSIDE},
      {"absolute sheet target climbing out", [&] { return zip_parts(book_parts({{"S", "", false, "/../x.xml"}})); },
       core::XLSX_OUTSIDE},
      {"entry climbing out of the package",
       [&] { auto p = base(); p.emplace_back("../sorimo_escape_probe", "hello"); return zip_parts(p); }, core::XLSX_OUTSIDE},
      {"part inflating beyond the cap",
       [&] { auto p = base(); p.emplace_back("xl/media/big.bin", std::string(101u << 20, '\0')); return zip_parts(p); },
       core::XLSX_TOO_BIG},
      {"sheet inflating beyond its declared size",
       [&] {
         std::string big = sheet;
         // Pads the sheet with 1 MiB of white space, which is valid XML, so size is the one thing
         // wrong with it; the headers are then made to declare 200 bytes.
         big.insert(big.find("</worksheet>"), std::string(1u << 20, ' '));
         auto z = zip_parts(book_parts({{"S", big}}));
         forge_size(z, "xl/worksheets/sheet1.xml", 200);
         return z;
       },
       core::XLSX_TOO_BIG, true},
      {"too many entries",
       [&] {
         auto p = base();
         // Twenty extra entries on top of the workbook's own parts exceed the cap of 20.
         for (int i = 0; i < 20; ++i) p.emplace_back("xl/media/" + std::to_string(i), "x");
         return zip_parts(p);
       },
       core::XLSX_TOO_BIG, false, core::XlsxLimits{.max_entries = 20}},
      {"the parts read together beyond the total",
       [&] { return zip_parts(book_parts({{"S", sheet + std::string(4000, ' ')}})); }, core::XLSX_TOO_BIG, true,
       core::XlsxLimits{.max_inflated = 3000}},
      {"missing sheet", [&] { return zip_parts(base()); }, core::XLSX_BROKEN, true},
  };
  sorimo_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = bytes_through_disk(c.bytes(), dir);
    try {
      XlsxBook wb(bytes, c.limits);
      // Reached when the constructor did not throw, which is right just for cases that fail on
      // read.
      ASSERT_TRUE(c.on_read) << "opened";
      wb.read(c.name == "missing sheet" ? "nope" : "S", 1, 10, 1, 10);
      // Runs when the read succeeded as well; it records the failure and lets the remaining cases
      // go on.
      ADD_FAILURE() << "read";
    } catch (const core::XlsxError& e) {
      // The std::string makes this a comparison of characters instead of two pointers.
      EXPECT_EQ(e.what(), std::string(c.error));
    }
    // Nothing of the package ever reaches the disk.
    size_t n = 0;
    for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(dir.path())) ++n;
    // The one file is book.xlsx, written by bytes_through_disk.
    EXPECT_EQ(n, 1u);
    // The "../" entry would land in the parent directory if it were unpacked relative to this one.
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "sorimo_escape_probe"));
  }
}

TEST(XlsxRead, ExternalTargetsAreNeverFollowedAndSheetsResolveInsideThePackage) {
  // The leading slash starts at the package root, and removing the dot segments gives
  // xl/worksheets/one.xml, the part added below.
  auto parts = book_parts({{"S", "", false, "/xl/data/../worksheets/./one.xml"}});
  parts.emplace_back("xl/worksheets/one.xml", sorimo_test::sheet_xml({{1, sorimo_test::num_cell("A1", "7")}}));
  std::string rels = parts[3].second;
  // The index depends on the order in which book_parts lists its parts; this stops the test if
  // that order changes, before the edit goes into some other part.
  ASSERT_EQ(parts[3].first, "xl/_rels/workbook.xml.rels");
  // No sheet uses rX. Its presence must neither stop the workbook from opening nor disturb the
  // sheet's own relationship.
  rels.insert(rels.find("</Relationships>"),
              "<Relationship Id=\"rX\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
              "externalLink\" Target=\"file:///C:/secret.xlsx\" TargetMode=\"External\"/>");
  parts[3].second = rels;
  XlsxBook wb(zip_parts(parts));
  EXPECT_DOUBLE_EQ(wb.read("S", 1, 1, 1, 1).at(1, 1).number, 7);
}

}  // namespace

namespace {

// Repeats a unit of any byte length: "あ" is 3 bytes in UTF-8, so 32,767 of them take 98,301 bytes.
std::string repeated(std::string_view unit, size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace

TEST(XlsxRead, ACellHoldsAtMostExcelsCharactersAndLongerTextIsRefused) {
  const size_t cap = core::XLSX_CELL_CHARS;
  struct Case {
    std::string name;
    std::string cell;                    // the markup of A1
    std::vector<std::string> shared;     // the shared strings
    bool refused;
  };
  // The pairs at and past the cap show what is counted: characters, not bytes, and after escapes
  // are decoded, since 32,767 times "_x000D_" is 229,369 bytes of markup but fits. Runs count
  // together, so a full run plus one letter is refused. The limit covers shared, inline, formula
  // and error text alike.
  const std::vector<Case> cases{
      {"shared string at the cap", sorimo_test::shared_cell("A1", 0), {std::string(cap, 'a')}, false},
      {"shared string past the cap", sorimo_test::shared_cell("A1", 0), {std::string(cap + 1, 'a')}, true},
      {"wide characters at the cap", sorimo_test::shared_cell("A1", 0), {repeated("あ", cap)}, false},
      {"wide characters past the cap", sorimo_test::shared_cell("A1", 0), {repeated("あ", cap + 1)}, true},
      {"escapes at the cap", sorimo_test::inline_cell("A1", repeated("_x000D_", cap)), {}, false},
      {"escapes past the cap", sorimo_test::inline_cell("A1", repeated("_x000D_", cap + 1)), {}, true},
      {"inline string past the cap", sorimo_test::inline_cell("A1", std::string(cap + 1, 'b')), {}, true},
      {"formula text past the cap", sorimo_test::typed_cell("A1", "str", std::string(cap + 1, 'c')), {}, true},
      {"error text past the cap", sorimo_test::typed_cell("A1", "e", std::string(cap + 1, 'd')), {}, true},
      {"runs past the cap together",
       "<c r=\"A1\" t=\"inlineStr\"><is><r><t>" + std::string(cap, 'e') + "</t></r><r><t>f</t></r></is></c>", {}, true},
      {"an 8 MB string", sorimo_test::shared_cell("A1", 0), {std::string(8u << 20, 'g')}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands outside the try, so an over-long shared string must not stop the workbook from
    // opening; the refusal is expected when a cell that names it is read.
    XlsxBook wb(zip_parts(book_parts({{"S", sorimo_test::sheet_xml({{1, c.cell}})}}, c.shared)));
    try {
      auto g = wb.read("S", 1, 1, 1, 1);
      EXPECT_FALSE(c.refused);
      // Counts code points, because size() of the UTF-8 text would give three times as much for
      // "あ".
      EXPECT_LE(core::code_points(g.at(1, 1).text).size(), cap);
    } catch (const core::XlsxError& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.what(), std::string(core::XLSX_TEXT_TOO_LONG));
    }
  }
}

TEST(XlsxRead, CellsNamingOneSharedStringHoldOneCopyAgainstTheTextBudget) {
  // 2 000 cells name one 30 000-character string: 60 MB as copies, 30 KB as one.
  std::map<int, std::string> rows;
  for (int r = 1; r <= 1000; ++r)
    rows[r] = sorimo_test::shared_cell("A" + std::to_string(r), 0) + sorimo_test::shared_cell("B" + std::to_string(r), 0);
  const std::string one(30000, 'x');
  const auto bytes = zip_parts(book_parts({{"S", sorimo_test::sheet_xml(rows)}}, {one, "y"}));
  // The budget is 1,048,576 bytes, which 35 separate copies of the string would already exceed.
  XlsxBook wb(bytes, core::XlsxLimits{.max_text = 1u << 20});
  auto g = wb.read("S", 1, 1000, 1, 2);
  EXPECT_EQ(g.last_row(), 1000);
  EXPECT_EQ(g.at(1000, 2).text, one);
  // Equal addresses prove that the cells share one string; equal text alone would also hold for
  // copies.
  EXPECT_EQ(&g.at(1, 1).text.str(), &g.at(1000, 2).text.str());

  // Distinct text beyond the budget is refused; the budget spans the reads of one book.
  std::map<int, std::string> inl;
  // Inline strings are charged per cell even when their text is the same: 40 × 30,000 = 1,200,000,
  // and the 35th cell passes the budget at 1,050,000.
  for (int r = 1; r <= 40; ++r) inl[r] = sorimo_test::inline_cell("A" + std::to_string(r), std::string(30000, 'z'));
  XlsxBook big(zip_parts(book_parts({{"S", sorimo_test::sheet_xml(inl)}})), core::XlsxLimits{.max_text = 1u << 20});
  EXPECT_THROW(
      {
        try {
          big.read("S", 1, 40, 1, 1);
        } catch (const core::XlsxError& e) {
          EXPECT_EQ(e.what(), std::string(core::XLSX_TOO_BIG));
          // Thrown again so that the outer check sees the exception's type after the sentence has
          // been compared.
          throw;
        }
      },
      core::XlsxError);
  // Each read takes 600,000 and would fit alone; the second brings the book's total to 1,200,000,
  // over 1,000,000. The first result is discarded at once, and its text still counts.
  XlsxBook twice(zip_parts(book_parts({{"S", sorimo_test::sheet_xml(inl)}})), core::XlsxLimits{.max_text = 1000000});
  EXPECT_NO_THROW(twice.read("S", 1, 20, 1, 1));
  EXPECT_THROW(twice.read("S", 21, 40, 1, 1), core::XlsxError);
}

TEST(XlsxRead, RowsAreFoundWhateverTheSheetsMarkupAroundThem) {
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  struct Case {
    std::string name;
    std::string sheet;
    std::map<std::pair<int, int>, double> want;  // (row, col) -> number; others empty
    bool broken = false;
  };
  // The prefixed case binds x to a namespace that is not the spreadsheet one, so elements are
  // matched by local name. In the case with A2 written twice, the later value 3 wins. The broken
  // cases have to be refused as a whole, even where some rows before the fault could be read.
  const std::vector<Case> cases{
      {"prefixed names",
       "<x:worksheet xmlns:x=\"urn:x\"><x:sheetData><x:row r=\"2\"><x:c r=\"B2\"><x:v>5</x:v></x:c></x:row>"
       "</x:sheetData></x:worksheet>",
       {{{2, 2}, 5}}},
      {"\">\" and \"/>\" inside attribute values, an empty row",
       "<worksheet " + ns + "><sheetData><row r=\"1\" x=\"a>b/>\"/><row r=\"3\" y='/>'><c r=\"A3\"><v>7</v></c></row>"
       "</sheetData></worksheet>",
       {{{3, 1}, 7}}},
      {"a comment and a CDATA section that look like an end",
       "<worksheet " + ns + "><sheetData><!-- </row></sheetData> --><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>"
       "<![CDATA[</row>]]></t></is></c><c r=\"B1\"><v>1</v></c></row></sheetData></worksheet>",
       {{{1, 2}, 1}}},
      {"rows out of order and a cell written twice",
       "<worksheet " + ns + "><sheetData><row r=\"4\"><c r=\"A4\"><v>4</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v>"
       "</c><c r=\"A2\"><v>3</v></c></row></sheetData></worksheet>",
       {{{4, 1}, 4}, {{2, 1}, 3}}},
      {"rows outside sheetData are no cells",
       "<worksheet " + ns + "><sheetPr><row r=\"1\"><c r=\"A1\"><v>9</v></c></row></sheetPr><sheetData/></worksheet>",
       {}},
      {"tags that do not nest", "<worksheet " + ns + "><sheetData><row r=\"1\"><c r=\"A1\"></row></c></sheetData></worksheet>",
       {}, true},
      {"a second root", "<worksheet " + ns + "><sheetData/></worksheet><worksheet/>", {}, true},
      {"an unclosed attribute", "<worksheet " + ns + "><sheetData><row r=\"1></row></sheetData></worksheet>", {}, true},
      {"no worksheet", "<chartsheet " + ns + "><sheetData/></chartsheet>", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening is outside the try, so even a broken sheet must leave the workbook itself readable.
    XlsxBook wb(zip_parts(book_parts({{"S", c.sheet}})));
    try {
      auto g = wb.read("S", 1, 10, 1, 10);
      EXPECT_FALSE(c.broken);
      for (int r = 1; r <= 10; ++r)
        for (int col = 1; col <= 10; ++col) {
          auto it = c.want.find({r, col});
          const auto& cell = g.at(r, col);
          // Lets a text cell that `want` does not list pass here; A1 of the CDATA case is compared
          // on its own after the loops.
          if (it == c.want.end() && cell.kind == Kind::text) continue;  // the CDATA text
          EXPECT_EQ(cell.kind, it == c.want.end() ? Kind::empty : Kind::number) << r << "," << col;
          if (it != c.want.end()) {
            EXPECT_DOUBLE_EQ(cell.number, it->second);
          }
        }
      // The characters "</row>" must come back as cell text and not end the row; B1 after it is
      // found through `want`.
      if (c.name.starts_with("a comment")) {
        EXPECT_EQ(g.at(1, 1).text, "</row>");
      }
    } catch (const core::XlsxError& e) {
      EXPECT_TRUE(c.broken) << e.what();
      EXPECT_EQ(e.what(), std::string(core::XLSX_BROKEN));
    }
  }
}

TEST(XlsxRead, PartsInUtf16AreReadLikeUtf8) {
  // Adding a zero byte after each character is correct UTF-16 for ASCII input, which is what this
  // test passes in.
  auto utf16 = [](const std::string& ascii) {  // little-endian with its byte-order mark
    std::string out("\xFF\xFE", 2);
    for (char ch : ascii) {
      out += ch;
      out += '\0';
    }
    return out;
  };
  std::string sheet = sorimo_test::sheet_xml({{1, sorimo_test::shared_cell("A1", 0) + sorimo_test::num_cell("B1", "12")}});
  // The declared encoding has to agree with the bytes, so it is changed while the sheet is still
  // plain ASCII.
  sheet.replace(sheet.find("UTF-8"), 5, "UTF-16");
  auto parts = book_parts({{"S", utf16(sheet)}}, {"abc"});
  std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><sst><si><t>a&amp;b</t></si></sst>";
  // Replaces the string "abc", so a match on "a&b" shows that the UTF-16 table was read and its
  // entity decoded. The workbook part is left as book_parts made it, so encodings are settled part
  // by part.
  sorimo_test::replace_part(parts, "xl/sharedStrings.xml", utf16(sst));
  XlsxBook wb(zip_parts(parts));
  auto g = wb.read("S", 1, 1, 1, 2);
  EXPECT_EQ(g.at(1, 1).text, "a&b");
  EXPECT_DOUBLE_EQ(g.at(1, 2).number, 12);
}
