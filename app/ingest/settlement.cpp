#include "app/ingest/settlement.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include <fmt/format.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "app/store/bulk.hpp"
#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/core/csv.hpp"
#include "app/ingest/reports.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/acct_rollup.hpp"
#include "app/ingest/deal_fees.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/recalc.hpp"
#include "app/platform/clock.hpp"
#include "app/core/cp932.hpp"

namespace ingest {

namespace {

namespace chr = std::chrono;

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

void say(const core::LogFn& log, const std::string& line) {
  if (log) log(line);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// Every column the intake reads: the summary columns, LINE_COLS and the order item fallback.
constexpr std::array<std::string_view, 20> READ_COLS{
    "settlement-id", "settlement-start-date", "settlement-end-date", "deposit-date", "total-amount", "currency",
    "transaction-type", "order-id", "order-item-code", "order-item-id", "adjustment-id", "amount-type",
    "amount-description", "promotion-id", "amount", "sku", "quantity-purchased", "posted-date",
    "posted-date-time", "fulfillment-id"};

SettleRow row_of(const ingest::TsvRow& r) {
  SettleRow s;
  std::string_view* out[] = {&s.settlement_id, &s.start_date, &s.end_date, &s.deposit_date, &s.total_amount,
                             &s.currency, &s.transaction_type, &s.order_id, &s.order_item_code, &s.order_item_id,
                             &s.adjustment_id, &s.amount_type, &s.amount_description, &s.promotion_id, &s.amount,
                             &s.sku, &s.quantity, &s.posted_date, &s.posted_date_time, &s.fulfillment_id};
  static_assert(std::size(out) == READ_COLS.size());
  for (size_t i = 0; i < READ_COLS.size(); ++i) *out[i] = r[i];
  return s;
}

// Code points of `s`, for column widths in the log.
size_t width_of(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
std::string pad_right(std::string_view s, size_t w) {
  std::string out(s);
  for (size_t n = width_of(s); n < w; ++n) out.push_back(' ');
  return out;
}
std::string pad_left(std::string_view s, size_t w) {
  std::string out;
  for (size_t n = width_of(s); n < w; ++n) out.push_back(' ');
  return out.append(s);
}
// The first `n` code points of `s`.
std::string_view head_chars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) return s.substr(0, i);
    ++count;
  }
  return s;
}

// The day a cost counts on, the day of its sale: the Japan day of "posted-date-time" where the row
// has it ("posted-date" is the UTC date of the same instant, a day early before 09:00 in Japan),
// else of "posted-date". A stored line's posted_date holds the same choice.
std::optional<std::string> cost_day(std::string_view posted) { return core::to_biz_date(trim(posted)); }

std::string key3(std::string_view a, std::string_view b, std::string_view c) {
  std::string k;
  k.reserve(a.size() + b.size() + c.size() + 2);
  k.append(a).push_back('\x1f');
  k.append(b).push_back('\x1f');
  k.append(c);
  return k;
}

std::optional<std::int64_t> whole_number(std::string_view cell) {
  std::string_view t = trim(cell);
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc() && p == t.data() + t.size()) {
    check(static_cast<double>(v), cell);
    return v == 0 ? std::nullopt : std::optional(v);
  }
  auto f = to_number(t);
  if (!f) return std::nullopt;
  check(*f, cell);
  if (*f != std::floor(*f) || *f == 0) return std::nullopt;
  return static_cast<std::int64_t>(*f);
}

// ---- the offset check and the full refunds, fed row by row ------------------------------------

constexpr std::string_view OFFSET_PT = "Promotion", OFFSET_PD = "Shipping";  // the discount side
constexpr std::string_view OFFSET_CT = "ItemPrice", OFFSET_CD = "Shipping";  // the charge side

struct Offsets {
  std::unordered_map<std::string, std::pair<double, double>> sums;  // (order, sku) -> (discount, charge)
  void add(const SettleRow& r) {
    if (r.order_id.empty()) return;
    bool disc = r.amount_type == OFFSET_PT && r.amount_description == OFFSET_PD;
    bool charge = r.amount_type == OFFSET_CT && r.amount_description == OFFSET_CD;
    if (!disc && !charge) return;
    auto& s = sums[key3(r.order_id, r.sku, {})];
    (disc ? s.first : s.second) += num(r.amount);
  }
  std::vector<std::string> report(const core::LogFn& log) const {
    size_t target = 0, bad = 0;
    double sum = 0;
    for (const auto& [k, s] : sums) {
      if (s.first == 0) continue;
      ++target;
      double net = s.first + s.second;
      if (std::fabs(net) > 0.5) ++bad, sum += net;
    }
    std::vector<std::string> warn;
    if (bad) {
      warn.push_back(fmt::format("{}/{} が相殺されない {}/{}件（{}円）", OFFSET_PT, OFFSET_PD, bad, target, yen_text(sum)));
      say(log, fmt::format("  ★{}/{}: {}/{}件が相殺されていません（{}円）。仕様変更の可能性。確認してください", OFFSET_PT,
                           OFFSET_PD, bad, target, yen_text(sum)));
    } else {
      say(log, fmt::format("  相殺確認 {}/{}: {}件すべてが売上側と相殺（費用として計上しない）", OFFSET_PT, OFFSET_PD, target));
    }
    return warn;
  }
};

