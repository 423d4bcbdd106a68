#include "app/web/routes_summary.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/core/config.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/orders.hpp"
#include "app/notices/setup.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/costs.hpp"
#include "app/profit/metric_totals.hpp"
#include "app/profit/period.hpp"
#include "app/store/data_stamp.hpp"
#include "app/web/api.hpp"
#include "app/web/data_memo.hpp"

namespace web {

namespace {

namespace pp = profit::period;
using metrics::Metrics;
using metrics::Value;

std::optional<std::string> one_text(SQLite::Database& con, const char* sql) {
  SQLite::Statement q(con, sql);
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getString();
}

std::optional<std::string> max_of(std::initializer_list<std::optional<std::string>> days) {
  std::optional<std::string> out;
  for (const auto& d : days)
    if (d && (!out || *d > *out)) out = d;
  return out;
}

Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

std::map<std::int64_t, GroupFacts::Group> group_info(SQLite::Database& con) {
  std::map<std::int64_t, GroupFacts::Group> out;
  SQLite::Statement q(con, "SELECT product_id, display_name, status FROM product");
  while (q.executeStep()) out[q.getColumn(0).getInt64()] = {q.getColumn(1).getString(), q.getColumn(2).getString()};
  return out;
}


Sums without_retired(Sums s, const std::map<std::int64_t, std::string>& status) {
  for (auto it = s.begin(); it != s.end();) {
    auto st = status.find(it->first);
    it = st != status.end() && st->second == "discontinued" ? s.erase(it) : std::next(it);
  }
  return s;
}

metrics::Totals totals_of(const Sums& sums, const std::map<std::int64_t, std::string>& status) {
  std::vector<metrics::TotalsRow> rows;
  for (const auto& [id, m] : sums) {
    auto st = status.find(id);
    rows.push_back({&m, st != status.end() && st->second == "system"});
  }
  return metrics::totals_for(rows);
}

}  // namespace

std::optional<std::string> ads_first_date(SQLite::Database& con) {
  std::optional<std::string> latest;
  for (const auto& [kind, day] : metrics::ad_kind_starts(con)) latest = max_of({latest, day});
  return latest;
}

Starts data_starts(SQLite::Database& con) {
  Starts s;
  s.sales = one_text(con, "SELECT min(biz_date) FROM order_line");
  s.ads = ads_first_date(con);
  s.profit = profit::cost_start(con);
  s.ads_to = one_text(con, "SELECT max(biz_date) FROM ads_product_daily");
  const auto unknown = one_text(con, "SELECT max(biz_date) FROM order_line WHERE sns IS NULL");
  s.sns = unknown ? std::optional<std::string>(pp::add_days(*unknown, 1)) : s.sales;
  return s;
}

std::optional<std::string> default_day(SQLite::Database& con) {
  std::optional<std::string> out;
  for (const char* sql : {"SELECT max(biz_date) FROM daily_metric WHERE source = 'computed'",
                          "SELECT max(biz_date) FROM order_line", "SELECT max(biz_date) FROM ads_product_daily"}) {
    auto d = one_text(con, sql);
    if (d && (!out || *d < *out)) out = d;
  }
  return out;
}

Kill sns_kill(const Starts& starts, std::string_view day) {
  if (!starts.sns || *starts.sns > day) return Kill(SNS_KEYS.begin(), SNS_KEYS.end());
  return {};
}

Kill prev_kill(const Starts& starts, std::string_view day) {
  if (!starts.sales || *starts.sales > day) return Kill(metrics::SUMMABLE.begin(), metrics::SUMMABLE.end());
  Kill k;
  if (!starts.ads || *starts.ads > day) k.insert(PREV_AD_KEYS.begin(), PREV_AD_KEYS.end());
  if (!starts.profit || *starts.profit > day) k.insert(PARTIAL_KILL.begin(), PARTIAL_KILL.end());
  for (const auto& m : sns_kill(starts, day)) k.insert(m);
  return k;
}

namespace {

// The summable metrics are those the driver keeps month to date, in the same order.
constexpr bool same_metrics() {
  if (metrics::SUMMABLE.size() != profit::totals::KEPT.size()) return false;
  for (std::size_t k = 0; k < metrics::SUMMABLE.size(); ++k)
    if (metrics::SUMMABLE[k] != profit::totals::KEPT[k]) return false;
  return true;
}
static_assert(same_metrics(), "the summable metrics are the ones kept month to date");

using Kept = std::unordered_map<std::int64_t, profit::totals::RangeSums>;

// The window of cost gaps of a period: from max(dfrom, first profit day) to dto; none without a
// first profit day or when it is empty.
std::optional<std::string> gap_window(SQLite::Database& con, std::string_view dfrom, std::string_view dto) {
  const auto profit_from = profit::cost_start(con);
  if (!profit_from) return std::nullopt;
  std::string from = std::max(std::string(dfrom), *profit_from);
  if (from > dto) return std::nullopt;
  return from;
}

std::set<std::int64_t> gap_groups(const Kept& kept) {
  std::set<std::int64_t> out;
  for (const auto& [pid, r] : kept)
    if (r.gap_days > 0) out.insert(pid);
  return out;
}

}  // namespace

std::set<std::int64_t> cost_gap_products(SQLite::Database& con, std::string_view dfrom, std::string_view dto) {
  // The driver counts each group's days with a missing cost month to date when it writes them.
  const auto from = gap_window(con, dfrom, dto);
  if (!from) return {};
  return gap_groups(profit::totals::range_sums(con, *from, dto));
}

Sums _range_sums(SQLite::Database& con, std::string_view dfrom, std::string_view dto, const Kill& kill) {
  // From the month-to-date totals the driver keeps: two rows per group and month at most.
  const Kept kept = profit::totals::range_sums(con, dfrom, dto);
  Sums out;
  for (const auto& [pid, r] : kept) {
    bool any = false;
    for (std::size_t k = 0; k < r.rows.size(); ++k) any = any || r.rows[k] > 0;
    if (!any) continue;  // a day with a missing cost alone holds no figure
    Metrics& m = out[pid];
    for (std::size_t k = 0; k < r.rows.size(); ++k)
      if (r.rows[k] > 0) m[std::string(metrics::SUMMABLE[k])] = r.valued[k] > 0 ? Value(r.total[k]) : Value();
  }
  if (out.empty()) return out;
  // The cost gaps of the same days come with the sums; a later first profit day asks again.
  const auto from = gap_window(con, dfrom, dto);
  const std::set<std::int64_t> gaps =
      !from ? std::set<std::int64_t>() : *from == dfrom ? gap_groups(kept) : cost_gap_products(con, dfrom, dto);
  const double rate = profit::ad_tax_rate(con);
  for (auto& [pid, m] : out) {
    if (gaps.count(pid))
      for (auto id : PARTIAL_KILL) m[std::string(id)] = std::nullopt;
    for (const auto& id : kill) m[id] = std::nullopt;
    m = metrics::incl_ad(metrics::derive(std::move(m), pid == profit::UNALLOCATED), rate);
  }
  return out;
}

std::map<std::int64_t, double> metric_by_group(SQLite::Database& con, std::string_view dfrom, std::string_view dto,
                                               std::string_view metric) {
  std::size_t k = 0;
  while (k < profit::totals::KEPT.size() && profit::totals::KEPT[k] != metric) ++k;
  if (k == profit::totals::KEPT.size()) throw std::invalid_argument("not a summable metric: " + std::string(metric));
  std::map<std::int64_t, double> out;
  for (const auto& [pid, r] : profit::totals::range_sums(con, dfrom, dto))
    if (r.rows[k] > 0) out[pid] = r.total[k];
  return out;
}

Json prev_pairs(const Sums& cur, const Sums& old, const std::vector<std::string>& keys,
                const std::map<std::int64_t, std::string>& status) {
  std::set<std::int64_t> ids;
  for (const auto& [id, m] : cur) ids.insert(id);
  for (const auto& [id, m] : old) ids.insert(id);
  Json out = Json::object();
  for (const auto& key : keys) {
    const bool partial = metrics::in(PARTIAL_KILL, key);
    // (value, whether it is a figure of that period): absent from the map counts 0; a present
    // group without the value counts 0, except where the value needs a cost.
    auto side = [&](const Sums& s, std::int64_t id) -> std::pair<Value, bool> {
      auto g = s.find(id);
      if (g == s.end()) return {0.0, false};
      auto v = g->second.find(key);
      if (v != g->second.end() && v->second) return {*v->second, true};
      return {partial ? Value{} : Value{0.0}, false};
    };
    double a = 0, b = 0;
    std::int64_t left_out = 0;
    bool contributed = false;
    for (std::int64_t id : ids) {
      const auto [c, c_real] = side(cur, id);
      const auto [o, o_real] = side(old, id);
      if (!c || !o) {
        auto st = status.find(id);
        if (st == status.end() || st->second != "system") ++left_out;
        continue;
      }
      a += *c;
      b += *o;
      contributed = contributed || o_real;
    }
    out[key] = contributed ? Json::array({a, b, left_out}) : Json(nullptr);
  }
  return out;
}

std::map<std::int64_t, std::string> group_page_asin(SQLite::Database& con) {
  struct Acc {
    std::set<std::string> asins, parents;
    bool all_parented = true;
  };
  std::map<std::int64_t, Acc> acc;
  SQLite::Statement q(con,
                      "SELECT s.product_id, s.asin, c.parent_asin FROM sku s "
                      "JOIN product p ON p.product_id = s.product_id LEFT JOIN catalog_item c ON c.asin = s.asin "
                      "WHERE p.status <> 'system' AND s.asin IS NOT NULL AND s.asin <> ''");
  while (q.executeStep()) {
    Acc& a = acc[q.getColumn(0).getInt64()];
    a.asins.insert(q.getColumn(1).getString());
    const std::string parent = q.getColumn(2).isNull() ? "" : q.getColumn(2).getString();
    if (parent.empty()) {
      a.all_parented = false;
    } else {
      a.parents.insert(parent);
    }
  }
  std::map<std::int64_t, std::string> out;
  for (const auto& [pid, a] : acc) {
    if (a.asins.size() == 1) {
      out[pid] = *a.asins.begin();
    } else if (a.all_parented && a.parents.size() == 1) {
      out[pid] = *a.parents.begin();
    }
  }
  return out;
}

std::map<std::int64_t, std::string> group_images(SQLite::Database& con) {
  std::map<std::int64_t, std::string> out;
  SQLite::Statement q(con,
                      "SELECT s.product_id, min(c.image_url) FROM sku s JOIN catalog_item c ON c.asin = s.asin "
                      "JOIN product p ON p.product_id = s.product_id "
                      "WHERE p.status <> 'system' AND c.image_url IS NOT NULL AND c.image_url <> '' "
                      "GROUP BY s.product_id");
  while (q.executeStep()) out[q.getColumn(0).getInt64()] = q.getColumn(1).getString();
  return out;
}

std::shared_ptr<const GroupFacts> group_facts(SQLite::Database& con, const std::string& key) {
  static Latest<GroupFacts> memo;
  return memo.get(key, [&] { return GroupFacts{group_info(con), group_page_asin(con), group_images(con)}; });
}

namespace {

struct SummaryAsk {
  std::optional<std::string> dfrom, dto;
  bool include_retired = true;
  std::string cmp;
};

// What the summary shows beside the period's figures; it changes only with the data and the day.
struct ShopFacts {
  Starts starts;
  std::optional<std::string> taken, last_order;
  Json coverage;
  profit::costs::Counts counts;
  std::int64_t ungrouped = 0;
  int ad_tax_pct = 0;
};

ShopFacts shop_facts(SQLite::Database& con) {
  ShopFacts f;
  f.starts = data_starts(con);
  f.taken = ingest::taken_upto(con);
  f.last_order = one_text(con, "SELECT max(biz_date) FROM order_line");
  f.coverage = metrics::ad_coverage(con);
  f.counts = profit::costs::cost_counts(con);
  f.ungrouped = profit::costs::ungrouped_sold(con, notices::setup::UNGROUPED_DAYS);
  f.ad_tax_pct = profit::ad_tax_pct(con);
  return f;
}

Json summary_answer(SQLite::Database& con, const SummaryAsk& ask, const std::string& today, const std::string& key) {
  const bool include_retired = ask.include_retired;
  std::optional<std::string> dto = ask.dto ? ask.dto : default_day(con);
  std::optional<std::string> dfrom = ask.dfrom ? ask.dfrom : dto;
  if (!dto) dto = dfrom;
  if (!dfrom || !dto) return Json{{"dfrom", nullptr}, {"dto", nullptr}, {"rows", Json::array()}, {"totals", Json::object()}};
  if (*dfrom > *dto) std::swap(*dfrom, *dto);
  const int days = pp::days_from(*dfrom, *dto) + 1;
  const pp::Comparison prev = pp::compare_range(*dfrom, *dto, ask.cmp, today);

  static Latest<ShopFacts> memo;
  // The count of ungrouped SKUs looks back from today.
  const auto facts = memo.get(key + "|" + today, [&] { return shop_facts(con); });
  const Starts& starts = facts->starts;
  const Sums cur_all = _range_sums(con, *dfrom, *dto, sns_kill(starts, *dfrom));
  const Sums prev_all = _range_sums(con, prev.dfrom, prev.dto, prev_kill(starts, prev.dfrom));

  const auto groups = group_facts(con, key);
  const auto& info = groups->groups;
  std::map<std::int64_t, std::string> status;
  for (const auto& [id, g] : info) status[id] = g.status;
  const auto& pages = groups->pages;
  const auto& images = groups->images;

  struct Row {
    std::int64_t id;
    const Metrics* m;
    std::string status;
    double gross;  // gross sales, missing counting 0: the order of the rows
  };
  std::vector<Row> rows;
  std::int64_t retired_n = 0;
  for (const auto& [id, m] : cur_all) {
    auto g = info.find(id);
    const std::string st = g == info.end() ? "active" : g->second.status;
    if (st == "discontinued") {
      ++retired_n;
      if (!include_retired) continue;
    }
    auto gs = m.find("gross_sales");
    rows.push_back({id, &m, st, gs != m.end() && gs->second ? *gs->second : 0.0});
  }
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const bool sa = a.status == "system", sb = b.status == "system";
    if (sa != sb) return !sa;
    if (a.gross != b.gross) return a.gross > b.gross;
    return a.id < b.id;
  });

