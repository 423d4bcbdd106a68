// The export routes over real HTTP on a temporary profile: the refused inputs of every route,
// the freee aliases, month writes (blocked, renamed, racing, the other month unit), the
// settlement routes, the ledger and its release, and the refusals while another process ingests.
#include "app/web/routes_export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/accounting/export_common.hpp"
#include "app/accounting/export_month.hpp"
#include "app/accounting/export_settle.hpp"
#include "app/accounting/accounting.hpp"
#include "app/web/routes_testing.hpp"
#include "tests/support/acct_rows.hpp"
#include "tests/support/ingest_lock.hpp"
#include "tests/support/read_journal.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for every test, so each one starts from its own profile and
// seeded rows and none depends on what another test has written.
class ExportRoutes : public ::testing::Test {
 protected:
  // Only rows go in here; no account map is saved, so a test that needs a package free of the
  // unconfirmed-map block calls confirm() itself.
  void SetUp() override {
    // A closed month 2026-08 (two sales, two payouts) and one settlement of January 2026.
    auto con = app.con();
    sorimo_test::august_rows(con);
    con.exec("INSERT INTO settlement_header (settlement_id, start_date, end_date, deposit_date, total_amount, fetched_at) "
             "VALUES ('701', '2026-01-10', '2026-01-24', '2026-01-26', 1100, 'x')");
    // The sale agrees with the header above: principal 1000 plus tax 100 gives 1100, the
    // settlement's total_amount. It belongs to month 2026-01, so the August tests never count it,
    // while the settlement test uses it to show that a settlement export blocks its month.
    SQLite::Statement t(con,
                        "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, sku, quantity, m_principal, "
                        "m_principal_tax, m_total, pay_sid) VALUES ('api', 'f', '2026-01', '2026-01-20', '注文', 'A', 1, "
                        "1000, 100, 1100, '701')");
    t.exec();
  }
  // Saving an empty object is enough to count as confirmation: the rows keep their defaults and
  // the preview stops blocking. It goes straight to the database, so a test of the other routes
  // does not depend on the map route.
  void confirm(const std::string& sw) {
    auto con = app.con();
    accounting::save_map(con, sw, json::object());
  }
  // Falls back to the raw body when the answer holds no text under "detail", so a failed
  // comparison prints what the server really said. The is_object() test must come first, because
  // looking up a key in a JSON array throws. The copy must not be const either: the lookup of a
  // missing key then yields null instead of undefined behaviour.
  std::string detail(const webtest::Answer& a) {
    auto j = app.json_of(a);
    return j.is_object() && j["detail"].is_string() ? j["detail"].get<std::string>() : a.body;
  }
  // Opens a new connection for each count and so sees just what the routes have committed. The
  // count spans every package and unit, which lets a test claim that nothing at all was logged.
  long long logged() {
    auto con = app.con();
    return sorimo_test::count_of(con, "SELECT COUNT(*) FROM acct_export_log");
  }
  std::size_t files() { return sorimo_test::files_in(app.profile().root() / "export"); }
  webtest::App app;
};

