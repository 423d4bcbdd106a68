/*
 * Fetches the stock ledger report of stock-take days and keeps its counts per SKU in
 * `stock_ledger`. `ingest` stops early while a stored quota wait runs; otherwise it walks
 * `due_days` newest first and hands them to `fetch_day`, which orders or resumes a report, waits
 * for it, parses the text, stores the counts and then widens adjustment steps in `stock_fix`. The
 * `stock_take` row of a day carries status, tries, next attempt and open report id between runs,
 * so an interrupted day can continue later. `refetch` puts a day back to the start of that path.
 */
#include "app/ingest/ledger.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "app/core/cp932.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/ingest/stock_capture.hpp"
#include "app/platform/clock.hpp"
#include "app/store/calendar.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"

namespace ingest::ledger {
namespace {

using namespace std::chrono;

// Counted in characters, not bytes, since notes are shortened through `cut`.
constexpr std::size_t NOTE_MAX = 300;

// Answers a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\r\n\f\v").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\r\n\f\v").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A field trimmed and without its enclosing double quotes ("" inside stands for one quote).
std::string field(std::string_view s) {
  s = trim(s);
  // The length check keeps a field that is one lone quote from being taken as both opening and
  // closing quote.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string out;
    s = s.substr(1, s.size() - 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
      out += s[i];
      // Skips the second quote of a doubled pair: the field "a ""b""" in its enclosing quotes
      // becomes a "b".
      if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') ++i;
    }
    return std::string(trim(out));
  }
  return std::string(s);
}

// Splits at CR, LF or CRLF, the last counted as one break. Blank lines inside the text stay as
// empty entries, but a final line break adds none: "a\r\nb\n" gives "a" and "b". The entries are
// views into `text`, which must stay alive while they are used.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find_first_of("\r\n", i);
    if (j == std::string_view::npos) {
      if (i < text.size()) out.push_back(text.substr(i));
      break;
    }
    out.push_back(text.substr(i, j - i));
    i = j + ((text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? 2 : 1);
  }
  return out;
}

// Splits at tabs before quotes are looked at, so a tab inside quotes separates cells too. An empty
// line gives one empty cell, and a trailing tab gives an empty last cell.
std::vector<std::string> cells_of(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = line.find('\t', i);
    out.push_back(field(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i)));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Refuses an empty part, so `read_date` never hands std::stoi an empty string or a sign.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "09/22/2026", "2026-09-22" or "2026/09/22" (a time after a blank or "T" is ignored) as YYYY-MM-DD.
std::optional<std::string> read_date(std::string_view s) {
  s = s.substr(0, s.find_first_of(" T"));
  const char sep = s.find('/') != std::string_view::npos ? '/' : '-';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find(sep, i);
    parts.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (parts.size() != 3 || !std::all_of(parts.begin(), parts.end(), digits)) return std::nullopt;
  int y, m, d;
  // The four-digit part decides the order. "2026-09-22" has it first and reads year, month, day;
  // "09/22/2026" has it last and reads month, day, year. The year-last form is taken only with
  // slashes, so "09-22-2026" is refused.
  if (parts[0].size() == 4) {
    y = std::stoi(std::string(parts[0])), m = std::stoi(std::string(parts[1])), d = std::stoi(std::string(parts[2]));
  } else if (sep == '/' && parts[2].size() == 4) {
    m = std::stoi(std::string(parts[0])), d = std::stoi(std::string(parts[1])), y = std::stoi(std::string(parts[2]));
  } else {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // Refuses days the calendar does not have, such as 02/30/2026, and a day-first date such as
  // 22/09/2026, whose month would be 22.
  if (!ymd.ok()) return std::nullopt;
  return core::format_date(ymd);
}

// A count as a whole number, ties to even; unreadable or empty is 0.
std::int64_t count_of(const std::string& s) {
  if (s.empty()) return 0;
  try {
    std::size_t used = 0;
    const double v = std::stod(s, &used);
    // std::stod stops at the first character it can't use and still succeeds, so "12x" would read
    // as 12; comparing the used length turns it into 0. The finite check also keeps "inf" and
    // "nan" away from the integer cast.
    if (used != s.size() || !std::isfinite(v)) return 0;
    return static_cast<std::int64_t>(core::round_half_even(v));
  } catch (const std::exception&) {
    return 0;
  }
}

// Keeps the first `chars` UTF-8 characters without splitting one. Bytes of the form 10xxxxxx
// continue a character and are not counted: for "在庫A" and 2, the loop stops at byte 6, where the
// third character starts, and keeps "在庫".
std::string cut(std::string_view s, std::size_t chars) {
  std::size_t n = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == chars) break;
      ++n;
    }
  }
  return std::string(s.substr(0, i));
}

