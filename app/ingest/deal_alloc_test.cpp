// The deal and coupon fee allocation as pure cases: fee kinds from texts, the UUID index, the date
// candidates with the lag order, equal and weighted splits, spreading over days and ASIN shares.
#include "app/ingest/deal_alloc.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

using ingest::Assign;
using ingest::Fee;
using ingest::Window;

// The defaults describe a window without UUID and revenue, so it can only be matched by date and
// its weight comes from its ASINs.
Window win(std::string wid, std::string kind, std::string start, std::string end,
           std::map<std::string, double> prods, std::optional<std::string> plm = std::nullopt, double revenue = 0) {
  Window w;
  w.wid = std::move(wid);
  w.kind = std::move(kind);
  w.start = std::move(start);
  w.end = std::move(end);
  w.prods = std::move(prods);
  w.plm = std::move(plm);
  w.revenue = revenue;
  return w;
}

// Sets known to true, which lets plan fall back to the posting day when no window carries the uid.
Fee fee(std::string uid, std::string part, double amount, std::string posted, std::string kind = "deal") {
  return Fee{std::move(uid), std::move(kind), std::move(part), amount, std::move(posted), true};
}

// The descriptions cover each stage of kind_of_desc: listed Japanese texts, fee type names with
// blanks around them, and the word search. The refused ones show that redemption overrules the fee
// word and that a deal word or a fee word alone is not enough. kind_of_type knows the English
// names only.
TEST(DealAlloc, FeeKindsFromTypesAndDescriptions) {
  using K = std::optional<ingest::Kind>;
  const std::pair<const char*, K> descs[] = {
      {"タイムセールを提供する際の手数料", ingest::Kind{"deal", "part"}},
      {"クーポンのパフォーマンスベースに基づく手数料", ingest::Kind{"coupon", "perf"}},
      {" Deal Performance Based Fee ", ingest::Kind{"deal", "perf"}},
      {"Coupon Participation Fee", ingest::Kind{"coupon", "part"}},
      {"新しいタイムセールの手数料", ingest::Kind{"deal", "part"}},
      {"Lightning deal performance fee", ingest::Kind{"deal", "perf"}},
      {"クーポン償還手数料", std::nullopt},
      {"Coupon redemption fee", std::nullopt},
      {"タイムセール", std::nullopt},
      {"FBA在庫保管手数料", std::nullopt},
  };
  for (const auto& [d, want] : descs) EXPECT_EQ(ingest::kind_of_desc(d), want) << d;
  EXPECT_EQ(ingest::kind_of_type("Deal Participation Fee"), (K{ingest::Kind{"deal", "part"}}));
  EXPECT_FALSE(ingest::kind_of_type("タイムセールを提供する際の手数料"));
  EXPECT_TRUE(ingest::is_uuid("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"));
  EXPECT_FALSE(ingest::is_uuid("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5"));
  EXPECT_EQ(ingest::days_between("2026-07-03", "2026-07-01").size(), 0u);
  EXPECT_EQ(ingest::days_between("2026-01-01", "2027-02-06").size(), 0u);  // 401 days apart
  EXPECT_EQ(ingest::days_between("2026-01-01", "2027-02-05").size(), 401u);  // exactly 400 apart
  EXPECT_EQ(ingest::shift("2026-03-01", -1), "2026-02-28");
}

// For u1 the latest window, deal:c, loses because it has no ASIN, and deal:b then beats deal:a by
// its later last day.
TEST(DealAlloc, UuidIndexPrefersUsableThenLatestThenGreatestId) {
  std::vector<Window> ws{
      win("deal:a", "deal", "2026-07-01", "2026-07-03", {{"B1", 1}}, "u1"),
      win("deal:b", "deal", "2026-07-01", "2026-07-05", {{"B1", 1}}, "u1"),
      win("deal:c", "deal", "2026-07-01", "2026-07-09", {}, "u1"),  // no ASINs: unusable
      win("deal:d", "deal", "2025-01-01", "2026-07-01", {{"B1", 1}}, "u2"),  // over 400 days
  };
  // The u2 fee is posted exactly 11 days after deal:d ends, so a date match would look plausible;
  // the UUID must still decide.
  std::vector<Fee> fs{fee("u1", "part", 100, "2026-07-16"), fee("u2", "part", 50, "2026-07-12")};
  auto plan = ingest::plan(fs, ws);
  EXPECT_EQ(plan.at({"u1", "part"}).method, "exact");
  EXPECT_EQ(plan.at({"u1", "part"}).shares[0].first->wid, "deal:b");
  // A UUID naming an unusable window is unknown and never falls back to dates.
  EXPECT_EQ(plan.at({"u2", "part"}).method, "unknown");
  // The unknown fee has to show up whole on its posting day and not disappear.
  auto d = ingest::daily(fs, plan);
  EXPECT_DOUBLE_EQ((d.at({"2026-07-12", std::string(ingest::UNKNOWN_KEY), "deal"}).first), 50);
  EXPECT_EQ((d.at({"2026-07-12", std::string(ingest::UNKNOWN_KEY), "deal"}).second), ingest::BIT_UNKNOWN);
}

