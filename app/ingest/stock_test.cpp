// FBA inventory snapshots and fee estimates against the fake SP-API on 127.0.0.1, on a real
// profile database and a virtual clock.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/ingest/fees.hpp"
#include "app/ingest/inventory.hpp"
#include "app/platform/clock.hpp"
#include "tests/fakes/fake_stock.hpp"

namespace {

using store::testing::rows;
using nlohmann::json;
namespace inv = ingest::inventory;
namespace fees = ingest::fees;

// `tmp` is declared before `con` because members are built in order and destroyed in reverse: the
// path exists when the database opens, and the connection closes before the temporary database
// goes. In the text from `q`, columns are joined by "|" and rows by ";".
struct Db {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  std::string q(const std::string& sql) { return rows(con, sql); }
};

// A header provider that hands out a new token on every call, so tests can see it asked per request.
core::HeaderProvider counting_headers(std::shared_ptr<std::atomic<int>> n) {
  // The counter is raised before it is read, so the first token is "tok-1". The lambda holds its
  // own shared_ptr, which keeps the counter alive for as long as a copy of the provider exists.
  return [n] { return core::HttpHeaders{{"x-amz-access-token", "tok-" + std::to_string(++*n)}}; };
}

// An empty `sku` leaves the `sellerSku` key out altogether, which is how a test gets a summary
// without a SKU.
json summary(const std::string& sku, json details, const std::string& asin = "B000000001") {
  json s{{"asin", asin}, {"fnSku", "X00" + sku}, {"inventoryDetails", std::move(details)}};
  if (!sku.empty()) s["sellerSku"] = sku;
  return s;
}

// ------------------------------------------------------------------------------------------------
// Inventory

TEST(Inventory, RowsReadEveryQuantityForm) {
  // The two quantities the model gives as objects: unfulfillable, and researching (a total with a
  // breakdown by how long the research runs).
  struct Case {
    json unfulfillable;
    int64_t want;
    json researching;
    int64_t want_researching;
  };
  // The parts add up to 2 + 0 + 1 = 3, deliberately different from the total of 5 in the first
  // case, so the result tells which of the two was read.
  const json breakdown = json::array({{{"name", "researchingQuantityInShortTerm"}, {"quantity", 2}},
                                      {{"name", "researchingQuantityInMidTerm"}, {"quantity", 0}},
                                      {{"name", "researchingQuantityInLongTerm"}, {"quantity", 1}}});
  // A given total wins over its parts: 3 although a part says 9, and 5 although the breakdown
  // gives 3. Without a total the numeric parts are added and the text is passed over, so 2 and 1.7
  // end as 3. Plain numbers lose their fraction (4.9 gives 4), while a numeric string or null
  // counts as 0.
  const Case cases[] = {
      {json{{"totalUnfulfillableQuantity", 3}, {"customerDamagedQuantity", 9}}, 3,
       json{{"totalResearchingQuantity", 5}, {"researchingQuantityBreakdown", breakdown}}, 5},
      {json{{"customerDamagedQuantity", 2}, {"defectiveQuantity", 1.7}, {"note", "x"}}, 3,
       json{{"researchingQuantityBreakdown", breakdown}}, 3},
      {4, 4, 6, 6},
      {4.9, 4, json{{"totalResearchingQuantity", 0}, {"researchingQuantityBreakdown", json::array()}}, 0},
      {"7", 0, "7", 0},
      {json(), 0, json(), 0},
  };
  for (const auto& c : cases) {
    json det{{"fulfillableQuantity", 10.8},
             {"unfulfillableQuantity", c.unfulfillable},
             {"inboundWorkingQuantity", 1},
             {"inboundShippedQuantity", 2},
             {"inboundReceivingQuantity", 3},
             {"reservedQuantity", {{"pendingCustomerOrderQuantity", 4}, {"totalReservedQuantity", 6}}},
             {"researchingQuantity", c.researching}};
    // Besides the two varied fields, the fixed ones check that 10.8 is cut to 10 rather than
    // rounded to 11, and that the reserved total of 6 is taken as given although the one part
    // listed is 4.
    auto r = inv::to_rows(json::array({summary("S", det)}), "T");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].unsellable, c.want) << c.unfulfillable.dump();
    EXPECT_EQ(r[0].fulfillable, 10);
    EXPECT_EQ(r[0].reserved_customer, 4);
    EXPECT_EQ(r[0].reserved_total, 6);
    EXPECT_EQ(r[0].researching, c.want_researching) << c.researching.dump();
  }
  // A summary without SKU is dropped; a value no real answer holds refuses the whole page.
  EXPECT_TRUE(inv::to_rows(json::array({summary("", json::object())}), "T").empty());
  // 1e300 is valid JSON but far outside the range of a 64-bit integer, so it has to be refused
  // before any conversion.
  json huge = json::parse(R"([{"sellerSku":"S","inventoryDetails":{"fulfillableQuantity":1e300}}])");
  EXPECT_THROW(inv::to_rows(huge, "T"), core::UserError);
}

