/*
 * Tables of value, places and wanted result check three roundings: half away from zero on the
 * shortest decimal text, the same within 28 digits, and ties to even on the binary value. 2.675 at
 * 2 places appears in each, giving 2.68 twice and then 2.67.
 */
#include "app/core/money.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

TEST(Money, RoundHalfUpOnShortestDecimalText) {
  struct Case {
    double v;
    int digits;
    double want;
  };
  // 9.995 at 2 places keeps the digits 999 and rounds up on the 5; the carry runs through all
  // three and puts a 1 in front, so 1000e-2 gives 10. 1235 at -1 keeps 123, becomes 124 and is
  // read back as 124e1.
  const Case cases[] = {
      {0.5, 0, 1},       {1.5, 0, 2},         {2.5, 0, 3},          {-2.5, 0, -3},
      {2.4999, 0, 2},    {2.675, 2, 2.68},    {1.005, 2, 1.01},     {-1.005, 2, -1.01},
      {99.5, 0, 100},    {0.045, 2, 0.05},    {1234.5, -1, 1230},   {1235, -1, 1240},
      {0.4, 0, 0},       {1e20, 0, 1e20},     {123.456, 5, 123.456}, {9.995, 2, 10},
      {0.000149, 3, 0},  {7.0, 0, 7},         {1e-7, 0, 0},          {-0.5, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " @" << c.digits);
    EXPECT_DOUBLE_EQ(core::round_half_up(c.v, c.digits), c.want);
  }
}

TEST(Money, CheckedRoundingRefusesWhatItCannotHold) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int digits;
    double want;
  };
  const Case cases[] = {
      {2.675, 2, 2.68}, {0.125, 2, 0.13}, {1.005, 2, 1.01}, {-2.5, 0, -3}, {0.5, 0, 1},
      {1e25, 2, 1e25},  {0, 2, 0},        {1e-30, 2, 0},    {123456789.125, 2, 123456789.13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " @" << c.digits);
    EXPECT_DOUBLE_EQ(core::round_half_up_checked(c.v, c.digits), c.want);
  }
  EXPECT_THROW(core::round_half_up_checked(inf, 2), std::domain_error);
  EXPECT_THROW(core::round_half_up_checked(-inf, 0), std::domain_error);
  // 1e26 has 27 digits before the point, and 2 places make 29; 1e25 needs exactly 28 and passes
  // above.
  EXPECT_THROW(core::round_half_up_checked(1e26, 2), std::overflow_error);
  EXPECT_THROW(core::round_half_up_checked(-1e28, 0), std::overflow_error);
  EXPECT_NO_THROW(core::round_half_up_checked(1e27, 0));
  EXPECT_TRUE(std::isnan(core::round_half_up_checked(std::nan(""), 2)));
}

TEST(Money, RoundHalfEvenOnTheBinaryValue) {
  struct Case {
    double v;
    int digits;
    double want;
  };
  // 1980.125 is exact in binary, so it is a true tie and goes to the even 1980.12.
  const Case cases[] = {
      {100.5, 0, 100}, {101.5, 0, 102}, {79.8, 0, 80},    {0.5, 0, 0},     {-0.5, 0, -0.0},
      {-1.5, 0, -2},   {1056.6, 0, 1057}, {205.92, 0, 206}, {2.5, 0, 2},   {2.675, 2, 2.67},
      {1980.125, 2, 1980.12}, {0.085 * 100, 2, 8.5}, {1e300, 2, 1e300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " @" << c.digits);
    EXPECT_DOUBLE_EQ(core::round_half_even(c.v, c.digits), c.want);
  }
  EXPECT_TRUE(std::isnan(core::round_half_even(std::nan(""))));
}
