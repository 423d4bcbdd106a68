// The unit-cost master on a real profile database: the dated-history rules, the first cost, the
// values the page loaded, pack quantities, the overview's counts and flags, and the recompute
// that follows every save.
#include "app/profit/costs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

#include "app/core/errors.hpp"
#include "app/platform/clock.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/order_lines_testing.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using nlohmann::json;
using profit::testing::CostRow;
using profit::testing::OrderLine;
using profit::testing::ProfitDb;
namespace costs = profit::costs;

void cost_quiet(const std::string&) {}

// One group with SKUs A (id 1) and B (id 2); A sold on 2026-06-01.
struct CostShop : ProfitDb {
  CostShop() {
    group(1);
    sku("A", 1, "ASIN-A");
    sku("B", 1, "ASIN-B");
    add({{.sku = "A", .day = "2026-06-01"}});
  }
  std::string costs_of(const std::string& sku) {
    return q("SELECT valid_from, COALESCE(valid_to, '-'), cogs_incl_tax, COALESCE(shipping_mfn, 'null') "
             "FROM cost_profile WHERE sku_id = (SELECT sku_id FROM sku WHERE seller_sku = '" +
             sku + "') ORDER BY valid_from, id");
  }
  json rows(const json& r) { return costs::save_rows(con, r, cost_quiet); }
  json rows_with(const json& r, const json& sw) { return costs::save_rows(con, r, cost_quiet, &sw); }
};

std::string cost_refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::UserError& e) {
    return e.what();
  }
  return "(saved)";
}

TEST(CostInput, DaysAndNumbers) {
  struct Case {
    json value;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {" 2026-08-16 ", "2026-08-16"},
           {"", "日付は 2026-08-16 の形で指定してください: (空)"},
           {nullptr, "日付は 2026-08-16 の形で指定してください: (空)"},
           {"2026/08/16", "日付は 2026-08-16 の形で指定してください: 2026/08/16"},
           {"2026-02-30", "その日はありません: 2026-02-30"},
       }) {
    std::string got;
    try {
      got = costs::check_day(c.value);
    } catch (const core::UserError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.value;
  }
  EXPECT_EQ(costs::num("", "cogs_incl_tax"), 0);
  EXPECT_EQ(costs::num(" 980.4 ", "cogs_incl_tax"), 980.4);
  EXPECT_EQ(cost_refusal([] { costs::num("abc", "原価"); }), "原価 は数字で入れてください");
  // Text is read as a decimal number only.
  for (const char* text : {"0x10", "0X1p4", "inf", "nan", "+-5", "1e", "10円"})
    EXPECT_EQ(cost_refusal([&] { costs::num(text, "原価"); }), "原価 は数字で入れてください") << text;
  for (const auto& [text, want] : std::vector<std::pair<const char*, double>>{{"+16", 16}, {"1.6e1", 16}, {"-0", 0}})
    EXPECT_EQ(costs::num(text, "原価"), want) << text;
  EXPECT_EQ(cost_refusal([] { costs::num(-1, "原価"); }), "原価 は 0〜1,000,000,000 の範囲で入れてください（いま -1）");
  EXPECT_EQ(cost_refusal([] { costs::num(2e9, "原価"); }), "原価 は 0〜1,000,000,000 の範囲で入れてください（いま 2,000,000,000）");
  EXPECT_EQ(cost_refusal([] { costs::num(1e20, "原価"); }), "原価 は 0〜1,000,000,000 の範囲で入れてください（いま 1e+20）");
  EXPECT_EQ(cost_refusal([] { costs::num(1.5, "割引率", 0, 1); }), "割引率 は 0〜1 の範囲で入れてください（いま 1.5）");
  EXPECT_TRUE(costs::_same("", nullptr));
  EXPECT_TRUE(costs::_same("500", 500.0000000001));
  EXPECT_FALSE(costs::_same("", 0));
}

