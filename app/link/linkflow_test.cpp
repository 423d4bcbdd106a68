/*
 * Drives the account link from start to saved credentials against a scripted relay and a scripted
 * SP-API, then checks what is left in the credential file, the attempt records, the settings
 * database and the log. The browser tests run a whole link through the fixture and afterwards read
 * the results through the flow's own view. Time comes from a controllable clock, so expiry and
 * display limits are crossed by advancing it rather than by waiting. Steps inside a test build on
 * each other: attempts, relay call counts and callback counts accumulate, so reordering them
 * changes the expected numbers.
 */
#include "app/link/linkflow.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/link/link_test_util.hpp"
#include "app/store/settings.hpp"
#include "app/shell/startup.hpp"
#include "app/core/timez.hpp"
#include "app/store/db.hpp"
#include "app/platform/os_kind.hpp"

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using fakes::RelayScript;

class LinkFlowTest : public linktest::LinkHarness {};

// Spelled out here instead of read from LINK_TEXT, so a change of the wording fails the test.
constexpr std::string_view BUSY_TEXT = "混み合っています。1分ほどおいてからもう一度お試しください。";

TEST(LinkFlowTexts, ButtonNamesAndOsWording) {
  EXPECT_EQ(linking::LINK_TEXT.size(), 24u);
  EXPECT_EQ(linking::link_text("expired"), "時間切れです。もう一度［Amazonと連携］を押してください。");
  EXPECT_EQ(linking::link_text("expired", "連携を更新する"), "時間切れです。もう一度［連携を更新する］を押してください。");
  // This text names no button, so the button argument must leave it unchanged.
  EXPECT_EQ(linking::link_text("busy", "連携し直す"), std::string(BUSY_TEXT));
  EXPECT_FALSE(linking::link_text(""));
  // "linked" and "superseded" are notes of an attempt, not message codes, so they have no text.
  // The message of a successful link is built from the store name and seller instead.
  EXPECT_FALSE(linking::link_text("linked"));
  EXPECT_FALSE(linking::link_text("superseded"));

  // A refusal carries its code, status and text, with the relay's reference at the end.
  core::LinkError e = linking::link_error("relay", 503, "0123abcd");
  EXPECT_EQ(e.code(), "relay");
  EXPECT_EQ(e.status(), 503);
  EXPECT_EQ(e.text(), *linking::link_text("relay") + "（ref 0123abcd）");
  EXPECT_EQ(linking::link_error("nonsense", 409).text(), *linking::link_text("failed"));

  // The override applies to the rest of the test, so checks that do not concern the Mac wording
  // belong above it.
  platform::ScopedOsKind mac(platform::OsKind::mac);
  EXPECT_NE(linking::link_text("clock")->find("Mac の［システム設定］→［一般］→［日付と時刻］で「日付と時刻を自動的に設定」"),
            std::string::npos);
  EXPECT_NE(linking::link_text("secrets_unreadable")->find("Mac のユーザー"), std::string::npos);
}

TEST_F(LinkFlowTest, StartRecordsTheAttemptAndOpensTheRelayStartPage) {
  ojson out = flow->start("link", true, 8770);
  // Comparing the dump fixes the key order as well as the values. The url is null because the
  // browser was opened and the user needs no address.
  EXPECT_EQ(out.dump(), R"({"ok":true,"state":"opened","purpose":"link","expires_in":1560,"opened":true,"url":null})");
  ASSERT_EQ(opened.size(), 1u);
  // A search with rfind from position 0 can match only at the beginning, so a result of 0 means
  // "starts with".
  EXPECT_EQ(opened[0].rfind(relay.base() + "/oauth/start?t=", 0), 0u);

  auto rec = attempt();
  EXPECT_EQ(rec.state, "opened");
  EXPECT_EQ(rec.port, 8770);
  EXPECT_EQ(rec.purpose, "link");
  EXPECT_EQ(rec.pid, static_cast<long long>(::getpid()));
  // The thumbprint is recomputed from the key in the credential file, which proves that the
  // attempt is bound to the key that was saved and not to a temporary one.
  EXPECT_EQ(rec.dkt, linking::DeviceKey::from_b64(value("OAUTH_DEVICE_KEY")).dkt());
  auto seen = relay.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].payload.find(R"("port":8770,"purpose":"link")"), std::string::npos);

  // Without the browser: the address comes back for the user to open, nothing is opened, and
  // the earlier attempt is superseded with the same device key.
  ojson quiet = flow->start("link", false, 8765);
  // Three values are told apart: null when no opening was asked for, true when the opener
  // succeeded, and false when it was tried and failed.
  EXPECT_TRUE(quiet["opened"].is_null());
  EXPECT_EQ(quiet["url"].get<std::string>().rfind(relay.base() + "/oauth/start?t=", 0), 0u);
  EXPECT_EQ(opened.size(), 1u);
  auto all = flow->pending().all();
  // The superseded attempt stays in the records, oldest first, so index 0 is the first start and
  // index 1 the one that replaced it.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].note, "superseded");
  EXPECT_EQ(all[1].dkt, rec.dkt);

  // An opener that fails counts as not opened.
  make_flow([](linking::LinkParts& p) { p.opener = [](const std::string&) -> bool { throw std::runtime_error("x"); }; });
  EXPECT_EQ(flow->start("link", true, 8765)["opened"], false);
}

