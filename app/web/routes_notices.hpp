// The notices panel behind the header badge: GET /api/notices gathers the low-stock alerts, the
// maker's notices, the missing unit costs and the intake rows into one answer with a badge count
// and the auto-open flag; POST /api/notices/seen, /api/notices/dismiss and /api/stock_alert/ack
// record what the user saw, dismissed or acknowledged. Also the switches the settings screen shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}

namespace web {

class Api;

// Setting owned here: "0" when the user does not want the maker's notices.
inline constexpr std::string_view NOTICE_ON_KEY = "notice_on";
inline constexpr size_t SKU_LIST_MAX = 1000;
inline constexpr size_t SKU_TEXT_MAX = 200;
inline constexpr size_t SYNC_SIG_MAX = 10;
inline constexpr size_t SYNC_SIG_TEXT_MAX = 200;
// How far ahead of now a feed may be issued before the computer's clock is suspected.
inline constexpr int CLOCK_AHEAD_H = 24;

// True when a development notice file is set, otherwise when `notice_on` is not "0".
bool _notice_on(SQLite::Database& con);
// Whether notices can come at all (the feed is published or a development file is set); false
// when that cannot be told.
bool _notice_available();
// Re-judges the low-stock alerts unless an ingest runs; a failure is logged and swallowed.
void _refresh_stock_notices(SQLite::Database& con);
// `value` as a list of at most SKU_LIST_MAX texts of 1 to SKU_TEXT_MAX characters; absent when it
// is anything else, or empty without `allow_empty`.
std::optional<std::vector<std::string>> _sku_list(const nlohmann::ordered_json& value, bool allow_empty);

void register_notices_routes(Api& api);


}  // namespace web
