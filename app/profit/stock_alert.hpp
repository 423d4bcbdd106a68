// Low-stock alerts: one record per SKU and stock kind in `stock_alert_state`, announced when the
// SKU's days left fall to the threshold, kept until the stock recovers clearly above it, and after
// an acknowledgement announced again only when the stock runs out or the days left halve. Judged
// with the stock column's own figures, never on stale stock or after a failed order fetch.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/timez.hpp"
#include "app/profit/inventory.hpp"

namespace SQLite {
class Database;
}

namespace profit::stock_alert {

inline constexpr int STALE_HOURS = 36;      // FBA stock older than this is not judged
inline constexpr int OWN_STALE_HOURS = 60;  // merchant stock older than this is not judged
inline constexpr int MAX_ROWS = 50;
inline constexpr std::string_view FIRING = "firing";
inline constexpr std::string_view ACKED = "acked";
inline constexpr std::string_view LOW = "low";
inline constexpr std::string_view OUT = "out";
inline constexpr std::string_view KIND_FBA = inventory::KIND_FBA;
inline constexpr std::string_view KIND_OWN = inventory::KIND_OWN;

// Settings keys.
inline constexpr std::string_view EVAL_KEY = "stock_eval_key";
inline constexpr std::string_view HOLD_KEY = "stock_eval_hold";
inline constexpr std::string_view HOLD_OWN_KEY = "stock_eval_hold_own";
inline constexpr std::string_view TRUNCATED_KEY = "inv_truncated";

// T + max(3, ⌈0.2 T⌉): days left above this delete a record.
int recover_days(int threshold);
// ⌊ack_days ÷ 2⌋; absent when ack_days is.
std::optional<double> renotify_days(std::optional<double> ack_days);

// The figures of one SKU and kind at one evaluation.
struct Measure {
  std::int64_t qty = 0;
  std::int64_t fulfillable = 0;
  std::int64_t inbound = 0;
  std::int64_t sold = 0;
  int window = 0;  // days of the pace; 0: judged by `days` alone
  std::optional<double> days;
  std::string name;
  std::int64_t pack_qty = 1;
};

// qty in scope, fulfillable, inbound, the FBA pace; name and pack quantity left to the caller.
Measure measure(const inventory::SnapRow& row, std::int64_t sold, std::string_view scope, int window);
// The listed quantity (a negative one counts 0) as qty and fulfillable, no inbound, the own pace.
Measure measure_own(const inventory::OwnRow& row, std::int64_t sold, int window);

// One row of `stock_alert_state`.
struct Record {
  std::string seller_sku;
  std::string kind{KIND_FBA};
  std::string name;
  std::int64_t pack_qty = 1;
  std::string state{FIRING};
  std::string level{LOW};
  std::string opened_at;
  std::string notified_at;
  std::optional<double> ack_days;
  std::optional<std::int64_t> ack_fulfillable;
  std::optional<std::string> acked_at;
  bool quiet = false;
  std::optional<double> last_days;
  std::optional<std::int64_t> last_qty, last_fulfillable, last_inbound, last_sold;
  std::string eval_at;
  bool seen = false;
  bool operator==(const Record&) const = default;
};

// The record after measuring `cur` with threshold T at `now` (an instant text), or absent (no
// record, or delete the previous one). `announced`, when given, says whether the result is
// announced as new now. Pure: reads no database and no clock. The SKU and kind of a new record are
// left to the caller.
std::optional<Record> next_state(const std::optional<Record>& prev, const Measure& cur, int threshold,
                                 const std::string& now, bool* announced = nullptr);

// Puts both kinds on hold at their current taken instants (`on`), or lifts both holds.
void hold(SQLite::Database& con, bool on);

struct RefreshResult {
  bool available = false;
  bool stale = false;
  bool held = false;
  bool skipped = false;
  int firing = 0;
  int new_n = 0;
  int deleted = 0;
  // {available}, {available, stale}, {available, stale, held}, {available, stale, skipped} or
  // {available, stale, firing, new, deleted}.
  nlohmann::ordered_json to_json() const;
};

// Re-judges every SKU of each shown kind whose stock is fresh and not held, in one immediate write
// transaction; skipped when the input key (show, live kinds' instants, today, scope, window,
// threshold, group signature) equals the stored one, checked before reading and again inside the
// transaction (`force` ignores it). `now` absent: the process clock; `today` absent: the local
// date. `before_write` (tests) runs after the measuring, before the transaction. Any failure rolls
// the whole evaluation back and is raised.
RefreshResult refresh(SQLite::Database& con, std::optional<core::Instant> now = std::nullopt,
                      std::optional<std::chrono::year_month_day> today = std::nullopt, bool force = false,
                      const std::function<void()>& before_write = {});

// Acknowledges the firing records of `skus` of one kind (`on`), or puts acknowledged ones back
// keeping their announcement and seen flag; answers how many changed. Commits.
int ack(SQLite::Database& con, const std::vector<std::string>& skus, bool on,
        std::optional<core::Instant> now = std::nullopt, std::string_view kind = KIND_FBA);
// Marks the unseen records of `skus` of one kind seen; answers how many changed. Commits.
int mark_seen(SQLite::Database& con, const std::vector<std::string>& skus, std::string_view kind = KIND_FBA);

// The notices panel's low-stock block; {available: false} when no shown kind was ever fetched.
// Reads only.
nlohmann::ordered_json panel(SQLite::Database& con, std::optional<core::Instant> now = std::nullopt);

}  // namespace profit::stock_alert
