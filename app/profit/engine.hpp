// The daily metric engine: one product group's facts and dated assumptions of one business day in,
// that day's metrics and the record of how they came about out. Pure: it reads no database, no file
// and no clock, and never changes its inputs, so the same inputs always give the same figures.
// Sales are tax-inclusive; Amazon's referral fee and the fee rules are tax-exclusive; Amazon's FBA
// fee and hand-entered costs tax-inclusive; advertising cost tax-exclusive.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/ingest/fees.hpp"

namespace profit::engine {

inline constexpr std::string_view ENGINE_VERSION = "1.1";
inline constexpr int AD_TAX_PCT = 10;  // fixed, not a setting
inline constexpr double AD_TAX_RATE = 0.1;
inline constexpr double FEE_TAX_RATE = 0.1;

inline constexpr std::array<std::string_view, 28> METRIC_IDS{
    "units_sold",     "orders",        "ad_orders",      "organic_orders", "gross_sales",
    "gross_sales_ex", "gross_profit",  "profit",         "profit_net",     "ad_sales",
    "ad_sales_ex",    "ad_cost",       "cost_point",     "cost_deal",      "cost_coupon",
    "cost_subscribe", "cost_periodic", "acos_ad",        "acos_total",     "ctr",
    "cpc",            "cvr_ad",        "cvr_total",      "cpa_ad",         "cpa_total",
    "profit_per_unit", "gross_margin", "profit_margin"};
// Emitted after METRIC_IDS by compute_day.
inline constexpr std::array<std::string_view, 4> EXTRA_METRIC_IDS{"sns_orders", "sns_rate",
                                                                  "impressions", "clicks"};
// The metrics that depend on unit costs.
inline constexpr std::array<std::string_view, 6> PROFIT_METRICS{
    "gross_profit", "profit", "profit_net", "gross_margin", "profit_margin", "profit_per_unit"};

// a / b; absent when either is absent, b is 0, or the quotient is not finite (a tiny divisor).
std::optional<double> div(std::optional<double> a, std::optional<double> b);
// Advertising cost with its tax; an absent cost stays absent.
std::optional<double> ad_incl(std::optional<double> cost, double rate = AD_TAX_RATE);
// A tax-exclusive referral fee with its tax, not rounded.
double fee_incl(double fee_ex);

struct FeeTier {
  double rate = 0;
  std::optional<double> lt;  // exclusive upper bound of the price; absent on the last tier
};

// A tiered referral-fee rule (a `referral_fee_rule` row).
struct FeeRule {
  std::vector<FeeTier> tiers;
  std::string base = "discounted_price";  // or "list_price"
  std::string rounding = "round0";        // "round0": whole yen, ties to even; else unrounded

  // Reads the stored tiers text. Raises core::UserError naming `rule_name` when the text is not a
  // non-empty list of tiers with a numeric "rate" (and a numeric "lt" where given).
  static FeeRule from_json(std::string_view text, std::string base = "discounted_price",
                           std::string rounding = "round0", std::string_view rule_name = {});
  // The tax-exclusive fee of one item; 0 when no tier covers the compared price.
  double fee(double list_price, double discounted) const;
};

// One SKU's assumptions on one day; money tax-inclusive, per sold item.
struct SkuAssumption {
  std::string seller_sku;
  std::int64_t pack_qty = 1;
  double list_price = 0;  // carried, not used by the arithmetic
  double discount_rate = 0;
  double cogs = 0;
  double shipping = 0;  // hand-entered FBA fee
  double inbound_shipping = 0;
  double storage = 0;
  double outsourcing = 0;
  std::optional<FeeRule> fee_rule;
  bool has_cost = true;
  std::optional<double> shipping_mfn;  // freight per self-shipped order line; absent: not entered

  // Per-item operating cost at the day's unit price, unrounded. `fee`: Amazon's tax-exclusive
  // referral fee (else the rule's); `ship`: Amazon's FBA fee (else `shipping`), added only when
  // `fba`.
  double operating_cost(double unit_price, bool fba = true, std::optional<double> fee = std::nullopt,
                        std::optional<double> ship = std::nullopt) const;
};

// A sale-day adjustment: a share of revenue, a flat amount per day and per unit.
struct PromoAdjust {
  double pct_of_revenue = 0;
  double flat_per_day = 0;
  double flat_per_unit = 0;
  double amount(double revenue, double units) const;
};

struct Sale {
  std::int64_t quantity = 0;
  double revenue = 0;  // tax-inclusive, all units
};
struct SelfShip {
  std::int64_t quantity = 0;
  std::int64_t lines = 0;
  double paid = 0;  // shipping paid by buyers
};
struct SnsPair {
  std::int64_t quantity = 0;      // subscription quantity
  std::int64_t undetermined = 0;  // lines whose subscription flag is not known yet
};
using FeeHit = ingest::fees::FeeHit;
using Assumptions = std::unordered_map<std::string, SkuAssumption>;

// One product group on one day. Maps are keyed by seller SKU; `sales` is walked in key order.
struct DayInput {
  std::string biz_date;
  std::int64_t product_id = 0;
  std::map<std::string, Sale> sales;
  std::map<std::string, SelfShip> self_ship;
  std::map<std::string, FeeHit> fees;
  const Assumptions* assumptions = nullptr;  // the day's assumptions; absent: none
  double ad_cost = 0;                        // tax-exclusive
  double ad_sales = 0;                       // tax-inclusive
  double ad_sales_ex = 0;
  double ad_orders = 0;
  double impressions = 0;
  double clicks = 0;
  double cost_point = 0;
  double cost_deal = 0;
  double cost_coupon = 0;
  double cost_subscribe = 0;
  double cost_periodic = 0;
  std::optional<PromoAdjust> promo;
  double ad_tax_rate = AD_TAX_RATE;
  std::map<std::string, double> tax_rates;
  double tax_rate_default = 0;
  std::map<std::string, SnsPair> sns;
};

// Metric id -> value in the order of METRIC_IDS then EXTRA_METRIC_IDS; absent = no value.
struct Metrics {
  std::vector<std::pair<std::string_view, std::optional<double>>> items;
  std::optional<double> value(std::string_view id) const;
};

// How one sold SKU with a cost was costed. Whole-yen fields are for display only.
struct SkuDetail {
  std::int64_t qty = 0;
  double revenue = 0;
  double unit_price = 0;  // to 2 decimals
  double op_cost = 0;     // per item when Amazon ships
  std::optional<std::string> fee_src;  // "api" or "api_late" when a fee hit exists
  std::optional<std::string> fee_on;   // the later day of an "api_late" hit
  std::optional<double> fee;           // tax-inclusive referral fee of the hit
  std::optional<double> fee_ex;
  std::optional<double> fba_fee;
  std::optional<std::int64_t> self_qty;  // the rest only when part of the quantity was self-shipped
  std::optional<std::int64_t> self_lines;
  std::optional<double> self_paid;
  std::optional<double> op_cost_self;
  std::optional<double> self_freight;  // when freight is entered
};

struct Basis {
  std::vector<std::pair<std::string, SkuDetail>> skus;  // in the order of the sales
  double promo_adjust = 0;
  std::vector<std::string> missing_self_shipping;
  std::vector<std::string> missing_cost;

  // The stored record: "skus", "promo_adjust", "engine", then the two lists when not empty.
  nlohmann::ordered_json to_json() const;
  // to_json() as text with non-ASCII characters as they are.
  std::string text() const;
};

struct DayResult {
  Metrics metrics;
  Basis basis;
};

DayResult compute_day(const DayInput& in);

}  // namespace profit::engine
