// Product groups on a real profile database: moves with their recompute and tidying, the refusals,
// names counted in characters, retiring, deleting with what goes along, the overview's sources and
// staleness, two assignments racing on two connections, and the proposals for new SKUs.
#include "app/profit/groups.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "tests/support/json_compare.hpp"
#include "app/platform/random.hpp"
#include "app/profit/channel.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/costs.hpp"
#include "app/profit/order_lines_testing.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using profit::testing::ProfitDb;
namespace groups = profit::groups;

// Throws away the progress lines the operations report; tests that check those lines pass a
// collecting lambda in its place.
void group_quiet(const std::string&) {}

// Days are given relative to today because proposal windows and staleness are measured back from
// the current local date, so fixed dates would drift out of them.
std::string ago(int n) {
  using namespace std::chrono;
  // The subtraction runs on sys_days, which counts real days, so it crosses month and year ends
  // correctly; ago(0) is today.
  return core::format_date(year_month_day(sys_days(core::local_today()) - days(n)));
}

// Appends s as a whole each time, so a multibyte character is never split; n of zero or less gives
// an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Turns a refusal into its message so that it can be compared. Only UserError counts as a refusal:
// another exception passes through and fails the test, and an operation that goes through returns
// "(done)", which matches none of the expected messages.
std::string group_refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::UserError& e) {
    return e.what();
  }
  return "(done)";
}

// Group 1 "シャツ" holds A, group 2 "帽子" holds B; both sold ten days ago.
struct GroupShop : ProfitDb {
  GroupShop() {
    group(1, "シャツ");
    group(2, "帽子");
    sku("A", 1, "ASIN-A");
    sku("B", 2, "ASIN-B");
    // Price and quantity keep their defaults here; the overview test relies on A having exactly
    // one unit from this line.
    add({{.sku = "A", .day = ago(10), .asin = "ASIN-A"}, {.sku = "B", .day = ago(10), .asin = "ASIN-B"}});
  }
  void exec(const std::string& sql) { con.exec(sql); }
  // Writes one mark a day from today backwards, so n marks have n different dates for the same
  // group.
  void marks(std::int64_t pid, int n) {
    for (int i = 0; i < n; ++i)
      exec("INSERT INTO day_mark (product_id, biz_date, kind, created_at, updated_at) VALUES (" + std::to_string(pid) +
           ", '" + ago(i) + "', 'memo', 'x', 'x')");
  }
  // OR IGNORE lets an ASIN be catalogued twice with the first row winning, which Newcomers needs
  // for ASIN-11. An empty parent is stored as NULL, so an item without a parent does not look as
  // if it shared one with others.
  void catalog(const std::string& asin, const std::string& parent, const std::string& name) {
    SQLite::Statement st(con, "INSERT OR IGNORE INTO catalog_item (asin, parent_asin, item_name) VALUES (?, NULLIF(?, ''), ?)");
    st.bind(1, asin);
    st.bind(2, parent);
    st.bind(3, name);
    st.exec();
  }
  // Books one transaction with quantity 1. The description matters to some tests: it serves as the
  // item name when a SKU is known from transactions alone.
  void txn(const std::string& sku, const std::string& day, double principal, const std::string& descr = "取引") {
    SQLite::Statement st(con, "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, sku, description, "
                              "quantity, m_principal) VALUES ('csv', ?, ?, ?, '注文', ?, ?, 1, ?)");
    // The reference is built from SKU, day and amount, so bookings that differ in one of them get
    // different references.
    st.bind(1, sku + day + std::to_string(principal));
    // The month is the first seven characters of the day: "2026-05-10" gives "2026-05".
    st.bind(2, day.substr(0, 7));
    st.bind(3, day);
    st.bind(4, sku);
    st.bind(5, descr);
    st.bind(6, principal);
    st.exec();
  }
  // Adds advertising for a SKU without any order line. The campaign id is made of SKU and day, so
  // rows of one SKU on different days do not share it.
  void ad_asin(const std::string& sku, const std::string& asin, const std::string& day, double cost) {
    SQLite::Statement st(con, "INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, "
                              "cost) VALUES (?, 'SP', ?, ?, ?, ?)");
    st.bind(1, day);
    st.bind(2, sku);
    st.bind(3, asin);
    st.bind(4, "c-" + sku + day);
    st.bind(5, cost);
    st.exec();
  }
  // Reads the name through the SKU's row, so it answers only for SKUs that have one; a SKU known
  // just from its sales has no group to show.
  std::string group_of(const std::string& sku) {
    return q("SELECT p.display_name FROM sku s JOIN product p ON p.product_id = s.product_id WHERE s.seller_sku = '" +
             sku + "'");
  }
  // Gives name and status in the order of the ids, without the system rows, so one string
  // comparison shows a group that appeared, vanished or changed its status.
  std::string real_groups() {
    return q("SELECT display_name || ':' || status FROM product WHERE status <> 'system' ORDER BY product_id");
  }
};

