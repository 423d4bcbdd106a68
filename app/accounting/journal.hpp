// The month's sales split by consumption-tax rate, with warnings about sales no rule decides, and
// the journal input built on it: the month's controls, their apportionment to each payout with the
// rounding differences moved the way the spreadsheet edition's macro moved them, the spreadsheet's
// rows of the journal sheet and the two screen forms (one entry per month or one per payout).
// Pure except for the reader of the journal mode setting.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/accounting/accounting.hpp"
#include "app/profit/taxrate.hpp"

namespace SQLite {
class Database;
}

namespace accounting {

// --- tax split --------------------------------------------------------------------------------

inline constexpr std::array<double, 5> TAX_RATES = profit::taxrate::RATES;

// One sales row as the tax split lists it.
struct TaxRow {
  std::string sku, order_id, date;
  double principal = 0, tax = 0, amount = 0;  // amount = principal + tax
  double rate = 0;                            // |tax| / |principal|
  std::optional<double> chosen;               // the rate used (ambiguous rows)
  std::vector<double> candidates;
  std::string how;  // the rule that decided an ambiguous row
};

struct TaxSplit {
  std::array<double, 5> buckets{};  // principal + tax by TAX_RATES position
  std::vector<TaxRow> unsnapped;    // no rule decides the rate
  std::vector<TaxRow> ambiguous;    // decided by a weaker rule
  int by_ratio = 0;                 // decided only by the ratio tolerance
  double total = 0;                 // principal + tax over all rows
  double residual = 0;              // total - sum of the buckets

  // The bucket of a rate of TAX_RATES (0 for any other value).
  double bucket(double rate) const;
};

// One classification over all rows; rows with principal 0 count in `total` only.
TaxSplit tax_split(const Txns& rows);
// Up to three rows, largest absolute amount first (then date, SKU), joined with "、", with
// " ほか{n}件" for the rest.
std::string _examples(const std::vector<TaxRow>& rows);
// The undecided-rate warning, then the small-amount guess warning; each only when it applies.
std::vector<std::string> rate_warnings(const TaxSplit& split);

// --- journal input ----------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 8> BLOCK_KEYS{"tax0",  "tax1",     "tax8", "tax10",
                                                            "promo", "shipping", "misc", "receivable"};
inline constexpr std::array<std::string_view, 1> OPTIONAL_KEYS{"tax1"};
inline constexpr double EPS = 1e-7;
inline constexpr std::array<std::string_view, 8> CHECK_ORDER{"tax0",  "tax1", "tax8",     "tax10",
                                                             "promo", "misc", "shipping", "receivable"};

using Labels = std::pair<std::string_view, std::string_view>;
inline constexpr std::array<Labels, 12> CONTROL_LABELS{{
    {"sales_ex", "税抜き売価"},
    {"sales_tax", "売価の税"},
    {"sales", "売上\u3000小計"},
    {"tax0", "税率 0%"},
    {"tax1", "税率 1%"},
    {"tax8", "税率 8%"},
    {"tax10", "税率 10%"},
    {"promo", "販売促進費\u3000小計"},
    {"shipping", "荷造運賃包装費\u3000小計"},
    {"misc", "雑収入又は雑損失\u3000小計"},
    {"receivable", "売掛金"},
    {"payout_total", "入金額"},
}};
inline constexpr std::array<Labels, 8> SCREEN_LABELS{{
    {"tax0", "売上（税0%）"},
    {"tax1", "売上（税1%）"},
    {"tax8", "売上（税8%）"},
    {"tax10", "売上（税10%）"},
    {"promo", "販売促進費"},
    {"shipping", "荷造運賃包装費"},
    {"misc", "雑収入・雑損失"},
    {"receivable", "売掛金の増減"},
}};
// The spreadsheet's seven rows per payout: (label, key); tax1 has no row there.
inline constexpr std::array<Labels, 7> BLOCK_LABELS{{
    {"売上(税0％）", "tax0"},
    {"売上(税8％）", "tax8"},
    {"売上(税10％）", "tax10"},
    {"販売促進費", "promo"},
    {"荷造運賃", "shipping"},
    {"雑", "misc"},
    {"売掛金(留保金)", "receivable"},
}};
inline constexpr std::array<std::string_view, 7> EXCEL_KEYS{"tax0",  "tax8", "tax10",     "promo",
                                                            "shipping", "misc", "receivable"};

inline constexpr std::string_view JOURNAL_MODE_KEY = "acct_journal_mode";
inline constexpr std::array<std::string_view, 2> JOURNAL_MODES{"month", "payout"};
// The stored journal mode; "month" for an absent or unknown value and on a failing read.
std::string journal_mode(SQLite::Database& con);

// The label of a key in a label table; empty when absent.
std::string_view label_of(std::string_view key, const Labels* table, std::size_t n);

using Controls = std::map<std::string, double, std::less<>>;
using Block = std::map<std::string, double, std::less<>>;  // BLOCK_KEYS -> amount

// The keys of BLOCK_KEYS to show: tax1 only when it differs from 0 by more than EPS.
std::vector<std::string_view> shown_keys(const Controls& controls);

struct Adjustment {
  std::string step;  // "項目金額一致", "誤差調整", "誤差調整（相殺）"
  int block = 0;     // 1-based
  std::string key;
  double delta = 0;
};

struct JournalInput {
  Controls controls;  // the twelve keys of CONTROL_LABELS
  std::vector<std::optional<double>> payouts;  // date order, padded with none to three
  std::size_t n_payouts = 0;
  double tax5 = 0;
  std::vector<TaxRow> unsnapped;
  std::vector<std::string> warnings;
  // After apportionment, one entry per entry of `payouts`.
  std::vector<double> ratios;
  std::vector<Block> blocks;
  std::vector<Adjustment> log;
  std::vector<double> block_sums;
  double identity_gap = 0;
};

// Controls, payouts and tax5 (with its warning), then apportioned.
JournalInput journal_input(const MonthLedger& ledger, const TaxSplit& split, const std::vector<Payout>& payouts);
// The controls spread over the payouts by their ratios in whole yen, the item differences moved to
// block 1 and each block's difference to its largest shown key (offset on the next block when the
// key already summed to its control), then the block sums and the identity gap with its warning.
JournalInput apportion_and_reconcile(JournalInput in);

struct SheetRow {
  int row = 0;
  std::string label;
  std::optional<double> value;
};
// The spreadsheet's journal rows: 2-11, 14, 15-20, seven per block from 21, then "入金4(額)"...
std::vector<SheetRow> journal_rows(const JournalInput& in);

struct ScreenRow {
  std::string key, label;
  double value = 0;
};
struct ScreenPayout {
  int n = 0;  // 1-based
  std::string date, settlement_id;
  double amount = 0;
  std::vector<ScreenRow> rows;
  double sum = 0;
};
struct JournalScreen {
  std::vector<ScreenRow> monthly;
  double monthly_sum = 0;  // all eight controls, tax1 included
  double payout_total = 0;
  std::vector<ScreenPayout> payouts;
  std::vector<ScreenRow> reference;  // sales_ex, sales_tax, sales
};
JournalScreen journal_screen(const JournalInput& in, const std::vector<Payout>& payouts);
// {monthly: {rows, sum, payout_total}, payouts: [{n, date, settlement_id, amount, rows, sum}],
// reference: [{label, value}]}; rows are {key, label, value}.
nlohmann::ordered_json to_json(const JournalScreen& screen);

}  // namespace accounting
