/*
 * Works out from the order lines which tax rate each SKU sold at and since when, and keeps a list
 * of rate changes for which costs may need entering again. Lines are folded into days and
 * SKU-months, which Builder turns into dated steps; keep_months stores both, and load combines the
 * stored ones with stale months summed afresh. Shop reads the steps of all SKUs together to find
 * shop-wide events, plan sets them against the rate behind the costs, and refresh writes the
 * outcome to tax_change, which notice_row sums up. Fill a TaxRates completely before asking it for
 * rates, because month defaults are remembered.
 */
#include "app/profit/sales_tax.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/profit/costs.hpp"
#include "app/profit/tax_reentry.hpp"
#include "app/profit/taxrate.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"

namespace profit::sales_tax {

namespace {

// "YYYY-MM" moved by `n` months; empty when `ym` cannot be read.
std::string shift_month(std::string_view ym, int n) {
  int y = 0, m = 0;
  // Seven characters are enough and later ones are ignored, so a whole day text works as well as a
  // month.
  if (ym.size() < 7 || ym[4] != '-') return {};
  if (std::from_chars(ym.data(), ym.data() + 4, y).ec != std::errc{} ||
      std::from_chars(ym.data() + 5, ym.data() + 7, m).ec != std::errc{} || m < 1 || m > 12)
    return {};
  // Months are counted from year 0 so that the step can cross a year: 2026-01 is 24312, one less
  // is 24311, and that splits into 2025 and remainder 11, giving 2025-12.
  int idx = y * 12 + (m - 1) + n;
  // A negative count would give a negative remainder and no valid month.
  if (idx < 0) return {};
  return fmt::format("{:04}-{:02}", idx / 12, idx % 12 + 1);
}

// Both limits have to be met: many lines on a single day are not enough, nor are many days with
// too few lines.
bool reached(std::int64_t lines, std::int64_t days) {
  return lines >= CHANGE_MIN_LINES && days >= CHANGE_MIN_DAYS;
}

// One SKU-month of the grouped query.
struct MonthRow {
  std::string ym;
  std::int64_t lines = 0;
  std::int64_t days = 0;
  std::string first, last;
  double price = 0, tax = 0;
  std::int64_t zero_lines = 0;
  double low = 0, high = 0;  // lowest and highest tax / principal of a line
};

// The month steps of one SKU, its mixed months marked for reading line by line.
struct SkuBuild {
  std::vector<Step> steps;
  bool mixed = false;
};

// Adds one month to the SKU's steps; answers false when the month is mixed (set aside).
bool add_month(SkuBuild& b, bool& chained, const MonthRow& m) {
  // A month is summed as a whole if its lines lie close to one ratio and none has zero tax. A
  // month sold entirely at zero tax therefore counts as mixed too, which sends it through the
  // day-by-day reading that confirm_zero needs.
  const bool uniform = m.high - m.low <= SPREAD && m.zero_lines == 0;
  std::optional<double> hint;
  // The rate of the preceding month helps classify this one. After a mixed month there is no hint,
  // because the last step no longer tells what was sold just before.
  if (chained && !b.steps.empty()) hint = b.steps.back().rate;
  std::optional<double> r;
  if (uniform) r = taxrate::classify_sum(m.price, m.tax, static_cast<double>(m.lines), hint);
  if (!r) {
    // Reached for an uneven month and also when the sums fit no rate. Breaking the chain makes the
    // next month open a new step; merge_steps joins equal neighbours later.
    b.mixed = true;
    chained = false;
    return false;
  }
  if (hint && *r == *hint) {
    Step& s = b.steps.back();
    s.lines += m.lines;
    s.days += m.days;
    s.last = m.last;
    // `ready` is the last day of the month in which the step gathered enough lines and days. Once
    // set it stays, so later months do not move it.
    if (!s.ready && reached(s.lines, s.days)) s.ready = m.last;
  } else {
    Step s{m.first, *r, m.lines, m.days, m.last, std::nullopt, {}};
    if (reached(m.lines, m.days)) s.ready = m.last;
    b.steps.push_back(std::move(s));
  }
  chained = true;
  return true;
}

// The day steps of one SKU-month from its lines (ascending by day).
struct Line {
  std::string day;
  double price, tax;
};
// Builds at most one step per day. The lines must be sorted by day, since a day is closed at the
// first line that carries another one.
void add_day_steps(std::vector<Step>& out, const std::vector<Line>& lines) {
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& day = lines[i].day;
    std::int64_t zero = 0, rated = 0;
    double sum_price = 0, sum_ex = 0;
    std::optional<double> common;
    bool blended = false;
    for (; i < lines.size() && lines[i].day == day; ++i) {
      const Line& l = lines[i];
      if (l.tax <= 0) {
        ++zero;
        continue;
      }
      auto c = taxrate::candidates(l.price - l.tax, l.tax);
      // On a small amount, rounding can fit several rates, so a second test narrows them down. A
      // line still without exactly one rate is skipped and counts neither as taxed nor as zero.
      if (c.size() > 1) c = taxrate::_line_exact(c, l.price - l.tax, l.tax);
      if (c.size() != 1) continue;
      ++rated;
      sum_price += l.price;
      // The price includes tax, so dividing by 1 plus the rate gives the amount before tax.
      sum_ex += l.price / (1 + c[0]);
      if (!common) common = c[0];
      else if (*common != c[0]) blended = true;
    }
    if (rated > 0) {
      // With different rates on one day the step gets the average weighted by sales: 1080 at 8 %
      // and 1100 at 10 % are 2180 over 2000, which is 0.09. With a single rate that rate is used
      // as it is, free of rounding from the division.
      const double rate = blended ? sum_price / sum_ex - 1 : *common;
      out.push_back(Step{day, rate, rated, 1, day, std::nullopt, {}});
    } else if (zero > 0) {
      // A zero step is made when no line of the day had a rate. Zero-tax lines on a day that also
      // has rated lines leave no trace.
      out.push_back(Step{day, 0.0, zero, 1, day, std::nullopt, {}});
    }
  }
}

}  // namespace

// The tax is taken out of the price to get the principal, so 1100 with 100 tax gives 0.1;
// multiplying by 1.0 keeps SQLite from dividing integers. SUM(item_tax = 0) counts lines, since a
// comparison yields 0 or 1. fold_days reads the columns by position, so their order must match
// there and in one_month_query.
std::string months_query() {
  // Grouped by SKU and day, the index order, so nothing is sorted; the days of a month are summed
  // as they stream by.
  return fmt::format(
      "SELECT seller_sku, biz_date, COUNT(*), SUM(item_price), SUM(item_tax), SUM(item_tax = 0), "
      "MIN(item_tax * 1.0 / (item_price - item_tax)), MAX(item_tax * 1.0 / (item_price - item_tax)) "
      "FROM order_line WHERE seller_sku IS NOT NULL AND seller_sku <> '' AND {} "
      "GROUP BY seller_sku, biz_date ORDER BY seller_sku, biz_date",
      TAXED);
}

// The same columns for one SKU and one month. The day range, from ?2 up to but excluding ?3,
// bounds the rows read. The substr test then demands the exact month, so a shorter key such as a
// bare year would not pull in every month that begins with it.
std::string one_month_query() {
  return fmt::format(
      "SELECT seller_sku, biz_date, COUNT(*), SUM(item_price), SUM(item_tax), SUM(item_tax = 0), "
      "MIN(item_tax * 1.0 / (item_price - item_tax)), MAX(item_tax * 1.0 / (item_price - item_tax)) "
      "FROM order_line WHERE seller_sku = ?1 AND biz_date >= ?2 AND biz_date < ?3 "
      "AND substr(biz_date, 1, 7) = ?2 AND {} "
      "GROUP BY seller_sku, biz_date ORDER BY seller_sku, biz_date",
      TAXED);
}

