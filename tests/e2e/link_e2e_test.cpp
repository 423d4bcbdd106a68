// A whole account link as a seller does it: the application's server on a port of the hand-off
// range, a fake relay and a fake SP-API; the page starts the link, a scripted browser walks the
// relay's pages through the loopback receiver, the page sees the seller linked, and the token
// cache then gets an SP-API access token through the relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/link/devicekey.hpp"
#include "app/core/http_client.hpp"
#include "app/link/linkflow.hpp"
#include "app/link/secrets.hpp"
#include "app/link/tokens.hpp"
#include "app/web/api.hpp"
#include "app/web/sales_cache.hpp"
#include "app/web/server.hpp"
#include "app/web/testing.hpp"
#include "tests/fakes/fake_browser.hpp"
#include "tests/fakes/fake_relay.hpp"
#include "tests/fakes/fake_spapi.hpp"
#include "tests/support/test_env.hpp"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// The server on the first free port of the range the relay may hand off to.
std::unique_ptr<web::Server> start_in_range(const web::ServerOptions& o, int& port) {
  for (int p = linking::LOOPBACK_PORT_FIRST; p <= linking::LOOPBACK_PORT_LAST; ++p) {
    auto s = std::make_unique<web::Server>(o);
    try {
      port = s->start(p);
      return s;
    } catch (const core::OsError&) {
    }
  }
  return nullptr;
}

TEST(E2eLink, SellerLinksFromThePageAndTokensFlowThroughTheRelay) {
  webtest::TempProfile profile;
  webtest::TempDir dir;
  fakes::FakeRelay relay;
  fakes::FakeSpApi sp;
  sp.set_store_name("見本の店");
  sorimo_test::ScopedEnv relay_url("PELKARO_RELAY_URL", relay.base());
  sorimo_test::ScopedEnv mode("PELKARO_SP_AUTH", "relay");
  core::ScopedHostOverride sp_host("sellingpartnerapi-fe.amazon.com", sp.port());

  web::ServerOptions o;
  o.static_dir = webtest::make_static(dir.path() / "static");
  int port = 0;
  auto server = start_in_range(o, port);
  ASSERT_TRUE(server) << "no free port in the hand-off range";
  const std::string token = webtest::token_header();
  auto api_get = [&](const std::string& path) { return json::parse(webtest::get(port, path, token).body); };

  // Figures of the unlinked state in the quick-sales cache.
  {
    std::lock_guard l(web::_SALES_LOCK());
    web::_SALES_CACHE() = {1'700'000'000, web::Json{{"units", 0}}};
  }

  json before = api_get("/api/link/status");
  EXPECT_FALSE(before["linked"]);
  EXPECT_TRUE(before["port_ok"]);

  // The page starts a link for a browser of the user's choosing, and gets the address to open.
  auto started = webtest::post(port, "/api/link/start", R"({"open":false})", token);
  ASSERT_EQ(started.status, 200) << started.body;
  json start = json::parse(started.body);
  EXPECT_EQ(start["state"], "opened");
  EXPECT_TRUE(start["opened"].is_null());
  ASSERT_TRUE(start["url"].is_string());

  // The browser: the relay's start page, the arm post, the relay's go page, the return post and
  // the result page, which waits for the redeem.
  fakes::FakeBrowser browser;
  std::vector<fakes::BrowserStep> steps = browser.open(start["url"]);
  std::vector<std::string> walked;
  for (const auto& s : steps) walked.push_back(s.method + " " + s.url.substr(0, s.url.find('?')) + " " + std::to_string(s.status));
  const std::string loop = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_THAT(walked, testing::ElementsAre("GET " + relay.base() + "/oauth/start 200", "POST " + loop + "/oauth/arm 200",
                                           "GET " + relay.base() + "/oauth/go 200", "POST " + loop + "/oauth/return 303",
                                           "GET " + loop + "/oauth/return/done 200"));
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().title, "連携しました | ぺるかろ");

  // The page sees the seller linked.
  json view = api_get("/api/link/status");
  EXPECT_TRUE(view["linked"]);
  EXPECT_EQ(view["seller_tail"], "0001");
  EXPECT_EQ(view["store_name"], "見本の店");
  EXPECT_EQ(view["marketplace"], "日本");
  EXPECT_EQ(view["link"]["state"], "done");
  EXPECT_EQ(view["link"]["message"], "連携しました：見本の店（出品者ID 末尾 0001）・日本");
  EXPECT_TRUE(view["linked_on"].is_string());
  EXPECT_FALSE(view["relink"]);
  {
    std::lock_guard l(web::_SALES_LOCK());
    EXPECT_EQ(web::_SALES_CACHE().at, 0) << "the next quick figures are fetched for the new seller";
    EXPECT_TRUE(web::_SALES_CACHE().data.is_null());
  }
  json creds = api_get("/api/credentials");
  EXPECT_EQ(creds["mode"], "relay");
  EXPECT_TRUE(creds["link"]["linked"]);
  EXPECT_THAT(json(creds).dump(), testing::Not(HasSubstr(linking::SecretStore().get("OAUTH_REFRESH_TOKEN").value_or("-"))));

  // Without the access token remembered at the link, the token cache asks the relay.
  linking::forget_sp_tokens();
  const int refreshes = relay.calls("/oauth/refresh");
  linking::TokenCache tokens;
  std::string access = tokens.get("sp");
  EXPECT_FALSE(access.empty());
  EXPECT_EQ(relay.calls("/oauth/refresh"), refreshes + 1);
  // And the credential test reaches the seller's marketplaces with it, without another refresh.
  json test = json::parse(webtest::post(port, "/api/credentials/test", "", token).body);
  EXPECT_EQ(test["sp"]["ok"], true) << test.dump();
  EXPECT_EQ(relay.calls("/oauth/refresh"), refreshes + 1);

  // Unlinking forgets the seller and keeps the device key.
  auto unlinked = webtest::post(port, "/api/link/unlink", "", token);
  EXPECT_EQ(unlinked.status, 200);
  EXPECT_FALSE(api_get("/api/link/status")["linked"]);
  EXPECT_TRUE(linking::SecretStore().get("OAUTH_DEVICE_KEY").has_value());
  server->stop();
  linking::flow().wait_idle();
}

}  // namespace
