// The link routes over real HTTP: the gate, the start body, the status view with the health
// facts, and the one refusal shape {error, message}.
#include "app/web/routes_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/web/routes_testing.hpp"
#include "app/web/sales_cache.hpp"

namespace {

using nlohmann::json;
using testing::ElementsAre;
using webtest::App;
using webtest::FakeLinkOps;
using sorimo_test::ScopedEnv;

const std::string DIRECT_TEXT = "このプロファイルは直接接続（開発用）です。連携は別のプロファイルで行ってください。";

struct Route {
  const char* method;
  const char* path;
};
constexpr Route ROUTES[] = {{"POST", "/api/link/start"},
                            {"GET", "/api/link/status"},
                            {"POST", "/api/link/cancel"},
                            {"POST", "/api/link/unlink"}};

// POST routes get an empty object as their body, which the start accepts with its defaults.
webtest::Answer call(App& app, const Route& r) {
  return std::string(r.method) == "GET" ? app.get(r.path) : app.post(r.path, "{}");
}

// The two gate conditions are tried on all four routes, one block each. The fake flow must have
// recorded no call at the end, which shows that the gate comes before any handler's work.
TEST(LinkRoutes, GateRefusesDirectProfilesAndFilePlansWithoutTouchingTheFlow) {
  App app;
  FakeLinkOps link;
  {
    ScopedEnv mode("PELKARO_SP_AUTH", "direct");
    for (const auto& r : ROUTES) {
      auto a = call(app, r);
      EXPECT_EQ(a.status, 409) << r.path;
      EXPECT_EQ(app.json_of(a), (json{{"error", "direct_profile"}, {"message", DIRECT_TEXT}})) << r.path;
    }
  }
  {
    ScopedEnv mode("PELKARO_SP_AUTH", "relay");
    // SP data from files closes the gate, even though the advertising data still comes by API.
    app.plan("file", "api");
    for (const auto& r : ROUTES) {
      auto a = call(app, r);
      EXPECT_EQ(a.status, 409) << r.path;
      EXPECT_EQ(app.json_of(a)["error"], "plan_not_api") << r.path;
      EXPECT_FALSE(app.json_of(a).contains("detail"));
    }
  }
  EXPECT_TRUE(link.calls().empty());
}

// An empty body and an empty object both mean the defaults, `link` with the browser opened. Wrong
// types, an unknown purpose and an explicit null are refused.
TEST(LinkRoutes, StartTakesPurposeAndOpenFromTheBody) {
  App app;
  FakeLinkOps link;
  ScopedEnv mode("PELKARO_SP_AUTH", "relay");
  link.answers("start", web::Json{{"ok", true}, {"state", "opened"}});
  const std::string port = std::to_string(app.port());
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty for a call of start
  } cases[] = {
      {"", 200, ""},
      {"{}", 200, ""},
      {R"({"purpose":"reauth","open":false})", 200, ""},
      {R"({"open":"false"})", 400, "bad_request"},
      {R"({"open":0})", 400, "bad_request"},
      {R"({"purpose":"relink"})", 400, "bad_request"},
      {R"({"purpose":null})", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    auto a = app.post("/api/link/start", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(app.json_of(a), (json{{"error", c.error}, {"message", "この操作は受け付けられません。"}})) << c.body;
    }
  }
  // The fake records purpose, browser flag and port. Three entries for seven requests show that
  // the four refused bodies never reached the flow, and the port is the one the server really
  // listens on.
  EXPECT_THAT(link.calls(), ElementsAre("start link 1 " + port, "start link 1 " + port, "start reauth 0 " + port));

  // A body that is not an object is the shell's malformed request.
  EXPECT_EQ(app.post("/api/link/start", "[1]").status, 422);
  EXPECT_EQ(app.post("/api/link/start", "{").status, 422);
}

// The fake raises errors with statuses other than the fallback 409, so 429 and 503 in the answers
// show that the error's own status is passed on.
TEST(LinkRoutes, RefusalsOfTheFlowKeepTheirCodeStatusAndMessage) {
  App app;
  FakeLinkOps link;
  ScopedEnv mode("PELKARO_SP_AUTH", "relay");
  link.fails("start", [] { throw core::LinkError("busy", "混み合っています。（ref R-12）", 429); });
  link.fails("cancel", [] { throw core::LinkError("secrets_busy", "認証情報のファイルが別の処理で使われています。", 503); });
  link.answers("unlink", web::Json{{"ok", true}, {"message", "連携を解除しました。"}});

  auto a = app.post("/api/link/start");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(app.json_of(a), (json{{"error", "busy"}, {"message", "混み合っています。（ref R-12）"}}));
  auto b = app.post("/api/link/cancel");
  EXPECT_EQ(b.status, 503);
  EXPECT_EQ(app.json_of(b)["error"], "secrets_busy");
  auto c = app.post("/api/link/unlink");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(app.json_of(c)["message"], "連携を解除しました。");
}

// A failure that is no refusal of the flow (such as a malformed development relay address at the
// start) still answers in the link routes' shape, never the shell's {detail}.
TEST(LinkRoutes, UnexpectedFailuresKeepTheLinkShape) {
  App app;
  FakeLinkOps link;
  ScopedEnv mode("PELKARO_SP_AUTH", "relay");
  for (const char* op : {"start", "status", "cancel", "unlink"})
    link.fails(op, [] { throw std::invalid_argument("relay address: no scheme"); });
  for (const auto& r : ROUTES) {
    SCOPED_TRACE(r.path);
    auto a = call(app, r);
    // The status route does not reach the general handler: _link_view catches the failure itself
    // and returns null. No credential file has been spoilt here, so the probe that follows settles
    // on `unreadable`.
    if (std::string(r.path) == "/api/link/status") {
      // The view that cannot be read has its own codes.
      EXPECT_EQ(app.json_of(a)["error"], "unreadable");
      continue;
    }
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(app.json_of(a),
              (json{{"error", "failed"}, {"message", "連携できませんでした。もう一度［Amazonと連携］を押してください。"}}));
  }
}

// A healthy linked account as the flow alone reports it, without the members the route adds.
// `relink` is false, so a true value in an answer must come from the health facts.
web::Json linked_view() {
  return web::Json{{"linked", true},        {"seller_tail", "0001"},
              {"store_name", "見本の店"}, {"marketplace", "日本"},
              {"linked_at", "2025-04-01T15:30:00+00:00"}, {"relink", false},
              {"link", nullptr}};
}

// Three stages share one profile: no health facts, then a due renewal with a failed authorisation,
// then the same facts for an account that is not linked.
TEST(LinkRoutes, StatusAddsHealthFactsDatesAndThePortCheck) {
  App app;
  FakeLinkOps link;
  ScopedEnv mode("PELKARO_SP_AUTH", "relay");
  link.answers("status", linked_view());

  auto a = app.get("/api/link/status");
  ASSERT_EQ(a.status, 200);
  // Members in order; linked_on is the Japan date of 15:30 UTC, the next calendar day.
  EXPECT_EQ(a.body,
            R"({"linked":true,"seller_tail":"0001","store_name":"見本の店","marketplace":"日本",)"
            R"("linked_at":"2025-04-01T15:30:00+00:00","relink":false,"link":null,"reauth":null,"reauth_due":false,)"
            R"("linked_on":"2025-04-02","port_ok":false,"port_msg":"このままでは連携できません。ぺるかろを一度閉じて、開き直してください。"})");

  // A port of the hand-off range; a due re-authorisation; an SP authorisation failure after the last save.
  web::set_bound_port(8770);
  // The due date is 365 days after this one, 2020-12-31 because 2020 is a leap year, and the
  // warning starts 35 days earlier, on 2020-11-26. Both are long past, so the renewal is due.
  app.set("sp_reauth_base_at", "2020-01-01T00:00:00+00:00");
  app.set("credentials_saved_at", "2025-04-01T15:30:00+00:00");
  // The failure of 1 May is later than the save of 1 April. The order of the two matters: it makes
  // the failure speak against the credentials now stored.
  app.set("sync_health", json{{"steps", {{"orders", {{"st", "error"}, {"at", "2025-05-01T00:00:00+00:00"}, {"cls", "auth_sp"}}}}}}.dump());
  json v = app.json_of(app.get("/api/link/status"));
  EXPECT_TRUE(v["port_ok"]);
  EXPECT_TRUE(v["port_msg"].is_null());
  EXPECT_EQ(v["reauth"], (json{{"base_on", "2020-01-01"}, {"due_on", "2020-12-31"}, {"warn_on", "2020-11-26"}}));
  EXPECT_TRUE(v["reauth_due"]);
  EXPECT_TRUE(v["relink"]);

  // Not linked: neither a due re-authorisation nor a relink is shown.
  web::Json unlinked = linked_view();
  // The settings from above are still in place, so only `linked` can turn the two flags off.
  unlinked["linked"] = false;
  unlinked["linked_at"] = nullptr;
  link.answers("status", unlinked);
  v = app.json_of(app.get("/api/link/status"));
  EXPECT_FALSE(v["reauth_due"]);
  EXPECT_FALSE(v["relink"]);
  EXPECT_TRUE(v["linked_on"].is_null());
}

TEST(LinkRoutes, StatusThatCannotBeReadTellsUnreadableFromBusy) {
  App app;
  FakeLinkOps link;
  ScopedEnv mode("PELKARO_SP_AUTH", "relay");
  // The flow fails, but the probe of the store finds no undecryptable file, so the answer is the
  // passing 503.
  link.fails("status", [] { throw core::SecretsBusy("busy"); });
  auto a = app.get("/api/link/status");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(app.json_of(a)["error"], "unreadable");

  // The file must really be spoilt. _secrets_unreadable opens a store of its own, so the fake's
  // exception alone would still be answered with 503.
  std::ofstream(core::paths().secrets()) << "not sealed at all";
  link.fails("status", [] { throw core::SecretsUnreadable("unreadable"); });
  auto b = app.get("/api/link/status");
  EXPECT_EQ(b.status, 409);
  EXPECT_EQ(app.json_of(b)["error"], "secrets_unreadable");
  EXPECT_THAT(app.json_of(b)["message"].get<std::string>(), testing::HasSubstr("［読めないファイルをよけて、やり直す］"));
}

TEST(LinkRoutes, DroppingTheSalesCacheForgetsFiguresAndTime) {
  {
    // The inner block gives the lock back before _drop_sales_cache takes it for itself.
    std::lock_guard l(web::_SALES_LOCK());
    web::_SALES_CACHE() = {1'700'000'000, web::Json{{"units", 3}}};
  }
  web::_drop_sales_cache();
  // Taken again because the cache may only be read under its lock.
  std::lock_guard l(web::_SALES_LOCK());
  EXPECT_EQ(web::_SALES_CACHE().at, 0);
  EXPECT_TRUE(web::_SALES_CACHE().data.is_null());
}

}  // namespace
