/*
 * Answers the health check, reads and saves the data-source plan, and opens a web address or a
 * data folder on the computer the server runs on. The health and plan answers are put together
 * from the database through connections that live only as long as the request. Saving a plan also
 * empties the sales cache, and that has to come after the save. The two opening routes test the
 * text first and reach the operating system last: refused input leaves as an exception, while a
 * launch that fails is answered here with status 500.
 */
#include "app/web/routes_health.hpp"

#include <filesystem>
#include <system_error>

#include <SQLiteCpp/Database.h>

#include "app/core/build_facts.hpp"
#include "app/core/config.hpp"
#include "app/core/osplat.hpp"
#include "app/core/text.hpp"
#include "app/ingest/intake.hpp"
#include "app/ingest/orders.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/metric_totals.hpp"
#include "app/shell/browser.hpp"
#include "app/shell/folder_open.hpp"
#include "app/store/plan.hpp"
#include "app/store/row_count.hpp"
#include "app/web/api.hpp"
#include "app/web/diagnose.hpp"
#include "app/web/routes_link.hpp"
#include "app/web/routes_notices.hpp"
#include "app/web/routes_settings.hpp"

namespace web {

namespace fs = std::filesystem;

namespace {

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json health(Call& c) {
  c.check();
  const core::AppPaths& p = core::paths();
  Json out = Json::object();
  // Declared outside the block because the count also decides, near the end, whether other
  // profiles are listed.
  long long orders = 0;
  {
    auto con = db();
    // Counted from the count kept beside the lines.
    orders = store::order_line_count(con);
    out["orders"] = orders;
    // Counted from the totals the driver keeps, not by reading millions of rows.
    out["metrics"] = profit::totals::computed_rows(con) + profit::totals::other_rows(con);
    // An aggregate without GROUP BY gives one row even for an empty table, so NULL is the only
    // special case.
    SQLite::Column ads = con.execAndGet("SELECT MAX(biz_date) FROM ads_product_daily");
    out["last_ads"] = ads.isNull() ? Json(nullptr) : Json(ads.getString());
    out["last_order"] = text_or_null(ingest::taken_upto(con));
  }
  {
    auto con = db();
    out["profit_from"] = text_or_null(profit::cost_start(con));
    out["plan"] = store::load(con).to_json();
    out["notice_on"] = _notice_on(con);
  }
  out["notice_available"] = _notice_available();
  out["version"] = std::string(core::APP_VERSION);
  out["release"] = core::IS_RELEASE;
  out["profile"] = p.profile();
  out["os"] = core::os_name();
  out["db"] = core::path_text(p.db());
  // With the error code a size that cannot be read becomes 0 instead of failing the whole health
  // answer.
  std::error_code ec;
  const auto size = fs::file_size(p.db(), ec);
  out["db_size"] = ec ? 0 : static_cast<long long>(size);
  if (orders == 0) {
    Json others = Json::array();
    for (const auto& [name, n] : profiles_with_orders(p.root(), p.db()))
      others.push_back(Json{{"profile", name}, {"orders", n}});
    out["others"] = std::move(others);
  }
  return out;
}

Json plan_get(Call& c) {
  c.check();
  auto con = db();
  Json groups = Json::array();
  for (auto g : store::GROUPS) groups.push_back(std::string(g));
  Json modes = Json::array();
  for (auto m : store::MODES) modes.push_back(std::string(m));
  return Json{{"plan", store::load(con).to_json()}, {"groups", groups}, {"modes", modes}};
}

// Takes the plan itself or an object carrying it under `plan`. The depth and member limits are
// tested on the raw text ahead of the parse, and a body over them is treated here like broken
// JSON.
Json plan_post(Call& c) {
  const std::string& raw = c.http().body;
  // A body that is JSON but no object is a plan of the wrong shape (400), not a malformed request.
  Json value = nesting_within(raw, BODY_MAX_DEPTH) && members_within(raw, BODY_MAX_MEMBERS, BODY_MAX_ELEMENTS)
                   ? Json::parse(raw, nullptr, false)
                   : Json(Json::value_t::discarded);
  // Reading the body the ordinary way lets `check` answer the fault: a cut-off `{"sp": ` ends as
  // 422.
  if (value.is_discarded()) {
    c.body();
    c.check();
  }
  if (value.is_object()) {
    // Copied out first, because the member lives inside the very value that is being replaced.
    if (auto it = value.find("plan"); it != value.end()) value = Json(*it);
  }
  auto con = db();
  // A refused plan leaves by exception here, so the cache is emptied only once a plan has been
  // stored.
  store::save(con, value);
  // The next read of today's sales follows the new plan.
  _drop_sales_cache();
  return Json(settings_answer(con));
}

Json open_external(Call& c) {
  Fields body = c.body_or_empty();
  c.check();
  const auto it = body.json().find("url");
  if (it == body.json().end() || !it->is_string() || !_external_ok(it->get_ref<const std::string&>()))
    throw core::UserError(std::string(EXTERNAL_REFUSED));
  const std::string url = it->get<std::string>();
  bool opened = false;
  try {
    opened = shell::browser().open(url);
  } catch (const std::exception& e) {
    c.status = 500;
    return Json{{"detail", std::string(OPEN_FAILED) + core::kind_of(e)}};
  }
  if (!opened) {
    c.status = 500;
    return Json{{"detail", std::string(BROWSER_FAILED)}};
  }
  return Json{{"opened", url}};
}

// The real, absolute form of `p`, whose last parts need not exist; absent when it cannot be made.
std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec || r.empty()) return std::nullopt;
  return r;
}