TEST(GroupNames, CountedInCharactersAfterTrimming) {
  struct Case {
    std::string name, want;
  };
  // Sixty あ take 180 bytes in UTF-8, so a limit counted in bytes would refuse the first case. The
  // ideographic space U+3000 is trimmed like a blank, and trimming comes before counting: sixty
  // characters with blanks around them pass, and a name of nothing but blanks is empty.
  for (const Case& c : std::vector<Case>{
           {repeat("あ", 60), repeat("あ", 60)},
           {"\u3000 " + repeat("あ", 60) + " ", repeat("あ", 60)},
           {repeat("あ", 61), "名前は60文字までです（いまは61文字）"},
           {repeat("a", 61), "名前は60文字までです（いまは61文字）"},
           {" \u3000\t", "名前が空です"},
           {"", "名前が空です"},
       }) {
    std::string got;
    try {
      got = groups::check_name(c.name);
    } catch (const core::UserError& e) {
      // The message takes the place of the checked name, so a single comparison covers accepted
      // and refused names.
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Four kana of three bytes each and one letter are five characters but 13 bytes; cutting by
  // bytes would end inside the second kana.
  EXPECT_EQ(groups::first_chars("ぺるかろABC", 5), "ぺるかろA");
  EXPECT_EQ(groups::chars("ぺるかろ"), 4u);
}

TEST(GroupAssign, ANewSkuIntoANewUnnamedGroup) {
  GroupShop s;
  // Fixed random bytes make the end of the group's code predictable: starting from 0xab they
  // appear as "abacad" in the pattern below.
  platform::FakeRandom bytes(0xab);
  platform::set_random(&bytes);
  // Raises the highest sort order to 5, so that the new group, placed after the others, must get
  // 6.
  s.exec("UPDATE product SET sort_order = 5 WHERE product_id = 2");
  s.add({{.sku = "NEW-SKU-0123456789", .day = ago(3), .asin = "ASIN-N"}});
  // The cost arrives before the SKU has a row, so it can only wait here until the assignment
  // creates one.
  s.exec("INSERT INTO legacy_cost (seller_sku, cogs_incl_tax, name, valid_from, file_sha256, imported_at) "
         "VALUES ('NEW-SKU-0123456789', 400, '旧名', '2020-01-01', 'h', 'x')");
  // The empty string in the list is skipped, which is why one SKU counts as moved. With neither a
  // target nor a name, the new group is called after the SKU.
  const json r = groups::assign(s.con, {"NEW-SKU-0123456789", ""}, std::nullopt, std::nullopt, group_quiet);
  // The fake is a local variable of this test, so the global pointer to it must be cleared before
  // the test ends, or later tests would use a dead object.
  platform::set_random(nullptr);
  const std::int64_t id = r["product_id"];
  EXPECT_EQ(r["moved"], 1);
  EXPECT_GT(r["recomputed"].get<std::int64_t>(), 0);
  EXPECT_EQ(r["touched"], json::array({9997, 9998, id}));  // new groups number after the system rows
  EXPECT_EQ(r["dropped"], json::array());
  EXPECT_EQ(s.q("SELECT display_name, status, sort_order FROM product WHERE product_id = " + std::to_string(id)),
            "NEW-SKU-0123456789|active|6");
  // The code is made of a timestamp, the first 12 characters of the SKU ("NEW-SKU-0123") and three
  // random bytes in hexadecimal.
  const std::string code = s.q("SELECT code FROM product WHERE product_id = " + std::to_string(id));
  EXPECT_TRUE(std::regex_match(code, std::regex(R"(g_\d{8}T\d{6}_NEW-SKU-0123_abacad)"))) << code;
  // The ASIN was never given to assign; it comes from the SKU's order line.
  EXPECT_EQ(s.q("SELECT asin, pack_qty FROM sku WHERE seller_sku = 'NEW-SKU-0123456789'"), "ASIN-N|1");
  // The pending cost of the spreadsheet edition is written once the SKU has its row.
  EXPECT_EQ(s.q("SELECT c.cogs_incl_tax, c.source FROM cost_profile c JOIN sku k ON k.sku_id = c.sku_id "
                "WHERE k.seller_sku = 'NEW-SKU-0123456789'"),
            "400.0|excel_import");
  EXPECT_EQ(s.q("SELECT COUNT(*) > 0 FROM daily_metric WHERE product_id = " + std::to_string(id) +
                " AND metric_id = 'units_sold'"),
            "1");
}

// A move recomputes only the days on which the moved SKUs have records (order lines or
// advertising) and says which; a figure of any other day, made wrong here on purpose, stays as
// it was. A SKU without any record recomputes nothing and says so.
TEST(GroupAssign, RecomputesOnlyTheDaysOfTheMovedSkus) {
  ProfitDb db;
  db.group(1);
  db.group(2);
  db.sku("A", 1, "ASIN-A");
  db.sku("B", 1, "ASIN-B");
  // A and B start in the same group, and B has days before and between those of A, so the figures
  // of group 1 show which days were computed again.
  db.add({{.sku = "A", .day = "2026-05-10"}, {.sku = "B", .day = "2026-05-03"}, {.sku = "B", .day = "2026-05-20"}});
  // Advertising on a day without an order, so that the recompute has to look at both kinds of
  // record to find A's last day.
  db.ad({.day = "2026-05-25", .sku = "A"});
  profit::compute_range(db.con, "2026-05-01", "2026-05-31", group_quiet);
  // The value -1 cannot come from a computation, so it marks the days that were left alone.
  db.con.exec("UPDATE daily_metric SET value = -1 WHERE metric_id = 'orders' AND biz_date IN ('2026-05-03', '2026-05-20')");
  std::vector<std::string> log;
  auto collect = [&](const std::string& l) { log.push_back(l); };
  groups::assign(db.con, {"A"}, 2, std::nullopt, collect);
  // The figures of both days now belong to group 2 alone; a row left behind under group 1 would
  // show up as an extra entry. The day with advertising only gets its sales row too.
  EXPECT_EQ(db.q("SELECT biz_date, product_id FROM daily_metric WHERE metric_id = 'gross_sales' AND "
                 "biz_date IN ('2026-05-10', '2026-05-25') ORDER BY 1"),
            "2026-05-10|2;2026-05-25|2");
  // The recompute spans A's first to last record, 05-10 to 05-25. 05-20 lies inside, although only
  // B sold then, so its -1 is replaced by 1.0; 05-03 lies before the span and keeps its -1.
  EXPECT_EQ(db.q("SELECT biz_date, value FROM daily_metric WHERE metric_id = 'orders' AND product_id = 1 ORDER BY 1"),
            "2026-05-03|-1.0;2026-05-20|1.0");
  // The four groups of the message are 1, 2 and the two system rows it names.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "  4グループ（未設定・未割り当てを含む）の 2026-05-10〜2026-05-25 を計算し直します"
                      "（グループを変えたSKU 1件の記録がある日）"),
            log.end());

  log.clear();
  // C has neither a row nor records: the assignment still goes through, but there is no day to
  // compute.
  const json none = groups::assign(db.con, {"C"}, 2, std::nullopt, collect);
  EXPECT_EQ(none["recomputed"], 0);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "  グループを変えたSKU 1件には売上・広告の記録がないので、計算し直すものはありません"),
            log.end());
}

