// Two services every fetcher and report reader shares.
// The number check: each amount, quantity, impression, click and stock count read from a report
// passes `check` before it is stored, so that values no real report holds ("inf", "nan", "1e400",
// "1e-30") fail the import instead of breaking JSON answers and exact rounding later. Identifiers
// (order, campaign, settlement ids) stay text and never pass it.
// The recompute-from marker: the final computation of an ingest run covers the last COMPUTE_DAYS
// days; a fetcher that stores or changes figures of an older day records that day in the setting
// `fee_recalc_from`, and the next final computation starts there once.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.hpp"

namespace SQLite {
class Database;
}

namespace ingest {

inline constexpr double CHECK_LIMIT = 1e10;  // largest accepted size
inline constexpr double CHECK_TINY = 1e-6;   // smallest accepted non-zero size

// `f` when finite, |f| <= 1e10 and (f == 0 or |f| >= 1e-6); else UserError
// "数字として読めません: '{v}'" (v, the cell as read, in its quoted display form).
double check(double f, std::string_view v);

// The cell as a number the way reports write them (blanks around allowed; "inf", "nan", "1e400"
// convert to their non-finite values), absent when it is no number at all.
std::optional<double> to_number(std::string_view cell);
// The usual reader: an unconvertible or empty cell is `def`; a converted one passes check
// (outside that fallback, so a refused number fails the import instead of becoming `def`).
double read_number(std::string_view cell, double def = 0.0);

// The display form used in the check's text: 'abc' (or "it's" when it holds a single quote).
std::string quoted(std::string_view v);

namespace recalc {

inline constexpr std::string_view KEY = "fee_recalc_from";
inline constexpr std::string_view RECALC_KEY = KEY;
inline constexpr double EPS = 1e-6;
// Days the ordinary final computation of a run covers (the run driver's window).
inline constexpr int COMPUTE_DAYS = 30;

// Records `day` ("YYYY-MM-DD" or a text whose first ten characters are one), keeping the earlier
// of it and a usable existing mark; one upsert, no commit. A text that is no day is ignored.
void mark(SQLite::Database& con, std::string_view day);
void mark(SQLite::Database& con, std::chrono::year_month_day day);

// today - COMPUTE_DAYS as "YYYY-MM-DD" (today: the machine's local date, through the process
// clock): the first day the ordinary final computation covers.
std::string compute_from(std::optional<std::chrono::year_month_day> today = std::nullopt);

// When `day` (its first ten characters; empty: no day) is a day before compute_from(today):
// marks it, logs "  {what}{day} の数字が入ったので、仕上げの計算をその日から計算し直します"
// (nothing when `log` is empty) and answers true.
bool mark_if_old(SQLite::Database& con, std::string_view day, const core::LogFn& log,
                 std::string_view what = {},
                 std::optional<std::chrono::year_month_day> today = std::nullopt);

// A fact table compared against incoming values: identifiers are constants of the caller (plain
// lower-case words; anything else is a programming error and throws std::logic_error). The
// table has a `biz_date` column.
struct TableSpec {
  std::string_view table;
  std::span<const std::string_view> keys;
  std::span<const std::string_view> values;
};

// One incoming row: its day, key values (compared as text; a stored null is "") and values in
// the order of the table description (a stored null counts as 0).
struct Record {
  std::string day;
  std::vector<std::string> keys;
  std::vector<double> values;
};

// The first day before compute_from(today) whose incoming rows are not stored or differ from the
// stored ones by more than EPS; absent when none. A later record of the same day and key replaces
// an earlier one. Call it before writing. Reads nothing when every record is inside the window.
std::optional<std::string> first_changed(SQLite::Database& con, const TableSpec& spec,
                                         std::span<const Record> records,
                                         std::optional<std::chrono::year_month_day> today = std::nullopt);
// first_changed, then mark_if_old of that day (which logs); answers the day.
std::optional<std::string> mark_changed(SQLite::Database& con, const TableSpec& spec,
                                        std::span<const Record> records, const core::LogFn& log,
                                        std::string_view what = {},
                                        std::optional<std::chrono::year_month_day> today = std::nullopt);

// For the final computation: the stored mark (absent when none or not a day)...
std::optional<std::string> read(SQLite::Database& con);
// ...and, after computing, its removal only when the key still holds `seen`, so a mark another
// writer set meanwhile survives. Answers whether it removed the mark.
bool clear(SQLite::Database& con, std::string_view seen);

}  // namespace recalc
}  // namespace ingest
