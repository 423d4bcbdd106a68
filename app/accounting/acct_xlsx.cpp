/*
 * Turns the accounting screens' JSON views into single-sheet Excel workbooks and saves them.
 * export_sheet checks the request, loads the matching view, lets one sheet writer fill the cells
 * and hands the book to _save, which trims long texts, writes the bytes and returns the path and a
 * message. What is loaded depends on the stored period unit, calendar months or settlement
 * periods, except for the stock sheet. The writers read through field, which yields null for
 * anything missing, and they pass the next free row along so that sections can follow each other.
 * Their style names work only in a book made by new_book.
 */
#include "app/accounting/acct_xlsx.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/accounting/accounting.hpp"
#include "app/accounting/export_common.hpp"
#include "app/accounting/journal.hpp"
#include "app/core/sheet_text.hpp"
#include "app/accounting/month_pack.hpp"
#include "app/accounting/settlement.hpp"
#include "app/accounting/sku_month.hpp"
#include "app/accounting/stocktake.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/core/timez.hpp"

namespace accounting::acct_xlsx {

namespace {

// Style names: a number format part and a look part.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> FORMATS{
    {{"", ""}, {"num", NUM}, {"pct", PCT}, {"pct0", PCT0}, {"text", TEXT}}};
// The visual half of a style name. new_book lists these looks by hand, so a new one has to be
// added there and in style as well.
enum class Look { plain, bold, head, yellow };

// Joins the two parts with an underscore only when both exist: num with bold gives num_bold, no
// format with head gives head, and num with plain gives num. No format with plain gives an empty
// name, for which no style is registered.
std::string style(std::string_view fmt_part, Look look = Look::plain) {
  std::string_view l = look == Look::bold ? "bold" : look == Look::head ? "head" : look == Look::yellow ? "yellow" : "";
  if (fmt_part.empty()) return std::string(l);
  if (l.empty()) return std::string(fmt_part);
  return fmt::format("{}_{}", fmt_part, l);
}

// Any kind other than text and rate is formatted as a number, so a new column kind becomes numeric
// unless it is added here.
std::string_view fmt_of(std::string_view kind) {
  return kind == "text" ? "text" : kind == "rate" ? "pct0" : "num";
}

// The id of a ledger row that is left out when its annual value and all its periods are zero or
// empty.
constexpr std::string_view HIDE_IF_ZERO = "r08";
constexpr int YEAR_FIRST = 2000, YEAR_LAST = 2100;  // the years the screen's routes accept
constexpr std::size_t PERIOD_ROW = 7;  // 粗利率: a ratio in every period

// Text, null and missing values count as empty, not only a numeric zero.
bool zero_or_empty(const json& v) { return !v.is_number() || v.get<double>() == 0; }

// Null, booleans, arrays and objects become empty text, so callers can test for a missing value
// with empty() and never meet a JSON type error.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return fmt::format("{}", v.get<double>());
  return "";
}

// Returns a reference to a shared null when obj is not an object or lacks the key, so lookups can
// be nested without checks, and a range-for over a missing list simply runs zero times. Otherwise
// the reference points into obj, so obj has to outlive it: pass a named view, not a temporary.
const json& field(const json& obj, std::string_view key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? null : *it;
}

// Anything that is not a known source key, null included, gets the text for no source.
std::string src_name(const json& src) {
  if (src.is_string())
    for (const auto& [k, n] : SRC_NAMES)
      if (k == src.get<std::string>()) return std::string(n);
  return std::string(NO_SOURCE);
}