// Three fees compete for three deal windows, so the result depends on the normal lag being served
// first and on claims being respected afterwards.
TEST(DealAlloc, DateCandidatesByLagAndClaims) {
  // Posted D = 2026-07-20: no window ending on D-11 (07-09); one on D-12 (07-08) and one on D-10 (07-10).
  std::vector<Window> ws{
      win("deal:x", "deal", "2026-07-07", "2026-07-08", {{"B1", 1}}),
      win("deal:y", "deal", "2026-07-09", "2026-07-10", {{"B2", 1}}),
      win("deal:z", "deal", "2026-07-01", "2026-07-11", {{"B3", 1}}),      // D+1 - 11 for a fee on 07-22
      win("coupon:q", "coupon", "2026-07-01", "2026-07-08", {{"B4", 1}}),  // another kind
  };
  std::vector<Fee> fs{fee("f1", "part", 120, "2026-07-20"), fee("f2", "part", 10, "2026-07-22"),
                      fee("f3", "part", 7, "2026-07-23")};
  auto plan = ingest::plan(fs, ws);
  const Assign& a1 = plan.at({"f1", "part"});
  EXPECT_EQ(a1.method, "date");
  // Lag 12 is tried before lag 10, so f1 takes deal:x although deal:y is just as near.
  EXPECT_EQ(a1.lag.value_or(0), 12);
  // The coupon window ends on the same day as deal:x, and a single share shows that kinds are
  // never mixed.
  ASSERT_EQ(a1.shares.size(), 1u);
  EXPECT_EQ(a1.shares[0].first->wid, "deal:x");
  EXPECT_EQ(plan.at({"f2", "part"}).shares[0].first->wid, "deal:z");  // lag 11 first pass
  // 07-23: lag 11 -> 07-12 none; 12 -> 07-11 claimed; 10 -> 07-13 none; 13 -> 07-10 free (y).
  EXPECT_EQ(plan.at({"f3", "part"}).shares[0].first->wid, "deal:y");
  EXPECT_EQ(plan.at({"f3", "part"}).lag.value_or(0), 13);
}

// Follows amounts through all steps, with two windows that share one last day and therefore split
// every fee posted on 07-13.
TEST(DealAlloc, SplitsAndSpreading) {
  std::vector<Window> ws{
      win("deal:a", "deal", "2026-07-01", "2026-07-02", {{"B1", 300}, {"B2", 100}}, std::nullopt, 300),
      win("deal:b", "deal", "2026-07-02", "2026-07-02", {{"B3", 0}, {"B4", 0}}, std::nullopt, 100),
  };
  // Both end on 07-02; fees posted 07-13 (lag 11) share: participation equally, performance by weight.
  std::vector<Fee> fs{fee("p", "part", 100, "2026-07-13"), fee("q", "perf", 400, "2026-07-13"),
                      fee("z", "part", 0, "2026-07-13")};
  auto plan = ingest::plan(fs, ws);
  EXPECT_DOUBLE_EQ(plan.at({"p", "part"}).shares[0].second, 0.5);
  // Window a weighs 300, its own revenue, and not the 400 its ASINs add up to, so the share is 300
  // / 400; the ASIN sum would have given 0.8.
  EXPECT_DOUBLE_EQ(plan.at({"q", "perf"}).shares[0].second, 0.75);
  auto d = ingest::daily(fs, plan);
  // Window a gets 50 + 300 over two days, 3:1 between B1 and B2.
  EXPECT_DOUBLE_EQ((d.at({"2026-07-01", "B1", "deal"}).first), 350.0 / 2 * 0.75);
  EXPECT_DOUBLE_EQ((d.at({"2026-07-02", "B2", "deal"}).first), 350.0 / 2 * 0.25);
  // Window b gets 50 + 100 on one day, equal shares since its ASIN revenues are 0.
  EXPECT_DOUBLE_EQ((d.at({"2026-07-02", "B3", "deal"}).first), 75);
  // Participation and performance were both matched by date, so combining their bits leaves just
  // the one.
  EXPECT_EQ((d.at({"2026-07-02", "B3", "deal"}).second), ingest::BIT_DATE);
  double total = 0;
  for (const auto& [k, v] : d) total += v.first;
  EXPECT_NEAR(total, 500, 1e-9);  // the zero fee claims but adds nothing
  // The range cuts days away after the daily amounts are worked out, so the first day of window a
  // is simply missing here.
  auto one_day = ingest::spread(ingest::pieces(fs, plan), "2026-07-02", "2026-07-02");
  EXPECT_FALSE(one_day.count({"2026-07-01", "B1", "deal"}));
  // Ignores days: B1 gets 400 * 0.75 * 0.75 = 225, and B4 gets half of window b's 100, which is
  // 50.
  auto split = ingest::asin_split(400, plan.at({"q", "perf"}));
  EXPECT_DOUBLE_EQ(split.at("B1"), 400 * 0.75 * 0.75);
  EXPECT_DOUBLE_EQ(split.at("B4"), 400 * 0.25 * 0.5);
  // Weights that add up to 0 fall back to equal parts, so 90 over two targets and three days is 15
  // a cell.
  auto sf = ingest::split_fee(90, {"d1", "d2", "d3"}, {{"A", 0}, {"B", 0}});
  EXPECT_DOUBLE_EQ((sf.at({"d2", "B"})), 15);
}

