// The progress estimate of a running ingest: a percent from 0 to 99 that grows with time and never
// goes back within a run, from the measured durations of earlier runs per step, adjusted for the
// work this run will do. The advertising lane runs beside the main line; the final computation
// comes after both. The driver records the durations at the end of each run.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/runs/runner.hpp"

namespace SQLite {
class Database;
}

namespace runs::progress {

inline constexpr int SAMPLES = 10;      // newest usable rows averaged per step
inline constexpr int MIN_SAMPLES = 3;   // fewer usable rows: the default duration
inline constexpr int KEEP = 50;         // rows kept per step key
inline constexpr double CAP = 0.95;     // a running step counts for at most this share of its expectation
inline constexpr double UNKNOWN_SEC = 5.0;
inline constexpr double STOCK_DAY_SEC = 35.0;
inline constexpr double OLD_CHUNK_SEC = 45.0;
inline constexpr double FIN_MONTH_SEC = 23.0;
inline constexpr std::string_view SKIP_WORD = "見送り";  // a message holding it: the step did nothing

// Reports an advertising step creates in an ordinary run (its measured duration covers that many).
inline constexpr std::array<std::pair<std::string_view, int>, 3> ADS_REPORTS{{
    {"ads_product", 1}, {"ads_brand", 2}, {"ads", 1}}};
inline constexpr std::array<std::string_view, 4> LANE = ADS_LANE;
inline constexpr std::array<std::string_view, 1> TAIL{"compute"};

inline constexpr std::array<std::pair<std::string_view, double>, 17> DEFAULT_SEC{{
    {"orders", 30.6},      {"inventory", 1.7},  {"compute_quick", 0.8}, {"ads_product", 24.4},
    {"ads_brand", 29.4},   {"ads", 31.4},       {"ads_invoice", 2.2},   {"catalog", 0.0},
    {"promotions", 38.8},  {"settlement", 0.4}, {"finances", 60.0},     {"fees", 0.0},
    {"compute", 0.1},      {"orders_old", 45.0}, {"files", 2.0},        {"stocktake", 0.0},
    {"mfn_stock", 10.0},
}};

using Expected = std::map<std::string, double, std::less<>>;

// The default duration of a step key (UNKNOWN_SEC without one).
double default_sec(std::string_view key);
// The steps of this run known in advance to do nothing; a failing lookup ends the search.
std::set<std::string> predicted_skips(SQLite::Database& con, const std::vector<std::string>& keys, bool partial);
// The expected duration of each key in this run; every failing lookup falls back to a fixed value.
Expected expected(SQLite::Database& con, const std::vector<std::string>& keys, bool partial);
// The pure percent (0..99) of `steps` under `expected` at `now` (seconds since the epoch).
int estimate(const std::vector<StepRecord>& steps, const Expected& expected, double now);
// The percent to show for the running run `started_at`: expectations computed once per run, the
// answer never below the last one of that run. `now` defaults to the clock's wall time.
int percent(SQLite::Database& con, const std::string& started_at, const std::vector<StepRecord>& steps,
            bool partial, std::optional<double> now = std::nullopt);
// "full", "quick", "acct", "old" or "partial".
std::string run_kind(const std::vector<std::string>& keys, bool partial);
// Stores the finished steps of a run in one immediate transaction, then keeps the newest KEEP rows
// of each key written; answers the number of rows written. Raises on failure (nothing kept).
int record(SQLite::Database& con, const std::string& started_at, const std::vector<StepRecord>& steps, bool partial);

}  // namespace runs::progress
