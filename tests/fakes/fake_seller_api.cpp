#include "tests/fakes/fake_seller_api.hpp"

#include "tests/fakes/fake_ledger.hpp"
#include "tests/fakes/fake_promotions.hpp"
#include "tests/fakes/fake_settlements.hpp"
#include "tests/fakes/sample_orders.hpp"

namespace fakes {

FakeSellerApi::FakeSellerApi(const std::string& store, core::Instant now) {
  sp.set_store_name(store);
  sp.set_order_metrics(OrderMetrics{128'400, 37, 52});  // today's sales so far
  // Order reports for any requested period: about 30 lines a day, CP932, gzip, the pending lines
  // that have shipped by the request reading so.
  reports.on_type("GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL", [](const FakeCreate& c) {
    const auto from = c.data_start ? core::parse_iso(*c.data_start) : std::nullopt;
    const auto to = c.data_end ? core::parse_iso(*c.data_end) : std::nullopt;
    const auto end = to ? to->utc : core::now_utc();
    const auto start = from ? from->utc : end - std::chrono::days(28);
    return FakeReportSpec{.polls = 2, .document = to_cp932(order_report(start, end, SELLER_LINES_PER_DAY, SELLER_ORDER_SEED, core::now_utc())), .gzip = true};
  });
  for (const auto& s : seller_settlements(now))
    reports.add_report("GET_V2_SETTLEMENT_REPORT_DATA_FLAT_FILE_V2",
                       {.document = s.bytes, .data_start = s.data_start, .data_end = s.data_end, .created_time = s.data_end});
  // Deal and coupon performance reports (JSON).
  serve_promotions(reports);
  // FBA inventory, fee estimates, the catalog and the all-listings report of the own stock.
  stock.use_sample_data();
  reports.on_type("GET_MERCHANT_LISTINGS_ALL_DATA", [](const FakeCreate&) {
    return FakeReportSpec{.polls = 1, .document = to_cp932(FakeStock::sample_listings())};
  });
  on_ledger(reports, [](const std::string& day) {
    return FakeReportSpec{.polls = 1, .document = ledger_body(sample_ledger(day))};
  });
  finances.use_sample_data(now);
  lwa.add_client(SELLER_SP_CLIENT, SELLER_SP_SECRET, LWA_GLOBAL_HOST);
  lwa.add_refresh_token(SELLER_SP_REFRESH, SELLER_SP_CLIENT);
}

}  // namespace fakes