std::string jst_today() { return core::to_biz_date(core::now_utc()); }

// `d` must be a readable date, as the parse result is used unchecked. The step goes through
// sys_days, so month and year ends carry over.
std::string shift(std::string_view d, int n) {
  return core::format_date(year_month_day{sys_days{*core::parse_date(d)} + days{n}});
}

// Empty and unreadable text both give no value. `due_days` then takes the day as due at once, and
// `fetch_day` takes the stored report as not reusable.
std::optional<core::Instant> instant_of(const std::string& s) {
  if (s.empty()) return std::nullopt;
  auto a = core::parse_iso(s);
  return a ? std::optional(a->utc) : std::nullopt;
}

// Fetchable take days: the monthly ones of 20 months and every spot day, from today − 540 to
// today − 2 days, newest first.
std::vector<std::string> candidates(SQLite::Database& con, const std::string& today) {
  const int cd = store::close_day(con);
  auto t = *core::parse_date(today);
  int y = static_cast<int>(t.year()), m = static_cast<int>(static_cast<unsigned>(t.month()));
  // A set, so a spot day that falls on a monthly take day is listed once. YYYY-MM-DD text sorts as
  // the dates do, which the reverse walk and the range comparison below rely on.
  std::set<std::string> days;
  for (int i = 0; i < LEDGER_MONTHS; ++i) {
    days.insert(take_day(y, m, cd));
    // Steps back one month; from January, m reaches 0 and becomes December of the year before.
    if (--m == 0) m = 12, --y;
  }
  SQLite::Statement q(con, "SELECT take_day FROM stock_take WHERE spot = 1");
  while (q.executeStep()) days.insert(q.getColumn(0).getString());
  const std::string lo = shift(today, -REACH_DAYS), hi = shift(today, -LAG_DAYS);
  std::vector<std::string> out;
  for (auto it = days.rbegin(); it != days.rend(); ++it)
    if (*it >= lo && *it <= hi) out.push_back(*it);
  return out;
}

// Gives `parse` a SKU for ledger lines that carry only an FNSKU. The pairs come from the current
// inventory snapshot, even when the ledger day is much older. If one FNSKU has several SKUs, the
// last row read wins.
std::map<std::string, std::string> fnsku_map(SQLite::Database& con) {
  std::map<std::string, std::string> out;
  SQLite::Statement q(con, "SELECT fnsku, seller_sku FROM inventory_snapshot WHERE fnsku IS NOT NULL AND fnsku <> ''");
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
  return out;
}

// Records a failed attempt and answers the new status, "error" or "gave_up". A day given up is no
// longer listed by `pending_days`, so it rests until `refetch` resets it. The report id is
// dropped, which makes the next attempt order a new report.
std::string _fail(SQLite::Database& con, const std::string& day, std::string_view note, core::Instant now) {
  return store::atomic(con, [&] {
    _touch(con, day);
    SQLite::Statement q(con, "SELECT tries FROM stock_take WHERE take_day = ?");
    q.bind(1, day);
    // The result of this step is not checked: the read relies on the day having its row after
    // `_touch`.
    q.executeStep();
    const int tries = q.getColumn(0).getInt() + 1;
    const bool gave_up = tries >= MAX_TRIES;
    SQLite::Statement up(con, "UPDATE stock_take SET ledger_status = ?, tries = ?, next_try_at = ?, ledger_note = ?, "
                              "ledger_report = NULL, ledger_report_at = NULL, updated_at = ? WHERE take_day = ?");
    up.bind(1, gave_up ? "gave_up" : "error");
    up.bind(2, tries);
    if (gave_up) {
      // Binds NULL: a day given up has no next attempt.
      up.bind(3);
    } else {
      // The wait grows with the tries: the first failure uses entry 0 of RETRY_HOURS, the fifth
      // uses entry 4, and later ones stay at entry 4. The table therefore needs at least five
      // entries.
      up.bind(3, core::iso_utc(now + hours{RETRY_HOURS[static_cast<std::size_t>(std::min(tries, 5) - 1)]}));
    }
    up.bind(4, cut(note, NOTE_MAX));
    up.bind(5, core::iso_utc(now));
    up.bind(6, day);
    up.exec();
    return std::string(gave_up ? "gave_up" : "error");
  }, "ledger_fail");
}

