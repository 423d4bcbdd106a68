// Recompute-from marks of the advertising stores: a day before the final computation's window
// whose stored figures change is recorded in fee_recalc_from (the earlier day wins).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "app/core/config.hpp"
#include "app/ingest/ads_client.hpp"

namespace ingest::ads_recalc {

inline constexpr int COMPUTE_DAYS = 30;

// (day, key values, values) of one incoming row.
struct Change {
  std::string day;
  std::vector<std::string> keys;
  std::vector<double> values;
};

// Marks `day` when it lies before today - COMPUTE_DAYS; answers whether it marked.
bool mark_if_old(SQLite::Database& con, std::string_view day, const core::LogFn& log, std::string_view what,
                 ads_client::Day today);

// The first day before the window whose stored values (of `table`, keyed by `keys`) differ from
// the incoming ones or that gains a key, marked; absent when none. Names come from the callers'
// constants only.
std::optional<std::string> mark_changed(SQLite::Database& con, std::string_view table,
                                        const std::vector<std::string_view>& keys,
                                        const std::vector<std::string_view>& values, const std::vector<Change>& recs,
                                        const core::LogFn& log, std::string_view what, ads_client::Day today);

}  // namespace ingest::ads_recalc
