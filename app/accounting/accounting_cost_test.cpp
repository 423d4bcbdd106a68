#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/accounting/accounting.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

namespace ac = accounting;

struct Db {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});

  // A cost row of `sku` (the SKU is created on first use); `to` empty = still in force.
  void cost(const std::string& sku, const std::string& from, const std::string& to, std::optional<double> cogs,
            double inbound = 0, std::optional<std::int64_t> id = std::nullopt) {
    SQLite::Statement s(con, "INSERT OR IGNORE INTO sku (product_id, seller_sku) VALUES (9997, ?)");
    s.bind(1, sku);
    s.exec();
    SQLite::Statement st(con,
                         "INSERT INTO cost_profile (id, sku_id, valid_from, valid_to, cogs_incl_tax, inbound_shipping, "
                         "storage, outsourcing, source, created_at) "
                         "SELECT ?, sku_id, ?, ?, ?, ?, 2, 3, 'manual', 'x' FROM sku WHERE seller_sku = ?");
    if (id) {
      st.bind(1, *id);
    } else {
      st.bind(1);
    }
    st.bind(2, from);
    if (to.empty()) {
      st.bind(3);
    } else {
      st.bind(3, to);
    }
    if (cogs) {
      st.bind(4, *cogs);
    } else {
      st.bind(4);
    }
    st.bind(5, inbound);
    st.bind(6, sku);
    st.exec();
  }
  void legacy(const std::string& sku, double cogs, bool applied) {
    SQLite::Statement st(con,
                         "INSERT INTO legacy_cost (seller_sku, cogs_incl_tax, valid_from, file_sha256, imported_at, "
                         "applied_at) VALUES (?, ?, '2025-01-01', 'h', 'x', ?)");
    st.bind(1, sku);
    st.bind(2, cogs);
    if (applied) {
      st.bind(3, "2026-01-01T00:00:00+00:00");
    } else {
      st.bind(3);
    }
    st.exec();
  }
};

ac::Txn sale(std::string sku, std::string day, std::int64_t qty, std::string type = "注文") {
  ac::Txn t;
  t.txn_type = std::move(type);
  t.sku = std::move(sku);
  t.biz_date = std::move(day);
  t.quantity = qty;
  return t;
}

TEST(AccountingCost, BookValuesEachSaleOnItsDay) {
  Db db;
  db.cost("A", "2026-04-01", "2026-05-16", 1000);
  db.cost("A", "2026-05-16", "", 1100);
  db.cost("B", "2026-06-01", "2026-07-01", 800);  // history starts after the sale
  db.cost("B", "2026-07-01", "", 900);
  db.cost("C", "2026-01-01", "2026-03-01", 500);  // history closed before the sale
  db.cost("C", "2026-03-01", "2026-04-01", 600);
  db.cost("O", "2026-01-01", "", 400);  // overlapping open rows: the latest start is in force
  db.cost("O", "2026-05-01", "", 450);
  db.cost("T", "2026-05-01", "", 10, 0, 50);  // the same start twice: the larger id
  db.cost("T", "2026-05-01", "", 20, 0, 40);
  db.cost("N", "2026-05-01", "2026-05-15", 300);  // a row without a cost
  db.cost("N", "2026-05-15", "", std::nullopt);
  db.legacy("L", 700, false);
  db.legacy("M", 650, true);  // already taken into the cost master
  db.legacy("A", 5, false);   // a SKU with cost rows ignores its legacy cost

  auto book = ac::cogs_lookup(db.con, "2026-05");
  EXPECT_EQ(book.end(), "2026-05-31");
  struct Case {
    const char *sku, *day;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"A", "2026-05-15", 1000}, {"A", "2026-05-16", 1100}, {"A", "", 1100},  {"B", "2026-05-10", 800},
      {"C", "2026-05-10", 600},  {"C", "2026-02-28", 500},  {"C", "2026-01-01", 500},  {"O", "2026-05-10", 450}, {"O", "2026-04-30", 400},
      {"T", "2026-05-10", 10},   {"N", "2026-05-10", 300},  {"N", "2026-05-20", std::nullopt},
      {"L", "2026-05-10", 700},  {"M", "2026-05-10", std::nullopt}, {"X", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(book.at(c.sku, c.day), c.want) << c.sku << " " << c.day;
  EXPECT_EQ(book("A"), 1100);

  // 30 units before the change and 20 after: 52,000, not 55,000 at the month-end cost.
  const ac::Txns rows = {sale("A", "2026-05-05", 10), sale("A", "2026-05-10", 10), sale(" A ", "2026-05-15", 10),
                         sale("A", "2026-05-20", 20)};
  auto totals = ac::cost_totals(rows, book);
  EXPECT_EQ(totals.totals.at("A"), 52000);
  EXPECT_TRUE(totals.no_cost.empty());
  const ac::CostMap month_end{{"A", 1100}};
  EXPECT_EQ(ac::cost_totals(rows, month_end).totals.at("A"), 55000);  // a plain map knows no days

  // A refund returns units, an adjustment moves none but still needs a cost; one row without a
  // cost takes the SKU's whole total away.
  const ac::Txns mixed = {sale("A", "2026-05-20", 2, "返金"), sale("A", "2026-05-20", 5, "調整"),
                          sale("Z", "2026-05-20", 1, "調整"), sale("N", "2026-05-10", 1), sale("N", "2026-05-20", 1),
                          sale("L", "2026-05-03", 3), sale("", "2026-05-03", 9)};
  auto m = ac::cost_totals(mixed, book);
  EXPECT_EQ(m.totals, (std::map<std::string, double, std::less<>>{{"A", -2200}, {"L", 2100}}));
  EXPECT_EQ(m.no_cost, (std::set<std::string, std::less<>>{"N", "Z"}));
  EXPECT_EQ(ac::sku_quantities(mixed), (std::map<std::string, std::int64_t, std::less<>>{
                                           {"A", -2}, {"L", 3}, {"N", 2}, {"Z", 0}}));

  // A function as the source.
  ac::CostFn fn = [](std::string_view sku) -> std::optional<double> {
    return sku == "Z" ? std::optional<double>(7) : std::nullopt;
  };
  EXPECT_EQ(ac::cost_totals({sale("Z", "2026-05-01", 3)}, fn).totals.at("Z"), 21);

  // The ledger books the month's cost of goods in r05 and lists the SKUs without a cost.
  ac::CostSource src(book);
  auto led = ac::month_ledger(mixed, &src);
  EXPECT_EQ(led.rows.at("r05"), -2200 + 2100);
  EXPECT_EQ(led.no_cost, (std::vector<std::string>{"N", "Z"}));
  EXPECT_TRUE(led.unmapped.empty());
}

TEST(AccountingCost, WholeRowOnTheMonthEnd) {
  Db db;
  db.cost("A", "2026-04-01", "2026-05-16", 1000, 50);
  db.cost("A", "2026-05-16", "", 1100, 60);
  db.legacy("L", 700, false);
  auto lookup = ac::cost_lookup(db.con, "2026-05");
  EXPECT_EQ(lookup("A"), (ac::CostValues{1100.0, 60.0, 2.0, 3.0}));
  EXPECT_EQ(lookup("L"), (ac::CostValues{700.0, 0.0, 0.0, 0.0}));
  EXPECT_FALSE(lookup("X"));
  EXPECT_EQ(ac::cost_lookup(db.con, "2026-04")("A"), (ac::CostValues{1000.0, 50.0, 2.0, 3.0}));
}

}  // namespace
