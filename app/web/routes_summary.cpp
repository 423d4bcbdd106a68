#include "app/web/routes_summary.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/orders.hpp"
#include "app/notices/setup.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/costs.hpp"
#include "app/profit/engine.hpp"
#include "app/profit/metric_totals.hpp"
#include "app/profit/period.hpp"
#include "app/store/settings.hpp"
#include "app/web/api.hpp"
#include "app/web/data_memo.hpp"
#include "app/web/json_number.hpp"

namespace web {

namespace {

namespace pp = profit::period;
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

Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The text with the letters A to Z made small: how a search matches names and ASINs.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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

// A group's period figures by slot of `KEYS`: which keys its metrics map would hold, which of
// them with a value, and the values. The summary's rows are written from these directly.
constexpr std::array<std::string_view, 33> KEYS{
    "acos_ad",        "acos_total",   "ad_cost",      "ad_cost_ex",   "ad_orders",      "ad_sales",
    "ad_sales_ex",    "clicks",       "cost_coupon",  "cost_deal",    "cost_periodic",  "cost_point",
    "cost_subscribe", "cpa_ad",       "cpa_total",    "cpc",          "ctr",            "cvr_ad",
    "cvr_total",      "gross_margin", "gross_profit", "gross_sales",  "gross_sales_ex", "impressions",
    "orders",         "organic_orders", "profit",     "profit_margin", "profit_net",    "profit_per_unit",
    "sns_orders",     "sns_rate",     "units_sold"};
constexpr std::size_t NKEYS = KEYS.size();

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

constexpr std::size_t slot(std::string_view id) {
  for (std::size_t i = 0; i < NKEYS; ++i)
    if (KEYS[i] == id) return i;
  return NKEYS;
}

// The slot of each figure the ratios are derived from and into, in the order of `DERIVE_IDS`.
constexpr std::array<std::size_t, profit::metrics::derived::count> DERIVE_SLOTS = [] {
  std::array<std::size_t, profit::metrics::derived::count> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = slot(profit::metrics::DERIVE_IDS[i]);
  return out;
}();
static_assert(std::find(DERIVE_SLOTS.begin(), DERIVE_SLOTS.end(), NKEYS) == DERIVE_SLOTS.end(),
              "every figure of the ratios has a slot");

// Each key as it goes out before its value: quoted, with its colon, in a block of fixed size, so
// that it is copied in one move of that size rather than by a call for its length.
struct KeyText {
  static constexpr std::size_t BLOCK = 32;
  std::array<char, BLOCK> text{};
  std::size_t size = 0;
};
static_assert(std::all_of(KEYS.begin(), KEYS.end(), [](std::string_view k) { return k.size() + 3 <= KeyText::BLOCK; }),
              "every key's text fits its block");

constexpr std::array<KeyText, NKEYS> KEY_TEXTS = [] {
  std::array<KeyText, NKEYS> t{};
  for (std::size_t i = 0; i < NKEYS; ++i) {
    std::size_t n = 0;
    t[i].text[n++] = '"';
    for (char c : KEYS[i]) t[i].text[n++] = c;
    t[i].text[n++] = '"';
    t[i].text[n++] = ':';
    t[i].size = n;
  }
  return t;
}();

// The longest text `Text::figures` writes: braces, and per key its quoted text with its colon, a
// comma and a number; and room for the last key's whole block.
constexpr std::size_t FIGURES_ROOM = [] {
  std::size_t n = 2 + KeyText::BLOCK;
  for (auto k : KEYS) n += k.size() + 3 + 1 + NUMBER_ROOM;
  return n;
}();

// The slot of each summable metric, in the order of the kept sums.
constexpr std::array<std::size_t, profit::metrics::SUMMABLE.size()> SUMMED = [] {
  std::array<std::size_t, profit::metrics::SUMMABLE.size()> out{};
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = slot(profit::metrics::SUMMABLE[k]);
  return out;
}();

struct Figures {
  using Bits = std::uint64_t;
  std::array<double, NKEYS> v{};
  Bits has = 0, valued = 0;

