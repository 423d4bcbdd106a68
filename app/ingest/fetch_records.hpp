// What was fetched and how far each fetch has come: `raw_report` holds one audit row per fetched
// document or imported file (its SHA-256, row count and period, never its body: reports carry
// buyers' names and addresses), `fetch_state` one mark per fetch source. A mark moves only after
// the facts it covers are stored and only over what was fetched without failure; a fetch that
// found nothing is recorded too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/timez.hpp"

namespace SQLite {
class Database;
}

namespace ingest {

// raw_report.source
inline constexpr std::string_view SRC_SP_API = "sp_api";
inline constexpr std::string_view SRC_FIN = "fin";
inline constexpr std::string_view SRC_CSV = "csv";
inline constexpr std::string_view SRC_FILE = "file";
inline constexpr std::string_view SRC_EXCEL = "excel";
// raw_report.note of the writers that drop personal-data columns.
inline constexpr std::string_view NOTE_NO_PII = "PII列は保存していない";

// fetch_state.key
inline constexpr std::string_view MARK_ORDER = "order";            // instant (iso_utc); old rows a JST day
inline constexpr std::string_view MARK_ORDER_HIST = "order_hist";  // "done" or the next chunk's end
inline constexpr std::string_view MARK_SETTLEMENT = "settlement";  // instant
inline constexpr std::string_view MARK_INVENTORY = "inventory";    // instant, only while the table is empty
inline constexpr std::string_view MARK_MFN_STOCK = "mfn_stock";    // instant, only while the table is empty
inline constexpr std::string_view MARK_ADS_SP = "ads_sp";          // last complete day
inline constexpr std::string_view MARK_ADS_SB = "ads_sb";
inline constexpr std::string_view MARK_ADS_SD = "ads_sd";
inline constexpr std::string_view MARK_ADS_CAMP = "ads_camp";
inline constexpr std::string_view MARK_ADS_INVOICE = "ads_invoice";  // day

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// --- fetch_state -------------------------------------------------------------------------------

// The stored mark; absent when there is no row or its value is null.
std::optional<std::string> get_mark(SQLite::Database& con, std::string_view key);
// One upsert of (key, value, updated_at = now); no commit of its own.
void set_mark(SQLite::Database& con, std::string_view key, std::string_view value);
void set_mark(SQLite::Database& con, std::string_view key, core::Instant value);  // iso_utc form
void delete_mark(SQLite::Database& con, std::string_view key);
// The mark read as an instant (parse_iso); absent when missing or unreadable.
std::optional<core::Instant> mark_instant(SQLite::Database& con, std::string_view key);
// The mark read as a day "YYYY-MM-DD"; absent when missing or not a valid day.
std::optional<std::string> mark_day(SQLite::Database& con, std::string_view key);

// --- raw_report --------------------------------------------------------------------------------

struct RawReport {
  std::string_view source;
  std::string_view report_type;
  std::optional<std::string> period_start;  // "YYYY-MM-DD"
  std::optional<std::string> period_end;    // "YYYY-MM-DD" or "YYYY-MM"
  std::string content_sha256;               // sha256_hex of what the writer's rule names
  std::optional<std::int64_t> row_count;
  std::optional<std::string> note;
};

// Inserts the row (fetched_at = now) unless one with the same report type, period and SHA-256
// exists, and answers the id of the new or the existing row.
std::int64_t record_raw(SQLite::Database& con, const RawReport& r);
// For sources that keep one row per period ("fin"): deletes the rows of the same source, report
// type and period first, then inserts; answers the new id.
std::int64_t replace_raw(SQLite::Database& con, const RawReport& r);

}  // namespace ingest