// Puts the day off without raising `tries`, since a full request quota says nothing about the day
// itself and must not bring it nearer to "gave_up". The row stays "pending"; "throttled" is only
// the answer to the caller and is not stored.
std::string _throttled(SQLite::Database& con, const std::string& day, std::string_view note, core::Instant now) {
  store::atomic(con, [&] {
    _touch(con, day);
    SQLite::Statement up(con, "UPDATE stock_take SET ledger_status = 'pending', ledger_note = ?, next_try_at = ?, "
                              "ledger_report = NULL, ledger_report_at = NULL, updated_at = ? WHERE take_day = ?");
    up.bind(1, cut(note, NOTE_MAX));
    up.bind(2, core::iso_utc(now + minutes{THROTTLE_MIN}));
    up.bind(3, core::iso_utc(now));
    up.bind(4, day);
    up.exec();
  }, "ledger_throttled");
  return "throttled";
}

// A refusal of the day: stored as its failure, answered with `message`.
struct DayFailure {
  std::string note, message;
};

// Moves the instant to Japan time and takes the part since midnight, cutting off seconds: 00:05:40
// UTC reads as 9時05分.
std::string jst_clock(core::Instant t) {
  auto local = t + core::JST;
  auto tod = hh_mm_ss{duration_cast<minutes>(local - floor<days>(local))};
  return fmt::format("{}時{:02}分", tod.hours().count(), tod.minutes().count());
}

}  // namespace

// The last second belongs to the range, so the end is one second before `day_end` while the start
// is a full day before it. Without that second taken off, the range would touch the following day.
std::pair<core::Instant, core::Instant> bounds(std::string_view day) {
  const core::Instant end = day_end(day);
  return {end - days{1}, end - seconds{1}};
}

// Adds up the ledger lines of `day` per SKU. Columns are found by the header names in NEED, so
// their order in the report does not matter, but the positions in NEED do: `cell(0)` is the date,
// 1 the SKU, 2 the FNSKU, 3 the disposition, 4 the ending count and 5 the transit count. A missing
// column raises UserError, naming all that are missing.
Parsed parse(std::string_view text, std::string_view day, const std::map<std::string, std::string>& map) {
  const auto lines = lines_of(text);
  Parsed out;
  std::vector<std::string> header = lines.empty() ? std::vector<std::string>{} : cells_of(lines[0]);
  std::array<int, NEED.size()> idx{};
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < NEED.size(); ++i) {
    auto it = std::find(header.begin(), header.end(), NEED[i]);
    idx[i] = it == header.end() ? -1 : static_cast<int>(it - header.begin());
    if (idx[i] < 0) missing.emplace_back(NEED[i]);
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& n : missing) names += (names.empty() ? "" : "・") + n;
    throw core::UserError(fmt::format("在庫元帳に列がありません（{}）", names));
  }
  std::set<std::string> dates;
  for (std::size_t l = 1; l < lines.size(); ++l) {
    if (trim(lines[l]).empty()) continue;
    const auto cells = cells_of(lines[l]);
    auto cell = [&](std::size_t i) {
      // The index can't be negative here, as a missing column has already raised.
      const auto at = static_cast<std::size_t>(idx[i]);
      // A line shorter than the header reads as empty cells, which count as 0.
      return at < cells.size() ? cells[at] : std::string();
    };
    // Counted before the date check, so `body` includes lines of other days. `fetch_day` needs
    // this to tell a report without lines from one that holds only other dates.
    ++out.body;
    auto d = read_date(cell(0));
    if (d) dates.insert(*d);
    if (!d || *d != day) {
      ++out.other;
      continue;
    }
    const std::string fnsku = cell(2);
    std::string sku = cell(1);
    if (sku.empty() && !fnsku.empty()) {
      if (auto it = map.find(fnsku); it != map.end()) sku = it->second;
    }
    if (sku.empty()) {
      ++out.nosku;
      sku = "FNSKU:" + (fnsku.empty() ? std::string("?") : fnsku);
    }
    std::string disp = cell(3);
    // The lambda takes unsigned char because std::toupper is undefined for negative char values,
    // which bytes outside ASCII can be.
    std::transform(disp.begin(), disp.end(), disp.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (std::find(KNOWN.begin(), KNOWN.end(), disp) == KNOWN.end()) ++out.unknown;
    // Several lines of one SKU meet in one entry, which keeps the FNSKU of the first. A SELLABLE
    // line with ending 5 and transit 2 and a line of another disposition with ending 1 and transit
    // 0 give sellable 5, unsellable 1, transit 2. An unknown disposition counts as unsellable.
    auto [it, fresh] = out.rows.try_emplace(sku);
    if (fresh) it->second.fnsku = fnsku;
    const std::int64_t ending = count_of(cell(4));
    (disp == SELLABLE ? it->second.sellable : it->second.unsellable) += ending;
    it->second.transit += count_of(cell(5));
  }
  out.dates.assign(dates.begin(), dates.end());
  return out;
}

