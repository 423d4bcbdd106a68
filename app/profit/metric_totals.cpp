#include "app/profit/metric_totals.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "app/core/config.hpp"
#include "app/core/timez.hpp"
#include "app/profit/period.hpp"
#include "app/store/bulk.hpp"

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

// Per group, the sums over some of its product-days (the items beside GAP_ITEM in the header).
// Rows are handed over day by day.
struct DayItems {
  // The figures of one metric on one product-day that the items read.
  enum Figure { SALES, AD, UNITS, ORDERS, GP, PROFIT, SNS, FIGURES };
  struct Day {
    std::array<std::optional<double>, FIGURES> v;
    bool any = false;  // a value of any metric
  };
  // The items, in the order `close_day` fills them.
  enum Item { LEFT_S, LEFT_A, DAYS, GP_S, P_S, P_U, S_O, ITEMS };
  std::unordered_map<std::int64_t, Day> day;  // the groups of the day at hand
  std::map<std::int64_t, std::array<Sum, ITEMS>> groups;

  static void add(Sum& to, const std::optional<double>& v) {
    ++to.rows;
    if (v) {
      ++to.valued;
      to.total += *v;
    }
  }

  void close_day() {
    for (const auto& [pid, d] : day) {
      auto& g = groups[pid];
      const auto& v = d.v;
      if (d.any) add(g[DAYS], 1.0);
      if (!v[PROFIT] && (v[SALES].value_or(0) != 0 || v[AD].value_or(0) != 0)) {
        add(g[LEFT_S], v[SALES]);
        add(g[LEFT_A], v[AD]);
      }
      if (v[GP]) add(g[GP_S], v[SALES]);
      if (v[PROFIT]) {
        add(g[P_S], v[SALES]);
        add(g[P_U], v[UNITS]);
      }
      if (v[SNS]) add(g[S_O], v[ORDERS]);
    }
    day.clear();
  }
};

constexpr std::size_t NKEPT = KEPT.size();

// The slot of a metric in `KEPT`, or NKEPT.
std::size_t kept_slot(std::string_view id) {
  std::size_t k = 0;
  while (k < NKEPT && KEPT[k] != id) ++k;
  return k;
}

// The packed counts of `metric_mtd_total`: six bits per metric, ten metrics to a word.
constexpr int COUNT_BITS = 6;
constexpr std::size_t PER_WORD = 10;
std::int64_t count_unit(std::size_t k) { return std::int64_t{1} << (COUNT_BITS * (k % PER_WORD)); }
std::int64_t count_at(std::int64_t word, std::size_t k) {
  return (word >> (COUNT_BITS * (k % PER_WORD))) & ((std::int64_t{1} << COUNT_BITS) - 1);
}

// One group-day's rows of the kept metrics (or, in `metric_mtd_total`, its month to date).
struct Cell {
  std::array<std::int64_t, 2> rows{}, valued{};  // packed counts
  std::int64_t gaps = 0;
  std::array<double, NKEPT> total{};
  void add(const Cell& o) {
    for (int w = 0; w < 2; ++w) {
      rows[w] += o.rows[w];
      valued[w] += o.valued[w];
    }
    gaps += o.gaps;
    for (std::size_t k = 0; k < NKEPT; ++k) total[k] += o.total[k];
  }
};

// Per group, its cells by day of the month (0 = the first).
using Cells = std::unordered_map<std::int64_t, std::map<int, Cell>>;

int day_index(std::string_view day) { return (day[8] - '0') * 10 + (day[9] - '0') - 1; }

// The computed rows and missing-cost days of a range of days, summed per day and metric and per
// group and metric (metrics numbered in order of appearance) and, when asked, per group-day for
// the kept metrics.
struct Scan {
  std::vector<std::string> names;
  std::vector<std::size_t> kept;  // per metric number, its slot in KEPT
  std::map<std::string, std::vector<Sum>> days;
  std::unordered_map<std::int64_t, std::vector<Sum>> groups;
  std::map<std::int64_t, std::int64_t> gaps;
  DayItems items;
  Cells cells;

  std::size_t index(std::string_view id) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == id) return i;
    names.emplace_back(id);
    kept.push_back(kept_slot(id));
    return names.size() - 1;
  }
};

Sum& at(std::vector<Sum>& v, std::size_t i) {
  if (v.size() <= i) v.resize(i + 1);
  return v[i];
}

// Builds a scan from rows handed over day by day (a day's rows together), then the product-days
// whose basis lists SKUs without a cost.
class Scanner {
 public:
  explicit Scanner(bool with_cells) : with_cells_(with_cells) {
    int f = 0;
    for (std::string_view id : {"gross_sales", "ad_cost", "units_sold", "orders", "gross_profit", "profit", "sns_orders"}) {
      const std::size_t m = s_.index(id);
      if (figure_.size() <= m) figure_.resize(m + 1, -1);
      figure_[m] = f++;
    }
  }

