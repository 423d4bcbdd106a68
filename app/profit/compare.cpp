/*
 * Compares the workbook's daily figures with the app's own, both kept in daily_metric and told
 * apart by their source. verify opens a verify_run row, loads both sides, walks the union of their
 * keys and gives each mismatch a cause from a Context read beforehand. The mismatches are then
 * stored in verify_diff and the totals written back to the run row. report_lines and write_csv
 * only format that result and do not touch the database. A run passes when no mismatch is left
 * unexplained, with a special rule for a range without workbook figures.
 */
#include "app/profit/compare.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/core/timez.hpp"
#include "app/core/whole_file.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"

namespace profit::compare {

namespace {

constexpr std::size_t CHUNK = 4000;  // verify_diff rows per write block

// For these metrics a missing app value is put down to an unregistered cost instead of being
// reported as app_missing.
constexpr std::array<std::string_view, 5> COST_METRICS{"gross_profit", "profit", "gross_margin", "profit_margin",
                                                       "profit_per_unit"};

template <class List>
bool in(const List& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

void check_day(std::string_view day) {
  if (!core::parse_date(day))
    throw core::UserError(fmt::format("日付は YYYY-MM-DD の形の実在する日付で指定してください: {}", day));
}

std::string num(std::optional<double> v) { return v ? store::number_text(*v) : std::string(); }

using Key = std::tuple<std::string, std::int64_t, std::string>;  // day, group, metric
using DayGroup = std::pair<std::string, std::int64_t>;

// What the causes are judged from, read once per range.
struct Context {
  std::unordered_map<std::string, std::int64_t> sku_group;
  // Has an entry only where the workbook gives an orders figure; the second number is 0 when no
  // order line was found.
  std::map<DayGroup, std::pair<double, double>> qty;  // workbook orders, order-line quantity
  std::set<DayGroup> partial;                          // workbook organic orders below 0
  std::set<DayGroup> sale_days;
  // Days of sale periods without a product, which apply to all groups.
  std::set<std::string> all_group_sale_days;
  std::map<std::int64_t, std::string> names;
};

// The checks run in order and the first that fits wins, so their order is the ranking of causes.
// Both values are known to be present once the first two checks are passed.
std::string cause_of(const Context& ctx, const std::vector<SwapPair>& swaps, const Key& k,
                     std::optional<double> excel, std::optional<double> app, std::string& detail) {
  const auto& [day, pid, metric] = k;
  detail.clear();
  if (!excel) {
    detail = "Excelに値が無い";
    return "excel_missing";
  }
  if (!app) {
    if (in(COST_METRICS, metric)) {
      detail = "原価が未登録のため計算していない";
      return "cost_not_registered";
    }
    detail = "アプリ側に値が無い";
    return "app_missing";
  }
  const DayGroup dg{day, pid};
  // The quantities are per day and group, so a difference here explains every metric of that day
  // and group, not just orders. With whole counts, 10 against 10 passes and 10 against 11 is a
  // difference.
  if (auto q = ctx.qty.find(dg); q != ctx.qty.end() && std::fabs(q->second.first - q->second.second) > 0.5) {
    detail = fmt::format("数量が違う Excel={} 実績={}", store::number_text(q->second.first),
                         store::number_text(q->second.second));
    return "source_qty_diff";
  }
  if (ctx.partial.count(dg)) {
    detail = "Excelの自然売上件数が負（取り込み途中）";
    return "excel_partial_import";
  }
  for (const auto& s : swaps) {
    // A swap counts if either SKU belongs to this group, whatever the day. An SKU absent from the
    // sku table belongs to no group.
    auto group = [&, &pid = pid](const std::string& sku) {
      auto it = ctx.sku_group.find(sku);
      return it != ctx.sku_group.end() && it->second == pid;
    };
    if (group(s.old_sku) || group(s.new_sku)) {
      detail = fmt::format("SKU差し替え {}→{}", s.old_sku, s.new_sku);
      return "sku_swapped";
    }
  }
  // Only these two metrics are excused by a sale: a gross_margin difference on a sale day falls
  // through to unexplained.
  if ((metric == "gross_profit" || metric == "profit") &&
      (ctx.sale_days.count(dg) || ctx.all_group_sale_days.count(day))) {
    detail = "セール期間。調整額の定義差の可能性";
    return "sale_adjust";
  }
  if (metric == "gross_sales") {
    detail = "Excelは固定単価×数量、アプリは実売単価";
    return "unit_price_basis";
  }
  // The detail stays empty here, and a single such row makes the run fail.
  return "unexplained";
}

Context make_context(SQLite::Database& con, std::string_view dfrom, std::string_view dto,
                     const std::map<Key, double>& excel) {
  Context ctx;
  {
    SQLite::Statement st(con, "SELECT seller_sku, product_id FROM sku");
    while (st.executeStep()) ctx.sku_group[st.getColumn(0).getString()] = st.getColumn(1).getInt64();
  }
  std::map<DayGroup, double> lines;
  {
    // COALESCE keeps lines without a status, which a plain <> would drop as NULL. The join leaves
    // out lines whose SKU has no group, and TOTAL gives 0.0 where SUM would give NULL.
    SQLite::Statement st(con,
                         "SELECT o.biz_date, s.product_id, TOTAL(o.quantity) FROM order_line o "
                         "JOIN sku s ON s.seller_sku = o.seller_sku "
                         "WHERE o.biz_date BETWEEN ? AND ? AND COALESCE(o.order_status, '') <> 'Cancelled' "
                         "GROUP BY o.biz_date, s.product_id");
    st.bind(1, std::string(dfrom));
    st.bind(2, std::string(dto));
    while (st.executeStep())
      lines[{st.getColumn(0).getString(), st.getColumn(1).getInt64()}] = st.getColumn(2).getDouble();
  }
  for (const auto& [k, v] : excel) {
    const auto& [day, pid, metric] = k;
    if (metric == "orders") {
      auto it = lines.find({day, pid});
      ctx.qty[{day, pid}] = {v, it == lines.end() ? 0.0 : it->second};
    } else if (metric == "organic_orders" && v < 0) {
      ctx.partial.insert({day, pid});
    }
  }
  {
    SQLite::Statement st(con, "SELECT product_id, start_date, end_date FROM sale_period");
    while (st.executeStep()) {
      const std::string a = st.getColumn(1).getString(), b = st.getColumn(2).getString();
      // Periods with an unreadable or reversed date are skipped instead of stopping the run. The
      // comparison works on text because YYYY-MM-DD sorts in date order.
      if (!core::parse_date(a) || !core::parse_date(b) || b < a) continue;
      for (const auto& d : core::days_between(a, b)) {
        if (d < dfrom || d > dto) continue;
        if (st.getColumn(0).isNull()) ctx.all_group_sale_days.insert(d);
        else ctx.sale_days.insert({d, st.getColumn(0).getInt64()});
      }
    }
  }
  {
    SQLite::Statement st(con, "SELECT product_id, display_name, legacy_sheet_name FROM product");
    while (st.executeStep()) {
      // The sheet name comes first, then the display name. If both are empty the entry stays empty
      // and verify shows the product id.
      std::string name = st.getColumn(2).isNull() ? std::string() : st.getColumn(2).getString();
      if (name.empty() && !st.getColumn(1).isNull()) name = st.getColumn(1).getString();
      ctx.names[st.getColumn(0).getInt64()] = name;
    }
  }
  return ctx;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b becomes "a""b".
std::string csv_field(const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Two missing values agree, one missing value does not. Money and counts may differ by less than
// 1: 100 and 100.99 agree, 100 and 101 do not. Other metrics get a millionth of the larger size,
// so 0.25 against 0.2500001 agrees and 0.25 against 0.250001 does not; the <= lets two zeros
// agree.
bool close_enough(std::string_view metric, std::optional<double> a, std::optional<double> b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (in(MONEY_METRICS, metric) || in(COUNT_METRICS, metric)) return std::fabs(*a - *b) < 1.0;
  return std::fabs(*a - *b) <= std::max(std::fabs(*a), std::fabs(*b)) * 0.000001;
}

// Needs exactly one colon with text on both sides: "A:B" is taken, while ":B", "A:" and "A:B:C"
// are refused. Blanks are not trimmed and become part of the SKU.
SwapPair parse_swap(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size() ||
      text.find(':', colon + 1) != std::string_view::npos)
    throw core::UserError(fmt::format("--swap は 旧SKU:新SKU の形で指定してください: {}", text));
  return SwapPair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

VerifyResult verify(SQLite::Database& con, std::string_view dfrom, std::string_view dto,
                    const std::vector<SwapPair>& swaps) {
  check_day(dfrom);
  check_day(dto);
  VerifyResult r;
  {
    // Inserted first because each verify_diff row carries its run id. The finishing time and
    // totals are filled in at the end.
    SQLite::Statement st(con, "INSERT INTO verify_run (started_at, level) VALUES (?, 'day')");
    st.bind(1, core::iso_utc());
    st.exec();
    r.run_id = con.getLastInsertRowid();
  }
  std::map<Key, double> excel, app;
  std::set<Key> keys;
  {
    SQLite::Statement st(con,
                         "SELECT biz_date, product_id, metric_id, source, value FROM daily_metric "
                         "WHERE biz_date BETWEEN ? AND ?");
    st.bind(1, std::string(dfrom));
    st.bind(2, std::string(dto));
    while (st.executeStep()) {
      // A stored NULL is treated like a row that is not there.
      if (st.getColumn(4).isNull()) continue;
      Key k{st.getColumn(0).getString(), st.getColumn(1).getInt64(), st.getColumn(2).getString()};
      auto& side = st.getColumn(3).getString() == "excel_import" ? excel : app;
      side[k] = st.getColumn(4).getDouble();
      // Skipped metrics are still held in the side maps, where make_context and the lookups can
      // read them; they just get no comparison of their own. The key is moved last, after its
      // other uses.
      if (!in(SKIPPED, std::get<2>(k))) keys.insert(std::move(k));
    }
  }
  const Context ctx = make_context(con, dfrom, dto, excel);
  // Without workbook figures each app figure that differs is excel_missing and none is
  // unexplained, so the count alone would let the run pass. Here it can pass only if the app has
  // no figures either.
  r.passed = excel.empty() ? app.empty() : true;
  r.no_workbook = excel.empty();
  auto value = [](const std::map<Key, double>& side, const Key& k) -> std::optional<double> {
    auto it = side.find(k);
    if (it == side.end()) return std::nullopt;
    return it->second;
  };

  std::map<std::string, std::int64_t> counts;
  SQLite::Statement ins(con,
                        "INSERT INTO verify_diff (run_id, biz_date, product_id, metric_id, excel_value, app_value, "
                        "diff, cause) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  // Runs parallel to r.rows, because a ReportRow carries the group's name while verify_diff needs
  // its id. Both must be appended together.
  std::vector<std::int64_t> row_groups;
  for (const Key& k : keys) {
    const auto& [day, pid, metric] = k;
    const std::optional<double> e = value(excel, k);
    // The workbook's ad_sales is set against the app's ad_sales_ex, and the result is filed under
    // ad_sales.
    const std::optional<double> a = metric == "ad_sales" ? value(app, Key{day, pid, "ad_sales_ex"}) : value(app, k);
    ++r.total;
    if (close_enough(metric, a, e)) {
      ++r.match;
      continue;
    }
    ReportRow row;
    row.day = day;
    auto name = ctx.names.find(pid);
    row.group = name != ctx.names.end() && !name->second.empty() ? name->second : std::to_string(pid);
    row.metric = metric;
    row.excel = e;
    row.app = a;
    // App minus workbook: 120 in the app against 100 in the workbook gives 20. With one side
    // missing it stays empty.
    if (a && e) row.diff = *a - *e;
    row.cause = cause_of(ctx, swaps, k, e, a, row.detail);
    ++counts[row.cause];
    if (row.cause == "unexplained") ++r.unexplained;
    r.rows.push_back(std::move(row));
    row_groups.push_back(pid);
  }
  // Written after the walk: the rows with their groups, in blocks.
  for (std::size_t i = 0; i < r.rows.size(); i += CHUNK) {
    store::atomic(con, [&] {
      for (std::size_t j = i; j < std::min(r.rows.size(), i + CHUNK); ++j) {
        const ReportRow& row = r.rows[j];
        ins.bind(1, r.run_id);
        ins.bind(2, row.day);
        ins.bind(3, row_groups[j]);
        ins.bind(4, row.metric);
        // The empty bind writes NULL. It is needed because reset keeps earlier bindings, and the
        // previous row's number would otherwise be stored again.
        if (row.excel) ins.bind(5, *row.excel);
        else ins.bind(5);
        if (row.app) ins.bind(6, *row.app);
        else ins.bind(6);
        if (row.diff) ins.bind(7, *row.diff);
        else ins.bind(7);
        ins.bind(8, row.cause);
        ins.exec();
        ins.reset();
      }
    }, "verify_diff");
  }
  // Only causes listed in CAUSES reach the breakdown, so a new cause returned by cause_of must be
  // added there as well.
  for (auto cause : CAUSES)
    if (auto it = counts.find(std::string(cause)); it != counts.end()) r.by_cause.emplace_back(it->first, it->second);
  r.passed = r.passed && r.unexplained == 0;
  // Largest count first; being stable, the sort leaves equal counts in the order of CAUSES.
  std::stable_sort(r.by_cause.begin(), r.by_cause.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  {
    SQLite::Statement st(con,
                         "UPDATE verify_run SET finished_at = ?, compared = ?, matched = ?, mismatched = ?, "
                         "unexplained = ? WHERE run_id = ?");
    st.bind(1, core::iso_utc());
    st.bind(2, r.total);
    st.bind(3, r.match);
    st.bind(4, r.total - r.match);
    st.bind(5, r.unexplained);
    st.bind(6, r.run_id);
    st.exec();
  }
  return r;
}

std::vector<std::string> report_lines(const VerifyResult& r, std::string_view dfrom, std::string_view dto) {
  std::vector<std::string> out;
  out.push_back(fmt::format("=== 突合 {} 〜 {} ===", dfrom, dto));
  // Without workbook figures nothing was compared: no count of matches, no verdict (a count of 0
  // unexplained proves nothing either way).
  if (r.no_workbook) {
    out.push_back(fmt::format("  アプリの指標 {}件（Excel版の数字 0件）", core::with_commas(r.total)));
    out.emplace_back(NOTHING_TO_COMPARE);
    return out;
  }
  std::string head = fmt::format("  比較 {} / 一致 {}", core::with_commas(r.total), core::with_commas(r.match));
  // No share is shown for a total of 0, which would divide by zero; 45 matches of 60 show as
  // 75.0%.
  if (r.total > 0)
    head += fmt::format("（{:.1f}%）", static_cast<double>(r.match) * 100.0 / static_cast<double>(r.total));
  out.push_back(head);
  out.push_back("  不一致の内訳:");
  for (const auto& [cause, n] : r.by_cause)
    out.push_back(fmt::format("    {:<24}{:>6}{}", cause, core::with_commas(n), cause == "unexplained" ? " ★" : ""));
  out.push_back("");
  out.push_back(fmt::format("  合格条件: unexplained = 0  →  現在 {}件 {}", core::with_commas(r.unexplained),
                            r.passed ? "【合格】" : "【未達】"));
  return out;
}

std::filesystem::path write_csv(const std::filesystem::path& dir, std::string_view dfrom, std::string_view dto,
                                const std::vector<ReportRow>& rows) {
  // The days become part of the file name, so they are checked before the path is built.
  check_day(dfrom);
  check_day(dto);
  const auto path = dir / core::u8path(fmt::format("verify_{}_{}.csv", dfrom, dto));
  // Starts with the UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of
  // the Japanese text.
  std::string text = "\xEF\xBB\xBF日付,商品,指標,Excel,アプリ,差,原因,詳細\r\n";
  for (const auto& row : rows) {
    text += fmt::format("{},{},{},{},{},{},{},{}\r\n", csv_field(row.day), csv_field(row.group), csv_field(row.metric),
                        num(row.excel), num(row.app), num(row.diff), csv_field(row.cause), csv_field(row.detail));
  }
  // Written whole and renamed into place: a link left at the name is replaced, never followed.
  try {
    core::write_whole_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  } catch (const std::exception&) {
    // Any write failure reaches the caller as one OsError that names the path.
    throw core::OsError(fmt::format("突合の明細を書けません: {}", core::path_text(path)));
  }
  return path;
}

}  // namespace profit::compare
