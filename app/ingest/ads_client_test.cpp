/*
 * Runs the client against a local fake of the Advertising API and checks both what it returns and
 * what it sends, logs and waits for. Nothing really sleeps: a fake clock is installed for each
 * fixture test, so the seconds a creation or a readiness check waits are read back from it as
 * exact sums. Most fixture tests follow the real order, creating a report, waiting for its address
 * and then downloading, with scripted answers put in front of the fake's normal ones. The log
 * lines are compared as whole texts, so a change of wording in the client has to be made here too.
 * The plain tests cover the helpers that need neither server nor clock.
 */
#include "app/ingest/ads_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/errors.hpp"
#include "app/platform/clock.hpp"
#include "tests/fakes/fake_ads.hpp"
#include "tests/fakes/fake_server.hpp"

namespace ingest::ads_client {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono;

// Header provider that hands out a new token on every ask, as a cache refreshing an expiring
// token would; `asked` counts the asks.
struct Tokens {
  int asked = 0;
  core::HeaderProvider provider() {
    // The lambda keeps a pointer to this object, so a Tokens must outlive every provider it hands
    // out; in the fixture it lives as long as the test.
    return [this] {
      ++asked;
      return core::HttpHeaders{{"Authorization", "Bearer tok-" + std::to_string(asked)},
                               {"Amazon-Advertising-API-ClientId", "cid"},
                               {"Amazon-Advertising-API-Scope", "1234"}};
    };
  }
};

// Member order matters: `scoped` takes the address of `clock` and `start` reads it, so the clock
// must be built first, and it is destroyed only after `scoped` has gone. `lines` collects what the
// client logs, in order.
struct ClientTest : ::testing::Test {
  platform::FakeClock clock;
  platform::ScopedClock scoped{&clock};
  fakes::FakeAds ads;
  Tokens tokens;
  std::vector<std::string> lines;
  core::LogFn log = [this](const std::string& l) { lines.push_back(l); };
  platform::MonoTime start = clock.monotonic();

  // Fake seconds since `start`. A test that runs several cases on the one clock must set `start`
  // again before each case, or the waits of earlier cases are added in.
  long waited() { return duration_cast<seconds>(clock.monotonic() - start).count(); }
  // A valid request that the tests don't look into beyond its format and time unit; Day{} is
  // 1970-01-01, so it spans 31 days with both ends counted.
  json body() { return report_body("ap-x", Day{}, Day{} + days(30), "SPONSORED_PRODUCTS", {"advertiser"}, {"date"}, "spAdvertisedProduct"); }
};

TEST(AdsBackoff, DoublesFromTwentyUpToNinety) {
  // The third failure gives 20 * 4 = 80; the fourth would give 160 and is held at 90. Zero and
  // negative attempts get the first wait instead of a shorter one.
  const std::pair<int, int> cases[] = {{0, 20}, {1, 20}, {2, 40}, {3, 80}, {4, 90}, {9, 90}, {-3, 20}};
  for (auto [attempt, want] : cases) EXPECT_EQ(backoff_seconds(attempt), want) << attempt;
}

TEST(AdsRetryAfter, RetriedStatusesAndTheHeader) {
  struct Case {
    int status;
    std::optional<std::string> header;
    int attempt;
    std::optional<double> want;
  };
  // The header wins only when it is a positive number: "5" gives 5 and "120" is cut to 90, while
  // "0", "-4" and "soon" fall back to the backoff of the attempt. A header does not make a status
  // retryable, as 404 with "5" shows, and the server errors end at 599.
  const Case cases[] = {
      {429, "5", 1, 5},        {429, "120", 1, 90},     {429, "0", 2, 40},   {429, "-4", 1, 20},
      {429, "soon", 3, 80},    {429, std::nullopt, 1, 20}, {425, std::nullopt, 2, 40}, {500, std::nullopt, 1, 20},
      {599, "7", 1, 7},        {404, "5", 1, std::nullopt}, {400, std::nullopt, 1, std::nullopt},
      {600, std::nullopt, 1, std::nullopt}, {200, std::nullopt, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    core::HttpHeaders h;
    // The name is written in lower case here and as "Retry-After" in the creation test below, so
    // the lookup has to ignore case.
    if (c.header) h.emplace_back("retry-after", *c.header);
    EXPECT_EQ(retry_after(c.status, h, c.attempt), c.want) << c.status << " " << c.header.value_or("-");
  }
}

TEST_F(ClientTest, CreatesWithTheReportMediaTypesAndFreshHeadersEachTry) {
  // One scripted 500, after which the fake answers normally: two requests and a single wait of 20
  // seconds.
  ads.script_route("create", {500, "oops"});
  auto id = post_report(ads.base(), tokens.provider(), body(), log);
  ASSERT_TRUE(id);
  auto seen = ads.seen("/reporting/reports");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].content_type, "application/vnd.createasyncreportrequest.v3+json");
  EXPECT_EQ(seen[1].accept, "application/vnd.createasyncreportrequest.v3+json");
  // The token must change between the tries. Headers built once before the retry loop would send
  // tok-1 twice and could outlive their token during a long wait.
  EXPECT_EQ(seen[0].authorization, "Bearer tok-1");
  EXPECT_EQ(seen[1].authorization, "Bearer tok-2");
  EXPECT_EQ(json::parse(seen[1].body)["configuration"]["format"], "GZIP_JSON");
  EXPECT_EQ(json::parse(seen[1].body)["configuration"]["timeUnit"], "DAILY");
  EXPECT_EQ(waited(), 20);
  EXPECT_THAT(lines, ::testing::ElementsAre("    混雑のため 20秒待って試し直します（1/3回目）"));
}