// Accepts zero tax as a rate once a run of zero steps has enough lines and days, and drops the run
// otherwise. Taxed steps in between do not end a run at once; it takes enough taxed lines and days
// since the last zero step. Steps must come in ascending order.
std::vector<Step> confirm_zero(const std::vector<Step>& steps) {
  std::vector<Step> out;
  std::vector<const Step*> run;
  std::int64_t taxed_lines = 0;
  std::set<std::string> taxed_days;
  auto close = [&] {
    std::int64_t lines = 0, days = 0;
    for (size_t i = 0; i < run.size(); ++i) {
      lines += run[i]->lines;
      days += run[i]->days;
      if (lines >= ZERO_MIN_LINES && days >= ZERO_MIN_DAYS) {
        // The step starts on the day the limits are met and remembers the first zero day as its
        // origin. If the limits were 3 lines and 2 days, zero steps of 2, 1 and 4 lines on the
        // 1st, 2nd and 5th would give a step from the 2nd with 3 lines and origin the 1st, and the
        // 5th would follow unchanged.
        out.push_back(Step{run[i]->start, 0.0, lines, days, run[i]->last, run[i]->start, run[0]->start});
        for (size_t j = i + 1; j < run.size(); ++j) out.push_back(*run[j]);
        break;
      }
    }
    run.clear();
  };
  for (const Step& s : steps) {
    if (s.rate == 0.0) {
      run.push_back(&s);
      // Another zero step shows the run is still going, so the taxed sales that might have ended
      // it are counted from nothing again.
      taxed_lines = 0;
      taxed_days.clear();
      continue;
    }
    if (!run.empty()) {
      taxed_lines += s.lines;
      // A step adds one day here, its start, however many days it covers, while its lines count in
      // full.
      taxed_days.insert(s.start);
      if (taxed_lines >= ZERO_MIN_LINES && static_cast<int>(taxed_days.size()) >= ZERO_MIN_DAYS) close();
    }
    out.push_back(s);
  }
  // A run that is still open at the end of the history is judged by the same limits.
  close();
  // A run is written out when it closes, after taxed steps that may have begun later, so the order
  // by start has to be restored. Lookups by binary search depend on it.
  std::stable_sort(out.begin(), out.end(), [](const Step& a, const Step& b) { return a.start < b.start; });
  return out;
}

std::vector<Step> merge_steps(const std::vector<Step>& steps) {
  std::vector<Step> out;
  for (const Step& s : steps) {
    // Rates are compared exactly. The first step of a group keeps its start and origin, and the
    // following ones add their lines and days to it.
    if (out.empty() || out.back().rate != s.rate) {
      out.push_back(s);
      continue;
    }
    Step& p = out.back();
    const std::int64_t before = p.lines;
    p.lines += s.lines;
    p.days += s.days;
    p.last = std::max(p.last, s.last);
    if (p.ready) continue;
    // If at least two lines were there before and this step brings the total over the limits, the
    // change was established when this step began. Otherwise the step's own `ready` is taken over,
    // or, failing that, the last day of the joined step.
    if (before >= 2 && reached(p.lines, p.days)) p.ready = s.start;
    else if (s.ready) p.ready = s.ready;
    else if (reached(p.lines, p.days)) p.ready = p.last;
  }
  return out;
}

namespace {

// The day rows of the grouped queries (SKU, day, lines, price sum, tax sum, zero-tax lines, lowest
// and highest tax / principal), ascending by SKU and day, summed into SKU-months as they stream
// by: `emit(sku, month)` gets each month once its last day has passed.
template <class Emit>
void fold_days(SQLite::Statement& q, Emit&& emit) {
  std::string cur_sku;
  bool started = false;
  MonthRow m;
  auto end_month = [&] {
    // The check on `started` keeps the call made before the first row from emitting an empty
    // month.
    if (started && m.lines > 0) emit(static_cast<const std::string&>(cur_sku), static_cast<const MonthRow&>(m));
    m = MonthRow{};
  };
  while (q.executeStep()) {
    std::string sku = q.getColumn(0).getString();
    std::string day = q.getColumn(1).getString();
    const std::string_view ym = std::string_view(day).substr(0, 7);
    // A new SKU ends the month even when both SKUs share the same month text; without this test
    // their sums would run together.
    if (!started || sku != cur_sku) {
      end_month();
      cur_sku = std::move(sku);
      started = true;
    } else if (ym != m.ym) {
      end_month();
    }
    const double day_low = q.getColumn(6).getDouble(), day_high = q.getColumn(7).getDouble();
    // The extremes start from the first day's values. Starting from the 0 of a fresh MonthRow
    // would hold `low` at 0 and make every taxed month look uneven.
    if (m.lines == 0) {
      m.ym = std::string(ym);
      m.first = day;
      m.low = day_low;
      m.high = day_high;
    }
    m.lines += q.getColumn(2).getInt64();
    // Rows are grouped by day, so one row is one day of sales.
    m.days += 1;
    m.last = day;
    m.price += q.getColumn(3).getDouble();
    m.tax += q.getColumn(4).getDouble();
    m.zero_lines += q.getColumn(5).getInt64();
    m.low = std::min(m.low, day_low);
    m.high = std::max(m.high, day_high);
  }
  // No row follows the last month to close it, so it is emitted here.
  end_month();
}

// The first text after every text that begins with `prefix`.
std::string after_prefix(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  // Such a prefix has no byte that can be raised, so a long run of the highest byte serves as the
  // upper bound.
  if (prefix.empty()) return std::string(16, '\xFF');
  // Raising the last byte gives the bound: "2026-05" becomes "2026-06", and "2026-09" becomes
  // "2026-0:", which is no month but sorts after every day of September.
  ++prefix.back();
  return prefix;
}

using MonthKey = std::pair<std::string, std::string>;  // SKU, month

// The stale SKU-months (with a SKU), or nothing when there are more than STALE_WHOLE: then the
// whole history is read instead.
std::optional<std::set<MonthKey>> stale_months(SQLite::Database& con) {
  SQLite::Statement q(con, "SELECT seller_sku, ym FROM tax_month_stale WHERE seller_sku <> '' LIMIT ?");
  // One row more than the limit is requested, which is enough to tell "too many" without reading
  // the whole table.
  q.bind(1, static_cast<std::int64_t>(STALE_WHOLE) + 1);
  std::set<MonthKey> out;
  while (q.executeStep()) out.emplace(q.getColumn(0).getString(), q.getColumn(1).getString());
  if (out.size() > STALE_WHOLE) return std::nullopt;
  return out;
}

// The SKU-months of `keys` summed afresh from their lines, in the order of the keys; a key
// without taxed lines gives none.
std::vector<std::pair<std::string, MonthRow>> fresh_months(SQLite::Database& con, const std::set<MonthKey>& keys) {
  std::vector<std::pair<std::string, MonthRow>> out;
  if (keys.empty()) return out;
  SQLite::Statement q(con, one_month_query());
  for (const auto& [sku, ym] : keys) {
    q.bind(1, sku);
    q.bind(2, ym);
    q.bind(3, after_prefix(ym));
    fold_days(q, [&](const std::string& s, const MonthRow& m) { out.emplace_back(s, m); });
    // The statement is used again for the next key and SQLite refuses new bindings until it is
    // reset. All three parameters are bound anew, so nothing carries over.
    q.reset();
  }
  return out;
}

// Steps built from SKU-months given in order of SKU, then month.
class Builder {
 public:
  explicit Builder(TaxRates& out) : out_(out) {}

  // Takes the months of a SKU one after another in ascending order. A change of SKU breaks the
  // chain, so the rate of one SKU cannot serve as the hint for the next.
  void month(const std::string& sku, const MonthRow& m) {
    if (!cur_ || sku != cur_sku_) {
      cur_sku_ = sku;
      cur_ = &builds_[cur_sku_];
      chained_ = false;
    }
    // The month's tax-inclusive sales become the SKU's weight in the default rate, kept for months
    // inside the window. Mixed months count here too.
    if (out_.window && m.ym >= out_.window->first && m.ym <= out_.window->second) out_.weights[m.ym][sku] = m.price;
    if (!add_month(*cur_, chained_, m)) mixed_months_[m.ym].push_back(sku);
  }