// Each row sets up one cause and names the code and HTTP status expected for it. The status is the
// flow's own: the relay's 401 for a refused device reaches the caller as 409.
TEST_F(LinkFlowTest, StartRefusals) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string purpose;
    std::optional<int> port;
    std::string code;
    int status;
    std::string ends_with = {};
    // Rows that reach the relay can leave this out. Rows with false must be refused without the
    // relay's begin counter rising, and an empty ends_with skips the check of the text's end.
    bool relay_called = true;
  } cases[] = {
      {"unknown purpose", [] {}, "relink", 8765, "bad_request", 400, {}, false},
      {"no port", [] {}, "link", std::nullopt, "port", 409, {}, false},
      {"port below the range", [] {}, "link", 8764, "port", 409, {}, false},
      {"port above the range", [] {}, "link", 8785, "port", 409, {}, false},
      {"reauth without a seller", [] {}, "reauth", 8765, "not_linked", 409, {}, false},
      {"rate limited", [this] { relay.script("/oauth/begin", RelayScript::answer(429, "rate_limited")); }, "link",
       8765, "busy", 429},
      {"relay failure with a reference",
       [this] { relay.script("/oauth/begin", RelayScript::answer(503, "server_config", "0123abcd")); }, "link", 8765,
       "relay", 503, "（ref 0123abcd）"},
      {"refused device", [this] { relay.script("/oauth/begin", RelayScript::answer(401, "relink_required")); },
       "link", 8765, "denied", 409},
      {"clock off twice",
       [this] {
         // The date sent with this answer is a word and not a time. The start must still end in
         // the "clock" refusal with 409.
         relay.script("/oauth/begin", RelayScript::answer(401, "clock_skew").with_date("soon"));
       },
       "link", 8765, "clock", 409},
      {"no answer", [this] { begin_fails = true; }, "link", 8765, "net", 503, {}, false},
  };
  for (const auto& c : cases) {
    // The flag belongs to the fixture and would otherwise carry over into a row placed after the
    // one that sets it.
    begin_fails = false;
    int before = relay.calls("/oauth/begin");
    c.setup();
    try {
      flow->start(c.purpose, true, c.port);
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << c.name << ": no refusal";
    } catch (const core::LinkError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_EQ(e.status(), c.status) << c.name;
      if (!c.ends_with.empty()) {
        EXPECT_TRUE(e.text().ends_with(c.ends_with)) << c.name << ": " << e.text();
      }
    }
    // The counter runs on through all rows, so only its growth is compared. An exact count would
    // break on a row where the flow asks the relay more than once.
    EXPECT_EQ(relay.calls("/oauth/begin") > before, c.relay_called) << c.name;
  }
  // Checked once after all rows: no refusal may open the browser or leave an attempt behind, which
  // status would otherwise show as a running link.
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(flow->pending().all().empty());
}

