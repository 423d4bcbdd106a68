/*
 * Exercises the client against fake servers on the loopback address, and the encoders and failure
 * texts without a network. Many cases send a request to an echoing fake and compare the
 * "|"-separated line that comes back, which shows what went over the wire. Failures are checked by
 * their exact user-facing text, so a changed wording has to be changed here too.
 */
#include "app/core/http_client.hpp"

#include <gtest/gtest.h>

#include "app/core/errors.hpp"
#include "tests/fakes/fake_server.hpp"

namespace core {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeServer;
using namespace std::chrono_literals;

// Answers what it received: method, content type, Host header, query and body.
FakeResponse echo(const FakeRequest& r) {
  FakeResponse out;
  out.content_type = "text/plain";
  // A missing header leaves its field empty, so a GET without a content type starts with "GET||".
  out.body = r.method + "|" + r.header("Content-Type").value_or("") + "|" +
             r.header("Host").value_or("") + "|" + r.query + "|" + r.body;
  return out;
}

// The second case holds the characters that would break a form if left bare: "&" and "=" would
// split the pair, and "+" would be read back as a blank. The last case shows that no fields give
// an empty text.
TEST(HttpClient, FormEncodingKeepsUnreservedAndEscapesTheRest) {
  struct Case {
    HttpHeaders fields;
    std::string want;
  } cases[] = {
      {{{"grant_type", "refresh_token"}}, "grant_type=refresh_token"},
      {{{"a", "x y"}, {"b", "Atzr|1/2+3=4&5"}}, "a=x+y&b=Atzr%7C1%2F2%2B3%3D4%265"},
      {{{"k", "~._-"}, {"j", "日本"}}, "k=~._-&j=%E6%97%A5%E6%9C%AC"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.fields), c.want);
  // The same blank is "+" in a form but "%20" in url_quote.
  EXPECT_EQ(url_quote("a b/c"), "a%20b%2Fc");
}

TEST(HttpClient, SendsFormAndJsonBodiesAndReadsAnswers) {
  FakeServer srv;
  srv.fallback(echo);
  auto form = http_post_form(srv.url("/t"), {{"a", "1 2"}}, 5s);
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.body, "POST|application/x-www-form-urlencoded|127.0.0.1:" +
                           std::to_string(srv.port()) + "||a=1+2");
  auto js = http_post_json(srv.url("/j"), R"({"x":1})", 5s, {{"X-Extra", "v"}});
  // Index 5 is just past "POST|", so the search finds the second bar and the prefix holds the
  // method and the content type.
  EXPECT_EQ(js.body.substr(0, js.body.find('|', 5)), "POST|application/json");
  EXPECT_NE(js.body.find(R"(|{"x":1})"), std::string::npos);
  auto get = http_get(srv.url("/g?q=1&r=%20"), {}, 5s);
  EXPECT_EQ(get.body.substr(0, 4), "GET|");
  // The query arrives as written: "%20" is neither decoded nor escaped again.
  EXPECT_NE(get.body.find("|q=1&r=%20|"), std::string::npos);
}

// The server sends one name twice in different case, so the lookup must give "first"; " 7 " must
// come back as "7", without its blanks.
TEST(HttpClient, HeadersAreFoundWithoutRegardToCaseFirstValueFirst) {
  FakeServer srv;
  srv.on("GET", "/h", [](const FakeRequest&) {
    FakeResponse r;
    r.headers = {{"X-Amzn-RequestId", "first"}, {"x-amzn-requestid", "second"}, {"Retry-After", " 7 "}};
    return r;
  });
  auto r = http_get(srv.url("/h"), {}, 5s);
  EXPECT_EQ(r.header("x-amzn-requestid").value_or(""), "first");
  EXPECT_EQ(r.header("RETRY-AFTER").value_or(""), "7");
  EXPECT_FALSE(r.header("Location").has_value());
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  FakeServer srv;
  srv.on("GET", "/from", [&](const FakeRequest&) {
    FakeResponse r;
    r.status = 302;
    r.headers = {{"Location", srv.url("/to")}};
    return r;
  });
  srv.on("GET", "/to", [](const FakeRequest&) {
    FakeResponse r;
    r.body = "arrived";
    return r;
  });
  HttpRequest req;
  req.url = srv.url("/from");
  // Without following, the 302 itself is the answer and not an error. The same request is then
  // sent again with only the flag changed.
  auto stay = http_request(req);
  EXPECT_EQ(stay.status, 302);
  EXPECT_EQ(stay.header("Location").value_or(""), srv.url("/to"));
  req.follow_redirects = true;
  auto go = http_request(req);
  EXPECT_EQ(go.status, 200);
  EXPECT_EQ(go.body, "arrived");
}

