// Settlement reports written in CP932 as Amazon writes them: the fake seller's own (recent periods
// of its products, as a seller's month looks), the intake's fixture of three adjacent settlements
// that share their boundary days, with every transaction and amount type the settlement intake
// knows (orders, refunds, free-shipping promotions, coupons, Subscribe & Save, a Vine order, deal
// and coupon fees with UUIDs, reimbursements, other transactions and their corrections, reserve
// lines and one unknown line), and a generator of large settlements.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/timez.hpp"

namespace fakes {

class FakeReports;

struct FakeSettlement {
  std::string settlement_id;
  std::string data_start, data_end;  // UTC ISO instants of the settlement period
  std::string text;                  // the report as UTF-8
  std::string bytes;                 // the report as Amazon sends it (CP932)
};

// The intake's fixture, oldest first: 2026-05-01 to 05-15, 05-15 to 05-29, 05-29 to 06-12
// (boundaries at 10:00 UTC, so the 15th and the 29th have lines in two reports).
std::vector<FakeSettlement> fake_settlements();

// The fake seller's settlement periods: 14 days each from 10:00 UTC, the last closed four days
// before `now`, each paid two days after its close. Ids are digits: "1", the close day, "0".
struct SellerPeriod {
  std::string settlement_id;
  core::Instant start, end, deposit;
};
// The period that holds `t` (later periods than the last closed one included).
SellerPeriod seller_period(core::Instant now, core::Instant t);
// The three periods its settlement reports list, oldest first.
std::vector<SellerPeriod> seller_report_periods(core::Instant now);

// The one-off items of the three listed periods (`period` 0 the oldest), posted nine days into
// the period; its Finances transactions carry them too, under the same settlement.
struct SellerExtra {
  enum Kind { subscription, storage, lost, goodwill };
  int period;
  Kind kind;
  double amount;
};
inline constexpr SellerExtra SELLER_EXTRAS[] = {{0, SellerExtra::subscription, -4900},
                                                {1, SellerExtra::storage, -860},
                                                {2, SellerExtra::lost, 1280},
                                                {2, SellerExtra::goodwill, 500}};
inline constexpr std::size_t SELLER_LOST_PRODUCT = 3;  // the product of the `lost` reimbursement

// The settlements the fake seller lists, of `seller_report_periods`: every order line of its
// order reports that shipped in the period, as Amazon posts it (`seller_postings`), and the
// period's `SELLER_EXTRAS`, among them the one item no key of the ledger knows
// ("MiscAdjustment/GoodwillCredit", which its hand-made Finances transactions also carry).
std::vector<FakeSettlement> seller_settlements(core::Instant now);

// The settlement of the sample report folder, of its last closed period: six orders of its
// products at 8 % and 10 % with their fees, a point grant, a reimbursement and the one item no
// key of the ledger knows.
FakeSettlement sample_folder_settlement(core::Instant now);

// UTF-8 text as CP932 (Windows-31J) bytes; throws when a character has no CP932 form.
std::string to_cp932(std::string_view utf8);

// A settlement of about `lines` money lines (orders of a few SKUs with their fees and promotions)
// in CP932, for load tests.
std::string big_settlement(size_t lines, std::string_view settlement_id = "9000001");

// Lists the settlements in `reports` (report type SETTLEMENT) and answers their report ids,
// oldest first. With `no_url_last`, the newest one's document has no download address.
std::vector<std::string> add_settlements(FakeReports& reports, const std::vector<FakeSettlement>& files,
                                         bool no_url_last = false);

}  // namespace fakes
