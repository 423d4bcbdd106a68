/*
 * Turns the bytes of one workbook into monthly ledger values and unit costs, then joins several
 * such results into one. read_book checks the leading signature, opens the sheets and passes the
 * ledger to _read_ledger and the costs to _read_costs, and each fills a Book. Trouble that spoils
 * the whole workbook is thrown as UserError, while trouble with one month or one cost row becomes
 * a sentence in the Book and reading goes on. The ledger has to pass check_layout before values
 * are taken from it, because later steps find cells by fixed row numbers. merge_books works on
 * finished Books and opens nothing itself.
 */
#include "app/accounting/pelkaro_excel.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>

#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/core/text.hpp"
#include "app/ingest/fetch_records.hpp"

namespace accounting {

// The index is the sheet row minus one, so entry 36 describes row 37. That entry alone sets
// b_prefix, since its column B goes on with digits that differ from book to book.
const std::array<TemplateRow, 43> TEMPLATE{{
    {"科目", "トランザクション項目", "詳細"},
    {"売上", "商品売上", "税抜き売価"},
    {"", "商品の売上税", "売価の税"},
    {"", "", "売上小計"},
    {"粗利", "原価計", "原価（税込）"},
    {"", "", "粗利額（税込）"},
    {"", "", "粗利率"},
    {"預り金", "源泉徴収税を伴うマーケットプレイス", ""},
    {"販売促進費", "月額登録料", "Amazonの固定費"},
    {"", "Amazonポイントの費用", "ポイント"},
    {"", "プロモーション割引額", "セール割引など"},
    {"", "プロモーション割引の税金", "割引の税"},
    {"", "Vine登録料", "Vine登録料"},
    {"", "手数料", "販売手数料"},
    {"", "トランザクションに関するその他の手数料", "クーポンや広告に関する費用"},
    {"", "クーポン償還手数料:統合", "クーポンの税"},
    {"", "広告費用", "広告の税"},
    {"", "クレジットカード決済分", "手入力可能"},
    {"", "", "販売促進費小計"},
    {"荷造運賃包装費", "配送料", "購入者が支払う配送料"},
    {"", "配送料の税金", "配送料の税"},
    {"", "ギフト包装手数料", "購入者が支払う包装料"},
    {"", "ギフト包装クレジットの税金", "包装料の税"},
    {"", "(商品売上のその他)", "代引手数料チャージバック:"},
    {"", "FBA在庫の返金-紛失:フルフィルメントセンター:", "商品の紛失保障"},
    {"", "FBAパートナーキャリアの配送料", "FBAへの送料"},
    {"", "FBA手数料", "FBA配送手数料"},
    {"", "Amazon経由で購入した配送ラベル", "自己配送の送料"},
    {"", "FBA在庫保管手数料:", "在庫保管料"},
    {"", "FBA長期在庫保管手数料", "長期在庫保管料"},
    {"", "FBA在庫の返送手数料", "返送料"},
    {"", "", "荷造運賃包装費小計"},
    {"雑収入雑損失", "調整金", ""},
    {"", "", "雑収入又は雑損失小計"},
    {"営業利益（Amazon内）", "", ""},
    {"入金計", "合計", "売掛金"},
    {"", "末尾が", "入金額", true},
    {"", "", "入金１(額)"},
    {"", "", "入金２(額)"},
    {"", "", "入金３(額)"},
    {"在庫", "", "在庫数"},
    {"", "", "原価在庫額"},
    {"", "", "売価在庫額"},
}};

namespace {

// Pairs compare by row number first, so the ids come back in sheet order whatever the order of
// LEDGER_ROWS.
std::vector<std::string_view> ids_of_kinds(std::initializer_list<RowKind> kinds) {
  std::vector<std::pair<int, std::string_view>> rows;
  for (const auto& r : LEDGER_ROWS)
    if (std::find(kinds.begin(), kinds.end(), r.kind) != kinds.end()) rows.emplace_back(r.row, r.id);
  std::sort(rows.begin(), rows.end());
  std::vector<std::string_view> out;
  for (const auto& [row, id] : rows) out.push_back(id);
  return out;
}

}  // namespace

// Ids of other kinds are not read as values: _read_ledger starts them at 0 before apply_formulas
// runs.
const std::vector<std::string_view> STORE_ROWS =
    ids_of_kinds({RowKind::key, RowKind::manual, RowKind::payout, RowKind::inert});
// Decides whether a month column holds anything. It is narrower than STORE_ROWS, so a column with
// nothing but manual or payout entries counts as empty.
const std::vector<std::string_view> KEY_ROWS = ids_of_kinds({RowKind::key});

namespace {

using core::UserError;
using core::XlsxCell;
using Kind = core::XlsxCell::Kind;

std::string without_space(std::string_view s) { return core::strip_space(s); }
std::string trim(std::string_view s) { return std::string(core::trim_space(s)); }

// The shortest text of a number; a whole number without decimals.
std::string number_text(double x) {
  // Below 1e15 a double still holds each whole number exactly, so the digits are true. 5.0 gives
  // "5" and 14.12 stays "14.12".
  if (x == std::floor(x) && std::fabs(x) < 1e15) return fmt::format("{:.0f}", x);
  return fmt::format("{}", x);
}

// The cell as it reads as text (numbers in their shortest form).
std::string cell_text(const XlsxCell& c) {
  switch (c.kind) {
    case Kind::empty:
      return {};
    case Kind::number:
      return number_text(c.number);
    case Kind::boolean:
      return c.number != 0 ? "TRUE" : "FALSE";
    case Kind::text:
    case Kind::error:
      return c.text;
  }
  return {};
}

// Headings compare without white space, NFKC-normalised, case-folded, with full-width parentheses.
std::string head_key(std::string_view s) {
  // Both sides of a comparison go through here: "ＳＫＵ" becomes "sku", and "原価(税込)" and "原価（税込）" end
  // up alike. Normalising turns full-width parentheses into ASCII ones, and the loop below turns
  // them back.
  std::string bare = without_space(s);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(bare.data()), static_cast<utf8proc_ssize_t>(bare.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE |
                                                              UTF8PROC_CASEFOLD));
  // A negative result means the text could not be mapped, for example because it is not valid
  // UTF-8; the unmapped text is compared then. utf8proc allocates with malloc, hence free below,
  // which does nothing on null.
  std::string norm = n >= 0 ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)) : bare;
  std::free(out);
  std::string res;
  for (char c : norm) {
    if (c == '(') {
      res += "（";
    } else if (c == ')') {
      res += "）";
    } else {
      res += c;
    }
  }
  return res;
}

