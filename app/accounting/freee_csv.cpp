/*
 * Turns a month's journal, or deals prepared by the caller, into a freee deal import CSV. build
 * makes the deals, fill attaches their lines and derives rows and warnings, and check collects the
 * reasons not to import; build_settlement takes the same path with fewer checks. Both return one
 * JSON object, whose rows write_file later encodes through to_bytes. fill has to come before the
 * checks and fingerprint, because they read the lines it attaches.
 */
#include "app/accounting/freee_csv.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/ingest/fetch_records.hpp"

namespace accounting::freee {

// The order is the file's column order, and rows_of fills cells by these positions, so moving a
// name means changing its indexes too.
const std::array<std::string_view, NCOLS> HEADER{
    "収支区分", "管理番号", "発生日", "決済期日", "取引先コード", "取引先", "勘定科目", "税区分", "金額", "税計算区分",
    "税額", "備考", "品目", "部門", "メモタグ（複数指定可、カンマ区切り）", "セグメント1", "セグメント2", "セグメント3",
    "決済日", "決済口座", "決済金額"};
// Shown both as the standing hint for the receivable key and in the block raised when its account
// is unset.
const std::string_view RECEIVABLE_HINT =
    "Amazonの未精算残高の増減です。請求書の売掛金と混ぜると freee の売掛・買掛レポートが読めなくなるので、"
    "専用の科目（例：Amazon売掛金）をfreee で作ることをおすすめします（freeeの［マスタ・口座］→［勘定科目］→［新規作成］）";

namespace {

const std::vector<std::string> SALES_TAX{"課税売上10%", "課税売上8%（軽）", "非課税売上", "免税売上", "対象外"};
const std::vector<std::string> COST_TAX{"課対仕入10%", "課対仕入8%（軽）", "対象外"};


// Quotes a cell only if it holds a comma, quote or line break, and doubles inner quotes: a"b
// becomes "a""b". Going byte by byte does not harm UTF-8 text, since these ASCII bytes never occur
// inside a multi-byte character.
std::string cell(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

void add_line(std::string& out, const std::vector<std::string>& row) {
  for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + cell(row[i]);
  out += "\r\n";
}

// Lines, rows and rounding warnings of every deal.
void fill(json& deals, const ExportMap& map, const Cfg& cfg, Rows& rows, json& warnings) {
  // Taken by reference because the lines are stored in the deal itself, and the caller returns the
  // changed deals. attach_lines goes first, as the rows are built from d["lines"].
  for (auto& d : deals) {
    attach_lines(d, map);
    for (auto& r : rows_of(d, d["lines"], cfg)) rows.push_back(std::move(r));
    if (auto w = rounding_warning(d); !w.empty()) warnings.push_back(w);
  }
}

json ref_block(const json& d) {
  return block(code::REF_TOO_LONG, fmt::format("{} の管理番号 {} が{}文字を超えています（freee は20文字まで）",
                                               d.value("label", ""), d.value("ref", ""), REF_MAX));
}

// A deal with a positive total but no lines would be logged as written while the file holds
// nothing for it.
json no_lines_block(const json& d) {
  // Returns null when there is nothing to report. Totals of zero or less are passed over here, and
  // check reports them under another code.
  const long long amount = d.value("amount", 0LL);
  if (amount <= 0 || !d.contains("lines") || !d["lines"].empty()) return nullptr;
  return block(code::UNBALANCED,
               fmt::format("{} の明細がありません（合計 {}円）", d.value("label", ""), core::with_commas(amount)));
}

}  // namespace

ExportMap default_map() {
  return {{"tax0", {"売上高", "", ""}},
          {"tax1", {"売上高", "", ""}},
          {"tax8", {"売上高", "", "課税売上8%（軽）"}},
          {"tax10", {"売上高", "", "課税売上10%"}},
          {"promo", {"販売促進費", "", "課対仕入10%"}},
          {"shipping", {"荷造運賃", "", "課対仕入10%"}},
          {"misc", {"雑収入", "", "課税売上10%"}},
          {"receivable", {"", "", "対象外"}}};
}

const Spec& package() {
  // Built once, on the first call, and kept until the program ends, so callers may hold the
  // reference.
  static const Spec s = [] {
    Spec p;
    p.software = "freee";
    p.label = "freee";
    p.check_controls = true;
    p.file_prefix = "freee取引";
    for (const auto k : ROW_KEYS) {
      p.map_keys.emplace_back(k);
      p.map_labels.emplace(std::string(k), std::string(row_label(k)));
    }
    p.tax_options = {{"tax0", SALES_TAX}, {"tax1", {}},         {"tax8", SALES_TAX},    {"tax10", SALES_TAX},
                     {"misc", SALES_TAX}, {"promo", COST_TAX}, {"shipping", COST_TAX}, {"receivable", {"対象外"}}};
    p.hints = {{"receivable", std::string(RECEIVABLE_HINT)}};
    p.default_map = default_map;
    p.fingerprint = fingerprint;
    p.to_bytes = to_bytes;
    p.build = build;
    p.build_settlement = build_settlement;
    return p;
  }();
  return s;
}

// Makes one row per line. Direction, ref, due date, partner and memo go on the first row only, and
// the rows after it continue the same deal, so a deal's rows must stay together and in order. The
// settlement cells at the end stay empty.
Rows rows_of(const json& deal, const json& lines, const Cfg& cfg) {
  Rows rows;
  // A partner that is blank or only spaces falls back to the default name.
  const std::string partner = trimmed(cfg.partner).empty() ? std::string(PARTNER_DEFAULT) : trimmed(cfg.partner);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    const std::string tax = l.value("tax", "");
    const bool no_calc = std::find(NO_TAX_NAMES.begin(), NO_TAX_NAMES.end(), tax) != NO_TAX_NAMES.end();
    std::vector<std::string> r(NCOLS);
    r[2] = deal.value("issue", "");
    r[6] = l.value("account", "");
    r[7] = tax;
    r[8] = std::to_string(l["amount"].get<long long>());
    // Tax names in NO_TAX_NAMES leave the calculation cell empty; other names mark the amount as
    // tax included.
    r[9] = no_calc ? "" : "内税";
    if (i == 0) {
      r[0] = "収入";
      r[1] = deal.value("ref", "");
      r[3] = deal.value("due", "");
      r[5] = partner;
      r[11] = trimmed("ぺるかろ " + deal.value("label", ""));
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Asks for an account and tax only for keys that some deal uses with a non-zero amount. If tax8 is
// 0 yen in every deal, its missing mapping is not reported. The test is per row, so +500 and -500
// still count as used.
json map_blocks(const json& deals, const ExportMap& map) {
  json out = json::array();
  const Spec& s = package();
  for (const auto key : ROW_KEYS) {
    bool used = false;
    for (const auto& d : deals)
      for (const auto& r : d["rows"])
        if (r.value("key", "") == key && yen(r.value("value", json(0))) != 0) used = true;
    if (!used) continue;
    const auto it = map.find(key);
    // A key absent from the map is treated as an empty entry and so gets both blocks.
    const MapEntry e = it == map.end() ? MapEntry{} : it->second;
    const std::string label(row_label(key));
    if (trimmed(e.account).empty())
      out.push_back(block(code::ACCOUNT_UNSET, fmt::format("「{}」の勘定科目が未設定です", label),
                          key == "receivable" ? std::string(RECEIVABLE_HINT) : std::string()));
    // The find result is used without a test, so each key in ROW_KEYS needs an entry in the
    // package's tax_options, even an empty one like tax1.
    if (trimmed(e.tax).empty()) out.push_back(tax_unset_block(s.tax_options.find(key)->second, label));
  }
  return out;
}

json check(const json& journal, std::string_view, const Cfg&, const ExportMap& map, const json& deals,
           const Refs& posted) {
  json out = month_checks(journal);
  // A frozen month or one without rows ends the check here, with only the month's own blocks.
  // Other month blocks are kept and the list grows.
  for (const auto& b : out)
    if (b["code"] == code::FROZEN || b["code"] == code::NO_ROWS) return out;
  for (auto& b : map_blocks(deals, map)) out.push_back(b);
  for (const auto& d : deals) {
    const std::string label = d.value("label", ""), ref = d.value("ref", "");
    const long long amount = d.value("amount", 0LL);
    if (ref.size() > REF_MAX) out.push_back(ref_block(d));
    // A deal gets one of these two blocks at most: a total of 0 gives TOTAL_LE_0 even without
    // lines, while 500 with an empty line list gives UNBALANCED.
    if (amount <= 0)
      out.push_back(block(code::TOTAL_LE_0,
                          fmt::format("{} の合計が {}円 です。freee は合計が0円以下の取引を作れません（振替伝票が必要です）",
                                      label, core::with_commas(amount))));
    else if (auto b = no_lines_block(d); !b.is_null())
      out.push_back(b);
    if (d.value("issue", "").empty()) out.push_back(block(code::NO_DATE, fmt::format("{} の日付が取れません", label)));
    if (posted.count(ref))
      out.push_back(block(code::ALREADY,
                          fmt::format("{}（管理番号 {}）は書き出し済みです。freee 側でインポートしていれば二重になります",
                                      label, ref)));
  }
  return out;
}

// Throws only for an unknown unit by its own test; other problems come back as blocks beside the
// finished rows, so the caller must read blocks before using them.
json build(const json& journal, std::string_view unit, const Cfg& cfg, const ExportMap& map, const Refs& posted) {
  if (unit != "month" && unit != "payout") throw core::UserError(fmt::format("知らない単位です: {}", unit));
  json deals = deals_of(journal, unit, cfg);
  Rows rows;
  json warnings = json::array();
  fill(deals, map, cfg, rows, warnings);
  const std::size_t n = journal.contains("payouts") ? journal["payouts"].size() : 0;
  // Only a warning, because a monthly deal can still be imported when several payouts settle it in
  // parts.
  if (unit == "month" && n > 1)
    warnings.push_back(fmt::format(
        "この月は入金が {}回あります。月まとめで入れると freee 側では一部消込になるので、「入金ごとに分けて」のほうが1クリックで済みます",
        n));
  json blocks = check(journal, unit, cfg, map, deals, posted);
  return {{"ym", journal.value("ym", "")}, {"unit", unit},        {"software", "freee"},
          {"trial", false},                {"deals", deals},      {"rows", rows},
          {"blocks", blocks},              {"warnings", warnings}};
}

// Works on its own copy of the deals and returns it with lines attached. It checks mapping, ref
// length and missing lines, but not the sign of the total, the date or earlier exports.
json build_settlement(json deals, const Cfg& cfg, const ExportMap& map) {
  Rows rows;
  json warnings = json::array();
  fill(deals, map, cfg, rows, warnings);
  json blocks = map_blocks(deals, map);
  for (const auto& d : deals) {
    if (d.value("ref", "").size() > REF_MAX) blocks.push_back(ref_block(d));
    if (auto b = no_lines_block(d); !b.is_null()) blocks.push_back(b);
  }
  return {{"deals", deals}, {"rows", rows}, {"blocks", blocks}, {"warnings", warnings}};
}

std::string to_bytes(const Rows& rows) {
  // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding. With no rows the
  // result is the mark and the header line.
  std::string out = "\xEF\xBB\xBF";
  add_line(out, std::vector<std::string>(HEADER.begin(), HEADER.end()));
  for (const auto& r : rows) {
    // A row of another width would put values under the wrong headings, so the whole export stops.
    if (r.size() != NCOLS)
      throw core::UserError(fmt::format("列の数が {} です（{}列でなければなりません）", r.size(), NCOLS));
    add_line(out, r);
  }
  return out;
}

// Hashes ref, issue date, total and the lines in their order, so a remapped account changes the
// result but a new label or due date does not. Adding or reordering fields here changes the hash
// of every deal, and hashes kept from before would no longer match.
std::string fingerprint(const json& deal) {
  json lines = json::array();
  if (deal.contains("lines"))
    for (const auto& l : deal["lines"])
      lines.push_back(json::array({l.value("key", ""), l.value("account", ""), l.value("tax", ""), l["amount"]}));
  const json arr = json::array({deal.value("ref", ""), deal.value("issue", ""), deal.value("amount", 0LL), lines});
  return ingest::sha256_hex(json_text(arr));
}

json write_file(const json& built, const std::filesystem::path& out_dir) {
  // The bytes are complete before write_bytes is called, so a row of the wrong width throws first.
  // Blocks are not looked at here; the caller decides on them.
  return write_bytes(to_bytes(built["rows"].get<Rows>()), file_stem(package().file_prefix, built), out_dir);
}

}  // namespace accounting::freee
