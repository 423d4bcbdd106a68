/*
 * Exercises the back-off gate and the pure answer rules with fixed numbers, then drives
 * RelayClient against a local fake relay. The client tests share a fixture with a fake clock and
 * with a gate and clock offset of their own, so waits can be compared exactly and no failure
 * reaches the process-wide objects. Most of them script one answer, make one call and then look at
 * three things: the result or RelayError, the state of the gate and the requests the fake has
 * seen.
 */
#include "app/link/relay.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/platform/clock.hpp"
#include "tests/fakes/fake_relay.hpp"
#include "tests/fakes/fake_server.hpp"

namespace linking {

using core::APP_VERSION;
using core::HttpResponse;
using core::NetError;
using core::RelayError;
using core::ScopedHostOverride;
using core::UserError;
namespace {

using fakes::RelayLink;
using fakes::RelayScript;
using json = nlohmann::json;

// Runs fn and hands back the RelayError it threw, for checks on its parts. When nothing is thrown
// the test is marked as failed but goes on with an empty error. An exception of another type
// passes through and ends the test.
RelayError relay_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const RelayError& e) {
    return e;
  }
  ADD_FAILURE() << "no RelayError";
  return RelayError("", "");
}

// Times are passed in explicitly, so no clock takes part.
TEST(RelayBackoff, FailuresInARowCloseTheGateLongerUntilAProperAnswer) {
  RelayBackoff gate;
  const double t0 = 1'000'000;
  EXPECT_TRUE(gate.allowed(t0));
  EXPECT_EQ(gate.last_kind(), "net");
  // One entry more than needed to reach the last step twice over: the sixth and seventh failure
  // show that the step stays at 1800 and the index does not run off the table.
  const double want[] = {60, 120, 300, 600, 1800, 1800, 1800};
  for (double w : want) {
    // Every failure happens at t0, so the checks below also show that each closing counts from the
    // failure and not from the previous closing time. The second one ends at t0 + 120, not t0 +
    // 180.
    EXPECT_EQ(gate.fail(t0, "relay_config"), w);
    EXPECT_FALSE(gate.allowed(t0 + w - 1));
    EXPECT_TRUE(gate.allowed(t0 + w));
    EXPECT_DOUBLE_EQ(gate.wait_left(t0 + 10), w - 10);
  }
  EXPECT_EQ(gate.last_kind(), "relay_config");
  gate.ok();
  EXPECT_TRUE(gate.allowed(t0));
  EXPECT_EQ(gate.wait_left(t0), 0);
  // ok() opens the gate but keeps the kind of the last failure.
  EXPECT_EQ(gate.last_kind(), "relay_config");
  // Back to the first step, which shows that ok() cleared the count. The empty kind is recorded as
  // "net", replacing "relay_config".
  EXPECT_EQ(gate.fail(t0, ""), 60);
  EXPECT_EQ(gate.last_kind(), "net");
}

TEST(RelayBackoff, HoldKeepsTheLaterClosingAndAFailReplacesIt) {
  RelayBackoff gate;
  const double t0 = 5'000;
  EXPECT_EQ(gate.hold(3600, "rate_limited", t0), 3600);
  // The first hold runs to 8600. This one asks only for 5010, so 8600 stays and 3600 s are left.
  // Its empty kind is stored as "rate_limited".
  EXPECT_EQ(gate.hold(10, "", t0), 3600);  // the later closing stays
  EXPECT_EQ(gate.last_kind(), "rate_limited");
  // At 9000 the old closing at 8600 has passed, and the negative length counts as 0. The gate now
  // closes until 9000, which is already open at 9000.
  EXPECT_EQ(gate.hold(-5, "busy", t0 + 4000), 0);
  EXPECT_TRUE(gate.allowed(t0 + 4000));
  EXPECT_EQ(gate.last_kind(), "busy");
  gate.hold(3600, "rate_limited", t0);
  // Cuts the closing back from 9000 to 5160. The step of 60 is that of a first failure, so none of
  // the holds before it was counted.
  EXPECT_EQ(gate.fail(t0 + 100, "net"), 60);  // the hold counted no failure
  EXPECT_TRUE(gate.allowed(t0 + 160));
}

