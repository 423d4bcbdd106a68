/*
 * Checks the XLSX export from both ends: the sheet builders are fed hand-made JSON views, and
 * `export_sheet` runs on a temporary database filled by SQL. Where a written file matters, the
 * workbook goes through `_save` and a Python script reads it back as JSON, so types, formats,
 * quote flags, fills and widths are judged as another reader sees them. The cell references lean
 * on the layout of the tables: heads in row 1, data from row 2, a totals row where the table has
 * one, then notes after an empty row. A row added or dropped by a builder therefore shifts the
 * expectations below it.
 */
#include "app/accounting/acct_xlsx.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core/errors.hpp"
#include "app/core/sheet_text.hpp"
#include "app/core/timez.hpp"
#include "app/platform/clock.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/core/whole_file.hpp"
#include "tests/support/memory_bound.hpp"
#include "tests/support/test_env.hpp"

namespace {

namespace ax = accounting::acct_xlsx;
namespace xl = accounting::xlsx;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The workbook as openpyxl reads it (sheet titles, cells with types and styles, panes, widths).
nlohmann::json read_back(const fs::path& path) {
  // The source directory macro makes the script path independent of the directory the tests are
  // started from.
  const std::string cmd =
      std::string("/usr/bin/python3 ") + PELKARO_SOURCE_DIR + "/tests/support/dump_xlsx.py '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The exit status is checked before parsing, so a failing script is reported with its command
  // line even when its output is then no valid JSON and `parse` throws.
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return nlohmann::json::parse(out);
}

// Saves `book` into a fresh folder and reads its only sheet back.
struct Written {
  // Owns the folder the file lies in, so the file stays on disk for as long as the test holds the
  // `Written`.
  sorimo_test::TempDir dir;
  // What `_save` answered: path, name, message and, where a test looks at it, the count of cut
  // texts.
  ojson result;
  nlohmann::json sheet;
  const nlohmann::json& cell(const std::string& ref) const {
    // A missing cell answers a shared empty object, which is static because the function returns a
    // reference. Callers that may meet an absent cell read it through `value("v", ...)` or
    // `contains`, since `[]` on a const object needs the key to exist.
    static const nlohmann::json none = nlohmann::json::object();
    auto it = sheet["cells"].find(ref);
    return it == sheet["cells"].end() ? none : *it;
  }
  // The values of row `r` (1-based) from column A on, up to its last cell.
  std::vector<nlohmann::json> row(int r) const {
    std::vector<nlohmann::json> out;
    // Looks at columns A to Z only, so a table wider than 26 columns would be cut here. Gaps
    // inside the row stay as nulls while the nulls at its end are dropped: an untouched row equals
    // an empty vector, and an expected row can stop at its last filled cell.
    for (char c = 'A'; c <= 'Z'; ++c) {
      const auto& x = cell(std::string(1, c) + std::to_string(r));
      out.push_back(x.contains("v") ? x["v"] : nlohmann::json());
    }
    while (!out.empty() && out.back().is_null()) out.pop_back();
    return out;
  }
  // The first row (1-based) whose column A reads `text`, or 0.
  int find(const std::string& text) const {
    // The cell is read with a null default, so blank rows between table and notes are passed over
    // instead of ending the search.
    for (int r = 1; r <= sheet["rows"].get<int>(); ++r)
      if (cell("A" + std::to_string(r)).value("v", nlohmann::json()) == text) return r;
    return 0;
  }
};

// Saves under the stem "t", reads the file back and keeps its one sheet. A second sheet is
// reported as a failure, though the first is still handed on.
std::unique_ptr<Written> write(xl::Workbook& book) {
  auto w = std::make_unique<Written>();
  w->result = ax::_save(book, w->dir.path(), "t");
  const auto all = read_back(w->result["path"].get<std::string>());
  EXPECT_EQ(all["sheets"].size(), 1u);
  w->sheet = all["sheets"][0];
  return w;
}

// Runs `build` on one sheet of a workbook from `new_book`, not of a bare `Workbook`, because the
// builders and tests refer to styles by name ("text", "num") and that is where these are set up.
// `build` is called before this returns, so lambdas may capture the caller's locals by reference.
template <class Build>
std::unique_ptr<Written> sheet_of(Build&& build) {
  xl::Workbook book = ax::new_book();
  xl::Sheet& sh = book.add("表");
  build(sh);
  return write(book);
}

// Two dangers are covered: "1-2-3" must not turn into a date, and a text starting with "=" must
// not turn into a formula. The first is held by the text type and the "@" format, the second also
// by the quote flag.
TEST(XlsxWriter, TextStaysTextAndFormulaLookingTextGetsTheQuoteFlag) {
  auto w = sheet_of([](xl::Sheet& sh) {
    sh.text(0, 0, "1-2-3", "text");
    sh.text(0, 1, "=HYPERLINK(\"http://x\",\"y\")");
    sh.number(0, 2, 1234.5, "num");
    sh.text(0, 3, "ふつう");
    sh.text(1, 0, "=1+1", "text");
    // Counts B1 and A2. "1-2-3", the plain text and the number in C1 are not formula-looking and
    // add nothing.
    EXPECT_EQ(xl::keep_text(sh), 2);
  });
  EXPECT_EQ(w->sheet["title"], "表");
  EXPECT_EQ(w->cell("A1")["t"], "s");
  EXPECT_EQ(w->cell("A1")["v"], "1-2-3");
  EXPECT_EQ(w->cell("A1")["fmt"], "@");
  EXPECT_FALSE(w->cell("A1")["quote"]);
  EXPECT_EQ(w->cell("B1")["t"], "s");
  EXPECT_EQ(w->cell("B1")["v"], "=HYPERLINK(\"http://x\",\"y\")");
  EXPECT_TRUE(w->cell("B1")["quote"]);
  EXPECT_EQ(w->cell("C1")["t"], "n");
  EXPECT_EQ(w->cell("C1")["fmt"], "#,##0");
  EXPECT_FALSE(w->cell("D1")["quote"]);
  // A quoted cell keeps its own number format beside the flag.
  EXPECT_TRUE(w->cell("A2")["quote"]);
  EXPECT_EQ(w->cell("A2")["fmt"], "@");
  // The temporary file does not stay beside the written one.
  std::vector<std::string> names;
  // Lists the folder itself, since a leftover beside the target would not show in the answer of
  // `_save`.
  for (const auto& e : fs::directory_iterator(w->dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"t.xlsx"});
  EXPECT_EQ(w->result["message"], "t.xlsx に書き出しました");
}

// The limit counts characters, not bytes, and the ellipsis takes one of them. A text of 32,767
// characters stays whole; one of 32,768 keeps its first 32,766 and gains "…", which makes 32,767
// again.
TEST(XlsxWriter, TextLongerThanACellHoldsIsCutAndCounted) {
  const std::string at_cap(core::CELL_CHARS_MAX, 'a');
  std::string wide;
  // One "あ" is three bytes in UTF-8. The doubled text has 40,000 characters in 120,000 bytes, so a
  // cut counted in bytes would keep far too little and could split a character.
  for (int i = 0; i < 20000; ++i) wide += "あ";
  auto w = sheet_of([&](xl::Sheet& sh) {
    sh.text(0, 0, at_cap);
    sh.text(1, 0, at_cap + "b");
    sh.text(2, 0, wide + wide);
  });
  // Two of the three cells are too long; the one exactly at the limit is not counted.
  EXPECT_EQ(w->result["cut"], 2);
  EXPECT_EQ(w->result["message"], "t.xlsx に書き出しました（長すぎる2件の文字は、セルに入る32767字で切りました）");
  EXPECT_EQ(w->cell("A1")["v"], at_cap);
  EXPECT_EQ(w->cell("A2")["v"], std::string(core::CELL_CHARS_MAX - 1, 'a') + "…");
  const std::string third = w->cell("A3")["v"];
  // The first 32,766 characters take 98,298 bytes, hence the factor of three in `substr`, which
  // counts bytes.
  EXPECT_EQ(third, (wide + wide).substr(0, (core::CELL_CHARS_MAX - 1) * 3) + "…");
}

// The range is zero-based and includes both ends: rows 1 to 1 touch only "=B". The number beside
// it in the same row is not counted.
TEST(XlsxWriter, KeepTextLeavesRowsOutsideItsRange) {
  xl::Sheet sh("s");
  sh.text(0, 0, "=A");
  sh.text(1, 0, "=B");
  sh.number(1, 1, 3);
  sh.text(2, 0, "=C");
  EXPECT_EQ(xl::keep_text(sh, 1, 1), 1);
  EXPECT_FALSE(sh.at(0, 0)->quote);
  EXPECT_TRUE(sh.at(1, 0)->quote);
  EXPECT_FALSE(sh.at(2, 0)->quote);
  // Without a last row the range runs to the end. The answer is 2 because "=B", already flagged by
  // the call above, is counted again together with "=C".
  EXPECT_EQ(xl::keep_text(sh, 1), 2);  // to the last row
}

// Walks the whole list of names: the plain stem, the stem with the time, then the timed name with
// _2 to _11, which makes 1 + 1 + 10 = 12. Each taken name is replaced by a directory of that name,
// which cannot be opened as a file.
TEST(XlsxWriter, HeldNamesMoveOnToTheTimedNamesUntilAllTwelveAreTaken) {
  // The later names are built from the time cut out of the first answer, so the time must read the
  // same in each save. The fake clock gives that.
  platform::FakeClock fake;
  platform::ScopedClock scoped(&fake);
  sorimo_test::TempDir dir;
  // Builds a new workbook for each attempt, so no save depends on what an earlier one did to its
  // book.
  auto save = [&] {
    xl::Workbook book = ax::new_book();
    book.add("s").text(0, 0, "x");
    return ax::_save(book, dir.path(), "stem");
  };
  // A name that cannot be opened for writing stands for a file held open by Excel.
  fs::create_directories(dir / "stem.xlsx");
  const ojson first = save();
  EXPECT_TRUE(first["renamed"]);
  const std::string name = first["name"];
  ASSERT_EQ(name.size(), std::string("stem_HHMMSS.xlsx").size()) << name;
  // "stem_" is five characters long and the time after it six, which the size check above has made
  // sure of.
  const std::string hms = name.substr(5, 6);
  EXPECT_EQ(first["message"], name + " に書き出しました（同じ名前のファイルが開いていたので別名にしました）");
  // The save has just written a real file here. It has to go before a directory can take the name,
  // otherwise creating the directory fails.
  fs::remove(dir / name);
  fs::create_directories(dir / name);
  EXPECT_EQ(save()["name"], "stem_" + hms + "_2.xlsx");
  // Starts at 2 because that name was written by the save just above; for 3 to 11 nothing exists
  // yet and the removal does nothing.
  for (int n = 2; n <= 11; ++n) {
    fs::remove(dir / ("stem_" + hms + "_" + std::to_string(n) + ".xlsx"));
    fs::create_directories(dir / ("stem_" + hms + "_" + std::to_string(n) + ".xlsx"));
  }
  try {
    save();
    ADD_FAILURE() << "written although all 12 names were held";
  } catch (const core::UserError& e) {
    EXPECT_EQ(std::string(e.what()), ax::SAVE_FAILED);
  }
  // Only the blocking directories may be left, so a refused save must also clear away the
  // temporary file it worked with.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_TRUE(e.is_directory()) << e.path();
}

TEST(AcctXlsxText, HelpersRoundAndShowDates) {
  const std::pair<ojson, std::string> yen[] = {{1234.5, "1,234"}, {1235.5, "1,236"}, {-1500.5, "-1,500"},
                                              {1000000, "1,000,000"}, {nullptr, ""}, {"x", ""}};
  for (const auto& [v, want] : yen) EXPECT_EQ(ax::_yen(v), want) << v;
  EXPECT_EQ(ax::_md("2026-07-15"), "7/15");
  EXPECT_EQ(ax::_md(nullptr), "");
  // Japan time is nine hours ahead: 14:40 becomes 23:40 on the same day, while 16:05 becomes 01:05
  // of the next day and so of the next month. Both spellings of the UTC offset are read.
  EXPECT_EQ(ax::_md_time("2026-09-30T14:40:00+00:00"), "2026/09/30 23:40");
  EXPECT_EQ(ax::_md_time("2026-09-30T16:05:00Z"), "2026/10/01 01:05");
  EXPECT_EQ(ax::_md_time(""), "");
}

// One ledger row in the shape of the view. `kind` steers how the builder treats it: "key" and
// "formula" rows show their period values, "manual" rows only the annual one, and "stock" rows
// depend on the unit.
ojson ledger_row(const char* id, int row, const char* kind, ojson values, ojson annual, ojson ratio,
                const char* b = "名前") {
  return {{"id", id}, {"row", row}, {"block", "ブロック"}, {"b", b}, {"c", ""}, {"kind", kind},
          {"values", std::move(values)}, {"annual", std::move(annual)}, {"ratio", std::move(ratio)}};
}

// A ledger of two months whose row r08 is left to the caller, because its presence is what the
// test varies. The two sources differ on purpose, and the unmapped amounts 1234.5 and 1235.5 show
// the rounding in the notes.
ojson month_ledger(ojson r08_values, ojson r08_annual) {
  return {{"months", {"2026-01", "2026-02"}},
          {"rows",
           {ledger_row("r02", 2, "key", {{"2026-01", 1000}, {"2026-02", 2000}}, 3000, 1.0),
            ledger_row("r07", 7, "formula", {{"2026-01", 0.25}, {"2026-02", 0.5}}, 0.4, nullptr, ""),
            ledger_row("r08", 8, "key", std::move(r08_values), std::move(r08_annual), nullptr),
            ledger_row("r41", 41, "stock", {{"2026-01", 7}, {"2026-02", nullptr}}, nullptr, nullptr)}},
          {"sources", {{"2026-01", "fin"}, {"2026-02", "csv"}}},
          {"calendar_note", ""},
          {"unmapped",
           {{"2026-01", ojson::array({{{"key", "謎"}, {"amount", 1234.5}}})},
            {"2026-02", ojson::array({{{"key", "謎2"}, {"amount", 1235.5}}})}}},
          {"label", "2026年"}};
}

TEST(AcctXlsxLedger, MonthUnitRowsFormatsAndNotes) {
  // r08 with nothing anywhere is left out; one non-zero month brings it back.
  const std::tuple<ojson, ojson, bool> cases[] = {
      {{{"2026-01", nullptr}, {"2026-02", 0}}, nullptr, false},
      {{{"2026-01", 0}, {"2026-02", 0}}, 0, false},
      {{{"2026-01", 0}, {"2026-02", 5}}, 5, true},
  };
  for (const auto& [vals, annual, shown] : cases) {
    // The init captures rename the loop's structured bindings to themselves, since C++17 does not
    // let a lambda capture structured bindings directly.
    auto w = sheet_of([&vals = vals, &annual = annual](xl::Sheet& sh) {
      ax::ledger_sheet(sh, month_ledger(vals, annual), false);
    });
    EXPECT_EQ(w->row(1), (std::vector<nlohmann::json>{"科目", "項目", "2026年1月", "2026年2月", "年計", "経費率"}));
    // Counts the run of ledger rows from row 2 down. It ends at the empty row before the notes, so
    // the notes are not counted.
    int rows = 0;
    while (w->cell("A" + std::to_string(rows + 2)).value("v", nlohmann::json()) == "ブロック") ++rows;
    EXPECT_EQ(rows, shown ? 4 : 3) << vals;
  }
  // Here r08 has a zero for January and no entry for February, and is dropped. That puts r02 in
  // row 2, r07 in row 3 and r41 in row 4, with row 5 empty and the notes from row 6.
  auto w = sheet_of([](xl::Sheet& sh) { ax::ledger_sheet(sh, month_ledger({{"2026-01", 0}}, 0), false); });
  // Head: bold on the light grey fill; panes at C2.
  EXPECT_TRUE(w->cell("A1")["bold"]);
  EXPECT_EQ(w->cell("A1")["fill"], "EFEFEC");
  EXPECT_EQ(w->sheet["freeze"], "C2");
  // r02: amounts "#,##0", its ratio a percentage; r07: a percentage in every period, and bold.
  EXPECT_EQ(w->cell("C2")["fmt"], "#,##0");
  EXPECT_EQ(w->cell("E2")["fmt"], "#,##0");
  EXPECT_EQ(w->cell("F2")["fmt"], "0.0%");
  EXPECT_FALSE(w->cell("C2")["bold"]);
  for (const char* ref : {"C3", "D3", "E3"}) {
    EXPECT_EQ(w->cell(ref)["fmt"], "0.0%") << ref;
    EXPECT_TRUE(w->cell(ref)["bold"]) << ref;
  }
  EXPECT_EQ(w->cell("D3")["v"], 0.5);
  // The month unit keeps the stock rows.
  EXPECT_EQ(w->cell("C4")["v"], 7);
  // Notes after one empty row: the sources month by month, the unmapped amounts ties to even.
  EXPECT_EQ(w->cell("A6")["v"], "元: 月によって違います（Finances API・CSV）　01月=Finances API、02月=CSV");
  EXPECT_EQ(w->row(7), (std::vector<nlohmann::json>{"注意", "2026年1月: 「謎」1,234円 を調整金に入れました"}));
  EXPECT_EQ(w->row(8), (std::vector<nlohmann::json>{"注意", "2026年2月: 「謎2」1,236円 を調整金に入れました"}));

  // With the same source in both months the list month by month gives way to one sentence. The
  // calendar note gets its own line after it, and an empty set of unmapped amounts adds none.
  ojson one = month_ledger({{"2026-01", 0}}, 0);
  one["sources"]["2026-02"] = "fin";
  one["calendar_note"] = "暦の月で集計しています";
  one["unmapped"] = ojson::object();
  const auto notes = ax::ledger_notes(one, false);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].first, "元: 2か月とも Finances API");
  EXPECT_EQ(notes[1].first, "暦の月で集計しています");
}