// A cell as a number: empty or blank is 0; a true/false value, an error or other text is none.
std::optional<double> _num(const XlsxCell& c) {
  // Callers that must tell an empty cell from a real 0 test blank() themselves before calling.
  if (c.blank()) return 0.0;
  if (c.kind == Kind::number) return std::isfinite(c.number) ? std::optional<double>(c.number) : std::nullopt;
  if (c.kind == Kind::text) return plain_number(core::trim_space(c.text.str()));
  return std::nullopt;
}

// A whole number with thousands separators; a value beyond any amount keeps its plain digits.
std::string whole_text(double x) {
  // Converting a double outside the range of long long is undefined, so large values leave before
  // the cast. The negated comparison sends NaN this way too. 1e20 prints as 100000000000000000000.
  if (!(std::fabs(x) < 1e15)) return fmt::format("{:.0f}", x);
  return core::with_commas(static_cast<long long>(core::round_half_up(x)));
}

int row_of(std::string_view id) { return ROW_BY_ID.at(id).row; }

// Takes the month columns from left to right. A column ends up in book.months, leaves one sentence
// in book.problems, or is passed over silently when it has neither a heading nor key values. The
// order of the tests decides which reason is given when several apply.
void _read_ledger(const core::XlsxBook& wb, std::string_view this_month, Book& book) {
  auto grid = wb.read(LEDGER_SHEET, 1, LEDGER_MAX_ROW, 1, LEDGER_MAX_COL);
  std::vector<std::array<std::string, 3>> heads(LEDGER_MAX_ROW);
  for (int r = 1; r <= LEDGER_MAX_ROW; ++r)
    for (int c = 1; c <= 3; ++c) heads[r - 1][c - 1] = cell_text(grid.at(r, c));
  // The verdict is kept and thrown only after the two column B steps below, so a refused workbook
  // goes through them as well.
  auto bad = check_layout(heads);
  for (auto& h : heads) std::fill(h[1].begin(), h[1].end(), '\0');
  grid.clear_column(2);  // the bank account's last digits stand in row 37
  if (bad) throw UserError(*bad);

  std::map<std::string, std::string> taken;  // month -> column letters
  for (int col = FIRST_MONTH_COL; col <= LEDGER_MAX_COL; ++col) {
    const std::string L = core::column_letters(col);
    const auto& head = grid.at(1, col);
    std::optional<std::string> ym;
    try {
      ym = month_of(head);
    } catch (const UserError& e) {
      // The text of month_of's error completes this sentence, so its wording has to fit after
      // 見出しを.
      book.problems.push_back(fmt::format("経費内訳の1行目（{}列）の見出しを{}", L, e.what()));
      continue;
    }
    // Tests for blank cells and not for zero: a typed 0 counts as a value.
    auto key_has_value = [&] {
      return std::any_of(KEY_ROWS.begin(), KEY_ROWS.end(), [&](auto id) { return !grid.at(row_of(id), col).blank(); });
    };
    if (!ym) {
      if (key_has_value()) book.problems.push_back(fmt::format("経費内訳の {}列は見出しが空なのに値があります（読みません）", L));
      continue;
    }
    if (auto it = taken.find(*ym); it != taken.end()) {
      book.problems.push_back(fmt::format("経費内訳に {} の列が2つあります（{}列と{}列）", *ym, it->second, L));
      continue;
    }
    // Comparing as text works because both sides are zero-padded "YYYY-MM". With today at
    // 2026-06-15 the latest month read is 2026-05.
    if (*ym >= this_month) {
      book.problems.push_back(fmt::format("経費内訳の {} は今月以降なので読みません（月が終わってから）", *ym));
      continue;
    }
    if (std::stoi(ym->substr(0, 4)) < FIRST_YEAR) {
      // A date is written out in full, since cell_text would show its serial number instead.
      std::string shown = head.date ? fmt::format("{:04}-{:02}-{:02}", head.date->y, head.date->m, head.date->d)
                                    : trim(cell_text(head));
      book.problems.push_back(fmt::format("経費内訳の {}列の見出し {} は月として読めません", L, shown));
      continue;
    }
    // The month is claimed before its values are looked at, so a second column for it is reported
    // as a duplicate even when the first turns out empty or unreadable.
    taken[*ym] = L;
    if (!key_has_value()) {
      book.problems.push_back(fmt::format("経費内訳の {} は値が空なので読みません", *ym));
      continue;
    }

    LedgerValues v;
    // Starting each id at 0 gives apply_formulas a complete set of rows to work on.
    for (auto id : ROW_IDS) v[std::string(id)] = 0;
    bool unreadable = false;
    for (auto id : STORE_ROWS) {
      auto x = _num(grid.at(row_of(id), col));
      if (!x) {
        unreadable = true;
        break;
      }
      v[std::string(id)] = *x;
    }
    if (unreadable) {
      book.problems.push_back(fmt::format("経費内訳の {} に数として読めないセルがあります（この月は読みません）", *ym));
      continue;
    }
    // This creates the entry even when nothing gets noted; it is erased again near the end of the
    // loop if it stays empty.
    auto& notes = book.notes[*ym];
    // The sign has to be turned before apply_formulas, or the subtotal of row 19 would add the
    // cost instead of taking it off.
    if (v["r18"] > 0) {
      v["r18"] = -v["r18"];
      notes.emplace_back("行18（クレジットカード決済分）が正の数だったので、費用（負）に直しました");
    }
    // The value is kept and reaches row 34: with 500 in row 33 and -120 here, the computed r34 is
    // 380.
    if (v["r08"] != 0)
      notes.emplace_back(
          "行8（預り金）に値があります。年の切り替えで前年の値が残っていることがあります（アプリでは雑の小計に入れます）");
    v = apply_formulas(std::move(v));
    // Stock ids leave the map so that a missing id means stock is not known, which differs from a
    // stock of 0.
    for (auto id : STOCK_ROWS) v.erase(std::string(id));

    // Gathered apart from v, so one unreadable stock cell discards the three stock rows together
    // without costing the month its other values.
    LedgerValues stock;
    bool stock_bad = false;
    for (auto id : STOCK_ROWS) {
      const auto& c = grid.at(row_of(id), col);
      if (c.blank()) continue;
      auto x = _num(c);
      if (!x) {
        stock_bad = true;
        break;
      }
      stock[std::string(id)] = *x;
    }
    if (stock_bad) {
      notes.emplace_back("行41〜43（在庫）に数として読めないセルがあるので、在庫は読みません");
    } else if (std::any_of(stock.begin(), stock.end(), [](const auto& kv) { return kv.second != 0; })) {
      // One value other than 0 is enough to bring in the whole set, zeros included. With 5 in r41,
      // a blank r42 and 20000 in r43, r41 and r43 are stored and r42 stays absent.
      for (const auto& [id, x] : stock) v[id] = x;
    }

    bool missing = false;
    // The entry exists even when no subtotal is found; it is then an empty map.
    auto& sub = book.excel_sub[*ym];
    for (auto id : CHECK_ROWS) {
      const auto& c = grid.at(row_of(id), col);
      // A blank has to count as missing here. _num would make it 0, and the workbook would seem to
      // disagree with the computation.
      auto x = c.blank() ? std::nullopt : _num(c);
      if (!x) {
        missing = true;
        continue;
      }
      sub[std::string(id)] = *x;
      // The edition's row 34 leaves out row 8: it is checked against row 33.
      double computed = v[id == "r34" ? std::string("r33") : std::string(id)];
      bool ratio = id == "r07";
      // Half a unit absorbs fractions in amounts: 1234.4 against 1234 passes and 1234.6 is noted.
      // Row 7 is a ratio, where such a margin would hide nearly any difference.
      if (std::fabs(*x - computed) > (ratio ? 0.000001 : 0.5)) {
        // A ratio shown as whole numbers would read as equal: it keeps four decimals.
        auto shown = [&](double y) { return ratio ? fmt::format("{:.4f}", y) : whole_text(y); };
        notes.push_back(fmt::format("Excelの小計と合いません（行{}：Excel {}／計算 {}）", row_of(id), shown(*x),
                                    shown(computed)));
      }
    }
    if (missing) notes.emplace_back(NO_SUBTOTALS);
    if (notes.empty()) book.notes.erase(*ym);
    // Moved last because the checks above still read v.
    book.months[*ym] = std::move(v);
  }
}