// Runs one table of bad requests against a single profile. No case may leave anything behind, so
// the order of the rows does not matter and the two counts at the end cover them all.
TEST_F(ExportRoutes, RefusedInputsWriteNothing) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    std::string detail;  // empty: not checked
  };
  // Case::detail is a std::string and a string_view does not convert to it implicitly, hence the
  // copies here and the explicit std::string(...) in the rows.
  const std::string soft(web::BAD_SOFTWARE), years(web::BAD_FISCAL_YEAR), sids(web::BAD_SIDS);
  // Status 422 stands for input of the wrong type, such as the body [1] or year=abc in the query;
  // 400 is a value the route itself turns down. A year in a body may be a number or text, so 2026
  // and "2026" pass, while "20x6", "", 2026.5 and 2101 do not. The sid "7O1" holds a letter O and
  // fails on its form; "9" is well formed but no settlement of that year.
  const Case cases[] = {
      {"GET", "/api/export/excel/map", "", 400, soft},
      {"POST", "/api/export/FREEE/write", R"({"ym": "2026-08"})", 400, soft},
      {"GET", "/api/export/sage/settle?year=2026", "", 400, soft},
      {"POST", "/api/export/freee/map", R"({"rows": []})", 400, std::string(web::NO_MAP_ROWS)},
      {"POST", "/api/freee/map", R"({})", 400, std::string(web::NO_MAP_ROWS)},
      {"POST", "/api/export/yayoi/map", R"({"rows": {"tax10": {"account": "売上,高"}}})", 400, ""},
      {"POST", "/api/export/freee/preview", R"({"ym": "2026-13"})", 400, std::string(accounting::BAD_MONTH)},
      {"POST", "/api/export/freee/preview", R"({})", 400, std::string(accounting::BAD_MONTH)},
      {"POST", "/api/export/mf/preview", R"({"ym": "2026-08", "unit": "week"})", 400, std::string(accounting::BAD_UNIT)},
      {"POST", "/api/export/mf/write", R"({"ym": "2026-08", "unit": 1})", 400, std::string(accounting::BAD_UNIT)},
      {"POST", "/api/export/freee/preview", "[1]", 422, ""},
      {"GET", "/api/export/freee/settle?year=1999", "", 400, years},
      {"GET", "/api/export/freee/settle?year=abc", "", 422, ""},
      {"POST", "/api/export/freee/settle/preview", R"({"year": "20x6", "sids": []})", 400, years},
      {"POST", "/api/export/freee/settle/preview", R"({"year": "", "sids": []})", 400, years},
      {"POST", "/api/export/freee/settle/preview", R"({"year": 2026.5, "sids": []})", 400, years},
      {"POST", "/api/export/freee/settle/preview", R"({"year": 2101, "sids": []})", 400, years},
      {"POST", "/api/export/freee/settle/preview", R"({"year": "2026", "sids": "701"})", 400, sids},
      {"POST", "/api/export/freee/settle/preview", R"({"year": 2026, "sids": ["701", "7O1"]})", 400, sids},
      {"POST", "/api/export/freee/settle/preview", R"({"year": 2026, "sids": [701]})", 400, sids},
      {"POST", "/api/export/freee/settle/preview", R"({"year": 2026, "sids": ["9"]})", 400,
       "その年度に無い締めです（決済番号 9）"},
      {"POST", "/api/export/freee/settle/write", R"({"year": 2026, "sids": ["701"]})", 400, std::string(web::NO_DIGEST)},
      {"POST", "/api/export/freee/settle/write", R"({"year": 2026, "sids": ["701"], "digest": ""})", 400,
       std::string(web::NO_DIGEST)},
      {"POST", "/api/export/freee/settle/write", R"({"year": 2026, "sids": ["701"], "digest": "abc"})", 400,
       std::string(accounting::settle::DIGEST_CHANGED)},
      {"POST", "/api/export/freee/settle/done", R"({"year": 2026, "sids": ["701"]})", 400,
       std::string(web::BAD_PRESSED_SID)},
      {"POST", "/api/export/freee/settle/done", R"({"year": 2026, "sid": "701", "sids": []})", 400,
       std::string(accounting::settle::LIST_CHANGED)},
      {"POST", "/api/export/freee/forget", R"({"ref": ""})", 400, std::string(web::NO_REFS)},
      {"POST", "/api/freee/forget", R"({"refs": [1, ""]})", 400, std::string(web::NO_REFS)},
  };
  // With the map confirmed, a refused freee write cannot be put down to the missing confirmation.
  confirm("freee");
  for (const auto& c : cases) {
    // The method is wrapped in std::string because comparing two char pointers would compare
    // addresses, not text.
    auto a = std::string(c.method) == "GET" ? app.get(c.path) : app.post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << " " << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(a), c.detail) << c.path << " " << c.body;
    }
  }
  // Checked once after the whole table: a route that answered 400 but had already logged or
  // written something would show up here.
  EXPECT_EQ(logged(), 0);
  EXPECT_EQ(files(), 0u);
}

