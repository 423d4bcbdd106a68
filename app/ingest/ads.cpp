/*
 * Fetches daily campaign-level Sponsored Products rows from the advertising API and upserts them
 * into ads_daily with a portfolio label. ingest reads the portfolio and campaign lists up front,
 * then gives each_window two callbacks: one requests a report for a span, the other joins campaign
 * to portfolio to name, builds CampaignRecords and passes them to store. The lists are read once
 * per run and shared by the windows, and a failure in either becomes the keep_labels flag that
 * shapes the upsert. cli wraps this in a job, then prints table totals and labels that
 * portfolio_map lacks.
 */
#include "app/ingest/ads.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app/core/json_text.hpp"
#include "app/store/bulk.hpp"
#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/ingest/recalc.hpp"
#include "app/ingest/ads_cli.hpp"
#include "app/platform/clock.hpp"

namespace ingest::ads {

namespace {

using json = nlohmann::json;
using namespace std::chrono;
using ads_client::day_text;

constexpr std::string_view GROUP_BY[] = {"campaign"};
constexpr std::string_view WHAT = "広告費（キャンペーン単位） ";
constexpr std::string_view KEY_COLUMNS[] = {"campaign_id"};
// store fills its recalc records with bare lists of numbers, so this order must match the order
// written there. Swapping two names here would still compile. The portfolio columns are absent, so
// a changed label is not part of what mark_changed receives.
constexpr std::string_view VALUE_COLUMNS[] = {"impressions", "clicks", "cost", "purchases_7d", "sales_7d"};
constexpr recalc::TableSpec TABLE{"ads_daily", KEY_COLUMNS, VALUE_COLUMNS};
constexpr std::string_view CAMPAIGN_TYPE = "application/vnd.spCampaign.v3+json";
constexpr std::string_view PORTFOLIO_TYPE = "application/vnd.spportfolio.v3+json";
constexpr int LIST_PAGE = 500;

// Calls headers() again for each request, so a long page loop sends whatever the provider returns
// at that moment. The status is left for the callers to judge.
core::HttpResponse post_list(const std::string& url, const core::HeaderProvider& headers, std::string_view type,
                             const json& body) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers();
  req.headers.emplace_back("Content-Type", std::string(type));
  req.headers.emplace_back("Accept", std::string(type));
  req.body = body.dump();
  req.timeout = seconds(60);
  return core::http_request(req);
}

}  // namespace

std::optional<std::string> create(const std::string& base, const core::HeaderProvider& headers, Day start, Day end,
                                  const core::LogFn& log) {
  auto body = ads_client::report_body(fmt::format("sp-{}-{}", day_text(start), day_text(end)), start, end,
                                      "SPONSORED_PRODUCTS", {std::begin(GROUP_BY), std::end(GROUP_BY)},
                                      {std::begin(COLUMNS), std::end(COLUMNS)}, "spCampaigns");
  return ads_client::post_report(base, headers, body, log);
}

// Follows nextToken until a page carries none. When a page fails, the entries read so far stay in
// the map and complete turns false, so check complete before taking a missing campaign to be one
// without a portfolio.
IdMap campaign_portfolio(const std::string& base, const core::HeaderProvider& headers) {
  IdMap out;
  json body = {{"maxResults", LIST_PAGE}};
  while (true) {
    core::HttpResponse r = post_list(base + "/sp/campaigns/list", headers, CAMPAIGN_TYPE, body);
    // A refused answer is not parsed and leaves j null. A 200 answer whose body is no object takes
    // the same exit, so status can be 200 while complete is false.
    json j = r.status == 200 ? core::parse_answer(r.body) : json();
    if (r.status != 200 || !j.is_object()) {
      // The application log, not the step's callback.
      std::cout << fmt::format("    [警告] キャンペーン一覧の取得に失敗 ({})", r.status) << std::endl;
      out.complete = false;
      out.status = r.status;
      return out;
    }
    if (j.contains("campaigns") && j["campaigns"].is_array())
      for (const auto& c : j["campaigns"])
        out.map[ads_client::row_text(c, "campaignId")] = ads_client::row_text(c, "portfolioId");
    std::string next = ads_client::row_text(j, "nextToken");
    if (next.empty()) return out;
    platform::clock().sleep_for(milliseconds(300));
    // The whole body is replaced, so maxResults has to be repeated beside the token.
    body = {{"maxResults", LIST_PAGE}, {"nextToken", next}};
  }
}

