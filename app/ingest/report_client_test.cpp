// The Reports client over real HTTP against the fake Reports service, on a virtual clock.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/core/errors.hpp"
#include "app/ingest/report_texts.hpp"
#include "app/ingest/reports.hpp"
#include "app/platform/clock.hpp"
#include "tests/fakes/fake_reports.hpp"
#include "tests/fakes/fake_server.hpp"

namespace {

using namespace std::chrono;
using fakes::FakeReportSpec;
using fakes::ReportRoute;
using nlohmann::json;

constexpr const char* MP = "A1VC38T7YXB528";

// Runs the client against a local fake server while waits advance only the fake clock, so minutes
// of back-off cost no real time. `client_` is declared last and so destroyed first, since it keeps
// a pointer to `clock` and callbacks that use `tokens` and `lines`.
class ReportsApi : public ::testing::Test {
 protected:
  // Builds the client on first use and keeps it for the rest of the test, so caps set with
  // `set_caps` stay in force for later calls. The header callback counts up on every call, which
  // makes a reused token visible as a repeated "tok-N".
  ingest::ReportClient& client() {
    if (!client_)
      client_ = std::make_unique<ingest::ReportClient>(
          fake.base() + "/", MP,
          [this] { return core::HttpHeaders{{"x-amz-access-token", "tok-" + std::to_string(++tokens)}}; },
          [this](const std::string& l) { lines.push_back(l); }, &clock);
    return *client_;
  }
  // Virtual seconds since `t0`. The clock runs on through the whole test, so a test that measures
  // one step sets `t0` again just before it.
  double waited() { return duration<double>(clock.monotonic() - t0).count(); }
  // Only ReportError is turned into text; any other exception leaves the helper and fails the
  // test. The fixed sentence returned when nothing is thrown equals no expected message, so a
  // missing error shows up as a mismatch.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const core::ReportError& e) {
      return e.text();
    }
    return "(no ReportError)";
  }

  fakes::FakeReports fake;
  platform::FakeClock clock;
  platform::MonoTime t0 = clock.monotonic();
  int tokens = 0;
  std::vector<std::string> lines;
  std::unique_ptr<ingest::ReportClient> client_;
};

TEST_F(ReportsApi, CreateSendsTheRequestWithAFreshTokenEachTime) {
  // Midnight at +09:00 is 15:00 UTC of the day before, which is why the request body below must
  // say 2026-04-30T15:00:00Z.
  const auto start = core::parse_iso("2026-05-01T00:00:00+09:00")->utc;
  const auto end = core::parse_iso("2026-05-29T00:00:00Z")->utc;
  const std::string id1 = client().create(ingest::ORDERS, start, end, {{"dateGranularity", "DAY"}});
  const std::string id2 = client().create(ingest::SETTLEMENT);
  EXPECT_NE(id1, id2);
  const auto seen = fake.requests(ReportRoute::create);
  ASSERT_EQ(seen.size(), 2u);
  // Both sides are parsed first, so key order and blanks in the body do not matter.
  EXPECT_EQ(json::parse(seen[0].body),
            json::parse(R"({"reportType":"GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL",
                            "marketplaceIds":["A1VC38T7YXB528"],"dataStartTime":"2026-04-30T15:00:00Z",
                            "dataEndTime":"2026-05-29T00:00:00Z","reportOptions":{"dateGranularity":"DAY"}})"));
  // A call without dates and options must leave those keys out altogether; a null or an empty
  // object would make this comparison fail.
  EXPECT_EQ(json::parse(seen[1].body),
            json::parse(R"({"reportType":"GET_V2_SETTLEMENT_REPORT_DATA_FLAT_FILE_V2","marketplaceIds":["A1VC38T7YXB528"]})"));
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-amz-access-token"), "tok-1");
  EXPECT_EQ(seen[1].header("x-amz-access-token"), "tok-2");
}

