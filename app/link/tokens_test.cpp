/*
 * Exercises how SP and advertising access tokens are fetched, shared, held, renewed and forgotten,
 * and which error text each failure gives. Two plain tests check the error builders on tables; the
 * rest use a fixture that routes the real host names to a fake relay and a fake Login with Amazon
 * and moves a virtual clock by hand. Results are judged mainly by request counts: an unchanged
 * count shows that a token or a relink answer came from memory. A new TokenCache has no tokens of
 * its own, so whatever it returns without a request came from the process-wide memory. A new
 * SecretStore stands for another process or run reading the same secrets file.
 */
#include "app/link/tokens.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core/config.hpp"
#include "app/link/devicekey.hpp"
#include "app/link/relay.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/os_kind.hpp"
#include "tests/fakes/fake_lwa.hpp"
#include "tests/fakes/fake_relay.hpp"

namespace linking {

using core::AppPaths;
using core::HttpHeaders;
using core::MissingSecret;
using core::NetError;
using core::ScopedHostOverride;
using core::TokenError;
using core::UserError;
using core::use_paths;
namespace {

namespace fs = std::filesystem;
using fakes::RelayScript;
using namespace std::chrono_literals;

const std::string RELINK_TEXT =
    "sp のトークン取得に失敗 (401): Amazonとの連携が切れています。設定＞連携 の［連携し直す］を押してください。";
const std::string BUSY_REASON = "連携サーバーが混み合っています。時間をおいて自動でやり直します。";

// Runs fn and hands back a copy of its TokenError so that text and kind can both be checked. When
// nothing is thrown the test is marked failed and an empty error returned, so the caller's
// comparisons still run. An exception of another type passes through.
TokenError token_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const TokenError& e) {
    return e;
  }
  ADD_FAILURE() << "no TokenError";
  return TokenError("");
}

// Three relay kinds, rate_limited, busy and amazon_unavailable, are reported as "net" because
// waiting cures them, and a kind the code does not know falls back to relay_config.
TEST(TokenErrors, RelayFailuresBecomeTheFixedTexts) {
  struct Case {
    const char* relay_kind;
    int status;
    // Seconds left to wait, rounded up and shown as at least 1: 42.3 gives 43 and 0.0 gives 1.
    // Without a value the text has no waiting part at all, which is different from zero.
    std::optional<double> waited;
    const char* ref;
    const char* kind;
    std::string text;
  } cases[] = {
      {"relink", 401, std::nullopt, "", "relink", RELINK_TEXT},
      {"net", 0, 42.3, "", "net",
       "sp のトークン取得に失敗 (000): 連携サーバーにつながりません。インターネット接続を確かめてください。（次に試すまで あと43秒）"},
      {"rate_limited", 429, std::nullopt, "0a1b2c3d", "net",
       "sp のトークン取得に失敗 (429): " + BUSY_REASON + "（ref 0a1b2c3d）"},
      {"busy", 503, 0.0, "", "net", "sp のトークン取得に失敗 (503): " + BUSY_REASON + "（次に試すまで あと1秒）"},
      {"amazon_unavailable", 503, std::nullopt, "", "net",
       "sp のトークン取得に失敗 (503): Amazon側が混み合っているか止まっています。時間をおいて自動でやり直します。"},
      {"relay_config", 200, std::nullopt, "", "relay_config",
       "sp のトークン取得に失敗 (200): 連携サーバー側の問題です。お客様の操作は要りません。"},
      {"relay_config", 302, std::nullopt, "", "relay_config",
       "sp のトークン取得に失敗 (302): 連携サーバー側の問題です。お客様の操作は要りません。"},
      {"expired", 410, std::nullopt, "", "relay_config",
       "sp のトークン取得に失敗 (410): 連携サーバー側の問題です。お客様の操作は要りません。"},
      {"something_new", 418, std::nullopt, "", "relay_config",
       "sp のトークン取得に失敗 (418): 連携サーバー側の問題です。お客様の操作は要りません。"},
      {"clock", 401, std::nullopt, "", "clock",
       "sp のトークン取得に失敗 (401): このパソコンの時計が大きくずれています。Windows の［日付と時刻］で「時刻を自動的に設定する」をオンにしてください。"},
  };
  for (const auto& c : cases) {
    TokenError e = relay_token_error(c.relay_kind, c.status, c.waited, c.ref);
    EXPECT_EQ(std::string(e.what()), c.text);
    EXPECT_EQ(e.token_kind(), c.kind);
  }
  // The clock row in the table expects the Windows wording, so the switch to Mac comes after the
  // loop; it lasts until the end of the test.
  platform::ScopedOsKind mac(platform::OsKind::mac);
  std::string on_mac = relay_token_error("clock", 401).what();
  EXPECT_NE(on_mac.find("Mac の［システム設定］"), std::string::npos) << on_mac;
  EXPECT_EQ(on_mac.find("Windows"), std::string::npos);
}

