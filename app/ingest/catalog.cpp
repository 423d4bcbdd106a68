/*
 * Collects the ASINs found in orders and ads that have no recent catalog row, asks the Catalog
 * Items API for them in batches and writes the answers to catalog_item. An intake first fills
 * missing SKU ASINs, then selects what to ask, and gathers parsed items and unanswered ASINs in
 * memory while it loops over the batches. Only after the last batch are both lists written, in one
 * step. A batch refused by the API enters neither list, so its stored rows stay as they are and
 * the next run asks for it again.
 */
#include "app/ingest/catalog.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <set>

#include "app/core/errors.hpp"
#include "app/core/json_text.hpp"
#include "app/store/db.hpp"
#include "app/ingest/report_texts.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/platform/clock.hpp"

namespace ingest::catalog {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

// Answers null for a missing key and also when `o` is not an object, so lookups can be chained
// without checks. The pointer leads into `o` and is valid only as long as `o` lives. A key holding
// JSON null gives a non-null pointer, so callers still test the type.
const json* member(const json& o, const char* k) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(k);
  return it == o.end() ? nullptr : &*it;
}

// Takes the result of member() directly, null included. A value of another type counts as absent
// instead of throwing; an empty string counts as present.
std::optional<std::string> text(const json* j) {
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

}  // namespace

// Looks through every image set of the item and keeps the lowest acceptable MAIN image seen so
// far. With heights 1600, 75 and 500 the result is the one of 75; with 50 and 500 it is the one of
// 500.
std::optional<std::string> pick_image(const json& item) {
  const json* sets = member(item, "images");
  if (!sets || !sets->is_array()) return std::nullopt;
  std::optional<std::string> best;
  double best_h = 0;
  for (const auto& set : *sets) {
    const json* imgs = member(set, "images");
    if (!imgs || !imgs->is_array()) continue;
    for (const auto& im : *imgs) {
      if (text(member(im, "variant")).value_or("") != "MAIN") continue;
      const json* h = member(im, "height");
      // A missing or non-numeric height becomes 0 and is then refused by the minimum below.
      double height = h && h->is_number() ? h->get<double>() : 0;
      auto link = text(member(im, "link"));
      if (height < 60 || !link) continue;
      // The strict comparison keeps the first of two images with equal height.
      if (!best || height < best_h) {
        best = link;
        best_h = height;
      }
    }
  }
  return best;
}

// Tolerates any shape of answer: a part that is absent or of the wrong type leaves its fields
// empty. An item without an ASIN comes back with an empty string, which ingest() skips.
Item parse(const json& item) {
  Item it;
  it.asin = text(member(item, "asin")).value_or("");
  if (const json* rels = member(item, "relationships"); rels && rels->is_array()) {
    for (const auto& entry : *rels) {
      const json* inner = member(entry, "relationships");
      if (!inner || !inner->is_array()) continue;
      for (const auto& r : *inner) {
        const json* parents = member(r, "parentAsins");
        // Relations that name only children say nothing about this item's parent and are passed
        // over.
        if (!parents || !parents->is_array() || parents->empty()) continue;
        it.parent_asin = text(&(*parents)[0]);
        // Clearing the theme ties it to the parent just read; otherwise a later relation without a
        // theme would keep that of an earlier one. The last relation with parents wins.
        it.variation_theme.reset();
        if (const json* vt = member(r, "variationTheme")) it.variation_theme = text(member(*vt, "theme"));
      }
    }
  }
  // Only the first summary is used, even when several are returned.
  if (const json* sums = member(item, "summaries"); sums && sums->is_array() && !sums->empty()) {
    const json& s = (*sums)[0];
    it.item_name = text(member(s, "itemName"));
    it.brand = text(member(s, "brand"));
    it.size = text(member(s, "size"));
  }
  it.image_url = pick_image(item);
  return it;
}

