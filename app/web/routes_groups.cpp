#include "app/web/routes_groups.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <iostream>

#include "app/core/text.hpp"
#include "app/profit/groups.hpp"
#include "app/store/settings.hpp"
#include "app/web/api.hpp"
#include "app/web/line_memo.hpp"
#include "app/web/list_window.hpp"

namespace web {

namespace groups = profit::groups;

namespace {

void quiet(const std::string&) {}
// A regrouping's recompute says what it recomputes, month by month, in the application log.
void regroup_log(const std::string& line) { std::cout << line << std::endl; }

// Runs `fn`; a uniqueness conflict in the database (the same request arriving twice while the
// first is being applied) becomes the refusal the seller can act on.
template <class F>
Json once(F&& fn) {
  try {
    return fn();
  } catch (const SQLite::Exception& e) {
    const int ext = e.getExtendedErrorCode();
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY)
      throw core::UserError(std::string(groups::DOUBLE_SUBMIT));
    throw;
  }
}

// A flag as the page may send it: true, a number other than 0, or a text other than "", "0",
// "false"; anything else is false.
bool truthy(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    return !s.empty() && s != "0" && s != "false";
  }
  return !it->empty();
}

// The proposal window: 7 when absent, the whole history for 0, else held within 1 to 90.
std::optional<int> window(std::optional<long long> days) {
  const long long d = days.value_or(7);
  if (d == 0) return std::nullopt;
  return static_cast<int>(std::clamp<long long>(d, 1, 90));
}

// A group is found by its name or by any of its SKUs and their product names.
std::string group_text(const Json& g) {
  std::string t = g["name"].get<std::string>();
  for (const Json& s : g["skus"]) {
    t += "\n" + s.value("seller_sku", std::string());
    if (auto n = s.find("item_name"); n != s.end() && n->is_string()) t += "\n" + n->get<std::string>();
  }
  return t;
}

Json groups_get(Call& c) {
  const auto win = read_window(c.http(), {"name", "product_id", "status"});
  c.check();
  auto con = db();
  // One snapshot for the whole answer and the remembered line sums it reads.
  SQLite::Transaction snapshot(con);
  Json out = groups::overview(con, line_facts_now(con).get());
  snapshot.commit();
  if (win) apply_window(out, "groups", *win, group_text);
  return out;
}

Json groups_name_used(Call& c) {
  const std::string name = c.query<std::string>("name");
  c.check();
  auto con = db();
  return Json{{"same", groups::same_name(con, core::trim_space(name))}};
}

Json groups_assign(Call& c) {
  Fields body = c.body();
  const auto skus = body.get<std::vector<std::string>>("skus");
  const auto target = body.opt<long long>("product_id");
  const auto name = body.opt<std::string>("name");
  c.check();
  auto con = db();
  return once([&] {
    return groups::assign(con, skus, target ? std::optional<std::int64_t>(*target) : std::nullopt, name, regroup_log);
  });
}

Json groups_unassign(Call& c) {
  Fields body = c.body();
  const auto skus = body.get<std::vector<std::string>>("skus");
  c.check();
  auto con = db();
  return groups::unassign(con, skus, regroup_log);
}

Json groups_rename(Call& c) {
  Fields body = c.body();
  const auto id = body.get<long long>("product_id");
  const auto name = body.get<std::string>("name");
  c.check();
  auto con = db();
  return groups::rename(con, id, name);
}

Json groups_delete(Call& c) {
  Fields body = c.body();
  const auto id = body.get<long long>("product_id");
  c.check();
  auto con = db();
  return groups::drop_group(con, id, quiet);
}

Json groups_status(Call& c) {
  Fields body = c.body_or_empty();
  const auto id = body.get<long long>("product_id", 0);
  const bool active = truthy(body.json(), "active");
  c.check();
  auto con = db();
  return groups::set_status(con, id, active);
}

Json groups_retire(Call& c) {
  Fields body = c.body();
  const auto skus = body.get<std::vector<std::string>>("skus");
  c.check();
  _no_ingest_now();
  if (skus.empty())
    return Json{{"retired", 0}, {"groups", Json::array()}, {"recomputed", 0}, {"message", "SKUが選ばれていません"}};
  auto con = db();
  return once([&] { return groups::retire(con, skus, regroup_log); });
}

Json groups_newcomers(Call& c) {
  const auto days = c.query_opt<long long>("days");
  c.check();
  auto con = db();
  SQLite::Transaction snapshot(con);
  Json out = groups::newcomers(con, window(days), line_facts_now(con).get());
  out["ask_on_start"] = store::setting(con, "group_ask_on_start", "1") == "1";
  snapshot.commit();
  return out;
}

Json groups_newcomers_apply(Call& c) {
  Fields body = c.body_or_empty();
  const bool skip = truthy(body.json(), "skip");
  const auto skus = body.opt<std::vector<std::string>>("skus");
  const auto it = body.json().find("days");
  std::optional<long long> days_given = 7;
  if (it != body.json().end()) days_given = it->is_null() ? 0 : body.get<long long>("days", 7);
  c.check();
  if (skip) return Json{{"moved", 0}, {"message", "あとで対応します"}};
  _no_ingest_now();
  if (skus && skus->empty()) return Json{{"moved", 0}, {"message", "選ばれたものがありません"}};
  auto con = db();
  return once([&] { return groups::apply_chosen(con, window(days_given), skus, regroup_log); });
}

}  // namespace

void register_groups_routes(Api& api) {
  api.get("/api/groups", groups_get);
  api.get("/api/groups/name_used", groups_name_used);
  api.post("/api/groups/assign", groups_assign);
  api.post("/api/groups/unassign", groups_unassign);
  api.post("/api/groups/rename", groups_rename);
  api.post("/api/groups/delete", groups_delete);
  api.post("/api/groups/status", groups_status);
  api.post("/api/groups/retire", groups_retire);
  api.get("/api/groups/newcomers", groups_newcomers);
  api.post("/api/groups/newcomers/apply", groups_newcomers_apply);
}

}  // namespace web
