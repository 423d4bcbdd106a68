/*
 * Fetches the stock summaries page by page over HTTP, flattens them into rows and replaces the
 * inventory_snapshot table with them. The command line entry builds its context and calls ingest,
 * which runs fetch_all, to_rows and store in that order and then has the stored stock captured.
 * One timestamp, taken before the first request, goes onto each row and decides whether the result
 * is newer than what the database holds. When a fetch yields no rows, that time is kept in a mark
 * under STATE_KEY instead, so taken_at can still answer.
 */
#include "app/ingest/inventory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>
#include <map>

#include "app/core/json_text.hpp"
#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/ingest/report_texts.hpp"
#include "app/ingest/stock_capture.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/recalc.hpp"
#include "app/platform/clock.hpp"

namespace ingest::inventory {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

// A JSON number, checked; absent for anything else.
std::optional<double> number(const json* j) {
  // A null pointer is accepted, so the result of member() can be passed straight in. Digits inside
  // a JSON string do not count as a number.
  if (!j || !j->is_number()) return std::nullopt;
  return check(j->get<double>(), j->dump());
}

// A quantity: a number's integer part, 0 for anything that is not a number.
std::int64_t qty(const json* j) {
  auto v = number(j);
  return v ? static_cast<std::int64_t>(std::trunc(*v)) : 0;
}

// Returns a pointer into obj, valid while obj lives unchanged. A key whose value is JSON null
// still gives a non-null pointer, so callers see it as present.
const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::string text(const json* j) { return j && j->is_string() ? j->get<std::string>() : std::string(); }

std::int64_t unsellable_of(const json* u) {
  if (!u) return 0;
  if (u->is_object()) {
    // A total that is present wins even when it is not a number; the result is then 0 and the
    // other members are not added up.
    if (const json* t = member(*u, "totalUnfulfillableQuantity")) return qty(t);
    // Fractions are added first and cut once at the end: 1.5 and 1.5 make 3. Members that are not
    // numbers are passed over.
    double sum = 0;
    for (const auto& [k, v] : u->items()) {
      if (auto n = number(&v)) sum += *n;
    }
    return static_cast<std::int64_t>(std::trunc(sum));
  }
  return qty(u);
}

// Units under research: an object with its total and a breakdown by how long the research runs;
// without the total, the breakdown's quantities added up; a bare number as it stands.
std::int64_t researching_of(const json* r) {
  if (!r || !r->is_object()) return qty(r);
  if (const json* t = member(*r, "totalResearchingQuantity")) return qty(t);
  std::int64_t sum = 0;
  // Each quantity is cut to its integer part before adding, so 1.5 and 1.5 make 2 here. Entries
  // that are not objects add 0.
  if (const json* b = member(*r, "researchingQuantityBreakdown"); b && b->is_array())
    for (const auto& e : *b) sum += qty(member(e, "quantity"));
  return sum;
}

}  // namespace

// Trailing slashes are stripped because get() appends a path that begins with one. The clock is
// not owned and must outlive the client; null means the platform clock.
InventoryClient::InventoryClient(std::string base, std::string marketplace, core::HeaderProvider headers,
                                 platform::Clock* clock)
    : base_(std::move(base)), mp_(std::move(marketplace)), headers_(std::move(headers)), clock_(clock) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

json InventoryClient::get(const Params& params) {
  const std::string url = core::with_query(base_ + "/fba/inventory/v1/summaries", params);
  const core::HttpResponse r =
      core::get_once_more_after_429(url, headers_, TIMEOUT, clock_ ? *clock_ : platform::clock(), RETRY_WAIT);
  if (r.status >= 400) {
    throw core::AppError(fmt::format("在庫APIが {} を返しました: {}", r.status,
                                     ingest::report_texts::excerpt(r.body, 200)));
  }
  // An unparsable body arrives as a discarded value, which has to be caught here before fetch_all
  // looks for members in it.
  json page = core::parse_answer(r.body);
  if (page.is_discarded()) {
    throw core::AppError(fmt::format("在庫APIの答えを読めません ({}): {}", r.status,
                                     ingest::report_texts::excerpt(r.body, 200)));
  }
  return page;
}

