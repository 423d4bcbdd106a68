/*
 * Checks accounting figures against a second source and reports each gap as a line of text, with
 * exit code 0 for agreement, 1 for unexplained differences and 2 for input it cannot start from.
 * run picks one of two modes. Spreadsheet mode loads a JSON export into an Oracle, parses a folder
 * of CSV files into transactions per month, then sets the computed ledger, SKU table and journal
 * rows against the Oracle. Database mode opens a file read-only, sums orders and refunds per key
 * for the csv source and one other source, and also prints where the monthly ledgers built from
 * both disagree.
 */
#include "app/accounting/verify.hpp"

#include <CLI/CLI.hpp>
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <tuple>

#include "app/core/json_text.hpp"
#include "app/accounting/journal.hpp"
#include "app/accounting/sku_month.hpp"
#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/ingest/acct_rollup.hpp"
#include "app/ingest/txn_csv.hpp"

namespace accounting::verify {

// Holds no entries, so when this table is passed a difference can only get its reason from the
// cost timing rule in ledger_diffs.
const Expected EXPECTED{};

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// These caps limit the printed lines only. Headings, summaries and the final result use the full
// lists.
constexpr std::size_t MAX_SKU_DIFFS = 60;
constexpr std::size_t MAX_DB_LINES = 10;
constexpr std::size_t LABEL_CHARS = 22;

// Input the run cannot start from: one line and exit code 2.
struct Unusable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Binary mode hands the parsers the exact bytes, with no newline translation on any platform.
std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw Unusable(fmt::format("読めません: {}", core::path_text(p)));
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A cell of the export: a number, a number written as text (commas allowed), else empty.
std::optional<double> cell(const json& v) {
  // Separators are stripped before conversion, so "1,234" gives 1234 while "12abc" and "" give
  // empty. Empty is kept apart from 0 because the SKU comparison treats them as different.
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string s;
  for (char c : v.get<std::string>())
    if (c != ',' && c != ' ') s += c;
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so the end pointer shows whether the whole
  // text was a number. The finite check drops "nan", "inf" and overflowing text such as "1e999",
  // which strtod accepts.
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Two fixed decimals keep the trailing zero that a numeric cell loses: 26.1 becomes "26.10", which
// can then match a text label.
std::string head_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return fmt::format("{:.2f}", v.get<double>());  // 26.07 read as a number
  return {};
}

// The argument is the sheet row number, not an index into LEDGER_ROWS. The rows with their own
// limits here are the same ones that ledger_diffs may explain by cost timing.
double tolerance(int row) {
  if (row == 5 || row == 6 || row == 35) return TOL_COST;
  if (row == 7) return TOL_RATE;
  return TOL_INT;
}

// The sign is chosen after rounding, so 0.4 prints as "0" and not as "+0".
std::string yen_signed(double v) {
  const long long n = static_cast<long long>(core::round_half_up(v, 0));
  return (n > 0 ? "+" : "") + core::with_commas(n);
}

// Keeps an empty value visibly different from 0.00 in the report.
std::string opt_money(const std::optional<double>& v) { return v ? money2(*v) : std::string("（空）"); }

// The text cut to `n` code points.
std::string cut(std::string_view s, std::size_t n) {
  // The lead byte of each UTF-8 character gives its length, so the cut never splits a valid
  // character: 22 kanji of three bytes each keep 66 bytes.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // A sequence broken off at the end of the text can push i past the size, hence the clamp.
  return std::string(s.substr(0, std::min(i, s.size())));
}

// Falls back from label to key to block, so a row without a label still gets a name in the report.
std::string row_label(const LedgerRow& r) {
  if (!r.label.empty()) return std::string(r.label);
  if (!r.key.empty()) return std::string(r.key);
  return std::string(r.block);
}

// Turns a parsed CSV row into the type the ledger functions take. Optional texts that are absent
// become empty strings, and the id comes from the caller's counter.
Txn from_acct(const ingest::AcctRow& a, std::int64_t id) {
  Txn t;
  t.txn_id = id;
  t.source = a.source;
  t.ym = a.ym;
  t.biz_date = a.biz_date;
  t.posted_at = a.posted_at.value_or("");
  t.settlement_id = a.settlement_id.value_or("");
  t.pay_sid = a.pay_sid.value_or("");
  t.txn_type = a.txn_type;
  t.order_id = a.order_id.value_or("");
  t.sku = a.sku.value_or("");
  t.description = a.description.value_or("");
  t.status = a.status.value_or("");
  t.quantity = a.quantity;
  t.money = a.money;
  t.m_total = a.m_total;
  t.m_ship_off_promo = a.m_ship_off_promo;
  t.m_ship_off_fee = a.m_ship_off_fee;
  t.ship_split = a.ship_split;
  return t;
}

// month -> rows of the folder's CSV files read in name order (a later file of a month wins).
std::map<std::string, Txns> read_csv_dir(const fs::path& dir) {
  // The error_code overloads keep file system errors from throwing, so that they can be reported
  // as Unusable with the folder's path.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Unusable(fmt::format("フォルダが見つかりません: {}", core::path_text(dir)));
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".csv" && it->is_regular_file(ec)) files.push_back(it->path());
  }
  // The loop above also ends when reading the folder fails, so this must be tested before the list
  // is used; otherwise a partial list would pass for the whole folder.
  if (ec) throw Unusable(fmt::format("フォルダを読めません: {}", core::path_text(dir)));
  // Directory iteration has no guaranteed order. Sorting makes it predictable which file wins when
  // two hold the same month.
  std::sort(files.begin(), files.end());
  std::map<std::string, Txns> months;
  for (const auto& f : files) {
    ingest::txn_csv::Parsed parsed;
    try {
      parsed = ingest::txn_csv::parse_transaction_csv(read_bytes(f));
    } catch (const core::UserError& e) {
      // Adds the file name, since the parser is given only bytes and cannot say which file was
      // bad.
      throw Unusable(fmt::format("{}: {}", core::path_text(f.filename()), e.what()));
    }
    Txns rows;
    std::int64_t id = 0;
    for (const auto& r : parsed.rows) rows.push_back(from_acct(ingest::txn_csv::to_acct_row(r), ++id));
    // Ids were numbered in file order before this sort, so they need not ascend afterwards. Being
    // stable, the sort keeps file order for rows with the same date and posting time.
    std::stable_sort(rows.begin(), rows.end(), [](const Txn& a, const Txn& b) {
      return std::tie(a.biz_date, a.posted_at) < std::tie(b.biz_date, b.posted_at);
    });
    // Replaces the month as a whole; rows of two files for one month are not merged.
    months[parsed.ym] = std::move(rows);
  }
  return months;
}