  Json rows_json = Json::array();
  std::vector<metrics::TotalsRow> trows;
  for (const Row& r : rows) {
    auto g = info.find(r.id);
    auto p = prev_all.find(r.id);
    auto page = pages.find(r.id);
    auto img = images.find(r.id);
    const std::string_view note = profit::bucket_note(r.id);
    rows_json.push_back(Json{
        {"product_id", r.id},
        {"name", g == info.end() ? std::to_string(r.id) : g->second.name},
        {"status", r.status},
        {"note", r.status == "system" && !note.empty() ? Json(std::string(note)) : Json(nullptr)},
        {"image", r.status != "system" && img != images.end() ? Json(img->second) : Json(nullptr)},
        {"asin", page != pages.end() ? Json(page->second) : Json(nullptr)},
        {"metrics", metrics::to_json(*r.m)},
        {"prev", p != prev_all.end() ? metrics::to_json(p->second) : Json::object()},
    });
    trows.push_back({r.m, r.status == "system"});
  }
  const metrics::Totals totals = metrics::totals_for(trows);
  Sums prev_kept;  // filled only when discontinued groups are left out
  if (!include_retired) prev_kept = without_retired(prev_all, status);
  const Sums& prev_shown = include_retired ? prev_all : prev_kept;
  const metrics::Totals prev_totals = totals_of(prev_shown, status);

