// The deal fee rebuild: the ASIN rows of promo_cost_daily, rebuilt from the fee material that stays
// in the database (settlement fee lines, fee rows of acct_txn, deal and coupon windows) through the
// allocation of app/ingest/deal_alloc. A rebuild also repairs fees posted before their event was
// known: once the window or its UUID arrives, the next rebuild moves the fee onto the event.
//
// Every intake that adds such material asks for a rebuild at its end through `request`. Inside an
// ingest run the run thread defers them (defer_begin ... flush ... defer_end) and rebuilds once
// before its final computation; outside a run a request rebuilds at once. A fingerprint of the
// materials (setting `deal_fee_sig`) makes a rebuild without new material end at once.
//
// Row ownership: SKU rows (target_kind "sku") belong to the settlement intake and are never
// touched. ASIN rows whose basis begins with OWN_PREFIX are wholly the rebuild's; LEGACY rows of an
// earlier format are replaced only when today's materials explain them or a new row takes their
// key; rows of any other basis are never deleted, though a new row with their key overwrites them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.hpp"

namespace SQLite {
class Database;
}

namespace ingest::deal_fees {

inline constexpr std::string_view OWN_PREFIX = "セール手数料（";
inline constexpr std::string_view LEGACY = "支払明細（参加手数料）";
inline constexpr std::string_view BASIS_DATE = "セール手数料（終了日から推定）";
inline constexpr std::string_view BASIS_UNKNOWN = "セール手数料（セール不明）";
inline constexpr std::string_view BASIS = "セール手数料（セールのIDで割当）";
inline constexpr std::string_view RULE_V = "2026-09-24";  // rule version, part of the fingerprint
inline constexpr std::string_view SIG_KEY = "deal_fee_sig";
inline constexpr std::string_view MARK_LABEL = "セール費用の割り当て ";
inline constexpr double EPS = 1e-6;  // amount differences up to this are no change

struct RebuildResult {
  size_t fees = 0;  // fees with a non-zero amount
  double amount = 0;
  size_t exact = 0, date = 0, unknown = 0;
  double unknown_amount = 0;
  size_t written = 0, deleted = 0;
  double before_orders = 0;  // yen held back from days before the first order day
  double legacy_removed = 0, legacy_kept = 0, legacy_overridden = 0;
  double no_date = 0;  // yen of fees without any posting day
  bool skipped = false;  // the fingerprint matched
};

// Rebuilds the ASIN rows unless the fingerprint is unchanged (`force` skips that test), in one
// write block named "deal_fees" together with the new fingerprint. `today` goes to the
// recompute-from marker. Logs one line when it wrote or deleted rows. Throws on database errors.
RebuildResult rebuild(SQLite::Database& con, const core::LogFn& log,
                      std::optional<std::chrono::year_month_day> today = std::nullopt, bool force = false);

// rebuild; on failure logs "  [警告] " + the text "セール費用の割り当てに失敗しました（{type}: {error}）"
// and answers it. Never throws.
std::optional<std::string> rebuild_safe(SQLite::Database& con, const core::LogFn& log);

// The rebuild request of an intake that added fee material: with a deferral active on this thread
// it is only noted, otherwise rebuild_safe runs at once. Answers its warning text; never throws.
std::optional<std::string> request(SQLite::Database& con, const core::LogFn& log);

// Starts a deferral on this thread with nothing pending (an earlier one is replaced).
void defer_begin();
// Ends this thread's deferral; with `con` and a noted request, rebuilds once (rebuild_safe).
// Without a deferral it does nothing.
std::optional<std::string> defer_end(SQLite::Database* con = nullptr, const core::LogFn& log = {});
// The noted rebuild now: unless `always` or a request is pending, nothing. Clears the pending
// note and keeps the deferral active.
std::optional<std::string> flush(SQLite::Database& con, const core::LogFn& log, bool always = false);

// The fingerprint of the materials: 64 lower-case hexadecimal characters.
std::string material_sig(SQLite::Database& con, std::string_view first_order_day);
// The earliest order day, or the empty text.
std::string first_order_day(SQLite::Database& con);
// The basis text of a row from the OR of its markers (date estimate over unknown over exact).
std::string basis_of(int bits);
// "YYYY-MM" from the month of `a` to the month of `b`; empty when unreadable or reversed.
std::vector<std::string> _months(std::string_view a, std::string_view b);
// The last day of "YYYY-MM" as "YYYY-MM-DD"; empty when unreadable.
std::string _month_end(std::string_view ym);

}  // namespace ingest::deal_fees
