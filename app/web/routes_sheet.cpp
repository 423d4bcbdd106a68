#include "app/web/routes_sheet.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <httplib.h>
#include <SQLiteCpp/Transaction.h>

#include "app/core/timez.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/engine.hpp"
#include "app/profit/inventory.hpp"
#include "app/profit/metric_totals.hpp"
#include "app/profit/metrics.hpp"
#include "app/profit/period.hpp"
#include "app/profit/sheet.hpp"
#include "app/web/api.hpp"
#include "app/web/data_memo.hpp"
#include "app/web/json_number.hpp"
#include "app/web/routes_marks.hpp"
#include "app/web/routes_products.hpp"

namespace web {
namespace {

namespace m = profit::metrics;
namespace inv = profit::inventory;

// JSON text as the shell writes it.
std::string text_of(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The JSON text of the object `head`, then the member `name` with the JSON text `value`, then the
// members of the object `tail`: an answer whose largest member is written as text of its own.
// The object `head` opened again for one more member `name`, whose value the caller appends...
void open_member(std::string& head, std::string_view name) {
  head.pop_back();  // its closing brace
  head += ",\"";
  head += name;
  head += "\":";
}

// ...and closed with the members of the object `tail`.
void close_with(std::string& head, const std::string& tail) {
  head += ',';
  head.append(tail, 1);  // without its opening brace
}

std::string joined(std::string head, std::string_view name, const std::string& value, const std::string& tail) {
  head.reserve(head.size() + name.size() + value.size() + tail.size() + 8);
  open_member(head, name);
  head += value;
  close_with(head, tail);
  return head;
}

std::vector<std::string> listed(const auto& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.emplace_back(id);
  return out;
}

// A distinct (ASIN, SKU) pair among a group's counted order lines of one day.
struct LinePair {
  std::string day, asin, sku;
};

// The number of distinct (ASIN, SKU) pairs among the group's counted order lines of the period:
// the rows the breakdown will show. `key`: the stamp of the data.
std::int64_t detail_n(SQLite::Database& con, const std::string& key, std::int64_t product_id, const std::string& dfrom,
                      const std::string& dto) {
  static GroupDays<LinePair> memo;
  const auto pairs = memo.rows(key, product_id, dfrom, dto, [&](const std::string& from, const std::string& until) {
    const SkuScope scope = _sku_scope(con, product_id);
    store::Prepared st(con, fmt::format("SELECT o.biz_date, COALESCE(o.asin, ''), o.seller_sku FROM order_line o {} "
                                        "WHERE o.biz_date >= ? AND o.biz_date < ? {} AND {} GROUP BY 1, 2, 3 ORDER BY 1",
                                        scope.join, scope.where, LINE_COUNTED));
    int i = 1;
    st.bind(i++, from);
    st.bind(i++, until);
    for (auto a : scope.args) st.bind(i++, a);
    std::vector<LinePair> out;
    while (st.step()) out.push_back({std::string(st.text(0)), std::string(st.text(1)), std::string(st.text(2))});
    return out;
  });
  std::set<std::pair<std::string_view, std::string_view>> distinct;
  for (const LinePair& p : pairs) distinct.emplace(p.asin, p.sku);
  return static_cast<std::int64_t>(distinct.size());
}

// Source rank of a sale period: manual names first, then the spreadsheet's colours, then Amazon's.
int sale_rank(const std::string& source) {
  if (source == "manual") return 0;
  if (source == "excel_fill_color") return 1;
  return 2;
}

struct Sales {
  Json sale = Json::object(), note = Json::object(), span = Json::object();
};

// The sale names, tooltips and spans of the shown days (sorted). Each sale is laid over the
// shown days its span covers, found by bisection: a span of decades costs no more than the
// days on the sheet.
Sales sale_periods(SQLite::Database& con, std::int64_t product_id, const std::string& dfrom, const std::string& dto,
                   const std::vector<std::string>& days) {
  store::Prepared st(con,
                     "SELECT id, start_date, end_date, IFNULL(sale_name, ''), IFNULL(source, ''), IFNULL(note, '') "
                     "FROM sale_period WHERE (product_id = ? OR product_id IS NULL) "
                     "AND start_date <= ? AND end_date >= ?");
  st.bind(1, product_id);
  st.bind(2, dto);
  st.bind(3, dfrom);
  struct Row {
    std::int64_t id;
    std::string start, end, name, source, note;
  };
  std::vector<Row> rows;
  while (st.step())
    rows.push_back(Row{st.int64(0), std::string(st.text(1)), std::string(st.text(2)), std::string(st.text(3)),
                       std::string(st.text(4)), std::string(st.text(5))});
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    const int ra = sale_rank(a.source), rb = sale_rank(b.source);
    return ra != rb ? ra < rb : a.id > b.id;
  });
  struct Day {
    const Row* first = nullptr;  // the sale that names the day
    std::string note;
  };
  std::vector<Day> by_day(days.size());
  for (const auto& r : rows) {
    const std::string name = r.name.empty() ? "セール" : r.name;
    std::string tip = name + "\n" + r.start + " 〜 " + r.end;
    if ((r.source == "promotion_api" || r.source == "coupon_api") && !r.note.empty()) tip += "\n" + r.note;
    auto lo = std::lower_bound(days.begin(), days.end(), r.start);
    auto hi = std::upper_bound(lo, days.end(), r.end);
    for (auto it = lo; it != hi; ++it) {
      Day& d = by_day[static_cast<std::size_t>(it - days.begin())];
      if (!d.first) {
        d.first = &r;
        d.note = tip;
      } else {
        d.note += "\n\n" + tip;
      }
    }
  }
  // The days are distinct and in order: appended as they come, without a search each.
  Sales out;
  auto& sale = out.sale.get_ref<Json::object_t&>();
  auto& note = out.note.get_ref<Json::object_t&>();
  auto& span = out.span.get_ref<Json::object_t&>();
  for (std::size_t i = 0; i < days.size(); ++i) {
    const Day& d = by_day[i];
    if (!d.first) continue;
    sale.emplace_back(days[i], d.first->name.empty() ? "セール" : d.first->name);
    note.emplace_back(days[i], d.note);
    span.emplace_back(days[i], Json::array({d.first->start, d.first->end}));
  }
  return out;
}

Json day_marks(SQLite::Database& con, std::int64_t product_id, const std::string& dfrom, const std::string& dto) {
  store::Prepared st(con,
                     "SELECT mark_id FROM day_mark WHERE (product_id = ? OR product_id IS NULL) "
                     "AND biz_date BETWEEN ? AND ? ORDER BY biz_date, mark_id");
  st.bind(1, product_id);
  st.bind(2, dfrom);
  st.bind(3, dto);
  Json out = Json::object();
  while (st.step()) {
    auto row = _mark_row(con, st.int64(0));
    if (!row) continue;
    const std::string day = (*row)["biz_date"].get<std::string>();
    if (!out.contains(day)) out[day] = Json::array();
    out[day].push_back(std::move(*row));
  }
  return out;
}

// The sheet's period: two existing days, the earlier first.
std::pair<std::string, std::string> period_of(Call& c) {
  const std::string dfrom = c.query<std::string>("dfrom");
  const std::string dto = c.query<std::string>("dto");
  c.check();
  std::string a = profit::period::check_day(dfrom), b = profit::period::check_day(dto);
  if (a > b) std::swap(a, b);
  return {a, b};
}

// What the sheet shows of the whole shop, read once per state of the data.
struct ShopFacts {
  std::set<std::string, std::less<>> hide;
  profit::sheet::SourceLast last;
  Json last_json, ad_note, profit_from;
};

ShopFacts shop_facts(SQLite::Database& con) {
  ShopFacts f;
  f.hide = m::hidden_metrics(con);
  f.last = profit::sheet::source_last(con);
  f.last_json = f.last.to_json();
  f.ad_note = m::ad_coverage(con)["note"];
  f.profit_from = profit::sheet::text_or_null(profit::cost_start(con));
  return f;
}

// The parts of the answer that never change, made once; those written after the month columns as
// their JSON text.
struct Constants {
  Json inline_rate;
  std::string fresh, metric_fresh, needs, expandable, labels, mark_kinds, pct, money;
};

const Constants& constants() {
  static const Constants k = [] {
    Constants c;
    const Json catalogue = m::catalogue_json();
    c.inline_rate = catalogue["inline_rate"];
    c.fresh = text_of(catalogue["fresh"]);
    c.metric_fresh = text_of(catalogue["metric_fresh"]);
    Json needs = Json::object();
    for (const auto& [source, ids] : m::NEEDS()) {
      auto sorted = listed(ids);
      std::sort(sorted.begin(), sorted.end());
      needs[source] = sorted;
    }
    c.needs = text_of(needs);
    c.expandable = text_of(listed(BREAKDOWN_METRICS));
    c.labels = text_of(m::labels_json());
    c.mark_kinds = text_of(mark_kinds_json());
    c.pct = text_of(listed(m::PCT));
    c.money = text_of(listed(m::MONEY));
    return c;
  }();
  return k;
}

// The figures as the JSON text of {metric: {day: value}}, as the library writes it.
std::string data_text(const profit::sheet::Figures& f) {
  std::string out;
  std::size_t room = 2;
  for (const auto& s : f.series) room += s.metric.size() + 6 + s.values.size() * 40;
  out.reserve(room);
  out += '{';
  for (const auto& s : f.series) {
    if (out.size() > 1) out += ',';
    write_string(out, s.metric);
    out += ":{";
    bool first = true;
    for (const auto& [day, v] : s.values) {
      if (!first) out += ',';
      first = false;
      write_string(out, f.days[day]);
      out += ':';
      write_library_number(out, v);
    }
    out += '}';
  }
  out += '}';
  return out;
}

// The month columns as JSON text around their "after", which follows the shown days: per column
// its month, the text before the value and the text after it.
struct ColumnTexts {
  struct Column {
    std::string month, before, after;
  };
  std::vector<Column> columns;
};

ColumnTexts column_texts(const Json& columns) {
  ColumnTexts out;
  for (const Json& col : columns) {
    // "key" and "label" come first and hold no such text.
    const std::string text = text_of(col);
    constexpr std::string_view AFTER = ",\"after\":null";
    const std::size_t at = text.find(AFTER);
    out.columns.push_back({col["key"].get<std::string>(), text.substr(0, at + AFTER.size() - 4), text.substr(at + AFTER.size())});
  }
  return out;
}

std::string columns_text(const ColumnTexts& texts, const std::vector<std::string>& days) {
  const auto last = profit::sheet::last_by_month(days);
  std::size_t size = 2;
  for (const auto& c : texts.columns) size += c.before.size() + c.after.size() + 16;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& c : texts.columns) {
    if (out.size() > 1) out += ',';
    out += c.before;
    auto it = last.find(c.month);
    out += it == last.end() ? "null" : text_of(it->second);
    out += c.after;
  }
  out += ']';
  return out;
}

