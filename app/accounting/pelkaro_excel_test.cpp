/*
 * Checks the workbook reader and the merge, for the most part from end to end: a fake workbook is
 * built from a Spec, in some tests unzipped, edited and zipped again, and its bytes go to
 * read_book with a fixed date. Refusals, problems and notes are mostly compared as whole
 * sentences, so a change of wording in the reader has to be made here too. Two planted texts,
 * MARKER and the digits 9876, are searched for in what comes back. check_layout, month_of,
 * version_of and merge_books are also called directly with values made by hand.
 */
#include "app/accounting/pelkaro_excel.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <variant>

#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "tests/support/test_env.hpp"
#include "tests/fakes/excel_book.hpp"
#include "tests/support/memory_bound.hpp"
#include "tests/support/xlsx_parts.hpp"

namespace {

using accounting::Book;
using accounting::LedgerValues;
using accounting::read_book;

// Makes 2026-06 the current month, so a 26.05 column can be read and a 26.06 column is passed
// over.
constexpr std::string_view TODAY = "2026-06-15";
// Stands in a hidden sheet and outside the read ranges: it must never come out of the reader.
constexpr const char* MARKER = fakes::EXCEL_MARKER;
// Goes into B37 where a test writes the ledger cell by cell. It has to begin with 末尾が, or the
// layout check would refuse the book.
constexpr const char* BANK = fakes::EXCEL_BANK;

int row_of(std::string_view id) { return accounting::ROW_BY_ID.at(id).row; }

using Date = fakes::XDate;
using XVal = fakes::XVal;
using Col = fakes::ExcelCol;
using Spec = fakes::ExcelSpec;
// These three are function pointers, so a call through them has to give each argument; default
// arguments do not carry over.
constexpr auto base_values = fakes::excel_base_values;
constexpr auto month = fakes::excel_month;
constexpr auto cost_rows = fakes::excel_cost_rows;

// Returns the bytes of the workbook, not its path, ready for read_book or unzip_parts.
std::string write_book(const sorimo_test::TempDir& dir, const Spec& s) { return fakes::excel_book(dir.path(), s); }

// Every text the reader gives back, for the privacy checks.
std::string all_text(const Book& b) {
  // Leaves out the name, which the caller gave, the hash and the numeric values.
  std::string s = b.kind + b.version.value_or("");
  for (const auto& [ym, n] : b.notes)
    for (const auto& x : n) s += ym + x;
  for (const auto& c : b.costs) s += c.sku + c.name.value_or("");
  for (const auto& x : b.cost_skips) s += x;
  for (const auto& x : b.problems) s += x;
  for (const auto& [ym, v] : b.months) s += ym;
  return s;
}

// Turns the outcome of f into one string: the UserError's sentence, "read" when nothing was
// thrown, or a text starting with "other: ". The prefix keeps a different exception type from
// passing as the expected refusal, even with the same message.
std::string excel_refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::UserError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "read";
}