// A map row that is not an object, a name that is not text or holds a control character is refused:
// the row is not stored and the map not taken as confirmed.
TEST_F(ExportRoutes, MapRowsOfTheWrongShapeAreRefused) {
  // The label is read from yayoi's spec but expected in mf's refusals as well, so both packages
  // must give tax10 the same label.
  const std::string tax10 = accounting::spec("yayoi").map_labels.at("tax10");
  const std::string shape = "「" + tax10 + "」は勘定科目・補助科目・税区分の組で送ってください";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"rows": {"tax10": [1]}})", shape},
      {R"({"rows": {"tax10": "売上高"}})", shape},
      {R"({"rows": {"tax10": {"account": 4}}})", "「" + tax10 + "」の勘定科目は文字で送ってください"},
      {R"({"rows": {"tax10": {"account": "売上高", "sub": true}}})", "「" + tax10 + "」の補助科目は文字で送ってください"},
      {R"({"rows": {"tax10": {"account": "売\u0000上"}}})", "制御文字（U+0000）"},
      {R"({"rows": {"tax10": {"account": "売\t上"}}})", "制御文字（U+0009）"},
      {R"({"rows": {"tax10": {"sub": "a\u007fb"}}})", "制御文字（U+007F）"},
  };
  for (const char* sw : {"yayoi", "mf"})
    for (const auto& [body, says] : cases) {
      auto a = app.post(std::string("/api/export/") + sw + "/map", body);
      EXPECT_EQ(a.status, 400) << sw << " " << body << " " << a.body;
      // Searches instead of comparing whole texts, since the control character cases give just the
      // part of the sentence that names the character.
      EXPECT_NE(detail(a).find(says), std::string::npos) << sw << " " << body << " " << detail(a);
      // Read back after every refusal: a saved_at that is set would mean the map counts as
      // confirmed although its rows were refused.
      EXPECT_TRUE(app.json_of(app.get(std::string("/api/export/") + sw + "/map"))["saved_at"].is_null()) << body;
    }
  auto con = app.con();
  EXPECT_EQ(sorimo_test::count_of(con, "SELECT COUNT(*) FROM acct_export_map WHERE software IN ('yayoi', 'mf')"), 0);
}

