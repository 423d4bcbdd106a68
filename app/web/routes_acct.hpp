// The accounting routes under /api/acct/: the status sheet, the year view of the expense
// breakdown, a month's journal input and SKU table, the settlement views (a year's list, one
// settlement, the year-end entry, the breakdown by settlement) and the screen's changes (a
// month's source, a manual value, the date rule of settlement rows, the two-year Finances
// backfill, the monthly CSV import, the seller's row for an item the key map does not know). Each
// opens its own connection and closes it whatever happens.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "app/accounting/month_pack.hpp"
#include "app/web/api.hpp"

namespace web {

inline constexpr std::string_view DATE_RULE_REFUSED = "日付の決め方は purchase か posted です";
inline constexpr std::string_view CSV_UNREADABLE = "ファイルを読めませんでした";
inline constexpr std::string_view CSV_EMPTY = "中身が空です";
inline constexpr std::string_view CSV_TOO_LARGE = "ファイルが大きすぎます（8MBまで）";
inline constexpr std::size_t CSV_MAX_BYTES = 8'388'608;
// The largest hand-entered amount of a month, either sign: beyond what any shop's month holds.
inline constexpr double MANUAL_MAX = 1e10;
inline constexpr std::string_view MANUAL_TOO_LARGE = "金額が大きすぎます（±100億円までで入れてください）";
// A choice of row for an item that the month's or settlement's list does not offer.
inline constexpr std::string_view ITEM_NOT_LISTED = "「{}」は {} の行の決まっていない項目にありません。画面を開き直してください";
inline constexpr std::size_t SHOWN_KEY_CHARS = 40;
inline constexpr int YEAR_MIN = 2000, YEAR_MAX = 2100;

inline constexpr std::string_view BAD_YEAR = accounting::BAD_YEAR;

// Opens the profile's database, answers `op(con, args...)` and closes the connection whatever
// happens; the route table maps a UserError to 400 and anything else to 500.
template <class Op, class... Args>
Json _acct_call(Op&& op, Args&&... args) {
  auto con = db();
  return Json(std::forward<Op>(op)(con, std::forward<Args>(args)...));
}

void register_acct_routes(Api& api);

}  // namespace web
