// The loopback hand-off receiver over real sockets: request bytes in, status and page out, for
// every check in its order, with a stand-in link flow that records whether it was called.
#include "app/web/loopback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <mutex>
#include <thread>

#include "app/web/api.hpp"
#include "app/web/server.hpp"
#include "app/web/testing.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;
using web::FlowAnswer;

// 43 characters is the length the receiver accepts for both values. Different letters make a
// mix-up of rid and k visible in FakeFlow::seen.
const std::string RID(43, 'r');
const std::string KEY(43, 'k');
const std::string H = "h1.v1.aGFuZC1vZmY";
// Exactly 16 characters, with both "_" and "-", the two signs allowed in an outcome key besides
// letters and digits.
const std::string O = "ABCDEFGHijklmn_-";

// A link flow that answers as told and counts its calls.
struct FakeFlow {
  // The callbacks run on the server's threads while the test thread reads the count.
  std::mutex mu;
  int calls = 0;
  std::string seen;  // "arm rid k", "return rid h" or "outcome o wait"
  // The address contains "&", "<" and ">", so a page that failed to escape it would differ from
  // the expected markup.
  FlowAnswer arm_answer{"ok", "https://relay.test/oauth/go?s=S1g&x=<y>"};
  FlowAnswer return_answer{"accepted", O};
  std::string outcome_answer = "done";
  bool fail = false;  // every call throws, its text holding the received value

  // The callbacks hold this, so the FakeFlow must stay in place and outlive the receiver. They
  // read the answer fields at each call, which lets a test change them between requests.
  web::HandoffFlow ops() {
    return {[this](const std::string& rid, const std::string& k) {
              std::lock_guard l(mu);
              ++calls;
              seen = "arm " + rid + " " + k;
              // Thrown after counting and recording, so a failed call still shows up in calls and
              // seen; the lock is released as the exception leaves.
              if (fail) throw std::runtime_error(seen);
              return arm_answer;
            },
            [this](const std::string& rid, const std::string& h) {
              std::lock_guard l(mu);
              ++calls;
              seen = "return " + rid + " " + h;
              if (fail) throw std::runtime_error(seen);
              return return_answer;
            },
            [this](const std::string& o, double wait) {
              std::lock_guard l(mu);
              ++calls;
              // The cast makes the wait read "10" instead of "10.000000".
              seen = "outcome " + o + " " + std::to_string(static_cast<int>(wait));
              if (fail) throw std::runtime_error(seen);
              return outcome_answer;
            }};
  }
  int count() {
    std::lock_guard l(mu);
    return calls;
  }
};

// The receiver alone on an httplib server with a short read time-out, so that a body that stops
// short is answered quickly.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // 0 seconds and 300,000 microseconds, so 0.3 seconds.
    srv.set_read_timeout(0, 300'000);
    receiver.register_routes(api);
    // Binding before the thread starts means the port is stored by the time a request can come in.
    // The receiver reads it per request, so registering the routes earlier does no harm.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void TearDown() override {
    // stop makes listen_after_bind return, without which join would wait forever. A thread still
    // joinable when the fixture is destroyed would end the program.
    srv.stop();
    thread.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // A request with Connection: close; `head` holds the header lines after the request line.
  webtest::Answer send(const std::string& method, const std::string& target, const std::string& head,
                       const std::string& body = "") {
    // Written as raw bytes so that tests can send what an ordinary client would not, such as two
    // Host lines or a wrong length.
    return webtest::raw_http(port, method + " " + target + " HTTP/1.1\r\n" + head + "Connection: close\r\n\r\n" + body);
  }
  // A well-formed form post with `body`, its length declared as `length` (default: exact).
  webtest::Answer form(const std::string& path, const std::string& body, std::optional<size_t> length = {}) {
    return send("POST", path,
                "Host: " + host() + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(length.value_or(body.size())) + "\r\n",
                body);
  }

  // The order of these members matters: flow must exist before receiver, whose initializer calls
  // flow.ops(), and srv before api, which is built on it.
  FakeFlow flow;
  httplib::Server srv;
  web::Api api{srv};
  int port = 0;
  // The lambda reads the member port at call time. Until SetUp fills it in it yields 0, which
  // host_ok refuses.
  web::Receiver receiver{[this]() -> std::optional<int> { return port; }, flow.ops(), [] { return std::string("main"); }};
  std::thread thread;
};

// Cuts out the text between the tag, 7 characters long, and the product name suffix. A page
// without either gives an empty string, so a comparison with an expected title fails instead of
// throwing.
std::string title_of(const webtest::Answer& a) {
  auto b = a.body.find("<title>"), e = a.body.find(" | ぺるかろ</title>");
  return b == std::string::npos || e == std::string::npos ? "" : a.body.substr(b + 7, e - b - 7);
}

