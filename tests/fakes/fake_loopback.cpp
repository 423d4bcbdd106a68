/*
 * Puts a LinkFlow behind three HTTP routes: arming, the return, and the page showing the outcome.
 * The handlers keep a reference to the flow, so it must outlive this object, whose destructor
 * stops the server.
 */
#include "tests/fakes/fake_loopback.hpp"

#include "app/shell/browser.hpp"
#include "app/link/linkflow.hpp"
#include "tests/fakes/fake_server.hpp"

namespace fakes {

namespace {

// The title is escaped here but `head` goes in as it is, so callers escape what they put there.
FakeResponse page(int status, const std::string& title, const std::string& head = {}) {
  FakeResponse r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = "<!doctype html><html lang=\"ja\"><head><meta charset=\"utf-8\">" + head + "<title>" + shell::html_escape(title) +
           "</title></head><body><h1>" + shell::html_escape(title) + "</h1></body></html>";
  return r;
}

}  // namespace

struct FakeLoopback::Impl {
  FakeServer server;
};

FakeLoopback::FakeLoopback(linking::LinkFlow& flow) : impl_(std::make_unique<Impl>()) {
  impl_->server.on("POST", "/oauth/arm", [&flow](const FakeRequest& req) {
    auto f = req.form();
    auto a = flow.arm(f["rid"], f["k"]);
    // The address is read only for "ok"; "done" still answers 200, any other kind 409.
    if (a.kind != "ok") return page(a.kind == "done" ? 200 : 409, a.kind);
    return page(200, "ok", "<meta http-equiv=\"refresh\" content=\"0;url=" + shell::html_escape(*a.address) + "\">");
  });
  impl_->server.on("POST", "/oauth/return", [&flow](const FakeRequest& req) {
    auto f = req.form();
    auto a = flow.accept_return(f["rid"], f["h"]);
    if (a.kind != "accepted") return page(409, a.kind);
    FakeResponse r;
    // 303 makes the browser fetch the outcome with GET, so a reload does not post the return
    // again.
    r.status = 303;
    r.headers.emplace_back("Location", "/oauth/return/done?o=" + *a.key);
    return r;
  });
  impl_->server.on("GET", "/oauth/return/done", [&flow](const FakeRequest& req) {
    auto f = req.form();
    return page(200, flow.outcome(f["o"]));
  });
}

FakeLoopback::~FakeLoopback() { impl_->server.stop(); }

std::string FakeLoopback::base() const { return impl_->server.url(); }

}  // namespace fakes