// One row of the table is one way a workbook can be unusable. Each must end in a UserError with
// exactly its sentence.
TEST(PelkaroExcel, UnreadableWorkbooksAreRefusedWholeWithTheirSentence) {
  sorimo_test::TempDir dir;
  // A readable book with both sheets, from which several cases are made by a single edit. The last
  // field of the Spec is 0 here; the inserted-row case sets it to 5.
  const std::string good = write_book(dir, {true, {month(26.01, base_values())}, cost_rows({}), 0});
  // Unzips the good book, runs `edit` on the part of that name and zips it again. A name that
  // matches no part would leave the book readable, and the case would then fail with "read".
  auto with_part = [&](const std::string& name, const std::function<std::string(std::string)>& edit) {
    auto parts = sorimo_test::unzip_parts(good);
    for (auto& [n, b] : parts)
      if (n == name) b = edit(b);
    return sorimo_test::zip_parts(parts);
  };
  // Eight signature bytes and 504 zeros make 512 bytes. read_book decides on the first four, so
  // the rest need not form a real file.
  std::string ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  ole += std::string(504, '\0');
  const std::string layout37 =
      "『経費内訳』の 37行目の見出しが Excel版ぺるかろ（Ver.25.12.06 以降）の形と違います（あるはずの見出し：末尾が… / "
      "入金額）。行を足したり消したりしていないか確かめてください";
  const std::string layout5 =
      "『経費内訳』の 5行目の見出しが Excel版ぺるかろ（Ver.25.12.06 以降）の形と違います（あるはずの見出し：粗利 / 原価計 / "
      "原価（税込））。行を足したり消したりしていないか確かめてください";
  // Each entry holds a label, the bytes and the expected sentence. The edits that insert do so
  // where find points: if the text were not there, insert would throw instead of quietly leaving
  // the part as it was.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"encrypted or .xls", ole, std::string(accounting::EXCEL_OLE)},
      {"a CSV", "sku,品名,原価\nA,x,1\n", std::string(accounting::EXCEL_NOT_ZIP)},
      {"empty", "", std::string(accounting::EXCEL_NOT_ZIP)},
      {"a ZIP without a workbook", sorimo_test::zip_parts({{"a.txt", "x"}}), std::string(accounting::EXCEL_UNOPENABLE)},
      {"cut short", good.substr(0, good.size() - 200), std::string(accounting::EXCEL_UNOPENABLE)},
      {"a DTD in the ledger",
       with_part("xl/worksheets/sheet1.xml",
                 [](std::string b) { return b.insert(b.find("<worksheet"), "<!DOCTYPE w [<!ENTITY e \"x\">]>"); }),
       std::string(accounting::EXCEL_UNOPENABLE)},
      {"an inflation bomb",
       [&] {
         auto parts = sorimo_test::unzip_parts(good);
         // 125,829,120 equal letters shrink to very little in the ZIP. The book is refused for
         // them although the reader takes nothing from an image.
         parts.emplace_back("xl/media/image1.png", std::string(120u << 20, 'A'));
         return sorimo_test::zip_parts(parts);
       }(),
       std::string(accounting::EXCEL_UNOPENABLE)},
      {"an entry named ../x",
       [&] {
         auto parts = sorimo_test::unzip_parts(good);
         parts.emplace_back("../x", "x");
         return sorimo_test::zip_parts(parts);
       }(),
       std::string(accounting::EXCEL_UNOPENABLE)},
      {"a shared string longer than a cell holds",
       with_part("xl/sharedStrings.xml",
                 [](std::string b) { return b.insert(b.find("末尾が9876"), std::string(core::XLSX_CELL_CHARS, 'x')); }),
       std::string(core::XLSX_TEXT_TOO_LONG)},
      {"neither sheet",
       sorimo_test::zip_parts(sorimo_test::book_parts({{"Sheet1", sorimo_test::sheet_xml({})}})),
       std::string(accounting::EXCEL_NO_SHEETS)},
      {"an inserted row", write_book(dir, {true, {month(26.01, base_values())}, std::nullopt, 5}), layout5},
      {"row 37 B not beginning 末尾が",
       with_part("xl/sharedStrings.xml",
                 [](std::string b) { return std::regex_replace(b, std::regex("末尾が9876"), "口座9876"); }),
       layout37},
      {"a cost-only book with a foreign heading",
       write_book(dir, {false, {}, std::vector<std::array<XVal, 3>>{{std::string("品番"), std::string("名前"), 5.0}}, 0}),
       "『原価マスタ』の見出しが Excel版ぺるかろの形（sku／品名／原価（税込））と違います（1行目：A 『品番』・B 『名前』・C 『5』）"},
      {"a cost-only book with an empty sheet", write_book(dir, {false, {}, std::vector<std::array<XVal, 3>>{}, 0}),
       "『原価マスタ』が空です"},
  };
  for (const auto& [what, bytes, want] : cases) {
    SCOPED_TRACE(what);
    // The init-capture gives the structured binding a name of its own, which also works with
    // compilers that cannot capture one directly.
    auto got = excel_refusal([&bytes = bytes] { read_book(bytes, "x.xlsx", TODAY); });
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.find("9876"), std::string::npos);  // the bank digits never leave the reader
  }
  // The unedited book is read, so the refusals of its edited copies come from the edits.
  EXPECT_EQ(excel_refusal([&] { read_book(good, "x.xlsx", TODAY); }), "read");
}

TEST(PelkaroExcel, LayoutComparesWithoutWhiteSpace) {
  auto rows = [] {
    std::vector<std::array<std::string, 3>> r;
    for (const auto& t : accounting::TEMPLATE) r.push_back({std::string(t.a), std::string(t.b), std::string(t.c)});
    // Index 36 is row 37. The template holds just the beginning of that cell, so the digits show
    // that a longer text is accepted.
    r[36][1] = "末尾が1234";
    return r;
  };
  using Edit = std::function<void(std::vector<std::array<std::string, 3>>&)>;
  // The edits use indexes from 0 while the last field is the sheet row from 1: r[34] is row 35.
  // Cutting the list to 40 rows makes row 41 the first to differ, as the missing rows read as
  // empty.
  const std::vector<std::tuple<std::string, Edit, std::optional<int>>> cases{
      {"as written", [](auto&) {}, std::nullopt},
      {"ideographic and plain blanks", [](auto& r) { r[3][2] = " 売上\u3000小計 "; r[0][0] = "科 目"; }, std::nullopt},
      {"a heading removed", [](auto& r) { r[34][0] = ""; }, 35},
      {"an empty cell filled", [](auto& r) { r[7][2] = "メモ"; }, 8},
      {"fewer rows", [](auto& r) { r.resize(40); }, 41},
  };
  for (const auto& [what, edit, bad_row] : cases) {
    SCOPED_TRACE(what);
    auto r = rows();
    edit(r);
    auto got = accounting::check_layout(r);
    ASSERT_EQ(got.has_value(), bad_row.has_value()) << got.value_or("");
    if (bad_row) {
      // The text before the number matters: without it, row 8 would also be found in a sentence
      // about row 38.
      EXPECT_NE(got->find("の " + std::to_string(*bad_row) + "行目の見出し"), std::string::npos) << *got;
    }
  }
  auto r = rows();
  r[34][0] = "";
  // Row 35 has a heading in column A alone, so the sentence lists that one without a slash.
  EXPECT_NE(accounting::check_layout(r)->find("（あるはずの見出し：営業利益（Amazon内））"), std::string::npos);
}

