// Order lines on a real profile database: the cell readers and the number check, Subscribe & Save
// and Vine detection, the upsert rules of a second report, the exclusions this intake owns, the
// start rules of the order mark and the order-history repair plan.
#include "app/ingest/orders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/core/timez.hpp"
#include "app/platform/clock.hpp"
#include "tests/support/test_env.hpp"

namespace {

using store::testing::rows;
using ingest::OrderRow;
using namespace std::chrono_literals;

core::Instant at(const char* iso) { return core::parse_iso(iso)->utc; }

struct Db {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  std::string q(const std::string& sql) { return rows(con, sql); }
  void mark(const std::string& key, const std::string& value) {
    SQLite::Statement st(con, "INSERT OR REPLACE INTO fetch_state (key, last_fetched_on, updated_at) VALUES (?, ?, '')");
    st.bind(1, key);
    st.bind(2, value);
    st.exec();
  }
  void line(const std::string& order, const std::string& day, std::optional<int> sns = 0) {
    SQLite::Statement st(con,
                         "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, marketplace_id, sns) "
                         "VALUES (?, '1', 'SKU', ?, 'A1VC38T7YXB528', ?)");
    st.bind(1, order);
    st.bind(2, day);
    if (sns) st.bind(3, *sns);
    st.exec();
  }
};

OrderRow row(std::initializer_list<std::pair<const std::string, std::string>> changes) {
  OrderRow r{{"amazon-order-id", "503-0000001-0000001"},
             {"order-item-id", "10001"},
             {"sku", "SKU-A"},
             {"asin", "B000000001"},
             {"purchase-date", "2026-05-30T23:30:00+09:00"},
             {"quantity", "2"},
             {"item-price", "3000"},
             {"item-tax", "272"},
             {"shipping-price", "0"},
             {"item-promotion-discount", "-100"},
             {"order-status", "Shipped"},
             {"fulfillment-channel", "Amazon"},
             {"currency", "JPY"},
             {"product-name", "見本の品"},
             {"promotion-ids", ""},
             {"buyer-name", "山田太郎"},
             {"buyer-email", "taro@example.jp"},
             {"ship-postal-code", "100-0001"}};
  for (const auto& [k, v] : changes) {
    if (v == "<absent>") {
      r.erase(k);
    } else {
      r[k] = v;
    }
  }
  return r;
}

// The rows as a report's text (every row with the columns of the first).
std::string report_text(const std::vector<OrderRow>& report) {
  std::string text;
  for (const auto& [name, cell] : report[0]) text += (text.empty() ? "" : "\t") + name;
  for (const OrderRow& r : report) {
    text += '\n';
    bool first = true;
    for (const auto& [name, cell] : r) text += (std::exchange(first, false) ? "" : "\t") + cell;
  }
  return text + '\n';
}

TEST(OrderCells, NumbersReadLikeDecimalsAndPassTheCheck) {
  struct Case {
    std::optional<std::string_view> cell;
    double num;
    std::int64_t intg;
  } ok[] = {
      {"1280", 1280, 1280}, {" 12.5 ", 12.5, 12}, {"-2.9", -2.9, -2}, {"+3", 3, 3},     {"1e3", 1000, 1000},
      {"", 0, 0},           {std::nullopt, 0, 0}, {"abc", 0, 0},      {"1,000", 0, 0}, {"-0", 0, 0},
      {"1e-6", 1e-6, 0},    {"1e10", 1e10, 10000000000}, {"1e-400", 0, 0},
  };
  for (const auto& c : ok) {
    EXPECT_DOUBLE_EQ(ingest::num(c.cell), c.num) << c.cell.value_or("<absent>");
    EXPECT_EQ(ingest::intg(c.cell), c.intg) << c.cell.value_or("<absent>");
  }
  for (const char* bad : {"inf", "-inf", "nan", "Infinity", "1e400", "1e20", "1e-30"}) {
    try {
      ingest::num(std::string_view(bad));
      ADD_FAILURE() << bad;
    } catch (const core::UserError& e) {
      EXPECT_EQ(e.text(), std::string("数字として読めません: '") + bad + "'");
    }
    EXPECT_THROW(ingest::intg(std::string_view(bad)), core::UserError) << bad;
  }
}

TEST(OrderCells, SubscribeAndSaveAndVineMarks) {
  struct Case {
    const char* ids;
    int sns;
    std::optional<std::string> vine;
  } cases[] = {
      {"", 0, std::nullopt},
      {"Subscribe & Save 5%", 1, std::nullopt},
      {"JP Core Free Shipping, SubscribeAndSave-ABC", 1, std::nullopt},
      {"vine.enrollment.1a2b3c4d-5e6f-7a8b-9c0d-112233445566-JP", 0, "vine.enrollment.1a2b3c4d"},
      {"Free Shipping; VINE.enrollment.AABBCCDD-0000-1111-2222-333344445555", 0, "VINE.enrollment.AABBCCDD"},
      {"  vine.  ", 0, "vine"},
      {"vine.-x", 0, "vine"},
      {"xvine.enrollment.1", 0, std::nullopt},
      {"vine,Subscribe&Save", 1, std::nullopt},  // "vine" without the dot is no Vine mark
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ingest::is_sns(c.ids), c.sns) << c.ids;
    EXPECT_EQ(ingest::vine_reason(c.ids), c.vine) << c.ids;
  }
}

