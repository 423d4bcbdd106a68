// Finances transactions and month planning: the planning rules as one table of dated cases on a
// real profile database, the type and breakdown tables against the fake Finances API over HTTP,
// storing months with their releases, and the 429, page-cap and two-year rules on a virtual clock.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/link/secrets.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/ingest/finances.hpp"
#include "app/platform/clock.hpp"
#include "tests/fakes/fake_finances.hpp"

namespace {

using store::testing::rows;
using nlohmann::json;
using fakes::FakeFinances;
namespace fin = ingest::finances;

// PagesPausesAndRefusals looks for this same text in the request query, so the two have to change
// together.
constexpr const char* MP = "A1VC38T7YXB528";

// A temporary database and its open connection. Members are destroyed in reverse order, so con
// closes before tmp goes; keep tmp declared first.
struct Db {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  std::string q(const std::string& sql) { return rows(con, sql); }
  // Writes the fetch record that fin_complete, last_fetched and gap_months read, without running a
  // fetch. The default note holds no cut or clamp mark, so the time alone decides whether the
  // month is final.
  void fetched(const std::string& ym, const std::string& at, const std::string& note = "listTransactions 1件") {
    SQLite::Statement st(con,
                         "INSERT INTO raw_report (source, report_type, period_start, period_end, fetched_at, "
                         "content_sha256, row_count, note) VALUES ('fin', 'Transactions', ?, ?, ?, ?, 0, ?)");
    st.bind(1, ym + "-01");
    st.bind(2, ym);
    st.bind(3, at);
    // Month plus time stands in the fingerprint column, which gives each pair its own value; no
    // planning rule reads it.
    st.bind(4, ym + at);
    st.bind(5, note);
    st.exec();
  }
};

// These three helpers dereference the parsed value unchecked, so they are meant for well-formed
// literals in the tests.
platform::SysTime at(const char* iso) { return core::parse_iso(iso)->utc; }
core::Instant instant(const char* iso) { return core::parse_iso(iso)->utc; }
fin::Day day(const char* ymd) { return *core::parse_date(ymd); }

// Numbers the tokens from tok-1 upwards, one per call, so a test can see whether headers were
// asked for again. The counter is shared, so it lives as long as either the provider or the test
// needs it.
core::HeaderProvider counting_headers(std::shared_ptr<std::atomic<int>> n) {
  return [n] { return core::HttpHeaders{{"x-amz-access-token", "tok-" + std::to_string(++*n)}}; };
}

// Collects log lines for later checks. The function from fn() keeps a pointer to this object, so
// the Log has to outlive everything that logs through it.
struct Log {
  std::vector<std::string> lines;
  core::LogFn fn() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
  // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

// An in-process stand-in for the client: `pages` pages of one transaction each, every page but
// the last with a token; records the parameters it was asked with.
class PagedClient : public fin::TransactionClient {
 public:
  // The base gets an empty endpoint and no header provider, which is enough because get is
  // overridden and sends nothing.
  explicit PagedClient(int pages) : TransactionClient("", MP, {}), pages_(pages) {}
  json get(const fin::Params& p) override {
    // Recording comes first, so n counts from 1 and is the number of the page being answered.
    asked.push_back(p);
    const int n = static_cast<int>(asked.size());
    // The first parameter is the start of the asked window. Using it as the posting time puts the
    // transaction inside whichever month was requested.
    json t = FakeFinances::transaction("T" + std::to_string(n), "Transfer", "RELEASED", p[0].second, 1);
    json body{{"transactions", json::array({t})}};  // the top-level form, without payload
    // n runs over all requests of this client. With pages_ = 1 no answer has a token, so one
    // client can serve several months with a single page each.
    if (n < pages_) body["nextToken"] = "p" + std::to_string(n + 1);
    return body;
  }
  std::vector<fin::Params> asked;

