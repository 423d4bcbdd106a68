/*
 * Exercises the invoice intake against a fake ads service and a database, with the fixture
 * supplying the connection, the request headers, the log lines and a clock that only counts waits.
 * The first tests pin the pure day and month helpers and how the stored mark decides how many
 * months are read back. The rest run ingest end to end and then look at three things: the requests
 * the fake saw, the rows in ads_invoice, and whether the mark moved. The expected ranges follow
 * from a current day of 2026-06-15, so a default read starts on 20260301.
 */
#include "app/ingest/ads_invoices.hpp"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "app/core/errors.hpp"
#include "app/ingest/ads_testing.hpp"
#include "app/ingest/catchup.hpp"

namespace ingest::ads_invoices {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// Builds a paid invoice whose fields vary in form on purpose: toDate has dashes while the other
// days are compact, and one fee is a number while the other is text. The read test relies on both:
// the dashed day ends up as NULL, and the fees add up to 3 + 2.5 = 5.5.
json invoice(const std::string& id, const std::string& day, double amount, double tax) {
  return {{"id", id},
          {"status", "PAID_IN_FULL"},
          {"invoiceDate", day},
          {"fromDate", "20260501"},
          {"toDate", "2026-05-31"},
          {"amountDue", {{"amount", amount}, {"currencyCode", "JPY"}}},
          {"taxAmountDue", {{"amount", tax}, {"currencyCode", "JPY"}}},
          {"fees", json::array({{{"cost", {{"amount", 3}}}}, {{"cost", {{"amount", "2.5"}}}}})},
          {"adProductGroup", "SPONSORED_ADS"},
          {"countryCode", "JP"}};
}

struct AdsInvoiceTest : testing::AdsFixture {};

TEST(AdsInvoiceDays, CompactDaysAndMonths) {
  using testing::AdsFixture;
  EXPECT_EQ(ymd(AdsFixture::day(2026, 1, 20)), "20260120");
  EXPECT_EQ(iso("20260120"), "2026-01-20");
  // Covers wrong form (dashes, seven digits, a letter, empty) as well as eight digits that name no
  // real day: month 13, 30 February and month 0.
  for (const char* bad : {"2026-01-20", "2026012", "2026012x", "", "20261399", "20260230", "20260001"})
    EXPECT_EQ(iso(bad), std::nullopt) << bad;
  // 2028 is a leap year, so this day exists, while 30 February above does not.
  EXPECT_EQ(iso("20280229"), "2028-02-29");
  EXPECT_EQ(month_span("2024-02"), std::make_pair(std::string("20240201"), std::string("20240229")));
  // The current month is not counted: three whole months before January 2026 start on 1 October
  // 2025, and the range ends today.
  EXPECT_EQ(months_back(3, AdsFixture::day(2026, 1, 20)), std::make_pair(std::string("20251001"), std::string("20260120")));
  EXPECT_EQ(months_back(24, AdsFixture::day(2026, 1, 20)), std::make_pair(std::string("20240101"), std::string("20260120")));
}

TEST_F(AdsInvoiceTest, MonthsToReadBackFollowTheMark) {
  // The count is the month difference to the mark plus one, kept between 3 and 24. From June 2026,
  // a mark in January gives 5 + 1 = 6, one in June is raised to 3, and one in June 2023 would give
  // 37 and is cut to 24. An absent or unreadable mark gives 3.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 3}, {"2026-06-01", 3}, {"2026-01-31", 6}, {"2023-06-15", 24}, {"garbage", 3}, {"2026-04-10T00:00", 3},
  };
  for (const auto& [mark, want] : cases) {
    // Clears the mark of the previous case, so that the case without a mark really starts with
    // none.
    con.exec("DELETE FROM fetch_state");
    if (mark) ingest::set_mark(con, STATE_KEY, *mark);
    EXPECT_EQ(invoice_back(con, today()), want) << mark.value_or("-");
  }
}

