// The seller's notes on days: day marks on one group or on all groups, and names of sale periods
// over every group. Neither changes a figure; the product sheet shows both on their days.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <SQLiteCpp/Database.h>

namespace web {

class Api;

struct MarkKind {
  std::string_view key, label, colour;
};

// The kinds of a day mark in the page's order, with the marker's label and colour.
inline constexpr std::array<MarkKind, 4> MARK_KINDS{{
    {"ad", "広告", "#e0a01a"},
    {"price", "値段変更", "#dc4433"},
    {"stock", "在庫", "#4a86d8"},
    {"memo", "メモ", "#9a6fc8"},
}};
// The keys of MARK_KINDS.
inline constexpr auto MARK_KEYS = [] {
  std::array<std::string_view, MARK_KINDS.size()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = MARK_KINDS[i].key;
  return keys;
}();
bool is_mark_key(std::string_view kind);  // one of MARK_KEYS
inline constexpr std::size_t MARK_NOTE_MAX = 500;  // characters kept of a note
inline constexpr std::size_t SALE_NAME_MAX = 60;   // characters of a sale name, as a group name
// Days of a named sale at most: a sale event runs for days or weeks; a span of years is a
// typing slip in a year.
inline constexpr int SALE_DAYS_MAX = 366;

// MARK_KINDS as the page reads them: [{"key", "label", "color"}, ...].
nlohmann::ordered_json mark_kinds_json();

// A stored mark as {"mark_id", "product_id" (null for all groups), "biz_date", "kind", "note"};
// absent when no mark has that id.
std::optional<nlohmann::ordered_json> _mark_row(SQLite::Database& con, long long mark_id);

// POST /api/marks/save, /api/marks/delete and /api/sale/name.
void register_mark_routes(Api& api);

}  // namespace web
