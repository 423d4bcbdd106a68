// The cost master's routes over real HTTP on a temporary profile: the overview, the saves and
// their refusals with status and sentence, the tax re-entry's shape check, a failing recompute,
// and the confirmation window and actions of a waiting FIFO switch.
#include "app/web/routes_costs.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "app/core/base64.hpp"
#include "app/core/timez.hpp"
#include "app/shell/runlock.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/web/routes_testing.hpp"
#include "tests/support/ingest_lock.hpp"

namespace {

using nlohmann::json;

// Starts each test with one SKU, A, that has no cost and a single order of 2026-06-01 shipped by
// the merchant. That order is what a first cost reaches back to, and its channel is why own
// freight can be reported as missing.
class CostRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto con = app.con();
    con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'グループ1');"
             "INSERT INTO sku (sku_id, product_id, seller_sku) VALUES (1, 1, 'A');"
             "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, item_price, "
             "order_status, fulfillment_channel, marketplace_id) "
             "VALUES ('o1', 'i1', 'A', '2026-06-01', 1, 1100, 'Shipped', 'Merchant', 'A1VC38T7YXB528')");
  }
  // GoogleTest builds a new fixture object for each test, so every test gets its own App and no
  // rows carry over from one to the next.
  webtest::App app;
};

// The order of the table matters: the refusals come first and must leave nothing behind, then the
// last two cases save a cost and a pack quantity that the closing GET reads back.
TEST_F(CostRoutes, SavesAndRefusals) {
  struct Case {
    const char* path;
    const char* body;
    int status;
    std::string detail;  // empty: not checked
  };
  // The tax cases carry the impossible day "x" and still get the tax sentence, which shows that
  // tax is checked before the rows. 1e19 lies beyond the signed 64-bit maximum of about 9.22e18,
  // and 18446744073709551615 would turn into -1 if it were simply cast. Both must be refused
  // rather than wrapped. The last case sends the SKU's id as text, which this route accepts.
  for (const Case& c : std::vector<Case>{
           {"/api/costs/rows", R"({"rows": []})", 400, "変更がありません"},
           {"/api/costs/rows", R"({"rows": [{"sku_id": 1, "valid_from": "2026-06-01"}]})", 400,
            "原価を入れてください（A）。空のままだと、粗利が売上と同じ額になってしまいます"},
           {"/api/costs/rows", R"({"rows": [{"sku_id": 1, "valid_from": "x"}], "tax": {"old": "8%"}})", 400,
            "tax（旧率と新率）の形がおかしい"},
           {"/api/costs/rows", R"({"rows": [{"sku_id": 1, "valid_from": "x"}], "tax": {"old": 0.01, "new": 0.5}})", 400,
            "tax の旧率・新率は 0%・1%・5%・8%・10% のどれかで送ってください"},
           {"/api/costs/rows", R"({"rows": [{"sku_id": 1, "valid_from": "x"}], "tax": {"old": 0.085, "new": 0.1}})", 400,
            "tax の旧率・新率は 0%・1%・5%・8%・10% のどれかで送ってください"},
           {"/api/costs", R"({"sku_ids": [], "valid_from": "2026-06-01"})", 400, "SKUが選ばれていません"},
           {"/api/costs/pack_qty", R"({"sku_id": 1, "pack_qty": 1.5})", 400, "入数は1〜1000の整数で入れてください"},
           {"/api/costs/pack_qty", R"({"sku_id": 1, "pack_qty": 1001})", 400, "入数は1〜1000の整数で入れてください"},
           {"/api/costs/pack_qty", R"({"sku_id": 1, "pack_qty": 1e19})", 400, "入数は1〜1000の整数で入れてください"},
           {"/api/costs/pack_qty", R"({"sku_id": -1e19, "pack_qty": 2})", 400, "SKUが見つかりません"},
           {"/api/costs/pack_qty", R"({"sku_id": 18446744073709551615, "pack_qty": 2})", 400, "SKUが見つかりません"},
           {"/api/costs/rows",
            R"({"rows": [{"sku_id": 1, "valid_from": "2026-07-01", "cogs_incl_tax": 700, "shipping_mfn": ""}]})", 200,
            ""},
           {"/api/costs/pack_qty", R"({"sku_id": "1", "pack_qty": 2})", 200, ""},
       }) {
    auto a = app.post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(app.json_of(a)["detail"], c.detail) << c.body;
    }
  }
  auto a = app.get("/api/costs");
  ASSERT_EQ(a.status, 200);
  const json o = app.json_of(a);
  EXPECT_EQ(o["ready"], 1);
  EXPECT_EQ(o["total"], 1);
  // A first cost from 2026-07-01 reaches back to the order of 2026-06-01; freight not entered.
  EXPECT_EQ(o["skus"][0]["cost_from"], "2026-06-01");
  EXPECT_EQ(o["skus"][0]["pack_qty"], 2);
  // The accepted row sent shipping_mfn as an empty text. That counts as not entered rather than as
  // a freight of 0, so A is still reported.
  EXPECT_EQ(o["need_mfn"], 1);
}