// The SKU of a cost row: nothing for an empty, true/false or error cell; digits for a whole number
// (kept in `digits`, which the answer then views). A text SKU is a view of the cell's one copy.
// A date raises nothing but is reported through `is_date`.
std::optional<std::string_view> sku_of(const XlsxCell& c, bool& is_date, std::string& digits) {
  // The caller passes the same flag and buffer again for other rows, so the flag is reset here. A
  // view of `digits` holds only until the next number is written into it.
  is_date = false;
  if (c.kind == Kind::number) {
    if (c.date) {
      is_date = true;
      return std::nullopt;
    }
    digits = number_text(c.number);
    return std::string_view(digits);
  }
  // True/false, error and empty cells give no SKU, and the caller passes such a row over without a
  // sentence.
  if (c.kind != Kind::text) return std::nullopt;
  auto s = core::trim_space(c.text.str());
  if (s.empty()) return std::nullopt;
  return s;
}

// Most characters of a cell's text that a message shows.
constexpr size_t SHOWN_CHARS = 20;

// A cell's text as a message names it: its first characters, "…" when cut.
std::string shown_text(std::string_view s) { return core::cut_chars(s, SHOWN_CHARS); }

std::string shown_head(const XlsxCell& c) {
  if (c.blank()) return "空";
  return "『" + shown_text(cell_text(c)) + "』";
}

