/*
 * Runs the advertising command lines from their arguments to their printed text, exit code and
 * job_run rows. A temporary profile holds the credentials, a fake clock fixes the day, and host
 * overrides lead Amazon's names to the local fake servers. After a command returns, the tests open
 * the profile's database anew to see what it left there.
 */
#include "app/ingest/ads_cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/store/db.hpp"
#include "app/core/http_client.hpp"
#include "app/link/secrets.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/ingest/ads.hpp"
#include "app/ingest/ads_brand.hpp"
#include "app/ingest/ads_invoices.hpp"
#include "app/ingest/ads_product.hpp"
#include "app/platform/clock.hpp"

#include "tests/fakes/fake_ads.hpp"
#include "tests/fakes/fake_lwa.hpp"
#include "tests/support/test_env.hpp"

namespace ingest {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono;

// The developer command lines against the fake seller's Advertising API, on a temporary profile
// with stored credentials, through Amazon's own host names.
class AdsCliTest : public ::testing::Test {
 protected:
  // The same client and refresh token are registered with the fake login server and stored in the
  // profile; if the two differed, no access token could be issued.
  void SetUp() override {
    lwa.add_client("ads-client", "ads-secret", fakes::LWA_FE_HOST);
    lwa.add_refresh_token("ads-refresh", "ads-client");
    ads.set_client_id("ads-client");
    ads.use_sample_data();
    linking::SecretStore().update({{"ADS_CLIENT_ID", "ads-client"},
                                {"ADS_CLIENT_SECRET", "ads-secret"},
                                {"ADS_REFRESH_TOKEN", "ads-refresh"},
                                {"ADS_API_ENDPOINT", "https://advertising-api-fe.amazon.com"},
                                {"ADS_PROFILE_ID", "1234567890"}});
  }
  std::string q(const std::string& sql) {
    auto con = store::open_db(std::nullopt, [](const std::string&) {});
    return store::testing::rows(con, sql);
  }

  // Noon UTC is 2026-06-15 in Japan as well as in UTC, so yesterday, the default last day, is
  // 2026-06-14.
  platform::FakeClock clock{platform::SysTime(sys_days(2026y / 6 / 15) + hours(12))};
  platform::ScopedClock scoped{&clock};
  sorimo_test::TempProfile profile;
  fakes::FakeLwa lwa;
  fakes::FakeAds ads;
  // Declared after the fakes because it needs their ports, and therefore also removed before they
  // shut down.
  core::ScopedHostOverride lwa_fe{fakes::LWA_FE_HOST, lwa.port()};
  core::ScopedHostOverride ads_host{"advertising-api-fe.amazon.com", ads.port()};
  sorimo_test::CaptureStdout out;
};

TEST_F(AdsCliTest, ReportCommandsWriteTheirJobRowsAndMoveNoCatchUpMark) {
  struct Case {
    std::string name;
    int (*run)(const std::vector<std::string>&);
    std::vector<std::string> args;
    std::string kind;
    std::string message;
    std::string header;
  };
  // --days counts back from the last day, so 10 gives 06-04 to 06-14, eleven dates: 88 rows at 8 a
  // day. --from and --to name both ends, ten dates and 80 rows. For the brand command, --days 4
  // gives five dates and 25 rows.
  const Case cases[] = {
      {"ads_product", ads_product::cli, {"--days", "10"}, "ingest_ads_product", "88行",
       "=== 広告費をSKU単位で取り込み 2026-06-04 〜 2026-06-14 ==="},
      {"ads", ads::cli, {"--from", "2026-06-01", "--to", "2026-06-10"}, "ingest_ads", "80行 / 失敗0区間",
       "=== 広告レポートの取り込み 2026-06-01 〜 2026-06-10 ==="},
      {"ads_brand", ads_brand::cli, {"--days", "4"}, "ingest_ads_brand", "25行 / SB,SD",
       "=== スポンサーブランド・ディスプレイの取り込み 2026-06-10 〜 2026-06-14 ==="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(c.args), 0) << c.name;
    EXPECT_EQ(q("SELECT status, message FROM job_run WHERE job_kind = '" + c.kind + "'"), "ok|" + c.message) << c.name;
    EXPECT_THAT(out.text(), HasSubstr(c.header));
  }
  // Developer runs must leave the catch-up marks alone, whatever range they fetched.
  EXPECT_EQ(q("SELECT count(*) FROM fetch_state"), "0");
  EXPECT_THAT(out.text(), HasSubstr("  登録されていないSKU: 8件"));
  EXPECT_THAT(out.text(), HasSubstr("  portfolio_map にないポートフォリオ名:\n    SP campaign 8\n    ブランドA"));
}

TEST_F(AdsCliTest, AStartBeforeRetentionIsRaisedWithTheLine) {
  // 95 days of retention include today, so the earliest day is 94 days before 2026-06-15, which is
  // 2026-03-13.
  EXPECT_EQ(ads_product::cli({"--days", "200"}), 0);
  EXPECT_THAT(out.text(), HasSubstr("  ※ 95日より前は取得できません。2026-03-13 から取ります"));
  EXPECT_EQ(ads.reports().front().start, "2026-03-13");
}

TEST_F(AdsCliTest, AFailedStepClosesItsJobAsAnError) {
  // Every access token is refused, so the first creation answers 401. run_job must close the row
  // with the error text and still pass the exception on.
  ads.set_token_check([](const std::string&) { return false; });
  EXPECT_THROW(ads_product::cli({"--days", "3"}), core::AdsAuthError);
  EXPECT_THAT(q("SELECT status, message FROM job_run"), HasSubstr("error|広告APIが 401 を返しました（レポートの作成）"));
}

TEST_F(AdsCliTest, InvoiceCommandPrintsTheLatestMonthsAndWritesNoJobRow) {
  EXPECT_EQ(ads_invoices::cli({"--months", "2"}), 0);
  EXPECT_THAT(out.text(), HasSubstr("=== 広告の請求書を取り込み ==="));
  EXPECT_THAT(out.text(), HasSubstr("  2026-06 "));
  EXPECT_THAT(out.text(), HasSubstr("円（税込）"));
  EXPECT_EQ(q("SELECT count(*) FROM job_run"), "0");
}

TEST_F(AdsCliTest, BadOptionsStopBeforeAnyRequest) {
  // The option parser itself refuses a word for --days and gives an exit code. It accepts any text
  // for --from, so the wrongly written date surfaces later as a UserError, still before a request
  // is sent.
  EXPECT_NE(ads::cli({"--days", "many"}), 0);
  EXPECT_THROW(ads::cli({"--from", "2026/06/01"}), core::UserError);
  EXPECT_EQ(ads.calls(), 0);
}

}  // namespace
}  // namespace ingest
