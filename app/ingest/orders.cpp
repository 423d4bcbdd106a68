#include "app/ingest/orders.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "app/store/bulk.hpp"
#include "app/store/db.hpp"
#include "app/store/row_count.hpp"
#include "app/store/settings.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/ingest/recalc.hpp"
#include "app/platform/clock.hpp"

namespace ingest {

namespace chr = std::chrono;

namespace {

constexpr size_t PRODUCT_NAME_MAX = 120;  // characters
constexpr size_t PROMOTION_IDS_MAX = 500;

enum Col : size_t {
  ORDER_ID, ITEM_ID, SKU, ASIN, PURCHASE_DATE, QUANTITY, ITEM_PRICE, ITEM_TAX, SHIPPING_PRICE,
  PROMOTION_DISCOUNT, ORDER_STATUS, CHANNEL, CURRENCY, PRODUCT_NAME, PROMOTION_IDS
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The first `n` characters (code points) of UTF-8 text.
std::string_view cut_chars(std::string_view s, size_t n) {
  size_t cps = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && cps++ == n) return s.substr(0, i);
  }
  return s;
}

std::optional<std::string_view> trimmed_or_null(const std::optional<std::string_view>& cell) {
  if (!cell) return std::nullopt;
  std::string_view t = trim(*cell);
  if (t.empty()) return std::nullopt;
  return t;
}

// The order mark read: a day-only mark, an instant, or neither.
struct Mark {
  std::optional<chr::year_month_day> day;
  std::optional<core::Instant> instant;
};

std::optional<Mark> order_mark(SQLite::Database& con) {
  auto raw = get_mark(con, MARK_ORDER);
  if (!raw) return std::nullopt;
  std::string_view t = trim(*raw);
  Mark m;
  if (auto d = core::parse_date(t)) {
    m.day = *d;
  } else if (auto a = core::parse_iso(t)) {
    m.instant = a->utc;
  }
  return m;
}

core::Instant jst_midnight(chr::year_month_day d) {
  return core::to_utc(core::Naive(chr::local_days(d)));
}

chr::year_month_day day_before(chr::year_month_day d) { return chr::year_month_day(chr::sys_days(d) - chr::days(1)); }

std::optional<std::string> one_text(SQLite::Database& con, const char* sql) {
  SQLite::Statement q(con, sql);
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getString();
}

// One statement prepared once and run for many rows, binding text without copying it.
class Rows {
 public:
  Rows(SQLite::Database& con, const char* sql) : db_(con.getHandle()) {
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
    if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
  }
  ~Rows() { sqlite3_finalize(st_); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  void text(int i, std::string_view v) { sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC); }
  void text(int i, const std::string& v) { text(i, std::string_view(v)); }
  void text(int i, const char* v) = delete;
  void text(int i, const std::optional<std::string_view>& v) {
    if (v) {
      text(i, *v);
    } else {
      sqlite3_bind_null(st_, i);
    }
  }
  void integer(int i, std::optional<std::int64_t> v) {
    if (v) {
      sqlite3_bind_int64(st_, i, *v);
    } else {
      sqlite3_bind_null(st_, i);
    }
  }
  void real(int i, double v) { sqlite3_bind_double(st_, i, v); }
  // Runs the statement once and makes it ready for the next row.
  void run() {
    int rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw SQLite::Exception(db_, rc);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// The UTC date of a chunk instant ("YYYY-MM-DD"), as the log and the audit row name chunks.
std::string chunk_day(core::Instant t) { return core::iso_utc(t).substr(0, 10); }

// The secondary indexes of order_line (the unique key stays: the upsert needs it).
constexpr std::array<std::string_view, 4> SECONDARY_INDEXES{"ix_ol_date_sku", "ix_ol_sku_date", "ix_ol_sns_unknown",
                                                            "ix_ol_tax"};

// Inside a chunk's block: when the chunk is large beside the lines already stored (a first run,
// a history repair), its secondary indexes are dropped for the block and built again from the
// schema's own statements at the end, a sorted build instead of a random insert per line and
// index. Rolled back with the block on any failure. Measured with 200 000 lines of 5 000 SKUs
// into a table of 600 000: 5.6 s with the indexes kept, 1.1 s with them dropped plus 2.9 s to
// build them again over the 800 000 lines; the build grows with the table, hence the limit.
// Whether a block of `lines` is worth its own index builds. `most` (when not 0): only while the
// table, the block's lines included, holds at most this many lines.
bool worth_deferring(SQLite::Database& con, size_t lines, size_t most = 0) {
  const std::int64_t stored = con.execAndGet("SELECT COALESCE(MAX(order_line_id), 0) FROM order_line").getInt64();
  const auto n = static_cast<std::int64_t>(lines);
  return n >= static_cast<std::int64_t>(BULK_DEFER_FROM.load()) && n * 2 >= stored &&
         (!most || stored + n <= static_cast<std::int64_t>(most));
}

}  // namespace

double num(std::optional<std::string_view> cell, double dflt) {
  if (!cell) return dflt;
  auto v = to_number(*cell);
  if (!v) return dflt;
  return check(*v, *cell);
}

std::int64_t intg(std::optional<std::string_view> cell, std::int64_t dflt) {
  if (!cell) return dflt;
  auto v = to_number(*cell);
  if (!v) return dflt;
  return static_cast<std::int64_t>(std::trunc(check(*v, *cell)));
}

// to_biz_date of a purchase date, remembering the last minute seen: Amazon writes purchase dates
// as "YYYY-MM-DDTHH:MM:SS" and an offset of whole minutes, so the seconds never change the
// Japan day, and a report lists its lines in purchase order.
std::optional<std::string> purchase_day(std::string_view text) {
  thread_local std::string last_key;
  thread_local std::optional<std::string> last_day;
  const bool plain = text.size() >= 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
                     text[16] == ':' && text[17] >= '0' && text[17] <= '5' && text[18] >= '0' && text[18] <= '9';
  if (!plain) return core::to_biz_date(text);
  // The key: everything but the two digits of the seconds.
  const std::string_view key(last_key);
  if (text.size() - 2 == key.size() && text.substr(0, 17) == key.substr(0, 17) && text.substr(19) == key.substr(17)) {
    return last_day;
  }
  last_day = core::to_biz_date(text);
  last_key.assign(text.substr(0, 17)).append(text.substr(19));
  return last_day;
}

int is_sns(std::string_view promotion_ids) {
  std::string s;
  s.reserve(promotion_ids.size());
  for (char c : promotion_ids) {
    if (!is_blank(c)) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s.find("subscribe&save") != std::string::npos || s.find("subscribeandsave") != std::string::npos ? 1 : 0;
}

std::optional<std::string> vine_reason(std::string_view promotion_ids) {
  std::string_view rest = promotion_ids;
  while (true) {
    size_t cut = rest.find_first_of(",;");
    std::string_view token = trim(rest.substr(0, cut));
    if (token.size() >= 5) {
      std::string head(token.substr(0, 5));
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (head == "vine.") {
        std::string_view reason = token.substr(0, token.find('-'));
        while (!reason.empty() && reason.back() == '.') reason.remove_suffix(1);
        return reason.empty() ? std::string("vine") : std::string(reason);
      }
    }
    if (cut == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(cut + 1);
  }
}

std::optional<OrderLine> build_line(const KeepCells& cells, std::string_view marketplace_id,
                                    std::optional<std::int64_t> raw_id) {
  auto key = [&](Col c) { return cells[c] ? trim(*cells[c]) : std::string_view(); };
  OrderLine l;
  l.amazon_order_id = key(ORDER_ID);
  l.order_item_id = key(ITEM_ID);
  l.seller_sku = key(SKU);
  if (l.amazon_order_id.empty() || l.seller_sku.empty()) return std::nullopt;
  // The all-orders report as Amazon documents it has no order-item-id: the SKU keys the item,
  // the same in every report of the order (see LineWriter for a later report that has the id).
  if (l.order_item_id.empty()) l.order_item_id = l.seller_sku;
  if (!cells[PURCHASE_DATE]) return std::nullopt;
  auto day = purchase_day(*cells[PURCHASE_DATE]);
  if (!day) return std::nullopt;
  l.biz_date = std::move(*day);
  l.asin = trimmed_or_null(cells[ASIN]);
  if (!cells[PURCHASE_DATE]->empty()) l.purchased_at = *cells[PURCHASE_DATE];
  l.quantity = intg(cells[QUANTITY]);
  l.item_price = num(cells[ITEM_PRICE]);
  l.item_tax = num(cells[ITEM_TAX]);
  l.shipping_price = num(cells[SHIPPING_PRICE]);
  l.promotion_discount = num(cells[PROMOTION_DISCOUNT]);
  l.order_status = trimmed_or_null(cells[ORDER_STATUS]);
  l.fulfillment_channel = trimmed_or_null(cells[CHANNEL]);
  l.marketplace_id = marketplace_id;
  auto currency = trimmed_or_null(cells[CURRENCY]);
  l.currency = currency ? *currency : std::string_view("JPY");
  if (cells[PRODUCT_NAME] && !cells[PRODUCT_NAME]->empty()) l.product_name = cut_chars(*cells[PRODUCT_NAME], PRODUCT_NAME_MAX);
  l.raw_id = raw_id;
  if (auto ids = trimmed_or_null(cells[PROMOTION_IDS])) l.promotion_ids = cut_chars(*ids, PROMOTION_IDS_MAX);
  if (cells[PROMOTION_IDS]) l.sns = is_sns(*cells[PROMOTION_IDS]);
  return l;
}

namespace {

// The columns an order line upsert writes, in the order of its parameters.
constexpr std::string_view UPSERT_COLUMNS =
    "amazon_order_id, order_item_id, seller_sku, asin, biz_date, purchased_at_utc, quantity,\n"
    "  item_price, item_tax, shipping_price, promotion_discount, order_status, fulfillment_channel, marketplace_id,\n"
    "  currency, raw_id, product_name, promotion_ids, sns";

// Set once a line keyed by its SKU was stored: from then on every order written is looked at for
// a line under Amazon's item id of the same SKU.
constexpr std::string_view SKU_KEYS_SETTING = "order_sku_keys";

// A temporary table without types or indexes that holds lines on their way into order_line.
constexpr std::string_view STAGE = "order_line_stage";

// What a second report does to a line already stored: it replaces what Amazon corrects (a
// pending order first comes without channel and ASIN) and never the SKU, purchase text,
// marketplace or currency; a report without the promotion-ids column keeps the ids and flag
// already known.
constexpr std::string_view ON_CONFLICT = R"sql(
ON CONFLICT(amazon_order_id, order_item_id) DO UPDATE SET
  quantity = excluded.quantity, item_price = excluded.item_price, item_tax = excluded.item_tax,
  shipping_price = excluded.shipping_price, promotion_discount = excluded.promotion_discount,
  order_status = excluded.order_status, biz_date = excluded.biz_date, product_name = excluded.product_name,
  raw_id = excluded.raw_id, fulfillment_channel = excluded.fulfillment_channel, asin = excluded.asin,
  promotion_ids = CASE WHEN excluded.sns IS NULL THEN order_line.promotion_ids ELSE excluded.promotion_ids END,
  sns = COALESCE(excluded.sns, order_line.sns)
)sql";

// `rows` lines in one statement into `table` (parameters ?1..?19 for the first line, ?20..?38 for
// the second, and so on); into order_line an upsert.
std::string upsert_sql(std::size_t rows, std::string_view table = "order_line") {
  std::string sql = fmt::format("INSERT INTO {} ({})\nVALUES ", table, UPSERT_COLUMNS);
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r ? ",\n  (" : "(";
    for (std::size_t c = 1; c <= 19; ++c) sql += fmt::format("{}?{}", c > 1 ? ", " : "", r * 19 + c);
    sql += ")";
  }
  return table == "order_line" ? sql + std::string(ON_CONFLICT) : sql;
}

// How a LineWriter takes its lines into order_line: each statement's worth upserted at once, or
// through the stage, drained in SKU order (for indexes kept in place) or in the order the lines
// came (for a table whose secondary indexes are dropped, where only the unique key takes them).
enum class Staging { NONE, BY_SKU, AS_READ };

// The staged lines upserted (the WHERE keeps ON CONFLICT from reading as a join's ON), in SKU
// order or as they came. A stage never holds two lines of one order item (see LineWriter), so
// the order changes nothing but which ids the lines get; in the order of the SKU-first indexes
// each upsert lands beside the one before, where in file order it lands on another leaf of each.
std::string drain_sql(Staging staging) {
  return fmt::format("INSERT INTO order_line ({0})\nSELECT {0} FROM temp.{1} WHERE true{2}{3}", UPSERT_COLUMNS, STAGE,
                     staging == Staging::BY_SKU ? " ORDER BY seller_sku, biz_date, rowid" : "", ON_CONFLICT);
}

// Lines per upsert statement: one statement's start, journal and checks serve many lines.
// Measured with a generated 1 000 000-line file in blocks of 200 000 with the secondary indexes
// dropped: 0.5-1.1 s a block against 1.6-2.5 s with a statement per line. Bulk blocks write the
// stage below in statements of as many lines.
constexpr std::size_t UPSERT_ROWS = 64;

// Lines staged before one upsert takes them into indexes kept in place: as many as a file's
// block, so that a file's block drains once; an API chunk's block (the whole chunk) drains every
// as many. Each upsert statement copies every page it is the first to change since the statement
// began into its statement journal, and the SKU-first indexes have a page to change for nearly
// every SKU. Measured in sqlite3's shell with 1 000 000 lines of 5 000
// SKUs in blocks of 200 000 into a table of 3 000 000: 28-37 s in statements of 64 lines in file
// order, 21 s in statements of 50 000 in file order, 17 s in statements of 50 000 in SKU order,
// 12-14 s in one statement a block in SKU order (13 s without the statement journal). The stage
// holds about 50 MB; the drain's statement journal a page for each SKU and index, and where order
// ids come in no order of time, as Amazon's do, nearly every page of the unique key: both are kept
// in temporary files (see write_report_lines). A block whose secondary indexes are dropped goes
// through the stage as well, drained as the lines came: its upserts of 64 lines each copied up to
// 64 pages of the unique key into a statement journal of their own, which spills to a temporary
// file past 64 KiB, where one drain copies each page once. Measured with the generated report's
// two API chunks (560 000 and 440 000 lines) into an empty table on a loaded machine: 16.5 s a
// chunk in statements of 64 lines, 10.5-10.7 s through the stage, 12-14.5 s through the stage
// in SKU order (its sort gains nothing where only the unique key takes the lines). One drain
// of a 500 000-line block that keeps the indexes, in place of one every 200 000 lines, gained
// nothing into a table of 3 000 000 (10-15 s for the block either way, the benchmark's report on
// a loaded machine) and held 125 MiB more at the peak.
constexpr std::size_t STAGE_ROWS = 200'000;

// Answers whether the lines are staged, the stage made (empty) on this connection when they are.
bool with_stage(SQLite::Database& con, Staging staging) {
  const bool staged = staging != Staging::NONE;
  if (staged) {
    con.exec(fmt::format("CREATE TEMP TABLE IF NOT EXISTS {} ({})", STAGE, UPSERT_COLUMNS));
    con.exec(fmt::format("DELETE FROM temp.{}", STAGE));
  }
  return staged;
}

// Writes lines through the upsert and the two exclusion statements, each prepared once. Lines are
// held until a statement's worth is gathered (their views must stay valid until `flush`), then
// upserted together and their exclusions written in the order the lines came. Staged, the lines
// go into the stage instead (in statements of as many lines) and from there into order_line by STAGE_ROWS, and at `finish`; the
// exclusions touch another table only, so they need not wait for them. A line of an order item
// the stage holds already drains the stage first, so that a later line still updates an earlier
// one (the keys' views must then stay valid until `finish`).
class LineWriter {
 public:
  explicit LineWriter(SQLite::Database& con, Staging staging = Staging::NONE)
      : table_{con, with_stage(con, staging)},
        stage_(table_.on),
        one_(con, upsert_sql(1, stage_ ? fmt::format("temp.{}", STAGE) : "order_line").c_str()),
        many_(con, upsert_sql(UPSERT_ROWS, stage_ ? fmt::format("temp.{}", STAGE) : "order_line").c_str()),
        add_(con,
             "INSERT INTO excluded_order (amazon_order_id, order_item_id, reason, detail, amount, detected_at) "
             "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"),
        drop_(con, "DELETE FROM excluded_order WHERE amazon_order_id = ? AND order_item_id = ? AND detail = ?"),
        now_(core::iso_utc()) {
    if (stage_) {
      drain_.emplace(con, drain_sql(staging).c_str());
      clear_.emplace(con, fmt::format("DELETE FROM temp.{}", STAGE).c_str());
    }
    // The exclusions this intake made: a line without a Vine mark can only remove one of those,
    // so the other lines need no statement at all.
    SQLite::Statement q(con, "SELECT amazon_order_id || char(9) || order_item_id FROM excluded_order WHERE detail = ?");
    q.bind(1, std::string(VINE_BY_ORDER));
    while (q.executeStep()) ours_.insert(q.getColumn(0).getString());
    sku_keys_ = store::setting(con, SKU_KEYS_SETTING).has_value();
    pending_.reserve(UPSERT_ROWS);
    marks_.reserve(UPSERT_ROWS);
  }

  // The line upserted and its Vine exclusion written (at the latest by `flush`).
  void add(OrderLine l) {
    std::optional<std::string> mark = vine_mark(l);
    add(std::move(l), std::move(mark));
  }
  // The same with the line's Vine mark read already (`vine_mark`).
  void add(OrderLine l, std::optional<std::string> mark) {
    if (is_sku_keyed(l)) sku_keys_ = true;
    if (sku_keys_) touched_.emplace(l.amazon_order_id);
    if (stage_ && !staged_keys_.emplace(l.amazon_order_id, l.order_item_id).second) {
      flush();
      drain();
      staged_keys_.emplace(l.amazon_order_id, l.order_item_id);
    }
    pending_.push_back(std::move(l));
    marks_.push_back(std::move(mark));
    if (pending_.size() == UPSERT_ROWS) flush();
  }

  // Writes the lines held.
  void flush() {
    if (pending_.size() == UPSERT_ROWS) {
      for (std::size_t r = 0; r < UPSERT_ROWS; ++r) bind(many_, static_cast<int>(r * 19), pending_[r]);
      many_.run();
    } else {
      for (const OrderLine& l : pending_) {
        bind(one_, 0, l);
        one_.run();
      }
    }
    written_ += static_cast<std::int64_t>(pending_.size());
    staged_ += stage_ ? pending_.size() : 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) vine(pending_[i], marks_[i]);
    pending_.clear();
    marks_.clear();
    if (staged_ >= STAGE_ROWS) drain();
  }

  // Writes every line given and moves the kept line count past them (call before the block
  // commits, so that the count commits with the lines).
  void finish() {
    flush();
    drain();
    if (!touched_.empty()) merge_sku_keyed();
    store::keep_order_line_count(table_.con);
  }

  std::int64_t written() const { return written_; }

  // The reason of the line's Vine mark, for LineWriter::add.
  static std::optional<std::string> vine_mark(const OrderLine& l) {
    return l.sns && l.promotion_ids ? vine_reason(*l.promotion_ids) : std::nullopt;
  }

 private:
  // The line's upsert parameters from ?at+1.
  static void bind(Rows& up, int at, const OrderLine& l) {
    up.text(at + 1, l.amazon_order_id);
    up.text(at + 2, l.order_item_id);
    up.text(at + 3, l.seller_sku);
    up.text(at + 4, l.asin);
    up.text(at + 5, l.biz_date);
    up.text(at + 6, l.purchased_at);
    up.integer(at + 7, l.quantity);
    up.real(at + 8, l.item_price);
    up.real(at + 9, l.item_tax);
    up.real(at + 10, l.shipping_price);
    up.real(at + 11, l.promotion_discount);
    up.text(at + 12, l.order_status);
    up.text(at + 13, l.fulfillment_channel);
    up.text(at + 14, l.marketplace_id);
    up.text(at + 15, l.currency);
    up.integer(at + 16, l.raw_id);
    up.text(at + 17, l.product_name);
    up.text(at + 18, l.promotion_ids);
    up.integer(at + 19, l.sns ? std::optional<std::int64_t>(*l.sns) : std::nullopt);
  }

  // A line keyed by its SKU (from a report without order-item-id).
  static bool is_sku_keyed(const OrderLine& l) { return l.order_item_id == l.seller_sku; }

  // An order item stored once whichever reports named it: where an order has a line of a SKU
  // under Amazon's item id, its line keyed by that SKU goes, the newer of the two giving the
  // values when the SKU has one such line only; the Vine exclusion of the SKU key goes with it.
  void merge_sku_keyed() {
    static constexpr std::string_view REAL = "r.amazon_order_id = s.amazon_order_id AND r.seller_sku = s.seller_sku "
                                             "AND r.order_item_id <> r.seller_sku";
    SQLite::Database& con = table_.con;
    SQLite::Statement take(con, fmt::format(
        "UPDATE order_line AS r SET quantity = s.quantity, item_price = s.item_price, item_tax = s.item_tax, "
        "shipping_price = s.shipping_price, promotion_discount = s.promotion_discount, order_status = s.order_status, "
        "biz_date = s.biz_date, product_name = s.product_name, raw_id = s.raw_id, "
        "fulfillment_channel = s.fulfillment_channel, asin = s.asin, "
        "promotion_ids = CASE WHEN s.sns IS NULL THEN r.promotion_ids ELSE s.promotion_ids END, "
        "sns = COALESCE(s.sns, r.sns) "
        "FROM order_line AS s WHERE r.amazon_order_id = ?1 AND s.amazon_order_id = ?1 "
        "AND s.order_item_id = s.seller_sku AND {} AND s.order_line_id > r.order_line_id "
        "AND (SELECT COUNT(*) FROM order_line AS x WHERE x.amazon_order_id = ?1 AND x.seller_sku = s.seller_sku "
        "AND x.order_item_id <> x.seller_sku) = 1", REAL));
    SQLite::Statement unmark(con, fmt::format(
        "DELETE FROM excluded_order WHERE amazon_order_id = ?1 AND detail = ?2 AND order_item_id IN "
        "(SELECT s.order_item_id FROM order_line AS s WHERE s.amazon_order_id = ?1 AND s.order_item_id = s.seller_sku "
        "AND EXISTS (SELECT 1 FROM order_line AS r WHERE {}))", REAL));
    SQLite::Statement drop(con, fmt::format(
        "DELETE FROM order_line AS s WHERE s.amazon_order_id = ?1 AND s.order_item_id = s.seller_sku "
        "AND EXISTS (SELECT 1 FROM order_line AS r WHERE {})", REAL));
    for (const std::string& order : touched_) {
      for (SQLite::Statement* q : {&take, &unmark, &drop}) {
        q->bind(1, order);
        if (q == &unmark) q->bind(2, std::string(VINE_BY_ORDER));
        q->exec();
        q->reset();
      }
    }
    if (!store::setting(con, SKU_KEYS_SETTING)) store::set_setting_text(con, SKU_KEYS_SETTING, "1");
  }

  // The staged lines upserted into order_line, the stage emptied.
  void drain() {
    staged_keys_.clear();
    if (!staged_) return;
    drain_->run();
    clear_->run();
    staged_ = 0;
  }

  // The line's Vine exclusion: inserted for a Vine mark, the one this intake made removed without.
  void vine(const OrderLine& l, const std::optional<std::string>& reason) {
    if (!l.sns) return;  // a report without promotion ids says nothing about Vine
    if (reason) {
      add_.text(1, l.amazon_order_id);
      add_.text(2, l.order_item_id);
      add_.text(3, *reason);
      add_.text(4, VINE_BY_ORDER);
      add_.real(5, l.item_price);
      add_.text(6, now_);
      add_.run();
      // A later line of the same report without the mark must still find it.
      ours_.insert(key_.assign(l.amazon_order_id).append(1, '\t').append(l.order_item_id));
      return;
    }
    if (ours_.empty()) return;
    key_.assign(l.amazon_order_id).append(1, '\t').append(l.order_item_id);
    if (!ours_.count(key_)) return;
    drop_.text(1, l.amazon_order_id);
    drop_.text(2, l.order_item_id);
    drop_.text(3, VINE_BY_ORDER);
    drop_.run();
  }

  // Drops the stage once the statements below are finalized, so that the connection is left
  // without temporary tables.
  struct StageTable {
    SQLite::Database& con;
    bool on;
    ~StageTable() {
      if (!on) return;
      try {
        con.exec(fmt::format("DROP TABLE IF EXISTS temp.{}", STAGE));
      } catch (...) {
      }
    }
  } table_;
  bool stage_;
  Rows one_, many_, add_, drop_;
  std::optional<Rows> drain_, clear_;
  std::size_t staged_ = 0;
  struct KeyHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
      const std::hash<std::string_view> h;
      return h(k.first) * 31 ^ h(k.second);
    }
  };
  std::unordered_set<std::pair<std::string_view, std::string_view>, KeyHash> staged_keys_;  // staged and pending
  std::string now_;
  std::unordered_set<std::string> ours_;
  std::string key_;
  std::vector<OrderLine> pending_;
  std::vector<std::optional<std::string>> marks_;  // of pending_
  std::int64_t written_ = 0;
  // Whether lines keyed by their SKU were ever stored, and the orders written since they are.
  bool sku_keys_ = false;
  std::set<std::string> touched_;
};