TEST_F(ClientTest, DuplicateAnswerWithAnIdIsWaitedForNotRetried) {
  ads.duplicate_next_create();
  auto id = post_report(ads.base(), tokens.provider(), body(), log);
  EXPECT_EQ(id, "rep-1");
  // The id in the 425 answer is taken as the result, so no second creation is sent and no wait is
  // spent.
  EXPECT_EQ(ads.seen("/reporting/reports").size(), 1u);
  EXPECT_THAT(lines, ::testing::ElementsAre("    同じレポートが作成中だったので、それを待ちます（425）"));
}

TEST_F(ClientTest, BusyAnswersEndAfterFourTries) {
  struct Case {
    int status;
    core::HttpHeaders headers;
    long waits;
    std::string last_line;
  };
  // Four tries have three waits between them: 20 + 40 + 80 = 140 seconds from the backoff, or 3 *
  // 5 = 15 when the answer names its own wait. The 425 case carries no report id, so it is retried
  // like a busy answer and ends with the general failure line; only 429 ends with the warning
  // about the retention period.
  const Case cases[] = {
      {429, {}, 20 + 40 + 80,
       "    [警告] 混雑のため作成できませんでした（429）。この期間は次回に取り直します（保持期間を過ぎると取れなくなります）"},
      {429, {{"Retry-After", "5"}}, 15,
       "    [警告] 混雑のため作成できませんでした（429）。この期間は次回に取り直します（保持期間を過ぎると取れなくなります）"},
      {425, {}, 140, "    [警告] 作成に失敗 (425): {\"code\":\"425\"}"},
      {503, {}, 140, "    [警告] 作成に失敗 (503): busy"},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the request count at that case's own four; the clock is
    // shared, which is why `start` is set again.
    fakes::FakeAds fresh;
    lines.clear();
    start = clock.monotonic();
    fresh.script_route("create", {c.status, c.status == 425 ? R"({"code":"425"})" : "busy", c.headers}, 4);
    EXPECT_EQ(post_report(fresh.base(), tokens.provider(), body(), log), std::nullopt) << c.status;
    EXPECT_EQ(fresh.seen("/reporting/reports").size(), 4u);
    EXPECT_EQ(waited(), c.waits) << c.status;
    // Three lines announce the waits and the fourth gives the final warning.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), c.last_line);
  }
}

