/*
 * Checks how a monthly transaction CSV is read and how it is imported into a database, with the
 * CSV text generated here. Records listed by column name go through make_file into text; the
 * TxnCsvRead tests hand that to the parser and compare rows flattened by show, or the message
 * caught by error_of. The TxnCsvApply tests pass the same kind of text to import_transaction_csv
 * and read three tables back as strings. JULY is the shared month: tests that alter it work on a
 * copy, and the fixture is built anew for each of its tests, so no order between tests is needed.
 */
#include "app/ingest/txn_csv.hpp"

#include <gtest/gtest.h>
#include <iconv.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/SQLiteCpp.h>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/ingest/fetch_records.hpp"

namespace {

namespace txn = ingest::txn_csv;
using store::testing::rows;

// The columns of the file as Seller Central writes it (28), and the two the later form adds.
const std::vector<std::string> COLS28{
    "日付/時間", "決済番号", "トランザクションの種類", "注文番号", "SKU", "説明", "数量",
    "Amazon 出品サービス", "フルフィルメント", "市町村", "都道府県", "郵便番号", "税金徴収型",
    "商品売上", "商品の売上税", "配送料", "配送料の税金", "ギフト包装手数料", "ギフト包装クレジットの税金",
    "Amazonポイントの費用", "プロモーション割引額", "プロモーション割引の税金",
    "源泉徴収税を伴うマーケットプレイス", "手数料", "FBA 手数料", "トランザクションに関するその他の手数料",
    "その他", "合計"};
// The later columns go after the first 28, so the shared ones keep their positions in both forms.
// COLS28 is defined above in the same source file, which guarantees that it is initialised first.
const std::vector<std::string> COLS30 = [] {
  auto c = COLS28;
  c.push_back("トランザクションのステータス");
  c.push_back("トランザクション開始日");
  return c;
}();

// One record by column name; unnamed cells stay empty.
using Cells = std::vector<std::pair<std::string, std::string>>;

// Doubles inner quotes as CSV requires: a"b becomes "a""b". Commas and line breaks need only the
// surrounding quotes.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The tests fill this by position, so the member order matters: {7, false, false, "\r"} means
// seven lines before the header, a bare header, 28 columns and lone carriage returns.
// quoted_header touches the header only; data cells are quoted in either case.
struct FileSpec {
  int preamble = 7;
  bool quoted_header = true;
  bool wide = true;  // 30 columns
  std::string eol = "\r\n";
};

std::string make_file(const std::vector<Cells>& records, const FileSpec& spec = {}) {
  const auto& cols = spec.wide ? COLS30 : COLS28;
  std::string out;
  for (int i = 0; i < spec.preamble; ++i)
    out += fmt::format("\"注記 {}: 金額は税込, 日本時間\"{}", i + 1, spec.eol);
  for (size_t i = 0; i < cols.size(); ++i) out += (i ? "," : "") + (spec.quoted_header ? quote(cols[i]) : cols[i]);
  out += spec.eol;
  for (const auto& rec : records) {
    for (size_t i = 0; i < cols.size(); ++i) {
      std::string v;
      // The scan does not stop at a match, so the last of several cells with the same name wins. A
      // column the record does not name is written as "".
      for (const auto& [k, val] : rec)
        if (k == cols[i]) v = val;
      out += (i ? "," : "") + quote(v);
    }
    out += spec.eol;
  }
  return out;
}

// A month of July: an order, a refund, a fee and a payout, then the trailing total line.
const std::vector<Cells> JULY{
    {{"日付/時間", "2026/07/13 8:20:23 JST"}, {"決済番号", "S1"}, {"トランザクションの種類", "注文"},
     {"注文番号", "249-1"}, {"SKU", "A-1"}, {"説明", "商品A, 赤"}, {"数量", "2"},
     {"市町村", "横浜市"}, {"商品売上", "2,400"}, {"手数料", "-360"}, {"合計", "2,040"},
     {"トランザクションのステータス", "支払い実行済み"}},
    {{"日付/時間", "2026/07/14 23:05:00 JST"}, {"決済番号", "S2"}, {"トランザクションの種類", "返金"},
     {"注文番号", "249-2"}, {"SKU", "B-2"}, {"説明", "商品B"}, {"数量", "1"}, {"商品売上", "-1,018"},
     {"合計", "¥-1,018"}, {"トランザクションのステータス", "留保中"}},
    {{"日付/時間", "2026/07/20"}, {"決済番号", "S1"}, {"トランザクションの種類", "FBA手数料"},
     {"説明", "FBA在庫保管手数料"}, {"FBA 手数料", "-55.5"}, {"合計", "-55.5"}},
    {{"日付/時間", "2026/07/31 9:00 JST"}, {"決済番号", "S1"}, {"トランザクションの種類", "振込み"},
     {"説明", "口座への振込"}, {"その他", "-10,000"}, {"合計", "-10,000"}},
    {{"合計", "-9,033.5"}},
};

// Flattens a row so that a mismatch prints as one readable line. Zero amounts and absent optional
// fields are left out, except the two settlement ids, which show as "-", so an amount read into
// the wrong column appears as extra text. The SKU is shown only beside an order number.
std::string show(const txn::Row& r) {
  std::string s = fmt::format("{}:{} {} {} {}", r.line, r.biz_date, r.posted_at, r.txn_type, r.settlement_id.value_or("-"));
  s += " pay=" + txn::pay_sid_of(r).value_or("-");
  if (r.order_id) s += " " + *r.order_id + "/" + r.sku.value_or("");
  if (r.quantity) s += fmt::format(" q{}", *r.quantity);
  if (r.description) s += " [" + *r.description + "]";
  // money runs parallel to MONEY_COLS: the same index gives the amount and the name of its column.
  for (size_t i = 0; i < r.money.size(); ++i)
    if (r.money[i] != 0) s += fmt::format(" {}={}", txn::MONEY_COLS[i].second, r.money[i]);
  return s + fmt::format(" total={}", r.m_total);
}

std::vector<std::string> show_all(const txn::Parsed& p) {
  std::vector<std::string> out;
  for (const auto& r : p.rows) out.push_back(show(r));
  return out;
}

// CP932 takes at most two bytes a character, so a buffer of twice the UTF-8 length plus 16 cannot
// run short. iconv moves the pointers and counts down out_left, which is why the final size is the
// buffer less what remains.
std::string to_cp932(const std::string& utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  std::string out(utf8.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size(), out_left = out.size();
  char* o = out.data();
  const size_t r = iconv(cd, &in, &in_left, &o, &out_left);
  // Closed before the result is checked, so the throw below does not leak the descriptor.
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) throw std::runtime_error("no CP932 form");
  out.resize(out.size() - out_left);
  return out;
}

// Only UserError is turned into text; another exception type escapes and fails the test. "(no
// error)" matches no expected message, so a file accepted by mistake shows up as a plain mismatch.
std::string error_of(const std::string& raw) {
  try {
    txn::parse_transaction_csv(raw);
  } catch (const core::UserError& e) {
    return e.what();
  }
  return "(no error)";
}

// Five records go in and four rows come out, because the trailing total line has neither date nor
// type and is not a transaction. The held refund shows pay=- although its settlement S2 is known.
TEST(TxnCsvRead, EveryFormOfTheFileGivesTheSameRows) {
  const std::vector<std::string> want{
      "9:2026-07-13 2026-07-13T08:20:23+09:00 注文 S1 pay=S1 249-1/A-1 q2 [商品A, 赤] m_principal=2400 m_fee=-360 total=2040",
      "10:2026-07-14 2026-07-14T23:05:00+09:00 返金 S2 pay=- 249-2/B-2 q1 [商品B] m_principal=-1018 total=-1018",
      "11:2026-07-20 2026-07-20T00:00:00+09:00 FBA手数料 S1 pay=S1 [FBA在庫保管手数料] m_fba_fee=-55.5 total=-55.5",
      "12:2026-07-31 2026-07-31T09:00:00+09:00 振込み S1 pay=S1 [口座への振込] m_other=-10000 total=-10000",
  };
  const FileSpec forms[] = {
      {7, true, true, "\r\n"}, {9, true, true, "\n"}, {7, false, false, "\r"}, {9, false, true, "\r\n"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(fmt::format("preamble {} quoted {} wide {}", f.preamble, f.quoted_header, f.wide));
    const std::string raw = make_file(JULY, f);
    auto p = txn::parse_transaction_csv(raw);
    EXPECT_EQ(p.header_line, static_cast<size_t>(f.preamble + 1));
    EXPECT_EQ(p.ym, "2026-07");
    // The hash is over the bytes as given, before any decoding.
    EXPECT_EQ(p.sha256, ingest::sha256_hex(raw));
    auto got = show_all(p);
    // The lines move with the preamble; the 28-column form has no status, so nothing is held.
    for (auto& g : got) g = g.substr(g.find(':'));
    auto expected = want;
    for (auto& w : expected) {
      w = w.substr(w.find(':'));
      // Without the status column the refund cannot be seen as held, so its own settlement S2
      // counts as the paying one.
      if (!f.wide) {
        auto at = w.find("pay=-");
        if (at != std::string::npos) w.replace(at, 5, "pay=S2");
      }
    }
    EXPECT_EQ(got, expected);
  }
  // Line numbers as counted in the file, with a byte-order mark and as CP932.
  const std::string utf8 = make_file(JULY, {7, true, true, "\r\n"});
  // The mark is put before the first preamble line; it must neither shift the line count nor end
  // up in a cell.
  EXPECT_EQ(show_all(txn::parse_transaction_csv("\xEF\xBB\xBF" + utf8)), want);
  EXPECT_EQ(show_all(txn::parse_transaction_csv(to_cp932(utf8))), want);
}

TEST(TxnCsvRead, QuotedLineBreaksKeepTheFileLineNumbers) {
  auto recs = JULY;
  recs[0][5].second = "商品A\n2行目の説明\r\n3行目";  // 説明 over three lines
  recs[2][4] = {"FBA 手数料", "abc"};
  const std::string raw = make_file(recs);
  EXPECT_EQ(error_of(raw), "13行目: 数字として読めません: 'abc'");
  recs[2][4] = {"FBA 手数料", "-55"};
  auto p = txn::parse_transaction_csv(make_file(recs));
  ASSERT_EQ(p.rows.size(), 4u);
  EXPECT_EQ(p.rows[0].description, "商品A\n2行目の説明\r\n3行目");
  EXPECT_EQ(p.rows[1].line, 12u);
  EXPECT_EQ(p.rows[3].line, 14u);
}

TEST(TxnCsvRead, RefusedFilesSayWhy) {
  auto with = [](size_t row, std::string col, std::string v) {
    auto recs = JULY;
    bool set = false;
    for (auto& [k, val] : recs[row])
      if (k == col) val = v, set = true;
    if (!set) recs[row].emplace_back(col, v);
    return make_file(recs);
  };
  // The first quoted match is the header cell, so the records stay untouched. Two names are
  // spoiled to show that one message lists all the missing columns.
  std::string no_cols = make_file(JULY);
  for (auto name : {"\"決済番号\"", "\"合計\""}) no_cols.replace(no_cols.find(name), std::strlen(name), "\"x\"");
  // A dated record with a blank type is refused, unlike the undated total line, which is skipped.
  // 1e400 is beyond the range of a double and must not pass as infinity. One June date among the
  // July rows is enough to refuse the file.
  const std::pair<std::string, std::string> cases[] = {
      {"\x82\xa0\xff\xfe", "文字コードが読めません（UTF-8 か Shift_JIS で保存してください）"},
      {"a,b\n1,2\n",
       "トランザクションレポートの見出し（日付/時間…）が見つかりません。セラーセントラルの「ペイメント → "
       "トランザクション」の月次レポートを選んでください"},
      {no_cols, "列が足りません: 決済番号、合計"},
      {with(1, "トランザクションの種類", " "), "10行目: トランザクションの種類が空です"},
      {with(1, "日付/時間", "2026-07-14"), "10行目: 日付として読めません: '2026-07-14'"},
      {with(3, "合計", "1e400"), "12行目: 数字として読めません: '1e400'"},
      {with(0, "日付/時間", "2026/06/30 23:59:59 JST"),
       "複数の月が混ざっています（2026-06、2026-07）。月次レポートを1本ずつ選んでください"},
      {make_file({JULY.back()}), "取引の行がありません"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(error_of(raw), want);
}

// Dates come back as a zero-padded day and a timestamp at +09:00; missing seconds or a missing
// time count as zero.
TEST(TxnCsvRead, CellRules) {
  const std::pair<std::string, std::string> when[] = {
      {"2026/07/13 8:20:23 JST", "2026-07-13 2026-07-13T08:20:23+09:00"},
      {"2026/7/3 08:05 JST", "2026-07-03 2026-07-03T08:05:00+09:00"},
      {"2026/07/13", "2026-07-13 2026-07-13T00:00:00+09:00"},
  };
  for (const auto& [text, want] : when) {
    auto [day, at] = txn::parse_when(text);
    EXPECT_EQ(day + " " + at, want) << text;
  }
  // A day that does not exist, an hour past 23, day-first order and a zone other than JST.
  for (auto bad : {"2026/02/30", "2026/07/13 24:00", "13/07/2026", "2026/07/13 8:20:23 UTC"})
    EXPECT_THROW(txn::parse_when(bad), core::UserError) << bad;

  // Both yen signs, the half-width and the full-width, are dropped, and so is a backslash, whose
  // code Japanese fonts often draw as a yen sign. An empty cell is zero, not an error.
  const std::pair<std::string, double> money[] = {{"2,400", 2400}, {"-1,018", -1018}, {"", 0}, {" ¥1,200.5 ", 1200.5},
                                                  {"￥3,000", 3000}, {"\\-500", -500}};
  for (const auto& [text, want] : money) EXPECT_EQ(txn::num(text), want) << text;
  EXPECT_THROW(txn::num("abc"), core::UserError);
  // Common number parsers accept "nan", and a single one would turn a month's total into NaN.
  EXPECT_THROW(txn::num("nan"), core::UserError);
  // A cell of a megabyte is read in one pass (removing each mark in turn took minutes).
  std::string yens;
  for (int i = 0; i < 500'000; ++i) yens += "¥";
  EXPECT_EQ(txn::num(yens + "7"), 7);
  std::string jsts = "2026/07/13";
  for (int i = 0; i < 250'000; ++i) jsts += " JST";
  EXPECT_EQ(txn::parse_when(jsts).first, "2026-07-13");

  // Quantities: read as written; an unreadable one is set aside with a note, the row stays.
  auto recs = JULY;
  // Quantities are stricter than amounts: "1,000" is fine as money but unreadable here, while
  // "3.0" passes as the whole number 3.
  recs[0][6].second = "x";
  recs[1][6].second = "1,000";
  recs[2].emplace_back("数量", "3.0");
  auto p = txn::parse_transaction_csv(make_file(recs));
  EXPECT_EQ(p.rows.size(), 4u);
  EXPECT_EQ(p.rows[0].quantity, std::nullopt);
  EXPECT_EQ(p.rows[1].quantity, std::nullopt);
  EXPECT_EQ(p.rows[2].quantity, 3);
  EXPECT_EQ(p.notes, (std::vector<std::string>{"9行目: 数量 'x' が読めないので空にしました",
                                               "10行目: 数量 '1,000' が読めないので空にしました"}));

  // The result is a zero-based index, so 2 is the third line. The indented second line is not
  // taken for the header, and with only the first two lines the search fails.
  const std::string_view lines[] = {"注記", "  日付/時間,x", "\"日付/時間\",\"決済番号\""};
  EXPECT_EQ(txn::find_header(lines), 2u);
  EXPECT_THROW(txn::find_header(std::span(lines, 2)), core::UserError);
}

// 2040 - 1018 - 55.5 - 10000 = -9033.5, the figure in the file's own total line. held counts the
// refund, and replaces stays 0 because no database is involved.
TEST(TxnCsvRead, PreviewSumsTheMonth) {
  auto p = txn::summarize(txn::parse_transaction_csv(make_file(JULY)));
  auto j = txn::to_json(p);
  EXPECT_EQ(j.dump(),
            R"({"ym":"2026-07","rows":4,"by_type":{"注文":1,"返金":1,"FBA手数料":1,"振込み":1},)"
            R"("payouts":[{"date":"2026-07-31","amount":-10000.0,"text":"口座への振込"}],)"
            R"("total":-9033.5,"held":1,"notes":[],"replaces":0})");
}

// ---- applying on a profile database --------------------------------------------------------------

class TxnCsvApply : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so con closes before tmp goes away; con also needs
  // tmp's path when it is built. Keep this order.
  store::testing::TempDb tmp;
  SQLite::Database con{store::open_db(tmp.path(), [](const std::string&) {})};
  std::vector<std::string> log;
  core::LogFn keep = [this](const std::string& l) { log.push_back(l); };

  txn::Preview import(const std::string& raw, bool apply = true) {
    return txn::import_transaction_csv(con, raw, apply, keep);
  }
  // Ordered by txn_id, so a comparison before and after an import also catches a changed row
  // order.
  std::string csv_rows() {
    return rows(con,
                "SELECT src_ref, ym, biz_date, posted_at, settlement_id, txn_type, raw_type, order_id, sku, "
                "quantity, status, pay_sid, release_txn_id, m_principal, m_fee, m_total, ship_split "
                "FROM acct_txn WHERE source = 'csv' ORDER BY txn_id");
  }
  std::string raw_reports() {
    return rows(con,
                "SELECT source, report_type, period_start, period_end, row_count, note FROM raw_report "
                "ORDER BY raw_id");
  }
  std::string months() { return rows(con, "SELECT ym, source, set_by FROM acct_source_month ORDER BY ym"); }
};

TEST_F(TxnCsvApply, ReplacesTheMonthAndRecordsEachFileOnce) {
  const std::string file = make_file(JULY);
  auto first = import(file);
  EXPECT_EQ(first.message, "2026-07 の取引 4行を入れました");
  EXPECT_EQ(log, std::vector<std::string>{"  2026-07 の取引 4行を入れました"});
  EXPECT_EQ(first.replaces, 0);
  const std::string stored = csv_rows();
  EXPECT_EQ(stored.substr(0, stored.find(';')),
            "2026-07|2026-07|2026-07-13|2026-07-13T08:20:23+09:00|S1|注文|注文|249-1|A-1|2|支払い実行済み|S1|NULL|"
            "2400.0|-360.0|2040.0|0");
  EXPECT_NE(stored.find("|留保中|NULL|"), std::string::npos);  // the held refund has no paying settlement

  // The same bytes again: the four rows are replaced by equal ones, and raw_report still holds a
  // single record.
  auto again = import(file);
  EXPECT_EQ(again.message, "2026-07 の取引 4行を入れました（前の 4行と置き換え）");
  EXPECT_EQ(again.replaces, 4);
  EXPECT_EQ(csv_rows(), stored);
  auto record = [](int n) {
    return fmt::format("csv|MonthlyTransaction|2026-07-01|2026-07|{}|"
                       "セラーセントラルの月次トランザクション（PII列は保存していない）", n);
  };
  EXPECT_EQ(raw_reports(), record(4));

  auto recs = JULY;
  // Repeats the first order exactly. Both copies must be stored, since equal lines in one file are
  // not treated as duplicates.
  recs.insert(recs.begin() + 2, recs[0]);
  auto other = import(make_file(recs));
  EXPECT_EQ(other.message, "2026-07 の取引 5行を入れました（前の 4行と置き換え）");
  EXPECT_EQ(rows(con, "SELECT COUNT(*) FROM acct_txn WHERE source = 'csv'"), "5");
  EXPECT_EQ(raw_reports(), record(4) + ";" + record(5));
  EXPECT_EQ(months(), "2026-07|csv|auto");
}

TEST_F(TxnCsvApply, PreviewWritesNothingAndAChosenSourceStays) {
  con.exec("INSERT INTO acct_source_month (ym, source, set_by, updated_at) "
           "VALUES ('2026-07', 'api', 'user', '2026-08-01T00:00:00+00:00')");
  // One older row from the CSV and one from another source, in the same month; only the first may
  // be counted and replaced.
  con.exec("INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type) VALUES ('csv', '2026-07', '2026-07', "
           "'2026-07-01', '注文'), ('fin', '2026-07', '2026-07', '2026-07-01', '注文')");
  // SQLite's running count of rows inserted, updated or deleted on this connection, so an
  // unchanged value shows that the preview wrote no row.
  const int before = con.getTotalChanges();
  auto p = import(make_file(JULY), false);
  EXPECT_EQ(p.replaces, 1);
  EXPECT_EQ(p.message, std::nullopt);
  EXPECT_EQ(con.getTotalChanges(), before);
  EXPECT_TRUE(log.empty());

  import(make_file(JULY));
  EXPECT_EQ(months(), "2026-07|api|user");
  EXPECT_EQ(rows(con, "SELECT source, COUNT(*) FROM acct_txn GROUP BY source ORDER BY source"), "csv|4;fin|1");
}

TEST_F(TxnCsvApply, ADatabaseErrorKeepsThePreviousMonth) {
  import(make_file(JULY));
  const std::string stored = csv_rows(), records = raw_reports();
  // Makes the import fail at its raw_report record. ABORT undoes only the failing statement and
  // leaves an open transaction open, so the old month survives only if the import itself rolls
  // back.
  con.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.raw_report BEGIN SELECT RAISE(ABORT, 'disk'); END");
  auto recs = JULY;
  recs.erase(recs.begin());  // a real record: the month would shrink if it were not replaced whole
  EXPECT_THROW(import(make_file(recs)), SQLite::Exception);
  EXPECT_EQ(csv_rows(), stored);
  EXPECT_EQ(raw_reports(), records);
  EXPECT_EQ(months(), "2026-07|csv|auto");
  // SQLite returns nonzero here when no transaction is open.
  EXPECT_NE(sqlite3_get_autocommit(con.getHandle()), 0);  // no transaction left open
}

}  // namespace