TEST(OrderLines, SecondReportReplacesWhatAmazonCorrectsAndKeepsTheRest) {
  struct Column {
    const char* name;
    const char* after_first;
    const char* after_second;
  } columns[] = {
      {"seller_sku", "SKU-A", "SKU-A"},
      {"purchased_at_utc", "2026-05-30T23:30:00+09:00", "2026-05-30T23:30:00+09:00"},
      {"marketplace_id", "A1VC38T7YXB528", "A1VC38T7YXB528"},
      {"currency", "JPY", "JPY"},
      {"biz_date", "2026-05-30", "2026-05-31"},
      {"quantity", "2", "1"},
      {"item_price", "3000.0", "1500.0"},
      {"item_tax", "272.0", "136.0"},
      {"shipping_price", "0.0", "350.0"},
      {"promotion_discount", "-100.0", "0.0"},
      {"order_status", "Pending", "Shipped"},
      {"fulfillment_channel", "NULL", "Amazon"},
      {"asin", "NULL", "B000000002"},
      {"product_name", "見本の品", "新しい名前"},
      {"raw_id", "NULL", "7"},
      {"promotion_ids", "Subscribe & Save", "Subscribe & Save"},  // a report without the column keeps them
      {"sns", "1", "1"},
  };
  Db db;
  auto first = ingest::store_rows(db.con, {row({{"fulfillment-channel", ""}, {"asin", ""}, {"order-status", "Pending"},
                                                 {"promotion-ids", "Subscribe & Save"}})},
                                  "A1VC38T7YXB528", std::nullopt);
  EXPECT_EQ(first.stored, 1);
  EXPECT_EQ(first.pii, 3);
  for (const auto& c : columns) EXPECT_EQ(db.q(std::string("SELECT ") + c.name + " FROM order_line"), c.after_first) << c.name;

  db.con.exec("INSERT INTO raw_report (raw_id, source, report_type, fetched_at, content_sha256) VALUES (7, 'sp_api', 'T', '', 'h')");
  auto second = ingest::store_rows(db.con,
                                   {row({{"sku", "SKU-CHANGED"},
                                         {"purchase-date", "2026-05-31T01:00:00+09:00"},
                                         {"quantity", "1"},
                                         {"item-price", "1500"},
                                         {"item-tax", "136"},
                                         {"shipping-price", "350"},
                                         {"item-promotion-discount", "0"},
                                         {"order-status", "Shipped"},
                                         {"asin", " B000000002 "},
                                         {"currency", "USD"},
                                         {"product-name", "新しい名前"},
                                         {"promotion-ids", "<absent>"},
                                         {"buyer-name", "<absent>"}})},
                                   "OTHER_MARKET", 7);
  EXPECT_EQ(second.stored, 1);
  EXPECT_EQ(second.pii, 2);
  for (const auto& c : columns) EXPECT_EQ(db.q(std::string("SELECT ") + c.name + " FROM order_line"), c.after_second) << c.name;
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM order_line"), "1");

  // A report with the column replaces ids and flag, even with an empty cell.
  ingest::store_rows(db.con, {row({{"promotion-ids", " "}})}, "A1VC38T7YXB528", 7);
  EXPECT_EQ(db.q("SELECT quote(promotion_ids), sns FROM order_line"), "NULL|0");
}

