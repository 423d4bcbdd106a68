/*
 * Keeps the seller's own stock in `mfn_stock` up to date from the all-listings report, which takes
 * Amazon a while to prepare. A run picks up the report requested earlier or requests a new one,
 * waits for a limited time, then parses it and replaces the whole table. The open request lives in
 * `app_setting` between runs and is recorded before the wait, so a run that ends too early loses
 * nothing. Rows carry the time of the request, and an older report does not replace newer stock.
 * When a report yields no rows, a mark holds its time instead.
 */
#include "app/ingest/mfn_stock.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <exception>
#include <iostream>

#include "app/core/csv.hpp"
#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/ingest/report_texts.hpp"
#include "app/ingest/reports.hpp"
#include "app/store/settings.hpp"
#include "app/core/error_class.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/recalc.hpp"
#include "app/core/cp932.hpp"

namespace ingest::mfn_stock {
namespace {

using namespace std::chrono;

// Unscoped so that the values can index the column array in parse; ROLES stays last because it
// serves as the size of that array.
enum Role { SKU, QTY, CHANNEL, PENDING, STATUS, ASIN, PID, PID_TYPE, ROLES };

// The header names a column may carry. The first is also the one shown to the user when the column
// is missing; an empty name means there is no second one.
struct Alias {
  Role role;
  std::array<std::string_view, 2> names;
};
constexpr Alias ALIASES[] = {
    {SKU, {"出品者SKU", "seller-sku"}},
    {QTY, {"数量", "quantity"}},
    {CHANNEL, {"フルフィルメント・チャンネル", "fulfillment-channel"}},
    {PENDING, {"在庫数", "pending-quantity"}},
    {STATUS, {"ステータス", "status"}},
    {ASIN, {"asin1", ""}},
    {PID, {"商品ID", "product-id"}},
    {PID_TYPE, {"商品IDタイプ", "product-id-type"}},
};
// The report is refused without these three. The other columns are optional and read as empty when
// missing.
constexpr Role NEED[] = {SKU, QTY, CHANNEL};

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  // A cell of nothing but white space has to leave here, since substr at npos would throw.
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// A cell: trimmed, one pair of surrounding double quotes removed, trimmed again.
std::string_view cell_text(std::string_view s) {
  s = trim(s);
  // The size check keeps a lone quote from serving as both the opening and the closing one. The
  // second trim handles white space inside the quotes: `" 5 "` gives 5.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = trim(s.substr(1, s.size() - 2));
  return s;
}

// Header comparison form: quotes, white space and the separators "・", "･", "-", "‐", "_" gone,
// ASCII lower-cased.
std::string header_key(std::string_view s) {
  s = cell_text(s);
  // These take several bytes in UTF-8, so they are matched as whole sequences before the loop
  // below looks at single bytes. "Seller SKU" and "seller-sku" both end up as "sellersku".
  static constexpr std::string_view drop[] = {"・", "･", "‐", "\u3000", "\u00a0"};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool skipped = false;
    for (auto d : drop) {
      if (s.substr(i, d.size()) == d) {
        i += d.size();
        skipped = true;
        break;
      }
    }
    if (skipped) continue;
    char c = s[i++];
    if (c == '-' || c == '_' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') continue;
    // The cast matters for the bytes of Japanese text: a negative char passed to tolower is
    // undefined behaviour.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A quantity cell: commas removed; empty reads 0; otherwise the integer part of the (checked)
// number; absent when unreadable or refused by the number check.
std::optional<std::int64_t> quantity(std::string_view cell) {
  std::string s;
  for (char c : cell) {
    if (c != ',') s += c;
  }
  // An empty cell is a valid 0, so parse does not count its line as unreadable.
  if (trim(s).empty()) return 0;
  auto v = to_number(s);
  if (!v) return std::nullopt;
  try {
    // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(std::trunc(check(*v, s)));
  } catch (const core::UserError&) {
    return std::nullopt;
  }
}

// Exactly ten characters, "B0" and then digits or capital letters. Used when the type column does
// not say what the product ID is.
bool looks_like_asin(std::string_view id) {
  if (id.size() != 10 || id.substr(0, 2) != "B0") return false;
  for (char c : id.substr(2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

std::string cut(std::string_view s, size_t n) { return ingest::report_texts::excerpt(s, n); }

core::Instant now_or(std::optional<core::Instant> now) { return now ? *now : core::now_utc(); }

// Overwrites any earlier request, as there is one slot for it. pending() reads this object back
// and needs both fields.
void record_request(SQLite::Database& con, const std::string& id, core::Instant at) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["at"] = core::iso_utc(at);
  store::set_setting(con, PENDING_KEY, j);
}

void clear_request(SQLite::Database& con) {
  SQLite::Statement st(con, "DELETE FROM app_setting WHERE key = ?");
  st.bind(1, std::string(PENDING_KEY));
  st.exec();
}

// An unreadable time counts as not fresh, which leads to a new request instead of a skipped one.
bool fresh(std::string_view at, core::Instant now) {
  auto a = core::parse_iso(at);
  return a && now - a->utc < hours(FRESH_HOURS);
}

Result error(std::string msg) { return Result{"error", 0, std::move(msg), std::nullopt}; }

// Takes a finished report (DONE, CANCELLED or FATAL) requested at `at`.
Result collect_done(SQLite::Database& con, ingest::ReportClient& rc, const ingest::ReportInfo& info,
                    const std::string& at, const core::LogFn& log) {
  // Each return below clears the request, so a bad report is replaced by a new one and not read
  // again. An exception that leaves this function keeps the request, and the next run can try the
  // same report.
  Parsed parsed;
  // Goes on with no lines at all: accepted as empty on the very first fetch, refused by the check
  // below once any stock has been stored.
  if (info.processing_status == "CANCELLED" && !info.document_id) {
    // An empty report.
  } else if (info.processing_status != "DONE" || !info.document_id) {
    clear_request(con);
    return error(fmt::format("全出品レポートが {} で返りました（今の自社在庫はそのまま）", info.processing_status));
  } else {
    auto doc = rc.document(*info.document_id);
    if (!doc) {
      clear_request(con);
      return error("全出品レポートの本文を取れませんでした（今の自社在庫はそのまま）");
    }
    try {
      parsed = parse(core::decode_report(std::move(*doc)));
    } catch (const core::UserError& e) {
      clear_request(con);
      return error(std::string(e.what()) + "（今の自社在庫はそのまま）");
    }
  }
  // `body` counts all lines under the header, including FBA ones. A report with FBA listings only
  // therefore passes and is stored as zero rows.
  if (parsed.body == 0 && taken_at(con)) {
    clear_request(con);
    return error("全出品レポートが空で返りました（出品が1つも無いのは考えにくいので、今の自社在庫はそのまま）");
  }
  // Stored before the request is cleared, so a failed write leaves the report available for
  // another try.
  auto n = store(con, parsed.rows, at);
  clear_request(con);
  const std::string nt = notes(parsed);
  if (!nt.empty() && log) log("  自社在庫：" + nt);
  // The store refused an older report. That is no failure: the request is used up and the newer
  // rows stay.
  if (!n) return Result{"ok", 0, "見送り（いま入っている自社在庫のほうが新しい）", at};
  // The first 16 characters are the date and time to the minute: 2026-10-01T00:00 of
  // 2026-10-01T00:00:00Z.
  std::string msg = fmt::format("{}SKU（{}Z の数）", core::with_commas(*n), at.substr(0, 16));
  if (!nt.empty()) msg += "／" + nt;
  return Result{*n > 0 ? "ok" : "empty", *n, msg, at};
}

// Waits up to WAIT_SEC; absent when not ready yet (the request stays pending).
std::optional<ingest::ReportInfo> wait_ready(ingest::ReportClient& rc, const std::string& id) {
  try {
    return rc.wait(id, WAIT_SEC);
  } catch (const core::ReportError& e) {
    // Running out of time and a real failure arrive as the same exception type and are told apart
    // by the text alone; anything else is passed on.
    if (ingest::report_texts::is_not_ready(e.what())) return std::nullopt;
    throw;
  }
}

void log_result(const Result& r, const core::LogFn& log) {
  if (!log) return;
  if (r.status == "error") log("  [警告] " + r.message);
  else if (r.status == "waiting") log("  " + r.message);
  else log("  自社在庫 " + r.message);
}

// Tries three ways in order: collect the open request, skip while the stored stock is fresh, or
// create a report. An open request comes first even when the stock is fresh.
Result ingest_inner(SQLite::Database& con, ingest::ReportClient& rc, const core::LogFn& log, core::Instant now) {
  auto pend = pending(con);
  // A request exactly REUSE_HOURS old is still used; waiting() and collect_ready draw the line at
  // the same point.
  if (pend && now - pend->second > hours(REUSE_HOURS)) {
    if (log) log(fmt::format("  自社在庫：{}時間より前に頼んだ全出品レポートは使わず、頼み直します", REUSE_HOURS));
    clear_request(con);
    pend.reset();
  }
  if (pend) {
    auto info = wait_ready(rc, pend->first);
    if (!info) return Result{"waiting", 0, "Amazon が全出品レポートを用意しています（できしだい受け取ります）", std::nullopt};
    // The stock is stamped with the time of the request, not of its arrival, so store() can tell
    // which of two reports is older.
    const std::string at = core::iso_utc(pend->second);
    Result r = collect_done(con, rc, *info, at, log);
    // A report that waited long between runs is already dated when it is stored, so the next one
    // is requested at once and can be prepared before the next run.
    if ((r.status == "ok" || r.status == "empty") && !fresh(at, now)) {
      try {
        std::string id = rc.create(REPORT, std::nullopt, std::nullopt, {}, 1);
        record_request(con, id, now);
      } catch (const std::exception& e) {
        if (log) log(fmt::format("  自社在庫：次の分を頼めませんでした（{}）。次の取り込みで頼みます", core::kind_of(e)));
      }
    }
    return r;
  }
  // Also covers a last report without rows, since taken_at falls back to the mark.
  if (auto cur = taken_at(con); cur && fresh(*cur, now)) {
    return Result{"ok", 0, fmt::format("見送り（{}Z の数がまだ新しい）", cur->substr(0, 16)), cur};
  }
  std::string id = rc.create(REPORT, std::nullopt, std::nullopt, {}, 2);
  // Recorded before the wait: if that times out or throws, the next run finds this id instead of
  // creating yet another report.
  record_request(con, id, now);
  auto info = wait_ready(rc, id);
  if (!info) {
    return Result{"waiting", 0,
                  "Amazon に全出品レポートを頼みました（用意に十数分かかります。できしだい受け取ります）", std::nullopt};
  }
  return collect_done(con, rc, *info, core::iso_utc(now), log);
}

}  // namespace

// Finds the columns by their header names, so their order and language do not matter, then sorts
// each line into either a row or one counter. The lines and cells are views into `text`; what goes
// into a Row is copied.
Parsed parse(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // With `<=` a text ending in a newline gives one last empty line, which is dropped below. An
  // empty text ends up with no lines and fails with all three needed columns missing.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();

  std::array<int, ROLES> col;
  // -1 stands for a column that was not found.
  col.fill(-1);
  if (!lines.empty()) {
    auto head = core::split_on(lines[0], '\t');
    for (const auto& a : ALIASES) {
      // The loop stops at the first match, so if two columns carry the same name the left one is
      // used.
      for (size_t i = 0; i < head.size() && col[a.role] < 0; ++i) {
        std::string h = header_key(head[i]);
        for (auto name : a.names) {
          // Without the check for an empty name, a blank header cell would match the empty second
          // name of the ASIN column.
          if (!name.empty() && h == header_key(name)) {
            col[a.role] = static_cast<int>(i);
            break;
          }
        }
      }
    }
  }
  std::vector<std::string_view> missing;
  for (Role r : NEED) {
    if (col[r] < 0) {
      // Names the column by its Japanese alias whatever the report's language: a header with only
      // seller-sku and quantity reports フルフィルメント・チャンネル.
      for (const auto& a : ALIASES) {
        if (a.role == r) missing.push_back(a.names[0]);
      }
    }
  }
  if (!missing.empty()) {
    std::string joined;
    for (size_t i = 0; i < missing.size(); ++i) joined += (i ? "・" : "") + std::string(missing[i]);
    throw core::UserError(fmt::format("全出品レポートに必要な列がありません（{}）", joined));
  }
  // Lines may end early as long as they reach the last needed column. With those at 0, 1 and 5, a
  // line needs at least 6 cells.
  const int last_need = std::max({col[SKU], col[QTY], col[CHANNEL]});

  Parsed p;
  for (size_t li = 1; li < lines.size(); ++li) {
    if (trim(lines[li]).empty()) continue;
    // Counted before any line is turned away, so `body` equals the rows plus all the counters
    // below.
    ++p.body;
    auto cells = core::split_on(lines[li], '\t');
    if (static_cast<int>(cells.size()) <= last_need) {
      ++p.shortl;
      continue;
    }
    // A column that is missing, or lies past the end of a short line, reads as empty.
    auto get = [&](Role r) -> std::string_view {
      return col[r] >= 0 && col[r] < static_cast<int>(cells.size()) ? cell_text(cells[static_cast<size_t>(col[r])])
                                                                     : std::string_view();
    };
    std::string channel(get(CHANNEL));
    for (auto& c : channel) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (channel.rfind(FBA_PREFIX, 0) == 0) {
      // FBA lines are an ordinary part of this report, so they are counted but not mentioned in
      // notes().
      ++p.fba;
      continue;
    }
    if (channel != MFN) {
      ++p.unknown;
      continue;
    }
    std::string sku(get(SKU));
    if (sku.empty()) {
      ++p.nosku;
      continue;
    }
    // The first usable line of a SKU wins. A line with an unreadable quantity is never added, so a
    // later line of the same SKU can still supply the row and is not a duplicate.
    if (p.rows.count(sku)) {
      ++p.dup;
      continue;
    }
    auto q = quantity(get(QTY));
    if (!q) {
      ++p.badqty;
      continue;
    }
    Row row;
    row.asin = std::string(get(ASIN));
    if (row.asin.empty()) {
      std::string_view pid = get(PID), type = get(PID_TYPE);
      // The product ID can be another kind of code, so it is taken only when its type says ASIN or
      // it has the form of one.
      if (type == "1" || type == "ASIN" || looks_like_asin(pid)) row.asin = std::string(pid);
    }
    // A negative quantity is stored as 0.
    row.quantity = std::max<std::int64_t>(0, *q);
    // No such column gives 0, and so does an empty cell; an unreadable cell stays absent and is
    // stored as NULL.
    row.pending = col[PENDING] < 0 ? std::optional<std::int64_t>(0) : quantity(get(PENDING));
    std::string_view st = get(STATUS);
    if (!st.empty()) row.status = std::string(st);
    p.rows.emplace(std::move(sku), std::move(row));
  }
  return p;
}

// Empty when there is nothing to report, which the caller uses to leave out the log line and the
// suffix. Two duplicates and one line without a SKU give 同じSKUの2行目以降 2行（先の行を使いました）／SKU の無い行 1行.
std::string notes(const Parsed& p) {
  std::vector<std::string> parts;
  if (p.unknown) parts.push_back(fmt::format("知らない出荷の種類の行 {}行（使っていません）", p.unknown));
  if (p.dup) parts.push_back(fmt::format("同じSKUの2行目以降 {}行（先の行を使いました）", p.dup));
  if (p.nosku) parts.push_back(fmt::format("SKU の無い行 {}行", p.nosku));
  if (p.badqty) parts.push_back(fmt::format("数量が読めない行 {}行", p.badqty));
  if (p.shortl) parts.push_back(fmt::format("列の足りない行 {}行", p.shortl));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "／" : "") + parts[i];
  return out;
}

std::optional<int> store(SQLite::Database& con, const std::map<std::string, Row>& rows, const std::string& at) {
  {
    // MAX over an empty table still returns one row, holding NULL, hence the null check before the
    // mark is used. The block closes this statement before the writing starts.
    SQLite::Statement st(con, "SELECT MAX(taken_at_utc) FROM mfn_stock");
    std::optional<std::string> cur;
    if (st.executeStep() && !st.getColumn(0).isNull()) cur = st.getColumn(0).getString();
    else cur = get_mark(con, STATE_KEY);
    if (cur) {
      auto a = core::parse_iso(at), c = core::parse_iso(*cur);
      // Only a strictly older report is turned away; the same time may be stored again. If either
      // time cannot be read, the new rows are stored.
      if (a && c && a->utc < c->utc) return std::nullopt;
    }
  }
  // The delete, the inserts and the mark belong together: after a delete alone there would be
  // neither rows nor a mark, and taken_at would answer that nothing was ever fetched.
  store::atomic(con, [&] {
    con.exec("DELETE FROM mfn_stock");
    SQLite::Statement ins(con,
                          "INSERT INTO mfn_stock (taken_at_utc, seller_sku, asin, quantity, pending, status) "
                          "VALUES (?, ?, ?, ?, ?, ?)");
    for (const auto& [sku, r] : rows) {
      ins.reset();
      // reset keeps the old bindings. Without this, a SKU with no ASIN, pending count or status
      // would inherit those of the SKU before it.
      ins.clearBindings();
      ins.bind(1, at);
      ins.bind(2, sku);
      if (!r.asin.empty()) ins.bind(3, r.asin);
      ins.bind(4, static_cast<int64_t>(r.quantity));
      if (r.pending) ins.bind(5, static_cast<int64_t>(*r.pending));
      if (r.status) ins.bind(6, *r.status);
      ins.exec();
    }
    // With no rows there is nowhere else to keep the report's time. As soon as rows exist the mark
    // goes, so that the time has one source.
    if (rows.empty()) set_mark(con, STATE_KEY, at);
    else delete_mark(con, STATE_KEY);
  }, "mfn_stock");
  return static_cast<int>(rows.size());
}

// Absent means nothing was ever stored, which lets collect_done accept an empty first report.
std::optional<std::string> taken_at(SQLite::Database& con) {
  SQLite::Statement st(con, "SELECT MAX(taken_at_utc) FROM mfn_stock");
  if (st.executeStep() && !st.getColumn(0).isNull()) return st.getColumn(0).getString();
  return get_mark(con, STATE_KEY);
}

std::pair<std::optional<std::string>, std::map<std::string, StoredRow>> latest(SQLite::Database& con) {
  auto t = taken_at(con);
  std::map<std::string, StoredRow> rows;
  // No time means never fetched; a time with an empty map means the last report yielded no rows.
  if (!t) return {std::nullopt, rows};
  SQLite::Statement st(con,
                       "SELECT taken_at_utc, seller_sku, asin, quantity, pending, status FROM mfn_stock "
                       "WHERE taken_at_utc = ?");
  st.bind(1, *t);
  while (st.executeStep()) {
    StoredRow r;
    r.taken_at_utc = st.getColumn(0).getString();
    r.seller_sku = st.getColumn(1).getString();
    // A NULL ASIN becomes an empty string, while pending and status stay absent, so an unreadable
    // pending count is not mistaken for 0.
    r.asin = st.getColumn(2).isNull() ? "" : st.getColumn(2).getString();
    r.quantity = st.getColumn(3).getInt64();
    if (!st.getColumn(4).isNull()) r.pending = st.getColumn(4).getInt64();
    if (!st.getColumn(5).isNull()) r.status = st.getColumn(5).getString();
    rows.emplace(r.seller_sku, std::move(r));
  }
  return {t, rows};
}

// Anything malformed counts as no open request, so a damaged setting leads to a new report and not
// to an error. The age is not checked here; the callers do that.
std::optional<std::pair<std::string, core::Instant>> pending(SQLite::Database& con) {
  auto j = store::setting_json(con, PENDING_KEY, nlohmann::json());
  if (!j.is_object()) return std::nullopt;
  auto id = j.find("id");
  auto at = j.find("at");
  if (id == j.end() || at == j.end() || !at->is_string()) return std::nullopt;
  // An id saved as a JSON number is accepted too: 123 becomes "123".
  std::string ids = id->is_string() ? id->get<std::string>() : (id->is_number() ? id->dump() : "");
  if (ids.empty()) return std::nullopt;
  auto t = core::parse_iso(at->get<std::string>());
  if (!t) return std::nullopt;
  return std::make_pair(ids, t->utc);
}

// Looks at the stored request only, without asking Amazon whether the report is ready.
bool waiting(SQLite::Database& con, std::optional<core::Instant> now) {
  auto p = pending(con);
  return p && now_or(now) - p->second <= hours(REUSE_HOURS);
}

Result ingest(SQLite::Database& con, ingest::ReportClient& rc, const core::LogFn& log_in,
              std::optional<core::Instant> now) {
  const core::LogFn log = log_in ? log_in : stdout_log();
  Result r;
  try {
    r = ingest_inner(con, rc, log, now_or(now));
  } catch (const std::exception& e) {
    // Errors that classify puts in a class of their own go on to the caller; only the unclassified
    // rest becomes an "error" result here.
    if (core::classify(e, "mfn_stock") != "other") throw;
    r = error("自社在庫を取れませんでした：" + cut(e.what(), 160));
  }
  log_result(r, log);
  return r;
}

// Collects a report that is already finished and never creates one. Every failure is logged and
// answered as absent, so the caller's own work goes on.
std::optional<Result> collect_ready(SQLite::Database& con, ingest::ReportClient& rc, const core::LogFn& log_in,
                                    std::optional<core::Instant> now) {
  const core::LogFn log = log_in ? log_in : stdout_log();
  try {
    auto p = pending(con);
    if (!p || now_or(now) - p->second > hours(REUSE_HOURS)) return std::nullopt;
    ingest::ReportInfo info;
    try {
      // The short limit keeps the caller from being held up; a report that is not ready stays open
      // for a later call.
      info = rc.wait(p->first, QUICK_WAIT, QUICK_WAIT);
    } catch (const core::ReportError& e) {
      if (ingest::report_texts::is_not_ready(e.what())) return std::nullopt;
      throw;
    }
    const auto& s = info.processing_status;
    // Any other status leaves the request in place, whereas collect_done would clear it as failed.
    if (s != "DONE" && s != "CANCELLED" && s != "FATAL") return std::nullopt;
    Result r = collect_done(con, rc, info, core::iso_utc(p->second), log);
    log_result(r, log);
    return r;
  } catch (const std::exception& e) {
    log(fmt::format("  自社在庫：できたレポートを受け取れませんでした（{}）。次の全部の取り込みでもう一度", core::kind_of(e)));
    return std::nullopt;
  }
}

int main(const std::vector<std::string>& args) {
  std::optional<std::string> profile;
  for (size_t i = 0; i < args.size(); ++i) {
    // The bounds check skips a trailing --profile without a value; if the option is repeated, the
    // last one counts.
    if (args[i] == "--profile" && i + 1 < args.size()) profile = args[++i];
  }
  CliContext ctx(profile);
  std::cout << "  データ: " << ctx.db_path() << std::endl;
  ingest::ReportClient rc(ctx.sp_endpoint(), ctx.marketplace(), ctx.sp_headers(), stdout_log());
  auto r = ingest(ctx.con(), rc, stdout_log());
  std::cout << "  " << r.status << ": " << r.message << std::endl;
  // Waiting and empty results also exit with 0, since a later run carries on from there. Errors
  // that ingest passes on leave main as exceptions.
  return r.status == "error" ? 1 : 0;
}

}  // namespace ingest::mfn_stock