  void row(std::string_view d, std::int64_t pid, std::string_view metric, const std::optional<double>& value) {
    // The rows come day by day and mostly group by group: the last day's and group's sums are
    // kept at hand.
    if (!day_ || d != day_text_) {
      s_.items.close_day();
      day_text_.assign(d);
      day_ = &s_.days[day_text_];
      pid_at_ = -1;
    }
    if (pid != pid_at_) {
      group_ = &s_.groups[pid];
      live_.emplace(day_text_, pid);
      item_day_ = &s_.items.day[pid];
      if (with_cells_) cell_ = &s_.cells[pid][day_index(day_text_)];
      pid_at_ = pid;
    }
    const std::size_t m = s_.index(metric);
    const std::size_t k = s_.kept[m];
    if (cell_ && k < NKEPT) {
      cell_->rows[k / PER_WORD] += count_unit(k);
      if (value) {
        cell_->valued[k / PER_WORD] += count_unit(k);
        cell_->total[k] += *value;
      }
    }
    Sum& x = at(*day_, m);
    Sum& y = at(*group_, m);
    ++x.rows;
    ++y.rows;
    if (value) {
      const double v = *value;
      ++x.valued;
      ++y.valued;
      x.total += v;
      y.total += v;
      item_day_->any = true;
      if (m < figure_.size() && figure_[m] >= 0) item_day_->v[static_cast<std::size_t>(figure_[m])] = v;
    }
  }

  // A product-day whose basis lists SKUs without a cost (after every row); one that lost all its
  // figures keeps its basis as an audit record only.
  void gap(std::string_view d, std::int64_t pid) {
    if (!live_.count({std::string(d), pid})) return;
    ++s_.gaps[pid];
    if (with_cells_) ++s_.cells[pid][day_index(d)].gaps;
  }

  void rows_done() { s_.items.close_day(); }
  Scan take() { return std::move(s_); }

 private:
  Scan s_;
  bool with_cells_;
  std::set<std::pair<std::string, std::int64_t>> live_;  // product-days with rows
  std::vector<int> figure_;  // the metrics the day items read, by their number in the scan
  std::vector<Sum>* day_ = nullptr;
  std::vector<Sum>* group_ = nullptr;
  Cell* cell_ = nullptr;
  std::string day_text_;
  std::int64_t pid_at_ = -1;
  DayItems::Day* item_day_ = nullptr;
};

Scan scan(SQLite::Database& con, const std::string& a, const std::string& b, bool with_cells = false) {
  Scanner sc(with_cells);
  {
    Stmt q = prepare(con, "SELECT biz_date, product_id, metric_id, value FROM daily_metric "
                          "WHERE source = 'computed' AND biz_date BETWEEN ? AND ?");
    bind_text(q.get(), 1, a);
    bind_text(q.get(), 2, b);
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
      std::optional<double> v;
      if (sqlite3_column_type(q.get(), 3) != SQLITE_NULL) v = sqlite3_column_double(q.get(), 3);
      sc.row(text(q.get(), 0), sqlite3_column_int64(q.get(), 1), text(q.get(), 2), v);
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
    sc.rows_done();
  }
  Stmt q = prepare(con, "SELECT biz_date, product_id, basis_json FROM metric_basis "
                        "WHERE biz_date BETWEEN ? AND ? AND source = 'computed' "
                        "AND instr(basis_json, 'missing_cost') > 0");
  bind_text(q.get(), 1, a);
  bind_text(q.get(), 2, b);
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW)
    if (lists_missing_cost(text(q.get(), 2))) sc.gap(text(q.get(), 0), sqlite3_column_int64(q.get(), 1));
  if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
  return sc.take();
}

