/*
 * Works out which tax rate a sale was charged at from its yen amounts alone, where rounding can
 * make several rates fit. classify_rows() first lists the rates that fit each row, joins rows of
 * the same line item, counts the clear cases per SKU and per batch, and then settles the unclear
 * rows by a ladder that uses those counts. classify_sum() judges one tax-inclusive total without
 * such context. Both leave the rate absent when the amounts do not settle it, and both compare
 * rates exactly, so a rate must be one of RATES to be recognised.
 */
#include "app/profit/taxrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "app/core/money.hpp"

namespace profit::taxrate {

namespace {

constexpr double EPS = 0.000001;

// Turns NaN and infinity into 0, so one bad amount cannot spread through the sums and comparisons.
double num(double v) { return std::isfinite(v) ? v : 0.0; }

bool has(std::span<const double> rates, double r) {
  return std::find(rates.begin(), rates.end(), r) != rates.end();
}

// Whether the rate of whole percent `k` fits a tax-inclusive `total` with `tax` within `tol` yen.
bool fits(int k, double total, double tax, double tol) {
  // Zero percent ignores `tol`: any real tax rules it out. The other rates are compared after
  // multiplying by 100 + k, which avoids a division: 1080 with 80 tax at 8 % gives 80 * 108 = 1080
  // * 8.
  if (k == 0) return tax < EPS;
  return std::fabs(tax * (100 + k) - total * k) <= (100 + k) * tol + EPS;
}

// Returns RATES.size() for an unknown rate, which is past the end of Counts. Check the result
// unless the rate came from RATES.
size_t index_of(double rate) {
  for (size_t i = 0; i < RATES.size(); ++i)
    if (RATES[i] == rate) return i;
  return RATES.size();
}

// The rate of `rates` nearest to `ratio`; a tie goes to the earlier one. Absent when none.
std::optional<double> nearest_rate(std::span<const double> rates, double ratio) {
  std::optional<double> best;
  for (double r : rates)
    if (!best || std::fabs(ratio - r) < std::fabs(ratio - *best)) best = r;
  return best;
}

// Evidence counts per rate, in RATES order.
using Counts = std::array<int, RATES.size()>;

}  // namespace

const std::array<Share, 5>& SHARES() {
  // Share is the part of a tax-inclusive total that is tax, 8/108 for 8 %. The sort is required by
  // the binary search in classify_sum() and by MIN_SHARE_GAP().
  static const std::array<Share, 5> shares = [] {
    std::array<Share, 5> s{};
    for (size_t i = 0; i < RATES.size(); ++i)
      s[i] = {static_cast<double>(PCT[i]) / (100 + PCT[i]), RATES[i]};
    std::sort(s.begin(), s.end(), [](const Share& a, const Share& b) { return a.share < b.share; });
    return s;
  }();
  return shares;
}

double MIN_SHARE_GAP() {
  static const double gap = [] {
    const auto& s = SHARES();
    double g = s[1].share - s[0].share;
    // Neighbours are enough because the shares are sorted.
    for (size_t i = 2; i < s.size(); ++i) g = std::min(g, s[i].share - s[i - 1].share);
    return g;
  }();
  return gap;
}

std::optional<int> whole_pct(double rate) {
  const size_t i = index_of(rate);
  if (i == RATES.size()) return std::nullopt;
  return PCT[i];
}

std::string pct(double rate) {
  if (auto k = whole_pct(rate)) return fmt::format("{}%", *k);
  const double v = core::round_half_even(rate * 100, 2);
  // The zero test also turns a negative zero into a plain one, so no "-0%" is printed.
  return fmt::format("{}%", v == 0 ? 0.0 : v);
}

std::vector<double> candidates(double principal, double tax, double tolerance) {
  // Signs are dropped, so a refund with negative amounts fits the same rates as its sale.
  // `principal` is without tax. With a tolerance of 1 yen, 10 plus 1 tax fits 1, 5, 8 and 10 %
  // alike.
  const double n = std::fabs(num(principal)), t = std::fabs(num(tax));
  const double total = n + t;
  std::vector<double> out;
  for (size_t i = 0; i < RATES.size(); ++i)
    if (fits(PCT[i], total, t, tolerance)) out.push_back(RATES[i]);
  return out;
}

std::optional<double> snap_ratio(double ratio, double tolerance, std::span<const double> rates) {
  if (!std::isfinite(ratio)) return std::nullopt;
  const auto best = nearest_rate(rates, ratio);
  if (best && std::fabs(ratio - *best) <= tolerance) return best;
  return std::nullopt;
}

// Keeps the candidates whose tax, rounded half up on the whole line, is the very amount charged.
// For 10 plus 1 tax, 10 % gives 1 and 8 % gives 0.81, rounded to 1, so both stay; 1 % gives 0.11,
// rounded to 0, and drops out.
std::vector<double> _line_exact(std::span<const double> cands, double principal, double tax) {
  const double t = std::fabs(num(tax));
  const double total = std::fabs(num(principal)) + t;
  std::vector<double> out;
  for (double r : cands) {
    const auto k = whole_pct(r);
    if (!k) continue;
    const double expected = *k == 0 ? 0.0 : core::round_half_up(total * *k / (100 + *k));
    if (std::fabs(t - expected) < 0.5) out.push_back(r);
  }
  return out;
}

std::optional<double> _nearest(std::span<const double> cands, double principal, double tax) {
  const double n = std::fabs(num(principal));
  return nearest_rate(cands, n == 0 ? 0.0 : std::fabs(num(tax)) / n);
}

std::optional<LineKey> _line_key(const Row& row, std::string Row::*sku) {
  // A row without an order id gets no key, so it is never grouped with others and is judged by
  // itself.
  if (row.order_id.empty()) return std::nullopt;
  return LineKey{row.order_id, row.*sku, row.txn_type,
                 row.posted_at.empty() ? row.biz_date : row.posted_at};
}

// The result has one decision per row, in the same order. The member pointers choose the columns
// to read. A row with zero principal gets neither candidates nor a rate.
std::vector<Decision> classify_rows(std::span<const Row> rows, double Row::*principal,
                                    double Row::*tax, std::string Row::*sku) {
  const size_t n_rows = rows.size();
  std::vector<Decision> out(n_rows);
  std::vector<double> ns(n_rows), ts(n_rows);
  std::vector<char> split(n_rows, 0), whole_line(n_rows, 0);
  std::vector<std::string_view> line_how(n_rows);
  std::vector<double> line_rate(n_rows, 0);

  // 1. Candidates of every row.
  std::map<LineKey, std::vector<size_t>> groups;
  for (size_t i = 0; i < n_rows; ++i) {
    ns[i] = num(rows[i].*principal);
    ts[i] = num(rows[i].*tax);
    if (ns[i] != 0) {
      out[i].candidates = candidates(ns[i], ts[i]);
      if (auto key = _line_key(rows[i], sku)) groups[*key].push_back(i);
    }
  }

  // 2. Split rows: one line item under several time keys, or several rows under one key. A group
  // of rows is merged back into its line item and judged as a whole.
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<const std::vector<size_t>*>> by_item;
  for (const auto& [key, members] : groups)
    by_item[{std::get<0>(key), std::get<1>(key), std::get<2>(key)}].push_back(&members);
  for (const auto& [item, lists] : by_item) {
    if (lists.size() < 2) continue;
    for (const auto* members : lists)
      for (size_t i : *members) split[i] = 1;
  }
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    // The sums keep their signs, so a charge and its reversal under one key cancel to 0 and the
    // group is passed over.
    double total_n = 0, total_t = 0;
    for (size_t i : members) {
      split[i] = 1;
      total_n += ns[i];
      total_t += ts[i];
    }
    if (total_n == 0) continue;
    const auto merged = candidates(total_n, total_t);
    std::optional<double> g;
    std::string_view how;
    if (merged.size() == 1) {
      g = merged[0];
      how = "exact";
    } else if (merged.size() > 1) {
      const auto exact = _line_exact(merged, total_n, total_t);
      if (exact.size() == 1) {
        g = exact[0];
        how = "line";
      }
    }
    if (!g) continue;
    for (size_t i : members) {
      // A row takes the group's rate only if its own amounts allow it; otherwise it goes down the
      // ladder alone.
      if (!has(out[i].candidates, *g)) continue;
      whole_line[i] = 1;
      line_rate[i] = *g;
      line_how[i] = how;
    }
  }