// Replaces the counts of one day and closes it as "ok", answering the number of rows written.
// Unknown dispositions and lines without SKU don't stop the storing; they are only told in the
// day's note.
int store(SQLite::Database& con, std::string_view day_in, const Parsed& parsed) {
  const std::string day(day_in);
  std::vector<std::string> notes;
  if (parsed.unknown > 0) notes.push_back(fmt::format("知らない区分 {}行（販売不可に数えました）", parsed.unknown));
  if (parsed.nosku > 0) notes.push_back(fmt::format("SKU の分からない行 {}行", parsed.nosku));
  std::string note, dates;
  for (const auto& n : notes) note += (note.empty() ? "" : "／") + n;
  for (const auto& d : parsed.dates) dates += (dates.empty() ? "" : ",") + d;
  return store::atomic(con, [&] {
    // The old rows go first, so a SKU that is absent from the new report does not keep its former
    // count. Deleting, inserting and the status change share one `store::atomic` call.
    SQLite::Statement del(con, "DELETE FROM stock_ledger WHERE take_day = ?");
    del.bind(1, day);
    del.exec();
    SQLite::Statement ins(con, "INSERT INTO stock_ledger (take_day, seller_sku, sellable, unsellable, transit, fnsku) "
                               "VALUES (?, ?, ?, ?, ?, NULLIF(?, ''))");
    int kept = 0;
    for (const auto& [sku, e] : parsed.rows) {
      // SKUs with nothing in all three counts get no row; `ledger_qty` reads a missing row as 0.
      // The answer can therefore be smaller than the number of parsed SKUs.
      if (e.sellable == 0 && e.unsellable == 0 && e.transit == 0) continue;
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      ins.reset();
      ins.bind(1, day);
      ins.bind(2, sku);
      ins.bind(3, e.sellable);
      ins.bind(4, e.unsellable);
      ins.bind(5, e.transit);
      ins.bind(6, e.fnsku);
      ins.exec();
      ++kept;
    }
    _touch(con, day);
    const std::string now = core::iso_utc();
    // Success also clears tries, next attempt and report id, so earlier failures no longer weigh
    // on the day if it is fetched again.
    SQLite::Statement up(con, "UPDATE stock_take SET ledger_status = 'ok', ledger_at = ?, ledger_rows = ?, "
                              "ledger_dates = ?, ledger_note = ?, tries = 0, next_try_at = NULL, ledger_report = NULL, "
                              "ledger_report_at = NULL, updated_at = ? WHERE take_day = ?");
    up.bind(1, now);
    up.bind(2, kept);
    up.bind(3, dates);
    up.bind(4, note);
    up.bind(5, now);
    up.bind(6, day);
    up.exec();
    return kept;
  }, "ledger_store");
}

// Days still to be fetched, whether or not their wait is over. A candidate without a `stock_take`
// row counts as pending, so new take days need no preparation. "ok" and "gave_up" are left out.
std::vector<std::string> pending_days(SQLite::Database& con, std::optional<std::string> today) {
  std::vector<std::string> out;
  SQLite::Statement q(con, "SELECT ledger_status FROM stock_take WHERE take_day = ?");
  for (const auto& d : candidates(con, today ? *today : jst_today())) {
    q.reset();
    q.bind(1, d);
    if (!q.executeStep()) {
      out.push_back(d);
      continue;
    }
    const std::string st = q.getColumn(0).getString();
    if (st == "pending" || st == "error") out.push_back(d);
  }
  return out;
}

// The pending days whose next attempt has come, in the same newest-first order. No row, no time or
// an unreadable time all mean due now.
std::vector<std::string> due_days(SQLite::Database& con, std::optional<std::string> today,
                                  std::optional<core::Instant> now) {
  const core::Instant n = now ? *now : core::now_utc();
  std::vector<std::string> out;
  SQLite::Statement q(con, "SELECT next_try_at FROM stock_take WHERE take_day = ?");
  for (const auto& d : pending_days(con, today)) {
    q.reset();
    q.bind(1, d);
    std::optional<core::Instant> next;
    if (q.executeStep() && !q.getColumn(0).isNull()) next = instant_of(q.getColumn(0).getString());
    if (!next || *next <= n) out.push_back(d);
  }
  return out;
}