// Heads in the settlement unit come from the closing date: "2026-07-15" gives "7/15締", an
// estimated period gets a "?" behind it, and a settlement without a closing date shows its number.
TEST(AcctXlsxLedger, SettlementUnitHeadsWithoutStockRows) {
  ojson view = {{"grouping", "settlement"},
               {"n_settlements", 2},
               {"columns",
                {{{"key", "11"}, {"sid", "11"}, {"end", "2026-07-15"}, {"period_est", false}},
                 {{"key", "12"}, {"sid", "12"}, {"end", "2026-07-29"}, {"period_est", true}},
                 {{"key", "13"}, {"sid", "13"}, {"end", nullptr}, {"period_est", false}}}},
               {"rows",
                {ledger_row("r02", 2, "key", {{"11", 100}, {"12", 200}, {"13", 300}}, 600, 1.0),
                 ledger_row("r18", 18, "manual", {{"11", 5}, {"12", 5}, {"13", 5}}, 15, nullptr, "手入力"),
                 ledger_row("r41", 41, "stock", {{"11", nullptr}}, nullptr, nullptr, "在庫")}},
               {"unsettled", {{"fin", {{"n", 3}, {"amount", 1234.5}}}, {"csv", {{"n", 0}, {"amount", 0}}}}},
               {"unmapped", ojson::object()},
               {"label", "2026年"}};
  auto w = sheet_of([&](xl::Sheet& sh) { ax::ledger_sheet(sh, view, true); });
  EXPECT_EQ(w->row(1), (std::vector<nlohmann::json>{"科目", "項目", "7/15締", "7/29締?", "13", "年計", "経費率"}));
  EXPECT_EQ(w->row(2), (std::vector<nlohmann::json>{"ブロック", "名前", 100, 200, 300, 600, 1.0}));
  // A manual row shows no period values; the stock rows are left out.
  EXPECT_EQ(w->row(3), (std::vector<nlohmann::json>{"ブロック", "手入力", nullptr, nullptr, nullptr, 15}));
  // The first match is row 2; together with the empty row 4 this shows that just two ledger rows
  // were written.
  EXPECT_EQ(w->find("ブロック"), 2);
  EXPECT_EQ(w->row(4), std::vector<nlohmann::json>{});
  // The note says 3, the number of columns, although `n_settlements` is 2 in this view. The CSV
  // source has no waiting transactions and is not mentioned, and 1234.5 is shown as 1,234.
  EXPECT_EQ(w->cell("A5")["v"],
            "締め期間 3件（締め日の年度で分けています）　まだ締めに入っていない取引 — Finances API: 3件（1,234円）は解除待ち。次の取り込みで締めが付きます");

  // Grouped by month, a column is headed as on the screen.
  view["grouping"] = "month";
  // The label of the view is taken as it stands; a month column has no closing date from which a
  // head could be made.
  view["columns"] = {{{"key", "2026-08"}, {"label", "8月"}, {"n", 2}}};
  auto m = sheet_of([&](xl::Sheet& sh) { ax::ledger_sheet(sh, view, true); });
  EXPECT_EQ(m->cell("C1")["v"], "8月");
  view["columns"] = ojson::array();
  view["n_settlements"] = 0;
  EXPECT_EQ(ax::ledger_notes(view, true)[0].first, "この年度に確定した締め期間がありません");
}

