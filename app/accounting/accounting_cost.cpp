// The cost of goods: each sale valued at the unit cost in force on its day.
#include "app/accounting/accounting.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace accounting {
namespace {

// Days are compared as text, so this value sorts after the ISO days met in practice and an
// open-ended row covers each day from its start on.
constexpr std::string_view OPEN_END = "9999-12-31";

// Only ASCII blanks go, so a full-width space stays part of the SKU. The result is a view into the
// argument and must not outlive it.
std::string_view trim_ascii(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(a, b - a + 1);
}

// Units of a row for the cost of goods: refunds return units, adjustments move none.
std::int64_t units(const Txn& t) {
  // A missing quantity counts as 0: the row still needs a cost, but adds nothing to the total.
  std::int64_t q = t.quantity.value_or(0);
  if (t.txn_type == "返金") return -q;
  if (t.txn_type == "調整") return 0;
  return q;
}

std::optional<double> opt_real(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}

}  // namespace

// The rows are taken as they come and not sorted here; in_force relies on each list being ordered
// by start, then id.
CostBook::CostBook(std::string end, std::map<std::string, std::vector<CostRow>, std::less<>> rows,
                   std::map<std::string, double, std::less<>> legacy)
    : end_(std::move(end)), rows_(std::move(rows)), legacy_(std::move(legacy)) {}

// The row in force: the latest start among the rows covering the day (ties to the larger id, as
// every reader of the cost history picks it); before the history the oldest row, after it the
// latest.
const CostRow* CostBook::in_force(std::string_view sku, std::string_view day) const {
  auto it = rows_.find(sku);
  if (it == rows_.end() || it->second.empty()) return nullptr;
  const auto& rows = it->second;
  const std::string d(day.empty() ? std::string_view(end_) : day);
  // Walking backwards meets the latest start first, and the larger id on equal starts. The end day
  // is exclusive: with rows meeting on 2026-05-16, that day belongs to the row that starts on it.
  for (auto r = rows.rbegin(); r != rows.rend(); ++r)
    if (r->start <= d && d < r->end) return &*r;
  if (d < rows.front().start) return &rows.front();
  return &rows.back();
}

std::optional<double> CostBook::at(std::string_view sku, std::string_view day) const {
  // A row in force with no cost gives no value here, and the legacy cost is not tried. Legacy
  // costs serve only SKUs without any row.
  if (const CostRow* r = in_force(sku, day)) return r->values[0];
  if (auto l = legacy_.find(sku); l != legacy_.end()) return l->second;
  return std::nullopt;
}

std::optional<CostValues> CostBook::row_at(std::string_view sku, std::string_view day) const {
  if (const CostRow* r = in_force(sku, day)) return r->values;
  // A legacy cost knows the goods cost alone, so the other three values are 0 and not empty.
  if (auto l = legacy_.find(sku); l != legacy_.end()) return CostValues{l->second, 0.0, 0.0, 0.0};
  return std::nullopt;
}

CostBook cogs_lookup(SQLite::Database& con, std::string_view ym) {
  std::map<std::string, std::vector<CostRow>, std::less<>> rows;
  SQLite::Statement st(con,
                       "SELECT s.seller_sku, c.id, c.valid_from, c.valid_to, c.cogs_incl_tax, c.inbound_shipping, "
                       "c.storage, c.outsourcing FROM sku s JOIN cost_profile c ON c.sku_id = s.sku_id "
                       "ORDER BY s.seller_sku, c.valid_from, c.id");
  std::vector<CostRow>* cur = nullptr;
  std::string cur_sku;
  while (st.executeStep()) {
    std::string sku = st.getColumn(0).getString();
    if (!cur || sku != cur_sku) {
      cur_sku = sku;
      // Map nodes do not move on insertion, so this pointer stays good while later SKUs are added.
      // The query's SKU order means one lookup per SKU.
      cur = &rows[sku];
    }
    CostRow r;
    r.id = st.getColumn(1).getInt64();
    r.start = st.getColumn(2).getString();
    r.end = st.getColumn(3).isNull() || st.getColumn(3).getString().empty() ? std::string(OPEN_END)
                                                                             : st.getColumn(3).getString();
    // The four values follow the column order of the query, and a null stays distinct from a cost
    // of 0.
    for (int i = 0; i < 4; ++i) r.values[static_cast<size_t>(i)] = opt_real(st.getColumn(4 + i));
    cur->push_back(std::move(r));
  }
  std::map<std::string, double, std::less<>> legacy;
  SQLite::Statement lq(con, "SELECT seller_sku, cogs_incl_tax FROM legacy_cost WHERE applied_at IS NULL");
  while (lq.executeStep()) legacy[lq.getColumn(0).getString()] = lq.getColumn(1).getDouble();
  return CostBook(month_end(ym), std::move(rows), std::move(legacy));
}

std::function<std::optional<CostValues>(std::string_view)> cost_lookup(SQLite::Database& con, std::string_view ym) {
  // The returned function shares ownership of the book, so it can be copied and used after this
  // call. Its empty day selects the month end.
  auto book = std::make_shared<CostBook>(cogs_lookup(con, ym));
  return [book](std::string_view sku) { return book->row_at(sku); };
}

std::optional<double> CostSource::cost(std::string_view sku, std::string_view day) const {
  // The source holds the book by pointer, so the book must outlive it. Only a book looks at the
  // day; a map or a function gives one cost per SKU.
  if (const auto* book = std::get_if<const CostBook*>(&v_)) return (*book)->at(sku, day);
  if (const auto* map = std::get_if<const CostMap*>(&v_)) {
    auto it = (*map)->find(sku);
    if (it == (*map)->end()) return std::nullopt;
    return it->second;
  }
  return std::get<CostFn>(v_)(sku);
}

CostTotals cost_totals(const Txns& rows, const CostSource& source) {
  CostTotals out;
  for (const auto& t : rows) {
    auto sku = trim_ascii(t.sku);
    if (sku.empty()) continue;
    const std::int64_t q = units(t);
    // Only the date part of biz_date is used; an empty date is valued at the book's month end.
    auto cost = source.cost(sku, std::string_view(t.biz_date).substr(0, 10));
    if (!cost) {
      out.no_cost.emplace(sku);
      continue;
    }
    auto it = out.totals.find(sku);
    if (it == out.totals.end()) it = out.totals.emplace(std::string(sku), 0.0).first;
    it->second += static_cast<double>(q) * *cost;
  }
  // Removal waits for the end because a SKU may have costed rows before or after the one without a
  // cost, and a partial sum must not pass for the whole.
  for (const auto& sku : out.no_cost) out.totals.erase(sku);
  return out;
}

std::map<std::string, std::int64_t, std::less<>> sku_quantities(const Txns& rows) {
  std::map<std::string, std::int64_t, std::less<>> out;
  for (const auto& t : rows) {
    auto sku = trim_ascii(t.sku);
    if (sku.empty()) continue;
    // Adjustments still create an entry, so a SKU with nothing else appears with 0.
    auto it = out.find(sku);
    if (it == out.end()) it = out.emplace(std::string(sku), 0).first;
    it->second += units(t);
  }
  return out;
}

}  // namespace accounting