// The EXISTS condition repeats the subquery's filter so that a SKU without a usable order line is
// not updated from NULL to NULL and counted. A SKU that already has an ASIN is left alone.
int fill_sku_asin(SQLite::Database& con, const core::LogFn& log) {
  const int n = con.exec(
      "UPDATE sku SET asin = (SELECT MAX(o.asin) FROM order_line o WHERE o.seller_sku = sku.seller_sku "
      "AND o.asin IS NOT NULL AND o.asin <> '') "
      "WHERE asin IS NULL AND EXISTS (SELECT 1 FROM order_line o WHERE o.seller_sku = sku.seller_sku "
      "AND o.asin IS NOT NULL AND o.asin <> '')");
  if (n > 0 && log) log(fmt::format("  SKUのASINを{}件補いました", n));
  return n;
}

std::vector<std::string> want_asins(SQLite::Database& con, bool refetch_all,
                                    std::optional<system_clock::time_point> now) {
  const auto t = time_point_cast<core::Micros>(now ? *now : platform::clock().now_utc());
  // Stored times are compared as text, which orders them correctly only while fetched_at is
  // written in this same iso_utc form.
  const std::string edge = core::iso_utc(t - days(STALE_DAYS));
  std::string sql =
      "SELECT asin FROM (SELECT asin FROM order_line WHERE asin IS NOT NULL AND asin <> '' "
      "UNION SELECT asin FROM ads_product_daily WHERE asin IS NOT NULL AND asin <> '') a";
  if (!refetch_all) {
    // The test ignores the `found` column, so an ASIN recorded as not in the catalog also rests
    // for 30 days. UNION above has already removed ASINs that occur in both orders and ads.
    sql += " WHERE NOT EXISTS (SELECT 1 FROM catalog_item c WHERE c.asin = a.asin AND c.fetched_at > ?)";
  }
  sql += " ORDER BY asin";
  SQLite::Statement st(con, sql);
  // The placeholder exists only in the filtered query; binding it in the other case would throw.
  if (!refetch_all) st.bind(1, edge);
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(st.getColumn(0).getString());
  return out;
}

