/*
 * Turns stored deal and coupon fees into amounts per day, ASIN and fee kind. load_fees and
 * load_windows read the records, plan ties each fee to one or more windows or marks it unknown,
 * pieces sums the fees per window or posting day, and spread divides those sums over days and
 * ASINs; asin_split takes an assignment straight to ASINs. Assignments and pieces hold pointers
 * into the loaded window vector, so it must stay alive and unchanged until the last step is done.
 * Planning depends on the whole set of fees, because a window claimed by one posting day can be
 * withheld from another.
 */
#include "app/ingest/deal_alloc.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>
#include <set>

#include "app/core/timez.hpp"

namespace ingest {
namespace {

using namespace std::chrono;

// These texts are matched whole and stand again in the SQL of load_fees, so a new fee type has to
// be added in both places.
constexpr std::string_view DEAL_FEES[] = {"Deal Participation Fee", "Deal Performance Based Fee"};
constexpr std::string_view COUPON_FEES[] = {"Coupon Participation Fee", "Coupon Performance Based Fee"};

struct DescKind {
  std::string_view desc, kind, part;
};
// Exact descriptions are tried before the word search in kind_of_desc, so wording listed here is
// never left to the looser rule.
constexpr DescKind DESC_KINDS[] = {
    {"タイムセールを提供する際の手数料", "deal", "part"},
    {"タイムセールのパフォーマンスに基づく手数料", "deal", "perf"},
    {"クーポンを提供する際の手数料", "coupon", "part"},
    {"クーポンのパフォーマンスベースに基づく手数料", "coupon", "perf"},
};

// Trims ASCII white space only; a blank text becomes empty, which callers treat as no id.
std::string strip(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(ws) - a + 1));
}

std::string lower(std::string s) {
  // The cast matters for UTF-8 text: where char is signed its bytes are negative, and std::tolower
  // is undefined for such values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool has(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

// Reads only the first ten characters, so a timestamp counts as its day.
std::optional<sys_days> day_of(std::string_view s) {
  auto d = core::parse_date(s.substr(0, std::min<size_t>(10, s.size())));
  if (!d) return std::nullopt;
  return sys_days{*d};
}

// The first and last day of a span of at most MAX_DAYS days; absent when unreadable or reversed.
std::optional<std::pair<sys_days, sys_days>> span_of(std::string_view a, std::string_view b) {
  auto da = day_of(a), db = day_of(b);
  // The limit is on the difference between the ends, so days exactly 400 apart pass and make 401
  // days when both ends are counted.
  if (!da || !db || *db < *da || (*db - *da).count() > MAX_DAYS) return std::nullopt;
  return std::make_pair(*da, *db);
}

// Clears floating point residue, so that a fee and its reversal such as 0.1 + 0.2 - 0.3 end at
// exactly 0 and pieces can skip them.
double round6(double v) { return std::round(v * 1e6) / 1e6; }

}  // namespace

bool is_uuid(std::string_view s) {
  // Static, so the pattern is compiled once and not for each row that load_fees tests.
  static const std::regex re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return std::regex_match(s.begin(), s.end(), re);
}

// The share base for performance fees. Without a positive window revenue the ASIN revenues are
// summed instead, and that sum may be 0, which plan handles by sharing equally.
double Window::weight() const {
  if (revenue > 0) return revenue;
  double s = 0;
  for (const auto& [a, r] : prods) s += r;
  return s;
}

// Spreading needs at least one ASIN and a readable span; without either an amount assigned here
// would vanish in spread.
bool Window::usable() const { return !prods.empty() && span_of(start, end); }

std::optional<Kind> kind_of_type(std::string_view amount_type) {
  const std::string t = strip(amount_type);
  std::string kind;
  for (auto d : DEAL_FEES) {
    if (t == d) kind = "deal";
  }
  for (auto c : COUPON_FEES) {
    if (t == c) kind = "coupon";
  }
  if (kind.empty()) return std::nullopt;
  // The texts of both lists differ within a kind by this word, so it decides the part.
  return Kind{kind, has(t, "Performance") ? "perf" : "part"};
}

