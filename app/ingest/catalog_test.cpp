// Catalog items against the fake SP-API: batches and pauses, parent and image choice, items the
// catalog answers without, failed batches and the 30-day rule.
#include "app/ingest/catalog.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/platform/clock.hpp"
#include "tests/fakes/fake_stock.hpp"

namespace {

using store::testing::rows;
using nlohmann::json;
namespace cat = ingest::catalog;

// Without a height the key is left out altogether, which is different from a height of 0 in the
// JSON.
json image(const char* variant, std::optional<int> height, const std::string& link) {
  json j{{"variant", variant}, {"link", link}};
  if (height) j["height"] = *height;
  return j;
}

// Checks the two parsers on hand-written JSON alone, without database or server. The image cases
// cover, in order: the smallest of three, one below 60 pixels, a variant other than MAIN, a
// missing height, and a tie that goes to the first.
TEST(Catalog, ImageAndParentChoice) {
  struct Case {
    json images;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {json::array({image("MAIN", 1600, "c"), image("MAIN", 75, "a"), image("MAIN", 500, "b")}), "a"},
      {json::array({image("MAIN", 50, "x"), image("MAIN", 500, "b")}), "b"},
      {json::array({image("PT01", 75, "x")}), std::nullopt},
      {json::array({image("MAIN", std::nullopt, "x")}), std::nullopt},
      {json::array({image("MAIN", 75, "first"), image("MAIN", 75, "second")}), "first"},
  };
  for (const auto& c : cases) {
    json item{{"asin", "B0X"}, {"images", json::array({{{"images", c.images}}})}};
    EXPECT_EQ(cat::pick_image(item), c.want) << c.images.dump();
  }
  // The first relation names only a child and must not disturb the parent and theme of the second.
  // The second summary must be ignored.
  json with_parent = json::parse(R"({"asin":"B0C","relationships":[{"relationships":[
      {"type":"VARIATION","childAsins":["B0D"]},
      {"type":"VARIATION","parentAsins":["B0P"],"variationTheme":{"theme":"SIZE"}}]}],
      "summaries":[{"itemName":"名前","brand":"ブランド","size":"L"},{"itemName":"other"}]})");
  auto it = cat::parse(with_parent);
  EXPECT_EQ(it.parent_asin.value_or(""), "B0P");
  EXPECT_EQ(it.variation_theme.value_or(""), "SIZE");
  EXPECT_EQ(it.item_name.value_or(""), "名前");
  EXPECT_EQ(it.size.value_or(""), "L");
  auto lone = cat::parse(json::parse(R"({"asin":"B0L"})"));
  EXPECT_FALSE(lone.parent_asin);
  EXPECT_FALSE(lone.variation_theme);
  EXPECT_FALSE(lone.item_name);
}

// Everything one catalog run needs: a temporary database, the fake server, a virtual clock and the
// collected log lines. The members last for the whole test, so several runs see the same rows, and
// the log keeps growing from run to run.
struct CatalogRun {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  fakes::FakeStock fake;
  platform::FakeClock clock;
  std::vector<std::string> log;
  void sold(const std::string& sku, const std::string& asin) {
    // The counter gives each order line its own order id, also across tests in the same process.
    static int k = 0;
    SQLite::Statement st(con,
                         "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, asin, biz_date, marketplace_id) "
                         "VALUES (?, '1', ?, ?, '2026-07-01', 'MP')");
    st.bind(1, "o" + std::to_string(++k));
    st.bind(2, sku);
    st.bind(3, asin);
    st.exec();
  }
  // Passes the virtual clock on, so pauses and the 30-day rule follow `clock` and no real time is
  // spent.
  cat::Result run(bool all = false) {
    return cat::ingest(con, fake.base(), [] { return core::HttpHeaders{{"x-amz-access-token", "t"}}; }, "A1VC38T7YXB528",
                       all, [&](const std::string& l) { log.push_back(l); }, &clock);
  }
};