// The lines of a report's text split, built and their Vine marks read on a thread of their own,
// handed over in file order in batches while the caller writes the ones before. A number the
// check refuses reaches the caller from `next` after every line before it, as it would had the
// caller built the lines itself.
class LineFeed {
 public:
  struct Built {
    OrderLine line;
    std::optional<std::string> mark;
  };

  LineFeed(std::string_view text, std::string_view marketplace_id, std::optional<std::int64_t> raw_id)
      : thread_([this, text, marketplace_id, raw_id] { build(text, marketplace_id, raw_id); }) {}
  ~LineFeed() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  LineFeed(const LineFeed&) = delete;
  LineFeed& operator=(const LineFeed&) = delete;

  // The next batch into `batch`; false once every line was handed over.
  bool next(std::vector<Built>& batch) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    batch = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return true;
  }
  // Data rows of the text (once `next` answered false).
  std::size_t rows() const { return rows_; }
  // Lines that end before a column read, not read (once `next` answered false).
  std::size_t short_rows() const { return short_; }

 private:
  // Lines a batch; batches built ahead of the writer.
  static constexpr std::size_t BATCH = 4096, AHEAD = 4;
  struct Stopped {};

  void build(std::string_view text, std::string_view marketplace_id, std::optional<std::int64_t> raw_id) {
    std::vector<Built> batch;
    std::exception_ptr error;
    std::size_t rows = 0, short_lines = 0;
    try {
      rows = ingest::scan_tsv(text, KEEP, [&](const ingest::TsvRow& row) {
               // A line that ends before a column read is not read (its trailing empty cells
               // alone may be missing).
               if (!row.reaches_all()) {
                 ++short_lines;
                 return;
               }
               KeepCells cells;
               for (size_t i = 0; i < KEEP.size(); ++i)
                 if (row.reaches(i)) cells[i] = row[i];
               if (auto l = build_line(cells, marketplace_id, raw_id)) {
                 std::optional<std::string> mark = LineWriter::vine_mark(*l);
                 batch.push_back({std::move(*l), std::move(mark)});
                 if (batch.size() == BATCH) hand_over(batch);
               }
             }, ingest::TsvShort::pad).rows - short_lines;
    } catch (const Stopped&) {
      return;
    } catch (...) {
      error = std::current_exception();
    }
    try {
      if (!batch.empty()) hand_over(batch);  // the lines before a refused number go first
    } catch (const Stopped&) {
      return;
    }
    std::lock_guard lock(mu_);
    rows_ = rows;
    short_ = short_lines;
    error_ = error;
    done_ = true;
    changed_.notify_all();
  }

  // Waits for room; throws Stopped once the writer has gone.
  void hand_over(std::vector<Built>& batch) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ready_.size() < AHEAD || stop_; });
    if (stop_) throw Stopped{};
    ready_.push_back(std::move(batch));
    batch.clear();
    batch.reserve(BATCH);
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<Built>> ready_;
  bool done_ = false, stop_ = false;
  std::exception_ptr error_;
  std::size_t rows_ = 0, short_ = 0;
  std::thread thread_;  // last: starts once the members above are made
};

