/*
 * Checks the accounting calendar and the per-month choice of data source against real SQLite
 * databases. The calendar cases call pure date functions on text. The source cases fill a
 * temporary database through AcctDb, call one accounting function and compare both its result and
 * the rows left behind. Most tests are tables of cases walked by one loop, with the case's name or
 * text printed on a mismatch. Refusals are checked by their exact message, and afterwards the
 * tables are read again to show that a refused call stored nothing.
 */
#include "app/accounting/accounting.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/core/errors.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace ac = accounting;
using store::testing::rows;

// Joins with commas and no trailing one, so that a whole list compares as one string. The comma
// depends on the text built so far rather than on an index, so empty leading elements would leave
// no trace in the result.
std::string join_lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

// A fiscal year carries the number of the calendar year it closes in, and a closing day of 0
// stands for the month's end. With closing month 3, year 2026 runs from 2025-04-01 to 2026-03-31.
// With closing 8/21, year 2027 runs from 2026-08-22 to 2027-08-21, so a scan touches 13 calendar
// months: August appears at both ends.
TEST(AccountingCalendar, EdgeCases) {
  struct Case {
    const char* what;
    std::string got, want;
  };
  // Both ends of the span are inclusive. Month 2026-09 with closing day 21 starts on 2026-08-22,
  // the day after the previous closing, and ends on 2026-09-21.
  auto span = [](const char* ym, int cd) {
    auto [a, b] = ac::acct_month_span(ym, cd);
    return a + ".." + b;
  };
  auto fy = [](const char* d, int cm, int cd) { return std::to_string(ac::fiscal_year_of(d, cm, cd)); };
  // Each got value is computed while this table is built, so an exception from one call ends the
  // test before anything is compared. Note the pair around 8/21: the day 2026-08-22 belongs to
  // year 2027, but the bare month 2026-08 is judged by the calendar month and stays in 2026.
  const Case cases[] = {
      {"leap month end", ac::month_end("2024-02"), "2024-02-29"},
      {"december end", ac::month_end("2026-12"), "2026-12-31"},
      // Calendar year.
      {"label 12/0", ac::fiscal_label(2026, 12, 0), "2026年"},
      {"close text 12/0", ac::close_text(12, 0), "12月末日"},
      {"last day of year", fy("2026-12-31", 12, 0), "2026"},
      {"first day of next", fy("2027-01-01", 12, 0), "2027"},
      // Closing month 3.
      {"months cm 3", join_lines(ac::fiscal_months(2026, 3)),
       "2025-04,2025-05,2025-06,2025-07,2025-08,2025-09,2025-10,2025-11,2025-12,2026-01,2026-02,2026-03"},
      {"start cm 3", ac::fiscal_start(2026, 3), "2025-04-01"},
      {"end cm 3", ac::fiscal_end(2026, 3), "2026-03-31"},
      {"label cm 3", ac::fiscal_label(2026, 3), "2026年3月期"},
      {"scan cm 3 has 12", join_lines(ac::fiscal_scan_months(2026, 3)), join_lines(ac::fiscal_months(2026, 3))},
      {"month 2026-04 cm 3", fy("2026-04", 3, 0), "2027"},
      // Closing on 21 August.
      {"start 8/21", ac::fiscal_start(2027, 8, 21), "2026-08-22"},
      {"end 8/21", ac::fiscal_end(2027, 8, 21), "2027-08-21"},
      {"scan 8/21", join_lines(ac::fiscal_scan_months(2027, 8, 21)),
       "2026-08,2026-09,2026-10,2026-11,2026-12,2027-01,2027-02,2027-03,2027-04,2027-05,2027-06,2027-07,2027-08"},
      {"closing day itself", fy("2026-08-21", 8, 21), "2026"},
      {"day after closing", fy("2026-08-22", 8, 21), "2027"},
      {"month text by calendar", fy("2026-08", 8, 21), "2026"},
      {"acct month after cd", ac::acct_month_of("2026-08-22", 21), "2026-09"},
      {"acct month on cd", ac::acct_month_of("2026-08-21", 21), "2026-08"},
      {"span 8/21", span("2026-09", 21), "2026-08-22..2026-09-21"},
      {"label 8/21", ac::fiscal_label(2027, 8, 21), "2027年8月期"},
      {"close text 8/21", ac::close_text(8, 21), "8月21日"},
      {"label 12/21", ac::fiscal_label(2026, 12, 21), "2026年12月期"},
      // Late December with cd 21 rolls into January of the next year.
      {"late december", ac::acct_month_of("2026-12-25", 21), "2027-01"},
      {"january span", span("2027-01", 21), "2026-12-22..2027-01-21"},
      {"late december year", fy("2026-12-25", 12, 21), "2027"},
      {"calendar span", span("2024-02", 0), "2024-02-01..2024-02-29"},
      {"acct month cd 0", ac::acct_month_of("2026-08-31", 0), "2026-08"},
      {"month label", ac::month_label("2026-07"), "26.07"},
      {"fiscal years", [] {
         // With closing month 3, 2025-03 falls in year 2025 while 2025-04 and 2026-01 both fall in
         // 2026. The repeated input month adds nothing, and the result comes newest first.
         std::string s;
         for (int y : ac::fiscal_years({"2025-03", "2025-04", "2026-01", "2025-03"}, 3)) s += std::to_string(y) + " ";
         return s;
       }(),
       "2026 2025 "},
      {"check_ym good", ac::check_ym("2026-07"), "2026-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Near misses of YYYY-MM: a missing zero, months 13 and 00, no value, a trailing newline,
  // full-width digits, a full date, a leading space and a slash. The match has to cover the whole
  // text, otherwise the newline and the full date would slip through.
  const std::optional<std::string_view> refused[] = {
      "2026-7", "2026-13", "2026-00", std::nullopt, "", "2026-07\n", "２０２６-07", "2026-07-01", " 2026-07", "2026/07",
  };
  for (const auto& r : refused) {
    // A try block is used in place of EXPECT_THROW because the message matters too: it is shown to
    // the user. Any other exception type leaves the loop and fails the test.
    try {
      ac::check_ym(r);
      ADD_FAILURE() << "accepted " << r.value_or("(none)");
    } catch (const core::UserError& e) {
      EXPECT_STREQ(e.what(), "月は 2026-07 の形で指定してください");
    }
  }
  // Malformed text handed straight to the year calculation surfaces as std::invalid_argument, so
  // callers that want the user message have to run check_ym first.
  EXPECT_THROW(ac::fiscal_year_of("2026-x", 12, 0), std::invalid_argument);
}

// A fresh database with helpers that insert just enough columns for each source. The member order
// matters: tmp is built before con needs its path, and con is destroyed first, while tmp still
// exists.
struct AcctDb {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});

  // Adds n identical rows for one day. They share src_ref, so tests can set a source's row count
  // simply through n.
  void txn(const std::string& source, const std::string& day, int n = 1) {
    SQLite::Statement st(con,
                         "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, m_principal) "
                         "VALUES (?, 'ref', ?, ?, '注文', 100)");
    for (int i = 0; i < n; ++i) {
      st.bind(1, source);
      // The month is cut from the day, 2026-05-12 giving 2026-05, which keeps ym and biz_date in
      // agreement.
      st.bind(2, day.substr(0, 7));
      st.bind(3, day);
      st.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so without
      // this the second pass would fail.
      st.reset();
    }
  }
  void settlement(const std::string& id, const std::string& from, const std::string& to) {
    SQLite::Statement st(con,
                         "INSERT INTO settlement_header (settlement_id, start_date, end_date, fetched_at) "
                         "VALUES (?, ?, ?, '2026-07-01T00:00:00+00:00')");
    st.bind(1, id);
    st.bind(2, from);
    st.bind(3, to);
    st.exec();
  }
  // The Finances month fetched at `at`: complete when that is more than three days after its end.
  void fin_fetched(const std::string& ym, const std::string& at) {
    SQLite::Statement st(con,
                         "INSERT INTO raw_report (source, report_type, period_start, period_end, fetched_at, "
                         "content_sha256, row_count, note) VALUES ('fin', 'Transactions', ?, ?, ?, ?, 0, '')");
    st.bind(1, ym + "-01");
    // period_end receives the bare month, such as 2026-05, and not a date.
    st.bind(2, ym);
    st.bind(3, at);
    // The stand-alone hash text combines month and fetch time, so fetching the same month at two
    // times gives two different values.
    st.bind(4, ym + at);
    st.exec();
  }
  // A frozen month takes two rows, the imported book's record and one value for r02. It adds no
  // acct_txn row, which is why such a month counts 1 for excel and still loads no transactions.
  void frozen(const std::string& ym) {
    con.exec("INSERT INTO acct_frozen_month (ym, file_name, file_sha256, imported_at) VALUES ('" + ym +
             "', 'book.xlsx', 'abc', '2026-01-01T00:00:00+00:00')");
    con.exec("INSERT INTO acct_frozen (ym, row_id, value) VALUES ('" + ym + "', 'r02', 1000)");
  }
  // Rows come back as one string, with columns separated by | and rows by a semicolon.
  std::string q(const std::string& sql) { return rows(con, sql); }
};

