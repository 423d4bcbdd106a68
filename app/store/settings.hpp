// The `app_setting` key/value table: settings and small state of every module. Values are text;
// flags are "1"/"0", numbers their plain digits, records JSON. A reader never fails on a value it
// cannot use: it answers its default. Both accessors use the caller's connection and never commit.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace SQLite {
class Database;
}

namespace store {

// The stored text; absent when there is no row or its value is null (an empty text is returned).
std::optional<std::string> setting(SQLite::Database& con, std::string_view key);
std::string setting(SQLite::Database& con, std::string_view key, std::string_view def);
// A whole number ("15", "-3", blanks around allowed); anything else gives `def`.
std::int64_t setting_int(SQLite::Database& con, std::string_view key, std::int64_t def);
// A finite decimal number; anything else gives `def`.
double setting_num(SQLite::Database& con, std::string_view key, double def);
// True exactly when the value is "1"; `def` when absent or null.
bool setting_flag(SQLite::Database& con, std::string_view key, bool def);
// A JSON object or list; `def` when absent, null, unparsable or of another kind.
nlohmann::json setting_json(SQLite::Database& con, std::string_view key, const nlohmann::json& def);

// Upserts the text (null when absent) with `updated_at` set to the current time.
void set_setting_text(SQLite::Database& con, std::string_view key, std::optional<std::string_view> value);
// Shortest text that reads back as the same double ("15", "0.1", "1e+20").
std::string number_text(double v);

// Stores `value` as its text form: text as is, std::nullopt (or an empty optional) as null, a flag
// as "1"/"0", a whole number in plain digits, a double in its shortest form, JSON compact.
template <class T>
void set_setting(SQLite::Database& con, std::string_view key, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, std::nullopt_t>) {
    set_setting_text(con, key, std::nullopt);
  } else if constexpr (std::is_same_v<V, bool>) {
    set_setting_text(con, key, value ? "1" : "0");
  } else if constexpr (std::is_integral_v<V>) {
    set_setting_text(con, key, std::to_string(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    set_setting_text(con, key, number_text(static_cast<double>(value)));
  } else if constexpr (requires { value.dump(); }) {  // JSON (checked first: it converts to text)
    set_setting_text(con, key, value.dump());
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    set_setting_text(con, key, std::string_view(value));
  } else if constexpr (requires { value.has_value(); *value; }) {
    if (value.has_value()) {
      set_setting(con, key, *value);
    } else {
      set_setting_text(con, key, std::nullopt);
    }
  } else {
    static_assert(!sizeof(V), "set_setting: text, number, flag, JSON or an optional of one");
  }
}

}  // namespace store
