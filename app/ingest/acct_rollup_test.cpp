/*
 * Exercises the settlement roll-up at two levels: as a pure function over lines held in memory,
 * and through a temporary SQLite database. In the pure tests, settlement lines are written as
 * short text records, turned into views, rolled up, and each resulting row is rendered as one
 * string to compare with the expected text. The database tests store headers, lines and order
 * lines through fixture helpers, run the stored roll-up and read the acct_txn rows back. These
 * tests depend on call order, because refund units and rebuild decisions come from rows that
 * earlier roll-ups left in the same database. Two smaller tables check the parsing of posting
 * instants and the plausibility rule for shipping offsets.
 */
#include "app/ingest/acct_rollup.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/core/timez.hpp"

// The tables of cases name only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using ingest::AcctRow;
using ingest::Money;

// A line written as text, kept alive for the views of SettlementLine.
struct L {
  // The case tables fill this struct by position, so the order of the fields is part of every
  // table row: type, amount type, description, amount, order, SKU, quantity, promotion, item,
  // posting time. A field inserted in the middle would shift the values of the rows below.
  std::string tt, at, ad;
  double amount = 0;
  std::string order, sku;
  // Absent means the line carries no quantity, which differs from 0. Table rows write `{}` here
  // when they only need to reach the promotion, item or posting time behind it.
  std::optional<std::int64_t> qty;
  // Lines that name no item share "i1", so lines of one order and SKU fall into one row by
  // default. The case with two items of one SKU sets "i1" and "i2" to keep them apart.
  std::string promo, item = "i1";
  // 03:00 UTC is 12:00 in Japan on the same date, so lines that leave this default land on
  // 2026-06-08 whichever of the two zones is used.
  std::string posted = "2026/06/08 03:00:00 UTC";
};

// Owns the texts and the views into them, so it must outlive the roll-up call. The deque matters:
// push_back leaves existing elements where they are, while a growing vector would move them and
// leave earlier views dangling, short strings included. The views of a copy would still point into
// the object it was copied from.
struct Lines {
  std::deque<L> keep;
  std::vector<ingest::SettlementLine> views;
  explicit Lines(std::vector<L> ls) {
    for (auto& l : ls) {
      keep.push_back(std::move(l));
      // The views must be taken from the stored element and not from `l`, whose strings have just
      // been moved out.
      const L& k = keep.back();
      ingest::SettlementLine v;
      v.transaction_type = k.tt;
      v.amount_type = k.at;
      v.amount_description = k.ad;
      v.amount = k.amount;
      v.order_id = k.order;
      v.sku = k.sku;
      v.quantity = k.qty;
      v.promotion_id = k.promo;
      v.order_item_id = k.item;
      // posted_biz_date is left empty here, so the days expected for order, refund and fee rows
      // come from posted_date. The stored tests fill both columns.
      v.posted_date = k.posted;
      views.push_back(v);
    }
  }
};

// Runs parallel to the Money enum and is indexed with the same number; a column added or moved
// there must be added or moved here as well, or amounts print under the wrong name.
constexpr std::array<std::string_view, 14> SHORT{"principal", "tax", "ship", "shiptax", "gift", "gifttax",
                                                 "points", "promo", "promotax", "withheld", "fee", "fba",
                                                 "otherfee", "other"};

std::string num(double v) { return fmt::format("{}", v); }

// "注文 2026-06-08 o1/s1 q3 principal=3000 fee=-300 total=2700 offp=-180 offf=0"
std::string show(const AcctRow& r) {
  // A row without a day prints "-", which is how the case with the posting time "yesterday"
  // recognises its row.
  std::string s = r.txn_type + " " + (r.biz_date.empty() ? "-" : r.biz_date);
  // The slash appears as soon as either side is present, so "uuid-1/" is an order without a SKU
  // and "/s9" a SKU without an order.
  if (r.order_id || r.sku) s += " " + r.order_id.value_or("") + "/" + r.sku.value_or("");
  if (r.quantity) s += " q" + std::to_string(*r.quantity);
  if (r.description) s += " [" + *r.description + "]";
  // Zero columns are left out, yet an amount that strays into an unexpected column still fails the
  // comparison, because it adds a word to the text.
  for (size_t i = 0; i < 14; ++i)
    if (r.money[i] != 0) s += " " + std::string(SHORT[i]) + "=" + num(r.money[i]);
  // The total is printed even when it is 0, as in the free shipping case, where 180 and -180
  // cancel.
  s += " total=" + num(r.m_total);
  if (r.m_ship_off_promo != 0) s += " offp=" + num(r.m_ship_off_promo);
  if (r.m_ship_off_fee != 0) s += " offf=" + num(r.m_ship_off_fee);
  return s;
}

// Keeps the order of the rows, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> show_all(const ingest::AcctRows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(show(r));
  return out;
}

