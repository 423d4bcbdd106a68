/*
 * Builds settlement reports as tab-separated text and its CP932 bytes. Each source first makes a
 * list of money lines: fixed scenarios, postings of the fake seller, a folder sample or a bulk
 * file of any size. report_text then sums the lines into the summary row and writes them out, and
 * settlement_of adds the period's ISO dates and the encoded bytes. The seller's periods are 14
 * days long and counted from a close derived from `now`, so the same `now` gives the same periods
 * and ids. add_settlements hands finished files to a FakeReports.
 */
#include "tests/fakes/fake_settlements.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <optional>

#include "app/core/money.hpp"
#include "app/ingest/reports.hpp"
#include "tests/fakes/fake_reports.hpp"
#include "tests/fakes/sample_orders.hpp"
#include "tests/fakes/sample_products.hpp"


namespace fakes {

namespace {

// report_text fills cells by their index in this list, so moving or inserting a name means
// renumbering the cells there.
constexpr const char* COLUMNS[] = {
    "settlement-id", "settlement-start-date", "settlement-end-date", "deposit-date", "total-amount",
    "currency", "transaction-type", "order-id", "merchant-order-id", "adjustment-id", "shipment-id",
    "marketplace-name", "amount-type", "amount-description", "amount", "fulfillment-id", "posted-date",
    "posted-date-time", "order-item-code", "merchant-order-item-id", "merchant-adjustment-item-id", "sku",
    "quantity-purchased", "promotion-id"};

// One money line: transaction type, order id, amount type, description, amount, SKU, quantity,
// promotion id, order item, posting time (UTC, "YYYY/MM/DD HH:MM:SS").
struct Line {
  // Lines are brace-initialised by position, so the order of these fields matters. An empty `tt`
  // is filled in by item().
  std::string tt, order, at, ad;
  double amount;
  std::string sku = "", qty = "", promo = "", item = "", posted = "";
};

std::string amount_text(double v) {
  // Whole amounts get neither a fraction nor an exponent: 2000.0 reads "2000" and 12.5 reads
  // "12.5".
  if (v == std::floor(v)) return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);
}

// The report text: header, summary row, money lines; the deposit is the sum of the lines.
std::string report_text(const std::string& sid, const std::string& start, const std::string& end,
                        const std::string& deposit, const std::vector<Line>& lines) {
  std::string out;
  for (size_t i = 0; i < std::size(COLUMNS); ++i) out += (i ? "\t" : "") + std::string(COLUMNS[i]);
  out += "\r\n";
  double total = 0;
  // Summed before anything else is written, because the summary row with the total stands above
  // the money lines.
  for (const auto& l : lines) total += l.amount;
  std::vector<std::string> summary(std::size(COLUMNS));
  summary[0] = sid;
  // Dates and instants as Amazon documents the V2 file: "YYYY-MM-DD HH:MM:SS UTC".
  const auto dashed = [](std::string t) {
    // "2026/05/03 02:00:00" becomes "2026-05-03 02:00:00 UTC".
    std::replace(t.begin(), t.end(), '/', '-');
    return t + " UTC";
  };
  summary[1] = dashed(start);
  summary[2] = dashed(end);
  summary[3] = dashed(deposit);
  summary[4] = amount_text(total);
  summary[5] = "JPY";
  // As Amazon writes the V2 flat file: a row whose last cell (promotion-id) is empty ends without
  // its tab, 23 cells under the 24 names.
  auto emit = [&](const std::vector<std::string>& cells) {
    // Only the last cell is tested; empty cells before it keep their tabs, so the columns stay
    // aligned. The summary row sets cells 0 to 5 and therefore ends short as well, while a
    // promotion line has all 24 cells.
    const size_t n = cells.back().empty() ? cells.size() - 1 : cells.size();
    for (size_t i = 0; i < n; ++i) out += (i ? "\t" : "") + cells[i];
    out += "\r\n";
  };
  emit(summary);
  for (const auto& l : lines) {
    std::vector<std::string> c(std::size(COLUMNS));
    c[0] = sid;
    c[6] = l.tt;
    c[7] = l.order;
    c[11] = "Amazon.co.jp";
    c[12] = l.at;
    c[13] = l.ad;
    c[14] = amount_text(l.amount);
    c[15] = l.tt == "Order" || l.tt == "Refund" ? "AFN" : "";
    c[16] = l.posted.substr(0, 10);
    // Without the check an empty posting time would come out as a bare " UTC". The substr above
    // needs none, since it yields an empty string from an empty one.
    c[17] = l.posted.empty() ? "" : dashed(l.posted);
    c[18] = l.item;
    c[21] = l.sku;
    c[22] = l.qty;
    c[23] = l.promo;
    emit(c);
  }
  return out;
}

// The lines of an order item: Principal and Tax (10 % of the principal unless given), and whatever
// else is given.
void item(std::vector<Line>& out, const std::string& order, const std::string& sku, int qty, double principal,
          const std::string& posted, std::vector<Line> more = {}, std::optional<double> tax = std::nullopt) {
  // "503-0000001-0000001" gives "it-0001", the same item code that the hand-written refund lines
  // repeat to match their sale. An order id of fewer than four characters makes substr throw.
  const std::string it = "it-" + order.substr(order.size() - 4);
  // Of the two lines made here only Principal carries the quantity, so adding up the column
  // doesn't count an item's units twice.
  out.push_back({"Order", order, "ItemPrice", "Principal", principal, sku, std::to_string(qty), "", it, posted});
  // The default tax suits a 10 % product: 1500 gives 150. A product with another rate has to pass
  // its own tax.
  out.push_back({"Order", order, "ItemPrice", "Tax", tax ? *tax : std::round(principal / 10), sku, "", "", it, posted});
  for (auto& l : more) {
    // An extra line keeps its own transaction type if it has one, but its order, SKU, item code
    // and posting time are always overwritten with those of the item.
    if (l.tt.empty()) l.tt = "Order";
    l.order = order;
    l.sku = sku;
    l.item = it;
    l.posted = posted;
    out.push_back(std::move(l));
  }
}

// This builder and the next two leave the type and order blank, so their lines are meant to go
// through item(), which completes them.
Line promo(std::string ad, double amount, std::string id) { return {"", "", "Promotion", std::move(ad), amount, "", "", std::move(id)}; }
Line fee(std::string ad, double amount) { return {"", "", "ItemFees", std::move(ad), amount}; }
Line charge(std::string ad, double amount) { return {"", "", "ItemPrice", std::move(ad), amount}; }
// Makes a complete line to push directly, without quantity, promotion id or item code. The caller
// gives the type and posting time, as item() isn't involved.
Line other(std::string tt, std::string at, std::string ad, double amount, std::string posted, std::string order = "",
           std::string sku = "") {
  return {std::move(tt), std::move(order), std::move(at), std::move(ad), amount, std::move(sku), "", "", "", std::move(posted)};
}

const std::string PLM = "PLM-a1b2c3d4-1111-2222-3333-444455556666";
const std::string VINE = "vine.enrollment.1a2b3c4d-5e6f-7a8b-9c0d-112233445566";
// Deal and coupon ids are passed as `order` to other(), so they appear in the order-id column of
// the fee lines.
const std::string DEAL_1 = "7f3e2a10-0000-4000-8000-000000000001";
const std::string DEAL_2 = "7f3e2a10-0000-4000-8000-000000000002";
const std::string COUPON_1 = "c0c0a1a1-0000-4000-8000-000000000003";

// The lines add up to -8134, which becomes the total-amount of this settlement; changing any
// amount here moves it. Orders 0002 and 0003 are posted on 15 May shortly before the 10:00 close,
// and second_lines continues the same day after it.
std::vector<Line> first_lines() {
  std::vector<Line> l;
  item(l, "503-0000001-0000001", "SKU-RED", 2, 2000, "2026/05/03 02:00:00",
       {charge("Shipping", 350), charge("ShippingTax", 35), promo("Shipping", -350, "FreeShip-1"),
        promo("TaxDiscount", -35, "FreeShip-1"), fee("Commission", -220), fee("FBAPerUnitFulfillmentFee", -318),
        {"", "", "Points", "PointsGranted", -20}});
  item(l, "503-0000001-0000002", "SKU-BLUE", 1, 1500, "2026/05/15 08:00:00",
       {promo("Principal", -100, PLM), promo("TaxDiscount", -10, PLM), fee("Commission", -165)});
  item(l, "503-0000001-0000003", "SKU-RED", 1, 1000, "2026/05/15 09:00:00",
       {promo("Principal", -50, "Subscribe and Save Discount 5%"), fee("Commission", -110)});
  // The promotion takes back the whole price and tax, 3000 and 300, which leaves the commission of
  // -330 as the item's net.
  item(l, "503-0000001-0000004", "SKU-GREEN", 1, 3000, "2026/05/08 05:00:00",
       {promo("Principal", -3000, VINE), promo("TaxDiscount", -300, VINE), fee("Commission", -330)});
  item(l, "503-0000001-0000005", "SKU-RED", 1, 800, "2026/05/09 05:00:00",
       {promo("Principal", -30, "Top_off_3P-20260509"), fee("Commission", -88)});
  // Refunds an order that none of the three lists sells. The lines are pushed directly because
  // item() would add a positive Principal and Tax of type "Order". Signs run against a sale: price
  // and tax are negative, the returned commission positive.
  for (const auto& [ad, amount] : std::vector<std::pair<std::string, double>>{
           {"Principal", -1500}, {"Tax", -150}})
    l.push_back({"Refund", "503-0000000-0000099", "ItemPrice", ad, amount, "SKU-BLUE", "", "", "it-0099", "2026/05/10 01:00:00"});
  l.push_back({"Refund", "503-0000000-0000099", "ItemFees", "RefundCommission", 33, "SKU-BLUE", "", "", "it-0099", "2026/05/10 01:00:00"});
  l.push_back({"Refund", "503-0000000-0000099", "ItemFees", "Commission", 165, "SKU-BLUE", "", "", "it-0099", "2026/05/10 01:00:00"});
  l.push_back(other("other-transaction", "Deal Participation Fee", "Base", -5000, "2026/05/12 03:00:00", DEAL_1));
  l.push_back(other("other-transaction", "Deal Participation Fee", "Tax", -500, "2026/05/12 03:00:00", DEAL_1));
  l.push_back(other("other-transaction", "Coupon Performance Based Fee", "Base", -60, "2026/05/13 03:00:00", COUPON_1));
  l.push_back(other("other-transaction", "Coupon Performance Based Fee", "Tax", -6, "2026/05/13 03:00:00", COUPON_1));
  l.push_back(other("other-transaction", "FBA Inventory Reimbursement", "WAREHOUSE_DAMAGE", 1200, "2026/05/11 00:00:00", "", "SKU-RED"));
  l.push_back(other("other-transaction", "other-transaction", "Storage Fee", -800, "2026/05/07 00:00:00"));
  l.push_back(other("other-transaction", "other-transaction", "Subscription Fee", -4900, "2026/05/02 00:00:00"));
  // Held back half an hour before the close; second_lines returns the same 1000 as "Previous
  // Reserve Amount" an hour after it.
  l.push_back(other("other-transaction", "other-transaction", "Current Reserve Amount", -1000, "2026/05/15 09:30:00"));
  // ① exists in CP932 but not in standard Shift_JIS, so a reader using the narrower table fails on
  // this line.
  l.push_back(other("other-transaction", "other-transaction", "未知の調整～①", -5, "2026/05/14 00:00:00"));
  return l;
}

std::vector<Line> second_lines() {
  std::vector<Line> l;
  item(l, "503-0000002-0000011", "SKU-BLUE", 1, 1500, "2026/05/15 12:00:00",
       {promo("Principal", -200, PLM), fee("Commission", -165)});
  item(l, "503-0000002-0000012", "SKU-RED", 1, 1000, "2026/05/20 04:00:00",
       {promo("Shipping", -350, "FreeShip-2"), fee("Commission", -110)});
  // Takes back one of the two units that order 0001 sold in first_lines: half of its principal
  // (2000), tax (200) and commission (220). The sale and its refund thus lie in different
  // settlements.
  for (const auto& [at, ad, amount] : std::vector<std::tuple<std::string, std::string, double>>{
           {"ItemPrice", "Principal", -1000}, {"ItemPrice", "Tax", -100}, {"ItemFees", "RefundCommission", 22},
           {"ItemFees", "Commission", 110}})
    l.push_back({"Refund", "503-0000001-0000001", at, ad, amount, "SKU-RED", "", "", "it-0001", "2026/05/22 01:00:00"});
  item(l, "503-0000002-0000013", "SKU-GREEN", 1, 2000, "2026/05/29 08:00:00",
       {{"", "", "Points", "PointsGranted", -40}, promo("Principal", -100, "Spring-Sale-2026"), fee("Commission", -220)});
  l.push_back(other("other-transaction", "Deal Performance Based Fee", "Base", -1200, "2026/05/18 03:00:00", DEAL_2));
  l.push_back(other("other-transaction", "Vine Enrollment Fee", "Base", -20000, "2026/05/16 03:00:00"));
  l.push_back(other("other-transaction", "FBA Amazon-Partnered Carrier Shipment Fee", "Base", -700, "2026/05/19 03:00:00"));
  l.push_back(other("other-transaction", "FBA Removal Order: Return Fee", "Base", -300, "2026/05/21 03:00:00", "", "SKU-RED"));
  // Cancels the -4900 Subscription Fee of first_lines under a type with a suffix, so a correction
  // has to be matched across settlements.
  l.push_back(other("other-transaction - Correction", "other-transaction", "Subscription Fee", 4900, "2026/05/23 00:00:00"));
  l.push_back(other("other-transaction", "FBA Inventory Reimbursement", "WAREHOUSE_LOST", 900, "2026/05/24 00:00:00", "", "SKU-BLUE"));
  // Carries the order id and SKU of the refund in first_lines, unlike the other reimbursements,
  // which name just a SKU.
  l.push_back(other("other-transaction", "FBA Inventory Reimbursement", "REVERSAL_REIMBURSEMENT", 500, "2026/05/25 00:00:00", "503-0000000-0000099", "SKU-BLUE"));
  l.push_back(other("other-transaction", "other-transaction", "Previous Reserve Amount", 1000, "2026/05/15 11:00:00"));
  return l;
}

// Begins three hours after the 29 May 10:00 close, on the day of the last order in second_lines.
// The coupon charged here is the one that already had a performance fee in first_lines.
std::vector<Line> third_lines() {
  std::vector<Line> l;
  item(l, "503-0000003-0000021", "SKU-GREEN", 1, 2000, "2026/05/29 13:00:00",
       {{"", "", "Points", "PointsGranted", -60}, fee("Commission", -220)});
  // The chargeback of -400 cancels the 400 of shipping, so shipping adds nothing to the item's
  // net.
  item(l, "503-0000003-0000022", "SKU-BLUE", 1, 1500, "2026/06/02 06:00:00",
       {charge("Shipping", 400), fee("ShippingChargeback", -400), charge("ExportCharge", 10), fee("Commission", -165)});
  l.push_back(other("other-transaction", "Coupon Participation Fee", "Base", -10000, "2026/06/03 03:00:00", COUPON_1));
  l.push_back(other("other-transaction", "Coupon Participation Fee", "Tax", -1000, "2026/06/03 03:00:00", COUPON_1));
  l.push_back(other("other-transaction", "other-transaction", "Disposal", -120, "2026/06/04 00:00:00"));
  l.push_back(other("other-transaction - Reversal", "other-transaction", "RemovalComplete", 200, "2026/06/05 00:00:00"));
  l.push_back(other("other-transaction", "other-transaction", "StorageRenewalBilling", -1500, "2026/06/06 00:00:00"));
  l.push_back(other("other-transaction", "other-transaction", "Shipping label purchase", -430, "2026/06/07 00:00:00"));
  l.push_back(other("other-transaction", "other-transaction", "FBAInboundTransportationFee", -900, "2026/06/08 00:00:00"));
  return l;
}

// "YYYY/MM/DD HH:MM:SS" of a UTC instant, as the report writes its times.
std::string report_time(core::Instant t) {
  // Cut to whole seconds first, because %S may print fraction digits for a finer time.
  return fmt::format("{:%Y/%m/%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(t));
}

// The sample folder's settlement: orders of its products spread over the period (the tax of each
// at the product's rate, as Amazon rounds it), their commission and FBA fee, a point grant, and
// the period's other transactions.
std::vector<Line> folder_lines(core::Instant start) {
  constexpr int n = 2;
  std::vector<Line> l;
  for (int k = 0; k < 6; ++k) {
    // Steps through the products at indexes 2, 5, 8, 11, 14 and 17, wrapped around at the end of
    // the table.
    const SampleProduct& p = SAMPLE_PRODUCTS[static_cast<size_t>(k * 3 + n) % SAMPLE_PRODUCTS.size()];
    // Evaluated left to right: k = 0 and k = 3 give 2 units, the other orders 1.
    const int qty = 1 + (k + n) % 3 / 2;
    const double paid = static_cast<double>(p.price) * qty;
    // The price includes tax, so the tax is taken out of it: 1100 paid at 10 % holds 1100 * 10 /
    // 110 = 100, leaving a principal of 1000.
    const double tax = core::round_half_up(paid * p.tax_pct / (100 + p.tax_pct));
    const std::string order = fmt::format("250-{:07}-{:07}", 4100000 + n * 10 + k, 7300000 + n * 10 + k);
    std::vector<Line> more{fee("Commission", -std::round((paid - tax) * 0.1)), fee("FBAPerUnitFulfillmentFee", -318.0 * qty)};
    if (k == 2) more.push_back({"", "", "Points", "PointsGranted", -std::round(paid / 100)});
    // The orders fall 30 to 290 hours after the start, inside the 336 hours of a period. The tax
    // is passed on because the default of item() assumes 10 %.
    item(l, order, p.sku, qty, paid - tax, report_time(start + std::chrono::hours(30 + 52 * k)), std::move(more), tax);
  }
  const std::string posted = report_time(start + std::chrono::days(9));
  l.push_back(other("other-transaction", "FBA Inventory Reimbursement", "WAREHOUSE_LOST", 1280, posted, "",
                    SAMPLE_PRODUCTS[3].sku));
  // The one item no key of the ledger knows (the Finances transactions carry it too).
  l.push_back(other("other-transaction", "MiscAdjustment", "GoodwillCredit", 500, posted));
  return l;
}

// One listed settlement of the fake seller: its period's postings and one-off items.
std::vector<Line> seller_lines(int n, const SellerPeriod& period) {
  std::vector<Line> l;
  for (const SamplePosting& post : seller_postings(period.start, period.end)) {
    const SampleProduct& p = SAMPLE_PRODUCTS[post.line.product];
    std::vector<Line> more;
    // Promotion and FBA fee lines are left out when zero, while the commission line is always
    // written. Amounts are used with the sign the posting gives them.
    if (post.promo != 0) {
      more.push_back(promo("Principal", post.promo, post.line.promo));
      more.push_back(promo("TaxDiscount", post.promo_tax, post.line.promo));
    }
    more.push_back(fee("Commission", post.commission));
    if (post.fba_fee != 0) more.push_back(fee("FBAPerUnitFulfillmentFee", post.fba_fee));
    item(l, post.line.order_id, p.sku, static_cast<int>(post.line.qty), post.principal, report_time(post.posted),
         std::move(more), post.tax);
  }
  const std::string posted = report_time(period.start + std::chrono::days(9));
  for (const SellerExtra& x : SELLER_EXTRAS) {
    if (x.period != n) continue;
    // A kind without a case here adds no line, so its amount would be absent from the deposit as
    // well.
    switch (x.kind) {
      case SellerExtra::subscription:
        l.push_back(other("other-transaction", "other-transaction", "Subscription Fee", x.amount, posted));
        break;
      case SellerExtra::storage:
        l.push_back(other("other-transaction", "other-transaction", "Storage Fee", x.amount, posted));
        break;
      case SellerExtra::lost:
        l.push_back(other("other-transaction", "FBA Inventory Reimbursement", "WAREHOUSE_LOST", x.amount, posted, "",
                          SAMPLE_PRODUCTS[SELLER_LOST_PRODUCT].sku));
        break;
      case SellerExtra::goodwill:
        l.push_back(other("other-transaction", "MiscAdjustment", "GoodwillCredit", x.amount, posted));
        break;
    }
  }
  return l;
}

FakeSettlement settlement_of(const std::string& sid, const std::string& start, const std::string& end,
                             const std::string& deposit, const std::vector<Line>& lines) {
  auto iso = [](std::string t) {
    for (auto& c : t)
      if (c == '/') c = '-';
    // Relies on the fixed layout with the space at index 10: "2026/05/01 10:00:00" becomes
    // "2026-05-01T10:00:00+00:00".
    t[10] = 'T';
    return t + "+00:00";
  };
  FakeSettlement s;
  s.settlement_id = sid;
  s.data_start = iso(start);
  s.data_end = iso(end);
  s.text = report_text(sid, start, end, deposit, lines);
  s.bytes = to_cp932(s.text);
  return s;
}

}  // namespace

namespace {

// The close of the last closed period: four days before `now`, at 10:00 UTC.
core::Instant last_close(core::Instant now) {
  // Any time on 20 June gives 16 June 10:00, so periods shift only at UTC midnight. The deposit
  // two days after this close is always in the past.
  return std::chrono::floor<std::chrono::days>(now) - std::chrono::days(4) + std::chrono::hours(10);
}

}  // namespace

SellerPeriod seller_period(core::Instant now, core::Instant t) {
  namespace chr = std::chrono;
  const core::Instant last_end = last_close(now);
  using Periods = chr::duration<long long, std::ratio<14 * 86400>>;
  // Periods run [start, end): an instant on a close opens the next one.
  const long long k = chr::floor<Periods>(t - last_end).count();
  // With a close on 16 June 10:00, an instant on 15 June gives k = -1 and ends at that close; the
  // close itself gives k = 0 and ends on 30 June. Floor matters here: truncating toward zero would
  // put 15 June into the later period.
  const core::Instant end = last_end + Periods(k + 1);
  const chr::year_month_day d(chr::floor<chr::days>(end));
  // The id is built from the end date: a close on 16 June 2026 gives "1202606160". Ends lie 14
  // days apart, so ids don't repeat between periods.
  return {fmt::format("1{:04}{:02}{:02}0", int(d.year()), unsigned(d.month()), unsigned(d.day())), end - Periods(1),
          end, end + chr::days(2)};
}

std::vector<SellerPeriod> seller_report_periods(core::Instant now) {
  std::vector<SellerPeriod> out;
  // Oldest first. Going back one extra day lands inside the wanted period, since a close belongs
  // to the next one: for 16 June the probes are 18 May, 1 June and 15 June, with closes on 19 May,
  // 2 June and 16 June.
  for (int n = 2; n >= 0; --n) out.push_back(seller_period(now, last_close(now) - std::chrono::days(14 * n + 1)));
  return out;
}

std::vector<FakeSettlement> seller_settlements(core::Instant now) {
  std::vector<FakeSettlement> out;
  int n = 0;
  for (const SellerPeriod& p : seller_report_periods(now)) {
    out.push_back(settlement_of(p.settlement_id, report_time(p.start), report_time(p.end), report_time(p.deposit),
                                seller_lines(n++, p)));
  }
  return out;
}

// Has the id and dates of the newest entry in seller_settlements but other money lines, so the two
// are different contents under one settlement id.
FakeSettlement sample_folder_settlement(core::Instant now) {
  const SellerPeriod p = seller_report_periods(now).back();
  return settlement_of(p.settlement_id, report_time(p.start), report_time(p.end), report_time(p.deposit),
                       folder_lines(p.start));
}

std::string to_cp932(std::string_view utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: CP932 not available");
  // CP932 needs no more bytes per character than UTF-8, so this normally suffices; the loop can
  // still grow it.
  std::string out(utf8.size() + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* o = out.data();
  size_t o_left = out.size();
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &o, &o_left) == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        // iconv has already advanced past what it converted. Resizing may move the buffer, so the
        // write position is rebuilt from the bytes used and the conversion goes on from there.
        size_t used = out.size() - o_left;
        out.resize(out.size() * 2);
        o = out.data() + used;
        o_left = out.size() - used;
        continue;
      }
      // Reached for a character CP932 lacks and for malformed UTF-8; the descriptor is closed
      // first because nothing else frees it.
      iconv_close(cd);
      throw std::runtime_error("no CP932 form");
    }
  }
  iconv_close(cd);
  out.resize(out.size() - o_left);
  return out;
}

