// GET /api/sales/today over real HTTP on a temporary profile, against fake Login with Amazon and
// a fake Sales interface, on a virtual clock: the 60-second cache, the forced fetch, the
// unavailable answers and the error text.
#include "app/web/routes_sales.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/http_client.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/clock.hpp"
#include "app/web/routes_testing.hpp"
#include "app/web/sales_cache.hpp"
#include "tests/fakes/fake_lwa.hpp"
#include "tests/fakes/fake_spapi.hpp"

namespace {

using nlohmann::json;
using sorimo_test::ScopedEnv;
using namespace std::chrono_literals;

class SalesRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    web::_drop_sales_cache();
    lwa.add_client("sp-client", "sp-secret", fakes::LWA_GLOBAL_HOST);
    lwa.add_refresh_token("sp-refresh", "sp-client");
    sp.set_order_metrics(fakes::OrderMetrics{98000, 21, 30});
    linking::SecretStore().update({{"LWA_CLIENT_ID", "sp-client"},
                                {"LWA_CLIENT_SECRET", "sp-secret"},
                                {"SP_API_REFRESH_TOKEN", "sp-refresh"},
                                {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com"},
                                {"SP_API_MARKETPLACE_ID", "A1VC38T7YXB528"}});
  }
  void TearDown() override { web::_drop_sales_cache(); }

  json today(const std::string& query = "") { return app.json_of(app.get("/api/sales/today" + query)); }
  size_t calls() { return sp.metrics_queries().size(); }

  platform::FakeClock clock{platform::SysTime(std::chrono::seconds(1'780'160'400))};  // 2026-05-30T17:00:00Z
  platform::ScopedClock scoped{&clock};
  webtest::App app;
  ScopedEnv mode{"PELKARO_SP_AUTH", std::nullopt};
  ScopedEnv tz{"TZ", "UTC"};
  fakes::FakeLwa lwa;
  fakes::FakeSpApi sp;
  core::ScopedHostOverride lwa_host{fakes::LWA_GLOBAL_HOST, lwa.port()};
  core::ScopedHostOverride sp_host{"sellingpartnerapi-fe.amazon.com", sp.port()};
};

TEST_F(SalesRoute, AnswerIsKeptSixtySecondsUnlessForced) {
  const json figures{{"available", true}, {"sales", 98000.0}, {"orders", 21}, {"units", 30},
                     {"date", "2026-05-31"},  {"at", "02:00"}};  // Japan time on a machine in UTC
  EXPECT_EQ(today(), figures);
  EXPECT_EQ(calls(), 1u);
  sp.set_order_metrics(fakes::OrderMetrics{99000, 22, 31});
  clock.advance(59s);
  EXPECT_EQ(today(), figures);
  EXPECT_EQ(today("?force=0"), figures);
  EXPECT_EQ(calls(), 1u);

  clock.advance(1s);
  EXPECT_EQ(today()["sales"], 99000.0);
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(today("?force=1")["at"], "02:01");
  EXPECT_EQ(calls(), 3u);

  // A link, unlink or reset empties the cache: the next call fetches.
  web::_drop_sales_cache();
  today();
  EXPECT_EQ(calls(), 4u);
}

TEST_F(SalesRoute, FailuresAndMissingSourcesAnswerUnavailable) {
  const std::string body = std::string(R"({"errors":[{"code":"Unauthorized"}]})") + std::string(200, 'x');
  sp.script_metrics(403, body);
  json refused = today();
  // The whole text is cut to 160 characters: 21 of them before the body.
  EXPECT_EQ(refused, (json{{"available", false}, {"error", "売上の速報を取得できません (403): " + body.substr(0, 139)}}));
  EXPECT_EQ(today(), refused);  // cached like any answer
  EXPECT_EQ(calls(), 1u);

  // A 200 answer that cannot be read is a failure too, never a zero.
  const std::pair<std::string, std::string> unreadable[] = {
      {"<html>maintenance</html>", "<html>maintenance</html>"},
      {R"({"payload":[{"totalSales":{"amount":1e400}}]})", R"({"payload":[{"totalSales":{"amount":1e400}}]})"},
      {std::string(100000, '[') + std::string(100000, ']'), std::string(139, '[')},
  };
  for (const auto& [answer, shown] : unreadable) {
    sp.script_metrics(200, answer);
    EXPECT_EQ(today("?force=1"), (json{{"available", false}, {"error", "売上の速報を取得できません (200): " + shown}}))
        << shown;
  }
  EXPECT_EQ(calls(), 4u);

  app.plan("file", "api");
  EXPECT_EQ(today("?force=1"), (json{{"available", false}}));
  app.plan("api", "api");
  linking::SecretStore().delete_key("SP_API_REFRESH_TOKEN");
  EXPECT_EQ(today("?force=1"), (json{{"available", false}}));
  EXPECT_EQ(calls(), 4u);

  linking::SecretStore().set("SP_API_REFRESH_TOKEN", "unknown-token");
  json token = today("?force=1");
  EXPECT_EQ(token["available"], false);
  EXPECT_THAT(token["error"].get<std::string>(), testing::StartsWith("sp のトークン取得に失敗"));
}

TEST_F(SalesRoute, ForceMustBeANumber) { EXPECT_EQ(app.get("/api/sales/today?force=x").status, 422); }

}  // namespace
