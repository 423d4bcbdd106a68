/*
 * Runs one ingest: picks the steps, executes them and records how each ended. start() hands the
 * work to a detached thread, which calls run() through _safe_run; run() can also be called
 * directly. Within a run the advertising steps go to a second thread, the lane, while the others
 * run one after another on the calling thread. Both threads report into g_state under g_mu, and
 * state() gives out copies of it. Two guards apply in order: the running flag within this process,
 * then the lock shared with other processes.
 */
#include "app/runs/runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/SQLiteCpp.h>

#include "app/core/error_class.hpp"
#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/deal_fees.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/link/secrets.hpp"
#include "app/link/tokens.hpp"
#include "app/platform/clock.hpp"
#include "app/runs/auto_run.hpp"
#include "app/runs/progress.hpp"
#include "app/runs/sync_health.hpp"
#include "app/shell/runlock.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"

namespace runs {

namespace chr = std::chrono;

// Keys are matched as text elsewhere: in_lane() sends a step to the advertising thread by its key,
// and run() waits for that thread before the key "compute". Renaming a key here changes both.
const std::vector<Step> STEPS{
    {"orders", "注文明細", step_orders},
    {"inventory", "FBA在庫", step_inventory},
    {"compute_quick", "指標の計算（売上の先出し）", step_compute_quick},
    {"ads_product", "広告費（スポンサープロダクト）", step_ads_product},
    {"ads_brand", "広告費（ブランド・ディスプレイ）", step_ads_brand},
    {"ads", "広告費（キャンペーン単位）", step_ads},
    {"ads_invoice", "広告の請求書（カード請求分）", step_ads_invoice},
    {"catalog", "商品カタログ（親ASIN・画像）", step_catalog},
    {"promotions", "セール期間（タイムセール・クーポン）", step_promotions},
    {"settlement", "支払明細（販促費）", step_settlement},
    {"finances", "会計の取引（入出金）", step_finances},
    {"fees", "販売手数料・FBA送料", step_fees},
    {"stocktake", "棚卸（FBA在庫）", step_stocktake},
    {"mfn_stock", "自社在庫（出品者出荷）", step_mfn_stock},
    {"compute", "指標の計算", step_compute},
};
// run() adds these rows to its pool only when a selection of steps was given, so a full run never
// includes them.
const std::vector<Step> EXTRA_STEPS{
    {"orders_old", "古い注文をもう一度取得（過去2年）", step_orders_old},
};
const Step FILE_STEP{"files", "ファイルの取り込み", step_files};

namespace {

std::mutex g_mu;  // guards g_state; never held across a step, a database call or output
RunState g_state;
bool g_scanning = false;  // a watched-folder scan outside a run holds the ingest
// Empty on the run thread. The lane sets its own copy, and _say puts it in brackets before each
// line that thread logs.
thread_local std::string t_tag;
std::atomic<int> g_threads{0};  // run threads started by start() that have not ended

const core::LogFn SILENT = [](const std::string&) {};

bool in_lane(std::string_view key) { return std::find(ADS_LANE.begin(), ADS_LANE.end(), key) != ADS_LANE.end(); }

double wall_seconds() {
  return chr::duration<double>(platform::clock().now_utc().time_since_epoch()).count();
}

// The local time as "09/15 06:30:00".
std::string start_stamp() {
  const std::time_t t = chr::system_clock::to_time_t(
      chr::time_point_cast<chr::system_clock::duration>(platform::clock().now_utc()));
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// fn runs with g_mu held, and the mutex is not recursive, so fn must not call _say() or state().
// An index past the end is ignored.
template <class F>
void update_step(size_t i, F&& fn) {
  std::lock_guard g(g_mu);
  if (i < g_state.steps.size()) fn(g_state.steps[i]);
}

// A settings file that cannot be opened or read yields the default plan, so choosing the steps
// does not fail on it.
store::Plan _load_plan() {
  try {
    auto con = store::open_db(std::nullopt, SILENT);
    return store::load(con);
  } catch (...) {
    return store::DEFAULT;
  }
}

// The advertising keys still missing while the plan fetches advertising by API; empty when the
// store cannot be asked or its file cannot be read.
std::vector<std::string> _ads_lack(const store::Plan& plan, const linking::SecretStore& secrets) {
  if (!store::uses_api(plan, "ads")) return {};
  try {
    auto missing = linking::missing_keys(&secrets, std::vector<std::string>{"ads"});
    if (missing.size() == 1 && missing[0] == linking::UNREADABLE_MARK) return {};
    return missing;
  } catch (...) {
    return {};
  }
}

// failed is set only when the step threw. A step that returns normally leaves it false, whatever
// status it returns, and counts as done in the run's total.
struct Outcome {
  std::string status;
  std::string message;
  bool failed = false;
};

// Turns whatever the step throws into an "error" outcome, so the steps after it still run. Start,
// end and result go into the record at idx, which must be the step's position in g_state.steps.
Outcome _run_step(StepCtx& ctx, size_t idx, const Step& step) {
  _say("■ " + std::string(step.label));
  // The length is measured on the monotonic clock, which a change of the system time does not
  // disturb; the record's t0 is wall time, so it can be compared with the current time.
  const auto t0 = platform::clock().monotonic();
  update_step(idx, [&](StepRecord& r) { r.t0 = wall_seconds(); });
  Outcome o;
  std::string cls;
  try {
    StepResult r = step.op(ctx);
    o.status = r.status;
    o.message = r.message;
  } catch (const std::exception& e) {
    // The record keeps the shortened text; the log line below carries the full one with the kind
    // of error.
    o = {"error", _cut(e.what(), STEP_MSG_MAX), true};
    cls = _classify(e, step.key);
    _say("  ★失敗: " + o.message);
    _say(fmt::format("    {}: {}", core::kind_of(e), e.what()));
  } catch (...) {
    o = {"error", "不明なエラー", true};
    cls = "other";
    _say("  ★失敗: " + o.message);
  }
  // Rounds to a tenth of a second: 2.34 s becomes 23.4, then 23, then 2.3.
  const double sec =
      std::round(chr::duration<double>(platform::clock().monotonic() - t0).count() * 10.0) / 10.0;
  update_step(idx, [&](StepRecord& r) {
    r.status = o.status;
    r.message = o.message;
    r.sec = sec;
    r.cls = cls;
  });
  _say(fmt::format("  → {} {}（{:.1f}秒）", o.status, o.message, sec));
  return o;
}

// What the lane shares with the run thread.
struct LaneShare {
  // Both references point to objects owned by run(), which therefore has to join the lane before
  // it lets them go.
  linking::SecretStore& secrets;
  linking::TokenCache& tokens;
  std::optional<int> days;
  bool partial;
};

using LaneResults = std::vector<std::pair<std::string, bool>>;  // (label, failed)

// Body of the lane thread. It works on a database connection of its own, apart from the run
// thread's. results needs no mutex because the run thread reads it only after joining.
void _run_lane(const std::vector<std::pair<size_t, const Step*>>& lane, const StepTable& table, LaneShare share,
               LaneResults& results) {
  t_tag = "広告";
  try {
    SQLite::Database con = table.open_lane_db ? table.open_lane_db() : store::open_db(std::nullopt, SILENT);
    linking::TokenCache* tok = &share.tokens;
    StepCtx ctx{con,   share.secrets, share.days,   tok, share.partial, _say, platform::clock(),
                [tok] { return tok->sp_headers(); }, [tok] { return tok->ads_headers(); }};
    for (const auto& [idx, step] : lane) {
      update_step(idx, [](StepRecord& r) { r.status = RUNNING; });
      auto o = _run_step(ctx, idx, *step);
      results.emplace_back(std::string(step->label), o.failed);
    }
  } catch (const std::exception& e) {
    const std::string msg = _cut(e.what(), STEP_MSG_MAX);
    // Logging may throw too, and an exception that leaves a thread's function ends the whole
    // process.
    try {
      _say(std::string("  ★広告レーンを中断しました: ") + e.what());
    } catch (...) {
    }
    // Each finished step added one result, so results.size() is the first step without one. With
    // three lane steps and a break after the first, steps 1 and 2 are marked as errors; if the
    // database did not open, all three are.
    for (size_t i = results.size(); i < lane.size(); ++i) {
      const auto& [idx, step] = lane[i];
      const std::string cls = _classify(e, step->key);
      update_step(idx, [&](StepRecord& r) {
        r.status = "error";
        r.message = msg;
        r.cls = cls;
      });
      results.emplace_back(std::string(step->label), true);
    }
  }
}

// state() has copied the record and released g_mu before the lock writes it, so other threads are
// not held up by the write.
void publish(shell::Lock* lock) {
  if (lock) lock->publish(_run_record(state()));
}

void _record_step_times(SQLite::Database& con, const std::string& started, bool partial) {
  progress::record(con, started, state().steps, partial);
}

// run_error is null for a run that reached its end, even if some of its steps failed; it is set
// only when the run itself broke off.
void _record_health(SQLite::Database& con, const std::string& started, const std::exception* run_error) {
  std::vector<StepOutcome> steps;
  // The loop's reference to the steps member keeps the whole temporary copy alive until the loop
  // ends.
  for (const auto& s : state().steps) steps.push_back({s.key, s.status, s.message, s.cls});
  record(con, steps, run_error, started);
}

// Body of the thread that start() creates, so no exception may leave it. After a full run that
// ended "ok" or "warn" it starts the repair of old orders; after a partial run it continues the
// repair only on "ok". A run that was skipped or failed does neither.
void _safe_run(std::optional<int> days, std::optional<std::vector<std::string>> only, bool quiet, bool files,
               const StepTable* table) {
  try {
    // Has to be worked out before only is moved into run().
    const bool partial = only && !only->empty();
    const RunResult r = run(days, std::move(only), quiet, files, table);
    if (r.status != "ok" && r.status != "warn") return;
    if (!partial) {
      _start_old_repair(table);
    } else if (r.status == "ok") {
      _continue_old_repair(table);
    }
  } catch (const core::IngestRunning&) {
    // Another run of this process went first: its state and log stay as they are.
  } catch (const std::exception& e) {
    {
      // An error that run() has already stored is kept; this one fills in only when there is none.
      std::lock_guard g(g_mu);
      if (!g_state.error) g_state.error = _cut(e.what(), RUN_ERROR_MAX);
    }
    _say(std::string("★取り込みを中断しました: ") + e.what());
  } catch (...) {
  }
}

}  // namespace

// Called from both threads, and takes g_mu itself, so the caller must not hold it. Output follows
// after the mutex is released, and a failure to print is swallowed so that it cannot break a step.
void _say(const std::string& text) {
  const std::string line = t_tag.empty() ? text : "[" + t_tag + "] " + text;
  {
    std::lock_guard g(g_mu);
    g_state.log.push_back(line);
    if (g_state.log.size() > static_cast<size_t>(LOG_KEEP))
      g_state.log.erase(g_state.log.begin(), g_state.log.end() - LOG_KEEP);
  }
  try {
    // Line and newline go out in a single write, which makes it less likely that lines of the two
    // threads run into each other.
    std::cout.write((line + "\n").data(), static_cast<std::streamsize>(line.size() + 1));
    std::cout.flush();
  } catch (...) {
  }
}

// Counts only threads made by start(); a run() called directly does not show here, though
// state().running does.
bool _threads_active() { return g_threads.load() > 0; }

RunState state() {
  std::lock_guard lock(g_mu);
  return g_state;
}

// The form of the state that publish() hands to the process lock. Values not yet set become null,
// as does an empty error class; the log is left out.
nlohmann::ordered_json _run_record(const RunState& s) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const auto& r : s.steps) {
    steps.push_back({{"key", r.key},
                     {"label", r.label},
                     {"status", r.status},
                     {"message", r.message},
                     {"t0", r.t0 ? nlohmann::ordered_json(*r.t0) : nullptr},
                     {"sec", r.sec ? nlohmann::ordered_json(*r.sec) : nullptr},
                     {"cls", r.cls.empty() ? nullptr : nlohmann::ordered_json(r.cls)}});
  }
  return {{"running", s.running}, {"started_at", opt(s.started_at)}, {"finished_at", opt(s.finished_at)},
          {"current", opt(s.current)}, {"steps", steps},            {"error", opt(s.error)},
          {"quiet", s.quiet},          {"partial", s.partial},       {"kind", s.partial ? "一部" : "全部"}};
}

