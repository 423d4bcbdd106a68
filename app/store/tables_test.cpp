/*
 * Compares the constants of the table index with databases that the real migrations build. One
 * test replays the migrations version by version to learn when each table appears, and another
 * prepares the work tables twice and looks at them from a second connection. The integrity tests
 * plant rows with raw SQL and read the outcome of check_integrity, whose results come in the order
 * of INTEGRITY_CHECKS, so a planted fault must raise its own count and leave the other six
 * unchanged.
 */
#include "app/store/tables.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/store/db.hpp"
#include "app/store/schema.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

using store::migrate_to;
using store::testing::rows;
using store::testing::TempDb;

// Lists the tables of the main database without SQLite's internal ones. The underscore is a
// wildcard in LIKE and is therefore escaped; otherwise a name such as "sqlitex" would be left out
// too. Temporary tables do not appear, as SQLite keeps them in sqlite_temp_master.
std::set<std::string> tables_now(SQLite::Database& db) {
  std::set<std::string> out;
  SQLite::Statement q(db,
                      "SELECT name FROM sqlite_master WHERE type = 'table' "
                      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  while (q.executeStep()) out.insert(q.getColumn(0).getString());
  return out;
}

// The index names exactly the tables of a new database, each with the version that created it.
TEST(Tables, IndexMatchesTheMigrations) {
  TempDb tmp;
  auto db = tmp.open();
  // schema_version is entered beforehand with 0. The loop first looks after version 1 and would
  // otherwise record 1 for it.
  std::map<std::string, int> first_seen{{"schema_version", 0}};
  for (int v = 1; v <= store::SCHEMA_VERSION; ++v) {
    // Going up one version at a time is what ties a table to its migration; a single jump to the
    // last version would show only the final set.
    migrate_to(*db, v);
    // emplace leaves an existing entry alone, so the number stays that of the first appearance
    // even when the table is seen again after each later version.
    for (const auto& t : tables_now(*db)) first_seen.emplace(t, v);
  }
  const auto final_tables = tables_now(*db);
  std::set<std::string> indexed;
  for (const auto& t : store::TABLES()) {
    SCOPED_TRACE(std::string(t.name));
    indexed.emplace(t.name);
    EXPECT_TRUE(final_tables.count(std::string(t.name)));
    EXPECT_EQ(first_seen[std::string(t.name)], t.version);
    // Compares addresses, so a second entry with the same name fails here: the lookup would return
    // the first one.
    EXPECT_EQ(store::find_table(t.name), &t);
  }
  // The loop finds entries without a table; this also finds tables without an entry.
  EXPECT_EQ(indexed, final_tables);
  EXPECT_EQ(indexed.size(), store::TABLES().size());  // no name twice
  EXPECT_EQ(store::find_table("freee_map"), nullptr);
  EXPECT_EQ(first_seen["freee_map"], 31);  // created and dropped again
}

TEST(Tables, WorkTablesAreConnectionLocalAndEmptiedBeforeUse) {
  TempDb tmp;
  auto db = tmp.open();
  migrate_to(*db, store::SCHEMA_VERSION);
  for (const auto& t : store::TEMP_TABLES()) {
    SCOPED_TRACE(std::string(t.name));
    const std::string name(store::prepare_temp_table(*db, t.id));
    EXPECT_EQ(name, t.name);
    // _live has two columns, the other work tables a single text column.
    const std::string one = t.id == store::TempTable::live ? "('2024-01-01', 1)" : "('x')";
    db->exec("INSERT INTO " + name + " VALUES " + one);
    EXPECT_EQ(rows(*db, "SELECT count(*) FROM " + name), "1");
    store::prepare_temp_table(*db, t.id);  // again on the same connection: empty, still there
    EXPECT_EQ(rows(*db, "SELECT count(*) FROM " + name), "0");
    // sqlite_master covers the main database only, so 0 means that the work table was not created
    // in the file.
    EXPECT_EQ(rows(*db, "SELECT count(*) FROM sqlite_master WHERE name = '" + name + "'"), "0");
    // A second connection to the same file must not see the table.
    auto other = tmp.open();
    EXPECT_FALSE(other->tableExists(name));
  }
  // The loop has prepared all three tables on this connection. The two with a text primary key
  // have automatic indexes, whose sql is NULL; the condition drops those and leaves the one that
  // the DDL names.
  EXPECT_EQ(rows(*db, "SELECT name FROM sqlite_temp_master WHERE type = 'index' AND sql IS NOT NULL"),
            "_live_ix");
}

// Reduces the results to one number per check, in check order, so that a case can compare all
// seven at once.
std::vector<std::int64_t> counts(SQLite::Database& db) {
  std::vector<std::int64_t> out;
  for (const auto& r : store::check_integrity(db)) out.push_back(r.violations);
  return out;
}

TEST(Tables, IntegrityChecksOnANewDatabase) {
  TempDb tmp;
  auto db = tmp.open();
  migrate_to(*db, store::SCHEMA_VERSION);
  const auto results = store::check_integrity(*db);
  const std::vector<std::string> names{
      "単価履歴の区間が重なっている",
      "原価履歴の区間が重なっている",
      "商品に紐づかないSKU",
      "入数が0以下のSKU",
      "配送方法に見たことのない値が入っている",
      "自己配送の実績があるのに自己配送料が未入力のSKU",
      "締めた月に未凍結の指標がある",
  };
  // Stops the test on a wrong size, because the loop below reads both lists by the index of names.
  ASSERT_EQ(results.size(), names.size());
  ASSERT_EQ(store::INTEGRITY_CHECKS().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(results[i].description, names[i]);
    EXPECT_EQ(store::INTEGRITY_CHECKS()[i].name, names[i]);
    EXPECT_EQ(results[i].violations, 0);
    EXPECT_TRUE(results[i].sample.empty());
  }
}

// Each case plants rows on a new database and expects the counts of the seven checks.
TEST(Tables, IntegrityChecksFindWhatWasPlanted) {
  // SKU A has id 1 and B has id 2. X, used in several cases, is left out on purpose: its order
  // lines count for the channel check but not for the freight check, which starts from the sku
  // table.
  const char* base =
      "INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'G1');"
      "INSERT INTO sku (sku_id, product_id, seller_sku) VALUES (1, 1, 'A'), (2, 1, 'B');";
  // from is quoted here, but to is pasted as SQL, so the caller writes NULL, '' or a date with its
  // own quotes.
  auto price = [](const char* from, const char* to) {
    return std::string("INSERT INTO price_history (sku_id, valid_from, valid_to, "
                       "list_price_incl_tax, source, created_at) VALUES (1, '") +
           from + "', " + to + ", 100, 'manual', 't');";
  };
  // to and mfn are pasted as SQL, as above. A freight of "0" is an entered value, "NULL" would be
  // a missing one.
  auto cost = [](int sku, const char* from, const char* to, const char* mfn) {
    return "INSERT INTO cost_profile (sku_id, valid_from, valid_to, source, created_at, "
           "shipping_mfn) VALUES (" +
           std::to_string(sku) + ", '" + from + "', " + to + ", 'manual', 't', " + mfn + ");";
  };
  auto line = [](const char* sku, const char* channel, const char* status) {
    // The counter runs on through all cases and gives every line its own order id (o1, o2, ...),
    // as the item id is always 'i'.
    static int n = 0;
    return "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, "
           "marketplace_id, fulfillment_channel, order_status) VALUES ('o" +
           std::to_string(++n) + "', 'i', '" + sku + "', '2024-01-01', 'm', " + channel + ", " +
           status + ");";
  };
  struct Case {
    std::string what;
    std::string plant;
    std::vector<std::int64_t> want;
  };
  // In the unknown words, 'fba' stands twice but is selected once, and 'AmazonJP' lacks the hyphen
  // of the accepted prefix: with 'DEFAULT' that makes 3. In the self-shipped case A has no cost
  // row, and B's freight of 500 belongs to a row that ended on 2024-02-01, so both are found. Of
  // the overlapping costs only the two rows of SKU 1 pair up. The missing group can be planted
  // only with foreign keys off, a setting SQLite ignores inside a transaction.
  const std::vector<Case> cases{
      {"touching prices", price("2025-04-01", "'2025-05-01'") + price("2025-05-01", "NULL"),
       {0, 0, 0, 0, 0, 0, 0}},
      {"a price that starts a day early",
       price("2025-04-01", "'2025-05-01'") + price("2025-04-30", "NULL"), {1, 0, 0, 0, 0, 0, 0}},
      {"two open prices", price("2025-04-01", "NULL") + price("2025-06-01", "''"),
       {1, 0, 0, 0, 0, 0, 0}},
      {"three overlapping prices",
       price("2025-01-01", "NULL") + price("2025-02-01", "NULL") + price("2025-03-01", "NULL"),
       {3, 0, 0, 0, 0, 0, 0}},
      {"overlapping costs", cost(1, "2025-01-01", "'2025-03-01'", "0") +
                                cost(1, "2025-02-01", "NULL", "0") +
                                cost(2, "2025-02-01", "NULL", "0"),
       {0, 1, 0, 0, 0, 0, 0}},
      {"a SKU of a missing group",
       "PRAGMA foreign_keys = OFF; INSERT INTO sku (product_id, seller_sku) VALUES (42, 'Z');",
       {0, 0, 1, 0, 0, 0, 0}},
      {"pack quantities of 0 and below",
       "UPDATE sku SET pack_qty = 0 WHERE sku_id = 1; UPDATE sku SET pack_qty = -1 WHERE sku_id = 2;",
       {0, 0, 0, 2, 0, 0, 0}},
      {"known channel words",
       line("X", "'Amazon-JP'", "NULL") + line("X", "'AFN'", "NULL") + line("X", "'Amazon'", "NULL") +
           line("X", "'amazon-'", "NULL") + line("X", "''", "NULL") + line("X", "NULL", "NULL"),
       {0, 0, 0, 0, 0, 0, 0}},
      {"unknown channel words, each once",
       line("X", "'fba'", "NULL") + line("X", "'fba'", "NULL") + line("X", "'DEFAULT'", "NULL") +
           line("X", "'AmazonJP'", "NULL"),
       {0, 0, 0, 0, 3, 0, 0}},
      // The profit side trims the channel: a padded word is the word itself, blanks alone are none.
      {"padded channel words",
       line("X", "' Amazon '", "NULL") + line("X", "'\tmfn\r\n'", "NULL") + line("X", "'  '", "NULL") +
           line("X", "' DEFAULT '", "NULL"),
       {0, 0, 0, 0, 1, 0, 0}},
      {"padded self-shipped sales without freight", line("A", "' Merchant '", "'Shipped'"), {0, 0, 0, 0, 0, 1, 0}},
      {"self-shipped sales without freight",
       line("A", "'Merchant'", "'Shipped'") + line("B", "'MFN'", "'Pending'") +
           cost(2, "2024-01-01", "'2024-02-01'", "500"),
       {0, 0, 0, 0, 0, 2, 0}},
      {"self-shipped sales that need no freight entry",
       line("A", "'seller'", "'Cancelled'") + line("A", "'MFN'", "NULL") +
           line("B", "'Merchant'", "'Shipped'") + cost(2, "2024-01-01", "NULL", "0") +
           line("X", "'Merchant'", "'Shipped'") + line("A", "'Amazon'", "'Shipped'"),
       {0, 0, 0, 0, 0, 0, 0}},
      {"a closed month without frozen figures",
       "INSERT INTO period_close (period_ym, closed_at) VALUES ('2025-01', 't'), ('2025-02', 't');"
       "INSERT INTO daily_metric_frozen VALUES ('2025-02', '2025-02-01', 1, 'profit', 1, NULL);",
       {0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case, since the plants reuse the same ids and the checks count over
    // whole tables.
    TempDb tmp;
    auto db = tmp.open();
    migrate_to(*db, store::SCHEMA_VERSION);
    db->exec(base + c.plant);
    EXPECT_EQ(counts(*db), c.want);
  }
}

TEST(Tables, IntegrityFindingsShowTheFirstThreeRows) {
  TempDb tmp;
  auto db = tmp.open();
  migrate_to(*db, store::SCHEMA_VERSION);
  db->exec(
      "INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'G1');"
      "INSERT INTO sku (sku_id, product_id, seller_sku, pack_qty) VALUES"
      " (7, 1, 'S7', 0), (8, 1, 'S8', -2), (9, 1, 'S9', 0), (10, 1, 'S10', -1);"
      "INSERT INTO price_history (sku_id, valid_from, valid_to, list_price_incl_tax, source,"
      " created_at) VALUES (7, '2025-01-01', NULL, 1, 'm', 't'), (7, '2025-03-01', NULL, 1, 'm', 't');");
  const auto r = store::check_integrity(*db);
  EXPECT_EQ(r[0].violations, 1);
  EXPECT_EQ(r[0].sample, (std::vector<store::DbRow>{{"7", "2025-01-01", "2025-03-01"}}));
  EXPECT_EQ(r[3].violations, 4);
  // All four SKUs are counted, but the sample stops at three. They are sorted as text, where "S10"
  // comes before "S7", so S9 is the one left out. Numbers arrive in the sample as text.
  EXPECT_EQ(r[3].sample, (std::vector<store::DbRow>{
                            {"S10", "-1"}, {"S7", "0"}, {"S8", "-2"}}));
}

}  // namespace
