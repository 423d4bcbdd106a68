// Test support of the credential and link routes: the application's server on an ephemeral port
// of a temporary profile, settings and the plan written
// straight to the profile's database, and stand-in link operations that record their calls.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>

#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/store/plan.hpp"
#include "app/web/routes_link.hpp"
#include "app/web/server.hpp"
#include "app/web/testing.hpp"
#include "tests/support/test_env.hpp"

namespace webtest {

// The application's server with every route family, on a temporary profile "main".
class App {
 public:
  App() {
    web::ServerOptions o;
    o.static_dir = make_static(dir_.path() / "static");
    server_ = std::make_unique<web::Server>(o);
    port_ = server_->start(0);
  }
  ~App() { server_->stop(); }

  int port() const { return port_; }
  const TempProfile& profile() const { return profile_; }

  Answer get(const std::string& path) { return webtest::get(port_, path, token_header()); }
  Answer post(const std::string& path, const std::string& body = "") {
    return webtest::post(port_, path, body, token_header());
  }
  nlohmann::json json_of(const Answer& a) const {
    return nlohmann::json::parse(a.body, nullptr, /*allow_exceptions=*/false);
  }

  // A connection to the profile's database (migrations applied).
  SQLite::Database con() const { return store::open_db(std::nullopt, [](const std::string&) {}); }
  void set(const std::string& key, std::optional<std::string> value) {
    auto c = con();
    store::set_setting(c, key, value);
  }
  std::optional<std::string> setting(const std::string& key) {
    auto c = con();
    return store::setting(c, key);
  }
  void plan(const std::string& sp, const std::string& ads) {
    auto c = con();
    store::save(c, nlohmann::json{{"sp", sp}, {"ads", ads}});
  }

 private:
  TempProfile profile_;
  TempDir dir_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
};

// Link operations that answer as told and record every call ("start link 1 8770", "status", ...).
class FakeLinkOps {
 public:
  FakeLinkOps() {
    ops_.start = [this](const std::string& purpose, bool open, std::optional<int> port) {
      note("start " + purpose + " " + (open ? "1" : "0") + " " + (port ? std::to_string(*port) : "-"));
      return answer("start");
    };
    ops_.cancel = [this] {
      note("cancel");
      return answer("cancel");
    };
    ops_.unlink = [this] {
      note("unlink");
      return answer("unlink");
    };
    ops_.reset_unreadable = [this] {
      note("reset");
      return answer("reset");
    };
    ops_.status = [this] {
      note("status");
      return answer("status");
    };
    web::set_link_flow_for_tests(&ops_);
  }
  ~FakeLinkOps() { web::set_link_flow_for_tests(nullptr); }

  // The answer of an operation ("start", "cancel", "unlink", "reset", "status").
  void answers(const std::string& op, web::Json value) {
    std::lock_guard l(mu_);
    answers_[op] = std::move(value);
  }
  // The next calls of `op` throw what `thrower` throws.
  void fails(const std::string& op, std::function<void()> thrower) {
    std::lock_guard l(mu_);
    failures_[op] = std::move(thrower);
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  void note(const std::string& call) {
    std::lock_guard l(mu_);
    calls_.push_back(call);
  }
  web::Json answer(const std::string& op) {
    std::function<void()> fail;
    web::Json value;
    {
      std::lock_guard l(mu_);
      if (failures_.count(op)) fail = failures_[op];
      value = answers_.count(op) ? answers_[op] : web::Json{{"ok", true}};
    }
    if (fail) fail();
    return value;
  }

  std::mutex mu_;
  web::LinkOps ops_;
  std::vector<std::string> calls_;
  std::map<std::string, web::Json> answers_;
  std::map<std::string, std::function<void()>> failures_;
};

}  // namespace webtest