// Replaces the day totals of [a, b] by those of the scan.
void put_days(SQLite::Database& con, const std::string& a, const std::string& b, const Scan& s) {
  // The kept number of computed rows moves by what the days' totals move.
  std::int64_t moved = 0;
  {
    Stmt was = prepare(con, "SELECT COALESCE(SUM(n), 0) FROM metric_day_total WHERE biz_date BETWEEN ? AND ?");
    bind_text(was.get(), 1, a);
    bind_text(was.get(), 2, b);
    if (sqlite3_step(was.get()) != SQLITE_ROW) throw SQLite::Exception(con.getHandle(), sqlite3_errcode(con.getHandle()));
    moved -= sqlite3_column_int64(was.get(), 0);
  }
  for (const auto& [day, sums] : s.days)
    for (const Sum& x : sums) moved += x.rows;
  if (moved != 0) {
    Stmt keep = prepare(con, "UPDATE kept_row_count SET n = n + ? WHERE table_name = 'daily_metric'");
    sqlite3_bind_int64(keep.get(), 1, moved);
    step_all(con, keep.get());
  }
  Stmt del = prepare(con, "DELETE FROM metric_day_total WHERE biz_date BETWEEN ? AND ?");
  bind_text(del.get(), 1, a);
  bind_text(del.get(), 2, b);
  step_all(con, del.get());
  Stmt put = prepare(con, "INSERT INTO metric_day_total (biz_date, metric_id, n, valued, total) VALUES (?, ?, ?, ?, ?)");
  for (const auto& [day, sums] : s.days) {
    for (std::size_t m = 0; m < sums.size(); ++m) {
      if (sums[m].rows == 0) continue;
      bind_text(put.get(), 1, day);
      bind_text(put.get(), 2, s.names[m]);
      sqlite3_bind_int64(put.get(), 3, sums[m].rows);
      sqlite3_bind_int64(put.get(), 4, sums[m].valued);
      sqlite3_bind_double(put.get(), 5, sums[m].total);
      step_all(con, put.get());
    }
  }
}

// Per group and item, what the month totals move by.
using Moves = std::map<std::pair<std::int64_t, std::string>, Sum>;

void add_moves(Moves& to, const Scan& s, int sign) {
  auto add = [&](std::int64_t pid, const std::string& id, const Sum& x) {
    Sum& m = to[{pid, id}];
    m.rows += sign * x.rows;
    m.valued += sign * x.valued;
    m.total += sign * x.total;
  };
  for (const auto& [pid, sums] : s.groups)
    for (std::size_t m = 0; m < sums.size(); ++m)
      if (sums[m].rows != 0) add(pid, s.names[m], sums[m]);
  static const std::string gap(GAP_ITEM);
  for (const auto& [pid, n] : s.gaps) add(pid, gap, Sum{n, n, static_cast<double>(n)});
  static const std::array<std::string, DayItems::ITEMS> items{std::string(LEFT_SALES), std::string(LEFT_AD),
                                                              std::string(DAYS_ITEM),  std::string(GP_SALES),
                                                              std::string(P_SALES),    std::string(P_UNITS),
                                                              std::string(S_ORDERS)};
  for (const auto& [pid, sums] : s.items.groups)
    for (std::size_t i = 0; i < items.size(); ++i)
      if (sums[i].rows != 0) add(pid, items[i], sums[i]);
}

// The upsert of a month total: its sums put in place of the stored ones, or with `add` added to them.
std::string month_upsert(bool add) {
  std::string set;
  for (const std::string c : {"n", "valued", "total"})
    set += (set.empty() ? "" : ", ") + c + " = " + (add ? c + " + " : "") + "excluded." + c;
  return "INSERT INTO metric_month_total (ym, product_id, metric_id, n, valued, total) VALUES (?, ?, ?, ?, ?, ?) "
         "ON CONFLICT (ym, product_id, metric_id) DO UPDATE SET " + set;
}

// Adds the moves to the month totals of `ym` (with `replace`, puts them in their place); a total
// that does not move is not written.
void apply_moves(SQLite::Database& con, std::string_view ym, const Moves& moves, bool replace = false) {
  static const std::string replacing = month_upsert(false), adding = month_upsert(true);
  Stmt put = prepare(con, (replace ? replacing : adding).c_str());
  for (const auto& [key, x] : moves) {
    if (x.rows == 0 && x.valued == 0 && x.total == 0) continue;
    bind_text(put.get(), 1, ym);
    sqlite3_bind_int64(put.get(), 2, key.first);
    bind_text(put.get(), 3, key.second);
    sqlite3_bind_int64(put.get(), 4, x.rows);
    sqlite3_bind_int64(put.get(), 5, x.valued);
    sqlite3_bind_double(put.get(), 6, x.total);
    step_all(con, put.get());
  }
}

std::string month_end(std::string_view ym) {
  const auto first = core::parse_date(std::string(ym) + "-01");
  const std::chrono::year_month_day last{first->year() / first->month() / std::chrono::last};
  return core::format_date(last);
}

void drop_empty(SQLite::Database& con, std::string_view ym) {
  Stmt del = prepare(con, "DELETE FROM metric_month_total WHERE ym = ? AND n <= 0");
  bind_text(del.get(), 1, ym);
  step_all(con, del.get());
}

