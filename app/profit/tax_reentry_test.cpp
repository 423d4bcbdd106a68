// The open tax-rate changes and the cost re-entry on a real profile database: which SKUs get a
// row after a refresh and whether the re-entry window ticks them, the notice row, the preview's
// conversions and pair choice, skipping, and a cancelled FIFO wait handing its SKU back.
#include "app/profit/tax_reentry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "app/core/timez.hpp"
#include "app/platform/clock.hpp"
#include "app/profit/cost_switch.hpp"
#include "app/profit/order_lines_testing.hpp"
#include "app/profit/sales_tax.hpp"

namespace {

using profit::sales_tax::Step;
using profit::sales_tax::TaxRates;

// A step becomes ready on its last day once it has at least 3 lines on at least 2 days, and below
// that `ready` stays absent. For example, 6 lines on 5 days up to 2026-04-20 give ready =
// "2026-04-20". The counts are taken as passed, so a caller must keep them consistent with the
// dates.
Step st(const std::string& start, double rate, std::int64_t lines, std::int64_t days, const std::string& last) {
  Step s{start, rate, lines, days, last, std::nullopt, {}};
  if (lines >= 3 && days >= 2) s.ready = last;
  return s;
}
// 8 % for the first quarter, 1 % from `since`: a SKU that followed the law.
std::vector<Step> followed(const std::string& until = "2026-03-31", const std::string& since = "2026-04-01",
                           const std::string& last = "2026-04-20") {
  // The default steps have 20 lines on 15 days and 6 on 5, so st() marks both ready. A case that
  // moves the change must pass `until`, `since` and `last` together, or the steps would overlap or
  // leave a gap.
  return {st("2026-01-05", 0.08, 20, 15, until), st(since, 0.01, 6, 5, last)};
}

// Fills only the four fields that matter here and leaves the rest at the defaults of OrderLine.
// `price` includes `tax`: 1080 with 80 is a sale at 8 %, 1010 with 10 one at 1 %.
profit::testing::OrderLine line(const char* sku, const char* day, double price, double tax) {
  profit::testing::OrderLine l;
  l.sku = sku;
  l.day = day;
  l.price = price;
  l.tax = tax;
  return l;
}

platform::SysTime tax_at(const std::string& iso) {
  // The parse result is dereferenced unchecked, so `iso` must be a valid timestamp with its zone.
  // The cast brings the parsed time to the tick of the platform clock, which FakeClock takes.
  return std::chrono::time_point_cast<platform::SysTime::duration>(core::parse_iso(iso)->utc);
}

struct Cost {
  // `from` is the day the cost applies from, while `created` below is the moment it was entered.
  // Cases about which rate a cost includes set both to the same day; a test that sets only `from`
  // leaves the entry time in January.
  std::string sku, from = "2026-01-01";
  // 1080 is 1000 yen plus 8 %, so a conversion to 1 % gives a round 1010 and a wrong base shows at
  // once.
  double cogs = 1080;
  std::string created = "2026-01-01T00:00:00+00:00";
  std::string source = "manual";
};
// Rates are fractions, 0.08 for 8 %. An empty `decided` or `how` means not set, and change()
// stores it as NULL.
struct Change {
  std::string sku;
  double old_rate, new_rate;
  std::string since, status, decided, how;
};

// A profile database with one product group, into which the tests write costs and tax changes
// directly. SKUs come into being on first mention, so a test can name them in any call without
// setting them up, and the order of first mention decides the order of creation.
class TaxDb : public profit::testing::ProfitDb {
 public:
  TaxDb() { group(1, "せっけん"); }
  std::int64_t id(const std::string& sku) {
    // The cache keeps a SKU from being inserted twice: cost() and change() for "A" must land on
    // the same sku_id, or the joins in rows_of() would split its history.
    if (auto it = ids.find(sku); it != ids.end()) return it->second;
    return ids[sku] = ProfitDb::sku(sku, 1);
  }
  void cost(const Cost& c) {
    // Shipping is fixed at 30, which is the 30.0 the preview test finds in its `cols`.
    SQLite::Statement ins(con, "INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, shipping, source, "
                               "created_at) VALUES (?, ?, ?, 30, ?, ?)");
    ins.bind(1, id(c.sku));
    ins.bind(2, c.from);
    ins.bind(3, c.cogs);
    ins.bind(4, c.source);
    ins.bind(5, c.created);
    ins.exec();
  }
  void change(const Change& c) {
    // `lines` is not written, so a row placed by hand shows 0 lines until a refresh counts them.
    // NULLIF turns the empty strings into NULL, as an open row has neither a decision time nor a
    // way it was decided.
    SQLite::Statement ins(con, "INSERT INTO tax_change (sku_id, old_rate, new_rate, since, status, how, detected_at, "
                               "decided_at) VALUES (?, ?, ?, ?, ?, NULLIF(?, ''), '2026-01-01T00:00:00+00:00', "
                               "NULLIF(?, ''))");
    ins.bind(1, id(c.sku));
    ins.bind(2, c.old_rate);
    ins.bind(3, c.new_rate);
    ins.bind(4, c.since);
    ins.bind(5, c.status);
    // The columns run how, then decided, while the struct has decided before how. Follow the SQL
    // when adding a column, since both are text and a swap would raise no error.
    ins.bind(6, c.how);
    ins.bind(7, c.decided);
    ins.exec();
  }
  // "old new since lines status" of the SKU's rows, ascending by old rate.
  std::string rows_of(const std::string& sku) {
    // q() joins columns with "|" and rows with ";", so an SKU without rows gives an empty string.
    // The sort by old rate makes the result independent of the order in which a refresh writes the
    // rows.
    return q("SELECT t.old_rate, t.new_rate, t.since, t.lines, t.status FROM tax_change t JOIN sku s ON "
             "s.sku_id = t.sku_id WHERE s.seller_sku = '" + sku + "' ORDER BY t.old_rate");
  }
  std::string all_rows() {
    // Adds the SKU and `how` to what rows_of() shows. An open row has no `how`, so its text ends
    // in a bare "|".
    return q("SELECT s.seller_sku, t.old_rate, t.new_rate, t.since, t.lines, t.status, COALESCE(t.how, '') "
             "FROM tax_change t JOIN sku s ON s.sku_id = t.sku_id ORDER BY s.seller_sku, t.old_rate");
  }
  std::map<std::string, std::int64_t> ids;
};

// The reason given with an unticked offer when one SKU changed its rate while the rest of the shop
// did not. Two cases below expect it word for word.
constexpr const char* ALONE =
    "この商品だけ税率が変わっています（Amazon の税の設定の直しかもしれません。仕入れの税率が変わっていなければ、"
    "入れ直しは要りません）";

TEST(TaxChange, RefreshOffersRealChangesAndRemembersDecisions) {
  // One scenario: the order history as rate steps, the costs and change rows that exist before the
  // refresh, the day it runs, and what is then expected for the single SKU under test. Other SKUs
  // in `steps` are there to shape what the shop as a whole did.
  struct Case {
    const char* name;
    std::map<std::string, std::vector<Step>> steps;
    std::vector<Cost> costs;  // every SKU of `steps` without one gets the default cost
    // Rows already in the table when the refresh starts, to show which decisions survive it and
    // which are opened again.
    std::vector<Change> before;
    std::string today;
    std::string sku;
    // The rows in the form of rows_of(); empty means that the refresh must leave no row for the
    // SKU.
    std::string want_rows;
    std::optional<bool> check;  // the plan's tick for the SKU; absent: no plan entry
    std::string reason;
  };
  // Several cases come in pairs that differ in one fact, so keep the twins together when changing
  // one. G's cost entered on 27 March, 5 days before the change of 1 April, is ambiguous, while
  // one entered on 24 March, 8 days before, counts as including 8 %. Likewise C gets a row on 20
  // April but none on 20 August, and a skip of 3 April holds for the change of 1 April but not for
  // that of 10 May.
  const Case cases[] = {
      {"law-wide 8 % to 1 %: a SKU that has not sold since gets a row without lines, ticked",
       {{"A", followed()}, {"B", followed()}, {"C", {st("2026-01-05", 0.08, 30, 20, "2026-03-10")}}},
       {}, {}, "2026-04-20", "C", "0.08|0.01|2026-04-01|0|open", true, ""},
      {"the same change no longer recent: no row for the SKU that has not sold since",
       {{"A", followed()}, {"B", followed()}, {"C", {st("2026-01-05", 0.08, 30, 20, "2026-03-10")}}},
       {}, {}, "2026-08-20", "C", "", true, ""},
      {"the SKU that sold at the new rate carries its lines and is ticked",
       {{"A", followed()}, {"B", followed()}},
       {}, {}, "2026-04-20", "A", "0.08|0.01|2026-04-01|6|open", true, ""},
      {"re-entered at 1 % and selling at 8 % again: 1 % to 8 %, unticked",
       {{"D",
         {st("2026-01-05", 0.08, 20, 15, "2026-03-31"), st("2026-04-01", 0.01, 6, 5, "2026-04-20"),
          st("2026-05-01", 0.08, 5, 4, "2026-05-20")}}},
       {}, {{"D", 0.08, 0.01, "2026-04-01", "done", "2026-04-25T00:00:00+00:00", "date"}}, "2026-06-01", "D",
       "0.01|0.08|2026-05-01|5|open;0.08|0.01|2026-04-01|0|done", false,
       "この商品の注文は 8% です。1% に入れ直した原価が合っていないかもしれません（戻すならチェックしてください）"},
      {"a single SKU moving from 10 % to 8 %: offered unticked",
       {{"E", {st("2026-01-05", 0.1, 20, 15, "2026-03-31"), st("2026-04-01", 0.08, 6, 5, "2026-04-20")}},
        {"F", {st("2026-01-02", 0.1, 40, 30, "2026-04-20")}}},
       {}, {}, "2026-04-25", "E", "0.1|0.08|2026-04-01|6|open", false, ALONE},
      {"its cost entered on the first day of the 8 % step (another SKU left 10 % for 1 % before): it includes 8 %",
       {{"E", {st("2026-01-05", 0.1, 20, 15, "2026-03-31"), st("2026-04-01", 0.08, 6, 5, "2026-04-20")}},
        {"F", {st("2026-01-02", 0.1, 40, 30, "2026-04-20")}},
        {"H", {st("2026-01-02", 0.1, 20, 15, "2026-03-09"), st("2026-03-10", 0.01, 10, 8, "2026-04-20")}}},
       {{"E", "2026-04-01", 1080, "2026-04-01T03:00:00+00:00"}}, {}, "2026-04-25", "E", "", std::nullopt, ""},
      {"entered on the last day it sold at 10 %: it includes 10 %",
       {{"E", {st("2026-01-05", 0.1, 20, 15, "2026-03-31"), st("2026-04-01", 0.08, 6, 5, "2026-04-20")}},
        {"F", {st("2026-01-02", 0.1, 40, 30, "2026-04-20")}}},
       {{"E", "2026-03-31", 1100, "2026-03-31T03:00:00+00:00"}}, {}, "2026-04-25", "E", "0.1|0.08|2026-04-01|6|open",
       false, ALONE},
      {"a cost entered 5 days before the shop's change: which rate it includes is unknown",
       {{"A", followed()}, {"B", followed()},
        {"G", {st("2026-01-05", 0.08, 9, 6, "2026-02-28"), st("2026-04-10", 0.01, 4, 3, "2026-04-20")}}},
       {{"G", "2026-03-27", 1080, "2026-03-27T03:00:00+00:00"}}, {}, "2026-04-25", "G",
       "0.08|0.01|2026-04-10|4|open", false, std::string(profit::sales_tax::AMBIGUOUS)},
      {"a cost entered 8 days before, the shop still selling at 8 %: it includes 8 %",
       {{"A", followed()}, {"B", followed()},
        {"G", {st("2026-01-05", 0.08, 9, 6, "2026-02-28"), st("2026-04-10", 0.01, 4, 3, "2026-04-20")}}},
       {{"G", "2026-03-24", 1080, "2026-03-24T03:00:00+00:00"}}, {}, "2026-04-25", "G",
       "0.08|0.01|2026-04-10|4|open", true, ""},
      {"skipped on 3 April for the change since 1 April: stays skipped",
       {{"A", followed()}, {"B", followed()}, {"C", {st("2026-01-05", 0.08, 30, 20, "2026-03-10")}}},
       {}, {{"C", 0.08, 0.01, "2026-04-01", "skip", "2026-04-03T01:00:00+00:00", ""}}, "2026-04-20", "C",
       "0.08|0.01|2026-04-01|0|skip", true, ""},
      {"skipped on 3 April, a later change of the pair since 10 May: open again",
       {{"A", followed("2026-05-09", "2026-05-10", "2026-05-25")},
        {"B", followed("2026-05-09", "2026-05-10", "2026-05-25")},
        {"C", {st("2026-01-05", 0.08, 30, 20, "2026-03-10")}}},
       {}, {{"C", 0.08, 0.01, "2026-04-01", "skip", "2026-04-03T01:00:00+00:00", ""}}, "2026-06-01", "C",
       "0.08|0.01|2026-05-10|0|open", true, ""},
      {"re-entered for 8 % to 1 % last year, back at 8 % since: the same change reopens its done row",
       {{"A", followed()},
        {"B", followed()},
        {"K",
         {st("2025-01-06", 0.08, 20, 15, "2025-03-31"), st("2025-04-01", 0.01, 20, 15, "2025-09-30"),
          st("2025-10-01", 0.08, 20, 15, "2025-12-20"), st("2026-04-01", 0.01, 6, 5, "2026-04-20")}}},
       {{"K", "2025-01-01", 1080, "2025-01-01T00:00:00+00:00"},
        {"K", "2025-04-20", 1010, "2025-04-20T00:00:00+00:00"},
        {"K", "2025-10-10", 1080, "2025-10-10T00:00:00+00:00"}},
       {{"K", 0.08, 0.01, "2025-04-01", "done", "2025-04-20T00:00:00+00:00", "date"},
        {"K", 0.01, 0.08, "2025-10-01", "done", "2025-10-10T00:00:00+00:00", "date"}},
       "2026-04-25", "K", "0.01|0.08|2025-10-01|0|done;0.08|0.01|2026-04-01|6|open", true, ""},
      {"an open row the plan no longer wants is deleted",
       {{"H", {st("2026-01-05", 0.08, 30, 20, "2026-04-10")}}},
       {}, {{"H", 0.1, 0.08, "2026-03-01", "open", "", ""}}, "2026-04-20", "H", "", std::nullopt, ""},
  };
  // Each case gets its own database and clock, so no row or decision leaks into the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 03:00 UTC is noon in Japan, so the calendar day is the same in both zones and equals
    // `today`.
    platform::FakeClock clock(tax_at(c.today + "T03:00:00Z"));
    platform::ScopedClock use(&clock);
    TaxDb db;
    TaxRates rates;
    for (const auto& [sku, steps] : c.steps) {
      rates.by_sku[sku] = steps;
      bool has = false;
      for (const Cost& k : c.costs) has = has || k.sku == sku;
      // The default cost was entered on 1 January, before the sales of the 2026 steps, so it
      // includes the rate the SKU sold at first. A SKU with costs of its own must not get it too,
      // as it would add a second entry to the history.
      if (!has) db.cost({sku});
    }
    for (const Cost& k : c.costs) db.cost(k);
    for (const Change& ch : c.before) db.change(ch);
    // Runs after all costs and old rows are in place, because the outcome depends on both: a cost
    // entered at the new rate suppresses a row, and a done or skipped row can keep its status.
    profit::sales_tax::refresh(db.con, rates, c.today);
    EXPECT_EQ(db.rows_of(c.sku), c.want_rows);
    const profit::sales_tax::Shop shop(rates, c.today);
    // The plan is asked separately from the table because the two can differ: a SKU that has not
    // sold since an old change has no row but is still planned and ticked, and a skipped one keeps
    // both its skip and its tick.
    const auto planned = profit::sales_tax::plan(db.con, shop, {{c.sku, db.id(c.sku)}});
    // Must be an ASSERT: planned.at() below would throw if the entry were absent.
    ASSERT_EQ(planned.count(db.id(c.sku)) > 0, c.check.has_value());
    if (c.check) {
      EXPECT_EQ(planned.at(db.id(c.sku)).check, *c.check);
      EXPECT_EQ(planned.at(db.id(c.sku)).reason, c.reason);
    }
  }
}