// A whole number read from a JSON number or text, else nothing.
std::optional<int> whole(const json& v) {
  if (v.is_number_integer()) return static_cast<int>(v.get<long long>());
  // 2026.0 is accepted as 2026, while 2026.5 is not. The limit of one million keeps the cast
  // within int, where an oversized or non-finite double would be undefined behaviour.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e6) return static_cast<int>(d);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string s = trimmed(v.get<std::string>());
  // At most six characters, sign included, so the number always fits an int.
  if (s.empty() || s.size() > 6) return std::nullopt;
  std::size_t i = s[0] == '-' ? 1 : 0;
  // A lone minus sign has no digits and would make std::stoi throw.
  if (i == s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  // Only digits after an optional minus get this far, so std::stoi can neither throw nor stop
  // halfway.
  return std::stoi(s);
}

// The separator depends on the index, so an empty part still keeps its place between two
// separators.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// Entries that are not text are dropped, and a value that is not an array gives an empty list.
std::vector<std::string> texts(const json& arr) {
  std::vector<std::string> out;
  if (arr.is_array())
    for (const auto& w : arr)
      if (w.is_string()) out.push_back(w.get<std::string>());
  return out;
}

// The computer's local date as YYYYMMDD through the process clock.
std::string date_part() {
  const auto d = core::local_today();
  // Zero padding keeps the date at eight characters, 5 August 2026 giving 20260805, so that names
  // with the same stem sort by date.
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// A settlement column's head: the end as M/D followed by 締, else the id, else the key; "?" for
// an estimated period.
std::string settle_head(const json& c) {
  std::string h = _md(field(c, "end"));
  if (!h.empty()) h += "締";
  else if (!text_of(field(c, "sid")).empty()) h = text_of(field(c, "sid"));
  else h = text_of(field(c, "key"));
  // The type is tested before get<bool>, because reading a null as a boolean throws in
  // nlohmann::json. The same pair of checks guards the other flags here.
  if (field(c, "period_est").is_boolean() && field(c, "period_est").get<bool>()) h += "?";
  return h;
}

// One value column of the ledger: key finds the amount in each row's values, and head is what the
// reader sees.
struct Period {
  std::string key, head;
};

// A month as the screen heads it: 2026年8月.
std::string screen_month(const std::string& ym) {
  month_label(ym);  // refuses anything but YYYY-MM
  // std::stoi drops the leading zero, so 2026-08 is headed 2026年8月. The check above is what makes
  // the two substr calls and the conversion valid.
  return fmt::format("{}年{}月", ym.substr(0, 4), std::stoi(ym.substr(5, 2)));
}

// Gives the columns in the view's own order. Both ledger_sheet and ledger_notes call it, so
// headings, cells and notes agree on the periods.
std::vector<Period> periods(const json& view, bool settlement) {
  std::vector<Period> out;
  if (!settlement) {
    for (const auto& ym : field(view, "months")) out.push_back({ym.get<std::string>(), screen_month(ym.get<std::string>())});
    return out;
  }
  // Settlement columns may be grouped by closing month. Then the column's label is used, or the
  // month taken from its key if it has none. Ungrouped columns are headed by their closing date.
  const bool by_month = text_of(field(view, "grouping")) == "month";
  for (const auto& c : field(view, "columns")) {
    const std::string key = text_of(field(c, "key")), label = text_of(field(c, "label"));
    out.push_back({key, !by_month ? settle_head(c) : !label.empty() ? label : screen_month(key)});
  }
  return out;
}

void head_row(xlsx::Sheet& sh, std::size_t row, const std::vector<std::string>& heads) {
  for (std::size_t c = 0; c < heads.size(); ++c) sh.text(row, c, heads[c], style("", Look::head));
}

// One row per journal row (label, amount) and a bold total row; answers the next free row.
std::size_t journal_rows(xlsx::Sheet& sh, std::size_t row, const json& rows, const std::string& total_label,
                         const json& total) {
  // The total is passed in by the caller and not added up here, so the sheet shows the same figure
  // as the view.
  for (const auto& x : rows) {
    sh.value(row, 0, field(x, "label"));
    sh.value(row, 1, field(x, "value"), style("num"));
    ++row;
  }
  sh.text(row, 0, total_label, style("", Look::bold));
  sh.value(row, 1, total, style("num", Look::bold));
  return row + 1;
}

// Adds a plus sign to positive amounts so that an adjustment reads as a change. A minus sign comes
// with the number itself, and zero gets no sign.
std::string sign_yen(const json& v) {
  const std::string y = _yen(v);
  return v.is_number() && v.get<double>() > 0 ? "+" + y : y;
}

}  // namespace

std::string _yen(const json& v) {
  if (!v.is_number()) return "";
  const double d = v.get<double>();
  // Infinity and NaN have no long long value, and casting them would be undefined behaviour, so
  // they become empty text like a missing amount.
  if (!std::isfinite(d)) return "";
  return core::with_commas(static_cast<long long>(core::round_half_even(d)));
}

std::string _md(const json& d) {
  if (!d.is_string()) return "";
  // Only the first ten characters are parsed, so a full timestamp works as well as a date:
  // 2026-08-05T10:00 gives 8/5. Shorter text is passed whole and becomes empty if it is no date.
  const auto p = core::parse_date(std::string_view(d.get_ref<const std::string&>()).substr(0, 10));
  if (!p) return "";
  return fmt::format("{}/{}", static_cast<unsigned>(p->month()), static_cast<unsigned>(p->day()));
}

std::string _md_time(const json& t) {
  if (!t.is_string() || t.get<std::string>().empty()) return "";
  const auto a = core::parse_iso(t.get<std::string>());
  if (!a) return "";
  // The time is moved from UTC to Japan time before the day is split off, because the shift can
  // change the date: 2026-06-30T15:30:59 UTC is shown as 2026/07/01 00:30. Seconds are cut, not
  // rounded.
  const auto local = std::chrono::floor<std::chrono::minutes>(a->utc + core::JST);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count());
}

// Writes each note on its own row, with the text in the first column and either a number or a
// second text beside it; the number wins if both are set. Returns the next free row. The
// separating empty row is used up even when there are no lines.
std::size_t _notes(xlsx::Sheet& sh, std::size_t row, const std::vector<Note>& lines, const std::string& num_style) {
  ++row;  // one empty row
  for (const Note& n : lines) {
    sh.text(row, 0, n.first);
    if (n.number) sh.number(row, 1, *n.number, num_style);
    else if (n.second) sh.text(row, 1, *n.second);
    ++row;
  }
  return row;
}

xlsx::Workbook new_book() {
  xlsx::Workbook b;
  // Registers each pairing of five formats and four looks except the nameless plain one, 19 styles
  // in all. The names come from the same style function the writers call, so the two cannot drift
  // apart.
  for (const auto& [name, num] : FORMATS)
    for (Look l : {Look::plain, Look::bold, Look::head, Look::yellow}) {
      const std::string n = style(name, l);
      if (n.empty()) continue;
      xlsx::Style s;
      s.num = std::string(num);
      // Heads are bold too, and differ from bold only by their fill.
      s.bold = l == Look::bold || l == Look::head;
      if (l == Look::head) s.fill = std::string(HEAD_FILL);
      if (l == Look::yellow) s.fill = std::string(NO_COST_FILL);
      b.style(n, s);
    }
  return b;
}

// --- expense breakdown ------------------------------------------------------------------------

