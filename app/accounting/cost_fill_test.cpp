/*
 * Exercises the cost fill end to end against a temporary SQLite database. Each database test
 * builds its own FillBook, seeds cost rows, order lines and ledger transactions with small
 * helpers, then calls actuals, preview or apply and checks both the JSON answer and the stored
 * cost rows. Today is passed in as a fixed date, so the month window does not move with the clock.
 * The six months seeded by actual_months are shared by three tests, whose expected averages all
 * follow from the same few amounts and quantities; changing one figure there shifts results in
 * each of them.
 */
#include "app/accounting/cost_fill.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace cf = accounting::cost_fill;
using ojson = nlohmann::ordered_json;

// A fresh store per test, with one product and helpers that insert rows directly in SQL. Going
// past the cost master's own write rules lets a test set up states such as closed, overlapping or
// NULL-valued rows as it likes.
struct FillBook {
  // Must stay declared before `con`: members are destroyed in reverse order, so the connection
  // closes before the temporary database goes away.
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});

  // Product 1 has to exist first because `sku` attaches new SKUs to it by default.
  FillBook() { con.exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'P1', '商品1')"); }

  // Safe to call again for the same SKU: the insert is ignored when the row exists and the id is
  // then read back by name, so `cost` can add several rows to one SKU.
  std::int64_t sku(const std::string& s, int product = 1) {
    SQLite::Statement q(con, "INSERT OR IGNORE INTO sku (product_id, seller_sku) VALUES (?, ?)");
    q.bind(1, product);
    q.bind(2, s);
    q.exec();
    SQLite::Statement id(con, "SELECT sku_id FROM sku WHERE seller_sku = ?");
    id.bind(1, s);
    id.executeStep();
    return id.getColumn(0).getInt64();
  }
  // A cost row; `vals` maps columns to values (absent ones stay as the table's default, nulls NULL).
  void cost(const std::string& s, const std::string& from, const char* to, const ojson& vals) {
    const std::int64_t id = sku(s);
    std::string cols = "sku_id, valid_from, valid_to, source, created_at", qs = "?, ?, ?, 'manual', 'x'";
    // The keys of `vals` are pasted in as column names, so they must be real cost_profile columns.
    // The binding loop below walks the same object in the same order, which keeps each value under
    // its column.
    for (auto it = vals.begin(); it != vals.end(); ++it) {
      cols += ", " + it.key();
      qs += ", ?";
    }
    SQLite::Statement q(con, "INSERT INTO cost_profile (" + cols + ") VALUES (" + qs + ")");
    q.bind(1, id);
    q.bind(2, from);
    // A null `to` is stored as NULL, the open end of a current cost row.
    if (to) q.bind(3, to);
    else q.bind(3);
    // Placeholders 1 to 3 hold the SKU id and the two dates, so the first entry of `vals` is
    // number 4.
    int i = 4;
    for (auto it = vals.begin(); it != vals.end(); ++it, ++i) {
      if (it->is_null()) q.bind(i);
      else q.bind(i, it->get<double>());
    }
    q.exec();
  }
  // Orders name the SKU by its text and do not create it in the sku table; a test that needs the
  // SKU as a fill target calls `sku` or `cost` as well. A null `status` is stored as NULL.
  void line(const std::string& order, const std::string& item, const std::string& s, const std::string& day, int qty,
            const char* status = "Shipped", const char* channel = "Amazon") {
    SQLite::Statement q(con, "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, "
                             "order_status, fulfillment_channel, marketplace_id) VALUES (?, ?, ?, ?, ?, ?, ?, 'A1VC38T7YXB528')");
    q.bind(1, order);
    q.bind(2, item);
    q.bind(3, s);
    q.bind(4, day);
    q.bind(5, qty);
    if (status) q.bind(6, status);
    else q.bind(6);
    q.bind(7, channel);
    q.exec();
  }
  // The month is cut from the day ("2026-07-05" gives "2026-07"), and an empty `order` becomes
  // NULL. Costs are entered as negative amounts, while the averages come back positive.
  void txn(const std::string& source, const std::string& day, const std::string& desc, double amount,
           const std::string& order = "") {
    SQLite::Statement st(con, "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, order_id, description, "
                              "m_other, m_total) VALUES (?, 'f', ?, ?, 'その他', NULLIF(?, ''), ?, ?, ?)");
    st.bind(1, source);
    st.bind(2, day.substr(0, 7));
    st.bind(3, day);
    st.bind(4, order);
    st.bind(5, desc);
    st.bind(6, amount);
    st.bind(7, amount);
    st.exec();
  }
  // Each entry is [valid_from, storage, shipping_mfn, outsourcing], oldest first. NULL stays a
  // JSON null so that a test can tell it from a stored 0.
  std::vector<ojson> rows_of(const std::string& s) {
    SQLite::Statement q(con, "SELECT c.valid_from, c.storage, c.shipping_mfn, c.outsourcing FROM cost_profile c "
                             "JOIN sku USING (sku_id) WHERE seller_sku = ? ORDER BY c.valid_from, c.id");
    q.bind(1, s);
    std::vector<ojson> out;
    auto v = [](const SQLite::Column& c) { return c.isNull() ? ojson(nullptr) : ojson(c.getDouble()); };
    while (q.executeStep()) out.push_back({q.getColumn(0).getString(), v(q.getColumn(1)), v(q.getColumn(2)), v(q.getColumn(3))});
    return out;
  }
  // The cost rows and their sums in one text, to see that nothing was written.
  std::string cost_rows() {
    // TOTAL gives 0.0 where SUM would give NULL over nothing but NULLs, and one NULL operand would
    // turn the whole concatenated text into NULL.
    SQLite::Statement q(con, "SELECT COUNT(*) || '/' || TOTAL(storage) || '/' || TOTAL(outsourcing) FROM cost_profile");
    q.executeStep();
    return q.getColumn(0).getString();
  }
};

