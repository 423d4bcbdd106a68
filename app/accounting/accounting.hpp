// Read-time accounting over the accounting transactions: the business-year calendar, the one
// transaction source of each month with the seller's override and manual value, the 42-row expense
// breakdown with its year table, and the cost of goods valued on each sale day. Nothing derived is
// stored; every view is recomputed from acct_txn, the cost history and the settings on each read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/ingest/acct_rollup.hpp"
#include "app/store/calendar.hpp"

namespace SQLite {
class Database;
}

namespace accounting {

// --- calendar ---------------------------------------------------------------------------------
// The settings readers and the month-end rules live with the store (the intake needs them too).
using store::CLOSE_DAY_MAX;
using store::close_day;
using store::close_month;
using store::closing_date;
using store::DEFAULT_CLOSE_DAY;
using store::DEFAULT_CLOSE_MONTH;
using store::month_end;

inline constexpr std::string_view BAD_MONTH = "月は 2026-07 の形で指定してください";

// The business year of a day or month text. Month texts split by calendar month; full days are
// compared with the year's closing day when `cd` > 0. Malformed text raises std::invalid_argument.
int fiscal_year_of(std::string_view d, int cm, int cd = 0);
// The twelve calendar months of the year, oldest first.
std::vector<std::string> fiscal_months(int fy, int cm);
std::string fiscal_end(int fy, int cm, int cd = 0);
// The day after the previous year's closing day.
std::string fiscal_start(int fy, int cm, int cd = 0);
// The months the year's transactions can lie in: 13 when `cd` > 0 (the previous closing month first).
std::vector<std::string> fiscal_scan_months(int fy, int cm, int cd = 0);
// The accounting month ("YYYY-MM") holding the day: with `cd` > 0 a day after the `cd`-th belongs
// to the next month.
std::string acct_month_of(std::string_view d, int cd = 0);
// The first and last day of an accounting month.
std::pair<std::string, std::string> acct_month_span(std::string_view ym, int cd = 0);
// "2026年" for a calendar year, else "2026年3月期".
std::string fiscal_label(int fy, int cm, int cd = 0);
// "12月末日" or "8月21日".
std::string close_text(int cm, int cd = 0);
// The distinct business years of the months, newest first (months split by calendar month).
std::vector<int> fiscal_years(const std::vector<std::string>& yms, int cm);
// "2026-07" -> "26.07".
std::string month_label(std::string_view ym);
// The text when it is exactly "YYYY-MM" with ASCII digits and a month 01-12; else UserError BAD_MONTH.
std::string check_ym(std::optional<std::string_view> ym);

// --- transaction rows and month sources -------------------------------------------------------

// One acct_txn row as the accounting reads it; empty money reads as 0.
struct Txn {
  std::int64_t txn_id = 0;
  std::string source, ym, biz_date;
  std::string posted_at, settlement_id, pay_sid;  // empty when null
  std::string txn_type, order_id, sku, description, status;
  std::optional<std::int64_t> quantity;
  std::array<double, 14> money{};  // ingest::MONEY order: m_principal ... m_other
  double m_total = 0;
  double m_ship_off_promo = 0;
  double m_ship_off_fee = 0;
  int ship_split = 0;