TEST_F(CostRoutes, AFailingRecomputeAnswers500AndKeepsTheSave) {
  {
    auto con = app.con();
    // The recompute needs this table, so dropping it makes the step after the save fail while the
    // save itself can still succeed. The inner scope closes this connection before the request is
    // sent.
    con.exec("DROP TABLE daily_metric");
  }
  auto a = app.post("/api/costs", R"({"sku_ids": [1], "valid_from": "2026-06-01", "cogs_incl_tax": 500})");
  EXPECT_EQ(a.status, 500) << a.body;
  // Only the separator is checked, because the wording of the underlying error is not part of what
  // this test fixes.
  EXPECT_NE(app.json_of(a)["detail"].get<std::string>().find(": "), std::string::npos) << a.body;
  auto con = app.con();
  SQLite::Statement n(con, "SELECT COUNT(*) FROM cost_profile");
  ASSERT_TRUE(n.executeStep());
  // The cost row is committed before the recompute starts, so the 500 does not undo it. A caller
  // who sees the error must not conclude that nothing was saved.
  EXPECT_EQ(n.getColumn(0).getInt(), 1);
}

}  // namespace

namespace {

TEST_F(CostRoutes, ImportSizesAndEncodings) {
  // The padding sits in one cell of a column the sheet does not read, so that the largest file
  // allowed costs one record, not millions of blank lines (slow under the sanitizers).
  const std::string csv = "seller_sku,原価,メモ\r\nA,700,";
  struct Case {
    std::string b64;
    int status;
    std::string detail;
  };
  // The 2 taken off is the closing line break, so the whole file comes to exactly 8388608 bytes,
  // the largest size accepted. The case with one more "x" is one byte over.
  std::string full = csv + std::string(8388608 - csv.size() - 2, 'x') + "\r\n";
  // The first text has a space and an exclamation mark, which strict decoding refuses. The empty
  // text decodes well, to nothing, and so gets a different sentence. The oversized file gets past
  // the estimate on the encoded length and is caught by its decoded size.
  const std::vector<Case> cases{
      {"not base64!", 400, "ファイルを読めませんでした"},
      {"", 400, "中身が空です"},
      {core::base64_encode(full + "x"), 400, "ファイルが大きすぎます（8MBまで）"},
      {core::base64_encode(full), 200, ""},
  };
  for (const Case& c : cases) {
    auto a = app.post("/api/costs/import", json{{"b64", c.b64}}.dump());
    // The answer is cut to 200 characters so that a failure does not flood the test output.
    EXPECT_EQ(a.status, c.status) << c.detail << " " << a.body.substr(0, 200);
    if (!c.detail.empty()) {
      EXPECT_EQ(app.json_of(a)["detail"], c.detail);
    } else {
      // The header line is not counted, so the padded file holds one row.
      EXPECT_EQ(app.json_of(a)["rows"], 1) << a.body.substr(0, 200);
    }
  }
  // Applied from the day asked for; a first cost reaches back to the first order.
  auto a = app.post("/api/costs/import", json{{"b64", core::base64_encode(csv)}, {"valid_from", "2026-07-01"},
                                              {"apply", true}}.dump());
  // This file is the bare csv text, whose last line has no line break, and its record is read all
  // the same.
  ASSERT_EQ(a.status, 200) << a.body;
  // A still counts as getting its first cost here. The accepted file in the loop was sent without
  // apply, so it was only read and left no cost row behind.
  EXPECT_EQ(app.json_of(a)["first_n"], 1);
}

TEST_F(CostRoutes, ExportWritesIntoTheExportFolder) {
  auto a = app.post("/api/costs/export");
  ASSERT_EQ(a.status, 200) << a.body;
  const json o = app.json_of(a);
  EXPECT_EQ(o["kind"], "xlsx");
  // Only the folder's last part is compared, since the profile above it is temporary and its path
  // differs from run to run.
  EXPECT_EQ(std::filesystem::path(o["dir"].get<std::string>()).filename(), "export");
  EXPECT_TRUE(std::filesystem::is_regular_file(o["path"].get<std::string>()));
}

}  // namespace