// A refresh is all or nothing. The trigger makes its last step fail after new rows were written,
// and the table must then be as before. refresh() passes the error on, while refresh_safe() turns
// it into a warning that is returned and logged.
TEST(TaxChange, FailingRefreshLeavesTheTableAndWarns) {
  platform::FakeClock clock(tax_at("2026-04-20T03:00:00Z"));
  platform::ScopedClock use(&clock);
  TaxDb db;
  TaxRates rates;
  rates.by_sku["A"] = followed();
  rates.by_sku["B"] = followed();
  // H has sold at 8 % throughout, so its open row for 10 % to 8 % below has no ground and the
  // refresh wants to delete it. That deletion is what sets off the trigger.
  rates.by_sku["H"] = {st("2026-01-05", 0.08, 30, 20, "2026-04-10")};
  for (const char* sku : {"A", "B", "H"}) db.cost({sku});
  db.change({"H", 0.1, 0.08, "2026-03-01", "open", "", ""});
  // The new rows of A and B are written before H's stale row is deleted, which fails.
  db.con.exec("CREATE TRIGGER no_delete BEFORE DELETE ON tax_change BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // Holds only H's row. If the writes for A and B were not rolled back, their rows would show up
  // in the comparison.
  const std::string before = db.all_rows();
  EXPECT_THROW(profit::sales_tax::refresh(db.con, rates, "2026-04-20"), std::exception);
  EXPECT_EQ(db.all_rows(), before);

  std::vector<std::string> logged;
  // No day is passed here; the pinned clock stands at the same 20 April that the direct call above
  // was given.
  const auto warning =
      profit::sales_tax::refresh_safe(db.con, rates, [&](const std::string& l) { logged.push_back(l); });
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning, "税率の変化を確かめられませんでした（RuntimeError: disk says no）");
  // One failure gives one log line, and it carries the returned text behind the warning prefix, so
  // screen and log agree.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "  [警告] " + *warning);
  EXPECT_EQ(db.all_rows(), before);

  db.con.exec("DROP TRIGGER no_delete");
  EXPECT_FALSE(profit::sales_tax::refresh_safe(db.con, rates, [&](const std::string& l) { logged.push_back(l); }));
  // With the trigger gone the same input goes through: A and B have their rows with 6 lines each,
  // and H's stale row has disappeared. The earlier failures left nothing behind that blocks it.
  EXPECT_EQ(db.all_rows(), "A|0.08|0.01|2026-04-01|6|open|;B|0.08|0.01|2026-04-01|6|open|");
}

