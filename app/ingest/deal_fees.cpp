/*
 * Turns fee lines and promotion windows into one cost row per day, ASIN and kind in
 * promo_cost_daily. A rebuild first compares a stored fingerprint with the current one, then
 * loads, allocates and spreads the fees, and works month by month: it builds the new cells, sorts
 * the old rows into replaceable and untouchable, and writes only the differences. Rows,
 * recalculation mark and new fingerprint share one write block, so they stand or fall together.
 * The request functions decide when a rebuild runs, through a thread-local deferral that collapses
 * many requests into one.
 */
#include "app/ingest/deal_fees.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <utility>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/store/settings.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/deal_alloc.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/recalc.hpp"

namespace ingest::deal_fees {
namespace {

namespace chr = std::chrono;
using json = nlohmann::json;

// The deferral of this thread: absent, or active with a pending flag.
struct Deferral {
  bool pending = false;
};
// An empty optional means requests run at once; a present one means they only set its flag. Each
// thread has its own, so a deferral never holds back work on another thread.
thread_local std::optional<Deferral> t_deferral;

void say(const core::LogFn& log, const std::string& line) {
  if (log) log(line);
}

double round6(double v) { return std::round(v * 1e6) / 1e6; }
// For log text only: under the default rounding mode nearbyint sends halves to the even number, so
// 2.5 shows as 2.
std::string yen(double v) { return core::with_commas(static_cast<long long>(std::nearbyint(v))); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Keeps the SQLite storage type, so NULL, 0 and an empty text give different JSON and therefore
// different fingerprints.
json column(const SQLite::Column& c) {
  if (c.isNull()) return nullptr;
  if (c.isInteger()) return c.getInt64();
  if (c.isFloat()) return c.getDouble();
  return c.getString();
}

// The values of one aggregate query, appended to the canonical list.
void aggregate(SQLite::Database& con, const char* sql, json& out) {
  SQLite::Statement q(con, sql);
  if (!q.executeStep()) return;
  for (int i = 0; i < q.getColumnCount(); ++i) out.push_back(column(q.getColumn(i)));
}

// Reads a full day first and falls back to the month alone: "2026-02-14" and "2026-02" both give
// 2026-02-01.
std::optional<chr::year_month_day> month_start(std::string_view s) {
  if (s.size() >= 10) {
    if (auto d = core::parse_date(s.substr(0, 10))) return d->year() / d->month() / chr::day{1};
  }
  if (s.size() >= 7) {
    if (auto d = core::parse_date(std::string(s.substr(0, 7)) + "-01")) return *d;
  }
  return std::nullopt;
}

using RowKey = ingest::DayKey;  // (day, ASIN or "(セールID不明)", kind)

struct OldRow {
  double amount = 0;
  std::string basis;
};

// Which LEGACY rows today's materials explain (see the header of the rebuild).
class LegacyExplainer {
 public:
  // Collects the two kinds of evidence: posting days per kind, and day ranges per ASIN and kind. A
  // window counts only if its id equals the uid of a loaded fee, so a window matched merely by its
  // end day explains nothing.
  LegacyExplainer(const std::vector<ingest::Fee>& fees, const std::vector<ingest::Window>& windows) {
    std::set<std::string> uids;
    for (const auto& f : fees) {
      uids.insert(f.uid);
      if (!f.posted.empty()) posted_.insert({f.kind, f.posted});
    }
    for (const auto& w : windows) {
      if (!w.plm || !uids.count(*w.plm) || w.start.empty() || w.end.empty()) continue;
      // The range opens one day before the event, so a window of 2026-03-01 to 2026-03-03 also
      // explains a row on 2026-02-28.
      const std::string from = ingest::shift(w.start, -1);
      if (from.empty()) continue;
      for (const auto& [asin, r] : w.prods) spans_[{asin, w.kind}].push_back({from, w.end});
    }
  }

  bool explains(const RowKey& k) const {
    const auto& [day, key, kind] = k;
    if (key == ingest::UNKNOWN_KEY) {
      // The earlier format put these on the UTC day of the posting, one day before the business
      // day for postings after 15:00 UTC.
      return posted_.count({kind, day}) || posted_.count({kind, ingest::shift(day, 1)});
    }
    // The kind is part of the key, so a deal window never explains a coupon row of the same ASIN.
    auto it = spans_.find({key, kind});
    if (it == spans_.end()) return false;
    for (const auto& [from, to] : it->second) {
      // Plain text comparison is date order here because the days are written as YYYY-MM-DD; both
      // ends are included.
      if (from <= day && day <= to) return true;
    }
    return false;
  }

 private:
  std::set<std::pair<std::string, std::string>> posted_;  // (kind, first posting day)
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::string>>> spans_;
};

// The optional clauses appear only for non-zero values, so an ordinary rebuild logs just the
// counts and the total.
std::string log_line(const RebuildResult& r) {
  std::string s = fmt::format(
      "  セール・クーポンの参加手数料 {}件 {}円を割り当て直しました（セールが分かった {}件・終了日から推定 {}件", r.fees,
      yen(r.amount), r.exact, r.date);
  if (r.unknown) s += fmt::format("・未配賦 {}件 {}円", r.unknown, yen(r.unknown_amount));
  s += "）";
  if (r.before_orders != 0)
    s += fmt::format("。注文のデータが始まる前の {}円は日利に置いていません（会計タブには出ます）", yen(r.before_orders));
  if (r.legacy_removed != 0)
    s += fmt::format("。以前の版の行のうち材料で説明できる {}円を作り直しました", yen(r.legacy_removed));
  if (r.legacy_kept != 0) s += fmt::format("（材料の無い古い行 {}円は残しました）", yen(r.legacy_kept));
  if (r.legacy_overridden != 0)
    s += fmt::format("。[注意] 説明できない以前の版の行 {}円を新しい行で置き換えました", yen(r.legacy_overridden));
  if (r.no_date != 0) s += fmt::format("。[注意] 計上日の無い手数料 {}円は日利に置けませんでした", yen(r.no_date));
  return s;
}

}  // namespace

std::string first_order_day(SQLite::Database& con) {
  SQLite::Statement q(con, "SELECT MIN(biz_date) FROM order_line WHERE biz_date > ''");
  // MIN over no rows still returns one row holding NULL, so the null test is what catches a table
  // without order days.
  if (!q.executeStep() || q.getColumn(0).isNull()) return {};
  return q.getColumn(0).getString();
}

// A cell can merge several fees, and its weakest evidence names it: any estimated share makes the
// whole row an estimate. No bits at all gives BASIS.
std::string basis_of(int bits) {
  if (bits & ingest::BIT_DATE) return std::string(BASIS_DATE);
  if (bits & ingest::BIT_UNKNOWN) return std::string(BASIS_UNKNOWN);
  return std::string(BASIS);
}

std::vector<std::string> _months(std::string_view a, std::string_view b) {
  std::vector<std::string> out;
  auto from = month_start(a), to = month_start(b);
  if (!from || !to) return out;
  // Stepping by year_month carries over the year end, so 2025-11 to 2026-02 gives four months. A
  // reversed range never enters the loop.
  for (auto m = from->year() / from->month(); m <= to->year() / to->month(); m += chr::months{1})
    out.push_back(fmt::format("{:04d}-{:02d}", static_cast<int>(m.year()), static_cast<unsigned>(m.month())));
  return out;
}

std::string _month_end(std::string_view ym) {
  auto m = month_start(ym);
  if (!m) return {};
  return core::format_date(m->year() / m->month() / chr::last);
}

// Hashes a JSON list of counts, totals and date bounds in a fixed order. Adding, removing or
// reordering an entry changes the hash and so causes one more rebuild on every database.
std::string material_sig(SQLite::Database& con, std::string_view first) {
  json v = json::array();
  v.push_back(RULE_V);
  v.push_back(first);
  // A missing revision still takes its place as null, which keeps the later entries in position.
  if (auto rev = store::setting(con, "promo_window_rev")) v.push_back(*rev); else v.push_back(nullptr);
  aggregate(con,
            "SELECT COUNT(*), TOTAL(amount), MIN(posted_biz_date), MAX(posted_biz_date) FROM settlement_line "
            "WHERE amount_type IN ('Deal Participation Fee', 'Deal Performance Based Fee', "
            "'Coupon Participation Fee', 'Coupon Performance Based Fee')",
            v);
  // The summed description length lets an edited description show up even when the fee and its day
  // stay the same.
  aggregate(con,
            "SELECT COUNT(*), TOTAL(m_fee), MIN(biz_date), MAX(biz_date), TOTAL(length(description)) FROM acct_txn "
            "WHERE (sku IS NULL OR sku = '') AND m_fee <> 0 AND source IN ('fin', 'csv')",
            v);
  // MAX(updated_at) reveals a window that gains its id while its count, revenue and dates stay
  // equal.
  aggregate(con, "SELECT COUNT(*), TOTAL(revenue), MAX(updated_at), MIN(start_date), MAX(end_date) FROM promo_window", v);
  aggregate(con, "SELECT COUNT(*), TOTAL(revenue) FROM promo_window_product", v);
  // The rebuild's own output is part of the fingerprint, so rows deleted or altered elsewhere are
  // restored by the next rebuild.
  aggregate(con, "SELECT COUNT(*), TOTAL(amount) FROM promo_cost_daily WHERE target_kind = 'asin'", v);
  return sha256_hex(v.dump());
}

RebuildResult rebuild(SQLite::Database& con, const core::LogFn& log, std::optional<chr::year_month_day> today,
                      bool force) {
  RebuildResult r;
  const std::string first = first_order_day(con);
  // A setting not yet stored compares unequal to any text, so the first rebuild always runs.
  if (!force && store::setting(con, SIG_KEY) == material_sig(con, first)) {
    r.skipped = true;
    return r;
  }
  store::atomic(con, [&] {
    const auto fees = ingest::load_fees(con);
    const auto windows = ingest::load_windows(con);
    const auto assigns = ingest::plan(fees, windows);
    for (const auto& f : fees) {
      if (f.amount == 0) continue;
      ++r.fees;
      r.amount += f.amount;
      auto it = assigns.find({f.uid, f.part});
      // A fee without an assignment is counted as unknown, so exact, date and unknown add up to
      // the fee count.
      const std::string method = it == assigns.end() ? "unknown" : it->second.method;
      if (method == "exact") {
        ++r.exact;
      } else if (method == "date") {
        ++r.date;
      } else {
        ++r.unknown;
        r.unknown_amount += f.amount;
        // This amount is also contained in unknown_amount; it is a part of it, not a further sum.
        if (f.posted.empty()) r.no_date += f.amount;
      }
    }
    // Rounding once after the sum keeps small fractions: 0.1 and 0.025 give 0.13.
    r.amount = core::round_half_up(r.amount, 2);

    const auto p = ingest::pieces(fees, assigns);
    const LegacyExplainer legacy(fees, windows);
    // The months to visit are those of the new cells plus the whole span of existing rows. Without
    // the latter, rows whose material has gone would never be found and deleted.
    std::set<std::string> months;
    for (const auto& [key, s] : p.win) {
      if (s.amount == 0 || !s.win) continue;
      const auto days = ingest::days_between(s.win->start, s.win->end);
      if (days.empty()) continue;
      for (auto& m : _months(days.front(), days.back())) months.insert(std::move(m));
    }
    for (const auto& [key, s] : p.unk) {
      for (auto& m : _months(key.first, key.first)) months.insert(std::move(m));
    }
    {
      SQLite::Statement span(con, "SELECT MIN(biz_date), MAX(biz_date) FROM promo_cost_daily WHERE target_kind = 'asin'");
      if (span.executeStep() && !span.getColumn(0).isNull()) {
        for (auto& m : _months(span.getColumn(0).getString(), span.getColumn(1).getString())) months.insert(std::move(m));
      }
    }

    SQLite::Statement old_rows(con,
                               "SELECT biz_date, target_key, kind, amount, basis FROM promo_cost_daily "
                               "WHERE target_kind = 'asin' AND biz_date >= ? AND biz_date <= ?");
    SQLite::Statement upsert(con,
                             "INSERT INTO promo_cost_daily (biz_date, target_kind, target_key, kind, amount, basis) "
                             "VALUES (?, 'asin', ?, ?, ?, ?) ON CONFLICT (biz_date, target_kind, target_key, kind) "
                             "DO UPDATE SET amount = excluded.amount, basis = excluded.basis");
    SQLite::Statement remove(con,
                             "DELETE FROM promo_cost_daily WHERE biz_date = ? AND target_kind = 'asin' "
                             "AND target_key = ? AND kind = ?");
    std::optional<std::string> changed;  // the earliest day whose amounts changed
    auto note_change = [&](const std::string& day) {
      if (!changed || day < *changed) changed = day;
    };
    // Every day's cells once; each month below takes its own days from them.
    const auto all = ingest::spread(p);
    for (const auto& ym : months) {
      const std::string d0 = ym + "-01", d1 = _month_end(ym);
      std::map<RowKey, std::pair<double, int>> fresh;
      // Empty strings sort before every ASIN and kind, so this starts at the month's first cell.
      // It relies on the day being the first part of the key.
      for (auto it = all.lower_bound(RowKey{d0, "", ""}); it != all.end() && std::get<0>(it->first) <= d1; ++it) {
        // Held-back cells stay out of `fresh`, so rows of an earlier rebuild on those days are
        // deleted below. With no order day known, nothing is held back.
        if (!first.empty() && std::get<0>(it->first) < first) {
          r.before_orders += it->second.first;
        } else {
          fresh.insert(fresh.end(), *it);
        }
      }
      // Old rows this rebuild may change or delete. Whatever is not entered here survives the
      // deletion loop.
      std::map<RowKey, OldRow> compared;
      old_rows.bind(1, d0);
      old_rows.bind(2, d1);
      while (old_rows.executeStep()) {
        RowKey k{old_rows.getColumn(0).getString(), old_rows.getColumn(1).getString(), old_rows.getColumn(2).getString()};
        OldRow o{old_rows.getColumn(3).getDouble(),
                 old_rows.getColumn(4).isNull() ? std::string() : old_rows.getColumn(4).getString()};
        if (starts_with(o.basis, OWN_PREFIX)) {
          compared.emplace(std::move(k), std::move(o));
        } else if (o.basis == LEGACY) {
          // Tested before the key clash, so an explained row that also gets a new value counts as
          // removed, not as overridden.
          if (legacy.explains(k)) {
            r.legacy_removed += o.amount;
            compared.emplace(std::move(k), std::move(o));
          } else if (fresh.count(k)) {
            r.legacy_overridden += o.amount;
            compared.emplace(std::move(k), std::move(o));
          } else {
            r.legacy_kept += o.amount;
          }
        }
      }
      // Ends the read before the same table is written and lets the next month bind its days.
      old_rows.reset();

      for (const auto& [k, cell] : fresh) {
        const double amount = round6(cell.first);
        const std::string basis = basis_of(cell.second);
        auto it = compared.find(k);
        // A row of a foreign basis is absent from `compared`, so a new cell on its key counts as
        // moved even at an equal amount.
        const bool moved = it == compared.end() || std::fabs(it->second.amount - amount) > EPS;
        // A change of basis alone is written but marks no day, since the day's figures stay the
        // same.
        if (!moved && it->second.basis == basis) continue;
        const auto& [day, key, kind] = k;
        upsert.bind(1, day);
        upsert.bind(2, key);
        upsert.bind(3, kind);
        upsert.bind(4, amount);
        upsert.bind(5, basis);
        upsert.exec();
        upsert.reset();
        ++r.written;
        if (moved) note_change(day);
      }
      for (const auto& [k, o] : compared) {
        if (fresh.count(k)) continue;
        const auto& [day, key, kind] = k;
        remove.bind(1, day);
        remove.bind(2, key);
        remove.bind(3, kind);
        remove.exec();
        remove.reset();
        ++r.deleted;
        // Deleting a row of zero yen leaves the day's figures alone, so it asks for no
        // recalculation.
        if (std::fabs(o.amount) > EPS) note_change(day);
      }
    }
    if (changed) recalc::mark_if_old(con, *changed, log, MARK_LABEL, today);
    // Must come after the writes, because the fingerprint covers the rows just written; taken
    // earlier, it would not match at the next request. A rollback keeps the old value, so the next
    // request tries again.
    store::set_setting_text(con, SIG_KEY, material_sig(con, first));
  }, "deal_fees");
  // Logged after the write block, so a rebuild that was rolled back never reports success.
  if (r.written || r.deleted) say(log, log_line(r));
  return r;
}

std::optional<std::string> rebuild_safe(SQLite::Database& con, const core::LogFn& log) {
  std::string text;
  try {
    rebuild(con, log);
    return std::nullopt;
  } catch (const std::exception& e) {
    text = fmt::format("セール費用の割り当てに失敗しました（{}: {}）", core::kind_of(e), e.what());
  } catch (...) {
    text = "セール費用の割り当てに失敗しました（RuntimeError: 不明なエラー）";
  }
  try {
    say(log, "  [警告] " + text);
  } catch (...) {
    // A failing logger must not turn the warning into a failure of the intake.
  }
  return text;
}

std::optional<std::string> request(SQLite::Database& con, const core::LogFn& log) {
  if (t_deferral) {
    t_deferral->pending = true;
    return std::nullopt;
  }
  return rebuild_safe(con, log);
}

void defer_begin() { t_deferral = Deferral{}; }

std::optional<std::string> defer_end(SQLite::Database* con, const core::LogFn& log) {
  if (!t_deferral) return std::nullopt;
  const bool pending = t_deferral->pending;
  // The deferral ends before the rebuild starts, so a request made from then on runs at once. A
  // null connection drops the noted request.
  t_deferral.reset();
  if (con && pending) return rebuild_safe(*con, log);
  return std::nullopt;
}

std::optional<std::string> flush(SQLite::Database& con, const core::LogFn& log, bool always) {
  const bool pending = t_deferral && t_deferral->pending;
  if (!always && !pending) return std::nullopt;
  // Cleared before the rebuild and not set again on failure; the unchanged stored fingerprint
  // still lets a later request retry.
  if (t_deferral) t_deferral->pending = false;
  return rebuild_safe(con, log);
}

}  // namespace ingest::deal_fees
