// The server's connections over raw sockets on 127.0.0.1: framing refused before any body is
// read, connections closed after refusals and after bodies left unread (nothing of a body is
// ever answered as a request), keep-alive for the rest, a request answered promptly beside
// many idle and slow connections, a saturated pool refusing at once, one request after another
// kept to one worker, the loopback-only socket.
#include "app/web/connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/web/api.hpp"
#include "app/web/server.hpp"
#include "app/web/testing.hpp"

namespace {

using testing::HasSubstr;
using web::Json;
using webtest::token_header;

// A connected socket to 127.0.0.1:`port`; -1 when it could not connect.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ten seconds bound each recv: when the server keeps the connection open, the read fails with a
  // time-out instead of hanging the test, and talk() then reports `closed` as false.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What one connection gave back, kept as raw bytes so that a test can count the answers in it and
// see an unexpected second one.
struct Stream {
  std::string bytes;   // everything the server sent
  bool closed = false;  // the server closed the connection (not a time-out)
  // The status of every answer in the stream.
  std::vector<int> statuses() const {
    std::vector<int> out;
    // The 9 is the length of "HTTP/1.1 "; atoi stops at the space after the code, so "HTTP/1.1 404
    // Not Found" gives 404. The whole stream is searched, bodies included, in the order received.
    for (size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1))
      if (at + 9 < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at + 9])))
        out.push_back(std::atoi(bytes.c_str() + at + 9));
    return out;
  }
  // Cuts at the first blank line only: after several answers the result would also hold the later
  // ones, heads and all, so it suits a stream with a single answer. Without a blank line it is
  // empty.
  std::string body() const {
    size_t at = bytes.find("\r\n\r\n");
    return at == std::string::npos ? "" : bytes.substr(at + 4);
  }
};

// Sends `request` as written (no Connection: close added) and reads until the server closes.
Stream talk(int port, const std::string& request) {
  // A failed connect returns this as it is, with no bytes and `closed` false, so the checks of the
  // caller fail rather than pass by accident.
  Stream s;
  int fd = connect_to(port);
  if (fd < 0) return s;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      s.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A reset counts as closed too: TCP may send one instead of an orderly end when a socket is
    // closed with received bytes still unread, which is what many of these cases provoke. A
    // time-out leaves `closed` false.
    s.closed = n == 0 || errno == ECONNRESET;
    break;
  }
  ::close(fd);
  return s;
}

// Shared by the /api/hold handler and the saturation test; they are globals because `routes` is a
// plain function and can capture nothing. The mutex guards both values below, and the one
// condition variable signals both ways: a handler has arrived, or the test lets them go.
std::mutex g_mu;
std::condition_variable g_cv;
int g_held = 0;
bool g_release = false;

// The echo route needs no body and gives back the year, the plan route has to read one, and the
// hold route occupies its worker until the test releases it.
void routes(web::Api& api) {
  api.get("/api/echo", [](web::Call& c) {
    auto year = c.query<long long>("year");
    c.check();
    return Json{{"year", year}};
  });
  api.post("/api/plan", [](web::Call& c) {
    auto b = c.body();
    auto sp = b.get<std::string>("sp");
    c.check();
    return Json{{"sp", sp}};
  });
  api.get("/api/hold", [](web::Call&) {
    std::unique_lock l(g_mu);
    ++g_held;
    g_cv.notify_all();
    // Waiting gives up the lock, so further handlers can enter and be counted. The limit of 20
    // seconds ends a handler that is never released, and is longer than the 10 seconds the test
    // allows for all of them to arrive.
    g_cv.wait_for(l, std::chrono::seconds(20), [] { return g_release; });
    return Json{{"ok", true}};
  });
}

