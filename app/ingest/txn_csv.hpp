// The monthly transaction CSV of Seller Central (Payments > Transactions, one file per month):
// read into "csv" rows of acct_txn, which replace the rows of the same month whenever a file of
// that month is imported again. A file is read and checked whole into a preview before anything
// is written; applying lands the month in one write transaction with its raw_report record and,
// when the month has none yet, "csv" as its accounting source choice.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/config.hpp"
#include "app/ingest/acct_rollup.hpp"

namespace SQLite {
class Database;
}

namespace ingest::txn_csv {

// The header is the first line that begins with this text (quoted or not).
inline constexpr std::string_view HEADER_MARK = "日付/時間";

inline constexpr std::string_view REPORT_TYPE = "MonthlyTransaction";
inline constexpr std::string_view HELD = "留保中";
inline constexpr std::string_view PAYOUT_TYPE = "振込み";

// File columns by their header text.
inline constexpr std::string_view COL_DATE = "日付/時間";
inline constexpr std::string_view COL_SETTLEMENT = "決済番号";
inline constexpr std::string_view COL_TYPE = "トランザクションの種類";
inline constexpr std::string_view COL_ORDER = "注文番号";
inline constexpr std::string_view COL_SKU = "SKU";
inline constexpr std::string_view COL_DESCRIPTION = "説明";
inline constexpr std::string_view COL_QUANTITY = "数量";
inline constexpr std::string_view COL_FULFILMENT = "フルフィルメント";
inline constexpr std::string_view COL_STATUS = "トランザクションのステータス";

// The text columns read (trimmed, empty = absent).
inline constexpr std::array<std::string_view, 9> TEXT_COLS{
    COL_DATE, COL_SETTLEMENT, COL_TYPE, COL_ORDER, COL_SKU, COL_DESCRIPTION, COL_QUANTITY,
    COL_FULFILMENT, COL_STATUS};

// (header text, acct_txn column): the 14 money columns in the order of ingest::MONEY, then the
// total as the 15th.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> MONEY_COLS{{
    {"商品売上", "m_principal"},
    {"商品の売上税", "m_principal_tax"},
    {"配送料", "m_shipping"},
    {"配送料の税金", "m_shipping_tax"},
    {"ギフト包装手数料", "m_giftwrap"},
    {"ギフト包装クレジットの税金", "m_giftwrap_tax"},
    {"Amazonポイントの費用", "m_points"},
    {"プロモーション割引額", "m_promo"},
    {"プロモーション割引の税金", "m_promo_tax"},
    {"源泉徴収税を伴うマーケットプレイス", "m_withheld_tax"},
    {"手数料", "m_fee"},
    {"FBA 手数料", "m_fba_fee"},
    {"トランザクションに関するその他の手数料", "m_other_fee"},
    {"その他", "m_other"},
    {"合計", "m_total"},
}};

// Columns a file must have, in the order a missing-columns message names them.
inline constexpr std::array<std::string_view, 19> REQUIRED{
    COL_DATE, COL_SETTLEMENT, COL_TYPE, COL_DESCRIPTION,
    MONEY_COLS[0].first, MONEY_COLS[1].first, MONEY_COLS[2].first, MONEY_COLS[3].first,
    MONEY_COLS[4].first, MONEY_COLS[5].first, MONEY_COLS[6].first, MONEY_COLS[7].first,
    MONEY_COLS[8].first, MONEY_COLS[9].first, MONEY_COLS[10].first, MONEY_COLS[11].first,
    MONEY_COLS[12].first, MONEY_COLS[13].first, MONEY_COLS[14].first};

// The buyer's address columns: never read (like every column not named above).
inline constexpr std::array<std::string_view, 3> PII_COLS{"市町村", "都道府県", "郵便番号"};

// One record of the file.
struct Row {
  std::size_t line = 0;  // 1-based line of the file the record starts on
  std::string biz_date;  // "YYYY-MM-DD"
  std::string posted_at;  // "YYYY-MM-DDTHH:MM:SS+09:00"
  std::string ym;
  std::string when;  // the date cell as written (trimmed)
  std::optional<std::string> settlement_id;
  std::string txn_type;  // never empty
  std::optional<std::string> order_id, sku, description, fulfillment, status;
  std::optional<std::int64_t> quantity;
  std::array<double, 14> money{};  // in the order of ingest::MONEY
  double m_total = 0;              // as read, never recomputed
};

// A file as read.
struct Parsed {
  std::string ym;                  // the one month of all rows
  std::vector<Row> rows;           // in file order
  std::vector<std::string> notes;  // cells set aside
  std::size_t header_line = 0;     // 1-based
  std::string sha256;              // of the file's bytes
};

struct Payout {
  std::string date;  // biz_date
  double amount = 0;  // m_total
  std::optional<std::string> text;  // description
};

// What an import would do (or did, with `message`).
struct Preview {
  std::string ym;
  std::int64_t rows = 0;
  std::vector<std::pair<std::string, std::int64_t>> by_type;  // in order of first appearance
  std::vector<Payout> payouts;
  double total = 0;  // sum of m_total, 2 decimals
  std::int64_t held = 0;
  std::vector<std::string> notes;
  std::int64_t replaces = 0;  // "csv" rows the month holds before the import
  std::optional<std::string> message;  // after an apply
  std::vector<std::string> warnings;   // after an apply: the deal fee rebuild's warning
};

// Index (0-based) of the first line that begins with HEADER_MARK, with or without a leading
// double quote; UserError "トランザクションレポートの見出し（日付/時間…）が見つかりません。…" otherwise.
std::size_t find_header(std::span<const std::string_view> lines);

// (business day, "YYYY-MM-DDTHH:MM:SS+09:00") of a date cell in Japan time: " JST" removed, then
// "Y/m/d H:M:S", "Y/m/d H:M" or "Y/m/d" (one-digit parts accepted); UserError
// "日付として読めません: '{text}'" otherwise.
std::pair<std::string, std::string> parse_when(std::string_view text);

// A money cell: commas and the yen sign ("¥", or the backslash a CP932 file's yen byte decodes
// to) removed, empty = 0, then the number check; UserError "数字として読めません: '{text}'" otherwise.
double num(std::string_view text);

// The settlement that pays the row: absent while the row is held ("留保中").
std::optional<std::string> pay_sid_of(const Row& row);

// The acct_txn row of a parsed row: source "csv", src_ref its month, raw_type its type, pay_sid
// from pay_sid_of, no release id, shipping offsets 0 and not split.
AcctRow to_acct_row(const Row& row);

// The file's bytes (UTF-8 with or without byte-order mark, else CP932) read and checked whole;
// touches neither the database nor any file. Value errors (UserError) carry the sentence shown
// to the user; errors of a record name its line ("{n}行目: …").
Parsed parse_transaction_csv(std::string raw);

// The preview of a parsed file (`replaces` 0).
Preview summarize(const Parsed& parsed);

// Reads the file and answers its preview; with `apply`, replaces the month's "csv" rows in one
// BEGIN IMMEDIATE transaction (with the raw_report record and, when the month has none, the
// automatic source choice "csv"), logs and sets `message`, then asks for the deal fee rebuild.
// Raises the parse's value errors and any database error (after rolling the month back).
Preview import_transaction_csv(SQLite::Database& con, std::string raw, bool apply = false,
                               const core::LogFn& log = {});

// The preview as the accounting screen reads it (`message` and `warnings` only when set).
nlohmann::ordered_json to_json(const Preview& p);

// Developer command line: `fetch txn_csv FILE... [--profile P] [--dry-run]`.
int main(const std::vector<std::string>& args);

}  // namespace ingest::txn_csv
