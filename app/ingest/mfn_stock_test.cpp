// Merchant-fulfilled stock: the all-listings report's reading, and the request / collect state
// machine driven by a scripted report client on virtual times.
#include "app/ingest/mfn_stock.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <deque>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/ingest/reports.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace mfn = ingest::mfn_stock;
using store::testing::rows;
using namespace std::chrono_literals;

// The result of parse_iso is dereferenced unchecked, so a test may pass only readable ISO text
// here.
core::Instant at(const char* iso) { return core::parse_iso(iso)->utc; }

// Seventeen columns. A data row under it must place its cells by counting tabs: the SKU is cell 3,
// the quantity 5, ASIN1 10, the channel 16 and the status 17.
const char* JA_HEAD =
    "商品名\t出品ID\t出品者SKU\t価格\t数量\t出品日\t商品IDタイプ\t コンディション説明\tコンディション\t"
    "ASIN1\tASIN2\tASIN3\t国外へ出荷\t迅速な配送\t商品ID\tフルフィルメント・チャンネル\tステータス\n";

// `con` opens the path that `tmp` gives, so `tmp` must stay declared first; destruction runs in
// reverse, which closes the connection before `tmp` goes.
struct Db {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  std::string q(const std::string& sql) { return rows(con, sql); }
};

TEST(MfnStock, HeadersInEitherLanguageAndTheLineRules) {
  // Each line tries one rule, and SKU1 comes twice so that the order of lines matters. The blank
  // lines at the end must not count as short lines.
  const char* en =
      "item-name\tseller-sku\tquantity\tproduct-id-type\tproduct-id\tasin1\tfulfillment_channel\tpending-quantity\tstatus\n"
      "a\tSKU1\t1,200\t1\tB012345678\t\tDEFAULT\t2\tActive\n"
      "b\tSKU2\t-3\t4\t4901234567890\t\tdefault\t\t\n"
      "c\tSKU3\tabc\t\t\t\tDEFAULT\t\t\n"
      "d\tSKU1\t9\t\t\t\tDEFAULT\t\t\n"
      "e\tSKU4\t\t\tB0ABCDEFGH\t\tAMAZON_JP\t\t\n"
      "f\tSKU5\t1\t\tB0ABCDEFGH\t\tDEFAULT\tx\tInactive\n"
      "g\t\t1\t\t\t\tDEFAULT\t\t\n"
      "h\tSKU6\t1\t\t\t\tODD\t\t\n"
      "i\tSKU7\t1e11\t\t\t\tDEFAULT\t\t\n"  // refused by the number check: one bad line, not a bad report
      "j\tSKU8\t4\t\t\t\tDEFAULT\t1e11\t\n"
      "short\n"
      "\n\n";
  auto p = mfn::parse(en);
  ASSERT_EQ(p.rows.size(), 4u);
  EXPECT_EQ(p.rows["SKU8"].quantity, 4);
  // A pending quantity that the number check refuses costs only that field, while the same text as
  // the main quantity (SKU7) costs the whole line.
  EXPECT_FALSE(p.rows["SKU8"].pending);
  // The thousands comma is accepted, and the later SKU1 line with quantity 9 does not replace the
  // first.
  EXPECT_EQ(p.rows["SKU1"].quantity, 1200);
  EXPECT_EQ(p.rows["SKU1"].asin, "B012345678");  // type 1: the product id is the ASIN
  EXPECT_EQ(p.rows["SKU1"].pending.value_or(-1), 2);
  EXPECT_EQ(p.rows["SKU1"].status.value_or(""), "Active");
  EXPECT_EQ(p.rows["SKU2"].quantity, 0);  // negative read as 0
  EXPECT_EQ(p.rows["SKU2"].asin, "");     // a 13-digit id of type 4 is no ASIN
  // A blank pending cell reads as 0, unlike the unreadable "x" of SKU5, which reads as absent.
  EXPECT_EQ(p.rows["SKU2"].pending.value_or(-1), 0);
  EXPECT_FALSE(p.rows["SKU2"].status);
  EXPECT_EQ(p.rows["SKU5"].asin, "B0ABCDEFGH");  // the B0 form without a type
  EXPECT_FALSE(p.rows["SKU5"].pending);           // unreadable pending: absent
  EXPECT_EQ(p.fba, 1);
  EXPECT_EQ(p.unknown, 1);
  EXPECT_EQ(p.dup, 1);
  EXPECT_EQ(p.nosku, 1);
  EXPECT_EQ(p.badqty, 2);
  EXPECT_EQ(p.shortl, 1);
  // The counts account for every non-blank data line: 4 kept + 1 FBA + 1 unknown + 1 duplicate + 1
  // without SKU + 2 bad quantities + 1 short = 11.
  EXPECT_EQ(p.body, 11);
  // The FBA line is counted in `fba` but gets no note, as it is an expected part of the report.
  EXPECT_EQ(mfn::notes(p),
            "知らない出荷の種類の行 1行（使っていません）／同じSKUの2行目以降 1行（先の行を使いました）／"
            "SKU の無い行 1行／数量が読めない行 2行／列の足りない行 1行");

  auto ja = mfn::parse(std::string(JA_HEAD) + "名前\tL1\tJ-1\t100\t5\t\t\t\t\tB0JJJJJJJJ\t\t\t\t\t\tDEFAULT\tアクティブ\n");
  EXPECT_EQ(ja.rows["J-1"].quantity, 5);
  EXPECT_EQ(ja.rows["J-1"].asin, "B0JJJJJJJJ");
  EXPECT_EQ(ja.rows["J-1"].pending.value_or(-1), 0);  // no pending column
  EXPECT_TRUE(mfn::notes(ja).empty());
  // A channel header written with a blank matches too.
  EXPECT_EQ(mfn::parse("出品者SKU\t数量\tフルフィルメント チャンネル\nA\t1\tDEFAULT\n").rows.size(), 1u);

  try {
    mfn::parse("出品者SKU\tフルフィルメント・チャンネル\nA\tDEFAULT\n");
    // Reached only when parse did not throw; without it a missing exception would pass unnoticed.
    FAIL();
  } catch (const core::UserError& e) {
    // Only the missing column is named, not the two that were found.
    EXPECT_STREQ(e.what(), "全出品レポートに必要な列がありません（数量）");
  }
  // A quantity the number check refuses is one unreadable line; the rest of the report stays.
  const auto huge = mfn::parse("seller-sku\tquantity\tfulfillment-channel\nA\t1e400\tDEFAULT\nB\t2\tDEFAULT\n");
  // 1e400 lies beyond the range of a double, so this covers overflow, where 1e11 above is a finite
  // number that is refused.
  EXPECT_EQ(huge.badqty, 1);
  EXPECT_EQ(huge.rows.size(), 1u);
}

