// Client of the Advertising API's version-3 asynchronous reports: creation (persisting through busy
// answers, because a window given up may pass Amazon's retention before the next try), waiting
// until a report is ready, and the download of its rows. Also the retry rule the invoice fetch
// shares, the report windows and small helpers of the advertising intakes. The access headers are
// asked of the header provider before every request; every wait goes through the clock seam.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/config.hpp"
#include "app/core/http_client.hpp"

namespace ingest::ads_client {

using Day = std::chrono::sys_days;

inline constexpr int FIRST_WAIT = 20;    // seconds before the second try
inline constexpr int MAX_WAIT = 90;      // longest wait between tries; cap of a Retry-After
inline constexpr int TRIES = 4;          // tries of one creation
inline constexpr int POLL_SEC = 10;      // seconds between readiness checks
inline constexpr int RATE_WAIT = 20;     // wait after a 429 or a network failure while checking
inline constexpr int WAIT_TIMEOUT = 900; // seconds one report may take to become ready
inline constexpr int AUTH_CODES[] = {401, 403};

inline constexpr std::chrono::seconds CREATE_TIMEOUT{60};
inline constexpr std::chrono::seconds CHECK_TIMEOUT{60};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{180};

// Whole seconds to wait after the attempt-th failure: 20, 40, 80, then 90 (below 1 counts as 1).
int backoff_seconds(int attempt);

// Seconds to wait before retrying an answer of `status` (429, 425, 5xx), or absent when it is
// not retried: a positive Retry-After (at most 90), else the backoff of `attempt`.
std::optional<double> retry_after(int status, const core::HttpHeaders& headers, int attempt);

// Creates a report (body as the fetcher built it) and answers its id; absent when it could not
// be created. A 425 answer that names a report (in `reportId` or in its detail, "The Request is a
// duplicate of : {id}") answers that id. Throws AdsAuthError on 401/403.
std::optional<std::string> post_report(const std::string& base, const core::HeaderProvider& headers,
                                       const nlohmann::json& body, const core::LogFn& log, int tries = TRIES);

// Waits until report `rid` is ready and answers its download address; absent when it ended with
// any status but COMPLETED (FAILURE, FAILED, CANCELLED, one not known), came without an address,
// could not be asked about (a 4xx) or was not ready within `timeout` seconds. 429 and 5xx answers
// are waited out. Throws AdsAuthError on 401/403.
std::optional<std::string> wait_report(const std::string& base, const core::HeaderProvider& headers,
                                       const std::string& rid, const core::LogFn& log, int timeout = WAIT_TIMEOUT);

// GETs the signed download address without access headers and reads the body as gzip JSON, else as
// plain JSON: a list of row objects. Throws when the body is neither.
nlohmann::json download_rows(const std::string& url);
// The download alone: the body of a 2xx answer; an expired link (403), a server error or any
// other status throws AppError saying so (NetError when no answer came).
std::string download(const std::string& url);
// The decoding alone.
nlohmann::json decode_rows(const std::string& body);

// The body of one report request: name, both days, and the configuration with DAILY and GZIP_JSON.
nlohmann::json report_body(std::string_view name, Day start, Day end, std::string_view ad_product,
                           const std::vector<std::string_view>& group_by,
                           const std::vector<std::string_view>& columns, std::string_view report_type);

// Consecutive windows of at most `max_days` days covering start..end, oldest first.
std::vector<std::pair<Day, Day>> windows(Day start, Day end, int max_days);

// "YYYY-MM-DD"; month/day without leading zeros ("9/5"); absent for a text that is no day.
std::string day_text(Day d);
std::string md(Day d);
std::optional<Day> read_day(std::string_view text);
// The computer's local date, through the clock seam.
Day local_today();

// A quoted answer body: its first `n` characters, control characters replaced by blanks.
std::string excerpt(std::string_view text, size_t n);
// Whole number with thousands separators ("12,345").
std::string thousands(long long n);

// Figures of a report row: absent, null or empty counts as 0; a value that is no number counts
// as 0 too; the result passes the number check (a refused number throws).
double row_number(const nlohmann::json& row, const char* column);
long long row_count(const nlohmann::json& row, const char* column);
// A text column trimmed ("" when absent); numbers (campaign ids) as their digits.
std::string row_text(const nlohmann::json& row, const char* column);

// The range of a developer command line: ends at `to` or yesterday, starts at `from` or `days`
// days before the end; with `lookback`, a start older than today - (lookback - 1) is raised to it
// with the line "  ※ {lookback}日より前は取得できません。{limit} から取ります". A day not written
// "YYYY-MM-DD" is a UserError.
std::pair<Day, Day> cli_range(const std::string& from, const std::string& to, int days, std::optional<int> lookback,
                              Day today, const core::LogFn& log);

}  // namespace ingest::ads_client