// The notice counts SKUs with open changes, names their pairs and carries a signature made of the
// earliest start and the pairs. The signature must stay the same while the change is the same,
// whatever the number of SKUs.
TEST(TaxChange, NoticeRowNamesThePairsAndKeepsItsSignature) {
  TaxDb db;
  EXPECT_FALSE(profit::sales_tax::notice_row(db.con));
  db.change({"A", 0.1, 0.08, "2026-10-05", "open", "", ""});
  db.change({"B", 0.08, 0.01, "2026-10-01", "open", "", ""});
  // C is done and starts a month earlier than the others. If it were counted, the text would say 3
  // products and the date would be 9/1 instead of 10/1.
  db.change({"C", 0.08, 0.01, "2026-09-01", "done", "2026-09-02T00:00:00+00:00", "date"});
  auto row = profit::sales_tax::notice_row(db.con);
  ASSERT_TRUE(row);
  // Comparing the dumps of ordered JSON checks the order of the keys as well as their values.
  EXPECT_EQ(row->dump(),
            nlohmann::ordered_json({{"kind", "tax"},
                                    {"text", "税率が変わった注文が入りました（2商品）"},
                                    {"title", "8%→1%・10%→8% の注文が 10/1 から入っています。押すと 設定＞商品マスタ "
                                              "の原価の入れ直しを開きます（仕入れの税率も変わっていれば、原価の入れ直しが要ります）"},
                                    {"go", "taxcost"},
                                    {"sig", "tax:2026-10-01:0.08>0.01,0.1>0.08"}})
                .dump());
  // More SKUs joining the same change keep the signature; a SKU of a system group is left out.
  db.change({"D", 0.08, 0.01, "2026-10-03", "open", "", ""});
  db.con.exec("INSERT INTO sku (product_id, seller_sku) SELECT MIN(product_id), 'Z' FROM product WHERE status = 'system'");
  // This row would be noticed if it slipped in: its start in January would replace 2026-10-01 in
  // the signature, and 0.05>0.1 would appear as a further pair.
  db.con.exec("INSERT INTO tax_change (sku_id, old_rate, new_rate, since, detected_at) "
              "SELECT sku_id, 0.05, 0.1, '2026-01-01', 'x' FROM sku WHERE seller_sku = 'Z'");
  row = profit::sales_tax::notice_row(db.con);
  // The count goes from 2 to 3 for D alone. D starts on 3 October, after the earliest start, so
  // the date in the signature does not move.
  EXPECT_EQ((*row)["text"], "税率が変わった注文が入りました（3商品）");
  EXPECT_EQ((*row)["sig"], "tax:2026-10-01:0.08>0.01,0.1>0.08");
}

