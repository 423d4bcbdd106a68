// The export routes under /api/export/{software}/ (the account map, month previews and writes,
// the settlement list, preview, write and marks, the export ledger and its release) and the
// earlier freee-only paths under /api/freee/, answered by the same handlers.
#pragma once

#include <string_view>

#include "app/web/api.hpp"

namespace web {

inline constexpr std::string_view BAD_SOFTWARE = "会計ソフトは freee／yayoi（弥生）／mf（マネーフォワード）です";
inline constexpr std::string_view NO_MAP_ROWS = "rows（項目ごとの勘定科目と税区分）を送ってください";
inline constexpr std::string_view BAD_FISCAL_YEAR = "年度が正しくありません";
inline constexpr std::string_view BAD_SIDS = "締め（決済番号）の一覧を送ってください";
inline constexpr std::string_view BAD_PRESSED_SID = "締め（決済番号）を送ってください";
inline constexpr std::string_view NO_DIGEST = "確認の画面を開いてから書き出してください";
inline constexpr std::string_view NO_REFS = "管理番号を送ってください";

void register_export_routes(Api& api);

}  // namespace web