TEST(TokenErrors, LoginWithAmazonFailuresShowOnlyTheParsedError) {
  const std::string grant_hint = "\n      リフレッシュトークンが無効です。設定＞連携 から入れ直してください。";
  const std::string client_hint =
      "\n      クライアントIDかシークレットが違います。"
      "\n      シークレットは180日で期限切れになります。更新した場合は 設定＞連携 から入れ直してください。";
  // The rows cover both fields joined by a colon, either field alone, and a body that is not JSON.
  // The HTML row contains the word invalid_grant yet gets no hint, since the hint depends on the
  // parsed error and not on a search of the body. A line break inside a description becomes a
  // space, and 400 characters are cut to 300.
  struct Case {
    const char* kind;
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {"sp", 400, R"({"error_description":"The request has an invalid grant parameter : refresh_token","error":"invalid_grant"})",
       "sp のトークン取得に失敗 (400): invalid_grant: The request has an invalid grant parameter : refresh_token" + grant_hint},
      {"ads", 401, R"({"error":"invalid_client","error_description":"Client authentication failed","token":"Atzr|leak"})",
       "ads のトークン取得に失敗 (401): invalid_client: Client authentication failed" + client_hint},
      {"sp", 429, R"({"error":"rate_limited"})", "sp のトークン取得に失敗 (429): rate_limited"},
      {"sp", 503, "<html>Atzr|leak invalid_grant</html>", "sp のトークン取得に失敗 (503): "},
      {"ads", 500, R"({"error_description":"line\nbreak"})", "ads のトークン取得に失敗 (500): line break"},
      {"sp", 400, R"({"error":")" + std::string(400, 'x') + R"("})", "sp のトークン取得に失敗 (400): " + std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    TokenError e = direct_token_error(c.kind, c.status, c.body);
    EXPECT_EQ(std::string(e.what()), c.text);
    // Failures of direct credentials carry no kind, unlike relay failures, so callers can tell the
    // two apart.
    EXPECT_EQ(e.token_kind(), "");
    EXPECT_EQ(std::string(e.what()).find("leak"), std::string::npos);
  }
}

// A fresh profile per test, the fake relay behind the relay's https address and the fake Login
// with Amazon behind both of its hosts, all on the virtual clock.
class TokenTest : public ::testing::Test {
 protected:
  // Process id, suite and test name make the directory unique, so parallel runs do not share a
  // secrets file. The paths must be set before the store is made, because the store belongs to the
  // active profile.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = fs::temp_directory_path() /
           ("tokens_test_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(root);
    ::setenv("SORIMO_DATA_ROOT", root.c_str(), 1);
    ::unsetenv("PELKARO_FAKE_KEYCHAIN");
    ::unsetenv("PELKARO_SP_AUTH");
    ::unsetenv("PELKARO_RELAY_URL");
    use_paths(AppPaths("main", root));
    relay.set_public_base("https://link.pelkaro.jp");
    // The retry gate, the clock correction and the shared tokens live outside the fixture and
    // would carry over from the previous test: a gate left closed, for example, would stop the
    // first refresh here.
    BACKOFF.ok();
    SKEW.set(0);
    forget_sp_tokens();
    store = std::make_shared<SecretStore>();
  }
  void TearDown() override { fs::remove_all(root); }

  // Links the profile at the fake relay, as a completed account link leaves it.
  fakes::RelayLink link(SecretStore& s) {
    // The relay registers a link under the device key's dpk, so the key is created in the same
    // store first; the refresh token and binding are then written together as one update.
    DeviceKey key = DeviceKey::load_or_create(&s);
    fakes::RelayLink l = relay.add_link(key.dpk());
    s.update({{"OAUTH_REFRESH_TOKEN", l.refresh_token}, {"OAUTH_BINDING", l.binding}});
    return l;
  }
  // Each client is registered at one host only, so a request sent to the other host fails with
  // invalid_client instead of passing unnoticed.
  void direct(SecretStore& s) {
    lwa.add_client("sp-client", "sp-secret", fakes::LWA_GLOBAL_HOST);
    lwa.add_refresh_token("Atzr|sp", "sp-client");
    lwa.add_client("ads-client", "ads-secret", fakes::LWA_FE_HOST);
    lwa.add_refresh_token("Atzr|ads", "ads-client");
    s.update({{"LWA_CLIENT_ID", "sp-client"},
              {"LWA_CLIENT_SECRET", "sp-secret"},
              {"SP_API_REFRESH_TOKEN", "Atzr|sp"},
              {"ADS_CLIENT_ID", "ads-client"},
              {"ADS_CLIENT_SECRET", "ads-secret"},
              {"ADS_REFRESH_TOKEN", "Atzr|ads"},
              {"ADS_PROFILE_ID", "123456"}});
  }
  // Counts the requests that reached the relay, including refused ones and one whose answer is
  // still being held back.
  int refreshes() const { return relay.calls("/oauth/refresh"); }
  // Reads through a new store, so the result is what the file holds and not what an older store
  // object remembers. A missing key comes back as an empty string.
  std::string stored(std::string_view key) {
    SecretStore fresh;
    return fresh.get(key).value_or("");
  }

  fs::path root;
  platform::FakeClock clock;
  // Declared ahead of the fakes: members are built in order and destroyed in reverse, so the
  // virtual clock is in place before they start and until they are gone.
  platform::ScopedClock scoped{&clock};
  fakes::FakeRelay relay;
  fakes::FakeLwa lwa;
  // The routes need the ports of the running fakes and must therefore follow them; on destruction
  // they are removed before the servers stop.
  ScopedHostOverride relay_route{"link.pelkaro.jp", relay.port()};
  ScopedHostOverride lwa_global{fakes::LWA_GLOBAL_HOST, lwa.port()};
  ScopedHostOverride lwa_fe{fakes::LWA_FE_HOST, lwa.port()};
  std::shared_ptr<SecretStore> store;
};

// Eight threads are split between two caches with separate stores. The lock inside one cache can
// only line up its own four callers, so a single refresh shows that the two caches also wait for
// each other through the profile's shared state.
TEST_F(TokenTest, ConcurrentCallersOfOneProfileCauseOneRelayRefresh) {
  link(*store);
  TokenCache a(store);
  TokenCache b(std::make_shared<SecretStore>());  // another intake run of the same profile
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = (i % 2 ? a : b).get("sp"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(TokenCache().sp_headers(), (HttpHeaders{{"x-amz-access-token", got[0]}}));
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(relay.seen()[0].status, 200);  // the envelope passed the relay's checks

  // Held until 60 s before the relay's expiry, then refreshed once more.
  clock.advance(3539s);
  EXPECT_EQ(a.get("sp"), got[0]);
  // At 3540 s the limit is met exactly, and a token at its limit already counts as expired. With
  // 3539 s gone it was still returned.
  clock.advance(1s);
  EXPECT_NE(a.get("sp"), got[0]);
  EXPECT_EQ(refreshes(), 2);
}

TEST_F(TokenTest, AnAbsurdRelayLifetimeIsHeldNotWrapped) {
  link(*store);
  // In nanoseconds this lifetime would be 5e19, while a signed 64-bit count ends near 9.2e18. An
  // expiry computed without a bound could wrap into the past and cause a refresh on every call.
  relay.set_access_lifetime(50'000'000'000);
  TokenCache cache(store);
  std::string token = cache.get("sp");
  clock.advance(86400s);
  EXPECT_EQ(cache.get("sp"), token);
  // The shared entry needs the same bound as the cache's own slot; a new cache sees only the
  // shared one.
  EXPECT_EQ(TokenCache(std::make_shared<SecretStore>()).get("sp"), token);
  EXPECT_EQ(refreshes(), 1);
}

TEST_F(TokenTest, ClockSkewIsCorrectedAndTheRefreshSucceeds) {
  link(*store);
  relay.set_clock_offset(400);
  TokenCache cache(store);
  EXPECT_FALSE(cache.get("sp").empty());
  // One get makes two requests: the first is refused because the clocks differ by 400 s, the
  // difference is stored in SKEW, and the second is sent with the corrected time.
  EXPECT_EQ(refreshes(), 2);
  EXPECT_DOUBLE_EQ(SKEW.get(), 400);
}

TEST_F(TokenTest, RelinkIsRememberedUntilTheStoredLinkChanges) {
  link(*store);
  relay.revoke_all();
  // The cache is a temporary, so the relink answer remembered below cannot depend on this object
  // staying alive.
  TokenError first = token_error([&] { TokenCache(store).get("sp"); });
  EXPECT_EQ(std::string(first.what()), RELINK_TEXT);
  EXPECT_EQ(first.token_kind(), "relink");
  EXPECT_EQ(refreshes(), 1);
  EXPECT_TRUE(relink_known(*store));

  // Same token and binding: the same answer, without asking the relay.
  TokenError again = token_error([&] { TokenCache(std::make_shared<SecretStore>()).get("sp"); });
  EXPECT_EQ(std::string(again.what()), RELINK_TEXT);
  EXPECT_EQ(again.token_kind(), "relink");
  EXPECT_EQ(refreshes(), 1);
  TokenCache cache(store);
  cache.invalidate();
  EXPECT_TRUE(relink_known(*store));  // invalidate keeps the relink answer

  // Another process links again: the next get reloads the file and asks the relay.
  SecretStore other;
  link(other);
  EXPECT_FALSE(cache.get("sp").empty());
  // Just one more request: the remembered answer already rules out the old token, so only the
  // newly stored one is sent. In the next test no answer is known yet, and the stale token costs a
  // request of its own.
  EXPECT_EQ(refreshes(), 2);
  EXPECT_FALSE(relink_known(*store));
}

TEST_F(TokenTest, ARelinkAnswerForAStaleTokenTriesTheNewerOneInTheSameCall) {
  link(*store);  // `store` keeps this link in its cache from here on
  relay.revoke_all();
  SecretStore other;  // another process links again
  fakes::RelayLink newer = relay.add_link(DeviceKey::load_or_create(&other).dpk());
  other.update({{"OAUTH_REFRESH_TOKEN", newer.refresh_token}, {"OAUTH_BINDING", newer.binding}});
  TokenCache cache(store);
  EXPECT_FALSE(cache.get("sp").empty());
  // The first request carries the stale token from the store's memory and is told to relink. The
  // file is then read again, a different token is found, and the second request uses it. The
  // caller sees only the success, and no relink answer stays behind.
  EXPECT_EQ(refreshes(), 2);
  EXPECT_EQ(relay.seen()[0].error, "relink_required");
  EXPECT_EQ(relay.seen()[1].status, 200);
  EXPECT_FALSE(relink_known(*store));
}

TEST_F(TokenTest, RateLimitHoldsTheGateAndAClosedGateAsksNothing) {
  link(*store);
  struct Case {
    // Retry-After in seconds, and the hold it leads to: 7200 is cut to the maximum of 3600, a
    // missing value or 0 gives the default 60, and 120 is taken as it is. The 120 row has to stay
    // last because the steps after the loop count down its hold.
    std::optional<std::string> retry_after;
    double held;
  } cases[] = {{"7200", 3600}, {std::nullopt, 60}, {"0", 60}, {"120", 120}};
  for (const auto& c : cases) {
    // Opens the gate that the previous row closed; otherwise this get would fail without reaching
    // the scripted answer.
    BACKOFF.ok();
    RelayScript s = RelayScript::answer(429, "rate_limited");
    if (c.retry_after) s = s.with_retry_after(*c.retry_after);
    relay.script("/oauth/refresh", s);
    int before = refreshes();
    TokenError e = token_error([&] { TokenCache(store).get("sp"); });
    // The call that closes the gate reports the relay's own status and no waiting time. Only later
    // calls that meet the closed gate show status 000 and the seconds left.
    EXPECT_EQ(std::string(e.what()), "sp のトークン取得に失敗 (429): " + BUSY_REASON);
    EXPECT_EQ(e.token_kind(), "net");
    EXPECT_EQ(BACKOFF.wait_left(), c.held);
    EXPECT_EQ(BACKOFF.last_kind(), "rate_limited");
    EXPECT_EQ(refreshes(), before + 1);
  }
  clock.advance(std::chrono::milliseconds(77'700));  // 42.3 s of the 120 s hold are left
  int before = refreshes();
  TokenError closed = token_error([&] { TokenCache(store).get("sp"); });
  EXPECT_EQ(std::string(closed.what()),
            "sp のトークン取得に失敗 (000): " + BUSY_REASON + "（次に試すまで あと43秒）");
  EXPECT_EQ(closed.token_kind(), "net");
  EXPECT_EQ(refreshes(), before);
  // Moves past the remaining 42.3 s, so the gate opens by time alone, with no call to
  // BACKOFF.ok().
  clock.advance(43s);
  EXPECT_FALSE(TokenCache(store).get("sp").empty());
}

TEST_F(TokenTest, RotatedTokenAndBindingAreSavedAndFoundUnderBothTokens) {
  fakes::RelayLink l = link(*store);
  relay.set_rotation(true, true);
  TokenCache cache(store);
  std::string token = cache.get("sp");
  std::string rotated = stored("OAUTH_REFRESH_TOKEN");
  EXPECT_NE(rotated, l.refresh_token);
  EXPECT_TRUE(relay.live(rotated));
  EXPECT_NE(stored("OAUTH_BINDING"), l.binding);
  EXPECT_EQ(TokenCache(std::make_shared<SecretStore>()).get("sp"), token);  // the new token's entry
  SecretStore stale;
  // Puts the old pair back into the file, as a run that still holds it would see it. The access
  // token must be found under the old refresh token too, since sending that one again after a
  // rotation would be refused.
  stale.update({{"OAUTH_REFRESH_TOKEN", l.refresh_token}, {"OAUTH_BINDING", l.binding}});
  EXPECT_EQ(TokenCache(std::make_shared<SecretStore>()).get("sp"), token);  // and the old one's
  EXPECT_EQ(refreshes(), 1);
}

TEST_F(TokenTest, ARotationNeverOverwritesANewerLink) {
  link(*store);
  relay.set_rotation(true, false);
  // Holds back the relay's answer, so the file can change while the refresh is under way. The loop
  // below waits for the request to arrive; writing earlier could let the get read the newer token
  // and miss the case being tested.
  relay.pause(true);
  std::string token;
  std::thread call([&] { token = TokenCache(store).get("sp"); });
  while (refreshes() == 0) std::this_thread::sleep_for(1ms);
  SecretStore other;
  other.update({{"OAUTH_REFRESH_TOKEN", "Atzr|newer-link"}});
  relay.pause(false);
  call.join();
  // The caller still receives its access token although the rotated refresh token is dropped. The
  // file keeps the newer link because it no longer holds the token that the request was made with.
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(stored("OAUTH_REFRESH_TOKEN"), "Atzr|newer-link");
}

TEST_F(TokenTest, ARotationThatCannotBeSavedIsKeptAndSavedOnTheNextRefresh) {
  fakes::RelayLink l = link(*store);
  relay.set_rotation(true, false);
  TokenCache cache(store);
  std::string token;
  std::string log;
  {
    // The lock is limited to this block, so the first save fails and the one at the next refresh
    // can succeed. A failed save is only logged and does not fail the get.
    auto held = SecretStore::file_lock(store->path());  // another process holds the file
    testing::internal::CaptureStdout();
    token = cache.get("sp");
    log = testing::internal::GetCapturedStdout();
  }
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(log,
            "  Amazonとの連携の新しいトークンを保存できませんでした（SecretsBusy）。今回は受け取ったアクセストークンで続けます。\n");
  EXPECT_EQ(stored("OAUTH_REFRESH_TOKEN"), l.refresh_token);  // the file keeps the old, now dead token
  EXPECT_FALSE(relay.live(l.refresh_token));
  // The new store reads the old refresh token from the file, which shows that the access token was
  // shared under it as well as under the unsaved one.
  EXPECT_EQ(TokenCache(std::make_shared<SecretStore>()).get("sp"), token);  // still shared

  // At the next refresh the kept rotation is saved and used: no relink.
  clock.advance(3600s);
  std::string next = cache.get("sp");
  EXPECT_NE(next, token);
  // A single request was enough. Had the dead token from the file been sent first, the relay would
  // have asked for a relink.
  EXPECT_EQ(refreshes(), 2);
  std::string now_stored = stored("OAUTH_REFRESH_TOKEN");
  EXPECT_NE(now_stored, l.refresh_token);
  EXPECT_TRUE(relay.live(now_stored));  // the second rotation, saved as well
  EXPECT_FALSE(relink_known(*store));
}

TEST_F(TokenTest, SharedTokensInvalidateAndForget) {
  link(*store);
  TokenCache cache(store);
  cache.get("sp");
  // Forgetting the advertising token leaves the profile's shared SP token alone, so the new cache
  // on the next line needs no refresh.
  cache.invalidate("ads");
  TokenCache(std::make_shared<SecretStore>()).get("sp");
  EXPECT_EQ(refreshes(), 1);
  // Without a kind, both the cache's own slot and the shared SP token go. If either stayed, the
  // next get would be answered from memory and the count would remain 1.
  cache.invalidate();
  cache.get("sp");
  EXPECT_EQ(refreshes(), 2);

  remember_sp_token(*store, store->require("OAUTH_REFRESH_TOKEN"), "Atza|from-link", 3600);
  // A new cache is needed here: the older one still has a token in its own slot and would return
  // that before looking at the shared memory.
  EXPECT_EQ(TokenCache(store).get("sp"), "Atza|from-link");
  forget_sp_tokens(store.get());
  EXPECT_NE(TokenCache(store).get("sp"), "Atza|from-link");
  EXPECT_EQ(refreshes(), 3);

  relay.revoke_all();
  // Revoking at the relay does not reach tokens already held, so they are dropped first to make
  // the next get ask.
  cache.invalidate();
  token_error([&] { cache.get("sp"); });
  EXPECT_TRUE(relink_known(*store));
  forget_sp_tokens(store.get());
  EXPECT_FALSE(relink_known(*store));
  // Once the answer is forgotten the relay is asked again, and since the link is still revoked the
  // same answer is remembered anew.
  token_error([&] { TokenCache(store).get("sp"); });
  EXPECT_TRUE(relink_known(*store));
  int before = refreshes();
  remember_sp_token(*store, store->require("OAUTH_REFRESH_TOKEN"), "Atza|relinked", 3600);
  EXPECT_FALSE(relink_known(*store));
  EXPECT_EQ(TokenCache(store).get("sp"), "Atza|relinked");
  EXPECT_EQ(refreshes(), before);

  EXPECT_THROW(cache.get("mws"), UserError);
  // Must come before the first call of tokens(), which makes the process-wide cache for the rest
  // of the process. No other test in these sources may call it earlier in the same run.
  EXPECT_EQ(tokens_if_made(), nullptr);
  EXPECT_EQ(&tokens(), &tokens());
  EXPECT_EQ(tokens_if_made(), &tokens());
}

// The link flow writes through store objects of its own: a cache such as the process-wide one,
// once told to forget, reads the file again and neither misses a new link nor refreshes with
// discarded keys.
TEST_F(TokenTest, InvalidateReadsTheStoreAgainAcrossLinkUnlinkAndReset) {
  ::setenv("PELKARO_SP_AUTH", "relay", 1);
  // With relay mode fixed by the variable, absent link keys are reported as missing.
  TokenCache cache(store);
  EXPECT_THROW(cache.get("sp"), MissingSecret);  // not linked yet
  SecretStore other;
  link(other);
  cache.invalidate("sp");
  EXPECT_FALSE(cache.get("sp").empty());
  EXPECT_EQ(refreshes(), 1);

  other.delete_many({"OAUTH_REFRESH_TOKEN", "OAUTH_BINDING"});  // an unlink
  // Without this call the access token fetched before the unlink would still be served from the
  // cache's slot until it expired.
  cache.invalidate("sp");
  EXPECT_THROW(cache.get("sp"), MissingSecret);

  link(other);
  cache.invalidate();
  EXPECT_FALSE(cache.get("sp").empty());
  fs::rename(other.path(), other.path().string() + ".unreadable-x");  // a reset sets the file aside
  cache.invalidate();
  EXPECT_THROW(cache.get("sp"), MissingSecret);
  // Only the two linked states reached the relay; the three gets without keys threw before sending
  // anything.
  EXPECT_EQ(refreshes(), 2);
  ::unsetenv("PELKARO_SP_AUTH");
}

TEST_F(TokenTest, MissingRelayKeysAskTheUserToLink) {
  ::setenv("PELKARO_SP_AUTH", "relay", 1);
  try {
    TokenCache(store).get("sp");
    FAIL() << "no error";
  } catch (const MissingSecret& e) {
    // The refresh token is the key named when the link is absent, and the check comes before any
    // request.
    EXPECT_EQ(e.key(), "OAUTH_REFRESH_TOKEN");
  }
  EXPECT_EQ(refreshes(), 0);
}

TEST_F(TokenTest, DirectModeUsesTheRightLoginWithAmazonHost) {
  direct(*store);
  TokenCache cache(store);
  std::string sp = cache.get("sp");
  HttpHeaders ads = cache.ads_headers();
  ASSERT_EQ(ads.size(), 3u);
  EXPECT_EQ(ads[0].first, "Authorization");
  // Seven characters of "Bearer " and five of "Atza|": the header carries the access token and not
  // the refresh token, which starts with "Atzr|".
  EXPECT_EQ(ads[0].second.substr(0, 12), "Bearer Atza|");
  EXPECT_EQ(ads[1], (std::pair<std::string, std::string>{"Amazon-Advertising-API-ClientId", "ads-client"}));
  EXPECT_EQ(ads[2], (std::pair<std::string, std::string>{"Amazon-Advertising-API-Scope", "123456"}));
  auto seen = lwa.seen();
  // An ASSERT, because the lines below index into the list. The order is that of the calls, SP
  // first and advertising second.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].host, fakes::LWA_GLOBAL_HOST);
  EXPECT_EQ(seen[0].form, (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                               {"refresh_token", "Atzr|sp"},
                                                               {"client_id", "sp-client"},
                                                               {"client_secret", "sp-secret"}}));
  EXPECT_EQ(seen[1].host, fakes::LWA_FE_HOST);
  EXPECT_EQ(seen[1].status, 200);
  EXPECT_EQ(cache.get("sp"), sp);
  EXPECT_EQ(lwa.calls(), 2);
  EXPECT_EQ(refreshes(), 0);
}

TEST_F(TokenTest, DirectFailuresGiveTheTextsWithTheirHints) {
  direct(*store);
  store->set("SP_API_REFRESH_TOKEN", "Atzr|revoked");
  TokenError grant = token_error([&] { TokenCache(store).get("sp"); });
  EXPECT_EQ(std::string(grant.what()),
            "sp のトークン取得に失敗 (400): invalid_grant: The request has an invalid grant parameter : refresh_token"
            "\n      リフレッシュトークンが無効です。設定＞連携 から入れ直してください。");
  EXPECT_EQ(grant.token_kind(), "");

  lwa.add_client("ads-client", "ads-secret", fakes::LWA_GLOBAL_HOST);  // registered on the other host
  // The client is now known only at the global host, so the advertising request to the Far East
  // host is refused as invalid_client.
  TokenError client = token_error([&] { TokenCache(store).get("ads"); });
  EXPECT_EQ(std::string(client.what()),
            "ads のトークン取得に失敗 (401): invalid_client: Client authentication failed"
            "\n      クライアントIDかシークレットが違います。"
            "\n      シークレットは180日で期限切れになります。更新した場合は 設定＞連携 から入れ直してください。");

  // The two scripted answers are used up in order, one per get. This also shows that a direct get
  // does not retry by itself after 429 or 503, as a retry would take the second answer already in
  // the first call.
  lwa.script(fakes::LwaScript{429, R"({"error":"TooManyRequests","token":"Atzr|leak"})", "5", 0ms});
  lwa.script(fakes::LwaScript{503, "<html>Atzr|leak</html>", std::nullopt, 0ms});
  EXPECT_EQ(std::string(token_error([&] { TokenCache(store).get("ads"); }).what()),
            "ads のトークン取得に失敗 (429): TooManyRequests");
  EXPECT_EQ(std::string(token_error([&] { TokenCache(store).get("ads"); }).what()),
            "ads のトークン取得に失敗 (503): ");

  store->delete_key("ADS_PROFILE_ID");
  // Registers the client at its proper host again, so the token fetch succeeds and the missing
  // profile id is the only thing left to fail.
  lwa.add_client("ads-client", "ads-secret", fakes::LWA_FE_HOST);
  int before = lwa.calls();
  EXPECT_THROW(TokenCache(store).ads_headers(), MissingSecret);
  EXPECT_EQ(lwa.calls(), before + 1);  // raised after the token was fetched
}

TEST_F(TokenTest, DirectLifetimesAndLostConnections) {
  direct(*store);
  // A missing lifetime counts as 3600 and is held for 3600 - 60 = 3540 s. For 45 the result would
  // be -15, so the floor of 30 s applies.
  struct Case {
    std::optional<long long> lifetime;
    std::chrono::seconds held;
  } cases[] = {{std::nullopt, 3540s}, {45, 30s}, {3600, 3540s}};
  for (const auto& c : cases) {
    lwa.set_lifetime(c.lifetime);
    // Each row starts with an empty cache. The token fetched at the end of the previous row is not
    // found again, because direct advertising tokens are kept per cache and not shared.
    TokenCache cache(store);
    int before = lwa.calls();
    cache.get("ads");
    clock.advance(c.held - 1s);
    cache.get("ads");
    EXPECT_EQ(lwa.calls(), before + 1);
    clock.advance(1s);
    cache.get("ads");
    EXPECT_EQ(lwa.calls(), before + 2);
  }
  // Absurd lifetimes are held like long ones, never wrapped into an expired token.
  for (const std::string& body : {std::string(R"({"access_token":"Atza|long","expires_in":50000000000})"),
                                  std::string(R"({"access_token":"Atza|long","expires_in":1e300})")}) {
    // The second body's 1e300 is a floating-point number far beyond a 64-bit integer. Converting
    // it unbounded is undefined in C++, so the limit has to be applied before the conversion.
    lwa.script(fakes::LwaScript{200, body, std::nullopt, 0ms});
    TokenCache cache(store);
    int before = lwa.calls();
    EXPECT_EQ(cache.get("ads"), "Atza|long");
    clock.advance(86400s);
    EXPECT_EQ(cache.get("ads"), "Atza|long");
    EXPECT_EQ(lwa.calls(), before + 1);
  }
  // Takes over the fixture's route for this host until the end of the test. The port belonged to a
  // server that has already stopped, so the connection is refused and there is no HTTP status to
  // build a TokenError from.
  ScopedHostOverride nowhere(fakes::LWA_FE_HOST, [] {
    fakes::FakeLwa gone;
    return gone.port();  // closed when this returns
  }());
  EXPECT_THROW(TokenCache(store).get("ads"), NetError);
}

}  // namespace
}  // namespace linking
