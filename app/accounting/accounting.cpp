// The calendar and the month sources of the accounting (the ledger and the cost of goods are in
// accounting_ledger.cpp and accounting_cost.cpp).
#include "app/accounting/accounting.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/ads_invoices.hpp"
#include "app/ingest/finances.hpp"

namespace accounting {
namespace {

namespace chr = std::chrono;

// False for an empty text and for full-width digits, so what passes can go straight to to_int.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Has no error result: a text without leading digits gives 0. The callers check first and pass two
// or four digits, which cannot overflow.
int to_int(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Year and month of a "YYYY-MM..." text; std::invalid_argument when malformed.
std::pair<int, int> year_month(std::string_view t) {
  // Only the first seven characters are checked, so a full day passes as well. The length test
  // stands first because the indexing after it relies on it.
  if (t.size() < 7 || !all_digits(t.substr(0, 4)) || t[4] != '-' || !all_digits(t.substr(5, 2)))
    throw std::invalid_argument(fmt::format("not a month: {}", t));
  int m = to_int(t.substr(5, 2));
  if (m < 1 || m > 12) throw std::invalid_argument(fmt::format("not a month: {}", t));
  return {to_int(t.substr(0, 4)), m};
}

// Checks the form of the day part only; year and month are left to year_month, and the number is
// not compared with the length of the month.
int day_of(std::string_view d) {
  if (d.size() < 10 || d[7] != '-' || !all_digits(d.substr(8, 2)))
    throw std::invalid_argument(fmt::format("not a day: {}", d));
  return to_int(d.substr(8, 2));
}

std::string ym_text(int y, int m) { return fmt::format("{:04d}-{:02d}", y, m); }

std::pair<int, int> step_month(int y, int m, int by) {
  // Counts months from year 0 with January as 0, so steps carry over the year: 2026, 1, -1 gives
  // 24311, which is 2025 and remainder 11, December. The count must not be negative, since
  // division truncates toward zero.
  int n = y * 12 + (m - 1) + by;
  return {n / 12, n % 12 + 1};
}

// The day `n` days after the day `d` ("YYYY-MM-DD").
std::string add_days(std::string_view d, int n) {
  auto ymd = core::parse_date(d.substr(0, 10));
  if (!ymd) throw std::invalid_argument(fmt::format("not a day: {}", d));
  // Going through sys_days carries over month and year ends: "2026-03-01" with -3 gives
  // "2026-02-26".
  return core::format_date(chr::year_month_day{chr::sys_days{*ymd} + chr::days{n}});
}

std::string col_text(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

// `sql` needs one mark for `a`, and a second one exactly when `b` is given.
std::int64_t count_of(SQLite::Database& con, const char* sql, std::string_view a,
                      std::optional<std::string_view> b = std::nullopt) {
  SQLite::Statement st(con, sql);
  st.bind(1, std::string(a));
  if (b) st.bind(2, std::string(*b));
  return st.executeStep() ? st.getColumn(0).getInt64() : 0;
}

// An unknown name comes back unchanged. That result is a view of the argument and lives only as
// long as it.
std::string_view source_name(std::string_view s) {
  for (const auto& [k, v] : SOURCE_NAMES)
    if (k == s) return v;
  return s;
}

}  // namespace

std::optional<double> plain_number(std::string_view raw) {
  std::string s;
  for (char c : raw)
    if (c != ',') s += c;
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  if (a == std::string::npos) return std::nullopt;
  s = s.substr(a, b - a + 1);
  // The text is trimmed and not empty here, so s[0] exists. A sign is accepted in this place only;
  // a later one ends in the nullopt of the loop.
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  int digits = 0, points = 0;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++digits;
    } else if (s[i] == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  // "5." and ".5" pass, while "-", "." and "1.2.3" do not. Exponents, hex and "inf", which strtod
  // would read, have already failed in the loop.
  if (digits == 0 || points > 1) return std::nullopt;
  double v = std::strtod(s.c_str(), nullptr);
  // A very long run of digits overflows to infinity in strtod and is refused here.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

namespace {

}  // namespace

// --- calendar ---------------------------------------------------------------------------------

int fiscal_year_of(std::string_view d, int cm, int cd) {
  auto [y, m] = year_month(d);
  // With closing month 3, "2026-03" is in year 2026 and "2026-04" in 2027. A month text takes this
  // path even when `cd` is set, as it has no day to compare.
  if (cd == 0 || d.size() < 10) return m <= cm ? y : y + 1;
  // Called only for its exception, so a malformed day never reaches the text comparison below.
  day_of(d);
  // ISO dates sort as text in date order. With a closing day of 8/21, "2026-08-21" is in 2026 and
  // "2026-08-22" in 2027.
  return std::string(d.substr(0, 10)) <= closing_date(y, cm, cd) ? y : y + 1;
}

std::vector<std::string> fiscal_months(int fy, int cm) {
  std::vector<std::string> out;
  // Counts back from the closing month: year 2026 closing in month 3 runs from 2025-04 to 2026-03.
  for (int back = 11; back >= 0; --back) {
    auto [y, m] = step_month(fy, cm, -back);
    out.push_back(ym_text(y, m));
  }
  return out;
}

std::string fiscal_end(int fy, int cm, int cd) { return closing_date(fy, cm, cd); }

// Derived from the previous closing day, so two years meet without a gap or an overlap.
std::string fiscal_start(int fy, int cm, int cd) { return add_days(fiscal_end(fy - 1, cm, cd), 1); }

std::vector<std::string> fiscal_scan_months(int fy, int cm, int cd) {
  auto months = fiscal_months(fy, cm);
  if (cd > 0) {
    // With a closing day of 8/21 the year 2026 starts on 2025-08-22, so its first rows lie in
    // calendar month 2025-08, which the twelve months lack.
    auto [y, m] = step_month(fy, cm, -12);
    months.insert(months.begin(), ym_text(y, m));
  }
  return months;
}

std::string acct_month_of(std::string_view d, int cd) {
  auto [y, m] = year_month(d);
  // With `cd` 21, "2026-12-21" stays in 2026-12 and "2026-12-22" goes to 2027-01. A month text is
  // enough only when `cd` is 0, because day_of throws without a day.
  if (cd == 0 || day_of(d) <= cd) return ym_text(y, m);
  auto [ny, nm] = step_month(y, m, 1);
  return ym_text(ny, nm);
}

std::pair<std::string, std::string> acct_month_span(std::string_view ym, int cd) {
  auto [y, m] = year_month(ym);
  if (cd == 0) return {ym_text(y, m) + "-01", month_end(ym_text(y, m))};
  auto [py, pm] = step_month(y, m, -1);
  // The counterpart of acct_month_of: with `cd` 21, 2026-01 spans 2025-12-22 to 2026-01-21. Both
  // must change together, or days fall outside their own month.
  return {add_days(closing_date(py, pm, cd), 1), closing_date(y, m, cd)};
}

std::string fiscal_label(int fy, int cm, int cd) {
  if (cm == 12 && cd == 0) return fmt::format("{}年", fy);
  return fmt::format("{}年{}月期", fy, cm);
}

std::string close_text(int cm, int cd) {
  return cd == 0 ? fmt::format("{}月末日", cm) : fmt::format("{}月{}日", cm, cd);
}

std::vector<int> fiscal_years(const std::vector<std::string>& yms, int cm) {
  std::set<int, std::greater<>> years;
  // Cutting to seven characters makes full days split by calendar month too. The set drops
  // duplicates and sorts newest first.
  for (const auto& ym : yms) years.insert(fiscal_year_of(ym.substr(0, 7), cm));
  return {years.begin(), years.end()};
}

std::string month_label(std::string_view ym) {
  // Called only for its exception; it also guarantees the length the two substr calls need.
  year_month(ym);
  return std::string(ym.substr(2, 2)) + "." + std::string(ym.substr(5, 2));
}

std::string check_ym(std::optional<std::string_view> ym) {
  std::string_view t = ym.value_or("");
  // Stricter than year_month: the length must be exactly seven, so a full day is refused. An
  // absent text counts as empty and fails here too.
  bool ok = t.size() == 7 && all_digits(t.substr(0, 4)) && t[4] == '-' && all_digits(t.substr(5, 2));
  if (ok) {
    int m = to_int(t.substr(5, 2));
    ok = m >= 1 && m <= 12;
  }
  if (!ok) throw core::UserError(std::string(BAD_MONTH));
  return std::string(t);
}

// --- transaction rows and month sources -------------------------------------------------------

Txns load_txns(SQLite::Database& con, std::string_view where, const std::vector<std::string>& binds) {
  std::string cols;
  // These columns land between fixed ones and are read back by position, so their order must match
  // Txn::money and their number its fourteen places.
  for (auto c : ingest::MONEY) cols += fmt::format(", {}", c);
  SQLite::Statement st(con, fmt::format(
      "SELECT txn_id, source, ym, biz_date, posted_at, settlement_id, pay_sid, txn_type, order_id, sku, "
      "description, quantity, status{}, m_total, m_ship_off_promo, m_ship_off_fee, ship_split "
      "FROM acct_txn WHERE {} ORDER BY biz_date, posted_at, txn_id", cols, where));
  int i = 1;
  for (const auto& b : binds) st.bind(i++, b);
  Txns out;
  while (st.executeStep()) {
    Txn t;
    t.txn_id = st.getColumn(0).getInt64();
    t.source = col_text(st.getColumn(1));
    t.ym = col_text(st.getColumn(2));
    t.biz_date = col_text(st.getColumn(3));
    t.posted_at = col_text(st.getColumn(4));
    t.settlement_id = col_text(st.getColumn(5));
    t.pay_sid = col_text(st.getColumn(6));
    t.txn_type = col_text(st.getColumn(7));
    t.order_id = col_text(st.getColumn(8));
    t.sku = col_text(st.getColumn(9));
    t.description = col_text(st.getColumn(10));
    // A null quantity stays absent, unlike null money, which becomes 0.
    if (!st.getColumn(11).isNull()) t.quantity = st.getColumn(11).getInt64();
    t.status = col_text(st.getColumn(12));
    // Money fills columns 13 to 26, then the total, the two shipping offsets and ship_split
    // follow. A column added to the SELECT before them shifts this start.
    int c = 13;
    for (auto& m : t.money) m = st.getColumn(c++).getDouble();  // NULL reads as 0
    t.m_total = st.getColumn(c++).getDouble();
    t.m_ship_off_promo = st.getColumn(c++).getDouble();
    t.m_ship_off_fee = st.getColumn(c++).getDouble();
    t.ship_split = st.getColumn(c).getInt();
    out.push_back(std::move(t));
  }
  return out;
}

Txns load_month_rows(SQLite::Database& con, std::string_view ym, std::optional<std::string_view> source) {
  std::string src;
  if (source) {
    src = std::string(*source);
  } else {
    auto choice = source_for(con, ym);
    if (!choice.source) return {};
    src = *choice.source;
  }
  return load_txns(con, "ym = ? AND source = ?", {std::string(ym), src});
}

std::vector<std::string> available_months(SQLite::Database& con) {
  SQLite::Statement st(con,
                       "SELECT ym FROM acct_txn WHERE ym IS NOT NULL AND ym <> '' "
                       "UNION SELECT ym FROM acct_frozen_month ORDER BY 1");
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(st.getColumn(0).getString());
  return out;
}

Coverage api_coverage(const std::vector<ingest::SettlementHeader>& headers, std::string_view ym) {
  auto [y, m] = year_month(ym);
  const std::string first = ym_text(y, m) + "-01";
  const std::string last = month_end(first);
  // For 2026-07 the reports must reach back to 2026-06-28.
  const std::string need_from = add_days(first, -3);
  std::vector<const ingest::SettlementHeader*> hs;
  for (const auto& h : headers)
    if (h.start_date && h.end_date) hs.push_back(&h);
  std::stable_sort(hs.begin(), hs.end(), [](auto* a, auto* b) { return *a->start_date < *b->start_date; });

  Coverage cov;
  bool started = false;
  for (const auto* h : hs) {
    if (*h->end_date < need_from) continue;
    if (!started) {
      // The reports are sorted by start, so if this one begins too late, all later ones do as
      // well. The start of the month is then open and the covered range stays empty.
      if (*h->start_date > need_from) break;
      started = true;
      cov.covered_from = *h->start_date;
      cov.covered_to = *h->end_date;
      continue;
    }
    // A report may start on the day the range ends but not after it: with cover to 07-10, a start
    // on 07-10 extends the range and one on 07-11 ends it.
    if (*h->start_date > *cov.covered_to) break;
    // A report lying inside an earlier one must not pull the end back.
    cov.covered_to = std::max(*cov.covered_to, *h->end_date);
  }
  bool later = std::any_of(hs.begin(), hs.end(), [&](auto* h) { return *h->start_date > last; });
  // Reaching the last day is not enough: a report starting after the month must exist as well.
  cov.full = cov.covered_to && *cov.covered_to >= last && later;
  for (const auto* h : hs)
    if (*h->end_date >= need_from && *h->start_date <= last) cov.settlements.push_back(h->settlement_id);
  return cov;
}

SourceChoice source_for(SQLite::Database& con, std::string_view ym,
                        const std::vector<ingest::SettlementHeader>* passed) {
  SourceChoice c;
  // Seeding the four names keeps them present with 0 when the query returns no group for them.
  c.have = {{"fin", 0}, {"csv", 0}, {"api", 0}, {"excel", 0}};
  {
    SQLite::Statement st(con, "SELECT source, COUNT(*) FROM acct_txn WHERE ym = ? GROUP BY source");
    st.bind(1, std::string(ym));
    while (st.executeStep()) c.have[col_text(st.getColumn(0))] = st.getColumn(1).getInt64();
  }
  // Frozen values live in their own table, so this count replaces whatever the query above gave
  // for excel.
  c.have["excel"] = count_of(con, "SELECT COUNT(*) FROM acct_frozen WHERE ym = ?", ym);
  if (passed) {
    c.coverage = api_coverage(*passed, ym);
  } else {
    std::vector<ingest::SettlementHeader> headers;
    SQLite::Statement st(con, "SELECT settlement_id, start_date, end_date FROM settlement_header");
    while (st.executeStep()) {
      ingest::SettlementHeader h;
      h.settlement_id = col_text(st.getColumn(0));
      if (!st.getColumn(1).isNull()) h.start_date = st.getColumn(1).getString();
      if (!st.getColumn(2).isNull()) h.end_date = st.getColumn(2).getString();
      headers.push_back(std::move(h));
    }
    c.coverage = api_coverage(headers, ym);
  }
  c.fin_complete = ingest::finances::fin_complete(con, ym);

  std::optional<std::string> user;
  {
    // A row not set by the user is ignored here and does not override the priority.
    SQLite::Statement st(con, "SELECT source FROM acct_source_month WHERE ym = ? AND set_by = 'user'");
    st.bind(1, std::string(ym));
    if (st.executeStep()) user = col_text(st.getColumn(0));
  }
  auto has = [&](const std::string& s) { return c.have.count(s) && c.have[s] > 0; };
  // Fills the result captured by reference and returns a copy. The order of the tests below is the
  // priority, and the first hit ends the search.
  auto pick = [&](std::string s, std::string_view why, std::optional<std::string_view> warning = std::nullopt) {
    c.source = std::move(s);
    c.why = std::string(why);
    if (warning) c.warning = std::string(*warning);
    return c;
  };
  // A choice whose source has no rows in the month is passed over without being deleted, and
  // applies again once rows exist.
  if (user && has(*user)) return pick(*user, "指定");
  // An unfinished Finances month ranks lower: with 40 fin rows and one csv row, csv is chosen
  // until fin_complete holds.
  if (has("fin") && c.fin_complete) return pick("fin", "Finances APIで月が確定している");
  if (has("csv")) return pick("csv", "CSVあり");
  if (has("api") && c.coverage.full) return pick("api", "決済レポートが月を覆っている");
  if (has("excel")) return pick("excel", FROZEN_WHY);
  // From here on only partial data is left, so both picks carry a warning. Frozen values have been
  // preferred to them above.
  if (has("fin"))
    return pick("fin", "Finances API（月がまだ確定していない）",
                "この月はまだ締まっていないため、あとから増えることがあります");
  if (has("api"))
    return pick("api", "決済レポートのみ（部分）",
                "この月は決済レポートが途中までしか無いため、数字が小さく出ます。日付も出荷時より7〜9日あとになります");
  c.why = "取引なし";
  return c;
}

void set_source(SQLite::Database& con, std::string_view ym, std::optional<std::string_view> source) {
  check_ym(ym);
  std::string_view s = source.value_or("");
  if (s.empty()) {
    // Without this row source_for goes back to its automatic priority.
    SQLite::Statement st(con, "DELETE FROM acct_source_month WHERE ym = ? AND set_by = 'user'");
    st.bind(1, std::string(ym));
    st.exec();
    return;
  }
  if (s != "fin" && s != "csv" && s != "api" && s != "excel") throw core::UserError(std::string(BAD_SOURCE));
  // Counts in the same tables as source_for, so a choice accepted here is one it will honour.
  std::int64_t n = s == "excel" ? count_of(con, "SELECT COUNT(*) FROM acct_frozen WHERE ym = ?", ym)
                                : count_of(con, "SELECT COUNT(*) FROM acct_txn WHERE ym = ? AND source = ?", ym, s);
  if (n == 0) throw core::UserError(fmt::format("{} に {} の取引がありません", ym, source_name(s)));
  SQLite::Statement st(con,
                       "INSERT INTO acct_source_month (ym, source, set_by, updated_at) VALUES (?, ?, 'user', ?) "
                       "ON CONFLICT(ym) DO UPDATE SET source = excluded.source, set_by = 'user', "
                       "updated_at = excluded.updated_at");
  st.bind(1, std::string(ym));
  st.bind(2, std::string(s));
  st.bind(3, core::iso_utc());
  st.exec();
}

ManualValues manual_for(SQLite::Database& con, std::string_view ym) {
  SQLite::Statement st(con, "SELECT key, value FROM acct_manual WHERE ym = ?");
  st.bind(1, std::string(ym));
  ManualValues out;
  while (st.executeStep()) {
    std::optional<double> v;
    if (!st.getColumn(1).isNull()) v = st.getColumn(1).getDouble();
    // A null value keeps its key with an absent amount, which differs from a key that has no row.
    out[col_text(st.getColumn(0))] = v;
  }
  return out;
}

void set_manual(SQLite::Database& con, std::string_view ym, std::string_view key,
                std::optional<std::string_view> value, std::optional<std::string_view> note) {
  check_ym(ym);
  if (std::none_of(MANUAL_KEYS.begin(), MANUAL_KEYS.end(), [&](const auto& k) { return k.first == key; }))
    throw core::UserError(std::string(BAD_MANUAL_KEY));
  // Tests the source in effect, not the stored choice. It stands before the delete branch, so a
  // month shown from frozen values refuses removal as well.
  if (source_for(con, ym).source == "excel") throw core::UserError(std::string(MANUAL_FROZEN));
  std::string_view v = value.value_or("");
  if (v.empty()) {
    SQLite::Statement st(con, "DELETE FROM acct_manual WHERE ym = ? AND key = ?");
    st.bind(1, std::string(ym));
    st.bind(2, std::string(key));
    st.exec();
    return;
  }
  auto number = plain_number(v);
  if (!number) throw core::UserError(std::string(BAD_AMOUNT));
  SQLite::Statement st(con,
                       "INSERT INTO acct_manual (ym, key, value, note, updated_at) VALUES (?, ?, ?, ?, ?) "
                       "ON CONFLICT(ym, key) DO UPDATE SET value = excluded.value, note = excluded.note, "
                       "updated_at = excluded.updated_at");
  st.bind(1, std::string(ym));
  st.bind(2, std::string(key));
  st.bind(3, *number);
  if (note) {
    st.bind(4, std::string(*note));
  } else {
    // Binding without a value stores NULL, so saving again without a note also clears the earlier
    // note.
    st.bind(4);
  }
  st.bind(5, core::iso_utc());
  st.exec();
}

CardAdsCandidate card_ads_candidate(SQLite::Database& con, std::string_view ym, const LedgerValues* ledger_rows) {
  auto t = ingest::ads_invoices::month_total(con, ym);
  CardAdsCandidate c;
  c.amount = t.amount;
  c.n = t.n;
  c.amount_ex = t.amount_ex;
  c.tax = t.tax;
  c.fetched_at = t.fetched_at;
  if (ledger_rows) {
    if (auto it = ledger_rows->find("r17"); it != ledger_rows->end()) c.r17 = it->second;
  }
  // An amount of 33000 with row 17 at 0 is offered as safe; with row 17 at -5000 it is not, and
  // `why` is set. Without ledger values row 17 counts as absent and cannot block, so a caller
  // wanting this check must pass them.
  c.safe = c.amount && (!c.r17 || *c.r17 == 0);
  if (c.amount && c.r17 && *c.r17 != 0) c.why = std::string(CARD_ADS_WHY);
  return c;
}

std::optional<double> ads_reference(SQLite::Database& con, std::string_view ym) {
  auto [y, m] = year_month(ym);
  const std::string first = ym_text(y, m) + "-01", last = month_end(first);
  SQLite::Statement st(con,
                       "SELECT COUNT(value), TOTAL(value) FROM daily_metric "
                       "WHERE metric_id = 'ad_cost' AND source = 'computed' AND biz_date BETWEEN ? AND ?");
  st.bind(1, first);
  st.bind(2, last);
  if (!st.executeStep() || st.getColumn(0).getInt64() == 0) return std::nullopt;
  double sum = st.getColumn(1).getDouble();
  // A computed cost may exist without advertising data behind it. This second query then gives no
  // value instead of the sum. The numbered marks let two binds serve both subqueries.
  SQLite::Statement ads(con,
                        "SELECT EXISTS (SELECT 1 FROM ads_product_daily WHERE biz_date BETWEEN ?1 AND ?2) "
                        "OR EXISTS (SELECT 1 FROM ads_daily WHERE biz_date BETWEEN ?1 AND ?2)");
  ads.bind(1, first);
  ads.bind(2, last);
  if (!ads.executeStep() || ads.getColumn(0).getInt() == 0) return std::nullopt;
  return sum;
}

}  // namespace accounting
