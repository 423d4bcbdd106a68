/*
 * Turns credential save times held in settings into deadlines counted in business days, derives
 * the two flags that ask for renewed authorisation, and sorts exceptions into short class names. A
 * settings text passes through setting_time and _utc to an instant, then through jst_day_of to a
 * day, to which plus_days adds the period. sp_relay_state joins those dates with the step record
 * from load_health and looks there for the class auth_sp, one of the names classify returns.
 */
#include "app/domain/sync_health.hpp"

#include <chrono>
#include <cstdlib>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>

#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/core/secrets.hpp"
#include "app/core/settings.hpp"

namespace domain {

namespace chr = std::chrono;

namespace {

std::optional<chr::year_month_day> jst_day_of(std::optional<core::Instant> t) {
  if (!t) return std::nullopt;
  return core::parse_date(core::to_biz_date(*t));
}

// Goes through sys_days so that the sum carries over month and year ends: 2024-01-31 plus 1 day
// gives 2024-02-01.
std::string plus_days(chr::year_month_day d, int days) {
  return core::format_date(chr::year_month_day(chr::sys_days(d) + chr::days(days)));
}

std::optional<core::Instant> setting_time(SQLite::Database& con, std::string_view key) {
  auto v = core::setting(con, key);
  return v ? _utc(*v) : std::nullopt;
}

}  // namespace

std::optional<core::Instant> _utc(std::string_view value) {
  std::string_view s = value;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  // Length alone picks the date-only path: ten characters are read as midnight of that day and
  // converted by core::to_utc. If they are no date, the ISO parser is not tried.
  if (s.size() == 10) {
    auto d = core::parse_date(s);
    if (!d) return std::nullopt;
    return core::to_utc(core::Naive(chr::local_days(*d)));
  }
  auto a = core::parse_iso(s);
  if (!a) return std::nullopt;
  return a->utc;
}

// Repairs a damaged or absent record in memory so that "steps" is an object afterwards.
// sp_relay_state relies on this when it indexes a const record, where a missing key is not
// created.
nlohmann::json load_health(SQLite::Database& con) {
  nlohmann::json rec = core::setting_json(con, HEALTH_KEY, nlohmann::json::object());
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
    // Whole days are compared and the limit day itself counts, so the flag turns on the same day
    // that reauth_dates gives as warn_on.
    due = today && chr::sys_days(*today) - chr::sys_days(*base) >= chr::days(REAUTH_WARN_DAYS);
  }
  out["reauth_due"] = due;

  // An SP authorisation failure counts when it came after the last credential save (every one
  // when nothing was saved); once something was saved, a failure without a readable time does not.
  auto saved = setting_time(con, "credentials_saved_at");
  bool relink = false;
  const nlohmann::json record = load_health(con);
  for (const auto& [key, entry] : record["steps"].items()) {
    // value() throws on anything but an object, hence the is_object test first; a missing field
    // yields null, which equals neither text.
    if (!entry.is_object() || entry.value("st", nlohmann::json()) != "error" ||
        entry.value("cls", nlohmann::json()) != "auth_sp")
      continue;
    if (!saved) {
      relink = true;
      break;
    }
    const auto& at = entry.value("at", nlohmann::json());
    auto when = at.is_string() ? _utc(at.get<std::string>()) : std::nullopt;
    // A failure at the very instant of the save does not count.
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
    return core::auth_mode();
  } catch (...) {
    if (auto forced = core::sp_auth_override()) return *forced;
    return core::IS_RELEASE ? "relay" : "direct";
  }
}

namespace {

// The statuses written as "({status})" or "が {status} を返しました" in `text`.
std::vector<int> quoted_statuses(const std::string& text) {
  static const std::regex re(R"(\((\d{3})\)|が (\d{3}) を返しました)");
  std::vector<int> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    const auto& m = *it;
    out.push_back(std::atoi((m[1].matched ? m[1] : m[2]).str().c_str()));
  }
  return out;
}

bool names_auth_status(const std::string& text) {
  for (int s : quoted_statuses(text)) {
    if (s == 401 || s == 403) return true;
  }
  return false;
}

}  // namespace

// The first matching test wins, going from exception type to message text. A TokenError with a
// non-empty kind is decided by that kind alone.
std::string classify(const std::exception& e, std::string_view) {
  if (dynamic_cast<const core::AdsAuthError*>(&e)) return "auth_ads";
  const std::string text = e.what();
  if (auto* t = dynamic_cast<const core::TokenError*>(&e)) {
    const std::string& k = t->token_kind();
    if (!k.empty()) {
      if (k == "relink") return "auth_sp";
      if (k == "relay_config") return "relay";
      if (k == "net") return "net";
      return "other";
    }
    static const std::regex token_status(R"(トークン取得に失敗 \((\d{3})\))");
    std::smatch m;
    if (std::regex_search(text, m, token_status)) {
      int s = std::atoi(m[1].str().c_str());
      // A throttled or failing token server says nothing about the credentials: 503 gives net,
      // while 400 goes on to the prefix test below.
      if (s == 429 || s >= 500) return "net";
    }
    if (text.rfind("ads", 0) == 0) return "auth_ads";
    return "auth_sp";
  }
  if (dynamic_cast<const core::NetError*>(&e)) return "net";
  if (dynamic_cast<const core::ReportError*>(&e)) return names_auth_status(text) ? "auth_sp" : "other";
  // Any other exception needs both an API name and a 401 or 403 in one of the quoted forms.
  if ((text.find("在庫API") != std::string::npos || text.find("Finances API") != std::string::npos) &&
      names_auth_status(text)) {
    return "auth_sp";
  }
  return "other";
}

}  // namespace domain
