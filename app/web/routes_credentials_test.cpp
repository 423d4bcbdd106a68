// The credential routes over real HTTP on a temporary profile: the save's checks before any
// write, its one write and one stamp, the overview, the unreadable file and its reset, and the
// test call against fake Login with Amazon, SP-API and Advertising API services.
#include "app/web/routes_credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/core/http_client.hpp"
#include "app/link/secrets.hpp"
#include "app/core/timez.hpp"
#include "app/platform/clock.hpp"
#include "app/web/routes_testing.hpp"
#include "tests/fakes/fake_ads.hpp"
#include "tests/fakes/fake_lwa.hpp"
#include "tests/fakes/fake_server.hpp"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using webtest::App;
using webtest::FakeLinkOps;
using sorimo_test::ScopedEnv;

// The settings a save may stamp: the save time itself and the ages of the two client secrets.
const char* const SAVED_STAMPS[] = {"credentials_saved_at", "sp_secret_saved_at", "ads_secret_saved_at"};

// All cases run against one profile and none of them may store anything, so the checks after the
// loop cover the whole table. Several bodies put a good field before the bad one; a save that
// wrote as it went would leave that good value behind.
TEST(CredentialRoutes, SaveChecksEverythingBeforeTheFirstWrite) {
  App app;
  // With the variable unset the mode is "direct", so the keys of the account link pass the relay
  // check and reach the ordinary field checks.
  ScopedEnv mode("PELKARO_SP_AUTH", std::nullopt);
  // The two 200 rows hold nothing to save. An empty detail means the text is not compared, as for
  // the 422 rows, whose bodies are not usable JSON objects. The value of 4097 characters is one
  // byte over the limit, and the control characters sit inside the text, where stripping cannot
  // remove them.
  struct Case {
    std::string body;
    int status;
    std::string detail;  // for refusals
  } cases[] = {
      {"{}", 200, ""},
      {R"({"LWA_CLIENT_ID":"  ","ADS_CLIENT_ID":""})", 200, ""},
      {R"({"LWA_CLIENT_ID":"amzn1.id","FOO":"x"})", 400, "知らない項目です: FOO"},
      {R"({"LWA_CLIENT_ID":"amzn1.id","ADS_CLIENT_ID":5})", 400, "広告APIクライアントID は文字で送ってください"},
      {R"({"OAUTH_BINDING":"b"})", 400, "知らない項目です: OAUTH_BINDING"},
      {R"({"LWA_CLIENT_SECRET":"s3cret","SP_API_ENDPOINT":"https://sellingpartnerapi-fe.amazon.com/sellers"})", 400,
       "接続先は Amazon の宛先だけ入れられます。何も保存していません（SP-APIの接続先。例：https://sellingpartnerapi-fe.amazon.com）。"},
      {R"({"ADS_API_ENDPOINT":"http://advertising-api-fe.amazon.com","SP_API_ENDPOINT":"https://evil.test"})", 400,
       "接続先は Amazon の宛先だけ入れられます。何も保存していません（広告APIの接続先・SP-APIの接続先。例：https://advertising-api-fe.amazon.com・https://sellingpartnerapi-fe.amazon.com）。"},
      {"[1]", 422, ""},
      {"\"LWA_CLIENT_ID\"", 422, ""},
      {R"({"LWA_CLIENT_ID":"amzn1.id","ADS_PROFILE_ID":")" + std::string(4097, '1') + "\"}", 400,
       "広告プロファイルID の値が長すぎます（4096バイトまで）。何も保存していません。"},
      {R"({"LWA_CLIENT_ID":"amzn1.id","LWA_CLIENT_SECRET":"ab\ncd"})", 400,
       "LWAクライアントシークレット の値に改行や制御文字が入っています。何も保存していません。"},
      {R"({"LWA_CLIENT_ID":"amzn1.id","ADS_CLIENT_ID":"x\u0007y"})", 400,
       "広告APIクライアントID の値に改行や制御文字が入っています。何も保存していません。"},
      {R"({"ADS_CLIENT_ID":"x\u0085y"})", 400, "広告APIクライアントID の値に改行や制御文字が入っています。何も保存していません。"},
      // Nested far beyond any real body: refused as malformed, and the server lives on.
      {R"({"ADS_PROFILE_ID":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 422, ""},
  };
  for (const auto& c : cases) {
    auto a = app.post("/api/credentials", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status == 200) {
      // Blank fields are accepted but not counted, so even the body with two keys answers 0.
      EXPECT_EQ(app.json_of(a)["saved"], 0) << c.body;
    }
    if (!c.detail.empty()) {
      EXPECT_EQ(app.json_of(a)["detail"], c.detail) << c.body;
    }
  }
  // A newly made store reads what the requests left behind, independent of the JSON they answered.
  EXPECT_TRUE(linking::SecretStore().keys().empty());
  for (const char* key : SAVED_STAMPS) EXPECT_EQ(app.setting(key), std::nullopt) << key;
}