void daily(const httplib::Request& req, httplib::Response& res) {
  Call c(req, {});
  const long long product_id = c.query<long long>("product_id");
  const auto [dfrom, dto] = period_of(c);
  // The stamp is taken before anything is read.
  const std::string key = data_key();
  const auto today = core::local_today();
  auto con = db();
  _require_product(con, product_id);
  static Latest<ShopFacts> facts_memo;
  const auto facts = facts_memo.get(key, [&] { return shop_facts(con); });
  // 1-3. The figures by metric and day; operating cost where both parts exist; advertising with tax.
  const profit::sheet::Figures fig = profit::sheet::day_figures(con, key, product_id, dfrom, dto);
  const std::int64_t ad_over = profit::sheet::ad_over_days(fig);
  // 4-6. Days, sale names and day marks.
  const std::vector<std::string>& shown_days = fig.days;
  Json marks = day_marks(con, product_id, dfrom, dto);
  std::set<std::string> all_days(fig.days.begin(), fig.days.end());
  if (!all_days.empty())
    for (auto it = marks.begin(); it != marks.end(); ++it) all_days.insert(it.key());
  const Sales sales = sale_periods(con, product_id, dfrom, dto, {all_days.begin(), all_days.end()});
  // 8. The answer.
  const auto& hide = facts->hide;
  std::set<std::string, std::less<>> present;
  for (const auto& s : fig.series) present.insert(s.metric);
  Json order = Json::array();
  for (auto id : m::ORDER())
    if (present.count(id) && !hide.count(id)) order.push_back(std::string(id));
  // The month columns and the stock column change only with the data and the day; "after"
  // follows the shown days.
  const std::string group_key = key + "|" + std::to_string(product_id) + "|" + core::format_date(today);
  static Latest<ColumnTexts> months_memo;
  static Latest<Json> stock_memo;
  const auto months = months_memo.get(
      group_key, [&] { return column_texts(profit::sheet::month_totals(con, product_id, facts->last, today)); });
  const Constants& k = constants();
  const std::string show(inv::read_show(con));
  // The members in their order, the month columns between the two halves.
  std::string head = text_of(Json{{"product_id", product_id},
                                  {"dfrom", dfrom},
                                  {"dto", dto},
                                  {"days", std::vector<std::string>(all_days.begin(), all_days.end())},
                                  {"order", std::move(order)},
                                  {"detail_n", detail_n(con, key, product_id, dfrom, dto)},
                                  {"inline_rate", k.inline_rate},
                                  {"bands", m::bands_for(present, hide)}});
  // The members after the month columns as the JSON text of their object, the parts that never
  // change as they were written once.
  std::string tail = "{";
  auto put = [&tail](std::string_view name, std::string_view text) {
    if (tail.size() > 1) tail += ',';
    tail += '"';
    tail += name;
    tail += "\":";
    tail += text;
  };
  put("fresh", k.fresh);
  put("metric_fresh", k.metric_fresh);
  put("source_last", text_of(facts->last_json));
  put("needs", k.needs);
  put("expandable", k.expandable);
  put("data", data_text(fig));
  put("labels", k.labels);
  put("ad_note", text_of(facts->ad_note));
  put("ad_over", text_of(ad_over));
  put("sale", text_of(sales.sale));
  put("sale_note", text_of(sales.note));
  put("sale_span", text_of(sales.span));
  put("marks", text_of(marks));
  put("mark_kinds", k.mark_kinds);
  put("pct", k.pct);
  put("money", k.money);
  put("ad_tax_pct", text_of(profit::engine::AD_TAX_PCT));
  put("sources", text_of(std::vector<std::string>(fig.sources.begin(), fig.sources.end())));
  put("profit_from", text_of(facts->profit_from));
  put("stock", text_of(*stock_memo.get(group_key, [&] { return _stock_for(con, product_id, today); })));
  put("inv_show", text_of(show));
  put("own_stock", text_of(_own_stock_for(con, product_id, show)));
  tail += '}';
  answer_text(res, std::make_shared<const std::string>(joined(std::move(head), "months", columns_text(*months, shown_days), tail)));
}