// Runs both ways of sending a body, because a chunked answer announces no length and its size
// shows only as the pieces arrive.
TEST(HttpClient, AnswerSizeIsCapped) {
  FakeServer srv;
  for (bool chunked : {false, true}) {
    srv.on("GET", chunked ? "/c" : "/l", [chunked](const FakeRequest&) {
      FakeResponse r;
      r.body = std::string(100'000, 'x');
      r.chunked = chunked;
      return r;
    });
  }
  for (const char* path : {"/l", "/c"}) {
    HttpRequest req;
    req.url = srv.url(path);
    // The body is exactly at the limit here and must pass; one byte less, below, must fail.
    req.max_body = 100'000;
    EXPECT_EQ(http_request(req).body.size(), 100'000u) << path;
    req.max_body = 99'999;
    try {
      http_request(req);
      ADD_FAILURE() << "no error for " << path;
    } catch (const NetError& e) {
      EXPECT_STREQ(e.what(), "通信に失敗しました（応答が大きすぎます）") << path;
    }
  }
}

TEST(HttpClient, NoAnswerIsANetErrorThatNamesNoAddress) {
  FakeServer slow;
  slow.on("GET", "/slow", [](const FakeRequest&) {
    FakeResponse r;
    r.delay = 2s;
    return r;
  });
  HttpRequest req;
  req.url = slow.url("/slow?token=SECRET");
  // The idle limit derived from 200 ms is rounded up to a whole second, so it is the limit on the
  // whole exchange that ends this request, well before the 2 s answer.
  req.timeout = 200ms;
  try {
    http_request(req);
    ADD_FAILURE() << "no error";
  } catch (const NetError& e) {
    EXPECT_STREQ(e.what(), "通信に失敗しました（時間内に応答がありませんでした）");
  }

  FakeServer gone;
  std::string url = gone.url("/x?token=SECRET");
  // Stopped after the URL was taken, so the address is well formed but nothing listens on its
  // port.
  gone.stop();
  try {
    http_get(url, {}, 2s);
    FAIL() << "no error";
  } catch (const NetError& e) {
    std::string text = e.what();
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(text, "通信に失敗しました（接続できませんでした）");
  }
  // Fails on the scheme check, before any connection is made.
  EXPECT_THROW(http_get("ftp://127.0.0.1/x", {}, 1s), NetError);
}

// The server would echo any request, so the only thing that can stop this one is the check of its
// certificate.
TEST(HttpClient, TlsCertificatesAreAlwaysVerified) {
  FakeServer tls(/*tls=*/true);
  tls.fallback(echo);
  ASSERT_EQ(tls.url().substr(0, 8), "https://");
  try {
    http_get(tls.url("/x"), {}, 5s);
    FAIL() << "an unknown certificate was accepted";
  } catch (const NetError& e) {
    EXPECT_STREQ(e.what(), "通信に失敗しました（相手の証明書を確かめられなかったので、接続しませんでした）");
  }
}

TEST(HttpClient, HostOverrideSendsAnAddressToTheFake) {
  FakeServer srv;
  srv.fallback(echo);
  // Given in mixed case on purpose: the lookup uses the lower-case host of the URL.
  ScopedHostOverride lwa("API.Amazon.com", srv.port());
  auto r = http_post_form("https://api.amazon.com/auth/o2/token?x=1", {{"a", "b"}}, 5s);
  EXPECT_EQ(r.body, "POST|application/x-www-form-urlencoded|api.amazon.com|x=1|a=b");
  // The caller's Host header must be dropped in favour of the one built from the URL, explicit
  // port included.
  auto with_port = http_get("http://api.amazon.com:8443/p", {{"Host", "ignored"}}, 5s);
  EXPECT_EQ(with_port.body, "GET||api.amazon.com:8443||");
}

TEST(HttpClient, HostOverridesFromText) {
  FakeServer srv;
  srv.fallback(echo);
  // Each bad item fails a different check: no "=", a port that is not a number, a port out of
  // range, an empty host. The good one has blanks and capitals to clean up, and the trailing comma
  // must not add an item.
  http_override_hosts(" junk, x=abc ,y=99999, =5, Fake.Example = " + std::to_string(srv.port()) + ",");
  EXPECT_EQ(http_get("https://fake.example/p", {}, 5s).body, "GET||fake.example||");
  // These overrides have no scope object, so they would stay in force for later tests in the same
  // process.
  http_clear_overrides();
}

TEST(HttpClient, StreamsTheBodyInPieces) {
  FakeServer srv;
  srv.on("GET", "/big", [](const FakeRequest&) {
    FakeResponse r;
    r.chunked = true;
    for (int i = 0; i < 5000; ++i) r.body += std::to_string(i % 10);
    r.headers = {{"X-Kind", "digits"}};
    return r;
  });
  HttpRequest req;
  req.url = srv.url("/big");
  std::string got;
  int pieces = 0;
  int seen_status = 0;
  auto head = http_stream(
      req,
      [&](std::string_view piece) {
        got.append(piece);
        ++pieces;
        return true;
      },
      [&](const HttpResponse& h) {
        seen_status = h.status;
        // Answers true only if the headers are already there when `on_head` is asked; otherwise
        // the body would be skipped and `got` stay empty.
        return h.header("X-Kind") == std::optional<std::string>("digits");
      });
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(seen_status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(got.size(), 5000u);
  // How the body is cut into pieces is up to libcurl and the network, so only the total length is
  // exact.
  EXPECT_GE(pieces, 1);
  EXPECT_THROW(http_stream(req, [](std::string_view) { return false; }), NetError);
  std::string skipped;
  http_stream(req, [&](std::string_view p) { skipped.append(p); return true; },
              [](const HttpResponse&) { return false; });
  EXPECT_TRUE(skipped.empty());

  // A callback that throws (a reader refusing what it got) ends the transfer with its own error.
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  int calls = 0;
  EXPECT_THROW(http_stream(req, [&](std::string_view) -> bool { ++calls; throw Refused("bad piece"); }), Refused);
  // One call shows that the transfer ended at the first throw and no later piece was handed over.
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(http_stream(req, [](std::string_view) { return true; },
                           [](const HttpResponse&) -> bool { throw Refused("bad head"); }),
               Refused);
  EXPECT_EQ(http_get(req.url, {}, 5s).body.size(), 5000u);  // the client is still sound
}

}  // namespace
}  // namespace core

// Every reason is Japanese: no code falls through to the transfer library's English text.
TEST(HttpClient, FailureReasonsAreJapaneseForEveryCode) {
  // Starts at 1 because 0 is success. The range takes in codes with a text of their own and codes
  // that get the general one, whose number is allowed since only lower-case Latin letters are
  // searched for.
  for (int code = 1; code < 100; ++code) {
    std::string reason = core::_net_reason(code);
    ASSERT_FALSE(reason.empty()) << code;
    EXPECT_EQ(reason.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << code << ": " << reason;
  }
}
