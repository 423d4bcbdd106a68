// The generated shop must look like what the intake stores and what the profit side expects: the
// data's own invariants hold (no overlapping dated rows, no self-shipped SKU without its freight
// where the shop means to give it), every case the computation distinguishes is present, and the
// same seed gives the same shop.
#include "tests/fakes/sample_shop.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "app/core/errors.hpp"
#include "app/profit/sales_tax.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"
#include "tests/support/test_env.hpp"

namespace {

long long count(SQLite::Database& con, const char* sql) {
  SQLite::Statement q(con, sql);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

fakes::ShopSpec small() {
  fakes::ShopSpec s;
  s.days = 120;
  s.groups = 8;
  s.skus = 60;
  s.lines_per_day = 40;
  s.seed = 7;
  s.today = "2026-07-31";
  return s;
}

TEST(SampleShop, HoldsEveryCaseTheComputationDistinguishes) {
  store::testing::TempDb tmp;
  auto con = store::open_db(tmp.path(), [](const std::string&) {});
  auto st = fakes::make_shop(con, small());
  EXPECT_EQ(st.first_day, "2026-04-03");
  EXPECT_EQ(count(con, "SELECT MIN(biz_date) = '2026-04-03' AND MAX(biz_date) = '2026-07-31' FROM order_line"), 1);
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM order_line"), static_cast<long long>(st.order_lines));
  EXPECT_EQ(count(con, "SELECT n FROM kept_row_count WHERE table_name = 'order_line'"),
            static_cast<long long>(st.order_lines));

  struct Case {
    const char* what;
    const char* sql;  // a count that must be above zero
  } cases[] = {
      {"FBA lines", "SELECT COUNT(*) FROM order_line WHERE fulfillment_channel = 'Amazon'"},
      {"self-shipped lines", "SELECT COUNT(*) FROM order_line WHERE fulfillment_channel = 'Merchant'"},
      {"pending and cancelled", "SELECT COUNT(DISTINCT order_status) = 3 FROM order_line"},
      {"sns 1, 0 and null", "SELECT (SELECT COUNT(*) FROM order_line WHERE sns = 1) * (SELECT COUNT(*) FROM order_line "
                            "WHERE sns = 0) * (SELECT COUNT(*) FROM order_line WHERE sns IS NULL)"},
      {"SKUs without a sku row (9997)",
       "SELECT COUNT(DISTINCT seller_sku) FROM order_line WHERE seller_sku NOT IN (SELECT seller_sku FROM sku)"},
      {"SKUs taken out of their group (9998)", "SELECT COUNT(*) FROM sku WHERE product_id = 9998"},
      {"SKUs of a group without cost",
       "SELECT COUNT(*) FROM sku s WHERE product_id < 9997 AND NOT EXISTS (SELECT 1 FROM cost_profile c WHERE c.sku_id = s.sku_id)"},
      {"a cost change (closed row)", "SELECT COUNT(*) FROM cost_profile WHERE valid_to IS NOT NULL"},
      {"freight given", "SELECT COUNT(*) FROM cost_profile WHERE shipping_mfn IS NOT NULL"},
      {"10 %, 8 % and 1 % lines",
       "SELECT COUNT(DISTINCT CAST(ROUND(100.0 * item_tax / (item_price - item_tax)) AS INTEGER)) >= 3 FROM order_line "
       "WHERE item_price >= 1000"},
      {"Vine exclusions on stored lines",
       "SELECT COUNT(*) FROM excluded_order e JOIN order_line o ON o.amazon_order_id = e.amazon_order_id"},
      {"per-SKU SP rows", "SELECT COUNT(*) FROM ads_product_daily WHERE ad_product = 'SP' AND seller_sku <> ''"},
      {"SB rows without SKU", "SELECT COUNT(*) FROM ads_product_daily WHERE ad_product = 'SB' AND seller_sku IS NULL"},
      {"promotion costs by SKU and by ASIN", "SELECT COUNT(DISTINCT target_kind) = 2 FROM promo_cost_daily"},
      {"fee estimates", "SELECT COUNT(*) FROM fee_estimate_cache WHERE status = 'ok'"},
      {"variations", "SELECT COUNT(*) FROM catalog_item WHERE parent_asin IS NOT NULL"},
      {"an FBA snapshot", "SELECT COUNT(DISTINCT taken_at_utc) = 1 FROM inventory_snapshot"},
      {"merchant stock", "SELECT COUNT(*) FROM mfn_stock"},
      {"sale periods for one group and for all",
       "SELECT COUNT(*) FROM sale_period WHERE product_id IS NULL AND EXISTS (SELECT 1 FROM sale_period WHERE product_id IS NOT NULL)"},
      {"the order mark", "SELECT COUNT(*) FROM fetch_state WHERE key = 'order'"},
  };
  for (const auto& c : cases) EXPECT_GT(count(con, c.sql), 0) << c.what;

  // The shop's own invariants: the database's integrity checks find nothing but the self-shipped
  // SKUs the shop leaves without freight on purpose.
  for (const auto& r : store::check_integrity(con)) {
    if (r.description.find("自己配送料") != std::string::npos) continue;
    EXPECT_EQ(r.violations, 0) << r.description;
  }
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM order_line o JOIN excluded_order e ON e.amazon_order_id = o.amazon_order_id "
                       "AND e.order_item_id = o.order_item_id WHERE o.fulfillment_channel <> 'Amazon'"),
            0);
}