const std::string& mtd_columns() {
  static const std::string cols = [] {
    std::string c = "n_lo, n_hi, valued_lo, valued_hi, gap_days";
    for (auto id : KEPT) c += ", " + std::string(id);
    return c;
  }();
  return cols;
}

// The row triggers of `metric_mtd_total`, and the rows from which a rewrite leaves them out.
constexpr std::array<std::string_view, 3> MTD_TRIGGERS{"data_change_metric_mtd_total_insert",
                                                       "data_change_metric_mtd_total_update",
                                                       "data_change_metric_mtd_total_delete"};
constexpr std::size_t MANY_MTD_ROWS = 1000;

bool same_cell(const Cell& x, const Cell& y) {
  return x.rows == y.rows && x.valued == y.valued && x.gaps == y.gaps && x.total == y.total;
}

// Reads a month-to-date row's packed counts, missing-cost days and sums from column `at` on.
Cell cell_at(sqlite3_stmt* q, int at) {
  Cell c;
  for (int w = 0; w < 2; ++w) {
    c.rows[w] = sqlite3_column_int64(q, at + w);
    c.valued[w] = sqlite3_column_int64(q, at + 2 + w);
  }
  c.gaps = sqlite3_column_int64(q, at + 4);
  for (std::size_t k = 0; k < NKEPT; ++k) c.total[k] = sqlite3_column_double(q, at + 5 + static_cast<int>(k));
  return c;
}

// Binds a month-to-date row's counts and sums from parameter `at` on.
void bind_cell(sqlite3_stmt* st, int at, const Cell& c) {
  for (int w = 0; w < 2; ++w) {
    sqlite3_bind_int64(st, at + w, c.rows[w]);
    sqlite3_bind_int64(st, at + 2 + w, c.valued[w]);
  }
  sqlite3_bind_int64(st, at + 4, c.gaps);
  for (std::size_t k = 0; k < NKEPT; ++k) sqlite3_bind_double(st, at + 5 + static_cast<int>(k), c.total[k]);
}

// The month-to-date rows of one day, per group.
std::unordered_map<std::int64_t, Cell> mtd_rows(SQLite::Database& con, std::string_view day) {
  static const std::string sql = "SELECT product_id, " + mtd_columns() + " FROM metric_mtd_total WHERE biz_date = ?";
  Stmt q = prepare(con, sql.c_str());
  bind_text(q.get(), 1, day);
  std::unordered_map<std::int64_t, Cell> out;
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) out[sqlite3_column_int64(q.get(), 0)] = cell_at(q.get(), 1);
  if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
  return out;
}