// Tables for the functions that need neither a client nor a clock. Each row's input is printed on
// failure, since one loop covers all rows of a table.
TEST(RelayBackoff, PureRulesOfAnswers) {
  struct Kind {
    int status;
    const char* error;
    const char* kind;
  } kinds[] = {
      {401, "clock_skew", "clock"},  {401, "relink_required", "relink"}, {401, "bad_proof", "relink"},
      {401, "other", "other"},       {400, "bad_handoff", "bad_handoff"}, {400, "x", "bad_request"},
      {409, "busy", "busy"},         {409, "", "other"},                  {503, "server_config", "relay_config"},
      {503, "busy", "busy"},         {503, "amazon_unavailable", "amazon_unavailable"},
      {503, "", "relay_config"},     {500, "busy", "relay_config"},       {429, "busy", "rate_limited"},
      {410, "gone", "expired"},      {404, "", "other"},                  {200, "", "other"},
  };
  for (const auto& k : kinds) EXPECT_EQ(relay_kind_for(k.status, k.error), k.kind) << k.status << k.error;

  struct Retry {
    int status;
    const char* value;
    std::optional<long> want;
  } retries[] = {
      {429, "120", 120},    {503, " 7 ", 7},       {429, "999999", 999999}, {429, "1234567", std::nullopt},
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {429, "", std::nullopt},
      {429, "-1", std::nullopt}, {409, "120", std::nullopt}, {500, "120", std::nullopt},
  };
  // The header is given in lower case while the function asks for "Retry-After", so the lookup
  // also has to ignore case. The rows with 409 and 500 carry a good value and still give nothing,
  // because the status decides first.
  for (const auto& r : retries)
    EXPECT_EQ(retry_after_of(r.status, {{"retry-after", r.value}}), r.want) << r.status << r.value;
  EXPECT_EQ(retry_after_of(429, {}), std::nullopt);

  // Most accepted rows are the same instant written differently. A zone ahead of UTC makes the
  // result smaller (+0900 takes off 32400) and one behind makes it larger (-0130 adds 5400). The
  // row without seconds starts from 784111740, which is 37 less. The refused rows lack a month
  // name or a time, or hold an impossible day or hour.
  struct Date {
    const char* text;
    std::optional<double> want;
  } dates[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 6 Nov 1994 08:49:37 +0900", 784111777 - 9 * 3600},
      {"06 Nov 1994 08:49:37 -0130", 784111777 + 5400},
      {"Sun, 06 Nov 1994 08:49:37", 784111777},
      {"Sun, 06 Nov 94 08:49 EST", 784111740 + 5 * 3600},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Tue, 29 Feb 2028 00:00:00 GMT", 1835395200},
      {"Thu, 29 Feb 2029 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  // Whole seconds of this size are exact in a double, so plain equality is enough.
  for (const auto& d : dates) EXPECT_EQ(parse_http_date(d.text), d.want) << d.text;

  // For "net" the status and the word are left out, but a reference is still appended.
  EXPECT_EQ(relay_error_text("net", 0, "", "0123abcd"), "連携サーバーにつながりません（ref 0123abcd）");
  EXPECT_EQ(relay_error_text("busy", 409, "busy", ""), "連携サーバーの応答 409 busy");
  EXPECT_EQ(relay_error_text("other", 404, "", ""), "連携サーバーの応答 404");
}

// Apart from the two accepted rows, each address breaks the rule in one way. The second row shows
// that capitals in the host and the default port 443 do not count as a different host, while port
// 8443 does.
TEST(RelayBackoff, StartAddressRule) {
  const std::string q = "?t=abc";
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://link.pelkaro.jp/oauth/start" + q, true},
      {"https://LINK.pelkaro.jp:443/oauth/start?t=a%20b", true},
      {"https://link.pelkaro.jp/oauth/start?t=", false},
      {"https://link.pelkaro.jp/oauth/start", false},
      {"https://link.pelkaro.jp/oauth/start?t=a&t=b", false},
      {"https://link.pelkaro.jp/oauth/start?t=a&x=1", false},
      {"https://link.pelkaro.jp/oauth/start?t", false},
      {"https://link.pelkaro.jp/oauth/start?t=a&", false},
      {"https://link.pelkaro.jp/oauth/start?u=a", false},
      {"https://link.pelkaro.jp/oauth/start/" + q, false},
      {"https://link.pelkaro.jp/oauth/start/x" + q, false},
      {"https://link.pelkaro.jp/oauth/start" + q + "#top", false},
      {"https://link.pelkaro.jp/oauth/start" + q + "#", false},
      {"http://link.pelkaro.jp/oauth/start" + q, false},
      {"https://evil.example/oauth/start" + q, false},
      {"https://link.pelkaro.jp:8443/oauth/start" + q, false},
      {"https://user@link.pelkaro.jp/oauth/start" + q, false},
      {"https://link.pelkaro.jp/oauth/start?t=a b", false},
      {"javascript:alert(1)", false},
      {"https://link.pelkaro.jp/oauth/start?t=" + std::string(1000, 'a'), false},
  };
  // The last address has 38 characters before its 1000 letters, 1038 in all and so above the limit
  // of 1024. The row with a raw blank is refused while the address is taken apart, as the query
  // parser alone would accept it.
  for (const auto& c : cases)
    EXPECT_EQ(is_start_url(c.url, "https", "link.pelkaro.jp"), c.ok) << c.url;
}

// Shared setup of the client tests. The scoped clock is declared after the fake clock it points
// to, so it is destroyed first. The client's clock option stays unset, which means epoch_seconds
// and through it the fake clock.
class RelayClientTest : public ::testing::Test {
 protected:
  platform::FakeClock clock;
  platform::ScopedClock scoped{&clock};
  fakes::FakeRelay relay;
  DeviceKey key = DeviceKey::from_b64(DeviceKey::generate_b64());
  RelayBackoff gate;
  ClockSkew skew;

  // The default base gets an extra "/", so every test that uses it also depends on the constructor
  // removing it. The client holds pointers to the fixture's gate and offset and must not outlive
  // them.
  RelayClient client(std::optional<std::string> base = std::nullopt) {
    RelayOptions o;
    o.base = base.value_or(relay.base() + "/");
    o.backoff = &gate;
    o.skew = &skew;
    return RelayClient(key, o);
  }
};

TEST_F(RelayClientTest, BeginRedeemAndRefreshThroughTheFake) {
  RelayClient c = client();
  EXPECT_EQ(c.base(), relay.base());
  // Closes the gate beforehand; otherwise the check after begin would pass even if the answer had
  // not opened it.
  gate.fail();
  RelayBegin b = c.begin("link", 8765);
  EXPECT_TRUE(gate.allowed());  // a valid answer opens the gate
  EXPECT_TRUE(is_token43(b.rid));
  // rfind with start position 0 can match only at the beginning, so this is a test for a prefix.
  EXPECT_EQ(b.start_url.rfind(relay.base() + "/oauth/start?t=", 0), 0u);
  EXPECT_EQ(b.expires_in, 600);

  RelayRedeem r = c.redeem(relay.issue_handoff(b.rid, "login"), b.rid);
  EXPECT_EQ(r.via, "login");
  EXPECT_EQ(r.selling_partner_id, "A2SELLER0001");
  EXPECT_EQ(r.expires_in, 3600);

  // The fake now replaces the refresh token but not the binding. The result must show the
  // difference: one optional filled, the other empty, and the old token no longer live at the
  // relay.
  relay.set_rotation(true, false);
  RelayRefresh f = c.refresh(r.refresh_token, r.binding);
  EXPECT_FALSE(f.access_token.empty());
  ASSERT_TRUE(f.refresh_token.has_value());
  EXPECT_FALSE(f.binding.has_value());
  EXPECT_FALSE(relay.live(r.refresh_token));
  EXPECT_TRUE(relay.live(*f.refresh_token));

  auto seen = relay.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Compared as text, not as parsed JSON, so the order of the payload fields is fixed by this test
  // too. Changing the order of the assignments in begin or refresh breaks it.
  EXPECT_EQ(seen[0].payload, R"({"dpk":")" + key.dpk() + R"(","port":8765,"purpose":"link","app":")" +
                                 std::string(APP_VERSION) + R"("})");
  EXPECT_EQ(seen[1].payload.rfind(R"({"h":"h1.)", 0), 0u);
  EXPECT_EQ(seen[2].payload, R"({"refresh_token":")" + r.refresh_token + R"(","binding":")" + r.binding +
                                 R"(","app":")" + std::string(APP_VERSION) + R"("})");
  // With an offset of 0 the time sent is the local time cut to whole seconds.
  for (const auto& s : seen) EXPECT_EQ(s.ts, static_cast<long long>(epoch_seconds()));
  EXPECT_NE(seen[0].n, seen[1].n);
}

