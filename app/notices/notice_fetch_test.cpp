/*
 * Drives the fetching, checking and caching of the notice feed against a local fake server, with a
 * virtual clock, a temporary profile and test keys. Feeds go in either straight through accept()
 * or as served answers through fetch_once() and current(). The outcome is then read from the
 * returned code, from the feed and meta files on disk and from the requests the fake recorded.
 * Tests and scripted answers advance the clock, so the six-hour pause and the download deadline
 * pass without real waiting. A test that starts a background fetch waits for it before it ends,
 * because that thread works with the fixture's server, clock and profile.
 */
#include "app/notices/notice_fetch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/base64.hpp"
#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/timez.hpp"
#include "app/core/http_client.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/os_kind.hpp"
#include "tests/fakes/fake_notice.hpp"
#include "tests/support/test_env.hpp"

namespace {

using nlohmann::json;
using sorimo_test::read_text;

namespace fs = std::filesystem;

// A temporary profile on a virtual clock, a fake notice feed, and the module pointed at it.
struct NoticeFetchTest : ::testing::Test {
  // Members are built top to bottom and destroyed in reverse. scoped_clock needs clock, and source
  // needs the keys and address of fake, so source is undone first, while fake still exists.
  sorimo_test::TempProfile profile;
  platform::FakeClock clock;
  platform::ScopedClock scoped_clock{&clock};
  // Cleared so that variables set in the developer's own shell cannot supply a feed file or other
  // keys to these tests.
  sorimo_test::ScopedEnv no_file{notices::ENV_FILE, std::nullopt};
  sorimo_test::ScopedEnv no_keys{notices::KEYS_ENV, std::nullopt};
  fakes::FakeNotice fake;
  notices::ScopedNoticeSource source{fake.keys(), fake.url()};