  static constexpr Bits bit(std::size_t s) { return Bits{1} << s; }
  Value get(std::size_t s) const { return valued & bit(s) ? Value(v[s]) : Value(); }
  void set(std::size_t s, Value x) {
    has |= bit(s);
    if (x) {
      valued |= bit(s);
      v[s] = *x;
    } else {
      valued &= ~bit(s);
    }
  }
};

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

// The answer's text, written as `json_text` writes the same values.
class Text {
 public:
  // `continued`: the text goes on a list already begun, its first item after a comma.
  explicit Text(bool continued = false) : first_(!continued) {}

  std::string out;

  void raw(std::string_view s) { out.append(s); }
  void key(std::string_view k) {
    if (!first_) out += ',';
    first_ = false;
    str(k);
    out += ':';
  }
  void open(char c) {
    out += c;
    first_ = true;
  }
  void close(char c) {
    out += c;
    first_ = false;
  }
  void item() {
    if (!first_) out += ',';
    first_ = false;
  }
  void str(std::string_view s) { write_string(out, s); }
  void opt_str(const std::optional<std::string>& s) { s ? str(*s) : raw("null"); }
  void num(double x) { write_number(out, x); }
  void num(Value x) { write_number(out, x); }
  void whole(std::int64_t n) {
    std::array<char, 24> buf;
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n);
    out.append(buf.data(), r.ptr);
  }
  void json(const Json& j) { out += j.dump(-1, ' ', false, Json::error_handler_t::replace); }
  // Written on the stack, in room for the longest text of the figures, then appended at once: the
  // summary writes some sixty thousand of them.
  void figures(const Figures& f) {
    std::array<char, FIGURES_ROOM> buf;
    char* at = buf.data();
    *at++ = '{';
    bool first = true;
    for (std::size_t s = 0; s < NKEYS; ++s) {
      if (!(f.has & Figures::bit(s))) continue;
      if (!first) *at++ = ',';
      first = false;
      std::memcpy(at, KEY_TEXTS[s].text.data(), KeyText::BLOCK);
      at += KEY_TEXTS[s].size;
      if (f.valued & Figures::bit(s)) {
        at = write_number(at, f.v[s]);
      } else {
        std::memcpy(at, "null", 4);
        at += 4;
      }
    }
    *at++ = '}';
    out.append(buf.data(), at);
    first_ = false;
  }

 private:
  bool first_;
};

}  // namespace

namespace {

// One thread beside the request's for the summary's work that splits in two: half the groups of
// the days it reads (on a connection of its own, kept between asks as a server worker keeps its
// own), the earlier period's sums, list and totals, half of the rows' text. It takes work only
// while idle: a summary asked while another has it busy does the whole of its work itself.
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
      keep_connections_here();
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

// `make()` on the second thread when it takes it, else nothing there: `taken()` tells which.
// Its result or failure is handed back by `get`; the holder waits for the work before it goes,
// since the work may use what the caller holds.
template <class T>
class Beside {
 public:
  template <class Make>
  explicit Beside(Make make) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(make));
    result_ = task->get_future();
    std::function<void()> work = [task] { (*task)(); };
    if (!SecondHand::get().offer(work)) result_ = {};
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (result_.valid()) result_.wait();
  }
  bool taken() const { return result_.valid(); }
  T get() { return result_.get(); }

 private:
  std::future<T> result_;
};

// The newest few values made under their keys, the most recently used first.
template <class T, std::size_t KEEP>
class Recent {
 public:
  std::shared_ptr<const T> find(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != key) continue;
      std::rotate(entries_.begin(), it, std::next(it));
      return entries_.front().second;
    }
    return nullptr;
  }
  void keep(std::string key, std::shared_ptr<const T> value) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        break;
      }
    }
    entries_.emplace(entries_.begin(), std::move(key), std::move(value));
    if (entries_.size() > KEEP) entries_.pop_back();
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::shared_ptr<const T>>> entries_;
};

}  // namespace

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
  explicit SummaryDays(SQLite::Database& con) : con_(con), keys_(con) {}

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
        auto con = db();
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