  // The pairs depend on advertising: a period running past the last advertising day is compared
  // with an earlier one cut to the same length.
  const std::vector<std::string> pair_keys(PAIR_KEYS.begin(), PAIR_KEYS.end());
  Json pairs;
  Json prev_cut = nullptr;
  const std::string& u = prev.until;
  if (starts.ads_to && u > *starts.ads_to) {
    const std::string& t = *starts.ads_to;
    const std::string moved_end = pp::add_days(prev.dto, -pp::days_from(t, u));
    if (t < *dfrom || moved_end < prev.dfrom) {
      pairs = Json::object();
      for (const auto& k : pair_keys) pairs[k] = nullptr;
    } else {
      Sums a = _range_sums(con, *dfrom, t, sns_kill(starts, *dfrom));
      Sums b = _range_sums(con, prev.dfrom, moved_end, prev_kill(starts, prev.dfrom));
      if (!include_retired) {
        a = without_retired(std::move(a), status);
        b = without_retired(std::move(b), status);
      }
      pairs = prev_pairs(a, b, pair_keys, status);
      prev_cut = t;
    }
  } else {
    if (include_retired) {
      pairs = prev_pairs(cur_all, prev_shown, pair_keys, status);
    } else {
      pairs = prev_pairs(without_retired(cur_all, status), prev_shown, pair_keys, status);
    }
  }

