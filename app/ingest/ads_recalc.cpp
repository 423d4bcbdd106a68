/*
 * Remembers, in one app_setting row, the earliest old day whose figures changed, so that the final
 * computation can be redone from there. mark_changed compares incoming records with the stored
 * rows and hands the first differing day to mark_if_old, which passes it to mark. It has to be
 * called before the new rows are written, or it would compare them with themselves.
 */
#include "app/ingest/ads_recalc.hpp"

#include <cmath>
#include <map>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app/core/timez.hpp"

namespace ingest::ads_recalc {

namespace {

constexpr std::string_view KEY = "fee_recalc_from";
// Largest absolute difference between two measures that still counts as equal.
constexpr double EPS = 1e-6;

std::string compute_from(ads_client::Day today) { return ads_client::day_text(today - std::chrono::days(COMPUTE_DAYS)); }

// Moves the mark only backwards: with 2026-04-20 stored, 2026-05-01 changes nothing but
// updated_at, while 2026-04-02 replaces it. An empty value counts as no mark; otherwise it would
// sort before every day and stay.
void mark(SQLite::Database& con, const std::string& day) {
  SQLite::Statement st(con,
                       "INSERT INTO app_setting (key, value, updated_at) VALUES (?, ?, ?) "
                       "ON CONFLICT(key) DO UPDATE SET value = CASE WHEN app_setting.value IS NULL OR "
                       "app_setting.value = '' OR excluded.value < app_setting.value THEN excluded.value "
                       "ELSE app_setting.value END, updated_at = excluded.updated_at");
  st.bind(1, std::string(KEY));
  st.bind(2, day);
  st.bind(3, core::iso_utc());
  st.exec();
}

}  // namespace

bool mark_if_old(SQLite::Database& con, std::string_view day, const core::LogFn& log, std::string_view what,
                 ads_client::Day today) {
  if (day.empty()) return false;
  // Cuts a time off the day, so 2026-04-10T09:00 is compared and stored as 2026-04-10.
  std::string d(day.substr(0, 10));
  if (d >= compute_from(today)) return false;
  mark(con, d);
  if (log) log(fmt::format("  {}{} の数字が入ったので、仕上げの計算をその日から計算し直します", what, d));
  return true;
}

std::optional<std::string> mark_changed(SQLite::Database& con, std::string_view table,
                                        const std::vector<std::string_view>& keys,
                                        const std::vector<std::string_view>& values, const std::vector<Change>& recs,
                                        const core::LogFn& log, std::string_view what, ads_client::Day today) {
  const std::string floor = compute_from(today);
  // day -> key -> values; a later record of the same day and key replaces an earlier one.
  std::map<std::string, std::map<std::vector<std::string>, std::vector<double>>> old;
  for (const auto& r : recs)
    if (r.day < floor) old[r.day][r.keys] = r.values;
  if (old.empty()) return std::nullopt;
  std::string cols;
  // A NULL key is read as empty text, the form in which records carry an absent key.
  for (auto k : keys) cols += fmt::format("COALESCE({}, ''), ", k);
  for (size_t i = 0; i < values.size(); ++i) cols += fmt::format("{}{}", i ? ", " : "", values[i]);
  SQLite::Statement q(con, fmt::format("SELECT {} FROM {} WHERE biz_date = ?", cols, table));
  for (const auto& [day, incoming] : old) {
    std::map<std::vector<std::string>, std::vector<double>> stored;
    // The statement is reused for every day and must be reset before it can be bound again.
    q.reset();
    q.bind(1, day);
    while (q.executeStep()) {
      std::vector<std::string> k;
      std::vector<double> v;
      for (size_t i = 0; i < keys.size(); ++i) k.push_back(q.getColumn(int(i)).getString());
      // Measures follow the keys in the select list, hence the offset.
      for (size_t i = 0; i < values.size(); ++i) v.push_back(q.getColumn(int(keys.size() + i)).getDouble());
      stored[std::move(k)] = std::move(v);
    }
    for (const auto& [k, v] : incoming) {
      auto it = stored.find(k);
      // A key not stored yet counts as a change, even if its measures are all 0. It also keeps the
      // loop below from touching the end iterator.
      bool changed = it == stored.end();
      for (size_t i = 0; !changed && i < v.size(); ++i) changed = std::fabs(v[i] - it->second[i]) > EPS;
      if (changed) {
        mark_if_old(con, day, log, what, today);
        // The map runs through the days in ascending order, so the first change found is the
        // earliest and later days need no look.
        return day;
      }
    }
  }
  return std::nullopt;
}

}  // namespace ingest::ads_recalc
