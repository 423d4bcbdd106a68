// The accounting calendar: the seller's closing month and day (settings `acct_close_month` and
// `acct_close_day`) and the pure date operations built on them. Nothing here looks at the clock.
#pragma once

#include <string>
#include <string_view>

namespace SQLite {
class Database;
}

namespace store {

inline constexpr int DEFAULT_CLOSE_MONTH = 12;
inline constexpr int DEFAULT_CLOSE_DAY = 0;  // 0: the last day of the month
inline constexpr int CLOSE_DAY_MAX = 28;

// The closing month, 1 to 12; 12 for an absent, unreadable or out-of-range value. Never raises.
int close_month(SQLite::Database& con);
// The closing day, 0 to 28 (29 to 31 read as 0); 0 for an absent or unreadable value. Never raises.
int close_day(SQLite::Database& con);

// The last day of the month `ym` ("YYYY-MM"; only the first seven characters are read).
std::string month_end(std::string_view ym);
// The closing day of a month: its last day when `cd` is 0, else that day of the month.
std::string closing_date(int year, int month, int cd = 0);

}  // namespace store
