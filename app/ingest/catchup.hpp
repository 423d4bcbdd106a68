// Catch-up planning of the advertising report kinds: which days one run fetches for each kind, and
// after the fetch the kind's mark in fetch_state, the last day up to which it was fetched without a
// gap. Amazon keeps report data for a limited number of days (the retention of the kind), so a
// computer left unused for weeks fetches from the day after its mark, and days that passed
// retention are logged as lost.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "app/core/config.hpp"
#include "app/ingest/ads.hpp"
#include "app/ingest/ads_brand.hpp"
#include "app/ingest/ads_client.hpp"
#include "app/ingest/ads_product.hpp"
#include "app/ingest/fetch_records.hpp"

namespace ingest::catchup {

using Day = ads_client::Day;

// One report kind: its fetch_state key, label, retention days, step key and window days. The
// numbers are the fetchers' own constants.
struct KindKey {
  std::string_view key;
  std::string_view label;
  int retention;
  std::string_view step;
  int window_days;
};

inline constexpr KindKey KEYS[] = {
    {MARK_ADS_SP, "スポンサープロダクト", ads_product::MAX_LOOKBACK, "ads_product", ads_product::MAX_DAYS},
    {MARK_ADS_SB, "スポンサーブランド", ads_brand::KINDS[0].lookback, "ads_brand", ads_brand::MAX_DAYS},
    {MARK_ADS_SD, "スポンサーディスプレイ", ads_brand::KINDS[1].lookback, "ads_brand", ads_brand::MAX_DAYS},
    {MARK_ADS_CAMP, "キャンペーン単位", ads::MAX_LOOKBACK, "ads", ads::MAX_DAYS},
};

// The brand step's kind codes and their keys.
inline constexpr std::pair<std::string_view, std::string_view> BRAND_KEYS[] = {{"SB", MARK_ADS_SB}, {"SD", MARK_ADS_SD}};

// Days an ordinary run fetches again.
inline constexpr int MIN_DAYS = 31;

// The entry of `key`; throws std::invalid_argument for an unknown key.
const KindKey& kind(std::string_view key);
// LABEL and RETENTION of a key.
inline std::string_view LABEL(std::string_view key) { return kind(key).label; }
inline int RETENTION(std::string_view key) { return kind(key).retention; }
// The (key, window days) of a step key, in table order; throws for an unknown step.
std::vector<std::pair<std::string_view, int>> step_keys(std::string_view step);

// The oldest day still retrievable: today minus (retention - 1) days.
Day edge(std::string_view key, Day today);
// The mark; absent when there is no row, an empty value or one whose first ten characters are no day.
std::optional<Day> last(SQLite::Database& con, std::string_view key);

struct Plan {
  Day start;
  Day end;
  std::string reason;  // short Japanese reason for the log
};
// The range one run fetches; `days` (given and not 0) fetches that many days back from yesterday.
Plan plan(SQLite::Database& con, std::string_view key, Day today, std::optional<int> days = std::nullopt);

// Moves the mark after a fetch of start..end whose failed windows began on `failed_starts` (texts
// whose first ten characters are the day); never backwards. Answers the mark now in force.
std::optional<Day> advance(SQLite::Database& con, std::string_view key, Day start, Day end,
                           const std::vector<std::string>& failed_starts, Day retention_edge, const core::LogFn& log);

// Number of report windows of start..end (0 when start is after end).
int chunks(Day start, Day end, int max_days);

// Reports the step ("ads_product", "ads_brand", "ads") creates in this run; throws for an unknown step.
int report_count(SQLite::Database& con, std::string_view step, Day today, std::optional<int> days = std::nullopt);

}  // namespace ingest::catchup
