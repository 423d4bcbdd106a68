// The FIFO cost switch-over on a real profile database: the switch-day walk, the counting start
// and what counts as sold after it, registration and its refusals, the confirmation window's
// rows, the cost rows a decision moves (and those it leaves), closed months, and settling with
// its failures and races.
#include "app/profit/cost_switch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/platform/clock.hpp"
#include "app/profit/order_lines_testing.hpp"
#include "app/store/settings.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace cs = profit::cost_switch;
namespace chr = std::chrono;
using nlohmann::json;

chr::year_month_day day(const char* d) { return *core::parse_date(d); }

platform::SysTime at(const char* iso) {
  return chr::time_point_cast<platform::SysTime::duration>(core::parse_iso(iso)->utc);
}

std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::UserError& e) {
    return e.what();
  }
  return "(accepted)";
}

// One group with SKUs A (id 1), B (id 2) and C (id 3); the clock at 2026-05-12 12:00 JST.
struct Shop : profit::testing::ProfitDb {
  platform::FakeClock clock{at("2026-05-12T03:00:00Z")};
  platform::ScopedClock use{&clock};
  std::vector<std::string> log;
  core::LogFn say = [this](const std::string& l) { log.push_back(l); };

  Shop() {
    group(1);
    sku("A", 1);
    sku("B", 1);
    sku("C", 1);
  }
  // An order line; `when` is its purchase instant (absent: none stored).
  void line(const std::string& sku, const std::string& biz, std::int64_t qty,
            std::optional<std::string> when = std::nullopt, const std::string& channel = "Amazon",
            const std::string& status = "Shipped") {
    SQLite::Statement st(con, "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, "
                              "purchased_at_utc, quantity, item_price, order_status, fulfillment_channel, "
                              "marketplace_id) VALUES (?, ?, ?, ?, ?, ?, 1000, ?, ?, 'A1VC38T7YXB528')");
    ++n_;
    st.bind(1, "o" + std::to_string(n_));
    st.bind(2, "i" + std::to_string(n_));
    st.bind(3, sku);
    st.bind(4, biz);
    if (when) st.bind(5, *when);
    else st.bind(5);
    st.bind(6, qty);
    st.bind(7, status);
    st.bind(8, channel);
    st.exec();
  }
  void snap(const std::string& sku, const std::string& taken, std::int64_t fulfillable, std::int64_t reserved_total = 0,
            std::int64_t reserved_customer = 0, std::int64_t inbound = 0) {
    SQLite::Statement st(con, "INSERT INTO inventory_snapshot (taken_at_utc, seller_sku, fulfillable, reserved_total, "
                              "reserved_customer, inbound_working, inbound_shipped, inbound_receiving) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, taken);
    st.bind(2, sku);
    st.bind(3, fulfillable);
    st.bind(4, reserved_total);
    st.bind(5, reserved_customer);
    st.bind(6, inbound);
    st.bind(7, inbound * 10);
    st.bind(8, inbound * 100);
    st.exec();
  }
  // A waiting switch from 500 to `cogs`; answers its row.
  cs::Switch wait(std::int64_t sku_id, double cogs, std::optional<std::int64_t> fba, std::int64_t own = 0,
                  const std::string& base_at = "2026-05-01T00:00:00+00:00", const std::string& base_day = "2026-05-01",
                  double old = 500) {
    SQLite::Statement st(con, "INSERT INTO cost_switch (sku_id, cogs_incl_tax, old_cogs, base_at, base_day, fba_qty, "
                              "own_qty, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, '2026-05-01T00:00:00+00:00')");
    st.bind(1, sku_id);
    st.bind(2, cogs);
    st.bind(3, old);
    st.bind(4, base_at);
    st.bind(5, base_day);
    if (fba) st.bind(6, *fba);
    else st.bind(6);
    st.bind(7, own);
    st.exec();
    return cs::waiting(con, sku_id).front();
  }
  void done_switch(std::int64_t sku_id, const std::string& switch_day) {
    SQLite::Statement st(con, "INSERT INTO cost_switch (sku_id, cogs_incl_tax, old_cogs, base_at, base_day, status, "
                              "switch_day, created_at) VALUES (?, 600, 500, '2026-04-01T00:00:00+00:00', '2026-04-01', "
                              "'done', ?, '2026-04-01T00:00:00+00:00')");
    st.bind(1, sku_id);
    st.bind(2, switch_day);
    st.exec();
  }
  // Orders complete through `last`: the order fetch resumes on the next Japan day.
  void complete_through(const std::string& last) {
    const auto next = chr::year_month_day{chr::sys_days(day(last.c_str())) + chr::days(1)};
    ingest::set_mark(con, ingest::MARK_ORDER, core::parse_iso(core::format_date(next) + "T03:00:00Z")->utc);
  }
  std::string cost_rows(const std::string& sku) {
    return q("SELECT valid_from, COALESCE(valid_to, '-'), cogs_incl_tax, source FROM cost_profile WHERE sku_id = "
             "(SELECT sku_id FROM sku WHERE seller_sku = '" +
             sku + "') ORDER BY valid_from, id");
  }

 private:
  int n_ = 0;
};

TEST(SwitchDay, WalkOfDailySales) {
  struct Case {
    std::vector<cs::DayUnits> sales;
    std::int64_t old_units;
    std::optional<cs::SwitchDay> want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"d1", 4}, {"d2", 8}}, 10, cs::SwitchDay{"d2", 6, 2}},
           // sold out exactly on d2: the next day with sales switches with no old units
           {{{"d1", 4}, {"d2", 6}, {"d3", 3}}, 10, cs::SwitchDay{"d3", 0, 3}},
           {{{"d1", 4}, {"d2", 6}}, 10, std::nullopt},
           {{{"d1", 12}}, 10, cs::SwitchDay{"d1", 10, 2}},
           {{{"d1", 0}, {"d2", -2}, {"d3", 1}}, 0, cs::SwitchDay{"d3", 0, 1}},
           {{{"d1", -5}, {"d2", 3}}, 2, cs::SwitchDay{"d2", 2, 1}},  // a negative day does not lower the total
           {{}, 0, std::nullopt},
       }) {
    EXPECT_EQ(cs::switch_day(c.sales, c.old_units), c.want) << c.old_units << " " << c.sales.size();
  }
}