// An id that is absent from the ledger counts as 0.
double value_in(const LedgerValues& v, std::string_view id) {
  auto it = v.find(id);
  return it == v.end() ? 0.0 : it->second;
}

// Two empty values agree, but an empty value differs from any number, even 0. A gap exactly equal
// to the tolerance still agrees.
bool differs(const std::optional<double>& a, const std::optional<double>& b, double tol) {
  if (!a && !b) return false;
  if (!a || !b) return true;
  return std::fabs(*a - *b) > tol;
}

// One disagreement about a SKU: xl is the spreadsheet's value and sys the app's. For a SKU known
// to one side only, the other side stays empty and the quantity is shown.
struct SkuDiff {
  std::string sku, field;
  std::optional<double> xl, sys;
};

// Goes through the spreadsheet's SKUs first and compares each with the computed table, then adds
// the computed SKUs that the spreadsheet never named.
std::vector<SkuDiff> sku_diffs(const Txns& rows, const Oracle& oracle) {
  const CostSource costs(oracle.cogs);
  const auto table = sku_month(rows, costs);
  std::map<std::string, const SkuRow*> sys;
  // The map points into table, which must stay alive and unchanged while sys is in use.
  for (const auto& r : table) sys[r.sku] = &r;
  std::vector<SkuDiff> out;
  std::set<std::string> seen;
  for (const auto& x : oracle.sku_month) {
    seen.insert(x.sku);
    auto it = sys.find(x.sku);
    if (it == sys.end()) {
      // A spreadsheet row with neither quantity nor sales is no difference when the app lacks the
      // SKU. An empty cell counts as 0 here.
      if (x.qty.value_or(0) == 0 && x.sales_ex.value_or(0) == 0) continue;
      out.push_back({x.sku, "アプリに無いSKU", x.qty, std::nullopt});
      continue;
    }
    const SkuRow& r = *it->second;
    // These are derived here from cost and sales. Sales of 1000 with a total cost of 400 give a
    // gross of 600 and, before rate_or_none, a margin of 0.6 and a cost rate of 0.4. Without a
    // cost all three stay empty; with sales of 0 only the two rates do, which avoids dividing by
    // zero.
    std::optional<double> gross, margin, cost_rate;
    if (r.cost_total) {
      gross = r.sales_ex - *r.cost_total;
      if (r.sales_ex != 0) {
        margin = rate_or_none(1 - *r.cost_total / r.sales_ex, 2);
        cost_rate = rate_or_none(*r.cost_total / r.sales_ex, 2);
      }
    }
    const std::tuple<const char*, std::optional<double>, std::optional<double>, double> fields[] = {
        {"数量", x.qty, static_cast<double>(r.qty), TOL_INT},
        {"原価", x.cost, r.cost, TOL_INT},
        {"原価計", x.cost_total, r.cost_total, TOL_INT},
        {"売上（税抜き）", x.sales_ex, r.sales_ex, TOL_INT},
        {"粗利", x.gross, gross, TOL_INT},
        {"粗利率", x.margin, margin, TOL_RATE},
        {"原価率", x.cost_rate, cost_rate, TOL_RATE},
    };
    for (const auto& [name, a, b, tol] : fields)
      if (differs(a, b, tol)) out.push_back({x.sku, name, a, b});
  }
  for (const auto& r : table)
    if (!seen.count(r.sku)) out.push_back({r.sku, "Excelに無いSKU", std::nullopt, static_cast<double>(r.qty)});
  return out;
}

