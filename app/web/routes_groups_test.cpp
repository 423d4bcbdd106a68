// The product group routes over real HTTP on a temporary profile: refusals with status and
// sentence, the retire and apply refusals while another process ingests, the proposal window and
// the start-up question, an apply that finds its SKU placed meanwhile, and a database uniqueness
// conflict answered as a double submit.
#include "app/web/routes_groups.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <iostream>
#include <sstream>

#include "app/core/timez.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/web/routes_testing.hpp"
#include "tests/support/ingest_lock.hpp"

namespace {

using nlohmann::json;

std::string today() { return core::format_date(core::local_today()); }

class GroupRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto con = app.con();
    con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'シャツ'), (2, 'g2', '帽子');"
             "INSERT INTO sku (product_id, seller_sku) VALUES (1, 'A'), (1, 'B'), (2, 'C');");
    SQLite::Statement ins(con, "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, "
                               "item_price, order_status, fulfillment_channel, marketplace_id, asin) "
                               "VALUES (?, 'i', ?, ?, 1, 1100, 'Shipped', 'Amazon', 'A1VC38T7YXB528', ?)");
    for (const char* sku : {"A", "NEW1", "NEW2"}) {
      ins.bind(1, std::string("o-") + sku);
      ins.bind(2, sku);
      ins.bind(3, today());
      ins.bind(4, std::string("ASIN-") + sku);
      ins.exec();
      ins.reset();
    }
  }
  std::string group_of(const std::string& sku) {
    auto con = app.con();
    return store::testing::rows(con, "SELECT p.display_name FROM sku s JOIN product p USING (product_id) "
                                     "WHERE s.seller_sku = '" + sku + "'");
  }
  webtest::App app;
};

TEST_F(GroupRoutes, AnswersAndRefusals) {
  struct Case {
    const char* path;
    const char* body;
    int status;
    std::string detail;  // the refusal, or a member of the answer as "key=value"
  };
  for (const Case& c : std::vector<Case>{
           {"/api/groups/assign", R"({"skus": []})", 400, "SKUが指定されていません"},
           {"/api/groups/assign", R"({"skus": ["A"], "product_id": 9999})", 400, "移動先のグループがありません"},
           {"/api/groups/assign", R"({"skus": "A"})", 422, ""},
           {"/api/groups/assign", R"({"skus": [1]})", 422, ""},
           {"/api/groups/unassign", R"({"skus": [""]})", 400, "SKUが指定されていません"},
           {"/api/groups/rename", R"({"product_id": 1, "name": "  "})", 400, "名前が空です"},
           {"/api/groups/rename", R"({"product_id": 9997, "name": "別名"})", 200, "name=別名"},
           {"/api/groups/delete", R"({"product_id": 1})", 400, "まだ2件のSKUが入っています"},
           {"/api/groups/delete", R"({"product_id": 9998})", 400, "この枠は削除できません"},
           {"/api/groups/status", R"({})", 400, "そのグループはありません"},
           {"/api/groups/status", R"({"product_id": 9997, "active": true})", 400, "この枠は取扱終了にできません"},
           {"/api/groups/status", R"({"product_id": 2, "active": 0})", 200, "status=discontinued"},
           {"/api/groups/status", R"({"product_id": 2, "active": "1"})", 200, "status=active"},
           {"/api/groups/retire", R"({"skus": []})", 200, "message=SKUが選ばれていません"},
           {"/api/groups/newcomers/apply", R"({"skip": true})", 200, "message=あとで対応します"},
           {"/api/groups/newcomers/apply", R"({"skus": []})", 200, "message=選ばれたものがありません"},
           {"/api/groups/assign", R"({"skus": ["B"], "product_id": 2})", 200, "moved=1"},
       }) {
    auto a = app.post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << " " << a.body;
    const json j = app.json_of(a);
    if (c.detail.empty()) continue;
    if (const auto eq = c.detail.find('='); c.status == 200 && eq != std::string::npos) {
      const json& v = j[c.detail.substr(0, eq)];
      EXPECT_EQ(v.is_string() ? v.get<std::string>() : v.dump(), c.detail.substr(eq + 1)) << c.body;
    } else {
      EXPECT_EQ(j["detail"], c.detail) << c.body;
    }
  }
  EXPECT_EQ(group_of("B"), "帽子");
  auto used = app.get("/api/groups/name_used?name=%20%E5%B8%BD%E5%AD%90%20");  // " 帽子 "
  ASSERT_EQ(used.status, 200) << used.body;
  EXPECT_EQ(app.json_of(used)["same"], json::parse(R"([{"product_id": 2, "display_name": "帽子"}])"));
  EXPECT_EQ(app.get("/api/groups/name_used").status, 422);
  auto o = app.get("/api/groups");
  ASSERT_EQ(o.status, 200);
  EXPECT_EQ(app.json_of(o)["groups"][1]["skus"].size(), 2u);
}