// Rewrites the month-to-date rows of the days a..(the month's last day) from the cells of those
// days, continuing from the rows of the day before a when a is not the first of the month. A
// group gets a row for every day from its first day with rows in the month on. Only what differs
// from the stored rows is written (a recompute mostly leaves most of them as they were, and
// a changed one is updated in place rather than deleted and inserted again with its index entry).
void put_mtd(SQLite::Database& con, const std::string& a, const std::string& last, const Cells& cells) {
  // Per group in key order: its running sums, whether it has a row yet, its cells.
  struct Run {
    Cell sum;
    bool started = false;
    const std::map<int, Cell>* days = nullptr;
  };
  std::map<std::int64_t, Run> runs;
  if (day_index(a) > 0)
    for (auto& [pid, c] : mtd_rows(con, period::add_days(a, -1))) runs[pid] = Run{c, true, nullptr};
  for (const auto& [pid, days] : cells) runs[pid].days = &days;
  // The stored rows of the days, by (day of the month, group).
  const std::vector<std::string> days = core::days_between(a, last);
  std::map<std::pair<int, std::int64_t>, Cell> held;
  std::vector<std::pair<std::string, std::int64_t>> pending_drops;
  {
    static const std::string sql =
        "SELECT biz_date, product_id, " + mtd_columns() + " FROM metric_mtd_total WHERE biz_date BETWEEN ? AND ?";
    Stmt q = prepare(con, sql.c_str());
    bind_text(q.get(), 1, a);
    bind_text(q.get(), 2, last);
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
      const std::string_view d = text(q.get(), 0);
      const std::int64_t pid = sqlite3_column_int64(q.get(), 1);
      const auto it = std::lower_bound(days.begin(), days.end(), d);
      if (it == days.end() || *it != d) {
        // A stored day text that is none of the days goes, as every row of the range did.
        pending_drops.emplace_back(std::string(d), pid);
        continue;
      }
      held.emplace(std::make_pair(day_index(d), pid), cell_at(q.get(), 2));
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
  }
  static const std::string insert_sql = [] {
    std::string marks = "?, ?";
    for (std::size_t i = 0; i < 5 + NKEPT; ++i) marks += ", ?";
    return "INSERT INTO metric_mtd_total (biz_date, product_id, " + mtd_columns() + ") VALUES (" + marks + ")";
  }();
  static const std::string update_sql = [] {
    std::string set = "n_lo = ?3, n_hi = ?4, valued_lo = ?5, valued_hi = ?6, gap_days = ?7";
    for (std::size_t k = 0; k < NKEPT; ++k) set += ", " + std::string(KEPT[k]) + " = ?" + std::to_string(8 + k);
    return "UPDATE metric_mtd_total SET " + set + " WHERE biz_date = ?1 AND product_id = ?2";
  }();
  // What differs from the stored rows, gathered first: how many rows it touches decides how the
  // rows are written.
  struct Put {
    std::string day;
    std::int64_t pid;
    Cell sum;
    bool held;  // a stored row, updated in place
  };
  std::vector<Put> puts;
  for (std::string d = a; d <= last; d = period::add_days(d, 1)) {
    const int i = day_index(d);
    for (auto& [pid, r] : runs) {
      if (r.days) {
        auto c = r.days->find(i);
        if (c != r.days->end()) {
          r.sum.add(c->second);
          r.started = true;
        }
      }
      if (!r.started) continue;
      bool was = false;
      if (auto h = held.find({i, pid}); h != held.end()) {
        const bool same = same_cell(h->second, r.sum);
        held.erase(h);
        if (same) continue;
        was = true;
      }
      puts.push_back({d, pid, r.sum, was});
    }
  }
  // Stored rows of groups or days the sums no longer reach.
  for (const auto& [key, c] : held) pending_drops.emplace_back(days[static_cast<std::size_t>(key.first - day_index(a))], key.second);
  const std::size_t touched = puts.size() + pending_drops.size();
  if (touched == 0) return;
  // The table's triggers stamp it and the row's month anew for every row. For many rows inside
  // a write block (whose rollback would bring them back) they are left out and the stamps drawn
  // once: each row's trigger made its statement keep a statement journal (in a file when the
  // block's temporary data is), which had cost a whole recompute's totals more than their rows.
  std::optional<store::SuspendedTriggers> quiet;
  if (touched >= MANY_MTD_ROWS && !sqlite3_get_autocommit(con.getHandle()))
    quiet.emplace(con, "metric_mtd_total", MTD_TRIGGERS);
  Stmt put = prepare(con, insert_sql.c_str());
  Stmt change = prepare(con, update_sql.c_str());
  for (const Put& p : puts) {
    sqlite3_stmt* st = p.held ? change.get() : put.get();
    bind_text(st, 1, p.day);
    sqlite3_bind_int64(st, 2, p.pid);
    bind_cell(st, 3, p.sum);
    step_all(con, st);
  }
  Stmt drop = prepare(con, "DELETE FROM metric_mtd_total WHERE biz_date = ? AND product_id = ?");
  for (const auto& [d, pid] : pending_drops) {
    bind_text(drop.get(), 1, d);
    sqlite3_bind_int64(drop.get(), 2, pid);
    step_all(con, drop.get());
  }
  if (quiet && quiet->dropped(MTD_TRIGGERS[0])) {
    // Every day of [a, last] lies in one month, and so does every stored day text between them.
    Stmt stamp = prepare(con, "INSERT INTO data_change (table_name, stamp) VALUES ('metric_mtd_total', random()), "
                              "('metric_mtd_total:' || substr(?, 1, 7), random()) "
                              "ON CONFLICT (table_name) DO UPDATE SET stamp = excluded.stamp");
    bind_text(stamp.get(), 1, a);
    step_all(con, stamp.get());
  }
  if (quiet) quiet->restore();
}

}  // namespace

std::vector<std::pair<std::string, int>> range_days(std::string_view a, std::string_view b) {
  // Each month of the range is its month to date at its last day less that of the day before its
  // first (none when that is the first of the month).
  std::vector<std::pair<std::string, int>> out;
  if (a > b) return out;
  for (const auto& [first, last] : period::month_chunks(a, b)) {
    out.emplace_back(last, 1);
    if (day_index(first) > 0) out.emplace_back(period::add_days(first, -1), -1);
  }
  return out;
}