// Goes from strict to loose: the listed Japanese texts, then the fee type names, then a search for
// words. The last step needs a deal or coupon word together with a fee word, so "タイムセール" alone
// gives nothing.
std::optional<Kind> kind_of_desc(std::string_view desc) {
  const std::string t = strip(desc);
  for (const auto& d : DESC_KINDS) {
    if (t == d.desc) return Kind{std::string(d.kind), std::string(d.part)};
  }
  if (auto k = kind_of_type(t)) return k;
  const std::string lo = lower(t);
  // Must come before the word search: "クーポン償還手数料" holds both a coupon word and a fee word and
  // would otherwise pass as a participation fee.
  if (has(t, "償還") || has(lo, "redemption")) return std::nullopt;
  const bool coupon = has(t, "クーポン") || has(lo, "coupon");
  const bool deal = has(t, "タイムセール") || has(lo, "deal");
  if (!((coupon || deal) && (has(t, "手数料") || has(lo, "fee")))) return std::nullopt;
  // Coupon wins when both words occur, and a text without a performance word counts as
  // participation.
  return Kind{coupon ? "coupon" : "deal", has(t, "パフォーマンス") || has(lo, "performance") ? "perf" : "part"};
}

std::vector<std::string> days_between(std::string_view a, std::string_view b) {
  std::vector<std::string> out;
  const auto span = span_of(a, b);
  if (!span) return out;
  for (sys_days d = span->first; d <= span->second; d += days{1}) out.push_back(core::format_date(year_month_day{d}));
  return out;
}

// An unreadable day gives an empty text. In plan that finds no candidate, since a usable window
// has a readable last day.
std::string shift(std::string_view day, int n) {
  auto d = day_of(day);
  if (!d) return {};
  return core::format_date(year_month_day{*d + days{n}});
}

// The cells add up to `amount`, apart from rounding. With 90 over three days and two targets of
// weight 0, each target gets 45 and each cell 15.
std::map<std::pair<std::string, std::string>, double> split_fee(double amount, const std::vector<std::string>& ds,
                                                              const std::map<std::string, double>& weights) {
  std::map<std::pair<std::string, std::string>, double> out;
  if (ds.empty() || weights.empty()) return out;
  double total = 0;
  for (const auto& [t, w] : weights) total += w;
  for (const auto& [t, w] : weights) {
    const double share = total != 0 ? w / total : 1.0 / static_cast<double>(weights.size());
    for (const auto& d : ds) out[{d, t}] += amount * share / static_cast<double>(ds.size());
  }
  return out;
}