TEST(SwitchDay, OldFbaUnits) {
  cs::SnapRow r;
  r.fulfillable = 5;
  r.reserved_total = 4;
  r.reserved_customer = 1;
  EXPECT_EQ(cs::old_fba(&r), 8);  // units moving between warehouses count, customer reservations not
  EXPECT_EQ(cs::old_fba(&r, false), 5);
  r.reserved_customer = 6;
  EXPECT_EQ(cs::old_fba(&r), 5);
  EXPECT_EQ(cs::old_fba(nullptr), std::nullopt);
}

// What counts as sold: from the counting start (instants compared as times, "+09:00" against
// "+00:00"), not cancelled, self-shipped lines only while the own stock counts.
TEST(DailySold, CountsFromTheInstant) {
  Shop s;
  // base 2026-05-01 12:00 JST
  s.line("A", "2026-04-30", 5, "2026-04-30T20:00:00+09:00");
  s.line("A", "2026-05-01", 1, "2026-05-01T11:59:00+09:00");  // a minute before: not counted
  s.line("A", "2026-05-01", 2, "2026-05-01T12:01:00+09:00");  // a minute after
  s.line("A", "2026-05-01", 4);                                // no instant: counts
  s.line("A", "2026-05-02", 8, "2026-05-02T10:00:00+09:00", "Amazon", "Cancelled");
  s.line("A", "2026-05-02", 16, "2026-05-02T10:00:00+09:00", "Merchant");
  s.line("A", "2026-05-03", 32, "2026-05-03T10:00:00+09:00", "weird");
  s.line("B", "2026-05-02", 64);
  struct Case {
    std::optional<std::int64_t> fba;
    std::int64_t own;
    std::vector<cs::DayUnits> want;
  };
  for (const Case& c : std::vector<Case>{
           {10, 0, {{"2026-05-01", 6}, {"2026-05-03", 32}}},
           {10, 3, {{"2026-05-01", 6}, {"2026-05-02", 16}, {"2026-05-03", 32}}},
           {std::nullopt, 0, {{"2026-05-01", 6}, {"2026-05-02", 16}, {"2026-05-03", 32}}},
       }) {
    cs::Switch sw;
    sw.sku_id = 1;
    sw.fba = c.fba;
    sw.own = c.own;
    sw.base_at = "2026-05-01T03:00:00+00:00";
    sw.base_day = "2026-05-01";
    EXPECT_EQ(cs::daily_sold(s.con, sw), c.want) << c.fba.value_or(-1) << "/" << c.own;
  }
}