// Each test gets a running server with default options; one that needs others calls start() again.
class Connections : public testing::Test {
 protected:
  void SetUp() override { start({}); }
  // A second call replaces the server and refreshes `port_` and `host_`, so requests have to be
  // put together after it: text built earlier names the old port.
  void start(web::ServerOptions o) {
    o.static_dir = webtest::make_static(profile_.root() / "static");
    o.routes = routes;
    server_ = std::make_unique<web::Server>(o);
    port_ = server_->start(0);
    ASSERT_TRUE(server_->wait_started(std::chrono::seconds(10)));
    host_ = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  }
  // A complete request with a token, placed where a refused request's body or successor would be.
  // Were the leftover bytes read as a request, the stream would show a second status. It uses
  // `host_`, so start() must have run.
  std::string smuggled() const { return "GET /api/echo?year=7 HTTP/1.1\r\n" + host_ + token_header() + "\r\n"; }

  // Declared before the server, hence destroyed after it: the static files being served lie under
  // this profile's root.
  webtest::TempProfile profile_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
  std::string host_;
};

TEST_F(Connections, FramingIsRefusedBeforeAnyBodyIsReadAndTheConnectionCloses) {
  const std::string t = token_header();
  const std::string cl = "Content-Length: 2\r\n";
  std::string many_lines, big_head;
  // 101 short lines come to only 900 bytes, so this case meets the limit on the number of lines
  // and not one on size.
  for (int i = 0; i < 101; ++i) many_lines += "X-" + std::to_string(i) + ": 1\r\n";
  // Nine lines of 8,007 bytes make 72,063 in all, while each stays shorter than the single line of
  // the "header line too long" case: it is the sum that is refused.
  for (int i = 0; i < 9; ++i) big_head += "X-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
  // The length in "over the body limit" is 80 * 1024 * 1024 + 1. Far fewer bytes than that are
  // sent, so its 413 has to come from the declared length alone.
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"chunked", "POST /api/plan HTTP/1.1\r\n" + host_ + t + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 411},
      {"chunked beside a length", "POST /api/plan HTTP/1.1\r\n" + host_ + t + cl + "Transfer-Encoding: chunked\r\n\r\n{}", 411},
      {"chunked to the page, no token", "POST / HTTP/1.1\r\n" + host_ + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", 411},
      {"no length", "POST /api/plan HTTP/1.1\r\n" + host_ + t + "\r\n", 411},
      {"PUT without a length", "PUT / HTTP/1.1\r\n" + host_ + "\r\n{}", 411},
      {"two lengths", "POST /api/plan HTTP/1.1\r\n" + host_ + t + cl + cl + "\r\n{}", 400},
      {"length not a number", "POST /api/plan HTTP/1.1\r\n" + host_ + t + "Content-Length: 2x\r\n\r\n{}", 400},
      {"over the body limit", "POST /api/plan HTTP/1.1\r\n" + host_ + t + "Content-Length: 83886081\r\n\r\n{}", 413},
      {"too many header lines", "GET /app.css HTTP/1.1\r\n" + host_ + many_lines + "\r\n", 431},
      {"head too large", "GET /app.css HTTP/1.1\r\n" + host_ + big_head + "\r\n", 431},
      {"header line too long", "GET /app.css HTTP/1.1\r\n" + host_ + "X: " + std::string(8200, 'a') + "\r\n\r\n", 431},
      {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host_ + "\r\n", 414},
      {"bare line feeds", "GET /app.css HTTP/1.1\n" + host_.substr(0, host_.size() - 2) + "\n\n", 400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"two ranges", "GET /app.js HTTP/1.1\r\n" + host_ + "Range: bytes=0-1,3-4\r\n\r\n", 416},
      {"two Range headers", "GET /app.js HTTP/1.1\r\n" + host_ + "Range: bytes=0-1\r\nRange: bytes=3-4\r\n\r\n", 416},
  };
  for (const auto& c : cases) {
    // A well-formed request follows each: it is never answered.
    auto s = talk(port_, c.request + smuggled());
    EXPECT_TRUE(s.closed) << c.name;
    // Comparing the whole list proves two things at once: the refusal has the right status, and
    // the request appended after it got no answer.
    EXPECT_EQ(s.statuses(), std::vector<int>{c.status}) << c.name;
    EXPECT_THAT(s.bytes, HasSubstr("\r\nConnection: close\r\n")) << c.name;
    // With exceptions off, text that is not JSON parses to a discarded value; is_object() is then
    // false and the lookups after it are not reached.
    Json detail = Json::parse(s.body(), nullptr, false);
    EXPECT_TRUE(detail.is_object() && detail["detail"].is_string() && !detail["detail"].get<std::string>().empty())
        << c.name << ": " << s.body();
  }
  // A POST with neither a body nor a length gets the shell's sentence, not an empty answer.
  auto s = talk(port_, "POST /api/plan HTTP/1.1\r\n" + host_ + t + "\r\n");
  EXPECT_EQ(Json::parse(s.body()), (Json{{"detail", "本文の長さ（Content-Length）を示さない本文は受け付けません。"}}));
  // So does a refusal of the library itself (no route for the method and path).
  auto none = webtest::post(port_, "/api/nowhere", "{}", t);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Json::parse(none.body), (Json{{"detail", "お求めのものは見つかりませんでした。"}}));
}

