// Which Finances months are fetched and when, and the run step that fetches them.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/link/secrets.hpp"
#include "app/store/settings.hpp"
#include "app/link/tokens.hpp"
#include "app/ingest/deal_fees.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/finances.hpp"
#include "app/platform/clock.hpp"

namespace ingest::finances {
namespace {

namespace chr = std::chrono;

Day today_or(std::optional<Day> today) { return today ? *today : jst_today(); }

// Sets the day to the 1st so that month steps and month comparisons never depend on the day of the
// date passed in.
Day month_of(Day d) { return Day{d.year(), d.month(), chr::day(1)}; }

// Steps through year_month, which rolls the year over and cannot meet a missing day: November 2026
// plus 2 gives 2027-01-01. A negative n goes back.
Day add_months(Day first, int n) {
  chr::year_month ym{first.year(), first.month()};
  ym += chr::months(n);
  return Day{ym.year(), ym.month(), chr::day(1)};
}

// year_month_day has no day arithmetic, so the sum is made on sys_days: 2026-07-31 plus 4 becomes
// 2026-08-04.
Day plus_days(Day d, int n) { return Day(chr::sys_days(d) + chr::days(n)); }

std::string md(Day d) { return fmt::format("{}/{}", unsigned(d.month()), unsigned(d.day())); }

// Throws UserError on a malformed month, and so do month_end, too_old and due_day, which go
// through it. Check stored text with month_first before handing it to them.
Day require_month(std::string_view ym) {
  auto d = month_first(ym);
  if (!d) throw core::UserError(fmt::format("月は YYYY-MM の形で指定します: {}", ym));
  return *d;
}

}  // namespace

Day jst_today() { return *core::parse_date(core::to_biz_date(core::now_utc())); }

// Zero padding makes text order equal date order. The set in planned_months and the b < a test in
// parse_months rely on that.
std::string month_text(Day d) { return fmt::format("{:04}-{:02}", int(d.year()), unsigned(d.month())); }

std::optional<Day> month_first(std::string_view ym) {
  // The length test refuses "2026-5" before a day is appended; whether the digits form a real
  // month is left to parse_date.
  if (ym.size() != 7 || ym[4] != '-') return std::nullopt;
  return core::parse_date(std::string(ym) + "-01");
}

Day month_end(std::string_view ym) {
  Day f = require_month(ym);
  return Day{chr::year_month_day_last(f.year(), chr::month_day_last(f.month()))};
}

// Both ends are included. An unreadable end, or a start after the end, gives an empty list instead
// of an error.
std::vector<std::string> months_between(std::string_view a, std::string_view b) {
  std::vector<std::string> out;
  auto fa = month_first(a), fb = month_first(b);
  if (!fa || !fb) return out;
  for (Day d = *fa; d <= *fb; d = add_months(d, 1)) out.push_back(month_text(d));
  return out;
}

Day edge_day(std::optional<Day> today_in) {
  const Day today = today_or(today_in);
  Day e{today.year() - chr::years(REACH_YEARS), today.month(), today.day()};
  // 29 February has no counterpart two years earlier, so 2028-02-29 gives 2026-02-28.
  if (!e.ok()) e = Day{e.year(), e.month(), chr::day(28)};
  return e;
}

// A month counts as too old as soon as its first day lies before the edge, even if its later days
// are still within reach.
bool too_old(std::string_view ym, std::optional<Day> today) { return require_month(ym) < edge_day(today); }

std::string edge_month(std::optional<Day> today) {
  const Day e = edge_day(today);
  // The edge's own month counts only when the edge is its 1st. For 2026-12-15 the edge is
  // 2024-12-15, so the answer is 2025-01.
  return month_text(e.day() == chr::day(1) ? e : add_months(month_of(e), 1));
}

std::string prev_month(std::optional<Day> day) { return month_text(add_months(month_of(today_or(day)), -1)); }

// Four days past the month's end is the 4th of the next month. This is the first day on which a
// fetch satisfies fin_complete, so the 4 and FRESH_DAYS have to change together.
Day due_day(std::string_view ym) { return plus_days(month_end(ym), 4); }

// Judges a month by its latest fetch record alone: no record, a missing or unreadable time, or a
// cut or clamp note all mean not final. The date parameter is ignored.
bool fin_complete(SQLite::Database& con, std::string_view ym, std::optional<Day>) {
  SQLite::Statement q(con,
                      "SELECT fetched_at, note FROM raw_report WHERE source = 'fin' AND period_end = ? "
                      "ORDER BY fetched_at DESC LIMIT 1");
  q.bind(1, std::string(ym));
  if (!q.executeStep() || q.getColumn(0).isNull()) return false;
  // A month the page cap cut short is incomplete however late it was fetched.
  if (!q.getColumn(1).isNull()) {
    const std::string note = q.getColumn(1).getString();
    if (note.find(CUT_NOTE) != std::string::npos || note.find(CLAMP_NOTE) != std::string::npos) return false;
  }
  auto at = core::parse_iso(q.getColumn(0).getString());
  if (!at) return false;
  // Compares Japan dates as YYYY-MM-DD text, strictly later than the limit. For July a fetch on 3
  // August is still too early, one on 4 August is enough.
  return core::to_biz_date(*at) > core::format_date(plus_days(month_end(ym), FRESH_DAYS));
}

std::optional<std::string> last_fetched(SQLite::Database& con) {
  SQLite::Statement q(con, "SELECT MAX(fetched_at) FROM raw_report WHERE source = 'fin'");
  // MAX over no rows still yields one row holding NULL, so the null test is what detects that
  // nothing was fetched.
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  std::string v = q.getColumn(0).getString();
  if (v.empty()) return std::nullopt;
  return v;
}

// Returns back + 1 months, oldest first, with the current month last.
std::vector<std::string> recent_months(std::optional<Day> today, int back) {
  const Day cur = month_of(today_or(today));
  return months_between(month_text(add_months(cur, -back)), month_text(cur));
}

// Finds months whose order or refund rows carry shipping or gift wrap amounts without the split.
// Months beyond the reach are dropped, since fetching them again is impossible and they would keep
// acct_due true forever.
std::vector<std::string> unsplit_months(SQLite::Database& con, std::optional<Day> today_in) {
  const Day today = today_or(today_in);
  std::vector<std::string> out;
  try {
    SQLite::Statement q(con,
                        "SELECT DISTINCT src_ref FROM acct_txn WHERE source = 'fin' AND ship_split = 0 "
                        "AND txn_type IN ('注文', '返金') AND (m_shipping <> 0 OR m_shipping_tax <> 0 "
                        "OR m_giftwrap <> 0 OR m_giftwrap_tax <> 0) ORDER BY src_ref");
    while (q.executeStep()) {
      if (q.getColumn(0).isNull()) continue;
      std::string ym = q.getColumn(0).getString();
      if (!month_first(ym) || too_old(ym, today)) continue;
      out.push_back(std::move(ym));
    }
  } catch (const SQLite::Exception&) {
    // A database error counts as no unsplit months, and months collected before it are dropped as
    // well.
    return {};
  }
  return out;
}

bool backfill_on(SQLite::Database& con) {
  try {
    // Just the exact text "1" means on; another value, a missing row or a failed read means off.
    return store::setting(con, BACKFILL_KEY) == std::optional<std::string>("1");
  } catch (const std::exception&) {
    return false;
  }
}

void set_backfill(SQLite::Database& con, bool on) {
  if (on) {
    store::set_setting_text(con, BACKFILL_KEY, "1");
    return;
  }
  SQLite::Statement d(con, "DELETE FROM app_setting WHERE key = ?");
  d.bind(1, std::string(BACKFILL_KEY));
  d.exec();
}

// Lists months not yet final, from the earliest fetched month or, with from_edge, from the oldest
// month within reach. With nothing fetched and no from_edge there is no start, hence no gaps.
std::vector<std::string> gap_months(SQLite::Database& con, std::optional<Day> today_in, bool from_edge) {
  const Day today = today_or(today_in);
  std::string first;
  if (from_edge) {
    first = edge_month(today);
  } else {
    SQLite::Statement q(con, "SELECT MIN(period_end) FROM raw_report WHERE source = 'fin'");
    if (!q.executeStep() || q.getColumn(0).isNull()) return {};
    first = q.getColumn(0).getString().substr(0, 7);
    if (!month_first(first)) return {};
  }
  // Stops two months back because the previous month has its own due-day rule in acct_due. On
  // 2026-08-10 the last candidate is 2026-06.
  const std::string last = month_text(add_months(month_of(today), -2));
  std::vector<std::string> out;
  for (auto& ym : months_between(first, last)) {
    if (too_old(ym, today) || fin_complete(con, ym, today)) continue;
    out.push_back(std::move(ym));
  }
  return out;
}

std::vector<std::string> planned_months(SQLite::Database& con, std::optional<Day> today_in) {
  const Day today = today_or(today_in);
  // The sources overlap, for example a recent month that is also unsplit; the set fetches each
  // month once and in date order.
  std::set<std::string> all;
  for (auto& m : recent_months(today)) all.insert(std::move(m));
  for (auto& m : unsplit_months(con, today)) all.insert(std::move(m));
  for (auto& m : gap_months(con, today)) all.insert(std::move(m));
  if (backfill_on(con)) {
    for (auto& m : gap_months(con, today, true)) all.insert(std::move(m));
  }
  return {all.begin(), all.end()};
}

// The first matching rule supplies the reason shown, so the order of the checks matters. The
// previous month is judged last, when no older work is left.
std::pair<bool, std::string> acct_due(SQLite::Database& con, std::optional<Day> today_in) {
  const Day today = today_or(today_in);
  if (!last_fetched(con)) return {true, "まだ1度も取っていないため取ります"};
  if (backfill_on(con) && !gap_months(con, today, true).empty()) {
    return {true, "過去2年分の会計データを取っています（取れていない月があります）"};
  }
  if (auto u = unsplit_months(con, today); !u.empty()) {
    return {true, fmt::format("配送料の相殺を分けるため {}か月を取り直します", u.size())};
  }
  if (auto g = gap_months(con, today); !g.empty()) {
    const std::string span = g.size() == 1 ? g.front() : g.front() + "〜" + g.back();
    return {true, fmt::format("取れていない月（{}）の {}か月を取り返します", span, g.size())};
  }
  const std::string prev = prev_month(today);
  const unsigned m = unsigned(require_month(prev).month());
  if (fin_complete(con, prev, today)) {
    // With the previous month final, the next date is the current month's due day: on 10 August
    // that is 4 September.
    return {false, fmt::format("前月（{}月）は確定済み。次は {} 以降", m, md(due_day(month_text(today))))};
  }
  if (today < due_day(prev)) {
    return {false, fmt::format("前月（{}月）はまだ出そろっていません。{} 以降に取ります", m, md(due_day(prev)))};
  }
  return {true, fmt::format("前月（{}月）を確定させるため取ります", m)};
}

Day next_due(SQLite::Database& con, std::optional<Day> today_in) {
  const Day today = today_or(today_in);
  if (acct_due(con, today).first) return today;
  const std::string prev = prev_month(today);
  // Repeats the two not-due endings of acct_due, so a change to one has to be made in the other.
  return fin_complete(con, prev, today) ? due_day(month_text(today)) : due_day(prev);
}

Result ingest_with(SQLite::Database& con, TransactionClient& client, std::string_view mp, const core::LogFn& log,
                   std::vector<std::string> months, platform::Clock* clock_in) {
  platform::Clock& clk = clock_in ? *clock_in : platform::clock();
  auto now = [&] { return chr::time_point_cast<core::Micros>(clk.now_utc()); };
  // Pauses and times both come from the clock passed in, so a virtual clock passes them without
  // waiting.
  const Sleep sleep = [&](double s) { clk.sleep_seconds(s); };
  if (months.empty()) months = planned_months(con, core::parse_date(core::to_biz_date(now())));
  Result res;
  for (size_t i = 0; i < months.size(); ++i) {
    if (i > 0) sleep(PAUSE);
    // The time is read anew for each month, because pauses and requests move it on during a long
    // run.
    MonthResult m = ingest_month(con, client, months[i], mp, log, sleep, now());
    res.months.push_back(months[i]);
    res.rows += m.rows;
    res.warnings.insert(res.warnings.end(), m.warnings.begin(), m.warnings.end());
  }
  // unique removes neighbours only, so equal warnings from different months have to be sorted
  // together first.
  std::sort(res.warnings.begin(), res.warnings.end());
  res.warnings.erase(std::unique(res.warnings.begin(), res.warnings.end()), res.warnings.end());
  const Day today = *core::parse_date(core::to_biz_date(now()));
  // The flag is cleared only when no gap is left from the edge; a cut month keeps the backfill
  // running. The date is read again above, as the run may have passed midnight.
  if (backfill_on(con) && gap_months(con, today, true).empty()) {
    set_backfill(con, false);
    if (log) log("  過去2年分の会計データを取り終えました");
  }
  if (auto w = deal_fees::request(con, log)) res.warnings.push_back(*w);
  return res;
}

Result ingest(SQLite::Database& con, const linking::SecretStore& s, core::HeaderProvider headers,
              const core::LogFn& log, std::vector<std::string> months, platform::Clock* clock) {
  // A missing marketplace or endpoint throws here, before any request is made.
  const std::string mp = s.require("SP_API_MARKETPLACE_ID");
  TransactionClient client(s.require("SP_API_ENDPOINT"), mp, std::move(headers), clock);
  return ingest_with(con, client, mp, log, std::move(months), clock);
}

Result ingest(SQLite::Database& con, const linking::SecretStore& s, linking::TokenCache& tok, const core::LogFn& log,
              std::vector<std::string> months, platform::Clock* clock) {
  // The provider holds tok by reference; the client using it ends within this call, so tok need
  // only outlive the call.
  return ingest(con, s, [&tok] { return tok.sp_headers(); }, log, std::move(months), clock);
}

std::vector<std::string> parse_months(std::string_view spec) {
  const auto colon = spec.find(':');
  const std::string a(spec.substr(0, colon));
  // Without a colon the single month is both start and end. A trailing colon leaves an empty end,
  // which is refused below.
  const std::string b(colon == std::string_view::npos ? a : std::string(spec.substr(colon + 1)));
  if (!month_first(a) || !month_first(b) || b < a) {
    throw core::UserError(fmt::format("--months は YYYY-MM か YYYY-MM:YYYY-MM で指定します: {}", spec));
  }
  return months_between(a, b);
}

int main(const std::vector<std::string>& args) {
  std::optional<std::string> profile;
  std::vector<std::string> months;
  for (size_t i = 0; i < args.size(); ++i) {
    // An option given last, without its value, fails this test and is reported as unknown. Without
    // --months the list stays empty and ingest_with plans the months itself.
    if (args[i] == "--profile" && i + 1 < args.size()) {
      profile = args[++i];
    } else if (args[i] == "--months" && i + 1 < args.size()) {
      months = parse_months(args[++i]);
    } else {
      throw core::UserError(fmt::format("知らないオプションです: {}", args[i]));
    }
  }
  CliContext ctx(profile);
  std::cout << "  データ: " << ctx.db_path() << std::endl;
  Result r = ingest(ctx.con(), ctx.store(), ctx.sp_headers(), stdout_log(), months);
  std::cout << "  " << r.months.size() << "か月 / 取引行 " << core::with_commas(static_cast<long long>(r.rows))
            << std::endl;
  return 0;
}

}  // namespace ingest::finances