TEST_F(RelayClientTest, ArgumentsAreCheckedBeforeAnyRequest) {
  RelayClient c = client();
  // A rid of the right length, so that the rows using it can fail only through h. The row with 42
  // characters does the reverse: its h has a valid shape.
  const std::string rid(43, 'r');
  struct Case {
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[&] { c.begin("LINK", 8765); }, "purpose は link か reauth"},
      {[&] { c.begin("link", 8764); }, "port は 8765〜8784 の整数"},
      {[&] { c.begin("reauth", 8785); }, "port は 8765〜8784 の整数"},
      {[&] { c.redeem("h1.v1.abc", std::string(42, 'r')); }, "h・rid の形が違う"},
      {[&] { c.redeem("h2.v1.abc", rid); }, "h・rid の形が違う"},
      {[&] { c.redeem("h1.v1." + std::string(HANDOFF_MAX, 'a'), rid); }, "h・rid の形が違う"},
      {[&] { c.refresh("", "b"); }, "refresh_token・binding が空"},
      {[&] { c.refresh("r", ""); }, "refresh_token・binding が空"},
  };
  for (const auto& cs : cases) {
    // The try stands inside the loop so that one refused call does not end the others. Only
    // UserError is expected; anything else would leave the test as a failure.
    try {
      cs.call();
      ADD_FAILURE() << "accepted: " << cs.text;
    } catch (const UserError& e) {
      EXPECT_STREQ(e.what(), cs.text);
    }
  }
  // None of the calls above reached the relay. The next line checks a base with a scheme the
  // client does not take, which fails in the constructor already.
  EXPECT_EQ(relay.seen().size(), 0u);
  EXPECT_THROW(client("ftp://relay.example"), UserError);
}