// Runs the loaders on real tables to check the choice of source per day, the sign change and the
// clean-up of ids, then confirms that fee and window meet through the UUID.
TEST(DealAlloc, LoadersTakeOneSourcePerPostingDay) {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  // Upper case on purpose: the loaders have to lower it before ids can match.
  const char* uid = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
  // Writes one settlement row. The blank put before the order id checks that load_fees trims it,
  // since otherwise these rows and the acct_txn rows would form two fees.
  auto line = [&](int seq, const char* type, double amount, const char* day) {
    SQLite::Statement st(con, "INSERT INTO settlement_line (settlement_id, seq, order_id, amount_type, amount, posted_biz_date) "
                              "VALUES ('S', ?, ?, ?, ?, ?)");
    st.bind(1, seq);
    st.bind(2, std::string(" ") + uid);
    st.bind(3, type);
    st.bind(4, amount);
    st.bind(5, day);
    st.exec();
  };
  // Writes one accounting row and leaves sku out, because load_fees reads only rows without a SKU.
  auto txn = [&](const char* id, const char* source, const char* order, const char* desc, double fee, const char* day) {
    SQLite::Statement st(con, "INSERT INTO acct_txn (src_ref, source, ym, biz_date, order_id, description, m_fee, txn_type) "
                              "VALUES (?, ?, '2026-07', ?, ?, ?, ?, '調整')");
    st.bind(1, id);
    st.bind(2, source);
    st.bind(3, day);
    st.bind(4, order);
    st.bind(5, desc);
    st.bind(6, fee);
    st.exec();
  };
  line(1, "Deal Participation Fee", -3000, "2026-07-13");
  line(2, "Deal Participation Fee", 500, "2026-07-13");  // a partial reversal the same day
  txn("t1", "fin", uid, "タイムセールを提供する際の手数料", -2500, "2026-07-13");  // the same day: settlement wins
  txn("t2", "csv", uid, "タイムセールを提供する際の手数料", -1000, "2026-07-20");  // another day: added
  // Its description is a valid deal fee, so only the UUID test keeps it out.
  txn("t3", "fin", "not-a-uuid", "タイムセールを提供する際の手数料", -9, "2026-07-13");
  auto fees = ingest::load_fees(con);
  ASSERT_EQ(fees.size(), 1u);
  EXPECT_EQ(fees[0].uid, "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
  EXPECT_EQ(fees[0].kind, "deal");
  EXPECT_EQ(fees[0].part, "part");
  // The settlement gives 3000 - 500 = 2500 for 07-13 and csv adds 1000 for 07-20. Counting the fin
  // row of 07-13 as well would make 6000.
  EXPECT_DOUBLE_EQ(fees[0].amount, 3500);
  // The earliest of the two posting days, which is the one plan would use for a date match.
  EXPECT_EQ(fees[0].posted, "2026-07-13");

  con.exec("INSERT INTO promo_window (window_id, kind, plm_id, start_date, end_date, revenue, updated_at) "
           "VALUES ('deal:1', 'deal', ' 0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D ', '2026-07-01', '2026-07-02', 0, '')");
  // The second row names a window that does not exist, and load_windows has to pass over it.
  con.exec("INSERT INTO promo_window_product (window_id, asin, revenue) VALUES ('deal:1', 'B1', 5), ('gone', 'B2', 1)");
  auto ws = ingest::load_windows(con);
  ASSERT_EQ(ws.size(), 1u);
  // Both loaders must bring the id to the same form, because plan compares the texts as they are.
  EXPECT_EQ(ws[0].plm.value_or(""), fees[0].uid);
  EXPECT_EQ(ws[0].prods.size(), 1u);
  EXPECT_EQ(ingest::plan(fees, ws).at({fees[0].uid, "part"}).method, "exact");
}

}  // namespace