// The dated-history rules of one SKU's rows, each case on a fresh shop.
TEST(CostHistory, DatedChanges) {
  struct Case {
    const char* name;
    std::vector<CostRow> before;
    json row;
    std::string want_error;  // empty: saved
    std::string want_rows;   // A's rows afterwards
  };
  const std::vector<Case> cases{
      {"same day replaces the row", {{.sku = "A", .from = "2026-06-01", .cogs = 500}},
       {{"sku_id", 1}, {"valid_from", "2026-06-01"}, {"cogs_incl_tax", 600}}, "", "2026-06-01|-|600.0|null"},
      {"a later day closes the open row", {{.sku = "A", .from = "2026-06-01", .cogs = 500}},
       {{"sku_id", 1}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 600}}, "",
       "2026-06-01|2026-07-01|500.0|null;2026-07-01|-|600.0|null"},
      {"an earlier day is refused", {{.sku = "A", .from = "2026-06-01", .cogs = 500}},
       {{"sku_id", 1}, {"valid_from", "2026-05-01"}, {"cogs_incl_tax", 600}},
       "すでに 2026-06-01 からの登録があります。それより前の日には設定できません（過去を書き換えないための決まりです）",
       "2026-06-01|-|500.0|null"},
      {"the days before a row that starts after the first order are filled",
       {{.sku = "A", .from = "2026-07-01", .cogs = 500}},
       {{"sku_id", 1}, {"valid_from", "2026-06-20"}, {"cogs_incl_tax", 500}}, "",
       "2026-06-01|2026-07-01|500.0|null;2026-07-01|-|500.0|null"},
      {"a day between two rows is refused",
       {{.sku = "A", .from = "2026-07-01", .to = "2026-08-01", .cogs = 500}, {.sku = "A", .from = "2026-08-01"}},
       {{"sku_id", 1}, {"valid_from", "2026-07-15"}, {"cogs_incl_tax", 600}},
       "すでに 2026-08-01 からの登録があります。それより前の日には設定できません（過去を書き換えないための決まりです）",
       "2026-07-01|2026-08-01|500.0|null;2026-08-01|-|500.0|null"},
      {"a cost of 0 before every row is refused", {{.sku = "A", .from = "2026-07-01", .cogs = 500}},
       {{"sku_id", 1}, {"valid_from", "2026-06-20"}, {"cogs_incl_tax", 0}},
       "原価を入れてください（A）。空のままだと、粗利が売上と同じ額になってしまいます", "2026-07-01|-|500.0|null"},
      {"a first cost of 0 is refused", {}, {{"sku_id", 1}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 0}},
       "原価を入れてください（A）。空のままだと、粗利が売上と同じ額になってしまいます", ""},
      {"0 on an existing row is an edit", {{.sku = "A", .from = "2026-06-01", .cogs = 500}},
       {{"sku_id", 1}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 0}}, "",
       "2026-06-01|2026-07-01|500.0|null;2026-07-01|-|0.0|null"},
      {"a first cost reaches back to the first order", {},
       {{"sku_id", 1}, {"valid_from", "2026-09-01"}, {"cogs_incl_tax", 700}}, "", "2026-06-01|-|700.0|null"},
      {"自己配送料 empty is not entered, 0 is 0", {},
       {{"sku_id", 1}, {"valid_from", "2026-06-01"}, {"cogs_incl_tax", 700}, {"shipping_mfn", 0}}, "",
       "2026-06-01|-|700.0|0.0"},
      {"base keeps a column changed after loading", {{.sku = "A", .from = "2026-06-01", .cogs = 650}},
       {{"sku_id", 1}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 500}, {"shipping_mfn", 90},
        {"base", {{"cogs_incl_tax", 500}, {"shipping_mfn", ""}}}},
       "", "2026-06-01|2026-07-01|650.0|null;2026-07-01|-|650.0|90.0"},
      {"a stale expect_cogs refuses", {{.sku = "A", .from = "2026-06-01", .cogs = 1650}},
       {{"sku_id", 1}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 500}, {"expect_cogs", 500}},
       "A の原価が、画面を開いたあとで変わりました（いま 1,650円）。開き直してください", "2026-06-01|-|1650.0|null"},
      {"a pack of 0 is refused", {{.sku = "A", .from = "2026-06-01"}},
       {{"sku_id", 1}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 500}, {"pack_qty", 0}},
       "入数は1〜1000の整数で入れてください", "2026-06-01|-|500.0|null"},
      {"a pack of 1001 is refused", {{.sku = "A", .from = "2026-06-01"}},
       {{"sku_id", 1}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 500}, {"pack_qty", 1001}},
       "入数は1〜1000の整数で入れてください", "2026-06-01|-|500.0|null"},
      {"a pack of 1000 is saved", {{.sku = "A", .from = "2026-06-01"}},
       {{"sku_id", 1}, {"valid_from", "2026-06-01"}, {"cogs_incl_tax", 500}, {"pack_qty", 1000}}, "",
       "2026-06-01|-|500.0|null"},
      {"an unknown SKU", {}, {{"sku_id", 77}, {"valid_from", "2026-06-01"}, {"cogs_incl_tax", 5}},
       "SKUが見つかりません（sku_id=77）", ""},
  };
  for (const Case& c : cases) {
    CostShop s;
    for (const auto& r : c.before) s.cost(r);
    EXPECT_EQ(cost_refusal([&] { s.rows(json::array({c.row})); }), c.want_error.empty() ? "(saved)" : c.want_error)
        << c.name;
    EXPECT_EQ(s.costs_of("A"), c.want_rows) << c.name;
  }
}