// Follows one save through stripping, endpoint normalising, the count, the missing list and the
// stamps, then a second save that must leave the secret's age alone.
TEST(CredentialRoutes, SaveWritesOnceNormalisedAndStampsOneTime) {
  App app;
  ScopedEnv mode("PELKARO_SP_AUTH", std::nullopt);
  // The clock stands still until advanced, so the time the handler stamps and the iso_utc() taken
  // later in the test are the same string.
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  // Four fields are sent and three count: the blank client id is dropped. The secret has blanks
  // around it, and the endpoint is in capitals with a trailing slash.
  auto a = app.post("/api/credentials", R"({"LWA_CLIENT_SECRET":" sec ","ADS_CLIENT_SECRET":"ads-secret",)"
                                        R"("SP_API_ENDPOINT":"HTTPS://SELLINGPARTNERAPI-FE.AMAZON.COM/","LWA_CLIENT_ID":""})");
  ASSERT_EQ(a.status, 200);
  json out = app.json_of(a);
  EXPECT_EQ(out["saved"], 3);
  // The two groups have ten keys together, and the three just saved leave these seven, in the
  // order of the rows. The blank LWA_CLIENT_ID is still among them.
  EXPECT_EQ(out["missing"], (json{"LWA_CLIENT_ID", "SP_API_REFRESH_TOKEN", "SP_API_MARKETPLACE_ID", "ADS_CLIENT_ID",
                                  "ADS_REFRESH_TOKEN", "ADS_API_ENDPOINT", "ADS_PROFILE_ID"}));
  linking::SecretStore store;
  EXPECT_EQ(store.get("SP_API_ENDPOINT"), "https://sellingpartnerapi-fe.amazon.com");
  EXPECT_EQ(store.get("LWA_CLIENT_SECRET"), "sec");
  // The blank was not stored as an empty value; the key is absent.
  EXPECT_EQ(store.get("LWA_CLIENT_ID"), std::nullopt);
  const std::string now = core::iso_utc();
  // All three stamps are equal because the handler takes the time once and both client secrets
  // were in the body.
  for (const char* key : SAVED_STAMPS) EXPECT_EQ(app.setting(key), now) << key;

  // A later save without a secret moves only the save time.
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(app.json_of(app.post("/api/credentials", R"({"ADS_PROFILE_ID":"42"})"))["saved"], 1);
  // The clock is an hour further on, so this holds only if the second save wrote the stamp again.
  EXPECT_EQ(app.setting("credentials_saved_at"), core::iso_utc());
  // Still the time of the first save, since ADS_PROFILE_ID is not one of the keys that stamp an
  // age.
  EXPECT_EQ(app.setting("sp_secret_saved_at"), now);
}

// In the relay mode the link owns these keys. The table shows which bodies count as an attempt to
// change them, and the stored id is set first so that it can be sent back.
TEST(CredentialRoutes, RelayModeRefusesTheKeysOfTheLink) {
  App app;
  ScopedEnv mode("PELKARO_SP_AUTH", "relay");
  linking::SecretStore().set("LWA_CLIENT_ID", "amzn1.app");
  const std::string refused = "Amazonとの連携で使う項目は、ここでは入れられません（［Amazonと連携］を使ってください）: ";
  // The saved count is compared for 200 answers only. Sending the stored id back, even with blanks
  // around it, is dropped and saves 0; another id is refused. A blank secret is refused too, since
  // only the key is looked at. Four keys in one body name just the three of the link, in the order
  // sent. The last body loses its id and saves the other two.
  struct Case {
    std::string body;
    int status;
    std::string detail;
    int saved;
  } cases[] = {
      {R"({"LWA_CLIENT_ID":"  amzn1.app "})", 200, "", 0},
      {R"({"LWA_CLIENT_ID":"amzn1.other"})", 400, refused + "LWA_CLIENT_ID", 0},
      {R"({"LWA_CLIENT_SECRET":""})", 400, refused + "LWA_CLIENT_SECRET", 0},
      {R"({"SP_API_REFRESH_TOKEN":"x","OAUTH_BINDING":"y","ADS_CLIENT_ID":"a","LWA_CLIENT_SECRET":"z"})", 400,
       refused + "SP_API_REFRESH_TOKEN, OAUTH_BINDING, LWA_CLIENT_SECRET", 0},
      {R"({"LWA_CLIENT_ID":"amzn1.app","ADS_CLIENT_ID":"a","SP_API_MARKETPLACE_ID":"A1VC38T7YXB528"})", 200, "", 2},
  };
  for (const auto& c : cases) {
    auto a = app.post("/api/credentials", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(app.json_of(a)["saved"], c.saved) << c.body;
    }
    if (!c.detail.empty()) {
      EXPECT_EQ(app.json_of(a)["detail"], c.detail) << c.body;
    }
  }
  linking::SecretStore store;
  EXPECT_EQ(store.get("ADS_CLIENT_ID"), "a");
  // Neither link key reached the store, although the refused bodies carried values for them.
  EXPECT_EQ(store.get("SP_API_REFRESH_TOKEN"), std::nullopt);
  EXPECT_EQ(store.get("LWA_CLIENT_SECRET"), std::nullopt);
}

// Checks the overview for a partly filled profile: which values are shown whole, which masked, and
// how unset rows look.
TEST(CredentialRoutes, OverviewMasksSecretsAndNeverAnswersThem) {
  App app;
  ScopedEnv mode("PELKARO_SP_AUTH", std::nullopt);
  // Five characters of prefix and 35 of filler give the 40 that the masked form must report.
  const std::string token = "Atzr|" + std::string(35, 'q');  // 40 characters
  {
    linking::SecretStore store;
    store.update({{"LWA_CLIENT_ID", "amzn1.application-oa2-client.abc"}, {"SP_API_REFRESH_TOKEN", token}});
  }
  // Stamps are set directly, so the dates expected below do not depend on the current time.
  app.set("credentials_saved_at", "2025-06-01T00:00:00+00:00");
  app.set("sp_secret_saved_at", "2025-06-01T00:00:00+00:00");
  auto a = app.get("/api/credentials");
  ASSERT_EQ(a.status, 200);
  // Searches the raw answer, so the token would be found in whichever member it turned up.
  EXPECT_THAT(a.body, testing::Not(HasSubstr(token)));
  json out = app.json_of(a);
  EXPECT_FALSE(out["unreadable"]);
  ASSERT_EQ(out["groups"]["sp"].size(), 5u);
  ASSERT_EQ(out["groups"]["ads"].size(), 5u);
  EXPECT_EQ(out["groups"]["sp"][0], (json{{"key", "LWA_CLIENT_ID"}, {"label", "LWAクライアントID"}, {"default", ""},
                                          {"secret", false}, {"set", true}, {"value", "amzn1.application-oa2-client.abc"}}));
  // The mask keeps the first four characters and the total length, nothing from the rest.
  EXPECT_EQ(out["groups"]["sp"][2]["value"], "Atzr…***…(40文字)");
  EXPECT_TRUE(out["groups"]["sp"][2]["secret"]);
  // An unset secret has an empty value rather than a masked one, so the page does not mistake it
  // for a stored one.
  EXPECT_EQ(out["groups"]["sp"][1], (json{{"key", "LWA_CLIENT_SECRET"}, {"label", "LWAクライアントシークレット"}, {"default", ""},
                                          {"secret", true}, {"set", false}, {"value", ""}}));
  EXPECT_EQ(out["groups"]["sp"][3]["default"], "https://sellingpartnerapi-fe.amazon.com");
  EXPECT_EQ(out["saved_at"], "2025-06-01T00:00:00+00:00");
  // The due date is 180 days after the saved one: 29 days to the end of June, then 31, 31, 30 and
  // 31, and 28 in November.
  EXPECT_EQ(out["sp_secret"], (json{{"saved_on", "2025-06-01"}, {"due_on", "2025-11-28"}}));
  EXPECT_EQ(out["mode"], "direct");
  EXPECT_TRUE(out["link"].is_null());
  // Ten keys less the two stored above.
  EXPECT_EQ(out["missing"].size(), 8u);
  // Members in their order.
  EXPECT_THAT(a.body, StartsWith(R"({"unreadable":false,"groups":{"sp":[)"));
  // Order has to be checked on the text, since nlohmann::json sorts members by name once the
  // answer is parsed.
  EXPECT_THAT(a.body, HasSubstr(R"(]},"missing":[)"));
}

TEST(CredentialRoutes, OverviewOfALinkedProfileCarriesTheLinkView) {
  App app;
  FakeLinkOps link;
  ScopedEnv mode("PELKARO_SP_AUTH", "relay");
  // The fake status has no port_ok, yet the answer below does: the link view adds it to what the
  // flow reports.
  link.answers("status", web::Json{{"linked", true}, {"linked_at", nullptr}, {"relink", false}, {"link", nullptr}});
  json out = app.json_of(app.get("/api/credentials"));
  EXPECT_EQ(out["mode"], "relay");
  EXPECT_EQ(out["link"]["linked"], true);
  EXPECT_EQ(out["link"]["port_ok"], false);
  link.fails("status", [] { throw core::SecretsBusy("busy"); });
  // A busy link costs the overview its link member only; the rest is still answered.
  EXPECT_TRUE(app.json_of(app.get("/api/credentials"))["link"].is_null());
}

// Takes one undecryptable file through all three routes: the overview still answers, the save
// refuses, and the reset clears the ages only when it moved the file.
TEST(CredentialRoutes, UnreadableFileIsShownAndSetAsideOnRequest) {
  App app;
  FakeLinkOps link;
  ScopedEnv mode("PELKARO_SP_AUTH", "relay");
  // An ofstream does not create parent directories, so the profile's must exist before the file is
  // written.
  std::filesystem::create_directories(core::paths().profile_dir());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // first request.
  std::ofstream(core::paths().secrets()) << "not sealed at all";
  app.set("credentials_saved_at", "2025-06-01T00:00:00+00:00");
  app.set("sp_secret_saved_at", "2025-06-01T00:00:00+00:00");
  app.set("ads_secret_saved_at", "2025-06-01T00:00:00+00:00");

  json out = app.json_of(app.get("/api/credentials"));
  EXPECT_TRUE(out["unreadable"]);
  // The rows are still listed, but none may claim to be set while nothing can be decrypted.
  for (const auto& group : {"sp", "ads"})
    for (const auto& item : out["groups"][group]) {
      EXPECT_FALSE(item["set"]) << item["key"];
      EXPECT_EQ(item["value"], "") << item["key"];
    }
  // Empty rather than {"?"}, because the handler does not ask for missing keys once the file is
  // unreadable.
  EXPECT_EQ(out["missing"], json::array());
  // Null even in the relay mode, as the link view also needs a readable file.
  EXPECT_TRUE(out["link"].is_null());
  EXPECT_EQ(out["mode"], "relay");

  // The body is valid, so the 409 comes from the unreadable file alone and not from a field check.
  auto refused = app.post("/api/credentials", R"({"ADS_CLIENT_ID":"a"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(app.json_of(refused)["detail"], web::CREDENTIALS_UNREADABLE);

  // A reset that found the file readable changes nothing; one that moved it forgets the secrets' ages.
  link.answers("reset", web::Json{{"moved", false}, {"to", nullptr}});
  EXPECT_EQ(app.json_of(app.post("/api/credentials/reset_unreadable")), (json{{"moved", false}, {"to", nullptr}}));
  // The old secrets are still in use after a reset that moved nothing, so their ages must stay.
  EXPECT_EQ(app.setting("sp_secret_saved_at"), "2025-06-01T00:00:00+00:00");
  link.answers("reset", web::Json{{"moved", true}, {"to", "secrets.dat.unreadable-20250601-000000"}});
  EXPECT_EQ(app.json_of(app.post("/api/credentials/reset_unreadable"))["to"], "secrets.dat.unreadable-20250601-000000");
  EXPECT_EQ(app.setting("sp_secret_saved_at"), std::nullopt);
  EXPECT_EQ(app.setting("ads_secret_saved_at"), std::nullopt);
  // The time of the last save survives the reset; only the two ages are forgotten.
  EXPECT_EQ(app.setting("credentials_saved_at"), "2025-06-01T00:00:00+00:00");
}

// Covers both ways a 503 gets its text: the common busy text, or the keychain refusal's own words.
// The reset errors come from the fake link, the last ones from the file system.
TEST(CredentialRoutes, BusyStoreAnswers503WithTheBusyText) {
  App app;
  FakeLinkOps link;
  ScopedEnv mode("PELKARO_SP_AUTH", std::nullopt);
  const std::string busy = "認証情報のファイルが別の処理で使われています。少しおいてからもう一度お試しください。";
  link.fails("reset", [] { throw core::SecretsBusy("lock"); });
  auto a = app.post("/api/credentials/reset_unreadable");
  EXPECT_EQ(a.status, 503);
  // The exception's own "lock" must not reach the page; the busy text takes its place.
  EXPECT_EQ(app.json_of(a)["detail"], busy);
  link.fails("reset", [] { throw core::KeychainDenied("［常に許可］を押してください", -128); });
  auto b = app.post("/api/credentials/reset_unreadable");
  EXPECT_EQ(b.status, 503);
  // A keychain refusal keeps its text, since it tells the user which button to press.
  EXPECT_EQ(app.json_of(b)["detail"], "［常に許可］を押してください");

  // A credential file that cannot be opened at all.
  std::filesystem::create_directories(core::paths().secrets());
  // A directory now stands where the file belongs, so opening it fails with a system error. Both
  // requests meet it in the trial read, and the save's body is never judged.
  for (auto r : {app.get("/api/credentials"), app.post("/api/credentials", R"({"ADS_CLIENT_ID":"a"})")}) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(app.json_of(r)["detail"], busy);
  }
}

// Fake Login with Amazon, SP-API and Advertising API behind Amazon's own host names.
class CredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each client is known on one host only: the SP client on the global one, the advertising
    // client on the FE one. A token request sent to the wrong host would find no such client.
    lwa.add_client("sp-client", "sp-secret", fakes::LWA_GLOBAL_HOST);
    lwa.add_refresh_token("sp-refresh", "sp-client");
    lwa.add_client("ads-client", "ads-secret", fakes::LWA_FE_HOST);
    lwa.add_refresh_token("ads-refresh", "ads-client");
    // Answers 403 without the token header, so a successful SP result also shows that the token
    // was sent.
    sp.on("GET", "/sellers/v1/marketplaceParticipations", [this](const fakes::FakeRequest& req) {
      fakes::FakeResponse r;
      if (!req.header("x-amz-access-token")) {
        r.status = 403;
        r.body = R"({"errors":[{"code":"Unauthorized"}]})";
        return r;
      }
      r.body = sp_body;
      return r;
    });
    ads.set_client_id("ads-client");
    // This id is above 2^53, so it would show any loss of digits; the second profile has an empty
    // name.
    ads.add_profile({123456789012345678LL, "JP", "見本の店", "seller"});
    ads.add_profile({7, "US", "", "vendor"});
    // All ten keys are filled, so each test starts from a working profile and breaks only what it
    // is about.
    linking::SecretStore().update({{"LWA_CLIENT_ID", "sp-client"},
                                {"LWA_CLIENT_SECRET", "sp-secret"},
                                {"SP_API_REFRESH_TOKEN", "sp-refresh"},
                                {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com"},
                                {"SP_API_MARKETPLACE_ID", "A1VC38T7YXB528"},
                                {"ADS_CLIENT_ID", "ads-client"},
                                {"ADS_CLIENT_SECRET", "ads-secret"},
                                {"ADS_REFRESH_TOKEN", "ads-refresh"},
                                {"ADS_API_ENDPOINT", "https://advertising-api-fe.amazon.com"},
                                {"ADS_PROFILE_ID", "123456789012345678"}});
  }

  json test() { return app.json_of(app.post("/api/credentials/test")); }

  // Declaration order matters here: the overrides below read the ports of servers that must
  // already exist. Members are destroyed in reverse, so the overrides go before the servers they
  // point to.
  App app;
  ScopedEnv mode{"PELKARO_SP_AUTH", std::nullopt};
  fakes::FakeLwa lwa;
  fakes::FakeServer sp;
  fakes::FakeAds ads;
  core::ScopedHostOverride lwa_global{fakes::LWA_GLOBAL_HOST, lwa.port()};
  core::ScopedHostOverride lwa_fe{fakes::LWA_FE_HOST, lwa.port()};
  core::ScopedHostOverride sp_host{"sellingpartnerapi-fe.amazon.com", sp.port()};
  core::ScopedHostOverride ads_host{"advertising-api-fe.amazon.com", ads.port()};
  // The second marketplace has no countryCode, which must come out as null and not as an error.
  std::string sp_body =
      R"({"payload":[{"marketplace":{"id":"A1VC38T7YXB528","name":"Amazon.co.jp","countryCode":"JP"},)"
      R"("participation":{"isParticipating":true}},{"marketplace":{"id":"X","name":"Other"}}]})";
};