TEST_F(ExportRoutes, FreeeAliasesAnswerAsTheirCounterparts) {
  confirm("freee");
  const std::pair<const char*, const char*> gets[] = {{"/api/freee/map", "/api/export/freee/map"},
                                                      {"/api/freee/log?ym=2026-08", "/api/export/freee/log?ym=2026-08"}};
  // Whole bodies are compared as text, so an alias may not differ even in a single field or in the
  // order of its keys.
  for (const auto& [alias, path] : gets) EXPECT_EQ(app.get(alias).body, app.get(path).body) << alias;
  const auto preview = app.post("/api/freee/preview", R"({"ym": "2026-08"})");
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The second preview can only match the first byte for byte if previewing leaves no trace in the
  // data it reads.
  EXPECT_EQ(preview.body, app.post("/api/export/freee/preview", R"({"ym": "2026-08"})").body);
  const json p = app.json_of(preview);
  // The request named no unit, so this pins the default: one deal per payout, hence two deals for
  // August.
  EXPECT_EQ(p["unit"], "payout");
  EXPECT_EQ(p["deals"].size(), 2u);
  EXPECT_EQ(p["already_refs"], json::array());

  const auto w = app.post("/api/freee/export", R"({"ym": "2026-08"})");
  ASSERT_EQ(w.status, 200) << w.body;
  const json out = app.json_of(w);
  EXPECT_EQ(out["message"], out["name"].get<std::string>() + " に書き出しました（取引 2件）");
  const json file = sorimo_test::read_journal_file("freee", out["path"].get<std::string>());
  // Three rows are the header and one for each of the two payouts.
  EXPECT_EQ(file["rows"].size(), 3u);
  const json log = app.json_of(app.get("/api/freee/log"));
  // The log keeps one row per reference, not per file: a single write of two payouts gives two.
  EXPECT_EQ(log["rows"].size(), 2u);
  EXPECT_EQ(app.json_of(app.get("/api/export/freee/log?ym=2026-07"))["rows"].size(), 0u);
  // An unknown reference is passed over, not refused: of the two sent, only PL2608-11 is in the
  // log, so the count is 1. The next request uses the single "ref" form for the other one, after
  // which the log is empty.
  EXPECT_EQ(app.json_of(app.post("/api/freee/forget", R"({"refs": ["PL2608-11", "PL2608-99"]})"))["removed"], 1);
  EXPECT_EQ(app.json_of(app.post("/api/export/freee/forget", R"({"ref": "PL2608-12"})"))["removed"], 1);
  EXPECT_EQ(logged(), 0);

  const auto saved = app.post("/api/freee/map", R"({"rows": {"tax10": {"account": "売上高", "tax": "課税売上10%"}}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(app.json_of(saved)["saved"], 1);
  EXPECT_TRUE(app.json_of(saved)["saved_at"].is_string());
}

// The steps build on each other: the month export logged in the middle is what blocks the payout
// export after it. The race at the end uses mf, whose log is still empty.
TEST_F(ExportRoutes, MonthWritesBlockedRenamedAndRacing) {
  // Unconfirmed map: every block text joined, nothing written.
  auto con = app.con();
  // Raises the sale's total without touching its parts, which adds a second block to the
  // unconfirmed map; with one block the separator between texts would go untested. The statement
  // commits at once, so the server's own connections see it.
  con.exec("UPDATE acct_txn SET m_total = m_total + 1000 WHERE txn_type = '注文' AND pay_sid = '11'");
  const auto blocked = app.post("/api/export/yayoi/write", R"({"ym": "2026-08", "unit": "month"})");
  EXPECT_EQ(blocked.status, 400);
  const json pre = app.json_of(app.post("/api/export/yayoi/preview", R"({"ym": "2026-08", "unit": "month"})"));
  ASSERT_GE(pre["blocks"].size(), 2u) << pre.dump();
  std::string want = "書き出せません：";
  // The separator goes before every text but the first, so two blocks A and B read A／B. The write
  // has to list them in the preview's order.
  for (std::size_t i = 0; i < pre["blocks"].size(); ++i) want += (i ? "／" : "") + pre["blocks"][i]["text"].get<std::string>();
  EXPECT_EQ(detail(blocked), want);
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(logged(), 0);
  // Takes back the 1000 through the same condition, so that the month is free of blocks for the
  // writes below.
  con.exec("UPDATE acct_txn SET m_total = m_total - 1000 WHERE txn_type = '注文' AND pay_sid = '11'");

  // The plain name is held (here: a folder of that name), so the file takes the other name.
  confirm("freee");
  const json month = app.json_of(app.post("/api/export/freee/preview", R"({"ym": "2026-08", "unit": "month"})"));
  ASSERT_TRUE(month["blocks"].empty()) << month.dump();
  // This first write serves only to learn which path the route picks for the month.
  const auto fake = app.json_of(app.post("/api/export/freee/write", R"({"ym": "2026-08", "unit": "month"})"));
  ASSERT_TRUE(fake.contains("path")) << fake.dump();
  const fs::path plain = fake["path"].get<std::string>();
  // Without releasing the reference, the next write would find the month already exported and
  // never get as far as choosing a name.
  app.post("/api/export/freee/forget", R"({"ref": "PL2608-M"})");
  fs::remove(plain);
  // No file can be created where a folder stands, so this imitates a file held open by another
  // program without depending on how a platform locks files.
  fs::create_directories(plain);
  const auto renamed = app.post("/api/export/freee/write", R"({"ym": "2026-08", "unit": "month"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  const json r = app.json_of(renamed);
  EXPECT_EQ(r["renamed"], true);
  EXPECT_EQ(r["message"], r["name"].get<std::string>() + " に書き出しました（取引 1件）\u3000※同じ名前のファイルが開いていたので別名にしました");
  // Reads the file under its new name: a header and a single row, since the month unit puts both
  // payouts into one deal.
  EXPECT_EQ(sorimo_test::read_journal_file("freee", r["path"].get<std::string>())["rows"].size(), 2u);

  // Month then payout: blocked.
  const auto payout = app.post("/api/export/freee/write", R"({"ym": "2026-08"})");
  EXPECT_EQ(payout.status, 400);
  EXPECT_EQ(detail(payout), "書き出せません：2026-08 は「月まとめ」で書き出し済みです。同じ取引が二重に入るので書き出しません");

  // Two writes at once for another package: one file, one set of rows.
  confirm("mf");
  // Taken as a baseline because the folder is no longer empty at this point.
  const std::size_t before = files();
  std::vector<int> statuses(2);
  // Each thread writes its own element of a vector sized beforehand, so the two need no lock; the
  // results are read only after both joins.
  auto run = [&](int i) { statuses[i] = app.post("/api/export/mf/write", R"({"ym": "2026-08"})").status; };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  // Either thread may win, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 400}));
  EXPECT_EQ(files(), before + 1);
  const json mf_log = app.json_of(app.get("/api/export/mf/log"));
  // Two payouts give two log rows, which shows that the refused write logged none of its own.
  ASSERT_EQ(mf_log["rows"].size(), 2u);
  const json mf = sorimo_test::read_journal_file("cp932", mf_log["rows"][0]["file"].get<std::string>());
  ASSERT_EQ(mf["rows"].size(), 3u);  // the header and one row per payout
  EXPECT_EQ(mf["rows"][0][0], "取引No");
}

// Follows settlement 701 through list, preview and write for freee, then marks it by hand for mf,
// to show that one package's export does not settle the other's.
TEST_F(ExportRoutes, SettlementListPreviewWriteAndDone) {
  confirm("freee");
  const json list = app.json_of(app.get("/api/export/freee/settle?year=2026"));
  // 701 first; the month's two payouts are settlements of August.
  ASSERT_EQ(list["rows"].size(), 3u) << list.dump();
  EXPECT_EQ(list["rows"][0]["sid"], "701");
  EXPECT_EQ(list["rows"][0]["state"], "todo");
  EXPECT_EQ(list["first_time"], true);
  const json pre = app.json_of(app.post("/api/export/freee/settle/preview", R"({"year": "2026", "sids": ["701"]})"));
  ASSERT_TRUE(pre["blocks"].empty()) << pre.dump();
  // An empty choice is no bad request for the preview: it answers with a block of code "none",
  // unlike a malformed list, which gets 400.
  const json none = app.json_of(app.post("/api/export/freee/settle/preview", R"({"year": 2026, "sids": []})"));
  EXPECT_EQ(none["blocks"][0]["code"], "none");

  // The digest ties the write to what the preview showed; a different one is refused. The preview
  // sent the year as text and this sends a number, so the digest must not depend on that form.
  const auto w = app.post("/api/export/freee/settle/write",
                          json{{"year", 2026}, {"sids", {"701"}}, {"digest", pre["digest"]}}.dump());
  ASSERT_EQ(w.status, 200) << w.body;
  const json out = app.json_of(w);
  EXPECT_EQ(out["message"], out["name"].get<std::string>() + " に書き出しました（締め期間 1件・取引 1件）");
  EXPECT_EQ(out["sids"], json::array({"701"}));
  const json file = sorimo_test::read_journal_file("freee", out["path"].get<std::string>());
  ASSERT_EQ(file["rows"].size(), 2u);
  EXPECT_EQ(file["rows"][1][1], "PLS-701");

  // The month of its transactions is now blocked for freee.
  auto con = app.con();
  const json month = app.json_of(app.post("/api/export/freee/preview", R"({"ym": "2026-01"})"));
  bool mixed = false;
  // Looks through all the blocks, because others may stand before this one.
  for (const auto& b : month["blocks"]) mixed = mixed || b["code"] == "mixed_unit";
  EXPECT_TRUE(mixed) << month.dump();

  // Marked for MoneyForward by hand.
  const auto done = app.post("/api/export/mf/settle/done", R"({"year": 2026, "sid": "701", "sids": ["701"]})");
  // The map of mf was never confirmed here, so marking by hand does not require it. The sids are
  // the list the page showed; leaving out the pressed settlement would be refused as a changed
  // list.
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(app.json_of(done)["marked"], 1);
  EXPECT_EQ(app.json_of(app.get("/api/export/mf/settle?year=2026"))["rows"][0]["state"], "done_manual");
}

TEST_F(ExportRoutes, WritingRoutesRefusedWhileAnotherProcessIngests) {
  confirm("freee");
  // A real digest is needed, so that the settlement write below can be refused for the lock and
  // for nothing else.
  const json pre = app.json_of(app.post("/api/export/freee/settle/preview", R"({"year": 2026, "sids": ["701"]})"));
  bool held = false;
  auto other = sorimo_test::hold_ingest_lock(&held);
  ASSERT_TRUE(held);
  // The pairs own their text because one body is built by dump(); a char pointer into that
  // temporary would dangle.
  const std::pair<std::string, std::string> writes[] = {
      {"/api/export/freee/write", R"({"ym": "2026-08"})"},
      {"/api/freee/export", R"({"ym": "2026-08", "unit": "month"})"},
      {"/api/export/freee/settle/write", json{{"year", 2026}, {"sids", {"701"}}, {"digest", pre["digest"]}}.dump()},
      {"/api/export/freee/settle/done", R"({"year": 2026, "sid": "701", "sids": ["701"]})"},
  };
  for (const auto& [path, body] : writes) {
    auto a = app.post(path, body);
    EXPECT_EQ(a.status, 409) << path;
    EXPECT_EQ(detail(a), web::INGEST_BUSY_TEXT) << path;
  }
  // The input checks come first.
  EXPECT_EQ(app.post("/api/export/freee/settle/write", R"({"year": 2026, "sids": ["701"]})").status, 400);
  // A preview writes nothing and so still answers while the lock is held.
  EXPECT_EQ(app.post("/api/export/freee/preview", R"({"ym": "2026-08"})").status, 200);
  EXPECT_EQ(logged(), 0);
  EXPECT_EQ(files(), 0u);
}

}  // namespace
