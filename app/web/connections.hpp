// The connections of the local server. One watcher thread holds every open connection until a
// whole request head (and a small body) has arrived, judges its framing against fixed limits and
// only then hands the connection to a worker, where the HTTP library parses and answers the
// request through a stream over the connection. Idle and slow connections therefore hold no
// worker; a request that arrives while every worker and waiting place is taken is refused and
// its connection closed at once; every refusal closes its connection, and so does any answer
// whose request body was not read whole, so that nothing of a body is ever read as a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace web {

struct ConnectionLimits {
  std::size_t workers = 16;
  // Whole requests waiting for a worker; the next one is refused (503).
  std::size_t waiting = 16;
  // Open connections; beyond it the one waiting longest in the watcher is closed to make room.
  std::size_t connections = 512;
  std::size_t request_line = 8192;  // 414 beyond
  std::size_t header_line = 8192;   // 431 beyond, as are more header lines or a larger head
  std::size_t header_lines = 100;
  std::size_t head = 64 * 1024;
  std::size_t body = 80u << 20;  // 413 beyond
  // A path's own largest body, below `body` (413 beyond); absent: `body` for every path.
  std::function<std::size_t(std::string_view path)> body_of;
  // Bodies up to this size arrive in the watcher before a worker is taken.
  std::size_t prefetch = 16 * 1024;
  // No byte of a request yet: the connection is closed. A kept-alive connection waits as long.
  std::chrono::milliseconds idle{5000};
  // From the first byte of a request until its head (and prefetched body) is whole.
  std::chrono::milliseconds head_time{10000};
  // Each wait of a worker for the connection (a body to read, room to write).
  std::chrono::milliseconds io{5000};
  // From the first byte of an answer until its last has left: a reader that takes it slowly
  // loses its connection and gives the worker back.
  std::chrono::milliseconds answer_time{10000};
  std::size_t keep_alive = 100;  // requests on one connection
};

// Paths whose handlers make their own framing checks and answer their own refusals (the loopback
// hand-off): their requests are passed on unjudged apart from the head's own limits.
using OwnChecks = std::function<bool(std::string_view path)>;

// What a head says of its framing, or the refusal it deserves.
struct HeadFacts {
  int refusal = 0;       // an HTTP status; 0 when the request may pass
  std::size_t size = 0;  // bytes of the head, its empty line included
  std::string method;
  std::string path;  // the target without its query, as sent
  std::optional<std::size_t> length;  // Content-Length, when given once and well-formed
  bool bad_length = false;            // Content-Length given more than once or malformed
  bool transfer_encoding = false;
  bool many_ranges = false;  // more than one range, or more than one Range header
  bool expect = false;       // an Expect header: the body follows only after the server's word
};

// Reads the head at the start of `bytes`: absent while it is incomplete and within the limits;
// otherwise its facts, with `refusal` set for a head that breaks a limit or is malformed.
std::optional<HeadFacts> scan_head(std::string_view bytes, const ConnectionLimits& limits);

// The refusal a whole head deserves under the framing rules (0: none). Paths with their own
// checks are judged on ranges only.
int judge(const HeadFacts& head, const ConnectionLimits& limits, bool own_checks);

// The `detail` sentence of a refusal with `status` made outside any handler.
std::string_view refusal_detail(int status);

// The complete answer of a refusal the server makes by itself: JSON with the shell's `detail`,
// Connection: close.
std::string refusal_answer(int status);

// True when `fd` is a socket whose local address is a loopback address (127.0.0.0/8 or ::1).
bool loopback_socket(int fd);

// The "address:port" of the socket's local end; empty when unknown.
std::string local_address(int fd);

// The HTTP library's server with its connections run by the watcher and the workers above.
class Listener : public httplib::Server {
 public:
  Listener(ConnectionLimits limits, OwnChecks own);
  ~Listener() override;

  // After binding: a larger accept queue, and the refusal of any address but loopback.
  // Throws core::OsError (the socket closed) when the socket listens elsewhere.
  void check_bound();
  // The listening socket; invalid before binding.
  int listening_socket() const { return svr_sock_; }

  // Serves until stop(); the watcher and the workers end before it returns.
  bool run();

  // The workers waiting for a request now (those started and not serving one).
  std::size_t idle_workers() const;

 private:
  bool process_and_close_socket(socket_t sock) override;

  struct Front;
  std::unique_ptr<Front> front_;
};

}  // namespace web