// A done mark names the rate the cost includes only when it is a rate a sale can carry; any other
// stored rate tells nothing (it would open a false change at the next refresh).
TEST(TaxChange, ADoneMarksRateCountsOnlyWhenRecognised) {
  // Without any order history the done mark is the only source from which a basis could come.
  const TaxRates rates;
  // 0.0 is a valid rate and must come back as a value, not be taken for absent; 0.085 lies between
  // two real rates and must not be drawn to either.
  const std::pair<double, std::optional<double>> cases[] = {{0.08, 0.08}, {0.01, 0.01}, {0.0, 0.0},
                                                            {0.5, std::nullopt}, {0.085, std::nullopt}};
  for (const auto& [done, want] : cases) {
    profit::tax_reentry::CostEntry e;
    e.done.emplace(done, "2026-05-01T00:00:00+00:00");
    EXPECT_EQ(profit::tax_reentry::cost_basis(rates, "A", e), want) << done;
  }
}

// The cost is stripped of the old rate and the new one is put on: 1080 / 1.08 = 1000, times 1.01 =
// 1010. From 0 % to 10 %, 5 becomes 5.5 and is rounded up to 6. A zero cost stays zero.
TEST(TaxReentry, ConvertRoundsHalfUpToWholeYen) {
  struct Case {
    double cost, old_rate, new_rate, want;
  };
  for (const Case& c : {Case{1080, 0.08, 0.01, 1010}, Case{110, 0.1, 0.08, 108}, Case{5, 0.0, 0.1, 6},
                        Case{1620, 0.08, 0.01, 1515}, Case{0, 0.08, 0.1, 0}}) {
    EXPECT_EQ(profit::tax_reentry::convert(c.cost, c.old_rate, c.new_rate), c.want) << c.cost;
  }
}

