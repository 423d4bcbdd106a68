/*
 * Loads reports for the ad kinds listed in KINDS into the per-product ad table, working in two
 * passes. ingest first clips the requested range to each kind's lookback, splits it into windows
 * and requests a report for each; then it walks the queue, waits, downloads and stores one window
 * at a time. KindState, indexed by position in KINDS, carries row counts and completeness between
 * the passes. A kind whose windows all came through is added to a stored setting at the end. For
 * SD, measured rows also replace unallocated rows that carry no product.
 */
#include "app/ingest/ads_brand.hpp"

#include <algorithm>
#include <set>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/store/settings.hpp"
#include "app/ingest/recalc.hpp"
#include "app/ingest/ads_cli.hpp"
#include "app/platform/clock.hpp"

namespace ingest::ads_brand {

namespace {

using json = nlohmann::json;
using namespace std::chrono;
using ads_client::day_text;

// A requested report waiting for the second pass. kind points into KINDS, so it stays valid after
// the loop that queued it.
struct Queued {
  const Kind* kind;
  Day start, end;
  std::string rid;
};

// complete starts true and one failed window clears it for good. active separates a kind that was
// tried from one skipped, which would otherwise look complete with 0 rows.
struct KindState {
  bool active = false;
  bool complete = true;
  long long stored = 0;
};

// A kind with no SKU or ASIN column leaves that field at its default instead of looking up a
// column the report lacks.
AdRecord record_of(const Kind& k, const json& row) {
  AdRecord r;
  r.day = ads_client::row_text(row, "date");
  r.kind = std::string(k.code);
  if (!k.sku_column.empty()) r.sku = ads_client::row_text(row, std::string(k.sku_column).c_str());
  if (!k.asin_column.empty()) r.asin = ads_client::row_text(row, std::string(k.asin_column).c_str());
  r.campaign_id = ads_client::row_text(row, "campaignId");
  r.impressions = ads_client::row_count(row, "impressions");
  r.clicks = ads_client::row_count(row, "clicks");
  r.cost = ads_client::row_number(row, "cost");
  r.purchases = ads_client::row_count(row, "purchases");
  r.sales = ads_client::row_number(row, "sales");
  r.attribution = std::string(k.attribution);
  return r;
}

// Works by pointer distance, so k must be a reference to an element of KINDS. A copy, such as a
// loop written with auto instead of const auto&, would give a meaningless index.
size_t index_of(const Kind& k) { return static_cast<size_t>(&k - KINDS); }

}  // namespace

// Returns a reference into KINDS, which keeps it usable with index_of; an unknown code throws
// instead of falling back to a default.
const Kind& kind(std::string_view code) {
  for (const auto& k : KINDS)
    if (k.code == code) return k;
  throw std::invalid_argument("知らない広告の種類です: " + std::string(code));
}

std::optional<std::string> create(const std::string& base, const core::HeaderProvider& headers, const Kind& k,
                                  Day start, Day end, const core::LogFn& log) {
  auto body = ads_client::report_body(fmt::format("{}-{}-{}", k.report_type, day_text(start), day_text(end)), start,
                                      end, k.ad_product, {k.group_by.begin(), k.group_by.end()},
                                      {k.columns.begin(), k.columns.end()}, k.report_type);
  return ads_client::post_report(base, headers, body, log);
}

// Needs either spans, with a range per kind code, or both start and end; spans wins if both are
// given. A kind missing from spans is skipped.
Result ingest(SQLite::Database& con, const std::string& base, const core::HeaderProvider& headers,
              std::optional<Day> start, std::optional<Day> end, const core::LogFn& log,
              const std::optional<Spans>& spans, std::optional<Day> today_opt) {
  const Day today = today_opt ? *today_opt : ads_client::local_today();
  if (!spans && (!start || !end)) throw std::invalid_argument("ads_brand::ingest: a range or spans is needed");
  Result out;
  KindState state[std::size(KINDS)];
  std::vector<Queued> queue;

  for (const auto& k : KINDS) {
    std::pair<Day, Day> range;
    if (spans) {
      auto it = spans->find(std::string(k.code));
      if (it == spans->end()) continue;
      range = it->second;
    } else {
      range = {*start, *end};
    }
    // Today counts as one of the lookback days: with a lookback of 60 the oldest day allowed is
    // today minus 59.
    const Day limit = today - days(k.lookback - 1);
    const Day s = std::max(range.first, limit);
    // The clipped start lies past the end, so nothing can be requested. The kind stays inactive
    // and is not recorded as fetched; a range that is merely shortened still can be.
    if (s > range.second) {
      log(fmt::format("  {}: {}日より前は取れません。飛ばします", k.label, k.lookback));
      continue;
    }
    if (s > range.first) log(fmt::format("  {}: {}日の制限により {} から取ります", k.label, k.lookback, day_text(s)));
    log(fmt::format("  {} {} 〜 {}", k.label, day_text(s), day_text(range.second)));
    KindState& st = state[index_of(k)];
    st.active = true;
    for (const auto& [ws, we] : ads_client::windows(s, range.second, MAX_DAYS)) {
      // Spaces out the create calls. Since the test is on the queue, there is no pause until a
      // first report has been accepted.
      if (!queue.empty()) platform::clock().sleep_for(seconds(1));
      std::optional<std::string> rid;
      try {
        rid = create(base, headers, k, ws, we, log);
      } catch (const core::AdsAuthError&) {
        // Caught ahead of the general handler, which would turn it into one failed window and
        // carry on. Rethrowing ends the run before anything has been stored.
        throw;
      } catch (const std::exception& e) {
        log(fmt::format("    [警告] {} {}〜{}: 作成できず {}: {}", k.label, day_text(ws), day_text(we), core::kind_of(e),
                        e.what()));
      }
      // A create that threw and one that returned nothing both land in the else branch.
      if (rid) {
        queue.push_back({&k, ws, we, *rid});
      } else {
        out.failed.emplace_back(std::string(k.code), day_text(ws), day_text(we));
        st.complete = false;
      }
    }
  }

  // Requests are all made before the first wait, so reports can be prepared side by side. Windows
  // stored before an exception in this loop remain in the database.
  for (const auto& q : queue) {
    const Kind& k = *q.kind;
    KindState& st = state[index_of(k)];
    std::optional<std::string> body;
    try {
      if (auto url = ads_client::wait_report(base, headers, q.rid, log)) body = ads_client::download(*url);
    } catch (const core::AdsAuthError&) {
      throw;
    } catch (const std::exception& e) {
      log(fmt::format("    [警告] {} {}〜{}: 取得できず {}: {}", k.label, day_text(q.start), day_text(q.end),
                      core::kind_of(e), e.what()));
    }
    // Empty when wait_report gave no URL or when waiting or downloading threw. The remaining
    // windows still go ahead.
    if (!body) {
      out.failed.emplace_back(std::string(k.code), day_text(q.start), day_text(q.end));
      st.complete = false;
      continue;
    }
    const json rows = ads_client::decode_rows(*body);
    std::vector<AdRecord> recs;
    recs.reserve(rows.size());
    for (const auto& row : rows) recs.push_back(record_of(k, row));
    recs = ads_product::sum_by_key(recs);
    // Removing the old SD rows and storing their replacements share one block, so a failed store
    // does not leave those days without either. drop_file_sd opens its own atomic block inside
    // this one.
    const long long n = store::atomic(con, [&] {
      if (k.code == "SD") {
        if (long long dropped = drop_file_sd(con, recs, log))
          log(fmt::format("    {}: ファイルで入れたキャンペーンごとの行 {}行を、広告APIの商品ごとの行に置き換えます", k.label,
                          dropped));
      }
      return ads_product::store(con, recs, log);
    }, "ads_brand_window");
    st.stored += n;
    out.stored += n;
    log(fmt::format("    {} {}〜{}: {}行", k.label, day_text(q.start), day_text(q.end), ads_client::thousands(n)));
  }

  for (const auto& k : KINDS) {
    const KindState& st = state[index_of(k)];
    if (!st.active) continue;
    log(fmt::format("  {}: {}行", k.label, ads_client::thousands(st.stored)));
    if (st.complete) out.kinds.emplace_back(k.code);
  }
  // Reached after the whole queue is done, so an exception above leaves the setting untouched. A
  // kind with zero rows still counts if no window failed.
  if (!out.kinds.empty()) add_kinds_fetched(con, out.kinds);
  return out;
}

// Deletes unallocated SD rows with neither SKU nor ASIN whose day and campaign both occur among
// the measured records. Returns how many went, 0 when nothing matches.
long long drop_file_sd(SQLite::Database& con, const std::vector<AdRecord>& recs, const core::LogFn& log) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& r : recs)
    if (r.kind == "SD" && r.attribution == "measured") pairs.emplace(r.day, r.campaign_id);
  if (pairs.empty()) return 0;
  SQLite::Statement q(con,
                      "SELECT rowid, biz_date, COALESCE(campaign_id, '') FROM ads_product_daily "
                      "WHERE ad_product = 'SD' AND attribution = 'unallocated' AND COALESCE(seller_sku, '') = '' "
                      "AND COALESCE(asin, '') = '' AND biz_date BETWEEN ? AND ?");
  // The set is sorted by day first, so its two ends give the earliest and latest day for BETWEEN.
  q.bind(1, pairs.begin()->first);
  q.bind(2, pairs.rbegin()->first);
  std::vector<int64_t> doomed;
  std::string earliest;
  while (q.executeStep()) {
    std::string day = q.getColumn(1).getString();
    // The range is wider than the pairs. With pairs (day 1, A) and (day 3, B), a stored row for
    // (day 2, A) is selected but kept here.
    if (!pairs.count({day, q.getColumn(2).getString()})) continue;
    doomed.push_back(q.getColumn(0).getInt64());
    if (earliest.empty() || day < earliest) earliest = day;
  }
  if (doomed.empty()) return 0;
  // Rowids were collected first, so the table is not changed while the SELECT is still stepping
  // through it.
  store::atomic(con, [&] {
    SQLite::Statement del(con, "DELETE FROM ads_product_daily WHERE rowid = ?");
    for (auto id : doomed) {
      del.bind(1, id);
      del.exec();
      del.reset();
    }
    // Passing the earliest deleted day covers the later ones with a single call.
    recalc::mark_if_old(con, earliest, log, "広告費（SD）");
  }, "drop_file_sd");
  return static_cast<long long>(doomed.size());
}

