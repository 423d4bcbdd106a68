#include "app/profit/sales_tax.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

#include "app/profit/taxrate.hpp"

namespace profit::sales_tax {

namespace {

// "YYYY-MM" moved by `n` months; empty when `ym` cannot be read.
std::string shift_month(std::string_view ym, int n) {
  int y = 0, m = 0;
  if (ym.size() < 7 || ym[4] != '-') return {};
  if (std::from_chars(ym.data(), ym.data() + 4, y).ec != std::errc{} ||
      std::from_chars(ym.data() + 5, ym.data() + 7, m).ec != std::errc{} || m < 1 || m > 12)
    return {};
  int idx = y * 12 + (m - 1) + n;
  if (idx < 0) return {};
  return fmt::format("{:04}-{:02}", idx / 12, idx % 12 + 1);
}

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
  double spread = 0;
};

// The month steps of one SKU, its mixed months marked for reading line by line.
struct SkuBuild {
  std::vector<Step> steps;
  bool mixed = false;
};

// Adds one month to the SKU's steps; answers false when the month is mixed (set aside).
bool add_month(SkuBuild& b, bool& chained, const MonthRow& m) {
  const bool uniform = m.spread <= SPREAD && m.zero_lines == 0;
  std::optional<double> hint;
  if (chained && !b.steps.empty()) hint = b.steps.back().rate;
  std::optional<double> r;
  if (uniform) r = taxrate::classify_sum(m.price, m.tax, static_cast<double>(m.lines), hint);
  if (!r) {
    b.mixed = true;
    chained = false;
    return false;
  }
  if (hint && *r == *hint) {
    Step& s = b.steps.back();
    s.lines += m.lines;
    s.days += m.days;
    s.last = m.last;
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
      if (c.size() > 1) c = taxrate::_line_exact(c, l.price - l.tax, l.tax);
      if (c.size() != 1) continue;
      ++rated;
      sum_price += l.price;
      sum_ex += l.price / (1 + c[0]);
      if (!common) common = c[0];
      else if (*common != c[0]) blended = true;
    }
    if (rated > 0) {
      const double rate = blended ? sum_price / sum_ex - 1 : *common;
      out.push_back(Step{day, rate, rated, 1, day, std::nullopt, {}});
    } else if (zero > 0) {
      out.push_back(Step{day, 0.0, zero, 1, day, std::nullopt, {}});
    }
  }
}

}  // namespace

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
      taxed_lines = 0;
      taxed_days.clear();
      continue;
    }
    if (!run.empty()) {
      taxed_lines += s.lines;
      taxed_days.insert(s.start);
      if (taxed_lines >= ZERO_MIN_LINES && static_cast<int>(taxed_days.size()) >= ZERO_MIN_DAYS) close();
    }
    out.push_back(s);
  }
  close();
  std::stable_sort(out.begin(), out.end(), [](const Step& a, const Step& b) { return a.start < b.start; });
  return out;
}

std::vector<Step> merge_steps(const std::vector<Step>& steps) {
  std::vector<Step> out;
  for (const Step& s : steps) {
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
    if (before >= 2 && reached(p.lines, p.days)) p.ready = s.start;
    else if (s.ready) p.ready = s.ready;
    else if (reached(p.lines, p.days)) p.ready = p.last;
  }
  return out;
}

