// Day marks and sale names over real HTTP on a temporary profile: one table of requests walked in
// order (saves, edits, refusals, deletes, names), then what the database holds.
#include "app/web/routes_marks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/web/routes_testing.hpp"

namespace {

using nlohmann::json;

// Repeats the whole text, not one char, because the characters used here take several bytes each
// in UTF-8.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Builds the full answer expected from a save. The group is passed as json so that a step can give
// either a number or nullptr, the latter for a mark on all groups.
json mark(int id, json product, const char* day, const char* kind, const std::string& note) {
  return json{{"mark_id", id}, {"product_id", product}, {"biz_date", day}, {"kind", kind}, {"note", note}};
}

// The body expected with each refused request; the status is stated separately in the step.
json refusal(const std::string& detail) { return json{{"detail", detail}}; }

// The steps share one database and build on each other, so their order is part of the test.
// Refused saves must insert nothing, which is why the four accepted new marks are expected to get
// ids 1 to 4 in turn. Later steps edit mark 1, delete mark 2 and then ask for mark 2 again to get
// 404. Moving, adding or removing an accepted save changes the ids that follow, and with them the
// final check of the tables.
TEST(MarkRoutes, MarksAndSaleNamesInOrder) {
  webtest::App app;
  // Group 1 is the one the marks go on. The sale period belongs to that group and comes from
  // another source, over the same three days that the name steps use later, so the test can show
  // that replacing a manual name leaves it alone.
  app.con().exec(
      "INSERT INTO product (product_id, code, display_name) VALUES (1, 'p1', '石けん');"
      "INSERT INTO sale_period (product_id, start_date, end_date, sale_name, source, ext_id) "
      "VALUES (1, '2026-09-01', '2026-09-03', 'タイムセール', 'promotion_api', 'd1')");
  // 600 characters against a limit of 500: the save is expected to succeed with the note cut. The
  // character takes three bytes in UTF-8, so a cut by bytes would give a different answer.
  const std::string long_note = repeat("あ", 600);
  // Each step is a request with its exact status and answer. Steps next to each other often differ
  // in one member, so that a failure points to one rule. Group 42 does not exist, while 9999 is
  // expected to be refused as a system row, which needs that row to be in the fresh database. The
  // same 9999 is harmless beside all_products true, because product_id is then not read. For sale
  // names the limits are tried on both sides: 60 and 61 characters, 366 and 367 days.
  struct Step {
    std::string path, body;
    int status;
    json answer;
  } steps[] = {
      // New marks: the day, kind and group checks.
      {"/api/marks/save", R"({"kind": " ad ", "biz_date": "2026-08-16", "product_id": 1, "note": " 広告を増やした "})", 200,
       mark(1, 1, "2026-08-16", "ad", "広告を増やした")},
      {"/api/marks/save", R"({"kind": "ad", "biz_date": "20260816", "product_id": 1})", 400,
       refusal("日付は 2026-08-16 の形で送ってください: 20260816")},
      {"/api/marks/save", R"({"kind": "ad", "biz_date": "2026-W33-1", "product_id": 1})", 400,
       refusal("日付は 2026-08-16 の形で送ってください: 2026-W33-1")},
      {"/api/marks/save", R"({"kind": "ad", "biz_date": "2026-02-30", "product_id": 1})", 400,
       refusal("その日はありません: 2026-02-30")},
      {"/api/marks/save", R"({"kind": "ad", "product_id": 1})", 400, refusal("日付は 2026-08-16 の形で送ってください: (空)")},
      {"/api/marks/save", R"({"kind": "ad", "biz_date": 20260816, "product_id": 1})", 400,
       refusal("日付は 2026-08-16 の形で送ってください: (空)")},
      {"/api/marks/save", R"({"kind": "sale", "biz_date": "2026-08-16", "product_id": 1})", 400,
       refusal("目印の種類が不明です: sale")},
      {"/api/marks/save", R"({"kind": "  ", "biz_date": "2026-08-16", "product_id": 1})", 400,
       refusal("目印の種類が不明です: (空)")},
      {"/api/marks/save", R"({"kind": 3, "biz_date": "2026-08-16", "product_id": 1})", 400,
       refusal("目印の種類は文字で送ってください")},
      {"/api/marks/save", R"({"kind": "memo", "note": ["x"], "biz_date": "2026-08-16", "product_id": 1})", 400,
       refusal("内容は文字で送ってください")},
      {"/api/marks/save", R"({"kind": "memo", "biz_date": "2026-08-16"})", 400,
       refusal("どの商品に付けるか指定されていません")},
      {"/api/marks/save", R"({"kind": "memo", "biz_date": "2026-08-16", "product_id": "1x"})", 400,
       refusal("商品の指定が正しくありません")},
      {"/api/marks/save", R"({"kind": "memo", "biz_date": "2026-08-16", "product_id": true})", 400,
       refusal("商品の指定が正しくありません")},
      {"/api/marks/save", R"({"kind": "memo", "biz_date": "2026-08-16", "product_id": 42})", 400,
       refusal("その商品はありません")},
      {"/api/marks/save", R"({"kind": "memo", "biz_date": "2026-08-16", "product_id": 9999})", 400,
       refusal("この枠には目印を付けられません")},
      {"/api/marks/save", R"({"kind": "memo", "biz_date": "2026-08-16", "product_id": 1, "all_products": false})", 200,
       mark(2, 1, "2026-08-16", "memo", "")},
      {"/api/marks/save", R"({"kind": "stock", "biz_date": "2026-08-17", "product_id": "1", "note": ")" + long_note + R"("})",
       200, mark(3, 1, "2026-08-17", "stock", repeat("あ", 500))},
      {"/api/marks/save", R"({"kind": "price", "biz_date": " 2026-08-18 ", "all_products": true, "product_id": 9999})", 200,
       mark(4, nullptr, "2026-08-18", "price", "")},
      // Edits: an empty day keeps the day, the group never changes.
      {"/api/marks/save", R"({"mark_id": 1, "kind": "price", "biz_date": "", "product_id": 5})", 200,
       mark(1, 1, "2026-08-16", "price", "")},
      {"/api/marks/save", R"({"mark_id": 1, "kind": "price", "note": "値下げ", "biz_date": "2026-08-20"})", 200,
       mark(1, 1, "2026-08-20", "price", "値下げ")},
      {"/api/marks/save", R"({"mark_id": 1, "kind": "price", "biz_date": "2026-13-01"})", 400,
       refusal("その日はありません: 2026-13-01")},
      {"/api/marks/save", R"({"mark_id": true, "kind": "price"})", 400, refusal("目印の番号が正しくありません")},
      {"/api/marks/save", R"({"mark_id": "1", "kind": "price"})", 400, refusal("目印の番号が正しくありません")},
      {"/api/marks/save", R"({"mark_id": 77, "kind": "price"})", 404, refusal("その目印は見つかりませんでした")},
      // Deletes.
      {"/api/marks/delete", R"({"mark_id": 2})", 200, json{{"deleted", 1}}},
      {"/api/marks/delete", R"({"mark_id": 2})", 404, refusal("その目印は見つかりませんでした")},
      {"/api/marks/save", R"({"mark_id": 2, "kind": "memo"})", 404, refusal("その目印は見つかりませんでした")},
      {"/api/marks/delete", R"({"mark_id": 1.5})", 400, refusal("目印の番号が正しくありません")},
      {"/api/marks/delete", R"({})", 400, refusal("目印の番号が正しくありません")},
      // Sale names: swapped ends, a replaced name, refusals, a removed name.
      {"/api/sale/name", R"({"start": "2026-09-03", "end": "2026-09-01", "name": " 夏のセール "})", 200,
       json{{"start", "2026-09-01"}, {"end", "2026-09-03"}, {"name", "夏のセール"},
            {"message", "2026-09-01〜2026-09-03 を「夏のセール」にしました"}}},
      {"/api/sale/name", R"({"start": "2026-09-01", "end": "2026-09-03", "name": "秋のセール"})", 200,
       json{{"start", "2026-09-01"}, {"end", "2026-09-03"}, {"name", "秋のセール"},
            {"message", "2026-09-01〜2026-09-03 を「秋のセール」にしました"}}},
      {"/api/sale/name", R"({"start": "2026-02-30", "end": "2026-03-03", "name": "春"})", 400,
       refusal("日付は 2026-08-27 の形で指定してください")},
      {"/api/sale/name", R"({"start": "20260301", "end": "2026-03-03", "name": "春"})", 400,
       refusal("日付は 2026-08-27 の形で指定してください")},
      {"/api/sale/name", R"({"start": "2026-03-01", "name": "春"})", 400, refusal("日付は 2026-08-27 の形で指定してください")},
      {"/api/sale/name", R"({"start": "2026-03-01", "end": "2026-03-03", "name": ")" + repeat("春", 61) + R"("})", 400,
       refusal("名前は60文字までです")},
      {"/api/sale/name", R"({"start": "2026-03-01", "end": "2026-03-03", "name": ")" + repeat("春", 60) + R"("})", 200,
       json{{"start", "2026-03-01"}, {"end", "2026-03-03"}, {"name", repeat("春", 60)},
            {"message", "2026-03-01〜2026-03-03 を「" + repeat("春", 60) + "」にしました"}}},
      {"/api/sale/name", R"({"start": "2026-03-01", "end": "2026-03-03"})", 200,
       json{{"start", "2026-03-01"}, {"end", "2026-03-03"}, {"name", ""},
            {"message", "2026-03-01〜2026-03-03 の名前を消しました"}}},
      // A span of a year at most; a span of centuries is a slip, but it can always be cleared.
      {"/api/sale/name", R"({"start": "9999-12-31", "end": "0001-01-01", "name": "冬"})", 400,
       refusal("セールの期間は366日までです（0001-01-01〜9999-12-31）")},
      {"/api/sale/name", R"({"start": "2027-01-01", "end": "2028-01-02", "name": "冬"})", 400,
       refusal("セールの期間は366日までです（2027-01-01〜2028-01-02）")},
      {"/api/sale/name", R"({"start": "2027-01-01", "end": "2028-01-01", "name": "冬"})", 200,
       json{{"start", "2027-01-01"}, {"end", "2028-01-01"}, {"name", "冬"},
            {"message", "2027-01-01〜2028-01-01 を「冬」にしました"}}},
      {"/api/sale/name", R"({"start": "2027-01-01", "end": "2028-01-01"})", 200,
       json{{"start", "2027-01-01"}, {"end", "2028-01-01"}, {"name", ""},
            {"message", "2027-01-01〜2028-01-01 の名前を消しました"}}},
      {"/api/sale/name", R"({"start": "0001-01-01", "end": "9999-12-31", "name": ""})", 200,
       json{{"start", "0001-01-01"}, {"end", "9999-12-31"}, {"name", ""},
            {"message", "0001-01-01〜9999-12-31 の名前を消しました"}}},
  };
  // EXPECT lets the walk go on after a mismatch, so one run reports every differing step. As later
  // steps rely on earlier ones, look at the first failure before the rest.
  for (const auto& s : steps) {
    auto a = app.post(s.path, s.body);
    // The request is cut to 120 bytes in the message, since some bodies carry hundreds of
    // characters; the answer is printed whole to show which refusal came back.
    EXPECT_EQ(a.status, s.status) << s.path << " " << s.body.substr(0, 120) << " -> " << a.body;
    EXPECT_EQ(app.json_of(a), s.answer) << s.path << " " << s.body.substr(0, 120);
  }
  // Valid JSON that is not an object. It stands outside the table because its status alone is
  // compared, not its text.
  EXPECT_EQ(app.post("/api/marks/save", "[1]").status, 422);

  auto con = app.con();
  // IFNULL shows a mark on all groups as "-", and length() counts characters of text, not bytes,
  // so the rows can be compared as short lines.
  SQLite::Statement marks(con, "SELECT mark_id, IFNULL(product_id, '-'), biz_date, kind, length(note) FROM day_mark ORDER BY mark_id");
  std::vector<std::string> got;
  while (marks.executeStep())
    got.push_back(fmt::format("{} {} {} {} {}", marks.getColumn(0).getString(), marks.getColumn(1).getString(),
                              marks.getColumn(2).getString(), marks.getColumn(3).getString(), marks.getColumn(4).getInt()));
  // Mark 1 has the day and the three-character note of its last accepted edit; the refused one
  // after it left no trace. Mark 2 is gone, mark 3 holds the cut note, and mark 4 has no group and
  // an empty note.
  EXPECT_EQ(got, (std::vector<std::string>{"1 1 2026-08-20 price 3", "3 1 2026-08-17 stock 500", "4 - 2026-08-18 price 0"}));
  // The Amazon name stays; the one manual name left is over 1 to 3 September.
  SQLite::Statement sales(con, "SELECT IFNULL(product_id, '-'), start_date, end_date, sale_name, source FROM sale_period ORDER BY id");
  // The list is used again for the second table, so the rows of the marks must go first.
  got.clear();
  while (sales.executeStep())
    got.push_back(fmt::format("{} {} {} {} {}", sales.getColumn(0).getString(), sales.getColumn(1).getString(),
                              sales.getColumn(2).getString(), sales.getColumn(3).getString(), sales.getColumn(4).getString()));
  // The summer name was replaced, not joined, by the autumn one, although the ends came swapped
  // the first time. The names over March and over 2027 were cleared again, and the refused ones
  // were not stored.
  EXPECT_EQ(got, (std::vector<std::string>{"1 2026-09-01 2026-09-03 タイムセール promotion_api",
                                           "- 2026-09-01 2026-09-03 秋のセール manual"}));
}

}  // namespace