TEST_F(AdsInvoiceTest, ReadsEveryPageAndLeavesOutUnissuedInvoices) {
  // Two invoices a page, although the request asks for 100, forces the cursor to be followed:
  // three pages in all.
  ads.set_invoice_page(2);
  ads.add_invoice(invoice("INV-1", "20260310", 5000, 500));
  ads.add_invoice(invoice("INV-2", "20260402", 1000, 100));
  ads.add_invoice(invoice("INV-3", "20260520", 2000, 200));
  // Has no invoice id, and the next one has only a blank id. These two make up the skipped count;
  // INV-OLD is counted neither as stored nor as skipped.
  ads.add_invoice({{"status", "ACCUMULATING"}, {"amountDue", {{"amount", 700}}}});
  ads.add_invoice(invoice(" ", "20260521", 1, 0));
  ads.add_invoice(invoice("INV-OLD", "20260228", 9, 0));  // before the range
  Result r = ingest(con, ads.base(), headers, log, std::nullopt, today());
  EXPECT_EQ(r.dfrom, "20260301");
  EXPECT_EQ(r.dto, "20260615");
  EXPECT_EQ(r.stored, 3);
  EXPECT_EQ(r.skipped, 2);
  auto pages = ads.seen("/invoices");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].query, "startDate=20260301&endDate=20260615&count=100");
  EXPECT_THAT(pages[1].query, ::testing::StartsWith("cursor="));
  // The cursor replaces the first query, so a later page must not repeat the range.
  EXPECT_THAT(pages[1].query, ::testing::Not(HasSubstr("startDate")));
  EXPECT_EQ(pages[1].accept, "application/json");
  // The third request carries the third token, which shows that headers are taken anew for each
  // page.
  EXPECT_EQ(pages[2].authorization, "Bearer tok-3");
  // The amount with tax is derived: 5000 + 500 = 5500.
  EXPECT_EQ(q("SELECT invoice_id, status, invoice_date, COALESCE(from_date, 'NULL'), COALESCE(to_date, 'NULL'), amount_ex, "
              "tax, amount_incl, currency, fees, product_group, country FROM ads_invoice WHERE invoice_id = 'INV-1'"),
            "INV-1|PAID_IN_FULL|2026-03-10|2026-05-01|NULL|5000.0|500.0|5500.0|JPY|5.5|SPONSORED_ADS|JP");
  EXPECT_EQ(lines.back(), "  請求書 3枚（20260301〜20260615） / 進行中を除いた 2件");
  EXPECT_EQ(catchup::last(con, STATE_KEY), today());
}

TEST_F(AdsInvoiceTest, AnInvoiceReadAgainIsReplacedWhole) {
  ads.add_invoice(invoice("INV-1", "20260610", 5000, 500));
  ingest(con, ads.base(), headers, log, std::nullopt, today());
  // Overwrites the fetch time with a value no run writes, so the last check can tell that the
  // second read renewed it.
  con.exec("UPDATE ads_invoice SET fetched_at = 'old'");
  fakes::FakeAds corrected;
  corrected.add_invoice(invoice("INV-1", "20260610", 4000, 400));
  ingest(con, corrected.base(), headers, log, std::nullopt, today());
  EXPECT_EQ(q("SELECT count(*), amount_incl, fetched_at <> 'old' FROM ads_invoice"), "1|4400.0|1");
}

TEST_F(AdsInvoiceTest, MonthTotalsAndTheMonthsInvoices) {
  // A month without invoices answers absent totals, which keeps "nothing read" apart from a total
  // of zero.
  MonthTotal none = month_total(con, "2026-05");
  EXPECT_EQ(none.n, 0);
  EXPECT_EQ(none.amount, std::nullopt);
  EXPECT_EQ(none.tax, std::nullopt);
  EXPECT_EQ(none.fetched_at, std::nullopt);
  ads.add_invoice(invoice("A", "20260503", 5000, 500));
  ads.add_invoice(invoice("B", "20260528", 1000, 100));
  ads.add_invoice(invoice("C", "20260601", 7, 0));
  ingest(con, ads.base(), headers, log, std::nullopt, today());
  MonthTotal may = month_total(con, "2026-05");
  EXPECT_EQ(may.n, 2);
  // The amount includes tax: 5500 + 1100 = 6600. Invoice C is dated 1 June and stays out.
  EXPECT_EQ(may.amount, 6600);
  EXPECT_EQ(may.amount_ex, 6000);
  EXPECT_EQ(may.tax, 600);
  EXPECT_TRUE(may.fetched_at);
  auto list = month_invoices(con, "2026-05");
  ASSERT_EQ(list.size(), 2u);
  // The list is newest first, so B of 28 May comes before A of 3 May.
  EXPECT_EQ(list[0].invoice_id, "B");
  EXPECT_EQ(list[1].invoice_id, "A");
}

