/*
 * Serves the first-run guide: a GET returns the current view, and a POST applies one action and
 * returns the view built afterwards, so both answer in the same shape. The view is rebuilt from
 * the stored plan and record on each call, and building it can itself finish the guide. POST tests
 * its members in the order excel, ads, finish, start and acts on the first match alone.
 */
#include "app/web/routes_setup.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "app/link/secrets.hpp"
#include "app/notices/setup.hpp"
#include "app/store/plan.hpp"
#include "app/web/api.hpp"
#include "app/web/routes_credentials.hpp"
#include "app/web/routes_ingest.hpp"

namespace web {

namespace setup = notices::setup;

namespace {

inline constexpr std::string_view BAD_POST = "excel・ads・start・finish のどれかを指定してください";

// A non-string answer becomes its JSON text, so 1 arrives as "1" and is refused like any wrong
// word.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool is_true(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

Json setup_get(Call& c) {
  c.check();
  auto con = db();
  return _setup_view(con);
}

Json setup_post(Call& c) {
  Fields fields = c.body();
  c.check();
  const Json& body = fields.json();
  auto con = db();
  const store::Plan plan = store::load(con);
  if (body.contains("excel")) {
    setup::ensure(con, plan);
    setup::answer_excel(con, text_of(body["excel"]));
    return _setup_view(con);
  }
  if (body.contains("ads")) {
    setup::ensure(con, plan);
    setup::answer_ads(con, text_of(body["ads"]));
    return _setup_view(con);
  }
  if (is_true(body, "finish")) {
    setup::ensure(con, plan);
    setup::finish(con);
    return _setup_view(con);
  }
  if (is_true(body, "start")) {
    Json before = _setup_view(con);
    // Three outcomes: null when the guide or its ingest step is already done, false when an ingest
    // is running, true once one has been started.
    Json started = nullptr;
    if (!before.value("done", false) && before["ingest"]["state"] != "done") {
      if (_ingest_busy()) {
        started = false;
      } else {
        setup::prepare_first(con, plan);
        _start_ingest(std::nullopt, std::nullopt, false);  // its refusals answer for themselves
        started = true;
      }
    }
    Json out = _setup_view(con);
    out["started"] = started;
    return out;
  }
  throw core::UserError(std::string(BAD_POST));
}

}  // namespace

Json _setup_view(SQLite::Database& con) {
  setup::Env env;
  env.plan = store::load(con);
  const Json rec = setup::ensure(con, env.plan);
  // A record that isn't active ends here, before any credentials are read.
  if (rec.value("status", "") != "active") return Json{{"done", true}};
  try {
    env.missing = linking::missing_keys(nullptr, store::api_groups(env.plan));
  } catch (const std::exception&) {
    // If the keys can't be read, the mark takes the list's place and the guide still answers.
    env.missing = {std::string(linking::UNREADABLE_MARK)};
  }
  env.mode = _auth_mode();
  env.running = _ingest_busy();
  return setup::finish_if_done(con, setup::view(rec, setup::facts(con), env));
}

void register_setup_routes(Api& api) {
  api.get("/api/setup", setup_get);
  api.post("/api/setup", setup_post);
}

}  // namespace web
