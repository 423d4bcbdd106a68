/*
 * Holds a SKU's new cost back until the stock bought at the old cost has sold out, then rewrites
 * its cost rows from that day. register_switch stores a waiting row with a counting start and the
 * old quantities; settle later recounts the orders since that start, and apply_switch splits the
 * cost rows through _set_cogs and marks the wait done. A wait ends as done or cancelled, and the
 * updates that edit or close one repeat status = 'waiting', so a row closed meanwhile stays
 * untouched. Profit is recomputed only after the switch's own transaction, so a failed recompute
 * leaves the new cost in place.
 */
#include "app/profit/cost_switch.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>

#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/core/build_info.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/orders.hpp"
#include "app/ingest/recalc.hpp"
#include "app/profit/channel.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/inventory.hpp"
#include "app/profit/sales_tax.hpp"
#include "app/profit/tax_reentry.hpp"
#include "app/store/db.hpp"
#include "app/store/plan.hpp"

namespace profit::cost_switch {

namespace {

using ojson = nlohmann::ordered_json;
namespace chr = std::chrono;

// The order matters: read_switch picks these columns by position, so a column added or moved here
// must be changed there too.
constexpr std::string_view COLS =
    "id, sku_id, cogs_incl_tax, old_cogs, fba_qty, own_qty, sold_qty, eta, base_at, base_day, counted_at, status, "
    "switch_day, blend, note, created_at, closed_at, entered_at";

constexpr std::string_view NO_OLD_ROW = "古い原価の行が無く、切り替えられなかった";
constexpr std::string_view NO_WAIT = "この SKU に切り替え待ちはありません";
constexpr std::string_view NOW_CONFLICT =
    "切り替えられませんでした（ほかの操作で原価か切り替え待ちが変わっています）。表を読み直してください";

// NULL becomes an empty string; Switch::to_json turns the optional texts back into JSON null.
std::string text_or_empty(SQLite::Statement& q, int c) { return q.getColumn(c).isNull() ? "" : q.getColumn(c).getString(); }

// The statement must select exactly COLS. fba and blend stay absent on NULL, and an absent fba is
// not the same as 0: daily_sold picks its order lines differently for the two.
Switch read_switch(SQLite::Statement& q) {
  Switch s;
  s.id = q.getColumn(0).getInt64();
  s.sku_id = q.getColumn(1).getInt64();
  s.cogs = q.getColumn(2).getDouble();
  s.old = q.getColumn(3).getDouble();
  if (!q.getColumn(4).isNull()) s.fba = q.getColumn(4).getInt64();
  s.own = q.getColumn(5).getInt64();
  s.sold = q.getColumn(6).getInt64();
  s.eta = text_or_empty(q, 7);
  s.base_at = text_or_empty(q, 8);
  s.base_day = text_or_empty(q, 9);
  s.counted_at = text_or_empty(q, 10);
  s.status = text_or_empty(q, 11);
  s.switch_day = text_or_empty(q, 12);
  if (!q.getColumn(13).isNull()) s.blend = q.getColumn(13).getDouble();
  s.note = text_or_empty(q, 14);
  s.created_at = text_or_empty(q, 15);
  s.closed_at = text_or_empty(q, 16);
  s.entered_at = text_or_empty(q, 17);
  return s;
}

// The log function may be empty; the line then goes to standard output.
void say(const core::LogFn& log, const std::string& line) {
  if (log) log(line);
  else std::cout << line << '\n';
}

std::string error_text(const std::exception& e) { return fmt::format("{}: {}", core::kind_of(e), e.what()); }

// Whole yen for messages only; the stored cost keeps its fraction.
std::string yen(double v) { return core::with_commas(static_cast<long long>(core::round_half_up(v))); }

// Goes through sys_days, so month ends and leap days carry over: 2024-02-28 plus 2 is 2024-03-01.
// A negative n steps back, as orders_complete_through does with -1.
std::string add_days(const std::string& day, int n) {
  const auto d = core::parse_date(day);
  if (!d) throw std::runtime_error("日付が読めません: " + day);
  return core::format_date(chr::year_month_day{chr::sys_days(*d) + chr::days(n)});
}

std::string ymd(chr::year_month_day d) { return core::format_date(d); }

// Runs `fn(first, count, marks)` over `ids` in slices of CHUNK, `marks` being "?,?,...".
template <class T, class F>
void _in(const std::vector<T>& ids, F&& fn) {
  // SQLite limits the bound parameters of one statement, hence the slices. Empty ids never reach
  // fn, so no query is built with an empty IN list.
  for (std::size_t at = 0; at < ids.size(); at += CHUNK) {
    const std::size_t n = std::min(CHUNK, ids.size() - at);
    std::string marks;
    for (std::size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
    fn(at, n, marks);
  }
}

// The snapshot's instant as a Japan date; absent when it cannot be read.
std::optional<std::string> snap_day(const SnapRow& snap) { return core::to_biz_date(snap.taken_at_utc); }

// The last switch day when the snapshot lies on or before it (an unreadable instant counts as
// stale too: its sales cannot be told apart from those already counted).
std::optional<std::string> stale_of(const std::optional<std::string>& last, const SnapRow* snap) {
  // Days are compared as text, which relies on year-month-day form. With a last switch on
  // 2024-05-10, a snapshot of that same day is stale and one of 2024-05-11 is usable.
  if (!last || !snap) return std::nullopt;
  const auto d = snap_day(*snap);
  if (!d || *d <= *last) return last;
  return std::nullopt;
}

struct LatestRow {
  std::int64_t id = 0;
  std::string valid_from;
  double cogs = 0;
};

// The SKU's latest cost row, open or closed.
std::optional<LatestRow> _latest_row(SQLite::Database& con, std::int64_t sku_id) {
  // A NULL cost reads as 0 here and in _set_cogs alike, so the old cost noted by register_switch
  // can still be matched against such a row later.
  SQLite::Statement q(con, "SELECT id, valid_from, COALESCE(cogs_incl_tax, 0) FROM cost_profile WHERE sku_id = ? "
                           "ORDER BY valid_from DESC, id DESC LIMIT 1");
  q.bind(1, sku_id);
  if (!q.executeStep()) return std::nullopt;
  return LatestRow{q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getDouble()};
}

// Units per day of the `window` days ending yesterday, every channel, lines not cancelled.
double _pace(SQLite::Database& con, const std::string& seller_sku, int window, chr::year_month_day today) {
  // Guards the division below; eta_at takes a pace of 0 as "no forecast".
  if (window <= 0) return 0;
  const auto [dfrom, dto] = inventory::sales_window(window, today);
  SQLite::Statement q(con, "SELECT COALESCE(SUM(quantity), 0) FROM order_line WHERE seller_sku = ? AND biz_date >= ? "
                           "AND biz_date <= ? AND COALESCE(order_status, '') <> 'Cancelled'");
  q.bind(1, seller_sku);
  q.bind(2, dfrom);
  q.bind(3, dto);
  // An aggregate without GROUP BY gives one row even when no order line matches, so the step
  // result needs no check.
  q.executeStep();
  return static_cast<double>(q.getColumn(0).getInt64()) / window;
}

// Adding 0.999 before floor rounds a started day up: 10 units at 3 a day give 3.33 + 0.999, so 4
// days, while 9 units give exactly 3. With nothing remaining the answer is today, and without
// sales there is none.
std::optional<std::string> eta_at(double pace, std::int64_t remaining, chr::year_month_day today) {
  if (pace <= 0) return std::nullopt;
  const auto days = static_cast<int>(std::floor(static_cast<double>(remaining) / pace + 0.999));
  return ymd(chr::year_month_day{chr::sys_days(today) + chr::days(days)});
}

// Callers hold a Switch read earlier, perhaps before their transaction began. Reading it again by
// id gives them the present quantities and cost, or nothing once the wait has been closed.
std::optional<Switch> waiting_by_id(SQLite::Database& con, std::int64_t id) {
  SQLite::Statement q(con, fmt::format("SELECT {} FROM cost_switch WHERE id = ? AND status = 'waiting'", COLS));
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return read_switch(q);
}

struct SkuOf {
  std::string seller_sku;
  std::int64_t product_id = 0;
};
SkuOf sku_of(SQLite::Database& con, std::int64_t sku_id) {
  SQLite::Statement q(con, "SELECT seller_sku, product_id FROM sku WHERE sku_id = ?");
  q.bind(1, sku_id);
  if (!q.executeStep()) throw std::runtime_error(fmt::format("SKU がありません（sku_id={}）", sku_id));
  return SkuOf{q.getColumn(0).getString(), q.getColumn(1).getInt64()};
}

// Sold units and the expected sell-out day, stored while the switch waits.
void store_count(SQLite::Database& con, std::int64_t id, std::int64_t sold, const std::optional<std::string>& eta) {
  SQLite::Statement up(con, "UPDATE cost_switch SET sold_qty = ?, eta = ?, counted_at = ? WHERE id = ? AND "
                            "status = 'waiting'");
  up.bind(1, sold);
  // No forecast is stored as NULL, which also clears the one from an earlier count.
  if (eta) up.bind(2, *eta);
  else up.bind(2);
  up.bind(3, core::iso_utc());
  up.bind(4, id);
  up.exec();
}

}  // namespace

ojson Switch::to_json() const {
  // Only the texts that may be missing pass through this; base_at, base_day, status and created_at
  // are written as they are.
  auto text = [](const std::string& s) { return s.empty() ? ojson(nullptr) : ojson(s); };
  return ojson{{"id", id},
               {"sku_id", sku_id},
               {"cogs_incl_tax", cogs},
               {"old_cogs", old},
               {"base_at", base_at},
               {"base_day", base_day},
               {"fba_qty", fba ? ojson(*fba) : ojson(nullptr)},
               {"own_qty", own},
               {"sold_qty", sold},
               {"eta", text(eta)},
               {"counted_at", text(counted_at)},
               {"status", status},
               {"switch_day", text(switch_day)},
               {"blend", blend ? ojson(*blend) : ojson(nullptr)},
               {"note", text(note)},
               {"created_at", created_at},
               {"closed_at", text(closed_at)},
               {"entered_at", text(entered_at)}};
}

// Sorted by id within a SKU, so callers that take the first element get the wait with the lowest
// id.
std::vector<Switch> waiting(SQLite::Database& con, std::optional<std::int64_t> sku_id) {
  // Two statements, so that one SKU's read goes through the index on waiting switches.
  SQLite::Statement q(con, fmt::format("SELECT {} FROM cost_switch WHERE status = 'waiting' {} ORDER BY sku_id, id",
                                       COLS, sku_id ? "AND sku_id = ?" : ""));
  if (sku_id) q.bind(1, *sku_id);
  std::vector<Switch> out;
  while (q.executeStep()) out.push_back(read_switch(q));
  return out;
}

// Closes every waiting row of the SKU and tells whether there was one. It opens no transaction
// itself; apply_switch calls it inside its caller's, so the cancel lands or rolls back with the
// rest.
bool cancel(SQLite::Database& con, std::int64_t sku_id, const std::string& note) {
  SQLite::Statement up(con,
                       "UPDATE cost_switch SET status = 'cancelled', closed_at = ?, note = ? "
                       "WHERE sku_id = ? AND status = 'waiting'");
  up.bind(1, core::iso_utc());
  up.bind(2, note);
  up.bind(3, sku_id);
  return up.exec() > 0;
}

// Reserved units that no customer has ordered are still old stock to be sold: 20 fulfillable, 8
// reserved and 3 of those for customers make 20 + 5 = 25. Without the split the reserved part
// cannot be divided, so only fulfillable counts. No snapshot gives no number, which is different
// from 0.
std::optional<std::int64_t> old_fba(const SnapRow* row, bool split) {
  if (!row) return std::nullopt;
  if (!split) return row->fulfillable;
  // The floor keeps a customer figure above the total from eating into fulfillable.
  return row->fulfillable + std::max<std::int64_t>(0, row->reserved_total - row->reserved_customer);
}

// Expects the days in ascending order and looks for the first one that takes the total past the
// old units. With 10 old units, sales of 4 and then 8 switch on the second day with 6 old and 2
// new. Selling exactly 10 does not switch yet: the next day with sales does, with 0 old units.
std::optional<SwitchDay> switch_day(const std::vector<DayUnits>& sales, std::int64_t old_units) {
  std::int64_t total = 0;
  for (const DayUnits& d : sales) {
    // Days that net to zero or less are skipped, so they neither trigger a switch nor lower the
    // total.
    if (d.units <= 0) continue;
    if (total + d.units > old_units) {
      const std::int64_t old_here = std::max<std::int64_t>(0, old_units - total);
      return SwitchDay{d.day, old_here, d.units - old_here};
    }
    total += d.units;
  }
  return std::nullopt;
}

// Reads only the newest snapshot. A SKU missing from it is missing from the answer too, rather
// than filled in from an older one.
std::map<std::string, SnapRow> stock_for(SQLite::Database& con, const std::vector<std::string>& seller_skus) {
  std::map<std::string, SnapRow> out;
  if (seller_skus.empty()) return out;
  std::string at;
  {
    // julianday orders the stamps as instants even if their offsets are written differently; the
    // text itself only breaks ties. The chosen text is then matched exactly in the second query.
    SQLite::Statement q(con, "SELECT taken_at_utc FROM inventory_snapshot "
                             "ORDER BY julianday(taken_at_utc) DESC, taken_at_utc DESC LIMIT 1");
    if (!q.executeStep()) return out;
    at = q.getColumn(0).getString();
  }
  _in(seller_skus, [&](std::size_t first, std::size_t n, const std::string& marks) {
    SQLite::Statement q(con, "SELECT seller_sku, COALESCE(asin, ''), COALESCE(fnsku, ''), COALESCE(fulfillable, 0), "
                             "COALESCE(unsellable, 0), inbound_working, inbound_shipped, inbound_receiving, "
                             "reserved_customer, reserved_total, researching FROM inventory_snapshot "
                             "WHERE taken_at_utc = ? AND seller_sku IN (" +
                                 marks + ")");
    q.bind(1, at);
    // Parameter 1 is the snapshot time, so the SKUs start at 2.
    for (std::size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i) + 2, seller_skus[first + i]);
    while (q.executeStep()) {
      SnapRow r;
      r.seller_sku = q.getColumn(0).getString();
      r.asin = q.getColumn(1).getString();
      r.fnsku = q.getColumn(2).getString();
      r.fulfillable = q.getColumn(3).getInt64();
      r.unsellable = q.getColumn(4).getInt64();
      // The columns read without COALESCE come back as 0 when NULL, since SQLite converts NULL to
      // 0 for an integer read.
      r.inbound_working = q.getColumn(5).getInt64();
      r.inbound_shipped = q.getColumn(6).getInt64();
      r.inbound_receiving = q.getColumn(7).getInt64();
      r.reserved_customer = q.getColumn(8).getInt64();
      r.reserved_total = q.getColumn(9).getInt64();
      r.researching = q.getColumn(10).getInt64();
      r.taken_at_utc = at;
      out.emplace(r.seller_sku, std::move(r));
    }
  });
  return out;
}

std::optional<std::string> last_switch_day(SQLite::Database& con, std::int64_t sku_id) {
  // MAX over no rows still returns one row holding NULL, so the NULL test is what detects a SKU
  // that never switched. Cancelled waits do not count.
  SQLite::Statement q(con, "SELECT MAX(switch_day) FROM cost_switch WHERE sku_id = ? AND status = 'done'");
  q.bind(1, sku_id);
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getString();
}

// Gives the day of the last switch when the snapshot is too old to count from, and nothing when it
// is usable or there is none.
std::optional<std::string> stale_before(SQLite::Database& con, std::int64_t sku_id, const SnapRow* snap) {
  if (!snap) return std::nullopt;
  return stale_of(last_switch_day(con, sku_id), snap);
}

// The Japan date of the present instant, whatever time zone the machine runs in.
chr::year_month_day jst_today() { return *core::parse_date(core::to_biz_date(core::now_utc())); }

// Reads the sales window from the settings on each call; preview reads it once and goes to eta_at
// directly.
std::optional<std::string> eta(SQLite::Database& con, const std::string& seller_sku, std::int64_t remaining,
                               std::optional<chr::year_month_day> today) {
  const chr::year_month_day t = today ? *today : jst_today();
  return eta_at(_pace(con, seller_sku, inventory::read_settings(con).window, t), remaining, t);
}

// Loads everything but the sales pace in bulk, then builds one item per id in the order given; ids
// without a sku row are left out. The pace costs one query per SKU, so eta_for limits how many
// items get a forecast.
ojson preview(SQLite::Database& con, const std::vector<std::int64_t>& sku_ids,
              std::optional<chr::year_month_day> today, int eta_for) {
  ojson items = ojson::array();
  if (sku_ids.empty()) return items;
  const chr::year_month_day t = today ? *today : jst_today();
  // In file mode the reserved units are not divided into customer orders and the rest, which
  // old_fba needs to know.
  const bool split = store::load(con).sp != store::Mode::file;

  std::map<std::int64_t, std::string> seller;
  std::map<std::int64_t, double> cost_now;
  std::map<std::int64_t, Switch> waits;
  std::map<std::int64_t, std::string> last_day;
  auto bind_ids = [&](SQLite::Statement& q, std::size_t first, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i) + 1, sku_ids[first + i]);
  };
  _in(sku_ids, [&](std::size_t first, std::size_t n, const std::string& marks) {
    {
      SQLite::Statement q(con, "SELECT sku_id, seller_sku FROM sku WHERE sku_id IN (" + marks + ")");
      bind_ids(q, first, n);
      while (q.executeStep()) seller[q.getColumn(0).getInt64()] = q.getColumn(1).getString();
    }
    {
      // Open rows in ascending order: the latest start (ties: the larger id) is written last.
      SQLite::Statement q(con, "SELECT sku_id, cogs_incl_tax FROM cost_profile WHERE COALESCE(valid_to, '') = '' "
                               "AND sku_id IN (" +
                                   marks + ") ORDER BY sku_id, valid_from, id");
      bind_ids(q, first, n);
      // An open row with a NULL cost shows as 0, while a SKU with no open row stays out of the map
      // and shows as null.
      while (q.executeStep())
        cost_now[q.getColumn(0).getInt64()] = q.getColumn(1).isNull() ? 0.0 : q.getColumn(1).getDouble();
    }
    {
      SQLite::Statement q(con, fmt::format("SELECT {} FROM cost_switch WHERE status = 'waiting' AND sku_id IN ({})",
                                           COLS, marks));
      bind_ids(q, first, n);
      while (q.executeStep()) {
        Switch s = read_switch(q);
        waits[s.sku_id] = std::move(s);
      }
    }
    {
      // The same rule as last_switch_day, for a whole slice at once.
      SQLite::Statement q(con, "SELECT sku_id, MAX(switch_day) FROM cost_switch WHERE status = 'done' AND "
                               "switch_day IS NOT NULL AND sku_id IN (" +
                                   marks + ") GROUP BY sku_id");
      bind_ids(q, first, n);
      while (q.executeStep()) last_day[q.getColumn(0).getInt64()] = q.getColumn(1).getString();
    }
  });
  std::vector<std::string> skus;
  for (const auto& [id, s] : seller) skus.push_back(s);
  const std::map<std::string, SnapRow> snaps = stock_for(con, skus);
  const int window = inventory::read_settings(con).window;

  for (std::int64_t id : sku_ids) {
    auto s = seller.find(id);
    if (s == seller.end()) continue;
    auto snap_it = snaps.find(s->second);
    const SnapRow* snap = snap_it == snaps.end() ? nullptr : &snap_it->second;
    auto last = last_day.find(id);
    const auto stale = stale_of(last == last_day.end() ? std::nullopt : std::optional(last->second), snap);
    // A stale snapshot is treated like a missing one: its quantities are sent as null, and
    // stale_before carries the day that explains why.
    const SnapRow* used = stale ? nullptr : snap;
    const auto fba = old_fba(used, split);
    auto w = waits.find(id);
    // With a wait, what is left is its own quantities less the last stored count, for example 30 +
    // 5 - 12 = 23, and never below 0. Without one, it is the snapshot's sellable stock.
    const std::int64_t remaining =
        w == waits.end() ? fba.value_or(0)
                         : std::max<std::int64_t>(0, w->second.fba.value_or(0) + w->second.own - w->second.sold);
    ojson item;
    item["sku_id"] = id;
    item["seller_sku"] = s->second;
    auto c = cost_now.find(id);
    item["cogs"] = c == cost_now.end() ? ojson(nullptr) : ojson(c->second);
    item["fba"] = fba ? ojson(*fba) : ojson(nullptr);
    item["taken_at"] = used ? ojson(used->taken_at_utc) : ojson(nullptr);
    // Sent only when the reserved units could not be divided, since fba then leaves all of them
    // out.
    item["reserved_unsplit"] = used && !split ? ojson(used->reserved_total) : ojson(nullptr);
    item["inbound"] =
        used ? ojson(used->inbound_working + used->inbound_shipped + used->inbound_receiving) : ojson(nullptr);
    item["reserved_customer"] = used ? ojson(used->reserved_customer) : ojson(nullptr);
    item["waiting"] = w == waits.end() ? ojson(nullptr) : w->second.to_json();
    item["stale_before"] = stale ? ojson(*stale) : ojson(nullptr);
    std::optional<std::string> e;
    // items.size() is the number of items already answered, so skipped ids do not use up the
    // allowance, but items with nothing remaining do.
    if (remaining > 0 && static_cast<int>(items.size()) < eta_for) e = eta_at(_pace(con, s->second, window, t), remaining, t);
    item["eta"] = e ? ojson(*e) : ojson(nullptr);
    items.push_back(std::move(item));
  }
  return items;
}

