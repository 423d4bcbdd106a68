// A fake of the maker's notice feed on 127.0.0.1: serves /notice/v1/feed.json, signing feeds with
// key pairs made at start (ids n1 and n2), and can be scripted per test to answer a feed, another
// status, an oversized or slowly dripping body, or to hold the answer until released. Keeps a log
// of the paths asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/notices/notice.hpp"
#include "app/platform/clock.hpp"
#include "tests/fakes/fake_server.hpp"

namespace fakes {

// One notice of a test feed: a showing period from `start` to `end` (ISO texts with offset).
nlohmann::json notice_item(const std::string& id, const std::string& severity, const std::string& start,
                           const std::string& end, const std::string& title = "お知らせ");
// A feed {schema 1, seq, issued_at, items}.
nlohmann::json notice_feed(int64_t seq, const std::string& issued_at, nlohmann::json items);

// The fake seller's feed at `now_s` (Unix seconds): a warning and a critical notice showing now.
nlohmann::json sample_notice_feed(int64_t now_s);
// The maker's host as the host overrides name it ("pelkaro.jp").
std::string notice_host();

class FakeNotice {
 public:
  // `tls`: served over https with a certificate no client trusts.
  explicit FakeNotice(bool tls = false);
  ~FakeNotice();
  FakeNotice(const FakeNotice&) = delete;
  FakeNotice& operator=(const FakeNotice&) = delete;

  int port() const;
  // The feed's address on this fake.
  std::string url() const;
  // Both public keys, as the application trusts them.
  notices::Keys keys() const;
  // "n1=base64,n2=base64", the form of PELKARO_NOTICE_KEYS.
  std::string keys_env() const;

  // The signature of `message` by key `kid`.
  std::string sign(const std::string& kid, std::string_view message) const;
  // An envelope of `feed` signed by `kid` over the signing prefix and the feed (over the feed
  // alone when `prefixed` is false).
  std::string envelope(const std::string& feed, const std::string& kid = "n1", bool prefixed = true) const;
  std::string envelope(const nlohmann::json& feed, const std::string& kid = "n1") const {
    return envelope(feed.dump(), kid);
  }

  // What the next requests are answered with (until scripted again).
  void serve(std::string bytes);                     // 200 with exactly these bytes
  void serve_feed(const nlohmann::json& feed, const std::string& kid = "n1");
  void serve_status(int status, std::string location = {});
  // 200 with `size` bytes, sent in pieces of `piece` bytes; before each piece `clock` is advanced
  // by `step` (when given).
  void serve_drip(size_t size, size_t piece, platform::FakeClock* clock = nullptr,
                  std::chrono::milliseconds step = std::chrono::milliseconds(0));
  // The next answers wait until release() (or the fake stops).
  void hold();
  void release();

  // Every request seen, in order.
  std::vector<FakeRequest> seen() const;
  // How many requests asked `path`.
  int hits(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