  // Reads the mixed months line by line and settles every SKU's steps.
  void finish(SQLite::Database& con) {
    // One query per month and batch of SKUs.
    std::map<std::string, std::vector<Step>> day_steps;
    for (const auto& [ym, skus] : mixed_months_) {
      // The SKUs go into the query as bound parameters, so they are split into batches of at most
      // CHUNK.
      for (size_t at = 0; at < skus.size(); at += CHUNK) {
        const size_t n = std::min<size_t>(CHUNK, skus.size() - at);
        std::string marks;
        for (size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
        SQLite::Statement lines(con, fmt::format(
            "SELECT seller_sku, biz_date, item_price, item_tax FROM order_line "
            "WHERE seller_sku IN ({}) AND biz_date >= ? AND biz_date <= ? AND {} "
            "ORDER BY seller_sku, biz_date",
            marks, TAXED));
        int b = 1;
        for (size_t i = 0; i < n; ++i) lines.bind(b++, skus[at + i]);
        lines.bind(b++, ym + "-01");
        // The days are compared as text, so "-31" is a valid upper bound for short months as well:
        // 2026-02-28 sorts before 2026-02-31.
        lines.bind(b++, ym + "-31");
        std::string sku;
        std::vector<Line> of_sku;
        auto flush = [&] {
          // A SKU with several mixed months gets their steps appended in date order, because the
          // outer map walks the months ascending.
          if (!of_sku.empty()) add_day_steps(day_steps[sku], of_sku);
          of_sku.clear();
        };
        while (lines.executeStep()) {
          std::string s = lines.getColumn(0).getString();
          if (s != sku) {
            flush();
            sku = std::move(s);
          }
          of_sku.push_back({lines.getColumn(1).getString(), lines.getColumn(2).getDouble(),
                            lines.getColumn(3).getDouble()});
        }
        // The last SKU of the batch has no following row to trigger its flush.
        flush();
      }
    }

    for (auto& [sku, b] : builds_) {
      std::vector<Step> steps = std::move(b.steps);
      // A SKU without mixed months already has joined, ascending steps from add_month and needs
      // none of this.
      if (b.mixed) {
        if (auto d = day_steps.find(sku); d != day_steps.end())
          steps.insert(steps.end(), d->second.begin(), d->second.end());
        std::stable_sort(steps.begin(), steps.end(),
                         [](const Step& x, const Step& y) { return x.start < y.start; });
        // The order matters: dropping an unconfirmed zero run first leaves the taxed steps on
        // either side of it next to each other, and merging then joins them if their rates are
        // equal.
        steps = merge_steps(confirm_zero(steps));
      }
      // A SKU whose steps were all dropped is left out entirely, so lookups treat it like an
      // unknown one. Steps already present for a SKU are not replaced.
      if (!steps.empty()) out_.by_sku.emplace(sku, std::move(steps));
    }
  }

 private:
  // Held by reference and filled during month() and finish(), so the result must outlive the
  // builder and is complete after finish().
  TaxRates& out_;
  std::map<std::string, SkuBuild> builds_;
  std::map<std::string, std::vector<std::string>> mixed_months_;  // month -> SKUs
  std::string cur_sku_;
  // Points into `builds_`; a std::map does not move its elements when others are inserted, so the
  // pointer stays valid.
  SkuBuild* cur_ = nullptr;
  bool chained_ = false;
};

// The window runs from LOOKBACK months before the first day's month to the month before the last
// day's, because a default rate looks at earlier months. For a range ending on 2026-05-10 it ends
// with 2026-04. If either end is missing or unreadable there is no window and no weights are
// collected.
TaxRates start(std::optional<std::string> dfrom, std::optional<std::string> dto) {
  TaxRates out;
  if (dfrom && dto) {
    const std::string first = shift_month(*dfrom, -LOOKBACK), last = shift_month(*dto, -1);
    if (!first.empty() && !last.empty()) out.window.emplace(first, last);
  }
  return out;
}

// Every SKU-month of the taxed lines, in one pass over the order-line index.
void months_from_lines(SQLite::Database& con, Builder& b) {
  SQLite::Statement q(con, months_query());
  fold_days(q, [&](const std::string& sku, const MonthRow& m) { b.month(sku, m); });
}

// `at` is the position of the month column; the other nine follow in the order of MONTH_COLUMNS.
// Change the two together, along with the bindings in keep_months.
MonthRow month_row(SQLite::Statement& q, int at) {
  MonthRow m;
  m.ym = q.getColumn(at).getString();
  m.lines = q.getColumn(at + 1).getInt64();
  m.days = q.getColumn(at + 2).getInt64();
  m.first = q.getColumn(at + 3).getString();
  m.last = q.getColumn(at + 4).getString();
  m.price = q.getColumn(at + 5).getDouble();
  m.tax = q.getColumn(at + 6).getDouble();
  m.zero_lines = q.getColumn(at + 7).getInt64();
  m.low = q.getColumn(at + 8).getDouble();
  m.high = q.getColumn(at + 9).getDouble();
  return m;
}

constexpr std::string_view MONTH_COLUMNS = "ym, lines, days, first_day, last_day, price, tax, zero_lines, low, high";

// The months of each SKU of `skus` (in order of SKU, then month): the kept ones, each of `stale`
// replaced by its sums afresh.
void months_of(SQLite::Database& con, const std::set<std::string>& skus, const std::set<MonthKey>& stale,
               Builder& b) {
  // Fresh and kept months are both sorted by SKU and month, so one pass can merge them. `f` marks
  // the next fresh month not handed on yet.
  const auto fresh = fresh_months(con, stale);
  auto f = fresh.begin();
  SQLite::Statement q(con, fmt::format("SELECT {} FROM tax_month WHERE seller_sku = ? ORDER BY ym", MONTH_COLUMNS));
  for (const std::string& sku : skus) {
    // Hands on what is left from earlier SKUs, for instance a fresh month later than the last kept
    // one, before the builder sees the new SKU.
    for (; f != fresh.end() && f->first < sku; ++f) b.month(f->first, f->second);
    q.bind(1, sku);
    while (q.executeStep()) {
      MonthRow m = month_row(q, 0);
      for (; f != fresh.end() && f->first == sku && f->second.ym < m.ym; ++f) b.month(f->first, f->second);
      // The kept sums are out of date. The fresh ones are passed on by one of the loops around
      // this line; if the month has no taxed lines left there are none, and the month disappears.
      if (!stale.empty() && stale.count({sku, m.ym})) continue;
      b.month(sku, m);
    }
    q.reset();
  }
  // Fresh months after the last kept row of the last SKU are still waiting here.
  for (; f != fresh.end(); ++f) b.month(f->first, f->second);
}

// The kept steps of every SKU outside `skip`.
void kept_steps(SQLite::Database& con, const std::set<std::string>& skip, TaxRates& out) {
  SQLite::Statement q(con, "SELECT seller_sku, start, rate, lines, days, last, ready, origin FROM tax_step "
                           "ORDER BY seller_sku, seq");
  std::string sku;
  std::vector<Step>* steps = nullptr;
  bool started = false, skipped = false;
  while (q.executeStep()) {
    const std::string_view s = q.getColumn(0).getText();
    if (!started || s != sku) {
      started = true;
      sku = std::string(s);
      skipped = skip.count(sku) > 0;
      // Rows come sorted by SKU, so the target list is looked up once per SKU. For a skipped SKU
      // no entry is created, which leaves room for the steps built afresh.
      steps = skipped ? nullptr : &out.by_sku[sku];
    }
    if (skipped) continue;
    Step st;
    st.start = q.getColumn(1).getString();
    st.rate = q.getColumn(2).getDouble();
    st.lines = q.getColumn(3).getInt64();
    st.days = q.getColumn(4).getInt64();
    st.last = q.getColumn(5).getString();
    if (!q.getColumn(6).isNull()) st.ready = q.getColumn(6).getString();
    st.origin = q.getColumn(7).getString();
    steps->push_back(std::move(st));
  }
}

// The default-rate weights of the window's months for every SKU outside `skip`.
void kept_weights(SQLite::Database& con, const std::set<std::string>& skip, TaxRates& out) {
  // Reads the window without checking it, so the caller must have one. SKUs in `skip` get their
  // weights from the builder instead.
  SQLite::Statement q(con, "SELECT ym, seller_sku, price FROM tax_month WHERE ym BETWEEN ? AND ?");
  q.bind(1, out.window->first);
  q.bind(2, out.window->second);
  while (q.executeStep()) {
    std::string sku = q.getColumn(1).getString();
    if (!skip.empty() && skip.count(sku)) continue;
    out.weights[q.getColumn(0).getString()][std::move(sku)] = q.getColumn(2).getDouble();
  }
}

// `seq` is the position in the list, which lets kept_steps restore the order. The SKU's former
// rows must be deleted beforehand, or old and new steps would be read back together.
void put_steps(SQLite::Database& con, const TaxRates& built) {
  SQLite::Statement ins(con, "INSERT INTO tax_step (seller_sku, seq, start, rate, lines, days, last, ready, origin) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& [sku, steps] : built.by_sku) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& st = steps[i];
      ins.bind(1, sku);
      ins.bind(2, static_cast<std::int64_t>(i));
      ins.bind(3, st.start);
      ins.bind(4, st.rate);
      ins.bind(5, st.lines);
      ins.bind(6, st.days);
      ins.bind(7, st.last);
      if (st.ready) ins.bind(8, *st.ready);
      else ins.bind(8);
      ins.bind(9, st.origin);
      ins.exec();
      ins.reset();
    }
  }
}

}  // namespace