namespace {

// Room for as many rows a day as the last day read had: a day holds a row per group, some
// hundreds of bytes each, and growing the list row by row copied it several times over.
std::atomic<std::size_t> rows_a_day{0};

// Adds the rows of one day (ascending group id) to `sums` (the same) with `sign`. Nearly every
// group has a row on every day read: the rows are added in place where every group of the day
// has its sums already, merged in otherwise. Each group's sums take the days in the same order
// either way, so their totals are the same to the last bit.
void add_day(GroupSums& sums, const DayRows& rows, int sign) {
  auto add = [sign](RangeSums& r, const DayRow& d) {
    for (std::size_t k = 0; k < NKEPT; ++k) {
      r.rows[k] += sign * count_at(d.rows[k / PER_WORD], k);
      r.valued[k] += sign * count_at(d.valued[k / PER_WORD], k);
      r.total[k] += sign * d.total[k];
    }
    r.gap_days += sign * d.gap_days;
  };
  std::size_t i = 0;
  bool in_place = true;
  for (const DayRow& d : rows) {
    while (i < sums.size() && sums[i].first < d.product_id) ++i;
    if (i == sums.size() || sums[i].first != d.product_id) {
      in_place = false;
      break;
    }
    ++i;
  }
  if (in_place) {
    i = 0;
    for (const DayRow& d : rows) {
      while (sums[i].first < d.product_id) ++i;
      add(sums[i++].second, d);
    }
    return;
  }
  GroupSums merged;
  merged.reserve(sums.size() + rows.size());
  i = 0;
  for (const DayRow& d : rows) {
    while (i < sums.size() && sums[i].first < d.product_id) merged.push_back(std::move(sums[i++]));
    if (i < sums.size() && sums[i].first == d.product_id) {
      merged.push_back(std::move(sums[i++]));
    } else {
      merged.emplace_back(d.product_id, RangeSums{});
    }
    add(merged.back().second, d);
  }
  while (i < sums.size()) merged.push_back(std::move(sums[i++]));
  sums = std::move(merged);
}

}  // namespace

std::shared_ptr<const DayRows> day_rows(SQLite::Database& con, std::string_view day) {
  return day_rows(con, std::vector<std::string>{std::string(day)}).front();
}

std::vector<std::shared_ptr<const DayRows>> day_rows(SQLite::Database& con, const std::vector<std::string>& days,
                                                     std::int64_t from_id, std::int64_t to_id) {
  // A day asked twice shares its rows.
  std::vector<std::shared_ptr<DayRows>> made;
  made.reserve(days.size());
  std::unordered_map<std::string_view, DayRows*> by_day;
  for (const std::string& d : days) {
    auto [it, fresh] = by_day.try_emplace(d, nullptr);
    if (!fresh) {
      made.push_back(made[static_cast<std::size_t>(std::find(days.begin(), days.end(), d) - days.begin())]);
      continue;
    }
    made.push_back(std::make_shared<DayRows>());
    made.back()->reserve(rows_a_day.load(std::memory_order_relaxed));
    it->second = made.back().get();
  }
  if (!days.empty()) {
    // The days' rows in one pass of the key, day after day.
    std::string sql = "SELECT biz_date, product_id, " + mtd_columns() + " FROM metric_mtd_total WHERE biz_date IN (?";
    for (std::size_t i = 1; i < days.size(); ++i) sql += ", ?";
    sql += ") AND product_id BETWEEN ? AND ? ORDER BY biz_date, product_id";
    Stmt q = prepare(con, sql.c_str());
    sqlite3_stmt* st = q.get();
    for (std::size_t i = 0; i < days.size(); ++i) bind_text(st, static_cast<int>(i) + 1, days[i]);
    sqlite3_bind_int64(st, static_cast<int>(days.size()) + 1, from_id);
    sqlite3_bind_int64(st, static_cast<int>(days.size()) + 2, to_id);
    std::string_view at_day;
    DayRows* to = nullptr;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const std::string_view d = text(st, 0);
      if (!to || d != at_day) {
        const auto it = by_day.find(d);
        at_day = it->first;
        to = it->second;
      }
      const Cell c = cell_at(st, 2);
      to->push_back(DayRow{sqlite3_column_int64(st, 1), c.rows, c.valued, c.gaps, c.total});
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
  }
  std::vector<std::shared_ptr<const DayRows>> out(made.begin(), made.end());
  if (!made.empty() && from_id == INT64_MIN && to_id == INT64_MAX)
    rows_a_day.store(made.back()->size(), std::memory_order_relaxed);
  return out;
}

GroupSums range_sums(std::string_view a, std::string_view b,
                     const std::function<std::shared_ptr<const DayRows>(const std::string&)>& rows_of) {
  GroupSums out;
  for (const auto& [day, sign] : range_days(a, b)) {
    const auto rows = rows_of(day);
    if (std::is_sorted(rows->begin(), rows->end(),
                       [](const DayRow& x, const DayRow& y) { return x.product_id < y.product_id; })) {
      add_day(out, *rows, sign);
    } else {
      DayRows sorted = *rows;
      std::sort(sorted.begin(), sorted.end(), [](const DayRow& x, const DayRow& y) { return x.product_id < y.product_id; });
      add_day(out, sorted, sign);
    }
  }
  std::erase_if(out, [](const auto& e) {
    const RangeSums& r = e.second;
    return r.gap_days <= 0 && std::all_of(r.rows.begin(), r.rows.end(), [](std::int64_t n) { return n <= 0; });
  });
  return out;
}

