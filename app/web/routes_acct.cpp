#include "app/web/routes_acct.hpp"

#include <algorithm>

#include "app/store/settings.hpp"
#include "app/ingest/acct_rollup.hpp"
#include "app/web/api.hpp"

namespace web {

namespace {

Json date_rule(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  auto it = j.find("rule");
  std::string rule = it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  if (std::find(ingest::DATE_RULES.begin(), ingest::DATE_RULES.end(), rule) == ingest::DATE_RULES.end())
    throw core::UserError(std::string(DATE_RULE_REFUSED));
  _no_ingest_now();
  auto con = db();
  store::set_setting(con, ingest::DATE_RULE_KEY, rule);
  const auto r = ingest::rollup_missing(con, {}, /*all=*/true);
  return Json{{"rule", rule}, {"settlements", r.settlements}, {"rows", r.rows}};
}

}  // namespace

void register_acct_routes(Api& api) { api.post("/api/acct/date_rule", date_rule); }

}  // namespace web