// The three blocks go from a busy file to a bad key to a ruined file. The ruined file has to come
// last, because storing the bad key needs a file that can still be read.
TEST_F(LinkFlowTest, StartReportsTheCredentialFileState) {
  {  // Held by another process beyond the lock's patience.
    // The lock lasts until the end of this block; the next block could not write its key while it
    // was held.
    auto held = linking::SecretStore::file_lock(core::paths().secrets());
    try {
      flow->start("link", true, 8765);
      ADD_FAILURE();
    } catch (const core::LinkError& e) {
      EXPECT_EQ(e.code(), "secrets_busy");
      EXPECT_EQ(e.status(), 503);
    }
  }
  {  // A stored device key that is not a key.
    store()->set("OAUTH_DEVICE_KEY", "not a key");
    try {
      flow->start("link", true, 8765);
      ADD_FAILURE();
    } catch (const core::LinkError& e) {
      EXPECT_EQ(e.code(), "unreadable");
      EXPECT_EQ(e.status(), 503);
    }
    // The unusable key is left as it was. The start reports it and does not put a new key in its
    // place.
    EXPECT_EQ(value("OAUTH_DEVICE_KEY"), "not a key");
  }
  {  // A file that cannot be decrypted.
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before start reads it.
    std::ofstream(core::paths().secrets(), std::ios::binary | std::ios::trunc) << "garbage";
    try {
      flow->start("link", true, 8765);
      ADD_FAILURE();
    } catch (const core::LinkError& e) {
      EXPECT_EQ(e.code(), "secrets_unreadable");
      EXPECT_EQ(e.status(), 409);
    }
  }
  EXPECT_EQ(relay.calls("/oauth/begin"), 0);
}

TEST_F(LinkFlowTest, ALinkMadeInTheBrowserEndsInTheCredentialFile) {
  relay.set_consent("A2SELLER0001", "consent");
  auto steps = link_in_browser();
  ASSERT_EQ(steps.size(), 5u);
  std::vector<std::string> paths;
  for (const auto& s : steps) paths.push_back(s.url.substr(0, s.url.find('?')).substr(s.url.find('/', 7)));
  EXPECT_EQ(paths, (std::vector<std::string>{"/oauth/start", "/oauth/arm", "/oauth/go", "/oauth/return",
                                             "/oauth/return/done"}));
  // Index 3 is the post to /oauth/return. A 303 makes the browser fetch the next page with GET, so
  // reloading the outcome page does not post the hand-off again.
  EXPECT_EQ(steps[3].status, 303);
  EXPECT_EQ(steps.back().title, "done");

  // The tokens, the binding, the seller and the store name are in the credential file.
  std::string rt = value("OAUTH_REFRESH_TOKEN");
  EXPECT_TRUE(relay.live(rt));
  EXPECT_EQ(value("OAUTH_BINDING").rfind("bnd1.", 0), 0u);
  EXPECT_EQ(value("OAUTH_SELLER_ID"), "A2SELLER0001");
  EXPECT_EQ(value("OAUTH_STORE_NAME"), "テストショップ");
  EXPECT_EQ(value("SP_API_ENDPOINT"), "https://sellingpartnerapi-fe.amazon.com");
  EXPECT_EQ(value("SP_API_MARKETPLACE_ID"), "A1VC38T7YXB528");
  std::string linked_at = value("OAUTH_LINKED_AT");
  // An exact comparison is possible because the clock is controlled; with a running clock the two
  // readings could fall into different seconds.
  EXPECT_EQ(linked_at, core::iso_utc(core::now_utc()));
  EXPECT_EQ(attempt().state, "done");
  EXPECT_EQ(attempt().note, "linked");

  // The dates of the link, the token memory and the callbacks.
  {
    auto con = store::open_db(std::nullopt, [](const std::string&) {});
    // All three dates must carry the same stamp as the credential file. A first link also sets the
    // reauthorisation base, even though the seller only consented.
    EXPECT_EQ(store::setting(con, "credentials_saved_at"), linked_at);
    EXPECT_EQ(store::setting(con, "sp_linked_at"), linked_at);
    EXPECT_EQ(store::setting(con, "sp_reauth_base_at"), linked_at);
  }
  auto t = tokens();
  ASSERT_EQ(t.remembered.size(), 1u);
  // The fixture keeps each remembered token as one line: the refresh token up to the first space
  // and the lifetime in seconds at the end.
  EXPECT_EQ(t.remembered[0].substr(0, t.remembered[0].find(' ')), rt);
  EXPECT_TRUE(t.remembered[0].ends_with(" 3600"));
  ASSERT_EQ(t.invalidated.size(), 1u);
  // Completing a link drops only the "sp" kind from the token cache, whereas a reset drops every
  // kind.
  EXPECT_EQ(t.invalidated[0], "sp");
  EXPECT_EQ(hooks(), 1);
  // One SP-API request means that the participation check succeeded at the first of its possible
  // three tries.
  EXPECT_EQ(spapi.tokens_seen().size(), 1u);

  // The link view, and no secret in any log line.
  ojson st = flow->status();
  EXPECT_EQ(st["linked"], true);
  EXPECT_EQ(st["seller_tail"], "0001");
  EXPECT_EQ(st["store_name"], "テストショップ");
  EXPECT_EQ(st["marketplace"], "日本");
  EXPECT_EQ(st["linked_at"], linked_at);
  EXPECT_EQ(st["link"]["state"], "done");
  EXPECT_EQ(st["link"]["running"], false);
  EXPECT_EQ(st["link"]["message"], "連携しました：テストショップ（出品者ID 末尾 0001）・日本");
  EXPECT_EQ(st.dump().find(rt), std::string::npos);
  for (const auto& line : log_lines()) {
    EXPECT_EQ(line.find(rt), std::string::npos) << line;
    EXPECT_EQ(line.find("bnd1."), std::string::npos) << line;
  }
  // One second beyond LAST_SHOW (900), after which a finished attempt is no longer part of the
  // view.
  clock.advance(std::chrono::seconds(901));
  EXPECT_TRUE(flow->status()["link"].is_null());
}