TEST(OrdersComplete, FromTheFetchMarkOrTheFiles) {
  Shop s;
  EXPECT_EQ(cs::orders_complete_through(s.con), std::nullopt);
  // The fetch resumes two hours before its mark: 2026-05-11 01:00 UTC is 10:00 JST of the 11th.
  ingest::set_mark(s.con, ingest::MARK_ORDER, core::parse_iso("2026-05-11T03:00:00Z")->utc);
  EXPECT_EQ(cs::orders_complete_through(s.con), "2026-05-10");
  ingest::set_mark(s.con, ingest::MARK_ORDER, "2026-05-20");  // a day-only mark: the day before it, 00:00 JST
  EXPECT_EQ(cs::orders_complete_through(s.con), "2026-05-18");

  s.con.exec("INSERT INTO app_setting (key, value, updated_at) VALUES ('plan', '{\"sp\": \"file\", \"ads\": \"api\"}', 'x')");
  EXPECT_EQ(cs::orders_complete_through(s.con), std::nullopt);
  s.con.exec("INSERT INTO raw_report (source, report_type, period_start, period_end, fetched_at, content_sha256) VALUES "
             "('file', 'orders', '2026-04-01', '2026-04-30', 'x', 'a'), ('file', 'orders', '2026-05-01', '2026-05-07', "
             "'x', 'b'), ('file', 'settlement', '2026-05-01', '2026-05-30', 'x', 'c'), "
             "('fin', 'orders', '2026-05-01', '2026-05-29', 'x', 'd')");
  EXPECT_EQ(cs::orders_complete_through(s.con), "2026-05-06");
}

TEST(Register, NewUpdatedAndTheCountingStart) {
  Shop s;
  EXPECT_EQ(refusal([&] { cs::register_switch(s.con, 1, 700, 10, 0); }),
            "原価がまだ無い SKU は、在庫が売り切れてから切り替えられません");
  s.cost({.sku = "A", .from = "2026-04-01", .cogs = 500});
  s.cost({.sku = "B", .from = "2026-04-01", .cogs = 300});
  s.cost({.sku = "C", .from = "2026-04-01", .cogs = 200});

  EXPECT_EQ(refusal([&] { cs::register_switch(s.con, 1, 700, 10, 0, "yesterday"); }),
            "在庫を取った時刻が読めません。確認の画面を開き直してください");
  EXPECT_EQ(cs::register_switch(s.con, 1, 700, 10, 2, "2026-05-01T09:30:00+09:00"), "new");
  const std::string first = s.q("SELECT base_at, base_day, fba_qty, own_qty, old_cogs, created_at, entered_at "
                                "FROM cost_switch WHERE sku_id = 1");
  EXPECT_EQ(first, "2026-05-01T00:30:00+00:00|2026-05-01|10|2|500.0|2026-05-12T03:00:00+00:00|2026-05-12T03:00:00+00:00");

  // Again for the waiting switch: counts and cost replaced, the start kept; entered_at moves
  // only with the cost.
  s.clock.advance(chr::hours(1));
  EXPECT_EQ(cs::register_switch(s.con, 1, 700, std::nullopt, 5, "2026-05-11T00:00:00Z"), "updated");
  EXPECT_EQ(s.q("SELECT base_at, fba_qty, own_qty, entered_at FROM cost_switch WHERE sku_id = 1"),
            "2026-05-01T00:30:00+00:00|NULL|5|2026-05-12T03:00:00+00:00");
  EXPECT_EQ(cs::register_switch(s.con, 1, 720, 3, 0), "updated");
  EXPECT_EQ(s.q("SELECT cogs_incl_tax, entered_at, COUNT(*) FROM cost_switch WHERE sku_id = 1"),
            "720.0|2026-05-12T04:00:00+00:00|1");

  // Without an instant: the SKU's row in the latest snapshot, else now.
  s.snap("B", "2026-05-10T01:00:00+00:00", 4);
  EXPECT_EQ(cs::register_switch(s.con, 2, 350, 4, 0), "new");
  EXPECT_EQ(cs::register_switch(s.con, 3, 250, 4, 0), "new");
  EXPECT_EQ(s.q("SELECT sku_id, base_at, base_day FROM cost_switch WHERE sku_id IN (2, 3) ORDER BY sku_id"),
            "2|2026-05-10T01:00:00+00:00|2026-05-10;3|2026-05-12T04:00:00+00:00|2026-05-12");
}

