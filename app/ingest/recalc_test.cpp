// The number check and the recompute-from marker on a real profile database.
#include "app/ingest/recalc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

using namespace std::chrono;
namespace rc = ingest::recalc;

// A fixed date passed as `today` keeps the results independent of the machine's clock. With
// COMPUTE_DAYS = 30 the window starts on 2026-05-31, so 2026-05-30 is the newest day that counts
// as old.
constexpr year_month_day TODAY = 2026y / June / 30;

TEST(NumberCheck, RefusesWhatNoReportHolds) {
  struct Case {
    const char* cell;
    bool ok;
  } cases[] = {
      {"inf", false}, {"-inf", false}, {"nan", false}, {"1e400", false}, {"1e20", false}, {"1e-30", false},
      {"-1e-7", false}, {"0", true}, {"-0", true}, {"1e-6", true}, {"1e10", true}, {"-1e10", true},
      {"1234.5", true}, {" 12 ", true},
  };
  // Accepted cells are compared with std::stod, which skips the leading blank and stops at the
  // trailing one, so " 12 " is expected as 12. The refused cells hold neither quotes nor control
  // characters, so plain concatenation gives the same text as `quoted`.
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(ingest::read_number(c.cell), std::stod(c.cell)) << c.cell;
    } else {
      try {
        ingest::read_number(c.cell);
        // Without this line a cell that is wrongly accepted would leave the try block silently and
        // the case would pass.
        ADD_FAILURE() << c.cell << " passed";
      } catch (const core::UserError& e) {
        EXPECT_EQ(e.text(), std::string("数字として読めません: '") + c.cell + "'");
      }
    }
  }
  // Cells that are no number keep the caller's default; the check is outside that fallback.
  for (const char* cell : {"", "abc", "1,234", "0x10", "12円"}) EXPECT_EQ(ingest::read_number(cell, -1), -1) << cell;
  EXPECT_THROW(ingest::check(std::numeric_limits<double>::infinity(), "x"), core::UserError);
  // Negative zero compares equal to 0.0, so this holds whichever sign comes back.
  EXPECT_EQ(ingest::check(-0.0, "-0"), 0.0);
  EXPECT_EQ(ingest::quoted("it's"), "\"it's\"");
  EXPECT_EQ(ingest::quoted("a\tb"), "'a\\tb'");
}

// `con` is declared after `db` and is therefore destroyed first, which closes the connection
// before the temporary database goes away. `log` captures `this` and collects lines for the
// assertions.
class Recalc : public ::testing::Test {
 protected:
  void SetUp() override { con = std::make_unique<SQLite::Database>(store::open_db(db.path(), [](const std::string&) {})); }
  std::optional<std::string> stored() { return store::setting(*con, rc::KEY); }
  store::testing::TempDb db;
  std::unique_ptr<SQLite::Database> con;
  std::vector<std::string> lines;
  core::LogFn log = [this](const std::string& l) { lines.push_back(l); };
};

TEST_F(Recalc, WindowEdgeAndEarlierMarkWins) {
  EXPECT_EQ(rc::compute_from(TODAY), "2026-05-31");
  // The first day of the window is not old, because the ordinary final computation already covers
  // it. An empty text and a date in another layout are no day, so these three calls must leave
  // neither a mark nor a line.
  EXPECT_FALSE(rc::mark_if_old(*con, "2026-05-31", log, "注文 ", TODAY));
  EXPECT_FALSE(rc::mark_if_old(*con, "", log, "注文 ", TODAY));
  EXPECT_FALSE(rc::mark_if_old(*con, "05/01/2026", log, "注文 ", TODAY));
  EXPECT_FALSE(stored());
  EXPECT_TRUE(lines.empty());

  // Only the first ten characters count: the time and offset are cut off, and both the mark and
  // the logged sentence carry the bare day.
  EXPECT_TRUE(rc::mark_if_old(*con, "2026-05-30T23:00:00+09:00", log, "注文 ", TODAY));
  EXPECT_EQ(stored(), "2026-05-30");
  EXPECT_EQ(lines, std::vector<std::string>{"  注文 2026-05-30 の数字が入ったので、仕上げの計算をその日から計算し直します"});

  struct Step {
    const char* day;
    const char* want;
  } steps[] = {{"2026-05-01", "2026-05-01"}, {"2026-05-20", "2026-05-01"}, {"2026-04-15", "2026-04-15"}};
  // The steps build on the mark 2026-05-30 left above: 05-01 is earlier and replaces it, 05-20 is
  // later and changes nothing, 04-15 is earlier again.
  for (const auto& s : steps) {
    rc::mark(*con, s.day);
    EXPECT_EQ(stored(), s.want) << s.day;
  }
  // An unusable stored value counts as no mark.
  store::set_setting(*con, rc::KEY, std::string("garbage"));
  rc::mark(*con, 2026y / March / 3);
  EXPECT_EQ(stored(), "2026-03-03");
  // Silent callers pass no logger.
  EXPECT_TRUE(rc::mark_if_old(*con, "2026-01-01", {}, "", TODAY));
  EXPECT_EQ(stored(), "2026-01-01");
}