// Turns summaries into rows in their given order, all stamped with the same time. Anything but an
// array gives no rows.
std::vector<Row> to_rows(const json& summaries, const std::string& taken_at) {
  std::vector<Row> rows;
  if (!summaries.is_array()) return rows;
  rows.reserve(summaries.size());
  for (const auto& s : summaries) {
    std::string sku = text(member(s, "sellerSku"));
    // The SKU identifies a row, so an entry without one is dropped. This also catches entries that
    // are not objects, since member() finds nothing in them.
    if (sku.empty()) continue;
    Row r;
    r.seller_sku = std::move(sku);
    r.asin = text(member(s, "asin"));
    r.fnsku = text(member(s, "fnSku"));
    r.taken_at_utc = taken_at;
    // A shared empty object lets det be a plain reference in both cases. An entry without details
    // still becomes a row, with zero quantities.
    static const json empty = json::object();
    const json* d = member(s, "inventoryDetails");
    const json& det = d && d->is_object() ? *d : empty;
    r.fulfillable = qty(member(det, "fulfillableQuantity"));
    r.unsellable = unsellable_of(member(det, "unfulfillableQuantity"));
    r.inbound_working = qty(member(det, "inboundWorkingQuantity"));
    r.inbound_shipped = qty(member(det, "inboundShippedQuantity"));
    r.inbound_receiving = qty(member(det, "inboundReceivingQuantity"));
    const json* res = member(det, "reservedQuantity");
    r.reserved_customer = res ? qty(member(*res, "pendingCustomerOrderQuantity")) : 0;
    r.reserved_total = res ? qty(member(*res, "totalReservedQuantity")) : 0;
    r.researching = researching_of(member(det, "researchingQuantity"));
    rows.push_back(std::move(r));
  }
  return rows;
}

// Collects the entries of all pages into one array, following nextToken until a page gives none.
// The sleep, log and truncated arguments may each be empty or null.
json fetch_all(InventoryClient& client, const std::string& mp, const std::function<void(double)>& sleep,
               const core::LogFn& log, bool* truncated) {
  json all = json::array();
  std::optional<std::string> token;
  int pages = 0;
  if (truncated) *truncated = false;
  for (;;) {
    Params p{{"details", "true"}, {"granularityType", "Marketplace"}, {"granularityId", mp},
             {"marketplaceIds", mp}};
    if (token) p.emplace_back("nextToken", *token);
    json page = client.get(p);
    ++pages;
    const json* payload = member(page, "payload");
    // The list is looked for inside payload when that is an object, otherwise at the top level of
    // the page. The pagination member is read from the top level either way.
    const json& holder = payload && payload->is_object() ? *payload : page;
    if (const json* list = member(holder, "inventorySummaries"); list && list->is_array()) {
      for (const auto& s : *list) all.push_back(s);
    }
    // Clearing the old token first makes a page without a new one end the loop; otherwise the same
    // page would be requested again.
    token.reset();
    if (const json* pag = member(page, "pagination")) {
      std::string t = text(member(*pag, "nextToken"));
      if (!t.empty()) token = std::move(t);
    }
    if (!token) break;
    // Tested after the token, so a listing that ends exactly on page MAX_PAGES is not reported as
    // truncated.
    if (pages >= MAX_PAGES) {
      if (log) {
        log(fmt::format("  [注意] 在庫は {}頁で打ち切りました（{}件。まだ続きがあります）", pages,
                        core::with_commas(static_cast<std::int64_t>(all.size()))));
      }
      if (truncated) *truncated = true;
      break;
    }
    if (sleep) sleep(PAUSE);
  }
  return all;
}

// Tells whether the database already holds a later time than this result, as when a slower fetch
// began earlier. Times are compared as text, so all must share one ISO format whose text order is
// time order. An equal time is not stale and may be stored again.
bool is_stale(SQLite::Database& con, const std::vector<Row>& rows, const std::string& at) {
  std::string fresh = at;
  if (!rows.empty()) {
    fresh.clear();
    for (const auto& r : rows) fresh = std::max(fresh, r.taken_at_utc);
  }
  if (fresh.empty()) return false;
  auto cur = taken_at(con);
  return cur && fresh < *cur;
}

// Replaces the whole snapshot and returns the number of rows given, or 0 when the result is stale
// and nothing is touched. An empty result that is not stale also returns 0, but clears the table.
int store(SQLite::Database& con, const std::vector<Row>& rows, const std::string& at) {
  if (is_stale(con, rows, at)) return 0;
  store::atomic(con, [&] {
    con.exec("DELETE FROM inventory_snapshot");
    SQLite::Statement ins(con,
                          "INSERT OR REPLACE INTO inventory_snapshot (taken_at_utc, seller_sku, asin, fnsku, "
                          "fulfillable, unsellable, inbound_working, inbound_shipped, inbound_receiving, "
                          "reserved_customer, reserved_total, researching) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
    for (const auto& r : rows) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      ins.reset();
      ins.bind(1, r.taken_at_utc);
      ins.bind(2, r.seller_sku);
      // An ASIN or FNSKU not given is null, not empty text.
      if (r.asin.empty()) {
        // Null has to be bound explicitly: reset() keeps earlier bindings, so the previous row's
        // ASIN would otherwise carry over.
        ins.bind(3);
      } else {
        ins.bind(3, r.asin);
      }
      if (r.fnsku.empty()) {
        ins.bind(4);
      } else {
        ins.bind(4, r.fnsku);
      }
      ins.bind(5, static_cast<int64_t>(r.fulfillable));
      ins.bind(6, static_cast<int64_t>(r.unsellable));
      ins.bind(7, static_cast<int64_t>(r.inbound_working));
      ins.bind(8, static_cast<int64_t>(r.inbound_shipped));
      ins.bind(9, static_cast<int64_t>(r.inbound_receiving));
      ins.bind(10, static_cast<int64_t>(r.reserved_customer));
      ins.bind(11, static_cast<int64_t>(r.reserved_total));
      ins.bind(12, static_cast<int64_t>(r.researching));
      ins.exec();
    }
    // With no rows to carry the time, the mark keeps it. Once rows exist the mark goes, so an old
    // one cannot surface later.
    if (rows.empty()) {
      set_mark(con, STATE_KEY, at);
    } else {
      delete_mark(con, STATE_KEY);
    }
  }, "inventory");
  return static_cast<int>(rows.size());
}

