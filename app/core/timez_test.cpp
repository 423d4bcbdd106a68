/*
 * Pins down how date texts, naive values and day ranges map to UTC and to business days. A single
 * table drives the parser through parse_iso and the text form of to_biz_date side by side, so the
 * two must agree on what is unreadable. The remaining tests cover the naive Japan-time rule and
 * the fallbacks of days_between.
 */
#include "app/core/timez.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using core::Naive;

// Builds a wall time by adding durations to midnight, with no zone applied.
Naive naive(int y, unsigned m, unsigned d, int hh, int mi, int ss, int us = 0) {
  return Naive(local_days(year(y) / month(m) / day(d)).time_since_epoch() + hours(hh) + minutes(mi) +
               seconds(ss) + microseconds(us));
}

TEST(Timez, ParseIsoAndBizDate) {
  struct Case {
    const char* text;
    const char* utc;        // iso_utc of the parsed instant, "" when absent
    const char* biz;        // business date
    int offset_min;
  };
  // Rows that look alike differ in one rule: "2024/03/05" is Japan midnight with offset 540, while
  // "2024/03/05 20:00:00" is UTC with offset 0 and so falls on the next business day.
  const Case cases[] = {
      {"2024-03-05T22:36:24+09:00", "2024-03-05T13:36:24+00:00", "2024-03-05", 540},
      {"2024/03/05 10:00:00 UTC", "2024-03-05T10:00:00+00:00", "2024-03-05", 0},
      {"2024/03/05", "2024-03-04T15:00:00+00:00", "2024-03-05", 540},
      {"2024/03/05 UTC", "2024-03-04T15:00:00+00:00", "2024-03-05", 540},
      {"2024/03/05 20:00:00", "2024-03-05T20:00:00+00:00", "2024-03-06", 0},
      {"2024-03-05T15:00:00Z", "2024-03-05T15:00:00+00:00", "2024-03-06", 0},
      {"2024-03-05", "2024-03-05T00:00:00+00:00", "2024-03-05", 0},
      {"2024-03-05 20:00:00", "2024-03-05T20:00:00+00:00", "2024-03-06", 0},
      {"  2024-03-05T01:02:03.456789-05:00 ", "2024-03-05T06:02:03+00:00", "2024-03-05", -300},
      {"2024-03-05T01:02", "2024-03-05T01:02:00+00:00", "2024-03-05", 0},
      {"", "", "", 0},
      {"   ", "", "", 0},
      {"not a date", "", "", 0},
      {"2024-02-30", "", "", 0},
      {"2024-03-05T25:00:00", "", "", 0},
      {"2024-03-05T24:00:00", "", "", 0},
      {"2024-03-05T01:02:03-03:30", "2024-03-05T04:32:03+00:00", "2024-03-05", -210},
      // Japanese spreadsheets surround values with ideographic and no-break spaces.
      {"\u3000 2024-03-05T22:36:24+09:00\u00a0", "2024-03-05T13:36:24+00:00", "2024-03-05", 540},
      {"2024/03/05\u3000UTC", "2024-03-04T15:00:00+00:00", "2024-03-05", 540},
      // The other styles of Amazon's settlement files: each of them with its trailing " UTC".
      {"2026-11-01 05:12:34 UTC", "2026-11-01T05:12:34+00:00", "2026-11-01", 0},
      {"2026-10-31 15:12:34 UTC", "2026-10-31T15:12:34+00:00", "2026-11-01", 0},
      {"13.09.2024 08:59:52 UTC", "2024-09-13T08:59:52+00:00", "2024-09-13", 0},
      {"13.09.2024 20:59:52 UTC", "2024-09-13T20:59:52+00:00", "2024-09-14", 0},
      {"13.09.2024", "2024-09-12T15:00:00+00:00", "2024-09-13", 540},
      {"2026-11-01T05:12:34Z UTC", "2026-11-01T05:12:34+00:00", "2026-11-01", 0},
      {"32.09.2024 08:59:52 UTC", "", "", 0},
      {"UTC", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = core::parse_iso(c.text);
    auto b = core::to_biz_date(c.text);
    // An empty expected text marks an unreadable input; the row ends here because there is no
    // value to look into.
    if (!*c.utc) {
      EXPECT_FALSE(a);
      EXPECT_FALSE(b);
      continue;
    }
    // ASSERT, not EXPECT: the lines below dereference the value.
    ASSERT_TRUE(a);
    EXPECT_EQ(core::iso_utc(a->utc), c.utc);
    EXPECT_EQ(a->offset.count(), c.offset_min);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, c.biz);
  }
  // Fractions of a second: each digit at its own scale, digits past microseconds dropped.
  auto frac = core::parse_iso("2024-03-05T01:02:03.1234567Z");
  ASSERT_TRUE(frac);
  // iso_utc drops fractions, so the raw count is checked. 123456 also shows that the seventh digit
  // is cut off and not rounded up to 123457.
  EXPECT_EQ(frac->utc.time_since_epoch().count() % 1000000, 123456);
}

TEST(Timez, NaiveValuesCountAsJapanTime) {
  // 09:00:00.7 in Japan is 00:00:00.7 UTC, and the text drops the fraction.
  EXPECT_EQ(core::iso_utc(naive(2024, 3, 5, 9, 0, 0, 700000)), "2024-03-05T00:00:00+00:00");
  EXPECT_EQ(core::api_ts(naive(2024, 3, 5, 0, 0, 0)), "2024-03-04T15:00:00Z");
  // A naive 20:00 stays on its own day, while the same text without offset is UTC.
  EXPECT_EQ(core::to_biz_date(naive(2024, 3, 5, 20, 0, 0)), "2024-03-05");
  // Read as UTC, 20:00 is 05:00 the next morning in Japan.
  EXPECT_EQ(*core::to_biz_date("2024-03-05T20:00:00"), "2024-03-06");
  EXPECT_EQ(core::to_biz_date(year(2024) / month(3) / day(5)), "2024-03-05");
  EXPECT_EQ(core::month_of("2024-03-05"), "2024-03");
}

TEST(Timez, DaysBetween) {
  using V = std::vector<std::string>;
  // 2024 is a leap year, so the range must include February 29.
  EXPECT_EQ(core::days_between("2024-02-28", "2024-03-01"), (V{"2024-02-28", "2024-02-29", "2024-03-01"}));
  EXPECT_EQ(core::days_between("2024-03-01", "2024-02-28"), (V{"2024-02-28", "2024-02-29", "2024-03-01"}));
  // A time after the date is ignored, leaving both ends on the same day.
  EXPECT_EQ(core::days_between("2024-03-01T10:00:00", "2024-03-01"), (V{"2024-03-01"}));
  // One unreadable end gives a single entry, the end date, and not a range.
  EXPECT_EQ(core::days_between("garbage", "2024-03-01"), (V{"2024-03-01"}));
  // With the end empty, the start is used instead.
  EXPECT_EQ(core::days_between("2024-03-01", ""), (V{"2024-03-01"}));
  EXPECT_EQ(core::days_between("", ""), V{});
}

}  // namespace
