/*
 * Builds the data for choosing a breakdown row for each unmapped transaction item, of a month or
 * of one settlement, and stores or deletes such choices in acct_account_map. Both views take the
 * unmapped keys from a ledger and pass them, with the same transaction rows, to one shared
 * builder, which finds text and count again by group key. Storing and deleting normalise the key
 * alike, so a choice can be withdrawn with any spelling that normalises the same. Nothing is kept
 * here between calls: the stored choices are read from the table for every view.
 */
#include "app/accounting/account_map.hpp"

#include <map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/accounting/accounting.hpp"
#include "app/accounting/month_pack.hpp"
#include "app/accounting/settlement.hpp"
#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/core/timez.hpp"

namespace accounting {

namespace {

using oj = nlohmann::ordered_json;

// The row as a seller reads it: its label, else its key (調整金), else its block (営業利益).
std::string row_label(const LedgerRow& r) {
  return std::string(!r.label.empty() ? r.label : !r.key.empty() ? r.key : r.block);
}

// The amount a row adds under its group key, as the breakdown books other amounts.
double other_amount(const Txn& t) {
  double amt = t[ingest::M_OTHER];
  // An FBA手数料 row with 0 in the other column and -500 as FBA fee yields -500, so it is not taken
  // for an empty row.
  if (t.txn_type == FBA_FEE_TYPE) amt += t[ingest::M_FBA_FEE];
  return amt;
}

}  // namespace

namespace {

// The unmapped keys of `rows` as booked into `unmapped`, with their first text and row count,
// the rows a choice may name and every stored choice.
oj view_of(SQLite::Database& con, const Txns& rows, const KeyAmounts& unmapped) {
  struct Seen {
    std::string text;
    std::int64_t count = 0;
  };
  std::map<std::string, Seen, std::less<>> seen;
  // Every unmapped key gets an entry first, so the at() below finds it even when no row matches.
  for (const auto& [key, amount] : unmapped) seen.emplace(key, Seen{});
  if (!seen.empty()) {
    for (const Txn& t : rows) {
      // Rows that add nothing are left out, so the count covers only rows behind the amount.
      if (other_amount(t) == 0) continue;
      auto it = seen.find(group_key(t));
      if (it == seen.end()) continue;
      // The post-increment lets only the first counted row set the text. If its description is
      // blank the text stays empty, and the key is shown instead.
      if (it->second.count++ == 0) it->second.text = std::string(core::trim_space(t.description));
    }
  }
  oj items = oj::array();
  for (const auto& [key, amount] : unmapped) {
    const Seen& s = seen.at(key);
    items.push_back({{"key", key}, {"text", s.text.empty() ? key : s.text}, {"amount", amount}, {"count", s.count}});
  }
  oj choices = oj::array();
  for (const auto& r : LEDGER_ROWS)
    if (bookable_row(r.id))
      choices.push_back({{"id", r.id}, {"row", r.row}, {"block", r.block}, {"label", row_label(r)}});
  oj chosen = oj::array();
  SQLite::Statement q(con, "SELECT key, row_id, COALESCE(updated_at, '') FROM acct_account_map ORDER BY key");
  while (q.executeStep()) {
    const std::string id = q.getColumn(1).getString();
    auto it = ROW_BY_ID.find(id);
    chosen.push_back({{"key", q.getColumn(0).getString()},
                      {"row_id", id},
                      {"label", it == ROW_BY_ID.end() ? id : row_label(it->second)},
                      {"updated_at", q.getColumn(2).getString()}});
  }
  return oj{{"items", items}, {"rows", choices}, {"chosen", chosen}};
}

}  // namespace

oj unmapped_view(SQLite::Database& con, std::string_view ym) {
  const std::string month = check_ym(ym);
  const MonthPack pack = month_pack(con, month);
  oj out{{"ym", month}};
  out.update(view_of(con, pack.rows, pack.ledger.unmapped));
  return out;
}

oj unmapped_settlement_view(SQLite::Database& con, std::string_view sid) {
  const std::string id = check_sid(sid);
  const SettlementMeta m = settlement_meta(con, id);
  const Txns rows = bundle_rows(con, id, m.source);
  // The map includes the stored choices, so an item already given a bookable row no longer counts
  // as unmapped.
  const KeyMap keys = account_map(con);
  const MonthLedger led = settlement_ledger(rows, nullptr, &keys, m.amount);
  oj out{{"sid", id}};
  out.update(view_of(con, rows, led.unmapped));
  return out;
}

std::string choose_row(SQLite::Database& con, std::string_view key, std::string_view row_id) {
  const std::string k = norm_key(key);
  // The test follows the normalising, so a text of blanks only is refused too.
  if (k.empty()) throw core::UserError(std::string(NO_ITEM_KEY));
  auto it = ROW_BY_ID.find(row_id);
  // This check must come first: the label in the next message is read through the iterator.
  if (it == ROW_BY_ID.end()) throw core::UserError(fmt::format(fmt::runtime(NO_SUCH_ROW), row_id));
  const std::string label = row_label(it->second);
  if (!bookable_row(row_id)) throw core::UserError(fmt::format(fmt::runtime(ROW_NOT_BOOKABLE), label));
  bool ascii = true;
  // One byte of 0x80 or more, as in any Japanese character in UTF-8, marks the key as "ja".
  for (unsigned char c : k) ascii = ascii && c < 0x80;
  SQLite::Statement st(con,
                       "INSERT INTO acct_account_map (key, row_id, lang, verified, note, updated_at) "
                       "VALUES (?, ?, ?, 1, '画面で選んだ行', ?) ON CONFLICT(key) DO UPDATE SET "
                       "row_id = excluded.row_id, lang = excluded.lang, verified = 1, note = excluded.note, "
                       "updated_at = excluded.updated_at");
  st.bind(1, k);
  st.bind(2, std::string(row_id));
  st.bind(3, ascii ? "en" : "ja");
  st.bind(4, core::iso_utc());
  st.exec();
  return label;
}

int forget_row(SQLite::Database& con, std::string_view key) {
  SQLite::Statement st(con, "DELETE FROM acct_account_map WHERE key = ?");
  st.bind(1, norm_key(key));
  return st.exec();
}

}  // namespace accounting
