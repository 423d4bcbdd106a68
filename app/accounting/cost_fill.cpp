/*
 * Fills empty or outdated cost columns of SKU cost profiles, either with flat amounts or with
 * averages worked out from past months' transactions. The actuals step gathers ledger costs, sold
 * units and shipping label charges per month. The preview shows those figures with counts of SKUs
 * that could be filled, while the plan step checks a request and turns it into concrete values per
 * SKU. Applying a plan goes one of two ways: target "empty" updates existing profiles in place and
 * recomputes profit from the earliest affected day, and other targets hand complete new rows with
 * a start day to the cost saving code. Preview and plan take their figures from the same helpers,
 * so both judge a SKU by the same averages and the same rule for what counts as empty.
 */
#include "app/accounting/cost_fill.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/accounting/accounting.hpp"
#include "app/accounting/month_pack.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/core/timez.hpp"
#include "app/profit/channel.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/costs.hpp"
#include "app/store/calendar.hpp"
#include "app/store/db.hpp"

namespace accounting::cost_fill {

namespace {

// The order here is a contract: Target::v is indexed by it, and the SELECT in targets() must list
// its cost columns in the same sequence.
constexpr std::array<std::string_view, 6> VALUE_COLS{"cogs_incl_tax", "shipping",    "inbound_shipping",
                                                     "storage",       "outsourcing", "shipping_mfn"};
// A line that counts as sold: a status other than Cancelled (a line without status is not counted)
// and an order not excluded.
constexpr std::string_view SOLD =
    "o.order_status IS NOT NULL AND o.order_status <> 'Cancelled' AND NOT EXISTS "
    "(SELECT 1 FROM excluded_order e WHERE e.amazon_order_id = o.amazon_order_id)";
// The condition of an empty value of a column (identifiers from COLS only): no value, or 0 except
// for own shipping (0 there means the SKU ships for free).
std::string empty_sql(std::string_view col) {
  if (col == "shipping_mfn") return fmt::format("{} IS NULL", col);
  return fmt::format("({0} IS NULL OR {0} = 0)", col);
}

// The column must be one of COLS. An unknown name yields COLS.size(), which would index past the
// end of LABELS and KINDS in the two helpers below.
std::size_t index_of(std::string_view col) {
  return static_cast<std::size_t>(std::find(COLS.begin(), COLS.end(), col) - COLS.begin());
}
std::string label_of_col(std::string_view col) { return std::string(LABELS[index_of(col)]); }
std::string_view kind_of(std::string_view col) { return KINDS[index_of(col)]; }

// Keeps NULL apart from 0, because a stored 0 is a real value for own shipping.
std::optional<double> opt_real(const SQLite::Column& c) {
  return c.isNull() ? std::nullopt : std::optional<double>(c.getDouble());
}
json opt(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// Returns a reference to a shared null for a missing key or a non-object, so lookups can be
// chained without checks in between. The reference points into obj otherwise and must not outlive
// it.
const json& member(const json& obj, std::string_view key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? null : *it;
}

// Calls fn with consecutive slices of at most CHUNK ids, which bounds the number of placeholders
// in one statement. With no ids fn is not called at all, so no query is built with an empty IN
// list.
template <class T, class Fn>
void in_chunks(const std::vector<T>& ids, Fn&& fn) {
  for (std::size_t i = 0; i < ids.size(); i += CHUNK)
    fn(std::vector<T>(ids.begin() + static_cast<std::ptrdiff_t>(i),
                      ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + CHUNK))));
}

// Builds the placeholder list for an IN clause, for example 3 gives "?,?,?".
std::string marks(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// An order holding the same SKU on two lines adds 2 to lines but 1 to orders. The average shown
// later is per line.
struct SkuLabel {
  double total = 0;
  std::int64_t lines = 0, orders = 0;
};

// Per SKU of the orders' lines: the order's label total split equally over its lines.
std::map<std::string, SkuLabel> _label_by_sku(SQLite::Database& con, const std::map<std::string, double>& by_order) {
  std::vector<std::string> ids;
  for (const auto& [id, total] : by_order) ids.push_back(id);
  std::map<std::string, std::vector<std::string>> lines;  // order -> SKUs of its lines
  // Lines without a status are kept here, unlike in SOLD, which leaves them out. A SKU is pushed
  // once per line, so repeated SKUs in an order keep their weight in the split.
  in_chunks(ids, [&](const std::vector<std::string>& part) {
    SQLite::Statement q(con, fmt::format("SELECT amazon_order_id, seller_sku FROM order_line WHERE amazon_order_id IN ({}) "
                                         "AND COALESCE(order_status, '') <> 'Cancelled' ORDER BY rowid",
                                         marks(part.size())));
    for (std::size_t i = 0; i < part.size(); ++i) q.bind(static_cast<int>(i + 1), part[i]);
    while (q.executeStep()) lines[q.getColumn(0).getString()].push_back(q.getColumn(1).getString());
  });
  std::map<std::string, SkuLabel> out;
  for (const auto& [id, total] : by_order) {
    auto it = lines.find(id);
    // Orders with no remaining line have nothing to carry the cost and would divide by zero. A
    // total of 0 or less means that refunds cancelled the label charges, so it is left out of the
    // average.
    if (it == lines.end() || it->second.empty() || total <= 0) continue;
    // A label total of 900 on lines A, A, B gives a share of 300: A gets 600 over 2 lines and 1
    // order, B gets 300 over 1 line and 1 order.
    const double share = total / static_cast<double>(it->second.size());
    std::set<std::string> seen;
    for (const auto& sku : it->second) {
      SkuLabel& s = out[sku];
      s.total += share;
      ++s.lines;
      if (seen.insert(sku).second) ++s.orders;
    }
  }
  return out;
}

// Gives an empty string when nothing was passed over, so callers can append it without a check.
std::string later_note(std::int64_t later) {
  return later > 0 ? fmt::format("（この日より後の登録がある {}件は飛ばしました）", later) : std::string();
}

// Walks COLS rather than the map so that the text follows the column order of the screen
// constants, not the alphabet. Columns with no change are left out.
std::string parts_text(const std::map<std::string, std::int64_t>& changed) {
  std::string out;
  for (auto col : COLS) {
    auto it = changed.find(std::string(col));
    if (it == changed.end() || it->second == 0) continue;
    out += fmt::format("{}{} {}件", out.empty() ? "" : "・", label_of_col(col), it->second);
  }
  return out;
}

// Each column of COLS appears in the result, with 0 where nothing changed, so a reader of the
// reply need not test for missing keys.
json changed_json(const std::map<std::string, std::int64_t>& changed) {
  json j = json::object();
  for (auto col : COLS) {
    auto it = changed.find(std::string(col));
    j[std::string(col)] = it == changed.end() ? 0 : it->second;
  }
  return j;
}

// The flat amount has a meaning only when mode is "flat"; for other modes it stays 0.
struct Choice {
  std::string col, mode;
  double flat = 0;
};

// Turns the request's "cols" object into the list of columns to fill. A column that is absent or
// has no mode is treated as "skip", and keys outside COLS are not looked at.
std::vector<Choice> _choices(const json& cols) {
  std::vector<Choice> out;
  for (auto col : COLS) {
    const json& c = member(cols, col);
    const json& m = member(c, "mode");
    const std::string label = label_of_col(col);
    std::string mode = "skip";
    if (!m.is_null()) {
      if (!m.is_string() || std::find(MODES.begin(), MODES.end(), m.get<std::string>()) == MODES.end())
        throw core::UserError(fmt::format("{} の入れ方が正しくありません", label));
      mode = m.get<std::string>();
    }
    if (mode == "skip") continue;
    Choice ch{std::string(col), mode, 0};
    if (mode == "flat") {
      const json& f = member(c, "flat");
      // A missing or blank amount is refused here with a message naming the column. An explicit 0
      // passes this check.
      if (f.is_null() || (f.is_string() && f.get<std::string>().find_first_not_of(" \t\u3000") == std::string::npos))
        throw core::UserError(fmt::format("{} の一律の額を入れてください", label));
      // The amount goes through text to become a plain nlohmann::json, the form handed to num
      // together with the label.
      ch.flat = profit::costs::num(nlohmann::json::parse(f.dump()), label);
    } else if (kind_of(col) == "flat") {
      // A column of kind "flat" has no actuals behind it, so plan() could find no average for it.
      throw core::UserError(fmt::format("{} は Amazon の実績に無いので、一律の額で入れてください", label));
    }
    out.push_back(std::move(ch));
  }
  // A request that skips each column would do nothing, so it is reported as an error instead of a
  // success with no changes.
  if (out.empty()) throw core::UserError(std::string(NO_CHOICE));
  return out;
}

}  // namespace

double _yen(double v) { return core::round_half_up(v); }

// Accepts an integer, a float without a fraction, or a string of one to three digits, and then
// requires the number to be in WINDOWS. So 3, 3.0 and "3" are read alike, while 2.5 and "-3" leave
// n empty and are refused. The bound on floats keeps the cast to an integer in range.
int _months(const json& v) {
  if (v.is_null()) return DEFAULT_MONTHS;
  std::optional<long long> n;
  if (v.is_number_integer()) n = v.get<long long>();
  else if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>() && std::fabs(v.get<double>()) < 1e6)
    n = static_cast<long long>(v.get<double>());
  else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // The length limit also keeps std::stoll from overflowing on a long run of digits.
    if (!s.empty() && s.size() < 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      n = std::stoll(s);
  }
  if (!n || std::find(WINDOWS.begin(), WINDOWS.end(), *n) == WINDOWS.end()) throw core::UserError(std::string(BAD_MONTHS));
  return static_cast<int>(*n);
}

