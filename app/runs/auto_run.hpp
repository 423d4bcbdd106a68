// When the system ingests without being asked: the daily full-run decision that the launch, the
// status route and the scheduled tasks share, the launch hook with its one-time carry-over of the
// scheduled-task settings, and the old-order repair that follows successful runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/config.hpp"
#include "app/runs/sync_health.hpp"

namespace SQLite {
class Database;
}

namespace runs {

inline constexpr std::string_view UNREADABLE_REASON =
    "認証情報のファイルを読めません（設定＞連携 の［読めないファイルをよけて、やり直す］を押してください）";
inline constexpr std::string_view AUTO_ON_START_KEY = "auto_on_start";
inline constexpr std::string_view AUTO_BG_KEY = "auto_bg";              // "1": ingest while closed
inline constexpr std::string_view SCHEDULE_VER_KEY = "schedule_ver";    // the task layout last applied
inline constexpr std::string_view DAILY_AT_KEY = "daily_at";            // former daily task; read only

// (due, the Japanese reason): whether a full run should start now, asked by the status route and
// the scheduled-task command. In order: credentials unreadable, missing or momentarily busy,
// another process ingesting, a run here, today's run done. The launch switch is not consulted.
// Never raises for the credential store.
std::pair<bool, std::string> needs_full_today(SQLite::Database& con);

// (start now, reason): the launch decision: the launch switch, a run here, then needs_full_today.
std::pair<bool, std::string> auto_reason(SQLite::Database& con);

// The business date of the newest full run that ended ok or warn, or absent.
std::optional<std::string> last_success_date(SQLite::Database& con);

// Whether the launch switch `auto_on_start` is on (absent or "1").
bool auto_on_start(SQLite::Database& con);

struct StepTable;
struct StepCtx;
struct StepResult;

// The launch hook: its own connection, the one-time carry-over of the scheduled tasks, the
// decision, then a full background run when due, or a quiet run of the watched folder and the
// computation when the plan takes a group from files. Never waits for the run; answers whether
// one was started. `table`: the steps to run (tests); absent, the real ones.
bool maybe_auto_start(const core::LogFn& log = {}, const StepTable* table = nullptr);

// Whether the launch should look at the watched folder although no full run is due.
bool _startup_files_due(SQLite::Database& con);

// Brings the scheduled tasks to the present layout once: the wish is `auto_bg`, else "1" when the
// former `daily_at` holds anything; a release build stores "0"; a wish of "1" registers the
// tasks, and nothing is stored when that fails, so the next launch tries again.
void _sync_schedule(SQLite::Database& con, const core::LogFn& log);

// --- the old-order repair -------------------------------------------------------------------------

// Recomputes the business days [from, to] ("YYYY-MM-DD") and answers the rows written.
using Recompute = std::function<long long(SQLite::Database& con, const std::string& from, const std::string& to,
                                          const core::LogFn& log)>;

// The repair step over `recompute`: this run's chunks newest first, 12 s apart on the clock, each
// fetched without moving the ordinary order record, recomputed, then stored as the new repair
// state; at the edge the subscription flags left unknown are filled and the repair is "done".
// A failed chunk sets the paused flag and keeps the state at the last good chunk.
StepResult _repair_orders(StepCtx& ctx, const Recompute& recompute);
// The step operation of `orders_old`: the repair over the daily metric driver.
StepResult step_orders_old(StepCtx& ctx);

// After a full run that ended ok or warn: clears the paused flag and starts a quiet repair run
// when the plan takes SP by API and a chunk is due. After a run with a selection that ended ok:
// continues a started repair unless paused. Each answers whether a run was started; any failure
// to read the plan or the state means no. `table`: the steps the run used (tests).
bool _start_old_repair(const StepTable* table = nullptr);
bool _continue_old_repair(const StepTable* table = nullptr);
// The process-wide flag that stops the chain of repair runs after a failed chunk.
bool repair_paused();

}  // namespace runs
