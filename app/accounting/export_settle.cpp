/*
 * Turns settlements into journal exports and decides which of them may be exported. states_of
 * loads a fiscal year's settlements, sorts them and compares them with the export log; the list
 * answer, build and mark_manual all work from its result. build makes one deal per selected
 * settlement, gathers reasons against writing as blocks, and has the package turn the deals into
 * rows. write runs build again inside its transaction, stops on a block or a digest differing from
 * the one the caller saw, and commits the log rows once the file is placed. Those log rows are
 * what later calls read back as done.
 */
#include "app/accounting/export_settle.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/accounting/accounting.hpp"
#include "app/accounting/journal.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/store/db.hpp"

namespace accounting::settle {

namespace {

// The txn_type that both acct_txn queries here exclude, so a transfer alone does not make a
// settlement overlap a month.
constexpr std::string_view TRANSFER = "振込み";

// Keeps the first ten characters, so dates with a time part compare as plain YYYY-MM-DD text. An
// absent date becomes an empty string, which md and the month fallbacks accept.
std::string day10(const std::optional<std::string>& d) { return d ? d->substr(0, 10) : std::string(); }

// "M/D" of a YYYY-MM-DD date; empty for anything else.
std::string md(std::string_view d) {
  const auto ymd = core::parse_date(d.substr(0, 10));
  if (!ymd) return {};
  return fmt::format("{}/{}", static_cast<unsigned>(ymd->month()), static_cast<unsigned>(ymd->day()));
}


std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : std::string()) + parts[i];
  return out;
}

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// One fiscal year's settlements with their states, and what the list answer and the build share.
struct States {
  // Closing month and day of the fiscal year. states_of overwrites both from the settlement list
  // and needs them to place settlements in the previous year.
  int cm = 12, cd = 0;
  std::vector<SettlementMeta> rows;  // the year's, by key date then id
  // state, behind and mixed run parallel to rows: index i means the same settlement in all four,
  // so rows must not be reordered once these are filled.
  std::vector<std::string> state;    // per row
  // True for a row still to export that is dated before the latest logged settlement.
  std::vector<bool> behind;
  std::vector<std::vector<std::string>> mixed;
  LogRows log;
  json answer;
};