// Returns "updated" when the SKU already waits and "new" otherwise. An update keeps the counting
// start and the old cost, so sales counted so far still apply and `at` is ignored. Even an update
// needs an existing cost row.
std::string register_switch(SQLite::Database& con, std::int64_t sku_id, double new_cost,
                            std::optional<std::int64_t> fba, std::int64_t own, const std::optional<std::string>& at) {
  const auto latest = _latest_row(con, sku_id);
  if (!latest) throw core::UserError("原価がまだ無い SKU は、在庫が売り切れてから切り替えられません");
  const std::string now = core::iso_utc();
  const auto w = waiting(con, sku_id);
  if (!w.empty()) {
    const Switch& s = w.front();
    SQLite::Statement up(con, "UPDATE cost_switch SET cogs_incl_tax = ?, fba_qty = ?, own_qty = ?, "
                              "entered_at = CASE WHEN ? THEN ? ELSE entered_at END WHERE id = ? AND status = 'waiting'");
    up.bind(1, new_cost);
    if (fba) up.bind(2, *fba);
    else up.bind(2);
    up.bind(3, own);
    // entered_at moves only when the cost itself changes; correcting just the quantities keeps the
    // earlier time. The tolerance absorbs floating-point noise.
    up.bind(4, std::fabs(new_cost - s.cogs) > 1e-9 ? 1 : 0);
    up.bind(5, now);
    up.bind(6, s.id);
    up.exec();
    return "updated";
  }

  // The counting start.
  const bool given = at && !core::strip(*at).empty();
  core::Instant base;
  if (given) {
    const auto parsed = core::parse_iso(*at);
    if (!parsed) throw core::UserError("在庫を取った時刻が読めません。確認の画面を開き直してください");
    base = parsed->utc;
  } else {
    // Without a given time, counting starts when the newest snapshot was taken, or now if the SKU
    // is not in it or its time is unreadable.
    const std::string seller_sku = sku_of(con, sku_id).seller_sku;
    const auto snaps = stock_for(con, {seller_sku});
    const auto snap = snaps.find(seller_sku);
    const auto parsed = snap == snaps.end() ? std::nullopt : core::parse_iso(snap->second.taken_at_utc);
    base = parsed ? parsed->utc : core::now_utc();
  }
  std::string base_day = core::to_biz_date(base);
  // Sales up to the last switch day were already used to decide that switch, so counting them
  // again would use up the new old stock too early. A given time is refused, because the quantity
  // that came with it is from before that switch; a derived one is moved forward.
  if (const auto last = last_switch_day(con, sku_id); last && base_day <= *last) {
    if (given)
      throw core::UserError(fmt::format("在庫の数が前の切り替え（{}）より前に取ったものです。いまの数を入れるか、"
                                        "在庫を取り込み直してから、もう一度入れてください",
                                        *last));
    const auto next = core::parse_date(add_days(*last, 1));
    // Midnight in Japan expressed in UTC: after a switch on 2024-05-10, counting can start from
    // 2024-05-11 00:00 in Japan, which is 2024-05-10 15:00 UTC. If now is later than that, now is
    // used.
    const core::Instant midnight = chr::time_point_cast<core::Micros>(chr::sys_days(*next) - core::JST);
    base = std::max(core::now_utc(), midnight);
    base_day = core::to_biz_date(base);
  }
  // old_cogs freezes today's latest cost, and _set_cogs later moves only rows that still carry it.
  // Status and sold_qty are not given here, so they come from the table's defaults.
  SQLite::Statement ins(con, "INSERT INTO cost_switch (sku_id, cogs_incl_tax, old_cogs, base_at, base_day, fba_qty, "
                             "own_qty, created_at, entered_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  ins.bind(1, sku_id);
  ins.bind(2, new_cost);
  ins.bind(3, latest->cogs);
  ins.bind(4, core::iso_utc(base));
  ins.bind(5, base_day);
  if (fba) ins.bind(6, *fba);
  else ins.bind(6);
  ins.bind(7, own);
  ins.bind(8, now);
  ins.bind(9, now);
  ins.exec();
  return "new";
}

// Units per day since the counting start, oldest first as switch_day needs, with cancelled lines
// left out.
std::vector<DayUnits> daily_sold(SQLite::Database& con, const Switch& sw) {
  const std::string seller_sku = sku_of(con, sw.sku_id).seller_sku;
  // Lines matching SQL_SELF are dropped only when an FBA quantity is known and the own stock is 0,
  // since they then cannot have used up the old units.
  const bool with_self = sw.own > 0 || !sw.fba;
  // Instants are compared as times: order lines carry "+09:00", the counting start "+00:00". A
  // line without a readable instant counts.
  SQLite::Statement q(con, fmt::format("SELECT o.biz_date, SUM(o.quantity) FROM order_line o WHERE o.seller_sku = ? "
                                       "AND COALESCE(o.order_status, '') <> 'Cancelled' AND o.biz_date >= ? "
                                       "AND NOT (o.biz_date = ? AND COALESCE(julianday(o.purchased_at_utc) <= "
                                       "julianday(?), 0)) {} GROUP BY o.biz_date ORDER BY o.biz_date",
                                       with_self ? "" : "AND NOT (" + SQL_SELF("o") + ")"));
  q.bind(1, seller_sku);
  q.bind(2, sw.base_day);
  // base_day is bound twice: once as the first day to count, once to limit the time test to that
  // day. With a start at 12:00, a purchase at 11:00 or exactly 12:00 that day is left out and one
  // at 13:00 counts; later days count in full.
  q.bind(3, sw.base_day);
  q.bind(4, sw.base_at);
  std::vector<DayUnits> out;
  while (q.executeStep()) out.push_back(DayUnits{q.getColumn(0).getString(), q.getColumn(1).getInt64()});
  return out;
}

// The last day whose orders are taken to be all in, taken from the uploaded reports in file mode
// and from the order fetch mark otherwise. Absent means no day is complete, and _settle_one then
// leaves each wait open.
std::optional<std::string> orders_complete_through(SQLite::Database& con) {
  std::optional<std::string> last;
  if (store::load(con).sp == store::Mode::file) {
    SQLite::Statement q(con, "SELECT period_end FROM raw_report WHERE source = 'file' AND report_type = 'orders' "
                             "AND period_end IS NOT NULL");
    while (q.executeStep()) {
      // Compared after conversion to a Japan date; an end that cannot be read is ignored.
      const auto d = core::to_biz_date(q.getColumn(0).getString());
      if (d && (!last || *d > *last)) last = d;
    }
  } else {
    std::optional<core::Instant> resume;
    try {
      resume = ingest::resume_point(con);
    } catch (const core::UserError&) {
      // An unreadable fetch mark: the order intake reports it; no day counts as complete.
    }
    if (resume) last = core::to_biz_date(*resume);
  }
  if (!last) return std::nullopt;
  // The day the data reaches into may be covered only in part, so the answer is the day before:
  // data up to some time on 2024-05-10 makes 2024-05-09 complete.
  return add_days(*last, -1);
}

// A row for the month is enough to mean closed; its content is not looked at.
bool _closed_month(SQLite::Database& con, const std::string& ym) {
  SQLite::Statement q(con, "SELECT 1 FROM period_close WHERE period_ym = ?");
  q.bind(1, ym);
  return q.executeStep();
}

std::string _next_month_first(const std::string& day) {
  const auto d = core::parse_date(day);
  if (!d) throw std::runtime_error("日付が読めません: " + day);
  // Adding to a year_month carries the year: any day in December 2024 gives 2025-01-01.
  const chr::year_month next = chr::year_month{d->year(), d->month()} + chr::months(1);
  return ymd(chr::year_month_day{next.year(), next.month(), chr::day{1}});
}

// Puts `value` on the days from `from` up to but not including `to`, for rows that still cost
// old_value; an empty `to` means no end. An open row from 2024-01-01, changed for 2024-05-10 to
// 2024-05-11, becomes three rows: old cost up to 2024-05-10, the new value for that day, old cost
// again from 2024-05-11. Returns the starts of the changed pieces, empty if nothing matched.
// Several writes belong together, so call it inside a transaction.
std::vector<std::string> _set_cogs(SQLite::Database& con, std::int64_t sku_id, const std::string& from,
                                   const std::string& to, double value, double old_value,
                                   const std::string& evidence) {
  struct Row {
    std::int64_t id;
    std::string from, to;
    double cogs;
  };
  // Read in full before any write: the loop inserts into and deletes from the same table, and a
  // live cursor could meet its own new pieces.
  std::vector<Row> rows;
  {
    SQLite::Statement q(con, "SELECT id, valid_from, COALESCE(valid_to, ''), COALESCE(cogs_incl_tax, 0) FROM "
                             "cost_profile WHERE sku_id = ? ORDER BY valid_from, id");
    q.bind(1, sku_id);
    while (q.executeStep())
      rows.push_back(Row{q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                         q.getColumn(3).getDouble()});
  }
  // Pieces of a split row: every other column copied from it; the moved piece marked as the switch's.
  constexpr std::string_view KEPT = "sku_id, shipping, inbound_shipping, storage, outsourcing, point_rate, "
                                    "fee_rule_id, shipping_mfn, confidence";
  // The rest of a split row keeps its source, evidence and creation time. A column added to
  // cost_profile has to join KEPT, or its value is lost whenever a row is split.
  SQLite::Statement keep(con, fmt::format("INSERT INTO cost_profile (valid_from, valid_to, cogs_incl_tax, source, "
                                          "evidence, created_at, {0}) SELECT ?, ?, cogs_incl_tax, source, evidence, "
                                          "created_at, {0} FROM cost_profile WHERE id = ?",
                                          KEPT));
  SQLite::Statement moved(con, fmt::format("INSERT INTO cost_profile (valid_from, valid_to, cogs_incl_tax, source, "
                                           "evidence, created_at, {0}) SELECT ?, ?, ?, 'fifo_switch', ?, ?, {0} "
                                           "FROM cost_profile WHERE id = ?",
                                           KEPT));
  SQLite::Statement del(con, "DELETE FROM cost_profile WHERE id = ?");
  // Binding without a value stores NULL, the form of an open end.
  auto bind_end = [](SQLite::Statement& s, int at, const std::string& end) {
    if (end.empty()) s.bind(at);
    else s.bind(at, end);
  };
  const std::string now = core::iso_utc();
  std::vector<std::string> starts;
  for (const Row& r : rows) {
    const std::string start = std::max(r.from, from);
    // The earlier of the two ends, where empty means no end. An empty string sorts before any
    // date, so it must not reach std::min.
    const std::string end = to.empty() ? r.to : r.to.empty() ? to : std::min(r.to, to);
    // No shared day: a row ending on 2024-05-10 does not cover a change that starts that day.
    if (!end.empty() && end <= start) continue;
    if (std::fabs(r.cogs - old_value) > 1e-9) continue;  // a cost the seller set stays
    // The part of the row before the change keeps its old cost.
    if (r.from < start) {
      keep.bind(1, r.from);
      keep.bind(2, start);
      keep.bind(3, r.id);
      keep.exec();
      keep.reset();
    }
    moved.bind(1, start);
    bind_end(moved, 2, end);
    moved.bind(3, value);
    moved.bind(4, evidence);
    moved.bind(5, now);
    moved.bind(6, r.id);
    moved.exec();
    moved.reset();
    // The part after the change keeps its old cost, and stays open if the row was open.
    if (!end.empty() && (r.to.empty() || end < r.to)) {
      keep.bind(1, end);
      bind_end(keep, 2, r.to);
      keep.bind(3, r.id);
      keep.exec();
      keep.reset();
    }
    // Deleted last, because the inserts above copy their other columns from this row by its id.
    del.bind(1, r.id);
    del.exec();
    del.reset();
    starts.push_back(start);
  }
  return starts;
}

// Changes the cost rows and closes the wait, so it must run inside the caller's transaction. It
// answers nothing when the wait is gone or no row could be changed.
std::optional<Applied> apply_switch(SQLite::Database& con, const Switch& sw, const std::string& day,
                                    std::int64_t old_units, std::int64_t new_units,
                                    std::optional<chr::year_month_day> today, const core::LogFn& log) {
  const auto fresh = waiting_by_id(con, sw.id);
  if (!fresh) return std::nullopt;  // cancelled or replaced meanwhile
  // Closed months keep their cost. The start moves to the first day of the next month until an
  // open one is found: a sell-out on March 20 with March and April closed takes effect on May 1.
  std::string start = day;
  while (_closed_month(con, core::month_of(start))) start = _next_month_first(start);

  const std::string evidence =
      fmt::format("cost_switch#{} 在庫が売り切れて切り替え（古い{}・新しい{}）", fresh->id, old_units, new_units);
  std::vector<std::string> starts;
  std::optional<double> blend;
  // The mixed cost belongs to the sell-out day alone, so it applies only if the start was not
  // moved and both old and new units sold that day.
  if (start == day && old_units > 0 && new_units > 0) {
    // The average weighted by units: 6 old at 500 and 2 new at 600 give (3000 + 1200) / 8 = 525.
    const double b = (static_cast<double>(old_units) * fresh->old + static_cast<double>(new_units) * fresh->cogs) /
                     static_cast<double>(old_units + new_units);
    const std::string next = add_days(day, 1);
    starts = _set_cogs(con, fresh->sku_id, day, next, b, fresh->old, evidence + "・この日だけ混ぜた原価");
    // Recorded only if a row really took the mixed cost that day.
    if (!starts.empty()) blend = b;
    // Works on the rows as the first call left them: the remainder from the next day still has the
    // old cost and matches, while the one-day piece ends before it.
    for (std::string& s : _set_cogs(con, fresh->sku_id, next, "", fresh->cogs, fresh->old, evidence))
      starts.push_back(std::move(s));
  } else {
    starts = _set_cogs(con, fresh->sku_id, start, "", fresh->cogs, fresh->old, evidence);
  }
  // No row in the range still has the old cost, for instance because the seller changed it.
  // Returning instead of throwing lets the caller's transaction commit this cancel with its note.
  if (starts.empty()) {
    cancel(con, fresh->sku_id, std::string(NO_OLD_ROW));
    return std::nullopt;
  }
  // Can be later than the requested day if no matching row covered that day.
  const std::string first = *std::min_element(starts.begin(), starts.end());
  SQLite::Statement up(con, "UPDATE cost_switch SET status = 'done', switch_day = ?, blend = ?, closed_at = ? "
                            "WHERE id = ? AND status = 'waiting'");
  up.bind(1, first);
  if (blend) up.bind(2, *blend);
  else up.bind(2);
  up.bind(3, core::iso_utc());
  up.bind(4, fresh->id);
  up.exec();
  ingest::recalc::mark_if_old(con, first, log, "原価の切り替えで ", today);
  return Applied{first, blend};
}

// Decides one wait. Sales are counted anew from the start every time instead of added to sold_qty,
// so repeated runs do not double-count and later cancellations correct the figure. It answers
// nothing if the wait goes on or was closed without a switch.
std::optional<Decided> _settle_one(SQLite::Database& con, const Switch& sw, const std::optional<std::string>& complete,
                                   chr::year_month_day today, const core::LogFn& log) {
  const auto fresh = waiting_by_id(con, sw.id);
  if (!fresh) return std::nullopt;
  const std::vector<DayUnits> sold = daily_sold(con, *fresh);
  std::int64_t sold_units = 0;
  for (const DayUnits& d : sold) sold_units += std::max<std::int64_t>(0, d.units);
  // An unknown FBA quantity counts as 0 here.
  const std::int64_t old_units = fresh->fba.value_or(0) + fresh->own;
  const auto sd = switch_day(sold, old_units);
  const SkuOf sku = sku_of(con, fresh->sku_id);
  // A sell-out on a day that is not complete yet must wait: more orders for that day would change
  // its split into old and new units. Until then only the count and the forecast are refreshed.
  if (!sd || !complete || sd->day > *complete) {
    store_count(con, fresh->id, sold_units, eta(con, sku.seller_sku, std::max<std::int64_t>(0, old_units - sold_units), today));
    return std::nullopt;
  }
  const auto applied = apply_switch(con, *fresh, sd->day, sd->old_units, sd->new_units, today, log);
  if (!applied) return std::nullopt;
  // Has no status condition because apply_switch has already set the row to done, which
  // store_count would skip.
  SQLite::Statement up(con, "UPDATE cost_switch SET sold_qty = ?, counted_at = ? WHERE id = ?");
  up.bind(1, sold_units);
  up.bind(2, core::iso_utc());
  up.bind(3, fresh->id);
  up.exec();
  return Decided{fresh->sku_id, sku.product_id, old_units, sku.seller_sku, applied->from, fresh->cogs, applied->blend};
}

// The error keys appear only when there is something to report.
ojson Settled::to_json() const {
  ojson j{{"waiting", waiting}, {"done", done}, {"from", from}};
  if (!errors.empty()) j["errors"] = errors;
  if (recompute_error) j["recompute_error"] = *recompute_error;
  return j;
}

// Settles the given SKUs, or every wait when none are given. Each wait has its own transaction, so
// one failure is recorded and the others still go through. `waiting` in the answer is the number
// examined, including those then switched.
Settled settle(SQLite::Database& con, const std::optional<std::vector<std::int64_t>>& sku_ids,
               std::optional<chr::year_month_day> today, const core::LogFn& log) {
  std::vector<Switch> switches;
  if (!sku_ids) {
    switches = waiting(con);
  } else {
    // Duplicates go first; an id repeated in two slices would otherwise bring its wait in twice.
    const std::set<std::int64_t> unique(sku_ids->begin(), sku_ids->end());
    const std::vector<std::int64_t> ids(unique.begin(), unique.end());
    _in(ids, [&](std::size_t first, std::size_t n, const std::string& marks) {
      SQLite::Statement q(con, fmt::format("SELECT {} FROM cost_switch WHERE status = 'waiting' AND sku_id IN ({}) "
                                           "ORDER BY sku_id, id",
                                           COLS, marks));
      for (std::size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i) + 1, ids[first + i]);
      while (q.executeStep()) switches.push_back(read_switch(q));
    });
  }
  Settled out;
  out.waiting = static_cast<std::int64_t>(switches.size());
  if (switches.empty()) return out;
  const auto complete = orders_complete_through(con);
  const chr::year_month_day t = today ? *today : jst_today();

  // Product ids, not SKU ids: the recompute below is limited to these.
  std::set<std::int64_t> groups;
  for (const Switch& sw : switches) {
    std::optional<Decided> d;
    try {
      d = store::atomic(con, [&] { return _settle_one(con, sw, complete, t, log); }, "cost_switch");
    } catch (const std::exception& e) {
      out.errors.push_back(error_text(e));
      say(log, fmt::format("  [警告] 原価の切り替えを決められませんでした（{}）", out.errors.back()));
      continue;
    }
    if (!d) continue;
    ++out.done;
    groups.insert(d->product_id);
    if (out.from.empty() || d->from < out.from) out.from = d->from;
    std::string line = fmt::format("  原価の切り替え：{} は古い値段の在庫 {}個が売れたので {} から {}円にしました",
                                   d->seller_sku, d->old_units, d->from, yen(d->cogs));
    if (d->blend) line += fmt::format("（{} だけ混ぜて {}円）", d->from, yen(*d->blend));
    say(log, line);
  }
  if (out.done > 0) {
    try {
      // One recompute for all switches, from the earliest changed day to today. The cost changes
      // are already stored, so an error is kept in the answer instead of undoing them.
      compute_range(con, out.from, ymd(t), log, std::vector<std::int64_t>(groups.begin(), groups.end()));
    } catch (const std::exception& e) {
      out.recompute_error = error_text(e);
      say(log, fmt::format("  [警告] 切り替えた日からの計算し直しに失敗しました（{}）。次の取り込みで計算し直します",
                           *out.recompute_error));
    }
  }
  return out;
}

