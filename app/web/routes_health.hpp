// The routes around the edges of the page: the health answer (which database and profile this
// is, how much they hold and, for an empty profile, which others hold orders), the data-source
// plan of the developer panel, and opening a page of the maker's site or a folder of the data.
// The last two hand something to the operating system and accept only input that passes narrow
// tests, judged on the text before anything else.
#pragma once

#include <string>
#include <string_view>

#include "app/core/build_info.hpp"

namespace web {

class Api;

// The only address prefix that may be opened in the browser: the maker's site.
inline const std::string EXTERNAL_OK = std::string(core::SITE) + "/";
// Longest address open_external accepts, in characters.
inline constexpr std::size_t EXTERNAL_MAX = 500;

inline constexpr std::string_view EXTERNAL_REFUSED = "このページは開けません";
inline constexpr std::string_view BROWSER_FAILED = "ブラウザを開けませんでした";
inline constexpr std::string_view OPEN_FAILED = "開けませんでした: ";
inline constexpr std::string_view PLACE_REFUSED = "この場所は開けません";
inline constexpr std::string_view PLACE_UNRESOLVED = "場所が正しくありません";
inline constexpr std::string_view FOLDER_MISSING = "そのフォルダがありません";

// True for text that starts with EXTERNAL_OK, has at most EXTERNAL_MAX characters and holds no
// white space of any kind and no control character.
bool _external_ok(std::string_view url);

void register_health_routes(Api& api);

}  // namespace web