TEST(GroupAssign, EmptiedGroupsGoUnlessTheyHoldRecords) {
  GroupShop s;
  s.group(3, "靴");
  s.sku("C", 3, "ASIN-C");
  s.marks(3, 3);
  // A was the only SKU of group 1, and that group holds no marks, so the move that empties it also
  // removes it.
  const json moved = groups::assign(s.con, {"A"}, 2, std::nullopt, group_quiet);
  EXPECT_EQ(moved["dropped"], json::array({"シャツ"}));
  EXPECT_EQ(s.q("SELECT COUNT(*) FROM product WHERE product_id = 1"), "0");
  std::vector<std::string> lines;
  const json kept = groups::assign(s.con, {"C"}, 2, std::nullopt, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(kept["dropped"], json::array());
  // The three marks alone keep group 3; the answer names the group with the reason and the count,
  // and the log line says the same.
  EXPECT_EQ(kept["kept"], json::parse(R"([{"product_id": 3, "name": "靴", "keep": {"mark": 3}}])"));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  「靴」は空になりましたが、目印3件 があるので残しました"), lines.end());
  EXPECT_EQ(s.group_of("C"), "帽子");
  // The overview tells the page what deleting the empty group would lose for good.
  const json o = groups::overview(s.con);
  // Group 1 is gone by now, so 帽子 comes first and 靴 second; a group with nothing to lose carries
  // no "keep" at all.
  EXPECT_EQ(o["groups"][1]["name"], "靴");
  EXPECT_EQ(o["groups"][1]["keep"], json::parse(R"({"mark": 3})"));
  EXPECT_FALSE(o["groups"][0].contains("keep"));
  // Taken out again: to 9998, the group stays although empty.
  const json out = groups::unassign(s.con, {"A", "C"}, group_quiet);
  EXPECT_EQ(out["removed"], 2);
  EXPECT_EQ(s.group_of("A"), "未割り当て");
  // 帽子 still holds B after A and C are taken out, while 靴 has been empty since the earlier move.
  EXPECT_EQ(s.real_groups(), "帽子:active;靴:active");
}

// The cases run in order on one shop, so what a case leaves behind is there for the next one.
TEST(GroupAssign, Refusals) {
  GroupShop s;
  s.group(4, "空");
  // An empty, discontinued group, which is renamed and made active again after the loop.
  s.exec("UPDATE product SET status = 'discontinued' WHERE product_id = 4");
  struct Case {
    std::string what;
    std::function<void()> run;
    std::string want;
  };
  const std::vector<Case> cases{
      {"no SKU", [&] { groups::assign(s.con, {"", ""}, 1, std::nullopt, group_quiet); }, "SKUが指定されていません"},
      {"to 9999", [&] { groups::assign(s.con, {"A"}, 9999, std::nullopt, group_quiet); }, "移動先のグループがありません"},
      {"to 9998", [&] { groups::assign(s.con, {"A"}, 9998, std::nullopt, group_quiet); }, "移動先のグループがありません"},
      {"to nothing", [&] { groups::assign(s.con, {"A"}, 77, std::nullopt, group_quiet); }, "移動先のグループがありません"},
      {"long name", [&] { groups::assign(s.con, {"A"}, std::nullopt, repeat("名", 61), group_quiet); },
       "名前は60文字までです（いまは61文字）"},
      {"unassign none", [&] { groups::unassign(s.con, {}, group_quiet); }, "SKUが指定されていません"},
      {"retire none", [&] { groups::retire(s.con, {""}, group_quiet); }, "SKUが指定されていません"},
      {"retire unknown", [&] { groups::retire(s.con, {"A", "NO-SUCH"}, group_quiet); },
       "SKU「NO-SUCH」は見つかりません。取扱終了にはしていません"},
      {"end 9997", [&] { groups::set_status(s.con, 9997, false); }, "この枠は取扱終了にできません"},
      {"end nothing", [&] { groups::set_status(s.con, 0, false); }, "そのグループはありません"},
      {"drop with two", [&] {
         // The case adds its second SKU itself, because group 1 holds only A until then and the
         // message has to count two.
         s.sku("A2", 1);
         groups::drop_group(s.con, 1, group_quiet);
       }, "まだ2件のSKUが入っています"},
      {"drop 9998", [&] { groups::drop_group(s.con, 9998, group_quiet); }, "この枠は削除できません"},
      {"drop 9999", [&] { groups::drop_group(s.con, 9999, group_quiet); }, "この枠は削除できません"},
      {"drop nothing", [&] { groups::drop_group(s.con, 77, group_quiet); }, "そのグループはありません"},
  };
  for (const Case& c : cases) {
    // The placement of the SKUs and the list of groups are taken again before each case, so the
    // SKU added by an earlier case does not disturb later ones. For "retire unknown" this proves
    // that the valid A, listed before NO-SUCH, was not moved either.
    const std::string before = s.q("SELECT seller_sku || product_id FROM sku ORDER BY seller_sku") + s.real_groups();
    EXPECT_EQ(group_refusal(c.run), c.want) << c.what;
    // This case is left out because its own setup inserts A2 before the refusal.
    if (c.what != "drop with two") {
      EXPECT_EQ(s.q("SELECT seller_sku || product_id FROM sku ORDER BY seller_sku") + s.real_groups(), before) << c.what;
    }
  }
  // Renaming a system row answers as asked and changes nothing; a real group is renamed trimmed.
  EXPECT_EQ(json(groups::rename(s.con, 9998, "新しい名前")), json::parse(R"({"product_id": 9998, "name": "新しい名前"})"));
  // The answer above repeats the name asked for, so only the stored row shows that the system name
  // was kept.
  EXPECT_EQ(s.q("SELECT display_name FROM product WHERE product_id = 9998"), "未割り当て");
  EXPECT_EQ(groups::rename(s.con, 4, " 再開 ")["name"], "再開");
  EXPECT_EQ(groups::set_status(s.con, 4, true)["status"], "active");
  EXPECT_EQ(s.real_groups(), "シャツ:active;帽子:active;再開:active");
  EXPECT_EQ(json(groups::same_name(s.con, "帽子")), json::parse(R"([{"product_id": 2, "display_name": "帽子"}])"));
  // The id passed last is left out of the search, so a group does not clash with its own name.
  EXPECT_EQ(groups::same_name(s.con, "帽子", 2), json::array());
  // System rows are not reported as name clashes.
  EXPECT_EQ(groups::same_name(s.con, "未割り当て"), json::array());
}

// Deal fees booked on an ASIN belong to the smallest group carrying it, else to 9999. Every group
// operation that moves a SKU of that ASIN, with no, one or two other groups (20, 21) carrying it,
// leaves the fees whole with the one group that carries them afterwards; a group made by the
// operation is 10000.
TEST(GroupFees, EveryOperationLeavesAnAsinsFeesWithItsSmallestCarrier) {
  struct Case {
    std::string what;
    int carriers;
    std::int64_t start;  // M's group before; 0: no `sku` row (9997)
    std::function<void(ProfitDb&)> run;
    std::int64_t want;
  };
  // The inner lambda copies target and skus, as both are parameters that are gone by the time a
  // case runs.
  auto to = [](std::int64_t target, std::vector<std::string> skus = {"M"}) {
    return [=](ProfitDb& db) { groups::assign(db.con, skus, target, std::nullopt, group_quiet); };
  };
  const auto out = [](ProfitDb& db) { groups::unassign(db.con, {"M"}, group_quiet); };
  // X has another ASIN and moves along, so this operation empties M's old group, which the plain
  // move of M does not.
  const auto merge = to(30, {"M", "X"});
  const auto retire = [](ProfitDb& db) { groups::retire(db.con, {"M"}, group_quiet); };
  // Takes the proposals of the last seven days without a choice of SKUs; M's order of two days ago
  // falls into that window.
  const auto apply = [](ProfitDb& db) { groups::apply_chosen(db.con, 7, std::nullopt, group_quiet); };
  // The expected group is the smallest id carrying ASIN-F after the operation. Moving M from 5 to
  // 30 with 20 and 21 present gives 20; moving it from 30 to 5 gives 5. Taken out with no other
  // carrier, M still carries the ASIN in 9998, and a new group 10000 loses to 20.
  const std::vector<Case> cases{
      {"assign from 9997", 0, 0, to(30), 30},  {"assign from 9997", 1, 0, to(5), 5},
      {"assign from 9997", 2, 0, to(5), 5},    {"move", 0, 5, to(30), 30},
      {"move", 1, 30, to(5), 5},               {"move", 2, 5, to(30), 20},
      {"take out", 0, 5, out, 9998},           {"take out", 1, 5, out, 20},
      {"take out", 2, 5, out, 20},             {"merge", 0, 5, merge, 30},
      {"merge", 1, 5, merge, 20},              {"merge", 2, 5, merge, 20},
      {"retire", 0, 5, retire, 10000},         {"retire", 1, 5, retire, 20},
      {"retire", 2, 5, retire, 20},            {"newcomers", 0, 0, apply, 10000},
      {"newcomers", 1, 0, apply, 20},          {"newcomers", 2, 0, apply, 20},
  };
  for (const Case& c : cases) {
    ProfitDb db;
    for (std::int64_t g : {5, 20, 21, 30}) db.group(g);
    // O0 goes into group 20 and O1 into 21, so one carrier means 20 alone.
    for (int i = 0; i < c.carriers; ++i) db.sku("O" + std::to_string(i), 20 + i, "ASIN-F");
    // With start 0 neither M nor X gets a row, and M is known only from its order line.
    if (c.start != 0) {
      db.sku("M", c.start, "ASIN-F");
      db.sku("X", c.start, "ASIN-X");
    }
    db.add({{.sku = "M", .day = ago(2), .asin = "ASIN-F"}});
    // The fees fall on days on which M sold nothing itself, so an operation that computed only M's
    // own record days would leave them with the old group.
    db.promo(ago(4), "asin", "ASIN-F", "deal", 1500);
    db.promo(ago(3), "asin", "ASIN-F", "deal", 1500);
    // The fees must already be written to their old carrier before the operation, otherwise rows
    // left behind there could not be noticed.
    profit::compute_range(db.con, ago(10), ago(0), group_quiet);
    c.run(db);
    // The expected text allows a single row: fees left with the old group would add a second one,
    // and a lost or doubled day would change the total of 2 × 1500 = 3000.
    EXPECT_EQ(db.q("SELECT product_id, TOTAL(value) FROM daily_metric WHERE metric_id = 'cost_deal' AND value <> 0 "
                   "GROUP BY product_id"),
              fmt::format("{}|3000.0", c.want))
        << c.what << " with " << c.carriers << " other carriers";
  }
}

TEST(GroupDelete, TakesEveryReferringRowAlongAndSaysWhat) {
  GroupShop s;
  s.group(5, "終わった商品");
  s.marks(5, 2);
  // Two sale periods and two metric rows, of which one each counts as a keepsake: the period
  // entered by hand and the imported figure. The promotion period and the computed figure are
  // deleted without being counted there.
  s.exec("INSERT INTO sale_period (product_id, start_date, end_date, source) VALUES (5, '2026-01-01', '2026-01-02', "
         "'manual'), (5, '2026-02-01', '2026-02-02', 'promotion_api');"
         "INSERT INTO portfolio_map (pattern, product_id) VALUES ('P*', 5);"
         "INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) VALUES "
         "('2020-01-01', 5, 'units_sold', 'excel_import', 3), ('2020-01-02', 5, 'units_sold', 'computed', 1);"
         "INSERT INTO metric_basis (biz_date, product_id, source) VALUES ('2020-01-02', 5, 'computed')");
  const groups::Keepsake k = groups::keepsake(s.con, 5);
  EXPECT_EQ(k, (groups::Keepsake{1, 2, 1, 1}));  // excel, mark, sale entered by hand, portfolio
  std::vector<std::string> lines;
  const json r = groups::drop_group(s.con, 5, [&](const std::string& l) { lines.push_back(l); });
  // "lost" counts every deleted row, so both sale periods appear here although the keepsake counts
  // one. "excel_import" is a part of the two daily_metric rows and not a further row, which is why
  // the log line leaves it out.
  EXPECT_EQ(r, json::parse(R"({"deleted": 5, "name": "終わった商品", "lost": {"day_mark": 2, "sale_period": 2,
      "portfolio_map": 1, "daily_metric": 2, "metric_basis": 1, "excel_import": 1}})"));
  EXPECT_EQ(lines, std::vector<std::string>{"  終わった商品 を削除しました（day_mark 2件／sale_period 2件／portfolio_map "
                                            "1件／daily_metric 2件／metric_basis 1件）"});
  // The list includes the group's own row, so this also shows that the group itself is gone.
  for (const char* t : {"product", "day_mark", "sale_period", "portfolio_map", "daily_metric", "metric_basis"})
    EXPECT_EQ(s.q(std::string("SELECT COUNT(*) FROM ") + t + " WHERE product_id = 5"), "0") << t;
}