TEST(AccountingCalendar, DamagedSettingsReadAsDefaults) {
  AcctDb db;
  struct Case {
    const char *key, *value;
    int want;
  };
  // An out-of-range, empty or fractional setting falls back to the default: day 31 and empty text
  // give 0, month 0 and 3.5 give 12. The valid values 21 and 8 are there to show that the setting
  // is read at all.
  const Case cases[] = {
      {"acct_close_day", "31", 0}, {"acct_close_day", "", 0},    {"acct_close_day", "21", 21},
      {"acct_close_month", "0", 12}, {"acct_close_month", "3.5", 12}, {"acct_close_month", "8", 8},
  };
  for (const auto& c : cases) {
    // The same key is written several times in one database, so a plain INSERT would collide from
    // the second case on.
    SQLite::Statement st(db.con, "INSERT OR REPLACE INTO app_setting (key, value, updated_at) VALUES (?, ?, 'x')");
    st.bind(1, c.key);
    st.bind(2, c.value);
    st.exec();
    const int got = std::string_view(c.key) == "acct_close_day" ? ac::close_day(db.con) : ac::close_month(db.con);
    EXPECT_EQ(got, c.want) << c.key << "=" << c.value;
  }
  db.con.exec("DROP TABLE app_setting");  // a failing read never stops a screen
  EXPECT_EQ(ac::close_month(db.con), 12);
  EXPECT_EQ(ac::close_day(db.con), 0);
}