// Bundles the chain of results for one month, because the journal checks need what the ledger and
// tax split steps produced.
struct MonthRun {
  MonthLedger ledger;
  TaxSplit split;
  JournalInput journal;
};

// The order matters: journal_input takes the finished ledger, its payouts and the tax split.
MonthRun month_run(const Txns& rows, const CostSource& costs, const ManualValues& manual) {
  MonthRun m;
  m.ledger = month_ledger(rows, &costs, nullptr, &manual);
  m.split = tax_split(rows);
  m.journal = journal_input(m.ledger, m.split, m.ledger.payouts);
  return m;
}

// Returns 0 only if every ledger difference has a reason and the SKU, journal and payout checks
// found nothing. Input errors leave as exceptions, which run turns into code 2.
int spreadsheet_mode(const fs::path& oracle_file, const fs::path& dir, std::ostream& out, const Expected& expected) {
  const Oracle oracle = read_oracle(oracle_file);
  const auto months = read_csv_dir(dir);
  std::string names;
  for (const auto& [ym, rows] : months) names += (names.empty() ? "" : ", ") + ym;
  // Has to come before the code below that dereferences the last month, which would be undefined
  // on an empty map.
  if (months.empty()) throw Unusable(fmt::format("月次トランザクションCSV（.csv）がありません: {}", core::path_text(dir)));
  out << fmt::format("CSVの月: {}件（{}）", months.size(), names) << std::endl;
  const CostSource costs(oracle.cogs);

  std::vector<Diff> diffs;
  std::map<std::string, ManualValues> manual_of;
  for (const auto& [ym, rows] : months) {
    const std::string label = month_label(ym);
    auto col = std::find(oracle.heads.begin(), oracle.heads.end(), label);
    if (col == oracle.heads.end()) {
      out << fmt::format("{}: Excelに {} の列が無いので飛ばします", ym, label) << std::endl;
      continue;
    }
    // One index serves all ledger rows, because read_oracle fills the headings and the row values
    // in the same column order.
    const std::size_t c = static_cast<std::size_t>(col - oracle.heads.begin());
    ManualValues manual;
    if (auto r18 = oracle.ledger.find(18); r18 != oracle.ledger.end() && c < r18->second.size()) {
      const auto v = r18->second[c];
      // The sheet's row 18 is passed to the ledger as a manual value with its sign flipped: -5000
      // in the sheet becomes card_ads 5000. Empty or 0 leaves the entry unset.
      if (v && *v != 0) manual["card_ads"] = -*v;
    }
    manual_of[ym] = manual;
    const MonthLedger led = month_ledger(rows, &costs, nullptr, &manual);
    auto found = ledger_diffs(ym, led, oracle, c, expected);
    diffs.insert(diffs.end(), found.begin(), found.end());
    // Printed for information; these amounts do not affect the exit code.
    for (const auto& [key, amount] : led.unmapped)
      out << fmt::format("{}: 調整金に入れた項目 {} {}", ym, key, money2(amount)) << std::endl;
  }
  std::size_t unexpected = 0;
  // Adds 1 for each difference without a reason, which are also the lines marked with a star
  // below.
  for (const auto& d : diffs) unexpected += !d.reason;
  out << fmt::format("=== 経費内訳: 差 {}件（既知 {}件・未知 {}件） ===", diffs.size(), diffs.size() - unexpected, unexpected)
      << std::endl;
  for (const auto& d : diffs) {
    out << fmt::format("{}{} 行{}: Excel {} / アプリ {} / 差 {}", d.reason ? "  " : "★", d.ym, d.row, money2(d.xl),
                       money2(d.sys), money2(d.sys - d.xl));
    if (d.reason) out << "（" << *d.reason << "）";
    out << std::endl;
  }

  // The map is ordered by its month text, so this is the greatest key. The export's SKU and
  // journal lists carry no month, and they are compared with this one only.
  const auto& [last_ym, last_rows] = *months.rbegin();
  const auto skus = sku_diffs(last_rows, oracle);
  out << fmt::format("=== 商品月間売上 {}: 差 {}件（{}） ===", last_ym, skus.size(), SKU_EXPECTED) << std::endl;
  for (std::size_t i = 0; i < skus.size() && i < MAX_SKU_DIFFS; ++i)
    out << fmt::format("★{} {}: Excel {} / アプリ {}", skus[i].sku, skus[i].field, opt_money(skus[i].xl),
                       opt_money(skus[i].sys))
        << std::endl;

  // The last month may have been skipped above for want of a spreadsheet column; it then runs
  // without manual values.
  const ManualValues last_manual = manual_of.count(last_ym) ? manual_of[last_ym] : ManualValues{};
  const MonthRun last = month_run(last_rows, costs, last_manual);
  std::size_t journal_diffs = 0;
  // Lines are collected first because the heading printed above them states their count.
  std::ostringstream jlines;
  for (const auto& r : journal_rows(last.journal)) {
    auto x = oracle.journal.find(r.row);
    if (x == oracle.journal.end()) {
      // A row the export does not list matters only if the app has a nonzero value for it.
      if (!r.value || *r.value == 0) continue;
    }
    const std::optional<double> xl = x == oracle.journal.end() ? std::nullopt : x->second;
    const double tol = r.row >= 18 && r.row <= 20 ? TOL_RATE : TOL_INT;
    // Unlike the SKU comparison, an empty value equals 0 here.
    if (std::fabs(xl.value_or(0) - r.value.value_or(0)) <= tol) continue;
    ++journal_diffs;
    jlines << fmt::format("★行{} {}: Excel {} / アプリ {}", r.row, r.label, opt_money(xl), opt_money(r.value)) << "\n";
  }
  out << fmt::format("=== 会計ソフト入力 {}: 差 {}件 ===", last_ym, journal_diffs) << std::endl << jlines.str();

  std::vector<std::string> failed;
  out << "=== 入金ごとの配分 ===" << std::endl;
  // Covers every CSV month, including those without a spreadsheet column, since these checks
  // compare the app's journal only with itself.
  for (const auto& [ym, rows] : months) {
    const MonthRun m = month_run(rows, costs, manual_of.count(ym) ? manual_of[ym] : ManualValues{});
    const auto& j = m.journal;
    std::string line = fmt::format("{}: 入金 {}件・調整 {}件・差 {}{}", ym, j.n_payouts, j.log.size(),
                                   money2(j.identity_gap), std::fabs(j.identity_gap) >= 0.5 ? " ★" : "");
    if (j.tax5 != 0) line += fmt::format("・税率5% {}", money2(j.tax5));
    if (!j.unsnapped.empty()) line += fmt::format("・税率不明 {}件", j.unsnapped.size());
    out << line << std::endl;
    for (const auto& a : j.log)
      out << fmt::format("  {} 入金{} {} {}", a.step, a.block, a.key, yen_signed(a.delta)) << std::endl;
    for (std::size_t i = 0; i < j.blocks.size(); ++i) {
      const double pay = j.payouts[i].value_or(0);
      // Within each payout block the items must add up to the payout to within 0.5; an empty
      // payout counts as 0. The block_sums and payouts lists are read by block index, so they must
      // be at least as long as blocks.
      if (std::fabs(j.block_sums[i] - pay) > 0.5)
        failed.push_back(fmt::format("{} 入金{}: 項目の合計 {} が入金 {} と合いません", ym, i + 1,
                                     money2(j.block_sums[i]), money2(pay)));
    }
    // The cross-check in the other direction: one item summed over all blocks must match its
    // monthly control. Blocks of 300 and 200 pass against 500.4 and fail against 501. A key
    // missing from a block or from the controls counts as 0.
    for (auto k : BLOCK_KEYS) {
      double sum = 0;
      for (const auto& b : j.blocks)
        if (auto it = b.find(k); it != b.end()) sum += it->second;
      const double control = j.controls.count(std::string(k)) ? j.controls.at(std::string(k)) : 0.0;
      if (std::fabs(sum - control) > 0.5)
        failed.push_back(fmt::format("{} {}: 入金ごとの合計 {} が月の額 {} と合いません", ym, k, money2(sum),
                                     money2(control)));
    }
  }
  for (const auto& f : failed) out << "★" << f << std::endl;
  const bool ok = unexpected == 0 && skus.empty() && journal_diffs == 0 && failed.empty();
  out << (ok ? "結果: 既知の差のみです" : "結果: 未知の差があります") << std::endl;
  return ok ? 0 : 1;
}