struct FullRefunds {
  std::unordered_map<std::string, std::string> reason;  // order -> reason (the last row wins)
  struct Sum {
    double revenue = 0, discount = 0;
  };
  std::unordered_map<std::string, size_t> index;  // (order, item, sku) -> position
  std::vector<std::pair<std::string, Sum>> sums;  // in order of first appearance
  void add(const SettleRow& r) {
    if (starts_with(r.promotion_id, FULL_REFUND_PREFIX)) {
      std::string_view pid = r.promotion_id;
      std::string_view head = pid.substr(0, pid.find('-'));
      while (!head.empty() && head.back() == '.') head.remove_suffix(1);
      reason[std::string(r.order_id)] = head.empty() ? std::string("full_refund") : std::string(head);
    }
    bool revenue = r.amount_type == "ItemPrice" && (r.amount_description == "Principal" || r.amount_description == "Tax");
    bool discount = r.amount_type == "Promotion";
    if (!revenue && !discount) return;
    std::string k = key3(r.order_id, r.order_item(), r.sku);
    auto [it, fresh] = index.try_emplace(k, sums.size());
    if (fresh) sums.emplace_back(std::move(k), Sum{});
    (revenue ? sums[it->second].second.revenue : sums[it->second].second.discount) += num(r.amount);
  }
  std::vector<Exclusion> result(const core::LogFn& log) const {
    std::vector<Exclusion> out;
    double total = 0;
    for (const auto& [k, s] : sums) {
      auto parts = core::split_on(k, '\x1f');
      auto why = reason.find(std::string(parts[0]));
      if (why == reason.end()) continue;
      if (s.revenue > 0 && std::fabs(s.revenue + s.discount) < 1.0) {
        out.push_back({std::string(parts[0]), std::string(parts[1]), why->second,
                       fmt::format("SKU={} 売上{}が全額戻し", parts[2], yen_text(s.revenue)), s.revenue});
        total += s.revenue;
      }
    }
    if (!out.empty()) say(log, fmt::format("  売上が全額戻される注文 {}件（計 {}円）を売上から除外します", out.size(), yen_text(total)));
    return out;
  }
};

}  // namespace

std::string_view SettleRow::posted() const { return trim(posted_date_time.empty() ? posted_date : posted_date_time); }

namespace {

constexpr size_t read_col(std::string_view name) {
  return static_cast<size_t>(std::find(READ_COLS.begin(), READ_COLS.end(), name) - READ_COLS.begin());
}

// A money line (one with a transaction type) that ends before a cell the store needs.
bool short_of_needed(const ingest::TsvRow& r) {
  static constexpr size_t TT = read_col("transaction-type");
  static constexpr size_t NEEDED[] = {read_col("amount-type"), read_col("amount"), read_col("posted-date")};
  if (!r.reaches(TT) || trim(r[TT]).empty()) return false;
  for (size_t i : NEEDED)
    if (!r.reaches(i)) return true;
  return false;
}

}  // namespace

SettlementReport::SettlementReport(std::string text) : text_(std::make_unique<const std::string>(std::move(text))) {
  ingest::scan_tsv(*text_, READ_COLS, [&](const ingest::TsvRow& r) {
    if (short_of_needed(r)) {
      if (!short_++) first_short_ = r.line;
      return;
    }
    SettleRow row = row_of(r);
    if (!first_) first_ = row;
    if (sid_.empty()) sid_ = trim(row.settlement_id);
    ++rows_;
  }, ingest::TsvShort::pad);
}

void SettlementReport::each(const std::function<void(const SettleRow&)>& fn) const {
  ingest::scan_tsv(*text_, READ_COLS, [&](const ingest::TsvRow& r) {
    if (!short_of_needed(r)) fn(row_of(r));
  }, ingest::TsvShort::pad);
}

double num(std::string_view cell) { return read_number(cell, 0.0); }

void check_numbers(const SettlementReport& rows) {
  rows.each([](const SettleRow& r) {
    num(r.amount);
    num(r.total_amount);
    whole_number(r.quantity);
  });
}

std::optional<std::string_view> kind_of(const SettleRow& r) {
  const auto at = r.amount_type, ad = r.amount_description, pid = r.promotion_id;
  if (ad == "PointsGranted") return "point";
  if (at != "Promotion") return std::nullopt;
  if (contains(pid, SKIP_PROMOTION)) return std::nullopt;
  if (ad == "Shipping") return std::nullopt;
  if (ad == "TaxDiscount" && pid.empty()) return std::nullopt;
  if (ad != "TaxDiscount" && ad != "Principal") return std::nullopt;
  if (starts_with(pid, "PLM-")) return "coupon";
  if (contains(pid, "Subscribe and Save")) return "subscribe";
  if (starts_with(pid, FULL_REFUND_PREFIX)) return std::nullopt;
  return "promotion";
}

std::optional<std::string_view> fee_kind(std::string_view at) {
  if (at == "Deal Participation Fee" || at == "Deal Performance Based Fee") return "deal";
  if (at == "Coupon Participation Fee" || at == "Coupon Performance Based Fee") return "coupon";
  return std::nullopt;
}

void listed(SQLite::Database& con) { set_mark(con, STATE_KEY, core::now_utc()); }