TEST_F(ClientTest, OtherClientErrorsGiveUpAtOnce) {
  // The body is longer than the quoted part, so the expected line proves the cut at 200
  // characters.
  ads.script_route("create", {400, std::string(300, 'x')});
  EXPECT_EQ(post_report(ads.base(), tokens.provider(), body(), log), std::nullopt);
  EXPECT_EQ(waited(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "    [警告] 作成に失敗 (400): " + std::string(200, 'x'));
}

TEST_F(ClientTest, RefusedAccessRaisesAndIsNeverRetried) {
  ads.set_token_check([](const std::string&) { return false; });
  try {
    post_report(ads.base(), tokens.provider(), body(), log);
    FAIL() << "no AdsAuthError";
  } catch (const core::AdsAuthError& e) {
    EXPECT_THAT(e.what(), HasSubstr("広告APIが 401 を返しました（レポートの作成）: {\"code\":\"UNAUTHORIZED\""));
  }
  // Counted before wait_report sends its own request below: one refused creation, no retry.
  EXPECT_EQ(ads.calls(), 1);
  EXPECT_THROW(wait_report(ads.base(), tokens.provider(), "rep-1", log), core::AdsAuthError);
}

TEST_F(ClientTest, NetworkFailuresWaitAndThenGiveUp) {
  std::string dead;
  {
    // The server is destroyed at the end of this block, so its address is left with nobody
    // listening and each try fails without an answer. Such failures use the same waits as busy
    // answers, 140 seconds in all.
    fakes::FakeServer gone;
    dead = gone.url();
  }
  EXPECT_EQ(post_report(dead, tokens.provider(), body(), log), std::nullopt);
  EXPECT_EQ(waited(), 140);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "    通信できず 20秒待って試し直します（NetError・1/3回目）");
  EXPECT_EQ(lines[3], "    [警告] 作成を頼めませんでした（NetError）。この期間は次回に取り直します");
}

TEST_F(ClientTest, WaitsUntilReadyAskingFreshHeadersEachCheck) {
  // Each token is good for one request only: a client that reused the headers of its first
  // request would be refused on the second check.
  int good = 0;
  ads.set_token_check([&good](const std::string& t) { return t == "tok-" + std::to_string(good); });
  // Asking for headers also makes the new token the only accepted one, so the creation and each
  // check must ask again just before sending.
  auto provider = [&] {
    auto h = tokens.provider()();
    good = tokens.asked;
    return h;
  };
  // Two checks find the report unfinished and the third finds it ready. The first check is made at
  // once, so only two waits of 10 seconds pass.
  ads.set_checks_until_ready(2);
  auto id = post_report(ads.base(), provider, body(), log);
  ASSERT_TRUE(id);
  auto url = wait_report(ads.base(), provider, *id, log);
  ASSERT_TRUE(url);
  EXPECT_THAT(*url, HasSubstr("/download/" + *id));
  EXPECT_EQ(waited(), 20);
  EXPECT_EQ(lines.back(), "    レポート用意まで 20秒（確認3回）");
}

TEST_F(ClientTest, ReadinessEndsWithoutAnAddress) {
  struct Case {
    std::string name;
    std::function<void(fakes::FakeAds&)> setup;
    std::string last_line;
  };
  // The seconds in the expected lines tell when the end was noticed. A report that fails by itself
  // is still pending at the first check and is seen at the second, after 10 seconds; a scripted
  // status is met by the first check, after 0. An empty reason is replaced by a fixed text.
  const Case cases[] = {
      {"failure", [](fakes::FakeAds& a) { a.fail_next_report("FAILURE", "internal error"); },
       "    [警告] FAILURE: internal error（10秒）"},
      {"cancelled without reason", [](fakes::FakeAds& a) { a.fail_next_report("CANCELLED", ""); },
       "    [警告] CANCELLED: 理由の記載なし（10秒）"},
      {"failed", [](fakes::FakeAds& a) { a.fail_next_report("FAILED", "Report generation failed"); },
       "    [警告] FAILED: Report generation failed（10秒）"},
      {"a status not known here ends the wait at once",
       [](fakes::FakeAds& a) { a.script_route("status", {200, R"({"status":"EXPIRED","failureReason":"gone"})"}); },
       "    [警告] EXPIRED: gone（0秒）"},
      {"a report the service does not know",
       [](fakes::FakeAds& a) { a.script_route("status", {404, R"({"code":"404","detail":"Report not found"})"}); },
       "    [警告] レポートの用意を確かめられませんでした (404): {\"code\":\"404\",\"detail\":\"Report not found\"}"},
      {"completed without url",
       [](fakes::FakeAds& a) {
         // Scripted answers are used up in order: one pending check, then a completed one without
         // an address. The last line still reports readiness, but the result is absent.
         a.script_route("status", {200, R"({"status":"IN_PROGRESS"})"});
         a.script_route("status", {200, R"({"status":"COMPLETED"})"});
       },
       "    レポート用意まで 10秒（確認2回）"},
      {"slow", [](fakes::FakeAds& a) { a.set_checks_until_ready(100000); },
       "    [警告] レポート rep-1 が時間内に完了しませんでした"},
  };
  for (const auto& c : cases) {
    fakes::FakeAds fresh;
    c.setup(fresh);
    lines.clear();
    start = clock.monotonic();
    auto id = post_report(fresh.base(), tokens.provider(), body(), log);
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(wait_report(fresh.base(), tokens.provider(), *id, log), std::nullopt) << c.name;
    EXPECT_EQ(lines.back(), c.last_line) << c.name;
    // 900 seconds at one check every 10 make 90 checks, the first at second 0 and the last at
    // second 890. The slash at the end of the path leaves the creation request out of the count.
    if (c.name == "slow") {
      EXPECT_EQ(waited(), 900);
      EXPECT_EQ(fresh.seen("/reporting/reports/").size(), 90u);
    }
  }
}

