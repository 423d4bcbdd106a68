// The intake health record (setting `sync_health`): per step the outcome of the last run that
// finished it and, while it fails, since when, how often in a row and of what class; written once
// at the end of every run. Also what the credential and link screens read of it: the time reading
// rule, the SP-API client-secret dates, the yearly re-authorisation dates of the relay link, the
// relink finding, and the SP-API authentication mode for screens. From the record, the credential
// state, the plan and the freshness of the stored data it makes the intake rows of the notices
// panel: at most one intake row (the first problem in a fixed order) and one deadline row.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/timez.hpp"
#include "app/store/plan.hpp"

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


// --- notice rows ---------------------------------------------------------------------------------
// A row is {kind, text, title, go, sig}: `title` holds the details line by line, `go` the screen it
// opens ("conn", "sync", "quick", "files"), `sig` stays the same while one problem lasts and moves
// when it passes a stage, so the panel opens by itself only for something new (empty: never).

inline constexpr std::string_view SEEN_KEY = "sync_notice_seen";
inline constexpr int ORDER_STALE_H = 72;
inline constexpr int ADS_STALE_D = 3;
inline constexpr int SETTLE_STALE_D = 3;
inline constexpr int SETTLE_KEEP_D = 90;
inline constexpr int ACCT_GRACE_D = 3;
inline constexpr int DEADLINE_D = 30;
inline constexpr int NET_REPEAT = 2;
inline constexpr int SECRET_DAYS = SECRET_LIFE_DAYS;
inline constexpr int SECRET_WARN_D = 150;
inline constexpr int REAUTH_WARN_D = REAUTH_WARN_DAYS;
inline constexpr int FILE_ORDER_STALE_D = 3;
inline constexpr int FILE_ADS_STALE_D = 3;
inline constexpr int FILE_SETTLE_STALE_D = 21;
inline constexpr int FILE_INV_STALE_D = 7;
inline constexpr int FILE_TXN_DUE_DAY = 5;
inline constexpr size_t SEEN_KEEP = 30;
using Name = std::pair<std::string_view, std::string_view>;
inline constexpr std::array<Name, 2> AUTH_NAME{{{"auth_sp", "SP-API（注文・在庫など）"}, {"auth_ads", "広告API"}}};
inline constexpr std::array<Name, 5> FILE_LABEL{{{"order", "注文レポート"},
                                                 {"ads", "広告レポート"},
                                                 {"settlement", "決済レポート"},
                                                 {"inventory", "FBA在庫レポート"},
                                                 {"txn", "月次トランザクションレポート"}}};

// A freshness finding of a group fetched by API. `left`: days until data can no longer be
// fetched, when that applies.
struct Finding {
  std::string what;
  int days = 0;
  std::optional<int> left;
  std::string anchor;
  std::string line;
};
// Orders, advertising kinds, settlement and accounting lagging behind at `now` (the plan read
// when absent); a source whose value cannot be read is skipped.
std::vector<Finding> stale(SQLite::Database& con, core::Instant now, std::optional<store::Plan> plan = std::nullopt);

// A freshness finding of a group read from files: `kind` of FILE_LABEL, `last` the newest day
// (the newest month "YYYY-MM" for txn), `wanted` the month still expected (txn only).
struct FileFinding {
  std::string kind;
  int days = 0;
  std::string last;
  std::string wanted;
};
std::vector<FileFinding> file_stale(SQLite::Database& con, core::Instant now,
                                    std::optional<store::Plan> plan = std::nullopt);

// "あと{left}日で…" from 1, the last-day text at 0, the lost text below 0.
std::string _left_text(int left);
// Whether a failing entry still matters under `plan`: SP steps and the classes auth_sp and relay
// only when SP comes by API, advertising steps and auth_ads only when advertising does.
bool _in_plan(std::string_view key, std::string_view cls, const store::Plan& plan);

// The rows, intake row first. `missing_keys`: missing credential keys of the plan's API groups
// ({"?"}: the credential file cannot be read). `busy`: an ingest runs. `mode`: "relay" or
// "direct", asked from _auth_mode when absent. `guide_ads`: the first-run guide's advertising
// answer ("none": the seller does not advertise), read by the caller.
nlohmann::ordered_json items(SQLite::Database& con, core::Instant now, const std::vector<std::string>& missing_keys,
                             bool busy, std::optional<std::string> mode = std::nullopt,
                             std::optional<std::string> guide_ads = std::nullopt);
// {items (each with `seen`), n, new (a row whose signature was not seen yet)}.
nlohmann::ordered_json panel(SQLite::Database& con, core::Instant now, const std::vector<std::string>& missing_keys,
                             bool busy, std::optional<std::string> mode = std::nullopt,
                             std::optional<std::string> guide_ads = std::nullopt);
// The seen signatures, oldest first; anything but a list of texts reads as empty.
std::vector<std::string> seen(SQLite::Database& con);
// Moves each signature to the newest end (added when new) and keeps the newest SEEN_KEEP. No
// commit of its own.
void mark_seen(SQLite::Database& con, const std::vector<std::string>& sigs);

}  // namespace runs