TEST_F(ReportsApi, CreateWaitsRetryAfterOn429) {
  struct Case {
    std::optional<std::string> retry_after;
    // A usable number of seconds is obeyed up to 90, so "120" waits 90 and "5" waits 5. A missing
    // header, zero, a negative number and an HTTP date all fall back to 30.
    double wait;
  } cases[] = {{"120", 90}, {"5", 5}, {std::nullopt, 30}, {"0", 30}, {"-4", 30}, {fakes::http_date(1.8e9), 30}};
  for (const auto& c : cases) {
    core::HttpHeaders h;
    if (c.retry_after) h.emplace_back("Retry-After", *c.retry_after);
    // The scripted refusal answers one request, so the retry reaches the fake's normal answer and
    // yields an id.
    fake.script(ReportRoute::create, 429, R"({"errors":[{"code":"QuotaExceeded"}]})", h);
    lines.clear();
    t0 = clock.monotonic();
    EXPECT_FALSE(client().create(ingest::ORDERS).empty());
    EXPECT_DOUBLE_EQ(waited(), c.wait) << c.retry_after.value_or("(none)");
    EXPECT_EQ(lines, std::vector<std::string>{fmt::format("    混雑のため {}秒待って作成を頼み直します（429）", c.wait)});
  }
}

TEST_F(ReportsApi, CreateGivesUpAfterItsAttempts) {
  fake.script(ReportRoute::create, 429, "{}", {{"Retry-After", "5"}});
  // The last argument allows a single attempt. With no retry to come there is nothing to wait for,
  // so the error arrives without a pause or a log line.
  EXPECT_EQ(error_of([&] { client().create(ingest::ORDERS, {}, {}, {}, 1); }), "レポート作成が混雑で受け付けられませんでした");
  EXPECT_EQ(waited(), 0);
  EXPECT_TRUE(lines.empty());

  // Five refusals use up the default attempts. Pauses lie only between attempts, so 4 x 5 s = 20 s
  // and four lines, not five.
  for (int i = 0; i < 5; ++i) fake.script(ReportRoute::create, 429, "{}", {{"Retry-After", "5"}});
  fake.clear_log();
  // The busy error is recognised by its wording alone, so the sentence and the word that `is_busy`
  // looks for must change together.
  EXPECT_TRUE(ingest::report_texts::is_busy(error_of([&] { client().create(ingest::ORDERS); })));
  EXPECT_EQ(fake.count(ReportRoute::create), 5u);
  EXPECT_DOUBLE_EQ(waited(), 20);
  EXPECT_EQ(lines.size(), 4u);
}

TEST_F(ReportsApi, CreateFailuresNameStatusAndAnExcerpt) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {403, R"({"errors":[{"code":"Unauthorized"}]})", R"(レポート作成に失敗 (403): {"errors":[{"code":"Unauthorized"}]})"},
      {400, "line one\nline two\t" + std::string(400, 'x'), "レポート作成に失敗 (400): line one line two " + std::string(282, 'x')},
      {202, R"({"reportId":""})", R"(reportId が返りませんでした: {"reportId":""})"},
      {200, R"({"other":1})", R"(reportId が返りませんでした: {"other":1})"},
  };
  for (const auto& c : cases) {
    // One failure is scripted per case. If the client retried any of these statuses, the next
    // request would succeed and no error would be seen.
    fake.script(ReportRoute::create, c.status, c.body);
    EXPECT_EQ(error_of([&] { client().create(ingest::ORDERS); }), c.want);
  }
}

TEST_F(ReportsApi, WaitPollsUntilFinished) {
  // `polls = 3` makes the report answer three times as unfinished before DONE. The two status
  // answers scripted below are served ahead of those.
  fake.queue({.status = "DONE", .polls = 3, .document = "a\tb\n"});
  const std::string id = client().create(ingest::ORDERS);
  fake.script(ReportRoute::status, 500, R"({"errors":[{"code":"InternalFailure"}]})");  // counts as not ready
  fake.script(ReportRoute::status, 429, "{}");
  const ingest::ReportInfo info = client().wait(id);
  EXPECT_EQ(info.processing_status, "DONE");
  EXPECT_EQ(info.report_id, id);
  ASSERT_TRUE(info.document_id);
  // 500 (8 s), 429 (16 s), IN_QUEUE, IN_PROGRESS, IN_PROGRESS (8 s each), DONE.
  EXPECT_EQ(fake.count(ReportRoute::status), 6u);
  EXPECT_DOUBLE_EQ(waited(), 48);
  // The 429 is logged because it stretches the pause to 16 s, while the 500 passes without a line.
  // The summary counts all six looks and the whole 8 + 16 + 3 x 8 = 48 s.
  EXPECT_EQ(lines, (std::vector<std::string>{"    混雑のため 16秒待ちます（用意の確認が 429）",
                                             "    レポート用意まで 48秒（確認6回・DONE）"}));
  for (const auto& r : fake.requests(ReportRoute::status)) EXPECT_TRUE(r.header("x-amz-access-token"));
}