ingest::SettlementHeader hdr(const char* id, const char* from, const char* to) {
  ingest::SettlementHeader h;
  h.settlement_id = id;
  h.start_date = from;
  h.end_date = to;
  return h;
}

// Coverage is a walk along settlements whose end date equals the next one's start date. The from
// and to fields tell how far the unbroken chain reaches, while the ids list the settlements that
// touch May, even those the walk could not reach.
TEST(AccountingSources, SettlementCoverage) {
  struct Case {
    const char* what;
    std::vector<ingest::SettlementHeader> hs;
    bool full;
    std::string from, to, ids;
  };
  // A to D form one chain: 04-26, 05-10, 05-24, 06-07, 06-21. A starts before May, and C is the
  // one that runs past its end.
  const auto a = hdr("A", "2026-04-26", "2026-05-10"), b = hdr("B", "2026-05-10", "2026-05-24"),
             c = hdr("C", "2026-05-24", "2026-06-07"), d = hdr("D", "2026-06-07", "2026-06-21");
  // The first case is shuffled to show that input order does not matter. D extends covered_to to
  // 06-21 but starts after May, so it is not listed. Without D the chain ends at 06-07, which is
  // not yet full. With B missing the walk stops at 05-10, though C still touches May and is
  // listed.
  const Case cases[] = {
      {"May followed by the next settlement", {d, b, a, c}, true, "2026-04-26", "2026-06-21", "A,B,C"},
      {"last one missing", {a, b, c}, false, "2026-04-26", "2026-06-07", "A,B,C"},
      {"first starts after need_from", {hdr("X", "2026-04-29", "2026-05-12"), b, c, d}, false, "", "", "X,B,C"},
      {"a gap stops the walk", {a, c, d}, false, "2026-04-26", "2026-05-10", "A,C"},
      {"old ones skipped", {hdr("O", "2026-04-01", "2026-04-20"), a, b, c, d}, true, "2026-04-26", "2026-06-21",
       "A,B,C"},
      {"undated headers ignored", {ingest::SettlementHeader{"U", std::nullopt, std::nullopt, {}, {}}, a}, false,
       "2026-04-26", "2026-05-10", "A"},
  };
  for (const auto& cs : cases) {
    auto cov = ac::api_coverage(cs.hs, "2026-05");
    // value_or turns an absent date into empty text, so the case where no settlement reaches back
    // far enough can be written as two empty strings.
    EXPECT_EQ(cov.full, cs.full) << cs.what;
    EXPECT_EQ(cov.covered_from.value_or(""), cs.from) << cs.what;
    EXPECT_EQ(cov.covered_to.value_or(""), cs.to) << cs.what;
    EXPECT_EQ(join_lines(cov.settlements), cs.ids) << cs.what;
  }
}