// A count from the day of the last switch or earlier was used by that switch already.
TEST(Register, AfterAnEarlierSwitch) {
  Shop s;
  s.cost({.sku = "A", .from = "2026-04-01", .cogs = 500});
  s.cost({.sku = "B", .from = "2026-04-01", .cogs = 500});
  s.done_switch(1, "2026-05-10");
  s.done_switch(2, "2026-05-20");
  EXPECT_EQ(refusal([&] { cs::register_switch(s.con, 1, 700, 5, 0, "2026-05-10T14:59:00Z"); }),
            "在庫の数が前の切り替え（2026-05-10）より前に取ったものです。いまの数を入れるか、在庫を取り込み直してから、"
            "もう一度入れてください");
  EXPECT_EQ(cs::register_switch(s.con, 1, 700, 5, 0, "2026-05-10T15:00:00Z"), "new");  // 00:00 JST of the 11th
  cs::cancel(s.con, 1, "test");
  // Without an instant the start moves past the switch day: to now, or the next day's midnight
  // when that lies ahead.
  s.snap("A", "2026-05-09T01:00:00+00:00", 4);
  s.snap("B", "2026-05-09T01:00:00+00:00", 4);
  EXPECT_EQ(cs::register_switch(s.con, 1, 700, 5, 0), "new");
  EXPECT_EQ(cs::register_switch(s.con, 2, 700, 5, 0), "new");
  EXPECT_EQ(s.q("SELECT sku_id, base_at, base_day FROM cost_switch WHERE status = 'waiting' ORDER BY sku_id"),
            "1|2026-05-12T03:00:00+00:00|2026-05-12;2|2026-05-20T15:00:00+00:00|2026-05-21");
}

TEST(Preview, RowsOfTheConfirmationWindow) {
  Shop s;
  s.sku("D", 1);
  s.cost({.sku = "A", .from = "2026-04-01", .cogs = 500});
  s.cost({.sku = "A", .from = "2026-04-20", .cogs = 520});
  s.cost({.sku = "B", .from = "2026-04-01", .cogs = 300});
  s.snap("A", "2026-05-11T01:00:00+00:00", 10, 3, 1, 1);
  s.snap("B", "2026-05-11T01:00:00+00:00", 6);
  s.snap("C", "2026-05-01T01:00:00+00:00", 99);  // an older snapshot: not read
  s.snap("D", "2026-05-11T01:00:00+00:00", 7);
  s.done_switch(2, "2026-05-11");  // B's snapshot is from its last switch day
  s.wait(4, 800, 20, 5);
  s.con.exec("UPDATE cost_switch SET sold_qty = 3 WHERE sku_id = 4 AND status = 'waiting'");
  // 30 units over the 30 days ending yesterday: one a day.
  s.line("A", "2026-04-15", 30);
  s.line("D", "2026-04-15", 60);

  const json items = json::parse(cs::preview(s.con, {2, 99, 1, 3, 4}, day("2026-05-12")).dump());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["sku_id"], 2);
  EXPECT_EQ(items[0]["fba"], nullptr);
  EXPECT_EQ(items[0]["taken_at"], nullptr);
  EXPECT_EQ(items[0]["stale_before"], "2026-05-11");
  EXPECT_EQ(items[0]["eta"], nullptr);

  const json& a = items[1];
  EXPECT_EQ(a["seller_sku"], "A");
  EXPECT_EQ(a["cogs"], 520.0);
  EXPECT_EQ(a["fba"], 12);
  EXPECT_EQ(a["taken_at"], "2026-05-11T01:00:00+00:00");
  EXPECT_EQ(a["reserved_unsplit"], nullptr);
  EXPECT_EQ(a["inbound"], 111);
  EXPECT_EQ(a["reserved_customer"], 1);
  EXPECT_EQ(a["waiting"], nullptr);
  EXPECT_EQ(a["eta"], "2026-05-24");  // 12 units at one a day: 12 days

  EXPECT_EQ(items[2]["seller_sku"], "C");
  EXPECT_EQ(items[2]["cogs"], nullptr);
  EXPECT_EQ(items[2]["fba"], nullptr);
  EXPECT_EQ(items[2]["inbound"], nullptr);

  // D waits: remaining 20 + 5 - 3 = 22 at two a day.
  EXPECT_EQ(items[3]["waiting"]["cogs_incl_tax"], 800.0);
  EXPECT_EQ(items[3]["waiting"]["sold_qty"], 3);
  EXPECT_EQ(items[3]["eta"], "2026-05-23");

  // Only the first items get a sell-out day; files of the sp group leave reserved units unsplit.
  s.con.exec("INSERT INTO app_setting (key, value, updated_at) VALUES ('plan', '{\"sp\": \"file\"}', 'x')");
  const json two = json::parse(cs::preview(s.con, {1, 4}, day("2026-05-12"), 1).dump());
  EXPECT_EQ(two[0]["fba"], 10);
  EXPECT_EQ(two[0]["reserved_unsplit"], 3);
  EXPECT_EQ(two[0]["eta"], "2026-05-22");
  EXPECT_EQ(two[1]["eta"], nullptr);
  EXPECT_TRUE(cs::preview(s.con, {}).empty());
}

