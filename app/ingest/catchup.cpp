/*
 * Decides which days of each advertising report to fetch and remembers how far they are complete.
 * plan() derives a range from the stored mark and the retention period; after the fetch, advance()
 * moves the mark up to the last day without a gap. report_count() runs the same plans to tell how
 * many reports a step will ask for.
 */
#include "app/ingest/catchup.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "app/core/timez.hpp"

namespace ingest::catchup {

using namespace std::chrono;
using ads_client::day_text;
using ads_client::md;

const KindKey& kind(std::string_view key) {
  for (const auto& k : KEYS)
    if (k.key == key) return k;
  throw std::invalid_argument("知らない広告レポートの種類です: " + std::string(key));
}

std::vector<std::pair<std::string_view, int>> step_keys(std::string_view step) {
  std::vector<std::pair<std::string_view, int>> out;
  for (const auto& k : KEYS)
    if (k.step == step) out.emplace_back(k.key, k.window_days);
  if (out.empty()) throw std::invalid_argument("知らない広告の手順です: " + std::string(step));
  return out;
}

// Today counts as one of the kept days, so with a retention of 60 the first day is today - 59.
Day edge(std::string_view key, Day today) { return today - days(kind(key).retention - 1); }

std::optional<Day> last(SQLite::Database& con, std::string_view key) {
  auto v = get_mark(con, key);
  if (!v) return std::nullopt;
  return ads_client::read_day(*v);
}

Plan plan(SQLite::Database& con, std::string_view key, Day today, std::optional<int> n) {
  const Day end = today - days(1);
  const Day lim = edge(key, today);
  const int keep = kind(key).retention;
  const auto prev = last(con, key);
  Day start;
  std::string reason;
  // A count of 0 is treated like no count at all.
  if (n && *n != 0) {
    start = end - days(*n);
    reason = fmt::format("指定の{}日", *n);
  } else if (!prev) {
    return {lim, end, fmt::format("初回のため保存期間いっぱい（{}日）", keep)};
  } else {
    const Day next = *prev + days(1);
    // At least the latest MIN_DAYS days are fetched again, even when the mark is already at
    // yesterday.
    const Day roll = end - days(MIN_DAYS - 1);
    if (next < roll) {
      start = next;
      reason = fmt::format("前回（{}）の続きから", md(*prev));
    } else {
      start = roll;
      reason = fmt::format("直近{}日を取り直し（前回 {}）", MIN_DAYS, md(*prev));
    }
  }
  if (start < lim) {
    reason += fmt::format("。{}〜{} は保存期間（{}日）を過ぎて取れません", md(start), md(lim - days(1)), keep);
    start = lim;
  }
  return {start, end, reason};
}

std::optional<Day> advance(SQLite::Database& con, std::string_view key, Day start, Day end,
                           const std::vector<std::string>& failed_starts, Day retention_edge, const core::LogFn& log) {
  Day fresh = end;
  std::optional<Day> first_failed;
  for (const auto& f : failed_starts)
    if (auto d = ads_client::read_day(f)) first_failed = first_failed ? std::min(*first_failed, *d) : *d;
  // Days from the earliest failed window on are not complete, even if later windows succeeded.
  if (first_failed) fresh = *first_failed - days(1);
  const auto prev = last(con, key);
  if (fresh < start) return prev;
  const Day head = prev ? *prev + days(1) : retention_edge;
  if (start > head) {
    // The skipped days can still be fetched, so the mark stays before them; once they are past
    // retention, it may move over them.
    if (start > retention_edge) return prev;
    if (log)
      log(fmt::format("  ※ {}〜{} は保存期間を過ぎていたため取れませんでした（{}）", md(head), md(start - days(1)), key));
  }
  // The mark never moves backwards.
  if (prev && *prev >= fresh) return prev;
  set_mark(con, key, day_text(fresh));
  return fresh;
}

int chunks(Day start, Day end, int max_days) {
  if (start > end) return 0;
  const int n = (end - start).count() + 1;
  // Rounds up: with 31 days a report, 62 days give 2 and 63 give 3.
  return (n + max_days - 1) / max_days;
}

int report_count(SQLite::Database& con, std::string_view step, Day today, std::optional<int> n) {
  int count = 0;
  for (const auto& [key, window] : step_keys(step)) {
    Plan p = plan(con, key, today, n);
    count += chunks(p.start, p.end, window);
  }
  return count;
}


}  // namespace ingest::catchup