// A report client of only create, wait and document, scripted per test.
class ScriptedClient : public ingest::ReportClient {
 public:
  // The base class gets placeholder connection values, since the three calls overridden below
  // answer from the maps.
  ScriptedClient() : ingest::ReportClient("http://127.0.0.1:1", "MP", [] { return core::HttpHeaders{}; }) {}
  // The call is recorded before a scripted error is thrown, so failed attempts count too. Ids
  // follow the number of calls: the first is "R1", the second "R2".
  std::string create(std::string_view type, std::optional<core::Instant>, std::optional<core::Instant>,
                     const ingest::ReportOptions&, int retries) override {
    created.push_back(std::string(type) + "/" + std::to_string(retries));
    if (create_error) throw core::ReportError(*create_error);
    return "R" + std::to_string(created.size());
  }
  // Returns at once whatever the timeout, which is only recorded, in whole seconds. An id not yet
  // given to `done` fails with a ReportError, standing for a report that is not ready in time.
  ingest::ReportInfo wait(const std::string& id, double timeout, double interval) override {
    waits.push_back(id + "/" + std::to_string(static_cast<int>(timeout)));
    if (!ready.count(id)) throw core::ReportError("レポート " + id + " が時間内に完了しませんでした");
    return ready.at(id);
  }
  std::optional<std::string> document(const std::string& doc, int) override {
    if (!docs.count(doc)) return std::nullopt;
    return docs.at(doc);
  }
  // Makes a report ready under `id` with its text under "D" + id. A document is registered
  // whatever the status, so a test that needs none must erase it or fill `ready` by hand.
  void done(const std::string& id, std::string text, std::string status = "DONE") {
    ingest::ReportInfo i;
    i.report_id = id;
    i.processing_status = std::move(status);
    i.document_id = "D" + id;
    ready[id] = i;
    docs["D" + id] = std::move(text);
  }
  std::vector<std::string> created, waits;
  std::map<std::string, ingest::ReportInfo> ready;
  std::map<std::string, std::string> docs;
  std::optional<std::string> create_error;
};

// One self-shipped line and one FBA line, so a correct collection stores exactly one SKU.
const std::string REPORT = "seller-sku\tquantity\tfulfillment-channel\nA\t3\tDEFAULT\nB\t1\tAMAZON_JP\n";