// Reads the settlements and the log once, then derives per row the state, the amount change and
// the two overlap hints. The answer's rows follow the same order as st.rows, which mark_manual
// relies on when it indexes both with one position.
States states_of(SQLite::Database& con, std::string_view software, int year, const std::string& today) {
  const Spec& s = spec(software);
  States st;
  // Settlements of every year, not just the requested one: last_done and prev_todo below both look
  // outside the year.
  const std::vector<SettlementMeta> metas = all_settlement_metas(con);
  const SettlementList list = settlement_list(con, year, &metas);
  st.cm = list.close_month;
  st.cd = list.close_day;
  st.log = log_rows(con, software);

  // Latest key date among logged settlements of any year, so a year with nothing logged can still
  // have rows that are behind. Dates compare as text, and the value stays empty when nothing is
  // logged.
  std::string last_done;
  for (const auto& m : metas)
    if (st.log.count(m.sid) && m.key_date > last_done) last_done = m.key_date;

  st.rows = list.settlements;
  // Order matters beyond display, because mark_manual marks from the top down to a position. The
  // id breaks ties between equal dates, so that position is the same on each load.
  std::stable_sort(st.rows.begin(), st.rows.end(), [](const SettlementMeta& a, const SettlementMeta& b) {
    return a.key_date != b.key_date ? a.key_date < b.key_date : a.sid < b.sid;
  });

  // The months of the transactions only when the package has month exports at all.
  std::map<std::string, std::set<std::string>> months;
  const std::set<std::string> by_month = logged_months(con, software);
  if (!by_month.empty()) {
    std::vector<std::string> ids;
    for (const auto& m : st.rows) ids.push_back(m.sid);
    months = months_of(con, ids);
  }

  json rows = json::array();
  for (const auto& m : st.rows) {
    const std::string state = state_of(m, st.log, today);
    const auto lit = st.log.find(m.sid);
    const LogRow* lr = lit == st.log.end() ? nullptr : &lit->second;
    // Whole yen, so the comparison with the logged integer amount below is exact.
    const long long now = yen(m.amount);
    const bool behind = state == TODO && !last_done.empty() && m.key_date < last_done;
    std::vector<std::string> mixed;
    if (state == TODO)
      if (auto it = months.find(m.sid); it != months.end())
        for (const auto& ym : it->second)
          if (by_month.count(ym)) mixed.push_back(ym);
    st.state.push_back(state);
    st.behind.push_back(behind);
    st.mixed.push_back(mixed);
    // "changed" is set only for a logged row whose amount has moved since: logged at 12000 and now
    // 11500 gives was 12000, now 11500. "exportable" is narrower than "markable", which also
    // admits some unpaid rows.
    rows.push_back({{"sid", m.sid},
                    {"label", label_of(m)},
                    {"ref", settlement_ref(m.sid)},
                    {"start", opt(m.start)},
                    {"end", opt(m.end)},
                    {"deposit", opt(m.deposit)},
                    {"period_est", m.period_est},
                    {"amount", now},
                    {"state", state},
                    {"state_label", state_label(state, lr)},
                    {"logged", lr ? json{{"how", lr->how}, {"written_at", lr->written_at}, {"amount", lr->amount},
                                         {"file", opt(lr->file)}}
                                  : json(nullptr)},
                    {"changed", lr && lr->amount != now ? json{{"was", lr->amount}, {"now", now}} : json(nullptr)},
                    {"warnings", m.warnings},
                    {"exportable", state == TODO},
                    {"markable", markable(state, m)},
                    {"behind", behind},
                    {"mixed", mixed}});
  }
  // Counts what is still to export in the fiscal year before this one. Settlements without a key
  // date are skipped before fiscal_year_of sees them.
  int prev_todo = 0;
  for (const auto& m : metas)
    if (!m.key_date.empty() && fiscal_year_of(m.key_date, st.cm, st.cd) == year - 1 &&
        state_of(m, st.log, today) == TODO)
      ++prev_todo;
  st.answer = {{"year", year},        {"label", list.label},    {"years", list.years},
               {"software", s.software}, {"rows", std::move(rows)}, {"prev_todo", prev_todo},
               {"today", today},      {"first_time", st.log.empty()}, {"last_done", last_done}};
  return st;
}

std::string today_or(std::optional<std::string> today) { return today ? *today : today_jst(); }

}  // namespace

std::string today_jst() { return core::to_biz_date(core::now_utc()); }

// The log is consulted first, so a logged settlement stays done even if its deposit date is
// missing or still ahead. Any "how" other than "manual" counts as written to a file.
std::string state_of(const SettlementMeta& m, const LogRows& log, std::string_view today) {
  if (auto it = log.find(m.sid); it != log.end())
    return std::string(it->second.how == "manual" ? DONE_MANUAL : DONE_FILE);
  if (!m.deposit || day10(m.deposit) > today) return std::string(UNPAID);
  return std::string(TODO);
}

// The row is used only for the date of a file export; the other states ignore it, so null is
// accepted. Any state not matched falls through to the unpaid label.
std::string state_label(std::string_view state, const LogRow* row) {
  if (state == DONE_FILE) {
    if (row)
      if (auto d = core::to_biz_date(row->written_at)) return fmt::format("書き出し済み（{}）", md(*d));
    return "書き出し済み";
  }
  if (state == DONE_MANUAL) return "入力済み（手入力）";
  if (state == TODO) return "書き出し待ち";
  return "入金前";
}