std::string unsettled_text(const json& unsettled) {
  std::vector<std::string> parts;
  const json& fin = field(unsettled, "fin");
  const json& csv = field(unsettled, "csv");
  // A missing or non-numeric count reads as 0, which leaves that source out of the sentence.
  auto n_of = [](const json& u) { return field(u, "n").is_number() ? field(u, "n").get<long long>() : 0LL; };
  if (n_of(fin) > 0)
    parts.push_back(fmt::format("Finances API: {}件（{}円）は解除待ち。次の取り込みで締めが付きます", n_of(fin),
                                _yen(field(fin, "amount"))));
  if (n_of(csv) > 0)
    parts.push_back(fmt::format(
        "CSV: {}件（{}円）は取り込み時に留保中でした。支払い実行済みになってからCSVをもう一度取得すると入ります",
        n_of(csv), _yen(field(csv, "amount"))));
  // Empty text tells ledger_notes to add nothing to its line.
  if (parts.empty()) return "";
  return "まだ締めに入っていない取引 — " + joined(parts, "　／　");
}

// Collects the lines below the ledger in a fixed order: the closing periods or the data sources
// first, then the calendar note for monthly views, and last a warning for each amount that was put
// under adjustments because its kind was not mapped.
std::vector<Note> ledger_notes(const json& view, bool settlement) {
  std::vector<Note> lines;
  const std::vector<Period> ps = periods(view, settlement);
  if (settlement) {
    const bool by_month = text_of(field(view, "grouping")) == "month";
    // When grouped by month, a column can stand for several closings, so the column count would be
    // too low. n_settlements is used there, with the number of columns as the fallback.
    const std::size_t k = by_month && field(view, "n_settlements").is_number()
                              ? field(view, "n_settlements").get<std::size_t>()
                              : field(view, "columns").size();
    if (k > 0) {
      std::string line = by_month ? fmt::format("締め期間 {}件を締め日の月でまとめています", k)
                                  : fmt::format("締め期間 {}件（締め日の年度で分けています）", k);
      const std::string u = unsettled_text(field(view, "unsettled"));
      if (!u.empty()) line += "　" + u;
      lines.push_back({line});
    } else {
      lines.push_back({"この年度に確定した締め期間がありません"});
    }
  } else {
    const json& sources = field(view, "sources");
    if (!ps.empty() && sources.is_object() && !sources.empty()) {
      // names holds each source once in order of first appearance, and per holds one entry for
      // each month. If all months share a source, one short line is enough; otherwise the months
      // are spelled out, as in 08月= followed by the source.
      std::vector<std::string> names, per;
      for (const Period& p : ps) {
        const std::string n = src_name(field(sources, p.key));
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
        per.push_back(p.key.substr(5, 2) + "月=" + n);
      }
      if (names.size() == 1) lines.push_back({fmt::format("元: {}か月とも {}", ps.size(), names[0])});
      else
        lines.push_back({fmt::format("元: 月によって違います（{}）　{}", joined(names, "・"), joined(per, "、"))});
    }
    const std::string note = text_of(field(view, "calendar_note"));
    if (!note.empty()) lines.push_back({note});
  }
  // Keyed by period like the values. A period without an entry yields null, and the inner loop
  // then does nothing.
  const json& unmapped = field(view, "unmapped");
  for (const Period& p : ps)
    for (const auto& u : field(unmapped, p.key))
      lines.push_back({"注意", fmt::format("{}: 「{}」{}円 を調整金に入れました", p.head, text_of(field(u, "key")),
                                          _yen(field(u, "amount")))});
  return lines;
}

void ledger_sheet(xlsx::Sheet& sh, const json& view, bool settlement) {
  const std::vector<Period> ps = periods(view, settlement);
  // The cell loop below has to fill the same sequence: two name columns, one column for each
  // period, then the annual total and the ratio.
  std::vector<std::string> heads{"科目", "項目"};
  for (const Period& p : ps) heads.push_back(p.head);
  heads.push_back("年計");
  heads.push_back("経費率");
  head_row(sh, 0, heads);
  std::size_t r = 1;
  for (const auto& row : field(view, "rows")) {
    const std::string kind = text_of(field(row, "kind"));
    const json& values = field(row, "values");
    // Stock rows are left out of the view by settlement period. Skipped rows leave no gap, because
    // r moves on only after a row has been written.
    if (settlement && kind == "stock") continue;
    if (text_of(field(row, "id")) == HIDE_IF_ZERO) {
      // The annual figure and every period have to be empty. Amounts that cancel out over the
      // year, such as 500 and -500, therefore keep the row visible.
      bool empty = zero_or_empty(field(row, "annual"));
      for (const Period& p : ps) empty = empty && zero_or_empty(field(values, p.key));
      if (empty) continue;
    }
    const Look look = kind == "sum" || kind == "formula" ? Look::bold : Look::plain;
    // In the ratio row the period and annual cells hold a ratio, not yen, so they need the percent
    // format.
    const bool ratio_row = field(row, "row").is_number() && field(row, "row").get<std::size_t>() == PERIOD_ROW;
    const std::string vs = style(ratio_row ? "pct" : "num", look);
    sh.value(r, 0, field(row, "block"), style("", look));
    // The row's name as the screen shows it: its label, else its key name.
    std::string name = text_of(field(row, "c"));
    if (name.empty()) name = text_of(field(row, "b"));
    if (name.empty()) sh.blank(r, 1, style("", look));
    else sh.text(r, 1, name, style("", look));
    std::size_t c = 2;
    for (const Period& p : ps) {
      // Manual amounts are not shown for single settlement periods. The cell is still written as a
      // styled blank so that the row keeps its look, and c advances either way to keep later
      // columns aligned.
      if (settlement && kind == "manual") sh.blank(r, c++, vs);
      else sh.value(r, c++, field(values, p.key), vs);
    }
    sh.value(r, c++, field(row, "annual"), vs);
    sh.value(r, c, field(row, "ratio"), style("pct", look));
    ++r;
  }
  // Keeps the heading row and the two name columns in view while scrolling through the periods.
  sh.freeze(1, 2);
  _notes(sh, r, ledger_notes(view, settlement), style("num"));
}