Result ingest(SQLite::Database& con, const std::string& base_in, const core::HeaderProvider& headers,
              const std::string& mp, bool refetch_all, const core::LogFn& log_in, platform::Clock* clock_in) {
  platform::Clock& clk = clock_in ? *clock_in : platform::clock();
  const core::LogFn log = log_in ? log_in : stdout_log();
  std::string base = base_in;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Runs before the early return below, so SKUs are filled even when no ASIN needs asking.
  fill_sku_asin(con, log);
  const auto asins = want_asins(con, refetch_all, clk.now_utc());
  Result res;
  if (asins.empty()) {
    log("  取り直しが必要なASINはありません");
    return res;
  }
  res.asked = static_cast<int>(asins.size());
  log(fmt::format("  カタログを問い合わせます: {}件", res.asked));
  // Taken once, so all rows of a run carry the same fetched_at however long the requests take.
  const std::string now = core::iso_utc(time_point_cast<core::Micros>(clk.now_utc()));

  std::vector<Item> found;
  std::vector<std::string> missing;
  for (size_t at = 0; at < asins.size(); at += BATCH) {
    // The last batch takes the remainder: 45 ASINs go out as 20, 20 and 5.
    const size_t n = std::min<size_t>(BATCH, asins.size() - at);
    std::string ids;
    for (size_t i = 0; i < n; ++i) ids += (i ? "," : "") + asins[at + i];
    const std::string url = core::with_query(base + "/catalog/2022-04-01/items", {{"marketplaceIds", mp},
                                                                                   {"identifiers", ids},
                                                                                   {"identifiersType", "ASIN"},
                                                                                   {"includedData", INCLUDE},
                                                                                   {"pageSize", "20"}});
    auto send = [&] {
      core::HttpRequest rq;
      rq.url = url;
      // Asked inside the lambda so that the retry also gets new headers.
      rq.headers = headers();
      rq.timeout = TIMEOUT;
      return core::http_request(rq);
    };
    core::HttpResponse r = send();
    // There is one retry only. A second 429 falls into the branch for failed answers below.
    if (r.status == 429) {
      log("    混雑のため20秒待ちます");
      clk.sleep_seconds(RETRY_WAIT);
      r = send();
    }
    const bool more = at + n < asins.size();
    if (r.status != 200) {
      log(fmt::format("    [警告] {}: {}", r.status, ingest::report_texts::excerpt(r.body, 160)));
      clk.sleep_seconds(PAUSE);
      continue;
    }
    json answer = core::parse_answer(r.body);  // an unreadable answer ends the step
    // Nothing has been written at this point, so this exception also discards the batches already
    // collected.
    if (answer.is_discarded()) throw core::AppError(ingest::report_texts::not_json("カタログAPI", r.status, r.body));
    std::set<std::string> got;
    if (const json* items = member(answer, "items"); items && items->is_array()) {
      for (const auto& item : *items) {
        Item it = parse(item);
        if (it.asin.empty()) continue;
        got.insert(it.asin);
        found.push_back(std::move(it));
      }
    }
    // An ASIN is recorded as missing only when its batch was answered with 200 and left it out.
    for (size_t i = 0; i < n; ++i) {
      if (!got.count(asins[at + i])) missing.push_back(asins[at + i]);
    }
    log(fmt::format("    {}/{}", at + n, asins.size()));
    if (more) clk.sleep_seconds(PAUSE);
  }

  store::atomic(con, [&] {
    SQLite::Statement up(con,
                         "INSERT OR REPLACE INTO catalog_item (asin, parent_asin, variation_theme, item_name, "
                         "brand, size, image_url, found, fetched_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The statement is reused and reset() keeps the earlier bindings, so an absent value must be
    // bound as NULL or the row would inherit that of the item before it.
    auto opt = [&](int i, const std::optional<std::string>& v) {
      if (v) up.bind(i, *v);
      else up.bind(i);
    };
    for (const auto& it : found) {
      up.reset();
      up.bind(1, it.asin);
      opt(2, it.parent_asin);
      opt(3, it.variation_theme);
      opt(4, it.item_name);
      opt(5, it.brand);
      opt(6, it.size);
      opt(7, it.image_url);
      up.bind(8, 1);
      up.bind(9, now);
      up.exec();
    }
    for (const auto& a : missing) {
      up.reset();
      // Only three parameters are set here; without clearing, the name, brand and image of the
      // last found item would be written to the missing ASIN.
      up.clearBindings();
      up.bind(1, a);
      up.bind(8, 0);
      up.bind(9, now);
      up.exec();
    }
  }, "catalog");
  res.found = static_cast<int>(found.size());
  res.missing = static_cast<int>(missing.size());
  // Counts the whole table, not just this run, hence the running total in the log line.
  SQLite::Statement pc(con, "SELECT COUNT(*) FROM catalog_item WHERE parent_asin IS NOT NULL AND parent_asin <> ''");
  pc.executeStep();
  res.parents = pc.getColumn(0).getInt();
  log(fmt::format("  取得できた {}件 / カタログに無い {}件 / 親ASINあり 累計{}件", res.found, res.missing, res.parents));
  return res;
}

// Arguments it does not know are ignored, as is a --profile without a value. Unanswered ASINs
// finish the job as "warn"; an exception is recorded as "error" and passed on to the caller.
int main(const std::vector<std::string>& args) {
  std::optional<std::string> profile;
  bool all = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--profile" && i + 1 < args.size()) profile = args[++i];
    else if (args[i] == "--all") all = true;
  }
  CliContext ctx(profile);
  std::cout << "  データ: " << ctx.db_path() << std::endl;
  const auto job = job_begin(ctx.con(), "ingest_catalog");
  try {
    auto r = ingest(ctx.con(), ctx.sp_endpoint(), ctx.sp_headers(), ctx.marketplace(), all, stdout_log());
    job_finish(ctx.con(), job, r.missing ? "warn" : "ok", fmt::format("{}件 / 不明{}件", r.found, r.missing));
  } catch (const std::exception& e) {
    job_finish(ctx.con(), job, "error", e.what());
    throw;
  }
  return 0;
}

}  // namespace ingest::catalog
