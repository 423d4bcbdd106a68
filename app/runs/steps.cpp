/*
 * Runs the fetchers and computations of an ingest run and reduces their results to a status and a
 * short message. A typical operation settles its range, calls the fetcher with the run's
 * connection and headers, records how far it got, and hands plain counts to one of the message
 * functions, which need no database. Steps also influence each other through stored settings and
 * the run's step list: fetches can leave a recompute marker that the final computation reads and
 * clears, and the stock alert looks at how the orders step ended. Resume marks move after the
 * fetch, so an exception leaves them where they were.
 */
#include "app/runs/steps.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/ingest/ads.hpp"
#include "app/ingest/ads_brand.hpp"
#include "app/ingest/ads_invoices.hpp"
#include "app/ingest/ads_product.hpp"
#include "app/ingest/catalog.hpp"
#include "app/ingest/catchup.hpp"
#include "app/ingest/deal_fees.hpp"
#include "app/ingest/fees.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/ingest/finances.hpp"
#include "app/ingest/intake.hpp"
#include "app/ingest/ledger.hpp"
#include "app/ingest/inventory.hpp"
#include "app/ingest/mfn_stock.hpp"
#include "app/ingest/orders.hpp"
#include "app/ingest/promotions.hpp"
#include "app/ingest/recalc.hpp"
#include "app/ingest/reports.hpp"
#include "app/ingest/settlement.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/clock.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/cost_switch.hpp"
#include "app/profit/inventory.hpp"
#include "app/profit/sales_tax.hpp"
#include "app/profit/stock_alert.hpp"
#include "app/runs/runner.hpp"
#include "app/store/plan.hpp"
#include "app/store/settings.hpp"