TEST_F(CredentialTest, ReachesBothApisWithTheirTokens) {
  json out = test();
  // Only id, name and country are passed on; the participation part of the reply is left out.
  EXPECT_EQ(out["sp"], (json{{"ok", true},
                             {"marketplaces",
                              {{{"id", "A1VC38T7YXB528"}, {"name", "Amazon.co.jp"}, {"country", "JP"}},
                               {{"id", "X"}, {"name", "Other"}, {"country", nullptr}}}}}));
  // Numeric ids come back as text with every digit, and the empty name stays an empty string.
  EXPECT_EQ(out["ads"], (json{{"ok", true},
                              {"profiles",
                               {{{"id", "123456789012345678"}, {"country", "JP"}, {"name", "見本の店"}},
                                {{"id", "7"}, {"country", "US"}, {"name", ""}}}}}));
  // One request is enough for the profile list, and it carries no scope, since no profile has been
  // chosen at that point.
  ASSERT_EQ(ads.seen().size(), 1u);
  EXPECT_THAT(ads.seen()[0].authorization.value_or(""), StartsWith("Bearer Atza|"));
  EXPECT_EQ(ads.seen()[0].scope, std::nullopt);
}

TEST_F(CredentialTest, AnswersOnlyTheGroupsThePlanFetchesByApi) {
  // The first argument sets the source for SP and the second for advertising. The stored keys stay
  // complete, so only the plan decides what is tried.
  app.plan("api", "file");
  EXPECT_EQ(test().size(), 1u);
  EXPECT_TRUE(test().contains("sp"));
  app.plan("file", "file");
  // With both groups coming from files no API is called, and the answer is an empty object rather
  // than two failures.
  EXPECT_EQ(test(), json::object());
}

