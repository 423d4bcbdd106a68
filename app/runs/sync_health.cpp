#include "app/runs/sync_health.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/core/build_info.hpp"
#include "app/core/error_class.hpp"
#include "app/core/errors.hpp"
#include "app/link/secrets.hpp"
#include "app/runs/runner.hpp"
#include "app/store/settings.hpp"

namespace runs {

namespace chr = std::chrono;

namespace {

std::optional<chr::year_month_day> jst_day_of(std::optional<core::Instant> t) {
  if (!t) return std::nullopt;
  return core::parse_date(core::to_biz_date(*t));
}

std::string plus_days(chr::year_month_day d, int days) {
  return core::format_date(chr::year_month_day(chr::sys_days(d) + chr::days(days)));
}

std::optional<core::Instant> setting_time(SQLite::Database& con, std::string_view key) {
  auto v = store::setting(con, key);
  return v ? _utc(*v) : std::nullopt;
}

}  // namespace

std::optional<core::Instant> _utc(std::string_view value) {
  std::string_view s = value;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  if (s.size() == 10) {
    auto d = core::parse_date(s);
    if (!d) return std::nullopt;
    return core::to_utc(core::Naive(chr::local_days(*d)));
  }
  auto a = core::parse_iso(s);
  if (!a) return std::nullopt;
  return a->utc;
}

nlohmann::json load_health(SQLite::Database& con) {
  nlohmann::json rec = store::setting_json(con, HEALTH_KEY, nlohmann::json::object());
  if (!rec.is_object()) rec = nlohmann::json::object();
  if (!rec.contains("steps") || !rec["steps"].is_object()) rec["steps"] = nlohmann::json::object();
  return rec;
}

nlohmann::ordered_json secret_dates(SQLite::Database& con) {
  auto day = jst_day_of(setting_time(con, "sp_secret_saved_at"));
  if (!day) return nullptr;
  return {{"saved_on", core::format_date(*day)}, {"due_on", plus_days(*day, SECRET_LIFE_DAYS)}};
}

nlohmann::ordered_json reauth_dates(SQLite::Database& con) {
  auto day = jst_day_of(setting_time(con, REAUTH_BASE_KEY));
  if (!day) return nullptr;
  return {{"base_on", core::format_date(*day)},
          {"due_on", plus_days(*day, REAUTH_DAYS)},
          {"warn_on", plus_days(*day, REAUTH_WARN_DAYS)}};
}

nlohmann::ordered_json sp_relay_state(SQLite::Database& con, std::optional<core::Instant> now) {
  nlohmann::ordered_json out;
  out["reauth"] = reauth_dates(con);
  bool due = false;
  if (auto base = jst_day_of(setting_time(con, REAUTH_BASE_KEY))) {
    auto today = jst_day_of(now ? *now : core::now_utc());
    due = today && chr::sys_days(*today) - chr::sys_days(*base) >= chr::days(REAUTH_WARN_DAYS);
  }
  out["reauth_due"] = due;

  // An SP authorisation failure counts when it came after the last credential save (every one
  // when nothing was saved); once something was saved, a failure without a readable time does not.
  auto saved = setting_time(con, "credentials_saved_at");
  bool relink = false;
  const nlohmann::json record = load_health(con);
  for (const auto& [key, entry] : record["steps"].items()) {
    if (!entry.is_object() || entry.value("st", nlohmann::json()) != "error" ||
        entry.value("cls", nlohmann::json()) != "auth_sp")
      continue;
    if (!saved) {
      relink = true;
      break;
    }
    const auto& at = entry.value("at", nlohmann::json());
    auto when = at.is_string() ? _utc(at.get<std::string>()) : std::nullopt;
    if (when && *when > *saved) {
      relink = true;
      break;
    }
  }
  out["relink"] = relink;
  return out;
}

std::string _cut(std::string_view text, size_t n) {
  size_t cps = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && cps++ == n) break;
  }
  return std::string(text.substr(0, i));
}

nlohmann::ordered_json _put(const nlohmann::json& prev, std::string_view st, std::string_view at,
                            std::string_view cls, std::string_view msg) {
  nlohmann::ordered_json e;
  e["st"] = st;
  e["at"] = at;
  if (st != "error") {
    e["since"] = at;
    e["n"] = 0;
    e["cls"] = nullptr;
  } else {
    const bool again = prev.is_object() && prev.value("st", nlohmann::json()) == "error";
    std::string since(at);
    long long n = 1;
    if (again) {
      const auto& s = prev.value("since", nlohmann::json());
      if (s.is_string() && !s.get<std::string>().empty()) since = s.get<std::string>();
      const auto& pn = prev.value("n", nlohmann::json());
      n = (pn.is_number_integer() && pn.get<long long>() > 0 ? pn.get<long long>() : 0) + 1;
    }
    e["since"] = since;
    e["n"] = n;
    e["cls"] = cls.empty() ? std::string_view("other") : cls;
  }
  e["msg"] = _cut(msg, MSG_MAX);
  return e;
}

