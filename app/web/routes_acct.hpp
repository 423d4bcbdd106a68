// The accounting routes. For now POST /api/acct/date_rule: how the settlement rows of the
// accounting are dated ("purchase" or "posted"); a change rebuilds those rows of every stored
// settlement at once.
#pragma once

#include <string_view>
#include <utility>

#include "app/web/api.hpp"

namespace web {

inline constexpr std::string_view DATE_RULE_REFUSED = "日付の決め方は purchase か posted です";

inline constexpr std::string_view BAD_YEAR = "年が正しくありません";

// Opens the profile's database, answers `op(con, args...)` and closes the connection whatever
// happens; the route table maps a UserError to 400 and anything else to 500.
template <class Op, class... Args>
Json _acct_call(Op&& op, Args&&... args) {
  auto con = db();
  return std::forward<Op>(op)(con, std::forward<Args>(args)...);
}

void register_acct_routes(Api& api);

}  // namespace web