// Entering by hand may run ahead of the deposit, so an unpaid settlement can be marked once its
// deposit date is known. Without a date it cannot, and mark_manual depends on that for the ledger
// month.
bool markable(std::string_view state, const SettlementMeta& m) {
  return state == TODO || (state == UNPAID && m.deposit.has_value());
}

std::string settlement_ref(std::string_view sid) {
  // A 16-character id gives exactly 20 with the hyphen. A 17-character id would give 21, so the
  // hyphen goes and the whole id still fits; longer ids lose their leading characters. The
  // fallback is reached only with at least 17 characters, so the subtraction cannot wrap.
  std::string ref = "PLS-" + std::string(sid);
  if (ref.size() > REF_MAX) ref = "PLS" + std::string(sid.substr(sid.size() - 17));
  return ref;
}

std::string label_of(const SettlementMeta& m) {
  // Only when both dates are absent does the id stand in. With one missing, its side of the range
  // is simply blank, as in "締め 〜5/14".
  if (!m.start && !m.end) return fmt::format("締め（決済番号 {}）", m.sid);
  return fmt::format("締め {}〜{}{}", md(day10(m.start)), md(day10(m.end)), m.period_est ? "（推定）" : "");
}

// The booking month "ym" comes from the closing day, so an end of 2024-05-14 gives 2024-05.
// Without an end it falls back to the key date, while "issue" is still formatted from the empty
// end; deal_problems blocks such a deal.
json settlement_deal(const SettlementMeta& m, const SettlementJournal& j) {
  json rows = json::array();
  for (const auto& r : j.rows) rows.push_back({{"key", r.key}, {"label", r.label}, {"value", r.value}});
  const std::string end = day10(m.end);
  return {{"ref", settlement_ref(m.sid)},
          {"issue", fdate(end)},
          {"due", fdate(day10(m.deposit))},
          {"label", label_of(m)},
          {"amount", yen(m.amount)},
          {"rows", std::move(rows)},
          {"settlement_id", m.sid},
          {"n_payouts", 1},
          {"ym", (end.empty() ? m.key_date : end).substr(0, 7)},
          {"unit", SETTLE}};
}