// A cost_switch row of the SKU: a waiting (or cancelled) switch-over to `cogs`.
void wait_row(TaxDb& db, std::int64_t id, const std::string& sku, double cogs, const std::string& status,
              const std::string& entered = "2026-02-01T00:00:00+00:00") {
  // The old cost is fixed at 1080, the default of Cost, so a SKU with a default cost fits its
  // switch-over.
  SQLite::Statement ins(db.con, "INSERT INTO cost_switch (id, sku_id, cogs_incl_tax, old_cogs, base_at, base_day, "
                                "status, created_at, entered_at) VALUES (?, ?, ?, 1080, ?, ?, ?, ?, ?)");
  ins.bind(1, id);
  ins.bind(2, db.id(sku));
  ins.bind(3, cogs);
  ins.bind(4, entered);
  // The first ten characters of the timestamp are its day, so `entered` must start with
  // YYYY-MM-DD.
  ins.bind(5, entered.substr(0, 10));
  ins.bind(6, status);
  ins.bind(7, entered);
  ins.bind(8, entered);
  ins.exec();
}

// The preview proposes a new cost per SKU. With a switch-over waiting, it must convert the cost
// that is to come (1620 to 1515), not the present 1080. A SKU that already has a cost starting
// after the chosen day is shown but cannot be ticked.
TEST(TaxReentry, PreviewConvertsTheWaitingCostAndDisablesLaterCosts) {
  platform::FakeClock clock(tax_at("2026-04-20T03:00:00Z"));
  platform::ScopedClock use(&clock);
  TaxDb db;
  std::vector<profit::testing::OrderLine> lines;
  for (const char* sku : {"A", "B"}) {
    // Three lines on three days at each rate, which meets the measure st() uses for a ready step.
    for (const char* day : {"2026-01-05", "2026-02-10", "2026-03-20"}) lines.push_back(line(sku, day, 1080, 80));
    for (const char* day : {"2026-04-02", "2026-04-05", "2026-04-09"}) lines.push_back(line(sku, day, 1010, 10));
  }
  db.add(lines);
  db.cost({"A"});
  // B's cost starts on 1 May, after the 20 April from which the preview is asked to re-enter; this
  // alone disables its row.
  db.cost({"B", "2026-05-01"});
  wait_row(db, 7, "A", 1620, "waiting");
  db.change({"A", 0.08, 0.01, "2026-04-02", "open", "", ""});
  db.change({"B", 0.08, 0.01, "2026-04-02", "open", "", ""});

  const auto p = profit::tax_reentry::preview(db.con, 0.08, 0.01, "2026-04-20");
  EXPECT_EQ(p["old"], 0.08);
  EXPECT_EQ(p["new"], 0.01);
  EXPECT_EQ(p["from"], "2026-04-20");
  // Both SKUs count in `n`, even though B's row is disabled: the pair list reflects the open
  // changes, not what can be ticked.
  EXPECT_EQ(p["pairs"].dump(), R"([{"old":0.08,"new":0.01,"n":2,"since":"2026-04-02"}])");
  EXPECT_EQ(p["rates"].dump(), "[0.0,0.01,0.05,0.08,0.1]");
  ASSERT_EQ(p["rows"].size(), 2u);
  const auto& a = p["rows"][0];
  // `cogs` keeps the present cost while `base` is the figure that was converted, here the waiting
  // 1620: 1620 / 1.08 = 1500, times 1.01 = 1515.
  EXPECT_EQ(a.dump(),
            R"({"sku_id":1,"seller_sku":"A","name":"せっけん","cogs":1080.0,"cols":{"shipping":30.0,)"
            R"("inbound_shipping":0.0,"storage":0.0,"outsourcing":0.0,"shipping_mfn":null},)"
            R"("wait":{"id":7,"cogs":1620.0},"base":1620.0,"new_cogs":1515.0,"since":"2026-04-02","kind":"same",)"
            R"("status":"open","checked":true,"disabled":false,"reason":""})");
  const auto& b = p["rows"][1];
  // The conversion is still worked out for a disabled row, so the seller sees the figure along
  // with the reason.
  EXPECT_EQ(b["new_cogs"], 1010.0);
  EXPECT_EQ(b["disabled"], true);
  EXPECT_EQ(b["checked"], false);
  EXPECT_EQ(b["reason"], "2026-05-01 からの原価が入っているので、2026-04-20 からは入れ直せません");

  // No pair or the same rate twice: nothing to show; the preview wrote nothing.
  EXPECT_TRUE(profit::tax_reentry::preview(db.con, 0.08, std::nullopt)["rows"].empty());
  // Equal rates would convert each cost to itself, so they are treated like a missing pair.
  EXPECT_TRUE(profit::tax_reentry::preview(db.con, 0.08, 0.08)["rows"].empty());
  EXPECT_EQ(db.all_rows(), "A|0.08|0.01|2026-04-02|0|open|;B|0.08|0.01|2026-04-02|0|open|");
}

