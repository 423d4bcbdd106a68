// Accounting transactions (`acct_txn`) and the roll-up of stored settlement lines into the "api"
// rows: one row per order item and SKU for orders and refunds, one per fee, adjustment, other
// transaction and payout, in the vocabulary and money columns of the monthly transaction CSV.
// The column lists and the posting-instant and shipping-offset helpers are shared with the
// Finances rows.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/config.hpp"

namespace SQLite {
class Database;
}

namespace ingest {

// The 14 money columns, in the order they are summed into m_total.
inline constexpr std::array<std::string_view, 14> MONEY{
    "m_principal", "m_principal_tax", "m_shipping", "m_shipping_tax", "m_giftwrap",
    "m_giftwrap_tax", "m_points", "m_promo", "m_promo_tax", "m_withheld_tax",
    "m_fee", "m_fba_fee", "m_other_fee", "m_other"};
enum Money : std::size_t {
  M_PRINCIPAL, M_PRINCIPAL_TAX, M_SHIPPING, M_SHIPPING_TAX, M_GIFTWRAP, M_GIFTWRAP_TAX, M_POINTS,
  M_PROMO, M_PROMO_TAX, M_WITHHELD_TAX, M_FEE, M_FBA_FEE, M_OTHER_FEE, M_OTHER
};
inline constexpr std::array<std::string_view, 2> SHIP_OFF{"m_ship_off_promo", "m_ship_off_fee"};
inline constexpr std::array<Money, 4> SHIP_CHARGED{M_SHIPPING, M_SHIPPING_TAX, M_GIFTWRAP, M_GIFTWRAP_TAX};
// Every column but txn_id, in the order "api" and "fin" rows are inserted.
inline constexpr std::array<std::string_view, 33> INSERT_COLS{
    "source", "src_ref", "ym", "biz_date", "posted_at", "settlement_id", "txn_type", "raw_type",
    "order_id", "sku", "description", "quantity", "status", "release_txn_id", "pay_sid",
    "m_principal", "m_principal_tax", "m_shipping", "m_shipping_tax", "m_giftwrap",
    "m_giftwrap_tax", "m_points", "m_promo", "m_promo_tax", "m_withheld_tax", "m_fee",
    "m_fba_fee", "m_other_fee", "m_other", "m_total", "m_ship_off_promo", "m_ship_off_fee",
    "ship_split"};

inline constexpr std::string_view DATE_RULE_DEFAULT = "purchase";
inline constexpr std::array<std::string_view, 2> DATE_RULES{"purchase", "posted"};
inline constexpr std::string_view DATE_RULE_KEY = "acct_api_date";

// One acct_txn row over INSERT_COLS. An empty biz_date is a row without a day (ym empty too).
struct AcctRow {
  std::string source = "api";
  std::string src_ref;
  std::string ym;
  std::string biz_date;
  std::optional<std::string> posted_at;
  std::optional<std::string> settlement_id;
  std::string txn_type;
  std::optional<std::string> raw_type;
  std::optional<std::string> order_id;
  std::optional<std::string> sku;
  std::optional<std::string> description;
  std::optional<std::int64_t> quantity;
  std::optional<std::string> status;
  std::optional<std::string> release_txn_id;
  std::optional<std::string> pay_sid;
  std::array<double, 14> money{};
  double m_total = 0;
  double m_ship_off_promo = 0;
  double m_ship_off_fee = 0;
  int ship_split = 1;

  double& operator[](Money m) { return money[m]; }
  double operator[](Money m) const { return money[m]; }
};

// Rows of one unit; a deque, so that a large settlement's rows never move as they grow.
using AcctRows = std::deque<AcctRow>;

// A settlement's summary as stored in settlement_header.
struct SettlementHeader {
  std::string settlement_id;
  std::optional<std::string> start_date, end_date, deposit_date;
  std::optional<double> total_amount;
};

// One stored settlement line, the columns the roll-up reads. The views point into storage the
// caller keeps alive for the call.
struct SettlementLine {
  std::string_view transaction_type, order_id, order_item_id, amount_type, amount_description,
      promotion_id, sku, posted_date, posted_biz_date;
  double amount = 0;
  std::optional<std::int64_t> quantity;
};

// (order id, SKU) -> a purchase day, or a unit price in yen.
using OrderSkuKey = std::pair<std::string, std::string>;
using DateMap = std::map<OrderSkuKey, std::string>;
using PriceMap = std::map<OrderSkuKey, double>;

struct Rollup {
  AcctRows rows;
  std::vector<std::string> warnings;  // in the order they arose, repeats included
};

// The roll-up of one settlement, fed line by line in seq order so that a large settlement is
// never held whole. `finish` answers the rows (sorted by day, posting instant and type).
class SettlementRollup {
 public:
  explicit SettlementRollup(SettlementHeader header);
  ~SettlementRollup();
  SettlementRollup(const SettlementRollup&) = delete;
  SettlementRollup& operator=(const SettlementRollup&) = delete;

