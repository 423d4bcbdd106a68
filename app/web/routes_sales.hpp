// GET /api/sales/today: Amazon's flash figure of today's sales, kept for 60 seconds in the
// process-wide cache (sales_cache) unless the request forces a fetch.
#pragma once

namespace web {

class Api;

inline constexpr double SALES_CACHE_SECONDS = 60;
inline constexpr unsigned SALES_ERROR_MAX = 160;  // characters of an error text answered

void register_sales_routes(Api& api);

}  // namespace web
