/*
 * Builds the monthly profit table per SKU, its totals, and the costs that cannot be tied to a SKU.
 * sku_view drives it: it picks the month's source, loads the rows and cost book, and has
 * sku_month_at gather names, advertising and deal fees before sku_month adds up the rows and
 * derives profit. It then runs the month ledger over the same rows, so that unallocated costs and
 * estimates can be set beside the booked figures. Sign convention: amounts from transaction rows
 * keep their sign, so fees are normally negative, while advertising and per-unit costs are
 * positive and get subtracted. A figure that cannot be computed is left empty, not set to 0.
 */
#include "app/accounting/sku_month.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "app/core/money.hpp"
#include "app/ingest/deal_alloc.hpp"
#include "app/profit/channel.hpp"
#include "app/profit/engine.hpp"

namespace accounting {
namespace {

// SQLite limits the bound parameters of one statement, so order numbers are looked up in groups:
// 950 of them take three queries of 400, 400 and 150.
constexpr std::size_t ORDER_CHUNK = 400;

// Strips ASCII whitespace at both ends; text of whitespace alone becomes empty. SKUs and order
// numbers from transaction rows pass through it before they serve as keys, so padding cannot split
// one SKU into two.
std::string trim_cell(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(a, b - a + 1));
}

std::string lower(std::string s) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, and bytes of non-ASCII text can be negative in a plain char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <std::size_t N>
double sum_of(const Txn& t, const std::array<ingest::Money, N>& cols) {
  double s = 0;
  for (auto c : cols) s += t[c];
  return s;
}

// A null map and a missing key both read as 0. It uses find, not operator[], so a lookup never
// adds an entry.
double get(const SkuAmounts* m, std::string_view k) {
  if (!m) return 0;
  auto it = m->find(k);
  return it == m->end() ? 0.0 : it->second;
}

std::pair<std::string, std::string> month_days(std::string_view ym) {
  // Only the first seven characters count, so a full date works as well as a month. The pair is
  // used with BETWEEN, which includes both days.
  const std::string first = std::string(ym.substr(0, 7)) + "-01";
  return {first, month_end(first)};
}

// Rows whose charged shipping still sits in their income because the offsets were not split.
bool unsplit_row(const Txn& t) {
  // Only sales and refunds that name a SKU and are not marked as split qualify. Amounts under
  // 0.005 in size count as zero, so floating-point residue does not flag a row.
  if (t.txn_type != "注文" && t.txn_type != "返金") return false;
  if (trim_cell(t.sku).empty() || t.ship_split != 0) return false;
  for (auto c : SHIP_CHARGED_COLS)
    if (std::fabs(t[c]) >= 0.005) return true;
  return false;
}

std::string col_text(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

double value_of(const std::optional<double>& v) { return v.value_or(0); }

}  // namespace

// Looks up a column by name for sku_totals. Unknown names give nothing, and so do the plain profit
// components of a row built without profit, which keeps their zeros from looking like real
// figures. Profit and its rates need no such check, being empty in that case already.
std::optional<double> SkuRow::field(std::string_view col) const {
  if (col == "qty") return static_cast<double>(qty);
  if (col == "sales") return sales;
  if (col == "sales_ex") return sales_ex;
  if (col == "cost_total") return cost_total;
  if (col == "gross") return gross;
  if (col == "margin") return margin;
  if (col == "cost_rate") return cost_rate;
  if (col == "promo_rate") return promo_rate;
  if (col == "pack_rate") return pack_rate;
  if (col == "profit_rate") return profit_rate;
  if (col == "profit") return profit;
  if (!with_profit) return std::nullopt;
  if (col == "fee") return fee;
  if (col == "deal") return deal;
  if (col == "fba") return fba;
  if (col == "promo") return promo;
  if (col == "ad") return ad;
  if (col == "income") return income;
  if (col == "other_cost") return other_cost;
  return std::nullopt;
}

// Returns the sales-side rate first and the handling-side rate second. Before rounding, margin
// plus both rates equals the profit rate. For sales 1000, gross 600, fee -150, deal -20, promo
// -30, ad 50, income 100, fba -200 and other cost 40 they are -0.25 and -0.14, and 0.60 - 0.25 -
// 0.14 = 0.21, matching a profit of 210.
std::pair<std::optional<double>, std::optional<double>> cost_rates(double fee, double deal, double promo, double ad,
                                                                   double income, double fba, double other_cost,
                                                                   double sales) {
  if (sales == 0) return {std::nullopt, std::nullopt};
  return {rate_or_none((fee + deal + promo - ad) / sales, 3), rate_or_none((income + fba - other_cost) / sales, 3)};
}

std::vector<SkuRow> sku_month(const Txns& rows, const CostSource& costs, const SkuNames* names, const SkuAmounts* ads,
                              const SkuAmounts* deal, const PerUnitFn* other_cost) {
  // The pointers decide, not their contents: an empty map still turns the profit columns on.
  const bool profit = ads || deal || other_cost;
  const auto qty = sku_quantities(rows);
  const auto ct = cost_totals(rows, costs);
  std::map<std::string, SkuRow, std::less<>> by;
  for (const auto& t : rows) {
    const std::string sku = trim_cell(t.sku);
    if (sku.empty()) continue;
    auto& r = by[sku];
    r.sku = sku;
    r.sales += t[ingest::M_PRINCIPAL] + t[ingest::M_PRINCIPAL_TAX];
    r.sales_ex += t[ingest::M_PRINCIPAL];
    r.fee += sum_of(t, SKU_FEE_COLS);
    // Shipping offsets are taken out of the fba and promo columns and added to income, where the
    // charged shipping sits. The sum of the three stays the same. With 500 charged and an offset
    // of -500 in promo, promo and income both end at 0 instead of -500 and 500.
    r.fba += sum_of(t, SKU_FBA_COLS) - t.m_ship_off_fee;
    r.promo += sum_of(t, SKU_PROMO_COLS) - t.m_ship_off_promo;
    r.income += sum_of(t, SKU_INCOME_COLS) + t.m_ship_off_promo + t.m_ship_off_fee;
    // The first usable description wins, so row order matters. Refunds and adjustments are passed
    // over as a source of names.
    if (r.name.empty() && t.txn_type != "返金" && t.txn_type != "調整" && !trim_cell(t.description).empty())
      r.name = t.description;
  }
  // Gives SKUs with a nonzero amount but no transaction row their own line. It must run after the
  // row loop, since it tests which SKUs are already present.
  auto add_listed = [&](const SkuAmounts* m) {
    if (!m) return;
    for (const auto& [sku, v] : *m)
      if (!by.count(sku) && v != 0) by[sku].sku = sku;
  };
  add_listed(ads);
  add_listed(deal);  // an allocated fee never drops out of the table for want of a sale

  std::vector<SkuRow> out;
  for (auto& [sku, r] : by) {
    if (r.name.empty() && names)
      if (auto it = names->find(sku); it != names->end()) r.name = it->second;
    if (auto it = qty.find(sku); it != qty.end()) r.qty = it->second;
    const auto total = ct.totals.find(sku);
    const auto month_cost = costs.cost(sku, "");
    // Cost is unknown if cost_totals reports the SKU as such, or if there is neither a total nor a
    // unit cost. Cost, gross and profit then stay empty, so a missing cost is not mistaken for a
    // free product.
    r.no_cost = ct.no_cost.count(sku) > 0 || (total == ct.totals.end() && !month_cost);
    if (!r.no_cost) {
      r.cost = month_cost;
      r.cost_total = total == ct.totals.end() ? 0.0 : total->second;
      // The unit cost shown is the average actually charged, replacing the looked-up one: a total
      // of 3000 over 4 units gives 750. With quantity 0 the looked-up cost remains.
      if (r.qty != 0) r.cost = *r.cost_total / static_cast<double>(r.qty);
      if (r.sales != 0) {
        r.gross = r.sales - *r.cost_total;
        r.margin = rate_or_none(1 - *r.cost_total / r.sales, 2);
        r.cost_rate = rate_or_none(*r.cost_total / r.sales, 2);
      }
    }
    if (profit) {
      r.with_profit = true;
      r.deal = get(deal, sku);
      r.ad = get(ads, sku);
      r.other_cost = other_cost ? static_cast<double>(r.qty) * (*other_cost)(sku) : 0.0;
      std::tie(r.promo_rate, r.pack_rate) =
          cost_rates(r.fee, r.deal, r.promo, r.ad, r.income, r.fba, r.other_cost, r.sales);
      // Profit needs a gross figure, so it stays empty when the cost is unknown or sales are 0.
      if (r.gross) {
        r.profit = *r.gross + r.income + r.fee + r.deal + r.fba + r.promo - r.ad - r.other_cost;
        if (r.sales != 0) r.profit_rate = rate_or_none(*r.profit / r.sales, 3);
      }
    } else {
      // These were summed in the row loop regardless; clearing them keeps a row without profit
      // columns from carrying half of a calculation.
      r.fee = r.fba = r.promo = r.income = 0;
    }
    out.push_back(std::move(r));
  }
  // Largest quantity first. The SKU breaks ties, which makes the order fully determined.
  std::stable_sort(out.begin(), out.end(), [](const SkuRow& a, const SkuRow& b) {
    if (a.qty != b.qty) return a.qty > b.qty;
    return a.sku < b.sku;
  });
  return out;
}

// Advertising cost of the month per SKU, passed through ad_incl after summing, so the conversion
// applies once to the monthly sum and not to each day. SKUs whose sum is NULL or 0 are left out.
SkuAmounts ads_by_sku(SQLite::Database& con, std::string_view ym) {
  const auto [first, last] = month_days(ym);
  SQLite::Statement st(con,
                       "SELECT seller_sku, SUM(cost) FROM ads_product_daily WHERE biz_date BETWEEN ? AND ? "
                       "AND seller_sku IS NOT NULL AND seller_sku <> '' GROUP BY seller_sku");
  st.bind(1, first);
  st.bind(2, last);
  SkuAmounts out;
  while (st.executeStep()) {
    if (st.getColumn(1).isNull()) continue;
    const double cost = st.getColumn(1).getDouble();
    if (cost == 0) continue;
    out[st.getColumn(0).getString()] = *profit::engine::ad_incl(cost);
  }
  return out;
}

double ads_unallocated(SQLite::Database& con, std::string_view ym) {
  const auto [first, last] = month_days(ym);
  SQLite::Statement st(con,
                       "SELECT TOTAL(cost) FROM ads_product_daily WHERE biz_date BETWEEN ? AND ? "
                       "AND (seller_sku IS NULL OR seller_sku = '')");
  st.bind(1, first);
  st.bind(2, last);
  st.executeStep();
  return *profit::engine::ad_incl(st.getColumn(0).getDouble());
}

// Spreads deal fees, which are booked without a SKU, over the SKUs that took part. Rows with a SKU
// supply the sales used as weights; rows without one supply the fees. These are matched to an
// assignment plan, split by ASIN and then by SKU, and what finds no home goes to unallocated.
DealSplit deal_fee_by_sku(SQLite::Database& con, const Txns& rows) {
  struct Key {
    double fee = 0;
    std::string first_day;
    std::optional<ingest::Kind> kind;
  };
  SkuAmounts sales;
  std::map<std::pair<std::string, std::string>, Key> keys;  // (uid, kind+part or "") -> sum
  for (const auto& t : rows) {
    const std::string sku = trim_cell(t.sku);
    if (!sku.empty()) {
      sales[sku] += t[ingest::M_PRINCIPAL] + t[ingest::M_PRINCIPAL_TAX];
      continue;
    }
    // Lower case lets the same identifier written in different cases add up under one key. Rows
    // with no fee or no identifier cannot be matched and are skipped.
    const std::string uid = lower(trim_cell(t.order_id));
    if (t[ingest::M_FEE] == 0 || uid.empty()) continue;
    const auto kind = ingest::kind_of_desc(t.description);
    auto& k = keys[{uid, kind ? kind->first + "/" + kind->second : std::string()}];
    k.kind = kind;
    k.fee += t[ingest::M_FEE];
    const std::string day = t.biz_date.substr(0, 10);
    // Keeps the earliest day of the key, whatever the order of the rows; it becomes the posting
    // date of a fee built from the rows.
    if (!day.empty() && (k.first_day.empty() || day < k.first_day)) k.first_day = day;
  }
  DealSplit out;
  if (keys.empty()) return out;

  const auto fees = ingest::load_fees(con);
  const auto windows = ingest::load_windows(con);
  auto assigns = ingest::plan(fees, windows);
  std::set<std::pair<std::string, std::string>> loaded;
  for (const auto& f : fees) loaded.emplace(f.uid, f.part);
  // Fees that appear in the transaction rows but have no loaded record with the same identifier
  // and part. They are rebuilt from the rows and planned separately.
  std::vector<ingest::Fee> extra;
  for (const auto& [id, k] : keys) {
    const std::string part = k.kind ? k.kind->second : "part";
    if (loaded.count({id.first, part})) continue;
    ingest::Fee f;
    f.uid = id.first;
    f.kind = k.kind ? k.kind->first : "deal";
    f.part = part;
    // The sign flips because a Fee holds a charge as a positive amount: a row sum of -1000 becomes
    // 1000.
    f.amount = -k.fee;
    f.posted = k.first_day;
    f.known = k.kind.has_value() && ingest::is_uuid(id.first);
    extra.push_back(std::move(f));
  }
  if (!extra.empty())
    for (auto& [fk, a] : ingest::plan(extra, windows)) assigns.emplace(fk, std::move(a));  // loaded plan wins

  std::map<std::string, std::vector<std::string>> skus_of;  // ASIN -> SKUs
  {
    SQLite::Statement st(con, "SELECT asin, seller_sku FROM sku WHERE asin IS NOT NULL AND asin <> '' ORDER BY seller_sku");
    while (st.executeStep()) skus_of[st.getColumn(0).getString()].push_back(st.getColumn(1).getString());
  }
  for (const auto& [id, k] : keys) {
    // This fallback must equal the one used when building the extra fees above, because the part
    // belongs to the key under which the assignment is found.
    const std::string part = k.kind ? k.kind->second : "part";
    auto it = assigns.find({id.first, part});
    if (it == assigns.end() || it->second.method == "unknown") {
      out.unallocated += k.fee;
      continue;
    }
    for (const auto& [asin, amount] : ingest::asin_split(k.fee, it->second)) {
      // An ASIN with no entry in the sku table has no line to go to, so its portion is counted as
      // unallocated instead of being lost.
      auto s = skus_of.find(asin);
      if (s == skus_of.end()) {
        out.unallocated += amount;
        continue;
      }
      double total = 0;
      for (const auto& sku : s->second) total += get(&sales, sku);
      for (const auto& sku : s->second) {
        // Shares follow this month's sales: -1000 over two SKUs with sales of 3000 and 1000 gives
        // -750 and -250. When the sales add up to 0 the split is even, -500 each, which also
        // avoids a division by zero.
        const double share = total != 0 ? get(&sales, sku) / total : 1.0 / static_cast<double>(s->second.size());
        out.by_sku[sku] += amount * share;
      }
    }
  }
  return out;
}

// Order lines are reduced to one row per SKU before the join, so a SKU with many orders does not
// multiply. NULLIF turns empty text into NULL so that the next choice applies: the ASIN comes from
// sku and then order lines, the name from the catalog and then order lines. The left joins keep
// SKUs that match neither.
SkuMetaMap sku_meta(SQLite::Database& con) {
  SQLite::Statement st(con,
                       "WITH ol AS (SELECT seller_sku, MAX(NULLIF(asin, '')) AS asin, "
                       "MAX(NULLIF(product_name, '')) AS name FROM order_line GROUP BY seller_sku), "
                       "m AS (SELECT s.seller_sku AS sku, COALESCE(NULLIF(s.asin, ''), ol.asin) AS asin, "
                       "ol.name AS ol_name FROM sku s LEFT JOIN ol ON ol.seller_sku = s.seller_sku) "
                       "SELECT m.sku, m.asin, COALESCE(NULLIF(c.item_name, ''), m.ol_name), c.image_url "
                       "FROM m LEFT JOIN catalog_item c ON c.asin = m.asin");
  SkuMetaMap out;
  while (st.executeStep()) {
    SkuMeta m;
    if (!st.getColumn(1).isNull()) m.asin = st.getColumn(1).getString();
    m.name = col_text(st.getColumn(2));
    if (!st.getColumn(3).isNull() && !st.getColumn(3).getString().empty()) m.image_url = st.getColumn(3).getString();
    out[st.getColumn(0).getString()] = std::move(m);
  }
  return out;
}

SkuNames meta_names(const SkuMetaMap& meta) {
  SkuNames out;
  for (const auto& [sku, m] : meta)
    if (!m.name.empty()) out[sku] = m.name;
  return out;
}

std::vector<SkuRow> attach_sku_meta(std::vector<SkuRow> rows, const SkuMetaMap& meta) {
  for (auto& r : rows) {
    auto it = meta.find(r.sku);
    if (it == meta.end()) {
      // Cleared explicitly, so values already on the incoming row do not survive for a SKU that
      // has no metadata.
      r.asin.reset();
      r.image_url.reset();
      continue;
    }
    r.asin = it->second.asin;
    r.image_url = it->second.image_url;
  }
  return rows;
}

std::pair<std::vector<SkuRow>, SkuExtras> sku_month_at(SQLite::Database& con, std::string_view ym, const Txns& rows,
                                                       const CostBook& book, const SkuNames* names) {
  const auto meta = sku_meta(con);
  const SkuNames meta_named = meta_names(meta);
  const auto ads = ads_by_sku(con, ym);
  const auto deal = deal_fee_by_sku(con, rows);
  // Adds only slots 1 and 2 of the cost row, the same ones reported below as inbound and storage
  // estimates. Slot 3, outsourcing, is reported separately and does not lower the profit per SKU.
  // The lambda holds book by reference and is used only within this call.
  const PerUnitFn per_unit = [&book](std::string_view sku) {
    auto r = book.row_at(sku);
    return r ? value_of((*r)[1]) + value_of((*r)[2]) : 0.0;
  };
  auto table = sku_month(rows, book, names ? names : &meta_named, &ads, &deal.by_sku, &per_unit);
  SkuExtras ex;
  ex.unsplit_deal = deal.unallocated;
  ex.ads_unallocated = ads_unallocated(con, ym);
  for (const auto& r : table) {
    auto row = book.row_at(r.sku);
    if (!row) continue;
    const double q = static_cast<double>(r.qty);
    // With 3 units, 20 in slot 1 and 5 in slot 2, inbound grows by 60 and storage by 15, together
    // the 75 that the row carries as other_cost.
    ex.est_inbound += q * value_of((*row)[1]);
    ex.est_storage += q * value_of((*row)[2]);
    ex.outsourcing += q * value_of((*row)[3]);
  }
  return {attach_sku_meta(std::move(table), meta), ex};
}

std::pair<std::vector<SkuRow>, SkuExtras> sku_month_at(SQLite::Database& con, std::string_view ym, const Txns& rows,
                                                       const SkuNames* names) {
  const CostBook book = cogs_lookup(con, ym);
  return sku_month_at(con, ym, rows, book, names);
}

std::map<std::string, std::optional<double>, std::less<>> total_rates(
    const std::map<std::string, double, std::less<>>& sums) {
  auto g = [&](std::string_view k) {
    auto it = sums.find(k);
    return it == sums.end() ? 0.0 : it->second;
  };
  std::map<std::string, std::optional<double>, std::less<>> out;
  for (auto k : SKU_RATE_COLS) out[std::string(k)] = std::nullopt;
  const double sales = g("sales");
  if (sales == 0) return out;
  out["margin"] = rate_or_none(1 - g("cost_total") / sales, 2);
  out["cost_rate"] = rate_or_none(g("cost_total") / sales, 2);
  // Rates that need profit figures are computed only if profit was among the summed columns. Other
  // missing sums read as 0, so a caller asking for sales should ask for cost_total too.
  if (sums.count("profit")) {
    std::tie(out["promo_rate"], out["pack_rate"]) =
        cost_rates(g("fee"), g("deal"), g("promo"), g("ad"), g("income"), g("fba"), g("other_cost"), sales);
    out["profit_rate"] = rate_or_none(g("profit") / sales, 3);
  }
  return out;
}

SkuTotals sku_totals(const std::vector<SkuRow>& rows, const std::vector<std::string_view>& cols) {
  SkuTotals t;
  for (auto c : cols) {
    double s = 0;
    // An empty value adds 0. With no rows at all the sums are 0 and the rates empty, which
    // sku_view relies on for months without data.
    for (const auto& r : rows) s += r.field(c).value_or(0);
    t.sums[std::string(c)] = s;
  }
  t.rates = total_rates(t.sums);
  return t;
}

// Charged shipping still mixed into income, leaving out orders the seller shipped, which
// self_ship_orders finds. A result under 0.5 in size is returned as exactly 0.
double ship_unsplit(const Txns& rows, const OrderIds& self_shipped) {
  double s = 0;
  for (const auto& t : rows) {
    if (!unsplit_row(t) || self_shipped.count(trim_cell(t.order_id))) continue;
    s += sum_of(t, SHIP_CHARGED_COLS);
  }
  return std::fabs(s) < 0.5 ? 0.0 : s;
}

OrderIds self_ship_orders(SQLite::Database& con, const Txns& rows) {
  // Only orders that unsplit_row selects are asked about, since ship_unsplit ignores the others.
  // The set removes duplicates before the query is built.
  OrderIds asked;
  for (const auto& t : rows)
    if (unsplit_row(t) && !trim_cell(t.order_id).empty()) asked.insert(trim_cell(t.order_id));
  std::vector<std::string> ids(asked.begin(), asked.end());
  OrderIds out;
  for (std::size_t at = 0; at < ids.size(); at += ORDER_CHUNK) {
    const std::size_t n = std::min(ORDER_CHUNK, ids.size() - at);
    std::string marks;
    // Only placeholders go into the SQL text and the values are bound below, numbered from 1. For
    // three orders this gives "?,?,?".
    for (std::size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
    SQLite::Statement st(con, fmt::format("SELECT DISTINCT t.amazon_order_id FROM order_line t "
                                          "WHERE t.amazon_order_id IN ({}) AND {}",
                                          marks, profit::SQL_NOT_FBA("t")));
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i) + 1, ids[at + i]);
    while (st.executeStep()) out.insert(st.getColumn(0).getString());
  }
  return out;
}

