/*
 * Checks the days-left figures from the small helpers up to the JSON of both stock columns. The
 * helpers run through tables of cases; the queries run against a StockDb that each test or case
 * builds for itself and fills with groups, snapshots and order lines before calling. No database
 * state passes from one test to the next. The column tests hand in a fixed day, so their sales
 * window does not move with the clock.
 */
#include "app/profit/inventory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "app/core/timez.hpp"
#include "app/profit/stock_testing.hpp"
#include "app/store/plan.hpp"

namespace {

namespace inv = profit::inventory;
using profit::testing::Listing;
using profit::testing::OrderLine;
using profit::testing::Snap;
using profit::testing::StockDb;

// With the 30-day window used below, this day makes the pace run from 2026-04-15 to 2026-05-14.
constexpr std::chrono::year_month_day MAY15{std::chrono::year(2026), std::chrono::May, std::chrono::day(15)};
// The instant given to the stored snapshots; taken_at is compared with it as text, so the format
// matters too.
const std::string AT = "2026-05-15T00:00:00+00:00";

// Builds an expected Stock for comparison with ==, which compares `days` exactly. It suits figures
// that come out even, such as 10.0; others, such as 14.63, need EXPECT_NEAR on the field.
inv::Stock stock(std::int64_t qty, std::optional<double> days, bool alert,
                 std::optional<std::string> status = std::nullopt) {
  inv::Stock s;
  s.qty = qty;
  s.days = days;
  s.alert = alert;
  s.status = std::move(status);
  return s;
}

// The sums are 10, then 10 + 5 + 3 + 2 = 20, then 20 + 4 = 24. Taking reserved_total in place of
// reserved_customer would give 27 for "pending".
TEST(Inventory, ScopesNestTheirQuantities) {
  inv::SnapRow row;
  row.fulfillable = 10;
  row.inbound_working = 5;
  row.inbound_shipped = 3;
  row.inbound_receiving = 2;
  row.reserved_customer = 4;
  row.reserved_total = 7;  // never counted: only the units reserved for customers are
  row.unsellable = 9;
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"fulfillable", 10}, {"inbound", 20}, {"pending", 24}, {"bogus", 10}};
  for (const auto& [scope, want] : cases) EXPECT_EQ(inv::scope_qty(row, scope), want) << scope;
}

TEST(Inventory, WindowEndsYesterday) {
  struct Case {
    int n;
    std::chrono::year_month_day today;
    std::string first, last;
  };
  using namespace std::chrono;
  // The cases cross a month, a year and a leap day: 14 days before 2024-03-01 only end on February
  // 29 if the leap year is respected.
  const Case cases[] = {
      {30, MAY15, "2026-04-15", "2026-05-14"},
      {7, year(2026) / January / 1, "2025-12-25", "2025-12-31"},
      {14, year(2024) / March / 1, "2024-02-16", "2024-02-29"},
  };
  for (const auto& c : cases) {
    const auto [first, last] = inv::sales_window(c.n, c.today);
    EXPECT_EQ(first, c.first) << c.n;
    EXPECT_EQ(last, c.last) << c.n;
  }
}