// Gives a warning text instead of throwing when settling fails, and nothing when each wait was
// examined without an error. With several errors it gives their number and the first one. A failed
// recompute is not in the answer; settle has already logged it.
std::optional<std::string> settle_safe(SQLite::Database& con, const core::LogFn& log) {
  try {
    const Settled s = settle(con, std::nullopt, std::nullopt, log);
    if (!s.errors.empty())
      return fmt::format("原価の切り替えを{}件決められませんでした（{}）", s.errors.size(), s.errors.front());
    return std::nullopt;
  } catch (const std::exception& e) {
    const std::string text = fmt::format("原価の切り替えを決められませんでした（{}）", error_text(e));
    // The log function may throw as well.
    try {
      say(log, "  [警告] " + text);
    } catch (...) {
      // the warning still reaches the step through the answer
    }
    return text;
  } catch (...) {
    return std::string("原価の切り替えを決められませんでした（RuntimeError: unknown）");
  }
}

namespace {

// For the actions that need an existing wait: having none is reported as a user error.
Switch the_wait(SQLite::Database& con, std::int64_t sku_id) {
  auto w = waiting(con, sku_id);
  if (w.empty()) throw core::UserError(std::string(NO_WAIT));
  return w.front();
}

}  // namespace

// Corrects the old quantities, then settles the SKU at once, since a smaller number may mean the
// old stock is already sold out.
ojson edit(SQLite::Database& con, std::int64_t sku_id, std::optional<std::int64_t> fba, std::int64_t own,
           const core::LogFn& log) {
  if ((fba && *fba < 0) || own < 0) throw core::UserError("数は0以上で入れてください");
  const Switch w = the_wait(con, sku_id);
  const bool stored = store::atomic(
      con,
      [&] {
        SQLite::Statement up(con, "UPDATE cost_switch SET fba_qty = ?, own_qty = ? WHERE id = ? AND status = 'waiting'");
        if (fba) up.bind(1, *fba);
        else up.bind(1);
        up.bind(2, own);
        up.bind(3, w.id);
        // Anything but one changed row means the wait was closed between the read above and this
        // write.
        return up.exec() == 1;
      },
      "cost_switch_edit");
  if (!stored) throw core::UserError(std::string(NO_WAIT));
  std::string message = "古い値段の在庫の数を直しました";
  try {
    // Runs after the edit's transaction, so the corrected numbers stay even if settling fails;
    // only the message changes.
    const Settled st = settle(con, std::vector<std::int64_t>{sku_id}, std::nullopt, log);
    if (!st.errors.empty()) {
      message += "（切り替えを決められなかったので、次の取り込みで決めます）";
    } else if (st.done > 0) {
      message += fmt::format("。もう売り切れていたので {} から新しい原価に切り替えました", st.from);
      if (st.recompute_error) message += "（計算し直しは次の取り込みで行います）";
    }
  } catch (const std::exception& e) {
    say(log, fmt::format("  [警告] 原価の切り替えを決められませんでした（{}）", error_text(e)));
    message += "（切り替えを決められなかったので、次の取り込みで決めます）";
  }
  return ojson{{"message", message}};
}

