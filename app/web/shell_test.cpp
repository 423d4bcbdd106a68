// The server shell over real HTTP on 127.0.0.1: Host check, token guard, answer headers, error
// answers, malformed requests, the index page, static files and the registration order.
#include <sys/wait.h>
#include <signal.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "app/shell/runlock.hpp"
#include "app/web/api.hpp"
#include "app/web/guard.hpp"
#include "app/web/page.hpp"
#include "app/web/server.hpp"
#include "app/web/routes_testing.hpp"
#include "app/web/testing.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using web::Json;
using webtest::get;
using webtest::post;
using webtest::token_header;

// Routes standing in for the families: each exercises one part of the shell.
void test_routes(web::Api& api) {
  // A failed read does not end the handler: it is noted, and check() refuses the request with all
  // noted fields at once. That is why year=abc&flag=maybe is answered with both names, and why
  // check() must come before the values are used.
  api.get("/api/echo", [](web::Call& c) {
    auto year = c.query<long long>("year");
    auto name = c.query<std::string>("name", "-");
    auto flag = c.query<bool>("flag", false);
    auto rate = c.query_opt<double>("rate");
    c.check();
    return Json{{"year", year}, {"name", name}, {"flag", flag}, {"rate", rate ? Json(*rate) : Json()}};
  });
  // Reads a required text, an integer with a default and a list of objects, so that one route can
  // show how errors in the body are named, down to a member of a single row.
  api.post("/api/plan", [](web::Call& c) {
    auto b = c.body();
    auto sp = b.get<std::string>("sp");
    auto n = b.get<long long>("n", 1);
    auto rows = b.get<std::vector<web::Fields>>("rows", {});
    // The value is dropped on purpose: reading it is what gets a bad cost noted under its row,
    // such as rows.1.cost for the second one.
    for (const auto& r : rows) r.get<double>("cost");
    c.check();
    return Json{{"sp", sp}, {"n", n}, {"rows", rows.size()}};
  });
  // Unlike body(), body_or_empty() takes a request without any body, and the defaults then apply.
  // A body that is present must still be an object.
  api.post("/api/optional", [](web::Call& c) {
    auto b = c.body_or_empty();
    auto apply = b.get<bool>("apply", false);
    c.check();
    return Json{{"apply", apply}};
  });
  // Throws one kind of error for each name, so the test can compare how the shell answers them. A
  // name that matches no line, such as "other", reaches the runtime_error at the end.
  api.get("/api/fail/{kind}", [](web::Call& c) -> Json {
    std::string k = c.path_param("kind");
    if (k == "user") throw core::UserError("この値は使えません");
    if (k == "ingest") throw core::IngestRunning(std::string(web::INGEST_BUSY_TEXT));
    if (k == "conflict") throw core::Conflict("別の実行が動いています");
    if (k == "missing") throw core::NotFound("その目印は見つかりませんでした");
    if (k == "busy") throw core::SecretsBusy("認証情報のファイルが別の処理で使われています。");
    if (k == "range") throw std::out_of_range("index 3");
    if (k == "report") throw core::ReportError("レポートが 403 を返しました");
    // An int is no std::exception, so nothing can be read from it; this drives the server's
    // last-resort exception handler.
    if (k == "odd") throw 42;
    throw std::runtime_error("boom");
  });
  // The call throws while an ingest holds the run lock, so the ok answer is reached only when none
  // does.
  api.get("/api/refuse_while_ingest", [](web::Call&) {
    web::_no_ingest_now();
    return Json{{"ok", true}};
  });
  // Sets on purpose the headers a route must not decide for itself: a cache lifetime and two
  // cross-origin permissions, one of them in lower case to show that the spelling of the name does
  // not matter.
  api.get_raw("/api/headers", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "max-age=600");
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("access-control-allow-headers", "x-token");
    web::answer_json(res, 200, Json{{"ok", true}});
  });
}