// Collects every problem instead of stopping at the first, so the user sees them together. An
// empty array means this check has no objection. Label and amount are read from the deal, so the
// messages quote the figures being exported.
json deal_problems(const SettlementMeta& m, const SettlementJournal& j, std::size_t n_unmapped, const json& deal,
                   std::string_view soft) {
  const std::string label = deal.value("label", "");
  json out = json::array();
  // Half a yen is the tolerance between the transaction sum and the header amount: a difference of
  // 0.4 passes and 0.5 blocks. The check is skipped when there is no header amount.
  if (m.header_amount && std::fabs(m.amount - *m.header_amount) >= 0.5)
    out.push_back(block(code::HEADER_GAP,
                        fmt::format("{} の取引の合計 {}円 が入金額 {}円 と合いません（まだ締めに入っていない取引があります）",
                                    label, core::with_commas(yen(m.amount)), core::with_commas(yen(*m.header_amount))),
                        "「全てを最新に更新」を押してから、もう一度書き出してください"));
  if (m.partial)
    out.push_back(block(code::PARTIAL,
                        fmt::format("{} は取り込みの範囲より前に始まっているので、前半の取引がありません", label),
                        "会計＞状況の［2年前まで取り込む］で前の月を取り込むと揃います"));
  // The six items must add up to the settled amount. Here a gap of exactly 0.5 still passes,
  // unlike the header check above.
  if (std::fabs(j.gap) > 0.5)
    out.push_back(block(code::IDENTITY_GAP,
                        fmt::format("{} の6項目の合計と確定額が {}円 合いません。合わない帳簿を作ってしまうので書き出しません",
                                    label, signed_yen(j.gap))));
  if (!j.unsnapped.empty()) {
    // The message needs one figure, so the undecided sales are summed; refunds or other negative
    // entries reduce it.
    double sum = 0;
    for (const auto& r : j.unsnapped) sum += r.amount;
    out.push_back(block(code::UNSNAPPED,
                        fmt::format("{} に税率を決められない売上が {}件（{}円）あり、税率別の売上の行に入れられません。"
                                    "合わない帳簿になるので書き出しません",
                                    label, j.unsnapped.size(), signed_yen(sum)),
                        "会計タブの「会計ソフト入力」でその締めを押すと、注意にどの取引かの例が出ています"));
  }
  if (yen(j.tax5) != 0)
    out.push_back(block(code::TAX5, fmt::format("{} に税率5%の売上 {}円 があります（会計ソフト入力に5%の行がありません）",
                                                label, core::with_commas(yen(j.tax5)))));
  if (n_unmapped > 0) {
    json b = block(code::UNMAPPED,
                   fmt::format("{} に対応の無い項目が {}件、調整金に入っています。どこに入るか分からない金額があるので書き出しません",
                               label, n_unmapped));
    b["sid"] = m.sid;  // the page opens the settlement's items from here
    out.push_back(std::move(b));
  }
  // Zero is blocked as well as negative totals. The missing default of 0 also ends up here.
  const long long amount = deal.value("amount", 0LL);
  if (amount <= 0)
    out.push_back(block(code::TOTAL_LE_0,
                        fmt::format("{} の確定額が {}円 です。{}には合計が0円以下の取引を作れません（手で入れてください）",
                                    label, core::with_commas(amount), soft)));
  if (!m.end || m.end->empty()) {
    // A settlement older than the reports Amazon still gives: its closing day is known nowhere.
    json b = block(code::NO_DATE, fmt::format("{} の締め日が取れません", label),
                   fmt::format("この締めは決済レポートが無いので、締め日で書き出せません。{}へ手で入れてから"
                               "［ここまで入力済みにする］を押すか、その月を「月ごと」で書き出してください",
                               soft));
    b["sid"] = m.sid;  // the page offers the mark from here
    out.push_back(std::move(b));
  }
  return out;
}

std::string mixed_text(std::string_view label, const std::vector<std::string>& months) {
  return fmt::format("{} の取引は、「月ごと」で書き出した {} と重なります。同じ取引が二重に入るので書き出しません", label,
                     joined(months, "・"));
}

// Only rows of the settlement unit with an id are read, so month exports never make a settlement
// look done. If an id occurs twice, emplace keeps the first row the query returns.
LogRows log_rows(SQLite::Database& con, std::string_view software) {
  SQLite::Statement q(con,
                      "SELECT settlement_id, how, written_at, amount, ref_number, file FROM acct_export_log "
                      "WHERE software = ? AND unit = ? AND settlement_id IS NOT NULL");
  q.bind(1, std::string(software));
  q.bind(2, std::string(SETTLE));
  LogRows out;
  while (q.executeStep()) {
    // The initialisers follow LogRow's field order, not the SELECT: ref is column 4 and amount is
    // column 3. Reordering either side means changing these indexes.
    LogRow r{q.getColumn(1).getString(), q.getColumn(2).getString(), q.getColumn(4).getString(),
             q.getColumn(3).getInt64(), std::nullopt};
    // A NULL file, as mark_manual's entries are given no path, stays nullopt and reaches the list
    // answer as null.
    if (!q.getColumn(5).isNull()) r.file = q.getColumn(5).getString();
    out.emplace(q.getColumn(0).getString(), std::move(r));
  }
  return out;
}

std::set<std::string> logged_sids(SQLite::Database& con, std::string_view software) {
  std::set<std::string> out;
  for (const auto& [sid, _] : log_rows(con, software)) out.insert(sid);
  return out;
}