// Used inside catch blocks, where a second exception would lose the handling of the first, so a
// failed classification becomes "other".
std::string _classify(const std::exception& e, std::string_view step_key) {
  try {
    return core::classify(e, step_key);
  } catch (...) {
    return "other";
  }
}

// Closes every unfinished history row of the two run kinds and returns how many there were. This
// relies on the caller holding the process lock and not having begun its own row yet; otherwise a
// live run would be marked as interrupted. COALESCE is needed because NULL joined with text gives
// NULL in SQL.
int _close_interrupted(SQLite::Database& con) {
  SQLite::Statement st(con,
                       "UPDATE job_run SET finished_at = ?, status = 'error', "
                       "message = COALESCE(message, '') || '（中断）' "
                       "WHERE finished_at IS NULL AND job_kind IN (?, ?)");
  st.bind(1, core::iso_utc());
  st.bind(2, std::string(JOB_FULL));
  st.bind(3, std::string(JOB_PARTIAL));
  return st.exec();
}

// Missing keys in these groups stop the whole run, while missing advertising keys only drop the
// lane's steps.
std::vector<std::string> _blocking_groups(const store::Plan& plan) {
  std::vector<std::string> out;
  for (auto& g : store::api_groups(plan))
    if (g != "ads") out.push_back(g);
  return out;
}

