/*
 * Turns per-day and per-product figures into what the dashboard page reads: the static catalogue
 * as JSON, the bands a product sheet shows, advertising coverage, and period ratios and totals.
 * The catalogue side walks the constant tables and the two static lists built on first use. The
 * figures side passes a map of optional values through `derive`, which shares its arithmetic with
 * `totals_for`, so an absent figure stays absent instead of turning into 0. Advertising coverage
 * rests on `ad_kind_starts`, whose result is kept in a mutex-guarded memo that calls on different
 * threads share.
 */
#include "app/profit/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/core/text.hpp"
#include "app/profit/engine.hpp"
#include "app/store/settings.hpp"

namespace profit::metrics {

using Json = nlohmann::ordered_json;

namespace {

// A missing id and an id stored without a value both come back empty, so callers need not tell
// them apart.
Value get(const Metrics& m, std::string_view id) {
  auto it = m.find(id);
  return it == m.end() ? Value{} : it->second;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

template <class List>
Json named_json(const List& list) {
  // Starting from an explicit object makes an empty list serialise as {} and not null; `list_json`
  // does the same with an array.
  Json j = Json::object();
  for (const auto& x : list) j[std::string(x.id)] = std::string(x.text);
  return j;
}

template <class List>
Json list_json(const List& list) {
  Json j = Json::array();
  for (const auto& x : list) j.push_back(std::string(x));
  return j;
}

}  // namespace

// Built once on first call, which the language makes thread-safe, and the views point at string
// literals, so the reference stays valid for the whole run. `gross_margin` and `profit_margin` are
// in no band because `INLINE_RATE` pairs them with their amounts.
const std::vector<Band>& METRIC_BANDS() {
  static const std::vector<Band> bands{
      {"売れた数", {"orders", "ad_orders", "organic_orders", "sns_orders", "sns_rate", "units_sold"}},
      {"売上・費用・利益",
       {"gross_sales", "ad_sales", "cost_operating", "gross_profit", "ad_cost", "cost_point", "cost_deal",
        "cost_coupon", "cost_subscribe", "profit", "profit_per_unit", "cost_periodic", "profit_net"}},
      {"広告",
       {"impressions", "ctr", "clicks", "cpc", "cvr_ad", "cvr_total", "cpa_ad", "cpa_total", "acos_ad",
        "acos_total"}},
  };
  return bands;
}

const std::vector<std::string_view>& ORDER() {
  // Calling `METRIC_BANDS()` inside the initialiser guarantees the bands exist before they are
  // flattened, whichever accessor runs first.
  static const std::vector<std::string_view> order = [] {
    std::vector<std::string_view> o;
    for (const auto& b : METRIC_BANDS()) o.insert(o.end(), b.metrics.begin(), b.metrics.end());
    return o;
  }();
  return order;
}

const std::map<std::string, std::vector<std::string_view>, std::less<>>& NEEDS() {
  static const auto needs = [] {
    std::map<std::string, std::vector<std::string_view>, std::less<>> n;
    for (const auto& f : METRIC_FRESH) {
      if (f.text == "ads") n["ads"].push_back(f.id);
      if (f.text == "settle") n["settle"].push_back(f.id);
    }
    // `METRIC_FRESH` gives one key per metric, and these four have "settle" there. They are listed
    // under "ads" as well, so each appears in both lists; an id already marked "ads" in the table
    // would be duplicated here.
    for (std::string_view id : {"profit", "profit_net", "profit_margin", "profit_per_unit"}) n["ads"].push_back(id);
    return n;
  }();
  return needs;
}

Json labels_json() { return named_json(LABELS); }
Json short_labels_json() { return named_json(SHORT_LABELS); }

Json catalogue_json() {
  Json bands = Json::array();
  for (const auto& b : METRIC_BANDS()) bands.push_back(Json{{"title", b.title}, {"metrics", list_json(b.metrics)}});
  Json fresh = Json::object();
  for (const auto& f : FRESH) fresh[std::string(f.key)] = Json{{"label", f.label}, {"shape", f.shape}, {"note", f.note}};
  Json needs = Json::object();
  for (const auto& [k, v] : NEEDS()) needs[k] = list_json(v);
  Json kinds = Json::array();
  for (const auto& k : AD_KINDS) kinds.push_back(Json{{"code", k.id}, {"label", k.text}});
  return Json{{"labels", labels_json()},
              {"short_labels", short_labels_json()},
              {"bands", bands},
              {"order", list_json(ORDER())},
              {"band_fold", Json{{std::string(FOLD_BAND), list_json(BAND_FOLD)}}},
              {"retired", list_json(RETIRED_METRICS)},
              {"fresh", fresh},
              {"metric_fresh", named_json(METRIC_FRESH)},
              {"needs", needs},
              {"align", named_json(ALIGN)},
              {"summable", list_json(SUMMABLE)},
              {"no_sales_ratios", list_json(NO_SALES_RATIOS)},
              {"ad_kinds", kinds},
              {"money", list_json(MONEY)},
              {"pct", list_json(PCT)},
              {"inline_rate", named_json(INLINE_RATE)}};
}

std::set<std::string, std::less<>> hidden_metrics(SQLite::Database& con) {
  std::set<std::string, std::less<>> hide(RETIRED_METRICS.begin(), RETIRED_METRICS.end());
  if (store::setting(con, SHOW_UNITS_KEY, "1") != "1") hide.insert("units_sold");
  return hide;
}

// Filters every band by `present` and `hide`, dropping bands left empty. Hidden ids stay out of
// the trailing band too, since the same `kept` test guards it.
Json bands_for(const std::set<std::string, std::less<>>& present, const std::set<std::string, std::less<>>& hide) {
  auto kept = [&](std::string_view id) { return present.count(id) && !hide.count(id); };
  Json out = Json::array();
  for (const auto& b : METRIC_BANDS()) {
    Json ms = Json::array(), key = Json::array();
    for (auto id : b.metrics)
      if (kept(id)) ms.push_back(std::string(id));
    if (ms.empty()) continue;
    if (b.title == FOLD_BAND) {
      for (auto id : BAND_FOLD)
        if (kept(id)) key.push_back(std::string(id));
    }
    // Folding needs at least one key metric and something left to hide. With just the four
    // `BAND_FOLD` metrics shown, 4 < 4 is false and the band stays open; adding `cost_point` gives
    // 4 < 5 and it folds.
    const bool fold = !key.empty() && key.size() < ms.size();
    out.push_back(Json{{"title", b.title}, {"metrics", ms}, {"key", key}, {"fold", fold}});
  }
  Json rest = Json::array();
  for (const auto& id : present) {  // a sorted set: the rest comes out sorted
    if (!kept(id)) continue;
    // The search covers the whole catalogue order, not only the bands kept above. An id such as
    // `ad_cost_ex`, which no band names, ends up here.
    if (std::find(ORDER().begin(), ORDER().end(), id) == ORDER().end()) rest.push_back(id);
  }
  if (!rest.empty()) {
    out.push_back(Json{{"title", OTHER_BAND}, {"metrics", rest}, {"key", Json::array()}, {"fold", false}});
  }
  return out;
}

namespace {

std::mutex g_kinds_mu;
struct KindMemo {
  std::string file;
  // The query below yields 0 for an empty table, so -1 keeps a fresh memo from matching one.
  std::int64_t max_rowid = -1;
  std::map<std::string, std::string, std::less<>> first;  // kind code -> its first day
};
KindMemo g_kinds;

}  // namespace

// A kind without rows gets no entry, and `ad_coverage` relies on that to tell fetched-but-empty
// kinds from those with data.
std::map<std::string, std::string, std::less<>> ad_kind_starts(SQLite::Database& con) {
  SQLite::Statement top(con, "SELECT COALESCE(max(rowid), 0) FROM ads_product_daily");
  top.executeStep();
  const std::int64_t max_rowid = top.getColumn(0).getInt64();
  const std::string file = con.getFilename();
  {
    // The lock covers only the memo, not the queries. Two threads that both miss may each run
    // them, and the later one to finish overwrites the memo.
    std::lock_guard lock(g_kinds_mu);
    if (g_kinds.file == file && g_kinds.max_rowid == max_rowid) return g_kinds.first;
  }
  std::map<std::string, std::string, std::less<>> first;
  if (max_rowid > 0) {
    // The primary key leads with the day: walking it in order stops at each kind's first row.
    SQLite::Statement q(con, "SELECT biz_date FROM ads_product_daily WHERE ad_product = ? ORDER BY biz_date LIMIT 1");
    for (const auto& k : AD_KINDS) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come before the bind.
      q.reset();
      q.bind(1, std::string(k.id));
      if (q.executeStep()) first[std::string(k.id)] = q.getColumn(0).getString();
    }
  }
  std::lock_guard lock(g_kinds_mu);
  g_kinds = KindMemo{file, max_rowid, first};
  return first;
}

// Picks one message by priority: nothing tried, then some kinds missing, then tried kinds without
// rows. With only SP tried, the note names SP as the sole kind included and SB and SD as left out,
// even if SP has no rows.
std::string ad_note(const std::vector<std::string>& tried, const std::vector<std::string>& got) {
  std::vector<std::string> tried_labels, missing, zero;
  for (const auto& k : AD_KINDS) {
    const bool t = std::find(tried.begin(), tried.end(), k.id) != tried.end();
    const bool g = std::find(got.begin(), got.end(), k.id) != got.end();
    if (!t) missing.emplace_back(k.text);
    if (t) tried_labels.emplace_back(k.text);
    if (t && !g) zero.emplace_back(k.text);
  }
  if (tried_labels.empty()) {
    return "広告費はまだ取り込んでいません（" + join(missing, "・") + "は含みません）";
  }
  if (!missing.empty()) {
    return "広告費は" + join(tried_labels, "・") + "のみ。" + join(missing, "・") + "は含みません";
  }
  if (!zero.empty()) return join(zero, "・") + " は出稿がありません（取得済み・0円）";
  return "";
}

Json ad_coverage(SQLite::Database& con) {
  std::vector<std::string> got;
  for (const auto& [k, d] : ad_kind_starts(con)) got.push_back(k);  // map order: sorted
  // Having rows counts as having been tried, so a kind with data is never reported missing even
  // when the setting does not list it.
  std::set<std::string> tried_set(got.begin(), got.end());
  const std::string fetched = store::setting(con, ADS_KINDS_FETCHED_KEY, "");
  // The `<=` lets the pass reach the empty piece after a trailing comma, where `substr` at the end
  // is still valid. For "SP,SB" the pieces start at 0 and 3, then `at` becomes 6 and the loop
  // ends; empty pieces are skipped.
  for (std::size_t at = 0; at <= fetched.size();) {
    std::size_t comma = fetched.find(',', at);
    if (comma == std::string::npos) comma = fetched.size();
    std::string code(core::trim_space(std::string_view(fetched).substr(at, comma - at)));
    if (!code.empty()) tried_set.insert(code);
    at = comma + 1;
  }
  std::vector<std::string> tried(tried_set.begin(), tried_set.end());
  Json missing = Json::array(), zero = Json::array();
  for (const auto& k : AD_KINDS) {
    const bool t = tried_set.count(std::string(k.id)) > 0;
    const bool g = std::find(got.begin(), got.end(), k.id) != got.end();
    if (!t) missing.push_back(std::string(k.text));
    if (t && !g) zero.push_back(std::string(k.text));
  }
  return Json{{"got", got}, {"tried", tried}, {"missing", missing}, {"zero", zero}, {"note", ad_note(tried, got)}};
}

// A cost of 500 over sales of 2000 gives 0.25, while sales of 0 give no value. The finiteness test
// also catches overflow and NaN operands.
Value div_or_none(Value a, Value b) {
  if (!a || !b || *b == 0) return std::nullopt;
  const double q = *a / *b;
  if (!std::isfinite(q)) return std::nullopt;
  return q;
}

Metrics derive(Metrics m, bool no_sales) {
  // Reading and writing the same map is fine here: `get` returns copies, and no ratio is an input
  // to another, so the order of the writes does not matter.
  derive_into([&](std::string_view id) { return get(m, id); },
              [&](std::string_view id, Value v) { m[std::string(id)] = v; }, no_sales);
  return m;
}

// Apply this once per map: a second call would store the already converted cost as `ad_cost_ex`.
// `derive` prefers `ad_cost_ex` when it has a value, so the ratios keep using the exclusive cost.
Metrics incl_ad(Metrics m, double rate) {
  auto it = m.find("ad_cost");
  if (it == m.end() || !it->second) return m;
  // Inserting into a `std::map` leaves `it` valid, and the exclusive cost must be saved before the
  // next line overwrites it.
  m["ad_cost_ex"] = it->second;
  it->second = profit::engine::ad_incl(it->second, rate);
  return m;
}

// The sums are put first, then derived, then the margins are rewritten from the rows that have a
// numerator. With rows of profit 100 on sales 1000 and no profit on sales 500, `profit_margin`
// ends as 100/1000 = 0.1, not 100/1500.
Totals totals_for(const std::vector<TotalsRow>& rows) {
  Totals t;
  totals_into(
      rows, [](std::string_view id) { return id; },
      [](const TotalsRow& r, std::string_view id) { return get(*r.metrics, id); },
      [](const TotalsRow& r) { return r.system; },
      [&](std::string_view id, Value v) { t.totals[std::string(id)] = v; },
      [&] { t.totals = derive(std::move(t.totals)); }, t.short_, t.short_sys);
  return t;
}

Json to_json(const Metrics& m) {
  // The map's keys are unique and sorted: appended as they are, without the ordered object's
  // search for an existing key on every insertion.
  Json j = Json::object();
  // The ordered object is a vector of pairs underneath, and this cast reaches its plain
  // `emplace_back`. Uniqueness is then up to the caller, which the source map guarantees.
  auto& members = static_cast<Json::object_t::Container&>(j.get_ref<Json::object_t&>());
  members.reserve(m.size());
  for (const auto& [k, v] : m) members.emplace_back(k, v ? Json(*v) : Json(nullptr));
  return j;
}

Json counts_json(const std::map<std::string, std::int64_t, std::less<>>& c) {
  Json j = Json::object();
  for (const auto& [k, v] : c) j[k] = v;
  return j;
}

// Both end dates are included. The optional filters are appended to the SQL and bound in the same
// order, with `i` tracking the next placeholder; changing one sequence without the other would
// bind values to the wrong columns.
std::vector<MetricRow> _metrics(SQLite::Database& con, std::string_view dfrom, std::string_view dto,
                                std::optional<std::int64_t> product_id, std::optional<std::string_view> source) {
  std::string sql =
      "SELECT biz_date, product_id, metric_id, value, source FROM daily_metric WHERE biz_date BETWEEN ? AND ?";
  if (product_id) sql += " AND product_id = ?";
  if (source) sql += " AND source = ?";
  sql += " ORDER BY biz_date, product_id, metric_id";
  SQLite::Statement q(con, sql);
  int i = 1;
  q.bind(i++, std::string(dfrom));
  q.bind(i++, std::string(dto));
  if (product_id) q.bind(i++, *product_id);
  if (source) q.bind(i++, std::string(*source));
  std::vector<MetricRow> out;
  while (q.executeStep()) {
    MetricRow r;
    r.biz_date = q.getColumn(0).getString();
    r.product_id = q.getColumn(1).getInt64();
    r.metric_id = q.getColumn(2).getString();
    // A NULL leaves `value` empty; reading it as a double would turn it into 0.
    if (!q.getColumn(3).isNull()) r.value = q.getColumn(3).getDouble();
    r.source = q.getColumn(4).getString();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace profit::metrics