// Here the refusal, or even a 200, comes without the body having been read. On a kept connection
// those bytes would be next in line to be parsed as a request, so closing is what keeps them from
// being answered.
TEST_F(Connections, AnAnswerWithItsBodyLeftUnreadClosesTheConnection) {
  const std::string body = smuggled();  // a whole request, sent as the body of the first
  const std::string cl = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // In most cases the declared length matches `body` exactly. The last two differ: one declares
  // none, the other gives both a length of 10 and a chunk of hex a, the ten bytes of "rid=rrrrrr",
  // with the whole request after the final chunk.
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"no token", "POST /api/plan HTTP/1.1\r\n" + host_ + cl + "\r\n" + body, 401},
      {"other host", "POST /api/plan HTTP/1.1\r\nHost: evil.test\r\n" + token_header() + cl + "\r\n" + body, 403},
      {"body to a page file", "POST /app.css HTTP/1.1\r\n" + host_ + cl + "\r\n" + body, 404},
      {"body to the page", "PUT / HTTP/1.1\r\n" + host_ + cl + "\r\n" + body, 404},
      {"body beside a GET", "GET /app.css HTTP/1.1\r\n" + host_ + cl + "\r\n" + body, 404},
      {"answered, its body unread", "GET /api/echo?year=1 HTTP/1.1\r\n" + host_ + token_header() + cl + "\r\n" + body, 200},
      {"hand-off of the wrong type", "POST /oauth/arm HTTP/1.1\r\n" + host_ + "Content-Type: text/plain\r\n" + cl + "\r\n" + body, 415},
      {"hand-off without a length", "POST /oauth/arm HTTP/1.1\r\n" + host_ + form + "\r\n" + body, 411},
      {"hand-off in pieces", "POST /oauth/arm HTTP/1.1\r\n" + host_ + form + "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 "a\r\nrid=rrrrrr\r\n0\r\n\r\n" + body, 400},
  };
  for (const auto& c : cases) {
    auto s = talk(port_, c.request);
    EXPECT_TRUE(s.closed) << c.name;
    EXPECT_EQ(s.statuses(), std::vector<int>{c.status}) << c.name;
  }
}

// Four requests go out in a single send and must be answered in order on the same connection. Only
// the last asks for a close, which lets talk() return without running into its time-out.
TEST_F(Connections, WellFormedRequestsKeepTheConnection) {
  // Sent with a space after the colon but expected back without one, so the match below can only
  // come from the parsed and rewritten value, not from the raw body.
  const std::string body = R"({"sp": "api"})";
  auto s = talk(port_, "GET /app.css HTTP/1.1\r\n" + host_ + "\r\n" +
                               "POST /api/plan HTTP/1.1\r\n" + host_ + token_header() +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                               "GET /app.js HTTP/1.1\r\n" + host_ + "\r\n" +
                               "GET /api/echo?year=3 HTTP/1.1\r\n" + host_ + token_header() + "Connection: close\r\n\r\n");
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.statuses(), (std::vector<int>{200, 200, 200, 200}));
  EXPECT_THAT(s.bytes, HasSubstr(R"({"sp":"api"})"));
  EXPECT_THAT(s.bytes, HasSubstr("\r\n\r\nvar x=1;"));
  EXPECT_THAT(s.bytes, HasSubstr(R"({"year":3})"));
}