// Start and end date stay absent. The deposit day dates the payout row, and without a total no
// payout row is expected, which lets most cases list only the rows of their lines.
ingest::SettlementHeader header(std::optional<double> total = std::nullopt, std::string deposit = "2026-06-10") {
  ingest::SettlementHeader h;
  h.settlement_id = "S1";
  h.deposit_date = deposit;
  h.total_amount = total;
  return h;
}

// One table entry: the input lines, the rendered rows and the warnings expected from them, plus
// the two optional inputs, unit prices and the settlement total.
struct Case {
  const char* name;
  std::vector<L> lines;
  std::vector<std::string> rows;
  std::vector<std::string> warnings;  // substrings, in order
  ingest::PriceMap prices = {};
  // Absent and 0 both give no payout row; 12345 gives one with -12345 in the `other` column.
  std::optional<double> total = std::nullopt;
};

// Refund units are the refunded principal divided by the unit price. For -2000 at 1000 that is 2;
// at 800 it is 2.5, which goes to the even 2; without a price it is 1; and -100 at 1000 gives 0.1,
// which rounds to 0 and is raised to 1.
TEST(SettlementRollup, LineSetsGiveTheirRows) {
  const std::string P = "2026/06/08 03:00:00 UTC";
  // In the tax discount case, promotion FS discounts shipping alone, so its -300 and its tax -30
  // both count as offset. BOTH also discounts the principal, so only its shipping -100 counts and
  // its tax -10 does not: -300 - 30 - 100 = -430. The promo column still takes all three discounts
  // (-500) and promotax both taxes (-40), so the total is 500 - 500 - 40 = -40.
  const Case cases[] = {
      {"three Principal lines are one row of three units",
       {{"Order", "ItemPrice", "Principal", 1000, "o1", "s1", 1}, {"Order", "ItemPrice", "Tax", 100, "o1", "s1", 1},
        {"Order", "ItemPrice", "Principal", 1000, "o1", "s1", 1}, {"Order", "ItemPrice", "Tax", 100, "o1", "s1", 1},
        {"Order", "ItemPrice", "Principal", 1000, "o1", "s1", 1}, {"Order", "ItemPrice", "Tax", 100, "o1", "s1", 1},
        {"Order", "ItemFees", "Commission", -330, "o1", "s1"}},
       {"注文 2026-06-08 o1/s1 q3 principal=3000 tax=300 fee=-330 total=2970"}},
      {"order columns by amount type and description",
       {{"Order", "ItemPrice", "Shipping", 300, "o1", "s1"}, {"Order", "ItemPrice", "ShippingTax", 30, "o1", "s1"},
        {"Order", "ItemPrice", "GiftWrap", 200, "o1", "s1"}, {"Order", "ItemPrice", "GiftWrapTax", 20, "o1", "s1"},
        {"Order", "Points", "PointsGranted", -10, "o1", "s1"}, {"Order", "Promotion", "Principal", -50, "o1", "s1", {}, "P1"},
        {"Order", "ItemWithheldTax", "MarketplaceFacilitatorTax", -5, "o1", "s1"},
        {"Order", "ItemFees", "ShippingHB", -7, "o1", "s1"}, {"Order", "ItemFees", "FBAPerUnitFulfillmentFee", -290, "o1", "s1"},
        {"Order", "ItemPrice", "Surprise", 3, "o1", "s1"}, {"Order", "Mystery", "Thing", 4, "o1", "s1"}},
       {"注文 2026-06-08 o1/s1 q0 ship=300 shiptax=30 gift=200 gifttax=20 points=-10 promo=-50 withheld=-5 fee=-7 "
        "fba=-290 otherfee=7 total=195"},
       {"知らない項目 Order/ItemPrice/Surprise を「その他の手数料」に入れました（決済 S1）",
        "知らない項目 Order/Mystery/Thing を「その他の手数料」に入れました（決済 S1）"}},
      {"refund quantity from the order in the same settlement",
       {{"Order", "ItemPrice", "Principal", 2000, "o1", "s1", 2}, {"Refund", "ItemPrice", "Principal", -2000, "o1", "s1"},
        {"Refund", "ItemFees", "RefundCommission", 40, "o1", "s1"}},
       {"注文 2026-06-08 o1/s1 q2 principal=2000 total=2000", "返金 2026-06-08 o1/s1 q2 principal=-2000 fee=40 total=-1960"}},
      {"refund quantity from a given price, halves to even, else 1",
       {{"Refund", "ItemPrice", "Principal", -2000, "o1", "s1"}, {"Refund", "ItemPrice", "Principal", -2000, "o2", "s1"},
        {"Refund", "ItemPrice", "Principal", -2000, "o3", "s1"}, {"Refund", "ItemPrice", "Principal", -100, "o4", "s1"}},
       {"返金 2026-06-08 o1/s1 q2 principal=-2000 total=-2000", "返金 2026-06-08 o2/s1 q2 principal=-2000 total=-2000",
        "返金 2026-06-08 o3/s1 q1 principal=-2000 total=-2000", "返金 2026-06-08 o4/s1 q1 principal=-100 total=-100"},
       {},
       {{{"o1", "s1"}, 1000}, {{"o2", "s1"}, 800}, {{"o4", "s1"}, 1000}}},
      {"free shipping cancels the charge",
       {{"Order", "ItemPrice", "Shipping", 180, "o1", "s1"},
        {"Order", "Promotion", "Shipping", -180, "o1", "s1", {}, "FS1"}},
       {"注文 2026-06-08 o1/s1 q0 ship=180 promo=-180 total=0 offp=-180"}},
      {"free shipping without a charge is not an offset",
       {{"Order", "ItemPrice", "Principal", 1000, "o1", "s1", 1},
        {"Order", "Promotion", "Shipping", -180, "o1", "s1", {}, "FS1"}},
       {"注文 2026-06-08 o1/s1 q1 principal=1000 promo=-180 total=820"},
       {"配送料の相殺 -180円 が請求した配送料 0円 と合いません（注文 o1）。この行は相殺せずに出します（決済 S1）"}},
      {"a tax discount offsets shipping only when its promotion discounts shipping alone",
       {{"Order", "ItemPrice", "Shipping", 500, "o1", "s1"}, {"Order", "Promotion", "Shipping", -300, "o1", "s1", {}, "FS"},
        {"Order", "Promotion", "TaxDiscount", -30, "o1", "s1", {}, "FS"},
        {"Order", "Promotion", "Principal", -100, "o1", "s1", {}, "BOTH"},
        {"Order", "Promotion", "Shipping", -100, "o1", "s1", {}, "BOTH"},
        {"Order", "Promotion", "TaxDiscount", -10, "o1", "s1", {}, "BOTH"}},
       {"注文 2026-06-08 o1/s1 q0 ship=500 promo=-500 promotax=-40 total=-40 offp=-430"}},
      {"chargebacks are shipping offsets of the FBA fee",
       {{"Order", "ItemPrice", "Shipping", 400, "o1", "s1"}, {"Order", "ItemFees", "ShippingChargeback", -400, "o1", "s1"}},
       {"注文 2026-06-08 o1/s1 q0 ship=400 fba=-400 total=0 offf=-400"}},
      {"deal fee base and tax of one order and day are one row",
       {{"other-transaction", "Deal Participation Fee", "Base", -1000, "uuid-1"},
        {"other-transaction", "Deal Participation Fee", "Tax", -100, "uuid-1"},
        {"other-transaction", "Coupon Performance Based Fee", "Base", -60, "uuid-2"},
        {"other-transaction", "FBA Inventory Storage Fee", "Base", -77, "", "s9"}},
       {"Amazon手数料 2026-06-08 uuid-1/ [タイムセールを提供する際の手数料] fee=-1100 total=-1100",
        "Amazon手数料 2026-06-08 uuid-2/ [クーポンのパフォーマンスベースに基づく手数料] fee=-60 total=-60",
        "FBA手数料 2026-06-08 /s9 [FBA在庫保管手数料] fba=-77 total=-77"}},
      {"reimbursements, other transactions and corrections",
       {{"other-transaction", "FBA Inventory Reimbursement", "WAREHOUSE_LOST", 900, "", "s1"},
        {"other-transaction", "FBA Inventory Reimbursement", "REVERSAL_REIMBURSEMENT", 800, "o5", "s1"},
        {"other-transaction", "FBA Inventory Reimbursement", "FREE_REPLACEMENT", 700},
        {"other-transaction", "other-transaction", "Storage Fee", -50},
        {"other-transaction - Correction", "other-transaction", "Subscription Fee", 4900},
        {"other-transaction - Reversal", "other-transaction", "Disposal", 20},
        {"other-transaction", "other-transaction", "未知の調整", -3},
        {"", "Something", "", 1}},
       // One day and instant: sorted by type.
       {"FBA 在庫関連の手数料 2026-06-08 [FBA在庫保管手数料] other=-50 total=-50",
        "FBA 在庫関連の手数料 - 取り消し 2026-06-08 [FBA在庫の廃棄手数料] other=20 total=20",
        "other-transaction 2026-06-08 [other-transaction/未知の調整] other=-3 total=-3",
        "不明 2026-06-08 [Something] other=1 total=1",
        "注文外料金 - 訂正 2026-06-08 [月額登録料] other=4900 total=4900",
        "調整 2026-06-08 /s1 [FBA在庫の返金 - 紛失: フルフィルメントセンター] other=900 total=900",
        "調整 2026-06-08 o5/s1 [FBA在庫の返金 - 購入者による返品] other=800 total=800",
        "調整 2026-06-08 [FBA Inventory Reimbursement/FREE_REPLACEMENT] other=700 total=700"},
       {"知らない項目 other-transaction/FBA Inventory Reimbursement/FREE_REPLACEMENT は英語のまま「その他」に入れました（決済 S1）",
        "知らない項目 other-transaction/other-transaction/未知の調整 は英語のまま「その他」に入れました（決済 S1）",
        "知らない項目 /Something/ は英語のまま「その他」に入れました（決済 S1）"}},
      {"reserve lines give no row; a payout row carries minus the deposit",
       {{"other-transaction", "Previous Reserve Amount", "", 500}, {"other-transaction", "other-transaction", "Current Reserve Amount", -500}},
       {"振込み 2026-06-10 [入金（決済番号 S1）] other=-12345 total=-12345"},
       {},
       {},
       12345},
      {"two SKUs of one order keep their own rows and fees",
       {{"Order", "ItemPrice", "Principal", 1000, "o1", "s1", 1, "", "i1"},
        {"Order", "ItemFees", "Commission", -100, "o1", "s1", {}, "", "i1"},
        {"Order", "ItemPrice", "Principal", 500, "o1", "s2", 1, "", "i2"},
        {"Order", "ItemFees", "Commission", -50, "o1", "s2", {}, "", "i2"},
        {"other-transaction", "Vine Enrollment Fee", "Base", -200, "o1", "s1"},
        {"other-transaction", "Vine Enrollment Fee", "Base", -300, "o1", "s2"}},
       {"Amazon手数料 2026-06-08 o1/s1 [Amazon Vine登録手数料] fee=-200 total=-200",
        "Amazon手数料 2026-06-08 o1/s2 [Amazon Vine登録手数料] fee=-300 total=-300",
        "注文 2026-06-08 o1/s1 q1 principal=1000 fee=-100 total=900",
        "注文 2026-06-08 o1/s2 q1 principal=500 fee=-50 total=450"}},
      {"two items of one SKU in one order keep their own rows and fees",
       {{"Order", "ItemPrice", "Principal", 1000, "o1", "s1", 1, "", "i1"},
        {"Order", "ItemFees", "Commission", -100, "o1", "s1", {}, "", "i1"},
        {"Order", "ItemPrice", "Principal", 1200, "o1", "s1", 1, "", "i2"},
        {"Order", "ItemFees", "Commission", -120, "o1", "s1", {}, "", "i2"}},
       {"注文 2026-06-08 o1/s1 q1 principal=1000 fee=-100 total=900",
        "注文 2026-06-08 o1/s1 q1 principal=1200 fee=-120 total=1080"}},
      {"a total of 0 gives no payout row", {}, {}, {}, {}, 0},
      {"totals round to 2 decimals, ties to even; a line without a day is reported",
       {{"other-transaction", "other-transaction", "Storage Fee", 0.125, "", "", {}, "", "", "2026-06-01"},
        {"other-transaction", "other-transaction", "Disposal", 0.375, "", "", {}, "", "", "2026-06-02"},
        {"other-transaction", "other-transaction", "Disposal", 2, "", "", {}, "", "", "yesterday"}},
       {"FBA 在庫関連の手数料 - [FBA在庫の廃棄手数料] other=2 total=2",
        "FBA 在庫関連の手数料 2026-06-01 [FBA在庫保管手数料] other=0.125 total=0.12",
        "FBA 在庫関連の手数料 2026-06-02 [FBA在庫の廃棄手数料] other=0.375 total=0.38"},
       {"日付の無い行があります（決済 S1, other-transaction/other-transaction/Disposal）"}},
  };
  for (const auto& c : cases) {
    // Must be a named object: the views passed to the roll-up point into it.
    Lines lines(c.lines);
    auto h = header(c.total);
    // An empty price map is passed as a null pointer, so most cases also run the path on which the
    // caller has no prices to offer.
    auto r = ingest::rollup_settlement(h, lines.views, nullptr, c.prices.empty() ? nullptr : &c.prices);
    EXPECT_EQ(show_all(r.rows), c.rows) << c.name;
    // The whole vector is compared, so text, order and number of warnings must match exactly; a
    // case that lists none also proves that none arose.
    EXPECT_EQ(r.warnings, c.warnings) << c.name;
    // These fields do not appear in the rendered text, so they are checked separately on each row.
    for (const auto& row : r.rows) {
      EXPECT_EQ(row.src_ref, "S1");
      EXPECT_EQ(row.pay_sid, "S1");
      EXPECT_EQ(row.ship_split, 1);
      // Also holds for a row without a day: substr(0, 7) of an empty string is empty, so its month
      // must be empty too.
      EXPECT_EQ(row.ym, row.biz_date.substr(0, 7));
    }
  }
}