Json product_range(Call& c) {
  const long long product_id = c.query<long long>("product_id");
  c.check();
  auto con = db();
  _require_product(con, product_id);
  // The first and last row in the group's date index: a scan from either end stops at the first
  // row that counts, where MIN and MAX with the source condition would read all of them.
  Json out{{"dfrom", nullptr}, {"dto", nullptr}};
  for (const char* end : {"dfrom", "dto"}) {
    SQLite::Statement st(con, std::string("SELECT biz_date FROM daily_metric WHERE product_id = ? "
                                          "AND source IS NOT 'excel_import' ORDER BY biz_date ") +
                                  (end == std::string_view("dfrom") ? "ASC" : "DESC") + " LIMIT 1");
    st.bind(1, static_cast<int64_t>(product_id));
    if (st.executeStep()) out[end] = st.getColumn(0).getString();
  }
  return out;
}

// `left` appended to `out` as JSON text, with room kept for `then` more bytes.
void left_out_into(std::string& out, const profit::sheet::LeftOut& left, std::size_t then) {
  // Written as text as it goes: a tree of some fifteen thousand entries, dumped after, cost
  // several times more. The room for all of it is taken at once: the text is megabytes, and each
  // time it outgrew its room it was copied into new pages. Each name's JSON text is written once.
  std::vector<std::optional<std::string>> names(left.names.size());
  auto name_of = [&](std::size_t g) -> const std::string& {
    if (!names[g]) names[g] = text_of(left.names[g]);
    return *names[g];
  };
  std::size_t room = out.size() + then + 16;
  for (const auto& e : left.entries) room += name_of(e.group).size() + 80;  // the members and two numbers
  for (const auto& ym : left.months) room += ym.size() + 8;
  out.reserve(room);
  out += '{';
  std::size_t list_month = static_cast<std::size_t>(-1);
  for (const auto& e : left.entries) {
    if (e.month != list_month) {
      if (list_month != static_cast<std::size_t>(-1)) out += "],";
      out += text_of(left.months[e.month]);
      out += ":[";
      list_month = e.month;
    } else {
      out += ',';
    }
    out += "{\"name\":";
    out += name_of(e.group);
    out += ",\"gross_sales\":";
    write_number(out, e.sales);
    out += ",\"ad_cost\":";
    write_number(out, e.ad);
    out += '}';
  }
  if (list_month != static_cast<std::size_t>(-1)) out += ']';
  out += '}';
}