TEST_F(RelayClientTest, ErrorAnswersMapToKindsAndMoveTheGate) {
  // What the call should do to the gate: leave it open, close it for the first step of 60 s, or
  // not touch it.
  enum Gate { open, closed60, unchanged };
  // One scripted answer with everything it must lead to. The rows with "BADREF!!", "Busy", 41
  // letters and an HTML body check that relay text of the wrong shape reaches neither the error's
  // fields nor its message. The 409 row has a Retry-After of 30 and still expects none, since only
  // 429 and 503 are read.
  struct Case {
    const char* path;
    RelayScript script;
    const char* kind;
    const char* error;
    std::optional<long> retry_after;
    Gate gate;
    const char* text;
  } cases[] = {
      {"/oauth/refresh", RelayScript::answer(401, "relink_required", "0123abcd"), "relink", "relink_required", std::nullopt, open,
       "連携サーバーの応答 401 relink_required（ref 0123abcd）"},
      {"/oauth/refresh", RelayScript::answer(401, "bad_proof", "BADREF!!"), "relink", "bad_proof", std::nullopt, open,
       "連携サーバーの応答 401 bad_proof"},
      {"/oauth/redeem", RelayScript::answer(400, "bad_handoff"), "bad_handoff", "bad_handoff", std::nullopt, open,
       "連携サーバーの応答 400 bad_handoff"},
      {"/oauth/redeem", RelayScript::answer(409, "busy").with_retry_after("30"), "busy", "busy", std::nullopt, open, "連携サーバーの応答 409 busy"},
      {"/oauth/begin", RelayScript::answer(503, "busy").with_retry_after("30"), "busy", "busy", 30, unchanged, "連携サーバーの応答 503 busy"},
      {"/oauth/redeem", RelayScript::answer(503, "busy"), "busy", "busy", std::nullopt, unchanged, "連携サーバーの応答 503 busy"},
      {"/oauth/refresh", RelayScript::answer(503, "busy"), "busy", "busy", std::nullopt, closed60, "連携サーバーの応答 503 busy"},
      {"/oauth/refresh", RelayScript::answer(503, "server_config"), "relay_config", "server_config", std::nullopt, closed60,
       "連携サーバーの応答 503 server_config"},
      {"/oauth/redeem", RelayScript::answer(503, "amazon_unavailable"), "amazon_unavailable", "amazon_unavailable", std::nullopt,
       closed60, "連携サーバーの応答 503 amazon_unavailable"},
      {"/oauth/begin", RelayScript::answer(503, "Busy"), "relay_config", "", std::nullopt, closed60, "連携サーバーの応答 503"},
      {"/oauth/begin", RelayScript::answer(503, std::string(41, 'b')), "relay_config", "", std::nullopt, closed60,
       "連携サーバーの応答 503"},
      {"/oauth/refresh", RelayScript::answer(429, "slow_down").with_retry_after("120"), "rate_limited", "slow_down", 120, open,
       "連携サーバーの応答 429 slow_down"},
      {"/oauth/refresh", RelayScript::answer(429).with_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), "rate_limited", "", std::nullopt, open,
       "連携サーバーの応答 429"},
      {"/oauth/refresh", RelayScript::answer(429).with_retry_after("1234567"), "rate_limited", "", std::nullopt, open, "連携サーバーの応答 429"},
      {"/oauth/redeem", RelayScript::answer(410, "code_expired"), "expired", "code_expired", std::nullopt, open,
       "連携サーバーの応答 410 code_expired"},
      {"/oauth/begin", RelayScript::answer(400, "bad_request"), "bad_request", "bad_request", std::nullopt, open,
       "連携サーバーの応答 400 bad_request"},
      {"/oauth/refresh", RelayScript::raw("<html>Atza|secret</html>", 500),
       "relay_config", "", std::nullopt, closed60, "連携サーバーの応答 500"},
      {"/oauth/refresh", RelayScript::answer(404), "other", "", std::nullopt, open, "連携サーバーの応答 404"},
      {"/oauth/refresh", RelayScript::answer(302).with_location("https://evil.example/"),
       "relay_config", "redirect", std::nullopt, closed60, "連携サーバーの応答 302 redirect"},
  };
  RelayClient c = client();
  RelayLink link = relay.add_link(key.dpk());
  // Fetched once, before any answer is scripted, because the redeem rows need a rid the fake has
  // issued.
  RelayBegin b = c.begin("link", 8770);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.text);
    gate.ok();
    // An open gate could not show the difference. From one failure, a wrong ok() would leave 0 s
    // and a wrong fail() 120 s; only an untouched gate still has 60.
    if (cs.gate == unchanged) gate.fail();  // closed for 60 s, which must stay as it is
    double before = gate.wait_left();
    relay.script(cs.path, cs.script);
    // The arguments are valid for each path, so the error can come only from the scripted answer
    // and not from the argument checks.
    RelayError e = relay_error([&] {
      std::string p = cs.path;
      if (p == "/oauth/begin") c.begin("reauth", 8784);
      else if (p == "/oauth/redeem") c.redeem(relay.issue_handoff(b.rid), b.rid);
      else c.refresh(link.refresh_token, link.binding);
    });
    EXPECT_EQ(e.relay_kind(), cs.kind);
    EXPECT_EQ(e.status(), cs.script.status);
    EXPECT_EQ(e.error(), cs.error);
    EXPECT_EQ(e.retry_after(), cs.retry_after);
    EXPECT_EQ(std::string(e.what()), cs.text);
    // Only the reference of eight hex digits is passed on; the malformed one has to arrive as an
    // empty text.
    EXPECT_EQ(e.ref(), cs.script.ref == "0123abcd" ? "0123abcd" : "");
    if (cs.gate == open) {
      EXPECT_TRUE(gate.allowed());
    } else {
      // Equality holds because the fake clock does not move between the failure and this check.
      EXPECT_EQ(gate.wait_left(), cs.gate == closed60 ? 60 : before);
    }
  }
}

