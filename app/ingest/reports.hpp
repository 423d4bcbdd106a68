// The SP-API Reports client (version 2021-06-30) and the helpers every report-based intake shares:
// ask for a report, wait until Amazon has produced it, download and inflate its document, decode
// the bytes to text, check that the text is a report and split tab-separated text into rows.
// Failures raise ReportError with the texts of app/ingest/report_texts.hpp; transport failures
// (NetError) and token failures (TokenError, MissingSecret) reach the caller unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.hpp"
#include "app/core/http_client.hpp"
#include "app/core/timez.hpp"

namespace platform {
class Clock;
}

namespace ingest {

// Report types requested through this client (other types are named by their fetchers).
inline constexpr std::string_view ORDERS = "GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL";
inline constexpr std::string_view SETTLEMENT = "GET_V2_SETTLEMENT_REPORT_DATA_FLAT_FILE_V2";
inline constexpr std::string_view PROMOTION = "GET_PROMOTION_PERFORMANCE_REPORT";
inline constexpr std::string_view COUPON = "GET_COUPON_PERFORMANCE_REPORT";

inline constexpr int MAX_RANGE_DAYS = 28;                   // longest period asked of one report
inline constexpr std::chrono::minutes END_MARGIN{10};       // period end kept this far from now
inline constexpr double CREATE_RETRY_WAIT = 30.0;           // s after a 429 without usable Retry-After
inline constexpr double CREATE_RETRY_MAX = 90.0;            // s, cap on a Retry-After wait
inline constexpr int CREATE_RETRIES = 5;
inline constexpr double WAIT_TIMEOUT_SEC = 960.0;           // longest wait for one report
inline constexpr double WAIT_INTERVAL_SEC = 8.0;            // between status checks (x2 after a 429)
inline constexpr int DOCUMENT_RETRIES = 6;
inline constexpr double DOCUMENT_BACKOFF_START = 12.0;      // s after a 429 on the document...
inline constexpr double DOCUMENT_BACKOFF_MAX = 90.0;        // ...doubling up to this: 12 24 48 90 90 90
inline constexpr double RANGE_PAUSE_SEC = 12.0;             // between the chunks of fetch_range

// Per-request time-outs.
inline constexpr std::chrono::seconds CREATE_TIMEOUT{30};
inline constexpr std::chrono::seconds STATUS_TIMEOUT{30};
inline constexpr std::chrono::seconds DOCUMENT_TIMEOUT{60};  // the document description
inline constexpr std::chrono::seconds LIST_TIMEOUT{60};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{180};

// Caps on a document download. The largest real documents (a busy seller's 28-day order report,
// a two-week settlement report) are some tens to a few hundred megabytes of text; gzip shrinks
// them ten-fold. A download over either cap counts as no document (a "[警告]" line).
inline constexpr size_t MAX_DOCUMENT_BYTES = size_t(512) << 20;     // as sent (compressed or not)
inline constexpr size_t MAX_DOCUMENT_INFLATED = size_t(1) << 30;   // after gunzip

// One report period, newest chunks first in split_range's answer.
struct Chunk {
  core::Instant start;
  core::Instant end;
  bool operator==(const Chunk&) const = default;
};

// Report options sent as `reportOptions` (left out when empty).
using ReportOptions = std::map<std::string, std::string>;

// A report as Amazon describes it (status check and listing).
struct ReportInfo {
  std::string report_id;
  std::string report_type;
  std::string processing_status;            // "DONE", "FATAL", "CANCELLED", "IN_QUEUE", "IN_PROGRESS"
  std::optional<std::string> document_id;   // reportDocumentId, when there is a document
  std::optional<std::string> data_start_time;
  std::optional<std::string> data_end_time;
  std::optional<std::string> created_time;
  std::optional<std::string> processing_end_time;
  std::string json;                         // the whole object as answered (compact JSON)
};

// The Reports client of one fetcher call. Every request asks `headers` afresh for the access
// header; the pre-signed document download never carries it. Every wait goes through `clock`
// (the process clock when null). Log lines are indented by four spaces; the default logger prints
// to standard output. Methods are virtual so that a fetcher's test can stand in a scripted client.
class ReportClient {
 public:
  // `base` loses any trailing "/".
  ReportClient(std::string base, std::string marketplace, core::HeaderProvider headers, core::LogFn log = {},
               platform::Clock* clock = nullptr);
  virtual ~ReportClient();
  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