TEST(GroupRetire, OneDiscontinuedGroupPerSkuNamedFromItsItem) {
  GroupShop s;
  const std::string item = repeat("長", 25) + "いなまえです";  // 30 characters
  // Neither SKU has a row yet, but their order lines are enough for retire to know them. Both
  // share one item name, so the second group must be named differently.
  s.add({{.sku = "R1", .day = ago(5), .name = item, .asin = "ASIN-R1"},
         {.sku = "R2", .day = ago(5), .name = item, .asin = "ASIN-R2"}});
  const json first = groups::retire(s.con, {"R1"}, group_quiet);
  EXPECT_EQ(first["retired"], 1);
  EXPECT_EQ(first["message"], "1件を取扱終了にしました（実績は残ります。月次と日別で出し分けできます）");
  // The name is cut to 22 characters, without an ellipsis.
  EXPECT_EQ(s.group_of("R1"), repeat("長", 22));
  groups::retire(s.con, {"R2"}, group_quiet);
  // The same name is taken by now, so it is cut to 18 characters before "(2)" is added: 21 in all,
  // still within the 22.
  EXPECT_EQ(s.group_of("R2"), repeat("長", 18) + "(2)");
  // A SKU already in a group keeps nothing of it: its old group stays, empty.
  const json moved = groups::retire(s.con, {"A"}, group_quiet);
  // A has no item name in the catalogue or on its line, so the SKU itself serves as the name.
  EXPECT_EQ(s.group_of("A"), "A");
  EXPECT_EQ(moved["groups"][0]["seller_sku"], "A");
  EXPECT_EQ(s.real_groups(), "シャツ:active;帽子:active;" + repeat("長", 22) + ":discontinued;" + repeat("長", 18) +
                                 "(2):discontinued;A:discontinued");
}

TEST(GroupRetire, AFailingRecomputeUndoesEveryMove) {
  GroupShop s;
  // The trigger lets the moves succeed and makes the first figure written afterwards fail, so the
  // error comes when there is already something to undo.
  s.exec("CREATE TRIGGER no_metrics BEFORE INSERT ON daily_metric BEGIN SELECT RAISE(ABORT, 'full disk'); END");
  EXPECT_THROW(groups::retire(s.con, {"A", "B"}, group_quiet), SQLite::Exception);
  // Both SKUs are back in their first groups, and no discontinued group made on the way remains.
  EXPECT_EQ(s.group_of("A") + s.group_of("B"), "シャツ帽子");
  EXPECT_EQ(s.real_groups(), "シャツ:active;帽子:active");
}

