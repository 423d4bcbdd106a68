/*
 * Checks the rate decisions through tables of batches and sums, then by exhaustive and shuffled
 * input. The batch tables feed check_batch, which runs classify_rows and compares rate and
 * evidence word row by row; the same tables serve a second test that permutes them, so a new case
 * is covered for order as well. The helper functions are checked apart with hand-computed amounts.
 * Rates are compared with exact equality, which works because the results are the constants of
 * RATES and never computed quotients.
 */
#include "app/profit/taxrate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using namespace profit::taxrate;

// The default order is empty, so such a row has no line key and cannot be judged as a line item.
// Rows that share order, SKU, type and posting time fall under one key, and a case separates them
// by passing another posting time.
Row row(double principal, double tax, std::string sku = "A", std::string order = "",
        std::string type = "注文", std::string posted = "2026-05-01T10:00:00+09:00") {
  Row r;
  r.m_principal = principal;
  r.m_principal_tax = tax;
  r.sku = std::move(sku);
  r.order_id = std::move(order);
  r.txn_type = std::move(type);
  r.posted_at = std::move(posted);
  r.biz_date = "2026-05-01";
  return r;
}

// Lies outside every recognised rate, so comparing it by equality cannot confuse it with 0 %,
// which is a real decision.
constexpr double UNDECIDED = -1;

struct Expect {
  double rate;  // UNDECIDED: no rate
  std::string_view how;
};

// Each case is one batch; `want` is the decision of each row in order.
struct BatchCase {
  const char* name;
  std::vector<Row> rows;
  std::vector<Expect> want;
};

// `want` must be as long as `rows`, since it is indexed by row. A failed ASSERT leaves only this
// helper, so the calling loop goes on to its next case.
void check_batch(const BatchCase& c) {
  const auto got = classify_rows(c.rows);
  ASSERT_EQ(got.size(), c.rows.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i);
    if (c.want[i].rate == UNDECIDED) {
      // The streamed values are evaluated only when the expectation fails, and then the rate is
      // present, so the dereference is valid.
      EXPECT_FALSE(got[i].rate) << *got[i].rate << " " << got[i].how;
      EXPECT_TRUE(got[i].how.empty());
    } else {
      ASSERT_TRUE(got[i].rate);
      EXPECT_EQ(*got[i].rate, c.want[i].rate);
      EXPECT_EQ(got[i].how, c.want[i].how);
    }
  }
}

// Taxes follow from the tax-inclusive amount. For 55/5 the total is 60: 8 % gives 4.44, rounded 4,
// and 10 % gives 5.45, rounded 5, so only 10 % matches. For 148/2 the total is 150 and 1 % gives
// 1.49, rounded 1, not 2; that row needs another row's evidence before 1 % is accepted.
const std::vector<BatchCase>& batch_cases() {
  static const std::vector<BatchCase> cases{
      {"55/5 fits 8 and 10 %; only 10 % matches the rounding rule",
       {row(55, 5, "A", "o1")},
       {{0.1, "line"}}},
      {"a 1 % item bought twice and split: merged (119, 1) fits only 1 %",
       {row(60, 0, "A", "o1"), row(59, 1, "A", "o1")},
       {{0.01, "exact"}, {0.01, "exact"}}},
      {"refund -60/0 without 1 % evidence",
       {row(-60, 0, "A", "r1", "返金")},
       {{0.0, "old"}}},
      {"refund -60/0 with 1 % evidence of another SKU",
       {row(-60, 0, "A", "r1", "返金"), row(59, 1, "B", "o2")},
       {{0.0, "guess"}, {0.01, "exact"}}},
      {"refund -60/0 with 1 % evidence of its own SKU",
       {row(-60, 0, "A", "r1", "返金"), row(59, 1, "A", "o2")},
       {{0.01, "sku"}, {0.01, "exact"}}},
      {"148/2 fits only 1 % but misses the rounding rule: alone undecided",
       {row(148, 2, "A", "o1")},
       {{UNDECIDED, ""}}},
      {"148/2 beside an exact 1 % row",
       {row(148, 2, "A", "o1"), row(59, 1, "B", "o2")},
       {{0.01, "exact"}, {0.01, "exact"}}},
      {"32/3 of one order and SKU at two times: split, no evidence, ratio off every old rate",
       {row(32, 3, "A", "o1", "注文", "2026-05-01T10:00:00+09:00"),
        row(32, 3, "A", "o1", "注文", "2026-05-02T10:00:00+09:00")},
       {{UNDECIDED, ""}, {UNDECIDED, ""}}},
      {"10000/815 fits no rate within a yen; its ratio is within 0.002 of 8 %",
       {row(10000, 815, "A", "o1")},
       {{0.08, "ratio"}}},
      {"principal 0 gives nothing",
       {row(0, 5, "A", "o1")},
       {{UNDECIDED, ""}}},
      {"one candidate of an old rate",
       {row(1000, 100, "A", "o1"), row(-1000, -80, "A", "", "返金")},
       {{0.1, "exact"}, {0.08, "exact"}}},
      {"a sole 1 % candidate counts as evidence only when the line rule confirms it and the row is "
       "not split",
       {row(59, 1, "A", "o1", "注文", "t1"), row(59, 1, "A", "o1", "注文", "t2"), row(148, 2, "B", "o3")},
       {{UNDECIDED, ""}, {UNDECIDED, ""}, {UNDECIDED, ""}}},
      {"0-yen tax of an order row: the line rule gives 0 %",
       {row(60, 0, "A", "o1")},
       {{0.0, "line"}}},
      {"two rates fit, the SKU shows one with certainty",
       {row(-32, -3, "A", "r1", "返金"), row(1000, 80, "A", "o2")},
       {{0.08, "sku"}, {0.08, "exact"}}},
      {"two rates fit, the batch majority decides",
       {row(-32, -3, "A", "r1", "返金"), row(1000, 100, "B", "o2"), row(2000, 200, "C", "o3"),
        row(1000, 80, "D", "o4")},
       {{0.1, "guess"}, {0.1, "exact"}, {0.1, "exact"}, {0.08, "exact"}}},
      {"a majority tie goes to the rate nearest the ratio",
       {row(-32, -3, "A", "r1", "返金"), row(1000, 100, "B", "o2"), row(1000, 80, "D", "o4")},
       {{0.1, "guess"}, {0.1, "exact"}, {0.08, "exact"}}},
      {"ratio snapping considers 1 % only with 1 % evidence in the batch",
       {row(10000, 103, "A", "o1"), row(59, 1, "B", "o2")},
       {{0.01, "ratio"}, {0.01, "exact"}}},
      {"without it the same row stays undecided",
       {row(10000, 103, "A", "o1")},
       {{UNDECIDED, ""}}},
  };
  return cases;
}

