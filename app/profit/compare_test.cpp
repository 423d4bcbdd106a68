/*
 * Exercises the reconciliation of computed daily metrics with workbook figures against a temporary
 * database. Rows are planted under both sources, verify classifies the differences and stores the
 * run, and its result then feeds the printed report and the CSV file. Smaller cases pin the
 * tolerance rule, the form of a swap pair, and the verdict for ranges without workbook figures.
 * Expected texts are compared exactly, so a change of wording, order or number format in the
 * reconciliation shows up here.
 */
#include "app/profit/compare.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/core/errors.hpp"
#include "app/profit/order_lines_testing.hpp"

namespace {

namespace cmp = profit::compare;
using profit::testing::OrderLine;
using profit::testing::ProfitDb;

TEST(Compare, Closeness) {
  struct Case {
    const char* metric;
    std::optional<double> a, b;
    bool close;
  };
  // The money limit is strict: 10001 against 10000 differs by exactly 1 and fails. Ratios use a
  // relative limit: 0.1234567 and 0.1234568 differ by 0.0000001, just under 0.1234568 * 0.000001.
  // An absent value is not zero, so 0.0 against nothing is a difference.
  const Case cases[] = {
      {"gross_sales", 10000.4, 10000, true}, {"gross_sales", 10001.0, 10000, false},
      {"orders", 2.5, 2, true},              {"clicks", 3, 4, false},
      {"acos_ad", 0.1234567, 0.1234568, true}, {"acos_ad", 0.124, 0.123, false},
      {"ctr", std::nullopt, std::nullopt, true}, {"ctr", 0.0, std::nullopt, false},
      {"profit", std::nullopt, 0.0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(cmp::close_enough(c.metric, c.a, c.b), c.close) << c.metric << " " << c.a.value_or(-1);
}

TEST(Compare, SwapPairs) {
  const auto p = cmp::parse_swap("OLD-1:NEW-1");
  EXPECT_EQ(p.old_sku, "OLD-1");
  EXPECT_EQ(p.new_sku, "NEW-1");
  // Exactly one colon with text on both sides is accepted; a missing colon, an empty side and a
  // second colon are each refused.
  for (const char* bad : {"OLD-1", ":NEW", "OLD:", "A:B:C", ""}) EXPECT_THROW(cmp::parse_swap(bad), core::UserError) << bad;
}

// Plants one figure under either source. The source is part of the table's key, so a day, group
// and metric can hold a workbook and a computed row side by side, but a second row of the same
// source would fail the insert.
void put(ProfitDb& db, const std::string& day, std::int64_t pid, const std::string& metric, double v, bool excel) {
  SQLite::Statement st(db.con, "INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) VALUES (?, ?, ?, ?, ?)");
  st.bind(1, day);
  st.bind(2, pid);
  st.bind(3, metric);
  st.bind(4, excel ? "excel_import" : "computed");
  st.bind(5, v);
  st.exec();
}

// Each cause once, on a day of its own, and the twin that matches.
TEST(Compare, EachCauseOnceAndTheTwin) {
  ProfitDb db;
  db.group(12, "ボトル");
  // The expected rows name this group by its legacy sheet name, while the groups without one
  // appear under their plain names.
  db.con.exec("UPDATE product SET legacy_sheet_name = '旧ボトル' WHERE product_id = 12");
  db.group(15, "バッグ");
  db.group(16, "マット");
  db.group(17, "容器");
  db.sku("A", 12);
  // Puts the old half of the swap pair into group 15, which ties that group's ad_cost difference
  // to the swap; NEW1 is given no SKU row here.
  db.sku("OLD1", 15);
  OrderLine l;
  // The order line backs the computed 5 orders of 05-04, against the workbook's 3.
  l.sku = "A";
  l.day = "2026-05-04";
  l.quantity = 5;
  db.add({l});
  db.con.exec("INSERT INTO sale_period (product_id, start_date, end_date) VALUES (16, '2026-05-07', '2026-05-07')");
  put(db, "2026-05-01", 12, "gross_sales", 100, false);
  // Both this and the next row lack a computed twin, but the metric decides the cause: a profit
  // figure points to an unregistered cost, clicks merely to a missing computed value.
  put(db, "2026-05-02", 12, "gross_profit", 50, true);
  put(db, "2026-05-03", 12, "clicks", 5, true);
  put(db, "2026-05-04", 12, "orders", 3, true);
  put(db, "2026-05-04", 12, "orders", 5, false);
  // The negative workbook count is what marks the import as partial.
  put(db, "2026-05-05", 12, "organic_orders", -2, true);
  put(db, "2026-05-05", 12, "organic_orders", 1, false);
  put(db, "2026-05-06", 15, "ad_cost", 100, true);
  put(db, "2026-05-06", 15, "ad_cost", 200, false);
  put(db, "2026-05-07", 16, "profit", 100, true);
  put(db, "2026-05-07", 16, "profit", 300, false);
  put(db, "2026-05-08", 17, "gross_sales", 1000, true);
  put(db, "2026-05-08", 17, "gross_sales", 1200, false);
  // The same group as the day before, but ad_cost has no unit price to blame, so this difference
  // of 10.5 stays unexplained.
  put(db, "2026-05-09", 17, "ad_cost", 10, true);
  put(db, "2026-05-09", 17, "ad_cost", 20.5, false);
  // The workbook's 5000 must meet the computed ad_sales_ex of 5000 and match; compared with the
  // computed ad_sales of 5500 it would differ.
  put(db, "2026-05-10", 17, "ad_sales", 5000, true);
  put(db, "2026-05-10", 17, "ad_sales", 5500, false);
  put(db, "2026-05-10", 17, "ad_sales_ex", 5000, false);
  put(db, "2026-05-10", 17, "gross_sales_ex", 900, false);
  put(db, "2026-06-01", 17, "ad_cost", 1, false);  // outside the range

  const auto r = cmp::verify(db.con, "2026-05-01", "2026-05-31", {{"OLD1", "NEW1"}});
  std::string got;
  for (const auto& row : r.rows)
    got += row.day + " " + row.group + " " + row.metric + " " + row.cause + " " + row.detail + "\n";
  EXPECT_EQ(got,
            "2026-05-01 旧ボトル gross_sales excel_missing Excelに値が無い\n"
            "2026-05-02 旧ボトル gross_profit cost_not_registered 原価が未登録のため計算していない\n"
            "2026-05-03 旧ボトル clicks app_missing アプリ側に値が無い\n"
            "2026-05-04 旧ボトル orders source_qty_diff 数量が違う Excel=3 実績=5\n"
            "2026-05-05 旧ボトル organic_orders excel_partial_import Excelの自然売上件数が負（取り込み途中）\n"
            "2026-05-06 バッグ ad_cost sku_swapped SKU差し替え OLD1→NEW1\n"
            "2026-05-07 マット profit sale_adjust セール期間。調整額の定義差の可能性\n"
            "2026-05-08 容器 gross_sales unit_price_basis Excelは固定単価×数量、アプリは実売単価\n"
            "2026-05-09 容器 ad_cost unexplained \n");
  // Nine differences plus the ad_sales match of 05-10. The two skipped metrics and the June row
  // add nothing to the count.
  EXPECT_EQ(r.total, 10);
  EXPECT_EQ(r.match, 1);
  EXPECT_EQ(r.unexplained, 1);
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(db.q("SELECT level, compared, matched, mismatched, unexplained, finished_at IS NOT NULL FROM verify_run"),
            "day|10|1|9|1|1");
  // The difference is computed minus workbook, 20.5 - 10 = 10.5, and is NULL when one side is
  // absent.
  EXPECT_EQ(db.q("SELECT biz_date, product_id, metric_id, excel_value, app_value, diff, cause FROM verify_diff "
                 "WHERE cause IN ('unexplained', 'excel_missing') ORDER BY biz_date"),
            "2026-05-01|12|gross_sales|NULL|100.0|NULL|excel_missing;2026-05-09|17|ad_cost|10.0|20.5|10.5|unexplained");

  const auto lines = cmp::report_lines(r, "2026-05-01", "2026-05-31");
  // Three opening lines, nine causes, a blank and the verdict make 14. The assertion ends the test
  // on a mismatch, before the indexing below could run past the end.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "=== 突合 2026-05-01 〜 2026-05-31 ===");
  EXPECT_EQ(lines[1], "  比較 10 / 一致 1（10.0%）");
  EXPECT_EQ(lines[2], "  不一致の内訳:");
  EXPECT_EQ(lines[3], "    excel_missing                1");
  EXPECT_EQ(lines[11], "    unexplained                  1 ★");
  EXPECT_EQ(lines[12], "");
  EXPECT_EQ(lines[13], "  合格条件: unexplained = 0  →  現在 1件 【未達】");

  // The file: byte-order mark, the eight heads, then the rows as reported.
  store::testing::TempDb dir;
  std::filesystem::create_directories(dir.path().parent_path());
  // A link left at the file's name is replaced, and the file it points at is left as it was.
  const auto aside = dir.path().parent_path() / "aside.txt";
  { std::ofstream(aside) << "kept"; }
  std::filesystem::create_symlink(aside, dir.path().parent_path() / "verify_2026-05-01_2026-05-31.csv");
  const auto path = cmp::write_csv(dir.path().parent_path(), "2026-05-01", "2026-05-31", r.rows);
  EXPECT_EQ(path.filename().string(), "verify_2026-05-01_2026-05-31.csv");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  {
    std::ifstream kept(aside);
    std::string was;
    kept >> was;
    EXPECT_EQ(was, "kept");
  }
  // Read as binary so that the byte-order mark and the CRLF line ends are compared as written.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(text.substr(3, text.find("\r\n") - 3), "日付,商品,指標,Excel,アプリ,差,原因,詳細");
  // Whole numbers carry no decimals here, 10 rather than 10.0, and the empty detail still leaves
  // its closing comma.
  EXPECT_NE(text.find("\r\n2026-05-09,容器,ad_cost,10,20.5,10.5,unexplained,\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\n2026-05-01,旧ボトル,gross_sales,,100,,excel_missing,Excelに値が無い\r\n"), std::string::npos);
}

TEST(Compare, ARangeWithoutWorkbookRowsCannotPass) {
  ProfitDb db;
  db.group(12);
  put(db, "2026-05-01", 12, "gross_sales", 100, false);
  put(db, "2026-05-01", 12, "orders", 1, false);
  const auto r = cmp::verify(db.con, "2026-05-01", "2026-05-31");
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.by_cause, (std::vector<std::pair<std::string, std::int64_t>>{{"excel_missing", 2}}));
  // A missing workbook figure counts as an explained cause, so zero unexplained alone must not
  // yield a pass.
  EXPECT_EQ(r.unexplained, 0);
  EXPECT_FALSE(r.passed);
  // Nothing unexplained, yet nothing compared: the report says so instead of a verdict.
  EXPECT_TRUE(r.no_workbook);
  EXPECT_EQ(cmp::report_lines(r, "2026-05-01", "2026-05-31"),
            (std::vector<std::string>{"=== 突合 2026-05-01 〜 2026-05-31 ===", "  アプリの指標 2件（Excel版の数字 0件）",
                                      std::string(cmp::NOTHING_TO_COMPARE)}));

  // With no computed figures either, the run passes, yet the report still ends with the line that
  // there is nothing to compare.
  const auto empty = cmp::verify(db.con, "2026-07-01", "2026-07-31");
  EXPECT_EQ(empty.total, 0);
  EXPECT_TRUE(empty.passed);
  EXPECT_EQ(cmp::report_lines(empty, "2026-07-01", "2026-07-31")[1], "  アプリの指標 0件（Excel版の数字 0件）");
  EXPECT_EQ(cmp::report_lines(empty, "2026-07-01", "2026-07-31").back(), cmp::NOTHING_TO_COMPARE);

  EXPECT_THROW(cmp::verify(db.con, "2026-05-01", "../x"), core::UserError);
  // The dates become part of the file name, where slashes would act as folder separators, so
  // write_csv checks them itself instead of relying on an earlier verify.
  EXPECT_THROW(cmp::write_csv("/tmp", "2026-05-01", "2026/05/31", {}), core::UserError);
}

}  // namespace
