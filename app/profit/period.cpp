/*
 * Does calendar arithmetic on day texts, finds the earlier period a chosen range is compared with,
 * and cuts ranges into months. Day texts are read by ymd_of, which throws a UserError on a bad
 * one; month_chunks instead answers an empty list. compare_range first orders the ends and settles
 * the kind, then derives the earlier period, for months and years from the end as cut by today. No
 * state is kept between calls.
 */
#include "app/profit/period.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/store/calendar.hpp"

namespace profit::period {

namespace chr = std::chrono;

namespace {

chr::year_month_day ymd_of(std::string_view day) {
  auto d = core::parse_date(day);
  if (!d) throw core::UserError(fmt::format("日付は 2026-08-16 の形で送ってください: {}", day));
  return *d;
}

chr::year_month_day last_of(chr::year y, chr::month m) {
  return chr::year_month_day{chr::year_month_day_last{y, chr::month_day_last{m}}};
}

bool is_first(const chr::year_month_day& d) { return d.day() == chr::day{1}; }

}  // namespace

std::string check_day(std::string_view value) {
  ymd_of(value);
  return std::string(value);
}

std::string year_back(std::string_view day) {
  const auto d = ymd_of(day);
  // Taking a year off can name a day that does not exist: 2024-02-29 becomes 2023-02-29, which
  // ok() rejects, and the last day of that month, 2023-02-28, is used instead.
  chr::year_month_day back{d.year() - chr::years{1}, d.month(), d.day()};
  if (!back.ok()) back = last_of(back.year(), back.month());
  return core::format_date(back);
}

std::string month_end(int year, int month) { return store::month_end(fmt::format("{:04d}-{:02d}", year, month)); }

std::string add_days(std::string_view day, int n) {
  // The sum is done on a running day count, so it crosses months and years: 2026-03-01 with -1
  // gives 2026-02-28.
  return core::format_date(chr::year_month_day{chr::sys_days{ymd_of(day)} + chr::days{n}});
}

int days_from(std::string_view a, std::string_view b) {
  return static_cast<int>((chr::sys_days{ymd_of(b)} - chr::sys_days{ymd_of(a)}).count());
}

Comparison compare_range(std::string_view a_in, std::string_view b_in, std::string_view kind_in,
                         std::string_view today) {
  std::string a = check_day(a_in), b = check_day(b_in);
  // Checked days have a fixed width with the year first, so comparing the texts compares the
  // dates.
  if (b < a) std::swap(a, b);
  if (!today.empty()) check_day(today);
  // Both ends count: 2026-09-08 to 2026-09-14 is 7 days. This is the length of the whole chosen
  // range, before today cuts it.
  const int n = days_from(a, b) + 1;
  // A today before the range or after it leaves the end alone; a today inside it becomes the
  // effective end.
  const std::string e = (!today.empty() && a <= today && today < b) ? std::string(today) : b;
  const auto da = ymd_of(a), db = ymd_of(b), de = ymd_of(e);

  std::string kind(kind_in);
  // "yoy" is a result and not a member of KINDS, so asking for it also ends up as "auto".
  if (std::find(KINDS.begin(), KINDS.end(), kind) == KINDS.end()) kind = "auto";
  const bool whole_month = is_first(da) && db == last_of(da.year(), da.month());
  const bool whole_year = da.month() == chr::January && is_first(da) && db.year() == da.year() &&
                          db.month() == chr::December && db.day() == chr::day{31};
  if (kind == "auto") {
    kind = n == 1 ? "day" : whole_month ? "month" : whole_year ? "year" : "yoy";
  } else if (kind == "month") {
    // A month that is still running qualifies, as long as the range starts on the 1st and ends in
    // the same month; otherwise it is compared a year back.
    if (!is_first(da) || db.year() != da.year() || db.month() != da.month()) kind = "yoy";
  } else if (kind == "year") {
    if (da.month() != chr::January || !is_first(da) || db.year() != da.year()) kind = "yoy";
  } else if (kind == "day") {
    if (n > 1) kind = "days";
  }

  Comparison c;
  c.kind = kind;
  c.until = e;
  if (kind == "day") {
    c.dfrom = c.dto = add_days(a, -1);
    c.label = "前日比";
  } else if (kind == "days") {
    c.dto = add_days(a, -1);
    // The run of equal length just before: for 7 days from 2026-09-08 it is 2026-09-01 to
    // 2026-09-07. It keeps the full length even when `until` was cut.
    c.dfrom = add_days(a, -n);
    c.label = fmt::format("前{}日比", n);
  } else if (kind == "month") {
    const chr::year_month prev = chr::year_month{da.year(), da.month()} - chr::months{1};
    const auto prev_last = last_of(prev.year(), prev.month());
    c.dfrom = core::format_date(chr::year_month_day{prev.year(), prev.month(), chr::day{1}});
    // A finished month is compared with the whole previous one, so 30 September is set against 31
    // August. The day test covers ends the shorter month lacks: 30 March gives 28 February.
    if (de == last_of(da.year(), da.month()) || de.day() >= prev_last.day()) {
      c.dto = core::format_date(prev_last);
    } else {
      c.dto = core::format_date(chr::year_month_day{prev.year(), prev.month(), de.day()});
    }
    c.label = "前月比";
  } else if (kind == "year") {
    const chr::year py = da.year() - chr::years{1};
    c.dfrom = core::format_date(chr::year_month_day{py, chr::January, chr::day{1}});
    c.dto = (de.month() == chr::December && de.day() == chr::day{31})
                ? core::format_date(chr::year_month_day{py, chr::December, chr::day{31}})
                : year_back(e);
    c.label = "前年比";
  } else {
    c.dfrom = year_back(a);
    c.dto = year_back(e);
    c.label = "前年比";
  }
  return c;
}

nlohmann::ordered_json to_json(const Comparison& c) {
  return nlohmann::ordered_json{
      {"dfrom", c.dfrom}, {"dto", c.dto}, {"label", c.label}, {"kind", c.kind}, {"until", c.until}};
}

std::vector<std::pair<std::string, std::string>> month_chunks(std::string_view dfrom, std::string_view dto) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto a = core::parse_date(dfrom);
  const auto b = core::parse_date(dto);
  if (!a || !b || chr::sys_days(*b) < chr::sys_days(*a)) return out;
  chr::year_month_day cur = *a;
  while (chr::sys_days(cur) <= chr::sys_days(*b)) {
    const chr::year_month_day last{cur.year() / cur.month() / chr::last};
    // The last piece stops at the end of the range, not at the end of its month.
    const chr::year_month_day end = chr::sys_days(last) < chr::sys_days(*b) ? last : *b;
    out.emplace_back(core::format_date(cur), core::format_date(end));
    // Continuing from the month's end, not from `end`, puts `cur` past the range after the last
    // piece, which ends the loop.
    cur = chr::year_month_day(chr::sys_days(last) + chr::days(1));
  }
  return out;
}

}  // namespace profit::period
