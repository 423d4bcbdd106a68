/*
 * Keeps the take days of a stock take and the two kinds of figure entered on them, corrections of
 * the FBA ledger count and own stock. Input is checked first by valid_day, valid_sku and _count,
 * which throw a UserError, and the change then runs inside store::atomic. Which day counts as
 * monthly is worked out from the closing-day setting at each call, while a spot day is a
 * stock_take row with spot = 1. Dates are ISO texts, so plain string comparison puts them in date
 * order.
 */
#include "app/accounting/stocktake.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "app/accounting/accounting.hpp"
#include "app/core/money.hpp"
#include "app/core/timez.hpp"
#include "app/store/db.hpp"

namespace accounting {
namespace {

using Json = nlohmann::ordered_json;

// NULL becomes an empty text, so the JSON built by year_days and state holds a string in these
// fields whether or not a value was ever stored.
std::string text_or_empty(SQLite::Statement& q, int col) {
  return q.getColumn(col).isNull() ? std::string() : q.getColumn(col).getString();
}

// Leading and trailing blanks, ASCII and the ideographic space, removed.
std::string trim_blanks(std::string_view s) {
  // Each lambda returns the byte length of one blank at its end of the text, and 0 ends the loop.
  // The ideographic space takes three bytes in UTF-8 and has to go as a whole.
  auto blank_at_front = [&] {
    if (s.empty()) return std::size_t{0};
    if (s.substr(0, 3) == "\u3000") return std::size_t{3};
    return std::string_view(" \t\r\n\f\v").find(s.front()) != std::string_view::npos ? std::size_t{1} : 0;
  };
  auto blank_at_back = [&] {
    if (s.empty()) return std::size_t{0};
    // The size is tested first because s.size() - 3 is unsigned and would wrap round for a shorter
    // text, making substr throw. The front needs no such test, since substr(0, 3) returns whatever
    // is there.
    if (s.size() >= 3 && s.substr(s.size() - 3) == "\u3000") return std::size_t{3};
    return std::string_view(" \t\r\n\f\v").find(s.back()) != std::string_view::npos ? std::size_t{1} : 0;
  };
  while (auto n = blank_at_front()) s.remove_prefix(n);
  while (auto n = blank_at_back()) s.remove_suffix(n);
  return std::string(s);
}

// Characters (code points) of a UTF-8 text.
std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so a character counts once by its
    // lead byte: 理 takes three bytes and counts as 1.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Callers go on with the returned, trimmed SKU, since it is the key for their lookups and writes.
// The limit is in characters, not bytes.
std::string valid_sku(std::string_view sku) {
  std::string s = trim_blanks(sku);
  if (s.empty() || chars(s) > SKU_MAX) throw core::UserError(std::string(BAD_SKU));
  return s;
}

std::string commas(std::int64_t n) { return core::with_commas(n); }

// Empty when the day has no stock_take row, which callers must tell apart from a row with spot =
// 0. The flag comes first in the pair.
std::optional<std::pair<bool, std::string>> row_of(SQLite::Database& con, const std::string& day) {
  SQLite::Statement q(con, "SELECT spot FROM stock_take WHERE take_day = ?");
  q.bind(1, day);
  if (!q.executeStep()) return std::nullopt;
  return std::pair{q.getColumn(0).getInt() == 1, day};
}

}  // namespace

// --- take days --------------------------------------------------------------------------------

std::string shift_day(std::string_view day, int n) {
  // The date is dereferenced unchecked, so `day` must already parse. Counting in sys_days carries
  // over month ends and leap years.
  return core::format_date(std::chrono::year_month_day{std::chrono::sys_days{*core::parse_date(day)} + std::chrono::days{n}});
}

std::string jst_today() { return core::to_biz_date(core::now_utc()); }

std::string valid_day(std::string_view v) {
  // A text shorter than ten characters is refused without parsing, so 2026-9-30 fails, while
  // anything after the tenth character is ignored.
  auto head = v.substr(0, std::min<std::size_t>(10, v.size()));
  auto d = head.size() == 10 ? core::parse_date(head) : std::nullopt;
  if (!d || static_cast<int>(d->year()) < 2000 || static_cast<int>(d->year()) > 2100)
    throw core::UserError(std::string(BAD_DAY));
  return core::format_date(*d);
}

// A number is written out and then judged as text, so 20260930 is refused for having only eight
// characters. The temporary text from dump lives until valid_day has returned its own string, so
// the view stays valid.
std::string valid_day_value(const Json& v) {
  if (v.is_null()) return valid_day(std::string_view());
  if (v.is_string()) return valid_day(std::string_view(v.get_ref<const std::string&>()));
  return valid_day(std::string_view(v.dump()));
}

// Needs a day that parses, as the date is dereferenced unchecked. A changed closing day moves the
// result at once, and a former monthly day then becomes an ordinary date.
std::string monthly_day_of(SQLite::Database& con, std::string_view day) {
  auto d = *core::parse_date(day);
  return take_day(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())), close_day(con));
}

