// The report file readers on small files in a temporary folder and a real profile database.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <map>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/ingest/inventory.hpp"
#include "app/ingest/intake.hpp"
#include "app/ingest/intake_readers.hpp"
#include "app/ingest/orders.hpp"
#include "app/platform/clock.hpp"
#include "tests/fakes/fake_orders.hpp"
#include "tests/fakes/fake_settlements.hpp"
#include "tests/fakes/sample_files.hpp"
#include "tests/support/test_env.hpp"

namespace {

using namespace std::chrono;
namespace rd = ingest::intake_readers;
namespace fs = std::filesystem;

// Each test gets its own virtual clock fixed at 2026-06-15 12:00 UTC, its own profile database and
// a list that collects what the readers log. The member order matters: scoped takes the address of
// clock and con opens a file under tmp, so both must be declared after what they use. Destruction
// runs backwards, which closes the connection before the temporary folder object goes.
struct Readers : ::testing::Test {
  platform::FakeClock clock{platform::SysTime(sys_days(2026y / 6 / 15) + hours(12))};
  platform::ScopedClock scoped{&clock};
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  std::vector<std::string> lines;
  core::LogFn log = [this](const std::string& l) { lines.push_back(l); };

  // Writes the bytes unchanged beside the database and dates the file `ago` before the virtual
  // now, so the default gives 11:55 UTC. The stream is a temporary that closes at the end of its
  // statement; a later flush would replace the modification time set on the next line. Using a
  // name again truncates the old file.
  fs::path put(const std::string& name, std::string_view bytes, minutes ago = minutes(5)) {
    const fs::path p = tmp.path().parent_path() / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    fakes::set_mtime(p, clock.now_utc() - ago);
    return p;
  }
  // Results come back as one string, with | between columns and ; between rows. Several tests join
  // two such strings, so "00" means two separate counts of zero.
  std::string q(const std::string& sql) { return store::testing::rows(con, sql); }
  // Turns a refusal into its message so that it can be compared as text. A call that does not
  // throw gives "no error", which shows up as a mismatch where a refusal was expected. Exceptions
  // other than core::UserError pass through and fail the test.
  template <class F>
  std::string error_of(F&& f) {
    try {
      f();
    } catch (const core::UserError& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST(ReaderValues, DaysIdsNumbersAndTheCostColumn) {
  // Slash and dash dates both come out as YYYY-MM-DD, with one-digit months and days padded, outer
  // spaces dropped and a trailing clock time ignored. A day that does not exist (February 30), a
  // missing day, the year in last place or a stray letter after the day gives no value instead of
  // a guess.
  const std::pair<std::string, std::optional<std::string>> days[] = {
      {"2026/07/03", "2026-07-03"}, {"2026/7/3", "2026-07-03"},   {" 2026/12/31 ", "2026-12-31"},
      {"2026-07-03", "2026-07-03"}, {"2026/02/30", std::nullopt}, {"2026/7/", std::nullopt},
      {"20260703", std::nullopt},   {"7/3/2026", std::nullopt},   {"", std::nullopt},
      {"2026/07/03 0:00", "2026-07-03"}, {"2026/7/3 0:00", "2026-07-03"}, {"2026/7/3x", std::nullopt},
  };
  for (const auto& [v, want] : days) EXPECT_EQ(rd::ymd(v), want) << v;

  // Spreadsheet exports wrap an id as ="..." so that it stays text. The wrapper and plain quotes
  // come off, but "=123" has no quotes and stays as it is.
  const std::pair<std::string, std::string> ids[] = {
      {"=\"123456789\"", "123456789"}, {" 123 ", "123"}, {"\"77\"", "77"}, {"=123", "=123"}, {"", ""}};
  for (const auto& [v, want] : ids) EXPECT_EQ(rd::unquote_formula(v), want) << v;

  // Two kinds of bad input are kept apart. Text that is no number, such as "abc" or "12%", counts
  // as 0, while text that parses to an unusable number (infinite, not a number, too large or too
  // tiny) throws. int_of cuts towards zero: -7.9 gives -7, where rounding down would give -8.
  EXPECT_EQ(rd::num(" 1,234.5 "), 1234.5);
  EXPECT_EQ(rd::num(""), 0);
  EXPECT_EQ(rd::num("abc"), 0);
  EXPECT_EQ(rd::num("12%"), 0);
  EXPECT_EQ(rd::int_of("-7.9"), -7);
  for (const char* bad : {"inf", "nan", "1e11", "1e-9"}) EXPECT_THROW(rd::num(bad), core::UserError) << bad;

  // 配信費用 wins even though 合計費用 stands before it in the header, so the choice goes by preference
  // and not by position. 合計費用 is the fallback, and a plain 費用 is refused instead of being taken
  // for either.
  EXPECT_EQ(rd::cost_col({"日付", "合計費用", "配信費用"}), "配信費用");
  EXPECT_EQ(rd::cost_col({"日付", "合計費用"}), "合計費用");
  EXPECT_THROW(rd::cost_col({"日付", "費用"}), core::UserError);
}

// ------------------------------------------------------------------------------------------------
// Orders and settlements

constexpr std::string_view ORDER_HEADER =
    "amazon-order-id\torder-item-id\tpurchase-date\torder-status\tfulfillment-channel\tsku\tasin\tquantity\tcurrency\t"
    "item-price\titem-tax\tshipping-price\titem-promotion-discount\tbuyer-name\n";

// Builds one line with the 14 cells of ORDER_HEADER in their order; a column added there needs a
// cell here. The item id is derived from the order id, so "250-1" gets item "250-1-1", and orders
// with different ids never collide. The last cell is a made-up buyer name, there because the
// reader must leave personal columns out.
std::string order(std::string_view id, std::string_view when, std::string_view price) {
  return fmt::format("{0}\t{0}-1\t{1}\tShipped\tAmazon\tPK-TEA-001\tB0CTEA0001\t1\tJPY\t{2}\t180\t0\t0\t山田 太郎\n", id,
                     when, price);
}

TEST_F(Readers, OrdersAreAllOrNothingAndOldDaysMarkedForRecompute) {
  for (const char* bad : {"inf", "1e11"}) {
    // The good order stands before the bad one. A reader that wrote lines as it went would leave
    // 250-1 behind, and the two zero counts after the loop would show it.
    const fs::path p = put("bad.txt", fakes::to_cp932(std::string(ORDER_HEADER) +
                                                      order("250-1", "2026-06-01T01:00:00+00:00", "1980") +
                                                      order("250-2", "2026-06-01T02:00:00+00:00", bad)));
    EXPECT_EQ(error_of([&] { rd::read_orders(con, p, log); }), fmt::format("数字として読めません: '{}'", bad));
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM order_line") + q("SELECT COUNT(*) FROM raw_report"), "00");

  // The first purchase, 16:00 UTC on April 30, is 01:00 on May 1 in Japan, so its business day is
  // 2026-05-01. The last line has two cells, too few to be an order, and is left out of the count
  // of 2.
  const fs::path p = put("ok.txt", fakes::to_cp932(std::string(ORDER_HEADER) +
                                                   order("250-1", "2026-04-30T16:00:00+00:00", "1,980") +
                                                   order("250-2", "2026-06-01T02:00:00+00:00", "abc") + "short\tline\n"));
  const rd::Taken t = rd::read_orders(con, p, log);
  EXPECT_EQ(t.rows, 2);
  EXPECT_EQ(t.message, "2件");
  // "1,980" is no decimal number for the order reader: 0, like "abc".
  EXPECT_EQ(q("SELECT amazon_order_id, biz_date, item_price FROM order_line ORDER BY 1"),
            "250-1|2026-05-01|0.0;250-2|2026-06-01|0.0");
  // The period runs from the earliest to the latest business day of the stored lines, not over UTC
  // dates: with UTC the start would be April 30.
  EXPECT_EQ(q("SELECT source, report_type, period_start, period_end, row_count, note FROM raw_report"),
            "file|orders|2026-05-01|2026-06-01|2|PII列は保存していない");
  // The earliest day in the file becomes the day from which the closing calculation is run again,
  // and the log names the same day. Without this mark, results already worked out for May would
  // not take in the new lines.
  EXPECT_EQ(q("SELECT value FROM app_setting WHERE key = 'fee_recalc_from'"), "2026-05-01");
  EXPECT_EQ(lines.back(), "  注文（ファイル） 2026-05-01 の数字が入ったので、仕上げの計算をその日から計算し直します");

  // The API's chunk store given the same content writes the same lines.
  {
    // A second, separate database takes the same lines through the API path, as UTF-8 text where
    // the file was CP932. The chunk of 70 days from April 1 reaches June 10, so both orders lie
    // inside it. Comparing the listed columns keeps the two writers in step: a change to how one
    // fills a column must be made in the other too.
    store::testing::TempDb api_tmp;
    SQLite::Database api = store::open_db(api_tmp.path(), [](const std::string&) {});
    const std::string text = std::string(ORDER_HEADER) + order("250-1", "2026-04-30T16:00:00+00:00", "1,980") +
                             order("250-2", "2026-06-01T02:00:00+00:00", "abc") + "short\tline\n";
    const core::Instant t0 = sys_days(2026y / 4 / 1);
    ingest::store_report(api, text, ingest::Chunk{t0, t0 + days(70)}, ingest::DEFAULT_MARKETPLACE_ID);
    const std::string cols =
        "SELECT amazon_order_id, order_item_id, seller_sku, asin, biz_date, purchased_at_utc, quantity, item_price, "
        "item_tax, shipping_price, promotion_discount, order_status, fulfillment_channel, marketplace_id, currency, "
        "product_name, promotion_ids, sns FROM order_line ORDER BY 1, 2";
    EXPECT_EQ(store::testing::rows(api, cols), q(cols));
  }

  // The same file again: one raw record, lines updated in place.
  rd::read_orders(con, p, log);
  // Two counts joined, not the number twelve: one raw record and two order lines. Reading the same
  // file twice must not add to either.
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_report") + q("SELECT COUNT(*) FROM order_line"), "12");

  const fs::path missing = put("m.txt", "amazon-order-id\torder-item-id\tpurchase-date\n1\t2\t3\n");
  EXPECT_EQ(error_of([&] { rd::read_orders(con, missing, log); }), "列 sku が見つかりません");
  // Amazon's documented all-orders file has no order-item-id: it is taken, its line stored.
  const fs::path documented = put("d.txt", "amazon-order-id\tsku\tpurchase-date\n1\t2\t2026-06-01T00:00:00+00:00\n");
  EXPECT_EQ(error_of([&] { rd::read_orders(con, documented, log); }), "no error");
  EXPECT_EQ(q("SELECT COUNT(*) FROM order_line WHERE amazon_order_id = '1' AND seller_sku = '2'"), "1");
  // A file whose every line is dropped is refused, never recorded as taken with 0 lines.
  const fs::path dropped = put("x.txt", "amazon-order-id\torder-item-id\tsku\tpurchase-date\n1\t2\t3\tsomeday\n"
                                        "4\t5\t6\tsomeday\n");
  // The header here is complete; the purchase date "someday" is what makes both lines unusable.
  // The message gives the number of lines dropped, which is 2.
  EXPECT_EQ(error_of([&] { rd::read_orders(con, dropped, log); }),
            "注文の 2行を1行も読めませんでした（注文番号・SKU・購入日のそろった行がありません）");
}

// A large file's numbers are checked in parts at once: the rows and days of all, and a refused
// number in any (the earliest one named when several have one) refuses the file.
TEST_F(Readers, OrderChecksInPartsFindWhatOnePassFinds) {
  // CHECK_PARTS_FROM is a global, so the destructor puts the old value back even when the test
  // leaves early through an exception. Otherwise later tests in the same process would run with
  // the lowered threshold.
  struct Parts {
    std::size_t old = rd::CHECK_PARTS_FROM;
    ~Parts() { rd::CHECK_PARTS_FROM = old; }
  } restore;
  // With the threshold at 0 even a file of four orders goes through the check in parts, so no
  // large file is needed.
  rd::CHECK_PARTS_FROM = 0;
  // Numbers the orders 250-1, 250-2 and so on in the order given, and ends with a short line that
  // must not be counted in any part.
  auto file = [](std::initializer_list<std::pair<const char*, const char*>> lines) {
    std::string text(ORDER_HEADER);
    int n = 0;
    for (const auto& [day, price] : lines) text += order("250-" + std::to_string(++n), day, price);
    return fakes::to_cp932(text + "short\tline\n");
  };
  // The bad number stands in the last order, then in the first and last, then in the second and
  // last. With two bad ones, the message must name the one that comes first in the file, whichever
  // part finishes first. So 1e11 is expected in the second and third cases although inf is also
  // present.
  const std::pair<std::string, std::string> refused[] = {
      {file({{"2026-06-03T01:00:00+00:00", "1"}, {"2026-05-02T01:00:00+00:00", "2"}, {"2026-06-09T01:00:00+00:00", "3"},
             {"2026-05-20T01:00:00+00:00", "inf"}}),
       "inf"},
      {file({{"2026-06-03T01:00:00+00:00", "1e11"}, {"2026-05-02T01:00:00+00:00", "2"},
             {"2026-06-09T01:00:00+00:00", "3"}, {"2026-05-20T01:00:00+00:00", "inf"}}),
       "1e11"},
      {file({{"2026-06-03T01:00:00+00:00", "1"}, {"2026-05-02T01:00:00+00:00", "1e11"},
             {"2026-06-09T01:00:00+00:00", "3"}, {"2026-05-20T01:00:00+00:00", "inf"}}),
       "1e11"},
  };
  // The lambda captures text through a named reference because not every compiler lets a lambda
  // capture a structured binding by default.
  for (const auto& [text, bad] : refused)
    EXPECT_EQ(error_of([&, &text = text] { rd::read_orders(con, put("bad.txt", text), log); }),
              "数字として読めません: '" + bad + "'");
  EXPECT_EQ(q("SELECT COUNT(*) FROM order_line") + q("SELECT COUNT(*) FROM raw_report"), "00");

  // The days are deliberately out of order: the earliest, 2026-05-02, is on the second line and
  // the latest, 2026-06-09, on the third. The recorded period is right only if the ranges of the
  // parts are merged, not if it is taken from the first and last lines.
  EXPECT_EQ(rd::read_orders(con, put("ok.txt", file({{"2026-06-03T01:00:00+00:00", "1"}, {"2026-05-02T01:00:00+00:00", "2"},
                                                      {"2026-06-09T01:00:00+00:00", "3"}, {"2026-05-20T01:00:00+00:00", "4"}})),
                            log)
                .rows,
            4);
  EXPECT_EQ(q("SELECT period_start, period_end, row_count FROM raw_report"), "2026-05-02|2026-06-09|4");
}

// A large file goes in several write blocks with its indexes kept, or in a long block with its
// indexes dropped and built again followed by a kept one, the API's chunk of the same lines in one
// block with its indexes dropped: all store the same lines and exclusions and leave the same
// indexes behind.
TEST_F(Readers, LargeOrderFileStoresWhatTheChunkPathStores) {
  // Both block sizes are set far below the size of the file, so the first read of 60,000 lines has
  // to go in several blocks.
  const sorimo_test::ScopedValue<std::size_t> block(rd::ORDER_BLOCK, 7'000), deferred(rd::ORDER_DEFERRED_BLOCK, 7'000);
  fakes::OrderReportOptions o;
  o.seed = 5;
  // 2,000 lines a day over 30 days give the 60,000 lines that every path below must report. A
  // change to either number changes those expectations, and the 55,000 further down must stay
  // below the total.
  o.lines_per_day = 2'000;
  o.skus = 300;
  o.start = sys_days(2026y / 4 / 1);
  o.end = o.start + days(30);
  const std::string text = fakes::orders_text(o);
  EXPECT_EQ(rd::read_orders(con, put("big.txt", fakes::to_cp932(text)), log).rows, 60'000);

  store::testing::TempDb api_tmp;
  SQLite::Database api = store::open_db(api_tmp.path(), [](const std::string&) {});
  EXPECT_EQ(ingest::store_report(api, text, ingest::Chunk{o.start, o.end}, ingest::DEFAULT_MARKETPLACE_ID).stored,
            60'000);
  store::testing::TempDb long_tmp;
  SQLite::Database long_block = store::open_db(long_tmp.path(), [](const std::string&) {});
  // Raised so that one long block takes the first 55,000 lines and 5,000 are left for a block that
  // keeps its indexes. This covers the change from one way of writing to the other within a single
  // file.
  rd::ORDER_DEFERRED_BLOCK = 55'000;
  EXPECT_EQ(rd::read_orders(long_block, put("big2.txt", fakes::to_cp932(text)), log).rows, 60'000);
  // The third query reads the table and index definitions from sqlite_master. An index that was
  // dropped for speed and not built again, or built differently, would show there even when all
  // rows match.
  const std::string queries[] = {
      "SELECT amazon_order_id, order_item_id, seller_sku, asin, biz_date, purchased_at_utc, quantity, item_price, "
      "item_tax, shipping_price, promotion_discount, order_status, fulfillment_channel, marketplace_id, currency, "
      "product_name, promotion_ids, sns FROM order_line ORDER BY 1, 2",
      "SELECT amazon_order_id, order_item_id, reason, detail, amount FROM excluded_order ORDER BY 1, 2",
      "SELECT name, sql FROM sqlite_master WHERE tbl_name IN ('order_line', 'excluded_order') ORDER BY 1",
  };
  for (const std::string& sql : queries) {
    // Two empty results would compare equal, so the rows are first checked to be there. The
    // comparisons use EXPECT_TRUE with == because EXPECT_EQ would print tens of thousands of rows
    // on a failure.
    const std::string file_rows = q(sql), api_rows = store::testing::rows(api, sql);
    EXPECT_FALSE(file_rows.empty()) << sql;
    EXPECT_TRUE(file_rows == api_rows) << sql;
    EXPECT_TRUE(store::testing::rows(long_block, sql) == api_rows) << sql;
  }
  // Makes sure the generated orders hold enough exclusions for the comparison of excluded_order to
  // mean something. The integrity check then confirms that the rebuilt indexes agree with their
  // table.
  EXPECT_GT(std::stoi(q("SELECT COUNT(*) FROM excluded_order")), 100);
  EXPECT_EQ(q("PRAGMA integrity_check"), "ok");
}

TEST_F(Readers, SettlementNeedsItsSummaryRow) {
  const std::string head =
      "settlement-id\tsettlement-start-date\tsettlement-end-date\tdeposit-date\ttotal-amount\tcurrency\t"
      "transaction-type\torder-id\tamount-type\tamount-description\tamount\tsku\tposted-date\n";
  // A header with no line below it has no summary row, and the totals and period of a settlement
  // come from that row. A summary whose settlement-id cell is empty gets the same message as a
  // missing settlement-id column.
  EXPECT_EQ(error_of([&] { rd::read_settlement(con, put("s0.txt", head), log); }),
            "決済レポートの行が読めません（1行目が要約行のはずです）");
  EXPECT_EQ(error_of([&] { rd::read_settlement(con, put("s1.txt", head + "\t2026-05-01\t2026-05-15\t\t100\tJPY\t\t\t\t\t\t\t\n"), log); }),
            "列 settlement-id が見つかりません");
  EXPECT_EQ(error_of([&] {
              rd::read_settlement(con, put("s2.txt", "settlement-id\tamount-type\tamount\n1\t2\t3\n"), log);
            }),
            "列 amount-description が見つかりません");
  // A refused number anywhere the store reads one leaves the file unwritten, raw record included.
  const std::string summary = "9\t2026-05-01\t2026-05-15\t\t100\tJPY\t\t\t\t\t\t\t\t\n";
  // Cuts the line feed off the header and adds a fourteenth column, so that a quantity can be
  // refused too. The summary row above has one more empty cell than the 13-column header needs, to
  // fit this longer one.
  const std::string qty_head = head.substr(0, head.size() - 1) + "\tquantity-purchased\n";
  // The bad number sits in the summary's total, then in a line's amount, then in its quantity. In
  // the last two cases a valid summary comes first, so a header written before its lines were
  // checked would be found by the counts below.
  const std::pair<std::string, std::string> refused[] = {
      {head + "9\t2026-05-01\t2026-05-15\t\tinf\tJPY\t\t\t\t\t\t\t\n", "'inf'"},
      {qty_head + summary + "9\t\t\t\t\t\tOrder\t250-1\tItemPrice\tPrincipal\t1e11\tPK-1\t2026-05-02\t1\n", "'1e11'"},
      {qty_head + summary + "9\t\t\t\t\t\tOrder\t250-1\tItemPrice\tPrincipal\t1980\tPK-1\t2026-05-02\tinf\n", "'inf'"},
  };
  for (const auto& [text, bad] : refused)
    EXPECT_EQ(error_of([&, &text = text] { rd::read_settlement(con, put("s3.txt", text), log); }),
              "数字として読めません: " + bad);
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_report") + q("SELECT COUNT(*) FROM settlement_header"), "00");

  const fakes::FakeSettlement s = fakes::fake_settlements().front();
  const rd::Taken t = rd::read_settlement(con, put("s.txt", s.bytes), log);
  EXPECT_GT(t.rows, 0);
  EXPECT_EQ(t.message, fmt::format("決済 {} {}行", s.settlement_id, t.rows));
  EXPECT_EQ(q("SELECT source, report_type, period_start, period_end FROM raw_report"),
            "file|settlement|2026-05-01|2026-05-15");
  // The settlement is marked as processed under its own id with "file:" in front, not under the
  // name of the file it came from.
  EXPECT_EQ(q("SELECT settlement_report_id FROM settlement_processed"), "file:" + s.settlement_id);
}

// ------------------------------------------------------------------------------------------------
// Stock

std::string stock(const std::vector<std::pair<std::string, int>>& skus) {
  // The quantities after the sellable one are 1 to 6, all different, so two swapped columns would
  // change the stored row. An empty list gives a report with a header and no stock.
  std::string out =
      "出品者SKU\tFNSKU\tASIN\t商品名\tAmazon出荷在庫(出荷可)\tAmazon出荷在庫(販売不可)\tAmazon出荷在庫(引当済み)\t"
      "Amazon納品数(準備中)\tAmazon納品数(発送済み)\tAmazon納品数(受領中)\tafn-researching-qty\n";
  for (const auto& [sku, n] : skus) out += fmt::format("{}\tX00\tB0C\t品\t{}\t1\t2\t3\t4\t5\t6\n", sku, n);
  return out;
}

TEST_F(Readers, InventoryNeverRollsStockBack) {
  // The file is dated 60 minutes before noon, and that time becomes the time of the stock: 11:00.
  // The row with a blank SKU is dropped, leaving 2 SKUs, and the blank FNSKU and ASIN of PK-2 are
  // stored as NULL rather than as spaces.
  const rd::Taken first = rd::read_inventory(
      con, put("a.txt", fakes::to_cp932(stock({{"PK-1", 40}, {" ", 9}}) + "PK-2\t \t\t品\t1\t0\t0\t0\t0\t0\t0\n"), minutes(60)),
      log);
  EXPECT_EQ(first.message, "2SKU（2026-06-15T11:00Z）");
  EXPECT_EQ(q("SELECT taken_at_utc, seller_sku, COALESCE(asin, 'null'), COALESCE(fnsku, 'null'), fulfillable, "
              "unsellable, reserved_total, inbound_working, inbound_shipped, inbound_receiving, researching, "
              "reserved_customer FROM inventory_snapshot ORDER BY seller_sku"),
            "2026-06-15T11:00:00+00:00|PK-1|B0C|X00|40|1|2|3|4|5|6|0;2026-06-15T11:00:00+00:00|PK-2|null|null|1|0|0|0|0|0|0|0");

  // Dated 10:00, an hour before the stock already held, so it is not stored. That is no error: the
  // reader returns 0 rows with a message giving both times, and PK-1 stays at 40 instead of going
  // to 7.
  const rd::Taken old = rd::read_inventory(con, put("old.txt", stock({{"PK-1", 7}}), minutes(120)), log);
  EXPECT_EQ(old.rows, 0);
  EXPECT_EQ(old.message, "古い在庫（2026-06-15T10:00Z）なので入れませんでした。いまの在庫は 2026-06-15T11:00Z");
  EXPECT_EQ(q("SELECT fulfillable FROM inventory_snapshot ORDER BY seller_sku"), "40;1");

  // A newer report without lines is a real state, nothing in stock, and clears the table. The time
  // 11:59 is still known afterwards although no snapshot row is left to carry it, so an older file
  // can still be told from a newer one.
  const rd::Taken empty = rd::read_inventory(con, put("empty.txt", stock({}), minutes(1)), log);
  EXPECT_EQ(empty.message, "0SKU（2026-06-15T11:59Z）");
  EXPECT_EQ(q("SELECT COUNT(*) FROM inventory_snapshot"), "0");
  EXPECT_EQ(ingest::inventory::taken_at(con), "2026-06-15T11:59:00+00:00");

  EXPECT_EQ(error_of([&] { rd::read_inventory(con, put("x.txt", "出品者SKU\tFNSKU\tASIN\t商品名\n"), log); }),
            "列 Amazon出荷在庫(出荷可) が見つかりません");
}

// The FBA inventory report as Seller Central writes it: tab-separated or CSV with every cell quoted
// (CP932), headed in Japanese or with the report type's English headings.
TEST_F(Readers, InventoryReportInEachFormSellerCentralWrites) {
  // The headings hold near twins, such as Amazon出荷在庫 beside Amazon出荷在庫(出荷可). The twins get empty
  // cells below, so matching on part of a name would pick a wrong column and lose the 40.
  const std::vector<std::string> ja = {
      "出品者SKU", "FNSKU", "ASIN", "商品名", "コンディション", "商品価格(税込)", "MFN出荷在庫", "MFN出荷可能在庫",
      "Amazon出荷在庫", "Amazon出荷在庫(出荷可)", "Amazon出荷在庫(販売不可)", "Amazon出荷在庫(引当済み)",
      "Amazon出荷在庫(合計)", "Amazon出荷在庫(予定)", "Amazon納品数(準備中)", "Amazon納品数(発送済み)",
      "Amazon納品数(受領中)", "afn-researching-qty", "afn-reserved-future-supply", "afn-future-supply-buyable"};
  const std::vector<std::string> en = {
      "sku", "fnsku", "asin", "product-name", "condition", "your-price", "mfn-listing-exists", "mfn-fulfillable-quantity",
      "afn-listing-exists", "afn-warehouse-quantity", "afn-fulfillable-quantity", "afn-unsellable-quantity",
      "afn-reserved-quantity", "afn-total-quantity", "per-unit-volume", "afn-inbound-working-quantity",
      "afn-inbound-shipped-quantity", "afn-inbound-receiving-quantity", "afn-researching-quantity",
      "afn-reserved-future-supply", "afn-future-supply-buyable"};
  // One SKU's cells by heading (both languages); any other cell is empty.
  const std::map<std::string, std::string> cell = {
      {"出品者SKU", "PK-1"}, {"sku", "PK-1"}, {"FNSKU", "X001"}, {"fnsku", "X001"}, {"ASIN", "B0C1"}, {"asin", "B0C1"},
      {"商品名", "煎茶, 100g"}, {"product-name", "煎茶, 100g"}, {"コンディション", "新品"}, {"condition", "New"},
      {"Amazon出荷在庫(出荷可)", "40"}, {"afn-fulfillable-quantity", "40"},
      {"Amazon出荷在庫(販売不可)", "1"}, {"afn-unsellable-quantity", "1"},
      {"Amazon出荷在庫(引当済み)", "2"}, {"afn-reserved-quantity", "2"},
      {"Amazon納品数(準備中)", "3"}, {"afn-inbound-working-quantity", "3"},
      {"Amazon納品数(発送済み)", "4"}, {"afn-inbound-shipped-quantity", "4"},
      {"Amazon納品数(受領中)", "5"}, {"afn-inbound-receiving-quantity", "5"},
      {"afn-researching-qty", "6"}, {"afn-researching-quantity", "6"}};
  // Heading and cell are added or left out together, which keeps the columns aligned when one is
  // missing. The separator depends on the row being non-empty, so the first heading must have a
  // value; here it is the SKU. The product name "煎茶, 100g" holds a comma, so the CSV form reads
  // correctly only if quotes are respected.
  auto file = [&](const std::vector<std::string>& heads, bool csv, std::optional<std::string> leave_out = {}) {
    std::string head, row;
    for (const auto& h : heads) {
      if (h == leave_out) continue;
      const auto it = cell.find(h);
      const std::string v = it == cell.end() ? "" : it->second;
      head += (head.empty() ? "" : csv ? "," : "\t") + (csv ? "\"" + h + "\"" : h);
      row += (row.empty() ? "" : csv ? "," : "\t") + (csv ? "\"" + v + "\"" : v);
    }
    const std::string text = head + "\r\n" + row + "\r\n";
    return csv ? fakes::to_cp932(text) : text;
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {{"ja.txt", file(ja, false)}, {"ja.csv", file(ja, true)}, {"en.txt", file(en, false)},
                        {"en.csv", file(en, true)}};
  int i = 0;
  for (const auto& c : cases) {
    con.exec("DELETE FROM inventory_snapshot");
    // Each file is one minute newer than the one before, from 11:01 to 11:04. Clearing the table
    // does not clear the known stock time, so a file with an earlier time could be turned away as
    // old stock.
    const fs::path p = put(c.name, c.bytes, minutes(60 - ++i));
    EXPECT_EQ(ingest::intake::sniff(p), "inventory") << c.name;
    const rd::Taken t = rd::read_inventory(con, p, log);
    EXPECT_EQ(t.message, fmt::format("1SKU（2026-06-15T11:{:02}Z）", i)) << c.name;
    EXPECT_EQ(q("SELECT seller_sku, fnsku, asin, fulfillable, unsellable, reserved_total, inbound_working, "
                "inbound_shipped, inbound_receiving, researching FROM inventory_snapshot"),
              "PK-1|X001|B0C1|40|1|2|3|4|5|6")
        << c.name;
  }
  // A file known by its first headings that lacks a column names that column, in its own language.
  EXPECT_EQ(error_of([&] { rd::read_inventory(con, put("en2.csv", file(en, true, "afn-researching-quantity")), log); }),
            "列 afn-researching-quantity が見つかりません");
  EXPECT_EQ(error_of([&] { rd::read_inventory(con, put("ja2.csv", file(ja, true, "Amazon納品数(受領中)")), log); }),
            "列 Amazon納品数(受領中) が見つかりません");
}

// ------------------------------------------------------------------------------------------------
// Advertising

constexpr std::string_view PRODUCT_HEADER =
    "日付,キャンペーンID,広告グループ名,広告プロダクト,広告対象商品SKU-Advertised product SKU,広告対象商品ID,"
    "\"ROAS（広告費用対効果）, 合計\",インプレッション,クリック数,合計費用,売上,商品購入数\n";

TEST_F(Readers, ProductReportSumsSplitRowsAndSkipsWhatTheCampaignReportBrings) {
  // The three rows of campaign 111 fall on one day, written in two ways, and become one:
  // impressions 100 + 50 + 10 = 160, cost 120 + 1,000.5 + 10 = 1,130.5. Each of the next skipped
  // rows has one reason: another ad product, no ASIN, no date, too few cells. The Display row
  // costs "inf" and is still no error, since it is skipped before its numbers count. The row of
  // empty cells appears in no tally.
  const std::string text = std::string(PRODUCT_HEADER) +
                           "2026/6/1,=\"111\",A,Sponsored Products,PK-1,B01,\"1,5\",100,3,120,1980,1\n"
                           "2026/06/01,=\"111\",B,Sponsored Products,PK-1,B01,2,50,2,\"1,000.5\",0,0\n"
                           "2026/06/01,=\"111\",C,Sponsored Products,PK-1,B01,2,10,1,10,0,0\n"
                           "2026/06/01,=\"222\",A,Sponsored Products,PK-2,B02,2,10,1,10,0,0\n"
                           "2026/06/01,=\"333\",A,Sponsored Display,PK-3,B03,2,10,1,inf,0,0\n"
                           "2026/06/01,=\"444\",A,Sponsored Products,PK-4,,2,10,1,10,0,0\n"
                           "合計,,,Sponsored Products,PK-5,B05,2,10,1,10,0,0\n"
                           "2026/06/01,=\"666\",A,Sponsored Products,PK-6,B06,2,10\n"
                           ",,,,,,,,,,,\n";
  const rd::Taken t = rd::read_ads_product_report(con, put("p.csv", text), log);
  EXPECT_EQ(t.rows, 2);
  EXPECT_EQ(t.message,
            "2行（広告グループなどで割れた2行を合算）（ASINなし1行は飛ばす。キャンペーンレポート側で入ります）"
            "（スポンサープロダクト以外1行は飛ばす。キャンペーンレポート側で入ります）（日付が読めない1行は飛ばす）"
            "（列が足りない1行は飛ばす）（費用は「合計費用」の列）");
  EXPECT_EQ(q("SELECT biz_date, ad_product, seller_sku, asin, campaign_id, impressions, clicks, cost, purchases, sales, "
              "attribution FROM ads_product_daily ORDER BY seller_sku"),
            "2026-06-01|SP|PK-1|B01|111|160|6|1130.5|1|1980.0|measured;"
            "2026-06-01|SP|PK-2|B02|222|10|1|10.0|0|0.0|measured");

  const std::string bad = std::string(PRODUCT_HEADER) + "2026/06/02,1,A,Sponsored Products,PK-1,B01,2,1,1,1e11,0,0\n";
  EXPECT_EQ(error_of([&] { rd::read_ads_product_report(con, put("bad.csv", bad), log); }),
            "数字として読めません: '1e11'");
  // A bare 費用 does not say which cost it is, so the file is refused, and the message names the
  // preferred column with the accepted fallback. The count below shows that neither refused file
  // touched the two stored rows.
  const std::string no_cost = "日付,キャンペーンID,広告対象商品ID,広告対象商品SKU-Advertised product SKU,"
                              "インプレッション,クリック数,商品購入数,売上,費用\n";
  EXPECT_EQ(error_of([&] { rd::read_ads_product_report(con, put("nc.csv", no_cost), log); }),
            "列 配信費用（または 合計費用）が見つかりません");
  EXPECT_EQ(q("SELECT COUNT(*) FROM ads_product_daily"), "2");
}

constexpr std::string_view CAMPAIGN_HEADER =
    "日付,ポートフォリオID,ポートフォリオ名,広告プロダクト,キャンペーン名,キャンペーンID,"
    "インプレッション,クリック数,\"CTR, 合計\",配信費用,合計費用,売上,商品購入数\n";

TEST_F(Readers, CampaignReportSplitsByProductAndLeavesApiDisplayRows) {
  // The advertising API stored Display per product for campaign 9 on 06-02.
  con.exec("INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, cost, attribution) "
           "VALUES ('2026-06-02', 'SD', 'PK-1', 'B01', '9', 5, 'measured')");
  // 配信費用 and 合計費用 are both present, and the 999 in the second must not be used. Campaign 101 sums
  // to impressions 100 + 50 + 1 = 151 and cost 120 + 30 + 1 = 151. Portfolio -1 means none, so the
  // first real label, 55, is kept and the later 66 is ignored.
  const std::string text = std::string(CAMPAIGN_HEADER) +
                           "2026/06/01,-1,,Sponsored Products,c,=\"101\",100,3,1%,120,999,1980,1\n"
                           "2026/06/01,55,茶,Sponsored Products,c,=\"101\",50,2,1%,30,999,0,0\n"
                           "2026/06/01,66,別,Sponsored Products,c,=\"101\",1,1,1%,1,999,0,0\n"
                           "2026/06/01,,,Sponsored Brands,b,=\"201\",900,9,1%,450,999,4980,1\n"
                           "2026/06/01,,,Sponsored Display,d,=\"9\",40,1,1%,20,999,0,0\n"
                           "2026/06/02,,,Sponsored Display,d,=\"9\",40,1,1%,20,999,0,0\n"
                           "2026/06/02,,,Sponsored Television,t,=\"301\",1,1,1%,1,999,0,0\n";
  const rd::Taken t = rd::read_ads_campaign_report(con, put("c.csv", text), log);
  // One Sponsored Products row plus one Brands and one Display row. The Display row of June 2
  // gives way to the per-product row already stored for that day, since keeping both would count
  // the cost twice. The Television row is left out.
  EXPECT_EQ(t.rows, 3);
  EXPECT_EQ(t.message, "SP 1行・SB/SD 2行（広告APIで入れたSDがある日のSD 1行は使いませんでした）（配置などで割れた2行を合算）");
  EXPECT_EQ(q("SELECT biz_date, campaign_id, portfolio_id, portfolio_name, impressions, clicks, cost, purchases_7d, "
              "sales_7d FROM ads_daily"),
            "2026-06-01|101|55|茶|151|6|151.0|1|1980.0");
  // Brands and Display costs are known per campaign but not per product, so they are stored
  // without SKU and ASIN as unallocated. The measured Display row of June 2 keeps its cost of 5.
  EXPECT_EQ(q("SELECT biz_date, ad_product, seller_sku, asin, campaign_id, cost, attribution FROM ads_product_daily "
              "ORDER BY biz_date, ad_product, attribution"),
            "2026-06-01|SB|||201|450.0|unallocated;2026-06-01|SD|||9|20.0|unallocated;"
            "2026-06-02|SD|PK-1|B01|9|5.0|measured");
  EXPECT_EQ(store::setting(con, "ads_kinds_fetched"), "SB,SD");

  // A file without the portfolio columns keeps the stored labels; a short row stores nothing.
  const std::string plain = "日付,広告プロダクト,キャンペーンID,インプレッション,クリック数,商品購入数,売上,配信費用\n"
                            "2026/06/01,Sponsored Products,=\"101\",200,7,2,2980,160\n"
                            "2026/06/01,Sponsored Brands,=\"201\",5\n";
  // The new figures replace the stored ones: impressions become 200, not 151 + 200. The Brands row
  // ends after its impressions, so it is skipped and the earlier 450 stays.
  EXPECT_EQ(rd::read_ads_campaign_report(con, put("plain.csv", plain), log).message, "SP 1行（列が足りない1行は飛ばす）");
  EXPECT_EQ(q("SELECT biz_date, campaign_id, portfolio_id, portfolio_name, impressions, clicks, cost, purchases_7d, "
              "sales_7d FROM ads_daily"),
            "2026-06-01|101|55|茶|200|7|160.0|2|2980.0");
  EXPECT_EQ(q("SELECT cost FROM ads_product_daily WHERE ad_product = 'SB'"), "450.0");

  // One unreadable number, even on a row of a product that is left out, fails the file.
  const std::string bad = std::string(CAMPAIGN_HEADER) + "2026/06/03,,,Sponsored Television,t,1,1,1,1%,inf,0,0,0\n";
  // Here a number is checked before the product is judged, unlike in the product report above,
  // where a skipped Display row may hold "inf".
  EXPECT_EQ(error_of([&] { rd::read_ads_campaign_report(con, put("bad.csv", bad), log); }),
            "数字として読めません: 'inf'");
  // Only 合計費用: it is the cost, and the message says so.
  const std::string total = "日付,広告プロダクト,キャンペーンID,インプレッション,クリック数,商品購入数,売上,合計費用\n"
                            "2026/06/04,Sponsored Products,=\"101\",1,1,0,0,77\n";
  EXPECT_EQ(rd::read_ads_campaign_report(con, put("t.csv", total), log).message, "SP 1行（費用は「合計費用」の列）");
  // June 4 had no row before, so there is no label to keep and both portfolio columns stay NULL.
  EXPECT_EQ(q("SELECT portfolio_id IS NULL, portfolio_name IS NULL, cost FROM ads_daily WHERE biz_date = '2026-06-04'"),
            "1|1|77.0");
}

}  // namespace