// With 121 summaries the fetch needs three requests, and each must carry a token of its own,
// because the provider is asked again for every page instead of once for the whole run.
TEST(Inventory, FetchStoresOneSnapshotAndAsksHeadersPerPage) {
  fakes::FakeStock fake;
  json list = json::array();
  for (int i = 0; i < 120; ++i) list.push_back(summary("S" + std::to_string(i), {{"fulfillableQuantity", i}}));
  list.push_back(summary("S5", {{"fulfillableQuantity", 555}}));  // a duplicate SKU: the later row wins
  fake.set_summaries(list);
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  Db db;
  auto n = std::make_shared<std::atomic<int>>(0);
  std::vector<std::string> log;
  // The slash added to the base address checks that joining it with the request path still reaches
  // the fake.
  auto r = inv::ingest(db.con, fake.base() + "/", counting_headers(n), "A1VC38T7YXB528",
                       [&](const std::string& l) { log.push_back(l); }, false, nullptr, &clock);
  // `stored` counts the 121 rows handed over, the duplicate included, while the table ends with
  // 120 because both S5 rows share one key.
  EXPECT_EQ(r.stored, 121);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(db.q("SELECT COUNT(*), COUNT(DISTINCT taken_at_utc) FROM inventory_snapshot"), "120|1");
  EXPECT_EQ(db.q("SELECT fulfillable FROM inventory_snapshot WHERE seller_sku = 'S5'"), "555");
  auto queries = fake.inventory_queries();
  ASSERT_EQ(queries.size(), 3u);
  // The granularity parameters ride on token pages too.
  EXPECT_NE(queries[2].find("granularityType=Marketplace"), std::string::npos);
  EXPECT_NE(queries[2].find("nextToken=page-3"), std::string::npos);
  EXPECT_EQ(fake.tokens_seen(), (std::vector<std::string>{"tok-1", "tok-2", "tok-3"}));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // the rest of the log line stays free.
  EXPECT_EQ(log.back().rfind("  FBA在庫 121SKU（", 0), 0u) << log.back();
  EXPECT_EQ(*inv::taken_at(db.con), r.taken_at.value());
}