// Takes one day through the whole fetch and answers "ok", "waiting", "throttled", "error" or
// "gave_up". Exceptions raised along the way end in the outer catch, which books them as a failed
// try. `now` comes from the caller and does not advance while the report is waited for.
DayResult fetch_day(SQLite::Database& con, ReportClient& rc, const std::string& day, const core::LogFn& log,
                    core::Instant now) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  auto fail = [&](const std::string& note, const std::string& message) {
    return DayResult{_fail(con, day, note, now), 0, message};
  };
  try {
    // A report ordered less than REUSE_HOURS ago is picked up again instead of ordering another
    // one, which would use up more of the request quota.
    std::optional<std::string> report;
    {
      SQLite::Statement q(con, "SELECT ledger_report, ledger_report_at FROM stock_take WHERE take_day = ?");
      q.bind(1, day);
      if (q.executeStep() && !q.getColumn(0).isNull() && !q.getColumn(1).isNull()) {
        auto at = instant_of(q.getColumn(1).getString());
        if (at && now - *at < hours{REUSE_HOURS} && !q.getColumn(0).getString().empty())
          report = q.getColumn(0).getString();
      }
    }
    if (!report) {
      const auto [start, end] = bounds(day);
      try {
        report = rc.create(REPORT, start, end, OPTIONS, /*retries=*/1);
      } catch (const core::ReportError& e) {
        const std::string text = e.what();
        // Only the throttle text is handled here; other refusals go on to the outer catch and
        // count as a try.
        if (text.find(THROTTLE_MARK) == std::string::npos) throw;
        say(fmt::format("  棚卸日 {}：{}（{}分ほど空けてから頼み直します）", day, text, THROTTLE_MIN));
        return DayResult{_throttled(con, day, text, now), 0, std::string(THROTTLE_MARK)};
      }
      // The id is stored before the wait begins, so a run that times out or is ended leaves it for
      // the next one to resume.
      store::atomic(con, [&] {
        _touch(con, day);
        SQLite::Statement up(con, "UPDATE stock_take SET ledger_report = ?, ledger_report_at = ?, updated_at = ? "
                                  "WHERE take_day = ?");
        up.bind(1, *report);
        up.bind(2, core::iso_utc(now));
        up.bind(3, core::iso_utc(now));
        up.bind(4, day);
        up.exec();
      }, "ledger_report");
    }

    ReportInfo info;
    try {
      info = rc.wait(*report, WAIT_SEC);
    } catch (const core::ReportError& e) {
      // A timeout leaves the row untouched: no try is counted, the id stays and the day remains
      // due. Other report errors go on to the outer catch.
      if (std::string(e.what()).find("時間内に完了しませんでした") == std::string::npos) throw;
      say(fmt::format("  棚卸日 {}：在庫元帳の用意を待ちきれませんでした（次の回に続きから待ちます）", day));
      return DayResult{"waiting", 0, "用意待ち"};
    }

    std::string text;
    if (info.processing_status == "CANCELLED" && !info.document_id) {
      // A cancelled report without a document means there was no data. A text of only the header
      // line lets it pass through `parse` like any other report, giving no rows and a `body` of 0.
      for (std::size_t i = 0; i < NEED.size(); ++i) text += (i ? "\t" : "") + std::string(NEED[i]);  // no data
    } else if (info.processing_status != "DONE") {
      return fail(fmt::format("レポートが {} で返りました", info.processing_status), info.processing_status);
    } else {
      auto bytes = info.document_id ? rc.document(*info.document_id) : std::nullopt;
      if (!bytes) return fail("本文を取れませんでした", "本文なし");
      text = core::decode_report(std::move(*bytes));
      // An error text can arrive in place of the report, so the first line is checked before
      // parsing. An empty first line is refused too.
      const std::string bad = looks_like_error_body(first_line(text), EXPECT);
      if (!bad.empty() || trim(first_line(text)).empty())
        return fail(fmt::format("本文が不正：{}", cut(bad, 200)), "本文が不正");
    }
    const Parsed parsed = parse(text, day, fnsku_map(con));
    // Lines that are all of other dates would otherwise be stored as an empty day. If 2026-09-22
    // was asked for and the text holds only 2026-09-21, the day fails and is tried again. A report
    // without lines passes on to the next check.
    if (parsed.body > 0 && std::find(parsed.dates.begin(), parsed.dates.end(), day) == parsed.dates.end()) {
      std::string dates;
      for (const auto& d : parsed.dates) dates += (dates.empty() ? "" : ",") + d;
      return fail(fmt::format("その日の行がありません（本文の日付：{}）", dates), "その日の行なし");
    }
    std::int64_t total = 0;
    for (const auto& [sku, e] : parsed.rows) total += e.sellable + e.unsellable + e.transit;
    // A total of 0 is believed only if the day's rows in `stock_snap` show no stock either.
    // Otherwise the ledger is taken as not ready, and the day fails so that it is asked for again
    // later.
    if (total == 0) {
      SQLite::Statement q(con, "SELECT 1 FROM stock_snap WHERE take_day = ? AND fulfillable + unsellable > 0 LIMIT 1");
      q.bind(1, day);
      if (q.executeStep())
        return fail("在庫元帳は0個ですが、その日の在庫には数があります（用意を待ちます）", "0個（在庫あり）");
    }
    const int rows = store(con, day, parsed);
    say(fmt::format("  棚卸日 {}：在庫元帳 {}SKU・{}個", day, core::with_commas(rows), core::with_commas(total)));
    // The counts are already stored at this point. The inner catch keeps a failure of this extra
    // step from reaching the outer one, which would mark the stored day as failed.
    try {
      if (int moved = extend_fixes(con, day); moved > 0)
        say(fmt::format("  棚卸日 {}：調整 {}件をこの日まで広げました", day, moved));
    } catch (const std::exception& e) {
      say(fmt::format("  棚卸日 {}：調整を広げられませんでした（{}）", day, e.what()));
    }
    return DayResult{"ok", rows, fmt::format("{} {}個", day, core::with_commas(total))};
  } catch (const std::exception& e) {
    const std::string text = e.what();
    return DayResult{_fail(con, day, text, now), 0, cut(text, 120)};
  }
}