// A move from the page says in the application log (standard output) what it recomputes.
TEST_F(GroupRoutes, AMoveSaysWhatItRecomputes) {
  std::ostringstream out;
  std::streambuf* was = std::cout.rdbuf(out.rdbuf());
  auto a = app.post("/api/groups/assign", R"({"skus": ["A"], "product_id": 2})");
  std::cout.rdbuf(was);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(out.str().find(fmt::format("の {}〜{} を計算し直します（グループを変えたSKU 1件の記録がある日）", today(), today())),
            std::string::npos)
      << out.str();
}

// While another connection holds the write lock for a whole history computed in one block, a
// move from the page is refused in Japanese within seconds rather than waiting for the lock (the
// holder lets go after five seconds, when a waiting move would then go through), the overview still
// reads, and the same move goes through once the block has ended.
TEST_F(GroupRoutes, AWriteDuringAWholeHistoryComputationIsRefusedWithinSeconds) {
  const std::string move = R"({"skus": ["A"], "product_id": 2})";
  {
    auto holder = app.con();
    store::AtomicBlock block(holder, "compute_whole");
    holder.exec("UPDATE product SET sort_order = sort_order WHERE product_id = 1");
    const store::LongWrite marked(holder);
    auto answer = std::async(std::launch::async, [&] { return app.post("/api/groups/assign", move); });
    answer.wait_for(std::chrono::seconds(5));
    EXPECT_EQ(app.get("/api/groups").status, 200);
    block.commit();
    const auto a = answer.get();
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_EQ(app.json_of(a)["detail"], store::BUSY_TEXT);
  }
  EXPECT_EQ(group_of("A"), "シャツ");
  EXPECT_EQ(app.post("/api/groups/assign", move).status, 200);
  EXPECT_EQ(group_of("A"), "帽子");
}

TEST_F(GroupRoutes, RetireAndApplyWaitForAnotherProcessesIngest) {
  bool held = false;
  auto other = sorimo_test::hold_ingest_lock(&held);
  ASSERT_TRUE(held);
  for (const char* path : {"/api/groups/retire", "/api/groups/newcomers/apply"}) {
    auto a = app.post(path, R"({"skus": []})");
    EXPECT_EQ(a.status, 409) << path << " " << a.body;
  }
  EXPECT_EQ(app.post("/api/groups/newcomers/apply", R"({"skip": true})").status, 200);
  EXPECT_EQ(app.post("/api/groups/assign", R"({"skus": ["NEW1"], "product_id": 1})").status, 200);
}