// Whether `p` is `root` or lies inside it, part by part (never by the text's prefix).
bool within(const fs::path& p, const fs::path& root) {
  // For root `/d/app` the root itself gives `.`, `/d/app/export` gives `export`, and
  // `/d/app-sibling` gives `../app-sibling`, which is refused. An empty result means no relative
  // form exists.
  const fs::path rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

Json open_folder(Call& c) {
  Fields body = c.body_or_empty();
  c.check();
  const auto it = body.json().find("path");
  // Judged on the text alone: a network path must never make this computer contact another.
  if (it == body.json().end() || !it->is_string()) throw core::UserError(std::string(PLACE_REFUSED));
  const std::string& text = it->get_ref<const std::string&>();
  if (!ingest::intake::is_local_path(text) || text.find('\0') != std::string::npos)
    throw core::UserError(std::string(PLACE_REFUSED));
  // Both sides are resolved before they are compared, so a link inside the root that leads out of
  // it is judged by its target.
  const auto root = resolved(core::paths().root());
  const auto place = resolved(core::u8path(text));
  if (!root || !place) throw core::UserError(std::string(PLACE_UNRESOLVED));
  if (!within(*place, *root)) throw core::UserError(std::string(PLACE_REFUSED));
  std::error_code ec;
  // Asked only after the containment test, so a place outside the root gets the same refusal
  // whether it exists or not.
  if (!fs::exists(*place, ec)) throw core::NotFound(std::string(FOLDER_MISSING));
  try {
    shell::open_in_file_browser(*place);
  } catch (const std::exception& e) {
    c.status = 500;
    return Json{{"detail", std::string(OPEN_FAILED) + e.what()}};
  }
  return Json{{"opened", core::path_text(*place)}};
}

}  // namespace

bool _external_ok(std::string_view url) {
  if (!url.starts_with(EXTERNAL_OK)) return false;
  // Counts code points, not bytes, so the limit is the same for Japanese text as for ASCII.
  std::size_t n = 0;
  for (const auto& cp : core::code_points(url)) {
    if (++n > EXTERNAL_MAX) return false;
    if (cp.cp < 32 || cp.cp == 127 || core::is_space(cp.cp)) return false;
  }
  return true;
}

void register_health_routes(Api& api) {
  api.get("/api/health", health);
  api.get("/api/plan", plan_get);
  api.post("/api/plan", plan_post);
  api.post("/api/open_external", open_external);
  api.post("/api/open_folder", open_folder);
}

}  // namespace web
