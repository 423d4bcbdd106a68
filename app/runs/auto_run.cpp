/*
 * Turns stored settings, the job history and the state of running imports into a yes or no with a
 * Japanese reason, and starts a run on yes. The launch path first carries the scheduled-task
 * settings over, then decides, and closes its connection before calling start. The repair path
 * works through old orders in chunks and stores its position after each one, so a later run
 * resumes there. One process-wide flag links the repair functions: a failed chunk sets it,
 * _continue_old_repair obeys it, and _start_old_repair clears it.
 */
#include "app/runs/auto_run.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/link/secrets.hpp"
#include "app/ingest/orders.hpp"
#include "app/ingest/reports.hpp"
#include "app/platform/clock.hpp"
#include "app/profit/compute.hpp"
#include "app/runs/runner.hpp"
#include "app/runs/schedule.hpp"
#include "app/store/db.hpp"
#include "app/shell/runlock.hpp"
#include "app/store/plan.hpp"
#include "app/store/settings.hpp"

namespace runs {

namespace {

// The holder's published process id, "?" when it published none.
std::string holder_pid(const nlohmann::ordered_json& h) {
  if (h.contains("pid") && h["pid"].is_number_integer()) return std::to_string(h["pid"].get<long long>());
  return "?";
}

// The reason a full run cannot start for the credentials, or absent when they are in place.
std::optional<std::string> credential_block(SQLite::Database& con) {
  const auto groups = _blocking_groups(store::load(con));
  // A plan that needs no credentials passes without the credential store being asked.
  if (groups.empty()) return std::nullopt;
  std::vector<std::string> missing;
  try {
    missing = linking::missing_keys(nullptr, groups);
  } catch (const core::SecretsUnreadable&) {
    return std::string(UNREADABLE_REASON);
  } catch (const core::SecretsBusy& e) {
    return e.text();
  } catch (const core::OsError&) {
    return linking::secrets_busy().text();
  } catch (const std::system_error&) {  // a file held open or unreadable for the moment
    return linking::secrets_busy().text();
  }
  // The mark arrives in the list of missing keys but is no key; without this test it would be
  // reported as one unregistered item.
  if (missing.size() == 1 && missing[0] == linking::UNREADABLE_MARK) return std::string(UNREADABLE_REASON);
  if (!missing.empty()) return fmt::format("Amazonの認証情報が未登録（あと{}項目）", missing.size());
  return std::nullopt;
}

// Not stored, so a restarted process begins unpaused. It is atomic because runs work on threads of
// their own.
std::atomic<bool> g_repair_paused{false};

// Whether the repair step can be chosen: its row has an operation in `table` (default: the real one).
bool repair_step_ready(const StepTable* table) {
  const auto& rows = table ? table->extra : EXTRA_STEPS;
  for (const auto& s : rows)
    if (s.key == "orders_old") return static_cast<bool>(s.op);
  return false;
}

bool start_repair_run(const StepTable* table) {
  std::optional<StepTable> steps;
  // A null pointer becomes an absent table, which makes start use the real steps. The first `true`
  // in the call makes the run quiet.
  if (table) steps = *table;
  return start(std::nullopt, std::vector<std::string>{"orders_old"}, true, true, steps);
}

// A stored flag of "1" or "0"; anything else counts as absent.
std::optional<std::string> flag_setting(SQLite::Database& con, std::string_view key) {
  auto v = store::setting(con, key);
  if (v && (*v == "1" || *v == "0")) return v;
  return std::nullopt;
}

}  // namespace

// Any other stored text, such as "no" or an empty string, means off. flag_setting differs: it
// treats such text as absent.
bool auto_on_start(SQLite::Database& con) { return store::setting(con, AUTO_ON_START_KEY, "1") == "1"; }

std::optional<std::string> last_success_date(SQLite::Database& con) {
  // Newest means the highest job id, not the latest start time. A row whose start time does not
  // parse is passed over in favour of the next older one.
  SQLite::Statement q(con,
                      "SELECT started_at FROM job_run WHERE job_kind = ? AND status IN ('ok', 'warn') "
                      "ORDER BY job_id DESC");
  q.bind(1, std::string(JOB_FULL));
  while (q.executeStep()) {
    if (auto t = _utc(q.getColumn(0).getString())) return core::to_biz_date(*t);
  }
  return std::nullopt;
}

std::pair<bool, std::string> needs_full_today(SQLite::Database& con) {
  if (auto why = credential_block(con)) return {false, *why};
  if (auto h = shell::other_holder()) return {false, "別のプロセス（pid " + holder_pid(*h) + "）が取り込み中"};
  if (state().running) return {false, "取り込み中"};
  auto [done, reason] = full_done_today(con, core::now_utc());
  if (done) return {false, reason};
  return {true, "前回の成功 " + last_success_date(con).value_or("なし") + "（" + reason + "）→ 取り込みます"};
}

std::pair<bool, std::string> auto_reason(SQLite::Database& con) {
  if (!auto_on_start(con)) return {false, "起動時の自動取得はオフ"};
  // Asked here before the credentials, although needs_full_today asks again, so a launch during a
  // run answers with the run and not with a missing key.
  if (state().running) return {false, "すでに実行中"};
  return needs_full_today(con);
}

bool _startup_files_due(SQLite::Database& con) {
  // maybe_auto_start asks this whenever no full run is due, whatever the reason. A plan with one
  // group from files is therefore still served while the other group's keys are missing.
  return auto_on_start(con) && !state().running && store::any_file(store::load(con));
}

void _sync_schedule(SQLite::Database& con, const core::LogFn& log) {
  if (store::setting(con, SCHEDULE_VER_KEY) == schedule::SCHEDULE_VER) return;
  std::string wish = flag_setting(con, AUTO_BG_KEY).value_or("");
  // Reached when the wish is absent or damaged; the former daily time then decides.
  if (wish.empty()) wish = store::setting(con, DAILY_AT_KEY, "").empty() ? "0" : "1";
  if (schedule::release_build()) {
    if (wish == "1") log("  この版では、アプリを開いていないときの自動取り込みは使えません（設定をオフにしました）");
    wish = "0";
  } else if (wish == "1") {
    auto [ok, message] = schedule::apply(true, core::paths().profile());
    if (!ok) {
      log("  自動取得の登録を更新できませんでした: " + message);
      // Leaving before the version is stored keeps the first check open for the next launch.
      return;
    }
    log("  自動取得の登録を更新しました: " + message);
  }
  // Both values go in together. The version alone would make later calls return at once, and the
  // wish would never be carried over.
  store::atomic(con, [&] {
    store::set_setting(con, AUTO_BG_KEY, wish);
    store::set_setting(con, SCHEDULE_VER_KEY, std::string(schedule::SCHEDULE_VER));
  });
}

bool maybe_auto_start(const core::LogFn& log_in, const StepTable* table) {
  const core::LogFn log = log_in ? log_in : core::LogFn([](const std::string& line) { std::cout << line << std::endl; });
  bool due = false, files_only = false;
  std::string reason;
  {
    auto con = store::open_db(std::nullopt, [](const std::string&) {});
    store::refuse_during_long_write(con);  // start-up does not wait for another process's computation
    // A failed carry-over is only logged; the decision about the run is still taken.
    try {
      _sync_schedule(con, log);
    } catch (const std::exception& e) {
      log(std::string("  自動取得の登録を更新できませんでした: ") + (store::is_busy(e) ? std::string(store::BUSY_TEXT) : std::string(e.what())));
    }
    std::tie(due, reason) = auto_reason(con);
    files_only = !due && _startup_files_due(con);
  }
  log("  自動取得: " + reason);
  std::optional<StepTable> steps;
  if (table) steps = *table;
  if (due) return start(std::nullopt, std::nullopt, false, true, steps);
  if (!files_only) return false;
  log("  Downloads に置いたレポートを見に行きます");
  return start(std::nullopt, std::vector<std::string>{"files", "compute"}, true, true, steps);
}

// --- the old-order repair -------------------------------------------------------------------------

bool repair_paused() { return g_repair_paused; }

StepResult _repair_orders(StepCtx& ctx, const Recompute& recompute) {
  namespace chr = std::chrono;
  const core::Instant now = ingest::safe_end(chr::time_point_cast<core::Micros>(ctx.clock.now_utc()));
  const auto chunks = ingest::hist_plan(ctx.con, now);
  if (chunks.empty()) {
    if (ingest::hist_state(ctx.con) != ingest::HIST_DONE) ingest::set_hist(ctx.con, ingest::HIST_DONE);
    return {"ok", "見送り（取り直す古い注文はありません）"};
  }
  // Fixed before this run stores orders, so the chunks left are counted against the end it began
  // with.
  const core::Instant edge = ingest::hist_edge(ctx.con, now);
  auto client = report_client(ctx, ctx.say);
  const std::string mp = marketplace(ctx);
  long long stored = 0, written = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& chunk = chunks[i];
    // The pause lies between chunks: three chunks wait twice.
    if (i > 0) ctx.clock.sleep_for(ingest::CHUNK_PAUSE);
    ingest::OrderIngestResult r;
    try {
      r = ingest::ingest(ctx.con, client, chunk.start, chunk.end, mp, ctx.say, false);
    } catch (...) {
      // Set before the exception leaves, so no continuation follows the failure.
      g_repair_paused = true;
      throw;
    }
    stored += r.stored;
    if (!r.failed.empty()) {
      g_repair_paused = true;
      return {"warn", fmt::format("{}件 / 取れなかった区間 {}（次に「全てを最新に更新」したあとに続きから）", stored,
                                  r.failed.size())};
    }
    // The position moves only after fetching and recomputing. If the recomputation throws, the
    // same chunk is taken again by the next repair.
    written += recompute(ctx.con, core::to_biz_date(chunk.start), core::to_biz_date(chunk.end), ctx.say);
    ingest::set_hist(ctx.con, core::iso_utc(chunk.start));
  }
  const auto left = ingest::hist_chunks(ingest::hist_top(ctx.con, now), edge);
  if (!left.empty())
    return {"ok", fmt::format("{}件・計算 {}件（残り {}区間は続けて自動で取ります）", stored, written, left.size())};
  // Calendar arithmetic carries over month ends: an edge on 2026-03-31 gives 2026-04-01.
  const auto after_edge = core::format_date(
      chr::year_month_day(chr::sys_days(*core::parse_date(core::to_biz_date(edge))) + chr::days(1)));
  const auto filled = ingest::fill_unknown(ctx.con, after_edge);
  // The first and last day are read only when something was filled.
  if (filled.count > 0) {
    ctx.say(fmt::format("  レポートに出てこなかった注文 {}件を定期おトク便ではないとしました（{}〜{}）", filled.count,
                        *filled.first, *filled.last));
    written += recompute(ctx.con, *filled.first, *filled.last, ctx.say);
  }
  ingest::set_hist(ctx.con, ingest::HIST_DONE);
  return {"ok", fmt::format("{}件・計算 {}件（過去の注文の取り直しが済みました）", stored, written)};
}

StepResult step_orders_old(StepCtx& ctx) {
  return _repair_orders(ctx, [](SQLite::Database& con, const std::string& from, const std::string& to,
                                const core::LogFn& log) {
    return static_cast<long long>(profit::compute_range(con, from, to, log).written);
  });
}

bool _start_old_repair(const StepTable* table) {
  // Cleared before the checks, so a successful full run lifts the pause even when no repair starts
  // now.
  g_repair_paused = false;
  if (!repair_step_ready(table)) return false;
  try {
    auto con = store::open_db(std::nullopt, [](const std::string&) {});
    if (!_sp_is_api(con) || !ingest::hist_due(con, core::now_utc())) return false;
  } catch (...) {
    return false;
  }
  return start_repair_run(table);
}

bool _continue_old_repair(const StepTable* table) {
  if (g_repair_paused || !repair_step_ready(table)) return false;
  try {
    auto con = store::open_db(std::nullopt, [](const std::string&) {});
    // Only a repair already begun is continued; _start_old_repair asks whether one is due instead.
    if (!_sp_is_api(con) || !ingest::hist_started(con)) return false;
  } catch (...) {
    return false;
  }
  return start_repair_run(table);
}

}  // namespace runs
