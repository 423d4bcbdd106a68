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

  // The number of order lines, kept so that reports need not count them (the intake moves `upto`
  // past the lines it writes; deletes and id changes are kept by the triggers), the number of
  // computed metric rows (moved with the day totals, `upto` unused), and the month
  // totals over some of a group's days (the monthly view's left-out figures, the product sheet's
  // days and the sums its ratios take over the days of their numerator), from the rows there are.
  r.migration(60)(R"sql(
CREATE TABLE kept_row_count (
  table_name TEXT PRIMARY KEY,
  n INTEGER NOT NULL,
  upto INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO kept_row_count (table_name, n, upto)
SELECT 'order_line', COUNT(*), IFNULL(MAX(order_line_id), 0) FROM order_line;
INSERT INTO kept_row_count (table_name, n, upto)
SELECT 'daily_metric', COALESCE(SUM(n), 0), 0 FROM metric_day_total;
CREATE TRIGGER kept_order_line_delete AFTER DELETE ON order_line BEGIN
  UPDATE kept_row_count SET n = n - (OLD.order_line_id <= upto),
    upto = MIN(upto, IFNULL((SELECT MAX(order_line_id) FROM order_line), 0))
  WHERE table_name = 'order_line';
END;
CREATE TRIGGER kept_order_line_move AFTER UPDATE OF order_line_id ON order_line BEGIN
  UPDATE kept_row_count SET n = n - (OLD.order_line_id <= upto) + (NEW.order_line_id <= upto),
    upto = MIN(upto, IFNULL((SELECT MAX(order_line_id) FROM order_line), 0))
  WHERE table_name = 'order_line';
END;
CREATE TEMP TABLE product_day AS
SELECT substr(biz_date, 1, 7) AS ym, product_id,
  SUM(CASE WHEN metric_id = 'gross_sales' THEN value END) AS gs,
  SUM(CASE WHEN metric_id = 'ad_cost' THEN value END) AS ad,
  SUM(CASE WHEN metric_id = 'units_sold' THEN value END) AS units,
  SUM(CASE WHEN metric_id = 'orders' THEN value END) AS orders,
  COUNT(CASE WHEN metric_id = 'gross_profit' THEN value END) AS ngp,
  COUNT(CASE WHEN metric_id = 'profit' THEN value END) AS np,
  COUNT(CASE WHEN metric_id = 'sns_orders' THEN value END) AS ns,
  COUNT(value) AS nv
FROM daily_metric WHERE source = 'computed' GROUP BY biz_date, product_id;
INSERT INTO metric_month_total (ym, product_id, metric_id, n, valued, total)
SELECT ym, product_id, 'left_gross_sales', COUNT(*), COUNT(gs), TOTAL(gs) FROM temp.product_day
WHERE np = 0 AND (COALESCE(gs, 0) <> 0 OR COALESCE(ad, 0) <> 0) GROUP BY 1, 2;
INSERT INTO metric_month_total (ym, product_id, metric_id, n, valued, total)
SELECT ym, product_id, 'left_ad_cost', COUNT(*), COUNT(ad), TOTAL(ad) FROM temp.product_day
WHERE np = 0 AND (COALESCE(gs, 0) <> 0 OR COALESCE(ad, 0) <> 0) GROUP BY 1, 2;
INSERT INTO metric_month_total (ym, product_id, metric_id, n, valued, total)
SELECT ym, product_id, 'valued_days', COUNT(*), COUNT(*), COUNT(*) FROM temp.product_day WHERE nv > 0 GROUP BY 1, 2;
INSERT INTO metric_month_total (ym, product_id, metric_id, n, valued, total)
SELECT ym, product_id, 'sales_on_gp_days', COUNT(*), COUNT(gs), TOTAL(gs) FROM temp.product_day WHERE ngp > 0 GROUP BY 1, 2;
INSERT INTO metric_month_total (ym, product_id, metric_id, n, valued, total)
SELECT ym, product_id, 'sales_on_profit_days', COUNT(*), COUNT(gs), TOTAL(gs) FROM temp.product_day WHERE np > 0 GROUP BY 1, 2;
INSERT INTO metric_month_total (ym, product_id, metric_id, n, valued, total)
SELECT ym, product_id, 'units_on_profit_days', COUNT(*), COUNT(units), TOTAL(units) FROM temp.product_day WHERE np > 0 GROUP BY 1, 2;
INSERT INTO metric_month_total (ym, product_id, metric_id, n, valued, total)
SELECT ym, product_id, 'orders_on_sns_days', COUNT(*), COUNT(orders), TOTAL(orders) FROM temp.product_day WHERE ns > 0 GROUP BY 1, 2;
DROP TABLE temp.product_day;
)sql");
}

}  // namespace store::schema_scripts
