// A generated shop the metric driver computed, then computed again in part after its costs rose
// and one SKU's cost went (its generation figures returned): the fixture of the tests that hold kept totals to their rows.
#pragma once

#include <string>

#include <SQLiteCpp/Database.h>

#include "app/profit/compute.hpp"
#include "tests/fakes/sample_shop.hpp"

namespace webtest {

inline fakes::ShopStats computed_shop_with_changed_costs(SQLite::Database& con) {
  fakes::ShopSpec spec;
  spec.today = "2026-05-20";
  const fakes::ShopStats stats = fakes::make_shop(con, spec);
  auto quiet = [](const std::string&) {};
  profit::compute_range(con, stats.first_day, stats.last_day, quiet);
  con.exec("UPDATE cost_profile SET cogs_incl_tax = cogs_incl_tax + 300");
  con.exec("DELETE FROM cost_profile WHERE sku_id IN (SELECT min(sku_id) FROM sku)");
  profit::compute_range(con, "2026-04-11", "2026-04-20", quiet);
  return stats;
}

}  // namespace webtest
