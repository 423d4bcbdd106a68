// The daily-metric reconciliation: the computed daily metrics against the figures carried over
// from the workbook edition (`daily_metric` rows of source "excel_import") over a range, every
// difference classified by its likely cause and recorded in `verify_run` and `verify_diff`. The
// measure is not that nothing differs but that every difference is explained.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
}

namespace profit::compare {

// Money metrics and count metrics match when they differ by less than 1.
inline constexpr std::array<std::string_view, 8> MONEY_METRICS{
    "profit", "ad_cost", "ad_sales", "cost_deal", "cost_point", "cost_coupon", "gross_sales", "gross_profit"};
inline constexpr std::array<std::string_view, 6> COUNT_METRICS{"clicks",     "orders",      "ad_orders",
                                                               "units_sold", "impressions", "organic_orders"};
// Not compared: the workbook kept advertised sales without tax under `ad_sales`, which is compared
// with the computed `ad_sales_ex` instead.
inline constexpr std::array<std::string_view, 2> SKIPPED{"ad_sales_ex", "gross_sales_ex"};

// The cause labels in the order they are tried.
inline constexpr std::array<std::string_view, 9> CAUSES{
    "excel_missing",  "cost_not_registered", "app_missing", "source_qty_diff", "excel_partial_import",
    "sku_swapped",    "sale_adjust",         "unit_price_basis", "unexplained"};

// Both absent: equal; one absent: different; money and count metrics: |a - b| < 1; any other
// metric: |a - b| <= max(|a|, |b|) * 0.000001.
bool close_enough(std::string_view metric, std::optional<double> a, std::optional<double> b);

// An SKU the seller replaced by another; differences of the groups of either are explained by it.
struct SwapPair {
  std::string old_sku, new_sku;
};
// "OLD:NEW"; core::UserError for any other form.
SwapPair parse_swap(std::string_view text);

struct ReportRow {
  std::string day, group, metric;
  std::optional<double> excel, app, diff;
  std::string cause, detail;
};

struct VerifyResult {
  std::int64_t run_id = 0;
  std::int64_t total = 0, match = 0, unexplained = 0;
  // Nothing unexplained, and workbook figures to compare with (or nothing computed either): a range
  // without workbook rows explains every computed figure as "excel_missing" and proves nothing.
  bool passed = false;
  bool no_workbook = false;  // the range holds no workbook figure: nothing was compared
  std::vector<std::pair<std::string, std::int64_t>> by_cause;  // most frequent first
  std::vector<ReportRow> rows;                                  // in key order
};

// Compares [dfrom, dto] (both checked as real dates: core::UserError) and records the run. A
// failure leaves the run row without its finish and passes on.
VerifyResult verify(SQLite::Database& con, std::string_view dfrom, std::string_view dto,
                    const std::vector<SwapPair>& swaps = {});

// The report's last line for a range without workbook figures.
inline constexpr std::string_view NOTHING_TO_COMPARE =
    "  この期間には Excel版の数字が無いので、比べるものがありません（合格・未達は決められません）";

// The printed report, one line each.
std::vector<std::string> report_lines(const VerifyResult& r, std::string_view dfrom, std::string_view dto);

// Writes "verify_{dfrom}_{dto}.csv" (UTF-8 with byte-order mark, eight heads) into `dir` and
// answers its path.
std::filesystem::path write_csv(const std::filesystem::path& dir, std::string_view dfrom, std::string_view dto,
                                const std::vector<ReportRow>& rows);

}  // namespace profit::compare