TEST_F(CredentialTest, FailuresAreAnsweredPerGroup) {
  // Registers the same client with another secret, so the stored one no longer matches and the
  // token request gets a 401.
  lwa.add_client("ads-client", "other-secret", fakes::LWA_FE_HOST);
  // Longer than the 200 characters kept from a body, so the cut shows in the answer.
  std::string long_body(250, 'x');
  sp.on("GET", "/sellers/v1/marketplaceParticipations", [&](const fakes::FakeRequest&) {
    fakes::FakeResponse r;
    r.status = 500;
    r.body = long_body;
    return r;
  });
  json out = test();
  EXPECT_EQ(out["sp"], (json{{"ok", false}, {"error", "HTTP 500 " + std::string(200, 'x')}}));
  EXPECT_EQ(out["ads"]["ok"], false);
  // The failure comes from the token step, before any call to the Advertising API, and SP keeps
  // its own separate error.
  EXPECT_THAT(out["ads"]["error"].get<std::string>(), StartsWith("TokenError: ads のトークン取得に失敗 (401)"));

  // A refused SP token (no kind on the direct path) and a missing advertising key.
  lwa.add_refresh_token("sp-refresh", "someone-else");
  // Deleting the key makes the advertising test stop on the missing value, while the SP refresh
  // token, now tied to another client, gives a 400.
  linking::SecretStore().delete_key("ADS_CLIENT_ID");
  out = test();
  EXPECT_THAT(out["sp"]["error"].get<std::string>(), StartsWith("TokenError: sp のトークン取得に失敗 (400)"));
  EXPECT_THAT(out["ads"]["error"].get<std::string>(), StartsWith("MissingSecret: "));

  // An Advertising API refusal shows its status and body.
  linking::SecretStore().set("ADS_CLIENT_ID", "ads-client");
  // Puts the matching secret back, so the token is granted and the next failure can only come from
  // the API itself.
  lwa.add_client("ads-client", "ads-secret", fakes::LWA_FE_HOST);
  ads.script(403, R"({"code":"403","details":"no access"})");
  // This body is under 200 characters and therefore appears whole after the status.
  EXPECT_EQ(test()["ads"], (json{{"ok", false}, {"error", R"(HTTP 403 {"code":"403","details":"no access"})"}}));
}

}  // namespace