// A month whose items 10,000 and -500 add up to the 9,500 of both sum and payout. The log holds
// one rounding step, +1 yen on "promo" in block 2, which only the payout mode reports.
ojson journal_month(ojson payouts) {
  ojson rows = {{{"key", "tax10"}, {"label", "売上（税10%）"}, {"value", 10000}},
               {{"key", "promo"}, {"label", "販売促進費"}, {"value", -500}}};
  return {{"ym", "2026-07"},
          {"source", "fin"},
          {"monthly", {{"rows", rows}, {"sum", 9500}, {"payout_total", 9500}}},
          {"payouts", std::move(payouts)},
          {"reference", {{{"label", "売上（税抜）"}, {"value", 9091}}}},
          {"log", {{{"step", 1}, {"block", 2}, {"key", "promo"}, {"delta", 1}}}},
          {"warnings", {"注意する点"}},
          {"card_ads", 300}};
}

TEST(AcctXlsxJournal, PayoutModeNeedsPayoutsAndMonthModeWritesOneBlock) {
  const ojson no_payouts = journal_month(ojson::array());
  // A sheet outside any workbook is enough for the refusals, since nothing is saved from it.
  xl::Sheet scratch("s");
  try {
    ax::journal_sheet(scratch, no_payouts, "payout");
    ADD_FAILURE();
  } catch (const core::UserError& e) {
    EXPECT_EQ(std::string(e.what()), ax::NO_PAYOUTS);
  }
  auto w = sheet_of([&](xl::Sheet& sh) { ax::journal_sheet(sh, no_payouts, "month"); });
  EXPECT_EQ(w->row(1), (std::vector<nlohmann::json>{"項目", "2026-07 の1か月ぶん"}));
  EXPECT_EQ(w->row(2), (std::vector<nlohmann::json>{"売上（税10%）", 10000}));
  EXPECT_EQ(w->row(4), (std::vector<nlohmann::json>{"合計（入金額と同じ）", 9500}));
  EXPECT_TRUE(w->cell("B4")["bold"]);
  // Only the whole part of the width is compared, as a width read back from a file may carry a
  // fraction.
  EXPECT_EQ(std::floor(w->sheet["widths"]["A"].get<double>()), 26);
  // No rounding note in the month mode; the card ads and the warning as pairs after the reference.
  EXPECT_EQ(w->row(6), std::vector<nlohmann::json>{"参考（入れる欄ではありません）"});
  EXPECT_EQ(w->row(7), (std::vector<nlohmann::json>{"売上（税抜）", 9091}));
  EXPECT_EQ(w->row(9), (std::vector<nlohmann::json>{"カードの広告費（手入力・販売促進費からは除いています）", 300}));
  EXPECT_EQ(w->cell("B9")["fmt"], "#,##0");
  EXPECT_EQ(w->row(10), (std::vector<nlohmann::json>{"注意", "注意する点"}));

  // The first payout has a date and one item, the second no date and two. They cover the head with
  // empty brackets and a rounding note for a block other than the first.
  ojson two = journal_month({{{"n", 1}, {"date", "2026-07-03"}, {"amount", 4000},
                             {"rows", {{{"key", "tax10"}, {"label", "売上（税10%）"}, {"value", 4000}}}}, {"sum", 4000}},
                            {{"n", 2}, {"date", nullptr}, {"amount", 5500},
                             {"rows", {{{"key", "tax10"}, {"label", "売上（税10%）"}, {"value", 6000}},
                                       {{"key", "promo"}, {"label", "販売促進費"}, {"value", -500}}}},
                             {"sum", 5500}}});
  auto p = sheet_of([&](xl::Sheet& sh) { ax::journal_sheet(sh, two, "payout"); });
  EXPECT_EQ(p->row(1), (std::vector<nlohmann::json>{"項目", "入金1（2026-07-03）", "入金2（）"}));
  EXPECT_EQ(p->row(2), (std::vector<nlohmann::json>{"入金額", 4000, 5500}));
  // Items follow the first block; a block lacking one leaves it empty.
  EXPECT_EQ(p->row(3), (std::vector<nlohmann::json>{"売上（税10%）", 4000, 6000}));
  EXPECT_EQ(p->row(4), (std::vector<nlohmann::json>{"合計（入金額と同じ）", 4000, 5500}));
  // Made from the log entry: block 2 gives "入金2", the key "promo" its label, and the delta a sign.
  // The first payout has no such item, so the label cannot come from that block.
  EXPECT_EQ(p->row(9), std::vector<nlohmann::json>{"端数の寄せ: 入金2の「販売促進費」に +1円"});

  // A month without a monthly block is refused whether or not it is marked frozen. Only the error
  // type is checked here, not its wording.
  ojson frozen = {{"ym", "2025-11"}, {"frozen", true}, {"monthly", nullptr}};
  EXPECT_THROW(ax::journal_sheet(scratch, frozen, "month"), core::UserError);
  EXPECT_THROW(ax::journal_sheet(scratch, ojson{{"ym", "2026-01"}, {"monthly", nullptr}}, "month"), core::UserError);
}