TEST_F(ReportsApi, WaitFailures) {
  // With 1000 unfinished answers the report outlasts each wait in this test, so those waits can
  // end only by giving up or by a scripted failure.
  fake.queue({.status = "DONE", .polls = 1000});
  const std::string id = client().create(ingest::ORDERS);

  // With both arguments at 2, one look and one pause of 2 s use up the time allowed.
  EXPECT_EQ(error_of([&] { client().wait(id, 2, 2); }), "レポート " + id + " が時間内に完了しませんでした");
  EXPECT_EQ(fake.count(ReportRoute::status), 1u);  // a single look
  EXPECT_DOUBLE_EQ(waited(), 2);

  fake.clear_log();
  EXPECT_TRUE(ingest::report_texts::is_not_ready(error_of([&] { client().wait(id); })));
  // With the default arguments the client looks 120 times before it gives up.
  EXPECT_EQ(fake.count(ReportRoute::status), 120u);

  // Refusals and answers that are not JSON end the wait at once. The 502 here has a plain text
  // body and is raised, whereas the 500 with a JSON body in WaitPollsUntilFinished only counted as
  // not ready. An empty body leaves the sentence ending after the colon.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {401, R"({"errors":[{"code":"Unauthorized"}]})", R"(レポート状態の確認に失敗 (401): {"errors":[{"code":"Unauthorized"}]})"},
      {403, "", "レポート状態の確認に失敗 (403): "},
      {200, "<html>\n<body>gateway</body></html>", "レポート状態の答えを読めません (200): <html> <body>gateway</body></html>"},
      {502, "Bad Gateway", "レポート状態の答えを読めません (502): Bad Gateway"},
  };
  for (const auto& c : cases) {
    fake.clear_log();
    fake.script(ReportRoute::status, c.status, c.body);
    EXPECT_EQ(error_of([&] { client().wait(id); }), c.want);
    // The report itself would stay unfinished, so a count of 1 proves that the client did not go
    // on polling after the failure.
    EXPECT_EQ(fake.count(ReportRoute::status), 1u) << c.status;  // raised at once
  }
  // Callers tell a permission problem from other failures by the status inside the sentence, so
  // the text built for a 403 must still be found by `names_auth_status`.
  EXPECT_TRUE(ingest::report_texts::names_auth_status(error_of([&] {
    fake.script(ReportRoute::status, 403, "{}");
    client().wait(id);
  })));
}