// A cost change recomputes only the days from its first day on on which its SKUs sold, and says
// which; a figure of any other day, made wrong here on purpose, stays as it was. A change from a
// day after the last sale recomputes nothing and says so.
TEST(CostHistory, RecomputesOnlyTheDaysTheChangedSkusSold) {
  ProfitDb db;
  db.group(1);
  db.sku("A", 1, "ASIN-A");
  db.sku("B", 1, "ASIN-B");
  db.cost({.sku = "A", .from = "2026-05-01"});
  db.cost({.sku = "B", .from = "2026-05-01"});
  db.add({{.sku = "A", .day = "2026-05-10"}, {.sku = "A", .day = "2026-05-20"}, {.sku = "B", .day = "2026-05-25"}});
  profit::compute_range(db.con, "2026-05-01", "2026-05-31", cost_quiet);
  db.con.exec("UPDATE daily_metric SET value = -1 WHERE metric_id = 'orders' AND biz_date IN ('2026-05-10', '2026-05-25')");
  std::vector<std::string> log;
  auto collect = [&](const std::string& l) { log.push_back(l); };
  const auto sku_a = db.q("SELECT sku_id FROM sku WHERE seller_sku = 'A'");
  costs::save_rows(db.con, json::array({{{"sku_id", std::stoll(sku_a)}, {"valid_from", "2026-05-15"},
                                         {"cogs_incl_tax", 700}}}),
                   collect);
  EXPECT_EQ(db.q("SELECT biz_date, value FROM daily_metric WHERE metric_id = 'orders' ORDER BY 1"),
            "2026-05-10|-1.0;2026-05-20|1.0;2026-05-25|-1.0");
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "  原価を変えたSKU 1件が売れた 2026-05-20〜2026-05-20 を計算し直します（1グループ）"),
            log.end());

  log.clear();
  const json none = costs::save_rows(
      db.con, json::array({{{"sku_id", std::stoll(sku_a)}, {"valid_from", "2026-05-21"}, {"cogs_incl_tax", 800}}}),
      collect);
  EXPECT_EQ(none["recomputed"], 0);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "  原価を変えたSKU 1件は 2026-05-21 から売れていないので、計算し直すものはありません"),
            log.end());
}

TEST(CostHistory, AnswerCountsFirstCostsAndPackChanges) {
  CostShop s;
  s.cost({.sku = "B", .from = "2026-06-01"});
  const json out = s.rows(json::array(
      {{{"sku_id", 1}, {"valid_from", "2026-09-01"}, {"cogs_incl_tax", 700}},
       {{"sku_id", 2}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 400}, {"pack_qty", "2"}}}));
  EXPECT_EQ(out["saved"], 2);
  EXPECT_EQ(out["from"], "2026-06-01");
  EXPECT_EQ(out["first_n"], 1);
  EXPECT_EQ(out["message"].get<std::string>().rfind(
                "2件のSKUを 2026-06-01 から反映しました（初めて原価を入れた 1件は、最初の注文の日から効かせました）"
                "（うち入数の変更 1件は全期間）／ ",
                0),
            0u)
      << out["message"];
  EXPECT_EQ(s.q("SELECT pack_qty FROM sku WHERE seller_sku = 'B'"), "2");
}

// A refusal in a later row leaves the earlier rows unsaved.
TEST(CostHistory, ARefusedRowSavesNothing) {
  CostShop s;
  s.cost({.sku = "B", .from = "2026-06-01", .cogs = 300});
  EXPECT_NE(cost_refusal([&] {
              s.rows(json::array({{{"sku_id", 1}, {"valid_from", "2026-06-01"}, {"cogs_incl_tax", 700}},
                                  {{"sku_id", 2}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 400},
                                   {"expect_cogs", 999}}}));
            }),
            "(saved)");
  EXPECT_EQ(s.costs_of("A"), "");
  EXPECT_EQ(cost_refusal([&] { s.rows(json::array()); }), "変更がありません");
}

TEST(CostHistory, FeeRuleOfANewRow) {
  CostShop s;
  s.con.exec("INSERT INTO referral_fee_rule (rule_id, name, tiers_json) VALUES (5, 'x', '[{\"rate\":0.1}]')");
  s.cost({.sku = "A", .from = "2026-06-01", .fee_rule_id = 5});
  s.cost({.sku = "B", .from = "2026-06-01", .fee_rule_id = 5});
  // A same-day change keeps the rule of the row it replaces.
  s.rows(json::array({{{"sku_id", 1}, {"valid_from", "2026-06-01"}, {"cogs_incl_tax", 600}}}));
  EXPECT_EQ(s.q("SELECT fee_rule_id FROM cost_profile WHERE sku_id = 1"), "5");
  // A deleted rule gives way to the default.
  s.con.exec("PRAGMA foreign_keys = OFF");
  s.con.exec("DELETE FROM referral_fee_rule WHERE rule_id = 5");
  s.rows(json::array({{{"sku_id", 2}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 600}}}));
  EXPECT_EQ(s.q("SELECT fee_rule_id FROM cost_profile WHERE sku_id = 2 AND valid_to IS NULL"), "1");
}

