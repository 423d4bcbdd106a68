// Finances transactions: the seller's financial transactions of one Japan-time calendar month,
// read page by page from the SP-API Finances API (list transactions) and turned into "fin" rows of
// acct_txn in the vocabulary of the monthly transaction CSV (one row per order item for shipments
// and refunds, one per transaction otherwise). Each fetch replaces its month whole and writes one
// fetch record; reserve releases are kept in fin_release and fill in the paying settlement.
// The month planning (which months, when, and the run step) lives in this module too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/config.hpp"
#include "app/core/http_client.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/acct_rollup.hpp"

namespace SQLite {
class Database;
}
namespace platform {
class Clock;
}
namespace linking {
class SecretStore;
class TokenCache;
}

namespace ingest::finances {

inline constexpr std::string_view PATH = "/finances/2024-06-19/transactions";
inline constexpr std::string_view REPORT_TYPE = "Transactions";
inline constexpr double PAUSE = 2.5;        // s between pages, and between months
inline constexpr double RETRY_WAIT = 30.0;  // s after a 429
inline constexpr int MAX_PAGES = 400;
inline constexpr std::chrono::minutes END_MARGIN{10};
inline constexpr std::chrono::seconds TIMEOUT{60};
// The service refuses a postedAfter more than two years back; the oldest month's start keeps
// this much distance from that limit.
inline constexpr std::chrono::hours REACH_MARGIN{1};
// Set into a fetch record's note when the page cap cut the month: such a month is never final.
inline constexpr std::string_view CUT_NOTE = "（400ページで打ち切り）";
// Set when the month's start lay beyond the two-year reach and was moved inside it: the month's
// first hours are missing, so it is never final either.
inline constexpr std::string_view CLAMP_NOTE = "（2年の期限のため月初めから取れず）";

inline constexpr std::string_view STATUS_HELD = "留保中";
inline constexpr std::string_view STATUS_PAID = "支払い実行済み";

using Params = std::vector<std::pair<std::string, std::string>>;
using Sleep = std::function<void(double)>;  // seconds

// One page of list transactions. The only place that talks to the network: any object with the
// same `get` can stand in for it.
class TransactionClient {
 public:
  // `base` loses trailing slashes; `headers` is asked before every request; waits through `clock`.
  TransactionClient(std::string base, std::string marketplace_id, core::HeaderProvider headers,
                    platform::Clock* clock = nullptr);
  virtual ~TransactionClient() = default;
  // The decoded JSON object of one page. A 429 waits RETRY_WAIT and sends the request once more;
  // a final status of 400 or above raises "Finances API が {status} を返しました: {body}" (an
  // excerpt of 200 characters).
  virtual nlohmann::json get(const Params& params);
  const std::string& marketplace_id() const { return mp_; }

