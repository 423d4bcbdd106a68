/*
 * Builds two fixed JSON reports and registers them with the fake report service. Values and
 * spellings vary on purpose of coverage: states differ in letter case and spelling, and some
 * members are absent. Times are in UTC but sit on Japan days, so 15:00Z is the start of the next
 * day there. serve_promotions() hands each document to a factory that repeats it for each creation
 * of its report type.
 */
#include "tests/fakes/fake_promotions.hpp"

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_reports.hpp"

namespace fakes {

using json = nlohmann::json;

namespace {

// `revenue` is a double, so 39600 is written as 39600.0, while the coupons' `sales` are written as
// integers.
json product(const char* asin, const char* name, int views, int units, double revenue) {
  return {{"asin", asin},
          {"productName", name},
          {"productGlanceViews", views},
          {"productUnitsSold", units},
          {"productRevenue", revenue}};
}

}  // namespace

std::string promotion_report() {
  json deals = json::array();
  // A week-long best deal; its UUID is the one the settlements' participation fee carries.
  deals.push_back({{"promotionId", "10001"},
                   {"plmPromotionId", "7F3E2A10-0000-4000-8000-000000000001"},
                   {"type", "BEST_DEAL"},
                   {"status", "APPROVED"},
                   {"startDateTime", "2026-04-24T15:00:00Z"},
                   {"endDateTime", "2026-05-01T14:59:59Z"},
                   {"includedProducts",
                    {product("B0CTEA0001", "静岡県産 深蒸し煎茶 100g", 1200, 20, 39600),
                     product("B0CMUG0002", "美濃焼 マグカップ ペア", 640, 5, 16500.5)}}});
  // A lightning deal of a few hours, without UUID: its fee is found by its end day.
  deals.push_back({{"promotionId", "10002"},
                   {"type", "LIGHTNING_DEAL"},
                   {"status", "Approved"},
                   {"startDateTime", "2026-05-06T16:00:00Z"},
                   {"endDateTime", "2026-05-06T22:00:00Z"},
                   {"includedProducts", {product("B0CTWL0003", "今治タオル 3枚組", 300, 12, 29760)}}});
  // Spelled with one L here but with two in the cancelled coupon, and its UUID has lower-case
  // letters where the approved deal has capitals. It shares an ASIN with that deal but has no
  // views or sales.
  deals.push_back({{"promotionId", "10003"},
                   {"plmPromotionId", "7f3e2a10-0000-4000-8000-00000000000c"},
                   {"type", "BEST_DEAL"},
                   {"status", "CANCELED"},
                   {"startDateTime", "2026-05-10T15:00:00Z"},
                   {"endDateTime", "2026-05-12T14:59:59Z"},
                   {"includedProducts", {product("B0CTEA0001", "静岡県産 深蒸し煎茶 100g", 0, 0, 0)}}});
  // A lower-case state and no UUID. Its days, 21 and 22 May in Japan, lie inside the period of
  // coupon CPN-B2, which covers the same pen.
  deals.push_back({{"promotionId", "10004"},
                   {"type", "OUTLET_DEAL"},
                   {"status", "rejected"},
                   {"startDateTime", "2026-05-20T15:00:00Z"},
                   {"endDateTime", "2026-05-22T14:59:59Z"},
                   {"includedProducts", {product("B0CPEN0006", "万年筆 細字", 0, 0, 0)}}});
  return json{{"promotions", deals}}.dump();
}

std::string coupon_report() {
  json coupons = json::array();
  // Ends exactly at 00:00 on 3 May in Japan, where the other coupons end a second before midnight.
  // The end day is thus 3 May, not 2 May.
  coupons.push_back({{"couponId", "CPN-A1"},
                     {"name", "春の10%オフ"},
                     {"status", "EXPIRED"},
                     {"startDateTime", "2026-04-25T15:00:00Z"},
                     {"endDateTime", "2026-05-02T15:00:00Z"},
                     {"asins", {"B0CSOAP004", "B0CBAG0005"}},
                     {"clips", 410},
                     {"redemptions", 37},
                     {"sales", 84120}});
  // The doubled braces turn each entry of `asins` into an object with an `asin` member; the plain
  // strings of the other coupons stay texts.
  coupons.push_back({{"couponId", "CPN-B2"},
                     {"name", "万年筆 500円オフ"},
                     {"status", "ACTIVE"},
                     {"startDateTime", "2026-05-16T15:00:00Z"},
                     {"endDateTime", "2026-05-23T14:59:59Z"},
                     {"asins", {{{"asin", "B0CPEN0006"}}, {{"asin", "B0CRICE007"}}}},
                     {"clips", 95},
                     {"redemptions", 8},
                     {"sales", 70400}});
  // Has no `sales` member at all, which differs from a zero.
  coupons.push_back({{"couponId", "CPN-C3"},
                     {"name", "取り消したクーポン"},
                     {"status", "CANCELLED"},
                     {"startDateTime", "2026-05-30T15:00:00Z"},
                     {"endDateTime", "2026-06-06T14:59:59Z"},
                     {"asins", {"B0CSOX0008"}},
                     {"clips", 3},
                     {"redemptions", 0}});
  return json{{"coupons", coupons}}.dump();
}

void serve_promotions(FakeReports& reports, std::string promotions, std::string coupons) {
  // The factory owns its text and copies it into each spec, so repeated creations get the same
  // document and the caller's strings need not live on.
  reports.on_type("GET_PROMOTION_PERFORMANCE_REPORT", [body = std::move(promotions)](const FakeCreate&) {
    return FakeReportSpec{.polls = 1, .document = body};
  });
  reports.on_type("GET_COUPON_PERFORMANCE_REPORT", [body = std::move(coupons)](const FakeCreate&) {
    return FakeReportSpec{.polls = 1, .document = body};
  });
}

}  // namespace fakes
