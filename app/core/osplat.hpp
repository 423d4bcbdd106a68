// Operating-system questions and wording: is_mac is the one test for Mac behaviour, and for_os
// swaps the Windows phrases of user-facing texts for their Mac equivalents.
#pragma once

#include <string>
#include <string_view>

namespace core {

bool is_mac();
bool is_windows();
// "mac", "windows" or "other".
std::string os_name();
// On the Mac every Windows phrase of MAC_WORDS is replaced, pair by pair in order; elsewhere `text`.
std::string for_os(std::string_view text);

}  // namespace core
