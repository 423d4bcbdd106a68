// Moving over from the spreadsheet edition: up to six workbooks shown as what would be taken over
// (read-only), written in one transaction (the months of the expense breakdown, the card-paid
// advertising of row 18 where the seller has none, unit costs of grouped SKUs without a cost, the
// rest held until the SKU joins a group), taken back out, and the current state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/accounting/pelkaro_excel.hpp"
#include "app/core/config.hpp"

namespace SQLite {
class Database;
}

namespace accounting::legacy_import {

inline constexpr std::string_view NOTE_PREFIX = "Excel版から";
inline constexpr std::string_view CARD_ADS_NOTE = "Excel版から（経費内訳 行18）";
inline constexpr std::size_t SAMPLE = 100;
inline constexpr std::size_t CHUNK = 900;
inline constexpr std::size_t EXCEL_FILE_MAX = 8388608;
inline constexpr std::size_t EXCEL_FILES_MAX = 6;
inline constexpr std::size_t SHOWN_NAME_MAX = 120;

struct Upload {
  std::string name;   // display only
  std::string bytes;
};
// The `files` member of a request ([{name, b64}]) decoded and checked; UserError with the
// sentence of the first refusal, before any workbook is read.
std::vector<Upload> _excel_files(const nlohmann::json& files);

struct FileResult {
  std::string name;
  std::optional<std::string> error;  // the reader's sentence of a refused upload
};
struct Loaded {
  std::vector<Book> books;             // the readable ones, in the given order
  std::vector<FileResult> files;       // one per upload
  std::vector<std::string> refusals;   // the refused uploads' sentences
  Merged merged;
};
// Every upload read with `today` ("YYYY-MM-DD"); a refused one is reported and left out.
Loaded load_books(const std::vector<Upload>& uploads, std::string_view today);

struct CostItem {
  MergedCost cost;
  std::int64_t sku_id = 0;             // insert
  std::optional<double> app;           // same, keep: the open cost
  bool held = false;                   // hold: a held cost not applied yet exists
};
struct CostClasses {
  std::vector<CostItem> insert, same, keep, hold;
};
// The workbook costs against the cost history, SKUs in sorted order.
CostClasses classify_costs(SQLite::Database& con, const Merged& merged);

// The earlier of the first order day and the first day of the earliest month; `today` when
// neither exists.
std::string default_valid_from(SQLite::Database& con, const Merged& merged, std::string_view today);

// What would be taken over (writes nothing).
nlohmann::ordered_json preview(SQLite::Database& con, const std::vector<Upload>& uploads);

struct Parts {
  bool ledger = true, card_ads = true, costs = true;
};
// The preview rebuilt from the uploads and written in one transaction, then the recompute of the
// products that got costs; the preview with `done`, `recomputed` and `message`.
nlohmann::ordered_json apply(SQLite::Database& con, const std::vector<Upload>& uploads, const Parts& parts,
                             const core::LogFn& log = {});
// The workbook months, the migrated card advertising and the held costs removed in one
// transaction; costs already in the cost history stay.
nlohmann::ordered_json undo(SQLite::Database& con);
// {months, used, hold, imported_at, text}.
nlohmann::ordered_json state(SQLite::Database& con);

}  // namespace accounting::legacy_import
