#include "app/profit/metric_totals.hpp"

#include <sqlite3.h>

#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "app/core/config.hpp"

namespace profit::totals {

namespace {

struct Sum {
  std::int64_t rows = 0, valued = 0;
  double total = 0;
};

using Stmt = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// Statements of the month's many rows go through the C interface: a column object per value
// would cost more than the sums.
Stmt prepare(SQLite::Database& con, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(con.getHandle(), sql, -1, &raw, nullptr);
  if (rc != SQLITE_OK) throw SQLite::Exception(con.getHandle(), rc);
  return Stmt(raw, sqlite3_finalize);
}

void bind_text(sqlite3_stmt* st, int i, std::string_view s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

std::string_view text(sqlite3_stmt* st, int i) {
  return {reinterpret_cast<const char*>(sqlite3_column_text(st, i)), static_cast<std::size_t>(sqlite3_column_bytes(st, i))};
}

void step_all(SQLite::Database& con, sqlite3_stmt* st) {
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
  sqlite3_reset(st);
}

void add(Sum& s, sqlite3_stmt* st, int col) {
  ++s.rows;
  if (sqlite3_column_type(st, col) != SQLITE_NULL) {
    ++s.valued;
    s.total += sqlite3_column_double(st, col);
  }
}

}  // namespace

void rewrite_month(SQLite::Database& con, std::string_view ym) {
  const std::string first = std::string(ym) + "-01", last = std::string(ym) + "-31";
  // Metric ids are few: each is kept once and the maps hold views of them.
  std::set<std::string, std::less<>> ids;
  auto id_of = [&](std::string_view id) -> std::string_view { return *ids.emplace(id).first; };
  std::map<std::pair<std::string, std::string_view>, Sum> days;        // (day, metric)
  std::map<std::pair<std::int64_t, std::string_view>, Sum> groups;     // (group, metric)
  std::set<std::pair<std::string, std::int64_t>> live;                 // product-days with rows
  {
    Stmt q = prepare(con, "SELECT biz_date, product_id, metric_id, value FROM daily_metric "
                          "WHERE source = 'computed' AND biz_date BETWEEN ? AND ?");
    bind_text(q.get(), 1, first);
    bind_text(q.get(), 2, last);
    std::string day;
    std::int64_t pid_seen = -1;
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
      const std::string_view d = text(q.get(), 0);
      if (d != day) {
        day.assign(d);
        pid_seen = -1;
      }
      const std::int64_t pid = sqlite3_column_int64(q.get(), 1);
      const std::string_view id = id_of(text(q.get(), 2));
      add(days[{day, id}], q.get(), 3);
      add(groups[{pid, id}], q.get(), 3);
      if (pid != pid_seen) {
        live.emplace(day, pid);
        pid_seen = pid;
      }
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
  }
  // Days of a group whose basis lists SKUs without a cost; a basis of a product-day that lost
  // all its figures is an audit record only, and an unreadable one says nothing.
  std::map<std::int64_t, std::int64_t> gaps;
  {
    Stmt q = prepare(con, "SELECT biz_date, product_id, basis_json FROM metric_basis "
                          "WHERE biz_date BETWEEN ? AND ? AND source = 'computed' "
                          "AND instr(basis_json, 'missing_cost') > 0");
    bind_text(q.get(), 1, first);
    bind_text(q.get(), 2, last);
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
      const std::int64_t pid = sqlite3_column_int64(q.get(), 1);
      if (!live.count({std::string(text(q.get(), 0)), pid})) continue;
      const std::string_view json = text(q.get(), 2);
      const auto basis = nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
      if (!basis.is_object()) continue;
      auto it = basis.find("missing_cost");
      if (it != basis.end() && it->is_array() && !it->empty()) ++gaps[pid];
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
  }

  Stmt del_day = prepare(con, "DELETE FROM metric_day_total WHERE biz_date BETWEEN ? AND ?");
  bind_text(del_day.get(), 1, first);
  bind_text(del_day.get(), 2, last);
  step_all(con, del_day.get());
  Stmt del_month = prepare(con, "DELETE FROM metric_month_total WHERE ym = ?");
  bind_text(del_month.get(), 1, ym);
  step_all(con, del_month.get());

  Stmt put_day = prepare(con, "INSERT INTO metric_day_total (biz_date, metric_id, n, valued, total) VALUES (?, ?, ?, ?, ?)");
  for (const auto& [k, s] : days) {
    bind_text(put_day.get(), 1, k.first);
    bind_text(put_day.get(), 2, k.second);
    sqlite3_bind_int64(put_day.get(), 3, s.rows);
    sqlite3_bind_int64(put_day.get(), 4, s.valued);
    sqlite3_bind_double(put_day.get(), 5, s.total);
    step_all(con, put_day.get());
  }
  Stmt put_month = prepare(con, "INSERT INTO metric_month_total (ym, product_id, metric_id, n, valued, total) "
                                "VALUES (?, ?, ?, ?, ?, ?)");
  auto put = [&](std::int64_t pid, std::string_view id, const Sum& s) {
    bind_text(put_month.get(), 1, ym);
    sqlite3_bind_int64(put_month.get(), 2, pid);
    bind_text(put_month.get(), 3, id);
    sqlite3_bind_int64(put_month.get(), 4, s.rows);
    sqlite3_bind_int64(put_month.get(), 5, s.valued);
    sqlite3_bind_double(put_month.get(), 6, s.total);
    step_all(con, put_month.get());
  };
  for (const auto& [k, s] : groups) put(k.first, k.second, s);
  for (const auto& [pid, n] : gaps) put(pid, GAP_ITEM, Sum{n, n, static_cast<double>(n)});
}

void rewrite_all(SQLite::Database& con) {
  std::set<std::string> months;
  SQLite::Statement kept(con, "SELECT DISTINCT ym FROM metric_month_total");
  while (kept.executeStep()) months.insert(kept.getColumn(0).getString());
  SQLite::Statement days(con, "SELECT DISTINCT substr(biz_date, 1, 7) FROM metric_day_total");
  while (days.executeStep()) months.insert(days.getColumn(0).getString());
  SQLite::Statement rows(con, "SELECT DISTINCT substr(biz_date, 1, 7) FROM daily_metric WHERE source = 'computed'");
  while (rows.executeStep()) months.insert(rows.getColumn(0).getString());
  for (const auto& ym : months) rewrite_month(con, ym);
}

void forget_group(SQLite::Database& con, std::int64_t product_id) {
  SQLite::Statement less(con,
                         "UPDATE metric_day_total SET n = metric_day_total.n - g.gn, valued = metric_day_total.valued - g.gv, "
                         "total = metric_day_total.total - g.gt "
                         "FROM (SELECT biz_date, metric_id, COUNT(*) AS gn, COUNT(value) AS gv, TOTAL(value) AS gt "
                         "FROM daily_metric WHERE product_id = ? AND source = 'computed' GROUP BY biz_date, metric_id) g "
                         "WHERE metric_day_total.biz_date = g.biz_date AND metric_day_total.metric_id = g.metric_id");
  less.bind(1, product_id);
  less.exec();
  con.exec("DELETE FROM metric_day_total WHERE n <= 0");
  SQLite::Statement drop(con, "DELETE FROM metric_month_total WHERE product_id = ?");
  drop.bind(1, product_id);
  drop.exec();
}

std::int64_t computed_rows(SQLite::Database& con) {
  return con.execAndGet("SELECT COALESCE(SUM(n), 0) FROM metric_day_total").getInt64();
}

}  // namespace profit::totals

namespace profit::totals {

std::int64_t other_rows(SQLite::Database& con) {
  // Two ranges of the source index rather than an inequality, which would read every row.
  return con.execAndGet("SELECT (SELECT COUNT(*) FROM daily_metric WHERE source < 'computed') + "
                        "(SELECT COUNT(*) FROM daily_metric WHERE source > 'computed')")
      .getInt64();
}

}  // namespace profit::totals