// A cost row that only copied the old cost moves with the switch; a cost the seller set stays.
TEST(SetCogs, MovesOnlyRowsHoldingTheOldCost) {
  Shop s;
  s.cost({.sku = "A", .from = "2026-04-01", .to = "2026-05-10", .cogs = 500, .shipping = 30});
  s.cost({.sku = "A", .from = "2026-05-10", .to = "2026-05-20", .cogs = 500, .shipping = 40});
  s.cost({.sku = "A", .from = "2026-05-20", .cogs = 650});
  const auto starts = cs::_set_cogs(s.con, 1, "2026-05-05", "", 700, 500, "ev");
  EXPECT_EQ(starts, (std::vector<std::string>{"2026-05-05", "2026-05-10"}));
  EXPECT_EQ(s.q("SELECT valid_from, COALESCE(valid_to, '-'), cogs_incl_tax, shipping, source, COALESCE(evidence, '') "
                "FROM cost_profile ORDER BY valid_from, id"),
            "2026-04-01|2026-05-05|500.0|30.0|manual|;2026-05-05|2026-05-10|700.0|30.0|fifo_switch|ev;"
            "2026-05-10|2026-05-20|700.0|40.0|fifo_switch|ev;2026-05-20|-|650.0|0.0|manual|");
  // Nothing holds the old cost any more in that range.
  EXPECT_TRUE(cs::_set_cogs(s.con, 1, "2026-05-06", "2026-05-07", 1, 500, "ev").empty());
}

// Settling on a small shop: 10 old units, the orders complete through 2026-05-10.
TEST(Settle, DecidesTheSwitchDay) {
  struct Case {
    std::vector<std::int64_t> sales;  // from 2026-05-01 on
    std::string rows;                 // A's cost rows afterwards
    std::string decided;              // switch_day|blend|sold_qty
  };
  for (const Case& c : std::vector<Case>{
           {{4, 8},
            "2026-04-01|2026-05-02|500.0|manual;2026-05-02|2026-05-03|550.0|fifo_switch;2026-05-03|-|700.0|fifo_switch",
            "2026-05-02|550.0|12"},
           {{4, 6, 3}, "2026-04-01|2026-05-03|500.0|manual;2026-05-03|-|700.0|fifo_switch", "2026-05-03|NULL|13"},
       }) {
    Shop s;
    s.cost({.sku = "A", .from = "2026-04-01", .cogs = 500});
    const cs::Switch sw = s.wait(1, 700, 10);
    for (std::size_t i = 0; i < c.sales.size(); ++i)
      s.line("A", fmt::format("2026-05-0{}", i + 1), c.sales[i], fmt::format("2026-05-0{}T12:00:00+09:00", i + 1));
    s.complete_through("2026-05-10");
    const cs::Settled r = cs::settle(s.con, std::nullopt, day("2026-05-12"), s.say);
    EXPECT_EQ(r.waiting, 1);
    EXPECT_EQ(r.done, 1);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_FALSE(r.recompute_error);
    EXPECT_EQ(s.cost_rows("A"), c.rows);
    EXPECT_EQ(s.q("SELECT switch_day, blend, sold_qty FROM cost_switch WHERE status = 'done'"), c.decided);
    EXPECT_EQ(r.from, c.decided.substr(0, 10));
    const std::string blend_log = c.sales.size() == 2 ? "（2026-05-02 だけ混ぜて 550円）" : "";
    EXPECT_NE(std::find(s.log.begin(), s.log.end(),
                        fmt::format("  原価の切り替え：A は古い値段の在庫 10個が売れたので {} から 700円にしました{}",
                                    r.from, blend_log)),
              s.log.end());
    if (c.sales.size() == 2) {
      EXPECT_EQ(s.q("SELECT evidence FROM cost_profile WHERE source = 'fifo_switch' ORDER BY valid_from"),
                fmt::format("cost_switch#{0} 在庫が売り切れて切り替え（古い6・新しい2）・この日だけ混ぜた原価;"
                            "cost_switch#{0} 在庫が売り切れて切り替え（古い6・新しい2）",
                            sw.id));
    }
    // The figures of the switch days were recomputed at the new cost.
    EXPECT_NE(s.q("SELECT COUNT(*) FROM daily_metric WHERE biz_date >= '2026-05-02'"), "0");
  }
}

