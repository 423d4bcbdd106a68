/*
 * Turns a month's sales and ledger rows into journal figures, in whole yen wherever amounts are
 * spread over payouts. tax_split sorts sales into rate buckets, and journal_input combines those
 * with ledger rows and payouts before handing them to apportion_and_reconcile, which fills the
 * ratios, blocks, log and gap. journal_rows and journal_screen only read that finished
 * JournalInput, so they must run after it. Lookups of a missing ledger row or control give 0
 * instead of failing, so an absent figure shows up as a gap in the totals.
 */
#include "app/accounting/journal.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <tuple>

#include "app/core/money.hpp"

namespace accounting {
namespace {

namespace tr = profit::taxrate;

long long whole(double v) { return static_cast<long long>(core::round_half_up(v, 0)); }

// Whole yen with thousands separators; `sign` puts "+" before a positive amount.
std::string journal_yen(double v, bool sign = false) {
  // The sign is decided on the rounded number, so 0.3 prints as "0" and never as "+0".
  const long long n = whole(v);
  return (sign && n > 0 ? "+" : "") + core::with_commas(n);
}

// Matches by exact equality, so callers must pass a value identical to an entry of the rate table,
// not a computed ratio such as 0.0998.
std::optional<std::size_t> rate_index(double rate) {
  for (std::size_t i = 0; i < TAX_RATES.size(); ++i)
    if (TAX_RATES[i] == rate) return i;
  return std::nullopt;
}

double ledger_row(const MonthLedger& l, std::string_view id) {
  auto it = l.rows.find(id);
  return it == l.rows.end() ? 0.0 : it->second;
}

double control(const Controls& c, std::string_view key) {
  auto it = c.find(key);
  return it == c.end() ? 0.0 : it->second;
}

// Adds all eight keys, including tax1 when it is hidden on screen, so a block's sum can't silently
// leave an amount out.
double block_total(const Block& b) {
  double s = 0;
  for (auto k : BLOCK_KEYS) s += control(b, k);
  return s;
}

}  // namespace

double TaxSplit::bucket(double rate) const {
  auto i = rate_index(rate);
  return i ? buckets[*i] : 0.0;
}

TaxSplit tax_split(const Txns& rows) {
  std::vector<tr::Row> in;
  in.reserve(rows.size());
  for (const auto& t : rows)
    in.push_back({t[ingest::M_PRINCIPAL], t[ingest::M_PRINCIPAL_TAX], t.sku, t.order_id, t.txn_type, t.posted_at,
                  t.biz_date});
  // The rows are classified together in one call, and the decisions are read back by position, so
  // `in` must hold one entry per sales row in the same order.
  const auto decisions = tr::classify_rows(in);
  TaxSplit s;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& t = rows[i];
    const double p = t[ingest::M_PRINCIPAL], x = t[ingest::M_PRINCIPAL_TAX];
    s.total += p + x;
    // A row with tax but no principal has no ratio to compute, and leaving here avoids dividing by
    // zero below. Its tax is already in `total`, so it ends up in `residual`.
    if (p == 0) continue;
    const auto& d = decisions[i];
    TaxRow r{t.sku, t.order_id, t.biz_date.substr(0, 10), p, x, p + x, std::fabs(x) / std::fabs(p), {}, {}, {}};
    // An undecided row stays out of the buckets but in `total`. With 1,100 yen in the 10% bucket
    // and an undecided row of 530, total is 1,630 and residual is 530.
    if (!d.rate) {
      s.unsnapped.push_back(std::move(r));
      continue;
    }
    // These rules still put the amount in a bucket; the row is listed as well so that the choice
    // can be reported. Only "guess" rows lead to a warning in rate_warnings.
    if (d.how == "line" || d.how == "sku" || d.how == "old" || d.how == "guess") {
      r.chosen = d.rate;
      r.candidates = d.candidates;
      r.how = std::string(d.how);
      s.ambiguous.push_back(r);
    } else if (d.how == "ratio") {
      ++s.by_ratio;
    }
    // A decided rate outside TAX_RATES has no bucket, so its amount is left in `residual`.
    if (auto k = rate_index(*d.rate)) s.buckets[*k] += p + x;
  }
  double in_buckets = 0;
  for (double b : s.buckets) in_buckets += b;
  s.residual = s.total - in_buckets;
  return s;
}