// Called without a pair, the preview picks one itself: the earliest with at least one row that is
// not disabled, or simply the earliest when there is none.
TEST(TaxReentry, PreviewShowsTheEarliestPairWithARowToReenter) {
  struct Case {
    const char* name;
    std::string small_from, large_from;  // cost days of the 10 % -> 8 % SKUs and of the 8 % -> 1 % ones
    double want_old;
  };
  const Case cases[] = {
      {"the earlier pair has a row to re-enter", "2026-01-01", "2026-01-01", 0.1},
      {"the earlier pair's rows are all disabled: the next one", "2026-06-01", "2026-01-01", 0.08},
      {"every row disabled: the earliest pair", "2026-06-01", "2026-06-01", 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaxDb db;
    // Three SKUs have the later change and two the earlier one, so "most rows" and "earliest"
    // point to different pairs and the two orders cannot be confused.
    for (const char* sku : {"A", "B", "C"}) {
      db.cost({sku, c.large_from});
      db.change({sku, 0.08, 0.01, "2026-04-01", "open", "", ""});
    }
    for (const char* sku : {"D", "E"}) {
      // A cost from 2026-06-01 lies after the preview day of 2026-04-20 and disables the row,
      // while one from 2026-01-01 leaves it open to re-entry.
      db.cost({sku, c.small_from});
      db.change({sku, 0.1, 0.08, "2026-03-20", "open", "", ""});
    }
    const auto open = profit::tax_reentry::open_pairs(db.con);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].old, 0.08);  // most rows first
    const auto p = profit::tax_reentry::preview(db.con, std::nullopt, std::nullopt, "2026-04-20");
    EXPECT_EQ(p["old"], c.want_old);
    EXPECT_EQ(p["pairs"][0]["old"], 0.1);  // by earliest start
    // The number of rows confirms that the rows belong to the chosen pair: 2 for 10 % to 8 % and 3
    // for 8 % to 1 %.
    EXPECT_EQ(p["rows"].size(), c.want_old == 0.1 ? 2u : 3u);
  }
}