// ---- the line store ---------------------------------------------------------------------------

namespace {

// One stored line's values; text points into the report's text, the day into the line itself.
struct LineValues {
  std::int64_t seq = 0;
  std::string_view transaction_type, order_id, order_item_id, adjustment_id, amount_type, amount_description,
      promotion_id, sku, posted_date, fulfillment_id;
  double amount = 0;
  std::optional<std::int64_t> quantity;
  std::string day;  // empty: unreadable, stored as null
};

// The lines of a settlement go in LINES_PER_INSERT to one statement run: a line per run would
// build the partial deal-fee index's list of amount types again for every line (SQLite builds a
// constant list of more than two values once per run), a third of what a line costs to store.
constexpr size_t LINES_PER_INSERT = 64;
constexpr int LINE_COLUMNS = 15;

// An insert of a given number of lines, prepared once; text is bound without a copy, so the
// values bound must stay as they are until the statement has run. A statement of many rows that
// may abort keeps a statement journal: the first change of each page it touches copies the page
// there, and its rows go all over the order id index, so that was a page copied for nearly every
// line (in a temporary file once the roll-up's id table exists). OR FAIL needs none: a refused
// line stops the statement where it is, and the store's write block undoes the whole settlement.
class LineInsert {
 public:
  LineInsert(SQLite::Database& con, std::string_view settlement_id, size_t lines) : db_(con.getHandle()) {
    std::string sql =
        "INSERT OR FAIL INTO settlement_line (settlement_id, seq, transaction_type, order_id, order_item_id, "
        "adjustment_id, amount_type, amount_description, promotion_id, amount, sku, quantity, "
        "posted_date, posted_biz_date, fulfillment_id) VALUES ";
    for (size_t i = 0; i < lines; ++i) sql += i ? ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    check(sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr));
    // A binding stays from one run to the next: the settlement's is bound once.
    for (size_t i = 0; i < lines; ++i) text(static_cast<int>(i) * LINE_COLUMNS + 1, settlement_id);
  }
  ~LineInsert() { sqlite3_finalize(st_); }
  LineInsert(const LineInsert&) = delete;
  LineInsert& operator=(const LineInsert&) = delete;

  // Binds `lines` to the statement's places in order and runs it.
  void run(std::span<const LineValues> lines) {
    int at = 0;
    for (const LineValues& l : lines) {
      check(sqlite3_bind_int64(st_, at + 2, l.seq));
      text(at + 3, l.transaction_type);
      text(at + 4, l.order_id);
      text(at + 5, l.order_item_id);
      text(at + 6, l.adjustment_id);
      text(at + 7, l.amount_type);
      text(at + 8, l.amount_description);
      text(at + 9, l.promotion_id);
      check(sqlite3_bind_double(st_, at + 10, l.amount));
      text_or_null(at + 11, l.sku);
      check(l.quantity ? sqlite3_bind_int64(st_, at + 12, *l.quantity) : sqlite3_bind_null(st_, at + 12));
      text(at + 13, l.posted_date);
      text_or_null(at + 14, l.day);
      text(at + 15, l.fulfillment_id);
      at += LINE_COLUMNS;
    }
    const int rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    if (rc != SQLITE_DONE) throw SQLite::Exception(db_, rc);
  }

