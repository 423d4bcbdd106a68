/*
 * Drives the reconciliation through `run` the way a command line would, over real files in a
 * temporary folder, and checks the exit code together with the printed Japanese lines.
 * `month_file` writes the transaction CSVs and `oracle_json` the matching spreadsheet export, so a
 * single planted value decides whether a run passes. `Folder` ties the two together and keeps the
 * output of the latest run. One test bypasses the files and calls `ledger_diffs` on hand-built
 * values, and the last compares two sources inside one database while checking that its bytes stay
 * the same.
 */
#include "app/accounting/verify.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace vf = accounting::verify;
namespace fs = std::filesystem;

// The two row templates in `month_file` must keep these 28 columns in this order, because the
// values sit under their heads by position alone.
const char* HEADER =
    "日付/時間,決済番号,トランザクションの種類,注文番号,SKU,説明,数量,Amazon 出品サービス,フルフィルメント,市町村,"
    "都道府県,郵便番号,税金徴収型,商品売上,商品の売上税,配送料,配送料の税金,ギフト包装手数料,"
    "ギフト包装クレジットの税金,Amazonポイントの費用,プロモーション割引額,プロモーション割引の税金,"
    "源泉徴収税を伴うマーケットプレイス,手数料,FBA 手数料,トランザクションに関するその他の手数料,その他,合計\r\n";

// A sale of `qty` units of A at 1,100 yen with tax and a fee of 150 each, and the payout of it.
std::string month_file(const std::string& day, int qty) {
  // For two units this gives 2000 + 200 - 300 = 1900, the total that `oracle_json` carries in
  // ledger rows 37 and 38. Changing a price here means changing the export too.
  const int ex = 1000 * qty, tax = 100 * qty, fee = -150 * qty, total = ex + tax + fee;
  // A note line stands before the heads, so the reader has to find the header row and cannot take
  // it from the first line.
  std::string f = "\"注記: 金額は税込\"\r\n";
  f += HEADER;
  f += fmt::format("{} 10:00:00 JST,S1,注文,249-1,A,青いマグ,{},Amazon.co.jp,Amazon,,,,,{},{},0,0,0,0,0,0,0,0,{},0,0,0,{}\r\n",
                   day, qty, ex, tax, fee, total);
  // The payout is the sale's total negated under the same settlement number S1, so the settlement
  // sums to zero. That is what the expected "入金 1件・調整 0件・差 0.00" rests on.
  f += fmt::format("{} 12:00:00 JST,S1,振込み,,,振込み,,,,,,,,0,0,0,0,0,0,0,0,0,0,0,0,0,{},{}\r\n", day, -total, -total);
  return f;
}

// Binary mode keeps the CRLF line ends as written, and the stream closes on return, so the file is
// complete before `run` opens it.
void write(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

std::string bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The spreadsheet's values of May 2026 for two units of A at a cost of 500; row 14 as given.
std::string oracle_json(double row14) {
  // Doubled braces are literal ones for fmt; the single {} takes row 14. The values mix numbers,
  // numeric texts ("200", "1,900"), nulls and blanks on purpose, so the reader must accept them
  // all. The first entry of each "months" list is a filler that keeps values and heads aligned.
  // The figures agree with one another: row 7 is 1200 / 2000 = 0.6 and row 35 is 1200 - 300 = 900.
  return fmt::format(R"({{
  "ledger": [
    {{"row": 1, "months": ["", "26.05"]}},
    {{"row": 2, "months": [null, 2000]}}, {{"row": 3, "months": [null, "200"]}}, {{"row": 4, "months": [null, 2200]}},
    {{"row": 5, "months": [null, 1000]}}, {{"row": 6, "months": [null, 1200]}}, {{"row": 7, "months": [null, 0.6]}},
    {{"row": 14, "months": [null, {}]}}, {{"row": 19, "months": [null, -300]}}, {{"row": 35, "months": [null, 900]}},
    {{"row": 37, "months": [null, "1,900"]}}, {{"row": 38, "months": [null, 1900]}}
  ],
  "sku_month": [["SKU", "名前", "数量", "原価", "原価計", "売上", "粗利", "粗利率", "原価率"],
                ["A", "青いマグ", 2, 500, 1000, 2000, 1000, 0.5, 0.5],
                ["OLD", "", 0, "", "", 0, "", "", ""]],
  "journal": [{{"row": 2, "C": 2000}}, {{"row": 3, "C": 200}}, {{"row": 4, "C": 2200}}, {{"row": 7, "C": 2200}},
              {{"row": 8, "C": -300}}, {{"row": 14, "C": 1900}}, {{"row": 15, "C": 1900}}, {{"row": 18, "C": 1}},
              {{"row": 23, "C": 2200}}, {{"row": 24, "C": -300}}],
  "cogs": [{{"sku": "A", "cost": 500}}, {{"sku": "B", "cost": ""}}]
}})",
                     row14);
}

