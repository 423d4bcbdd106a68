/*
 * Turns the bytes of one monthly transaction CSV into accounting rows and stores them as the
 * month's "csv" rows. Parsing decodes the text, finds the header, maps columns by their header
 * text and checks each record; the result feeds both the preview and, on apply, the database rows.
 * Nothing is written until the whole file has parsed, so a value error leaves the stored month as
 * it was. The month taken from the dates is the key of a replacement, which is why a file may hold
 * only one. The command line at the end runs the same import for a list of files.
 */
#include "app/ingest/txn_csv.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/SQLiteCpp.h>

#include "app/core/build_info.hpp"
#include "app/core/csv.hpp"
#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/shell/startup.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/acct_rollup.hpp"
#include "app/ingest/deal_fees.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/recalc.hpp"

namespace ingest::txn_csv {

namespace {

constexpr std::string_view NO_HEADER =
    "トランザクションレポートの見出し（日付/時間…）が見つかりません。セラーセントラルの「ペイメント → "
    "トランザクション」の月次レポートを選んでください";
constexpr std::string_view BAD_ENCODING = "文字コードが読めません（UTF-8 か Shift_JIS で保存してください）";
constexpr std::string_view RAW_NOTE_HEAD = "セラーセントラルの月次トランザクション";

// Reads 1 to `max` digits at `pos`; absent when there is none.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max) {
  // The position moves only on success, so a failed read leaves the caller where it was. With at
  // most four digits asked for, the value cannot overflow an int.
  std::size_t n = 0;
  int v = 0;
  while (pos + n < s.size() && n < max && s[pos + n] >= '0' && s[pos + n] <= '9') {
    v = v * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n < min) return std::nullopt;
  pos += n;
  return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "Y/m/d", "Y/m/d H:M" or "Y/m/d H:M:S" (blanks between date and time); absent otherwise.
struct When {
  std::chrono::year_month_day day;
  int h = 0, m = 0, s = 0;
};
// Walks the text with one shared position, each step failing the whole read. "2024/1/5 9:03" gives
// 2024, 1 and 5, skips the blank, then reads 9 and 3 and ends there, so the seconds stay 0.
std::optional<When> read_when(std::string_view t) {
  std::size_t p = 0;
  auto y = digits(t, p, 4, 4);
  if (!y || !expect(t, p, '/')) return std::nullopt;
  auto mo = digits(t, p, 1, 2);
  if (!mo || !expect(t, p, '/')) return std::nullopt;
  auto d = digits(t, p, 1, 2);
  if (!d) return std::nullopt;
  When w{std::chrono::year{*y} / std::chrono::month(static_cast<unsigned>(*mo)) /
         std::chrono::day(static_cast<unsigned>(*d))};
  // Rejects dates the calendar lacks, such as 2024/2/30, which pass the digit checks.
  if (!w.day.ok()) return std::nullopt;
  if (p == t.size()) return w;
  const std::size_t blanks = p;
  while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
  // Something follows the day but no blank separates it: "2024/1/155" reads day 15 and is refused
  // here instead of losing the last digit.
  if (p == blanks) return std::nullopt;
  auto h = digits(t, p, 1, 2);
  if (!h || !expect(t, p, ':')) return std::nullopt;
  auto mi = digits(t, p, 1, 2);
  if (!mi) return std::nullopt;
  // Starts as 0 rather than absent, so the range check below can read it when the text ends after
  // the minutes.
  std::optional<int> s = 0;
  if (p < t.size()) {
    if (!expect(t, p, ':')) return std::nullopt;
    s = digits(t, p, 1, 2);
    // Text left over after the seconds makes the cell unreadable; it is not ignored.
    if (!s || p != t.size()) return std::nullopt;
  }
  if (*h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  w.h = *h;
  w.m = *mi;
  w.s = *s;
  return w;
}

std::optional<std::string> text_or_absent(std::string_view cell) {
  std::string t = core::strip(cell);
  if (t.empty()) return std::nullopt;
  return t;
}

// A value error of one record: its line in front of the text.
[[noreturn]] void fail_at(std::size_t line, std::string_view text) {
  throw core::UserError(fmt::format("{}行目: {}", line, text));
}

std::int64_t csv_rows_of(SQLite::Database& con, const std::string& ym) {
  // COUNT(*) without grouping yields exactly one row, even for a month with no rows, so the single
  // step needs no check of its result.
  SQLite::Statement q(con, "SELECT COUNT(*) FROM acct_txn WHERE source = ? AND src_ref = ?");
  q.bind(1, std::string(SRC_CSV));
  q.bind(2, ym);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// `text` without any of `drop`, in one pass (a cell can be megabytes long).
std::string without(std::string_view text, std::initializer_list<std::string_view> drop) {
  std::string out;
  out.reserve(text.size());
  // Each position is tested against the entries in order and the first match is skipped whole.
  // Removed pieces are not rescanned, so text that joins up across a gap is kept even if it now
  // spells an entry. Comparing bytes is enough for UTF-8, where one character's sequence cannot
  // begin inside another's.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t skip = 0;
    for (std::string_view d : drop)
      if (text.substr(i, d.size()) == d) {
        skip = d.size();
        break;
      }
    if (skip) {
      i += skip;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace

// Lines ahead of the header are passed over whatever they hold, so introductory text above the
// table does no harm.
std::size_t find_header(std::span<const std::string_view> lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (!l.empty() && l.front() == '"') l.remove_prefix(1);
    if (l.starts_with(HEADER_MARK)) return i;
  }
  throw core::UserError(std::string(NO_HEADER));
}

std::pair<std::string, std::string> parse_when(std::string_view text) {
  const std::string stripped = core::strip(text);
  std::string t = without(stripped, {" JST"});
  const auto w = read_when(t);
  // The message quotes the cell as it came in, not the stripped text.
  if (!w) throw core::UserError("日付として読めません: " + ingest::quoted(text));
  const std::string day = core::format_date(w->day);
  // The offset is a constant because Japan keeps no daylight saving time. "2024/1/5 9:03:07 JST"
  // becomes "2024-01-05" and "2024-01-05T09:03:07+09:00".
  return {day, fmt::format("{}T{:02}:{:02}:{:02}+09:00", day, w->h, w->m, w->s)};
}

double num(std::string_view text) {
  // Windows writes the yen sign in CP932 as byte 0x5C, which decodes as a backslash.
  const std::string t = without(core::strip(text), {",", "\\", "¥", "￥"});
  // Stripped a second time because removing marks can leave only blanks: "¥ ," becomes " " and
  // counts as 0.
  if (core::strip(t).empty()) return 0.0;
  const auto v = to_number(t);
  if (!v) throw core::UserError("数字として読めません: " + ingest::quoted(text));
  const double f = check(*v, text);
  // Negative zero compares equal to 0, so "-0" comes back as plain 0.0 and no sign reaches the
  // stored or shown amount.
  return f == 0 ? 0.0 : f;
}

AcctRow to_acct_row(const Row& r) {
  AcctRow a;
  a.source = std::string(SRC_CSV);
  // The month serves as the reference that the import's DELETE and the row count look up. Changing
  // it here alone would leave old rows in place on a second import.
  a.src_ref = r.ym;
  a.ym = r.ym;
  a.biz_date = r.biz_date;
  a.posted_at = r.posted_at;
  a.settlement_id = r.settlement_id;
  a.txn_type = r.txn_type;
  a.raw_type = r.txn_type;
  a.order_id = r.order_id;
  a.sku = r.sku;
  a.description = r.description;
  a.quantity = r.quantity;
  a.status = r.status;
  // A held row keeps its settlement_id above and lacks only this field.
  a.pay_sid = pay_sid_of(r);
  a.money = r.money;
  a.m_total = r.m_total;
  a.ship_split = 0;
  return a;
}

std::optional<std::string> pay_sid_of(const Row& row) {
  if (row.status && *row.status == HELD) return std::nullopt;
  return row.settlement_id;
}

Parsed parse_transaction_csv(std::string raw) {
  // Hashed before decoding, because the next statement moves the bytes away and the digest has to
  // describe the file as received.
  std::string sha256 = sha256_hex(raw);
  const std::optional<std::string> decoded = core::decode_text(std::move(raw));
  if (!decoded) throw core::UserError(std::string(BAD_ENCODING));
  const std::string_view text = *decoded;

  // These views point into the decoded text, which therefore has to outlive them. They serve only
  // to find the header; records are read by the CSV reader, since a quoted field may contain line
  // breaks.
  const std::vector<std::string_view> lines = core::split_lines(text);
  const std::size_t header_idx = find_header(lines);
  Parsed out;
  out.header_line = header_idx + 1;
  out.sha256 = std::move(sha256);

  // Distance in bytes from the start of the text to the header line, valid because both pointers
  // lie in the same buffer.
  const std::size_t offset = static_cast<std::size_t>(lines[header_idx].data() - text.data());
  // The header's line number is passed along so that record lines, and the errors that name them,
  // count from the top of the file rather than from the header.
  core::CsvReader reader(text.substr(offset), ',', out.header_line);
  core::CsvRecord rec;
  reader.next(rec);  // the header line itself: find_header found it
  const std::vector<std::string> header = std::move(rec.fields);
  // Matches the header text exactly and answers -1 when it is absent; if a heading occurs twice,
  // the first one counts.
  auto column = [&](std::string_view name) -> std::ptrdiff_t {
    auto it = std::find(header.begin(), header.end(), name);
    return it == header.end() ? -1 : std::distance(header.begin(), it);
  };

  // Gathers all missing headings before failing, so one message names them together. Order number,
  // SKU, quantity, fulfilment and status are not required: without the column, their fields stay
  // absent.
  std::vector<std::string_view> missing;
  for (auto name : REQUIRED)
    if (column(name) < 0) missing.push_back(name);
  if (!missing.empty()) throw core::UserError(fmt::format("列が足りません: {}", fmt::join(missing, "、")));

  std::array<std::ptrdiff_t, TEXT_COLS.size()> text_at{};
  for (std::size_t i = 0; i < TEXT_COLS.size(); ++i) text_at[i] = column(TEXT_COLS[i]);
  std::array<std::ptrdiff_t, MONEY_COLS.size()> money_at{};
  for (std::size_t i = 0; i < MONEY_COLS.size(); ++i) money_at[i] = column(MONEY_COLS[i].first);

  std::set<std::string> months;
  while (reader.next(rec)) {
    // A missing column (-1) and a record shorter than the header both read as an empty cell, which
    // means absent for text and 0 for money. The view points into the current record and must not
    // be kept past the next read.
    auto cell = [&](std::ptrdiff_t i) -> std::string_view {
      if (i < 0 || static_cast<std::size_t>(i) >= rec.fields.size()) return {};
      return rec.fields[static_cast<std::size_t>(i)];
    };
    auto text_col = [&](std::size_t i) { return text_or_absent(cell(text_at[i])); };
    // The indexes passed to text_col here and below are positions in TEXT_COLS, so reordering that
    // array would silently shift the fields.
    std::optional<std::string> when = text_col(0);
    if (!when) continue;  // a trailing total line or an empty line

    Row row;
    row.line = rec.line;
    try {
      std::tie(row.biz_date, row.posted_at) = parse_when(*when);
    } catch (const core::UserError& e) {
      // Rethrown with the line number, which parse_when cannot know. One unreadable date stops the
      // whole file.
      fail_at(rec.line, e.what());
    }
    row.ym = core::month_of(row.biz_date);
    months.insert(row.ym);
    row.when = std::move(*when);
    row.settlement_id = text_col(1);
    std::optional<std::string> type = text_col(2);
    row.order_id = text_col(3);
    row.sku = text_col(4);
    row.description = text_col(5);
    std::optional<std::string> quantity = text_col(6);
    row.fulfillment = text_col(7);
    row.status = text_col(8);

    if (quantity) {
      // Read as it stands (a thousands comma makes it unreadable); the row imports without it.
      std::optional<double> q = to_number(*quantity);
      try {
        // A number that fails the check is treated like unreadable text: the quantity is dropped
        // with a note. Money cells are stricter and stop the import.
        if (q) q = check(*q, *quantity);
      } catch (const core::UserError&) {
        q.reset();
      }
      if (q) {
        // Cuts toward zero: 2.7 becomes 2 and -2.7 becomes -2.
        row.quantity = static_cast<std::int64_t>(std::trunc(*q));
      } else {
        out.notes.push_back(fmt::format("{}行目: 数量 {} が読めないので空にしました", rec.line, ingest::quoted(*quantity)));
      }
    }
    for (std::size_t i = 0; i < MONEY_COLS.size(); ++i) {
      double v = 0;
      try {
        v = num(cell(money_at[i]));
      } catch (const core::UserError& e) {
        fail_at(rec.line, e.what());
      }
      // The first 14 entries of MONEY_COLS fill the money array in the same order; index 14, the
      // last, is the total.
      if (i < row.money.size()) {
        row.money[i] = v;
      } else {
        row.m_total = v;
      }
    }
    // Tested after the amounts, so a record with both a bad amount and an empty type reports the
    // amount.
    if (!type) fail_at(rec.line, "トランザクションの種類が空です");
    row.txn_type = std::move(*type);
    out.rows.push_back(std::move(row));
  }

  // Also guards the read of the first month below: each stored row has added its month, so the set
  // cannot be empty after this.
  if (out.rows.empty()) throw core::UserError("取引の行がありません");
  // Importing replaces one month, so a mixed file has no single key to replace. The set is sorted,
  // and the message lists the months in ascending order.
  if (months.size() > 1)
    throw core::UserError(fmt::format("複数の月が混ざっています（{}）。月次レポートを1本ずつ選んでください",
                                      fmt::join(months, "、")));
  out.ym = *months.begin();
  return out;
}

Preview summarize(const Parsed& parsed) {
  Preview p;
  p.ym = parsed.ym;
  p.rows = static_cast<std::int64_t>(parsed.rows.size());
  double total = 0;
  for (const Row& r : parsed.rows) {
    // A linear search over a vector, not a map, keeps the types in order of first appearance.
    auto it = std::find_if(p.by_type.begin(), p.by_type.end(), [&](const auto& e) { return e.first == r.txn_type; });
    if (it == p.by_type.end()) {
      p.by_type.emplace_back(r.txn_type, 1);
    } else {
      ++it->second;
    }
    if (r.txn_type == PAYOUT_TYPE) p.payouts.push_back({r.biz_date, r.m_total, r.description});
    if (r.status && *r.status == HELD) ++p.held;
    // Payout and held rows are added too, so this is the sum over the whole file. Rounding happens
    // once, after the loop.
    total += r.m_total;
  }
  p.total = round_cents(total);
  p.notes = parsed.notes;
  return p;
}

Preview import_transaction_csv(SQLite::Database& con, std::string raw, bool apply, const core::LogFn& log) {
  // An empty log function would throw when called, so output falls back to stdout.
  const core::LogFn say = log ? log : core::LogFn(stdout_log());
  const Parsed parsed = parse_transaction_csv(std::move(raw));
  Preview p = summarize(parsed);
  // A preview needs this count as well, so even a dry run reads the database.
  p.replaces = csv_rows_of(con, parsed.ym);
  if (!apply) return p;

  AcctRows rows;
  for (const Row& r : parsed.rows) rows.push_back(to_acct_row(r));

  std::int64_t replaced = 0;
  {
    // Delete, insert, report record and source choice stand or fall together: an exception before
    // commit() rolls all of them back.
    store::AtomicBlock block(con, "txn_csv");
    // Has to run before the insert, because the new rows carry the same source and month and would
    // be deleted with the old ones.
    SQLite::Statement del(con, "DELETE FROM acct_txn WHERE source = ? AND src_ref = ?");
    del.bind(1, std::string(SRC_CSV));
    del.bind(2, parsed.ym);
    replaced = del.exec();
    insert_acct_rows(con, rows);
    record_raw(con, RawReport{.source = SRC_CSV,
                              .report_type = REPORT_TYPE,
                              .period_start = parsed.ym + "-01",
                              .period_end = parsed.ym,
                              .content_sha256 = parsed.sha256,
                              .row_count = p.rows,
                              .note = fmt::format("{}（{}）", RAW_NOTE_HEAD, NOTE_NO_PII)});
    // A choice already stored for the month wins, whoever set it; importing a file again does not
    // switch the month's source.
    SQLite::Statement choice(con,
                             "INSERT INTO acct_source_month (ym, source, set_by, updated_at) "
                             "VALUES (?, ?, 'auto', ?) ON CONFLICT (ym) DO NOTHING");
    choice.bind(1, parsed.ym);
    choice.bind(2, std::string(SRC_CSV));
    choice.bind(3, core::iso_utc());
    choice.exec();
    block.commit();
  }
  // The number actually deleted takes the place of the earlier count, which was read outside the
  // transaction.
  p.replaces = replaced;

  std::string message = fmt::format("{} の取引 {}行を入れました", parsed.ym, core::with_commas(p.rows));
  if (replaced > 0) message += fmt::format("（前の {}行と置き換え）", core::with_commas(replaced));
  say("  " + message);
  p.message = std::move(message);
  // Runs after the commit, so the month stays stored whatever this request answers.
  if (auto warn = deal_fees::request(con, say)) p.warnings.push_back(std::move(*warn));
  return p;
}

// The ordered JSON type keeps insertion order, so by_type reaches the reader in order of first
// appearance. A payout without a description gets a null text, while message and warnings are left
// out altogether.
nlohmann::ordered_json to_json(const Preview& p) {
  nlohmann::ordered_json by_type = nlohmann::ordered_json::object();
  for (const auto& [type, n] : p.by_type) by_type[type] = n;
  nlohmann::ordered_json payouts = nlohmann::ordered_json::array();
  for (const Payout& x : p.payouts)
    payouts.push_back({{"date", x.date},
                       {"amount", x.amount},
                       {"text", x.text ? nlohmann::ordered_json(*x.text) : nlohmann::ordered_json()}});
  nlohmann::ordered_json j{{"ym", p.ym},         {"rows", p.rows},   {"by_type", std::move(by_type)},
                           {"payouts", payouts}, {"total", p.total}, {"held", p.held},
                           {"notes", p.notes},   {"replaces", p.replaces}};
  if (p.message) j["message"] = *p.message;
  if (!p.warnings.empty()) j["warnings"] = p.warnings;
  return j;
}

// Returns 0 when every file went through, 1 when at least one failed, and 2 for wrong usage, which
// is decided before the database is opened.
int main(const std::vector<std::string>& args) {
  constexpr std::string_view usage = "使い方: fetch txn_csv ファイル... [--profile P] [--dry-run]\n";
  std::vector<std::string> files;
  std::optional<std::string> profile;
  bool dry_run = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dry-run") {
      dry_run = true;
    } else if (args[i] == "--profile" && i + 1 < args.size()) {
      profile = args[++i];
    } else if (args[i].starts_with("--profile=")) {
      // "--profile=" is 10 characters long, so "--profile=shop" yields "shop". A bare "--profile"
      // as the last argument has no value and ends in the usage message.
      profile = args[i].substr(10);
    } else if (args[i].starts_with("-")) {
      std::cerr << usage;
      return 2;
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.empty()) {
    std::cerr << usage;
    return 2;
  }
  shell::fix_profile(profile);
  SQLite::Database con = store::open_db();
  std::cout << "  データ: " << core::path_text(core::paths().db()) << std::endl;
  int rc = 0;
  for (const std::string& file : files) {
    // Binary mode keeps line ends untouched, so the hash and the decoder get the file's exact
    // bytes.
    std::ifstream in(core::u8path(file), std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching the end of the file is normal and not tested; only a failed open or a read error
    // counts.
    if (!in.is_open() || in.bad()) {
      std::cout << "  " << file << ": 読めません" << std::endl;
      rc = 1;
      continue;
    }
    try {
      // Each file is its own import, so files already applied stay when a later one fails. Two
      // files of the same month replace each other, and the last one remains.
      const Preview p = import_transaction_csv(con, std::move(bytes), !dry_run, stdout_log());
      std::vector<std::string> types;
      for (const auto& [type, n] : p.by_type) types.push_back(fmt::format("{} {}", type, core::with_commas(n)));
      std::cout << fmt::format("  {}: {} 取引 {}行（{}） 振込み {}件{}", file, p.ym, core::with_commas(p.rows),
                               fmt::join(types, "、"), p.payouts.size(), dry_run ? "（dry-run）" : "")
                << std::endl;
      for (const auto& n : p.notes) std::cout << "    " << n << std::endl;
      for (const auto& w : p.warnings) std::cout << "  [警告] " << w << std::endl;
    } catch (const core::UserError& e) {
      // Only value errors are caught, and the loop goes on with the next file. Database errors
      // leave this function and end the run.
      std::cout << "  " << file << ": " << e.what() << std::endl;
      rc = 1;
    }
  }
  return rc;
}

}  // namespace ingest::txn_csv