TaxRates load_from_lines(SQLite::Database& con, std::optional<std::string> dfrom, std::optional<std::string> dto) {
  TaxRates out = start(std::move(dfrom), std::move(dto));
  Builder b(out);
  months_from_lines(con, b);
  b.finish(con);
  return out;
}

// Gives the rates without writing to the tables: SKUs without stale months come from the kept
// steps, the others are rebuilt. With more stale months than STALE_WHOLE everything is read from
// the order lines.
TaxRates load(SQLite::Database& con, std::optional<std::string> dfrom, std::optional<std::string> dto) {
  const auto stale = stale_months(con);
  if (!stale) return load_from_lines(con, std::move(dfrom), std::move(dto));
  TaxRates out = start(std::move(dfrom), std::move(dto));
  // The kept steps and weights of the SKUs without a stale month; the others built from their
  // months, the stale ones summed afresh.
  std::set<std::string> stale_skus;
  // One stale month makes all steps of its SKU doubtful, as a month's rate and the joining of
  // steps depend on the months before it.
  for (const auto& k : *stale) stale_skus.insert(k.first);
  kept_steps(con, stale_skus, out);
  if (out.window) kept_weights(con, stale_skus, out);
  Builder b(out);
  months_of(con, stale_skus, *stale, b);
  b.finish(con);
  return out;
}

// Brings the kept months and steps up to date and answers how many months were handled. After a
// full rebuild that is the months written; otherwise it is the stale marks, including months that
// turned out to have no lines.
std::size_t keep_months(SQLite::Database& con) {
  if (con.execAndGet("SELECT EXISTS (SELECT 1 FROM tax_month_stale)").getInt() == 0) return 0;
  // Months, steps and stale marks change in one block, so a failure part way cannot leave the
  // marks cleared while the sums are still old.
  return store::atomic(con, [&] {
    SQLite::Statement ins(con, fmt::format("INSERT INTO tax_month (seller_sku, {}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                           MONTH_COLUMNS));
    auto put = [&](const std::string& sku, const MonthRow& m) {
      ins.bind(1, sku);
      ins.bind(2, m.ym);
      ins.bind(3, m.lines);
      ins.bind(4, m.days);
      ins.bind(5, m.first);
      ins.bind(6, m.last);
      ins.bind(7, m.price);
      ins.bind(8, m.tax);
      ins.bind(9, m.zero_lines);
      ins.bind(10, m.low);
      ins.bind(11, m.high);
      ins.exec();
      ins.reset();
    };
    std::size_t n = 0;
    TaxRates built;
    Builder b(built);
    const auto stale = stale_months(con);
    // Too many stale months: both tables are emptied, and a single pass over the lines both stores
    // the months and feeds the builder.
    if (!stale) {
      con.exec("DELETE FROM tax_month");
      con.exec("DELETE FROM tax_step");
      SQLite::Statement q(con, months_query());
      fold_days(q, [&](const std::string& sku, const MonthRow& m) {
        put(sku, m);
        b.month(sku, m);
        ++n;
      });
    } else {
      // The old row is deleted before the fresh one goes in; a month whose taxed lines are gone is
      // deleted and not inserted again.
      SQLite::Statement del(con, "DELETE FROM tax_month WHERE seller_sku = ? AND ym = ?");
      for (const auto& [sku, ym] : *stale) {
        del.bind(1, sku);
        del.bind(2, ym);
        del.exec();
        del.reset();
      }
      for (const auto& [sku, m] : fresh_months(con, *stale)) put(sku, m);
      n = stale->size();
      // The steps of every SKU with a stale month, from its months as now kept.
      std::set<std::string> skus;
      SQLite::Statement drop(con, "DELETE FROM tax_step WHERE seller_sku = ?");
      for (const auto& k : *stale) {
        // A SKU may have several stale months, but its steps are dropped and rebuilt once.
        if (!skus.insert(k.first).second) continue;
        drop.bind(1, k.first);
        drop.exec();
        drop.reset();
      }
      // The stale set is empty here on purpose: the fresh sums are already in tax_month, so the
      // kept rows can be read as they are.
      months_of(con, skus, {}, b);
    }
    b.finish(con);
    put_steps(con, built);
    // Clears the marks without a SKU as well, which stale_months passes over.
    con.exec("DELETE FROM tax_month_stale");
    return n;
  }, "tax_month");
}

std::vector<Step> TaxRates::steps(std::string_view sku) const {
  auto it = by_sku.find(std::string(sku));
  return it == by_sku.end() ? std::vector<Step>{} : it->second;
}

// Finds the first step that starts after the day and takes the one before it, so a step is in
// force from its own start day. With steps from 2026-01-05 and 2026-04-01, 2026-03-31 belongs to
// the first. The pointer refers into by_sku and is valid while those steps stay unchanged.
const Step* TaxRates::in_force(std::string_view sku, std::string_view day, bool before_first) const {
  auto it = by_sku.find(std::string(sku));
  if (it == by_sku.end() || it->second.empty()) return nullptr;
  const auto& s = it->second;
  auto up = std::upper_bound(s.begin(), s.end(), day,
                             [](std::string_view d, const Step& st) { return d < st.start; });
  if (up == s.begin()) return before_first ? &s.front() : nullptr;
  return &*(up - 1);
}

// A day before the SKU's first step gets the shop's default rate here, whereas rate_at below uses
// the first step and answers nothing for a SKU without steps.
double TaxRates::rate(std::string_view sku, std::string_view day) const {
  if (const Step* s = in_force(sku, day, false)) return s->rate;
  return default_rate(day);
}

std::optional<double> TaxRates::rate_at(std::string_view sku, std::string_view day) const {
  if (const Step* s = in_force(sku, day, true)) return s->rate;
  return std::nullopt;
}

double TaxRates::default_rate(std::string_view day) const {
  if (day.size() < 10 || shift_month(day, 0).empty()) return DEFAULT_RATE;
  const auto& bps = month_default(std::string(day.substr(0, 7)));
  // The list has at least the entry for the start of the month, so front() exists. The last
  // breakpoint on or before the day wins.
  double v = bps.front().value;
  for (const auto& bp : bps) {
    if (bp.day > day) break;
    v = bp.value;
  }
  return v;
}

// Computes the average rate of the shop over one month as a list of days on which it changes, and
// remembers it. Later changes to the steps or weights do not reach a month already computed.
const std::vector<TaxRates::Breakpoint>& TaxRates::month_default(const std::string& ym) const {
  if (auto it = defaults_.find(ym); it != defaults_.end()) return it->second;

  // The weights of the nearest earlier month inside the window that has any.
  const std::map<std::string, double>* found = nullptr;
  if (window) {
    for (int i = 1; i <= LOOKBACK; ++i) {
      const std::string m = shift_month(ym, -i);
      // The search stops at the first month outside the window, as no weights were collected
      // there.
      if (m.empty() || m < window->first || m > window->second) break;
      if (auto w = weights.find(m); w != weights.end() && !w->second.empty()) {
        found = &w->second;
        break;
      }
    }
  }
  std::vector<std::pair<const std::string*, double>> weighted;  // SKU with steps, weight
  if (found) {
    for (const auto& [sku, w] : *found)
      if (w > 0 && by_sku.count(sku)) weighted.emplace_back(&sku, w);
  } else {
    // Without sales to weigh by, every SKU with steps counts the same.
    for (const auto& [sku, s] : by_sku) weighted.emplace_back(&sku, 1.0);
  }

  const std::string first = ym + "-01", end = ym + "-31";
  double num = 0, den = 0;
  std::unordered_map<std::string_view, double> current;  // SKU -> rate counted
  std::vector<std::tuple<std::string_view, std::string_view, double, double>> events;  // day, SKU, rate, weight
  for (const auto& [sku, w] : weighted) {
    // SKUs that already have a step on the 1st form the opening average. One that starts later in
    // the month joins it on the day of its first step.
    if (const Step* s = in_force(*sku, first, false)) {
      num += w * s->rate;
      den += w;
      current[*sku] = s->rate;
    }
    for (const Step& st : by_sku.at(*sku))
      if (st.start > first && st.start <= end) events.emplace_back(st.start, *sku, st.rate, w);
  }
  // Sorting by day, SKU and rate puts the additions below in a fixed order, so the rounding of the
  // sums does not depend on how the events were collected.
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
  });
  std::vector<Breakpoint> bps{{first, den > 0 ? num / den : DEFAULT_RATE}};
  for (const auto& [day, sku, r, w] : events) {
    if (auto c = current.find(sku); c != current.end()) {
      // Only the difference is added, since the SKU's weight is already in `den`. With weights
      // 3000 at 0.08 and 1000 at 0.1 the average is 340 / 4000 = 0.085; when the first SKU moves
      // to 0.1, 60 is added and the average becomes 0.1.
      num += w * (r - c->second);
      c->second = r;
    } else {
      num += w * r;
      den += w;
      current.emplace(sku, r);
    }
    const double v = den > 0 ? num / den : DEFAULT_RATE;
    // Several changes on one day share a breakpoint that holds the value after the last of them.
    if (bps.back().day == day) bps.back().value = v;
    else bps.push_back({std::string(day), v});
  }
  return defaults_.emplace(ym, std::move(bps)).first->second;
}

}  // namespace profit::sales_tax

