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
  // The taxed order lines of each SKU-month summed as the rate steps read them, and the steps of
  // every SKU built from them, kept so that a recompute of a few days need not read the whole order
  // history. Every change of an order line marks its SKU-month (before and after the change) stale
  // in the same statement; readers take a stale SKU-month from the lines and the steps of its SKU
  // from its months, and the metric driver rewrites both and clears the mark. Every SKU-month that
  // exists starts out stale. A mark is added only where none is (a conflict clause
  // inside a trigger gives way to the one of the statement that fires it, such as an upsert's),
  // and a line whose SKU-month is marked already runs no statement of its trigger.
  r.migration(60)(R"sql(
CREATE TABLE tax_month (
  seller_sku TEXT NOT NULL,
  ym TEXT NOT NULL,
  lines INTEGER NOT NULL,
  days INTEGER NOT NULL,
  first_day TEXT NOT NULL,
  last_day TEXT NOT NULL,
  price REAL NOT NULL,
  tax REAL NOT NULL,
  zero_lines INTEGER NOT NULL,
  low REAL NOT NULL,
  high REAL NOT NULL,
  PRIMARY KEY (seller_sku, ym)
) WITHOUT ROWID;
CREATE INDEX ix_tax_month_ym ON tax_month(ym, seller_sku, price);
CREATE TABLE tax_step (
  seller_sku TEXT NOT NULL,
  seq INTEGER NOT NULL,
  start TEXT NOT NULL,
  rate REAL NOT NULL,
  lines INTEGER NOT NULL,
  days INTEGER NOT NULL,
  last TEXT NOT NULL,
  ready TEXT,
  origin TEXT NOT NULL,
  PRIMARY KEY (seller_sku, seq)
) WITHOUT ROWID;
CREATE TABLE tax_month_stale (
  seller_sku TEXT NOT NULL,
  ym TEXT NOT NULL,
  PRIMARY KEY (seller_sku, ym)
) WITHOUT ROWID;
CREATE TRIGGER tr_ol_tax_insert AFTER INSERT ON order_line
WHEN NOT EXISTS (SELECT 1 FROM tax_month_stale WHERE seller_sku = NEW.seller_sku
                 AND ym = substr(NEW.biz_date, 1, 7))
BEGIN
  INSERT INTO tax_month_stale (seller_sku, ym) VALUES (NEW.seller_sku, substr(NEW.biz_date, 1, 7));
END;
CREATE TRIGGER tr_ol_tax_delete AFTER DELETE ON order_line
WHEN NOT EXISTS (SELECT 1 FROM tax_month_stale WHERE seller_sku = OLD.seller_sku
                 AND ym = substr(OLD.biz_date, 1, 7))
BEGIN
  INSERT INTO tax_month_stale (seller_sku, ym) VALUES (OLD.seller_sku, substr(OLD.biz_date, 1, 7));
END;
CREATE TRIGGER tr_ol_tax_update AFTER UPDATE OF seller_sku, biz_date, order_status, item_price, item_tax
ON order_line
WHEN OLD.seller_sku IS NOT NEW.seller_sku OR OLD.biz_date IS NOT NEW.biz_date
  OR OLD.order_status IS NOT NEW.order_status OR OLD.item_price IS NOT NEW.item_price
  OR OLD.item_tax IS NOT NEW.item_tax
BEGIN
  INSERT INTO tax_month_stale (seller_sku, ym) SELECT OLD.seller_sku, substr(OLD.biz_date, 1, 7)
  WHERE NOT EXISTS (SELECT 1 FROM tax_month_stale WHERE seller_sku = OLD.seller_sku
                    AND ym = substr(OLD.biz_date, 1, 7));
  INSERT INTO tax_month_stale (seller_sku, ym) SELECT NEW.seller_sku, substr(NEW.biz_date, 1, 7)
  WHERE NOT EXISTS (SELECT 1 FROM tax_month_stale WHERE seller_sku = NEW.seller_sku
                    AND ym = substr(NEW.biz_date, 1, 7));
END;
INSERT INTO tax_month_stale (seller_sku, ym)
SELECT seller_sku, substr(biz_date, 1, 7) FROM order_line GROUP BY 1, 2;
)sql");
}

}  // namespace store::schema_scripts
