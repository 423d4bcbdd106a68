/*
 * Accepts sockets from the HTTP library and keeps them on one watcher thread, which polls them,
 * collects bytes, scans and judges each request head, and queues the connection for a pool of
 * workers. A worker lets the library parse and answer through a stream that replays the buffered
 * bytes before reading the socket, then gives the connection back to the watcher, either for its
 * next request or to be closed slowly. A connection is owned by one pointer that moves between the
 * threads, so its fields need no lock; the queues, the list of idle workers and the busy count are
 * shared under one mutex. The watcher is woken through an eventfd. The front must be running
 * before the library accepts, and is stopped after accepting has ended.
 */
#include "app/web/connections.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/applog.hpp"
#include "app/core/errors.hpp"

namespace web {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of input read and dropped after a refusal, so that the answer reaches the client before
// the connection closes, at most this long and this much.
constexpr std::chrono::milliseconds LINGER{1000};
constexpr std::size_t LINGER_BYTES = 1u << 20;

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
// casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs, the blanks HTTP permits around a header value. The result points
// into the caller's bytes and lives no longer than they do.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Methods after which the HTTP library reads a body.
bool takes_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

// A status without its own phrase gets "Error"; clients go by the number, so the phrase is only
// informative.
const char* reason_of(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

const char* detail_of(int status) {
  switch (status) {
    case 404: return "お求めのものは見つかりませんでした。";
    case 405: return "この方法の問い合わせは受け付けません。";
    case 408: return "問い合わせが時間内に届き終わりませんでした。";
    case 411: return "本文の長さ（Content-Length）を示さない本文は受け付けません。";
    case 413: return "本文が大きすぎるため受け付けませんでした。";
    case 414: return "問い合わせのアドレスが長すぎるため受け付けませんでした。";
    case 416: return "範囲の指定は一つだけ受け付けます。";
    case 431: return "問い合わせの見出しが多すぎるか大きすぎるため受け付けませんでした。";
    case 503: return "いま混み合っています。少しおいてからもう一度お試しください。";
    default: return "問い合わせの形が正しくありませんでした。画面を開き直してもう一度お試しください。";
  }
}

// The end time is fixed once, so signals can't stretch the wait: interrupted after 2000 of 5000
// ms, it polls again for about 3000. True may also mean an error or hang-up on the socket, which
// the caller's next recv or send then reports.
bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left < 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// An IPv6 address is written without brackets, so only the last colon separates the port:
// "::1:8080" is ::1 and 8080. An unknown family gives an empty string.
std::string address_text(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    port = ntohs(a->sin6_port);
  } else {
    return {};
  }
  return std::string(ip) + ":" + std::to_string(port);
}

// Splits at the last colon, the counterpart of address_text. Text without a colon, such as the
// empty string of an unknown address, leaves `ip` and `port` as the caller set them.
void split_address(const std::string& text, std::string& ip, int& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return;
  ip = text.substr(0, colon);
  port = std::atoi(text.c_str() + colon + 1);
}

std::string peer_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return address_text(ss);
}

// Runs every task at once on the accepting thread: handing a socket to the watcher is quick.
class AtOnce : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