SkuView sku_view(SQLite::Database& con, std::string_view ym) {
  SkuView v;
  v.ym = check_ym(ym);
  const auto choice = source_for(con, v.ym);
  v.source = choice.source;
  const std::vector<std::string_view> cols(SKU_TOTAL_COLS.begin(), SKU_TOTAL_COLS.end());
  // A month whose source is excel is frozen: it carries a note and zero totals but no lines. Here
  // and for an empty month, unallocated_total stays unset.
  if (choice.source == "excel") {
    v.frozen = true;
    v.note = std::string(FROZEN_NOTE);
    v.totals = sku_totals({}, cols);
    return v;
  }
  const Txns rows = choice.source ? load_month_rows(con, v.ym, *choice.source) : Txns{};
  if (rows.empty()) {
    v.totals = sku_totals({}, cols);
    return v;
  }
  // Loaded once and shared by the SKU table and the month ledger below, so both work from the same
  // costs.
  const CostBook book = cogs_lookup(con, v.ym);
  auto [items, extras] = sku_month_at(con, v.ym, rows, book);
  v.items = std::move(items);
  for (const auto& r : v.items)
    if (r.no_cost) v.no_cost.push_back(r.sku);
  v.totals = sku_totals(v.items, cols);
  v.ship_unsplit = ship_unsplit(rows, self_ship_orders(con, rows));

  const CostSource src(book);
  const KeyMap keys = account_map(con);
  const ManualValues manual = manual_for(con, v.ym);
  const MonthLedger led = month_ledger(rows, &src, &keys, &manual);
  // Uses at, so an unknown row id throws instead of quietly reading as 0.
  auto row = [&](std::string_view id) { return led.rows.at(std::string(id)); };
  // Advertising is negated because it is held as a positive cost, while the ledger rows and the
  // deal remainder are taken with the sign they have.
  const Unallocated candidates[] = {
      {"スポンサーブランド広告費", -extras.ads_unallocated, "Amazonが商品別の内訳を返しません"},
      {"Amazon経由で買った配送ラベル", row("r28"), "自己配送の送料。注文番号はありますがSKUがありません"},
      {"大口出品の月額登録料", row("r09"), "商品に関係なくかかります"},
      {"FBA在庫の返送手数料", row("r31"), "1便に複数SKUが混ざります"},
      {"割れなかったセール参加手数料", extras.unsplit_deal, "Amazonがセールに参加したASINを返さなかった分です"},
  };
  double total = 0;
  for (const auto& u : candidates) {
    // Amounts under 0.5 are dropped from the list and the total alike, so the total always equals
    // the sum of the lines shown.
    if (std::fabs(u.amount) < 0.5) continue;
    v.unallocated.push_back(u);
    total += u.amount;
  }
  v.unallocated_total = total;
  // Each pair sets the estimate built from per-unit costs against the ledger row of the same cost.
  // The estimate is negated so that it reads as an outflow.
  v.estimates = {{"FBA納品の配送料", -extras.est_inbound, row("r26")},
                 {"FBA在庫保管手数料", -extras.est_storage, row("r29")}};
  v.outsourcing = extras.outsourcing;
  return v;
}