// A dated change ends a waiting switch; a tax re-entry that keeps the cost ends it too and is
// marked done "same".
TEST(CostHistory, WaitingSwitchesAndTaxReentry) {
  CostShop s;
  s.cost({.sku = "A", .from = "2026-06-01", .cogs = 500});
  s.cost({.sku = "B", .from = "2026-06-01", .cogs = 300});
  s.con.exec("INSERT INTO cost_switch (sku_id, cogs_incl_tax, old_cogs, base_at, base_day, created_at) VALUES "
             "(1, 700, 500, 'x', '2026-06-01', 'x'), (2, 350, 300, 'x', '2026-06-01', 'x')");
  const json tax{{"old", 0.08}, {"new", 0.1}};
  // The page showed switch 1 with its new cost: A changes, B keeps its cost.
  const json out = costs::save_rows(
      s.con,
      json::array({{{"sku_id", 1}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 720}, {"expect_cogs", 700},
                    {"expect_wait", 1}},
                   {{"sku_id", 2}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 300}}}),
      cost_quiet, nullptr, &tax);
  EXPECT_EQ(s.q("SELECT id, status, note FROM cost_switch ORDER BY id"),
            "1|cancelled|2026-07-01 からの原価の変更でやめた;2|cancelled|税率の入れ直しで、いまの原価のままにした");
  EXPECT_EQ(s.q("SELECT sku_id, old_rate, new_rate, status, how FROM tax_change ORDER BY sku_id"),
            "1|0.08|0.1|done|date;2|0.08|0.1|done|same");
  const std::string msg = out["message"];
  EXPECT_NE(msg.find("（1件は待っていた切り替えをやめ、この日から切り替えました）（1件は待っていた切り替えをやめ、"
                     "いまの原価のままにしました）"),
            std::string::npos)
      << msg;
  // The page still showing switch 1 is refused now that it is gone.
  EXPECT_EQ(cost_refusal([&] {
              s.rows(json::array({{{"sku_id", 1}, {"valid_from", "2026-08-01"}, {"cogs_incl_tax", 720},
                                   {"expect_wait", 1}}}));
            }),
            "A の切り替え待ちが、画面を開いたあとで済みました。開き直してください");
}

// The FIFO choice of the grid: a changed cost with old-price units waits for the old stock to
// sell, the rows keep the old cost meanwhile, and the counts decide what happens.
TEST(CostFifo, RegistersAndKeepsTheOldCost) {
  CostShop s;
  s.cost({.sku = "A", .from = "2026-06-01", .cogs = 500});
  auto fifo = [](const json& counts) { return json{{"how", "fifo"}, {"counts", counts}}; };
  const json tax{{"old", 0.08}, {"new", 0.1}};

  // Nothing else changed: no cost row, no recompute.
  json sw = fifo({{"1", {{"fba", 5}, {"own", 1}, {"at", "2026-06-10T00:00:00Z"}}}});
  json out = costs::save_rows(s.con, json::array({{{"sku_id", 1}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 700}}}),
                              cost_quiet, &sw, &tax);
  EXPECT_EQ(out["waits"], 1);
  EXPECT_EQ(out["recomputed"], 0);
  EXPECT_EQ(out["from"], "");
  EXPECT_EQ(out["message"], "1件は、古い値段の在庫が売り切れた日に新しい原価へ切り替えます");
  EXPECT_EQ(s.costs_of("A"), "2026-06-01|-|500.0|null");
  EXPECT_EQ(s.q("SELECT id, cogs_incl_tax, old_cogs, base_at, fba_qty, own_qty, status FROM cost_switch"),
            "1|700.0|500.0|2026-06-10T00:00:00+00:00|5|1|waiting");
  EXPECT_EQ(s.q("SELECT how FROM tax_change"), "fifo:1");

  // Another column changed as well: the row is written at the old cost; the switch is updated.
  sw = fifo({{"1", {{"fba", ""}, {"own", 4}}}});
  out = s.rows_with(json::array({{{"sku_id", 1}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 720}, {"shipping", 30}}}),
                    sw);
  EXPECT_EQ(out["waits"], 1);
  EXPECT_NE(out["message"].get<std::string>().find(
                "1件のSKUを 2026-07-01 から反映しました（うち1件の原価は、古い値段の在庫が売り切れた日に切り替えます）"),
            std::string::npos)
      << out["message"];
  EXPECT_EQ(s.costs_of("A"), "2026-06-01|2026-07-01|500.0|null;2026-07-01|-|500.0|null");
  EXPECT_EQ(s.q("SELECT id, cogs_incl_tax, base_at, fba_qty, own_qty FROM cost_switch WHERE status = 'waiting'"),
            "1|720.0|2026-06-10T00:00:00+00:00|NULL|4");

  // No old-price units: a plain dated change that ends the waiting switch.
  sw = fifo({{"1", {{"fba", 0}, {"own", 0}}}});
  out = s.rows_with(json::array({{{"sku_id", 1}, {"valid_from", "2026-08-01"}, {"cogs_incl_tax", 800}}}), sw);
  EXPECT_EQ(out["waits"], 0);
  EXPECT_EQ(s.q("SELECT status, note FROM cost_switch"), "cancelled|2026-08-01 からの原価の変更でやめた");
  EXPECT_EQ(s.costs_of("A"), "2026-06-01|2026-07-01|500.0|null;2026-07-01|2026-08-01|500.0|null;2026-08-01|-|800.0|null");
}