// The recomputation's progress lines are not looked at.
const core::LogFn quiet = [](const std::string&) {};

// Ledger descriptions of the seeded transactions. R26 feeds the inbound shipping average, R29
// storage, and R28 the label costs behind own shipping.
constexpr const char* R26 = "FBAパートナーキャリアの配送料";
constexpr const char* R29 = "FBA在庫保管手数料";
constexpr const char* R28 = "Amazon 経由で購入した配送ラベル";

TEST(CostFillWindow, MonthsBeforeTodaysMonthAndTheAllowedCounts) {
  EXPECT_EQ(cf::window_months("2026-10-15", 6),
            (std::vector<std::string>{"2026-04", "2026-05", "2026-06", "2026-07", "2026-08", "2026-09"}));
  // Crosses the year boundary: three months back from February 2026 starts in November 2025.
  EXPECT_EQ(cf::window_months("2026-02-01", 3), (std::vector<std::string>{"2025-11", "2025-12", "2026-01"}));
  // Null takes the default of 6; a numeric string and a whole-valued double are accepted as well.
  const std::pair<ojson, int> ok[] = {{nullptr, 6}, {3, 3}, {"12", 12}, {6.0, 6}};
  for (const auto& [v, want] : ok) EXPECT_EQ(cf::_months(v), want) << v;
  // 6.5 must be refused, not cut down to 6, and a string with text after the number does not count
  // as 6.
  for (const ojson& bad : {ojson(5), ojson("6か月"), ojson(6.5), ojson(true), ojson(-3)}) {
    try {
      cf::_months(bad);
      ADD_FAILURE() << bad;
    } catch (const core::UserError& e) {
      EXPECT_EQ(std::string(e.what()), cf::BAD_MONTHS);
    }
  }
  // Both inputs are exact halves above an even number; rounding half to even would give 30 and
  // 332.
  EXPECT_EQ(cf::_yen(30.5), 31);
  EXPECT_EQ(cf::_yen(332.5), 333);
}

