// The product sheet and the monthly view: GET /api/daily (one group day by day with its month
// totals, sale names, day marks, freshness and stock), GET /api/product_range (the group's first
// and last computed day) and GET /api/monthly (main sums per month over all groups).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}

namespace web {

class Api;

// The group's FBA stock column with the stored stock settings (its sales window ends the day
// before `today`, the local date unless given).
nlohmann::ordered_json _stock_for(SQLite::Database& con, std::int64_t product_id,
                                  std::optional<std::chrono::year_month_day> today = std::nullopt);
// The group's own-stock column; null when `show` is "fba".
nlohmann::ordered_json _own_stock_for(SQLite::Database& con, std::int64_t product_id, std::string_view show);

void register_sheet_routes(Api& api);

}  // namespace web
