/*
 * Checks the intake and computation steps at two levels. One table test feeds fixed counts and
 * warnings into the functions that word a step's result and compares status and message. The
 * remaining tests run whole steps on a temporary profile, with a fake clock, a real SQLite
 * database and, where a step would call out, a local fake for the SP-API host. The fixture
 * prepares that world, and each test then seeds rows or settings, builds a context, runs a step,
 * and reads back the result, the log lines and the stored markers. Order matters within a test,
 * since later runs start from the state earlier ones left.
 */
#include "app/runs/steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/core/http_client.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/intake.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/clock.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "tests/fakes/fake_finances.hpp"
#include "tests/fakes/fake_reports.hpp"
#include "tests/support/test_env.hpp"

namespace {

using runs::StepResult;

// Pure formatting checks that need no profile or database. In the file cases the leading numbers
// are found, read, put off, failed and passed over: {4, 1, 1, 0, 2} gives 4件 with 読み込み 1, あとで 1
// and 見送り 2, and the zero failure count leaves no trace in the text. A failure or a warning turns
// the status to warn, while putting off or passing over keeps it ok.
TEST(StepMessages, EachFetcherResultBecomesStatusAndMessage) {
  struct Case {
    const char* name;
    // Computed while the table is being built, so an exception from one of these functions ends
    // the test before the first comparison.
    StepResult got;
    StepResult want;
  } cases[] = {
      {"orders", runs::orders_result(120, 0), {"ok", "120件"}},
      {"orders with failed chunks", runs::orders_result(80, 2), {"warn", "80件 / 取れなかった区間 2"}},
      {"orders with lines short of a column", runs::orders_result(80, 0, 3), {"warn", "80件 / 列が足りない行 3"}},
      {"orders with both", runs::orders_result(80, 1, 3), {"warn", "80件 / 取れなかった区間 1 / 列が足りない行 3"}},
      {"ads", runs::_ads_msg(35, 0), {"ok", "35行"}},
      {"ads with failed windows", runs::_ads_msg(0, 1), {"warn", "0行 / 取れなかった区間 1"}},
      {"settlement", runs::settlement_result(14, 0, false), {"ok", "14件"}},
      {"settlement with skipped documents", runs::settlement_result(14, 2, false), {"warn", "14件 / 取れなかった明細 2本"}},
      {"settlement with warnings", runs::settlement_result(3, 0, true), {"warn", "3件"}},
      {"finances", runs::finances_result(3, 12345, false), {"ok", "3か月 12,345行"}},
      {"finances with warnings", runs::finances_result(1, 999, true), {"warn", "1か月 999行"}},
      {"catalog with nothing asked", runs::catalog_result(0, 0, 0), {"ok", "新しい商品なし"}},
      {"catalog", runs::catalog_result(5, 5, 0), {"ok", "5件"}},
      {"catalog with ASINs not found", runs::catalog_result(5, 3, 2), {"warn", "3件"}},
      {"promotions", runs::promotions_result(2, 3, std::nullopt), {"ok", "セール2件・クーポン3件"}},
      {"promotions without change", runs::promotions_result(0, 0, std::nullopt), {"ok", "変化なし"}},
      {"promotions whose rebuild warned", runs::promotions_result(1, 0, std::string("割り当てに失敗")),
       {"warn", "セール1件・クーポン0件 / 割り当てに失敗"}},
      {"fees with nothing asked", runs::fees_result(0, 0, 0), {"ok", "新しい価格なし"}},
      {"fees", runs::fees_result(40, 38, 0), {"ok", "38件"}},
      {"fees with failed lookups", runs::fees_result(40, 38, 2), {"warn", "38件"}},
      {"inventory", runs::inventory_result("8件", std::nullopt), {"ok", "8件"}},
      {"inventory whose capture failed", runs::inventory_result("8件", std::string("棚卸に写せませんでした")),
       {"warn", "8件／棚卸に写せませんでした"}},
      {"merchant stock", runs::mfn_stock_result("ok", "12件"), {"ok", "12件"}},
      {"merchant stock without listings", runs::mfn_stock_result("empty", "0件"), {"ok", "0件"}},
      {"merchant stock still being prepared", runs::mfn_stock_result("waiting", "準備中"), {"ok", "準備中"}},
      {"merchant stock failed", runs::mfn_stock_result("error", "失敗"), {"warn", "失敗"}},
      {"files none new", runs::files_result({}), {"ok", "新しいファイルなし"}},
      {"early computation", runs::compute_quick_result(1234), {"ok", "直近7日 1234件"}},
      {"final computation", runs::compute_result(12, std::nullopt, std::nullopt, std::nullopt), {"ok", "12件"}},
      {"final computation, the tax refresh's warning first",
       runs::compute_result(12, std::string("税"), std::string("切替"), std::string("セール")), {"warn", "12件 / 税"}},
      {"final computation, then the switch-over's",
       runs::compute_result(0, std::nullopt, std::string("切替"), std::string("セール")), {"warn", "0件 / 切替"}},
      {"final computation, then the deal fees'", runs::compute_result(0, std::nullopt, std::nullopt, std::string("セール")),
       {"warn", "0件 / セール"}},
      {"stock ledger", runs::stocktake_result("3日分 120行", false), {"ok", "3日分 120行"}},
      {"stock ledger with errors", runs::stocktake_result("1日分 40行", true), {"warn", "1日分 40行"}},
      {"files one read one failed", runs::files_result({2, 1, 0, 1, 0, false}),
       {"warn", "新しいファイル 2件（読み込み 1・失敗 1）"}},
      {"files every count", runs::files_result({4, 1, 1, 0, 2, false}),
       {"ok", "新しいファイル 4件（読み込み 1・あとで 1・見送り 2）"}},
      {"files found but nothing counted", runs::files_result({1, 0, 0, 0, 0, false}), {"ok", "新しいファイル 1件"}},
      {"files one taken with warnings", runs::files_result({2, 2, 0, 0, 0, false, 1}),
       {"warn", "新しいファイル 2件（読み込み 2・注意 1）"}},
      {"files tried again and taken with warnings", runs::files_result({0, 1, 0, 0, 0, false, 1}),
       {"warn", "新しいファイルなし（注意 1）"}},
      {"files folder refused", runs::files_result({0, 0, 0, 0, 0, true}),
       {"warn", std::string(ingest::intake::MAC_DENIED_MSG)}},
  };
  // The case name and the actual message are streamed because the table shares one assertion;
  // without them a failure would not tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name << ": " << c.got.message;
}

// Steps against the fake services over 127.0.0.1, in a profile with direct SP-API keys; the
// SP-API host is sent to the fake and a fixed access header stands in for the token cache.
class StepsAgainstFakes : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so the time zone, the temporary profile and the fake clock
  // are already in place when the keys are written and the database is opened.
  void SetUp() override {
    linking::SecretStore().update({{"LWA_CLIENT_ID", "cid"},
                                   {"LWA_CLIENT_SECRET", "secret"},
                                   {"SP_API_REFRESH_TOKEN", "refresh"},
                                   {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com"},
                                   {"SP_API_MARKETPLACE_ID", "A1VC38T7YXB528"}});
    // The connection is an optional because it must wait for the profile. The empty callback
    // discards whatever opening the database reports.
    con.emplace(store::open_db(std::nullopt, [](const std::string&) {}));
    // Built only after the temporary store above has written the keys, so this one starts from a
    // profile that already holds them.
    secrets = std::make_unique<linking::SecretStore>();
  }
  // A null day count leaves the range to the step, and partial marks a run made from a selection.
  // The log callback captures the fixture, so a context must not outlive the test that made it.
  runs::StepCtx ctx(std::optional<int> days, bool partial) {
    auto headers = [] { return core::HttpHeaders{{"x-amz-access-token", "token"}}; };
    // The same fixed header provider is passed for both provider arguments, so no token has to be
    // fetched before a request.
    return runs::StepCtx{*con,  *secrets, days, nullptr, partial, [this](const std::string& l) { log.push_back(l); },
                         clock, core::HeaderProvider(headers), core::HeaderProvider(headers)};
  }
  // Matches part of a line, so a test can look for a short phrase without repeating the full log
  // text.
  bool logged(std::string_view text) const {
    for (const auto& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Declaration order matters from here on: members are built from top to bottom and destroyed in
  // reverse. The connection and the secret store therefore go away before the clock, the profile
  // and the environment settings they were created under.
  sorimo_test::ScopedEnv tz_{"TZ", std::string("Asia/Tokyo")};
  sorimo_test::ScopedEnv no_auth_{"PELKARO_SP_AUTH", std::nullopt};
  sorimo_test::TempProfile profile_;
  // 03:00 UTC is noon in Tokyo, so the date is August 3rd in both zones and a test does not hinge
  // on a day boundary.
  platform::FakeClock clock{core::parse_iso("2026-08-03T03:00:00Z")->utc};
  // Holds the address of the clock above, so it has to be declared after it and is destroyed
  // before it.
  platform::ScopedClock scoped_{&clock};
  std::optional<SQLite::Database> con;
  std::unique_ptr<linking::SecretStore> secrets;
  std::vector<std::string> log;
};

// Three days back from August 3rd reaches about July 31st and leaves a gap after the July 20th
// mark. Moving the mark would lose that gap for later runs, so the step must fetch the orders and
// leave the mark alone.
TEST_F(StepsAgainstFakes, OrdersWithADayCountShortOfTheResumePointKeepTheRecord) {
  fakes::FakeReports reports;
  core::ScopedHostOverride to_fake("sellingpartnerapi-fe.amazon.com", reports.port());
  // The fake answers this report type with a document of one header line and one order line, which
  // is where the expected 1件 comes from.
  reports.on_type("GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL", [](const fakes::FakeCreate&) {
    fakes::FakeReportSpec s;
    s.document =
        "amazon-order-id\torder-item-id\tpurchase-date\tsku\tquantity\titem-price\tcurrency\n"
        "503-1\t1\t2026-08-01T10:00:00+09:00\tSKU-A\t1\t1980\tJPY\n";
    return s;
  });
  ingest::set_mark(*con, ingest::MARK_ORDER, std::string("2026-07-20T00:00:00+00:00"));
  auto c = ctx(3, false);
  EXPECT_EQ(runs::step_orders(c), (StepResult{"ok", "1件"}));
  EXPECT_TRUE(logged("  ※ 指定の3日では前回の続きまで届かないので、前回の続きの記録は動かしません"));
  // Compared as exact text, so even rewriting the same instant in another format would fail here.
  EXPECT_EQ(ingest::get_mark(*con, ingest::MARK_ORDER), "2026-07-20T00:00:00+00:00");

  // Reaching back past the resume point moves the record to the end of the range.
  log.clear();
  // Twenty days back from August 3rd is July 14th, before the July 20th mark, so there is no gap
  // and the mark may advance.
  auto wider = ctx(20, false);
  EXPECT_EQ(runs::step_orders(wider).status, "ok");
  EXPECT_FALSE(logged("前回の続きの記録は動かしません"));
  EXPECT_NE(ingest::get_mark(*con, ingest::MARK_ORDER), "2026-07-20T00:00:00+00:00");
}

// Both runs see the same stored July row; the only difference between the two contexts is the
// partial flag.
TEST_F(StepsAgainstFakes, FinancesNotDueAsksNothingInAFullRunOnly) {
  fakes::FakeFinances finances;
  core::ScopedHostOverride to_fake("sellingpartnerapi-fe.amazon.com", finances.port());
  // July was fetched before its due day (August 4th): a full run on August 3rd waits.
  SQLite::Statement st(*con,
                       "INSERT INTO raw_report (source, report_type, period_start, period_end, fetched_at, "
                       "content_sha256, row_count, note) VALUES ('fin', 'Transactions', '2026-07-01', '2026-07', "
                       "'2026-08-02T03:00:00+00:00', 'x', 0, 'listTransactions 1件')");
  // The fetch time in this row, August 2nd, lies before the due day, so July counts as fetched but
  // not as final.
  st.exec();
  auto full = ctx(std::nullopt, false);
  EXPECT_EQ(runs::step_finances(full),
            (StepResult{"ok", "見送り（前月（7月）はまだ出そろっていません。8/4 以降に取ります）"}));
  // The fake records what it receives, so an empty list proves the step stopped before any request
  // and did not merely word its result that way.
  EXPECT_TRUE(finances.requests().empty());

  auto selected = ctx(std::nullopt, true);
  auto r = runs::step_finances(selected);
  EXPECT_FALSE(finances.requests().empty()) << "a run with a selection always fetches";
  // Only the unit is checked, because the number of months and rows is not what this test is
  // about.
  EXPECT_NE(r.message.find("か月"), std::string::npos) << r.message;
}

TEST_F(StepsAgainstFakes, CatalogAndFeesWithNothingNewAskNothing) {
  // Sends the host to a port picked as free instead of to a fake, so an unexpected lookup would
  // find no prepared answer.
  core::ScopedHostOverride nowhere("sellingpartnerapi-fe.amazon.com", sorimo_test::free_port_now());
  auto c = ctx(std::nullopt, false);
  EXPECT_EQ(runs::step_catalog(c), (StepResult{"ok", "新しい商品なし"}));
  EXPECT_EQ(runs::step_fees(c), (StepResult{"ok", "新しい価格なし"}));
}

// Walks through three states in order: no plan saved, a plan that takes SP data from files, and a
// settings table that cannot be read. The first and the last must both fall back to the API.
TEST_F(StepsAgainstFakes, PlanReaderCountsFailuresAsApi) {
  EXPECT_TRUE(runs::_sp_is_api(*con));
  store::set_setting(*con, "plan", std::string(R"({"sp":"file","ads":"api"})"));
  EXPECT_FALSE(runs::_sp_is_api(*con));
  con->exec("DROP TABLE app_setting");
  EXPECT_TRUE(runs::_sp_is_api(*con));
}

}  // namespace

// The early computation works on the computer's last seven days and today: a sale of today and
// one of eight days ago, only today's is computed.
TEST_F(StepsAgainstFakes, EarlyComputationCoversTheLastSevenDaysAndToday) {
  // Seven days before August 3rd is July 27th, so the sale of July 26th lies just one day outside
  // the range.
  con->exec("INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, item_price, "
            "item_tax, order_status, fulfillment_channel, marketplace_id) VALUES "
            "('503-1', '1', 'SKU-A', '2026-08-03', 1, 1980, 180, 'Shipped', 'Amazon', 'A1VC38T7YXB528'), "
            "('503-2', '1', 'SKU-A', '2026-07-26', 1, 1980, 180, 'Shipped', 'Amazon', 'A1VC38T7YXB528')");
  auto c = ctx(std::nullopt, false);
  const StepResult r = runs::step_compute_quick(c);
  EXPECT_EQ(r.status, "ok");
  // rfind with position 0 is a test for the beginning of the text; the count after it is left
  // open.
  EXPECT_EQ(r.message.rfind("直近7日 ", 0), 0u) << r.message;
  // Joining the distinct days into one text checks presence and absence at once: a metric for July
  // 26th would make the text longer than the single expected day.
  SQLite::Statement q(*con, "SELECT group_concat(DISTINCT biz_date) FROM daily_metric WHERE metric_id = 'gross_sales'");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "2026-08-03");
}

namespace {

// A small costed profile: one SKU with a cost from May and sales in May and at the start of
// August (today is 2026-08-03 on the computer).
void costed_profile(SQLite::Database& con) {
  // Parents are inserted before the rows that refer to them. The cost is valid from May 1st, so
  // both sales fall in the costed period, but only the August one is within the last 30 days.
  con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'せっけん');"
           "INSERT INTO sku (sku_id, product_id, seller_sku) VALUES (1, 1, 'SKU-A');"
           "INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, source, created_at) "
           "VALUES (1, '2026-05-01', 500, 'manual', '2026-05-01T00:00:00+00:00');"
           "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, item_price, "
           "item_tax, order_status, fulfillment_channel, marketplace_id) VALUES "
           "('503-1', '1', 'SKU-A', '2026-05-10', 1, 1980, 180, 'Shipped', 'Amazon', 'A1VC38T7YXB528'), "
           "('503-2', '1', 'SKU-A', '2026-08-01', 1, 1980, 180, 'Shipped', 'Amazon', 'A1VC38T7YXB528')");
}