// Both month and payout rows carry a month in ym, and either kind can already cover a settlement's
// transactions.
std::set<std::string> logged_months(SQLite::Database& con, std::string_view software) {
  SQLite::Statement q(con,
                      "SELECT DISTINCT ym FROM acct_export_log WHERE software = ? AND unit IN ('month', 'payout')");
  q.bind(1, std::string(software));
  std::set<std::string> out;
  while (q.executeStep()) out.insert(q.getColumn(0).getString());
  return out;
}

std::vector<std::string> month_refs(SQLite::Database& con, std::string_view software,
                                    const std::vector<std::string>& months) {
  SQLite::Statement q(con,
                      "SELECT ref_number FROM acct_export_log WHERE software = ? AND unit IN ('month', 'payout') "
                      "AND ym = ? ORDER BY ref_number");
  std::vector<std::string> out;
  for (const auto& ym : months) {
    // The one prepared statement serves each month, and SQLite requires a reset before new values
    // are bound. References are sorted within a month, while the months keep the caller's order.
    q.reset();
    q.bind(1, std::string(software));
    q.bind(2, ym);
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  }
  return out;
}

std::map<std::string, std::set<std::string>> months_of(SQLite::Database& con, const std::vector<std::string>& sids) {
  std::map<std::string, std::set<std::string>> out;
  // Ids go in chunks to bound the number of bound parameters: 1200 ids make queries of 500, 500
  // and 200. With no ids the loop does not run, so an empty IN list is never built.
  for (std::size_t at = 0; at < sids.size(); at += MONTHS_CHUNK) {
    const std::size_t n = std::min(MONTHS_CHUNK, sids.size() - at);
    std::string marks;
    // Builds one placeholder per id, "?, ?, ?" for three; the ids themselves are bound, not
    // spliced into the SQL.
    for (std::size_t i = 0; i < n; ++i) marks += i ? ", ?" : "?";
    SQLite::Statement q(con, "SELECT DISTINCT pay_sid, ym FROM acct_txn WHERE txn_type <> ? AND pay_sid IN (" + marks +
                                 ")");
    q.bind(1, std::string(TRANSFER));
    // SQLite numbers parameters from 1 and the first is the transfer type, so id i goes to i + 2.
    for (std::size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i + 2), sids[at + i]);
    while (q.executeStep()) out[q.getColumn(0).getString()].insert(q.getColumn(1).getString());
  }
  return out;
}

json settlement_states(SQLite::Database& con, std::string_view software, int year, std::optional<std::string> today) {
  // Called for its check alone, so an unknown package fails before anything is read.
  spec(software);
  return states_of(con, software, year, today_or(std::move(today))).answer;
}

