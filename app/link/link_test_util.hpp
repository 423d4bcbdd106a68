// Shared set-up of the account-link tests: a fresh profile on the virtual clock, the fake relay
// with its browser pages, the fake SP-API behind the development host override, a stand-in for
// the loopback routes, a scripted browser, and a LinkFlow whose parts record what they were asked.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/config.hpp"
#include "app/link/devicekey.hpp"
#include "app/core/http_client.hpp"
#include "app/link/linkflow.hpp"
#include "app/link/relay.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/clock.hpp"
#include "tests/fakes/fake_browser.hpp"
#include "tests/fakes/fake_loopback.hpp"
#include "tests/fakes/fake_relay.hpp"
#include "tests/fakes/fake_spapi.hpp"

namespace linktest {

namespace fs = std::filesystem;

// A door that test threads wait at until it opens.
class Gate {
 public:
  // Closing needs no notification, since it makes neither of the waited-for conditions true.
  void close() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    // The notice comes after the lock is dropped, so the woken threads do not run straight into
    // it.
    cv_.notify_all();
  }
  // Counts the caller as waiting and notifies before blocking, which is what wakes until_waiting.
  // Both kinds of waiter share cv_, hence notify_all. At an open door the predicate holds at once
  // and the call passes through.
  void wait() {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [this] { return open_; });
    --waiting_;
  }
  // Blocks until someone waits at the closed door.
  void until_waiting() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// What the flow asked of its token functions, written by the recorders in make_flow and read as a
// copy through tokens(). `relink` goes the other way: a test sets it and relink_known answers it.
struct TokenCalls {
  int forgotten = 0;
  // An entry is absent when the flow named no kind, as reset_unreadable does; unlink and a saved
  // link name "sp".
  std::vector<std::optional<std::string>> invalidated;
  std::vector<std::string> remembered;  // "{refresh} {access} {expires_in}"
  bool relink = false;
};

class LinkHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's full name keep the roots of test processes running side by
    // side apart; remove_all clears what an earlier run under the same name left.
    root = fs::temp_directory_path() /
           ("link_test_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(root);
    ::setenv("SORIMO_DATA_ROOT", root.c_str(), 1);
    ::unsetenv("PELKARO_FAKE_KEYCHAIN");
    ::unsetenv("PELKARO_SP_AUTH");
    ::unsetenv("PELKARO_RELAY_URL");
    core::use_paths(core::AppPaths("main", root));
    make_flow();
  }

  void TearDown() override {
    redeem_gate.open();  // a test that failed at a closed door must not leave its redeem waiting
    // Ends the redeem threads before the profile they write to is removed.
    drop_flow();
    fs::remove_all(root);
  }

  // The order matters: wait_idle lets running redeems finish, the join waits for their threads to
  // return, then the loopback goes before the flow it was built on. Before the first make_flow
  // there is nothing to drop and the call does nothing.
  void drop_flow() {
    if (flow) flow->wait_idle();
    join_threads();
    loopback.reset();
    flow.reset();
  }

  // Swaps the list out under the lock and joins without it, because the threads take mu in the
  // recorders and could not finish while it is held here.
  void join_threads() {
    std::vector<std::thread> ts;
    {
      std::lock_guard l(mu);
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
  }

  // The parts of the flow under test; `adjust` may replace any of them.
  void make_flow(const std::function<void(linking::LinkParts&)>& adjust = {}) {
    // A second call acts like a restart of the program: what the old flow held in memory is gone,
    // while the files under root stay.
    drop_flow();
    linking::LinkParts p;
    p.client = [this](const linking::DeviceKey& key) {
      linking::RelayOptions o;
      o.base = relay.base();
      o.transport = [this](const std::string& url, const std::string& body, int timeout) {
        // A closed redeem_gate holds a redeem in flight while the test acts. redeem_fails is read
        // after the gate, so it can still be set while the redeem waits there.
        if (url.ends_with("/oauth/redeem")) {
          redeem_gate.wait();
          if (redeem_fails) throw core::NetError("no answer");
        }
        if (begin_fails && url.ends_with("/oauth/begin")) throw core::NetError("no answer");
        return linking::default_relay_transport(url, body, timeout);
      };
      return std::make_unique<linking::RelayClient>(key, o);
    };
    p.opener = [this](const std::string& url) {
      std::lock_guard l(mu);
      opened.push_back(url);
      return true;
    };
    // Records the wait, then spends it on the virtual clock, so a redeem's deadline moves on
    // without real waiting.
    p.sleep = [this](double s) {
      {
        std::lock_guard l(mu);
        slept.push_back(s);
      }
      clock.sleep_for(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(s)));
    };
    // Threads are kept joinable, so that join_threads can wait for their end.
    p.spawn = [this](std::function<void()> fn) {
      std::lock_guard l(mu);
      threads.emplace_back(std::move(fn));
    };
    p.log = [this](const std::string& line) {
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard l(mu);
        logs.push_back(line);
        // The hook is copied under the lock and called without it, so it may itself use log_lines
        // or other readers that take mu.
        hook = on_log;
      }
      if (hook) hook(line);
    };
    p.tokens.relink_known = [this](linking::SecretStore&) {
      std::lock_guard l(mu);
      return token_calls.relink;
    };
    p.tokens.forget_sp_tokens = [this](linking::SecretStore&) {
      std::lock_guard l(mu);
      ++token_calls.forgotten;
    };
    p.tokens.invalidate = [this](std::optional<std::string> kind) {
      std::lock_guard l(mu);
      token_calls.invalidated.push_back(kind);
    };
    p.tokens.remember_sp_token = [this](linking::SecretStore&, const std::string& rt, const std::string& at, long long e) {
      std::lock_guard l(mu);
      token_calls.remembered.push_back(rt + " " + at + " " + std::to_string(e));
    };
    // Comes after all defaults are set, so a test can wrap or replace a recorder.
    if (adjust) adjust(p);
    flow = std::make_unique<linking::LinkFlow>(std::move(p));
    flow->add_on_linked([this] {
      std::lock_guard l(mu);
      ++hooks_run;
    });
    // Built on the new flow, so the relay has to be told the new base after each rebuild.
    loopback = std::make_unique<fakes::FakeLoopback>(*flow);
    relay.set_loopback_base(loopback->base());
  }

  std::unique_ptr<linking::SecretStore> store() { return std::make_unique<linking::SecretStore>(core::paths().secrets()); }
  // Answers empty both for a missing key and for one stored empty; has() tells them apart.
  std::string value(const std::string& key) { return store()->get(key).value_or(""); }
  bool has(const std::string& key) { return store()->get(key).has_value(); }

  // The attempt recorded last.
  linking::PendingRecord attempt() {
    auto all = flow->pending().all();
    if (all.empty()) throw std::runtime_error("no attempt on record");
    return all.back();
  }

  // start without opening a browser; answers the start address.
  std::string begin_link(const std::string& purpose = "link") {
    // With open_browser false the address comes back in "url"; otherwise that field is null.
    auto out = flow->start(purpose, false, 8765);
    return out["url"].get<std::string>();
  }

  // start, then the scripted browser from the opened start page to the done page.
  std::vector<fakes::BrowserStep> link_in_browser(const std::string& purpose = "link") {
    flow->start(purpose, true, 8765);
    std::string url;
    {
      std::lock_guard l(mu);
      url = opened.back();
    }
    return browser.open(url);
  }

  // Stores a link as if made earlier.
  void store_link(const std::string& seller, std::optional<std::string> name) {
    linking::SecretChanges c{{"OAUTH_REFRESH_TOKEN", "Atzr|old-token"},
                          {"OAUTH_BINDING", "bnd-old"},
                          {"OAUTH_SELLER_ID", seller},
                          {"OAUTH_LINKED_AT", "2026-01-01T00:00:00+00:00"}};
    // Without a name the key is left as it was, not removed.
    if (name) c.emplace_back("OAUTH_STORE_NAME", *name);
    store()->update(c);
  }

  std::vector<std::string> log_lines() {
    std::lock_guard l(mu);
    return logs;
  }
  std::vector<double> sleeps() {
    std::lock_guard l(mu);
    return slept;
  }
  void clear_sleeps() {
    std::lock_guard l(mu);
    slept.clear();
  }
  TokenCalls tokens() {
    std::lock_guard l(mu);
    return token_calls;
  }
  int hooks() {
    std::lock_guard l(mu);
    return hooks_run;
  }

  // Members are built in this order: the clock is installed before the fakes are made. They are
  // destroyed in reverse, so the flow goes before the fakes it talks to.
  platform::FakeClock clock;
  platform::ScopedClock scoped{&clock};
  fs::path root;
  fakes::FakeRelay relay;
  fakes::FakeSpApi spapi;
  // Needs the port of spapi, which must therefore be declared above it.
  core::ScopedHostOverride sp_host{"sellingpartnerapi-fe.amazon.com", spapi.port()};
  fakes::FakeBrowser browser;
  Gate redeem_gate;
  std::atomic<bool> redeem_fails{false};
  std::atomic<bool> begin_fails{false};

  // Guards the recorders below, which redeem threads write while the test reads.
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::string> logs;
  std::vector<double> slept;
  std::vector<std::thread> threads;
  std::function<void(const std::string&)> on_log;
  TokenCalls token_calls;
  int hooks_run = 0;

  std::unique_ptr<linking::LinkFlow> flow;
  std::unique_ptr<fakes::FakeLoopback> loopback;
};

}  // namespace linktest