// --- database mode ----------------------------------------------------------------------------

constexpr std::size_t AGG_COLS = 13;  // the money columns other than the total (m_other too is left out)

using AggKey = std::tuple<std::string, std::string, std::string>;  // type, order, SKU
using Agg = std::map<AggKey, std::array<double, AGG_COLS + 1>>;    // + quantity

// Sums orders and refunds of one source per type, order and SKU. A null months pointer means no
// month filter.
Agg aggregate(SQLite::Database& con, std::string_view source, const std::vector<std::string>* months) {
  std::string sums;
  // TOTAL yields 0.0 where SUM would yield NULL, so a group without amounts still compares as a
  // number.
  for (std::size_t i = 0; i < AGG_COLS; ++i) sums += fmt::format(", TOTAL({})", ingest::MONEY[i]);
  std::string where = "source = ? AND txn_type IN ('注文', '返金')";
  if (months) {
    std::string marks;
    for (std::size_t i = 0; i < months->size(); ++i) marks += i ? ",?" : "?";
    where += fmt::format(" AND ym IN ({})", marks);
  }
  // COALESCE puts rows with a NULL order or SKU into the same group as rows with an empty one, and
  // the GROUP BY numbers refer to those coalesced columns.
  SQLite::Statement st(con, fmt::format("SELECT txn_type, COALESCE(order_id, ''), COALESCE(sku, ''){}, "
                                        "TOTAL(quantity) FROM acct_txn WHERE {} GROUP BY 1, 2, 3",
                                        sums, where));
  // Binding follows the order of the question marks: the source first, then one per month.
  int i = 1;
  st.bind(i++, std::string(source));
  if (months)
    for (const auto& m : *months) st.bind(i++, m);
  Agg out;
  while (st.executeStep()) {
    auto& v = out[{st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getString()}];
    // Columns 0 to 2 are the key, so the sums start at 3; the last slot, index AGG_COLS, takes the
    // quantity.
    for (std::size_t c = 0; c <= AGG_COLS; ++c) v[c] = st.getColumn(static_cast<int>(3 + c)).getDouble();
  }
  return out;
}