// The steps share one database and one client, so each relies on the pending request and the
// figures that the step before left behind.
TEST(MfnStock, RequestWaitCollectAndRequestAgain) {
  Db db;
  ScriptedClient rc;
  std::vector<std::string> log;
  auto logf = [&](const std::string& l) { log.push_back(l); };

  // First run: asked, not ready within 90 s, remembered.
  auto r1 = mfn::ingest(db.con, rc, logf, at("2026-07-01T00:00:00Z"));
  EXPECT_EQ(r1.status, "waiting");
  EXPECT_EQ(r1.message, "Amazon に全出品レポートを頼みました（用意に十数分かかります。できしだい受け取ります）");
  // The number after the slash is the retry count: 2 when the run opens with a request, 1 for the
  // follow-up request made after a collection.
  EXPECT_EQ(rc.created, (std::vector<std::string>{"GET_MERCHANT_LISTINGS_ALL_DATA/2"}));
  EXPECT_EQ(rc.waits.back(), "R1/90");
  EXPECT_TRUE(mfn::waiting(db.con, at("2026-07-01T01:00:00Z")));

  // A quick run whose report is not ready does nothing and logs nothing.
  log.clear();
  EXPECT_FALSE(mfn::collect_ready(db.con, rc, logf, at("2026-07-01T00:05:00Z")));
  EXPECT_TRUE(log.empty());
  // The quick run looks at the same request with a 2-second limit instead of 90 and leaves it
  // pending.
  EXPECT_EQ(rc.waits.back(), "R1/2");

  // Collected 7 hours after the request: the figures are not fresh, the next request follows at once.
  rc.done("R1", REPORT);
  auto r2 = mfn::ingest(db.con, rc, logf, at("2026-07-01T07:00:00Z"));
  EXPECT_EQ(r2.status, "ok");
  EXPECT_EQ(r2.message, "1SKU（2026-07-01T00:00Z の数）");
  // Figures are dated by the request, not the collection at 07:00. That makes them 7 hours old on
  // arrival, past the 6-hour freshness limit, hence the second request.
  EXPECT_EQ(r2.taken_at.value_or(""), "2026-07-01T00:00:00+00:00");  // the request time
  EXPECT_EQ(db.q("SELECT taken_at_utc, seller_sku, quantity FROM mfn_stock"), "2026-07-01T00:00:00+00:00|A|3");
  EXPECT_EQ(rc.created.size(), 2u);
  EXPECT_EQ(rc.created[1], "GET_MERCHANT_LISTINGS_ALL_DATA/1");
  EXPECT_EQ(mfn::pending(db.con)->first, "R2");
  EXPECT_EQ(log.back(), "  自社在庫 1SKU（2026-07-01T00:00Z の数）");

  // Collected 15 minutes after its request: fresh, no further request.
  rc.done("R2", "seller-sku\tquantity\tfulfillment-channel\nA\t4\tDEFAULT\n");
  auto r3 = mfn::ingest(db.con, rc, logf, at("2026-07-01T07:15:00Z"));
  EXPECT_EQ(r3.status, "ok");
  EXPECT_EQ(rc.created.size(), 2u);
  EXPECT_FALSE(mfn::pending(db.con));
  // Nothing pending and fresh figures: skipped without a request.
  auto r4 = mfn::ingest(db.con, rc, logf, at("2026-07-01T09:00:00Z"));
  // The figures date from 07:00 and are 2 hours old at 09:00, within the 6-hour limit.
  EXPECT_EQ(r4.message, "見送り（2026-07-01T07:00Z の数がまだ新しい）");
  EXPECT_EQ(rc.created.size(), 2u);
  auto [t, latest] = mfn::latest(db.con);
  EXPECT_EQ(t.value_or(""), "2026-07-01T07:00:00+00:00");
  EXPECT_EQ(latest.at("A").quantity, 4);
}

