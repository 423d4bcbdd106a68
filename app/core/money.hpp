// Yen rounding. Accounting, exports, cost averages and tax re-entry round half away from zero,
// computed exactly on the shortest decimal text of the value (so 2.675 rounds to 2.68, not 2.67);
// the daily metric engine and the cost sheet round ties to the even yen on the binary value.
#pragma once

#include <string>

namespace core {

// `n` with thousands separators ("1,234,567", "-1,200").
std::string with_commas(long long n);

// `v` rounded to `digits` decimal places (negative digits round to tens, hundreds...).
double round_half_up(double v, int digits = 0);

// round_half_up within 28 significant digits: an infinite `v` raises std::domain_error and a
// result needing more than 28 significant digits (1e26 at 2 places) std::overflow_error; NaN
// gives NaN.
double round_half_up_checked(double v, int digits = 0);

// `v` rounded to `digits` decimal places, ties to the even last digit on the binary value
// (100.5 -> 100, 101.5 -> 102; 2.675 -> 2.67 since its binary value lies below the tie).
double round_half_even(double v, int digits = 0);

}  // namespace core
