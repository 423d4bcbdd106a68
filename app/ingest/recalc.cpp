/*
 * Reads numbers out of report cells and keeps one setting, the earliest day from which the
 * finishing figures must be computed again. An intake passes its records to `mark_changed`, which
 * compares them with the stored table and marks the earliest differing day older than the regular
 * window. This must happen before the records are written, or nothing would differ any more. The
 * recomputation takes the day with `read` and gives the same day back to `clear`, so a mark moved
 * in between survives.
 */
#include "app/ingest/recalc.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/platform/clock.hpp"

namespace ingest {

namespace chr = std::chrono;

// Refuses NaN, infinity, sizes above CHECK_LIMIT and nonzero sizes below CHECK_TINY; zero and the
// limits themselves pass. The text `v` serves only for the message.
double check(double f, std::string_view v) {
  const double a = std::fabs(f);
  if (!std::isfinite(f) || a > CHECK_LIMIT || (f != 0.0 && a < CHECK_TINY))
    throw core::UserError("数字として読めません: " + quoted(v));
  return f;
}

// Answers nothing for text that is no number, but does not judge size: "1e400" comes back as
// infinity and "nan" as NaN, which `check` refuses later.
std::optional<double> to_number(std::string_view cell) {
  while (!cell.empty() && std::isspace(static_cast<unsigned char>(cell.front()))) cell.remove_prefix(1);
  while (!cell.empty() && std::isspace(static_cast<unsigned char>(cell.back()))) cell.remove_suffix(1);
  if (cell.empty()) return std::nullopt;
  // Decimal numbers only (strtod would also take hexadecimal forms).
  for (char c : cell) {
    const auto u = static_cast<unsigned char>(c);
    // A thousands separator or an inner space ends here, so "1,234" is no number.
    if (!(std::isalnum(u) || c == '.' || c == '+' || c == '-')) return std::nullopt;
  }
  if (cell.find_first_of("xX") != std::string_view::npos) return std::nullopt;
  // A view need not end in a zero byte, which strtod relies on.
  const std::string s(cell);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);  // overflow gives ±HUGE_VAL (inf), underflow ~0
  // The whole cell must be used up: "12abc" stops after 12 and is refused rather than read as 12.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// The default stands in only for empty or unreadable text. A number that reads but fails the check
// throws, so a broken figure never turns quietly into `def`.
double read_number(std::string_view cell, double def) {
  const std::optional<double> v = to_number(cell);
  if (!v) return def;
  return check(*v, cell);
}

std::string quoted(std::string_view v) {
  const bool has_single = v.find('\'') != std::string_view::npos;
  const bool has_double = v.find('"') != std::string_view::npos;
  // Double quotes are used only when the text has a single quote and no double one. With both
  // present, single quotes enclose it and the inner ones get a backslash.
  const char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == q) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
      out += c;
    }
  }
  out += q;
  return out;
}

