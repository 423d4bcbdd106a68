/*
 * Keeps what one sold unit of a SKU costs as dated rows, takes changes to them from requests and
 * cost sheets, and has the profit figures behind them recomputed. Single saves go through save,
 * while grid edits and sheet imports meet in save_rows; both write through _close_and_insert,
 * which ends the open row and adds the next. The writes run inside store::atomic, and recompute
 * follows once they are done. It compares the first profit day with the one read before the
 * writes, so that reading has to come first. The exports are written from overview, and an import
 * compares its rows with the same view to pass on just those that differ. Throughout, an absent
 * shipping_mfn means that no freight has been entered, which is not the same as 0.
 */
#include "app/profit/costs.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "app/core/build_info.hpp"
#include "app/core/csv.hpp"
#include "app/core/errors.hpp"
#include "app/core/json_text.hpp"
#include "app/core/sheet_text.hpp"
#include "app/core/text.hpp"
#include "app/core/money.hpp"
#include "app/core/timez.hpp"
#include "app/core/whole_file.hpp"
#include "app/core/xlsx_read.hpp"
#include "app/profit/channel.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/cost_switch.hpp"
#include "app/profit/period.hpp"
#include "app/profit/sku_lines.hpp"
#include "app/profit/tax_reentry.hpp"
#include "app/store/db.hpp"

namespace profit::costs {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The tables that _close_and_insert will write to. It puts the name into the SQL text, where a
// bound parameter cannot stand, so the name is matched against this list first.
constexpr std::array<std::string_view, 2> TABLES{"cost_profile", "price_history"};
// Columns beside COST_COLS that a dated row may set. Column names go into the SQL text as well, so
// a name found in neither list is refused.
constexpr std::array<std::string_view, 3> OTHER_COLS{"fee_rule_id", "list_price_incl_tax", "discount_rate"};

// Null and text that strips to nothing are empty; 0 and false are not, so a typed 0 stays distinct
// from a cell left blank.
bool empty_value(const json& v) { return v.is_null() || (v.is_string() && core::strip(v.get<std::string>()).empty()); }

// The number a value holds: numbers as they are, text read whole as a decimal number (a sign, an
// exponent; never hexadecimal, "inf" or "nan"); absent for anything else.
std::optional<double> number_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string t = core::strip(v.get<std::string>());
  std::string_view digits = t;
  // from_chars takes a leading minus but no plus, so the plus is taken off here. "+-5" would then
  // pass as -5, which the next check prevents.
  if (digits.substr(0, 1) == "+") digits.remove_prefix(1);
  if (digits.empty() || (digits[0] == '-' && t[0] == '+')) return std::nullopt;
  double d = 0;
  // from_chars stops at the first character it cannot use, so the end has to be the end of the
  // text: "1,200" is absent rather than 1. It would accept "inf" and "nan", hence the finite test.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::string g6(double v) { return fmt::format("{:.6g}", v); }

// The saves take the head that a refusal names for MONEY[i] from CSV_MAP[i], by index alone.
// Checking the order at compile time keeps a refusal from naming the wrong column when one of the
// lists is changed.
constexpr bool heads_follow_money() {
  for (std::size_t i = 0; i < MONEY.size(); ++i)
    if (CSV_MAP[i].col != MONEY[i]) return false;
  return CSV_MAP_NULLABLE[0].col == NULLABLE_MONEY[0];
}
static_assert(heads_follow_money(), "the cost sheet's heads name the money columns in their order");

// A bound or value of a refusal as a seller reads it: whole numbers with thousands separators
// (1,000,000,000 rather than 1e+09), other numbers in six significant digits.
std::string readable(double v) {
  // Fractions and sizes from 1e15 up go to g6; what is left is whole and fits the 64-bit integer
  // used for the digits.
  if (v != std::floor(v) || std::fabs(v) >= 1e15) return g6(v);
  std::string digits = fmt::format("{}", static_cast<std::int64_t>(std::fabs(v)));
  // Commas go in from the right, so the places still to come do not shift: 1234567 has 7 digits,
  // at = 4 gives 1234,567 and at = 1 gives 1,234,567. Stopping above 0 keeps a comma off the front
  // of 123456.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return (v < 0 ? "-" : "") + digits;
}

// Gives a shared null when obj is no object or lacks the key, so lookups can be nested without a
// test at each level. Otherwise the reference points into obj, which has to outlive it.
const json& member(const json& obj, std::string_view key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? null_value : *it;
}

// An empty log function is allowed: the line then goes to standard output.
void log_line(const core::LogFn& log, const std::string& line) {
  if (log) log(line);
  else std::cout << line << '\n';
}

// What a save needs of a sku row: the group to recompute, the pack quantity to compare with, and
// the name by which order lines refer to the SKU.
struct SkuFacts {
  std::int64_t product_id = 0, pack_qty = 1;
  std::string seller_sku;
};

std::optional<SkuFacts> sku_facts(SQLite::Database& con, std::int64_t sku_id) {
  SQLite::Statement q(con, "SELECT product_id, pack_qty, seller_sku FROM sku WHERE sku_id = ?");
  q.bind(1, sku_id);
  if (!q.executeStep()) return std::nullopt;
  return SkuFacts{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getString()};
}

// Ended rows count as well as the open one; the question is whether the SKU has ever had a cost.
bool has_cost_row(SQLite::Database& con, std::int64_t sku_id) {
  SQLite::Statement q(con, "SELECT 1 FROM cost_profile WHERE sku_id = ? LIMIT 1");
  q.bind(1, sku_id);
  return q.executeStep();
}

// Whether the SKU has a cost row in force on `day` or before it: a cost from a day before all
// its rows is its first cost as much as one of a SKU without rows.
bool cost_row_by(SQLite::Database& con, std::int64_t sku_id, const std::string& day) {
  // Days are stored as YYYY-MM-DD text, so comparing them as text in SQL puts them in calendar
  // order.
  SQLite::Statement q(con, "SELECT 1 FROM cost_profile WHERE sku_id = ? AND valid_from <= ? LIMIT 1");
  q.bind(1, sku_id);
  q.bind(2, day);
  return q.executeStep();
}

// The SKU's first order day (any status), empty when it never sold.
std::string sku_first_order(SQLite::Database& con, std::int64_t sku_id) {
  // MIN over no lines still gives one row, holding NULL, which COALESCE turns into empty text.
  // That is why the result of the step is not tested.
  SQLite::Statement q(con, "SELECT COALESCE(MIN(o.biz_date), '') FROM order_line o JOIN sku s "
                           "ON s.seller_sku = o.seller_sku WHERE s.sku_id = ?");
  q.bind(1, sku_id);
  q.executeStep();
  return q.getColumn(0).getString();
}

// A cost row's six cost columns (money columns NULL read as 0) and its start.
struct CostRowNow {
  std::string valid_from;
  // In the order of COST_COLS: the five money columns, then shipping_mfn at index 5, the one that
  // can stay absent.
  std::array<std::optional<double>, 6> v;
};

// The id breaks ties, so when two rows start on the same day the one with the higher id counts as
// the latest.
constexpr std::string_view LATEST = "ORDER BY valid_from DESC, id DESC LIMIT 1";

// Takes the row with the latest start even if it has ended, unlike effective_cost, which wants an
// open one. save_rows compares against this row.
std::optional<CostRowNow> latest_cost(SQLite::Database& con, std::int64_t sku_id) {
  SQLite::Statement q(con, fmt::format("SELECT valid_from, cogs_incl_tax, shipping, inbound_shipping, storage, "
                                       "outsourcing, shipping_mfn FROM cost_profile WHERE sku_id = ? {}",
                                       LATEST));
  q.bind(1, sku_id);
  if (!q.executeStep()) return std::nullopt;
  CostRowNow r;
  r.valid_from = q.getColumn(0).getString();
  // Index 5 is shipping_mfn. Its NULL stays absent here, because freight not entered yet must not
  // turn into freight of 0.
  for (int i = 0; i < 6; ++i) {
    if (!q.getColumn(i + 1).isNull()) r.v[i] = q.getColumn(i + 1).getDouble();
    else if (i < 5) r.v[i] = 0.0;
  }
  return r;
}

// The six cost columns of the SKU's effective row (money columns NULL read as 0), or nothing
// when the SKU has no open row.
std::optional<std::array<std::optional<double>, 6>> effective_cost(SQLite::Database& con, std::int64_t sku_id) {
  // A row is open while valid_to is NULL or empty text; COALESCE covers both forms.
  SQLite::Statement q(con, fmt::format("SELECT cogs_incl_tax, shipping, inbound_shipping, storage, outsourcing, "
                                       "shipping_mfn FROM cost_profile WHERE sku_id = ? AND "
                                       "COALESCE(valid_to, '') = '' {}",
                                       LATEST));
  q.bind(1, sku_id);
  if (!q.executeStep()) return std::nullopt;
  std::array<std::optional<double>, 6> v;
  for (int i = 0; i < 6; ++i) {
    if (!q.getColumn(i).isNull()) v[i] = q.getColumn(i).getDouble();
    else if (i < 5) v[i] = 0.0;
  }
  return v;
}

std::string first_order_day(SQLite::Database& con) {
  SQLite::Statement q(con, "SELECT COALESCE(MIN(biz_date), '') FROM order_line");
  q.executeStep();
  return q.getColumn(0).getString();
}

// The note on first costs that a save moved back to their SKU's first order.
std::string first_cost_note(std::int64_t n) {
  return fmt::format("（初めて原価を入れた {}件は、最初の注文の日から効かせました）", n);
}

std::string local_today() { return core::format_date(core::local_today()); }

// The days whose profit figures a move of the first profit day from `was` to `now` (either absent:
// none) shows or hides in every group: those of advertising or promotion costs without sales
// among them, which have no SKU to lack a cost. Absent when the day did not move or nothing was
// computed before it.
std::optional<std::pair<std::string, std::string>> profit_day_moved(SQLite::Database& con,
                                                                    const std::optional<std::string>& was,
                                                                    const std::optional<std::string>& now) {
  // Two absent days compare equal too, so having no cost before and after also counts as not
  // moved.
  if (was == now) return std::nullopt;
  std::string first;
  // With a day on both sides, only the days between them change. With one side absent, all figures
  // before the other day do, so the range begins at the first computed day.
  if (was && now) {
    first = std::min(*was, *now);
  } else {
    SQLite::Statement q(con, "SELECT MIN(biz_date) FROM daily_metric WHERE source = 'computed'");
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    first = q.getColumn(0).getString();
  }
  // The later day had profit figures under both starts, so it is left out. A move from 2026-05-01
  // to 2026-04-10 gives 2026-04-10 through 2026-04-30.
  const std::string upto = was && now ? std::max(*was, *now) : was ? *was : *now;  // first day not moved
  const std::string last = period::add_days(upto, -1);
  // This happens when one side is absent and the other lies on or before the first computed day:
  // no computed day comes before it.
  if (first > last) return std::nullopt;
  return std::make_pair(first, last);
}

// Recomputes the groups of the SKUs whose costs or pack quantity changed from `from` on, only over
// the days from then on on which those SKUs sold: a unit cost enters no other product-day. When
// the first profit day moved from `start_before`, every group over the days it moved across as
// well. Logs what it recomputes before it starts; nothing when they have not sold since.
ComputeResult recompute(SQLite::Database& con, const std::string& from, const std::set<std::int64_t>& products,
                        const std::set<std::string>& skus, const core::LogFn& log,
                        const std::optional<std::string>& start_before) {
  ComputeResult moved;
  // Read again after the writes. A caller that changes cost rows has to read start_before ahead of
  // them, or both readings agree and the move goes unnoticed.
  const std::optional<std::string> start_now = cost_start(con);
  if (const auto days = profit_day_moved(con, start_before, start_now)) {
    log_line(log, fmt::format("  粗利・利益を出す最初の日が {} になったので、全グループの {}〜{} を計算し直します",
                              start_now ? *start_now : std::string("（なし）"), days->first, days->second));
    moved = compute_range(con, days->first, days->second, log);
  }
  std::string first, last;
  {
    // The SKU names travel as one JSON array in a single parameter, which json_each opens into
    // rows, so a long list does not run into SQLite's limit on bound parameters.
    SQLite::Statement q(con, "SELECT MIN(biz_date), MAX(biz_date) FROM order_line "
                             "WHERE seller_sku IN (SELECT value FROM json_each(?)) AND biz_date >= ?");
    q.bind(1, json(skus).dump());
    q.bind(2, from);
    if (q.executeStep() && !q.getColumn(0).isNull()) {
      first = q.getColumn(0).getString();
      last = q.getColumn(1).getString();
    }
  }
  // MIN was NULL: none of these SKUs has an order line from that day on. The days of a moved first
  // profit day, if there were some, are already done and their counts are returned.
  if (first.empty()) {
    log_line(log, fmt::format("  原価を変えたSKU {}件は {} から売れていないので、計算し直すものはありません",
                              skus.size(), from));
    return moved;
  }
  log_line(log, fmt::format("  原価を変えたSKU {}件が売れた {}〜{} を計算し直します（{}グループ）", skus.size(), first,
                            last, products.size()));
  // One span covers all the changed SKUs, from their first sale to their last, and the product
  // list narrows the run to their groups.
  ComputeResult r = compute_range(con, first, last, log, std::vector<std::int64_t>(products.begin(), products.end()));
  r.written += moved.written;
  r.dropped += moved.dropped;
  return r;
}

std::int64_t whole_number(const json& v, const std::string& refusal) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Number texts and floating-point numbers pass when they are whole: "12" and 12.0 give 12, while
  // 12.5 is refused with the caller's text. The bound of 9e15 lies just under 2^53, up to which a
  // double holds whole numbers exactly.
  if (const auto d = number_of(v); d && std::floor(*d) == *d && std::fabs(*d) < 9e15)
    return static_cast<std::int64_t>(*d);
  throw core::UserError(refusal);
}