// The row triggers on order_line that a bulk block suspends, as pairs (on insert, on update) of
// what they keep: the table's change stamp, the stale tax SKU-months and the sums of the SKUs
// without a `sku` row. Each costs about a microsecond a line. The upsert never deletes a line nor
// changes its id, so the delete triggers and those of the kept line count never fire in it and
// stay in place.
enum KeptBy : std::size_t { STAMP, TAX, UNMAPPED };
constexpr std::array<std::array<std::string_view, 2>, 3> ROW_TRIGGERS{{
    {"data_change_order_line_insert", "data_change_order_line_update"},
    {"tr_ol_tax_insert", "tr_ol_tax_update"},
    {"tr_ol_unmapped_insert", "tr_ol_unmapped_update"},
}};

// What of a line's change each update trigger reads (its WHEN, the `sku` row aside): the tax
// months' fields, and those of the unmapped sums.
constexpr std::string_view TAX_CHANGE =
    "(OLD.seller_sku IS NOT NEW.seller_sku OR OLD.biz_date IS NOT NEW.biz_date"
    " OR OLD.order_status IS NOT NEW.order_status OR OLD.item_price IS NOT NEW.item_price"
    " OR OLD.item_tax IS NOT NEW.item_tax)";
constexpr std::string_view UNMAPPED_CHANGE =
    "(OLD.seller_sku IS NOT NEW.seller_sku OR OLD.asin IS NOT NEW.asin OR OLD.biz_date IS NOT NEW.biz_date"
    " OR OLD.quantity IS NOT NEW.quantity OR OLD.item_price IS NOT NEW.item_price"
    " OR OLD.product_name IS NOT NEW.product_name"
    " OR (COALESCE(OLD.order_status, '') = 'Cancelled') <> (COALESCE(NEW.order_status, '') = 'Cancelled'))";