// What the cost rows may make of the sheet's text (kept SKUs and names, the skip sentences): one
// string shared by every cell would otherwise be copied once per row.
constexpr size_t COSTS_MADE_MAX = 128u << 20;
// What one kept item or sentence costs beside its characters.
constexpr size_t MADE_ENTRY = sizeof(CostItem);

// Throws when the sheet as a whole cannot be used; a single bad row adds a sentence to cost_skips
// instead. Rows are judged by SKU, then cost, then duplicates.
void _read_costs(const core::XlsxRange& grid, bool tolerate_no_head, Book& book) {
  if (grid.last_row() == 0) throw UserError("『原価マスタ』が空です");
  bool head_ok = true;
  for (int c = 1; c <= 3; ++c)
    if (head_key(cell_text(grid.at(1, c))) != head_key(COST_HEAD[c - 1])) head_ok = false;
  int start = 2;
  if (!head_ok) {
    bool date = false;
    std::string digits;
    auto sku = sku_of(grid.at(1, 1), date, digits);
    auto cost = grid.at(1, 3).blank() ? std::nullopt : _num(grid.at(1, 3));
    // Row 1 passes for an item only with a SKU and a cost above 0: "X-1" at 1200 does, while a
    // foreign heading with 原価 in column C does not and is refused below.
    if (tolerate_no_head && sku && cost && *cost > 0) {
      start = 1;
      book.problems.emplace_back(
          "『原価マスタ』の1行目に見出し（sku／品名／原価（税込））が無いので、1行目から品目として読みました");
    } else {
      throw UserError(fmt::format("『原価マスタ』の見出しが Excel版ぺるかろの形（sku／品名／原価（税込））と違います（1行目：A {}・B {}・C {}）",
                                  shown_head(grid.at(1, 1)), shown_head(grid.at(1, 2)), shown_head(grid.at(1, 3))));
    }
  }
  size_t made = 0;
  // Adds up what the rows have made so far, across items and sentences, and gives up on the sheet
  // once past 128 MiB. With a 32,000-character name on each row that happens after about 4,200
  // rows.
  auto make = [&](size_t bytes) {
    made += bytes + MADE_ENTRY;
    if (made > COSTS_MADE_MAX) throw UserError(std::string(core::XLSX_TOO_BIG));
  };
  auto skip = [&](std::string text) {
    make(text.size());
    book.cost_skips.push_back(std::move(text));
  };
  // Rows stay listed here after their item is dropped, so a third row with the same SKU is still
  // caught and reported against the first. std::less<> allows the lookup by string_view without
  // building a string.
  std::map<std::string, int, std::less<>> first_row;
  std::string digits;
  for (int r = start; r <= grid.last_row(); ++r) {
    bool date = false;
    auto sku = sku_of(grid.at(r, 1), date, digits);
    // Tested before the missing SKU, because sku_of returns nothing for a date as well and the row
    // would pass unreported.
    if (date) {
      skip(fmt::format("{}行目：SKUが日付として保存されています（Excel版で文字として入れ直してください）", r));
      continue;
    }
    if (!sku) continue;
    auto cost = _num(grid.at(r, 3));
    if (!cost) {
      skip(fmt::format("{}行目：{} の原価が数ではありません", r, shown_text(*sku)));
      continue;
    }
    // An empty cost arrives here as 0 from _num, which is why the sentence names both cases.
    if (*cost <= 0) {
      skip(fmt::format("{}行目：{} の原価が空か0以下なので入れません", r, shown_text(*sku)));
      continue;
    }
    // Rows refused for their cost never reach first_row. If the second of two equal SKUs has "abc"
    // as its cost, it is skipped for that and the first item stays.
    if (auto it = first_row.find(*sku); it != first_row.end()) {
      skip(fmt::format("{}行目：同じSKU『{}』が{}行目にもあります（両方とも入れません）", r, shown_text(*sku), it->second));
      std::erase_if(book.costs, [&](const CostItem& c) { return c.sku == *sku; });
      continue;
    }
    std::optional<std::string> name;
    const auto& nc = grid.at(r, 2);
    if (nc.kind == Kind::text || nc.kind == Kind::number) {
      // Declared here because n is a view of it when the name is a number.
      const std::string shown = nc.kind == Kind::number ? number_text(nc.number) : std::string();
      std::string_view n = core::trim_space(nc.kind == Kind::number ? std::string_view(shown) : nc.text.str());
      // U+FFFD, the replacement character, as UTF-8. It is taken off the end only, so "石けん"
      // followed by two of them becomes "石けん", while one inside a name stays. The size test keeps
      // the subtraction from wrapping on short names.
      static constexpr std::string_view FFFD = "\xEF\xBF\xBD";
      while (n.size() >= FFFD.size() && n.substr(n.size() - FFFD.size()) == FFFD) n.remove_suffix(FFFD.size());
      n = core::trim_space(n);
      if (!n.empty()) name = std::string(n);
    }
    make(2 * sku->size() + (name ? name->size() : 0));  // the item and the SKU's first row
    // The SKU is copied here and in the item, as the view may point into `digits`, which a later
    // row overwrites.
    first_row.emplace(std::string(*sku), r);
    book.costs.push_back({r, std::string(*sku), std::move(name), *cost});
  }
}