// Shared by save_rows and set_pack_qty, so both ways of setting a pack quantity refuse with the
// same words.
constexpr std::string_view PACK_REFUSAL = "入数は1〜1000の整数で入れてください";
constexpr std::string_view COUNT_REFUSAL = "古い値段の在庫の数は0以上で入れてください";

}  // namespace

// Returns the day trimmed once its shape and the calendar both hold: 2026-8-16 fails on shape, and
// parse_date decides whether a well-shaped day exists. The fixed width matters because days are
// compared as text, in SQL and in std::min. A value that is not text is refused as empty.
std::string check_day(const json& value) {
  const std::string t = value.is_string() ? core::strip(value.get<std::string>()) : std::string();
  const bool shape = t.size() == 10 && t[4] == '-' && t[7] == '-' &&
                     std::all_of(t.begin(), t.end(), [i = 0](char c) mutable {
                       const int at = i++;
                       return at == 4 || at == 7 || (c >= '0' && c <= '9');
                     });
  if (!shape)
    throw core::UserError(fmt::format("日付は 2026-08-16 の形で指定してください: {}", t.empty() ? "(空)" : t));
  if (!core::parse_date(t)) throw core::UserError(fmt::format("その日はありません: {}", t));
  return t;
}

// An empty value is 0, which is how clearing a money cell removes that cost. The bounds themselves
// are allowed. The refusal shows name, so callers pass the head that the seller sees.
double num(const json& value, std::string_view name, double low, double high) {
  if (empty_value(value)) return 0;
  const auto d = number_of(value);
  if (!d || value.is_boolean()) throw core::UserError(fmt::format("{} は数字で入れてください", name));
  if (*d < low || *d > high)
    throw core::UserError(
        fmt::format("{} は {}〜{} の範囲で入れてください（いま {}）", name, readable(low), readable(high), readable(*d)));
  return *d;
}

// Compares values as a form may send them: null equals blank text, and "120" equals 120.0 within
// 1e-9. Empty does not equal 0, which keeps an unentered shipping_mfn apart from a free one.
bool _same(const json& a, const json& b) {
  const bool ea = empty_value(a), eb = empty_value(b);
  if (ea || eb) return ea && eb;
  const auto na = number_of(a), nb = number_of(b);
  if (na && nb) return std::fabs(*na - *nb) <= 1e-9;
  return a == b;
}

// EXISTS gives 1 or 0 for each SKU, so the sum is the number of SKUs with an open cost row.
// Without SKUs the sum is NULL, hence the COALESCE to 0.
Counts cost_counts(SQLite::Database& con) {
  SQLite::Statement q(con, fmt::format("SELECT COUNT(*), COALESCE(SUM(EXISTS (SELECT 1 FROM cost_profile c "
                                       "WHERE c.sku_id = s.sku_id AND COALESCE(c.valid_to, '') = '')), 0) "
                                       "FROM sku s WHERE {}",
                                       SKU_IN_GROUPS));
  q.executeStep();
  // The query yields the total first and the ready count second; Counts takes them the other way
  // round.
  return Counts{q.getColumn(1).getInt64(), q.getColumn(0).getInt64()};
}