// Months 2026-04 to 2026-09: without transactions, before the orders, used twice, not settled,
// without units.
void actual_months(FillBook& b) {
  // The earliest order in the data. May has units and a transaction, yet it is expected to be
  // skipped as lying before the order import.
  b.line("O-MAY", "1", "A", "2026-05-03", 5);
  b.txn("csv", "2026-05-20", R26, -999);
  // June: 1,000 units; cancelled, status-less and excluded lines do not count.
  b.line("O-J1", "1", "A", "2026-06-10", 1000);
  // If these three lines counted, June would have 1,150 units and its inbound cost would fall from
  // 30 to about 26 yen per unit.
  b.line("O-J2", "1", "A", "2026-06-11", 50, "Cancelled");
  b.line("O-J3", "1", "A", "2026-06-12", 70, nullptr);
  b.line("O-J4", "1", "A", "2026-06-13", 30);
  b.con.exec("INSERT INTO excluded_order (amazon_order_id, order_item_id, reason, detected_at) VALUES ('O-J4', '1', 'x', 'x')");
  b.txn("csv", "2026-06-30", R26, -30000);
  // July: 2,000 units, storage, and a shipping label on an order of two A lines and one B line.
  b.line("O1", "1", "A", "2026-07-02", 1);
  b.line("O1", "2", "A", "2026-07-02", 1);
  b.line("O1", "3", "B", "2026-07-02", 1);
  // Brings July to 2,000 units together with the three single-unit lines of O1.
  b.line("O-J5", "1", "A", "2026-07-09", 1997);
  b.txn("csv", "2026-07-31", R26, -60000);
  // Storage is charged in July only, so June enters the storage figures with 0 yen per unit.
  b.txn("csv", "2026-07-31", R29, -91500);
  b.txn("csv", "2026-07-05", R28, -1000, "O1");
  // No order line carries this order id, so its 400 yen cannot be assigned to a SKU.
  b.txn("csv", "2026-07-06", R28, -400, "O-NOLINES");
  // August: Finances rows of a month that is not complete.
  b.line("O-AUG", "1", "A", "2026-08-02", 3);
  // A "fin" row without any "csv" row is what leaves August unsettled; its three units stay out of
  // the average.
  b.txn("fin", "2026-08-05", R26, -10);
  // September: transactions, but nothing sold.
  b.txn("csv", "2026-09-05", R26, -10);
}

TEST(CostFillActuals, SkipsMonthsAndAveragesPerUnitOfEachMonth) {
  FillBook b;
  actual_months(b);
  const ojson a = cf::actuals(b.con, cf::window_months("2026-10-15", 6));
  EXPECT_EQ(a["used"], ojson({"2026-06", "2026-07"}));
  EXPECT_EQ(a["skipped"], ojson({{{"ym", "2026-04"}, {"why", "取引なし"}},
                                {{"ym", "2026-05"}, {"why", "注文の取り込み前"}},
                                {{"ym", "2026-08"}, {"why", "まだ締まっていない"}},
                                {{"ym", "2026-09"}, {"why", "売れた数なし"}}}));
  EXPECT_EQ(a["units"], 3000);
  // Each month's own units: 30,000 / 1,000 and 60,000 / 2,000.
  EXPECT_EQ(a["per_month"]["2026-06"]["units"], 1000);
  EXPECT_EQ(a["per_month"]["2026-07"]["units"], 2000);
  // 90,000 yen over 3,000 units; `lo` and `hi` are the lowest and highest monthly figures, here
  // both 30.
  EXPECT_EQ(a["inbound_shipping"], ojson({{"total", 90000}, {"avg", 30}, {"lo", 30.0}, {"hi", 30.0}}));
  // 91,500 / 3,000 = 30.5 goes up to 31.
  EXPECT_EQ(a["storage"]["avg"], 31);
  EXPECT_EQ(a["storage"]["lo"], 0.0);
  // 91,500 / 2,000 = 45.75, shown with one decimal, while `avg` is in whole yen.
  EXPECT_EQ(a["per_month"]["2026-07"]["storage_per"], 45.8);
  // 1,000 yen over three lines: A 667 over 2 lines (333 each), B 333; the order without lines is dropped.
  EXPECT_EQ(a["shipping_mfn"]["labels"], 2);
  // A's share is 666.67 yen, so its average is 333.33, or 333. Dividing the already rounded 667 by
  // 2 would give 333.5 and round up to 334.
  EXPECT_EQ(a["shipping_mfn"]["skus"],
            ojson({{"A", {{"total", 667}, {"lines", 2}, {"orders", 1}, {"avg", 333}}},
                  {"B", {{"total", 333}, {"lines", 1}, {"orders", 1}, {"avg", 333}}}}));
}