// Works through the due days until a limit is met: `max_days`, the time budget, a throttled
// request or MAX_FAIL_PER_RUN failures. What was not reached stays due for a later run. The
// result's message joins what was fetched, awaited, failed and put off.
RunResult ingest(SQLite::Database& con, ReportClient& rc, const core::LogFn& log, std::optional<std::string> today,
                 std::optional<core::Instant> now_in, int max_days) {
  const core::Instant now = now_in ? *now_in : core::now_utc();
  const auto began = rc.clock().monotonic();
  RunResult r;
  // While the quota wait runs, no report is asked for or looked at. `left` here counts all pending
  // days, including those whose own retry time has not come.
  if (auto until = quota_until(con); until && *until > now) {
    r.left = static_cast<int>(pending_days(con, today).size());
    r.message = fmt::format("Amazonのレポート作成の枠が空くのを待っています（残り{}件・{}ごろ再開）", r.left, jst_clock(*until));
    return r;
  }
  const auto days = due_days(con, today, now);
  std::vector<std::string> done;
  int visited = 0;
  bool fail_stop = false;
  for (const auto& day : days) {
    if (visited >= max_days) break;
    // The budget holds whether days were fetched or only waited for: the report ids stay stored
    // and the next run goes on waiting for them.
    if (visited > 0 && rc.clock().monotonic() - began > duration<double>(RUN_BUDGET_SEC)) break;
    ++visited;
    const DayResult d = fetch_day(con, rc, day, log, now);
    if (d.status == "ok") {
      done.push_back(d.message);
    } else if (d.status == "waiting") {
      r.waiting.push_back(day);
    } else if (d.status == "throttled") {
      quota_hit(con, now);
      r.busy.push_back(day);
      // Further orders in this run would meet the same quota, so the remaining days are not tried.
      break;
    } else {
      r.errors.push_back(day + "：" + d.message);
      if (static_cast<int>(r.errors.size()) >= MAX_FAIL_PER_RUN) {
        fail_stop = true;
        break;
      }
    }
  }
  r.done = static_cast<int>(done.size());
  if (r.done > 0) quota_clear(con);
  // Counts every due day that was not stored, so waiting, failed and unvisited ones are all in it.
  r.left = std::max(0, static_cast<int>(days.size()) - r.done);

  auto joined = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : "・") + x;
    return s;
  };
  std::vector<std::string> parts;
  if (!done.empty()) parts.push_back("取りました " + joined(done));
  if (!r.waiting.empty()) parts.push_back("用意待ち " + joined(r.waiting));
  if (!r.errors.empty()) parts.push_back("取れませんでした " + joined(r.errors));
  if (!r.busy.empty())
    parts.push_back(fmt::format("混雑で見送り {}（{}分ほど空けてから取り直します）", joined(r.busy), THROTTLE_MIN));
  if (fail_stop) parts.push_back("続けて失敗したので、この回はここで止めました（残りは次の回に）");
  if (r.left > 0 && r.waiting.empty() && r.errors.empty() && r.busy.empty())
    parts.push_back(fmt::format("残り {}日（次の回に続けます）", r.left));
  for (const auto& p : parts) r.message += (r.message.empty() ? "" : "／") + p;
  if (r.message.empty()) r.message = "取る棚卸日はありません";
  return r;
}

