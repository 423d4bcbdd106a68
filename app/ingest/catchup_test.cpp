/*
 * Checks the catch-up planning against a fixed today: the range and log reason chosen from a mark,
 * how a finished fetch moves that mark, and how many reports a range costs. Tests that need marks
 * share a fixture with a temporary database and a log that collects its lines. The two case tables
 * empty fetch_state before each entry, so no case sees the mark of the one before.
 */
#include "app/ingest/catchup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace ingest::catchup {
namespace {

using namespace std::chrono;
using ads_client::day_text;

// A constant instead of the clock, so the month and day texts in the expected reasons stay valid.
const Day TODAY = sys_days(2026y / 6 / 15);

// Counts back from TODAY: ago(1) is yesterday, and a retention of 95 days begins at ago(94)
// because today itself counts.
Day ago(int n) { return TODAY - days(n); }

// Googletest builds a new fixture for each test, so each starts without marks. Members are
// destroyed in reverse order, so con closes before tmp goes.
struct CatchupTest : ::testing::Test {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  std::vector<std::string> lines;
  core::LogFn log = [this](const std::string& l) { lines.push_back(l); };

  void mark(std::string_view key, const std::string& value) { ingest::set_mark(con, key, value); }
};

// The start is the day after the mark or ago(31), whichever is older: a mark at ago(33) gives
// ago(32), while one at ago(31) would give ago(30) and falls back to ago(31). An empty mark or the
// impossible 2026-02-30 counts as no mark. A requested 10 days starts at ago(11), and 0 counts as
// not given.
TEST_F(CatchupTest, PlanOnFixedDates) {
  struct Case {
    std::string key;
    std::optional<std::string> mark;
    std::optional<int> days;
    Day start;
    std::string reason;
  };
  const Case cases[] = {
      {"ads_sp", day_text(ago(1)), std::nullopt, ago(31), "直近31日を取り直し（前回 6/14）"},
      {"ads_camp", day_text(ago(40)), std::nullopt, ago(39), "前回（5/6）の続きから"},
      {"ads_sp", day_text(ago(33)), std::nullopt, ago(32), "前回（5/13）の続きから"},
      {"ads_sp", day_text(ago(31)), std::nullopt, ago(31), "直近31日を取り直し（前回 5/15）"},
      {"ads_sb", std::nullopt, std::nullopt, ago(59), "初回のため保存期間いっぱい（60日）"},
      {"ads_sp", std::nullopt, std::nullopt, ago(94), "初回のため保存期間いっぱい（95日）"},
      {"ads_sd", day_text(ago(200)), std::nullopt, ago(64),
       "前回（11/27）の続きから。11/28〜4/11 は保存期間（65日）を過ぎて取れません"},
      {"ads_sp", day_text(ago(1)), 10, ago(11), "指定の10日"},
      {"ads_sb", std::nullopt, 100, ago(59), "指定の100日。3/6〜4/16 は保存期間（60日）を過ぎて取れません"},
      {"ads_sp", std::string("2026-02-30"), std::nullopt, ago(94), "初回のため保存期間いっぱい（95日）"},
      {"ads_sp", std::string(""), std::nullopt, ago(94), "初回のため保存期間いっぱい（95日）"},
      {"ads_sp", std::string("2026-06-10T12:00:00+00:00"), 0, ago(31), "直近31日を取り直し（前回 6/10）"},
  };
  for (const auto& c : cases) {
    con.exec("DELETE FROM fetch_state");
    if (c.mark) mark(c.key, *c.mark);
    Plan p = plan(con, c.key, TODAY, c.days);
    EXPECT_EQ(day_text(p.start), day_text(c.start)) << c.key << " " << c.mark.value_or("-");
    EXPECT_EQ(day_text(p.end), "2026-06-14");
    EXPECT_EQ(p.reason, c.reason);
  }
}

// A failure holds the mark at the day before the earliest failed window, so 2026-04-21 gives 4/20.
// A start beyond the day after the mark leaves a gap and the mark stays, unless the start is the
// retention edge: the skipped days are then logged as lost and the mark moves on.
TEST_F(CatchupTest, AdvanceOnFixedDates) {
  const Day e = edge("ads_sp", TODAY);
  ASSERT_EQ(day_text(e), "2026-03-13");
  struct Case {
    std::string name;
    std::optional<Day> mark;
    Day start, end;
    std::vector<std::string> failed;
    std::optional<Day> want;
    std::string line;
  };
  const Day m = sys_days(2026y / 3 / 20);
  const Case cases[] = {
      {"all windows came through", m, m + days(1), ago(1), {}, ago(1), ""},
      {"second window failed", m, m + days(1), ago(1), {"2026-04-21", "2026-05-22"}, sys_days(2026y / 4 / 20), ""},
      {"first window failed", m, m + days(1), ago(1), {"2026-03-21"}, m, ""},
      {"day count after the mark's next day", sys_days(2026y / 5 / 1), ago(11), ago(1), {}, sys_days(2026y / 5 / 1), ""},
      {"cut at the retention edge", sys_days(2025y / 11 / 27), e, ago(1), {}, ago(1),
       "  ※ 11/28〜3/12 は保存期間を過ぎていたため取れませんでした（ads_sp）"},
      {"new value older than the mark", ago(1), ago(31), ago(1), {"2026-06-01T00:00:00"}, ago(1), ""},
      {"no mark, whole retention", std::nullopt, e, ago(1), {}, ago(1), ""},
      {"no mark, short range", std::nullopt, ago(11), ago(1), {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    con.exec("DELETE FROM fetch_state");
    lines.clear();
    if (c.mark) mark("ads_sp", day_text(*c.mark));
    auto got = advance(con, "ads_sp", c.start, c.end, c.failed, e, log);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(day_text(*got), day_text(*c.want)) << c.name;
    }
    // The answer must match what is stored, also when the mark did not move.
    EXPECT_EQ(last(con, "ads_sp"), got) << c.name;
    if (got && got != c.mark) {
      EXPECT_EQ(store::testing::rows(con, "SELECT count(*) FROM fetch_state WHERE updated_at LIKE '%+00:00'"), "1");
    }
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      EXPECT_THAT(lines, ::testing::ElementsAre(c.line)) << c.name;
    }
  }
}

TEST(CatchupChunks, CountsWindows) {
  const Day d = sys_days(2026y / 1 / 1);
  // Both ends count: d to d + 61 is 62 days and fills two windows of 31, and one more day needs a
  // third.
  const std::tuple<Day, Day, int> cases[] = {
      {d, d, 1}, {d, d + days(93), 4}, {d, d + days(61), 2}, {d, d + days(62), 3}, {d + days(1), d, 0}};
  for (auto [s, e, n] : cases) EXPECT_EQ(chunks(s, e, 31), n);
}

// The brand step adds up both of its kinds. Asking for 62 days covers ago(63) to ago(1), which is
// 63 days and therefore three reports.
TEST_F(CatchupTest, ReportCountPerStep) {
  EXPECT_EQ(report_count(con, "ads_product", TODAY), 4);  // 94 days
  EXPECT_EQ(report_count(con, "ads_brand", TODAY), 2 + 3);  // 59 and 64 days
  mark("ads_camp", day_text(ago(1)));
  EXPECT_EQ(report_count(con, "ads", TODAY), 1);
  EXPECT_EQ(report_count(con, "ads", TODAY, 62), 3);
  EXPECT_THROW(report_count(con, "ads_invoice", TODAY), std::invalid_argument);
}

TEST(CatchupTables, KeysLabelsAndRetention) {
  EXPECT_EQ(LABEL("ads_sp"), "スポンサープロダクト");
  EXPECT_EQ(LABEL("ads_camp"), "キャンペーン単位");
  const std::pair<std::string_view, int> retention[] = {{"ads_sp", 95}, {"ads_sb", 60}, {"ads_sd", 65}, {"ads_camp", 95}};
  for (auto [k, n] : retention) EXPECT_EQ(RETENTION(k), n);
  EXPECT_EQ(day_text(edge("ads_sb", TODAY)), "2026-04-17");
  EXPECT_EQ(BRAND_KEYS[1].second, "ads_sd");
  EXPECT_THROW(LABEL("ads_xx"), std::invalid_argument);
}

}  // namespace
}  // namespace ingest::catchup
