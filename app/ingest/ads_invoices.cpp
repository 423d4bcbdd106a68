/*
 * Brings the advertising invoices of a range of months into the table ads_invoice and reads them
 * back by month of issue. A run works out how far back to start from the mark of the last run,
 * fetches the summaries page by page, turns them into rows, stores them and only then moves the
 * mark, so a failure on the way leaves the mark where it was and the next run covers the same time
 * again. Days travel as "YYYYMMDD" to and from the service but are stored as "YYYY-MM-DD", which
 * the month queries rely on when they compare the first seven characters.
 */
#include "app/ingest/ads_invoices.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include <CLI/CLI.hpp>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app/core/json_text.hpp"
#include "app/store/db.hpp"
#include "app/core/cli_refusal.hpp"
#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/platform/clock.hpp"

namespace ingest::ads_invoices {

namespace {

using json = nlohmann::json;
using namespace std::chrono;

// An empty text becomes absent, so the column is stored as NULL and not as "".
std::optional<std::string> opt_text(const json& j, const char* key) {
  std::string v = ads_client::row_text(j, key);
  if (v.empty()) return std::nullopt;
  return v;
}

// A missing key, or a value that is no object, answers a shared null, so calls can be nested
// without checks between them. A found value is a reference into `j`, which must stay alive while
// it is used.
const json& member(const json& j, const char* key) {
  static const json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

void bind_opt(SQLite::Statement& st, int i, const std::optional<std::string>& v) {
  if (v) {
    st.bind(i, *v);
  } else {
    // Binds NULL. It can't be left out: a statement keeps its bindings across reset(), so the
    // value of the previous row would be written again.
    st.bind(i);
  }
}

// Keeps "no value" apart from 0, since getDouble answers 0 for NULL.
std::optional<double> opt_double(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}

}  // namespace

std::string ymd(Day d) {
  year_month_day v(d);
  return fmt::format("{:04}{:02}{:02}", int(v.year()), unsigned(v.month()), unsigned(v.day()));
}

std::optional<std::string> iso(std::string_view text) {
  if (text.size() != 8 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::string out = fmt::format("{}-{}-{}", text.substr(0, 4), text.substr(4, 2), text.substr(6, 2));
  if (!core::parse_date(out)) return std::nullopt;  // eight digits that are no calendar day
  return out;
}

// "2026-02" gives 20260201 and 20260228; the calendar's own last day takes care of month lengths
// and leap years.
std::pair<std::string, std::string> month_span(std::string_view ym) {
  auto first = core::parse_date(std::string(ym) + "-01");
  if (!first) throw core::UserError("月は YYYY-MM の形で指定してください");
  year_month_day last = first->year() / first->month() / std::chrono::last;
  return {ymd(sys_days(*first)), ymd(sys_days(last))};
}

// Summaries that can't be stored are counted and passed over, but an amount the number check
// refuses throws and ends the whole conversion, so ingest stores nothing from that run.
std::pair<std::vector<InvoiceRow>, int> to_rows(const json& summaries, const std::string& fetched_at) {
  std::vector<InvoiceRow> rows;
  int skipped = 0;
  if (!summaries.is_array()) return {rows, skipped};
  for (const auto& s : summaries) {
    InvoiceRow r;
    r.status = ads_client::row_text(s, "status");
    r.invoice_id = ads_client::row_text(s, "id");
    auto day = iso(ads_client::row_text(s, "invoiceDate"));
    // An invoice still accumulating has no final amount yet. Without an id there is no key to
    // replace by, and without a readable issue day no month to count it in.
    if (r.status == ACCUMULATING || r.invoice_id.empty() || !day) {
      ++skipped;
      continue;
    }
    r.invoice_date = *day;
    r.from_date = iso(ads_client::row_text(s, "fromDate"));
    r.to_date = iso(ads_client::row_text(s, "toDate"));
    r.amount_ex = ads_client::row_number(member(s, "amountDue"), "amount");
    r.tax = ads_client::row_number(member(s, "taxAmountDue"), "amount");
    // The total is worked out here from the two amounts, 1000 and 100 giving 1100; fees are summed
    // separately and not added to it.
    r.amount_incl = r.amount_ex + r.tax;
    r.currency = opt_text(member(s, "amountDue"), "currencyCode");
    const json& fees = member(s, "fees");
    if (fees.is_array())
      for (const auto& f : fees) r.fees += ads_client::row_number(member(f, "cost"), "amount");
    r.product_group = opt_text(s, "adProductGroup");
    r.country = opt_text(s, "countryCode");
    r.fetched_at = fetched_at;
    rows.push_back(std::move(r));
  }
  return {rows, skipped};
}

// Follows the cursor from page to page and returns the summaries in one list. A page that fails
// throws, and the pages read before it are dropped with it. Exceptions from the request itself are
// not caught, so only answers with a status are retried.
json fetch(const std::string& base, const core::HeaderProvider& headers, const std::string& dfrom,
           const std::string& dto, const core::LogFn& log) {
  json all = json::array();
  std::string cursor;
  for (int pages = 0; pages < MAX_PAGES;) {
    core::HttpRequest req;
    // Only the first request names the days and the page size; later ones send just the cursor,
    // quoted because it goes into the address.
    req.url = base + "/invoices?" +
              (pages == 0 ? fmt::format("startDate={}&endDate={}&count={}", dfrom, dto, PAGE)
                          : "cursor=" + core::url_quote(cursor));
    req.timeout = seconds(60);
    core::HttpResponse r;
    for (int attempt = 0; attempt < TRIES; ++attempt) {
      // Headers are asked for again before each try, as a wait may outlast a token. An Accept from
      // the provider is dropped so that the one set below is the only one.
      req.headers.clear();
      for (auto& h : headers())
        if (!core::header_value({h}, "Accept")) req.headers.push_back(std::move(h));
      req.headers.emplace_back("Accept", "application/json");
      r = core::http_request(req);
      // The last try leaves before any wait, and its answer is judged below like any other.
      if (attempt + 1 >= TRIES) break;
      auto w = ads_client::retry_after(r.status, r.headers, attempt);
      if (!w) break;
      log(fmt::format("    混雑のため {}秒待ってまた聞きます（{}）", std::lround(*w), r.status));
      platform::clock().sleep_seconds(*w);
    }
    if (r.status >= 300)
      throw std::runtime_error(fmt::format("請求書を取れませんでした（HTTP {}） {}", r.status, ads_client::excerpt(r.body, 120)));
    // Must live to the end of the pass: `payload` and `list` refer into it.
    const json j = core::parse_answer(r.body);
    if (j.is_discarded())
      throw std::runtime_error(fmt::format("請求書の答えを読めません（HTTP {}） {}", r.status, ads_client::excerpt(r.body, 120)));
    const json& payload = member(j, "payload");
    const json& list = member(payload, "invoiceSummaries");
    if (list.is_array())
      for (const auto& s : list) all.push_back(s);
    ++pages;
    // An absent cursor marks the last page. An answer without a payload has none either, so it
    // ends the fetch as an empty page.
    cursor = ads_client::row_text(payload, "nextCursor");
    if (cursor.empty()) return all;
  }
  log(fmt::format("  ★{}頁で打ち切りました（取れた分だけ入れます）", MAX_PAGES));
  return all;
}

// An invoice fetched again replaces its earlier row, which is what lets the ranges of two runs
// overlap. The result counts the rows handed in, so an id that occurs twice counts twice.
long long store(SQLite::Database& con, const std::vector<InvoiceRow>& rows) {
  if (rows.empty()) return 0;
  store::atomic(con, [&] {
    SQLite::Statement st(con,
                         "INSERT OR REPLACE INTO ads_invoice (invoice_id, status, invoice_date, from_date, to_date, "
                         "amount_ex, tax, amount_incl, currency, fees, product_group, country, fetched_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& r : rows) {
      st.bind(1, r.invoice_id);
      st.bind(2, r.status);
      st.bind(3, r.invoice_date);
      bind_opt(st, 4, r.from_date);
      bind_opt(st, 5, r.to_date);
      st.bind(6, r.amount_ex);
      st.bind(7, r.tax);
      st.bind(8, r.amount_incl);
      bind_opt(st, 9, r.currency);
      st.bind(10, r.fees);
      bind_opt(st, 11, r.product_group);
      bind_opt(st, 12, r.country);
      st.bind(13, r.fetched_at);
      st.exec();
      st.reset();
    }
  }, "ads_invoice");
  return static_cast<long long>(rows.size());
}

// Counts in whole months, so the day of today plays no part: one month back from 31 March 2026 is
// 20260201 to 20260331, and three months back from February 2026 starts in November 2025.
std::pair<std::string, std::string> months_back(int n, Day today) {
  year_month_day t(today);
  year_month first = year_month(t.year(), t.month()) - months(n);
  return {ymd(sys_days(first / 1)), ymd(today)};
}

int invoice_back(SQLite::Database& con, Day today) {
  std::optional<Day> mark;
  if (auto v = get_mark(con, STATE_KEY)) mark = ads_client::read_day(*v);
  if (!mark) return BACK_MIN;
  year_month_day t(today), m(*mark);
  int n = (int(t.year()) - int(m.year())) * 12 + (int(unsigned(t.month())) - int(unsigned(m.month())));
  // One month more than the distance, so the range starts in the month before the mark's. With a
  // mark in January and today in June, 5 + 1 = 6 months back is December. A mark from this or last
  // month gives less than 3 and is raised to it.
  return std::clamp(n + 1, BACK_MIN, BACK_MAX);
}

Result ingest(SQLite::Database& con, const std::string& base, const core::HeaderProvider& headers,
              const core::LogFn& log, std::optional<int> back, std::optional<Day> today_opt) {
  const Day today = today_opt ? *today_opt : ads_client::local_today();
  const int need = invoice_back(con, today);
  const int n = back ? *back : need;
  auto [dfrom, dto] = months_back(n, today);
  const json summaries = fetch(base, headers, dfrom, dto, log);
  auto [rows, skipped] = to_rows(summaries, core::iso_utc());
  Result out;
  out.stored = store(con, rows);
  out.skipped = skipped;
  out.dfrom = dfrom;
  out.dto = dto;
  // A range shorter than needed leaves a gap after the old mark. Its rows are stored, but moving
  // the mark would hide the gap from the next run: with 6 months needed and 2 asked for, the mark
  // stays.
  if (n >= need) {
    set_mark(con, STATE_KEY, ads_client::day_text(today));
  } else {
    log(fmt::format("  ※ 前回からの間（{}か月）を覆わない範囲なので、記録は進めません", need));
  }
  std::string line = fmt::format("  請求書 {}枚（{}〜{}）", out.stored, dfrom, dto);
  if (skipped) line += fmt::format(" / 進行中を除いた {}件", skipped);
  log(line);
  return out;
}

MonthTotal month_total(SQLite::Database& con, std::string_view ym) {
  SQLite::Statement q(con,
                      "SELECT count(*), sum(amount_incl), sum(amount_ex), sum(tax), max(fetched_at) FROM ads_invoice "
                      "WHERE substr(invoice_date, 1, 7) = ?");
  q.bind(1, std::string(ym));
  // An aggregate without GROUP BY gives exactly one row, even for a month with no invoices; the
  // sums are then NULL, so the count is 0 and the amounts are absent.
  q.executeStep();
  MonthTotal t;
  t.n = q.getColumn(0).getInt64();
  t.amount = opt_double(q.getColumn(1));
  t.amount_ex = opt_double(q.getColumn(2));
  t.tax = opt_double(q.getColumn(3));
  if (!q.getColumn(4).isNull()) t.fetched_at = q.getColumn(4).getString();
  return t;
}

std::vector<InvoiceRow> month_invoices(SQLite::Database& con, std::string_view ym) {
  SQLite::Statement q(con,
                      "SELECT invoice_id, status, invoice_date, from_date, to_date, amount_ex, tax, amount_incl, "
                      "currency, fees, product_group, country, fetched_at FROM ads_invoice "
                      "WHERE substr(invoice_date, 1, 7) = ? ORDER BY invoice_date DESC, invoice_id DESC");
  q.bind(1, std::string(ym));
  // Reads the row the query stands on, so it may only be called after a successful step.
  auto opt = [&q](int i) -> std::optional<std::string> {
    if (q.getColumn(i).isNull()) return std::nullopt;
    return q.getColumn(i).getString();
  };
  std::vector<InvoiceRow> out;
  while (q.executeStep()) {
    InvoiceRow r;
    r.invoice_id = q.getColumn(0).getString();
    r.status = q.getColumn(1).getString();
    r.invoice_date = q.getColumn(2).getString();
    r.from_date = opt(3);
    r.to_date = opt(4);
    r.amount_ex = q.getColumn(5).getDouble();
    r.tax = q.getColumn(6).getDouble();
    r.amount_incl = q.getColumn(7).getDouble();
    r.currency = opt(8);
    r.fees = q.getColumn(9).getDouble();
    r.product_group = opt(10);
    r.country = opt(11);
    r.fetched_at = q.getColumn(12).getString();
    out.push_back(std::move(r));
  }
  return out;
}

int cli(const std::vector<std::string>& args) {
  CLI::App app{"広告の請求書を取り込みます", "ads_invoices"};
  std::optional<int> months_opt;
  std::string profile;
  app.add_option("--months", months_opt, "さかのぼる月数（既定 前回から必要な月数）");
  app.add_option("--profile", profile, "プロファイル");
  // CLI11 takes a vector of arguments in reverse order, the first one last.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  try {
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    return core::cli_exit(app, e);
  }
  auto log = stdout_log();
  CliContext ctx(profile.empty() ? std::nullopt : std::optional<std::string>(profile));
  auto& con = ctx.con();
  log("=== 広告の請求書を取り込み ===");
  // Without --months the range comes from the mark. Errors thrown in here are not caught and reach
  // the caller.
  ingest(con, ctx.ads_endpoint(), ctx.ads_headers(), log, months_opt);
  // Sums up the whole table, not just this run: the latest 12 months that have invoices, rounded
  // to whole yen when printed.
  SQLite::Statement q(con,
                      "SELECT substr(invoice_date, 1, 7) AS ym, count(*), COALESCE(sum(amount_incl), 0) FROM ads_invoice "
                      "GROUP BY ym ORDER BY ym DESC LIMIT 12");
  while (q.executeStep())
    log(fmt::format("  {} {}枚 {}円（税込）", q.getColumn(0).getString(), q.getColumn(1).getInt64(),
                    ads_client::thousands(std::llround(q.getColumn(2).getDouble()))));
  return 0;
}

}  // namespace ingest::ads_invoices