// The settlement block and the year-end section share one sheet, so the section's rows depend on
// the block above: its note is in row 5, row 6 stays empty and the section starts in row 7. An
// empty reference list writes no reference heading.
TEST(AcctXlsxJournal, SettlementWithYearEnd) {
  ojson view = {{"sid", "77"},
               {"start", "2026-07-01"},
               {"end", "2026-07-15"},
               {"period_est", true},
               {"deposit", "2026-07-17"},
               {"journal",
                {{"rows", {{{"key", "tax10"}, {"label", "売上（税10%）"}, {"value", 1100}}}},
                 {"receivable", 1000.5},
                 {"reference", ojson::array()}}},
               {"warnings", ojson::array()}};
  // The three amounts 500, 200 and 100 add up to the 800 to be carried. Each entry lacks something
  // else: the first the deposit date, the second the closing date, the third also its settlement
  // number.
  ojson carry = {{"label", "2026年"},
                {"ended", true},
                {"end", "2026-12-31"},
                {"n_rows", 4},
                {"journal", {{"rows", {{{"key", "tax10"}, {"label", "売上（税10%）"}, {"value", 800}}}}, {"sum", 800}}},
                {"paid_in",
                 {{{"sid", "90"}, {"end", "2027-01-08"}, {"deposit", nullptr}, {"amount", 500}},
                  {{"sid", "91"}, {"end", nullptr}, {"deposit", "2027-01-20"}, {"amount", 200}},
                  {{"sid", nullptr}, {"end", nullptr}, {"deposit", nullptr}, {"amount", 100}}}},
                {"warnings", ojson::array()}};
  auto w = sheet_of([&](xl::Sheet& sh) { ax::settlement_journal_sheet(sh, view, &carry); });
  EXPECT_EQ(w->row(1), (std::vector<nlohmann::json>{"項目", "締め 2026-07-01〜2026-07-15（推定）"}));
  // The cell keeps the exact 1000.5 as a number, while the sentence in row 5 rounds it to 1,000
  // yen.
  EXPECT_EQ(w->row(3), (std::vector<nlohmann::json>{"売掛金（6項目の合計＝この締めの確定額）", 1000.5}));
  EXPECT_EQ(w->row(5), std::vector<nlohmann::json>{"入金日 2026-07-17 に「預金 1,000円 ／ 売掛金 1,000円」で売掛金を消します"});
  EXPECT_EQ(w->row(7), std::vector<nlohmann::json>{"期末の引き直し（2026年）"});
  EXPECT_TRUE(w->cell("A7")["bold"]);
  EXPECT_EQ(w->row(8), (std::vector<nlohmann::json>{"項目", "2026-12-31 までの出荷で、まだ締まっていないもの　4件"}));
  EXPECT_EQ(w->cell("B8")["fill"], "EFEFEC");
  EXPECT_EQ(w->row(10), (std::vector<nlohmann::json>{"合計（＝期末に立てる売掛金）", 800}));
  // Each entry is named by the best it has: the closing date, else the settlement number, else the
  // words for a settlement not yet decided. The deposit is given as a date or as not yet paid.
  EXPECT_EQ(w->row(11), std::vector<nlohmann::json>{
                            "期末に「売掛金 800円 ／ 上の6項目」を1本足し、翌期首に逆仕訳で戻します。　これらは 1/8締め（入金未）に "
                            "500円、決済番号 91（入金1/20）に 200円、まだ締めが決まっていない分 100円 として払われます。"
                            "　戻したあとは翌期の締めをいつもどおり全額で立てられます。"});
  EXPECT_EQ(std::floor(w->sheet["widths"]["A"].get<double>()), 34);

  view["journal"]["rows"] = ojson::array();
  xl::Sheet scratch("s");
  // A null `carry` is allowed and means no year-end section. The refusal comes from the empty item
  // list of the settlement.
  EXPECT_THROW(ax::settlement_journal_sheet(scratch, view, nullptr), core::UserError);
}

