#include "app/web/routes.hpp"

#include "app/web/api.hpp"
#include "app/web/routes_about.hpp"
#include "app/web/routes_acct.hpp"
#include "app/web/routes_costs.hpp"
#include "app/web/routes_credentials.hpp"
#include "app/web/routes_excel.hpp"
#include "app/web/routes_export.hpp"
#include "app/web/routes_groups.hpp"
#include "app/web/routes_health.hpp"
#include "app/web/routes_ingest.hpp"
#include "app/web/routes_link.hpp"
#include "app/web/routes_notices.hpp"
#include "app/web/routes_marks.hpp"
#include "app/web/routes_products.hpp"
#include "app/web/routes_sales.hpp"
#include "app/web/routes_sheet.hpp"
#include "app/web/routes_settings.hpp"
#include "app/web/routes_setup.hpp"
#include "app/web/routes_stock.hpp"
#include "app/web/routes_support.hpp"
#include "app/web/routes_summary.hpp"

namespace web {

void register_api_routes(Api& api) {
  // One line per family, in the order of the route index: dashboard and product views, cost
  // master, product groups, accounting, accounting software exports, ingest runs, settings,
  // credentials, account link.
  register_summary_routes(api);
  register_sales_routes(api);
  register_products_routes(api);
  register_sheet_routes(api);
  register_mark_routes(api);
  register_costs_routes(api);
  register_groups_routes(api);
  register_acct_routes(api);
  register_export_routes(api);
  register_stock_routes(api);
  register_excel_routes(api);
  register_ingest_routes(api);
  register_notices_routes(api);
  register_settings_routes(api);
  register_setup_routes(api);
  register_support_routes(api);
  register_health_routes(api);
  register_credential_routes(api);
  register_link_routes(api);
  register_about_routes(api);
}

void register_loopback_routes(Api& api) {
  // The loopback receiver registers its three paths here through api.loopback().
  loopback_receiver().register_routes(api);
}

}  // namespace web
