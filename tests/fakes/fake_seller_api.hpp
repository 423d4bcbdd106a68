// The fake seller's SP-API on one address, with its own Login with Amazon: order reports of any
// requested period, its settlements, deal and coupon reports, FBA stock, fee estimates, the
// catalog, the all-listings report, stock ledgers of any take day and the Finances transactions of
// its last four months, all made from its products. build/fake_seller serves it beside the relay,
// the advertising API and the notice feed; the end-to-end tests run the intake against it.
#pragma once

#include <string>

#include "app/core/timez.hpp"
#include "tests/fakes/fake_finances.hpp"
#include "tests/fakes/fake_lwa.hpp"
#include "tests/fakes/fake_reports.hpp"
#include "tests/fakes/fake_spapi.hpp"
#include "tests/fakes/fake_stock.hpp"

namespace fakes {

// The seller's own SP-API application (the direct mode) known to its Login with Amazon.
inline constexpr const char* SELLER_SP_CLIENT = "fake-sp-client";
inline constexpr const char* SELLER_SP_SECRET = "fake-sp-secret";
inline constexpr const char* SELLER_SP_REFRESH = "fake-sp-refresh";

class FakeSellerApi {
 public:
  // Data dated from `now` (Finances months, settlement periods).
  FakeSellerApi(const std::string& store, core::Instant now);

  FakeSpApi sp;
  FakeReports reports{&sp.server()};
  FakeStock stock{&sp.server()};
  FakeFinances finances{&sp.server()};
  FakeLwa lwa;
};

}  // namespace fakes
