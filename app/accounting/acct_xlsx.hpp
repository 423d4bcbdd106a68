// XLSX copies of the accounting screen's tables: the expense breakdown of a year, the journal input
// of a month or a settlement, the SKU sales of a month or a settlement and the stock sheet of a
// take day, each written as the screen shows it (same period unit, columns, heads and notes). The
// sheet builders take only the views; `export_sheet` reads the database and writes the file.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/accounting/xlsx.hpp"

namespace SQLite {
class Database;
}

namespace accounting::acct_xlsx {

using json = nlohmann::ordered_json;

// Table key sent by the page -> worksheet title.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SHEETS{{
    {"aLedger", "経費内訳"},
    {"aJournal", "会計ソフト入力"},
    {"aSku", "商品月間売上"},
    {"aStock", "棚卸在庫"},
}};

inline constexpr std::string_view NUM = "#,##0";
inline constexpr std::string_view PCT = "0.0%";
inline constexpr std::string_view PCT0 = "0%";
inline constexpr std::string_view TEXT = "@";
inline constexpr std::string_view HEAD_FILL = "EFEFEC";
inline constexpr std::string_view NO_COST_FILL = "FFF2A8";

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SRC_NAMES{{
    {"fin", "Finances API"}, {"csv", "CSV"}, {"api", "決済レポート"}, {"excel", "Excel版"}}};
inline constexpr std::string_view NO_SOURCE = "取引なし";

// A column: key, head, kind ("text", "count", "yen", "rate").
struct Col {
  std::string_view key, head, kind;
};
inline constexpr std::array<Col, 3> SKU_FIXED{{{"sku", "出品SKU", "text"}, {"name", "商品名", "text"},
                                                {"qty", "(売上)数", "count"}}};
inline constexpr std::array<Col, 17> SKU_COLS{{
    {"sales", "売価額計", "yen"},         {"cost", "商品原価", "yen"},
    {"cost_total", "原価額計", "yen"},    {"gross", "粗利額計", "yen"},
    {"margin", "粗利率", "rate"},         {"cost_rate", "原価率", "rate"},
    {"fee", "販売手数料", "yen"},         {"deal", "セール手数料", "yen"},
    {"promo", "販促費", "yen"},           {"ad", "広告費", "yen"},
    {"promo_rate", "販売促進費率", "rate"}, {"income", "その他の収入", "yen"},
    {"fba", "FBA配送手数料", "yen"},      {"other_cost", "その他の費用", "yen"},
    {"pack_rate", "荷造運賃包装費率", "rate"}, {"profit", "営業利益", "yen"},
    {"profit_rate", "利益率", "rate"},
}};
inline constexpr std::array<std::string_view, 6> SKU_BASE{"sales", "cost", "cost_total", "gross", "margin", "cost_rate"};
inline constexpr std::array<std::string_view, 2> SKU_NEG{"ad", "other_cost"};

inline constexpr std::array<Col, 14> STOCK_COLS{{
    {"sku", "出品SKU", "text"},
    {"name", "商品名", "text"},
    {"sellable", "販売可能", "count"},
    {"unsellable", "販売不可", "count"},
    {"transit", "倉庫間の移動中", "count"},
    {"fix", "調整", "count"},
    {"inbound", "納品中", "count"},
    {"own", "自社在庫", "count"},
    {"qty", "数量", "count"},
    {"cost", "1個あたりの原価（税込）", "yen"},
    {"cost_total", "原価計（税込）", "yen"},
    {"cost_ex", "原価計（税抜）", "yen"},
    {"sell", "売価単価（参考）", "yen"},
    {"sell_total", "売価計（参考）", "yen"},
}};
inline constexpr std::array<std::string_view, 5> STOCK_NOTES{
    "数量＝FBA在庫（販売可能＋販売不可＋倉庫間の移動中・棚卸日の終わり）＋納品中（納品プランの準備中＋発送済み＋受領中）＋自社在庫（手入力）",
    "1個あたりの原価は棚卸日までに最後に仕入れた原価（最終仕入原価法の考え方）。税抜は、その原価を入れた日の売上の税率で割り戻し",
    "売価は棚卸日までの直近30日の平均販売単価（税込・値引き後）。経営の参考で、税の評価には使いません",
    "調整＝AmazonのFBA在庫の数が実際と違うときに手で直した差（理由は下に出ます）",
    "FBA在庫は Amazon の「在庫元帳」（Inventory Ledger）レポートの数です",
};

