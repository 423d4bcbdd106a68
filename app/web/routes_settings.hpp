// The settings screen's pair of routes: GET /api/settings reads every user setting in one answer
// and POST /api/settings saves any subset of them, given as query parameters, one key at a time in
// a fixed order. The settings owned here are the screen's own preferences; the others keep their
// meaning, choices and readers in their owning modules.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}

namespace web {

class Api;

// Preferences owned by the settings screen.
inline constexpr std::string_view GROUP_ASK_KEY = "group_ask_on_start";
inline constexpr std::string_view QUICK_MIN_KEY = "quick_auto_min";
inline constexpr std::string_view SHOW_UNITS_KEY = "show_units";
inline constexpr std::string_view PROD_LIST_OPEN_KEY = "prod_list_open";
inline constexpr std::string_view SUM_RANGE_KEY = "sum_range";
// The page's interval in minutes for refreshing today's sales; 0 never refreshes.
inline constexpr std::array<int, 4> QUICK_MIN_CHOICES{0, 5, 15, 30};
inline constexpr int QUICK_MIN_DEFAULT = 15;

// Settings of other modules that the screen edits.
inline constexpr std::string_view CLOSE_MONTH_KEY = "acct_close_month";
inline constexpr std::string_view CLOSE_DAY_KEY = "acct_close_day";
inline constexpr std::string_view SOFTWARE_KEY = "acct_software";
inline constexpr std::string_view PARTNER_KEY = "freee_partner";
inline constexpr std::string_view ISSUE_RULE_KEY = "freee_issue_rule";
inline constexpr std::size_t PARTNER_MAX = 255;  // characters after trimming

// The answer of GET /api/settings (also of every save): each value as its reader gives it, the
// default for a missing or unusable one. Never fails on a stored value.
nlohmann::ordered_json settings_answer(SQLite::Database& con);

void register_settings_routes(Api& api);

}  // namespace web
