#include "app/profit/summary.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "app/core/config.hpp"
#include "app/core/text.hpp"
#include "app/ingest/orders.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/costs.hpp"
#include "app/profit/data_memo.hpp"
#include "app/profit/engine.hpp"
#include "app/profit/metric_totals.hpp"
#include "app/store/settings.hpp"

namespace profit::summary {

namespace {

namespace pp = profit::period;
using Json = nlohmann::ordered_json;
using profit::metrics::Metrics;
using profit::metrics::Value;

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

}  // namespace

std::optional<std::string> ads_first_date(SQLite::Database& con) {
  std::optional<std::string> latest;
  for (const auto& [kind, day] : profit::metrics::ad_kind_starts(con)) latest = max_of({latest, day});
  return latest;
}

Starts order_starts(SQLite::Database& con) {
  Starts s;
  s.sales = one_text(con, "SELECT min(biz_date) FROM order_line");
  const auto unknown = one_text(con, "SELECT max(biz_date) FROM order_line WHERE sns IS NULL");
  s.sns = unknown ? std::optional<std::string>(pp::add_days(*unknown, 1)) : s.sales;
  return s;
}

namespace {

// The first profit day (`cost_start`): the setting, else the first day of any cost row, which
// reads every cost row; remembered under the cost table's stamp and the setting's text.
std::optional<std::string> first_profit_day(SQLite::Database& con) {
  static Latest<std::optional<std::string>> memo;
  const auto set = store::setting(con, "profit_from");
  const std::string key = tables_key(con, {"cost_profile"}) + (set ? "|=" + *set : "|none");
  return *memo.get(key, [&] { return profit::cost_start(con); });
}

}  // namespace

Starts data_starts(SQLite::Database& con) {
  Starts s = order_starts(con);
  s.ads = ads_first_date(con);
  s.profit = first_profit_day(con);
  s.ads_to = one_text(con, "SELECT max(biz_date) FROM ads_product_daily");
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
  if (!starts.sales || *starts.sales > day) return Kill(profit::metrics::SUMMABLE.begin(), profit::metrics::SUMMABLE.end());
  Kill k;
  if (!starts.ads || *starts.ads > day) k.insert(PREV_AD_KEYS.begin(), PREV_AD_KEYS.end());
  if (!starts.profit || *starts.profit > day) k.insert(PARTIAL_KILL.begin(), PARTIAL_KILL.end());
  for (const auto& m : sns_kill(starts, day)) k.insert(m);
  return k;
}

namespace {

using Kept = profit::totals::GroupSums;

// The window of cost gaps of a period: from max(dfrom, first profit day) to dto; none without a
// first profit day or when it is empty.
std::optional<std::string> gap_window(const std::optional<std::string>& profit_from, std::string_view dfrom,
                                      std::string_view dto) {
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
  const auto from = gap_window(profit::cost_start(con), dfrom, dto);
  if (!from) return {};
  return gap_groups(profit::totals::range_sums(con, *from, dto));
}

namespace {

// The rows (or groups) from which the summary writes its list, reads its days and sums its two
// periods in two halves at once.
constexpr std::size_t SPLIT_ROWS = 256;

// The keys go out in the order of a metrics map, which sorts them.
constexpr bool keys_sorted() {
  for (std::size_t i = 1; i < NKEYS; ++i)
    if (!(KEYS[i - 1] < KEYS[i])) return false;
  return true;
}
static_assert(keys_sorted(), "the keys are in the order a metrics map holds them");

// The slot of each figure the ratios are derived from and into, in the order of `DERIVE_IDS`.
constexpr std::array<std::size_t, profit::metrics::derived::count> DERIVE_SLOTS = [] {
  std::array<std::size_t, profit::metrics::derived::count> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = slot(profit::metrics::DERIVE_IDS[i]);
  return out;
}();
static_assert(std::find(DERIVE_SLOTS.begin(), DERIVE_SLOTS.end(), NKEYS) == DERIVE_SLOTS.end(),
              "every figure of the ratios has a slot");

// The slot of each summable metric, in the order of the kept sums.
constexpr std::array<std::size_t, profit::metrics::SUMMABLE.size()> SUMMED = [] {
  std::array<std::size_t, profit::metrics::SUMMABLE.size()> out{};
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = slot(profit::metrics::SUMMABLE[k]);
  return out;
}();

// What `profit::metrics::derive` makes of the same map.
void derive(Figures& f, bool no_sales) {
  profit::metrics::derive_keyed(
      DERIVE_SLOTS, [&](std::size_t s) { return f.get(s); }, [&](std::size_t s, Value x) { f.set(s, x); }, no_sales);
}

// One period's figures per group, in ascending group id (the order of a `Sums` map).
struct Side {
  std::vector<std::int64_t> ids;
  std::vector<Figures> rows;