  // 3-4. Evidence per SKU and per batch.
  std::unordered_map<std::string, Counts> by_sku;
  Counts batch{};
  for (size_t i = 0; i < n_rows; ++i) {
    std::optional<double> ev;
    const auto& c = out[i].candidates;
    if (whole_line[i]) {
      ev = line_rate[i];
    } else if (c.size() == 1) {
      // A lone candidate counts as evidence, but for NEW the row must also be unsplit and match to
      // the yen. Otherwise a rounding effect could bring NEW into the whole batch.
      if (c[0] != NEW || (!split[i] && !_line_exact(c, ns[i], ts[i]).empty())) ev = c[0];
    }
    if (!ev) continue;
    const size_t k = index_of(*ev);
    ++batch[k];
    const std::string& s = rows[i].*sku;
    if (!s.empty()) ++by_sku[s][k];
  }
  const bool new_evidence = batch[index_of(NEW)] > 0;

  // 5. The decision ladder.
  auto decide = [&](size_t i, double rate, std::string_view how) {
    out[i].rate = rate;
    out[i].how = how;
  };
  for (size_t i = 0; i < n_rows; ++i) {
    const auto& c = out[i].candidates;
    if (ns[i] == 0) continue;
    if (whole_line[i]) {
      decide(i, line_rate[i], line_how[i]);
      continue;
    }
    const double t = std::fabs(ts[i]), n = std::fabs(ns[i]);
    if (c.size() == 1) {
      // Without evidence for NEW in the batch, a row that fits only NEW keeps its candidate but
      // gets no rate.
      if (c[0] != NEW || new_evidence) decide(i, c[0], "exact");
      continue;
    }
    if (c.empty()) {
      const auto hit = new_evidence ? snap_ratio(t / n, RATIO_TOL, RATES)
                                    : snap_ratio(t / n, RATIO_TOL, OLD_RATES);
      if (hit) decide(i, *hit, "ratio");
      continue;
    }
    // Several candidates.
    const std::string& s = rows[i].*sku;
    if (!s.empty()) {
      if (auto it = by_sku.find(s); it != by_sku.end()) {
        std::vector<double> seen;
        for (double r : c)
          if (it->second[index_of(r)] > 0) seen.push_back(r);
        // Only one supported rate settles it; a SKU seen at two of the candidates goes on to the
        // next step.
        if (seen.size() == 1) {
          decide(i, seen[0], "sku");
          continue;
        }
      }
    }
    // Matching to the yen presumes tax rounded once on the full line, which parts of a split line
    // need not satisfy. Refunds are left out as well.
    if (!split[i] && rows[i].txn_type != REFUND) {
      const auto exact = _line_exact(c, ns[i], ts[i]);
      if (exact.size() == 1 && (exact[0] != NEW || new_evidence)) {
        decide(i, exact[0], "line");
        continue;
      }
    }
    if (t < EPS && has(c, 0.0)) {
      bool other = false;
      for (double r : c)
        if (r != 0.0 && batch[index_of(r)] > 0) other = true;
      // Zero tax may also be a small amount rounded down. It is called a guess when the batch
      // shows another rate that fits.
      decide(i, 0.0, other ? "guess" : "old");
      continue;
    }
    if (auto old = snap_ratio(t / n, RATIO_TOL, OLD_RATES); old && has(c, *old)) {
      decide(i, *old, "old");
      continue;
    }
    int top = 0;
    for (double r : c) top = std::max(top, batch[index_of(r)]);
    // No candidate has any evidence in the batch, so the row stays without a rate.
    if (top == 0) continue;
    std::vector<double> best;
    for (double r : c)
      if (batch[index_of(r)] == top) best.push_back(r);
    // Equal counts are settled by the ratio of tax to principal. `best` is not empty here, so the
    // dereference holds.
    decide(i, best.size() == 1 ? best[0] : *_nearest(best, ns[i], ts[i]), "guess");
  }
  return out;
}