// Columns follow `SKU_FIXED` and then `SKU_COLS`: A to C are fixed, D is "sales", E "cost", H
// "margin", M "ad" and Q "other_cost". Inserting a column in either table moves the references
// used here.
TEST(AcctXlsxSku, TextSkusMissingCostsAndNegatedColumns) {
  ojson items = {{{"sku", "1-2-3"}, {"name", "=HYPERLINK(\"http://x\")"}, {"qty", 2}, {"sales", 2000}, {"cost", nullptr},
                 {"cost_total", nullptr}, {"no_cost", true}, {"margin", 0.25}, {"ad", 30}, {"other_cost", 10}},
                {{"sku", "B"}, {"name", "b"}, {"qty", 1}, {"sales", 500}, {"cost", 100}, {"cost_total", 100},
                 {"no_cost", false}, {"ad", 0}}};
  // Several columns have no total on purpose: the totals row must leave them empty and not write a
  // zero.
  ojson totals = {{"qty", 3}, {"sales", 2500}, {"cost_total", 100}, {"ad", 30}, {"margin", 0.5}};
  ojson view = {{"source", "csv"}, {"unallocated", ojson::array()}, {"estimates", ojson::array()},
               {"outsourcing", 0}, {"ship_unsplit", 12}};
  auto w = sheet_of([&](xl::Sheet& sh) { ax::sku_sheet(sh, items, totals, true, {"1-2-3"}, view); });
  EXPECT_EQ(w->cell("A2")["v"], "1-2-3");
  EXPECT_EQ(w->cell("A2")["t"], "s");
  EXPECT_EQ(w->cell("A2")["fmt"], "@");
  EXPECT_EQ(w->cell("B2")["t"], "s");
  EXPECT_TRUE(w->cell("B2")["quote"]);
  EXPECT_EQ(w->cell("E2")["v"], "情報なし");
  EXPECT_EQ(w->cell("H2")["fmt"], "0%");
  EXPECT_EQ(w->cell("M2")["v"], -30);  // advertising shown negated
  EXPECT_EQ(w->cell("Q2")["v"], -10);
  // The count of SKUs without a cost comes from the `no_cost` list passed in. The unit cost has no
  // total, and advertising is negated here as in the rows above.
  EXPECT_EQ(w->row(4), (std::vector<nlohmann::json>{"合計", "原価未登録 1種", 3, 2500, nullptr, 100, nullptr, 0.5,
                                                    nullptr, nullptr, nullptr, nullptr, -30}));
  EXPECT_TRUE(w->cell("D4")["bold"]);
  EXPECT_EQ(w->sheet["freeze"], "C2");
  EXPECT_EQ(std::floor(w->sheet["widths"]["B"].get<double>()), 36);
  // A line with three cells: text, amount and reason. It is the first note because the lists
  // before it are empty and the outsourcing amount is zero.
  EXPECT_EQ(w->row(6), (std::vector<nlohmann::json>{"相殺できていない配送料（収入に入ったまま）", 12, "取引CSVには分ける情報がありません"}));

  // Without profit only the columns of `SKU_BASE` follow the three fixed ones, nine in all. The
  // null view is accepted, and an empty `no_cost` list leaves the cell beside the total's name
  // blank.
  auto s = sheet_of([&](xl::Sheet& sh) { ax::sku_sheet(sh, items, totals, false, {}, ojson()); });
  EXPECT_EQ(s->row(1), (std::vector<nlohmann::json>{"出品SKU", "商品名", "(売上)数", "売価額計", "商品原価", "原価額計",
                                                    "粗利額計", "粗利率", "原価率"}));
  EXPECT_EQ(s->cell("B4").value("v", nlohmann::json()), nullptr);
  EXPECT_EQ(s->row(6), std::vector<nlohmann::json>{
                           "締め期間ごとの表では営業利益を出していません（広告費は暦の日付で来るため）。利益は月ごとの表で見てください。"});
}