TEST(SettlementRollup, RowsKeepTheirPostingAndSortByDayInstantAndType) {
  // Given out of order on purpose. In Japan time the three are 10:00, 05:00 and 08:00, all on
  // 2026-06-09, although two were posted on the 8th in UTC. With the day equal, the instant
  // decides: o1, the fee, then o2.
  Lines lines({{"Order", "ItemPrice", "Principal", 500, "o2", "s1", 1, "", "i2", "2026/06/09 01:00:00 UTC"},
               {"Order", "ItemPrice", "Principal", 500, "o1", "s1", 1, "", "i1", "2026/06/08 20:00:00 UTC"},
               {"other-transaction", "Deal Participation Fee", "Base", -10, "u", "", {}, "", "", "2026/06/08 23:00:00 UTC"}});
  auto r = ingest::rollup_settlement(header(), lines.views);
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0].posted_at, "2026-06-09T05:00:00+09:00");
  EXPECT_EQ(r.rows[0].order_id, "o1");
  // Order rows keep the bare transaction type here, while other transactions append the amount
  // type after a slash.
  EXPECT_EQ(r.rows[0].raw_type, "Order");
  EXPECT_EQ(r.rows[1].posted_at, "2026-06-09T08:00:00+09:00");
  EXPECT_EQ(r.rows[1].raw_type, "other-transaction/Deal Participation Fee");
  EXPECT_EQ(r.rows[2].order_id, "o2");

  // The purchase day moves order and refund rows (not fees) into its month.
  ingest::DateMap alt{{{"o1", "s1"}, "2026-05-31"}};
  // The map names only o1/s1, so o2 stays on its posting day and only one row moves.
  auto moved = ingest::rollup_settlement(header(), lines.views, &alt);
  EXPECT_EQ(moved.rows[0].biz_date, "2026-05-31");
  EXPECT_EQ(moved.rows[0].ym, "2026-05");
  // Only the day and month move. The posting instant still tells when the line was posted, even
  // though it now lies in a later month than the row's day.
  EXPECT_EQ(moved.rows[0].posted_at, "2026-06-09T05:00:00+09:00");
  // The fee follows at 08:00 on its posting day, ahead of o2 at 10:00.
  EXPECT_EQ(moved.rows[1].biz_date, "2026-06-09");
}