// Switches without waiting for the old stock to sell out.
ojson switch_now(SQLite::Database& con, std::int64_t sku_id, const core::LogFn& log) {
  const chr::year_month_day today = jst_today();
  const Switch w = the_wait(con, sku_id);
  const auto applied = store::atomic(
      con, [&] { return apply_switch(con, w, ymd(today), 0, 1, today, log); }, "cost_switch_now");
  // A switch that found no row with its old cost is cancelled by then, and that stands.
  if (!applied) throw core::Conflict(std::string(NOW_CONFLICT));
  std::string message = fmt::format("{} から新しい原価にしました", applied->from);
  try {
    compute_range(con, applied->from, ymd(today), log, std::vector<std::int64_t>{sku_of(con, sku_id).product_id});
  } catch (const std::exception& e) {
    say(log, fmt::format("  [警告] 切り替えた日からの計算し直しに失敗しました（{}）。次の取り込みで計算し直します",
                         error_text(e)));
    message += "（計算し直しは次の取り込みで行います）";
  }
  return ojson{{"message", message}};
}

// Ends the wait and leaves the cost rows alone.
ojson cancel_wait(SQLite::Database& con, std::int64_t sku_id) {
  const Switch w = the_wait(con, sku_id);
  int marks = 0;  // tax re-entries that relied on this wait, withdrawn with it
  const bool cancelled = store::atomic(
      con,
      [&] {
        SQLite::Statement up(con, "UPDATE cost_switch SET status = 'cancelled', closed_at = ?, note = ? "
                                  "WHERE id = ? AND status = 'waiting'");
        up.bind(1, core::iso_utc());
        up.bind(2, "利用者がやめた");
        up.bind(3, w.id);
        // A wait closed since it was read stops here, before any tax re-entry is withdrawn.
        if (up.exec() != 1) return false;
        // In the same transaction as the cancel, so the wait and the re-entries that relied on it
        // go together or not at all.
        marks = tax_reentry::forget_for_wait(con, sku_id, w.id);
        return true;
      },
      "cost_switch_cancel");
  if (!cancelled) throw core::UserError(std::string(NO_WAIT));
  std::string message = "切り替えをやめました（原価は今のまま）";
  if (marks > 0) {
    // The cost is the old one again: the open tax-rate changes decide afresh on fresh steps. The
    // cancel has landed; a failure here is left to the next intake's refresh.
    try {
      sales_tax::refresh_safe(con, sales_tax::load(con), {});
    } catch (const std::exception&) {
    }
    message += "。税率の入れ直しは、まだの扱いに戻しました";
  }
  return ojson{{"message", message}};
}

}  // namespace profit::cost_switch