GroupSums range_sums(SQLite::Database& con, std::string_view a, std::string_view b) {
  return range_sums(a, b, [&](const std::string& day) { return day_rows(con, day); });
}

std::vector<std::string> valued_days(SQLite::Database& con, std::int64_t product_id, std::string_view a, std::string_view b) {
  std::vector<std::string> out;
  if (a > b) return out;
  // From the first of a's month: a day's counts are told from those of the day before.
  Stmt q = prepare(con, "SELECT biz_date, valued_lo, valued_hi FROM metric_mtd_total "
                        "WHERE product_id = ? AND biz_date BETWEEN ? AND ? ORDER BY biz_date");
  sqlite3_stmt* st = q.get();
  sqlite3_bind_int64(st, 1, product_id);
  bind_text(st, 2, core::month_of(a) + "-01");
  bind_text(st, 3, b);
  std::string month;
  std::array<std::int64_t, 2> before{};
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const std::string_view day = text(st, 0);
    if (day.substr(0, 7) != month) {
      month = std::string(day.substr(0, 7));
      before = {};
    }
    const std::array<std::int64_t, 2> now{sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2)};
    if (now != before && day >= a) out.emplace_back(day);
    before = now;
  }
  if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
  return out;
}

std::map<std::int64_t, double> metric_range(SQLite::Database& con, std::string_view a, std::string_view b,
                                            std::string_view metric) {
  const std::size_t k = kept_slot(metric);
  if (k == NKEPT) throw std::invalid_argument("not a summable metric: " + std::string(metric));
  // The metric's count word and sum only: a day holds a row per group of some twenty sums.
  const std::string sql = std::string("SELECT product_id, ") + (k / PER_WORD == 0 ? "n_lo" : "n_hi") + ", " +
                          std::string(KEPT[k]) + " FROM metric_mtd_total WHERE biz_date = ?";
  Stmt q = prepare(con, sql.c_str());
  sqlite3_stmt* st = q.get();
  std::map<std::int64_t, std::pair<std::int64_t, double>> sums;  // rows, total
  for (const auto& [day, sign] : range_days(a, b)) {
    sqlite3_reset(st);
    bind_text(st, 1, day);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      auto& [rows, total] = sums[sqlite3_column_int64(st, 0)];
      rows += sign * count_at(sqlite3_column_int64(st, 1), k);
      total += sign * sqlite3_column_double(st, 2);
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
  }
  std::map<std::int64_t, double> out;
  for (const auto& [pid, s] : sums)
    if (s.first > 0) out.emplace_hint(out.end(), pid, s.second);
  return out;
}

namespace {

void put_month(SQLite::Database& con, std::string_view ym, const Scan& s) {
  const std::string first = std::string(ym) + "-01", last = month_end(ym);
  put_days(con, first, last, s);
  put_mtd(con, first, last, s.cells);
  Moves all;
  add_moves(all, s, 1);
  // Only the totals that differ from the stored ones are written, those no longer made deleted.
  std::vector<std::pair<std::int64_t, std::string>> gone;
  {
    Stmt q = prepare(con, "SELECT product_id, metric_id, n, valued, total FROM metric_month_total WHERE ym = ?");
    bind_text(q.get(), 1, ym);
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
      std::pair<std::int64_t, std::string> key(sqlite3_column_int64(q.get(), 0), std::string(text(q.get(), 1)));
      auto it = all.find(key);
      if (it == all.end() || (it->second.rows == 0 && it->second.valued == 0 && it->second.total == 0)) {
        gone.push_back(std::move(key));
      } else if (it->second.rows == sqlite3_column_int64(q.get(), 2) &&
                 it->second.valued == sqlite3_column_int64(q.get(), 3) &&
                 it->second.total == sqlite3_column_double(q.get(), 4)) {
        all.erase(it);
      }
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(con.getHandle(), rc);
  }
  Stmt del = prepare(con, "DELETE FROM metric_month_total WHERE ym = ? AND product_id = ? AND metric_id = ?");
  for (const auto& [pid, id] : gone) {
    bind_text(del.get(), 1, ym);
    sqlite3_bind_int64(del.get(), 2, pid);
    bind_text(del.get(), 3, id);
    step_all(con, del.get());
  }
  apply_moves(con, ym, all, /*replace=*/true);
}

}  // namespace

