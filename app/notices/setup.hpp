// The first-run guide's record (setting `setup`): the user's answers and whether the guide is
// finished. Whether a step is done is judged from the data on every call; this record holds only
// what the data cannot tell. A damaged record counts as finished, so the guide never blocks.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}

namespace notices::setup {

inline constexpr std::string_view KEY = "setup";

// The record; absent when there is no row or it cannot be read. A row that is not a JSON object,
// or whose `status` is neither "active" nor "done", reads as {v 1, status "done", why "broken"}.
std::optional<nlohmann::ordered_json> read(SQLite::Database& con);

}  // namespace notices::setup