std::string _examples(const std::vector<TaxRow>& rows) {
  std::vector<const TaxRow*> order;
  for (const auto& r : rows) order.push_back(&r);
  // Sorts pointers so that the caller's rows are neither copied nor reordered. Size is compared
  // without sign, so a refund of -5,000 comes before a sale of 3,000.
  std::stable_sort(order.begin(), order.end(), [](const TaxRow* a, const TaxRow* b) {
    const double aa = std::fabs(a->amount), ba = std::fabs(b->amount);
    if (aa != ba) return aa > ba;
    return std::tie(a->date, a->sku) < std::tie(b->date, b->sku);
  });
  std::string out;
  for (std::size_t i = 0; i < order.size() && i < 3; ++i) {
    const TaxRow& r = *order[i];
    if (i) out += "、";
    out += fmt::format("{} {} {}円（税 {}円・{:.1f}%", r.sku.empty() ? "（SKUなし）" : r.sku, r.date, journal_yen(r.amount),
                       journal_yen(r.tax), core::round_half_up(r.rate * 100, 1));
    if (r.chosen) out += fmt::format(" → {}に入れた", tr::pct(*r.chosen));
    out += "）";
  }
  // The subtraction is unsigned and needs this test first. Five rows print three examples and
  // "ほか2件".
  if (order.size() > 3) out += fmt::format(" ほか{}件", order.size() - 3);
  return out;
}

std::vector<std::string> rate_warnings(const TaxSplit& split) {
  std::vector<std::string> out;
  if (!split.unsnapped.empty()) {
    double amount = 0;
    for (const auto& r : split.unsnapped) amount += r.amount;
    out.push_back(fmt::format(
        "税率を決められない売上が {}件（計 {}円）あります。税率別の売上に入らないので、会計ソフトへの書き出しは止まります。例: {}",
        split.unsnapped.size(), journal_yen(amount, true), _examples(split.unsnapped)));
  }
  // Only small-amount guesses are picked out; rows settled by "line", "sku" or "old" stay in
  // `ambiguous` without a message.
  std::vector<TaxRow> guessed;
  for (const auto& r : split.ambiguous)
    if (r.how == "guess") guessed.push_back(r);
  if (!guessed.empty())
    out.push_back(fmt::format(
        "金額が小さく、税率の候補が2つ以上ある売上が {}件あります（入れた率は例のとおり。違っていれば、その月の会計ソフト入力を手で直してください）。例: {}",
        guessed.size(), _examples(guessed)));
  return out;
}

std::string journal_mode(SQLite::Database& con) {
  // A failing read, such as a missing table, falls through to the default, so the journal can
  // still be shown.
  try {
    SQLite::Statement st(con, "SELECT value FROM app_setting WHERE key = ?");
    st.bind(1, std::string(JOURNAL_MODE_KEY));
    if (st.executeStep() && !st.getColumn(0).isNull()) {
      const std::string v = st.getColumn(0).getString();
      if (std::find(JOURNAL_MODES.begin(), JOURNAL_MODES.end(), v) != JOURNAL_MODES.end()) return v;
    }
  } catch (const std::exception&) {
  }
  return std::string(JOURNAL_MODES[0]);
}

// The result is a view into the table, so it stays valid only as long as the table's text does.
std::string_view label_of(std::string_view key, const Labels* table, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (table[i].first == key) return table[i].second;
  return {};
}

std::vector<std::string_view> shown_keys(const Controls& controls) {
  std::vector<std::string_view> out;
  for (auto k : BLOCK_KEYS) {
    const bool optional = std::find(OPTIONAL_KEYS.begin(), OPTIONAL_KEYS.end(), k) != OPTIONAL_KEYS.end();
    if (optional && std::fabs(control(controls, k)) <= EPS) continue;
    out.push_back(k);
  }
  return out;
}

JournalInput journal_input(const MonthLedger& ledger, const TaxSplit& split, const std::vector<Payout>& payouts) {
  JournalInput in;
  auto& c = in.controls;
  c["sales_ex"] = ledger_row(ledger, "r02");
  c["sales_tax"] = ledger_row(ledger, "r03");
  c["sales"] = ledger_row(ledger, "r04");
  c["tax0"] = split.bucket(0.0);
  c["tax1"] = split.bucket(0.01);
  c["tax8"] = split.bucket(0.08);
  c["tax10"] = split.bucket(0.1);
  // The promotion figure is the difference of two ledger rows, so if just one of them is absent
  // the other enters alone, with its sign.
  c["promo"] = ledger_row(ledger, "r19") - ledger_row(ledger, "r18");
  c["shipping"] = ledger_row(ledger, "r32");
  c["misc"] = ledger_row(ledger, "r34");
  c["receivable"] = ledger_row(ledger, "r36");
  c["payout_total"] = ledger_row(ledger, "r37");
  for (const auto& p : payouts) in.payouts.emplace_back(p.amount);
  // The real count is kept before padding, because the list is then filled to three empty entries
  // and its size no longer tells how many payouts exist. journal_screen relies on this count to
  // skip the padding.
  in.n_payouts = payouts.size();
  while (in.payouts.size() < 3) in.payouts.emplace_back(std::nullopt);
  in.tax5 = split.bucket(0.05);
  in.unsnapped = split.unsnapped;
  // The 5% bucket has no key in BLOCK_KEYS, so its amount is never apportioned and also shows up
  // in the identity gap.
  if (in.tax5 != 0)
    in.warnings.push_back(fmt::format("税率5%の売上 {}円 は会計ソフト入力に行がありません", journal_yen(in.tax5)));
  return apportion_and_reconcile(std::move(in));
}