TEST(GroupOverview, GroupsAndUnassignedFromEverySourceOnce) {
  GroupShop s;
  s.catalog("ASIN-A", "PARENT-A", "カタログのシャツ");
  s.catalog("ASIN-X", "", "広告の商品");
  // Stands in 9998 and has no record at all; without a last date it counts as stale.
  s.sku("GONE", 9998, "ASIN-G");
  // 90 days ago is still fresh and 91 is stale, so ORD and FRESH sit on either side of the limit.
  // ORD's cancelled line adds neither a unit nor its 2000.
  s.add({{.sku = "ORD", .day = ago(91), .price = 3000, .name = "注文だけ", .asin = "ASIN-O"},
         {.sku = "ORD", .day = ago(200), .price = 2000, .status = "Cancelled"},
         {.sku = "FRESH", .day = ago(90), .price = 100, .asin = "ASIN-F"}});
  // ADTX has both advertising and a transaction. Advertising is read first, so the SKU is listed
  // once from there, with no revenue and without the "acct" mark, although 700 is booked.
  s.ad_asin("ADTX", "ASIN-X", ago(2), 50);
  s.txn("ADTX", ago(1), 700);
  s.txn("TXN", ago(400), 900, "振込の説明");
  // A transaction whose amounts are all zero does not bring its SKU into the list.
  s.txn("ZERO", ago(1), 0);
  const json o = groups::overview(s.con);
  ASSERT_EQ(o["groups"].size(), 2u);
  const json& shirt = o["groups"][0]["skus"][0];
  EXPECT_EQ(shirt["item_name"], "カタログのシャツ");
  EXPECT_EQ(shirt["parent_asin"], "PARENT-A");
  EXPECT_EQ(shirt["units"], 1);
  EXPECT_EQ(shirt["last"], ago(10));
  std::vector<std::string> got;
  for (const auto& e : o["unassigned"])
    got.push_back(e["seller_sku"].get<std::string>() + "|" + e["item_name"].get<std::string>() + "|" +
                  std::to_string(e["units"].get<int>()) + "|" + std::to_string(e["revenue"].get<int>()) + "|" +
                  (e["stale"].get<bool>() ? "stale" : "fresh") + (e.contains("acct") ? "|acct" : ""));
  // The sources follow one another: SKUs of 9998, then order lines by falling revenue, then
  // advertising, then transactions. This is why ADTX with 0 stands before TXN with 900.
  EXPECT_EQ(got, (std::vector<std::string>{"GONE||0|0|stale", "ORD|注文だけ|1|3000|stale", "FRESH||1|100|fresh",
                                           "ADTX|広告の商品|0|0|fresh", "TXN|振込の説明|1|900|stale|acct"}));
  EXPECT_EQ(o["stale_days"], 90);
  // GONE, ORD and TXN.
  EXPECT_EQ(o["stale_n"], 3);
  EXPECT_EQ(o["fresh_n"], 2);
}

// The same new SKU sent twice at once, on two connections: one group holds it, none is left over.
TEST(GroupAssign, TwoAssignmentsOfOneNewSkuLeaveOneGroup) {
  GroupShop s;
  // How the two threads interleave is up to the scheduler, so several rounds give the race more
  // chances to show.
  for (int round = 0; round < 4; ++round) {
    const std::string sku = "RACE" + std::to_string(round);
    // The line makes the SKU known without giving it a row, so both assignments start from a SKU
    // that has no group.
    s.add({{.sku = sku, .day = ago(1)}});
    std::vector<std::string> errors;
    std::mutex mu;
    auto submit = [&] {
      try {
        // Each thread opens its own connection to the same file, so the two meet in the database
        // and not in a shared object.
        auto con = store::open_db(s.tmp.path(), group_quiet);
        groups::assign(con, {sku}, std::nullopt, "レース", group_quiet);
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the whole program, so the messages
        // are collected under a lock and checked after both joins.
        std::lock_guard l(mu);
        errors.push_back(e.what());
      }
    };
    std::thread a(submit), b(submit);
    a.join();
    b.join();
    // Neither assignment may fail, not even because the other one holds the database at that
    // moment.
    EXPECT_EQ(errors, std::vector<std::string>{}) << round;
    EXPECT_EQ(s.q("SELECT COUNT(*) FROM product WHERE display_name = 'レース'"), "1") << round;
    EXPECT_EQ(s.group_of(sku), "レース") << round;
    // Clears the round: the SKU leaves the group first, then the group's figures go and its own
    // row last, so that nothing refers to a deleted group and the next round's count starts from
    // none.
    s.exec("UPDATE sku SET product_id = 9998 WHERE seller_sku = '" + sku + "'");
    s.exec("DELETE FROM daily_metric WHERE product_id IN (SELECT product_id FROM product WHERE display_name = 'レース')");
    s.exec("DELETE FROM metric_basis WHERE product_id IN (SELECT product_id FROM product WHERE display_name = 'レース')");
    s.exec("DELETE FROM product WHERE display_name = 'レース'");
  }
}

// ---- Proposals ----

// Active groups: 10 holds S10 (parent P1), 11 holds S11 (parent P2, ASIN-11), 12 holds S12
// (parent P2); 13 is discontinued and holds S13 (parent P4). The newcomers sold today.
struct Newcomers : GroupShop {
  // The held SKUs are catalogued before the newcomers, so ASIN-11 keeps the entry made for S11
  // when N-ASIN brings the same ASIN again.
  Newcomers() {
    const std::vector<std::tuple<int, std::string, std::string, std::string>> held{
        {10, "S10", "ASIN-10", "P1"}, {11, "S11", "ASIN-11", "P2"}, {12, "S12", "ASIN-12", "P2"},
        {13, "S13", "ASIN-13", "P4"}};
    for (const auto& [id, sku_name, asin, parent] : held) {
      group(id, "G" + std::to_string(id));
      sku(sku_name, id, asin);
      catalog(asin, parent, "item " + sku_name);
    }
    exec("UPDATE product SET status = 'discontinued' WHERE product_id = 13");
    // The prices fall from entry to entry, which fixes the order by revenue. V1 to V3 share the
    // parent P7, which no group holds.
    const std::vector<std::tuple<std::string, std::string, std::string, double>> fresh{
        {"N-P1", "ASIN-N1", "P1", 900},   {"N-ASIN", "ASIN-11", "P2", 800}, {"N-NOTE", "ASIN-N3", "P2", 700},
        {"V1", "ASIN-V1", "P7", 600},     {"V2", "ASIN-V2", "P7", 500},     {"V3", "ASIN-V3", "P7", 400},
        {"N-P4", "ASIN-N4", "P4", 300}};
    for (const auto& [sku_name, asin, parent, price] : fresh) {
      catalog(asin, parent, "品 " + sku_name);
      add({{.sku = sku_name, .day = ago(0), .price = price, .asin = asin}});
    }
    // S13 sells today but already belongs to group 13, so it must not be proposed, though that
    // group is discontinued. GONE has a row in 9998 and is still a candidate.
    add({{.sku = "S13", .day = ago(0)}, {.sku = "GONE", .day = ago(1), .price = 50, .asin = "ASIN-G"}});
    sku("GONE", 9998, "ASIN-G");
    // One SKU with advertising cost and one without, neither with an order: only the one with cost
    // may be proposed.
    ad_asin("ADONLY", "ASIN-AD", ago(2), 120);
    ad_asin("ADZERO", "ASIN-AZ", ago(2), 0);
  }
  // SKU -> where it goes: "G10 親ASIN P1 が同じ" or "new <name> <why>".
  static std::map<std::string, std::string> placed(const json& p) {
    std::map<std::string, std::string> out;
    for (const auto& e : p["to_existing"])
      out[e["seller_sku"]] = e["group_name"].get<std::string>() + " " + e["why"].get<std::string>();
    for (const auto& g : p["to_new"])
      for (const auto& e : g["skus"])
        out[e["seller_sku"]] = "new " + g["name"].get<std::string>() + " " + g["why"].get<std::string>();
    return out;
  }
};