// Counts the SKUs with a line not cancelled in the last `days` days that are in a system group or
// have no sku row. UNION drops duplicates, so a name found both ways counts once.
std::int64_t ungrouped_sold(SQLite::Database& con, int days) {
  const std::string today = core::to_biz_date(core::now_utc());
  // Today is one of the days: with days = 30 the range goes back 29 days and includes both ends.
  const auto from = core::format_date(std::chrono::sys_days(*core::parse_date(today)) - std::chrono::days(days - 1));
  // The SKUs that could count are few: those of the system groups (a `sku` row always has a
  // group) and those without a `sku` row, which the kept totals of the SKUs without one list
  // with the latest day of their counted lines (never earlier than the lines' own). Each is then
  // looked up in the SKU index that holds the day and the status, instead of reading the SKUs of
  // every line of the period.
  SQLite::Statement q(con,
                      "SELECT COUNT(*) FROM (SELECT s.seller_sku FROM product p JOIN sku s ON s.product_id = p.product_id "
                      "WHERE p.status = 'system' "
                      "UNION SELECT seller_sku FROM unmapped_line_total WHERE counted = 1 AND last >= ?1) d "
                      "WHERE EXISTS (SELECT 1 FROM order_line o WHERE o.seller_sku = d.seller_sku "
                      "AND o.biz_date BETWEEN ?1 AND ?2 AND COALESCE(o.order_status, '') <> 'Cancelled')");
  // The parameters are numbered because the first day is used in two places of the query and bound
  // once.
  q.bind(1, from);
  q.bind(2, today);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// A failing query, for instance on a database without the tax_change table, counts as 0, so
// overview still gives its answer. DISTINCT counts a SKU with several open changes once.
std::int64_t _tax_open(SQLite::Database& con) {
  try {
    SQLite::Statement q(con, fmt::format("SELECT COUNT(DISTINCT t.sku_id) FROM tax_change t JOIN sku s ON "
                                         "s.sku_id = t.sku_id WHERE t.status = 'open' AND {}",
                                         SKU_IN_GROUPS));
    q.executeStep();
    return q.getColumn(0).getInt64();
  } catch (const std::exception&) {
    return 0;
  }
}

// Counts back from the current UTC day, not from the business date that ungrouped_sold uses.
std::string sold_since() {
  using namespace std::chrono;
  return core::format_date(year_month_day(floor<days>(core::now_utc()) - days(FEE_LOOKBACK)));
}

// One entry per SKU and day with price and quantity summed, so that overview can divide them into
// the day's unit price. A SKU without a sku row stays in, with an empty ASIN.
std::vector<SoldDay> sold_days(SQLite::Database& con) {
  SQLite::Statement s(con,
                      "SELECT o.seller_sku, o.biz_date, SUM(o.item_price), SUM(o.quantity), COALESCE(k.asin, '') "
                      "FROM order_line o LEFT JOIN sku k ON k.seller_sku = o.seller_sku "
                      "WHERE o.biz_date >= ? AND COALESCE(o.order_status, '') <> 'Cancelled' "
                      "GROUP BY o.seller_sku, o.biz_date");
  s.bind(1, sold_since());
  std::vector<SoldDay> out;
  while (s.executeStep())
    out.push_back(SoldDay{s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getDouble(),
                          s.getColumn(3).getDouble(), s.getColumn(4).getString()});
  return out;
}

// A caller that has already read the line facts or the sold days can pass them in; for a null
// pointer the method reads them itself. The SKUs come out by group order, then by name, and the
// totals beside them are counted on the way or read at the end.
ojson overview(SQLite::Database& con, const LineFacts* given, const std::vector<SoldDay>* sold) {
  // Holds the facts when they are read here. It lives at method level because the reference made
  // from it is used down in the SKU loop.
  std::optional<LineFacts> read;
  if (!given) given = &read.emplace(line_facts(con));
  const LineFacts& facts = *given;
  // The SKUs with their effective cost and price rows.
  SQLite::Statement q(
      con, fmt::format(
               "SELECT s.sku_id, s.seller_sku, s.pack_qty, s.product_id, COALESCE(s.asin, ''), p.display_name, "
               "p.status, COALESCE(ci.item_name, ''), COALESCE(ci.image_url, ''), c.valid_from, c.cogs_incl_tax, "
               "c.shipping, c.shipping_mfn, c.inbound_shipping, c.storage, c.outsourcing, c.fee_rule_id, "
               "ph.valid_from, ph.list_price_incl_tax, ph.discount_rate, "
               "(SELECT COUNT(*) FROM cost_profile n WHERE n.sku_id = s.sku_id) "
               "FROM sku s JOIN product p ON p.product_id = s.product_id "
               "LEFT JOIN catalog_item ci ON ci.asin = s.asin "
               "LEFT JOIN cost_profile c ON c.id = (SELECT id FROM cost_profile WHERE sku_id = s.sku_id AND "
               "COALESCE(valid_to, '') = '' {0}) "
               "LEFT JOIN price_history ph ON ph.id = (SELECT id FROM price_history WHERE sku_id = s.sku_id AND "
               "COALESCE(valid_to, '') = '' {0}) "
               "WHERE {1} ORDER BY p.sort_order, s.seller_sku",
               LATEST, SKU_IN_GROUPS));

  // First usable fee observation per (ASIN, price).
  std::map<std::pair<std::string, std::int64_t>, std::string> first_seen;
  {
    SQLite::Statement s(con, "SELECT asin, price, MIN(observed_on) FROM fee_estimate_cache WHERE status = 'ok' AND "
                             "fba_fee IS NOT NULL GROUP BY asin, price");
    while (s.executeStep())
      first_seen[{s.getColumn(0).getString(), s.getColumn(1).getInt64()}] = s.getColumn(2).getString();
  }
  // Sold pairs of the last FEE_LOOKBACK days: SKU -> every pair fee-covered in time.
  std::optional<std::vector<SoldDay>> sold_read;
  if (!sold) sold = &sold_read.emplace(sold_days(con));
  std::map<std::string, bool> sold_ok;
  {
    using namespace std::chrono;
    for (const SoldDay& d : *sold) {
      // A day with no net quantity has no unit price. It neither vouches for the SKU nor counts
      // against it.
      if (d.qty <= 0) continue;
      // Fees are kept by whole price, so the day's average is rounded before the lookup: 5,960 for
      // 3 units is 1,986.67 and is looked up as 1,987.
      const double price = core::round_half_up(d.price / d.qty);
      if (price <= 0) continue;
      bool ok = false;
      auto it = first_seen.find({d.asin, static_cast<std::int64_t>(price)});
      if (it != first_seen.end()) {
        const auto day = core::parse_date(d.day);
        // A fee first observed up to 30 days after the sale still covers it, and so does an
        // earlier one, however old. A sale on 2026-06-01 is covered by an observation up to
        // 2026-07-01.
        ok = day && it->second <= core::format_date(year_month_day(sys_days(*day) + days(30)));
      }
      // The first answer for a SKU is stored and later ones are joined to it with "and", so a
      // single sold price without a timely fee makes the whole SKU false.
      auto [pos, fresh] = sold_ok.emplace(d.sku, ok);
      if (!fresh) pos->second = pos->second && ok;
    }
  }
  // Waiting switches, and the latest switch decided within 30 days.
  std::map<std::int64_t, cost_switch::Switch> waits;
  for (auto& w : cost_switch::waiting(con)) waits.emplace(w.sku_id, w);
  std::map<std::int64_t, ojson> switched;
  {
    using namespace std::chrono;
    SQLite::Statement s(con, "SELECT sku_id, switch_day, blend, cogs_incl_tax FROM cost_switch WHERE status = "
                             "'done' AND closed_at >= ? ORDER BY closed_at, id");
    s.bind(1, core::iso_utc(core::now_utc() - days(30)));
    while (s.executeStep()) {
      ojson j{{"day", s.getColumn(1).isNull() ? "" : s.getColumn(1).getString()}, {"blend", nullptr},
              {"cogs", s.getColumn(3).getDouble()}};
      if (!s.getColumn(2).isNull()) j["blend"] = s.getColumn(2).getDouble();
      // The rows arrive in order of closing, so each one replaces an earlier one of the same SKU
      // and the latest remains.
      switched[s.getColumn(0).getInt64()] = j;
    }
  }

  auto opt_num = [&](int col) -> ojson {
    return q.getColumn(col).isNull() ? ojson(nullptr) : ojson(q.getColumn(col).getDouble());
  };
  ojson skus = ojson::array();
  std::int64_t n_self = 0, n_mfn = 0, n_ship = 0;
  // The subqueries pick one open cost row and one open price row by id, so a SKU cannot appear
  // twice through them. Columns are read by position: the SELECT and the numbers below have to
  // change together.
  while (q.executeStep()) {
    const std::int64_t sku_id = q.getColumn(0).getInt64();
    const std::string seller_sku = q.getColumn(1).getString();
    // Column 9 is the start of the joined cost row. NULL there marks a SKU without an open cost.
    const bool ready = !q.getColumn(9).isNull();
    ojson e;
    e["sku_id"] = sku_id;
    e["seller_sku"] = seller_sku;
    e["pack_qty"] = q.getColumn(2).getInt64();
    e["product_id"] = q.getColumn(3).getInt64();
    e["asin"] = q.getColumn(4).getString();
    e["group_name"] = q.getColumn(5).getString();
    e["status"] = q.getColumn(6).getString();
    e["item_name"] = q.getColumn(7).getString();
    e["image_url"] = q.getColumn(8).getString();
    e["cost_from"] = ready ? q.getColumn(9).getString() : "";
    // These names follow columns 10 to 15 of the SELECT, where shipping_mfn is third, not last as
    // in latest_cost.
    const char* cols[] = {"cogs_incl_tax", "shipping", "shipping_mfn", "inbound_shipping", "storage", "outsourcing"};
    for (int i = 0; i < 6; ++i) e[cols[i]] = opt_num(10 + i);
    e["fee_rule_id"] = q.getColumn(16).isNull() ? ojson(nullptr) : ojson(q.getColumn(16).getInt64());
    e["price_from"] = q.getColumn(17).isNull() ? "" : q.getColumn(17).getString();
    e["list_price_incl_tax"] = opt_num(18);
    e["discount_rate"] = opt_num(19);
    e["cost_n"] = q.getColumn(20).getInt64();
    e["ready"] = ready;
    // Self-shipped (an unknown channel is costed as self-shipped, so it needs the freight too).
    const auto lines = facts.find(seller_sku);
    const bool self_ship = lines != facts.end() && lines->second.self;
    const bool need_mfn = self_ship && q.getColumn(12).isNull();
    auto sold = sold_ok.find(seller_sku);
    const bool fee_ok = sold != sold_ok.end() && sold->second;
    const bool ship_empty = q.getColumn(11).isNull() || q.getColumn(11).getDouble() == 0;
    // Asks for a shipping cost when the SKU sold in the period, at least one of its sold prices
    // lacks a timely fee, and no shipping cost is entered; 0 counts as not entered here. A SKU
    // missing from sold_ok had no usable sale and is not asked for one.
    const bool need_ship = sold != sold_ok.end() && !fee_ok && ship_empty;
    e["self_ship"] = self_ship;
    e["need_mfn"] = need_mfn;
    e["fee_api_ok"] = fee_ok;
    e["need_ship"] = need_ship;
    n_self += self_ship;
    n_mfn += need_mfn;
    n_ship += need_ship;
    if (auto w = waits.find(sku_id); w != waits.end()) {
      const auto& s = w->second;
      // "left" is what remains of the stock at the old price, FBA plus own minus sold, and stops
      // at 0: with fba 10, own 2 and sold 15 it shows 0, not -3. An absent fba counts as 0 there
      // but is passed on as null.
      e["switch"] = ojson{{"id", s.id},
                          {"cogs", s.cogs},
                          {"old", s.old},
                          {"fba", s.fba ? ojson(*s.fba) : ojson(nullptr)},
                          {"own", s.own},
                          {"sold", s.sold},
                          {"eta", s.eta},
                          {"base_at", s.base_at},
                          {"left", std::max<std::int64_t>(0, s.fba.value_or(0) + s.own - s.sold)}};
    } else {
      e["switch"] = nullptr;
    }
    auto sw = switched.find(sku_id);
    e["switched"] = sw == switched.end() ? ojson(nullptr) : sw->second;
    skus.push_back(std::move(e));
  }
  std::int64_t fee_api = 0;
  {
    SQLite::Statement s(con, "SELECT COUNT(*) FROM fee_estimate_cache WHERE status = 'ok'");
    s.executeStep();
    fee_api = s.getColumn(0).getInt64();
  }
  const Counts c = cost_counts(con);
  return ojson{{"skus", std::move(skus)}, {"ready", c.ready},     {"total", c.total},   {"self_ship", n_self},
               {"need_mfn", n_mfn},       {"fee_api", fee_api},   {"need_ship", n_ship}, {"tax_open", _tax_open(con)}};
}

// Makes a new row hold from `day` on. The open row gets `day` as its valid_to, so that column
// names the first day on which a row no longer holds. Closing and inserting are separate
// statements without a transaction of their own: the caller has to supply one, or a failure in
// between leaves the SKU without an open row. Unknown tables and columns are programming errors,
// hence logic_error and not a refusal.
void _close_and_insert(SQLite::Database& con, std::string_view table, std::int64_t sku_id, const std::string& day,
                       const std::vector<Col>& values, const std::string& source, const std::string& evidence) {
  const auto t = std::find(TABLES.begin(), TABLES.end(), table);
  if (t == TABLES.end()) throw std::logic_error("dated change of an unknown table");
  std::string names, marks;
  for (const Col& c : values) {
    const bool known = std::find(COST_COLS.begin(), COST_COLS.end(), c.name) != COST_COLS.end() ||
                       std::find(OTHER_COLS.begin(), OTHER_COLS.end(), c.name) != OTHER_COLS.end();
    if (!known) throw std::logic_error("dated change of an unknown column");
    names += fmt::format(", {}", c.name);
    marks += ", ?";
  }
  const std::string tbl(*t);
  // A row before all of the SKU's rows, while they start after its first order, fills the days
  // the history lacks and ends where the first row starts: no row is rewritten.
  std::optional<std::string> ends;
  {
    SQLite::Statement q(con, fmt::format("SELECT MIN(valid_from), MAX(valid_from) FROM {} WHERE sku_id = ?", tbl));
    q.bind(1, sku_id);
    q.executeStep();
    const std::string earliest = q.getColumn(0).isNull() ? "" : q.getColumn(0).getString();
    const std::string latest = q.getColumn(1).isNull() ? "" : q.getColumn(1).getString();
    if (!earliest.empty() && day < earliest) {
      const std::string sold = sku_first_order(con, sku_id);
      // With a first sale on 2026-03-01 and a first row from 2026-05-01, a row from 2026-03-01 is
      // added that ends on 2026-05-01. When no sale comes before the first row, ends stays absent
      // and the next check refuses the day.
      if (!sold.empty() && sold < earliest) ends = earliest;
    }
    if (!ends && !latest.empty() && latest > day)
      throw core::UserError(fmt::format("すでに {} からの登録があります。それより前の日には設定できません"
                                        "（過去を書き換えないための決まりです）",
                                        latest));
    if (ends) {
      // nothing to close: the new row ends where the SKU's first row starts
    } else if (latest == day) {
      // A row with the same start is replaced. Closing it would leave a row that starts and ends
      // on one day. The row before it, when this method closed it, already ends on this day and
      // needs no change.
      SQLite::Statement del(con, fmt::format("DELETE FROM {} WHERE sku_id = ? AND valid_from = ?", tbl));
      del.bind(1, sku_id);
      del.bind(2, day);
      del.exec();
    } else {
      // For a SKU without rows this updates nothing, and the insert below becomes its first row.
      SQLite::Statement close(
          con, fmt::format("UPDATE {} SET valid_to = ? WHERE sku_id = ? AND COALESCE(valid_to, '') = ''", tbl));
      close.bind(1, day);
      close.bind(2, sku_id);
      close.exec();
    }
  }
  SQLite::Statement ins(con, fmt::format("INSERT INTO {} (sku_id, valid_from, valid_to, source, confidence, "
                                         "evidence, created_at{}) VALUES (?, ?, ?, ?, 'exact', ?, ?{})",
                                         tbl, names, marks));
  ins.bind(1, sku_id);
  ins.bind(2, day);
  // Binding an index without a value stores NULL, so the new row is the open one unless it only
  // fills the days before the first.
  if (ends) ins.bind(3, *ends);
  else ins.bind(3);
  ins.bind(4, source);
  if (evidence.empty()) ins.bind(5);
  else ins.bind(5, evidence);
  ins.bind(6, core::iso_utc());
  // Parameters 1 to 6 are the fixed columns; confidence is a literal and takes none. The extra
  // values start at 7, in the order in which names and marks were built.
  int at = 7;
  for (const Col& c : values) {
    // A column value travels as a double, so the rule id is turned back into an integer before it
    // is stored. An absent value becomes NULL.
    if (!c.value) ins.bind(at);
    else if (c.name == "fee_rule_id") ins.bind(at, static_cast<std::int64_t>(*c.value));
    else ins.bind(at, *c.value);
    ++at;
  }
  ins.exec();
}

// The lowest rule id serves as the default. It is absent when there are no rules, and fee_rule_id
// is then stored as NULL.
std::optional<std::int64_t> default_rule_id(SQLite::Database& con) {
  SQLite::Statement q(con, "SELECT MIN(rule_id) FROM referral_fee_rule");
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getInt64();
}

// Carries on the rule of the SKU's latest cost row while that rule still exists. A NULL or deleted
// rule gives dflt; older rows are not searched for one that would do.
std::optional<std::int64_t> _rule_for(SQLite::Database& con, std::int64_t sku_id, std::optional<std::int64_t> dflt) {
  SQLite::Statement q(con, fmt::format("SELECT c.fee_rule_id FROM cost_profile c WHERE c.sku_id = ? AND EXISTS "
                                       "(SELECT 1 FROM referral_fee_rule r WHERE r.rule_id = c.fee_rule_id) "
                                       "AND c.id = (SELECT id FROM cost_profile WHERE sku_id = c.sku_id {})",
                                       LATEST));
  q.bind(1, sku_id);
  if (q.executeStep()) return q.getColumn(0).getInt64();
  return dflt;
}

// Zero is refused for a first cost only: a SKU that already has one may be changed to 0. With a
// day, just the rows that start on or before it count as an earlier cost; with an empty day, a row
// of whatever date does.
void check_first_cost(SQLite::Database& con, std::int64_t sku_id, double cost, const std::string& day) {
  if (cost != 0 || (day.empty() ? has_cost_row(con, sku_id) : cost_row_by(con, sku_id, day))) return;
  const auto f = sku_facts(con, sku_id);
  throw core::UserError(fmt::format("原価を入れてください（{}）。空のままだと、粗利が売上と同じ額になってしまいます",
                                    f ? f->seller_sku : std::to_string(sku_id)));
}

// Starts a first cost at the SKU's first order, so that the sales before the chosen day get a cost
// too. With day 2026-08-16 and a first order on 2026-06-02 the result is 2026-06-02. It never
// moves a day forward, and leaves it as it is when the SKU has no orders or has a row in force by
// then. If rows exist but start later, _close_and_insert ends the new row where they begin.
std::string first_from(SQLite::Database& con, std::int64_t sku_id, const std::string& day) {
  if (cost_row_by(con, sku_id, day)) return day;
  const std::string sold = sku_first_order(con, sku_id);
  return sold.empty() ? day : std::min(day, sold);
}

// An order dated after the local day extends the end. Without orders the empty text sorts before
// every date, so today is the result.
std::string recompute_end(SQLite::Database& con) {
  SQLite::Statement q(con, "SELECT COALESCE(MAX(biz_date), '') FROM order_line");
  q.executeStep();
  return std::max(local_today(), q.getColumn(0).getString());
}

// Gives several SKUs the same costs from one day, and a price row if a price was sent. The request
// is read and checked before the first write; checks that need the database, such as a first cost
// of 0, throw inside the store::atomic call.
ojson save(SQLite::Database& con, const json& body, const core::LogFn& log) {
  std::vector<std::int64_t> ids;
  for (const json& v : member(body, "sku_ids").is_array() ? member(body, "sku_ids") : json::array()) {
    if (empty_value(v)) continue;
    ids.push_back(whole_number(v, "SKUが選ばれていません"));
  }
  if (ids.empty()) throw core::UserError("SKUが選ばれていません");
  const std::string day = check_day(member(body, "valid_from"));
  // A money column the request leaves out keeps each SKU's value in force (0 for a SKU without
  // a cost): a form that shows some columns only must not wipe the others.
  std::array<std::optional<double>, 5> given{};
  for (std::size_t i = 0; i < MONEY.size(); ++i)
    if (body.is_object() && body.contains(std::string(MONEY[i]))) given[i] = num(member(body, MONEY[i]), CSV_MAP[i].head);
  // A price row is written only when a list price was sent: a discount rate on its own is not
  // read, and an empty rate counts as 0.
  std::optional<std::pair<double, double>> price;
  if (!empty_value(member(body, "list_price_incl_tax")))
    price = {num(member(body, "list_price_incl_tax"), "売価"), num(member(body, "discount_rate"), "割引率", 0, 1)};

  std::set<std::int64_t> products;
  std::set<std::string> skus;
  std::string from = day;
  std::int64_t first_n = 0;
  const auto start_before = cost_start(con);
  store::atomic(con, [&] {
    const auto dflt = default_rule_id(con);
    for (std::int64_t id : ids) {
      const auto f = sku_facts(con, id);
      if (!f) throw core::UserError(fmt::format("SKUが見つかりません（sku_id={}）", id));
      products.insert(f->product_id);
      skus.insert(f->seller_sku);
      // a first cost reaches back to the SKU's first order, as in the grid
      const std::string cost_day = first_from(con, id, day);
      if (cost_day < day) ++first_n;
      // SKUs with a first cost may start earlier than the day asked for, so the recompute begins
      // at the earliest start of them all.
      from = std::min(from, cost_day);
      // The single save asks for no freight per self-shipped parcel: the one in force is kept.
      const auto now = effective_cost(con, id);
      std::array<double, 5> money{};
      // Takes the sent value, else the one in the open row, else 0. A column sent blank counts as
      // sent, since num has already made it 0. The open row is read ahead of _close_and_insert,
      // which ends or deletes it.
      for (std::size_t i = 0; i < MONEY.size(); ++i) money[i] = given[i] ? *given[i] : now ? now->at(i).value_or(0) : 0;
      check_first_cost(con, id, money[0], cost_day);
      const auto rule = _rule_for(con, id, dflt);
      std::vector<Col> cols;
      for (std::size_t i = 0; i < MONEY.size(); ++i) cols.push_back({MONEY[i], money[i]});
      cols.push_back({"shipping_mfn", now ? now->at(5) : std::nullopt});
      cols.push_back({"fee_rule_id", rule ? std::optional<double>(static_cast<double>(*rule)) : std::nullopt});
      _close_and_insert(con, "cost_profile", id, cost_day, cols);
      // The price starts on the day asked for, not on cost_day: reaching back to the first order
      // is for first costs alone.
      if (price)
        _close_and_insert(con, "price_history", id, day,
                          {{"list_price_incl_tax", price->first}, {"discount_rate", price->second}});
    }
  });
  // Runs once after all SKUs are written, over their groups together, so a group with several
  // changed SKUs is not recomputed for each of them.
  const ComputeResult r = recompute(con, from, products, skus, log, start_before);
  std::string msg = fmt::format("{}件のSKUに {} から適用しました", ids.size(), day);
  if (first_n > 0) msg += first_cost_note(first_n);
  return ojson{{"saved", ids.size()},
               {"from", day},
               {"recomputed", r.written + r.dropped},
               {"first_n", first_n},
               {"message", msg}};
}

// Saves many rows in one store::atomic call, so each check throws from inside it. The numbered
// steps depend on their order: stored values are read before the write that ends or deletes their
// row. sw holds the seller's choice between changing on a day and waiting until the old stock has
// sold, tax the rates of a tax re-entry; either may be null.
ojson save_rows(SQLite::Database& con, const json& rows, const core::LogFn& log, const json* sw, const json* tax) {
  if (!rows.is_array() || rows.empty()) throw core::UserError("変更がありません");
  // Anything other than the text "fifo", a missing sw included, means that changed costs apply
  // from their day.
  const bool fifo = sw && member(*sw, "how").is_string() && member(*sw, "how").get<std::string>() == "fifo";
  const bool with_tax = tax && tax->is_object();
  const auto dflt = default_rule_id(con);
  std::set<std::int64_t> products;
  std::set<std::string> skus;
  // The earliest start among the cost rows written. It stays absent when waiting switches carry
  // all the changes and no row was touched.
  std::optional<std::string> earliest;
  std::int64_t first_n = 0, cancels = 0, kept = 0, packs = 0;
  std::vector<std::int64_t> registered_skus;
  const auto start_before = cost_start(con);

  store::atomic(con, [&] {
    for (const json& row : rows) {
      // 1. the SKU
      const std::int64_t sku_id = whole_number(member(row, "sku_id"), "SKUが見つかりません（sku_id=?）");
      const auto f = sku_facts(con, sku_id);
      if (!f) throw core::UserError(fmt::format("SKUが見つかりません（sku_id={}）", sku_id));
      products.insert(f->product_id);
      skus.insert(f->seller_sku);
      // 2. the day, reaching back to the first order for a first cost
      const std::string asked = check_day(member(row, "valid_from"));
      const std::string day = first_from(con, sku_id, asked);
      if (day < asked) ++first_n;
      // a cost for the days before all of the SKU's rows changes none of them
      const bool before_rows = !cost_row_by(con, sku_id, day);
      // 3. new values
      std::array<std::optional<double>, 6> v;
      // Unlike in save, a money column missing from the row becomes 0 here. Callers have to send
      // all five, or send base so that step 4 can restore the untouched ones.
      for (std::size_t i = 0; i < MONEY.size(); ++i) v[i] = num(member(row, MONEY[i]), CSV_MAP[i].head);
      if (!empty_value(member(row, "shipping_mfn"))) v[5] = num(member(row, "shipping_mfn"), CSV_MAP_NULLABLE[0].head);
      // 4. columns the seller left as loaded keep what is stored now
      const auto current = latest_cost(con, sku_id);
      // base holds the values the page loaded. A cell that still equals it was not edited, so the
      // stored value wins, even if another save changed it meanwhile: with 500 in both base and
      // row and 550 stored now, 550 stays.
      const json& base = member(row, "base");
      if (current && base.is_object()) {
        for (std::size_t i = 0; i < COST_COLS.size(); ++i) {
          auto b = base.find(std::string(COST_COLS[i]));
          if (b != base.end() && _same(member(row, COST_COLS[i]), *b)) v[i] = current->v[i];
        }
      }
      // 5. fee rule (before a same-day change deletes the row it is read from), first cost
      const auto rule = _rule_for(con, sku_id, dflt);
      // Runs after the stored values are put back, so an untouched cost is judged by what is
      // stored and not by what the page sent.
      check_first_cost(con, sku_id, v[0].value_or(0), day);
      // 6. what the page showed must still hold
      const json& expect_cogs = member(row, "expect_cogs");
      const json& expect_wait = member(row, "expect_wait");
      const auto wait_now = [&] {
        auto w = cost_switch::waiting(con, sku_id);
        return w.empty() ? std::optional<cost_switch::Switch>() : std::optional(w.front());
      };
      if (current && (!expect_cogs.is_null() || !expect_wait.is_null())) {
        const auto w = wait_now();
        // While a switch waits, the cost row still carries the old cost. The page's expectation is
        // therefore held against the switch's new cost.
        const double cost_now = w ? w->cogs : current->v[0].value_or(0);
        if (!expect_cogs.is_null()) {
          const auto e = number_of(expect_cogs);
          if (!e || std::fabs(*e - cost_now) > 1e-6)
            throw core::UserError(fmt::format("{} の原価が、画面を開いたあとで変わりました（いま {}円）。開き直してください",
                                              f->seller_sku,
                                              core::with_commas(static_cast<long long>(core::round_half_up(cost_now)))));
        }
        if (!expect_wait.is_null()) {
          const auto e = number_of(expect_wait);
          // Id 0 stands for no waiting switch. A page that showed none sends 0 and is refused if a
          // switch has been registered since.
          const double id_now = w ? static_cast<double>(w->id) : 0;
          if (!e || *e != id_now)
            throw core::UserError(fmt::format("{} の切り替え待ちが、画面を開いたあとで{}。開き直してください",
                                              f->seller_sku, w ? "変わりました" : "済みました"));
        }
      }
      // 7. did the cost change
      const bool changed = current && !before_rows && std::fabs(v[0].value_or(0) - current->v[0].value_or(0)) > 1e-9;
      // 8. a tax re-entry that keeps the cost ends a waiting switch
      if (with_tax && current && !changed && cost_switch::cancel(con, sku_id, "税率の入れ直しで、いまの原価のままにした"))
        ++kept;
      // 9. a changed cost. With the FIFO choice and old-price units, a waiting switch is
      // registered and the rows keep the old cost until the old stock has sold.
      std::optional<std::int64_t> registered;  // id of the switch registered for this row
      // changed is false for a first cost and for a row placed before all the others, so these
      // take the dated way even under the FIFO choice: they replace no cost that is in force.
      if (changed && fifo) {
        const json& entry = member(member(*sw, "counts"), std::to_string(sku_id));
        const json& fba_v = member(entry, "fba");
        const json& own_v = member(entry, "own");
        std::optional<std::int64_t> fba;
        if (!empty_value(fba_v)) fba = whole_number(fba_v, std::string(COUNT_REFUSAL));
        const std::int64_t own = empty_value(own_v) ? 0 : whole_number(own_v, std::string(COUNT_REFUSAL));
        if ((fba && *fba < 0) || own < 0) throw core::UserError(std::string(COUNT_REFUSAL));
        // Neither count was given. If the stored stock is older than the previous switch, it
        // cannot tell how many units at the old price are left, so the save is refused. Otherwise
        // the count stays 0 and the change applies from its day.
        if (!fba && own == 0) {
          const auto snaps = cost_switch::stock_for(con, {f->seller_sku});
          const auto snap = snaps.find(f->seller_sku);
          if (const auto stale =
                  cost_switch::stale_before(con, sku_id, snap == snaps.end() ? nullptr : &snap->second))
            throw core::UserError(fmt::format("{} は在庫の数が分かりません（取ってある在庫が前の切り替え（{}）より前の"
                                              "ものです）。いまの数を入れるか、［この日から］を選んでください",
                                              f->seller_sku, *stale));
        }
        // With no units left there is nothing to wait for: no switch is registered and the new
        // cost goes into the dated row below.
        if (fba.value_or(0) + own > 0) {
          const json& at = member(entry, "at");
          std::optional<std::string> at_text;
          if (at.is_string()) at_text = at.get<std::string>();
          cost_switch::register_switch(con, sku_id, v[0].value_or(0), fba, own, at_text);
          registered = cost_switch::waiting(con, sku_id).front().id;
          registered_skus.push_back(sku_id);
          // The switch holds the new cost now, so the row goes back to the old one. This has to
          // follow register_switch, which takes the new cost from v[0], and it lets step 10 see
          // whether another column changed as well.
          v[0] = current->v[0];
        }
      }
      // A change that takes effect on a day ends a waiting switch, which would otherwise stay
      // behind with its own, older cost.
      if (changed && !registered && cost_switch::cancel(con, sku_id, fmt::format("{} からの原価の変更でやめた", day)))
        ++cancels;
      // 10. the cost row: none when the switch alone carries the change
      bool same_row = registered && current->valid_from <= day;
      // Even with a switch registered, a difference in another column needs a row of its own, and
      // so does a value present on one side only. Without a switch same_row starts out false and a
      // row is written even when nothing differs.
      for (std::size_t i = 0; same_row && i < COST_COLS.size(); ++i)
        same_row = current->v[i].has_value() == v[i].has_value() &&
                   (!v[i] || std::fabs(*current->v[i] - *v[i]) <= 1e-9);
      if (!same_row) {
        std::vector<Col> cols;
        for (std::size_t i = 0; i < COST_COLS.size(); ++i) cols.push_back({COST_COLS[i], v[i]});
        cols.push_back({"fee_rule_id", rule ? std::optional<double>(static_cast<double>(*rule)) : std::nullopt});
        _close_and_insert(con, "cost_profile", sku_id, day, cols);
        if (!earliest || day < *earliest) earliest = day;
      }
      // 11. the re-entry is done
      if (with_tax)
        tax_reentry::mark_done(con, sku_id, member(*tax, "old").get<double>(), member(*tax, "new").get<double>(),
                               registered ? fmt::format("fifo:{}", *registered) : changed ? "date" : "same");
      // 12. pack quantity
      const json& pq = member(row, "pack_qty");
      if (!pq.is_null()) {
        const std::int64_t n = whole_number(pq, std::string(PACK_REFUSAL));
        if (n < 1 || n > 1000) throw core::UserError(std::string(PACK_REFUSAL));
        // An equal number is neither written nor counted. That matters because one counted change
        // makes the recompute below start at the first order of all.
        if (n != f->pack_qty) {
          SQLite::Statement up(con, "UPDATE sku SET pack_qty = ? WHERE sku_id = ?");
          up.bind(1, n);
          up.bind(2, sku_id);
          up.exec();
          ++packs;
        }
      }
    }
  });

  // The old stock may have sold already: the new switches settle at once. A failure leaves them
  // waiting for the next ingest and the save stands.
  const auto waits = static_cast<std::int64_t>(registered_skus.size());
  std::string settle_notes;
  // Settling comes after the store::atomic call, so trouble here is added to the message as a note
  // and does not undo the rows saved above.
  if (waits > 0) {
    bool failed = false;
    try {
      const cost_switch::Settled st = cost_switch::settle(con, registered_skus, std::nullopt, log);
      if (st.done > 0) settle_notes += fmt::format("（{}件はもう売り切れていたので {} から切り替えました）", st.done, st.from);
      // settle can also fail in part without throwing: it then reports errors for single switches
      // or a failed recompute in its result.
      failed = !st.errors.empty() || st.recompute_error;
    } catch (const std::exception& e) {
      log_line(log, fmt::format("  [警告] 原価の切り替えを決められませんでした（{}: {}）。次の取り込みで決めます",
                                core::kind_of(e), e.what()));
      failed = true;
    }
    if (failed) settle_notes += "（切り替えの一部を決められなかったか計算し直せなかったので、次の取り込みで行います）";
  }

  const std::int64_t n = static_cast<std::int64_t>(rows.size());
  // No cost row was written and no pack quantity changed, so no stored figure depends on this save
  // yet and the recompute is skipped.
  if (!earliest && packs == 0)
    return ojson{{"saved", n},   {"from", ""}, {"recomputed", 0}, {"first_n", 0}, {"waits", waits},
                 {"message", fmt::format("{}件は、古い値段の在庫が売り切れた日に新しい原価へ切り替えます", waits) +
                                 settle_notes}};
  std::string start;
  // Pack quantities carry no date, so a change reaches back to the first order. The fallbacks
  // cover a database without orders: first the earliest cost day, then today.
  if (packs > 0) start = first_order_day(con);
  if (start.empty()) start = earliest.value_or("");
  if (start.empty()) start = local_today();
  const ComputeResult r = recompute(con, start, products, skus, log, start_before);
  const std::int64_t recomputed = r.written + r.dropped;
  // The message names the day from which the costs hold, which can be later than the start of the
  // recompute when a pack quantity changed too.
  const std::string from = earliest.value_or(start);
  std::string msg = fmt::format("{}件のSKUを {} から反映しました", n, from);
  if (waits > 0) msg += fmt::format("（うち{}件の原価は、古い値段の在庫が売り切れた日に切り替えます）", waits);
  msg += settle_notes;
  if (cancels > 0) msg += fmt::format("（{}件は待っていた切り替えをやめ、この日から切り替えました）", cancels);
  if (kept > 0) msg += fmt::format("（{}件は待っていた切り替えをやめ、いまの原価のままにしました）", kept);
  if (first_n > 0) msg += first_cost_note(first_n);
  if (packs > 0) msg += fmt::format("（うち入数の変更 {}件は全期間）", packs);
  msg += fmt::format("／ {}件を計算し直しました", core::with_commas(recomputed));
  return ojson{{"saved", n},         {"from", from},   {"recomputed", recomputed},
               {"first_n", first_n}, {"waits", waits}, {"message", msg}};
}

// Sets the pack quantity for all days at once, as it has no start day, and therefore recomputes
// from the first order in the database, or from today when there are none. The range is the same 1
// to 1000 as in save_rows.
ojson set_pack_qty(SQLite::Database& con, std::int64_t sku_id, std::int64_t pack_qty, const core::LogFn& log) {
  if (pack_qty < 1 || pack_qty > 1000) throw core::UserError(std::string(PACK_REFUSAL));
  const auto f = sku_facts(con, sku_id);
  if (!f) throw core::UserError("SKUが見つかりません");
  {
    SQLite::Statement up(con, "UPDATE sku SET pack_qty = ? WHERE sku_id = ?");
    up.bind(1, pack_qty);
    up.bind(2, sku_id);
    up.exec();
  }
  std::string start = first_order_day(con);
  if (start.empty()) start = local_today();
  // The first profit day is passed as it stands now, so recompute finds it unmoved and handles
  // just this SKU's group.
  const ComputeResult r = recompute(con, start, {f->product_id}, {f->seller_sku}, log, cost_start(con));
  return ojson{{"pack_qty", pack_qty},
               {"recomputed", r.written},
               {"message", fmt::format("入数を{}にしました（全期間を計算し直しました）", pack_qty)}};
}

// Only the unit cost is known here. The other money columns become 0, while shipping_mfn stays
// absent and still counts as not entered. evidence keeps the row number the cost came from, with
// "?" when it is 0 or less.
void insert_excel_cost(SQLite::Database& con, std::int64_t sku_id, const std::string& day, double cogs, int row,
                       std::optional<std::int64_t> dflt) {
  const auto rule = _rule_for(con, sku_id, dflt);
  std::vector<Col> cols{{"cogs_incl_tax", cogs}, {"shipping", 0.0},   {"inbound_shipping", 0.0},
                        {"storage", 0.0},         {"outsourcing", 0.0}, {"shipping_mfn", std::nullopt}};
  cols.push_back({"fee_rule_id", rule ? std::optional<double>(static_cast<double>(*rule)) : std::nullopt});
  _close_and_insert(con, "cost_profile", sku_id, day, cols, "excel_import",
                    fmt::format("Excel版 原価マスタ {}行目", row > 0 ? std::to_string(row) : std::string("?")));
}

// Gives the listed SKUs their kept cost once they have a sku row. A SKU that already has a cost
// keeps it, and its kept cost is marked as applied all the same, so it is not tried again. One
// without a sku row stays unmarked and can be taken by a later call. Returns how many cost rows
// were added.
int apply_legacy(SQLite::Database& con, const std::vector<std::string>& seller_skus, const core::LogFn& log) {
  const auto dflt = default_rule_id(con);
  SQLite::Statement q(con, "SELECT l.cogs_incl_tax, l.valid_from, l.row_no, s.sku_id FROM legacy_cost l JOIN sku s "
                           "ON s.seller_sku = l.seller_sku WHERE l.seller_sku = ? AND l.applied_at IS NULL");
  SQLite::Statement done(con, "UPDATE legacy_cost SET applied_at = ? WHERE seller_sku = ?");
  int n = 0;
  for (const std::string& sku : seller_skus) {
    if (sku.empty()) continue;
    q.bind(1, sku);
    if (q.executeStep()) {
      const double cogs = q.getColumn(0).getDouble();
      const std::string from = q.getColumn(1).getString();
      const int row = q.getColumn(2).isNull() ? 0 : q.getColumn(2).getInt();
      const std::int64_t sku_id = q.getColumn(3).getInt64();
      // The columns are copied out first, as they cannot be read after the reset. The reset has to
      // come before the next bind, and it ends the read before the writes below.
      q.reset();
      if (!has_cost_row(con, sku_id)) {
        insert_excel_cost(con, sku_id, first_from(con, sku_id, from), cogs, row, dflt);
        ++n;
      }
      done.bind(1, core::iso_utc());
      done.bind(2, sku);
      done.exec();
      done.reset();
    } else {
      q.reset();
    }
  }
  if (n > 0) log_line(log, fmt::format("  Excel版の原価の控えから {}件を商品マスタに入れました", n));
  return n;
}

}  // namespace profit::costs

