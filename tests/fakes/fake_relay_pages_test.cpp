/*
 * Walks one link attempt through start, arm, consent and redeem with two device keys, and checks
 * at each step that only the key which called begin gets through. The browser's cookie ties the
 * later pages to the start page, so the same FakeBrowser must be used from start to consent. The
 * hand-off value read from the consent page is then redeemed, first with the wrong key and then
 * with the right one.
 */
#include <gtest/gtest.h>

#include "app/link/devicekey.hpp"
#include "app/core/errors.hpp"
#include "app/link/relay.hpp"
#include "app/platform/clock.hpp"
#include "tests/fakes/fake_browser.hpp"
#include "tests/fakes/fake_relay.hpp"

namespace {

using linking::DeviceKey;

// The relay's browser pages accept only the arm signature of the device key that began the
// attempt, and the hand-off they give redeems only for that key.
TEST(HandoffRelayPages, TheArmSignatureAndTheHandOffBelongToTheDeviceKey) {
  platform::FakeClock clock;
  platform::ScopedClock use(&clock);
  fakes::FakeRelay relay;
  relay.set_loopback_base("http://127.0.0.1:1");  // never reached: the browser stops before
  DeviceKey mine = DeviceKey::from_b64(DeviceKey::generate_b64());
  DeviceKey other = DeviceKey::from_b64(DeviceKey::generate_b64());
  auto client = [&](const DeviceKey& k) {
    linking::RelayOptions o;
    o.base = relay.base();
    return linking::RelayClient(k, o);
  };
  linking::RelayBegin begun = client(mine).begin("link", 8770);

  fakes::FakeBrowser browser;
  fakes::BrowserStep start = browser.get(begun.start_url);
  ASSERT_EQ(start.status, 200);
  auto arm = fakes::first_form(start.body);
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->method, "post");
  EXPECT_EQ(arm->action, "http://127.0.0.1:1/oauth/arm");
  ASSERT_EQ(arm->fields.size(), 2u);
  EXPECT_EQ(arm->fields[0], (std::pair<std::string, std::string>{"rid", begun.rid}));
  std::string k = arm->fields[1].second;
  EXPECT_TRUE(linking::is_token43(k));
  EXPECT_EQ(browser.get(relay.base() + "/oauth/start?t=unknown").status, 400);

  std::string go = relay.base() + "/oauth/go?s=";
  EXPECT_EQ(browser.get(go + linking::sign_arm(other, begun.rid, k)).status, 403);
  // Well-formed at 43 characters but not the k in the cookie: the right device key alone does not
  // pass.
  EXPECT_EQ(browser.get(go + linking::sign_arm(mine, begun.rid, std::string(43, 'k'))).status, 403);
  fakes::FakeBrowser stranger;  // no cookie of this attempt
  EXPECT_EQ(stranger.get(go + linking::sign_arm(mine, begun.rid, k)).status, 400);
  // Only the three /oauth/go refusals count; the 400 for the unknown t on /oauth/start does not.
  EXPECT_EQ(relay.go_refusals(), 3);

  fakes::BrowserStep consent = browser.get(go + linking::sign_arm(mine, begun.rid, k));
  ASSERT_EQ(consent.status, 200);
  auto ret = fakes::first_form(consent.body);
  ASSERT_TRUE(ret);
  EXPECT_EQ(ret->action, "http://127.0.0.1:1/oauth/return");
  ASSERT_EQ(ret->fields.size(), 2u);
  std::string h = ret->fields[1].second;
  EXPECT_TRUE(linking::is_h1(h));

  // The refused redeem must leave h usable, because the right key redeems the same h below.
  try {
    client(other).redeem(h, begun.rid);
    ADD_FAILURE() << "redeemed for another device key";
  } catch (const core::RelayError& e) {
    EXPECT_EQ(e.relay_kind(), "relink");
  }
  relay.set_consent("A2SELLER0002", "login");
  linking::RelayRedeem r = client(mine).redeem(h, begun.rid);
  EXPECT_EQ(r.selling_partner_id, "A2SELLER0001");  // given at the consent, before the change
  EXPECT_EQ(r.via, "consent");
  // The binding carries the device key's dpk right after a five-character prefix.
  EXPECT_EQ(r.binding.find(mine.dpk()), 5u);
}

}  // namespace
