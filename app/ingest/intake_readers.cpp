#include "app/ingest/intake_readers.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "app/core/build_info.hpp"
#include "app/core/csv.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/ingest/reports.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/stock_capture.hpp"
#include "app/ingest/ads.hpp"
#include "app/ingest/ads_brand.hpp"
#include "app/ingest/ads_product.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/intake.hpp"
#include "app/ingest/inventory.hpp"
#include "app/ingest/orders.hpp"
#include "app/ingest/recalc.hpp"
#include "app/ingest/settlement.hpp"
#include "app/core/cp932.hpp"

namespace ingest::intake_readers {

namespace {

using core::with_commas;

// A file's bytes read once: their hash, then the decoded text (the bytes are not kept).
struct Loaded {
  std::string sha256;
  std::string text;
};

Loaded load(const fs::path& path, bool hash) {
  std::string raw = intake::read_capped(path);
  Loaded out;
  if (hash) out.sha256 = sha256_hex(raw);
  out.text = core::decode_report(std::move(raw));
  return out;
}

template <class Names>
void need(const std::vector<std::string>& header, const Names& cols) {
  for (std::string_view c : cols)
    if (std::find(header.begin(), header.end(), c) == header.end())
      throw core::UserError(fmt::format("列 {} が見つかりません", c));
}

// An advertising file read record by record (the text is not copied): its header names, then
// every record that is not blank. A record with fewer cells than the header is skipped and counted:
// its missing cells would store zeros over the day's figures.
class CsvRows {
 public:
  explicit CsvRows(std::string_view text) : reader_(text.substr(0, 3) == "\xEF\xBB\xBF" ? text.substr(3) : text) {
    if (!reader_.next(rec_)) return;
    header = std::move(rec_.fields);
    for (std::size_t i = 0; i < header.size(); ++i) index_[header[i]] = i;  // a repeated name: the later column
  }
  bool next() {
    while (reader_.next(rec_)) {
      if (std::all_of(rec_.fields.begin(), rec_.fields.end(), [](const std::string& f) { return core::strip(f).empty(); }))
        continue;
      if (rec_.fields.size() >= header.size()) return true;
      ++short_rows;
    }
    return false;
  }
  const std::vector<std::string>& row() const { return rec_.fields; }
  std::optional<std::size_t> col(std::string_view name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::string> header;
  long long short_rows = 0;

 private:
  core::CsvReader reader_;
  core::CsvRecord rec_;
  std::map<std::string, std::size_t, std::less<>> index_;  // name -> column
};

// The cell of `row` in column `i` (empty beyond the record's end).
std::string_view cell(const std::vector<std::string>& row, std::size_t i) {
  return i < row.size() ? std::string_view(row[i]) : std::string_view();
}

struct Measures {
  long long impressions = 0, clicks = 0, purchases = 0;
  double cost = 0, sales = 0;
};

// Adds a row's measures into the ones held for its key.
void sum_into(Measures& agg, const Measures& v) {
  agg.impressions += v.impressions;
  agg.clicks += v.clicks;
  agg.cost += v.cost;
  agg.purchases += v.purchases;
  agg.sales += v.sales;
}

struct AdCols {
  std::size_t day, campaign, impressions, clicks, purchases, sales, cost;
};

AdCols ad_cols(const CsvRows& c, std::string_view cost) {
  return {*c.col("日付"),     *c.col("キャンペーンID"), *c.col("インプレッション"), *c.col("クリック数"),
          *c.col("商品購入数"), *c.col("売上"),          *c.col(cost)};
}

Measures measures(const std::vector<std::string>& row, const AdCols& c) {
  return {int_of(cell(row, c.impressions)), int_of(cell(row, c.clicks)), int_of(cell(row, c.purchases)),
          num(cell(row, c.cost)), num(cell(row, c.sales))};
}

std::string cost_note(std::string_view cost) {
  return cost == COST_TOTAL ? "（費用は「合計費用」の列）" : "";
}

std::string bad_day_note(long long n) {
  return n ? fmt::format("（日付が読めない{}行は飛ばす）", with_commas(n)) : "";
}

std::string short_row_note(long long n) {
  return n ? fmt::format("（列が足りない{}行は飛ばす）", with_commas(n)) : "";
}

// Amazon's documented all-orders file carries no order-item-id: the line builder keys such lines
// itself, so the column is not required here.
constexpr std::array<std::string_view, 3> ORDER_NEED{"amazon-order-id", "sku", "purchase-date"};
constexpr std::array<std::string_view, 7> SETTLE_NEED{"settlement-id", "amount-type", "amount-description", "amount",
                                                      "sku",           "posted-date", "order-id"};
// The FBA inventory report's columns as Seller Central heads them in Japanese and as the report
// type heads them in English (GET_FBA_MYI_UNSUPPRESSED_INVENTORY_DATA), in the snapshot's order.
struct InvCol {
  std::string_view ja, en;
};
constexpr std::array<InvCol, 10> INV_COLS{{
    {"出品者SKU", "sku"},
    {"FNSKU", "fnsku"},
    {"ASIN", "asin"},
    {"Amazon出荷在庫(出荷可)", "afn-fulfillable-quantity"},
    {"Amazon出荷在庫(販売不可)", "afn-unsellable-quantity"},
    {"Amazon出荷在庫(引当済み)", "afn-reserved-quantity"},
    {"Amazon納品数(準備中)", "afn-inbound-working-quantity"},
    {"Amazon納品数(発送済み)", "afn-inbound-shipped-quantity"},
    {"Amazon納品数(受領中)", "afn-inbound-receiving-quantity"},
    {"afn-researching-qty", "afn-researching-quantity"},
}};
constexpr std::array<std::string_view, 8> PRODUCT_NEED{"日付",     "キャンペーンID", "広告対象商品ID",
                                                       "広告対象商品SKU-Advertised product SKU",
                                                       "インプレッション", "クリック数", "商品購入数", "売上"};
constexpr std::array<std::string_view, 7> CAMPAIGN_NEED{"日付",       "広告プロダクト", "キャンペーンID", "インプレッション",
                                                        "クリック数", "商品購入数",   "売上"};

constexpr std::size_t keep_index(std::string_view name) {
  return static_cast<std::size_t>(std::find(KEEP.begin(), KEEP.end(), name) - KEEP.begin());
}

}  // namespace

// --- value readers ----------------------------------------------------------------------------

double num(std::string_view v) {
  std::string t = core::strip(v);
  std::erase(t, ',');
  const std::optional<double> n = to_number(t);
  return n ? check(*n, v) : 0;
}

std::int64_t int_of(std::string_view v) { return static_cast<std::int64_t>(std::trunc(num(v))); }

std::optional<std::string> ymd(std::string_view v) {
  const std::string stripped = core::strip(v);
  const std::string_view s = std::string_view(stripped).substr(0, 10);
  std::string out;
  if (s.size() == 10 && s[4] == '-' && s[7] == '-') {
    out = s;
  } else {
    // "YYYY/M/D" with one or two digits for month and day, a time after it ignored.
    const std::string_view date = std::string_view(stripped).substr(0, stripped.find(' '));
    const std::size_t a = date.find('/');
    const std::size_t b = a == std::string_view::npos ? a : date.find('/', a + 1);
    if (a != 4 || b == std::string_view::npos) return std::nullopt;
    const std::string_view y = date.substr(0, 4), m = date.substr(5, b - 5), d = date.substr(b + 1);
    const auto digits = [](std::string_view x) {
      return !x.empty() && x.size() <= 2 && std::all_of(x.begin(), x.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(m) || !digits(d)) return std::nullopt;
    out = fmt::format("{}-{:0>2}-{:0>2}", y, m, d);
  }
  if (!core::parse_date(out)) return std::nullopt;
  return out;
}

std::string unquote_formula(std::string_view v) {
  const std::string stripped = core::strip(v);
  std::string_view s = stripped;
  if (s.size() >= 3 && s.substr(0, 2) == "=\"" && s.back() == '"') return std::string(s.substr(2, s.size() - 3));
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::string_view cost_col(const std::vector<std::string>& header) {
  if (std::find(header.begin(), header.end(), COST_MAIN) != header.end()) return COST_MAIN;
  if (std::find(header.begin(), header.end(), COST_TOTAL) != header.end()) return COST_TOTAL;
  throw core::UserError(std::string(NO_COST_MSG));
}

// --- order report -----------------------------------------------------------------------------

namespace {

// What the check of an order file's lines found: data rows read, lines that end before a column
// read, the first and last purchase day.
struct OrderCheck {
  std::int64_t rows = 0, short_rows = 0;
  std::optional<std::string> first_day, last_day;
};

// The check of the data lines in text[from, to) (from 0: the lines after the header): the lines
// the writer reads, by its rule for short lines.
OrderCheck check_order_part(std::string_view text, std::size_t from, std::size_t to) {
  static constexpr std::array<std::size_t, 5> NUMBERS{keep_index("quantity"), keep_index("item-price"),
                                                      keep_index("item-tax"), keep_index("shipping-price"),
                                                      keep_index("item-promotion-discount")};
  constexpr std::size_t date_at = keep_index("purchase-date");
  OrderCheck c;
  auto on_row = [&](const ingest::TsvRow& row) {
    if (!row.reaches_all()) {
      ++c.short_rows;
      return;
    }
    for (std::size_t i : NUMBERS) ingest::num(std::optional<std::string_view>(row[i]));
    if (auto day = ingest::purchase_day(row[date_at])) {
      if (!c.first_day || *day < *c.first_day) c.first_day = *day;
      if (!c.last_day || *day > *c.last_day) c.last_day = *day;
    }
  };
  const ingest::TsvScan scan = from == 0 ? ingest::scan_tsv(text.substr(0, to), KEEP, on_row, ingest::TsvShort::pad)
                                         : ingest::scan_tsv_part(text, from, to, KEEP, on_row, ingest::TsvShort::pad);
  c.rows = static_cast<std::int64_t>(scan.rows) - c.short_rows;
  return c;
}

// Every number of the file's lines checked (a refused one throws, the first in the file) and
// its days read; a large file in parts at once, each on its own thread.
OrderCheck check_orders(std::string_view text) {
  const std::size_t parts = text.size() >= CHECK_PARTS_FROM.load() ? CHECK_PARTS : 1;
  std::vector<std::size_t> cuts{0};
  for (std::size_t i = 1; i < parts; ++i)
    cuts.push_back(std::max(cuts.back(), ingest::line_start_near(text, text.size() / parts * i)));
  cuts.push_back(text.size());
  std::vector<std::future<OrderCheck>> later;
  for (std::size_t i = 1; i < parts; ++i)
    later.push_back(std::async(std::launch::async, [text, from = cuts[i], to = cuts[i + 1]] {
      return check_order_part(text, from, to);
    }));
  // A refusal here waits for the later parts (their futures' ends) and names the earliest value;
  // after it, each part's result is taken in file order, so again the earliest refusal throws.
  OrderCheck c = check_order_part(text, 0, cuts[1]);
  for (std::future<OrderCheck>& f : later) {
    const OrderCheck b = f.get();
    c.rows += b.rows;
    c.short_rows += b.short_rows;
    if (b.first_day && (!c.first_day || *b.first_day < *c.first_day)) c.first_day = b.first_day;
    if (b.last_day && (!c.last_day || *b.last_day > *c.last_day)) c.last_day = b.last_day;
  }
  return c;
}

}  // namespace

Taken read_orders(SQLite::Database& con, const fs::path& path, const core::LogFn& log) {
  const Loaded f = load(path, true);
  const std::string_view text = f.text;
  need(ingest::tsv_header(text), ORDER_NEED);

  // Every number first: one refused value leaves the file unwritten.
  const auto [rows, short_rows, first_day, last_day] = check_orders(text);
  const std::int64_t raw_id = record_raw(
      con, RawReport{SRC_FILE, "orders", first_day, last_day, f.sha256, rows, std::string(NOTE_NO_PII)});

  const std::int64_t stored = write_report_lines(con, text, DEFAULT_MARKETPLACE_ID, raw_id,
                                                 static_cast<std::size_t>(rows), ORDER_BLOCK.load(),
                                                 ORDER_DEFERRED_BLOCK.load())
                                  .stored;
  // Lines in the file and none of them stored is no intake: recorded as taken, the file would
  // never be read again.
  if (rows + short_rows > 0 && stored == 0)
    throw core::UserError(fmt::format("注文の {}行を1行も読めませんでした（注文番号・SKU・購入日のそろった行がありません）",
                                      with_commas(rows + short_rows)));
  Taken out{stored, fmt::format("{}件", with_commas(stored))};
  if (short_rows) {
    out.warn.push_back(fmt::format("注文 {}行は列が足りないので読めませんでした", with_commas(short_rows)));
    log("  [警告] " + out.warn.back());
  }
  if (first_day) recalc::mark_if_old(con, *first_day, log, "注文（ファイル） ");
  return out;
}

// --- settlement report ------------------------------------------------------------------------

Taken read_settlement(SQLite::Database& con, const fs::path& path, const core::LogFn& log) {
  Loaded f = load(path, true);
  need(ingest::tsv_header(f.text), SETTLE_NEED);
  const SettlementReport rows(std::move(f.text));
  if (rows.size() == 0 || !rows.first()) throw core::UserError(std::string(NO_SUMMARY_MSG));
  const SettleRow& summary = *rows.first();
  const std::string sid(core::strip(summary.settlement_id));
  if (sid.empty()) throw core::UserError(std::string(NO_SID_MSG));
  // Every number the settlement store reads, so a refused one leaves no raw record behind.
  ingest::check_numbers(rows);
  record_raw(con, RawReport{SRC_FILE, "settlement", core::to_biz_date(core::strip(summary.start_date)),
                            core::to_biz_date(core::strip(summary.end_date)), f.sha256,
                            static_cast<std::int64_t>(rows.size()), std::nullopt});
  FileResult r = ingest_file(con, "file:" + sid, rows, log);
  const auto lines = static_cast<std::int64_t>(r.lines);
  return {lines, fmt::format("決済 {} {}行", sid, with_commas(lines)), std::move(r.warn)};
}

// --- FBA inventory report ---------------------------------------------------------------------

namespace {

// A heading as the inventory report's columns are matched: stripped of blanks and quotes, with
// full-width brackets read as the ASCII ones.
std::string inv_heading(std::string_view h) {
  std::string out = core::strip(h);
  for (auto [wide, ascii] : {std::pair{std::string_view("（"), '('}, std::pair{std::string_view("）"), ')'}})
    for (std::size_t at; (at = out.find(wide)) != std::string::npos;) out.replace(at, wide.size(), 1, ascii);
  while (!out.empty() && out.front() == '"') out.erase(0, 1);
  while (!out.empty() && out.back() == '"') out.pop_back();
  return out;
}

// Where each of INV_COLS stands in `header`, in the header's language (English when it opens
// with "sku"); a column the file lacks is named in the refusal.
std::array<std::size_t, INV_COLS.size()> inv_columns(const std::vector<std::string>& header) {
  std::vector<std::string> names;
  for (const auto& h : header) names.push_back(inv_heading(h));
  const bool english = !names.empty() && names.front() == INV_COLS[0].en;
  std::array<std::size_t, INV_COLS.size()> at{};
  for (std::size_t i = 0; i < INV_COLS.size(); ++i) {
    const std::string_view want = english ? INV_COLS[i].en : INV_COLS[i].ja;
    const auto it = std::find(names.begin(), names.end(), want);
    if (it == names.end()) throw core::UserError(fmt::format("列 {} が見つかりません", want));
    at[i] = static_cast<std::size_t>(it - names.begin());
  }
  return at;
}

}  // namespace

Taken read_inventory(SQLite::Database& con, const fs::path& path, const core::LogFn& log) {
  const Loaded f = load(path, false);
  // The report carries no time of its own; the download time is the nearest known.
  const std::string at = intake::mtime_iso(path);
  std::vector<inventory::Row> rows;
  auto take = [&](auto&& cell) {
    const std::string sku = core::strip(cell(0));
    if (sku.empty()) return;
    inventory::Row r;
    r.taken_at_utc = at;
    r.seller_sku = sku;
    r.fnsku = core::strip(cell(1));
    r.asin = core::strip(cell(2));
    r.fulfillable = int_of(cell(3));
    r.unsellable = int_of(cell(4));
    r.reserved_total = int_of(cell(5));
    r.inbound_working = int_of(cell(6));
    r.inbound_shipped = int_of(cell(7));
    r.inbound_receiving = int_of(cell(8));
    r.researching = int_of(cell(9));
    r.reserved_customer = 0;  // the report does not break reserved stock down
    rows.push_back(std::move(r));
  };
  // Seller Central writes the report as tab-separated text, or as comma-separated CSV with quoted
  // cells; either with Japanese or with the report type's English headings.
  const std::string_view first = std::string_view(f.text).substr(0, f.text.find('\n'));
  long long short_rows = 0;
  if (first.find('\t') != std::string_view::npos) {
    const std::vector<std::string> header = ingest::tsv_header(f.text);
    const auto idx = inv_columns(header);
    std::array<std::string_view, INV_COLS.size()> cols;
    for (std::size_t i = 0; i < cols.size(); ++i) cols[i] = header[idx[i]];
    short_rows = static_cast<long long>(
        ingest::scan_tsv(f.text, cols, [&](const ingest::TsvRow& row) { take([&](std::size_t i) { return row[i]; }); })
            .skipped);
  } else {
    CsvRows c(f.text);
    const auto idx = inv_columns(c.header);
    while (c.next()) take([&](std::size_t i) { return cell(c.row(), idx[i]); });
    short_rows = c.short_rows;
  }
  const std::string at16 = at.substr(0, 16);
  if (inventory::is_stale(con, rows, at)) {
    const std::string cur = inventory::taken_at(con).value_or("");
    return {0, fmt::format("古い在庫（{}Z）なので入れませんでした。いまの在庫は {}Z", at16, cur.substr(0, 16))};
  }
  const int n = inventory::store(con, rows, at);
  std::string msg = fmt::format("{}SKU（{}Z）", with_commas(n), at16) + short_row_note(short_rows);
  if (n > 0)
    if (auto warn = ingest::capture_safe(con, at, "file")) msg += "／" + *warn;
  return {n, msg};
}

// --- advertised product report ----------------------------------------------------------------

Taken read_ads_product_report(SQLite::Database& con, const fs::path& path, const core::LogFn& log) {
  const Loaded f = load(path, false);
  CsvRows c(f.text);
  need(c.header, PRODUCT_NEED);
  const std::string_view cost = cost_col(c.header);
  const AdCols cols = ad_cols(c, cost);
  const std::size_t sku_at = *c.col("広告対象商品SKU-Advertised product SKU");
  const std::size_t asin_at = *c.col("広告対象商品ID");
  const std::optional<std::size_t> product_at = c.col("広告プロダクト");

  using Key = std::tuple<std::string, std::string, std::string, std::string>;  // day, SKU, ASIN, campaign
  std::map<Key, std::size_t> slot;
  std::vector<std::pair<Key, Measures>> sums;
  long long kept = 0, no_asin = 0, not_sp = 0, bad_day = 0;
  while (c.next()) {
    const auto& row = c.row();
    if (product_at && core::strip(cell(row, *product_at)) != SP_NAME) {
      ++not_sp;
      continue;
    }
    const std::string asin(core::strip(cell(row, asin_at)));
    if (asin.empty()) {
      ++no_asin;
      continue;
    }
    const std::optional<std::string> day = ymd(cell(row, cols.day));
    if (!day) {
      ++bad_day;
      continue;
    }
    ++kept;
    Key key{*day, core::strip(cell(row, sku_at)), asin, unquote_formula(cell(row, cols.campaign))};
    const Measures m = measures(row, cols);
    auto [it, fresh] = slot.emplace(key, sums.size());
    if (fresh) sums.emplace_back(std::move(key), Measures{});
    sum_into(sums[it->second].second, m);
  }

  std::vector<ads_product::AdRecord> recs;
  recs.reserve(sums.size());
  for (const auto& [k, m] : sums)
    recs.push_back({std::get<0>(k), "SP", std::get<1>(k), std::get<2>(k), std::get<3>(k), m.impressions, m.clicks,
                    m.cost, m.purchases, m.sales, "measured"});
  const long long n = recs.empty() ? 0 : ads_product::store(con, recs, log);

  std::string msg = fmt::format("{}行", with_commas(n));
  if (kept > static_cast<long long>(recs.size()))
    msg += fmt::format("（広告グループなどで割れた{}行を合算）", with_commas(kept - static_cast<long long>(recs.size())));
  if (no_asin) msg += fmt::format("（ASINなし{}行は飛ばす。キャンペーンレポート側で入ります）", with_commas(no_asin));
  if (not_sp)
    msg += fmt::format("（スポンサープロダクト以外{}行は飛ばす。キャンペーンレポート側で入ります）", with_commas(not_sp));
  msg += bad_day_note(bad_day);
  msg += short_row_note(c.short_rows);
  msg += cost_note(cost);
  return {n, msg};
}

// --- campaign report --------------------------------------------------------------------------

Taken read_ads_campaign_report(SQLite::Database& con, const fs::path& path, const core::LogFn& log) {
  const Loaded f = load(path, false);
  CsvRows c(f.text);
  need(c.header, CAMPAIGN_NEED);
  const std::string_view cost = cost_col(c.header);
  const AdCols cols = ad_cols(c, cost);
  const std::size_t product_at = *c.col("広告プロダクト");
  const std::optional<std::size_t> pid_at = c.col("ポートフォリオID");
  const std::optional<std::size_t> pname_at = c.col("ポートフォリオ名");

  struct SpSum {
    std::string day, campaign;
    std::optional<std::string> portfolio_id, portfolio_name;
    Measures m;
  };
  struct OtherSum {
    std::string day, code, campaign;
    Measures m;
  };
  std::map<std::pair<std::string, std::string>, std::size_t> sp_slot;
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> other_slot;
  std::vector<SpSum> sp;
  std::vector<OtherSum> other;
  std::set<std::string> kinds;
  long long kept = 0, bad_day = 0;

  while (c.next()) {
    const auto& row = c.row();
    // Every row's numbers are read, also of rows then left out: one bad number fails the file.
    const Measures m = measures(row, cols);
    const std::string product = core::strip(cell(row, product_at));
    std::string_view code;
    if (product == SB_NAME) code = "SB";
    if (product == SD_NAME) code = "SD";
    if (product != SP_NAME && code.empty()) continue;
    const std::optional<std::string> day = ymd(cell(row, cols.day));
    if (!day) {
      ++bad_day;
      continue;
    }
    ++kept;
    std::string campaign = unquote_formula(cell(row, cols.campaign));
    if (product == SP_NAME) {
      std::optional<std::string> pid;
      if (pid_at) {
        std::string v = core::strip(cell(row, *pid_at));
        if (!v.empty() && v != "-1") pid = std::move(v);
      }
      std::optional<std::string> pname;
      if (pname_at) {
        std::string v = core::strip(cell(row, *pname_at));
        if (!v.empty()) pname = std::move(v);
      }
      auto [it, fresh] = sp_slot.emplace(std::make_pair(*day, campaign), sp.size());
      if (fresh) {
        sp.push_back({*day, std::move(campaign), std::move(pid), std::move(pname), {}});
      } else if (!sp[it->second].portfolio_id && pid) {
        sp[it->second].portfolio_id = std::move(pid);
        sp[it->second].portfolio_name = std::move(pname);
      }
      sum_into(sp[it->second].m, m);
    } else {
      kinds.emplace(code);
      auto [it, fresh] = other_slot.emplace(std::make_tuple(*day, std::string(code), campaign), other.size());
      if (fresh) other.push_back({*day, std::string(code), std::move(campaign), {}});
      sum_into(other[it->second].m, m);
    }
  }

  // Display rows the advertising API already stored per product for that day and campaign.
  long long dropped = 0;
  std::vector<ads_product::AdRecord> other_recs;
  {
    std::optional<std::string> lo, hi;
    for (const auto& o : other)
      if (o.code == "SD") {
        if (!lo || o.day < *lo) lo = o.day;
        if (!hi || o.day > *hi) hi = o.day;
      }
    std::set<std::pair<std::string, std::string>> api_sd;
    if (lo) {
      SQLite::Statement q(con,
                          "SELECT DISTINCT biz_date, COALESCE(campaign_id, '') FROM ads_product_daily "
                          "WHERE ad_product = 'SD' AND attribution = 'measured' AND biz_date BETWEEN ? AND ?");
      q.bind(1, *lo);
      q.bind(2, *hi);
      while (q.executeStep()) api_sd.emplace(q.getColumn(0).getString(), q.getColumn(1).getString());
    }
    for (const auto& o : other) {
      if (o.code == "SD" && api_sd.count({o.day, o.campaign})) {
        ++dropped;
        continue;
      }
      other_recs.push_back({o.day, o.code, "", "", o.campaign, o.m.impressions, o.m.clicks, o.m.cost, o.m.purchases,
                            o.m.sales, "unallocated"});
    }
  }

  std::vector<ads::CampaignRecord> sp_recs;
  sp_recs.reserve(sp.size());
  for (const auto& s : sp)
    sp_recs.push_back({s.day, s.campaign, s.portfolio_id, s.portfolio_name, s.m.impressions, s.m.clicks, s.m.cost,
                       s.m.purchases, s.m.sales});
  // A file without the portfolio columns says nothing about portfolios: the stored labels stay.
  const bool keep_labels = !pid_at || !pname_at;
  const long long n_sp = sp_recs.empty() ? 0 : ads::store(con, sp_recs, log, keep_labels);
  const long long n_other = other_recs.empty() ? 0 : ads_product::store(con, other_recs, log);
  if (!kinds.empty()) ads_brand::add_kinds_fetched(con, std::vector<std::string>(kinds.begin(), kinds.end()));

  std::string msg;
  if (n_sp) msg = fmt::format("SP {}行", with_commas(n_sp));
  if (n_other) msg += fmt::format("{}SB/SD {}行", msg.empty() ? "" : "・", with_commas(n_other));
  if (msg.empty()) msg = "0行";
  if (dropped) msg += fmt::format("（広告APIで入れたSDがある日のSD {}行は使いませんでした）", with_commas(dropped));
  if (const long long merged = kept - n_sp - n_other - dropped)
    msg += fmt::format("（配置などで割れた{}行を合算）", with_commas(merged));
  msg += bad_day_note(bad_day);
  msg += short_row_note(c.short_rows);
  msg += cost_note(cost);
  return {n_sp + n_other, msg};
}

}  // namespace ingest::intake_readers