// talk() does not fit here, because the client must pause between head and body until the interim
// answer has arrived.
TEST_F(Connections, ABodyAwaitingTheServersWordIsAskedFor) {
  const std::string body = R"({"sp": "file"})";
  int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  std::string head = "POST /api/plan HTTP/1.1\r\n" + host_ + token_header() + "Expect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  // Leaves on a close or time-out as well, so a server that silently waits for the body fails the
  // check below instead of looping.
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  EXPECT_THAT(in, testing::StartsWith("HTTP/1.1 100 Continue\r\n"));
  ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  // Appends to the same string, which then holds the interim answer followed by the final one; the
  // "Connection: close" in the head is what ends this loop.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_THAT(in, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(in, HasSubstr(R"({"sp":"file"})"));
}

TEST_F(Connections, AnAuthenticatedRequestAnswersWithinASecondBesideIdleAndSlowConnections) {
  // Collects 220 connections that stay open until the measured request has been answered; closing
  // them sooner would take away the load being tested.
  std::vector<int> open;
  for (int i = 0; i < 200; ++i) open.push_back(connect_to(port_));  // idle: nothing sent
  // The head breaks off inside a header line, so the blank line that would complete the request
  // never comes.
  for (int i = 0; i < 10; ++i) {  // slow heads
    open.push_back(connect_to(port_));
    std::string part = "GET /app.css HTTP/1.1\r\n" + host_ + "X-Slow: ";
    ::send(open.back(), part.data(), part.size(), MSG_NOSIGNAL);
  }
  // 4,000 bytes are promised and four sent, which leaves the server waiting for the rest of the
  // body.
  for (int i = 0; i < 10; ++i) {  // slow bodies to the hand-off
    open.push_back(connect_to(port_));
    std::string part = "POST /oauth/return HTTP/1.1\r\n" + host_ +
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4000\r\n\r\nrid=";
    ::send(open.back(), part.data(), part.size(), MSG_NOSIGNAL);
  }
  for (int fd : open) ASSERT_GE(fd, 0);
  // Refused requests of a web page are not kept open either.
  for (int i = 0; i < 20; ++i) {
    int fd = connect_to(port_);
    std::string req = "GET / HTTP/1.1\r\nHost: evil.localhost:" + std::to_string(port_) + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[1024];
    // Reads until the server closes. A refused connection left open would cost the full ten-second
    // time-out here.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
    EXPECT_THAT(in, testing::StartsWith("HTTP/1.1 403"));
    ::close(fd);
  }

  auto begin = std::chrono::steady_clock::now();
  auto a = webtest::get(port_, "/api/echo?year=1", token_header());
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(a.status, 200);
  EXPECT_LT(took, std::chrono::seconds(1));
  for (int fd : open) ::close(fd);
}

// With 16 workers and no waiting places, sixteen held requests fill the server and the seventeenth
// must be refused rather than queued.
TEST_F(Connections, ASaturatedPoolRefusesAtOnceAndRecovers) {
  web::ServerOptions o;
  o.workers = 16;
  o.waiting = 0;
  start(o);
  {
    // These globals outlive a test run, so they are set back before any holder starts.
    std::lock_guard l(g_mu);
    g_held = 0;
    g_release = false;
  }
  std::vector<std::thread> holders;
  // Sized before the threads start: each writes its own element, so there is neither a
  // reallocation nor a need for a lock.
  std::vector<int> statuses(16);
  for (int i = 0; i < 16; ++i)
    holders.emplace_back([&, i] { statuses[i] = webtest::get(port_, "/api/hold", token_header()).status; });
  {
    // Without waiting for all sixteen to be inside the handler, the next request could still find
    // a free worker and get a 200.
    std::unique_lock l(g_mu);
    ASSERT_TRUE(g_cv.wait_for(l, std::chrono::seconds(10), [] { return g_held == 16; }));
  }
  auto s = talk(port_, "GET /api/echo?year=1 HTTP/1.1\r\n" + host_ + token_header() + "\r\n");
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.statuses(), std::vector<int>{503});
  EXPECT_EQ(Json::parse(s.body()), (Json{{"detail", "いま混み合っています。少しおいてからもう一度お試しください。"}}));
  {
    // Set under the mutex so that a handler between testing the flag and going to sleep cannot
    // miss the notification.
    std::lock_guard l(g_mu);
    g_release = true;
  }
  g_cv.notify_all();
  for (auto& t : holders) t.join();
  // The held requests still finish normally: the refusal did not disturb them.
  EXPECT_EQ(statuses, std::vector<int>(16, 200));
  EXPECT_EQ(webtest::get(port_, "/api/echo?year=1", token_header()).status, 200);
}

