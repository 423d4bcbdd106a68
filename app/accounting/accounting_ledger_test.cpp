/*
 * Checks the expense table from its fixed rows up to the year view. Transactions built in memory
 * by one helper go through month_ledger, and the resulting rows, unmapped keys, warnings and
 * payouts are compared with expected values. The override test alone uses a temporary database,
 * because account_map reads its mappings from a table. The year test skips booking and feeds a few
 * hand-set rows through apply_formulas. Key normalisation and rate rounding are tested directly
 * with small case tables.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <limits>

#include "app/accounting/accounting.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace ac = accounting;
using ingest::Money;

// A transaction row of the month; `total` is the row's m_total.
ac::Txn t(std::string type, std::string desc, std::initializer_list<std::pair<Money, double>> money,
          double total = 0, std::string day = "2026-05-10") {
  ac::Txn r;
  r.txn_type = std::move(type);
  r.description = std::move(desc);
  r.biz_date = std::move(day);
  // Columns not listed keep their default, and a column listed twice takes the later value.
  for (auto [m, v] : money) r[m] = v;
  // The total is not derived from the columns, so a case that checks r36 has to pass it.
  r.m_total = total;
  return r;
}

TEST(AccountingLedger, RowTable) {
  EXPECT_EQ(ac::LEDGER_ROWS.size(), 42u);
  EXPECT_EQ(ac::ROW_IDS.front(), "r02");
  EXPECT_EQ(ac::ROW_IDS.back(), "r43");
  // r08 sits in the miscellaneous block, after r33.
  auto at = [](std::string_view id) {
    // Positions in the array are compared, not row numbers, because r08 is placed out of numeric
    // order.
    return std::find(ac::ROW_IDS.begin(), ac::ROW_IDS.end(), id) - ac::ROW_IDS.begin();
  };
  EXPECT_EQ(at("r08"), at("r33") + 1);
  EXPECT_EQ(ac::ROW_BY_ID.at("r08").row, 8);
  EXPECT_EQ(ac::ROW_BY_ID.at("r19").label, "販売促進費\u3000小計");
  EXPECT_EQ(ac::ROW_BY_ID.at("r04").label, "売上\u3000小計");
  int subtotal_labels = 0;
  for (const auto& r : ac::LEDGER_ROWS) subtotal_labels += r.label.find("\u3000小計") != std::string_view::npos;
  // The four are r04, r19, r32 and r34. Gross profit and operating profit are computed too, but
  // their labels do not carry the word.
  EXPECT_EQ(subtotal_labels, 4);
  // The map drops repeated ids, so a full size also proves that each id is unique.
  EXPECT_EQ(ac::ROW_BY_ID.size(), 42u);
}

TEST(AccountingLedger, NormKey) {
  // The cases cover both colon forms, full-width spaces at the edges and inside, a tail mixing
  // colons and spaces, and missing or blank text, which both give an empty key.
  const std::pair<std::optional<std::string_view>, std::string> cases[] = {
      {"  FBA在庫の返金 - 紛失: フルフィルメントセンター：\u3000 ", "FBA在庫の返金 - 紛失: フルフィルメントセンター"},
      {"FBA在庫の返金 - 紛失： フルフィルメントセンター:", "FBA在庫の返金 - 紛失: フルフィルメントセンター"},
      {"a\u3000\u3000b \t c", "a b c"},
      {"x : ：", "x"},
      {std::nullopt, ""},
      {"\u3000", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ac::norm_key(in), want) << in.value_or("(none)");
}

TEST(AccountingLedger, MonthBooking) {
  const std::string lost = "FBA在庫の返金 - 紛失: フルフィルメントセンター";
  // The cases hold pointers to these values, so they are declared first and outlive the table.
  // Both signs are tried because the booking ignores the sign that was entered.
  ac::ManualValues card_plus{{"card_ads", 5000.0}}, card_minus{{"card_ads", -5000.0}}, card_none{{"card_ads", std::nullopt}};
  struct Case {
    const char* what;
    ac::Txns rows;
    std::vector<std::pair<const char*, double>> want;
    size_t unmapped = 0;
    std::vector<std::string> warnings = {};
    const ac::ManualValues* manual = nullptr;
  };
  // Each case names only the rows it is about, often with a 0 for the row an amount could wrongly
  // land in, such as r27 for a storage fee. Two later checks pick cases by position, so inserting
  // or moving one changes what they test.
  const Case cases[] = {
      {"storage fees of type FBA手数料 go by description",
       {t("FBA手数料", "FBA在庫保管手数料", {{ingest::M_FBA_FEE, -1200}}, -1200)},
       {{"r29", -1200}, {"r27", 0}, {"r32", -1200}, {"r36", 1200}}},
      {"an FBA fee of another type stays in r27",
       {t("注文", "", {{ingest::M_FBA_FEE, -1200}}, -1200)},
       {{"r29", 0}, {"r27", -1200}, {"r32", -1200}}},
      {"a Vine fee goes to r13, not r14",
       {t("Amazon手数料", "Amazon Vine Enrollment Fee", {{ingest::M_FEE, -2000}}, -2000),
        t("注文", "Vine sample", {{ingest::M_FEE, -300}}, -300)},  // an order is never a Vine fee
       {{"r13", -2000}, {"r14", -300}, {"r19", -2300}}},
      {"both colon forms of the lost-stock reimbursement",
       {t("調整", lost, {{ingest::M_OTHER, 500}}), t("調整", lost + ":", {{ingest::M_OTHER, 300}}),
        t("調整", lost + "：", {{ingest::M_OTHER, 200}})},
       {{"r25", 1000}, {"r33", 0}}},
      {"coupon fees with a full-width colon",
       {t("Amazon手数料", " クーポン償還手数料：ABC-1", {{ingest::M_OTHER, -100}}),
        t("Amazon手数料", "クーポン償還手数料:XYZ", {{ingest::M_OTHER, -20}})},
       {{"r16", -120}}},
      {"a refund's other amount, whatever its description",
       {t("返金", "広告費用", {{ingest::M_OTHER, -50}, {ingest::M_PRINCIPAL, -1000}})},
       {{"r33", -50}, {"r17", 0}, {"r02", -1000}}},
      {"an unmapped key goes to r33 and warns",
       {t("調整", "謎の項目", {{ingest::M_OTHER, 100}}), t("調整", "代引手数料チャージバック", {{ingest::M_OTHER, 7}})},
       {{"r33", 107}, {"r24", 0}},
       2,
       {"対応の無い項目 2件を調整金に入れました"}},
      {"four transfers",
       {t("振込み", "p3", {{ingest::M_OTHER, -3000}}, -3000, "2026-05-20"),
        t("振込み", "p1", {{ingest::M_OTHER, -1000}}, -1000, "2026-05-02"),
        t("振込み", "p4", {{ingest::M_OTHER, -4000}}, -4000, "2026-05-28"),
        t("振込み", "p2", {{ingest::M_OTHER, -2000}}, -2000, "2026-05-09")},
       {{"r37", 10000}, {"r38", 1000}, {"r39", 2000}, {"r40", 3000}, {"r36", 10000}, {"r33", 0}},
       0,
       {"振込みが 4件あります（表には3件まで）"}},
      {"card paid advertising, positive", {}, {{"r18", -5000}, {"r19", -5000}, {"r35", -5000}}, 0, {}, &card_plus},
      {"card paid advertising, negative", {}, {{"r18", -5000}, {"r19", -5000}}, 0, {}, &card_minus},
      {"an empty card value", {}, {{"r18", 0}}, 0, {}, &card_none},
      {"no sales but tax and costs: margin 0",
       {t("注文", "", {{ingest::M_PRINCIPAL_TAX, 100}, {ingest::M_FEE, -30}}, 70)},
       {{"r02", 0}, {"r04", 100}, {"r06", 100}, {"r07", 0}, {"r35", 70}}},
      {"a sale",
       {t("注文", "", {{ingest::M_PRINCIPAL, 1000}, {ingest::M_PRINCIPAL_TAX, 100}, {ingest::M_SHIPPING, 50},
                       {ingest::M_WITHHELD_TAX, -10}, {ingest::M_FEE, -150}},
          990)},
       {{"r02", 1000}, {"r04", 1100}, {"r06", 1100}, {"r07", 1.1}, {"r20", 50}, {"r08", -10}, {"r34", -10},
        {"r35", 1100 - 150 + 50 - 10}, {"r36", -990}}},
  };
  for (const auto& c : cases) {
    // No cost source and no map are given, so r05 stays 0 and the default keys apply.
    auto led = ac::month_ledger(c.rows, nullptr, nullptr, c.manual);
    // All rows must be present even when nothing was booked to them.
    EXPECT_EQ(led.rows.size(), 42u) << c.what;
    // The comparison allows for rounding, which a margin such as 1.1 needs.
    for (const auto& [id, v] : c.want) EXPECT_DOUBLE_EQ(led.rows.at(id), v) << c.what << " " << id;
    EXPECT_EQ(led.unmapped.size(), c.unmapped) << c.what;
    EXPECT_EQ(led.warnings, c.warnings) << c.what;
  }

  auto empty = ac::month_ledger({});
  // With no transactions the margin must be 0 as well, not the result of a division by zero.
  for (const auto& [id, v] : empty.rows) EXPECT_EQ(v, 0) << id;
  EXPECT_TRUE(empty.unmapped.empty() && empty.payouts.empty() && empty.warnings.empty());

  // The payouts in date order with their texts.
  auto led = ac::month_ledger(cases[7].rows);
  ASSERT_EQ(led.payouts.size(), 4u);
  EXPECT_EQ(led.payouts[0].text, "p1");
  EXPECT_EQ(led.payouts[3].date, "2026-05-28");
  // The fourth payout has no slot in the table but keeps its amount here, with the sign turned.
  EXPECT_EQ(led.payouts[3].amount, 4000);
  auto unm = ac::month_ledger(cases[6].rows);
  // Case 6 has two unmapped items; the one whose row comes first must be listed first.
  EXPECT_EQ(unm.unmapped[0], (std::pair<std::string, double>{"謎の項目", 100}));
}

TEST(AccountingLedger, AccountMapOverrides) {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  // The rows mix two valid overrides with targets that must be refused: ids that do not exist, a
  // subtotal, a computed row and a payout slot.
  con.exec(
      "INSERT INTO acct_account_map (key, row_id, lang) VALUES "
      "('広告費用', 'r15', 'ja'),"          // moves a default key
      "('新しい費用：', 'r28', 'ja'),"      // a new key, normalised
      "('月額登録料', 'r99', 'ja'),"        // no such row: the default stays
      "('未知の項目', 'r77', 'ja'),"        // no such row and no default: still unmapped
      "('手数料', 'r19', 'ja'),"            // a subtotal would lose the amount: the default stays
      "('謎の収入', 'r35', 'ja'),"          // a computed row: still unmapped
      "('謎の費用', 'r38', 'ja')");         // a payout slot is overwritten: still unmapped
  auto map = ac::account_map(con);
  EXPECT_EQ(map.at("広告費用"), "r15");
  // The key was stored with a trailing full-width colon and is found without it, since account_map
  // normalises what it reads.
  EXPECT_EQ(map.at("新しい費用"), "r28");
  EXPECT_EQ(map.at("月額登録料"), "r09");
  EXPECT_EQ(map.count("未知の項目"), 0u);
  EXPECT_EQ(map.at("手数料"), "r14");
  EXPECT_EQ(map.count("謎の収入") + map.count("謎の費用"), 0u);
  // Of the two accepted overrides one replaces a default and one is new, so the map grows by
  // exactly one.
  EXPECT_EQ(map.size(), ac::default_map().size() + 1);

  const ac::Txns rows = {t("調整", "広告費用", {{ingest::M_OTHER, -10}}), t("調整", "新しい費用", {{ingest::M_OTHER, -20}}),
                         t("調整", "未知の項目", {{ingest::M_OTHER, -30}})};
  // The same map is now used for booking: 広告費用 leaves r17 for r15, and the item without a mapping
  // falls into r33.
  auto led = ac::month_ledger(rows, nullptr, &map);
  EXPECT_EQ(led.rows.at("r15"), -10);
  EXPECT_EQ(led.rows.at("r17"), 0);
  EXPECT_EQ(led.rows.at("r28"), -20);
  EXPECT_EQ(led.rows.at("r33"), -30);
  ASSERT_EQ(led.unmapped.size(), 1u);

  // A table that cannot be read leaves the defaults.
  con.exec("DROP TABLE acct_account_map");
  // Dropping the table makes the query throw, and the overrides accepted earlier must not survive
  // in the result.
  EXPECT_EQ(ac::account_map(con), ac::default_map());
}

TEST(AccountingLedger, YearTable) {
  ac::MonthLedger may, jun;
  // The formulas give a gross profit of 600 here and 1400 for June, which the year adds up to
  // 2000.
  may.rows = ac::apply_formulas({{"r02", 1000}, {"r05", 400}, {"r36", 5}, {"r41", 3}});
  jun.rows = ac::apply_formulas({{"r02", 3000}, {"r05", 1600}, {"r36", 7}});
  // June is passed first to show that the months come out in calendar order.
  auto y = ac::year_ledger({{"2026-06", jun}, {"2026-05", may}});
  EXPECT_EQ(y.months, (std::vector<std::string>{"2026-05", "2026-06"}));
  EXPECT_EQ(y.annual.at("r02"), 4000);
  EXPECT_EQ(y.annual.at("r06"), 2000);
  for (auto id : ac::NO_ANNUAL) {
    // Rows without an annual figure must be empty rather than 0, and so must their ratio.
    EXPECT_FALSE(y.annual.at(std::string(id))) << id;
    EXPECT_FALSE(y.ratio.at(std::string(id))) << id;
  }
  EXPECT_EQ(y.ratio.at("r02"), 1);
  // Costs of 400 and 1600 against sales of 4000 give one half; the ratio comes from the annual
  // sums, not from an average of the months.
  EXPECT_EQ(y.ratio.at("r05"), 0.5);

  ac::MonthLedger nothing;
  // A year with costs but no sales keeps its sums, while no ratio can be formed.
  nothing.rows = ac::apply_formulas({{"r05", 100}});
  auto z = ac::year_ledger({{"2026-05", nothing}});
  EXPECT_EQ(z.annual.at("r05"), 100);
  for (const auto& [id, r] : z.ratio) EXPECT_FALSE(r) << id;
}

TEST(AccountingLedger, RateOrNone) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x;
    int places;
    std::optional<double> want;
  };
  // Ties go away from zero, so -2.5 becomes -3. Values such as 1.005, which binary stores slightly
  // low, must still round up as written. With two places 1e25 passes and 1e26 is refused, which
  // pins the limit of the checked rounding.
  const Case cases[] = {
      {2.675, 2, 2.68}, {0.125, 2, 0.13}, {1.005, 2, 1.01}, {-2.5, 0, -3.0}, {0.5, 0, 1.0}, {-0.5, 0, -1.0},
      {inf, 2, std::nullopt}, {-inf, 0, std::nullopt}, {nan, 2, std::nullopt}, {1e26, 2, std::nullopt},
      {1e25, 2, 1e25},
  };
  for (const auto& c : cases) EXPECT_EQ(ac::rate_or_none(c.x, c.places), c.want) << c.x << " @" << c.places;
  EXPECT_EQ(ac::_finite_or_none(0.25), 0.25);
  EXPECT_FALSE(ac::_finite_or_none(inf));
  EXPECT_FALSE(ac::_finite_or_none(nan));
}

}  // namespace