TEST(PelkaroExcel, MonthHeadingsReadInTheEditionsForms) {
  auto num = [](double x) { core::XlsxCell c; c.kind = core::XlsxCell::Kind::number; c.number = x; return c; };
  auto text = [](std::string t) { core::XlsxCell c; c.kind = core::XlsxCell::Kind::text; c.text = std::move(t); return c; };
  // The date decides, not the number: 46000 by itself would give month 0 and be refused.
  auto date = [&](int y, int m, int d) { auto c = num(46000); c.date = core::XlsxCell::Day{y, m, d}; return c; };
  core::XlsxCell boolean;
  boolean.kind = core::XlsxCell::Kind::boolean;
  const std::string FORM(accounting::NOT_A_MONTH_FORM);
  // The third field is the month, "" for an empty cell, or "!" and the sentence when month_of
  // throws. 26.1 and 26.01 stand side by side because a number cell has no trailing zero to tell
  // October from January.
  const std::vector<std::tuple<std::string, core::XlsxCell, std::string>> cases{
      {"empty", core::XlsxCell{}, ""},
      {"blank text", text(" \u3000"), ""},
      {"26.1 is October", num(26.1), "2026-10"},
      {"26.01 is January", num(26.01), "2026-01"},
      {"26.12", num(26.12), "2026-12"},
      {"a date", date(2025, 11, 30), "2025-11"},
      {"text 26.03", text(" 26.03 "), "2026-03"},
      {"text 2026/03", text("2026/03"), "!" + FORM},
      {"text 26.3", text("26.3"), "!" + FORM},
      {"text month 13", text("26.13"), "!" + FORM},
      {"number month 0", num(26.0), "!" + FORM},
      {"number month 13", num(26.13), "!" + FORM},
      {"true/false", boolean, "!" + std::string(accounting::NOT_A_MONTH)},
  };
  for (const auto& [what, cell, want] : cases) {
    SCOPED_TRACE(what);
    std::string got;
    try {
      got = accounting::month_of(cell).value_or("");
    } catch (const core::UserError& e) {
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, want);
  }
}

