// The order intake end to end: the Reports client over real HTTP against the fake Reports
// service on 127.0.0.1, a real profile database and a virtual clock. Chunks newest first with
// their audit rows and pauses, personal data never stored anywhere, failing chunks, a bad
// number, the mark, and the order-history repair over three runs.
#include "app/ingest/orders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/ingest/reports.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/platform/clock.hpp"
#include "tests/fakes/fake_orders.hpp"
#include "tests/fakes/fake_reports.hpp"

namespace {

using store::testing::rows;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

core::Instant at(const char* iso) { return core::parse_iso(iso)->utc; }

const char* const HEADER =
    "amazon-order-id\tmerchant-order-id\tpurchase-date\torder-status\tfulfillment-channel\tproduct-name\tsku\tasin\t"
    "quantity\tcurrency\titem-price\titem-tax\tshipping-price\titem-promotion-discount\tbuyer-name\tbuyer-email\t"
    "recipient-name\tship-address-1\tship-city\tship-state\tship-postal-code\tship-country\tship-phone-number\t"
    "promotion-ids\torder-item-id";

// One line of the fixture report; the personal data is the same on every line.
std::string line(const std::string& order, const std::string& item, const std::string& purchase, const std::string& status,
                 const std::string& channel, const std::string& qty, const std::string& price,
                 const std::string& promotion) {
  return order + "\t\t" + purchase + "\t" + status + "\t" + channel + "\t見本の品\tSKU-A\tB000000001\t" + qty +
         "\tJPY\t" + price + "\t" + (price.empty() ? "" : "100") +
         "\t0\t0\t山田 花子\thanako@example.jp\t山田 花子\t千代田一丁目1-1\t千代田区\t東京都\t100-0001\tJP\t"
         "03-1234-5678\t" +
         promotion + "\t" + item;
}

// Four lines: a Subscribe & Save line, a Vine line, a cancelled line and a pending one.
std::string fixture(const std::string& day) {
  return std::string(HEADER) + "\n" +
         line("503-" + day + "-1", "1", day + "T10:00:00+09:00", "Shipped", "Amazon", "2", "3000",
              "Subscribe & Save Discount 5%") + "\n" +
         line("503-" + day + "-2", "1", day + "T11:00:00+09:00", "Shipped", "Amazon", "1", "1980",
              "vine.enrollment.0a1b2c3d-1111-2222-3333-444455556666-JP") + "\n" +
         line("503-" + day + "-3", "1", day + "T12:00:00+09:00", "Cancelled", "Amazon", "0", "", "") + "\r\n" +
         line("503-" + day + "-4", "1", day + "T13:00:00+09:00", "Pending", "", "1", "500", "") + "\n";
}

fakes::FakeReportSpec done(std::string text) {
  fakes::FakeReportSpec s;
  s.document = fakes::to_cp932(text);
  return s;
}

fakes::FakeReportSpec cancelled() {
  fakes::FakeReportSpec s;
  s.status = "CANCELLED";
  return s;
}

fakes::FakeReportSpec fatal() {
  fakes::FakeReportSpec s;
  s.status = "FATAL";
  return s;
}

class OrderIntake : public ::testing::Test {
 protected:
  ingest::OrderIngestResult run(core::Instant start, core::Instant end, bool save_state = true) {
    return ingest::ingest(con, client, start, end, "A1VC38T7YXB528", [this](const std::string& l) { log.push_back(l); },
                          save_state);
  }
  std::string q(const std::string& sql) { return rows(con, sql); }
  // Every text of every table of the profile database, for the personal-data check.
  std::string everything() {
    std::string out;
    for (const auto& [table, n] : store::table_stats(con)) {
      SQLite::Statement s(con, "SELECT * FROM \"" + table + "\"");
      while (s.executeStep()) {
        for (int i = 0; i < s.getColumnCount(); ++i) out += s.getColumn(i).getString() + "\t";
      }
    }
    return out;
  }

  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  platform::FakeClock clock{platform::SysTime(std::chrono::seconds(1'780'228'800))};  // 2026-05-31T12:00:00Z
  platform::ScopedClock scoped{&clock};
  fakes::FakeReports reports;
  std::vector<std::string> log;
  ingest::ReportClient client{reports.base(), "A1VC38T7YXB528", [] { return core::HttpHeaders{{"x-amz-access-token", "t"}}; },
                            [this](const std::string& l) { log.push_back(l); }, &clock};
};

TEST_F(OrderIntake, FirstRunTakesFourChunksNewestFirstAndStoresNoPersonalData) {
  const core::Instant end = ingest::safe_end();
  auto start = ingest::fetch_start(con, end, /*partial=*/false);
  EXPECT_EQ(start.reason, "初回のため 95日分");
  reports.queue(done(fixture("2026-05-20")));
  reports.queue(cancelled());  // Amazon cancels a report without data
  reports.queue(done(fixture("2026-03-25")));
  reports.queue(done(std::string(HEADER) + "\n"));
  const auto before = clock.now_utc();
  auto r = run(start.start, end);

  EXPECT_EQ(r.stored, 8);
  EXPECT_TRUE(r.failed.empty());
  EXPECT_THAT(r.pii_dropped, ElementsAre("buyer-email", "buyer-name", "recipient-name", "ship-address-1", "ship-city",
                                         "ship-country", "ship-phone-number", "ship-postal-code", "ship-state"));
  std::vector<std::string> mine;
  for (const auto& l : log) {
    if (l.rfind("    ", 0) != 0) mine.push_back(l);  // the client's own lines are indented by four
  }
  EXPECT_THAT(mine, ElementsAre("注文レポートを取り込みます（4区間）", "  [1/4] 2026-05-03〜2026-05-31: 4行 → 4件",
                                "  [2/4] 2026-04-05〜2026-05-03: 0行（データなし）",
                                "  [3/4] 2026-03-08〜2026-04-05: 4行 → 4件", "  [4/4] 2026-02-25〜2026-03-08: 0行 → 0件"));
  // Creation periods: 28, 28, 28 and 11 days, newest first.
  auto creates = reports.requests(fakes::ReportRoute::create);
  ASSERT_EQ(creates.size(), 4u);
  EXPECT_THAT(creates[0].body, HasSubstr("\"dataEndTime\":\"2026-05-31T11:50:00Z\""));
  EXPECT_THAT(creates[3].body, HasSubstr("\"dataStartTime\":\"2026-02-25T11:50:00Z\""));
  // A pause of 12 s after each chunk with data that another follows (the client's own waits
  // on status checks do not add up to that here).
  EXPECT_EQ(clock.now_utc() - before, 24s);

  EXPECT_EQ(q("SELECT source, report_type, period_start, period_end, row_count, note, length(content_sha256) "
              "FROM raw_report ORDER BY raw_id"),
            "sp_api|GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL|2026-05-03|2026-05-31|4|PII列は保存していない|64;"
            "sp_api|GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL|2026-03-08|2026-04-05|4|PII列は保存していない|64;"
            "sp_api|GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL|2026-02-25|2026-03-08|0|PII列は保存していない|64");
  EXPECT_EQ(q("SELECT amazon_order_id, biz_date, quantity, quote(item_price), order_status, quote(fulfillment_channel), "
              "sns, raw_id FROM order_line WHERE amazon_order_id LIKE '503-2026-05-20%' ORDER BY 1"),
            "503-2026-05-20-1|2026-05-20|2|3000.0|Shipped|'Amazon'|1|1;"
            "503-2026-05-20-2|2026-05-20|1|1980.0|Shipped|'Amazon'|0|1;"
            "503-2026-05-20-3|2026-05-20|0|0.0|Cancelled|'Amazon'|0|1;"
            "503-2026-05-20-4|2026-05-20|1|500.0|Pending|NULL|0|1");
  EXPECT_EQ(q("SELECT amazon_order_id, reason, detail FROM excluded_order ORDER BY 1"),
            "503-2026-03-25-2|vine.enrollment.0a1b2c3d|注文レポートの Vine の印;"
            "503-2026-05-20-2|vine.enrollment.0a1b2c3d|注文レポートの Vine の印");
  EXPECT_EQ(q("SELECT last_fetched_on FROM fetch_state WHERE key = 'order'"), "2026-05-31T11:50:00+00:00");

  const std::string all = everything();
  for (const char* personal : {"山田", "花子", "hanako@", "千代田", "東京都", "100-0001", "03-1234-5678"}) {
    EXPECT_EQ(all.find(personal), std::string::npos) << personal;
  }
  for (const auto& l : log) EXPECT_EQ(l.find("山田"), std::string::npos) << l;
}

TEST_F(OrderIntake, SameDocumentAgainReusesItsAuditRow) {
  const core::Instant end = at("2026-05-31T00:00:00Z");
  reports.queue(done(fixture("2026-05-20")));
  run(end - 10 * 24h, end);
  reports.queue(done(fixture("2026-05-20")));
  auto r = run(end - 10 * 24h, end);
  EXPECT_EQ(r.stored, 4);
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_report"), "1");
  EXPECT_EQ(q("SELECT DISTINCT raw_id FROM order_line"), q("SELECT raw_id FROM raw_report"));
}

TEST_F(OrderIntake, FailingChunkIsListedAndKeepsTheMark) {
  con.exec("INSERT INTO fetch_state VALUES ('order', '2026-03-01T00:00:00+00:00', '')");
  const core::Instant end = at("2026-05-31T00:00:00Z");
  reports.queue(done(fixture("2026-05-20")));
  reports.queue(fatal());
  reports.queue(done(fixture("2026-04-01")));
  auto r = run(end - 70 * 24h, end);
  EXPECT_EQ(r.stored, 8);
  EXPECT_THAT(r.failed, ElementsAre(std::pair<std::string, std::string>("2026-04-05", "2026-05-03")));
  EXPECT_THAT(log, testing::Contains("  [2/3] 2026-04-05〜2026-05-03: 取得できず"));
  EXPECT_EQ(q("SELECT last_fetched_on FROM fetch_state WHERE key = 'order'"), "2026-03-01T00:00:00+00:00");

  // A complete range without save_state leaves it too.
  reports.queue(done(fixture("2026-05-20")));
  EXPECT_TRUE(run(end - 20 * 24h, end, /*save_state=*/false).failed.empty());
  EXPECT_EQ(q("SELECT last_fetched_on FROM fetch_state WHERE key = 'order'"), "2026-03-01T00:00:00+00:00");
}

// The all-orders flat file with the columns Amazon documents for it: no order-item-id.
std::string documented(const std::vector<std::string>& lines) {
  std::string t =
      "amazon-order-id\tmerchant-order-id\tpurchase-date\tlast-updated-date\torder-status\tfulfillment-channel\t"
      "sales-channel\torder-channel\turl\tship-service-level\tproduct-name\tsku\tasin\titem-status\tquantity\t"
      "currency\titem-price\titem-tax\tshipping-price\tshipping-tax\tgift-wrap-price\tgift-wrap-tax\t"
      "item-promotion-discount\tship-promotion-discount\tship-city\tship-state\tship-postal-code\tship-country\t"
      "promotion-ids\tis-business-order\tpurchase-order-number\tprice-designation\n";
  for (const auto& l : lines) t += l + "\n";
  return t;
}
// A line of it, ending at its last non-empty cell as Amazon writes them (is-business-order).
std::string documented_line(const std::string& order, const std::string& sku, const std::string& status,
                            const std::string& price) {
  return order + "\t\t2026-05-20T10:00:00+09:00\t2026-05-21T10:00:00+09:00\t" + status +
         "\tAmazon\tAmazon.co.jp\t\t\tStandard\t見本の品\t" + sku + "\tB000000001\t" + status + "\t1\tJPY\t" + price +
         "\t100\t0\t0\t0\t0\t0\t0\t千代田区\t東京都\t100-0001\tJP\t\tfalse";
}

TEST_F(OrderIntake, ReportsWithoutItemIdsKeyTheirLinesBySkuAndALaterIdTakesThemOver) {
  const core::Instant end = at("2026-05-31T00:00:00Z");
  const std::string lines = "SELECT amazon_order_id, order_item_id, seller_sku, order_status, item_price FROM order_line ORDER BY 1, 3";
  // An order of two SKUs, twice: the same two lines. A line that ends before its amounts is
  // not read, and said so.
  for (int i = 0; i < 2; ++i) {
    log.clear();
    reports.queue(done(documented({documented_line("503-1", "SKU-A", "Pending", "1000"),
                                   documented_line("503-1", "SKU-B", "Pending", "500"),
                                   "503-9\t\t2026-05-20T10:00:00+09:00\t\tShipped\tAmazon\tAmazon.co.jp\t\t\tStandard\t品\tSKU-C"})));
    const auto r = run(end - 20 * 24h, end);
    EXPECT_TRUE(r.failed.empty());
    EXPECT_EQ(r.short_rows, 1);
    EXPECT_THAT(log, testing::Contains(HasSubstr(": [警告] 1行は列が足りないので読めませんでした")));
  }
  EXPECT_EQ(q(lines), "503-1|SKU-A|SKU-A|Pending|1000.0;503-1|SKU-B|SKU-B|Pending|500.0");
  // A report with Amazon's item ids stores each item once, under its id...
  std::string with_ids = std::string(HEADER) + "\n" +
                         line("503-1", "900001", "2026-05-20T10:00:00+09:00", "Shipped", "Amazon", "1", "1000", "") + "\n";
  reports.queue(done(with_ids));
  run(end - 20 * 24h, end);
  EXPECT_EQ(q(lines), "503-1|900001|SKU-A|Shipped|1000.0;503-1|SKU-B|SKU-B|Pending|500.0");
  // ...and a later one without them updates that line.
  reports.queue(done(documented({documented_line("503-1", "SKU-A", "Cancelled", "0")})));
  run(end - 20 * 24h, end);
  EXPECT_EQ(q(lines), "503-1|900001|SKU-A|Cancelled|0.0;503-1|SKU-B|SKU-B|Pending|500.0");

  // A chunk of which no line could be read moves no mark: it failed.
  const std::string mark = q("SELECT last_fetched_on FROM fetch_state WHERE key = 'order'");
  std::string unread = documented_line("503-2", "SKU-A", "Shipped", "1000");
  unread.replace(unread.find("2026-05-20T10:00:00+09:00"), 25, "20.05.2026 10:00 JST");
  reports.queue(done(documented({unread})));
  auto r = run(end - 20 * 24h, end + 24h);
  EXPECT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(q("SELECT last_fetched_on FROM fetch_state WHERE key = 'order'"), mark);
}

TEST_F(OrderIntake, BadNumberStopsTheIntakeAndWritesNothingOfItsChunk) {
  const core::Instant end = at("2026-05-31T00:00:00Z");
  std::string bad = fixture("2026-04-20");
  bad.replace(bad.find("\t1980\t"), 6, "\tinf\t");
  reports.queue(done(fixture("2026-05-20")));
  reports.queue(done(bad));
  try {
    run(end - 70 * 24h, end);
    FAIL();
  } catch (const core::UserError& e) {
    EXPECT_EQ(e.text(), "数字として読めません: 'inf'");
  }
  EXPECT_EQ(q("SELECT COUNT(*), MIN(biz_date) FROM order_line"), "4|2026-05-20");
  EXPECT_EQ(q("SELECT period_start, row_count FROM raw_report ORDER BY raw_id"), "2026-05-03|4;2026-04-05|4");
  EXPECT_EQ(reports.count(fakes::ReportRoute::create), 2u);  // the third chunk is never asked for
  EXPECT_EQ(q("SELECT COUNT(*) FROM fetch_state"), "0");
}

TEST_F(OrderIntake, ReportWithoutPromotionIdsKeepsWhatIsKnown) {
  const core::Instant end = at("2026-05-31T00:00:00Z");
  reports.queue(done(fixture("2026-05-20")));
  run(end - 20 * 24h, end);
  std::string text = fixture("2026-05-20");
  // The same lines without the promotion-ids column (older reports).
  std::string without;
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    std::string l = text.substr(pos, eol - pos);
    size_t last = l.rfind('\t');
    size_t before = l.rfind('\t', last - 1);
    without += l.substr(0, before) + l.substr(last) + "\n";
    pos = eol + 1;
  }
  reports.queue(done(without));
  EXPECT_EQ(run(end - 20 * 24h, end).stored, 4);
  EXPECT_EQ(q("SELECT sns, quote(promotion_ids) FROM order_line ORDER BY amazon_order_id LIMIT 2"),
            "1|'Subscribe & Save Discount 5%';0|'vine.enrollment.0a1b2c3d-1111-2222-3333-444455556666-JP'");
  EXPECT_EQ(q("SELECT COUNT(*) FROM excluded_order"), "1");
}

// The run driver's repair step as the order intake offers it: each run takes at most three
// chunks of the plan without moving the order mark, stores each chunk's start as the repair
// mark, and once nothing is left fills the unknown flags and writes "done".
TEST_F(OrderIntake, HistoryRepairOverThreeRuns) {
  // Lines of an old version: no promotion ids known, 180 days back.
  const core::Instant now = core::now_utc();
  for (int d = 0; d < 180; d += 30) {
    const std::string day = core::to_biz_date(now - std::chrono::days(180 - d));
    con.exec("INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, marketplace_id) VALUES "
             "('503-old-" + day + "', '1', 'SKU-A', '" + day + "', 'A1VC38T7YXB528')");
  }
  // The seller's orders begin on the first day stored (none before it).
  const core::Instant first_sale = at((core::to_biz_date(now - std::chrono::days(180)) + "T00:00:00+09:00").c_str());
  fakes::OrderReportOptions o;
  o.lines_per_day = 3;
  o.skus = 5;
  reports.on_type(std::string(ingest::ORDERS), [o, first_sale](const fakes::FakeCreate& c) mutable {
    o.start = std::max(first_sale, core::parse_iso(*c.data_start)->utc);
    o.end = core::parse_iso(*c.data_end)->utc;
    fakes::FakeReportSpec s;
    s.document = fakes::orders_cp932(o);
    return s;
  });

  std::vector<size_t> chunks_per_run;
  for (int runs = 0; runs < 5 && ingest::hist_state(con) != ingest::HIST_DONE; ++runs) {
    auto plan = ingest::hist_plan(con, core::now_utc());
    chunks_per_run.push_back(plan.size());
    for (const auto& c : plan) {
      ASSERT_TRUE(run(c.start, c.end, /*save_state=*/false).failed.empty());
      ingest::set_hist(con, core::iso_utc(c.start));
    }
    if (plan.empty()) {
      const core::Instant edge = ingest::hist_edge(con, core::now_utc());
      ingest::fill_unknown(con, core::to_biz_date(edge + 24h));
      ingest::set_hist(con, ingest::HIST_DONE);
    }
  }
  EXPECT_THAT(chunks_per_run, ElementsAre(3, 3, 0));
  EXPECT_EQ(q("SELECT COUNT(*) FROM order_line WHERE sns IS NULL"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM fetch_state WHERE key = 'order'"), "0");
  EXPECT_FALSE(ingest::hist_due(con, core::now_utc()));
  // The repair reached the day before the first order and never went below it.
  EXPECT_EQ(q("SELECT MIN(period_start) FROM raw_report"), core::iso_utc(ingest::hist_edge(con, now)).substr(0, 10));
}

}  // namespace

namespace {

// A chunk as large as a first run's keeps the same indexes afterwards, whether it lands or a bad
// number refuses it.
TEST(OrderBulk, LargeChunkKeepsTheIndexesWhetherItLandsOrNot) {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  const std::string indexes_sql =
      "SELECT group_concat(name || ':' || sql, ';') FROM (SELECT name, sql FROM sqlite_master "
      "WHERE type = 'index' AND tbl_name = 'order_line' AND sql IS NOT NULL ORDER BY name)";
  const std::string indexes = rows(con, indexes_sql);
  fakes::OrderReportOptions o;
  o.lines_per_day = 20'000;
  o.skus = 2'000;
  o.start = at("2026-05-01T00:00:00+09:00");
  o.end = o.start + 3 * 24h;
  std::string text = fakes::orders_text(o);
  const ingest::Chunk chunk{o.start, o.end};

  std::string bad = text;
  bad.replace(bad.rfind("\tJPY\t") + 5, 0, "1e400");
  EXPECT_THROW(ingest::store_report(con, bad, chunk, "A1VC38T7YXB528"), core::UserError);
  EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM order_line"), "0");
  EXPECT_EQ(rows(con, indexes_sql), indexes);

  auto r = ingest::store_report(con, text, chunk, "A1VC38T7YXB528");
  EXPECT_EQ(r.rows, 60'000);
  EXPECT_EQ(r.stored, 60'000);
  EXPECT_EQ(rows(con, indexes_sql), indexes);
  EXPECT_EQ(rows(con, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(rows(con, "SELECT row_count FROM raw_report ORDER BY raw_id"), "60000;60000");
  // A chunk stopped before its row count is set (here: the update refused) leaves no audit row
  // without one.
  con.exec("CREATE TRIGGER stop BEFORE UPDATE ON raw_report BEGIN SELECT RAISE(ABORT, 'stopped'); END");
  fakes::OrderReportOptions small = o;
  small.lines_per_day = 2;
  small.start = o.end;
  small.end = o.end + 24h;
  EXPECT_THROW(ingest::store_report(con, fakes::orders_text(small), {small.start, small.end}, "A1VC38T7YXB528"),
               SQLite::Exception);
  EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM raw_report WHERE row_count IS NULL"), "0");
  con.exec("DROP TRIGGER stop");
  // The indexes answer like the table.
  EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM order_line INDEXED BY ix_ol_tax WHERE seller_sku = 'SKU-00007'"),
            rows(con, "SELECT COUNT(*) FROM order_line NOT INDEXED WHERE seller_sku = 'SKU-00007'"));
}

}  // namespace