// ---- The shop-wide picture ----

namespace profit::sales_tax {

namespace {

bool recognised(double rate) { return taxrate::whole_pct(rate).has_value(); }

// The last day a step covers.
const std::string& end_of(const Step& s) { return s.last.empty() ? s.start : s.last; }

// A weak step between two steps of one and the same other rate, the earlier of them strong, such
// as a few lines at 8 % amid 10 %. It is kept out of the shop-wide history, so it cannot open an
// epoch of its rate.
bool is_stray(const std::vector<Step>& s, size_t i) {
  return !strong(s[i]) && i > 0 && i + 1 < s.size() && strong(s[i - 1]) && s[i - 1].rate == s[i + 1].rate &&
         s[i - 1].rate != s[i].rate;
}

}  // namespace

// Text that is not a day comes back unchanged instead of raising an error, unlike the function of
// the same name for comparison periods.
std::string add_days(std::string_view day, int n) {
  const auto d = core::parse_date(day.substr(0, std::min<size_t>(10, day.size())));
  if (!d) return std::string(day);
  return core::format_date(std::chrono::year_month_day(std::chrono::sys_days(*d) + std::chrono::days(n)));
}

std::string today_jp() { return core::to_biz_date(core::now_utc()); }

bool strong(const Step& s) {
  return recognised(s.rate) && s.lines >= CHANGE_MIN_LINES && s.days >= CHANGE_MIN_DAYS;
}

// A confirmed zero step starts on the day it was confirmed; its origin is the first day of zero
// tax, which is when the change really took place.
const std::string& change_day(const Step& s) { return s.origin.empty() ? s.start : s.origin; }

// Reads the steps of all SKUs in stages that build on each other: epochs and `returned` per rate,
// then the confident steps and moves per SKU, then the events. `lim` is computed from the member
// `today`, so `today` has to be declared before it in the class.
Shop::Shop(const TaxRates& r, std::string day) : rates(r), today(std::move(day)), lim(add_days(today, -CHANGE_WITHIN)) {
  std::vector<const std::string*> skus;
  for (const auto& kv : rates.by_sku) skus.push_back(&kv.first);
  // A fixed SKU order makes the order in which events form repeatable, and that order decides ties
  // between law-wide events.
  std::sort(skus.begin(), skus.end(), [](const std::string* a, const std::string* b) { return *a < *b; });

  // Shop-wide steps per rate, their epochs and their history.
  std::map<double, std::vector<const Step*>> wide;
  for (const std::string* sku : skus) {
    const auto& s = rates.by_sku.at(*sku);
    for (size_t i = 0; i < s.size(); ++i)
      if (recognised(s[i].rate) && !is_stray(s, i)) wide[s[i].rate].push_back(&s[i]);
  }
  for (auto& [rate, list] : wide) {
    std::stable_sort(list.begin(), list.end(), [](const Step* a, const Step* b) { return a->start < b->start; });
    std::string start = list.front()->start, seen_end = end_of(*list.front());
    int epochs = 1;
    for (size_t i = 1; i < list.size(); ++i) {
      // A rate begins a new epoch when it was not sold for more than EPOCH_GAP days. The start of
      // the latest epoch is what is kept, and a rate with more than one epoch counts as returned,
      // which makes it eligible.
      if (list[i]->start > add_days(seen_end, EPOCH_GAP)) {
        start = list[i]->start;
        ++epochs;
      }
      // The maximum is needed because a step that starts later may end earlier than one already
      // seen.
      seen_end = std::max(seen_end, end_of(*list[i]));
    }
    epoch[rate] = start;
    if (epochs > 1) returned.insert(rate);
    std::vector<std::pair<std::string, std::string>> by_end;  // end, start
    for (const Step* st : list) by_end.emplace_back(end_of(*st), st->start);
    std::sort(by_end.begin(), by_end.end());
    History& h = history_[rate];
    h.ends.resize(by_end.size());
    h.min_start.resize(by_end.size());
    // Filled from the back, so min_start[i] is the earliest start among step i and the ones ending
    // after it. sold_between can then answer with one binary search.
    for (size_t i = by_end.size(); i-- > 0;) {
      h.ends[i] = by_end[i].first;
      h.min_start[i] = i + 1 < by_end.size() ? std::min(by_end[i].second, h.min_start[i + 1]) : by_end[i].second;
    }
  }

  // Per SKU: confident steps, summary and changes. Events form in SKU order.
  std::vector<std::pair<double, double>> formed;
  for (const std::string* sku : skus) {
    const auto& s = rates.by_sku.at(*sku);
    Summary sum;
    for (size_t i = 0; i < s.size(); ++i) {
      if (!recognised(s[i].rate)) continue;
      sum.last_rate = s[i].rate;
      bool confident = strong(s[i]);
      // A weak step can still be believed if its rate is eligible, it is the SKU's first at that
      // rate in the current epoch, and no other recognised rate follows it. This lets a fresh
      // change show before many lines have come in.
      if (!confident && eligible(s[i].rate)) {
        auto ep = epoch.find(s[i].rate);
        const bool after_epoch = ep == epoch.end() || s[i].start >= ep->second;
        bool first_in_epoch = after_epoch;
        for (size_t j = 0; first_in_epoch && j < i; ++j)
          if (s[j].rate == s[i].rate && (ep == epoch.end() || s[j].start >= ep->second)) first_in_epoch = false;
        bool tail_ok = true;
        for (size_t j = i + 1; tail_ok && j < s.size(); ++j)
          if (s[j].rate != s[i].rate && recognised(s[j].rate)) tail_ok = false;
        confident = first_in_epoch && tail_ok;
      }
      if (confident) sum.conf.push_back(static_cast<int>(i));
    }
    // With nothing confident, a SKU that has one recognised rate throughout is taken at that rate.
    // Two or more rates leave `cur` unset.
    if (sum.conf.empty()) {
      std::set<double> seen;
      for (const Step& st : s)
        if (recognised(st.rate)) seen.insert(st.rate);
      if (seen.size() == 1)
        for (size_t i = 0; i < s.size(); ++i)
          if (recognised(s[i].rate)) sum.conf.push_back(static_cast<int>(i));
    }
    for (size_t k = 1; k < sum.conf.size(); ++k) {
      const Step& a = s[sum.conf[k - 1]];
      const Step& b = s[sum.conf[k]];
      if (a.rate == b.rate) continue;
      // The change is dated by the step right after the old confident one, even if that step was
      // too weak to count itself.
      const std::string& cd = change_day(s[sum.conf[k - 1] + 1]);
      away_from[a.rate].push_back({cd, b.rate});
      into[b.rate].push_back({cd, a.rate});
    }
    if (!sum.conf.empty()) {
      const double cur = s[sum.conf.back()].rate;
      sum.cur = cur;
      size_t k = sum.conf.size() - 1;
      while (k > 0 && s[sum.conf[k - 1]].rate == cur) --k;
      // The first confident step of the closing stretch at the current rate; earlier stretches at
      // the same rate, with another confident rate in between, are not part of it.
      const int run = sum.conf[k];
      int old = -1;
      // Looks back for the nearest recognised step at another rate, confident or not, so a thinly
      // sold SKU still has an old rate to move from.
      for (int i = run - 1; i >= 0 && old < 0; --i)
        if (recognised(s[i].rate) && s[i].rate != cur) old = i;
      if (old >= 0) {
        Move m;
        m.old = s[old].rate;
        m.new_rate = cur;
        m.since = change_day(s[old + 1]);
        // Sums the sales at the current rate since the old one ended, including weak steps but not
        // those at other rates.
        for (size_t i = old + 1; i < s.size(); ++i)
          if (s[i].rate == cur) {
            m.lines += s[i].lines;
            m.days += s[i].days;
          }
        const Step& f = s[run];
        m.first = f.start;
        m.ready = strong(f) ? (f.ready ? *f.ready : (!f.last.empty() ? f.last : f.start)) : f.start;
        const auto ep = epoch.find(cur);
        // A move well before the rate's current epoch belongs to an earlier period of that rate
        // and does not count towards the event. The grace days admit SKUs that changed slightly
        // early.
        if (ep == epoch.end() || m.since >= add_days(ep->second, -GRACE_DAYS)) {
          const std::pair<double, double> key{m.old, cur};
          // SKUs making the same move share an event, which keeps the earliest start and earliest
          // ready day among them and counts them in `n`.
          auto [it, fresh] = events.try_emplace(key);
          Event& e = it->second;
          if (fresh) {
            e.since = m.since;
            e.ready = m.ready;
            formed.push_back(key);
          } else {
            e.since = std::min(e.since, m.since);
            e.ready = std::min(e.ready, m.ready);
          }
          ++e.n;
        }
        sum.move = std::move(m);
      }
    }
    info.emplace(*sku, std::move(sum));
  }
  for (auto* lists : {&away_from, &into})
    for (auto& [rate, list] : *lists)
      std::stable_sort(list.begin(), list.end(), [](const Change& a, const Change& b) { return a.day < b.day; });

  // Law-wide events: a law-type change that every SKU still selling at the old rate has followed.
  auto shop_wide = [&](double old, double nw, const std::string& since) {
    const std::string cut = add_days(since, GRACE_DAYS);
    if (today < cut) return false;
    bool any = false;
    for (const std::string* sku : skus) {
      const Summary& sm = info.at(*sku);
      const bool follows = sm.cur && *sm.cur == nw;
      for (const Step& st : rates.by_sku.at(*sku)) {
        if (end_of(st) < cut) continue;
        any = true;
        if (!follows && st.rate == old) return false;
      }
    }
    return any;
  };
  for (auto& [key, e] : events) {
    e.law_type = eligible(key.second);
    e.recent = e.ready >= lim;
    e.law_wide = e.law_type && shop_wide(key.first, key.second, e.since);
  }
  // One law-wide winner per old rate: most SKUs, then the earlier start, then the first formed.
  std::map<double, std::pair<double, double>> winner;
  for (size_t i = 0; i < formed.size(); ++i) {
    const Event& e = events.at(formed[i]);
    if (!e.law_wide) continue;
    auto w = winner.find(formed[i].first);
    if (w == winner.end()) {
      winner.emplace(formed[i].first, formed[i]);
      continue;
    }
    const Event& best = events.at(w->second);
    if (e.n > best.n || (e.n == best.n && e.since < best.since)) w->second = formed[i];
  }
  // The losers lose their flag, so a lookup by old rate finds a single law-wide event.
  for (auto& [key, e] : events)
    if (e.law_wide && winner.at(key.first) != key) e.law_wide = false;
}

bool Shop::eligible(double rate) const {
  return std::find(LOW_RATES.begin(), LOW_RATES.end(), rate) != LOW_RATES.end() || returned.count(rate) > 0;
}

// Tells whether any step at the rate overlaps the days from `lo` up to but excluding `hi`. With
// steps 1 to 10 March and 15 April to 20 May, asking for 1 to 10 April lands on the second, whose
// start is not before the 10th, so the answer is no.
bool Shop::sold_between(double rate, std::string_view lo, std::string_view hi) const {
  auto it = history_.find(rate);
  if (it == history_.end()) return false;
  const auto& h = it->second;
  auto pos = std::lower_bound(h.ends.begin(), h.ends.end(), lo, [](const std::string& e, std::string_view d) {
    return std::string_view(e) < d;
  });
  if (pos == h.ends.end()) return false;
  return std::string_view(h.min_start[pos - h.ends.begin()]) < hi;
}

std::optional<Change> Shop::first_away(double rate, std::string_view frm) const {
  auto it = away_from.find(rate);
  if (it == away_from.end()) return std::nullopt;
  for (const Change& c : it->second)
    if (c.day >= frm) return c;
  return std::nullopt;
}

std::optional<Change> Shop::last_into(double rate, std::string_view upto) const {
  auto it = into.find(rate);
  if (it == into.end()) return std::nullopt;
  std::optional<Change> out;
  for (const Change& c : it->second)
    if (c.day <= upto) out = c;
  return out;
}

const std::vector<Step>& Shop::steps_of(const std::string& sku) const {
  // A static empty list gives unknown SKUs something to refer to after the function returns.
  static const std::vector<Step> none;
  auto it = rates.by_sku.find(sku);
  return it == rates.by_sku.end() ? none : it->second;
}

}  // namespace profit::sales_tax

