// A window over a route's long list: the rows from `offset`, `limit` of them, after the seller's
// search (`q`) and sort (`sort`, `desc`), so that a page draws only what it shows. A request that
// names none of the parameters gets the whole list as before.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
}

namespace web {

inline constexpr std::int64_t WINDOW_MAX_ROWS = 5000;  // most rows one window holds
inline constexpr std::size_t WINDOW_MAX_Q = 200;       // longest search text, in bytes

struct ListWindow {
  std::int64_t offset = 0;
  std::optional<std::int64_t> limit;  // every row from `offset` when absent
  std::string sort;                   // a key of `sort_keys`; the list's own order when empty
  bool desc = false;
  std::string q;  // matched without regard to case or width of Latin letters and digits
};

// The window a request asks for, absent when it names none of its parameters. A bad value (or a
// sort key outside `sort_keys`) is refused with a Japanese sentence (UserError).
std::optional<ListWindow> read_window(const httplib::Request& req, const std::vector<std::string_view>& sort_keys);

// Keeps in `out[list]` only the window's rows and appends `"window": {offset, limit, total}`
// (total: the rows that match q). `text_of` gives the text of a row that q is searched in.
void apply_window(nlohmann::ordered_json& out, std::string_view list, const ListWindow& w,
                  const std::function<std::string(const nlohmann::ordered_json&)>& text_of);

}  // namespace web
