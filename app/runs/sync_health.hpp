// The intake health record (setting `sync_health`): per step the outcome of the last run that
// finished it and, while it fails, since when, how often in a row and of what class; written once
// at the end of every run. Also what the credential and link screens read of it: the time reading
// rule, the SP-API client-secret dates, the yearly re-authorisation dates of the relay link, the
// relink finding, and the SP-API authentication mode for screens.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/timez.hpp"

namespace SQLite {
class Database;
}

namespace runs {

inline constexpr std::string_view HEALTH_KEY = "sync_health";
inline constexpr std::string_view REAUTH_BASE_KEY = "sp_reauth_base_at";
inline constexpr int SECRET_LIFE_DAYS = 180;
inline constexpr int REAUTH_DAYS = 365;
inline constexpr int REAUTH_WARN_DAYS = 330;
inline constexpr size_t MSG_MAX = 200;
inline constexpr std::string_view RUN_KEY = "run";

// At most `n` code points of `text`, cut at a character boundary.
std::string _cut(std::string_view text, size_t n);

// What the record takes of one step record of a run.
struct StepOutcome {
  std::string key;
  std::string status;  // "ok", "warn", "error"; anything else leaves the entry alone
  std::string message;
  std::string cls;     // failure class of an error
};

// One entry after a run that finished its step with `st` (message cut to MSG_MAX): ok and warn
// forget earlier failures; an error after an error keeps `since` and counts on.
nlohmann::ordered_json _put(const nlohmann::json& prev, std::string_view st, std::string_view at,
                            std::string_view cls, std::string_view msg);

// Updates the record from a run's steps and the error that ended it (null on the success path),
// stores it and answers it. `started`: the run's start (now when absent). A run ended by
// MissingSecret leaves the record as it is.
nlohmann::ordered_json record(SQLite::Database& con, const std::vector<StepOutcome>& steps,
                              const std::exception* run_error, std::optional<std::string> started = std::nullopt);

// Empty: absent; exactly ten characters: that date ("YYYY-MM-DD") at midnight Japan time;
// otherwise an ISO 8601 instant ("Z" allowed, no offset counts as UTC); unreadable: absent.
std::optional<core::Instant> _utc(std::string_view value);

// The stored record; a missing or damaged value gives {"steps": {}}.
nlohmann::json load_health(SQLite::Database& con);

// {saved_on, due_on} from `sp_secret_saved_at` (due 180 days later), or null. Never fails on a
// bad value.
nlohmann::ordered_json secret_dates(SQLite::Database& con);
// {base_on, due_on (+365 days), warn_on (+330 days)} from `sp_reauth_base_at`, or null.
nlohmann::ordered_json reauth_dates(SQLite::Database& con);
// {reauth, reauth_due, relink} of the relay mode, from the settings and the record only (no
// network). `now` absent: the process clock.
nlohmann::ordered_json sp_relay_state(SQLite::Database& con, std::optional<core::Instant> now = std::nullopt);

// --- the daily full-run rule ---------------------------------------------------------------------

inline constexpr int RETRY_H = 4;         // hours after a failed full run's start before it is retried
inline constexpr int RETRY_MAX = 3;       // full runs a day after which failures wait for the next day
inline constexpr int FULL_RUNS_READ = 20; // the newest full runs the rule looks at

// (done, the Japanese reason): whether today's (Japan time) full run is done at `now`, over the newest FULL_RUNS_READ full runs
// of `job_run`. A failed newest run is retried when the credentials were saved after its start;
// otherwise never after RETRY_MAX runs that day; else at once when it was interrupted, or
// RETRY_H hours after its start.
std::pair<bool, std::string> full_done_today(SQLite::Database& con, core::Instant now);

// "relay" or "direct" for screens: auth_mode of the profile's store; when that fails in any way,
// the development override, else "relay" in a release build and "direct" in a development build.
// Never raises.
std::string _auth_mode();


}  // namespace runs