TEST(SettlementRollup, PostingInstantsInEveryForm) {
  // Offsets are converted and not merely relabelled: 05:32:40-0100 is 06:32:40 UTC and so 15:32:40
  // in Japan. A bare date counts as midnight UTC, hence 09:00. The absent results cover empty
  // text, a day that does not exist, fractional seconds, a dotted date without a time, and hour
  // 24.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2026/05/30 05:32:40 UTC", "2026-05-30T14:32:40+09:00"},
      {"  2026/05/30 20:00:00 UTC ", "2026-05-31T05:00:00+09:00"},
      {"2026-05-30T05:32:40+09:00", "2026-05-30T05:32:40+09:00"},
      {"2026-05-30T05:32:40-0100", "2026-05-30T15:32:40+09:00"},
      {"2026-05-30T05:32:40Z", "2026-05-30T14:32:40+09:00"},
      {"2026-05-30 05:32:40 UTC", "2026-05-30T14:32:40+09:00"},
      {"30.05.2026 20:00:00 UTC", "2026-05-31T05:00:00+09:00"},
      {"2026/05/30 05:32:40", "2026-05-30T14:32:40+09:00"},
      {"2026/5/3 5:02:04", "2026-05-03T14:02:04+09:00"},
      {"2026-05-30", "2026-05-30T09:00:00+09:00"},
      {"", std::nullopt},
      {"2026/02/30 00:00:00 UTC", std::nullopt},
      {"2026-05-30T05:32:40.123Z", std::nullopt},
      {"30.05.2026", std::nullopt},
      {"2026/05/30 24:00:00 UTC", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ingest::posted_at_jst(in), want) << in;
}