TEST(Catalog, BatchesOfTwentyAndItemsTheCatalogAnswersWithout) {
  CatalogRun c;
  for (int i = 0; i < 45; ++i) {
    std::string asin = fmt::format("B0{:08d}", i);
    c.sold("S" + std::to_string(i), asin);
    // Number 7 is sold but unknown to the fake catalog, so it is the one ASIN left out of an
    // otherwise good answer.
    if (i != 7) c.fake.set_catalog_item(asin, {{"asin", asin}, {"summaries", json::array({{{"itemName", "n" + asin}}})}});
  }
  c.con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'P', 'P')");
  // S3 has an order line to take an ASIN from; NOLINES has none and must stay NULL without being
  // counted.
  c.con.exec("INSERT INTO sku (product_id, seller_sku) VALUES (1, 'S3'), (1, 'NOLINES')");
  auto start = c.clock.monotonic();
  auto r = c.run();
  EXPECT_EQ(r.asked, 45);
  EXPECT_EQ(r.found, 44);
  EXPECT_EQ(r.missing, 1);
  // Three batches have two gaps of 2 seconds; a pause after the last one would make it 6.
  EXPECT_EQ(c.clock.monotonic() - start, std::chrono::seconds(4));  // two pauses
  EXPECT_EQ(c.fake.catalog_queries().size(), 3u);
  EXPECT_NE(c.fake.catalog_queries()[0].find("includedData=relationships%2Csummaries%2Cimages"), std::string::npos);
  EXPECT_EQ(c.log[0], "  SKUのASINを1件補いました");
  EXPECT_EQ(c.log[2], "    20/45");
  EXPECT_EQ(c.log[4], "    45/45");
  EXPECT_EQ(rows(c.con, "SELECT seller_sku, asin FROM sku ORDER BY seller_sku"), "NOLINES|NULL;S3|B000000003");
  EXPECT_EQ(rows(c.con, "SELECT found, item_name FROM catalog_item WHERE asin = 'B000000007'"), "0|NULL");
  // Fetched today: nothing is asked again for 30 days, unless everything is asked.
  EXPECT_EQ(c.run().asked, 0);
  EXPECT_EQ(c.log.back(), "  取り直しが必要なASINはありません");
  EXPECT_EQ(c.run(true).asked, 45);
  // One day past the limit makes every row stale, including the one recorded as not found, so all
  // 45 are asked again.
  c.clock.advance(std::chrono::hours(24 * 31));
  EXPECT_EQ(c.run().asked, 45);
}

TEST(Catalog, AFailedBatchLeavesItsRowsAndIsAskedAgain) {
  CatalogRun c;
  c.sold("S1", "B0OLD");
  c.con.exec("INSERT INTO catalog_item (asin, item_name, found, fetched_at) VALUES ('B0OLD', 'old', 1, '2020-01-01T00:00:00+00:00')");
  c.fake.set_catalog_item("B0OLD", {{"asin", "B0OLD"}});
  // The first request gets 429 and its single retry 503, after which the batch is given up.
  c.fake.script_catalog({429, 503});
  auto r = c.run();
  EXPECT_EQ(r.found, 0);
  EXPECT_EQ(r.missing, 0);
  // No SKU was filled, so no line reports that: the log holds the announcement, the wait and then
  // this warning.
  EXPECT_EQ(c.log[2], "    [警告] 503: {\"errors\":[{\"code\":\"ServiceUnavailable\"}]}");
  // The failed batch counts as neither found nor missing, and the old row survives.
  EXPECT_EQ(rows(c.con, "SELECT item_name, found FROM catalog_item"), "old|1");
  // The scripted answers are used up, so this run succeeds. The answer has no summary, which is
  // why the old name gives way to NULL.
  EXPECT_EQ(c.run().found, 1);
  EXPECT_EQ(rows(c.con, "SELECT item_name, found FROM catalog_item"), "NULL|1");  // every column replaced
}

}  // namespace