// The lines a block overwrote where a suspended update trigger would have read the change: ids,
// SKU-months before and after, and which of the kept tables the change concerns.
constexpr std::string_view OVERWRITTEN = "order_line_overwritten";

// The SKUs of the lines that stood before the block (id at most ?1) and that it changed where
// the unmapped sums read.
constexpr std::string_view RESUM_SKUS =
    "SELECT old_sku FROM temp.order_line_overwritten WHERE unmapped AND id <= ?1"
    " UNION SELECT new_sku FROM temp.order_line_overwritten WHERE unmapped AND id <= ?1";

// The sums of those SKUs (the ones without a `sku` row) from all their lines, as the migration
// that made the table sums them, by the SKU index.
constexpr std::string_view RESUM = R"sql(
INSERT INTO unmapped_line_total (seller_sku, asin, counted, lines, qty, revenue, last, name)
SELECT seller_sku, COALESCE(asin, ''), COALESCE(order_status, '') <> 'Cancelled', COUNT(*), SUM(quantity),
  TOTAL(item_price), MAX(biz_date), MAX(product_name)
FROM order_line o WHERE seller_sku IN (@SKUS) AND NOT EXISTS (SELECT 1 FROM sku WHERE sku.seller_sku = o.seller_sku)
GROUP BY 1, 2, 3
)sql";

