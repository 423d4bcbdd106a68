/*
 * Turns journal entries into the rows and bytes of a MoneyForward import file and describes that
 * package to the shared export code. The package description carries the account defaults, the tax
 * choices per map key and pointers to the functions here. Entries pass through rows_of to become
 * fixed-width rows. Those rows then go to limits, which reports what the package would refuse, and
 * to to_bytes, which encodes them under the header. HEADER, the cell offsets in side and the
 * indexes in rows_of describe one layout and must change together.
 */
#include "app/accounting/export_mf.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/accounting/journal_export.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"

namespace accounting::mf {

const std::array<std::string_view, NCOLS> HEADER{
    "取引No",       "取引日",       "借方勘定科目", "借方補助科目", "借方部門", "借方取引先",   "借方税区分",
    "借方インボイス", "借方金額(円)", "借方税額",     "貸方勘定科目", "貸方補助科目", "貸方部門", "貸方取引先",
    "貸方税区分",   "貸方インボイス", "貸方金額(円)", "貸方税額",     "摘要",     "仕訳メモ",     "タグ",
    "MF仕訳タイプ", "決算整理仕訳", "作成日時",     "作成者",       "最終更新日時", "最終更新者"};

namespace {

const std::vector<std::string> SALES_TAX{"課税売上 10%", "課税売上 (軽)8%", "非課税売上（有価証券以外）", "対象外売上"};
const std::vector<std::string> COST_TAX{"課税仕入 10%", "課税仕入 (軽)8%", "対象外仕入"};
const std::vector<std::string> OUT_TAX{"対象外", "対象外売上", "対象外仕入"};
const std::vector<TextLimit> TEXT_LIMITS{{"勘定科目", "account", 30, "マネーフォワードは30文字までです"}};

// Fills one half of a row from line i, or leaves it blank when that side has run out of lines. The
// offsets from `at` are account 0, sub 1, tax 4 and amount 6, so debits at 2 use cells 2, 3, 6 and
// 8, and credits at 10 use 10, 11, 14 and 16.
void side(std::vector<std::string>& r, std::size_t at, const json& lines, std::size_t i) {
  if (i >= lines.size()) return;
  const auto& l = lines[i];
  r[at] = l.value("account", "");
  r[at + 1] = l.value("sub", "");
  r[at + 4] = l.value("tax", "");
  r[at + 6] = std::to_string(l["amount"].get<long long>());
}

}  // namespace

ExportMap default_map() {
  return {{"tax0", {"売上高", "", ""}},
          {"tax1", {"売上高", "", ""}},
          {"tax8", {"売上高", "", "課税売上 (軽)8%"}},
          {"tax10", {"売上高", "", "課税売上 10%"}},
          {"promo", {"販売促進費", "", "課税仕入 10%"}},
          {"shipping", {"荷造運賃", "", "課税仕入 10%"}},
          {"misc", {"雑収入", "", "課税売上 10%"}},
          {"receivable", {"", "", "対象外"}},
          {"counter", {"売掛金", "", "対象外"}}};
}

const Spec& package() {
  static const Spec s = [] {
    Spec p = compound::package_base("mf", "マネーフォワード",
                                    "口座連携（連携サービスから入力）で Amazon の入金明細を「普通預金／売掛金」と登録するための科目です。"
                                    "普通預金にすると入金が二重になります（口座連携していなければ普通預金でかまいません）");
    p.file_prefix = "MF";
    // An empty list, as for tax1, offers no tax class, and the map view then shows the pending
    // hint for that key.
    p.tax_options = {{"tax0", SALES_TAX}, {"tax1", {}},         {"tax8", SALES_TAX},    {"tax10", SALES_TAX},
                     {"misc", SALES_TAX}, {"promo", COST_TAX}, {"shipping", COST_TAX}, {"receivable", OUT_TAX},
                     {"counter", OUT_TAX}};
    p.default_map = default_map;
    p.to_bytes = to_bytes;
    p.rows_of = rows_of;
    p.limits = limits;
    return p;
  }();
  return s;
}

Rows rows_of(const json& entries) {
  Rows rows;
  std::size_t no = 0;
  for (const auto& e : entries) {
    ++no;
    // The longer side sets the row count: one debit against three credits gives three rows sharing
    // one number, with debit cells filled only in the first.
    const std::size_t n = std::max(e["debits"].size(), e["credits"].size());
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::string> r(NCOLS);
      r[0] = std::to_string(no);
      r[1] = e.value("date", "");
      side(r, 2, e["debits"], i);
      side(r, 10, e["credits"], i);
      r[18] = e.value("memo", "");
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

std::pair<json, json> limits(const json& entries, const Rows& rows, std::optional<std::size_t>) {
  json blocks = json::array();
  for (const auto& e : entries) {
    const std::size_t n = std::max(e["debits"].size(), e["credits"].size());
    if (n > MAX_LINES)
      blocks.push_back(block(code::TOO_MANY_LINES, fmt::format("{} の仕訳が {}行です（マネーフォワードは1件{}行まで）",
                                                               e.value("label", ""), n, MAX_LINES)));
  }
  // Counts data rows only, since the header is added later by to_bytes. The sentence spells the
  // limit as text, so it has to change along with MAX_ROWS.
  if (rows.size() > MAX_ROWS)
    blocks.push_back(block(code::TOO_MANY_ROWS,
                           fmt::format("{}行あります（マネーフォワードは1ファイル{}行まで）",
                                       core::with_commas(static_cast<long long>(rows.size())), "10,000")));
  return {blocks, compound::text_warnings(entries, "マネーフォワード", TEXT_LIMITS)};
}

std::string to_bytes(const Rows& rows) { return cp932_file(rows, NCOLS, "マネーフォワード", std::vector<std::string_view>(HEADER.begin(), HEADER.end())); }

}  // namespace accounting::mf