TEST_F(ClientTest, BusyAndUnreachableChecksNeverEndTheWaitThemselves) {
  ads.script_route("status", {429, "slow down"}, 2);
  ads.script_route("status", {503, "<html>Service Unavailable</html>"});
  auto id = post_report(ads.base(), tokens.provider(), body(), log);
  ASSERT_TRUE(id);
  EXPECT_TRUE(wait_report(ads.base(), tokens.provider(), *id, log));
  // A creation that succeeds at once logs nothing, so the first line already belongs to the
  // checks.
  EXPECT_EQ(lines[0], "    混雑のため 20秒待ちます（用意の確認が 429）");
  EXPECT_EQ(lines[2], "    混雑のため 20秒待ちます（用意の確認が 503）");
  // Three busy answers cost 20 seconds each, then one pending check costs 10, and the fifth check
  // finds the report ready.
  EXPECT_EQ(waited(), 20 + 20 + 20 + 10);
  EXPECT_EQ(lines.back(), "    レポート用意まで 70秒（確認5回）");
}

TEST_F(ClientTest, DownloadsGzipOrPlainJsonWithoutAccessHeaders) {
  ads.set_report_rows([](const fakes::AdsReportAsk&) { return json::array({{{"date", "2026-01-02"}, {"cost", 12.5}}}); });
  // The same report is read once compressed and once plain; the decoder has to tell them apart by
  // the body.
  for (bool plain : {false, true}) {
    ads.set_plain_downloads(plain);
    auto id = post_report(ads.base(), tokens.provider(), body(), log);
    auto url = wait_report(ads.base(), tokens.provider(), *id, log);
    json rows = download_rows(*url);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["cost"], 12.5);
  }
  // The address is already signed, so the access token must not be sent along with it.
  for (const auto& s : ads.seen("/download/")) EXPECT_EQ(s.authorization, std::nullopt);
  EXPECT_THROW(decode_rows("not json"), core::AppError);
  EXPECT_THROW(decode_rows(fakes::gzip_text("{\"not\":\"a list\"}")), core::AppError);
  // Ten bytes are just the fixed gzip header, so this stands for a download cut off before its
  // data.
  EXPECT_THROW(decode_rows(fakes::gzip_text("[1,2").substr(0, 10)), core::AppError);
  // Nested far deeper than any report: refused, plain or inflated, before anything recurses.
  std::string deep = "[";
  for (int i = 0; i < 10000; ++i) deep += "{\"a\":";
  deep += "0" + std::string(10000, '}') + "]";
  const std::string deep_list = std::string(10000, '[') + std::string(10000, ']');
  for (const std::string& text : {deep, deep_list, fakes::gzip_text(deep_list)})
    EXPECT_THROW(decode_rows(text), core::AppError) << text.size();
  // A small download that inflates to more values than any report holds is refused, not built.
  std::string zeros = "[0";
  // The first 0 and 5,000,000 more make 5,000,001 numbers, just over the limit, while the
  // compressed text stays small.
  for (int i = 0; i < 5'000'000; ++i) zeros += ",0";
  try {
    decode_rows(fakes::gzip_text(zeros + "]"));
    FAIL() << "no error";
  } catch (const core::AppError& e) {
    EXPECT_STREQ(e.what(), "広告レポートが大きすぎて読めませんでした（5,000,000個を超える値）");
  }
}

