// Migrations from version 59 on.
#include "app/store/schema_scripts.hpp"

namespace store::schema_scripts {

void add_v59_on(Registry& r) {
  // Totals kept beside the computed metrics (per month and group, per day over all groups),
  // filled here for the rows that exist; the metric driver rewrites a month's totals with its rows.
  r.migration(59)(R"sql(
CREATE TABLE metric_month_total (
  ym TEXT NOT NULL,
  product_id INTEGER NOT NULL,
  metric_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  valued INTEGER NOT NULL,
  total REAL NOT NULL,
  PRIMARY KEY (ym, product_id, metric_id)
) WITHOUT ROWID;
CREATE INDEX ix_mmt_metric ON metric_month_total(metric_id, ym, n, valued, total);
CREATE INDEX ix_mmt_prod ON metric_month_total(product_id, ym);
CREATE TABLE metric_day_total (
  biz_date TEXT NOT NULL,
  metric_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  valued INTEGER NOT NULL,
  total REAL NOT NULL,
  PRIMARY KEY (metric_id, biz_date)
) WITHOUT ROWID;
INSERT INTO metric_month_total (ym, product_id, metric_id, n, valued, total)
SELECT substr(biz_date, 1, 7), product_id, metric_id, COUNT(*), COUNT(value), TOTAL(value)
FROM daily_metric WHERE source = 'computed' GROUP BY 1, 2, 3;
INSERT INTO metric_month_total (ym, product_id, metric_id, n, valued, total)
SELECT substr(b.biz_date, 1, 7), b.product_id, 'missing_cost', COUNT(*), COUNT(*), COUNT(*)
FROM metric_basis b
WHERE b.source = 'computed' AND instr(b.basis_json, 'missing_cost') > 0 AND json_valid(b.basis_json)
  AND json_type(b.basis_json, '$.missing_cost') = 'array'
  AND json_array_length(b.basis_json, '$.missing_cost') > 0
  AND EXISTS (SELECT 1 FROM daily_metric d WHERE d.biz_date = b.biz_date
              AND d.product_id = b.product_id AND d.source = 'computed')
GROUP BY 1, 2;
INSERT INTO metric_day_total (biz_date, metric_id, n, valued, total)
SELECT biz_date, metric_id, COUNT(*), COUNT(value), TOTAL(value)
FROM daily_metric WHERE source = 'computed' GROUP BY 1, 2;
)sql");
}

}  // namespace store::schema_scripts