// The order the cases establish: a user's choice that has rows, then complete fin, csv, api
// covering the month, and the Excel values ahead of an incomplete fin. A source that covers the
// month only in part is still used when nothing better exists, but it carries a warning.
TEST(AccountingSources, ChoiceByPriority) {
  struct Case {
    const char* what;
    bool fin, fin_done, csv, api, api_full, frozen;
    std::string user;
    std::string source, why;
    bool warned;
    const char* set_by = "user";
  };
  // set_by comes last and defaults to user, so only the case about an automatic row has to name
  // it. That case has the same rows as the user's choice of csv and ends at fin instead.
  const Case cases[] = {
      {"complete fin beats csv and full api", true, true, true, true, true, false, "", "fin",
       "Finances APIで月が確定している", false},
      {"incomplete fin: csv", true, false, true, true, true, false, "", "csv", "CSVあり", false},
      {"full api", false, false, false, true, true, false, "", "api", "決済レポートが月を覆っている", false},
      {"partial api only", false, false, false, true, false, false, "", "api", "決済レポートのみ（部分）", true},
      {"frozen beats partial fin", true, false, false, false, false, true, "", "excel",
       "Excel版の値（アプリに取引が無い月）", false},
      {"partial fin only", true, false, false, false, false, false, "", "fin",
       "Finances API（月がまだ確定していない）", true},
      {"user choice", true, true, true, false, false, false, "csv", "csv", "指定", false},
      {"user choice without rows falls back", true, true, false, false, false, false, "csv", "fin",
       "Finances APIで月が確定している", false},
      {"an automatic row is no choice", true, true, true, false, false, false, "csv", "fin",
       "Finances APIで月が確定している", false, "auto"},
      {"nothing", false, false, false, false, false, false, "", "", "取引なし", false},
  };
  // Each case gets its own database, because leftover rows from an earlier case would change which
  // sources are available.
  for (const auto& c : cases) {
    AcctDb db;
    // The counts differ by source, 2 for fin, 3 for csv and 1 for api, so that rows loaded from
    // the wrong source show up in the size check below.
    if (c.fin) db.txn("fin", "2026-05-12", 2);
    // May ends on 05-31 and this fetch is from 06-05, more than three days later, which makes the
    // month complete.
    if (c.fin_done) db.fin_fetched("2026-05", "2026-06-05T01:00:00+00:00");
    if (c.csv) db.txn("csv", "2026-05-12", 3);
    // A and B alone reach 06-07, which is partial coverage. C carries the chain on to 06-21 and
    // makes it full.
    if (c.api) {
      db.txn("api", "2026-05-20");
      db.settlement("A", "2026-04-26", "2026-05-10");
      db.settlement("B", "2026-05-10", "2026-06-07");
      if (c.api_full) db.settlement("C", "2026-06-07", "2026-06-21");
    }
    if (c.frozen) db.frozen("2026-05");
    // The choice is inserted directly, since set_source refuses a source without rows and stores
    // its rows as set by the user. Two of the cases need exactly those states.
    if (!c.user.empty())
      db.con.exec("INSERT INTO acct_source_month VALUES ('2026-05', '" + c.user + "', '" + c.set_by + "', 'x')");
    auto got = ac::source_for(db.con, "2026-05");
    EXPECT_EQ(got.source.value_or(""), c.source) << c.what;
    EXPECT_EQ(got.why, c.why) << c.what;
    EXPECT_EQ(got.warning.has_value(), c.warned) << c.what;
    EXPECT_EQ(got.fin_complete, c.fin_done) << c.what;
    EXPECT_EQ(got.have["fin"], c.fin ? 2 : 0) << c.what;
    EXPECT_EQ(got.have["csv"], c.csv ? 3 : 0) << c.what;
    EXPECT_EQ(got.have["excel"], c.frozen ? 1 : 0) << c.what;
    // The month's rows follow the choice (a frozen month has none).
    const auto want_rows = c.source == "excel" ? 0 : got.have[c.source];
    EXPECT_EQ(ac::load_month_rows(db.con, "2026-05").size(), static_cast<size_t>(want_rows)) << c.what;
  }
}