// Bytes are compared unsigned, since 0xD0 would be negative in a signed char. Input shorter than
// the signature, such as an empty file, does not match.
bool starts_with(std::string_view bytes, const std::array<unsigned char, 4>& sig) {
  return bytes.size() >= sig.size() && std::equal(sig.begin(), sig.end(), bytes.begin(), [](unsigned char a, char b) {
           return a == static_cast<unsigned char>(b);
         });
}

}  // namespace

std::optional<std::string> check_layout(const std::vector<std::array<std::string, 3>>& rows) {
  // Stops at the first row that differs, as one inserted row shifts those below it. A row beyond
  // the end of `rows` leaves `got` empty; rows past 43 are not looked at.
  for (int r = 1; r <= LEDGER_MAX_ROW; ++r) {
    const auto& t = TEMPLATE[static_cast<size_t>(r - 1)];
    std::array<std::string, 3> got;
    if (static_cast<size_t>(r) <= rows.size())
      for (int c = 0; c < 3; ++c) got[static_cast<size_t>(c)] = without_space(rows[static_cast<size_t>(r - 1)][static_cast<size_t>(c)]);
    std::string b = without_space(t.b);
    bool ok = got[0] == without_space(t.a) && got[2] == without_space(t.c) &&
              (t.b_prefix ? got[1].compare(0, b.size(), b) == 0 : got[1] == b);
    if (ok) continue;
    // Lists the headings that are not empty, so row 37 reads "末尾が… / 入金額". What the sheet really
    // holds is not quoted, which keeps the digits in column B out of the message.
    std::vector<std::string> want;
    if (!t.a.empty()) want.emplace_back(t.a);
    if (!t.b.empty()) want.push_back(std::string(t.b) + (t.b_prefix ? "…" : ""));
    if (!t.c.empty()) want.emplace_back(t.c);
    std::string expected = want.empty() ? "（空）" : fmt::format("{}", fmt::join(want, " / "));
    return fmt::format(
        "『経費内訳』の {}行目の見出しが Excel版ぺるかろ（Ver.25.12.06 以降）の形と違います（あるはずの見出し：{}）。"
        "行を足したり消したりしていないか確かめてください",
        r, expected);
  }
  return std::nullopt;
}