// ---- Open tax-rate changes ----

namespace profit::sales_tax {

namespace {

using ojson = nlohmann::ordered_json;

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// The law-wide event away from `old`, if any (at most one per old rate).
const std::pair<const std::pair<double, double>, Event>* law_wide_from(const Shop& shop, double old) {
  for (const auto& kv : shop.events)
    if (kv.first.first == old && kv.second.law_wide) return &kv;
  return nullptr;
}

const Event* event_of(const Shop& shop, double old, double nw) {
  auto it = shop.events.find({old, nw});
  return it == shop.events.end() ? nullptr : &it->second;
}


std::string month_day(const std::string& day) {
  const auto d = core::parse_date(day);
  if (!d) return day;
  return fmt::format("{}/{}", static_cast<unsigned>(d->month()), static_cast<unsigned>(d->day()));
}

}  // namespace

// Decides for each SKU whether its costs were entered under another rate than the one it should
// have now. SKUs without a summary, without a target rate or with costs already at the target get
// no entry.
std::map<std::int64_t, PlanEntry> plan(SQLite::Database& con, const Shop& shop,
                                       const std::map<std::string, std::int64_t>& ids) {
  std::vector<std::int64_t> sku_ids;
  for (const auto& [sku, id] : ids)
    if (shop.info.count(sku)) sku_ids.push_back(id);
  const auto costs = tax_reentry::entries(con, sku_ids);
  std::map<std::int64_t, PlanEntry> out;
  for (const auto& [sku, id] : ids) {
    auto in = shop.info.find(sku);
    if (in == shop.info.end()) continue;
    const Summary& sum = in->second;
    auto ce = costs.find(id);
    const tax_reentry::CostEntry entry = ce == costs.end() ? tax_reentry::CostEntry{} : ce->second;
    const std::optional<double> b = tax_reentry::cost_basis(shop.rates, sku, entry, &shop);
    const std::optional<double> state = sum.cur ? sum.cur : sum.last_rate;
    const auto* law = state ? law_wide_from(shop, *state) : nullptr;
    // A law-wide event sets the target even for a SKU that has not sold at the new rate yet;
    // otherwise the SKU's own confident rate counts.
    const std::optional<double> target = law ? std::optional<double>(law->first.second) : sum.cur;
    if (!target || (b && *b == *target)) continue;

    PlanEntry p;
    p.new_rate = *target;
    p.basis = b;
    if (law) {
      const Event& ev = law->second;
      p.old = *state;
      p.since = ev.since;
      p.ev_since = ev.since;
      p.new_ok = ev.recent;
      // Costs known to be at the state the event leaves are marked for entering again. An unknown
      // basis gives the ambiguous reason, unmarked.
      if (!b || *b == *state) {
        p.check = b.has_value();
        if (!b) p.reason = AMBIGUOUS;
      } else {
        // The costs date from a third rate, neither the state nor the target, so that one is shown
        // as the old rate, with a reason and no mark.
        p.old = *b;
        p.reason = fmt::format("原価は {} のときに入れたものです", taxrate::pct(*b));
      }
      out.emplace(id, std::move(p));
      continue;
    }
    const std::vector<Step>& steps = shop.steps_of(sku);
    const Move* mv = sum.move && sum.move->new_rate == *sum.cur ? &*sum.move : nullptr;
    // Without a fitting move the last confident step supplies the day. It exists, because reaching
    // this point without a law-wide event means `cur` is set, and that requires a confident step.
    p.since = mv ? mv->since : steps[sum.conf.back()].start;
    if (mv) {
      p.lines = mv->lines;
      p.days = mv->days;
    }
    p.new_ok = true;
    if (!b) {
      const Event* ev = mv ? event_of(shop, mv->old, *sum.cur) : nullptr;
      // With neither a known basis nor a shared event there is nothing to say what the costs
      // should change from, so the SKU is left out.
      if (!ev) continue;
      p.old = mv->old;
      p.ev_since = ev->since;
      p.reason = AMBIGUOUS;
    } else {
      const Event* ev = event_of(shop, *b, *sum.cur);
      p.old = *b;
      if (ev) p.ev_since = ev->since;
      // A mark is set when the change matches an event of law type; a change seen just on this SKU
      // gets an explanation instead and is left to the seller.
      p.check = ev && ev->law_type;
      if (!p.check) {
        if (entry.done && entry.done->first == *b)
          p.reason = fmt::format("この商品の注文は {} です。{} に入れ直した原価が合っていないかもしれません（戻すならチェックしてください）",
                                 taxrate::pct(*sum.cur), taxrate::pct(*b));
        else
          p.reason = "この商品だけ税率が変わっています（Amazon の税の設定の直しかもしれません。仕入れの税率が変わっていなければ、入れ直しは要りません）";
      }
    }
    out.emplace(id, std::move(p));
  }
  return out;
}

namespace {

int open_count(SQLite::Database& con) {
  SQLite::Statement q(con, "SELECT COUNT(*) FROM tax_change WHERE status = 'open'");
  q.executeStep();
  return q.getColumn(0).getInt();
}

struct Existing {
  std::int64_t id = 0, sku_id = 0;
  std::string seller_sku;
  double old = 0, new_rate = 0;
  std::string since, status, decided_at;
  std::int64_t lines = 0, days = 0;
};

}  // namespace

// Brings the open rows of tax_change in line with the current plan: inserts new changes, updates
// or reopens known ones, removes those that no longer hold, and answers how many are open. The
// shop picture is computed before the write block starts.
int refresh(SQLite::Database& con, const TaxRates& rates, std::optional<std::string> today) {
  const Shop shop(rates, today.value_or(today_jp()));
  return store::atomic(con, [&] {
    std::vector<Existing> open;
    {
      SQLite::Statement q(con, "SELECT t.id, t.sku_id, s.seller_sku, t.old_rate, t.new_rate, t.since, t.lines, "
                               "t.days FROM tax_change t JOIN sku s ON s.sku_id = t.sku_id WHERE t.status = 'open'");
      while (q.executeStep()) {
        Existing e;
        e.id = q.getColumn(0).getInt64();
        e.sku_id = q.getColumn(1).getInt64();
        e.seller_sku = q.getColumn(2).getString();
        e.old = q.getColumn(3).getDouble();
        e.new_rate = q.getColumn(4).getDouble();
        e.since = q.getColumn(5).getString();
        e.lines = q.getColumn(6).getInt64();
        e.days = q.getColumn(7).getInt64();
        open.push_back(std::move(e));
      }
    }
    std::map<std::string, std::string> decided;  // seller SKU -> latest decision instant
    {
      SQLite::Statement q(con, "SELECT s.seller_sku, MAX(t.decided_at) FROM tax_change t JOIN sku s ON "
                               "s.sku_id = t.sku_id WHERE t.status IN ('done', 'skip') AND t.decided_at IS NOT NULL "
                               "GROUP BY s.seller_sku");
      while (q.executeStep()) decided[q.getColumn(0).getString()] = q.getColumn(1).getString();
    }

    // Candidates: only SKUs where something can change have their costs read.
    std::set<std::string> cand;
    // SKUs with an open row are looked at again in any case, since the row may have to be updated
    // or removed.
    for (const Existing& e : open) cand.insert(e.seller_sku);
    for (const auto& [sku, sum] : shop.info) {
      const auto& steps = shop.steps_of(sku);
      if (sum.move && sum.move->ready >= shop.lim) cand.insert(sku);
      if (sum.cur && !sum.conf.empty()) {
        const std::string& first = steps[sum.conf.front()].start;
        // Covers a SKU whose confident sales began after the event: it made no move of its own,
        // yet its costs may still be based on the old rate.
        for (const auto& [key, ev] : shop.events)
          if (key.second == *sum.cur && first >= ev.since && first >= shop.lim) cand.insert(sku);
      }
      const auto state = sum.cur ? sum.cur : sum.last_rate;
      if (state && law_wide_from(shop, *state)) cand.insert(sku);
      if (auto d = decided.find(sku); d != decided.end() && !sum.conf.empty()) {
        const std::string day = core::to_biz_date(d->second).value_or(d->second.substr(0, 10));
        // The latest confident step began after the seller's last decision, so that decision may
        // no longer fit.
        if (steps[sum.conf.back()].start > day) cand.insert(sku);
      }
    }
    if (cand.empty()) return open_count(con);

    std::map<std::string, std::int64_t> ids;
    const std::vector<std::string> list(cand.begin(), cand.end());
    for (size_t at = 0; at < list.size(); at += CHUNK) {
      const size_t n = std::min<size_t>(CHUNK, list.size() - at);
      // SKUs outside the groups or without a cost row are not planned, and an open row they may
      // have is then deleted at the end.
      SQLite::Statement q(con, fmt::format("SELECT s.sku_id, s.seller_sku FROM sku s WHERE s.seller_sku IN ({}) AND "
                                           "{} AND EXISTS (SELECT 1 FROM cost_profile c WHERE c.sku_id = s.sku_id)",
                                           placeholders(n), costs::SKU_IN_GROUPS));
      for (size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i + 1), list[at + i]);
      while (q.executeStep()) ids.emplace(q.getColumn(1).getString(), q.getColumn(0).getInt64());
    }
    const auto planned = plan(con, shop, ids);

    const std::string now = core::iso_utc();
    SQLite::Statement find(con, "SELECT id, status, since, lines, days, COALESCE(decided_at, '') FROM tax_change "
                                "WHERE sku_id = ? AND old_rate = ? AND new_rate = ?");
    SQLite::Statement ins(con, "INSERT INTO tax_change (sku_id, old_rate, new_rate, since, lines, days, status, "
                               "detected_at) VALUES (?, ?, ?, ?, ?, ?, 'open', ?)");
    SQLite::Statement upd(con, "UPDATE tax_change SET since = ?, lines = ?, days = ? WHERE id = ?");
    SQLite::Statement reopen(con, "UPDATE tax_change SET status = 'open', how = NULL, decided_at = NULL, since = ?, "
                                  "lines = ?, days = ?, detected_at = ? WHERE id = ?");
    auto run = [](SQLite::Statement& st) {
      st.exec();
      st.reset();
      st.clearBindings();
    };
    for (const auto& [id, p] : planned) {
      find.bind(1, id);
      find.bind(2, p.old);
      find.bind(3, p.new_rate);
      std::optional<Existing> row;
      if (find.executeStep()) {
        Existing e;
        e.id = find.getColumn(0).getInt64();
        e.status = find.getColumn(1).getString();
        e.since = find.getColumn(2).getString();
        e.lines = find.getColumn(3).getInt64();
        e.days = find.getColumn(4).getInt64();
        e.decided_at = find.getColumn(5).getString();
        row = std::move(e);
      }
      find.reset();
      find.clearBindings();
      if (!row) {
        // An old change is not announced for the first time, though a row that exists already is
        // still kept up to date below.
        if (!p.new_ok) continue;
        ins.bind(1, id);
        ins.bind(2, p.old);
        ins.bind(3, p.new_rate);
        ins.bind(4, p.since);
        ins.bind(5, p.lines);
        ins.bind(6, p.days);
        ins.bind(7, now);
        run(ins);
        continue;
      }
      bool again = false;
      if (row->status == "open") {
        // Rows that would not change are not written.
        if (row->since != p.since || row->lines != p.lines || row->days != p.days) {
          upd.bind(1, p.since);
          upd.bind(2, p.lines);
          upd.bind(3, p.days);
          upd.bind(4, row->id);
          run(upd);
        }
        continue;
      }
      // A change marked done comes back when the costs are again based on the old rate. A skipped
      // one comes back when its event began after the day of that decision.
      if (row->status == "done") again = p.basis && *p.basis == p.old;
      else if (row->status == "skip")
        again = p.ev_since && core::to_biz_date(row->decided_at).value_or(row->decided_at.substr(0, 10)) < *p.ev_since;
      if (!again) continue;
      reopen.bind(1, p.since);
      reopen.bind(2, p.lines);
      reopen.bind(3, p.days);
      reopen.bind(4, now);
      reopen.bind(5, row->id);
      run(reopen);
    }
    SQLite::Statement del(con, "DELETE FROM tax_change WHERE id = ?");
    // `open` was read before the inserts, so rows added just now are not touched. An open row
    // stays if the plan still holds the same SKU with the same two rates; done and skipped rows
    // are not in the list.
    for (const Existing& e : open) {
      auto p = planned.find(e.sku_id);
      if (p != planned.end() && p->second.old == e.old && p->second.new_rate == e.new_rate) continue;
      del.bind(1, e.id);
      run(del);
    }
    return open_count(con);
  }, "tax_change");
}