// Collects amounts per fee and posting day, separately by source, because the same charge can
// appear in several sources. Source 0 is the settlement, 1 is fin and 2 is csv; the map keeps them
// in that order. The choice is made for each day on its own, so a later day known only from csv
// still adds to the fee.
std::vector<Fee> load_fees(SQLite::Database& con) {
  // (uid, kind, part) -> day -> source index -> amount
  std::map<std::tuple<std::string, std::string, std::string>, std::map<std::string, std::map<int, double>>> buckets;
  {
    SQLite::Statement st(con,
                         "SELECT order_id, amount_type, posted_biz_date, SUM(amount) FROM settlement_line "
                         "WHERE amount_type IN ('Deal Participation Fee', 'Deal Performance Based Fee', "
                         "'Coupon Participation Fee', 'Coupon Performance Based Fee') "
                         "GROUP BY order_id, amount_type, posted_biz_date");
    while (st.executeStep()) {
      const std::string uid = lower(strip(st.getColumn(0).isNull() ? "" : st.getColumn(0).getString()));
      if (uid.empty()) continue;
      auto k = kind_of_type(st.getColumn(1).getString());
      if (!k) continue;
      std::string day = st.getColumn(2).isNull() ? "" : st.getColumn(2).getString().substr(0, 10);
      // Charges are stored as negative amounts and become positive fees here, so a reversal lowers
      // the fee. Adding is needed because ids that differ only in case or blanks form separate SQL
      // groups but one bucket.
      buckets[{uid, k->first, k->second}][day][0] += -st.getColumn(3).getDouble();
    }
  }
  {
    SQLite::Statement st(con,
                         "SELECT source, order_id, description, biz_date, SUM(m_fee) FROM acct_txn "
                         "WHERE (sku IS NULL OR sku = '') AND m_fee <> 0 AND source IN ('fin', 'csv') "
                         "GROUP BY source, order_id, description, biz_date");
    while (st.executeStep()) {
      const std::string src = st.getColumn(0).getString();
      auto k = kind_of_desc(st.getColumn(2).isNull() ? "" : st.getColumn(2).getString());
      const std::string uid = lower(strip(st.getColumn(1).isNull() ? "" : st.getColumn(1).getString()));
      // Descriptions are looser evidence than settlement types, so these rows also need a
      // well-formed UUID as their order id.
      if (!k || !is_uuid(uid)) continue;
      std::string day = st.getColumn(3).isNull() ? "" : st.getColumn(3).getString().substr(0, 10);
      buckets[{uid, k->first, k->second}][day][src == "fin" ? 1 : 2] += -st.getColumn(4).getDouble();
    }
  }
  std::vector<Fee> fees;
  for (const auto& [key, by_day] : buckets) {
    Fee f;
    std::tie(f.uid, f.kind, f.part) = key;
    double sum = 0;
    for (const auto& [day, by_src] : by_day) {
      sum += by_src.begin()->second;  // the first source in precedence order that has the day
      // ISO days sort as text, so the smallest is the first posting. Rows without a day still
      // count in the sum, but a fee with no other rows keeps an empty posting day.
      if (!day.empty() && (f.posted.empty() || day < f.posted)) f.posted = day;
    }
    f.amount = round6(sum);
    fees.push_back(std::move(f));
  }
  return fees;
}

std::vector<Window> load_windows(SQLite::Database& con) {
  std::vector<Window> out;
  std::map<std::string, size_t> at;
  SQLite::Statement st(con, "SELECT window_id, kind, plm_id, start_date, end_date, revenue FROM promo_window");
  while (st.executeStep()) {
    Window w;
    w.wid = st.getColumn(0).getString();
    w.kind = st.getColumn(1).getString();
    std::string plm = lower(strip(st.getColumn(2).isNull() ? "" : st.getColumn(2).getString()));
    // A blank id stays absent, which makes the window a candidate for matching by date.
    if (!plm.empty()) w.plm = plm;
    w.start = st.getColumn(3).isNull() ? "" : st.getColumn(3).getString();
    w.end = st.getColumn(4).isNull() ? "" : st.getColumn(4).getString();
    w.revenue = st.getColumn(5).isNull() ? 0 : st.getColumn(5).getDouble();
    // Keeps an index and not a pointer, since `out` may reallocate as it grows. This has to run
    // before the move below empties w.
    at[w.wid] = out.size();
    out.push_back(std::move(w));
  }
  SQLite::Statement pp(con, "SELECT window_id, asin, revenue FROM promo_window_product");
  while (pp.executeStep()) {
    const std::string asin = pp.getColumn(1).isNull() ? "" : pp.getColumn(1).getString();
    auto it = at.find(pp.getColumn(0).getString());
    if (asin.empty() || it == at.end()) continue;
    // An ASIN without revenue is kept with 0: it still makes the window usable and gets an equal
    // share when all revenues are 0.
    out[it->second].prods[asin] = pp.getColumn(2).isNull() ? 0 : pp.getColumn(2).getDouble();
  }
  return out;
}