TEST_F(GroupRoutes, ProposalWindowAndApply) {
  app.set("group_ask_on_start", "0");
  struct Case {
    std::string query;
    json days;
    std::string since;
  };
  using namespace std::chrono;
  auto back = [](int n) { return core::format_date(year_month_day(sys_days(core::local_today()) - days(n))); };
  for (const Case& c : std::vector<Case>{{"", 7, back(6)},
                                         {"?days=0", nullptr, "0000-01-01"},
                                         {"?days=365", 90, back(89)},
                                         {"?days=-3", 1, back(0)}}) {
    auto a = app.get("/api/groups/newcomers" + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    const json j = app.json_of(a);
    EXPECT_EQ(j["days"], c.days) << c.query;
    EXPECT_EQ(j["since"], c.since) << c.query;
    EXPECT_EQ(j["count"], 2) << c.query;
    EXPECT_EQ(j["ask_on_start"], false);
  }
  // NEW1 is placed by another window after the page showed it; the apply leaves it there.
  ASSERT_EQ(app.post("/api/groups/assign", R"({"skus": ["NEW1"], "product_id": 2})").status, 200);
  auto none = app.post("/api/groups/newcomers/apply", R"({"skus": ["NEW1"]})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(app.json_of(none)["message"], "動かすものはありませんでした");
  EXPECT_EQ(group_of("NEW1"), "帽子");
  auto done = app.post("/api/groups/newcomers/apply", R"({"skus": ["NEW1", "NEW2"], "days": null})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(app.json_of(done)["message"], "1件を割り当てました（新しいグループ 1件）");
  EXPECT_EQ(group_of("NEW2"), "NEW2");
}

TEST_F(GroupRoutes, AUniquenessConflictIsADoubleSubmit) {
  {
    auto con = app.con();
    con.exec("CREATE UNIQUE INDEX one_name ON product(display_name)");
  }
  auto a = app.post("/api/groups/assign", R"({"skus": ["NEW1"], "name": "シャツ"})");
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(app.json_of(a)["detail"], "同じ操作が二重に届きました。もう一度お試しください");
  EXPECT_EQ(group_of("NEW1"), "");
  {
    auto con = app.con();
    con.exec("DROP INDEX one_name; DROP TABLE daily_metric");
  }
  // A failing recompute answers 500 with the error's kind and keeps the move.
  auto b = app.post("/api/groups/assign", R"({"skus": ["NEW1"], "product_id": 2})");
  EXPECT_EQ(b.status, 500) << b.body;
  EXPECT_NE(app.json_of(b)["detail"].get<std::string>().find(": "), std::string::npos) << b.body;
  EXPECT_EQ(group_of("NEW1"), "帽子");
}

}  // namespace

namespace {

// A SKU's entry in the group screen's answer, wherever it is listed.
json entry_of(const json& screen, const std::string& sku) {
  for (const json& g : screen["groups"])
    for (const json& e : g["skus"])
      if (e["seller_sku"] == sku) return e;
  for (const json& e : screen["unassigned"])
    if (e["seller_sku"] == sku) return e;
  return nullptr;
}

}  // namespace

// The line sums and sold days the group and cost screens remember are kept across changes of other
// tables and read again after any change of an order line (or, for the sold days, of a SKU), also
// one committed by another connection.
TEST_F(GroupRoutes, LineSumsFollowEveryChangeOfTheLines) {
  auto screen = [&] {
    auto a = app.get("/api/groups");
    EXPECT_EQ(a.status, 200) << a.body;
    return app.json_of(a);
  };
  // The cost screen's entry of `sku`: self-shipped, fees known for its sales, freight wanted.
  auto cost_flags = [&](const std::string& sku) {
    auto a = app.get("/api/costs");
    EXPECT_EQ(a.status, 200) << a.body;
    const json costs = app.json_of(a);
    for (const json& e : costs["skus"])
      if (e["seller_sku"] == sku)
        return std::string(e["self_ship"].get<bool>() ? "self" : "fba") + (e["fee_api_ok"].get<bool>() ? "|fee" : "") +
               (e["need_ship"].get<bool>() ? "|ship" : "");
    return std::string("not listed");
  };
  auto exec = [&](const std::string& sql) {
    auto con = app.con();
    con.exec(sql);
  };
  EXPECT_EQ(entry_of(screen(), "A")["units"], 1);
  EXPECT_EQ(cost_flags("A"), "fba|ship");
  exec("UPDATE order_line SET quantity = 4, fulfillment_channel = 'Merchant' WHERE seller_sku = 'A'");
  EXPECT_EQ(entry_of(screen(), "A")["units"], 4);
  EXPECT_EQ(cost_flags("A"), "self|ship");
  // Amazon's fee for its price (1100 for 4 units: 275) is known once the SKU has the ASIN.
  exec("INSERT INTO fee_estimate_cache (asin, price, observed_on, fba_fee, fetched_at) "
       "VALUES ('ASIN-A', 275, '" + today() + "', 300, 'x')");
  EXPECT_EQ(cost_flags("A"), "self|ship");
  exec("UPDATE sku SET asin = 'ASIN-A' WHERE seller_sku = 'A'");
  EXPECT_EQ(cost_flags("A"), "self|fee");
  // A move changes the groups, not the lines: the sums go with the SKU.
  ASSERT_EQ(app.post("/api/groups/assign", R"({"skus": ["A"], "product_id": 2})").status, 200);
  const json moved = screen();
  EXPECT_EQ(entry_of(moved, "A")["product_id"], 2);
  EXPECT_EQ(entry_of(moved, "A")["units"], 4);
  exec("UPDATE order_line SET order_status = 'Cancelled' WHERE seller_sku = 'A'");
  EXPECT_EQ(entry_of(screen(), "A")["units"], 0);
  EXPECT_EQ(cost_flags("A"), "fba");
}

namespace {

TEST_F(GroupRoutes, AWindowOfTheGroupsFoundByNameOrSku) {
  auto names = [&](const std::string& query) {
    auto a = app.get("/api/groups?" + query);
    EXPECT_EQ(a.status, 200) << query << " " << a.body;
    const json o = app.json_of(a);
    std::string out;
    for (const json& g : o["groups"]) out += (out.empty() ? "" : ",") + g["name"].get<std::string>();
    return out + "/" + std::to_string(o["window"]["total"].get<int>()) + "/" + std::to_string(o["unassigned"].size());
  };
  const json whole = app.json_of(app.get("/api/groups"));
  EXPECT_FALSE(whole.contains("window"));
  const std::string all = std::to_string(whole["unassigned"].size());
  EXPECT_EQ(names("limit=1"), "シャツ/2/" + all);  // the groups in their own order; every other list whole
  EXPECT_EQ(names("sort=name&desc=1"), "帽子,シャツ/2/" + all);
  EXPECT_EQ(names("q=c"), "帽子/1/" + all);  // a SKU of the group
  EXPECT_EQ(names("q=%E5%B8%BD"), "帽子/1/" + all);
  EXPECT_EQ(names("q=zz"), "/0/" + all);
  auto bad = app.get("/api/groups?sort=revenue");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(app.json_of(bad)["detail"], "この項目では並べ替えられません（sort）");
}

}  // namespace