// --- journal input ----------------------------------------------------------------------------

std::size_t _journal_tail(xlsx::Sheet& sh, std::size_t row, const json& reference, const std::vector<Note>& notes) {
  // Adds the optional reference block and then the notes below a journal, and returns the next
  // free row. The heading says that these figures are not for entry, which is why they stand apart
  // from the total above.
  if (reference.is_array() && !reference.empty()) {
    ++row;
    sh.text(row++, 0, "参考（入れる欄ではありません）");
    for (const auto& f : reference) {
      sh.value(row, 0, field(f, "label"));
      sh.value(row, 1, field(f, "value"), style("num"));
      ++row;
    }
  }
  // Returning here avoids the empty row that _notes would add even without lines.
  if (notes.empty()) return row;
  return _notes(sh, row, notes, style("num"));
}

void journal_sheet(xlsx::Sheet& sh, const json& view, std::string_view mode) {
  // The three refusals in this function come before the first cell is written: a month held as
  // Excel values, a month without transactions, and payout mode without any payout.
  if (field(view, "frozen").is_boolean() && field(view, "frozen").get<bool>()) throw core::UserError(std::string(FROZEN_NOTE));
  const json& monthly = field(view, "monthly");
  if (!monthly.is_object()) throw core::UserError(std::string(NO_TXN_MONTH));
  // One amount column of the sheet. Monthly mode has a single block and payout mode one for each
  // payout, so the writing code below serves both.
  struct Block {
    std::string title;
    json amount, rows, sum;
  };
  std::vector<Block> blocks;
  const bool payout = mode == "payout";
  if (payout) {
    for (const auto& p : field(view, "payouts"))
      blocks.push_back({fmt::format("入金{}（{}）", text_of(field(p, "n")), text_of(field(p, "date"))), field(p, "amount"),
                        field(p, "rows"), field(p, "sum")});
    if (blocks.empty()) throw core::UserError(std::string(NO_PAYOUTS));
  } else {
    blocks.push_back({fmt::format("{} の1か月ぶん", text_of(field(view, "ym"))), field(monthly, "payout_total"),
                      field(monthly, "rows"), field(monthly, "sum")});
  }
  std::vector<std::string> heads{"項目"};
  for (const Block& b : blocks) heads.push_back(b.title);
  head_row(sh, 0, heads);
  std::size_t r = 1;
  const std::string num = style("num");
  // Only payout mode has a row for the deposited amount; in monthly mode the block's amount is not
  // written.
  if (payout) {
    sh.text(r, 0, "入金額");
    for (std::size_t i = 0; i < blocks.size(); ++i) sh.value(r, i + 1, blocks[i].amount, num);
    ++r;
  }
  // The first block sets the lines and their order. The other blocks are matched by key and not by
  // position, so their rows may come in a different order.
  for (const auto& item : blocks.front().rows) {
    const std::string key = text_of(field(item, "key"));
    sh.value(r, 0, field(item, "label"));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      // Stays null when a block lacks the key, which keeps one cell for each block on every line.
      json v;
      for (const auto& x : blocks[i].rows)
        if (text_of(field(x, "key")) == key) v = field(x, "value");
      sh.value(r, i + 1, v, num);
    }
    ++r;
  }
  sh.text(r, 0, "合計（入金額と同じ）", style("", Look::bold));
  for (std::size_t i = 0; i < blocks.size(); ++i) sh.value(r, i + 1, blocks[i].sum, style("num", Look::bold));
  ++r;

  std::vector<Note> notes;
  const json& log = field(view, "log");
  // The log names each place where a rounding difference was put, by payout and line, for example
  // with +1円. It concerns the split into payouts, so the monthly sheet leaves it out.
  if (payout && log.is_array() && !log.empty()) {
    std::vector<std::string> parts;
    for (const auto& a : log) {
      const std::string key = text_of(field(a, "key"));
      // An unknown key yields an empty label, and the key itself is then shown so that the entry
      // is not lost.
      std::string label(label_of(key, SCREEN_LABELS.data(), SCREEN_LABELS.size()));
      if (label.empty()) label = key;
      parts.push_back(fmt::format("入金{}の「{}」に {}円", text_of(field(a, "block")), label, sign_yen(field(a, "delta"))));
    }
    notes.push_back({"端数の寄せ: " + joined(parts, "、")});
  }
  // The amount goes in as a number beside the text, not inside it, so it stays a numeric cell.
  if (field(view, "card_ads").is_number())
    notes.push_back({"カードの広告費（手入力・販売促進費からは除いています）", std::nullopt, field(view, "card_ads").get<double>()});
  for (const auto& w : texts(field(view, "warnings"))) notes.push_back({"注意", w});
  _journal_tail(sh, r, field(view, "reference"), notes);
  sh.width(0, 26);
}