TEST(MfnStock, OldRequestsAreGivenUpAndBadReportsLeaveTheFigures) {
  Db db;
  ScriptedClient rc;
  std::vector<std::string> log;
  auto logf = [&](const std::string& l) { log.push_back(l); };
  // Plants a pending record directly in its stored form, a JSON object with the report id and the
  // request time.
  store::set_setting(db.con, mfn::PENDING_KEY, std::string(R"({"id":"OLD","at":"2026-07-01T00:00:00+00:00"})"));
  auto r = mfn::ingest(db.con, rc, logf, at("2026-07-04T01:00:00Z"));  // 73 hours
  EXPECT_EQ(log.front(), "  自社在庫：72時間より前に頼んだ全出品レポートは使わず、頼み直します");
  EXPECT_EQ(r.status, "waiting");
  // The new request replaces the old record. The client has no "R1" ready yet, so the run ends
  // waiting.
  EXPECT_EQ(mfn::pending(db.con)->first, "R1");

  // The first report ever, cancelled without a document: an empty snapshot with the marker.
  ingest::ReportInfo cancelled;
  // Filled by hand because `done` would set a document id, and this case needs a report without
  // one.
  cancelled.report_id = "R1";
  cancelled.processing_status = "CANCELLED";
  rc.ready["R1"] = cancelled;
  auto empty = mfn::ingest(db.con, rc, logf, at("2026-07-04T01:10:00Z"));
  EXPECT_EQ(empty.status, "empty");
  // The marker also carries the request time, 01:00, not the 01:10 of the collection.
  EXPECT_EQ(db.q("SELECT last_fetched_on FROM fetch_state WHERE key = 'mfn_stock'"), "2026-07-04T01:00:00+00:00");

  struct Case {
    std::string text;
    std::string status;
    // False keeps the document id in the report but removes the text behind it, so the download
    // itself yields nothing.
    bool with_doc;
    const char* want;
  };
  const Case cases[] = {
      {"seller-sku\tfulfillment-channel\nA\tDEFAULT\n", "DONE", true,
       "全出品レポートに必要な列がありません（数量）（今の自社在庫はそのまま）"},
      {"", "FATAL", true, "全出品レポートが FATAL で返りました（今の自社在庫はそのまま）"},
      {"", "DONE", false, "全出品レポートの本文を取れませんでした（今の自社在庫はそのまま）"},
      {"seller-sku\tquantity\tfulfillment-channel\n", "DONE", true,
       "全出品レポートが空で返りました（出品が1つも無いのは考えにくいので、今の自社在庫はそのまま）"},
  };
  // Figures exist from here on.
  mfn::store(db.con, {{"KEEP", mfn::Row{"", 7, 0, std::nullopt}}}, "2026-07-04T01:30:00+00:00");
  // Ids start at R11, clear of the low numbers that `create` hands out by counting its calls.
  int k = 10;
  for (const auto& c : cases) {
    const std::string id = "R" + std::to_string(++k);
    // The request time, 02:00, is later than the stored 01:30, so the figures are not kept merely
    // because the report is older than they are.
    store::set_setting(db.con, mfn::PENDING_KEY,
                      std::string(R"({"id":")" + id + R"(","at":"2026-07-04T02:00:00+00:00"})"));
    rc.done(id, c.text, c.status);
    if (!c.with_doc) rc.docs.erase("D" + id);
    auto e = mfn::ingest(db.con, rc, logf, at("2026-07-04T02:05:00Z"));
    EXPECT_EQ(e.status, "error");
    EXPECT_EQ(e.message, c.want);
    EXPECT_FALSE(mfn::pending(db.con)) << "an error outcome clears the request";
    // Checked after every case: a failed collection must neither empty nor alter the snapshot.
    EXPECT_EQ(db.q("SELECT seller_sku, quantity FROM mfn_stock"), "KEEP|7");
  }
  EXPECT_EQ(log.back(), "  [警告] 全出品レポートが空で返りました（出品が1つも無いのは考えにくいので、今の自社在庫はそのまま）");
}

TEST(MfnStock, AuthorisationFailuresAreRaisedOthersBecomeErrors) {
  Db db;
  ScriptedClient rc;
  rc.create_error = "レポート作成に失敗 (403): Unauthorized";
  // Both scripted failures are ReportErrors that differ only in their text, so the 403 in the
  // message is what makes this one pass through to the caller.
  EXPECT_THROW(mfn::ingest(db.con, rc, {}, at("2026-07-01T00:00:00Z")), core::ReportError);
  rc.create_error = "レポート作成に失敗 (400): InvalidInput";
  auto r = mfn::ingest(db.con, rc, [](const std::string&) {}, at("2026-07-01T00:00:00Z"));
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message, "自社在庫を取れませんでした：レポート作成に失敗 (400): InvalidInput");
  // The quick collection never raises.
  store::set_setting(db.con, mfn::PENDING_KEY, std::string(R"({"id":"X","at":"2026-07-01T00:00:00+00:00"})"));
  // The text has none of the needed columns, so reading it fails; the quick collection must turn
  // that into an "error" result.
  rc.done("X", "garbage");
  std::vector<std::string> log;
  EXPECT_NO_THROW({
    auto q = mfn::collect_ready(db.con, rc, [&](const std::string& l) { log.push_back(l); }, at("2026-07-01T00:10:00Z"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, "error");
  });
  // A malformed pending record counts as none.
  store::set_setting(db.con, mfn::PENDING_KEY, std::string(R"({"id":"X","at":5})"));
  EXPECT_FALSE(mfn::pending(db.con));
  EXPECT_FALSE(mfn::waiting(db.con));
}

}  // namespace
