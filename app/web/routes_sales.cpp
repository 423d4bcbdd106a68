#include "app/web/routes_sales.hpp"

#include <cstdio>
#include <memory>

#include "app/link/secrets.hpp"
#include "app/link/tokens.hpp"
#include "app/store/plan.hpp"
#include "app/ingest/sales.hpp"
#include "app/platform/clock.hpp"
#include "app/core/text.hpp"
#include "app/core/timez.hpp"
#include "app/web/api.hpp"
#include "app/web/routes_credentials.hpp"
#include "app/web/sales_cache.hpp"

namespace web {

namespace {

namespace chr = std::chrono;

double epoch_seconds() {
  return chr::duration<double>(platform::clock().now_utc().time_since_epoch()).count();
}

// "%H:%M" of now in Japan time, whatever the machine's zone: the figure is of the Japanese day.
std::string jst_hhmm() {
  const auto jst = chr::floor<chr::minutes>(platform::clock().now_utc()) + core::JST;
  const chr::hh_mm_ss hm(jst - chr::floor<chr::days>(jst));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(hm.hours().count()), static_cast<int>(hm.minutes().count()));
  return buf;
}

// One fetch of the figures, never raising: unavailable without the API plan or the keys it needs.
Json fetch_figures() {
  try {
    const store::Plan plan = _plan();
    if (!store::uses_api(plan, "sp") || !_lack_blocking(plan).empty()) return Json{{"available", false}};
    auto store = std::make_shared<linking::SecretStore>();
    linking::TokenCache tokens(store);
    const std::string endpoint = store->endpoint("SP_API_ENDPOINT");
    const std::string marketplace = store->require("SP_API_MARKETPLACE_ID");
    ingest::TodaySales s = ingest::fetch_today(endpoint, tokens.sp_headers(), marketplace);
    return Json{{"available", true}, {"sales", s.sales}, {"orders", s.orders}, {"units", s.units},
                {"date", s.date},    {"at", jst_hhmm()}};
  } catch (const std::exception& e) {
    return Json{{"available", false}, {"error", core::first_chars(e.what(), SALES_ERROR_MAX)}};
  }
}

Json sales_today(Call& c) {
  const bool force = c.query<long long>("force", 0) != 0;
  c.check();
  // Held for the whole fetch: callers that arrive meanwhile get its answer from the cache.
  std::lock_guard lock(_SALES_LOCK());
  SalesCache& cache = _SALES_CACHE();
  if (!force && cache.at > 0 && !cache.data.is_null() && epoch_seconds() - cache.at < SALES_CACHE_SECONDS) {
    return cache.data;
  }
  Json answer = fetch_figures();
  cache.at = epoch_seconds();
  cache.data = answer;
  return answer;
}

}  // namespace

void register_sales_routes(Api& api) { api.get("/api/sales/today", sales_today); }

}  // namespace web