// Lists the computed days in ascending order, joined by commas. COALESCE turns the NULL of an
// empty table into an empty text, so a run that computed nothing shows up as a plain mismatch.
std::string metric_days(SQLite::Database& con) {
  SQLite::Statement q(con, "SELECT COALESCE(group_concat(d, ','), '') FROM (SELECT DISTINCT biz_date AS d FROM "
                           "daily_metric WHERE metric_id = 'gross_sales' ORDER BY d)");
  // An aggregate without GROUP BY yields one row even on an empty table, so the result of the step
  // needs no check.
  q.executeStep();
  return q.getColumn(0).getString();
}

}  // namespace

// The rules' stamp renews the whole costed history once; a marked day widens one run and is
// consumed, unless another writer marked a day meanwhile.
TEST_F(StepsAgainstFakes, FinalComputationRenewsOnceAndConsumesTheMarkedDay) {
  costed_profile(*con);
  // Clears both markers, so the first run has to take the renewal path whatever a new database
  // holds.
  con->exec("DELETE FROM app_setting WHERE key IN ('fee_basis_v', 'fee_recalc_from')");
  auto c = ctx(std::nullopt, false);
  StepResult r = runs::step_compute(c);
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_TRUE(logged("  計算の決まりを変えたので、原価を登録した日から計算し直します"));
  // The literal must change together with the stamp the step writes.
  EXPECT_EQ(store::setting(*con, "fee_basis_v"), "2026-09-15");
  // May 10th is 85 days before August 3rd, so it appears only if the run really went back to the
  // start of the cost.
  EXPECT_EQ(metric_days(*con), "2026-05-10,2026-08-01");

  struct Case {
    const char* name;
    std::optional<std::string> marked;       // fee_recalc_from before the run
    std::optional<std::string> marked_during;  // written by another writer while computing
    std::string want_days;
    std::optional<std::string> want_marked;
  };
  const Case cases[] = {
      {"the ordinary 30 days", std::nullopt, std::nullopt, "2026-08-01", std::nullopt},
      {"a marked day widens the run and is consumed", "2026-05-10", std::nullopt, "2026-05-10,2026-08-01",
       std::nullopt},
      {"a day marked meanwhile survives", "2026-05-10", "2026-06-01", "2026-05-10,2026-08-01", "2026-06-01"},
  };
  // The cases share one context and the stamp left by the first run, so the renewal must not
  // happen again in this loop.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log.clear();
    // Removes earlier results; otherwise the May day from the previous run would hide a range that
    // is too short.
    con->exec("DELETE FROM daily_metric");
    store::set_setting_text(*con, "fee_recalc_from", k.marked);
    // The trigger rewrites the marker on the first metric the step inserts, so the change falls
    // between the step's reading of the marker and its attempt to consume it.
    if (k.marked_during)
      con->exec("CREATE TRIGGER mark_meanwhile AFTER INSERT ON daily_metric BEGIN UPDATE app_setting SET value = '" +
                *k.marked_during + "' WHERE key = 'fee_recalc_from'; END");
    r = runs::step_compute(c);
    // Dropped before the checks so that the next case starts without it; IF EXISTS covers the
    // cases that never created it.
    con->exec("DROP TRIGGER IF EXISTS mark_meanwhile");
    EXPECT_EQ(r.status, "ok") << r.message;
    EXPECT_FALSE(logged("計算の決まりを変えた"));
    EXPECT_EQ(metric_days(*con), k.want_days);
    EXPECT_EQ(store::setting(*con, "fee_recalc_from"), k.want_marked);
  }
}