// True for the monthly take day of its own month under the current closing day, or for a day
// stored as spot.
bool is_take_day(SQLite::Database& con, std::string_view day_in) {
  const std::string day(day_in);
  const auto d = core::parse_date(day);
  // Formatting the parsed date back must give the same text, so another spelling of a valid date
  // is refused; days are compared and stored as plain text.
  if (!d || core::format_date(*d) != day) return false;
  if (take_day(static_cast<int>(d->year()), static_cast<int>(static_cast<unsigned>(d->month())),
               store::close_day(con)) == day)
    return true;
  SQLite::Statement q(con, "SELECT 1 FROM stock_take WHERE take_day = ? AND spot = 1");
  q.bind(1, day);
  return q.executeStep();
}

// Puts a take day back to "pending" with no tries and no wait, which also revives one that was
// given up. Dropping the report id forces a new order rather than reading the old report again.
// The counts in `stock_ledger` stay until `store` replaces them.
void refetch(SQLite::Database& con, std::string_view day_in) {
  const std::string day(day_in);
  // Any other day would get a take day's row (and then be refused as a spot day).
  if (!is_take_day(con, day))
    throw core::UserError(fmt::format("{} は棚卸日ではありません（毎月の棚卸日か、足した棚卸日だけ取り直せます）", day));
  store::atomic(con, [&] {
    _touch(con, day);
    SQLite::Statement up(con, "UPDATE stock_take SET ledger_status = 'pending', tries = 0, next_try_at = NULL, "
                              "ledger_report = NULL, ledger_report_at = NULL, updated_at = ? WHERE take_day = ?");
    up.bind(1, core::iso_utc());
    up.bind(2, day);
    up.exec();
  }, "ledger_refetch");
}

namespace {
// Reads the stored quota wait as its end and the number of hits in a row. Text that is not JSON,
// or has no readable "until", counts as no wait; a missing or non-integer "n" counts as 0.
std::optional<std::pair<core::Instant, int>> quota(SQLite::Database& con) {
  auto v = store::setting(con, QUOTA_KEY);
  if (!v) return std::nullopt;
  auto j = nlohmann::json::parse(*v, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("until") || !j["until"].is_string()) return std::nullopt;
  auto until = instant_of(j["until"].get<std::string>());
  if (!until) return std::nullopt;
  int n = j.contains("n") && j["n"].is_number_integer() ? j["n"].get<int>() : 0;
  return std::pair{*until, n};
}
}  // namespace

std::optional<core::Instant> quota_until(SQLite::Database& con) {
  auto q = quota(con);
  return q ? std::optional(q->first) : std::nullopt;
}

// Lengthens the wait with repeated hits: a stored n of 2 becomes 3 and picks entry 2 of
// QUOTA_WAIT_MIN, and from the fifth hit on n stays at 5. The old n counts even when its wait has
// already ended.
core::Instant quota_hit(SQLite::Database& con, core::Instant now) {
  auto q = quota(con);
  const int n = std::min(5, (q ? std::max(0, q->second) : 0) + 1);
  const core::Instant until = now + minutes{QUOTA_WAIT_MIN[static_cast<std::size_t>(n - 1)]};
  nlohmann::json v{{"until", core::iso_utc(until)}, {"n", n}};
  store::set_setting_text(con, QUOTA_KEY, v.dump());
  return until;
}

void quota_clear(SQLite::Database& con) { store::set_setting_text(con, QUOTA_KEY, std::nullopt); }

// True while no day has the status "ok", which is also the case after `refetch` has reset the only
// one.
bool first_time(SQLite::Database& con) {
  SQLite::Statement q(con, "SELECT 1 FROM stock_take WHERE ledger_status = 'ok' LIMIT 1");
  return !q.executeStep();
}

