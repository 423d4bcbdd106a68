/*
 * Keeps one JSON record in the settings table and works out from it, from counts over the database
 * and from the caller's environment which setup step a user has reached. The usual path is ensure
 * for the record, facts for the counts, view for the answer, then finish_if_done, which closes the
 * record once nothing is open. view touches no database, so it can be judged on made-up values.
 * The status moves from active to done and not back, and answers are stored only while it is
 * active.
 */
#include "app/notices/setup.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/finances.hpp"
#include "app/ingest/orders.hpp"
#include "app/link/secrets.hpp"
#include "app/profit/costs.hpp"
#include "app/runs/runner.hpp"
#include "app/runs/sync_health.hpp"
#include "app/store/settings.hpp"

namespace notices::setup {

using ojson = nlohmann::ordered_json;

namespace {

template <class C>
bool among(const C& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// An absent record is not active. The lookup on a const object needs the key to exist, which read
// ensures by replacing a record without a status.
bool active(const std::optional<ojson>& rec) { return rec && (*rec)["status"] == "active"; }

// Takes exactly one row for granted, as COUNT and a bare SELECT EXISTS give even over empty
// tables. Queries with parameters build their own statement.
std::int64_t count(SQLite::Database& con, const char* sql) {
  SQLite::Statement q(con, sql);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

std::string jst_today() { return core::to_biz_date(core::now_utc()); }

// A product group of the user's own, or a full run that ended well on an earlier business day.
bool existing_user(SQLite::Database& con) {
  if (count(con, "SELECT EXISTS (SELECT 1 FROM product WHERE status <> 'system')")) return true;
  SQLite::Statement q(con,
                      "SELECT started_at FROM job_run WHERE job_kind = ? AND status IN ('ok', 'warn') "
                      "ORDER BY job_id DESC LIMIT ?");
  q.bind(1, std::string(runs::JOB_FULL));
  q.bind(2, EXISTING_RUNS);
  const std::string today = jst_today();
  // A start that is NULL or cannot be parsed proves nothing, so the loop goes on to older runs.
  // Dates are compared as text, which needs the year-month-day form. With today 2026-05-30, a run
  // from 2026-05-29 settles it and one from earlier today does not.
  while (q.executeStep()) {
    if (q.getColumn(0).isNull()) continue;
    const auto t = runs::_utc(q.getColumn(0).getString());
    if (t && core::to_biz_date(*t) < today) return true;
  }
  return false;
}

// Stores an answer on an active record; any other record comes back unchanged.
ojson answer(SQLite::Database& con, std::string_view field, std::string_view choice) {
  auto rec = read(con);
  if (!active(rec)) return rec.value_or(ojson{{"v", 1}, {"status", "done"}, {"why", "broken"}});
  (*rec)[std::string(field)] = std::string(choice);
  store::set_setting(con, KEY, *rec);
  return *rec;
}

}  // namespace

std::optional<ojson> read(SQLite::Database& con) {
  std::optional<std::string> raw;
  try {
    raw = store::setting(con, KEY);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!raw) return std::nullopt;
  // With exceptions off, a parse failure gives a discarded value, which is not an object. The
  // checks below run in this order because looking up a key on an array or a number would throw.
  auto rec = ojson::parse(*raw, nullptr, /*allow_exceptions=*/false);
  const bool sound = rec.is_object() && rec.contains("status") &&
                     (rec["status"] == "active" || rec["status"] == "done");
  if (!sound) return ojson{{"v", 1}, {"status", "done"}, {"why", "broken"}};
  return rec;
}

ojson ensure(SQLite::Database& con, const store::Plan& plan) {
  if (auto rec = read(con)) return *rec;
  const std::string now = core::iso_utc();
  const ojson fresh = existing_user(con)
                          ? ojson{{"v", 1}, {"status", "done"}, {"why", "existing"}, {"done_at", now}}
                          : ojson{{"v", 1}, {"status", "active"}, {"why", "new"}, {"since", now}, {"excel", nullptr}};
  // Only the first of two racing starts inserts; both read back the same row.
  SQLite::Statement q(con,
                      "INSERT INTO app_setting (key, value, updated_at) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT(key) DO NOTHING");
  q.bind(1, std::string(KEY));
  q.bind(2, fresh.dump());
  q.bind(3, now);
  q.exec();
  // The row is read again because another start may have won the insert with a different
  // timestamp; the local record serves only if that read gives nothing. The loser goes on to
  // prepare_first too, whose checks allow for a repeat.
  auto rec = read(con).value_or(fresh);
  if (active(rec)) prepare_first(con, plan);
  return rec;
}

void prepare_first(SQLite::Database& con, const store::Plan& plan) {
  if (!store::uses_api(plan, "sp")) return;
  // Two independent guards: the backfill is turned on only if no fetch is recorded and it is not
  // already on, and the history state is set only if it has none and no order line exists.
  if (!ingest::finances::last_fetched(con) && !ingest::finances::backfill_on(con))
    ingest::finances::set_backfill(con, true);
  if (!ingest::hist_state(con) && count(con, "SELECT EXISTS (SELECT 1 FROM order_line)") == 0)
    ingest::set_hist(con, ingest::HIST_DONE);
}

ojson answer_excel(SQLite::Database& con, std::string_view choice) {
  if (!among(EXCEL_CHOICES, choice)) throw core::UserError(std::string(BAD_EXCEL));
  return answer(con, "excel", choice);
}

ojson answer_ads(SQLite::Database& con, std::string_view choice) {
  if (!among(ADS_CHOICES, choice)) throw core::UserError(std::string(BAD_ADS));
  return answer(con, "ads", choice);
}

ojson note_excel(SQLite::Database& con, ojson result) {
  try {
    // Only an explicit done of false means the import is unfinished. A result without that key,
    // such as {"ok": 1}, or one that is not an object, counts as imported.
    const bool imported = !(result.is_object() && result.contains("done") && result["done"] == false);
    auto rec = read(con);
    if (imported && active(rec) && (*rec)["excel"] != "yes") {
      (*rec)["excel"] = "yes";
      store::set_setting(con, KEY, *rec);
    }
  } catch (const std::exception&) {
    // The import has succeeded; the guide judges the spreadsheet step from the data as well.
  }
  return result;
}

ojson finish(SQLite::Database& con, std::string_view why) {
  auto rec = read(con);
  if (rec && (*rec)["status"] == "done") return *rec;
  // Starting from the stored record keeps the answers given so far; without one, a minimal record
  // is begun so that the finish is still stored.
  ojson out = rec.value_or(ojson{{"v", 1}});
  out["status"] = "done";
  out["why"] = std::string(why);
  out["done_at"] = core::iso_utc();
  store::set_setting(con, KEY, out);
  return out;
}

Facts facts(SQLite::Database& con) {
  Facts f;
  f.orders_fetched = count(con, "SELECT EXISTS (SELECT 1 FROM fetch_state WHERE key = 'order')") != 0;
  f.excel_months = count(con, "SELECT COUNT(*) FROM acct_frozen_month");
  f.excel_hold = count(con, "SELECT COUNT(*) FROM legacy_cost WHERE applied_at IS NULL");
  f.ads_imported = count(con,
                         "SELECT COUNT(*) FROM file_intake WHERE status = 'ok' "
                         "AND kind IN ('ads_product_report', 'ads_campaign_report')");
  {
    // Any good full run in the past is enough, while the next query takes the newest run alone. A
    // warn run followed by an error gives ingest_ok true with a last status of error.
    SQLite::Statement q(con, "SELECT EXISTS (SELECT 1 FROM job_run WHERE job_kind = ? AND status IN ('ok', 'warn'))");
    q.bind(1, std::string(runs::JOB_FULL));
    q.executeStep();
    f.ingest_ok = q.getColumn(0).getInt() != 0;
  }
  {
    SQLite::Statement q(con,
                        "SELECT COALESCE(status, ''), COALESCE(message, ''), started_at FROM job_run "
                        "WHERE job_kind = ? ORDER BY job_id DESC LIMIT 1");
    q.bind(1, std::string(runs::JOB_FULL));
    if (q.executeStep())
      f.last = LastRun{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()};
  }
  f.orders_n = count(con, "SELECT COUNT(*) FROM order_line");
  f.sku_n = count(con, "SELECT COUNT(*) FROM sku");
  const auto costs = profit::costs::cost_counts(con);
  f.cost_ready = costs.ready;
  f.cost_total = costs.total;
  const std::string today = jst_today();
  // Both ends of BETWEEN count, hence one day less: for 2026-05-30 the window opens on 2026-03-02
  // and spans 90 days.
  const auto from = core::format_date(std::chrono::sys_days(*core::parse_date(today)) -
                                      std::chrono::days(UNGROUPED_DAYS - 1));
  // Without COALESCE a NULL status would make the comparison NULL and drop the line. A SKU counts
  // once however many lines it has, and it counts when it is unknown to the sku table or sits in a
  // system group.
  SQLite::Statement q(con,
                      "SELECT COUNT(DISTINCT o.seller_sku) FROM order_line o "
                      "WHERE o.biz_date BETWEEN ?1 AND ?2 AND COALESCE(o.order_status, '') <> 'Cancelled' "
                      "AND NOT EXISTS (SELECT 1 FROM sku s JOIN product p ON p.product_id = s.product_id "
                      "WHERE s.seller_sku = o.seller_sku AND p.status <> 'system')");
  q.bind(1, from);
  q.bind(2, today);
  q.executeStep();
  f.ungrouped_n = q.getColumn(0).getInt64();
  return f;
}

ojson view(const ojson& record, const Facts& f, const Env& env) {
  const ojson done_answer{{"done", true}};
  if (record.value("status", "") != "active") return done_answer;
  const bool sp_api = store::uses_api(env.plan, "sp");
  const bool ads_api = store::uses_api(env.plan, "ads");
  const ojson excel_answer = record.contains("excel") ? record["excel"] : ojson(nullptr);
  const ojson ads_answer = record.contains("ads") ? record["ads"] : ojson(nullptr);

  // The ingest state.
  std::string ingest_state = "todo", ingest_message;
  bool interrupted = false;
  if (env.running) {
    ingest_state = "running";
  } else if (sp_api) {
    // Under the API plan a good run is not enough: without the order mark in fetch_state the step
    // shows as failed with ORDERS_GAP. Both checks come before the last run's status, so an old
    // success with the mark outweighs a later error.
    if (f.ingest_ok && f.orders_fetched) {
      ingest_state = "done";
    } else if (f.ingest_ok) {
      ingest_state = "failed";
      ingest_message = ORDERS_GAP;
    } else if (f.last && f.last->status == "error") {
      ingest_state = "failed";
      ingest_message = f.last->message;
    } else if (f.last) {
      interrupted = f.last->status.empty() || f.last->message.find("（中断）") != std::string::npos;
    }
  } else if (f.orders_n > 0) {
    ingest_state = "done";
  } else if (f.last) {
    ingest_message = NO_REPORT;
  }

  const bool unreadable = among(env.missing, linking::UNREADABLE_MARK);
  // The advertising keys may stay empty (the intake then leaves advertising out): they never
  // hold the link step.
  auto is_ads = [](const std::string& key) {
    return std::any_of(linking::ADS_ROWS.begin(), linking::ADS_ROWS.end(), [&](const auto& r) { return r.key == key; });
  };
  // An empty list gives true. The unreadable mark is not an advertising key, so it holds this step
  // open.
  const bool link_done = std::all_of(env.missing.begin(), env.missing.end(), is_ads);
  const bool any_api = sp_api || ads_api;
  const bool excel_done = excel_answer == "yes" || excel_answer == "no" || f.excel_months > 0 || f.excel_hold > 0;
  const bool ads_done = ads_answer == "done" || ads_answer == "none" || f.ads_imported > 0;
  // Having no SKU to cost counts as done only after a finished ingest with nothing ungrouped. With
  // 2 of 5 costs entered the step is open; at 5 of 5 it closes even if ungrouped SKUs remain.
  const bool cost_done = (f.cost_total > 0 && f.cost_ready >= f.cost_total) ||
                         (ingest_state == "done" && f.cost_total == 0 && f.ungrouped_n == 0);
  // Per step: skipped, done.
  const std::array<std::pair<bool, bool>, 5> judged{{
      {false, excel_done},
      {!any_api, link_done},
      {ads_api, ads_done},
      {false, ingest_state == "done"},
      {false, cost_done},
  }};
  // The rows of judged must follow the order of STEPS, as one index reads both. The first step
  // neither skipped nor done is the current one, even if later steps are done already.
  std::optional<size_t> now;
  for (size_t i = 0; i < STEPS.size() && !now; ++i)
    if (!judged[i].first && !judged[i].second) now = i;
  if (!now) return done_answer;

  ojson steps = ojson::array();
  for (size_t i = 0; i < STEPS.size(); ++i) {
    const std::string_view label = STEPS[i] == "ingest" && !sp_api ? FILE_INGEST_LABEL : LABELS[i];
    const char* state = judged[i].first ? "skip" : judged[i].second ? "done" : i == *now ? "now" : "todo";
    steps.push_back(ojson{{"key", STEPS[i]}, {"label", label}, {"state", state}});
  }
  ojson labels = ojson::array(), key_labels = ojson::array(), ads_labels = ojson::array();
  bool relay_todo = false;
  for (const auto& key : env.missing) {
    const std::string label = linking::label_of(key);
    labels.push_back(label);
    // Searching backwards from position 0 makes this a prefix test. labels takes every key, the
    // unreadable mark included, while the OAUTH_ keys are otherwise reduced to a flag.
    if (key.rfind("OAUTH_", 0) == 0) {
      relay_todo = true;
    } else if (is_ads(key)) {
      ads_labels.push_back(label);
    } else if (key != linking::UNREADABLE_MARK) {
      key_labels.push_back(label);
    }
  }
  return ojson{
      {"done", false},
      {"step", STEPS[*now]},
      {"steps", steps},
      {"running", env.running},
      {"excel", {{"answer", excel_answer}, {"months", f.excel_months}, {"hold", f.excel_hold}}},
      {"ads", {{"answer", ads_answer}, {"imported", f.ads_imported}}},
      {"link",
       {{"mode", env.mode},
        {"sp", sp_api},
        {"ads", ads_api},
        {"labels", labels},
        {"relay_todo", relay_todo},
        {"key_labels", key_labels},
        {"ads_labels", ads_labels},
        {"unreadable", unreadable}}},
      {"ingest", {{"state", ingest_state}, {"message", ingest_message}, {"interrupted", interrupted}, {"sp_api", sp_api}}},
      {"cost",
       {{"ready", f.cost_ready},
        {"total", f.cost_total},
        {"missing_n", std::max<std::int64_t>(0, f.cost_total - f.cost_ready)},
        {"has_sku", f.cost_total > 0},
        {"ungrouped_n", f.ungrouped_n}}},
  };
}

ojson finish_if_done(SQLite::Database& con, ojson answer) {
  // The record is read again, so a done answer for a record that is already finished, damaged or
  // absent causes no write.
  if (answer.value("done", false) && active(read(con))) finish(con);
  return answer;
}

}  // namespace notices::setup
