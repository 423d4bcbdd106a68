// The start-up report on real database files: a missing file, an empty profile next to profiles
// with data (one still in its write-ahead log), counts, and a database it cannot read.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "app/profit/metric_totals.hpp"
#include "app/store/db.hpp"
#include "app/web/diagnose.hpp"
#include "app/web/testing.hpp"

namespace {

namespace fs = std::filesystem;

// Follows the layout that the report searches: one directory per profile under "profiles", each
// with its own app.sqlite.
fs::path db_of(const webtest::TempProfile& p, const std::string& profile) {
  return p.root() / "profiles" / profile / "app.sqlite";
}

// Another profile's database: only its order lines matter to the report.
SQLite::Database make_db(const fs::path& file, int orders) {
  fs::create_directories(file.parent_path());
  SQLite::Database con(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // In this mode commits go to a "-wal" file first; closing the last connection normally folds
  // them into the database, so rows stay in the log only while the returned connection is held.
  con.exec("PRAGMA journal_mode=WAL");
  con.exec("CREATE TABLE order_line (order_line_id INTEGER PRIMARY KEY, biz_date TEXT)");
  SQLite::Statement ins(con, "INSERT INTO order_line (biz_date) VALUES (?)");
  // One transaction for all rows spares a commit per insert.
  con.exec("BEGIN");
  for (int i = 0; i < orders; ++i) {
    // The months run from 01 to 09 and start over: row 0 is 2024-01-15, row 8 is 2024-09-15, row 9
    // is January again.
    ins.bind(1, "2024-0" + std::to_string(1 + i % 9) + "-15");
    ins.exec();
    // A stepped statement has to be reset before new values can be bound to it.
    ins.reset();
  }
  con.exec("COMMIT");
  return con;
}

// The profile's own database, with the application's schema.
SQLite::Database make_profile_db(const fs::path& file, int orders) {
  SQLite::Database con = store::open_db(file, [](const std::string&) {});
  SQLite::Statement ins(con,
                        "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, "
                        "marketplace_id) VALUES (?, 'i', 'sku', ?, 'A1VC38T7YXB528')");
  store::atomic(con, [&] {
    for (int i = 0; i < orders; ++i) {
      ins.bind(1, "order-" + std::to_string(i));
      ins.bind(2, "2024-0" + std::to_string(1 + i % 9) + "-15");
      ins.exec();
      ins.reset();
    }
  });
  return con;
}

// The two lines each report begins with, for a profile named main that was chosen through the
// environment variable.
std::string head(const webtest::TempProfile& p) {
  return "  プロファイル : main   (SORIMO_PROFILE='main')\n  データベース : " + core::path_text(db_of(p, "main")) + "\n";
}

std::string size_line(const fs::path& f) {
  return "  ファイル     : " + web::with_commas(static_cast<long long>(fs::file_size(f))) + " バイト\n";
}

// The report stops after the missing-file line: no size, no counts, and no search of other
// profiles.
TEST(ShellDiagnose, MissingDatabaseFile) {
  webtest::TempProfile p;
  EXPECT_EQ(web::diagnose(), head(p) + "  ★DBファイルがありません（新規に作られます）");
}

TEST(ShellDiagnose, EmptyProfileListsProfilesWithData) {
  webtest::TempProfile p;
  // The returned connection is dropped at once, so this database is closed before the report opens
  // it.
  make_profile_db(db_of(p, "main"), 0);
  // Rows still only in the write-ahead log of an open connection are seen as well.
  SQLite::Database live = make_db(db_of(p, "shop #1?"), 3);
  ASSERT_TRUE(fs::exists(db_of(p, "shop #1?").string() + "-wal"));
  make_db(db_of(p, "a-big"), 1200);
  make_db(db_of(p, "zero"), 0);
  webtest::write_file(db_of(p, "broken"), "this is not a database");
  fs::create_directories(p.root() / "profiles" / "no-db");
  // Only two profiles are listed, in name order. "zero" and "main" hold no orders, "broken" fails
  // to read and is passed over, and "no-db" has no database file.
  EXPECT_EQ(web::diagnose(), head(p) + size_line(db_of(p, "main")) +
                                 "  注文明細     : 0件\n"
                                 "  計算済み指標 : 0件\n"
                                 "  最新の注文日 : -\n"
                                 "  ★このDBは空です。中身のある保存先は次のとおり:\n"
                                 "      run_app --profile a-big    （注文 1,200件）\n"
                                 "      run_app --profile shop #1?    （注文 3件）");
  // The other profiles were only read.
  EXPECT_FALSE(fs::exists(p.root() / "profiles" / "no-db" / "app.sqlite"));
}

TEST(ShellDiagnose, EmptyEverywhere) {
  webtest::TempProfile p;
  make_profile_db(db_of(p, "main"), 0);
  make_db(db_of(p, "other"), 0);
  std::string report = web::diagnose();
  EXPECT_EQ(report.substr(report.rfind('\n') + 1), "      （どのプロファイルにもデータがありません）");
}

// Three metric rows go in and two are counted: the manual one is not part of the total. With 1,234
// orders all nine months occur, so the latest date is 2024-09-15.
TEST(ShellDiagnose, CountsWithSeparators) {
  webtest::TempProfile p;
  {
    SQLite::Database con = make_profile_db(db_of(p, "main"), 1234);
    con.exec(
        "INSERT INTO daily_metric (biz_date, product_id, metric_id, value, source) VALUES "
        "('2024-01-01', 9999, 'ad_cost', 1, 'computed'), ('2024-01-02', 9999, 'ad_cost', 1, 'computed'), "
        "('2024-01-02', 9999, 'ad_cost', 1, 'manual')");
    // The report sums metric_day_total rather than the metric rows, so rows inserted by hand have
    // to be totalled first.
    profit::totals::rewrite_all(con);  // as the driver keeps them with its rows
  }
  EXPECT_EQ(web::diagnose(), head(p) + size_line(db_of(p, "main")) +
                                 "  注文明細     : 1,234件\n"
                                 "  計算済み指標 : 2件\n"
                                 "  最新の注文日 : 2024-09-15");
}

// Both forms of the counting query name order_line, so it fails before any count line is added,
// and the error text follows the size line directly.
TEST(ShellDiagnose, UnreadableDatabaseEndsTheReport) {
  webtest::TempProfile p;
  make_profile_db(db_of(p, "main"), 1).exec("DROP TABLE order_line");
  EXPECT_EQ(web::diagnose(),
            head(p) + size_line(db_of(p, "main")) + "  ★DBを読めません: no such table: order_line");
}

// 999 and 1000 lie on either side of the first separator; the negative case shows that the sign is
// not counted as a digit.
TEST(ShellDiagnose, ThousandsSeparators) {
  struct Case {
    long long n;
    const char* text;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234, "-1,234"}};
  for (const auto& c : cases) EXPECT_EQ(web::with_commas(c.n), c.text);
}

}  // namespace