// Throws IngestRunning when this process is already busy, and returns "skip" when another process
// holds the lock. An error outside the steps is recorded and thrown on to the caller; an error
// inside a step only shows in the result.
RunResult run(std::optional<int> days, std::optional<std::vector<std::string>> only, bool quiet, bool files,
              const StepTable* table_in) {
  const StepTable default_table;
  const StepTable& table = table_in ? *table_in : default_table;
  // An empty selection means the same as none: a full run.
  if (only && only->empty()) only.reset();
  const bool partial = only.has_value();

  // Choosing the steps.
  std::vector<const Step*> pool;
  // Steps without an operation are left out, so a table may carry a key and label without being
  // able to run it.
  for (const auto& s : table.steps)
    if (s.op) pool.push_back(&s);
  if (partial)
    for (const auto& s : table.extra)
      if (s.op) pool.push_back(&s);
  std::vector<std::string> pool_keys;
  for (const Step* s : pool) pool_keys.emplace_back(s->key);
  const store::Plan plan = _load_plan();
  auto secrets = std::make_shared<linking::SecretStore>();
  const auto lack = _ads_lack(plan, *secrets);
  std::vector<const Step*> chosen;
  bool wanted_ads = false;
  // Advertising steps dropped for missing keys get no record in the state, but wanted_ads
  // remembers that they were asked for.
  for (const auto& key : store::step_keys(plan, pool_keys, only, files)) {
    const Step* step = nullptr;
    if (key == table.file.key && table.file.op) step = &table.file;
    for (const Step* s : pool)
      if (s->key == key) step = s;
    if (!step) continue;
    if (in_lane(key)) {
      wanted_ads = true;
      if (!lack.empty()) continue;
    }
    chosen.push_back(step);
  }
  const bool ads_skipped = !lack.empty() && wanted_ads;
  const bool has_ads = std::any_of(chosen.begin(), chosen.end(), [](const Step* s) { return in_lane(s->key); });

  // Starting.
  std::string started;
  {
    // Test and set happen under one hold of the mutex, so two threads cannot both start. The throw
    // comes before any change, which leaves the state of the current run intact.
    std::lock_guard g(g_mu);
    if (g_state.running || g_scanning) throw core::IngestRunning(std::string(BUSY_TEXT));
    g_state.running = true;
    started = core::iso_utc();
    g_state.started_at = started;
    g_state.finished_at.reset();
    g_state.current.reset();
    g_state.error.reset();
    g_state.log.clear();
    g_state.partial = partial;
    g_state.quiet = quiet;
    g_state.steps.clear();
    // One record per chosen step in the same order: the index into chosen is also the index into
    // g_state.steps for the rest of the run.
    for (const Step* s : chosen) {
      StepRecord r;
      r.key = s->key;
      r.label = s->label;
      g_state.steps.push_back(std::move(r));
    }
  }

  std::unique_ptr<shell::Lock> lock;
  std::unique_ptr<linking::TokenCache> tokens;
  std::optional<SQLite::Database> con;
  std::thread lane;
  std::optional<std::int64_t> job;
  LaneResults lane_results;
  // Declared last so that it is destroyed first, while the lane, the connection, the tokens and
  // the lock still exist. It runs on every way out from here: the skip, the normal end and an
  // exception.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    // The join comes first, since the lane still uses objects of this function and destroying a
    // joinable thread ends the process. The connection closes before the lock is released, and
    // running turns false last, so no new run starts here while the old one still holds either.
    if (lane.joinable()) lane.join();
    try {
      ingest::deal_fees::defer_end(nullptr);
    } catch (...) {
    }
    con.reset();
    if (lock) lock->release();
    lock.reset();
    std::lock_guard g(g_mu);
    g_state.running = false;
    g_state.current.reset();
    g_state.finished_at = core::iso_utc();
  }};

  std::string keys;
  for (const Step* s : chosen) keys += (keys.empty() ? "" : ",") + std::string(s->key);
  _say("=== 開始 " + start_stamp() + "（" + (quiet ? "自動・" : "") + (partial ? "一部: " + keys : "全部") + "）===");

  // Taken after the running flag is set. If another process has it, the early return leaves
  // through Cleanup, which clears the flag again.
  lock = shell::acquire();
  if (!lock) {
    auto h = shell::holder();
    std::string pid = "?";
    if (h && h->contains("pid") && (*h)["pid"].is_number_integer()) pid = std::to_string((*h)["pid"].get<long long>());
    const std::string msg = "別のプロセス（pid " + pid + "）が取り込み中のため見送りました";
    _say(msg);
    return {"skip", msg, {}};
  }

  try {
    // Only the first missing key is named in the error. No step has started and no history row
    // exists yet at this point.
    const auto groups = _blocking_groups(plan);
    if (!groups.empty()) {
      const auto missing = linking::missing_keys(secrets.get(), groups);
      if (missing.size() == 1 && missing[0] == linking::UNREADABLE_MARK) throw linking::secrets_unreadable();
      if (!missing.empty()) throw linking::missing_secret(missing[0]);
    }
    if (!lack.empty())
      _say(fmt::format("広告APIの情報があと{}項目 未登録なので、広告の取り込みは見送ります（設定＞連携 で登録すると取り込みます）",
                       lack.size()));
    tokens = std::make_unique<linking::TokenCache>(secrets);
    con.emplace(store::open_db(std::nullopt, SILENT));
    // If advertising keys are missing but no advertising step was wanted, neither branch applies
    // and an earlier mark stays as it was.
    if (ads_skipped) {
      store::set_setting(*con, ADS_SKIPPED_KEY, started);
    } else if (has_ads) {
      SQLite::Statement del(*con, "DELETE FROM app_setting WHERE key = ?");
      del.bind(1, std::string(ADS_SKIPPED_KEY));
      del.exec();
    }
    // Must come before job_begin, or this run's own open row would be closed as interrupted.
    if (int n = _close_interrupted(*con)) _say(fmt::format("  前回までの途中終了 {}件を中断として記録しました", n));
    // A quiet run gets no history row, so job stays empty and the job_finish calls below are
    // passed over.
    if (!quiet) job = ingest::job_begin(*con, partial ? JOB_PARTIAL : JOB_FULL);

    // Executing.
    std::vector<std::pair<size_t, const Step*>> lane_steps;
    for (size_t i = 0; i < chosen.size(); ++i)
      if (in_lane(chosen[i]->key)) lane_steps.emplace_back(i, chosen[i]);
    if (!lane_steps.empty()) {
      // std::thread copies its arguments, so the table and the results are passed as reference
      // wrappers; without them the lane would fill a copy of the results.
      lane = std::thread(_run_lane, lane_steps, std::cref(table), LaneShare{*secrets, *tokens, days, partial},
                         std::ref(lane_results));
    }
    ingest::deal_fees::defer_begin();
    linking::TokenCache* tok = tokens.get();
    StepCtx ctx{*con, *secrets, days, tok, partial, _say, platform::clock(),
                [tok] { return tok->sp_headers(); }, [tok] { return tok->ads_headers(); }};
    int done = 0;
    std::vector<std::string> failed;
    for (size_t i = 0; i < chosen.size(); ++i) {
      const Step& step = *chosen[i];
      if (in_lane(step.key)) continue;
      // The final calculation waits for the advertising steps. The comparison is exact, so
      // "compute_quick" runs without waiting.
      if (step.key == "compute" && lane.joinable()) lane.join();
      {
        // current names steps of the run thread only; a lane step shows just through the status of
        // its own record.
        std::lock_guard g(g_mu);
        g_state.current = std::string(step.key);
        g_state.steps[i].status = RUNNING;
      }
      publish(lock.get());
      auto o = _run_step(ctx, i, step);
      if (o.failed) {
        failed.emplace_back(step.label);
      } else {
        ++done;
      }
      publish(lock.get());
    }
    // Needed when no "compute" step was chosen: until the join, lane_results belongs to the lane.
    if (lane.joinable()) lane.join();
    const auto fee_warn = ingest::deal_fees::defer_end(&*con, _say);
    for (const auto& [label, bad] : lane_results) {
      if (bad) {
        failed.push_back(label);
      } else {
        ++done;
      }
    }
    if (!lane_steps.empty()) publish(lock.get());

    const int total = static_cast<int>(chosen.size());
    RunResult res;
    // Of five steps with one failed, the status is "warn" and the message begins "4/5 成功"; with
    // all five failed it is "error". With no step chosen, 0 equals 0 and the status is "error"
    // too. A failed fee allocation turns "ok" into "warn".
    res.status = static_cast<int>(failed.size()) == total ? "error" : (!failed.empty() || fee_warn) ? "warn" : "ok";
    res.message = fmt::format("{}/{} 成功", done, total);
    if (!failed.empty()) {
      std::string labels;
      for (const auto& l : failed) labels += (labels.empty() ? "" : ", ") + l;
      res.message += " / 失敗: " + labels;
    }
    if (fee_warn) res.message += " / セール費用の割り当てに失敗";
    // Steps that ended with a warning count as done, but the history names them as the steps do.
    {
      std::lock_guard g(g_mu);
      std::string labels;
      for (const auto& r : g_state.steps)
        if (r.status == "warn") labels += (labels.empty() ? "" : ", ") + r.label;
      if (!labels.empty()) res.message += " / 注意: " + labels;
    }
    res.failed = failed;

    // Timings and health are stored in separate try blocks: if either fails, it is logged and the
    // run's result and history row are still written.
    try {
      _record_step_times(*con, started, partial);
    } catch (const std::exception& e) {
      _say(std::string("  段の秒数を残せませんでした: ") + e.what());
    }
    try {
      _record_health(*con, started, nullptr);
    } catch (const std::exception& e) {
      _say(std::string("  取り込みの結果をお知らせ用に残せませんでした: ") + e.what());
    }
    if (job) ingest::job_finish(*con, *job, res.status, res.message);
    _say("=== 完了 " + res.message + " ===");
    return res;
  } catch (const std::exception& e) {
    // With the lane ended, no step record changes any more while the health record is written from
    // them.
    if (lane.joinable()) lane.join();
    const std::string text = _cut(e.what(), RUN_ERROR_MAX);
    {
      std::lock_guard g(g_mu);
      g_state.error = text;
    }
    _say(std::string("★中断: ") + e.what());
    try {
      // The run may have broken off before its connection was opened, as with missing keys; a
      // connection of its own then carries the record.
      if (con) {
        _record_health(*con, started, &e);
      } else {
        auto own = store::open_db(std::nullopt, SILENT);
        _record_health(own, started, &e);
      }
    } catch (const std::exception& he) {
      _say(std::string("  取り込みの結果をお知らせ用に残せませんでした: ") + he.what());
    }
    if (job && con) {
      try {
        ingest::job_finish(*con, *job, "error", text);
      } catch (...) {
      }
    }
    // Rethrows the original exception with its type, which _safe_run needs to tell IngestRunning
    // from the rest. Cleanup runs as it leaves.
    throw;
  }
}