TEST(OrderLines, RowsWithoutKeysOrReadableDateAreSkippedAndCellsAreCut) {
  Db db;
  std::string long_name;
  for (int i = 0; i < 130; ++i) long_name += "名";
  auto out = ingest::store_rows(db.con,
                                {row({{"amazon-order-id", " "}}), row({{"sku", ""}}),
                                 row({{"purchase-date", "yesterday"}}),
                                 row({{"amazon-order-id", " 503-9 "}, {"product-name", long_name},
                                      {"promotion-ids", std::string(600, 'p')}, {"currency", " "},
                                      {"quantity", "x"}})},
                                "A1VC38T7YXB528", std::nullopt);
  EXPECT_EQ(out.stored, 1);
  EXPECT_EQ(db.q("SELECT amazon_order_id, length(product_name), length(promotion_ids), currency, quantity FROM order_line"),
            "503-9|120|500|JPY|0");
}

TEST(OrderLines, ABadNumberWritesNothingOfTheBatch) {
  Db db;
  try {
    ingest::store_rows(db.con, {row({}), row({{"order-item-id", "10002"}, {"item-price", "inf"}})}, "A1VC38T7YXB528",
                       std::nullopt);
    FAIL();
  } catch (const core::UserError& e) {
    EXPECT_EQ(e.text(), "数字として読めません: 'inf'");
  }
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM order_line"), "0");
}

TEST(OrderLines, VineExclusionsFollowThePromotionIds) {
  Db db;
  const std::string vine = "vine.enrollment.1a2b3c4d-5e6f-7a8b-9c0d-112233445566";
  db.con.exec("INSERT INTO excluded_order VALUES ('503-S', '1', 'full_refund', 'SKU=S 売上100が全額戻し', 100, 'x')");
  ingest::store_rows(db.con,
                     {row({{"promotion-ids", vine}}),
                      row({{"amazon-order-id", "503-S"}, {"order-item-id", "1"}, {"promotion-ids", ""}})},
                     "A1VC38T7YXB528", std::nullopt);
  EXPECT_EQ(db.q("SELECT amazon_order_id, reason, detail, amount FROM excluded_order ORDER BY 1"),
            "503-0000001-0000001|vine.enrollment.1a2b3c4d|注文レポートの Vine の印|3000.0;"
            "503-S|full_refund|SKU=S 売上100が全額戻し|100.0");

  // A report without promotion ids leaves the exclusions alone; one whose ids lost the mark
  // removes only the exclusion this intake made.
  ingest::store_rows(db.con, {row({{"promotion-ids", "<absent>"}})}, "A1VC38T7YXB528", std::nullopt);
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM excluded_order"), "2");
  ingest::store_rows(db.con,
                     {row({{"promotion-ids", "Free Shipping"}}),
                      row({{"amazon-order-id", "503-S"}, {"order-item-id", "1"}, {"promotion-ids", "x"}})},
                     "A1VC38T7YXB528", std::nullopt);
  EXPECT_EQ(db.q("SELECT amazon_order_id, reason FROM excluded_order"), "503-S|full_refund");

  // A line listed twice in one report, first with the mark and then without: the later one stands.
  ingest::store_rows(db.con, {row({{"promotion-ids", vine}}), row({{"promotion-ids", "Free Shipping"}})},
                     "A1VC38T7YXB528", std::nullopt);
  EXPECT_EQ(db.q("SELECT amazon_order_id, reason FROM excluded_order"), "503-S|full_refund");
}