TEST_F(RelayClientTest, MalformedSuccessAnswersAreRefusedAndCloseTheGate) {
  const std::string rid(43, 'R');
  const std::string start = relay.base() + "/oauth/start?t=x";
  // Bodies sent with status 200. Most refused rows differ from an accepted one in a single field,
  // so the refusal points to that field: a rid of 44 characters, 600.0 instead of 600, a seller id
  // of five characters, "3600" as a text. The array, the empty body and the broken bytes are
  // treated as an object without fields.
  struct Case {
    const char* path;
    std::string body;
    bool ok;
  } cases[] = {
      {"/oauth/begin", json{{"rid", rid}, {"start_url", start}, {"expires_in", 600}}.dump(), true},
      {"/oauth/begin", json{{"rid", rid}, {"start_url", "http://evil.example/oauth/start?t=x"}, {"expires_in", 600}}.dump(), false},
      {"/oauth/begin", json{{"rid", rid}, {"start_url", relay.base() + "/oauth/start/x?t=x"}, {"expires_in", 600}}.dump(), false},
      {"/oauth/begin", json{{"rid", rid}, {"start_url", start + "&u=1"}, {"expires_in", 600}}.dump(), false},
      {"/oauth/begin", json{{"rid", rid + "x"}, {"start_url", start}, {"expires_in", 600}}.dump(), false},
      {"/oauth/begin", json{{"rid", rid}, {"start_url", start}, {"expires_in", 600.0}}.dump(), false},
      {"/oauth/begin", "[1,2]", false},
      {"/oauth/begin", "", false},
      {"/oauth/begin", "\xff\xfe{}", false},
      {"/oauth/redeem", R"({"refresh_token":"r","access_token":"a","selling_partner_id":"A1B2C3","binding":"b","expires_in":1,"via":"consent"})", true},
      {"/oauth/redeem", R"({"refresh_token":"r","access_token":"a","selling_partner_id":"A1B2C3","binding":"b","expires_in":1,"via":"Consent"})", false},
      {"/oauth/redeem", R"({"refresh_token":"r","access_token":"a","selling_partner_id":"A1B2C3","binding":"b","expires_in":true,"via":"login"})", false},
      {"/oauth/redeem", R"({"refresh_token":"r","access_token":"a","selling_partner_id":"A1B2C3","binding":"b","expires_in":0,"via":"login"})", false},
      {"/oauth/redeem", R"({"refresh_token":"r","access_token":"a","selling_partner_id":"A1B2C","binding":"b","expires_in":5,"via":"login"})", false},
      {"/oauth/redeem", R"({"refresh_token":"","access_token":"a","selling_partner_id":"A1B2C3","binding":"b","expires_in":5,"via":"login"})", false},
      {"/oauth/refresh", R"({"access_token":"a","expires_in":3600})", true},
      {"/oauth/refresh", R"({"access_token":"a","expires_in":3600,"refresh_token":"n","binding":"m"})", true},
      {"/oauth/refresh", R"({"access_token":"a","expires_in":3600,"binding":""})", false},
      {"/oauth/refresh", R"({"access_token":"a","expires_in":3600,"refresh_token":null})", false},
      {"/oauth/refresh", R"({"access_token":"","expires_in":3600})", false},
      {"/oauth/refresh", R"({"access_token":"a","expires_in":"3600"})", false},
  };
  RelayClient c = client();
  RelayLink link = relay.add_link(key.dpk());
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    // Each row starts from a count of 0, so a refusal closes the gate for exactly 60 s and not for
    // a later step.
    gate.ok();
    relay.script(cs.path, RelayScript::raw(cs.body));
    auto call = [&] {
      std::string p = cs.path;
      // The handoff only has to pass the shape check, as the answer does not depend on it.
      if (p == "/oauth/begin") c.begin("link", 8765);
      else if (p == "/oauth/redeem") c.redeem("h1.v1.abc", rid);
      else c.refresh(link.refresh_token, link.binding);
    };
    if (cs.ok) {
      EXPECT_NO_THROW(call());
      EXPECT_TRUE(gate.allowed());
      continue;
    }
    RelayError e = relay_error(call);
    EXPECT_EQ(e.relay_kind(), "relay_config");
    EXPECT_EQ(e.status(), 200);
    // The word comes from the client itself, since a 200 answer has no error word of its own.
    EXPECT_EQ(e.error(), "bad_response");
    EXPECT_EQ(gate.wait_left(), 60);
    EXPECT_EQ(gate.last_kind(), "relay_config");
  }
}

