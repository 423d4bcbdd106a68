/*
 * Reads and writes rows of app_setting through SQLite. The typed readers all fetch their text
 * through the optional-returning setting(), so a missing row and a null value look the same to
 * them, and then convert it, falling back to the caller's default. Writes meet in
 * set_setting_text(), a single upsert that stamps the time.
 */
#include "app/store/settings.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/core/timez.hpp"

namespace store {

using core::iso_utc;

namespace {

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

template <class N>
std::optional<N> parse_number(std::string_view text) {
  std::string_view s = trim_blanks(text);
  // from_chars rejects a leading plus, so "+5" is stripped to "5". In "+-5" the plus stays and the
  // parse fails, rather than yielding -5.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  N v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the whole text to be consumed turns "15x" or "1.5" read as an integer into no value
  // instead of 15 or 1; overflow arrives through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> setting(SQLite::Database& con, std::string_view key) {
  SQLite::Statement q(con, "SELECT value FROM app_setting WHERE key = ?");
  q.bind(1, std::string(key));
  if (!q.executeStep()) return std::nullopt;
  auto col = q.getColumn(0);
  if (col.isNull()) return std::nullopt;
  return col.getString();
}

std::string setting(SQLite::Database& con, std::string_view key, std::string_view def) {
  auto v = setting(con, key);
  return v ? *v : std::string(def);
}

std::int64_t setting_int(SQLite::Database& con, std::string_view key, std::int64_t def) {
  auto v = setting(con, key);
  if (!v) return def;
  return parse_number<std::int64_t>(*v).value_or(def);
}

double setting_num(SQLite::Database& con, std::string_view key, double def) {
  auto v = setting(con, key);
  if (!v) return def;
  auto n = parse_number<double>(*v);
  // from_chars also accepts "inf" and "nan", which must not reach callers.
  return n && std::isfinite(*n) ? *n : def;
}

bool setting_flag(SQLite::Database& con, std::string_view key, bool def) {
  auto v = setting(con, key);
  // Other stored text, such as "true" or an empty string, reads as false, not as def.
  return v ? *v == "1" : def;
}

nlohmann::json setting_json(SQLite::Database& con, std::string_view key, const nlohmann::json& def) {
  auto v = setting(con, key);
  if (!v) return def;
  // With exceptions off, bad input yields a discarded value, which is neither object nor array and
  // so ends in def.
  auto j = nlohmann::json::parse(*v, nullptr, /*allow_exceptions=*/false);
  return j.is_object() || j.is_array() ? j : def;
}

void set_setting_text(SQLite::Database& con, std::string_view key, std::optional<std::string_view> value) {
  SQLite::Statement q(con,
                      "INSERT INTO app_setting (key, value, updated_at) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
  q.bind(1, std::string(key));
  if (value) {
    q.bind(2, std::string(*value));
  } else {
    q.bind(2);
  }
  q.bind(3, iso_utc());
  q.exec();
}

std::string number_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

}  // namespace store