// The monthly view as JSON text.
std::string monthly_answer(SQLite::Database& con, bool discontinued) {
  const profit::sheet::MonthlySums sums = profit::sheet::monthly_sums(con, discontinued);
  Json months = Json::object();
  for (const auto& s : sums.months) months[s.ym][s.source][s.metric] = s.value;
  Json buckets = Json::object();
  auto num = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  for (const auto& k : sums.buckets) {
    buckets[k.ym][std::to_string(k.product_id)] = Json{{"name", k.name},
                                                       {"gross_sales", num(k.gross_sales)},
                                                       {"ad_cost", num(k.ad_cost)},
                                                       {"orders", num(k.orders)}};
  }
  const auto& con_start = sums.profit_from;
  // The members in their order, the left-out groups between the two halves.
  std::string head = text_of(Json{{"months", std::move(months)}});
  const std::string tail = text_of(Json{{"labels", m::labels_json()},
                                     {"profit_from", profit::sheet::text_or_null(con_start)},
                                     {"ad_tax_pct", profit::engine::AD_TAX_PCT},
                                     {"buckets", std::move(buckets)}});
  // The groups a month's profit leaves out (days with sales or advertising but no profit, for want
  // of a cost, from the day profit is computed), written straight into the answer after the head
  // without its closing brace, and the tail after them without its opening one.
  open_member(head, "left_out");
  if (con_start) {
    left_out_into(head, profit::sheet::left_out(con, *con_start, discontinued), tail.size() + 1);
  } else {
    head += "{}";
  }
  close_with(head, tail);
  return head;
}

