// The MoneyForward journal import file: CP932, the 27-head header, 27 cells a row, entries
// numbered from 1 in each file, and MoneyForward's limits.
#pragma once

#include "app/accounting/export_common.hpp"

namespace accounting::mf {

inline constexpr std::size_t NCOLS = 27, MAX_LINES = 300, MAX_ROWS = 10000;
extern const std::array<std::string_view, NCOLS> HEADER;

const Spec& package();
ExportMap default_map();
Rows rows_of(const json& entries);
std::pair<json, json> limits(const json& entries, const Rows& rows, std::optional<std::size_t> nbytes);
std::string to_bytes(const Rows& rows);

}  // namespace accounting::mf
