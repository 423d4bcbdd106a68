// The month exports as the export screen uses them: the account map view of a package, the built
// export of a month with every check against the export ledger (references already written, the
// other month unit, settlement exports, other packages), and the write of a month's file together
// with its ledger rows as one unit.
#pragma once

#include <filesystem>
#include <string_view>

#include "app/accounting/export_common.hpp"

namespace accounting {

inline constexpr std::string_view BAD_UNIT = "入れ方は month（月まとめ）か payout（入金ごと）です";

// {software, label, trial, has_sub, rows, saved_at, cfg}.
json map_view(SQLite::Database& con, std::string_view software);
// The package's built export of the month with `already_refs`; writes nothing.
json month_build(SQLite::Database& con, std::string_view software, std::string_view ym, std::string_view unit);
// Builds, refuses any block, writes the file and its ledger rows as one unit (no file is left
// without its rows); {path, dir, name, renamed, bytes, deals, ym, unit, software, trial, message}.
json month_write(SQLite::Database& con, std::string_view software, std::string_view ym, std::string_view unit,
                 const std::filesystem::path& dir);

}  // namespace accounting
