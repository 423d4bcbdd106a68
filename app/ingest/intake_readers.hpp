// Readers of downloaded report files: each puts the content of one file into the tables the API
// intakes fill, through the same store functions, so a seller on the file plan gets the same data
// as one on the API plan. Columns are found by name; every number is checked before anything is
// written; errors are raised to the watched-folder intake, which records them for the file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/config.hpp"

namespace SQLite {
class Database;
}

namespace ingest::intake_readers {

namespace fs = std::filesystem;

inline constexpr std::string_view SP_NAME = "Sponsored Products";
inline constexpr std::string_view SB_NAME = "Sponsored Brands";
inline constexpr std::string_view SD_NAME = "Sponsored Display";
inline constexpr std::string_view COST_MAIN = "配信費用";
inline constexpr std::string_view COST_TOTAL = "合計費用";
inline constexpr std::string_view NO_COST_MSG = "列 配信費用（または 合計費用）が見つかりません";
inline constexpr std::string_view NO_SUMMARY_MSG = "決済レポートの行が読めません（1行目が要約行のはずです）";
inline constexpr std::string_view NO_SID_MSG = "列 settlement-id が見つかりません";

// Order lines of a file whose indexes stay (a file small beside the lines already stored) are
// written in blocks of this many rows (tests lower both sizes; read at each use). Measured on a
// loaded 8-core machine with a generated 1 000 000-line file, one block held the write lock for
// 4.5 to 6.5 s (12 s at worst with another writer taking the lock every 20 ms), inside the 30 s
// another writer waits; the whole file as one block would hold it for 14 s. Since the lines of a
// kept block go through a stage and one upsert in SKU order a block, a block of 200 000 into a
// table of 3 000 000 holds it for 2.2 to 3.3 s (1.7-2.2 s of upsert, 0.3-1.1 s of commit).
inline std::atomic<std::size_t> ORDER_BLOCK{200'000};
// A block whose secondary indexes are dropped (a file large beside the lines already stored)
// takes up to this many rows, while the table with them holds at most as many: it writes a row
// in a tenth of the time and builds the indexes once. Measured on the same machine with a
// generated 1 000 000-line file into an empty table, the one block held the write lock for 5 to
// 7 s (about 3 s of rows, 2.3-3.2 s of index builds), inside the 30 s another writer waits. The
// build grows with the table, hence the bound on the table.
inline std::atomic<std::size_t> ORDER_DEFERRED_BLOCK{1'000'000};

// An order file of at least this many bytes of text has its numbers checked in CHECK_PARTS parts
// at once (tests lower it). Measured with a generated 1 000 000-line file (392 MiB of text): 0.6
// to 0.8 s in one pass, 0.25-0.3 s in halves, 0.14-0.19 s in four parts.
inline std::atomic<std::size_t> CHECK_PARTS_FROM{std::size_t(32) << 20};
inline constexpr std::size_t CHECK_PARTS = 4;

// What a reader took: rows stored, a short summary for the file's record, and what it found
// wrong with a file it still took (lines it could not read, a settlement that does not add up),
// each already logged.
struct Taken {
  Taken() = default;
  Taken(std::int64_t n, std::string msg, std::vector<std::string> warnings = {})
      : rows(n), message(std::move(msg)), warn(std::move(warnings)) {}
  std::int64_t rows = 0;
  std::string message;
  std::vector<std::string> warn;
};

Taken read_orders(SQLite::Database& con, const fs::path& path, const core::LogFn& log);
Taken read_settlement(SQLite::Database& con, const fs::path& path, const core::LogFn& log);
Taken read_inventory(SQLite::Database& con, const fs::path& path, const core::LogFn& log);
Taken read_ads_product_report(SQLite::Database& con, const fs::path& path, const core::LogFn& log);
Taken read_ads_campaign_report(SQLite::Database& con, const fs::path& path, const core::LogFn& log);

// --- value readers (shared by the readers; exposed for tests) ----------------------------------

// Stripped, commas removed; blank or no number 0; a number passes the number check.
double num(std::string_view v);
// num truncated towards zero.
std::int64_t int_of(std::string_view v);
// The day of a report cell: "YYYY/M/D" (one or two digits) becomes "YYYY-MM-DD"; a "YYYY-MM-DD"
// text stays; anything else is absent.
std::optional<std::string> ymd(std::string_view v);
// `="123"` -> 123; otherwise the stripped text without surrounding double quotes.
std::string unquote_formula(std::string_view v);
// "配信費用" when present, else "合計費用", else UserError NO_COST_MSG.
std::string_view cost_col(const std::vector<std::string>& header);

}  // namespace ingest::intake_readers
