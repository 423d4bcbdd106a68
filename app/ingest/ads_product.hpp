// Daily Sponsored Products results per advertised SKU (report spAdvertisedProduct) into
// ads_product_daily, the table of every advertising kind; its writer `store` serves the Sponsored
// Brands and Display intake and the file intake too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

#include "app/core/config.hpp"
#include "app/core/http_client.hpp"
#include "app/ingest/ads_client.hpp"

namespace ingest::ads_product {

using Day = ads_client::Day;

inline constexpr int MAX_DAYS = 31;
inline constexpr int MAX_LOOKBACK = 95;
inline constexpr std::string_view COLUMNS[] = {"date",   "advertisedSku", "advertisedAsin", "campaignId", "impressions",
                                               "clicks", "cost",          "purchases7d",    "sales7d"};

// One advertising record: day, kind ("SP", "SB", "SD"), SKU, ASIN, campaign id (empty texts when
// absent), the five measures and the attribution ("measured" or "unallocated").
struct AdRecord {
  std::string day;
  std::string kind;
  std::string sku;
  std::string asin;
  std::string campaign_id;
  long long impressions = 0;
  long long clicks = 0;
  double cost = 0;
  long long purchases = 0;
  double sales = 0;
  std::string attribution = "measured";
};

using Span = std::pair<std::string, std::string>;  // first and last day, "YYYY-MM-DD"

struct Result {
  long long stored = 0;
  std::vector<Span> failed;  // windows that could not be fetched
};

// One report per window of at most `max_days` from `start` to `end`: `create` posts its request
// (answering the report id or absent), the report is waited for and its rows handed to `take`,
// which answers the rows it stored. A window without a report is listed as failed; 5 s pass
// between windows.
Result each_window(const std::string& base, const core::HeaderProvider& headers, Day start, Day end, int max_days,
                   const std::function<std::optional<std::string>(Day, Day)>& create,
                   const std::function<long long(const nlohmann::json& rows)>& take, const core::LogFn& log);

// Posts the request of one window; the report id, or absent.
std::optional<std::string> create(const std::string& base, const core::HeaderProvider& headers, Day start, Day end,
                                  const core::LogFn& log);

// Fetches start..end (both included) window by window.
Result ingest(SQLite::Database& con, const std::string& base, const core::HeaderProvider& headers, Day start, Day end,
              const core::LogFn& log);

// Records with the same day, kind, SKU, ASIN and campaign merged (measures summed, attribution of
// the first), in the order each key first appears.
std::vector<AdRecord> sum_by_key(const std::vector<AdRecord>& recs);

// Stores records of any kind in one write block (one prepared statement); on a key that exists the
// measures are replaced and the attribution kept. Marks an old day that changed for recomputation.
// Answers the number of records.
long long store(SQLite::Database& con, const std::vector<AdRecord>& recs, const core::LogFn& log);

// Developer command line (`fetch ads_product`).
int cli(const std::vector<std::string>& args);

}  // namespace ingest::ads_product
