// Settlement report intake: every line of every settlement (settlement_header, settlement_line),
// their accounting rows, the per-SKU daily promotion costs (promo_cost_daily), orders whose whole
// sale a promotion refunded (excluded_order), and which reports were processed. A settlement
// report never changes once issued, so each is read once; cost cells are replaced, never added to.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.hpp"

namespace SQLite {
class Database;
}

namespace ingest {

class ReportClient;
struct ReportInfo;

inline constexpr std::string_view STATE_KEY = "settlement";  // fetch mark
inline constexpr std::string_view SKIP_PROMOTION = "Top_off_3P";
inline constexpr std::string_view FULL_REFUND_PREFIX = "vine.";
inline constexpr std::string_view COST_BASIS = "支払明細";
inline constexpr std::string_view JOB_KIND = "ingest_settlement";
// Seconds between two documents of one run.
inline constexpr double DOCUMENT_PAUSE_SEC = 12.0;

// The columns read from every row (plus "order-item-id" as the fallback of "order-item-code").
inline constexpr std::array<std::string_view, 13> LINE_COLS{
    "transaction-type", "order-id", "order-item-code", "adjustment-id", "amount-type",
    "amount-description", "promotion-id", "amount", "sku", "quantity-purchased", "posted-date",
    "posted-date-time", "fulfillment-id"};

// One row of a settlement report, the columns this intake reads, as views into the report's text.
struct SettleRow {
  std::string_view settlement_id, start_date, end_date, deposit_date, total_amount, currency;
  std::string_view transaction_type, order_id, order_item_code, order_item_id, adjustment_id, amount_type,
      amount_description, promotion_id, amount, sku, quantity, posted_date, posted_date_time, fulfillment_id;
  // "order-item-code", else "order-item-id".
  std::string_view order_item() const { return order_item_code.empty() ? order_item_id : order_item_code; }
  // "posted-date-time", else "posted-date", trimmed.
  std::string_view posted() const;
};

// A decoded settlement report. Rows are not kept: each pass splits the text again, so a large
// report costs its text and nothing per line.
class SettlementReport {
 public:
  explicit SettlementReport(std::string text);
  SettlementReport(const SettlementReport&) = delete;
  SettlementReport& operator=(const SettlementReport&) = delete;

  // Calls `fn` with every row in order; the row's views point into the text.
  void each(const std::function<void(const SettleRow&)>& fn) const;
  size_t size() const { return rows_; }
  // The first row (the summary row of a real report); absent for a report without rows.
  const std::optional<SettleRow>& first() const { return first_; }
  // The first row's settlement id trimmed, else the first non-empty one of any row; empty when none.
  std::string_view settlement_id() const { return sid_; }
  // Money lines that end before a cell this intake needs (amount-type, amount, posted-date): not
  // read, and the 1-based text line of the first of them. A line short only of its last cells
  // (Amazon leaves out the tab of an empty promotion-id) is read with them empty.
  size_t short_lines() const { return short_; }
  size_t first_short_line() const { return first_short_; }

 private:
  std::unique_ptr<const std::string> text_;  // never moves, so the views stay valid
  size_t rows_ = 0;
  size_t short_ = 0;
  size_t first_short_ = 0;
  std::optional<SettleRow> first_;
  std::string_view sid_;
};

// A number cell: empty or not a decimal number is 0; a number passes the number check (which
// raises "数字として読めません: …").
double num(std::string_view cell);

// Reads every number the settlement store reads (amount, total-amount, quantity-purchased), so that
// a refused one raises before anything of the report is written.
void check_numbers(const SettlementReport& rows);

// The cost kind of a row ("point", "coupon", "subscribe", "promotion") or absent.
std::optional<std::string_view> kind_of(const SettleRow& row);
// "deal" or "coupon" for the deal and coupon fee amount types, else absent.
std::optional<std::string_view> fee_kind(std::string_view amount_type);

struct Persisted {
  std::optional<std::string> settlement_id;  // absent when no line could be stored
  size_t lines = 0;
  // What the store found wrong and logged: lines it could not read, dates it could not read (by
  // column and value), stored lines that do not add up to the settlement's total-amount.
  std::vector<std::string> warn;
};
// Stores the report's lines and header in one write transaction (all or nothing; a refused
// number rolls back and is passed on).
Persisted persist_settlement(SQLite::Database& con, std::string_view report_id, const SettlementReport& rows,
                             const core::LogFn& log);

// A write of many settlements in one transaction (the folder intake's run of settlement files):
// while it lives on this thread and the stored lines are few beside such a run (a new profile's
// history), the lines' order id index is left out and each settlement's roll-up waits for
// finish(), which builds the index once, sorted, and rolls the settlements up in the order they
// were stored, each as rollup_stored does. A settlement's lines name orders all over the index's
// width (Amazon's order ids carry no order of time), so an insert per line rewrote most of its
// pages at every commit; the roll-up reads the stored "api" rows through it, hence the wait.
// Made and finished inside the caller's write transaction, whose rollback brings the index back.
class SettlementBlock {
 public:
  // Left out while the table holds fewer lines than this.
  static constexpr std::int64_t DEFER_BELOW = 120'000;