  int64_t now_s() { return std::chrono::floor<std::chrono::seconds>(core::now_utc()).time_since_epoch().count(); }
  std::string iso_at(int64_t s) { return core::iso_utc(core::Instant(std::chrono::seconds(s))); }
  // A feed of one warning notice showing now.
  json feed(int64_t seq, std::string title = "お知らせ", std::optional<int64_t> issued = std::nullopt) {
    int64_t now = now_s();
    // Without `issued` the feed is issued at `seq` itself, so the distance between the two is 0
    // and only a test that passes both can break that rule. The item shows from an hour ago until
    // a day from now.
    return fakes::notice_feed(seq, iso_at(issued.value_or(seq)),
                              json::array({fakes::notice_item("n-1", "warning", iso_at(now - 3600), iso_at(now + 86400), title)}));
  }
  json meta(bool local = false) {
    return json::parse(read_text(notices::cache_files(local).meta));
  }
  std::string cached(bool local = false) { return read_text(notices::cache_files(local).feed); }
};

TEST_F(NoticeFetchTest, AcceptGuardsAgainstReplayAndKeepsTheLastFeed) {
  const int64_t s = now_s();
  std::string first = fake.envelope(feed(s));
  // The same body in another envelope (an extra member): the cache must not be rewritten.
  json again = json::parse(first);
  again["note"] = "re-sent";
  struct Step {
    const char* name;
    std::string raw;
    std::string result;
    std::string cached;  // envelope expected in the feed file afterwards
  };
  // The envelopes are all built here, before the clock moves, so their times count from s. By the
  // seventh step now is s + 7, and s + 604900 is 604893 seconds ahead, over the 604800 allowed;
  // its issued_at equals its seq, so only the distance to now can refuse it. The last step sits
  // exactly on the limit of 86400 above issued_at and passes. An empty `cached` stands for the
  // step's own envelope.
  const Step steps[] = {
      {"first feed", first, "ok", first},
      {"same seq, same body", again.dump(), "same", first},
      {"same seq, other body", fake.envelope(feed(s, "差し替え")), "rollback", first},
      {"lower seq", fake.envelope(feed(s - 10)), "rollback", first},
      {"bad signature", fake.envelope(feed(s + 1).dump(), "n1", false), "bad_sig", first},
      {"seq 86 401 above issued_at", fake.envelope(feed(s + 86401, "x", s)), "bad_seq", first},
      {"seq more than a week ahead of now", fake.envelope(feed(s + 604900, "x", s + 604900)), "bad_seq", first},
      {"seq 86 400 above issued_at", fake.envelope(feed(s + 86400, "x", s)), "ok", ""},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    // One second per step gives each attempt its own checked_at, so a stamp left over from the
    // step before would be noticed.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(notices::accept(st.raw, false), st.result);
    json m = meta();
    EXPECT_EQ(m["checked_at"], core::iso_utc(core::now_utc()));
    // The error member is JSON null after "ok" and "same", which also clears the code of an
    // earlier failure.
    EXPECT_EQ(m["error"], st.result == "ok" || st.result == "same" ? json() : json(st.result));
    EXPECT_EQ(cached(), st.cached.empty() ? st.raw : st.cached);
  }
  json m = meta();
  EXPECT_EQ(m["last_seq"], s + 86400);
  EXPECT_EQ(m["last_kid"], "n1");
  EXPECT_EQ(m["last_sha"].get<std::string>().size(), 64u);

  // A failed attempt leaves the cached feed in use beside its error.
  EXPECT_EQ(notices::accept(fake.envelope(feed(s)), false), "rollback");
  auto cur = notices::current();
  // The attempt just recorded keeps the background thread from asking the server, but the thread
  // itself must still end before the fixture goes away.
  notices::wait_fetch_idle_for_tests();
  ASSERT_TRUE(cur.feed);
  EXPECT_EQ(cur.feed->seq, s + 86400);
  EXPECT_EQ(cur.error, "rollback");
}

TEST_F(NoticeFetchTest, AWithdrawnKeyNoLongerGuardsTheSequence) {
  const int64_t s = now_s();
  ASSERT_EQ(notices::accept(fake.envelope(feed(s), "n1"), false), "ok");
  // The guard spans keys: while n1 is trusted, the sequence it signed also binds feeds signed with
  // n2.
  EXPECT_EQ(notices::accept(fake.envelope(feed(s - 100), "n2"), false), "rollback");
  notices::Keys only_n2 = fake.keys();
  only_n2.erase("n1");
  // Its destructor restores the built-in source, not the fixture's, so code added after this scope
  // would have to set the fake again.
  notices::ScopedNoticeSource withdrawn(only_n2, fake.url());
  EXPECT_EQ(notices::accept(fake.envelope(feed(s - 100), "n2"), false), "ok");
  EXPECT_EQ(meta()["last_kid"], "n2");
  // The guard now counts from the lower number, s - 100.
  EXPECT_EQ(meta()["last_seq"], s - 100);
  // The cache is checked with the keys trusted now: an n1 feed left there would give none.
  EXPECT_EQ(notices::accept(fake.envelope(feed(s + 5), "n1"), false), "unknown_key");
}

TEST_F(NoticeFetchTest, AGoodFetchAsksOnceWithOnlyTheAgentHeaderAndIsCached) {
  fake.serve_feed(feed(now_s()));
  EXPECT_EQ(notices::fetch_once(), "ok");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/notice/v1/feed.json");
  EXPECT_EQ(seen[0].header("User-Agent"), "PelKaro-notice/1");
  for (const char* h : {"Cookie", "If-None-Match", "If-Modified-Since", "Authorization"})
    EXPECT_FALSE(seen[0].header(h)) << h;
  // Within six hours nothing is asked again; forced, it is, and the same feed is "same".
  clock.advance(std::chrono::hours(5));
  EXPECT_EQ(notices::fetch_once(), "skipped");
  // A forced attempt ignores the pause but not the replay guard: the sequence and body are
  // unchanged, so the cached feed stays.
  EXPECT_EQ(notices::fetch_once(true), "same");
  EXPECT_EQ(fake.seen().size(), 2u);
  auto st = notices::state();
  EXPECT_TRUE(st.enabled);
  // The "same" answer renewed the stamp, which now lies five hours after the first fetch.
  EXPECT_EQ(st.checked_at, core::iso_utc(core::now_utc()));
  EXPECT_FALSE(st.error);
}

TEST_F(NoticeFetchTest, FailuresBecomeCodesAndWaitSixHours) {
  fakes::FakeNotice tls(true);
  fakes::FakeServer gone;
  const std::string gone_url = gone.url("/notice/v1/feed.json");
  gone.stop();  // the port refuses connections now
  const std::string moved = "http://127.0.0.1:" + std::to_string(fake.port()) + "/moved";
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string url;
    std::string code;
  };
  // 262144 bytes is the largest envelope read. One more byte gives "too_big", while exactly that
  // many pass the size check and fail only when parsed, hence "bad_json". The redirect counts as a
  // plain "http" failure because it is not followed.
  const Case cases[] = {
      {"redirect", [&] { fake.serve_status(302, moved); }, fake.url(), "http"},
      {"server error", [&] { fake.serve_status(500); }, fake.url(), "http"},
      {"one byte over the limit", [&] { fake.serve_drip(262145, 16384); }, fake.url(), "too_big"},
      {"exactly the limit is read (and is no envelope)", [&] { fake.serve_drip(262144, 8192); }, fake.url(), "bad_json"},
      {"a certificate nobody trusts", [] {}, tls.url(), "tls"},
      {"nobody listening", [] {}, gone_url, "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    notices::set_source_for_tests(fake.keys(), c.url);
    // Requests are counted from here because the fake is shared by the cases; the two cases with
    // another address must leave its count unchanged.
    size_t asked = fake.seen().size();
    EXPECT_EQ(notices::fetch_once(true), c.code);
    EXPECT_EQ(meta()["error"], c.code);
    EXPECT_EQ(meta()["checked_at"], core::iso_utc(core::now_utc()));
    // The failed attempt counts: nothing is asked for six hours.
    clock.advance(std::chrono::hours(6) - std::chrono::seconds(1));
    EXPECT_EQ(notices::fetch_once(), "skipped");
    EXPECT_EQ(fake.seen().size(), asked + (c.url == fake.url() ? 1 : 0));
    clock.advance(std::chrono::seconds(1));
  }
  // The loop ends with the address where nobody listens, so the fake has to be set again.
  notices::set_source_for_tests(fake.keys(), fake.url());
  EXPECT_EQ(fake.hits("/moved"), 0);  // the redirect's target was never asked
  EXPECT_FALSE(fs::exists(notices::cache_files(false).feed));

  // Pieces that keep coming past the 15 seconds of the virtual clock stop the download.
  fake.serve_drip(200000, 1000, &clock, std::chrono::seconds(1));
  // The 200 pieces of 1000 bytes take a second each on the virtual clock, far past the 15 allowed.
  // The total of 200000 bytes stays below the size limit, so "too_big" cannot come first.
  EXPECT_EQ(notices::fetch_once(true), "timeout");
  EXPECT_EQ(meta()["error"], "timeout");

  // A last attempt in the future (the clock was moved back) does not block fetching.
  fake.serve_feed(feed(now_s()));
  json m = meta();
  m["checked_at"] = core::iso_utc(core::now_utc() + std::chrono::hours(1));
  // The unnamed stream is closed at the end of this statement, so the whole text is on disk before
  // the next fetch reads it.
  std::ofstream(notices::cache_files(false).meta) << m.dump();
  EXPECT_EQ(notices::fetch_once(), "ok");
  // A damaged meta counts as empty.
  std::ofstream(notices::cache_files(false).meta) << "{not json";
  // The last sequence went with the damaged meta, so the same feed is "ok" here and not "same".
  // The attempt writes a new meta, which makes the next one "skipped".
  EXPECT_EQ(notices::fetch_once(), "ok");
  EXPECT_EQ(notices::fetch_once(), "skipped");
}

TEST_F(NoticeFetchTest, ReadersStartAtMostOneBackgroundFetch) {
  fake.serve_feed(feed(now_s()));
  // Holding the answer keeps the first fetch running while the second reader calls, which makes
  // the overlap certain and not a matter of timing.
  fake.hold();
  auto first = notices::current();
  auto second = notices::current();  // the first fetch still runs
  EXPECT_TRUE(first.enabled);
  // Nothing is cached yet, and the reader returns without a feed instead of waiting for the held
  // answer.
  EXPECT_FALSE(first.feed);
  fake.release();
  notices::wait_fetch_idle_for_tests();
  EXPECT_EQ(fake.seen().size(), 1u);
  auto after = notices::current();  // within six hours: the thread ends at once
  notices::wait_fetch_idle_for_tests();
  EXPECT_EQ(fake.seen().size(), 1u);
  ASSERT_TRUE(after.feed);
  EXPECT_EQ(after.feed->items.at(0).key, "n-1#1");

  // A damaged cached feed gives no feed.
  std::ofstream(notices::cache_files(false).feed) << "{}";
  EXPECT_FALSE(notices::current().feed);
  // The thread must be done before its cache folder is removed below.
  notices::wait_fetch_idle_for_tests();

  // An unexpected failure of the thread is logged with its type only.
  clock.advance(std::chrono::hours(7));
  fs::remove_all(notices::cache_files(false).meta.parent_path());
  std::ofstream(notices::cache_files(false).meta.parent_path()) << "a file where the folder goes";
  sorimo_test::CaptureStdout out;
  notices::ensure_fresh();
  notices::wait_fetch_idle_for_tests();
  EXPECT_EQ(out.text(), "  お知らせの確認に失敗しました: OSError\n");
}

TEST_F(NoticeFetchTest, ADevelopmentFileIsReadOnEveryCallAndNeverTheNetwork) {
  if (core::IS_RELEASE) GTEST_SKIP() << "a release build";
  fake.serve_feed(feed(now_s()));
  sorimo_test::TempDir dir;
  fs::path file = dir / "feed.json";
  // The blanks around the path check that local_file() trims the value.
  sorimo_test::ScopedEnv env(notices::ENV_FILE, "  " + core::path_text(file) + " ");
  EXPECT_EQ(notices::local_file(), file);

  auto missing = notices::current();
  EXPECT_TRUE(missing.enabled);
  EXPECT_FALSE(missing.feed);
  EXPECT_EQ(missing.error, "no_file");
  EXPECT_EQ(notices::state().error, "no_file");

  // A test feed with a large sequence number lives in its own variant.
  const int64_t big = now_s() + 3600;
  std::ofstream(file) << fake.envelope(feed(big, "手元"));
  auto cur = notices::current();
  ASSERT_TRUE(cur.feed);
  EXPECT_EQ(cur.feed->seq, big);
  EXPECT_FALSE(cur.error);
  // The replay guard holds for the local variant too, so the rewritten file needs a higher
  // sequence to be accepted.
  std::ofstream(file) << fake.envelope(feed(big + 1, "書き換え"));
  ASSERT_TRUE(notices::current().feed);
  EXPECT_EQ(notices::current().feed->items.at(0).title, "書き換え");
  EXPECT_EQ(meta(true)["last_seq"], big + 1);
  // No network meta exists, so the large local sequence cannot make a later network feed count as
  // a rollback.
  EXPECT_FALSE(fs::exists(notices::cache_files(false).meta));
  notices::wait_fetch_idle_for_tests();
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(NoticeFetchTest, TheFakeSellersFeedArrivesThroughTheHostOverrideAndTheKeyList) {
  if (core::IS_RELEASE) GTEST_SKIP() << "a release build";
  // As a development build started with the fake seller's variables: no test seam.
  notices::ScopedNoticeSource built_in(std::nullopt, std::nullopt);
  sorimo_test::ScopedEnv keys(notices::KEYS_ENV, fake.keys_env());
  core::ScopedHostOverride host(fakes::notice_host(), fake.port());
  fake.serve_feed(fakes::sample_notice_feed(now_s()));
  EXPECT_EQ(notices::fetch_once(), "ok");
  ASSERT_EQ(fake.seen().size(), 1u);
  // The override changes where the connection goes, not the Host header.
  EXPECT_EQ(fake.seen()[0].header("Host"), "pelkaro.jp");
  auto cur = notices::current();
  notices::wait_fetch_idle_for_tests();
  ASSERT_TRUE(cur.feed);
  // Fixed so that a notice limited to one system gives the same counts on every machine.
  platform::ScopedOsKind os(platform::OsKind::windows);
  auto sel = notices::select(&*cur.feed, core::now_utc(), core::APP_VERSION, {});
  EXPECT_EQ(sel.items.size(), 2u);
  EXPECT_EQ(sel.banner.size(), 1u);
  EXPECT_EQ(sel.new_n, 2);
}

TEST_F(NoticeFetchTest, TrustedKeysComeFromTheBuildOrADevelopmentList) {
  notices::ScopedNoticeSource built_in(std::nullopt, std::nullopt);
  auto keys = notices::keys();
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& [id, raw] : keys) EXPECT_EQ(raw.size(), 32u) << id;

  // 32 bytes encode to 44 characters ending in "=", so an entry has to be split at its first "=".
  // n2 loses a character and is no longer valid base64, n3 is valid but holds 31 bytes, and "junk"
  // has no "=". n4 shows that blanks around name and value are dropped.
  const std::string good = core::base64_encode(std::string(32, 'k'));
  sorimo_test::ScopedEnv env(notices::KEYS_ENV, "n1=" + good + ", n2=" + good.substr(1) + ",n3=" +
                                                    core::base64_encode(std::string(31, 'k')) + ",junk, n4 = " + good);
  auto listed = notices::keys();
  if (core::IS_RELEASE) {
    EXPECT_EQ(listed, keys);
  } else {
    EXPECT_EQ(listed, (notices::Keys{{"n1", std::string(32, 'k')}, {"n4", std::string(32, 'k')}}));
  }
  EXPECT_EQ(notices::error_text("tls"), "安全な接続ができません");
  EXPECT_FALSE(notices::error_text("other"));
}

// Named so that the release pass of the test script picks it up.
using ReleaseBuild = NoticeFetchTest;

TEST_F(ReleaseBuild, TheNoticeFileAndKeyListAreIgnored) {
  if (!core::IS_RELEASE) GTEST_SKIP() << "a development build";
  sorimo_test::TempDir dir;
  std::ofstream(dir / "feed.json") << fake.envelope(feed(now_s()));
  sorimo_test::ScopedEnv env(notices::ENV_FILE, core::path_text(dir / "feed.json"));
  sorimo_test::ScopedEnv keys(notices::KEYS_ENV, "n1=" + core::base64_encode(std::string(32, 'k')));
  EXPECT_FALSE(notices::local_file());
  {
    notices::ScopedNoticeSource built_in(std::nullopt, std::nullopt);
    EXPECT_EQ(notices::keys().size(), 2u);
    EXPECT_NE(notices::keys().at("n1"), std::string(32, 'k'));
  }
  // The block above left the built-in source in place; without this line the background fetch
  // would go to the real address.
  notices::set_source_for_tests(fake.keys(), fake.url());
  notices::current();
  notices::wait_fetch_idle_for_tests();
  EXPECT_FALSE(fs::exists(notices::cache_files(true).meta));
  // One request shows that the reader used the network although a feed file was named.
  EXPECT_EQ(fake.seen().size(), 1u);
}

}  // namespace