std::optional<std::string> month_of(const XlsxCell& cell) {
  if (cell.blank()) return std::nullopt;
  int y = 0, m = 0;
  if (cell.kind == Kind::boolean) throw UserError(std::string(NOT_A_MONTH));
  if (cell.kind == Kind::number && cell.date) {
    y = cell.date->y;
    m = cell.date->m;
  } else if (cell.kind == Kind::number) {
    // 26.1 becomes 2610 and so October, because a number cell cannot keep the zero of "26.10";
    // January has to be 26.01. Rounding is needed as the product with 100 may fall just beside the
    // whole number.
    double n = std::round(cell.number * 100);
    // The bound comes before the cast and keeps the year within int.
    if (!std::isfinite(n) || std::fabs(n) > 1e8) throw UserError(std::string(NOT_A_MONTH_FORM));
    auto k = static_cast<long long>(n);
    long long q = k / 100, r = k % 100;
    // % follows the sign of the number. For -1.95 it leaves q at -1 and r at -95, which become -2
    // and 5, that is 1998-05.
    if (r < 0) {
      r += 100;
      --q;
    }
    y = static_cast<int>(2000 + q);
    m = static_cast<int>(r);
  } else if (cell.kind == Kind::text) {
    auto t = trim(cell.text);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Text must have two digits on both sides: "26.3" is refused, as it could mean March or, read
    // like a number, October.
    if (t.size() != 5 || !digit(t[0]) || !digit(t[1]) || t[2] != '.' || !digit(t[3]) || !digit(t[4]))
      throw UserError(std::string(NOT_A_MONTH_FORM));
    y = 2000 + (t[0] - '0') * 10 + (t[1] - '0');
    m = (t[3] - '0') * 10 + (t[4] - '0');
  } else {
    throw UserError(std::string(NOT_A_MONTH_FORM));
  }
  // Shared by the three forms. Years of at most four digits keep the result at seven characters,
  // on which the text comparison and the year test in _read_ledger rely.
  if (m < 1 || m > 12 || y < 1 || y > 9999) throw UserError(std::string(NOT_A_MONTH_FORM));
  return fmt::format("{:04}-{:02}", y, m);
}

