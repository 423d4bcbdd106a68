/*
 * Decides which take days a stored inventory snapshot serves best and copies its rows into
 * `stock_snap` for them. capture gathers candidates from near_days and the spot rows of
 * `stock_take`, drops those whose day_end is too far from the snapshot, then compares and writes
 * inside store::atomic, day by day. `stock_take.snap_at` carries the result from one call to the
 * next, as the distance a later snapshot has to beat. The rows must already be in
 * `inventory_snapshot` under exactly the text given as `taken_at`.
 */
#include "app/ingest/stock_capture.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/store/calendar.hpp"

namespace ingest {
namespace {

using namespace std::chrono;

// The offset is added before flooring, so the date is the Japanese one: 2026-09-30T18:00Z is 03:00
// on 1 October there.
year_month_day jst_day(core::Instant t) { return year_month_day{floor<days>(t + core::JST)}; }

// Absolute distance between two instants.
core::Micros distance(core::Instant a, core::Instant b) { return a > b ? a - b : b - a; }

}  // namespace

void _touch(SQLite::Database& con, const std::string& day) {
  SQLite::Statement touch(con, "INSERT OR IGNORE INTO stock_take (take_day, updated_at) VALUES (?, ?)");
  touch.bind(1, day);
  touch.bind(2, core::iso_utc());
  touch.exec();
}

std::string take_day(int year, int month, int cd) { return store::closing_date(year, month, cd); }

core::Instant day_end(std::string_view day) {
  auto d = core::parse_date(day);
  if (!d) throw core::UserError(fmt::format("棚卸日が正しくありません（{}）", day));
  // 00:00 Japan time of the next day, as a UTC instant.
  return core::Instant{sys_days{*d} + days{1} - core::JST};
}

std::pair<std::string, std::string> near_days(core::Instant t, int cd) {
  auto d = jst_day(t);
  int y = static_cast<int>(d.year());
  int m = static_cast<int>(static_cast<unsigned>(d.month()));
  // January steps back into December of the year before: 2026-01 gives 2025-12. The earlier month
  // is needed because just after a month end `t` already belongs to the next month.
  int py = m == 1 ? y - 1 : y, pm = m == 1 ? 12 : m - 1;
  return {take_day(y, m, cd), take_day(py, pm, cd)};
}

std::vector<std::string> capture(SQLite::Database& con, const std::string& taken_at, std::string_view src) {
  auto parsed = core::parse_iso(taken_at);
  if (!parsed) throw core::UserError(fmt::format("在庫の時刻が読めません（{}）", taken_at));
  const core::Instant t = parsed->utc;

  auto [cur_day, prev_day] = near_days(t, store::close_day(con));
  std::vector<std::string> candidates{cur_day, prev_day};
  {
    SQLite::Statement st(con, "SELECT take_day FROM stock_take WHERE spot = 1 ORDER BY take_day");
    while (st.executeStep()) {
      std::string d = st.getColumn(0).getString();
      // A spot day can coincide with a monthly one; it is listed once so that it is handled once.
      if (std::find(candidates.begin(), candidates.end(), d) == candidates.end()) candidates.push_back(d);
    }
  }
  std::sort(candidates.begin(), candidates.end());

  std::vector<std::string> replaced;
  for (const auto& day : candidates) {
    const core::Instant end = day_end(day);
    // Both edges count as inside the window.
    if (t < end - CAPTURE_BEFORE || t > end + CAPTURE_AFTER) continue;
    bool did = store::atomic(con, [&] {
      // Stays empty when the day has no row, no captured time or an unreadable one; then a
      // snapshot inside the window wins whatever its distance.
      std::optional<core::Instant> cur;
      {
        SQLite::Statement st(con, "SELECT snap_at FROM stock_take WHERE take_day = ?");
        st.bind(1, day);
        if (st.executeStep() && !st.getColumn(0).isNull()) {
          if (auto a = core::parse_iso(st.getColumn(0).getString())) cur = a->utc;
        }
      }
      SQLite::Statement have_q(con, "SELECT COUNT(*) FROM inventory_snapshot WHERE taken_at_utc = ?");
      have_q.bind(1, taken_at);
      have_q.executeStep();
      const int64_t have = have_q.getColumn(0).getInt64();
      // Without the row count, an unknown `taken_at` would wipe the day and put nothing back. The
      // `<=` keeps the earlier capture on a tie, such as 2 h before against 2 h after.
      if (have == 0 || (cur && distance(*cur, end) <= distance(t, end))) return false;

      // The whole day goes first, so SKUs absent from the nearer snapshot do not linger beside its
      // rows.
      SQLite::Statement del(con, "DELETE FROM stock_snap WHERE take_day = ?");
      del.bind(1, day);
      del.exec();
      // Quantities are tested one by one, not as a sum: fulfillable 5 with working -5 adds up to
      // zero but is still copied.
      SQLite::Statement ins(con,
                            "INSERT INTO stock_snap (take_day, seller_sku, working, shipped, receiving, "
                            "fulfillable, unsellable, reserved) "
                            "SELECT ?, seller_sku, inbound_working, inbound_shipped, inbound_receiving, "
                            "COALESCE(fulfillable, 0), COALESCE(unsellable, 0), reserved_total "
                            "FROM inventory_snapshot WHERE taken_at_utc = ? AND (inbound_working <> 0 OR "
                            "inbound_shipped <> 0 OR inbound_receiving <> 0 OR COALESCE(fulfillable, 0) <> 0 OR "
                            "COALESCE(unsellable, 0) <> 0 OR reserved_total <> 0)");
      ins.bind(1, day);
      ins.bind(2, taken_at);
      ins.exec();
      const std::string now = core::iso_utc();
      // The UPDATE below changes nothing when the day has no row yet, as for a monthly day met for
      // the first time, so the row is made first.
      _touch(con, day);
      SQLite::Statement upd(con, "UPDATE stock_take SET snap_at = ?, snap_src = ?, updated_at = ? WHERE take_day = ?");
      upd.bind(1, taken_at);
      upd.bind(2, std::string(src));
      upd.bind(3, now);
      upd.bind(4, day);
      upd.exec();
      return true;
    }, "stock_capture");
    if (did) replaced.push_back(day);
  }
  return replaced;
}

std::optional<std::string> capture_safe(SQLite::Database& con, const std::string& taken_at,
                                        std::string_view src) {
  try {
    capture(con, taken_at, src);
    return std::nullopt;
  } catch (const std::exception& e) {
    return fmt::format("棚卸の納品中の写し取りに失敗しました（{}）", e.what());
  }
}

}  // namespace ingest