  // Asks for a report; answers its id. A 429 waits retry_after_seconds and tries again while
  // attempts remain (the last refused attempt raises at once: "混雑"). Status >= 400 raises the
  // creation failure with the status in brackets; an answer without reportId raises too.
  virtual std::string create(std::string_view report_type, std::optional<core::Instant> start = std::nullopt,
                             std::optional<core::Instant> end = std::nullopt,
                             const ReportOptions& options = {}, int retries = CREATE_RETRIES);

  // Polls every `interval` s (2 x interval after a 429) until "DONE", "FATAL" or "CANCELLED" and
  // answers the report. Raises the time-out text ("時間内に完了しませんでした") at the deadline, the
  // status-check refusal at once on 401/403, and the not-JSON text for an answer that is not JSON.
  // An error answer with a JSON body counts as not ready. timeout_sec == interval: one look.
  virtual ReportInfo wait(const std::string& report_id, double timeout_sec = WAIT_TIMEOUT_SEC,
                          double interval = WAIT_INTERVAL_SEC);

  // The document's bytes, gunzipped when marked GZIP. Absent when the description has no `url`,
  // every attempt met 429 (waits 12, 24, 48, 90, 90, 90 s), the download answered other than 2xx
  // or a cap was exceeded (the last two log a "[警告]" line). A description that is not JSON or a
  // GZIP body that does not inflate raises ReportError.
  virtual std::optional<std::string> document(const std::string& document_id,
                                              int retries = DOCUMENT_RETRIES);

  // create (5 attempts) + wait (960 s, 8 s) + document + decode_report + first-line check.
  // Answers the text, the empty text for a report without data, or absent after a "[警告]" line
  // (not DONE, no document, first line not a header). Raises what create and wait raise.
  virtual std::optional<std::string> fetch(std::string_view report_type,
                                           std::optional<core::Instant> start, std::optional<core::Instant> end,
                                           const ReportOptions& options, std::string_view expect_col,
                                           bool cancelled_as_empty = false);

  // fetch over split_range chunks (newest first), `pause` s between chunks; one log line per
  // chunk; answers the non-empty texts.
  virtual std::vector<std::string> fetch_range(std::string_view report_type, core::Instant start, core::Instant end,
                                               std::string_view expect_col,
                                               double pause = RANGE_PAUSE_SEC);

  // One listing page of `report_type` (a continuation token is not followed). Raises the listing
  // failure for status >= 400.
  virtual std::vector<ReportInfo> list_reports(std::string_view report_type, int page_size = 100);

  const std::string& base() const { return base_; }
  const std::string& marketplace() const { return mp_; }
  platform::Clock& clock() const { return *clock_; }
  // Writes one line through the client's logger.
  void log(const std::string& line) const;
  // Lower caps on a document download than MAX_DOCUMENT_BYTES / MAX_DOCUMENT_INFLATED (tests).
  void set_caps(size_t download_bytes, size_t inflated_bytes);

 private:
  core::HttpResponse send(core::HttpRequest req);  // adds the access header, asked now
  void sleep_s(double seconds);
  std::optional<std::string> download(const std::string& url, bool gzip);