// Damaged settings never fail the column: each reads as its default.
TEST(Inventory, DamagedSettingsReadAsDefaults) {
  struct Case {
    std::string key, value;
    inv::Settings want;
  };
  // 45 is in range but not a choice, and 7.5 must not be cut down to 7, which is one. For the
  // threshold, 1 and 90 are accepted while 0 and 91 fall back. Scopes match by exact case. Each
  // case compares the whole Settings, so a damaged key must leave the other two values at their
  // defaults.
  const Case cases[] = {
      {"inv_window_days", "45", {"fulfillable", 30, 15}},
      {"inv_window_days", "abc", {"fulfillable", 30, 15}},
      {"inv_window_days", "", {"fulfillable", 30, 15}},
      {"inv_window_days", "60", {"fulfillable", 60, 15}},
      {"inv_window_days", "7.5", {"fulfillable", 30, 15}},
      {"inv_alert_days", "0", {"fulfillable", 30, 15}},
      {"inv_alert_days", "91", {"fulfillable", 30, 15}},
      {"inv_alert_days", "1", {"fulfillable", 30, 1}},
      {"inv_alert_days", "90", {"fulfillable", 30, 90}},
      {"inv_alert_days", "-5", {"fulfillable", 30, 15}},
      {"inv_scope", "inbound", {"inbound", 30, 15}},
      {"inv_scope", "Pending", {"fulfillable", 30, 15}},
      {"inv_scope", "", {"fulfillable", 30, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // A new database for each case, so that a value stored by the previous one cannot decide this
    // result.
    StockDb db;
    db.set(c.key, c.value);
    EXPECT_EQ(inv::read_settings(db.con), c.want);
  }
}

TEST(Inventory, ShowNeedsTheSellerPartByApi) {
  struct Case {
    std::optional<std::string> stored;
    std::string sp;
    std::string_view want;
  };
  const Case cases[] = {
      {std::nullopt, "api", "fba"}, {"own", "api", "own"},  {"both", "api", "both"},
      {"both", "file", "fba"},      {"own", "file", "fba"}, {"fba", "file", "fba"},
      {"BOTH", "api", "fba"},       {"", "api", "fba"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(absent)") + " under " + c.sp);
    StockDb db;
    // An absent setting stays unwritten, which makes it a different case from a stored empty
    // string.
    if (c.stored) db.set("inv_show", *c.stored);
    // The ads part stays on the API throughout, so only the sp part can change the outcome.
    store::save(db.con, {{"sp", c.sp}, {"ads", "api"}});
    EXPECT_EQ(inv::read_show(db.con), c.want);
    const auto kinds = inv::show_kinds(c.want);
    // Looks at the first kind only: FBA leads for "fba" and for "both", and the own kind comes
    // first only when it stands alone.
    EXPECT_EQ(kinds.front(), "fba" == c.want || "both" == c.want ? "fba" : "own");
  }
  EXPECT_EQ(inv::show_kinds("both").size(), 2u);
  EXPECT_EQ(inv::show_kinds("both")[1], "own");
  EXPECT_EQ(inv::show_kinds("nonsense").size(), 1u);
  EXPECT_EQ(inv::show_kinds("nonsense")[0], "fba");
}

// Which order lines make the pace: the window's days, not cancelled, not excluded, and the channel
// split (an unknown channel shortens only the FBA stock's days).
TEST(Inventory, PaceCountsTheRightLines) {
  StockDb db;
  std::vector<OrderLine> lines;
  // The defaults describe an ordinary shipped line of one unit, so each call below spells out only
  // what makes its line special.
  auto line = [&](std::string sku, std::string day, std::optional<std::string> channel, std::int64_t qty = 1,
                  std::optional<std::string> status = "Shipped", std::string order = "") {
    OrderLine l;
    l.sku = sku;
    l.day = day;
    l.channel = channel;
    l.quantity = qty;
    l.status = status;
    l.order_id = order;
    lines.push_back(l);
  };
  // The quantities differ so that a wrongly counted line shows in the sum: the cancelled 7, the
  // excluded 9 and today's 50 would each push A past 6.
  line("A", "2026-04-14", "Amazon");      // before the window
  line("A", "2026-04-15", "Amazon", 2);   // first day
  line("A", "2026-05-14", "AFN", 3);      // last day
  line("A", "2026-05-15", "Amazon", 50);  // today: incomplete, left out
  line("A", "2026-05-01", "Amazon", 7, "Cancelled");
  line("A", "2026-05-01", "Amazon", 1, std::nullopt);  // no status yet: counts
  line("A", "2026-05-02", "Amazon", 9, "Shipped", "VINE-1");
  line("B", "2026-05-01", "Merchant", 4);
  line("B", "2026-05-01", "DEFAULT", 5);       // unknown
  line("B", "2026-05-01", std::nullopt, 6);    // unknown
  // Counts as self-shipped although it is in lower case with spaces around it.
  line("B", "2026-05-03", " mfn ", 1);
  db.add(lines);
  // The pace query matches on the order ID alone; the other values merely fill the row. It removes
  // the nine units of VINE-1.
  db.con.exec("INSERT INTO excluded_order VALUES ('VINE-1', 'i', 'vine', '', 0, 'x')");

  const auto [dfrom, dto] = inv::sales_window(30, MAY15);
  const inv::Sold fba = inv::sold_all(db.con, dfrom, dto);
  const inv::Sold own = inv::sold_self_all(db.con, dfrom, dto);
  // A is 2 + 3 + 1 = 6. B is 5 + 6 = 11 from its two lines of unknown channel.
  EXPECT_EQ(fba, (inv::Sold{{"A", 6}, {"B", 11}}));
  // B's 4 + 1 self-shipped units; A has no such line and so has no entry at all.
  EXPECT_EQ(own, (inv::Sold{{"B", 5}}));
  // C sold nothing and is missing from the result instead of being listed with 0.
  EXPECT_EQ(inv::sold_by_sku(db.con, dfrom, dto, {"A", "C"}), (inv::Sold{{"A", 6}}));
  EXPECT_EQ(inv::sold_self_by_sku(db.con, dfrom, dto, {"A", "B"}), own);
}

TEST(Inventory, PerSkuFormsCrossTheBindLimit) {
  StockDb db;
  std::vector<std::string> skus;
  // 2000 SKUs need three batches. S0 falls in the first and S1999 at the end of the last, so the
  // result is right only if the offsets advance and the batches are merged into one map.
  for (int i = 0; i < 2000; ++i) skus.push_back("S" + std::to_string(i));
  db.sold("S0", 1);
  db.sold("S1999", 2);
  EXPECT_EQ(inv::sold_by_sku(db.con, "2026-05-01", "2026-05-31", skus), (inv::Sold{{"S0", 1}, {"S1999", 2}}));
}

TEST(Inventory, DaysLeftAndAlert) {
  struct Case {
    double stock, sold;
    int n;
    std::optional<double> days;
    bool flagged;  // at threshold 15
  };
  // Covers a figure exactly on the threshold, one just below it, an empty stock, the two ways to
  // have no figure, and one just above. The empty stock is a known 0 days and is flagged, unlike
  // the stock without sales.
  const Case cases[] = {
      {20, 40, 30, 15.0, true},
      {20, 41, 30, 20 / (41.0 / 30), true},
      {0, 30, 30, 0.0, true},
      {7, 0, 30, std::nullopt, false},  // no sales: never infinity, never flagged
      {7, 3, 0, std::nullopt, false},
      {31, 60, 30, 15.5, false},
  };
  for (const auto& c : cases) {
    const auto d = inv::days_left(c.stock, c.sold, c.n);
    // Stops the test on a mismatch, because the lines after it dereference both values.
    ASSERT_EQ(d.has_value(), c.days.has_value()) << c.stock << "/" << c.sold;
    if (d) {
      EXPECT_DOUBLE_EQ(*d, *c.days);
    }
    EXPECT_EQ(inv::alert(d, 15), c.flagged) << c.stock << "/" << c.sold;
  }
  EXPECT_NEAR(*inv::days_left(20, 41, 30), 14.63, 0.01);
}

TEST(Inventory, FbaColumnOfAGroup) {
  StockDb db;
  // NOTFBA belongs to the group and has sales but gets no snapshot row; X has a row but belongs to
  // another group. Neither may show up in the column of group 1.
  db.group(1, "セット", {"A", "B", "C", "D", "E", "NOTFBA"});
  db.group(2, "他", {"X"});
  // The second number is the fulfillable quantity; E's third is inbound, so E counts 5 under
  // "fulfillable" and 5 + 2 = 7 under "inbound".
  db.fba({{"A", 10},
          {"B", 0},
          {"C", 20},
          {"D", 20},
          {"E", 5, 2},
          {"X", 1}},
         AT);
  db.sold("A", 30);
  db.sold("B", 30);
  db.sold("C", 40);
  db.sold("D", 41);
  db.sold("NOTFBA", 5);
  // Counted by mistake, it would turn A's 30 sales into 39 and its 10 days into about 7.7.
  db.sold("A", 9, "2026-05-15");  // today: not in the window

  const inv::FbaStock s = inv::product_stock(db.con, 1, "fulfillable", 30, 15, MAY15);
  EXPECT_EQ(s.taken_at, AT);
  ASSERT_EQ(s.skus.size(), 5u);  // a SKU never stored at FBA is not shown
  EXPECT_EQ(s.skus.at("A"), stock(10, 10.0, true));
  EXPECT_EQ(s.skus.at("B"), stock(0, 0.0, true));
  EXPECT_EQ(s.skus.at("C"), stock(20, 15.0, true));
  EXPECT_NEAR(*s.skus.at("D").days, 14.63, 0.01);
  EXPECT_EQ(s.skus.at("E"), stock(5, std::nullopt, false));
  // Group: 55 units over 141 sold in 30 days, from the sums.
  ASSERT_TRUE(s.product);
  // 10 + 0 + 20 + 20 + 5.
  EXPECT_EQ(s.product->qty, 55);
  // The sales are 30 + 30 + 40 + 41 = 141. The 5 units of NOTFBA stay out, since a SKU without a
  // snapshot row adds neither stock nor sales.
  EXPECT_DOUBLE_EQ(*s.product->days, 55 / (141.0 / 30));

  // The scope applies to the group too; E's inbound units count.
  EXPECT_EQ(inv::product_stock(db.con, 1, "inbound", 30, 15, MAY15).skus.at("E").qty, 7);

  const nlohmann::ordered_json j = s.to_json();
  // Days that are not known are written as null, and an FBA SKU has no status key.
  EXPECT_EQ(j["skus"]["E"].dump(), R"({"qty":5,"days":null,"alert":false})");
  EXPECT_EQ(j["scope"], "fulfillable");
  EXPECT_EQ(j["window"], 30);
  EXPECT_EQ(j["alert_days"], 15);
}

// Days left are judged in whole numbers: 65 in stock with 130 sold in 30 days is exactly 15 days,
// although the division gives 15.000000000000002.
TEST(Inventory, ExactlyTheThresholdIsFlagged) {
  // At 15 days the first case compares 65 × 30 = 1950 with 15 × 130 = 1950 and is flagged; one
  // more unit gives 1980 and is not. 11 with 22 sold is another exact tie, 330 on both sides.
  const struct {
    std::int64_t stock, sold;
    int n;
    bool want;
  } cases[] = {{65, 130, 30, true}, {11, 22, 30, true}, {66, 130, 30, false},
               {0, 1, 30, true},    {5, 0, 30, false},  {5, 3, 0, false}};
  for (const auto& c : cases) EXPECT_EQ(inv::lasts_at_most(c.stock, c.sold, c.n, 15), c.want) << c.stock << "/" << c.sold;

  StockDb db;
  db.group(1, "G", {"A"});
  db.fba({{"A", 65}}, AT);
  db.sold("A", 130);
  const inv::FbaStock s = inv::product_stock(db.con, 1, "fulfillable", 30, 15, MAY15);
  EXPECT_TRUE(s.skus.at("A").alert);
  // With a single SKU the group's sums equal that SKU's figures, so the total must be flagged by
  // the same tie.
  EXPECT_TRUE(s.product->alert);
}

TEST(Inventory, GroupDaysFromSums) {
  StockDb db;
  db.group(1, "G", {"A", "B"});
  db.fba({{"A", 10}, {"B", 0}}, AT);
  db.sold("A", 30);
  db.sold("B", 30);
  const inv::FbaStock s = inv::product_stock(db.con, 1, "fulfillable", 30, 15, MAY15);
  EXPECT_DOUBLE_EQ(*s.skus.at("A").days, 10);
  EXPECT_DOUBLE_EQ(*s.skus.at("B").days, 0);
  // The group has 10 units against 60 sold in 30 days, 2 a day, hence 5 days. Comparing the
  // optional itself makes an absent total fail here without being dereferenced.
  EXPECT_EQ(s.product, stock(10, 5.0, true));
}

TEST(Inventory, FetchWithoutRowsAgainstNeverFetched) {
  StockDb db;
  db.group(1, "G", {"A"});
  db.sold("A", 3);
  // The sale of A is not enough for a figure: without a snapshot the column stays empty, yet it
  // still reports the scope, window and threshold it was asked for.
  const auto never = inv::product_stock(db.con, 1, "fulfillable", 30, 15, MAY15).to_json();
  EXPECT_EQ(never.dump(),
            R"({"taken_at":null,"scope":"fulfillable","window":30,"alert_days":15,"product":null,"skus":{}})");
  // Records a fetch that returned no rows: the instant is now known, but there are still no SKUs
  // and no total.
  db.fba({}, AT);
  const auto empty = inv::product_stock(db.con, 1, "fulfillable", 30, 15, MAY15);
  EXPECT_EQ(empty.taken_at, AT);
  EXPECT_TRUE(empty.skus.empty());
  EXPECT_FALSE(empty.product);
  EXPECT_EQ(inv::latest(db.con).first, AT);

  // The FBA fetch above must not show up as an instant of the merchant stock; the two are recorded
  // separately.
  EXPECT_EQ(inv::own_stock(db.con, 1, 30, 15, MAY15).taken_at, std::nullopt);
  db.own({}, AT);
  EXPECT_EQ(inv::own_stock(db.con, 1, 30, 15, MAY15).taken_at, AT);
}

TEST(Inventory, OwnColumnOfAGroup) {
  StockDb db;
  db.group(1, "G", {"A", "B", "C"});
  // C is in the group without a listing and Z is listed outside the group, so two SKUs remain.
  db.own({{"A", 10, "Active"},
          {"B", -3, "Inactive"},
          {"Z", 1}},
         AT);
  db.sold("A", 20, "2026-05-10", "Merchant");
  db.sold("A", 50, "2026-05-10", "Amazon");  // FBA sales never shorten the own stock's days
  // Gives B a pace, so that its clamped quantity yields 0 days; without a sale the days would be
  // absent.
  db.sold("B", 3, "2026-05-10", "MFN");
  const std::chrono::sys_days asked{MAY15};
  // The report's `at` lies one day before the `now` passed below, and five days before the one in
  // the last check, where waiting has ended.
  db.set("mfn_stock_report", R"({"id":"r1","at":"2026-05-14T00:00:00+00:00"})");
  const inv::OwnStock s = inv::own_stock(db.con, 1, 30, 15, MAY15, core::Instant(asked));
  EXPECT_TRUE(s.waiting);
  ASSERT_EQ(s.skus.size(), 2u);
  // 20 self-shipped units in 30 days make 10 units last exactly 15 days, which still counts as
  // low. With the 50 Amazon units it would be about 4.3.
  EXPECT_EQ(s.skus.at("A"), stock(10, 15.0, true, "Active"));
  EXPECT_EQ(s.skus.at("B"), stock(0, 0.0, true, "Inactive"));  // a negative listing counts 0
  // Compares the whole text, so the order of the keys is checked along with the values.
  EXPECT_EQ(s.to_json().dump(),
            R"({"kind":"own","taken_at":"2026-05-15T00:00:00+00:00","waiting":true,"window":30,"alert_days":15,)"
            R"("skus":{"A":{"qty":10,"days":15.0,"alert":true,"status":"Active"},)"
            R"("B":{"qty":0,"days":0.0,"alert":true,"status":"Inactive"}}})");
  EXPECT_FALSE(inv::own_stock(db.con, 1, 30, 15, MAY15, core::Instant(asked + std::chrono::days(4))).waiting);
}

TEST(Inventory, ProductSkusAscending) {
  StockDb db;
  db.group(1, "G", {"b", "A", "a"});
  // Capitals sort before small letters because the order goes by byte value, and two SKUs that
  // differ only in case stay separate.
  EXPECT_EQ(inv::product_skus(db.con, 1), (std::vector<std::string>{"A", "a", "b"}));
}

}  // namespace