// The answer changes only with the data: remembered under the database's stamp, once for each
// choice of groups, and read in one snapshot so that a commit landing meanwhile never mixes in.
void monthly(const httplib::Request& req, httplib::Response& res) {
  Call c(req, {});
  const bool discontinued = c.query<bool>("include_discontinued", true);
  c.check();
  static std::array<Latest<std::shared_ptr<const std::string>>, 2> memo;
  answer_text(res, *memo[discontinued ? 1 : 0].get(data_key(), [&] {
    auto con = db();
    SQLite::Transaction snapshot(con);
    auto body = std::make_shared<const std::string>(monthly_answer(con, discontinued));
    snapshot.commit();
    return body;
  }));
}

}  // namespace

Json _stock_for(SQLite::Database& con, std::int64_t product_id, std::optional<std::chrono::year_month_day> today) {
  const inv::Settings s = inv::read_settings(con);
  return inv::product_stock(con, product_id, s.scope, s.window, s.threshold, today).to_json();
}

Json _own_stock_for(SQLite::Database& con, std::int64_t product_id, std::string_view show) {
  if (show == inv::KIND_FBA) return nullptr;
  const inv::Settings s = inv::read_settings(con);
  return inv::own_stock(con, product_id, s.window, s.threshold).to_json();
}

void register_sheet_routes(Api& api) {
  api.get_raw("/api/daily", daily);
  api.get("/api/product_range", product_range);
  api.get_raw("/api/monthly", monthly);
}

}  // namespace web