TEST(TaxRate, ClassifyRows) {
  for (const auto& c : batch_cases()) {
    SCOPED_TRACE(c.name);
    check_batch(c);
  }
}

TEST(TaxRate, ReorderingABatchChangesNothing) {
  // The fixed seed repeats the same permutations on each run with one standard library; another
  // library may shuffle differently.
  std::mt19937 gen(7);
  for (const auto& c : batch_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> order(c.rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int round = 0; round < 6; ++round) {
      std::shuffle(order.begin(), order.end(), gen);
      BatchCase shuffled{c.name, {}, {}};
      // Row and expectation move by the same index, so each row keeps its own expected decision
      // wherever it lands.
      for (size_t i : order) {
        shuffled.rows.push_back(c.rows[i]);
        shuffled.want.push_back(c.want[i]);
      }
      check_batch(shuffled);
    }
  }
}

// The caller names the fields that hold the amounts (the accounting split judges several pairs of
// one transaction row).
TEST(TaxRate, AmountFieldsChosenByTheCaller) {
  // The amounts are swapped on purpose: the principal field holds 5 and the tax field 55. Only
  // when both member pointers are honoured is the row read as 55/5, which gives 10 % by the line
  // rule.
  const std::vector<Row> rows{row(5, 55, "A", "o1")};
  const auto got = classify_rows(rows, &Row::m_principal_tax, &Row::m_principal);
  ASSERT_TRUE(got[0].rate);
  EXPECT_EQ(*got[0].rate, 0.1);
  EXPECT_EQ(got[0].how, "line");
}

