/*
 * Serves one scripted answer at the notice path and builds the signed envelopes that tests put
 * there. The constructor makes the signing keys and installs a single handler for all paths; the
 * serve methods replace the stored answer, which then stays until the next replacement. A mutex
 * guards the answer, the log and the hold flags, and a condition variable parks handlers while the
 * fake is holding. The feed builders above the class are plain functions without state.
 */
#include "tests/fakes/fake_notice.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include "app/core/base64.hpp"
#include "app/core/timez.hpp"
#include "app/link/devicekey.hpp"
#include "app/notices/notice_fetch.hpp"

namespace fakes {

using nlohmann::json;

nlohmann::json notice_item(const std::string& id, const std::string& severity, const std::string& start,
                           const std::string& end, const std::string& title) {
  return {{"id", id}, {"rev", 1}, {"severity", severity}, {"title", title}, {"start_at", start}, {"end_at", end}};
}

nlohmann::json notice_feed(int64_t seq, const std::string& issued_at, nlohmann::json items) {
  return {{"schema", 1}, {"seq", seq}, {"issued_at", issued_at}, {"items", std::move(items)}};
}

// Both notices started an hour before `now_s` and end 30 days after it. The sequence number is the
// time itself, so a feed built a second later carries a higher one.
nlohmann::json sample_notice_feed(int64_t now_s) {
  auto at = [](int64_t s) { return core::iso_utc(core::Instant(std::chrono::seconds(s))); };
  json warning = notice_item("fake-warning", "warning", at(now_s - 3600), at(now_s + 30 * 86400),
                             "偽のお知らせ: 新しい版があります");
  warning["body"] = "これは偽の出品者が出す試しのお知らせです。";
  warning["link_path"] = "/download";
  json critical = notice_item("fake-critical", "critical", at(now_s - 3600), at(now_s + 30 * 86400),
                              "偽のお知らせ: 大事な連絡");
  critical["body"] = "大事なお知らせは閉じられず、上の帯にも出ます。";
  return notice_feed(now_s, at(now_s), json::array({warning, critical}));
}

std::string notice_host() { return std::string(core::SITE.substr(core::SITE.find("://") + 3)); }

struct FakeNotice::Impl {
  FakeServer server;
  std::map<std::string, linking::DeviceKey> signers;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool stopping = false;
  FakeResponse answer;
  std::vector<FakeRequest> seen;

  explicit Impl(bool tls) : server(tls) {
    // The keys are made here and not changed afterwards, which is why keys() and sign() read them
    // without the lock.
    for (const char* kid : {"n1", "n2"})
      signers.emplace(kid, linking::DeviceKey::from_b64(linking::DeviceKey::generate_b64()));
    // Until a test scripts something, the notice path answers 404.
    answer.status = 404;
    answer.body = R"({"error":"no feed yet"})";
  }
};

FakeNotice::FakeNotice(bool tls) : impl_(std::make_unique<Impl>(tls)) {
  auto* impl = impl_.get();
  impl_->server.fallback([impl](const FakeRequest& req) {
    // The request is logged before the wait, so a test can see that a held request has arrived.
    // Waiting gives up the mutex, which lets serve() and release() run meanwhile; the answer is
    // read after the wait, so one scripted during the hold is the one sent. Other paths are held
    // too before their 404.
    std::unique_lock lock(impl->mu);
    impl->seen.push_back(req);
    impl->cv.wait(lock, [impl] { return !impl->holding || impl->stopping; });
    if (req.path != notices::NOTICE_PATH) {
      FakeResponse missing;
      missing.status = 404;
      return missing;
    }
    return impl->answer;
  });
}

FakeNotice::~FakeNotice() {
  {
    // Held handlers must be woken before the server is stopped, or they would still be waiting for
    // a release that no longer comes.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
}

int FakeNotice::port() const { return impl_->server.port(); }
std::string FakeNotice::url() const { return impl_->server.url(notices::NOTICE_PATH); }

notices::Keys FakeNotice::keys() const {
  notices::Keys out;
  for (const auto& [kid, key] : impl_->signers) out[kid] = linking::b64d(key.dpk());
  return out;
}

std::string FakeNotice::keys_env() const {
  std::string out;
  for (const auto& [kid, raw] : keys()) out += (out.empty() ? "" : ",") + kid + "=" + core::base64_encode(raw);
  return out;
}

// An unknown `kid` throws std::out_of_range from at().
std::string FakeNotice::sign(const std::string& kid, std::string_view message) const {
  return impl_->signers.at(kid).sign(message);
}

std::string FakeNotice::envelope(const std::string& feed, const std::string& kid, bool prefixed) const {
  // The prefix goes into the signed message but not into `body`, which carries the feed alone. A
  // verifier has to put the prefix back in front of the decoded body.
  std::string message = prefixed ? std::string(notices::SIGN_PREFIX) + feed : feed;
  nlohmann::ordered_json env{{"format", notices::FORMAT},
                             {"kid", kid},
                             {"body", core::base64_encode(feed)},
                             {"sig", core::base64_encode(sign(kid, message))}};
  return env.dump();
}

void FakeNotice::serve(std::string bytes) {
  FakeResponse r;
  r.body = std::move(bytes);
  std::lock_guard lock(impl_->mu);
  impl_->answer = std::move(r);
}

void FakeNotice::serve_feed(const nlohmann::json& feed, const std::string& kid) { serve(envelope(feed, kid)); }

void FakeNotice::serve_status(int status, std::string location) {
  FakeResponse r;
  r.status = status;
  r.body = R"({"error":"scripted"})";
  if (!location.empty()) r.headers.emplace_back("Location", std::move(location));
  std::lock_guard lock(impl_->mu);
  impl_->answer = std::move(r);
}

void FakeNotice::serve_drip(size_t size, size_t piece, platform::FakeClock* clock, std::chrono::milliseconds step) {
  FakeResponse r;
  r.body = std::string(size, ' ');
  r.chunked = true;
  r.piece = piece;
  // The callback keeps the bare pointer, so `clock` must outlive this scripted answer.
  if (clock) r.before_piece = [clock, step](size_t) { clock->advance(step); };
  std::lock_guard lock(impl_->mu);
  impl_->answer = std::move(r);
}

void FakeNotice::hold() {
  std::lock_guard lock(impl_->mu);
  impl_->holding = true;
}

void FakeNotice::release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->holding = false;
  }
  impl_->cv.notify_all();
}

std::vector<FakeRequest> FakeNotice::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

int FakeNotice::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  // Adds 1 for an equal path and 0 otherwise. Held requests count as soon as they arrive.
  for (const auto& r : impl_->seen) n += r.path == path;
  return n;
}

}  // namespace fakes
