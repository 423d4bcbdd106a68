/*
 * Reads the closing month and day from app_setting and builds closing dates as YYYY-MM-DD text.
 * Both settings pass through one tolerant reader, so an absent, malformed or out-of-range value
 * gives the default instead of an error. Closing day 0 stands for the last day of the month.
 */
#include "app/store/calendar.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <optional>

namespace store {
namespace {

// The whole number stored under `key`, absent on no row, a non-number or any failure.
std::optional<long> stored_whole(SQLite::Database& con, const char* key) {
  try {
    SQLite::Statement st(con, "SELECT value FROM app_setting WHERE key = ?");
    st.bind(1, key);
    if (!st.executeStep() || st.getColumn(0).isNull()) return std::nullopt;
    std::string v = st.getColumn(0).getString();
    // from_chars skips no blanks, so they are trimmed here: " 3 " reads as 3.
    size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
    if (a == std::string::npos) return std::nullopt;
    long n = 0;
    auto [p, ec] = std::from_chars(v.data() + a, v.data() + b + 1, n);
    // The number must reach the last non-blank character; "3x" or "3.5" counts as absent, as does
    // a value too large for long.
    if (ec != std::errc() || p != v.data() + b + 1) return std::nullopt;
    return n;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int close_month(SQLite::Database& con) {
  auto v = stored_whole(con, "acct_close_month");
  return v && *v >= 1 && *v <= 12 ? static_cast<int>(*v) : DEFAULT_CLOSE_MONTH;
}

int close_day(SQLite::Database& con) {
  auto v = stored_whole(con, "acct_close_day");
  // Unlike the month, 0 is valid here: closing_date takes it as the month's end.
  return v && *v >= 0 && *v <= CLOSE_DAY_MAX ? static_cast<int>(*v) : DEFAULT_CLOSE_DAY;
}

std::string month_end(std::string_view ym) {
  int y = 0, m = 0;
  std::from_chars(ym.data(), ym.data() + std::min<size_t>(4, ym.size()), y);
  if (ym.size() >= 7) std::from_chars(ym.data() + 5, ym.data() + 7, m);
  using namespace std::chrono;
  // The calendar supplies the length, leap years included: "2024-02" gives 2024-02-29, "2023-02"
  // gives 2023-02-28.
  year_month_day_last last{year{y} / month{static_cast<unsigned>(m)} / std::chrono::last};
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, static_cast<unsigned>(last.day()));
}

std::string closing_date(int year, int month, int cd) {
  if (cd == 0) return month_end(fmt::format("{:04d}-{:02d}", year, month));
  return fmt::format("{:04d}-{:02d}-{:02d}", year, month, cd);
}

}  // namespace store