struct Pair {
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
Pair pair_over(const Groups& groups, bool partial, const Of& cur, const Of& old, const System& system) {
  // (value, whether it is a figure of that period)
  auto side = [&](const std::optional<Value>& v) -> std::pair<Value, bool> {
    if (!v) return {0.0, false};
    if (*v) return {*v, true};
    return {partial ? Value{} : Value{0.0}, false};
  };
  Pair p;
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
    const Pair p = pair_over(ids, profit::metrics::in(PARTIAL_KILL, key), of(cur), of(old), system);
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

// A window over the summary's rows: those whose name or page ASIN holds `q` (letters of A to Z
// in either case), in the order of `sort` (a metric, rows without its figure last, or "name";
// the answer's own order without it, and for ties), from `offset`, at most `limit` of them.
// System rows stay after the others in every order.
struct RowWindow {
  std::int64_t offset = 0;
  std::optional<std::int64_t> limit;
  std::optional<std::string> sort;
  bool desc = false;
  std::string q;
};

struct SummaryAsk {
  std::optional<std::string> dfrom, dto;
  bool include_retired = true;
  std::string cmp;
  std::optional<RowWindow> window;
};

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

ShopFacts shop_facts(SQLite::Database& con, const std::string& today) {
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
  f.ungrouped = ungrouped.get(tables_key(con, {"order_line:sold", "sku", "product"}) + "|" + today,
                              [&] { return profit::costs::ungrouped_sold(con, notices::setup::UNGROUPED_DAYS); });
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
void write_pairs(Text& t, const Side& cur, const Side& old, const GroupFacts& g) {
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
  t.open('{');
  for (auto key : PAIR_KEYS) {
    const std::size_t s = slot(key);
    auto of = [s](const Figures* Both::*side) {
      return [s, side](const Both& b) -> std::optional<Value> {
        const Figures* f = b.*side;
        if (!f) return std::nullopt;
        return f->get(s);
      };
    };
    const Pair p = pair_over(both, profit::metrics::in(PARTIAL_KILL, key), of(&Both::cur), of(&Both::old), system);
    t.key(key);
    if (!p.contributed) {
      t.raw("null");
      continue;
    }
    t.open('[');
    t.item();
    t.num(p.cur);
    t.item();
    t.num(p.old);
    t.item();
    t.whole(p.left_out);
    t.close(']');
  }
  t.close('}');
}

std::shared_ptr<const std::string> summary_answer(SQLite::Database& con, const SummaryAsk& ask, const std::string& today,
                                                  const std::string& key) {
  const bool include_retired = ask.include_retired;
  std::optional<std::string> dto = ask.dto ? ask.dto : default_day(con);
  std::optional<std::string> dfrom = ask.dfrom ? ask.dfrom : dto;
  if (!dto) dto = dfrom;
  if (!dfrom || !dto)
    return json_text(Json{{"dfrom", nullptr}, {"dto", nullptr}, {"rows", Json::array()}, {"totals", Json::object()}});
  if (*dfrom > *dto) std::swap(*dfrom, *dto);
  const int days = pp::days_from(*dfrom, *dto) + 1;
  const pp::Comparison prev = pp::compare_range(*dfrom, *dto, ask.cmp, today);

  static Latest<ShopFacts> memo;
  // The count of ungrouped SKUs looks back from today.
  const auto facts = memo.get(key + "|" + today, [&] { return shop_facts(con, today); });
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
  SummaryDays days_at(con);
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
  // The earlier period: its sums, those shown (without the retired groups unless they are
  // included) and their totals.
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
  const Side cur_all = side_sums(sums, rate, *dfrom, *dto, sns_kill(starts, *dfrom), starts.profit);

  const auto& info = g.groups;
  const auto& pages = g.pages;
  const auto& images = g.images;

  struct Row {
    std::int64_t id;
    const Figures* f;
    std::string_view status;
    double gross;  // gross sales, missing counting 0: the order of the rows
  };
  std::vector<Row> rows;
  rows.reserve(cur_all.ids.size());
  std::int64_t retired_n = 0;
  const std::size_t gross = slot("gross_sales");
  for (std::size_t i = 0; i < cur_all.ids.size(); ++i) {
    const std::int64_t id = cur_all.ids[i];
    const std::string_view st = status_of(g, id);
    if (st == "discontinued") {
      ++retired_n;
      if (!include_retired) continue;
    }
    const Figures& f = cur_all.rows[i];
    rows.push_back({id, &f, st, f.get(gross).value_or(0.0)});
  }
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const bool sa = a.status == "system", sb = b.status == "system";
    if (sa != sb) return !sa;
    if (a.gross != b.gross) return a.gross > b.gross;
    return a.id < b.id;
  });
  // The rows the answer lists: all of them, or the window's.
  std::vector<Row> windowed;
  std::int64_t matching = 0;
  if (ask.window) {
    const RowWindow& w = *ask.window;
    const std::string needle = ascii_lower(w.q);
    for (const Row& r : rows) {
      if (!needle.empty()) {
        auto gi = info.find(r.id);
        auto page = pages.find(r.id);
        const std::string name = gi == info.end() ? std::to_string(r.id) : gi->second.name;
        if (ascii_lower(name).find(needle) == std::string::npos &&
            (page == pages.end() || ascii_lower(page->second).find(needle) == std::string::npos))
          continue;
      }
      windowed.push_back(r);
    }
    if (w.sort) {
      auto sys = [](const Row& r) { return r.status == "system"; };
      if (*w.sort == "name") {
        auto name_of = [&](const Row& r) -> std::string {
          auto gi = info.find(r.id);
          return gi == info.end() ? std::to_string(r.id) : gi->second.name;
        };
        std::stable_sort(windowed.begin(), windowed.end(), [&](const Row& a, const Row& b) {
          if (sys(a) != sys(b)) return !sys(a);
          const std::string na = name_of(a), nb = name_of(b);
          return w.desc ? nb < na : na < nb;
        });
      } else {
        const std::size_t s = slot(*w.sort);
        std::stable_sort(windowed.begin(), windowed.end(), [&](const Row& a, const Row& b) {
          if (sys(a) != sys(b)) return !sys(a);
          const Value va = a.f->get(s), vb = b.f->get(s);
          if (!va || !vb) return va && !vb;
          return w.desc ? *vb < *va : *va < *vb;
        });
      }
    }
    matching = static_cast<std::int64_t>(windowed.size());
    const auto from = static_cast<std::size_t>(std::min(w.offset, matching));
    auto end = windowed.size();
    if (w.limit) end = static_cast<std::size_t>(std::min<std::int64_t>(matching, w.offset + *w.limit));
    if (end < from) end = from;
    windowed = std::vector<Row>(windowed.begin() + static_cast<std::ptrdiff_t>(from),
                                windowed.begin() + static_cast<std::ptrdiff_t>(end));
  }
  const std::vector<Row>& listed = ask.window ? windowed : rows;
  const Earlier earlier = beside && beside->taken() ? beside->get() : earlier_of();
  const Side& prev_all = earlier.all;
  const Side& prev_side = include_retired ? earlier.all : earlier.shown;

  Text t;
  // About 1 700 bytes a row with its previous figures.
  t.out = text_room(4096 + 2048 * listed.size());
  const profit::costs::Counts& counts = *facts->counts;
  t.open('{');
  t.key("cost_ready");
  t.whole(counts.ready);
  t.key("product_n");
  t.whole(counts.total);
  t.key("ungrouped_n");
  t.whole(*facts->ungrouped);
  t.key("dfrom");
  t.str(*dfrom);
  t.key("dto");
  t.str(*dto);
  t.key("days");
  t.whole(days);
  t.key("prev_from");
  t.str(prev.dfrom);
  t.key("prev_to");
  t.str(prev.dto);
  t.key("prev_label");
  t.str(prev.label);
  t.key("prev_kind");
  t.str(prev.kind);
  t.key("retired_n");
  t.whole(retired_n);
  t.key("include_retired");
  t.raw(include_retired ? "true" : "false");

  t.key("rows");
  t.open('[');
  auto write_rows = [&](Text& to, std::size_t from, std::size_t end) {
    for (std::size_t i = from; i < end; ++i) {
      const Row& r = listed[i];
      const bool system = r.status == "system";
      auto gi = info.find(r.id);
      auto page = pages.find(r.id);
      auto img = images.find(r.id);
      const std::string_view note = profit::bucket_note(r.id);
      to.item();
      to.open('{');
      to.key("product_id");
      to.whole(r.id);
      to.key("name");
      to.str(gi == info.end() ? std::to_string(r.id) : gi->second.name);
      to.key("status");
      to.str(r.status);
      to.key("note");
      system && !note.empty() ? to.str(note) : to.raw("null");
      to.key("image");
      !system && img != images.end() ? to.str(img->second) : to.raw("null");
      to.key("asin");
      page != pages.end() ? to.str(page->second) : to.raw("null");
      to.key("metrics");
      to.figures(*r.f);
      to.key("prev");
      if (const Figures* p = prev_all.find(r.id)) {
        to.figures(*p);
      } else {
        to.raw("{}");
      }
      to.close('}');
    }
  };
  // Most of the answer's time goes into writing the numbers of the rows: a long list is written
  // in two halves at once, the second on the second thread, and joined.
  const std::size_t half = listed.size() >= SPLIT_ROWS ? listed.size() / 2 : listed.size();
  std::optional<Beside<std::shared_ptr<const std::string>>> second;
  if (half < listed.size()) {
    second.emplace([&] {
      Text part(true);
      part.out = text_room(2048 * (listed.size() - half));
      write_rows(part, half, listed.size());
      return kept_text(std::move(part.out));
    });
  }
  write_rows(t, 0, half);
  if (second && second->taken()) {
    t.raw(*second->get());
  } else {
    write_rows(t, half, listed.size());
  }
  t.close(']');
  std::vector<std::pair<const Figures*, bool>> trows;
  trows.reserve(rows.size());
  for (const Row& r : rows) trows.emplace_back(r.f, r.status == "system");

  const FlatTotals totals = totals_of(trows);
  t.key("totals");
  t.figures(totals.totals);
  t.key("totals_short");
  t.json(profit::metrics::counts_json(totals.short_));
  t.key("totals_short_sys");
  t.json(profit::metrics::counts_json(totals.short_sys));
  t.key("prev_totals");
  t.figures(earlier.totals.totals);

  std::optional<std::string> prev_cut;
  t.key("prev_pair");
  if (cut) {
    if (cut->empty) {
      t.open('{');
      for (auto k : PAIR_KEYS) {
        t.key(k);
        t.raw("null");
      }
      t.close('}');
    } else {
      Side a = side_sums(sums, rate, *dfrom, cut->last_ad, sns_kill(starts, *dfrom), starts.profit);
      Side b = side_sums(sums, rate, prev.dfrom, cut->moved_end, prev_kill(starts, prev.dfrom), starts.profit);
      if (!include_retired) {
        a = without_retired(a, g);
        b = without_retired(b, g);
      }
      write_pairs(t, a, b, g);
      prev_cut = cut->last_ad;
    }
  } else if (include_retired) {
    write_pairs(t, cur_all, prev_side, g);
  } else {
    write_pairs(t, without_retired(cur_all, g), prev_side, g);
  }
  t.key("prev_cut");
  t.opt_str(prev_cut);

  Json missing = Json::array();
  const auto& taken = facts->taken;
  if (taken && *dto > *taken) missing.push_back("注文");
  if (starts.ads_to && *dto > *starts.ads_to) missing.push_back("広告費");
  const Json& coverage = facts->coverage;
  t.key("labels");
  t.json(profit::metrics::labels_json());
  t.key("short_labels");
  t.json(profit::metrics::short_labels_json());
  t.key("missing");
  t.json(missing);
  t.key("profit_from");
  t.opt_str(starts.profit);
  t.key("profit_partial");
  t.raw(starts.profit && *dfrom < *starts.profit ? "true" : "false");
  t.key("ad_note");
  t.json(coverage["note"]);
  t.key("ad_missing");
  t.json(coverage["missing"]);
  t.key("ad_tax_pct");
  t.whole(facts->ad_tax_pct);
  t.key("last_order");
  t.opt_str(facts->last_order);
  t.key("last_ads");
  t.opt_str(starts.ads_to);
  if (ask.window) {
    t.key("window");
    t.open('{');
    t.key("offset");
    t.whole(ask.window->offset);
    t.key("limit");
    t.whole(ask.window->limit.value_or(static_cast<std::int64_t>(listed.size())));
    t.key("total");
    t.whole(matching);
    t.close('}');
  }
  t.close('}');
  return kept_text(std::move(t.out));
}

// A summary of a large shop takes tens of milliseconds to compute and is about a megabyte of
// text, and the page asks for the same one again at every return to the dashboard. Written
// answers are remembered under the database's stamp (any commit, of this process or another,
// changes it), today's date and the question; the few newest are kept.
Recent<std::string, 6>& summary_memo() {
  static Recent<std::string, 6> m;
  return m;
}

// A whole number of at least 0 of a window's field; a refusal in words otherwise.
std::int64_t window_count(const std::string& text, std::string_view field) {
  std::int64_t n = -1;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || n < 0)
    throw core::UserError(fmt::format("{} は 0 以上の整数で指定してください。", field));
  return n;
}