TEST_F(RelayClientTest, StartAddressMustKeepTheBaseSchemeAndHost) {
  // The relay behind an https address (reached through the development host override).
  ScopedHostOverride route("link.pelkaro.jp", relay.port());
  relay.set_public_base("https://link.pelkaro.jp");
  RelayClient c = client("https://link.pelkaro.jp");
  EXPECT_EQ(c.relay_host(), "link.pelkaro.jp");
  // The accepted start address carries the public name and not the local port of the fake, because
  // the fake was told its public base above.
  EXPECT_EQ(c.begin("link", 8765).start_url.rfind("https://link.pelkaro.jp/oauth/start?t=", 0), 0u);
  // Same host and path but http instead of https: the host comparison alone would let this pass.
  relay.script("/oauth/begin", RelayScript::raw(json{{"rid", std::string(43, 'r')},
                                                     {"start_url", "http://link.pelkaro.jp/oauth/start?t=x"},
                                                     {"expires_in", 600}}
                                                    .dump()));
  EXPECT_EQ(relay_error([&] { c.begin("link", 8765); }).error(), "bad_response");
}

TEST_F(RelayClientTest, ClockSkewIsCorrectedOnceFromTheDateHeader) {
  // The fake's clock runs 400 s ahead, so a request signed with the plain local time is refused
  // and its Date header gives the difference.
  relay.set_clock_offset(400);
  RelayLink link = relay.add_link(key.dpk());
  RelayClient c = client();
  // The caller notices nothing of the first refusal; it shows only in the two requests the fake
  // recorded, which carry different nonces.
  EXPECT_NO_THROW(c.refresh(link.refresh_token, link.binding));
  auto seen = relay.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].error, "clock_skew");
  EXPECT_EQ(seen[1].status, 200);
  const long long local = static_cast<long long>(epoch_seconds());
  EXPECT_EQ(seen[1].ts - local, 400);
  EXPECT_NE(seen[0].n, seen[1].n);
  EXPECT_DOUBLE_EQ(skew.get(), 400);
  EXPECT_TRUE(gate.allowed());

  // A later client of the same process starts with the corrected time.
  EXPECT_NO_THROW(client().refresh(link.refresh_token, link.binding));
  EXPECT_EQ(relay.seen().size(), 3u);

  // A second clock_skew answer is final; so is one whose Date cannot be read.
  relay.script("/oauth/refresh", RelayScript::answer(401, "clock_skew").with_date(fakes::http_date(local + 5000)));
  // The first answer moves the offset to 5000 and starts the second attempt, whose refusal is then
  // reported. That makes two requests, 3 to 5.
  RelayError twice = relay_error([&] { c.refresh(link.refresh_token, link.binding); });
  EXPECT_EQ(twice.relay_kind(), "clock");
  EXPECT_EQ(relay.seen().size(), 5u);
  // Puts back the value that the far-off Date replaced, so the next call can show that an
  // unreadable Date changes nothing.
  skew.set(400);
  relay.script("/oauth/refresh", RelayScript::answer(401, "clock_skew").with_date("soon"));
  EXPECT_EQ(relay_error([&] { c.refresh(link.refresh_token, link.binding); }).relay_kind(), "clock");
  // One request more and not two: without a time to correct to, the client does not try again.
  EXPECT_EQ(relay.seen().size(), 6u);
  EXPECT_DOUBLE_EQ(skew.get(), 400);
}

