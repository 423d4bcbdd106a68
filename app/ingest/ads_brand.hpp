// Daily spend of Sponsored Brands (kept without product: one ad promotes several products) and
// Sponsored Display (per promoted SKU) into ads_product_daily. Every report is created before any
// is waited for, so that Amazon prepares them side by side.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "app/core/config.hpp"
#include "app/core/http_client.hpp"
#include "app/ingest/ads_client.hpp"
#include "app/ingest/ads_product.hpp"

namespace ingest::ads_brand {

using Day = ads_client::Day;
using ads_product::AdRecord;

inline constexpr int MAX_DAYS = 31;

inline constexpr std::string_view SB_COLUMNS[] = {"date",   "campaignId", "campaignName", "impressions",
                                                  "clicks", "cost",       "purchases",    "sales"};
inline constexpr std::string_view SD_COLUMNS[] = {"date",        "promotedSku", "promotedAsin", "campaignId", "impressions",
                                                  "clicks",      "cost",        "purchases",    "sales"};
inline constexpr std::string_view SB_GROUP[] = {"ads"};
inline constexpr std::string_view SD_GROUP[] = {"advertiser"};

struct Kind {
  std::string_view code;
  std::string_view label;
  std::string_view ad_product;
  std::string_view report_type;
  std::span<const std::string_view> group_by;
  int lookback;  // retention in days
  std::span<const std::string_view> columns;
  std::string_view sku_column;   // empty: none
  std::string_view asin_column;  // empty: none
  std::string_view attribution;
};

inline constexpr Kind KINDS[] = {
    {"SB", "スポンサーブランド", "SPONSORED_BRANDS", "sbAds", SB_GROUP, 60, SB_COLUMNS, "", "", "unallocated"},
    {"SD", "スポンサーディスプレイ", "SPONSORED_DISPLAY", "sdAdvertisedProduct", SD_GROUP, 65, SD_COLUMNS, "promotedSku",
     "promotedAsin", "measured"},
};

// The setting of the kind codes whose fetch ever completed without a failed window.
inline constexpr std::string_view KINDS_KEY = "ads_kinds_fetched";

using Spans = std::map<std::string, std::pair<Day, Day>>;

struct Result {
  long long stored = 0;
  std::vector<std::tuple<std::string, std::string, std::string>> failed;  // (kind code, first day, last day)
  std::vector<std::string> kinds;  // codes whose every window came through, SB before SD
};

const Kind& kind(std::string_view code);

std::optional<std::string> create(const std::string& base, const core::HeaderProvider& headers, const Kind& k,
                                  Day start, Day end, const core::LogFn& log);

// With `spans`: exactly the kinds named there, each over its range; without: both kinds over
// start..end. Each kind's range is limited to its retention counted from `today` (default: the
// local date).
Result ingest(SQLite::Database& con, const std::string& base, const core::HeaderProvider& headers,
              std::optional<Day> start, std::optional<Day> end, const core::LogFn& log,
              const std::optional<Spans>& spans = std::nullopt, std::optional<Day> today = std::nullopt);

// Deletes the file-imported SD rows (per campaign, without product) of the days and campaigns that
// `recs` delivers per product; answers how many it deleted.
long long drop_file_sd(SQLite::Database& con, const std::vector<AdRecord>& recs, const core::LogFn& log);

// Adds `codes` to ads_kinds_fetched (sorted, comma-joined, only growing) in one transaction.
void add_kinds_fetched(SQLite::Database& con, const std::vector<std::string>& codes);

int cli(const std::vector<std::string>& args);

}  // namespace ingest::ads_brand