  Json missing = Json::array();
  const auto& taken = facts->taken;
  if (taken && *dto > *taken) missing.push_back("注文");
  if (starts.ads_to && *dto > *starts.ads_to) missing.push_back("広告費");
  const Json& coverage = facts->coverage;
  const profit::costs::Counts& counts = facts->counts;

  return Json{{"cost_ready", counts.ready},
              {"product_n", counts.total},
              {"ungrouped_n", facts->ungrouped},
              {"dfrom", *dfrom},
              {"dto", *dto},
              {"days", days},
              {"prev_from", prev.dfrom},
              {"prev_to", prev.dto},
              {"prev_label", prev.label},
              {"prev_kind", prev.kind},
              {"retired_n", retired_n},
              {"include_retired", include_retired},
              {"rows", std::move(rows_json)},
              {"totals", metrics::to_json(totals.totals)},
              {"totals_short", metrics::counts_json(totals.short_)},
              {"totals_short_sys", metrics::counts_json(totals.short_sys)},
              {"prev_totals", metrics::to_json(prev_totals.totals)},
              {"prev_pair", std::move(pairs)},
              {"prev_cut", prev_cut},
              {"labels", metrics::labels_json()},
              {"short_labels", metrics::short_labels_json()},
              {"missing", std::move(missing)},
              {"profit_from", opt_json(starts.profit)},
              {"profit_partial", starts.profit && *dfrom < *starts.profit},
              {"ad_note", coverage["note"]},
              {"ad_missing", coverage["missing"]},
              {"ad_tax_pct", facts->ad_tax_pct},
              {"last_order", opt_json(facts->last_order)},
              {"last_ads", opt_json(starts.ads_to)}};
}

