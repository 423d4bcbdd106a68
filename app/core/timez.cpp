/*
 * Turns date texts into UTC instants and instants into business days or UTC texts. parse_iso first
 * rewrites the slash, dotted and "UTC" styles into one ISO form, then read_iso checks and splits
 * it; read_iso8601 uses the same reader without the rewriting. Japan time is a plain shift of nine
 * hours, added before an instant is cut to a day and subtracted when a naive value becomes an
 * instant. Unreadable text comes back as an absent value, not as an exception.
 */
#include "app/core/timez.hpp"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

#include "app/core/build_info.hpp"
#include "app/platform/clock.hpp"

namespace core {

namespace chr = std::chrono;

namespace {

// The project's one blank rule (ASCII blanks, U+3000, U+00A0): spreadsheets carry all of them.
std::string trim_text(std::string_view s) { return strip(s); }

// Reads exactly `n` digits at `pos` and sets `out` only on success. The length test comes first,
// so callers may pass a position at or past the end and simply get false.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Reads "+HH:MM", "+HHMM", "+HH" or "+HH:MM:SS" (seconds ignored when zero).
bool read_offset(std::string_view s, chr::minutes& out) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  int hh = 0, mm = 0, ss = 0;
  if (!digits(s, 0, 2, hh)) return false;
  size_t pos = 2;
  if (pos < s.size()) {
    if (s[pos] == ':') ++pos;
    if (!digits(s, pos, 2, mm)) return false;
    pos += 2;
    if (pos < s.size()) {
      if (s[pos] == ':') ++pos;
      if (!digits(s, pos, 2, ss)) return false;
      pos += 2;
    }
  }
  // The whole text must be used up, so anything after the offset makes it unreadable, as do
  // seconds other than zero.
  if (pos != s.size() || hh > 23 || mm > 59 || ss > 59 || ss != 0) return false;
  // The sign covers hours and minutes together: "-03:30" is -(3 * 60 + 30) = -210.
  out = chr::minutes(sign * (hh * 60 + mm));
  return true;
}

// The wall time as written, before any offset is applied. An absent offset is kept apart from
// +00:00 because read_iso8601 passes that difference on to its caller.
struct Parsed {
  chr::local_time<Micros> local;
  std::optional<chr::minutes> offset;
};

// ISO 8601 calendar date, optionally followed by one separator character and a time with optional
// fraction and offset.
std::optional<Parsed> read_iso(std::string_view s) {
  int y, mo, d;
  size_t pos;
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d)) return std::nullopt;
    // The compact form "20240305"; the time, if there is one, starts after one separator at
    // position 8.
    pos = 10;
  } else if (digits(s, 0, 4, y) && digits(s, 4, 2, mo) && digits(s, 6, 2, d)) {
    pos = 8;
  } else {
    return std::nullopt;
  }
  chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)), chr::day(static_cast<unsigned>(d))};
  // Refuses days the calendar lacks, such as 2024-02-30, before the conversion to a day count.
  if (!ymd.ok()) return std::nullopt;
  Parsed p{chr::local_days(ymd), std::nullopt};
  if (pos == s.size()) return p;
  ++pos;  // any one separator character
  int hh = 0, mi = 0, se = 0;
  long frac_us = 0;
  // Once there is a separator, an hour must follow: "2024-03-05T" is unreadable.
  if (!digits(s, pos, 2, hh)) return std::nullopt;
  pos += 2;
  // True at the end of the text or at a sign, so a time may stop after the hour or the minute and
  // still carry an offset. The end is tested first, which keeps `s[i]` in range.
  auto at_offset = [&](size_t i) { return i >= s.size() || s[i] == '+' || s[i] == '-'; };
  if (!at_offset(pos)) {
    if (s[pos] == ':') ++pos;
    if (!digits(s, pos, 2, mi)) return std::nullopt;
    pos += 2;
    if (!at_offset(pos)) {
      if (s[pos] == ':') ++pos;
      if (!digits(s, pos, 2, se)) return std::nullopt;
      pos += 2;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        size_t start = pos;
        // Microseconds that the first fraction digit is worth. It shrinks tenfold per digit and is
        // 0 after six, so further digits are read past but add nothing: ".1234567" gives 123456.
        long scale = 100000;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
          if (scale > 0) frac_us += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return std::nullopt;
      }
    }
  }
  // 24:00 and a leap second's 60 are refused here.
  if (hh > 23 || mi > 59 || se > 59) return std::nullopt;
  if (pos < s.size()) {
    chr::minutes off;
    if (!read_offset(s.substr(pos), off)) return std::nullopt;
    p.offset = off;
  }
  p.local += chr::hours(hh) + chr::minutes(mi) + chr::seconds(se) + Micros(frac_us);
  return p;
}

