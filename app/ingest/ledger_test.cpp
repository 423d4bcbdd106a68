// The stock-ledger fetch against the fake Reports service on 127.0.0.1, on a virtual clock.
#include "app/ingest/ledger.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/core/errors.hpp"
#include "app/platform/clock.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"
#include "tests/fakes/fake_ledger.hpp"

namespace {

namespace lg = ingest::ledger;
using fakes::LedgerLine;
using fakes::ReportRoute;

// Dereferences the parse result unchecked, so the text has to be a valid ISO time; the tests pass
// literals only.
core::Instant at(const char* text) { return core::parse_iso(text)->utc; }

TEST(LedgerParse, ReadsTheTakeDaysLines) {
  const std::string day = "2026-09-30";
  // Seven lines, each taking a different path: another day, sellable, known damage, unknown kind,
  // SKU found by FNSKU, FNSKU without a SKU, and neither of the two.
  auto body = fakes::ledger_body({
      {"2026-09-29", "A", "X1", "SELLABLE", "9", "0"},
      {"2026-09-30", "A", "X1", "SELLABLE", "4", "1"},
      {"2026-09-30", "A", "X1", "CUSTOMER_DAMAGED", "2", "0"},
      {"2026-09-30", "A", "X1", "new_kind", "1.5", "0"},  // unknown: unsellable, 1.5 -> 2 (ties to even)
      {"2026-09-30", "", "X2", "SELLABLE", "3", ""},      // SKU from the snapshot's FNSKU
      {"2026-09-30", "", "X3", "SELLABLE", "1", "x"},     // nobody knows the FNSKU
      {"2026-09-30", "", "", "SELLABLE", "1", "0"},
  });
  auto p = lg::parse(body, day, {{"X2", "B"}});
  EXPECT_EQ(p.body, 7);
  EXPECT_EQ(p.other, 1);
  EXPECT_EQ(p.unknown, 1);
  // The X3 line and the line with no FNSKU at all; the X2 line is not counted, because the map
  // turns it into SKU B.
  EXPECT_EQ(p.nosku, 2);
  EXPECT_EQ(p.dates, (std::vector<std::string>{"2026-09-29", "2026-09-30"}));
  ASSERT_EQ(p.rows.size(), 4u);
  EXPECT_EQ(p.rows["A"].sellable, 4);
  // 2 customer-damaged plus 2 from the rounded 1.5 of the unknown kind; the 9 of the day before is
  // left out of the sellable 4.
  EXPECT_EQ(p.rows["A"].unsellable, 4);
  EXPECT_EQ(p.rows["A"].transit, 1);
  EXPECT_EQ(p.rows["A"].fnsku, "X1");
  EXPECT_EQ(p.rows["B"].sellable, 3);
  EXPECT_EQ(p.rows["FNSKU:X3"].sellable, 1);
  EXPECT_EQ(p.rows["FNSKU:?"].sellable, 1);

  // The quoted header shows that quotes do not stop a column from being found. Missing columns are
  // named in the order of NEED, joined by "・".
  struct Case {
    std::string header, error;
  } cases[] = {
      {"\"Date\"\t\"MSKU\"\t\"FNSKU\"\t\"Disposition\"\t\"Ending Warehouse Balance\"", "在庫元帳に列がありません（In Transit Between Warehouses）"},
      {"Date\tMSKU", "在庫元帳に列がありません（FNSKU・Disposition・Ending Warehouse Balance・In Transit Between Warehouses）"},
  };
  for (const auto& c : cases) {
    try {
      lg::parse(c.header + "\n", day);
      ADD_FAILURE() << c.header;
    } catch (const core::UserError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Gives each test its own database, a fake service and a client on a fake clock. The members are
// declared in the order they depend on each other: the client is built from the service's address,
// the log function and the clock, so it comes last.
class LedgerFetch : public ::testing::Test {
 protected:
  LedgerFetch() {
    // Looks the day up in `bodies` when the service is asked, so a test can change the answers
    // between runs. A day without a body comes back FATAL, which makes failure the default.
    fakes::on_ledger(reports, [this](const std::string& day) {
      fakes::FakeReportSpec s;
      auto it = bodies.find(day);
      if (it == bodies.end()) {
        s.status = "FATAL";
      } else {
        s.document = it->second;
      }
      s.polls = slow;
      return s;
    });
  }
  // The column name is joined into the SQL because a placeholder can only stand for a value. NULL
  // reads as "", which keeps it apart from "(no row)".
  std::string status(const std::string& day, const char* col = "ledger_status") {
    SQLite::Statement q(con, std::string("SELECT COALESCE(") + col + ", '') FROM stock_take WHERE take_day = ?");
    q.bind(1, day);
    return q.executeStep() ? q.getColumn(0).getString() : "(no row)";
  }
  // `now` sets the times that are stored and compared, `today` sets which take days exist; the
  // tests move them separately.
  lg::RunResult run(const char* now, const std::string& today) { return lg::ingest(con, client, log_fn, today, at(now)); }

  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  // The client measures its waits and the run budget on this clock, whose start has no relation to
  // the `now` handed to a run.
  platform::FakeClock clock{platform::SysTime(std::chrono::seconds(1'790'000'000))};
  platform::ScopedClock scoped{&clock};
  fakes::FakeReports reports;
  std::map<std::string, std::string> bodies;
  int slow = 0;
  std::vector<std::string> log;
  core::LogFn log_fn = [this](const std::string& l) { log.push_back(l); };
  ingest::ReportClient client{reports.base(), "A1VC38T7YXB528",
                              [] { return core::HttpHeaders{{"x-amz-access-token", "t"}}; }, log_fn, &clock};
};

TEST_F(LedgerFetch, FetchableDaysEndTwoDaysBackAndReach540Days) {
  auto days = lg::pending_days(con, "2026-10-01");
  ASSERT_FALSE(days.empty());
  // Two days before 2026-10-01 is 09-29, so the take day 09-30 is still too recent and August's is
  // the newest. One day later it qualifies.
  EXPECT_EQ(days.front(), "2026-08-31");
  // 540 days before 2026-10-01 is 2025-04-09, so 2025-04-30 is inside the reach and 2025-03-31 is
  // not.
  EXPECT_EQ(days.back(), "2025-04-30");
  EXPECT_EQ(lg::pending_days(con, "2026-10-02").front(), "2026-09-30");
  // In a new database no day has a retry time yet, so all pending days are due.
  EXPECT_EQ(lg::due_days(con, "2026-10-01", at("2026-10-01T00:00:00Z")), days);
  // The request covers the Japan-time day.
  auto [start, end] = lg::bounds("2026-09-30");
  // Japan is nine hours ahead of UTC, so its midnight is 15:00Z on the day before.
  EXPECT_EQ(core::iso_utc(start), core::iso_utc(at("2026-09-29T15:00:00Z")));
  EXPECT_EQ(core::iso_utc(end), core::iso_utc(at("2026-09-30T14:59:59Z")));
}

TEST_F(LedgerFetch, StoresTheDayAndItsNotes) {
  // This snapshot is what links FNSKU X2 to SKU B for the line that comes without a SKU.
  con.exec("INSERT INTO inventory_snapshot (taken_at_utc, seller_sku, fnsku) VALUES ('2026-10-01T00:00:00Z', 'B', 'X2')");
  bodies["2026-08-31"] = fakes::ledger_body({{"2026-08-31", "A", "X1", "SELLABLE", "5", "2"},
                                             {"2026-08-31", "", "X2", "WEIRD", "1", "0"},
                                             {"2026-08-31", "", "X9", "SELLABLE", "1", "0"},
                                             {"2026-08-31", "Z", "X4", "SELLABLE", "0", "0"}});
  auto d = lg::fetch_day(con, client, "2026-08-31", log_fn, at("2026-10-01T00:00:00Z"));
  EXPECT_EQ(d.status, "ok");
  // A, B and FNSKU:X9; Z has no stock of any kind and gets no row.
  EXPECT_EQ(d.rows, 3);
  // 5 sellable and 2 in transit for A, plus 1 each for B and FNSKU:X9, makes 9.
  EXPECT_EQ(d.message, "2026-08-31 9個");
  EXPECT_EQ(status("2026-08-31"), "ok");
  EXPECT_EQ(status("2026-08-31", "ledger_note"), "知らない区分 1行（販売不可に数えました）／SKU の分からない行 1行");
  // The unknown kind WEIRD counts as unsellable, and ledger_qty adds that to its sum.
  EXPECT_EQ(lg::ledger_qty(con, "2026-08-31", "B"), 1);
  EXPECT_EQ(lg::ledger_qty(con, "2026-08-31", "FNSKU:X9"), 1);
  EXPECT_FALSE(lg::first_time(con));
  const auto seen = reports.requests(ReportRoute::create);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find("aggregatedByTimePeriod"), std::string::npos);

  // A report of other days only fails; a header alone is stored as no stock unless the captured
  // snapshot of the day holds stock.
  bodies["2026-07-31"] = fakes::ledger_body({{"2026-07-30", "A", "X1", "SELLABLE", "5", "0"}});
  auto other = lg::fetch_day(con, client, "2026-07-31", log_fn, at("2026-10-01T00:00:00Z"));
  EXPECT_EQ(other.message, "その日の行なし");
  EXPECT_EQ(status("2026-07-31", "ledger_note"), "その日の行がありません（本文の日付：2026-07-30）");
  bodies["2026-06-30"] = fakes::ledger_body({});
  bodies["2026-05-31"] = fakes::ledger_body({});
  // With 2 units of A captured on that day, an empty ledger contradicts the snapshot and is
  // refused; 2026-06-30 has no such snapshot and is accepted.
  con.exec("INSERT INTO stock_snap (take_day, seller_sku, fulfillable) VALUES ('2026-05-31', 'A', 2)");
  EXPECT_EQ(lg::fetch_day(con, client, "2026-06-30", log_fn, at("2026-10-01T00:00:00Z")).status, "ok");
  auto held = lg::fetch_day(con, client, "2026-05-31", log_fn, at("2026-10-01T00:00:00Z"));
  EXPECT_EQ(held.status, "error");
  EXPECT_EQ(held.message, "0個（在庫あり）");
}

TEST_F(LedgerFetch, FailuresRetryLaterAndGiveUpAtTheSixth) {
  const std::string day = "2026-08-31";
  core::Instant now = at("2026-10-01T00:00:00Z");
  const int hours[] = {1, 6, 24, 24, 24};
  // `now` stays the same in all six turns: fetch_day tries even before next_try_at, since holding
  // a day back until then is the job of due_days.
  for (int i = 0; i < 6; ++i) {
    auto d = lg::fetch_day(con, client, day, log_fn, now);
    EXPECT_EQ(d.message, "FATAL");
    EXPECT_EQ(status(day, "tries"), std::to_string(i + 1));
    if (i < 5) {
      EXPECT_EQ(d.status, "error");
      EXPECT_EQ(status(day, "next_try_at"), core::iso_utc(now + std::chrono::hours(hours[i])));
      EXPECT_EQ(status(day, "ledger_note"), "レポートが FATAL で返りました");
    } else {
      EXPECT_EQ(d.status, "gave_up");
      // After the sixth failure no retry time is left, and the day drops out of the pending days
      // until refetch.
      EXPECT_EQ(status(day, "next_try_at"), "");
    }
  }
  auto pending = lg::pending_days(con, "2026-10-01");
  EXPECT_EQ(std::find(pending.begin(), pending.end(), day), pending.end());
  lg::refetch(con, day);
  // Due at the same `now`, so refetch lifts the give-up without any delay and starts the count of
  // tries again at 0.
  EXPECT_EQ(lg::due_days(con, "2026-10-01", now).front(), day);
  EXPECT_EQ(status(day, "tries"), "0");
}

// Only a take day is marked for a new fetch: the month's take day under the closing day in force,
// or a spot day. Any other day is refused without a row.
TEST_F(LedgerFetch, RefetchTakesOnlyTakeDays) {
  con.exec("INSERT INTO stock_take (take_day, spot, updated_at) VALUES ('2026-08-12', 1, 'x')");
  // Closing day "0" means the last day of the month and "20" the 20th, so the same date can pass
  // under one and fail under the other. 2026-8-31 is refused for its missing zero. The cases share
  // one database, so a refused day must not be one that an earlier case has marked.
  const struct {
    const char* close_day;
    const char* day;
    bool taken;
  } cases[] = {
      {"0", "2026-08-31", true},  {"0", "2026-02-28", true},  {"0", "2026-08-12", true},
      {"0", "2026-08-30", false}, {"0", "2026-09-01", false}, {"20", "2026-08-20", true},
      {"20", "2026-07-31", false}, {"0", "2026-8-31", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.close_day) + " " + c.day);
    store::set_setting(con, "acct_close_day", c.close_day);
    EXPECT_EQ(lg::is_take_day(con, c.day), c.taken);
    if (c.taken) {
      lg::refetch(con, c.day);
      EXPECT_EQ(status(c.day), "pending");
    } else {
      EXPECT_THROW(lg::refetch(con, c.day), core::UserError);
      EXPECT_EQ(status(c.day), "(no row)");
    }
  }
}

TEST_F(LedgerFetch, ASlowReportIsWaitedForByTheNextRunWithin24Hours) {
  const std::string day = "2026-08-31";
  bodies[day] = fakes::ledger_body({{day, "A", "X1", "SELLABLE", "5", "0"}});
  // Far more polls than fit in one wait, so fetch_day gives up waiting but keeps the report id.
  slow = 1000;
  const core::Instant now = at("2026-10-01T00:00:00Z");
  EXPECT_EQ(lg::fetch_day(con, client, day, log_fn, now).status, "waiting");
  const std::string id = status(day, "ledger_report");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(status(day), "pending");
  EXPECT_EQ(lg::fetch_day(con, client, day, log_fn, now + std::chrono::hours(23)).status, "waiting");
  EXPECT_EQ(reports.count(ReportRoute::create), 1u);
  EXPECT_EQ(status(day, "ledger_report"), id);
  // Applies to reports created from here on; the first one keeps its long wait.
  slow = 0;
  // 25 hours after the first request the stored id is too old and a second report is created. The
  // wait at 23 hours did not renew its age.
  EXPECT_EQ(lg::fetch_day(con, client, day, log_fn, now + std::chrono::hours(25)).status, "ok");
  EXPECT_EQ(reports.count(ReportRoute::create), 2u);
}

TEST_F(LedgerFetch, RunsStopAtTheSecondFailureAndAtCongestion) {
  auto r = run("2026-10-01T00:00:00Z", "2026-10-01");  // every report FATAL
  EXPECT_EQ(r.errors, (std::vector<std::string>{"2026-08-31：FATAL", "2026-07-31：FATAL"}));
  EXPECT_EQ(r.message, "取れませんでした 2026-08-31：FATAL・2026-07-31：FATAL／続けて失敗したので、この回はここで止めました（残りは次の回に）");

  reports.script(ReportRoute::create, 429, R"({"errors":[{"code":"QuotaExceeded"}]})");
  // The two failed days have a retry time one hour ahead, so at the same `now` the newest due day
  // is 2026-06-30.
  r = run("2026-10-01T00:00:00Z", "2026-10-01");
  EXPECT_EQ(r.busy, (std::vector<std::string>{"2026-06-30"}));
  EXPECT_EQ(*lg::quota_until(con), at("2026-10-01T00:10:00Z"));
  // Congestion is not the day's fault and uses up none of its tries.
  EXPECT_EQ(status("2026-06-30", "tries"), "0");
  EXPECT_EQ(status("2026-06-30", "next_try_at"), core::iso_utc(at("2026-10-01T00:10:00Z")));
  // Within the back-off no request is made.
  const auto creates = reports.count(ReportRoute::create);
  r = run("2026-10-01T00:05:00Z", "2026-10-01");
  EXPECT_EQ(reports.count(ReportRoute::create), creates);
  // 00:10Z is 9:10 in Japan time.
  EXPECT_NE(r.message.find("9時10分ごろ再開"), std::string::npos) << r.message;
  reports.script(ReportRoute::create, 429, R"({"errors":[{"code":"QuotaExceeded"}]})");
  run("2026-10-01T00:11:00Z", "2026-10-01");
  // The second congestion in a row waits 20 minutes instead of 10: 00:11 plus 20 is 00:31.
  EXPECT_EQ(*lg::quota_until(con), at("2026-10-01T00:31:00Z"));
  // A fetched day clears it.
  bodies["2026-05-31"] = fakes::ledger_body({});
  // By 01:00 the newer days would be due again and their two failures would end the run before it
  // reached 2026-05-31.
  for (const char* d : {"2026-08-31", "2026-07-31", "2026-06-30"}) con.exec(std::string("UPDATE stock_take SET ledger_status = 'ok' WHERE take_day = '") + d + "'");
  r = run("2026-10-01T01:00:00Z", "2026-10-01");
  // The older days have no body and fail, so the run stops after this one success; that is why
  // only the first part of the message is compared.
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.message.substr(0, r.message.find("／")), "取りました 2026-05-31 0個");
  EXPECT_FALSE(lg::quota_until(con));
}

TEST_F(LedgerFetch, ARunStartsNoDayAfterItsBudgetEvenWhenOnlyWaiting) {
  slow = 100000;
  // Every day gets a body, so no failure can end the run before its budget does.
  for (const auto& d : lg::pending_days(con, "2026-10-01")) bodies[d] = fakes::ledger_body({});
  auto r = run("2026-10-01T00:00:00Z", "2026-10-01");
  EXPECT_EQ(r.done, 0);
  EXPECT_EQ(r.waiting.size(), 2u);  // 300 s each: no third day after 600 s
  // The 17 month ends from 2025-04-30 to 2026-08-31; the two being waited for still count as left.
  EXPECT_EQ(r.left, 17);
  EXPECT_EQ(r.message, "用意待ち 2026-08-31・2026-07-31");

  // Within 24 hours the same slow reports are waited for again and hold the run at its budget.
  slow = 0;
  r = run("2026-10-01T00:30:00Z", "2026-10-01");
  EXPECT_EQ(r.waiting.size(), 2u);
  EXPECT_EQ(reports.count(ReportRoute::create), 2u);
  // A day later new reports are asked for.
  r = run("2026-10-02T01:00:00Z", "2026-10-01");
  EXPECT_EQ(r.done, 17);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(run("2026-10-02T02:00:00Z", "2026-10-01").message, "取る棚卸日はありません");
}

}  // namespace