// One ledger with its twelve month columns filled, so that each way of passing over a column and
// each kind of note shows up beside months that are read normally.
TEST(PelkaroExcel, EachMonthColumnIsReadOrPassedOverWithItsReason) {
  sorimo_test::TempDir dir;
  auto v = base_values();
  // Works on a copy of the base values, so one column's changes do not reach the others.
  auto with = [&](std::initializer_list<std::pair<const std::string, double>> extra) {
    auto x = v;
    for (const auto& [k, y] : extra) x[k] = y;
    return x;
  };
  // Shares its month with column E, but that heading, "2026/03", is refused before the month is
  // claimed. Column K is therefore reported for its unreadable cell and not as a duplicate.
  Col unreadable = month(26.03, v);
  unreadable.cells[row_of("r09")] = std::string("4,900円");
  Col empty_head = month(std::monostate{}, v);
  // A heading over empty cells: the month is known, but there is nothing to read.
  Col no_values{26.02, {}, std::nullopt};
  Col stock_zero = month(26.05, with({{"r41", 0}, {"r42", 0}, {"r43", 0}}));
  // 25.1 means October 2025. r42 is left out on purpose to show that a blank stock row stays
  // absent while its neighbours are stored.
  Col stock_count = month(25.1, with({{"r41", 5}, {"r43", 20000}, {"r08", -120}}));
  // The subtotals saved in the workbook are separate from the values, so changing r35 afterwards
  // makes the sheet disagree with its own rows.
  Col bad_subtotal = month(std::string("25.11"), v);
  (*bad_subtotal.cached)["r35"] = 1234;
  Col card = month(Date{2026, 4, 1}, with({{"r18", 1000}}));
  // Twelve entries fill columns D to O, the whole range from FIRST_MONTH_COL to LEDGER_MAX_COL.
  // Seven of them end as problems and five as months.
  Spec s{true,
         {month(26.01, with({{"r02", 123456.5}})),  // D
          month(std::string("2026/03"), v),         // E
          empty_head,                               // F
          month(26.01, v),                          // G
          month(26.06, v),                          // H: this month
          month(14.12, v),                          // I
          no_values,                                // J
          unreadable,                               // K
          card,                                     // L
          stock_zero,                               // M
          stock_count,                              // N
          bad_subtotal},                            // O
         std::nullopt,
         0};
  Book b = read_book(write_book(dir, s), "ぺるかろ Ver.25.12.06.xlsm", TODAY);

  EXPECT_EQ(b.kind, "year");
  EXPECT_EQ(b.version, "25.12.06");
  // The sentences follow the columns from left to right, E to K, so the order is part of the
  // expectation.
  EXPECT_EQ(b.problems, (std::vector<std::string>{
                            "経費内訳の1行目（E列）の見出しを月として読めません（26.03 の形にしてください）",
                            "経費内訳の F列は見出しが空なのに値があります（読みません）",
                            "経費内訳に 2026-01 の列が2つあります（D列とG列）",
                            "経費内訳の 2026-06 は今月以降なので読みません（月が終わってから）",
                            "経費内訳の I列の見出し 14.12 は月として読めません",
                            "経費内訳の 2026-02 は値が空なので読みません",
                            "経費内訳の 2026-03 に数として読めないセルがあります（この月は読みません）",
                        }));
  std::vector<std::string> months;
  for (const auto& [ym, x] : b.months) months.push_back(ym);
  EXPECT_EQ(months, (std::vector<std::string>{"2025-10", "2025-11", "2026-01", "2026-04", "2026-05"}));

  const auto& jan = b.months.at("2026-01");
  EXPECT_EQ(jan.size(), 39u);  // every row id but the stock rows
  EXPECT_DOUBLE_EQ(jan.at("r02"), 123456.5);
  // Compared with apply_formulas on the same input, so the test does not repeat the formulas as
  // fixed numbers.
  EXPECT_DOUBLE_EQ(jan.at("r35"), accounting::apply_formulas(with({{"r02", 123456.5}})).at("r35"));
  // A month with nothing to note has no entry at all, not an empty list.
  EXPECT_EQ(b.notes.count("2026-01"), 0u);
  EXPECT_EQ(b.excel_sub.at("2026-01").size(), accounting::CHECK_ROWS.size());

  const auto& apr = b.months.at("2026-04");
  EXPECT_DOUBLE_EQ(apr.at("r18"), -1000);
  // Comes to -23900. Had the card amount kept its positive sign, it would be -21900.
  EXPECT_DOUBLE_EQ(apr.at("r19"), -4900 - 15000 - 3000 - 1000);
  EXPECT_EQ(b.notes.at("2026-04"),
            std::vector<std::string>{"行18（クレジットカード決済分）が正の数だったので、費用（負）に直しました"});

  EXPECT_EQ(b.months.at("2026-05").count("r41"), 0u);  // all-zero stock is no stock
  const auto& oct = b.months.at("2025-10");
  EXPECT_DOUBLE_EQ(oct.at("r41"), 5);
  EXPECT_EQ(oct.count("r42"), 0u);
  EXPECT_DOUBLE_EQ(oct.at("r43"), 20000);
  EXPECT_DOUBLE_EQ(oct.at("r34"), 500 - 120);
  // Row 34 of the workbook (without row 8) agrees with row 33: no subtotal note, only row 8's.
  EXPECT_EQ(b.notes.at("2025-10"),
            std::vector<std::string>{"行8（預り金）に値があります。年の切り替えで前年の値が残っていることがあります（アプリでは雑の小計に入れます）"});
  EXPECT_EQ(b.notes.at("2025-11"),
            std::vector<std::string>{fmt::format("Excelの小計と合いません（行35：Excel 1,234／計算 {}）",
                                                 core::with_commas(static_cast<long long>(
                                                     core::round_half_up(b.months.at("2025-11").at("r35")))))});
  EXPECT_EQ(all_text(b).find(MARKER), std::string::npos);
  EXPECT_EQ(all_text(b).find("9876"), std::string::npos);
}

// Covers a workbook that holds formulas but not their last results.
TEST(PelkaroExcel, MonthsWithoutCachedSubtotalsAreComputedAndNoted) {
  sorimo_test::TempDir dir;
  auto bytes = write_book(dir, {true, {month(26.01, base_values())}, std::nullopt, 0});
  // The pattern below removes a value only where it directly follows a formula, so typed amounts
  // stay and just the results vanish.
  auto parts = sorimo_test::unzip_parts(bytes);
  for (auto& [n, b] : parts)  // as a writer that keeps no results saves them
    if (n == "xl/worksheets/sheet1.xml") b = std::regex_replace(b, std::regex("(</f>)<v>[^<]*</v>"), "$1");
  Book b = read_book(sorimo_test::zip_parts(parts), "x.xlsx", TODAY);
  EXPECT_EQ(b.notes.at("2026-01"), std::vector<std::string>{std::string(accounting::NO_SUBTOTALS)});
  // The entry is there but empty, so at() does not throw.
  EXPECT_TRUE(b.excel_sub.at("2026-01").empty());
  EXPECT_DOUBLE_EQ(b.months.at("2026-01").at("r35"), accounting::apply_formulas(base_values()).at("r35"));
}