namespace runs {

namespace chr = std::chrono;

namespace {

using Day = ingest::catchup::Day;


std::string day_text(Day d) { return core::format_date(chr::year_month_day(d)); }

// Takes the day from core::local_today(), not from ctx.clock. Callers read it once per step and
// reuse it, so that planning and advancing agree even when midnight passes during a long fetch.
Day local_day() { return Day(core::local_today()); }


// The planned range of one advertising report key, noted in the run log.
ingest::catchup::Plan _ads_plan(StepCtx& ctx, std::string_view key, Day today) {
  auto p = ingest::catchup::plan(ctx.con, key, today, ctx.days);
  ctx.say(fmt::format("  取る範囲（{}）: {} 〜 {}（{}）", ingest::catchup::LABEL(key), day_text(p.start),
                      day_text(p.end), p.reason));
  return p;
}

// Moves the mark of one report key after its fetch. The starts of failed windows go along with the
// planned range, so the catch-up code knows which parts were not obtained. `today` must be the day
// the plan was made with.
void advance(StepCtx& ctx, std::string_view key, const ingest::catchup::Plan& p,
             const std::vector<std::string>& failed_starts, Day today) {
  ingest::catchup::advance(ctx.con, key, p.start, p.end, failed_starts, ingest::catchup::edge(key, today), ctx.say);
}

// Whether only the FBA stock is shown, so the merchant stock is never asked for.
bool fba_only(SQLite::Database& con) {
  const auto kinds = profit::inventory::show_kinds(profit::inventory::read_show(con));
  return std::find(kinds.begin(), kinds.end(), profit::inventory::KIND_OWN) == kinds.end();
}

// The catch-up code identifies a failed window by its first day, so the end of each span is
// dropped.
std::vector<std::string> starts_of(const std::vector<ingest::ads_product::Span>& failed) {
  std::vector<std::string> out;
  for (const auto& s : failed) out.push_back(s.first);
  return out;
}

}  // namespace

std::string marketplace(const StepCtx& ctx) {
  auto v = ctx.store.get("SP_API_MARKETPLACE_ID");
  // An empty stored value counts as unset.
  return v && !v->empty() ? *v : std::string(linking::JP_MARKETPLACE_ID);
}

// The client receives the address of ctx.clock, so it should not be kept longer than the context.
ingest::ReportClient report_client(StepCtx& ctx, core::LogFn log) {
  return ingest::ReportClient(ctx.store.endpoint("SP_API_ENDPOINT"), marketplace(ctx), ctx.sp_headers,
                              std::move(log), &ctx.clock);
}

// --- messages ----------------------------------------------------------------------------------

StepResult orders_result(long long stored, size_t failed_chunks, long long short_rows) {
  std::string msg = fmt::format("{}件", stored);
  if (failed_chunks) msg += fmt::format(" / 取れなかった区間 {}", failed_chunks);
  if (short_rows) msg += fmt::format(" / 列が足りない行 {}", short_rows);
  return {failed_chunks || short_rows ? "warn" : "ok", msg};
}

StepResult _ads_msg(long long stored, size_t failed_windows) {
  if (failed_windows) return {"warn", fmt::format("{}行 / 取れなかった区間 {}", stored, failed_windows)};
  return {"ok", fmt::format("{}行", stored)};
}

// A warning without skipped details changes the status but adds no text, so 3 costs with `warned`
// set give warn and plain "3件".
StepResult settlement_result(size_t costs, size_t skipped, bool warned) {
  std::string msg = fmt::format("{}件", costs);
  if (skipped) msg += fmt::format(" / 取れなかった明細 {}本", skipped);
  return {warned || skipped ? "warn" : "ok", msg};
}

StepResult finances_result(size_t months, size_t rows, bool warned) {
  return {warned ? "warn" : "ok", fmt::format("{}か月 {}行", months, core::with_commas(static_cast<long long>(rows)))};
}

// When nothing was asked for, the answer is ok whatever the other counts say. Missing items show
// in the status but not in the text: 3 found and 2 missing give warn with "3件".
StepResult catalog_result(int asked, int found, int missing) {
  if (asked == 0) return {"ok", "新しい商品なし"};
  return {missing > 0 ? "warn" : "ok", fmt::format("{}件", found)};
}

// A warning is appended even to the no-change text, so a run that found nothing can still end in
// warn.
StepResult promotions_result(size_t deals, size_t coupons, const std::optional<std::string>& warn) {
  std::string msg = deals == 0 && coupons == 0 ? std::string("変化なし")
                                               : fmt::format("セール{}件・クーポン{}件", deals, coupons);
  if (warn) return {"warn", msg + " / " + *warn};
  return {"ok", msg};
}

// Like the catalog message, failures affect the status only, and the count shown is what was
// stored.
StepResult fees_result(int asked, int stored, int failed) {
  if (asked == 0) return {"ok", "新しい価格なし"};
  return {failed > 0 ? "warn" : "ok", fmt::format("{}件", stored)};
}

StepResult inventory_result(const std::string& message, const std::optional<std::string>& capture_note) {
  if (capture_note) return {"warn", message + "／" + *capture_note};
  return {"ok", message};
}

// Only "error" becomes warn. "waiting" is an ordinary outcome, because the report may be collected
// by a later run.
StepResult mfn_stock_result(const std::string& status, const std::string& message) {
  return {status == "error" ? "warn" : "ok", message};
}

StepResult compute_quick_result(std::int64_t written) {
  return {"ok", fmt::format("直近{}日 {}件", QUICK_DAYS, written)};
}

StepResult compute_result(std::int64_t written, const std::optional<std::string>& tax_warn,
                          const std::optional<std::string>& switch_warn, const std::optional<std::string>& fee_warn) {
  std::string msg = fmt::format("{}件", written);
  // One warning at most reaches the message, in this order of priority. The others are not lost
  // silently here by accident of order: callers pass them by meaning, so keep the argument order.
  const std::optional<std::string>& warn = tax_warn ? tax_warn : switch_warn ? switch_warn : fee_warn;
  if (!warn) return {"ok", msg};
  return {"warn", msg + " / " + *warn};
}

StepResult stocktake_result(const std::string& message, bool errors) { return {errors ? "warn" : "ok", message}; }

// Three files found, two taken and one failed give warn with "新しいファイル 3件（読み込み 2・失敗 1）". With none
// found but one retried file taken with warnings, it gives warn with "新しいファイルなし（注意 1）".
StepResult files_result(const FilesCounts& c) {
  std::string msg, parts;
  // Skips zero counts and puts the separator before every part but the first.
  auto add = [&](std::string_view name, int n) {
    if (n) parts += (parts.empty() ? "" : "・") + fmt::format("{} {}", name, n);
  };
  if (c.found == 0) {
    msg = "新しいファイルなし";
  } else {
    msg = fmt::format("新しいファイル {}件", c.found);
    add("読み込み", c.taken);
  }
  // A file tried again may be taken with warnings when nothing new was found.
  add("注意", c.warned);
  if (c.found != 0) {
    add("あとで", c.later);
    add("失敗", c.errors);
    add("見送り", c.skipped);
  }
  if (!parts.empty()) msg += "（" + parts + "）";
  // A denied folder replaces the whole message, counts included, since the user has to act on it
  // first.
  if (c.denied) return {"warn", std::string(ingest::intake::MAC_DENIED_MSG)};
  return {c.errors || c.warned ? "warn" : "ok", msg};
}

// --- helpers -----------------------------------------------------------------------------------

bool _sp_is_api(SQLite::Database& con) {
  try {
    return store::uses_api(store::load(con), "sp");
  } catch (...) {
    return true;
  }
}

// Suppose the resume point is 10 June and a three-day run starts at 17 June. Moving the record to
// the end of that run would mark 10 to 17 June as fetched although nobody asked for it, so the
// record must stay.
bool _order_resumes(SQLite::Database& con, core::Instant start, int days,
                    const std::function<void(const std::string&)>& say) {
  auto resume = ingest::resume_point(con);
  if (!resume || start <= *resume) return true;
  say(fmt::format("  ※ 指定の{}日では前回の続きまで届かないので、前回の続きの記録は動かしません", days));
  return false;
}

// --- SP steps ----------------------------------------------------------------------------------

StepResult step_orders(StepCtx& ctx) {
  const core::Instant end = ingest::safe_end(chr::time_point_cast<core::Micros>(ctx.clock.now_utc()));
  core::Instant start;
  bool advance_mark = true;
  if (ctx.days) {
    start = end - chr::days(*ctx.days);
    advance_mark = _order_resumes(ctx.con, start, *ctx.days, ctx.say);
  } else {
    auto fs = ingest::fetch_start(ctx.con, end, ctx.partial);
    start = fs.start;
    ctx.say("  取る範囲: " + fs.reason);
  }
  auto client = report_client(ctx, ctx.say);
  const std::string mp = marketplace(ctx);
  auto r = ingest::ingest(ctx.con, client, start, end, mp, ctx.say, advance_mark);
  // The marker is read by step_compute, which can then start earlier than its usual span. Nothing
  // is marked when no order was stored, since no past figure changed.
  if (r.stored > 0) ingest::recalc::mark_if_old(ctx.con, core::to_biz_date(start), ctx.say, "注文 ");
  return orders_result(r.stored, r.failed.size(), r.short_rows);
}

StepResult step_inventory(StepCtx& ctx) {
  auto r = ingest::inventory::ingest(ctx.con, ctx.store.endpoint("SP_API_ENDPOINT"), ctx.sp_headers, marketplace(ctx),
                                     ctx.say, ctx.partial, nullptr, &ctx.clock);
  // A skipped fetch says nothing about truncation, so the flag of the last real fetch is left
  // alone.
  if (!r.skipped) store::set_setting(ctx.con, INV_TRUNCATED_KEY, std::string(r.truncated ? "1" : "0"));
  // Runs before the alert is evaluated, so that merchant stock collected here is already stored
  // when the alert reads it.
  if (ctx.partial) _collect_mfn_ready(ctx);
  _refresh_stock_alert(ctx);
  return inventory_result(r.message, r.capture_note);
}

StepResult step_mfn_stock(StepCtx& ctx) {
  // Decided before a client is built, so no report is requested for stock the user does not show.
  if (fba_only(ctx.con)) return {"ok", std::string(MFN_SKIPPED)};
  auto client = report_client(ctx, ctx.say);
  auto r = ingest::mfn_stock::ingest(ctx.con, client, ctx.say);
  // An empty report is still an answer about the stock. With "waiting" or "error" there is nothing
  // new to judge.
  if (r.status == "ok" || r.status == "empty") _refresh_stock_alert(ctx);
  return mfn_stock_result(r.status, r.message);
}

void _collect_mfn_ready(StepCtx& ctx) {
  try {
    // The display setting is tested first, so a pending report is not collected while own stock is
    // hidden.
    if (fba_only(ctx.con) || !ingest::mfn_stock::pending(ctx.con)) return;
    auto client = report_client(ctx, ctx.say);
    ingest::mfn_stock::collect_ready(ctx.con, client, ctx.say);
  } catch (const std::exception& e) {
    // Only the kind of the error is logged. The inventory step that called this carries on with
    // its own result.
    ctx.say(fmt::format("  自社在庫：受け取りを見送りました（{}）", core::kind_of(e)));
  }
}

void _refresh_stock_alert(StepCtx& ctx) {
  try {
    // Stays empty when the run has no orders step. The alert is then evaluated on the orders
    // already stored, and a previous hold is lifted.
    std::optional<std::string> orders;
    for (const auto& r : state().steps)
      if (r.key == "orders") orders = r.status;
    // Any status but "ok" and "warn" means this run's orders are not in yet, and stock judged
    // against old sales could raise or clear notices wrongly.
    if (orders && *orders != "ok" && *orders != "warn") {
      profit::stock_alert::hold(ctx.con, true);
      ctx.say("  在庫のお知らせ: 注文の取り込みが済んでいないので判定を保留しました（次に注文が取れたときに判定します）");
      return;
    }
    profit::stock_alert::hold(ctx.con, false);
    auto r = profit::stock_alert::refresh(ctx.con);
    // Counts are logged only for an evaluation that really took place on current data.
    if (r.available && !r.stale && !r.skipped)
      ctx.say(fmt::format("  在庫のお知らせ: {}件（うち新しく {}件）", r.firing, r.new_n));
  } catch (const std::exception& e) {
    ctx.say(std::string("  在庫のお知らせの判定に失敗しました: ") + e.what());
  }
}

StepResult step_catalog(StepCtx& ctx) {
  auto r = ingest::catalog::ingest(ctx.con, ctx.store.endpoint("SP_API_ENDPOINT"), ctx.sp_headers, marketplace(ctx),
                                   false, ctx.say, &ctx.clock);
  return catalog_result(r.asked, r.found, r.missing);
}

StepResult step_promotions(StepCtx& ctx) {
  auto client = report_client(ctx, ctx.say);
  auto r = ingest::promotions::ingest(ctx.con, client, ctx.say);
  return promotions_result(r.deals, r.coupons, r.warn);
}

StepResult step_settlement(StepCtx& ctx) {
  // The settlement client's own notes go to standard output only.
  auto client = report_client(ctx, ingest::stdout_log());
  auto r = ingest::ingest(ctx.con, client, ctx.say);
  return settlement_result(r.costs, r.skipped, !r.warn.empty());
}

StepResult step_finances(StepCtx& ctx) {
  // The due check applies to full runs alone. A run with a selection fetches at once, because the
  // user picked the step. When not due, the step ends as ok with the reason and makes no request.
  if (!ctx.partial) {
    auto [due, reason] = ingest::finances::acct_due(ctx.con, local_day());
    if (!due) return {"ok", "見送り（" + reason + "）"};
  }
  auto r = ingest::finances::ingest(ctx.con, ctx.store, ctx.sp_headers, ctx.say, {}, &ctx.clock);
  return finances_result(r.months.size(), r.rows, !r.warnings.empty());
}

StepResult step_fees(StepCtx& ctx) {
  auto r = ingest::fees::ingest(ctx.con, ctx.store.endpoint("SP_API_ENDPOINT"), ctx.sp_headers, marketplace(ctx),
                                ctx.say, ingest::fees::LOOKBACK, &ctx.clock);
  return fees_result(r.asked, r.stored, r.failed);
}

// --- advertising steps (the lane) --------------------------------------------------------------

StepResult step_ads_product(StepCtx& ctx) {
  const Day today = local_day();
  auto p = _ads_plan(ctx, ingest::MARK_ADS_SP, today);
  auto r = ingest::ads_product::ingest(ctx.con, ctx.store.endpoint("ADS_API_ENDPOINT"), ctx.ads_headers, p.start,
                                       p.end, ctx.say);
  advance(ctx, ingest::MARK_ADS_SP, p, starts_of(r.failed), today);
  return _ads_msg(r.stored, r.failed.size());
}

// One fetch serves several report kinds, each with its own mark and range. The plans are kept
// beside the spans because advancing needs them again afterwards.
StepResult step_ads_brand(StepCtx& ctx) {
  const Day today = local_day();
  ingest::ads_brand::Spans spans;
  std::vector<std::pair<std::string, ingest::catchup::Plan>> plans;
  for (const auto& [code, key] : ingest::catchup::BRAND_KEYS) {
    auto p = _ads_plan(ctx, key, today);
    spans[std::string(code)] = {p.start, p.end};
    plans.emplace_back(std::string(code), p);
  }
  auto r = ingest::ads_brand::ingest(ctx.con, ctx.store.endpoint("ADS_API_ENDPOINT"), ctx.ads_headers, std::nullopt,
                                     std::nullopt, ctx.say, spans, today);
  for (const auto& [code, key] : ingest::catchup::BRAND_KEYS) {
    // Failures are sorted out by kind, so a failed window of one kind does not hold back the mark
    // of another. The final message counts the failures of all kinds together.
    std::vector<std::string> failed;
    for (const auto& [kind, first, last] : r.failed)
      if (kind == code) failed.push_back(first);
    for (const auto& [c, p] : plans)
      if (c == code) advance(ctx, key, p, failed, today);
  }
  return _ads_msg(r.stored, r.failed.size());
}

// Same path as the product step, but under the campaign mark, so the two reports catch up
// independently.
StepResult step_ads(StepCtx& ctx) {
  const Day today = local_day();
  auto p = _ads_plan(ctx, ingest::MARK_ADS_CAMP, today);
  auto r = ingest::ads::ingest(ctx.con, ctx.store.endpoint("ADS_API_ENDPOINT"), ctx.ads_headers, p.start, p.end,
                               ctx.say);
  advance(ctx, ingest::MARK_ADS_CAMP, p, starts_of(r.failed), today);
  return _ads_msg(r.stored, r.failed.size());
}

// Has no planned range and no mark. It reports ok whenever the fetcher returns, and a failure
// reaches the driver as an exception.
StepResult step_ads_invoice(StepCtx& ctx) {
  auto r = ingest::ads_invoices::ingest(ctx.con, ctx.store.endpoint("ADS_API_ENDPOINT"), ctx.ads_headers, ctx.say);
  return {"ok", fmt::format("{}枚", r.stored)};
}

// --- files -------------------------------------------------------------------------------------

StepResult step_files(StepCtx& ctx) {
  auto r = ingest::intake::intake(ctx.con, ctx.say);
  // Imported inventory files change the stock just as a fetch does, so the alert is evaluated
  // again when one was accepted.
  if (std::find(r.kinds_ok.begin(), r.kinds_ok.end(), "inventory") != r.kinds_ok.end()) _refresh_stock_alert(ctx);
  // Filled by position: `warned` comes last, after `denied`, and must follow the member order of
  // FilesCounts.
  return files_result({r.found, r.taken, r.later, r.errors, r.skipped, r.denied, r.warned});
}

// On 10 June this covers 3 to 10 June. It neither reads nor clears the recompute marker and the
// rules version, so that work is left to step_compute.
StepResult step_compute_quick(StepCtx& ctx) {
  const Day today = local_day();
  const auto r = profit::compute_range(ctx.con, day_text(today - chr::days(QUICK_DAYS)), day_text(today), ctx.say);
  return compute_quick_result(r.written);
}

// The start day is settled first and can only move earlier: from the day count, then the rules
// change, then the marked day. Everything that reads `start` must come after that.
StepResult step_compute(StepCtx& ctx) {
  const Day today = local_day();
  const std::string end = day_text(today);
  std::string start = day_text(today - chr::days(ctx.days.value_or(COMPUTE_DAYS)));
  // An unset version reads as empty and so counts as changed, which makes the first run cover the
  // costed history too.
  const bool renew = store::setting(ctx.con, FEE_BASIS_KEY).value_or("") != FEE_BASIS_V;
  if (renew) {
    // Dates are compared as text, which works because the year comes first and the parts have
    // fixed widths. Without a costed day the usual start stays.
    if (const auto first = profit::cost_start(ctx.con); first && *first < start) {
      ctx.say("  計算の決まりを変えたので、原価を登録した日から計算し直します");
      start = *first;
    }
  }
  // Fees and cost switches are settled before compute_range, so the figures it writes are based on
  // them. Their warnings are held for the message at the end.
  const auto fee_warn = ingest::deal_fees::flush(ctx.con, ctx.say, true);
  const auto switch_warn = profit::cost_switch::settle_safe(ctx.con, ctx.say);
  // A day a fetcher marked, read once: deleted afterwards only if nobody marked another meanwhile.
  const auto marked = store::setting(ctx.con, ingest::recalc::KEY);
  // A marker that is too short or not a date is ignored, and it is not deleted below either.
  const bool marked_day = marked && marked->size() >= 10 && core::parse_date(marked->substr(0, 10));
  // With a start of 10 June, a mark of 1 June moves it to 1 June, while a mark of 15 June changes
  // nothing because that day is already covered.
  if (marked_day && marked->substr(0, 10) < start) start = marked->substr(0, 10);

  // The SKU-months the intake marked are summed and kept first, so that the rates read them kept
  // and the driver finds nothing left to keep.
  profit::sales_tax::keep_months(ctx.con);
  // Loaded for the final span, so it must follow the widening above. The same rates serve the
  // computation and the refresh after it.
  const auto rates = profit::sales_tax::load(ctx.con, start, end);
  const auto r = profit::compute_range(ctx.con, start, end, ctx.say, std::nullopt, &rates);
  const auto tax_warn = profit::sales_tax::refresh_safe(ctx.con, rates, ctx.say);

  // Written only now: had the computation thrown, the old version would remain and the next run
  // would recompute the whole history again.
  if (renew) store::set_setting_text(ctx.con, FEE_BASIS_KEY, FEE_BASIS_V);
  if (marked_day) {
    // The value is compared in full, not just its ten date characters. A marker replaced during
    // the computation no longer matches, so it survives for the next run.
    SQLite::Statement del(ctx.con, "DELETE FROM app_setting WHERE key = ? AND value = ?");
    del.bind(1, std::string(ingest::recalc::KEY));
    del.bind(2, *marked);
    del.exec();
  }
  return compute_result(r.written, tax_warn, switch_warn, fee_warn);
}

// Errors the ledger fetch collected turn the status to warn, while its message is passed on
// unchanged.
StepResult step_stocktake(StepCtx& ctx) {
  auto client = report_client(ctx, ctx.say);
  const auto r = ingest::ledger::ingest(ctx.con, client, ctx.say);
  return stocktake_result(r.message, !r.errors.empty());
}

}  // namespace runs
