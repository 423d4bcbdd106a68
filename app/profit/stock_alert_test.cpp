/*
 * Tests the low-stock alerts in two layers. The pure functions are called directly on hand-built
 * records and measures, while the evaluation, acknowledgement and panel run against a test
 * database. The database tests store sales and a stock snapshot, call `refresh` with an explicit
 * instant and day, then compare the rows of `stock_alert_state` or the JSON answer. `refresh`
 * skips when its input key is unchanged, so each scenario has to move the snapshot, a setting, a
 * group or the day, or use `force`, to be judged again. With 60 units sold in the 30-day window,
 * SKU "A" uses 2 a day, which gives most expected day counts.
 */
#include "app/profit/stock_alert.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "app/core/timez.hpp"
#include "app/platform/clock.hpp"
#include "app/profit/stock_testing.hpp"
#include "app/store/settings.hpp"

namespace {

namespace sa = profit::stock_alert;
using profit::testing::Listing;
using profit::testing::Snap;
using profit::testing::StockDb;

// Passed as `today` so that the sales window and the day in the input key do not depend on when
// the tests run.
constexpr std::chrono::year_month_day ALERT_MAY15{std::chrono::year(2026), std::chrono::May, std::chrono::day(15)};

// Uses the parse result without checking it, so callers must pass a well-formed instant.
core::Instant alert_at(const std::string& iso) { return core::parse_iso(iso)->utc; }
// The instant of the n-th hour of 15 May, as the intake writes it.
std::string hour(int n) { return core::iso_utc(alert_at("2026-05-15T00:00:00Z") + std::chrono::hours(n)); }

// Builds a previous record whose instants all read "t0" while the table evaluates at "now", so a
// carried-over field can be told from a rewritten one. It starts as seen, which makes the reset by
// a new announcement visible.
sa::Record prev_record(std::string state, std::string level, bool quiet, std::optional<double> ack_days = {},
                       std::optional<std::int64_t> ack_f = {}) {
  sa::Record r;
  r.seller_sku = "A";
  r.state = std::move(state);
  r.level = std::move(level);
  r.quiet = quiet;
  r.opened_at = r.notified_at = "t0";
  r.eval_at = "t0";
  r.seen = true;
  r.ack_days = ack_days;
  r.ack_fulfillable = ack_f;
  // An acknowledged record carries its instant together with its days; a firing one has neither.
  if (ack_days) r.acked_at = "t0";
  return r;
}

// `qty` in stock with `sold` units in 30 days, as measure() gives it.
sa::Measure paced(std::int64_t qty, std::int64_t sold) {
  sa::Measure m;
  m.qty = m.fulfillable = qty;
  m.sold = sold;
  // A window above 0 makes `next_state` judge by quantity and sales rather than by the rounded
  // `days`. That matters at the edge: 65 units at 130 per 30 days is exactly 15 days, but the
  // division lands slightly above 15.
  m.window = 30;
  m.days = static_cast<double>(qty) / (static_cast<double>(sold) / 30);
  m.name = "名前";
  return m;
}

// Leaves `window` at 0, so the case is judged by `days` alone and `sold` has no bearing on the
// threshold. This lets a case pair a day count with a stock that would not produce it, such as 10
// days with nothing fulfillable.
sa::Measure cur(std::optional<double> days, std::int64_t fulfillable) {
  sa::Measure m;
  m.days = days;
  m.qty = m.fulfillable = fulfillable;
  m.sold = 30;
  m.name = "名前";
  return m;
}

// The whole transition table at threshold 15 (recovery mark 18).
TEST(StockAlert, TransitionTable) {
  // The expected outcome; when `present` is false the remaining fields are not compared.
  struct Want {
    bool present;
    std::string_view state = "", level = "";
    bool quiet = false, announced = false, acked_fields = false;
  };
  struct Case {
    const char* what;
    std::optional<sa::Record> prev;
    sa::Measure cur;
    Want want;
  };
  const auto firing = prev_record("firing", "low", false);
  const auto firing_quiet = prev_record("firing", "low", true);
  const auto firing_out = prev_record("firing", "out", false);
  const auto acked = [](double days, std::int64_t f) { return prev_record("acked", "low", false, days, f); };
  // An acknowledged record fires again when the days are at or under half the acknowledged ones,
  // rounded down, and have dropped by at least 2. From 12 the mark is 6, so 7 stays quiet and 6
  // announces. From 2.5 the mark is 1, but falling to 1 is a drop of only 1.5. From 4 to 2 meets
  // both conditions. Running out announces regardless of the drop, unless the stock was already
  // out when acknowledged.
  const Case cases[] = {
      {"none at the threshold", std::nullopt, cur(15, 5), {true, "firing", "low", false, true}},
      {"none, empty", std::nullopt, cur(0, 0), {true, "firing", "out", false, true}},
      {"none between threshold and mark", std::nullopt, cur(16, 5), {false}},
      {"none without sales", std::nullopt, cur(std::nullopt, 5), {false}},
      {"firing rises to 16", firing, cur(16, 5), {true, "firing", "low", true, false}},
      {"firing rises to the mark", firing, cur(18, 5), {true, "firing", "low", true, false}},
      {"firing above the mark", firing, cur(18.5, 5), {false}},
      {"firing stops selling", firing, cur(std::nullopt, 5), {false}},
      {"quiet sinks again: not announced again", firing_quiet, cur(14, 5), {true, "firing", "low", false, false}},
      {"firing runs out", firing, cur(10, 0), {true, "firing", "out", false, true}},
      {"firing stays out", firing_out, cur(0, 0), {true, "firing", "out", false, false}},
      {"firing refilled a little", firing_out, cur(5, 3), {true, "firing", "low", false, false}},
      {"quiet firing runs out", firing_quiet, cur(16, 0), {true, "firing", "low", true, false}},
      {"acked 12 at 7", acked(12, 5), cur(7, 5), {true, "acked", "low", false, false, true}},
      {"acked 12 at 6", acked(12, 5), cur(6, 5), {true, "firing", "low", false, true, false}},
      {"acked 3 at 2", acked(3, 5), cur(2, 5), {true, "acked", "low", false, false, true}},
      {"acked 3 at 1", acked(3, 5), cur(1, 5), {true, "firing", "low", false, true, false}},
      {"acked 2.5 at 1: drop under 2", acked(2.5, 5), cur(1, 5), {true, "acked", "low", false, false, true}},
      {"acked 4 at 2: drop of exactly 2", acked(4, 5), cur(2, 5), {true, "firing", "low", false, true, false}},
      {"acked 1 at 0.5", acked(1, 5), cur(0.5, 2), {true, "acked", "low", false, false, true}},
      {"acked 1 runs out", acked(1, 5), cur(0, 0), {true, "firing", "out", false, true, false}},
      {"acked when already out", acked(0, 0), cur(0, 0), {true, "acked", "out", false, false, true}},
      {"acked rises to 16", acked(12, 5), cur(16, 5), {true, "acked", "low", true, false, true}},
      {"acked above the mark", acked(12, 5), cur(19, 5), {false}},
      // Exactly 15 days by the pace, although the division gives 15.000000000000002.
      {"none at the threshold by the pace", std::nullopt, paced(65, 130), {true, "firing", "low", false, true}},
      {"quiet back at the threshold by the pace", firing_quiet, paced(65, 130), {true, "firing", "low", false, false}},
      {"none just above the threshold by the pace", std::nullopt, paced(66, 130), {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as true so that a call which forgets to write the flag fails the cases expecting no
    // announcement.
    bool announced = true;
    const auto r = sa::next_state(c.prev, c.cur, 15, "now", &announced);
    // A wrong presence ends the whole test here, because the checks below read through the
    // optional.
    ASSERT_EQ(r.has_value(), c.want.present);
    if (!r) {
      EXPECT_FALSE(announced);
      continue;
    }
    EXPECT_EQ(r->state, c.want.state);
    EXPECT_EQ(r->level, c.want.level);
    EXPECT_EQ(r->quiet, c.want.quiet);
    EXPECT_EQ(announced, c.want.announced);
    // An announcement renews the notice instant and clears the seen flag together; without one,
    // both stay as they were.
    EXPECT_EQ(r->notified_at, c.want.announced ? "now" : "t0");
    EXPECT_EQ(r->seen, !c.want.announced);
    // Firing again drops the acknowledgement, so the next one starts from fresh figures.
    EXPECT_EQ(r->ack_days.has_value(), c.want.acked_fields);
    EXPECT_EQ(r->acked_at.has_value(), c.want.acked_fields);
    // The opening instant survives a second announcement; only a record created from nothing gets
    // a new one.
    EXPECT_EQ(r->opened_at, c.prev ? "t0" : "now");
    // The figures are stored even when the state does not change, so the record shows the latest
    // measure.
    EXPECT_EQ(r->last_days, c.cur.days);
    EXPECT_EQ(r->last_fulfillable, c.cur.fulfillable);
    EXPECT_EQ(r->eval_at, "now");
    EXPECT_EQ(r->name, "名前");
  }
}

TEST(StockAlert, RecoveryAndRenotifyMarks) {
  // The margin is at least 3 days: 20% of 7 rounds up to 2, so the mark is 10, not 9. From 16 the
  // percentage takes over: 3.2 rounds up to 4, giving 20.
  const std::pair<int, int> recover[] = {{1, 4}, {7, 10}, {15, 18}, {16, 20}, {30, 36}, {90, 108}};
  for (const auto& [t, r] : recover) EXPECT_EQ(sa::recover_days(t), r) << t;
  EXPECT_EQ(sa::renotify_days(12), 6);
  EXPECT_EQ(sa::renotify_days(3), 1);
  // Half of 7.9 is 3.95, which is cut to 3 rather than rounded to 4.
  EXPECT_EQ(sa::renotify_days(7.9), 3);
  EXPECT_EQ(sa::renotify_days(std::nullopt), std::nullopt);
}

TEST(StockAlert, MeasuresOfBothKinds) {
  profit::inventory::SnapRow row;
  row.fulfillable = 4;
  row.inbound_working = 1;
  row.inbound_shipped = 2;
  row.inbound_receiving = 3;
  row.reserved_customer = 5;
  // Under the "inbound" scope the quantity is 4 fulfillable plus 1 + 2 + 3 on the way, 10 in all;
  // the 5 reserved units are left out. At 60 sold in 30 days that lasts 5 days.
  const sa::Measure m = sa::measure(row, 60, "inbound", 30);
  EXPECT_EQ(m.qty, 10);
  EXPECT_EQ(m.fulfillable, 4);
  EXPECT_EQ(m.inbound, 6);
  EXPECT_DOUBLE_EQ(*m.days, 5);
  profit::inventory::OwnRow own;
  // A negative listing must not give negative days; it counts as 0 units and therefore 0 days, not
  // as an unknown figure.
  own.quantity = -2;
  const sa::Measure o = sa::measure_own(own, 3, 30);
  EXPECT_EQ(o.qty, 0);
  EXPECT_EQ(o.fulfillable, 0);
  EXPECT_EQ(o.inbound, 0);
  EXPECT_DOUBLE_EQ(*o.days, 0);
}

// One SKU "A" in an active group selling 60 units in the window: its days left are half its stock.
struct AlertDb : StockDb {
  AlertDb() {
    group(1, "商品A", {"A"});
    sold("A", 60);
  }
  // A new FBA snapshot at hour h, judged one hour later.
  sa::RefreshResult step(int h, std::vector<Snap> snaps) {
    // Use a new hour for each step: the snapshot instant is part of the input key, and repeating
    // it with the other inputs unchanged would leave the key equal.
    fba(snaps, hour(h));
    return sa::refresh(con, alert_at(hour(h + 1)), ALERT_MAY15);
  }
  // Joins columns with "|" and rows with ";", so one string comparison also catches missing and
  // surplus records.
  std::string records() {
    return q("SELECT seller_sku, kind, state, level, quiet, last_days, seen FROM stock_alert_state "
             "ORDER BY seller_sku, kind");
  }
  nlohmann::ordered_json board(int h) { return sa::panel(con, alert_at(hour(h))); }
};

// Days 15, 16, 18, 18.5 and a new fall to 14: announced, quiet (not shown, not counted), deleted,
// announced again as new.
TEST(StockAlert, LifecycleAtThreshold15) {
  AlertDb db;
  struct Step {
    std::int64_t stock;
    std::string record;
    int firing, new_n, deleted, panel_n;
  };
  // The stock is twice the days: 37 units are 18.5 days, just over the recovery mark of 18, so
  // only that step deletes. At 32 and 36 units the record still exists but is quiet, which is why
  // the counts are 0 while the row is there.
  const Step steps[] = {
      {30, "A|fba|firing|low|0|15.0|0", 1, 1, 0, 1},
      {32, "A|fba|firing|low|1|16.0|0", 0, 0, 0, 0},
      {36, "A|fba|firing|low|1|18.0|0", 0, 0, 0, 0},
      {37, "", 0, 0, 1, 0},
      {28, "A|fba|firing|low|0|14.0|0", 1, 1, 0, 1},
  };
  int h = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.stock);
    const auto r = db.step(h, {{"A", s.stock}});
    EXPECT_EQ(r.to_json().dump(), nlohmann::ordered_json({{"available", true}, {"stale", false}, {"firing", s.firing},
                                                          {"new", s.new_n}, {"deleted", s.deleted}})
                                      .dump());
    EXPECT_EQ(db.records(), s.record);
    EXPECT_EQ(db.board(h + 1)["firing_n"], s.panel_n);
    // Each step uses two hours, one for the snapshot and one for its evaluation, so instants keep
    // rising.
    h += 2;
  }
}

// An acknowledgement is kept through later evaluations, and undone without counting as new.
TEST(StockAlert, AcknowledgementIsKept) {
  AlertDb db;
  db.step(0, {{"A", 24}});  // 12 days
  // "NOPE" has no record and is passed over without an error; the count covers changed records
  // only.
  EXPECT_EQ(sa::ack(db.con, {"A", "NOPE"}, true, alert_at(hour(1))), 1);
  EXPECT_EQ(sa::ack(db.con, {"A"}, true, alert_at(hour(1))), 0);  // already acknowledged
  // The days and fulfillable stock at the acknowledgement are stored as the baseline for firing
  // again. Acknowledging also marks the record seen.
  EXPECT_EQ(db.q("SELECT state, ack_days, ack_fulfillable, acked_at, seen FROM stock_alert_state"),
            "acked|12.0|24|" + hour(1) + "|1");
  auto p = db.board(1);
  EXPECT_EQ(p["firing_n"], 0);
  EXPECT_EQ(p["acked_n"], 1);
  EXPECT_EQ(p["acked"][0]["renotify_days"], 6);

  EXPECT_EQ(db.step(2, {{"A", 14}}).new_n, 0);  // 7 days: still acknowledged
  EXPECT_EQ(db.records(), "A|fba|acked|low|0|7.0|1");
  // 12 units are 6 days, which reaches the mark of 6 and is a drop of 6 from the acknowledged 12.
  const auto again = db.step(4, {{"A", 12}});     // 6 days: half of 12
  EXPECT_EQ(again.new_n, 1);
  EXPECT_EQ(db.records(), "A|fba|firing|low|0|6.0|0");

  // Acknowledged and put back: the announcement and the seen flag stay.
  EXPECT_EQ(sa::mark_seen(db.con, {"A"}), 1);
  EXPECT_EQ(sa::mark_seen(db.con, {"A"}), 0);
  // Kept to show that undoing an acknowledgement restores the old notice rather than issuing a new
  // one.
  const std::string notified = db.q("SELECT notified_at FROM stock_alert_state");
  EXPECT_EQ(sa::ack(db.con, {"A"}, true, alert_at(hour(6))), 1);
  EXPECT_EQ(sa::ack(db.con, {"A"}, false, alert_at(hour(6))), 1);
  EXPECT_EQ(db.q("SELECT state, ack_days, ack_fulfillable, acked_at, seen, notified_at FROM stock_alert_state"),
            "firing|NULL|NULL|NULL|1|" + notified);
  p = db.board(6);
  EXPECT_EQ(p["firing_n"], 1);
  EXPECT_EQ(p["new_n"], 0);
  // Acknowledgements are per kind.
  EXPECT_EQ(sa::ack(db.con, {"A"}, true, alert_at(hour(6)), sa::KIND_OWN), 0);
}

TEST(StockAlert, StaleStockIsNotJudged) {
  AlertDb db;
  db.step(0, {{"A", 20}});
  // Selecting every column includes `eval_at`, so even an evaluation that changed nothing but its
  // own instant would be noticed.
  const std::string before = db.q("SELECT * FROM stock_alert_state");
  // Zero stock would turn the record to "out" if it were judged, so an unchanged record proves the
  // snapshot was ignored.
  db.fba({{"A", 0}}, hour(2));
  // 37 hours after the FBA snapshot, show "fba": stale, nothing changes.
  const auto late = alert_at(hour(2)) + std::chrono::hours(37);
  EXPECT_EQ(sa::refresh(db.con, late, ALERT_MAY15).to_json().dump(), R"({"available":true,"stale":true})");
  EXPECT_EQ(db.q("SELECT * FROM stock_alert_state"), before);
  EXPECT_EQ(sa::panel(db.con, late)["stale"], true);
  // 36 hours exactly is not yet stale.
  EXPECT_FALSE(sa::refresh(db.con, alert_at(hour(2)) + std::chrono::hours(36), ALERT_MAY15).stale);

  // Show "both" with fresh merchant stock: only the own records are judged.
  AlertDb both;
  both.set("inv_show", "both");
  // Merchant sales feed the own pace: 30 units in the window are 1 a day, so the 3 listed units
  // below last 3 days.
  both.sold("A", 30, "2026-05-10", "MFN");
  both.step(0, {{"A", 20}});
  const std::string fba_before = both.q("SELECT * FROM stock_alert_state WHERE kind = 'fba'");
  // Puts the second FBA snapshot, taken at hour 1, 39 hours in the past and so over the 36-hour
  // limit, while the merchant snapshot is 1 hour old.
  const auto later = alert_at(hour(0)) + std::chrono::hours(40);
  both.fba({{"A", 0}}, hour(1));
  both.own({{"A", 3}}, core::iso_utc(later - std::chrono::hours(1)));
  const auto r = sa::refresh(both.con, later, ALERT_MAY15);
  EXPECT_FALSE(r.stale);
  // Counts only the kind judged in this run; the FBA record is still firing in the table but is
  // not included.
  EXPECT_EQ(r.firing, 1);
  EXPECT_EQ(both.q("SELECT * FROM stock_alert_state WHERE kind = 'fba'"), fba_before);
  EXPECT_EQ(both.q("SELECT kind, last_days FROM stock_alert_state WHERE kind = 'own'"), "own|3.0");
  const auto p = sa::panel(both.con, later);
  // The panel reports stale as soon as one shown kind is, naming it in `taken_kind`, whereas
  // `refresh` does so only when no shown kind could be judged.
  EXPECT_EQ(p["stale"], true);
  EXPECT_EQ(p["taken_kind"], "fba");
  EXPECT_EQ(p["own_taken_at"], core::iso_utc(later - std::chrono::hours(1)));

  // Merchant stock is stale only after 60 hours.
  EXPECT_FALSE(sa::refresh(both.con, later + std::chrono::hours(59), ALERT_MAY15).stale);
  // The merchant snapshot was taken an hour before `later`, so the check above is at exactly 60
  // hours, which still counts as fresh, and this one is at 62.
  EXPECT_TRUE(sa::refresh(both.con, later + std::chrono::hours(61), ALERT_MAY15).stale);
}

TEST(StockAlert, UnreadableInstantIsNeverStale) {
  AlertDb db;
  // Written directly because the snapshot's text must not parse. Its age cannot be computed, and
  // the evaluation then goes ahead: no stock with ongoing sales fires.
  db.con.exec("INSERT INTO inventory_snapshot (taken_at_utc, seller_sku, fulfillable) VALUES ('unreadable', 'A', 0)");
  const auto r = sa::refresh(db.con, alert_at(hour(100)), ALERT_MAY15);
  EXPECT_FALSE(r.stale);
  EXPECT_EQ(r.firing, 1);
}

// A SKU missing from a cut-short FBA fetch keeps its record; a complete fetch deletes it.
TEST(StockAlert, TruncatedFetchKeepsMissingRecords) {
  const std::pair<std::string, std::string> cases[] = {
      {"1", "A|fba|firing|out|0|0.0|0;B|fba|firing|out|0|0.0|0"},
      {"0", "A|fba|firing|out|0|0.0|0"},
  };
  for (const auto& [flag, want] : cases) {
    SCOPED_TRACE(flag);
    AlertDb db;
    db.sold("B", 30);
    db.step(0, {{"A", 0}, {"B", 0}});
    // Set between the two steps, so both SKUs get a record first and the flag only affects how B's
    // absence from the second snapshot is read.
    db.set("inv_truncated", flag);
    const auto r = db.step(2, {{"A", 0}});
    EXPECT_EQ(r.deleted, flag == "1" ? 0 : 1);
    EXPECT_EQ(db.records(), want);
  }
}

TEST(StockAlert, ShowSwitchLeavesOwnRecordsAlone) {
  AlertDb db;
  db.set("inv_show", "both");
  db.sold("A", 30, "2026-05-10", "Merchant");
  // Stored before the step so that its one evaluation judges both kinds: 5 days each, from 5 units
  // at 1 a day and 10 units at 2 a day.
  db.own({{"A", 5}}, hour(0));
  db.step(0, {{"A", 10}});
  EXPECT_EQ(db.board(1)["firing_n"], 2);
  const std::string own_before = db.q("SELECT * FROM stock_alert_state WHERE kind = 'own'");

  db.set("inv_show", "fba");
  db.step(2, {{"A", 8}});
  EXPECT_EQ(db.q("SELECT * FROM stock_alert_state WHERE kind = 'own'"), own_before);
  auto p = db.board(3);
  EXPECT_EQ(p["firing_n"], 1);
  EXPECT_EQ(p["rows"][0]["kind"], "fba");
  EXPECT_EQ(p["own_taken_at"], nullptr);

  // No evaluation runs before the panel is read again, so the second firing record comes from the
  // stored own row that was left alone while hidden.
  db.set("inv_show", "both");
  p = db.board(3);
  EXPECT_EQ(p["firing_n"], 2);
  db.own({{"A", 2}}, hour(3));
  sa::refresh(db.con, alert_at(hour(3)), ALERT_MAY15);
  EXPECT_EQ(db.q("SELECT last_days FROM stock_alert_state WHERE kind = 'own'"), "2.0");

  // Under a file plan the merchant stock is not shown, whatever the setting says.
  db.con.exec(R"(INSERT OR REPLACE INTO app_setting VALUES ('plan', '{"sp":"file","ads":"api"}', 'x'))");
  EXPECT_EQ(db.board(3)["show"], "fba");
}

// Unchanged inputs answer skipped; any change of a group that shows in the alerts forces a full
// evaluation.
TEST(StockAlert, InputKeySkipsUnchangedInputs) {
  AlertDb db;
  db.step(0, {{"A", 20}});
  // Keeps the instant and the day fixed, so only the change under test can alter the key.
  const auto again = [&] { return sa::refresh(db.con, alert_at(hour(1)), ALERT_MAY15); };
  EXPECT_TRUE(again().skipped);
  EXPECT_EQ(again().to_json().dump(), R"({"available":true,"stale":false,"skipped":true})");
  // The changes pile up in one database. The first four reach the key through the group signature,
  // the last three as values of their own.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"rename", [&] { db.con.exec("UPDATE product SET display_name = '新しい名前' WHERE product_id = 1"); }},
      {"pack", [&] { db.con.exec("UPDATE sku SET pack_qty = 2 WHERE seller_sku = 'A'"); }},
      {"status", [&] { db.con.exec("UPDATE product SET status = 'discontinued' WHERE product_id = 1"); }},
      {"new sku", [&] { db.group(2, "別", {"Z"}); }},
      {"window", [&] { db.set("inv_window_days", "60"); }},
      {"threshold", [&] { db.set("inv_alert_days", "20"); }},
      {"scope", [&] { db.set("inv_scope", "inbound"); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    // The first call evaluates and stores the new key; the second finds it equal. Without the
    // second, a key that never matched would pass too.
    EXPECT_FALSE(again().skipped);
    EXPECT_TRUE(again().skipped);
  }
  // A new day, a new snapshot and force each evaluate in full.
  EXPECT_FALSE(sa::refresh(db.con, alert_at(hour(1)), std::chrono::year(2026) / std::chrono::May / 16).skipped);
  EXPECT_FALSE(sa::refresh(db.con, alert_at(hour(1)), ALERT_MAY15, true).skipped);
  db.fba({{"A", 20}}, hour(2));
  EXPECT_FALSE(sa::refresh(db.con, alert_at(hour(3)), ALERT_MAY15).skipped);
}

TEST(StockAlert, KeyIsBuiltFromTheInputs) {
  AlertDb db;
  // With only FBA shown, the key lists a single kind and instant. Then come the day, scope,
  // window, threshold and group signature, in that order.
  db.step(0, {{"A", 20}});
  // SHA-1 of "A|1|active|商品A" in UTF-8, first 16 hex digits.
  EXPECT_EQ(store::setting(db.con, sa::EVAL_KEY, ""),
            "fba|fba:" + hour(0) + "|2026-05-15|fulfillable|30|15|" + "64bee23a9f87e4c9");
}

TEST(StockAlert, HoldWaitsForANewerSnapshot) {
  AlertDb db;
  db.step(0, {{"A", 20}});
  db.own({{"A", 1}}, hour(0));
  sa::hold(db.con, true);
  // A hold is the instant of the snapshot it covers, not a plain switch, which is how a newer
  // snapshot can end it without a call to lift it.
  EXPECT_EQ(store::setting(db.con, sa::HOLD_KEY, "x"), hour(0));
  EXPECT_EQ(store::setting(db.con, sa::HOLD_OWN_KEY, "x"), hour(0));
  // A marker that no evaluation would produce: judging 20 units again would write 10.
  db.con.exec("UPDATE stock_alert_state SET last_days = 99");
  // `force` bypasses the input key but not the hold.
  EXPECT_EQ(sa::refresh(db.con, alert_at(hour(1)), ALERT_MAY15, true).to_json().dump(),
            R"({"available":true,"stale":false,"held":true})");
  EXPECT_EQ(db.q("SELECT last_days FROM stock_alert_state"), "99.0");
  EXPECT_EQ(db.board(1)["held"], true);
  // A newer snapshot lifts the hold by itself.
  EXPECT_EQ(db.step(2, {{"A", 18}}).firing, 1);
  EXPECT_EQ(db.q("SELECT last_days FROM stock_alert_state"), "9.0");
  sa::hold(db.con, false);
  EXPECT_EQ(store::setting(db.con, sa::HOLD_KEY, "x"), "");
  EXPECT_EQ(store::setting(db.con, sa::HOLD_OWN_KEY, "x"), "");
}

TEST(StockAlert, NothingFetchedIsUnavailable) {
  StockDb db;
  EXPECT_EQ(sa::refresh(db.con, alert_at(hour(0)), ALERT_MAY15).to_json().dump(), R"({"available":false})");
  EXPECT_EQ(sa::panel(db.con, alert_at(hour(0))).dump(), R"({"available":false})");
  // Merchant stock alone does not count while only FBA stock is shown.
  db.own({{"A", 1}}, hour(0));
  EXPECT_FALSE(sa::refresh(db.con, alert_at(hour(0)), ALERT_MAY15).available);
}

// Names: the active group's name, else the catalog name of the ASIN, else the greatest product name
// of the order lines, else the SKU. Retired SKUs are never measured and leave the panel.
TEST(StockAlert, NamesAndRetiredSkus) {
  AlertDb db;
  db.group(2, "終了品", {"R"}, "discontinued");
  // These SKUs belong to no active group, yet their pack quantities still reach the records; U3
  // has no such row and gets 1.
  db.con.exec("INSERT INTO sku (product_id, seller_sku, pack_qty) VALUES (9997, 'U1', 2), (9997, 'U2', 1)");
  db.con.exec("INSERT INTO catalog_item (asin, item_name) VALUES ('B1', 'カタログ名'), ('B2', '')");
  // U2 has a catalog item with an empty name, so it falls through to the order lines, where
  // "い新しい名" sorts after "あ古い名". U3's only name there is empty, which leaves the SKU itself.
  profit::testing::OrderLine l;
  l.sku = "U2";
  l.day = "2026-05-10";
  l.name = "あ古い名";
  profit::testing::OrderLine l2 = l;
  l2.name = "い新しい名";
  profit::testing::OrderLine l3 = l;
  l3.sku = "U3";
  l3.name = "";
  db.add({l, l2, l3});
  // R sells and has no stock, so only its discontinued group keeps it from getting a record.
  for (const char* s : {"R", "U1", "U2", "U3"}) db.sold(s, 30);
  db.fba({{"A", 0}, {"R", 0}, {"U1", 0, 0, 0, 0, 0, "B1"}, {"U2", 0, 0, 0, 0, 0, "B2"}, {"U3", 0}}, hour(0));
  sa::refresh(db.con, alert_at(hour(1)), ALERT_MAY15);
  EXPECT_EQ(db.q("SELECT seller_sku, name, pack_qty FROM stock_alert_state ORDER BY seller_sku"),
            "A|商品A|1;U1|カタログ名|2;U2|い新しい名|1;U3|U3|1");

  // A group that ends loses its records and leaves the panel at once.
  db.con.exec("UPDATE product SET status = 'discontinued' WHERE product_id = 1");
  // Read before any evaluation: the panel itself leaves out A's record, which is still in the
  // table, so 3 of 4 remain.
  EXPECT_EQ(db.board(1)["firing_n"], 3);
  // Not skipped although the snapshot and day are the same, because the status change alters the
  // group signature.
  const auto r = sa::refresh(db.con, alert_at(hour(1)), ALERT_MAY15);
  EXPECT_EQ(r.deleted, 1);
  EXPECT_EQ(db.q("SELECT count(*) FROM stock_alert_state WHERE seller_sku = 'A'"), "0");
}

TEST(StockAlert, PanelShowsFiftyUnseenFirst) {
  StockDb db;
  std::vector<Snap> snaps;
  std::vector<std::string> skus, seen;
  for (int i = 0; i < 120; ++i) {
    const std::string sku = fmt::format("S{:03}", i);
    skus.push_back(sku);
    snaps.push_back({sku, i % 10});
    // Sales rise with the index, so no two SKUs tie on pace and the panel order is fixed. The
    // longest supply is S009's, 9 units at 1.3 a day or about 6.9 days, so all 120 fall under the
    // threshold.
    db.sold(sku, 30 + i);
    if (i < 100) seen.push_back(sku);
  }
  db.fba(snaps, hour(0));
  const auto r = sa::refresh(db.con, alert_at(hour(1)), ALERT_MAY15);
  EXPECT_EQ(r.firing, 120);
  EXPECT_EQ(r.new_n, 120);
  EXPECT_EQ(sa::mark_seen(db.con, seen), 100);
  const auto p = sa::panel(db.con, alert_at(hour(1)));
  EXPECT_EQ(p["rows"].size(), 50u);
  EXPECT_EQ(p["firing_n"], 120);
  // The counts cover all firing records, not just the rows sent: 120 less the limit of 50.
  EXPECT_EQ(p["more_n"], 70);
  EXPECT_EQ(p["new_n"], 20);
  // The 20 unseen first, faster sellers first; then the seen ones.
  EXPECT_EQ(p["rows"][0]["sku"], "S119");
  // Among the unseen, row k holds S(119 − k), so row 14 checked further down is S105.
  EXPECT_EQ(p["rows"][19]["sku"], "S100");
  EXPECT_EQ(p["rows"][19]["seen"], false);
  EXPECT_EQ(p["rows"][20]["sku"], "S099");
  EXPECT_EQ(p["rows"][20]["seen"], true);

  // The ordered JSON keeps insertion order, so comparing the dump also pins the order of the keys.
  nlohmann::ordered_json head = p;
  head.erase("rows");
  head.erase("acked");
  EXPECT_EQ(head.dump(),
            R"({"available":true,"stale":false,"held":false,"taken_at":")" + hour(0) +
                R"(","taken_kind":"fba","show":"fba","own_taken_at":null,"scope":"fulfillable","window":30,)"
                R"("threshold":15,"recover":18,"firing_n":120,"more_n":70,"acked_n":0,"new_n":20})");
  // S105: 5 in stock, 135 sold in 30 days.
  EXPECT_EQ(p["rows"][14].dump(),
            R"({"sku":"S105","kind":"fba","name":"S105","pack_qty":1,"level":"low","days":1.1111111111111112,)"
            R"("qty":5,"fulfillable":5,"inbound":0,"per_day":4.5,"notified_at":")" + hour(1) +
                R"(","seen":false,"ack_days":null,"renotify_days":null,"acked_at":null})");
}