  const Figures* find(std::int64_t id) const {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    return it != ids.end() && *it == id ? &rows[static_cast<std::size_t>(it - ids.begin())] : nullptr;
  }
};

Figures::Bits kill_bits(const Kill& kill) {
  Figures::Bits b = 0;
  for (const auto& id : kill)
    if (const std::size_t s = slot(id); s < NKEYS) b |= Figures::bit(s);
  return b;
}

}  // namespace

namespace {

// One thread beside the request's for the summary's work that splits in two: half the groups of
// the days it reads (on a connection of its own, kept between asks as a server worker keeps its
// own), the earlier period's sums, list and totals, half of the rows' text.
class SecondHand {
 public:
  static SecondHand& get() {
    // Never destroyed: the thread waits for work until the process ends.
    static SecondHand* hand = new SecondHand;
    return *hand;
  }

  // Whether the thread took `work`, which it runs at once.
  bool offer(std::function<void()>& work) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (busy_) return false;
      busy_ = true;
      work_ = std::move(work);
    }
    wake_.notify_one();
    return true;
  }

 private:
  SecondHand() {
    std::thread([this] {
      for (;;) {
        std::function<void()> work;
        {
          std::unique_lock<std::mutex> hold(lock_);
          wake_.wait(hold, [&] { return static_cast<bool>(work_); });
          work = std::move(work_);
          work_ = nullptr;
        }
        work();
        work = nullptr;
        std::lock_guard<std::mutex> hold(lock_);
        busy_ = false;
      }
    }).detach();
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::function<void()> work_;
  bool busy_ = false;
};

}  // namespace

bool offer_beside(std::function<void()>& work) { return SecondHand::get().offer(work); }

namespace {

// What every stamp of `data_change` is taken with: the file and its schema.
std::string stamp_base(SQLite::Database& con) {
  return core::paths().db().string() + "|" + std::to_string(con.execAndGet("PRAGMA schema_version").getInt64());
}

}  // namespace

std::string tables_key(SQLite::Database& con, std::initializer_list<std::string_view> tables) {
  std::map<std::string, std::int64_t, std::less<>> stamps;
  {
    SQLite::Statement q(con, "SELECT table_name, stamp FROM data_change");
    while (q.executeStep()) stamps.emplace(q.getColumn(0).getString(), q.getColumn(1).getInt64());
  }
  std::string key = stamp_base(con);
  for (auto t : tables) {
    auto it = stamps.find(t);
    // A table without a stamp has nothing to remember by: the stamp of the whole database.
    if (it == stamps.end()) return data_key();
    key += fmt::format("|{}={}", t, it->second);
  }
  return key;
}

namespace {

// The days `remembered_day` read from the database rather than from memory.
std::atomic<std::int64_t> summary_day_reads{0};

}  // namespace

DayKeys::DayKeys(SQLite::Database& con) : base_(stamp_base(con)) {
  // The rows named 'metric_mtd_total:YYYY-MM', one a month.
  SQLite::Statement q(con, "SELECT substr(table_name, 18), stamp FROM data_change "
                           "WHERE table_name > 'metric_mtd_total:' AND table_name < 'metric_mtd_total;'");
  while (q.executeStep()) months_.emplace(q.getColumn(0).getString(), q.getColumn(1).getInt64());
}

std::string DayKeys::of(std::string_view day) const {
  const std::string_view month = day.substr(0, 7);
  auto it = months_.find(month);
  // A month without a stamp has had no row since the stamps began (the migration drew one for every
  // month with rows, and a month's first row draws its own): its days have no rows.
  if (it == months_.end()) return fmt::format("{}|metric_mtd_total:{}=none", base_, month);
  return fmt::format("{}|metric_mtd_total:{}={}", base_, it->first, it->second);
}

std::int64_t summary_days_read() { return summary_day_reads.load(); }

namespace {

// The month-to-date rows of the days a summary reads, each remembered under the stamp of its
// month (`DayKeys`). A period moved by a day, or the comparison of the next question, reads again
// only the days it did not read before, and a recompute of some months only the days of those
// months: a year is some fourteen days a side, most of them month ends that every year ending in
// the same months shares. The days of all the periods of an answer that are not remembered are
// read in one statement.
class SummaryDays {
 public:
  SummaryDays(SQLite::Database& con, const OpenDb& open) : con_(con), open_(open), keys_(con) {}

  // The days of [a, b] and of its cost gaps' window (see `side_sums`).
  void want(std::string_view a, std::string_view b, const std::optional<std::string>& profit_from) {
    add(a, b);
    if (const auto from = gap_window(profit_from, a, b); from && *from != a) add(*from, b);
  }