std::optional<std::string> taken_at(SQLite::Database& con) {
  SQLite::Statement st(con, "SELECT MAX(taken_at_utc) FROM inventory_snapshot");
  // MAX over an empty table still returns one row, holding null, hence the second test before
  // falling back to the mark.
  if (st.executeStep() && !st.getColumn(0).isNull()) return st.getColumn(0).getString();
  return get_mark(con, STATE_KEY);
}

// Gives fractional minutes, so 90 seconds is 1.5. Absent when no time is stored or the stored text
// does not parse.
std::optional<double> age_minutes(SQLite::Database& con, std::optional<core::Instant> now) {
  auto t = taken_at(con);
  if (!t) return std::nullopt;
  auto a = core::parse_iso(*t);
  if (!a) return std::nullopt;
  core::Instant n = now ? *now : core::now_utc();
  return duration<double, std::ratio<60>>(n - a->utc).count();
}

Result ingest(SQLite::Database& con, const std::string& base, const core::HeaderProvider& headers,
              const std::string& mp, const core::LogFn& log_in, bool quick, InventoryClient* client,
              platform::Clock* clock_in) {
  platform::Clock& clk = clock_in ? *clock_in : platform::clock();
  const core::LogFn log = log_in ? log_in : stdout_log();
  const core::Instant now = time_point_cast<core::Micros>(clk.now_utc());
  Result res;
  if (quick) {
    // Without a known age the fetch goes ahead. The untruncated age is compared; only the message
    // shows whole minutes.
    if (auto age = age_minutes(con, now); age && *age < QUICK_MIN) {
      res.skipped = true;
      res.message = fmt::format("前回の取得から {}分のため見送りました（{}分に1回）",
                                static_cast<long>(std::trunc(*age)), QUICK_MIN);
      res.taken_at = taken_at(con);
      log("  " + res.message);
      return res;
    }
  }
  // The snapshot's time is when the fetch began.
  const std::string at = core::iso_utc(now);
  // Holds the client made here alive until the function ends. When the caller passes one, base and
  // headers go unused.
  std::optional<InventoryClient> own;
  if (!client) client = &own.emplace(base, mp, headers, &clk);
  bool truncated = false;
  json summaries = fetch_all(*client, mp, [&](double s) { clk.sleep_seconds(s); }, log, &truncated);
  const auto rows = to_rows(summaries, at);
  const int n = store(con, rows, at);
  log(fmt::format("  FBA在庫 {}SKU（{}Z）", core::with_commas(n), at.substr(0, 16)));
  // Zero means either a stale result or empty stock, and neither is captured.
  if (n > 0) {
    res.capture_note = ingest::capture_safe(con, at, "api");
    if (res.capture_note) log("  " + *res.capture_note);
  }
  res.stored = n;
  res.message = fmt::format("{}件", n);
  res.taken_at = at;
  res.truncated = truncated;
  return res;
}

int main(const std::vector<std::string>& args) {
  std::optional<std::string> profile;
  bool quick = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // The bounds test makes a trailing --profile without a value be ignored, as unknown arguments
    // are.
    if (args[i] == "--profile" && i + 1 < args.size()) profile = args[++i];
    else if (args[i] == "--quick") quick = true;
  }
  CliContext ctx(profile);
  std::cout << "  データ: " << ctx.db_path() << std::endl;
  auto r = ingest(ctx.con(), ctx.sp_endpoint(), ctx.sp_headers(), ctx.marketplace(), stdout_log(), quick);
  std::cout << "  " << r.message << (r.truncated ? "（打ち切り）" : "") << std::endl;
  return 0;
}

}  // namespace ingest::inventory
