// The ingest run driver: the one entry through which every ingest happens. A run walks a fixed,
// ordered step table (the advertising steps on a lane thread of their own), never stops at a
// failing step, keeps a live state for the page, writes `job_run` and the intake health record,
// and holds the cross-process ingest lock so that two processes of a profile never fetch at once.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/runs/steps.hpp"
#include "app/store/plan.hpp"

namespace SQLite {
class Database;
}

namespace runs {

inline constexpr int LOG_KEEP = 400;
inline constexpr size_t STEP_MSG_MAX = 200;
inline constexpr size_t RUN_ERROR_MAX = 300;
inline constexpr std::array<std::string_view, 4> ADS_LANE = store::ADS_STEPS;
inline constexpr std::string_view JOB_FULL = "取り込み";
inline constexpr std::string_view JOB_PARTIAL = "取り込み（一部）";
inline constexpr std::string_view ADS_SKIPPED_KEY = "ads_skipped_at";
inline constexpr std::string_view BUSY_TEXT = "すでに取り込みが動いています";
inline constexpr std::string_view WAITING = "待機";
inline constexpr std::string_view RUNNING = "実行中";

// The step tables, in execution order. Rows whose operation is empty wait for the modules they
// call and are never chosen.
extern const std::vector<Step> STEPS;
extern const std::vector<Step> EXTRA_STEPS;  // only when named in a selection
extern const Step FILE_STEP;                 // first, when the plan takes a group from files

// One step of the current or last run.
struct StepRecord {
  std::string key;
  std::string label;
  std::string status{WAITING};
  std::string message;
  std::optional<double> t0;   // wall-clock start, seconds since the epoch
  std::optional<double> sec;  // monotonic duration, tenths of a second
  std::string cls;            // failure class of an error
  bool operator==(const StepRecord&) const = default;
};

// A snapshot of the run driver's state, copied under its lock.
struct RunState {
  bool running = false;  // an ingest run is active in this process
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> current;  // key of the run-thread step being run
  std::vector<StepRecord> steps;       // the chosen steps, in table order
  std::vector<std::string> log;        // the last LOG_KEEP lines of the run log
  std::optional<std::string> error;
  bool quiet = false;
  bool partial = false;
};

struct RunResult {
  std::string status;  // "ok", "warn", "error" or "skip"
  std::string message;
  std::vector<std::string> failed;  // labels of the failed steps
};

// What a run walks: the tables above by default; tests hand scripted ones.
struct StepTable {
  std::vector<Step> steps = STEPS;
  std::vector<Step> extra = EXTRA_STEPS;
  Step file = FILE_STEP;
  // Opens the advertising lane's own connection (default: the profile's database).
  std::function<SQLite::Database()> open_lane_db;
};

// Runs one ingest in the calling thread. Raises MissingSecret or SecretsUnreadable before any
// step when the SP keys the plan needs are missing or unreadable, and core::IngestRunning
// (BUSY_TEXT) when a run is already in progress in this process. `only` empty counts as absent.
RunResult run(std::optional<int> days = std::nullopt, std::optional<std::vector<std::string>> only = std::nullopt,
              bool quiet = false, bool files = true, const StepTable* table = nullptr);

// Starts a run on a detached background thread and answers true; false without starting when a
// run is in progress in this process or another process holds the ingest lock.
bool start(std::optional<int> days = std::nullopt, std::optional<std::vector<std::string>> only = std::nullopt,
           bool quiet = false, bool files = true, std::optional<StepTable> table = std::nullopt);

// A copy of the live state.
RunState state();
// Whether a run thread of start() is still alive, including what it starts after its run.
bool _threads_active();

// Appends one line to the run log (prefixed "[{tag}] " on a tagged thread) and writes it to
// standard output outside the lock.
void _say(const std::string& text);

// The published run record: the state without its log, plus `kind` ("全部" or "一部").
nlohmann::ordered_json _run_record(const RunState& s);

// The failure class of a step's error; `other` when the classifier itself fails.
std::string _classify(const std::exception& e, std::string_view step_key);

// Closes the open `job_run` rows of ingest runs as interrupted (status error, "（中断）" appended);
// answers how many. Rows of other kinds (tools that write rows without the lock) stay open.
int _close_interrupted(SQLite::Database& con);

// A watched-folder scan outside a run: while one is held, `start` and `run` refuse like a running
// run. Answers nothing when a run is in progress or another scan is held; release clears it.
class ScanMark {
 public:
  ~ScanMark();
  ScanMark(const ScanMark&) = delete;
  ScanMark& operator=(const ScanMark&) = delete;

 private:
  friend std::unique_ptr<ScanMark> mark_scan();
  ScanMark() = default;
};
std::unique_ptr<ScanMark> mark_scan();

// The credential groups whose missing keys stop a run: the plan's API groups without `ads`.
std::vector<std::string> _blocking_groups(const store::Plan& plan);

}  // namespace runs