// An acknowledgement written by another connection while an evaluation measures survives it; an
// evaluation finished meanwhile makes the slower one answer skipped.
TEST(StockAlert, ConcurrentWritersBetweenTheTwoKeyChecks) {
  AlertDb db;
  db.step(0, {{"A", 24}});
  db.fba({{"A", 22}}, hour(2));
  // A second connection to the same database stands in for another writer. It can write from the
  // hook only because the evaluation has not yet opened its immediate transaction, which would
  // hold the write lock.
  auto other = db.tmp.open();
  const auto r = sa::refresh(db.con, alert_at(hour(3)), ALERT_MAY15, false,
                             [&] { EXPECT_EQ(sa::ack(*other, {"A"}, true, alert_at(hour(3))), 1); });
  EXPECT_FALSE(r.skipped);
  // The acknowledgement keeps its baseline of 12 days while the new measure of 11 is stored.
  // Records must therefore be read inside the transaction; a copy taken while measuring would put
  // the firing state back.
  EXPECT_EQ(db.q("SELECT state, ack_days, last_days FROM stock_alert_state"), "acked|12.0|11.0");

  db.fba({{"A", 20}}, hour(4));
  sa::RefreshResult inner;
  // Both evaluations compute the same key. The inner one stores it first, so the outer one stops
  // at its second check instead of writing over the result.
  const auto outer = sa::refresh(db.con, alert_at(hour(5)), ALERT_MAY15, false,
                                 [&] { inner = sa::refresh(*other, alert_at(hour(5)), ALERT_MAY15); });
  EXPECT_FALSE(inner.skipped);
  EXPECT_TRUE(outer.skipped);
  EXPECT_EQ(db.q("SELECT last_days FROM stock_alert_state"), "10.0");
}