std::string key_text(const AggKey& k) {
  return fmt::format("{} {} {}", std::get<0>(k), std::get<1>(k).empty() ? "（注文番号なし）" : std::get<1>(k),
                     std::get<2>(k).empty() ? "（SKUなし）" : std::get<2>(k));
}

// The result depends only on the comparison per key. The ledger comparison per month is printed to
// show where amounts land and does not change the exit code.
int database_mode(const fs::path& file, const std::string& source, const std::vector<std::string>& months,
                  std::ostream& out) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    throw Unusable(fmt::format("データベースが見つかりません: {}", core::path_text(file)));
  // The optional lets the connection be opened inside the try block and still live on after it.
  std::optional<SQLite::Database> opened;
  try {
    opened.emplace(core::read_only_uri(file), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    // SQLite reads the file lazily, so opening can succeed on something that is no database. This
    // query brings out that error, or a missing table, while it can still be reported as Unusable.
    SQLite::Statement probe(*opened, "SELECT COUNT(*) FROM acct_txn");
    probe.executeStep();
  } catch (const SQLite::Exception& e) {
    throw Unusable(fmt::format("データベースを読めません（{}）: {}", e.what(), core::path_text(file)));
  }
  SQLite::Database& con = *opened;

  const Agg csv = aggregate(con, "csv", &months);
  // The other source is read without a month filter, so a key it dates to another month than the
  // CSV does is still found.
  const Agg other = aggregate(con, source, nullptr);
  // The order must match the first AGG_COLS entries of ingest::MONEY, with the quantity last,
  // because names and sums are paired by index alone.
  static constexpr const char* COL_NAMES[AGG_COLS + 1] = {
      "m_principal", "m_principal_tax", "m_shipping", "m_shipping_tax", "m_giftwrap", "m_giftwrap_tax", "m_points",
      "m_promo", "m_promo_tax", "m_withheld_tax", "m_fee", "m_fba_fee", "m_other_fee", "quantity"};
  std::vector<AggKey> missing;
  std::vector<std::string> differing;
  // Starts from the CSV keys, so the lists name keys the other source lacks and not the reverse.
  for (const auto& [key, a] : csv) {
    auto it = other.find(key);
    if (it == other.end()) {
      missing.push_back(key);
      continue;
    }
    for (std::size_t c = 0; c <= AGG_COLS; ++c)
      if (std::fabs(a[c] - it->second[c]) > TOL_INT)
        differing.push_back(fmt::format("{} {}: csv {} / {} {}", key_text(key), COL_NAMES[c], money2(a[c]), source,
                                        money2(it->second[c])));
  }
  for (std::size_t i = 0; i < differing.size() && i < MAX_DB_LINES; ++i) out << "★" << differing[i] << std::endl;
  std::string summary = fmt::format("CSVのキー {}件・{} に無いキー {}件・値の違う組 {}件", csv.size(), source,
                                    missing.size(), differing.size());
  if (source == "api") summary += fmt::format("（決済レポートの日付: {}）", ingest::date_rule(con));
  out << summary << std::endl;
  for (std::size_t i = 0; i < missing.size() && i < MAX_DB_LINES; ++i)
    out << "★" << source << " に無い: " << key_text(missing[i]) << std::endl;

  for (const auto& ym : months) {
    const Txns a = load_month_rows(con, ym, "csv");
    const Txns b = load_month_rows(con, ym, source);
    const CostBook book = cogs_lookup(con, ym);
    // Both ledgers use the same cost book, so a gap between them comes from the transactions and
    // not from differing unit costs.
    const CostSource costs(book);
    const auto la = month_ledger(a, &costs), lb = month_ledger(b, &costs);
    out << fmt::format("{}: csv {}行 / {} {}行", ym, a.size(), source, b.size()) << std::endl;
    bool same = true;
    for (const auto& r : LEDGER_ROWS) {
      const double x = value_in(la.rows, r.id), y = value_in(lb.rows, r.id);
      if (std::fabs(x - y) < TOL_INT) continue;
      same = false;
      out << fmt::format("  行{} {}: csv {} / {} {} / 差 {}", r.row, cut(row_label(r), LABEL_CHARS), money2(x), source,
                         money2(y), money2(y - x))
          << std::endl;
    }
    if (same) out << "  経費内訳はすべての行で一致しました" << std::endl;
  }
  const bool ok = missing.empty() && differing.empty();
  out << (ok ? "結果: 取引は一致しました" : "結果: 一致しない取引があります") << std::endl;
  return ok ? 0 : 1;
}