// The layout from top to bottom: two products, totals in row 4, the facts of the day in rows 6 to
// 8, the five `STOCK_NOTES` in rows 9 to 13, the adjusted products from row 15 and the adjustments
// without effect from row 18.
TEST(AcctXlsxStock, YellowRowsTotalsAndAdjustments) {
  ojson view = {{"day", "2026-09-30"},
               {"rows",
                {{{"sku", "A"}, {"name", "=1+2"}, {"sellable", 5}, {"unsellable", 1}, {"transit", 0}, {"working", 1},
                  {"shipped", 2}, {"receiving", 3}, {"own", 0}, {"qty", 12}, {"cost", nullptr}, {"cost_total", nullptr},
                  {"cost_ex", nullptr}, {"sell", 800}, {"sell_total", 9600}, {"ledger", 6}, {"fix", -1},
                  {"fix_qty", 5}, {"fix_reason", "数え直し"}},
                 {{"sku", "B"}, {"name", "b"}, {"sellable", 2}, {"unsellable", 0}, {"transit", 0}, {"working", 0},
                  {"shipped", 0}, {"receiving", 0}, {"own", 0}, {"qty", 2}, {"cost", 100}, {"cost_total", 200},
                  {"cost_ex", 181.8}, {"sell", nullptr}, {"sell_total", nullptr}, {"ledger", 2}, {"fix", 0},
                  {"fix_qty", nullptr}}}},
               {"totals", {{"qty", 14}, {"cost_total", 200}, {"cost_ex", 182}, {"sell_total", 9600}, {"nocost_n", 1},
                           {"fix_qty", -1}}},
               {"state", {{"ledger_status", "ok"}, {"ledger_at", "2026-10-01T00:10:00+00:00"}, {"snap_at", ""}}},
               {"stale", {{{"sku", "C"}, {"was", 4}, {"now", 6}, {"fba_qty", 3}, {"reason", "r"}}}}};
  auto w = sheet_of([&](xl::Sheet& sh) { ax::stock_sheet(sh, view); });
  // The inbound figure 6 is made from three fields of the view: 1 in preparation, 2 shipped and 3
  // being received. A missing unit cost becomes a text, while the amounts that depend on it stay
  // empty.
  EXPECT_EQ(w->row(2), (std::vector<nlohmann::json>{"A", "=1+2", 5, 1, 0, -1, 6, 0, 12, "情報なし", nullptr, nullptr, 800, 9600}));
  // The fill runs through the whole row, including cells without a value such as K2, so the
  // builder has to style empty cells too.
  for (const char* ref : {"A2", "F2", "J2", "K2", "N2"}) EXPECT_EQ(w->cell(ref)["fill"], "FFF2A8") << ref;
  EXPECT_EQ(w->cell("A3")["fill"], nullptr);
  EXPECT_TRUE(w->cell("B2")["quote"]);
  EXPECT_EQ(w->row(4), (std::vector<nlohmann::json>{"合計", "原価未登録 1種", nullptr, nullptr, nullptr, -1, nullptr, nullptr, 14,
                                                    nullptr, 200, 182, nullptr, 9600}));
  EXPECT_TRUE(w->cell("I4")["bold"]);
  EXPECT_EQ(std::floor(w->sheet["widths"]["A"].get<double>()), 16);
  EXPECT_EQ(w->row(6), (std::vector<nlohmann::json>{"棚卸日", "2026-09-30"}));
  EXPECT_EQ(w->row(7), (std::vector<nlohmann::json>{"FBA在庫", "2026/10/01 09:10 に取得"}));
  EXPECT_EQ(w->row(8), (std::vector<nlohmann::json>{
                           "納品中", "記録がありません（この日の前後に在庫を取っていないので、納品中の数がありません）"}));
  EXPECT_EQ(w->cell("A13")["v"], std::string(ax::STOCK_NOTES[4]));
  EXPECT_EQ(w->row(15), (std::vector<nlohmann::json>{"調整した商品", "FBA在庫", "実際", "差", "理由"}));
  // The ledger said 6 and 5 were counted, so the difference is -1. Product B has no adjustment and
  // is not listed.
  EXPECT_EQ(w->row(16), (std::vector<nlohmann::json>{"A", 6, 5, -1, "数え直し"}));
  EXPECT_EQ(w->row(18), std::vector<nlohmann::json>{"※ C：調整が効いていません（この表の数はAmazonのFBA在庫のままです）"});
  EXPECT_EQ(w->row(19), (std::vector<nlohmann::json>{nullptr, "入れたときのFBA在庫", 4, "いまのFBA在庫", 6, "入れた実際の数", 3}));
  EXPECT_EQ(w->row(20), (std::vector<nlohmann::json>{nullptr, "理由", "r"}));
}

// --- export_sheet on a database ---------------------------------------------------------------

struct XlsxDb {
  store::testing::TempDb tmp;
  // Declared after `tmp` because it opens that path; members are destroyed in reverse order, so
  // the connection closes before the temporary database goes away.
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  sorimo_test::TempDir out;

