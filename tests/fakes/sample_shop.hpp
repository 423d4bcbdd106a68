// A generated shop: a seller's whole history written straight into a profile database in the shape
// the intake stores it (catalog, groups and SKUs, dated costs and prices, order lines, exclusions,
// advertising, promotion costs, fee estimates, stock, sale periods), so that the page, the tools and
// the benchmarks run on data of a real seller's size. The same seed gives the same shop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/config.hpp"

namespace SQLite {
class Database;
}

namespace fakes {

struct ShopSpec {
  int days = 90;             // history length, ending on `today`
  int groups = 12;           // product groups (besides the system rows)
  int skus = 40;             // seller SKUs, spread over the groups
  int lines_per_day = 60;    // order lines per day (about)
  std::uint64_t seed = 1;
  std::string today;         // last business day of the history ("YYYY-MM-DD"); empty: Japan's today
};

struct ShopStats {
  std::string first_day, last_day;
  std::size_t groups = 0, skus = 0, sku_rows = 0, cost_rows = 0, price_rows = 0;
  std::size_t order_lines = 0, excluded = 0, ad_rows = 0, promo_rows = 0, fee_rows = 0;
  std::size_t snapshot_rows = 0, own_stock_rows = 0, sale_periods = 0;
};

// The database a shop is generated into when no file is named: that of the profile the launcher
// opens (`profile` when not blank, else SORIMO_PROFILE, else "main"), made the process's profile
// (its folders made, SORIMO_PROFILE set). Raises UserError for an unusable profile name.
core::fs::path shop_db(const std::optional<std::string>& profile);

// The benchmark size: 3 years, 1 000 groups, 5 000 SKUs, about 1 000 000 order lines.
ShopSpec benchmark_shop();

// Writes the shop into `con` (a migrated profile database that holds no shop yet), one
// transaction per chunk of days. Raises core::UserError for a spec out of range
// (days 1-3660, groups 1-20000, skus >= groups and <= 200000, lines per day 0-100000).
ShopStats make_shop(SQLite::Database& con, const ShopSpec& spec, const core::LogFn& log = {});

}  // namespace fakes
