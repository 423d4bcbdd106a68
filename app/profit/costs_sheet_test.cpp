// The cost sheet on a real profile database and real files: the workbook as an independent
// reader (openpyxl) sees it, the round trip that must change nothing, the CSV and workbook forms
// a seller brings back, and the workbooks that must be refused without being unpacked.
#include <gtest/gtest.h>
#include <iconv.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <xlsxwriter.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/core/errors.hpp"
#include "app/core/whole_file.hpp"
#include "app/core/xlsx_read.hpp"
#include "app/profit/costs.hpp"
#include "app/profit/order_lines_testing.hpp"
#include "app/store/test_sqlite.hpp"
#include "tests/support/memory_bound.hpp"
#include "tests/support/xlsx_parts.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using nlohmann::json;
using profit::testing::CostRow;
using profit::testing::ProfitDb;
namespace costs = profit::costs;
namespace fs = std::filesystem;

void sheet_quiet(const std::string&) {}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a Python script (an independent reader or writer); its standard output.
std::string python(const std::string& script) {
  const fs::path file = fs::temp_directory_path() / ("costs_sheet_" + std::to_string(::getpid()) + ".py");
  std::ofstream(file) << script;
  std::string out;
  if (std::FILE* p = ::popen(("/usr/bin/python3 " + file.string() + " 2>&1").c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  fs::remove(file);
  return out;
}

std::string to_cp932(const std::string& utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  char* o = out.data();
  std::size_t il = utf8.size(), ol = out.size();
  iconv(cd, &in, &il, &o, &ol);
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

// Group 1 with A (cost 980.4, 自己配送料 120) and B (no cost); X sits outside any real group.
struct Sheet : ProfitDb {
  Sheet() {
    group(1, "=HYPERLINK(\"http://x\")");
    sku("A", 1);
    sku("B", 1);
    sku("X", 9998);
    cost({.sku = "A", .from = "2026-06-01", .cogs = 980.4, .shipping = 300, .shipping_mfn = 120});
    add({{.sku = "A", .day = "2026-06-01"}});
  }
  json preview(const std::string& bytes) { return costs::import_csv(con, bytes, "2026-07-01", false, sheet_quiet); }
  fs::path dir() const { return tmp.path().parent_path(); }
};

std::string sheet_refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::UserError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(CostSheet, WorkbookAsExcelSeesIt) {
  Sheet s;
  const json out = costs::export_xlsx(s.con, s.dir() / "export");
  EXPECT_EQ(out["rows"], 2);
  EXPECT_EQ(out["renamed"], false);
  const std::string path = out["path"];
  EXPECT_EQ(fs::path(path).filename().string().rfind("原価と手数料_", 0), 0u);
  const std::string got = python(R"(
import openpyxl
wb = openpyxl.load_workbook(')" + path + R"(')
ws = wb['原価と手数料']
print(wb.sheetnames)
print([c.value for c in ws[1]])
print([c.value for c in ws[2]])
print(ws.freeze_panes, ws.auto_filter.ref, ws.protection.sheet, ws.protection.formatCells, ws.protection.autoFilter)
print(ws['A2'].number_format, ws['E2'].number_format, ws['E2'].protection.locked, ws['B2'].protection.locked)
print(ws['C2'].data_type, ws['C2'].fill.fgColor.rgb, ws['A1'].font.b)
h = wb['使い方']
print(h['A5'].value, '|', h['A49'].value[:8], int(h.column_dimensions['A'].width))
)");
  EXPECT_EQ(got,
            "['原価と手数料', '使い方']\n"
            "['seller_sku', '商品名', 'グループ', '入数', '原価', 'FBA送料', '自己配送料', '納品送料', '保管料', "
            "'その他経費', '適用開始']\n"
            "['A', None, '=HYPERLINK(\"http://x\")', 1, 980, 300, 120, 0, 0, 0, '2026-06-01']\n"
            "C2 A1:K3 True False False\n"
            "@ #,##0 False True\n"
            "s FFEFEFEC True\n"
            "  保管料 / その他経費 の7列です。 | ・書き出した日: 90\n")
      << got;
}

// What was exported comes back unchanged, in both forms, fractions of a yen included.
TEST(CostSheet, ExportThenImportChangesNothing) {
  Sheet s;
  const std::string xlsx = read_bytes(costs::export_xlsx(s.con, s.dir())["path"].get<std::string>());
  const std::string csv = read_bytes(costs::export_csv(s.con, s.dir())["path"].get<std::string>());
  for (const std::string& bytes : {xlsx, csv}) {
    const json p = s.preview(bytes);
    EXPECT_EQ(p["changes"], json::array()) << p;
    EXPECT_EQ(p["rows"], 0);
    EXPECT_EQ(p["skipped"], json::array({"3行目: B 原価が空なので飛ばしました"})) << p;
    EXPECT_EQ(p["notes"], json::array());
  }
  const json done = costs::import_csv(s.con, xlsx, "2026-07-01", true, sheet_quiet);
  EXPECT_EQ(done["message"], "変更はありませんでした");
  EXPECT_EQ(s.q("SELECT cogs_incl_tax FROM cost_profile"), "980.4");
}

TEST(CostSheet, CsvFilesSellersBringBack) {
  struct Case {
    const char* name;
    std::string bytes;
    json changes;
    json skipped;
  };
  const std::string head = "seller_sku,商品名,原価,自己配送料\r\n";
  const std::vector<Case> cases{
      {"Shift_JIS", to_cp932(head + "A,違う名前,1000,120\r\n"), json::array({{{"seller_sku", "A"}, {"what", "原価: 980 → 1000"}}}),
       json::array()},
      {"only seller_sku and 原価", "seller_sku,原価\nA,990\n",
       json::array({{{"seller_sku", "A"}, {"what", "原価: 980 → 990"}}}), json::array()},
      {"an emptied 自己配送料", "\xEF\xBB\xBFseller_sku,自己配送料\nA,\n",
       json::array({{{"seller_sku", "A"}, {"what", "自己配送料: 120 → 未入力"}}}), json::array()},
      {"外注費 alone", "seller_sku,外注費\nA,30\n",
       json::array({{{"seller_sku", "A"}, {"what", "その他経費: 0 → 30"}}}), json::array()},
      {"外注費 beside その他経費", "seller_sku,外注費,その他経費\nA,30,40\n",
       json::array({{{"seller_sku", "A"}, {"what", "その他経費: 0 → 40"}}}), json::array()},
      {"unknown SKUs, a blank line and a bad value", "seller_sku,原価\nX,1\n\nZ,1\n,1\nA,abc\n", json::array(),
       json::array({"2行目: X は登録されていません", "3行目: Z は登録されていません", "4行目: (空) は登録されていません",
                    "5行目: A 原価 は数字で入れてください"})},
  };
  for (const Case& c : cases) {
    Sheet s;
    const json p = s.preview(c.bytes);
    EXPECT_EQ(p["changes"], c.changes) << c.name << p;
    EXPECT_EQ(p["skipped"], c.skipped) << c.name << p;
  }
  Sheet s;
  EXPECT_EQ(s.preview(to_cp932(head + "A,違う名前,980,120\r\n"))["notes"],
            json::array({"2行目: A 「商品名」は書き換えても反映されません（空欄 のままです）"}));
  for (const auto& [bytes, want] : std::vector<std::pair<std::string, std::string>>{
           {"商品名,原価\nA,1\n", "seller_sku の列がありません。書き出したブックと同じ見出しにしてください"},
           {"seller_sku,原価\nA,1\nB,2\nA,3\n",
            "同じSKU「A」が 2行目と 4行目にあります。どちらを使うか決められないので読み込みをやめました"},
           {"seller_sku,原価\n", "中身がありません"},
           {"seller_sku\n\x81\x7f\n", "文字コードが読めません（UTF-8かShift_JISで保存してください）"},
       })
    EXPECT_EQ(sheet_refusal([&, &bytes = bytes] { s.preview(bytes); }), want) << bytes;
}

// Applying saves through the grid save from the requested day; skipped rows are counted.
TEST(CostSheet, ApplySavesTheChanges) {
  Sheet s;
  const json out = costs::import_csv(s.con, "seller_sku,原価,入数\nA,1200,2\nB,500,\nX,1,\n", "2026-07-01", true, sheet_quiet);
  EXPECT_EQ(s.q("SELECT sku_id, valid_from, cogs_incl_tax, COALESCE(shipping_mfn, 'null') FROM cost_profile "
                "WHERE valid_to IS NULL ORDER BY sku_id"),
            "1|2026-07-01|1200.0|120.0;2|2026-07-01|500.0|null");
  EXPECT_EQ(s.q("SELECT pack_qty FROM sku WHERE seller_sku = 'A'"), "2");
  const std::string msg = out["message"];
  EXPECT_EQ(msg.rfind("2件のSKUを 2026-07-01 から反映しました"), 0u) << msg;
  EXPECT_NE(msg.find("（入れなかった行 1件）"), std::string::npos) << msg;
  // A pack quantity out of range stops the whole import when applied.
  EXPECT_EQ(sheet_refusal([&] { costs::import_csv(s.con, "seller_sku,原価,入数\nA,1300,1001\n", "2026-08-01", true, sheet_quiet); }),
            "入数は1〜1000の整数で入れてください");
  EXPECT_EQ(s.q("SELECT COUNT(*) FROM cost_profile WHERE valid_from = '2026-08-01'"), "0");
}

// A workbook named by its content, the sheet chosen, the migration hint.
TEST(CostSheet, WorkbooksByTheirSheets) {
  Sheet s;
  auto book = [&](const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>& sheets) {
    const fs::path p = s.dir() / "made.csv";  // a workbook whatever its name
    lxw_workbook* wb = workbook_new(p.c_str());
    for (const auto& [name, rows] : sheets) {
      lxw_worksheet* ws = workbook_add_worksheet(wb, name.c_str());
      for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c)
          if (!rows[r][c].empty()) worksheet_write_string(ws, r, c, rows[r][c].c_str(), nullptr);
    }
    workbook_close(wb);
    return read_bytes(p);
  };
  EXPECT_EQ(s.preview(book({{"メモ", {{"x"}}}, {"原価と手数料", {{" seller_sku ", "原価"}, {}, {"A", "1500"}}}}))["changes"],
            json::array({{{"seller_sku", "A"}, {"what", "原価: 980 → 1500"}}}));
  EXPECT_EQ(s.preview(book({{"自分用", {{"seller_sku", "原価"}, {"A", "1500"}}}}))["rows"], 1);
  EXPECT_EQ(sheet_refusal([&] { s.preview(book({{"原価マスタ", {{"seller_sku"}}}})); }),
            "これは Excel版ぺるかろのファイルです。会計＞状況の「Excel版から取り込む」から読み込んでください");
}

// Workbooks that must not be unpacked: an inflation bomb, a DTD, a broken archive.
TEST(CostSheet, HostileWorkbooksAreRefused) {
  Sheet s;
  const fs::path dir = s.dir();
  const std::string made = python(R"(
import zipfile
parts = {
 '[Content_Types].xml': '<Types/>',
 'xl/workbook.xml': '<workbook xmlns:r="r"><sheets><sheet name="原価と手数料" r:id="rId1"/></sheets></workbook>',
 'xl/_rels/workbook.xml.rels': '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>',
}
def book(name, sheet, extra={}):
    with zipfile.ZipFile(')" + dir.string() + R"(/' + name, 'w', zipfile.ZIP_DEFLATED) as z:
        for k, v in {**parts, **extra}.items(): z.writestr(k, v)
        with z.open('xl/worksheets/sheet1.xml', 'w') as f:
            f.write(b'<worksheet><sheetData>')
            if sheet == 'bomb':
                chunk = b' ' * (1 << 20)
                for _ in range(160): f.write(chunk)
            f.write(b'<row r="1"><c r="A1" t="inlineStr"><is><t>seller_sku</t></is></c></row></sheetData></worksheet>')
book('bomb.xlsx', 'bomb')
book('dtd.xlsx', 'ok', {'xl/workbook.xml': '<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a SYSTEM "file:///etc/passwd">]><workbook xmlns:r="r"><sheets><sheet name="&a;" r:id="rId1"/></sheets></workbook>'})
book('plain.xlsx', 'ok')
print('made')
)");
  ASSERT_EQ(made, "made\n");
  EXPECT_LT(fs::file_size(dir / "bomb.xlsx"), 1u << 20);
  EXPECT_EQ(sheet_refusal([&] { s.preview(read_bytes(dir / "bomb.xlsx")); }), "ブックの中身が大きすぎるため読めません");
  EXPECT_EQ(sheet_refusal([&] { s.preview(read_bytes(dir / "dtd.xlsx")); }),
            "ブックに対応していない記述（DTD）があるため読めません");
  // The hand-made book itself reads: only a head row.
  EXPECT_EQ(sheet_refusal([&] { s.preview(read_bytes(dir / "plain.xlsx")); }), "中身がありません");
  std::string cut = read_bytes(dir / "plain.xlsx");
  cut.resize(cut.size() / 2);
  EXPECT_EQ(sheet_refusal([&] { s.preview(cut); }), "ブックの中身が壊れているか、対応していない形式です");
}

// A workbook Excel holds open cannot be opened for writing: the export takes the next name.
TEST(CostSheet, ExportPassesOverAHeldWorkbook) {
  Sheet s;
  const fs::path dir = s.dir() / "export";
  const json first = costs::export_xlsx(s.con, dir);
  // A folder in place of the plain name stands in for the lock (it refuses even a root user).
  fs::remove(first["path"].get<std::string>());
  fs::create_directory(first["path"].get<std::string>());
  const json second = costs::export_xlsx(s.con, dir);
  EXPECT_EQ(second["renamed"], true);
  const std::string name = second["name"];
  EXPECT_EQ(name.size(), first["name"].get<std::string>().size() + 7) << name;  // "_HHMMSS"
  EXPECT_GT(fs::file_size(second["path"].get<std::string>()), 0u);
}

}  // namespace

namespace {

// The sheet leaves the seller's hands: written whole, the owner's only, never through a link
// placed at its name, and a text longer than a cell holds cut and counted, not left out.
TEST(CostSheet, ExportIsTheOwnersOnlyFollowsNoLinkAndCutsOverlongText) {
  Sheet s;
  s.group(2, std::string(40000, 'x'));
  s.sku("L", 2);
  const fs::path dir = s.dir() / "export";
  const json first = costs::export_xlsx(s.con, dir);
  EXPECT_EQ(first["cut"], 1);
  const std::string path = first["path"];
  const std::string got = python(R"(
import openpyxl
ws = openpyxl.load_workbook(')" + path + R"(')['原価と手数料']
v = [r[2].value for r in ws.iter_rows(min_row=2) if r[0].value == 'L'][0]
print(len(v), v[-1] == '…', v[:3])
)");
  EXPECT_EQ(got, "32767 True xxx\n") << got;
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A link at the name: replaced by the new sheet, its target untouched.
  fs::remove(path);
  { std::ofstream(s.dir() / "target.txt") << "keep"; }
  fs::create_symlink(s.dir() / "target.txt", path);
  const json again = costs::export_xlsx(s.con, dir);
  EXPECT_EQ(again["path"], path);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(read_bytes(s.dir() / "target.txt"), "keep");
  const json csv = costs::export_csv(s.con, dir);
  EXPECT_EQ(fs::status(csv["path"].get<std::string>()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Every cell, heads included, names one shared string of 32,000 characters (a cell holds more):
// the rows count what they copy of it, so the small book is refused within a bound.
TEST(CostSheet, OneLongTextInEveryCellIsRefusedWithinAMemoryBound) {
  std::map<int, std::string> rows;
  for (int r = 1; r <= 600; ++r)
    for (int c = 1; c <= 64; ++c) rows[r] += sorimo_test::shared_cell(core::column_letters(c) + std::to_string(r), 0);
  const std::string book = sorimo_test::zip_parts(
      sorimo_test::book_parts({{"原価と手数料", sorimo_test::sheet_xml(rows)}}, {std::string(32000, 'x')}));
  ASSERT_LT(book.size(), 200u << 10);
  Sheet s;
  const auto run = sorimo_test::run_bounded([&] { s.preview(book); }, 1024);
  EXPECT_EQ(run.outcome, "ValueError: ブックの中身が大きすぎるため読めません");
  EXPECT_LT(run.peak_mb, 400) << run.peak_mb;
}

// A disk without room while the workbook is written: the seller's sentence, and no file left.
TEST(CostSheet, AFullDiskSaysSoAndLeavesNothing) {
  Sheet s;
  const fs::path dir = s.dir() / "export";
  const auto run = sorimo_test::run_bounded(
      [&] {
        sorimo_test::cap_file_writes(2048);
        costs::export_xlsx(s.con, dir);
      },
      1024);
  EXPECT_EQ(run.outcome, "ValueError: " + std::string(core::DISK_FULL));
  EXPECT_TRUE(fs::is_empty(dir));
}

// A SKU's text in a sentence is cut to its first characters.
TEST(CostSheet, SentencesCutALongSku) {
  const std::string sku(32000, 'k'), shown = std::string(20, 'k') + "…";
  Sheet s;
  EXPECT_EQ(s.preview("seller_sku,原価\n" + sku + ",1\n")["skipped"],
            json::array({"2行目: " + shown + " は登録されていません"}));
  EXPECT_EQ(sheet_refusal([&] { s.preview("seller_sku,原価\n" + sku + ",1\n" + sku + ",2\n"); }),
            "同じSKU「" + shown + "」が 2行目と 3行目にあります。どちらを使うか決められないので読み込みをやめました");
}

}  // namespace
