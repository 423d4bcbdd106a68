// Merchant-fulfilled stock: the quantity the seller lists for self-shipped offers, from the
// all-listings report. Amazon needs minutes to prepare it, so a run never waits long: a full run
// asks for the report and waits up to 90 s, else remembers the request (setting
// `mfn_stock_report`), and a later run collects it. One snapshot at a time lives in `mfn_stock`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/config.hpp"
#include "app/core/timez.hpp"

namespace SQLite {
class Database;
}
namespace ingest {
class ReportClient;
}

namespace ingest::mfn_stock {

inline constexpr std::string_view REPORT = "GET_MERCHANT_LISTINGS_ALL_DATA";
inline constexpr std::string_view STATE_KEY = "mfn_stock";
inline constexpr std::string_view PENDING_KEY = "mfn_stock_report";
inline constexpr double WAIT_SEC = 90.0;
inline constexpr int REUSE_HOURS = 72;
inline constexpr int FRESH_HOURS = 6;
inline constexpr double QUICK_WAIT = 2.0;
inline constexpr std::string_view MFN = "DEFAULT";
inline constexpr std::string_view FBA_PREFIX = "AMAZON_";

struct Row {
  std::string asin;  // empty when none
  std::int64_t quantity = 0;
  std::optional<std::int64_t> pending;
  std::optional<std::string> status;
};

struct Parsed {
  std::map<std::string, Row> rows;  // by SKU (ordered: stored in SKU order)
  int fba = 0, unknown = 0, dup = 0, nosku = 0, badqty = 0, shortl = 0, body = 0;
};

// Reads the report text; raises UserError "全出品レポートに必要な列がありません（…）" when a
// needed column (SKU, quantity, channel) is missing. Quantities pass the number check.
Parsed parse(std::string_view text);
// One line of counts of lines set aside, joined by "／"; empty when none.
std::string notes(const Parsed& p);

// Replaces the snapshot with `rows` at `at`; absent (nothing written) when `at` is older than the
// current figures.
std::optional<int> store(SQLite::Database& con, const std::map<std::string, Row>& rows, const std::string& at);
// The current figures' time, else the zero-row marker's, else absent.
std::optional<std::string> taken_at(SQLite::Database& con);
struct StoredRow {
  std::string taken_at_utc, seller_sku, asin;
  std::int64_t quantity = 0;
  std::optional<std::int64_t> pending;
  std::optional<std::string> status;
};
// (time, SKU -> row); (absent, none) when never taken; (time, none) after a report without rows.
std::pair<std::optional<std::string>, std::map<std::string, StoredRow>> latest(SQLite::Database& con);

// The pending request (report id, request instant), or absent.
std::optional<std::pair<std::string, core::Instant>> pending(SQLite::Database& con);
// True when a request is pending and at most 72 hours old.
bool waiting(SQLite::Database& con, std::optional<core::Instant> now = std::nullopt);

struct Result {
  std::string status;  // "ok", "empty", "waiting", "error"
  int stored = 0;
  std::string message;
  std::optional<std::string> taken_at;
};

// The full-run step. Authorisation, relay and network failures are raised; others give "error".
Result ingest(SQLite::Database& con, ingest::ReportClient& rc, const core::LogFn& log,
              std::optional<core::Instant> now = std::nullopt);
// The quick-run collection: one look at the pending report; the result when one was collected,
// else absent. Never raises.
std::optional<Result> collect_ready(SQLite::Database& con, ingest::ReportClient& rc, const core::LogFn& log,
                                    std::optional<core::Instant> now = std::nullopt);

// Developer subcommand `mfn_stock`.
int main(const std::vector<std::string>& args);

}  // namespace ingest::mfn_stock
