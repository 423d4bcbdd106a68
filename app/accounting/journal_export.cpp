/*
 * Builds compound journal entries, with several debit and credit lines per deal, for accounting
 * packages that share this shape. Both build and build_settlement attach lines and entries to the
 * deals with fill, collect blocks and warnings, then let finish produce the rows and try the
 * encoding. The order matters, because the checks read the "unbalanced" mark that fill leaves on a
 * deal. Problems are gathered as blocks in the result instead of being thrown, except for an
 * unknown unit. What differs between packages comes from the Spec looked up by software name.
 */
#include "app/accounting/journal_export.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/ingest/fetch_records.hpp"

namespace accounting::compound {

namespace {


// A key without a mapping gives blank fields, which map_blocks reports as unset. Trimming here
// means that an account of only spaces also counts as unset, and that comparisons ignore stray
// spaces.
MapEntry entry(const ExportMap& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? MapEntry{} : MapEntry{trimmed(it->second.account), trimmed(it->second.sub), trimmed(it->second.tax)};
}

// Compares the end of the name, so a prefix such as a bank's or branch's name before the account
// word doesn't prevent a match.
bool bankish(const std::string& account) {
  for (const auto b : BANKISH)
    if (account.size() >= b.size() && account.compare(account.size() - b.size(), b.size(), b) == 0) return true;
  return false;
}

// Counts UTF-8 characters by skipping continuation bytes: "円" is three bytes but counts as one.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Lines and entries of every deal.
void fill(json& deals, const ExportMap& map) {
  for (auto& d : deals) {
    attach_lines(d, map);
    // The entry stays null for a deal of zero or less and for one that doesn't balance, and
    // entries_of leaves such deals out of the file rows.
    d["entry"] = nullptr;
    if (d.value("amount", 0LL) > 0) {
      // The error is kept on the deal so that one unbalanced deal doesn't stop the others from
      // being built and checked. check and build_settlement turn the text into a block.
      try {
        d["entry"] = entry_of(d, d["lines"], map);
      } catch (const core::UserError& e) {
        d["unbalanced"] = e.what();
      }
    }
  }
}

json entries_of(const json& deals) {
  json out = json::array();
  for (const auto& d : deals)
    if (d.contains("entry") && !d["entry"].is_null()) out.push_back(d["entry"]);
  return out;
}

// Steps shared by the month and the settlement build: rows, the trial encoding and the limits.
void finish(json& built, const Spec& s, const json& deals) {
  const json entries = entries_of(deals);
  const Rows rows = s.rows_of(entries);
  std::optional<std::size_t> nbytes;
  bool bad = false;
  // A known bad character would probably make the trial encoding fail too, so the trial is skipped
  // and the user isn't told twice.
  for (const auto& b : built["blocks"]) bad = bad || b["code"] == code::BAD_CHAR;
  if (!bad) {
    try {
      nbytes = s.to_bytes(rows).size();
    } catch (const core::UserError& e) {
      built["blocks"].push_back(block(code::NOT_WRITABLE, e.what()));
    }
  }
  // `nbytes` is empty when the encoding was skipped or failed, so a package's limits function must
  // accept having no size.
  auto [blocks, warnings] = s.limits(entries, rows, nbytes);
  for (auto& b : blocks) built["blocks"].push_back(b);
  for (auto& w : warnings) built["warnings"].push_back(w);
  built["rows"] = rows;
  built["trial"] = s.trial;
}

}  // namespace

// Fills in what the compound packages share. The caller still has to set rows_of, to_bytes, limits
// and tax_options, because finish and map_blocks use them without testing for them.
Spec package_base(std::string_view software, std::string_view label, std::string_view counter_hint) {
  Spec p;
  p.software = software;
  p.label = label;
  p.trial = p.has_sub = p.check_text = true;
  for (const auto k : ROW_KEYS) {
    p.map_keys.emplace_back(k);
    p.map_labels.emplace(std::string(k), std::string(row_label(k)));
  }
  p.map_keys.emplace_back(COUNTER);
  p.map_labels.emplace(std::string(COUNTER), std::string(COUNTER_LABEL));
  p.hints = {{"receivable", std::string(RECEIVABLE_HINT)}, {std::string(COUNTER), std::string(counter_hint)}};
  p.fingerprint = fingerprint;
  // The closures outlive this call, so they capture an owned copy of the name; a captured
  // string_view could dangle.
  const std::string sw(software);
  p.build = [sw](const json& j, std::string_view u, const Cfg& c, const ExportMap& m, const Refs& r) {
    return build(j, u, sw, c, m, r);
  };
  p.build_settlement = [sw](json d, const Cfg& c, const ExportMap& m) { return build_settlement(std::move(d), sw, c, m); };
  return p;
}

std::string memo_of(const json& deal) {
  const std::string memo = deal.value("ref", "") + std::string(MEMO_TAIL);
  // Cuts at the first byte of the character after the MEMO_MAX-th, so a multibyte character is
  // never split. A memo of exactly MEMO_MAX characters runs to the end and is kept whole. The tail
  // is what gets cut first.
  std::size_t n = 0, i = 0;
  for (; i < memo.size(); ++i)
    if ((static_cast<unsigned char>(memo[i]) & 0xC0) != 0x80 && n++ == MEMO_MAX) break;
  return memo.substr(0, i);
}

// The deal's amount is debited to the counter account, and the lines go to either side by sign.
// For a deal of 900 with lines +1,000 and -100, the debits are 900 and 100 and the credit is
// 1,000, so both sides total 1,000.
json entry_of(const json& deal, const json& lines, const ExportMap& map) {
  auto line = [](std::string_view key, std::string_view label, long long amount, const MapEntry& e) {
    return json{{"key", key}, {"label", label}, {"amount", amount}, {"account", e.account}, {"sub", e.sub},
                {"tax", e.tax}};
  };
  json debits = json::array(), credits = json::array();
  debits.push_back(line(COUNTER, COUNTER_LABEL, deal.value("amount", 0LL), entry(map, COUNTER)));
  // Negative lines change sign as they move to the debit side, so the entry holds positive
  // amounts. Lines of zero match neither loop and are dropped.
  for (const auto& l : lines) {
    const long long a = l["amount"].get<long long>();
    MapEntry e{l.value("account", ""), l.value("sub", ""), l.value("tax", "")};
    if (a < 0) debits.push_back(line(l.value("key", ""), l.value("label", ""), -a, e));
  }
  for (const auto& l : lines) {
    const long long a = l["amount"].get<long long>();
    MapEntry e{l.value("account", ""), l.value("sub", ""), l.value("tax", "")};
    if (a > 0) credits.push_back(line(l.value("key", ""), l.value("label", ""), a, e));
  }
  long long dt = 0, ct = 0;
  for (const auto& l : debits) dt += l["amount"].get<long long>();
  for (const auto& l : credits) ct += l["amount"].get<long long>();
  // Lines that don't add up to the deal's amount end here, before anything is written. fill
  // catches this error.
  if (dt != ct)
    throw core::UserError(fmt::format("{} の借方計 {} と貸方計 {} が合いません", deal.value("label", ""),
                                      core::with_commas(dt), core::with_commas(ct)));
  return {{"ref", deal.value("ref", "")}, {"date", deal.value("issue", "")}, {"memo", memo_of(deal)},
          {"label", deal.value("label", "")}, {"total", dt}, {"debits", debits}, {"credits", credits}};
}

json map_blocks(const json& deals, std::string_view software, const ExportMap& map) {
  const Spec& s = spec(software);
  json out = json::array();
  // Only keys that carry an amount in these deals are checked, so an unset account for an unused
  // item doesn't hold up the export.
  std::set<std::string> used;
  for (const auto& d : deals) {
    if (d.value("amount", 0LL) > 0) used.insert(std::string(COUNTER));
    for (const auto& r : d["rows"])
      if (yen(r.value("value", json(0))) != 0) used.insert(r.value("key", ""));
  }
  // Going through map_keys instead of the set keeps the blocks in the package's own key order.
  // Each key listed there needs a label, since the lookup below isn't tested.
  for (const auto& key : s.map_keys) {
    if (!used.count(key)) continue;
    const MapEntry e = entry(map, key);
    const std::string& label = s.map_labels.find(key)->second;
    if (e.account.empty()) {
      const auto h = s.hints.find(key);
      out.push_back(block(code::ACCOUNT_UNSET, fmt::format("「{}」の勘定科目が未設定です", label),
                          h == s.hints.end() ? std::string() : h->second));
    }
    // The tax_options lookup is dereferenced directly, so a package must have options for every
    // key that can be used with a blank tax.
    if (e.tax.empty()) out.push_back(tax_unset_block(s.tax_options.find(key)->second, label));
    const std::pair<const char*, const std::string*> names[] = {{"勘定科目", &e.account}, {"補助科目", &e.sub}};
    for (const auto& [name, text] : names)
      if (auto bad = bad_text(*text))
        out.push_back(block(code::BAD_CHAR, fmt::format("「{}」の{}「{}」に{}のファイルに書けない文字（{}）があります",
                                                        label, name, *text, s.label, shown(*bad))));
  }
  // Two unset accounts are equal but don't count as a clash, because the unset block already
  // covers them. The same account with different sub-accounts is allowed.
  const MapEntry c = entry(map, COUNTER), r = entry(map, "receivable");
  if (used.count("receivable") && !c.account.empty() && c.account == r.account && c.sub == r.sub)
    out.push_back(block(code::COUNTER_CLASH,
                        "「入金の相手科目」と「売掛金の増減」が同じ科目・補助科目です。同じにすると、入金明細を登録したかどうかが残高で見分けられません",
                        s.hints.find("receivable")->second));
  return out;
}

json check(const json& journal, std::string_view, std::string_view software, const ExportMap& map,
           const json& deals, const Refs& posted) {
  const Spec& s = spec(software);
  json out = month_checks(journal);
  // A frozen month or one without rows makes the remaining checks pointless, so only the month's
  // own blocks are returned. Otherwise the checks keep adding blocks, and the user sees all the
  // problems at once.
  for (const auto& b : out)
    if (b["code"] == code::FROZEN || b["code"] == code::NO_ROWS) return out;
  for (auto& b : map_blocks(deals, software, map)) out.push_back(b);
  for (const auto& d : deals) {
    const std::string label = d.value("label", ""), ref = d.value("ref", "");
    const long long amount = d.value("amount", 0LL);
    if (amount <= 0)
      out.push_back(block(code::TOTAL_LE_0,
                          fmt::format("{} の入金額が {}円 です。0円以下の入金は仕訳の形が変わるので書き出しません（手で入れてください）",
                                      label, core::with_commas(amount))));
    if (d.value("issue", "").empty()) out.push_back(block(code::NO_DATE, fmt::format("{} の日付が取れません", label)));
    if (d.contains("unbalanced")) out.push_back(block(code::UNBALANCED, d["unbalanced"].get<std::string>()));
    // Matches on the reference alone, so a deal already recorded is blocked even when its amounts
    // or accounts have since changed.
    if (posted.count(ref))
      out.push_back(block(code::ALREADY,
                          fmt::format("{}（管理番号 {}）は{}用に書き出し済みです。{}は同じ仕訳を見分けないので、インポートしていれば二重になります",
                                      label, ref, s.label, s.label)));
  }
  return out;
}

json warnings_of(std::string_view unit, std::string_view software, const json& journal, const ExportMap& map,
                 const json& deals) {
  const Spec& s = spec(software);
  json out = json::array();
  for (const auto& d : deals)
    if (auto w = rounding_warning(d); !w.empty()) out.push_back(w);
  const MapEntry c = entry(map, COUNTER);
  if (bankish(c.account))
    out.push_back(fmt::format(
        "入金の相手科目が「{}」です。口座連携で Amazon の入金明細も{}に入れていると、入金が二重になります（連携していなければこのままでかまいません）",
        c.account, s.label));
  // The count comes from the journal, not from the deals, because the question is how many bank
  // deposits one monthly entry would have to match.
  const std::size_t n = journal.contains("payouts") ? journal["payouts"].size() : 0;
  if (unit == "month" && n > 1)
    out.push_back(fmt::format(
        "この月は入金が {}回あります。月まとめで入れると{}側で入金明細と1対1で合わないので、「入金ごとに分けて」のほうが合わせやすいです",
        n, s.label));
  return out;
}

json build(const json& journal, std::string_view unit, std::string_view software, const Cfg& cfg,
           const ExportMap& map, const Refs& posted) {
  // Tested before any work; an unknown unit is a caller's mistake and throws instead of becoming a
  // block.
  if (unit != "month" && unit != "payout") throw core::UserError(fmt::format("知らない単位です: {}", unit));
  const Spec& s = spec(software);
  json deals = deals_of(journal, unit, cfg);
  // Must come before the checks, which look for "unbalanced", and before the deals are copied into
  // the result, or the copy would lack its lines and entries.
  fill(deals, map);
  json built = {{"ym", journal.value("ym", "")}, {"unit", unit}, {"software", s.software}, {"trial", s.trial},
                {"deals", deals}, {"rows", json::array()},
                {"blocks", check(journal, unit, software, map, deals, posted)},
                {"warnings", warnings_of(unit, software, journal, map, deals)}};
  finish(built, s, deals);
  return built;
}

// Takes deals that are already formed, so there is no journal to test. It doesn't look for a
// frozen month, a missing date, a total of zero or less, or an earlier export.
json build_settlement(json deals, std::string_view software, const Cfg&, const ExportMap& map) {
  const Spec& s = spec(software);
  fill(deals, map);
  json blocks = map_blocks(deals, software, map);
  for (const auto& d : deals)
    if (d.contains("unbalanced")) blocks.push_back(block(code::UNBALANCED, d["unbalanced"].get<std::string>()));
  const MapEntry c = entry(map, COUNTER);
  // A bank counter account stops a settlement export, while a month or payout export only warns
  // about it. With no deals nothing would be booked, so the milder warning further down is used.
  const bool bank = bankish(c.account) && !deals.empty();
  if (bank)
    blocks.push_back(block(
        code::COUNTER_BANK,
        fmt::format("「入金の相手科目」が「{}」です。締め期間ごとは締め日に売掛金を立てて入金日に回収するので、締め日に預金を立てると、まだ入っていない入金が預金に入ります",
                    c.account),
        "会計＞会計ソフト入力の「会計ソフトへの書き出し」の表で「入金の相手科目」を売掛金（例：Amazon売掛金）にしてください。入金の明細は「普通預金／売掛金」で登録します"));
  json warnings = json::array();
  for (const auto& d : deals)
    if (auto w = rounding_warning(d); !w.empty()) warnings.push_back(w);
  if (!bank && bankish(c.account))
    warnings.push_back(fmt::format(
        "入金の相手科目が「{}」です。口座連携で Amazon の入金明細も{}に入れていると、入金が二重になります（連携していなければこのままでかまいません）",
        c.account, s.label));
  json built = {{"deals", deals}, {"rows", json::array()}, {"blocks", blocks}, {"warnings", warnings}};
  finish(built, s, deals);
  return built;
}

// Hashes the values that make up the entry: reference, date, amount, and each line's side, key,
// accounts, tax and amount. Mapping an item to another account therefore changes the result, while
// a new label or memo does not. A deal without an entry hashes with an empty line list.
std::string fingerprint(const json& deal) {
  json lines = json::array();
  if (deal.contains("entry") && deal["entry"].is_object())
    for (const char* side : {"debits", "credits"})
      for (const auto& l : deal["entry"][side])
        lines.push_back(json::array({side, l.value("key", ""), l.value("account", ""), l.value("sub", ""),
                                     l.value("tax", ""), l["amount"]}));
  // An array fixes the order of the values. Adding or moving an element here gives the same deal a
  // different fingerprint, so it would no longer equal one computed earlier.
  const json arr = json::array({deal.value("ref", ""), deal.value("issue", ""), deal.value("amount", 0LL), lines});
  return ingest::sha256_hex(json_text(arr));
}

json text_warnings(const json& entries, std::string_view, const std::vector<TextLimit>& limits) {
  json out = json::array();
  // Remembers each pair of item key and field, so a long account name used in ten deals is
  // reported once.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& e : entries)
    for (const char* side : {"debits", "credits"})
      for (const auto& l : e[side])
        for (const auto& lim : limits) {
          const std::string field(lim.field);
          const std::string text = l.value(field, "");
          const std::size_t n = chars(text);
          // The length test must come first: a text within the cap leaves the pair unused, and a
          // longer text for the same item later is still reported.
          if (n <= lim.cap || !seen.insert({l.value("key", ""), field}).second) continue;
          out.push_back(fmt::format("「{}」の{}「{}」は{}文字です。{}", l.value("label", ""), lim.heading, text, n, lim.note));
        }
  return out;
}

}  // namespace accounting::compound