  SettlementBlock(SQLite::Database& con, core::LogFn log);
  ~SettlementBlock();
  SettlementBlock(const SettlementBlock&) = delete;
  SettlementBlock& operator=(const SettlementBlock&) = delete;

  // Whether the index is left out (and the roll-ups wait).
  bool deferred() const;
  // Builds the index again and makes the roll-ups that wait, a failed one logged as a warning
  // (call before the transaction commits).
  void finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct Exclusion {
  std::string order_id, order_item, reason, detail;
  double amount = 0;
};
// The offset check of the free-shipping promotions: answers its warnings.
std::vector<std::string> check_offsets(const SettlementReport& rows, const core::LogFn& log);
// Order items whose revenue a "vine." promotion cancelled to within 1 yen.
std::vector<Exclusion> find_full_refunds(const SettlementReport& rows, const core::LogFn& log);

struct Settled {
  size_t rows = 0;
  size_t costs = 0;  // day-SKU-kind cells written
  std::vector<std::string> warn;
  size_t excluded = 0;
};

// The cost side of one run, fed report by report so that no report has to be kept: the offset
// check, the full-refund search and the cost cells. Cells on or before `floor` are left alone.
// A cell's day shared with a stored settlement outside the run also counts that settlement's lines.
class CostBook {
 public:
  explicit CostBook(std::optional<std::string> floor = std::nullopt);
  ~CostBook();
  CostBook(const CostBook&) = delete;
  CostBook& operator=(const CostBook&) = delete;

  // `settlement_id`: the settlement the rows belong to (absent when it was not found).
  void add(const SettlementReport& rows, const std::optional<std::string>& settlement_id);
  // Logs the checks and the costs and, unless `dry`, writes the cells and exclusions.
  Settled finish(SQLite::Database& con, const core::LogFn& log, bool dry);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The costs of one report at once: CostBook over it.
Settled settle_rows(SQLite::Database& con, const SettlementReport& rows, const core::LogFn& log, bool dry = false,
                    std::optional<std::string> floor = std::nullopt);

// Which listed reports to fetch: the first unprocessed one (by dataStartTime, missing first) and
// all after it, plus the processed one before it, whose start day is then the floor.
struct Selection {
  std::vector<const ingest::ReportInfo*> picked;
  std::optional<std::string> floor;
};
Selection _select(std::span<const ingest::ReportInfo> listed, const std::vector<std::string>& processed);

struct IngestResult {
  size_t rows = 0;
  size_t costs = 0;
  std::vector<std::string> warn;
  size_t excluded = 0;
  size_t skipped = 0;  // reports whose document could not be had, or whose lines could not be stored
                       // (empty, without settlement id, or with a number the check refuses)
};
// The settlement step: list, choose, download and store the new reports, roll them up, and
// write their costs. `dry` (developer command line) writes nothing of this intake.
IngestResult ingest(SQLite::Database& con, ingest::ReportClient& client, const core::LogFn& log, bool dry = false);

struct FileResult {
  size_t rows = 0;
  size_t costs = 0;
  std::vector<std::string> warn;
  size_t excluded = 0;
  std::optional<std::string> settlement_id;
  size_t lines = 0;
};
// One downloaded settlement report (report id "file:" + settlement id). The fetch mark stays.
FileResult ingest_file(SQLite::Database& con, std::string_view report_id, const SettlementReport& rows,
                       const core::LogFn& log);

// Writes the fetch mark "settlement" = now.
void listed(SQLite::Database& con);

// Developer command line: `fetch settlement [--profile P] [--dry-run]`.
int settlement_main(const std::vector<std::string>& args);

}  // namespace ingest