// One SKU, ASIN and cancelled-or-not of the lines new in a block added to its sums, where the
// SKU has no `sku` row, as the insert trigger adds one line.
constexpr std::string_view ADD_SUMS = R"sql(
INSERT INTO unmapped_line_total (seller_sku, asin, counted, lines, qty, revenue, last, name)
SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8 WHERE NOT EXISTS (SELECT 1 FROM sku WHERE seller_sku = ?1)
ON CONFLICT (seller_sku, asin, counted) DO UPDATE SET lines = lines + excluded.lines, qty = qty + excluded.qty,
  revenue = revenue + excluded.revenue, last = MAX(last, excluded.last),
  name = CASE WHEN name IS NULL OR excluded.name > name THEN excluded.name ELSE name END
)sql";

// The lines new in a block (ids above ?1) read once, in id order (NOT INDEXED: the planner would
// rather walk a SKU index over the whole table and look each line up).
constexpr std::string_view NEW_LINES =
    "SELECT seller_sku, biz_date, asin, order_status, quantity, item_price, product_name "
    "FROM order_line NOT INDEXED WHERE order_line_id > ?1";

// Inside a large block: order_line's row triggers dropped (ROW_TRIGGERS; a pair only where the
// table has both) and their effect written once by `apply`, set-based, before they are made again
// from their own stored statements. Ids only grow, so the lines new in the block are those above
// the largest id before it, read once as they stand at its end (a line new in the block and
// overwritten in it counts with its last values, as its triggers would leave it). An overwritten
// line's old values are gone by then (and its SKU is the stored one, which the upsert keeps, not
// the report's): a temporary trigger logs its SKU-months before and after wherever a suspended
// update trigger would have read the change, so that both months are marked and the SKU's sums
// are summed again from its lines (by the SKU index, once a block, where the update trigger read
// them again for nearly every line). Rolled back with the block on any failure.
class BlockTriggers {
 public:
  BlockTriggers(SQLite::Database& con, bool on)
      : con_(con),
        before_(con.execAndGet("SELECT COALESCE(MAX(order_line_id), 0) FROM order_line").getInt64()),
        // Past 2^62 an id might be drawn below the largest one.
        names_(on && before_ < (std::int64_t(1) << 62) ? present(con) : std::vector<std::string_view>()),
        triggers_(con, "order_line", names_) {
    if (!suspended(TAX) && !suspended(UNMAPPED)) return;
    con.exec(fmt::format("CREATE TEMP TABLE {} (id INTEGER, old_sku TEXT, old_ym TEXT, new_sku TEXT, new_ym TEXT, "
                         "tax INTEGER, unmapped INTEGER)",
                         OVERWRITTEN));
    con.exec(fmt::format("CREATE TEMP TRIGGER {0}_log AFTER UPDATE ON order_line WHEN {1} OR {2}\n"
                         "BEGIN\n  INSERT INTO {0} VALUES (OLD.order_line_id, OLD.seller_sku, substr(OLD.biz_date, 1, 7), "
                         "NEW.seller_sku, substr(NEW.biz_date, 1, 7), {1}, {2});\nEND",
                         OVERWRITTEN, suspended(TAX) ? TAX_CHANGE : "0", suspended(UNMAPPED) ? UNMAPPED_CHANGE : "0"));
    logged_ = true;
  }
  ~BlockTriggers() { drop_log(); }
  BlockTriggers(const BlockTriggers&) = delete;
  BlockTriggers& operator=(const BlockTriggers&) = delete;

  // The effect of the suspended triggers for the block's lines (`wrote`: it wrote any), the
  // triggers made again (call after the indexes are built again, before the block commits).
  void apply(bool wrote) {
    if (wrote && suspended(STAMP))
      con_.exec("UPDATE data_change SET stamp = random() WHERE table_name IN ('order_line', 'order_line:sold')");
    if (wrote && (suspended(TAX) || suspended(UNMAPPED))) add_new_lines();
    if (suspended(TAX)) {
      run("INSERT INTO tax_month_stale (seller_sku, ym) SELECT old_sku, old_ym FROM temp.order_line_overwritten "
          "WHERE tax UNION SELECT new_sku, new_ym FROM temp.order_line_overwritten WHERE tax ON CONFLICT DO NOTHING");
    }
    if (suspended(UNMAPPED)) {
      // The SKUs of overwritten lines summed anew from all their lines, the new ones included.
      run(fmt::format("DELETE FROM unmapped_line_total WHERE seller_sku IN ({})", RESUM_SKUS));
      std::string resum(RESUM);
      run(resum.replace(resum.find("@SKUS"), 5, RESUM_SKUS));
    }
    triggers_.restore();
    drop_log();
  }

 private:
  // The trigger pairs order_line has whole.
  static std::vector<std::string_view> present(SQLite::Database& con) {
    std::vector<std::string_view> out;
    SQLite::Statement q(con, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'order_line' "
                             "AND name IN (?, ?)");
    for (const auto& pair : ROW_TRIGGERS) {
      q.bind(1, std::string(pair[0]));
      q.bind(2, std::string(pair[1]));
      if (q.executeStep() && q.getColumn(0).getInt() == 2) out.insert(out.end(), pair.begin(), pair.end());
      q.reset();
    }
    return out;
  }