TEST_F(RelayClientTest, NoAnswerIsKindNetAndClosesTheGate) {
  // Started only to obtain an address and then stopped, so that a connection to it finds no
  // server.
  fakes::FakeServer gone;
  std::string base = gone.url();
  gone.stop();
  RelayClient c = client(base);
  RelayError e = relay_error([&] { c.refresh("r", "b"); });
  EXPECT_EQ(e.relay_kind(), "net");
  // Status 0 stands for no answer at all, as no HTTP status exists in this case.
  EXPECT_EQ(e.status(), 0);
  EXPECT_STREQ(e.what(), "連携サーバーにつながりません");
  EXPECT_EQ(gate.wait_left(), 60);
  EXPECT_EQ(gate.last_kind(), "net");

  // A transport of the caller's own that fails the same way.
  RelayOptions o;
  o.base = relay.base();
  o.backoff = &gate;
  // Replaces the network by a function that throws, which also shows the time limit handed to a
  // transport. No clock offset is set here, so the process-wide one is read, but an exchange
  // without an answer does not change it.
  o.transport = [](const std::string&, const std::string&, int timeout) -> HttpResponse {
    EXPECT_EQ(timeout, RELAY_TIMEOUT);
    throw NetError("time-out");
  };
  EXPECT_EQ(relay_error([&] { RelayClient(key, o).begin("link", 8765); }).relay_kind(), "net");
  // The second failure in a row on the same gate, hence the second step, although another client
  // made the call.
  EXPECT_EQ(gate.wait_left(), 120);
}

}  // namespace
}  // namespace linking