JournalInput apportion_and_reconcile(JournalInput in) {
  // Adds tax1 only when the caller's controls lack it; an existing value is kept.
  in.controls.try_emplace("tax1", 0.0);
  const double total = control(in.controls, "payout_total");
  const std::size_t nb = in.payouts.size();
  in.ratios.assign(nb, 0.0);
  // With a zero payout total the ratios stay 0 and each block starts at 0. The item step below
  // then puts each whole control into block 1.
  if (total != 0)
    for (std::size_t i = 0; i < nb; ++i) in.ratios[i] = in.payouts[i].value_or(0) / total;
  in.blocks.assign(nb, Block{});
  for (std::size_t i = 0; i < nb; ++i)
    for (auto k : BLOCK_KEYS)
      in.blocks[i][std::string(k)] = core::round_half_up(control(in.controls, k) * in.ratios[i], 0);
  in.log.clear();
  auto key_sum = [&](std::string_view k) {
    double s = 0;
    for (const auto& b : in.blocks) s += control(b, k);
    return s;
  };
  if (nb > 0) {
    // First pass: each key must sum to its control across blocks. A control of 100 over three
    // equal payouts rounds to 33, 33 and 33, so block 1 takes the missing 1 and becomes 34.
    for (auto k : CHECK_ORDER) {
      const double diff = control(in.controls, k) - key_sum(k);
      if (std::fabs(diff) > 0.01) {
        in.blocks[0][std::string(k)] += diff;
        in.log.push_back({"項目金額一致", 1, std::string(k), diff});
      }
    }
    const auto shown = shown_keys(in.controls);
    // Second pass: each block must sum to its payout. It has to follow the item pass and run in
    // block order, since an offset changes the next block before its own difference is measured.
    // When the controls and the payouts have the same total and every move is offset, the last
    // block has nothing left to correct.
    for (std::size_t i = 0; i < nb; ++i) {
      const std::size_t next = (i + 1) % nb;
      const double diff = in.payouts[i].value_or(0) - block_total(in.blocks[i]);
      if (std::fabs(diff) < EPS || shown.empty()) continue;
      // The largest signed value wins, not the largest absolute one, and on a tie the earlier key
      // stays. With tax8 500, tax10 500 and promo -900, tax8 takes the difference.
      std::string_view kmax = shown.front();
      for (auto k : shown)
        if (control(in.blocks[i], k) > control(in.blocks[i], kmax)) kmax = k;
      // Must be measured before the move, which itself puts the key off by `diff`. If the key
      // matched its control, the next block gives the same amount back: +2 here and -2 there leave
      // the key's sum unchanged.
      const bool balanced = std::fabs(key_sum(kmax) - control(in.controls, kmax)) < EPS;
      const std::string key(kmax);
      in.blocks[i][key] += diff;
      in.log.push_back({"誤差調整", static_cast<int>(i) + 1, key, diff});
      if (balanced) {
        in.blocks[next][key] -= diff;
        in.log.push_back({"誤差調整（相殺）", static_cast<int>(next) + 1, key, -diff});
      }
    }
  }
  in.block_sums.clear();
  for (const auto& b : in.blocks) in.block_sums.push_back(block_total(b));
  double controls = 0;
  for (auto k : BLOCK_KEYS) controls += control(in.controls, k);
  // Negative when the payouts exceed the controls. If 5% sales of 1,050 are the only amount left
  // out, the gap is -1,050 and the warning appears; a gap of 0.5 yen or less is ignored.
  in.identity_gap = controls - total;
  if (std::fabs(in.identity_gap) > 0.5)
    in.warnings.push_back(fmt::format(
        "入金額と各項目の合計が {}円 合いません（5%の売上・率の外れ・留保中の取引が原因のことがあります）",
        journal_yen(in.identity_gap, true)));
  return in;
}

