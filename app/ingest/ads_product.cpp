/*
 * Fetches advertising figures per day and SKU in windows of days and upserts them into
 * ads_product_daily. The command line calls ingest, which gives each_window two callbacks: one
 * posts a report request, the other turns the downloaded rows into records, merges equal keys and
 * stores them. Each window is stored before the next is requested, so a later failure leaves
 * earlier windows in place. In store, the comparison with the existing figures has to come before
 * the upsert, because afterwards old and new would be equal.
 */
#include "app/ingest/ads_product.hpp"

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app/store/bulk.hpp"
#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/ingest/recalc.hpp"
#include "app/ingest/ads_cli.hpp"
#include "app/platform/clock.hpp"

namespace ingest::ads_product {

namespace {

using json = nlohmann::json;
using namespace std::chrono;
using ads_client::day_text;

constexpr std::string_view GROUP_BY[] = {"advertiser"};
constexpr std::string_view WHAT = "広告費 ";
// The order of these two lists is a contract with store, which passes keys and measures by
// position. The day is not listed because it travels separately in each record.
constexpr std::string_view KEY_COLUMNS[] = {"ad_product", "seller_sku", "asin", "campaign_id"};
constexpr std::string_view VALUE_COLUMNS[] = {"impressions", "clicks", "cost", "purchases", "sales"};
constexpr recalc::TableSpec TABLE{"ads_product_daily", KEY_COLUMNS, VALUE_COLUMNS};

// Evens out the forms a report may use: a campaign id of 77 or "77" and a SKU with or without
// surrounding spaces give the same key. A missing SKU becomes empty text and a missing measure 0,
// while a number that cannot be read throws.
AdRecord record_of(const json& row) {
  AdRecord r;
  r.day = ads_client::row_text(row, "date");
  r.kind = "SP";
  r.sku = ads_client::row_text(row, "advertisedSku");
  r.asin = ads_client::row_text(row, "advertisedAsin");
  r.campaign_id = ads_client::row_text(row, "campaignId");
  r.impressions = ads_client::row_count(row, "impressions");
  r.clicks = ads_client::row_count(row, "clicks");
  r.cost = ads_client::row_number(row, "cost");
  r.purchases = ads_client::row_count(row, "purchases7d");
  r.sales = ads_client::row_number(row, "sales7d");
  r.attribution = "measured";
  return r;
}

}  // namespace

std::optional<std::string> create(const std::string& base, const core::HeaderProvider& headers, Day start, Day end,
                                  const core::LogFn& log) {
  // The report name is made of the window's days alone, as in ap-2026-05-01-2026-05-31, so asking
  // again for the same window sends the same name.
  auto body = ads_client::report_body(fmt::format("ap-{}-{}", day_text(start), day_text(end)), start, end,
                                      "SPONSORED_PRODUCTS", {std::begin(GROUP_BY), std::end(GROUP_BY)},
                                      {std::begin(COLUMNS), std::end(COLUMNS)}, "spAdvertisedProduct");
  return ads_client::post_report(base, headers, body, log);
}

// A window ends in one of three ways: stored, listed as failed with the loop going on, or an
// exception that ends the run. With max_days 31, a range of 94 days becomes windows of 31, 31, 31
// and 1 days.
Result each_window(const std::string& base, const core::HeaderProvider& headers, Day start, Day end, int max_days,
                   const std::function<std::optional<std::string>(Day, Day)>& create,
                   const std::function<long long(const json& rows)>& take, const core::LogFn& log) {
  Result out;
  const auto ws = ads_client::windows(start, end, max_days);
  for (size_t i = 0; i < ws.size(); ++i) {
    const auto [s, e] = ws[i];
    std::optional<std::string> url;
    if (auto rid = create(s, e)) url = ads_client::wait_report(base, headers, *rid, log);
    // Empty both when no report was created and when waiting for it gave no address.
    if (!url) {
      out.failed.emplace_back(day_text(s), day_text(e));
      log(fmt::format("    {}〜{}: 取得できず", day_text(s), day_text(e)));
      // Also skips the pause at the end of the loop, so the next window starts at once.
      continue;
    }
    json rows;
    try {
      rows = ads_client::download_rows(*url);
    } catch (const core::AdsAuthError&) {
      // Refused access ends the run instead of counting as one failed window. Handlers are tried
      // in order, so this one has to stay ahead of the AppError handler.
      throw;
    } catch (const core::AppError& ex) {
      out.failed.emplace_back(day_text(s), day_text(e));
      log(fmt::format("    [警告] {}〜{}: 取得できず {}", day_text(s), day_text(e), ex.what()));
      continue;
    }
    // Outside the try block on purpose of effect: an unreadable number or a database error in take
    // ends the run and is not listed as a failed window.
    const long long n = take(rows);
    out.stored += n;
    log(fmt::format("    {}〜{}: {}行", day_text(s), day_text(e), ads_client::thousands(n)));
    if (i + 1 < ws.size()) platform::clock().sleep_for(seconds(5));
  }
  return out;
}

Result ingest(SQLite::Database& con, const std::string& base, const core::HeaderProvider& headers, Day start, Day end,
              const core::LogFn& log) {
  return each_window(
      base, headers, start, end, MAX_DAYS, [&](Day s, Day e) { return create(base, headers, s, e, log); },
      [&](const json& rows) {
        // All rows are converted before anything is written, so a bad number in the last row still
        // leaves the whole window unstored.
        std::vector<AdRecord> recs;
        recs.reserve(rows.size());
        for (const auto& row : rows) recs.push_back(record_of(row));
        // Merging is required because the upsert replaces measures. Two rows of one key with costs
        // 120.5 and 30 must arrive as 150.5; unmerged, the second would leave just 30. The count
        // returned is therefore of merged keys, not of report rows.
        return store(con, sum_by_key(recs), log);
      },
      log);
}

std::vector<AdRecord> sum_by_key(const std::vector<AdRecord>& recs) {
  std::vector<AdRecord> out;
  // Maps a key to its position in out. The views point into the strings of recs, which must stay
  // unchanged while the map is in use.
  std::map<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view, std::string_view>, size_t> at;
  out.reserve(recs.size());
  for (const auto& r : recs) {
    auto key = std::make_tuple(std::string_view(r.day), std::string_view(r.kind), std::string_view(r.sku),
                               std::string_view(r.asin), std::string_view(r.campaign_id));
    auto it = at.find(key);
    if (it == at.end()) {
      at.emplace(key, out.size());
      out.push_back(r);
      continue;
    }
    // Only the measures are added up; the other fields stay those of the first record.
    AdRecord& g = out[it->second];
    g.impressions += r.impressions;
    g.clicks += r.clicks;
    g.cost += r.cost;
    g.purchases += r.purchases;
    g.sales += r.sales;
  }
  return out;
}

// Expects at most one record per key: with duplicates the last one would win, and the answer would
// still count them all.
long long store(SQLite::Database& con, const std::vector<AdRecord>& recs, const core::LogFn& log) {
  if (recs.empty()) return 0;
  // Only the days before the final computation's window are compared.
  std::vector<recalc::Record> changes;
  const std::string floor = recalc::compute_from();
  for (const auto& r : recs) {
    // Days are YYYY-MM-DD text, so comparing text compares dates. The floor day itself is not
    // compared.
    if (r.day >= floor) continue;
    // Keys and measures follow the order of KEY_COLUMNS and VALUE_COLUMNS.
    changes.push_back({r.day,
                       {r.kind, r.sku, r.asin, r.campaign_id},
                       {double(r.impressions), double(r.clicks), r.cost, double(r.purchases), r.sales}});
  }
  store::BulkSettings bulk(con, recs.size());
  store::atomic(con, [&] {
    // Runs before the inserts, while the table still holds the old figures, and inside the same
    // block, so the mark and the rows are kept or dropped together.
    recalc::mark_changed(con, TABLE, changes, log, WHAT);
    // The update part leaves out attribution, so a key stored as "unallocated" keeps that even
    // when a "measured" record replaces its figures.
    SQLite::Statement ins(con,
                          "INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, "
                          "impressions, clicks, cost, purchases, sales, attribution) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                          "ON CONFLICT(biz_date, ad_product, seller_sku, asin, campaign_id) DO UPDATE SET "
                          "impressions = excluded.impressions, clicks = excluded.clicks, cost = excluded.cost, "
                          "purchases = excluded.purchases, sales = excluded.sales");
    for (const auto& r : recs) {
      ins.bind(1, r.day);
      ins.bind(2, r.kind);
      ins.bind(3, r.sku);
      ins.bind(4, r.asin);
      ins.bind(5, r.campaign_id);
      // The cast selects one bind overload; where int64_t is long, a plain long long would be
      // ambiguous.
      ins.bind(6, static_cast<int64_t>(r.impressions));
      ins.bind(7, static_cast<int64_t>(r.clicks));
      ins.bind(8, r.cost);
      ins.bind(9, static_cast<int64_t>(r.purchases));
      ins.bind(10, r.sales);
      ins.bind(11, r.attribution);
      ins.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      ins.reset();
    }
  }, "ads_store");
  return static_cast<long long>(recs.size());
}

int cli(const std::vector<std::string>& args) {
  ads_cli::RangeArgs a;
  // A value here is an exit code and ends the command before the database is opened.
  if (auto rc = ads_cli::parse_range("ads_product", "広告費をSKU単位で取り込みます（スポンサープロダクト）", 90, args, a)) return *rc;
  auto log = stdout_log();
  const std::pair<Day, Day> range = ads_client::cli_range(a.from, a.to, a.days, MAX_LOOKBACK, ads_client::local_today(), log);
  const Day start = range.first, end = range.second;  // named copies: every compiler lets a lambda capture these
  CliContext ctx(a.profile);
  auto& con = ctx.con();
  log(fmt::format("=== 広告費をSKU単位で取り込み {} 〜 {} ===", day_text(start), day_text(end)));
  // One failed window is enough to record the job as "warn"; the exit code stays 0 all the same.
  ads_cli::run_job(
      con, "ingest_ads_product", [&] { return ingest(con, ctx.ads_endpoint(), ctx.ads_headers(), start, end, log); },
      [](const Result& r) { return std::pair{r.failed.empty() ? "ok" : "warn", fmt::format("{}行", r.stored)}; });
  // Totals cover the whole SP part of the table, not just the range fetched. On an empty table
  // min, max and sum are NULL, hence the COALESCE calls.
  SQLite::Statement tot(con,
                        "SELECT count(*), COALESCE(min(biz_date), ''), COALESCE(max(biz_date), ''), "
                        "COALESCE(sum(cost), 0), count(DISTINCT seller_sku) FROM ads_product_daily WHERE ad_product = 'SP'");
  // An aggregate without GROUP BY yields exactly one row, so the result needs no check.
  tot.executeStep();
  log(fmt::format("  ads_product_daily（SP）: {}行 {}〜{} 広告費 {}円 SKU {}件", ads_client::thousands(tot.getColumn(0).getInt64()),
                  tot.getColumn(1).getString(), tot.getColumn(2).getString(),
                  ads_client::thousands(std::llround(tot.getColumn(3).getDouble())), tot.getColumn(4).getInt64()));
  // Keeps the SKUs with no partner in the sku table: the left join leaves sku_id NULL for them.
  // Rows with an empty SKU are left out, since they name nothing to register.
  SQLite::Statement un(con,
                       "SELECT count(DISTINCT d.seller_sku), COALESCE(sum(d.cost), 0) FROM ads_product_daily d "
                       "LEFT JOIN sku s ON s.seller_sku = d.seller_sku "
                       "WHERE d.ad_product = 'SP' AND d.seller_sku <> '' AND s.sku_id IS NULL");
  un.executeStep();
  log(fmt::format("  登録されていないSKU: {}件 広告費 {}円", un.getColumn(0).getInt64(),
                  ads_client::thousands(std::llround(un.getColumn(1).getDouble()))));
  return 0;
}

}  // namespace ingest::ads_product