  // Stores both the take day and one ledger line for it. `OR REPLACE` lets a test call this again
  // for the same day.
  void stock(const std::string& day, const std::string& sku, int qty) {
    SQLite::Statement t(con, "INSERT OR REPLACE INTO stock_take (take_day, ledger_status, updated_at) VALUES (?, 'ok', 'x')");
    t.bind(1, day);
    t.exec();
    SQLite::Statement q(con, "INSERT OR REPLACE INTO stock_ledger (take_day, seller_sku, sellable) VALUES (?, ?, ?)");
    q.bind(1, day);
    q.bind(2, sku);
    q.bind(3, qty);
    q.exec();
  }
  ojson run(const ojson& payload) { return ax::export_sheet(con, payload, out.path()); }
  // Adds an order line of one piece as if read from a CSV. The month is the first seven characters
  // of the day, so `day` must be "YYYY-MM-DD", and the total is principal plus tax.
  void sale(const std::string& day, const std::string& sku, double principal, double tax) {
    SQLite::Statement st(con, "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, sku, quantity, m_principal, "
                              "m_principal_tax, m_total) VALUES ('csv', 'f', ?, ?, '注文', ?, 1, ?, ?, ?)");
    st.bind(1, day.substr(0, 7));
    st.bind(2, day);
    st.bind(3, sku);
    st.bind(4, principal);
    st.bind(5, tax);
    st.bind(6, principal + tax);
    st.exec();
  }
  // The only sheet of the written file.
  nlohmann::json sheet(const ojson& r) { return read_back(r["path"].get<std::string>())["sheets"][0]; }
};

// The month tables from the views the screen reads: heads, totals and notes land where the
// builders put them.
TEST(AcctXlsxExport, MonthTablesFromTheRealViews) {
  // Fixed time, because file names carry a date and the views may look at today.
  platform::FakeClock fake;
  platform::ScopedClock scoped(&fake);
  XlsxDb db;
  db.sale("2026-05-10", "1-2-3", 1000, 100);
  db.sale("2026-05-11", "1-2-3", 1000, 100);

  const auto ledger = db.sheet(db.run({{"sheet", "aLedger"}, {"year", 2026}}));
  EXPECT_EQ(ledger["title"], "経費内訳");
  // The first period column is May: the months before it have no transactions and get no column.
  EXPECT_EQ(ledger["cells"]["C1"]["v"], "2026年5月");
  bool source_note = false;
  // Searched over all cells, since the row of the note depends on how many ledger rows the view
  // yields.
  for (const auto& [ref, c] : ledger["cells"].items())
    source_note = source_note || c["v"] == "元: 1か月とも CSV";
  EXPECT_TRUE(source_note);

  const auto journal = db.sheet(db.run({{"sheet", "aJournal"}, {"ym", "2026-05"}}));
  EXPECT_EQ(journal["cells"]["B1"]["v"], "2026-05 の1か月ぶん");
  bool total = false;
  for (const auto& [ref, c] : journal["cells"].items()) total = total || c["v"] == "合計（入金額と同じ）";
  EXPECT_TRUE(total);

  const ojson sku = db.run({{"sheet", "aSku"}, {"ym", "2026-05"}});
  EXPECT_NE(sku["name"].get<std::string>().find("2026-05_商品月間売上_"), std::string::npos);
  const auto s = db.sheet(sku);
  EXPECT_EQ(s["cells"]["A2"]["v"], "1-2-3");
  EXPECT_EQ(s["cells"]["A2"]["t"], "s");
  // Two sales of one piece each are gathered into one line per SKU, so the totals follow directly
  // in row 3.
  EXPECT_EQ(s["cells"]["C2"]["v"], 2);
  EXPECT_EQ(s["cells"]["A3"]["v"], "合計");
  EXPECT_TRUE(s["cells"]["D2"]["v"].is_number());
  EXPECT_EQ(s["cells"]["D3"]["v"], s["cells"]["D2"]["v"]);  // one SKU: its sales are the total
  EXPECT_TRUE(s["cells"]["D3"]["bold"]);

  // The payout mode needs payouts: a month without them is refused with the way out.
  store::set_setting_text(db.con, "acct_journal_mode", "payout");
  try {
    db.run({{"sheet", "aJournal"}, {"ym", "2026-05"}});
    ADD_FAILURE();
  } catch (const core::UserError& e) {
    EXPECT_EQ(std::string(e.what()), ax::NO_PAYOUTS);
  }
}

// A month migrated from the spreadsheet edition, read back: its row 36 is the change of the
// receivable under the screen's name, so that row 35 and row 36 add up to the payout of row 37.
TEST(AcctXlsxExport, AMigratedMonthAddsUpToItsPayout) {
  platform::FakeClock fake;
  platform::ScopedClock scoped(&fake);
  XlsxDb db;
  db.con.exec("INSERT INTO acct_frozen_month (ym, file_name, file_sha256, version, imported_at) VALUES "
              "('2026-04', 'ぺるかろ.xlsm', 'abc', '3.2', 'x')");
  // The edition's row 36 holds what the month made, 54,800, all of it paid out in row 37.
  const std::pair<const char*, double> rows[] = {{"r02", 120000}, {"r03", 12000}, {"r05", 50000}, {"r09", -4900},
                                                 {"r14", -15000}, {"r27", -7000}, {"r29", -800},  {"r33", 500},
                                                 {"r36", 54800},  {"r37", 54800}};
  for (const auto& [id, v] : rows) {
    SQLite::Statement q(db.con, "INSERT INTO acct_frozen (ym, row_id, value) VALUES ('2026-04', ?, ?)");
    q.bind(1, id);
    q.bind(2, v);
    q.exec();
  }
  const auto sheet = db.sheet(db.run({{"sheet", "aLedger"}, {"year", 2026}}));
  EXPECT_EQ(sheet["cells"]["C1"]["v"], "2026年4月");
  // An absent or null cell reads as an empty text, so rows can be looked up by a label column that
  // holds nothing.
  auto at = [&](const std::string& ref) {
    const auto it = sheet["cells"].find(ref);
    return it == sheet["cells"].end() || (*it)["v"].is_null() ? nlohmann::json("") : (*it)["v"];
  };
  // Finds a row by its two label columns and answers its month value. If there is none it answers
  // a text naming the labels, so a comparison with a number fails with a readable message.
  auto month_of = [&](const std::string& a, const std::string& b) -> nlohmann::json {
    for (int r = 2; r <= sheet["rows"].get<int>(); ++r) {
      const std::string n = std::to_string(r);
      if (at("A" + n) == a && at("B" + n) == b) return at("C" + n);
    }
    return "(no row " + a + " / " + b + ")";
  };
  const auto r35 = month_of("営業利益（Amazon内）", ""), r36 = month_of("入金計", "売掛金の増減"),
             r37 = month_of("入金計", "入金額");
  EXPECT_EQ(r35, 54800);
  // All 54,800 were paid out, so the receivable did not change: 54,800 + 0 = 54,800. Showing the
  // stored 54,800 here would break that sum.
  EXPECT_EQ(r36, 0);
  EXPECT_EQ(r37, 54800);
  // The former label of row 36 must be gone, not merely joined by the new one.
  EXPECT_EQ(month_of("入金計", "合計"), nlohmann::json("(no row 入金計 / 合計)"));
}