std::vector<SheetRow> journal_rows(const JournalInput& in) {
  std::vector<SheetRow> out;
  auto label = [](std::string_view k) {
    return std::string(label_of(k, CONTROL_LABELS.data(), CONTROL_LABELS.size()));
  };
  const std::string_view top[] = {"sales_ex", "sales_tax", "sales", "tax0",     "tax8",
                                  "tax10",    "promo",     "shipping", "misc", "receivable"};
  // The row numbers are fixed sheet positions: ten controls fill rows 2 to 11, and 12 and 13 are
  // skipped before the payout total at 14.
  int row = 2;
  for (auto k : top) out.push_back({row++, label(k), control(in.controls, k)});
  out.push_back({14, label("payout_total"), control(in.controls, "payout_total")});
  const char* amounts[] = {"入金１(額)", "入金２(額)", "入金３(額)"};
  const char* ratios[] = {"入金１(構成比)", "入金２(構成比)", "入金３(構成比)"};
  for (std::size_t i = 0; i < 3; ++i)
    out.push_back({15 + static_cast<int>(i), amounts[i], i < in.payouts.size() ? in.payouts[i] : std::nullopt});
  for (std::size_t i = 0; i < 3; ++i)
    out.push_back({18 + static_cast<int>(i), ratios[i],
                   i < in.ratios.size() ? std::optional<double>(in.ratios[i]) : std::nullopt});
  // Seven rows per block follow on, so three blocks take rows 21 to 41. With four payouts the
  // blocks reach row 48 and the fourth amount lands on row 49.
  row = 21;
  for (const auto& b : in.blocks)
    for (const auto& [lab, key] : BLOCK_LABELS) out.push_back({row++, std::string(lab), control(b, key)});
  for (std::size_t i = 3; i < in.payouts.size(); ++i)
    out.push_back({row++, fmt::format("入金{}(額)", i + 1), in.payouts[i]});
  return out;
}

JournalScreen journal_screen(const JournalInput& in, const std::vector<Payout>& payouts) {
  JournalScreen s;
  // The visible keys come from the month's controls and are reused for each payout, so all the
  // tables have the same rows.
  const auto shown = shown_keys(in.controls);
  auto rows_of = [&](const Controls& values) {
    std::vector<ScreenRow> rows;
    for (auto k : shown)
      rows.push_back({std::string(k), std::string(label_of(k, SCREEN_LABELS.data(), SCREEN_LABELS.size())),
                      control(values, k)});
    return rows;
  };
  s.monthly = rows_of(in.controls);
  for (auto k : BLOCK_KEYS) s.monthly_sum += control(in.controls, k);
  s.payout_total = control(in.controls, "payout_total");
  for (std::size_t i = 0; i < in.n_payouts && i < in.blocks.size(); ++i) {
    ScreenPayout p;
    p.n = static_cast<int>(i) + 1;
    // Dates and ids are matched by position, so `payouts` must be the list journal_input was
    // given, in the same order. If it is shorter, the date and id stay empty.
    if (i < payouts.size()) {
      p.date = payouts[i].date;
      p.settlement_id = payouts[i].settlement_id;
    }
    p.amount = in.payouts[i].value_or(0);
    p.rows = rows_of(in.blocks[i]);
    p.sum = i < in.block_sums.size() ? in.block_sums[i] : block_total(in.blocks[i]);
    s.payouts.push_back(std::move(p));
  }
  for (std::string_view k : {"sales_ex", "sales_tax", "sales"})
    s.reference.push_back({std::string(k), std::string(label_of(k, CONTROL_LABELS.data(), CONTROL_LABELS.size())),
                           control(in.controls, k)});
  return s;
}

nlohmann::ordered_json to_json(const JournalScreen& s) {
  using oj = nlohmann::ordered_json;
  // The ordered JSON type keeps keys in the order written here, which a plain nlohmann json object
  // would sort by name.
  auto rows = [](const std::vector<ScreenRow>& rs) {
    oj out = oj::array();
    for (const auto& r : rs) out.push_back({{"key", r.key}, {"label", r.label}, {"value", r.value}});
    return out;
  };
  oj j;
  j["monthly"] = {{"rows", rows(s.monthly)}, {"sum", s.monthly_sum}, {"payout_total", s.payout_total}};
  j["payouts"] = oj::array();
  for (const auto& p : s.payouts)
    j["payouts"].push_back({{"n", p.n},
                            {"date", p.date},
                            {"settlement_id", p.settlement_id},
                            {"amount", p.amount},
                            {"rows", rows(p.rows)},
                            {"sum", p.sum}});
  j["reference"] = oj::array();
  for (const auto& r : s.reference) j["reference"].push_back({{"label", r.label}, {"value", r.value}});
  return j;
}

}  // namespace accounting