// The first run stores five rows from five one-row pages. The second gets three good pages and
// fails on the fourth, so the old snapshot survives only if nothing is written before the last
// page has arrived.
TEST(Inventory, ErrorOnAPageLeavesThePreviousSnapshot) {
  fakes::FakeStock fake;
  json list = json::array();
  for (int i = 0; i < 5; ++i) list.push_back(summary("S" + std::to_string(i), {{"fulfillableQuantity", 1}}));
  fake.set_summaries(list);
  fake.set_page_size(1);
  platform::FakeClock clock;
  Db db;
  auto n = std::make_shared<std::atomic<int>>(0);
  auto first = inv::ingest(db.con, fake.base(), counting_headers(n), "MP", {}, false, nullptr, &clock);
  ASSERT_EQ(first.stored, 5);
  fake.fail_page(4, 403, "Access denied\r\n");
  // Moving the clock gives the second run a different time, so a partly written snapshot could not
  // pass for the first one in the check of `taken_at_utc`.
  clock.advance(std::chrono::hours(2));
  try {
    inv::ingest(db.con, fake.base(), counting_headers(n), "MP", {}, false, nullptr, &clock);
    FAIL() << "no error";
  } catch (const core::AppError& e) {
    // The carriage return and the line feed of the reply each become a space, which is why the
    // expected text ends with two.
    EXPECT_STREQ(e.what(), "在庫APIが 403 を返しました: Access denied  ");
  }
  EXPECT_EQ(db.q("SELECT COUNT(*), MIN(taken_at_utc) FROM inventory_snapshot"), "5|" + *first.taken_at);
}

TEST(Inventory, PageCapTruncatesAndATooManyRequestsIsAskedAgain) {
  fakes::FakeStock fake;
  fake.set_summaries(json::array({summary("S1", {{"fulfillableQuantity", 1}})}));
  fake.set_endless(true);
  fake.throttle_inventory(1);
  platform::FakeClock clock;
  auto start = clock.monotonic();
  inv::InventoryClient client(fake.base(), "MP", [] { return core::HttpHeaders{}; }, &clock);
  std::vector<std::string> log;
  bool truncated = false;
  int sleeps = 0;
  // The pauses between pages go to this counter and not to the clock, so the clock moves only for
  // the wait after the 429. A pause falls between two pages, hence one fewer than the pages.
  auto all = inv::fetch_all(client, "MP", [&](double) { ++sleeps; }, [&](const std::string& l) { log.push_back(l); },
                            &truncated);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(fake.inventory_queries().size(), static_cast<size_t>(inv::MAX_PAGES) + 1);  // one 429
  EXPECT_EQ(sleeps, inv::MAX_PAGES - 1);
  EXPECT_EQ(clock.monotonic() - start, std::chrono::seconds(20));  // the 429's wait
  EXPECT_EQ(log.back(), "  [注意] 在庫は 1200頁で打ち切りました（1件。まだ続きがあります）");
}

// Three runs share one clock. The first finds no stock, so its time has to be kept outside the
// empty table, or the second run could not tell how recent the last fetch was. Once the third run
// stores a row, the marker in `fetch_state` is gone.
TEST(Inventory, QuickRunsSkipWithinAnHourAndEmptyFetchesKeepAMarker) {
  fakes::FakeStock fake;  // no summaries: a seller without FBA stock
  platform::FakeClock clock;
  Db db;
  auto h = [] { return core::HttpHeaders{}; };
  auto r = inv::ingest(db.con, fake.base(), h, "MP", {}, true, nullptr, &clock);
  EXPECT_EQ(r.stored, 0);
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM inventory_snapshot"), "0");
  EXPECT_EQ(inv::taken_at(db.con).value_or(""), r.taken_at.value());
  // 59 minutes and 54 seconds is still under the limit, and the message cuts it to 59 rather than
  // rounding to 60. The six seconds added later make exactly 60 minutes, which is enough to fetch
  // again.
  clock.advance(std::chrono::milliseconds(59 * 60'000 + 54'000));  // 59.9 minutes
  auto skip = inv::ingest(db.con, fake.base(), h, "MP", {}, true, nullptr, &clock);
  EXPECT_TRUE(skip.skipped);
  EXPECT_EQ(skip.message, "前回の取得から 59分のため見送りました（60分に1回）");
  EXPECT_EQ(fake.inventory_queries().size(), 1u);
  clock.advance(std::chrono::seconds(6));  // 60 minutes
  fake.set_summaries(json::array({summary("S1", {{"inboundShippedQuantity", 2}})}));
  auto again = inv::ingest(db.con, fake.base(), h, "MP", {}, true, nullptr, &clock);
  EXPECT_FALSE(again.skipped);
  EXPECT_EQ(again.stored, 1);
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM fetch_state WHERE key = 'inventory'"), "0");
}

