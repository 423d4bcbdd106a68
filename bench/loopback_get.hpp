// One GET to the application's server on 127.0.0.1 over a new connection, as the page's fetch
// makes it (with the launch token, accepting compressed answers as a browser does unless told not to).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/api.hpp"

namespace bench_http {

struct Answer {
  int status = 0;
  std::size_t bytes = 0;  // headers included
  std::string_view body;  // valid until the next call
};

inline Answer get(int port, const std::string& target, bool compressed = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nx-token: " + web::TOKEN() +
                          (compressed ? "\r\nAccept-Encoding: gzip, deflate, br, zstd" : "") +
                          "\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < req.size();) {
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, 0);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // One buffer for the whole process, read into in place: the client's own copies and page
  // faults are not the server's time.
  static std::vector<char> buf(8 << 20);
  std::size_t got = 0;
  for (;;) {
    if (got == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::string_view answer(buf.data(), got);
  Answer a;
  a.bytes = got;
  if (const auto head_end = answer.find("\r\n\r\n"); head_end != std::string_view::npos)
    a.body = answer.substr(head_end + 4);
  a.status = answer.size() > 12 ? std::atoi(std::string(answer.substr(9, 3)).c_str()) : 0;
  return a;
}

}  // namespace bench_http
