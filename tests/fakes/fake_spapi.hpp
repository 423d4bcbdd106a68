// A fake SP-API on 127.0.0.1 for the account link: the Sellers marketplace participations of one
// seller (taking part in Japan, not taking part, no Japan at all, or refused with 403), with a
// request id on every answer. Reached through the development host override.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

class FakeServer;

enum class Participating { japan, japan_not_participating, no_japan, forbidden };

// Today's figures answered by the Sales order metrics (one Day element; absent: empty payload).
struct OrderMetrics {
  double sales = 0;
  long orders = 0;
  long units = 0;
};

class FakeSpApi {
 public:
  FakeSpApi();
  ~FakeSpApi();
  FakeSpApi(const FakeSpApi&) = delete;
  FakeSpApi& operator=(const FakeSpApi&) = delete;

  int port() const;
  std::string base() const;  // "http://127.0.0.1:{port}"
  // The server itself, so that other SP-API fakes (Reports...) serve on the same address.
  FakeServer& server();

  void set_mode(Participating mode);
  // The Japanese element's storeName; absent leaves the member out.
  void set_store_name(std::optional<std::string> name);
  // The next answers of the participations path, one each, before the mode applies again.
  void script(int status, std::string body);

  // The Sales order metrics: the figures answered (403 without an access token), the next
  // answers one each before them, and the raw query of every call.
  void set_order_metrics(std::optional<OrderMetrics> metrics);
  void script_metrics(int status, std::string body);
  std::vector<std::string> metrics_queries() const;

  int calls() const;
  // The x-amz-access-token of every request, in order.
  std::vector<std::string> tokens_seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
