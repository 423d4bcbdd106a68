// A fake Advertising API on 127.0.0.1 with the one call the credential test makes, GET
// /v2/profiles: it checks the bearer token and the client id header and answers the profiles it
// was given, or a scripted failure.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

struct AdsProfile {
  long long id = 0;
  std::string country = "JP";
  std::string name;  // accountInfo.name; empty leaves it out
  std::string type = "seller";
};

struct AdsSeen {
  std::string path;
  std::optional<std::string> authorization;
  std::optional<std::string> client_id;
  std::optional<std::string> scope;
  int status = 0;
};

class FakeAds {
 public:
  FakeAds();
  ~FakeAds();
  FakeAds(const FakeAds&) = delete;
  FakeAds& operator=(const FakeAds&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}".
  std::string base() const;

  void add_profile(AdsProfile p);
  // The Amazon-Advertising-API-ClientId every call must carry (any non-empty one when unset).
  void set_client_id(std::string id);
  // Which bearer tokens are valid (default: any non-empty token).
  void set_token_check(std::function<bool(const std::string& token)> check);
  // The next call answers this instead.
  void script(int status, std::string body);

  int calls() const;
  std::vector<AdsSeen> seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
