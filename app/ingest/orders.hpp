// Order report intake: Amazon's all-orders report fetched in 28-day chunks, newest first, one
// `order_line` row per order item (buyers' personal data read past and never stored), Vine orders
// taken out of sales at once, the resume mark "order", and the two-year order-history repair
// driven by the mark "order_hist".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ingest/reports.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/fetch_records.hpp"

namespace SQLite {
class Database;
}

namespace ingest {

using LineLog = std::function<void(const std::string&)>;

inline constexpr int FIRST_DAYS = 95;  // days fetched when there is no order mark
inline constexpr int ROLL_DAYS = 28;   // window every full run fetches again; the repair chunk length
inline constexpr std::chrono::hours OVERLAP{2};
inline constexpr int HIST_DAYS = 720;  // how far back the order-history repair reaches
inline constexpr std::string_view HIST_KEY = MARK_ORDER_HIST;
inline constexpr int HIST_CHUNKS = 3;
inline constexpr std::string_view HIST_DONE = "done";
inline constexpr std::string_view VINE_BY_ORDER = "注文レポートの Vine の印";
inline constexpr std::string_view DEFAULT_MARKETPLACE_ID = "A1VC38T7YXB528";
inline constexpr std::chrono::seconds CHUNK_PAUSE{12};

// The report columns read; every other column is ignored.
inline constexpr std::array<std::string_view, 15> KEEP{
    "amazon-order-id", "order-item-id", "sku",           "asin",         "purchase-date",
    "quantity",        "item-price",    "item-tax",      "shipping-price", "item-promotion-discount",
    "order-status",    "fulfillment-channel", "currency", "product-name", "promotion-ids"};
// Buyers' personal data: never copied anywhere; the intake only reports which of them it saw.
inline constexpr std::array<std::string_view, 11> DROP_PII{
    "buyer-name",      "buyer-email",   "recipient-name",  "ship-address-1", "ship-address-2", "ship-address-3",
    "ship-city",       "ship-state",    "ship-postal-code", "ship-country",  "ship-phone-number"};

// One parsed report row: column name -> cell text as written (parse_tsv's rows).
using OrderRow = std::map<std::string, std::string>;

// One order item as stored. The text members view the cells they were built from (and the
// marketplace text given): the source must outlive the line.
struct OrderLine {
  std::string_view amazon_order_id;
  std::string_view order_item_id;
  std::string_view seller_sku;
  std::optional<std::string_view> asin;
  std::string biz_date;
  std::optional<std::string_view> purchased_at;
  std::int64_t quantity = 0;
  double item_price = 0, item_tax = 0, shipping_price = 0, promotion_discount = 0;
  std::optional<std::string_view> order_status;
  std::optional<std::string_view> fulfillment_channel;
  std::string_view marketplace_id;
  std::string_view currency;
  std::optional<std::int64_t> raw_id;
  std::optional<std::string_view> product_name;   // at most 120 characters
  std::optional<std::string_view> promotion_ids;  // at most 500 characters
  std::optional<int> sns;                         // null: the report had no promotion-ids column
};

// Cell readers: a cell that does not read as a decimal number (absent, empty, letters, thousands
// separators) gives the default; one that does passes the number check, which raises
// "数字として読めません: {v}" (a bad number fails the import instead of becoming 0 yen).
double num(std::optional<std::string_view> cell, double dflt = 0.0);
std::int64_t intg(std::optional<std::string_view> cell, std::int64_t dflt = 0);  // fraction dropped

// to_biz_date of a purchase date, quick for the next line of the same minute (as a report lists
// its lines in purchase order).
std::optional<std::string> purchase_day(std::string_view text);

// 1 when the promotion ids name Subscribe & Save in either of Amazon's spellings, else 0.
int is_sns(std::string_view promotion_ids);
// The exclusion reason of a Vine mark among the promotion ids ("vine.enrollment.1a2b3c4d",
// "vine"), or absent.
std::optional<std::string> vine_reason(std::string_view promotion_ids);

// Cells of the KEEP columns in KEEP order (absent: the report has no such column).
using KeepCells = std::array<std::optional<std::string_view>, KEEP.size()>;
// The line of one row, or absent when the row lacks order id, SKU or a readable purchase date;
// a row without item id (Amazon's documented all-orders report has no such column) is keyed by
// its SKU. Raises the number check's error.
std::optional<OrderLine> build_line(const KeepCells& cells, std::string_view marketplace_id,
                                     std::optional<std::int64_t> raw_id);

// Upserts built lines and marks their Vine exclusions in one write block with one statement
// reused. Answers the number of lines written.
std::int64_t write_lines(SQLite::Database& con, const std::vector<OrderLine>& lines);

struct StoredRows {
  std::int64_t stored = 0;  // lines written, new or updated
  std::int64_t pii = 0;     // distinct personal-data column names seen
};
// Builds every row first (one bad number writes nothing), then writes them (write_lines).
StoredRows store_rows(SQLite::Database& con, const std::vector<OrderRow>& rows, std::string_view marketplace_id,
                      std::optional<std::int64_t> raw_id);

// The least lines of a bulk block (write_report_lines) that drops order_line's secondary indexes
// when it is large beside the table, and of one that keeps them but suspends order_line's row
// triggers for one set-based pass at its end (tests lower both; read at each block).
inline std::atomic<std::size_t> BULK_DEFER_FROM{50'000};
inline std::atomic<std::size_t> BULK_TRIGGERS_FROM{20'000};

// Lines of one order report's text taken in bulk, the one write path of the API chunks and the
// order file reader: rows built and checked one by one as the text is split (nothing held but the
// text), connection settings sized to `expected_rows` for the whole write, and blocks of
// `block_lines` rows (0: the whole text one block), each its own write block whose secondary
// indexes are dropped and built again when the block is large beside the table; a block whose
// indexes are dropped may take up to `deferred_lines` rows (0: `block_lines`) while the table,
// its lines included, stays within that many, since it holds the write lock for a fraction of
// the time per row and its index build grows with the table. Such a block, and a block of at
// least BULK_TRIGGERS_FROM lines that keeps the indexes, also drops order_line's row triggers
// (its change stamp, stale tax months, unmapped SKUs' sums) and writes what they keep once for
// the block before it commits, then makes them again from their own statements. `first` (when
// given) runs inside the first block before any line and answers the raw report id the lines
// carry, in place of `raw_id`; `last` runs inside the last block, before it commits. A refused
// number undoes the block it falls in.
struct BulkLines {
  std::int64_t rows = 0;        // data rows of the text
  std::int64_t stored = 0;      // lines written, new or updated
  std::int64_t short_rows = 0;  // lines that end before a column read (not read, not in `rows`)
};
BulkLines write_report_lines(SQLite::Database& con, std::string_view text, std::string_view marketplace_id,
                             std::optional<std::int64_t> raw_id, std::size_t expected_rows, std::size_t block_lines = 0,
                             std::size_t deferred_lines = 0,
                             const std::function<void(std::int64_t rows)>& last = {},
                             const std::function<std::int64_t()>& first = {});

struct ChunkStored {
  std::int64_t rows = 0;          // data rows of the document
  std::int64_t stored = 0;        // lines written, new or updated
  std::int64_t short_rows = 0;    // lines that end before a column read (not read)
  std::vector<std::string> pii;   // personal-data columns the header carried
};
// One fetched chunk's decoded document: its "sp_api" audit row (reused for the same document;
// kept even when a bad number refuses the chunk), then every line built and written as one block.
ChunkStored store_report(SQLite::Database& con, std::string_view text, const ingest::Chunk& chunk,
                         std::string_view marketplace_id);

// --- the order mark ----------------------------------------------------------------------------

// The instant from which a fetch leaves no gap: the mark minus two hours, 00:00 Japan time of the
// day before a day-only mark; absent without a mark. A mark of neither form is a UserError.
std::optional<core::Instant> resume_point(SQLite::Database& con);

struct FetchStart {
  core::Instant start;
  std::string reason;  // for the log
};
// Where a run ending at `end` (safe_end of now) starts, partial or full.
FetchStart fetch_start(SQLite::Database& con, core::Instant end, bool partial);

// The Japan day up to which orders are in: the later of the latest order day and the day of the
// order mark (an unreadable mark counts as none); absent when neither exists.
std::optional<std::string> taken_upto(SQLite::Database& con);

// --- intake ------------------------------------------------------------------------------------

struct OrderIngestResult {
  std::int64_t stored = 0;
  std::int64_t short_rows = 0;  // lines that ended before a column read, warned about in the log
  std::vector<std::string> pii_dropped;                     // sorted names
  std::vector<std::pair<std::string, std::string>> failed;  // (start day, end day) of each failed chunk
};
// Fetches and stores [start, end] in 28-day chunks, newest first, pausing 12 s after each chunk
// with data when another follows. With `save_state` and no failed chunk the mark "order" moves to
// `end`. Errors of the report client, the token cache, the transport and the number check leave
// at once; chunks stored before stay stored and the mark does not move.
OrderIngestResult ingest(SQLite::Database& con, ingest::ReportClient& client, core::Instant start, core::Instant end,
                    std::string_view marketplace_id, const LineLog& log, bool save_state = true);

// --- order-history repair ----------------------------------------------------------------------

// The "order_hist" mark trimmed: absent (not started), "done", or the instant that ends the next chunk.
std::optional<std::string> hist_state(SQLite::Database& con);
// Stores the repair mark; no commit of its own.
void set_hist(SQLite::Database& con, std::string_view value);
// The later of now - 720 days and 00:00 Japan time of the day before the earliest order day.
core::Instant hist_edge(SQLite::Database& con, core::Instant now);
// The mark's instant, or before the repair has started now - 28 days + 2 hours.
core::Instant hist_top(SQLite::Database& con, core::Instant now);
// 28-day chunks from `top` down to `edge` (the last one shorter), newest first, at most `n`.
std::vector<ingest::Chunk> hist_chunks(core::Instant top, core::Instant edge, std::optional<int> n = std::nullopt);
// The next chunks of the repair; none once it is done.
std::vector<ingest::Chunk> hist_plan(SQLite::Database& con, core::Instant now, int n = HIST_CHUNKS);
bool hist_due(SQLite::Database& con, std::optional<core::Instant> now = std::nullopt);
bool hist_started(SQLite::Database& con);

struct FilledUnknown {
  std::int64_t count = 0;
  std::optional<std::string> first, last;  // days of the lines changed
};
// Lines whose subscription flag is unknown, on or after `first_day`, become "not a subscription".
FilledUnknown fill_unknown(SQLite::Database& con, std::string_view first_day);

// `fetch orders [--days N | --from YYYY-MM-DD] [--to YYYY-MM-DD] [--profile P]`.
int orders_main(const std::vector<std::string>& args);

}  // namespace ingest