// Trims spaces around each part and drops blank ones: "2026-06, ,2026-07" gives two months. Each
// part goes through check_ym before it is kept.
std::vector<std::string> split_months(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string m;
  while (std::getline(ss, m, ',')) {
    const auto a = m.find_first_not_of(' '), b = m.find_last_not_of(' ');
    if (a == std::string::npos) continue;
    out.push_back(check_ym(std::string_view(m).substr(a, b - a + 1)));
  }
  return out;
}

}  // namespace

// The sign is written separately because the whole part of -0.5 is 0 and would lose it: the result
// is "-0.50". An amount that rounds to zero gets no minus sign.
std::string money2(double v) {
  const double r = core::round_half_up(v, 2);
  // Rounding to whole cents removes binary error: 0.29 * 100 is slightly below 29, and plain
  // truncation would print 28 cents.
  const long long cents = std::llround(std::fabs(r) * 100);
  const std::string whole = core::with_commas(cents / 100);
  return fmt::format("{}{}.{:02d}", r < 0 && cents != 0 ? "-" : "", whole, cents % 100);
}

// A missing file, broken JSON or a top level that is not an object throws UserError. Below that
// level reading is lenient: an absent list counts as empty and malformed entries are skipped.
Oracle read_oracle(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    throw core::UserError(fmt::format("Excelの書き出しが見つかりません: {}", core::path_text(file)));
  json j;
  try {
    j = json::parse(read_bytes(file));
  } catch (const std::exception&) {
    throw core::UserError(fmt::format("Excelの書き出しを JSON として読めません: {}", core::path_text(file)));
  }
  if (!j.is_object()) throw core::UserError(fmt::format("Excelの書き出しの形が違います: {}", core::path_text(file)));
  Oracle o;
  auto list = [&](const char* key) {
    // Yields a copy of the list, or an empty array if the key is absent or holds another type, so
    // the loops below need no checks of their own.
    auto it = j.find(key);
    return it != j.end() && it->is_array() ? *it : json::array();
  };
  for (const auto& e : list("ledger")) {
    const auto whole_row = e.is_object() && e.contains("row") ? core::json_whole(e["row"]) : std::nullopt;
    // 1048576 is the highest row number of an Excel sheet; the limit also keeps the cast to int in
    // range.
    if (!whole_row || *whole_row < 1 || *whole_row > 1048576) continue;
    const int row = static_cast<int>(*whole_row);
    const json months = e.contains("months") && e["months"].is_array() ? e["months"] : json::array();
    // Row 1 supplies the month headings that spreadsheet_mode searches for its column, so it does
    // not go into the ledger map.
    if (row == 1) {
      for (const auto& h : months) o.heads.push_back(head_text(h));
      continue;
    }
    auto& vals = o.ledger[row];
    // Empty cells are stored too; leaving them out would shift later values under the wrong month.
    for (const auto& v : months) vals.push_back(cell(v));
  }
  // The first entry of this list is the heading line and is not data.
  bool head = true;
  for (const auto& r : list("sku_month")) {
    if (head) {
      head = false;
      continue;
    }
    if (!r.is_array() || r.empty()) continue;
    // A row that ends early gives empty values for the columns it lacks.
    auto at = [&](std::size_t i) { return i < r.size() ? cell(r[i]) : std::nullopt; };
    OracleSku s;
    s.sku = r[0].is_string() ? r[0].get<std::string>() : head_text(r[0]);
    if (s.sku.empty()) continue;
    s.qty = at(2);
    s.cost = at(3);
    s.cost_total = at(4);
    s.sales_ex = at(5);
    s.gross = at(6);
    s.margin = at(7);
    s.cost_rate = at(8);
    o.sku_month.push_back(std::move(s));
  }
  for (const auto& e : list("journal")) {
    const auto row = e.is_object() && e.contains("row") ? core::json_whole(e["row"]) : std::nullopt;
    if (!row || *row < 1 || *row > 1048576) continue;
    // An entry without "C" is stored as empty, and if a row number occurs twice the later entry
    // wins.
    o.journal[static_cast<int>(*row)] = e.contains("C") ? cell(e["C"]) : std::nullopt;
  }
  for (const auto& e : list("cogs")) {
    if (!e.is_object() || !e.contains("sku") || !e["sku"].is_string() || !e.contains("cost")) continue;
    // An unreadable cost leaves the SKU out of the cost table instead of recording a cost of 0.
    if (auto c = cell(e["cost"])) o.cogs[e["sku"].get<std::string>()] = *c;
  }
  return o;
}