// Empty values become null, so the reader can tell unknown from 0. The profit keys are missing
// altogether when the row was built without profit.
nlohmann::ordered_json to_json(const SkuRow& r) {
  auto opt = [](const std::optional<double>& x) { return x ? nlohmann::ordered_json(*x) : nlohmann::ordered_json(); };
  auto opt_text = [](const std::optional<std::string>& x) {
    return x ? nlohmann::ordered_json(*x) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json j{{"sku", r.sku},
                           {"name", r.name},
                           {"qty", r.qty},
                           {"cost", opt(r.cost)},
                           {"cost_total", opt(r.cost_total)},
                           {"sales", r.sales},
                           {"sales_ex", r.sales_ex},
                           {"gross", opt(r.gross)},
                           {"margin", opt(r.margin)},
                           {"cost_rate", opt(r.cost_rate)},
                           {"no_cost", r.no_cost},
                           {"asin", opt_text(r.asin)},
                           {"image_url", opt_text(r.image_url)}};
  if (r.with_profit) {
    j["fee"] = r.fee;
    j["fba"] = r.fba;
    j["promo"] = r.promo;
    j["income"] = r.income;
    j["deal"] = r.deal;
    j["ad"] = r.ad;
    j["other_cost"] = r.other_cost;
    j["promo_rate"] = opt(r.promo_rate);
    j["pack_rate"] = opt(r.pack_rate);
    j["profit"] = opt(r.profit);
    j["profit_rate"] = opt(r.profit_rate);
  }
  return j;
}

nlohmann::ordered_json to_json(const SkuView& v) {
  nlohmann::ordered_json j;
  j["ym"] = v.ym;
  j["source"] = v.source ? nlohmann::ordered_json(*v.source) : nlohmann::ordered_json();
  if (v.frozen) {
    j["frozen"] = true;
    j["note"] = v.note.value_or("");
  }
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& r : v.items) j["items"].push_back(to_json(r));
  j["profit"] = true;
  j["kinds"] = nlohmann::ordered_json::object();
  for (const auto& [k, label] : SKU_KINDS) j["kinds"][std::string(k)] = label;
  j["no_cost"] = v.no_cost;
  nlohmann::ordered_json totals;
  // Sums and rates share one flat object. Rates are written second and would replace a sum of the
  // same name.
  for (const auto& [k, s] : v.totals.sums) totals[k] = s;
  for (const auto& [k, r] : v.totals.rates) totals[k] = r ? nlohmann::ordered_json(*r) : nlohmann::ordered_json();
  j["totals"] = totals;
  j["ship_unsplit"] = v.ship_unsplit;
  j["unallocated"] = nlohmann::ordered_json::array();
  for (const auto& u : v.unallocated)
    j["unallocated"].push_back({{"label", u.label}, {"amount", u.amount}, {"why", u.why}});
  // Tests whether a value is present, not whether it is nonzero: a computed total of 0 is still
  // written, and the key is absent only when nothing was computed.
  if (v.unallocated_total) j["unallocated_total"] = *v.unallocated_total;
  j["estimates"] = nlohmann::ordered_json::array();
  for (const auto& e : v.estimates) j["estimates"].push_back({{"label", e.label}, {"est", e.est}, {"actual", e.actual}});
  j["outsourcing"] = v.outsourcing;
  return j;
}

}  // namespace accounting