  // The wanted days from memory or, those not remembered, from the database at once: the groups
  // from id `split` on beside on the second thread when it takes them, in a snapshot of its own
  // connection whose stamps of those days' months are those of this one (so that they hold the
  // same rows; else they are read here after the others).
  void read(std::int64_t split = INT64_MAX) {
    std::vector<std::string> missing;
    for (const std::string& day : wanted_) {
      if (auto rows = memo().find(key(day))) {
        held_.emplace(day, std::move(rows));
      } else {
        missing.push_back(day);
      }
    }
    wanted_.clear();
    if (missing.empty()) return;
    using Days = std::vector<std::shared_ptr<const profit::totals::DayRows>>;
    std::vector<std::string> keys;
    for (const std::string& day : missing) keys.push_back(key(day));
    std::optional<Beside<std::optional<Days>>> upper;
    if (split != INT64_MAX) upper.emplace([&]() -> std::optional<Days> {
      try {
        const std::shared_ptr<SQLite::Database> there_con = open_();
        SQLite::Database& con = *there_con;
        SQLite::Transaction snapshot(con);
        const DayKeys there(con);
        for (std::size_t i = 0; i < missing.size(); ++i)
          if (there.of(missing[i]) + "|" + missing[i] != keys[i]) return std::nullopt;
        Days rows = profit::totals::day_rows(con, missing, split, INT64_MAX);
        snapshot.commit();
        return rows;
      } catch (const std::exception&) {
        // Read here instead.
        return std::nullopt;
      }
    });
    if (!upper || !upper->taken()) {
      const Days rows = profit::totals::day_rows(con_, missing);
      for (std::size_t i = 0; i < missing.size(); ++i) keep(missing[i], rows[i]);
      return;
    }
    const Days lower = profit::totals::day_rows(con_, missing, INT64_MIN, split - 1);
    std::optional<Days> rest = upper->get();
    if (!rest) rest = profit::totals::day_rows(con_, missing, split, INT64_MAX);
    for (std::size_t i = 0; i < missing.size(); ++i) {
      auto whole = std::make_shared<profit::totals::DayRows>();
      whole->reserve(lower[i]->size() + (*rest)[i]->size());
      whole->insert(whole->end(), lower[i]->begin(), lower[i]->end());
      whole->insert(whole->end(), (*rest)[i]->begin(), (*rest)[i]->end());
      keep(missing[i], std::move(whole));
    }
  }

  // A day's rows, read before by `read` (the periods' sums take them on either thread, neither
  // of which reads anything more).
  std::shared_ptr<const profit::totals::DayRows> of(const std::string& day) const {
    auto it = held_.find(day);
    if (it == held_.end()) throw std::logic_error("a day not read before: " + day);
    return it->second;
  }

 private:
  // Some 200 kB a day on a shop of 1 000 groups: two years' month ends and a few more.
  static Recent<profit::totals::DayRows, 64>& memo() {
    static Recent<profit::totals::DayRows, 64> m;
    return m;
  }
  std::string key(const std::string& day) const { return keys_.of(day) + "|" + day; }
  void add(std::string_view a, std::string_view b) {
    for (auto& [day, sign] : profit::totals::range_days(a, b))
      if (!held_.count(day)) wanted_.insert(std::move(day));
  }
  void keep(const std::string& day, std::shared_ptr<const profit::totals::DayRows> rows) {
    ++summary_day_reads;
    memo().keep(key(day), rows);
    held_.emplace(day, std::move(rows));
  }