TEST(CostFifo, RefusalsSaveNothing) {
  CostShop s;
  s.cost({.sku = "A", .from = "2026-06-01", .cogs = 500});
  s.cost({.sku = "B", .from = "2026-06-01", .cogs = 300});
  s.con.exec("INSERT INTO cost_switch (sku_id, cogs_incl_tax, old_cogs, base_at, base_day, status, switch_day, "
             "created_at) VALUES (2, 300, 250, '2026-06-01T00:00:00+00:00', '2026-06-01', 'done', '2026-06-15', 'x');"
             "INSERT INTO inventory_snapshot (taken_at_utc, seller_sku, fulfillable) VALUES "
             "('2026-06-15T01:00:00+00:00', 'B', 9)");
  const json a_row{{"sku_id", 1}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 700}};
  const json b_row{{"sku_id", 2}, {"valid_from", "2026-07-01"}, {"cogs_incl_tax", 350}};
  struct Case {
    json counts;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"1", {{"fba", 3}}}, {"2", {{"fba", -1}}}}, "古い値段の在庫の数は0以上で入れてください"},
           {{{"1", {{"fba", 3}}}, {"2", {{"own", "x"}}}}, "古い値段の在庫の数は0以上で入れてください"},
           // B's snapshot is from its last switch day and no count was entered.
           {{{"1", {{"fba", 3}}}},
            "B は在庫の数が分かりません（取ってある在庫が前の切り替え（2026-06-15）より前のものです）。いまの数を入れるか、"
            "［この日から］を選んでください"},
           {{{"1", {{"fba", 3}}}, {"2", {{"fba", 2}, {"at", "2026-06-15T01:00:00+00:00"}}}},
            "在庫の数が前の切り替え（2026-06-15）より前に取ったものです。いまの数を入れるか、在庫を取り込み直してから、"
            "もう一度入れてください"},
       }) {
    const json sw{{"how", "fifo"}, {"counts", c.counts}};
    EXPECT_EQ(cost_refusal([&] { s.rows_with(json::array({a_row, b_row}), sw); }), c.want) << c.counts;
    EXPECT_EQ(s.q("SELECT COUNT(*) FROM cost_switch WHERE status = 'waiting'"), "0");
    EXPECT_EQ(s.costs_of("A") + " " + s.costs_of("B"), "2026-06-01|-|500.0|null 2026-06-01|-|300.0|null");
  }
}

// Old stock that has sold already is switched by the save itself.
TEST(CostFifo, SettlesAtOnce) {
  CostShop s;
  s.cost({.sku = "B", .from = "2026-06-01", .cogs = 300});
  s.add({{.sku = "B", .day = "2026-06-20", .quantity = 3}});
  s.con.exec("INSERT INTO fetch_state (key, last_fetched_on, updated_at) VALUES ('order', '2026-06-26T03:00:00+00:00', 'x')");
  const json sw{{"how", "fifo"}, {"counts", {{"2", {{"fba", 1}, {"at", "2026-06-19T00:00:00Z"}}}}}};
  const json out = s.rows_with(json::array({{{"sku_id", 2}, {"valid_from", "2026-06-19"}, {"cogs_incl_tax", 500}}}), sw);
  EXPECT_EQ(out["message"], "1件は、古い値段の在庫が売り切れた日に新しい原価へ切り替えます"
                            "（1件はもう売り切れていたので 2026-06-20 から切り替えました）");
  EXPECT_EQ(s.costs_of("B"), "2026-06-01|2026-06-20|300.0|null;2026-06-20|2026-06-21|433.333333333333|null;"
                             "2026-06-21|-|500.0|null");
  EXPECT_EQ(s.q("SELECT status, switch_day FROM cost_switch"), "done|2026-06-20");
}