// A failing tax-change refresh is the step's warning; a failing computation raises and leaves both
// markers for the next run.
TEST_F(StepsAgainstFakes, FinalComputationWarnsOrFailsWithoutMovingMarkers) {
  costed_profile(*con);
  con->exec("DELETE FROM app_setting WHERE key IN ('fee_basis_v', 'fee_recalc_from')");
  // Breaks only the tax refresh; the computation itself can still finish, so the result is a
  // warning and not an exception.
  con->exec("DROP TABLE tax_change");
  auto c = ctx(std::nullopt, false);
  const StepResult r = runs::step_compute(c);
  EXPECT_EQ(r.status, "warn");
  // Both searches must land on the same position, which means the warning follows directly after
  // the first 件 of the count.
  EXPECT_EQ(r.message.find("件 / 税率の変化を確かめられませんでした（"), r.message.find("件")) << r.message;
  EXPECT_TRUE(logged("  [警告] 税率の変化を確かめられませんでした"));

  // Puts both markers into a known state after the first run: no stamp, and a marked day waiting.
  con->exec("DELETE FROM app_setting WHERE key = 'fee_basis_v'");
  store::set_setting_text(*con, "fee_recalc_from", std::string("2026-05-10"));
  // Without its result table the computation cannot store anything, so the step has to throw.
  con->exec("DROP TABLE daily_metric");
  EXPECT_ANY_THROW(runs::step_compute(c));
  // A missing stamp and an unchanged day mean the next run still renews the history and still
  // covers the marked day.
  EXPECT_EQ(store::setting(*con, "fee_basis_v"), std::nullopt);
  EXPECT_EQ(store::setting(*con, "fee_recalc_from"), "2026-05-10");
}