  SQLite::Database& con_;
  const OpenDb& open_;
  const DayKeys keys_;
  std::set<std::string> wanted_;
  std::map<std::string, std::shared_ptr<const profit::totals::DayRows>> held_;
};

// The period sums of `_range_sums`, one `Figures` per group.
// `profit_from`: the first profit day (`cost_start`).
// `sums(a, b)`: the kept sums of [a, b] (`range_sums`); `rate`: the advertising tax rate.
using SumsOf = std::function<Kept(std::string_view, std::string_view)>;
Side side_sums(const SumsOf& sums, double rate, std::string_view dfrom, std::string_view dto, const Kill& kill,
               const std::optional<std::string>& profit_from) {
  const Kept kept = sums(dfrom, dto);
  Side out;
  // In ascending group id, as the sums come.
  std::vector<std::pair<std::int64_t, const profit::totals::RangeSums*>> found;
  found.reserve(kept.size());
  for (const auto& [pid, r] : kept) {
    // A day with a missing cost alone holds no figure.
    if (std::any_of(r.rows.begin(), r.rows.end(), [](std::int64_t n) { return n > 0; })) found.emplace_back(pid, &r);
  }
  if (found.empty()) return out;
  // The cost gaps of the same days come with the sums; a later first profit day asks again.
  const auto from = gap_window(profit_from, dfrom, dto);
  const std::set<std::int64_t> gaps =
      !from ? std::set<std::int64_t>() : *from == dfrom ? gap_groups(kept) : gap_groups(sums(*from, dto));
  const Figures::Bits killed = kill_bits(kill);
  Figures::Bits partial = 0;
  for (auto id : PARTIAL_KILL) partial |= Figures::bit(slot(id));
  const std::size_t cost = slot("ad_cost"), cost_ex = slot("ad_cost_ex");
  out.ids.reserve(found.size());
  // Each group's figures made where they are filled, rather than the whole list cleared first.
  out.rows.reserve(found.size());
  for (const auto& [pid, r] : found) {
    out.ids.push_back(pid);
    Figures& f = out.rows.emplace_back();
    for (std::size_t k = 0; k < r->rows.size(); ++k)
      if (r->rows[k] > 0) f.set(SUMMED[k], r->valued[k] > 0 ? Value(r->total[k]) : Value());
    Figures::Bits nulled = killed;
    if (gaps.count(pid)) nulled |= partial;
    f.has |= nulled;
    f.valued &= ~nulled;
    derive(f, pid == profit::UNALLOCATED);
    // Advertising cost with tax, the one without kept beside it.
    if (const Value c = f.get(cost)) {
      f.set(cost_ex, c);
      f.set(cost, profit::engine::ad_incl(c, rate));
    }
  }
  return out;
}

}  // namespace

Sums _range_sums(SQLite::Database& con, std::string_view dfrom, std::string_view dto, const Kill& kill) {
  // From the month-to-date totals the driver keeps: two rows per group and month at most.
  const Side side = side_sums([&](std::string_view a, std::string_view b) { return profit::totals::range_sums(con, a, b); },
                              profit::ad_tax_rate(con), dfrom, dto, kill, profit::cost_start(con));
  Sums out;
  for (std::size_t i = 0; i < side.ids.size(); ++i) {
    Metrics& m = out.emplace_hint(out.end(), side.ids[i], Metrics())->second;
    const Figures& f = side.rows[i];
    for (std::size_t s = 0; s < NKEYS; ++s)
      if (f.has & Figures::bit(s)) m.emplace_hint(m.end(), std::string(KEYS[s]), f.get(s));
    for (const auto& id : kill)
      if (slot(id) == NKEYS) m[id] = std::nullopt;
  }
  return out;
}

std::map<std::int64_t, double> metric_by_group(SQLite::Database& con, std::string_view dfrom, std::string_view dto,
                                               std::string_view metric) {
  return profit::totals::metric_range(con, dfrom, dto, metric);
}

namespace {

struct PairSum {
  double cur = 0, old = 0;
  std::int64_t left_out = 0;
  bool contributed = false;  // a group of the previous period has the value
};

// One key's pair over `groups`, those of both periods in ascending order (ids, or whatever the
// callers find a group's figures by). `cur(g)` and `old(g)`: the group's value of the key in that
// period (absent when the group has no value there), none when the group has no sums there.
// Absent from a period counts 0; a present group without the value counts 0, except where the
// value needs a cost (`partial`): then the group is left out of both sides, and counted unless
// `system(g)`.
template <class Groups, class Of, class System>
PairSum pair_over(const Groups& groups, bool partial, const Of& cur, const Of& old, const System& system) {
  // (value, whether it is a figure of that period)
  auto side = [&](const std::optional<Value>& v) -> std::pair<Value, bool> {
    if (!v) return {0.0, false};
    if (*v) return {*v, true};
    return {partial ? Value{} : Value{0.0}, false};
  };
  PairSum p;
  for (const auto& g : groups) {
    const auto [c, c_real] = side(cur(g));
    const auto [o, o_real] = side(old(g));
    if (!c || !o) {
      if (!system(g)) ++p.left_out;
      continue;
    }
    p.cur += *c;
    p.old += *o;
    p.contributed = p.contributed || o_real;
  }
  return p;
}

}  // namespace

Json prev_pairs(const Sums& cur, const Sums& old, const std::vector<std::string>& keys,
                const std::map<std::int64_t, std::string>& status) {
  std::set<std::int64_t> all;
  for (const auto& [id, m] : cur) all.insert(id);
  for (const auto& [id, m] : old) all.insert(id);
  const std::vector<std::int64_t> ids(all.begin(), all.end());
  auto system = [&](std::int64_t id) {
    auto st = status.find(id);
    return st != status.end() && st->second == "system";
  };
  Json out = Json::object();
  for (const auto& key : keys) {
    auto of = [&](const Sums& s) {
      return [sums = &s, &key](std::int64_t id) -> std::optional<Value> {
        auto g = sums->find(id);
        if (g == sums->end()) return std::nullopt;
        auto v = g->second.find(key);
        return v != g->second.end() ? v->second : Value();
      };
    };
    const PairSum p = pair_over(ids, profit::metrics::in(PARTIAL_KILL, key), of(cur), of(old), system);
    out[key] = p.contributed ? Json::array({p.cur, p.old, p.left_out}) : Json(nullptr);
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
  // A few keys: the summary asks under the stamps of the tables the facts are read from, the
  // product list under the database's.
  static Recent<GroupFacts, 4> memo;
  if (auto f = memo.find(key)) return f;
  // The page ASIN and image of each real group as the triggers of the SKUs and the catalog keep
  // them (the rules of `group_page_asin` and `group_images`): one row a group, where reading them
  // from the SKUs joins the catalog for every SKU.
  GroupFacts f;
  SQLite::Statement q(con, "SELECT p.product_id, p.display_name, p.status, f.page_asin, f.image_url "
                           "FROM product p LEFT JOIN group_face f ON f.product_id = p.product_id");
  while (q.executeStep()) {
    const std::int64_t id = q.getColumn(0).getInt64();
    GroupFacts::Group& g = f.groups[id];
    g = {q.getColumn(1).getString(), q.getColumn(2).getString()};
    if (g.status == "system") continue;
    if (!q.getColumn(3).isNull()) f.pages.emplace(id, q.getColumn(3).getString());
    if (!q.getColumn(4).isNull()) f.images.emplace(id, q.getColumn(4).getString());
  }
  auto made = std::make_shared<const GroupFacts>(std::move(f));
  memo.keep(key, made);
  return made;
}

namespace {

// What the summary shows beside the period's figures; it changes only with the data and the day.
// The counts over SKUs and order lines take longest and depend on a few tables only: they are
// remembered under those tables' stamps, so that a commit elsewhere (a setting) leaves them be.
struct ShopFacts {
  Starts starts;
  std::optional<std::string> taken, last_order;
  Json coverage;
  std::shared_ptr<const profit::costs::Counts> counts;
  std::shared_ptr<const std::int64_t> ungrouped;
  int ad_tax_pct = 0;
};

ShopFacts shop_facts(SQLite::Database& con, const std::string& today, int ungrouped_days) {
  ShopFacts f;
  f.starts = data_starts(con);
  f.taken = ingest::taken_upto(con);
  f.last_order = one_text(con, "SELECT max(biz_date) FROM order_line");
  f.coverage = profit::metrics::ad_coverage(con);
  static Latest<profit::costs::Counts> counts;
  f.counts = counts.get(tables_key(con, {"sku", "product", "cost_profile"}),
                        [&] { return profit::costs::cost_counts(con); });
  // The SKUs sold outside any group are counted back from today, from the lines' SKUs, days and
  // statuses alone (a change of a quantity or a price leaves them be).
  static Latest<std::int64_t> ungrouped;
  f.ungrouped = ungrouped.get(tables_key(con, {"order_line:sold", "sku", "product"}) + "|" + today + "|" +
                                  std::to_string(ungrouped_days),
                              [&] { return profit::costs::ungrouped_sold(con, ungrouped_days); });
  f.ad_tax_pct = profit::ad_tax_pct(con);
  return f;
}

// A status, "active" for a group without a `product` row.
std::string_view status_of(const GroupFacts& g, std::int64_t id) {
  auto it = g.groups.find(id);
  return it == g.groups.end() ? std::string_view("active") : std::string_view(it->second.status);
}

Side without_retired(const Side& s, const GroupFacts& g) {
  Side out;
  for (std::size_t i = 0; i < s.ids.size(); ++i) {
    if (status_of(g, s.ids[i]) == "discontinued") continue;
    out.ids.push_back(s.ids[i]);
    out.rows.push_back(s.rows[i]);
  }
  return out;
}

// What `profit::metrics::totals_for` makes of the same rows (each with whether it is a system row).
struct FlatTotals {
  Figures totals;
  std::map<std::string, std::int64_t, std::less<>> short_, short_sys;
};

FlatTotals totals_of(const std::vector<std::pair<const Figures*, bool>>& rows) {
  FlatTotals t;
  using Row = std::pair<const Figures*, bool>;
  profit::metrics::totals_into(
      rows, [](std::string_view id) { return slot(id); }, [](const Row& r, std::size_t s) { return r.first->get(s); },
      [](const Row& r) { return r.second; }, [&](std::size_t s, Value v) { t.totals.set(s, v); },
      [&] { derive(t.totals, false); }, t.short_, t.short_sys);
  return t;
}

FlatTotals side_totals(const Side& s, const GroupFacts& g) {
  std::vector<std::pair<const Figures*, bool>> rows;
  rows.reserve(s.ids.size());
  for (std::size_t i = 0; i < s.ids.size(); ++i) rows.emplace_back(&s.rows[i], status_of(g, s.ids[i]) == "system");
  return totals_of(rows);
}

// What `prev_pairs` answers for the pair keys over the same sums.
std::array<std::optional<Pair>, PAIR_KEYS.size()> pairs_of(const Side& cur, const Side& old, const GroupFacts& g) {
  // Per group of either period (ascending), its figures in each and whether it is a system row,
  // found once for all the keys.
  struct Both {
    const Figures* cur = nullptr;
    const Figures* old = nullptr;
    bool system = false;
  };
  std::vector<Both> both;
  both.reserve(std::max(cur.ids.size(), old.ids.size()));
  for (std::size_t i = 0, j = 0; i < cur.ids.size() || j < old.ids.size();) {
    const bool in_cur = i < cur.ids.size() && (j == old.ids.size() || cur.ids[i] <= old.ids[j]);
    const bool in_old = j < old.ids.size() && (i == cur.ids.size() || old.ids[j] <= cur.ids[i]);
    const std::int64_t id = in_cur ? cur.ids[i] : old.ids[j];
    both.push_back({in_cur ? &cur.rows[i++] : nullptr, in_old ? &old.rows[j++] : nullptr, status_of(g, id) == "system"});
  }
  auto system = [](const Both& b) { return b.system; };
  std::array<std::optional<Pair>, PAIR_KEYS.size()> out;
  for (std::size_t k = 0; k < PAIR_KEYS.size(); ++k) {
    const std::size_t s = slot(PAIR_KEYS[k]);
    auto of = [s](const Figures* Both::*side) {
      return [s, side](const Both& b) -> std::optional<Value> {
        const Figures* f = b.*side;
        if (!f) return std::nullopt;
        return f->get(s);
      };
    };
    const PairSum p =
        pair_over(both, profit::metrics::in(PARTIAL_KILL, PAIR_KEYS[k]),
                  of(&Both::cur), of(&Both::old), system);
    if (p.contributed) out[k] = Pair{p.cur, p.old, p.left_out};
  }
  return out;
}

// The rows of `rows` a window lists, and how many match its search.
template <class Row, class NameOf, class PageOf>
std::int64_t window_rows(std::vector<Row>& rows, const RowWindow& w, const NameOf& name_of, const PageOf& page_of) {
  // As every long list of the page searches: each word in the name or the page's ASIN.
  const core::SearchWords words(w.q);
  if (!words.empty()) {
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const Row& r) {
                                const std::optional<std::string_view> page = page_of(r);
                                std::string text(name_of(r));
                                if (page) text.append(" ").append(*page);
                                return !words.matches(text);
                              }),
               rows.end());
  }
  if (w.sort) {
    auto sys = [](const Row& r) { return r.status == "system"; };
    if (*w.sort == "name") {
      std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        if (sys(a) != sys(b)) return !sys(a);
        const std::string_view na = name_of(a), nb = name_of(b);
        return w.desc ? nb < na : na < nb;
      });
    } else {
      const std::size_t s = slot(*w.sort);
      std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        if (sys(a) != sys(b)) return !sys(a);
        const Value va = a.metrics->get(s), vb = b.metrics->get(s);
        if (!va || !vb) return va && !vb;
        return w.desc ? *vb < *va : *va < *vb;
      });
    }
  }
  const auto matching = static_cast<std::int64_t>(rows.size());
  const auto from = static_cast<std::size_t>(std::min(w.offset, matching));
  auto end = rows.size();
  if (w.limit) end = static_cast<std::size_t>(std::min<std::int64_t>(matching, w.offset + *w.limit));
  if (end < from) end = from;
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(end), rows.end());
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(from));
  return matching;
}

}  // namespace