TEST(AccountingSources, RowsMonthsAndUserChoice) {
  AcctDb db;
  db.con.exec(
      "INSERT INTO acct_txn (txn_id, source, src_ref, ym, biz_date, posted_at, txn_type, sku, quantity, "
      "m_principal, m_other, m_total) VALUES "
      "(5, 'csv', 'r', '2026-05', '2026-05-03', NULL, '注文', 'A', 2, 1000, 0, 1000),"
      "(3, 'csv', 'r', '2026-05', '2026-05-03', '2026-05-03T09:00:00+09:00', '振込み', NULL, NULL, 0, -900, -900),"
      "(4, 'csv', 'r', '2026-05', '2026-05-01', '2026-05-01T12:00:00+09:00', '返金', 'A', 1, -500, 0, -500),"
      "(6, 'api', 'r', '2026-07', '2026-07-01', NULL, '注文', 'B', 1, 10, 0, 10)");
  db.frozen("2026-03");
  // The ids are inserted as 5, 3, 4 so that neither insertion order nor id order can pass for the
  // expected order 4, 5, 3. Row 5 shares its day with row 3 and goes first because it has no
  // posting time.
  auto rs = ac::load_month_rows(db.con, "2026-05", "csv");
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].txn_id, 4);  // by day, then posting time (empty first), then id
  EXPECT_EQ(rs[1].txn_id, 5);
  EXPECT_EQ(rs[2].txn_id, 3);
  EXPECT_EQ(rs[2][ingest::M_OTHER], -900);
  EXPECT_FALSE(rs[2].quantity.has_value());
  EXPECT_EQ(rs[2].sku, "");
  EXPECT_EQ(rs[1].m_total, 1000);
  // March has only frozen values and still counts as an available month.
  EXPECT_EQ(join_lines(ac::available_months(db.con)), "2026-03,2026-05,2026-07");

  // A user choice is stored over an automatic row; clearing it removes only a user row.
  db.con.exec("INSERT INTO acct_source_month VALUES ('2026-07', 'api', 'auto', 'x')");
  ac::set_source(db.con, "2026-05", "csv");
  ac::set_source(db.con, "2026-07", "api");
  EXPECT_EQ(db.q("SELECT ym, source, set_by FROM acct_source_month ORDER BY ym"), "2026-05|csv|user;2026-07|api|user");
  // Empty text and no value both mean clear. The May row was set by the user and goes away. The
  // July row is turned into an automatic one first, so clearing leaves it in place.
  ac::set_source(db.con, "2026-05", "");
  db.con.exec("UPDATE acct_source_month SET set_by = 'auto' WHERE ym = '2026-07'");
  ac::set_source(db.con, "2026-07", std::nullopt);
  EXPECT_EQ(db.q("SELECT ym, set_by FROM acct_source_month"), "2026-07|auto");
  // Accepted because March has a frozen value. The same source is refused for May below, where
  // there is none.
  ac::set_source(db.con, "2026-03", "excel");

  struct Refusal {
    const char* ym;
    std::optional<std::string_view> source;
    std::string text;
  };
  const Refusal refusals[] = {
      {"2026-5", "csv", "月は 2026-07 の形で指定してください"},
      {"2026-05", "file", "元は fin（Finances API）か csv か api（決済レポート）か excel（Excel版の値）です"},
      {"2026-05", "fin", "2026-05 に Finances API の取引がありません"},
      {"2026-05", "excel", "2026-05 に Excel版 の取引がありません"},
  };
  // Taken before the refused calls and compared after them, to prove that a refusal leaves the
  // table unchanged.
  const std::string before = db.q("SELECT * FROM acct_source_month ORDER BY ym");
  for (const auto& r : refusals) {
    try {
      ac::set_source(db.con, r.ym, r.source);
      ADD_FAILURE() << r.text;
    } catch (const core::UserError& e) {
      EXPECT_EQ(e.what(), r.text);
    }
  }
  EXPECT_EQ(db.q("SELECT * FROM acct_source_month ORDER BY ym"), before);
}

