// Deal and coupon performance reports of a fake seller, as JSON documents: approved deals with
// and without a promotion UUID, a cancelled and a rejected deal, coupons whose ASINs are texts or
// objects, and a cancelled coupon. The UUID of the approved best deal and the end days of the
// other events line up with the deal and coupon fees of the fake settlements.
#pragma once

#include <string>

namespace fakes {

class FakeReports;

// The promotion performance report ({"promotions": [...]}).
std::string promotion_report();
// The coupon performance report ({"coupons": [...]}).
std::string coupon_report();

// Every creation of either report type is answered with the given document (after one
// "IN_PROGRESS" status check).
void serve_promotions(FakeReports& reports, std::string promotions = promotion_report(),
                      std::string coupons = coupon_report());

}  // namespace fakes
