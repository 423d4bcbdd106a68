/*
 * Works out payout settlements from stored transactions and turns them into JSON views: one
 * settlement, a fiscal year's settlements by column, and the unsettled rows at year end.
 * settlement_meta is the base: it matches a settlement's bundle of transactions with its header,
 * or estimates the dates when there is no header. The resulting source and amount then pick the
 * rows, which pass through settlement_ledger and tax_split into settlement_journal. The fiscal
 * close month and day come from settings and decide which year a settlement falls in. Dates are
 * handled as YYYY-MM-DD text, so string comparison is date order.
 */
#include "app/accounting/settlement.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/accounting/month_pack.hpp"
#include "app/accounting/sku_month.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/core/timez.hpp"
#include "app/store/settings.hpp"

namespace accounting {

namespace {

using oj = nlohmann::ordered_json;

// The txn_type of payout rows. Their m_total is minus the amount paid out, so leaving one inside a
// bundle would cancel it: 12345 of sales and fees plus -12345 gives 0. Hence the sums and row
// queries for bundles filter it out.
constexpr std::string_view TRANSFER = "振込み";

oj or_null(const std::optional<double>& v) { return v ? oj(*v) : oj(nullptr); }
oj or_null(const std::optional<std::string>& v) { return v ? oj(*v) : oj(nullptr); }

// Folds NULL and empty text into nullopt, so callers have one test for a missing value. Without
// this an empty end date would count as present and win over the deposit date in key_date.
std::optional<std::string> column_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  std::string s = c.getString();
  if (s.empty()) return std::nullopt;
  return s;
}

double round2(double v) { return core::round_half_up(v, 2); }
std::string settle_yen(double v) { return core::with_commas(static_cast<long long>(core::round_half_up(v, 0))); }

template <class A>
bool one_of(const A& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// A stored value counts only if it is one of the allowed words. A missing or unknown value, and
// also an exception from the read, gives the default, so the views still work on a bad setting.
std::string setting_or(SQLite::Database& con, std::string_view key, std::string_view dflt,
                       const std::array<std::string_view, 2>& allowed) {
  try {
    auto v = store::setting(con, std::string(key));
    if (v && one_of(allowed, *v)) return *v;
  } catch (const std::exception&) {
  }
  return std::string(dflt);
}

// Reads columns by position, so the order here must follow HEADER_COLS. A NULL total leaves
// total_amount unset, which keeps an unknown payout apart from a payout of 0.
ingest::SettlementHeader header_of(SQLite::Statement& st) {
  ingest::SettlementHeader h;
  h.settlement_id = st.getColumn(0).getString();
  h.start_date = column_text(st.getColumn(1));
  h.end_date = column_text(st.getColumn(2));
  h.deposit_date = column_text(st.getColumn(3));
  if (!st.getColumn(4).isNull()) h.total_amount = st.getColumn(4).getDouble();
  return h;
}
constexpr const char* HEADER_COLS = "SELECT settlement_id, start_date, end_date, deposit_date, total_amount FROM settlement_header";

std::optional<ingest::SettlementHeader> read_header(SQLite::Database& con, std::string_view sid) {
  SQLite::Statement st(con, std::string(HEADER_COLS) + " WHERE settlement_id = ?");
  st.bind(1, std::string(sid));
  if (!st.executeStep()) return std::nullopt;
  return header_of(st);
}

std::string day10(const std::optional<std::string>& d) { return d ? d->substr(0, 10) : std::string(); }

// The month whose cost book values a settlement: that of its end, else of its last business day.
std::optional<std::string> cost_month(const SettlementMeta& m) {
  // At least seven characters are needed to cut out YYYY-MM, so "2024-03-15" gives "2024-03". An
  // end date shorter than that is passed over in favour of the last business day.
  if (m.end && m.end->size() >= 7) return m.end->substr(0, 7);
  if (m.last_biz && m.last_biz->size() >= 7) return m.last_biz->substr(0, 7);
  return std::nullopt;
}

// Cost books of several months over one load of the cost rows.
class Books {
 public:
  explicit Books(SQLite::Database& con) : con_(con) {}
  // The first call loads the cost rows through cogs_lookup, and each new month is then derived
  // from that base with its own end date. Results are cached by month, and since std::map does not
  // move its entries, a returned reference stays valid while later months are added.
  const CostBook& of(const std::string& ym) {
    auto it = books_.find(ym);
    if (it != books_.end()) return it->second;
    if (!base_) base_.emplace(cogs_lookup(con_, ym));
    return books_.emplace(ym, base_->with_end(month_end(ym))).first->second;
  }

 private:
  SQLite::Database& con_;
  std::optional<CostBook> base_;
  std::map<std::string, CostBook> books_;
};

// Stands in as the cost source when no month can be worked out. It sits at namespace scope, so it
// outlives whatever CostSource is built on it.
const CostMap NO_COSTS;

// Emits a row for each entry in LEDGER_ROWS, even without a value, so the table keeps its shape.
// Stock rows and absent ids become null, not 0, and r36 gets a "c" text of its own for
// settlements.
oj ledger_rows_json(const LedgerValues& v) {
  oj rows = oj::array();
  for (const auto& r : LEDGER_ROWS) {
    oj row = ledger_row_head(r);
    if (r.id == "r36") row["c"] = SETTLEMENT_C;
    auto it = v.find(r.id);
    row["value"] = r.kind == RowKind::stock || it == v.end() ? oj(nullptr) : oj(it->second);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The sign is chosen after rounding, so a gap of 0.4 prints as "0" and not "+0". Negative numbers
// keep the minus that comes with the number.
std::string gap_text(double gap) {
  const long long g = static_cast<long long>(core::round_half_up(gap, 0));
  return (g > 0 ? "+" : "") + core::with_commas(g);
}

}  // namespace

std::string period_unit(SQLite::Database& con) { return setting_or(con, PERIOD_UNIT_KEY, "month", PERIOD_UNITS); }
std::string settle_cols(SQLite::Database& con) { return setting_or(con, SETTLE_COLS_KEY, "settlement", SETTLE_COLS); }

std::vector<ingest::SettlementHeader> settlement_headers(SQLite::Database& con) {
  std::vector<ingest::SettlementHeader> out;
  SQLite::Statement st(con, HEADER_COLS);
  while (st.executeStep()) out.push_back(header_of(st));
  return out;
}

// Accepts digits only and throws UserError for anything else, the empty string included. It checks
// the form, not whether the settlement exists.
std::string check_sid(std::string_view sid) {
  if (sid.empty() || !std::all_of(sid.begin(), sid.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw core::UserError(std::string(BAD_SID));
  return std::string(sid);
}

// The same settlement can be present in several sources, and adding them up would count it twice,
// so one is chosen. With a known total, the first source within 0.5 of it wins: for a total of
// 10000 and sums of 9000 and 10000.2, the second is taken even if the first ranks higher. Without
// a match, the order of SRC_ORDER decides.
std::optional<std::string> pick_source(const SourceSums& sums, std::optional<double> total) {
  if (sums.empty()) return std::nullopt;
  if (total)
    for (auto s : SRC_ORDER) {
      auto it = sums.find(s);
      if (it != sums.end() && std::fabs(it->second.sum - *total) < 0.5) return std::string(s);
    }
  for (auto s : SRC_ORDER)
    if (sums.count(s)) return std::string(s);
  return std::nullopt;
}

// Groups by settlement and source in a single query, so all_settlement_metas can pass the result
// on and not scan the table for each id. Rows without a settlement id are left out;
// settlement_list counts those separately.
BundleSums bundle_sums(SQLite::Database& con) {
  BundleSums out;
  SQLite::Statement st(con,
                       "SELECT pay_sid, source, SUM(m_total), COUNT(*), MAX(biz_date) FROM acct_txn "
                       "WHERE pay_sid IS NOT NULL AND pay_sid <> '' AND txn_type <> ? GROUP BY pay_sid, source");
  st.bind(1, std::string(TRANSFER));
  while (st.executeStep())
    out[st.getColumn(0).getString()][st.getColumn(1).getString()] =
        BundleSum{st.getColumn(2).getDouble(), st.getColumn(3).getInt64(), column_text(st.getColumn(4))};
  return out;
}

// The conditions mirror those of bundle_sums, so the rows belong to the same bundle as the meta's
// amount. Change both together, or the journal will show a gap against the amount. No source means
// no bundle, so the result is empty without a query.
Txns bundle_rows(SQLite::Database& con, std::string_view sid, std::optional<std::string_view> source) {
  if (!source) return {};
  return load_txns(con, "pay_sid = ? AND source = ? AND txn_type <> ?",
                   {std::string(sid), std::string(*source), std::string(TRANSFER)});
}

// Earliest start among the imported fin reports. MIN over no rows still returns one row holding
// NULL, which column_text turns into nullopt.
std::optional<std::string> fin_floor(SQLite::Database& con) {
  SQLite::Statement st(con, "SELECT MIN(period_start) FROM raw_report WHERE source = 'fin'");
  if (!st.executeStep()) return std::nullopt;
  auto v = column_text(st.getColumn(0));
  if (!v) return std::nullopt;
  return v->substr(0, 10);
}

// The double optionals tell two cases apart: an empty outer value means "not looked up, read it
// here", while an outer value holding nullopt means "looked up, there is none". Callers looping
// over many settlements pass everything in and avoid repeated queries.
SettlementMeta settlement_meta(SQLite::Database& con, std::string_view sid, const BundleSums* sums,
                               std::optional<std::optional<ingest::SettlementHeader>> header_in,
                               std::optional<std::optional<std::string>> floor_in) {
  SettlementMeta m;
  m.sid = std::string(sid);
  const std::optional<ingest::SettlementHeader> header = header_in ? *header_in : read_header(con, sid);
  const std::optional<std::string> floor = floor_in ? *floor_in : fin_floor(con);
  std::optional<BundleSums> own;
  // own keeps the locally computed sums alive to the end of the function, because sums only points
  // at them.
  if (!sums) sums = &own.emplace(bundle_sums(con));
  if (header) m.header_amount = header->total_amount;

  static const SourceSums none;
  auto it = sums->find(sid);
  const SourceSums& by_source = it != sums->end() ? it->second : none;
  m.source = pick_source(by_source, m.header_amount);
  BundleSum b;
  if (m.source) b = by_source.at(*m.source);
  m.amount = round2(b.sum);
  m.n_rows = b.n;
  m.last_biz = b.last;

  if (header) {
    m.start = header->start_date;
    m.end = header->end_date;
    m.deposit = header->deposit_date;
  } else {
    // With no header, the period is estimated from the first and last posting times, cut to the
    // day. period_est marks such dates as estimates.
    SQLite::Statement st(con, "SELECT MIN(posted_at), MAX(posted_at) FROM fin_release WHERE settlement_id = ?");
    st.bind(1, m.sid);
    if (st.executeStep()) {
      if (auto a = column_text(st.getColumn(0))) m.start = a->substr(0, 10);
      if (auto z = column_text(st.getColumn(1))) m.end = z->substr(0, 10);
    }
    m.period_est = m.start.has_value();
    // Looks for the payout itself: the earliest transfer on or after the end of the period whose
    // amount cancels the bundle. For an amount of 12345, a transfer with m_total -12345 gives a
    // difference of 0 and matches. The lower date bound keeps an older payout of the same size
    // from being picked.
    SQLite::Statement dq(con,
                         "SELECT MIN(biz_date) FROM acct_txn WHERE txn_type = ? AND ABS(-m_total - ?) < 0.5 "
                         "AND biz_date >= ?");
    dq.bind(1, std::string(TRANSFER));
    dq.bind(2, m.amount);
    dq.bind(3, m.end ? *m.end : m.last_biz ? *m.last_biz : std::string());
    if (dq.executeStep()) m.deposit = column_text(dq.getColumn(0));
  }

  if (m.header_amount && m.n_rows > 0 && std::fabs(m.amount - *m.header_amount) >= 0.5)
    m.warnings.push_back(fmt::format(
        "束の合計 {}円 が入金額 {}円 と合いません（まだ締めが引けていない取引があるかもしれません）", settle_yen(m.amount),
        settle_yen(*m.header_amount)));
  if (!header && !m.deposit && m.n_rows > 0)
    m.warnings.emplace_back("まだ入金されていません（締めが終わるまで額は増えることがあります）");
  // An estimated period that starts on or before the first imported day may have begun earlier, in
  // data not imported, so the amount may be incomplete. A header gives the real start, so this is
  // tested only for estimated periods.
  if (m.period_est && floor && m.start && *m.start <= *floor && m.source == "fin") {
    m.partial = true;
    m.warnings.push_back(fmt::format(
        "この締めは取り込みの範囲（{}〜）より前に始まっているので途中からです（前の月も取り込むと揃います）",
        floor->substr(0, 7)));
  }
  // key_date places the settlement in a fiscal year and month and is the sort key of the list. It
  // falls back from end to deposit to last business day, and stays empty if none is known;
  // settlement_list then skips the settlement.
  m.key_date = m.end ? day10(m.end) : m.deposit ? day10(m.deposit) : m.last_biz ? day10(m.last_biz) : std::string();
  return m;
}

std::vector<SettlementMeta> all_settlement_metas(SQLite::Database& con) {
  std::map<std::string, ingest::SettlementHeader> headers;
  for (auto& h : settlement_headers(con)) headers.emplace(h.settlement_id, std::move(h));
  const BundleSums sums = bundle_sums(con);
  const std::optional<std::string> floor = fin_floor(con);
  // Takes the union of both id lists, since a header can exist without transactions and a bundle
  // without a header. The set removes duplicates.
  std::set<std::string> ids;
  for (const auto& [id, _] : headers) ids.insert(id);
  for (const auto& [id, _] : sums) ids.insert(id);
  std::vector<SettlementMeta> out;
  for (const auto& id : ids) {
    auto h = headers.find(id);
    out.push_back(settlement_meta(con, id, &sums,
                                  h != headers.end() ? std::optional<ingest::SettlementHeader>(h->second) : std::nullopt,
                                  floor));
  }
  return out;
}

// Years are collected from the full set of settlements, newest first, so the caller can offer
// other years too. Only those whose key_date falls in the requested year are kept.
SettlementList settlement_list(SQLite::Database& con, int year, const std::vector<SettlementMeta>* metas) {
  SettlementList l;
  l.year = year;
  l.close_month = close_month(con);
  l.close_day = close_day(con);
  const int cm = l.close_month, cd = l.close_day;
  l.label = fiscal_label(year, cm, cd);
  std::optional<std::vector<SettlementMeta>> own;
  if (!metas) metas = &own.emplace(all_settlement_metas(con));
  std::set<int, std::greater<>> years;
  for (const auto& m : *metas) {
    if (m.key_date.empty()) continue;
    const int fy = fiscal_year_of(m.key_date, cm, cd);
    years.insert(fy);
    if (fy == year) l.settlements.push_back(m);
  }
  // A stable sort leaves settlements with the same key_date in their incoming order, so the
  // listing does not change between calls.
  std::stable_sort(l.settlements.begin(), l.settlements.end(),
                   [](const SettlementMeta& a, const SettlementMeta& b) { return a.key_date < b.key_date; });
  l.years.assign(years.begin(), years.end());
  const auto scan = fiscal_scan_months(year, cm, cd);
  for (const char* src : {"fin", "csv"}) {
    // TOTAL gives 0.0 over no rows where SUM would give NULL. The ym range covers the months to
    // scan, and the biz_date range then cuts to the exact first and last day of the fiscal year.
    SQLite::Statement st(con,
                         "SELECT COUNT(*), TOTAL(m_total) FROM acct_txn WHERE source = ? AND (pay_sid IS NULL OR "
                         "pay_sid = '') AND txn_type <> ? AND ym >= ? AND ym <= ? AND biz_date >= ? AND biz_date <= ?");
    st.bind(1, src);
    st.bind(2, std::string(TRANSFER));
    st.bind(3, scan.front());
    st.bind(4, scan.back());
    st.bind(5, fiscal_start(year, cm, cd));
    st.bind(6, fiscal_end(year, cm, cd));
    Unsettled u;
    if (st.executeStep()) u = Unsettled{st.getColumn(0).getInt64(), round2(st.getColumn(1).getDouble())};
    l.unsettled[src] = u;
  }
  return l;
}

// A bundle carries no transfer rows, so the payout lines r36 and r37 are set from the settlement
// amount, and r38 to r40 are dropped. The warning about transfers, recognised by its opening text,
// does not apply here and is removed; rewording it where it is produced would break this match.
MonthLedger settlement_ledger(const Txns& rows, const CostSource* cogs, const KeyMap* keys, double amount) {
  MonthLedger led = month_ledger(rows, cogs, keys, nullptr);
  led.rows["r36"] = amount;
  led.rows["r37"] = amount;
  for (const char* id : {"r38", "r39", "r40"}) led.rows.erase(id);
  std::erase_if(led.warnings, [](const std::string& w) { return w.rfind("振込みが ", 0) == 0; });
  return led;
}

// Splits the amount into accounting entries and measures what is left over. The 5% bucket has no
// entry and is kept apart in tax5, so it shows up in the gap: with 1100 at 10%, 105 at 5% and an
// amount of 1205, sum is 1100 and gap is -105.
SettlementJournal settlement_journal(const MonthLedger& ledger, const TaxSplit& split, double amount) {
  auto row = [&](const char* id) {
    auto it = ledger.rows.find(id);
    return it != ledger.rows.end() ? it->second : 0.0;
  };
  Controls c{{"tax0", split.bucket(0.0)},      {"tax1", split.bucket(0.01)},  {"tax8", split.bucket(0.08)},
             {"tax10", split.bucket(0.1)},     {"promo", row("r19") - row("r18")}, {"shipping", row("r32")},
             {"misc", row("r34")},             {"receivable", amount}};
  SettlementJournal j;
  for (auto k : shown_keys(c)) {
    // The receivable is the figure the entries are compared with, so it is reported in its own
    // field and not as one of them.
    if (k == "receivable") continue;
    j.rows.push_back(ScreenRow{std::string(k), std::string(label_of(k, SCREEN_LABELS.data(), SCREEN_LABELS.size())),
                               c.at(std::string(k))});
  }
  // Adds up a fixed list of keys, not j.rows, so an entry that shown_keys leaves off the screen
  // still counts towards the sum and the gap.
  for (const char* k : {"tax0", "tax1", "tax8", "tax10", "promo", "shipping", "misc"}) j.sum += c.at(k);
  j.sum = round2(j.sum);
  j.receivable = amount;
  j.gap = round2(j.sum - amount);
  j.tax5 = split.bucket(0.05);
  j.unsnapped = split.unsnapped;
  for (const char* id : {"r02", "r03", "r04"})
    j.reference.push_back(ScreenRow{id, std::string(ROW_BY_ID.at(id).label), row(id)});
  return j;
}

oj to_json(const SettlementMeta& m) {
  return {{"sid", m.sid},
          {"source", or_null(m.source)},
          {"start", or_null(m.start)},
          {"end", or_null(m.end)},
          {"deposit", or_null(m.deposit)},
          {"period_est", m.period_est},
          {"amount", m.amount},
          {"header_amount", or_null(m.header_amount)},
          {"n_rows", m.n_rows},
          {"last_biz", or_null(m.last_biz)},
          {"warnings", m.warnings},
          {"partial", m.partial},
          {"key_date", m.key_date}};
}

oj to_json(const SettlementList& l) {
  oj s = oj::array();
  for (const auto& m : l.settlements) s.push_back(to_json(m));
  oj u = oj::object();
  for (const auto& [k, v] : l.unsettled) u[k] = {{"n", v.n}, {"amount", v.amount}};
  return {{"year", l.year},         {"label", l.label},       {"close_month", l.close_month},
          {"close_day", l.close_day}, {"settlements", std::move(s)}, {"years", l.years},
          {"unsettled", std::move(u)}};
}

oj to_json(const SettlementJournal& j) {
  oj rows = oj::array();
  for (const auto& r : j.rows) rows.push_back({{"key", r.key}, {"label", r.label}, {"value", r.value}});
  oj ref = oj::array();
  for (const auto& r : j.reference) ref.push_back({{"label", r.label}, {"value", r.value}});
  // Sales whose rate did not fit a bucket are reduced to a count and a total; the single items are
  // not sent.
  double un = 0;
  for (const auto& r : j.unsnapped) un += r.amount;
  return {{"rows", std::move(rows)}, {"sum", j.sum},   {"receivable", j.receivable},
          {"gap", j.gap},            {"tax5", j.tax5}, {"unsnapped", {{"n", j.unsnapped.size()}, {"amount", round2(un)}}},
          {"reference", std::move(ref)}};
}

// An id that is well formed but unknown does not fail: it has no source, so the view is built over
// empty rows. One set of rows feeds the ledger, the tax split and the product table, so the three
// agree.
oj settlement_view(SQLite::Database& con, std::string_view sid_in) {
  const std::string sid = check_sid(sid_in);
  const SettlementMeta m = settlement_meta(con, sid);
  const Txns rows = bundle_rows(con, sid, m.source);
  std::optional<CostBook> book;
  // Costs are valued in the month of the settlement, not today. book is declared before src, so it
  // outlives it.
  if (auto ym = cost_month(m)) book.emplace(cogs_lookup(con, *ym));
  const CostSource src = book ? CostSource(*book) : CostSource(NO_COSTS);
  const KeyMap keys = account_map(con);
  const MonthLedger led = settlement_ledger(rows, &src, &keys, m.amount);
  const TaxSplit split = tax_split(rows);
  const SettlementJournal jr = settlement_journal(led, split, m.amount);

  std::vector<std::string> warnings = m.warnings;
  warnings.insert(warnings.end(), led.warnings.begin(), led.warnings.end());
  if (std::fabs(jr.gap) > 0.5)
    warnings.push_back(fmt::format(
        "6項目の合計と入金額が {}円 合いません（5%の売上・率の外れ・対応の無い項目が原因のことがあります）",
        gap_text(jr.gap)));
  for (auto& w : rate_warnings(split)) warnings.push_back(std::move(w));
  if (jr.tax5 != 0) warnings.push_back(fmt::format("税率5%の売上 {}円 は会計ソフト入力に行がありません", settle_yen(jr.tax5)));

  const SkuMetaMap meta = sku_meta(con);
  const SkuNames names = meta_names(meta);
  const std::vector<SkuRow> items = attach_sku_meta(sku_month(rows, src, &names), meta);
  oj sku = oj::array();
  for (const auto& r : items) sku.push_back(to_json(r));
  const SkuTotals totals = sku_totals(items, {SKU_BASE_TOTAL_COLS.begin(), SKU_BASE_TOTAL_COLS.end()});
  oj tot = oj::object();
  for (const auto& [k, v] : totals.sums) tot[k] = v;

  oj j = to_json(m);
  j["journal"] = to_json(jr);
  j["ledger"] = ledger_rows_json(led.rows);
  j["unmapped"] = key_amounts_json(led.unmapped);
  j["sku"] = std::move(sku);
  j["sku_totals"] = std::move(tot);
  // Replaces the list written by to_json(m) with the longer one, which already starts with the
  // meta's own warnings. It must therefore come after j is created from m.
  j["warnings"] = warnings;
  return j;
}

// Collects the year's transactions that no settlement had closed by the last day, which is what is
// still owed at year end. A caller may pass today as YYYY-MM-DD; otherwise the local date is used,
// zero-padded so that text comparison works.
oj year_end_carry(SQLite::Database& con, int year, std::optional<std::string> today) {
  const int cm = close_month(con), cd = close_day(con);
  const std::string start = fiscal_start(year, cm, cd), end = fiscal_end(year, cm, cd);
  if (!today) {
    const auto d = core::local_today();
    today = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                        static_cast<unsigned>(d.day()));
  }
  // The comparison is strict, so the last day itself does not count as ended: with an end of
  // 2024-12-31, the result is produced from 2025-01-01. Before that, a short answer with a null
  // journal is returned, as the amounts can still grow.
  const bool ended = *today > end;
  oj j{{"fy", year},       {"label", fiscal_label(year, cm, cd)}, {"close_month", cm}, {"close_day", cd},
       {"start", start},   {"end", end},                          {"ended", ended}};
  if (!ended) {
    j["n_rows"] = 0;
    j["journal"] = nullptr;
    j["paid_in"] = oj::array();
    j["warnings"] = oj::array({fmt::format("期末（{}）を過ぎてから見てください（それまでは額が増えます）", end)});
    return j;
  }
  const std::vector<SettlementMeta> metas = all_settlement_metas(con);
  std::map<std::string, const SettlementMeta*> by_sid;
  std::set<std::string> closed;
  for (const auto& m : metas) {
    // These pointers refer to elements of metas, which is const and is kept to the end of the
    // function.
    by_sid[m.sid] = &m;
    if (!m.key_date.empty() && m.key_date <= end) closed.insert(m.sid);
  }
  std::vector<std::string> warnings;
  Txns rows;
  for (const auto& ym : fiscal_scan_months(year, cm, cd)) {
    const SourceChoice choice = source_for(con, ym);
    // Each month uses one chosen source, so its rows are not counted twice. Months with no source
    // or with excel as their source add nothing.
    if (!choice.source || choice.source == "excel") continue;
    if (choice.source == "csv")
      warnings.push_back(fmt::format(
          "{} は CSV です。ダウンロード時に留保中だった行はここに入ります（支払い実行済みになってからもう一度取得すると締めが付きます）",
          ym));
    for (auto& t : load_month_rows(con, ym, *choice.source)) {
      // The year's limits apply to the business date and not to the settlement. With an end of
      // 2024-12-31, a settlement ending 2025-01-10 is not closed, so its December rows stay and
      // its January rows fall away. Rows without a settlement id stay as well.
      if (t.biz_date < start || t.biz_date > end || t.txn_type == TRANSFER) continue;
      if (!t.pay_sid.empty() && closed.count(t.pay_sid)) continue;
      rows.push_back(std::move(t));
    }
  }
  const CostBook book = cogs_lookup(con, end.substr(0, 7));
  const CostSource src(book);
  const KeyMap keys = account_map(con);
  // Calls month_ledger directly, as there is no single payout whose amount could fill r36 and r37.
  // The rounded sum of the rows takes the place of the receivable in the journal.
  const MonthLedger led = month_ledger(rows, &src, &keys, nullptr);
  const TaxSplit split = tax_split(rows);
  double total = 0;
  for (const auto& t : rows) total += t.m_total;
  total = round2(total);
  const SettlementJournal jr = settlement_journal(led, split, total);
  if (std::fabs(jr.gap) > 0.5)
    warnings.push_back(fmt::format(
        "6項目の合計と取引の合計が {}円 合いません（5%の売上・率の外れ・対応の無い項目が原因のことがあります）",
        gap_text(jr.gap)));
  for (auto& w : rate_warnings(split)) warnings.push_back(std::move(w));
  warnings.insert(warnings.end(), led.warnings.begin(), led.warnings.end());

  std::map<std::string, double> paid;  // settlement -> sum; "" for the rows without one
  for (const auto& t : rows) paid[t.pay_sid] += t.m_total;
  oj paid_in = oj::array();
  auto group = [&](const std::string& sid, double sum) {
    const SettlementMeta* m = sid.empty() ? nullptr : by_sid.count(sid) ? by_sid.at(sid) : nullptr;
    paid_in.push_back({{"sid", sid.empty() ? oj(nullptr) : oj(sid)},
                       {"end", m ? or_null(m->end) : oj(nullptr)},
                       {"deposit", m ? or_null(m->deposit) : oj(nullptr)},
                       {"amount", round2(sum)}});
  };
  for (const auto& [sid, sum] : paid)
    if (!sid.empty()) group(sid, sum);
  // The empty key would sort first in the map, so the rows without a settlement are added after
  // the loop to come last, with a null sid.
  if (paid.count("")) group("", paid.at(""));

  j["n_rows"] = rows.size();
  j["journal"] = to_json(jr);
  j["paid_in"] = std::move(paid_in);
  j["unmapped"] = key_amounts_json(led.unmapped);
  j["warnings"] = warnings;
  return j;
}

// An accepted cols value overrides the stored choice for this call; an unknown one falls back to
// the setting. Groups are formed first, then each is computed into a column, and the rows are
// built last because the annual figures need every column.
oj settlement_ledger_view(SQLite::Database& con, int year, std::optional<std::string_view> cols) {
  const SettlementList list = settlement_list(con, year);
  const int cd = list.close_day;
  const std::string grouping = cols && one_of(SETTLE_COLS, *cols) ? std::string(*cols) : settle_cols(con);
  const KeyMap keys = account_map(con);
  Books books(con);

  struct Group {
    std::string key;
    std::vector<const SettlementMeta*> members;
    std::optional<std::string> cost_ym;
    oj column;
  };
  std::vector<Group> groups;
  if (grouping == "month") {
    // Creates a group for each fiscal month, even one without settlements, so the table keeps a
    // column for it. Costs then follow the group's month, whereas separate settlement columns each
    // use their own cost_month.
    for (const auto& ym : fiscal_months(year, list.close_month)) {
      Group g;
      g.key = ym;
      g.cost_ym = ym;
      for (const auto& m : list.settlements)
        if (acct_month_of(m.key_date, cd) == ym) g.members.push_back(&m);
      groups.push_back(std::move(g));
    }
  } else {
    for (const auto& m : list.settlements) groups.push_back(Group{m.sid, {&m}, cost_month(m), {}});
  }

  std::map<std::string, LedgerValues> values;  // computed columns only
  oj unmapped = oj::object(), columns = oj::array();
  for (auto& g : groups) {
    double amount = 0;
    for (const auto* m : g.members) amount += m->amount;
    amount = round2(amount);
    if (grouping == "month") {
      const auto span = acct_month_span(g.key, cd);
      oj sids = oj::array();
      for (const auto* m : g.members) sids.push_back(m->sid);
      columns.push_back({{"key", g.key},
                         {"label", fmt::format("{}月", std::stoi(g.key.substr(5, 2)))},
                         {"span", oj::array({span.first, span.second})},
                         {"sids", std::move(sids)},
                         {"n", g.members.size()},
                         {"amount", g.members.empty() ? oj(nullptr) : oj(amount)}});
    } else {
      const SettlementMeta& m = *g.members.front();
      columns.push_back({{"key", m.sid}, {"sid", m.sid}, {"end", or_null(m.end)}, {"deposit", or_null(m.deposit)},
                         {"amount", m.amount}, {"period_est", m.period_est}});
    }
    // An empty month already has its column but gets no entry in values, which later makes its
    // cells null and not 0.
    if (g.members.empty()) continue;
    Txns rows;
    // Each settlement is loaded from its own chosen source, so a month can mix sources without
    // counting a bundle twice.
    for (const auto* m : g.members)
      for (auto& t : bundle_rows(con, m->sid, m->source)) rows.push_back(std::move(t));
    const CostSource src = g.cost_ym ? CostSource(books.of(*g.cost_ym)) : CostSource(NO_COSTS);
    MonthLedger led = settlement_ledger(rows, &src, &keys, amount);
    unmapped[g.key] = key_amounts_json(led.unmapped);
    values.emplace(g.key, std::move(led.rows));
  }

  // Adds up the computed columns by row id. r02 is the base for the ratios: a row of 30000 against
  // 200000 gives 0.15.
  std::map<std::string, double, std::less<>> annual;
  for (const auto& [_, v] : values)
    for (const auto& [id, x] : v) annual[id] += x;
  const double r02 = annual.count("r02") ? annual.at("r02") : 0;
  oj rows = oj::array();
  for (const auto& r : LEDGER_ROWS) {
    oj row = ledger_row_head(r);
    if (r.id == "r36") row["c"] = SETTLEMENT_C;
    const bool stock = r.kind == RowKind::stock;
    oj vals = oj::object();
    for (const auto& g : groups) {
      auto v = values.find(g.key);
      if (stock || v == values.end()) {
        vals[g.key] = nullptr;
        continue;
      }
      auto x = v->second.find(r.id);
      vals[g.key] = x != v->second.end() ? oj(x->second) : oj(nullptr);
    }
    row["values"] = std::move(vals);
    // Stock rows and those listed in NO_ANNUAL are not meant to be added across columns, so they
    // get neither an annual figure nor a ratio. For other rows a missing total reads as 0, and an
    // r02 of 0 makes the ratio null to avoid dividing by it.
    const bool no_annual = stock || one_of(NO_ANNUAL, r.id);
    const double a = annual.count(r.id) ? annual.at(std::string(r.id)) : 0;
    row["annual"] = no_annual ? oj(nullptr) : oj(a);
    row["ratio"] = no_annual || r02 == 0 ? oj(nullptr) : or_null(_finite_or_none(a / r02));
    rows.push_back(std::move(row));
  }
  oj u = oj::object();
  for (const auto& [k, v] : list.unsettled) u[k] = {{"n", v.n}, {"amount", v.amount}};
  return {{"year", year},
          {"label", list.label},
          {"close_month", list.close_month},
          {"close_day", list.close_day},
          {"grouping", grouping},
          {"n_settlements", list.settlements.size()},
          {"columns", std::move(columns)},
          {"rows", std::move(rows)},
          {"years", list.years},
          {"unsettled", std::move(u)},
          {"unmapped", std::move(unmapped)}};
}

}  // namespace accounting
