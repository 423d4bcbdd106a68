// The accounting routes. For now POST /api/acct/date_rule: how the settlement rows of the
// accounting are dated ("purchase" or "posted"); a change rebuilds those rows of every stored
// settlement at once.
#pragma once

#include <string_view>

namespace web {

class Api;

inline constexpr std::string_view DATE_RULE_REFUSED = "日付の決め方は purchase か posted です";

void register_acct_routes(Api& api);

}  // namespace web
