// Business date and time rules. The business day is the calendar day in Japan time (fixed UTC+9,
// no daylight saving, no zone database) as "YYYY-MM-DD"; instants are stored as UTC ISO 8601 texts;
// periods sent to Amazon are UTC with a trailing Z. A naive (zone-less) date-time value counts as
// Japan time, but a text without offset read by parse_iso counts as UTC.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

using Micros = std::chrono::microseconds;
using Instant = std::chrono::sys_time<Micros>;  // an aware instant, held in UTC
using Naive = std::chrono::local_time<Micros>;  // a date-time without zone: Japan time
inline constexpr std::chrono::minutes JST{9 * 60};

// An instant read from text, with the offset the text carried.
struct Aware {
  Instant utc;
  std::chrono::minutes offset{0};
};

Instant now_utc();  // through the process clock
Instant to_utc(Naive t);
Instant to_utc(const Aware& t);

// Amazon's date texts: ISO 8601 (Z or offset; no offset = UTC), "YYYY/MM/DD" and "DD.MM.YYYY"
// (midnight Japan time), "YYYY/MM/DD HH:MM:SS" (UTC), and any of these with a trailing " UTC"
// ("2026-11-01 05:12:34 UTC", "13.09.2024 08:59:52 UTC"). Absent when empty or unreadable.
std::optional<Aware> parse_iso(std::string_view text);

// An ISO 8601 text alone (date, optionally one separator and a time with fraction and offset; a
// trailing "Z" is +00:00): the wall time as written and the offset when the text carries one.
// Absent when the text is not of that form.
struct IsoParts {
  std::chrono::local_time<Micros> wall;
  std::optional<std::chrono::minutes> offset;
};
std::optional<IsoParts> read_iso8601(std::string_view text);

std::string to_biz_date(Instant t);
std::string to_biz_date(const Aware& t);
std::string to_biz_date(Naive t);
std::string to_biz_date(std::chrono::year_month_day d);
// A text through parse_iso; absent when unreadable.
std::optional<std::string> to_biz_date(std::string_view text);
inline std::optional<std::string> to_biz_date(const char* text) { return to_biz_date(std::string_view(text)); }
inline std::optional<std::string> to_biz_date(const std::string& text) { return to_biz_date(std::string_view(text)); }

// "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string api_ts(Instant t);
std::string api_ts(Naive t);
// "YYYY-MM-DDTHH:MM:SS+00:00", fractions dropped.
std::string iso_utc(Instant t);
std::string iso_utc(Naive t);
std::string iso_utc();  // now

// "YYYY-MM" of a business date text.
std::string month_of(std::string_view biz_date);
// Every day from start to end, both included, ascending (ends swapped when reversed). When either
// end cannot be read: a list holding the first ten characters of the end (or of the start when the
// end is empty); empty when both are empty.
std::vector<std::string> days_between(std::string_view start, std::string_view end);

// Reads exactly "YYYY-MM-DD" (a valid calendar day).
std::optional<std::chrono::year_month_day> parse_date(std::string_view ymd);
std::string format_date(std::chrono::year_month_day d);

// The machine's local calendar date of the process clock's now (the "today" of a run's final
// computation and of the fee estimates, which follow the computer's calendar, not Japan time).
std::chrono::year_month_day local_today();

}  // namespace core