TEST(TaxReentry, SkipTouchesOnlyOpenRowsOfThePair) {
  platform::FakeClock clock(tax_at("2026-04-20T03:00:00Z"));
  platform::ScopedClock use(&clock);
  TaxDb db;
  db.change({"A", 0.08, 0.01, "2026-04-01", "open", "", ""});
  db.change({"B", 0.08, 0.01, "2026-04-01", "done", "2026-04-10T00:00:00+00:00", "date"});
  db.change({"C", 0.1, 0.08, "2026-04-01", "open", "", ""});
  // An empty list skips nothing; it does not stand for all SKUs of the pair.
  EXPECT_EQ(profit::tax_reentry::skip(db.con, {}, 0.08, 0.01), 0);
  EXPECT_EQ(profit::tax_reentry::skip(db.con, {db.id("B")}, 0.08, 0.01), 0);
  // Of the three only A counts: B is already done and C is open for another pair. The return value
  // is the number of rows changed.
  EXPECT_EQ(profit::tax_reentry::skip(db.con, {db.id("A"), db.id("B"), db.id("C")}, 0.08, 0.01), 1);
  // The skip is stamped with the pinned clock, and B keeps its earlier decision time.
  EXPECT_EQ(db.q("SELECT s.seller_sku, t.status, COALESCE(t.decided_at, '') FROM tax_change t JOIN sku s ON "
                 "s.sku_id = t.sku_id ORDER BY s.seller_sku"),
            "A|skip|2026-04-20T03:00:00+00:00;B|done|2026-04-10T00:00:00+00:00;C|open|");
}

