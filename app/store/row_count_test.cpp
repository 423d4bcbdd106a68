#include "app/store/row_count.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

#include "app/store/schema.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

using store::testing::TempDb;

void add_lines(SQLite::Database& db, int from, int to) {
  SQLite::Statement q(db, "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, marketplace_id) "
                          "VALUES (?, 'i', 'A', '2024-01-01', 'm')");
  for (int i = from; i <= to; ++i) {
    q.bind(1, "o" + std::to_string(i));
    q.exec();
    q.reset();
  }
}

// Every way the lines change, each followed by the count against COUNT(*): lines added and taken
// in, lines added and not yet taken in, a line from the middle and the top deleted (the next
// line then takes the top's id again), a line moved to another id, and every line deleted.
TEST(RowCount, TheKeptCountIsTheNumberOfLines) {
  TempDb tmp;
  auto db = tmp.open();
  store::migrate_to(*db, store::SCHEMA_VERSION);
  auto same = [&](const char* what) {
    EXPECT_EQ(store::order_line_count(*db), db->execAndGet("SELECT COUNT(*) FROM order_line").getInt64()) << what;
  };
  same("empty");
  add_lines(*db, 1, 5);
  same("five lines not taken in");
  store::keep_order_line_count(*db);
  EXPECT_EQ(db->execAndGet("SELECT n || '|' || upto FROM kept_row_count WHERE table_name = 'order_line'").getString(),
            "5|5");
  add_lines(*db, 6, 8);
  same("three more not taken in");
  store::keep_order_line_count(*db);
  same("taken in");
  db->exec("DELETE FROM order_line WHERE order_line_id = 3");
  same("a middle line deleted");
  db->exec("DELETE FROM order_line WHERE order_line_id IN (7, 8)");
  same("the top lines deleted");
  add_lines(*db, 9, 10);  // ids 7 and 8 again
  same("lines on the ids of deleted ones");
  store::keep_order_line_count(*db);
  db->exec("UPDATE order_line SET order_line_id = 100 WHERE order_line_id = 1");
  same("a line moved above the kept id");
  store::keep_order_line_count(*db);
  db->exec("UPDATE order_line SET order_line_id = 3 WHERE order_line_id = 100");
  same("a line moved back below it");
  EXPECT_EQ(store::order_line_count(*db), 7);
  db->exec("DELETE FROM order_line");
  same("every line deleted");
  add_lines(*db, 11, 11);
  same("a line into the empty table");
}

// A database without the kept count (read-only, of an older version) is counted.
TEST(RowCount, AnOlderDatabaseIsCounted) {
  TempDb tmp;
  auto db = tmp.open();
  store::migrate_to(*db, 59);
  add_lines(*db, 1, 3);
  store::keep_order_line_count(*db);
  EXPECT_EQ(store::order_line_count(*db), 3);
}

}  // namespace