// The order of the calls matters, as each is judged against the time left by the one before. An
// older file (B) is ignored and answers 0, while one of the same time (C) replaces A. An empty
// file also answers 0, yet it clears the table and moves the time forward, so 0 alone does not
// mean that nothing changed.
TEST(Inventory, FileSnapshotsNeverMoveBackInTime) {
  Db db;
  auto rows_at = [](const std::string& at, const std::string& sku) {
    inv::Row r;
    r.seller_sku = sku;
    r.taken_at_utc = at;
    return std::vector<inv::Row>{r};
  };
  EXPECT_EQ(inv::store(db.con, rows_at("2026-05-02T00:00:00+00:00", "A"), "2026-05-02T00:00:00+00:00"), 1);
  EXPECT_EQ(inv::store(db.con, rows_at("2026-05-01T00:00:00+00:00", "B"), "2026-05-01T00:00:00+00:00"), 0);
  EXPECT_EQ(inv::store(db.con, rows_at("2026-05-02T00:00:00+00:00", "C"), "2026-05-02T00:00:00+00:00"), 1);
  EXPECT_EQ(db.q("SELECT seller_sku FROM inventory_snapshot"), "C");
  EXPECT_EQ(inv::store(db.con, {}, "2026-05-03T00:00:00+00:00"), 0);  // an empty newer file empties it
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM inventory_snapshot"), "0");
  EXPECT_EQ(inv::taken_at(db.con).value_or(""), "2026-05-03T00:00:00+00:00");
  EXPECT_NEAR(*inv::age_minutes(db.con, core::parse_iso("2026-05-03T01:30:00Z")->utc), 90.0, 1e-9);
}

// ------------------------------------------------------------------------------------------------
// Fee estimates

TEST(Fees, PriceKeyAndLateLimit) {
  // The key is the price of one piece as a whole number, with a half going up: 1999 / 2 = 999.5
  // becomes 1000, while 2997 / 3 is exactly 999.
  EXPECT_EQ(fees::price_key(1999, 2), 1000);
  EXPECT_EQ(fees::price_key(2997, 3), 999);
  // The limit is 30 days after the sale day, across month and year ends: 10 July gives 9 August,
  // and 15 December gives 14 January.
  EXPECT_EQ(fees::late_until("2026-07-10"), "2026-08-09");
  EXPECT_EQ(fees::late_until("2026-12-15"), "2027-01-14");
  Db db;
  // The SQL form of the price must agree with price_key on the same numbers, or sales and cached
  // fees would not meet. The line with quantity 0 shares the SKU S and must leave its answer at
  // 1000.
  db.con.exec(
      "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, marketplace_id, quantity, item_price) "
      "VALUES ('o1','1','S','2026-07-10','MP',2,1999), ('o2','1','S','2026-07-10','MP',0,0), "
      "('o3','1','T','2026-07-10','MP',3,2997)");
  EXPECT_EQ(rows(db.con, fmt::format("SELECT o.seller_sku, {} FROM order_line o GROUP BY o.seller_sku",
                                     fmt::format(fmt::runtime(fees::PRICE_SQL), "o"))),
            "S|1000;T|999");
}