// Keeps no state between calls: the watcher calls it again with the longer buffer, and it starts
// from the first byte each time. Bytes after the empty line are not looked at.
std::optional<HeadFacts> scan_head(std::string_view bytes, const ConnectionLimits& limits) {
  HeadFacts f;
  auto refuse = [&](int status) {
    f.refusal = status;
    return std::optional<HeadFacts>(f);
  };
  size_t pos = 0;
  size_t lines = 0;
  int ranges = 0;
  for (;;) {
    size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) {
      // The unfinished line is measured too, so a client that sends no line feed is refused at the
      // limit instead of growing the buffer. `pos` is 0 only while the request line is still open.
      size_t open = bytes.size() - pos;
      if (pos == 0 && open > limits.request_line) return refuse(414);
      if (pos > 0 && open > limits.header_line) return refuse(431);
      if (bytes.size() > limits.head) return refuse(431);
      return std::nullopt;
    }
    // Every line ends with CR LF; a bare line feed is refused rather than read two ways.
    if (nl == pos || bytes[nl - 1] != '\r') return refuse(400);
    // Cuts off the CR and moves past the LF. For "GET / HTTP/1.1" the LF is at 15, the line has 14
    // characters and `pos` becomes 16.
    std::string_view line = bytes.substr(pos, nl - 1 - pos);
    pos = nl + 1;
    if (pos > limits.head) return refuse(431);
    // An empty method marks the request line as still to come; a line starting with a space is
    // refused below, so the method is not empty afterwards.
    if (f.method.empty()) {
      if (line.size() + 2 > limits.request_line) return refuse(414);
      // Exactly two spaces are accepted. In "GET /a?x=1 HTTP/1.1" they are at 3 and 10, so the
      // target is the 6 characters from 4 and the path is "/a".
      size_t a = line.find(' ');
      size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (a == 0 || b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return refuse(400);
      std::string_view version = line.substr(b + 1);
      if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(400);
      std::string_view target = line.substr(a + 1, b - a - 1);
      if (target.empty()) return refuse(400);
      f.method = std::string(line.substr(0, a));
      f.path = std::string(target.substr(0, target.find('?')));
      continue;
    }
    if (line.empty()) break;
    // The 2 added to the line counts its CR LF, so a finished line is held to the same byte limit
    // as an open one.
    if (++lines > limits.header_lines || line.size() + 2 > limits.header_line) return refuse(431);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse(400);
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      // At most 18 digits stay below the largest 64-bit value, so stoull can't overflow. Signs,
      // inner blanks and an empty value fail the test.
      bool digits = !value.empty() && value.size() <= 18 &&
                    std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      // A second Content-Length spoils the first even when both say the same, and `bad_length`
      // then stays set, so a third can't bring a length back.
      if (f.length || f.bad_length || !digits) {
        f.bad_length = true;
        f.length.reset();
      } else {
        f.length = std::stoull(std::string(value));
      }
    } else if (iequals(name, "Transfer-Encoding")) {
      f.transfer_encoding = true;
    } else if (iequals(name, "Expect")) {
      f.expect = true;
    } else if (iequals(name, "Range")) {
      if (++ranges > 1 || value.find(',') != std::string_view::npos) f.many_ranges = true;
    }
  }
  // `pos` now stands just after the empty line, so `size` is also the offset at which the body
  // begins.
  f.size = pos;
  return f;
}

// The order decides the answer. A scan refusal comes first because the other facts may then be
// incomplete, and a malformed length is 400 before its absence could be taken for 411. A POST
// without a length gets 411, a GET without one passes.
int judge(const HeadFacts& head, const ConnectionLimits& limits, bool own_checks) {
  if (head.refusal) return head.refusal;
  if (head.many_ranges) return 416;
  if (own_checks) return 0;
  if (head.transfer_encoding) return 411;
  if (head.bad_length) return 400;
  if (!head.length && takes_body(head.method)) return 411;
  if (head.length && *head.length > limits.body) return 413;
  if (head.length && limits.body_of && *head.length > limits.body_of(head.path)) return 413;
  return 0;
}

// The view points at a string literal, so it stays valid after the call.
std::string_view refusal_detail(int status) { return detail_of(status); }

std::string refusal_answer(int status) {
  // Content-Length below is taken from the finished body because it must count bytes, and the
  // Japanese sentences take several bytes per character.
  std::string body = nlohmann::json{{"detail", detail_of(status)}}.dump();
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store, must-revalidate\r\nConnection: close\r\n\r\n" + body;
}

bool loopback_socket(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  }
  return false;
}

std::string local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return address_text(ss);
}

// --- the watcher and the workers ----------------------------------------------------------------