std::optional<std::string> version_of(std::string_view file_name) {
  // The three bytes are the ideographic space in UTF-8, grouped so that they repeat as one
  // character. Three numbers are needed: "Ver.25.12" gives nothing.
  static const std::regex re(R"(Ver\.?(?: |\xE3\x80\x80)*([0-9]+)\.([0-9]+)\.([0-9]+))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(file_name.begin(), file_name.end(), m, re)) return std::nullopt;
  return fmt::format("{}.{}.{}", m[1].str(), m[2].str(), m[3].str());
}

Book read_book(std::string_view bytes, std::string_view name, std::string_view today) {
  // Tested first, since these bytes would fail the ZIP test too and get the less helpful sentence.
  if (starts_with(bytes, OLE_SIGNATURE)) throw UserError(std::string(EXCEL_OLE));
  if (!starts_with(bytes, ZIP_SIGNATURE)) throw UserError(std::string(EXCEL_NOT_ZIP));
  Book book;
  book.name = std::string(name);
  book.sha256 = ingest::sha256_hex(bytes);
  book.version = version_of(name);
  try {
    core::XlsxBook wb(bytes);
    bool has_ledger = wb.has_sheet(LEDGER_SHEET), has_costs = wb.has_sheet(COST_SHEET);
    if (!has_ledger && !has_costs) throw UserError(std::string(EXCEL_NO_SHEETS));
    book.kind = has_ledger && has_costs ? "main" : has_ledger ? "year" : "cost";
    if (has_ledger) _read_ledger(wb, today.substr(0, 7), book);
    if (has_costs) {
      // 1048576 is the most rows an .xlsx sheet can have.
      auto grid = wb.read(COST_SHEET, 1, 1048576, 1, 3);
      // The costs go into a Book of their own, so that a refusal halfway leaves no items behind in
      // the result.
      Book costs;
      try {
        _read_costs(grid, has_ledger, costs);
      } catch (const UserError& e) {
        // Without a ledger there is nothing else to give back, so the refusal stands for the whole
        // workbook.
        if (!has_ledger) throw;
        book.problems.push_back(std::string(e.what()) + "。原価マスタは読まず、経費内訳だけを読みました");
        costs = Book{};
      }
      book.costs = std::move(costs.costs);
      book.cost_skips = std::move(costs.cost_skips);
      for (auto& p : costs.problems) book.problems.push_back(std::move(p));
    }
  } catch (const core::XlsxError& e) {
    // A cell longer than Excel allows is named as such: the book itself may open well.
    if (e.what() == core::XLSX_TEXT_TOO_LONG) throw UserError(e.what());
    throw UserError(std::string(EXCEL_UNOPENABLE));
  }
  return book;
}

Merged merge_books(const std::vector<Book>& books) {
  Merged out;
  // Remembers months that disagreed. Otherwise a third book would find no entry for the month and
  // bring it back.
  std::set<std::string> dropped;
  for (const auto& b : books) {
    for (const auto& [ym, values] : b.months) {
      if (dropped.count(ym)) continue;
      auto it = out.months.find(ym);
      if (it == out.months.end()) {
        out.months[ym] = values;
        out.month_from[ym] = b.name;
        if (auto n = b.notes.find(ym); n != b.notes.end()) out.notes[ym] = n->second;
        continue;
      }
      // A row id that one book lacks compares as 0.
      auto g = [](const LedgerValues& v, std::string_view id) {
        auto f = v.find(id);
        return f == v.end() ? 0.0 : f->second;
      };
      bool differs = false;
      for (auto id : ROW_IDS) {
        // Stock is left out of the comparison, so books that differ only there still agree.
        if (std::find(STOCK_ROWS.begin(), STOCK_ROWS.end(), id) != STOCK_ROWS.end()) continue;
        if (std::fabs(g(it->second, id) - g(values, id)) > 0.5) differs = true;
      }
      if (differs) {
        // The sentence needs month_from, so it is built before the erasures.
        out.problems.push_back(fmt::format("{} が2つのファイルにあり、値が違います（{}・{}）。どちらか一方だけを選んでください", ym,
                                           out.month_from[ym], b.name));
        out.months.erase(ym);
        out.month_from.erase(ym);
        out.notes.erase(ym);
        dropped.insert(ym);
        continue;
      }
      // The first book's values and notes stay; later books only fill in stock rows it lacks.
      for (auto id : STOCK_ROWS)
        if (!it->second.count(id))
          if (auto s = values.find(id); s != values.end()) it->second[std::string(id)] = s->second;
    }
  }
  for (const auto& b : books) {
    for (const auto& p : b.problems) out.problems.push_back(b.name + "：" + p);
    for (const auto& s : b.cost_skips) out.cost_skips.push_back(b.name + "：" + s);
  }

  std::vector<const Book*> order;
  for (const auto& b : books) order.push_back(&b);
  // The map is sorted, so its last key is the newest month. A book without months gives "", which
  // sorts before any month.
  auto newest = [](const Book* b) { return b->months.empty() ? std::string() : b->months.rbegin()->first; };
  // Later books overwrite earlier ones below. Being stable, the sort lets the book given later win
  // when two share their newest month.
  std::stable_sort(order.begin(), order.end(), [&](const Book* a, const Book* b) { return newest(a) < newest(b); });
  for (const Book* b : order) {
    // Overwrites SKU by SKU, so one found only in an older book keeps that book's cost.
    for (const auto& c : b->costs) out.costs[c.sku] = {c.sku, c.name, c.cost, c.row, b->name, b->sha256};
  }
  return out;
}

}  // namespace accounting