TEST(Settle, WaitsUntilTheOrdersOfTheSwitchDayAreComplete) {
  Shop s;
  s.cost({.sku = "A", .from = "2026-04-01", .cogs = 500});
  s.wait(1, 700, 10);
  s.line("A", "2026-04-20", 30);
  s.line("A", "2026-05-01", 4, "2026-05-01T12:00:00+09:00");
  s.line("A", "2026-05-11", 8, "2026-05-11T12:00:00+09:00");
  // No order intake yet, then one complete through the day before the switch day.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) s.complete_through("2026-05-10");
    const cs::Settled r = cs::settle(s.con, std::vector<std::int64_t>{1}, day("2026-05-12"), s.say);
    EXPECT_EQ(r.done, 0);
    EXPECT_EQ(s.q("SELECT status, sold_qty, eta, counted_at FROM cost_switch"),
              "waiting|12|2026-05-12|2026-05-12T03:00:00+00:00");  // 0 left: today
    EXPECT_EQ(s.cost_rows("A"), "2026-04-01|-|500.0|manual");
  }
  // 4 of 10 sold, 34 units over the 30 days ending yesterday: 6 left, 6 days.
  s.con.exec("DELETE FROM order_line WHERE biz_date = '2026-05-11'");
  cs::settle(s.con, std::nullopt, day("2026-05-12"), s.say);
  EXPECT_EQ(s.q("SELECT sold_qty, eta FROM cost_switch"), "4|2026-05-18");
  // Another SKU's switch is not touched when only A is settled.
  s.cost({.sku = "B", .from = "2026-04-01", .cogs = 500});
  s.wait(2, 800, 1);
  EXPECT_EQ(cs::settle(s.con, std::vector<std::int64_t>{1}, day("2026-05-12"), s.say).waiting, 1);
  EXPECT_EQ(s.q("SELECT counted_at FROM cost_switch WHERE sku_id = 2"), "NULL");
}

// A switch day in a closed month starts the new cost on the first day of the next open month,
// without a blend; an old switch day leaves the mark for the final computation.
TEST(Settle, ClosedMonths) {
  struct Case {
    std::vector<std::string> closed;
    std::string from;
  };
  for (const Case& c : std::vector<Case>{{{"2026-05"}, "2026-06-01"}, {{"2026-05", "2026-06"}, "2026-07-01"}}) {
    Shop s;
    s.cost({.sku = "A", .from = "2026-04-01", .cogs = 500});
    s.wait(1, 700, 10);
    s.line("A", "2026-05-01", 4, "2026-05-01T12:00:00+09:00");
    s.line("A", "2026-05-02", 8, "2026-05-02T12:00:00+09:00");
    for (const std::string& m : c.closed) {
      SQLite::Statement ins(s.con, "INSERT INTO period_close (period_ym, closed_at) VALUES (?, 'x')");
      ins.bind(1, m);
      ins.exec();
    }
    s.complete_through("2026-08-10");
    const cs::Settled r = cs::settle(s.con, std::nullopt, day("2026-08-20"), s.say);
    EXPECT_EQ(r.from, c.from);
    EXPECT_EQ(s.cost_rows("A"), fmt::format("2026-04-01|{0}|500.0|manual;{0}|-|700.0|fifo_switch", c.from));
    EXPECT_EQ(s.q("SELECT switch_day, blend FROM cost_switch"), c.from + "|NULL");
    EXPECT_EQ(store::setting(s.con, "fee_recalc_from"), c.from);
  }
}