 private:
  int pages_;
};

// ------------------------------------------------------------------------------------------------
// Planning

TEST(FinancesPlan, CalendarRules) {
  // Two years before a leap day there is no 29 February, so the edge falls back to the 28th. That
  // is still after 1 February, which makes February too old and March the first month within
  // reach.
  EXPECT_EQ(fin::edge_day(day("2028-02-29")), day("2026-02-28"));
  EXPECT_TRUE(fin::too_old("2026-02", day("2028-02-29")));
  EXPECT_FALSE(fin::too_old("2026-03", day("2028-02-29")));
  EXPECT_EQ(fin::edge_month(day("2028-02-29")), "2026-03");
  // An edge exactly on the 1st keeps its month; the next case, with its edge on 2024-12-15, moves
  // on to January and over the year's end.
  EXPECT_EQ(fin::edge_month(day("2026-10-01")), "2024-10");
  EXPECT_EQ(fin::edge_month(day("2026-12-15")), "2025-01");
  // Two months back from January crosses into the previous year.
  EXPECT_EQ(fin::recent_months(day("2027-01-15")), (std::vector<std::string>{"2026-11", "2026-12", "2027-01"}));
  EXPECT_EQ(fin::prev_month(day("2027-01-15")), "2026-12");
  EXPECT_EQ(fin::due_day("2026-12"), day("2027-01-04"));
  // February 2028 ends on the 29th, so four days later is still the 4th.
  EXPECT_EQ(fin::due_day("2028-02"), day("2028-03-04"));
  // A reversed range is simply empty here, while parse_months below refuses the same mistake with
  // an error.
  EXPECT_TRUE(fin::months_between("2026-03", "2026-01").empty());
  EXPECT_EQ(fin::months_between("2026-11", "2027-02").size(), 4u);
  EXPECT_EQ(fin::parse_months("2026-05:2026-07"), (std::vector<std::string>{"2026-05", "2026-06", "2026-07"}));
  EXPECT_EQ(fin::parse_months("2026-05"), (std::vector<std::string>{"2026-05"}));
  EXPECT_THROW(fin::parse_months("2026-5"), core::UserError);
  EXPECT_THROW(fin::parse_months("2026-07:2026-05"), core::UserError);

  // Windows: Japan-time month bounds in UTC, the end 10 minutes before now, absent before the start.
  const auto now = instant("2026-08-10T03:00:00Z");
  // Japan is nine hours ahead of UTC, so July there begins at 15:00 UTC on 30 June and ends at
  // 15:00 UTC on 31 July.
  EXPECT_EQ(fin::month_window("2026-07", now),
            (std::pair<std::string, std::string>{"2026-06-30T15:00:00Z", "2026-07-31T15:00:00Z"}));
  EXPECT_EQ(fin::month_window("2026-08", now)->second, "2026-08-10T02:50:00Z");
  EXPECT_FALSE(fin::month_window("2026-09", now));
  // August in Japan began at 15:00 UTC, but the end of the window would be 14:55, before its
  // start, so there is none.
  EXPECT_FALSE(fin::month_window("2026-08", instant("2026-07-31T15:05:00Z")));  // its first 10 minutes
  // The oldest month starts an hour inside the service's two-year reach.
  EXPECT_EQ(fin::month_window("2024-10", instant("2026-10-01T01:00:00Z"))->first, "2024-10-01T02:00:00Z");
  // Two years before this moment is 28 February 2024 in UTC, earlier than the start of March in
  // Japan at 15:00 UTC on the leap day. The start therefore stays at the month's own beginning.
  EXPECT_EQ(fin::month_window("2024-03", instant("2026-02-28T18:00:00Z"))->first, "2024-02-29T15:00:00Z");
}

TEST(FinancesPlan, DatedCases) {
  // One fetch record to be stored before the case is judged; the times carry their own UTC offset.
  struct Fetch {
    const char* ym;
    const char* at;
    const char* note = "listTransactions 1件";
  };
  // One dated situation with everything the planner should say about it, so that acct_due,
  // next_due, gap_months and planned_months are checked against the same stored records.
  struct Case {
    const char* name;
    const char* today;
    std::vector<Fetch> fetched;
    bool due;
    const char* reason;
    const char* next;
    // The gaps are those counted from the earliest fetched month, not from the edge, even in the
    // backfill case.
    std::vector<std::string> gaps;
    std::vector<std::string> planned;
    bool backfill = false;
    const char* unsplit = nullptr;  // a month with an order row lacking the shipping split
  };
  // The table keeps pointers into this string through c_str(), so it has to be declared before the
  // cases and stay unchanged.
  const std::string cut = std::string("listTransactions 9件") + std::string(fin::CUT_NOTE);
  // The gap cases show where the rules divide: on 2026-06-10 March and April are gaps, while May,
  // fetched on its last day and so not final, is left to the previous-month rule. It is absent
  // from the gaps but still planned as a recent month.
  const Case cases[] = {
      {"never fetched", "2026-08-03", {}, true, "まだ1度も取っていないため取ります", "2026-08-03", {},
       {"2026-06", "2026-07", "2026-08"}},
      {"before the due day", "2026-08-03", {{"2026-07", "2026-08-02T03:00:00+00:00"}}, false,
       "前月（7月）はまだ出そろっていません。8/4 以降に取ります", "2026-08-04", {}, {"2026-06", "2026-07", "2026-08"}},
      {"on the due day", "2026-08-04", {{"2026-07", "2026-08-02T03:00:00+00:00"}}, true,
       "前月（7月）を確定させるため取ります", "2026-08-04", {}, {"2026-06", "2026-07", "2026-08"}},
      {"fetched on the due day", "2026-08-04", {{"2026-07", "2026-08-04T01:00:00+00:00"}}, false,
       "前月（7月）は確定済み。次は 9/4 以降", "2026-09-04", {}, {"2026-06", "2026-07", "2026-08"}},
      {"23:30 Japan time before the due day", "2026-08-10", {{"2026-07", "2026-08-03T14:30:00+00:00"}}, true,
       "前月（7月）を確定させるため取ります", "2026-08-10", {}, {"2026-06", "2026-07", "2026-08"}},
      {"00:10 Japan time on the due day", "2026-08-10", {{"2026-07", "2026-08-03T15:10:00Z"}}, false,
       "前月（7月）は確定済み。次は 9/4 以降", "2026-09-04", {}, {"2026-06", "2026-07", "2026-08"}},
      {"a month cut by the page cap is never final", "2026-08-10",
       {{"2026-07", "2026-08-05T01:00:00+00:00", cut.c_str()}}, true, "前月（7月）を確定させるため取ります",
       "2026-08-10", {}, {"2026-06", "2026-07", "2026-08"}},
      {"an unreadable fetch time", "2026-08-10", {{"2026-07", "yesterday"}}, true,
       "前月（7月）を確定させるため取ります", "2026-08-10", {}, {"2026-06", "2026-07", "2026-08"}},
      {"gaps of months fetched early", "2026-06-10",
       {{"2026-03", "2026-03-20T00:00:00+00:00"}, {"2026-04", "2026-04-25T00:00:00+00:00"},
        {"2026-05", "2026-05-31T00:00:00+00:00"}},
       true, "取れていない月（2026-03〜2026-04）の 2か月を取り返します", "2026-06-10", {"2026-03", "2026-04"},
       {"2026-03", "2026-04", "2026-05", "2026-06"}},
      {"a cut older month is a gap", "2026-06-10",
       {{"2026-03", "2026-04-20T00:00:00+00:00", cut.c_str()}, {"2026-04", "2026-05-10T00:00:00+00:00"},
        {"2026-05", "2026-06-05T00:00:00+00:00"}},
       true, "取れていない月（2026-03）の 1か月を取り返します", "2026-06-10", {"2026-03"},
       {"2026-03", "2026-04", "2026-05", "2026-06"}},
      {"an unsplit month", "2026-08-10", {{"2026-07", "2026-08-05T00:00:00+00:00"}}, true,
       "配送料の相殺を分けるため 1か月を取り直します", "2026-08-10", {}, {"2026-05", "2026-06", "2026-07", "2026-08"},
       false, "2026-05"},
      {"backfill from the edge", "2026-08-10", {{"2026-07", "2026-08-05T00:00:00+00:00"}}, true,
       "過去2年分の会計データを取っています（取れていない月があります）", "2026-08-10", {},
       fin::months_between("2024-09", "2026-08"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case keeps records and the backfill flag from reaching the next one.
    Db db;
    for (const auto& f : c.fetched) db.fetched(f.ym, f.at, f.note);
    // On 2026-08-10 the edge is 2024-08-10, so the backfill plan starts at 2024-09. The gaps
    // without from_edge stay empty, as the earliest fetched month, July, is already past the last
    // candidate, June.
    if (c.backfill) fin::set_backfill(db.con, true);
    if (c.unsplit) {
      // The second row lies in 2023-01, beyond the two-year reach. It has to be ignored: the
      // expected reason speaks of one month, and the plan adds only 2026-05.
      db.con.exec(fmt::format(
          "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, m_shipping, ship_split) VALUES "
          "('fin', '{0}', '{0}', '{0}-10', '注文', 350, 0), ('fin', '2023-01', '2023-01', '2023-01-10', '注文', 350, 0)",
          c.unsplit));
    }
    const auto today = day(c.today);
    const auto [due, reason] = fin::acct_due(db.con, today);
    EXPECT_EQ(due, c.due);
    EXPECT_EQ(reason, c.reason);
    // When a fetch is due, the next date is today itself; otherwise it is the due day that the
    // reason names.
    EXPECT_EQ(fin::next_due(db.con, today), day(c.next));
    EXPECT_EQ(fin::gap_months(db.con, today), c.gaps);
    EXPECT_EQ(fin::planned_months(db.con, today), c.planned);
  }
}

TEST(FinancesPlan, BackfillFlagAndLastFetched) {
  Db db;
  EXPECT_FALSE(fin::backfill_on(db.con));
  EXPECT_FALSE(fin::last_fetched(db.con));
  fin::set_backfill(db.con, true);
  EXPECT_TRUE(fin::backfill_on(db.con));
  // Overwrites the stored value directly, to show that text other than "1" reads as off.
  db.con.exec("UPDATE app_setting SET value = 'yes' WHERE key = 'acct_fin_backfill'");
  EXPECT_FALSE(fin::backfill_on(db.con));
  fin::set_backfill(db.con, false);
  // Switching off removes the row instead of storing another value.
  EXPECT_EQ(db.q("SELECT COUNT(*) FROM app_setting WHERE key = 'acct_fin_backfill'"), "0");
  db.fetched("2026-06", "2026-07-05T00:00:00+00:00");
  db.fetched("2026-07", "2026-08-01T09:00:00+00:00");
  // The latest time wins over all months, whichever month it belongs to.
  EXPECT_EQ(fin::last_fetched(db.con), "2026-08-01T09:00:00+00:00");
  // From the edge: every month from 2024-09 to June but the final June.
  auto from_edge = fin::gap_months(db.con, day("2026-08-10"), true);
  EXPECT_EQ(from_edge.front(), "2024-09");
  EXPECT_EQ(from_edge.back(), "2026-05");
  // Four months of 2024, twelve of 2025 and January to May of 2026 make 21. June, fetched on 5
  // July, is final, and July lies after the last candidate.
  EXPECT_EQ(from_edge.size(), 21u);
}

// The run step: planned months for an empty list, months 2.5 s apart, and the backfill flag
// cleared once every month from the edge is final.
TEST(FinancesPlan, IngestTakesPlannedMonthsAndEndsTheBackfill) {
  // Declared before the scope that points to it, so the clock is still alive when the scope ends.
  platform::FakeClock clock(at("2026-08-10T03:00:00Z"));
  platform::ScopedClock scoped(&clock);
  Db db;
  // 20 July is past the due day of every month up to June, so all of them are final and no gap
  // from the edge remains. The plan is then just the three recent months.
  for (const auto& ym : fin::months_between("2024-09", "2026-06")) db.fetched(ym, "2026-07-20T00:00:00+00:00");
  fin::set_backfill(db.con, true);
  PagedClient client(1);
  Log log;
  auto r = fin::ingest_with(db.con, client, MP, log.fn(), {}, &clock);
  EXPECT_EQ(r.months, (std::vector<std::string>{"2026-06", "2026-07", "2026-08"}));
  // Each month is answered with one page holding one transaction, hence three rows for three
  // months.
  EXPECT_EQ(r.rows, 3u);
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(client.asked.size(), 3u);
  // The second request is for July: the months are taken oldest first, and the first parameter is
  // the start of its window.
  EXPECT_EQ(client.asked[1][0].second, "2026-06-30T15:00:00Z");
  EXPECT_EQ(clock.now_utc(), at("2026-08-10T03:00:05Z"));  // two pauses between three months
  // The flag is dropped because gap_months from the edge is empty after the run, not because this
  // run fetched old months.
  EXPECT_FALSE(fin::backfill_on(db.con));
  EXPECT_EQ(log.count("  過去2年分の会計データを取り終えました"), 1);
  // July was recorded at 10 August on the virtual clock, after its due day, so this run made it
  // final.
  EXPECT_TRUE(fin::fin_complete(db.con, "2026-07"));
  EXPECT_EQ(fin::acct_due(db.con, day("2026-08-10")).second, "前月（7月）は確定済み。次は 9/4 以降");

  // A month outside the two-year reach is skipped without a request and still counted.
  auto old = fin::ingest_with(db.con, client, MP, log.fn(), {"2024-07"}, &clock);
  EXPECT_EQ(old.months, (std::vector<std::string>{"2024-07"}));
  // The count of requests is the same as before the call.
  EXPECT_EQ(client.asked.size(), 3u);
}

TEST(FinancesPlan, IngestNeedsTheStoredMarketplace) {
  store::testing::TempDb tmp;
  Db db;
  // The store points at a file this test never writes, so it holds no marketplace.
  linking::SecretStore store(tmp.path().parent_path() / "secrets.dat");
  // The empty header provider and log do no harm: the marketplace is required first, before a
  // client is built.
  EXPECT_THROW(fin::ingest(db.con, store, {}, {}), core::MissingSecret);
}

// ------------------------------------------------------------------------------------------------
// Transactions over HTTP

struct Http {
  // The order of these members matters: the clock comes before the scope that installs it, and the
  // fake server before the client, which takes its address. Keep the dependent ones later.
  platform::FakeClock clock{at("2026-08-10T03:00:00Z")};
  platform::ScopedClock scoped{&clock};
  FakeFinances fake;
  Db db;
  std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
  // The address ends in extra slashes, so the tests using this fixture also check that requests
  // still reach the right path.
  fin::TransactionClient client{fake.base() + "//", MP, counting_headers(n), &clock};
  Log log;
  // Fetches one month through the real client, with its pauses spent on the virtual clock.
  // Repeated calls share the database and the fake's transactions, as a later run would.
  fin::MonthResult month(const std::string& ym) {
    return fin::ingest_month(db.con, client, ym, MP, log.fn(), [this](double s) { clock.sleep_seconds(s); });
  }
};

TEST(FinancesFetch, OtherTransactionTypes) {
  // One transaction type with its description, and the row it should become.
  struct Case {
    const char* type;
    const char* desc;
    // Adds an item with an FBAFees breakdown. The same description then becomes an FBA fee in
    // m_fba_fee instead of an inventory charge in m_other.
    bool fba_fees;
    const char* want_type;
    const char* want_desc;
    const char* column;
    // False means that the row is still stored with its amount, but with a warning that names the
    // raw type.
    bool recognised;
  };
  // Pairs of rows differing only in fba_fees check that the breakdown decides the type. Others
  // cover padded text, the Reversal and Correction endings, an empty type, and unknown
  // descriptions kept as type/description.
  const Case cases[] = {
      {"Transfer", "Transfer to bank account", false, "振込み", "入金", "m_other", true},
      {"FBAInventoryReimbursement", "WAREHOUSE_LOST", false, "調整", "FBA在庫の返金 - 紛失: フルフィルメントセンター", "m_other", true},
      {"FBAInventoryReimbursement", "REVERSAL_REIMBURSEMENT", false, "調整", "FBA在庫の返金 - 購入者による返品", "m_other", true},
      {"FBAInventoryReimbursement", "CUSTOMER_RETURN_X", false, "調整", "FBA在庫の返金 - 購入者による返品", "m_other", true},
      {"FBAInventoryReimbursement", "FREE_REPLACEMENT", false, "調整", "FBAInventoryReimbursement/FREE_REPLACEMENT", "m_other", false},
      {"ProductAdsPayment", "", false, "注文外料金", "広告費の返金", "m_other_fee", true},
      {"Adjustment", " LabmanLabelPurchase ", false, "配送サービス", "Amazon 経由で購入した配送ラベル", "m_other", true},
      {"Adjustment", "Goodwill", false, "調整", "Adjustment/Goodwill", "m_other", false},
      {"ServiceFee", "DealParticipationEvent", false, "Amazon手数料", "タイムセールを提供する際の手数料", "m_fee", true},
      {"ServiceFee", "DealPerformanceEvent", false, "Amazon手数料", "タイムセールのパフォーマンスに基づく手数料", "m_fee", true},
      {"ServiceFee", "CouponParticipationEvent", false, "Amazon手数料", "クーポンを提供する際の手数料", "m_fee", true},
      {"ServiceFee", "CouponPerformanceEvent", false, "Amazon手数料", "クーポンのパフォーマンスベースに基づく手数料", "m_fee", true},
      {"ServiceFee", "VineCharge", false, "Amazon手数料", "Amazon Vine登録手数料", "m_fee", true},
      {"ServiceFee", "Subscription", false, "注文外料金", "月額登録料", "m_other", true},
      {"ServiceFee", "FBAPostInboundTransportation", true, "FBA手数料", "FBAパートナーキャリアによる納品の手数料", "m_fba_fee", true},
      {"ServiceFee", "FBAPostInboundTransportation", false, "FBA 在庫関連の手数料", "FBAパートナーキャリアの配送料", "m_other", true},
      {"ServiceFee", "FBARemoval", true, "FBA手数料", "FBA在庫の返送手数料", "m_fba_fee", true},
      {"ServiceFee", "FBARemoval", false, "FBA 在庫関連の手数料", "FBA在庫の返送手数料", "m_other", true},
      {"ServiceFee", "FBAStorageBilling", true, "FBA手数料", "FBA在庫保管手数料", "m_fba_fee", true},
      {"ServiceFee", "FBAStorageBilling", false, "FBA 在庫関連の手数料", "FBA在庫保管手数料", "m_other", true},
      {"ServiceFee - Reversal", "FBAStorageBilling", false, "FBA 在庫関連の手数料 - 取り消し", "FBA在庫保管手数料", "m_other", true},
      {"ServiceFee - Correction", "FBADisposal", false, "FBA 在庫関連の手数料 - 訂正", "FBA在庫の廃棄手数料", "m_other", true},
      {"ServiceFee", "FBALongTermStorageBilling", true, "FBA手数料", "FBA長期在庫保管手数料", "m_fba_fee", true},
      {"ServiceFee", "FBALongTermStorageBilling", false, "FBA 在庫関連の手数料", "FBA長期在庫保管手数料", "m_other", true},
      {"ServiceFee", "FBADisposal", true, "FBA手数料", "FBA在庫の廃棄手数料", "m_fba_fee", true},
      {"ServiceFee", "SomethingNew", false, "ServiceFee", "ServiceFee/SomethingNew", "m_other", false},
      {"ServiceFee", "Cost of Advertising", false, "ServiceFee", "ServiceFee/Cost of Advertising", "m_other", false},
      {"ServiceFee - Reversal", "Cost of Advertising", false, "ServiceFee - Reversal", "ServiceFee/Cost of Advertising",
       "m_other", false},
      {"Shipment - Correction", "Adj", false, "Shipment - Correction", "Shipment - Correction/Adj", "m_other", false},
      {"  Retrocharge ", "", false, "Retrocharge", "Retrocharge", "m_other", false},
      {"", "Mystery", false, "不明", "/Mystery", "m_other", false},
  };
  Http h;
  int i = 0;
  for (const auto& c : cases) {
    ++i;
    json items = json::array();
    if (c.fba_fees) items.push_back({{"breakdowns", json::array({FakeFinances::breakdown("FBAFees", -100)})}});
    // Only the second case gets a SKU, which is checked separately at the end; the item has no
    // breakdowns, so the amount can come only from the transaction's total.
    items.push_back(FakeFinances::item(i == 2 ? "PK-SOAP-04" : "", 1, json::array()));
    // The case number is also the minute of the posting time and the order id, by which each row
    // is found again. The table therefore has to stay under 60 cases.
    h.fake.add(FakeFinances::transaction("T" + std::to_string(i), c.type, "RELEASED",
                                         fmt::format("2026-07-10T00:{:02}:00Z", i), 100,
                                         FakeFinances::Ids{fmt::format("case-{:02}", i), "S1", "", ""}, items,
                                         c.desc));
  }
  auto r = h.month("2026-07");
  // Stops here if rows are missing, since the checks below look for one row per case.
  ASSERT_EQ(r.rows, std::size(cases));
  i = 0;
  for (const auto& c : cases) {
    ++i;
    SCOPED_TRACE(fmt::format("{} / {}{}", c.type, c.desc, c.fba_fees ? " with FBAFees" : ""));
    // A transfer to the bank is stored with its sign turned, so a total of 100 becomes -100; the
    // other types keep theirs.
    const double want = std::string(c.want_type) == "振込み" ? -100 : 100;
    EXPECT_EQ(h.db.q(fmt::format("SELECT txn_type, description, {0}, m_total, pay_sid FROM acct_txn "
                                 "WHERE order_id = 'case-{1:02}'",
                                 c.column, i)),
              fmt::format("{}|{}|{:.1f}|{:.1f}|S1", c.want_type, c.want_desc, want, want));
    const std::string raw = h.db.q(fmt::format("SELECT raw_type FROM acct_txn WHERE order_id = 'case-{:02}'", i));
    // The warning is looked up as a whole line built from the stored raw type, so it also checks
    // that raw_type keeps the name shown to the user.
    const bool warned =
        std::find(r.warnings.begin(), r.warnings.end(), "知らない項目 " + raw + " を「その他」に入れました") != r.warnings.end();
    EXPECT_EQ(warned, !c.recognised) << raw;
  }
  EXPECT_EQ(h.db.q("SELECT sku FROM acct_txn WHERE order_id = 'case-02'"), "PK-SOAP-04");
  EXPECT_EQ(h.db.q("SELECT raw_type FROM acct_txn WHERE order_id = 'case-06'"), "ProductAdsPayment");  // no description: the type alone
}

TEST(FinancesFetch, OrderBreakdownPairs) {
  // One pair of nested breakdown names and the money column in which its amount should land.
  struct Case {
    const char* type1;
    const char* type2;  // empty: a first level without nested breakdowns
    const char* column;
    // A second column that has to hold the same amount, for discounts and fees that are set
    // against shipping.
    const char* offset = nullptr;
  };
  // The pair DigitalServicesFee stands twice on purpose: two unknown items of one kind should give
  // a single warning.
  const Case cases[] = {
      {"ProductCharges", "OurPricePrincipal", "m_principal"},
      {"Tax", "OurPriceTax", "m_principal_tax"},
      {"Shipping", "ShippingPrincipal", "m_shipping"},
      {"Tax", "ShippingTax", "m_shipping_tax"},
      {"Other", "GiftwrapPrincipal", "m_giftwrap"},
      {"Tax", "GiftwrapTax", "m_giftwrap_tax"},
      {"Points", "PointsGranted", "m_points"},
      {"Points", "PointsReclaimed", "m_points"},
      {"Points", "PointsAdjusted", "m_points"},
      {"PromoRebates", "OurPriceDiscount", "m_promo"},
      {"PromoRebates", "ShippingDiscount", "m_promo", "m_ship_off_promo"},
      {"Tax", "OurPriceTaxDiscount", "m_promo_tax"},
      {"Tax", "ShippingTaxDiscount", "m_promo_tax", "m_ship_off_promo"},
      {"AmazonFees", "Commission", "m_fee"},
      {"AmazonFees", "RefundCommission", "m_fee"},
      {"AmazonFees", "ShippingHB", "m_fee"},
      {"AmazonFees", "FBAPerUnitFulfillmentFee", "m_fba_fee"},
      {"AmazonFees", "ShippingChargeback", "m_fba_fee", "m_ship_off_fee"},
      {"AmazonFees", "GiftwrapChargeback", "m_fba_fee", "m_ship_off_fee"},
      {"ItemWithheldTax", "MarketplaceFacilitatorTax", "m_withheld_tax"},
      {"AmazonFees", "DigitalServicesFee", "m_other_fee"},
      {"AmazonFees", "DigitalServicesFee", "m_other_fee"},
      {"Tax", "", "m_other_fee"},
  };
  Http h;
  json items = json::array();
  int i = 0;
  for (const auto& c : cases) {
    ++i;
    // Each case has its own amount, -10 for the first, -20 for the second and so on, so an amount
    // landing in another case's row would show.
    const double amount = -(10.0 * i);
    json bds = json::array();
    if (*c.type2) {
      bds.push_back(FakeFinances::breakdown(c.type1, amount, json::array({FakeFinances::breakdown(c.type2, amount)})));
    } else {
      bds.push_back(FakeFinances::breakdown(c.type1, amount));
    }
    // Offsets stand only against charged shipping.
    if (c.offset) bds.push_back(FakeFinances::breakdown("Shipping", 1000, json::array({FakeFinances::breakdown("ShippingPrincipal", 1000)})));
    // The case number serves as both SKU and quantity, which ties each stored row back to its
    // case.
    items.push_back(FakeFinances::item("P" + std::to_string(i), i, bds));
  }
  // No SKU, quantity 0 and no amounts: the item still becomes a row, with a null quantity and its
  // own description.
  items.push_back(FakeFinances::item("", 0, json::array(), "ギフト包装"));
  h.fake.add(FakeFinances::transaction("T1", "Shipment", "DEFERRED", "2026-07-10T00:00:00Z", 0,
                                       FakeFinances::Ids{"250-1", "S1", "", "R1"}, items));
  h.fake.add(FakeFinances::transaction("T2", "Shipment", "RELEASED", "2026-07-11T00:00:00Z", 0,
                                       FakeFinances::Ids{"250-2", "S1", "", ""}, json::array()));  // no items: no row
  auto r = h.month("2026-07");
  // One row per item of T1, the last being the gift wrap item; T2 adds nothing.
  ASSERT_EQ(r.rows, std::size(cases) + 1);
  i = 0;
  for (const auto& c : cases) {
    ++i;
    SCOPED_TRACE(fmt::format("{}/{}", c.type1, c.type2));
    const double amount = -(10.0 * i);
    const double shipping = c.offset ? 1000 : 0;
    // The total includes the shipping added for the offset cases: the eleventh has -110 against
    // 1000, so m_total is 890 while the offset column holds -110. Without an offset both shipping
    // columns have to add up to zero. The deferred status leaves pay_sid null, with R1 as the
    // release awaited.
    EXPECT_EQ(h.db.q(fmt::format("SELECT txn_type, quantity, {}, m_total, m_ship_off_promo + m_ship_off_fee, "
                                 "{}, status, release_txn_id, pay_sid IS NULL FROM acct_txn WHERE sku = 'P{}'",
                                 c.column, c.offset ? c.offset : "0", i)),
              fmt::format("注文|{}|{:.1f}|{:.1f}|{:.1f}|{}|留保中|R1|1", i, amount, amount + shipping,
                          c.offset ? amount : 0.0, c.offset ? fmt::format("{:.1f}", amount) : "0"));
  }
  EXPECT_EQ(h.db.q("SELECT quantity IS NULL, description, m_total FROM acct_txn WHERE sku IS NULL"), "1|ギフト包装|0.0");
  const std::vector<std::string> unknown{"知らない内訳 AmazonFees/DigitalServicesFee を「その他の手数料」に入れました",
                                         "知らない内訳 Tax/Tax を「その他の手数料」に入れました"};
  // The repeated pair appears once and the list is in order. A first level without nested
  // breakdowns is reported with its name doubled, as Tax/Tax.
  EXPECT_EQ(r.warnings, unknown);
  EXPECT_EQ(h.log.count("  [注意] 知らない内訳 AmazonFees/DigitalServicesFee"), 1);  // once per distinct pair

  // An amount no real answer holds refuses the month instead of being stored.
  json bad = FakeFinances::transaction("T9", "Shipment", "DEFERRED", "2026-07-10T00:00:00Z", 0, {},
                                       json::array({FakeFinances::item("P1", 1, json::array({FakeFinances::breakdown(
                                                                                   "Tax", 1e20)}))}));
  // Calls to_rows directly, so the refusal comes from reading the amount, before anything is
  // stored.
  EXPECT_THROW(fin::to_rows(json::array({bad}), "2026-07"), core::UserError);

  // Amounts sent as text: one that reads as a number counts as one, any other text is refused.
  const std::pair<json, std::optional<double>> texts[] = {
      {json(" 1200.5 "), 1200.5}, {json("-30"), -30.0}, {json(""), 0.0},
      {json("1,000"), std::nullopt}, {json("two"), std::nullopt}, {json("1e20"), std::nullopt},
  };
  for (const auto& [amount, want] : texts) {
    json t = FakeFinances::transaction("T8", "Transfer", "RELEASED", "2026-07-10T00:00:00Z", 0);
    t["totalAmount"]["currencyAmount"] = amount;
    if (!want) {
      EXPECT_THROW(fin::to_rows(json::array({t}), "2026-07"), core::UserError) << amount;
      continue;
    }
    json n = t;
    // Comparing with the row made from a number leaves the sign rule for transfers out of this
    // check, which concerns only how the text is read.
    n["totalAmount"]["currencyAmount"] = *want;  // the same amount sent as a number
    const auto rows = fin::to_rows(json::array({t}), "2026-07").rows;
    ASSERT_EQ(rows.size(), 1u) << amount;
    EXPECT_EQ(rows[0].m_total, fin::to_rows(json::array({n}), "2026-07").rows.at(0).m_total) << amount;
  }
}

TEST(FinancesFetch, RepostingsReleasesAndMonthReplacement) {
  Http h;
  using Ids = FakeFinances::Ids;
  // Builds the nested breakdown for a plain sale amount; a negative value gives the refund.
  auto principal = [](double v) {
    return json::array({FakeFinances::breakdown("ProductCharges", v, json::array({FakeFinances::breakdown("OurPricePrincipal", v)}))});
  };
  json items = json::array({FakeFinances::item("PK-TEA-001", 1, principal(1800))});
  // July: a held shipment whose release comes in August, one released within July, a refund
  // without reserve.
  h.fake.add(FakeFinances::transaction("T1", "Shipment", "DEFERRED", "2026-07-28T01:00:00Z", 1800,
                                       Ids{"250-1", "S-JUL", "", "R1"}, items));
  // The shipment names settlement S-JUN itself, while its release R2, which refers back to T2,
  // names S-JUL. This shows which of the two ends up as the paying settlement.
  h.fake.add(FakeFinances::transaction("T2", "Shipment", "DEFERRED_RELEASED", "2026-07-02T01:00:00Z", 1800,
                                       Ids{"250-2", "S-JUN", "", "R2"}, items));
  h.fake.add(FakeFinances::transaction("R2", "Shipment", "RELEASED", "2026-07-09T01:00:00Z", 1800,
                                       Ids{"250-2", "S-JUL", "T2", ""}, items));
  h.fake.add(FakeFinances::transaction("F1", "Refund", "RELEASED", "2026-07-12T01:00:00Z", -1800,
                                       Ids{"250-3", "S-JUL", "", ""},
                                       json::array({FakeFinances::item("PK-TEA-001", 1, principal(-1800))})));
  // Posted in August, so the July fetch cannot see it and T1 has to stay unpaid until August is
  // fetched.
  h.fake.add(FakeFinances::transaction("R1", "Shipment", "RELEASED", "2026-08-04T01:00:00Z", 1800,
                                       Ids{"250-1", "S-AUG", "T1", ""}, items));
  // Rows of the other sources for the same month stay as they are.
  h.db.con.exec("INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type) VALUES "
                "('csv', '2026-07', '2026-07', '2026-07-01', '注文'), ('api', 'S-JUL', '2026-07', '2026-07-01', '注文')");

  auto jul = h.month("2026-07");
  EXPECT_EQ(jul.transactions, 4);
  // Four transactions give three rows because R2 is the release of T2: it is kept in fin_release
  // and not stored as a second sale.
  EXPECT_EQ(jul.rows, 3u);
  const std::string want_jul =
      "2026-07-02T10:00:00+09:00|250-2|支払い実行済み|R2|S-JUL;"
      "2026-07-12T10:00:00+09:00|250-3|支払い実行済み|NULL|S-JUL;"
      "2026-07-28T10:00:00+09:00|250-1|留保中|R1|NULL";
  auto jul_rows = [&] {
    return h.db.q("SELECT posted_at, order_id, status, release_txn_id, pay_sid FROM acct_txn "
                  "WHERE source = 'fin' ORDER BY posted_at");
  };
  // Times are stored in Japan time: 01:00 UTC becomes 10:00+09:00. T2 has taken S-JUL from its
  // release and the refund carries its own settlement, while T1 is still held with no settlement.
  EXPECT_EQ(jul_rows(), want_jul);
  EXPECT_EQ(h.db.q("SELECT release_txn_id, settlement_id, posted_at, amount FROM fin_release"),
            "R2|S-JUL|2026-07-09T10:00:00+09:00|1800.0");
  EXPECT_EQ(h.log.lines.back(), "  2026-07: 取引 4件 → 3行");
  const std::string raw = "SELECT report_type, period_start, row_count, note, content_sha256 FROM raw_report WHERE source = 'fin'";
  // Kept whole, fingerprint included, to compare with the record after later fetches.
  const std::string first_raw = h.db.q(raw);
  // Cuts off the last column, the fingerprint, so that the readable part can be compared with
  // fixed text.
  EXPECT_EQ(first_raw.substr(0, first_raw.rfind('|')), "Transactions|2026-07-01|3|listTransactions 4件（住所は保存していない）");

  // August brings the release of T1: the July row learns its paying settlement.
  auto aug = h.month("2026-08");
  // The only August transaction is a release, so the month adds no row of its own but still
  // changes the July one.
  EXPECT_EQ(aug.rows, 0u);
  EXPECT_EQ(h.db.q("SELECT pay_sid FROM acct_txn WHERE order_id = '250-1'"), "S-AUG");

  // Fetching July again gives the same rows and fingerprint, resolved again, never a second copy.
  h.month("2026-07");
  EXPECT_EQ(h.db.q("SELECT COUNT(*) FROM acct_txn WHERE source = 'fin'"), "3");
  // The new July rows replaced the ones August had updated, so the settlement has to be found
  // again from the stored release.
  EXPECT_EQ(h.db.q("SELECT pay_sid FROM acct_txn WHERE order_id = '250-1'"), "S-AUG");
  EXPECT_EQ(h.db.q(raw + " AND period_end = '2026-07'"), first_raw);
  // One record for July and one for August: the second July fetch replaced its record.
  EXPECT_EQ(h.db.q("SELECT COUNT(*) FROM raw_report WHERE source = 'fin'"), "2");
  EXPECT_EQ(h.db.q("SELECT source, src_ref FROM acct_txn WHERE source <> 'fin' ORDER BY source"), "api|S-JUL;csv|2026-07");

  // A failure while storing rolls the whole month back.
  h.db.con.exec("CREATE TEMP TRIGGER no_record BEFORE INSERT ON raw_report BEGIN SELECT RAISE(ABORT, 'disk'); END");
  // A new refund would make a fourth July row, so the count below reveals whether part of the
  // failed fetch was kept. The trigger fails the insert of the fetch record.
  h.fake.add(FakeFinances::transaction("F2", "Refund", "RELEASED", "2026-07-20T01:00:00Z", -1800,
                                       Ids{"250-4", "S-JUL", "", ""},
                                       json::array({FakeFinances::item("PK-TEA-001", 1, principal(-1800))})));
  EXPECT_THROW(h.month("2026-07"), SQLite::Exception);
  EXPECT_EQ(h.db.q("SELECT COUNT(*) FROM acct_txn WHERE source = 'fin'"), "3");
  EXPECT_EQ(h.db.q(raw + " AND period_end = '2026-07'"), first_raw);
}

TEST(FinancesFetch, PagesPausesAndRefusals) {
  Http h;
  for (int i = 0; i < 3; ++i) {
    h.fake.add(FakeFinances::transaction("P" + std::to_string(i), "Transfer", "RELEASED",
                                         fmt::format("2026-07-0{}T00:00:00Z", i + 1), 1000));
  }
  // One transaction per page turns the three into three requests.
  h.fake.set_page_size(1);
  auto r = h.month("2026-07");
  EXPECT_EQ(r.rows, 3u);
  auto reqs = h.fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& q : reqs) {
    // The colons of the times have to arrive percent-encoded, and the window is repeated on every
    // page along with the token.
    EXPECT_NE(q.query.find("postedAfter=2026-06-30T15%3A00%3A00Z"), std::string::npos) << q.query;
    EXPECT_NE(q.query.find("postedBefore=2026-07-31T15%3A00%3A00Z"), std::string::npos) << q.query;
    EXPECT_NE(q.query.find("marketplaceId=A1VC38T7YXB528"), std::string::npos) << q.query;
  }
  EXPECT_EQ(reqs[0].query.find("nextToken"), std::string::npos);
  EXPECT_NE(reqs[2].query.find("nextToken=p3"), std::string::npos);
  EXPECT_EQ(reqs[2].token, "tok-3");  // headers asked afresh for every request
  // Two pauses of 2.5 seconds between three pages; there is none before the first or after the
  // last.
  EXPECT_EQ(h.clock.now_utc(), at("2026-08-10T03:00:05Z"));

  // 429 then 200: one 30-second wait, fresh headers for the retry.
  h.fake.set_page_size(100);
  h.fake.throttle(1);
  const auto before = h.clock.now_utc();
  EXPECT_EQ(h.month("2026-07").rows, 3u);
  // All three transactions now fit on one page, so no page pause mixes with the wait and the
  // difference is exactly 30 seconds.
  EXPECT_EQ(h.clock.now_utc() - before, std::chrono::seconds(30));
  reqs = h.fake.requests();
  // The three earlier requests plus the refused one and its retry.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[3].status, 429);
  EXPECT_EQ(reqs[4].status, 200);
  EXPECT_NE(reqs[3].token, reqs[4].token);

  // 429 twice: the error names the status, the month stays as it was.
  h.fake.throttle(2);
  try {
    h.month("2026-07");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // Comparing rfind from position 0 with 0 tests the beginning of the message; the rest of the
    // quoted body is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Finances API が 429 を返しました: {\"errors\"", 0), 0u) << e.what();
  }
  // A refusal on a later page: the body is quoted as an excerpt with control characters replaced.
  h.fake.set_page_size(1);
  // The failure is placed on the second page, after one page has already been read.
  h.fake.fail_page(2, 403, "Access\r\ndenied\x01" + std::string(300, 'x'));
  try {
    h.month("2026-07");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The excerpt is 200 characters long: 15 up to the space after "denied", then 185 of the 300
    // that follow. Line breaks and the control character have each become one space.
    EXPECT_EQ(std::string(e.what()), "Finances API が 403 を返しました: Access  denied " + std::string(185, 'x'));
  }
  // A page nested far deeper than any answer is refused as unreadable, never walked.
  std::string deep = R"({"payload":{"transactions":[)";
  // Ten thousand nested objects in otherwise valid JSON, sent with status 200, so neither the
  // status nor the syntax is the reason for the refusal.
  for (int i = 0; i < 10000; ++i) deep += R"({"a":)";
  deep += "0" + std::string(10000, '}') + "]}}";
  h.fake.fail_page(1, 200, deep);
  EXPECT_THROW(h.month("2026-07"), core::AppError);
  // None of the failed fetches removed or added rows of the month.
  EXPECT_EQ(h.db.q("SELECT COUNT(*) FROM acct_txn WHERE source = 'fin'"), "3");
}

// The oldest month the service serves: its start keeps inside the two-year reach, which the fake
// enforces like the service, and older months make no request at all.
TEST(FinancesFetch, OldestMonthStaysInsideTheReach) {
  Http h;
  // The edge is then 2024-10-01, so October 2024 is just within reach, while September has fallen
  // out of it.
  h.clock.set(at("2026-10-01T01:00:00Z"));  // 10:00 on 1 October in Japan
  h.fake.add(FakeFinances::transaction("P1", "Transfer", "RELEASED", "2024-10-15T00:00:00Z", 1000));
  auto r = h.month("2024-10");
  EXPECT_EQ(r.rows, 1u);
  ASSERT_EQ(h.fake.requests().size(), 1u);
  // The fake refuses a start beyond the reach, so a 200 shows that the start was moved forward
  // enough.
  EXPECT_EQ(h.fake.requests()[0].status, 200);
  auto old = h.month("2024-09");
  EXPECT_EQ(old.skipped, "2年より前は取れません");
  // The count is unchanged, so the skip was decided before asking the service.
  EXPECT_EQ(h.fake.requests().size(), 1u);
  // A month that has not begun asks nothing either.
  h.month("2026-11");
  EXPECT_EQ(h.fake.requests().size(), 1u);
  EXPECT_EQ(h.log.count("  2026-11: まだ始まっていないので飛ばします"), 1);
  // The edge month began late, so it is never final; the month after it began whole.
  EXPECT_FALSE(fin::fin_complete(h.db.con, "2024-10"));
  // November 2024 begins well after the edge, so its window is not shortened and a fetch this late
  // makes it final.
  h.month("2024-11");
  EXPECT_TRUE(fin::fin_complete(h.db.con, "2024-11"));
}

// The page cap: a month of exactly 400 pages is whole; one of more is stored as read, warned
// about in the log and the result, and stays non-final however late it was fetched.
TEST(FinancesFetch, PageCap) {
  platform::FakeClock clock(at("2026-08-10T03:00:00Z"));
  platform::ScopedClock scoped(&clock);
  // The two counts lie on either side of the cap. Each gets its own database, since the page count
  // of the client starts anew too.
  for (int pages : {400, 401}) {
    SCOPED_TRACE(pages);
    Db db;
    PagedClient client(pages);
    Log log;
    // Pauses do nothing here, so hundreds of pages leave the virtual time unchanged.
    auto r = fin::ingest_month(db.con, client, "2026-07", MP, log.fn(), [](double) {});
    // Both ask exactly 400 times. What tells them apart is whether the last page read still
    // carried a token.
    EXPECT_EQ(client.asked.size(), 400u);
    EXPECT_EQ(r.rows, 400u);
    const bool cut = pages > 400;
    EXPECT_EQ(r.cut, cut);
    EXPECT_EQ(log.count("  [警告] 2026-07: ページが多すぎるため 400 ページで打ち切りました"), cut ? 1 : 0);
    EXPECT_EQ(r.warnings, cut ? std::vector<std::string>{"2026-07: ページが多すぎるため 400 ページで打ち切りました"}
                              : std::vector<std::string>{});
    // The fetch on 10 August is late enough for July, so only the cut note can keep the month from
    // being final.
    EXPECT_EQ(fin::fin_complete(db.con, "2026-07"), !cut);
    // On 10 September July is the last month that can be a gap. The cut month shows up there and
    // so will be planned again.
    EXPECT_EQ(fin::gap_months(db.con, day("2026-09-10")), cut ? std::vector<std::string>{"2026-07"}
                                                              : std::vector<std::string>{});
  }
}

// The hand-made cases of the fake seller's months (its order books left out) go through whole:
// every kind of transaction they hold is read, a release posted in the next month pays the
// earlier row.
TEST(FinancesFetch, SampleSellerMonths) {
  Http h;
  h.fake.use_sample_data(core::now_utc(), 4, false);
  // The months are given explicitly, so no planning takes place and all four are fetched in order
  // through the HTTP client.
  auto r = fin::ingest_with(h.db.con, h.client, MP, h.log.fn(), fin::months_between("2026-05", "2026-08"), &h.clock);
  EXPECT_EQ(r.months.size(), 4u);
  // A lower bound is enough here; the exact rows for each type are covered by the table tests
  // above.
  EXPECT_GT(r.rows, 30u);
  EXPECT_NE(std::find(r.warnings.begin(), r.warnings.end(),
                      "知らない内訳 AmazonFees/DigitalServicesFee を「その他の手数料」に入れました"),
            r.warnings.end());
  EXPECT_NE(std::find(r.warnings.begin(), r.warnings.end(),
                      "知らない項目 MiscAdjustment/GoodwillCredit を「その他」に入れました"),
            r.warnings.end());
  // The June order is paid by a settlement known only from a release in the next month, so this
  // checks the link between months fetched in one run.
  EXPECT_EQ(h.db.q("SELECT pay_sid FROM acct_txn WHERE order_id = '250-202606-0000002' AND sku = 'PK-MUG-002'"),
            "3020260701");
  // Reversals on the 20th: August's is not posted yet on the 10th.
  EXPECT_EQ(h.db.q("SELECT COUNT(*) FROM acct_txn WHERE txn_type = 'FBA 在庫関連の手数料 - 取り消し'"), "3");
  // As in the type table, a transfer to the bank is stored as a negative amount.
  EXPECT_EQ(h.db.q("SELECT m_other FROM acct_txn WHERE txn_type = '振込み' AND src_ref = '2026-07'"), "-10000.0");
}

}  // namespace