namespace {

// Owns its socket: destroying the object closes it, which is how connections are dropped
// throughout. It can't be copied, as two owners would close the same descriptor twice.
struct Conn {
  int fd = -1;
  std::string buf;  // received and not yet handed to the library
  // When it last joined the watcher; the smallest value is closed first when room is short.
  Clock::time_point since;
  // Its meaning follows the state: the end of the idle wait, of the time for a head and small
  // body, or of the linger after an answer.
  Clock::time_point deadline;
  bool started = false;  // a byte of the current request has arrived
  // Requests served over the whole life of the connection; fresh() leaves it alone so that the
  // keep-alive limit is reached.
  size_t served = 0;
  // of the current request, once its head is whole
  std::optional<HeadFacts> head;
  bool own = false;
  // closing: the answer to send before the write side is shut, then input dropped until the end
  bool closing = false;
  bool shut = false;
  std::string out;
  size_t dropped = 0;

  explicit Conn(int s) : fd(s) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Prepares for the next request but keeps `buf`, which may already hold the beginning of that
  // request.
  void fresh(Clock::time_point now, std::chrono::milliseconds idle) {
    since = now;
    deadline = now + idle;
    started = false;
    head.reset();
    own = false;
  }
  // Starts the closing state, which is not left again. With an answer, linger() sends it and then
  // shuts the write side; without one the write side is shut here. One deadline covers both
  // sending and dropping input.
  void close_after(std::string answer, Clock::time_point now) {
    closing = true;
    out = std::move(answer);
    deadline = now + LINGER;
    if (out.empty() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
  }
};

using ConnPtr = std::unique_ptr<Conn>;

// The library's view of one request on a connection: the buffered bytes first, then the socket.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, std::chrono::milliseconds io, std::chrono::milliseconds answer_time)
      : c_(c), io_(io), answer_time_(answer_time) {}

  bool is_readable() const override { return at_ < c_.buf.size() || wait_for(c_.fd, POLLIN, io_); }
  bool is_writable() const override { return wait_writable(); }

  // Returns what the buffer has, even if less than asked, rather than wait for more. The buffer
  // itself is left unchanged; serve() removes the consumed part afterwards.
  ssize_t read(char* ptr, size_t size) override {
    if (at_ < c_.buf.size()) {
      size_t n = std::min(size, c_.buf.size() - at_);
      std::memcpy(ptr, c_.buf.data() + at_, n);
      at_ += n;
      read_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      ssize_t n = ::recv(c_.fd, ptr, size, 0);
      if (n > 0) {
        read_ += static_cast<size_t>(n);
        return n;
      }
      // The client's end of input is not marked as a failure; a body cut short shows up in serve()
      // as fewer bytes than its Content-Length.
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      // The socket is non-blocking, so "nothing yet" is the normal case and leads to one wait of
      // at most `io_` before the next try.
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for(c_.fd, POLLIN, io_)) {
        failed_ = true;
        return -1;
      }
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    // The first write starts the clock and later writes share it, so a slow reader gains no time
    // from an answer sent in many pieces.
    if (!answer_end_) answer_end_ = Clock::now() + answer_time_;
    if (awaiting_status_) note_status(std::string_view(ptr, size));
    size_t done = 0;
    while (done < size) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the process. A send may take only part, hence the loop.
      ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable()) continue;
      failed_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { split_address(peer_address(c_.fd), ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { split_address(local_address(c_.fd), ip, port); }
  socket_t socket() const override { return c_.fd; }

  size_t consumed_from_buffer() const { return at_; }
  size_t read_total() const { return read_; }
  bool failed() const { return failed_; }
  // True when the answer may leave the connection open: a final status below 400 and no
  // announced close.
  bool answer_keeps() const { return status_ >= 200 && status_ < 400 && !announced_close_; }

 private:
  // The first write of an answer holds its status line and header lines.
  void note_status(std::string_view data) {
    // In "HTTP/1.1 200" the code occupies positions 9 to 11, so 12 bytes are the least that can
    // hold it.
    if (data.size() < 12 || data.substr(0, 7) != "HTTP/1.") return;
    int status = std::atoi(std::string(data.substr(9, 3)).c_str());
    if (status >= 100 && status < 200) return;  // 100 Continue: the answer follows
    // Later writes are not examined, so body bytes that resemble a head can't change the verdict.
    awaiting_status_ = false;
    status_ = status;
    size_t end = data.find("\r\n\r\n");
    std::string_view head = data.substr(0, end == std::string_view::npos ? data.size() : end);
    for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
      // `head` ends before the final CR LF, so the last line has no end mark: find gives npos, the
      // length becomes huge and substr cuts it to what is left.
      std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && iequals(line.substr(0, colon), "Connection") &&
          iequals(trim(line.substr(colon + 1)), "close"))
        announced_close_ = true;
    }
  }