bool lists_missing_cost(std::string_view basis_json) {
  if (basis_json.find("missing_cost") == std::string_view::npos) return false;
  const auto basis = nlohmann::json::parse(basis_json.begin(), basis_json.end(), nullptr, /*allow_exceptions=*/false);
  if (!basis.is_object()) return false;
  auto it = basis.find("missing_cost");
  return it != basis.end() && it->is_array() && !it->empty();
}

void rewrite_month(SQLite::Database& con, std::string_view ym) {
  put_month(con, ym, scan(con, std::string(ym) + "-01", month_end(ym), /*with_cells=*/true));
}

void rewrite_month(SQLite::Database& con, std::string_view ym, const MonthFeed& feed) {
  Scanner sc(/*with_cells=*/true);
  feed.rows([&](std::string_view day, std::int64_t pid, std::string_view metric, const std::optional<double>& value) {
    sc.row(day, pid, metric, value);
  });
  sc.rows_done();
  feed.gaps([&](std::string_view day, std::int64_t pid) { sc.gap(day, pid); });
  put_month(con, ym, sc.take());
}

void rewrite_days(SQLite::Database& con, const std::string& a, const std::string& b, const std::function<void()>& write) {
  const std::string ym = core::month_of(a), first = ym + "-01", last = month_end(ym);
  const int span = static_cast<int>((std::chrono::sys_days(*core::parse_date(b)) - std::chrono::sys_days(*core::parse_date(a))).count()) + 1;
  const int month = std::stoi(last.substr(8, 2));
  if (2 * span > month) {
    write();
    rewrite_month(con, ym);
    return;
  }
  // A few days of a month: the month's totals move by what the days' rows became less what they
  // were, so that the rest of the month is not read again.
  const Scan before = scan(con, a, b);
  write();
  Scan after = scan(con, a, b, /*with_cells=*/true);
  put_days(con, a, b, after);
  // The month to date of the days after b moves with the days before them.
  if (b < last)
    for (auto& [pid, days] : scan(con, period::add_days(b, 1), last, /*with_cells=*/true).cells)
      after.cells[pid].merge(days);
  put_mtd(con, a, last, after.cells);
  Moves moves;
  add_moves(moves, before, -1);
  add_moves(moves, after, 1);
  apply_moves(con, ym, moves);
  drop_empty(con, ym);
}

void rewrite_all(SQLite::Database& con) {
  std::set<std::string> months;
  SQLite::Statement kept(con, "SELECT DISTINCT ym FROM metric_month_total");
  while (kept.executeStep()) months.insert(kept.getColumn(0).getString());
  SQLite::Statement days(con, "SELECT DISTINCT substr(biz_date, 1, 7) FROM metric_day_total");
  while (days.executeStep()) months.insert(days.getColumn(0).getString());
  SQLite::Statement mtd(con, "SELECT DISTINCT substr(biz_date, 1, 7) FROM metric_mtd_total");
  while (mtd.executeStep()) months.insert(mtd.getColumn(0).getString());
  SQLite::Statement rows(con, "SELECT DISTINCT substr(biz_date, 1, 7) FROM daily_metric WHERE source = 'computed'");
  while (rows.executeStep()) months.insert(rows.getColumn(0).getString());
  for (const auto& ym : months) rewrite_month(con, ym);
}

void forget_group(SQLite::Database& con, std::int64_t product_id) {
  SQLite::Statement kept(con, "UPDATE kept_row_count SET n = n - (SELECT COUNT(*) FROM daily_metric "
                              "WHERE product_id = ? AND source = 'computed') WHERE table_name = 'daily_metric'");
  kept.bind(1, product_id);
  kept.exec();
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
  SQLite::Statement drop_mtd(con, "DELETE FROM metric_mtd_total WHERE product_id = ?");
  drop_mtd.bind(1, product_id);
  drop_mtd.exec();
}

std::int64_t computed_rows(SQLite::Database& con) {
  // The count kept beside the day totals; their sum where it is not kept.
  SQLite::Statement kept(con, "SELECT n FROM kept_row_count WHERE table_name = 'daily_metric'");
  if (kept.executeStep()) return kept.getColumn(0).getInt64();
  return con.execAndGet("SELECT COALESCE(SUM(n), 0) FROM metric_day_total").getInt64();
}

std::int64_t other_rows(SQLite::Database& con) {
  // Two ranges of the source index rather than an inequality, which would read every row.
  return con.execAndGet("SELECT (SELECT COUNT(*) FROM daily_metric WHERE source < 'computed') + "
                        "(SELECT COUNT(*) FROM daily_metric WHERE source > 'computed')")
      .getInt64();
}

}  // namespace profit::totals