TEST(SettlementRollup, ShippingOffsetCheck) {
  // The promotion and fee offsets are judged together against the charge: -100 and -80.4 make
  // -180.4 against 180 and stand. -180.5 still stands but -181 does not, so the tolerance lies
  // between half a yen and less than one yen. The sign must oppose the charge, which lets a refund
  // pair -180 with 180, while a trace such as 0.004 is accepted despite its equal sign.
  struct C {
    double ship, offp, offf;
    bool kept;
  } cases[] = {{180, -180, 0, true},   {180, -100, -80.4, true}, {180, -180.5, 0, true}, {180, -181, 0, false},
               {0, -180, 0, false},     {-180, -180, 0, false},   {180, 0.004, 0, true},  {-180, 180, 0, true}};
  for (const auto& c : cases) {
    AcctRow r;
    r.order_id = "o1";
    r[ingest::M_SHIPPING] = c.ship;
    r.m_ship_off_promo = c.offp;
    r.m_ship_off_fee = c.offf;
    auto w = ingest::settle_ship_offset(r);
    // An absent warning means that the offsets were kept.
    EXPECT_EQ(!w, c.kept) << c.ship << " " << c.offp;
    EXPECT_EQ(r.m_ship_off_promo, c.kept ? c.offp : 0);
  }
  // Amounts above 999 show the thousands separators in the warning, in the negative offset as well
  // as in the charge.
  AcctRow big;
  big.order_id = "o9";
  big[ingest::M_SHIPPING] = 1200;
  big.m_ship_off_promo = -12345;
  EXPECT_EQ(ingest::settle_ship_offset(big),
            "配送料の相殺 -12,345円 が請求した配送料 1,200円 と合いません（注文 o9）。この行は相殺せずに出します");
}

