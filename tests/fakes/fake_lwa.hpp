// A fake Login with Amazon token endpoint (/auth/o2/token) on 127.0.0.1. Each client belongs to
// one host (the global or the Far East one, told apart by the Host header, as the real hosts are
// not interchangeable); grants refresh_token and authorization_code; errors invalid_client,
// invalid_grant, unsupported_grant_type; scripted 429 and 5xx answers.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

inline constexpr const char* LWA_GLOBAL_HOST = "api.amazon.com";
inline constexpr const char* LWA_FE_HOST = "api.amazon.co.jp";

struct LwaScript {
  int status = 500;
  std::string body = R"({"error":"server_error"})";
  std::optional<std::string> retry_after;
  std::chrono::milliseconds delay{0};
};

struct LwaSeen {
  std::string host;  // Host header without port
  std::map<std::string, std::string> form;
  int status = 0;
};

class FakeLwa {
 public:
  FakeLwa();
  ~FakeLwa();
  FakeLwa(const FakeLwa&) = delete;
  FakeLwa& operator=(const FakeLwa&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}/auth/o2/token".
  std::string token_url() const;

  void add_client(const std::string& id, const std::string& secret,
                  const std::string& host = LWA_GLOBAL_HOST);
  void add_refresh_token(const std::string& token, const std::string& client_id);
  // An authorization code that a refresh_token grant would follow (code -> refresh token).
  void add_code(const std::string& code, const std::string& client_id, const std::string& refresh_token);
  // Lifetime of issued tokens; absent leaves `expires_in` out of the answer.
  void set_lifetime(std::optional<long long> seconds);
  void script(LwaScript answer);

  int calls() const;
  std::vector<LwaSeen> seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