// Lines go to the database many to a statement: a report whose lines repeat earlier ones (in the
// same statement's worth and across the edge of one), with Vine marks coming and going, stores
// exactly what the same lines store taken one report of one line at a time.
TEST(OrderLines, ManyLinesAStatementStoreWhatOneAtATimeStores) {
  const std::string vine = "vine.enrollment.1a2b3c4d-5e6f-7a8b-9c0d-112233445566";
  std::vector<OrderRow> report;
  for (int i = 0; i < 300; ++i) {
    // Every seventh line repeats the line five back (same statement), every thirteenth the one
    // seventy back (an earlier statement), with another quantity and the Vine mark flipped.
    const int id = i % 7 == 6 ? i - 5 : i % 13 == 12 ? i - 70 : i;
    const bool marked = (i / 3) % 2 == 0;
    report.push_back(row({{"amazon-order-id", "503-0000001-" + std::to_string(1'000'000 + std::max(id, 0))},
                          {"sku", "SKU-" + std::to_string(i % 11)},
                          {"quantity", std::to_string(1 + i % 4)},
                          {"item-price", std::to_string(100 * i)},
                          {"purchase-date", "2026-05-30T23:" + std::to_string(10 + i % 50) + ":00+09:00"},
                          {"promotion-ids", marked ? vine : (i % 5 ? "Free Shipping" : "<absent>")}}));
  }
  Db together, apart;
  EXPECT_EQ(ingest::store_rows(together.con, report, "A1VC38T7YXB528", std::nullopt).stored, 300);
  for (const OrderRow& r : report) ingest::store_rows(apart.con, {r}, "A1VC38T7YXB528", std::nullopt);
  for (const char* sql : {"SELECT * FROM order_line ORDER BY order_line_id",
                          "SELECT amazon_order_id, order_item_id, reason, detail, amount FROM excluded_order ORDER BY 1, 2"}) {
    const std::string want = apart.q(sql);
    EXPECT_EQ(together.q(sql), want) << sql;
    EXPECT_GT(want.size(), 1000u) << sql;
  }
}

// A report's text goes through the stage, which upserts in SKU order into a table whose indexes
// stay and as the lines came into one whose secondary indexes are dropped: lines that repeat an
// order item under another SKU and date, within a stage's worth and across a drain, store what
// the lines store taken one at a time, in file order, on either path.
TEST(OrderLines, StagedLinesStoreWhatOneAtATimeStores) {
  const std::string vine = "vine.enrollment.1a2b3c4d-5e6f-7a8b-9c0d-112233445566";
  std::vector<OrderRow> report;
  for (int i = 0; i < 400; ++i) {
    const int id = i % 7 == 6 ? i - 5 : i % 13 == 12 ? i - 70 : i;
    report.push_back(row({{"amazon-order-id", "503-0000001-" + std::to_string(1'000'000 + std::max(id, 0))},
                          {"sku", "SKU-" + std::to_string((400 - i) % 11)},
                          {"quantity", std::to_string(1 + i % 4)},
                          {"order-status", i % 3 ? "Shipped" : "Pending"},
                          {"purchase-date", "2026-05-" + std::to_string(10 + i % 20) + "T23:10:00+09:00"},
                          {"promotion-ids", (i / 3) % 2 == 0 ? vine : "Free Shipping"}}));
  }
  const std::string text = report_text(report);
  const char* const stored = "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, marketplace_id) "
                             "VALUES ('503-0000001-1000003', '10001', 'SKU-OLD', '2026-04-01', 'A1VC38T7YXB528')";
  const std::string indexes = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'order_line'";

  Db apart;
  apart.con.exec(stored);
  for (const OrderRow& r : report) ingest::store_rows(apart.con, {r}, "A1VC38T7YXB528", std::nullopt);
  struct Path {
    const char* name;
    std::size_t defer_from;  // the least lines of a block that drops the indexes
  } paths[] = {{"indexes kept", std::size_t(1) << 40}, {"indexes dropped", 1}};
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    Db staged;
    staged.con.exec(stored);
    const sorimo_test::ScopedValue<std::size_t> defer(ingest::BULK_DEFER_FROM, path.defer_from);
    EXPECT_EQ(ingest::write_report_lines(staged.con, text, "A1VC38T7YXB528", std::nullopt, report.size()).stored, 400);
    for (const char* sql : {"SELECT amazon_order_id, order_item_id, seller_sku, asin, biz_date, purchased_at_utc, quantity, "
                            "item_price, order_status, promotion_ids, sns FROM order_line ORDER BY 1, 2",
                            "SELECT amazon_order_id, order_item_id, reason, detail, amount FROM excluded_order ORDER BY 1, 2"}) {
      const std::string want = apart.q(sql);
      EXPECT_EQ(staged.q(sql), want) << sql;
      EXPECT_GT(want.size(), 1000u) << sql;
    }
    EXPECT_EQ(staged.q(indexes), apart.q(indexes));
    EXPECT_EQ(staged.q("SELECT COUNT(*) FROM temp.sqlite_master"), "0");
  }
}

