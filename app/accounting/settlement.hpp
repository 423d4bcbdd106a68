// Accounting by settlement period: the bundle of transactions each settlement pays with its period,
// deposit and confirmed amount, a settlement's own expense breakdown and journal input, the list of
// the settlements closed in a business year, the expense breakdown with one column per settlement
// (or accounting month) and the year-end entry for shipments no closed settlement has paid yet.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/accounting/accounting.hpp"
#include "app/accounting/journal.hpp"

namespace SQLite {
class Database;
}

namespace accounting {

inline constexpr std::array<std::string_view, 3> SRC_ORDER{"fin", "api", "csv"};
inline constexpr std::string_view SETTLEMENT_C = "売掛金（この締めの確定額）";
inline constexpr std::string_view BAD_SID = "決済番号は数字で指定してください";
inline constexpr std::string_view PERIOD_UNIT_KEY = "acct_period_unit";
inline constexpr std::array<std::string_view, 2> PERIOD_UNITS{"month", "settlement"};
inline constexpr std::string_view SETTLE_COLS_KEY = "acct_settle_cols";
inline constexpr std::array<std::string_view, 2> SETTLE_COLS{"settlement", "month"};

// The stored accounting unit; "month" for anything else or a failing read.
std::string period_unit(SQLite::Database& con);
// The stored column setting of the breakdown by settlement; "settlement" for anything else.
std::string settle_cols(SQLite::Database& con);

// Every stored settlement report header, in one query.
std::vector<ingest::SettlementHeader> settlement_headers(SQLite::Database& con);

// The text when it is non-empty ASCII digits; else UserError BAD_SID.
std::string check_sid(std::string_view sid);

struct BundleSum {
  double sum = 0;
  std::int64_t n = 0;
  std::optional<std::string> last;  // latest business date
};
using SourceSums = std::map<std::string, BundleSum, std::less<>>;          // source -> sums
using BundleSums = std::map<std::string, SourceSums, std::less<>>;         // settlement -> ...
// The first source of SRC_ORDER within 0.5 of the report total, else the first with a bundle.
std::optional<std::string> pick_source(const SourceSums& sums, std::optional<double> total = std::nullopt);
// Every settlement's bundle sums by source in one grouped query (transfers left out).
BundleSums bundle_sums(SQLite::Database& con);
// The bundle's rows; none without a source.
Txns bundle_rows(SQLite::Database& con, std::string_view sid, std::optional<std::string_view> source);
// The first day of the first Finances month fetched.
std::optional<std::string> fin_floor(SQLite::Database& con);

struct SettlementMeta {
  std::string sid;
  std::optional<std::string> source, start, end, deposit;
  bool period_est = false;
  double amount = 0;
  std::optional<double> header_amount;
  std::int64_t n_rows = 0;
  std::optional<std::string> last_biz;
  std::vector<std::string> warnings;
  bool partial = false;
  std::string key_date;  // end, else deposit, else last_biz, else empty
};
// The record of one settlement. The sums, the report row (absent: none) and the floor are read
// when not passed (the outer optional).
SettlementMeta settlement_meta(SQLite::Database& con, std::string_view sid, const BundleSums* sums = nullptr,
                               std::optional<std::optional<ingest::SettlementHeader>> header = std::nullopt,
                               std::optional<std::optional<std::string>> floor = std::nullopt);
// Every settlement known from a report or a bundle, by number as text.
std::vector<SettlementMeta> all_settlement_metas(SQLite::Database& con);

struct Unsettled {
  std::int64_t n = 0;
  double amount = 0;
};
struct SettlementList {
  int year = 0;
  std::string label;
  int close_month = 12, close_day = 0;
  std::vector<SettlementMeta> settlements;  // by key date
  std::vector<int> years;                   // newest first
  std::map<std::string, Unsettled> unsettled;  // fin, csv
};
SettlementList settlement_list(SQLite::Database& con, int year, const std::vector<SettlementMeta>* metas = nullptr);

// The month ledger over a bundle: no manual values, r36 = r37 = the amount, r38-r40 none.
MonthLedger settlement_ledger(const Txns& rows, const CostSource* cogs, const KeyMap* keys, double amount);

struct SettlementJournal {
  std::vector<ScreenRow> rows;
  double sum = 0, receivable = 0, gap = 0, tax5 = 0;
  std::vector<TaxRow> unsnapped;
  std::vector<ScreenRow> reference;  // r02, r03, r04
};
SettlementJournal settlement_journal(const MonthLedger& ledger, const TaxSplit& split, double amount);

// Everything of one settlement. UserError BAD_SID.
nlohmann::ordered_json settlement_view(SQLite::Database& con, std::string_view sid);
// The year-end entry; `today` defaults to the computer's local date.
nlohmann::ordered_json year_end_carry(SQLite::Database& con, int year, std::optional<std::string> today = std::nullopt);
// The breakdown by settlement; the stored setting unless `cols` is one of SETTLE_COLS.
nlohmann::ordered_json settlement_ledger_view(SQLite::Database& con, int year,
                                              std::optional<std::string_view> cols = std::nullopt);

nlohmann::ordered_json to_json(const SettlementMeta& m);
nlohmann::ordered_json to_json(const SettlementList& l);
nlohmann::ordered_json to_json(const SettlementJournal& j);

}  // namespace accounting
