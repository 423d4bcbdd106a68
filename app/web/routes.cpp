#include "app/web/routes.hpp"

#include "app/web/api.hpp"

namespace web {

void register_api_routes(Api& api) {
  // One line per family, in the order of the route index: dashboard and product views, cost
  // master, product groups, accounting, accounting software exports, ingest runs, settings,
  // credentials, account link.
  (void)api;
}

void register_loopback_routes(Api& api) {
  // The loopback receiver registers its three paths here through api.loopback().
  (void)api;
}

}  // namespace web