std::map<std::pair<std::string, std::string>, Assign> plan(const std::vector<Fee>& fees,
                                                          const std::vector<Window>& windows) {
  // 1. UUID index: usable before unusable, then the latest last day, then the greatest id.
  std::vector<const Window*> with_plm;
  for (const auto& w : windows) {
    if (w.plm) with_plm.push_back(&w);
  }
  std::sort(with_plm.begin(), with_plm.end(), [](const Window* a, const Window* b) {
    return std::make_tuple(a->usable(), a->end, a->wid) < std::make_tuple(b->usable(), b->end, b->wid);
  });
  std::map<std::string, const Window*> by_uuid;
  // The order is ascending, so each later window overwrites an earlier one and the preferred
  // window is the one left.
  for (const Window* w : with_plm) by_uuid[*w->plm] = w;
  // 2. Date candidates: usable windows without UUID, by (kind, last day), sorted by id.
  std::map<std::pair<std::string, std::string>, std::vector<const Window*>> cands;
  for (const auto& w : windows) {
    if (!w.plm && w.usable()) cands[{w.kind, w.end}].push_back(&w);
  }
  // Ordering by id makes the shares independent of the order in which the windows were loaded.
  for (auto& [k, v] : cands) std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->wid < b->wid; });

  std::map<std::pair<std::string, std::string>, Assign> out;
  std::map<std::pair<std::string, std::string>, std::vector<const Fee*>> waiting;  // (kind, posted)
  for (const auto& f : fees) {
    auto key = std::make_pair(f.uid, f.part);
    // A UUID match is final: if its window is unusable the fee becomes unknown and is not tried by
    // date.
    if (auto it = by_uuid.find(f.uid); it != by_uuid.end()) {
      out[key] = it->second->usable() ? Assign{"exact", {{it->second, 1.0}}, std::nullopt} : Assign{"unknown", {}, std::nullopt};
    } else if (f.known && !f.posted.empty()) {
      // Fees of one kind and posting day are matched as a group, so they all get the same windows.
      waiting[{f.kind, f.posted}].push_back(&f);
    } else {
      out[key] = Assign{"unknown", {}, std::nullopt};
    }
  }
  std::set<const Window*> claimed;
  std::map<std::pair<std::string, std::string>, std::pair<std::vector<const Window*>, int>> found;
  // Tries one lag for a group: all candidates whose last day lies `lag` days before the posting,
  // less the claimed ones if asked. Success claims every window taken.
  auto take = [&](const std::pair<std::string, std::string>& g, int lag, bool skip_claimed) {
    auto it = cands.find({g.first, shift(g.second, -lag)});
    if (it == cands.end()) return false;
    std::vector<const Window*> ws;
    for (const Window* w : it->second) {
      if (!skip_claimed || !claimed.count(w)) ws.push_back(w);
    }
    if (ws.empty()) return false;
    for (const Window* w : ws) claimed.insert(w);
    found[g] = {ws, lag};
    return true;
  };
  // The normal lag goes first for all groups, so a group that only fits with a deviation cannot
  // take a window from one that fits exactly. Groups of one kind have different posting days and
  // so look at different last days here.
  for (const auto& [g, fs] : waiting) take(g, LAG_DAYS, false);
  for (const auto& [g, fs] : waiting) {
    if (found.count(g)) continue;
    // Tries lags 12, 10, 13 and 9 in that order and stops at the first with an unclaimed window.
    // Groups come in order of kind and posting day, so the earlier posting chooses first.
    for (int lag : {LAG_DAYS + 1, LAG_DAYS - 1, LAG_DAYS + 2, LAG_DAYS - 2}) {
      if (take(g, lag, true)) break;
    }
  }
  for (const auto& [g, fs] : waiting) {
    auto it = found.find(g);
    for (const Fee* f : fs) {
      auto key = std::make_pair(f->uid, f->part);
      if (it == found.end()) {
        out[key] = Assign{"unknown", {}, std::nullopt};
        continue;
      }
      const auto& ws = it->second.first;
      Assign a{"date", {}, it->second.second};
      double total = 0;
      if (f->part == "perf") {
        for (const Window* w : ws) total += w->weight();
      }
      for (const Window* w : ws) {
        // Weights of 300 and 100 give a performance fee shares of 0.75 and 0.25, while a
        // participation fee is halved.
        double share = f->part == "perf" && total != 0 ? w->weight() / total : 1.0 / static_cast<double>(ws.size());
        a.shares.emplace_back(w, share);
      }
      out[key] = std::move(a);
    }
  }
  return out;
}