TEST(CostSave, SeveralSkusKeepTheirFreightAndThePrice) {
  CostShop s;
  s.cost({.sku = "A", .from = "2026-06-01", .cogs = 500, .shipping_mfn = 120});
  const json out = costs::save(s.con,
                               {{"sku_ids", {1, "2", ""}},
                                {"valid_from", "2026-07-01"},
                                {"cogs_incl_tax", 800},
                                {"list_price_incl_tax", "1980"},
                                {"discount_rate", 0.1}},
                               cost_quiet);
  EXPECT_EQ(out["saved"], 2);
  EXPECT_EQ(out["message"], "2件のSKUに 2026-07-01 から適用しました");
  // The freight per self-shipped parcel of A carries over; B had none.
  EXPECT_EQ(s.costs_of("A"), "2026-06-01|2026-07-01|500.0|120.0;2026-07-01|-|800.0|120.0");
  EXPECT_EQ(s.costs_of("B"), "2026-07-01|-|800.0|null");
  EXPECT_EQ(s.q("SELECT sku_id, valid_from, list_price_incl_tax, discount_rate FROM price_history ORDER BY sku_id"),
            "1|2026-07-01|1980.0|0.1;2|2026-07-01|1980.0|0.1");
  struct Case {
    json body;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"sku_ids", json::array()}, {"valid_from", "2026-07-01"}}, "SKUが選ばれていません"},
           {{{"sku_ids", {1, 99}}, {"valid_from", "2026-08-01"}, {"cogs_incl_tax", 1}},
            "SKUが見つかりません（sku_id=99）"},
           {{{"sku_ids", {1}}, {"valid_from", "2026-08-01"}, {"cogs_incl_tax", 1}, {"list_price_incl_tax", 10},
             {"discount_rate", 2}},
            "割引率 は 0〜1 の範囲で入れてください（いま 2）"},
           // A money column is named by its heading on the page, never by its key.
           {{{"sku_ids", {1}}, {"valid_from", "2026-08-01"}, {"storage", -5}},
            "保管料 は 0〜1,000,000,000 の範囲で入れてください（いま -5）"},
       })
    EXPECT_EQ(cost_refusal([&] { costs::save(s.con, c.body, cost_quiet); }), c.want) << c.body;
  EXPECT_EQ(s.q("SELECT COUNT(*) FROM cost_profile WHERE valid_from = '2026-08-01'"), "0");
}

// The bulk save moves a first cost back to the SKU's first order as the grid does, fills the days
// before a row that starts after the first order, and leaves the day of any other change as given.
TEST(CostSave, AFirstCostReachesBackToTheFirstOrder) {
  CostShop s;
  s.add({{.sku = "B", .day = "2026-06-10"}});
  s.cost({.sku = "B", .from = "2026-07-01", .cogs = 300});
  s.sku("C", 1, "ASIN-C");
  s.add({{.sku = "C", .day = "2026-06-05"}});
  s.cost({.sku = "C", .from = "2026-06-01", .cogs = 200});
  const json out = costs::save(s.con, {{"sku_ids", {1, 2, 3}}, {"valid_from", "2026-06-20"}, {"cogs_incl_tax", 800}},
                               cost_quiet);
  EXPECT_EQ(out["first_n"], 2);
  EXPECT_EQ(out["message"], "3件のSKUに 2026-06-20 から適用しました（初めて原価を入れた 2件は、最初の注文の日から効かせました）");
  EXPECT_EQ(s.costs_of("A"), "2026-06-01|-|800.0|null");
  EXPECT_EQ(s.costs_of("B"), "2026-06-10|2026-07-01|800.0|null;2026-07-01|-|300.0|null");
  EXPECT_EQ(s.costs_of("C"), "2026-06-01|2026-06-20|200.0|null;2026-06-20|-|800.0|null");
  // The days before the first order now carry a profit.
  EXPECT_NE(s.q("SELECT COUNT(*) FROM daily_metric WHERE biz_date = '2026-06-01' AND metric_id = 'gross_profit'"), "0");
}

// A column the request leaves out keeps each SKU's value in force; one it sends applies to all.
TEST(CostSave, ColumnsLeftOutKeepTheValuesInForce) {
  struct Case {
    json cols;
    std::string want_a, want_b;
  };
  for (const Case& c : std::vector<Case>{
           {{{"cogs_incl_tax", 800}}, "800.0|60.0|30.0|20.0|10.0|120.0", "800.0|0.0|0.0|0.0|0.0|null"},
           {{{"cogs_incl_tax", 800}, {"shipping", 75}, {"storage", ""}},
            "800.0|75.0|30.0|0.0|10.0|120.0", "800.0|75.0|0.0|0.0|0.0|null"},
           {{{"shipping", 75}}, "500.0|75.0|30.0|20.0|10.0|120.0", ""},
       }) {
    CostShop s;
    s.cost({.sku = "A", .from = "2026-06-01", .cogs = 500, .shipping = 60, .shipping_mfn = 120});
    s.con.exec("UPDATE cost_profile SET inbound_shipping = 30, storage = 20, outsourcing = 10");
    json body = c.cols;
    body["sku_ids"] = c.want_b.empty() ? json{1} : json{1, 2};
    body["valid_from"] = "2026-07-01";
    costs::save(s.con, body, cost_quiet);
    const std::string cols = "cogs_incl_tax, shipping, inbound_shipping, storage, outsourcing, "
                             "COALESCE(shipping_mfn, 'null') FROM cost_profile WHERE COALESCE(valid_to, '') = '' AND sku_id = ";
    EXPECT_EQ(s.q("SELECT " + cols + "1"), c.want_a) << c.cols;
    EXPECT_EQ(s.q("SELECT " + cols + "2"), c.want_b) << c.cols;
  }
}