// The finished attempt's "連携しました" shows only while the profile is linked: an unlink or a
// reset ends it at once, not 900 s later (and never with an empty seller).
TEST_F(LinkFlowTest, AFinishedLinkIsShownOnlyWhileLinked) {
  ASSERT_EQ(link_in_browser().back().title, "done");
  EXPECT_EQ(flow->status()["link"]["message"], "連携しました：テストショップ（出品者ID 末尾 0001）・日本");
  flow->unlink();
  EXPECT_TRUE(flow->status()["link"].is_null());

  // The unlink removed the first link, so the reset path needs a new one to show that it hides the
  // finished attempt too.
  ASSERT_EQ(link_in_browser().back().title, "done");
  EXPECT_EQ(flow->status()["link"]["state"], "done");
  std::ofstream(core::paths().secrets(), std::ios::binary | std::ios::trunc) << "garbage";
  EXPECT_EQ(flow->reset_unreadable()["moved"], true);
  EXPECT_TRUE(flow->status()["link"].is_null());
}

TEST_F(LinkFlowTest, TheReauthorisationBaseDateMovesOnlyWithALogin) {
  auto base = [] {
    auto con = store::open_db(std::nullopt, [](const std::string&) {});
    return store::setting(con, "sp_reauth_base_at").value_or("");
  };
  relay.set_consent("A2SELLER0001", "consent");
  ASSERT_EQ(link_in_browser().back().title, "done");
  std::string first = base();
  // The helper turns a missing setting into an empty string. Without this check the comparison
  // below would also pass if the date had never been written.
  EXPECT_FALSE(first.empty());

  clock.advance(std::chrono::hours(24));
  ASSERT_EQ(link_in_browser("reauth").back().title, "done");
  // The second link happens 24 hours later by consent alone: the base stays at hour 0 while
  // OAUTH_LINKED_AT moves to hour 24. The third, with a login at hour 48, moves the base.
  EXPECT_EQ(base(), first);
  EXPECT_EQ(value("OAUTH_LINKED_AT"), core::iso_utc(core::now_utc()));

  clock.advance(std::chrono::hours(24));
  relay.set_consent("A2SELLER0001", "login");
  ASSERT_EQ(link_in_browser("reauth").back().title, "done");
  EXPECT_EQ(base(), core::iso_utc(core::now_utc()));
}

TEST_F(LinkFlowTest, CancelAndUnlink) {
  begin_link();
  EXPECT_EQ(flow->cancel().dump(), R"({"ok":true,"cancelled":1})");
  EXPECT_EQ(attempt().state, "cancelled");
  // The first cancel ended the only live attempt, so a repeat succeeds with a count of 0 and is
  // not an error.
  EXPECT_EQ(flow->cancel()["cancelled"], 0);

  ASSERT_EQ(link_in_browser().back().title, "done");
  std::string key = value("OAUTH_DEVICE_KEY");
  // The browser link above already ran the callback, so the unlink is measured as one more than
  // this count.
  int hooks_before = hooks();
  begin_link();  // a live attempt that the unlink must end
  ojson out = flow->unlink();
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["message"], "連携を解除しました。セラーセントラルの［アプリの管理］でも、ぺるかろの連携を取り消してください。");
  EXPECT_EQ(value("OAUTH_DEVICE_KEY"), key);
  for (auto k : linking::UNLINK_KEYS) EXPECT_FALSE(has(std::string(k))) << k;
  // The endpoint is not among UNLINK_KEYS and therefore survives, as the device key does.
  EXPECT_EQ(value("SP_API_ENDPOINT"), "https://sellingpartnerapi-fe.amazon.com");
  EXPECT_FALSE(flow->pending().live_entry());
  EXPECT_EQ(tokens().forgotten, 1);
  EXPECT_EQ(hooks(), hooks_before + 1);
  EXPECT_EQ(flow->status()["linked"], false);

  // Nothing linked: the same answer.
  EXPECT_EQ(flow->unlink(), out);
}