namespace {

// A tax re-entry save waits for another process's ingest; the shape of `tax` is checked after.
TEST_F(CostRoutes, TaxReentryRefusedWhileAnotherProcessIngests) {
  // Set by the helper once the lock is really held. Without the assertion below, a failed setup
  // would look like a fault in the route.
  bool held = false;
  // Has to stay in scope over both requests, because the lock is meant to be held while each of
  // them is answered.
  auto other = sorimo_test::hold_ingest_lock(&held);
  ASSERT_TRUE(held);
  const std::string row = R"("rows": [{"sku_id": 1, "valid_from": "2026-06-01", "cogs_incl_tax": 500}])";
  // With no ingest running, this tax would be refused with 400 for its shape. Getting 409 instead
  // proves that the lock is asked first. The second request differs only in having no tax.
  auto busy = app.post("/api/costs/rows", "{" + row + R"(, "tax": "x"})");
  auto plain = app.post("/api/costs/rows", "{" + row + "}");
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(plain.status, 200) << plain.body;  // the other saves do not wait
}

}  // namespace

namespace {

// The confirmation window and the actions on a waiting switch: A waits after a grid save with
// the FIFO choice; B's switch holds an old cost that no row carries.
TEST_F(CostRoutes, SwitchPreviewAndActions) {
  {
    auto con = app.con();
    // A gets a stock snapshot of 7 units and B gets none, so the preview has one SKU with a known
    // count and one without.
    con.exec("INSERT INTO sku (sku_id, product_id, seller_sku) VALUES (2, 1, 'B');"
             "INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, source, created_at) VALUES "
             "(1, '2026-01-01', 500, 'manual', 'x'), (2, '2026-01-01', 300, 'manual', 'x');"
             "INSERT INTO inventory_snapshot (taken_at_utc, seller_sku, fulfillable) VALUES "
             "('2026-06-01T00:00:00+00:00', 'A', 7)");
  }
  auto p = app.post("/api/costs/switch/preview", R"({"sku_ids": [1, 2]})");
  ASSERT_EQ(p.status, 200) << p.body;
  const json items = app.json_of(p)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["fba"], 7);
  EXPECT_EQ(items[0]["taken_at"], "2026-06-01T00:00:00+00:00");
  // No snapshot gives null rather than 0, so the page can tell an unknown stock from an empty one.
  EXPECT_EQ(items[1]["fba"], nullptr);