Summary summarize(SQLite::Database& con, const Ask& ask, const std::optional<RowWindow>& window,
                  const std::string& today, const std::string& data, const OpenDb& open) {
  Summary out;
  const bool include_retired = ask.include_retired;
  std::optional<std::string> dto = ask.dto ? ask.dto : default_day(con);
  std::optional<std::string> dfrom = ask.dfrom ? ask.dfrom : dto;
  if (!dto) dto = dfrom;
  if (!dfrom || !dto) {
    out.empty = true;
    return out;
  }
  if (*dfrom > *dto) std::swap(*dfrom, *dto);
  const pp::Comparison prev = pp::compare_range(*dfrom, *dto, ask.cmp, today);

  static Latest<ShopFacts> memo;
  // The count of ungrouped SKUs looks back from today.
  const auto facts = memo.get(data + "|" + today + "|" + std::to_string(ask.ungrouped_days),
                              [&] { return shop_facts(con, today, ask.ungrouped_days); });
  const Starts& starts = facts->starts;
  // The pairs depend on advertising: a period running past the last advertising day is compared
  // with an earlier one cut to the same length (none when either is left empty).
  struct Cut {
    std::string last_ad, moved_end;
    bool empty;
  };
  std::optional<Cut> cut;
  if (starts.ads_to && prev.until > *starts.ads_to) {
    const std::string& last_ad = *starts.ads_to;
    const std::string moved_end = pp::add_days(prev.dto, -pp::days_from(last_ad, prev.until));
    cut = Cut{last_ad, moved_end, last_ad < *dfrom || moved_end < prev.dfrom};
  }
  const auto groups = group_facts(con, tables_key(con, {"product", "sku", "catalog_item"}));
  const GroupFacts& g = *groups;
  SummaryDays days_at(con, open);
  days_at.want(*dfrom, *dto, starts.profit);
  days_at.want(prev.dfrom, prev.dto, starts.profit);
  if (cut && !cut->empty) {
    days_at.want(*dfrom, cut->last_ad, starts.profit);
    days_at.want(prev.dfrom, cut->moved_end, starts.profit);
  }
  // Many groups: their days are read in two halves at once, split at the middle group, and the
  // earlier period is made beside the current one's sums and rows.
  const bool halves = g.groups.size() >= SPLIT_ROWS;
  days_at.read(halves ? std::next(g.groups.begin(), static_cast<std::ptrdiff_t>(g.groups.size() / 2))->first
                      : INT64_MAX);
  const double rate = profit::ad_tax_rate(con);
  auto sums = [&](std::string_view a, std::string_view b) {
    return profit::totals::range_sums(a, b, [&](const std::string& day) { return days_at.of(day); });
  };
  // What the rows point into: the shop's facts, the groups' and both periods' figures.
  struct Held {
    std::shared_ptr<const ShopFacts> facts;
    std::shared_ptr<const GroupFacts> groups;
    Side cur_all;
    // The earlier period: its sums, those shown (without the retired groups unless they are
    // included) and their totals.
    Side prev_all, prev_shown;
    FlatTotals prev_totals;
  };
  auto held = std::make_shared<Held>();
  held->facts = facts;
  held->groups = groups;
  struct Earlier {
    Side all, shown;
    FlatTotals totals;
  };
  auto earlier_of = [&] {
    Earlier e;
    e.all = side_sums(sums, rate, prev.dfrom, prev.dto, prev_kill(starts, prev.dfrom), starts.profit);
    if (!include_retired) e.shown = without_retired(e.all, g);
    e.totals = side_totals(include_retired ? e.all : e.shown, g);
    return e;
  };
  std::optional<Beside<Earlier>> beside;
  if (halves) beside.emplace(earlier_of);
  held->cur_all = side_sums(sums, rate, *dfrom, *dto, sns_kill(starts, *dfrom), starts.profit);
  const Side& cur_all = held->cur_all;

  const auto& info = g.groups;
  const auto& pages = g.pages;
  const auto& images = g.images;

  using Row = Summary::Row;
  std::vector<Row> rows;
  std::vector<double> gross_of;  // gross sales, missing counting 0: the order of the rows
  rows.reserve(cur_all.ids.size());
  gross_of.reserve(cur_all.ids.size());
  std::int64_t retired_n = 0;
  const std::size_t gross = slot("gross_sales");
  for (std::size_t i = 0; i < cur_all.ids.size(); ++i) {
    const std::int64_t id = cur_all.ids[i];
    const std::string_view st = status_of(g, id);
    if (st == "discontinued") {
      ++retired_n;
      if (!include_retired) continue;
    }
    Row r;
    r.id = id;
    r.status = st;
    r.metrics = &cur_all.rows[i];
    rows.push_back(r);
    gross_of.push_back(r.metrics->get(gross).value_or(0.0));
  }
  {
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const bool sa = rows[a].status == "system", sb = rows[b].status == "system";
      if (sa != sb) return !sa;
      if (gross_of[a] != gross_of[b]) return gross_of[a] > gross_of[b];
      return rows[a].id < rows[b].id;
    });
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    for (std::size_t i : order) sorted.push_back(rows[i]);
    rows = std::move(sorted);
  }
  std::vector<std::pair<const Figures*, bool>> trows;
  trows.reserve(rows.size());
  for (const Row& r : rows) trows.emplace_back(r.metrics, r.status == "system");
  const FlatTotals totals = totals_of(trows);

  auto name_of = [&](const Row& r) -> std::string_view {
    auto gi = info.find(r.id);
    return gi == info.end() ? std::string_view() : std::string_view(gi->second.name);
  };
  // The rows the answer lists: all of them, or the window's.
  if (window) {
    // A group without a `product` row goes by its id.
    std::map<std::int64_t, std::string> ids;
    for (const Row& r : rows)
      if (!info.count(r.id)) ids.emplace(r.id, std::to_string(r.id));
    auto named = [&](const Row& r) -> std::string_view {
      auto it = ids.find(r.id);
      return it != ids.end() ? std::string_view(it->second) : name_of(r);
    };
    auto page_of = [&](const Row& r) -> std::optional<std::string_view> {
      auto page = pages.find(r.id);
      if (page == pages.end()) return std::nullopt;
      return std::string_view(page->second);
    };
    const std::int64_t matching = window_rows(rows, *window, named, page_of);
    out.window = Summary::Window{window->offset, window->limit.value_or(static_cast<std::int64_t>(rows.size())),
                                 matching};
  }
  {
    const Earlier earlier = beside && beside->taken() ? beside->get() : earlier_of();
    held->prev_all = std::move(earlier.all);
    held->prev_shown = std::move(earlier.shown);
    held->prev_totals = std::move(earlier.totals);
  }
  const Side& prev_all = held->prev_all;
  const Side& prev_side = include_retired ? held->prev_all : held->prev_shown;

  for (Row& r : rows) {
    const bool system = r.status == "system";
    auto gi = info.find(r.id);
    if (gi != info.end()) r.name = std::string_view(gi->second.name);
    if (system) r.note = profit::bucket_note(r.id);
    if (auto img = images.find(r.id); !system && img != images.end()) r.image = img->second;
    if (auto page = pages.find(r.id); page != pages.end()) r.asin = page->second;
    r.prev = prev_all.find(r.id);
  }

  const profit::costs::Counts& counts = *facts->counts;
  out.cost_ready = counts.ready;
  out.product_n = counts.total;
  out.ungrouped_n = *facts->ungrouped;
  out.dfrom = *dfrom;
  out.dto = *dto;
  out.days = pp::days_from(*dfrom, *dto) + 1;
  out.prev = prev;
  out.retired_n = retired_n;
  out.include_retired = include_retired;
  out.rows = std::move(rows);
  out.totals = totals.totals;
  out.totals_short = totals.short_;
  out.totals_short_sys = totals.short_sys;
  out.prev_totals = held->prev_totals.totals;

  if (cut) {
    if (!cut->empty) {
      Side a = side_sums(sums, rate, *dfrom, cut->last_ad, sns_kill(starts, *dfrom), starts.profit);
      Side b = side_sums(sums, rate, prev.dfrom, cut->moved_end, prev_kill(starts, prev.dfrom), starts.profit);
      if (!include_retired) {
        a = without_retired(a, g);
        b = without_retired(b, g);
      }
      out.prev_pair = pairs_of(a, b, g);
      out.prev_cut = cut->last_ad;
    }
  } else if (include_retired) {
    out.prev_pair = pairs_of(cur_all, prev_side, g);
  } else {
    out.prev_pair = pairs_of(without_retired(cur_all, g), prev_side, g);
  }

  const auto& taken = facts->taken;
  if (taken && *dto > *taken) out.missing.push_back("注文");
  if (starts.ads_to && *dto > *starts.ads_to) out.missing.push_back("広告費");
  out.profit_from = starts.profit;
  out.profit_partial = starts.profit && *dfrom < *starts.profit;
  out.ad_note = facts->coverage["note"];
  out.ad_missing = facts->coverage["missing"];
  out.ad_tax_pct = facts->ad_tax_pct;
  out.last_order = facts->last_order;
  out.last_ads = starts.ads_to;
  out.held = std::move(held);
  return out;
}