// ---- stored settlements --------------------------------------------------------------------------

class StoredRollup : public ::testing::Test {
 protected:
  // Declared before the connection on purpose: members are built in this order and destroyed in
  // reverse, so the path exists before the database is opened and the connection closes before the
  // temporary database object goes.
  store::testing::TempDb tmp;
  SQLite::Database con{store::open_db(tmp.path(), [](const std::string&) {})};
  std::vector<std::string> logged;
  // Collects log lines in `logged`, so a test can compare exactly what was reported. The lambda
  // holds `this` and is valid only as long as the fixture.
  core::LogFn log = [this](const std::string& l) { logged.push_back(l); };

  // Stores a header and its lines the way the stored roll-up reads them. `start` serves as start,
  // end and deposit date, so a payout row falls on that day. The lines use a plain INSERT, while
  // the header replaces one with the same id.
  void settlement(const std::string& sid, const std::string& start, std::optional<double> total,
                  const std::vector<L>& lines) {
    SQLite::Statement h(con,
                        "INSERT OR REPLACE INTO settlement_header (settlement_id, report_id, start_date, end_date, "
                        "deposit_date, total_amount, row_count, fetched_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'x')");
    h.bind(1, sid);
    h.bind(2, "r-" + sid);
    h.bind(3, start);
    h.bind(4, start);
    h.bind(5, start);
    // A parameter that is never bound is NULL in SQLite, so an absent total is stored as NULL and
    // not as 0.
    if (total) h.bind(6, *total);
    h.bind(7, static_cast<int>(lines.size()));
    h.exec();
    int seq = 1;
    for (const auto& l : lines) {
      SQLite::Statement q(con,
                          "INSERT INTO settlement_line (settlement_id, seq, transaction_type, order_id, order_item_id, "
                          "amount_type, amount_description, promotion_id, amount, sku, quantity, posted_date, "
                          "posted_biz_date) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      int i = 1;
      q.bind(i++, sid);
      // The increment comes first, so the first line is stored as number 2. The numbers rise with
      // the vector, which keeps the lines in the order the test wrote them.
      q.bind(i++, ++seq);
      // The list follows the column order of the statement, which differs from the field order of
      // the struct: order and item come before the amount type.
      for (const auto* s : {&l.tt, &l.order, &l.item, &l.at, &l.ad, &l.promo}) q.bind(i++, *s);
      q.bind(i++, l.amount);
      q.bind(i++, l.sku);
      if (l.qty) {
        q.bind(i++, static_cast<int64_t>(*l.qty));
      } else {
        // Binds NULL and still advances the index; skipping the call would put the posting time
        // into the quantity column.
        q.bind(i++);
      }
      q.bind(i++, l.posted);
      // The result is dereferenced without a check, so lines stored through this helper need a
      // posting time that gives a day.
      q.bind(i++, *core::to_biz_date(l.posted));
      q.exec();
    }
  }
  // `price` is the amount for the whole line, not for one unit: 4 units at 4000 make a unit price
  // of 1000. The item id is built from order and SKU, so each pair can be stored as its own item.
  void order_line(const std::string& order, const std::string& sku, const std::string& day, int qty, double price) {
    SQLite::Statement q(con,
                        "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, "
                        "item_price, marketplace_id) VALUES (?, ?, ?, ?, ?, ?, 'A1VC38T7YXB528')");
    q.bind(1, order);
    q.bind(2, order + "-" + sku);
    q.bind(3, sku);
    q.bind(4, day);
    q.bind(5, qty);
    q.bind(6, price);
    q.exec();
  }
  // Ordered by txn_id and not by day, so the text also shows the order in which the rows received
  // their ids. The id itself is not selected, which lets a rebuild with new ids compare equal.
  std::string api_rows(const std::string& sid) {
    return store::testing::rows(con, "SELECT ym, biz_date, txn_type, order_id, quantity, m_principal, m_total, "
                                    "ship_split FROM acct_txn WHERE source = 'api' AND src_ref = '" + sid +
                                        "' ORDER BY txn_id");
  }
};

TEST_F(StoredRollup, DateRuleMovesOrdersAndRebuildsAreStable) {
  // The purchase days lie in May and the postings in June, so the month of a row shows which rule
  // dated it. The line for o2 gives 4000 / 4 = 1000 a unit, and the refund of -2000 therefore 2
  // units.
  order_line("o1", "s1", "2026-05-31", 1, 1100);
  order_line("o2", "s1", "2026-05-20", 4, 4000);
  settlement("S1", "2026-06-01", 900,
             {{"Order", "ItemPrice", "Principal", 1000, "o1", "s1", 1},
              {"Refund", "ItemPrice", "Principal", -2000, "o2", "s1"},
              {"other-transaction", "Deal Participation Fee", "Base", -100, "u1"}});

  auto r = ingest::rollup_stored(con, "S1", log);
  // One order, one refund, one fee, and the payout that comes from the total of 900.
  EXPECT_EQ(r.rows, 4u);
  // Purchase days for order and refund rows; the refund's units from order_line's unit price.
  const std::string purchase =
      "2026-05|2026-05-20|返金|o2|2|-2000.0|-2000.0|1;2026-05|2026-05-31|注文|o1|1|1000.0|1000.0|1;"
      "2026-06|2026-06-01|振込み|NULL|NULL|0.0|-900.0|1;2026-06|2026-06-08|Amazon手数料|u1|NULL|0.0|-100.0|1";
  EXPECT_EQ(api_rows("S1"), purchase);
  // A second run must replace the rows; appending would double them in the text.
  ingest::rollup_stored(con, "S1", log);
  EXPECT_EQ(api_rows("S1"), purchase);

  store::set_setting(con, "acct_api_date", "posted");
  EXPECT_EQ(ingest::date_rule(con), "posted");
  // Order and refund rows return to their posting day, yet the refund keeps its 2 units: the unit
  // price does not depend on the date rule.
  ingest::rollup_stored(con, "S1", log);
  EXPECT_EQ(api_rows("S1"),
            "2026-06|2026-06-01|振込み|NULL|NULL|0.0|-900.0|1;2026-06|2026-06-08|Amazon手数料|u1|NULL|0.0|-100.0|1;"
            "2026-06|2026-06-08|注文|o1|1|1000.0|1000.0|1;2026-06|2026-06-08|返金|o2|2|-2000.0|-2000.0|1");
  // Only the exact lower-case words count; other text, empty text and a different case all fall
  // back to "purchase". The loop also leaves that rule in force for the failing rebuild below.
  for (const char* v : {"other", "", "PURCHASE"}) {
    store::set_setting(con, "acct_api_date", std::string(v));
    EXPECT_EQ(ingest::date_rule(con), "purchase") << v;
  }

  // A rebuild that fails part way, after its delete and its first row, leaves the rows as they were.
  const std::string before = api_rows("S1");
  // Under the purchase rule the refund of 05-20 is inserted before the order of 05-31, so the
  // trigger strikes at the second row, when the delete and one insert are already done.
  // RAISE(ABORT) undoes only the failing statement; the earlier rows come back only if the whole
  // transaction is rolled back.
  con.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.acct_txn WHEN NEW.txn_type = '注文' "
           "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(ingest::rollup_stored(con, "S1", log), SQLite::Exception);
  EXPECT_EQ(api_rows("S1"), before);
}

TEST_F(StoredRollup, StoredOrderRowsGiveRefundUnitsAndWarningsAreLoggedOnce) {
  settlement("S1", "2026-06-01", std::nullopt, {{"Order", "ItemPrice", "Principal", 1500, "o1", "s1", 3}});
  // The two Odd lines raise the same warning twice, so the single entry expected in the result and
  // in the log shows that repeats are dropped.
  settlement("S2", "2026-06-15", std::nullopt,
             {{"Refund", "ItemPrice", "Principal", -1000, "o1", "s1"},
              {"other-transaction", "Odd", "Thing", 1}, {"other-transaction", "Odd", "Thing", 2}});
  // S1 must come first: its stored order row gives 1500 / 3 = 500 a unit, from which the refund of
  // -1000 in S2 gets its 2 units. No order_line row exists that could supply a price instead.
  ingest::rollup_stored(con, "S1", log);
  auto r = ingest::rollup_stored(con, "S2", log);
  EXPECT_EQ(store::testing::rows(con, "SELECT quantity FROM acct_txn WHERE txn_type = '返金'"), "2");
  EXPECT_EQ(r.warnings.size(), 1u);
  // Comparing the whole log also shows that the roll-up of S1 wrote nothing.
  EXPECT_EQ(logged, std::vector<std::string>{"  [注意] 知らない項目 other-transaction/Odd/Thing は英語のまま「その他」に入れました（決済 S2）"});

  // A settlement without a header does not throw: the answer is no rows and one warning that names
  // it.
  auto none = ingest::rollup_stored(con, "S9", log);
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.warnings, std::vector<std::string>{"決済 S9 の要約がありません"});
}