  // Room to write within the wait of one step and within the answer's deadline.
  bool wait_writable() const {
    auto limit = io_;
    if (answer_end_) {
      // With 5000 ms per step and 3000 ms left for the answer, the wait is 3000. Less than a whole
      // millisecond left rounds to zero and counts as over.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*answer_end_ - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) return false;
      limit = std::min(limit, left);
    }
    return wait_for(c_.fd, POLLOUT, limit);
  }

  Conn& c_;
  std::chrono::milliseconds io_;
  std::chrono::milliseconds answer_time_;
  std::optional<Clock::time_point> answer_end_;
  size_t at_ = 0;
  // Bytes taken by the library from the buffer and the socket together, head included.
  size_t read_ = 0;
  bool failed_ = false;
  bool awaiting_status_ = true;
  // Stays 0 until a final status is written, so a request that got no answer does not keep its
  // connection.
  int status_ = 0;
  bool announced_close_ = false;
};

}  // namespace

// Holds what the accepting thread, the watcher and the workers share. `mu` guards `idle`,
// `incoming`, `ready` and `busy`; a connection in none of these belongs to the thread that took
// it.
struct Listener::Front {
  Listener& owner;
  ConnectionLimits limits;
  OwnChecks own;

  // The eventfd that interrupts the watcher's poll; -1 outside start() and stop(), which also
  // tells that no socket can be adopted.
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::thread watcher;
  std::vector<std::thread> workers;

  // A worker waiting for a request; woken by whoever hands it one.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  std::mutex mu;
  // The waiting workers, the last to go idle last: it takes the next request, with its memory,
  // its connection to the database and that connection's cache still warm from the previous one.
  std::vector<Idle*> idle;
  std::vector<ConnPtr> incoming;  // new sockets and connections given back by workers
  std::deque<ConnPtr> ready;      // whole requests waiting for a worker
  // Connections now with a worker. Together with `ready` it is measured against the limits on open
  // connections and on waiting requests.
  size_t busy = 0;

  Front(Listener& o, ConnectionLimits l, OwnChecks ow) : owner(o), limits(l), own(std::move(ow)) {}