// ---- The cost sheet ----

namespace profit::costs {

namespace {

constexpr std::string_view GREY = "EFEFEC";
// Used for the sheet, for the names of exported files, and by the import to find the sheet. Under
// another name, books exported earlier would be found only as their first visible sheet.
constexpr std::string_view SHEET = "原価と手数料";
constexpr std::string_view HELP_SHEET = "使い方";
// Column widths in characters, one for each entry of CSV_COLS. write_book indexes both lists
// together, so a new column needs a width here.
constexpr std::array<double, 11> WIDTHS{16, 42, 18, 6, 9, 10, 11, 10, 9, 10, 12};
constexpr std::string_view EXPORT_REFUSAL =
    "書き出せませんでした。Excelで開いているファイルを閉じてから、もう一度お試しください";
constexpr std::string_view NO_ROWS = "中身がありません";

// localtime_r fills the caller's own struct, whereas localtime shares one between threads.
std::tm local_tm() {
  const std::time_t t = std::chrono::system_clock::to_time_t(core::now_utc());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Gives one entry per line of the help sheet; an empty one leaves a row blank. The text tells the
// seller how import_csv treats missing columns, empty cells and doubled SKUs, so the two have to
// change together.
std::vector<std::string> help_lines(std::string_view today) {
  return {"このブックの使い方",
          "",
          "【直せるところ】",
          "・白いマスだけ直せます: 入数 / 原価 / FBA送料 / 自己配送料 / 納品送料 /",
          fmt::format("  保管料 / その他経費 の{}列です。", EDITABLE_COLS.size()),
          "・灰色のマス（SKU・商品名・グループ・適用開始）は打てないようにしてあります。",
          "  打てても読み込みで捨てられるので、はじめから止めています。",
          "・以前のブックにあった『手数料ルール』の列は、読み込みで読み飛ばします。",
          "",
          "【行】どの行かは seller_sku で見分けます。位置は見ていません。",
          "・書かなかった行（消した行）は、そのSKUを何も変えません。",
          "・行を足してもSKUは増えません。アプリに無いSKUは読み込み時に飛ばします。",
          "  （SKUが増えるのは取り込みのときだけです）",
          "・同じSKUを2行書くと、どちらを使うか決められないので読み込みを中止します。",
          "",
          "【列】見出しの名前で見分けます。並び順は自由です。",
          "・見出しごと消した列は、今の値のままにします（0にはしません）。",
          "  SKUと直したい列だけの、手作りのシートでも読み込めます。",
          "・列があって中身が空のときは 0 として読みます（＝その費用を消す、の意味）。",
          "  ただし『自己配送料』だけは、空のときを『まだ入れていない』として扱います。",
          "  0 を入れると『運賃がかからない』の意味になります。",
          "・以前のブックの『外注費』の列は『その他経費』として読み込みます（名前を変えただけです）。",
          "",
          "【入数とその他経費】",
          "・入数 … 1つの出品（SKU）に入っている商品の数。2本セットなら 2。",
          "  日利の『総売上個数』は、売れた件数×入数で数えます。",
          "・その他経費 … 外注費・梱包資材など、1つ売れるごとにかかるその他の経費（入数ぶんではなく、1出品＝1セットあたり）。",
          "",
          "【FBA送料と自己配送料】",
          "・FBA送料 … Amazonに払う配送代行手数料。FBAで出した分にだけかかります。",
          "・自己配送料 … 自分で送るときの運賃。**1回の発送（1個口）あたり**で入れてください。",
          "  1個あたりではありません。まとめ買いされても箱は1つなので、",
          "  個数で掛けると多く引くことになります。",
          "  地域や箱の大きさで変わるので、平均でかまいません。",
          "・購入者からもらった送料は、この運賃から自動で差し引きます。",
          "  送料無料で売っていれば、運賃がまるごと費用になります。",
          "・自己配送料が空のあいだは、もらった送料も差し引きません。",
          "  片方だけ引くと、粗利が実際より良く見えるためです。",
          "",
          "【並べ替え・絞り込み】",
          "・見出しの▼から絞り込めます（例: 原価が空の行だけ出す）。",
          "・並べ替えは、Excelの［校閲］→［シート保護の解除］を押すとできます。",
          "  合い言葉はありません。解除しても読み込みには影響しません。",
          "",
          "【いつから効くか】",
          "・アプリの「この日から」で指定した日からの適用になります。",
          "  その日より前の数字は動きません。シートの「適用開始」は見るだけです。",
          "",
          fmt::format("・書き出した日: {}", today)};
}

// One sheet row as the export writes it: texts, or numbers (absent: an empty cell).
struct OutRow {
  std::array<std::string, 3> text;  // seller_sku, 商品名, グループ
  std::array<std::optional<double>, 7> num;  // 入数 and the six cost columns in sheet order
  std::string from;                          // 適用開始
};

// Both exports start from these rows, so the workbook and the CSV hold the same values. They come
// from overview, where import_csv looks the SKUs up again.
std::vector<OutRow> out_rows(SQLite::Database& con) {
  const ojson o = overview(con);
  std::vector<OutRow> rows;
  // Sheet order of the cost columns: 原価, FBA送料, 自己配送料, 納品送料, 保管料, その他経費.
  constexpr std::array<std::string_view, 6> order{"cogs_incl_tax", "shipping", "shipping_mfn",
                                                  "inbound_shipping", "storage", "outsourcing"};
  for (const ojson& e : o["skus"]) {
    OutRow r;
    r.text = {e["seller_sku"].get<std::string>(), e["item_name"].get<std::string>(),
              e["group_name"].get<std::string>()};
    r.num[0] = e["pack_qty"].is_number() ? e["pack_qty"].get<double>() : 1.0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const ojson& v = e[std::string(order[i])];
      // An absent value leaves the cell empty: an unentered shipping_mfn, or the costs of a SKU
      // without an open row. Values are rounded to whole yen with the same rule as in yen_text, so
      // a cell sent back untouched is not taken for a change.
      if (v.is_number()) r.num[i + 1] = core::round_half_even(v.get<double>());
    }
    r.from = e["cost_from"].get<std::string>();
    rows.push_back(std::move(r));
  }
  return rows;
}

// Cells are locked by default, and the lock takes effect once write_book protects the sheet.
// unlocked marks the ones that the seller can still type in.
lxw_format* add_format(lxw_workbook* wb, bool bold, bool grey, const char* num_format, bool unlocked, bool center) {
  lxw_format* f = workbook_add_format(wb);
  if (bold) format_set_bold(f);
  if (grey) {
    format_set_pattern(f, LXW_PATTERN_SOLID);
    format_set_bg_color(f, static_cast<lxw_color_t>(std::stoul(std::string(GREY), nullptr, 16)));
  }
  if (num_format) format_set_num_format(f, num_format);
  if (unlocked) format_set_unlocked(f);
  if (center) format_set_align(f, LXW_ALIGN_CENTER);
  return f;
}

// Writes the workbook to `path`; the libxlsxwriter error code (LXW_NO_ERROR when written).
// Texts too long for a cell are cut and counted in `cut`.
lxw_error write_book(const std::filesystem::path& path, const std::vector<OutRow>& rows, const std::string& today,
                     int& cut) {
  lxw_workbook* wb = workbook_new(path.c_str());
  if (!wb) return LXW_ERROR_CREATING_XLSX_FILE;
  lxw_worksheet* ws = workbook_add_worksheet(wb, std::string(SHEET).c_str());
  lxw_worksheet* help = workbook_add_worksheet(wb, std::string(HELP_SHEET).c_str());
  lxw_format* head = add_format(wb, true, true, nullptr, false, true);
  // "@" is the text format: it keeps a SKU such as 00123 from being turned into a number when the
  // cell is edited.
  lxw_format* sku_fmt = add_format(wb, false, false, "@", false, false);
  lxw_format* grey = add_format(wb, false, true, nullptr, false, false);
  lxw_format* grey_text = add_format(wb, false, true, "@", false, false);
  lxw_format* money = add_format(wb, false, false, "#,##0", true, false);
  for (std::size_t c = 0; c < CSV_COLS.size(); ++c) {
    worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), std::string(CSV_COLS[c]).c_str(), head);
    worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), WIDTHS[c], nullptr);
  }
  lxw_row_t r = 1;
  for (const OutRow& row : rows) {
    core::keep_text(ws, r, 0, row.text[0], sku_fmt, &cut);
    core::keep_text(ws, r, 1, row.text[1], grey, &cut);
    core::keep_text(ws, r, 2, row.text[2], grey, &cut);
    for (std::size_t i = 0; i < row.num.size(); ++i) {
      const auto c = static_cast<lxw_col_t>(3 + i);
      // An empty number cell is still written with the money format. Without a format it would be
      // locked, and the seller could not fill in a missing cost.
      if (row.num[i]) worksheet_write_number(ws, r, c, *row.num[i], money);
      else worksheet_write_blank(ws, r, c, money);
    }
    core::keep_text(ws, r, 10, row.from, grey_text, &cut);
    ++r;
  }
  worksheet_freeze_panes(ws, 1, 2);
  // The heads are row 0, so the last data row has the number rows.size(). Without rows the filter
  // covers the heads alone.
  worksheet_autofilter(ws, 0, 0, static_cast<lxw_row_t>(rows.size()), 10);
  // In this struct 1 allows an action: formatting cells and filtering stay possible on the
  // protected sheet. The null password below means that the protection can be lifted without one.
  lxw_protection prot{};
  prot.format_cells = 1;
  prot.autofilter = 1;
  worksheet_protect(ws, nullptr, &prot);
  worksheet_set_column(help, 0, 0, 90, nullptr);
  lxw_row_t h = 0;
  for (const std::string& line : help_lines(today)) {
    if (!line.empty()) worksheet_write_string(help, h, 0, line.c_str(), nullptr);
    ++h;
  }
  // The file is put together and written here, so a full disk or a locked file shows up in this
  // result. The call also frees the workbook with its sheets and formats.
  return workbook_close(wb);
}