TEST(SampleShop, TheSameSeedGivesTheSameShopAndAnotherSeedAnother) {
  auto digest = [](std::uint64_t seed) {
    store::testing::TempDb tmp;
    auto con = store::open_db(tmp.path(), [](const std::string&) {});
    auto spec = small();
    spec.seed = seed;
    fakes::make_shop(con, spec);
    SQLite::Statement q(con,
                        "SELECT COUNT(*), TOTAL(item_price), TOTAL(quantity), group_concat(amazon_order_id, '') "
                        "FROM (SELECT * FROM order_line ORDER BY order_line_id LIMIT 50)");
    q.executeStep();
    return std::to_string(count(con, "SELECT COUNT(*) FROM order_line")) + "/" + q.getColumn(1).getString() + "/" +
           q.getColumn(3).getString();
  };
  EXPECT_EQ(digest(3), digest(3));
  EXPECT_NE(digest(3), digest(4));
}

// Costs are entered no later than they start, so a SKU that moved from 8 % to 1 % while its cost
// was entered at 8 % opens a tax-rate change, with no back-dating by hand.
TEST(SampleShop, ItsRateMoveOpensATaxRateChange) {
  store::testing::TempDb tmp;
  auto con = store::open_db(tmp.path(), [](const std::string&) {});
  const auto spec = small();
  fakes::make_shop(con, spec);
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM cost_profile WHERE substr(created_at, 1, 10) > valid_from"), 0);
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM price_history WHERE substr(created_at, 1, 10) > valid_from"), 0);
  EXPECT_GT(profit::sales_tax::refresh(con, profit::sales_tax::load(con), spec.today), 0);
  EXPECT_GT(count(con, "SELECT COUNT(*) FROM tax_change WHERE status = 'open' AND old_rate = 0.08 AND new_rate = 0.01"), 0);
}

// Without a file, the shop goes where the launcher looks: the option, else SORIMO_PROFILE, else
// "main" (never a profile of its own name).
TEST(SampleShop, GoesIntoTheProfileTheLauncherOpens) {
  sorimo_test::TempDir root;
  sorimo_test::ScopedEnv data("SORIMO_DATA_ROOT", core::path_text(root.path()));
  struct Case {
    std::optional<std::string> option, env;
    const char* profile;
  } cases[] = {
      {std::nullopt, std::nullopt, "main"},
      {std::nullopt, "  ", "main"},
      {std::nullopt, "shop", "shop"},
      {"big", "shop", "big"},
  };
  for (const auto& c : cases) {
    sorimo_test::ScopedEnv profile("SORIMO_PROFILE", c.env);
    EXPECT_EQ(fakes::shop_db(c.option), root.path() / "profiles" / c.profile / "app.sqlite") << c.profile;
    EXPECT_STREQ(std::getenv("SORIMO_PROFILE"), c.profile);
  }
}

TEST(SampleShop, RefusesASpecOutOfRange) {
  store::testing::TempDb tmp;
  auto con = store::open_db(tmp.path(), [](const std::string&) {});
  fakes::ShopSpec bad[4] = {small(), small(), small(), small()};
  bad[0].days = 0;
  bad[1].skus = 3;  // fewer SKUs than groups
  bad[2].lines_per_day = -1;
  bad[3].today = "2026-02-30";
  for (const auto& spec : bad) EXPECT_THROW(fakes::make_shop(con, spec), core::UserError);
  EXPECT_EQ(count(con, "SELECT COUNT(*) FROM order_line"), 0);
}

}  // namespace