// Problems with the selection's contents come back as blocks beside the deals, so a caller can
// show them; only an unknown package or id throws here. write refuses on any block.
json build(SQLite::Database& con, std::string_view software, int year, const std::vector<std::string>& sids,
           std::optional<std::string> today) {
  const Spec& s = spec(software);
  const States st = states_of(con, software, year, today_or(std::move(today)));

  // The selection in list order, each id once.
  std::set<std::string> picked;
  // One id outside the year rejects the whole call. The set removes duplicates, so a settlement
  // ticked twice still makes one deal.
  for (const auto& sid : sids) {
    const bool known = std::any_of(st.rows.begin(), st.rows.end(), [&](const SettlementMeta& m) { return m.sid == sid; });
    if (!known) throw core::UserError(fmt::format("{}（決済番号 {}）", NOT_IN_YEAR, sid));
    picked.insert(sid);
  }

  json blocks = json::array();
  if (auto b = map_unsaved_block(con, software); !b.is_null()) blocks.push_back(b);
  if (picked.empty()) blocks.push_back(block(code::NONE, "書き出す締めが選ばれていません"));

  const KeyMap keys = account_map(con);
  json deals = json::array(), rate_warns = json::array();
  std::vector<std::string> behind;
  for (std::size_t i = 0; i < st.rows.size(); ++i) {
    const SettlementMeta& m = st.rows[i];
    if (!picked.count(m.sid)) continue;
    const std::string label = label_of(m);
    const std::string& state = st.state[i];
    // Unpaid and already done settlements get a block but no deal, so they add nothing to the rows
    // or the total.
    if (state == UNPAID) {
      blocks.push_back(block(code::UNPAID, fmt::format("{} はまだ入金されていないので書き出せません", label)));
      continue;
    }
    if (state == DONE_FILE || state == DONE_MANUAL) {
      // The lookup cannot miss: state_of returns a done state only for an id it found in this same
      // log.
      const auto it = st.log.find(m.sid);
      blocks.push_back(block(code::ALREADY, fmt::format("{} は「{}」です。{}に入れていれば二重になります", label,
                                                        state_label(state, &it->second), s.label)));
      continue;
    }
    // The six items, as the settlement card shows them but without the cost of goods.
    const Txns rows = bundle_rows(con, m.sid, m.source);
    // The null argument leaves out the cost of goods. Unmapped items found here are counted in
    // deal_problems.
    const MonthLedger led = settlement_ledger(rows, nullptr, &keys, m.amount);
    const TaxSplit split = tax_split(rows);
    const SettlementJournal jr = settlement_journal(led, split, m.amount);
    json deal = settlement_deal(m, jr);
    // A deal with problems is still added further down, so the result shows its figures along with
    // the reasons it cannot be written.
    for (auto& b : deal_problems(m, jr, led.unmapped.size(), deal, s.label)) blocks.push_back(b);
    if (!st.mixed[i].empty()) {
      json b = block(code::MIXED_UNIT, mixed_text(label, st.mixed[i]),
                     "入れ方はどちらか一方に決めてください。月ごとで入れた分を会計ソフト側で消してから、"
                     "その月の書き出しの記録を消すと、締め期間ごとで書き出せます");
      b["months"] = st.mixed[i];  // the page offers to forget their records at once
      b["refs"] = month_refs(con, software, st.mixed[i]);
      blocks.push_back(std::move(b));
    }
    if (st.behind[i]) behind.push_back(label);
    // Warnings about undecided tax rates are dropped because deal_problems already raises them as
    // a block. The others are prefixed with the label, since several settlements share the list.
    for (const auto& w : rate_warnings(split))
      if (w.rfind("税率を決められない", 0) != 0) rate_warns.push_back(label + "：" + w);
    deals.push_back(std::move(deal));
  }

  const Cfg cfg = cfg_of(con);
  // The package may add blocks and warnings of its own. From here on pkg["deals"] is the list to
  // use, since the local one has been moved away.
  json pkg = s.build_settlement(std::move(deals), cfg, load_map(con, software));
  for (auto& b : pkg["blocks"]) blocks.push_back(b);
  json warnings = json::array();
  // Only a warning, since the code cannot tell a forgotten export from an entry made by hand.
  if (!behind.empty())
    warnings.push_back(fmt::format(
        "{} は、書き出し済み・入力済みの締め期間より前なのに、まだ書き出していません。{}へ手で入れていれば、"
        "書き出さずに［ここまで入力済みにする］を押してください（二重に入ります）",
        joined(behind, "、"), s.label));
  // Shown only while the package has no settlement log rows at all, when earlier manual entries
  // would be unknown here.
  if (st.answer["first_time"].get<bool>() && !pkg["deals"].empty())
    warnings.push_back(fmt::format(fmt::runtime(FIRST_NOTE), fmt::arg("soft", s.label)));
  for (auto& w : pkg["warnings"]) warnings.push_back(w);
  for (auto& w : rate_warns) warnings.push_back(w);

  long long total = 0;
  for (const auto& d : pkg["deals"]) total += d.value("amount", 0LL);
  // Total and digest are taken before the return moves the deals out of pkg.
  const std::string dg = digest(s, cfg, pkg["deals"]);
  return {{"year", year},
          {"label", st.answer["label"]},
          {"software", s.software},
          {"trial", s.trial},
          {"unit", SETTLE},
          {"deals", std::move(pkg["deals"])},
          {"rows", std::move(pkg["rows"])},
          {"blocks", std::move(blocks)},
          {"warnings", std::move(warnings)},
          {"total", total},
          {"digest", dg}};
}