TaxRates load(SQLite::Database& con, std::optional<std::string> dfrom, std::optional<std::string> dto) {
  TaxRates out;
  if (dfrom && dto) {
    const std::string first = shift_month(*dfrom, -LOOKBACK), last = shift_month(*dto, -1);
    if (!first.empty() && !last.empty()) out.window.emplace(first, last);
  }
  auto in_window = [&](const std::string& ym) {
    return out.window && ym >= out.window->first && ym <= out.window->second;
  };

  // Every SKU-month of the taxed lines, in one pass over the order-line index.
  SQLite::Statement q(con, months_query());
  std::map<std::string, SkuBuild> builds;
  std::map<std::string, std::vector<std::string>> mixed_months;  // month -> SKUs
  std::string cur_sku;
  SkuBuild* cur = nullptr;
  bool chained = false;
  MonthRow m;
  double low = 0, high = 0;
  auto end_month = [&] {
    if (!cur || m.lines == 0) return;
    m.spread = high - low;
    if (in_window(m.ym)) out.weights[m.ym][cur_sku] = m.price;
    if (!add_month(*cur, chained, m)) mixed_months[m.ym].push_back(cur_sku);
    m = MonthRow{};
  };
  while (q.executeStep()) {
    std::string sku = q.getColumn(0).getString();
    std::string day = q.getColumn(1).getString();
    const std::string_view ym = std::string_view(day).substr(0, 7);
    if (!cur || sku != cur_sku) {
      end_month();
      cur_sku = std::move(sku);
      cur = &builds[cur_sku];
      chained = false;
    } else if (ym != m.ym) {
      end_month();
    }
    const double day_low = q.getColumn(6).getDouble(), day_high = q.getColumn(7).getDouble();
    if (m.lines == 0) {
      m.ym = std::string(ym);
      m.first = day;
      low = day_low;
      high = day_high;
    }
    m.lines += q.getColumn(2).getInt64();
    m.days += 1;
    m.last = day;
    m.price += q.getColumn(3).getDouble();
    m.tax += q.getColumn(4).getDouble();
    m.zero_lines += q.getColumn(5).getInt64();
    low = std::min(low, day_low);
    high = std::max(high, day_high);
  }
  end_month();

  // Mixed months line by line: one query per month and batch of SKUs.
  std::map<std::string, std::vector<Step>> day_steps;
  for (const auto& [ym, skus] : mixed_months) {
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
      lines.bind(b++, ym + "-31");
      std::string sku;
      std::vector<Line> of_sku;
      auto flush = [&] {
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
      flush();
    }
  }

  for (auto& [sku, b] : builds) {
    std::vector<Step> steps = std::move(b.steps);
    if (b.mixed) {
      if (auto d = day_steps.find(sku); d != day_steps.end())
        steps.insert(steps.end(), d->second.begin(), d->second.end());
      std::stable_sort(steps.begin(), steps.end(),
                       [](const Step& x, const Step& y) { return x.start < y.start; });
      steps = merge_steps(confirm_zero(steps));
    }
    if (!steps.empty()) out.by_sku.emplace(sku, std::move(steps));
  }
  return out;
}

std::vector<Step> TaxRates::steps(std::string_view sku) const {
  auto it = by_sku.find(std::string(sku));
  return it == by_sku.end() ? std::vector<Step>{} : it->second;
}

const Step* TaxRates::in_force(std::string_view sku, std::string_view day, bool before_first) const {
  auto it = by_sku.find(std::string(sku));
  if (it == by_sku.end() || it->second.empty()) return nullptr;
  const auto& s = it->second;
  auto up = std::upper_bound(s.begin(), s.end(), day,
                             [](std::string_view d, const Step& st) { return d < st.start; });
  if (up == s.begin()) return before_first ? &s.front() : nullptr;
  return &*(up - 1);
}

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
  double v = bps.front().value;
  for (const auto& bp : bps) {
    if (bp.day > day) break;
    v = bp.value;
  }
  return v;
}

const std::vector<TaxRates::Breakpoint>& TaxRates::month_default(const std::string& ym) const {
  if (auto it = defaults_.find(ym); it != defaults_.end()) return it->second;

  // The weights of the nearest earlier month inside the window that has any.
  const std::map<std::string, double>* found = nullptr;
  if (window) {
    for (int i = 1; i <= LOOKBACK; ++i) {
      const std::string m = shift_month(ym, -i);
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
    for (const auto& [sku, s] : by_sku) weighted.emplace_back(&sku, 1.0);
  }

  const std::string first = ym + "-01", end = ym + "-31";
  double num = 0, den = 0;
  std::unordered_map<std::string_view, double> current;  // SKU -> rate counted
  std::vector<std::tuple<std::string_view, std::string_view, double, double>> events;  // day, SKU, rate, weight
  for (const auto& [sku, w] : weighted) {
    if (const Step* s = in_force(*sku, first, false)) {
      num += w * s->rate;
      den += w;
      current[*sku] = s->rate;
    }
    for (const Step& st : by_sku.at(*sku))
      if (st.start > first && st.start <= end) events.emplace_back(st.start, *sku, st.rate, w);
  }
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
  });
  std::vector<Breakpoint> bps{{first, den > 0 ? num / den : DEFAULT_RATE}};
  for (const auto& [day, sku, r, w] : events) {
    if (auto c = current.find(sku); c != current.end()) {
      num += w * (r - c->second);
      c->second = r;
    } else {
      num += w * r;
      den += w;
      current.emplace(sku, r);
    }
    const double v = den > 0 ? num / den : DEFAULT_RATE;
    if (bps.back().day == day) bps.back().value = v;
    else bps.push_back({std::string(day), v});
  }
  return defaults_.emplace(ym, std::move(bps)).first->second;
}

}  // namespace profit::sales_tax