// Saved rows stay when the recompute after the commit fails.
TEST(CostSave, AFailedRecomputeKeepsTheRows) {
  CostShop s;
  s.con.exec("DROP TABLE daily_metric");
  EXPECT_THROW(s.rows(json::array({{{"sku_id", 1}, {"valid_from", "2026-06-01"}, {"cogs_incl_tax", 700}}})),
               std::exception);
  EXPECT_EQ(s.costs_of("A"), "2026-06-01|-|700.0|null");
}

// On a computer west of Japan the Japanese today is the computer's tomorrow; its orders are
// recomputed too.
TEST(CostSave, RecomputeReachesTheLastOrderDay) {
  const char* old_tz = std::getenv("TZ");
  const std::string keep = old_tz ? old_tz : "";
  setenv("TZ", "America/Los_Angeles", 1);
  tzset();
  // 2026-06-10 20:00 UTC: 13:00 on the 10th in Los Angeles, 05:00 on the 11th in Japan.
  platform::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1781121600)));
  platform::ScopedClock use(&clock);
  CostShop s;
  s.add({{.sku = "A", .day = "2026-06-11"}});
  EXPECT_EQ(costs::recompute_end(s.con), "2026-06-11");
  s.rows(json::array({{{"sku_id", 1}, {"valid_from", "2026-06-11"}, {"cogs_incl_tax", 700}}}));
  EXPECT_EQ(s.q("SELECT COUNT(*) FROM daily_metric WHERE biz_date = '2026-06-11' AND product_id = 1 AND "
                "metric_id = 'gross_profit' AND value IS NOT NULL"),
            "1");
  if (old_tz) setenv("TZ", keep.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(CostPack, SetPackQuantity) {
  CostShop s;
  for (long long bad : {0LL, 1001LL})
    EXPECT_EQ(cost_refusal([&] { costs::set_pack_qty(s.con, 1, bad, cost_quiet); }), "入数は1〜1000の整数で入れてください");
  EXPECT_EQ(cost_refusal([&] { costs::set_pack_qty(s.con, 42, 2, cost_quiet); }), "SKUが見つかりません");
  EXPECT_EQ(costs::set_pack_qty(s.con, 1, 1000, cost_quiet)["message"], "入数を1000にしました（全期間を計算し直しました）");
  EXPECT_EQ(s.q("SELECT pack_qty FROM sku WHERE sku_id = 1"), "1000");
}

TEST(CostOverview, CountsAndFlags) {
  CostShop s;
  s.group(2);
  s.sku("C", 2);
  s.sku("Z", 9998);  // taken out of its group: not counted
  // A has two open rows: the later one counts, once.
  s.cost({.sku = "A", .from = "2026-06-01", .cogs = 500});
  s.cost({.sku = "A", .from = "2026-07-01", .cogs = 600});
  s.cost({.sku = "C", .from = "2026-06-01", .cogs = 100, .shipping_mfn = 0});
  s.cost({.sku = "Z", .from = "2026-06-01"});
  s.add({{.sku = "A", .channel = "Merchant"}, {.sku = "C", .channel = "MFN"}, {.sku = "B", .status = "Cancelled",
                                                                                .channel = "Merchant"}});
  const auto c = costs::cost_counts(s.con);
  EXPECT_EQ(c.ready, 2);
  EXPECT_EQ(c.total, 3);
  const auto o = costs::overview(s.con);
  ASSERT_EQ(o["skus"].size(), 3u);
  EXPECT_EQ(o["skus"][0]["seller_sku"], "A");
  EXPECT_EQ(o["skus"][0]["cogs_incl_tax"], 600.0);
  EXPECT_EQ(o["skus"][0]["cost_from"], "2026-07-01");
  EXPECT_EQ(o["skus"][0]["cost_n"], 2);
  EXPECT_EQ(o["skus"][0]["need_mfn"], true);   // self-shipped, 自己配送料 not entered
  EXPECT_EQ(o["skus"][1]["ready"], false);     // B
  EXPECT_EQ(o["skus"][1]["self_ship"], false);  // its only self-shipped line was cancelled
  EXPECT_EQ(o["skus"][2]["need_mfn"], false);  // C: 0 is entered
  EXPECT_EQ(o["need_mfn"], 1);
  EXPECT_EQ(o["self_ship"], 2);
  EXPECT_EQ(o["tax_open"], 0);
}

// The SKUs sold outside any real group, after each change of the lines and the SKUs, are those a
// reading of every line of the period finds: SKUs of a system group and SKUs without a `sku` row,
// sold in the window (not cancelled), and no others.
TEST(CostOverview, UngroupedSoldAsEveryLineSaysAfterEachChange) {
  CostShop s;
  const std::string today = core::to_biz_date(core::now_utc());
  auto back = [&](int n) {
    return core::format_date(std::chrono::sys_days(*core::parse_date(today)) - std::chrono::days(n));
  };
  const int days = 30;
  auto from_lines = [&] {
    SQLite::Statement q(s.con,
                        "SELECT COUNT(DISTINCT o.seller_sku) FROM order_line o WHERE o.biz_date BETWEEN ?1 AND ?2 "
                        "AND COALESCE(o.order_status, '') <> 'Cancelled' AND NOT EXISTS (SELECT 1 FROM sku k "
                        "JOIN product p ON p.product_id = k.product_id WHERE k.seller_sku = o.seller_sku "
                        "AND p.status <> 'system')");
    q.bind(1, back(days - 1));
    q.bind(2, today);
    q.executeStep();
    return q.getColumn(0).getInt64();
  };
  s.sku("Z", 9998);
  s.add({{.sku = "A", .day = today}, {.sku = "L1", .day = back(3)}, {.sku = "L2", .day = back(40)}});
  struct Step {
    std::string sql;
    std::int64_t want;
  };
  const Step steps[] = {
      {"SELECT 1", 1},  // L1; L2 sold before the window
      {"UPDATE order_line SET biz_date = '" + back(29) + "' WHERE seller_sku = 'L2'", 2},
      {"UPDATE order_line SET biz_date = '" + back(30) + "' WHERE seller_sku = 'L2'", 1},
      {"UPDATE order_line SET order_status = 'Cancelled' WHERE seller_sku = 'L1'", 0},
      {"UPDATE order_line SET order_status = NULL WHERE seller_sku = 'L1'", 1},
      // A system group's SKU sold today; then one of a real group moved into a system group.
      {"UPDATE order_line SET seller_sku = 'Z' WHERE seller_sku = 'L2'", 1},
      {"UPDATE order_line SET biz_date = '" + today + "' WHERE seller_sku = 'Z'", 2},
      {"UPDATE sku SET product_id = 9997 WHERE seller_sku = 'A'", 3},
      // A line sold after today is not in the window; its SKU's latest day is.
      {"INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, order_status, "
       "marketplace_id) VALUES ('f1', 'f1', 'L3', '" + core::format_date(std::chrono::sys_days(*core::parse_date(today)) +
                                                                        std::chrono::days(2)) + "', 1, 'Shipped', 'M')",
       3},
      {"INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, order_status, "
       "marketplace_id) VALUES ('e1', 'e1', '', '" + back(1) + "', 1, 'Shipped', 'M')", 4},
      // Loose SKUs put into a real group, and out of it again.
      {"INSERT INTO sku (product_id, seller_sku) VALUES (1, 'L1')", 3},
      {"DELETE FROM sku WHERE seller_sku = 'L1'", 4},
      {"DELETE FROM order_line WHERE seller_sku IN ('L1', '')", 2},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.sql);
    s.con.exec(st.sql);
    EXPECT_EQ(costs::ungrouped_sold(s.con, days), from_lines());
    EXPECT_EQ(costs::ungrouped_sold(s.con, days), st.want);
  }
}