// ---- The cost sheet read from a workbook ----

constexpr std::string_view BOOK_LEGACY =
    "これは Excel版ぺるかろのファイルです。会計＞状況の「Excel版から取り込む」から読み込んでください";
constexpr int MAX_ROWS = 200000;  // rows of the sheet
constexpr int MAX_COLS = 64;      // columns looked at

// The cost sheet's caps on what one workbook may inflate.
core::XlsxLimits book_limits() {
  core::XlsxLimits lim;
  // The shift by 20 turns MiB into bytes: 64 MiB for max_entry, 128 MiB for each of the other two.
  lim.max_entry = 64ull << 20;
  lim.max_inflated = 128ull << 20;
  lim.max_text = 128ull << 20;
  return lim;
}

// The sheet to read: the cost sheet by its name, else the first shown sheet, else the first;
// a book of the spreadsheet edition is sent to its own import.
std::string chosen_sheet(const core::XlsxBook& book) {
  const std::vector<core::XlsxSheetInfo> sheets = book.sheets();
  if (sheets.empty()) throw core::UserError(std::string(core::XLSX_BROKEN));
  auto named = [&](std::string_view n) {
    return std::any_of(sheets.begin(), sheets.end(), [&](const core::XlsxSheetInfo& s) { return s.name == n; });
  };
  // The cost sheet's own name is tested first, so a book that also holds one of the two sheets
  // named next is still read as a cost sheet.
  if (named(SHEET)) return std::string(SHEET);
  if (named("経費内訳") || named("原価マスタ")) throw core::UserError(std::string(BOOK_LEGACY));
  auto shown = std::find_if(sheets.begin(), sheets.end(), [](const core::XlsxSheetInfo& s) { return s.visible; });
  return shown == sheets.end() ? sheets.front().name : shown->name;
}