TEST(CostFillPreview, CountsReadyEmptyAndSelfShippingSkus) {
  FillBook b;
  actual_months(b);
  b.con.exec("INSERT INTO product (product_id, code, display_name, status) VALUES (2, 'SYS', 'sys', 'system')");
  b.sku("SYS-1", 2);
  // The nulls are written out because a column left out takes the table default, which is 0 for
  // storage.
  b.cost("A", "2026-01-01", nullptr, {{"storage", nullptr}, {"shipping_mfn", nullptr}});
  b.cost("B", "2026-01-01", nullptr, {{"storage", 4}, {"shipping_mfn", 0}});
  b.sku("NOCOST");
  // A Merchant line makes B a self-shipping SKU. It falls in August, which is skipped, so the
  // averages stay as they were.
  b.line("O-S", "1", "B", "2026-08-20", 1, "Shipped", "Merchant");
  const ojson p = cf::preview(b.con, 6, "2026-10-15");
  EXPECT_EQ(p["window"]["from"], "2026-04");
  EXPECT_EQ(p["window"]["to"], "2026-09");
  EXPECT_EQ(p["ready"], 2);
  EXPECT_EQ(p["no_cost"], 1);  // the system group is no target
  const ojson& st = p["items"]["storage"];
  EXPECT_EQ(st["avg"], 31);
  EXPECT_EQ(st["months"], 2);
  EXPECT_EQ(st["n_all"], 2);
  EXPECT_EQ(st["n_empty"], 1);
  const ojson& mfn = p["items"]["shipping_mfn"];
  EXPECT_EQ(mfn["n_empty"], 1);  // 0 is a value: B ships for free
  EXPECT_EQ(mfn["n_self"], 1);
  // B is the one self-shipping SKU, and its 0 already counts as filled in.
  EXPECT_EQ(mfn["n_self_empty"], 0);
  // SKUs with label figures: A and B, both on order O1.
  EXPECT_EQ(mfn["n_data"], 2);
  EXPECT_EQ(mfn["skus"][0], ojson({{"seller_sku", "A"}, {"total", 667}, {"lines", 2}, {"orders", 1}, {"avg", 333}}));
  EXPECT_EQ(p["items"]["outsourcing"]["n_empty"], 2);  // the default 0 is empty
}

TEST(CostFillApply, RefusalsComeBeforeAnyWrite) {
  FillBook b;
  // An empty storage cell gives a request that slipped through something to fill, which would show
  // up in the sums compared at the end.
  b.cost("A", "2026-01-01", nullptr, {{"storage", nullptr}});
  const auto before = b.cost_rows();
  const ojson good = {{"mode", "flat"}, {"flat", 5}};
  // The database has no orders or transactions, so the two "avg" requests near the end are refused
  // for lack of figures.
  const std::pair<ojson, std::string> cases[] = {
      {{{"months", 5}, {"valid_from", "2026-10-01"}, {"cols", {{"storage", good}}}}, "実績の期間は 3・6・12 か月のどれかです"},
      {{{"valid_from", "2026-10-01"}, {"target", "some"}, {"cols", {{"storage", good}}}},
       "入れるSKUは「空欄のSKUだけ」か「すべてのSKU」です"},
      {{{"valid_from", "2026-10-01"}, {"cols", ojson::object()}}, "入れる項目を選んでください"},
      {{{"valid_from", "2026-10-01"}, {"cols", {{"storage", {{"mode", "skip"}}}}}}, "入れる項目を選んでください"},
      {{{"valid_from", "2026-10-01"}, {"cols", {{"outsourcing", {{"mode", "avg"}}}}}},
       "その他経費 は Amazon の実績に無いので、一律の額で入れてください"},
      {{{"valid_from", "2026-10-01"}, {"cols", {{"storage", {{"mode", "half"}}}}}}, "保管料 の入れ方が正しくありません"},
      {{{"valid_from", "2026-10-01"}, {"cols", {{"storage", {{"mode", "flat"}, {"flat", " "}}}}}},
       "保管料 の一律の額を入れてください"},
      {{{"valid_from", "2026-10-01"}, {"cols", {{"storage", {{"mode", "flat"}}}}}}, "保管料 の一律の額を入れてください"},
      {{{"valid_from", "2026-10-01"}, {"cols", {{"inbound_shipping", {{"mode", "avg"}}}}}},
       "納品送料 の実績が期間にありません（期間を広げるか、一律の額で入れてください）"},
      {{{"valid_from", "2026-10-01"}, {"cols", {{"shipping_mfn", {{"mode", "avg"}}}}}}, std::string(cf::NO_LABELS)},
  };
  for (const auto& [req, want] : cases) {
    try {
      cf::apply(b.con, req, quiet, "2026-10-15");
      ADD_FAILURE() << req;
    } catch (const core::UserError& e) {
      EXPECT_EQ(std::string(e.what()), want) << req;
    }
  }
  // The day and the amount go through the cost master's own checks.
  EXPECT_THROW(cf::apply(b.con, {{"cols", {{"storage", good}}}}, quiet, "2026-10-15"), core::UserError);
  // Well formed, but February has no 30th day.
  EXPECT_THROW(cf::apply(b.con, {{"valid_from", "2026-02-30"}, {"cols", {{"storage", good}}}}, quiet, "2026-10-15"),
               core::UserError);
  EXPECT_THROW(cf::apply(b.con, {{"valid_from", "2026-10-01"}, {"cols", {{"storage", {{"mode", "flat"}, {"flat", -1}}}}}},
                         quiet, "2026-10-15"),
               core::UserError);
  EXPECT_EQ(b.cost_rows(), before);
}