// Runs refresh so that a failure becomes a warning text instead of an exception; no text means it
// worked. The caller can go on with its own work either way.
std::optional<std::string> refresh_safe(SQLite::Database& con, const TaxRates& rates,
                                        const std::function<void(const std::string&)>& log) {
  std::string text;
  try {
    refresh(con, rates);
    return std::nullopt;
  } catch (const std::exception& e) {
    text = fmt::format("税率の変化を確かめられませんでした（{}: {}）", core::kind_of(e), e.what());
  } catch (...) {
    text = "税率の変化を確かめられませんでした（RuntimeError: 不明なエラー）";
  }
  try {
    if (log) log("  [警告] " + text);
  } catch (...) {
    // A failing logger must not turn the warning into a failure.
  }
  return text;
}

std::optional<nlohmann::ordered_json> notice_row(SQLite::Database& con) {
  SQLite::Statement q(con, fmt::format("SELECT t.sku_id, t.old_rate, t.new_rate, t.since FROM tax_change t "
                                       "JOIN sku s ON s.sku_id = t.sku_id WHERE t.status = 'open' AND {}",
                                       costs::SKU_IN_GROUPS));
  std::set<std::int64_t> skus;
  std::set<std::pair<double, double>> pairs;
  std::string since;
  while (q.executeStep()) {
    skus.insert(q.getColumn(0).getInt64());
    pairs.emplace(q.getColumn(1).getDouble(), q.getColumn(2).getDouble());
    const std::string s = q.getColumn(3).getString();
    // The earliest day among the open changes is the one shown, again by comparing day texts.
    if (since.empty() || s < since) since = s;
  }
  if (skus.empty()) return std::nullopt;
  std::string shown, sig;
  // The set is sorted and free of duplicates, so the same open changes give the same text and
  // signature whatever order the rows come in.
  for (const auto& [o, n] : pairs) {
    if (!shown.empty()) {
      shown += "・";
      sig += ",";
    }
    shown += taxrate::pct(o) + "→" + taxrate::pct(n);
    sig += store::number_text(o) + ">" + store::number_text(n);  // "0.1", never "0.10"
  }
  ojson row;
  row["kind"] = "tax";
  row["text"] = fmt::format("税率が変わった注文が入りました（{}商品）", skus.size());
  row["title"] = fmt::format("{} の注文が {} から入っています。押すと 設定＞商品マスタ の原価の入れ直しを開きます"
                             "（仕入れの税率も変わっていれば、原価の入れ直しが要ります）",
                             shown, month_day(since));
  row["go"] = "taxcost";
  // The signature is made of the earliest day and the rate pairs. One more SKU with a known pair
  // and a later day leaves it unchanged, while a new pair or an earlier day alters it.
  row["sig"] = "tax:" + since + ":" + sig;
  return row;
}

}  // namespace profit::sales_tax