// Uses a real spreadsheet library as the writer, to show that the reader does not depend on how
// the fake builder lays out its XML.
TEST(PelkaroExcel, AWorkbookSavedByAnotherWriterIsComputedFromItsKeyRows) {
  // openpyxl keeps formulas without results and writes dates in a format of its own.
  sorimo_test::TempDir dir;
  // A list of cells, each a pair of reference and value, covering the 43 template rows. Empty
  // headings are not written, as a missing cell reads as empty.
  nlohmann::json ledger = nlohmann::json::array();
  for (int r = 1; r <= 43; ++r) {
    const auto& t = accounting::TEMPLATE[static_cast<size_t>(r - 1)];
    auto ref = [&](char col) { return std::string(1, col) + std::to_string(r); };
    if (!t.a.empty()) ledger.push_back({ref('A'), std::string(t.a)});
    if (r == accounting::BANK_ROW) {
      ledger.push_back({ref('B'), BANK});
    } else if (!t.b.empty()) {
      ledger.push_back({ref('B'), std::string(t.b)});
    }
    if (!t.c.empty()) ledger.push_back({ref('C'), std::string(t.c)});
  }
  // The two heading forms are tried at once: a real date for 2025-09 and the number 25.1 for
  // 2025-10.
  ledger.push_back({"D1", {{"date", "2025-09-01"}}});
  ledger.push_back({"E1", 25.1});
  for (const auto& [id, x] : base_values()) {
    for (const char* col : {"D", "E"}) ledger.push_back({col + std::to_string(row_of(id)), x});
  }
  // What these formulas add up does not matter, since no result is saved with them. The cells then
  // read as blank, and that leads to the NO_SUBTOTALS note.
  for (auto id : accounting::CHECK_ROWS) {
    for (const char* col : {"D", "E"})
      ledger.push_back({col + std::to_string(row_of(id)), fmt::format("={}2+{}3", col, col)});
  }
  using J = nlohmann::json;
  // J::array is spelled out because the JSON library turns a braced list of pairs that each start
  // with a string into an object, and the list of cells would be lost.
  J costs = J::array({J::array({"A1", "SKU"}), J::array({"B1", "品名"}), J::array({"C1", "原価（税込）"}),
                      J::array({"A2", "Z-9"}), J::array({"C2", 640})});
  J hidden = J::array({J::array({"A1", MARKER})});
  nlohmann::json spec = {{"sheets",
                          {{{"name", accounting::LEDGER_SHEET}, {"cells", ledger}},
                           {{"name", accounting::COST_SHEET},
                            {"cells", costs}},
                           {{"name", "控え"}, {"hidden", true}, {"cells", hidden}}}}};
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before Python opens it.
  std::ofstream(dir / "spec.json") << spec.dump();
  // Needs /usr/bin/python3 with openpyxl installed. The assertion below gives the script 120
  // seconds and prints its output when it fails.
  sorimo_test::Child py({"/usr/bin/python3", std::string(PELKARO_SOURCE_DIR) + "/tests/support/write_xlsx_openpyxl.py",
                         (dir / "spec.json").string(), (dir / "book.xlsx").string()},
                        {}, dir / "py.log");
  ASSERT_EQ(py.wait_exit(std::chrono::seconds(120)), 0) << py.output();
  std::ifstream in(dir / "book.xlsx", std::ios::binary);
  Book b = read_book(std::string(std::istreambuf_iterator<char>(in), {}), "book.xlsx", TODAY);

  EXPECT_EQ(b.kind, "main");
  // The message is evaluated only on failure, when the list has a first element to show.
  EXPECT_TRUE(b.problems.empty()) << b.problems.front();
  ASSERT_EQ(b.months.size(), 2u);
  // Both columns hold the same amounts, so they must give the same total and the same single note.
  for (const auto& ym : {"2025-09", "2025-10"}) {
    SCOPED_TRACE(ym);
    EXPECT_DOUBLE_EQ(b.months.at(ym).at("r35"), accounting::apply_formulas(base_values()).at("r35"));
    EXPECT_EQ(b.notes.at(ym), std::vector<std::string>{std::string(accounting::NO_SUBTOTALS)});
  }
  ASSERT_EQ(b.costs.size(), 1u);
  EXPECT_DOUBLE_EQ(b.costs[0].cost, 640);
  EXPECT_EQ(all_text(b).find(MARKER), std::string::npos);
}

