#include "app/profit/tax_reentry.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/core/timez.hpp"

namespace profit::tax_reentry {

void mark_done(SQLite::Database& con, std::int64_t sku_id, double old_rate, double new_rate, const std::string& how) {
  const std::string now = core::iso_utc();
  SQLite::Statement st(con,
                       "INSERT INTO tax_change (sku_id, old_rate, new_rate, since, status, how, detected_at, "
                       "decided_at) VALUES (?, ?, ?, ?, 'done', ?, ?, ?) "
                       "ON CONFLICT (sku_id, old_rate, new_rate) DO UPDATE SET status = 'done', how = excluded.how, "
                       "decided_at = excluded.decided_at");
  st.bind(1, sku_id);
  st.bind(2, old_rate);
  st.bind(3, new_rate);
  st.bind(4, core::to_biz_date(core::now_utc()));
  st.bind(5, how);
  st.bind(6, now);
  st.bind(7, now);
  st.exec();
}

}  // namespace profit::tax_reentry
