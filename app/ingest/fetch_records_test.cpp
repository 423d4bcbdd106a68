// Fetch marks and raw report rows on a real profile database.
#include "app/ingest/fetch_records.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/platform/clock.hpp"

namespace {

// Each test gets its own temporary database and a fake clock. The member order matters: `con` is
// declared after `db` so the connection closes before the TempDb is destroyed, and `scoped` after
// `clock` because it holds that clock's address.
class FetchRecords : public ::testing::Test {
 protected:
  void SetUp() override { con = std::make_unique<SQLite::Database>(store::open_db(db.path(), [](const std::string&) {})); }
  store::testing::TempDb db;
  std::unique_ptr<SQLite::Database> con;
  platform::FakeClock clock;
  platform::ScopedClock scoped{&clock};
};

TEST_F(FetchRecords, MarksUpsertAndReadByForm) {
  using core::parse_iso;
  EXPECT_FALSE(ingest::get_mark(*con, ingest::MARK_ORDER));
  ingest::set_mark(*con, ingest::MARK_ORDER, parse_iso("2026-06-01T03:00:00Z")->utc);
  ingest::set_mark(*con, ingest::MARK_ORDER, parse_iso("2026-06-02T03:00:00Z")->utc);
  // The mark was given with "Z" and reads back with "+00:00", so code comparing marks as text must
  // use the stored form.
  EXPECT_EQ(ingest::get_mark(*con, ingest::MARK_ORDER), "2026-06-02T03:00:00+00:00");
  EXPECT_EQ(ingest::mark_instant(*con, ingest::MARK_ORDER), parse_iso("2026-06-02T03:00:00Z")->utc);
  EXPECT_EQ(store::testing::rows(*con, "SELECT count(*) FROM fetch_state"), "1");

  ingest::set_mark(*con, ingest::MARK_ADS_SP, "2026-06-01");
  // Writing accepts text that is no date. The form is judged on reading, where the day reader and
  // the instant reader both refuse this one.
  ingest::set_mark(*con, ingest::MARK_ADS_SB, "yesterday");
  EXPECT_EQ(ingest::mark_day(*con, ingest::MARK_ADS_SP), "2026-06-01");
  EXPECT_FALSE(ingest::mark_day(*con, ingest::MARK_ADS_SB));  // unreadable counts as no mark
  EXPECT_FALSE(ingest::mark_instant(*con, ingest::MARK_ADS_SB));

  // A fetch that found nothing leaves a marker, removed once rows are stored.
  ingest::set_mark(*con, ingest::MARK_INVENTORY, parse_iso("2026-06-02T00:00:00Z")->utc);
  EXPECT_TRUE(ingest::get_mark(*con, ingest::MARK_INVENTORY));
  ingest::delete_mark(*con, ingest::MARK_INVENTORY);
  EXPECT_FALSE(ingest::get_mark(*con, ingest::MARK_INVENTORY));
}

TEST_F(FetchRecords, SameDocumentTwiceKeepsOneRow) {
  const std::string text = "amazon-order-id\tsku\n250-1\tA\n";
  ingest::RawReport r{ingest::SRC_SP_API, "GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL", "2026-06-01",
                      "2026-06-28", ingest::sha256_hex(text), 1, std::string(ingest::NOTE_NO_PII)};
  const auto first = ingest::record_raw(*con, r);
  // The later fetch time must not make the document new: identity is report type, period and
  // digest.
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(ingest::record_raw(*con, r), first);

  // Empty chunks of different periods share a digest: each period keeps its own row.
  ingest::RawReport empty = r;
  empty.content_sha256 = ingest::sha256_hex("");
  empty.row_count = 0;
  const auto e1 = ingest::record_raw(*con, empty);
  empty.period_start = "2026-05-04";
  empty.period_end = "2026-05-31";
  const auto e2 = ingest::record_raw(*con, empty);
  EXPECT_NE(e1, e2);
  // Going back to the first period must find `e1`, although `e2` with the same digest was stored
  // after it.
  empty.period_start = "2026-06-01";
  empty.period_end = "2026-06-28";
  EXPECT_EQ(ingest::record_raw(*con, empty), e1);
  // Three rows: the document with text, and the empty one under two periods.
  EXPECT_EQ(store::testing::rows(*con, "SELECT count(*) FROM raw_report"), "3");

  // A file without a readable period is recorded once too.
  ingest::RawReport no_period{ingest::SRC_FILE, "orders", std::nullopt, std::nullopt, ingest::sha256_hex(text), 1,
                              std::nullopt};
  // Absent periods have to match each other here. A plain SQL `=` is never true for NULL, so a
  // lookup written that way would insert a second row.
  const auto n1 = ingest::record_raw(*con, no_period);
  EXPECT_EQ(ingest::record_raw(*con, no_period), n1);
  EXPECT_EQ(store::testing::rows(*con, "SELECT count(*) FROM raw_report"), "4");
  // The published digest of empty input pins both the algorithm and the lower-case form.
  EXPECT_EQ(ingest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(FetchRecords, FinancesMonthKeepsOneRowWithTheLatestFetch) {
  ingest::RawReport r{ingest::SRC_FIN, "Transactions", "2026-05-01", "2026-05", "aa", 3, "listTransactions 3件（住所は保存していない）"};
  ingest::replace_raw(*con, r);
  clock.advance(std::chrono::hours(24));
  r.content_sha256 = "bb";
  const auto id = ingest::replace_raw(*con, r);
  EXPECT_EQ(store::testing::rows(*con, "SELECT raw_id, content_sha256 FROM raw_report WHERE source = 'fin'"),
            std::to_string(id) + "|bb");
  // Holds because the fake clock stands still between the second write and this comparison; the
  // first write was 24 hours earlier.
  EXPECT_EQ(store::testing::rows(*con, "SELECT fetched_at FROM raw_report"), core::iso_utc());
}

}  // namespace
