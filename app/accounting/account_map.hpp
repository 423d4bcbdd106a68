// The seller's own choice of the expense-breakdown row for a transaction item the key map does not
// know: the month's unmapped items, the rows a choice may name, storing a choice in
// acct_account_map and withdrawing it. The month's figures follow at once: the breakdown is built
// from the map at every read.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}

namespace accounting {

inline constexpr std::string_view NO_ITEM_KEY = "項目が指定されていません";
inline constexpr std::string_view NO_SUCH_ROW = "その行は経費内訳にありません: {}";
inline constexpr std::string_view ROW_NOT_BOOKABLE =
    "「{}」はほかの行から計算するか、ほかから入る行なので選べません。金額をそのまま入れる行を選んでください";

// The month `ym`: `ym`, `items` (per unmapped key in the order met: `key`, `text` (the first
// description met), `amount`, `count` of transaction rows), `rows` (the bookable rows a choice may
// name: `id`, `row`, `block`, `label`), `chosen` (every stored choice: `key`, `row_id`, `label`,
// `updated_at`). UserError on a malformed month.
nlohmann::ordered_json unmapped_view(SQLite::Database& con, std::string_view ym);
// The same for one settlement: `sid` in place of `ym`. UserError on a malformed number.
nlohmann::ordered_json unmapped_settlement_view(SQLite::Database& con, std::string_view sid);

// Stores the row of `key` (normalised; a choice already stored is replaced); the label of the row.
// UserError for an empty key, an unknown row or one that is not bookable.
std::string choose_row(SQLite::Database& con, std::string_view key, std::string_view row_id);

// Withdraws the stored choice of `key`; the number of rows deleted (0 or 1).
int forget_row(SQLite::Database& con, std::string_view key);

}  // namespace accounting