 private:
  void text(int col, std::string_view v) {
    check(sqlite3_bind_text(st_, col, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
  }
  // An empty text is stored as null.
  void text_or_null(int col, std::string_view v) {
    check(v.empty() ? sqlite3_bind_null(st_, col) : sqlite3_bind_text(st_, col, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
  }
  void check(int rc) const {
    if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
  }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// The line store; `roll`, when given, is made from the stored header and fed each stored line as
// a read of the stored settlement would give it (seq order), so that the roll-up needs no second
// read of the lines. A failure of the feed drops it (`roll` reset) and never stops the store.
Persisted store_lines(SQLite::Database& con, std::string_view report_id, const SettlementReport& rows,
                      const core::LogFn& log, std::optional<SettlementRollup>* roll) {
  if (!rows.first()) {
    say(log, "  [警告] 支払明細に行が無いので明細行を残せませんでした");
    return {};
  }
  const std::string sid(rows.settlement_id());
  if (sid.empty()) {
    say(log, "  [警告] settlement-id が無いので明細行を残せませんでした");
    return {};
  }
  const SettleRow& first = *rows.first();
  std::vector<std::string> warn;
  if (rows.short_lines())
    warn.push_back(fmt::format("決済 {} の {}行は列が足りないので読めませんでした（{}行目ほか）", sid, rows.short_lines(),
                               rows.first_short_line()));
  // A date cell that is not empty but cannot be read, named by its column and value.
  auto unread_date = [&](std::string_view column, std::string_view cell, size_t more = 0) {
    std::string w = fmt::format("決済 {} の日付を読めません: {} = 「{}」", sid, column, trim(cell));
    if (more) w += fmt::format("（ほか{}行）", more);
    warn.push_back(std::move(w));
  };
  auto header_day = [&](std::string_view column, std::string_view cell) {
    auto day = core::to_biz_date(trim(cell));
    if (!day && !trim(cell).empty()) unread_date(column, cell);
    return day;
  };
  SettlementHeader header;
  header.settlement_id = sid;
  header.start_date = header_day("settlement-start-date", first.start_date);
  header.end_date = header_day("settlement-end-date", first.end_date);
  header.deposit_date = header_day("deposit-date", first.deposit_date);
  if (!trim(first.total_amount).empty()) header.total_amount = num(first.total_amount);
  if (roll) roll->emplace(header);
  // The settings of a large write while the lines and their indexes grow, then the usual ones.
  store::BulkSettings bulk(con, rows.size());
  return store::atomic(con, [&] {
    SQLite::Statement del(con, "DELETE FROM settlement_line WHERE settlement_id = ?");
    del.bind(1, sid);
    del.exec();
    // Lines wait in `pending` until a statement's worth is there; the rest go in one of their size.
    std::array<LineValues, LINES_PER_INSERT> pending;
    size_t waiting = 0;
    std::optional<LineInsert> full;
    auto flush = [&] {
      if (waiting == 0) return;
      if (waiting == LINES_PER_INSERT) {
        if (!full) full.emplace(con, sid, LINES_PER_INSERT);
        full->run(pending);
      } else {
        LineInsert(con, sid, waiting).run(std::span(pending).first(waiting));
      }
      waiting = 0;
    };
    // The lines of one order share their posting, so its day is worked out once for them.
    std::string last_posted, last_day;
    bool have_last = false;
    size_t lines = 0, seq = 0;
    double sum = 0;
    std::optional<std::pair<std::string_view, std::string_view>> bad_day;  // the first unread one
    size_t bad_days = 0;
    rows.each([&](const SettleRow& r) {
      ++seq;
      if (trim(r.amount_type).empty() && trim(r.amount).empty() && trim(r.transaction_type).empty()) return;
      LineValues& l = pending[waiting];
      l.seq = static_cast<std::int64_t>(seq);
      l.transaction_type = r.transaction_type;
      l.order_id = r.order_id;
      l.order_item_id = r.order_item();
      l.adjustment_id = r.adjustment_id;
      l.amount_type = r.amount_type;
      l.amount_description = r.amount_description;
      l.promotion_id = r.promotion_id;
      l.amount = num(r.amount);
      l.sku = trim(r.sku);
      l.quantity = whole_number(r.quantity);
      l.posted_date = r.posted();
      l.fulfillment_id = r.fulfillment_id;
      if (!have_last || l.posted_date != last_posted) {
        last_day = core::to_biz_date(l.posted_date).value_or(std::string());
        last_posted.assign(l.posted_date);
        have_last = true;
      }
      l.day = last_day;
      if (l.day.empty() && !l.posted_date.empty() && !bad_days++)
        bad_day.emplace(r.posted_date_time.empty() ? "posted-date" : "posted-date-time", l.posted_date);
      sum += l.amount;
      ++lines;
      if (roll && *roll) {
        // The line as a read of the stored line gives it (null read as empty text).
        SettlementLine s;
        s.transaction_type = l.transaction_type;
        s.order_id = l.order_id;
        s.order_item_id = l.order_item_id;
        s.amount_type = l.amount_type;
        s.amount_description = l.amount_description;
        s.promotion_id = l.promotion_id;
        s.sku = l.sku;
        s.posted_date = l.posted_date;
        s.posted_biz_date = l.day;
        s.amount = l.amount;
        s.quantity = l.quantity;
        try {
          (*roll)->add(s);
        } catch (const std::exception&) {
          roll->reset();
        }
      }
      if (++waiting == LINES_PER_INSERT) flush();
    });
    flush();
    SQLite::Statement head(con,
                           "INSERT INTO settlement_header (settlement_id, report_id, start_date, end_date, deposit_date, "
                           "total_amount, currency, row_count, fetched_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                           "ON CONFLICT (settlement_id) DO UPDATE SET report_id = excluded.report_id, "
                           "start_date = excluded.start_date, end_date = excluded.end_date, "
                           "deposit_date = excluded.deposit_date, total_amount = excluded.total_amount, "
                           "currency = excluded.currency, row_count = excluded.row_count, "
                           "fetched_at = excluded.fetched_at");
    head.bind(1, sid);
    head.bind(2, std::string(report_id));
    int col = 3;
    for (const auto* day : {&header.start_date, &header.end_date, &header.deposit_date}) {
      if (*day) {
        head.bind(col++, **day);
      } else {
        head.bind(col++);
      }
    }
    if (header.total_amount) {
      head.bind(6, *header.total_amount);
    } else {
      head.bind(6);
    }
    if (auto cur = trim(first.currency); !cur.empty()) {
      head.bind(7, std::string(cur));
    } else {
      head.bind(7);
    }
    head.bind(8, static_cast<int64_t>(lines));
    head.bind(9, core::iso_utc());
    head.exec();
    if (bad_day) unread_date(bad_day->first, bad_day->second, bad_days - 1);
    // The stored lines are the whole settlement only when they add up to what Amazon pays.
    if (header.total_amount && std::fabs(sum - *header.total_amount) > 0.005)
      warn.push_back(fmt::format("決済 {} の明細 {}行の合計 {}円 が振込額 {}円 と合いません", sid, lines, yen_text(sum),
                                 yen_text(*header.total_amount)));
    for (const auto& w : warn) say(log, "  [警告] " + w);
    return Persisted{sid, lines, std::move(warn)};
  }, "settlement");
}

}  // namespace

Persisted persist_settlement(SQLite::Database& con, std::string_view report_id, const SettlementReport& rows,
                             const core::LogFn& log) {
  return store_lines(con, report_id, rows, log, nullptr);
}

// ---- costs --------------------------------------------------------------------------------------

std::vector<std::string> check_offsets(const SettlementReport& rows, const core::LogFn& log) {
  Offsets o;
  rows.each([&](const SettleRow& r) { o.add(r); });
  return o.report(log);
}

std::vector<Exclusion> find_full_refunds(const SettlementReport& rows, const core::LogFn& log) {
  FullRefunds f;
  rows.each([&](const SettleRow& r) { f.add(r); });
  return f.result(log);
}

struct CostBook::Impl {
  std::optional<std::string> floor;
  size_t rows = 0;
  Offsets offsets;
  FullRefunds refunds;
  std::map<std::tuple<std::string, std::string, std::string>, double> cells;  // (day, sku, kind)
  struct Part {
    std::string kind, promotion;
    size_t count = 0;
    double amount = 0;
  };
  std::vector<Part> parts;  // by (kind, promotion id), first appearance first
  std::map<std::pair<std::string, std::string>, size_t> part_index;
  std::vector<std::pair<std::string, double>> totals;  // per kind, first appearance first
  std::set<std::string> settlements;                    // of the rows fed

  void add_total(std::string_view kind, double v) {
    for (auto& t : totals)
      if (t.first == kind) {
        t.second += v;
        return;
      }
    totals.emplace_back(std::string(kind), v);
  }
};

CostBook::CostBook(std::optional<std::string> floor) : impl_(std::make_unique<Impl>()) { impl_->floor = std::move(floor); }
CostBook::~CostBook() = default;

void CostBook::add(const SettlementReport& rows, const std::optional<std::string>& settlement_id) {
  Impl& m = *impl_;
  if (settlement_id) m.settlements.insert(*settlement_id);
  rows.each([&](const SettleRow& r) {
    ++m.rows;
    m.offsets.add(r);
    m.refunds.add(r);
    auto kind = kind_of(r);
    if (!kind) return;
    const double cost = -num(r.amount);
    std::string pid = r.promotion_id.empty() ? std::string("(promotion-id なし)") : std::string(r.promotion_id);
    auto [it, fresh] = m.part_index.try_emplace({std::string(*kind), pid}, m.parts.size());
    if (fresh) m.parts.push_back({std::string(*kind), pid});
    m.parts[it->second].count += 1;
    m.parts[it->second].amount += cost;
    const std::string_view sku = trim(r.sku);
    if (sku.empty() || cost == 0) return;
    auto day = cost_day(r.posted());
    if (!day || (m.floor && *day <= *m.floor)) return;
    m.cells[{*day, std::string(sku), std::string(*kind)}] += cost;
    m.add_total(*kind, cost);
  });
}

namespace {

// A day shared with a stored settlement outside this run: its lines count too, since a cell is
// replaced, not added to. Only settlements whose period touches the cells' days are read, and of
// them only those days.
void add_neighbours(SQLite::Database& con, const std::set<std::string>& batch,
                    std::map<std::tuple<std::string, std::string, std::string>, double>& cells) {
  std::set<std::string> days;
  for (const auto& [k, v] : cells) days.insert(std::get<0>(k));
  auto shift = [](const std::string& day, int n) {
    auto d = core::parse_date(day);
    return d ? core::format_date(chr::year_month_day(chr::sys_days(*d) + chr::days(n))) : day;
  };
  struct Other {
    std::string sid, lo, hi;
  };
  std::vector<Other> others;
  {
    SQLite::Statement h(con, "SELECT settlement_id, start_date, end_date FROM settlement_header");
    while (h.executeStep()) {
      std::string sid = h.getColumn(0).getString();
      if (batch.count(sid)) continue;
      std::string lo = *days.begin(), hi = *days.rbegin();
      if (!h.getColumn(1).isNull()) lo = std::max(lo, shift(h.getColumn(1).getString(), -1));
      if (!h.getColumn(2).isNull()) hi = std::min(hi, shift(h.getColumn(2).getString(), 1));
      if (lo <= hi) others.push_back({std::move(sid), std::move(lo), std::move(hi)});
    }
  }
  // Through the day index: a neighbour shares a day or two with the cells, and a search by its
  // settlement would read every line of its period ("+" keeps SQLite from taking the key).
  SQLite::Statement q(con,
                      "SELECT sku, amount_type, amount_description, promotion_id, amount, posted_date "
                      "FROM settlement_line WHERE +settlement_id = ? AND posted_biz_date BETWEEN ? AND ? "
                      "AND (amount_type = 'Promotion' OR amount_description = 'PointsGranted')");
  for (const auto& o : others) {
    q.bind(1, o.sid);
    q.bind(2, o.lo);
    q.bind(3, shift(o.hi, 1));
    while (q.executeStep()) {
      std::string sku = q.getColumn(0).isNull() ? std::string() : q.getColumn(0).getString();
      std::string at = q.getColumn(1).getString(), ad = q.getColumn(2).getString(), pid = q.getColumn(3).getString();
      std::string posted = q.getColumn(5).isNull() ? std::string() : q.getColumn(5).getString();
      SettleRow r;
      r.amount_type = at;
      r.amount_description = ad;
      r.promotion_id = pid;
      auto kind = kind_of(r);
      const double cost = -q.getColumn(4).getDouble();
      if (!kind || trim(sku).empty() || cost == 0) continue;
      auto day = cost_day(posted);
      if (!day || !days.count(*day)) continue;
      auto cell = cells.find({*day, std::string(trim(sku)), std::string(*kind)});
      if (cell != cells.end()) cell->second += cost;
    }
    q.reset();
  }
}

}  // namespace

Settled CostBook::finish(SQLite::Database& con, const core::LogFn& log, bool dry) {
  Impl& m = *impl_;
  Settled out;
  out.rows = m.rows;
  say(log, "");
  say(log, "相殺の検査:");
  out.warn = m.offsets.report(log);
  const auto exclusions = m.refunds.result(log);
  out.excluded = exclusions.size();

  // A day shared with a stored settlement outside this run: its lines count too, since a cell
  // is replaced, not added to.
  if (!m.cells.empty()) add_neighbours(con, m.settlements, m.cells);

  say(log, "");
  say(log, "取り込む費用:");
  auto totals = m.totals;
  std::stable_sort(totals.begin(), totals.end(), [](auto& a, auto& b) { return a.second > b.second; });
  for (const auto& [kind, total] : totals) say(log, "  " + pad_right(kind, 12) + pad_left(yen_text(total), 12) + "円");
  say(log, "");
  say(log, "内訳（promotion-id 別）:");
  auto parts = m.parts;
  std::stable_sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.amount > b.amount; });
  for (const auto& p : parts)
    say(log, "  " + pad_right(p.kind, 11) + pad_right(head_chars(p.promotion, 44), 46) +
                 pad_left(std::to_string(p.count), 6) + "件" + pad_left(yen_text(p.amount), 11) + "円");
  out.costs = m.cells.size();
  if (dry) {
    say(log, "");
    say(log, "（--dry-run のため書き込みません）");
    return out;
  }
  store::atomic(con, [&] {
    SQLite::Statement cell(con,
                           "INSERT INTO promo_cost_daily (biz_date, target_kind, target_key, kind, amount, basis) "
                           "VALUES (?, 'sku', ?, ?, ?, ?) ON CONFLICT (biz_date, target_kind, target_key, kind) "
                           "DO UPDATE SET amount = excluded.amount, basis = excluded.basis");
    for (const auto& [k, v] : m.cells) {
      cell.bind(1, std::get<0>(k));
      cell.bind(2, std::get<1>(k));
      cell.bind(3, std::get<2>(k));
      cell.bind(4, v);
      cell.bind(5, std::string(COST_BASIS));
      cell.exec();
      cell.reset();
    }
    SQLite::Statement ex(con,
                         "INSERT INTO excluded_order (amazon_order_id, order_item_id, reason, detail, amount, detected_at) "
                         "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (amazon_order_id, order_item_id) DO UPDATE SET "
                         "reason = excluded.reason, detail = excluded.detail, amount = excluded.amount");
    const std::string now = core::iso_utc();
    for (const auto& e : exclusions) {
      ex.bind(1, e.order_id);
      ex.bind(2, e.order_item);
      ex.bind(3, e.reason);
      ex.bind(4, e.detail);
      ex.bind(5, e.amount);
      ex.bind(6, now);
      ex.exec();
      ex.reset();
    }
    if (!m.cells.empty()) recalc::mark_if_old(con, std::get<0>(m.cells.begin()->first), log, "支払明細の販促費 ");
  }, "settlement_costs");
  return out;
}

Settled settle_rows(SQLite::Database& con, const SettlementReport& rows, const core::LogFn& log, bool dry,
                    std::optional<std::string> floor) {
  CostBook book(std::move(floor));
  std::optional<std::string> sid;
  if (!rows.settlement_id().empty()) sid = std::string(rows.settlement_id());
  book.add(rows, sid);
  return book.finish(con, log, dry);
}

// ---- which reports ------------------------------------------------------------------------------

Selection _select(std::span<const ingest::ReportInfo> listed, const std::vector<std::string>& processed) {
  std::vector<const ingest::ReportInfo*> order;
  for (const auto& r : listed) order.push_back(&r);
  auto start_of = [](const ingest::ReportInfo* r) -> std::optional<core::Instant> {
    if (!r->data_start_time) return std::nullopt;
    auto a = core::parse_iso(*r->data_start_time);
    if (!a) return std::nullopt;
    return a->utc;
  };
  std::stable_sort(order.begin(), order.end(), [&](auto* a, auto* b) { return start_of(a) < start_of(b); });
  const std::set<std::string> done(processed.begin(), processed.end());
  auto first = std::find_if(order.begin(), order.end(), [&](auto* r) { return !done.count(r->report_id); });
  Selection s;
  if (first == order.end()) return s;
  if (first == order.begin()) {
    s.picked = order;
    return s;
  }
  s.picked.assign(first - 1, order.end());
  if (auto t = start_of(*(first - 1))) s.floor = core::to_biz_date(*t);
  return s;
}

// ---- the intake -------------------------------------------------------------------------------

namespace {

std::vector<std::string> processed_reports(SQLite::Database& con) {
  std::vector<std::string> out;
  SQLite::Statement q(con, "SELECT settlement_report_id FROM settlement_processed WHERE persisted = 1");
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// Records a report as processed now; `persisted` 1 never goes back to 0.
void record_processed(SQLite::Database& con, const std::string& report_id, size_t warnings, bool persisted) {
  SQLite::Statement q(con,
                      "INSERT INTO settlement_processed (settlement_report_id, processed_at, warn_count, persisted) "
                      "VALUES (?, ?, ?, ?) ON CONFLICT (settlement_report_id) DO UPDATE SET "
                      "processed_at = excluded.processed_at, warn_count = excluded.warn_count, "
                      "persisted = MAX(persisted, excluded.persisted)");
  q.bind(1, report_id);
  q.bind(2, core::iso_utc());
  q.bind(3, static_cast<int64_t>(warnings));
  q.bind(4, persisted ? 1 : 0);
  q.exec();
}

void rollup_failed(const core::LogFn& log, const std::string& sid, const std::exception& e) {
  say(log, fmt::format("  [警告] 会計の取引行を作れませんでした（決済 {}）: {}", sid, e.what()));
}

// The settlement block open on this thread with its index left out, if any.
thread_local SettlementBlock::Impl* t_block = nullptr;

}  // namespace

struct SettlementBlock::Impl {
  SQLite::Database& con;
  core::LogFn log;
  std::optional<store::DeferredIndexes> index;
  std::vector<std::string> waiting;  // settlement ids stored, in order
};

SettlementBlock::SettlementBlock(SQLite::Database& con, core::LogFn log)
    : impl_(new Impl{con, std::move(log), std::nullopt, {}}) {
  static constexpr std::string_view ORDER_INDEX[] = {"ix_sl_order"};
  if (t_block) return;  // one block at a time: an inner one leaves the index to the outer
  {
    SQLite::Statement few(con, "SELECT COUNT(*) FROM (SELECT 1 FROM settlement_line LIMIT ?)");
    few.bind(1, DEFER_BELOW);
    if (!few.executeStep() || few.getColumn(0).getInt64() >= DEFER_BELOW) return;
  }
  impl_->index.emplace(con, "settlement_line", ORDER_INDEX);
  if (impl_->index->dropped()) {
    t_block = impl_.get();
  } else {
    impl_->index.reset();
  }
}

SettlementBlock::~SettlementBlock() {
  if (t_block == impl_.get()) t_block = nullptr;
}

bool SettlementBlock::deferred() const { return impl_->index.has_value(); }

void SettlementBlock::finish() {
  Impl& m = *impl_;
  if (!m.index) return;
  if (t_block == &m) t_block = nullptr;
  m.index->rebuild();
  m.index.reset();
  for (const std::string& sid : m.waiting) {
    try {
      rollup_stored(m.con, sid, m.log);
    } catch (const std::exception& e) {
      rollup_failed(m.log, sid, e);
    }
  }
  m.waiting.clear();
}

namespace {

// The line store and the roll-up of the stored settlement, fed as its lines are stored (or read
// again when the feed was dropped), or left to the block this connection's lines go in without
// their order index. A failed roll-up is a warning: the lines stay stored.
Persisted store_and_roll_up(SQLite::Database& con, std::string_view report_id, const SettlementReport& rows,
                            const core::LogFn& log) {
  SettlementBlock::Impl* block = t_block && t_block->con.getHandle() == con.getHandle() ? t_block : nullptr;
  std::optional<SettlementRollup> roll;
  Persisted stored = store_lines(con, report_id, rows, log, block ? nullptr : &roll);
  if (!stored.settlement_id) return stored;
  const std::string& sid = *stored.settlement_id;
  if (block) {
    block->waiting.push_back(sid);
    return stored;
  }
  try {
    if (roll) {
      rollup_fed(con, *roll, sid, log);
    } else {
      rollup_stored(con, sid, log);
    }
  } catch (const std::exception& e) {
    rollup_failed(log, sid, e);
  }
  return stored;
}

void ask_rebuild(SQLite::Database& con, const core::LogFn& log, std::vector<std::string>& warn) {
  if (auto w = deal_fees::request(con, log)) warn.push_back(*w);
}

}  // namespace

IngestResult ingest(SQLite::Database& con, ingest::ReportClient& client, const core::LogFn& log, bool dry) {
  const auto reports = client.list_reports(ingest::SETTLEMENT);
  const auto processed = processed_reports(con);
  try {
    rollup_missing(con, {});
  } catch (const std::exception& e) {
    say(log, fmt::format("  [警告] 会計の取引行の補完に失敗しました: {}", e.what()));
  }
  const Selection sel = _select(reports, processed);
  std::string count = fmt::format("支払明細 {}本 中 {}本を取り込みます", reports.size(), sel.picked.size());
  if (sel.picked.size() != reports.size())
    count += fmt::format("（処理済み {}本は飛ばす）", reports.size() - sel.picked.size());
  say(log, count);
  IngestResult out;
  if (sel.picked.empty()) {
    say(log, "  新しい支払明細はありません");
    if (!dry) {
      listed(con);
      ask_rebuild(con, log, out.warn);
    }
    return out;
  }
  if (sel.floor) say(log, fmt::format("  {} 以前は前回の値を残します（締めの境目のため）", *sel.floor));

  CostBook book(sel.floor);
  std::vector<std::string> store_warn;                // of the line store, per report
  std::vector<std::pair<std::string, bool>> fetched;  // (report id, lines stored)
  size_t missing = 0, unstored = 0;                   // not fetched; fetched, not stored
  const size_t n = sel.picked.size();
  for (size_t i = 0; i < n; ++i) {
    const ingest::ReportInfo& info = *sel.picked[i];
    if (i > 0) client.clock().sleep_seconds(DOCUMENT_PAUSE_SEC);
    std::optional<std::string> bytes;
    if (info.document_id) bytes = client.document(*info.document_id);
    if (!bytes) {
      ++missing;
      continue;
    }
    SettlementReport report(core::decode_report(std::move(*bytes)));
    bytes.reset();
    // A refused number leaves this report out, to be tried again next run; the others go on.
    bool readable = true;
    try {
      check_numbers(report);
    } catch (const core::UserError& e) {
      say(log, fmt::format("  [警告] 支払明細 {} を保存できませんでした（{}）", info.report_id, e.what()));
      readable = false;
    }
    Persisted stored;
    if (!dry && readable) {
      stored = store_and_roll_up(con, info.report_id, report, log);
      store_warn.insert(store_warn.end(), stored.warn.begin(), stored.warn.end());
    }
    say(log, fmt::format("  {}/{}: {}行（明細として保存 {}行）", i + 1, n, report.size(), stored.lines));
    // A report whose lines could not be stored is tried again next run, so its costs wait for it.
    if (!readable || (!dry && !stored.settlement_id)) {
      ++unstored;
    } else {
      book.add(report, stored.settlement_id);
    }
    fetched.emplace_back(info.report_id, stored.settlement_id.has_value());
  }
  out.skipped = missing + unstored;
  if (missing) say(log, fmt::format("  （期限切れ等で取得できなかった明細 {}本）", missing));
  if (unstored) say(log, fmt::format("  （取得しても保存できなかった明細 {}本）", unstored));
  Settled s = book.finish(con, log, dry);
  out.rows = s.rows;
  out.costs = s.costs;
  out.warn = std::move(s.warn);
  out.warn.insert(out.warn.end(), store_warn.begin(), store_warn.end());
  out.excluded = s.excluded;
  if (dry) return out;
  for (const auto& [id, stored] : fetched) record_processed(con, id, out.warn.size(), stored);
  if (!out.skipped) listed(con);
  ask_rebuild(con, log, out.warn);
  return out;
}

FileResult ingest_file(SQLite::Database& con, std::string_view report_id, const SettlementReport& rows,
                       const core::LogFn& log) {
  FileResult out;
  Persisted stored = store_and_roll_up(con, report_id, rows, log);
  out.settlement_id = stored.settlement_id;
  out.lines = stored.lines;
  CostBook book;
  if (stored.settlement_id) book.add(rows, stored.settlement_id);  // unstored lines write no costs either
  Settled s = book.finish(con, log, false);
  out.rows = s.rows;
  out.costs = s.costs;
  out.warn = std::move(s.warn);
  out.warn.insert(out.warn.end(), stored.warn.begin(), stored.warn.end());
  out.excluded = s.excluded;
  ask_rebuild(con, log, out.warn);
  // Only a stored settlement counts as processed, so a file without one can be read again.
  if (stored.settlement_id) record_processed(con, std::string(report_id), out.warn.size(), true);
  return out;
}

int settlement_main(const std::vector<std::string>& args) {
  std::optional<std::string> profile;
  bool dry = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dry-run") {
      dry = true;
    } else if (args[i] == "--profile" && i + 1 < args.size()) {
      profile = args[++i];
    } else if (args[i].rfind("--profile=", 0) == 0) {
      profile = args[i].substr(10);
    } else {
      std::cerr << "使い方: fetch settlement [--profile P] [--dry-run]\n";
      return 2;
    }
  }
  CliContext ctx(profile);
  auto& con = ctx.con();
  const auto job = job_begin(con, JOB_KIND);
  std::cout << "=== 支払明細から費用を取り込み ===" << std::endl;
  IngestResult r;
  try {
    ingest::ReportClient client(ctx.sp_endpoint(), ctx.marketplace(), ctx.sp_headers(), stdout_log());
    r = ingest(con, client, stdout_log(), dry);
  } catch (const std::exception& e) {
    job_finish(con, job, "error", fmt::format("{}: {}", core::kind_of(e), e.what()));
    throw;
  }
  job_finish(con, job, r.warn.empty() ? "ok" : "warn", fmt::format("{}件", r.costs));
  std::cout << "=== DBの費用（累計）===" << std::endl;
  SQLite::Statement q(con, "SELECT kind, COUNT(*), TOTAL(amount) FROM promo_cost_daily GROUP BY kind ORDER BY kind");
  while (q.executeStep())
    std::cout << fmt::format("  {}: {}件 {}円", q.getColumn(0).getString(), q.getColumn(1).getInt64(),
                             yen_text(q.getColumn(2).getDouble()))
              << std::endl;
  return 0;
}

}  // namespace ingest
