/*
 * Answers the product pages: the group list with its saved tab order, the sales ranking, the SKUs
 * that belong to no group, and one group's order lines broken down by ASIN and SKU, in total or
 * per day. The list, the ranking and the unmapped SKUs are kept as finished text under a key made
 * from the data's stamp, so a repeated ask reads no tables. Both breakdowns check and order the
 * dates first, then make sure that the group exists, and then read its lines through
 * `group_lines`, which relies on `_sku_scope` to tell a real group from the unregistered bucket.
 */
#include "app/web/routes_products.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/core/timez.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/period.hpp"
#include "app/profit/summary.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/web/api.hpp"
#include "app/web/data_memo.hpp"

namespace web {

namespace {

namespace pp = profit::period;

// Unmapped SKUs listed by their sales, at most.
constexpr std::size_t UNMAPPED_SALES_MAX = 60;

// A tab element as a group id: whole numbers and texts of digits; anything else none.
std::optional<std::int64_t> as_id(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // Below 9e15 a double still holds whole numbers exactly (the limit is 2^53, about 9.007e15),
    // and the cast to 64 bits cannot overflow. The test for finite comes first, so NaN and
    // infinity end as no id.
    const double d = v.get<double>();
    // A whole number written with a point (8.0) is one; 3.9 is no group's id, not group 3.
    if (std::isfinite(d) && std::abs(d) < 9e15 && d == std::trunc(d)) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string_view s = core::trim_space(v.get_ref<const std::string&>());
    // At most 18 characters, sign included: 999999999999999999 still fits into 64 bits, so the
    // conversion below cannot go out of range.
    if (s.empty() || s.size() > 18) return std::nullopt;
    // One leading sign is allowed: "+7" is 7 and "-3" is -3, while a sign alone is refused by the
    // next line.
    std::size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    // What is left is an optional sign and one or more digits, so `stoll` reads the whole text and
    // does not throw.
    return std::stoll(std::string(s));
  }
  // Booleans, null, arrays and objects end up here.
  return std::nullopt;
}

// The ids come in no particular order and include the system groups. That is enough for
// `_tab_state`, which uses them as a set of allowed ids and takes the order from the saved list.
std::vector<std::int64_t> all_group_ids(SQLite::Database& con) {
  std::vector<std::int64_t> ids;
  SQLite::Statement q(con, "SELECT product_id FROM product");
  while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
  return ids;
}

// What the catalog knows about an ASIN. Empty texts stand for unknown and leave as null through
// `text_or_null`.
struct Catalog {
  std::string item_name, size, image_url;
};
// Looks the ASINs up one by one with a single prepared statement. An ASIN without a catalog row is
// simply missing from the map, so callers have to handle a failed `find`.
std::unordered_map<std::string, Catalog> catalog_of(SQLite::Database& con, const std::set<std::string>& asins) {
  std::unordered_map<std::string, Catalog> out;
  store::Prepared q(con, "SELECT item_name, size, image_url FROM catalog_item WHERE asin = ?");
  for (const auto& a : asins) {
    // Order lines without an ASIN are grouped under "", which has no catalog row to look for.
    if (a.empty()) continue;
    // SQLite refuses to bind a statement that has been stepped until it is reset.
    q.reset();
    q.bind(1, a);
    if (q.step()) out[a] = {std::string(q.text(0)), std::string(q.text(1)), std::string(q.text(2))};
  }
  return out;
}

Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// A checked request: `dfrom` is not after `dto`, and both days belong to the period.
struct Period {
  std::int64_t product_id;
  std::string dfrom, dto;
};
Period period_of(Call& c) {
  const auto pid = c.query<long long>("product_id");
  std::string dfrom = c.query<std::string>("dfrom");
  std::string dto = c.query<std::string>("dto");
  c.check();
  pp::check_day(dfrom);
  pp::check_day(dto);
  // Comparing the texts orders the days because they are written year first, as in 2026-10-01. A
  // period given backwards is turned round: 2026-03-05 to 2026-03-01 is read as 2026-03-01 to
  // 2026-03-05.
  if (dfrom > dto) std::swap(dfrom, dto);
  return {pid, dfrom, dto};
}

// The group's counted order lines whose day is within `dates` ("o.biz_date BETWEEN ? AND ?" or
// a half-open bound) of `a` and `b`, `columns` selected, bound and ready to step.
std::unique_ptr<store::Prepared> group_lines(SQLite::Database& con, std::int64_t product_id, std::string_view dates,
                                             const std::string& a, const std::string& b, std::string_view columns,
                                             std::string_view tail) {
  // For the unregistered bucket this fills a temporary table that belongs to `con`, so it has to
  // run before the query is prepared and on the same connection.
  const SkuScope scope = _sku_scope(con, product_id);
  // Only fixed pieces of SQL are put together here; the days and the group id are bound as values.
  // `scope.where` brings its own leading AND, or is empty.
  auto q = std::make_unique<store::Prepared>(con, fmt::format("SELECT {} FROM order_line o {} WHERE {} {} AND {} {}",
                                                              columns, scope.join, dates, scope.where, LINE_COUNTED,
                                                              tail));
  // The placeholders are numbered as they stand in the text: the two in `dates` come first, then
  // those of the scope.
  int i = 1;
  q->bind(i++, a);
  q->bind(i++, b);
  for (auto x : scope.args) q->bind(i++, x);
  return q;
}

// The product list as the text `json_text` writes for it, written row by row: on the first ask
// after a change a thousand groups are listed, and building them as JSON values first costs more
// than reading them.
std::string products_text(SQLite::Database& con) {
  // Consulted only for groups with the status "system". Other groups are listed whether they have
  // lines or not.
  std::set<std::int64_t> live;
  {
    SQLite::Statement q(con, std::string(SQL_LIVE_BUCKETS));
    while (q.executeStep()) live.insert(q.getColumn(0).getInt64());
  }
  std::string out;
  out.reserve(64 * 1024);
  auto text = [&](const SQLite::Column& c) {
    if (c.isNull()) {
      out += "null";
      return;
    }
    // The text is fetched before its length: SQLite may convert the value to text on the first
    // call, and the byte count has to be that of the converted value.
    const char* s = c.getText();
    const std::size_t n = static_cast<std::size_t>(c.getBytes());
    // Printable ASCII without quote or backslash stands as it is; anything else is the library's.
    if (std::all_of(s, s + n, [](char ch) { return ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\'; })) {
      out += '"';
      out.append(s, n);
      out += '"';
    } else {
      // With `replace`, bytes that are not valid UTF-8 become the replacement character. By
      // default the library throws, and one bad name would cost the whole list.
      out += Json(std::string(s, n)).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  };
  // The listed groups in their order. It also tells whether a comma is due, as it is empty before
  // the first row.
  std::vector<std::int64_t> ids;
  out += "{\"products\":[";
  // Page ASIN, image and first SKU as the triggers of the SKUs and the catalog keep them per group.
  SQLite::Statement q(con, "SELECT p.product_id, p.display_name, p.status, p.sort_order, f.page_asin, f.image_url, "
                           "f.first_sku FROM product p LEFT JOIN group_face f ON f.product_id = p.product_id "
                           "ORDER BY p.sort_order, p.product_id");
  while (q.executeStep()) {
    const std::int64_t id = q.getColumn(0).getInt64();
    const bool system = std::string_view(q.getColumn(2).getText()) == "system";
    // Left out before the comma and before the id is noted, so the text stays valid JSON and the
    // group disappears from the tabs as well.
    if (system && !live.count(id)) continue;
    if (!ids.empty()) out += ',';
    ids.push_back(id);
    out += "{\"product_id\":" + std::to_string(id) + ",\"display_name\":";
    text(q.getColumn(1));
    out += ",\"status\":";
    text(q.getColumn(2));
    out += ",\"sort_order\":";
    out += q.getColumn(3).isNull() ? std::string("null") : std::to_string(q.getColumn(3).getInt64());
    out += ",\"asin\":";
    // A system group has no page or picture of its own, so both are sent as null. The cast to void
    // gives the two branches of the conditional the same type, as `text` returns nothing.
    system ? void(out += "null") : text(q.getColumn(4));
    out += ",\"image\":";
    system ? void(out += "null") : text(q.getColumn(5));
    out += ",\"sku\":";
    text(q.getColumn(6));
    out += '}';
  }
  out += "],\"tabs\":";
  // Comes last because `ids` has to be complete: a saved tab is shown only if its group was listed
  // above.
  out += _tab_state(con, ids)["tabs"].dump();
  out += '}';
  return out;
}

// The list and the ranking change only with the data (the saved tab order included) and the day:
// the page's repeated asks are answered from memory.
using TextMemo = Latest<std::shared_ptr<const std::string>>;

// The answer remembered under `key`, else `make(con)` on a connection of its own.
template <class Make>
void answer_remembered(httplib::Response& res, TextMemo& memo, const std::string& key, Make make) {
  // The connection is opened inside the function handed to `memo`, so an answer that is already
  // remembered costs none. `make` returns a JSON value; `products` writes its text itself and
  // therefore goes to its memo directly.
  answer_text(res, *memo.get(key, [&] {
    auto con = db();
    return json_text(make(con));
  }));
}

void products(const httplib::Request& req, httplib::Response& res) {
  Call(req, {}).check();
  // Static, so the remembered text outlives the request and serves the later ones.
  static TextMemo memo;
  // Taken before the connection is opened. If the data changes while the list is being read, the
  // text is filed under the older key and the next ask builds it anew; taken afterwards, old text
  // could be filed under the new key.
  const std::string key = data_key();
  answer_text(res, *memo.get(key, [] {
    auto con = db();
    return std::make_shared<const std::string>(products_text(con));
  }));
}

Json save_tabs(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  auto it = j.find("tabs");
  auto con = db();
  // A body without `tabs` changes nothing and gets the saved order back.
  if (it == j.end()) return _tab_state(con, all_group_ids(con));
  // Refused before anything is written, so the saved order survives a malformed request.
  if (!it->is_array()) throw core::UserError(std::string(TABS_NOT_LIST));
  // The existing groups are read and the list is stored within one atomic step, so the ids are
  // checked against the same state that they are saved into.
  store::atomic(con, [&] {
    std::set<std::int64_t> existing;
    {
      SQLite::Statement q(con, "SELECT product_id FROM product");
      while (q.executeStep()) existing.insert(q.getColumn(0).getInt64());
    }
    nlohmann::json kept = nlohmann::json::array();
    std::set<std::int64_t> seen;
    for (const auto& v : *it) {
      auto id = as_id(v);
      // Unknown ids and repeats are dropped without an error, and the first of a repeat keeps its
      // place. With the groups 5 and 8, [8, "8", 3.9, 99, 5] is stored as [8, 5].
      if (id && existing.count(*id) && seen.insert(*id).second) kept.push_back(*id);
    }
    store::set_setting(con, TAB_KEY, kept);
  });
  // Read back from the store, so the page receives what was kept and not what it sent.
  return _tab_state(con, all_group_ids(con));
}

Json product_sales_answer(SQLite::Database& con, const std::string& today) {
  const std::string from = pp::add_days(today, -PL_SALES_DAYS);
  // From the window's first day to the last computed day (or today, whichever is later).
  SQLite::Statement last(con, "SELECT max(biz_date) FROM metric_day_total WHERE metric_id = 'gross_sales'");
  // An aggregate without GROUP BY gives one row even for an empty table; its value is then NULL,
  // and the next line falls back to today.
  last.executeStep();
  const std::string to = last.getColumn(0).isNull() ? today : std::max(today, last.getColumn(0).getString());
  // Appended as they come, each group once: setting them by key would search the members so far.
  Json sales = Json::object();
  // A reference into `sales`, so the filling has to be finished before `sales` is moved into the
  // answer.
  auto& members = sales.get_ref<Json::object_t&>();
  for (const auto& [pid, v] : profit::summary::metric_by_group(con, from, to, "gross_sales"))
    members.emplace_back(std::to_string(pid), v);
  return Json{{"days", PL_SALES_DAYS}, {"sales", std::move(sales)}};
}

void product_sales(const httplib::Request& req, httplib::Response& res) {
  Call(req, {}).check();
  static TextMemo memo;
  // The window ends by the day, so the day is part of the key: after midnight the ranking is
  // computed again even if no data changed. It is read once, so the key and the answer cannot fall
  // on different days.
  const std::string today = core::format_date(core::local_today());
  answer_remembered(res, memo, data_key() + "|" + today,
                    [&](SQLite::Database& con) { return product_sales_answer(con, today); });
}

Json unmapped_answer(SQLite::Database& con) {
  // The sums per SKU and ASIN that the triggers of the order lines, the advertising rows and the
  // SKUs keep for the SKUs without a `sku` row: a row each, however many lines they stand for.
  auto text = [](const SQLite::Column& c) { return c.isNull() ? Json(nullptr) : Json(c.getString()); };
  Json ads = Json::array();
  {
    // One name per SKU, the greatest in text order, or NULL when the SKU has advertising but no
    // order lines. The left join keeps rows whose ASIN has no catalog entry, with a null image.
    // This list has no limit, unlike the sales below.
    SQLite::Statement q(con, "SELECT t.seller_sku, t.asin, t.cost, t.sales, t.last, "
                             "(SELECT MAX(n.name) FROM unmapped_line_total n WHERE n.seller_sku = t.seller_sku), "
                             "c.image_url FROM unmapped_ad_total t LEFT JOIN catalog_item c ON c.asin = t.asin "
                             "ORDER BY t.cost DESC, t.seller_sku, t.asin");
    while (q.executeStep())
      ads.push_back(Json{{"seller_sku", q.getColumn(0).getString()}, {"asin", text_or_null(q.getColumn(1).getString())},
                         {"cost", q.getColumn(2).getDouble()}, {"sales", q.getColumn(3).getDouble()},
                         {"last", q.getColumn(4).getString()}, {"name", text(q.getColumn(5))},
                         {"img", text(q.getColumn(6))}});
  }
  Json sales = Json::array();
  {
    // The first of them taken before their images are looked up.
    SQLite::Statement q(con, "SELECT t.seller_sku, t.asin, t.qty, t.revenue, t.last, t.name, c.image_url FROM "
                             "(SELECT * FROM unmapped_line_total WHERE counted = 1 ORDER BY qty DESC, seller_sku, asin "
                             "LIMIT ?) t LEFT JOIN catalog_item c ON c.asin = t.asin ORDER BY t.qty DESC, t.seller_sku, t.asin");
    q.bind(1, static_cast<std::int64_t>(UNMAPPED_SALES_MAX));
    while (q.executeStep())
      sales.push_back(Json{{"seller_sku", q.getColumn(0).getString()}, {"asin", text_or_null(q.getColumn(1).getString())},
                           {"qty", q.getColumn(2).getInt64()}, {"revenue", q.getColumn(3).getDouble()},
                           {"last", q.getColumn(4).getString()}, {"name", text(q.getColumn(5))},
                           {"img", text(q.getColumn(6))}});
  }
  return Json{{"ads", std::move(ads)}, {"sales", std::move(sales)}};
}

void unmapped(const httplib::Request& req, httplib::Response& res) {
  Call(req, {}).check();
  // Asked again for the same data, it is answered from memory.
  static TextMemo memo;
  answer_remembered(res, memo, data_key(), [](SQLite::Database& con) { return unmapped_answer(con); });
}

Json breakdown(Call& c) {
  // The dates are checked before a connection is opened, and the group before its lines are read,
  // so a deleted group gives "not found" and not an empty table.
  const Period p = period_of(c);
  auto con = db();
  _require_product(con, p.product_id);
  // TOTAL gives 0.0 where SUM would give NULL, so lines without a price add nothing to the
  // revenue. The last column counts the lines whose `sns` is NULL; a single one makes the SNS
  // figures of its row unknown.
  const auto lines = group_lines(con, p.product_id, "o.biz_date BETWEEN ? AND ?", p.dfrom, p.dto,
                                 "COALESCE(o.asin, ''), o.seller_sku, TOTAL(o.item_price), SUM(o.quantity), "
                                 "max(o.product_name), TOTAL(CASE WHEN o.sns = 1 THEN o.quantity ELSE 0 END), "
                                 "TOTAL(CASE WHEN o.sns IS NULL THEN 1 ELSE 0 END)",
                                 "GROUP BY COALESCE(o.asin, ''), o.seller_sku");
  store::Prepared& q = *lines;
  struct Row {
    std::string asin, sku, line_name;
    double revenue;
    std::int64_t units;
    double sns_qty, unknown;
  };
  std::vector<Row> rows;
  std::set<std::string> asins;
  while (q.step()) {
    // The name is the fifth column but the third member, so the indexes do not run in order. The
    // texts are copied into strings because the next step replaces what the statement holds.
    rows.push_back({std::string(q.text(0)), std::string(q.text(1)), std::string(q.text(4)), q.real(2), q.int64(3),
                    q.real(5), q.real(6)});
    asins.insert(rows.back().asin);
  }
  // Highest revenue first; rows with equal revenue keep the order in which the query gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.revenue > b.revenue; });
  const auto cat = catalog_of(con, asins);
  // An empty answer from `sns_kill` means that nothing speaks against showing SNS figures for a
  // period that starts on this day.
  const bool sns_known = profit::summary::sns_kill(profit::summary::order_starts(con), p.dfrom).empty();
  Json out = Json::array();
  double total = 0;
  std::int64_t units = 0;
  for (const Row& r : rows) {
    auto ci = cat.find(r.asin);
    // A named empty entry, so that `k` can refer to it or to the map's entry without copying
    // either.
    const Catalog none;
    const Catalog& k = ci == cat.end() ? none : ci->second;
    // When the period or one of the row's lines cannot tell, both SNS fields are null rather than
    // too low. Otherwise `sns_orders` carries units: 3 of 12 units give 3 and a rate of 0.25. With
    // 0 units the rate alone is null, which avoids a division by zero.
    const bool sns = sns_known && r.unknown == 0;
    out.push_back(Json{{"asin", text_or_null(r.asin)},
                       {"seller_sku", r.sku},
                       {"revenue", r.revenue},
                       {"units", r.units},
                       {"item_name", text_or_null(k.item_name.empty() ? r.line_name : k.item_name)},
                       {"size", text_or_null(k.size)},
                       {"image_url", text_or_null(k.image_url)},
                       {"sns_orders", sns ? Json(static_cast<std::int64_t>(r.sns_qty)) : Json(nullptr)},
                       {"sns_rate", sns && r.units != 0 ? Json(r.sns_qty / static_cast<double>(r.units)) : Json(nullptr)}});
    total += r.revenue;
    units += r.units;
  }
  return Json{{"product_id", p.product_id}, {"rows", std::move(out)}, {"total", total}, {"units", units}};
}

// One (day, ASIN, SKU) of a group's counted order lines: the lines' quantity, price and longest
// name, and the SKU's pack size.
struct DayLine {
  std::string day, asin, sku;
  std::int64_t qty = 0;
  double price = 0;
  // Absent when none of the lines has a product name.
  std::optional<std::string> name;
  // Absent when the SKU has no `sku` row, as in the unregistered bucket. A stored pack size that
  // is NULL, zero or negative already arrives as 1.
  std::optional<std::int64_t> pack;
};

Json breakdown_daily(Call& c) {
  const Period p = period_of(c);
  // The stamp is taken before anything is read.
  const std::string stamp = data_key();
  auto con = db();
  _require_product(con, p.product_id);
  static GroupDays<DayLine> memo;
  // The function reads the stretch that the memo asks for, which need not be the requested period,
  // so it has to use `from` and `until` and not `p`. Here the last day is excluded, unlike in
  // `breakdown`.
  const auto lines = memo.rows(stamp, p.product_id, p.dfrom, p.dto, [&](const std::string& from, const std::string& until) {
    // The order by day, ASIN and SKU is part of the result: the order of first appearance, which
    // breaks ties in the ranking below, follows from it.
    const auto read = group_lines(con, p.product_id, "o.biz_date >= ? AND o.biz_date < ?", from, until,
                                   "o.biz_date, COALESCE(o.asin, ''), o.seller_sku, SUM(o.quantity), "
                                   "TOTAL(o.item_price), max(o.product_name), (SELECT CASE WHEN k.pack_qty > 0 "
                                   "THEN k.pack_qty ELSE 1 END FROM sku k WHERE k.seller_sku = o.seller_sku)",
                                   "GROUP BY o.biz_date, COALESCE(o.asin, ''), o.seller_sku "
                                   "ORDER BY o.biz_date, COALESCE(o.asin, ''), o.seller_sku");
    store::Prepared& q = *read;
    std::vector<DayLine> out;
    while (q.step()) {
      DayLine l{std::string(q.text(0)), std::string(q.text(1)), std::string(q.text(2)), q.int64(3), q.real(4),
                std::nullopt, std::nullopt};
      if (!q.null(5)) l.name = std::string(q.text(5));
      if (!q.null(6)) l.pack = q.int64(6);
      out.push_back(std::move(l));
    }
    return out;
  });

  // One pair of ASIN and SKU over the whole period, with its totals and its values per day for the
  // three metrics.
  struct Series {
    std::string asin, sku, line_name;
    std::size_t first = 0;                          // order of first appearance
    std::array<double, 3> total{};                  // per metric of BREAKDOWN_METRICS
    std::array<std::map<std::string, double>, 3> by_day;
  };
  std::map<std::string, Series> series;
  std::set<std::string> asins;
  for (const DayLine& l : lines) {
    const std::string& day = l.day;
    // A line without an ASIN gives a key that starts with the bar, such as "|A". The page receives
    // these keys and uses them to match `series` with the metrics.
    const std::string key = l.asin + "|" + l.sku;
    auto [it, fresh] = series.try_emplace(key);
    Series& s = it->second;
    if (fresh) {
      s.asin = l.asin;
      s.sku = l.sku;
      // The new entry is already counted, so the first series gets 1, the second 2, and no two are
      // equal.
      s.first = series.size();
      asins.insert(l.asin);
    }
    // On strings `std::max` takes the later one in byte order, like max() in the query, so the
    // name does not depend on the order of the days.
    if (l.name) s.line_name = std::max(s.line_name, *l.name);
    const std::int64_t qty = l.qty;
    const std::int64_t pack = l.pack.value_or(1);
    // The positions follow BREAKDOWN_METRICS. A line with quantity 3 and a pack size of 4 gives 12
    // pieces, 3 units and its price.
    const std::array<double, 3> v{static_cast<double>(qty * pack), static_cast<double>(qty), l.price};
    for (std::size_t m = 0; m < 3; ++m) {
      s.total[m] += v[m];
      // Zero values are not stored, so a day on which the metric stayed at zero is missing from
      // the map and from the answer.
      if (v[m] != 0) s.by_day[m][day] += v[m];
    }
  }

  // The keys that made the top of at least one metric. Their names and images are sent once, in
  // `series`, however many metrics use them.
  std::set<std::string> kept_any;
  Json per_metric = Json::object();
  for (std::size_t m = 0; m < BREAKDOWN_METRICS.size(); ++m) {
    // Pointers into `series`, which is not changed from here on, so nothing is copied for the
    // three rankings.
    std::vector<const std::pair<const std::string, Series>*> ranked;
    for (const auto& e : series)
      if (e.second.total[m] != 0) ranked.push_back(&e);
    // Largest total first. Equal totals fall back to the unique order of first appearance, so the
    // comparison leaves no ties and the result is the same each time.
    std::sort(ranked.begin(), ranked.end(), [&](auto* a, auto* b) {
      if (a->second.total[m] != b->second.total[m]) return a->second.total[m] > b->second.total[m];
      return a->second.first < b->second.first;
    });
    Json keys = Json::array(), data = Json::object();
    std::map<std::string, double> rest;
    for (std::size_t r = 0; r < ranked.size(); ++r) {
      const auto& [key, s] = *ranked[r];
      if (r < BREAKDOWN_TOP) {
        keys.push_back(key);
        kept_any.insert(key);
        Json days = Json::object();
        for (const auto& [d, v] : s.by_day[m]) days[d] = v;
        data[key] = std::move(days);
      } else {
        // Series below the top are summed per day into one remainder, so the kept ones and `rest`
        // together still give the group's daily figures.
        for (const auto& [d, v] : s.by_day[m]) rest[d] += v;
      }
    }
    Json rest_json = Json::object();
    for (const auto& [d, v] : rest) rest_json[d] = v;
    // The sizes are unsigned, so the comparison comes first: with fewer series than the limit the
    // subtraction would wrap round to a huge number.
    const std::int64_t rest_count =
        ranked.size() > BREAKDOWN_TOP ? static_cast<std::int64_t>(ranked.size() - BREAKDOWN_TOP) : 0;
    per_metric[std::string(BREAKDOWN_METRICS[m])] =
        Json{{"keys", std::move(keys)}, {"data", std::move(data)}, {"rest", std::move(rest_json)},
             {"rest_count", rest_count}};
  }
  const auto cat = catalog_of(con, asins);
  Json list = Json::array();
  for (const auto& key : kept_any) {  // a sorted set
    // The kept keys were taken from `series`, so `at` finds them.
    const Series& s = series.at(key);
    auto ci = cat.find(s.asin);
    const Catalog none;
    const Catalog& k = ci == cat.end() ? none : ci->second;
    list.push_back(Json{{"key", key},
                        {"asin", text_or_null(s.asin)},
                        {"seller_sku", s.sku},
                        {"item_name", text_or_null(k.item_name.empty() ? s.line_name : k.item_name)},
                        {"size", text_or_null(k.size)},
                        {"image_url", text_or_null(k.image_url)}});
  }
  return Json{{"product_id", p.product_id}, {"dfrom", p.dfrom}, {"dto", p.dto}, {"series", std::move(list)},
              {"metrics", std::move(per_metric)}, {"top", BREAKDOWN_TOP}};
}

}  // namespace

// Filters the saved order each time it is read, since groups may have gone since it was saved.
// With [5, 8, 5] saved and 8 and 9 allowed, the tabs are [8]. The setting itself is left alone, so
// a tab whose group is hidden for now returns to its place when the group is listed again.
Json _tab_state(SQLite::Database& con, const std::vector<std::int64_t>& ids) {
  const nlohmann::json stored = store::setting_json(con, TAB_KEY, nlohmann::json::array());
  const std::set<std::int64_t> allowed(ids.begin(), ids.end());
  std::set<std::int64_t> seen;
  Json tabs = Json::array();
  // A stored value of another shape counts as no tabs.
  if (stored.is_array()) {
    for (const auto& v : stored) {
      auto id = as_id(v);
      if (id && allowed.count(*id) && seen.insert(*id).second) tabs.push_back(*id);
    }
  }
  return Json{{"tabs", std::move(tabs)}};
}

// Ends the request with a "not found" error when the group has no row, so callers can go on as if
// it exists.
void _require_product(SQLite::Database& con, std::int64_t product_id) {
  store::Prepared q(con, "SELECT 1 FROM product WHERE product_id = ?");
  q.bind(1, product_id);
  if (!q.step()) throw core::NotFound(std::string(PRODUCT_GONE));
}

// Gives the join, the condition and the values that restrict order lines `o` to one group. The
// caller binds `args` after its own values, in the place where `where` stands.
SkuScope _sku_scope(SQLite::Database& con, std::int64_t product_id) {
  if (product_id != profit::UNREGISTERED) {
    return {"JOIN sku s ON s.seller_sku = o.seller_sku", "AND s.product_id = ?", {product_id}};
  }
  // Listing the SKUs first keeps the lines' indexes usable; a test for a missing `sku` row inside
  // the query would read every line.
  con.exec("CREATE TEMP TABLE IF NOT EXISTS _unreg (seller_sku TEXT PRIMARY KEY)");
  // The table lives as long as the connection, so an earlier call may have filled it. Refilling it
  // also changes what a statement from that call would read, so such a statement has to be
  // finished first.
  con.exec("DELETE FROM temp._unreg");
  con.exec("INSERT INTO temp._unreg (seller_sku) SELECT DISTINCT o.seller_sku FROM order_line o "
           "WHERE o.seller_sku <> '' AND NOT EXISTS (SELECT 1 FROM sku s WHERE s.seller_sku = o.seller_sku)");
  // Tells the query planner how short the list is, so that it can start from it and reach the
  // lines by their index.
  con.exec("ANALYZE temp._unreg");
  // The join alone does the restricting here, so there is no condition and nothing to bind.
  return {"JOIN temp._unreg u ON u.seller_sku = o.seller_sku", "", {}};
}

// Handlers under `get_raw` check the call and write the response themselves, which lets them send
// remembered text. The others receive a `Call` and return a JSON value.
void register_products_routes(Api& api) {
  api.get_raw("/api/products", products);
  api.post("/api/product_tabs", save_tabs);
  api.get_raw("/api/product_sales", product_sales);
  api.get_raw("/api/unmapped", unmapped);
  api.get("/api/breakdown", breakdown);
  api.get("/api/breakdown/daily", breakdown_daily);
}

}  // namespace web