  void start() {
    stopping = false;
    // Non-blocking, because the watcher empties it by reading until nothing is left. It must exist
    // before the threads start, as they use it.
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) throw core::OsError("待ち受けの準備ができませんでした（eventfd）");
    watcher = std::thread([this] { watch(); });
    for (size_t i = 0; i < std::max<size_t>(1, limits.workers); ++i) workers.emplace_back([this] { work(); });
  }

  void stop() {
    {
      // The flag is set under the lock so that a worker can't test it, miss the notification and
      // then sleep for good.
      std::lock_guard l(mu);
      stopping = true;
      for (Idle* w : idle) w->cv.notify_one();
    }
    // The watcher may be inside poll and must be woken to see the flag. A worker in the middle of
    // a request finishes it before its join returns.
    poke();
    if (watcher.joinable()) watcher.join();
    for (auto& t : workers)
      if (t.joinable()) t.join();
    workers.clear();
    std::lock_guard l(mu);
    // Only now, with the threads gone, are leftover connections closed by their pointers. The
    // eventfd goes last because workers may still poke it until they are joined.
    incoming.clear();
    ready.clear();
    if (wake >= 0) ::close(wake);
    wake = -1;
  }

  void poke() {
    if (wake < 0) return;
    // Adds one to the counter, which makes it readable. The result can be ignored: a write fails
    // for lack of room only when the counter is already readable.
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  void give(ConnPtr c) {
    {
      std::lock_guard l(mu);
      if (stopping) return;  // closed by the pointer
      incoming.push_back(std::move(c));
    }
    poke();
  }

  void adopt(int fd) {
    // The watcher serves all its connections from one thread, so a blocking read on one would hold
    // up the others. TCP_NODELAY lets small answers leave without waiting for more data.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Conn>(fd);
    c->fresh(Clock::now(), limits.idle);
    give(std::move(c));
  }

  // --- the watcher ---

  void watch() {
    // Both lists belong to the watcher alone. New connections pass through `arrived` so that
    // progress(), which takes `mu` itself, runs after the lock is released.
    std::vector<ConnPtr> conns, arrived;
    std::vector<pollfd> fds;
    while (!stopping) {
      auto now = Clock::now();
      {
        std::lock_guard l(mu);
        for (auto& c : incoming) {
          // The wait counts from now, so a long-lived connection just back from a worker isn't the
          // first to be closed.
          c->since = now;
          arrived.push_back(std::move(c));
        }
        incoming.clear();
        // Room for the newest: the connection waiting longest goes first.
        while (!conns.empty() && conns.size() + arrived.size() + ready.size() + busy > limits.connections) {
          // Only connections already in `conns` are candidates. With 510 there, 3 arrived, 1 busy
          // and a limit of 512, the total of 514 costs the two oldest.
          auto oldest = std::min_element(conns.begin(), conns.end(),
                                         [](const ConnPtr& a, const ConnPtr& b) { return a->since < b->since; });
          conns.erase(oldest);
        }
      }
      // A connection given back with the next request already buffered goes on at once.
      for (auto& c : arrived) {
        // poll reports only bytes still in the socket, so a request already in `buf` would
        // otherwise sit there until more input came.
        if (!c->closing && !c->buf.empty()) progress(c, now);
        if (c) conns.push_back(std::move(c));
      }
      arrived.clear();

      // Entry 0 is the eventfd and entry i + 1 belongs to conns[i]. `conns` must therefore keep
      // its size until the results are handled; closed connections leave empty pointers that are
      // erased after the loop.
      fds.assign(1, pollfd{wake, POLLIN, 0});
      auto next = now + std::chrono::seconds(1);
      for (auto& c : conns) {
        short ev = POLLIN;
        // Asked for only while output remains: a socket is nearly always writable, and poll would
        // return at once again and again.
        if (c->closing && !c->out.empty()) ev |= POLLOUT;
        fds.push_back(pollfd{c->fd, ev, 0});
        next = std::min(next, c->deadline);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      // The cast drops fractions, so 1 ms is added: 2.7 ms left becomes 2, then 3, and the
      // deadline has passed on waking instead of causing a spin of zero waits.
      int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait) + 1));
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents) {
        // One read takes the whole count, so many pokes cost one wake-up; the next read finds
        // nothing and ends the loop.
        uint64_t v;
        while (::read(wake, &v, sizeof v) > 0) {
        }
      }
      now = Clock::now();
      for (size_t i = 0; i < conns.size(); ++i) {
        ConnPtr& c = conns[i];
        short re = fds[i + 1].revents;
        if (re) on_ready(c, re, now);
        if (c && now >= c->deadline) {
          // A whole head whose body stopped short is told so; idle, slow heads and lingering
          // connections just end.
          if (!c->closing && c->head) {
            c->buf.clear();
            c->close_after(refusal_answer(408), now);
          } else {
            c.reset();
          }
        }
      }
      std::erase_if(conns, [](const ConnPtr& c) { return !c; });
    }
    conns.clear();
  }

  void on_ready(ConnPtr& c, short re, Clock::time_point now) {
    if (c->closing) return linger(c, re);
    char tmp[16384];
    // Reading stops at head + prefetch bytes (81920 by default). progress() never wants more than
    // that, so by then it has handed the connection on or refused it.
    size_t room = c->buf.size() < limits.head + limits.prefetch ? sizeof tmp : 0;
    if (room == 0) return;
    ssize_t n = ::recv(c->fd, tmp, room, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      c.reset();
      return;
    }
    if (n < 0) return;
    c->buf.append(tmp, static_cast<size_t>(n));
    // The first byte replaces the idle deadline by the one for the head. Later bytes do not extend
    // it, so sending a byte at a time gains nothing.
    if (!c->started) {
      c->started = true;
      c->deadline = now + limits.head_time;
    }
    progress(c, now);
  }

  // Sends what is left of the answer, shuts the write side once, and drops input until the client
  // closes, too much has come or the deadline passes. Closing with unread input could reset the
  // connection and lose the answer on its way.
  void linger(ConnPtr& c, short re) {
    if ((re & POLLOUT) && !c->out.empty()) {
      ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
      if (n > 0) c->out.erase(0, static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return c.reset();
    }
    if (c->out.empty() && !c->shut) {
      ::shutdown(c->fd, SHUT_WR);
      c->shut = true;
    }
    if (re & (POLLIN | POLLHUP | POLLERR)) {
      char tmp[16384];
      ssize_t n = ::recv(c->fd, tmp, sizeof tmp, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return c.reset();
      if (n > 0 && (c->dropped += static_cast<size_t>(n)) > LINGER_BYTES) return c.reset();
    }
  }

  // Judges the head once it is whole and hands the connection on once the head (and a small
  // body) has arrived; `c` is emptied when the connection left the watcher or was closed.
  void progress(ConnPtr& c, Clock::time_point now) {
    // Needed for a connection given back with bytes in its buffer, which gets here without passing
    // on_ready().
    if (!c->started) {
      c->started = true;
      c->deadline = now + limits.head_time;
    }
    if (!c->head) {
      auto facts = scan_head(c->buf, limits);
      if (!facts) return;
      // A refused head may have no path yet, so the paths with their own checks are consulted only
      // for a head that scanned well.
      c->own = !facts->refusal && own && own(facts->path);
      if (int status = judge(*facts, limits, c->own)) {
        c->buf.clear();
        c->close_after(refusal_answer(status), now);
        return;
      }
      // Kept so that the head isn't scanned again as the body arrives, and so that a timeout from
      // here on is answered with 408.
      c->head = std::move(*facts);
    }
    const HeadFacts& h = *c->head;
    // A head of 200 bytes with a length of 1000 waits for 1200; a length of 1000000 exceeds the
    // prefetch and waits for the head alone. With Expect the client may hold its body back until
    // answered, so waiting for it here could stall.
    size_t wanted = h.size + (h.length && *h.length <= limits.prefetch && !h.expect ? *h.length : 0);
    if (c->buf.size() < wanted) return;
    // Counting and queueing happen under one lock, so the limit holds while workers take requests.
    // With the defaults the 33rd request at a time is refused.
    std::unique_lock l(mu);
    if (ready.size() + busy >= limits.workers + limits.waiting) {
      l.unlock();
      c->buf.clear();
      c->close_after(refusal_answer(503), now);
      return;
    }
    ready.push_back(std::move(c));
    // With no idle worker nobody needs waking: a worker that finishes looks at `ready` before it
    // waits.
    if (!idle.empty()) {
      Idle* w = idle.back();
      idle.pop_back();
      w->woken = true;
      // Under the lock: once woken, the worker may serve, see the stop and end.
      w->cv.notify_one();
    }
  }

  // --- the workers ---

  void work() {
    // A handler that overflows its stack still gets its crash record written.
    shell::install_signal_stack();
    // Lives on this worker's stack while `idle` points to it, so it must be out of the list before
    // the function returns.
    Idle me;
    for (;;) {
      ConnPtr c;
      {
        std::unique_lock l(mu);
        // Another worker may take the request this one was woken for: it waits again.
        while (!stopping && ready.empty()) {
          idle.push_back(&me);
          me.cv.wait(l, [&] { return stopping || me.woken; });
          // progress() has already removed an entry it woke; the erase matters when the stop ended
          // the wait. Clearing the flag makes the next wait a real one.
          me.woken = false;
          std::erase(idle, &me);
        }
        if (stopping) return;
        c = std::move(ready.front());
        ready.pop_front();
        // Raised under the same lock that empties the place in `ready`, so the sum of both never
        // dips and lets in one request too many.
        ++busy;
      }
      serve(*c);
      {
        std::lock_guard l(mu);
        --busy;
      }
      // Connections to be closed go back as well: the watcher does the lingering, and the worker
      // is free at once.
      give(std::move(c));
    }
  }

  void serve(Conn& c) {
    const HeadFacts h = *c.head;
    ConnStream s(c, limits.io, limits.answer_time);
    // Counted before serving, so with a limit of 100 the hundredth request is told that it is the
    // last.
    bool last = ++c.served >= limits.keep_alive;
    bool client_closes = false;
    bool ok = owner.process_request(s, last, client_closes, nullptr);
    // Removes only what the library took; what remains is the beginning of the next request.
    c.buf.erase(0, s.consumed_from_buffer());
    // The body counts as read whole only when its length was known and every byte of it taken.
    size_t body = s.read_total() >= h.size ? s.read_total() - h.size : 0;
    // With a head of 200 bytes and a length of 1000, the library must have read 1200 in all.
    // Unread body bytes left on an open connection would be taken for the next request.
    bool body_whole = !h.transfer_encoding && !h.bad_length &&
                      (h.length ? body == *h.length : !takes_body(h.method) && body == 0);
    auto now = Clock::now();
    if (ok && !last && !client_closes && !s.failed() && s.answer_keeps() && body_whole && !stopping) {
      c.fresh(now, limits.idle);
    } else {
      c.buf.clear();
      // The library has written its answer already, so nothing is left to send: the write side is
      // shut at once and the watcher drops the remaining input.
      c.close_after(std::string(), now);
    }
  }
};

// The front only stores the reference to this object here; its threads start in run(). The
// library's own limits are set to the same values, with the idle time in whole seconds and at
// least 1.
Listener::Listener(ConnectionLimits limits, OwnChecks own)
    : front_(std::make_unique<Front>(*this, limits, std::move(own))) {
  new_task_queue = [] { return new AtOnce; };
  set_payload_max_length(limits.body);
  set_keep_alive_max_count(limits.keep_alive);
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count()));
}