TEST_F(Recalc, FinalComputationClearsOnlyTheValueItRead) {
  rc::mark(*con, "2026-05-01");
  const auto seen = rc::read(*con);
  ASSERT_EQ(seen, "2026-05-01");
  // The mark moves from 05-01 to 04-01 after it was read, so clearing with the old value must
  // fail; otherwise the days from 04-01 on would not be recomputed.
  rc::mark(*con, "2026-04-01");  // another writer meanwhile
  EXPECT_FALSE(rc::clear(*con, *seen));
  EXPECT_EQ(rc::read(*con), "2026-04-01");
  EXPECT_TRUE(rc::clear(*con, "2026-04-01"));
  EXPECT_FALSE(rc::read(*con));
}

constexpr std::string_view KEYS[] = {"campaign_id"};
constexpr std::string_view VALUES[] = {"impressions", "clicks", "cost", "purchases_7d", "sales_7d"};
// TableSpec holds only views, so KEYS and VALUES must outlive it. Record values below follow the
// order of VALUES.
const rc::TableSpec ADS{"ads_daily", KEYS, VALUES};

TEST_F(Recalc, FirstChangedComparesOldDaysOnly) {
  con->exec(
      "INSERT INTO ads_daily(biz_date, campaign_id, impressions, clicks, cost, purchases_7d, sales_7d) VALUES "
      "('2026-05-10', 'C1', 100, 5, 250.5, 1, 1200), ('2026-05-10', 'C2', 10, 1, NULL, 0, 0), "
      "('2026-05-12', 'C1', 7, 0, 0, 0, 0)");
  using R = rc::Record;
  struct Case {
    const char* name;
    std::vector<R> records;
    std::optional<std::string> want;
  } cases[] = {
      {"inside the window only", {{"2026-06-10", {"C9"}, {1, 1, 1, 1, 1}}}, std::nullopt},
      {"equal within 1e-6 (null as 0)",
       {{"2026-05-10", {"C1"}, {100, 5, 250.5000001, 1, 1200}}, {"2026-05-10", {"C2"}, {10, 1, 0, 0, 0}}},
       std::nullopt},
      {"key not stored", {{"2026-05-12", {"C3"}, {0, 0, 0, 0, 0}}}, "2026-05-12"},
      {"a value differs", {{"2026-05-10", {"C1"}, {100, 6, 250.5, 1, 1200}}}, "2026-05-10"},
      {"earliest changed day of several",
       {{"2026-05-12", {"C1"}, {8, 0, 0, 0, 0}}, {"2026-05-10", {"C1"}, {100, 5, 250.5, 1, 1300}}}, "2026-05-10"},
      {"a later record of the same day and key wins",
       {{"2026-05-10", {"C1"}, {0, 0, 0, 0, 0}}, {"2026-05-10", {"C1"}, {100, 5, 250.5, 1, 1200}}}, std::nullopt},
  };
  // The tolerance case differs by 1e-7, below EPS. A missing key counts as changed even when all
  // its values are 0, and the earliest changed day wins although its record comes second.
  for (const auto& c : cases) EXPECT_EQ(rc::first_changed(*con, ADS, c.records, TODAY), c.want) << c.name;

  const std::vector<R> changed = {{"2026-05-12", {"C1"}, {8, 0, 0, 0, 0}}};
  EXPECT_EQ(rc::mark_changed(*con, ADS, changed, log, "広告費 ", TODAY), "2026-05-12");
  EXPECT_EQ(stored(), "2026-05-12");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("  広告費 2026-05-12 の数字が入ったので", 0), 0u);

  constexpr std::string_view BAD[] = {"cost; DROP TABLE ads_daily"};
  // The column text is no plain lower-case word, so it must be refused before it can become part
  // of a statement. The record is from an old day because a call with only recent records reads
  // nothing.
  EXPECT_THROW(rc::first_changed(*con, rc::TableSpec{"ads_daily", KEYS, BAD}, changed, TODAY), std::logic_error);
}

}  // namespace