TEST_F(LinkFlowTest, TheButtonOfAFailedAttemptFollowsTheLink) {
  // Begins a new attempt and passes its lifetime by one second. The expired attempt is still
  // recent enough for status to show it with its message.
  auto message_after_expiry = [this](const std::string& purpose) {
    begin_link(purpose);
    clock.advance(std::chrono::seconds(static_cast<int>(linking::TTL) + 1));
    return flow->status()["link"]["message"].get<std::string>();
  };
  EXPECT_EQ(message_after_expiry("link"), "時間切れです。もう一度［Amazonと連携］を押してください。");
  store_link("A2SELLER0001", "店");
  // The button depends on the link and on the purpose: unlinked profiles get the plain link
  // button, a linked one gets the renew button for "reauth" and the link-again button for "link".
  EXPECT_EQ(message_after_expiry("reauth"), "時間切れです。もう一度［連携を更新する］を押してください。");
  EXPECT_EQ(message_after_expiry("link"), "時間切れです。もう一度［連携し直す］を押してください。");
  // Once the relay is known to demand a new link, renewing cannot help, so even a "reauth" attempt
  // points to the link-again button. The flag stays set for the rest of the test.
  token_calls.relink = true;
  EXPECT_EQ(message_after_expiry("reauth"), "時間切れです。もう一度［連携し直す］を押してください。");
  EXPECT_EQ(flow->status()["relink"], true);

  // A live attempt is shown however old its last change; the running flag and the times.
  begin_link();
  clock.advance(std::chrono::seconds(1000));
  ojson link = flow->status()["link"];
  EXPECT_EQ(link["state"], "opened");
  EXPECT_EQ(link["since"], 1000);
  // The lifetime of 1560 seconds less the 1000 that have passed.
  EXPECT_EQ(link["left"], 560);
  EXPECT_EQ(link["note"], "");
  EXPECT_TRUE(link["message"].is_null());
}

TEST_F(LinkFlowTest, PortAfterRestart) {
  linking::Pending& p = flow->pending();
  auto yes = [](int) { return true; };
  auto no = [](int) { return false; };
  // An id that differs from this process, so the attempt looks as if another run had started it.
  // Whether that run is alive is decided by the callback passed in each case.
  long long other = ::getpid() + 100000;

  p.begin(std::string(43, 'a'), "link", 8771, "d", std::nullopt, other);
  EXPECT_EQ(flow->port_after_restart(yes), 8771);
  // The start-up port choice asks it first.
  auto after_restart = [this](const shell::CanBind& can_bind) { return flow->port_after_restart(can_bind); };
  // The port of the unfinished link, 8771, wins over the preferred 8765, because the browser will
  // return to the port recorded at the start.
  EXPECT_EQ(shell::pick_port(8765, after_restart, {}, yes), 8771);
  // The port is taken and its owner lives, so another running instance may still finish the link.
  // No port is returned and the attempt must stay live.
  EXPECT_EQ(flow->port_after_restart(no, nullptr, std::nullopt, [](long long) { return true; }), std::nullopt);
  EXPECT_TRUE(p.live_entry());
  // With the owner gone nobody can receive the browser's return on that port, so the attempt is
  // cancelled with the note "restarted".
  EXPECT_EQ(flow->port_after_restart(no, nullptr, std::nullopt, [](long long) { return false; }), std::nullopt);
  EXPECT_FALSE(p.live_entry());
  EXPECT_EQ(attempt().note, "restarted");
  EXPECT_EQ(flow->status()["link"]["message"], *linking::link_text("restarted"));

  // Started by this very process, or out of the port range: cancelled as well.
  p.begin(std::string(43, 'b'), "link", 8771, "d", std::nullopt, ::getpid());
  // The callback says alive, yet the attempt is cancelled: the recorded id is this process's own,
  // so it does not point to another instance that could finish the link.
  EXPECT_EQ(flow->port_after_restart(no, nullptr, std::nullopt, [](long long) { return true; }), std::nullopt);
  EXPECT_FALSE(p.live_entry());
  p.begin(std::string(43, 'c'), "link", 9000, "d", std::nullopt, 0);
  // The port could be bound, but 9000 lies outside the allowed range, and that alone ends the
  // attempt.
  EXPECT_EQ(flow->port_after_restart(yes), std::nullopt);
  EXPECT_FALSE(p.live_entry());
  EXPECT_EQ(flow->port_after_restart(yes), std::nullopt);  // nothing live
}