  // Sends back what the preview showed: the counts are keyed by the SKU's id as text, and "at"
  // repeats the snapshot time the 7 units were read from.
  auto saved = app.post("/api/costs/rows", R"({"rows": [{"sku_id": 1, "valid_from": "2026-06-02", "cogs_incl_tax": 700}],
      "switch": {"how": "fifo", "counts": {"1": {"fba": 7, "own": 0, "at": "2026-06-01T00:00:00+00:00"}}}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The new cost of 700 does not take effect with this save. It waits, and the cases below act on
  // that wait.
  EXPECT_EQ(app.json_of(saved)["waits"], 1);

  struct Case {
    std::string path, body;
    int status;
    std::string detail;  // empty: not checked
  };
  // Seven refusals come first and must leave A's wait as it is, then the last case edits it. A
  // wrong JSON type answers 422. A well-formed request that makes no sense answers 400, such as
  // cancelling for B, which has no wait yet. The count -1 is a whole number, so it passes the
  // reading of the body and is refused by the edit itself.
  for (const Case& c : std::vector<Case>{
           {"/api/costs/switch/preview", R"({"sku_ids": ["1"]})", 422, ""},
           {"/api/costs/switch/preview", R"({"sku_ids": [1.5]})", 422, ""},
           {"/api/costs/switch", R"({"sku_id": 2, "action": "cancel"})", 400, "この SKU に切り替え待ちはありません"},
           {"/api/costs/switch", R"({"sku_id": 1, "action": "drop"})", 400, "action は edit・now・cancel のどれかです"},
           {"/api/costs/switch", R"({"sku_id": 1, "action": "edit", "fba": -1})", 400, "数は0以上で入れてください"},
           {"/api/costs/switch", R"({"sku_id": 1, "action": "edit", "fba": "abc"})", 422, ""},
           {"/api/costs/switch", R"({"sku_id": "1", "action": "now"})", 422, ""},
           {"/api/costs/switch", R"({"sku_id": 1, "action": "edit", "fba": 3, "own": ""})", 200,
            "古い値段の在庫の数を直しました"},
       }) {
    auto a = app.post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (!c.detail.empty()) {
      const json j = app.json_of(a);
      // A success carries its sentence in message and a refusal in detail, so the status decides
      // which one is compared.
      EXPECT_EQ(c.status == 200 ? j["message"] : j["detail"], c.detail) << c.body;
    }
  }
  auto con = app.con();
  // The helper joins columns with "|" and rows with ";". The edit lowered the old stock from 7 to
  // 3 and took the blank own count as 0, while base_at keeps the time of the snapshot.
  EXPECT_EQ(store::testing::rows(con, "SELECT fba_qty, own_qty, base_at FROM cost_switch WHERE status = 'waiting'"),
            "3|0|2026-06-01T00:00:00+00:00");

  // From today, without a blend; the recompute from that day says in the application log
  // (standard output) what it computed.
  const std::string today = core::to_biz_date(core::now_utc());
  std::ostringstream said;
  // Redirects standard output for this one request, which works because the handler runs in the
  // test's own process. The old buffer is put back before the next assertion, since a failing
  // ASSERT returns at once and would leave std::cout writing to a destroyed stream.
  std::streambuf* was = std::cout.rdbuf(said.rdbuf());
  auto now = app.post("/api/costs/switch", R"({"sku_id": 1, "action": "now"})");
  std::cout.rdbuf(was);
  ASSERT_EQ(now.status, 200) << now.body;
  // The range starts and ends today: the new cost holds from today on, so no earlier day is
  // computed again.
  EXPECT_NE(said.str().find("件を計算（" + today + "〜" + today), std::string::npos) << said.str();
  EXPECT_EQ(app.json_of(now)["message"], today + " から新しい原価にしました");
  // The old row is closed on the very day the new one opens, so no day is left without a cost. The
  // earlier price of 500 stays on record.
  EXPECT_EQ(store::testing::rows(con, "SELECT valid_from, COALESCE(valid_to, '-'), cogs_incl_tax FROM cost_profile "
                                      "WHERE sku_id = 1 ORDER BY valid_from"),
            "2026-01-01|" + today + "|500.0;" + today + "|-|700.0");

  // B's old cost stands in no row: "now" cancels the switch and answers 409.
  con.exec("INSERT INTO cost_switch (sku_id, cogs_incl_tax, old_cogs, base_at, base_day, created_at) VALUES "
           "(2, 350, 280, '2026-06-01T00:00:00+00:00', '2026-06-01', 'x')");
  // The switch says the old cost is 280 but B's only row has 300, so there is no row to take over
  // from.
  auto gone = app.post("/api/costs/switch", R"({"sku_id": 2, "action": "now"})");
  EXPECT_EQ(gone.status, 409) << gone.body;
  EXPECT_EQ(app.json_of(gone)["detail"],
            "切り替えられませんでした（ほかの操作で原価か切り替え待ちが変わっています）。表を読み直してください");
  // A new wait for B, cancelled by the seller: the cost rows stay.
  con.exec("INSERT INTO cost_switch (sku_id, cogs_incl_tax, old_cogs, base_at, base_day, created_at) VALUES "
           "(2, 350, 300, '2026-06-01T00:00:00+00:00', '2026-06-01', 'x')");
  // This wait names 300, the cost B really has, so here the cancelling is the seller's own choice
  // and not a mismatch.
  auto cancel = app.post("/api/costs/switch", R"({"sku_id": 2, "action": "cancel"})");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(app.json_of(cancel)["message"], "切り替えをやめました（原価は今のまま）");
  // Both waits end as cancelled and only the note tells why. The first was closed by the failed
  // "now", so that answer of 409 still changed the table.
  EXPECT_EQ(store::testing::rows(con, "SELECT status, note FROM cost_switch WHERE sku_id = 2 ORDER BY id"),
            "cancelled|古い原価の行が無く、切り替えられなかった;cancelled|利用者がやめた");
  // Neither the failed switch nor the cancelled one touched the cost: still one open row at 300.
  EXPECT_EQ(store::testing::rows(con, "SELECT valid_from, COALESCE(valid_to, '-'), cogs_incl_tax FROM cost_profile "
                                      "WHERE sku_id = 2"),
            "2026-01-01|-|300.0");
}

}  // namespace

