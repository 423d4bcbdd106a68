// The move from the spreadsheet edition over real HTTP on a temporary profile: the upload
// refusals, a preview that writes nothing, an import of months, row 18 and unit costs into a shop
// with grouped, costed, uncosted and ungrouped SKUs, the same workbook again, parts switched off,
// the undo, and the refusal during an ingest. The workbooks are written by libxlsxwriter with a
// hidden sheet whose marker text must come out nowhere.
#include "app/web/routes_excel.hpp"

#include <gtest/gtest.h>

#include "app/core/base64.hpp"
#include "app/web/routes_testing.hpp"
#include "tests/fakes/excel_book.hpp"
#include "tests/support/ingest_lock.hpp"

namespace {

using nlohmann::json;

// Builds the request body from pairs of file name and raw bytes. Other top-level fields such as
// parts come in through extra, whose own files key, if it had one, would be overwritten.
std::string files_body(const std::vector<std::pair<std::string, std::string>>& files, json extra = json::object()) {
  json list = json::array();
  for (const auto& [name, bytes] : files) list.push_back({{"name", name}, {"b64", core::base64_encode(bytes)}});
  extra["files"] = list;
  return extra.dump();
}

// Returns the first column of the first row as an integer, so it reads stored values such as
// 120000 as well as counts. The query must yield a row: a lookup that matches nothing makes
// getColumn throw instead of giving 0.
std::int64_t count(SQLite::Database& con, const std::string& sql) {
  SQLite::Statement q(con, sql);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// A shop: group 1 with SKUs A and B costed at 1,200 and C without a cost; E only in the system row
// of unregistered SKUs; D unknown. The seller typed 2,000.3 of card advertising for 2023-05.
struct Shop {
  webtest::App app;
  sorimo_test::TempDir dir;
  // The bytes of the workbook, not its path: body() passes them straight to the base64 encoder.
  std::string book;

  Shop() {
    auto con = app.con();
    con.exec("INSERT INTO product (product_id, code, display_name, status, sort_order) VALUES (1, 'g1', 'マグ', "
             "'active', 1);"
             "INSERT INTO sku (sku_id, product_id, seller_sku) VALUES (11, 1, 'A'), (12, 1, 'B'), (13, 1, 'C'), "
             "(15, 9997, 'E');"
             "INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, source, created_at) VALUES "
             "(11, '2024-01-01', 1200, 'manual', 'x'), (12, '2024-01-01', 1200, 'manual', 'x');"
             "INSERT INTO acct_manual (ym, key, value, note, updated_at) VALUES ('2023-05', 'card_ads', 2000.3, "
             "'手入力', 'x')");
    auto april = fakes::excel_base_values();
    // April has no typed card_ads value, so its 3000 is there to be imported. May's 2000 meets the
    // typed 2000.3 and counts as the same, which leaves the seller's figure in place.
    april["r18"] = 3000;
    auto may = fakes::excel_base_values();
    may["r18"] = 2000;
    may["r02"] = 120000;
    may["r36"] = 54800;
    may["r37"] = 54800;
    fakes::ExcelSpec s;
    s.cols = {fakes::excel_month(fakes::XDate{2023, 4, 1}, april), fakes::excel_month(fakes::XDate{2023, 5, 1}, may)};
    // Five rows that between them reach all four cost outcomes: A is close enough to the stored
    // 1200 to be the same, B differs and is kept, C has no cost and is inserted, D and E are held.
    // Changing a figure here moves a SKU to another outcome and alters the counts and messages
    // expected below.
    s.costs = fakes::excel_cost_rows({{std::string("A"), std::string("品A"), 1200.4},
                                      {std::string("B"), std::string("品B"), 1201.0},
                                      {std::string("C"), std::string("品C"), 500.0},
                                      {std::string("D"), std::string("品D"), 300.0},
                                      {std::string("E"), std::string("品E"), 250.0}});
    book = fakes::excel_book(dir.path(), s);
  }
  std::string body(json extra = json::object()) const {
    return files_body({{"Excel版ぺるかろ_Ver25.12.06.xlsm", book}}, std::move(extra));
  }
};

// Keeps the order of the items, so comparing with a vector checks the order of the SKUs as well as
// which ones are listed.
std::vector<std::string> skus_of(const json& cls) {
  std::vector<std::string> out;
  for (const auto& i : cls["items"]) out.push_back(i["sku"]);
  return out;
}

TEST(ExcelRoutes, UploadsAreRefusedBeforeAnyWorkbookIsRead) {
  webtest::App app;
  // One byte over the limit: 8 * 1024 * 1024 is 8388608.
  const std::string big(8388609, 'x');
  // One more file than the six allowed. The expected answer is the one about the number of files,
  // although none of the seven is a usable workbook.
  std::vector<std::pair<std::string, std::string>> seven(7, {"b.xlsx", "PK"});
  // Each case is paired with its exact sentence, since the status is 400 for all of them. An entry
  // without b64 and one whose base64 lacks its padding share a sentence, while an empty b64 has
  // its own. The last case decodes well and is refused only because its content is no workbook.
  struct Case {
    std::string body, detail;
  } cases[] = {
      {R"({})", "ファイルを選んでください"},
      {R"({"files": []})", "ファイルを選んでください"},
      {files_body(seven), "一度に選べるのは 6本までです"},
      {R"({"files": [{"name": "a.xlsx", "b64": ""}]})", "中身が空のファイルがあります"},
      {R"({"files": [{"name": "a.xlsx", "b64": "UEs"}]})", "ファイルを読めませんでした"},
      {R"({"files": [{"name": "a.xlsx"}]})", "ファイルを読めませんでした"},
      {files_body({{"big.xlsx", big}}), "ファイルが大きすぎます（1本 8MBまで）"},
      {files_body({{"a.csv", "date,sku\n"}}),
       "読めるファイルがありませんでした：Excelのブック（.xlsm／.xlsx）ではありません。Excel版ぺるかろのファイルを選んでください"},
  };
  for (const auto& c : cases) {
    auto a = app.post("/api/acct/excel/apply", c.body);
    // The body is cut to 80 characters because the oversized case is over 11 million characters
    // long once encoded.
    EXPECT_EQ(a.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(app.json_of(a)["detail"], c.detail) << c.body.substr(0, 80);
  }
  // The preview reports a refused workbook in its row, the others going on.
  auto p = app.post("/api/acct/excel/preview", files_body({{"", "not a workbook"}}));
  ASSERT_EQ(p.status, 200) << p.body;
  auto f = app.json_of(p)["files"][0];
  // The file was sent with an empty name, so the row carries a general one instead.
  EXPECT_EQ(f["name"], "ブック");
  EXPECT_EQ(f["ok"], false);
  EXPECT_TRUE(f.contains("error"));
  auto con = app.con();
  // Both counts are added in one query; as neither can be negative, a sum of 0 shows that both
  // tables are empty after all the requests above.
  EXPECT_EQ(count(con, "SELECT (SELECT COUNT(*) FROM raw_report) + (SELECT COUNT(*) FROM acct_frozen)"), 0);
}

// The preview tells which source each month will show after the import: partial settlement data
// gives way to the workbook values, a month of the transaction CSV keeps the application's own.
TEST(ExcelRoutes, PreviewAnswersWhatTheMonthWillShow) {
  Shop s;
  {
    auto con = s.app.con();
    // One order per month, differing in source: the api row leaves April to the workbook, while
    // the csv row makes May the application's own.
    con.exec("INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, sku, quantity, m_principal, "
             "m_principal_tax, m_total, pay_sid) VALUES "
             "('api', 'f1', '2023-04', '2023-04-20', '注文', 'A', 1, 1000, 100, 1100, '701'),"
             "('csv', 'f2', '2023-05', '2023-05-20', '注文', 'A', 1, 1000, 100, 1100, '702')");
  }
  const json pv = s.app.json_of(s.app.post("/api/acct/excel/preview", s.body()));
  ASSERT_EQ(pv["months"].size(), 2u);
  EXPECT_EQ(pv["months"][0]["use"], "excel");
  // April does have an api row, yet no application source is reported for it, because that row
  // does not amount to a month the application can show.
  EXPECT_TRUE(pv["months"][0]["app_source"].is_null());
  EXPECT_EQ(pv["months"][1]["use"], "app");
  EXPECT_EQ(pv["months"][1]["app_source"], "csv");
  EXPECT_EQ(pv["counts"]["months_excel"], 1);

  // The import is run for real and the months are read back through the separate status route, so
  // the preview's answer is held against what the screen gets.
  ASSERT_EQ(s.app.post("/api/acct/excel/apply", s.body()).status, 200);
  const json st = s.app.json_of(s.app.get("/api/acct/status"));
  // Keyed by month, so the check depends neither on the order of the status list nor on other
  // months in it.
  std::map<std::string, json> shown;
  for (const auto& m : st["months"]) shown[m["ym"]] = m["source"];
  EXPECT_EQ(shown["2023-04"], "excel");
  EXPECT_EQ(shown["2023-05"], "csv");
}

// Takes one shop through preview, import, a repeated import, the state and the undo. Each stage
// builds on the rows left by the one before, so the blocks can't be reordered or run alone.
TEST(ExcelRoutes, ImportTakesOverMonthsRow18AndCostsAndUndoTakesThemBack) {
  Shop s;
  auto p = s.app.post("/api/acct/excel/preview", s.body());
  ASSERT_EQ(p.status, 200) << p.body;
  const json pv = s.app.json_of(p);
  // Both months count for the workbook because this shop has no transactions. Only April's row 18
  // is to be set, and the cost figures add up to the five workbook rows: 1 inserted, 2 held, 1
  // kept and 1 the same.
  EXPECT_EQ(pv["counts"], (json{{"months", 2}, {"months_excel", 2}, {"card_ads_set", 1}, {"cost_insert", 1},
                               {"cost_hold", 2}, {"cost_keep", 1}, {"cost_same", 1}}));
  EXPECT_EQ(skus_of(pv["costs"]["same"]), std::vector<std::string>{"A"});  // 1,200.4 against 1,200
  EXPECT_EQ(skus_of(pv["costs"]["keep"]), std::vector<std::string>{"B"});  // 1,201: the seller's cost stays
  EXPECT_EQ(skus_of(pv["costs"]["insert"]), std::vector<std::string>{"C"});
  EXPECT_EQ(skus_of(pv["costs"]["hold"]), (std::vector<std::string>{"D", "E"}));  // unknown, and only in 9997
  EXPECT_EQ(pv["costs"]["insert"]["items"][0]["sku_id"], 13);
  EXPECT_EQ(pv["costs"]["keep"]["items"][0]["app"], 1200.0);
  EXPECT_EQ(pv["card_ads"], (json::array({{{"ym", "2023-04"}, {"value", 3000.0}, {"action", "set"}, {"app", nullptr}},
                                          {{"ym", "2023-05"}, {"value", 2000.0}, {"action", "same"}, {"app", 2000.3}}})));
  EXPECT_EQ(pv["valid_from"], "2023-04-01");  // no order lines: the first imported month
  EXPECT_EQ(pv["months"][0]["use"], "excel");
  EXPECT_EQ(pv["months"][0]["existing"], false);
  EXPECT_EQ(pv["files"][0]["version"], "25.12.06");
  EXPECT_EQ(p.body.find(fakes::EXCEL_MARKER), std::string::npos);
  auto con = s.app.con();
  EXPECT_EQ(count(con, "SELECT (SELECT COUNT(*) FROM raw_report) + (SELECT COUNT(*) FROM acct_frozen) + "
                       "(SELECT COUNT(*) FROM legacy_cost)"), 0) << "the preview writes nothing";

  // The guide starts from "no", so the "yes" read after the import can only come from the apply
  // route.
  s.app.set("setup", std::string(R"({"v":1,"status":"active","why":"new","since":"t","excel":"no"})"));
  auto a = s.app.post("/api/acct/excel/apply", s.body());
  ASSERT_EQ(a.status, 200) << a.body;
  const json ap = s.app.json_of(a);
  EXPECT_EQ(json::parse(*s.app.setting("setup"))["excel"], "yes") << "the first-run guide learns of the import";
  EXPECT_EQ(ap["message"], "取り込みました：経費内訳 2か月・行18 1か月・原価 1件・原価の控え 2件（グループに入れると原価になります）");
  // Lists only what was written: A, B and May's row 18 appear nowhere, since the application's
  // values for them stay.
  EXPECT_EQ(ap["done"], (json{{"months", 2}, {"card_ads", 1}, {"cost_insert", 1}, {"cost_hold", 2}}));
  EXPECT_EQ(a.body.find(fakes::EXCEL_MARKER), std::string::npos);
  EXPECT_EQ(count(con, "SELECT value FROM acct_frozen WHERE ym = '2023-05' AND row_id = 'r02'"), 120000);
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM acct_frozen_month WHERE version = '25.12.06' AND length(file_sha256) = 64"), 2);
  EXPECT_EQ(count(con, "SELECT value FROM acct_manual WHERE ym = '2023-04' AND note = 'Excel版から（経費内訳 行18）'"), 3000);
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM acct_manual WHERE ym = '2023-05' AND value = 2000.3"), 1);
  // C is the third cost row but the evidence names row 4 of the sheet. The date is the valid_from
  // announced by the preview.
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM cost_profile WHERE sku_id = 13 AND valid_from = '2023-04-01' AND "
                       "cogs_incl_tax = 500 AND source = 'excel_import' AND evidence = 'Excel版 原価マスタ 4行目'"), 1);
  // B's 1201 from the workbook must not have replaced the 1200 the seller entered.
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM cost_profile WHERE sku_id IN (11, 12) AND cogs_incl_tax = 1200"), 2);
  // An empty applied_at marks a cost as still held. The undo below tells D and E apart by this
  // column.
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM legacy_cost WHERE seller_sku IN ('D', 'E') AND applied_at IS NULL"), 2);
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM raw_report WHERE source = 'excel' AND period_start = '2023-04-01' AND "
                       "period_end = '2023-05' AND row_count = 2"), 1);
  for (const char* sql : {"SELECT COUNT(*) FROM raw_report WHERE note LIKE '%' || ? || '%'",
                          "SELECT COUNT(*) FROM legacy_cost WHERE name LIKE '%' || ? || '%'"}) {
    SQLite::Statement q(con, sql);
    q.bind(1, fakes::EXCEL_MARKER);
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getInt(), 0) << sql;
  }

  // The same workbook again: the months stored unchanged, C now costed, no second record.
  auto again = s.app.post("/api/acct/excel/apply", s.body());
  ASSERT_EQ(again.status, 200) << again.body;
  const json ag = s.app.json_of(again);
  EXPECT_EQ(ag["months"][0]["existing"], true);
  EXPECT_EQ(ag["months"][0]["changed"], false);
  // C has moved from insert to same, as its stored 500 now equals the workbook's. B is still kept
  // and so is absent here.
  EXPECT_EQ(skus_of(ag["costs"]["same"]), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM raw_report"), 1);

  auto st = s.app.json_of(s.app.get("/api/acct/excel/state"));
  EXPECT_EQ(st["months"], (json{"2023-04", "2023-05"}));
  EXPECT_EQ(st["used"], (json{"2023-04", "2023-05"}));
  EXPECT_EQ(st["hold"], 2);
  EXPECT_EQ(st["text"], "Excel版の値のある月 2023-04〜2023-05（2か月・うち 2か月を Excel版の値で表示）・原価の控え 2件（グループに入れると原価になります）");

  // E's held cost applied before the undo stays; D's goes, as do the months and the migrated row 18.
  con.exec("UPDATE legacy_cost SET applied_at = 'x' WHERE seller_sku = 'E'");
  auto u = s.app.post("/api/acct/excel/undo");
  ASSERT_EQ(u.status, 200) << u.body;
  // Only D counts as a held cost taken back, and only April's row 18 had come from the workbook.
  EXPECT_EQ(s.app.json_of(u), (json{{"months", 2}, {"card_ads", 1}, {"hold", 1},
                                   {"message", "Excel版の値を外しました（経費内訳 2か月・行18 1か月・原価の控え 1件。商品マスタに入れた原価はそのままです）"}}));
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM acct_frozen"), 0);
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM acct_manual"), 1);  // the seller's own value
  // The row left is E's, which was marked as applied.
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM legacy_cost"), 1);
  // A cost already written to cost_profile outlives the undo, as the message says.
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM cost_profile WHERE sku_id = 13"), 1);
  // The record of the import also stays; the undo removes values, not the trace of the upload.
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM raw_report"), 1);
  // E's row is still in legacy_cost, but as an applied cost it is no longer counted as held, so
  // there is nothing to report.
  EXPECT_EQ(s.app.json_of(s.app.get("/api/acct/excel/state"))["text"], "");
}