// Lists the n full months before the month of today, oldest first; the current month is left out
// because it is still running. With today in February and n = 3, the loop yields January, December
// and November of the year before, then reverses them. The text must start with a four-digit year,
// a separator and a two-digit month.
std::vector<std::string> window_months(std::string_view today, int n) {
  int y = std::stoi(std::string(today.substr(0, 4))), m = std::stoi(std::string(today.substr(5, 2)));
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    if (--m == 0) {
      m = 12;
      --y;
    }
    out.push_back(fmt::format("{:04}-{:02}", y, m));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string today_local() { return core::format_date(core::local_today()); }

// Works out what the given months really cost. Months must be in ascending order, since the units
// query uses the first and last as its bounds. Months that can't give a fair rate are listed under
// "skipped" with a reason and add neither cost nor units.
json actuals(SQLite::Database& con, const std::vector<std::string>& months) {
  const KeyMap keys = account_map(con);
  std::string first;
  {
    // The earliest order day tells which months have order data from their first day. An empty
    // table gives an empty string, which rules out each month below.
    SQLite::Statement q(con, "SELECT COALESCE(MIN(biz_date), '') FROM order_line");
    q.executeStep();
    first = q.getColumn(0).getString();
  }
  // Units sold per month of the window, each month counting its own days.
  std::map<std::string, std::int64_t> units_of;
  // front() and back() need at least one month. TOTAL gives 0.0 rather than NULL when the
  // quantities are missing, and comes back as a real, hence the cast.
  if (!months.empty()) {
    SQLite::Statement q(con, fmt::format("SELECT substr(o.biz_date, 1, 7), TOTAL(o.quantity) FROM order_line o "
                                         "WHERE o.biz_date >= ? AND o.biz_date <= ? AND {} GROUP BY 1",
                                         SOLD));
    q.bind(1, months.front() + "-01");
    q.bind(2, store::month_end(months.back()));
    while (q.executeStep()) units_of[q.getColumn(0).getString()] = static_cast<std::int64_t>(q.getColumn(1).getDouble());
  }

  json used = json::array(), skipped = json::array(), per_month = json::object();
  std::map<std::string, double> totals;  // inbound_shipping, storage
  std::map<std::string, std::vector<double>> per_unit;
  std::map<std::string, double> by_order;
  std::int64_t labels = 0, units = 0;
  for (const auto& ym : months) {
    const MonthPack p = month_pack(con, ym, &keys);
    std::string why;
    // The first matching reason wins. A month is dropped when the earliest order falls after its
    // first day, because its costs would be divided by only part of its sales. The last test also
    // protects the per-unit division further down.
    if (!p.source.source) why = "取引なし";
    else if (p.source.warning) why = "まだ締まっていない";
    else if (first.empty() || first > ym + "-01") why = "注文の取り込み前";
    else if (units_of[ym] <= 0) why = "売れた数なし";
    if (!why.empty()) {
      skipped.push_back({{"ym", ym}, {"why", why}});
      continue;
    }
    const std::int64_t u = units_of[ym];
    used.push_back(ym);
    units += u;
    json pm{{"units", u}};
    for (const auto& [col, row] : LEDGER_ROW) {
      auto it = p.ledger.rows.find(row);
      // Costs are negative in the ledger, so the sign is turned: -12000 becomes a cost of 12000. A
      // missing row counts as 0, and the month's units still enter the average.
      const double cost = it == p.ledger.rows.end() ? 0 : -it->second;
      totals[std::string(col)] += cost;
      // This rounded monthly rate feeds only the low and high figures and the per-month display.
      // The overall average is taken from unrounded totals.
      const double pu = core::round_half_even(cost / static_cast<double>(u), 1);
      per_unit[std::string(col)].push_back(pu);
      pm[std::string(col)] = cost;
      pm[std::string(col) + "_per"] = pu;
    }
    per_month[ym] = std::move(pm);
    // Collects label charges per order over the used months. Only transactions whose group maps to
    // LABEL_ROW count, and amounts are negated so that a later credit lowers the order's total.
    // The labels counter counts transactions, not orders.
    for (const Txn& t : p.rows) {
      if (t.order_id.empty()) continue;
      double amount = t[ingest::M_OTHER];
      if (t.txn_type == FBA_FEE_TYPE) amount += t[ingest::M_FBA_FEE];
      if (amount == 0) continue;
      auto k = keys.find(group_key(t));
      if (k == keys.end() || k->second != LABEL_ROW) continue;
      by_order[t.order_id] += -amount;
      ++labels;
    }
  }
  std::sort(skipped.begin(), skipped.end(), [](const json& a, const json& b) { return a["ym"] < b["ym"]; });
  json out{{"used", used}, {"skipped", skipped}, {"units", units}, {"per_month", per_month}};
  for (const auto& [c, row] : LEDGER_ROW) {
    const std::string col(c);
    const auto& pus = per_unit[col];
    const double total = totals[col];
    // The average is weighted by units: 1000 over 100 units and 8000 over 400 units give 9000 /
    // 500 = 18, with low 10 and high 20, not the plain mean of 15. It is null when no month was
    // usable, which plan() tests for.
    out[col] = {{"total", _yen(total)},
                {"avg", units > 0 ? json(_yen(total / static_cast<double>(units))) : json(nullptr)},
                {"lo", pus.empty() ? json(nullptr) : json(*std::min_element(pus.begin(), pus.end()))},
                {"hi", pus.empty() ? json(nullptr) : json(*std::max_element(pus.begin(), pus.end()))}};
  }
  json skus = json::object();
  // An entry exists only once a line has been counted for that SKU, so the division by lines can't
  // hit zero.
  for (const auto& [sku, s] : _label_by_sku(con, by_order))
    skus[sku] = {{"total", _yen(s.total)},
                 {"lines", s.lines},
                 {"orders", s.orders},
                 {"avg", _yen(s.total / static_cast<double>(s.lines))}};
  out["shipping_mfn"] = {{"skus", std::move(skus)}, {"labels", labels}};
  return out;
}

// An empty result means either an unknown column or a column without a value; callers can't tell
// the two apart.
std::optional<double> Target::value(std::string_view col) const {
  for (std::size_t i = 0; i < VALUE_COLS.size(); ++i)
    if (VALUE_COLS[i] == col) return v[i];
  return std::nullopt;
}

// Loads the SKUs in groups with their current cost profile, meaning the open-ended one with the
// latest start day, where the higher id breaks a tie. The LEFT JOIN keeps SKUs without such a
// profile; they get ready = false and no values.
std::vector<Target> targets(SQLite::Database& con) {
  std::vector<Target> out;
  SQLite::Statement q(
      con, fmt::format("SELECT s.sku_id, s.seller_sku, c.id, c.valid_from, c.cogs_incl_tax, c.shipping, "
                       "c.inbound_shipping, c.storage, c.outsourcing, c.shipping_mfn FROM sku s "
                       "LEFT JOIN cost_profile c ON c.id = (SELECT x.id FROM cost_profile x WHERE x.sku_id = s.sku_id "
                       "AND x.valid_to IS NULL ORDER BY x.valid_from DESC, x.id DESC LIMIT 1) "
                       "WHERE {} ORDER BY s.seller_sku",
                       profit::costs::SKU_IN_GROUPS));
  while (q.executeStep()) {
    Target t;
    t.sku_id = q.getColumn(0).getInt64();
    t.seller_sku = q.getColumn(1).getString();
    t.ready = !q.getColumn(2).isNull();
    if (t.ready) t.cost_from = q.getColumn(3).getString();
    // Columns 4 to 9 of the query land in v[0] to v[5], matching VALUE_COLS.
    for (int i = 0; i < 6; ++i) t.v[static_cast<std::size_t>(i)] = opt_real(q.getColumn(4 + i));
    out.push_back(std::move(t));
  }
  // A SKU counts as self-shipped if at least one of its lines, at any date and not cancelled,
  // meets the not-FBA condition.
  std::set<std::string> self;
  SQLite::Statement s(con, fmt::format("SELECT DISTINCT t.seller_sku FROM order_line t WHERE {} AND "
                                       "COALESCE(t.order_status, '') <> 'Cancelled'",
                                       profit::SQL_NOT_FBA("t")));
  while (s.executeStep()) self.insert(s.getColumn(0).getString());
  for (Target& t : out) t.self_ship = self.count(t.seller_sku) > 0;
  return out;
}

// Maps each SKU to the earliest start day of a profile where this column is empty. Closed profiles
// are included, so a SKU whose current value is filled still appears if an older period lacks one.
std::map<std::int64_t, std::string> empty_from(SQLite::Database& con, std::string_view col) {
  // The name is pasted into the SQL text and can't be bound as a parameter, so anything outside
  // COLS is rejected first.
  if (std::find(COLS.begin(), COLS.end(), col) == COLS.end()) throw std::invalid_argument("cost_fill: column");
  std::map<std::int64_t, std::string> out;
  SQLite::Statement q(con, fmt::format("SELECT sku_id, MIN(valid_from) FROM cost_profile WHERE {} GROUP BY sku_id",
                                       empty_sql(col)));
  while (q.executeStep()) out[q.getColumn(0).getInt64()] = q.getColumn(1).getString();
  return out;
}

// Builds the figures for the dialog without applying a choice. Counts cover only SKUs that already
// have a current profile; the others are reported as no_cost.
json preview(SQLite::Database& con, int months, std::optional<std::string> today) {
  if (std::find(WINDOWS.begin(), WINDOWS.end(), months) == WINDOWS.end()) throw core::UserError(std::string(BAD_MONTHS));
  const std::string day = today.value_or(today_local());
  const std::vector<std::string> window = window_months(day, months);
  const json act = actuals(con, window);
  const std::vector<Target> all = targets(con);
  // These pointers refer into all, which must stay alive and unchanged until the reply is built.
  std::vector<const Target*> ready;
  for (const Target& t : all)
    if (t.ready) ready.push_back(&t);
  std::map<std::string, std::map<std::int64_t, std::string>> empties;
  for (auto col : COLS) empties[std::string(col)] = empty_from(con, col);
  // Counts ready SKUs that satisfy pred and have an empty value in some period, the same test
  // plan() uses for target "empty".
  auto n_empty = [&](std::string_view col, auto pred) {
    std::int64_t n = 0;
    for (const Target* t : ready)
      if (pred(*t) && empties[std::string(col)].count(t->sku_id)) ++n;
    return n;
  };
  auto count = [&](auto pred) {
    std::int64_t n = 0;
    for (const Target* t : ready) n += pred(*t) ? 1 : 0;
    return n;
  };
  auto any = [](const Target&) { return true; };
  json items = json::object();
  for (const auto& [c, row] : LEDGER_ROW) {
    const std::string col(c);
    items[col] = {{"label", label_of_col(col)},
                  {"kind", std::string(kind_of(col))},
                  {"avg", act[col]["avg"]},
                  {"total", act[col]["total"]},
                  {"units", act["units"]},
                  {"months", act["used"].size()},
                  {"lo", act[col]["lo"]},
                  {"hi", act[col]["hi"]},
                  {"n_all", ready.size()},
                  {"n_empty", n_empty(col, any)}};
  }
  const json& skus = act["shipping_mfn"]["skus"];
  auto has_data = [&](const Target& t) { return skus.contains(t.seller_sku); };
  auto self = [](const Target& t) { return t.self_ship; };
  json listed = json::array();
  for (const Target* t : ready) {
    // The cap limits only the detailed list. n_data further down still counts each ready SKU with
    // label data.
    if (!has_data(*t) || listed.size() >= SKU_MAX) continue;
    const json& s = skus[t->seller_sku];
    listed.push_back({{"seller_sku", t->seller_sku}, {"total", s["total"]}, {"lines", s["lines"]},
                      {"orders", s["orders"]}, {"avg", s["avg"]}});
  }
  items["shipping_mfn"] = {{"label", label_of_col("shipping_mfn")},
                           {"kind", "avg_sku"},
                           {"n_all", ready.size()},
                           {"n_empty", n_empty("shipping_mfn", any)},
                           {"n_self", count(self)},
                           {"n_self_empty", n_empty("shipping_mfn", self)},
                           {"n_data", count(has_data)},
                           {"n_data_empty", n_empty("shipping_mfn", has_data)},
                           {"labels", act["shipping_mfn"]["labels"]},
                           {"skus", std::move(listed)}};
  items["outsourcing"] = {{"label", label_of_col("outsourcing")},
                          {"kind", "flat"},
                          {"n_all", ready.size()},
                          {"n_empty", n_empty("outsourcing", any)}};
  return {{"months", months},
          {"window",
           {{"from", window.front()},
            {"to", window.back()},
            {"used", act["used"]},
            {"skipped", act["skipped"]},
            {"per_month", act["per_month"]}}},
          {"items", std::move(items)},
          {"ready", ready.size()},
          {"no_cost", all.size() - ready.size()}};
}

// Checks the request and works out the changes for apply() to write. Target "empty" fills p.fills,
// and other targets fill p.rows with complete profiles.
Plan plan(SQLite::Database& con, const json& request, std::string_view today) {
  Plan p;
  const int months = _months(member(request, "months"));
  p.valid_from = profit::costs::check_day(nlohmann::json::parse(member(request, "valid_from").dump()));
  const json& target = member(request, "target");
  if (target.is_null()) p.target = "empty";
  else if (target.is_string() && std::find(TARGETS.begin(), TARGETS.end(), target.get<std::string>()) != TARGETS.end())
    p.target = target.get<std::string>();
  else throw core::UserError(std::string(BAD_TARGET));
  const std::vector<Choice> choices = _choices(member(request, "cols"));

  json act;
  // Actuals are computed only if some column asks for an average, so a request with flat amounts
  // alone does not depend on past transactions.
  if (std::any_of(choices.begin(), choices.end(), [](const Choice& c) { return c.mode == "avg"; })) {
    act = actuals(con, window_months(today, months));
    for (const Choice& c : choices) {
      if (c.mode != "avg") continue;
      // Stops here when no month gave an average; the loop below reads avg as a number and relies
      // on this check.
      if (kind_of(c.col) == "avg_all" && !act[c.col]["avg"].is_number())
        throw core::UserError(
            fmt::format("{} の実績が期間にありません（期間を広げるか、一律の額で入れてください）", label_of_col(c.col)));
      if (c.col == "shipping_mfn" && act["shipping_mfn"]["skus"].empty()) throw core::UserError(std::string(NO_LABELS));
    }
  }
  std::map<std::string, std::map<std::int64_t, std::string>> empties;
  if (p.target == "empty")
    for (const Choice& c : choices) empties[c.col] = empty_from(con, c.col);

  for (const Target& t : targets(con)) {
    if (!t.ready) continue;
    std::vector<std::pair<std::string, double>> values;
    for (const Choice& c : choices) {
      // Under "empty", a SKU takes part column by column: it may get storage filled while its
      // existing shipping is left alone.
      if (p.target == "empty" && !empties[c.col].count(t.sku_id)) continue;
      std::optional<double> v;
      if (c.mode == "flat") v = c.flat;
      else if (c.col == "shipping_mfn") {
        const json& s = act["shipping_mfn"]["skus"];
        // Own shipping uses the SKU's own average. A SKU without label data leaves v unset and is
        // passed over for this column, rather than getting a figure from other SKUs.
        if (s.contains(t.seller_sku)) v = s[t.seller_sku]["avg"].get<double>();
      } else v = act[c.col]["avg"].get<double>();
      if (!v) continue;
      const auto cur = t.value(c.col);
      // Under "all", a value that is already in place is dropped, so a SKU with no real change
      // gets no new row. A missing current value always counts as a change.
      if (p.target == "all" && cur && std::fabs(*cur - *v) < 1e-9) continue;
      values.emplace_back(c.col, *v);
    }
    if (values.empty()) continue;
    if (p.target == "empty") {
      // Each fill carries the first day on which the column was empty, which later decides how far
      // back to recompute.
      for (const auto& [col, v] : values) {
        p.fills.push_back({col, v, t.sku_id, empties[col][t.sku_id]});
        ++p.changed[col];
      }
      continue;
    }
    // A current profile that starts after the requested day is left as it is and only counted.
    // Equal days go through. The days are compared as text, so both need the same year-first
    // format.
    if (t.cost_from && *t.cost_from > p.valid_from) {
      ++p.later;
      continue;
    }
    json row{{"sku_id", t.sku_id}, {"valid_from", p.valid_from}};
    // The row starts from the current values so that unselected columns survive the change: with
    // shipping 500 and storage 8, choosing storage 12 gives a row with shipping 500 and storage
    // 12.
    for (std::size_t i = 0; i < VALUE_COLS.size(); ++i) row[std::string(VALUE_COLS[i])] = opt(t.v[i]);
    for (const auto& [col, v] : values) {
      row[col] = v;
      ++p.changed[col];
    }
    p.rows.push_back(std::move(row));
  }
  return p;
}

namespace {

// Writes into existing profiles instead of adding new ones, then recomputes profit for the
// affected products.
json _fill_empty(SQLite::Database& con, const Plan& p, const core::LogFn& log) {
  const json changed = changed_json(p.changed);
  if (p.fills.empty())
    return {{"saved", 0}, {"recomputed", 0}, {"changed", changed}, {"later", 0}, {"from", nullptr},
            {"message", "空欄はありませんでした"}};
  store::atomic(con, [&] {
    std::map<std::string, std::unique_ptr<SQLite::Statement>> ups;
    for (const Fill& f : p.fills) {
      auto& st = ups[f.col];
      // One statement per column is prepared and reused. Its WHERE repeats the empty test, so
      // periods holding a value keep it: storage of 0, 7 and NULL filled with 12 becomes 12, 7 and
      // 12.
      if (!st)
        st = std::make_unique<SQLite::Statement>(
            con, fmt::format("UPDATE cost_profile SET {} = ? WHERE sku_id = ? AND {}", f.col, empty_sql(f.col)));
      // SQLite refuses new bindings on a statement that has been stepped, so the reset must come
      // before the binds.
      st->reset();
      st->bind(1, f.value);
      st->bind(2, f.sku_id);
      st->exec();
    }
  });
  std::vector<std::int64_t> ids;
  // A SKU has one fill per column, so ids are made unique here; their number is what the reply
  // reports as saved.
  for (const Fill& f : p.fills)
    if (ids.empty() || std::find(ids.begin(), ids.end(), f.sku_id) == ids.end()) ids.push_back(f.sku_id);
  std::map<std::int64_t, std::pair<std::int64_t, std::string>> facts;  // sku -> (product, first order day)
  in_chunks(ids, [&](const std::vector<std::int64_t>& part) {
    SQLite::Statement q(con, fmt::format("SELECT s.sku_id, s.product_id, (SELECT MIN(o.biz_date) FROM order_line o "
                                         "WHERE o.seller_sku = s.seller_sku) FROM sku s WHERE s.sku_id IN ({})",
                                         marks(part.size())));
    for (std::size_t i = 0; i < part.size(); ++i) q.bind(static_cast<int>(i + 1), part[i]);
    while (q.executeStep())
      facts[q.getColumn(0).getInt64()] = {q.getColumn(1).getInt64(),
                                          q.getColumn(2).isNull() ? "" : q.getColumn(2).getString()};
  });
  std::optional<std::string> start;
  std::set<std::int64_t> products;
  for (const Fill& f : p.fills) {
    const auto& [product, first] = facts[f.sku_id];
    // A SKU that has no order lines has no profit to recompute, though its profile was still
    // filled.
    if (first.empty()) continue;
    products.insert(product);
    // Days before a SKU's first order hold no sales, so its start is the later of the two days.
    // The earliest start over the SKUs is then used for the whole run: starts in March and in
    // February give February.
    const std::string from = std::max(f.day, first);
    if (!start || from < *start) start = from;
  }
  std::int64_t recomputed = 0;
  // Runs after the updates so that the computation reads the filled values. Without a start day,
  // no filled SKU has orders and the step is passed over.
  if (start) {
    const profit::ComputeResult r =
        profit::compute_range(con, *start, profit::costs::recompute_end(con), log,
                              std::vector<std::int64_t>(products.begin(), products.end()));
    recomputed = r.written + r.dropped;
  }
  std::string msg = fmt::format("{}件のSKUの空欄に入れました（{}", ids.size(), parts_text(p.changed));
  if (start) msg += fmt::format("。空欄だった過去の日にも {} からさかのぼって", *start);
  msg += fmt::format("）／ {}件を計算し直しました", core::with_commas(recomputed));
  return {{"saved", ids.size()}, {"from", start ? json(*start) : json(nullptr)}, {"recomputed", recomputed},
          {"changed", changed},  {"later", 0},                                 {"message", msg}};
}

}  // namespace

// Plans and then writes in one call. The day given as today only decides the months used for
// averages; the start of new rows comes from the request.
json apply(SQLite::Database& con, const json& request, const core::LogFn& log, std::optional<std::string> today) {
  const Plan p = plan(con, request, today.value_or(today_local()));
  if (p.target == "empty") return _fill_empty(con, p, log);
  const json changed = changed_json(p.changed);
  // The reply still names the SKUs passed over for a later profile, since they may be the reason
  // that no rows are left.
  if (p.rows.empty())
    return {{"saved", 0}, {"recomputed", 0}, {"changed", changed}, {"later", p.later}, {"from", p.valid_from},
            {"message", "入れるSKUがありませんでした" + later_note(p.later)}};
  // Saving and recomputing happen in save_rows. Its reply is kept as the base, extended with the
  // counts per column, and its message is replaced by one that names the columns.
  json r = profit::costs::save_rows(con, nlohmann::json::parse(json(p.rows).dump()), log);
  r["changed"] = changed;
  r["later"] = p.later;
  r["message"] = fmt::format("{}件のSKUを {} から変更しました（{}）{}／ {}件を計算し直しました", p.rows.size(), p.valid_from,
                             parts_text(p.changed), later_note(p.later),
                             core::with_commas(r.value("recomputed", std::int64_t{0})));
  return r;
}

}  // namespace accounting::cost_fill