  bool suspended(KeptBy k) const { return triggers_.dropped(ROW_TRIGGERS[k][0]); }

  // The lines new in the block read once and summed here: the SKU-months they fall in marked
  // stale, their sums per SKU, ASIN and cancelled-or-not added to the kept ones (a GROUP BY
  // would sort every line; a block has a few thousand such groups). Each line looks its SKU up
  // once, by its text in the row, and finds its month and group among the SKU's few; lines of
  // one SKU in a row (a staged block's ids follow the SKU order) look it up once for all.
  void add_new_lines() {
    struct Sums {
      std::string asin;
      bool counted = false;
      std::int64_t lines = 0, qty = 0;
      double revenue = 0;
      std::string last;
      std::optional<std::string> name;
    };
    struct OfSku {
      std::vector<std::string> months;  // "YYYY-MM"
      std::vector<Sums> groups;
    };
    struct TextHash {
      using is_transparent = void;
      std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>()(v); }
    };
    std::unordered_map<std::string, OfSku, TextHash, std::equal_to<>> skus;
    const bool tax = suspended(TAX), unmapped = suspended(UNMAPPED);
    sqlite3* db = con_.getHandle();
    sqlite3_stmt* raw = nullptr;
    if (const int rc = sqlite3_prepare_v2(db, NEW_LINES.data(), static_cast<int>(NEW_LINES.size()), &raw, nullptr);
        rc != SQLITE_OK) {
      throw SQLite::Exception(db, rc);
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> q(raw, sqlite3_finalize);
    sqlite3_bind_int64(raw, 1, before_);
    auto text = [raw](int i) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
      return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, i))) : std::string_view();
    };
    OfSku* of = nullptr;
    std::string last_sku;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      const std::string_view sku = text(0), day = text(1);
      if (!of || sku != last_sku) {
        auto it = skus.find(sku);
        if (it == skus.end()) it = skus.emplace(std::string(sku), OfSku{}).first;
        of = &it->second;
        last_sku.assign(sku);
      }
      if (tax) {
        const std::string_view ym = day.substr(0, 7);
        if (std::find(of->months.begin(), of->months.end(), ym) == of->months.end()) of->months.emplace_back(ym);
      }
      if (!unmapped) continue;
      const std::string_view asin = text(2);
      const bool counted = text(3) != "Cancelled";
      auto g = std::find_if(of->groups.begin(), of->groups.end(),
                            [&](const Sums& s) { return s.counted == counted && s.asin == asin; });
      if (g == of->groups.end()) {
        g = of->groups.emplace(of->groups.end());
        g->asin = asin;
        g->counted = counted;
      }
      ++g->lines;
      g->qty += sqlite3_column_int64(raw, 4);
      g->revenue += sqlite3_column_double(raw, 5);  // 0 for none, as TOTAL takes it
      if (day > g->last) g->last = day;
      if (sqlite3_column_type(raw, 6) != SQLITE_NULL && (!g->name || text(6) > *g->name)) g->name = std::string(text(6));
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(db, rc);
    SQLite::Statement mark(con_, "INSERT INTO tax_month_stale (seller_sku, ym) VALUES (?, ?) ON CONFLICT DO NOTHING");
    SQLite::Statement add(con_, std::string(ADD_SUMS));
    for (const auto& [sku, of_sku] : skus) {
      for (const std::string& ym : of_sku.months) {
        mark.bind(1, sku);
        mark.bind(2, ym);
        mark.exec();
        mark.reset();
      }
      for (const Sums& g : of_sku.groups) {
        add.bind(1, sku);
        add.bind(2, g.asin);
        add.bind(3, g.counted ? 1 : 0);
        add.bind(4, static_cast<int64_t>(g.lines));
        add.bind(5, static_cast<int64_t>(g.qty));
        add.bind(6, g.revenue);
        add.bind(7, g.last);
        if (g.name) {
          add.bind(8, *g.name);
        } else {
          add.bind(8);
        }
        add.exec();
        add.reset();
      }
    }
  }

  void run(const std::string& sql) {
    SQLite::Statement st(con_, sql);
    if (sql.find("?1") != std::string::npos) st.bind(1, static_cast<int64_t>(before_));
    st.exec();
  }

  // The log and its trigger dropped, so that the connection is left without temporary objects
  // (a failed block's rollback takes them too).
  void drop_log() {
    if (!logged_) return;
    logged_ = false;
    try {
      con_.exec(fmt::format("DROP TRIGGER IF EXISTS temp.{0}_log; DROP TABLE IF EXISTS temp.{0}", OVERWRITTEN));
    } catch (...) {
    }
  }

  SQLite::Database& con_;
  std::int64_t before_;
  std::vector<std::string_view> names_;
  store::SuspendedTriggers triggers_;
  bool logged_ = false;
};

void set_row_count(SQLite::Database& con, std::int64_t raw_id, std::int64_t rows) {
  SQLite::Statement st(con, "UPDATE raw_report SET row_count = ? WHERE raw_id = ? AND row_count IS NULL");
  st.bind(1, static_cast<int64_t>(rows));
  st.bind(2, static_cast<int64_t>(raw_id));
  st.exec();
}

}  // namespace

std::int64_t write_lines(SQLite::Database& con, const std::vector<OrderLine>& lines) {
  store::BulkSettings bulk(con, lines.size());
  return store::atomic(con, [&] {
    LineWriter w(con);
    for (const OrderLine& l : lines) w.add(l);
    w.finish();
    return w.written();
  }, "order_lines");
}

StoredRows store_rows(SQLite::Database& con, const std::vector<OrderRow>& rows, std::string_view marketplace_id,
                      std::optional<std::int64_t> raw_id) {
  static const std::vector<std::string> keep(KEEP.begin(), KEEP.end());
  static const std::vector<std::string> drop(DROP_PII.begin(), DROP_PII.end());
  std::set<std::string_view> pii;
  std::vector<OrderLine> lines;
  lines.reserve(rows.size());
  for (const OrderRow& row : rows) {
    KeepCells cells;
    for (size_t i = 0; i < keep.size(); ++i) {
      auto it = row.find(keep[i]);
      if (it != row.end()) cells[i] = it->second;
    }
    for (const std::string& name : drop) {
      if (row.count(name)) pii.insert(name);
    }
    if (auto l = build_line(cells, marketplace_id, raw_id)) lines.push_back(std::move(*l));
  }
  StoredRows out;
  out.stored = lines.empty() ? 0 : write_lines(con, lines);
  out.pii = static_cast<std::int64_t>(pii.size());
  return out;
}

