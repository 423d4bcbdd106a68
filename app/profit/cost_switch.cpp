#include "app/profit/cost_switch.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/core/timez.hpp"

namespace profit::cost_switch {

std::vector<Switch> waiting(SQLite::Database& con, std::optional<std::int64_t> sku_id) {
  SQLite::Statement q(con,
                      "SELECT id, sku_id, cogs_incl_tax, old_cogs, fba_qty, own_qty, sold_qty, COALESCE(eta, ''), "
                      "base_at, base_day FROM cost_switch WHERE status = 'waiting' AND (? IS NULL OR sku_id = ?) "
                      "ORDER BY sku_id, id");
  if (sku_id) {
    q.bind(1, *sku_id);
    q.bind(2, *sku_id);
  }
  std::vector<Switch> out;
  while (q.executeStep()) {
    Switch s;
    s.id = q.getColumn(0).getInt64();
    s.sku_id = q.getColumn(1).getInt64();
    s.cogs = q.getColumn(2).getDouble();
    s.old = q.getColumn(3).getDouble();
    if (!q.getColumn(4).isNull()) s.fba = q.getColumn(4).getInt64();
    s.own = q.getColumn(5).getInt64();
    s.sold = q.getColumn(6).getInt64();
    s.eta = q.getColumn(7).getString();
    s.base_at = q.getColumn(8).getString();
    s.base_day = q.getColumn(9).getString();
    out.push_back(std::move(s));
  }
  return out;
}

bool cancel(SQLite::Database& con, std::int64_t sku_id, const std::string& note) {
  SQLite::Statement up(con,
                       "UPDATE cost_switch SET status = 'cancelled', closed_at = ?, note = ? "
                       "WHERE sku_id = ? AND status = 'waiting'");
  up.bind(1, core::iso_utc());
  up.bind(2, note);
  up.bind(3, sku_id);
  return up.exec() > 0;
}

}  // namespace profit::cost_switch