TEST(Fees, ChoiceForASaleDay) {
  struct Case {
    std::vector<std::string> observed;  // observation days (any order)
    const char* sale;
    const char* want_day;  // "" = none
    bool late;
  };
  // An observation on or before the sale day wins even over a nearer later one: 1 July is nine
  // days away and 15 July only five. Failing that, the first later one serves and is marked late,
  // up to the limit of fees::late_until: 9 August still counts for a sale on 10 July, 10 August
  // does not.
  const Case cases[] = {
      {{"2026-07-01", "2026-07-15"}, "2026-07-10", "2026-07-01", false},
      {{"2026-07-15", "2026-07-25"}, "2026-07-10", "2026-07-15", true},
      {{"2026-08-15"}, "2026-07-10", "", false},
      {{"2026-07-10", "2026-07-11"}, "2026-07-10", "2026-07-10", false},
      {{"2026-08-09"}, "2026-07-10", "2026-08-09", true},
      {{"2026-08-10"}, "2026-07-10", "", false},
  };
  for (const auto& c : cases) {
    Db db;
    db.con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'P', 'P')");
    db.con.exec("INSERT INTO sku (product_id, seller_sku, asin) VALUES (1, 'S1', 'B0A'), (1, 'S2', 'B0A')");
    for (const auto& d : c.observed) {
      SQLite::Statement st(db.con,
                           "INSERT INTO fee_estimate_cache (asin, price, observed_on, referral_fee, fba_fee, status, fetched_at) "
                           "VALUES ('B0A', 1980, ?, 198, 400, 'ok', '')");
      st.bind(1, d);
      st.exec();
    }
    // This row lies just one day before the sale but holds no fees. It must be passed over,
    // otherwise it would hide the usable observations in the cases where they come later.
    db.con.exec("INSERT INTO fee_estimate_cache (asin, price, observed_on, status, fetched_at) "
                "VALUES ('B0A', 1980, '2026-07-09', 'no_listing', '')");
    auto table = fees::lookup(db.con, "2026-07-10");
    for (const char* sku : {"S1", "S2"}) {  // every SKU of the ASIN finds the observations
      auto hit = fees::fee_at(table, sku, 1980, c.sale);
      if (!*c.want_day) {
        EXPECT_FALSE(hit) << c.observed[0];
        continue;
      }
      ASSERT_TRUE(hit) << c.observed[0];
      EXPECT_EQ(hit->observed_on, c.want_day);
      EXPECT_EQ(hit->late, c.late);
      EXPECT_EQ(hit->referral.value_or(-1), 198);
    }
    // The price has to match exactly: one yen more than the cached 1980 finds nothing.
    EXPECT_FALSE(fees::fee_at(table, "S1", 1981, c.sale));
  }
}

// Holds the state that successive runs share: the cache in `db`, the token counter and the log all
// carry over, so a second run() shows what the first one left to ask.
struct FeesRun {
  Db db;
  fakes::FakeStock fake;
  platform::FakeClock clock;
  std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
  std::vector<std::string> log;

  // One sold line per (sku, asin, price) on `day`.
  void sold(const std::string& sku, const std::string& asin, int price, const std::string& day = "2026-07-10",
            const std::string& status = "Shipped") {
    // Static, so the order ids stay distinct across all calls; the item id is '1' on each line and
    // could not tell them apart.
    static int k = 0;
    SQLite::Statement st(db.con,
                         "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, asin, biz_date, "
                         "marketplace_id, quantity, item_price, order_status) VALUES (?, '1', ?, ?, ?, 'MP', 1, ?, ?)");
    st.bind(1, "o" + std::to_string(++k));
    st.bind(2, sku);
    st.bind(3, asin);
    st.bind(4, day);
    st.bind(5, price);
    st.bind(6, status);
    st.exec();
  }
  // The last argument fixes the current day at 2026-07-20, which makes the 45-day window and the
  // observation day independent of the real date.
  fees::Result run() {
    return fees::ingest(db.con, fake.base(), counting_headers(n), "A1VC38T7YXB528",
                        [&](const std::string& l) { log.push_back(l); }, 45, &clock, "2026-07-20");
  }
};