  double operator[](ingest::Money m) const { return money[m]; }
  double& operator[](ingest::Money m) { return money[m]; }
};
using Txns = std::vector<Txn>;

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SOURCE_NAMES{{
    {"fin", "Finances API"},
    {"csv", "月次トランザクションCSV"},
    {"api", "決済レポート"},
    {"excel", "Excel版"},
}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> MANUAL_KEYS{{
    {"card_ads", "クレジットカードで払った広告費"},
}};
inline constexpr std::string_view FROZEN_NOTE =
    "この月は Excel版から取り込んだ値です。取引の明細が無いので、会計ソフト入力と商品月間売上は作れません"
    "（会計ソフトへは Excel版で入力済みの分をお使いください）。アプリに取引が入れば自動でそちらに切り替わります";
inline constexpr std::string_view FROZEN_WHY = "Excel版の値（アプリに取引が無い月）";

inline constexpr std::string_view BAD_SOURCE =
    "元は fin（Finances API）か csv か api（決済レポート）か excel（Excel版の値）です";
inline constexpr std::string_view BAD_MANUAL_KEY = "その項目は手入力できません";
inline constexpr std::string_view MANUAL_FROZEN =
    "この月は Excel版の値で出しています。行18も Excel版の値です（直すときは Excel版で直して取り込み直してください）";
inline constexpr std::string_view BAD_AMOUNT = "金額は数字で入れてください";
// "12,345" -> 12345; only a finite plain decimal (sign, digits, one point, ASCII blanks around) is
// a number.
std::optional<double> plain_number(std::string_view raw);
inline constexpr std::string_view CARD_ADS_WHY =
    "この月は決済から引かれた広告費（行17）があります。請求書と二重に数える恐れがあるので、額を確かめて手で入れてください";

// The acct_txn rows matching `where` (a constant SQL condition of the caller with `?` marks bound
// in order to `binds`), ordered by biz_date, posted_at, txn_id.
Txns load_txns(SQLite::Database& con, std::string_view where, const std::vector<std::string>& binds);
// The month's rows of `source` (default: the month's chosen source; none when nothing is chosen),
// ordered by biz_date, posted_at, txn_id. One query.
Txns load_month_rows(SQLite::Database& con, std::string_view ym,
                     std::optional<std::string_view> source = std::nullopt);
// Ascending distinct months with transaction rows or a frozen spreadsheet month.
std::vector<std::string> available_months(SQLite::Database& con);

// How far the settlement reports cover a month (three days early, so that the first payout of
// the month is inside).
struct Coverage {
  bool full = false;
  std::optional<std::string> covered_from, covered_to;
  std::vector<std::string> settlements;  // ids touching the month, by start day
};
Coverage api_coverage(const std::vector<ingest::SettlementHeader>& headers, std::string_view ym);

struct SourceChoice {
  std::optional<std::string> source;  // fin, csv, api, excel or none
  std::string why;
  Coverage coverage;
  std::map<std::string, std::int64_t> have;  // fin, csv, api: rows; excel: frozen values
  bool fin_complete = false;
  std::optional<std::string> warning;  // only for the two partial choices
};
// The month's source by the fixed priority (a user choice whose source still has rows first). The
// settlement headers are read unless passed (a sheet of many months reads them once).
SourceChoice source_for(SQLite::Database& con, std::string_view ym,
                        const std::vector<ingest::SettlementHeader>* headers = nullptr);
// Stores the user's choice, or with an empty source deletes only the `user` row. UserError on a
// bad month, an unknown source or a source without rows in the month; nothing is written then.
void set_source(SQLite::Database& con, std::string_view ym, std::optional<std::string_view> source);

// key -> value (absent when the stored value is null) of the month's manual rows.
using ManualValues = std::map<std::string, std::optional<double>, std::less<>>;
ManualValues manual_for(SQLite::Database& con, std::string_view ym);
// Stores a manual value typed by the seller (commas allowed; only a finite plain decimal), or
// with an empty value deletes the month's row of the key. UserError before anything is written.
void set_manual(SQLite::Database& con, std::string_view ym, std::string_view key,
                std::optional<std::string_view> value, std::optional<std::string_view> note = std::nullopt);

// id -> value of the 42 ledger rows.
using LedgerValues = std::map<std::string, double, std::less<>>;

// The suggestion for row 18 from the month's advertising invoices.
struct CardAdsCandidate {
  std::optional<double> amount;  // with tax; absent without invoices
  std::int64_t n = 0;
  std::optional<double> amount_ex, tax;
  std::optional<std::string> fetched_at;
  std::optional<double> r17;  // row 17 of the passed ledger values
  bool safe = false;          // an amount, and row 17 absent or 0
  std::optional<std::string> why;
};
CardAdsCandidate card_ads_candidate(SQLite::Database& con, std::string_view ym,
                                    const LedgerValues* ledger_rows = nullptr);
// The month's computed advertising cost without tax from the daily metrics; absent without a
// value or without any advertising row in the month.
std::optional<double> ads_reference(SQLite::Database& con, std::string_view ym);

// --- cost of goods ----------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 4> COST_COLS{"cogs_incl_tax", "inbound_shipping", "storage",
                                                           "outsourcing"};
using CostValues = std::array<std::optional<double>, 4>;  // COST_COLS order

// A SKU's dated cost row: valid from `start` up to but excluding `end` ("9999-12-31" when open).
struct CostRow {
  std::string start, end;
  std::int64_t id = 0;
  CostValues values;
};

// The cost history of every SKU and the held spreadsheet costs, loaded once for a month view.
class CostBook {
 public:
  CostBook(std::string end, std::map<std::string, std::vector<CostRow>, std::less<>> rows,
           std::map<std::string, double, std::less<>> legacy);
  const std::string& end() const { return end_; }
  // The same rows as the book of another month end (one load shared by several months).
  CostBook with_end(std::string end) const { return CostBook(std::move(end), rows_, legacy_); }
  // The cost including tax in force on `day` (the month end when empty), else the held legacy
  // cost of a SKU without cost rows; absent when neither exists.
  std::optional<double> at(std::string_view sku, std::string_view day = {}) const;
  std::optional<double> operator()(std::string_view sku) const { return at(sku); }
  // The whole row in force on `day` (legacy: its cost and three zeros); absent without one.
  std::optional<CostValues> row_at(std::string_view sku, std::string_view day = {}) const;