TEST(StockAlert, FailedEvaluationChangesNothing) {
  AlertDb db;
  db.step(0, {{"A", 20}});
  // The key is compared along with the records: if it were stored despite the failure, the next
  // run would skip this snapshot and never judge it.
  const std::string before = db.q("SELECT * FROM stock_alert_state") + db.q("SELECT value FROM app_setting WHERE key = 'stock_eval_key'");
  db.fba({{"A", 0}}, hour(2));
  // Aborts the insert after the evaluation has begun writing. RAISE(ABORT) undoes only the failing
  // statement, so rolling back the rest is up to `refresh`.
  db.con.exec("CREATE TRIGGER boom BEFORE INSERT ON stock_alert_state BEGIN SELECT RAISE(ABORT, 'boom'); END");
  EXPECT_THROW(sa::refresh(db.con, alert_at(hour(3)), ALERT_MAY15), std::exception);
  EXPECT_EQ(db.q("SELECT * FROM stock_alert_state") + db.q("SELECT value FROM app_setting WHERE key = 'stock_eval_key'"),
            before);
}

TEST(StockAlert, DefaultsComeFromTheClockSeam) {
  AlertDb db;
  platform::FakeClock clock(alert_at(hour(1)));
  // Declared after the clock it points to, so it is destroyed first and never refers to a dead
  // clock.
  platform::ScopedClock scoped(&clock);
  db.fba({{"A", 20}}, hour(0));
  EXPECT_EQ(sa::refresh(db.con).firing, 1);
  EXPECT_EQ(db.q("SELECT eval_at FROM stock_alert_state"), hour(1));
  // Makes the snapshot 41 hours old, past the 36-hour limit, for both the evaluation and the
  // panel.
  clock.advance(std::chrono::hours(40));
  EXPECT_TRUE(sa::refresh(db.con).stale);
  EXPECT_EQ(sa::panel(db.con)["stale"], true);
}

}  // namespace