// A cell as the sheet shows its value: numbers in their shortest form, TRUE/FALSE, error codes.
std::string cell_text(const core::XlsxCell& c) {
  switch (c.kind) {
    // The shortest form gives 1200 for 1200.0 and 0.1 for 0.1, so reading the text back in num
    // yields the same number.
    case core::XlsxCell::Kind::number: return fmt::format("{}", c.number);
    case core::XlsxCell::Kind::boolean: return c.number != 0 ? "TRUE" : "FALSE";
    case core::XlsxCell::Kind::text:
    case core::XlsxCell::Kind::error: return c.text;
    case core::XlsxCell::Kind::empty: break;
  }
  return "";
}

// What the rows of one file may make of its cells together: a workbook's cells that name one
// shared string hold its one copy, and a row of texts copies each of them again.
constexpr std::size_t ROWS_MADE_MAX = 128u << 20;
// What one kept cell costs beside its characters.
constexpr std::size_t MADE_CELL = 32;

// Counts what the rows make against ROWS_MADE_MAX; beyond it the file is refused as too big.
struct Made {
  std::size_t bytes = 0;
  // Meant to be called before the copy is made, so that the refusal comes ahead of the memory. The
  // fixed share counts even for n = 0: 4,194,304 cells without characters reach 128 MiB exactly,
  // and the next one is refused.
  void take(std::size_t n) {
    bytes += n + MADE_CELL;
    if (bytes > ROWS_MADE_MAX) throw core::UserError(std::string(core::XLSX_TOO_BIG));
  }
};