namespace {

// The re-entry's preview and skip over HTTP: refusals with their sentences, an empty list, a body
// that is not an object, and a skip that lands.
TEST_F(CostRoutes, TaxReentryPreviewAndSkip) {
  {
    auto con = app.con();
    // 1080 is 1000 with 8% tax, and the recorded change goes from 8% to 1% as of 2026-04-01. The
    // preview below works from these two rows.
    con.exec("INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, source, created_at) "
             "VALUES (1, '2026-01-01', 1080, 'manual', '2026-01-01T00:00:00+00:00');"
             "INSERT INTO tax_change (sku_id, old_rate, new_rate, since, detected_at) "
             "VALUES (1, 0.08, 0.01, '2026-04-01', '2026-04-02T00:00:00+00:00')");
  }
  struct Case {
    const char* path;
    const char* body;
    int status;
    std::string detail;  // empty: not checked
  };
  const std::string skip_refused = "sku_ids（数の並び）・old・new を送ってください";
  // Bodies that are not objects answer 422, while wrong members inside an object answer 400 with a
  // sentence. The rate true is refused because a JSON boolean is not a number.
  for (const Case& c : std::vector<Case>{
           {"/api/costs/tax/preview", R"({"old": "8%"})", 400, "old（率）は数で送ってください"},
           {"/api/costs/tax/preview", R"({"old": 0.08, "new": true})", 400, "new（率）は数で送ってください"},
           {"/api/costs/tax/preview", R"({"from": "4/20"})", 400, "日付は 2026-08-16 の形で指定してください: 4/20"},
           {"/api/costs/tax/preview", R"([1])", 422, ""},
           {"/api/costs/tax/skip", R"({"sku_ids": ["12"], "old": 0.08, "new": 0.01})", 400, skip_refused},
           {"/api/costs/tax/skip", R"({"sku_ids": [1], "old": 0.08})", 400, skip_refused},
           {"/api/costs/tax/skip", R"({"sku_ids": 1, "old": 0.08, "new": 0.01})", 400, skip_refused},
           {"/api/costs/tax/skip", R"("x")", 422, ""},
       }) {
    auto a = app.post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(app.json_of(a)["detail"], c.detail) << c.body;
    }
  }
  auto p = app.post("/api/costs/tax/preview", R"({"from": "2026-04-20"})");
  ASSERT_EQ(p.status, 200) << p.body;
  json o = app.json_of(p);
  // The request named only the day, so this rate was taken from the recorded change.
  EXPECT_EQ(o["old"], 0.08);
  EXPECT_EQ(o["from"], "2026-04-20");
  ASSERT_EQ(o["rows"].size(), 1u);
  // The tax is taken out at the old rate and put back at the new one: 1080 / 1.08 = 1000, and 1000
  // * 1.01 = 1010.
  EXPECT_EQ(o["rows"][0]["new_cogs"], 1010.0);
  // Sent with no body at all, which counts as giving neither rates nor a day.
  EXPECT_EQ(app.post("/api/costs/tax/preview").status, 200);

