/*
 * Fetches one Japan-time month of financial transactions and stores it as ledger rows.
 * `ingest_month` drives the path: `month_window` sets the bounds, `fetch_month` walks the pages,
 * `to_rows` converts them and `store_month` writes the result in one database transaction. Storing
 * starts after the page walk has returned, so a failed request leaves the month's earlier rows in
 * place. Re-postings take a side path: they give no ledger row, but `releases_of` turns them into
 * release records, from which `resolve_releases` fills the paying settlement of rows that were
 * held back.
 */
#include "app/ingest/finances.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "app/core/build_info.hpp"
#include "app/store/bulk.hpp"
#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/core/json_text.hpp"
#include "app/core/money.hpp"
#include "app/ingest/report_texts.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/recalc.hpp"
#include "app/platform/clock.hpp"

namespace ingest::finances {
namespace {

using json = nlohmann::json;
namespace chr = std::chrono;

// The pointer borrows from `obj` and is valid only while that lives unchanged. A key holding JSON
// null gives a non-null pointer, so callers still test the type.
const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// An empty string stays a present, empty value; a number, null or missing member becomes absent.
std::optional<std::string> opt_text(const json* j) {
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

std::string text(const json* j) { return opt_text(j).value_or(std::string()); }

// A money value or count as the answer writes it (a number, or a text that reads as a decimal
// number), checked; 0 when absent or blank. Any other text is refused like a bad amount.
double number(const json* j) {
  if (!j) return 0;
  // The second argument is the value as the answer spelled it, so it goes along with the converted
  // number.
  if (j->is_number()) return check(j->get<double>(), j->dump());
  if (j->is_string()) {
    const std::string& s = j->get_ref<const std::string&>();
    if (core::strip(s).empty()) return 0;
    if (const std::optional<double> v = to_number(s)) return check(*v, s);
    throw core::UserError("数字として読めません: " + ingest::quoted(s));
  }
  // JSON null, booleans, arrays and objects count as 0 too; only text that cannot be read raises
  // an error.
  return 0;
}

// `currencyAmount` of an amount object.
double currency_amount(const json& holder, const char* name) {
  const json* a = member(holder, name);
  return a ? number(member(*a, "currencyAmount")) : 0;
}

std::string trimmed(const json* j) { return core::strip(text(j)); }

// The value of the first related identifier named `name`; absent when none (or empty).
std::optional<std::string> rid(const json& t, std::string_view name) {
  const json* list = member(t, "relatedIdentifiers");
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& e : *list) {
    if (text(member(e, "relatedIdentifierName")) != name) continue;
    const json* v = member(e, "relatedIdentifierValue");
    // An identifier sent as a number is taken by its JSON text, so 123 becomes "123".
    std::string s = v && v->is_string() ? v->get<std::string>() : (v && v->is_number() ? v->dump() : "");
    // The first entry with the name decides: if its value is empty the search ends, even when a
    // later entry repeats the name.
    if (s.empty()) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

// Answers a reference into `t`, or to a shared empty array when there is no usable list, so
// callers can loop without a check but must keep `t` alive.
const json& items_of(const json& t) {
  static const json empty = json::array();
  const json* items = member(t, "items");
  return items && items->is_array() ? *items : empty;
}

// The first context of type ProductContext of an item.
const json* product_context(const json& item) {
  const json* ctx = member(item, "contexts");
  if (!ctx || !ctx->is_array()) return nullptr;
  for (const auto& c : *ctx) {
    if (text(member(c, "contextType")) == "ProductContext") return &c;
  }
  return nullptr;
}

const json& breakdowns_of(const json& holder) {
  static const json empty = json::array();
  const json* b = member(holder, "breakdowns");
  return b && b->is_array() ? *b : empty;
}

// Some item has a first-level breakdown of type FBAFees.
bool has_fba_fees(const json& t) {
  for (const auto& item : items_of(t)) {
    for (const auto& b : breakdowns_of(item)) {
      if (trimmed(member(b, "breakdownType")) == "FBAFees") return true;
    }
  }
  return false;
}

// Both released forms count as paid. An unknown status leaves the row's status absent instead of
// guessing one.
std::optional<std::string> status_ja(std::string_view status) {
  if (status == "DEFERRED") return std::string(STATUS_HELD);
  if (status == "DEFERRED_RELEASED" || status == "RELEASED") return std::string(STATUS_PAID);
  return std::nullopt;
}

// Names the second counter an amount is also added to: `promo` feeds `m_ship_off_promo`, `fee`
// feeds `m_ship_off_fee`. `settle_ship_offset` receives the row once these are filled.
enum class Off { none, promo, fee };
struct OrderPair {
  std::string_view type1, type2;
  Money column;
  Off off;
};
// Keyed by both breakdown levels together, since "Tax" alone spreads over five columns. Several
// pairs may share a column; their amounts add up there.
constexpr OrderPair ORDER_COLUMN[] = {
    {"ProductCharges", "OurPricePrincipal", M_PRINCIPAL, Off::none},
    {"Tax", "OurPriceTax", M_PRINCIPAL_TAX, Off::none},
    {"Shipping", "ShippingPrincipal", M_SHIPPING, Off::none},
    {"Tax", "ShippingTax", M_SHIPPING_TAX, Off::none},
    {"Other", "GiftwrapPrincipal", M_GIFTWRAP, Off::none},
    {"Tax", "GiftwrapTax", M_GIFTWRAP_TAX, Off::none},
    {"Points", "PointsGranted", M_POINTS, Off::none},
    {"Points", "PointsReclaimed", M_POINTS, Off::none},
    {"Points", "PointsAdjusted", M_POINTS, Off::none},
    {"PromoRebates", "OurPriceDiscount", M_PROMO, Off::none},
    {"PromoRebates", "ShippingDiscount", M_PROMO, Off::promo},
    {"Tax", "OurPriceTaxDiscount", M_PROMO_TAX, Off::none},
    {"Tax", "ShippingTaxDiscount", M_PROMO_TAX, Off::promo},
    {"AmazonFees", "Commission", M_FEE, Off::none},
    {"AmazonFees", "RefundCommission", M_FEE, Off::none},
    {"AmazonFees", "ShippingHB", M_FEE, Off::none},
    {"AmazonFees", "FBAPerUnitFulfillmentFee", M_FBA_FEE, Off::none},
    {"AmazonFees", "ShippingChargeback", M_FBA_FEE, Off::fee},
    {"AmazonFees", "GiftwrapChargeback", M_FBA_FEE, Off::fee},
    {"ItemWithheldTax", "MarketplaceFacilitatorTax", M_WITHHELD_TAX, Off::none},
};

const OrderPair* find_pair(std::string_view t1, std::string_view t2) {
  for (const auto& p : ORDER_COLUMN) {
    if (p.type1 == t1 && p.type2 == t2) return &p;
  }
  return nullptr;
}

// ServiceFee descriptions. `fba` rows take their type and column from whether the transaction
// has FBAFees: "FBA手数料" in m_fba_fee with `stored_fba`, else the FBA stock type in m_other.
struct ServiceFee {
  std::string_view desc, txn_type, stored;
  Money column;
  bool fba;
  std::string_view stored_fba;
};
// For `fba` rows `classify` supplies type and column itself, so their empty `txn_type` and their
// `column` are not read.
constexpr ServiceFee SERVICE_FEES[] = {
    {"DealParticipationEvent", "Amazon手数料", "タイムセールを提供する際の手数料", M_FEE, false, ""},
    {"DealPerformanceEvent", "Amazon手数料", "タイムセールのパフォーマンスに基づく手数料", M_FEE, false, ""},
    {"CouponParticipationEvent", "Amazon手数料", "クーポンを提供する際の手数料", M_FEE, false, ""},
    {"CouponPerformanceEvent", "Amazon手数料", "クーポンのパフォーマンスベースに基づく手数料", M_FEE, false, ""},
    {"VineCharge", "Amazon手数料", "Amazon Vine登録手数料", M_FEE, false, ""},
    {"Subscription", "注文外料金", "月額登録料", M_OTHER, false, ""},
    {"FBAPostInboundTransportation", "", "FBAパートナーキャリアの配送料", M_OTHER, true,
     "FBAパートナーキャリアによる納品の手数料"},
    {"FBARemoval", "", "FBA在庫の返送手数料", M_OTHER, true, "FBA在庫の返送手数料"},
    {"FBAStorageBilling", "", "FBA在庫保管手数料", M_OTHER, true, "FBA在庫保管手数料"},
    {"FBALongTermStorageBilling", "", "FBA長期在庫保管手数料", M_OTHER, true, "FBA長期在庫保管手数料"},
    {"FBADisposal", "", "FBA在庫の廃棄手数料", M_OTHER, true, "FBA在庫の廃棄手数料"},
};
constexpr std::string_view FBA_FEE_TYPE = "FBA手数料";
constexpr std::string_view FBA_STOCK_TYPE = "FBA 在庫関連の手数料";

struct Prefix {
  std::string_view prefix, stored;
};
// Tried in order and the first match wins. The last entry has no trailing underscore, so it also
// matches a description that is exactly "CUSTOMER_RETURN".
constexpr Prefix REIMBURSE_PREFIX[] = {
    {"WAREHOUSE_", "FBA在庫の返金 - 紛失: フルフィルメントセンター"},
    {"REVERSAL_", "FBA在庫の返金 - 購入者による返品"},
    {"CUSTOMER_RETURN", "FBA在庫の返金 - 購入者による返品"},
};

std::string join_slash(std::string_view a, std::string_view b) {
  std::string s(a);
  s += '/';
  s += b;
  return s;
}

// Japan midnight of a month's first day, as an instant.
core::Instant jst_start(chr::year_month ym) {
  // Japan is nine hours ahead of UTC, so 2026-06 starts at 2026-05-31T15:00:00Z.
  return core::Instant(chr::sys_days(ym / chr::day(1))) - core::JST;
}

// The same time of day on the edge day (two calendar years back) of `now`'s UTC date.
core::Instant reach_start(core::Instant now) {
  // Splits `now` into UTC day and time of day, moves the day and adds the time back:
  // 2026-06-10T05:00Z gives 2024-06-10T05:00Z, and 2028-02-29 lands on 2026-02-28.
  const auto day = chr::floor<chr::days>(now);
  return core::Instant(chr::sys_days(edge_day(Day(day)))) + (now - day);
}

}  // namespace

std::string api_error_text(int status, std::string_view body) {
  return fmt::format("Finances API が {} を返しました: {}", status,
                     ingest::report_texts::excerpt(body, ingest::report_texts::BODY_CHARS));
}

TransactionClient::TransactionClient(std::string base, std::string marketplace_id, core::HeaderProvider headers,
                                     platform::Clock* clock)
    : base_(std::move(base)), mp_(std::move(marketplace_id)), headers_(std::move(headers)), clock_(clock) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

json TransactionClient::get(const Params& params) {
  const std::string url = core::with_query(base_ + std::string(PATH), params);
  // Without a clock of its own the client waits through the process clock.
  const core::HttpResponse r =
      core::get_once_more_after_429(url, headers_, TIMEOUT, clock_ ? *clock_ : platform::clock(), RETRY_WAIT);
  // The status is tested before parsing because an error body need not be JSON; its text goes into
  // the message instead.
  if (r.status >= 400) throw core::AppError(api_error_text(r.status, r.body));
  json page = core::parse_answer(r.body);
  if (page.is_discarded()) {
    throw core::AppError(ingest::report_texts::not_json("Finances API", r.status, r.body));
  }
  return page;
}

// Example with now = 2026-06-15T00:00Z: month 2026-06 gives 2026-05-31T15:00:00Z to
// 2026-06-14T23:50:00Z. Month 2024-06 starts at 2024-06-15T01:00:00Z, because its own start is out
// of reach.
std::optional<std::pair<std::string, std::string>> month_window(std::string_view ym_text,
                                                               std::optional<core::Instant> now_in) {
  const Day last = month_end(ym_text);  // UserError for anything but a month
  const chr::year_month ym = last.year() / last.month();
  const core::Instant now = now_in ? *now_in : core::now_utc();
  core::Instant start = jst_start(ym);
  core::Instant end = std::min(jst_start(ym + chr::months(1)), now - END_MARGIN);
  // Never ask for more than the service keeps: it refuses the whole request otherwise.
  start = std::max(start, reach_start(now) + REACH_MARGIN);
  // Covers both ends: a future month starts after the capped end, and for a month out of reach the
  // start has been moved past its end.
  if (end <= start) return std::nullopt;
  return std::pair{core::api_ts(start), core::api_ts(end)};
}

json fetch_month(TransactionClient& client, std::string_view ym, std::string_view mp, const core::LogFn& log,
                 const Sleep& sleep, std::optional<core::Instant> now, bool* cut) {
  json all = json::array();
  // Cleared before the early return, so the caller's flag has a value on that path as well.
  if (cut) *cut = false;
  // Computed once before the loop: with no `now` given, a window taken per page would move its end
  // while the token still belongs to the first query.
  auto window = month_window(ym, now);
  if (!window) {
    if (log) log(fmt::format("  {}: まだ始まっていないので飛ばします", ym));
    return all;
  }
  std::optional<std::string> token;
  for (int page = 1;; ++page) {
    Params p{{"postedAfter", window->first}, {"postedBefore", window->second}, {"marketplaceId", std::string(mp)}};
    if (token) p.emplace_back("nextToken", *token);
    json answer = client.get(p);
    const json* payload = member(answer, "payload");
    // The list and the token may sit under "payload" or at the top level. The reference is not
    // const so that the transactions can be moved out.
    json& holder = payload && payload->is_object() ? answer["payload"] : answer;
    if (const json* list = member(holder, "transactions"); list && list->is_array()) {
      for (auto& t : holder["transactions"]) all.push_back(std::move(t));  // moved: a copy recurses
    }
    // The old token has to go first; otherwise a last page without one would be requested again
    // and again.
    token.reset();
    if (std::string t = text(member(holder, "nextToken")); !t.empty()) token = std::move(t);
    if (!token) break;
    // Tested after the page is stored and only with a token pending, so a month that ends exactly
    // on page 400 is not marked as cut.
    if (page >= MAX_PAGES) {
      if (log) log(fmt::format("  [警告] {}: ページが多すぎるため {} ページで打ち切りました", ym, MAX_PAGES));
      if (cut) *cut = true;
      break;
    }
    if (sleep) sleep(PAUSE);
  }
  return all;
}

// Both conditions are needed. A RELEASED transaction without the identifier was never held back
// under another one, and it keeps its own ledger row.
bool is_repost(const json& t) {
  return core::strip(text(member(t, "transactionStatus"))) == "RELEASED" &&
         rid(t, "DEFERRED_TRANSACTION_ID").has_value();
}

// Takes the array by value and moves each element into one of the two results, so nothing is
// copied. Anything but an array gives two empty lists.
std::pair<json, json> drop_reposts(json txs) {
  json kept = json::array(), dropped = json::array();
  if (!txs.is_array()) return {std::move(kept), std::move(dropped)};
  for (auto& t : txs) (is_repost(t) ? dropped : kept).push_back(std::move(t));
  return {std::move(kept), std::move(dropped)};
}

// Decides by exact names, from specific to general. A result with `recognised` false still carries
// a usable type and column; `to_rows` turns it into a warning.
Classified classify(const json& t) {
  const std::string type = trimmed(member(t, "transactionType"));
  // Cuts a variant suffix: "ServiceFee - Reversal" becomes "ServiceFee". Without " - " the search
  // yields npos and the whole type remains.
  const std::string base = type.substr(0, type.find(" - "));
  const std::string desc = trimmed(member(t, "description"));
  if (base == "Transfer") return {"振込み", "入金", M_OTHER, true};
  if (base == "FBAInventoryReimbursement") {
    for (const auto& p : REIMBURSE_PREFIX) {
      if (desc.starts_with(p.prefix)) return {"調整", std::string(p.stored), M_OTHER, true};
    }
    return {"調整", join_slash(base, desc), M_OTHER, false};
  }
  if (base == "ProductAdsPayment") return {"注文外料金", "広告費の返金", M_OTHER_FEE, true};
  if (base == "Adjustment") {
    if (desc == "LabmanLabelPurchase") return {"配送サービス", "Amazon 経由で購入した配送ラベル", M_OTHER, true};
    return {"調整", join_slash(base, desc), M_OTHER, false};
  }
  if (base == "ServiceFee") {
    // The suffix reaches only the stock fee type below. Other recognised service fees keep the
    // same type for a correction or reversal as for the charge.
    std::string suffix;
    if (type == "ServiceFee - Correction") suffix = " - 訂正";
    if (type == "ServiceFee - Reversal") suffix = " - 取り消し";
    const std::string stock_type = std::string(FBA_STOCK_TYPE) + suffix;
    for (const auto& f : SERVICE_FEES) {
      if (f.desc != desc) continue;
      if (!f.fba) return {std::string(f.txn_type), std::string(f.stored), f.column, true};
      // The same description can mean two things: with an FBAFees breakdown on some item it is a
      // fulfilment fee, otherwise a stock fee.
      if (has_fba_fees(t)) return {std::string(FBA_FEE_TYPE), std::string(f.stored_fba), M_FBA_FEE, true};
      return {stock_type, std::string(f.stored), M_OTHER, true};
    }
    // A fee this table does not know (advertising costs, a new programme) is no stock fee: it
    // stands under its own type, for the seller to map.
    return {type, join_slash(base, desc), M_OTHER, false};
  }
  // With no description the type stands in for it. If both are empty, the type reads "不明" and the
  // description stays empty.
  return {type.empty() ? "不明" : type, desc.empty() ? type : join_slash(type, desc), M_OTHER, false};
}

// Builds one `base` row per transaction with the shared fields, then copies it per order item or
// uses it once. Warnings are collected with repeats; `ingest_month` reduces them.
Converted to_rows(const json& txs, std::string_view ym) {
  Converted out;
  if (!txs.is_array()) return out;
  for (const auto& t : txs) {
    // Skipped here and not removed from `txs`, because `releases_of` reads the same array
    // afterwards.
    if (is_repost(t)) continue;
    const std::string type = trimmed(member(t, "transactionType"));
    AcctRow base;
    base.source = std::string(SRC_FIN);
    // `src_ref` is the month asked for, `ym` the month of the posting date. They can differ, and
    // `store_month` deletes by `src_ref`.
    base.src_ref = std::string(ym);
    base.posted_at = posted_at_jst(text(member(t, "postedDate")));
    if (base.posted_at) {
      // The date is the Japanese one: a posting at 2026-05-31T15:30Z belongs to 2026-06-01.
      // Without a readable date, `biz_date` and `ym` stay empty.
      base.biz_date = base.posted_at->substr(0, 10);
      base.ym = base.biz_date.substr(0, 7);
    }
    base.settlement_id = rid(t, "SETTLEMENT_ID");
    base.order_id = rid(t, "ORDER_ID");
    const std::string status = core::strip(text(member(t, "transactionStatus")));
    base.status = status_ja(status);
    base.release_txn_id = rid(t, "RELEASE_TRANSACTION_ID");
    // A payment released without a reserve was paid by its own settlement. With a release id the
    // payer is another settlement, so `pay_sid` waits for `resolve_releases`.
    if (status == "RELEASED" && !base.release_txn_id) base.pay_sid = base.settlement_id;
    base.ship_split = 1;

    // Compares the full type, so a Shipment or Refund with a suffix takes the single-row path
    // below.
    if (type == "Shipment" || type == "Refund") {
      for (const auto& item : items_of(t)) {
        AcctRow row = base;
        row.txn_type = type == "Shipment" ? "注文" : "返金";
        row.raw_type = type;
        row.description = opt_text(member(item, "description"));
        if (const json* pc = product_context(item)) {
          row.sku = opt_text(member(*pc, "sku"));
          if (const json* q = member(*pc, "quantityShipped"); q && !q->is_null()) {
            // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2. The value may arrive as a
            // number or as text.
            row.quantity = static_cast<std::int64_t>(std::trunc(number(q)));
          }
        }
        // Adds one amount to its column and, for offset pairs, to a shipping counter as well. An
        // unknown pair goes to `M_OTHER_FEE` with a warning, so its money is not dropped.
        auto add = [&](const std::string& t1, const std::string& t2, double amount) {
          const OrderPair* p = find_pair(t1, t2);
          if (!p) {
            row[M_OTHER_FEE] += amount;
            out.warnings.push_back(fmt::format("知らない内訳 {}/{} を「その他の手数料」に入れました", t1, t2));
            return;
          }
          row[p->column] += amount;
          if (p->off == Off::promo) row.m_ship_off_promo += amount;
          if (p->off == Off::fee) row.m_ship_off_fee += amount;
        };
        for (const auto& b1 : breakdowns_of(item)) {
          const std::string t1 = trimmed(member(b1, "breakdownType"));
          const json& nested = breakdowns_of(b1);
          // A breakdown without children is looked up with its own name on both levels. No table
          // row has equal names, so it ends in `M_OTHER_FEE` with a warning.
          if (nested.empty()) {
            add(t1, t1, currency_amount(b1, "breakdownAmount"));
            continue;
          }
          for (const auto& b2 : nested) {
            add(t1, trimmed(member(b2, "breakdownType")), currency_amount(b2, "breakdownAmount"));
          }
        }
        // Needs the counters filled by `add`, so it runs after the loops. The total comes last,
        // from the columns as they then stand.
        if (auto w = settle_ship_offset(row)) out.warnings.push_back(*w);
        row.m_total = money_total(row.money);
        out.rows.push_back(std::move(row));
      }
      continue;
    }

    AcctRow row = std::move(base);
    const Classified c = classify(t);
    row.txn_type = c.txn_type;
    const auto raw_desc = opt_text(member(t, "description"));
    // Keeps the description as received, spaces included, whereas `classify` compares the trimmed
    // text.
    row.raw_type = raw_desc ? join_slash(type, *raw_desc) : type;
    row.description = c.description;
    // One row stands for the whole transaction, so it takes the first non-empty SKU among the
    // items.
    for (const auto& item : items_of(t)) {
      if (const json* pc = product_context(item)) {
        if (std::string sku = text(member(*pc, "sku")); !sku.empty()) {
          row.sku = std::move(sku);
          break;
        }
      }
    }
    const double total = currency_amount(t, "totalAmount");
    // A transfer is booked with the opposite sign: a total of 1000 becomes -1000. The test for 0
    // avoids a negative zero.
    row[c.column] += c.txn_type == "振込み" ? (total == 0 ? 0.0 : -total) : total;
    if (!c.recognised) out.warnings.push_back(fmt::format("知らない項目 {} を「その他」に入れました", *row.raw_type));
    row.m_total = money_total(row.money);
    out.rows.push_back(std::move(row));
  }
  // Rows without a posting time sort first as empty text. Being stable, the sort leaves full ties
  // in the order received.
  std::stable_sort(out.rows.begin(), out.rows.end(), [](const AcctRow& a, const AcctRow& b) {
    static const std::string none;
    const std::string& pa = a.posted_at ? *a.posted_at : none;
    const std::string& pb = b.posted_at ? *b.posted_at : none;
    return std::tie(a.biz_date, pa, a.txn_type) < std::tie(b.biz_date, pb, b.txn_type);
  });
  return out;
}

std::vector<Release> releases_of(const json& txs) {
  std::vector<Release> out;
  if (!txs.is_array()) return out;
  for (const auto& t : txs) {
    if (!is_repost(t)) continue;
    std::string id = text(member(t, "transactionId"));
    auto sid = rid(t, "SETTLEMENT_ID");
    // The id is the key of `fin_release` and the settlement is what gets looked up, so a record
    // lacking either would resolve nothing.
    if (id.empty() || !sid) continue;
    out.push_back({std::move(id), *sid, posted_at_jst(text(member(t, "postedDate"))),
                   currency_amount(t, "totalAmount")});
  }
  return out;
}

// Works on every stored month, because a sale held in May may be released in June: storing June
// then fills the May row. The IN condition keeps rows without a known release out of the update
// and out of the count.
std::size_t resolve_releases(SQLite::Database& con) {
  return static_cast<std::size_t>(con.exec(
      "UPDATE acct_txn SET pay_sid = (SELECT r.settlement_id FROM fin_release r "
      "WHERE r.release_txn_id = acct_txn.release_txn_id) "
      "WHERE source = 'fin' AND pay_sid IS NULL "
      "AND release_txn_id IN (SELECT release_txn_id FROM fin_release)"));
}

// Sorting makes the digest independent of row order, and two fixed decimals give equal amounts
// equal text. Absent and empty fields count as the same; repeated rows count each time. No rows
// give the digest of empty input.
std::string fingerprint(const AcctRows& rows) {
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) {
    keys.emplace_back(r.posted_at.value_or(""), r.txn_type, r.order_id.value_or(""), r.sku.value_or(""),
                      fmt::format("{:.2f}", r.m_total));
  }
  std::sort(keys.begin(), keys.end());
  std::string all;
  for (const auto& [p, t, o, s, m] : keys) all += fmt::format("{}|{}|{}|{}|{}\n", p, t, o, s, m);
  return sha256_hex(all);
}

std::size_t store_month(SQLite::Database& con, std::string_view ym, const AcctRows& rows, std::int64_t n_txn,
                        const std::vector<Release>& releases, bool cut, bool clamped) {
  const std::string month(ym);
  store::BulkSettings bulk(con, rows.size());
  return store::atomic(con, [&] {
    // Must precede the insert: both use the same `src_ref`, so the other order would delete the
    // new rows.
    SQLite::Statement del(con, "DELETE FROM acct_txn WHERE source = 'fin' AND src_ref = ?");
    del.bind(1, month);
    del.exec();
    const std::size_t n = insert_acct_rows(con, rows);
    SQLite::Statement up(con,
                         "INSERT INTO fin_release (release_txn_id, settlement_id, posted_at, amount) VALUES (?, ?, ?, ?) "
                         "ON CONFLICT(release_txn_id) DO UPDATE SET settlement_id = excluded.settlement_id, "
                         "posted_at = excluded.posted_at, amount = excluded.amount");
    for (const auto& r : releases) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset. A reset
      // keeps the old values, hence the explicit NULL below for a missing time.
      up.reset();
      up.bind(1, r.release_txn_id);
      up.bind(2, r.settlement_id);
      if (r.posted_at) {
        up.bind(3, *r.posted_at);
      } else {
        up.bind(3);
      }
      up.bind(4, r.amount);
      up.exec();
    }
    // Runs after both writes: new rows may wait for releases stored by an earlier fetch, and new
    // releases may belong to rows stored before.
    resolve_releases(con);
    // Deleting first forces a fresh record. For unchanged content `record_raw` would otherwise
    // keep the old row with its old `fetched_at`, and the month would seem not to have been
    // fetched again.
    SQLite::Statement raw(con, "DELETE FROM raw_report WHERE source = 'fin' AND period_end = ?");
    raw.bind(1, month);
    raw.exec();
    std::string note = fmt::format("listTransactions {}件（住所は保存していない）", n_txn);
    if (cut) note += CUT_NOTE;
    if (clamped) note += CLAMP_NOTE;
    record_raw(con, RawReport{.source = SRC_FIN,
                              .report_type = REPORT_TYPE,
                              .period_start = month + "-01",
                              .period_end = month,
                              .content_sha256 = fingerprint(rows),
                              .row_count = static_cast<std::int64_t>(n),
                              .note = note});
    return n;
  }, "finances");
}

// A skipped month returns before any request or write. Other months are stored even when nothing
// came back, which replaces their rows with none and records a count of 0.
MonthResult ingest_month(SQLite::Database& con, TransactionClient& client, std::string_view ym, std::string_view mp,
                         const core::LogFn& log, const Sleep& sleep_in, std::optional<core::Instant> now_in) {
  MonthResult res;
  res.ym = std::string(ym);
  // Fixed once and passed on, so the age test, the window and the fetch agree even if the clock
  // passes midnight meanwhile.
  const core::Instant now = now_in ? *now_in : core::now_utc();
  const Sleep sleep = sleep_in ? sleep_in : Sleep([](double s) { platform::clock().sleep_seconds(s); });
  if (too_old(ym, core::parse_date(core::to_biz_date(now)))) {
    res.skipped = "2年より前は取れません";
    if (log) log(fmt::format("  {}: {}", ym, *res.skipped));
    return res;
  }
  bool cut = false;
  const Day last = month_end(ym);
  const auto window = month_window(ym, now);
  // The window is worked out here too, only to see whether its start was moved from the month's
  // own first instant. The same `now` makes it equal to the one used by `fetch_month`.
  const bool clamped = window && window->first != core::api_ts(jst_start(last.year() / last.month()));
  json txs = fetch_month(client, ym, mp, log, sleep, now, &cut);
  Converted conv = to_rows(txs, ym);
  AcctRows mine;
  for (auto& r : conv.rows) {
    // A row without a posting date belongs to no month: it is not stored and not counted in
    // `outside`.
    if (r.ym.empty()) continue;
    if (r.ym != ym) {
      ++res.outside;
      continue;
    }
    mine.push_back(std::move(r));
  }
  // Counts transactions, not rows: a shipment with three items adds one here and three to the
  // rows.
  res.transactions = static_cast<std::int64_t>(txs.size());
  res.rows = store_month(con, ym, mine, res.transactions, releases_of(txs), cut, clamped);
  // The set removes repeats and sorts, so an unknown breakdown met on a thousand items is reported
  // once.
  std::set<std::string> distinct(conv.warnings.begin(), conv.warnings.end());
  res.warnings.assign(distinct.begin(), distinct.end());
  if (log) {
    for (const auto& w : res.warnings) log("  [注意] " + w);
    std::string line = fmt::format("  {}: 取引 {}件 → {}行", ym, core::with_commas(res.transactions),
                                   core::with_commas(static_cast<long long>(res.rows)));
    if (res.outside > 0) line += fmt::format("（月の外 {}行は入れていません）", res.outside);
    log(line);
  }
  // Added after the log block because `fetch_month` has already logged the cut; this also keeps it
  // last in the list.
  if (cut) {
    res.cut = true;
    res.warnings.push_back(fmt::format("{}: ページが多すぎるため {} ページで打ち切りました", ym, MAX_PAGES));
  }
  return res;
}

}  // namespace ingest::finances