// Uses the listener directly, with limits cut to fractions of a second, so each kind of stall ends
// quickly.
TEST(ConnectionDeadlines, IdleSlowAndStalledConnectionsAreClosed) {
  web::ConnectionLimits limits;
  limits.idle = std::chrono::milliseconds(200);
  limits.head_time = std::chrono::milliseconds(400);
  web::Listener srv(limits, {});
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  srv.Post("/", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  // Binding comes before the thread starts, so the port is known here; run() then blocks in that
  // thread until stop().
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.run(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // An empty list means the connection closes without any answer. Only the request whose head was
  // complete but whose body stopped at 3 of 10 bytes is told 408.
  struct Case {
    std::string name, sent;
    std::vector<int> statuses;
  } cases[] = {
      {"nothing sent", "", {}},
      {"head never finished", "GET / HTTP/1.1\r\n" + host + "X-Slow: ", {}},
      {"body stopped short", "POST / HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nabc", {408}},
      {"kept alive, then idle", "GET / HTTP/1.1\r\n" + host + "\r\n", {200}},
  };
  for (const auto& c : cases) {
    auto s = talk(port, c.sent);
    EXPECT_TRUE(s.closed) << c.name;  // by the server, long before the client's own time-out
    EXPECT_EQ(s.statuses(), c.statuses) << c.name;
  }
  // Must precede the join, which would otherwise wait for a run() that does not return.
  srv.stop();
  t.join();
}

// Requests that come one after another are served by the worker that went idle last, not by each
// of the pool in turn: its memory and its connection to the database are warm from the last one.
TEST(ConnectionWorkers, OneRequestAfterAnotherKeepsToOneWorker) {
  const web::ConnectionLimits limits;
  web::Listener srv(limits, {});
  // The handler runs on worker threads, so the set needs a lock.
  std::mutex mu;
  std::set<std::thread::id> served_by;
  srv.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard l(mu);
    served_by.insert(std::this_thread::get_id());
    res.set_content("ok", "text/plain");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.run(); });
  // Every worker waiting, the one that served last among them: however slowly a loaded machine
  // runs them, the next request finds the pool as it would between a seller's clicks.
  const auto all_idle = [&] {
    // Up to 15,000 waits of 2 ms, about 30 seconds. A failed ASSERT leaves only this lambda, which
    // is why the loop below asks HasFatalFailure() itself.
    for (int waits = 0; srv.idle_workers() != limits.workers; ++waits) {
      ASSERT_LT(waits, 15'000) << "the workers never all went idle";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  all_idle();
  const std::string ask = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(talk(port, ask).statuses(), std::vector<int>{200});
    all_idle();
    if (HasFatalFailure()) break;
  }
  srv.stop();
  t.join();
  // Twelve requests, one thread id: a pool taking turns would have left several.
  EXPECT_EQ(served_by.size(), 1u);
}

TEST(ListeningSocket, OnlyALoopbackAddressCounts) {
  int unbound = ::socket(AF_INET, SOCK_STREAM, 0);  // reports 0.0.0.0
  EXPECT_FALSE(web::loopback_socket(unbound));
  ::close(unbound);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays 0, so the system picks one; the address check below therefore compares only the
  // part before it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(web::loopback_socket(fd));
  EXPECT_THAT(web::local_address(fd), testing::StartsWith("127.0.0.1:"));
  ::close(fd);
  EXPECT_FALSE(web::loopback_socket(-1));
}

}  // namespace