// A summary of a large shop takes tens of milliseconds to compute and is about a megabyte of
// text, and the page asks for the same one again at every return to the dashboard. Written
// answers are remembered under the database's stamp (any commit, of this process or another,
// changes it), today's date and the question; the few newest are kept.
class SummaryMemo {
 public:
  std::shared_ptr<const std::string> find(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != key) continue;
      std::rotate(entries_.begin(), it, std::next(it));
      return entries_.front().second;
    }
    return nullptr;
  }
  void keep(std::string key, std::shared_ptr<const std::string> body) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        break;
      }
    }
    entries_.emplace(entries_.begin(), std::move(key), std::move(body));
    if (entries_.size() > KEEP) entries_.pop_back();
  }

 private:
  static constexpr std::size_t KEEP = 6;
  std::mutex lock_;
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> entries_;
};

SummaryMemo& summary_memo() {
  static SummaryMemo m;
  return m;
}

void summary(const httplib::Request& req, httplib::Response& res) {
  Call c(req, {});
  SummaryAsk ask;
  ask.dfrom = c.query_opt<std::string>("dfrom");
  ask.dto = c.query_opt<std::string>("dto");
  ask.include_retired = c.query<bool>("include_retired", true);
  ask.cmp = c.query<std::string>("cmp", "auto");
  c.check();
  if (ask.dfrom && !ask.dfrom->empty()) pp::check_day(*ask.dfrom);
  if (ask.dto && !ask.dto->empty()) pp::check_day(*ask.dto);
  if (ask.dfrom && ask.dfrom->empty()) ask.dfrom.reset();
  if (ask.dto && ask.dto->empty()) ask.dto.reset();

  const std::string today = core::to_biz_date(core::now_utc());
  // The stamp is taken before anything is read, the connection's migrations included.
  const std::string data = data_key();
  // The free text `cmp` goes last, so that no value can pass for another field.
  std::string key = data + "|" + today + "|" + ask.dfrom.value_or("-") + "|" + ask.dto.value_or("-") +
                    (ask.include_retired ? "|1|" : "|0|") + ask.cmp;
  std::shared_ptr<const std::string> body = summary_memo().find(key);
  if (!body) {
    auto con = db();
    body = json_text(summary_answer(con, ask, today, data));
    summary_memo().keep(std::move(key), body);
  }
  answer_text(res, std::move(body));
}