TEST_F(LinkFlowTest, ResetAfterAnUnreadableFile) {
  begin_link();
  // A readable file makes the reset do nothing: no move, no callback, and the live attempt goes
  // on.
  ojson same = flow->reset_unreadable();
  EXPECT_EQ(same.dump(), R"({"moved":false,"to":null})");
  EXPECT_TRUE(flow->pending().live_entry());
  EXPECT_EQ(hooks(), 0);

  std::ofstream(core::paths().secrets(), std::ios::binary | std::ios::trunc) << "garbage";
  ojson moved = flow->reset_unreadable();
  EXPECT_EQ(moved["moved"], true);
  std::string to = moved["to"].get<std::string>();
  EXPECT_EQ(to.rfind("secrets.dat.unreadable-", 0), 0u);
  // The old file is renamed within its own folder and not deleted; the answer gives only the file
  // name, without the path.
  EXPECT_TRUE(fs::exists(core::paths().secrets().parent_path() / to));
  EXPECT_FALSE(flow->pending().live_entry());
  EXPECT_EQ(attempt().note, "cancelled");
  auto t = tokens();
  EXPECT_EQ(t.forgotten, 1);
  ASSERT_EQ(t.invalidated.size(), 1u);
  // An absent kind means every kind of cached token, since all credentials in the file are gone
  // and not just those of the link.
  EXPECT_FALSE(t.invalidated[0].has_value());
  EXPECT_EQ(hooks(), 1);
  auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  認証情報のファイルを読めなかったので、" + to + " へよけて空から始めました"),
            lines.end());
}

TEST(LinkFlowProcess, PidAlive) {
  EXPECT_TRUE(linking::_pid_alive(::getpid()));
  // On POSIX, 0 and negative ids address process groups in kill(), so a plain signal probe could
  // succeed for them.
  EXPECT_FALSE(linking::_pid_alive(0));
  EXPECT_FALSE(linking::_pid_alive(-5));
  pid_t child = ::fork();
  // Leaves the child at once with _exit, so that it runs neither the exit handlers nor the
  // remaining tests inherited from the parent.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // This holds only after waitpid: an ended child that has not been collected keeps its id and
  // would still answer a probe.
  EXPECT_FALSE(linking::_pid_alive(child));
}

// Uses a bare LinkFlow with only the log replaced, so settings and credential file are the real
// defaults under a temporary data folder. The lists are declared before the flow because its
// callbacks hold references to them.
TEST(LinkFlowProcess, CallbacksRunInOrderAndAFailingOneIsLogged) {
  std::vector<std::string> lines;
  std::vector<int> ran;
  linking::LinkParts p;
  p.log = [&](const std::string& l) { lines.push_back(l); };
  linking::LinkFlow f(std::move(p));
  f.add_on_linked([&] { ran.push_back(1); });
  f.add_on_linked([&] { throw std::out_of_range("x"); });
  f.add_on_linked([&] { ran.push_back(3); });
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Process id and test name keep test processes running in parallel out of each other's folder.
  auto root = std::filesystem::temp_directory_path() / ("link_cb_" + std::to_string(::getpid()) + info->name());
  ::setenv("SORIMO_DATA_ROOT", root.c_str(), 1);
  // Must come before the unlink, which works on the credential file and database of the current
  // paths.
  core::use_paths(core::AppPaths("main", root));
  platform::FakeClock clock;
  platform::ScopedClock use(&clock);
  // Unlinking runs the callbacks even when nothing is linked, so no relay or browser is needed
  // here.
  f.unlink();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  // The log names the kind of error, with std::out_of_range shown as "IndexError", and leaves out
  // the exception's own text.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  Amazonとの連携：後片付けに失敗しました（IndexError）"), lines.end());
  std::filesystem::remove_all(root);
}

}  // namespace
