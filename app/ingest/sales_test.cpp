// Today's sales against the fake Sales interface over 127.0.0.1: the Japan-time period, the
// reading of odd answers and the refusal text.
#include "app/ingest/sales.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_spapi.hpp"

namespace {

using ingest::TodaySales;

core::Instant at(const char* iso) { return core::parse_iso(iso)->utc; }

// 15:30Z is already the next day in Japan, while 14:59:59.900Z is still the same day and its
// fraction is dropped, not rounded up. At exactly 15:00Z the period is empty: both ends are
// midnight, here of the new year.
TEST(TodaySales, PeriodRunsFromJapanMidnightToNow) {
  struct Case {
    const char* now;
    const char* interval;
  } cases[] = {
      {"2026-05-30T15:30:00Z", "2026-05-31T00:00:00+09:00--2026-05-31T00:30:00+09:00"},
      {"2026-05-30T14:59:59.900Z", "2026-05-30T00:00:00+09:00--2026-05-30T23:59:59+09:00"},
      {"2026-12-31T15:00:00Z", "2027-01-01T00:00:00+09:00--2027-01-01T00:00:00+09:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ingest::interval_today(at(c.now)), c.interval) << c.now;
}

// Only the first payload element counts, so the orderCount of 99 in a second one is ignored. As
// text, " 4 " reads as 4 and "2.0" as 2, but "1,000" and the too large "1e400" give 0.
TEST(TodaySales, OddAnswersReadAsZeros) {
  struct Case {
    const char* body;
    TodaySales parsed;
  } cases[] = {
      {R"({"payload":[]})", {}},
      {R"({})", {}},
      {R"([1,2])", {}},
      {R"({"payload":[{"totalSales":{"amount":"12345.50","currencyCode":"JPY"},"orderCount":7,"unitCount":9}]})",
       {12345.5, 7, 9, ""}},
      {R"({"payload":[{"totalSales":{"amount":800},"unitCount":2},{"orderCount":99}]})", {800, 0, 2, ""}},
      {R"({"payload":[{"totalSales":"x","orderCount":"3"}]})", {0, 3, 0, ""}},  // counts as text read like the amount
      {R"({"payload":[{"totalSales":{"amount":"1,000"},"orderCount":"two","unitCount":" 4 "}]})", {0, 0, 4, ""}},
      {R"({"payload":[{"totalSales":{"amount":"1e400"},"orderCount":"2.0"}]})", {0, 2, 0, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ingest::_parse(nlohmann::json::parse(c.body)), c.parsed) << c.body;
}

TEST(TodaySales, FetchSendsTheDayQueryAndRaisesOnRefusal) {
  fakes::FakeSpApi sp;
  sp.set_order_metrics(fakes::OrderMetrics{45678, 12, 15});
  const core::HttpHeaders headers{{"x-amz-access-token", "Atza|t"}};
  // The endpoint ends in a slash here and has none in the calls below; both forms have to work.
  TodaySales s = ingest::fetch_today(sp.base() + "/", headers, "A1VC38T7YXB528", at("2026-05-30T15:30:00Z"));
  EXPECT_EQ(s, (TodaySales{45678, 12, 15, "2026-05-31"}));
  ASSERT_EQ(sp.metrics_queries().size(), 1u);
  EXPECT_EQ(sp.metrics_queries()[0],
            "marketplaceIds=A1VC38T7YXB528&interval=2026-05-31T00%3A00%3A00%2B09%3A00--2026-05-31T00%3A30%3A00%2B09%3A00"
            "&granularity=Day&granularityTimeZone=Asia%2FTokyo");

  // With no metrics set the figures are zeros, yet the date is still filled in, since it comes
  // from the given instant and not from the answer.
  sp.set_order_metrics(std::nullopt);
  EXPECT_EQ(ingest::fetch_today(sp.base(), headers, "A1VC38T7YXB528", at("2026-05-30T15:30:00Z")),
            (TodaySales{0, 0, 0, "2026-05-31"}));

  sp.script_metrics(403, std::string("{\"errors\":\"denied\n") + std::string(300, 'x'));
  try {
    ingest::fetch_today(sp.base(), headers, "A1VC38T7YXB528");
    FAIL();
  } catch (const ingest::SalesError& e) {
    // The body's first 18 characters end in the line break, shown as a blank, which leaves 142 of
    // the 300 x within the limit of 160.
    EXPECT_EQ(e.text(), "売上の速報を取得できません (403): {\"errors\":\"denied " + std::string(160 - 18, 'x'));
  }
}

}  // namespace