// One failing switch stays waiting and is reported; the others are decided; a failing
// recompute leaves the decisions in place.
TEST(Settle, FailuresStayWithTheirSwitch) {
  Shop s;
  for (const char* sku : {"A", "B", "C"}) {
    s.cost({.sku = sku, .from = "2026-04-01", .cogs = 500});
    s.line(sku, "2026-05-02", 3, "2026-05-02T12:00:00+09:00");
  }
  s.wait(1, 700, 1);
  s.wait(2, 700, 1);
  s.wait(3, 700, 1);
  s.complete_through("2026-05-10");
  s.con.exec("CREATE TEMP TRIGGER no_b BEFORE INSERT ON cost_profile WHEN NEW.sku_id = 2 "
             "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  s.con.exec("DROP TABLE daily_metric");
  const cs::Settled r = cs::settle(s.con, std::nullopt, day("2026-05-12"), s.say);
  EXPECT_EQ(r.done, 2);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("disk says no"), std::string::npos) << r.errors[0];
  ASSERT_TRUE(r.recompute_error);
  EXPECT_EQ(s.q("SELECT sku_id, status FROM cost_switch ORDER BY sku_id"), "1|done;2|waiting;3|done");
  EXPECT_EQ(s.cost_rows("B"), "2026-04-01|-|500.0|manual");
  EXPECT_NE(std::find(s.log.begin(), s.log.end(), "  [警告] 原価の切り替えを決められませんでした（" + r.errors[0] + "）"),
            s.log.end());
  EXPECT_NE(std::find(s.log.begin(), s.log.end(),
                      "  [警告] 切り替えた日からの計算し直しに失敗しました（" + *r.recompute_error +
                          "）。次の取り込みで計算し直します"),
            s.log.end());
  const json j = json::parse(r.to_json().dump());
  EXPECT_EQ(j["errors"].size(), 1u);
  EXPECT_TRUE(j.contains("recompute_error"));

  // For the ingest: the count and the first error.
  EXPECT_EQ(cs::settle_safe(s.con, s.say), "原価の切り替えを1件決められませんでした（" + r.errors[0] + "）");
  s.con.exec("DROP TRIGGER no_b");
  EXPECT_EQ(cs::settle_safe(s.con, s.say), std::nullopt);
  EXPECT_EQ(s.q("SELECT COUNT(*) FROM cost_switch WHERE status = 'waiting'"), "0");
}

TEST(Settle, SafeNeverRaises) {
  Shop s;
  s.con.exec("DROP TABLE cost_switch");
  const auto w = cs::settle_safe(s.con, s.say);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->rfind("原価の切り替えを決められませんでした（", 0), 0u) << *w;
  EXPECT_EQ(s.log.back(), "  [警告] " + *w);
}

// Every decision re-reads the switch as waiting inside its block: a cancel that lands between
// settle's first read and the block wins, and so does a switch decided elsewhere.
TEST(Settle, AnEarlierCancelWins) {
  Shop s;
  s.cost({.sku = "A", .from = "2026-04-01", .cogs = 500});
  s.line("A", "2026-05-02", 3, "2026-05-02T12:00:00+09:00");
  const cs::Switch read_before = s.wait(1, 700, 1);
  ASSERT_TRUE(cs::cancel(s.con, 1, "利用者がやめた"));
  EXPECT_FALSE(cs::_settle_one(s.con, read_before, "2026-05-10", day("2026-05-12")));
  EXPECT_FALSE(cs::apply_switch(s.con, read_before, "2026-05-02", 0, 1));
  EXPECT_EQ(s.q("SELECT status, note, sold_qty FROM cost_switch"), "cancelled|利用者がやめた|0");
  EXPECT_EQ(s.cost_rows("A"), "2026-04-01|-|500.0|manual");

  // Through settle itself: B is cancelled while A's decision is being logged, after settle read
  // both as waiting; B's block then finds it cancelled and leaves its rows alone.
  s.cost({.sku = "C", .from = "2026-04-01", .cogs = 500});
  s.line("C", "2026-05-02", 3, "2026-05-02T12:00:00+09:00");
  s.cost({.sku = "B", .from = "2026-04-01", .cogs = 500});
  s.line("B", "2026-05-02", 3, "2026-05-02T12:00:00+09:00");
  s.wait(2, 700, 1);
  s.wait(3, 700, 1);
  s.complete_through("2026-05-10");
  const core::LogFn cancel_c = [&](const std::string& line) {
    if (line.find("原価の切り替え：B") != std::string::npos) cs::cancel(s.con, 3, "利用者がやめた");
  };
  const cs::Settled r = cs::settle(s.con, std::nullopt, day("2026-05-12"), cancel_c);
  EXPECT_EQ(r.waiting, 2);
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(s.q("SELECT sku_id, status FROM cost_switch WHERE sku_id IN (2, 3) ORDER BY sku_id"),
            "2|done;3|cancelled");
  EXPECT_EQ(s.cost_rows("C"), "2026-04-01|-|500.0|manual");
  s.con.exec("DELETE FROM cost_profile WHERE sku_id = 2");

  // A switch whose old cost no longer stands in any row is cancelled, not decided.
  s.cost({.sku = "B", .from = "2026-04-01", .cogs = 640});
  const cs::Switch b = s.wait(2, 700, 1);
  EXPECT_FALSE(cs::apply_switch(s.con, b, "2026-05-02", 0, 1));
  EXPECT_EQ(s.q("SELECT status, note FROM cost_switch WHERE id = " + std::to_string(b.id)),
            "cancelled|古い原価の行が無く、切り替えられなかった");
}