// Merges codes into the stored comma-separated list and never removes one. Reading and writing in
// the same block keeps the merge from working on a stale list.
void add_kinds_fetched(SQLite::Database& con, const std::vector<std::string>& codes) {
  store::atomic(con, [&] {
    std::set<std::string> all(codes.begin(), codes.end());
    const std::string now = store::setting(con, KINDS_KEY, "");
    // Example: "SB, SP," gives "SB", "SP" and an empty piece that is dropped; adding SD then
    // writes "SB,SD,SP", sorted by the set. The <= lets an empty setting or trailing comma pass
    // through once, since substr at the end position is valid.
    for (size_t p = 0; p <= now.size();) {
      size_t e = now.find(',', p);
      if (e == std::string::npos) e = now.size();
      std::string code = now.substr(p, e - p);
      code.erase(0, code.find_first_not_of(' '));
      code.erase(code.find_last_not_of(' ') + 1);
      if (!code.empty()) all.insert(code);
      p = e + 1;
    }
    // Stored pieces were filtered above, but the caller's codes were not, so an empty one is
    // removed here.
    all.erase("");
    std::string joined;
    for (const auto& c : all) joined += (joined.empty() ? "" : ",") + c;
    store::set_setting_text(con, KINDS_KEY, joined);
  }, "kinds_fetched");
}

