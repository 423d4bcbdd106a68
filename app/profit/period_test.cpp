// Comparison periods over the dates a seller picks: days, runs of days, whole and running months,
// years, the day that does not exist a year back, and periods that run past today.
#include "app/profit/period.hpp"

#include <gtest/gtest.h>

#include "app/core/errors.hpp"

namespace {

using namespace profit::period;

TEST(Period, CompareRange) {
  // The first row of members holds the arguments, the second the expected result, in the order the
  // cases below list them.
  struct Case {
    const char *a, *b, *kind, *today;
    const char *dfrom, *dto, *label, *got_kind, *until;
  };
  // For example, September 2026 with today on the 15th is cut to end there, so it is compared with
  // 1 to 15 August. The kind "weekly" is unknown and acts as "auto", and "day" over seven days
  // turns into "days".
  const Case cases[] = {
      {"2026-09-15", "2026-09-15", "auto", "", "2026-09-14", "2026-09-14", "前日比", "day", "2026-09-15"},
      {"2026-09-01", "2026-09-15", "auto", "", "2025-09-01", "2025-09-15", "前年比", "yoy", "2026-09-15"},
      {"2026-09-01", "2026-09-15", "month", "", "2026-08-01", "2026-08-15", "前月比", "month", "2026-09-15"},
      {"2026-09-01", "2026-09-30", "auto", "2026-09-15", "2026-08-01", "2026-08-15", "前月比", "month",
       "2026-09-15"},
      {"2026-03-01", "2026-03-31", "auto", "", "2026-02-01", "2026-02-28", "前月比", "month", "2026-03-31"},
      {"2026-03-01", "2026-03-30", "month", "", "2026-02-01", "2026-02-28", "前月比", "month", "2026-03-30"},
      {"2024-02-10", "2024-02-29", "auto", "", "2023-02-10", "2023-02-28", "前年比", "yoy", "2024-02-29"},
      {"2026-09-15", "2026-09-15", "weekly", "", "2026-09-14", "2026-09-14", "前日比", "day", "2026-09-15"},
      {"2026-09-08", "2026-09-14", "days", "", "2026-09-01", "2026-09-07", "前7日比", "days", "2026-09-14"},
      {"2026-09-08", "2026-09-14", "day", "", "2026-09-01", "2026-09-07", "前7日比", "days", "2026-09-14"},
      // Reversed ends are swapped.
      {"2026-09-14", "2026-09-08", "days", "", "2026-09-01", "2026-09-07", "前7日比", "days", "2026-09-14"},
      {"2025-01-01", "2025-12-31", "auto", "", "2024-01-01", "2024-12-31", "前年比", "year", "2025-12-31"},
      {"2026-01-01", "2026-12-31", "auto", "2026-03-10", "2025-01-01", "2025-03-10", "前年比", "year",
       "2026-03-10"},
      {"2026-01-05", "2026-12-31", "year", "", "2025-01-05", "2025-12-31", "前年比", "yoy", "2026-12-31"},
      {"2026-09-02", "2026-09-30", "month", "", "2025-09-02", "2025-09-30", "前年比", "yoy", "2026-09-30"},
      {"2026-09-01", "2026-10-03", "month", "", "2025-09-01", "2025-10-03", "前年比", "yoy", "2026-10-03"},
      // Today on the last day or outside the period does not cut it.
      {"2026-09-01", "2026-09-30", "auto", "2026-09-30", "2026-08-01", "2026-08-31", "前月比", "month",
       "2026-09-30"},
      {"2026-09-01", "2026-09-30", "auto", "2026-10-05", "2026-08-01", "2026-08-31", "前月比", "month",
       "2026-09-30"},
      // A month running on the 31st of a month before a 30-day one.
      {"2026-05-01", "2026-05-31", "auto", "2026-05-30", "2026-04-01", "2026-04-30", "前月比", "month",
       "2026-05-30"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its arguments, since the expectations below are shared by the
    // whole table.
    SCOPED_TRACE(std::string(c.a) + ".." + c.b + " " + c.kind + " " + c.today);
    const Comparison r = compare_range(c.a, c.b, c.kind, c.today);
    EXPECT_EQ(r.dfrom, c.dfrom);
    EXPECT_EQ(r.dto, c.dto);
    EXPECT_EQ(r.label, c.label);
    EXPECT_EQ(r.kind, c.got_kind);
    EXPECT_EQ(r.until, c.until);
  }
}

TEST(Period, DatesAndRefusals) {
  // The leap day has no counterpart in 2023; the next line shows that 1 March is not shifted by
  // the leap rule.
  EXPECT_EQ(year_back("2024-02-29"), "2023-02-28");
  EXPECT_EQ(year_back("2026-03-01"), "2025-03-01");
  EXPECT_EQ(month_end(2024, 2), "2024-02-29");
  EXPECT_EQ(month_end(2026, 12), "2026-12-31");
  EXPECT_EQ(add_days("2026-03-01", -1), "2026-02-28");
  // In turn: a day that does not exist, a month without its leading zero, an empty text, a date
  // without dashes and a date with a trailing character.
  for (const char* bad : {"2026-02-30", "2026-9-1", "", "20260901", "2026-09-01x"}) {
    SCOPED_TRACE(bad);
    // Catching the error by hand lets the test compare the message too. Another type of exception
    // is not caught here and fails the test.
    try {
      compare_range(bad, "2026-09-01");
      // Reached when no exception was thrown, so an accepted bad day does not pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const core::UserError& e) {
      // The message must end with the text exactly as it was sent.
      EXPECT_EQ(std::string(e.what()), std::string("日付は 2026-08-16 の形で送ってください: ") + bad);
    }
  }
}

TEST(Period, MonthChunks) {
  using Chunks = std::vector<std::pair<std::string, std::string>>;
  // The first and last pieces are cut by the range, while August in the middle is whole.
  EXPECT_EQ(month_chunks("2026-07-15", "2026-09-03"),
            (Chunks{{"2026-07-15", "2026-07-31"}, {"2026-08-01", "2026-08-31"}, {"2026-09-01", "2026-09-03"}}));
  // A range of one day still gives one piece, with equal ends.
  EXPECT_EQ(month_chunks("2026-02-10", "2026-02-10"), (Chunks{{"2026-02-10", "2026-02-10"}}));
  // Two neighbouring days on either side of New Year belong to different months and so give two
  // pieces.
  EXPECT_EQ(month_chunks("2027-12-31", "2028-01-01"),
            (Chunks{{"2027-12-31", "2027-12-31"}, {"2028-01-01", "2028-01-01"}}));
  // Reversed ends are not swapped here, unlike in compare_range; the result is empty.
  EXPECT_TRUE(month_chunks("2026-09-04", "2026-09-03").empty());
}

}  // namespace