chr::year_month_day jst_day(Instant t) {
  // The shift comes before the floor, so the day changes at 15:00 UTC: 2024-03-05T15:00Z is
  // already 2024-03-06 in Japan.
  return chr::year_month_day(chr::floor<chr::days>(t + JST));
}

std::string format_utc(Instant t, const char* tail) {
  // Floor rounds toward the past before 1970 too, so the time of day below is never negative.
  // `tail` is only appended; it does not shift the time.
  auto secs = chr::floor<chr::seconds>(t);
  auto day = chr::floor<chr::days>(secs);
  chr::year_month_day ymd(day);
  chr::hh_mm_ss hms(secs - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), tail);
}

}  // namespace

Instant now_utc() { return chr::time_point_cast<Micros>(platform::clock().now_utc()); }

// Naive and Instant are different clock types, so the shifted count since the epoch is wrapped
// anew.
Instant to_utc(Naive t) { return Instant(t.time_since_epoch() - JST); }
Instant to_utc(const Aware& t) { return t.utc; }

namespace {

// "DD.MM.YYYY" at the start of `s` (the dotted style of Amazon's European settlement files) as
// "YYYY-MM-DD"; absent when `s` does not start so.
std::optional<std::string> dotted_date(std::string_view s) {
  int d, m, y;
  // The length test must stay first, as it guards the fixed positions read after it. Day and month
  // ranges are left to read_iso: "32.09.2024" passes here as "2024-09-32" and is refused there.
  if (s.size() < 10 || s[2] != '.' || s[5] != '.' || !digits(s, 0, 2, d) || !digits(s, 3, 2, m) ||
      !digits(s, 6, 4, y))
    return std::nullopt;
  if (s.size() > 10 && s[10] != ' ' && s[10] != 'T') return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

}  // namespace

std::optional<Aware> parse_iso(std::string_view text) {
  std::string s = trim_text(text);
  if (s.empty()) return std::nullopt;
  // A trailing zone word "UTC" (Amazon's settlement files write it after every date style).
  bool utc_word = false;
  if (s.size() >= 3 && s.compare(s.size() - 3, 3, "UTC") == 0) {
    utc_word = true;
    // Trimmed again because the blank before the word, possibly U+3000, would otherwise be left at
    // the end.
    s = trim_text(std::string_view(s).substr(0, s.size() - 3));
  }
  std::optional<std::string> day_first;  // a slash or dotted date: a date alone is midnight Japan time
  // Only the first ten characters, the date's place, decide whether this is a slash date.
  if (s.substr(0, 10).find('/') != std::string::npos) {
    day_first = s.substr(0, 10);
    for (auto& c : *day_first)
      if (c == '/') c = '-';
  } else {
    day_first = dotted_date(s);
  }
  if (day_first) {
    std::string tail = trim_text(std::string_view(s).substr(std::min<size_t>(10, s.size())));
    if (tail.empty()) {
      // A date alone is Japan midnight even when the word "UTC" followed it: "2024/03/05 UTC" is
      // 2024-03-04T15:00Z with offset 540.
      s = *day_first + "T00:00:00+09:00";
    } else {
      s = *day_first + "T" + tail + (utc_word ? "+00:00" : "");
    }
  } else if (s.empty()) {
    return std::nullopt;
  }
  // The search resumes six characters on, just past the inserted "+00:00".
  for (size_t pos = s.find('Z'); pos != std::string::npos; pos = s.find('Z', pos + 6)) s.replace(pos, 1, "+00:00");
  if (s.find(' ') != std::string::npos && s.find('T') == std::string::npos) s[s.find(' ')] = 'T';
  auto p = read_iso(s);
  if (!p) return std::nullopt;
  chr::minutes off = p->offset.value_or(chr::minutes(0));
  // UTC is wall time minus offset: 22:36:24 at +09:00 is 13:36:24. Without an offset the wall time
  // is already UTC.
  return Aware{Instant(p->local.time_since_epoch() - off), off};
}

// Stricter than parse_iso: no trimming and no slash or dotted dates, so a leading or trailing
// blank makes the text unreadable.
std::optional<IsoParts> read_iso8601(std::string_view text) {
  std::string s(text);
  if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
  auto p = read_iso(s);
  if (!p) return std::nullopt;
  return IsoParts{p->local, p->offset};
}

std::string format_date(chr::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

std::string to_biz_date(Instant t) { return format_date(jst_day(t)); }
std::string to_biz_date(const Aware& t) { return to_biz_date(t.utc); }
// No shift here, since a naive value already shows Japan's wall time.
std::string to_biz_date(Naive t) { return format_date(chr::year_month_day(chr::floor<chr::days>(t))); }
std::string to_biz_date(chr::year_month_day d) { return format_date(d); }

std::optional<std::string> to_biz_date(std::string_view text) {
  auto a = parse_iso(text);
  if (!a) return std::nullopt;
  return to_biz_date(a->utc);
}

std::string api_ts(Instant t) { return format_utc(t, "Z"); }
std::string api_ts(Naive t) { return api_ts(to_utc(t)); }
std::string iso_utc(Instant t) { return format_utc(t, "+00:00"); }
std::string iso_utc(Naive t) { return iso_utc(to_utc(t)); }
std::string iso_utc() { return iso_utc(now_utc()); }

// Cuts without checking; a text shorter than seven characters comes back as it is.
std::string month_of(std::string_view biz_date) { return std::string(biz_date.substr(0, 7)); }

std::optional<chr::year_month_day> parse_date(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(s, 0, 4, y) || !digits(s, 5, 2, m) ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(m)), chr::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::vector<std::string> days_between(std::string_view start, std::string_view end) {
  // Cutting to ten characters lets date-times in, but their clock time and offset are ignored, so
  // no day shifts to Japan time.
  auto a = parse_date(start.substr(0, 10));
  auto b = parse_date(end.substr(0, 10));
  if (!a || !b) {
    if (!end.empty()) return {std::string(end.substr(0, 10))};
    if (!start.empty()) return {std::string(start.substr(0, 10))};
    return {};
  }
  // Day counts, not calendar fields, so adding one day crosses month ends and leap days correctly.
  chr::sys_days x(*a), y(*b);
  if (y < x) std::swap(x, y);
  std::vector<std::string> out;
  for (auto d = x; d <= y; d += chr::days(1)) out.push_back(format_date(chr::year_month_day(d)));
  return out;
}

std::chrono::year_month_day local_today() {
  const std::time_t t = std::chrono::system_clock::to_time_t(platform::clock().now_utc());
  std::tm tm{};
  // Fills the caller's own `tm`, so threads share no buffer. Its years count from 1900 and its
  // months from 0, hence the additions below.
  localtime_r(&t, &tm);
  return std::chrono::year_month_day(std::chrono::year(tm.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(tm.tm_mday)));
}

}  // namespace core