// Appends the year-end entry under a settlement journal, starting after one empty row, and returns
// the next free row. The entry books sales shipped by the year's end that no closing has taken in
// yet, and is reversed at the start of the next year.
std::size_t year_end_section(xlsx::Sheet& sh, std::size_t row, const json& carry) {
  ++row;
  sh.text(row++, 0, fmt::format("期末の引き直し（{}）", text_of(field(carry, "label"))), style("", Look::bold));
  const std::vector<std::string> warnings = texts(field(carry, "warnings"));
  const bool ended = field(carry, "ended").is_boolean() && field(carry, "ended").get<bool>();
  const json& jr = field(carry, "journal");
  // Before the year has ended, or without a journal, there is nothing to book. The title stays and
  // only the warnings, if there are any, follow it.
  if (!ended || !jr.is_object()) {
    if (!warnings.empty()) sh.text(row++, 0, joined(warnings, "　／　"));
    return row;
  }
  sh.text(row, 0, "項目", style("", Look::head));
  sh.text(row, 1,
          fmt::format("{} までの出荷で、まだ締まっていないもの　{}件", text_of(field(carry, "end")),
                      text_of(field(carry, "n_rows"))),
          style("", Look::head));
  ++row;
  row = journal_rows(sh, row, field(jr, "rows"), "合計（＝期末に立てる売掛金）", field(jr, "sum"));
  std::string line = fmt::format("期末に「売掛金 {}円 ／ 上の6項目」を1本足し、翌期首に逆仕訳で戻します。", _yen(field(jr, "sum")));
  std::vector<std::string> pays;
  for (const auto& p : field(carry, "paid_in")) {
    // A deposit that is not text reads as 未 at once. One that is text but not a date comes back
    // from _md empty, and the dep.empty() tests below catch that second case.
    const std::string dep = field(p, "deposit").is_string() ? _md(field(p, "deposit")) : "未";
    const std::string amount = _yen(field(p, "amount"));
    // Three cases: no settlement id yet, a known closing date, or only an id. A closing on
    // 2026-09-05 paid on 2026-09-08 reads 9/5締め（入金9/8）に 12,000円.
    if (!field(p, "sid").is_string()) pays.push_back(fmt::format("まだ締めが決まっていない分 {}円", amount));
    else if (field(p, "end").is_string())
      pays.push_back(fmt::format("{}締め（入金{}）に {}円", _md(field(p, "end")), dep.empty() ? "未" : dep, amount));
    else
      pays.push_back(fmt::format("決済番号 {}（入金{}）に {}円", text_of(field(p, "sid")), dep.empty() ? "未" : dep, amount));
  }
  if (!pays.empty()) line += fmt::format("　これらは {} として払われます。", joined(pays, "、"));
  line += "　戻したあとは翌期の締めをいつもどおり全額で立てられます。";
  sh.text(row++, 0, line);
  if (!warnings.empty()) sh.text(row++, 0, joined(warnings, "　／　"));
  return row;
}

// Writes the journal of one settlement period, then its reference and notes, then the year-end
// section if carry is given. A null carry means that no such section was asked for.
void settlement_journal_sheet(xlsx::Sheet& sh, const json& view, const json* carry) {
  const json& jr = field(view, "journal");
  // An empty journal is refused before anything is written. The is_array test comes first, so a
  // missing list gives the same message.
  if (!field(jr, "rows").is_array() || field(jr, "rows").empty()) throw core::UserError(std::string(NO_SETTLEMENT_TXN));
  std::string title;
  const std::string start = text_of(field(view, "start")), end = text_of(field(view, "end"));
  // One known date is enough for the range title; the unknown side stays empty. Only when both are
  // missing is the settlement id used.
  if (!start.empty() || !end.empty()) {
    title = fmt::format("締め {}〜{}", start, end);
    if (field(view, "period_est").is_boolean() && field(view, "period_est").get<bool>()) title += "（推定）";
  } else {
    title = "決済番号 " + text_of(field(view, "sid"));
  }
  head_row(sh, 0, {"項目", title});
  std::size_t r = journal_rows(sh, 1, field(jr, "rows"), "売掛金（6項目の合計＝この締めの確定額）", field(jr, "receivable"));
  std::vector<Note> notes;
  // The same amount appears on both sides of the deposit entry, since the payment clears exactly
  // the receivable booked above.
  const std::string amount = _yen(field(jr, "receivable"));
  const std::string deposit = text_of(field(view, "deposit"));
  if (!deposit.empty())
    notes.push_back({fmt::format("入金日 {} に「預金 {}円 ／ 売掛金 {}円」で売掛金を消します", deposit, amount, amount)});
  else
    notes.push_back({"入金日はまだ分かりません（振込みの行が取り込まれると出ます）"});
  for (const auto& w : texts(field(view, "warnings"))) notes.push_back({"注意", w});
  // The reference rows belong to the journal object here, whereas journal_sheet takes them from
  // the view itself.
  r = _journal_tail(sh, r, field(jr, "reference"), notes);
  if (carry) year_end_section(sh, r, *carry);
  sh.width(0, 34);
}

// --- SKU sales --------------------------------------------------------------------------------