// Title of the "bad" page. Finding it proves that the receiver itself refused the request, since
// an error answer made by httplib would not carry it.
constexpr const char* BAD = "この要求は受け付けられません";

// The cases follow the order of the checks, and each one passes the checks before its own, so its
// status tells which check caught it. Moving a check in the receiver can therefore change the
// expected numbers.
TEST_F(Loopback, ChecksEveryRequestInOrderBeforeTheFlowSeesIt) {
  // 4 + 43 + 3 + 43 = 93 bytes, a body that would be accepted if its headers were right.
  const std::string arm_body = "rid=" + RID + "&k=" + KEY;
  const std::string ct = "Content-Type: application/x-www-form-urlencoded\r\n";
  auto cl = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  const std::string h = "Host: " + host() + "\r\n";
  // Some cases turn on a single byte. "one byte over" declares 92, so the body is cut there and k
  // is left with 42 characters. "one byte short" declares 94 and the read ends without the last
  // byte. The chunked case declares 10 but sends a chunk of 11 (hex b). "seven digits" has a small
  // value and fails on its digit count alone.
  struct Case {
    std::string name, method, path, head, body;
    int status;
  } cases[] = {
      {"host localhost", "POST", "/oauth/arm", "Host: localhost:" + std::to_string(port) + "\r\n" + ct + cl(arm_body.size()), arm_body, 400},
      {"second host", "POST", "/oauth/arm", h + h + ct + cl(arm_body.size()), arm_body, 400},
      {"other port", "POST", "/oauth/arm", "Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n" + ct + cl(arm_body.size()), arm_body, 400},
      {"no host", "POST", "/oauth/arm", ct + cl(arm_body.size()), arm_body, 400},
      {"GET arm", "GET", "/oauth/arm", h, "", 405},
      {"OPTIONS arm", "OPTIONS", "/oauth/arm", h + "Origin: https://relay.test\r\n", "", 405},
      {"PUT return", "PUT", "/oauth/return", h + ct + cl(arm_body.size()), arm_body, 405},
      {"DELETE return", "DELETE", "/oauth/return", h, "", 405},
      {"POST done", "POST", "/oauth/return/done", h + ct + cl(arm_body.size()), arm_body, 405},
      {"OPTIONS done", "OPTIONS", "/oauth/return/done", h, "", 405},
      {"HEAD done", "HEAD", "/oauth/return/done?o=" + O, h, "", 405},
      {"charset", "POST", "/oauth/arm", h + "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n" + cl(arm_body.size()), arm_body, 415},
      {"json", "POST", "/oauth/arm", h + "Content-Type: application/json\r\n" + cl(arm_body.size()), arm_body, 415},
      {"no type", "POST", "/oauth/arm", h + cl(arm_body.size()), arm_body, 415},
      {"two types", "POST", "/oauth/arm", h + ct + ct + cl(arm_body.size()), arm_body, 415},
      {"no length", "POST", "/oauth/arm", h + ct, arm_body, 411},
      {"seven digits", "POST", "/oauth/arm", h + ct + "Content-Length: 0000092\r\n", arm_body, 411},
      {"negative length", "POST", "/oauth/arm", h + ct + "Content-Length: -1\r\n", arm_body, 411},
      {"two lengths", "POST", "/oauth/arm", h + ct + cl(arm_body.size()) + cl(arm_body.size()), arm_body, 411},
      {"arm over 1024", "POST", "/oauth/arm", h + ct + cl(1025), arm_body, 413},
      {"return over 4096", "POST", "/oauth/return", h + ct + cl(4097), arm_body, 413},
      {"length 0", "POST", "/oauth/arm", h + ct + cl(0), "", 400},
      {"one byte short", "POST", "/oauth/arm", h + ct + cl(arm_body.size() + 1), arm_body, 400},
      {"one byte over", "POST", "/oauth/arm", h + ct + cl(arm_body.size() - 1), arm_body, 400},
      {"chunked beyond the length", "POST", "/oauth/arm", h + ct + cl(10) + "Transfer-Encoding: chunked\r\n",
       "b\r\nrid=rrrrrrr\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto a = send(c.method, c.path, c.head, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    // An answer to HEAD has no body, so there is no title to compare.
    if (c.method != "HEAD") {
      EXPECT_EQ(title_of(a), BAD) << c.name;
    }
    // Refusals must carry the same policy as successful pages.
    EXPECT_EQ(a.header("content-security-policy"), web::LOOPBACK_CSP()) << c.name;
  }
  // One check after the loop is enough: the counter is never reset, so a single call in any case
  // would show.
  EXPECT_EQ(flow.count(), 0);
}

// The headers are all correct here, so a 400 comes from the body: its splitting, decoding, field
// names or value shapes.
TEST_F(Loopback, FormFieldsAndShapesAreStrict) {
  // The long values probe two separate limits. 6 + 2043 makes an h of 2049 characters, one too
  // many. In the last case 4 + 43 + 3 + 6 = 56 bytes surround the filler, so the body is exactly
  // 4096 bytes: it passes the size check, which would answer 413, and is refused for its h of 4046
  // characters.
  struct Case {
    std::string name, path, body;
  } cases[] = {
      {"third field", "/oauth/arm", "rid=" + RID + "&k=" + KEY + "&x=1"},
      {"rid twice", "/oauth/arm", "rid=" + RID + "&rid=" + RID},
      {"empty rid", "/oauth/arm", "rid=&k=" + KEY},
      {"unknown name", "/oauth/arm", "rid=" + RID + "&key=" + KEY},
      {"h on arm", "/oauth/arm", "rid=" + RID + "&h=" + H},
      {"field without =", "/oauth/arm", "rid=" + RID + "&k"},
      {"empty field", "/oauth/arm", "rid=" + RID + "&&k=" + KEY},
      {"non-ASCII byte", "/oauth/arm", "rid=" + RID + "&k=" + KEY.substr(1) + "\xc3"},
      {"escape to non-ASCII", "/oauth/arm", "rid=" + RID + "&k=" + KEY.substr(2) + "%C3"},
      {"broken escape", "/oauth/arm", "rid=" + RID + "&k=" + KEY.substr(1) + "%"},
      {"rid of 42", "/oauth/arm", "rid=" + RID.substr(1) + "&k=" + KEY},
      {"k with a dot", "/oauth/arm", "rid=" + RID + "&k=" + KEY.substr(1) + "."},
      {"k with a line break", "/oauth/arm", "rid=" + RID + "&k=" + KEY + "%0A"},
      {"k on return", "/oauth/return", "rid=" + RID + "&k=" + KEY},
      {"h of another shape", "/oauth/return", "rid=" + RID + "&h=h2.v1.abc"},
      {"h over 2048", "/oauth/return", "rid=" + RID + "&h=h1.v1." + std::string(2043, 'a')},
      {"4096 bytes are read", "/oauth/return", "rid=" + RID + "&h=h1.v1." + std::string(4096 - 56, 'a')},
  };
  for (const auto& c : cases) {
    auto a = form(c.path, c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(title_of(a), BAD) << c.name;
  }
  EXPECT_EQ(flow.count(), 0);

  // Escapes and either order of the fields are fine.
  auto a = form("/oauth/arm", "k=" + KEY.substr(1) + "%6B&rid=" + RID);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(flow.seen, "arm " + RID + " " + KEY);
}

TEST_F(Loopback, ArmAnswersAPageThatMovesOnToTheRelay) {
  auto a = form("/oauth/arm", "rid=" + RID + "&k=" + KEY);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(title_of(a), "Amazon の画面へ進みます");
  // The escaped form of the address in arm_answer. It has to appear in both the refresh element
  // and the fallback link.
  const std::string url = "https://relay.test/oauth/go?s=S1g&amp;x=&lt;y&gt;";
  EXPECT_THAT(a.body, HasSubstr("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"));
  EXPECT_THAT(a.body, HasSubstr("<p>自動で進まないときは、<a href=\"" + url + "\">Amazon の画面へ進む</a>を押してください。</p>"));
  // The received key must not come back in the page.
  EXPECT_THAT(a.body, Not(HasSubstr(KEY)));
  EXPECT_THAT(a.header("content-type"), HasSubstr("text/html"));
  for (const auto& [name, value] : std::map<std::string, std::string>{{"cache-control", "no-store"},
                                                                       {"referrer-policy", "no-referrer"},
                                                                       {"x-frame-options", "DENY"},
                                                                       {"x-content-type-options", "nosniff"},
                                                                       {"content-security-policy", web::LOOPBACK_CSP()}})
    EXPECT_EQ(a.header(name), value) << name;
  // rfind with position 0 returns 0 only for a name that begins with the prefix. Without such
  // headers, a browser does not let scripts of other origins read the answer.
  for (const auto& [name, value] : a.headers) EXPECT_NE(name.rfind("access-control-", 0), 0u) << name;
}

// Also covers a kind that the receiver has no row for: "something new" falls back to the "failed"
// page with 409. "done" is the one kind here that gives 200.
TEST_F(Loopback, RefusalsOfTheFlowGetTheirPageAndStatus) {
  struct Case {
    std::string path, kind;
    int status;
    std::string title;
  } cases[] = {
      {"/oauth/arm", "unknown", 403, "この連携の記録がありません"},
      {"/oauth/arm", "cancelled", 409, "この連携は続けられません"},
      {"/oauth/arm", "failed", 409, "連携できませんでした"},
      {"/oauth/arm", "busy", 429, "混み合っています"},
      {"/oauth/arm", "done", 200, "連携しました"},
      {"/oauth/return", "unknown", 403, "この連携の記録がありません"},
      {"/oauth/return", "cancelled", 409, "この連携は続けられません"},
      {"/oauth/return", "busy", 429, "混み合っています"},
      {"/oauth/return", "something new", 409, "連携できませんでした"},
  };
  for (const auto& c : cases) {
    // Both answers are set, though each path asks for just one of them. No value is needed,
    // because the receiver reads it only for "ok" and "accepted".
    flow.arm_answer = {c.kind, std::nullopt};
    flow.return_answer = {c.kind, std::nullopt};
    auto a = form(c.path, c.path == "/oauth/arm" ? "rid=" + RID + "&k=" + KEY : "rid=" + RID + "&h=" + H);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.kind;
    EXPECT_EQ(title_of(a), c.title) << c.path << " " << c.kind;
  }
}

// The redirect is built without answer_page, so its security headers are checked separately here.
TEST_F(Loopback, ReturnRedirectsToTheResultPage) {
  auto a = form("/oauth/return", "rid=" + RID + "&h=" + H);
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header("location"), "/oauth/return/done?o=" + O);
  EXPECT_EQ(a.header("content-security-policy"), web::LOOPBACK_CSP());
  EXPECT_EQ(a.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(flow.seen, "return " + RID + " " + H);

  // 6 + 2042 = 2048 characters, the longest h accepted; the strictness test above refuses 2049.
  const std::string longest = "h1.v1." + std::string(2048 - 6, 'a');
  EXPECT_EQ(form("/oauth/return", "rid=" + RID + "&h=" + longest).status, 303);
  EXPECT_EQ(flow.seen, "return " + RID + " " + longest);
}

TEST_F(Loopback, ResultPageWaitsOnlyForAWellFormedKey) {
  const std::string h = "Host: " + host() + "\r\n";
  // In turn: no query, a key of 15 characters, a second field, another name, a trailing "&" that
  // makes an empty second field, and a field without "=".
  for (const std::string& target : std::vector<std::string>{"/oauth/return/done", "/oauth/return/done?o=" + O.substr(1),
                                   "/oauth/return/done?o=" + O + "&x=1", "/oauth/return/done?p=" + O,
                                   "/oauth/return/done?o=" + O + "&", "/oauth/return/done?o"}) {
    auto a = send("GET", target, h);
    // Not 400: a bad key gets the neutral closing page, unlike a bad form post.
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(title_of(a), "この画面は閉じてかまいません") << target;
  }
  // Proves that none of these requests could have waited on the flow.
  EXPECT_EQ(flow.count(), 0);

  struct Case {
    std::string kind, title;
  } cases[] = {{"done", "連携しました"},           {"working", "ぺるかろが受け取っています"},
               {"expired", "時間切れです"},         {"bad_handoff", "このパソコンで始めた連携ではありません"},
               {"closed", "この画面は閉じてかまいません"}, {"no such kind", "連携できませんでした"}};
  for (const auto& c : cases) {
    flow.outcome_answer = c.kind;
    auto a = send("GET", "/oauth/return/done?o=" + O, h);
    // Even "expired" and the unknown kind are 200 here, where the posts would answer 409 for them.
    EXPECT_EQ(a.status, 200) << c.kind;
    EXPECT_EQ(title_of(a), c.title) << c.kind;
  }
  // 10 is RESULT_WAIT, handed through to the flow as the longest wait.
  EXPECT_EQ(flow.seen, "outcome " + O + " 10");
}

// The exception text of the fake contains the received rid, so this also shows that the catch
// block does not print what it caught.
TEST_F(Loopback, AFailingFlowGivesTheRefusalPage) {
  flow.fail = true;
  for (const std::string path : {"/oauth/arm", "/oauth/return"}) {
    auto a = form(path, path == "/oauth/arm" ? "rid=" + RID + "&k=" + KEY : "rid=" + RID + "&h=" + H);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(title_of(a), BAD) << path;
    EXPECT_THAT(a.body, Not(HasSubstr(RID))) << path;
  }
  // done has a catch block of its own, separate from the one the two posts share, so it needs its
  // own request.
  auto a = send("GET", "/oauth/return/done?o=" + O, "Host: " + host() + "\r\n");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(title_of(a), BAD);
}

TEST(LoopbackPage, EscapesEverythingItShows) {
  // The profile name contains all five characters that html_escape replaces.
  std::string page = web::fixed_page("unknown", "a<b&\"c'");
  EXPECT_THAT(page, HasSubstr("プロファイル a&lt;b&amp;&quot;c&#x27;）"));
  EXPECT_THAT(page, HasSubstr("<html lang=\"ja\">"));
  // The charset has to come early, since browsers look for it only near the start of the document.
  EXPECT_LT(page.find("<meta charset=\"utf-8\">"), page.find("<meta name=\"referrer\" content=\"no-referrer\">"));
  EXPECT_LT(page.find("no-referrer"), page.find("<title>"));
  // The title is escaped in both places it appears, while the body markup below goes in unchanged.
  EXPECT_THAT(web::_page("<x>", "<p>y</p>"), HasSubstr("<title>&lt;x&gt; | ぺるかろ</title>"));
  EXPECT_THAT(web::_page("<x>", "<p>y</p>"), HasSubstr("<h1>&lt;x&gt;</h1>\n<p>y</p>"));
}

// The page's look is one style element that the policy allows by its hash, and nothing else:
// no script, no other source.
TEST(LoopbackPage, StyleIsAllowedByItsHashAlone) {
  const std::string page = web::fixed_page("done", "main");
  const size_t from = page.find("<style>") + 7;
  const size_t to = page.find("</style>");
  ASSERT_LT(from, to);
  // Taken from the finished page, not from the constant in the source, because the browser hashes
  // what it receives. A stray blank around the style would fail here.
  const std::string style = page.substr(from, to - from);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(style.data(), style.size(), md, &len, EVP_sha256(), nullptr), 1);
  unsigned char b64[2 * EVP_MAX_MD_SIZE];
  const int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  // Rebuilds the policy independently from that text, so an additional source in the policy would
  // break the equality as well.
  EXPECT_EQ(web::LOOPBACK_CSP(),
            "default-src 'none'; style-src 'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'");
  EXPECT_THAT(page, HasSubstr("<body>\n<p class=\"brand\">ぺるかろ</p>\n<h1>連携しました</h1>\n"));
  EXPECT_THAT(page, Not(HasSubstr("<script")));
}

// Inside the application's server: no token needed, the shell's answer rule applies, and neither
// the static files nor the shell's Host check take the paths.
TEST(LoopbackInServer, RegisteredAheadOfThePageAndOutsideTheGuard) {
  webtest::TempProfile profile;
  webtest::TempDir dir;
  FakeFlow flow;
  // Asks for the bound port on every request, as start below picks it only after the receiver
  // exists.
  web::Receiver receiver([] { return web::BOUND_PORT(); }, flow.ops(), [] { return std::string("main"); });
  web::ServerOptions o;
  o.static_dir = webtest::make_static(dir.path() / "static");
  o.routes = [](web::Api&) {};
  // Captures the receiver by reference; it is declared before the server and so outlives it.
  o.loopback = [&](web::Api& api) { receiver.register_routes(api); };
  web::Server server(o);
  // Port 0 lets the system choose a free port, which start returns.
  int port = server.start(0);

  auto a = webtest::get(port, "/oauth/return/done?o=" + O);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(title_of(a), "連携しました");
  // The receiver sets plain "no-store"; inside the application the server's own value is what
  // arrives.
  EXPECT_EQ(a.header("cache-control"), "no-store, must-revalidate");
  // A foreign host name gets the receiver's own refusal page, which shows that the request reached
  // the receiver and was not stopped by the server's Host check.
  auto b = webtest::raw_http(port, "GET /oauth/return/done HTTP/1.1\r\nHost: evil.test:" + std::to_string(port) +
                                       "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(title_of(b), BAD);
  // OPTIONS is refused like any other wrong method, so a browser's preflight request gets no
  // approval.
  auto c = webtest::raw_http(port, "OPTIONS /oauth/arm HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                       "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.status, 405);
  const std::string body = "rid=" + RID + "&k=" + KEY;
  auto d = webtest::raw_http(port, "POST /oauth/arm HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                       "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // Accepted although the request carries no token, unlike calls to the rest of the application.
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(title_of(d), "Amazon の画面へ進みます");
  server.stop();
}

}  // namespace
