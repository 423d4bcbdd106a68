// Daily Sponsored Products results per campaign (report spCampaigns) into ads_daily, labelled with
// the campaign's portfolio: the fallback ad source for days without per-product rows, linked to
// product groups through the portfolio name and portfolio_map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "app/core/config.hpp"
#include "app/core/http_client.hpp"
#include "app/ingest/ads_client.hpp"
#include "app/ingest/ads_product.hpp"

namespace ingest::ads {

using Day = ads_client::Day;

inline constexpr int MAX_DAYS = 31;
inline constexpr int MAX_LOOKBACK = 95;
inline constexpr std::string_view COLUMNS[] = {"date",   "campaignId", "campaignName", "impressions",
                                               "clicks", "cost",       "purchases7d",  "sales7d"};

// One campaign record: day, campaign id, portfolio id (absent when none), portfolio name (absent:
// not known), measures.
struct CampaignRecord {
  std::string day;
  std::string campaign_id;
  std::optional<std::string> portfolio_id;
  std::optional<std::string> portfolio_name;
  long long impressions = 0;
  long long clicks = 0;
  double cost = 0;
  long long purchases_7d = 0;
  double sales_7d = 0;
};

// A list as read: its entries, and whether every page came through.
struct IdMap {
  std::map<std::string, std::string> map;
  bool complete = true;
  int status = 0;  // the refusing answer's status when not complete
};

std::optional<std::string> create(const std::string& base, const core::HeaderProvider& headers, Day start, Day end,
                                  const core::LogFn& log);
// Campaign id -> portfolio id (empty when none), over every page.
IdMap campaign_portfolio(const std::string& base, const core::HeaderProvider& headers);
// Portfolio id -> name (empty when absent).
IdMap portfolio_names(const std::string& base, const core::HeaderProvider& headers);

ads_product::Result ingest(SQLite::Database& con, const std::string& base, const core::HeaderProvider& headers, Day start, Day end,
              const core::LogFn& log);

// Stores campaign records in one write block; on a day and campaign that exist the measures are
// replaced, and the portfolio labels too unless `keep_labels` (the lists could not be read).
long long store(SQLite::Database& con, const std::vector<CampaignRecord>& recs, const core::LogFn& log,
                bool keep_labels = false);

// Portfolio names of ads_daily that no portfolio_map pattern equals, at most `limit`, by name.
std::vector<std::string> unmapped_portfolios(SQLite::Database& con, int limit = 8);

int cli(const std::vector<std::string>& args);

}  // namespace ingest::ads
