/*
 * Starts an ingest run, reports how a run is going, lists past jobs and manages the folder that
 * files are taken in from. A start passes through range, step-name and credential tests before the
 * runner is asked, and the runner has the last word on whether another run is in the way. The
 * status answer begins with this process's run and is overlaid with that of another process if one
 * holds the ingest lock; progress is then worked out from whichever was chosen. Tests can swap the
 * step table behind a mutex, and starts and step lists both read it from there.
 */
#include "app/web/routes_ingest.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/core/build_info.hpp"
#include "app/ingest/deal_fees.hpp"
#include "app/ingest/intake.hpp"
#include "app/ingest/orders.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/clock.hpp"
#include "app/runs/auto_run.hpp"
#include "app/runs/progress.hpp"
#include "app/shell/runlock.hpp"
#include "app/web/api.hpp"
#include "app/profit/metrics.hpp"
#include "app/web/routes_credentials.hpp"

namespace web {

namespace {

std::mutex g_table_mu;
std::optional<runs::StepTable> g_table;  // set by tests only

// Returns a copy made under the lock, so a caller can go on using it after the table has been
// replaced.
std::optional<runs::StepTable> test_table() {
  std::lock_guard g(g_table_mu);
  return g_table;
}

template <class C>
bool among(const C& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

// Judges names by the built-in tables and the file step, whatever table a test has installed.
bool known_key(std::string_view key) {
  for (const auto* rows : {&runs::STEPS, &runs::EXTRA_STEPS})
    for (const auto& s : *rows)
      if (s.key == key) return true;
  return key == runs::FILE_STEP.key;
}

const core::LogFn TO_STDOUT = [](const std::string& line) { std::cout << line << std::endl; };

// Absent text and text without a single key both come back as no selection, which means a full
// run. `"a, ,b"` gives `a` and `b`; `","` gives no selection. A returned list is therefore never
// empty.
std::optional<std::vector<std::string>> split_only(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> keys;
  size_t from = 0;
  // The bound includes the end of the text. For `"a,"` the second pass starts at 2, the size,
  // finds an empty piece, drops it and moves on to 3, which ends the loop.
  while (from <= text->size()) {
    size_t comma = text->find(',', from);
    if (comma == std::string::npos) comma = text->size();
    std::string key = core::strip(std::string_view(*text).substr(from, comma - from));
    if (!key.empty()) keys.push_back(std::move(key));
    from = comma + 1;
  }
  if (keys.empty()) return std::nullopt;
  return keys;
}

// The missing keys that refuse this start; {"?"} for an unreadable credential file.
std::vector<std::string> start_lack(const std::optional<std::vector<std::string>>& only) {
  // A selection made up only of file steps needs no credentials, so it can start with none
  // registered.
  if (only && std::all_of(only->begin(), only->end(), [](const auto& k) { return among(FILE_ONLY_KEYS, k); }))
    return {};
  const store::Plan plan = _plan();
  auto lack = _lack_blocking(plan);
  if (!lack.empty() || !only) return lack;
  // Advertising keys do not block a full run, but they do block a selection that has an
  // advertising step and otherwise nothing except computing: nothing would be left to do without
  // them. Computing alone passes.
  const bool ads_and_compute = std::all_of(only->begin(), only->end(), [](const auto& k) {
    return among(store::ADS_STEPS, k) || among(store::COMPUTE_STEPS, k);
  });
  const bool any_ads = std::any_of(only->begin(), only->end(), [](const auto& k) { return among(store::ADS_STEPS, k); });
  if (!ads_and_compute || !any_ads) return lack;
  return _lack(plan);  // nothing blocking is missing, so these are the advertising keys
}

Json ingest_start(Call& c) {
  const auto days = c.query_opt<long long>("days");
  const auto only_text = c.query_opt<std::string>("only");
  const bool is_auto = c.query<long long>("auto", 0) != 0;
  c.check();
  return _start_ingest(days, only_text, is_auto);
}

}  // namespace

Json _start_ingest(std::optional<long long> days, const std::optional<std::string>& only_text, bool is_auto) {
  // Tested while still a `long long`, so the later narrowing to `int` cannot change the value.
  if (days && (*days < DAYS_MIN || *days > DAYS_MAX)) throw core::UserError(std::string(DAYS_REFUSED));
  const auto only = split_only(only_text);
  if (only)
    for (const auto& key : *only)
      if (!known_key(key)) throw core::UserError(std::string(UNKNOWN_STEP) + key);
  const auto lack = start_lack(only);
  // A lone mark stands for an unreadable file, not for one missing key, so it must be caught
  // before the count is put into the sentence below.
  if (lack.size() == 1 && lack[0] == linking::UNREADABLE_MARK) throw core::Conflict(linking::secrets_unreadable().what());
  if (!lack.empty())
    throw core::UserError(fmt::format("Amazonの認証情報が登録されていません（あと{}項目）。設定の「連携」から登録してください。",
                                      lack.size()));
  // An automatic start of chosen steps is quiet and keeps files on; an automatic full start is not
  // quiet and leaves files out. A start by hand is never quiet and has files on, with or without a
  // selection.
  const bool quiet = is_auto && only.has_value();
  const bool files = !(is_auto && !only);
  const std::optional<int> d = days ? std::optional<int>(static_cast<int>(*days)) : std::nullopt;
  // The runner decides this itself, so two requests arriving together cannot both pass an earlier
  // test and start.
  if (!runs::start(d, only, quiet, files, test_table())) throw core::IngestRunning(std::string(START_REFUSED));
  return Json{{"started", true}};
}

namespace {

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Expects a query with one column. No row and a NULL, which MAX gives for an empty table, both
// come back as absent.
std::optional<std::string> newest(SQLite::Database& con, const char* sql) {
  SQLite::Statement q(con, sql);
  if (q.executeStep() && !q.getColumn(0).isNull()) return q.getColumn(0).getString();
  return std::nullopt;
}

// Reads a record written by another process, so a missing member or one of the wrong type falls
// back to the default. `contains` has to come first, since indexing a constant object needs the
// key to exist.
runs::StepRecord record_of(const nlohmann::ordered_json& j) {
  runs::StepRecord r;
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  r.key = text("key");
  r.label = text("label");
  r.status = text("status");
  r.message = text("message");
  if (j.contains("t0") && j["t0"].is_number()) r.t0 = j["t0"].get<double>();
  if (j.contains("sec") && j["sec"].is_number()) r.sec = j["sec"].get<double>();
  return r;
}

Json ingest_status(Call& c) {
  c.check();
  // One snapshot serves the whole answer, so its parts agree even if the run moves on meanwhile.
  const runs::RunState s = runs::state();
  Json out = runs::_run_record(s);
  // Only the overlay for another process below puts a kind back into the answer.
  out.erase("kind");
  out["log"] = s.log;
  std::vector<runs::StepRecord> steps = s.steps;
  bool partial = s.partial;
  std::optional<std::string> started = s.started_at;
  bool running = s.running;
  if (auto other = shell::other_holder()) {
    const Json& o = *other;
    out["steps"] = o.contains("steps") && o["steps"].is_array() ? o["steps"] : Json::array();
    out["current"] = o.contains("current") ? o["current"] : Json(nullptr);
    out["started_at"] = o.contains("started_at") ? o["started_at"] : Json(nullptr);
    out["kind"] = o.contains("kind") ? o["kind"] : Json(nullptr);
    out["running"] = true;
    out["owner"] = "other";
    // The other run's steps replace the local ones as records, so the progress code further down
    // works the same for either run.
    steps.clear();
    for (const auto& j : out["steps"]) steps.push_back(record_of(j));
    partial = out["kind"] == "一部";
    started = out["started_at"].is_string() ? std::optional<std::string>(out["started_at"].get<std::string>())
                                            : std::nullopt;
    running = true;
  }
  auto con = db();
  const store::Plan plan = _plan(&con);
  out["last_ads"] = opt_text(newest(con, "SELECT MAX(biz_date) FROM ads_product_daily"));
  out["last_cost"] = opt_text(newest(con, "SELECT MAX(biz_date) FROM promo_cost_daily"));
  out["last_order"] = opt_text(ingest::taken_upto(con));
  {
    SQLite::Statement q(con,
                        "SELECT started_at, status, message FROM job_run WHERE job_kind = ? "
                        "ORDER BY job_id DESC LIMIT 1");
    // Only full runs count as the last run; partial ones do not appear here.
    q.bind(1, std::string(runs::JOB_FULL));
    if (q.executeStep()) {
      out["last_run"] = Json{{"started_at", q.getColumn(0).getString()},
                             {"status", q.getColumn(1).isNull() ? Json(nullptr) : Json(q.getColumn(1).getString())},
                             {"message", q.getColumn(2).isNull() ? Json(nullptr) : Json(q.getColumn(2).getString())}};
    } else {
      out["last_run"] = nullptr;
    }
  }
  // The advertising coverage note, as the dashboard shows it.
  out["ad_note"] = profit::metrics::ad_coverage(con)["note"];
  // A failure here or in the progress below costs just that one field, and the page still gets the
  // rest of its status.
  try {
    out["needs_full"] = runs::auto_on_start(con) && runs::needs_full_today(con).first;
  } catch (...) {
    out["needs_full"] = false;
  }
  if (running && !steps.empty()) {
    std::vector<std::string> keys;
    for (const auto& r : steps) keys.push_back(r.key);
    out["run_kind"] = runs::progress::run_kind(keys, partial);
    try {
      out["progress"] = started ? Json(runs::progress::percent(con, *started, steps, partial)) : Json(nullptr);
    } catch (...) {
      out["progress"] = nullptr;
    }
  }
  out["missing_keys"] = _lack(plan);
  out["plan"] = plan.to_json();
  Json all = Json::array();
  for (const auto& st : _runner_steps(plan)) all.push_back({{"key", st.key}, {"label", st.label}});
  out["steps_all"] = std::move(all);
  return out;
}

Json jobs(Call& c) {
  c.check();
  auto con = db();
  SQLite::Statement q(con,
                      "SELECT job_id, job_kind, started_at, finished_at, status, message FROM job_run "
                      "ORDER BY job_id DESC LIMIT ?");
  q.bind(1, JOBS_SHOWN);
  Json rows = Json::array();
  // Only the id is read as a number; the remaining columns may be NULL and are passed on as such.
  auto col = [&](int i) { return q.getColumn(i).isNull() ? Json(nullptr) : Json(q.getColumn(i).getString()); };
  while (q.executeStep())
    rows.push_back({{"job_id", q.getColumn(0).getInt64()}, {"job_kind", col(1)}, {"started_at", col(2)},
                    {"finished_at", col(3)}, {"status", col(4)}, {"message", col(5)}});
  return Json{{"jobs", std::move(rows)}};
}

Json files_state(Call& c) {
  c.check();
  auto con = db();
  return ingest::intake::state(con);
}

Json files_scan(Call& c) {
  c.check();
  // The refusal and the mark are one step under the runner's lock, so no run starts until the
  // scan is over; the ingest lock keeps other processes out for the same time.
  const auto mark = runs::mark_scan();
  if (!mark) throw core::IngestRunning(std::string(INGEST_BUSY_TEXT));
  const auto lock = shell::acquire(1, 0.0);
  if (!lock) throw core::IngestRunning(std::string(INGEST_BUSY_TEXT));
  auto con = db();
  // Every begin needs its end. The good path ends with the connection, the failing one with null,
  // and an error from that second call is swallowed so that the original one is rethrown.
  ingest::deal_fees::defer_begin();
  ingest::intake::Result r;
  try {
    r = ingest::intake::intake(con, TO_STDOUT);
    ingest::deal_fees::defer_end(&con, TO_STDOUT);
  } catch (...) {
    try {
      ingest::deal_fees::defer_end(nullptr);
    } catch (...) {
    }
    throw;
  }
  Json out{{"result", r.to_json()}};
  // Read after the intake, so the answer shows the folder as the scan left it.
  const Json folder = ingest::intake::state(con);
  for (auto it = folder.begin(); it != folder.end(); ++it) out[it.key()] = *it;
  lock->release();
  return out;
}

Json files_dir(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  const auto it = j.find("dir");
  if (it == j.end() || !it->is_string()) throw core::UserError(std::string(DIR_NOT_TEXT));
  // Trimmed before the test, and the trimmed text is what gets stored. Empty text is let through
  // to the setting, while anything else must be a local path.
  const std::string dir = core::strip(it->get<std::string>());
  if (!dir.empty() && !ingest::intake::is_local_path(dir)) throw core::UserError(std::string(DIR_NOT_LOCAL));
  auto con = db();
  ingest::intake::set_dir(con, dir);
  return ingest::intake::state(con);
}

}  // namespace

bool _ingest_busy() { return runs::state().running || shell::other_holder().has_value(); }

// Without a plan this gives all steps that have an operation. With one, the plan decides both
// choice and order, and the file step, which is not in the rows, is put in where its key comes up.
// A key without a usable step is left out.
std::vector<runs::Step> _runner_steps(const std::optional<store::Plan>& plan) {
  // The copy has to live as long as the function, because `rows` and `file` may refer into it.
  const auto t = test_table();
  const std::vector<runs::Step>& rows = t ? t->steps : runs::STEPS;
  const runs::Step& file = t ? t->file : runs::FILE_STEP;
  std::vector<runs::Step> usable;
  for (const auto& s : rows)
    if (s.op) usable.push_back(s);
  if (!plan) return usable;
  std::vector<std::string> keys;
  for (const auto& s : usable) keys.emplace_back(s.key);
  std::vector<runs::Step> out;
  for (const auto& key : store::step_keys(*plan, keys)) {
    if (key == file.key) {
      out.push_back(file);
      continue;
    }
    for (const auto& s : usable)
      if (s.key == key) out.push_back(s);
  }
  return out;
}

// Copies the table, so the caller's may go away afterwards; null brings back the built-in steps.
void set_ingest_table_for_tests(const runs::StepTable* table) {
  std::lock_guard g(g_table_mu);
  if (table) {
    g_table = *table;
  } else {
    g_table.reset();
  }
}

void register_ingest_routes(Api& api) {
  api.post("/api/ingest", ingest_start);
  api.get("/api/ingest/status", ingest_status);
  api.get("/api/jobs", jobs);
  api.get("/api/files/state", files_state);
  api.post("/api/files/scan", files_scan);
  api.post("/api/files/dir", files_dir);
}

}  // namespace web
