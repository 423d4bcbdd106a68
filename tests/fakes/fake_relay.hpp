// A fake link relay on 127.0.0.1: checks each envelope as the real relay would (version, time
// window, nonce replay, signature against the device key or the binding's key), answers begin,
// redeem and refresh, and can be scripted per test to fail in the ways the client must survive.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// One scripted answer, used instead of the normal one by the next request to its path that
// passed the envelope checks.
struct RelayScript {
  int status = 200;
  std::string error;                      // the error word of an error answer
  std::string ref;                        // the relay's reference
  std::optional<std::string> retry_after; // Retry-After header as sent
  std::optional<std::string> date;        // Date header as sent (else the relay's own time)
  std::optional<std::string> body;        // raw body instead of {"error":…,"ref":…}
  std::optional<std::string> location;    // Location header (with a 3xx status)
  std::chrono::milliseconds delay{0};

  static RelayScript answer(int status, std::string error = {}, std::string ref = {}) {
    RelayScript s;
    s.status = status;
    s.error = std::move(error);
    s.ref = std::move(ref);
    return s;
  }
  // A 200 (or other status) with exactly this body.
  static RelayScript raw(std::string body, int status = 200) {
    RelayScript s;
    s.status = status;
    s.body = std::move(body);
    return s;
  }
  RelayScript with_retry_after(std::string v) const { return with(&RelayScript::retry_after, std::move(v)); }
  RelayScript with_date(std::string v) const { return with(&RelayScript::date, std::move(v)); }
  RelayScript with_location(std::string v) const { return with(&RelayScript::location, std::move(v)); }
  RelayScript with_delay(std::chrono::milliseconds d) const {
    RelayScript s = *this;
    s.delay = d;
    return s;
  }

 private:
  RelayScript with(std::optional<std::string> RelayScript::*field, std::string v) const {
    RelayScript s = *this;
    s.*field = std::move(v);
    return s;
  }
};

// What the fake saw of one request.
struct RelaySeen {
  std::string path;
  long long ts = 0;
  std::string n;
  std::string payload;  // decoded `p` (JSON text)
  std::string body;     // the raw envelope
  int status = 0;       // what the fake answered
  std::string error;
};

struct RelayLink {
  std::string refresh_token;
  std::string binding;
};

class FakeRelay {
 public:
  FakeRelay();
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int port() const;
  // The address clients post to ("http://127.0.0.1:{port}").
  std::string base() const;
  // The relay's public address: start pages point there and the signed text must name its relay
  // host. Default base(). Use with a host override for an https address.
  void set_public_base(const std::string& base);

  // The relay's clock minus the process clock; a request outside 300 s is refused as clock_skew.
  void set_clock_offset(double seconds);
  void script(const std::string& path, RelayScript answer);
  // Refresh answers rotate the refresh token and/or the binding (the old ones stop working).
  void set_rotation(bool refresh_token, bool binding);
  void set_access_lifetime(long long seconds);

  // A link as if redeemed earlier for the device key `dpk`.
  RelayLink add_link(const std::string& dpk);
  // Forgets every link (their refresh answers become relink_required).
  void revoke_all();
  // The hand-off value for an attempt that `begin` registered (browser consent).
  std::string issue_handoff(const std::string& rid, const std::string& via = "consent",
                            const std::string& seller = "A2SELLER0001");
  // Whether `refresh_token` still works.
  bool live(const std::string& refresh_token) const;

  // While paused, requests are counted and judged but their answers are held back; unpausing
  // sends them.
  void pause(bool on);

  // The browser side of a link. GET /oauth/start?t= keeps the attempt and a new browser key k in
  // a cookie and answers a form that posts rid and k to the loopback arm; GET /oauth/go?s= checks
  // the arm signature over rid and k of that cookie against the attempt's device key, stands for
  // the seller's consent, and answers a form that posts rid and a new hand-off value to the
  // loopback return. Refusals are pages with status 400 or 403.
  // Where those forms post, instead of http://127.0.0.1:{port told in begin} (tests listen on an
  // ephemeral port).
  void set_loopback_base(const std::string& base);
  // The seller and the way of authorising that the next consents give.
  void set_consent(const std::string& seller, const std::string& via = "consent");
  // /oauth/go requests refused for a missing cookie or a wrong signature.
  int go_refusals() const;

  int calls(const std::string& path) const;
  std::vector<RelaySeen> seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
