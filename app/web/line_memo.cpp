/*
 * Keeps the latest line facts and sold days in function-local statics shared by every caller, each
 * looked up under a key built from the state of its tables.
 */
#include "app/web/line_memo.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

#include "app/profit/summary.hpp"
#include "app/web/data_memo.hpp"

namespace web {

std::shared_ptr<const profit::LineFacts> line_facts_now(SQLite::Database& con) {
  static Latest<profit::LineFacts> kept;
  return kept.once(profit::summary::tables_key(con, {"order_line"}), [&] { return profit::line_facts(con); });
}

std::shared_ptr<const std::vector<profit::costs::SoldDay>> sold_days_now(SQLite::Database& con) {
  static Latest<std::vector<profit::costs::SoldDay>> kept;
  // The start of the sold period is part of the key, so a new start misses the kept days even when
  // neither table has changed.
  return kept.once(profit::summary::tables_key(con, {"order_line", "sku"}) + "|" + profit::costs::sold_since(),
                   [&] { return profit::costs::sold_days(con); });
}

}  // namespace web