std::optional<RowWindow> row_window(Call& c) {
  const auto offset = c.query_opt<std::string>("offset");
  const auto limit = c.query_opt<std::string>("limit");
  const auto sort = c.query_opt<std::string>("sort");
  const auto desc = c.query_opt<std::string>("desc");
  const auto q = c.query_opt<std::string>("q");
  if (!offset && !limit && !sort && !desc && !q) return std::nullopt;
  RowWindow w;
  if (offset) w.offset = window_count(*offset, "offset");
  if (limit) w.limit = window_count(*limit, "limit");
  if (sort) {
    if (*sort != "name" && slot(*sort) == NKEYS)
      throw core::UserError("sort には指標の名前か name を指定してください。");
    w.sort = *sort;
  }
  if (desc) {
    if (*desc != "0" && *desc != "1") throw core::UserError("desc は 1（降順）か 0（昇順）で指定してください。");
    w.desc = *desc == "1";
  }
  if (q) w.q = std::string(core::trim_space(*q));
  return w;
}

// The window's part of a memory key: its free text last and led by its length.
std::string window_key(const std::optional<RowWindow>& w) {
  if (!w) return "-";
  return fmt::format("{}|{}|{}|{}|{}:{}", w->offset, w->limit ? std::to_string(*w->limit) : "-",
                     w->sort.value_or("-"), w->desc ? 1 : 0, w->q.size(), w->q);
}