BulkLines write_report_lines(SQLite::Database& con, std::string_view text, std::string_view marketplace_id,
                             std::optional<std::int64_t> raw_id, std::size_t expected_rows, std::size_t block_lines,
                             std::size_t deferred_lines, const std::function<void(std::int64_t rows)>& last,
                             const std::function<std::int64_t()>& first) {
  BulkLines out;
  store::BulkSettings bulk(con, expected_rows);
  // Declared in this order so that a failure unwinds the writer, then the trigger and index
  // plans, then the block (whose rollback also brings back any index or trigger it dropped).
  std::optional<store::AtomicBlock> block;
  std::optional<store::DeferredIndexes> deferred;
  std::optional<BlockTriggers> triggers;
  std::optional<LineWriter> w;
  std::size_t left = expected_rows, in_block = 0, limit = 0;
  const std::size_t longest = std::max(block_lines, deferred_lines);
  auto open = [&] {
    // The plan is read before the block, as temporary data can only move between blocks.
    limit = block_lines;
    bool drop = false;
    if (block_lines && longest > block_lines) {
      drop = worth_deferring(con, std::min(longest, left), longest);
      if (drop) limit = longest;
    }
    if (!drop) drop = worth_deferring(con, block_lines ? std::min(block_lines, left) : left);
    // Temporary data goes to files in every block. A block that keeps the indexes holds its stage,
    // the drain's sort of it and the drain's statement journal (a copy of every page the one
    // upsert changes, nearly all of the unique key's) there: in memory they took a 500 000-line
    // file into a table of 3 000 000 lines to 2.8 times its decoded text at the peak, in files to
    // 1.8 times, at the same speed (30-31 s on a loaded machine). A block that drops them holds
    // its stage there too, and sorts its index builds on helper threads there.
    bulk.temp_in_memory(false);
    block.emplace(con, "order_bulk");
    deferred.emplace(con, "order_line", drop ? std::span<const std::string_view>(SECONDARY_INDEXES)
                                              : std::span<const std::string_view>());
    // Every block writes through the stage; one that keeps the indexes drains it in SKU order.
    const bool kept = !deferred->dropped();
    const std::size_t lines = limit ? std::min(limit, left) : left;
    triggers.emplace(con, !kept || lines >= BULK_TRIGGERS_FROM.load());
    if (kept) bulk.indexed_rows(expected_rows);
    w.emplace(con, kept ? Staging::BY_SKU : Staging::AS_READ);
  };
  auto close = [&] {
    w->finish();
    out.stored += w->written();
    const bool wrote = w->written() > 0;
    w.reset();
    deferred->rebuild();
    deferred.reset();
    triggers->apply(wrote);
    triggers.reset();
    block->commit();
    block.reset();
  };
  open();
  if (first) raw_id = first();
  {
    LineFeed feed(text, marketplace_id, raw_id);  // before the writer unwinds, it stops
    std::vector<LineFeed::Built> batch;
    while (feed.next(batch)) {
      for (LineFeed::Built& b : batch) {
        // The line's views point into `text`, which outlives the writer.
        w->add(std::move(b.line), std::move(b.mark));
        if (limit && ++in_block == limit) {
          left -= std::min(left, in_block);
          in_block = 0;
          close();
          open();
        }
      }
    }
    out.rows = static_cast<std::int64_t>(feed.rows());
    out.short_rows = static_cast<std::int64_t>(feed.short_rows());
  }
  if (last) last(out.rows);
  close();
  return out;
}

ChunkStored store_report(SQLite::Database& con, std::string_view text, const ingest::Chunk& chunk,
                         std::string_view marketplace_id) {
  ChunkStored out;
  const std::vector<std::string> header = ingest::tsv_header(text);
  for (std::string_view name : DROP_PII) {
    if (std::find(header.begin(), header.end(), name) != header.end()) out.pii.emplace_back(name);
  }

  // The audit row stays even when a number refuses the chunk. It is written in the chunk's block,
  // row count included, so that a stopped process never leaves it without its count.
  RawReport raw{SRC_SP_API, ingest::ORDERS, chunk_day(chunk.start), chunk_day(chunk.end), sha256_hex(text),
                std::nullopt, std::string(NOTE_NO_PII)};
  // Each line is built and its numbers checked before it is written; the whole chunk is one
  // block, so a refused number leaves nothing of it, without holding every line in memory.
  try {
    std::int64_t raw_id = 0;
    const BulkLines b = write_report_lines(
        con, text, marketplace_id, std::nullopt, text.size() / 256, 0, 0,
        [&](std::int64_t rows) { set_row_count(con, raw_id, rows); }, [&] { return raw_id = record_raw(con, raw); });
    out.rows = b.rows;
    out.stored = b.stored;
    out.short_rows = b.short_rows;
  } catch (...) {
    try {
      raw.row_count = static_cast<std::int64_t>(ingest::scan_tsv(text, {}, [](const ingest::TsvRow&) {}).rows);
      record_raw(con, raw);
    } catch (...) {
    }
    throw;
  }
  return out;
}

// --- the order mark ----------------------------------------------------------------------------

std::optional<core::Instant> resume_point(SQLite::Database& con) {
  auto m = order_mark(con);
  if (!m) return std::nullopt;
  if (m->day) return jst_midnight(day_before(*m->day));
  if (m->instant) return *m->instant - OVERLAP;
  throw core::UserError("注文の取り込み記録が読めません: " + ingest::quoted(get_mark(con, MARK_ORDER).value_or("")));
}

FetchStart fetch_start(SQLite::Database& con, core::Instant end, bool partial) {
  auto m = order_mark(con);
  if (!m) return {end - chr::days(FIRST_DAYS), fmt::format("初回のため {}日分", FIRST_DAYS)};
  auto resume = resume_point(con);  // raises for a mark of neither form
  if (m->day) {
    if (partial) return {*resume, "前回の記録が日付だけのため、前日の0時から"};
    return {end - chr::days(ROLL_DAYS), fmt::format("取りこぼしを埋めるため {}日分を取り直し", ROLL_DAYS)};
  }
  if (partial) return {*resume, "前回の続きから（2時間重ねて）"};
  return {std::min(*resume, end - chr::days(ROLL_DAYS)),
          fmt::format("直近 {}日を取り直し（保留中の注文の変化を入れる）", ROLL_DAYS)};
}

std::optional<std::string> taken_upto(SQLite::Database& con) {
  std::optional<std::string> best = one_text(con, "SELECT MAX(biz_date) FROM order_line");
  auto m = order_mark(con);
  std::optional<std::string> mark_day;
  if (m && m->day) mark_day = core::format_date(*m->day);
  if (m && m->instant) mark_day = core::to_biz_date(*m->instant);
  if (mark_day && (!best || *mark_day > *best)) best = mark_day;
  return best;
}

// --- order-history repair ----------------------------------------------------------------------

std::optional<std::string> hist_state(SQLite::Database& con) {
  auto raw = get_mark(con, HIST_KEY);
  if (!raw) return std::nullopt;
  return std::string(trim(*raw));
}

void set_hist(SQLite::Database& con, std::string_view value) { set_mark(con, HIST_KEY, value); }

core::Instant hist_edge(SQLite::Database& con, core::Instant now) {
  core::Instant edge = now - chr::days(HIST_DAYS);
  if (auto first = one_text(con, "SELECT MIN(biz_date) FROM order_line")) {
    if (auto d = core::parse_date(*first)) edge = std::max(edge, jst_midnight(day_before(*d)));
  }
  return edge;
}

core::Instant hist_top(SQLite::Database& con, core::Instant now) {
  if (auto s = hist_state(con); s && *s != HIST_DONE && core::parse_date(*s) == std::nullopt) {
    if (auto a = core::parse_iso(*s)) return a->utc;
  }
  return now - chr::days(ROLL_DAYS) + OVERLAP;
}

std::vector<ingest::Chunk> hist_chunks(core::Instant top, core::Instant edge, std::optional<int> n) {
  std::vector<ingest::Chunk> out = ingest::split_range(edge, top, ROLL_DAYS);
  if (n && static_cast<int>(out.size()) > *n) out.resize(static_cast<size_t>(std::max(*n, 0)));
  return out;
}