TEST_F(AdsInvoiceTest, AShortRangeDoesNotMoveTheMark) {
  ingest::set_mark(con, STATE_KEY, "2026-03-20");  // needs 4 months
  // One month back starts at 1 May, which leaves part of the time since the mark of 20 March
  // unread. Moving the mark would hide that gap from the next run, so it stays.
  Result r = ingest(con, ads.base(), headers, log, 1, today());
  EXPECT_EQ(r.dfrom, "20260501");
  EXPECT_TRUE(logged("  ※ 前回からの間（4か月）を覆わない範囲なので、記録は進めません"));
  EXPECT_EQ(catchup::last(con, STATE_KEY), testing::AdsFixture::day(2026, 3, 20));
}

TEST_F(AdsInvoiceTest, BusyAnswersWaitTwentyTwentyFortyThenFail) {
  ads.add_invoice(invoice("A", "20260503", 5000, 500));
  // Four busy answers use up the first request and its three retries, so the read fails even
  // though an invoice is waiting.
  ads.script_route("invoices", {503, "Service Unavailable"}, 4);
  try {
    ingest(con, ads.base(), headers, log, std::nullopt, today());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "請求書を取れませんでした（HTTP 503） Service Unavailable");
  }
  EXPECT_EQ(elapsed(), 20 + 20 + 40);
  EXPECT_EQ(ads.seen("/invoices").size(), 4u);
  EXPECT_EQ(q("SELECT count(*) FROM ads_invoice"), "0");
  // Without a mark the next run falls back to its default range.
  EXPECT_EQ(catchup::last(con, STATE_KEY), std::nullopt);
  EXPECT_TRUE(logged("    混雑のため 20秒待ってまた聞きます（503）"));
}

TEST_F(AdsInvoiceTest, RetryAfterAndRecoveryOnTheSamePage) {
  ads.add_invoice(invoice("A", "20260503", 5000, 500));
  // The service's own Retry-After of 7 seconds takes the place of the usual 20, and the same page
  // is then read normally.
  ads.script_route("invoices", {429, "slow", {{"Retry-After", "7"}}});
  Result r = ingest(con, ads.base(), headers, log, std::nullopt, today());
  EXPECT_EQ(r.stored, 1);
  EXPECT_EQ(elapsed(), 7);
}

TEST_F(AdsInvoiceTest, PagesStopAtTheLimit) {
  ads.set_invoice_page(1);
  for (int i = 0; i < 30; ++i) ads.add_invoice(invoice("I" + std::to_string(i), "20260601", 100, 10));
  Result r = ingest(con, ads.base(), headers, log, std::nullopt, today());
  // With one invoice a page, 24 of the 30 are stored. A capped read still moves the mark to today.
  EXPECT_EQ(r.stored, MAX_PAGES);
  EXPECT_TRUE(logged("  ★24頁で打ち切りました（取れた分だけ入れます）"));
  EXPECT_EQ(catchup::last(con, STATE_KEY), today());
}

TEST_F(AdsInvoiceTest, AnImpossibleAmountFailsTheFetch) {
  auto bad = invoice("A", "20260503", 5000, 500);
  // Far above the largest double (about 1.8e308), so it cannot be read as a finite amount; the
  // whole fetch fails before a row is written.
  bad["amountDue"]["amount"] = "1e400";
  ads.add_invoice(bad);
  EXPECT_THROW(ingest(con, ads.base(), headers, log, std::nullopt, today()), core::UserError);
  EXPECT_EQ(q("SELECT count(*) FROM ads_invoice"), "0");
}

}  // namespace
}  // namespace ingest::ads_invoices
