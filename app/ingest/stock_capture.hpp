// Stock take days and the capture of inbound counts: after every stored FBA inventory snapshot,
// the in-transit counts of the snapshot nearest to the end of each nearby take day are copied to
// `stock_snap`, because Amazon reports inbound stock only for the present moment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/timez.hpp"

namespace SQLite {
class Database;
}

namespace ingest {

inline constexpr std::chrono::hours CAPTURE_BEFORE{36};
inline constexpr std::chrono::hours CAPTURE_AFTER{7 * 24};

// The monthly take day of a month under closing day `cd` (the month end when `cd` is 0).
std::string take_day(int year, int month, int cd);
// The end of a take day: 00:00 Japan time of the next day.
core::Instant day_end(std::string_view take_day);
// The monthly take day of the Japan-time month of `t`, then that of the month before.
std::pair<std::string, std::string> near_days(core::Instant t, int cd);

// Inserts the `stock_take` row of a day when it is absent (updated now); an existing row stays.
void _touch(SQLite::Database& con, const std::string& day);

// Replaces the inbound counts of every nearby take day (monthly and spot) for which the snapshot
// of `taken_at` (as stored in inventory_snapshot.taken_at_utc) lies within 36 hours before to 7
// days after the day's end and nearer to it than the snapshot captured so far; one transaction
// per day. Answers the days replaced. Raises UserError "在庫の時刻が読めません（…）" on an
// unreadable time, and database errors.
std::vector<std::string> capture(SQLite::Database& con, const std::string& taken_at, std::string_view src);
// capture, never raising: absent on success, else "棚卸の納品中の写し取りに失敗しました（{error}）".
std::optional<std::string> capture_safe(SQLite::Database& con, const std::string& taken_at,
                                        std::string_view src);

}  // namespace ingest