std::vector<ingest::Chunk> hist_plan(SQLite::Database& con, core::Instant now, int n) {
  if (hist_state(con) == HIST_DONE) return {};
  return hist_chunks(hist_top(con, now), hist_edge(con, now), n);
}

bool hist_due(SQLite::Database& con, std::optional<core::Instant> now) {
  return !hist_plan(con, now.value_or(core::now_utc()), 1).empty();
}

bool hist_started(SQLite::Database& con) {
  auto s = hist_state(con);
  return s && *s != HIST_DONE;
}

FilledUnknown fill_unknown(SQLite::Database& con, std::string_view first_day) {
  FilledUnknown out;
  SQLite::Statement q(con, "SELECT COUNT(*), MIN(biz_date), MAX(biz_date) FROM order_line WHERE sns IS NULL AND biz_date >= ?");
  q.bind(1, std::string(first_day));
  q.executeStep();
  out.count = q.getColumn(0).getInt64();
  if (out.count == 0) return out;
  out.first = q.getColumn(1).getString();
  out.last = q.getColumn(2).getString();
  SQLite::Statement up(con, "UPDATE order_line SET sns = 0 WHERE sns IS NULL AND biz_date >= ?");
  up.bind(1, std::string(first_day));
  up.exec();
  return out;
}

// --- intake ------------------------------------------------------------------------------------

OrderIngestResult ingest(SQLite::Database& con, ingest::ReportClient& client, core::Instant start, core::Instant end,
                    std::string_view marketplace_id, const LineLog& log, bool save_state) {
  const std::vector<ingest::Chunk> chunks = ingest::split_range(start, end, ingest::MAX_RANGE_DAYS);
  const size_t n = chunks.size();
  log(fmt::format("注文レポートを取り込みます（{}区間）", n));
  OrderIngestResult out;
  std::set<std::string> pii;
  for (size_t i = 0; i < n; ++i) {
    const ingest::Chunk& c = chunks[i];
    const std::string head = fmt::format("  [{}/{}] {}〜{}: ", i + 1, n, chunk_day(c.start), chunk_day(c.end));
    std::optional<std::string> text = client.fetch(ingest::ORDERS, c.start, c.end, {}, "amazon-order-id", true);
    if (!text) {
      out.failed.emplace_back(chunk_day(c.start), chunk_day(c.end));
      log(head + "取得できず");
      continue;
    }
    if (text->empty()) {
      log(head + "0行（データなし）");
      continue;
    }
    ChunkStored s = store_report(con, *text, c, marketplace_id);
    text.reset();
    pii.insert(s.pii.begin(), s.pii.end());
    out.stored += s.stored;
    log(head + fmt::format("{}行 → {}件", core::with_commas(s.rows), core::with_commas(s.stored)));
    if (s.short_rows) {
      out.short_rows += s.short_rows;
      log(head + fmt::format("[警告] {}行は列が足りないので読めませんでした", core::with_commas(s.short_rows)));
    }
    // Lines of which none could be read are no proof that the period is in.
    if (s.rows + s.short_rows > 0 && s.stored == 0) {
      out.failed.emplace_back(chunk_day(c.start), chunk_day(c.end));
      log(head + "[警告] どの行も読めませんでした（注文番号・SKU・購入日の列を確かめてください）");
    }
    if (i + 1 < n) client.clock().sleep_for(CHUNK_PAUSE);
  }
  if (save_state && out.failed.empty()) set_mark(con, MARK_ORDER, end);
  out.pii_dropped.assign(pii.begin(), pii.end());
  return out;
}

// --- developer command line --------------------------------------------------------------------

namespace {

constexpr std::string_view ORDERS_USAGE =
    "使い方: fetch orders [--days N | --from YYYY-MM-DD] [--to YYYY-MM-DD] [--profile P]\n"
    "  --days N     今から N 日前から\n"
    "  --from, --to その日の 0 時（UTC）から / まで\n"
    "  指定がなければ前回の続きから（記録も進めます）\n";

core::Instant utc_midnight(const std::string& text, const char* option) {
  auto d = core::parse_date(text);
  if (!d) throw core::UserError(fmt::format("{} は YYYY-MM-DD で指定してください: {}", option, text));
  return core::Instant(chr::sys_days(*d));
}

}  // namespace

int orders_main(const std::vector<std::string>& args) {
  std::optional<std::string> profile, from, to;
  std::optional<long> days;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw core::UserError(a + " には値が要ります");
      return args[++i];
    };
    if (a == "-h" || a == "--help") {
      fmt::print("{}", ORDERS_USAGE);
      return 0;
    } else if (a == "--days") {
      const std::string v = value();
      char* end = nullptr;
      long d = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || d <= 0) throw core::UserError("--days には 1 以上の日数を指定してください: " + v);
      days = d;
    } else if (a == "--from") {
      from = value();
    } else if (a == "--to") {
      to = value();
    } else if (a == "--profile") {
      profile = value();
    } else {
      fmt::print(stderr, "知らないオプションです: {}\n{}", a, ORDERS_USAGE);
      return 2;
    }
  }
  if (days && from) throw core::UserError("--days と --from は一緒に使えません");

  CliContext ctx(profile);
  SQLite::Database& con = ctx.con();
  const LineLog log = stdout_log();
  const core::Instant end = to ? utc_midnight(*to, "--to") : ingest::safe_end();
  core::Instant start;
  bool save_state = false;
  if (days || from) {
    start = days ? ingest::safe_end() - chr::days(*days) : utc_midnight(*from, "--from");
    // The mark moves only over a range that ends now and leaves no gap behind the last one.
    auto resume = resume_point(con);
    save_state = !to && resume && start <= *resume;
  } else {
    FetchStart fs = fetch_start(con, end, /*partial=*/true);
    start = fs.start;
    save_state = !to;
    fmt::print("取る範囲: {}\n", fs.reason);
  }
  if (!save_state) fmt::print("この範囲では注文の記録（前回の続き）は動かしません\n");

  const std::int64_t job = job_begin(con, "ingest_orders");
  OrderIngestResult r;
  try {
    ingest::ReportClient client(ctx.sp_endpoint(), ctx.marketplace(), ctx.sp_headers(), log);
    r = ingest(con, client, start, end, ctx.marketplace(), log, save_state);
    job_finish(con, job, r.failed.empty() ? "ok" : "warn", fmt::format("{}件 / 失敗{}区間", r.stored, r.failed.size()));
  } catch (const std::exception& e) {
    job_finish(con, job, "error", e.what());
    throw;
  }
  fmt::print("\n取り込んだ注文行: {}件\n", core::with_commas(r.stored));
  std::string pii;
  for (const auto& name : r.pii_dropped) pii += (pii.empty() ? "" : ", ") + name;
  fmt::print("保存しなかった個人情報の列: {}\n", pii.empty() ? "なし" : pii);
  for (const auto& [a, b] : r.failed) fmt::print("取れなかった区間: {}〜{}\n", a, b);
  SQLite::Statement q(con, "SELECT COUNT(*), COUNT(DISTINCT amazon_order_id), MIN(biz_date), MAX(biz_date) FROM order_line");
  q.executeStep();
  fmt::print("order_line の合計: {}行（注文 {}件, {}〜{}）\n", core::with_commas(q.getColumn(0).getInt64()),
             core::with_commas(q.getColumn(1).getInt64()), q.getColumn(2).isNull() ? "-" : q.getColumn(2).getString(),
             q.getColumn(3).isNull() ? "-" : q.getColumn(3).getString());
  return r.failed.empty() ? 0 : 1;
}

}  // namespace ingest