Json trend(Call& c) {
  std::string unit = c.query<std::string>("unit", "day");
  long long n = c.query<long long>("n", 30);
  c.check();
  int max = 0;
  for (const auto& t : TREND_MAX)
    if (t.unit == unit) max = t.max;
  if (max == 0) {
    unit = "day";
    max = TREND_MAX[0].max;
  }
  n = std::clamp<long long>(n, 1, max);
  const int len = unit == "day" ? 10 : unit == "month" ? 7 : 4;

  auto con = db();
  // From the day totals the driver keeps: a few rows per bar instead of every group's.
  SQLite::Statement q(con, "SELECT substr(biz_date, 1, ?) AS k, sum(total) FROM metric_day_total "
                           "WHERE metric_id = 'gross_sales' AND n > 0 "
                           "GROUP BY k ORDER BY k DESC LIMIT ?");
  q.bind(1, len);
  q.bind(2, static_cast<std::int64_t>(n));
  std::vector<std::pair<std::string, double>> keys;
  while (q.executeStep())
    keys.emplace_back(q.getColumn(0).getString(), q.getColumn(1).isNull() ? 0.0 : q.getColumn(1).getDouble());
  std::reverse(keys.begin(), keys.end());
  const auto data_from = one_text(con, "SELECT min(biz_date) FROM metric_day_total WHERE metric_id = 'gross_sales' AND n > 0");
  const auto data_to = one_text(con, "SELECT max(biz_date) FROM metric_day_total WHERE metric_id = 'gross_sales' AND n > 0");

  Json points = Json::array();
  for (const auto& [k, v] : keys) {
    std::string from, to, label;
    if (unit == "day") {
      from = to = k;
      label = k.substr(5, 2) + "/" + k.substr(8, 2);
    } else if (unit == "month") {
      from = k + "-01";
      to = pp::month_end(std::stoi(k.substr(0, 4)), std::stoi(k.substr(5, 2)));
      const int m = std::stoi(k.substr(5, 2));
      label = m == 1 ? fmt::format("{}年", k.substr(0, 4)) : fmt::format("{}月", m);
    } else {
      from = k + "-01-01";
      to = k + "-12-31";
      label = k + "年";
    }
    const bool partial = (data_from && from < *data_from) || (data_to && to > *data_to);
    points.push_back(Json{{"key", k}, {"label", label}, {"value", v}, {"dfrom", from}, {"dto", to},
                          {"partial", partial}});
  }
  return Json{{"unit", unit}, {"n", n}, {"points", std::move(points)}, {"data_from", opt_json(data_from)},
              {"data_to", opt_json(data_to)}};
}

}  // namespace

void register_summary_routes(Api& api) {
  api.get_raw("/api/summary", summary);
  api.get("/api/trend", trend);
}

}  // namespace web
