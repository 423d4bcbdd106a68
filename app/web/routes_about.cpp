/*
 * Registers one GET route whose answer joins constants of the build with the current profile's
 * name and folder, looked up on each request without opening a database here.
 */
#include "app/web/routes_about.hpp"

#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/config.hpp"
#include "app/web/api.hpp"

namespace web {

namespace {

Json about(Call& c) {
  c.check();
  const core::AppPaths& p = core::paths();
  return Json{{"version", std::string(core::APP_VERSION)},
              {"edition", core::IS_RELEASE ? "販売版" : "開発版"},
              {"profile", p.profile()},
              {"folder", core::path_text(p.profile_dir())}};
}

}  // namespace

void register_about_routes(Api& api) { api.get("/api/about", about); }

}  // namespace web