void summary(const httplib::Request& req, httplib::Response& res) {
  Call c(req, {});
  SummaryAsk ask;
  ask.dfrom = c.query_opt<std::string>("dfrom");
  ask.dto = c.query_opt<std::string>("dto");
  ask.include_retired = c.query<bool>("include_retired", true);
  ask.cmp = c.query<std::string>("cmp", "auto");
  c.check();
  ask.window = row_window(c);
  if (ask.dfrom && !ask.dfrom->empty()) pp::check_day(*ask.dfrom);
  if (ask.dto && !ask.dto->empty()) pp::check_day(*ask.dto);
  if (ask.dfrom && ask.dfrom->empty()) ask.dfrom.reset();
  if (ask.dto && ask.dto->empty()) ask.dto.reset();

  const std::string today = core::to_biz_date(core::now_utc());
  // The stamp is taken before anything is read, the connection's migrations included.
  const std::string data = data_key();
  // The free text `cmp` goes last, so that no value can pass for another field.
  std::string key = data + "|" + today + "|" + ask.dfrom.value_or("-") + "|" + ask.dto.value_or("-") +
                    (ask.include_retired ? "|1|" : "|0|") + window_key(ask.window) + "|" + ask.cmp;
  std::shared_ptr<const std::string> body = summary_memo().find(key);
  if (!body) {
    auto con = db();
    // One snapshot for the whole answer: a commit that lands while it reads never mixes into its
    // days, nor into the day rows it remembers under the stamp taken before it.
    SQLite::Transaction snapshot(con);
    body = summary_answer(con, ask, today, data);
    snapshot.commit();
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