nlohmann::ordered_json record(SQLite::Database& con, const std::vector<StepOutcome>& steps,
                              const std::exception* run_error, std::optional<std::string> started) {
  if (run_error && dynamic_cast<const core::MissingSecret*>(run_error)) {
    return nlohmann::ordered_json::parse(load_health(con).dump());
  }
  const std::string at = started ? *started : core::iso_utc();
  // Read in stored order; a damaged value counts as empty and is replaced.
  nlohmann::ordered_json rec = nlohmann::ordered_json::parse(store::setting(con, HEALTH_KEY, ""), nullptr, false);
  if (!rec.is_object()) rec = nlohmann::ordered_json::object();
  if (!rec.contains("steps") || !rec["steps"].is_object()) rec["steps"] = nlohmann::ordered_json::object();
  auto& entries = rec["steps"];
  auto prev_of = [&](const std::string& key) {
    return entries.contains(key) ? nlohmann::json::parse(entries[key].dump()) : nlohmann::json();
  };
  for (const auto& s : steps) {
    if (s.key.empty() || (s.status != "ok" && s.status != "warn" && s.status != "error")) continue;
    entries[s.key] = _put(prev_of(s.key), s.status, at, s.cls, s.message);
  }
  const std::string run_key(RUN_KEY);
  if (!run_error) {
    entries.erase(run_key);
  } else {
    std::string cls;
    try {
      cls = core::classify(*run_error);
    } catch (...) {
      cls = "other";
    }
    entries[run_key] = _put(prev_of(run_key), "error", at, cls, run_error->what());
  }
  // Non-ASCII as it is; a byte sequence that is not UTF-8 is replaced rather than refused.
  store::set_setting_text(con, HEALTH_KEY, rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return rec;
}

std::pair<bool, std::string> full_done_today(SQLite::Database& con, core::Instant now) {
  const std::string today = core::to_biz_date(now);
  struct Row {
    std::optional<core::Instant> started;
    std::string status, message;
  };
  std::vector<Row> rows;  // today's full runs, newest first
  SQLite::Statement q(con,
                      "SELECT started_at, COALESCE(status, ''), COALESCE(message, '') FROM job_run "
                      "WHERE job_kind = ? ORDER BY job_id DESC LIMIT ?");
  q.bind(1, std::string(JOB_FULL));
  q.bind(2, FULL_RUNS_READ);
  while (q.executeStep()) {
    auto started = _utc(q.getColumn(0).getString());
    if (!started || core::to_biz_date(*started) != today) continue;
    rows.push_back({started, q.getColumn(1).getString(), q.getColumn(2).getString()});
  }
  const auto saved = setting_time(con, "credentials_saved_at");
  if (std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.status == "ok"; })) {
    const auto skipped = setting_time(con, ADS_SKIPPED_KEY);
    if (skipped && saved && *saved > *skipped) return {false, "広告APIの情報を保存したので、広告も取り込みます"};
    return {true, "今日（" + today + "）はすでに取り込み済み"};
  }
  if (rows.empty()) return {false, "今日はまだ取り込んでいません"};
  const Row& last = rows.front();
  // The seller's own save comes first; the daily cap then holds also for runs that ended the
  // process, so a run that crashes is not restarted at every launch.
  if (saved && last.started && *saved > *last.started) return {false, "連携の設定を保存したので、やり直します"};
  if (static_cast<int>(rows.size()) >= RETRY_MAX) return {true, "今日は取り込み済み（失敗あり。明日やり直します）"};
  if ((last.status != "warn" && last.status != "error") || last.message.find("（中断）") != std::string::npos)
    return {false, "前回の取り込みが途中で終わったため、やり直します"};
  if (!last.started || now >= *last.started + chr::hours(RETRY_H))
    return {false, "前回の取り込みに失敗があったため、やり直します"};
  const auto retry = chr::floor<chr::minutes>(*last.started + chr::hours(RETRY_H) + core::JST).time_since_epoch();
  const auto in_day = retry - chr::floor<chr::days>(retry);
  return {true, fmt::format("今日は取り込み済み（失敗あり。{:02}:{:02} 以降にやり直します）",
                            chr::duration_cast<chr::hours>(in_day).count(), (in_day % chr::hours(1)).count())};
}

std::string _auth_mode() {
  try {
    return linking::auth_mode();
  } catch (...) {
    if (auto forced = core::sp_auth_override()) return *forced;
    return core::IS_RELEASE ? "relay" : "direct";
  }
}

}  // namespace runs