// Each line but the first is ruled out by one reason: cached, cancelled, too old or without a
// price. With 20 July as the current day, 45 days reach back to 5 June, so the sale of 1 May falls
// outside.
TEST(Fees, WantsSoldUncachedPairsPerSku) {
  FeesRun f;
  f.sold("S1", "B0A", 1000);
  f.sold("S2", "B0A", 1200);  // a second SKU of the ASIN at its own price
  f.sold("S3", "B0C", 500, "2026-07-10", "Cancelled");
  f.sold("S4", "B0D", 700, "2026-05-01");  // older than 45 days
  f.sold("S5", "B0E", 0);
  // A cached failure counts as an answer too, however old it is, so the pair of B0A and 1200 is
  // not wanted again.
  f.db.con.exec("INSERT INTO fee_estimate_cache (asin, price, observed_on, status, fetched_at) "
                "VALUES ('B0A', 1200, '2026-01-01', 'error', '')");
  auto w = fees::want(f.db.con, 45, 8000, "2026-07-20");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], (std::pair<std::string, int64_t>{"B0A", 1000}));
}

TEST(Fees, StoresEveryOutcomeAndMarksTheRecompute) {
  FeesRun f;
  f.sold("S1", "B0OK", 1000);
  f.sold("S2", "B0NONE", 1000);
  f.sold("S3", "B0ERR", 1000);
  f.sold("S4", "B0NOFBA", 1000);
  // In the stored rows below, the first value appears as the referral fee, the second as the FBA
  // fee and the last as the per-item fee.
  f.fake.set_fee("B0OK", {150, 400, 0, 10});
  f.fake.set_fee("B0ERR", {}, fakes::FakeStock::FeeOutcome::error);
  fakes::FakeStock::Fees nofba{150, 0, 0, 0};
  // With the FBA fee left out of the reply, the column must become NULL and not 0, so that an
  // unknown fee stays distinct from a free one.
  nofba.with_fba = false;
  f.fake.set_fee("B0NOFBA", nofba);
  f.fake.script_fees({429, 200});
  auto start = f.clock.monotonic();
  auto r = f.run();
  EXPECT_EQ(r.asked, 4);
  // `stored` counts the two pairs with usable fees and `failed` the other two, though all four get
  // a row in the cache.
  EXPECT_EQ(r.stored, 2);
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(r.calls, 2);  // the 429 and its repeat
  EXPECT_EQ(f.clock.monotonic() - start, std::chrono::milliseconds(22'200));
  EXPECT_EQ(f.db.q("SELECT asin, price, observed_on, referral_fee, per_item_fee, fba_fee, status, note "
                   "FROM fee_estimate_cache ORDER BY asin"),
            "B0ERR|1000|2026-07-20|NULL|0.0|NULL|error|;"  // no status given
            "B0NOFBA|1000|2026-07-20|150.0|0.0|NULL|ok|NULL;"
            "B0NONE|1000|2026-07-20|NULL|0.0|NULL|no_listing|ASIN B0NONE is not listed;"
            "B0OK|1000|2026-07-20|150.0|10.0|400.0|ok|NULL");
  // This is 30 days before the observation day: a sale on 20 June is the oldest one that a fee
  // seen on 20 July can still reach as a late observation.
  EXPECT_EQ(store::setting(f.db.con, "fee_recalc_from").value_or(""), "2026-06-20");
  EXPECT_EQ(f.fake.tokens_seen(), (std::vector<std::string>{"tok-1", "tok-2"}));
  auto body = f.fake.fee_bodies().back();
  // The four pairs travel in one request, numbered from n0 in the order of the array.
  EXPECT_EQ(body[0]["FeesEstimateRequest"]["Identifier"], "n0");
  EXPECT_EQ(body[3]["FeesEstimateRequest"]["PriceToEstimateFees"]["ListingPrice"]["Amount"], 1000);
  EXPECT_EQ(f.log.back(), "  2件を保存（問い合わせ 2回 / 取れなかった 2件）");
  // Every pair is cached now, failures included: nothing is asked again.
  EXPECT_EQ(f.run().asked, 0);
  EXPECT_EQ(f.log.back(), "  新しく聞く手数料はありません");
}

TEST(Fees, StatusesReadLowerCasedAndARefusedFeeFailsItsPairOnly) {
  using Outcome = fakes::FakeStock::FeeOutcome;
  struct Case {
    const char* asin;
    const char* status;
    Outcome outcome;
    double referral;
    const char* want;  // status, note
  };
  // Upper and lower case make no difference to a status. A client error is kept as `no_listing`
  // with the status as its note, a missing status as `error` with an empty note. An empty `want`
  // means that no row exists for the ASIN at all.
  const Case cases[] = {
      {"B0A1", "Success", Outcome::ok, 150, "ok|NULL"},
      {"B0A2", "SUCCESS", Outcome::ok, 150, "ok|NULL"},
      {"B0A3", "success", Outcome::ok, 150, "ok|NULL"},
      {"B0A4", "ClientError", Outcome::ok, 150, "no_listing|ClientError"},
      {"B0A5", "", Outcome::error, 150, "error|"},                                 // no status at all
      {"B0A6", "Success", Outcome::ok, 1e20, "error|数字として読めません: '1e+20'"},  // refused by the number check
      {"B0A7", "ServiceError", Outcome::ok, 150, ""},                               // Amazon's failure: not kept
  };
  FeesRun f;
  for (const auto& c : cases) {
    f.sold(c.asin, c.asin, 1000);
    fakes::FakeStock::Fees fee{c.referral, 300, 0, 0};
    fee.status = c.status;
    f.fake.set_fee(c.asin, fee, c.outcome);
  }
  // Together with the seven cases this makes 27 pairs, sent as 20 and 7, so the second call shows
  // that one refused fee does not stop the run.
  for (int i = 0; i < 20; ++i) {  // a second batch after the one with the refused fee
    const std::string asin = fmt::format("B1{:08d}", i);
    f.sold("T" + std::to_string(i), asin, 1000);
    f.fake.set_fee(asin, {100, 300, 0, 0});
  }
  const auto r = f.run();
  EXPECT_EQ(r.calls, 2);
  // Three of the cases plus the 20 plain pairs are stored. The four failures include the pair that
  // leaves no row.
  EXPECT_EQ(r.stored, 23);
  EXPECT_EQ(r.failed, 4);
  for (const auto& c : cases)
    EXPECT_EQ(f.db.q(fmt::format("SELECT status, note FROM fee_estimate_cache WHERE asin = '{}'", c.asin)), c.want)
        << c.asin << " " << c.status;
  // The next run asks again for the pair Amazon failed to answer, and for it alone.
  f.fake.set_fee("B0A7", {150, 300, 0, 0});
  const auto again = f.run();
  EXPECT_EQ(again.asked, 1);
  EXPECT_EQ(again.stored, 1);
  EXPECT_EQ(f.db.q("SELECT status FROM fee_estimate_cache WHERE asin = 'B0A7'"), "ok");
}

TEST(Fees, AFailedBatchIsAskedAgainNextRunAndBatchesHoldTwenty) {
  FeesRun f;
  for (int i = 0; i < 25; ++i) {
    std::string asin = fmt::format("B0{:08d}", i);
    f.sold("S" + std::to_string(i), asin, 1000);
    f.fake.set_fee(asin, {100, 300, 0, 0});
  }
  // Only the first call is scripted to fail, so the second batch and the later run get normal
  // answers. Unlike a 429, the 500 is not repeated within the run: two calls cover the two
  // batches.
  f.fake.script_fees({500});
  auto r = f.run();
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(r.failed, 20);
  EXPECT_EQ(r.stored, 5);
  auto bodies = f.fake.fee_bodies();
  EXPECT_EQ(bodies[0].size(), 20u);
  EXPECT_EQ(bodies[1].size(), 5u);
  EXPECT_EQ(f.log[1], "    [警告] 500: {}");
  // The failed batch left nothing in the cache, so its 20 pairs are wanted again, while the five
  // stored ones are not.
  auto again = f.run();
  EXPECT_EQ(again.asked, 20);
  EXPECT_EQ(again.stored, 20);
}

}  // namespace