TEST(TaxRate, CandidatesAndHelpers) {
  EXPECT_EQ(candidates(55, 5), (std::vector<double>{0.08, 0.1}));
  EXPECT_EQ(candidates(-55, -5), (std::vector<double>{0.08, 0.1}));
  EXPECT_EQ(candidates(60, 0), (std::vector<double>{0.0, 0.01}));
  // 8 % of 10000 is 800, 15 yen away from 815, and the yen tolerance is 1. The ratio fallback of
  // classify_rows is no part of this helper.
  EXPECT_EQ(candidates(10000, 815), std::vector<double>{});
  EXPECT_EQ(_line_exact(candidates(55, 5), 55, 5), std::vector<double>{0.1});
  EXPECT_EQ(_line_exact(std::vector<double>{0.0, 0.01}, 60, 0), std::vector<double>{0.0});
  EXPECT_EQ(_nearest(std::vector<double>{0.08, 0.1}, 32, 3), 0.1);  // 0.09375
  EXPECT_EQ(_nearest(std::vector<double>{0.08, 0.1}, 100, 9), 0.08);  // a tie: the earlier rate
  EXPECT_EQ(_nearest(std::vector<double>{0.0, 0.01}, 200, 1), 0.0);   // 0.005, halfway in binary too
  EXPECT_EQ(_nearest(std::vector<double>{0.05}, 0, 3), 0.05);
  // 0.0815 is 0.0015 from 8 % and snaps; 0.0835 is 0.0035 away, beyond the tolerance of 0.002. For
  // 0.011 the result depends on the list given: without 1 % in it the nearest rate is 0, which is
  // 0.011 away.
  EXPECT_EQ(snap_ratio(0.0815), 0.08);
  EXPECT_EQ(snap_ratio(0.0835), std::nullopt);
  EXPECT_EQ(snap_ratio(0.011, RATIO_TOL, OLD_RATES), std::nullopt);
  EXPECT_EQ(snap_ratio(0.011), 0.01);
  EXPECT_FALSE(_line_key(row(1, 1)));
  Row r = row(1, 1, "A", "o1", "注文", "");
  // With an empty posting time the key falls back to the business date.
  EXPECT_EQ(_line_key(r), (LineKey{"o1", "A", "注文", "2026-05-01"}));

  const std::pair<double, const char*> texts[] = {{0.08, "8%"}, {0.0, "0%"}, {0.01, "1%"},
                                                  {0.1, "10%"}, {0.085, "8.5%"}, {0.09, "9%"},
                                                  {0.0912345, "9.12%"}};
  for (const auto& [rate, text] : texts) EXPECT_EQ(pct(rate), text) << rate;

  // The first gap, from 0 to 1/101 (about 0.0099), is the smallest; the next ones are about 0.038,
  // 0.026 and 0.017.
  EXPECT_DOUBLE_EQ(MIN_SHARE_GAP(), 1.0 / 101);
  const auto& s = SHARES();
  EXPECT_TRUE(std::is_sorted(s.begin(), s.end(), [](auto& a, auto& b) { return a.share < b.share; }));
}

// Every tax-inclusive amount from 119 yen up fits at most one rate (below it 8 % and 10 % overlap).
TEST(TaxRate, FromOneHundredNineteenYenAtMostOneCandidate) {
  for (int total = 119; total <= 3000; ++total) {
    // Tax stays below the total, so the principal is at least 1 yen.
    for (int tax = 0; tax < total; ++tax) {
      const auto c = candidates(total - tax, tax);
      ASSERT_LE(c.size(), 1u) << total << "/" << tax;
    }
  }
  bool overlap_below = false;
  for (int tax = 0; tax < 110 && !overlap_below; ++tax) overlap_below = candidates(110 - tax, tax).size() > 1;
  EXPECT_TRUE(overlap_below);
}

// A hint may only speed up or steer a choice that fits: 10 % of a tax-inclusive 10800 would be
// about 982 yen of tax, far from 800, so the hint 0.1 yields to 8 %. For 10000/600 the neighbours
// are about 476 yen at 5 % and 741 yen at 8 %, both too far, so the result is absent.
TEST(TaxRate, ClassifySum) {
  struct Case {
    double total, tax, lines;
    std::optional<double> hint;
    std::optional<double> want;
  };
  const Case cases[] = {
      {203, 3, 1, std::nullopt, 0.01},      // large-amount path
      {202, 2, 1, std::nullopt, 0.01},      // small-amount path
      {100, 100, 1, std::nullopt, std::nullopt},  // tax at the total
      {100, 150, 1, std::nullopt, std::nullopt},  // tax above it
      {0, 0, 1, std::nullopt, std::nullopt},
      {1000, -1, 1, std::nullopt, std::nullopt},
      {11000, 1000, 5, std::nullopt, 0.1},
      {10800, 800, 5, 0.1, 0.08},           // a hint that does not fit is passed over
      {10800, 800, 5, 0.08, 0.08},
      {5000, 0, 3, std::nullopt, 0.0},
      {5000, 0, 3, 0.1, 0.0},
      {10000, 600, 1, std::nullopt, std::nullopt},  // between 5 and 8 %, fits neither
      {3300, 300, 3, std::nullopt, 0.1},
      {110, 9, 1, std::nullopt, std::nullopt},      // small: 8 and 10 % both fit
      {110, 10, 1, std::nullopt, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << "/" << c.tax << " x" << c.lines);
    EXPECT_EQ(classify_sum(c.total, c.tax, c.lines, c.hint), c.want);
  }
}

}  // namespace