std::optional<double> classify_sum(double total, double tax, double lines, std::optional<double> hint) {
  const double p = num(total), tv = num(tax);
  if (p <= 0 || tv < 0 || p <= tv) return std::nullopt;
  const double items = std::max(1.0, std::floor(num(lines)));
  // Each line may be off by half a yen from rounding, plus half a yen spare: 3 lines give 2 yen.
  // The total must then exceed 404 yen to take the branch below.
  const double tol = 0.5 * items + 0.5;
  if (p * (1.0 / 101) > 2 * tol + 0.000000001) {
    // Large enough that at most one rate can fit.
    if (hint) {
      if (auto k = whole_pct(*hint); k && fits(*k, p, tv, tol)) return *hint;
    }
    const auto& shares = SHARES();
    const double f = tv / p;
    // Finds the first share not below f; the nearest is that one or the one before it, and a tie
    // goes to the lower. For 10800 with 800 tax, f is 0.0741 and lands on 8 %.
    const auto it = std::lower_bound(shares.begin(), shares.end(), f,
                                     [](const Share& s, double v) { return s.share < v; });
    const Share* best = nullptr;
    if (it != shares.begin()) best = &*(it - 1);
    if (it != shares.end() && (!best || it->share - f < f - best->share)) best = &*it;
    if (!best) return std::nullopt;
    if (fits(*whole_pct(best->rate), p, tv, tol)) return best->rate;
    return std::nullopt;
  }
  // Small totals can fit several rates, so an answer is given only when exactly one does; the hint
  // is not used here. candidates() expects the amount without tax, hence p - tv.
  const auto c = candidates(p - tv, tv, tol);
  if (c.size() == 1) return c[0];
  return std::nullopt;
}

}  // namespace profit::taxrate
