/*
 * Builds a month's export for one package, decides whether it may be written, and writes it.
 * month_build takes the journal view, the account map and the ledger's references, lets the
 * package build its deals, then adds the blocks and warnings that depend on the ledger.
 * month_write runs that same build inside a database transaction and refuses on any block, so the
 * checks and the new ledger rows see the same state. Blocks stop a write, while warnings only
 * travel with the result. map_view is separate and only reads the account map and settings for
 * display.
 */
#include "app/accounting/export_month.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/accounting/export_settle.hpp"
#include "app/accounting/month_pack.hpp"
#include "app/core/errors.hpp"
#include "app/store/db.hpp"

namespace accounting {

namespace {

// An id without a label comes back unchanged, so a sentence built from it still names the unit.
std::string month_unit_label(std::string_view unit) {
  for (const auto& [u, l] : UNIT_LABELS)
    if (u == unit) return std::string(l);
  return std::string(unit);
}

struct LoggedDeal {
  std::string ref, unit, issue;
  long long amount = 0;
};

// The package's month and payout ledger rows of the month.
std::vector<LoggedDeal> month_rows(SQLite::Database& con, std::string_view software, std::string_view ym) {
  // Settlement exports are left out here because settle::mixed_blocks_for_month checks them
  // separately.
  SQLite::Statement q(con,
                      "SELECT ref_number, unit, issue_date, amount FROM acct_export_log WHERE software = ?1 AND "
                      "ym = ?2 AND unit IN ('month', 'payout') ORDER BY ref_number");
  q.bind(1, std::string(software));
  q.bind(2, std::string(ym));
  std::vector<LoggedDeal> out;
  while (q.executeStep())
    out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                   q.getColumn(3).getInt64()});
  return out;
}

}  // namespace

// Rows follow the order of map_keys. Each key needs an entry in both tax_options and map_labels,
// because those lookups are dereferenced unchecked; a key absent from the loaded map shows as
// empty cells. A package hint wins over the pending hint, which appears only when the key has no
// tax choices.
json map_view(SQLite::Database& con, std::string_view software) {
  const Spec& s = spec(software);
  const ExportMap map = load_map(con, software);
  const ExportMap dflt = s.default_map();
  json rows = json::array();
  for (const auto& key : s.map_keys) {
    const auto it = map.find(key);
    const MapEntry e = it == map.end() ? MapEntry{} : it->second;
    const auto& taxes = s.tax_options.find(key)->second;
    const auto hint = s.hints.find(key);
    const auto d = dflt.find(key);
    rows.push_back({{"key", key},
                    {"label", s.map_labels.find(key)->second},
                    {"account", e.account},
                    {"sub", e.sub},
                    {"tax", e.tax},
                    {"taxes", taxes},
                    {"default_account", d == dflt.end() ? std::string() : d->second.account},
                    {"hint", hint != s.hints.end() ? json(hint->second)
                             : taxes.empty()       ? json(TAX_PENDING_HINT)
                                                   : json(nullptr)}});
  }
  const auto saved = map_saved_at(con, software);
  const Cfg cfg = cfg_of(con);
  return {{"software", s.software}, {"label", s.label},          {"trial", s.trial},
          {"has_sub", s.has_sub},   {"rows", std::move(rows)},   {"saved_at", saved ? json(*saved) : json(nullptr)},
          {"cfg", {{"partner", cfg.partner}, {"issue_rule", cfg.issue_rule}}}};
}