// Compares one month's ledger with column col of the export and returns the rows outside their
// tolerance, each with a reason if one is known.
std::vector<Diff> ledger_diffs(std::string_view ym, const MonthLedger& ledger, const Oracle& oracle, std::size_t col,
                               const Expected& expected) {
  std::vector<Diff> out;
  for (const auto& r : LEDGER_ROWS) {
    if (r.kind == RowKind::stock) continue;
    double xl = 0;
    // A row or column absent from the export counts as 0, as value_in does for the app's side.
    if (auto it = oracle.ledger.find(r.row); it != oracle.ledger.end() && col < it->second.size())
      xl = it->second[col].value_or(0);
    const double sys = value_in(ledger.rows, r.id);
    if (std::fabs(sys - xl) <= tolerance(r.row)) continue;
    Diff d{std::string(ym), r.row, xl, sys, std::nullopt};
    // The reason is looked up by month and row only, so an expected entry covers a difference of
    // any size there.
    if (auto e = expected.find({std::string(ym), r.row}); e != expected.end()) d.reason = e->second;
    out.push_back(std::move(d));
  }
  auto has = [&](int row) { return std::any_of(out.begin(), out.end(), [&](const Diff& d) { return d.row == row; }); };
  // Needs the complete list, so it runs after the loop. If row 5 differs while rows 2, 3 and 4
  // agree, rows 5, 6, 7 and 35 without a reason are put down to cost timing. If row 3 differs as
  // well, they stay unexplained and the run ends with code 1.
  if (has(5) && !has(2) && !has(3) && !has(4))
    for (auto& d : out)
      if (!d.reason && (d.row == 5 || d.row == 6 || d.row == 7 || d.row == 35)) d.reason = std::string(COST_TIMING);
  return out;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Expected& expected) {
  CLI::App app{"会計の照合: 月次トランザクションCSVとExcel版の書き出し、または1つのデータベースの2つの取引元を比べます",
               "verify_accounting"};
  app.set_help_flag("-h,--help", "使い方を表示して終わります");
  std::string oracle, csv_dir, db, source = "fin", months = std::string(DEFAULT_MONTHS);
  app.add_option("--oracle", oracle, "Excel版から書き出した値（JSON）");
  app.add_option("--csv-dir", csv_dir, "月次トランザクションCSV（.csv）を置いたフォルダ");
  app.add_option("--db", db, "2つ以上の取引元を持つデータベース（使っているプロファイル以外。読むだけ）");
  app.add_option("--source", source, "CSVと比べる取引元: fin か api（既定 fin）");
  app.add_option("--months", months, "データベースで比べる月（カンマ区切り、既定 2026-06,2026-07）");
  // The vector overload of CLI11's parse takes arguments from the back, so they must be passed in
  // reverse order.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  try {
    app.parse(rev);
  } catch (const CLI::CallForHelp& e) {
    // Asking for help arrives as an exception as well; exit prints the text and returns 0. It has
    // to be caught before ParseError, its base class.
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    err << "オプションを読めません: " << e.what() << "\n" << USAGE << std::endl;
    return 2;
  }
  try {
    // --db takes precedence: when it is given, --oracle and --csv-dir are ignored.
    if (!db.empty()) {
      if (source != "fin" && source != "api") {
        err << "--source は fin か api です" << std::endl;
        return 2;
      }
      return database_mode(core::u8path(db), source, split_months(months), out);
    }
    if (oracle.empty() || csv_dir.empty()) {
      err << USAGE << std::endl;
      return 2;
    }
    return spreadsheet_mode(core::u8path(oracle), core::u8path(csv_dir), out, expected);
  } catch (const Unusable& e) {
    err << e.what() << std::endl;
    return 2;
  } catch (const core::UserError& e) {
    err << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    // Anything unforeseen is reported with its kind in front and also ends with 2, so that 1 keeps
    // meaning that the comparison ran and found differences.
    err << core::kind_of(e) << ": " << e.what() << std::endl;
    return 2;
  }
}

}  // namespace accounting::verify