// A re-entry that relies on a switch-over is marked "fifo:" plus the id of the wait. The mark
// holds through a refresh until it is forgotten for exactly that wait, after which the next
// refresh offers the change again.
TEST(TaxReentry, CancelledWaitHandsTheSkuBackToTheOpenChanges) {
  platform::FakeClock clock(tax_at("2026-04-25T03:00:00Z"));
  platform::ScopedClock use(&clock);
  TaxDb db;
  TaxRates rates;
  rates.by_sku["A"] = followed();
  rates.by_sku["B"] = followed();
  rates.by_sku["C"] = {st("2026-01-05", 0.08, 30, 20, "2026-03-10")};
  for (const char* sku : {"A", "B", "C"}) db.cost({sku});
  wait_row(db, 7, "C", 1010, "cancelled", "2026-04-21T00:00:00+00:00");
  profit::tax_reentry::mark_done(db.con, db.id("C"), 0.08, 0.01, "fifo:7");
  profit::sales_tax::refresh(db.con, rates);
  // C had no row before, so the mark made one, dated to the clock's day. The refresh leaves it
  // done although the shop's change began on 1 April.
  EXPECT_EQ(db.rows_of("C"), "0.08|0.01|2026-04-25|0|done");

  // Wait 8 is not the one named in the mark, so nothing is removed; only id 7 releases the SKU.
  EXPECT_EQ(profit::tax_reentry::forget_for_wait(db.con, db.id("C"), 8), 0);
  EXPECT_EQ(profit::tax_reentry::forget_for_wait(db.con, db.id("C"), 7), 1);
  // Three changes are open now, C beside A and B. C's row is new and takes the shop's start, 1
  // April, in place of the day of the mark.
  EXPECT_EQ(profit::sales_tax::refresh(db.con, rates), 3);
  EXPECT_EQ(db.rows_of("C"), "0.08|0.01|2026-04-01|0|open");
}

// The seller cancels the waiting switch-over a re-entry relied on: the mark goes with the wait,
// the changes are refreshed from the order lines, and the answer says so.
TEST(TaxReentry, CancellingTheWaitReopensItsReentry) {
  platform::FakeClock clock(tax_at("2026-04-25T03:00:00Z"));
  platform::ScopedClock use(&clock);
  TaxDb db;
  std::vector<profit::testing::OrderLine> lines;
  // C stops selling in March, so its change can only come from what A and B show for the shop. D
  // has no order lines at all.
  for (const char* sku : {"A", "B", "C"})
    for (const char* day : {"2026-01-05", "2026-02-10", "2026-03-10"}) lines.push_back(line(sku, day, 1080, 80));
  for (const char* sku : {"A", "B"})
    for (const char* day : {"2026-04-02", "2026-04-05", "2026-04-09"}) lines.push_back(line(sku, day, 1010, 10));
  db.add(lines);
  for (const char* sku : {"A", "B", "C", "D"}) db.cost({sku});
  wait_row(db, 7, "C", 1010, "waiting", "2026-04-21T00:00:00+00:00");
  wait_row(db, 8, "D", 1010, "waiting", "2026-04-21T00:00:00+00:00");
  profit::tax_reentry::mark_done(db.con, db.id("C"), 0.08, 0.01, "fifo:7");

  // D's wait has no re-entry mark, so its answer must not mention tax rates. It is the counterpart
  // to C.
  auto plain = profit::cost_switch::cancel_wait(db.con, db.id("D"));
  EXPECT_EQ(plain["message"], "切り替えをやめました（原価は今のまま）");
  auto back = profit::cost_switch::cancel_wait(db.con, db.id("C"));
  EXPECT_EQ(back["message"], "切り替えをやめました（原価は今のまま）。税率の入れ直しは、まだの扱いに戻しました");
  // The start is 2 April, the first day on which A and B sold at 1 % in these order lines.
  EXPECT_EQ(db.rows_of("C"), "0.08|0.01|2026-04-02|0|open");
}

}  // namespace