Trend trend(SQLite::Database& con, std::string unit, long long n) {
  int max = 0;
  for (const auto& t : TREND_MAX)
    if (t.unit == unit) max = t.max;
  if (max == 0) {
    unit = "day";
    max = TREND_MAX[0].max;
  }
  n = std::clamp<long long>(n, 1, max);
  const int len = unit == "day" ? 10 : unit == "month" ? 7 : 4;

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
  Trend out;
  out.unit = unit;
  out.n = n;
  out.data_from = one_text(con, "SELECT min(biz_date) FROM metric_day_total WHERE metric_id = 'gross_sales' AND n > 0");
  out.data_to = one_text(con, "SELECT max(biz_date) FROM metric_day_total WHERE metric_id = 'gross_sales' AND n > 0");

  for (const auto& [k, v] : keys) {
    TrendPoint p{k, "", v, "", "", false};
    if (unit == "day") {
      p.dfrom = p.dto = k;
      p.label = k.substr(5, 2) + "/" + k.substr(8, 2);
    } else if (unit == "month") {
      p.dfrom = k + "-01";
      p.dto = pp::month_end(std::stoi(k.substr(0, 4)), std::stoi(k.substr(5, 2)));
      const int m = std::stoi(k.substr(5, 2));
      p.label = m == 1 ? fmt::format("{}年", k.substr(0, 4)) : fmt::format("{}月", m);
    } else {
      p.dfrom = k + "-01-01";
      p.dto = k + "-12-31";
      p.label = k + "年";
    }
    p.partial = (out.data_from && p.dfrom < *out.data_from) || (out.data_to && p.dto > *out.data_to);
    out.points.push_back(std::move(p));
  }
  return out;
}

}  // namespace profit::summary