// Covers a run() left by an exception: destroying a std::thread that is still joinable would end
// the process.
Listener::~Listener() {
  if (front_->watcher.joinable()) front_->stop();
}

// Meant for the time between binding and run(). Without a bound socket it does nothing.
void Listener::check_bound() {
  int fd = svr_sock_;
  if (fd < 0) return;
  if (!loopback_socket(fd)) {
    // Read before the socket is closed, since a closed descriptor has no address to report.
    std::string where = local_address(fd);
    ::close(svr_sock_.exchange(INVALID_SOCKET));
    throw core::OsError("待ち受けが 127.0.0.1 以外の宛先（" + where + "）になったため、始めませんでした");
  }
  // The library's accept queue is short; a burst of connections waits in a longer one.
  ::listen(fd, SOMAXCONN);
}

// The front starts first because sockets accepted without it are closed. It stops after the accept
// loop has returned, when no more sockets can be handed over.
bool Listener::run() {
  front_->start();
  bool ok = listen_after_bind();
  front_->stop();
  return ok;
}

// A momentary figure: a worker chosen for a request leaves the count when it is notified, before
// it has begun.
std::size_t Listener::idle_workers() const {
  std::lock_guard l(front_->mu);
  return front_->idle.size();
}

// Called on the accepting thread through AtOnce. The socket is either closed here or passed to
// adopt(), which takes over its ownership; true means taken over, not answered.
bool Listener::process_and_close_socket(socket_t sock) {
  if (front_->stopping || front_->wake < 0) {
    ::close(sock);
    return false;
  }
  front_->adopt(sock);
  return true;
}

}  // namespace web
