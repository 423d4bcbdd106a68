// The unit-cost master: unit costs and list prices held as dated history (a change applies from a
// chosen day and never rewrites a past row), the fee rule each new cost row carries, the first
// cost of a SKU, pack quantities, and the cost screen's overview with its counts and flags.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.hpp"
#include "app/profit/sku_lines.hpp"

namespace SQLite {
class Database;
}

namespace profit::costs {

inline constexpr int FEE_LOOKBACK = 45;  // days of recent sales whose fee figures the overview checks
inline constexpr std::array<std::string_view, 5> MONEY{"cogs_incl_tax", "shipping", "inbound_shipping", "storage",
                                                       "outsourcing"};
inline constexpr std::array<std::string_view, 1> NULLABLE_MONEY{"shipping_mfn"};
inline constexpr std::array<std::string_view, 6> COST_COLS{"cogs_incl_tax", "shipping",   "inbound_shipping",
                                                           "storage",       "outsourcing", "shipping_mfn"};
// SQL condition on a `sku` row aliased `s`: the SKU sits in a real group (not a system row).
inline constexpr std::string_view SKU_IN_GROUPS =
    "s.product_id IN (SELECT product_id FROM product WHERE status <> 'system')";

// SKUs sold (not cancelled) in the `days` business days up to today that sit in no real group:
// the SKUs the counts leave out until the seller puts them in a group.
std::int64_t ungrouped_sold(SQLite::Database& con, int days);

// The day text, trimmed; a user error unless it is an existing day written YYYY-MM-DD.
std::string check_day(const nlohmann::json& value);
// The value as a number (empty or missing: 0); a user error naming `name` when it is not a number
// or lies outside [low, high].
double num(const nlohmann::json& value, std::string_view name, double low = 0, double high = 1e9);
// Whether a grid value equals the value the page loaded: empty equals empty, numbers within 1e-9,
// empty never equals 0.
bool _same(const nlohmann::json& a, const nlohmann::json& b);

struct Counts {
  std::int64_t ready = 0, total = 0;  // SKUs in real groups with an open cost row; all of them
};
Counts cost_counts(SQLite::Database& con);
// SKUs in real groups with an open tax-rate change; 0 when that cannot be read.
std::int64_t _tax_open(SQLite::Database& con);
// What each SKU sold (not cancelled) per day from sold_since() on, with the ASIN of its `sku` row
// ("" without one): the days whose fee figures the overview checks.
struct SoldDay {
  std::string sku, day;
  double price, qty;  // item prices and units of the day
  std::string asin;
};
std::string sold_since();  // FEE_LOOKBACK days before today (UTC)
std::vector<SoldDay> sold_days(SQLite::Database& con);

// The cost screen's answer: `skus` and the counts beside them, in a fixed number of statements.
// `lines`: every SKU's order-line sums (line_facts), `sold`: sold_days; each read anew when not given.
nlohmann::ordered_json overview(SQLite::Database& con, const LineFacts* lines = nullptr,
                                const std::vector<SoldDay>* sold = nullptr);

// One column of a dated change; an absent value is stored as NULL.
struct Col {
  std::string_view name;  // one of COST_COLS, "fee_rule_id", "list_price_incl_tax", "discount_rate"
  std::optional<double> value;
};
// A dated change of `table` ("cost_profile" or "price_history") for the SKU from `day`: replaces
// the rows of that very day, else closes the open rows at it. A day before all the SKU's rows,
// while they start after its first order, adds a row closed where they start. A user error for
// any other day before the SKU's latest row. Opens no transaction.
void _close_and_insert(SQLite::Database& con, std::string_view table, std::int64_t sku_id, const std::string& day,
                       const std::vector<Col>& values, const std::string& source = "manual",
                       const std::string& evidence = "");

// The smallest `rule_id` of the fee rules; absent when there is none.
std::optional<std::int64_t> default_rule_id(SQLite::Database& con);
// The rule of a new cost row: the SKU's latest row's rule while it still exists, else `dflt`.
// Read it before a same-day change deletes that row.
std::optional<std::int64_t> _rule_for(SQLite::Database& con, std::int64_t sku_id, std::optional<std::int64_t> dflt);
// A user error when `cost` is 0 and the SKU has no cost row yet (with `day`: none from that day
// or before it).
void check_first_cost(SQLite::Database& con, std::int64_t sku_id, double cost, const std::string& day = "");
// The day a cost applies from: for a SKU without a cost row from `day` or before it (a first
// cost) the earlier of `day` and its first order day, else `day`.
std::string first_from(SQLite::Database& con, std::int64_t sku_id, const std::string& day);

// The last day a save recomputes: the later of the computer's date and the last order-line day
// (order days are Japan dates, which run ahead of a computer west of Japan).
std::string recompute_end(SQLite::Database& con);

// A dated change of several SKUs at once (body of POST /api/costs), then the recompute; all SKUs
// or none are saved. A money column absent from the body keeps each SKU's value in force.
nlohmann::ordered_json save(SQLite::Database& con, const nlohmann::json& body, const core::LogFn& log = {});
// The cost grid's save in one transaction, then the recompute. `sw`: the switch choice, `tax`:
// the re-entry's {old, new}; either may be null.
nlohmann::ordered_json save_rows(SQLite::Database& con, const nlohmann::json& rows, const core::LogFn& log,
                                 const nlohmann::json* sw = nullptr, const nlohmann::json* tax = nullptr);
// Sets the pack quantity (1 to 1000) and recomputes the SKU's group over the whole history.
nlohmann::ordered_json set_pack_qty(SQLite::Database& con, std::int64_t sku_id, std::int64_t pack_qty,
                                    const core::LogFn& log = {});
// Gives SKUs that just joined a group their pending cost of the spreadsheet edition, inside the
// caller's transaction; answers how many got one.
int apply_legacy(SQLite::Database& con, const std::vector<std::string>& seller_skus, const core::LogFn& log = {});
// A unit cost of the spreadsheet edition entered from `day` (row `row` of its cost master; 0 when
// unknown): the other money columns 0, the MFN shipping empty, the rule of `_rule_for`.
void insert_excel_cost(SQLite::Database& con, std::int64_t sku_id, const std::string& day, double cogs, int row,
                       std::optional<std::int64_t> dflt);

// The cost sheet: every SKU's costs written to a workbook the seller edits in Excel, read back
// (a workbook or a CSV file) as a preview of the changes, then applied through save_rows.

inline constexpr std::array<std::string_view, 11> CSV_COLS{"seller_sku", "商品名",     "グループ", "入数",
                                                           "原価",       "FBA送料",    "自己配送料", "納品送料",
                                                           "保管料",     "その他経費", "適用開始"};
struct HeadCol {
  std::string_view head, col;
};
// In MONEY order: the heads also name the columns in refusals.
inline constexpr std::array<HeadCol, 5> CSV_MAP{{{"原価", "cogs_incl_tax"},
                                                 {"FBA送料", "shipping"},
                                                 {"納品送料", "inbound_shipping"},
                                                 {"保管料", "storage"},
                                                 {"その他経費", "outsourcing"}}};
inline constexpr std::array<HeadCol, 1> CSV_MAP_NULLABLE{{{"自己配送料", "shipping_mfn"}}};
inline constexpr std::array<HeadCol, 1> CSV_ALIASES{{{"外注費", "その他経費"}}};  // earlier head, its head now
inline constexpr std::array<int, 7> EDITABLE_COLS{4, 5, 6, 7, 8, 9, 10};
inline constexpr std::array<HeadCol, 3> READONLY_COLS{
    {{"商品名", "item_name"}, {"グループ", "group_name"}, {"適用開始", "cost_from"}}};
inline constexpr std::string_view XLSX_SIGN{"PK\x03\x04", 4};
inline constexpr std::size_t SHEET_MAX_BYTES = 8388608;  // largest file the import takes

// The 1-based position of a head of CSV_COLS; 0 for any other text.
int col(std::string_view head);

// Writes the cost workbook into `folder` (created when missing) under the first of twelve names
// that can be opened; answers `path`, `dir`, `rows`, `kind`, `renamed` and `name`. A user error
// when no name can be written.
nlohmann::ordered_json export_xlsx(SQLite::Database& con, const std::filesystem::path& folder);
// The same rows as CSV (UTF-8 with a byte-order mark, CR LF); answers `path`, `dir` and `rows`.
nlohmann::ordered_json export_csv(SQLite::Database& con, const std::filesystem::path& folder);

using SheetRow = std::map<std::string, std::string>;  // head -> cell text
// The data rows of a cost workbook; a user error for a workbook that is broken, too big, holds a
// DTD or belongs to the spreadsheet edition's migration.
std::vector<SheetRow> _rows_from_xlsx(std::string_view bytes);
// The row with earlier heads read as their heads now.
SheetRow _alias_heads(SheetRow row);
// The text of a CSV file: UTF-8 with or without a byte-order mark, else CP932.
std::string _decode(std::string bytes);
// Reads a cost sheet (kind by content) and plans it against the overview: a preview
// (`changes`, `skipped`, `notes`, `rows`), or with `apply` the answer of save_rows.
nlohmann::ordered_json import_csv(SQLite::Database& con, std::string bytes, const std::optional<std::string>& day,
                                  bool apply, const core::LogFn& log = {});

}  // namespace profit::costs
