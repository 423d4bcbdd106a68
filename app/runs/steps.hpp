// The step operations of an ingest run: each adapts one fetcher of the intake to the run, decides
// the range it asks for and turns the fetcher's result into a status and a one-line message for
// the run's step list and the job history. The driver (app/runs/runner) owns the table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/http_client.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/recalc.hpp"

namespace SQLite {
class Database;
}
namespace linking {
class SecretStore;
class TokenCache;
}  // namespace linking
namespace platform {
class Clock;
}
namespace ingest {
class ReportClient;
}

namespace runs {

inline constexpr int QUICK_DAYS = 7;
// Days before today the ordinary final computation covers; the recompute markers read the same.
inline constexpr int COMPUTE_DAYS = ingest::recalc::COMPUTE_DAYS;
inline constexpr std::string_view FEE_BASIS_KEY = "fee_basis_v";
inline constexpr std::string_view FEE_BASIS_V = "2026-09-15";
inline constexpr std::string_view INV_TRUNCATED_KEY = "inv_truncated";

// What the driver hands every step operation: the thread's own connection, the credential store,
// the run's day count, the token cache with header providers over it, whether the run has a
// selection, the run log and the clock.
struct StepCtx {
  SQLite::Database& con;
  linking::SecretStore& store;
  std::optional<int> days;
  linking::TokenCache* tokens = nullptr;
  bool partial = false;
  std::function<void(const std::string&)> say;
  platform::Clock& clock;
  // Asked before every request; by default over `tokens` (tests hand fixed headers).
  core::HeaderProvider sp_headers;
  core::HeaderProvider ads_headers;
};

// A step's answer: status "ok" or "warn" and its one-line message. Failures are raised.
struct StepResult {
  std::string status;
  std::string message;
  bool operator==(const StepResult&) const = default;
};

using StepOp = std::function<StepResult(StepCtx&)>;

// One row of a step table. A row without an operation is never chosen: its step waits for the
// modules it calls.
struct Step {
  std::string_view key;
  std::string_view label;
  StepOp op;
};

// --- operations ---------------------------------------------------------------------------------

StepResult step_orders(StepCtx& ctx);
StepResult step_inventory(StepCtx& ctx);
StepResult step_ads_product(StepCtx& ctx);
StepResult step_ads_brand(StepCtx& ctx);
StepResult step_ads(StepCtx& ctx);
StepResult step_ads_invoice(StepCtx& ctx);
StepResult step_catalog(StepCtx& ctx);
StepResult step_promotions(StepCtx& ctx);
StepResult step_settlement(StepCtx& ctx);
StepResult step_finances(StepCtx& ctx);
StepResult step_fees(StepCtx& ctx);
StepResult step_mfn_stock(StepCtx& ctx);
StepResult step_files(StepCtx& ctx);
// The early computation: the daily metrics of the last QUICK_DAYS days and today, so that sales
// and order counts are current early in a full run.
StepResult step_compute_quick(StepCtx& ctx);
// The stock-ledger fetch of the due take days; `warn` when it reports errors.
StepResult step_stocktake(StepCtx& ctx);
// The final computation: the run's span (or the whole costed history once after a change of the
// computation rules, or from a day a fetcher marked), after the deal-fee rebuild and the FIFO
// settlement, then the open tax-rate changes. The markers move only after it succeeded.
StepResult step_compute(StepCtx& ctx);

// In a run with a selection, collects a ready merchant-stock report once when one is pending and
// own stock is shown; every failure is noted and swallowed.
void _collect_mfn_ready(StepCtx& ctx);
// Holds the low-stock evaluation while this run's orders step failed or has not run, else lifts
// the hold and re-evaluates; never fails the step.
void _refresh_stock_alert(StepCtx& ctx);

// The stored marketplace id, else Japan's.
std::string marketplace(const StepCtx& ctx);
// A report client over the stored SP-API endpoint and marketplace, logging to `log`.
ingest::ReportClient report_client(StepCtx& ctx, core::LogFn log);

// Whether the stored plan takes SP data by API; any failure counts as API.
bool _sp_is_api(SQLite::Database& con);

// Whether an orders fetch from `start` may move the order resume record: yes without a resume
// point or when `start` is not later than it; otherwise it notes why not.
bool _order_resumes(SQLite::Database& con, core::Instant start, int days,
                    const std::function<void(const std::string&)>& say);

// --- messages over the fetchers' results ---------------------------------------------------------

// "{stored}件", plus " / 取れなかった区間 {n}" and " / 列が足りない行 {n}"; either gives warn.
StepResult orders_result(long long stored, size_t failed_chunks, long long short_rows = 0);
// "{stored}行", plus " / 取れなかった区間 {n}"; any failed window gives warn.
StepResult _ads_msg(long long stored, size_t failed_windows);
StepResult settlement_result(size_t costs, size_t skipped, bool warned);
StepResult finances_result(size_t months, size_t rows, bool warned);
StepResult catalog_result(int asked, int found, int missing);
StepResult promotions_result(size_t deals, size_t coupons, const std::optional<std::string>& warn);
StepResult fees_result(int asked, int stored, int failed);
StepResult inventory_result(const std::string& message, const std::optional<std::string>& capture_note);
// The merchant-stock fetch's status ("ok", "empty", "waiting", "error") and message.
StepResult mfn_stock_result(const std::string& status, const std::string& message);
inline constexpr std::string_view MFN_SKIPPED = "見送り（表示する在庫が FBA在庫だけ）";
struct FilesCounts {
  int found = 0, taken = 0, later = 0, errors = 0, skipped = 0;
  bool denied = false;
  int warned = 0;  // files taken with warnings: warn, named "注意 {n}"
};
StepResult files_result(const FilesCounts& c);
StepResult compute_quick_result(std::int64_t written);
// "{written}件", plus " / " and one warning: the tax refresh's, else the switch-over's, else the
// deal-fee rebuild's; any warning gives warn.
StepResult compute_result(std::int64_t written, const std::optional<std::string>& tax_warn,
                          const std::optional<std::string>& switch_warn, const std::optional<std::string>& fee_warn);
StepResult stocktake_result(const std::string& message, bool errors);

}  // namespace runs
