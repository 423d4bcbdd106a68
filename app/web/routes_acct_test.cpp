// The accounting routes over real HTTP on a temporary profile: the refused values, the refusals
// while another process runs an ingest, the rebuild of every stored settlement's rows, the status
// sheet answered after a change and the limits of the CSV upload.
#include "app/web/routes_acct.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/ingest/reports.hpp"
#include "app/shell/runlock.hpp"
#include "app/ingest/settlement.hpp"
#include "app/web/routes_testing.hpp"
#include "app/core/cp932.hpp"
#include "app/core/base64.hpp"
#include "app/accounting/account_map.hpp"
#include "app/accounting/accounting.hpp"
#include "app/accounting/month_pack.hpp"
#include "app/ingest/finances.hpp"
#include "tests/fakes/fake_settlements.hpp"
#include "tests/fakes/sample_files.hpp"
#include "tests/support/ingest_lock.hpp"

namespace {

using nlohmann::json;

// Starts from stored settlements dated by the default rule. order_day() follows one order whose
// purchase and posting days fall in different months, so a rebuild shows in its date.
class DateRuleRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto con = app.con();
    // The first settlement's order 503-0000001-0000001 was bought on the last day of April.
    con.exec("INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, item_price, "
             "marketplace_id) VALUES ('503-0000001-0000001', 'it-0001', 'SKU-RED', '2026-04-30', 2, 2200, 'A1VC38T7YXB528')");
    // The order line above has to be stored first: under the default rule the ingest dates the
    // order by its purchase day, which the settlement file does not decide.
    for (const auto& f : fakes::fake_settlements()) {
      ingest::SettlementReport r(core::decode_report(f.bytes));
      ingest::ingest_file(con, "file:" + f.settlement_id, r, {});
    }
  }
  // Opens its own connection on each call and so sees what the server has committed. A missing row
  // gives empty text, which fails the comparison with a date.
  std::string order_day() {
    auto con = app.con();
    SQLite::Statement q(con, "SELECT biz_date FROM acct_txn WHERE order_id = '503-0000001-0000001' AND txn_type = '注文'");
    return q.executeStep() ? q.getColumn(0).getString() : "";
  }
  // GoogleTest builds a new fixture for each test, so settings and rows do not carry over from one
  // to the next.
  webtest::App app;
};

