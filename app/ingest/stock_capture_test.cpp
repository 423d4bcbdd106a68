// The capture of inbound counts for take days near an inventory snapshot, on a real database.
#include "app/ingest/stock_capture.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/store/calendar.hpp"

namespace {

using store::testing::rows;

struct Db {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  std::string q(const std::string& sql) { return rows(con, sql); }
  // One snapshot row at `at` (the table holds one snapshot, as the inventory fetch leaves it).
  void snapshot(const std::string& at, int shipped = 5, const std::string& sku = "A") {
    con.exec("DELETE FROM inventory_snapshot");
    SQLite::Statement st(con,
                         "INSERT INTO inventory_snapshot (taken_at_utc, seller_sku, fulfillable, inbound_shipped) "
                         "VALUES (?, ?, 1, ?)");
    st.bind(1, at);
    st.bind(2, sku);
    st.bind(3, shipped);
    st.exec();
  }
};

TEST(StockTake, DaysAndEnds) {
  EXPECT_EQ(ingest::take_day(2026, 2, 0), "2026-02-28");
  EXPECT_EQ(ingest::take_day(2028, 2, 0), "2028-02-29");
  EXPECT_EQ(ingest::take_day(2026, 8, 21), "2026-08-21");
  EXPECT_EQ(core::iso_utc(ingest::day_end("2026-09-30")), "2026-09-30T15:00:00+00:00");
  auto [cur, prev] = ingest::near_days(core::parse_iso("2026-01-01T03:00:00+09:00")->utc, 0);
  EXPECT_EQ(cur, "2026-01-31");
  EXPECT_EQ(prev, "2025-12-31");
}

TEST(StockTake, CaptureWindowAndNearestSnapshot) {
  struct Case {
    const char* taken_at;
    int cd;
    const char* expect;  // days captured, comma-joined
  };
  // End of 2026-09-30 is 2026-09-30T15:00Z; 36 h before is 2026-09-29T03:00Z, 7 days after
  // 2026-10-07T15:00Z.
  const Case cases[] = {
      {"2026-09-30T18:00:00+00:00", 0, "2026-09-30"},  // 03:00 JST on 1 Oct: Sept only
      {"2026-09-29T03:00:00+00:00", 0, "2026-09-30"},  // exactly 36 h before
      {"2026-09-29T02:59:59+00:00", 0, ""},            // one second early (and far past 31 Aug)
      {"2026-10-07T15:00:00+00:00", 0, "2026-09-30"},  // exactly 7 days after
      {"2026-10-07T15:00:01+00:00", 0, ""},            // one second late
      {"2026-10-16T01:00:00+00:00", 15, "2026-10-15"}, // closing day 15, the 16th 10:00 JST
  };
  for (const auto& c : cases) {
    Db db;
    store::set_setting(db.con, "acct_close_day", c.cd);
    db.snapshot(c.taken_at);
    auto days = ingest::capture(db.con, c.taken_at, "api");
    std::string got;
    for (const auto& d : days) got += (got.empty() ? "" : ",") + d;
    EXPECT_EQ(got, c.expect) << c.taken_at;
  }
}

TEST(StockTake, NearerSnapshotReplacesAndTiesKeepTheFirst) {
  Db db;
  const char* before = "2026-09-30T13:00:00+00:00";  // 2 h before the end
  db.snapshot(before, 5);
  EXPECT_EQ(ingest::capture(db.con, before, "api").size(), 1u);
  EXPECT_EQ(db.q("SELECT take_day, seller_sku, shipped FROM stock_snap"), "2026-09-30|A|5");

  db.snapshot("2026-09-30T18:00:00+00:00", 7);  // 3 h after: farther, no change
  EXPECT_TRUE(ingest::capture(db.con, "2026-09-30T18:00:00+00:00", "file").empty());
  db.snapshot("2026-09-30T17:00:00+00:00", 9);  // 2 h after: a tie, the first stays
  EXPECT_TRUE(ingest::capture(db.con, "2026-09-30T17:00:00+00:00", "file").empty());
  db.snapshot("2026-09-30T16:00:00+00:00", 0, "B");  // 1 h after: nearer; only zero counts but one
  EXPECT_EQ(ingest::capture(db.con, "2026-09-30T16:00:00+00:00", "file").size(), 1u);
  EXPECT_EQ(db.q("SELECT take_day, seller_sku, shipped, fulfillable FROM stock_snap"), "2026-09-30|B|0|1");
  EXPECT_EQ(db.q("SELECT snap_at, snap_src FROM stock_take WHERE take_day = '2026-09-30'"),
            "2026-09-30T16:00:00+00:00|file");

  // A time without snapshot rows changes nothing; an unreadable one raises, and capture_safe
  // turns it into its warning text.
  EXPECT_TRUE(ingest::capture(db.con, "2026-09-30T15:30:00+00:00", "api").empty());
  EXPECT_THROW(ingest::capture(db.con, "yesterday", "api"), core::UserError);
  EXPECT_EQ(ingest::capture_safe(db.con, "yesterday", "api").value_or(""),
            "棚卸の納品中の写し取りに失敗しました（在庫の時刻が読めません（yesterday））");
  EXPECT_FALSE(ingest::capture_safe(db.con, "2026-09-30T15:30:00+00:00", "api"));
}

TEST(StockTake, RowsWithAnyNonZeroQuantityAreCopied) {
  struct Case {
    const char* sku;
    int fulfillable, working, shipped, reserved;
  };
  const Case cases[] = {
      {"POS", 3, 0, 0, 0},
      {"MIXED", 5, -5, 0, 0},  // sums to zero, still stock
      {"NEG", 0, 0, -2, 0},
      {"RES", 0, 0, 0, 1},
      {"ZERO", 0, 0, 0, 0},
  };
  Db db;
  const char* at = "2026-09-30T13:00:00+00:00";
  for (const auto& c : cases) {
    SQLite::Statement st(db.con,
                         "INSERT INTO inventory_snapshot (taken_at_utc, seller_sku, fulfillable, inbound_working, "
                         "inbound_shipped, reserved_total) VALUES (?, ?, ?, ?, ?, ?)");
    st.bind(1, at);
    st.bind(2, c.sku);
    st.bind(3, c.fulfillable);
    st.bind(4, c.working);
    st.bind(5, c.shipped);
    st.bind(6, c.reserved);
    st.exec();
  }
  ASSERT_EQ(ingest::capture(db.con, at, "api").size(), 1u);
  EXPECT_EQ(db.q("SELECT seller_sku FROM stock_snap ORDER BY seller_sku"), "MIXED;NEG;POS;RES");
}

TEST(StockTake, SpotDaysAreCandidatesToo) {
  Db db;
  db.con.exec("INSERT INTO stock_take (take_day, updated_at, spot) VALUES ('2026-09-10', '', 1)");
  db.snapshot("2026-09-09T10:00:00+00:00");  // 20 h before the spot day's end
  auto days = ingest::capture(db.con, "2026-09-09T10:00:00+00:00", "api");
  ASSERT_EQ(days.size(), 1u);  // neither 30 Sept (too early) nor 31 Aug (too late): the spot day
  EXPECT_EQ(days[0], "2026-09-10");
}

TEST(AccountingCalendar, ClosingSettingsReadSafely) {
  Db db;
  EXPECT_EQ(store::close_day(db.con), 0);
  EXPECT_EQ(store::close_month(db.con), 12);
  for (auto [v, want] : {std::pair{"15", 15}, {"29", 0}, {"x", 0}, {" 3 ", 3}, {"-1", 0}}) {
    store::set_setting(db.con, "acct_close_day", std::string(v));
    EXPECT_EQ(store::close_day(db.con), want) << v;
  }
  store::set_setting(db.con, "acct_close_month", std::string("13"));
  EXPECT_EQ(store::close_month(db.con), 12);
  EXPECT_EQ(store::month_end("2026-12"), "2026-12-31");
  EXPECT_EQ(store::closing_date(2026, 2, 0), "2026-02-28");
}

}  // namespace
