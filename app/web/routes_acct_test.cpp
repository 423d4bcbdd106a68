// POST /api/acct/date_rule over real HTTP on a temporary profile: the refused values, the refusal
// while another process runs an ingest, and the rebuild of every stored settlement's rows.
#include "app/web/routes_acct.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/ingest/reports.hpp"
#include "app/shell/runlock.hpp"
#include "app/ingest/settlement.hpp"
#include "app/web/routes_testing.hpp"
#include "app/core/cp932.hpp"
#include "tests/fakes/fake_settlements.hpp"

namespace {

using nlohmann::json;

class DateRuleRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto con = app.con();
    // The first settlement's order 503-0000001-0000001 was bought on the last day of April.
    con.exec("INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, item_price, "
             "marketplace_id) VALUES ('503-0000001-0000001', 'it-0001', 'SKU-RED', '2026-04-30', 2, 2200, 'A1VC38T7YXB528')");
    for (const auto& f : fakes::fake_settlements()) {
      ingest::SettlementReport r(core::decode_report(f.bytes));
      ingest::ingest_file(con, "file:" + f.settlement_id, r, {});
    }
  }
  std::string order_day() {
    auto con = app.con();
    SQLite::Statement q(con, "SELECT biz_date FROM acct_txn WHERE order_id = '503-0000001-0000001' AND txn_type = '注文'");
    return q.executeStep() ? q.getColumn(0).getString() : "";
  }
  webtest::App app;
};

TEST_F(DateRuleRoute, RefusesOtherRulesAndRebuildsEverySettlement) {
  EXPECT_EQ(order_day(), "2026-04-30");  // "purchase" when nothing is set
  for (const char* body : {R"({"rule": "Posted"})", R"({"rule": 1})", R"({})", R"({"rule": null})"}) {
    auto a = app.post("/api/acct/date_rule", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(app.json_of(a), (json{{"detail", web::DATE_RULE_REFUSED}})) << body;
  }
  EXPECT_FALSE(app.setting("acct_api_date"));

  auto a = app.post("/api/acct/date_rule", R"({"rule": "posted"})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto out = app.json_of(a);
  EXPECT_EQ(out["rule"], "posted");
  EXPECT_EQ(out["settlements"], 3);
  auto con = app.con();
  SQLite::Statement n(con, "SELECT COUNT(*) FROM acct_txn WHERE source = 'api'");
  ASSERT_TRUE(n.executeStep());
  EXPECT_EQ(out["rows"], n.getColumn(0).getInt64());
  EXPECT_EQ(app.setting("acct_api_date"), "posted");
  EXPECT_EQ(order_day(), "2026-05-03");

  EXPECT_EQ(app.post("/api/acct/date_rule", R"({"rule": "purchase"})").status, 200);
  EXPECT_EQ(order_day(), "2026-04-30");
}

TEST_F(DateRuleRoute, RefusedWhileAnotherProcessIngests) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto lock = shell::acquire(1, 0);
    char c = lock && !lock->lockless() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto a = app.post("/api/acct/date_rule", R"({"rule": "posted"})");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(a.status, 409);
  EXPECT_FALSE(app.setting("acct_api_date"));
  EXPECT_EQ(order_day(), "2026-04-30");
}

}  // namespace
