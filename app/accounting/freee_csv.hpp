// The freee transaction import file: each export deal becomes one unsettled income transaction
// whose detail rows are the deal's journal lines, UTF-8 with a byte-order mark.
#pragma once

#include "app/accounting/export_common.hpp"

namespace accounting::freee {

inline constexpr std::size_t NCOLS = 21;
extern const std::array<std::string_view, NCOLS> HEADER;
inline constexpr std::array<std::string_view, 3> NO_TAX_NAMES{"対象外", "非課税売上", "免税売上"};
extern const std::string_view RECEIVABLE_HINT;

const Spec& package();
ExportMap default_map();
inline std::string default_sub() { return {}; }
// The 21-cell rows of one deal, one per journal line.
Rows rows_of(const json& deal, const json& lines, const Cfg& cfg);
json map_blocks(const json& deals, const ExportMap& map);
json check(const json& journal, std::string_view unit, const Cfg& cfg, const ExportMap& map, const json& deals,
           const Refs& posted);
// {ym, unit, software, trial, deals, rows, blocks, warnings}; "知らない単位です: {unit}".
json build(const json& journal, std::string_view unit, const Cfg& cfg, const ExportMap& map, const Refs& posted);
json build_settlement(json deals, const Cfg& cfg, const ExportMap& map);
std::string to_bytes(const Rows& rows);
std::string fingerprint(const json& deal);

// The map and ledger operations with the package fixed to freee.
inline ExportMap load_map(SQLite::Database& con) { return accounting::load_map(con, "freee"); }
inline void save_map(SQLite::Database& con, const json& rows) { accounting::save_map(con, "freee", rows); }
inline std::optional<std::string> map_saved_at(SQLite::Database& con) { return accounting::map_saved_at(con, "freee"); }
inline Refs posted_refs(SQLite::Database& con, std::optional<std::string_view> ym = {}) {
  return accounting::posted_refs(con, "freee", ym);
}
inline int record(SQLite::Database& con, const json& built, const std::string& file) {
  return accounting::record(con, "freee", built, file);
}
inline int forget(SQLite::Database& con, std::string_view ref) { return accounting::forget(con, "freee", ref); }
// A month export's file written under its stem in `out_dir`.
json write_file(const json& built, const std::filesystem::path& out_dir);

}  // namespace accounting::freee
