#include "app/profit/compute.hpp"

#include <gtest/gtest.h>

#include "app/profit/order_lines_testing.hpp"

namespace {

// The system groups the code names are exactly the rows the migrations seed, on a fresh database
// and after the migrations run again over it.
TEST(SystemProducts, SeededRowsMatchTheConstants) {
  profit::testing::ProfitDb db;
  const std::string want =
      "9997|__unregistered__|グループ未設定|system;"
      "9998|__unassigned__|未割り当て|system;"
      "9999|__unallocated__|商品に分けられない広告費（ブランド広告など）|system";
  const std::string sql = "SELECT product_id, code, display_name, status FROM product ORDER BY product_id";
  const std::string rule_sql = "SELECT rule_id, name, tiers_json, base, rounding FROM referral_fee_rule";
  const std::string rule =
      "1|標準（カテゴリに合わせて要確認）|"
      "[{\"lt\":750,\"rate\":0.054},{\"lt\":1500,\"rate\":0.084},{\"rate\":0.104}]|"
      "discounted_price|round0";
  EXPECT_EQ(db.q(sql), want);
  EXPECT_EQ(db.q(rule_sql), rule);
  auto again = store::open_db(db.tmp.path(), [](const std::string&) {});
  EXPECT_EQ(store::migrate(&again), 0);
  EXPECT_EQ(store::testing::rows(again, sql), want);
  EXPECT_EQ(store::testing::rows(again, rule_sql), rule);

  for (auto id : profit::SYSTEM_PRODUCTS) {
    EXPECT_TRUE(profit::is_system_product(id));
    EXPECT_FALSE(profit::bucket_note(id).empty()) << id;
  }
  EXPECT_FALSE(profit::is_system_product(12));
  EXPECT_TRUE(profit::bucket_note(12).empty());
}

}  // namespace