  void add(const SettlementLine& line);
  // The distinct non-empty order ids of the order and refund lines seen (only the refund lines'
  // with `refunds`), sorted.
  std::vector<std::string> order_ids(bool refunds = false) const;
  Rollup finish(const DateMap* alt_dates = nullptr, const PriceMap* unit_prices = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The pure roll-up of a header and its lines (seq order).
Rollup rollup_settlement(const SettlementHeader& header, std::span<const SettlementLine> lines,
                         const DateMap* alt_dates = nullptr, const PriceMap* unit_prices = nullptr);

// "2026/05/30 05:32:40 UTC" -> "2026-05-30T14:32:40+09:00"; the five forms Amazon writes (a time
// without zone is UTC); absent when empty or unreadable.
std::optional<std::string> posted_at_jst(std::string_view text);

// Zeroes the row's shipping offsets when they cannot be right (more than the charged shipping, or
// of the same sign) and answers the warning; absent when the offsets stand.
std::optional<std::string> settle_ship_offset(AcctRow& row);

// `v` rounded to 2 decimals on its exact binary value, ties to even; never -0.
double round_cents(double v);
// m_total of the money columns: their sum rounded to 2 decimals, ties to even.
double money_total(const std::array<double, 14>& money);

// Inserts `rows` (INSERT_COLS) through one prepared statement; rows without a day are left out.
// The caller holds the transaction. Answers the number inserted.
std::size_t insert_acct_rows(SQLite::Database& con, const AcctRows& rows);
// Replaces the settlement's "api" rows by `rows` (those with a month); answers rows.size().
// The caller holds the transaction.
std::size_t store_rows(SQLite::Database& con, std::string_view settlement_id, const AcctRows& rows);

// The setting acct_api_date when it is "purchase" or "posted", else "purchase" (also when the
// read fails).
std::string date_rule(SQLite::Database& con);

// Per (order id, SKU) of the order and refund lines' orders: the earliest order day in order_line.
DateMap order_dates(SQLite::Database& con, std::span<const std::string> order_ids);
// Per (order id, SKU): item price sum / quantity sum of order_line, replaced where present by
// principal sum / quantity sum of the stored "api" 注文 rows.
PriceMap order_units_db(SQLite::Database& con, std::span<const std::string> order_ids);

struct StoredRollup {
  std::size_t rows = 0;
  std::vector<std::string> warnings;  // sorted, without repeats
};
// Rolls up one stored settlement under the date rule and replaces its "api" rows in one write
// transaction; logs each distinct warning as "  [注意] …".
StoredRollup rollup_stored(SQLite::Database& con, std::string_view settlement_id, const core::LogFn& log);

// The rest of rollup_stored for a settlement whose stored lines (and header) `roll` was fed as
// they were stored: the look-ups, the rows and their replacement in one write transaction.
StoredRollup rollup_fed(SQLite::Database& con, SettlementRollup& roll, std::string_view settlement_id,
                        const core::LogFn& log);

struct MissingRollup {
  std::size_t settlements = 0;
  std::size_t rows = 0;
  std::vector<std::string> warnings;
};
// Rolls up every stored settlement that lacks current "api" rows (or every one with `all`).
MissingRollup rollup_missing(SQLite::Database& con, const core::LogFn& log, bool all = false);

// Developer command line: `fetch acct_rollup [--profile P] [--all]`.
int rollup_main(const std::vector<std::string>& args);

// Whole yen with thousands separators ("12,345", "-180"), ties to even.
std::string yen_text(double v);

}  // namespace ingest
