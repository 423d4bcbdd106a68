/*
 * Works out how many days stock lasts by dividing a snapshot quantity by the average daily sales
 * of a recent window. product_stock and own_stock follow the same path: load the snapshot rows,
 * keep the group's SKUs found in them, sum the window's order lines for those SKUs, then turn each
 * pair of quantity and sales into a Stock. They take window and threshold (and scope for FBA) as
 * arguments and do not look up the stored values themselves. The two sides differ in which order
 * lines make the pace, and only the FBA side has a group total.
 */
#include "app/profit/inventory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "app/core/timez.hpp"
#include "app/profit/channel.hpp"
#include "app/profit/engine.hpp"
#include "app/store/plan.hpp"
#include "app/store/settings.hpp"

namespace profit::inventory {

namespace {

// Keeps an IN list below 999, the default cap on bound parameters in older SQLite builds, with
// room for the two dates: 900 + 2 = 902.
constexpr std::size_t IN_BATCH = 900;

template <class List>
bool contains(const List& list, const typename List::value_type& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A whole number in [lo, hi] or one of `choices`; `def` for anything else.
int read_int(SQLite::Database& con, std::string_view key, int def, std::int64_t lo, std::int64_t hi) {
  // The range is checked on the 64-bit value before narrowing, so 4294967326 is refused instead of
  // wrapping round to 30.
  const std::int64_t v = store::setting_int(con, key, def);
  return v >= lo && v <= hi ? static_cast<int>(v) : def;
}

// The pace condition over order lines aliased `o`; `self` picks the own-stock pace.
std::string pace_sql(bool self, std::string_view skus_in) {
  // The placeholders come in a fixed order, first day, last day, then the SKUs, and callers bind
  // in that order. COALESCE keeps lines without a status: NULL <> 'Cancelled' is NULL in SQL and
  // would drop them. The two paces split the lines completely only while SQL_SELF never yields
  // NULL, because NOT NULL is NULL again.
  return fmt::format(
      "SELECT o.seller_sku, SUM(o.quantity) FROM order_line o "
      "WHERE o.biz_date >= ? AND o.biz_date <= ? {} "
      "AND COALESCE(o.order_status, '') <> 'Cancelled' "
      "AND NOT EXISTS (SELECT 1 FROM excluded_order e WHERE e.amazon_order_id = o.amazon_order_id) "
      "AND {}({}) GROUP BY o.seller_sku",
      skus_in, self ? "" : "NOT ", SQL_SELF("o"));
}

void read_sold(SQLite::Statement& q, Sold& out) {
  while (q.executeStep()) {
    // SUM is NULL when every quantity of the SKU is NULL; the SKU then gets no entry and units()
    // reads it as 0.
    if (q.getColumn(1).isNull()) continue;
    // Adds instead of assigning because the batches of sold_in share one map. A SKU should
    // therefore appear once in the caller's list: repeated in two batches, it would be counted
    // twice.
    out[q.getColumn(0).getString()] += q.getColumn(1).getInt64();
  }
}

Sold sold_in(SQLite::Database& con, const std::string& dfrom, const std::string& dto,
             const std::vector<std::string>& skus, bool self) {
  Sold out;
  // 2000 SKUs run as batches of 900, 900 and 200; an empty list runs no query and gives an empty
  // map.
  for (std::size_t at = 0; at < skus.size(); at += IN_BATCH) {
    const std::size_t n = std::min(IN_BATCH, skus.size() - at);
    std::string marks;
    for (std::size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
    // Prepared anew for each batch, since the number of placeholders is part of the SQL text and
    // the last batch is usually shorter.
    SQLite::Statement q(con, pace_sql(self, "AND o.seller_sku IN (" + marks + ")"));
    int b = 1;
    q.bind(b++, dfrom);
    q.bind(b++, dto);
    for (std::size_t i = 0; i < n; ++i) q.bind(b++, skus[at + i]);
    read_sold(q, out);
  }
  return out;
}

Sold sold_all_of(SQLite::Database& con, const std::string& dfrom, const std::string& dto, bool self) {
  Sold out;
  SQLite::Statement q(con, pace_sql(self, ""));
  q.bind(1, dfrom);
  q.bind(2, dto);
  read_sold(q, out);
  return out;
}

// NULL reads as an empty string, so callers cannot tell a missing text from an empty one.
std::string col_text(SQLite::Statement& q, int i) {
  return q.getColumn(i).isNull() ? std::string() : q.getColumn(i).getString();
}

std::int64_t col_int(SQLite::Statement& q, int i) {
  return q.getColumn(i).isNull() ? 0 : q.getColumn(i).getInt64();
}

// The group's SKUs that are in a snapshot, ascending.
template <class Rows>
std::vector<std::string> group_in(SQLite::Database& con, std::int64_t product_id, const Rows& rows) {
  std::vector<std::string> skus;
  // Without a snapshot or without rows the group's SKUs need not be queried. Since only SKUs found
  // in `rows` are returned, the callers can use rows.at() without it throwing.
  if (rows.empty()) return skus;
  for (const std::string& s : product_skus(con, product_id))
    if (rows.count(s)) skus.push_back(s);
  return skus;
}

Stock stock_of(std::int64_t qty, std::int64_t sold, int window, int threshold) {
  Stock s;
  s.qty = qty;
  s.days = days_left(static_cast<double>(qty), static_cast<double>(sold), window);
  // The alert comes from the whole-number comparison, not from the rounded `days`. Requiring
  // `days` as well means a figure shown as null never carries an alert.
  s.alert = s.days && lasts_at_most(qty, sold, window, threshold);
  return s;
}

// An absent value becomes a JSON null, so the key stays in the output.
nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

nlohmann::ordered_json stock_json(const Stock& s, bool with_status) {
  nlohmann::ordered_json j;
  j["qty"] = s.qty;
  j["days"] = s.days ? nlohmann::ordered_json(*s.days) : nlohmann::ordered_json();
  j["alert"] = s.alert;
  if (with_status) j["status"] = opt_text(s.status);
  return j;
}

nlohmann::ordered_json skus_json(const std::map<std::string, Stock>& skus, bool with_status) {
  // Starts as an object so that a group without SKUs is written as {} and not as null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [sku, s] : skus) j[sku] = stock_json(s, with_status);
  return j;
}

}  // namespace

Settings read_settings(SQLite::Database& con) {
  Settings s;
  s.scope = SCOPE_DEFAULT;
  if (auto v = store::setting(con, SCOPE_KEY)) {
    // Stores the matching constant, not a view of *v: the setting's string dies at the end of this
    // block, while the constants outlive the returned Settings.
    for (std::string_view sc : SCOPES)
      if (*v == sc) s.scope = sc;
  }
  const int w = read_int(con, WINDOW_KEY, WINDOW_DEFAULT, WINDOW_CHOICES.front(), WINDOW_CHOICES.back());
  // The range check alone would let 45 through, as it lies between 7 and 90; only the listed
  // windows are accepted.
  s.window = contains(WINDOW_CHOICES, w) ? w : WINDOW_DEFAULT;
  s.threshold = read_int(con, ALERT_KEY, ALERT_DEFAULT, ALERT_MIN, ALERT_MAX);
  return s;
}

std::string_view read_show(SQLite::Database& con) {
  const auto v = store::setting(con, SHOW_KEY);
  std::string_view show = SHOW_DEFAULT;
  if (v)
    for (std::string_view s : SHOWS)
      if (*v == s) show = s;
  // An absent or unknown value has become the default by now, so it leaves here too.
  if (show == SHOW_DEFAULT) return show;
  return store::uses_api(store::load(con), "sp") ? show : SHOW_DEFAULT;
}

// The returned span points at constants with static storage, so it stays valid after the call.
std::span<const std::string_view> show_kinds(std::string_view show) {
  for (const ShowKinds& s : SHOW_KINDS)
    if (s.show == show) return s.kinds;
  return FBA_KINDS;
}

std::int64_t inbound_qty(const SnapRow& row) {
  return row.inbound_working + row.inbound_shipped + row.inbound_receiving;
}

std::int64_t scope_qty(const SnapRow& row, std::string_view scope) {
  std::int64_t q = row.fulfillable;
  // "pending" passes both conditions, which is what makes the scopes nest.
  if (scope == "inbound" || scope == "pending") q += inbound_qty(row);
  if (scope == "pending") q += row.reserved_customer;
  return q;
}

std::pair<std::string, std::string> sales_window(int n, std::optional<std::chrono::year_month_day> today) {
  const std::chrono::sys_days t{today ? *today : core::local_today()};
  // Both ends are included, so going from n days back to one day back gives exactly n days. The
  // arithmetic is on day counts and crosses months and years by itself.
  return {core::format_date(std::chrono::year_month_day{t - std::chrono::days(n)}),
          core::format_date(std::chrono::year_month_day{t - std::chrono::days(1)})};
}

Sold sold_by_sku(SQLite::Database& con, const std::string& dfrom, const std::string& dto,
                 const std::vector<std::string>& skus) {
  return sold_in(con, dfrom, dto, skus, false);
}
Sold sold_all(SQLite::Database& con, const std::string& dfrom, const std::string& dto) {
  return sold_all_of(con, dfrom, dto, false);
}
Sold sold_self_by_sku(SQLite::Database& con, const std::string& dfrom, const std::string& dto,
                      const std::vector<std::string>& skus) {
  return sold_in(con, dfrom, dto, skus, true);
}
Sold sold_self_all(SQLite::Database& con, const std::string& dfrom, const std::string& dto) {
  return sold_all_of(con, dfrom, dto, true);
}

std::optional<double> days_left(double stock, double sold, int n) {
  // Written as a negation so that a NaN in `sold` is turned away too. Otherwise 31 in stock with
  // 60 sold in 30 days is 2 a day, hence 15.5 days.
  if (!(sold > 0) || n <= 0) return std::nullopt;
  return engine::div(stock, engine::div(sold, static_cast<double>(n)));
}

bool alert(std::optional<double> days, int threshold) { return days && *days <= threshold; }

bool lasts_at_most(std::int64_t stock, std::int64_t sold, int n, int days) {
  if (sold <= 0 || n <= 0) return false;
  // Both sides of the division are multiplied by `sold`, which is positive here, so the direction
  // of the comparison holds. With 20 in stock and 41 sold in 30 days, 600 ≤ 615 is true for 15
  // days. The cast makes the right side 64-bit; the left side already is through `stock`.
  return stock * n <= static_cast<std::int64_t>(days) * sold;
}

std::int64_t units(const Sold& sold, const std::string& sku) {
  // Uses find because the map is const and a lookup must not add an entry for a SKU without sales.
  auto it = sold.find(sku);
  return it == sold.end() ? 0 : it->second;
}

namespace {

// The latest snapshot's rows, of every SKU or of a group's SKUs only (through the key).
std::pair<std::optional<std::string>, std::map<std::string, SnapRow>> latest_of(SQLite::Database& con,
                                                                                 std::optional<std::int64_t> product_id) {
  std::map<std::string, SnapRow> rows;
  auto t = ingest::inventory::taken_at(con);
  // An absent instant is how callers recognise that nothing was ever fetched; a fetch without rows
  // goes on and returns its instant with an empty map.
  if (!t) return {std::nullopt, rows};
  SQLite::Statement q(con,
                      std::string("SELECT seller_sku, asin, fnsku, fulfillable, unsellable, inbound_working, "
                                  "inbound_shipped, inbound_receiving, reserved_customer, reserved_total, researching "
                                  "FROM inventory_snapshot WHERE taken_at_utc = ?") +
                          (product_id ? " AND seller_sku IN (SELECT seller_sku FROM sku WHERE product_id = ?)" : ""));
  q.bind(1, *t);
  // The second placeholder exists only with a group filter; binding it without one would throw.
  if (product_id) q.bind(2, static_cast<int64_t>(*product_id));
  while (q.executeStep()) {
    SnapRow r;
    r.seller_sku = q.getColumn(0).getString();
    r.asin = col_text(q, 1);
    r.fnsku = col_text(q, 2);
    r.fulfillable = col_int(q, 3);
    r.unsellable = col_int(q, 4);
    r.inbound_working = col_int(q, 5);
    r.inbound_shipped = col_int(q, 6);
    r.inbound_receiving = col_int(q, 7);
    r.reserved_customer = col_int(q, 8);
    r.reserved_total = col_int(q, 9);
    r.researching = col_int(q, 10);
    r.taken_at_utc = *t;
    // The key is copied before the row is moved from, since a pair builds its first member first.
    rows.emplace(r.seller_sku, std::move(r));
  }
  return {t, rows};
}

}  // namespace

std::pair<std::optional<std::string>, std::map<std::string, SnapRow>> latest(SQLite::Database& con) {
  return latest_of(con, std::nullopt);
}

std::pair<std::optional<std::string>, std::map<std::string, OwnRow>> own_latest(SQLite::Database& con) {
  return ingest::mfn_stock::latest(con);
}

std::vector<std::string> product_skus(SQLite::Database& con, std::int64_t product_id) {
  SQLite::Statement q(con, "SELECT seller_sku FROM sku WHERE product_id = ? ORDER BY seller_sku");
  q.bind(1, product_id);
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

FbaStock product_stock(SQLite::Database& con, std::int64_t product_id, std::string_view scope, int window,
                       int threshold, std::optional<std::chrono::year_month_day> today) {
  FbaStock out;
  out.scope = std::string(scope);
  out.window = window;
  out.alert_days = threshold;
  auto [taken, rows] = latest_of(con, product_id);  // the group's rows of the snapshot only
  // Set before the early return, so a group without FBA rows still tells when the snapshot was
  // taken, while `product` stays absent.
  out.taken_at = taken;
  const std::vector<std::string> skus = group_in(con, product_id, rows);
  if (skus.empty()) return out;
  const auto [dfrom, dto] = sales_window(window, today);
  const Sold sold = sold_by_sku(con, dfrom, dto, skus);
  std::int64_t qty_sum = 0, sold_sum = 0;
  for (const std::string& s : skus) {
    const std::int64_t qty = scope_qty(rows.at(s), scope);
    const std::int64_t n = units(sold, s);
    out.skus.emplace(s, stock_of(qty, n, window, threshold));
    // A SKU with stock but no sales still adds its quantity, which lengthens the group's days.
    qty_sum += qty;
    sold_sum += n;
  }
  out.product = stock_of(qty_sum, sold_sum, window, threshold);
  return out;
}

OwnStock own_stock(SQLite::Database& con, std::int64_t product_id, int window, int threshold,
                   std::optional<std::chrono::year_month_day> today, std::optional<core::Instant> now) {
  OwnStock out;
  out.window = window;
  out.alert_days = threshold;
  // Asked before anything can return early, so the flag is filled even when there is no merchant
  // stock to show.
  out.waiting = ingest::mfn_stock::waiting(con, now);
  auto [taken, rows] = own_latest(con);
  out.taken_at = taken;
  const std::vector<std::string> skus = group_in(con, product_id, rows);
  if (skus.empty()) return out;
  const auto [dfrom, dto] = sales_window(window, today);
  const Sold sold = sold_self_by_sku(con, dfrom, dto, skus);
  for (const std::string& s : skus) {
    const OwnRow& r = rows.at(s);
    // Clamped before the calculation, so a negative listing gives 0 days and not a negative
    // number.
    Stock st = stock_of(std::max<std::int64_t>(0, r.quantity), units(sold, s), window, threshold);
    st.status = r.status;
    out.skus.emplace(s, std::move(st));
  }
  return out;
}

nlohmann::ordered_json FbaStock::to_json() const {
  // ordered_json keeps the order of insertion, so the order of these assignments is the order of
  // the keys in the output.
  nlohmann::ordered_json j;
  j["taken_at"] = opt_text(taken_at);
  j["scope"] = scope;
  j["window"] = window;
  j["alert_days"] = alert_days;
  j["product"] = product ? stock_json(*product, false) : nlohmann::ordered_json();
  j["skus"] = skus_json(skus, false);
  return j;
}

nlohmann::ordered_json OwnStock::to_json() const {
  nlohmann::ordered_json j;
  j["kind"] = KIND_OWN;
  j["taken_at"] = opt_text(taken_at);
  j["waiting"] = waiting;
  j["window"] = window;
  j["alert_days"] = alert_days;
  j["skus"] = skus_json(skus, true);
  return j;
}

}  // namespace profit::inventory