IdMap portfolio_names(const std::string& base, const core::HeaderProvider& headers) {
  IdMap out;
  // json::object() sends {}, whereas a default-constructed json would send null.
  core::HttpResponse r = post_list(base + "/portfolios/list", headers, PORTFOLIO_TYPE, json::object());
  json j = r.status == 200 ? core::parse_answer(r.body) : json();
  // Accepts a bare array or an object holding a "portfolios" array. The pointer refers into j, so
  // j must outlive it.
  const json* list = j.is_array() ? &j : (j.is_object() && j.contains("portfolios") ? &j["portfolios"] : nullptr);
  if (r.status != 200 || !list || !list->is_array()) {
    out.complete = false;
    out.status = r.status;
    return out;
  }
  for (const auto& p : *list) out.map[ads_client::row_text(p, "portfolioId")] = ads_client::row_text(p, "name");
  return out;
}

ads_product::Result ingest(SQLite::Database& con, const std::string& base, const core::HeaderProvider& headers,
                           Day start, Day end, const core::LogFn& log) {
  const IdMap names = portfolio_names(base, headers);
  const IdMap camps = campaign_portfolio(base, headers);
  log(fmt::format("  ポートフォリオ {}件 / キャンペーン {}件", names.map.size(), camps.map.size()));
  // A list that failed would relabel every fetched day with campaign names: the stored labels stay.
  const bool keep_labels = !names.complete || !camps.complete;
  if (!names.complete)
    log(fmt::format("  [警告] ポートフォリオ一覧を取れませんでした ({})。取得した日のポートフォリオ名は保存済みのまま残します",
                    names.status));
  if (!camps.complete)
    log(fmt::format("  [警告] キャンペーン一覧を取れませんでした ({})。取得した日のポートフォリオ名は保存済みのまま残します",
                    camps.status));

  return ads_product::each_window(
      base, headers, start, end, MAX_DAYS, [&](Day s, Day e) { return create(base, headers, s, e, log); },
      [&](const json& rows) {
        std::vector<CampaignRecord> recs;
        recs.reserve(rows.size());
        for (const auto& row : rows) {
          CampaignRecord r;
          r.day = ads_client::row_text(row, "date");
          r.campaign_id = ads_client::row_text(row, "campaignId");
          // Example: campaign C1 maps to P9 and P9 to "Toys", so the row gets portfolio_id P9 and
          // label "Toys". If C1 has no portfolio, portfolio_id stays absent; if P9 has no name,
          // the id is kept. In both cases the label falls back to the row's campaign name.
          auto pid = camps.map.find(r.campaign_id);
          if (pid != camps.map.end() && !pid->second.empty()) r.portfolio_id = pid->second;
          auto name = r.portfolio_id ? names.map.find(*r.portfolio_id) : names.map.end();
          r.portfolio_name = name != names.map.end() && !name->second.empty() ? name->second
                                                                             : ads_client::row_text(row, "campaignName");
          r.impressions = ads_client::row_count(row, "impressions");
          r.clicks = ads_client::row_count(row, "clicks");
          r.cost = ads_client::row_number(row, "cost");
          r.purchases_7d = ads_client::row_count(row, "purchases7d");
          r.sales_7d = ads_client::row_number(row, "sales7d");
          recs.push_back(std::move(r));
        }
        return store(con, recs, log, keep_labels);
      },
      log);
}