// A disk without room while the copy is written, in the workbook or in its placing: the seller's
// sentence, and nothing left in the folder.
TEST(AcctXlsxExport, AFullDiskSaysSoAndLeavesNothing) {
  XlsxDb db;
  db.sale("2026-05-10", "1-2-3", 1000, 100);
  const ojson payload{{"sheet", "aSku"}, {"ym", "2026-05"}};
  // First case: the limit of 2,048 bytes stops the writing of the workbook itself. It is set
  // inside the bounded run, which hands back the error as text.
  const auto capped = sorimo_test::run_bounded(
      [&] {
        sorimo_test::cap_file_writes(2048);
        db.run(payload);
      },
      1024);
  EXPECT_EQ(capped.outcome, "ValueError: " + std::string(core::DISK_FULL));
  // Second case: the bytes can be written, but the sync reports a full disk, so the failure comes
  // while the finished file is being put in place.
  core::set_sync_for_tests([](int) {
    errno = ENOSPC;
    return -1;
  });
  // Stays empty if nothing is thrown, which makes the comparison below fail.
  std::string placed;
  try {
    db.run(payload);
  } catch (const core::UserError& e) {
    placed = e.what();
  }
  // The hook stays in force until it is taken back, so it is restored before the checks and before
  // another test can save.
  core::set_sync_for_tests(nullptr);
  EXPECT_EQ(placed, core::DISK_FULL);
  // Checked once for both cases, as they use the same output folder.
  EXPECT_TRUE(std::filesystem::is_empty(db.out.path()));
}

// Bad payloads and periods without data end in a user error before anything is written. A year has
// to be a whole number, so 2026.5 is refused just like a year in kanji digits.
TEST(AcctXlsxExport, RefusalsBeforeAnyFile) {
  XlsxDb db;
  const std::pair<ojson, std::string> cases[] = {
      {{{"sheet", "aNope"}}, "書き出す表が分かりません"},
      {{{"year", 2026}}, "書き出す表が分かりません"},
      {{{"sheet", "aLedger"}, {"year", "二〇二六"}}, "年が正しくありません"},
      {{{"sheet", "aLedger"}, {"year", 2026.5}}, "年が正しくありません"},
      {{{"sheet", "aStock"}, {"day", "2026-09-30"}}, "この棚卸日の在庫がありません"},
      {{{"sheet", "aSku"}, {"ym", "2026-07"}}, "この月の取引がありません"},
      {{{"sheet", "aJournal"}, {"ym", "2026-07"}}, "この月の取引がありません"},
  };
  for (const auto& [payload, want] : cases) {
    try {
      db.run(payload);
      ADD_FAILURE() << payload;
    } catch (const core::UserError& e) {
      EXPECT_EQ(std::string(e.what()), want) << payload;
    }
  }
  EXPECT_THROW(db.run({{"sheet", "aJournal"}, {"ym", "2026-13"}}), core::UserError);
  // The settlement unit asks for a settlement first.
  store::set_setting_text(db.con, "acct_period_unit", "settlement");
  for (const char* sheet : {"aJournal", "aSku"}) {
    try {
      // A settlement number of blanks only counts as none chosen.
      db.run({{"sheet", sheet}, {"sid", "  "}});
      ADD_FAILURE() << sheet;
    } catch (const core::UserError& e) {
      EXPECT_EQ(std::string(e.what()), ax::PICK_SETTLEMENT);
    }
  }
  // Looked at after all the refusals together, so a file left by one of them would show here.
  EXPECT_TRUE(fs::is_empty(db.out.path()));
}

TEST(AcctXlsxExport, StockFileNameComesFromTheCheckedDayNeverThePayload) {
  platform::FakeClock fake;
  platform::ScopedClock scoped(&fake);
  XlsxDb db;
  db.stock("2026-09-30", "=SKU", 3);
  // This folder does not exist yet; the export has to create it.
  const fs::path folder = db.out / "export";
  // The day has path parts behind it. The take of 2026-09-30 is still found, and only that date
  // goes into the file name.
  const ojson r = ax::export_sheet(db.con, {{"sheet", "aStock"}, {"day", "2026-09-30/../../x"}}, folder);
  const auto d = core::local_today();
  // The stamp is built from the same fake clock as in the export, so the two dates cannot differ
  // around midnight.
  const std::string date = fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                                       static_cast<unsigned>(d.day()));
  EXPECT_EQ(r["name"], "2026-09-30_棚卸在庫_" + date + ".xlsx");
  EXPECT_EQ(fs::path(r["path"].get<std::string>()).parent_path(), folder);
  EXPECT_EQ(r["message"], r["name"].get<std::string>() + " に書き出しました");
  std::size_t n = 0;
  // Counts files below the outer folder, one level above the export folder, so a file written
  // beside it would be noticed as well.
  for (const auto& e : fs::recursive_directory_iterator(db.out.path())) n += e.is_regular_file();
  EXPECT_EQ(n, 1u);  // nothing landed outside the folder, no temporary file stayed
  const auto back = read_back(r["path"].get<std::string>());
  EXPECT_EQ(back["sheets"][0]["title"], "棚卸在庫");
  EXPECT_EQ(back["sheets"][0]["cells"]["A2"]["v"], "=SKU");
  EXPECT_TRUE(back["sheets"][0]["cells"]["A2"]["quote"]);
}

// An unknown unit is treated like the month unit. The year is given as text here and is accepted,
// and a ledger is written even though the database has no transactions.
TEST(AcctXlsxExport, LedgerStemFollowsTheUnitSetting) {
  platform::FakeClock fake;
  platform::ScopedClock scoped(&fake);
  XlsxDb db;
  const std::pair<const char*, std::string> cases[] = {
      {"month", "_経費内訳_"}, {"bogus", "_経費内訳_"}, {"settlement", "_経費内訳_締め期間ごと_"}};
  for (const auto& [unit, part] : cases) {
    store::set_setting_text(db.con, "acct_period_unit", unit);
    const ojson r = db.run({{"sheet", "aLedger"}, {"year", "2026"}});
    const std::string name = r["name"];
    EXPECT_NE(name.find(part), std::string::npos) << unit << " " << name;
    // Needed beside the search above: the month part "_経費内訳_" is also contained in the settlement
    // name, so only this check tells the two apart.
    EXPECT_EQ(name.find("締め期間ごと") != std::string::npos, std::string(unit) == "settlement") << name;
    const auto back = read_back(r["path"].get<std::string>());
    // The sheet title stays the same for both units; just the file name tells them apart.
    EXPECT_EQ(back["sheets"][0]["title"], "経費内訳");
  }
}

}  // namespace
