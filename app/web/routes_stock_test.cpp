// The stock take routes over real HTTP on a temporary profile: year and day refusals, two windows
// writing the same own-stock cell, adjustments and spot days.
#include "app/web/routes_stock.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/core/timez.hpp"
#include "app/shell/runlock.hpp"
#include "app/web/routes_testing.hpp"
#include "tests/support/ingest_lock.hpp"

namespace {

using nlohmann::json;

// Each case reaches a different check, and the stored rows must stay untouched by all of them.
TEST(StockRoutes, RefusalsAnswer400WithTheirSentence) {
  webtest::App app;
  // The ledger's count of 10 for SKU A is what the adjustment to 10 below is refused against. The
  // case with SKU 5 sends a number, which the route reads as empty text.
  app.con().exec("INSERT INTO stock_take (take_day, ledger_status, updated_at) VALUES ('2026-07-31', 'ok', 'x');"
                 "INSERT INTO stock_ledger (take_day, seller_sku, sellable) VALUES ('2026-07-31', 'A', 10)");
  struct Case {
    std::string method, path, body, detail;
  } cases[] = {
      {"GET", "/api/acct/stock/days?year=1999", "", "年が正しくありません"},
      {"GET", "/api/acct/stock/days?year=2101", "", "年が正しくありません"},
      {"GET", "/api/acct/ledger_stock?year=1999", "", "年が正しくありません"},
      {"GET", "/api/acct/stock?day=2026-13-01", "", "棚卸日が正しくありません"},
      {"POST", "/api/acct/stock/own", R"({"day": "2026-13-01", "sku": "A", "qty": 1, "was": 0})", "棚卸日が正しくありません"},
      {"POST", "/api/acct/stock/own", R"({"day": "2026-07-31", "sku": "A", "qty": 1.5, "was": 0})",
       "自社在庫の数は0以上の整数で入れてください"},
      {"POST", "/api/acct/stock/fix", R"({"day": "2026-07-31", "sku": "A", "fba_qty": 10, "reason": "r"})",
       "AmazonのFBA在庫と同じです（10）。直す必要はありません"},
      {"POST", "/api/acct/stock/fix", R"({"day": "2026-07-31", "sku": 5, "fba_qty": 9, "reason": "r"})",
       "SKUが正しくありません"},
      {"POST", "/api/acct/stock/spot", R"({"day": "2026-07-31"})",
       "その日は毎月の棚卸日です（決算日と同じ日）。棚卸日の欄から選べます"},
      {"POST", "/api/acct/stock/fix/clear", R"({"sku": "A", "day": "x"})", "棚卸日が正しくありません"},
  };
  for (const auto& c : cases) {
    auto a = c.method == "GET" ? app.get(c.path) : app.post(c.path, c.body);
    EXPECT_EQ(a.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(app.json_of(a), (json{{"detail", c.detail}})) << c.path << " " << c.body;
  }
  // A year that is no number fails in `c.check()` before the range is looked at, hence 422 and not
  // 400.
  EXPECT_EQ(app.get("/api/acct/stock/days?year=abc").status, 422);
  auto con = app.con();
  // Both counts are added in one query: a sum of 0 shows that no refused post left a row in either
  // table.
  SQLite::Statement n(con, "SELECT (SELECT COUNT(*) FROM stock_own) + (SELECT COUNT(*) FROM stock_fix)");
  ASSERT_TRUE(n.executeStep());
  EXPECT_EQ(n.getColumn(0).getInt(), 0);
}

// Both windows opened the sheet when the count was 0; the first to save wins and the second must
// learn the current count.
TEST(StockRoutes, TwoWindowsSavingOwnStock) {
  webtest::App app;
  app.con().exec("INSERT INTO sku (product_id, seller_sku) VALUES (9997, 'A')");
  auto first = app.post("/api/acct/stock/own", R"({"day": "2026-07-31T09:00", "sku": "A", "qty": 5, "was": 0})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(app.json_of(first), (json{{"day", "2026-07-31"}, {"sku", "A"}, {"qty", 5}}));
  // Still sends `was` 0 although 5 is stored by now, so the write of 7 is refused.
  auto second = app.post("/api/acct/stock/own", R"({"day": "2026-07-31", "sku": "A", "qty": 7, "was": 0})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(app.json_of(second)["detail"],
            "自社在庫の数が、画面を開いたあとで変わっていました（いまは 5）。表を読み直しました");
  // The sheet must show 5, which proves the refused 7 was not written.
  auto sheet = app.json_of(app.get("/api/acct/stock?day=2026-07-31"));
  EXPECT_EQ(sheet["rows"][0]["own"], 5);
  EXPECT_EQ(sheet["totals"]["qty"], 5);
  // Own stock alone on a day whose ledger is not fetched gives the expense breakdown nothing.
  EXPECT_EQ(app.json_of(app.get("/api/acct/ledger_stock?year=2026")), (json{{"year", 2026}, {"stock", json::object()}}));
  auto days = app.json_of(app.get("/api/acct/stock/days?year=2026"));
  // Index 6 is July, the seventh month of a year that starts in January here.
  EXPECT_EQ(days["days"][6]["day"], "2026-07-31");
  EXPECT_EQ(days["days"][6]["own_n"], 1);
}

TEST(StockRoutes, AdjustmentsAndSpotDays) {
  webtest::App app;
  // Sellable 8 and transit 2 together make the ledger count of 10 that the adjustment reports as
  // `ledger_was`.
  app.con().exec("INSERT INTO stock_take (take_day, ledger_status, updated_at) VALUES ('2026-07-31', 'ok', 'x');"
                 "INSERT INTO stock_ledger (take_day, seller_sku, sellable, transit) VALUES ('2026-07-31', 'A', 8, 2)");
  // The quantity is sent as the text "9" and must come back as the number 9.
  auto fix = app.post("/api/acct/stock/fix", R"({"day": "2026-07-31", "sku": "A", "fba_qty": "9", "reason": "数え直し"})");
  ASSERT_EQ(fix.status, 200) << fix.body;
  EXPECT_EQ(app.json_of(fix), (json{{"sku", "A"}, {"fba_qty", 9}, {"ledger_was", 10}, {"from_day", "2026-07-31"}}));
  // Clearing at the end of August removes the step set from the end of July, as it is still in
  // force then. The second clear, without a day, finds nothing left and answers false rather than
  // an error.
  auto clear = app.post("/api/acct/stock/fix/clear", R"({"sku": "A", "day": "2026-08-31"})");
  EXPECT_EQ(app.json_of(clear), (json{{"removed", true}}));
  EXPECT_EQ(app.json_of(app.post("/api/acct/stock/fix/clear", R"({"sku": "A"})")), (json{{"removed", false}}));

  // Removing a spot day that was never added is no error, even on a monthly take day, which adding
  // would refuse.
  EXPECT_EQ(app.json_of(app.post("/api/acct/stock/spot", R"({"day": "2026-07-31", "remove": true})")),
            (json{{"removed", false}}));
  // A day a few days back that is no month end (the monthly take day under the default setting).
  auto day = core::now_utc() - std::chrono::days(3);
  // A day is a month end when the next one is the 1st: 07-31 is followed by 08-01, so 07-30 is
  // used instead. One step back is always enough.
  if (core::to_biz_date(day + std::chrono::days(1)).substr(8) == "01") day -= std::chrono::days(1);
  const std::string spot = core::to_biz_date(day);
  auto add = app.post("/api/acct/stock/spot", R"({"day": ")" + spot + R"("})");
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(app.json_of(add), (json{{"day", spot}, {"added", true}}));
  EXPECT_EQ(app.json_of(app.post("/api/acct/stock/spot", R"({"day": ")" + spot + R"(", "remove": true})")),
            (json{{"removed", true}}));
}

// Days are counted back from the current business date, because the route measures its limits from
// today. The refusals by age come first, then the day that is no take day, the accepted day and
// finally the plan.
TEST(StockRoutes, RefetchChecksInOrder) {
  webtest::App app;
  auto back = [&](int n) { return core::to_biz_date(core::now_utc() - std::chrono::days(n)); };
  auto body = [](const std::string& day) { return R"({"day": ")" + day + R"("})"; };
  struct Case {
    std::string body, detail;
  } cases[] = {
      {body(back(1)), "FBA在庫は棚卸日の2日後から取れます"},
      {body(back(542)), "FBA在庫は18か月より前を取れません"},
      {R"({"day": "2026-02-30"})", "棚卸日が正しくありません"},
  };
  for (const auto& c : cases) {
    auto a = app.post("/api/acct/stock/refetch", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(app.json_of(a)["detail"], c.detail) << c.body;
  }
  // The newest month end (the monthly take day under the default setting) two days back or more,
  // and a day beside it that is no take day.
  int n = 2;
  while (core::to_biz_date(core::now_utc() - std::chrono::days(n - 1)).substr(8) != "01") ++n;
  // The search starts at 2 to clear the lag. On 2026-08-10 it stops at n = 10, since 9 days back
  // is 08-01, and `take` is 07-31.
  const std::string take = back(n);
  // One day before the take day, 07-30 in that example, is old enough for the lag, so the refusal
  // comes from its not being a take day.
  auto other = app.post("/api/acct/stock/refetch", body(back(n + 1)));
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(app.json_of(other)["detail"],
            back(n + 1) + " は棚卸日ではありません（毎月の棚卸日か、足した棚卸日だけ取り直せます）");
  auto ok = app.post("/api/acct/stock/refetch", body(take));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(app.json_of(ok), (json{{"day", take}}));
  auto con = app.con();
  // The table starts empty, so the single row must be the accepted day, marked as pending for the
  // next fetch.
  SQLite::Statement q(con, "SELECT take_day, ledger_status FROM stock_take");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), take);
  EXPECT_EQ(q.getColumn(1).getString(), "pending");
  EXPECT_FALSE(q.executeStep()) << "no row for the refused day";

  // Under this plan even an unreadable day gets the plan's sentence, which shows that the plan is
  // checked before the day.
  app.plan("file", "api");
  auto file = app.post("/api/acct/stock/refetch", R"({"day": "bad"})");
  EXPECT_EQ(app.json_of(file)["detail"], "ファイルのプランではFBA在庫を取りません");
}

// The plan and the day would each be refused with 400 on their own; a 409 shows that the running
// ingest is checked before both.
TEST(StockRoutes, RefetchWhileAnotherProcessIngestsAnswers409First) {
  webtest::App app;
  app.plan("file", "api");
  bool held = false;
  auto other = sorimo_test::hold_ingest_lock(&held);
  // Without the lock held, the request would meet the plan's refusal instead, so the test stops
  // here.
  ASSERT_TRUE(held);
  auto a = app.post("/api/acct/stock/refetch", R"({"day": "bad"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(app.json_of(a)["detail"], "いま取り込みが動いています。終わってからもう一度お試しください。");
}

}  // namespace