 private:
  std::string base_;
  std::string mp_;
  core::HeaderProvider headers_;
  platform::Clock* clock_;
};

// The text of a refused request (body passed whole; the excerpt is taken here).
std::string api_error_text(int status, std::string_view body);

// (postedAfter, postedBefore) of the month as "YYYY-MM-DDTHH:MM:SSZ": Japan-time month bounds,
// the end at most now - END_MARGIN, the start no earlier than two years before now plus
// REACH_MARGIN; absent for a month that has not begun (or lies wholly out of reach).
std::optional<std::pair<std::string, std::string>> month_window(std::string_view ym,
                                                               std::optional<core::Instant> now = std::nullopt);

// Every transaction of the month, in the order received; logs and returns nothing for a month that
// has not begun. `cut` (when given) says whether the page cap stopped the walk with pages pending.
nlohmann::json fetch_month(TransactionClient& client, std::string_view ym, std::string_view mp,
                           const core::LogFn& log, const Sleep& sleep, std::optional<core::Instant> now = std::nullopt,
                           bool* cut = nullptr);

// A re-posting: status RELEASED with a DEFERRED_TRANSACTION_ID.
bool is_repost(const nlohmann::json& t);
// (kept, dropped), each in the order received.
std::pair<nlohmann::json, nlohmann::json> drop_reposts(nlohmann::json txs);

struct Classified {
  std::string txn_type;
  std::string description;
  Money column = M_OTHER;
  bool recognised = true;
};
// The CSV type, description and money column of a transaction that is not a Shipment or Refund.
Classified classify(const nlohmann::json& t);

struct Converted {
  AcctRows rows;                      // sorted by (biz_date, posted_at, txn_type)
  std::vector<std::string> warnings;  // in the order produced, repeats included
};
// The "fin" rows of the month `ym` (re-postings dropped). Every amount passes the number check
// (UserError for a value no real answer holds). Pure.
Converted to_rows(const nlohmann::json& txs, std::string_view ym);

struct Release {
  std::string release_txn_id;
  std::string settlement_id;
  std::optional<std::string> posted_at;
  double amount = 0;
};
// The release records of the re-postings among `txs` that carry a transaction id and a
// SETTLEMENT_ID. Pure.
std::vector<Release> releases_of(const nlohmann::json& txs);

// Fills pay_sid of "fin" rows from fin_release; answers the number of rows changed.
std::size_t resolve_releases(SQLite::Database& con);

// 64 lower-case hexadecimal digits over the rows' posting instant, type, order, SKU and total.
std::string fingerprint(const AcctRows& rows);

// Replaces the month's "fin" rows, upserts the releases, resolves pay_sid and writes the month's
// fetch record, in one BEGIN IMMEDIATE transaction. `cut` marks the record as cut by the page
// cap, `clamped` as begun late by the two-year reach. Answers the number of rows inserted.
std::size_t store_month(SQLite::Database& con, std::string_view ym, const AcctRows& rows, std::int64_t n_txn,
                        const std::vector<Release>& releases = {}, bool cut = false, bool clamped = false);

struct MonthResult {
  std::string ym;
  std::int64_t transactions = 0;  // received, re-postings included
  std::size_t rows = 0;           // stored
  std::size_t outside = 0;        // rows dated in another month
  std::vector<std::string> warnings;  // distinct, sorted; the cap warning last
  std::optional<std::string> skipped;
  bool cut = false;
};
// One month from fetch to store. A month too old for the service is skipped without a request.
MonthResult ingest_month(SQLite::Database& con, TransactionClient& client, std::string_view ym, std::string_view mp,
                         const core::LogFn& log, const Sleep& sleep, std::optional<core::Instant> now = std::nullopt);

// ---- month planning -------------------------------------------------------------------------

using Day = std::chrono::year_month_day;

inline constexpr std::string_view BACKFILL_KEY = "acct_fin_backfill";
inline constexpr int REACH_YEARS = 2;
inline constexpr int FRESH_DAYS = 3;

// Today's Japan-time date through the process clock.
Day jst_today();
// "YYYY-MM" of a day; the day of "YYYY-MM" (its first); absent when not a month.
std::string month_text(Day d);
std::optional<Day> month_first(std::string_view ym);

Day month_end(std::string_view ym);  // UserError when `ym` is not a month
std::vector<std::string> months_between(std::string_view a, std::string_view b);
// The edge day: today's month and day REACH_YEARS earlier, the 28th for 29 February.
Day edge_day(std::optional<Day> today = std::nullopt);
bool too_old(std::string_view ym, std::optional<Day> today = std::nullopt);
std::string edge_month(std::optional<Day> today = std::nullopt);
std::string prev_month(std::optional<Day> day = std::nullopt);
Day due_day(std::string_view ym);  // month_end + 4 days
// True when the month's latest "fin" fetch was made in Japan time after month_end + FRESH_DAYS
// and was not cut by the page cap. `today` plays no part.
bool fin_complete(SQLite::Database& con, std::string_view ym, std::optional<Day> today = std::nullopt);
std::optional<std::string> last_fetched(SQLite::Database& con);
std::vector<std::string> recent_months(std::optional<Day> today = std::nullopt, int back = 2);
std::vector<std::string> unsplit_months(SQLite::Database& con, std::optional<Day> today = std::nullopt);
bool backfill_on(SQLite::Database& con);
void set_backfill(SQLite::Database& con, bool on);
std::vector<std::string> gap_months(SQLite::Database& con, std::optional<Day> today = std::nullopt,
                                    bool from_edge = false);
std::vector<std::string> planned_months(SQLite::Database& con, std::optional<Day> today = std::nullopt);
// (due, the Japanese reason shown to the user) for a full run.
std::pair<bool, std::string> acct_due(SQLite::Database& con, std::optional<Day> today = std::nullopt);
Day next_due(SQLite::Database& con, std::optional<Day> today = std::nullopt);

struct Result {
  std::vector<std::string> months;  // handled, too old ones included
  std::size_t rows = 0;
  std::vector<std::string> warnings;
};
// The run step over `client`: every month of `months` (empty: planned_months), 2.5 s apart, then
// the backfill flag and the deal fee rebuild request. Pauses and "now" through `clock`.
Result ingest_with(SQLite::Database& con, TransactionClient& client, std::string_view mp, const core::LogFn& log,
                   std::vector<std::string> months = {}, platform::Clock* clock = nullptr);
// The run step with the stored marketplace and endpoint (MissingSecret, BadEndpoint before any
// request) and the SP-API headers of `headers`.
Result ingest(SQLite::Database& con, const linking::SecretStore& s, core::HeaderProvider headers,
              const core::LogFn& log, std::vector<std::string> months = {}, platform::Clock* clock = nullptr);
// The same with headers asked of the token cache before every request.
Result ingest(SQLite::Database& con, const linking::SecretStore& s, linking::TokenCache& tok, const core::LogFn& log,
              std::vector<std::string> months = {}, platform::Clock* clock = nullptr);

// "A:B" (inclusive) or "A" as a list of months; UserError for anything else.
std::vector<std::string> parse_months(std::string_view spec);

// Developer subcommand `finances [--months A:B] [--profile P]`.
int main(const std::vector<std::string>& args);

}  // namespace ingest::finances