namespace recalc {

namespace {

// The first ten characters of `day` when they are a valid "YYYY-MM-DD".
std::optional<std::string> day_of(std::string_view day) {
  if (day.size() < 10) return std::nullopt;
  const std::string_view d = day.substr(0, 10);
  if (!core::parse_date(d)) return std::nullopt;
  return std::string(d);
}

// Today in the machine's own time zone, taken from the platform clock so that a replaced clock
// governs it too.
chr::year_month_day local_today() {
  const std::time_t t = chr::system_clock::to_time_t(platform::clock().now_utc());
  std::tm tm{};
  localtime_r(&t, &tm);
  return chr::year_month_day(chr::year(tm.tm_year + 1900), chr::month(static_cast<unsigned>(tm.tm_mon + 1)),
                             chr::day(static_cast<unsigned>(tm.tm_mday)));
}

bool plain_identifier(std::string_view s) {
  if (s.empty() || !(std::islower(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
      return false;
  return true;
}

// Names can't be bound as parameters and go into the SQL text as they are, so anything but
// lower-case letters, digits and underscores is refused first.
void require_identifiers(const TableSpec& spec) {
  bool ok = plain_identifier(spec.table);
  for (auto k : spec.keys) ok = ok && plain_identifier(k);
  for (auto v : spec.values) ok = ok && plain_identifier(v);
  if (!ok) throw std::logic_error("first_changed: table and column names must be plain identifiers");
}

}  // namespace

// Moves the mark only backwards: with 2026-03-10 stored, 2026-03-12 changes nothing but the update
// time, while 2026-03-05 replaces it. Text comparison works because ISO days sort by date. A
// stored value that doesn't look like a day is replaced; an invalid `day` is ignored.
void mark(SQLite::Database& con, std::string_view day) {
  const std::optional<std::string> d = day_of(day);
  if (!d) return;
  SQLite::Statement q(con,
                      "INSERT INTO app_setting(key, value, updated_at) VALUES(?, ?, ?) "
                      "ON CONFLICT(key) DO UPDATE SET "
                      "value = CASE WHEN app_setting.value GLOB "
                      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' "
                      "AND substr(app_setting.value, 1, 10) <= excluded.value "
                      "THEN substr(app_setting.value, 1, 10) ELSE excluded.value END, "
                      "updated_at = excluded.updated_at");
  q.bind(1, std::string(KEY));
  q.bind(2, *d);
  q.bind(3, core::iso_utc());
  q.exec();
}

void mark(SQLite::Database& con, chr::year_month_day day) { mark(con, core::format_date(day)); }

std::string compute_from(std::optional<chr::year_month_day> today) {
  const chr::year_month_day t = today.value_or(local_today());
  return core::format_date(chr::year_month_day(chr::sys_days(t) - chr::days(COMPUTE_DAYS)));
}

bool mark_if_old(SQLite::Database& con, std::string_view day, const core::LogFn& log, std::string_view what,
                 std::optional<chr::year_month_day> today) {
  if (day.empty()) return false;
  const std::optional<std::string> d = day_of(day);
  if (!d) return false;
  // The first day of the regular window is not old: it is recomputed anyway.
  if (*d >= compute_from(today)) return false;
  mark(con, *d);
  if (log) log(fmt::format("  {}{} の数字が入ったので、仕上げの計算をその日から計算し直します", what, *d));
  return true;
}

// Answers the earliest old day on which a record is new or has a different value. Stored rows that
// no record mentions are not noticed.
std::optional<std::string> first_changed(SQLite::Database& con, const TableSpec& spec,
                                         std::span<const Record> records,
                                         std::optional<chr::year_month_day> today) {
  require_identifiers(spec);
  const std::string floor = compute_from(today);
  // day -> key -> values (a later record of the same day and key wins)
  std::map<std::string, std::map<std::vector<std::string>, const Record*>> old;
  for (const Record& r : records) {
    const std::optional<std::string> d = day_of(r.day);
    if (!d || *d >= floor) continue;
    // Points into the caller's `records`, which outlive the map.
    old[*d][r.keys] = &r;
  }
  if (old.empty()) return std::nullopt;

  std::string sql = "SELECT ";
  bool first = true;
  for (auto k : spec.keys) {
    sql += first ? "" : ", ";
    sql += k;
    first = false;
  }
  for (auto v : spec.values) {
    sql += first ? "" : ", ";
    sql += v;
    first = false;
  }
  sql += fmt::format(" FROM {} WHERE biz_date = ?", spec.table);
  SQLite::Statement q(con, sql);
  const size_t nk = spec.keys.size();
  const size_t nv = spec.values.size();

  for (const auto& [day, by_key] : old) {
    std::map<std::vector<std::string>, std::vector<double>> stored;
    // One statement serves all days and must be reset before a new day is bound.
    q.reset();
    q.bind(1, day);
    while (q.executeStep()) {
      std::vector<std::string> key(nk);
      for (size_t i = 0; i < nk; ++i) {
        const auto c = q.getColumn(static_cast<int>(i));
        key[i] = c.isNull() ? std::string() : c.getString();
      }
      std::vector<double> vals(nv);
      for (size_t i = 0; i < nv; ++i) {
        const auto c = q.getColumn(static_cast<int>(nk + i));
        // NULL counts as 0, as does a value missing from an incoming record, so the two compare
        // equal.
        vals[i] = c.isNull() ? 0.0 : c.getDouble();
      }
      stored[std::move(key)] = std::move(vals);
    }
    for (const auto& [key, rec] : by_key) {
      auto it = stored.find(key);
      // Days are visited in ascending order, so the first difference is the earliest one.
      if (it == stored.end()) return day;
      for (size_t i = 0; i < nv; ++i) {
        const double incoming = i < rec->values.size() ? rec->values[i] : 0.0;
        if (std::fabs(incoming - it->second[i]) > EPS) return day;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> mark_changed(SQLite::Database& con, const TableSpec& spec,
                                        std::span<const Record> records, const core::LogFn& log,
                                        std::string_view what, std::optional<chr::year_month_day> today) {
  std::optional<std::string> day = first_changed(con, spec, records, today);
  if (day) mark_if_old(con, *day, log, what, today);
  return day;
}

std::optional<std::string> read(SQLite::Database& con) {
  SQLite::Statement q(con, "SELECT value FROM app_setting WHERE key = ?");
  q.bind(1, std::string(KEY));
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return day_of(q.getColumn(0).getString());
}

// Deletes the mark only if it still names the day that was worked from. If 2026-03-10 was read and
// an intake has since marked 2026-03-05, the row stays and the answer is false.
bool clear(SQLite::Database& con, std::string_view seen) {
  SQLite::Statement q(con, "DELETE FROM app_setting WHERE key = ? AND substr(value, 1, 10) = ?");
  q.bind(1, std::string(KEY));
  q.bind(2, std::string(seen));
  return q.exec() > 0;
}

}  // namespace recalc
}  // namespace ingest
