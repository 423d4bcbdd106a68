#include "app/runs/sync_health.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>

#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/link/secrets.hpp"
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

std::string _auth_mode() {
  try {
    return linking::auth_mode();
  } catch (...) {
    if (auto forced = core::sp_auth_override()) return *forced;
    return core::IS_RELEASE ? "relay" : "direct";
  }
}

}  // namespace runs