TEST(PelkaroExcel, AnAbsurdAmountIsNotedInPlainDigits) {
  sorimo_test::TempDir dir;
  auto v = base_values();
  // Row 34 of the sheet is checked against the computed r33, so 1e20 here against a saved 0 must
  // be noted. The value is beyond what whole_text can turn into a long long and has to come out as
  // plain digits.
  v["r33"] = 1e20;
  Col c = month(26.01, v);
  (*c.cached)["r34"] = 0;
  Book b = read_book(write_book(dir, {true, {c}, std::nullopt, 0}), "x.xlsx", TODAY);
  EXPECT_EQ(b.notes.at("2026-01").at(0), "Excelの小計と合いません（行34：Excel 0／計算 100000000000000000000）");
}

TEST(PelkaroExcel, CostRowsAreTakenSkippedOrDroppedAsDuplicates) {
  sorimo_test::TempDir dir;
  // The comments on the right give the sheet rows that the expected sentences name. Row 1 also
  // shows that headings match with full-width letters, inner spaces and ASCII parentheses.
  std::vector<std::array<XVal, 3>> rows{
      {std::string("ＳＫＵ"), std::string(" 品 名 "), std::string("原価(税込)")},  // headings in other widths
      {std::string(" A-1 "), std::string("石けん\uFFFD\uFFFD"), 1200.0},              // 2
      {4901234567890.0, std::monostate{}, std::string("1,500")},                        // 3
      {Date{2026, 1, 2}, std::string("日付になった"), 300.0},                           // 4
      {std::string("DUP"), std::string("一つ目"), 100.0},                                // 5
      {std::monostate{}, std::string("SKUなし"), 50.0},                                 // 6
      {std::string("B"), std::string("x"), std::string("abc")},                         // 7
      {std::string("C"), std::string("x"), 0.0},                                        // 8
      {std::string("DUP"), std::string("二つ目"), 200.0},                                // 9
      {std::string("E"), true, std::monostate{}},                                       // 10
      {true, std::string("x"), 10.0},                                                   // 11
  };
  Book b = read_book(write_book(dir, {false, {}, rows, 0}), "原価.xlsx", TODAY);
  EXPECT_EQ(b.kind, "cost");
  // Rows 2 and 3 are left. Row 5 was taken at first and removed again when row 9 repeated its SKU.
  ASSERT_EQ(b.costs.size(), 2u);
  EXPECT_EQ(b.costs[0].row, 2);
  EXPECT_EQ(b.costs[0].sku, "A-1");
  EXPECT_EQ(b.costs[0].name, "石けん");
  EXPECT_DOUBLE_EQ(b.costs[0].cost, 1200);
  EXPECT_EQ(b.costs[1].sku, "4901234567890");
  EXPECT_EQ(b.costs[1].name, std::nullopt);
  EXPECT_DOUBLE_EQ(b.costs[1].cost, 1500);
  // Rows 6 and 11 are missing from this list: an empty or true/false cell gives no SKU, and such
  // rows are passed over without a sentence.
  EXPECT_EQ(b.cost_skips, (std::vector<std::string>{
                              "4行目：SKUが日付として保存されています（Excel版で文字として入れ直してください）",
                              "7行目：B の原価が数ではありません",
                              "8行目：C の原価が空か0以下なので入れません",
                              "9行目：同じSKU『DUP』が5行目にもあります（両方とも入れません）",
                              "10行目：E の原価が空か0以下なので入れません",
                          }));
  EXPECT_TRUE(b.problems.empty());
  EXPECT_EQ(all_text(b).find(MARKER), std::string::npos);
}

// A cost sheet of `rows` below its headings, from the cells' markup of each row (numbered from 2)
// and one shared string of 32,000 characters (a cell holds more) that cells may name as 0.
std::string long_text_cost_book(int rows, const std::function<std::string(const std::string&)>& cells) {
  std::map<int, std::string> sheet{{1, sorimo_test::inline_cell("A1", "sku") + sorimo_test::inline_cell("B1", "品名") +
                                          sorimo_test::inline_cell("C1", "原価（税込）")}};
  // `rows` counts the items, so 20000 of them fill rows 2 to 20001. `cells` gets the row number as
  // text, ready to be joined to a column letter.
  for (int r = 2; r <= rows + 1; ++r) sheet[r] = cells(std::to_string(r));
  return sorimo_test::zip_parts(
      sorimo_test::book_parts({{"原価マスタ", sorimo_test::sheet_xml(sheet)}}, {std::string(32000, 'k')}));
}

// Every item's name is the one long string: the items count what they copy of it, so the small
// book is refused within a bound.
TEST(PelkaroExcel, OneLongNameOnEveryItemIsRefusedWithinAMemoryBound) {
  // The SKU is the row number, so no two rows are duplicates and each would be kept with its name.
  const std::string book = long_text_cost_book(20000, [](const std::string& r) {
    return sorimo_test::num_cell("A" + r, r) + sorimo_test::shared_cell("B" + r, 0) + sorimo_test::num_cell("C" + r, "100");
  });
  // Shows that the file itself is under 307,200 bytes, while 20,000 copies of a 32,000-character
  // name would take 640,000,000. The refusal therefore has to come from counting copies, not from
  // the file size.
  ASSERT_LT(book.size(), 300u << 10);
  const auto run = sorimo_test::run_bounded([&] { read_book(book, "x.xlsx", TODAY); }, 1024);
  EXPECT_EQ(run.outcome, "ValueError: ブックの中身が大きすぎるため読めません");
  // The reader's own limit is 128 MiB, so this bound holds only if it stops early instead of
  // copying the names first.
  EXPECT_LT(run.peak_mb, 400);
}