// Rows of the chosen sheet as cell texts by column (1-based), in sheet order, up to its last
// row holding a value.
std::vector<std::map<int, std::string>> sheet_rows(std::string_view bytes, Made& made) {
  const core::XlsxBook book(bytes, book_limits());
  // One row more than allowed is asked for, so that a sheet that is too long shows up in last_row
  // and is refused, not cut without a word.
  const core::XlsxRange cells = book.read(chosen_sheet(book), 1, MAX_ROWS + 1, 1, MAX_COLS);
  if (cells.last_row() > MAX_ROWS) throw core::UserError(std::string(core::XLSX_TOO_BIG));
  std::vector<std::map<int, std::string>> out(static_cast<std::size_t>(cells.last_row()));
  for (int r = 1; r <= cells.last_row(); ++r)
    for (int c = 1; c <= MAX_COLS; ++c)
      if (const core::XlsxCell& cell = cells.at(r, c); !cell.empty()) {
        // A number has no text of its own to copy and counts with the fixed share alone.
        made.take(cell.kind == core::XlsxCell::Kind::number ? 0 : cell.text.str().size());
        out[r - 1][c] = cell_text(cell);
      }
  return out;
}

// Most characters of a cell's text that a message shows.
constexpr std::size_t SHOWN_CHARS = 20;
std::string shown_cell(std::string_view s) { return core::cut_chars(s, SHOWN_CHARS); }

bool blank(std::string_view s) { return core::strip(s).empty(); }

// Whole-yen text by which an import tells whether a value changed: 120.4 and 120 both give "120"
// and count as the same.
std::string yen_text(double v) { return fmt::format("{}", static_cast<long long>(core::round_half_even(v))); }

}  // namespace

// Columns count from 1, which leaves 0 to say that there is no such head.
int col(std::string_view head) {
  for (std::size_t i = 0; i < CSV_COLS.size(); ++i)
    if (CSV_COLS[i] == head) return static_cast<int>(i) + 1;
  return 0;
}

// Writes the overview's SKUs as a workbook the seller can edit and send back through import_csv.
// In the result, "renamed" tells that the file did not get its first-choice name, and "cut" how
// many texts were shortened to fit their cells.
ojson export_xlsx(SQLite::Database& con, const std::filesystem::path& folder) {
  core::make_private_folder(folder);
  const std::vector<OutRow> rows = out_rows(con);
  const std::tm tm = local_tm();
  char ymd[16], hms[16];
  std::strftime(ymd, sizeof ymd, "%Y%m%d", &tm);
  std::strftime(hms, sizeof hms, "%H%M%S", &tm);
  const std::string today = local_today();
  const std::string stem = fmt::format("{}_{}", SHEET, ymd);
  // Names in order of preference. At 09:05:07 on 2026-08-16 they end in _20260816, then
  // _20260816_090507, then the same with _2 through _11, twelve in all.
  std::vector<std::string> names{stem + ".xlsx", fmt::format("{}_{}.xlsx", stem, hms)};
  for (int i = 2; i <= 11; ++i) names.push_back(fmt::format("{}_{}_{}.xlsx", stem, hms, i));
  std::vector<std::filesystem::path> paths;
  for (const auto& n : names) paths.push_back(folder / n);
  // The book is written whole under a temporary name of ours, then renamed into place.
  const std::filesystem::path tmp = core::new_temp_beside(paths.front());
  int cut = 0;
  lxw_error e = LXW_NO_ERROR;
  int err = 0;
  try {
    // errno is cleared before and copied straight after, because the library's own code does not
    // tell a full disk apart and a later call such as remove may overwrite it.
    errno = 0;
    e = write_book(tmp, rows, today, cut);
    err = errno;
  } catch (...) {
    // Removing with an error code cannot throw, so the exception passed on is the one from the
    // writing.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw;
  }
  if (e != LXW_NO_ERROR) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    // Tested before the library's codes: a full disk can come with the same codes that are
    // explained below as a file open in Excel.
    if (core::no_room(err)) throw core::DiskFull();
    if (e == LXW_ERROR_CREATING_XLSX_FILE || e == LXW_ERROR_CREATING_TMPFILE)
      throw core::UserError(std::string(EXPORT_REFUSAL));
    throw std::runtime_error(fmt::format("xlsx: {}", lxw_strerror(e)));
  }
  const auto taken = core::place_file(tmp, paths);
  if (!taken) throw core::UserError(std::string(EXPORT_REFUSAL));
  return ojson{{"path", paths[*taken].string()}, {"dir", folder.string()}, {"rows", rows.size()}, {"kind", "xlsx"},
               {"renamed", *taken > 0},          {"name", names[*taken]},   {"cut", cut}};
}

// Writes the same rows as CSV. There is one name a day and no second choice, so a file that cannot
// be placed is an error here.
ojson export_csv(SQLite::Database& con, const std::filesystem::path& folder) {
  core::make_private_folder(folder);
  const std::vector<OutRow> rows = out_rows(con);
  const std::tm tm = local_tm();
  char ymd[16];
  std::strftime(ymd, sizeof ymd, "%Y%m%d", &tm);
  const std::filesystem::path path = folder / fmt::format("{}_{}.csv", SHEET, ymd);
  // Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes
  // inside: 5" box becomes "5"" box".
  auto field = [](const std::string& v) {
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string q = "\"";
    for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  // The UTF-8 byte order mark. Without it, Excel may open the file in the local code page and
  // garble the Japanese heads.
  std::string out = "\xEF\xBB\xBF";
  for (std::size_t c = 0; c < CSV_COLS.size(); ++c) out += (c ? "," : "") + std::string(CSV_COLS[c]);
  out += "\r\n";
  for (const OutRow& r : rows) {
    std::vector<std::string> f{r.text[0], r.text[1], r.text[2]};
    for (const auto& n : r.num) f.push_back(n ? fmt::format("{}", *n) : "");
    f.push_back(r.from);
    for (std::size_t c = 0; c < f.size(); ++c) out += (c ? "," : "") + field(f[c]);
    out += "\r\n";
  }
  if (!core::place_bytes(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()), {path}))
    throw std::runtime_error(fmt::format("書き込めませんでした: {}", path.string()));
  return ojson{{"path", path.string()}, {"dir", folder.string()}, {"rows", rows.size()}};
}