// One order sold in two settlements and refunded in a third: the unit price sums the order's
// stored rows of both (1 800 yen over 3 units), not of one of them (1 200 or 300 yen a unit).
TEST_F(StoredRollup, RefundUnitsSumTheOrderRowsOfEverySettlement) {
  // At this price of 5000 the refund would be 0.24 units, raised to 1. The stored rows give 1800 /
  // 3 = 600 and so 2 units; S1 alone would give 1 and S2 alone 4, so 2 can only come from the sum.
  order_line("o1", "s1", "2026-05-30", 1, 5000);  // replaced by the stored rows
  settlement("S1", "2026-06-01", std::nullopt, {{"Order", "ItemPrice", "Principal", 1200, "o1", "s1", 1}});
  settlement("S2", "2026-06-15", std::nullopt,
             {{"Order", "ItemPrice", "Principal", 600, "o1", "s1", 2}, {"Order", "ItemPrice", "Principal", 700, "o2", "s1", 1}});
  settlement("S3", "2026-06-29", std::nullopt, {{"Refund", "ItemPrice", "Principal", -1200, "o1", "s1"}});
  // S3 goes last, because its refund reads the order rows that the first two runs stored.
  for (const char* sid : {"S1", "S2", "S3"}) ingest::rollup_stored(con, sid, log);
  EXPECT_EQ(store::testing::rows(con, "SELECT src_ref, quantity FROM acct_txn WHERE txn_type = '返金'"), "S3|2");
  // o9 is stored nowhere and must be missing from both maps instead of appearing with an empty
  // value. o2 has a stored row but is not asked for, so it must not appear either.
  const std::vector<std::string> ids{"o1", "o9"};
  EXPECT_EQ(ingest::order_units_db(con, ids), (ingest::PriceMap{{{"o1", "s1"}, 600.0}}));
  // The purchase day still comes from order_line, although the price from that same line was
  // replaced.
  EXPECT_EQ(ingest::order_dates(con, ids), (ingest::DateMap{{{"o1", "s1"}, "2026-05-30"}}));
}