TEST(CostFillApply, EmptyTargetFillsEveryEmptyRowInPlace) {
  FillBook b;
  // A: storage empty in its first row, present in the current one; B: storage 0 (empty) and own
  // shipping 0 (a value).
  b.cost("A", "2026-01-01", "2026-06-01", {{"storage", nullptr}});
  b.cost("A", "2026-06-01", nullptr, {{"storage", 5}});
  b.cost("B", "2026-02-01", nullptr, {{"storage", 0}, {"shipping_mfn", 0}});
  b.line("O-A", "1", "A", "2026-03-01", 1);
  // No target is given, so the empty cells are filled. The fill reaches rows long before
  // `valid_from`, and an amount may also arrive as text ("9").
  const ojson req = {{"valid_from", "2026-10-01"},
                    {"cols", {{"storage", {{"mode", "flat"}, {"flat", 7}}}, {"shipping_mfn", {{"mode", "flat"}, {"flat", "9"}}}}}};
  const ojson r = cf::apply(b.con, req, quiet, "2026-10-15");
  // A's second row keeps its own storage of 5; own shipping was NULL in both rows, so both receive
  // 9.
  EXPECT_EQ(b.rows_of("A"), (std::vector<ojson>{{"2026-01-01", 7.0, 9.0, 0.0}, {"2026-06-01", 5.0, 9.0, 0.0}}));
  EXPECT_EQ(b.rows_of("B"), (std::vector<ojson>{{"2026-02-01", 7.0, 0.0, 0.0}}));
  EXPECT_EQ(r["saved"], 2);
  EXPECT_EQ(r["changed"]["storage"], 2);
  // Counts SKUs, not rows: A had two rows filled, and B's 0 was left alone.
  EXPECT_EQ(r["changed"]["shipping_mfn"], 1);
  // The recomputation starts at the later of the first empty day and the first order (B has none).
  EXPECT_EQ(r["from"], "2026-03-01");
  EXPECT_EQ(r["message"], "2件のSKUの空欄に入れました（保管料 2件・自己配送料 1件。空欄だった過去の日にも 2026-03-01 からさかのぼって）／ " +
                              core::with_commas(r["recomputed"].get<long long>()) + "件を計算し直しました");
  // Nothing left empty: the same fill writes nothing.
  const ojson again = cf::apply(b.con, req, quiet, "2026-10-15");
  EXPECT_EQ(again["message"], "空欄はありませんでした");
  EXPECT_EQ(again["saved"], 0);
}

TEST(CostFillApply, FilledValuesStayWhenTheRecomputationFails) {
  FillBook b;
  b.cost("A", "2026-01-01", nullptr, {{"storage", nullptr}});
  b.line("O-A", "1", "A", "2026-03-01", 1);
  // Lets the fill itself succeed and makes the recomputation after it fail.
  b.con.exec("DROP TABLE daily_metric");
  const ojson req = {{"valid_from", "2026-10-01"}, {"cols", {{"storage", {{"mode", "flat"}, {"flat", 7}}}}}};
  // Handlers are tried in order, so the UserError one has to stand before the general one to tell
  // a refusal from a failure.
  try {
    cf::apply(b.con, req, quiet, "2026-10-15");
    ADD_FAILURE() << "the recomputation cannot have run";
  } catch (const core::UserError&) {
    ADD_FAILURE() << "a failed recomputation is no refusal of the request";
  } catch (const std::exception&) {
  }
  // The 7 is still there, so the fill is not rolled back along with the failed recomputation.
  EXPECT_EQ(b.rows_of("A"), (std::vector<ojson>{{"2026-01-01", 7.0, nullptr, 0.0}}));
}

