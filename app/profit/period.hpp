// The quick ranges the summary screen opens with: their keys, their labels and the default.
#pragma once

#include <array>
#include <string_view>

namespace profit::period {

// The quick ranges of the summary screen, their labels, and the one it opens with by default.
inline constexpr std::array<std::string_view, 4> SUM_RANGES{"today", "yesterday", "d7", "d30"};
inline constexpr std::array<std::string_view, 4> SUM_RANGE_LABELS{"今日", "昨日", "過去7日", "過去30日"};
inline constexpr std::string_view SUM_RANGE_DEFAULT = "yesterday";

}  // namespace profit::period