json month_build(SQLite::Database& con, std::string_view software, std::string_view ym_in, std::string_view unit) {
  const Spec& s = spec(software);
  if (unit != "month" && unit != "payout") throw core::UserError(std::string(BAD_UNIT));
  const json journal = journal_view(con, ym_in);
  // The ledger lookups below use the month as the journal view reports it, not the argument as
  // passed in.
  const std::string ym = journal.value("ym", "");
  const ExportMap map = load_map(con, software);
  const Cfg cfg = cfg_of(con);
  const Refs logged_refs = posted_refs(con, software, ym);
  // Kept apart from logged_refs: this copy also gains references that are not in the ledger, only
  // so that the package blocks those deals.
  Refs posted = logged_refs;
  const std::vector<LoggedDeal> logged = month_rows(con, software, ym);

  // A payout written under a reference that has since changed (its settlement number became
  // known after a "P{n}" export) is the same payout: same issue date and amount. Its old
  // reference is the one to forget.
  const json planned = deals_of(journal, unit, cfg);
  // A ledger reference that a current deal still uses belongs to that deal and cannot be the old
  // name of another payout. Example: with PL2608-11 and PL2608-P2 logged and deals now PL2608-11
  // and PL2608-12, only PL2608-P2 is free to match, and it pairs with PL2608-12 if date and amount
  // agree.
  std::set<std::string> now_refs;
  for (const auto& d : planned) now_refs.insert(d.value("ref", ""));
  json changed = json::array();
  std::map<std::string, std::string> stored_as;  // reference now -> the one in the ledger
  if (unit == "payout")
    for (const auto& d : planned)
      for (const auto& r : logged)
        if (r.unit == "payout" && !now_refs.count(r.ref) && r.issue == d.value("issue", "") &&
            r.amount == d.value("amount", 0LL)) {
          posted.insert(d.value("ref", ""));
          // If several ledger rows match one payout, emplace keeps the first in reference order
          // for the sentence, while every match is listed in changed.
          stored_as.emplace(d.value("ref", ""), r.ref);
          changed.push_back(r.ref);
        }

  json built = s.build(journal, unit, cfg, map, posted);
  // The sentence of such a payout names the reference the ledger holds: the one to forget.
  for (auto& b : built["blocks"]) {
    if (b.value("code", "") != code::ALREADY) continue;
    std::string text = b.value("text", "");
    for (const auto& [now, old] : stored_as) {
      // The search depends on the exact wording of the reference in the package's sentence,
      // brackets included. If that wording changes, the text stays as it is and names a reference
      // the ledger does not hold.
      const std::string from = "（管理番号 " + now + "）", to = "（管理番号 " + old + "）";
      if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    }
    b["text"] = text;
  }
  // Only references that exist in the ledger go in: current ones found there, then the old names
  // from changed. PL2608-12 from the example above is therefore listed as PL2608-P2.
  json already = json::array();
  for (const auto& d : built["deals"])
    if (logged_refs.count(d.value("ref", ""))) already.push_back(d["ref"]);
  for (auto& r : changed) already.push_back(std::move(r));
  built["already_refs"] = std::move(already);

  json blocks = json::array();
  bool receivable = false;
  // The receivable account matters only if some deal has a nonzero receivable row, so the
  // unsaved-map check is told whether one does.
  for (const auto& d : built["deals"])
    for (const auto& r : d["rows"])
      if (r.value("key", "") == "receivable" && yen(r.value("value", json(0))) != 0) receivable = true;
  if (auto b = map_unsaved_block(con, software, receivable); !b.is_null()) blocks.push_back(b);
  bool ended = false;  // a frozen month or one without rows says so alone
  for (auto& b : built["blocks"]) {
    const std::string c = b.value("code", "");
    ended = ended || c == code::FROZEN || c == code::NO_ROWS;
    blocks.push_back(b);
  }
  // A month paid nothing yet has no deal to book payout by payout: a file without one would read
  // as the month written.
  if (unit == "payout" && built["deals"].empty() && !ended)
    blocks.push_back(block(code::NO_PAYOUT, "この月は入金がありません。入金ごとに書き出す取引が無いので書き出しません",
                           "入れ方を「月まとめ」にすると、この月の1か月ぶんを書き出せます"));

  // The same month through the other month unit books the same transactions twice.
  const std::string other = unit == "month" ? "payout" : "month";
  // Any single ledger row of the other unit is enough to block the whole month.
  if (std::any_of(logged.begin(), logged.end(), [&](const LoggedDeal& r) { return r.unit == other; })) {
    const std::string l = month_unit_label(other);
    blocks.push_back(block(code::MIXED_UNIT,
                           fmt::format("{} は「{}」で書き出し済みです。同じ取引が二重に入るので書き出しません", ym, l),
                           fmt::format("「{}」の書き出しの記録を消してから書き出してください", l)));
  }
  std::optional<std::string> source;
  if (journal.contains("source") && journal["source"].is_string()) source = journal["source"].get<std::string>();
  for (auto& b : settle::mixed_blocks_for_month(con, software, ym, source)) blocks.push_back(b);
  built["blocks"] = std::move(blocks);

  // Keyed by reference, with the other packages that logged it. These become warnings, so they
  // never stop month_write.
  const auto elsewhere = posted_elsewhere(con, software, ym);
  for (const auto& d : built["deals"]) {
    const auto it = elsewhere.find(d.value("ref", ""));
    if (it == elsewhere.end()) continue;
    std::string names;
    for (const auto& sw : it->second) names += (names.empty() ? "" : "・") + spec(sw).label;
    built["warnings"].push_back(fmt::format(
        "{}（管理番号 {}）は {} 用にも書き出し済みです。別のソフトなので止めませんが、同じ帳簿に2回入れていないか確かめてください",
        d.value("label", ""), it->first, names));
  }
  return built;
}

json month_write(SQLite::Database& con, std::string_view software, std::string_view ym, std::string_view unit,
                 const std::filesystem::path& dir) {
  // An unknown package or unit is refused before the transaction is opened.
  const Spec& s = spec(software);
  if (unit != "month" && unit != "payout") throw core::UserError(std::string(BAD_UNIT));
  // The checks, the file and its ledger rows belong to one moment: a second write waits here and
  // then meets the first one's rows.
  store::AtomicBlock block(con, "month_write");
  const json built = month_build(con, software, ym, unit);
  if (!built["blocks"].empty()) {
    std::string texts;
    for (const auto& b : built["blocks"]) texts += (texts.empty() ? "" : "／") + b.value("text", "");
    throw core::UserError(std::string(settle::CANNOT_WRITE) + texts);
  }
  const std::string bytes = s.to_bytes(built["rows"].get<Rows>());
  int n = 0;
  // The ledger rows and the commit run inside the callback, after the file is in place. If either
  // throws, write_recorded removes the new file or restores the one it replaced, and the
  // transaction stays uncommitted. Moving the commit after this call would leave a file behind
  // when the commit fails.
  json w = write_recorded(bytes, file_stem(s.file_prefix, built), dir, [&](const json& placed) {
    n = insert_log(con, software, built["deals"], placed["path"].get<std::string>(), built.value("ym", ""),
                   built.value("unit", ""));
    block.commit();
  });
  w["deals"] = n;
  w["ym"] = built["ym"];
  w["unit"] = built["unit"];
  w["software"] = s.software;
  w["trial"] = s.trial;
  // freee counts 取引 and the other packages 仕訳; the closing note appears only when the file had to
  // take another name.
  w["message"] = fmt::format("{} に書き出しました（{} {}件）{}", w["name"].get<std::string>(),
                             software == "freee" ? "取引" : "仕訳", n,
                             w["renamed"].get<bool>() ? "\u3000※同じ名前のファイルが開いていたので別名にしました" : "");
  return w;
}

}  // namespace accounting