// A bulk block suspends order_line's row triggers and writes their effect once: whether it drops
// the indexes or stages its lines, the kept tables end as the triggers keep them for the same
// lines written in a small block, overwritten lines' old SKU-months and sums included; a block
// that fails leaves them and the triggers as they were.
TEST(OrderLines, BulkBlocksKeepWhatTheRowTriggersKeep) {
  auto line = [](const std::string& order, const std::string& sku, const std::string& day,
                 std::initializer_list<std::pair<const std::string, std::string>> more = {}) {
    OrderRow r = row({{"amazon-order-id", "503-0000001-" + order},
                      {"sku", sku},
                      {"purchase-date", day + "T12:00:00+09:00"},
                      {"item-price", std::to_string(100 * order.size() + 7 * std::stoi(order))}});
    for (const auto& [k, v] : more) r[k] = v;
    return r;
  };
  // SKU-M has a `sku` row; SKU-U1, SKU-U2 and SKU-U3 have none.
  const std::vector<OrderRow> stored{
      line("1", "SKU-U1", "2026-04-10"),
      line("2", "SKU-U1", "2026-04-20"),
      line("3", "SKU-M", "2026-04-15"),
      line("4", "SKU-U2", "2026-05-05", {{"order-status", "Cancelled"}}),
      line("5", "SKU-M", "2026-05-06", {{"order-status", "Pending"}, {"asin", ""}}),
      line("6", "SKU-U2", "2026-05-07"),
      line("7", "SKU-U1", "2026-03-31"),
      line("8", "SKU-U2", "2026-03-30", {{"product-name", "黒い品"}}),
  };
  const std::vector<OrderRow> report{
      line("1", "SKU-U1", "2026-05-02"),                                    // April to May
      line("2", "SKU-U1", "2026-04-20", {{"order-status", "Cancelled"}}),   // counted to cancelled
      line("3", "SKU-M", "2026-06-01", {{"item-price", "1600"}}),           // mapped, April to June
      line("4", "SKU-U2", "2026-05-05", {{"product-name", "別の名前"}}),    // cancelled to counted
      line("5", "SKU-U3", "2026-05-06"),  // the stored SKU-M stays; ASIN and status come
      line("6", "SKU-U2", "2026-05-07"),                                    // unchanged
      line("7", "SKU-U1", "2026-03-31", {{"item-tax", "50"}}),              // tax alone
      line("8", "SKU-U2", "2026-03-30", {{"product-name", "あ"}, {"quantity", "5"}}),  // the largest name goes
      line("20", "SKU-U3", "2026-06-01"),
      line("21", "SKU-U1", "2026-06-02", {{"product-name", ""}}),
      line("22", "SKU-M", "2026-06-03"),
      line("23", "SKU-U3", "2026-07-01", {{"order-status", "Cancelled"}}),
      line("20", "SKU-U3", "2026-07-02", {{"quantity", "3"}}),  // again in the same report: June to July
      line("24", "SKU-U2", "2026-05-31"),
  };
  const std::string text = report_text(report);
  std::vector<OrderRow> refused = report;
  refused.back()["item-price"] = "1e400";
  const std::string bad = report_text(refused);

  const char* const kept[] = {
      "SELECT * FROM unmapped_line_total ORDER BY 1, 2, 3",
      "SELECT * FROM tax_month_stale ORDER BY 1, 2",
      "SELECT n, upto, n = (SELECT COUNT(*) FROM order_line) FROM kept_row_count WHERE table_name = 'order_line'",
      ("SELECT amazon_order_id, order_item_id, seller_sku, asin, biz_date, quantity, item_price, item_tax, "
       "order_status, product_name FROM order_line ORDER BY 1, 2"),
  };
  const std::string triggers_sql =
      "SELECT group_concat(name || ':' || sql, ';') FROM (SELECT name, sql FROM sqlite_master "
      "WHERE type = 'trigger' AND tbl_name = 'order_line' ORDER BY name)";
  // Triggers made again follow every other object of the schema.
  const std::string last_made =
      "SELECT group_concat(name, ',') FROM "
      "(SELECT name FROM (SELECT name FROM sqlite_master ORDER BY rowid DESC LIMIT 6) ORDER BY name)";
  // The table's stamp and that of the lines' SKUs, days and statuses, each drawn apart.
  const std::string stamp = "SELECT stamp FROM data_change WHERE table_name = 'order_line'";
  const std::string sold_stamp = "SELECT stamp FROM data_change WHERE table_name = 'order_line:sold'";

  struct Path {
    const char* name;
    std::size_t defer_from;  // the least lines of a block that drops the indexes
  } paths[] = {{"indexes dropped", 1}, {"indexes kept, lines staged", std::size_t(1) << 40}};
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    Db bulk, apart;
    for (Db* db : {&bulk, &apart}) {
      db->con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'P', 'P');"
                   "INSERT INTO sku (product_id, seller_sku, asin) VALUES (1, 'SKU-M', 'B0M')");
      ingest::store_rows(db->con, stored, "A1VC38T7YXB528", std::nullopt);
      db->con.exec("DELETE FROM tax_month_stale");  // so that only the report's marks show
    }
    const std::string triggers = bulk.q(triggers_sql), stamp_before = bulk.q(stamp), sold_before = bulk.q(sold_stamp);
    std::vector<std::string> before;
    for (const char* sql : kept) before.push_back(bulk.q(sql));

    {
      const sorimo_test::ScopedValue<std::size_t> defer(ingest::BULK_DEFER_FROM, path.defer_from),
          suspend(ingest::BULK_TRIGGERS_FROM, 1);
      EXPECT_THROW(ingest::write_report_lines(bulk.con, bad, "A1VC38T7YXB528", std::nullopt, report.size()),
                   core::UserError);
      for (std::size_t i = 0; i < std::size(kept); ++i) EXPECT_EQ(bulk.q(kept[i]), before[i]) << kept[i];
      EXPECT_EQ(bulk.q(stamp), stamp_before);
      EXPECT_EQ(bulk.q(sold_stamp), sold_before);
      EXPECT_EQ(bulk.q(triggers_sql), triggers);

      EXPECT_EQ(ingest::write_report_lines(bulk.con, text, "A1VC38T7YXB528", std::nullopt, report.size()).stored,
                14);
      EXPECT_EQ(bulk.q(last_made),
                "data_change_order_line_insert,data_change_order_line_update,tr_ol_tax_insert,tr_ol_tax_update,"
                "tr_ol_unmapped_insert,tr_ol_unmapped_update");
    }
    ingest::write_report_lines(apart.con, text, "A1VC38T7YXB528", std::nullopt, report.size());
    EXPECT_NE(apart.q(last_made), bulk.q(last_made));  // the small block kept its triggers

    for (const char* sql : kept) EXPECT_EQ(bulk.q(sql), apart.q(sql)) << sql;
    EXPECT_EQ(bulk.q(triggers_sql), triggers);
    EXPECT_NE(bulk.q(stamp), stamp_before);
    EXPECT_NE(bulk.q(sold_stamp), sold_before);
    EXPECT_EQ(bulk.q("SELECT COUNT(*) FROM temp.sqlite_master"), "0");
    // The marks hold both months of a moved line and the stored SKU of a line whose report names
    // another; the sums are those of the lines.
    EXPECT_EQ(bulk.q("SELECT group_concat(seller_sku || ' ' || ym, ',') FROM tax_month_stale"),
              "SKU-M 2026-04,SKU-M 2026-05,SKU-M 2026-06,SKU-U1 2026-03,SKU-U1 2026-04,SKU-U1 2026-05,"
              "SKU-U1 2026-06,SKU-U2 2026-05,SKU-U3 2026-06,SKU-U3 2026-07");
    EXPECT_EQ(bulk.q(kept[0]),
              bulk.q("SELECT seller_sku, COALESCE(asin, ''), COALESCE(order_status, '') <> 'Cancelled', COUNT(*), "
                     "SUM(quantity), TOTAL(item_price), MAX(biz_date), MAX(product_name) FROM order_line "
                     "WHERE seller_sku NOT IN (SELECT seller_sku FROM sku) GROUP BY 1, 2, 3 ORDER BY 1, 2, 3"));
  }
}