 private:
  const CostRow* in_force(std::string_view sku, std::string_view day) const;
  std::string end_;
  std::map<std::string, std::vector<CostRow>, std::less<>> rows_;  // by start, then id
  std::map<std::string, double, std::less<>> legacy_;
};

// The month's book: one join of sku and cost_profile and one query of unapplied legacy costs.
CostBook cogs_lookup(SQLite::Database& con, std::string_view ym);
// SKU -> the whole cost row in force on the month's last day.
std::function<std::optional<CostValues>(std::string_view)> cost_lookup(SQLite::Database& con, std::string_view ym);

using CostMap = std::map<std::string, double, std::less<>>;
using CostFn = std::function<std::optional<double>(std::string_view)>;

// Where the cost of a SKU comes from: a book (which knows days), a plain map or a function.
// Holds a reference to a book or map: the caller keeps it alive.
class CostSource {
 public:
  // Implicit, so that a book, a map or a function can be passed where a source is asked for.
  CostSource(const CostBook& book) : v_(&book) {}
  CostSource(const CostMap& map) : v_(&map) {}
  CostSource(CostFn fn) : v_(std::move(fn)) {}
  // The cost of `sku` on `day`; only a book looks at the day.
  std::optional<double> cost(std::string_view sku, std::string_view day) const;