TEST_F(ReportsApi, DocumentPlainGzipAndMissing) {
  const std::string body = "amazon-order-id\tsku\n250-1\tA\n";
  // An empty text and an absent one mean different things: the gzip of nothing is a document with
  // no content, while a missing or expired address gives no document. Only the expired address,
  // where a download was tried and failed, leaves a warning.
  struct Case {
    const char* name;
    FakeReportSpec spec;
    std::optional<std::string> want;
    bool warned;
  } cases[] = {
      {"plain", {.document = body}, body, false},
      {"gzip", {.document = body, .gzip = true}, body, false},
      {"gzip of nothing", {.document = "", .gzip = true}, "", false},
      {"no url", {.document = body, .no_url = true}, std::nullopt, false},
      {"expired address", {.document = body, .expired = true}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    fake.queue(c.spec);
    const std::string id = client().create(ingest::ORDERS);
    const auto info = client().wait(id);
    // `wait` has already written its own summary line and sent requests, so both logs are emptied
    // to leave only what `document` does.
    lines.clear();
    fake.clear_log();
    EXPECT_EQ(client().document(*info.document_id), c.want) << c.name;
    EXPECT_EQ(!lines.empty() && lines.back().find("[警告]") != std::string::npos, c.warned) << c.name;
    // The token belongs to the API request that asks for the address. The download goes to the
    // address in that answer and must not carry it, while the document request checked below must.
    for (const auto& r : fake.requests(ReportRoute::download))
      EXPECT_FALSE(r.header("x-amz-access-token")) << "an access token reached a download";
    EXPECT_TRUE(fake.requests(ReportRoute::document).at(0).header("x-amz-access-token"));
  }
}

TEST_F(ReportsApi, DocumentBacksOffOn429ThenGivesUp) {
  fake.queue({.document = "x"});
  const auto info = client().wait(client().create(ingest::ORDERS));
  for (int i = 0; i < 6; ++i) fake.script(ReportRoute::document, 429, "{}");
  t0 = clock.monotonic();
  EXPECT_EQ(client().document(*info.document_id), std::nullopt);
  // The pause starts at 12 s and doubles until it is held at 90: 12, 24, 48, then 90 instead of
  // 96. It also follows the sixth refusal, after which the result is absent and no error is
  // thrown.
  EXPECT_DOUBLE_EQ(waited(), 12 + 24 + 48 + 90 + 90 + 90);
  // Two refusals, then the document.
  for (int i = 0; i < 2; ++i) fake.script(ReportRoute::document, 429, "{}");
  t0 = clock.monotonic();
  EXPECT_EQ(client().document(*info.document_id), "x");
  // The back-off starts afresh for each call: two refusals cost 12 + 24 = 36 s, not further 90 s
  // pauses.
  EXPECT_DOUBLE_EQ(waited(), 36);
}

TEST_F(ReportsApi, DocumentFaultsAndCaps) {
  // The second text is a real gzip stream cut after 15 bytes. Its 10-byte header is intact, so the
  // fault appears only while inflating; a partial text must not be returned as if it were whole.
  // `as_is` makes the fake send these bytes unchanged.
  for (const std::string& broken : {std::string("not gzip at all"), fakes::gzip_bytes("some text").substr(0, 15)}) {
    fake.queue({.document = broken, .gzip = true, .as_is = true});
    const auto bad = client().wait(client().create(ingest::ORDERS));
    EXPECT_EQ(error_of([&] { client().document(*bad.document_id); }), "レポート本体を展開できませんでした");
  }

  fake.queue({.document = "y"});
  const auto ok = client().wait(client().create(ingest::ORDERS));
  // A success status alone is not enough: the answer must be JSON, or the error quotes it.
  fake.script(ReportRoute::document, 200, "<html>maintenance</html>");
  EXPECT_EQ(error_of([&] { client().document(*ok.document_id); }),
            "レポート本体の案内の答えを読めません (200): <html>maintenance</html>");

  const std::string big(100'000, 'a');
  fake.queue({.document = big});
  fake.queue({.document = big, .gzip = true});
  fake.queue({.document = big, .chunked = true});
  const auto plain = client().wait(client().create(ingest::ORDERS));
  const auto packed = client().wait(client().create(ingest::ORDERS));
  const auto chunked = client().wait(client().create(ingest::ORDERS));
  // The first cap limits the bytes downloaded and the second the size after inflating. The plain
  // and the chunked document have 100,000 bytes and exceed the first; the chunked one announces no
  // length, so its bytes have to be counted as they arrive.
  client().set_caps(50'000, 1'000'000);
  // Over the cap with or without a Content-Length: no document and one warning.
  for (const auto* doc : {&plain, &chunked}) {
    lines.clear();
    EXPECT_EQ(client().document(*doc->document_id), std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[警告]"), std::string::npos);
  }
  EXPECT_EQ(client().document(*packed.document_id), big);  // small when compressed
  // With the caps swapped the packed document downloads easily but inflates past 50,000. The plain
  // one has the same 100,000 bytes and still passes, because the second cap applies only to
  // inflated data.
  client().set_caps(1'000'000, 50'000);
  EXPECT_EQ(client().document(*packed.document_id), std::nullopt);  // too big once inflated
  EXPECT_EQ(client().document(*plain.document_id), big);
}

// A document of several megabytes in two gzip members comes back whole and in order, and the cap
// on the inflated size holds over all of it.
TEST_F(ReportsApi, LargeGzipDocumentInTwoMembers) {
  std::string a, b;
  // The multiplications vary the numbers from line to line, so a lost, repeated or swapped block
  // changes the text and cannot go unnoticed as it could in uniform data.
  for (long long i = 0; i < 600'000; ++i)
    a += "250-" + std::to_string(i * 7919 % 1'000'003) + "\tSKU-" + std::to_string(i % 5000) + "\n";
  for (long long i = 0; i < 400'000; ++i) b += "503-" + std::to_string(i * 104'729 % 999'983) + "\t表示\n";
  ASSERT_GT(a.size() + b.size(), size_t(16) << 20);  // past two of the inflater's blocks
  // Gzip allows several members one after another. A reader that stops at the end of the first
  // would return only `a`, without any error.
  fake.queue({.document = fakes::gzip_bytes(a) + fakes::gzip_bytes(b), .gzip = true, .as_is = true});
  const auto info = client().wait(client().create(ingest::ORDERS));
  const std::optional<std::string> got = client().document(*info.document_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), a.size() + b.size());
  // Compared as a bool because EXPECT_EQ would print both texts, many megabytes, on a failure.
  EXPECT_TRUE(*got == a + b);
  // The cap is one byte below the total, yet each member alone fits under it. The document is
  // refused only if the size is summed over both members.
  client().set_caps(ingest::MAX_DOCUMENT_BYTES, a.size() + b.size() - 1);
  EXPECT_EQ(client().document(*info.document_id), std::nullopt);
}

TEST_F(ReportsApi, FetchReportLevelOutcomes) {
  // The product name is two double-byte characters in cp932, and the second byte of the first is
  // 0x5C, the ASCII backslash. It comes back as UTF-8 only if the bytes are decoded in pairs.
  const std::string cp932 = "amazon-order-id\tproduct-name\n250-1\t\x95\x5C\x8E\xA6\n";
  // An empty text stands for a report with no rows and an absent one for a failure. A cancelled
  // report is therefore absent unless the caller allows it as empty, and a text without the
  // expected header column is refused. The fatal report's excerpt ends at 200 characters: 28 of
  // JSON, its line break now a blank, and 172 dots.
  struct Case {
    const char* name;
    FakeReportSpec spec;
    bool cancelled_as_empty;
    std::optional<std::string> want;
    std::string line;
  } cases[] = {
      {"cp932 report", {.document = cp932, .gzip = true}, false, "amazon-order-id\tproduct-name\n250-1\t表示\n",
       "    レポート用意まで 0秒（確認1回・DONE）"},
      {"empty document", {.document = ""}, false, "", "    レポート用意まで 0秒（確認1回・DONE）"},
      {"error sentence", {.document = "The period is longer than 30 days.\n"}, false, std::nullopt,
       "    [警告] GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL: 本文が不正 — The period is longer than 30 days."},
      {"cancelled allowed as empty", {.status = "CANCELLED"}, true, "",
       "    GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL: データなし（CANCELLED）→ 0件"},
      {"cancelled", {.status = "CANCELLED"}, false, std::nullopt,
       "    [警告] GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL: CANCELLED"},
      {"fatal with a document", {.status = "FATAL", .document = "{\"errorDetails\":\n\"Too many\"}" + std::string(300, '.')},
       false, std::nullopt,
       "    [警告] GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL: FATAL / {\"errorDetails\": \"Too many\"}" +
           std::string(172, '.')},
      {"document not obtained", {.document = "x", .expired = true}, false, std::nullopt,
       "    [警告] GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL: 本体を取得できませんでした"},
  };
  for (const auto& c : cases) {
    fake.queue(c.spec);
    // One client serves all cases, so the lines of the previous one are dropped before the last
    // line is compared.
    lines.clear();
    EXPECT_EQ(client().fetch(ingest::ORDERS, {}, {}, {}, "amazon-order-id", c.cancelled_as_empty), c.want) << c.name;
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), c.line) << c.name;
  }
}

TEST_F(ReportsApi, FetchRangeChunksNewestFirst) {
  int n = 0;
  // The callback picks the report for each create request. `n` gives the first and third chunk
  // different lengths and makes the second fail, so the order of the chunks can be read from the
  // line counts.
  fake.on_type(std::string(ingest::ORDERS), [&](const fakes::FakeCreate& c) {
    ++n;
    if (n == 2) return FakeReportSpec{.status = "FATAL"};
    std::string doc = "amazon-order-id\n";
    for (int i = 0; i < 1200 * n; ++i) doc += "250-" + std::to_string(i) + "\n";
    return FakeReportSpec{.document = doc};
  });
  const auto start = core::parse_iso("2026-01-01T00:00:00Z")->utc;
  // Sixty days from 2026-01-01 end on 2026-03-02. Cut from the end into pieces of 28 days, they
  // give two full chunks and a rest of four days, 01-01 to 01-05.
  const auto texts = client().fetch_range(ingest::ORDERS, start, start + days(60), "amazon-order-id");
  // The failed middle chunk is left out, and the older chunk after it is still fetched.
  EXPECT_EQ(texts.size(), 2u);
  const auto creates = fake.requests(ReportRoute::create);
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(json::parse(creates[0].body)["dataStartTime"], "2026-02-02T00:00:00Z");
  EXPECT_EQ(json::parse(creates[2].body)["dataEndTime"], "2026-01-05T00:00:00Z");
  // `fetch` writes its own lines in between, so only those with a date range are kept. The counts
  // include the header: 1200 + 1 and 3600 + 1.
  std::vector<std::string> chunk_lines;
  for (const auto& l : lines)
    if (l.find("〜") != std::string::npos) chunk_lines.push_back(l);
  EXPECT_EQ(chunk_lines, (std::vector<std::string>{"    2026-02-02〜2026-03-02: 1,201行", "    2026-01-05〜2026-02-02: 取得できず",
                                                   "    2026-01-01〜2026-01-05: 3,601行"}));
  // The reports are ready at the first look, so the 24 s are only the pauses between chunks, 12 s
  // each.
  EXPECT_DOUBLE_EQ(waited(), 24);  // two pauses, none after the last chunk
}

TEST_F(ReportsApi, ListReportsOnePage) {
  for (int i = 0; i < 3; ++i)
    fake.add_report(std::string(ingest::SETTLEMENT),
                    {.document = "settlement-id\n" + std::to_string(i), .created_time = fmt::format("2026-06-0{}T00:00:00+00:00", i + 1)});
  fake.add_report(std::string(ingest::ORDERS), {.document = "x"});
  // Three settlement reports exist and the page holds two. The newest come first, so the second
  // entry is the report of 06-02, whose text ends in 1. The orders report must not appear.
  const auto page = client().list_reports(ingest::SETTLEMENT, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].created_time, "2026-06-03T00:00:00+00:00");
  EXPECT_EQ(page[0].processing_status, "DONE");
  EXPECT_TRUE(page[0].document_id);
  EXPECT_EQ(client().document(*page[1].document_id), "settlement-id\n1");
  const auto q = fake.requests(ReportRoute::list).at(0);
  EXPECT_EQ(q.params.at("reportTypes"), ingest::SETTLEMENT);
  EXPECT_EQ(q.params.at("marketplaceIds"), MP);
  EXPECT_EQ(q.params.at("pageSize"), "2");
  EXPECT_EQ(fake.count(ReportRoute::list), 1u);  // the continuation token is not followed

  fake.script(ReportRoute::list, 403, R"({"errors":[{"code":"Unauthorized"}]})");
  EXPECT_EQ(error_of([&] { client().list_reports(ingest::SETTLEMENT); }),
            R"(レポート一覧の取得に失敗 (403): {"errors":[{"code":"Unauthorized"}]})");
}

TEST_F(ReportsApi, TransportAndTokenFailuresReachTheCaller) {
  // This client sends no token, and the fake answers 403. The refusal arrives as an ordinary
  // create error.
  ingest::ReportClient refused(fake.base(), MP, [] { return core::HttpHeaders{}; }, [](const std::string&) {}, &clock);
  EXPECT_EQ(error_of([&] { refused.create(ingest::ORDERS); }).rfind("レポート作成に失敗 (403)", 0), 0u);
  ingest::ReportClient no_token(fake.base(), MP, []() -> core::HttpHeaders { throw core::TokenError("sp のトークン取得に失敗 (401): x"); },
                              [](const std::string&) {}, &clock);
  // A failure to obtain the token passes through unchanged and is not wrapped in a ReportError, so
  // callers can tell the two apart.
  EXPECT_THROW(no_token.create(ingest::ORDERS), core::TokenError);
  // Starting a server and stopping it again gives a well-formed local address where nothing
  // listens any more, so the request fails in transport and not with a status.
  fakes::FakeServer gone;
  const std::string dead = gone.url();
  gone.stop();
  ingest::ReportClient offline(dead, MP, {}, [](const std::string&) {}, &clock);
  EXPECT_THROW(offline.list_reports(ingest::SETTLEMENT), core::NetError);
}

}  // namespace
