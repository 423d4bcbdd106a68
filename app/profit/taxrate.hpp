// Which consumption-tax rate an amount of sales carries, decided from the amounts alone (the
// tax-exclusive principal and its tax, or a tax-inclusive total and its tax), never from dates.
// Amazon rounds a line item's tax half up once per line item; split rows of one line item are
// merged back before they are judged. Pure: no database, no clock, no state between calls.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace profit::taxrate {

// The recognised rates, compared by equality everywhere; take them from here, never compute k/100.
inline constexpr std::array<double, 5> RATES{0.0, 0.01, 0.05, 0.08, 0.1};
// The whole percent of each rate of RATES, at the same position.
inline constexpr std::array<int, 5> PCT{0, 1, 5, 8, 10};
inline constexpr double YEN_TOL = 1.0;      // yen of a row's tax against a rate
inline constexpr double RATIO_TOL = 0.002;  // of tax / principal against a rate
inline constexpr std::array<double, 4> OLD_RATES{0.0, 0.05, 0.08, 0.1};
inline constexpr double NEW = 0.01;  // needs exact evidence

// The tax share of the tax-inclusive amount, k / (100 + k), with its rate.
struct Share {
  double share;
  double rate;
};
// The shares ascending (0, 1/101, 5/105, 8/108, 10/110).
const std::array<Share, 5>& SHARES();
// The smallest gap between neighbouring shares (1/101).
double MIN_SHARE_GAP();

// The whole percent of a rate of RATES; absent for any other value.
std::optional<int> whole_pct(double rate);
// "8%" for 0.08; a rate outside RATES to two places without trailing zeros ("8.5%").
std::string pct(double rate);

// The fitting rates in RATES order, signs ignored (compared in whole percents).
std::vector<double> candidates(double principal, double tax, double tolerance = YEN_TOL);
// The rate of `rates` nearest to `ratio` when within `tolerance` of it.
std::optional<double> snap_ratio(double ratio, double tolerance = RATIO_TOL,
                                 std::span<const double> rates = RATES);
// The candidates whose half-up rounded tax of the tax-inclusive amount differs from |tax| by less
// than half a yen.
std::vector<double> _line_exact(std::span<const double> cands, double principal, double tax);
// The candidate nearest to |tax| / |principal|; a tie goes to the earlier rate. Absent when none.
std::optional<double> _nearest(std::span<const double> cands, double principal, double tax);

// One amount to classify. The fields carry the names of the accounting transaction columns; other
// callers fill them from their own columns.
struct Row {
  double m_principal = 0;      // tax-exclusive, negative for refunds
  double m_principal_tax = 0;
  std::string sku;
  std::string order_id;
  std::string txn_type;  // refunds are "返金"
  std::string posted_at;
  std::string biz_date;
};
inline constexpr std::string_view REFUND = "返金";

using LineKey = std::tuple<std::string, std::string, std::string, std::string>;
// (order id, SKU, type, posted_at or else biz_date); absent without an order id.
std::optional<LineKey> _line_key(const Row& row, std::string Row::*sku = &Row::sku);

struct Decision {
  std::optional<double> rate;   // absent: undecided
  std::string_view how;         // "exact", "line", "sku", "old", "guess", "ratio"; empty when undecided
  std::vector<double> candidates;
};

// One decision per row, in input order; the batch's evidence is gathered first, so the order of the
// rows never changes a result. Linear in the number of rows.
std::vector<Decision> classify_rows(std::span<const Row> rows, double Row::*principal = &Row::m_principal,
                                    double Row::*tax = &Row::m_principal_tax,
                                    std::string Row::*sku = &Row::sku);

// The rate of a sum of `lines` line items with tax-inclusive `total` and `tax`; `hint` (the SKU's
// rate of the month before) is tried first for large amounts. Absent when nothing fits.
std::optional<double> classify_sum(double total, double tax, double lines = 1,
                                   std::optional<double> hint = std::nullopt);

}  // namespace profit::taxrate
