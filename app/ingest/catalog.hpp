// Catalog items: the parent ASIN and variation theme (for the group proposals) and the name,
// brand, size and one small image of every ASIN the seller sold or advertised, from the Catalog
// Items API into `catalog_item`. ASINs the catalog answers without are recorded as not found.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/config.hpp"
#include "app/core/http_client.hpp"

namespace SQLite {
class Database;
}
namespace platform {
class Clock;
}

namespace ingest::catalog {

inline constexpr int BATCH = 20;
inline constexpr double PAUSE = 2.0;  // s between requests
inline constexpr double RETRY_WAIT = 20.0;
inline constexpr int STALE_DAYS = 30;
inline constexpr const char* INCLUDE = "relationships,summaries,images";
inline constexpr std::chrono::seconds TIMEOUT{60};

struct Item {
  std::string asin;
  std::optional<std::string> parent_asin, variation_theme, item_name, brand, size, image_url;
};

// The image address for lists: the smallest MAIN image at least 60 pixels high; absent if none.
std::optional<std::string> pick_image(const nlohmann::json& item);
// The row values of one returned item.
Item parse(const nlohmann::json& item);

// Sets every null SKU ASIN to the greatest ASIN of the SKU's order lines; answers how many.
int fill_sku_asin(SQLite::Database& con, const core::LogFn& log);
// The ASINs of orders and ads to ask: all of them, or those without a row fetched in 30 days.
std::vector<std::string> want_asins(SQLite::Database& con, bool refetch_all,
                                    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

struct Result {
  int asked = 0, found = 0, missing = 0, parents = 0;
};

// Asks the catalog 20 ASINs a request; rows are written after the last batch. `headers` is asked
// before every request; waits go through `clock` (the process clock when null).
Result ingest(SQLite::Database& con, const std::string& base, const core::HeaderProvider& headers,
              const std::string& marketplace, bool refetch_all, const core::LogFn& log,
              platform::Clock* clock = nullptr);

// Developer subcommand `catalog` (--all asks every ASIN again).
int main(const std::vector<std::string>& args);

}  // namespace ingest::catalog