// Covers the partner setting and, for each deal in order, its reference, due date and package
// fingerprint. write compares it with the value from the confirmation, so a change in any of
// these, or in the selection, forces a new look.
std::string digest(const Spec& s, const Cfg& cfg, const json& deals) {
  json items = json::array();
  for (const auto& d : deals) items.push_back(json::array({d.value("ref", ""), d.value("due", ""), s.fingerprint(d)}));
  return ingest::sha256_hex(json_text(json::array({cfg.partner, items})));
}

std::string file_stem(std::string_view prefix, const json& deals, const std::filesystem::path& dir) {
  std::vector<std::string> dates;
  for (const auto& d : deals)
    if (auto issue = d.value("issue", ""); !issue.empty()) {
      // Slashes cannot appear in a file name: 2024/05/14 becomes 20240514. The earliest and latest
      // days form the span, and a single deal repeats its day on both sides.
      std::erase(issue, '/');
      dates.push_back(issue);
    }
  std::sort(dates.begin(), dates.end());
  const std::string span = dates.empty() ? "日付なし" : dates.front() + "-" + dates.back();
  const std::tm tm = local_tm();
  std::string stem = fmt::format("{}_締め{}_{}本_{:04}{:02}{:02}", prefix, span, deals.size(), tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday);
  // With the error_code overload a failed lookup returns false instead of throwing, and the plain
  // stem is used.
  std::error_code ec;
  if (std::filesystem::exists(dir / (stem + ".csv"), ec))
    stem += fmt::format("_{:02}{:02}{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return stem;
}

json write(SQLite::Database& con, std::string_view software, int year, const std::vector<std::string>& sids,
           std::string_view seen_digest, const std::filesystem::path& dir, std::optional<std::string> today) {
  const Spec& s = spec(software);
  // Opened before build, so the figures that are checked and the log rows that are inserted belong
  // to one transaction.
  store::AtomicBlock unit(con, "settle_write");
  const json built = build(con, software, year, sids, std::move(today));
  if (!built["blocks"].empty()) {
    std::vector<std::string> texts;
    for (const auto& b : built["blocks"]) texts.push_back(b.value("text", ""));
    throw core::UserError(std::string(CANNOT_WRITE) + joined(texts, "／"));
  }
  // Compared only after the blocks, so a blocked selection reports its reasons rather than a
  // changed digest.
  if (built["digest"].get<std::string>() != seen_digest) throw core::UserError(std::string(DIGEST_CHANGED));
  const std::string bytes = s.to_bytes(built["rows"].get<Rows>());
  // The callback receives the placed file's path, stores it with the log rows and commits.
  // Committing earlier could leave settlements logged as exported with no file behind them.
  json w = write_recorded(bytes, file_stem(s.file_prefix, built["deals"], dir), dir, [&](const json& placed) {
    insert_log(con, software, built["deals"], placed["path"].get<std::string>(), std::nullopt, std::nullopt, "file");
    unit.commit();
  });
  json sid_list = json::array();
  for (const auto& d : built["deals"]) sid_list.push_back(d["settlement_id"]);
  w["deals"] = built["deals"].size();
  w["total"] = built["total"];
  w["sids"] = std::move(sid_list);
  return w;
}

// The seen ids are those the user was shown as about to be marked. States are recomputed inside
// the atomic block and compared with them, so nothing is marked that the user did not see.
json mark_manual(SQLite::Database& con, std::string_view software, int year, std::string_view sid,
                 const std::vector<std::string>& seen, std::optional<std::string> today) {
  spec(software);
  return store::atomic(
      con,
      [&] {
        const States st = states_of(con, software, year, today_or(today));
        // The targets: every markable settlement from the top down to the pressed one.
        std::size_t pressed = st.rows.size();
        // The row count serves as "not found", since no valid index equals it.
        for (std::size_t i = 0; i < st.rows.size(); ++i)
          if (st.rows[i].sid == sid) pressed = i;
        if (pressed == st.rows.size()) throw core::UserError(std::string(NOT_IN_YEAR));
        if (!markable(st.state[pressed], st.rows[pressed]))
          throw core::UserError(fmt::format("{} は「{}」なので、入力済みにはできません", label_of(st.rows[pressed]),
                                            st.answer["rows"][pressed]["state_label"].get<std::string>()));
        std::vector<std::size_t> targets;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i <= pressed; ++i)
          if (markable(st.state[i], st.rows[i])) {
            targets.push_back(i);
            ids.push_back(st.rows[i].sid);
          }
        // Both lists are sorted, so the caller's order does not matter, but a missing, extra or
        // repeated id does.
        std::vector<std::string> saw = seen;
        std::sort(saw.begin(), saw.end());
        std::sort(ids.begin(), ids.end());
        if (saw != ids) throw core::UserError(std::string(LIST_CHANGED));

        json rows = json::array(), out_ids = json::array();
        for (const std::size_t i : targets) {
          const SettlementMeta& m = st.rows[i];
          const std::string end = day10(m.end);
          // Without an end the month comes from the deposit, which a markable settlement always
          // has. settlement_deal falls back to the key date instead.
          rows.push_back({{"ref", settlement_ref(m.sid)},
                          {"ym", (end.empty() ? day10(m.deposit) : end).substr(0, 7)},
                          {"unit", SETTLE},
                          {"settlement_id", m.sid},
                          {"issue", fdate(end)},
                          {"amount", yen(m.amount)}});
          out_ids.push_back(m.sid);
        }
        // "manual" is the value state_of maps to DONE_MANUAL, so these rows can be neither
        // exported nor marked again.
        insert_log(con, software, rows, std::nullopt, std::nullopt, std::nullopt, "manual");
        return json{{"marked", rows.size()}, {"sids", std::move(out_ids)}};
      },
      "settle_done");
}