std::vector<std::string> spot_days(SQLite::Database& con) {
  std::vector<std::string> out;
  SQLite::Statement q(con, "SELECT take_day FROM stock_take WHERE spot = 1 ORDER BY take_day");
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

SpotAdded add_spot(SQLite::Database& con, std::string_view day_in, std::optional<std::string> today) {
  const std::string day = valid_day(day_in);
  const std::string t = today ? *today : jst_today();
  const std::string lo = shift_day(t, -REACH_DAYS), hi = shift_day(t, SPOT_AHEAD);
  if (day < lo || day > hi)
    throw core::UserError(fmt::format("棚卸できるのは 18か月前（{}）から 1年先（{}）までです", lo, hi));
  // This catches a monthly day that has no row yet. The row check inside the transaction catches
  // the other case, a row with spot = 0 on a day that is not the current monthly one.
  if (day == monthly_day_of(con, day))
    throw core::UserError("その日は毎月の棚卸日です（決算日と同じ日）。棚卸日の欄から選べます");
  return store::atomic(con, [&] {
    // Adding the same spot day twice is no error: the second call leaves the row as it is and
    // returns added = false.
    if (auto row = row_of(con, day)) {
      if (!row->first) throw core::UserError("その日はすでに毎月の棚卸日として入っています");
      return SpotAdded{day, false};
    }
    SQLite::Statement ins(con, "INSERT INTO stock_take (take_day, ledger_status, spot, updated_at) "
                               "VALUES (?, 'pending', 1, ?)");
    ins.bind(1, day);
    ins.bind(2, core::iso_utc());
    ins.exec();
    return SpotAdded{day, true};
  }, "add_spot");
}

bool remove_spot(SQLite::Database& con, std::string_view day_in) {
  const std::string day = valid_day(day_in);
  return store::atomic(con, [&] {
    auto row = row_of(con, day);
    // A spot row that has become the monthly day through a change of the closing day is kept,
    // because year_days then lists that day as monthly.
    if (!row || !row->first || day == monthly_day_of(con, day)) return false;
    // Table names cannot be bound as parameters, so they are formatted in from this fixed list.
    // stock_fix is not in it, since a step starting on this day may still hold on later ones.
    static constexpr const char* TABLES[] = {"stock_ledger", "stock_snap", "stock_own", "stock_take"};
    for (const char* table : TABLES) {
      SQLite::Statement del(con, fmt::format("DELETE FROM {} WHERE take_day = ?", table));
      del.bind(1, day);
      del.exec();
    }
    return true;
  }, "remove_spot");
}

std::vector<std::string> orphan_days(SQLite::Database& con) {
  const auto spots = spot_days(con);
  std::vector<std::string> out;
  SQLite::Statement q(con, "SELECT DISTINCT take_day FROM stock_own ORDER BY take_day");
  while (q.executeStep()) {
    std::string d = q.getColumn(0).getString();
    if (std::find(spots.begin(), spots.end(), d) != spots.end()) continue;
    // The parse test must come first because monthly_day_of dereferences the date. A text that
    // does not parse is therefore listed as an orphan.
    if (core::parse_date(d) && d == monthly_day_of(con, d)) continue;
    out.push_back(d);
  }
  return out;
}

// Collects the monthly days of the year, adds the spot days whose business year matches, sorts,
// and then fills in the stored state day by day. The choice of the default depends on that sorted
// order.
Json year_days(SQLite::Database& con, int fy, std::optional<std::string> today) {
  const int cd = close_day(con), cm = close_month(con);
  const std::string t = today ? *today : jst_today();
  const std::string edge = shift_day(t, -REACH_DAYS);

  struct Day {
    std::string day, ym;
    bool spot;
  };
  std::vector<Day> list;
  for (const auto& ym : fiscal_months(fy, cm)) {
    int y = std::stoi(ym.substr(0, 4)), m = std::stoi(ym.substr(5, 2));
    list.push_back({take_day(y, m, cd), ym, false});
  }
  for (const auto& d : spot_days(con)) {
    if (!core::parse_date(d) || fiscal_year_of(d, cm, cd) != fy) continue;
    // A spot row may coincide with a monthly day after the closing day was changed. The monthly
    // entry wins, so the day appears once.
    if (std::any_of(list.begin(), list.end(), [&](const Day& x) { return x.day == d; })) continue;
    list.push_back({d, d.substr(0, 7), true});
  }
  std::stable_sort(list.begin(), list.end(), [](const Day& a, const Day& b) { return a.day < b.day; });

  // Both statements are prepared once and reset for each day, as SQLite takes new bindings only on
  // a reset statement.
  SQLite::Statement row_q(con, "SELECT ledger_status, ledger_at, snap_at, snap_src FROM stock_take WHERE take_day = ?");
  SQLite::Statement own_q(con, "SELECT COUNT(*) FROM stock_own WHERE take_day = ?");
  Json days = Json::array();
  Json dflt = nullptr;
  for (const auto& d : list) {
    Json r{{"day", d.day}, {"ym", d.ym}, {"ended", d.day < t}, {"ledger_status", ""}, {"ledger_at", ""},
           {"snap_at", ""}, {"snap_src", ""}};
    row_q.reset();
    row_q.bind(1, d.day);
    if (row_q.executeStep()) {
      r["ledger_status"] = text_or_empty(row_q, 0);
      r["ledger_at"] = text_or_empty(row_q, 1);
      r["snap_at"] = text_or_empty(row_q, 2);
      r["snap_src"] = text_or_empty(row_q, 3);
    }
    own_q.reset();
    own_q.bind(1, d.day);
    // COUNT(*) yields a row even when nothing matches, so the result of the step needs no check.
    // It counts SKUs with own stock, not their quantities.
    own_q.executeStep();
    r["own_n"] = own_q.getColumn(0).getInt64();
    r["spot"] = d.spot;
    r["too_old"] = d.day < edge;
    // Overwritten while going forward in time, so the last monthly day before today remains. Today
    // itself has not ended, and without any ended monthly day the default stays null.
    if (d.day < t && !d.spot) dflt = d.day;
    days.push_back(std::move(r));
  }
  return Json{{"year", fy}, {"close_day", cd}, {"days", std::move(days)}, {"default", dflt},
              {"orphans", orphan_days(con)}};
}

Json state(SQLite::Database& con, std::string_view day) {
  SQLite::Statement q(con, "SELECT ledger_status, ledger_at, ledger_note, snap_at, snap_src, tries "
                           "FROM stock_take WHERE take_day = ?");
  q.bind(1, std::string(day));
  Json out{{"ledger_status", ""}, {"ledger_at", ""}, {"ledger_note", ""}, {"snap_at", ""}, {"snap_src", ""},
           {"tries", ""}};
  if (q.executeStep()) {
    out["ledger_status"] = text_or_empty(q, 0);
    out["ledger_at"] = text_or_empty(q, 1);
    out["ledger_note"] = text_or_empty(q, 2);
    out["snap_at"] = text_or_empty(q, 3);
    out["snap_src"] = text_or_empty(q, 4);
    out["tries"] = q.getColumn(5).getInt64();
  }
  return out;
}

// --- adjustments and own stock ----------------------------------------------------------------

std::pair<std::optional<FixStep>, std::optional<FixStep>> pick_fix(const std::vector<FixStep>* steps,
                                                                   std::string_view day, std::int64_t led) {
  // One pass keeps two candidates among the steps started by `day`: the latest of any count, and
  // the latest whose ledger_was equals `led`. A match wins even when it is older: with 10->8 from
  // May 31 and 14->13 from August 31, a count of 10 on September 30 gives 8. Without a match the
  // latest is returned as the step that does not hold.
  const FixStep* latest = nullptr;
  const FixStep* hit = nullptr;
  if (steps) {
    for (const auto& s : *steps) {
      if (s.from_day > day) continue;
      if (!latest || s.from_day > latest->from_day) latest = &s;
      if (s.ledger_was == led && (!hit || s.from_day > hit->from_day)) hit = &s;
    }
  }
  if (hit) return {*hit, std::nullopt};
  if (latest) return {std::nullopt, *latest};
  return {std::nullopt, std::nullopt};
}

std::int64_t _count(const Json& v, std::string_view what) {
  if (v.is_boolean()) throw core::UserError(fmt::format("{}が正しくありません", what));
  const auto not_whole = [&] { return core::UserError(fmt::format("{}は0以上の整数で入れてください", what)); };
  // Signed, unsigned and floating input all end up in this one variable, so a value beyond int64
  // meets the range check before the final cast.
  long double n = 0;
  if (v.is_null()) {
    n = 0;
  } else if (v.is_number_integer()) {
    n = v.is_number_unsigned() ? static_cast<long double>(v.get<std::uint64_t>()) : v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2.0 passes as whole and 1.5 does not. NaN has to be stopped here, because both comparisons
    // of the range check are false for it.
    if (!std::isfinite(d) || d != std::floor(d)) throw not_whole();
    n = d;
  } else if (v.is_string()) {
    const std::string s = trim_blanks(v.get_ref<const std::string&>());
    if (!s.empty()) {
      // Only digits pass, so the text -3 is refused as not whole, unlike the number -3, which is
      // out of range. At most 18 digits keep stoll from overflowing, as the largest int64 has 19.
      if (s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw not_whole();
      n = static_cast<long double>(std::stoll(s));
    }
  } else {
    throw not_whole();
  }
  if (n < 0 || n > OWN_MAX) throw core::UserError(fmt::format("{}は0〜{}で入れてください", what, commas(OWN_MAX)));
  return static_cast<std::int64_t>(n);
}

// Reads the wrong ledger count, walks back to where it began, clears the steps the new one
// replaces and inserts it there. Every refusal is thrown before the first write.
FixSet set_fix(SQLite::Database& con, std::string_view day_in, std::string_view sku_in, const Json& fba_qty_in,
               std::string_view reason_in) {
  const std::string day = valid_day(day_in);
  const std::string sku = valid_sku(sku_in);
  const std::int64_t qty = _count(fba_qty_in, "実際のFBAの数");
  const std::string reason = trim_blanks(reason_in);
  if (reason.empty()) throw core::UserError("理由を入れてください（あとで何のための調整か分かるように）");
  if (chars(reason) > REASON_MAX) throw core::UserError(fmt::format("理由は{}字までです", REASON_MAX));

  return store::atomic(con, [&] {
    {
      SQLite::Statement has(con, "SELECT 1 FROM stock_ledger WHERE take_day = ? AND seller_sku = ?");
      has.bind(1, day);
      has.bind(2, sku);
      if (!has.executeStep()) throw core::UserError(fmt::format("{} は、この棚卸日のFBA在庫にありません", sku));
    }
    const std::int64_t was = ledger_qty(con, day, sku);
    if (was == qty) throw core::UserError(fmt::format("AmazonのFBA在庫と同じです（{}）。直す必要はありません", commas(qty)));

    // Start days of this SKU's steps for another wrong count: the walk-back stops before them, so
    // the new step never meets one of them on its key.
    std::set<std::string> other_starts;
    {
      SQLite::Statement q(con, "SELECT from_day FROM stock_fix WHERE seller_sku = ? AND ledger_was <> ?");
      q.bind(1, sku);
      q.bind(2, was);
      while (q.executeStep()) other_starts.insert(q.getColumn(0).getString());
    }
    std::string from = day;
    // Goes from the nearest earlier day backwards and stops at the first that differs. Spot days
    // and days not fetched are not read, so they neither break the run nor become its start.
    // Counts of 12, 10, 10, 10 from April to July, corrected in July, give a start in May.
    SQLite::Statement back(con, "SELECT take_day FROM stock_take WHERE take_day < ? AND ledger_status = 'ok' "
                                "AND spot = 0 ORDER BY take_day DESC");
    back.bind(1, day);
    while (back.executeStep()) {
      std::string d = back.getColumn(0).getString();
      if (ledger_qty(con, d, sku) != was || other_starts.count(d)) break;
      from = std::move(d);
    }

    // Dropping the steps for the same wrong count makes a second correction replace the first,
    // wherever that one started. Together with the stop at other_starts, it leaves the SKU and
    // start day free for the insert.
    SQLite::Statement del(con, "DELETE FROM stock_fix WHERE seller_sku = ? AND (ledger_was = ? OR from_day = ?)");
    del.bind(1, sku);
    del.bind(2, was);
    del.bind(3, day);  // a step of another count on the given day no longer holds there
    del.exec();
    SQLite::Statement ins(con, "INSERT INTO stock_fix (seller_sku, from_day, fba_qty, ledger_was, reason, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, ?)");
    ins.bind(1, sku);
    ins.bind(2, from);
    ins.bind(3, qty);
    ins.bind(4, was);
    ins.bind(5, reason);
    ins.bind(6, core::iso_utc());
    ins.exec();
    ingest::_touch(con, from);
    return FixSet{sku, qty, was, from};
  }, "set_fix");
}

// The result tells whether a step was deleted, so a SKU without steps gives false and no error.
bool clear_fix(SQLite::Database& con, std::string_view sku_in, std::optional<std::string_view> day_in) {
  const std::string sku = trim_blanks(sku_in);
  std::optional<std::string> day;
  if (day_in) day = valid_day(*day_in);
  return store::atomic(con, [&] {
    if (!day) {
      SQLite::Statement del(con, "DELETE FROM stock_fix WHERE seller_sku = ?");
      del.bind(1, sku);
      return del.exec() > 0;
    }
    // Takes the latest step that starts on or before the day. If there is none, MAX yields NULL,
    // the equality matches no row and nothing is deleted.
    SQLite::Statement del(con, "DELETE FROM stock_fix WHERE seller_sku = ? AND from_day = "
                               "(SELECT MAX(from_day) FROM stock_fix WHERE seller_sku = ? AND from_day <= ?)");
    del.bind(1, sku);
    del.bind(2, sku);
    del.bind(3, *day);
    return del.exec() > 0;
  }, "clear_fix");
}

// The stored count goes into the message and into `cur`, so a handler can use the figure without
// parsing the text.
Stale::Stale(std::int64_t c)
    : core::Conflict(fmt::format("自社在庫の数が、画面を開いたあとで変わっていました（いまは {}）。表を読み直しました",
                                 commas(c))),
      cur(c) {}

OwnSet set_own(SQLite::Database& con, std::string_view day_in, std::string_view sku_in, const Json& qty_in,
               const Json& was_in) {
  const std::string day = valid_day(day_in);
  const std::string sku = valid_sku(sku_in);
  const std::int64_t qty = _count(qty_in, "自社在庫の数");
  const std::int64_t was = _count(was_in, "もとの数");
  return store::atomic(con, [&] {
    std::optional<std::int64_t> stored;
    {
      SQLite::Statement q(con, "SELECT qty FROM stock_own WHERE take_day = ? AND seller_sku = ?");
      q.bind(1, day);
      q.bind(2, sku);
      if (q.executeStep()) stored = q.getColumn(0).getInt64();
    }
    // No row counts as 0, which matches an empty or null `was` from a screen that showed no own
    // stock.
    const std::int64_t cur = stored.value_or(0);
    if (cur != was) throw Stale(cur);
    // The SKU has to be known only when its row is first created, so a count already stored can
    // still be changed after the SKU has left the master. This day's ledger or inbound capture
    // vouches for a SKU as well as the master does.
    if (qty > 0 && !stored) {
      SQLite::Statement known(con, "SELECT 1 FROM sku WHERE seller_sku = ?1 "
                                   "UNION ALL SELECT 1 FROM stock_ledger WHERE take_day = ?2 AND seller_sku = ?1 "
                                   "UNION ALL SELECT 1 FROM stock_snap WHERE take_day = ?2 AND seller_sku = ?1 LIMIT 1");
      known.bind(1, sku);
      known.bind(2, day);
      if (!known.executeStep())
        throw core::UserError(fmt::format("{} は商品マスタにありません（SKUを確かめてください）", sku));
    }
    if (qty > 0) {
      SQLite::Statement up(con, "INSERT INTO stock_own (take_day, seller_sku, qty, updated_at) VALUES (?, ?, ?, ?) "
                                "ON CONFLICT (take_day, seller_sku) DO UPDATE SET qty = excluded.qty, "
                                "updated_at = excluded.updated_at");
      up.bind(1, day);
      up.bind(2, sku);
      up.bind(3, qty);
      up.bind(4, core::iso_utc());
      up.exec();
    } else {
      // Zero is kept as the absence of a row, so own_n and orphan_days do not pick up a SKU whose
      // stock was set back to 0.
      SQLite::Statement del(con, "DELETE FROM stock_own WHERE take_day = ? AND seller_sku = ?");
      del.bind(1, day);
      del.bind(2, sku);
      del.exec();
    }
    ingest::_touch(con, day);
    return OwnSet{day, sku, qty};
  }, "set_own");
}

}  // namespace accounting