TEST_F(StoredRollup, MissingRebuildsSettlementsWithoutCurrentRows) {
  // S2 is stored before S1, so the log order expected below is not simply the order of insertion.
  settlement("S2", "2026-06-15", 100, {{"Order", "ItemPrice", "Principal", 1000, "o2", "s1", 1}});
  settlement("S1", "2026-06-01", 100, {{"Order", "ItemPrice", "Principal", 1000, "o1", "s1", 1}});
  // Without lines, the total alone still gives a payout row. That makes 2 + 2 + 1 = 5 rows, and S3
  // counts as current afterwards.
  settlement("S3", "2026-06-29", 100, {});
  auto first = ingest::rollup_missing(con, log);
  EXPECT_EQ(first.settlements, 3u);
  EXPECT_EQ(first.rows, 5u);
  EXPECT_EQ(logged, (std::vector<std::string>{"  決済 S1: 取引 2行", "  決済 S2: 取引 2行", "  決済 S3: 取引 1行"}));

  // With current rows in place nothing is left to do, so repeated calls do no further roll-ups.
  EXPECT_EQ(ingest::rollup_missing(con, log).settlements, 0u);
  // A row from before the shipping split, or no row at all, brings the settlement back.
  con.exec("UPDATE acct_txn SET ship_split = 0 WHERE src_ref = 'S2' AND txn_type = '注文'");
  // This removes the only row of S3. In S2 just one of two rows was marked as old, which is enough
  // to rebuild the whole settlement.
  con.exec("DELETE FROM acct_txn WHERE src_ref = 'S3'");
  // Cleared so that the next comparison sees only the second run, in which S1 must not appear.
  logged.clear();
  auto again = ingest::rollup_missing(con, log);
  EXPECT_EQ(again.settlements, 2u);
  EXPECT_EQ(logged, (std::vector<std::string>{"  決済 S2: 取引 2行", "  決済 S3: 取引 1行"}));
  // With `all` set, current settlements are rebuilt too, and an empty log function is accepted.
  EXPECT_EQ(ingest::rollup_missing(con, {}, true).settlements, 3u);
  // Still 5 rows after rebuilding everything, and the row set to 0 above is back at 1, so the
  // rebuilds replaced rows and did not add to them.
  EXPECT_EQ(store::testing::rows(con, "SELECT COUNT(*), MIN(ship_split) FROM acct_txn"), "5|1");
}

}  // namespace