// A loopback stand-in: names the method and what it read of the body.
void test_loopback(web::Api& api) {
  // Echoes the method and the body, so an answer shows both which request arrived and that its
  // body could be read. Without a reader the part after the colon stays empty, as in "GET:".
  api.loopback("/oauth/arm", [](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader* reader) {
    std::string body;
    if (reader) {
      (*reader)([&](const char* d, size_t n) {
        // The body may arrive in several pieces, so each is appended; returning true asks for the
        // next one.
        body.append(d, n);
        return true;
      });
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(req.method + ":" + body, "text/plain");
  });
}

class Shell : public testing::Test {
 protected:
  void SetUp() override {
    static_dir_ = webtest::make_static(profile_.root() / "static");
    web::ServerOptions o;
    o.static_dir = static_dir_;
    o.routes = test_routes;
    o.loopback = test_loopback;
    server_ = std::make_unique<web::Server>(o);
    port_ = server_->start(0);
    // start() returns once the port is bound, possibly before the accept loop runs. Waiting here
    // keeps the tests from depending on that moment.
    ASSERT_TRUE(server_->wait_started(std::chrono::seconds(10)));
  }

  // Declared before the server so that it is destroyed after it: the server stops while its
  // profile and static folder still exist.
  webtest::TempProfile profile_;
  fs::path static_dir_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
};

// Walks the ways a token can be given. A header with a value decides alone, even when the query
// holds the right token; an empty header counts as none. A token one character short or one too
// long is refused like a missing one.
TEST_F(Shell, TokenGuardsApiPathsOnly) {
  struct Case {
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {"/api/echo?year=1", "", 401},
      {"/api/echo?year=1", token_header(), 200},
      {"/api/echo?year=1&t=" + web::TOKEN(), "", 200},
      {"/api/echo?year=1&t=" + web::TOKEN(), "x-token: wrong\r\n", 401},  // the header wins
      {"/api/echo?year=1&t=" + web::TOKEN(), "x-token: \r\n", 200},       // empty header: query
      {"/api/echo?year=1&t=" + web::TOKEN().substr(1), "", 401},
      {"/api/echo?year=1", "x-token: " + web::TOKEN() + "x\r\n", 401},
      {"/api/nowhere", "", 401},  // unknown /api/ paths are guarded too
      {"/app.css", "", 200},      // page files need no token
      {"/", "", 200},
  };
  for (const auto& c : cases) {
    auto a = get(port_, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.headers;
    if (c.status == 401) {
      // The refusal says the same for a known route and for /api/nowhere, so it does not reveal
      // which paths exist.
      EXPECT_EQ(Json::parse(a.body), (Json{{"detail", "unauthorized"}}));
      EXPECT_FALSE(a.has("cache-control")) << "the refusal carries no cache header";
    } else {
      EXPECT_EQ(a.header("cache-control"), "no-store, must-revalidate") << c.target;
    }
  }
}

// The guard must judge the path in its reduced form, not as it was typed. For example
// /%2561pi%252Fecho decodes to /%61pi%2Fecho and then to /api/echo, and /API/echo counts as an API
// path although routes are matched by exact case.
TEST_F(Shell, BypassFormsOfApiPathsAreRefused) {
  for (std::string target : {"//api/echo?year=1", "/x/../api/echo?year=1", "/./api/echo?year=1",
                             "/%61pi/echo?year=1", "/api%2Fecho?year=1", "/%2561pi%252Fecho?year=1",
                             "/API/echo?year=1", "/Api/echo?year=1", "/static/..%2F..%2Fapi/echo?year=1",
                             "/%5Capi%5Cecho?year=1", "/api", "/api/"}) {
    auto a = get(port_, target);
    EXPECT_EQ(a.status, 401) << target;
  }
  // With the token, odd spellings reach no route either.
  EXPECT_EQ(get(port_, "//api/echo?year=1", token_header()).status, 404);
}

TEST_F(Shell, HostHeaderMustNameThisServer) {
  std::string p = std::to_string(port_);
  auto with_host = [&](const std::string& target, const std::string& hosts, const std::string& extra = "") {
    // Written by hand rather than through get(), because the cases need a Host line that is wrong,
    // doubled or left out.
    return webtest::raw_http(port_, "GET " + target + " HTTP/1.1\r\n" + hosts + extra + "Connection: close\r\n\r\n");
  };
  struct Case {
    std::string hosts;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", 200},
      {"Host: localhost:" + p + "\r\n", 200},
      {"Host: LOCALHOST:" + p + "\r\n", 200},
      {"Host: evil.example:" + p + "\r\n", 403},
      {"Host: 127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    // Both kinds of path are asked with the same Host. The API request carries the token, so a 403
    // there can only come from the Host check.
    EXPECT_EQ(with_host("/app.css", c.hosts).status, c.status) << c.hosts;
    EXPECT_EQ(with_host("/api/echo?year=1", c.hosts, token_header()).status, c.status) << c.hosts;
  }
  // The loopback paths make their own, stricter check.
  auto a = with_host("/oauth/arm", "Host: evil.example\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "GET:");
}

// The shell has the last word on these headers: the route's max-age=600 is replaced, and its
// cross-origin permissions are removed, also when the request names a foreign Origin.
TEST_F(Shell, AnswersSetCacheControlAndNeverCrossOriginHeaders) {
  auto a = get(port_, "/api/headers", token_header() + "Origin: http://evil.example\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.count("cache-control"), 1u);
  EXPECT_EQ(a.header("cache-control"), "no-store, must-revalidate");
  for (const auto& [name, value] : a.headers) EXPECT_THAT(name, Not(HasSubstr("access-control")));
  // OPTIONS is what a browser sends to ask for cross-origin permission. The loopback path does
  // answer it, but without any access-control header, which a browser takes as a no.
  auto l = webtest::raw_http(port_, "OPTIONS /oauth/arm HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                        "\r\nOrigin: http://evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(l.header("cache-control"), "no-store, must-revalidate");
  for (const auto& [name, value] : l.headers) EXPECT_THAT(name, Not(HasSubstr("access-control")));
}

TEST_F(Shell, AnswersGoUncompressedToABrowserThatAcceptsCompression) {
  // A browser accepts Brotli and gzip; over the loopback every answer goes as it stands.
  const std::string accepts = "Accept-Encoding: gzip, deflate, br, zstd\r\n";
  // One target for each way an answer is made: a route, a static file and the generated index
  // page.
  for (const std::string target : {"/api/headers", "/app.css", "/"}) {
    auto a = get(port_, target, token_header() + accepts);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.headers.count("content-encoding"), 0u) << target << ": " << a.header("content-encoding");
    // The length header must match the bytes received, which also shows that the body was neither
    // shortened nor sent without a stated length.
    EXPECT_EQ(std::to_string(a.body.size()), a.header("content-length")) << target;
  }
}

// Pairs each error type with its status. Errors meant for the user carry their bare sentence,
// while those answered with 500 get the name of their kind in front: a std::out_of_range is shown
// as IndexError and a std::runtime_error as RuntimeError.
TEST_F(Shell, ErrorsReachTheirStatusAndDetail) {
  struct Case {
    std::string kind;
    int status;
    std::string detail;
  } cases[] = {
      {"user", 400, "この値は使えません"},
      {"ingest", 409, "いま取り込みが動いています。終わってからもう一度お試しください。"},
      {"conflict", 409, "別の実行が動いています"},
      {"missing", 404, "その目印は見つかりませんでした"},
      {"busy", 503, "認証情報のファイルが別の処理で使われています。"},
      {"other", 500, "RuntimeError: boom"},
      {"range", 500, "IndexError: index 3"},
      {"report", 500, "ReportError: レポートが 403 を返しました"},
  };
  for (const auto& c : cases) {
    auto a = get(port_, "/api/fail/" + c.kind, token_header());
    EXPECT_EQ(a.status, c.status) << c.kind;
    EXPECT_EQ(a.header("content-type"), "application/json") << c.kind;
    EXPECT_EQ(Json::parse(a.body), (Json{{"detail", c.detail}})) << c.kind;
  }
  // Something that is not an error object: the server's plain answer, nothing of it shown.
  auto odd = get(port_, "/api/fail/odd", token_header());
  // The shell cannot describe a thrown int, so the answer is the fixed plain text instead of a
  // JSON detail.
  EXPECT_EQ(odd.status, 500);
  EXPECT_EQ(odd.body, "Internal Server Error");
}

// Each case lists the fields the answer and the log must name, and a piece of the input that the
// log must not hold. Names come sorted, not in the order read: the echo route reads year before
// flag, yet the answer says flag first. A body that cannot be read as an object is reported as a
// whole, under 本文.
TEST_F(Shell, MalformedRequestsAnswer422AndLogFieldsWithoutValues) {
  // Rebuilds the full sentence of the answer from the path and the joined field names, so the
  // comparison below is exact.
  auto detail = [](const std::string& path, const std::string& fields) {
    return "画面からの問い合わせの形が正しくありませんでした（" + path + "・" + fields +
           "）。画面を開き直してもう一度お試しください";
  };
  struct Case {
    std::string method, target, body, fields, secret;
  } cases[] = {
      {"GET", "/api/echo", "", "year", ""},
      {"GET", "/api/echo?year=abc&flag=maybe", "", "flag、year", "maybe"},
      {"GET", "/api/echo?year=2024&rate=1e999", "", "rate", "1e999"},
      {"GET", "/api/echo?year=9999999999999999999999", "", "year", "9999999999999999999999"},
      {"POST", "/api/plan", "[1,2]", "本文", ""},
      {"POST", "/api/plan", "not json 秘密", "本文", "秘密"},
      {"POST", "/api/plan", "", "本文", ""},
      {"POST", "/api/plan", R"({"sp": 12345, "n": "x"})", "n、sp", "12345"},
      {"POST", "/api/plan", R"({"sp": "a", "rows": [{"cost": 1}, {"cost": "980円"}, 7]})", "rows.1.cost、rows.2",
       "980円"},
  };
  for (const auto& c : cases) {
    // The server runs in this process, so its log line lands in the stderr captured here. The
    // capture has to begin before the request and end after the answer.
    testing::internal::CaptureStderr();
    auto a = c.method == "GET" ? get(port_, c.target, token_header()) : post(port_, c.target, c.body, token_header());
    std::string log = testing::internal::GetCapturedStderr();
    // The expected path stops before the question mark, because query values must not appear in
    // the answer or the log.
    std::string path = c.target.substr(0, c.target.find('?'));
    EXPECT_EQ(a.status, 422) << c.target << " " << c.body;
    EXPECT_EQ(Json::parse(a.body), (Json{{"detail", detail(path, c.fields)}})) << c.target << " " << c.body;
    // Compared whole, so that an extra line or an added value would fail the test even in cases
    // without a listed secret.
    EXPECT_EQ(log, "[受け付けなかった問い合わせ] " + c.method + " " + path + " 欄: " + c.fields + "\n");
    if (!c.secret.empty()) { EXPECT_THAT(log, Not(HasSubstr(c.secret))); }
  }
  // Well-formed requests pass, with defaults where members are left out.
  auto ok = get(port_, "/api/echo?year=-7&flag=Yes&rate=2.5", token_header());
  // Shows what the readers accept: a negative year, "Yes" as true, and "-" for the name that was
  // left out.
  EXPECT_EQ(Json::parse(ok.body), (Json{{"year", -7}, {"name", "-"}, {"flag", true}, {"rate", 2.5}}));
  // 3.0 has no fraction and passes as the integer 3, whereas the text "x" for the same member was
  // refused above.
  auto plan = post(port_, "/api/plan", R"({"sp": "api", "n": 3.0, "rows": [{"cost": 1}]})", token_header());
  EXPECT_EQ(Json::parse(plan.body), (Json{{"sp", "api"}, {"n", 3}, {"rows", 1}}));
  EXPECT_EQ(Json::parse(post(port_, "/api/optional", "", token_header()).body), (Json{{"apply", false}}));
  // An empty array is a body that is present but no object, so it does not count as left out.
  EXPECT_EQ(post(port_, "/api/optional", "[]", token_header()).status, 422);
}

// Nesting is limited before the JSON is parsed, since a deep enough body could exhaust the stack
// of a recursive reader. With the outer object around it, nest(65) makes 66 levels against a limit
// of 64; the 100000 case is the one that would hurt.
TEST_F(Shell, DeeplyNestedBodiesAreMalformedAndTheServerLivesOn) {
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  for (int depth : {65, 100000}) {
    testing::internal::CaptureStderr();
    auto a = post(port_, "/api/plan", R"({"sp": "a", "rows": )" + nest(depth) + "}", token_header());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, 422) << depth;
    EXPECT_EQ(log, "[受け付けなかった問い合わせ] POST /api/plan 欄: 本文\n") << depth;
  }
  // Brackets inside texts do not count; a body at the limit is read.
  std::string deep = R"({"sp": "[[[[{{{{\"]]", "x": )" + nest(63) + "}";
  auto ok = post(port_, "/api/plan", deep, token_header());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Json::parse(ok.body)["sp"], "[[[[{{{{\"]]");
  // Asks the function itself on both sides of the limit, without an object around the brackets: 64
  // levels pass and 65 do not.
  EXPECT_FALSE(web::nesting_within(nest(65), web::BODY_MAX_DEPTH));
  EXPECT_TRUE(web::nesting_within(nest(64), web::BODY_MAX_DEPTH));
}

// A body of many members is refused before it is parsed; colons inside texts do not count.
TEST_F(Shell, BodiesOfTooManyMembersAreMalformed) {
  // Builds an object with `members` members of its own: sp, rows and then k2 up to k(members-1).
  // For 4 that is sp, rows, k2 and k3. The cost inside the row is not included in that number.
  auto body = [](size_t members, const std::string& sp) {
    std::string b = R"({"sp": ")" + sp + R"(", "rows": [{"cost": 1}])";
    for (size_t i = 2; i < members; ++i) b += ",\"k" + std::to_string(i) + "\": 0";
    return b + "}";
  };
  struct Case {
    // The total over the whole body, nested objects included, which is what the limit applies to.
    size_t members;
    int status;
  } cases[] = {{web::BODY_MAX_MEMBERS, 200}, {web::BODY_MAX_MEMBERS + 1, 422}, {200000, 422}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // The two colons in "a:b:c" would push the first case over the limit if they were counted, so
    // its 200 depends on texts being skipped.
    auto a = post(port_, "/api/plan", body(c.members - 1, "a:b:c"), token_header());  // "cost" is one more
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, c.status) << c.members;
    if (c.status == 422) {
      EXPECT_EQ(log, "[受け付けなかった問い合わせ] POST /api/plan 欄: 本文\n") << c.members;
    } else {
      EXPECT_EQ(Json::parse(a.body)["sp"], "a:b:c");
    }
  }
}

// So is a body of many array elements, whatever they are: numbers or empty objects.
TEST_F(Shell, BodiesOfTooManyArrayElementsAreMalformed) {
  // Puts all elements in one array, so the body has only two members and the limit on members
  // plays no part. The comma in "a,b" sits in a text and must not count.
  auto body = [](size_t elements, const std::string& each) {
    std::string b = R"({"sp": "a,b", "x": [)" + each;
    for (size_t i = 1; i < elements; ++i) b += "," + each;
    return b + "]}";
  };
  const struct {
    size_t elements;
    const char* each;
    // The first two rows stand on either side of the limit. The others repeat the refusal with
    // empty objects and arrays, which hold nothing that a count of members or values would notice.
    int status;
  } cases[] = {{web::BODY_MAX_ELEMENTS, "1", 200}, {web::BODY_MAX_ELEMENTS + 1, "1", 422},
               {web::BODY_MAX_ELEMENTS + 1, "{}", 422}, {1000000, "[]", 422}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto a = post(port_, "/api/plan", body(c.elements, c.each), token_header());
    // The text is not needed, but the capture has to be closed: googletest allows only one on
    // stderr at a time, and the next round opens another.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, c.status) << c.elements << c.each;
  }
}

// Tries to leave the static folder by dot segments, encoded separators, a backslash, a doubled
// slash and symbolic links. All of it answers 404, like a file that does not exist, and so does a
// directory inside the folder.
TEST_F(Shell, StaticFilesOnlyFromInsideTheFolder) {
  webtest::write_file(static_dir_ / "sub" / "inner.txt", "inner");
  webtest::write_file(profile_.root() / "secret.txt", "secret");
  // The two links lie inside the folder and point out of it, so comparing the path as text would
  // let them pass; the real location of the file has to be looked at.
  fs::create_symlink(profile_.root() / "secret.txt", static_dir_ / "link.txt");
  fs::create_directory_symlink(profile_.root(), static_dir_ / "up");
  struct Case {
    std::string target;
    int status;
    std::string type;
  } cases[] = {
      {"/app.css", 200, "text/css; charset=utf-8"},
      {"/app.js?v=1", 200, "text/javascript; charset=utf-8"},
      {"/icon.png", 200, "image/png"},
      {"/sub/inner.txt", 200, "text/plain; charset=utf-8"},
      {"/missing.js", 404, ""},
      {"/sub", 404, ""},
      {"/sub/", 404, ""},
      {"/../secret.txt", 404, ""},
      {"/sub/../../secret.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
      {"/..%2fsecret.txt", 404, ""},
      {"/..%5csecret.txt", 404, ""},
      {"/link.txt", 404, ""},
      {"/up/secret.txt", 404, ""},
      {"//etc/passwd", 404, ""},
      {"/%00app.css", 404, ""},
  };
  for (const auto& c : cases) {
    auto a = get(port_, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    // Checked on refusals too, so neither the file's content nor the requested name may come back
    // in the answer.
    EXPECT_THAT(a.body, Not(HasSubstr("secret"))) << c.target;
    if (c.status == 200) { EXPECT_EQ(a.header("content-type"), c.type) << c.target; }
  }
  EXPECT_EQ(get(port_, "/sub/inner.txt").body, "inner");
  // The static files are registered for GET only; another method finds no route there.
  EXPECT_EQ(post(port_, "/app.css", "{}").status, 404);
}

// Follows the stamp from the file times to the page: which files count, how it is written into the
// references, and what becomes of an index page that is changed or removed while the server runs.
TEST_F(Shell, IndexPageCarriesTheBuildStamp) {
  using namespace std::chrono;
  // The stamp is the newest of the three page files, in whole seconds.
  auto at = [](long long secs) {
    // The extra 700 ms shows that the stamp is cut to whole seconds and not rounded up.
    return file_clock::from_sys(sys_seconds(seconds(secs)) + milliseconds(700));
  };
  fs::last_write_time(static_dir_ / "index.html", at(1'700'000'000));
  fs::last_write_time(static_dir_ / "app.css", at(1'700'000'123));
  fs::last_write_time(static_dir_ / "app.js", at(1'600'000'000));
  fs::last_write_time(static_dir_ / "icon.png", at(1'800'000'000));  // not one of the three
  // The style sheet is the newest of the three at 1700000123. The icon is newer still but must not
  // count.
  EXPECT_EQ(web::build_of(static_dir_), "1700000123");
  webtest::TempDir empty;
  // A folder with none of the three files gives "0" rather than an error.
  EXPECT_EQ(web::build_of(empty.path()), "0");

  // Taken from the server, not from build_of(): the server computed its stamp when it was built,
  // before the file times were changed above, and keeps it.
  std::string b = server_->build();
  auto a = get(port_, "/?t=" + web::TOKEN());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header("cache-control"), "no-store, must-revalidate");
  EXPECT_EQ(a.body, "<html><head><link rel=\"stylesheet\" href=\"app.css?v=" + b +
                        "\"></head><body><script src=\"app.js?v=" + b + "\"></script><script src=\"build.js?v=" +
                        b + "\"></script></body></html>");
  // The stamp comes from a script of the server's own: the page runs no inline script.
  auto stamp = get(port_, "/build.js?v=" + b);
  EXPECT_EQ(stamp.status, 200);
  EXPECT_EQ(stamp.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(stamp.body, "window.BUILD = \"" + b + "\";\n");
  // Read at every request; a page without the references only gains the script.
  webtest::write_file(static_dir_ / "index.html", "<p>a</p></body>x</body>");
  std::string script = "<script src=\"build.js?v=" + b + "\"></script>";
  // The script goes in front of each closing body tag, so a page with two of them gets it twice.
  // The stamp is still the old one although the file was rewritten.
  EXPECT_EQ(get(port_, "/").body, "<p>a</p>" + script + "</body>x" + script + "</body>");
  fs::remove(static_dir_ / "index.html");
  auto gone = get(port_, "/");
  // A missing index page ends in the generic answer, which tells nothing about the file.
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "Internal Server Error");
}

// Checks the headers of the page and its files, then reads the application's real page for
// anything these headers would make a browser refuse.
TEST_F(Shell, PageAllowsOnlyItsOwnScriptsAndStylesAndNoFraming) {
  const std::string policy =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
      "font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  std::string page_policy = policy;
  std::string hosts;
  for (std::string_view h : web::AMAZON_IMAGE_HOSTS) hosts += " https://" + std::string(h);
  // The index page differs from the other files in one place: the image hosts follow directly
  // after 'self' in img-src. Building the text this way keeps the rest of both policies equal.
  page_policy.insert(page_policy.find("img-src 'self'") + std::string_view("img-src 'self'").size(), hosts);
  for (std::string target : {"/", "/app.js", "/app.css", "/build.js"}) {
    auto a = get(port_, target);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.header("content-security-policy"), target == "/" ? page_policy : policy) << target;
    EXPECT_EQ(a.header("x-frame-options"), "DENY") << target;
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << target;
  }
  // The application's own page holds no inline script or style that the policy would block.
  web::ServerOptions o;
  // Only the routes are replaced. static_dir keeps its default, so this second server delivers the
  // application's own page and not the small one from the fixture.
  o.routes = test_routes;
  web::Server real(o);
  int p = real.start(0);
  ASSERT_TRUE(real.wait_started(std::chrono::seconds(10)));
  std::string html = get(p, "/").body;
  ASSERT_THAT(html, HasSubstr("</body>"));
  // Visits every script tag. Each must name a source and be closed at once, because text between
  // the tags would be an inline script, which script-src 'self' blocks.
  for (size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    std::string tag = html.substr(at, html.find('>', at) - at);
    EXPECT_THAT(tag, HasSubstr(" src=")) << tag;
    EXPECT_EQ(html.compare(html.find('>', at) + 1, 9, "</script>"), 0) << tag;
  }
  EXPECT_THAT(html, Not(HasSubstr("<style")));
  EXPECT_THAT(html, Not(HasSubstr(" style=")));
  EXPECT_THAT(html, Not(HasSubstr("javascript:")));
  // Event attributes are inline script as well and would silently do nothing under the policy.
  for (std::string handler : {" onclick=", " onload=", " onerror=", " onsubmit=", " onchange="})
    EXPECT_THAT(html, Not(HasSubstr(handler)));
}

// The page allows the pictures of Amazon's image servers before the catalog has any, and of the
// catalog's other https hosts on Amazon's image domains after them; nothing else, however many
// other hosts the catalog names.
TEST_F(Shell, PagePolicyAllowsAmazonsPicturesFirst) {
  const std::string head = "default-src 'none'; script-src 'self'; style-src 'self'; ";
  const std::string tail = "; connect-src 'self'; font-src 'self'; manifest-src 'self'; base-uri 'none'; "
                           "form-action 'self'; frame-ancestors 'none'";
  // These four hosts are expected in every case and in this order; hosts from the catalog may only
  // follow them.
  const std::string amazon = "img-src 'self' https://m.media-amazon.com https://images-fe.ssl-images-amazon.com "
                             "https://images-na.ssl-images-amazon.com https://images-eu.ssl-images-amazon.com";
  std::vector<std::string> crafted, subdomains;
  std::string eight;
  // Nine hosts of each sort are made, while eight goes only up to x8: of the nine subdomains, the
  // last must be left out of the policy.
  for (int i = 1; i <= 9; ++i) {
    crafted.push_back(fmt::format("https://a{}.example/x.jpg", i));
    subdomains.push_back(fmt::format("https://x{}.media-amazon.com/x.jpg", i));
    if (i <= 8) eight += fmt::format(" https://x{}.media-amazon.com", i);
  }
  // Put behind nine foreign hosts to show that those do not use up the room: the picture's host is
  // allowed all the same.
  crafted.push_back("https://m.media-amazon.com/images/I/A.jpg");
  struct Case {
    std::vector<std::string> urls;
    std::string img;
  };
  // A host that differs only in case is not listed twice, but one with an explicit :443 is a
  // source of its own. The third case holds what must never reach the header: plain http, a
  // semicolon that would start a new directive, blanks, wildcards, malformed names, and hosts that
  // merely contain or end in Amazon's name, such as evilmedia-amazon.com.
  const Case cases[] = {
      {{}, amazon},
      {{"https://m.media-amazon.com/images/I/A.jpg", "HTTPS://M.Media-Amazon.com/images/I/B.jpg",
        "https://images-fe.ssl-images-amazon.com:443/x.jpg"},
       amazon + " https://images-fe.ssl-images-amazon.com:443"},
      {{"http://m.media-amazon.com/a.jpg", "https://evil.example;script-src */a.jpg", "https://a b.example/x",
        "https://*.example/x", "https://-x.example/x", "https://x..example/x", "data:image/png;base64,AA==", "",
        "https://media-amazon.com.evil.example/x", "https://evilmedia-amazon.com/x"},
       amazon},
      {crafted, amazon},
      {subdomains, amazon + eight},
  };
  for (const auto& c : cases) {
    {
      auto con = web::db();
      // The rows of the previous case would otherwise add their hosts to this one.
      con.exec("DELETE FROM catalog_item");
      int n = 0;
      for (const auto& u : c.urls) {
        SQLite::Statement st(con, "INSERT INTO catalog_item (asin, image_url, found, fetched_at) VALUES (?, ?, 1, 'x')");
        // Numbered names B1, B2 and so on keep the rows of one case apart.
        st.bind(1, "B" + std::to_string(++n));
        st.bind(2, u);
        st.exec();
      }
    }
    // The server reads the hosts at each request for the index page, so new rows show without a
    // restart.
    EXPECT_EQ(get(port_, "/").header("content-security-policy"), head + c.img + tail) << c.img;
    // Whatever the catalog holds, the other page files keep the fixed policy without foreign
    // hosts.
    EXPECT_EQ(get(port_, "/app.js").header("content-security-policy"), std::string(web::PAGE_POLICY));
  }
}

// A loopback path has to take all seven methods itself; if one were missing, a GET for instance
// would fall through to the static files and answer 404.
TEST_F(Shell, LoopbackPathsTakeEveryMethodBeforeTheStaticFiles) {
  std::string p = std::to_string(port_);
  for (std::string m : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    // Only these methods send a body here. The Content-Length of 5 below is the length of "rid=1"
    // and has to change with it.
    bool body = m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH";
    std::string req = m + " /oauth/arm HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" +
                      (body ? "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n" : "") +
                      "Connection: close\r\n\r\n" + (body ? "rid=1" : "");
    auto a = webtest::raw_http(port_, req);
    EXPECT_EQ(a.status, 200) << m;
    // An answer to HEAD carries no body by the rules of HTTP, so only its status is compared.
    if (m != "HEAD") { EXPECT_EQ(a.body, m + ":" + (body ? "rid=1" : "")) << m; }
  }
  // Only the registered path is special. Its neighbour goes on to the static files, where nothing
  // has that name.
  EXPECT_EQ(get(port_, "/oauth/other").status, 404);
}

// The lock has to be held by another process, as a real ingest would hold it, so the test forks a
// child that takes it and then sleeps. The route must answer 200 before, 409 during and 200 after.
TEST_F(Shell, IngestRefusalSeesAnotherProcessHoldingTheLock) {
  EXPECT_EQ(get(port_, "/api/refuse_while_ingest", token_header()).status, 200);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto lock = shell::acquire(1, 0);
    // A lock object can exist without really locking, which would prove nothing. The child
    // therefore reports 'y' only for a true lock, and the parent stops at anything else.
    char c = lock && !lock->lockless() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    // _exit leaves without running the destructors and exit handlers copied from the parent, so
    // the child cannot touch the parent's server or profile.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has reported, so the request below cannot run before the lock is taken.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto a = get(port_, "/api/refuse_while_ingest", token_header());
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(Json::parse(a.body), (Json{{"detail", "いま取り込みが動いています。終わってからもう一度お試しください。"}}));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The child was killed and waited for without releasing anything itself, so this also shows that
  // the lock does not outlive its holder.
  EXPECT_EQ(get(port_, "/api/refuse_while_ingest", token_header()).status, 200);
}

TEST_F(Shell, OversizedBodiesAreRefusedBeforeAnyHandler) {
  web::ServerOptions o;
  o.static_dir = static_dir_;
  o.routes = test_routes;
  // With routes given and no body_of, this one limit applies to every path. The large body has 110
  // bytes and is refused; the small one has 11 and passes.
  o.max_body = 64;
  web::Server small(o);
  int p = small.start(0);
  ASSERT_TRUE(small.wait_started(std::chrono::seconds(10)));
  std::string big = R"({"sp": ")" + std::string(100, 'a') + R"("})";
  EXPECT_EQ(post(p, "/api/plan", big, token_header()).status, 413);
  EXPECT_EQ(post(p, "/api/plan", R"({"sp": "a"})", token_header()).status, 200);
}

// Each route of the application takes the body of what it takes: a setting a little, a list
// megabytes, an upload its files in base64; the rest is refused before any handler.
TEST(ShellServer, EachApplicationRouteTakesTheBodyItNeeds) {
  webtest::App app;
  // The text around the letters takes 9 bytes, 7 before and 2 after, so the result has exactly
  // `size` bytes.
  auto body = [](size_t size) { return R"({"x": ")" + std::string(size - 9, 'a') + R"("})"; };  // `size` bytes
  const struct {
    const char* path;
    size_t size;
    // Tells only whether the size was refused. The body has no member that the routes ask for, so
    // an accepted one may still end in some other error.
    bool refused;
  } cases[] = {
      {"/api/settings", 2000, false},        {"/api/settings", (256 << 10) + 1, true},
      {"/api/plan", 300 << 10, true},        {"/api/acct/manual", 300 << 10, true},
      {"/api/costs/rows", 1 << 20, false},   {"/api/groups/assign", 1 << 20, false},
      {"/api/costs/import", 1 << 20, false}, {"/api/acct/excel/preview", 1 << 20, false},
      {"/api/notices/seen", 1 << 20, false}, {"/api/stock_alert/ack", 1 << 20, false},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const auto a = app.post(c.path, body(c.size));
    testing::internal::GetCapturedStderr();
    // The pair for /api/settings marks the small limit, where one byte above 256 KiB is too much.
    // The 1 MiB bodies would fail there and pass because their paths belong to lists or uploads.
    EXPECT_EQ(a.status == 413, c.refused) << c.path << " " << c.size << " " << a.status;
  }
  // The uploads take their largest files whole, in base64 with the other members beside them.
  auto b64 = [](size_t n) { return (n + 2) / 3 * 4; };
  // 8388608 bytes become (8388608 + 2) / 3 * 4 = 11184812 characters, and the limit must leave
  // room beyond that for the rest of the JSON.
  EXPECT_GT(web::app_body_max("/api/costs/import"), b64(8388608));
  // Staying under 16 MiB shows that the upload's own entry is found before the "/api/costs"
  // prefix, which would give the list limit.
  EXPECT_LT(web::app_body_max("/api/costs/import"), 16u << 20);
  // An import of workbooks takes several files in one body, so the limit has to hold six of the
  // largest at once.
  EXPECT_GT(web::app_body_max("/api/acct/excel/apply"), 6 * b64(8388608));
  EXPECT_GT(web::app_body_max("/api/acct/import_csv"), b64(8388608));
  EXPECT_LE(web::app_body_max("/api/acct/account_map"), 16u << 20);
}

// Follows the port through its life: bound but not serving, refused to a second server, replaced
// by a neighbour, and then served and stopped from another thread.
TEST(ShellServer, BindsLoopbackOnlyAndOnePortOnce) {
  webtest::TempProfile profile;
  web::ServerOptions o;
  o.static_dir = webtest::make_static(profile.root() / "static");
  o.routes = test_routes;
  web::Server a(o);
  // Neither building a server nor binding it accepts connections; started() turns true only with
  // the accept loop.
  EXPECT_FALSE(a.started());
  int port = a.bind(0);
  EXPECT_GT(port, 0);
  EXPECT_EQ(web::BOUND_PORT(), port);
  // The system's own word on the listening socket, not the address the server meant to use.
  EXPECT_EQ(a.listening_address(), "127.0.0.1:" + std::to_string(port));
  // A second server, in this process or another, cannot share the port.
  web::Server b(o);
  EXPECT_THROW(b.bind(port), core::OsError);
  // A port taken between the launcher's choice and its bind: the next free one is bound instead.
  int other = b.bind_near(port, 20);
  // The first of the 20 tries is the port itself, which is taken. The result therefore lies
  // between port + 1 and port + 19.
  EXPECT_GT(other, port);
  EXPECT_LE(other, port + 19);
  // The value belongs to the process and follows the server bound last, although the first one
  // still holds its port.
  EXPECT_EQ(web::BOUND_PORT(), other);
  web::Server strict(o);
  // With a single try bind_near() has nowhere to go and passes on the error of bind().
  EXPECT_THROW(strict.bind_near(port, 1), core::OsError);  // no other port allowed

  // listen() on a thread of its own is ended by stop() from this one.
  std::thread t([&] { a.listen(port); });
  // The server was bound earlier, so listen() keeps that port and only starts to serve. The wait
  // gives the thread time to get there.
  ASSERT_TRUE(a.wait_started(std::chrono::seconds(10)));
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/app.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  a.stop();
  // Returns only if stop() really ended listen(); otherwise the test would hang here.
  t.join();
  EXPECT_FALSE(a.started());

  // Stopping a server that was started but has not yet entered its loop does not hang.
  web::Server c(o);
  // Stopped at once, without wait_started(), so that stop() may arrive before the accept loop has
  // begun.
  c.start(0);
  c.stop();
}

TEST(ShellServer, TokenIsDrawnOncePerProcess) {
  const std::string& t = web::TOKEN();
  // 24 bytes make exactly 32 base64 characters, so there is no padding, and the alphabet below has
  // no "=".
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Compares addresses and not texts: every caller gets the same object, so the reference may be
  // kept.
  EXPECT_EQ(&web::TOKEN(), &t);
  EXPECT_TRUE(web::same_token(t, web::TOKEN()));
  // Two empty texts are equal but must not pass as a token, or a request without one could match.
  EXPECT_FALSE(web::same_token("", ""));
  EXPECT_FALSE(web::same_token(t.substr(0, 31), t));
}

// Covers the reduced form the guard relies on. Decoding is repeated until nothing changes, so
// /%2561pi becomes /%61pi and then /api; backslashes count as slashes, and dot segments that would
// climb above the root are dropped.
TEST(ShellServer, CanonicalPaths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"}, {"", "/"}, {"//api//x/", "/api/x"}, {"/a/./b/../c", "/a/c"}, {"/../../x", "/x"},
      {"/%2561pi", "/api"}, {"\\api\\x", "/api/x"}, {"/a/%2e%2e/api/x", "/api/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::canonical_path(c.in), c.out) << c.in;
}

}  // namespace