// The reverse of the mixed check in build: it stops a month export from repeating transactions
// already covered by settlement, whether written to a file or marked by hand.
json mixed_blocks_for_month(SQLite::Database& con, std::string_view software, std::string_view ym,
                            std::optional<std::string_view> source) {
  json out = json::array();
  // This source is exempt from the check and gets an empty array before the database is read.
  if (source && *source == "excel") return out;
  if (log_rows(con, software).empty()) return out;
  // Counts settlements, not transactions: 40 matching transactions from two logged settlements
  // give 2. A settlement spanning two months therefore blocks both of them.
  SQLite::Statement q(con,
                      "SELECT COUNT(DISTINCT t.pay_sid) FROM acct_txn t WHERE t.ym = ?1 AND t.txn_type <> ?2 AND "
                      "t.pay_sid IN (SELECT settlement_id FROM acct_export_log WHERE software = ?3 AND unit = ?4 "
                      "AND settlement_id IS NOT NULL)");
  q.bind(1, std::string(ym));
  q.bind(2, std::string(TRANSFER));
  q.bind(3, std::string(software));
  q.bind(4, std::string(SETTLE));
  const long long n = q.executeStep() ? q.getColumn(0).getInt64() : 0;
  if (n > 0)
    out.push_back(block(code::MIXED_UNIT,
                        fmt::format("{} の取引は、「締め期間ごと」で書き出した（または入力済みにした）締め期間 {}件と重なります。"
                                    "同じ取引が二重に入るので書き出しません",
                                    ym, n),
                        "入れ方はどちらか一方に決めてください（設定＞アプリの設定の［会計の単位］）"));
  return out;
}

}  // namespace accounting::settle
