/*
 * Turns one product group's day into metrics plus a record of how they arose. compute_day walks
 * the sales SKU by SKU, takes fees from a hit or else from the SKU's FeeRule, rounds the per-item
 * cost once and adds it to the day's totals, while each costed SKU leaves a SkuDetail in the
 * Basis. The profit figures come after the walk, because a single SKU without a cost withholds
 * them for the whole day. Absent values travel as empty optionals through div and the metric list,
 * so "unknown" is not confused with zero.
 */
#include "app/profit/engine.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "app/core/errors.hpp"
#include "app/core/money.hpp"

namespace profit::engine {

namespace {

using nlohmann::ordered_json;

double yen(double v) { return core::round_half_even(v); }

// Whole yen as a JSON integer (display values of the basis).
ordered_json whole(double v) {
  // Casting a non-finite or out-of-range double to an integer is undefined, so such values stay
  // doubles. The 9e15 limit also lies just below 2^53, up to which a double holds every whole
  // number exactly.
  const double r = yen(v);
  if (!std::isfinite(r) || std::fabs(r) > 9e15) return r;
  return static_cast<std::int64_t>(r);
}

// Builds the error without throwing it, so from_json can write `throw` at each check. The message
// tells the user that calculation stopped because a fee taken as 0 yen would overstate profit.
core::UserError bad_rule(std::string_view name) {
  return core::UserError(fmt::format(
      "手数料ルール「{}」の料率表（tiers_json）を読めません。手数料を0円とみなすと利益が多く出てしまうため、"
      "計算を止めました。", name));
}

// A quoted number such as "0.1" is a JSON string and is refused, not converted.
std::optional<double> finite_number(const ordered_json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

std::optional<double> div(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b == 0) return std::nullopt;
  const double q = *a / *b;
  // Catches overflow such as 1e308 / 1e-308, and also a NaN that came in through either operand.
  if (!std::isfinite(q)) return std::nullopt;
  return q;
}

std::optional<double> ad_incl(std::optional<double> cost, double rate) {
  if (!cost) return std::nullopt;
  return *cost * (1 + rate);
}

double fee_incl(double fee_ex) { return fee_ex * (1 + FEE_TAX_RATE); }

FeeRule FeeRule::from_json(std::string_view text, std::string base, std::string rounding,
                           std::string_view rule_name) {
  // With exceptions off, malformed text yields a discarded value whose is_array() is false, so
  // syntax errors end in the same bad_rule as a wrong shape.
  const ordered_json tiers = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!tiers.is_array() || tiers.empty()) throw bad_rule(rule_name);
  FeeRule rule;
  rule.base = std::move(base);
  rule.rounding = std::move(rounding);
  for (const auto& t : tiers) {
    if (!t.is_object() || !t.contains("rate")) throw bad_rule(rule_name);
    FeeTier tier;
    const auto rate = finite_number(t["rate"]);
    // A rate of 0 is accepted as a real free tier; only a negative or unreadable one is refused.
    if (!rate || *rate < 0) throw bad_rule(rule_name);
    tier.rate = *rate;
    // A null "lt" means the same as a missing one: the tier has no upper bound.
    if (t.contains("lt") && !t["lt"].is_null()) {
      const auto lt = finite_number(t["lt"]);
      if (!lt) throw bad_rule(rule_name);
      tier.lt = lt;
    }
    // Tiers keep the order of the text. fee() takes the first one that covers the price, so bounds
    // must be listed in ascending order, with the unbounded tier last.
    rule.tiers.push_back(tier);
  }
  return rule;
}

double FeeRule::fee(double list_price, double discounted) const {
  // Any base other than "discounted_price" selects the list price; from_json does not check the
  // word.
  const double price = base == "discounted_price" ? discounted : list_price;
  for (const auto& t : tiers) {
    // The bound is exclusive: with tiers below 750 at 5.4 % and below 1,500 at 8.4 %, a price of
    // exactly 750 skips the first and costs 63.
    if (t.lt && !(*t.lt > price)) continue;
    const double f = price * t.rate;
    return rounding == "round0" ? yen(f) : f;
  }
  return 0;
}

double SkuAssumption::operating_cost(double unit_price, bool fba, std::optional<double> fee,
                                     std::optional<double> ship) const {
  // The discounted price is rounded to whole yen before a tier is chosen: 1,980 at 10 % off gives
  // 1,782, and at 10.4 % a fee of 185.328, rounded to 185.
  const double discounted = yen(unit_price * (1 - discount_rate));
  // A given fee wins over the rule, and with neither the fee is 0. The day's unit price is passed
  // as the rule's list price; the list_price field plays no part.
  const double fee_ex = fee ? *fee : fee_rule ? fee_rule->fee(unit_price, discounted) : 0.0;
  double cost = cogs + fee_incl(fee_ex);
  if (fba) cost += ship ? *ship : shipping;
  return cost + inbound_shipping + storage + outsourcing;
}

double PromoAdjust::amount(double revenue, double units) const {
  // Only the percentage part is rounded: 3,960 x 0.015 = 59.4 becomes 59, then 150 per day and 2 x
  // 10 per unit make 229.
  const double pct = pct_of_revenue != 0 ? yen(revenue * pct_of_revenue) : 0.0;
  return pct + flat_per_day + flat_per_unit * units;
}

// An unknown id and a metric without a value both come back empty, so a caller cannot tell them
// apart.
std::optional<double> Metrics::value(std::string_view id) const {
  for (const auto& [k, v] : items)
    if (k == id) return v;
  return std::nullopt;
}

ordered_json Basis::to_json() const {
  ordered_json out;
  // Starting from an explicit object makes a day without costed SKUs write {} and not null.
  ordered_json skus_json = ordered_json::object();
  for (const auto& [sku, d] : skus) {
    ordered_json j;
    j["qty"] = d.qty;
    j["revenue"] = d.revenue;
    j["unit_price"] = d.unit_price;
    j["op_cost"] = whole(d.op_cost);
    if (d.fee_src) j["fee_src"] = *d.fee_src;
    if (d.fee_on) j["fee_on"] = *d.fee_on;
    if (d.fee) j["fee"] = whole(*d.fee);
    if (d.fee_ex) j["fee_ex"] = whole(*d.fee_ex);
    if (d.fba_fee) j["fba_fee"] = whole(*d.fba_fee);
    // self_qty decides for the whole group, which compute_day fills together; self_freight stays
    // apart because freight may not have been entered.
    if (d.self_qty) {
      j["self_qty"] = *d.self_qty;
      j["self_lines"] = d.self_lines.value_or(0);
      j["self_paid"] = whole(d.self_paid.value_or(0));
      j["op_cost_self"] = whole(d.op_cost_self.value_or(0));
      if (d.self_freight) j["self_freight"] = whole(*d.self_freight);
    }
    skus_json[sku] = std::move(j);
  }
  out["skus"] = std::move(skus_json);
  out["promo_adjust"] = promo_adjust;
  out["engine"] = ENGINE_VERSION;
  if (!missing_self_shipping.empty()) out["missing_self_shipping"] = missing_self_shipping;
  if (!missing_cost.empty()) out["missing_cost"] = missing_cost;
  return out;
}

std::string Basis::text() const {
  // By default dump throws on invalid UTF-8, which an SKU could contain; the replace handler
  // writes a substitution character and keeps the record.
  return to_json().dump(-1, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
}

DayResult compute_day(const DayInput& in) {
  DayResult out;
  Basis& basis = out.basis;
  std::int64_t orders = 0;
  double units_sold = 0, gross_sales = 0, gross_sales_ex = 0, day_cost = 0;
  std::int64_t sns_qty = 0, sns_undetermined = 0;

  for (const auto& [sku, sale] : in.sales) {
    // Avoids dividing by zero below. The row's revenue is left out of the totals too.
    if (sale.quantity == 0) continue;
    const double qty = static_cast<double>(sale.quantity);
    const double unit_price = sale.revenue / qty;
    orders += sale.quantity;
    if (auto s = in.sns.find(sku); s != in.sns.end()) {
      sns_qty += s->second.quantity;
      sns_undetermined += s->second.undetermined;
    } else {
      sns_undetermined += 1;
    }
    const SkuAssumption* a = nullptr;
    if (in.assumptions) {
      if (auto it = in.assumptions->find(sku); it != in.assumptions->end()) a = &it->second;
    }
    // Packs multiply units_sold only: 2 sold of a 3-pack are 6 units but still 2 orders.
    units_sold += qty * static_cast<double>(a ? a->pack_qty : 1);
    gross_sales += sale.revenue;
    const auto rate = in.tax_rates.find(sku);
    gross_sales_ex += sale.revenue / (1 + (rate != in.tax_rates.end() ? rate->second : in.tax_rate_default));
    // This check follows the sales sums on purpose: an SKU without a cost still counts in orders,
    // units and gross sales.
    if (!a || !a->has_cost) {
      basis.missing_cost.push_back(sku);
      continue;
    }

    SkuDetail d;
    std::int64_t self_qty = 0, self_lines = 0;
    double self_paid = 0;
    if (auto s = in.self_ship.find(sku); s != in.self_ship.end()) {
      // The inner max keeps the upper bound from falling below 0, which std::clamp requires. A
      // sale quantity of -2 therefore gives self_qty 0 and fba_qty -2.
      self_qty = std::clamp<std::int64_t>(s->second.quantity, 0, std::max<std::int64_t>(sale.quantity, 0));
      self_lines = s->second.lines;
      self_paid = s->second.paid;
    }
    const std::int64_t fba_qty = sale.quantity - self_qty;

    // A hit may carry just one of the two fees; each falls back on its own inside operating_cost.
    std::optional<double> referral, fba_fee;
    if (auto f = in.fees.find(sku); f != in.fees.end()) {
      const FeeHit& hit = f->second;
      referral = hit.referral;
      fba_fee = hit.fba;
      d.fee_src = hit.late ? "api_late" : "api";
      if (hit.late) d.fee_on = hit.observed_on;
      if (referral) {
        d.fee = fee_incl(*referral);
        d.fee_ex = *referral;
      }
      if (fba_fee) d.fba_fee = *fba_fee;
    }
    // Rounded once per item, separately for the two ways of shipping; the fee with tax is not
    // rounded before (rounding twice shifts the cost by a yen).
    const double cost_fba = yen(a->operating_cost(unit_price, true, referral, fba_fee));
    const double cost_self = yen(a->operating_cost(unit_price, false, referral));
    double sku_cost = cost_fba * static_cast<double>(fba_qty) + cost_self * static_cast<double>(self_qty);
    if (self_qty > 0) {
      // Without entered freight the SKU is only listed, and the buyers' payments are not credited
      // either. With 700 per line, 3 lines and 300 paid, 1,800 is added.
      if (!a->shipping_mfn) {
        basis.missing_self_shipping.push_back(sku);
      } else {
        // Freight is paid per order line, not per item.
        sku_cost += *a->shipping_mfn * static_cast<double>(self_lines) - self_paid;
        d.self_freight = *a->shipping_mfn;
      }
      d.self_qty = self_qty;
      d.self_lines = self_lines;
      d.self_paid = self_paid;
      d.op_cost_self = cost_self;
    }
    d.qty = sale.quantity;
    d.revenue = sale.revenue;
    d.unit_price = core::round_half_even(unit_price, 2);
    d.op_cost = cost_fba;
    basis.skus.emplace_back(sku, std::move(d));
    day_cost += sku_cost;
  }

  const double orders_d = static_cast<double>(orders);
  // The per-unit part uses the sold quantity, not units multiplied by pack size. A flat daily
  // amount applies even on a day without sales.
  basis.promo_adjust = in.promo ? in.promo->amount(gross_sales, orders_d) : 0.0;
  // A day without sales has nothing missing, so it counts as costed and its advertising shows as a
  // loss.
  const bool costed = basis.missing_cost.empty();
  std::optional<double> gross_profit, profit, profit_net;
  if (costed) {
    gross_profit = gross_sales - day_cost - basis.promo_adjust;
    profit = *gross_profit - *ad_incl(in.ad_cost, in.ad_tax_rate) - in.cost_point - in.cost_deal -
             in.cost_coupon - in.cost_subscribe;
    profit_net = *profit - in.cost_periodic;
  }
  std::optional<double> sns_orders;
  // One undetermined line leaves the subscription count unknown; a partial count would look like a
  // complete one.
  if (sns_undetermined == 0) sns_orders = static_cast<double>(sns_qty);

  auto& m = out.metrics.items;
  // The entries must stay in the order of METRIC_IDS, then EXTRA_METRIC_IDS. Ratios on advertising
  // use its cost before tax, while profit has already taken the tax off.
  m = {
      {"units_sold", units_sold},
      {"orders", orders_d},
      {"ad_orders", in.ad_orders},
      // Advertising may claim more orders than the day had: a count of orders is never below 0.
      {"organic_orders", std::max(0.0, orders_d - in.ad_orders)},
      {"gross_sales", gross_sales},
      {"gross_sales_ex", gross_sales_ex},
      {"gross_profit", gross_profit},
      {"profit", profit},
      {"profit_net", profit_net},
      {"ad_sales", in.ad_sales},
      {"ad_sales_ex", in.ad_sales_ex},
      {"ad_cost", in.ad_cost},
      {"cost_point", in.cost_point},
      {"cost_deal", in.cost_deal},
      {"cost_coupon", in.cost_coupon},
      {"cost_subscribe", in.cost_subscribe},
      {"cost_periodic", in.cost_periodic},
      {"acos_ad", div(in.ad_cost, in.ad_sales_ex)},
      {"acos_total", div(in.ad_cost, gross_sales_ex)},
      {"ctr", div(in.clicks, in.impressions)},
      {"cpc", div(in.ad_cost, in.clicks)},
      {"cvr_ad", div(in.ad_orders, in.clicks)},
      {"cvr_total", div(orders_d, in.clicks)},
      {"cpa_ad", div(in.ad_cost, in.ad_orders)},
      {"cpa_total", div(in.ad_cost, orders_d)},
      {"profit_per_unit", div(profit, units_sold)},
      {"gross_margin", div(gross_profit, gross_sales)},
      {"profit_margin", div(profit, gross_sales)},
      {"sns_orders", sns_orders},
      {"sns_rate", div(sns_orders, orders_d)},
      {"impressions", in.impressions},
      {"clicks", in.clicks},
  };
  // A figure that is not finite cannot be sent as JSON: it has no value instead.
  for (auto& item : m)
    if (item.second && !std::isfinite(*item.second)) item.second.reset();
  return out;
}

}  // namespace profit::engine