TEST_F(DateRuleRoute, RefusesOtherRulesAndRebuildsEverySettlement) {
  EXPECT_EQ(order_day(), "2026-04-30");  // "purchase" when nothing is set
  // Wrong case, wrong type, missing and null: the route treats the four alike with 400, and
  // "Posted" shows that the comparison minds the case.
  for (const char* body : {R"({"rule": "Posted"})", R"({"rule": 1})", R"({})", R"({"rule": null})"}) {
    auto a = app.post("/api/acct/date_rule", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(app.json_of(a), (json{{"detail", web::DATE_RULE_REFUSED}})) << body;
  }
  // No refusal may leave a setting behind, or the next ingest would date its rows by it.
  EXPECT_FALSE(app.setting("acct_api_date"));

  auto a = app.post("/api/acct/date_rule", R"({"rule": "posted"})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto out = app.json_of(a);
  EXPECT_EQ(out["rule"], "posted");
  // Counts settlements that were already rolled up during SetUp, which a rebuild of missing ones
  // alone would skip.
  EXPECT_EQ(out["settlements"], 3);
  auto con = app.con();
  SQLite::Statement n(con, "SELECT COUNT(*) FROM acct_txn WHERE source = 'api'");
  ASSERT_TRUE(n.executeStep());
  // The reported rows must equal the rows in the table. A rebuild that added to the old rows
  // instead of replacing them would leave more in the table than it reports.
  EXPECT_EQ(out["rows"], n.getColumn(0).getInt64());
  EXPECT_EQ(app.setting("acct_api_date"), "posted");
  // The posting day moves the order from April to May.
  EXPECT_EQ(order_day(), "2026-05-03");

  // Switching back restores the purchase day, so the rebuild under "posted" has not lost it.
  EXPECT_EQ(app.post("/api/acct/date_rule", R"({"rule": "purchase"})").status, 200);
  EXPECT_EQ(order_day(), "2026-04-30");
}

TEST_F(DateRuleRoute, RefusedWhileAnotherProcessIngests) {
  bool held = false;
  // The result is kept until the end of the test, and the assertion on held makes sure that the
  // lock is really taken before the answer is judged.
  auto other = sorimo_test::hold_ingest_lock(&held);
  ASSERT_TRUE(held);
  auto a = app.post("/api/acct/date_rule", R"({"rule": "posted"})");
  EXPECT_EQ(a.status, 409);
  // Neither the setting nor the rows may change, which holds because the route asks for a running
  // ingest before it writes.
  EXPECT_FALSE(app.setting("acct_api_date"));
  EXPECT_EQ(order_day(), "2026-04-30");
}

class AcctRoutes : public ::testing::Test {
 protected:
  // Writes one sale straight into acct_txn without an ingest. The month is the first seven
  // characters of the day, "2026-05" for "2026-05-10", and the total equals the principal as the
  // sale has no fees.
  void txn(const std::string& source, const std::string& day, double principal) {
    auto con = app.con();
    SQLite::Statement st(con,
                         "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, sku, quantity, m_principal, "
                         "m_total) VALUES (?, 'f', ?, ?, '注文', 'A', 1, ?, ?)");
    st.bind(1, source);
    st.bind(2, day.substr(0, 7));
    st.bind(3, day);
    st.bind(4, principal);
    st.bind(5, principal);
    st.exec();
  }
  std::string detail(const webtest::Answer& a) {
    // j is not const, so asking an object for an absent "detail" yields null instead of undefined
    // behaviour. The raw body is returned then, which makes a failed comparison readable.
    auto j = app.json_of(a);
    return j.is_object() && j["detail"].is_string() ? j["detail"].get<std::string>() : a.body;
  }
  webtest::App app;
};

TEST_F(AcctRoutes, YearAndMonthQueries) {
  struct Case {
    const char* path;
    int status;
    std::string detail;  // empty: not checked
  };
  // 422 stands for a value that is missing or cannot be read as its type, 400 for one that is read
  // but refused. 1999 and 2101 lie just outside the accepted years and 2000 is the lower bound.
  // Valid queries answer 200 although no transactions are stored, even for a settlement number
  // that does not exist.
  const Case cases[] = {
      {"/api/acct/ledger?year=1999", 400, "年が正しくありません"},
      {"/api/acct/ledger?year=2101", 400, "年が正しくありません"},
      {"/api/acct/ledger?year=abc", 422, ""},
      {"/api/acct/ledger", 422, ""},
      {"/api/acct/ledger?year=2000", 200, ""},
      {"/api/acct/journal?ym=2026-13", 400, std::string(accounting::BAD_MONTH)},
      {"/api/acct/journal", 422, ""},
      {"/api/acct/sku?ym=26-05", 400, std::string(accounting::BAD_MONTH)},
      {"/api/acct/sku?ym=2026-05", 200, ""},
      {"/api/acct/status", 200, ""},
      {"/api/acct/settlements?year=1999", 400, "年が正しくありません"},
      {"/api/acct/settlements?year=2026", 200, ""},
      {"/api/acct/year_end?year=x", 422, ""},
      {"/api/acct/year_end?year=2026", 200, ""},
      {"/api/acct/settlement_ledger?year=2101", 400, "年が正しくありません"},
      {"/api/acct/settlement_ledger?year=2026", 200, ""},
      {"/api/acct/settlement?sid=12a", 400, "決済番号は数字で指定してください"},
      {"/api/acct/settlement?sid=12", 200, ""},
      {"/api/acct/settlement", 422, ""},
  };
  for (const auto& c : cases) {
    auto a = app.get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(a), c.detail) << c.path;
    }
  }
}

TEST_F(AcctRoutes, UnexpectedFailureIsA500WithItsKindFirst) {
  txn("csv", "2026-05-10", 1000);
  {
    // The block closes the connection before the request is sent.
    auto con = app.con();
    con.exec("DROP TABLE acct_frozen");
    // The table exists but has no ym column, so the query fails with a database error. As that is
    // no UserError, the route table has to answer 500 instead of 400.
    con.exec("CREATE TABLE acct_frozen (unrelated TEXT)");
  }
  auto a = app.get("/api/acct/status");
  EXPECT_EQ(a.status, 500);
  const std::string d = detail(a);
  EXPECT_EQ(d, "RuntimeError: no such column: ym");
}