// Runs one fetch from the command line, after resetting a day if `--refetch` names one. Answers 2
// for a day that is refused, 1 if any day failed and 0 otherwise; days still waiting or throttled
// are not failures.
int main(const std::vector<std::string>& args) {
  std::optional<std::string> profile, again;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--profile" && i + 1 < args.size()) profile = args[++i];
    else if (args[i] == "--refetch" && i + 1 < args.size()) again = args[++i];
  }
  CliContext ctx(profile);
  std::cout << "  データ: " << ctx.db_path() << std::endl;
  if (again) {
    auto d = core::parse_date(*again);
    // The length check allows only the full YYYY-MM-DD width, whatever else the date reader
    // accepts.
    if (again->size() != 10 || !d) {
      std::cerr << "棚卸日が正しくありません" << std::endl;
      return 2;
    }
    try {
      refetch(ctx.con(), core::format_date(*d));
    } catch (const core::UserError& e) {
      std::cerr << e.what() << std::endl;
      return 2;
    }
  }
  ReportClient rc(ctx.sp_endpoint(), ctx.marketplace(), ctx.sp_headers(), stdout_log());
  auto r = ingest(ctx.con(), rc, stdout_log());
  std::cout << "  " << (r.errors.empty() ? "ok" : "warn") << ": " << r.message << std::endl;
  return r.errors.empty() ? 0 : 1;
}

// --- adjustment steps of wrong ledger counts ---------------------------------------------------

Fixes fixes(SQLite::Database& con) {
  Fixes out;
  // The order gives each SKU its steps from the earliest `from_day` to the latest, which
  // `extend_fixes` follows when it picks a step to move.
  SQLite::Statement q(con, "SELECT seller_sku, fba_qty, ledger_was, from_day, reason, updated_at FROM stock_fix "
                           "ORDER BY seller_sku, from_day");
  while (q.executeStep()) {
    out[q.getColumn(0).getString()].push_back({q.getColumn(1).getInt64(), q.getColumn(2).getInt64(),
                                               q.getColumn(3).getString(), q.getColumn(4).getString(),
                                               q.getColumn(5).getString()});
  }
  return out;
}

// A SKU without a row gives 0, matching `store`, which writes no row for zero counts. A day never
// stored looks the same, so the caller must know that the day was fetched.
std::int64_t ledger_qty(SQLite::Database& con, std::string_view day, std::string_view sku) {
  SQLite::Statement q(con, "SELECT sellable + unsellable + transit FROM stock_ledger WHERE take_day = ? AND seller_sku = ?");
  q.bind(1, std::string(day));
  q.bind(2, std::string(sku));
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

// Moves the start of an adjustment step back to `day` when the ledger shows the same wrong count
// there, and answers how many moved. It must run after the day's counts are stored, as it compares
// against them. With a step from 2026-09-30 for a count of 12, storing 12 for 2026-07-31 moves the
// start there, unless a fetched monthly day between, such as 2026-08-31, shows another count.
int extend_fixes(SQLite::Database& con, std::string_view day_in) {
  const std::string day(day_in);
  const Fixes all = fixes(con);
  if (all.empty()) return 0;
  return store::atomic(con, [&] {
    std::vector<std::string> mid;
    {
      // Only monthly days already fetched can speak against a move; spot days and days without a
      // stored ledger are not asked.
      SQLite::Statement q(con, "SELECT take_day FROM stock_take WHERE take_day > ? AND ledger_status = 'ok' "
                               "AND spot = 0 ORDER BY take_day");
      q.bind(1, day);
      while (q.executeStep()) mid.push_back(q.getColumn(0).getString());
    }
    SQLite::Statement mv(con, "UPDATE stock_fix SET from_day = ? WHERE seller_sku = ? AND from_day = ?");
    int moved = 0;
    for (const auto& [sku, steps] : all) {
      const std::int64_t led = ledger_qty(con, day, sku);
      std::set<std::string> starts;
      for (const auto& s : steps) starts.insert(s.from_day);
      for (const auto& s : steps) {
        // A step that starts on or before the day covers it already, and one made for another
        // ledger count does not apply to it.
        if (s.from_day <= day || s.ledger_was != led) continue;
        bool broken = std::any_of(mid.begin(), mid.end(), [&](const std::string& d) {
          return d < s.from_day && ledger_qty(con, d, sku) != led;
        });
        // A SKU may have only one step starting on a given day. Adding `day` to `starts` after a
        // move keeps a later step of the same SKU from being moved onto it as well.
        if (broken || starts.count(day)) continue;
        mv.reset();
        mv.bind(1, day);
        mv.bind(2, sku);
        mv.bind(3, s.from_day);
        mv.exec();
        starts.insert(day);
        ++moved;
      }
    }
    return moved;
  }, "extend_fixes");
}

}  // namespace ingest::ledger