Pieces pieces(const std::vector<Fee>& fees, const std::map<std::pair<std::string, std::string>, Assign>& assigns) {
  Pieces p;
  for (const auto& f : fees) {
    if (f.amount == 0) continue;
    auto it = assigns.find({f.uid, f.part});
    if (it == assigns.end() || it->second.method == "unknown") {
      // With neither a window nor a posting day there is no day to book the amount on, so it is
      // left out.
      if (f.posted.empty()) continue;
      auto& s = p.unk[{f.posted, f.kind}];
      s.amount += f.amount;
      s.bits |= BIT_UNKNOWN;
      continue;
    }
    const int bit = it->second.method == "exact" ? BIT_EXACT : BIT_DATE;
    for (const auto& [w, share] : it->second.shares) {
      auto& s = p.win[{w->wid, f.kind}];
      s.win = w;
      s.amount += f.amount * share;
      // Bits are combined, so a window reached both by UUID and by date carries both marks.
      s.bits |= bit;
    }
  }
  return p;
}

// Both limits are inclusive and compared as ISO text.
std::map<DayKey, std::pair<double, int>> spread(const Pieces& p, std::string_view dfrom, std::string_view dto) {
  std::map<DayKey, std::pair<double, int>> out;
  for (const auto& [key, s] : p.win) {
    if (s.amount == 0 || !s.win) continue;
    const auto ds = days_between(s.win->start, s.win->end);
    if (ds.empty()) continue;
    double total = 0;
    for (const auto& [a, r] : s.win->prods) total += r;
    // Divides by the full window length before the range is applied, so a narrower range returns
    // the same daily values as a full one.
    const double per_day = s.amount / static_cast<double>(ds.size());
    for (const auto& d : ds) {
      if (d < dfrom || d > dto) continue;
      for (const auto& [asin, r] : s.win->prods) {
        const double share = total != 0 ? r / total : 1.0 / static_cast<double>(s.win->prods.size());
        auto& cell = out[{d, asin, key.second}];
        // Windows that overlap on a day and ASIN add into one cell. For example 350 over two days
        // is 175 a day, and ASIN revenues of 300 and 100 split that into 131.25 and 43.75.
        cell.first += per_day * share;
        cell.second |= s.bits;
      }
    }
  }
  for (const auto& [key, s] : p.unk) {
    const std::string& d = key.first;
    if (s.amount == 0 || d < dfrom || d > dto) continue;
    // Unknown amounts are not spread; they stay whole on the posting day under the placeholder
    // key.
    auto& cell = out[{d, std::string(UNKNOWN_KEY), key.second}];
    cell.first += s.amount;
    cell.second |= s.bits;
  }
  return out;
}

std::map<DayKey, std::pair<double, int>> daily(const std::vector<Fee>& fees,
                                               const std::map<std::pair<std::string, std::string>, Assign>& assigns) {
  return spread(pieces(fees, assigns));
}

// Uses the same ASIN shares as spread. An unknown assignment has no shares and gives an empty map,
// so the caller has to deal with that amount itself.
std::map<std::string, double> asin_split(double amount, const Assign& a) {
  std::map<std::string, double> out;
  for (const auto& [w, share] : a.shares) {
    double total = 0;
    for (const auto& [asin, r] : w->prods) total += r;
    for (const auto& [asin, r] : w->prods) {
      const double s = total != 0 ? r / total : 1.0 / static_cast<double>(w->prods.size());
      out[asin] += amount * share * s;
    }
  }
  return out;
}

}  // namespace ingest