// The page's three actions and their messages; each refuses once the switch no longer waits.
TEST(Actions, EditNowAndCancel) {
  struct Case {
    const char* name;
    std::function<void(Shop&)> before;
    std::function<json(Shop&)> act;
    std::string message;
    std::string after;  // A's switch: status|fba|own|switch_day
  };
  auto edit = [](std::optional<std::int64_t> fba, std::int64_t own) {
    return [=](Shop& s) { return json::parse(cs::edit(s.con, 1, fba, own, s.say).dump()); };
  };
  const std::vector<Case> cases{
      {"counts stored, still waiting", [](Shop&) {}, edit(50, 2), "古い値段の在庫の数を直しました", "waiting|50|2|NULL"},
      {"counts that have sold out decide it", [](Shop&) {}, edit(1, 0),
       "古い値段の在庫の数を直しました。もう売り切れていたので 2026-05-02 から新しい原価に切り替えました",
       "done|1|0|2026-05-02"},
      {"a failing recompute is noted", [](Shop& s) { s.con.exec("DROP TABLE daily_metric"); }, edit(std::nullopt, 1),
       "古い値段の在庫の数を直しました。もう売り切れていたので 2026-05-02 から新しい原価に切り替えました"
       "（計算し直しは次の取り込みで行います）",
       "done|NULL|1|2026-05-02"},
      {"a failing decision is left to the next ingest",
       [](Shop& s) {
         s.con.exec("CREATE TEMP TRIGGER no_a BEFORE INSERT ON cost_profile BEGIN SELECT RAISE(ABORT, 'no'); END");
       },
       edit(1, 0), "古い値段の在庫の数を直しました（切り替えを決められなかったので、次の取り込みで決めます）",
       "waiting|1|0|NULL"},
      {"now", [](Shop&) {}, [](Shop& s) { return json::parse(cs::switch_now(s.con, 1, s.say).dump()); },
       "2026-05-12 から新しい原価にしました", "done|100|0|2026-05-12"},
      {"now in a closed month",
       [](Shop& s) { s.con.exec("INSERT INTO period_close (period_ym, closed_at) VALUES ('2026-05', 'x')"); },
       [](Shop& s) { return json::parse(cs::switch_now(s.con, 1, s.say).dump()); }, "2026-06-01 から新しい原価にしました",
       "done|100|0|2026-06-01"},
      {"cancel", [](Shop&) {}, [](Shop& s) { return json::parse(cs::cancel_wait(s.con, 1).dump()); },
       "切り替えをやめました（原価は今のまま）", "cancelled|100|0|NULL"},
  };
  for (const Case& c : cases) {
    Shop s;
    s.cost({.sku = "A", .from = "2026-04-01", .cogs = 500});
    s.line("A", "2026-05-02", 3, "2026-05-02T12:00:00+09:00");
    s.wait(1, 700, 100);
    s.complete_through("2026-05-10");
    c.before(s);
    EXPECT_EQ(c.act(s)["message"], c.message) << c.name;
    EXPECT_EQ(s.q("SELECT status, fba_qty, own_qty, switch_day FROM cost_switch"), c.after) << c.name;
    if (c.after.rfind("waiting", 0) != 0) {
      EXPECT_EQ(refusal([&] { c.act(s); }), "この SKU に切り替え待ちはありません") << c.name;
    }
  }
  Shop s;
  EXPECT_EQ(refusal([&] { cs::edit(s.con, 1, -1, 0); }), "数は0以上で入れてください");
  EXPECT_EQ(refusal([&] { cs::edit(s.con, 1, 1, -1); }), "数は0以上で入れてください");
  EXPECT_EQ(refusal([&] { cs::switch_now(s.con, 1); }), "この SKU に切り替え待ちはありません");
}

}  // namespace
