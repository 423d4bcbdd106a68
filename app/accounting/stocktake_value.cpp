// Valuation of a take day's counts: unit costs, tax rates, selling prices and the stock sheet's
// rows and totals, the expense breakdown's stock rows and the stranded-stock notice. Reads only.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "app/accounting/accounting.hpp"
#include "app/accounting/stocktake.hpp"
#include "app/core/money.hpp"
#include "app/profit/taxrate.hpp"

namespace accounting {
namespace {

using Json = nlohmann::ordered_json;

// Order lines that give a selling price (alias `ol`).
constexpr const char* SELLING = "ol.order_status IS NOT NULL AND ol.order_status <> 'Cancelled' AND ol.quantity > 0 "
                                "AND ol.item_price > 0 AND NOT EXISTS (SELECT 1 FROM excluded_order e "
                                "WHERE e.amazon_order_id = ol.amazon_order_id)";

// Picks the last entry dated on or before `day`. The walk stops at the first later entry, so the
// list must be in ascending day order; days compare as text, which fits YYYY-MM-DD. Of entries
// sharing a day the last one wins. The pointer leads into the list, so the book must outlive it.
const PurchaseCostBook::Entry* last_on_or_before(const std::vector<PurchaseCostBook::Entry>* list, std::string_view day) {
  if (!list) return nullptr;
  const PurchaseCostBook::Entry* out = nullptr;
  for (const auto& e : *list) {
    if (e.day > day) break;
    out = &e;
  }
  return out;
}

// Looks up without inserting and returns a pointer into the map, null when the key is missing. The
// map must outlive the pointer.
template <class Map>
const typename Map::mapped_type* find_in(const Map& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

Json number_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Reads every cost source once into three maps, so at() needs no SQL. Costs changed in the
// database afterwards are not seen until a new book is built.
PurchaseCostBook::PurchaseCostBook(SQLite::Database& con) {
  {
    // The order groups a SKU's rows by start day, with id settling ties. Both the repeat check
    // below and last_on_or_before depend on it.
    SQLite::Statement q(con, "SELECT s.seller_sku, c.valid_from, c.cogs_incl_tax, c.source FROM cost_profile c "
                             "JOIN sku s ON s.sku_id = c.sku_id ORDER BY s.seller_sku, c.valid_from, c.id");
    std::string prev_sku;
    bool has_prev = false;
    double prev_v = 0;
    while (q.executeStep()) {
      std::string sku = q.getColumn(0).getString();
      const bool has_cost = !q.getColumn(2).isNull();
      const double cost_v = has_cost ? q.getColumn(2).getDouble() : 0.0;
      // A row counts as a repeat only when the same SKU's previous row had a cost and the two
      // agree within 1e-9. With 1000 from January and 1000 again from March only January is kept,
      // so the cost still dates from January. A null cost in between breaks the chain.
      const bool repeated = sku == prev_sku && has_prev && has_cost && std::fabs(prev_v - cost_v) < 1e-9;
      // The previous values advance on every row, including rows skipped below, so each row is
      // compared with its direct predecessor.
      prev_sku = sku;
      has_prev = has_cost;
      prev_v = cost_v;
      // Rows of this source stay out of the entered costs; the cost_switch query below supplies
      // switch costs under their base_day.
      if (q.getColumn(3).getString() == "fifo_switch") continue;
      if (repeated) continue;  // only other columns changed
      // A null cost is stored as an entry, not dropped. It ends the older cost from that day on,
      // and at() then reports no cost.
      std::optional<double> cost;
      if (has_cost) cost = cost_v;
      entered_[sku].push_back({q.getColumn(1).getString(), cost});
    }
  }
  {
    // Cancelled switches and those without a base day are left out; without a day an entry could
    // not be placed among the others.
    SQLite::Statement q(con, "SELECT s.seller_sku, w.base_day, w.cogs_incl_tax FROM cost_switch w "
                             "JOIN sku s ON s.sku_id = w.sku_id WHERE w.status IN ('waiting', 'done') "
                             "AND w.base_day IS NOT NULL AND w.base_day <> '' ORDER BY s.seller_sku, w.base_day, w.id");
    while (q.executeStep())
      switched_[q.getColumn(0).getString()].push_back({q.getColumn(1).getString(), q.getColumn(2).getDouble()});
  }
  // Only legacy costs not yet marked as applied are read.
  SQLite::Statement q(con, "SELECT seller_sku, cogs_incl_tax FROM legacy_cost WHERE applied_at IS NULL OR applied_at = ''");
  while (q.executeStep()) legacy_[q.getColumn(0).getString()] = q.getColumn(1).getDouble();
}

// Tries the sources in a fixed order: the newest dated cost up to the day, then the first entered
// cost even though it starts later, then the legacy cost. The flag names the fallback used and is
// empty for a regular dated cost.
CostAt PurchaseCostBook::at(const std::string& sku, std::string_view day) const {
  const auto* entered = find_in(entered_, sku);
  const Entry* a = last_on_or_before(entered, day);
  const Entry* b = last_on_or_before(find_in(switched_, sku), day);
  // The later of the two candidates wins: for a day in July, a cost entered from 2026-07-01 beats
  // a switch of 2026-06-10.
  const Entry* best = b && (!a || b->day >= a->day) ? b : a;  // on the same day the switch wins
  if (best) {
    // A dated entry settles the matter even when its cost is null or zero: the result is "none"
    // with the entry's day, and no fallback is tried.
    if (best->cost && *best->cost > 0) return {best->cost, best->day, ""};
    return {std::nullopt, best->day, "none"};
  }
  // Reached only when nothing is dated on or before the day, so the first entry lies after it. A
  // cost of 800 from 2026-07-01 asked for on 2026-06-30 gives 800 marked "before". Switch costs
  // are not borrowed this way.
  if (entered && !entered->empty() && entered->front().cost && *entered->front().cost > 0)
    return {entered->front().cost, entered->front().day, "before"};
  // A legacy cost carries no day, so `from` stays empty and cost_rate falls back to the take day.
  if (auto l = find_in(legacy_, sku); l && *l > 0) return {*l, "", "legacy"};
  return {std::nullopt, "", "none"};
}

// Loads the sales tax data for a window that ends on the day and starts TAX_LOOKBACK_DAYS earlier.
TaxRates tax_rates(SQLite::Database& con, std::string_view day) {
  return profit::sales_tax::load(con, shift_day(day, -TAX_LOOKBACK_DAYS), std::string(day));
}

// Returns the tax rate contained in a cost, and true when that rate is a guess. The look-up uses
// the day the cost dates from, because a cost entered under one rate keeps it after the SKU moves
// to another.
std::pair<double, bool> cost_rate(const TaxRates* model, const std::string& sku, std::string_view from,
                                  std::string_view day) {
  if (!model) return {profit::sales_tax::DEFAULT_RATE, true};
  auto r = model->rate_at(sku, from.empty() ? day : from);
  const auto& known = profit::taxrate::RATES;
  // A rate that matches no known one within 1e-9 is treated like a missing one. A stored 0.085,
  // for example, gives the model's default for the take day, marked as a guess.
  if (!r || std::none_of(known.begin(), known.end(), [&](double k) { return std::fabs(k - *r) < 1e-9; }))
    return {model->default_rate(day), true};
  return {*r, false};
}

// Prices each SKU by its average over the last SELL_DAYS days, or failing that by its last sale
// day. A SKU with no usable sale up to the day is absent from the result.
std::map<std::string, SellPrice> sell_prices(SQLite::Database& con, std::string_view day_in,
                                             const std::vector<std::string>& skus) {
  const std::string day(day_in);
  std::map<std::string, SellPrice> out;
  if (skus.empty()) return out;
  // The set drops duplicates and filters the average query, which returns every SKU sold in the
  // window.
  const std::set<std::string> wanted(skus.begin(), skus.end());
  // ABS subtracts a discount whichever sign it was stored with. The sums give an average per unit,
  // not per order: 1800 for 2 pieces and 1100 for 1 give 2900 / 3. SELLING demands a positive
  // quantity, so the divisor is never zero.
  SQLite::Statement avg(con, fmt::format("SELECT ol.seller_sku, SUM(ol.item_price - ABS(COALESCE(ol.promotion_discount, 0))), "
                                         "SUM(ol.quantity) FROM order_line ol WHERE ol.biz_date BETWEEN ? AND ? AND {} "
                                         "GROUP BY ol.seller_sku",
                                         SELLING));
  // BETWEEN includes both ends, hence the minus one: the take day itself is one of the SELL_DAYS
  // days.
  avg.bind(1, shift_day(day, -(SELL_DAYS - 1)));
  avg.bind(2, day);
  while (avg.executeStep()) {
    std::string sku = avg.getColumn(0).isNull() ? "" : avg.getColumn(0).getString();
    if (!wanted.count(sku)) continue;
    out[sku] = {avg.getColumn(1).getDouble() / avg.getColumn(2).getDouble(), "avg", ""};
  }
  // The last sale day through the (seller_sku, biz_date) index, newest first, and its lines.
  SQLite::Statement last(con, fmt::format("SELECT ol.biz_date, SUM(ol.item_price - ABS(COALESCE(ol.promotion_discount, 0))), "
                                          "SUM(ol.quantity) FROM order_line ol WHERE ol.seller_sku = ?1 AND {} AND "
                                          "ol.biz_date = (SELECT ol.biz_date FROM order_line ol WHERE ol.seller_sku = ?1 "
                                          "AND ol.biz_date <= ?2 AND {} ORDER BY ol.biz_date DESC LIMIT 1) GROUP BY ol.biz_date",
                                          SELLING, SELLING));
  for (const auto& sku : wanted) {
    // Only SKUs without a recent average pay for this look-up.
    if (out.count(sku)) continue;
    // SQLite refuses new bindings on a statement that is still stepping, so the reset must come
    // first.
    last.reset();
    last.bind(1, sku);
    last.bind(2, day);
    // All qualifying lines of that last day are averaged together, and the day is kept to show how
    // old the price is. A single line of 1500 for 2 pieces gives 750.
    if (last.executeStep() && last.getColumn(2).getDouble() > 0)
      out[sku] = {last.getColumn(1).getDouble() / last.getColumn(2).getDouble(), "last", last.getColumn(0).getString()};
  }
  return out;
}

// Returns a name for each given SKU that is in the sku table. A registered SKU without a name maps
// to an empty string, while an unregistered one has no entry; stock_rows relies on that
// difference.
std::map<std::string, std::string> stock_names(SQLite::Database& con, const std::vector<std::string>& skus) {
  std::map<std::string, std::string> out;
  if (skus.empty()) return out;
  con.exec("CREATE TEMP TABLE IF NOT EXISTS _stock_sku (sku TEXT PRIMARY KEY)");
  // The table lives as long as the connection, so rows of an earlier call could still be in it.
  con.exec("DELETE FROM temp._stock_sku");
  // Empties the table on every way out, exceptions included. Errors are swallowed because a
  // destructor that throws would end the program. The name query is declared later and so is
  // finalised before this DELETE runs.
  struct Emptied {
    SQLite::Database& con;
    ~Emptied() {
      try {
        con.exec("DELETE FROM temp._stock_sku");
      } catch (...) {
      }
    }
  } emptied{con};
  {
    // OR IGNORE lets the caller pass the same SKU twice despite the primary key.
    SQLite::Statement ins(con, "INSERT OR IGNORE INTO temp._stock_sku (sku) VALUES (?)");
    // A deferred block: the temporary table is the connection's own, so no write lock is taken.
    con.exec("SAVEPOINT stock_names");
    // A savepoint, unlike BEGIN, also works when the caller already has a transaction open.
    try {
      for (const auto& s : skus) {
        ins.reset();
        ins.bind(1, s);
        ins.exec();
      }
    } catch (...) {
      // ROLLBACK TO undoes the inserts but leaves the savepoint open; RELEASE is needed to close
      // it.
      con.exec("ROLLBACK TO stock_names");
      con.exec("RELEASE stock_names");
      throw;
    }
    con.exec("RELEASE stock_names");
  }
  // The catalogue name comes first, found by the SKU's own ASIN or, if that is blank, the ASIN of
  // its newest order line. Next comes the newest non-empty product name among the order lines,
  // then an empty string. The inner join drops unregistered SKUs.
  SQLite::Statement q(con,
                      "SELECT t.sku, COALESCE("
                      " (SELECT c.item_name FROM catalog_item c WHERE c.asin = COALESCE(NULLIF(s.asin, ''), "
                      "   (SELECT ol.asin FROM order_line ol WHERE ol.seller_sku = t.sku AND ol.asin IS NOT NULL "
                      "    AND ol.asin <> '' ORDER BY ol.biz_date DESC LIMIT 1))),"
                      " (SELECT ol.product_name FROM order_line ol WHERE ol.seller_sku = t.sku AND "
                      "  ol.product_name IS NOT NULL AND ol.product_name <> '' ORDER BY ol.biz_date DESC LIMIT 1), '') "
                      "FROM temp._stock_sku t JOIN sku s ON s.seller_sku = t.sku");
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
  return out;
}

// Merges ledger, inbound and own stock into one entry per SKU. A SKU found in just one table still
// gets an entry, and its other fields stay as Counts sets them up.
std::map<std::string, Counts> counts(SQLite::Database& con, std::string_view day_in) {
  const std::string day(day_in);
  std::map<std::string, Counts> out;
  SQLite::Statement led(con, "SELECT seller_sku, sellable, unsellable, transit FROM stock_ledger WHERE take_day = ?");
  led.bind(1, day);
  while (led.executeStep()) {
    auto& c = out[led.getColumn(0).getString()];
    c.sellable = led.getColumn(1).getInt64();
    c.unsellable = led.getColumn(2).getInt64();
    c.transit = led.getColumn(3).getInt64();
  }
  // Snapshot rows without inbound stock are skipped, so a SKU that shows only sellable pieces
  // there gets no entry.
  SQLite::Statement snap(con, "SELECT seller_sku, working, shipped, receiving FROM stock_snap WHERE take_day = ? "
                              "AND (working <> 0 OR shipped <> 0 OR receiving <> 0)");
  snap.bind(1, day);
  while (snap.executeStep()) {
    auto& c = out[snap.getColumn(0).getString()];
    c.working = snap.getColumn(1).getInt64();
    c.shipped = snap.getColumn(2).getInt64();
    c.receiving = snap.getColumn(3).getInt64();
  }
  SQLite::Statement own(con, "SELECT seller_sku, qty FROM stock_own WHERE take_day = ?");
  own.bind(1, day);
  while (own.executeStep()) out[own.getColumn(0).getString()].own = own.getColumn(1).getInt64();
  return out;
}

// Builds the sheet of one take day. Whatever the caller leaves null in `shared` is loaded here, so
// a caller with many days can load the common parts once.
Json stock_rows(SQLite::Database& con, std::string_view day_in, const StockShared& shared) {
  const std::string day(day_in);
  const auto cnt = counts(con, day);
  // This optional and the other own_ ones hold the parts loaded here. They stand at function level
  // because the references taken below must stay valid until the return.
  std::optional<Fixes> own_fixes;
  const Fixes& steps = shared.fixes ? *shared.fixes : own_fixes.emplace(fixes(con));
  std::optional<PurchaseCostBook> own_book;
  const PurchaseCostBook& book = shared.book ? *shared.book : own_book.emplace(con);
  std::optional<TaxRates> own_model;
  const TaxRates* model = shared.model;
  // With no counts the rates are not loaded and the model stays null, which cost_rate accepts.
  if (!model && !cnt.empty()) model = &own_model.emplace(tax_rates(con, day));
  std::vector<std::string> counted;
  for (const auto& [sku, c] : cnt) counted.push_back(sku);
  std::optional<std::map<std::string, std::string>> own_names;
  const auto& names = shared.names ? *shared.names : own_names.emplace(stock_names(con, counted));
  Json st = state(con, day);
  const bool ok_day = st["ledger_status"] == "ok";
  const auto prices = sell_prices(con, day, counted);

  // SKUs with a correction step join the counted ones: a step can hold stock for a SKU without
  // counts, and one that no longer holds must be reported.
  std::set<std::string> all(counted.begin(), counted.end());
  for (const auto& [sku, s] : steps) all.insert(sku);

  Json rows = Json::array(), stale = Json::array();
  std::int64_t qty_sum = 0, nocost_n = 0, nocost_qty = 0, guess_n = 0, unreg_n = 0, fix_n = 0, fix_sum = 0;
  double cost_sum = 0, ex_sum = 0, sell_sum = 0;
  for (const auto& sku : all) {
    const Counts c = cnt.count(sku) ? cnt.at(sku) : Counts{};
    const std::int64_t ledger = c.sellable + c.unsellable + c.transit;
    auto [held, not_holding] = pick_fix(find_in(steps, sku), day, ledger);
    // A step that no longer fits is reported only once the ledger is fetched; before that the
    // ledger figure says nothing about the step.
    if (not_holding && ok_day) {
      stale.push_back({{"sku", sku}, {"was", not_holding->ledger_was}, {"now", ledger},
                       {"fba_qty", not_holding->fba_qty}, {"reason", not_holding->reason},
                       {"from_day", not_holding->from_day}});
    }
    // The correction replaces the ledger figure, not the whole quantity. With a ledger of 3 and a
    // corrected count of 0 it is -3, and inbound and own stock still add on top.
    const std::int64_t fix = held ? held->fba_qty - ledger : 0;
    const std::int64_t qty = ledger + c.working + c.shipped + c.receiving + c.own + fix;
    // A held correction keeps its row even at zero, so it stays visible on the sheet. Other SKUs
    // at zero or below enter neither rows nor totals.
    if (qty <= 0 && !held) continue;

    const CostAt cost = book.at(sku, day);
    std::optional<double> cost_total, cost_ex, rate;
    bool guess = false;
    if (cost.cost) {
      cost_total = static_cast<double>(qty) * *cost.cost;
      auto [r, g] = cost_rate(model, sku, cost.from, day);
      rate = r;
      guess = g;
      // The cost includes tax, so it is divided by one plus the rate: 3 pieces at 1080 make 3240,
      // and at 8 % that is 3000 without tax.
      cost_ex = *cost_total / (1 + r);
      cost_sum += *cost_total;
      ex_sum += *cost_ex;
      if (g) ++guess_n;
    } else {
      // Stock without a cost adds nothing to the cost sums, so its SKUs and pieces are counted
      // apart to show what the sums leave out.
      ++nocost_n;
      nocost_qty += qty;
    }
    const SellPrice* sp = find_in(prices, sku);
    std::optional<double> sell_total;
    if (sp) {
      sell_total = static_cast<double>(qty) * sp->price;
      sell_sum += *sell_total;
    }
    const std::string* name = find_in(names, sku);
    // Only a missing key means unregistered; an empty name does not.
    if (!name) ++unreg_n;
    if (held) {
      ++fix_n;
      fix_sum += fix;
    }
    qty_sum += qty;
    // The skip must stay below all the sums and above the row, so both modes give the same totals.
    if (shared.totals_only) continue;
    rows.push_back({{"sku", sku},
                    {"name", name ? *name : ""},
                    {"sellable", c.sellable},
                    {"unsellable", c.unsellable},
                    {"transit", c.transit},
                    {"working", c.working},
                    {"shipped", c.shipped},
                    {"receiving", c.receiving},
                    {"own", c.own},
                    {"qty", qty},
                    {"cost", number_or_null(cost.cost)},
                    {"cost_from", cost.from},
                    {"cost_flag", cost.flag},
                    {"cost_total", number_or_null(cost_total)},
                    {"cost_ex", number_or_null(cost_ex)},
                    {"rate", number_or_null(rate)},
                    {"rate_guess", guess},
                    {"sell", sp ? Json(sp->price) : Json(nullptr)},
                    {"sell_flag", sp ? sp->flag : ""},
                    {"sell_day", sp ? sp->day : ""},
                    {"sell_total", number_or_null(sell_total)},
                    {"ledger", ledger},
                    {"fix", fix},
                    {"fix_qty", held ? Json(held->fba_qty) : Json(nullptr)},
                    {"fix_reason", held ? held->reason : ""},
                    {"fix_stale", static_cast<bool>(not_holding) && ok_day},
                    {"unregistered", !name}});
  }
  // Money is rounded once, on the sums. Three rows of 100.4 give 301, where rounding each row
  // would give 300.
  Json totals{{"qty", qty_sum},
              {"cost_total", core::round_half_up(cost_sum)},
              {"cost_ex", core::round_half_up(ex_sum)},
              {"sell_total", core::round_half_up(sell_sum)},
              {"nocost_n", nocost_n},
              {"nocost_qty", nocost_qty},
              {"rate_guess_n", guess_n},
              {"unregistered_n", unreg_n},
              {"fix_n", fix_n},
              {"fix_qty", fix_sum},
              {"stale_n", stale.size()}};
  return Json{{"day", day}, {"rows", std::move(rows)}, {"totals", std::move(totals)}, {"state", std::move(st)},
              {"stale", std::move(stale)}};
}

Json view(SQLite::Database& con, std::string_view day) {
  Json out = stock_rows(con, valid_day(day));
  out["orphans"] = orphan_days(con);
  return out;
}

// Gives each month its closing stock, from the app's own count if that day's ledger is fetched,
// otherwise from the frozen figures, otherwise null. Each `ym` must read YYYY-MM, since its parts
// are cut out by position and a malformed one throws.
Json ledger_stock(SQLite::Database& con, const std::vector<std::string>& yms) {
  const int cd = close_day(con);
  std::vector<std::pair<std::string, std::string>> month_days;
  std::vector<std::string> ok_days;
  SQLite::Statement st(con, "SELECT ledger_status, ledger_at, snap_at FROM stock_take WHERE take_day = ?");
  std::map<std::string, std::pair<std::string, std::string>> ok_at;  // day -> (ledger_at, snap_at)
  for (const auto& ym : yms) {
    const std::string d = take_day(std::stoi(ym.substr(0, 4)), std::stoi(ym.substr(5, 2)), cd);
    month_days.emplace_back(ym, d);
    st.reset();
    st.bind(1, d);
    // Only a fetched ledger qualifies. Own stock entered on a day still pending would otherwise
    // pass for the whole stock.
    if (st.executeStep() && !st.getColumn(0).isNull() && st.getColumn(0).getString() == "ok") {
      ok_days.push_back(d);
      ok_at[d] = {st.getColumn(1).isNull() ? "" : st.getColumn(1).getString(),
                  st.getColumn(2).isNull() ? "" : st.getColumn(2).getString()};
    }
  }
  std::optional<PurchaseCostBook> book;
  std::optional<TaxRates> model;
  std::map<std::string, std::string> members;
  Fixes steps;
  if (!ok_days.empty()) {
    // One rate model serves all months, so it has to reach from the lookback before the earliest
    // day to the latest day.
    const auto [lo, hi] = std::minmax_element(ok_days.begin(), ok_days.end());
    book.emplace(con);
    model.emplace(profit::sales_tax::load(con, shift_day(*lo, -TAX_LOOKBACK_DAYS), *hi));
    // Empty names are enough: no rows are built in totals mode, and stock_rows then checks only
    // whether the key exists.
    SQLite::Statement q(con, "SELECT seller_sku FROM sku");
    while (q.executeStep()) members[q.getColumn(0).getString()] = "";
    steps = fixes(con);
  }
  SQLite::Statement frozen(con, "SELECT row_id, value FROM acct_frozen WHERE ym = ? AND row_id IN ('r41', 'r42', 'r43')");
  Json out = Json::object();
  for (const auto& [ym, d] : month_days) {
    if (ok_at.count(d)) {
      // Dereferencing the optionals is sound here: a day in ok_at is also in ok_days, and then
      // both were filled above.
      Json r = stock_rows(con, d, {&*book, &*model, &members, &steps, /*totals_only=*/true});
      const Json& t = r["totals"];
      out[ym] = {{"src", "app"},          {"day", d},
                 {"r41", t["qty"]},       {"r42", t["cost_total"]},
                 {"r43", t["sell_total"]}, {"cost_ex", t["cost_ex"]},
                 {"nocost_n", t["nocost_n"]}, {"ledger_at", ok_at[d].first},
                 {"snap_at", ok_at[d].second}, {"fix_n", t["fix_n"]},
                 {"fix_qty", t["fix_qty"]}, {"stale_n", t["stale_n"]}};
      continue;
    }
    frozen.reset();
    frozen.bind(1, ym);
    Json r{{"src", "excel"}, {"day", d}};
    bool any = false;
    while (frozen.executeStep()) {
      r[frozen.getColumn(0).getString()] = frozen.getColumn(1).getDouble();
      any = true;
    }
    // A month with neither a fetched ledger nor frozen figures is null, which keeps it distinct
    // from a month with zero stock.
    if (!any) {
      out[ym] = nullptr;
      continue;
    }
    // Frozen months may lack some figures. Filling them with null keeps these keys present
    // whichever source a month has.
    for (const char* k : {"r41", "r42", "r43"})
      if (!r.contains(k)) r[k] = nullptr;
    r["cost_ex"] = nullptr;
    r["nocost_n"] = nullptr;
    r["ledger_at"] = "";
    r["snap_at"] = "";
    out[ym] = std::move(r);
  }
  return out;
}

// Finds SKUs whose positive FBA count is the same on the last two regular take days while the
// newest inventory snapshot shows nothing for them. Needs two such days and a snapshot, and
// returns an empty list otherwise.
std::vector<Stranded> stranded(SQLite::Database& con) {
  std::vector<std::string> days;
  {
    SQLite::Statement q(con, "SELECT take_day FROM stock_take WHERE ledger_status = 'ok' AND spot = 0 "
                             "ORDER BY take_day DESC LIMIT 2");
    while (q.executeStep()) days.push_back(q.getColumn(0).getString());
  }
  if (days.size() < 2) return {};
  const std::string cur = days[0], prev = days[1];
  auto fba = [&](const std::string& d) {
    std::map<std::string, std::int64_t> m;
    SQLite::Statement q(con, "SELECT seller_sku, sellable + unsellable + transit FROM stock_ledger "
                             "WHERE take_day = ? AND sellable + unsellable + transit > 0");
    q.bind(1, d);
    while (q.executeStep()) m[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    return m;
  };
  const auto now = fba(cur), before = fba(prev);
  std::map<std::string, std::int64_t> snap;
  {
    // COALESCE is needed because a single null column would turn the whole sum into null.
    SQLite::Statement q(con, "SELECT seller_sku, COALESCE(fulfillable, 0) + COALESCE(unsellable, 0) + "
                             "COALESCE(reserved_total, 0) + COALESCE(inbound_working, 0) + COALESCE(inbound_shipped, 0) + "
                             "COALESCE(inbound_receiving, 0) FROM inventory_snapshot WHERE taken_at_utc = "
                             "(SELECT MAX(taken_at_utc) FROM inventory_snapshot)");
    bool any = false;
    while (q.executeStep()) {
      any = true;
      snap[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    }
    // Without this return every unmoved SKU would look absent from the listing side and be
    // reported.
    if (!any) return {};
  }
  const Fixes steps = fixes(con);
  std::vector<Stranded> out;
  for (const auto& [sku, q] : now) {
    auto b = before.find(sku);
    if (b == before.end() || b->second != q) continue;
    // A SKU missing from the snapshot counts as zero there, so it stays a suspect.
    if (auto s = snap.find(sku); s != snap.end() && s->second != 0) continue;
    // A correction that holds on the newer day already deals with the SKU, so it is not reported
    // again.
    if (pick_fix(find_in(steps, sku), cur, q).first) continue;
    out.push_back({sku, q, prev, cur});
  }
  // The stable sort leaves equal quantities in SKU order, as the map delivered them, so the notice
  // text does not vary between runs.
  std::stable_sort(out.begin(), out.end(), [](const Stranded& a, const Stranded& b) { return a.qty > b.qty; });
  return out;
}

// Turns the stranded list into one notice, or null when there is nothing to report.
Json notice_row(SQLite::Database& con) {
  const auto list = stranded(con);
  if (list.empty()) return nullptr;
  const std::size_t n = list.size();
  std::int64_t q = 0;
  for (const auto& s : list) q += s.qty;
  std::string top;
  // The list is sorted by quantity, so these are the three largest; a suffix is added when there
  // are more.
  for (std::size_t i = 0; i < std::min<std::size_t>(3, n); ++i) top += (i ? "・" : "") + list[i].sku;
  if (n > 3) top += "\u3000ほか";
  // Every entry carries the same two days, so the first one speaks for all.
  const std::string& a = list[0].prev;
  const std::string& b = list[0].cur;
  // The signature joins the newer day, the number of SKUs and the total pieces, as in
  // stranded:2026-06-30:4:20, so it changes when one of these does.
  return Json{
      {"kind", "stranded"},
      {"text", fmt::format("取り残された在庫の疑いがある商品が {}件あります", n)},
      {"title", fmt::format("AmazonのFBA在庫はあるのに出品側では0で、{} から {} まで1個も動いていません（{}・合わせて {}個）。"
                            "出品が壊れて売ることも引き上げることもできない在庫か、元帳の数が止まっているかのどちらかで、"
                            "どちらも棚卸の数が多く出ます。押すと 会計＞棚卸 を開きます（数が違っていれば「調整」で直せます）",
                            a, b, top, core::with_commas(q))},
      {"go", "stock"},
      {"sig", fmt::format("stranded:{}:{}:{}", b, n, q)}};
}

}  // namespace accounting