TEST(ExcelRoutes, PartsSwitchedOffWriteNothingOfThemButTheWorkbookIsRecorded) {
  Shop s;
  // Only costs is named, so the ledger and card advertising parts stay on.
  auto a = s.app.post("/api/acct/excel/apply", s.body({{"parts", {{"costs", false}}}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(s.app.json_of(a)["message"], "取り込みました：経費内訳 2か月・行18 1か月");
  auto con = s.app.con();
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM legacy_cost"), 0);
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM cost_profile WHERE sku_id = 13"), 0);
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM raw_report"), 1);

  // card_ads is still on here, yet finds nothing to do: the first request already set April's
  // 3000, and May's 2000 counts as the same as 2000.3. Without that first request the answer would
  // be a different one.
  auto none = s.app.post("/api/acct/excel/apply", s.body({{"parts", {{"costs", false}, {"ledger", false}}}}));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(s.app.json_of(none)["message"], "取り込むものがありませんでした（すべて入っています）");
}

TEST(ExcelRoutes, ApplyAndUndoDuringAnIngestAnswer409AfterTheUploadChecks) {
  Shop s;
  bool held = false;
  // The returned object has to stay in scope for the whole test, as the refusals below need the
  // lock to be held. The flag tells whether it was really obtained.
  auto other = sorimo_test::hold_ingest_lock(&held);
  ASSERT_TRUE(held);
  // An empty selection is answered with 400 although the lock is held, which fixes the order of
  // the two checks in the apply handler.
  EXPECT_EQ(s.app.post("/api/acct/excel/apply", R"({"files": []})").status, 400);
  EXPECT_EQ(s.app.post("/api/acct/excel/apply", s.body()).status, 409);
  EXPECT_EQ(s.app.post("/api/acct/excel/undo").status, 409);
  // The preview does not ask about the ingest, so it works while the lock is held.
  EXPECT_EQ(s.app.post("/api/acct/excel/preview", s.body()).status, 200);
  auto con = s.app.con();
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM raw_report"), 0);
}

}  // namespace
