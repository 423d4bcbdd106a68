/*
 * Drives a link attempt from its start to its end: arm signs the relay address, accept_return
 * takes the hand-off value, a redeem runs in the background, and the outcome page reports the
 * result. The harness supplies a scripted relay, a scripted seller endpoint and a virtual clock,
 * so retries and time windows pass without real waiting. redeem_gate holds a redeem at the relay's
 * door for tests that need something to happen meanwhile. Tests compare the stored attempt, the
 * saved credentials, the number of calls and the recorded waits. The last two tests check the
 * seller lookup and its text helpers without a flow.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>

#include "app/link/link_test_util.hpp"
#include "app/link/linkflow.hpp"

namespace {

using json = nlohmann::json;
using linking::LinkFlow;
using fakes::RelayScript;

// Adds the short steps shared by these tests to the harness. A typical test calls started, gets a
// value from the relay for that rid, and passes both to hand_off.
class HandoffTest : public linktest::LinkHarness {
 protected:
  // A started attempt: its rid.
  std::string started(const std::string& purpose = "link") {
    // The rid is read back from the recorded attempt, so the attempt must have been stored by the
    // time begin_link returns.
    begin_link(purpose);
    return attempt().rid;
  }
  std::string k43(char c = 'k') { return std::string(43, c); }
  // Posts a hand-off and waits for its redeem to end; answers the outcome page.
  std::string hand_off(const std::string& rid, const std::string& h) {
    // A refused post has no outcome to ask for, so it comes back as "refused:" and its kind, which
    // matches no page name and shows the reason in a failed check. wait_idle comes before outcome
    // so that the page is the final one and not "working".
    auto a = flow->accept_return(rid, h);
    if (a.kind != "accepted") return "refused:" + a.kind;
    flow->wait_idle();
    return flow->outcome(*a.key);
  }
};

TEST_F(HandoffTest, ArmSignsTheRelayAddressForALiveAttempt) {
  std::string rid = started();
  linking::ArmAnswer a = flow->arm(rid, k43());
  ASSERT_EQ(a.kind, "ok");
  std::string prefix = relay.base() + "/oauth/go?s=";
  // rfind with start position 0 can match only at the beginning, so this tests that the address
  // starts with the prefix. What follows it is the signature.
  ASSERT_EQ(a.address->rfind(prefix, 0), 0u);
  std::string sig = a.address->substr(prefix.size());
  EXPECT_EQ(sig.size(), 86u);
  // The signature must fit the device key in the store and this exact pair of rid and k.
  auto key = linking::DeviceKey::from_b64(value("OAUTH_DEVICE_KEY"));
  EXPECT_TRUE(linking::ed25519_verify(linking::b64d(key.dpk()), linking::arm_message(rid, k43()), linking::b64d(sig)));
  EXPECT_EQ(attempt().state, "armed");
  EXPECT_EQ(flow->arm(rid, k43('q')).kind, "ok");  // signed again; the state stays armed
  EXPECT_EQ(attempt().state, "armed");

  // A changed device key fails the attempt; afterwards it is finished and never signed for.
  store()->set("OAUTH_DEVICE_KEY", linking::DeviceKey::generate_b64());
  // The first call after the change finds the mismatch and reports it. The attempt is then
  // finished, so the same call again answers "cancelled" and gives no address.
  EXPECT_EQ(flow->arm(rid, k43()).kind, "failed");
  EXPECT_EQ(attempt().state, "failed");
  EXPECT_EQ(attempt().note, "dkt_changed");
  EXPECT_EQ(flow->arm(rid, k43()).kind, "cancelled");
  EXPECT_FALSE(flow->arm(rid, k43()).address);
  // This id has the right length but belongs to no attempt.
  EXPECT_EQ(flow->arm(std::string(43, 'z'), k43()).kind, "unknown");
}

TEST_F(HandoffTest, ArmAndReturnPostsAreCountedPerAttemptAndApartForUnknownIds) {
  std::string rid = started();
  // A flood of posts for attempts not on record is refused as a whole ...
  for (int i = 0; i < LinkFlow::UNKNOWN_PER_MIN; ++i)
    EXPECT_EQ(flow->arm(std::string(42, 'u') + static_cast<char>('a' + i), k43()).kind, "unknown") << i;
  // The flood above used arm, yet a return post with another unknown id is refused as well: both
  // kinds of post share one count for unknown ids.
  EXPECT_EQ(flow->accept_return(std::string(43, 'v'), "h1.v1.x").kind, "busy");
  EXPECT_EQ(flow->arm(std::string(43, 'w'), k43()).kind, "busy");
  // ... while the real attempt has its own count: ten arm posts in a window.
  for (int i = 0; i < LinkFlow::ARM_PER_RID; ++i) {
    // With a limit of ten, these posts fall at seconds 0 to 9 and the refused one below at second
    // 10.
    EXPECT_EQ(flow->arm(rid, k43()).kind, "ok") << i;
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(flow->arm(rid, k43()).kind, "busy");
  clock.advance(std::chrono::seconds(50));  // 60 s after the first
  // At second 60 the post of second 0 has left the window and frees one place. The refused post
  // took none, or this call would be refused too. The next call is busy again because the posts of
  // seconds 1 to 9 still count.
  EXPECT_EQ(flow->arm(rid, k43()).kind, "ok");
  EXPECT_EQ(flow->arm(rid, k43()).kind, "busy");
  EXPECT_EQ(flow->arm(std::string(43, 'w'), k43()).kind, "unknown");  // the flood's window is over too

  // Five return posts per attempt and window.
  redeem_gate.close();  // the accepted value waits, so nothing ends in between
  EXPECT_EQ(flow->accept_return(rid, "h1.v1.same").kind, "accepted");
  // At the door the redeem holds no file lock; before it, its read of the attempt would race the
  // posts below for the credential lock, whose pauses pass at once on the virtual clock.
  redeem_gate.until_waiting();
  // Starts at 1 because the post before the gate was already counted. Repeating the same value is
  // accepted but still uses up the limit.
  for (int i = 1; i < LinkFlow::RETURN_PER_RID; ++i) EXPECT_EQ(flow->accept_return(rid, "h1.v1.same").kind, "accepted");
  EXPECT_EQ(flow->accept_return(rid, "h1.v1.same").kind, "busy");
  redeem_gate.open();
}

TEST_F(HandoffTest, OneRedeemPerValueAndAtMostThreeValues) {
  std::string rid = started();
  std::string h = relay.issue_handoff(rid);
  std::vector<std::string> keys;
  // The value is posted again while its redeem is at the relay's door. Before that, the redeem's
  // read of the attempt would race these posts for the credential lock, whose pauses pass at once
  // on the virtual clock.
  redeem_gate.close();
  for (int i = 0; i < 3; ++i) {
    auto a = flow->accept_return(rid, h);
    ASSERT_EQ(a.kind, "accepted");
    keys.push_back(*a.key);
    EXPECT_EQ(keys.back().size(), 16u);
    // Only the first post starts a redeem, so this is the one moment to wait for it to reach the
    // gate. The two later posts then meet a redeem that is under way.
    if (i == 0) redeem_gate.until_waiting();
  }
  redeem_gate.open();
  flow->wait_idle();
  EXPECT_EQ(relay.calls("/oauth/redeem"), 1);
  // Each post got its own key variable, and whichever key a browser page holds must lead to the
  // result of the single redeem.
  for (const auto& k : keys) EXPECT_EQ(flow->outcome(k), "done");
  EXPECT_EQ(attempt().h_seen, 1);
  // A new value for an attempt that is done is answered with a key, but it is not redeemed: the
  // number of relay calls stays at 1.
  EXPECT_EQ(flow->accept_return(rid, relay.issue_handoff(rid)).kind, "accepted");  // done: just a key
  flow->wait_idle();
  EXPECT_EQ(relay.calls("/oauth/redeem"), 1);

  // Values that end without a final state leave the attempt open for the next one, up to three.
  rid = started();
  // Queues one refusal for each of the three values. A bad_handoff answer is not retried, so each
  // value uses exactly one.
  for (int i = 0; i < 3; ++i) relay.script("/oauth/redeem", RelayScript::answer(400, "bad_handoff"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hand_off(rid, relay.issue_handoff(rid)), "bad_handoff") << i;
    EXPECT_EQ(attempt().state, "handed");
    EXPECT_EQ(attempt().note, "bad_handoff");
  }
  // The fourth value is turned down before it is counted or redeemed, so h_seen stays at 3. This
  // ends the attempt, and a fifth value finds it finished.
  EXPECT_EQ(flow->accept_return(rid, relay.issue_handoff(rid)).kind, "failed");
  EXPECT_EQ(attempt().state, "failed");
  EXPECT_EQ(attempt().note, "too_many");
  EXPECT_EQ(attempt().h_seen, 3);
  EXPECT_EQ(flow->accept_return(rid, relay.issue_handoff(rid)).kind, "cancelled");
  // One call from the first attempt and three from this one.
  EXPECT_EQ(relay.calls("/oauth/redeem"), 4);
}

TEST_F(HandoffTest, AValuePostedWhileARedeemRunsStartsNothing) {
  std::string rid = started();
  redeem_gate.close();
  auto first = flow->accept_return(rid, relay.issue_handoff(rid));
  redeem_gate.until_waiting();
  // A different value this time, posted while the first is held at the gate. It is neither
  // redeemed nor counted in h_seen, and its key shows the result of the redeem already running.
  auto second = flow->accept_return(rid, relay.issue_handoff(rid));
  EXPECT_EQ(second.kind, "accepted");
  EXPECT_TRUE(flow->status()["link"]["running"].get<bool>());
  redeem_gate.open();
  flow->wait_idle();
  EXPECT_EQ(relay.calls("/oauth/redeem"), 1);
  EXPECT_EQ(attempt().h_seen, 1);
  EXPECT_EQ(flow->outcome(*first.key), "done");
  EXPECT_EQ(flow->outcome(*second.key), "done");
}

TEST_F(HandoffTest, RedeemRetryTimelines) {
  // waits lists the pauses expected between tries, in seconds. no_answer makes the redeem request
  // itself fail instead of scripting a reply. When the scripted answers run out, the relay goes
  // back to its normal reply, which is how the second case ends as linked.
  struct Case {
    const char* name;
    std::vector<RelayScript> answers;
    bool no_answer;
    std::string state, note, page;
    std::vector<double> waits;
  };
  // One pause of 5 s and seventeen of 15 s, 260 s in all. Eighteen pauses lie between nineteen
  // tries, hence the nineteen scripted answers below. A 409 busy follows another rule: pauses of 2
  // s, and the sixth busy answer ends the attempt as failed.
  std::vector<double> net_waits{5};
  for (int i = 0; i < 17; ++i) net_waits.push_back(15);
  std::vector<RelayScript> unavailable(19, RelayScript::answer(503, "amazon_unavailable"));
  std::vector<RelayScript> busy503(19, RelayScript::answer(503, "busy"));
  Case cases[] = {
      {"409 busy six times", std::vector<RelayScript>(6, RelayScript::answer(409, "busy")), false, "failed", "busy",
       "busy", {2, 2, 2, 2, 2}},
      {"409 busy five times, then an answer", std::vector<RelayScript>(5, RelayScript::answer(409, "busy")), false,
       "done", "linked", "done", {2, 2, 2, 2, 2}},
      {"no answer until the deadline", {}, true, "handed", "net", "failed", net_waits},
      {"Amazon unavailable until the deadline", unavailable, false, "handed", "amazon_unavailable", "failed", net_waits},
      {"relay busy until the deadline", busy503, false, "handed", "relay", "failed", net_waits},
      {"code expired", {RelayScript::answer(410, "expired")}, false, "failed", "code_expired", "expired", {}},
      {"bad hand-off", {RelayScript::answer(400, "bad_handoff")}, false, "handed", "bad_handoff", "bad_handoff", {}},
      {"device refused", {RelayScript::answer(401, "bad_proof")}, false, "handed", "denied", "failed", {}},
      {"rate limited", {RelayScript::answer(429, "rate_limited")}, false, "handed", "busy", "busy", {}},
      {"clock", {RelayScript::answer(401, "clock_skew").with_date("soon")}, false, "handed", "clock", "failed", {}},
      {"other relay error", {RelayScript::answer(500, "")}, false, "handed", "relay", "failed", {}},
  };
  for (const auto& c : cases) {
    std::string rid = started();
    for (const auto& a : c.answers) relay.script("/oauth/redeem", a);
    // Assigned on each pass, so the case without answers does not carry over into the next one.
    redeem_fails = c.no_answer;
    // Cleared after the attempt has started, so that only the pauses of the redeem are compared.
    clear_sleeps();
    EXPECT_EQ(hand_off(rid, relay.issue_handoff(rid)), c.page) << c.name;
    EXPECT_EQ(attempt().state, c.state) << c.name;
    EXPECT_EQ(attempt().note, c.note) << c.name;
    EXPECT_EQ(sleeps(), c.waits) << c.name;
    json st = flow->status();
    if (c.note != "linked") {
      // The button named in the message depends on whether the profile is linked. The second case
      // links it, so the cases after it expect the label for linking again.
      EXPECT_EQ(st["link"]["message"], *linking::link_text(c.note == "busy" ? "busy" : c.note,
                                                        st["linked"].get<bool>() ? "連携し直す" : "Amazonと連携"))
          << c.name;
    }
  }
}

TEST_F(HandoffTest, FinalChecksRefuseWithoutSaving) {
  // redeems tells on which side of the relay call the check sits. A changed device key is noticed
  // before the value is sent, so it costs no call; the other causes show up only after the redeem
  // has answered.
  struct Case {
    const char* name;
    std::function<void()> before_handoff;
    std::string purpose;
    std::string note;
    int redeems;
  } cases[] = {
      {"device key changed", [this] { store()->set("OAUTH_DEVICE_KEY", linking::DeviceKey::generate_b64()); }, "link",
       "dkt_changed", 0},
      {"not in Japan", [this] { spapi.set_mode(fakes::Participating::japan_not_participating); }, "link", "not_jp", 1},
      {"no Japan at all", [this] { spapi.set_mode(fakes::Participating::no_japan); }, "link", "not_jp", 1},
      {"seller removed before a reauthorisation",
       [this] { store()->delete_key("OAUTH_SELLER_ID"); }, "reauth", "not_linked", 1},
  };
  for (const auto& c : cases) {
    // Each case starts from an unlinked profile, whatever the one before left behind. A
    // reauthorisation needs an existing link, so that case stores one.
    store()->delete_many({"OAUTH_REFRESH_TOKEN", "OAUTH_BINDING", "OAUTH_SELLER_ID", "OAUTH_STORE_NAME"});
    if (c.purpose == "reauth") store_link("A2SELLER0001", std::nullopt);
    spapi.set_mode(fakes::Participating::japan);
    std::string rid = started(c.purpose);
    // Runs after the attempt has started and before the value arrives, so the change falls in the
    // middle of the attempt.
    c.before_handoff();
    // The relay's count runs on through all cases, so the difference is what belongs to this one.
    int before = relay.calls("/oauth/redeem");
    EXPECT_EQ(hand_off(rid, relay.issue_handoff(rid)), "failed") << c.name;
    EXPECT_EQ(attempt().state, "failed") << c.name;
    EXPECT_EQ(attempt().note, c.note) << c.name;
    EXPECT_EQ(relay.calls("/oauth/redeem") - before, c.redeems) << c.name;
    // A refused first link must leave no token, and a refused reauthorisation must leave the old
    // one untouched.
    if (c.purpose == "link") EXPECT_FALSE(has("OAUTH_REFRESH_TOKEN")) << c.name;
    else EXPECT_EQ(value("OAUTH_REFRESH_TOKEN"), "Atzr|old-token") << c.name;
    // Spelled out: the page shows these texts as they are.
    const std::map<std::string, std::string> shown = {
        {"dkt_changed", "連携の途中で端末鍵が変わりました。もう一度［Amazonと連携］を押してください。"},
        {"not_jp", "日本のマーケットプレイスに参加していないアカウントです。"},
        {"not_linked", "まだ Amazon と連携していません。［連携を更新する］を押してください。"}};
    EXPECT_EQ(flow->status()["link"]["message"], shown.at(c.note)) << c.name;
  }
  // Checked once for all cases together: none of them may have handed on an access token or run a
  // hook.
  EXPECT_TRUE(tokens().remembered.empty());
  EXPECT_EQ(hooks(), 0);
}

// A credential file that can no longer be decrypted when the redeem starts holds no device key:
// the attempt ends as failed with "dkt_changed" instead of staying handed until it expires.
TEST_F(HandoffTest, ACredentialFileUnreadableAtTheRedeemEndsTheAttempt) {
  // Both steps come before the file is overwritten, since the attempt has to start with a readable
  // device key.
  std::string rid = started();
  std::string h = relay.issue_handoff(rid);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the redeem reads it.
  std::ofstream(core::paths().secrets(), std::ios::binary | std::ios::trunc) << "garbage";
  EXPECT_EQ(hand_off(rid, h), "failed");
  EXPECT_EQ(attempt().state, "failed");
  EXPECT_EQ(attempt().note, "dkt_changed");
  EXPECT_EQ(relay.calls("/oauth/redeem"), 0);
}

TEST_F(HandoffTest, ACancelDuringTheParticipationCheckSavesNothing) {
  make_flow([this](linking::LinkParts& p) {
    // The cancel happens inside the seller check, after the redeem and before the save. The
    // request then goes on as normal, so a usable answer arrives for an attempt that has already
    // been cancelled and must be dropped.
    p.http_get = [this](const std::string& url, const auto& headers, double timeout) {
      flow->cancel();
      return linking::_sp_get(url, headers, timeout);
    };
  });
  std::string rid = started();
  EXPECT_EQ(hand_off(rid, relay.issue_handoff(rid)), "cancelled");
  EXPECT_EQ(spapi.calls(), 1);
  EXPECT_FALSE(has("OAUTH_REFRESH_TOKEN"));
  EXPECT_FALSE(has("OAUTH_SELLER_ID"));
  EXPECT_EQ(attempt().state, "cancelled");
  EXPECT_EQ(attempt().note, "cancelled");
  // A cancelled attempt shows no message, unlike a failed one.
  EXPECT_TRUE(flow->status()["link"]["message"].is_null());
}

TEST_F(HandoffTest, AnotherSellerKeepsTheStoredLinkAndNamesBoth) {
  // The message names a shop by its stored name, or by the last four characters of the seller id
  // when there is no name: A2SELLER0001 becomes 0001.
  struct Case {
    std::optional<std::string> old_name, new_name;
    std::string message;
  } cases[] = {
      {"旧ショップ", "新ショップ",
       "前と違う出品者アカウント（新ショップ）で承認されました。このプロファイルは 旧ショップ 用なので、置き換えませんでした。"},
      {std::nullopt, std::nullopt,
       "前と違う出品者アカウント（出品者ID 末尾 0001）で承認されました。このプロファイルは 出品者ID 末尾 9999 "
       "用なので、置き換えませんでした。"},
  };
  for (const auto& c : cases) {
    // The name of the case before would otherwise remain and show up in the case without names.
    store()->delete_key("OAUTH_STORE_NAME");
    store_link("A2OLDSELLER9999", c.old_name);
    spapi.set_store_name(c.new_name);
    relay.set_consent("A2SELLER0001", "consent");
    // Neither purpose may replace the link of another seller, so both run against the same stored
    // one.
    for (const std::string purpose : {"link", "reauth"}) {
      std::string rid = started(purpose);
      EXPECT_EQ(hand_off(rid, relay.issue_handoff(rid, "consent", "A2SELLER0001")), "failed");
      EXPECT_EQ(attempt().note, "seller_mismatch");
      // Token, binding, seller id and name belong together. A mismatch must leave all four as they
      // were, because a mix of two sellers would be worse than either.
      EXPECT_EQ(value("OAUTH_REFRESH_TOKEN"), "Atzr|old-token");
      EXPECT_EQ(value("OAUTH_BINDING"), "bnd-old");
      EXPECT_EQ(value("OAUTH_SELLER_ID"), "A2OLDSELLER9999");
      EXPECT_EQ(value("OAUTH_STORE_NAME"), c.old_name.value_or(""));
      EXPECT_EQ(flow->status()["link"]["message"], c.message) << purpose;
    }
  }
}

TEST_F(HandoffTest, ASlowRedeemShowsWorkingAndAnUnknownKeyClosesAtOnce) {
  // Taken from the real clock, because the virtual one would not show whether the call actually
  // blocked.
  auto real = std::chrono::steady_clock::now();
  EXPECT_EQ(flow->outcome("AAAAAAAAAAAAAAAA"), "closed");
  EXPECT_LT(std::chrono::steady_clock::now() - real, std::chrono::seconds(2));

  std::string rid = started();
  redeem_gate.close();
  auto a = flow->accept_return(rid, relay.issue_handoff(rid));
  redeem_gate.until_waiting();
  // outcome blocks while the redeem runs, so it gets its own thread and this one stays free to
  // move the clock.
  auto page = std::async(std::launch::async, [&] { return flow->outcome(*a.key); });
  EXPECT_EQ(page.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);  // still waiting
  // The wait inside outcome runs on the virtual clock. The 700 real milliseconds above did not
  // shorten it, but this step of 10.5 s carries it past its limit.
  clock.advance(std::chrono::milliseconds(10'500));
  EXPECT_EQ(page.get(), "working");
  redeem_gate.open();
  flow->wait_idle();
  // "working" was an interim answer: the same key gives the final page once the redeem has ended.
  EXPECT_EQ(flow->outcome(*a.key), "done");
}

TEST_F(HandoffTest, AMissingStoreNameRemovesTheStoredOne) {
  // The same seller as in the relay's answer, so the link is replaced and not refused. The old
  // name must go with it, or the page would go on showing a name that the seller endpoint no
  // longer gives.
  store_link("A2SELLER0001", "古い名前");
  spapi.set_store_name(std::nullopt);
  std::string rid = started();
  EXPECT_EQ(hand_off(rid, relay.issue_handoff(rid)), "done");
  EXPECT_FALSE(has("OAUTH_STORE_NAME"));
  EXPECT_NE(value("OAUTH_REFRESH_TOKEN"), "Atzr|old-token");
  EXPECT_EQ(flow->status()["link"]["message"], "連携しました：出品者ID 末尾 0001・日本");
  EXPECT_EQ(flow->status()["store_name"], nullptr);
}

TEST_F(HandoffTest, AnUncheckableSellerIsTriedThreeTimesAndLogged) {
  spapi.set_mode(fakes::Participating::forbidden);
  std::string rid = started();
  clear_sleeps();
  EXPECT_EQ(hand_off(rid, relay.issue_handoff(rid)), "failed");
  EXPECT_EQ(attempt().note, "check_failed");
  EXPECT_EQ(spapi.calls(), 3);
  // Three tries with a pause of 2 s between them and none after the last.
  EXPECT_EQ(sleeps(), (std::vector<double>{2, 2}));
  std::string line;
  for (const auto& l : log_lines())
    if (l.find("出品者アカウントを確かめられませんでした") != std::string::npos) line = l;
  // The reasons of all three tries stand in one line, joined by a middle dot: the group matches
  // the first two and the rest matches the third. The full-width brackets are ordinary text to the
  // regex, and the ASCII ones form the group.
  std::regex shape("  Amazonとの連携：出品者アカウントを確かめられませんでした（"
                   "(HTTP 403 Unauthorized（id fake-[0-9a-f]{16}）・){2}HTTP 403 Unauthorized（id fake-[0-9a-f]{16}））");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(HandoffTest, ASaveThatCannotTakeTheLockFailsAfterThreeTries) {
  // Declared before the flow is rebuilt because both callbacks refer to it. It stays empty until
  // the seller check runs.
  std::unique_ptr<platform::HeldLock> held;
  make_flow([&held](linking::LinkParts& p) {
    p.http_get = [&held](const std::string& url, const auto& headers, double timeout) {
      // Taking the lock here lets the redeem finish its earlier reads of the file and blocks just
      // the save that follows the check.
      held = linking::SecretStore::file_lock(core::paths().secrets());  // another process holds the file
      return linking::_sp_get(url, headers, timeout);
    };
  });
  // Lets go of the lock as soon as the failed save is logged, so later use of the credential file
  // does not meet it.
  on_log = [&held](const std::string& line) {
    if (line.find("結果を保存できませんでした") != std::string::npos) held.reset();
  };
  std::string rid = started();
  clear_sleeps();
  EXPECT_EQ(hand_off(rid, relay.issue_handoff(rid)), "failed");
  EXPECT_EQ(attempt().state, "failed");
  EXPECT_EQ(attempt().note, "save_failed");
  EXPECT_FALSE(has("OAUTH_REFRESH_TOKEN"));
  auto waits = sleeps();
  // Two pauses of 0.5 s lie between three tries. They are counted and not compared as a list, so
  // pauses of other lengths do not matter here.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 0.5), 2);
  auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  Amazonとの連携の結果を保存できませんでした（SecretsBusy）"), lines.end());
  // The callback holds a reference to the local variable held, so it is removed before that
  // variable goes out of scope.
  on_log = {};
}

TEST(HandoffParticipation, AnswersOfTheSellersEndpoint) {
  // Pauses between tries run on this clock, so the failing cases do not slow the test down.
  platform::FakeClock clock;
  platform::ScopedClock use(&clock);
  fakes::FakeSpApi sp;
  // name_shown is separate from result: a shop that does not take part can still have a name.
  // Malformed answers and server errors count as "check_failed" and not as "not_jp", because they
  // say nothing about the seller.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string result;
    std::optional<std::string> name_shown;
  } cases[] = {
      {"taking part", [&] { sp.set_mode(fakes::Participating::japan); }, "ok", "テストショップ"},
      {"not taking part", [&] { sp.set_mode(fakes::Participating::japan_not_participating); }, "not_jp", "テストショップ"},
      {"no Japan", [&] { sp.set_mode(fakes::Participating::no_japan); }, "not_jp", std::nullopt},
      {"refused", [&] { sp.set_mode(fakes::Participating::forbidden); }, "check_failed", std::nullopt},
      {"not an object", [&] { sp.script(200, "[]"); }, "check_failed", std::nullopt},
      {"payload not a list", [&] { sp.script(200, R"({"payload":{}})"); }, "check_failed", std::nullopt},
      {"not JSON", [&] { sp.script(200, "<html>"); }, "check_failed", std::nullopt},
      {"server error", [&] { sp.script(500, R"({"payload":[]})"); }, "check_failed", std::nullopt},
      {"participation as text",
       [&] {
         // The text "false" is not the boolean false, and the result here is "ok". In the raw
         // string \t is a JSON escape, so the name contains a real tab, which is removed along
         // with the outer spaces.
         sp.script(200, R"({"payload":[{"marketplace":{"id":"A1VC38T7YXB528"},"participation":{"isParticipating":"false"},)"
                        R"("storeName":"  Shop\tName  "}]})");
       },
       "ok", "ShopName"},
  };
  for (const auto& c : cases) {
    c.setup();
    // The base address is passed with a slash at its end, so the lookup has to cope with one.
    auto p = linking::check_participation(sp.base() + "/", "Atza|token");
    EXPECT_EQ(p.result, c.result) << c.name;
    EXPECT_EQ(p.store_name, c.name_shown) << c.name;
  }
  EXPECT_EQ(sp.tokens_seen().back(), "Atza|token");
  // No connection at all.
  auto p = linking::check_participation("http://127.0.0.1:1", "Atza|token");
  // A refused connection must come back as a result and not as an exception.
  EXPECT_EQ(p.result, "check_failed");
}

TEST(HandoffParticipation, StoreNamesRequestIdsAndErrorCodes) {
  // Each of these characters takes 3 bytes in UTF-8, so 120 of them are 360 bytes. The limit of
  // 100 characters keeps 300 bytes; a cut by bytes could split a character.
  std::string shop;
  for (int i = 0; i < 120; ++i) shop += "店";
  struct Case {
    json value;
    std::optional<std::string> want;
  } names[] = {
      {"ぺるかろ商店", "ぺるかろ商店"},
      {std::string(150, 'a'), std::string(100, 'a')},
      {shop, shop.substr(0, 300)},  // characters, not bytes
      {"日本" + std::string(148, 'x'), "日本" + std::string(98, 'x')},
      {"　　　", std::nullopt},
      {"  Shop   Name  ", "Shop Name"},
      {"Shop\tName\nTwo\r", "ShopNameTwo"},
      {"ぺるかろ　商店", "ぺるかろ商店"},
      {"a\u00a0b\u200bc", "abc"},
      {"", std::nullopt},
      {42, std::nullopt},
      {nullptr, std::nullopt},
  };
  // Runs of plain spaces shrink to one and outer ones go. Tabs, line breaks, and full-width,
  // no-break and zero-width spaces are removed without a space in their place. A name with nothing
  // left, or a value that is not text, gives no name at all.
  for (const auto& c : names) EXPECT_EQ(linking::_store_name(c.value), c.want) << c.value.dump();

  // Eleven letters, digits and hyphens pass. Five characters are too few, 65 too many, and a space
  // is refused; each of these gives an empty text, not a shortened id.
  EXPECT_EQ(linking::_request_id("abcdEF12-34"), "abcdEF12-34");
  EXPECT_EQ(linking::_request_id("short"), "");
  EXPECT_EQ(linking::_request_id(std::string(65, 'a')), "");
  EXPECT_EQ(linking::_request_id("abcd efgh"), "");
  EXPECT_EQ(linking::_error_code(json::parse(R"({"errors":[{"code":"Unauthorized"}]})")), "Unauthorized");
  // Unlike a request id, a long code is cut, here from 60 characters to 40. A code with a space,
  // an empty list and an answer that is not an object give an empty text without throwing.
  EXPECT_EQ(linking::_error_code(json::parse(R"({"errors":[{"code":")" + std::string(60, 'A') + R"("}]})")),
            std::string(40, 'A'));
  EXPECT_EQ(linking::_error_code(json::parse(R"({"errors":[{"code":"bad code"}]})")), "");
  EXPECT_EQ(linking::_error_code(json::parse(R"({"errors":[]})")), "");
  EXPECT_EQ(linking::_error_code(json::parse(R"([1])")), "");
}

}  // namespace