TEST(OrderMark, StartRules) {
  const core::Instant end = at("2026-06-06T11:50:00Z");
  struct Case {
    std::optional<std::string> mark;
    bool partial;
    const char* start;
    const char* reason;
  } cases[] = {
      {std::nullopt, true, "2026-03-03T11:50:00+00:00", "初回のため 95日分"},
      {std::nullopt, false, "2026-03-03T11:50:00+00:00", "初回のため 95日分"},
      {"2026-05-30", true, "2026-05-28T15:00:00+00:00", "前回の記録が日付だけのため、前日の0時から"},
      {"2026-05-30", false, "2026-05-09T11:50:00+00:00", "取りこぼしを埋めるため 28日分を取り直し"},
      {"2026-05-30T05:00:00+00:00", true, "2026-05-30T03:00:00+00:00", "前回の続きから（2時間重ねて）"},
      {"2026-05-30T05:00:00+00:00", false, "2026-05-09T11:50:00+00:00", "直近 28日を取り直し（保留中の注文の変化を入れる）"},
      {"2026-06-06T09:00:00", false, "2026-05-09T11:50:00+00:00", "直近 28日を取り直し（保留中の注文の変化を入れる）"},
      {"2026-04-01T00:00:00+00:00", false, "2026-03-31T22:00:00+00:00", "直近 28日を取り直し（保留中の注文の変化を入れる）"},
  };
  for (const auto& c : cases) {
    Db db;
    if (c.mark) db.mark("order", *c.mark);
    auto s = ingest::fetch_start(db.con, end, c.partial);
    EXPECT_EQ(core::iso_utc(s.start), c.start) << c.mark.value_or("-") << " " << c.partial;
    EXPECT_EQ(s.reason, c.reason) << c.mark.value_or("-") << " " << c.partial;
  }
  Db bad;
  bad.mark("order", "yesterday");
  EXPECT_THROW(ingest::fetch_start(bad.con, end, true), core::UserError);
  EXPECT_THROW(ingest::resume_point(bad.con), core::UserError);
  EXPECT_EQ(ingest::taken_upto(bad.con), std::nullopt);
}