TEST_F(AcctRoutes, SourceAndManualAnswerTheNewStatusSheet) {
  // Both sources hold rows for May, and without a choice csv wins, as the null source below shows.
  // Choosing "fin" is therefore a visible change.
  txn("fin", "2026-05-10", 1000);
  txn("csv", "2026-05-10", 900);
  auto entry = [&](const webtest::Answer& a) { return app.json_of(a)["months"][0]; };

  auto a = app.post("/api/acct/source", R"({"ym": "2026-05", "source": "fin"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(entry(a)["source"], "fin");
  EXPECT_EQ(entry(a)["user_set"], true);

  // Refusals change nothing.
  for (const char* body : {R"({"ym": "2026-05", "source": "xyz"})", R"({"ym": "2026-05", "source": "api"})",
                           R"({"source": "csv"})"}) {
    // An unknown name, a source without rows in this test and a missing month.
    auto r = app.post("/api/acct/source", body);
    EXPECT_EQ(r.status, 400) << body << r.body;
  }
  // Read back with a separate request, so the check covers what is stored and not just what the
  // refusals answered.
  EXPECT_EQ(app.json_of(app.get("/api/acct/status"))["months"][0]["source"], "fin");
  // A number fails the typed read of the body and gives 422, while unknown text passes it and gets
  // 400 from the accounting code.
  EXPECT_EQ(app.post("/api/acct/source", R"({"ym": "2026-05", "source": 3})").status, 422);

  a = app.post("/api/acct/source", R"({"ym": "2026-05", "source": null})");
  EXPECT_EQ(entry(a)["source"], "csv");
  EXPECT_EQ(entry(a)["user_set"], false);

  // Text may carry a thousands separator, so "1,200" is stored as 1200. The plain number sent next
  // replaces it.
  a = app.post("/api/acct/manual", R"({"ym": "2026-05", "key": "card_ads", "value": "1,200"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(entry(a)["card_ads"], 1200);
  a = app.post("/api/acct/manual", R"({"ym": "2026-05", "key": "card_ads", "value": 300})");
  EXPECT_EQ(entry(a)["card_ads"], 300);
  // The size check of the route lets this pass because no amount can be read from it; the refusal
  // comes from set_manual.
  a = app.post("/api/acct/manual", R"({"ym": "2026-05", "key": "card_ads", "value": "abc"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(detail(a), accounting::BAD_AMOUNT);
  EXPECT_EQ(app.json_of(app.get("/api/acct/status"))["months"][0]["card_ads"], 300);
  // A value that is neither text nor number is refused and deletes nothing.
  for (const char* value : {"[1]", "true", "{}"}) {
    // The value is spliced in as raw JSON, so the route receives a real array, boolean and object.
    a = app.post("/api/acct/manual", std::string(R"({"ym": "2026-05", "key": "card_ads", "value": )") + value + "}");
    EXPECT_EQ(a.status, 400) << value;
    EXPECT_EQ(detail(a), "value は数か文字で送ってください（消すときは空にします）") << value;
  }
  EXPECT_EQ(app.json_of(app.get("/api/acct/status"))["months"][0]["card_ads"], 300);
  // An amount beyond any shop's month is refused and changes nothing; the bound itself is taken.
  for (const std::string& value : {std::string("9223372036854775808"), std::string("-10000000001"),
                                  "\"1" + std::string(300, '0') + "\"", std::string("\"10,000,000,001\"")}) {
    // Covers a number one above the signed 64-bit range, a negative one just past the bound, a
    // text of 1 and 300 zeros that still fits a double, and a text whose separators must be read
    // before it is compared.
    a = app.post("/api/acct/manual", R"({"ym": "2026-05", "key": "card_ads", "value": )" + value + "}");
    EXPECT_EQ(a.status, 400) << value;
    EXPECT_EQ(detail(a), web::MANUAL_TOO_LARGE) << value;
  }
  EXPECT_EQ(app.json_of(app.get("/api/acct/status"))["months"][0]["card_ads"], 300);
  a = app.post("/api/acct/manual", R"({"ym": "2026-05", "key": "card_ads", "value": -10000000000})");
  EXPECT_EQ(entry(a)["card_ads"], -10000000000) << a.body;
  // Null clears the value. Leaving the member out counts as the same request and is accepted even
  // though nothing is stored any more.
  a = app.post("/api/acct/manual", R"({"ym": "2026-05", "key": "card_ads", "value": null})");
  EXPECT_TRUE(entry(a)["card_ads"].is_null());
  a = app.post("/api/acct/manual", R"({"ym": "2026-05", "key": "card_ads"})");
  EXPECT_TRUE(entry(a)["card_ads"].is_null());
}

// An item the key map does not know blocks the month until the seller picks its row; only rows
// that take an amount as it stands can be picked, and the pick can be withdrawn.
TEST_F(AcctRoutes, AnUnmappedItemGetsTheSellersRowAndBack) {
  txn("csv", "2026-05-10", 1000);
  {
    auto con = app.con();
    // The two descriptions differ by a leading space and a final full-width colon, and both must
    // fall under one item. Settlement 77 is set on both rows so that it lists the same items as
    // the month.
    con.exec("INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, description, m_other, m_total, "
             "settlement_id, pay_sid) VALUES "
             "('csv', 'f', '2026-05', '2026-05-11', '調整', ' 謎の手数料：', -300, -300, '77', '77'), "
             "('csv', 'f', '2026-05', '2026-05-12', '調整', '謎の手数料', -200, -200, '77', '77')");
  }
  // Counts items, not rows: the two adjustments make one unmapped item.
  auto journal_unmapped = [&] { return app.json_of(app.get("/api/acct/journal?ym=2026-05"))["unmapped"]; };
  auto view = app.json_of(app.get("/api/acct/unmapped?ym=2026-05"));
  // The amounts add up as -300 + -200 = -500 over two rows. The key has lost the colon, while the
  // text shown still has it.
  EXPECT_EQ(view["items"], json::parse(R"([{"key": "謎の手数料", "text": "謎の手数料：", "amount": -500, "count": 2}])"));
  std::set<std::string> ids;
  for (const auto& r : view["rows"]) ids.insert(r["id"].get<std::string>());
  EXPECT_TRUE(ids.count("r29") && ids.count("r33") && ids.count("r02"));
  // These ids must not be offered; among them are the subtotal r19 and the operating profit r35,
  // which the refusals below name.
  for (const char* computed : {"r04", "r07", "r19", "r35", "r18", "r24", "r38", "r41"})
    EXPECT_FALSE(ids.count(computed)) << computed;
  EXPECT_EQ(journal_unmapped(), 1);
  // The same items for the settlement that paid them.
  auto settled = app.json_of(app.get("/api/acct/unmapped?sid=77"));
  EXPECT_EQ(settled["sid"], "77");
  EXPECT_EQ(settled["items"], view["items"]);
  EXPECT_EQ(app.get("/api/acct/unmapped?sid=7a").status, 400);

  struct Case {
    std::string body;
    int status;
    std::string detail;  // empty: not checked
  };
  // The blank key gets its own message because the route skips the list test for it. "謎の" is
  // merely the beginning of a listed key, so its refusal shows that whole keys are compared. The
  // 300 nines come back as 40 and an ellipsis, and the number as row_id fails the typed read with
  // 422.
  const Case refused[] = {
      {R"({"ym": "2026-05", "key": "謎の手数料", "row_id": "r35"})", 400,
       fmt::format(fmt::runtime(accounting::ROW_NOT_BOOKABLE), "営業利益（Amazon内）")},
      {R"({"ym": "2026-05", "key": "謎の手数料", "row_id": "r19"})", 400,
       fmt::format(fmt::runtime(accounting::ROW_NOT_BOOKABLE), "販売促進費　小計")},
      {R"({"ym": "2026-05", "key": "謎の手数料", "row_id": "r99"})", 400,
       fmt::format(fmt::runtime(accounting::NO_SUCH_ROW), "r99")},
      {R"({"ym": "2026-05", "key": " ", "row_id": "r29"})", 400, std::string(accounting::NO_ITEM_KEY)},
      {R"({"ym": "2026-5", "key": "謎の手数料", "row_id": "r29"})", 400, std::string(accounting::BAD_MONTH)},
      {R"({"ym": "2026-05", "key": "謎の手数料", "row_id": 29})", 422, ""},
      // Only keys the list offers.
      {R"({"ym": "2026-05", "key": "NaN", "row_id": "r29"})", 400,
       fmt::format(fmt::runtime(web::ITEM_NOT_LISTED), "NaN", "2026-05")},
      {R"({"sid": "77", "key": "謎の", "row_id": "r29"})", 400,
       fmt::format(fmt::runtime(web::ITEM_NOT_LISTED), "謎の", "締め 77")},
      {R"({"ym": "2026-05", "key": ")" + std::string(300, '9') + R"(", "row_id": "r29"})", 400,
       fmt::format(fmt::runtime(web::ITEM_NOT_LISTED), std::string(40, '9') + "…", "2026-05")},
  };
  for (const auto& c : refused) {
    auto a = app.post("/api/acct/account_map", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(a), c.detail) << c.body;
    }
  }
  // The item is still open, so none of the refused requests stored a choice.
  EXPECT_EQ(journal_unmapped(), 1);

  auto a = app.post("/api/acct/account_map", R"({"ym": "2026-05", "key": "謎の手数料", "row_id": "r29"})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto out = app.json_of(a);
  EXPECT_TRUE(out["items"].empty());
  // The item has moved from one part of the answer to the other, which shows that the list is
  // built after the choice is stored.
  EXPECT_EQ(out["chosen"][0]["key"], "謎の手数料");
  EXPECT_EQ(out["chosen"][0]["label"], "在庫保管料");
  EXPECT_EQ(journal_unmapped(), 0);
  auto ledger = app.json_of(app.get("/api/acct/ledger?year=2026"));
  // The whole -500 must land in the chosen row r29 and nothing in r33, another row that could have
  // been picked.
  for (const auto& r : ledger["rows"])
    if (r["id"] == "r29" || r["id"] == "r33") {
      EXPECT_EQ(r["values"]["2026-05"], r["id"] == "r29" ? -500 : 0) << r;
    }

  // The choice was made through the month, yet the settlement's list is empty too: a chosen row
  // belongs to the item key, not to the list it was picked from.
  EXPECT_TRUE(app.json_of(app.get("/api/acct/unmapped?sid=77"))["items"].empty());
  // Withdraws through the settlement what was chosen through the month. The message then names the
  // settlement, as the request did.
  a = app.post("/api/acct/account_map/undo", R"({"sid": "77", "key": "謎の手数料"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(app.json_of(a)["message"], "「謎の手数料」の行の指定を取り消しました。締め 77 を計算し直しました");
  EXPECT_EQ(app.json_of(a)["items"].size(), 1u);
  // The row is chosen once more so that the undo can also be tried through the month.
  a = app.post("/api/acct/account_map", R"({"ym": "2026-05", "key": "謎の手数料", "row_id": "r29"})");
  a = app.post("/api/acct/account_map/undo", R"({"ym": "2026-05", "key": "謎の手数料"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(app.json_of(a)["items"].size(), 1u);
  EXPECT_TRUE(app.json_of(a)["chosen"].empty());
  // Without the seller's row the month is blocked again.
  EXPECT_EQ(journal_unmapped(), 1);
}

TEST_F(AcctRoutes, BackfillSetsTheFlagAndCountsFromTheEdge) {
  auto a = app.post("/api/acct/backfill");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = app.json_of(a);
  EXPECT_TRUE(j["months"].is_number_integer());
  // A lower bound instead of an exact number, because the test does not fix the day that the edge
  // month depends on.
  EXPECT_GT(j["months"].get<int>(), 20);
  // Seven characters are the length of a month written like "2026-05".
  EXPECT_EQ(j["edge"].get<std::string>().size(), 7u);
  auto con = app.con();
  // Read through a connection of the test's own, so the flag must have been committed by the
  // request.
  EXPECT_TRUE(ingest::finances::backfill_on(con));
}

TEST_F(AcctRoutes, CsvUploadLimits) {
  auto body = [](const std::string& raw, bool apply = false) {
    return nlohmann::json{{"b64", core::base64_encode(raw)}, {"apply", apply}}.dump();
  };
  struct Case {
    std::string body;
    std::string detail;
  };
  // "QUJD" is a complete base64 group, so the extra '=' makes it malformed for the strict decoder.
  // Empty text decodes without error to no bytes and gets a different message. The last case is
  // one byte over the limit.
  const Case refused[] = {
      {R"({"b64": "not base64!"})", std::string(web::CSV_UNREADABLE)},
      {R"({"b64": "QUJD="})", std::string(web::CSV_UNREADABLE)},
      {R"({"b64": ""})", std::string(web::CSV_EMPTY)},
      {body(std::string(web::CSV_MAX_BYTES + 1, 'x')), std::string(web::CSV_TOO_LARGE)},
  };
  for (const auto& c : refused) {
    auto a = app.post("/api/acct/import_csv", c.body);
    EXPECT_EQ(a.status, 400) << c.detail;
    EXPECT_EQ(detail(a), c.detail);
  }
  // A missing b64 is refused by the typed read with 422, before the decoding that answers 400.
  EXPECT_EQ(app.post("/api/acct/import_csv", R"({"apply": true})").status, 422);
  // Exactly the limit passes on to the import, whose own value error then answers.
  auto a = app.post("/api/acct/import_csv", body(std::string(web::CSV_MAX_BYTES, 'x')));
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(detail(a), web::CSV_TOO_LARGE);
  EXPECT_NE(detail(a).find("見出し"), std::string::npos) << detail(a);

  // A real monthly file: the preview stores nothing, the apply replaces the month's csv rows.
  std::string csv;
  // The samples are made for a fixed day, so the file does not depend on when the test runs. The
  // assertion below stops the test if no "txn" sample was among them.
  for (const auto& f : fakes::sample_files(std::chrono::year_month_day{std::chrono::year(2026), std::chrono::June,
                                                                        std::chrono::day(10)}))
    if (f.kind == "txn") csv = f.bytes;
  ASSERT_FALSE(csv.empty());
  auto csv_rows = [&] {
    // A new connection for each count sees what the last request committed.
    auto con = app.con();
    SQLite::Statement n(con, "SELECT COUNT(*) FROM acct_txn WHERE source = 'csv'");
    n.executeStep();
    return n.getColumn(0).getInt64();
  };
  a = app.post("/api/acct/import_csv", body(csv));
  ASSERT_EQ(a.status, 200) << a.body;
  // The preview is recognised by its lack of a message, and the row count confirms that nothing
  // was stored.
  EXPECT_FALSE(app.json_of(a).contains("message"));
  EXPECT_EQ(csv_rows(), 0);
  a = app.post("/api/acct/import_csv", body(csv, true));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(app.json_of(a)["message"].is_string());
  // Kept for the comparison after the refused import below.
  const auto stored = csv_rows();
  EXPECT_GT(stored, 0);

  bool held = false;
  auto other = sorimo_test::hold_ingest_lock(&held);
  ASSERT_TRUE(held);
  // The same file was applied a moment ago, so the lock is the reason for the 409. The unchanged
  // count shows that the month's rows were not removed before the refusal.
  EXPECT_EQ(app.post("/api/acct/import_csv", body(csv, true)).status, 409);
  EXPECT_EQ(csv_rows(), stored);
  // Without apply the preview still answers (here the file's own error).
  EXPECT_EQ(app.post("/api/acct/import_csv", body("abc")).status, 400);
}

}  // namespace

namespace {

TEST_F(AcctRoutes, ExportWritesTheShownTableIntoTheExportFolder) {
  {
    auto con = app.con();
    // The sheet for a stocktaking day needs the take itself and at least one ledger row of the
    // same day to have something to show.
    con.exec("INSERT INTO stock_take (take_day, ledger_status, updated_at) VALUES ('2026-09-30', 'ok', 'x')");
    con.exec("INSERT INTO stock_ledger (take_day, seller_sku, sellable) VALUES ('2026-09-30', 'A', 4)");
  }
  auto a = app.post("/api/acct/export", R"({"sheet": "aStock", "day": "2026-09-30"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const json o = app.json_of(a);
  EXPECT_EQ(std::filesystem::path(o["dir"].get<std::string>()).filename(), "export");
  // The test looks at the disk itself, so the path in the answer must lead to a file that was
  // really written.
  EXPECT_TRUE(std::filesystem::is_regular_file(o["path"].get<std::string>()));
  EXPECT_EQ(o["message"], o["name"].get<std::string>() + " に書き出しました");
  // "2026-02-30" has the right form but is no calendar day, so the day must be checked for more
  // than its pattern. The year 1999 is refused here by the export, as the route does not read it.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"sheet": "aWhat"})", "書き出す表が分かりません"},
      {R"({"sheet": "aLedger", "year": 1999})", "年が正しくありません"},
      {R"({"sheet": "aStock", "day": "2026-02-30"})", "棚卸日が正しくありません"},
  };
  for (const auto& [body, detail] : refused) {
    auto r = app.post("/api/acct/export", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(app.json_of(r)["detail"], detail) << body;
  }
}

}  // namespace