std::vector<FakeSettlement> fake_settlements() {
  struct P {
    const char *sid, *start, *end, *deposit;
    std::vector<Line> lines;
  };
  std::vector<P> ps;
  // The three periods join without a gap: each closes at the instant the next one starts, with the
  // deposit two days later.
  ps.push_back({"1000001", "2026/05/01 10:00:00", "2026/05/15 10:00:00", "2026/05/17 10:00:00", first_lines()});
  ps.push_back({"1000002", "2026/05/15 10:00:00", "2026/05/29 10:00:00", "2026/05/31 10:00:00", second_lines()});
  ps.push_back({"1000003", "2026/05/29 10:00:00", "2026/06/12 10:00:00", "2026/06/14 10:00:00", third_lines()});
  std::vector<FakeSettlement> out;
  for (auto& p : ps) out.push_back(settlement_of(p.sid, p.start, p.end, p.deposit, p.lines));
  return out;
}

std::string big_settlement(size_t lines, std::string_view settlement_id) {
  std::vector<Line> l;
  l.reserve(lines + 8);
  const std::string sid(settlement_id);
  // Whole items are added until the count is reached, so the result may exceed `lines` by up to 7:
  // an item has 4 to 8 lines, and n = 0 has all 8. Asking for 0 gives just the header and the
  // summary row.
  for (size_t n = 0; l.size() < lines; ++n) {
    // n = 1234 gives "503-0000001-0001234". Order ids are unique, while item codes, made from the
    // last four digits, repeat after 10000 orders.
    const std::string order = fmt::format("503-{:07}-{:07}", n / 1000, n);
    const std::string sku = fmt::format("SKU-{:04}", n % 400);
    const std::string posted = fmt::format("2026/05/{:02} {:02}:{:02}:00", 1 + n % 14, n % 24, n % 60);
    std::vector<Line> more{fee("Commission", -110), fee("FBAPerUnitFulfillmentFee", -318)};
    if (n % 4 == 0) more.push_back(promo("Principal", -50, PLM));
    if (n % 9 == 0) more.push_back({"", "", "Points", "PointsGranted", -10});
    if (n % 7 == 0) {
      more.push_back(charge("Shipping", 350));
      more.push_back(promo("Shipping", -350, "FreeShip-1"));
    }
    item(l, order, sku, 1, 1000 + static_cast<double>(n % 50) * 10, posted, std::move(more));
  }
  return to_cp932(report_text(sid, "2026/05/01 10:00:00", "2026/05/15 10:00:00", "2026/05/17 10:00:00", l));
}

std::vector<std::string> add_settlements(FakeReports& reports, const std::vector<FakeSettlement>& files,
                                         bool no_url_last) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < files.size(); ++i) {
    FakeReportSpec spec;
    spec.document = files[i].bytes;
    spec.data_start = files[i].data_start;
    spec.data_end = files[i].data_end;
    // Only the final file loses its download url, and only on request. The returned ids follow the
    // order of `files`, so the last id is the one affected.
    spec.no_url = no_url_last && i + 1 == files.size();
    ids.push_back(reports.add_report(std::string(ingest::SETTLEMENT), std::move(spec)));
  }
  return ids;
}

}  // namespace fakes
