// The dashboard's product views: the groups as tabs the seller reorders, the 30-day sales
// ranking, the SKUs that belong to no group, and a group's sales broken down by ASIN and SKU. The
// breakdowns read order lines with exactly the exclusions of the metric driver, so the parts add
// up to the group's figures.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace web {

class Api;

inline constexpr std::string_view TAB_KEY = "product_tabs";  // the seller's tab order, a JSON list of group ids
// The system rows that hold at least one computed metric: only those are listed.
inline constexpr std::string_view SQL_LIVE_BUCKETS =
    "SELECT p.product_id FROM product p WHERE p.status = 'system' AND EXISTS "
    "(SELECT 1 FROM daily_metric d WHERE d.product_id = p.product_id AND d.source = 'computed')";
inline constexpr int PL_SALES_DAYS = 30;
inline constexpr std::size_t BREAKDOWN_TOP = 20;
inline constexpr std::array<std::string_view, 3> BREAKDOWN_METRICS{"units_sold", "orders", "gross_sales"};
inline constexpr std::string_view TABS_NOT_LIST = "tabs は配列で指定してください";
inline constexpr std::string_view PRODUCT_GONE = "その商品は見つかりませんでした";
// The order lines the metric driver counts, over `order_line o`.
inline constexpr std::string_view LINE_COUNTED =
    "o.order_status IS NOT NULL AND o.order_status <> 'Cancelled' "
    "AND NOT EXISTS (SELECT 1 FROM excluded_order e WHERE e.amazon_order_id = o.amazon_order_id)";

// {"tabs": ids}: the saved order reduced to `ids`, each once, in stored order; an unreadable
// setting reads as empty.
nlohmann::ordered_json _tab_state(SQLite::Database& con, const std::vector<std::int64_t>& ids);

// The order lines of a group: a join clause and a condition over `order_line o`, with the
// condition's arguments. For 9997 the SKUs without a `sku` row are first written into the
// connection's temporary table `_unreg`.
struct SkuScope {
  std::string join, where;
  std::vector<std::int64_t> args;
};
SkuScope _sku_scope(SQLite::Database& con, std::int64_t product_id);
// A 404 refusal (PRODUCT_GONE) when no group has this id.
void _require_product(SQLite::Database& con, std::int64_t product_id);

// GET /api/products, POST /api/product_tabs, GET /api/product_sales, GET /api/unmapped,
// GET /api/breakdown, GET /api/breakdown/daily. The daily breakdown answers
// {"product_id", "dfrom", "dto", "series": [{"key", "asin", "seller_sku", "item_name", "size",
// "image_url"}], "metrics": {metric: {"keys", "data": {key: {day: value}}, "rest": {day: value},
// "rest_count"}}, "top"}; a series key is "{asin}|{seller_sku}".
void register_products_routes(Api& api);

}  // namespace web