TEST(CostLegacy, PendingSpreadsheetCosts) {
  CostShop s;
  s.cost({.sku = "B", .from = "2026-06-01", .cogs = 300});
  s.con.exec("INSERT INTO legacy_cost (seller_sku, cogs_incl_tax, valid_from, file_sha256, row_no, imported_at) "
             "VALUES ('A', 450, '2026-08-01', 'h', 12, 'x'), ('B', 999, '2026-08-01', 'h', 13, 'x')");
  std::vector<std::string> lines;
  EXPECT_EQ(costs::apply_legacy(s.con, {"A", "B", ""}, [&](const std::string& l) { lines.push_back(l); }), 1);
  EXPECT_EQ(s.costs_of("A"), "2026-06-01|-|450.0|null");
  EXPECT_EQ(s.costs_of("B"), "2026-06-01|-|300.0|null");
  EXPECT_EQ(s.q("SELECT source, evidence FROM cost_profile WHERE sku_id = 1"), "excel_import|Excel版 原価マスタ 12行目");
  EXPECT_EQ(s.q("SELECT COUNT(*) FROM legacy_cost WHERE applied_at IS NULL"), "0");
  EXPECT_EQ(lines, std::vector<std::string>{"  Excel版の原価の控えから 1件を商品マスタに入れました"});
}

}  // namespace