  std::string base_;
  std::string mp_;
  core::HeaderProvider headers_;
  core::LogFn log_;
  platform::Clock* clock_;
  size_t cap_bytes_ = MAX_DOCUMENT_BYTES;
  size_t cap_inflated_ = MAX_DOCUMENT_INFLATED;
};

// Chunks of at most `days` from end back to start, newest first, sharing their boundaries;
// none for an empty or reversed period.
std::vector<Chunk> split_range(core::Instant start, core::Instant end, int days = MAX_RANGE_DAYS);
// now - END_MARGIN: the latest instant that may be sent as a period end (now: the process clock).
core::Instant safe_end(std::optional<core::Instant> now = std::nullopt);

// The text before the first line feed (all of it when there is none).
std::string_view first_line(std::string_view text);
// Empty when `want_col` occurs in `first_line` (a header line) or the line is blank; else the line
// trimmed and cut to 200 characters, the text to report. An empty `want_col` never matches.
std::string looks_like_error_body(std::string_view first_line, std::string_view want_col);

// Seconds to wait after a 429: a decimal Retry-After above 0, at most 90; else `def` (missing,
// unreadable, an HTTP date, zero or negative).
double retry_after_seconds(const core::HttpHeaders& headers, double def = CREATE_RETRY_WAIT);

// --- tab-separated text ------------------------------------------------------------------------
// Lines end at LF, CR LF or CR; the header is the first line with each name trimmed; a later line
// with fewer cells than the header has names is skipped; cells are untrimmed and cells beyond the
// header dropped; a name that occurs twice takes the later column.

// The header names of `text` (first line only).
std::vector<std::string> tsv_header(std::string_view text);

// One data line as the caller's columns: cells[i] is the cell of the i-th requested column (empty
// when the header lacks it). Views point into the text; valid during the callback only.
struct TsvRow {
  std::span<const std::string_view> cells;
  size_t line = 0;   // 1-based line number in the text (the header is line 1)
  size_t width = 0;  // cells the line carries, at most the header's width
  std::span<const int> index;  // per requested column: its position in the header, -1 when absent
  std::string_view operator[](size_t i) const { return cells[i]; }
  // Whether the line carries the cell of the i-th requested column (a line read under
  // TsvShort::pad may end before it).
  bool reaches(size_t i) const { return index[i] >= 0 && static_cast<size_t>(index[i]) < width; }
  // Whether it carries the cell of every requested column the header has.
  bool reaches_all() const {
    for (int at : index)
      if (at >= 0 && static_cast<size_t>(at) >= width) return false;
    return true;
  }
};

// What a non-blank line with fewer cells than the header is: skipped (and counted), or read with
// the missing trailing cells empty (Amazon leaves the tab of an empty last cell out in some
// reports), the reader then judging from TsvRow::reaches whether it still has what it needs.
enum class TsvShort { skip, pad };

struct TsvScan {
  std::vector<std::string> header;
  std::vector<int> index;  // per requested column: its position in the header, -1 when absent
  size_t rows = 0;         // lines handed to the callback
  size_t skipped = 0;      // later lines skipped as short (blank lines included)
  size_t padded = 0;       // short lines read with their missing trailing cells empty (TsvShort::pad)
  bool has(size_t i) const { return index[i] >= 0; }
};

using TsvRowFn = std::function<void(const TsvRow&)>;

// Splits `text` without copying cells and hands each data line, projected onto `columns`, to
// `on_row` (which may throw to stop). The hot path of every report reader.
TsvScan scan_tsv(std::string_view text, std::span<const std::string_view> columns, const TsvRowFn& on_row,
                 TsvShort short_lines = TsvShort::skip);
// The same for the data lines of text[from, to) alone (`from` and `to` start lines after the
// header, as line_start_near gives them) under the header of `text`; line numbers count from
// `from`. Parts scan on threads of their own.
TsvScan scan_tsv_part(std::string_view text, std::size_t from, std::size_t to, std::span<const std::string_view> columns,
                      const TsvRowFn& on_row, TsvShort short_lines = TsvShort::skip);
// The start of the first line that begins at or after `at` (the text's size when none does).
std::size_t line_start_near(std::string_view text, std::size_t at);

// Every column of every row, as maps (for small texts and tests; readers use scan_tsv).
struct TsvTable {
  std::vector<std::string> header;
  std::vector<std::map<std::string, std::string>> rows;
};
TsvTable parse_tsv(std::string_view text);

}  // namespace ingest