TEST(GroupProposals, TargetsByParentThenAsinAndNewGroupsByParent) {
  Newcomers s;
  const json p = groups::newcomers(s.con, 7);
  EXPECT_EQ(p["days"], 7);
  // The window includes today, so seven days begin six days ago.
  EXPECT_EQ(p["since"], ago(6));
  // The parent decides when a single active group has it, as with P1. P2 is held by groups 11 and
  // 12, so N-ASIN is placed by its ASIN, while N-NOTE matches neither way and gets a new group
  // with a note.
  const std::map<std::string, std::string> want{
      {"N-P1", "G10 親ASIN P1 が同じ"},
      {"N-ASIN", "G11 ASIN ASIN-11 が同じ"},
      {"N-NOTE", "new 品 N-NOTE 親ASIN P2 でまとめました"},
      {"V1", "new 品 V1 親ASIN P7 でまとめました"},
      {"V2", "new 品 V1 親ASIN P7 でまとめました"},
      {"V3", "new 品 V1 親ASIN P7 でまとめました"},
      {"N-P4", "new 品 N-P4 親ASIN P4 でまとめました"},  // a discontinued group receives nothing
      {"GONE", "new GONE 単品として作ります"},
      {"ADONLY", "new ADONLY 単品として作ります"},
  };
  EXPECT_EQ(Newcomers::placed(p), want);
  // Ordered by window revenue: the three variations (1500) first.
  EXPECT_EQ(p["to_new"][0]["name"], "品 V1");
  EXPECT_EQ(p["to_existing"][0]["seller_sku"], "N-P1");
  for (const auto& g : p["to_new"])
    for (const auto& e : g["skus"]) {
      const std::string sku = e["seller_sku"];
      EXPECT_EQ(e.contains("note"), sku == "N-NOTE") << sku;
      // "known" tells that the SKU already has a row, which among these only GONE has, in 9998.
      EXPECT_EQ(e["known"], sku == "GONE") << sku;
      if (sku == "N-NOTE") {
        EXPECT_EQ(e["note"], "同じ親ASINのグループが複数あるため決められません");
      }
      if (sku == "ADONLY") {
        EXPECT_EQ(e["units"], 0);
        EXPECT_EQ(e["ad_cost"], 120.0);
        EXPECT_EQ(e["asin"], "ASIN-AD");
      }
    }
  EXPECT_EQ(p["count"], 9);
  // Five new groups: the P7 one merges three SKUs, and N-NOTE, N-P4, GONE and ADONLY stand alone.
  // Seven of the nine SKUs have a parent, counting the two that join existing groups.
  EXPECT_EQ(p["shape"], json::parse(R"({"groups": 5, "solo": 4, "merged": 1, "with_parent": 7, "total": 9})"));
  // ADZERO (advertising without cost) is no candidate but stays among the unassigned.
  EXPECT_EQ(p["other"], json::parse(R"({"count": 1, "revenue": 0.0})"));
}

TEST(GroupProposals, NamesAreCutAndMadeUnique) {
  GroupShop s;
  const std::string long_name = repeat("名", 30);
  // Names longer than the limit keep 22 characters and get an ellipsis.
  const std::string cut = repeat("名", 22) + "…";
  // An existing group already has the shortened name, so even the first proposal needs a number.
  s.group(20, cut);
  // L2's leading blanks are trimmed, so it ends at the same name as L1. BLANK has no name on its
  // line or in the catalogue.
  s.add({{.sku = "L1", .day = ago(0), .price = 200, .name = long_name, .asin = "ASIN-L1"},
         {.sku = "L2", .day = ago(0), .price = 100, .name = "  " + long_name, .asin = "ASIN-L2"},
         {.sku = "BLANK", .day = ago(0), .price = 50, .asin = "ASIN-BLANK"}});
  s.exec("INSERT INTO legacy_cost (seller_sku, cogs_incl_tax, name, valid_from, file_sha256, imported_at) "
         "VALUES ('BLANK', 300, 'Excelの名前', '2020-01-01', 'h', 'x')");
  const json p = groups::newcomers(s.con, 1);
  std::vector<std::string> names;
  for (const auto& g : p["to_new"]) names.push_back(g["name"]);
  // A proposed name must differ from the existing groups and from the proposals before it, hence
  // (2) and then (3). BLANK falls back to the name of its waiting cost entry.
  EXPECT_EQ(names, (std::vector<std::string>{cut + "(2)", cut + "(3)", "Excelの名前"}));
  EXPECT_EQ(p["to_new"][2]["skus"][0]["has_cost"], true);
  EXPECT_EQ(p["to_new"][0]["skus"][0]["has_cost"], false);
}

TEST(GroupProposals, WindowsAndTheWholeHistory) {
  GroupShop s;
  // OLD2's first line is 89 days old, the earliest day of a 90-day window. Its second line would
  // bring three units and 5000, but its order is excluded below.
  s.add({{.sku = "OLD", .day = ago(200), .price = 10},
         {.sku = "OLD2", .day = ago(89)},
         {.sku = "OLD2", .day = ago(5), .price = 5000, .quantity = 3, .order_id = "vine-1"}});
  // No item id is given, and the whole order drops out.
  s.exec("INSERT INTO excluded_order (amazon_order_id, order_item_id, reason, detected_at) "
         "VALUES ('vine-1', NULL, 'vine', 'x')");
  s.txn("TXONLY", ago(30), 400);
  const json window = groups::newcomers(s.con, 90);
  EXPECT_EQ(window["count"], 2);  // OLD2 and TXONLY
  json old2;
  for (const auto& g : window["to_new"])
    for (const auto& e : g["skus"])
      if (e["seller_sku"] == "OLD2") old2 = e;
  EXPECT_EQ(old2["units"], 1);  // the excluded order counts for nothing
  // The default price of the one line that counts.
  EXPECT_EQ(old2["revenue"], 1100.0);
  // Without a number of days the window has no start, and OLD from 200 days ago comes in as the
  // third SKU.
  const json all = groups::newcomers(s.con, std::nullopt);
  EXPECT_EQ(all["days"], nullptr);
  EXPECT_EQ(all["since"], "0000-01-01");
  EXPECT_EQ(all["count"], 3);
  // A window of one day is today alone. The three SKUs are still unassigned, but having no record
  // today they do not appear under "other" either.
  const json none = groups::newcomers(s.con, 1);
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["to_new"], json::array());
  EXPECT_EQ(none["other"]["count"], 0);
  // 31 days reach back to 30 days ago, just far enough for the transaction. OLD2 has only its
  // excluded order in that window, so TXONLY is the first entry.
  const json tx = groups::newcomers(s.con, 31)["to_new"][0]["skus"][0];
  EXPECT_EQ(tx["seller_sku"], "TXONLY");
  EXPECT_EQ(tx["acct"], true);
  EXPECT_EQ(tx["revenue"], 400.0);
  EXPECT_EQ(tx["first_date"], ago(30));
  // With no catalogue entry and no order line, the transaction's description becomes the name.
  EXPECT_EQ(tx["item_name"], "取引");
}

TEST(GroupProposals, ApplyMovesEverythingInOneStep) {
  Newcomers s;
  const json p = groups::newcomers(s.con, 7);
  const json r = groups::apply_newcomers(s.con, p, group_quiet);
  EXPECT_EQ(r["moved"], 9);
  // The new groups counted are the five of the proposal's shape; N-P1 and N-ASIN join existing
  // ones.
  EXPECT_EQ(r["groups"], 5);
  EXPECT_EQ(r["since"], ago(1));
  EXPECT_EQ(r["message"], "9件を割り当てました（新しいグループ 5件）");
  EXPECT_EQ(s.group_of("N-P1"), "G10");
  EXPECT_EQ(s.group_of("V3"), "品 V1");
  // Applied SKUs are no longer candidates, so the same window now proposes nothing.
  EXPECT_EQ(groups::newcomers(s.con, 7)["count"], 0);
  // A failure leaves every SKU where it was.
  s.add({{.sku = "LATE", .day = ago(0)}});
  s.exec("CREATE TRIGGER no_metrics BEFORE INSERT ON daily_metric BEGIN SELECT RAISE(ABORT, 'full disk'); END");
  EXPECT_THROW(groups::apply_newcomers(s.con, groups::newcomers(s.con, 7), group_quiet), SQLite::Exception);
  // The row created for LATE during the apply is undone as well, not only its group.
  EXPECT_EQ(s.q("SELECT COUNT(*) FROM sku WHERE seller_sku = 'LATE'"), "0");
}