void sku_sheet(xlsx::Sheet& sh, const json& items, const json& totals, bool profit,
               const std::vector<std::string>& no_cost, const json& view) {
  // The fixed columns come first and the rest are filtered: without profit, only those named in
  // SKU_BASE remain. Headings, items and totals all loop over this one list, which keeps them
  // aligned.
  std::vector<Col> cols(SKU_FIXED.begin(), SKU_FIXED.end());
  for (const Col& c : SKU_COLS)
    if (profit || std::find(SKU_BASE.begin(), SKU_BASE.end(), c.key) != SKU_BASE.end()) cols.push_back(c);
  std::vector<std::string> heads;
  for (const Col& c : cols) heads.emplace_back(c.head);
  head_row(sh, 0, heads);
  auto neg = [](std::string_view key) { return std::find(SKU_NEG.begin(), SKU_NEG.end(), key) != SKU_NEG.end(); };
  // Columns listed in SKU_NEG are shown with the opposite sign, so a stored 300 appears as -300.
  // Items and totals both pass through here, so a column always adds up. Values that are not
  // numbers are left as they are.
  auto shown = [&](std::string_view key, const json& v) {
    return neg(key) && v.is_number() ? json(-v.get<double>()) : v;
  };
  std::size_t r = 1;
  for (const auto& it : items) {
    // Items without a known cost show 情報なし in the cost column, so that a missing cost is not
    // mistaken for zero.
    const bool nocost = field(it, "no_cost").is_boolean() && field(it, "no_cost").get<bool>();
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const std::string st = style(fmt_of(cols[c].kind));
      if (cols[c].key == "cost" && nocost) sh.text(r, c, "情報なし", st);
      else if (cols[c].kind == "text") sh.text(r, c, text_of(field(it, cols[c].key)), st);
      else sh.value(r, c, shown(cols[c].key, field(it, cols[c].key)), st);
    }
    ++r;
  }
  for (std::size_t c = 0; c < cols.size(); ++c) {
    const std::string st = style(fmt_of(cols[c].kind), Look::bold);
    if (c == 0) sh.text(r, c, "合計", style("", Look::bold));
    else if (c == 1) {
      // The second column of the total row has no sum, so it carries the number of products
      // without a registered cost, or stays blank if there are none.
      if (no_cost.empty()) sh.blank(r, c, st);
      else sh.text(r, c, fmt::format("原価未登録 {}種", no_cost.size()), st);
    } else if (cols[c].key == "cost") sh.blank(r, c, st);
    else sh.value(r, c, shown(cols[c].key, field(totals, cols[c].key)), st);
  }
  ++r;
  sh.freeze(1, 2);
  sh.width(1, 36);
  // The sheet by settlement period ends here with a note on why it has no profit. Everything below
  // reads view, and that caller passes a null one.
  if (!profit) {
    sh.text(r + 1, 0,
            "締め期間ごとの表では営業利益を出していません（広告費は暦の日付で来るため）。利益は月ごとの表で見てください。");
    return;
  }
  const std::string num = style("num");
  const json& un = field(view, "unallocated");
  if (un.is_array() && !un.empty()) {
    ++r;
    json total = field(view, "unallocated_total");
    // The total given by the view is preferred. The sum of the listed amounts is only the
    // fallback, and an entry without a number counts as 0.
    if (!total.is_number()) {
      double s = 0;
      for (const auto& u : un) s += field(u, "amount").is_number() ? field(u, "amount").get<double>() : 0;
      total = s;
    }
    sh.text(r, 0, "表に入らない費用（どの商品にも割れないもの）", style("", Look::bold));
    sh.value(r++, 1, total, style("num", Look::bold));
    for (const auto& u : un) {
      sh.value(r, 0, field(u, "label"));
      sh.value(r, 1, field(u, "amount"), num);
      sh.value(r, 2, field(u, "why"));
      ++r;
    }
  }
  const json& est = field(view, "estimates");
  if (est.is_array() && !est.empty()) {
    ++r;
    sh.text(r, 0, "見積りと実際の金額の差", style("", Look::bold));
    sh.text(r, 1, "見積り", style("", Look::bold));
    sh.text(r, 2, "実際の金額", style("", Look::bold));
    ++r;
    for (const auto& e : est) {
      sh.value(r, 0, field(e, "label"));
      sh.value(r, 1, field(e, "est"), num);
      sh.value(r, 2, field(e, "actual"), num);
      ++r;
    }
  }
  // The closing remarks on outsourcing and shipping appear only for a nonzero amount, so their
  // absence means there is nothing to report.
  if (!zero_or_empty(field(view, "outsourcing"))) {
    ++r;
    sh.text(r, 0, "その他経費（外注費など。会計では引いていません）");
    sh.value(r++, 1, field(view, "outsourcing"), num);
  }
  if (!zero_or_empty(field(view, "ship_unsplit"))) {
    ++r;
    sh.text(r, 0, "相殺できていない配送料（収入に入ったまま）");
    sh.value(r, 1, field(view, "ship_unsplit"), num);
    // The advice depends on the source: a transaction CSV has no data to split the shipping by,
    // while other sources can be fetched again.
    sh.text(r++, 2, text_of(field(view, "source")) == "csv" ? "取引CSVには分ける情報がありません"
                                                           : "会計データをもう一度取得すると分かれます");
  }
}

// --- stock sheet ------------------------------------------------------------------------------

