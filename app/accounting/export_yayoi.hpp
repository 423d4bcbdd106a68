// The Yayoi journal import file: CP932, no header, 25 cells a row, one row per line index of each
// compound entry with the identification flags, and Yayoi's limits.
#pragma once

#include "app/accounting/export_common.hpp"

namespace accounting::yayoi {

inline constexpr std::size_t NCOLS = 25, MAX_LINES = 20, MAX_ROWS = 1000, MAX_BYTES = 1000000;
// The tax name of a side without a line on its row (its amount is "0", the other cells empty).
inline constexpr std::string_view BLANK_TAX = "対象外";

const Spec& package();
ExportMap default_map();
// "2000" for a one-row entry, else "2110" first, "2101" last, "2100" between.
std::string flag(std::size_t i, std::size_t n);
Rows rows_of(const json& entries);
std::pair<json, json> limits(const json& entries, const Rows& rows, std::optional<std::size_t> nbytes);
std::string to_bytes(const Rows& rows);

}  // namespace accounting::yayoi
