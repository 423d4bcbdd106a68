/*
 * Turns compound journal entries into the rows and bytes of a Yayoi import file and reports what
 * breaks its limits. rows_of gives an entry as many rows as its longer side, side fills the debit
 * and credit halves, and flag marks where the entry starts and ends. limits reads both the entries
 * and the rows made from them, so rows_of has to run first. package ties these functions to the
 * default accounts and tax choices in one Spec.
 */
#include "app/accounting/export_yayoi.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/accounting/journal_export.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"

namespace accounting::yayoi {

namespace {

const std::vector<std::string> SALES_TAX{"課税売上込10%", "課税売上込軽減8%", "課税売上内10%", "課税売上内軽減8%",
                                         "非課売上", "輸出売上", "対象外"};
const std::vector<std::string> COST_TAX{"課対仕入込10%", "課対仕入込軽減8%", "課対仕入内10%", "課対仕入内軽減8%", "対象外"};
// These go only to text_warnings, so they feed the warnings that limits returns, not the blocks.
const std::vector<TextLimit> TEXT_LIMITS{
    {"勘定科目", "account", 10,
     "やよいの青色申告 オンラインは10文字・弥生会計 オンラインは12文字までなので、インポートできないかもしれません"},
    {"補助科目", "sub", 15, "弥生のオンライン版は15文字までです"}};

// Fills half a row from cell at: account, sub, tax and amount go to offsets 0, 1, 3 and 4, and
// offset 2 stays empty. Past the end of the shorter side only the filler tax and amount are set. A
// line must hold a numeric amount, the one field without a fallback.
void side(std::vector<std::string>& r, std::size_t at, const json& lines, std::size_t i) {
  if (i >= lines.size()) {
    r[at + 3] = BLANK_TAX;
    r[at + 4] = "0";
    return;
  }
  const auto& l = lines[i];
  r[at] = l.value("account", "");
  r[at + 1] = l.value("sub", "");
  r[at + 3] = l.value("tax", "");
  r[at + 4] = std::to_string(l["amount"].get<long long>());
}

}  // namespace

// Each non-empty tax name here is also in the list package offers for that key, so rename both
// together.
ExportMap default_map() {
  return {{"tax0", {"売上高", "", ""}},
          {"tax1", {"売上高", "", ""}},
          {"tax8", {"売上高", "", "課税売上込軽減8%"}},
          {"tax10", {"売上高", "", "課税売上込10%"}},
          {"promo", {"販売促進費", "", "課対仕入込10%"}},
          {"shipping", {"荷造運賃", "", "課対仕入込10%"}},
          {"misc", {"雑収入", "", "課税売上込10%"}},
          {"receivable", {"", "", "対象外"}},
          {"counter", {"売掛金", "", "対象外"}}};
}

const Spec& package() {
  static const Spec s = [] {
    Spec p = compound::package_base("yayoi", "弥生",
                                    "口座連携（スマート取引取込）で Amazon の入金明細を「普通預金／売掛金」と登録するための科目です。"
                                    "普通預金にすると入金が二重になります（口座連携していなければ普通預金でかまいません）");
    p.file_prefix = "弥生";
    p.tax_options = {{"tax0", SALES_TAX}, {"tax1", {}},         {"tax8", SALES_TAX},    {"tax10", SALES_TAX},
                     {"misc", SALES_TAX}, {"promo", COST_TAX}, {"shipping", COST_TAX}, {"receivable", {"対象外"}},
                     {"counter", {"対象外"}}};
    p.default_map = default_map;
    p.to_bytes = to_bytes;
    p.rows_of = rows_of;
    p.limits = limits;
    return p;
  }();
  return s;
}

// The one-row case is tested first, because row 0 is then both first and last. With n = 3 the rows
// get 2110, 2100, 2101.
std::string flag(std::size_t i, std::size_t n) {
  if (n == 1) return "2000";
  if (i == 0) return "2110";
  return i + 1 == n ? "2101" : "2100";
}

Rows rows_of(const json& entries) {
  Rows rows;
  for (const auto& e : entries) {
    // Three debits against one credit give n = 3, and rows 1 and 2 get a blank credit half. An
    // entry with both sides empty adds no row.
    const std::size_t n = std::max(e["debits"].size(), e["credits"].size());
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::string> r(NCOLS);
      r[0] = flag(i, n);
      r[3] = e.value("date", "");
      side(r, 4, e["debits"], i);
      side(r, 10, e["credits"], i);
      r[16] = e.value("memo", "");
      r[19] = "0";
      r[22] = "0";
      r[23] = "0";
      r[24] = "no";
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

std::pair<json, json> limits(const json& entries, const Rows& rows, std::optional<std::size_t> nbytes) {
  json blocks = json::array();
  for (const auto& e : entries) {
    const std::size_t n = std::max(e["debits"].size(), e["credits"].size());
    const std::string label = e.value("label", "");
    if (n > MAX_LINES)
      blocks.push_back(block(code::TOO_MANY_LINES, fmt::format("{} の仕訳が {}行です（弥生は1件{}行まで）", label, n, MAX_LINES)));
    if (e["credits"].empty())
      blocks.push_back(block(code::FIRST_ROW_SIDES,
                             fmt::format("{} の1行目に貸方がありません（弥生は1行目に借方・貸方の両方が要ります）", label)));
  }
  // Counts the rows of all entries together, so entries that pass the line check can still fail
  // here. The 1,000 in the message is fixed text and must follow MAX_ROWS.
  if (rows.size() > MAX_ROWS)
    blocks.push_back(block(code::TOO_MANY_ROWS, fmt::format("{}行あります（弥生は1ファイル{}行まで）", rows.size(), "1,000")));
  // Without a byte count the size check is skipped, so limits can run before the file is encoded.
  if (nbytes && *nbytes > MAX_BYTES)
    blocks.push_back(block(code::TOO_BIG, fmt::format("ファイルが {}バイトです（弥生は1MBまで）",
                                                      core::with_commas(static_cast<long long>(*nbytes)))));
  return {blocks, compound::text_warnings(entries, "弥生", TEXT_LIMITS)};
}

std::string to_bytes(const Rows& rows) { return cp932_file(rows, NCOLS, "弥生"); }

}  // namespace accounting::yayoi
