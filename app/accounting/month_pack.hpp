// Everything of one accounting month gathered for the screen (source, rows, expense breakdown, tax
// split, journal input, manual values, warnings), with months migrated from the spreadsheet edition
// packed from their frozen values, and on top of it the journal answer, the status sheet of every
// month and the year view of the expense breakdown.
#pragma once

#include <cstdint>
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

inline constexpr std::string_view NO_COST_WARNING =
    "原価が未登録のSKUが {}種あります（原価計に入っていません。設定＞商品マスタで登録してください）";
inline constexpr std::string_view CARD_ADS_MISSING = "カードで払った広告費が未入力です（行18・販売促進費の小計に入りません）";
inline constexpr std::string_view NO_TXN_MONTH = "この月の取引がありません";
inline constexpr std::string_view BAD_YEAR = "年が正しくありません";

// The acct_frozen_month fields of a migrated month.
struct FrozenInfo {
  std::optional<std::string> file_name, version, imported_at;
};

struct MonthPack {
  std::string ym;
  SourceChoice source;
  Txns rows;
  MonthLedger ledger;
  TaxSplit tax;
  std::optional<JournalInput> journal;  // only with rows
  ManualValues manual;
  std::vector<std::string> warnings;
  std::int64_t n_rows = 0;
  std::optional<FrozenInfo> frozen;  // set (maybe empty) for a frozen month
};

// The month's pack. The key map, the cost book and the settlement headers are read when not
// passed; a passed book must be the month's (see CostBook::with_end).
MonthPack month_pack(SQLite::Database& con, std::string_view ym, const KeyMap* keys = nullptr,
                     const CostBook* book = nullptr, const std::vector<ingest::SettlementHeader>* headers = nullptr);
// The same with the month's source choice already made.
MonthPack month_pack_of(SQLite::Database& con, std::string_view ym, SourceChoice choice, const KeyMap* keys = nullptr,
                        const CostBook* book = nullptr);
// id -> value of the 42 rows from the frozen values with every formula recomputed; stock rows absent.
LedgerValues frozen_rows(SQLite::Database& con, std::string_view ym);
std::optional<FrozenInfo> frozen_info(SQLite::Database& con, std::string_view ym);
// The pack of a frozen month: no cost book, no key map.
MonthPack frozen_pack(SQLite::Database& con, std::string_view ym, const SourceChoice& choice);

// The journal answer of a month. UserError on a malformed month.
nlohmann::ordered_json journal_view(SQLite::Database& con, std::string_view ym);
// The status sheet of every available month with the calendar and the Finances fetch dates.
nlohmann::ordered_json status(SQLite::Database& con);
// The year view of the expense breakdown; with stock, the stock rows r41-r43 of the kept months
// come from the stock valuation of their monthly take days (months without a valued take day stay
// empty), and `stock` lists the months that have them.
nlohmann::ordered_json ledger_view(SQLite::Database& con, int year, bool with_stock = true);

nlohmann::ordered_json to_json(const FrozenInfo& info);
// id, row, block, b, c and kind of a ledger row as every breakdown table shows it.
nlohmann::ordered_json ledger_row_head(const LedgerRow& r);
// [{key, amount}] in order.
nlohmann::ordered_json key_amounts_json(const KeyAmounts& ka);

}  // namespace accounting