void stock_sheet(xlsx::Sheet& sh, const json& view) {
  std::vector<std::string> heads;
  for (const Col& c : STOCK_COLS) heads.emplace_back(c.head);
  head_row(sh, 0, heads);
  // Missing counts are taken as 0, so that the inbound sum works when one of its parts is absent.
  auto num_of = [](const json& v) { return v.is_number() ? v.get<double>() : 0.0; };
  std::size_t r = 1;
  const json& rows = field(view, "rows");
  for (const auto& row : rows) {
    // A row whose cost is not a number is coloured yellow across all its columns, not just in the
    // cost cell.
    const bool nocost = !field(row, "cost").is_number();
    const Look look = nocost ? Look::yellow : Look::plain;
    // The inbound column has no field of its own. It adds the three stages working, shipped and
    // receiving, so 3, 2 and a missing count give 5.
    for (std::size_t c = 0; c < STOCK_COLS.size(); ++c) {
      const Col& col = STOCK_COLS[c];
      const std::string st = style(col.kind == "text" ? "text" : "num", look);
      if (col.kind == "text") sh.text(r, c, text_of(field(row, col.key)), st);
      else if (col.key == "inbound")
        sh.number(r, c, num_of(field(row, "working")) + num_of(field(row, "shipped")) + num_of(field(row, "receiving")), st);
      else if (col.key == "cost" && nocost) sh.text(r, c, "情報なし", st);
      else sh.value(r, c, field(row, col.key), st);
    }
    ++r;
  }
  const json& t = field(view, "totals");
  // Only columns that have a figure in totals get a sum. The fix column takes its total from
  // fix_qty, a different name from the row's own field, and the remaining columns stay blank.
  for (std::size_t c = 0; c < STOCK_COLS.size(); ++c) {
    const Col& col = STOCK_COLS[c];
    const std::string st = style(col.kind == "text" ? "text" : "num", Look::bold);
    if (c == 0) sh.text(r, c, "合計", st);
    else if (c == 1) {
      const double n = num_of(field(t, "nocost_n"));
      if (n > 0) sh.text(r, c, fmt::format("原価未登録 {}種", static_cast<long long>(n)), st);
      else sh.blank(r, c, st);
    } else if (col.key == "fix") sh.value(r, c, field(t, "fix_qty"), st);
    else if (col.key == "qty" || col.key == "cost_total" || col.key == "cost_ex" || col.key == "sell_total")
      sh.value(r, c, field(t, col.key), st);
    else sh.blank(r, c, st);
  }
  ++r;
  sh.freeze(1, 2);
  sh.width(0, 16);
  sh.width(1, 36);

  const json& st = field(view, "state");
  // States how old the figures are: the stocktake day, when the FBA stock was fetched, and which
  // snapshot the inbound counts come from. Each has its own text for the case where nothing was
  // recorded.
  std::vector<Note> lines{{"棚卸日", text_of(field(view, "day"))}};
  lines.push_back({"FBA在庫", text_of(field(st, "ledger_status")) == "ok"
                                  ? fmt::format("{} に取得", _md_time(field(st, "ledger_at")))
                                  : std::string("まだ取れていません")});
  lines.push_back({"納品中", !text_of(field(st, "snap_at")).empty()
                                 ? fmt::format("{} の在庫から", _md_time(field(st, "snap_at")))
                                 : std::string("記録がありません（この日の前後に在庫を取っていないので、納品中の数がありません）")});
  for (auto n : STOCK_NOTES) lines.push_back({std::string(n)});
  r = _notes(sh, r, lines);

  const std::string num = style("num");
  // The rows are scanned once beforehand so that the heading of the adjustment list appears only
  // if at least one row was adjusted. The loop below has to use the same test.
  bool any_fix = false;
  for (const auto& row : rows) any_fix = any_fix || field(row, "fix_qty").is_number();
  if (any_fix) {
    ++r;
    std::size_t c = 0;
    for (const char* h : {"調整した商品", "FBA在庫", "実際", "差", "理由"}) sh.text(r, c++, h);
    ++r;
    for (const auto& row : rows) {
      if (!field(row, "fix_qty").is_number()) continue;
      sh.text(r, 0, text_of(field(row, "sku")));
      // The three figures read as ledger count, counted quantity and difference, in the order of
      // the headings above.
      sh.value(r, 1, field(row, "ledger"), num);
      sh.value(r, 2, field(row, "fix_qty"), num);
      sh.value(r, 3, field(row, "fix"), num);
      sh.text(r, 4, text_of(field(row, "fix_reason")));
      ++r;
    }
  }
  // Adjustments that no longer take effect. Each shows the FBA stock when it was entered, the
  // stock now and the quantity typed in, with the reason on a second line, so the user can decide
  // whether to enter it again.
  for (const auto& s : field(view, "stale")) {
    ++r;
    sh.text(r++, 0, fmt::format("※ {}：調整が効いていません（この表の数はAmazonのFBA在庫のままです）", text_of(field(s, "sku"))));
    sh.text(r, 1, "入れたときのFBA在庫");
    sh.value(r, 2, field(s, "was"), num);
    sh.text(r, 3, "いまのFBA在庫");
    sh.value(r, 4, field(s, "now"), num);
    sh.text(r, 5, "入れた実際の数");
    sh.value(r, 6, field(s, "fba_qty"), num);
    ++r;
    sh.text(r, 1, "理由");
    sh.text(r, 2, text_of(field(s, "reason")));
    ++r;
  }
}

// --- saving -----------------------------------------------------------------------------------

json _save(xlsx::Workbook& book, const std::filesystem::path& folder, const std::string& stem) {
  // Counts the texts shortened across all sheets. The user is told the number, so that a cut is
  // not silent.
  int cut = 0;
  for (xlsx::Sheet& sh : book.sheets()) {
    xlsx::keep_text(sh);
    cut += xlsx::fit_texts(sh);
  }
  // The whole workbook is turned into bytes first, and only finished content is handed on for
  // writing.
  const std::string bytes = xlsx::to_bytes(book, folder);
  json w = write_bytes(bytes, stem, folder, ".xlsx", SAVE_FAILED);
  const bool renamed = w["renamed"].get<bool>();
  // The message uses the name that was really written, which can differ from the requested stem
  // when a file of that name was in use.
  std::string message = w["name"].get<std::string>() + " に書き出しました";
  if (renamed) message += "（同じ名前のファイルが開いていたので別名にしました）";
  if (cut > 0) message += fmt::format("（長すぎる{}件の文字は、セルに入る{}字で切りました）", cut, core::CELL_CHARS_MAX);
  return {{"path", w["path"]}, {"dir", w["dir"]},   {"name", w["name"]},
          {"renamed", renamed}, {"cut", cut},       {"message", message}};
}

