// The FBA stock-ledger fetch: one stock ledger report per take day (the stock at the end of that
// Japan-time day), parsed into `stock_ledger`, with the day's fetch state in `stock_take`: reused
// report ids, failures with growing retry delays, giving up, and a run-wide back-off while Amazon
// is too congested to accept new reports. Also the adjustment steps the fetch moves back to a
// newly stored older day.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/config.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/reports.hpp"

namespace SQLite {
class Database;
}

namespace ingest::ledger {

inline constexpr std::string_view REPORT = "GET_LEDGER_SUMMARY_VIEW_DATA";
inline const ReportOptions OPTIONS{{"aggregateByLocation", "COUNTRY"}, {"aggregatedByTimePeriod", "DAILY"}};
inline constexpr std::array<std::string_view, 6> NEED{"Date",        "MSKU",
                                                      "FNSKU",       "Disposition",
                                                      "Ending Warehouse Balance", "In Transit Between Warehouses"};
inline constexpr std::string_view EXPECT = "Ending Warehouse Balance";
inline constexpr std::string_view SELLABLE = "SELLABLE";
inline constexpr std::array<std::string_view, 7> KNOWN{"SELLABLE",         "DEFECTIVE",         "EXPIRED",
                                                       "CARRIER_DAMAGED",  "CUSTOMER_DAMAGED",  "WAREHOUSE_DAMAGED",
                                                       "DISTRIBUTOR_DAMAGED"};

inline constexpr int MAX_PER_RUN = 20;
inline constexpr double RUN_BUDGET_SEC = 600;
inline constexpr int MAX_FAIL_PER_RUN = 2;
inline constexpr double WAIT_SEC = 300;
inline constexpr int REUSE_HOURS = 24;
inline constexpr int LAG_DAYS = 2;
inline constexpr int REACH_DAYS = 540;
inline constexpr int LEDGER_MONTHS = 20;  // monthly take days looked back over (18 + 2)
inline constexpr std::array<int, 5> RETRY_HOURS{1, 6, 24, 24, 24};
inline constexpr int MAX_TRIES = 6;
inline constexpr int THROTTLE_MIN = 10;
inline constexpr std::string_view THROTTLE_MARK = "混雑";
inline constexpr std::array<int, 5> QUOTA_WAIT_MIN{10, 20, 40, 80, 120};
inline constexpr std::string_view QUOTA_KEY = "stock_ledger_quota";

// From 00:00:00 to 23:59:59 of the take day in Japan time.
std::pair<core::Instant, core::Instant> bounds(std::string_view day);

struct LedgerEntry {
  std::int64_t sellable = 0, unsellable = 0, transit = 0;
  std::string fnsku;
};
struct Parsed {
  std::map<std::string, LedgerEntry> rows;
  std::vector<std::string> dates;  // distinct, sorted
  int unknown = 0, other = 0, body = 0, nosku = 0;
};
// Reads a ledger report body for one take day; raises UserError "在庫元帳に列がありません（…）".
Parsed parse(std::string_view text, std::string_view day,
             const std::map<std::string, std::string>& fnsku_map = {});
// Replaces the day's ledger rows with the entries holding stock and marks the day "ok".
int store(SQLite::Database& con, std::string_view day, const Parsed& parsed);

// Take days still to fetch (status absent, "pending" or "error"), newest first.
std::vector<std::string> pending_days(SQLite::Database& con, std::optional<std::string> today = std::nullopt);
// The pending days whose retry time has come, newest first. Reads only.
std::vector<std::string> due_days(SQLite::Database& con, std::optional<std::string> today = std::nullopt,
                                  std::optional<core::Instant> now = std::nullopt);

struct DayResult {
  std::string status;  // "ok", "waiting", "throttled", "error" or "gave_up"
  int rows = 0;
  std::string message;
};
DayResult fetch_day(SQLite::Database& con, ReportClient& rc, const std::string& day, const core::LogFn& log,
                    core::Instant now);

struct RunResult {
  int done = 0;
  std::vector<std::string> errors, waiting;
  int left = 0;
  std::vector<std::string> busy;
  std::string message;
};
// One run over the due days, newest first: at most `max_days`, no new day after 600 s on the
// client's clock, a stop at the 2nd failure or the first congestion.
RunResult ingest(SQLite::Database& con, ReportClient& rc, const core::LogFn& log,
                     std::optional<std::string> today = std::nullopt, std::optional<core::Instant> now = std::nullopt,
                     int max_days = MAX_PER_RUN);

// True for a take day: the monthly take day of its month under the current closing day, or a
// spot day.
bool is_take_day(SQLite::Database& con, std::string_view day);
// Marks a take day for a new fetch; core::UserError for any other day, writing nothing.
void refetch(SQLite::Database& con, std::string_view day);
std::optional<core::Instant> quota_until(SQLite::Database& con);
core::Instant quota_hit(SQLite::Database& con, core::Instant now);
void quota_clear(SQLite::Database& con);
// True while no take day has its ledger stored.
bool first_time(SQLite::Database& con);

// `fetch stocktake [--profile NAME] [--refetch DAY]`: one run over the due take days (the day
// marked for a new fetch first).
int main(const std::vector<std::string>& args);

// --- adjustment steps of wrong ledger counts ---------------------------------------------------

struct FixStep {
  std::int64_t fba_qty = 0;
  std::int64_t ledger_was = 0;
  std::string from_day, reason, updated_at;
};
using Fixes = std::map<std::string, std::vector<FixStep>>;

// Every SKU's steps, ascending by from_day.
Fixes fixes(SQLite::Database& con);
// sellable + unsellable + transit of the SKU's ledger row on the day; 0 without a row.
std::int64_t ledger_qty(SQLite::Database& con, std::string_view day, std::string_view sku);
// Moves steps back to a day whose ledger arrived after they were entered; answers how many.
int extend_fixes(SQLite::Database& con, std::string_view day);

}  // namespace ingest::ledger
