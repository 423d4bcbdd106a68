// Test support of the web folder: a temporary profile root, a server on an ephemeral port of
// 127.0.0.1 and raw HTTP requests that go out exactly as written.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/core/config.hpp"
#include "app/web/server.hpp"
#include "tests/support/test_env.hpp"

namespace webtest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "t";
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    path_ = fs::temp_directory_path() /
            ("sorimo_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using sorimo_test::TempProfile;

struct Answer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends `request` byte for byte to 127.0.0.1:`port` and reads the answer until the server closes.
inline Answer raw_http(int port, const std::string& request) {
  Answer a;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return a;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};  // the sanitizer build handles a large body in seconds, not milliseconds
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t head_end = in.find("\r\n\r\n");
  std::string head = in.substr(0, head_end);
  a.body = head_end == std::string::npos ? "" : in.substr(head_end + 4);
  size_t sp = head.find(' ');
  if (sp != std::string::npos) a.status = std::atoi(head.c_str() + sp + 1);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers.emplace(name, value);
    }
    pos = next;
  }
  return a;
}

// "GET {target} HTTP/1.1" with Host 127.0.0.1:{port}, the extra header lines and Connection: close.
inline Answer get(int port, const std::string& target, const std::string& extra = "") {
  return raw_http(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\n" + extra + "Connection: close\r\n\r\n");
}

inline Answer post(int port, const std::string& target, const std::string& body,
                   const std::string& extra = "") {
  return raw_http(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\n" + extra + "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

inline std::string token_header() { return "x-token: " + web::TOKEN() + "\r\n"; }

// The page folder of a test: the three page files and an icon.
inline fs::path make_static(const fs::path& dir) {
  write_file(dir / "index.html",
             "<html><head><link rel=\"stylesheet\" href=\"app.css\"></head>"
             "<body><script src=\"app.js\"></script></body></html>");
  write_file(dir / "app.css", "body{}");
  write_file(dir / "app.js", "var x=1;");
  write_file(dir / "icon.png", "\x89PNG");
  return dir;
}

}  // namespace webtest
