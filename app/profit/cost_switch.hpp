// FIFO cost switch-over: a changed unit cost that waits until the units bought at the old price
// have sold. The switch counts the old stock when the cost is entered, counts sales from that
// instant on, and on the first day the sales exceed the old stock moves the cost rows to the new
// cost (the switch day itself at the blend of old and new units). Earlier figures never change.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/config.hpp"
#include "app/ingest/inventory.hpp"

namespace SQLite {
class Database;
}

namespace profit::cost_switch {

inline constexpr std::size_t CHUNK = 900;  // ids per IN list
inline constexpr int ETA_FOR = 20;         // leading preview items that get an expected sell-out day

// A `cost_switch` row.
struct Switch {
  std::int64_t id = 0, sku_id = 0;
  double cogs = 0, old = 0;         // new cost, old cost
  std::optional<std::int64_t> fba;  // old-price units at Amazon; absent: not counted
  std::int64_t own = 0, sold = 0;
  std::string eta, base_at, base_day;
  std::string counted_at, status, switch_day, note, created_at, closed_at, entered_at;  // empty: none
  std::optional<double> blend;
  // Every column by its name (empty texts as null).
  nlohmann::ordered_json to_json() const;
};

using SnapRow = ingest::inventory::Row;

// The waiting switches, of one SKU or of all, ascending by SKU id.
std::vector<Switch> waiting(SQLite::Database& con, std::optional<std::int64_t> sku_id = std::nullopt);

// Cancels the SKU's waiting switch with `note` (runs inside the caller's transaction when there is
// one); true when one was cancelled.
bool cancel(SQLite::Database& con, std::int64_t sku_id, const std::string& note);

// Old-price FBA units of a snapshot row: fulfillable plus the reserved units not held for
// customers (`split`), or fulfillable alone when the stock report does not split them. Absent
// without a row.
std::optional<std::int64_t> old_fba(const SnapRow* row, bool split = true);

struct DayUnits {
  std::string day;
  std::int64_t units = 0;
  bool operator==(const DayUnits&) const = default;
};
struct SwitchDay {
  std::string day;
  std::int64_t old_units = 0, new_units = 0;
  bool operator==(const SwitchDay&) const = default;
};
// The first day on which the running sales exceed `old_units` (days of 0 or fewer units are
// skipped), with that day's old and new units; absent when the old stock has not sold out.
std::optional<SwitchDay> switch_day(const std::vector<DayUnits>& sales, std::int64_t old_units);

// Seller SKU -> its row at the latest snapshot instant; SKUs without a row there are left out.
std::map<std::string, SnapRow> stock_for(SQLite::Database& con, const std::vector<std::string>& seller_skus);

// The latest switch day of the SKU's done switches.
std::optional<std::string> last_switch_day(SQLite::Database& con, std::int64_t sku_id);
// The SKU's last switch day when the snapshot was taken (as a Japan date) on or before it: such a
// snapshot counted stock whose sales the earlier switch already used.
std::optional<std::string> stale_before(SQLite::Database& con, std::int64_t sku_id, const SnapRow* snap);

// Today in Japan time.
std::chrono::year_month_day jst_today();

// Expected sell-out day of `remaining` units at the pace of the days-left window ending yesterday
// (every channel); absent when the SKU sold nothing in it.
std::optional<std::string> eta(SQLite::Database& con, const std::string& seller_sku, std::int64_t remaining,
                               std::optional<std::chrono::year_month_day> today = std::nullopt);

// The confirmation window's rows for the SKU ids in the order given (ids of no SKU left out);
// only the first `eta_for` items get an expected sell-out day. Writes nothing.
nlohmann::ordered_json preview(SQLite::Database& con, const std::vector<std::int64_t>& sku_ids,
                               std::optional<std::chrono::year_month_day> today = std::nullopt,
                               int eta_for = ETA_FOR);

// Registers a waiting switch of the SKU to `new_cost` with the old-price counts, counting sales
// from `at` (else the SKU's latest snapshot, else now); a waiting one is updated instead, its
// counting start kept. Answers "new" or "updated"; runs inside the caller's transaction.
std::string register_switch(SQLite::Database& con, std::int64_t sku_id, double new_cost,
                            std::optional<std::int64_t> fba, std::int64_t own,
                            const std::optional<std::string>& at = std::nullopt);

// Units sold per day since the switch's counting start, in day order.
std::vector<DayUnits> daily_sold(SQLite::Database& con, const Switch& sw);

// The last day whose orders are complete; absent before the first order intake.
std::optional<std::string> orders_complete_through(SQLite::Database& con);

// Whether the month (YYYY-MM) is closed, and the first day of the month after a day.
bool _closed_month(SQLite::Database& con, const std::string& ym);
std::string _next_month_first(const std::string& day);

// Moves the SKU's cost rows over [from, to) (`to` empty: open end) that still hold `old_value` to
// `value`, splitting them at the ends; rows of another cost stay. Answers the moved starts.
std::vector<std::string> _set_cogs(SQLite::Database& con, std::int64_t sku_id, const std::string& from,
                                   const std::string& to, double value, double old_value,
                                   const std::string& evidence);

struct Applied {
  std::string from;            // first day of the new cost
  std::optional<double> blend;  // the switch day's cost, when one was written
};
// Decides the switch with the old and new units of day `day`, inside the caller's transaction:
// absent when it no longer waits or no row held the old cost (then it is cancelled).
std::optional<Applied> apply_switch(SQLite::Database& con, const Switch& sw, const std::string& day,
                                    std::int64_t old_units, std::int64_t new_units,
                                    std::optional<std::chrono::year_month_day> today = std::nullopt,
                                    const core::LogFn& log = {});

// One switch decided by a settle.
struct Decided {
  std::int64_t sku_id = 0, product_id = 0, old_units = 0;
  std::string seller_sku, from;
  double cogs = 0;
  std::optional<double> blend;
};
// Counts one switch inside the caller's block: re-reads it as waiting (absent when it no longer
// waits), stores the count, and decides it when its switch day is not after `complete`.
std::optional<Decided> _settle_one(SQLite::Database& con, const Switch& sw, const std::optional<std::string>& complete,
                                   std::chrono::year_month_day today, const core::LogFn& log = {});

struct Settled {
  std::int64_t waiting = 0, done = 0;
  std::string from;                    // earliest switch day decided; empty: none
  std::vector<std::string> errors;     // "{type}: {text}" of switches that failed
  std::optional<std::string> recompute_error;
  // {waiting, done, from}, and `errors` and `recompute_error` when they occur.
  nlohmann::ordered_json to_json() const;
};
// Decides every waiting switch (of the SKUs given) whose old stock has sold, each in its own
// block; one failing switch is logged and left waiting. Recomputes the decided groups once.
Settled settle(SQLite::Database& con, const std::optional<std::vector<std::int64_t>>& sku_ids = std::nullopt,
               std::optional<std::chrono::year_month_day> today = std::nullopt, const core::LogFn& log = {});
// settle over all waiting switches for the ingest: never raises; a warning text, or nothing.
std::optional<std::string> settle_safe(SQLite::Database& con, const core::LogFn& log = {});

// The page's actions on the SKU's waiting switch, each answering {message}. Each refuses with a
// user error when the SKU has no waiting switch (also when it stopped waiting meanwhile).
// edit: new old-price counts (the counting start kept), then that SKU settled at once.
nlohmann::ordered_json edit(SQLite::Database& con, std::int64_t sku_id, std::optional<std::int64_t> fba,
                            std::int64_t own, const core::LogFn& log = {});
// now: the new cost from today (the next open month when this one is closed), without a blend;
// core::Conflict when no row held the old cost any more (the switch is then cancelled).
nlohmann::ordered_json switch_now(SQLite::Database& con, std::int64_t sku_id, const core::LogFn& log = {});
// cancel: the switch ends and the cost rows stay as they are.
nlohmann::ordered_json cancel_wait(SQLite::Database& con, std::int64_t sku_id);

}  // namespace profit::cost_switch