// A skip sentence names a long SKU by its first characters.
TEST(PelkaroExcel, SkipSentencesCutALongSku) {
  const std::string shown = std::string(20, 'k') + "…";
  // The cost cells are written with the bare reference "C", as the same markup serves two rows;
  // the loop below adds the row number.
  const struct {
    std::string cost;  // column C of rows 2 and 3, both with the long SKU
    std::string skip;  // what row 3 is skipped with
  } cases[] = {
      {sorimo_test::inline_cell("C", "abc"), "3行目：" + shown + " の原価が数ではありません"},
      {sorimo_test::num_cell("C", "0"), "3行目：" + shown + " の原価が空か0以下なので入れません"},
      {sorimo_test::num_cell("C", "5"), "3行目：同じSKU『" + shown + "』が2行目にもあります（両方とも入れません）"},
  };
  for (const auto& c : cases) {
    const std::string book = long_text_cost_book(2, [&](const std::string& r) {
      std::string cost = c.cost;
      // The 2 skips the quote and the letter, so "C" becomes "C2" in one row and "C3" in the next.
      cost.insert(cost.find("\"C") + 2, r);
      return sorimo_test::shared_cell("A" + r, 0) + cost;
    });
    const Book b = read_book(book, "x.xlsx", TODAY);
    ASSERT_FALSE(b.cost_skips.empty()) << c.skip;
    // With an unusable cost both rows are skipped and row 3 comes last; with the cost 5, row 2 is
    // taken and the only sentence is row 3's. The last entry fits both.
    EXPECT_EQ(b.cost_skips.back(), c.skip);
  }
}