TEST(CostFillApply, AllTargetWritesDatedRowsAndPassesOverLaterEntries) {
  FillBook b;
  // Three cases for one fill of 12 from 2026-10-01: A changes from 0, B's only row starts after
  // that day, and C already has the amount.
  b.cost("A", "2026-01-01", nullptr, {{"cogs_incl_tax", 300}, {"outsourcing", 0}});
  b.cost("B", "2026-11-01", nullptr, {{"cogs_incl_tax", 200}});
  b.cost("C", "2026-01-01", nullptr, {{"cogs_incl_tax", 100}, {"outsourcing", 12}});  // already 12
  const ojson req = {{"valid_from", "2026-10-01"}, {"target", "all"}, {"cols", {{"outsourcing", {{"mode", "flat"}, {"flat", 12}}}}}};
  const ojson r = cf::apply(b.con, req, quiet, "2026-10-15");
  EXPECT_EQ(r["later"], 1);
  EXPECT_EQ(r["changed"]["outsourcing"], 1);
  const std::string msg = r["message"];
  // Compares only the start of the message, because the recomputed count follows it.
  EXPECT_EQ(msg.rfind("1件のSKUを 2026-10-01 から変更しました（その他経費 1件）（この日より後の登録がある 1件は飛ばしました）／ ", 0), 0u)
      << msg;
  // A keeps its past and gets a dated row with its unit cost; B and C are untouched.
  EXPECT_EQ(b.rows_of("A"), (std::vector<ojson>{{"2026-01-01", 0.0, nullptr, 0.0}, {"2026-10-01", 0.0, nullptr, 12.0}}));
  EXPECT_EQ(b.rows_of("B").size(), 1u);
  EXPECT_EQ(b.rows_of("C").size(), 1u);
  SQLite::Statement q(b.con, "SELECT cogs_incl_tax FROM cost_profile WHERE valid_from = '2026-10-01'");
  // Asserts rather than expects, since reading a column without a row would throw. The row found
  // is A's new one, and its 300 shows that unit cost is carried over.
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getDouble(), 300);

  // Only later entries: nothing to write, the note says why.
  const ojson none = cf::apply(b.con, {{"valid_from", "2025-12-01"}, {"target", "all"},
                                      {"cols", {{"outsourcing", {{"mode", "flat"}, {"flat", 99}}}}}},
                              quiet, "2026-10-15");
  EXPECT_EQ(none["saved"], 0);
  // Counted per SKU: A now has two rows after 2025-12-01 but adds one, giving A, B and C.
  EXPECT_EQ(none["later"], 3);
  EXPECT_EQ(none["message"], "入れるSKUがありませんでした（この日より後の登録がある 3件は飛ばしました）");
}

TEST(CostFillApply, AveragesGoToEverySkuOrToTheSkusWithLabels) {
  FillBook b;
  actual_months(b);
  // B has label figures too, but no cost row, so it takes no part in the fill.
  b.cost("A", "2026-01-01", nullptr, {{"cogs_incl_tax", 300}, {"inbound_shipping", 0}, {"shipping_mfn", nullptr}});
  b.cost("C", "2026-01-01", nullptr, {{"cogs_incl_tax", 300}, {"inbound_shipping", 0}, {"shipping_mfn", nullptr}});
  const ojson r = cf::apply(b.con, {{"valid_from", "2026-10-01"},
                                   {"cols", {{"inbound_shipping", {{"mode", "avg"}}}, {"shipping_mfn", {{"mode", "avg"}}}}}},
                           quiet, "2026-10-15");
  // The shop-wide average of 30 yen reaches C as well, although C has no orders at all.
  EXPECT_EQ(r["changed"]["inbound_shipping"], 2);
  EXPECT_EQ(r["changed"]["shipping_mfn"], 1);  // C has no label figures
  SQLite::Statement q(b.con, "SELECT seller_sku, inbound_shipping, shipping_mfn FROM cost_profile JOIN sku USING (sku_id) "
                             "ORDER BY seller_sku");
  std::vector<ojson> got;
  while (q.executeStep())
    got.push_back({q.getColumn(0).getString(), q.getColumn(1).getDouble(),
                   q.getColumn(2).isNull() ? ojson(nullptr) : ojson(q.getColumn(2).getDouble())});
  EXPECT_EQ(got, (std::vector<ojson>{{"A", 30.0, 333.0}, {"C", 30.0, nullptr}}));
}

}  // namespace
