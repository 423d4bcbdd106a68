/*
 * Checks how order lines turn into dated tax-rate steps, default rates and a shop-wide picture of
 * rate changes. The database tests insert order lines, call load and compare the steps, printed as
 * text, and the rates looked up from them. Others hold the kept SKU-month sums against one pass
 * over all lines, at each stage of a fixed sequence of keeping and changing, so the order of those
 * statements matters. The tests of default-rate moves, zero-rate confirmation and the shop picture
 * build their steps by hand and need no database.
 */
#include "app/profit/sales_tax.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "app/core/timez.hpp"
#include "app/profit/order_lines_testing.hpp"
#include "app/profit/taxrate.hpp"

namespace {

using profit::sales_tax::Step;
using profit::sales_tax::TaxRates;
using profit::testing::OrderLine;

// The price includes the tax, so the rate read from a line is tax / (price - tax): 1,080 with tax
// 80 gives 80 / 1,000 = 8 %. Passing std::nullopt as the status makes a line without one, which
// differs from leaving the argument out (then it is Shipped).
OrderLine at(const std::string& sku, const std::string& day, double price, double tax,
             std::optional<std::string> status = "Shipped") {
  OrderLine l;
  l.sku = sku;
  l.day = day;
  l.price = price;
  l.tax = tax;
  l.status = std::move(status);
  return l;
}
// Lines of one SKU at 8 % (1,080 yen, tax 80), 10 % (1,100 / 100) and 1 % (1,010 / 10).
OrderLine at8(const std::string& sku, const std::string& day) { return at(sku, day, 1080, 80); }
OrderLine at10(const std::string& sku, const std::string& day) { return at(sku, day, 1100, 100); }
OrderLine at1(const std::string& sku, const std::string& day) { return at(sku, day, 1010, 10); }

// "start rate lines days last ready origin" per step, joined by "; ".
std::string show(const std::vector<Step>& steps) {
  // An absent ready day and an empty origin both print as "-", so each step always shows seven
  // fields and a wanted text can be compared whole.
  std::string out;
  for (const auto& s : steps) {
    if (!out.empty()) out += "; ";
    out += s.start + " " + profit::taxrate::pct(s.rate) + " " + std::to_string(s.lines) + "L " +
           std::to_string(s.days) + "D " + s.last + " " + s.ready.value_or("-") + " " +
           (s.origin.empty() ? "-" : s.origin);
  }
  return out;
}

// The rate must be given in each lookup, because the test dereferences it. An empty rate_at is
// itself an expected answer: the SKU has no steps.
struct Lookup {
  std::string sku, day;
  std::optional<double> rate;     // rate(sku, day)
  std::optional<double> rate_at;  // rate_at(sku, day); absent: no steps
};

// The wanted steps are those of `sku` in the form show prints; an empty lookup list means the
// steps alone are checked.
struct StepCase {
  const char* name;
  std::vector<OrderLine> lines;
  std::string sku;
  std::string want_steps;
  std::vector<Lookup> lookups;
};

// Worked numbers behind the less plain cases: F's blended day has tax 80 + 300 on a principal of
// 1,000 + 3,000, so 380 / 4,000 = 9.5 %. G's skipped line has 815 / 10,000 = 8.15 %, which matches
// no rate. C's zero-tax lines reach 3 lines on 6 June, so 3 and 5 June still answer 8 % although
// the run began on the 3rd. X has no steps and takes the default, which on 20 May is B's 8 %.
TEST(SalesTax, StepsFromOrderLines) {
  const StepCase cases[] = {
      {"8 % through April, 1 % only from 10 May (a uniform May)",
       {at8("A", "2026-04-05"), at8("A", "2026-04-12"), at8("A", "2026-04-20"), at1("A", "2026-05-10"),
        at1("A", "2026-05-15"), at1("A", "2026-05-20")},
       "A",
       "2026-04-05 8% 3L 3D 2026-04-20 2026-04-20 -; 2026-05-10 1% 3L 3D 2026-05-20 2026-05-20 -",
       {{"A", "2026-05-05", 0.08, 0.08}, {"A", "2026-05-10", 0.01, 0.01}, {"A", "2026-04-30", 0.08, 0.08}}},
      {"8 % still early in May, 1 % from 10 May (a mixed May, read line by line)",
       {at8("A", "2026-04-05"), at8("A", "2026-04-12"), at8("A", "2026-04-20"), at8("A", "2026-05-02"),
        at1("A", "2026-05-10"), at1("A", "2026-05-15"), at1("A", "2026-05-20")},
       "A",
       "2026-04-05 8% 4L 4D 2026-05-02 2026-04-20 -; 2026-05-10 1% 3L 3D 2026-05-20 2026-05-20 -",
       {{"A", "2026-05-05", 0.08, 0.08}, {"A", "2026-05-09", 0.08, 0.08}, {"A", "2026-05-10", 0.01, 0.01}}},
      {"whole May at 1 %, its first taxed order on 3 May",
       {at8("A", "2026-04-05"), at8("A", "2026-04-12"), at1("A", "2026-05-03"), at1("A", "2026-05-20")},
       "A",
       "2026-04-05 8% 2L 2D 2026-04-12 - -; 2026-05-03 1% 2L 2D 2026-05-20 - -",
       {{"A", "2026-05-01", 0.08, 0.08}, {"A", "2026-05-02", 0.08, 0.08}, {"A", "2026-05-03", 0.01, 0.01}}},
      {"uniform months of one rate extend one step; ready once 3 lines on 2 days",
       {at8("A", "2026-04-05"), at8("A", "2026-04-05"), at8("A", "2026-05-03"), at8("A", "2026-06-09")},
       "A", "2026-04-05 8% 4L 3D 2026-06-09 2026-05-03 -", {}},
      {"first order on the 20th: rate before it is the day's default, rate_at the first step's",
       {at8("B", "2026-05-20")},
       "B", "2026-05-20 8% 1L 1D 2026-05-20 - -",
       {{"B", "2026-05-05", 0.1, 0.08}, {"B", "2026-05-20", 0.08, 0.08}, {"X", "2026-05-20", 0.08, std::nullopt}}},
      {"zero-tax lines on 3, 5 and 6 June: 0 % from 6 June with origin 3 June",
       {at8("C", "2026-05-02"), at8("C", "2026-05-09"), at8("C", "2026-05-16"), at("C", "2026-06-03", 60, 0),
        at("C", "2026-06-05", 60, 0), at("C", "2026-06-06", 60, 0)},
       "C",
       "2026-05-02 8% 3L 3D 2026-05-16 2026-05-16 -; 2026-06-06 0% 3L 3D 2026-06-06 2026-06-06 2026-06-03",
       {{"C", "2026-06-03", 0.08, 0.08}, {"C", "2026-06-05", 0.08, 0.08}, {"C", "2026-06-06", 0.0, 0.0},
        {"C", "2026-07-01", 0.0, 0.0}}},
      {"a stray zero-tax line among 8 % lines never becomes a rate",
       {at8("D", "2026-06-01"), at8("D", "2026-06-02"), at("D", "2026-06-05", 60, 0), at8("D", "2026-06-10"),
        at8("D", "2026-06-11")},
       "D", "2026-06-01 8% 4L 4D 2026-06-11 2026-06-10 -",
       {{"D", "2026-06-05", 0.08, 0.08}, {"D", "2026-06-30", 0.08, 0.08}}},
      {"a 50-yen, an unshipped and a cancelled zero line are not read",
       {at8("E", "2026-06-01"), at8("E", "2026-06-02"), at("E", "2026-06-03", 50, 0),
        at("E", "2026-06-04", 60, 0, "Pending"), at("E", "2026-06-04", 60, 0, "Cancelled"),
        at("E", "2026-06-05", 1080, 80, "Cancelled"), at("E", "2026-06-06", 60, 0, std::nullopt),
        at8("E", "2026-06-07")},
       "E", "2026-06-01 8% 3L 3D 2026-06-07 2026-06-07 -", {}},
      {"a day of 8 % and 10 % lines of one SKU gives one blended step",
       {at10("F", "2026-06-01"), at10("F", "2026-06-02"), at10("F", "2026-06-03"), at("F", "2026-06-10", 1080, 80),
        at("F", "2026-06-10", 3300, 300)},
       "F", "2026-06-01 10% 3L 3D 2026-06-03 2026-06-03 -; 2026-06-10 9.5% 2L 1D 2026-06-10 - -",
       {{"F", "2026-06-09", 0.1, 0.1}}},
      {"a line that fits no rate is skipped",
       {at10("G", "2026-06-01"), at("G", "2026-06-02", 10815, 815), at10("G", "2026-06-03")},
       "G", "2026-06-01 10% 2L 2D 2026-06-03 - -", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database per case matters for the default rate, which draws on the other SKUs: lines
    // left from an earlier case would shift the answers for B and X.
    profit::testing::ProfitDb db;
    db.add(c.lines);
    // Loaded without days, so there are no price weights and each SKU with a step in force counts
    // equally in the default rate.
    const TaxRates rates = profit::sales_tax::load(db.con);
    EXPECT_EQ(show(rates.steps(c.sku)), c.want_steps);
    for (const auto& l : c.lookups) {
      SCOPED_TRACE(l.sku + " " + l.day);
      EXPECT_DOUBLE_EQ(rates.rate(l.sku, l.day), *l.rate);
      // Compared as optionals, so a missing rate and a rate of 0 % stay different answers.
      EXPECT_EQ(rates.rate_at(l.sku, l.day), l.rate_at);
    }
  }
}

// A rate once answered for a past day has to stay the same when later orders arrive, or figures
// already computed for that day would change on the next run.
TEST(SalesTax, NewOrdersNeverMoveEarlierDays) {
  profit::testing::ProfitDb db;
  db.add({at8("A", "2026-04-05"), at8("A", "2026-04-12"), at8("A", "2026-04-20")});
  const TaxRates before = profit::sales_tax::load(db.con);
  // The 8 % line of 2 May is added after the 1 % lines, out of day order. It makes May a mixed
  // month, and it must extend the April step instead of being lost or opening a step of its own.
  db.add({at1("A", "2026-05-10"), at1("A", "2026-05-12"), at8("A", "2026-05-02")});
  const TaxRates after = profit::sales_tax::load(db.con);
  // The list ends on 9 May, the day before the first 1 % order. Before the new orders that day was
  // 8 % because the last step stays in force, and it must remain so.
  for (const char* day : {"2026-04-05", "2026-04-20", "2026-05-01", "2026-05-09"}) {
    SCOPED_TRACE(day);
    EXPECT_EQ(after.rate("A", day), before.rate("A", day));
  }
  EXPECT_EQ(after.rate("A", "2026-05-10"), 0.01);
  // The line of 2 May may change the first step's counts and last day, but not its start.
  EXPECT_EQ(before.steps("A").front().start, after.steps("A").front().start);
}

// Mixed months of more SKUs than one IN list holds are read in batches.
TEST(SalesTax, MixedMonthsOfManySkus) {
  profit::testing::ProfitDb db;
  // With CHUNK at 900 this makes 903 SKUs, so the one mixed month needs a full batch and a second
  // one of 3.
  const int n = profit::sales_tax::CHUNK + 3;
  std::vector<OrderLine> lines;
  for (int i = 0; i < n; ++i) {
    const std::string sku = "S" + std::to_string(i);
    // Rates of 8 % and 10 % in one month lie 0.02 apart, above SPREAD (0.005), so June cannot be
    // taken as uniform and has to be read line by line.
    lines.push_back(at8(sku, "2026-06-01"));
    lines.push_back(at10(sku, "2026-06-15"));
  }
  db.add(lines);
  const TaxRates rates = profit::sales_tax::load(db.con);
  for (int i : {0, profit::sales_tax::CHUNK - 1, profit::sales_tax::CHUNK, n - 1}) {
    const std::string sku = "S" + std::to_string(i);
    SCOPED_TRACE(sku);
    EXPECT_EQ(show(rates.steps(sku)),
              "2026-06-01 8% 1L 1D 2026-06-01 - -; 2026-06-15 10% 1L 1D 2026-06-15 - -");
  }
}

// Every step, weight and rate of `got` as in `want`, over each day of [from, to] for `skus` (and
// sales without a SKU).
void expect_same_rates(const TaxRates& want, const TaxRates& got, const std::vector<std::string>& skus,
                       const std::string& from, const std::string& to) {
  // Equality is exact here, doubles included: both ways of reading add up the lines of a day in
  // the same order, so even the last bit has to agree. A tolerance would hide a change in that
  // order.
  EXPECT_EQ(got.by_sku, want.by_sku);
  EXPECT_EQ(got.weights, want.weights);
  EXPECT_EQ(got.window, want.window);
  for (const std::string& day : core::days_between(from, to)) {
    SCOPED_TRACE(day);
    EXPECT_EQ(got.default_rate(day), want.default_rate(day));
    for (const std::string& sku : skus) {
      EXPECT_EQ(got.rate(sku, day), want.rate(sku, day)) << sku;
      EXPECT_EQ(got.rate_at(sku, day), want.rate_at(sku, day)) << sku;
    }
  }
}

// The count comes back as text, so callers compare it with "0" and not with a number.
std::string stale_count(profit::testing::ProfitDb& db) { return db.q("SELECT COUNT(*) FROM tax_month_stale"); }

// The rates a recompute of a few days reads (the kept SKU-month sums, the stale ones summed
// afresh) are those of one pass over the whole history, before and after the sums are kept and
// after every kind of change to the lines: new lines, a tax corrected, a line cancelled, moved to
// another day and SKU, or deleted.
TEST(SalesTax, KeptMonthsGiveTheRatesOfTheWholeHistory) {
  namespace st = profit::sales_tax;
  // The stages build on one another: all stale, all kept, some changed, kept again. Moving a
  // statement changes which SKU-months are stale at the checks after it.
  profit::testing::ProfitDb db;
  const std::string from = "2026-06-10", to = "2026-06-16";  // the recomputed range
  // The empty SKU stands for sales without one, which take the default rate, so the weights are
  // tested through it as well.
  const std::vector<std::string> skus{"A", "B", "C", "D", "E", ""};
  std::vector<OrderLine> lines;
  for (const char* day : {"2026-01-08", "2026-01-20", "2026-02-11", "2026-03-04", "2026-03-19"}) {
    lines.push_back(at8("A", day));  // A: 8 % until March, 10 % from April (before the range)
    lines.push_back(at8("B", day));
    lines.push_back(at10("C", day));
    lines.push_back(at8("D", day));
  }
  for (const char* day : {"2026-04-02", "2026-04-15", "2026-05-06", "2026-05-21", "2026-06-03", "2026-06-12"})
    lines.push_back(at10("A", day));
  // B: 8 % through May, then a mixed June: 8 % early, 10 % from inside the range.
  for (const char* day : {"2026-04-07", "2026-05-12", "2026-06-02", "2026-06-08"}) lines.push_back(at8("B", day));
  for (const char* day : {"2026-06-11", "2026-06-13", "2026-06-15"}) lines.push_back(at10("B", day));
  // C: zero-tax shipped lines inside the range become 0 %.
  for (const char* day : {"2026-06-10", "2026-06-12", "2026-06-14"}) lines.push_back(at("C", day, 60, 0));
  // D: a uniform June at 10 % whose first line lies inside the range.
  for (const char* day : {"2026-06-11", "2026-06-20", "2026-06-28"}) lines.push_back(at10("D", day));
  // E: sold at 8 % and 10 % on one day of May.
  lines.push_back(at("E", "2026-05-15", 1080, 80));
  // Both lines fall on 15 May, so no order between them can be told and the day gets one blended
  // rate: (80 + 100) / 2,000 = 9 %.
  lines.push_back(at("E", "2026-05-15", 1100, 100));
  db.add(lines);

  // Compares load with the pass over the lines twice, with the range (weights and window included)
  // and without it. Both calls only read, so a check leaves the stale marks as they are and
  // keep_months can still be counted afterwards. The reference rates are returned for further
  // expectations.
  auto check = [&](const char* stage) {
    SCOPED_TRACE(stage);
    const TaxRates want = st::load_from_lines(db.con, from, to);
    // The days run from before the first order to after the range, which covers days without any
    // step, months inside and after the weight window, and each change of rate.
    expect_same_rates(want, st::load(db.con, from, to), skus, "2025-12-25", "2026-07-05");
    expect_same_rates(st::load_from_lines(db.con), st::load(db.con), skus, "2026-06-01", "2026-06-30");
    return want;
  };
  const TaxRates first = check("every SKU-month stale");
  // Pins the reference itself, since two equal but wrong results would pass the comparison. B has
  // five 8 % lines up to March and four more up to 8 June, hence 9 lines; the third, on 11
  // February, makes the step ready.
  ASSERT_EQ(show(first.steps("B")),
            "2026-01-08 8% 9L 9D 2026-06-08 2026-02-11 -; 2026-06-11 10% 3L 3D 2026-06-15 2026-06-15 -");
  EXPECT_EQ(first.rate("A", "2026-06-12"), 0.1);
  // The 14th brings the third zero-tax line, so it is the first day at 0 %.
  EXPECT_EQ(first.rate("C", "2026-06-14"), 0.0);
  // June is uniform at 10 % for D, yet its step starts with the first order on the 11th and not on
  // the first of the month.
  EXPECT_EQ(first.rate("D", "2026-06-10"), 0.08);
  EXPECT_EQ(first.rate("D", "2026-06-11"), 0.1);

  EXPECT_GT(st::keep_months(db.con), 0u);
  EXPECT_EQ(stale_count(db), "0");
  // A sold in each month from January to June, so one kept row per month gives 6.
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM tax_month WHERE seller_sku = 'A'"), "6");
  // After keeping, tax_step also holds B's steps, with the same starts and rates as the ones
  // computed above.
  EXPECT_EQ(db.q("SELECT group_concat(start || ' ' || rate, ', ') FROM tax_step WHERE seller_sku = 'B'"),
            "2026-01-08 0.08, 2026-06-11 0.1");
  check("all kept");
  // Nothing was marked since the last call, so there is nothing left to rewrite.
  EXPECT_EQ(st::keep_months(db.con), 0u);

  // Each change marks the SKU-months it touches, before and after.
  db.add({at10("D", "2026-06-14"), at1("E", "2026-06-13")});
  // Turns B's last 8 % line into a 10 % one, which pulls the start of its 10 % step from 11 June
  // back to 8 June.
  db.con.exec("UPDATE order_line SET item_price = 1100, item_tax = 100 WHERE seller_sku = 'B' AND biz_date = '2026-06-08'");
  // Leaves C with two zero-tax lines, one short of ZERO_MIN_LINES, so its 0 % step must disappear
  // again.
  db.con.exec("UPDATE order_line SET order_status = 'Cancelled' WHERE seller_sku = 'C' AND biz_date = '2026-06-12'");
  // Changing SKU and day together has to mark both ends: A's April, which loses the line, and E's
  // June, which gains it.
  db.con.exec("UPDATE order_line SET seller_sku = 'E', biz_date = '2026-06-15' WHERE seller_sku = 'A' AND biz_date = '2026-04-02'");
  db.con.exec("DELETE FROM order_line WHERE seller_sku = 'D' AND biz_date = '2026-03-19'");
  db.con.exec("UPDATE order_line SET sns = 1 WHERE seller_sku = 'A'");  // not a tax column: nothing to mark
  // Six marks, although E's June was touched twice (a new line and the moved one): a SKU-month is
  // marked once however many of its lines change. A shows April alone, so the sns update added
  // nothing.
  EXPECT_EQ(db.q("SELECT group_concat(seller_sku || ' ' || ym, ', ') FROM tax_month_stale"),
            "A 2026-04, B 2026-06, C 2026-06, D 2026-03, D 2026-06, E 2026-06");
  const TaxRates changed = check("changed since kept");
  // Guards the stage itself: had the changes not altered any step, the comparison just made would
  // prove little.
  EXPECT_NE(changed.by_sku, first.by_sku);
  // Equals the six marks listed above, which also shows that the check in between cleared none of
  // them.
  EXPECT_EQ(st::keep_months(db.con), 6u);
  EXPECT_EQ(db.q("SELECT group_concat(start || ' ' || rate, ', ') FROM tax_step WHERE seller_sku = 'B'"),
            "2026-01-08 0.08, 2026-06-08 0.1");
  check("kept again");
}

// Past STALE_WHOLE stale SKU-months the whole history is read in one pass, and kept so.
TEST(SalesTax, ManyStaleMonthsAreReadInOnePass) {
  namespace st = profit::sales_tax;
  profit::testing::ProfitDb db;
  std::vector<OrderLine> lines;
  // Runs to STALE_WHOLE inclusive, giving 20,001 lines, each in a SKU-month of its own: index
  // pairs share a SKU, the even one selling in June and the odd one in May. That is one more than
  // the limit.
  for (std::size_t i = 0; i <= st::STALE_WHOLE; ++i)
    lines.push_back(i % 2 ? at8("S" + std::to_string(i / 2), "2026-05-03") : at10("S" + std::to_string(i / 2), "2026-06-03"));
  db.add(lines);
  // A kept row with no order lines behind it. Reading or keeping by the whole history must drop
  // it, whereas merging new sums into the old rows would leave it standing.
  db.con.exec("INSERT INTO tax_month (seller_sku, ym, lines, days, first_day, last_day, price, tax, zero_lines, low, high) "
              "VALUES ('GONE', '2026-01', 1, 1, '2026-01-05', '2026-01-05', 1100, 100, 0, 0.1, 0.1)");
  EXPECT_EQ(st::load(db.con).by_sku, st::load_from_lines(db.con).by_sku);
  // The answer counts the SKU-months summed from lines, so the GONE row is not part of it.
  EXPECT_EQ(st::keep_months(db.con), st::STALE_WHOLE + 1);
  EXPECT_EQ(db.q("SELECT COUNT(*), SUM(seller_sku = 'GONE') FROM tax_month"),
            std::to_string(st::STALE_WHOLE + 1) + "|0");
  EXPECT_EQ(stale_count(db), "0");
  // With no marks left, load now works from the kept sums, so this covers the other path over the
  // same data.
  EXPECT_EQ(st::load(db.con).by_sku, st::load_from_lines(db.con).by_sku);
}

// A stale SKU-month is summed from the order-line index alone, as the whole history is.
TEST(SalesTax, OneMonthQueryReadsTheIndexAlone) {
  profit::testing::ProfitDb db;
  db.add({at8("A", "2026-06-01"), at8("A", "2026-06-02"), at8("B", "2026-06-01")});
  // ANALYZE runs at the end of the first round, so the second sees the plan chosen with table
  // statistics. SQLite may pick another index once it has them, and both plans must hold.
  for (const char* analysed : {"without statistics", "analysed"}) {
    SCOPED_TRACE(analysed);
    // EXPLAIN QUERY PLAN describes the query without running it, so its parameters can stay
    // unbound.
    const std::string plan = db.q("EXPLAIN QUERY PLAN " + profit::sales_tax::one_month_query());
    EXPECT_NE(plan.find("COVERING INDEX ix_ol_tax"), std::string::npos) << plan;
    // A temporary B-tree in the plan would mean SQLite sorts or groups on its own instead of using
    // the index order, which load relies on to get days ascending.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    db.con.exec("ANALYZE");
  }
}

// The whole history is read from the order-line index alone, never from the table's rows.
TEST(SalesTax, GroupedQueryReadsTheIndexAlone) {
  profit::testing::ProfitDb db;
  // One line is enough, because the plan and not the result is examined.
  db.add({at8("A", "2026-06-01")});
  const std::string plan = db.q("EXPLAIN QUERY PLAN " + profit::sales_tax::months_query());
  EXPECT_NE(plan.find("COVERING INDEX"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST(SalesTax, DefaultRateFromEarlierMonthsWeights) {
  profit::testing::ProfitDb db;
  // May: A sells 1,000 yen at 8 %, B 3,000 yen at 10 %.
  db.add({at("A", "2026-05-10", 1000, 74), at("B", "2026-05-11", 3000, 273)});
  // The range starts in June, so the weights come from the LOOKBACK = 3 months before it, March to
  // May.
  const TaxRates ranged = profit::sales_tax::load(db.con, "2026-06-01", "2026-06-30");
  ASSERT_TRUE(ranged.window);
  EXPECT_EQ(ranged.window->first, "2026-03");
  EXPECT_EQ(ranged.window->second, "2026-05");
  // Weighted by price: (1,000 x 0.08 + 3,000 x 0.10) / 4,000 = 380 / 4,000 = 0.095. An equal
  // weighting would give 0.09, as the load without a range does below.
  EXPECT_DOUBLE_EQ(ranged.default_rate("2026-06-01"), 0.095);
  EXPECT_DOUBLE_EQ(ranged.default_rate("2026-06-30"), 0.095);
  EXPECT_DOUBLE_EQ(ranged.rate("", "2026-06-05"), 0.095);
  // Before any step is in force.
  EXPECT_DOUBLE_EQ(ranged.default_rate("2026-05-01"), 0.1);
  // Without a range every SKU with steps weighs 1.
  const TaxRates plain = profit::sales_tax::load(db.con);
  EXPECT_FALSE(plain.window);
  EXPECT_DOUBLE_EQ(plain.default_rate("2026-06-01"), 0.09);
  // Text that is no day falls back to DEFAULT_RATE and does not throw.
  EXPECT_DOUBLE_EQ(plain.default_rate("not a day"), 0.1);

  // Only the keys matter to for_day; the counts are never read. Z has no steps and so shows the
  // default rate in the result.
  const std::map<std::string, int> sales{{"A", 1}, {"B", 1}, {"Z", 1}};
  const auto day = ranged.for_day(sales, "2026-06-02");
  EXPECT_EQ(day, (std::map<std::string, double>{{"A", 0.08}, {"B", 0.1}, {"Z", 0.095}}));
}

TEST(SalesTax, DefaultRateMovesOnStepsStartedWithinTheMonth) {
  TaxRates r;
  // Three lines on two days with ready set on the start day, so the steps differ in start and rate
  // alone.
  auto step = [](const char* start, double rate) { return Step{start, rate, 3, 2, start, start, {}}; };
  r.by_sku["A"] = {step("2026-04-01", 0.08)};
  r.by_sku["B"] = {step("2026-04-01", 0.1), step("2026-06-15", 0.01)};
  r.by_sku["C"] = {step("2026-06-20", 0.08)};
  r.by_sku["D"] = {step("2026-06-20", 0.1)};  // no weight in May: not counted
  // C has a weight in May but no step before 20 June. Until then its 1,000 yen must stay out of
  // both the sum and the divisor.
  r.weights["2026-05"] = {{"A", 1000}, {"B", 3000}, {"C", 1000}};
  r.window.emplace("2026-03", "2026-05");
  struct Case {
    const char* day;
    double want;
  };
  // From 1 June: (80 + 300) / 4,000 = 0.095. On the 15th B falls to 1 %, so its 300 becomes 30 and
  // the rate 110 / 4,000 = 0.0275. On the 20th C joins with 80 and the divisor grows to 5,000,
  // giving 0.038. The pairs 14/15 and 19/20 June pin each move to the exact day.
  const Case cases[] = {
      {"2026-06-01", 0.095},
      {"2026-06-14", 0.095},
      {"2026-06-15", (80.0 + 30) / 4000},
      {"2026-06-19", (80.0 + 30) / 4000},
      {"2026-06-20", (80.0 + 30 + 80) / 5000},
      {"2026-06-30", (80.0 + 30 + 80) / 5000},
      // Months after the window: every SKU with steps weighs 1.
      {"2026-09-10", (0.08 + 0.01 + 0.08 + 0.1) / 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    // A small tolerance, since the wanted values are summed in an order of their own and may
    // differ in the last bits.
    EXPECT_NEAR(r.default_rate(c.day), c.want, 1e-12);
  }
}

// The last day defaults to the start, and ready stays absent unless given, because the merge cases
// below test how a missing ready day is filled in.
Step st(const char* start, double rate, int lines, int days, const char* last = nullptr,
        std::optional<std::string> ready = std::nullopt) {
  return Step{start, rate, lines, days, last ? last : start, std::move(ready), {}};
}

TEST(SalesTax, ZeroConfirmationAndMerge) {
  struct Case {
    const char* name;
    std::vector<Step> in;
    std::string want;  // after confirm_zero then merge_steps
  };
  // In the first case the run holds 2 lines on 3 June and the third comes on the 5th, so the step
  // starts on the 5th, keeps the 3rd as origin, and the line of the 8th brings it to 4. A run is
  // broken by taxed lines only when they too reach 3 lines on 2 days: five on one day do not, 2 +
  // 1 on two days do.
  const Case cases[] = {
      {"a run of 3 zero lines on 2 days confirms from the day it gets there",
       {st("2026-06-01", 0.08, 3, 3, "2026-06-02", "2026-06-02"), st("2026-06-03", 0.0, 2, 1),
        st("2026-06-05", 0.0, 1, 1), st("2026-06-08", 0.0, 1, 1)},
       "2026-06-01 8% 3L 3D 2026-06-02 2026-06-02 -; 2026-06-05 0% 4L 3D 2026-06-08 2026-06-05 2026-06-03"},
      {"taxed lines on a single day inside the run do not break it",
       {st("2026-06-03", 0.0, 1, 1), st("2026-06-04", 0.08, 5, 1), st("2026-06-05", 0.0, 1, 1),
        st("2026-06-06", 0.0, 1, 1)},
       "2026-06-04 8% 5L 1D 2026-06-04 - -; 2026-06-06 0% 3L 3D 2026-06-06 2026-06-06 2026-06-03"},
      {"3 taxed lines on 2 days close an unconfirmed run: dropped",
       {st("2026-06-03", 0.0, 1, 1), st("2026-06-04", 0.08, 2, 1), st("2026-06-05", 0.08, 1, 1),
        st("2026-06-06", 0.0, 1, 1)},
       "2026-06-04 8% 3L 2D 2026-06-05 2026-06-05 -"},
      {"a confirmed run stays when taxed lines follow",
       {st("2026-06-03", 0.0, 2, 1), st("2026-06-04", 0.0, 1, 1), st("2026-06-10", 0.1, 3, 3, "2026-06-12")},
       "2026-06-04 0% 3L 2D 2026-06-04 2026-06-04 2026-06-03; 2026-06-10 10% 3L 3D 2026-06-12 - -"},
      {"merge: ready at the folded step's start when the earlier one held 2 lines",
       {st("2026-06-01", 0.08, 2, 2), st("2026-06-09", 0.08, 1, 1)},
       "2026-06-01 8% 3L 3D 2026-06-09 2026-06-09 -"},
      {"merge: else the folded step's own ready",
       {st("2026-06-01", 0.08, 1, 1), st("2026-06-09", 0.08, 3, 2, "2026-06-12", "2026-06-12")},
       "2026-06-01 8% 4L 3D 2026-06-12 2026-06-12 -"},
      {"merge: else the merged last day once the totals reach 3 lines on 2 days",
       {st("2026-06-01", 0.08, 1, 1), st("2026-06-09", 0.08, 2, 1, "2026-06-10")},
       "2026-06-01 8% 3L 2D 2026-06-10 2026-06-10 -"},
      {"merge: a ready day already set stays",
       {st("2026-06-01", 0.08, 3, 2, "2026-06-02", "2026-06-02"), st("2026-06-09", 0.08, 1, 1)},
       "2026-06-01 8% 4L 3D 2026-06-09 2026-06-02 -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Confirming comes first because dropping or moving zero-tax steps can leave steps of one rate
    // side by side, and merging then folds them: the 8 % steps of 2 and 1 lines become one of 3.
    EXPECT_EQ(show(profit::sales_tax::merge_steps(profit::sales_tax::confirm_zero(c.in))), c.want);
  }
}

// A step of `lines` lines on `days` days from `start` to `last` (ready once 3 lines on 2 days).
Step st(const std::string& start, double rate, std::int64_t lines, std::int64_t days, const std::string& last) {
  // Ready starts out absent and is set to the last day only when the counts reach both limits;
  // three lines on one day are not enough.
  Step s{start, rate, lines, days, last, std::nullopt, {}};
  if (lines >= 3 && days >= 2) s.ready = last;
  return s;
}
// Strong steps of 8 % for the first quarter, 1 % from 1 April: a SKU that followed the law.
std::vector<Step> followed(const std::string& last = "2026-04-20") {
  return {st("2026-01-05", 0.08, 20, 15, "2026-03-31"), st("2026-04-01", 0.01, 6, 5, last)};
}

// Prints "-" when the SKU has no move; the move's days and first fields are left out, so these
// cases do not check them.
std::string show_move(const profit::sales_tax::Summary& s) {
  if (!s.move) return "-";
  const auto& m = *s.move;
  return profit::taxrate::pct(m.old) + ">" + profit::taxrate::pct(m.new_rate) + " since " + m.since + " ready " +
         m.ready + " " + std::to_string(m.lines) + "L";
}

TEST(SalesTax, ShopPictureOfSkusAndChanges) {
  struct Case {
    const char* name;
    std::map<std::string, std::vector<Step>> steps;
    std::string today;
    std::string sku;
    std::optional<double> cur;
    std::string move;
    // events written "8%>1% n law_wide", ascending by key
    std::vector<std::string> events;
  };
  // The grace cases turn on one day: a change since 1 April plus GRACE_DAYS = 7 gives 8 April, so
  // it is law-wide when judged on the 8th and not on the 7th. C's 8 % sale of 12 April lies past
  // that day and blocks it. A single order sets the current rate at 1 %, one of LOW_RATES, but not
  // at 10 % while another SKU kept selling at that rate.
  const Case cases[] = {
      {"a stray 10 % between strong 8 % steps is noise",
       {{"A",
         {st("2026-03-01", 0.08, 5, 3, "2026-03-20"), st("2026-03-25", 0.1, 1, 1, "2026-03-25"),
          st("2026-04-01", 0.08, 5, 4, "2026-04-20")}}},
       "2026-05-01", "A", 0.08, "-", {}},
      {"a novel 1 % order after strong 8 % is the current rate",
       {{"A", {st("2026-01-05", 0.08, 9, 6, "2026-03-20"), st("2026-04-05", 0.01, 1, 1, "2026-04-05")}}},
       "2026-04-06", "A", 0.01, "8%>1% since 2026-04-05 ready 2026-04-05 1L", {"8%>1% 1 no"}},
      {"a single 10 % order is no move while 10 % never left the shop",
       {{"A", {st("2026-01-05", 0.08, 9, 6, "2026-03-20"), st("2026-04-05", 0.1, 1, 1, "2026-04-05")}},
        {"B", {st("2026-01-02", 0.1, 40, 30, "2026-04-10")}}},
       "2026-04-20", "A", 0.08, "-", {}},
      {"8 % to 1 % since 1 April is law-wide on 8 April",
       {{"A", followed("2026-04-08")}, {"B", followed("2026-04-09")}},
       "2026-04-08", "A", 0.01, "8%>1% since 2026-04-01 ready 2026-04-08 6L", {"8%>1% 2 law_wide"}},
      {"the same change judged on 7 April is not law-wide yet",
       {{"A", followed("2026-04-08")}, {"B", followed("2026-04-09")}},
       "2026-04-07", "A", 0.01, "8%>1% since 2026-04-01 ready 2026-04-08 6L", {"8%>1% 2 no"}},
      {"one SKU still selling at 8 % after the grace keeps the change from being law-wide",
       {{"A", followed()}, {"B", followed()}, {"C", {st("2026-01-05", 0.08, 30, 20, "2026-04-12")}}},
       "2026-04-20", "C", 0.08, "-", {"8%>1% 2 no"}},
      {"two law-wide changes away from 8 %: the one with more SKUs wins",
       {{"A", followed()},
        {"B", followed()},
        {"C", followed()},
        {"D", {st("2026-01-05", 0.08, 20, 15, "2026-03-31"), st("2026-04-03", 0.0, 4, 3, "2026-04-20")}}},
       "2026-04-25", "D", 0.0, "8%>0% since 2026-04-03 ready 2026-04-20 4L", {"8%>0% 1 no", "8%>1% 3 law_wide"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaxRates rates;
    for (const auto& [sku, steps] : c.steps) rates.by_sku[sku] = steps;
    // The shop keeps a reference to the rates, so they are declared before it and must outlive it.
    const profit::sales_tax::Shop shop(rates, c.today);
    const auto& info = shop.info.at(c.sku);
    EXPECT_EQ(info.cur, c.cur);
    EXPECT_EQ(show_move(info), c.move);
    std::vector<std::string> events;
    // The events are ordered by old rate, then new rate, so 8 % to 0 % is listed before 8 % to 1
    // %, and the wanted lists follow that order.
    for (const auto& [key, e] : shop.events)
      events.push_back(profit::taxrate::pct(key.first) + ">" + profit::taxrate::pct(key.second) + " " +
                       std::to_string(e.n) + " " + (e.law_wide ? "law_wide" : "no"));
    EXPECT_EQ(events, c.events);
  }
}

TEST(SalesTax, ShopHistoryAnswersSalesAndChangesPerRate) {
  TaxRates rates;
  rates.by_sku["A"] = followed();
  rates.by_sku["B"] = {st("2026-01-10", 0.08, 9, 6, "2026-02-20"), st("2026-05-02", 0.01, 4, 3, "2026-05-20")};
  // 10 % sold until January, absent for more than 60 days, back in May: a returned rate.
  rates.by_sku["C"] = {st("2026-01-01", 0.1, 5, 4, "2026-01-31"), st("2026-02-05", 0.08, 5, 4, "2026-02-28"),
                       st("2026-05-01", 0.1, 1, 1, "2026-05-01")};
  // C's 10 % stopped on 31 January and came back on 1 May, 90 days later, which exceeds EPOCH_GAP
  // = 60 and opens a new epoch. The 8 % steps of A, B and C together leave no such gap.
  const profit::sales_tax::Shop shop(rates, "2026-05-25");
  EXPECT_TRUE(shop.eligible(0.0));
  EXPECT_TRUE(shop.eligible(0.01));
  EXPECT_TRUE(shop.eligible(0.1));
  EXPECT_FALSE(shop.eligible(0.08));
  EXPECT_EQ(shop.epoch.at(0.1), "2026-05-01");
  // One order is enough here because 10 % counts as returned; for a rate that had never left the
  // shop it would be noise.
  EXPECT_EQ(shop.info.at("C").cur, 0.1);  // novel in its new epoch
  EXPECT_TRUE(shop.sold_between(0.08, "2026-03-01", "2026-04-01"));
  // The lower bound is inclusive, but the last 8 % step ended on 31 March, one day before it.
  EXPECT_FALSE(shop.sold_between(0.08, "2026-04-01", "2026-06-01"));
  // The upper bound is exclusive: A's 1 % step starts on 1 April itself and so does not count.
  EXPECT_FALSE(shop.sold_between(0.01, "2026-01-01", "2026-04-01"));
  const auto away = shop.first_away(0.08, "2026-01-01");
  ASSERT_TRUE(away);
  EXPECT_EQ(away->day, "2026-04-01");  // A's change, before C's 8 % to 10 % of 1 May
  EXPECT_EQ(away->rate, 0.01);
  // Asking one day later skips A's change and finds C's move to 10 % of 1 May, ahead of B's on 2
  // May.
  EXPECT_EQ(shop.first_away(0.08, "2026-04-02")->day, "2026-05-01");
  // B's change into 1 % on 2 May lies after the limit, so A's is the last one. The rate in the
  // answer is the one left behind, 8 %, whereas first_away gives the new one.
  const auto into = shop.last_into(0.01, "2026-04-30");
  ASSERT_TRUE(into);
  EXPECT_EQ(into->day, "2026-04-01");
  EXPECT_EQ(into->rate, 0.08);
  // One day before A's change there is none into 1 %, so the answer is absent.
  EXPECT_FALSE(shop.last_into(0.01, "2026-03-31"));
}

}  // namespace