// A whole-history apply whose SKUs hold most of the order lines writes its recompute in one block
// with the metric indexes built again at its end: the same figures as month by month, and the
// indexes in place after it and after a failure that undoes it.
TEST(GroupProposals, AWholeHistoryApplyWritesWhatMonthByMonthWould) {
  ProfitDb s;
  const std::string today = ago(0);
  const std::string first = profit::testing::add_large_history(s, today);
  std::vector<std::string> all;
  for (int k = 0; k < 42; ++k) all.push_back(fmt::format("L{:02}", k));
  struct Case {
    std::vector<std::string> skus;
    std::string from;
    profit::WriteMode mode;
  };
  // Writing in one block takes both a long range and SKUs that hold most of the lines. All 42 SKUs
  // over the whole history qualify; the same SKUs over 20 days do not, nor do 30 of them over the
  // whole history.
  const std::vector<Case> cases{{all, first, profit::WriteMode::whole},
                                {all, ago(20), profit::WriteMode::months},  // two months at most
                                {{all.begin(), all.begin() + 30}, first, profit::WriteMode::months}};
  for (const Case& c : cases)
    EXPECT_EQ(groups::_recompute_mode(s.con, c.skus, c.from, today), c.mode) << c.skus.size() << " " << c.from;

  profit::compute_range(s.con, first, today, group_quiet);  // as the ingest run leaves it
  const std::string indexes = profit::testing::metric_indexes(s);
  // Without this the later comparisons would also pass with no indexes at all on both sides.
  ASSERT_NE(indexes, "");
  s.con.exec("CREATE TRIGGER no_metrics BEFORE INSERT ON daily_metric BEGIN SELECT RAISE(ABORT, 'full disk'); END");
  EXPECT_THROW(groups::apply_chosen(s.con, std::nullopt, std::nullopt, group_quiet), SQLite::Exception);
  EXPECT_EQ(s.q("SELECT COUNT(*) FROM sku"), "0");
  // The failure comes in the middle of the block write, so the indexes must return together with
  // the undone moves.
  EXPECT_EQ(profit::testing::metric_indexes(s), indexes);
  // The trigger has to go before the apply that is meant to succeed.
  s.con.exec("DROP TRIGGER no_metrics");

  const json r = groups::apply_chosen(s.con, std::nullopt, std::nullopt, group_quiet);
  EXPECT_EQ(r["moved"], 42);
  EXPECT_EQ(profit::testing::metric_indexes(s), indexes);
  const std::string figures = profit::testing::computed_figures(s);
  // Makes sure figures really landed in the new groups; otherwise the comparison below could hold
  // without the move having had an effect.
  EXPECT_NE(s.q("SELECT COUNT(DISTINCT product_id) FROM daily_metric WHERE product_id NOT IN (9997, 9998)"), "0");
  // Computes the same range again in the month-by-month mode, with the SKUs now in their groups,
  // to get the figures the block write has to equal.
  profit::compute_range(s.con, first, today, group_quiet, std::nullopt, nullptr, profit::WriteMode::months);
  EXPECT_EQ(profit::testing::computed_figures(s), figures);
}

}  // namespace

