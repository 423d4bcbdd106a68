/*
 * Asks the fee service about recently sold ASIN and price pairs, keeps the answers in
 * `fee_estimate_cache`, and serves them to the computation from memory. The asking path runs from
 * `want` through `ingest` and `to_rows` into the table, and ends in `mark_recalc` when usable fees
 * arrived. The reading path calls `lookup` once to fill a `FeeTable`, which `fee_at` then searches
 * for each sale day. Both paths must round a unit price alike and use the same `LATE_DAYS` window,
 * or cached fees would not be found or days needing recomputation would be missed.
 */
#include "app/ingest/fees.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <ctime>
#include <functional>
#include <iostream>
#include <mutex>

#include "app/core/json_text.hpp"
#include "app/core/errors.hpp"
#include "app/ingest/report_texts.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/ingest/recalc.hpp"
#include "app/platform/clock.hpp"

namespace ingest::fees {
namespace {

using namespace std::chrono;

std::string local_today() { return core::format_date(core::local_today()); }

// Reads only the first ten characters, so a day followed by a time is accepted too. Going through
// `sys_days` makes the sum roll over months: 2024-01-31 plus 30 days is 2024-03-01. A negative `n`
// goes back; an unreadable day gives the empty text.
std::string add_days(std::string_view day, int n) {
  auto d = core::parse_date(day.substr(0, std::min<size_t>(10, day.size())));
  if (!d) return {};
  return core::format_date(year_month_day{sys_days{*d} + days{n}});
}

std::string cut(std::string_view s, size_t n) { return ingest::report_texts::excerpt(s, n); }

// A JSON number as a checked double; absent when not a number.
std::optional<double> num(const nlohmann::json& j) {
  if (!j.is_number()) return std::nullopt;
  double v = j.get<double>();
  // A refusal by `check` leaves as `core::UserError`, which `to_rows` turns into an "error" row
  // for this pair alone.
  return check(v, j.dump());
}

// The status of a pair answered with a service error: counted as failed, never stored.
constexpr std::string_view NOT_KEPT = "service_error";

// One answered pair on its way to the table. `referral` and `fba` stay absent when the answer
// lacks them and are stored as NULL, so an unknown fee is not mistaken for a fee of zero; the
// other two fees default to 0.
struct Row {
  std::string asin;
  std::int64_t price = 0;
  std::optional<double> referral, fba;
  double closing = 0, per_item = 0;
  std::string status;
  std::optional<std::string> note;
};

// Rows of one answer (a JSON list).
std::vector<Row> to_rows(const nlohmann::json& answer) {
  std::vector<Row> rows;
  if (!answer.is_array()) return rows;
  for (const auto& el : answer) {
    if (!el.is_object()) continue;
    const auto id = el.value("FeesEstimateIdentifier", nlohmann::json::object());
    if (!id.is_object()) continue;
    auto asin_it = id.find("IdValue");
    const nlohmann::json* amount = nullptr;
    if (auto p = id.find("PriceToEstimateFees"); p != id.end() && p->is_object()) {
      if (auto lp = p->find("ListingPrice"); lp != p->end() && lp->is_object()) {
        if (auto a = lp->find("Amount"); a != lp->end()) amount = &*a;
      }
    }
    // ASIN and price are what a cached row is found by, so an element lacking either cannot be
    // stored. It yields no row and therefore counts as neither stored nor failed.
    if (asin_it == id.end() || !asin_it->is_string() || !amount || !amount->is_number()) continue;
    Row r;
    r.asin = asin_it->get<std::string>();
    try {
      // The pair is taken from what the answer echoes, not from its position, so the order of the
      // answers does not matter. The amount is checked before `llround`, whose result is
      // unspecified for values outside the integer range.
      r.price = static_cast<std::int64_t>(std::llround(check(amount->get<double>(), amount->dump())));
    } catch (const core::UserError&) {
      continue;  // no pair we asked for
    }
    std::string status;
    bool has_status = false;
    if (auto s = el.find("Status"); s != el.end() && s->is_string()) {
      status = s->get<std::string>();
      has_status = true;
    }
    std::string lower = status;
    // The status is compared in lower case. The cast to `unsigned char` is needed because
    // `tolower` is undefined for negative `char` values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "serviceerror") {
      // A failure on Amazon's side says nothing of the listing: not kept, asked again next run.
      r.status = std::string(NOT_KEPT);
      rows.push_back(std::move(r));
      continue;
    }
    if (lower != "success") {
      // A status text other than success means "no_listing"; an absent or non-text status means
      // "error". Both are stored, and as `want` skips a cached pair whatever its status, such a
      // pair is not asked again.
      r.status = has_status ? "no_listing" : "error";
      std::string note = status;
      if (auto e = el.find("Error"); e != el.end() && e->is_object()) {
        if (auto m = e->find("Message"); m != e->end() && m->is_string() && !m->get<std::string>().empty()) {
          note = m->get<std::string>();
        }
      }
      r.note = cut(note, 120);
      rows.push_back(std::move(r));
      continue;
    }
    r.status = "ok";
    const auto est = el.value("FeesEstimate", nlohmann::json::object());
    // A fee the number check refuses fails its pair only.
    if (est.is_object()) {
      try {
        if (auto list = est.find("FeeDetailList"); list != est.end() && list->is_array()) {
          for (const auto& fd : *list) {
            if (!fd.is_object()) continue;
            auto type = fd.find("FeeType");
            auto fin = fd.find("FinalFee");
            if (type == fd.end() || !type->is_string() || fin == fd.end() || !fin->is_object()) continue;
            auto a = fin->find("Amount");
            // A missing or non-numeric amount gives an absent value here: `referral` and `fba`
            // keep it absent, while the closing and per-item fees turn it into 0. Fee types not
            // named below are ignored.
            std::optional<double> v = a != fin->end() ? num(*a) : std::nullopt;
            const std::string t = type->get<std::string>();
            if (t == "ReferralFee") r.referral = v;
            else if (t == "VariableClosingFee") r.closing = v.value_or(0);
            else if (t == "PerItemFee") r.per_item = v.value_or(0);
            else if (t == "FBAFees") r.fba = v;
          }
        }
      } catch (const core::UserError& e) {
        // Starting from a fresh row drops the fees read before the refused one, so an "error" row
        // never carries half an estimate.
        Row failed;
        failed.asin = r.asin;
        failed.price = r.price;
        failed.status = "error";
        failed.note = cut(e.what(), 120);
        r = std::move(failed);
      }
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

// Halves round up: 5 yen over 2 units is 2.5 and gives 3, while 1000 over 3 gives 333. `qty` must
// not be 0, since the quotient could not be converted to an integer; `PRICE_SQL` guards the same
// case with NULLIF.
std::int64_t price_key(double revenue, double qty) {
  return static_cast<std::int64_t>(std::floor(revenue / qty + 0.5));
}

std::string late_until(std::string_view biz_date) {
  // Remembered answers: the computation asks this for every SKU and day.
  static std::mutex mu;
  static std::unordered_map<std::string, std::string> memo;
  std::string key(biz_date);
  {
    // The answer is copied out while the lock is held, so a later `clear` cannot disturb a caller.
    // The lock is not held during the date arithmetic; two threads may compute the same day, and
    // `emplace` then keeps the first of two equal values.
    std::lock_guard lk(mu);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
  }
  std::string v = add_days(biz_date, LATE_DAYS);
  std::lock_guard lk(mu);
  // Emptying the whole map keeps its size bounded without tracking which days were used last.
  if (memo.size() >= 8192) memo.clear();
  memo.emplace(std::move(key), v);
  return v;
}

// The overload for stored keys forwards here, so a `Key` and a `KeyView` with equal contents hash
// alike. The search by view in `find` depends on that.
size_t FeeTable::Hash::operator()(const KeyView& k) const noexcept {
  return std::hash<std::string_view>{}(k.sku) * 31 + std::hash<std::int64_t>{}(k.price);
}

// Appends without sorting. The caller supplies the order, and `fee_at` gives wrong answers if a
// key's observations are not newest first.
void FeeTable::add(std::string sku, std::int64_t price, Obs obs) {
  lists_[Key{std::move(sku), price}].push_back(std::move(obs));
  ++count_;
}

// The pair is a half-open range, both ends null when the key is unknown. The pointers reach into
// the stored vector, so a later `add` to the same key may invalidate them.
std::pair<const FeeTable::Obs*, const FeeTable::Obs*> FeeTable::find(std::string_view sku,
                                                                       std::int64_t price) const {
  auto it = lists_.find(KeyView{sku, price});
  if (it == lists_.end() || it->second.empty()) return {nullptr, nullptr};
  return {it->second.data(), it->second.data() + it->second.size()};
}

FeeTable lookup(SQLite::Database& con, std::string_view biz_to) {
  FeeTable table;
  SQLite::Statement st(con,
                       "SELECT s.seller_sku, f.price, f.observed_on, f.referral_fee, f.fba_fee "
                       "FROM fee_estimate_cache f JOIN sku s ON s.asin = f.asin "
                       "WHERE f.status = 'ok' AND f.observed_on <= ? "
                       "ORDER BY s.seller_sku, f.price, f.observed_on DESC");
  // The bound lies past `biz_to` because the last sale day may itself need a late observation: for
  // 2024-04-01, rows up to 2024-05-01 are loaded.
  st.bind(1, late_until(biz_to));
  while (st.executeStep()) {
    FeeTable::Obs o;
    o.observed_on = st.getColumn(2).getString();
    if (!st.getColumn(3).isNull()) o.referral = st.getColumn(3).getDouble();
    if (!st.getColumn(4).isNull()) o.fba = st.getColumn(4).getDouble();
    table.add(st.getColumn(0).getString(), st.getColumn(1).getInt64(), std::move(o));
  }
  return table;
}

// Dates compare as text, which works because year, month and day run from largest to smallest
// unit. Take sale day 2024-04-01, limit 2024-05-01, and observations of 05-20, 04-25 and 04-10:
// the first is beyond the limit, the next two each become `late`, and 04-10 is returned as late.
// With a further one of 03-15, the walk reaches it and returns it as not late.
std::optional<FeeHit> fee_at(const FeeTable& table, std::string_view sku, std::int64_t price,
                             std::string_view biz_date) {
  auto [first, last] = table.find(sku, price);
  if (!first) return std::nullopt;
  const std::string limit = late_until(biz_date);
  const FeeTable::Obs* late = nullptr;
  for (const auto* o = first; o != last; ++o) {
    std::string_view on = o->observed_on;
    if (on <= biz_date) return FeeHit{o->referral, o->fba, o->observed_on, false};
    if (on <= std::string_view(limit)) late = o;  // walking newest to oldest: ends on the earliest
  }
  if (late) return FeeHit{late->referral, late->fba, late->observed_on, true};
  return std::nullopt;
}

std::vector<std::pair<std::string, std::int64_t>> want(SQLite::Database& con, int days, int limit,
                                                       std::optional<std::string> today) {
  const std::string to = today ? *today : local_today();
  // Both ends of BETWEEN are included, so 45 days back covers 46 calendar dates.
  const std::string from = add_days(to, -days);
  // The inner query averages per day and SKU, as the computation needs: two lines of 1000 and 980
  // yen, one unit each, ask for 990. DISTINCT then merges pairs repeated over days or SKUs, and
  // `price > 0` also drops the NULL of a zero quantity. The fixed order makes the limit cut
  // predictably; pairs stored by one run drop out, so the next run moves on to the rest.
  const std::string sql = fmt::format(
      "SELECT DISTINCT g.asin, g.price FROM ("
      "  SELECT MAX(o.asin) AS asin, {} AS price FROM order_line o"
      "  WHERE o.biz_date BETWEEN ? AND ? AND o.order_status IS NOT NULL"
      "    AND o.order_status <> 'Cancelled' AND o.asin IS NOT NULL AND o.asin <> ''"
      "    AND o.amazon_order_id NOT IN (SELECT amazon_order_id FROM excluded_order)"
      "  GROUP BY o.biz_date, o.seller_sku) g "
      "WHERE g.price > 0 AND NOT EXISTS "
      "  (SELECT 1 FROM fee_estimate_cache c WHERE c.asin = g.asin AND c.price = g.price) "
      "ORDER BY g.asin, g.price LIMIT ?",
      fmt::format(fmt::runtime(PRICE_SQL), "o"));
  SQLite::Statement st(con, sql);
  st.bind(1, from);
  st.bind(2, to);
  st.bind(3, limit);
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getInt64());
  return out;
}

void mark_recalc(SQLite::Database& con, std::string_view observed_on) {
  // A new observation can serve sales up to `LATE_DAYS` earlier, so one made on 2024-05-01 may
  // change results from 2024-04-01 on. An unreadable day marks nothing.
  std::string day = add_days(observed_on, -LATE_DAYS);
  if (!day.empty()) recalc::mark(con, day);
}

Result ingest(SQLite::Database& con, const std::string& base_in, const core::HeaderProvider& headers,
              const std::string& marketplace, const core::LogFn& log_in, int days,
              platform::Clock* clock_in, std::optional<std::string> today_in) {
  platform::Clock& clk = clock_in ? *clock_in : platform::clock();
  const core::LogFn log = log_in ? log_in : stdout_log();
  // Trailing slashes are removed because the request path added later begins with one.
  std::string base = base_in;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The observation day and storage time, taken once when the run begins asking.
  const std::string today = today_in ? *today_in : local_today();
  const std::string fetched_at = core::iso_utc(time_point_cast<core::Micros>(clk.now_utc()));

  Result res;
  // The same `today` bounds the sales window and dates the stored rows, so a run that crosses
  // midnight stays consistent.
  const auto pairs = want(con, days, BATCH * MAX_CALLS, today);
  res.asked = static_cast<int>(pairs.size());
  if (pairs.empty()) {
    log("  新しく聞く手数料はありません");
    return res;
  }
  // Rounds up: 41 pairs make (41 + 19) / 20 = 3 requests, announced as about 7 seconds at 2.2
  // seconds each. Waits after a 429 are not in that figure.
  const int batches = (res.asked + BATCH - 1) / BATCH;
  log(fmt::format("  手数料を問い合わせます: {}件（{}回・約{}秒）", res.asked, batches,
                  static_cast<long>(std::llround(batches * PAUSE))));

  SQLite::Statement ins(con,
                        "INSERT OR REPLACE INTO fee_estimate_cache (asin, price, observed_on, currency, "
                        "referral_fee, variable_closing_fee, per_item_fee, fba_fee, status, note, fetched_at) "
                        "VALUES (?, ?, ?, 'JPY', ?, ?, ?, ?, ?, ?, ?)");
  for (size_t at = 0; at < pairs.size(); at += BATCH) {
    // Repeats after a 429 count as calls too, so the cap can be reached with pairs left over even
    // though `want` returns at most `BATCH * MAX_CALLS`.
    if (res.calls >= MAX_CALLS) {
      log(fmt::format("    上限{}回に達したので今回はここまで（残りは次回）", MAX_CALLS));
      break;
    }
    const size_t n = std::min<size_t>(BATCH, pairs.size() - at);
    nlohmann::ordered_json body = nlohmann::ordered_json::array();
    for (size_t i = 0; i < n; ++i) {
      nlohmann::ordered_json req;
      req["IdType"] = "ASIN";
      req["IdValue"] = pairs[at + i].first;
      nlohmann::ordered_json fr;
      fr["MarketplaceId"] = marketplace;
      fr["IsAmazonFulfilled"] = true;
      fr["PriceToEstimateFees"] = {{"ListingPrice", {{"CurrencyCode", "JPY"}, {"Amount", pairs[at + i].second}}}};
      // Numbers the request within its batch; `to_rows` does not read it back and matches by ASIN
      // and price.
      fr["Identifier"] = "n" + std::to_string(i);
      req["FeesEstimateRequest"] = std::move(fr);
      body.push_back(std::move(req));
    }
    const std::string text = body.dump();
    // Shared by the first attempt and the repeat: the body text is the same, but the headers are
    // fetched anew, so a token replaced during the wait is picked up.
    auto send = [&] {
      core::HttpRequest rq;
      rq.method = "POST";
      rq.url = base + "/products/fees/v0/feesEstimate";
      rq.headers = headers();
      rq.headers.emplace_back("Content-Type", "application/json");
      rq.body = text;
      rq.timeout = TIMEOUT;
      ++res.calls;
      return core::http_request(rq);
    };
    core::HttpResponse r = send();
    // Repeated once only. A second 429 falls into the branch below, which counts the batch as
    // failed and stores nothing, so `want` offers its pairs again next time.
    if (r.status == 429) {
      log(fmt::format("    混雑のため{}秒待ちます", static_cast<int>(RETRY_WAIT)));
      clk.sleep_seconds(RETRY_WAIT);
      r = send();
    }
    if (r.status != 200) {
      log(fmt::format("    [警告] {}: {}", r.status, cut(r.body, 160)));
      res.failed += static_cast<int>(n);
      clk.sleep_seconds(PAUSE);
      continue;
    }
    std::vector<Row> rows;
    const nlohmann::json answer = core::parse_answer(r.body);
    bool readable = !answer.is_discarded();
    // `rows` is assigned only after `to_rows` has finished, so a JSON exception halfway leaves it
    // empty and the whole batch counts as failed.
    try {
      if (readable) rows = to_rows(answer);
    } catch (const nlohmann::json::exception&) {
      readable = false;
    }
    if (!readable) {
      log(fmt::format("    [警告] {}: {}", r.status, cut(r.body, 160)));
      res.failed += static_cast<int>(n);
      clk.sleep_seconds(PAUSE);
      continue;
    }
    for (const auto& row : rows) {
      if (row.status == NOT_KEPT) {
        ++res.failed;
        continue;
      }
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come first.
      ins.reset();
      ins.clearBindings();
      ins.bind(1, row.asin);
      ins.bind(2, static_cast<int64_t>(row.price));
      ins.bind(3, today);
      // `bind` with an index alone stores NULL, which `lookup` later reads back as an absent fee.
      if (row.referral) ins.bind(4, *row.referral); else ins.bind(4);
      ins.bind(5, row.closing);
      ins.bind(6, row.per_item);
      if (row.fba) ins.bind(7, *row.fba); else ins.bind(7);
      ins.bind(8, row.status);
      if (row.note) ins.bind(9, *row.note); else ins.bind(9);
      ins.bind(10, fetched_at);
      ins.exec();
      // "no_listing" and "error" rows are in the table by now but count as failed; `stored` means
      // usable fees.
      if (row.status == "ok") ++res.stored; else ++res.failed;
    }
    clk.sleep_seconds(PAUSE);
  }
  // `lookup` reads "ok" rows only, so a run that stored none cannot change a computed result.
  if (res.stored > 0) mark_recalc(con, today);
  log(fmt::format("  {}件を保存（問い合わせ {}回 / 取れなかった {}件）", res.stored, res.calls, res.failed));
  return res;
}

int main(const std::vector<std::string>& args) {
  std::optional<std::string> profile;
  int days = LOOKBACK;
  // An option given last without a value, or an unknown word, is ignored. `std::stoi` throws when
  // the value of `--days` is not a number.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--profile" && i + 1 < args.size()) profile = args[++i];
    else if (args[i] == "--days" && i + 1 < args.size()) days = std::stoi(args[++i]);
  }
  // Must outlive the `ingest` call, because the header provider points into its token cache.
  CliContext ctx(profile);
  std::cout << "  データ: " << ctx.db_path() << std::endl;
  auto r = ingest(ctx.con(), ctx.sp_endpoint(), ctx.sp_headers(), ctx.marketplace(), stdout_log(), days);
  std::cout << fmt::format("  聞いた {} / 保存 {} / 失敗 {} / 呼び出し {}", r.asked, r.stored, r.failed, r.calls)
            << std::endl;
  return 0;
}

}  // namespace ingest::fees