TEST_F(ClientTest, TheDownloadsStatusIsRead) {
  struct Case {
    int status;
    std::string body, message;
  };
  const Case cases[] = {
      {403,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code><Message>Request has expired</Message>"
       "</Error>",
       "広告レポートのダウンロード先の期限が切れていました（403）。この期間は次回に取り直します"},
      {500, "<Error><Code>InternalError</Code></Error>",
       "広告レポートのダウンロードでサーバーのエラーでした（500）。この期間は次回に取り直します"},
      {404, "<Error><Code>NoSuchKey</Code></Error>", "広告レポートをダウンロードできませんでした（404）。この期間は次回に取り直します"},
  };
  auto id = post_report(ads.base(), tokens.provider(), body(), log);
  const auto url = wait_report(ads.base(), tokens.provider(), *id, log);
  ASSERT_TRUE(url);
  for (const auto& c : cases) {
    // Each scripted answer serves one download, so the same address can be used for all cases and
    // gives its normal answer again after the loop, an empty list because no rows were set.
    ads.script_route("download", {c.status, c.body});
    try {
      download(*url);
      ADD_FAILURE() << c.status;
    } catch (const core::AppError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(download_rows(*url), json::array()) << "the link itself still answers";
}

TEST(AdsWindows, OldestFirstAtMostTheWindowDays) {
  const Day d0 = sys_days(2026y / 1 / 1);
  // 1 January to 4 April is 94 days with both ends counted: three windows of 31 days and one left
  // over, whose start and end are the same day.
  auto w = windows(d0, d0 + days(93), 31);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(day_text(w[0].first), "2026-01-01");
  EXPECT_EQ(day_text(w[0].second), "2026-01-31");
  EXPECT_EQ(day_text(w[3].first), "2026-04-04");
  EXPECT_EQ(w[3].first, w[3].second);
  // A start after the end gives no window at all, not an error.
  EXPECT_TRUE(windows(d0 + days(1), d0, 31).empty());
  EXPECT_EQ(md(sys_days(2026y / 9 / 5)), "9/5");
}

TEST(AdsRowFigures, AbsentIsZeroAndImpossibleNumbersAreRefused) {
  // Covers both sides of the number check: digits in a text count as a number and missing or empty
  // values as 0, while an infinite, a huge and a vanishingly small value are refused. The campaign
  // id is too large for 32 bits and must keep all its digits.
  json row = {{"impressions", "12"}, {"cost", 3.5}, {"clicks", nullptr}, {"sales", ""}, {"campaignId", 123456789012},
              {"advertisedSku", "  SKU-1 "}, {"bad", "inf"}, {"huge", 1e20}, {"tiny", "1e-30"}};
  EXPECT_EQ(row_count(row, "impressions"), 12);
  EXPECT_EQ(row_number(row, "cost"), 3.5);
  EXPECT_EQ(row_count(row, "clicks"), 0);
  EXPECT_EQ(row_number(row, "sales"), 0);
  EXPECT_EQ(row_number(row, "missing"), 0);
  EXPECT_EQ(row_text(row, "campaignId"), "123456789012");
  EXPECT_EQ(row_text(row, "advertisedSku"), "SKU-1");
  for (const char* col : {"bad", "huge", "tiny"}) {
    try {
      row_number(row, col);
      ADD_FAILURE() << col;
    } catch (const core::UserError& e) {
      EXPECT_THAT(e.what(), HasSubstr("数字として読めません: '")) << col;
    }
  }
}

TEST(AdsText, ExcerptAndThousands) {
  // The length counts characters, not bytes: each of these takes three bytes in UTF-8, so a cut by
  // bytes would return only the first.
  EXPECT_EQ(excerpt("あいうえお", 3), "あいう");
  EXPECT_EQ(excerpt("a\nb\tc", 10), "a b c");
  EXPECT_EQ(thousands(0), "0");
  EXPECT_EQ(thousands(1234567), "1,234,567");
  EXPECT_EQ(thousands(-1000), "-1,000");
}

}  // namespace
}  // namespace ingest::ads_client
