// The fake seller's stock ledger and its FBA stock name the products alike: the ledger line
// without MSKU is stored under the SKU the fetched FBA snapshot gives its FNSKU, so a fetched day
// carries no line of unknown SKU.
#include "tests/fakes/fake_ledger.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/ingest/inventory.hpp"
#include "app/ingest/ledger.hpp"
#include "app/ingest/reports.hpp"
#include "app/platform/clock.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/fake_stock.hpp"
#include "tests/fakes/sample_products.hpp"

namespace {

TEST(FakeLedger, ItsLineWithoutMskuFindsItsSkuInTheFbaSnapshot) {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  platform::FakeClock clock{platform::SysTime(std::chrono::seconds(1'790'000'000))};
  platform::ScopedClock scoped{&clock};
  fakes::FakeServer sp;
  fakes::FakeStock stock(&sp);
  stock.use_sample_data();
  fakes::FakeReports reports(&sp);
  fakes::on_ledger(reports, [](const std::string& day) {
    return fakes::FakeReportSpec{.polls = 1, .document = fakes::ledger_body(fakes::sample_ledger(day))};
  });
  const core::HeaderProvider headers = [] { return core::HttpHeaders{{"x-amz-access-token", "t"}}; };
  const core::LogFn quiet = [](const std::string&) {};
  ASSERT_GT(ingest::inventory::ingest(con, sp.url(), headers, "A1VC38T7YXB528", quiet, false, nullptr, &clock).stored, 0);

  ingest::ReportClient client{sp.url(), "A1VC38T7YXB528", headers, quiet, &clock};
  const std::string day = "2026-08-31";
  const auto now = core::parse_iso("2026-10-01T00:00:00Z")->utc;
  ASSERT_EQ(ingest::ledger::fetch_day(con, client, day, quiet, now).status, "ok");

  SQLite::Statement note(con, "SELECT COALESCE(ledger_note, '') FROM stock_take WHERE take_day = ?");
  note.bind(1, day);
  ASSERT_TRUE(note.executeStep());
  EXPECT_EQ(note.getColumn(0).getString(), "");
  SQLite::Statement phantom(con, "SELECT COUNT(*) FROM stock_ledger WHERE seller_sku NOT IN (SELECT seller_sku FROM inventory_snapshot)");
  ASSERT_TRUE(phantom.executeStep());
  EXPECT_EQ(phantom.getColumn(0).getInt(), 0);

  // The line without MSKU adds its count to the first product's.
  std::int64_t listed = 0;
  for (const auto& l : fakes::sample_ledger(day)) {
    if (l.msku == fakes::SAMPLE_PRODUCTS[0].sku) listed += std::stoll(l.ending) + std::stoll(l.transit);
  }
  EXPECT_EQ(ingest::ledger::ledger_qty(con, day, fakes::SAMPLE_PRODUCTS[0].sku), listed + 1);
}

}  // namespace
