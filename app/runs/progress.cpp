/*
 * Turns step durations stored from earlier runs into a percent for the current one. The data goes
 * in a circle: record writes rows to ingest_step_time, average reads them back, expected adjusts
 * them to the planned work, and estimate weighs the steps with the result. percent ties this
 * together and keeps one run's expectations and last answer in globals under g_mu. A different
 * started_at replaces that state, so switching between two runs recomputes the expectations and
 * loses the earlier floor. estimate and run_kind use neither the database nor the globals.
 */
#include "app/runs/progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/core/timez.hpp"
#include "app/ingest/ads_client.hpp"
#include "app/ingest/catchup.hpp"
#include "app/ingest/finances.hpp"
#include "app/ingest/inventory.hpp"
#include "app/ingest/ledger.hpp"
#include "app/ingest/mfn_stock.hpp"
#include "app/ingest/orders.hpp"
#include "app/platform/clock.hpp"
#include "app/profit/inventory.hpp"
#include "app/store/db.hpp"

namespace runs::progress {

namespace {

std::mutex g_mu;  // guards the held expectations and the last percent
std::optional<std::string> g_run;  // started_at of the run whose expectations are held
Expected g_expected;
int g_last = 0;

template <size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

bool finished(std::string_view status) { return status == "ok" || status == "warn" || status == "error"; }

bool has(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

double wall_now() {
  return std::chrono::duration<double>(platform::clock().now_utc().time_since_epoch()).count();
}

// The mean of the newest usable rows of `key`, or the default with too few.
double average(SQLite::Database& con, const std::string& key) {
  // A failed query ends in the default duration too, so an estimate never fails for want of
  // history.
  try {
    SQLite::Statement q(con,
                        "SELECT sec FROM ingest_step_time WHERE step_key = ? AND skipped = 0 "
                        "AND status IN ('ok', 'warn') ORDER BY id DESC LIMIT ?");
    q.bind(1, key);
    q.bind(2, SAMPLES);
    double sum = 0;
    int n = 0;
    while (q.executeStep()) {
      sum += q.getColumn(0).getDouble();
      ++n;
    }
    // Rows of 20, 25 and 30 seconds give 25; with only the first two, the default is used.
    if (n >= MIN_SAMPLES) return sum / n;
  } catch (...) {
  }
  return default_sec(key);
}

// Zero means the key is not a report step; expected tests for it before dividing by the count.
int reports_of(std::string_view key) {
  for (const auto& [k, n] : ADS_REPORTS)
    if (k == key) return n;
  return 0;
}

struct Part {
  double total = 0, done = 0;
};

}  // namespace

double default_sec(std::string_view key) {
  for (const auto& [k, sec] : DEFAULT_SEC)
    if (k == key) return sec;
  return UNKNOWN_SEC;
}

std::set<std::string> predicted_skips(SQLite::Database& con, const std::vector<std::string>& keys, bool partial) {
  std::set<std::string> out;
  // Skips found before a lookup fails stay in the set, so the order of the three checks matters on
  // failure.
  try {
    if (partial && has(keys, "inventory")) {
      const auto age = ingest::inventory::age_minutes(con);
      // With no known age the step is expected to run.
      if (age && *age < ingest::inventory::QUICK_MIN) out.insert("inventory");
    }
    if (!partial && has(keys, "finances") && !ingest::finances::acct_due(con).first) out.insert("finances");
    if (has(keys, "mfn_stock") && profit::inventory::read_show(con) == "fba") out.insert("mfn_stock");
  } catch (...) {
  }
  return out;
}

Expected expected(SQLite::Database& con, const std::vector<std::string>& keys, bool partial) {
  const auto skips = predicted_skips(con, keys, partial);
  Expected out;
  for (const auto& key : keys) {
    if (skips.count(key)) {
      // Zero seconds takes the step out of the weighting, so finishing it does not make the
      // percent jump.
      out[key] = 0.0;
      continue;
    }
    const double avg = average(con, key);
    double sec = avg;
    if (const int per = reports_of(key)) {
      try {
        // Scales the average to this run's report count: 30 seconds for a step with 2 usual
        // reports is 15 each, so 3 reports give 45.
        sec = avg / per * ingest::catchup::report_count(con, key, ingest::ads_client::local_today());
      } catch (...) {
        sec = avg;
      }
    } else if (key == "finances") {
      try {
        sec = FIN_MONTH_SEC * static_cast<double>(ingest::finances::planned_months(con).size());
      } catch (...) {
        sec = 60.0;
      }
    } else if (key == "orders_old") {
      try {
        const auto n = ingest::hist_plan(con, core::now_utc()).size();
        // Counts at least one chunk, so an empty plan still gives 45 seconds, not zero.
        sec = OLD_CHUNK_SEC * static_cast<double>(std::max<size_t>(1, n));
      } catch (...) {
        sec = OLD_CHUNK_SEC;
      }
    } else if (key == "mfn_stock") {
      try {
        sec = ingest::mfn_stock::waiting(con) ? avg : ingest::mfn_stock::WAIT_SEC;
      } catch (...) {
        sec = avg;
      }
    } else if (key == "stocktake") {
      try {
        const auto due = ingest::ledger::due_days(con).size();
        // Days beyond the per-run limit add nothing, and no due days give zero.
        sec = STOCK_DAY_SEC * static_cast<double>(std::min<std::size_t>(due, ingest::ledger::MAX_PER_RUN));
      } catch (...) {
        sec = avg;  // the due days unknown: its average, as every other step
      }
    }
    out[key] = sec;
  }
  return out;
}

int estimate(const std::vector<StepRecord>& steps, const Expected& expected, double now) {
  Part main, lane, tail;
  int finished_n = 0;
  for (const auto& s : steps) {
    Part& part = among(LANE, s.key) ? lane : among(TAIL, s.key) ? tail : main;
    const auto it = expected.find(s.key);
    const double exp = it == expected.end() ? default_sec(s.key) : it->second;
    part.total += exp;
    if (finished(s.status)) {
      part.done += exp;
      ++finished_n;
    } else if (s.status == RUNNING && s.t0) {
      // The clamp keeps a clock behind t0 from counting as negative progress and an overrunning
      // step from looking finished: expected at 40 seconds, it counts 38 at most until its status
      // changes.
      part.done += std::clamp(now - *s.t0, 0.0, CAP * exp);
    }
  }
  // Main line and lane overlap in time, so the longer one decides; the tail adds to it.
  const double total = std::max(main.total, lane.total) + tail.total;
  // Nothing has an expected duration, so steps are counted instead: 2 of 3 finished give 66.
  if (total <= 0) {
    if (steps.empty()) return 0;
    return std::min(99, static_cast<int>(100.0 * finished_n / static_cast<double>(steps.size())));
  }
  // Example: main 30 of 60 done, lane 0 of 40, tail 0 of 10. The total is 70, the remainder
  // max(30, 40) + 10 = 50, and 20 / 70 gives 28.
  const double remaining = std::max(main.total - main.done, lane.total - lane.done) + (tail.total - tail.done);
  // The small addend stops a quotient that rounding left just under a whole number from being
  // floored to the one below.
  const double pct = std::floor(100.0 * (total - remaining) / total + 1e-9);
  return static_cast<int>(std::clamp(pct, 0.0, 99.0));
}

int percent(SQLite::Database& con, const std::string& started_at, const std::vector<StepRecord>& steps, bool partial,
            std::optional<double> now) {
  Expected exp;
  {
    std::lock_guard g(g_mu);
    if (g_run != started_at) {
      // Cleared first and set again only after expected returns, so an exception there leaves no
      // half-built state and the next call starts over.
      g_run.reset();
      g_expected.clear();
      g_last = 0;
      std::vector<std::string> keys;
      for (const auto& s : steps) keys.push_back(s.key);
      g_expected = expected(con, keys, partial);
      g_run = started_at;
    }
    // The copy lets estimate work without the lock.
    exp = g_expected;
  }
  const int pct = estimate(steps, exp, now ? *now : wall_now());
  std::lock_guard g(g_mu);
  if (g_run != started_at) return pct;  // another run took over meanwhile
  g_last = std::max(g_last, pct);
  return g_last;
}

// A kind needs only a subset of its keys: orders alone is quick, also together with files, while
// orders with settlement is partial.
std::string run_kind(const std::vector<std::string>& keys_in, bool partial) {
  if (!partial) return "full";
  std::vector<std::string> keys;
  for (const auto& k : keys_in)
    if (k != "files") keys.push_back(k);
  // An empty list (a selection of the file step alone) is none of the named kinds.
  if (keys.empty()) return "partial";
  auto all_in = [&](std::initializer_list<std::string_view> set) {
    return std::all_of(keys.begin(), keys.end(),
                       [&](const std::string& k) { return std::find(set.begin(), set.end(), k) != set.end(); });
  };
  if (all_in({"orders", "compute", "inventory"})) return "quick";
  if (all_in({"settlement", "finances"})) return "acct";
  if (all_in({"orders_old"})) return "old";
  return "partial";
}

int record(SQLite::Database& con, const std::string& started_at, const std::vector<StepRecord>& steps, bool partial) {
  // Points into steps, which outlives the transaction below. Failed steps are stored as well,
  // though average passes over them.
  std::vector<const StepRecord*> rows;
  for (const auto& s : steps)
    if (s.sec && finished(s.status)) rows.push_back(&s);
  if (rows.empty()) return 0;
  return store::atomic(
      con,
      [&] {
        const std::string at = core::iso_utc();
        SQLite::Statement ins(con,
                              "INSERT INTO ingest_step_time (run_started_at, step_key, sec, status, skipped, partial, "
                              "recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
        SQLite::Statement trim(con,
                               "DELETE FROM ingest_step_time WHERE step_key = ? AND id NOT IN "
                               "(SELECT id FROM ingest_step_time WHERE step_key = ? ORDER BY id DESC LIMIT ?)");
        std::set<std::string> written;
        for (const StepRecord* s : rows) {
          ins.bind(1, started_at);
          ins.bind(2, s->key);
          ins.bind(3, *s->sec);
          ins.bind(4, s->status);
          // The flag keeps the short time of a step that did nothing out of the average.
          ins.bind(5, s->message.find(SKIP_WORD) != std::string::npos ? 1 : 0);
          ins.bind(6, partial ? 1 : 0);
          ins.bind(7, at);
          ins.exec();
          ins.reset();
          written.insert(s->key);
        }
        // Trims once per distinct key after all inserts, so the new rows count towards KEEP.
        // Failed and skipped rows take up places too, which can leave fewer usable ones.
        for (const auto& key : written) {
          trim.bind(1, key);
          trim.bind(2, key);
          trim.bind(3, KEEP);
          trim.exec();
          trim.reset();
        }
        return static_cast<int>(rows.size());
      },
      "step_times");
}

}  // namespace runs::progress