int cli(const std::vector<std::string>& args) {
  ads_cli::RangeArgs a;
  if (auto rc = ads_cli::parse_range("ads_brand", "スポンサーブランドとスポンサーディスプレイの広告レポートを取り込みます", 55,
                                     args, a))
    return *rc;
  auto log = stdout_log();
  // No common lookback is passed because ingest applies a separate limit to each kind.
  const std::pair<Day, Day> range = ads_client::cli_range(a.from, a.to, a.days, std::nullopt, ads_client::local_today(), log);
  const Day start = range.first, end = range.second;  // named copies: every compiler lets a lambda capture these
  CliContext ctx(a.profile);
  auto& con = ctx.con();
  log(fmt::format("=== スポンサーブランド・ディスプレイの取り込み {} 〜 {} ===", day_text(start), day_text(end)));
  ads_cli::run_job(
      con, "ingest_ads_brand", [&] { return ingest(con, ctx.ads_endpoint(), ctx.ads_headers(), start, end, log); },
      [](const Result& r) {
        std::string kinds;
        // Lists the kinds that completed, so the summary can show stored rows with no kind named.
        for (const auto& k : r.kinds) kinds += (kinds.empty() ? "" : ",") + k;
        return std::pair{r.failed.empty() ? "ok" : "warn", fmt::format("{}行 / {}", r.stored, kinds)};
      });
  SQLite::Statement q(con,
                      "SELECT ad_product, count(*), COALESCE(sum(cost), 0) AS spend FROM ads_product_daily "
                      "GROUP BY ad_product ORDER BY spend DESC");
  while (q.executeStep())
    log(fmt::format("  {}: {}行 広告費 {}円", q.getColumn(0).getString(), ads_client::thousands(q.getColumn(1).getInt64()),
                    ads_client::thousands(std::llround(q.getColumn(2).getDouble()))));
  return 0;
}

}  // namespace ingest::ads_brand