inline constexpr std::string_view UNKNOWN_SHEET = "書き出す表が分かりません";
inline constexpr std::string_view NO_STOCK = "この棚卸日の在庫がありません";
inline constexpr std::string_view PICK_SETTLEMENT = "締めを選んでください";
inline constexpr std::string_view NO_SETTLEMENT_TXN = "この締めの取引がありません";
inline constexpr std::string_view NO_PAYOUTS =
    "この月は入金がありません（設定＞アプリの設定で「会計ソフトへの入れ方」を「月に1回」にすると書き出せます）";
inline constexpr std::string_view SAVE_FAILED =
    "書き出せませんでした。Excelで開いているファイルを閉じてから、もう一度お試しください";

// Whole yen, ties to the even yen, with thousands separators; empty for a null or non-number.
std::string _yen(const json& v);
// "YYYY-MM-DD" as "M/D"; empty for nothing.
std::string _md(const json& d);
// A stored instant as Japan time "YYYY/MM/DD HH:MM"; empty for nothing or an unreadable text.
std::string _md_time(const json& t);
// A note line: one text, or a pair filling two cells (the second may be a number).
struct Note {
  Note(std::string a, std::optional<std::string> b = std::nullopt, std::optional<double> n = std::nullopt)
      : first(std::move(a)), second(std::move(b)), number(n) {}
  std::string first;
  std::optional<std::string> second;  // absent: a one-cell line
  std::optional<double> number;       // a number in the second cell instead of a text
};
// Below row `row`: one empty row, then a row per line; answers the next free row. Numbers of
// pairs take `num_style`.
std::size_t _notes(xlsx::Sheet& sh, std::size_t row, const std::vector<Note>& lines, const std::string& num_style = "");

// The workbook with this module's styles.
xlsx::Workbook new_book();

// The expense breakdown of `view` (ledger_view, or settlement_ledger_view when `settlement`).
void ledger_sheet(xlsx::Sheet& sh, const json& view, bool settlement);
std::vector<Note> ledger_notes(const json& view, bool settlement);
std::string unsettled_text(const json& unsettled);
// The journal input of a month view in `mode` ("month" or "payout"); user errors as the screen's.
void journal_sheet(xlsx::Sheet& sh, const json& view, std::string_view mode);
// Reference rows and notes below row `row`; answers the next free row.
std::size_t _journal_tail(xlsx::Sheet& sh, std::size_t row, const json& reference, const std::vector<Note>& notes);
void settlement_journal_sheet(xlsx::Sheet& sh, const json& view, const json* carry);
std::size_t year_end_section(xlsx::Sheet& sh, std::size_t row, const json& carry);
// `view`: the month's SKU view (for the notes with profit), or null.
void sku_sheet(xlsx::Sheet& sh, const json& items, const json& totals, bool profit,
               const std::vector<std::string>& no_cost, const json& view);
void stock_sheet(xlsx::Sheet& sh, const json& view);

// Marks formula-looking texts of every sheet and writes the workbook under the first free of the
// 12 names of `stem` in `folder`: {path, dir, name, renamed, message}.
json _save(xlsx::Workbook& book, const std::filesystem::path& folder, const std::string& stem);

// Builds the table `payload` names and writes it into `folder`; {path, dir, name, renamed, message}.
json export_sheet(SQLite::Database& con, const json& payload, const std::filesystem::path& folder);

}  // namespace accounting::acct_xlsx
