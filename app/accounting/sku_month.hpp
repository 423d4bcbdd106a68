// The SKU monthly sales table: one accounting month by seller SKU with units, cost of goods, sales,
// gross profit and margin, and in the month view every cost that can be attached to a SKU (deal and
// coupon fees allocated over the deal's ASINs, sponsored-product advertising, estimated inbound and
// storage) with the resulting profit; what belongs to no SKU is listed below the table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/accounting/accounting.hpp"

namespace SQLite {
class Database;
}

namespace accounting {

// Column groups of the transaction rows used per SKU.
inline constexpr std::array<ingest::Money, 1> SKU_FEE_COLS{ingest::M_FEE};
inline constexpr std::array<ingest::Money, 1> SKU_FBA_COLS{ingest::M_FBA_FEE};
inline constexpr std::array<ingest::Money, 3> SKU_PROMO_COLS{ingest::M_POINTS, ingest::M_PROMO, ingest::M_PROMO_TAX};
inline constexpr std::array<ingest::Money, 5> SKU_INCOME_COLS{ingest::M_SHIPPING, ingest::M_SHIPPING_TAX,
                                                              ingest::M_GIFTWRAP, ingest::M_GIFTWRAP_TAX,
                                                              ingest::M_OTHER};
inline constexpr std::array<ingest::Money, 4> SHIP_CHARGED_COLS = ingest::SHIP_CHARGED;

// Columns the page marks: allocated and estimated.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> SKU_KINDS{{
    {"deal", "按分"},
    {"other_cost", "見積り"},
}};
inline constexpr std::array<std::string_view, 13> SKU_TOTAL_COLS{
    "qty", "sales", "sales_ex", "cost_total", "gross", "fee", "deal", "fba", "promo", "ad", "income", "other_cost",
    "profit"};
inline constexpr std::array<std::string_view, 4> SKU_BASE_TOTAL_COLS{"qty", "sales", "cost_total", "gross"};
inline constexpr std::array<std::string_view, 5> SKU_RATE_COLS{"margin", "cost_rate", "promo_rate", "pack_rate",
                                                               "profit_rate"};

// One SKU of the table; amounts carry the transaction signs (costs negative) except `ad` and
// `other_cost`, which are positive costs.
struct SkuRow {
  std::string sku, name;
  std::int64_t qty = 0;
  std::optional<double> cost, cost_total;
  double sales = 0, sales_ex = 0;  // with and without tax
  std::optional<double> gross, margin, cost_rate;
  bool no_cost = false;
  std::optional<std::string> asin, image_url;
  bool with_profit = false;  // the fields below are filled
  double fee = 0, fba = 0, promo = 0, income = 0, deal = 0, ad = 0, other_cost = 0;
  std::optional<double> promo_rate, pack_rate, profit, profit_rate;

  // A column of SKU_TOTAL_COLS or SKU_RATE_COLS by name; absent when empty or unknown.
  std::optional<double> field(std::string_view col) const;
};

using SkuAmounts = std::map<std::string, double, std::less<>>;
using SkuNames = std::map<std::string, std::string, std::less<>>;
using PerUnitFn = std::function<double(std::string_view)>;

// The table sorted by descending qty, then SKU. Profit fields only when ads, fees or the per-unit
// function is given.
std::vector<SkuRow> sku_month(const Txns& rows, const CostSource& costs, const SkuNames* names = nullptr,
                              const SkuAmounts* ads = nullptr, const SkuAmounts* deal = nullptr,
                              const PerUnitFn* other_cost = nullptr);

// Sponsored-product advertising of the month by SKU with its tax, summed by the database.
SkuAmounts ads_by_sku(SQLite::Database& con, std::string_view ym);
// The month's advertising without SKU, with tax; 0 when none.
double ads_unallocated(SQLite::Database& con, std::string_view ym);

struct DealSplit {
  SkuAmounts by_sku;       // negative, like the fee
  double unallocated = 0;  // negative
};
// The month's deal and coupon fee rows (no SKU, the deal's UUID as order number) planned with the
// intake's allocation over every stored fee and window, then spread over the deal's ASINs and
// their SKUs by the month's sales (equally when those are 0).
DealSplit deal_fee_by_sku(SQLite::Database& con, const Txns& rows);

struct SkuMeta {
  std::string name;
  std::optional<std::string> asin, image_url;
};
using SkuMetaMap = std::map<std::string, SkuMeta, std::less<>>;
// Name, ASIN and image of every SKU of `sku`, in one query.
SkuMetaMap sku_meta(SQLite::Database& con);
SkuNames meta_names(const SkuMetaMap& meta);
std::vector<SkuRow> attach_sku_meta(std::vector<SkuRow> rows, const SkuMetaMap& meta);

struct SkuExtras {
  double unsplit_deal = 0, ads_unallocated = 0, outsourcing = 0, est_inbound = 0, est_storage = 0;
};
// The month table with profit, valued with `book`; names from sku_meta unless passed.
std::pair<std::vector<SkuRow>, SkuExtras> sku_month_at(SQLite::Database& con, std::string_view ym, const Txns& rows,
                                                       const CostBook& book, const SkuNames* names = nullptr);
std::pair<std::vector<SkuRow>, SkuExtras> sku_month_at(SQLite::Database& con, std::string_view ym, const Txns& rows,
                                                       const SkuNames* names = nullptr);

struct SkuTotals {
  std::map<std::string, double, std::less<>> sums;
  std::map<std::string, std::optional<double>, std::less<>> rates;
};
// (promo_rate, pack_rate) of the amounts over `sales`; both absent when sales are 0.
std::pair<std::optional<double>, std::optional<double>> cost_rates(double fee, double deal, double promo, double ad,
                                                                   double income, double fba, double other_cost,
                                                                   double sales);
// The five rates from the summed amounts (the cost rates and profit rate only with a profit sum).
std::map<std::string, std::optional<double>, std::less<>> total_rates(const std::map<std::string, double, std::less<>>& sums);
SkuTotals sku_totals(const std::vector<SkuRow>& rows, const std::vector<std::string_view>& cols = {
                                                          SKU_TOTAL_COLS.begin(), SKU_TOTAL_COLS.end()});

using OrderIds = std::set<std::string, std::less<>>;
// Order and refund rows with a SKU whose shipping offsets are not split and that carry shipping or
// gift wrap charged: the sum of those four columns outside self-shipped orders; 0 below half a yen.
double ship_unsplit(const Txns& rows, const OrderIds& self_shipped);
// The orders of those rows that the order report marks as self-shipped, 400 per query.
OrderIds self_ship_orders(SQLite::Database& con, const Txns& rows);

struct Unallocated {
  std::string label;
  double amount = 0;
  std::string why;
};
struct Estimate {
  std::string label;
  double est = 0, actual = 0;
};
struct SkuView {
  std::string ym;
  std::optional<std::string> source;
  bool frozen = false;
  std::optional<std::string> note;
  std::vector<SkuRow> items;
  std::vector<std::string> no_cost;
  SkuTotals totals;
  double ship_unsplit = 0;
  std::vector<Unallocated> unallocated;
  std::optional<double> unallocated_total;  // with a ledger only
  std::vector<Estimate> estimates;
  double outsourcing = 0;
};
// The month view; a frozen month answers without building a cost book. UserError on a malformed
// month.
SkuView sku_view(SQLite::Database& con, std::string_view ym);
nlohmann::ordered_json to_json(const SkuRow& row);
nlohmann::ordered_json to_json(const SkuView& view);

}  // namespace accounting