 private:
  std::variant<const CostBook*, const CostMap*, CostFn> v_;
};

struct CostTotals {
  std::map<std::string, double, std::less<>> totals;  // SKU -> quantity x cost
  std::set<std::string, std::less<>> no_cost;         // SKUs lacking a cost on any row: no total
};
// Sold units valued at each row's day: refunds subtract, adjustments count 0 but need a cost.
CostTotals cost_totals(const Txns& rows, const CostSource& source);
// SKU -> signed quantity by the same rule.
std::map<std::string, std::int64_t, std::less<>> sku_quantities(const Txns& rows);

// --- expense breakdown ------------------------------------------------------------------------

enum class RowKind { key, formula, sum, manual, inert, payout, stock };

struct LedgerRow {
  std::string_view id;
  int row;  // the spreadsheet row
  std::string_view block;
  std::string_view key;  // column B; empty for none
  std::string_view label;  // column C; empty for none
  RowKind kind;
};

// The 42 rows in display order (r08 after r33).
extern const std::array<LedgerRow, 42> LEDGER_ROWS;
extern const std::array<std::string_view, 42> ROW_IDS;
extern const std::map<std::string_view, LedgerRow> ROW_BY_ID;
struct SumRow {
  std::string_view id;
  std::vector<std::string_view> parts;
};
extern const std::array<SumRow, 3> SUM_ROWS;
inline constexpr std::array<std::string_view, 8> NO_ANNUAL{"r07", "r36", "r38", "r39", "r40", "r41", "r42", "r43"};
inline constexpr std::string_view ADJUST_ROW = "r33";

// Transaction column -> key, in booking order (m_other is grouped by description instead).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 14> MONEY_KEYS{{
    {"m_principal", "商品売上"},
    {"m_principal_tax", "商品の売上税"},
    {"m_shipping", "配送料"},
    {"m_shipping_tax", "配送料の税金"},
    {"m_giftwrap", "ギフト包装手数料"},
    {"m_giftwrap_tax", "ギフト包装クレジットの税金"},
    {"m_points", "Amazonポイントの費用"},
    {"m_promo", "プロモーション割引額"},
    {"m_promo_tax", "プロモーション割引の税金"},
    {"m_withheld_tax", "源泉徴収税を伴うマーケットプレイス"},
    {"m_fee", "手数料"},
    {"m_fba_fee", "FBA 手数料"},
    {"m_other_fee", "トランザクションに関するその他の手数料"},
    {"m_total", "合計"},
}};
// The group of the transfer rows' other amounts; its leading blank keeps every normalised
// description away from it.
inline constexpr std::string_view PAYOUT_KEY = " __payout__";
inline constexpr std::string_view COGS_KEY = "原価計";
inline constexpr std::string_view TOTAL_KEY = "合計";
inline constexpr std::array<std::string_view, 2> NEGATE_KEYS{TOTAL_KEY, PAYOUT_KEY};
inline constexpr std::string_view FBA_FEE_TYPE = "FBA手数料";
inline constexpr std::string_view VINE_KEY = "Amazon Vine登録手数料";
inline constexpr std::string_view REFUND_KEY = "返金時の諸費用加算等";
inline constexpr std::string_view COUPON_KEY = "クーポン償還手数料:統合";

// Trimmed, full-width colons made ":", trailing colons and blanks removed, inner white space
// (U+3000 included) collapsed to one blank.
std::string norm_key(std::optional<std::string_view> text);

using KeyMap = std::map<std::string, std::string, std::less<>>;  // key -> row id
KeyMap default_map();
// Whether amounts may be booked to the row: one filled through the key map, not one computed
// from others (subtotals, formulas), set from elsewhere (card, payouts, stock) or never filled.
bool bookable_row(std::string_view id);
// The defaults overlaid by acct_account_map; rows naming an id that is not bookable are ignored,
// and a failing read leaves the defaults.
KeyMap account_map(SQLite::Database& con);

bool is_vine_fee(const Txn& t);
std::string group_key(const Txn& t);
using KeyAmounts = std::vector<std::pair<std::string, double>>;  // in order
// The fourteen column keys with their totals, in MONEY_KEYS order.
KeyAmounts column_totals(const Txns& rows);
// Other amounts by group key, keys in the order first met.
KeyAmounts other_groups(const Txns& rows);

struct Payout {
  std::string date;
  double amount = 0;  // positive
  std::string text, settlement_id;
};
// The month's transfers by date, then posting time.
std::vector<Payout> payouts_of(const Txns& rows);

struct MonthLedger {
  LedgerValues rows;   // all 42 ids
  KeyAmounts unmapped;  // pairs booked to r33 for want of a row
  std::vector<Payout> payouts;
  std::vector<std::string> no_cost;  // sorted
  std::vector<std::string> warnings;
};
// The month's breakdown. Without a cost source the cost of goods is 0; without a (non-empty) map
// the default map applies.
MonthLedger month_ledger(const Txns& rows, const CostSource* cogs = nullptr, const KeyMap* map = nullptr,
                         const ManualValues* manual = nullptr);
// The formula and subtotal rows computed from the others.
LedgerValues apply_formulas(LedgerValues v);

struct YearLedger {
  std::vector<std::string> months;
  std::map<std::string, std::optional<double>, std::less<>> annual;  // none for NO_ANNUAL
  std::map<std::string, std::optional<double>, std::less<>> ratio;   // annual / annual r02
};
YearLedger year_ledger(const std::map<std::string, MonthLedger>& months);

// round_half_up, or none when `x` is not finite or cannot be rounded.
std::optional<double> rate_or_none(double x, int places);
std::optional<double> _finite_or_none(double x);

}  // namespace accounting