// Members initialise in declaration order: `dir` is taken from `tmp` and `csv` from `dir`, so they
// must not be reordered.
struct Folder {
  store::testing::TempDb tmp;  // a fresh folder per test
  fs::path dir = tmp.path().parent_path();
  fs::path csv = dir / "csv";
  Folder() {
    fs::create_directories(csv);
    // Nine units would make the sales 9,000 where the export says 2,000, so the run would show
    // differences if this file were counted for May.
    write(csv / "a_2026-05_first.csv", month_file("2026/05/08", 9));  // replaced by the later file
    write(csv / "b_2026-05.csv", month_file("2026/05/10", 2));
    write(csv / "c_2026-04.csv", month_file("2026/04/10", 1));  // no column in the spreadsheet
  }
  // Both streams are emptied first, so each assertion sees the text of the latest run only.
  int run(const std::vector<std::string>& args, const vf::Expected& expected = vf::EXPECTED) {
    out.str("");
    err.str("");
    return vf::run(args, out, err, expected);
  }
  std::ostringstream out, err;
};

TEST(VerifySpreadsheet, KnownDifferencesPassUnknownOnesFail) {
  Folder f;
  write(f.dir / "oracle.json", oracle_json(-290));
  const std::vector<std::string> args{"--oracle", (f.dir / "oracle.json").string(), "--csv-dir", f.csv.string()};

  // Row 14 is -290 in the export and -300 from the CSV. The difference of -10 is beyond the
  // tolerance of 0.5 and has no known reason, so the run fails and the line gets a star.
  EXPECT_EQ(f.run(args), 1);
  const std::string unknown = f.out.str();
  EXPECT_NE(unknown.find("CSVの月: 2件（2026-04, 2026-05）"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("2026-04: Excelに 26.04 の列が無いので飛ばします"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("★2026-05 行14: Excel -290.00 / アプリ -300.00 / 差 -10.00"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("経費内訳: 差 1件（既知 0件・未知 1件）"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("商品月間売上 2026-05: 差 0件"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("会計ソフト入力 2026-05: 差 0件"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("2026-05: 入金 1件・調整 0件・差 0.00"), std::string::npos) << unknown;

  // The same difference, now listed by month and row, is still printed, but with its reason and
  // without the star, and the exit code drops to 0.
  const vf::Expected known{{{"2026-05", 14}, "販売手数料の返金を分けて数える"}};
  EXPECT_EQ(f.run(args, known), 0) << f.out.str();
  EXPECT_NE(f.out.str().find("  2026-05 行14: Excel -290.00 / アプリ -300.00 / 差 -10.00（販売手数料の返金を分けて数える）"),
            std::string::npos)
      << f.out.str();

  // With row 14 at -300 nothing differs. April is still skipped for want of a column, which shows
  // that a skipped month does not fail a run.
  write(f.dir / "oracle.json", oracle_json(-300));
  EXPECT_EQ(f.run(args), 0) << f.out.str();
  EXPECT_NE(f.out.str().find("経費内訳: 差 0件"), std::string::npos);
}

TEST(VerifySpreadsheet, CostTimingExplainsCostRows) {
  vf::Oracle o;
  o.heads = {"26.05"};
  o.ledger = {{2, {2000.0}}, {3, {200.0}}, {4, {2200.0}}, {5, {900.0}}, {6, {1300.0}}, {7, {0.65}}, {35, {1300.0}}};
  accounting::MonthLedger led;
  // Rows left at zero have no entry in the export; the count of four below shows that they add no
  // difference.
  for (auto id : accounting::ROW_IDS) led.rows[std::string(id)] = 0;
  led.rows["r02"] = 2000;
  led.rows["r03"] = 200;
  led.rows["r04"] = 2200;
  led.rows["r05"] = 1000;
  led.rows["r06"] = 1200;
  led.rows["r07"] = 0.6;
  led.rows["r35"] = 1200;
  // The cost is 900 in the export and 1000 here while sales rows 2 to 4 agree, so rows 6, 7 and 35
  // differ only as a consequence and all four share one reason.
  auto diffs = vf::ledger_diffs("2026-05", led, o, 0, {});
  ASSERT_EQ(diffs.size(), 4u);
  for (const auto& d : diffs) EXPECT_EQ(d.reason, std::string(vf::COST_TIMING)) << d.row;
  // With a sales difference too, the cost rows are not explained.
  led.rows["r02"] = 2100;
  diffs = vf::ledger_diffs("2026-05", led, o, 0, {});
  for (const auto& d : diffs) EXPECT_FALSE(d.reason) << d.row;
  EXPECT_EQ(vf::money2(-1234.5), "-1,234.50");
  // An amount that rounds to zero loses its minus sign.
  EXPECT_EQ(vf::money2(-0.004), "0.00");
}

TEST(VerifyTool, UsageAndUnreadableInput) {
  Folder f;
  write(f.dir / "oracle.json", oracle_json(-300));
  write(f.dir / "broken.json", "{\"ledger\": [");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* err;
  };
  // Some cases also pin the order of the checks. "bad source" names a file that is no database,
  // yet expects the complaint about the source, so options are judged before anything is opened.
  // "empty folder" passes the parent of `csv`, so the search must not go down into subfolders.
  const Case cases[] = {
      {"nothing", {}, "--oracle と --csv-dir、または --db を指定してください"},
      {"oracle only", {"--oracle", (f.dir / "oracle.json").string()}, "--oracle と --csv-dir、または --db を指定してください"},
      {"unknown option", {"--oracel", "x"}, "オプションを読めません"},
      {"missing oracle", {"--oracle", (f.dir / "none.json").string(), "--csv-dir", f.csv.string()},
       "Excelの書き出しが見つかりません"},
      {"broken oracle", {"--oracle", (f.dir / "broken.json").string(), "--csv-dir", f.csv.string()},
       "JSON として読めません"},
      {"missing folder", {"--oracle", (f.dir / "oracle.json").string(), "--csv-dir", (f.dir / "nope").string()},
       "フォルダが見つかりません"},
      {"empty folder", {"--oracle", (f.dir / "oracle.json").string(), "--csv-dir", f.dir.string()},
       "月次トランザクションCSV（.csv）がありません"},
      {"missing database", {"--db", (f.dir / "none.sqlite").string()}, "データベースが見つかりません"},
      {"not a database", {"--db", (f.dir / "oracle.json").string()}, "データベースを読めません"},
      {"bad source", {"--db", (f.dir / "oracle.json").string(), "--source", "csv"}, "--source は fin か api です"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.run(c.args), 2) << c.what;
    EXPECT_NE(f.err.str().find(c.err), std::string::npos) << c.what << ": " << f.err.str();
  }
  // A malformed CSV is reported with the reader's sentence.
  write(f.csv / "d_broken.csv", "no header here\r\n");
  // The good CSVs are still in the folder; one unreadable file is enough to end the run with 2.
  EXPECT_EQ(f.run({"--oracle", (f.dir / "oracle.json").string(), "--csv-dir", f.csv.string()}), 2);
  EXPECT_NE(f.err.str().find("d_broken.csv: トランザクションレポートの見出し"), std::string::npos) << f.err.str();
}

TEST(VerifyDatabase, ComparesSourcesReadOnly) {
  Folder f;
  const fs::path file = f.tmp.path();
  {
    // The inner block closes the connection before `bytes` reads the file, so the snapshot holds
    // everything that was inserted.
    SQLite::Database con = store::open_db(file, [](const std::string&) {});
    // Order 249-3 falls in July for csv and in June for fin. Its key still matches over the two
    // default months, but June's row 2 becomes 2000 - 1000 = 1000 for csv against 2000 - 1000 +
    // 1000 = 2000 for fin. The run passes with that difference printed.
    const char* rows[] = {
        "('csv', '2026-06', '2026-06-03', '注文', '249-1', 'A', 2, 2000, 200, -300, -100)",
        "('fin', '2026-06', '2026-06-03', '注文', '249-1', 'A', 2, 2000, 200, -300, -100)",
        "('csv', '2026-06', '2026-06-05', '返金', '249-2', 'B', 1, -1000, -100, 150, 0)",
        "('fin', '2026-06', '2026-06-05', '返金', '249-2', 'B', 1, -1000, -100, 150, 0)",
        "('csv', '2026-07', '2026-07-01', '注文', '249-3', 'A', 1, 1000, 100, -150, -50)",
        "('fin', '2026-06', '2026-06-30', '注文', '249-3', 'A', 1, 1000, 100, -150, -50)",  // dated apart: same key
    };
    for (const char* r : rows)
      con.exec(std::string("INSERT INTO acct_txn (source, ym, biz_date, txn_type, order_id, sku, quantity, "
                           "m_principal, m_principal_tax, m_fee, m_fba_fee, src_ref) SELECT *, 'x' FROM (VALUES ") +
               r + ")");
  }
  const std::string before = bytes(file);
  EXPECT_EQ(f.run({"--db", file.string()}), 0) << f.out.str() << f.err.str();
  EXPECT_NE(f.out.str().find("CSVのキー 3件・fin に無いキー 0件・値の違う組 0件"), std::string::npos) << f.out.str();
  EXPECT_NE(f.out.str().find("2026-06: csv 2行 / fin 3行"), std::string::npos) << f.out.str();
  EXPECT_NE(f.out.str().find("  行2 税抜き売価: csv 1,000.00 / fin 2,000.00 / 差 1,000.00"), std::string::npos)
      << f.out.str();
  EXPECT_EQ(bytes(file), before);

  {
    SQLite::Database con = store::open_db(file, [](const std::string&) {});
    con.exec("UPDATE acct_txn SET m_fee = -310 WHERE source = 'fin' AND order_id = '249-1'");
    con.exec("DELETE FROM acct_txn WHERE source = 'fin' AND order_id = '249-2'");
  }
  const std::string changed = bytes(file);
  // Limited to June, csv has two keys: 249-1 now differs in its fee and 249-2 has no fin row.
  // Either is enough for exit code 1.
  EXPECT_EQ(f.run({"--db", file.string(), "--months", "2026-06"}), 1);
  EXPECT_NE(f.out.str().find("★注文 249-1 A m_fee: csv -300.00 / fin -310.00"), std::string::npos) << f.out.str();
  EXPECT_NE(f.out.str().find("CSVのキー 2件・fin に無いキー 1件・値の違う組 1件"), std::string::npos) << f.out.str();
  EXPECT_NE(f.out.str().find("★fin に無い: 返金 249-2 B"), std::string::npos) << f.out.str();
  // No api rows exist, so both June keys count as absent.
  EXPECT_EQ(f.run({"--db", file.string(), "--source", "api", "--months", "2026-06"}), 1);
  EXPECT_NE(f.out.str().find("api に無いキー 2件"), std::string::npos) << f.out.str();
  EXPECT_NE(f.out.str().find("（決済レポートの日付: purchase）"), std::string::npos) << f.out.str();
  EXPECT_EQ(f.run({"--db", file.string(), "--months", "2026-6"}), 2);

  // The edits did change the bytes, which shows that the comparison on the next line can notice a
  // write.
  EXPECT_NE(before, changed);
  EXPECT_EQ(bytes(file), changed);  // the tool itself wrote nothing
}

}  // namespace