// Writes one row per day and campaign. keep_labels affects rows that already exist; a new row is
// inserted with the labels in its record, even when those are campaign-name fallbacks from a
// failed list.
long long store(SQLite::Database& con, const std::vector<CampaignRecord>& recs, const core::LogFn& log,
                bool keep_labels) {
  if (recs.empty()) return 0;
  const std::string floor = recalc::compute_from();
  std::vector<recalc::Record> changes;
  // Days are compared as text, which matches calendar order for zero-padded, year-first dates. A
  // record dated exactly floor is left out of changes; one dated the day before goes in.
  for (const auto& r : recs)
    if (r.day < floor)
      changes.push_back({r.day,
                         {r.campaign_id},
                         {double(r.impressions), double(r.clicks), r.cost, double(r.purchases_7d), r.sales_7d}});
  store::BulkSettings bulk(con, recs.size());
  store::atomic(con, [&] {
    // Runs before the upsert, while ads_daily still holds the old values; afterwards the old and
    // new numbers could no longer be told apart. Sharing the atomic block ties the marking to the
    // write.
    recalc::mark_changed(con, TABLE, changes, log, WHAT);
    // The fragment ends in a comma and a space because the measure assignments follow it directly;
    // left empty, the SET clause is still valid.
    const std::string labels = keep_labels ? "" : "portfolio_id = excluded.portfolio_id, portfolio_name = excluded.portfolio_name, ";
    SQLite::Statement ins(con,
                          "INSERT INTO ads_daily (biz_date, campaign_id, portfolio_id, portfolio_name, impressions, "
                          "clicks, cost, purchases_7d, sales_7d) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                          "ON CONFLICT(biz_date, campaign_id) DO UPDATE SET " +
                              labels +
                              "impressions = excluded.impressions, clicks = excluded.clicks, cost = excluded.cost, "
                              "purchases_7d = excluded.purchases_7d, sales_7d = excluded.sales_7d");
    for (const auto& r : recs) {
      ins.bind(1, r.day);
      ins.bind(2, r.campaign_id);
      // SQLite keeps bindings across reset, so an absent value needs an explicit NULL bind.
      // Skipping it would give this row the previous row's portfolio.
      if (r.portfolio_id) {
        ins.bind(3, *r.portfolio_id);
      } else {
        ins.bind(3);
      }
      if (r.portfolio_name) {
        ins.bind(4, *r.portfolio_name);
      } else {
        ins.bind(4);
      }
      ins.bind(5, static_cast<int64_t>(r.impressions));
      ins.bind(6, static_cast<int64_t>(r.clicks));
      ins.bind(7, r.cost);
      ins.bind(8, static_cast<int64_t>(r.purchases_7d));
      ins.bind(9, r.sales_7d);
      ins.exec();
      // A statement that has been stepped must be reset before new values can be bound.
      ins.reset();
    }
  }, "ads_store");
  // Counts the records passed in, whether they were inserted or updated; two records for the same
  // day and campaign count as 2 though they leave one row.
  return static_cast<long long>(recs.size());
}

// Matching is plain equality, so wildcards in a pattern have no effect. Campaign names stored as
// fallback labels can appear here too. NOT EXISTS also keeps working if a pattern is NULL, where
// NOT IN would return no rows.
std::vector<std::string> unmapped_portfolios(SQLite::Database& con, int limit) {
  SQLite::Statement q(con,
                      "SELECT DISTINCT portfolio_name FROM ads_daily "
                      "WHERE portfolio_name IS NOT NULL AND portfolio_name <> '' "
                      "AND NOT EXISTS (SELECT 1 FROM portfolio_map m WHERE m.pattern = ads_daily.portfolio_name) "
                      "ORDER BY portfolio_name LIMIT ?");
  q.bind(1, limit);
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

int cli(const std::vector<std::string>& args) {
  ads_cli::RangeArgs a;
  // A value from parse_range ends the command with that exit code before any database is opened.
  if (auto rc = ads_cli::parse_range("ads", "スポンサープロダクトのキャンペーン単位の広告レポートを取り込みます", 60, args, a))
    return *rc;
  auto log = stdout_log();
  const std::pair<Day, Day> range = ads_client::cli_range(a.from, a.to, a.days, MAX_LOOKBACK, ads_client::local_today(), log);
  const Day start = range.first, end = range.second;  // named copies: every compiler lets a lambda capture these
  CliContext ctx(a.profile);
  auto& con = ctx.con();
  log(fmt::format("=== 広告レポートの取り込み {} 〜 {} ===", day_text(start), day_text(end)));
  ads_cli::run_job(
      con, "ingest_ads", [&] { return ingest(con, ctx.ads_endpoint(), ctx.ads_headers(), start, end, log); },
      [](const ads_product::Result& r) {
        // Failed windows turn the job's status to "warn", but the command still returns 0 once
        // run_job comes back.
        return std::pair{r.failed.empty() ? "ok" : "warn", fmt::format("{}行 / 失敗{}区間", r.stored, r.failed.size())};
      });
  // An aggregate without GROUP BY yields one row even for an empty table, so the step result needs
  // no check; COALESCE turns the NULL dates of that case into empty text.
  SQLite::Statement tot(con,
                        "SELECT count(*), COALESCE(min(biz_date), ''), COALESCE(max(biz_date), ''), "
                        "count(DISTINCT portfolio_name) FROM ads_daily");
  tot.executeStep();
  log(fmt::format("  ads_daily: {}行 {}〜{} ポートフォリオ名 {}件", ads_client::thousands(tot.getColumn(0).getInt64()),
                  tot.getColumn(1).getString(), tot.getColumn(2).getString(), tot.getColumn(3).getInt64()));
  auto unmapped = unmapped_portfolios(con);
  if (!unmapped.empty()) {
    log("  portfolio_map にないポートフォリオ名:");
    for (const auto& name : unmapped) log("    " + name);
  }
  return 0;
}

}  // namespace ingest::ads