namespace {

// Turns the sheet into rows keyed by head text, so the order of the columns does not matter. A
// cell missing under a head becomes empty text, which the import reads as cleared; a head missing
// from the sheet stays missing from each row, which leaves the stored value alone.
std::vector<SheetRow> rows_from_xlsx(std::string_view bytes, Made& made) {
  auto rows = sheet_rows(bytes, made);
  if (rows.empty()) throw core::UserError(std::string(NO_ROWS));
  std::map<int, std::string> heads;
  for (const auto& [c, v] : rows.front()) heads[c] = core::strip(v);
  std::vector<SheetRow> out;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    auto& cells = rows[i];
    // Rows of blanks are dropped. all_of is true for an empty map, so rows without a single cell
    // go too.
    if (std::all_of(cells.begin(), cells.end(), [](const auto& kv) { return blank(kv.second); })) continue;
    SheetRow r;
    // Columns are taken from left to right, so when two have the same head the rightmost value
    // remains.
    for (const auto& [c, h] : heads) {
      made.take(h.size());  // the value moves; the head is copied into every row
      auto it = cells.find(c);
      r[h] = it == cells.end() ? "" : std::move(it->second);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<SheetRow> _rows_from_xlsx(std::string_view bytes) {
  Made made;
  return rows_from_xlsx(bytes, made);
}

// Moves values from the heads of earlier sheets to the current ones. If a row has both, the
// current head's value stays and the old one is dropped.
SheetRow _alias_heads(SheetRow row) {
  for (const HeadCol& a : CSV_ALIASES) {
    auto old = row.find(std::string(a.head));
    if (old == row.end()) continue;
    if (!row.count(std::string(a.col))) row[std::string(a.col)] = old->second;
    row.erase(old);
  }
  return row;
}

std::string _decode(std::string bytes) {
  auto t = core::decode_text(std::move(bytes));
  if (!t) throw core::UserError("文字コードが読めません（UTF-8かShift_JISで保存してください）");
  return std::move(*t);
}

// Takes a workbook or a CSV and compares it with the stored costs. Without apply it returns what
// would change; with it the changed rows go to save_rows. A row with a bad value or an unknown SKU
// is skipped with a message, whereas a missing seller_sku column or a doubled SKU stops the whole
// import before the first write.
ojson import_csv(SQLite::Database& con, std::string bytes, const std::optional<std::string>& day, bool apply,
                 const core::LogFn& log) {
  // 1. The rows, by the file's content.
  std::vector<SheetRow> rows;
  Made made;
  if (bytes.size() >= 4 && std::string_view(bytes).substr(0, 4) == XLSX_SIGN) {
    rows = rows_from_xlsx(bytes, made);
  } else {
    const std::string text = _decode(std::move(bytes));
    const auto recs = core::read_csv(text);
    std::vector<std::string> heads;
    bool first = true;
    for (const auto& rec : recs) {
      if (rec.fields.size() == 1 && rec.fields[0].empty()) continue;  // a blank line
      if (first) {
        heads = rec.fields;
        first = false;
        continue;
      }
      SheetRow r;
      // A record shorter than the heads leaves its last columns out of the row, so they keep their
      // stored values. Fields beyond the last head are dropped.
      for (std::size_t i = 0; i < heads.size() && i < rec.fields.size(); ++i) {
        made.take(heads[i].size() + rec.fields[i].size());
        r[heads[i]] = rec.fields[i];
      }
      rows.push_back(std::move(r));
    }
  }
  if (rows.empty()) throw core::UserError(std::string(NO_ROWS));
  for (SheetRow& r : rows) r = _alias_heads(std::move(r));
  if (!rows.front().count("seller_sku"))
    throw core::UserError("seller_sku の列がありません。書き出したブックと同じ見出しにしてください");
  {
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The brackets add an empty seller_sku to a row too short to have one. The at() in the next
      // pass relies on that and would throw otherwise.
      const std::string sku = core::strip(rows[i]["seller_sku"]);
      if (sku.empty()) continue;
      auto [it, fresh] = seen.emplace(sku, i + 2);
      if (!fresh)
        throw core::UserError(fmt::format("同じSKU「{}」が {}行目と {}行目にあります。どちらを使うか決められないので"
                                          "読み込みをやめました",
                                          shown_cell(sku), it->second, i + 2));
    }
  }

  // 2. Each row against the overview.
  const ojson o = overview(con);
  std::map<std::string, const ojson*> by_sku;
  // The pointers refer into o, which is constant and lives until the method returns.
  for (const ojson& e : o["skus"]) by_sku[e["seller_sku"].get<std::string>()] = &e;
  const std::string valid_from = day && !core::strip(*day).empty() ? *day : local_today();
  json changes = json::array(), skipped = json::array(), notes = json::array(), save = json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SheetRow& r = rows[i];
    const std::size_t line = i + 2;
    const std::string sku = core::strip(r.at("seller_sku"));
    auto found = by_sku.find(sku);
    if (found == by_sku.end()) {
      skipped.push_back(fmt::format("{}行目: {} は登録されていません", line, sku.empty() ? "(空)" : shown_cell(sku)));
      continue;
    }
    const ojson& cur = *found->second;
    auto current = [&](std::string_view c) -> std::optional<double> {
      const ojson& v = cur[std::string(c)];
      return v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt;
    };
    std::map<std::string_view, double> money;
    // Starts from the stored freight, so a sheet without that column leaves it as it is.
    std::optional<double> mfn = current("shipping_mfn");
    std::int64_t pack = core::json_whole(cur["pack_qty"]).value_or(1);
    const std::int64_t pack_now = pack;
    try {
      for (const HeadCol& m : CSV_MAP) {
        // A head missing from the sheet keeps the stored value, while an empty cell under an
        // existing head goes through num and becomes 0.
        auto it = r.find(std::string(m.head));
        money[m.col] = it == r.end() ? current(m.col).value_or(0) : num(json(it->second), m.head);
      }
      for (const HeadCol& m : CSV_MAP_NULLABLE) {
        auto it = r.find(std::string(m.head));
        // For this column an empty cell takes the freight back to not entered; a typed 0 means
        // that sending costs nothing.
        if (it != r.end()) mfn = blank(it->second) ? std::nullopt : std::optional(num(json(it->second), m.head));
      }
      if (auto it = r.find("入数"); it != r.end() && !blank(it->second)) {
        const auto n = number_of(json(it->second));
        if (!n) throw core::UserError("入数 は数字で入れてください");
        // The fraction is cut off, so 2.9 gives 2, and the clamp keeps a huge number within what
        // the cast can hold. A result of 0 leaves the pack quantity alone; the range up to 1000 is
        // checked in save_rows.
        const auto whole = static_cast<std::int64_t>(std::trunc(std::clamp(*n, -1e15, 1e15)));
        if (whole != 0) pack = whole;
      }
    } catch (const core::UserError& e) {
      // One unreadable value drops its whole row, not just that column. The other rows go on.
      skipped.push_back(fmt::format("{}行目: {} {}", line, sku, e.what()));
      continue;
    }
    // Edits to these columns are reported back and not saved, so the seller does not take them for
    // done.
    for (const HeadCol& ro : READONLY_COLS) {
      auto it = r.find(std::string(ro.head));
      if (it == r.end()) continue;
      const ojson& v = cur[std::string(ro.col)];
      const std::string now = v.is_string() ? v.get<std::string>() : "";
      if (core::strip(it->second) != core::strip(now))
        notes.push_back(fmt::format("{}行目: {} 「{}」は書き換えても反映されません（{} のままです）", line, sku, ro.head,
                                    now.empty() ? "空欄" : now));
    }
    std::vector<std::string> diffs;
    for (const HeadCol& m : CSV_MAP) {
      // Stored 120.4 is exported as 120. Coming back as 120 it is no difference, and 120.4 is put
      // back so that saving another column does not round it.
      const double before = current(m.col).value_or(0);
      if (yen_text(before) != yen_text(money[m.col]))
        diffs.push_back(fmt::format("{}: {} → {}", m.head, yen_text(before), yen_text(money[m.col])));
      else
        money[m.col] = before;  // whole-yen cells keep stored fractions
    }
    {
      const auto before = current("shipping_mfn");
      if (before || mfn) {
        // Absent gets a word of its own in the comparison, so a change between not entered and 0
        // counts as a difference, though both could be taken for nothing.
        const std::string a = before ? yen_text(*before) : "未入力", b = mfn ? yen_text(*mfn) : "未入力";
        if (a != b) diffs.push_back(fmt::format("自己配送料: {} → {}", a, b));
        else mfn = before;
      }
    }
    if (pack != pack_now) diffs.push_back(fmt::format("入数: {} → {}", pack_now, pack));
    // check_first_cost may refuse a zero cost for such a SKU, and its exception would end the save
    // for all rows. The row is left out here even if another of its values changed.
    if (!cur["ready"].get<bool>() && money["cogs_incl_tax"] == 0) {
      skipped.push_back(fmt::format("{}行目: {} 原価が空なので飛ばしました", line, sku));
      continue;
    }
    // An unchanged row is not passed on, since save_rows would give it a new dated row all the
    // same.
    if (diffs.empty()) continue;
    std::string what;
    for (std::size_t d = 0; d < diffs.size(); ++d) what += (d ? " / " : "") + diffs[d];
    changes.push_back({{"seller_sku", sku}, {"what", what}});
    json row{{"sku_id", cur["sku_id"].get<std::int64_t>()}, {"valid_from", valid_from}};
    // All five money columns are sent, changed or not, because save_rows reads a missing one as 0
    // and these rows carry no base to restore it from.
    for (const HeadCol& m : CSV_MAP) row[std::string(m.col)] = money[m.col];
    row["shipping_mfn"] = mfn ? json(*mfn) : json(nullptr);
    if (pack != pack_now) row["pack_qty"] = pack;
    save.push_back(std::move(row));
  }

  // Nothing has been written up to here. The preview is built by the same steps as a save, so its
  // list shows the rows that a save would pass on.
  if (!apply)
    return ojson{{"changes", changes}, {"skipped", skipped}, {"notes", notes}, {"rows", save.size()}};
  if (save.empty())
    return ojson{{"changes", json::array()}, {"skipped", skipped}, {"notes", notes}, {"message", "変更はありませんでした"}};
  // Neither a FIFO choice nor tax rates are passed, so changed costs hold from valid_from, and a
  // switch waiting for such a SKU is ended.
  ojson out = save_rows(con, save, log);
  out["skipped"] = skipped;
  out["notes"] = notes;
  if (!skipped.empty()) out["message"] = out["message"].get<std::string>() + fmt::format("（入れなかった行 {}件）", skipped.size());
  return out;
}

}  // namespace profit::costs