namespace {

// The unassigned entries as the screen's statements over every line, advertising row and
// transaction read them, the SKUs of 9998 first: the reference of the sums read in two passes.
ojson unassigned_by_statements(SQLite::Database& con) {
  ojson out = ojson::array();
  std::set<std::string> listed;
  for (ojson& e : groups::_sku_rows(con))
    if (e["product_id"] == 9998) {
      // The SKU is read before the entry is moved into the list, since the move leaves it empty.
      listed.insert(e["seller_sku"].get<std::string>());
      out.push_back(std::move(e));
    }
  // SKUs with a row are left out: those in 9998 were taken above, and the others belong to a
  // group. Each statement adds its own order, with the SKU to settle ties.
  const std::string tail = "LEFT JOIN catalog_item c ON c.asin = u.asin WHERE NOT EXISTS (SELECT 1 FROM sku s "
                           "WHERE s.seller_sku = u.sku) ORDER BY ";
  const std::string cat = "c.image_url, c.size, c.parent_asin, c.variation_theme";
  // The three statements return the same eleven columns in the same places so that one loop can
  // read them: order lines, advertising and transactions. The last column is 1 for transactions
  // only.
  const std::string sources[] = {
      "SELECT u.sku, COALESCE(u.asin, ''), COALESCE(u.name, ''), " + cat + ", u.units, u.revenue, u.last, 0 "
      "FROM (SELECT o.seller_sku AS sku, MAX(o.asin) AS asin, MAX(o.product_name) AS name, SUM(o.quantity) AS units, "
      "TOTAL(o.item_price) AS revenue, MAX(o.biz_date) AS last FROM order_line o WHERE COALESCE(o.order_status, '') "
      "<> 'Cancelled' GROUP BY o.seller_sku) u " + tail + "u.revenue DESC, u.sku",
      "SELECT u.sku, COALESCE(u.asin, ''), COALESCE(c.item_name, ''), " + cat + ", 0, 0, u.last, 0 "
      "FROM (SELECT a.seller_sku AS sku, MAX(NULLIF(a.asin, '')) AS asin, MAX(a.biz_date) AS last "
      "FROM ads_product_daily a WHERE COALESCE(a.seller_sku, '') <> '' GROUP BY a.seller_sku) u " + tail +
          "u.last DESC, u.sku",
      "SELECT u.sku, COALESCE(u.asin, ''), COALESCE(c.item_name, u.descr, ''), " + cat + ", u.units, u.revenue, "
      "u.last, 1 FROM (SELECT t.sku AS sku, TOTAL(t.m_principal) AS revenue, SUM(COALESCE(t.quantity, 0)) AS units, "
      "MAX(t.biz_date) AS last, MAX(t.description) AS descr, (SELECT MAX(o.asin) FROM order_line o "
      "WHERE o.seller_sku = t.sku) AS asin FROM acct_txn t WHERE COALESCE(t.sku, '') <> '' AND " +
          std::string(groups::ACCT_NONZERO) + " GROUP BY t.sku) u " + tail + "u.revenue DESC, u.sku"};
  // Keeps NULL as a JSON null instead of an empty string, because the two print differently and
  // the lists are compared as text.
  auto text = [](const SQLite::Column& c) { return c.isNull() ? ojson(nullptr) : ojson(c.getString()); };
  for (const std::string& sql : sources) {
    SQLite::Statement q(con, sql);
    while (q.executeStep()) {
      // An earlier source already listed this SKU, so its later figures are passed over.
      if (!listed.insert(q.getColumn(0).getString()).second) continue;
      // The keys stand in the same order as in the overview's entries, as ordered_json prints them
      // in the order they were put in.
      ojson e{{"seller_sku", q.getColumn(0).getString()}, {"product_id", nullptr}, {"asin", q.getColumn(1).getString()},
             {"item_name", q.getColumn(2).getString()}, {"image_url", text(q.getColumn(3))},
             {"size", text(q.getColumn(4))}, {"parent_asin", text(q.getColumn(5))},
             {"variation_theme", text(q.getColumn(6))}, {"units", q.getColumn(7).getInt64()},
             {"revenue", q.getColumn(8).getDouble()}, {"last", text(q.getColumn(9))}};
      // The key is present only for transactions, not false elsewhere, so entries from the other
      // sources print without it.
      if (q.getColumn(10).getInt() == 1) e["acct"] = true;
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace

// The group and cost screens read every SKU's line sums in two passes over the table (remembered by
// the page's routes); after each change of lines, SKUs and advertising their entries are, bit for
// bit, what the statements over each SKU's lines answer: revenue added in the SKU index's order
// (prices whose sum depends on it), cancelled and missing values, ASINs from the lines when the SKU
// has none, and the self-shipped flag of every channel spelling.
TEST(GroupOverview, LineSumsAsTheStatementsOverEachSkuSayThem) {
  GroupShop s;
  s.catalog("ASIN-A", "PARENT-A", "カタログのシャツ");
  s.catalog("ASIN-L", "", "明細のASINの商品");
  s.catalog("ASIN-X", "", "広告の商品");
  // Has no ASIN of its own and two lines with different ones, so the ASIN shown has to be taken
  // from the lines.
  s.sku("NOASIN", 1);
  s.sku("GONE", 9998, "ASIN-G");
  s.sku("UNSOLD", 2);
  s.group(3, "空");
  // Days written newest first and prices whose sum depends on the order they are added in.
  // (0.1 + 0.2 + 1e16 - 1e16 is 0 as the lines were written, 0.30000000000000004 in the index's order).
  s.add({{.sku = "A", .day = ago(1), .price = 0.1, .channel = "AFN"},
         {.sku = "A", .day = ago(1), .price = 0.2, .status = std::nullopt, .channel = std::nullopt},
         {.sku = "A", .day = ago(5), .price = 1e16, .channel = " merchant "},
         {.sku = "A", .day = ago(5), .price = -1e16, .channel = "Amazon-JP"},
         {.sku = "A", .day = ago(5), .price = 0.3, .status = "Cancelled", .channel = "MFN"},
         {.sku = "NOASIN", .day = ago(4), .price = 0.7, .channel = "amazon", .asin = "ASIN-L"},
         {.sku = "NOASIN", .day = ago(6), .price = 0.1, .channel = "Amazon", .name = "明細の名前", .asin = "ASIN-K"},
         {.sku = "GONE", .day = ago(2), .price = 5, .status = "Cancelled", .channel = "Merchant"},
         {.sku = "LOOSE", .day = ago(2), .price = 0.3, .quantity = 2, .channel = "", .name = "ばら", .asin = "ASIN-L"},
         {.sku = "LOOSE", .day = ago(9), .price = 0.6, .name = "あと", .asin = "ASIN-A"},
         {.sku = "LOOSE", .day = ago(1), .price = 99, .status = "Cancelled", .name = "取消の名前", .asin = "ASIN-Z"},
         {.sku = "VOID", .day = ago(1), .price = 50, .status = "Cancelled", .channel = "Merchant"}});
  // The later of the two rows has no ASIN: the entry must take its last day from one row and its
  // ASIN from the other.
  s.ad_asin("ADS", "ASIN-X", ago(3), 10);
  s.ad_asin("ADS", "", ago(1), 20);
  // B is in a group, so its advertising must not bring it among the unassigned.
  s.ad_asin("B", "ASIN-B", ago(1), 30);
  s.txn("TXN", ago(4), 800, "振込の説明");
  // The steps build on each other, and the first changes nothing so that the starting data is
  // compared too. NOASIN loses its row and falls back to the unassigned, while LOOSE gains one and
  // leaves them. ADS takes over VOID's cancelled line and stays an advertising entry until the
  // last step makes that line count, which moves it to the order lines.
  const std::string steps[] = {
      "SELECT 1",
      "UPDATE order_line SET order_status = 'Cancelled' WHERE seller_sku = 'A' AND item_price = 1e16",
      "UPDATE order_line SET quantity = quantity + 3 WHERE seller_sku = 'LOOSE'",
      "UPDATE order_line SET fulfillment_channel = 'Amazon' WHERE seller_sku = 'A' AND fulfillment_channel IS NULL",
      "DELETE FROM order_line WHERE seller_sku = 'LOOSE' AND biz_date = '" + ago(2) + "'",
      "DELETE FROM sku WHERE seller_sku = 'NOASIN'",
      "INSERT INTO sku (product_id, seller_sku) VALUES (2, 'LOOSE')",
      "UPDATE ads_product_daily SET biz_date = '" + ago(8) + "' WHERE seller_sku = 'ADS' AND asin = ''",
      "UPDATE order_line SET seller_sku = 'ADS' WHERE seller_sku = 'VOID'",
      "UPDATE order_line SET order_status = 'Shipped' WHERE seller_sku = 'ADS'",
  };
  for (const std::string& sql : steps) {
    SCOPED_TRACE(sql);
    s.exec(sql);
    ojson o = groups::overview(s.con);
    ojson got = ojson::array();
    for (ojson& e : o["unassigned"]) {
      // The reference statements do not work out staleness, so the key is removed before
      // comparing.
      e.erase("stale");
      got.push_back(std::move(e));
    }
    // Comparing the printed text also checks the order of entries and keys, and shows a revenue
    // that differs in its last bit.
    EXPECT_EQ(got.dump(), unassigned_by_statements(s.con).dump());
    ojson listed = groups::_sku_rows(s.con), in_groups = ojson::array();
    for (const ojson& g : o["groups"])
      for (const ojson& e : g["skus"]) in_groups.push_back(e);
    ojson want = ojson::array();
    // Puts the plain SKU rows under the overview's groups in the overview's order, so a SKU
    // missing, doubled or placed in the wrong group changes the text.
    for (const ojson& g : o["groups"])
      for (const ojson& e : listed)
        if (e["product_id"] == g["product_id"]) want.push_back(e);
    EXPECT_EQ(in_groups.dump(), want.dump());
    // The cost screen's self-shipped flags: a counted line not shipped by Amazon.
    std::set<std::string> self;
    // Works the flags out from the lines themselves, leaving cancelled ones aside, so that the
    // cost screen is checked against a separate answer after each step.
    SQLite::Statement distinct(s.con, "SELECT DISTINCT t.seller_sku FROM order_line t WHERE COALESCE(t.order_status, '') "
                               "<> 'Cancelled' AND " + profit::SQL_NOT_FBA("t"));
    while (distinct.executeStep()) self.insert(distinct.getColumn(0).getString());
    const ojson costs = profit::costs::overview(s.con);
    for (const ojson& e : costs["skus"])
      EXPECT_EQ(e["self_ship"].get<bool>(), self.count(e["seller_sku"].get<std::string>()) > 0) << e["seller_sku"];
  }
}