TEST(PelkaroExcel, AMissingCostHeadingIsToleratedOnlyBesideTheLedger) {
  sorimo_test::TempDir dir;
  // The first row has a SKU and a positive cost, so it can stand as an item, and both rows are
  // expected as costs.
  const std::vector<std::array<XVal, 3>> no_head{{std::string("X-1"), std::string("品"), 1200.0},
                                                  {std::string("X-2"), std::string("品"), 800.0}};
  // Column C of the first row is a word, so the row cannot be an item. The text in A has 21
  // characters: the first 20 end at 名前, and the closing parenthesis gives way to "…" in the
  // expected sentence.
  const std::vector<std::array<XVal, 3>> foreign{
      {std::string("商品コード（社内で使っている長い長い名前）"), std::monostate{}, std::string("原価")},
      {std::string("X-2"), std::string("品"), 800.0}};
  struct Case {
    std::string what;
    bool ledger;
    std::vector<std::array<XVal, 3>> rows;
    std::string refusal;  // empty: read
    std::vector<std::string> problems;
    size_t n_costs;
  };
  // Used twice: as the refusal of a book without a ledger, and with a further sentence as a
  // problem when the ledger can still be read.
  const std::string foreign_sentence =
      "『原価マスタ』の見出しが Excel版ぺるかろの形（sku／品名／原価（税込））と違います（1行目：A "
      "『商品コード（社内で使っている長い長い名前…』・B 空・C 『原価』）";
  const std::vector<Case> cases{
      {"beside the ledger", true, no_head, "",
       {"『原価マスタ』の1行目に見出し（sku／品名／原価（税込））が無いので、1行目から品目として読みました"}, 2},
      {"alone", false, no_head,
       "『原価マスタ』の見出しが Excel版ぺるかろの形（sku／品名／原価（税込））と違います（1行目：A 『X-1』・B 『品』・C 『1200』）",
       {}, 0},
      {"a foreign heading beside the ledger", true, foreign, "",
       {foreign_sentence + "。原価マスタは読まず、経費内訳だけを読みました"}, 0},
      {"a foreign heading alone", false, foreign, foreign_sentence, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Col> cols;
    if (c.ledger) cols.push_back(month(26.01, base_values()));
    auto bytes = write_book(dir, {c.ledger, cols, c.rows, 0});
    if (!c.refusal.empty()) {
      EXPECT_EQ(excel_refusal([&] { read_book(bytes, "x.xlsx", TODAY); }), c.refusal);
      continue;
    }
    Book b = read_book(bytes, "x.xlsx", TODAY);
    EXPECT_EQ(b.kind, "main");
    EXPECT_EQ(b.problems, c.problems);
    EXPECT_EQ(b.costs.size(), c.n_costs);
    // Whatever became of the cost sheet, the ledger's month is still there.
    EXPECT_EQ(b.months.size(), 1u);
  }
}

TEST(PelkaroExcel, VersionsComeFromTheFileNameOnly) {
  // The separators tried after "Ver" are a dot, a plain space and an ideographic space. The last
  // name has just two numbers and gives no version.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"Excel版ぺるかろVer.25.12.06.xlsm", "25.12.06"},
      {"ぺるかろ Ver 26.1.3 (コピー).xlsx", "26.1.3"},
      {"ぺるかろVer\u300025.12.06.xlsm", "25.12.06"},
      {"ぺるかろ.xlsm", std::nullopt},
      {"Ver.25.12.xlsm", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(accounting::version_of(name), want) << name;
}

// Fills in the fields that merge_books reads and leaves the kind and version unset. The hash is
// made from the name, so a merged cost can be traced back to its book.
Book book(std::string name, std::map<std::string, LedgerValues> months, std::vector<accounting::CostItem> costs = {}) {
  Book b;
  b.name = std::move(name);
  b.sha256 = "sha-" + b.name;
  b.months = std::move(months);
  b.costs = std::move(costs);
  return b;
}

TEST(PelkaroExcel, MergingDropsDisagreeingMonthsForGoodAndLetsTheNewestCostsWin) {
  auto full = [](double r02, std::optional<double> stock = std::nullopt) {
    auto v = accounting::apply_formulas(base_values());
    // Set after apply_formulas, so the subtotals stay equal between books and the comparison turns
    // on r02 alone.
    v["r02"] = r02;
    if (stock) v["r41"] = *stock;
    return v;
  };
  Book a = book("a.xlsm", {{"2025-01", full(1000)}, {"2025-02", full(1000)}}, {{3, "S1", "旧", 100}});
  a.problems = {"経費内訳の 2026-06 は今月以降なので読みません（月が終わってから）"};
  a.notes["2025-01"] = {"メモ"};
  // For 2025-01 the values are 0.4 apart and count as equal, and the book adds the stock of 7. For
  // 2025-02 they are 0.6 apart, so the month is dropped.
  Book b = book("b.xlsm", {{"2025-01", full(1000.4, 7)}, {"2025-02", full(1000.6)}, {"2024-12", full(5)}});
  b.cost_skips = {"7行目：B の原価が数ではありません"};
  // Agrees with the first book on 2025-02. The month must stay out all the same, since it was
  // already dropped.
  Book c = book("c.xlsm", {{"2025-02", full(1000)}});
  Book costs_only = book("cost.xlsx", {}, {{2, "S1", "新", 999}, {4, "S2", "他", 50}});
  Book older = book("2023.xlsm", {{"2023-05", full(1)}}, {{9, "S2", "古", 40}});

  // For costs the books are taken as cost.xlsx, 2023.xlsm, b, a, c, from no month to the newest.
  // S1 goes from 999 to 100 and S2 from 50 to 40.
  auto m = accounting::merge_books({a, b, c, costs_only, older});
  std::vector<std::string> months;
  for (const auto& [ym, v] : m.months) months.push_back(ym);
  EXPECT_EQ(months, (std::vector<std::string>{"2023-05", "2024-12", "2025-01"}));
  EXPECT_DOUBLE_EQ(m.months.at("2025-01").at("r02"), 1000);  // the first book's values
  EXPECT_DOUBLE_EQ(m.months.at("2025-01").at("r41"), 7);     // with the stock it lacked
  EXPECT_EQ(m.month_from.at("2025-01"), "a.xlsm");
  EXPECT_EQ(m.month_from.count("2025-02"), 0u);
  EXPECT_EQ(m.notes.at("2025-01"), std::vector<std::string>{"メモ"});
  // Disagreements between books come first, without a file prefix; the books' own problems follow,
  // each with its file name.
  EXPECT_EQ(m.problems, (std::vector<std::string>{
                            "2025-02 が2つのファイルにあり、値が違います（a.xlsm・b.xlsm）。どちらか一方だけを選んでください",
                            "a.xlsm：経費内訳の 2026-06 は今月以降なので読みません（月が終わってから）",
                        }));
  EXPECT_EQ(m.cost_skips, std::vector<std::string>{"b.xlsm：7行目：B の原価が数ではありません"});
  // The yearly book a (newest month 2025-02) beats the cost-only book; S2 only in older books.
  ASSERT_EQ(m.costs.size(), 2u);
  EXPECT_DOUBLE_EQ(m.costs.at("S1").cost, 100);
  EXPECT_EQ(m.costs.at("S1").file, "a.xlsm");
  EXPECT_EQ(m.costs.at("S1").sha256, "sha-a.xlsm");
  EXPECT_EQ(m.costs.at("S1").row, 3);
  EXPECT_DOUBLE_EQ(m.costs.at("S2").cost, 40);  // 2023's book is newer than one without months
  EXPECT_EQ(m.costs.at("S2").file, "2023.xlsm");
}

}  // namespace
