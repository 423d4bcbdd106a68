// A stand-in for the application's loopback hand-off routes in tests of the link flow: it hands
// the browser's arm and return posts and the done page to a LinkFlow and answers plain pages
// titled by the flow's answer, on an ephemeral port of 127.0.0.1 (no checks of its own).
#pragma once

#include <memory>
#include <string>

namespace linking {
class LinkFlow;
}

namespace fakes {

class FakeLoopback {
 public:
  explicit FakeLoopback(linking::LinkFlow& flow);
  ~FakeLoopback();
  FakeLoopback(const FakeLoopback&) = delete;
  FakeLoopback& operator=(const FakeLoopback&) = delete;

  std::string base() const;  // "http://127.0.0.1:{port}"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