ScanMark::~ScanMark() {
  std::lock_guard g(g_mu);
  g_scanning = false;
}

// The mark lasts as long as the returned object lives; its destructor clears the flag. Null means
// that a run or another scan is going on. While the mark is held, run() throws and start() returns
// false.
std::unique_ptr<ScanMark> mark_scan() {
  std::lock_guard g(g_mu);
  if (g_state.running || g_scanning) return nullptr;
  g_scanning = true;
  return std::unique_ptr<ScanMark>(new ScanMark());
}

// True means that a thread was started, not that the run went ahead: g_mu is free between this
// check and the one in run(), so another run can get in first, and _safe_run then ends quietly.
bool start(std::optional<int> days, std::optional<std::vector<std::string>> only, bool quiet, bool files,
           std::optional<StepTable> table) {
  {
    std::lock_guard g(g_mu);
    if (g_state.running || g_scanning) return false;
  }
  if (shell::other_holder()) return false;
  ++g_threads;  // before the thread exists, so a chained start never lets the count touch zero
  // The thread is detached and outlives this call, so it owns the selection and the table; mutable
  // allows the selection to be moved on.
  std::thread([days, only = std::move(only), quiet, files, table = std::move(table)]() mutable {
    _safe_run(days, std::move(only), quiet, files, table ? &*table : nullptr);
    --g_threads;
  }).detach();
  return true;
}

}  // namespace runs