TEST(AccountingSources, ManualValue) {
  AcctDb db;
  struct Case {
    std::optional<std::string_view> value;
    std::string stored;  // after the call; "" = no row
  };
  // The cases share one row and run in order, so each clearing value follows a stored amount and
  // has something to delete. Thousands commas and outer spaces are dropped, and the value is
  // stored as a floating number, which is why 700 reads back as 700.0.
  const Case cases[] = {
      {"12,345", "12345.0"}, {"-5,000.5", "-5000.5"}, {" 700 ", "700.0"}, {"", ""},
      {"3000", "3000.0"},    {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ac::set_manual(db.con, "2026-05", "card_ads", c.value, "memo");
    EXPECT_EQ(db.q("SELECT value FROM acct_manual WHERE ym = '2026-05' AND key = 'card_ads'"), c.stored)
        << c.value.value_or("(none)");
  }
  // Leaves 4000 in the table as the value that every bad input below must fail to replace.
  ac::set_manual(db.con, "2026-05", "card_ads", "4000");
  EXPECT_EQ(ac::manual_for(db.con, "2026-05").at("card_ads"), 4000);

  // Nothing but a finite plain decimal is a number: an infinity or NaN would poison every sum.
  for (const char* bad : {"abc", "nan", "inf", "-inf", "1e999", "1e3", "0x10", "1.2.3", ".", "-", "１２"}) {
    try {
      ac::set_manual(db.con, "2026-05", "card_ads", bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const core::UserError& e) {
      EXPECT_STREQ(e.what(), "金額は数字で入れてください") << bad;
    }
  }
  EXPECT_EQ(db.q("SELECT value FROM acct_manual"), "4000.0");

  db.frozen("2026-03");
  struct Refusal {
    const char *ym, *key;
    std::string text;
  };
  // The second row uses a frozen month together with an unknown key and expects the message about
  // the key, so the key is checked before the frozen state.
  const Refusal refusals[] = {
      {"2026-3", "card_ads", "月は 2026-07 の形で指定してください"},
      {"2026-03", "other", "その項目は手入力できません"},
      {"2026-03", "card_ads",
       "この月は Excel版の値で出しています。行18も Excel版の値です（直すときは Excel版で直して取り込み直してください）"},
  };
  for (const auto& r : refusals) {
    try {
      ac::set_manual(db.con, r.ym, r.key, "100");
      ADD_FAILURE() << r.text;
    } catch (const core::UserError& e) {
      EXPECT_EQ(e.what(), r.text);
    }
  }
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM acct_manual WHERE ym = '2026-03'"), "0");
}

TEST(AccountingSources, CardAdsCandidateAndAdsReference) {
  AcctDb db;
  auto none = ac::card_ads_candidate(db.con, "2026-05");
  EXPECT_FALSE(none.amount);
  EXPECT_FALSE(none.safe);

  // The tax-inclusive amounts are what the candidate adds up: 11000 + 2200 = 13200, against 12000
  // without tax. The fetch time reported is the later of the two.
  db.con.exec(
      "INSERT INTO ads_invoice (invoice_id, status, invoice_date, amount_ex, tax, amount_incl, fetched_at) VALUES "
      "('i1', 'PAID', '2026-05-03', 10000, 1000, 11000, '2026-06-01T00:00:00+00:00'),"
      "('i2', 'PAID', '2026-05-20', 2000, 200, 2200, '2026-06-02T00:00:00+00:00')");
  struct Case {
    std::optional<double> r17;
    bool safe, why;
  };
  // A missing r17 is passed as a null pointer and a zero as a real entry, and both leave the
  // candidate usable. A negative r17 turns the flag off and has to come with the reason.
  for (const Case& c : {Case{std::nullopt, true, false}, Case{0.0, true, false}, Case{-3000.0, false, true}}) {
    ac::LedgerValues rows;
    if (c.r17) rows["r17"] = *c.r17;
    auto got = ac::card_ads_candidate(db.con, "2026-05", c.r17 ? &rows : nullptr);
    EXPECT_EQ(got.amount, 13200);
    EXPECT_EQ(got.n, 2);
    EXPECT_EQ(got.amount_ex, 12000);
    EXPECT_EQ(got.fetched_at.value_or(""), "2026-06-02T00:00:00+00:00");
    EXPECT_EQ(got.safe, c.safe);
    EXPECT_EQ(got.why.has_value(), c.why);
    if (c.why) {
      EXPECT_EQ(*got.why, ac::CARD_ADS_WHY);
    }
  }

  // The reference needs computed ad cost and some advertising row in the month.
  db.con.exec(
      "INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) VALUES "
      "('2026-05-01', 9997, 'ad_cost', 'computed', 1200), ('2026-05-31', 9999, 'ad_cost', 'computed', 300),"
      "('2026-05-02', 9997, 'ad_cost', 'excel_import', 5000), ('2026-05-02', 9997, 'sales', 'computed', 9000),"
      "('2026-06-01', 9997, 'ad_cost', 'computed', 7000)");
  // Computed cost is already there, yet no reference is given until an advertising row exists in
  // the month.
  EXPECT_FALSE(ac::ads_reference(db.con, "2026-05"));
  db.con.exec("INSERT INTO ads_daily (biz_date, campaign_id, cost) VALUES ('2026-05-09', 'c1', 1)");
  // 1200 + 300 = 1500, the computed ad cost on the first and last day of May. The imported 5000,
  // the sales figure of 9000 and the June row are left out.
  EXPECT_EQ(ac::ads_reference(db.con, "2026-05"), 1500);
  db.con.exec("INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, cost) VALUES ('2026-04-09', 'SP', 'A', 1)");
  EXPECT_FALSE(ac::ads_reference(db.con, "2026-04"));  // advertising rows but no computed cost
}

}  // namespace