  // An empty list is a valid request that skips nothing, unlike a missing one, which is refused
  // above.
  auto none = app.post("/api/costs/tax/skip", R"({"sku_ids": [], "old": 0.08, "new": 0.01})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(app.json_of(none)["skipped"], 0);
  auto one = app.post("/api/costs/tax/skip", R"({"sku_ids": [1], "old": 0.08, "new": 0.01})");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(app.json_of(one)["skipped"], 1);
  o = app.json_of(app.post("/api/costs/tax/preview", R"({"old": 0.08, "new": 0.01, "from": "2026-04-20"})"));
  // A skipped SKU is not dropped from the preview. It stays in the list with its status and
  // reason, so the page can still show the decision.
  EXPECT_EQ(o["rows"][0]["status"], "skip");
  EXPECT_EQ(o["rows"][0]["reason"], "入れ直さないと決めた SKU です");
}

// The bulk fill: the preview is answered while another process ingests, the write is refused with
// 409 and writes nothing; a refusal of the request answers 400 with its sentence.
TEST_F(CostRoutes, FillPreviewAnytimeApplyNotDuringAnIngest) {
  app.con().exec("INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, source, created_at) "
                 "VALUES (1, '2026-01-01', 500, 'manual', 'x')");
  // The same request is sent twice, first while the lock is held and again after its release, so
  // the lock is the only thing that can explain the two different answers.
  const std::string fill =
      R"({"apply": true, "valid_from": "2026-10-01", "cols": {"outsourcing": {"mode": "flat", "flat": 15}}})";
  {
    bool held = false;
    // The end of this inner scope releases the lock, which the successful fill at the end of the
    // test depends on.
    auto other = sorimo_test::hold_ingest_lock(&held);
    ASSERT_TRUE(held);
    auto preview = app.post("/api/costs/fill", R"({"months": 3})");
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(app.json_of(preview)["months"], 3);
    auto busy = app.post("/api/costs/fill", fill);
    EXPECT_EQ(busy.status, 409) << busy.body;
    auto con = app.con();
    SQLite::Statement q(con, "SELECT outsourcing FROM cost_profile");
    ASSERT_TRUE(q.executeStep());
    // The seeded row still has 0 here. A write that slipped through would have put the flat 15 in
    // its place.
    EXPECT_EQ(q.getColumn(0).getDouble(), 0);
  }
  auto bad = app.post("/api/costs/fill", R"({"months": 5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(app.json_of(bad)["detail"], "実績の期間は 3・6・12 か月のどれかです");
  // Choosing no column is refused, so an apply with nothing to write cannot pass for a finished
  // fill.
  auto none = app.post("/api/costs/fill", R"({"apply": true, "valid_from": "2026-10-01", "cols": {}})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(app.json_of(none)["detail"], "入れる項目を選んでください");
  auto done = app.post("/api/costs/fill", fill);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(app.json_of(done)["message"].get<std::string>().find("その他経費"), std::string::npos) << done.body;
}

}  // namespace

namespace {

// The seller_skus of a list, in order, joined by ",".
std::string window_skus(const json& list) {
  std::string out;
  // The comma is added only once something has been written, so an empty list gives an empty text,
  // as the case with the offset past the end expects.
  for (const json& s : list) out += (out.empty() ? "" : ",") + s["seller_sku"].get<std::string>();
  return out;
}

TEST_F(CostRoutes, AWindowOfTheGridAfterSearchAndSort) {
  {
    auto con = app.con();
    // Inserted out of order on purpose: C, B and D get the ids 2, 3 and 4, yet the grid lists
    // A,B,C,D. C costs 500 and D 90, while A and B have no cost. B and C share the group with the
    // full-width name.
    con.exec("INSERT INTO product (product_id, code, display_name) VALUES (2, 'g2', 'ＢＯＸ帽子');"
             "INSERT INTO sku (sku_id, product_id, seller_sku, pack_qty) VALUES (2, 2, 'C', 3), (3, 2, 'B', 1), "
             "(4, 1, 'D', 2);"
             "INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, source, created_at) VALUES "
             "(2, '2026-06-01', 500, 'manual', '2026-06-01T00:00:00Z'), (4, '2026-06-01', 90, 'manual', '2026-06-01T00:00:00Z');");
  }
  const json whole = app.json_of(app.get("/api/costs"));
  ASSERT_EQ(window_skus(whole["skus"]), "A,B,C,D");
  // Without window parameters the answer is the whole grid and has no window member. It serves
  // below as the yardstick for the cases that do ask for one.
  EXPECT_FALSE(whole.contains("window"));
  struct Case {
    const char* query;
    const char* skus;  // the window's rows
    int total;
  };
  // The total counts the rows left after the search and before the cut, so an offset of 9 gives no
  // rows but still a total of 4. For pack_qty, C has 3 and D has 2, and A and B tie behind them.
  // With two search words only C is left, since B matches just the group's name.
  for (const Case& c : std::vector<Case>{
           {"offset=1&limit=2", "B,C", 4},
           {"offset=9", "", 4},
           {"sort=seller_sku&desc=1&limit=3", "D,C,B", 4},
           {"sort=pack_qty&desc=1", "C,D,A,B", 4},  // ties keep the grid's order
           {"sort=cogs_incl_tax", "D,C,A,B", 4},    // no cost last, in either direction
           {"sort=cogs_incl_tax&desc=1", "C,D,A,B", 4},
           {"q=box", "B,C", 2},  // the group's name, whatever the case and width
           {"q=%E5%B8%BD%E5%AD%90%20c", "C", 1},  // every word must be found
           {"q=&offset=0", "A,B,C,D", 4},
       }) {
    auto a = app.get(std::string("/api/costs?") + c.query);
    ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
    const json o = app.json_of(a);
    EXPECT_EQ(window_skus(o["skus"]), c.skus) << c.query;
    EXPECT_EQ(o["window"]["total"], c.total) << c.query;
    // Everything else stays as the whole answer has it, the window last.
    json rest = o;
    // Both parts that may differ are taken out before comparing, so a count or sum that followed
    // the search or the cut would show up here.
    rest.erase("skus");
    rest.erase("window");
    json all = whole;
    all.erase("skus");
    EXPECT_EQ(rest, all) << c.query;
  }
  const json w = app.json_of(app.get("/api/costs?offset=1&limit=2"));
  EXPECT_EQ(w["window"], json::parse(R"({"offset": 1, "limit": 2, "total": 4})"));
  // The window is the answer's last member.
  const std::string body = app.get("/api/costs?limit=1").body;
  EXPECT_GT(body.rfind("\"window\""), body.rfind("\"ungrouped_n\"")) << body;
  // One brace closes the window and the other the answer, so nothing can stand between them.
  EXPECT_EQ(body.substr(body.size() - 2), "}}") << body;
  // Each query breaks one rule. The column sku_id is refused because it is not among the sortable
  // ones in COST_SORTS, and the limits 0 and 5001 lie outside the accepted range on either side.
  for (const char* bad : {"offset=-1", "offset=x", "limit=0", "limit=5001", "sort=sku_id", "desc=yes"}) {
    auto a = app.get(std::string("/api/costs?") + bad);
    EXPECT_EQ(a.status, 400) << bad;
    const std::string detail = app.json_of(a)["detail"].get<std::string>();
    EXPECT_FALSE(detail.empty()) << bad;
    // In UTF-8 the first byte of a Japanese character is above 0x7F, so an English library message
    // would fail here. The cast is needed because char may be signed, and such a byte would then
    // compare as negative.
    EXPECT_GT(static_cast<unsigned char>(detail[0]), 0x7F) << bad << ": " << detail;  // a Japanese sentence
  }
}

}  // namespace