TEST(OrderMark, TakenUptoIsTheLaterOfLinesAndMark) {
  struct Case {
    std::optional<std::string> mark;
    std::optional<std::string> line_day;
    std::optional<std::string> upto;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "2026-05-20", "2026-05-20"},
      {"2026-05-30", "2026-05-20", "2026-05-30"},
      {"2026-05-30T16:00:00+00:00", "2026-05-20", "2026-05-31"},  // the mark's Japan day
      {"2026-05-01T00:00:00+00:00", "2026-05-20", "2026-05-20"},
      {"garbage", "2026-05-20", "2026-05-20"},
  };
  for (const auto& c : cases) {
    Db db;
    if (c.mark) db.mark("order", *c.mark);
    if (c.line_day) db.line("503-1", *c.line_day);
    EXPECT_EQ(ingest::taken_upto(db.con), c.upto) << c.mark.value_or("-");
  }
}

TEST(OrderHistory, PlanReachesBackToTheDayBeforeTheFirstOrder) {
  const core::Instant now = at("2026-06-30T12:00:00Z");
  Db db;
  EXPECT_EQ(ingest::hist_state(db.con), std::nullopt);
  EXPECT_FALSE(ingest::hist_started(db.con));
  // No order at all: 720 days back, three chunks per run.
  EXPECT_EQ(core::iso_utc(ingest::hist_edge(db.con, now)), "2024-07-10T12:00:00+00:00");
  auto plan = ingest::hist_plan(db.con, now);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(core::iso_utc(plan[0].end), "2026-06-02T14:00:00+00:00");
  EXPECT_EQ(plan[0].start, plan[0].end - 28 * 24h);
  EXPECT_EQ(plan[1].end, plan[0].start);
  EXPECT_EQ(ingest::hist_chunks(plan[0].end, now - 720 * 24h).size(), 25u);  // 692 days less two hours

  // The first order 40 days ago: one chunk, down to 00:00 Japan time of the day before it.
  db.line("503-1", "2026-05-21");
  EXPECT_EQ(core::iso_utc(ingest::hist_edge(db.con, now)), "2026-05-19T15:00:00+00:00");
  plan = ingest::hist_plan(db.con, now);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(core::iso_utc(plan[0].start), "2026-05-19T15:00:00+00:00");
  EXPECT_TRUE(ingest::hist_due(db.con, now));

  // The mark moves the top; "done" ends it; only the last 28 days of orders: nothing due.
  ingest::set_hist(db.con, " 2026-05-25T00:00:00+00:00 ");
  EXPECT_TRUE(ingest::hist_started(db.con));
  EXPECT_EQ(core::iso_utc(ingest::hist_plan(db.con, now)[0].end), "2026-05-25T00:00:00+00:00");
  ingest::set_hist(db.con, "done");
  EXPECT_TRUE(ingest::hist_plan(db.con, now).empty());
  EXPECT_FALSE(ingest::hist_started(db.con));
  Db recent;
  recent.line("503-2", "2026-06-10");
  EXPECT_FALSE(ingest::hist_due(recent.con, now));
}

TEST(OrderHistory, FillUnknownSetsOnlyUnknownLinesFromTheDay) {
  Db db;
  auto none = ingest::fill_unknown(db.con, "2026-01-01");
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.first, std::nullopt);
  EXPECT_EQ(none.last, std::nullopt);
  db.line("503-1", "2025-12-31", std::nullopt);
  db.line("503-2", "2026-01-05", std::nullopt);
  db.line("503-3", "2026-02-01", std::nullopt);
  db.line("503-4", "2026-03-01", 1);
  auto out = ingest::fill_unknown(db.con, "2026-01-01");
  EXPECT_EQ(out.count, 2);
  EXPECT_EQ(out.first, "2026-01-05");
  EXPECT_EQ(out.last, "2026-02-01");
  EXPECT_EQ(db.q("SELECT amazon_order_id, quote(sns) FROM order_line ORDER BY 1"), "503-1|NULL;503-2|0;503-3|0;503-4|1");
}

}  // namespace
