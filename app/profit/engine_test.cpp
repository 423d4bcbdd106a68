/*
 * Checks the engine mostly through tables. In the main test each case fills a DayInput and its
 * Assumptions, runs compute_day once and compares chosen metrics and chosen places in the basis
 * after a round trip through its JSON text. The other tests pin the exact basis text, the tier
 * choice and rounding of fee rules, the refusal of damaged rules, and the small helpers. Expected
 * figures are written as sums where that shows how they arise.
 */
#include "app/profit/engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>

#include "app/core/errors.hpp"

namespace {

using namespace profit::engine;
using Json = nlohmann::ordered_json;

// Below 750 yen 5.4 %, from 750 to under 1,500 8.4 %, from 1,500 upwards 10.4 %. The last tier has
// no bound, so every higher price is covered.
const char* const DEFAULT_TIERS = R"([{"lt":750,"rate":0.054},{"lt":1500,"rate":0.084},{"rate":0.104}])";

FeeRule default_rule() { return FeeRule::from_json(DEFAULT_TIERS, "discounted_price", "round0", "標準"); }

// The worked example's SKU: cost 500, hand FBA fee 300, inbound 20, storage 10, default rule.
SkuAssumption example_sku(const std::string& sku = "A") {
  SkuAssumption a;
  a.seller_sku = sku;
  a.cogs = 500;
  a.shipping = 300;
  a.inbound_shipping = 20;
  a.storage = 10;
  a.fee_rule = default_rule();
  return a;
}

// Without a fee rule or a fee hit the referral fee is 0, so the per-item cost is `cogs` plus
// whatever shipping a case adds.
SkuAssumption plain_cost(double cogs) {
  SkuAssumption a;
  a.cogs = cogs;
  return a;
}

// NaN is unequal even to itself, so the loop has to recognise it with std::isnan and not by
// comparison.
constexpr double NONE = std::numeric_limits<double>::quiet_NaN();  // "no value" in the tables

// One row of the main table. `setup` changes both arguments in place, and only the metrics and
// pointers named in the row are compared, so a row can stay limited to what it is about.
struct Case {
  const char* name;
  std::function<void(DayInput&, Assumptions&)> setup;
  std::vector<std::pair<std::string, double>> metrics;   // NONE: no value
  // Comparing JSON text also pins the number type: "1057" is an integer and "1980.0" a double.
  std::vector<std::pair<std::string, std::string>> basis;  // JSON pointer -> JSON text, "" absent
};

TEST(Engine, WorkedExampleAndEdgeCases) {
  const Case cases[] = {
      {"worked example: 2 x 1,980 yen",
       [](DayInput& in, Assumptions& a) {
         // At 1,980 the fee is 205.92, rounded to 206, or 226.6 with tax. Adding 500 + 300 + 20 +
         // 10 gives 1,056.6, so 1,057 per item, and 3,960 - 2 x 1,057 = 1,846.
         in.sales["A"] = {2, 3960};
         a["A"] = example_sku();
       },
       {{"gross_profit", 1846}, {"gross_sales", 3960}, {"orders", 2}, {"units_sold", 2},
        {"profit", 1846}, {"gross_margin", 1846.0 / 3960}, {"profit_per_unit", 923}},
       {{"/skus/A/op_cost", "1057"}, {"/skus/A/unit_price", "1980.0"}, {"/skus/A/qty", "2"},
        {"/skus/A/fee_src", ""}, {"/skus/A/self_qty", ""}, {"/engine", "\"1.1\""},
        {"/promo_adjust", "0.0"}, {"/missing_cost", ""}, {"/missing_self_shipping", ""}}},
      {"per-item cost 100.5 rounds to 100",
       [](DayInput& in, Assumptions& a) {
         // A tie goes to the even neighbour, here downwards; rounding half up would give 101 and a
         // profit of 899.
         in.sales["A"] = {1, 1000};
         a["A"] = plain_cost(100.5);
       },
       {{"gross_profit", 900}},
       {{"/skus/A/op_cost", "100"}}},
      {"per-item cost 101.5 rounds to 102",
       [](DayInput& in, Assumptions& a) {
         // The counterpart of the case before: the even neighbour of 101.5 lies above it. Together
         // they tell ties-to-even from plain truncation.
         in.sales["A"] = {1, 1000};
         a["A"] = plain_cost(101.5);
       },
       {{"gross_profit", 898}},
       {{"/skus/A/op_cost", "102"}}},
      {"advertising only",
       [](DayInput& in, Assumptions&) {
         // 1,000 with 10 % tax is 1,100; points and deal bring the loss to 1,250, and the periodic
         // cost enters only profit_net. Dividing 0 orders by 50 clicks is a real 0, whereas
         // dividing by 0 orders or 0 sales has no value.
         in.ad_cost = 1000;
         in.clicks = 50;
         in.impressions = 1000;
         in.cost_point = 100;
         in.cost_deal = 50;
         in.cost_periodic = 30;
       },
       {{"orders", 0}, {"units_sold", 0}, {"gross_sales", 0}, {"gross_profit", 0},
        {"profit", -1250}, {"profit_net", -1280}, {"gross_margin", NONE}, {"profit_margin", NONE},
        {"profit_per_unit", NONE}, {"cpa_total", NONE}, {"cvr_total", 0}, {"ctr", 0.05}, {"cpc", 20},
        {"acos_total", NONE}, {"sns_orders", 0}, {"sns_rate", NONE}, {"clicks", 50}},
       {{"/skus", "{}"}}},
      {"two SKUs, one without a cost",
       [](DayInput& in, Assumptions& a) {
         // B has no assumptions at all. Its sale still counts in sales and orders, and A keeps its
         // costed record, but no profit figure is given for the day.
         in.sales["A"] = {2, 3960};
         in.sales["B"] = {1, 500};
         a["A"] = example_sku();
       },
       {{"gross_sales", 4460}, {"orders", 3}, {"gross_profit", NONE}, {"profit", NONE},
        {"profit_net", NONE}, {"gross_margin", NONE}, {"profit_margin", NONE},
        {"profit_per_unit", NONE}},
       {{"/missing_cost", "[\"B\"]"}, {"/skus/B", ""}, {"/skus/A/op_cost", "1057"}}},
      {"an SKU whose cost row is not in force counts as without cost",
       [](DayInput& in, Assumptions& a) {
         // The pack size is still used when the cost is not: one item sold of a 4-pack is 4 units.
         in.sales["A"] = {1, 1000};
         a["A"] = plain_cost(0);
         a["A"].has_cost = false;
         a["A"].pack_qty = 4;
       },
       {{"gross_profit", NONE}, {"units_sold", 4}},
       {{"/missing_cost", "[\"A\"]"}}},
      {"a cost of all zeros is a cost",
       [](DayInput& in, Assumptions& a) {
         // has_cost decides whether a cost exists, not the amount, so the full 1,000 is profit.
         in.sales["A"] = {1, 1000};
         a["A"] = plain_cost(0);
       },
       {{"gross_profit", 1000}},
       {{"/missing_cost", ""}}},
      {"3 self-shipped lines of 2 items, freight 700, buyers paid 300",
       [](DayInput& in, Assumptions& a) {
         // Items cost 6 x 500 = 3,000, freight 3 x 700 = 2,100, less the 300 paid by buyers: 4,800
         // in all. op_cost still shows 800, the cost had Amazon shipped, though no item went that
         // way.
         in.sales["A"] = {6, 6000};
         in.self_ship["A"] = {6, 3, 300};
         a["A"] = plain_cost(500);
         a["A"].shipping = 300;
         a["A"].shipping_mfn = 700;
       },
       {{"gross_profit", 6000 - (6 * 500 + 2100 - 300)}},
       {{"/skus/A/self_qty", "6"}, {"/skus/A/self_lines", "3"}, {"/skus/A/self_paid", "300"},
        {"/skus/A/op_cost_self", "500"}, {"/skus/A/self_freight", "700"}, {"/skus/A/op_cost", "800"}}},
      {"self-shipped lines without freight",
       [](DayInput& in, Assumptions& a) {
         // With shipping_mfn absent, neither freight nor the 300 from buyers enters the cost:
         // 6,000 - 6 x 500 = 3,000. The profit is still given, and the SKU is listed as lacking
         // freight.
         in.sales["A"] = {6, 6000};
         in.self_ship["A"] = {6, 3, 300};
         a["A"] = plain_cost(500);
         a["A"].shipping = 300;
       },
       {{"gross_profit", 3000}},
       {{"/missing_self_shipping", "[\"A\"]"}, {"/skus/A/self_freight", ""}, {"/skus/A/self_qty", "6"}}},
      {"part self-shipped: each way rounded once, the fee with tax unrounded before",
       [](DayInput& in, Assumptions& a) {
         // Self-shipped, 100.3 + 92.4 = 192.7 rounds to 193; with the FBA fee, 492.7 rounds to
         // 493. Rounding the taxed fee to 92 beforehand would give 192 and 492.
         in.sales["A"] = {3, 3000};
         in.self_ship["A"] = {1, 1, 0};
         a["A"] = plain_cost(100.3);
         a["A"].shipping = 300;
         a["A"].fee_rule = default_rule();  // 1,000 x 8.4 % = 84, with tax 92.4
         a["A"].shipping_mfn = 500;
       },
       {{"gross_profit", 3000 - (493 * 2 + 193 + 500)}},
       {{"/skus/A/op_cost", "493"}, {"/skus/A/op_cost_self", "193"}}},
      {"self-shipped quantity is capped at the sold quantity",
       [](DayInput& in, Assumptions& a) {
         // Uncapped, 5 self-shipped of 1 sold would leave -4 items for Amazon. A freight of 0
         // counts as entered, so it adds nothing to the cost.
         in.sales["A"] = {1, 1000};
         in.self_ship["A"] = {5, 1, 0};
         a["A"] = plain_cost(100);
         a["A"].shipping = 300;
         a["A"].shipping_mfn = 0;
       },
       {{"gross_profit", 900}},
       {{"/skus/A/self_qty", "1"}}},
      {"fee hit with only an FBA fee: the rule's referral fee, Amazon's FBA fee",
       [](DayInput& in, Assumptions& a) {
         // The rule supplies 206, or 226.6 with tax, and the hit's 250 replaces the hand-entered
         // 300: 500 + 226.6 + 250 = 976.6, rounded to 977. The record shows no referral fee, since
         // it holds only what the hit gave.
         in.sales["A"] = {1, 1980};
         in.fees["A"] = FeeHit{std::nullopt, 250.0, "2026-05-01", false};
         a["A"] = plain_cost(500);
         a["A"].shipping = 300;
         a["A"].fee_rule = default_rule();
       },
       {{"gross_profit", 1980 - 977}},
       {{"/skus/A/fee_src", "\"api\""}, {"/skus/A/fba_fee", "250"}, {"/skus/A/fee", ""},
        {"/skus/A/fee_ex", ""}, {"/skus/A/fee_on", ""}}},
      {"fee hit obtained after the sale day",
       [](DayInput& in, Assumptions& a) {
         // A late hit is used in full, replacing both the rule's fee and the hand-entered 300;
         // only the record marks it as late. 200 becomes 220 with tax.
         in.sales["A"] = {1, 1980};
         in.fees["A"] = FeeHit{200.0, 310.0, "2026-05-20", true};
         a["A"] = example_sku();
       },
       {{"gross_profit", 1980 - (500 + 220 + 310 + 30)}},
       {{"/skus/A/fee_src", "\"api_late\""}, {"/skus/A/fee_on", "\"2026-05-20\""},
        {"/skus/A/fee", "220"}, {"/skus/A/fee_ex", "200"}, {"/skus/A/fba_fee", "310"}}},
      {"advertised sales of 5e-324 yen",
       [](DayInput& in, Assumptions&) {
         // 5e-324 is the smallest positive double, so the division overflows to infinity although
         // the divisor is not 0. The one advertised order against no sales would make organic
         // orders -1, which is held at 0.
         in.ad_cost = 100;
         in.ad_sales_ex = 5e-324;
         in.ad_orders = 1;
       },
       {{"acos_ad", NONE}, {"cpa_ad", 100}, {"organic_orders", 0}},
       {}},
      {"an undetermined subscription line",
       [](DayInput& in, Assumptions& a) {
         // B's single undetermined line is enough to withhold both figures, although A is fully
         // known.
         in.sales["A"] = {2, 2000};
         in.sales["B"] = {2, 2000};
         in.sns["A"] = {1, 0};
         in.sns["B"] = {1, 1};
       },
       {{"sns_orders", NONE}, {"sns_rate", NONE}},
       {}},
      {"an SKU missing from the subscription pairs counts as undetermined",
       [](DayInput& in, Assumptions&) {
         // B has no entry, unlike {0, 0}, which would say that it is known to have no
         // subscriptions.
         in.sales["A"] = {2, 2000};
         in.sales["B"] = {2, 2000};
         in.sns["A"] = {1, 0};
       },
       {{"sns_orders", NONE}},
       {}},
      {"subscriptions all known",
       [](DayInput& in, Assumptions&) {
         // One subscription among 4 sold items gives 0.25.
         in.sales["A"] = {2, 2000};
         in.sales["B"] = {2, 2000};
         in.sns["A"] = {1, 0};
         in.sns["B"] = {0, 0};
       },
       {{"sns_orders", 1}, {"sns_rate", 0.25}},
       {}},
      {"tax-exclusive sales with each SKU's rate, else the default",
       [](DayInput& in, Assumptions&) {
         // 1,100 / 1.1 and 1,080 / 1.08 are 1,000 each, and 100 of advertising over 2,000 is 0.05.
         // Z appears neither in the sums nor among the missing costs.
         in.sales["A"] = {1, 1100};
         in.sales["B"] = {1, 1080};
         in.sales["Z"] = {0, 999};  // quantity 0: skipped entirely
         in.tax_rates["A"] = 0.1;
         in.tax_rate_default = 0.08;
         in.ad_cost = 100;
       },
       {{"gross_sales", 2180}, {"gross_sales_ex", 2000}, {"acos_total", 0.05}, {"orders", 2}},
       {{"/missing_cost", "[\"A\",\"B\"]"}}},
      {"sale adjustment, advertising tax and promotion costs",
       [](DayInput& in, Assumptions& a) {
         // The adjustment counts 2 sold items, not the 6 units of the packs. From 1,846, 229
         // leaves 1,617; advertising of 220 with tax and 50 of coupon and subscription costs leave
         // 1,347, or 224.5 per unit.
         in.sales["A"] = {2, 3960};
         a["A"] = example_sku();
         a["A"].pack_qty = 3;
         in.promo = PromoAdjust{0.015, 150, 10};  // 59.4 -> 59, + 150, + 2 x 10
         in.ad_cost = 200;
         in.ad_tax_rate = 0.1;
         in.cost_coupon = 40;
         in.cost_subscribe = 10;
         in.cost_periodic = 5;
       },
       {{"gross_profit", 1846 - 229}, {"profit", 1846 - 229 - 220 - 50},
        {"profit_net", 1846 - 229 - 220 - 50 - 5}, {"units_sold", 6}, {"orders", 2},
        {"profit_per_unit", (1846.0 - 229 - 270) / 6}},
       {{"/promo_adjust", "229.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DayInput in;
    in.biz_date = "2026-05-10";
    in.product_id = 12;
    Assumptions a;
    c.setup(in, a);
    // The engine receives only a pointer, so `a` has to outlive the call. Every case gets fresh
    // objects, so nothing carries over from one to the next.
    in.assumptions = &a;
    const auto r = compute_day(in);
    // An assertion and not an expectation, because the next loop indexes the items by position. A
    // failed ASSERT ends the whole test, so later cases do not run.
    ASSERT_EQ(r.metrics.items.size(), METRIC_IDS.size() + EXTRA_METRIC_IDS.size());
    for (size_t i = 0; i < METRIC_IDS.size(); ++i) EXPECT_EQ(r.metrics.items[i].first, METRIC_IDS[i]);
    for (const auto& [id, want] : c.metrics) {
      const auto got = r.metrics.value(id);
      if (std::isnan(want)) {
        EXPECT_FALSE(got) << id << " = " << got.value_or(0);
      } else {
        ASSERT_TRUE(got) << id;
        EXPECT_NEAR(*got, want, 1e-9) << id;
      }
    }
    // Looks at all metrics, including those the case does not name.
    for (const auto& item : r.metrics.items) {
      EXPECT_TRUE(!item.second || std::isfinite(*item.second)) << item.first;
    }
    const Json basis = Json::parse(r.basis.text());
    for (const auto& [ptr, want] : c.basis) {
      const Json::json_pointer p(ptr);
      if (want.empty()) {
        EXPECT_FALSE(basis.contains(p)) << ptr << " = " << basis.dump();
      } else {
        // `basis` is const, so operator[] cannot create a missing key; presence must be settled
        // before the value is read.
        ASSERT_TRUE(basis.contains(p)) << ptr << " in " << basis.dump();
        EXPECT_EQ(basis[p].dump(), want) << ptr;
      }
    }
  }
}

// Compares the whole text, because parsing it would hide a changed key order, escaped characters
// or a changed number format. One SKU is costed and the other is not, so both optional lists
// appear at the end.
TEST(Engine, BasisKeepsItsKeyOrderAndNonAsciiText) {
  DayInput in;
  Assumptions a;
  in.sales["ねこ-1"] = {1, 1000};
  in.sales["いぬ-1"] = {1, 1000};
  in.self_ship["ねこ-1"] = {1, 1, 0};
  a["ねこ-1"] = plain_cost(100);
  in.assumptions = &a;
  const auto r = compute_day(in);
  EXPECT_EQ(r.basis.text(),
            "{\"skus\":{\"ねこ-1\":{\"qty\":1,\"revenue\":1000.0,\"unit_price\":1000.0,\"op_cost\":100,"
            "\"self_qty\":1,\"self_lines\":1,\"self_paid\":0,\"op_cost_self\":100}},"
            "\"promo_adjust\":0.0,\"engine\":\"1.1\",\"missing_self_shipping\":[\"ねこ-1\"],"
            "\"missing_cost\":[\"いぬ-1\"]}");
}

TEST(Engine, FeeRules) {
  struct Case {
    const char* tiers;
    const char* base;
    const char* rounding;
    double list, discounted, want;
  };
  // Differing list and discounted prices show which one picks the tier. The two rules without an
  // unbounded tier show the edge: 1,499 is still covered, while 1,500 falls past the last bound
  // and gives 0.
  const Case cases[] = {
      {DEFAULT_TIERS, "discounted_price", "round0", 1980, 1980, 206},  // 205.92
      {DEFAULT_TIERS, "discounted_price", "round0", 2000, 749, 40},    // 40.446, below 750
      {DEFAULT_TIERS, "discounted_price", "round0", 0, 750, 63},       // 63.0, from 750
      {DEFAULT_TIERS, "list_price", "round0", 1500, 100, 156},         // 156.0 on the list price
      {DEFAULT_TIERS, "discounted_price", "none", 1980, 1980, 1980 * 0.104},
      {R"([{"rate":0.1}])", "discounted_price", "round0", 798, 798, 80},  // 79.8
      {R"([{"rate":0.1}])", "discounted_price", "round0", 1005, 1005, 100},  // 100.5, ties to even
      {R"([{"lt":750,"rate":0.054},{"lt":1500,"rate":0.084}])", "discounted_price", "round0", 1500,
       1500, 0},
      {R"([{"lt":750,"rate":0.054},{"lt":1500,"rate":0.084}])", "discounted_price", "round0", 1499,
       1499, 126},  // 125.916
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tiers << " " << c.discounted);
    const auto rule = FeeRule::from_json(c.tiers, c.base, c.rounding);
    EXPECT_DOUBLE_EQ(rule.fee(c.list, c.discounted), c.want);
  }
}

TEST(Engine, DamagedFeeRuleNamesTheRule) {
  // The texts fail at successive checks of from_json: unparsable, not an array, empty, a tier that
  // is no object, no rate, a quoted rate, a negative rate and a non-numeric bound.
  for (const char* text : {"", "not json", "{}", "[]", "[1]", R"([{"lt":750}])",
                           R"([{"rate":"0.1"}])", R"([{"rate":-0.1}])", R"([{"rate":0.1,"lt":"x"}])"}) {
    SCOPED_TRACE(text);
    try {
      FeeRule::from_json(text, "discounted_price", "round0", "家電");
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const core::UserError& e) {
      EXPECT_NE(std::string(e.what()).find("「家電」"), std::string::npos) << e.what();
    }
  }
}

TEST(Engine, OperatingCostAndHelpers) {
  SkuAssumption a = example_sku();
  a.discount_rate = 0.1;  // 1,980 -> 1,782, in the 10.4 % tier: 185.328 -> 185
  EXPECT_DOUBLE_EQ(a.operating_cost(1980), 500 + 185 * 1.1 + 300 + 30);
  EXPECT_DOUBLE_EQ(a.operating_cost(1980, false), 500 + 185 * 1.1 + 30);
  EXPECT_DOUBLE_EQ(a.operating_cost(1980, true, 100.0, 250.0), 500 + 110 + 250 + 30);
  // The 250 passed as FBA fee is ignored because `fba` is false; inbound shipping and storage,
  // together 30, are charged either way.
  EXPECT_DOUBLE_EQ(a.operating_cost(1980, false, 100.0, 250.0), 500 + 110 + 30);
  a.fee_rule.reset();
  EXPECT_DOUBLE_EQ(a.operating_cost(1980), 500 + 300 + 30);

  EXPECT_FALSE(ad_incl(std::nullopt));
  EXPECT_DOUBLE_EQ(*ad_incl(1000.0), 1100);
  EXPECT_DOUBLE_EQ(*ad_incl(1000.0, 0.08), 1080);
  EXPECT_DOUBLE_EQ(fee_incl(205.92), 205.92 * 1.1);
  // The qualified name matters: the C library's div(int, int), if visible, would match two doubles
  // better than a conversion to optional.
  EXPECT_FALSE(profit::engine::div(1.0, 0.0));
  EXPECT_FALSE(profit::engine::div(1.0, std::nullopt));
  EXPECT_FALSE(profit::engine::div(std::nullopt, 2.0));
  // Neither operand is zero here; the quotient overflows to infinity and is dropped for that
  // reason.
  EXPECT_FALSE(profit::engine::div(1e308, 1e-308));
  EXPECT_DOUBLE_EQ(*profit::engine::div(1.0, 4.0), 0.25);
  EXPECT_DOUBLE_EQ(PromoAdjust{}.amount(1000, 3), 0);
  EXPECT_DOUBLE_EQ((PromoAdjust{0.01, 0, 0}.amount(50, 1)), 0);  // 0.5 -> 0, ties to even
}

}  // namespace
