/*
 * Gathers one accounting month into a MonthPack and turns packs into the JSON answers of the
 * journal, status and year screens. The chosen source decides the path: "excel" is packed from
 * stored row values, while another source has its transactions loaded and run through the expense
 * breakdown, the tax split and, when rows exist, the journal input. The journal view packs a
 * single month; the status sheet and the year view loop over months and read the key map,
 * settlement headers and cost rows once to share them between packs. The pack's frozen member
 * tells the views which path was taken, so it is set for an "excel" month even when its file
 * record is absent.
 */
#include "app/accounting/month_pack.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "app/accounting/settlement.hpp"
#include "app/accounting/stocktake.hpp"
#include "app/core/money.hpp"
#include "app/ingest/finances.hpp"
#include "app/profit/engine.hpp"
#include "app/store/settings.hpp"

namespace accounting {

namespace {

using oj = nlohmann::ordered_json;

// An empty optional becomes JSON null, so the key stays in the answer instead of disappearing.
oj opt(const std::optional<double>& v) { return v ? oj(*v) : oj(nullptr); }
oj opt(const std::optional<std::string>& v) { return v ? oj(*v) : oj(nullptr); }

// Keeps a NULL column apart from stored empty text; getString alone would give an empty string for
// both.
std::optional<std::string> text_or_none(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// The lookup throws on an unknown id, so pass only ids that come from ROW_IDS.
bool is_stock(std::string_view id) { return ROW_BY_ID.at(id).kind == RowKind::stock; }

}  // namespace

oj ledger_row_head(const LedgerRow& r) {
  return {{"id", r.id}, {"row", r.row}, {"block", r.block}, {"b", r.key}, {"c", r.label},
          {"kind", [&] {
             switch (r.kind) {
               case RowKind::key: return "key";
               case RowKind::formula: return "formula";
               case RowKind::sum: return "sum";
               case RowKind::manual: return "manual";
               case RowKind::inert: return "inert";
               case RowKind::payout: return "payout";
               case RowKind::stock: return "stock";
             }
             return "";
           }()}};
}

// Starts from an explicit array so that no amounts give [] rather than null.
oj key_amounts_json(const KeyAmounts& ka) {
  oj out = oj::array();
  for (const auto& [k, a] : ka) out.push_back({{"key", k}, {"amount", a}});
  return out;
}

namespace {

oj have_json(const SourceChoice& c) {
  oj h = oj::object();
  for (const auto& [k, n] : c.have) h[k] = n;
  return h;
}

// Rounds once, after summing, so that rounding of single rows does not add up in the total.
double unsnapped_amount(const std::vector<TaxRow>& rows) {
  double s = 0;
  for (const auto& r : rows) s += r.amount;
  return core::round_half_up(s, 2);
}

std::string day_text(ingest::finances::Day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// A stored key without a value still counts as missing, but an entered 0 counts as given: setting
// 0 is how a month without such advertising silences CARD_ADS_MISSING.
bool manual_card_ads(const ManualValues& m) {
  auto it = m.find("card_ads");
  return it != m.end() && it->second.has_value();
}

}  // namespace

// Seeds the known rows with 0 first, so the formulas find an operand for a row the workbook did
// not store.
LedgerValues frozen_rows(SQLite::Database& con, std::string_view ym) {
  LedgerValues v;
  for (auto id : ROW_IDS) v[std::string(id)] = 0;
  SQLite::Statement st(con, "SELECT row_id, value FROM acct_frozen WHERE ym = ?");
  st.bind(1, std::string(ym));
  while (st.executeStep()) {
    const std::string id = st.getColumn(0).isNull() ? std::string() : st.getColumn(0).getString();
    auto it = v.find(id);
    // Only seeded ids are accepted: a stored r99 is dropped here instead of becoming an extra row.
    // A NULL value reads as 0.
    if (it != v.end()) it->second = st.getColumn(1).getDouble();
  }
  // The edition's row 36 is the receivable the month's transactions made (its "合計"); here row
  // 36 is the change of the receivable, what the month made less what was paid out (row 37).
  v["r36"] = v["r37"] - v["r36"];
  // Must follow the loading and the r36 conversion, since formula rows are recomputed from the
  // others and replace what was stored: with r08 = 300 and r33 = -200, r34 becomes 100 even if 999
  // was stored.
  v = apply_formulas(std::move(v));
  // Stock rows are removed, not left at the seeded 0, so a reader sees "no value" and not a stock
  // worth nothing. Use find, not at, for them on the result.
  for (auto id : ROW_IDS)
    if (is_stock(id)) v.erase(std::string(id));
  return v;
}

std::optional<FrozenInfo> frozen_info(SQLite::Database& con, std::string_view ym) {
  SQLite::Statement st(con, "SELECT file_name, version, imported_at FROM acct_frozen_month WHERE ym = ?");
  st.bind(1, std::string(ym));
  if (!st.executeStep()) return std::nullopt;
  return FrozenInfo{text_or_none(st.getColumn(0)), text_or_none(st.getColumn(1)), text_or_none(st.getColumn(2))};
}

MonthPack frozen_pack(SQLite::Database& con, std::string_view ym, const SourceChoice& choice) {
  MonthPack p;
  p.ym = std::string(ym);
  p.source = choice;
  p.ledger.rows = frozen_rows(con, ym);
  // The three payout rows become payouts without further detail, and zero rows are skipped: 60000,
  // 0 and 1200 give two entries.
  for (const char* id : {"r38", "r39", "r40"}) {
    const double a = p.ledger.rows.at(id);
    if (a != 0) p.ledger.payouts.push_back(Payout{"", a, "Excel版", ""});
  }
  p.manual = manual_for(con, ym);
  const double r18 = p.ledger.rows.at("r18");
  // A stored manual value wins over row 18. Otherwise the row's sign is dropped, because the
  // manual value is held as a positive amount: r18 = -5000 gives card_ads 5000.
  if (r18 != 0 && !manual_card_ads(p.manual)) p.manual["card_ads"] = std::fabs(r18);
  p.tax = tax_split({});
  // The fallback to an empty record keeps p.frozen set, which the views test to recognise a
  // migrated month.
  p.frozen = frozen_info(con, ym).value_or(FrozenInfo{});
  return p;
}

MonthPack month_pack(SQLite::Database& con, std::string_view ym, const KeyMap* keys, const CostBook* book,
                     const std::vector<ingest::SettlementHeader>* headers) {
  return month_pack_of(con, ym, source_for(con, ym, headers), keys, book);
}

MonthPack month_pack_of(SQLite::Database& con, std::string_view ym, SourceChoice choice, const KeyMap* keys,
                        const CostBook* book) {
  // Leaves before the cost book and key map are touched, so a migrated month can be packed without
  // either.
  if (choice.source == "excel") return frozen_pack(con, ym, choice);
  MonthPack p;
  p.ym = std::string(ym);
  // A month without a source goes on with no transactions, so its manual values and source warning
  // still reach the pack.
  p.rows = choice.source ? load_month_rows(con, ym, *choice.source) : Txns{};
  p.n_rows = static_cast<std::int64_t>(p.rows.size());
  p.manual = manual_for(con, ym);
  // Declared outside the if because book points into it until month_ledger is done; the same holds
  // for own_keys.
  std::optional<CostBook> own;
  if (!book) book = &own.emplace(cogs_lookup(con, ym));
  std::optional<KeyMap> own_keys;
  if (!keys) keys = &own_keys.emplace(account_map(con));
  const CostSource src(*book);
  p.ledger = month_ledger(p.rows, &src, keys, &p.manual);
  p.tax = tax_split(p.rows);
  if (!p.rows.empty()) p.journal = journal_input(p.ledger, p.tax, p.ledger.payouts);

  // The order is fixed and tested: breakdown, source, tax rates, missing costs, then card
  // advertising. The last is asked for only when the month has transactions.
  p.warnings = p.ledger.warnings;
  if (choice.warning) p.warnings.push_back(*choice.warning);
  for (auto& w : rate_warnings(p.tax)) p.warnings.push_back(std::move(w));
  if (!p.ledger.no_cost.empty()) p.warnings.push_back(fmt::format(fmt::runtime(NO_COST_WARNING), p.ledger.no_cost.size()));
  if (!p.rows.empty() && !manual_card_ads(p.manual)) p.warnings.emplace_back(CARD_ADS_MISSING);
  // Moved last, because choice.source and choice.warning are read above.
  p.source = std::move(choice);
  return p;
}

oj to_json(const FrozenInfo& info) {
  return {{"file_name", opt(info.file_name)}, {"version", opt(info.version)}, {"imported_at", opt(info.imported_at)}};
}

oj journal_view(SQLite::Database& con, std::string_view ym_in) {
  // A malformed month such as "2026-5" is refused here, before anything is read.
  const std::string ym = check_ym(ym_in);
  const MonthPack p = month_pack(con, ym);
  oj j;
  j["ym"] = ym;
  if (p.frozen) {
    j["source"] = "excel";
    j["frozen"] = true;
    j["monthly"] = nullptr;
    j["payouts"] = oj::array();
    j["reference"] = oj::array();
    j["log"] = oj::array();
    j["warnings"] = oj::array({FROZEN_NOTE});
    return j;
  }
  j["source"] = opt(p.source.source);
  // No journal means no transactions. Warnings the pack already has are shown in place of the
  // general sentence, not beside it.
  if (!p.journal) {
    j["monthly"] = nullptr;
    j["payouts"] = oj::array();
    j["reference"] = oj::array();
    j["log"] = oj::array();
    j["warnings"] = p.warnings.empty() ? oj::array({NO_TXN_MONTH}) : oj(p.warnings);
    return j;
  }
  const JournalInput& in = *p.journal;
  const oj screen = to_json(journal_screen(in, p.ledger.payouts));
  // Copies the screen's members to the top level, after ym and source. Members assigned below this
  // loop replace a screen member of the same name.
  for (auto it = screen.begin(); it != screen.end(); ++it) j[it.key()] = *it;
  oj log = oj::array();
  for (const auto& a : in.log) log.push_back({{"step", a.step}, {"block", a.block}, {"key", a.key}, {"delta", a.delta}});
  j["log"] = std::move(log);
  std::vector<std::string> warnings = p.warnings;
  warnings.insert(warnings.end(), in.warnings.begin(), in.warnings.end());
  j["warnings"] = warnings;
  j["identity_gap"] = in.identity_gap;
  // A month counts as complete only with a source that raises no warning; a Finances month its
  // source still warns about gives false.
  j["complete"] = p.source.source.has_value() && !p.source.warning;
  j["unmapped"] = p.ledger.unmapped.size();
  auto ca = p.manual.find("card_ads");
  j["card_ads"] = ca != p.manual.end() ? opt(ca->second) : oj(nullptr);
  j["tax5"] = in.tax5;
  j["unsnapped_n"] = in.unsnapped.size();
  j["unsnapped_amount"] = unsnapped_amount(in.unsnapped);
  return j;
}

oj status(SQLite::Database& con) {
  const int pct = profit::engine::AD_TAX_PCT;
  const int cm = close_month(con), cd = close_day(con);
  const KeyMap keys = account_map(con);
  const std::vector<ingest::SettlementHeader> headers = settlement_headers(con);

  // Frozen and live months go through the same loop; month_pack tells them apart.
  const std::vector<std::string> months = available_months(con);
  // One load of the cost rows; each month gets its own month end over them.
  std::optional<CostBook> shared;
  oj entries = oj::array();
  std::set<int> fys;
  for (const auto& ym : months) {
    std::optional<CostBook> book;
    if (!shared) shared.emplace(cogs_lookup(con, ym));
    // The shared rows are cut to this month's end, as month_pack requires of a passed book;
    // passing the shared one directly would price later months with the first month's end.
    book.emplace(shared->with_end(month_end(ym)));
    const MonthPack p = month_pack(con, ym, &keys, &*book, &headers);
    const Coverage& cov = p.source.coverage;
    const bool frozen = p.frozen.has_value();
    oj e;
    e["ym"] = ym;
    e["source"] = opt(p.source.source);
    e["why"] = p.source.why;
    e["have"] = have_json(p.source);
    e["user_set"] = p.source.why == "指定";
    e["api_full"] = cov.full;
    e["api_from"] = opt(cov.covered_from);
    e["api_to"] = opt(cov.covered_to);
    e["fin_complete"] = p.source.fin_complete;
    e["complete"] = p.source.source.has_value() && !p.source.warning;
    e["payouts"] = p.ledger.payouts.size();
    auto ca = p.manual.find("card_ads");
    e["card_ads"] = ca != p.manual.end() ? opt(ca->second) : oj(nullptr);
    e["frozen"] = frozen;
    // The candidate is compared with live breakdown rows, so a frozen month gets null in its
    // place.
    if (frozen) {
      e["card_ads_api"] = nullptr;
    } else {
      const CardAdsCandidate c = card_ads_candidate(con, ym, &p.ledger.rows);
      e["card_ads_api"] = {{"amount", opt(c.amount)},       {"n", c.n},
                           {"amount_ex", opt(c.amount_ex)}, {"tax", opt(c.tax)},
                           {"fetched_at", opt(c.fetched_at)}, {"r17", opt(c.r17)},
                           {"safe", c.safe},                {"why", opt(c.why)}};
    }
    const std::optional<double> ref = ads_reference(con, ym);
    // Without a reference both members are null, not 0.
    e["ads_ref"] = opt(profit::engine::ad_incl(ref));
    e["ads_ref_ex"] = opt(ref);
    e["unmapped"] = key_amounts_json(p.ledger.unmapped);
    e["tax5"] = p.tax.bucket(0.05);
    e["warnings"] = p.warnings;
    const int fy = fiscal_year_of(ym, cm);
    fys.insert(fy);
    e["fy"] = fy;
    entries.push_back(std::move(e));
  }
  oj manual_keys = oj::array();
  for (const auto& [k, label] : MANUAL_KEYS) manual_keys.push_back({{"key", k}, {"label", label}});
  oj years = oj::array();
  // The set holds distinct years in ascending order, so walking it backwards lists the newest
  // first: 2026, then 2025.
  for (auto it = fys.rbegin(); it != fys.rend(); ++it) years.push_back({{"fy", *it}, {"label", fiscal_label(*it, cm, cd)}});
  oj j;
  j["months"] = std::move(entries);
  j["date_rule"] = ingest::date_rule(con);
  j["manual_keys"] = std::move(manual_keys);
  j["ad_tax_pct"] = pct;
  j["fin_fetched_at"] = opt(ingest::finances::last_fetched(con));
  j["fin_next_due"] = day_text(ingest::finances::next_due(con));
  j["close_month"] = cm;
  j["close_day"] = cd;
  j["close_text"] = close_text(cm, cd);
  j["years"] = std::move(years);
  return j;
}

oj ledger_view(SQLite::Database& con, int year, bool with_stock) {
  const int cm = close_month(con), cd = close_day(con);
  const KeyMap keys = account_map(con);
  const std::vector<ingest::SettlementHeader> headers = settlement_headers(con);
  std::map<std::string, MonthLedger> kept;
  oj sources = oj::object(), frozen = oj::object(), unmapped = oj::object(), warnings = oj::object();
  std::optional<CostBook> shared;
  for (const auto& ym : fiscal_months(year, cm)) {
    const SourceChoice choice = source_for(con, ym, &headers);
    const bool has_rows = choice.source && choice.source != "excel";
    if (choice.source != "excel" && !has_rows) continue;
    std::optional<CostBook> book;
    // The cost rows are loaded at the first live month, so a year made up of frozen months does
    // not load them.
    if (has_rows) {
      if (!shared) shared.emplace(cogs_lookup(con, ym));
      book.emplace(shared->with_end(month_end(ym)));
    }
    MonthPack p = month_pack_of(con, ym, choice, &keys, book ? &*book : nullptr);
    // A live month whose source yields no rows gets no column; a frozen one is kept regardless.
    if (!p.frozen && p.rows.empty()) continue;
    sources[ym] = opt(p.source.source);
    if (p.frozen) frozen[ym] = to_json(*p.frozen);
    unmapped[ym] = key_amounts_json(p.ledger.unmapped);
    warnings[ym] = p.warnings;
    // The ledger is moved out, so whatever is needed from it must be read before this line.
    kept.emplace(ym, std::move(p.ledger));
  }
  const YearLedger yl = year_ledger(kept);
  oj months = oj::array();
  std::vector<std::string> kept_months;
  for (const auto& [ym, _] : kept) {
    months.push_back(ym);
    kept_months.push_back(ym);
  }
  oj stock = oj::object();
  if (with_stock && !kept_months.empty()) {
    oj valued = ledger_stock(con, kept_months);
    // Entries that are not objects are left out, so their stock cells stay null below.
    for (auto& [ym, v] : valued.items())
      if (v.is_object()) stock[ym] = std::move(v);
  }
  oj rows = oj::array();
  for (const auto& r : LEDGER_ROWS) {
    oj row = ledger_row_head(r);
    oj values = oj::object();
    for (const auto& [ym, led] : kept) {
      auto it = led.rows.find(r.id);
      if (r.kind == RowKind::stock) {
        const std::string id(r.id);
        // The contains checks come first because indexing a missing key would insert a null into
        // stock, which is returned as well.
        values[ym] = stock.contains(ym) && stock[ym].contains(id) ? stock[ym][id] : oj(nullptr);
      } else {
        values[ym] = it == led.rows.end() ? oj(nullptr) : oj(it->second);
      }
    }
    row["values"] = std::move(values);
    auto a = yl.annual.find(r.id);
    auto q = yl.ratio.find(r.id);
    // With no month kept, the annual and ratio columns are null, so an empty year does not show
    // zeros.
    row["annual"] = kept.empty() || a == yl.annual.end() ? oj(nullptr) : opt(a->second);
    row["ratio"] = kept.empty() || q == yl.ratio.end() ? oj(nullptr) : opt(q->second);
    rows.push_back(std::move(row));
  }
  oj j;
  j["year"] = year;
  j["months"] = std::move(months);
  j["rows"] = std::move(rows);
  j["stock"] = std::move(stock);
  j["sources"] = std::move(sources);
  j["frozen"] = std::move(frozen);
  j["unmapped"] = std::move(unmapped);
  j["warnings"] = std::move(warnings);
  j["close_month"] = cm;
  j["close_day"] = cd;
  j["label"] = fiscal_label(year, cm, cd);
  // Filled only when a closing day is set, since the columns are calendar months and then differ
  // from the closing periods.
  j["calendar_note"] =
      cd > 0 ? fmt::format("決算日が{}のため、月ごとの表は暦の月（1日〜末日）で集計しています。決算日で切った数字は「締め期間ごと」で見られます",
                           close_text(cm, cd))
             : std::string();
  // Built from the available months, not the kept ones, so other years can still be chosen from an
  // empty year.
  j["years"] = fiscal_years(available_months(con), cm);
  return j;
}

}  // namespace accounting