// Runs one export from request to saved file. Bad input and empty data throw a UserError before
// _save is reached, so a refused export writes no workbook.
json export_sheet(SQLite::Database& con, const json& payload, const std::filesystem::path& folder) {
  const std::string key = text_of(field(payload, "sheet"));
  std::string title;
  for (const auto& [k, t] : SHEETS)
    if (k == key) title = std::string(t);
  // The title doubles as the check that the key is known. Because of it, the final else branches
  // further down can treat any key but aJournal as the SKU sheet.
  if (title.empty()) throw core::UserError(std::string(UNKNOWN_SHEET));
  const bool settlement = period_unit(con) == "settlement";
  const std::string mode = journal_mode(con);
  xlsx::Workbook book = new_book();
  xlsx::Sheet& sh = book.add(title);
  std::string stem;

  // Stock and ledger are handled before the split by period unit: stock does not depend on it, and
  // the ledger needs a year in both cases rather than a settlement id or a month.
  if (key == "aStock") {
    const json view = accounting::view(con, valid_day_value(field(payload, "day")));
    if (!field(view, "rows").is_array() || field(view, "rows").empty()) throw core::UserError(std::string(NO_STOCK));
    stock_sheet(sh, view);
    // The day the view validated (ten characters of a real date), never the payload's text.
    stem = view["day"].get<std::string>() + "_棚卸在庫";
  } else if (key == "aLedger") {
    // The year may arrive as a number or as text, so 2026 and "2026" both work. Anything outside
    // 2000 to 2100 is refused.
    const std::optional<int> year = whole(field(payload, "year"));
    if (!year || *year < YEAR_FIRST || *year > YEAR_LAST) throw core::UserError(std::string(BAD_YEAR));
    const json view = settlement ? json(settlement_ledger_view(con, *year)) : json(ledger_view(con, *year, true));
    ledger_sheet(sh, view, settlement);
    stem = text_of(field(view, "label")) + "_経費内訳" + (settlement ? "_締め期間ごと" : "");
  } else if (settlement) {
    const std::string sid_text = trimmed(text_of(field(payload, "sid")));
    // Tested before check_sid so that an empty selection asks the user to pick a settlement
    // instead of reporting a malformed id.
    if (sid_text.empty()) throw core::UserError(std::string(PICK_SETTLEMENT));
    const std::string sid = check_sid(sid_text);
    const json view = settlement_view(con, sid);
    if (key == "aJournal") {
      const std::optional<int> year = whole(field(payload, "year"));
      // The year is optional here. If it is missing or out of range the year-end section is just
      // left off, while the ledger refuses the same input.
      std::optional<json> carry;
      if (year && *year >= YEAR_FIRST && *year <= YEAR_LAST) carry = year_end_carry(con, *year);
      settlement_journal_sheet(sh, view, carry ? &*carry : nullptr);
      stem = "締め" + sid + "_会計ソフト入力";
    } else {
      const json& items = field(view, "sku");
      if (!items.is_array() || items.empty()) throw core::UserError(std::string(NO_SETTLEMENT_TXN));
      json totals = field(view, "sku_totals");
      std::vector<std::string> no_cost;
      // Rebuilt from the items' flags, because sku_sheet takes the list of products without a cost
      // as a separate argument for its total row.
      for (const auto& it : items)
        if (field(it, "no_cost").is_boolean() && field(it, "no_cost").get<bool>()) no_cost.push_back(text_of(field(it, "sku")));
      // Profit is off, so sku_sheet returns before it reads the view, and a null one is enough.
      sku_sheet(sh, items, totals, false, no_cost, json());
      stem = "締め" + sid + "_商品月間売上";
    }
  } else {
    // A month that is not text becomes no value, which check_ym refuses with its usual message.
    // The view points into payload, which outlives the call.
    const json& ym_v = field(payload, "ym");
    const std::string ym = check_ym(ym_v.is_string() ? std::optional<std::string_view>(ym_v.get_ref<const std::string&>())
                                                     : std::nullopt);
    if (key == "aJournal") {
      journal_sheet(sh, journal_view(con, ym), mode);
      stem = ym + "_会計ソフト入力_" + (mode == "payout" ? "入金ごと" : "月まとめ");
    } else {
      const SkuView v = sku_view(con, ym);
      // Checked before the empty test: a frozen month has no transactions either, and the user
      // should learn the real reason.
      if (v.frozen) throw core::UserError(std::string(FROZEN_NOTE));
      if (v.items.empty()) throw core::UserError(std::string(NO_TXN_MONTH));
      const json vj = to_json(v);
      // vj is const, and operator[] on a const JSON object requires the key to exist, so to_json
      // has to supply both items and totals.
      sku_sheet(sh, vj["items"], vj["totals"], true, v.no_cost, vj);
      stem = ym + "_商品月間売上";
    }
  }
  // Every stem gets the day of export at its end, as in 2026-05_商品月間売上_20260805.
  return _save(book, folder, stem + "_" + date_part());
}

}  // namespace accounting::acct_xlsx
