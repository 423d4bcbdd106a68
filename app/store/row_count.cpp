#include "app/store/row_count.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace store {

namespace {

bool kept(SQLite::Database& con) {
  SQLite::Statement q(con, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kept_row_count'");
  return q.executeStep();
}

}  // namespace

std::int64_t order_line_count(SQLite::Database& con) {
  if (!kept(con)) return con.execAndGet("SELECT COUNT(*) FROM order_line").getInt64();
  // The lines above the kept id are a range of the table's key: none or a block's worth. A kept id
  // above every line cannot come from the triggers, so such a count is not trusted.
  SQLite::Statement q(con,
                      "SELECT k.n + (SELECT COUNT(*) FROM order_line o WHERE o.order_line_id > k.upto), "
                      "k.upto <= IFNULL((SELECT MAX(order_line_id) FROM order_line), 0) "
                      "FROM kept_row_count k WHERE k.table_name = 'order_line'");
  if (q.executeStep() && q.getColumn(1).getInt() == 1) return q.getColumn(0).getInt64();
  return con.execAndGet("SELECT COUNT(*) FROM order_line").getInt64();
}

void keep_order_line_count(SQLite::Database& con) {
  if (!kept(con)) return;
  con.exec("UPDATE kept_row_count SET "
           "n = n + (SELECT COUNT(*) FROM order_line o WHERE o.order_line_id > kept_row_count.upto), "
           "upto = MAX(upto, IFNULL((SELECT MAX(order_line_id) FROM order_line), 0)) "
           "WHERE table_name = 'order_line'");
}

}  // namespace store
