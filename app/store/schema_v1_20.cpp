// Migrations 1 to 20: the first schema, the daily-metric key and audit basis, the system products
// and the default referral fee rule.
#include "app/store/schema_scripts.hpp"

namespace store::schema_scripts {

// Gives the registry twenty SQL scripts, numbered 1 to 20, each passed as one raw string to what
// r.migration(n) returns. The scripts build on each other, so they have to be applied in ascending
// order. Script 3 rebuilds daily_metric with source in its key, and script 8 reads that column
// while it copies the audit columns to metric_basis, before dropping them. Script 14 fills
// sku.asin from order_line. The system products take fixed ids from 9997 to 9999, and their
// inserts do nothing when the id or the code is already present.
void add_v1_to_v20(Registry& r) {
  // The first schema: raw reports, facts, dated assumptions, results and run records.
  r.migration(1)(R"sql(
CREATE TABLE raw_report (
  raw_id INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  report_type TEXT NOT NULL,
  period_start TEXT,
  period_end TEXT,
  fetched_at TEXT NOT NULL,
  content_sha256 TEXT NOT NULL,
  row_count INTEGER,
  note TEXT,
  UNIQUE (report_type, period_start, period_end, content_sha256)
);

CREATE TABLE order_line (
  order_line_id INTEGER PRIMARY KEY,
  amazon_order_id TEXT NOT NULL,
  order_item_id TEXT NOT NULL,
  seller_sku TEXT NOT NULL,
  asin TEXT,
  biz_date TEXT NOT NULL,
  purchased_at_utc TEXT,
  quantity INTEGER NOT NULL DEFAULT 0,
  item_price REAL,
  item_tax REAL,
  shipping_price REAL,
  promotion_discount REAL,
  order_status TEXT,
  fulfillment_channel TEXT,
  marketplace_id TEXT NOT NULL,
  currency TEXT NOT NULL DEFAULT 'JPY',
  raw_id INTEGER REFERENCES raw_report(raw_id),
  UNIQUE (amazon_order_id, order_item_id)
);

CREATE TABLE ads_daily (
  biz_date TEXT NOT NULL,
  campaign_id TEXT NOT NULL,
  portfolio_id TEXT,
  portfolio_name TEXT,
  impressions INTEGER DEFAULT 0,
  clicks INTEGER DEFAULT 0,
  cost REAL DEFAULT 0,
  purchases_7d INTEGER DEFAULT 0,
  sales_7d REAL DEFAULT 0,
  raw_id INTEGER REFERENCES raw_report(raw_id),
  PRIMARY KEY (biz_date, campaign_id)
);

CREATE TABLE promo_cost_daily (
  biz_date TEXT NOT NULL,
  target_kind TEXT NOT NULL,
  target_key TEXT NOT NULL,
  kind TEXT NOT NULL,
  amount REAL NOT NULL,
  basis TEXT,
  PRIMARY KEY (biz_date, target_kind, target_key, kind)
);

CREATE TABLE inventory_snapshot (
  taken_at_utc TEXT NOT NULL,
  seller_sku TEXT NOT NULL,
  asin TEXT,
  fnsku TEXT,
  fulfillable INTEGER DEFAULT 0,
  unsellable INTEGER DEFAULT 0,
  PRIMARY KEY (taken_at_utc, seller_sku)
);

CREATE TABLE settlement_processed (
  settlement_report_id TEXT PRIMARY KEY,
  processed_at TEXT NOT NULL,
  warn_count INTEGER DEFAULT 0
);

CREATE TABLE product (
  product_id INTEGER PRIMARY KEY,
  code TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  portfolio_name TEXT,
  legacy_sheet_name TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  sort_order INTEGER DEFAULT 0
);

CREATE TABLE sku (
  sku_id INTEGER PRIMARY KEY,
  product_id INTEGER NOT NULL REFERENCES product(product_id),
  seller_sku TEXT NOT NULL UNIQUE,
  asin TEXT,
  pack_qty INTEGER NOT NULL DEFAULT 1,
  active_from TEXT,
  active_to TEXT
);

CREATE TABLE referral_fee_rule (
  rule_id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  valid_from TEXT,
  valid_to TEXT,
  tiers_json TEXT NOT NULL,
  base TEXT NOT NULL DEFAULT 'discounted_price',
  rounding TEXT NOT NULL DEFAULT 'round0'
);

CREATE TABLE price_history (
  id INTEGER PRIMARY KEY,
  sku_id INTEGER NOT NULL REFERENCES sku(sku_id),
  valid_from TEXT NOT NULL,
  valid_to TEXT,
  list_price_incl_tax REAL NOT NULL,
  discount_rate REAL DEFAULT 0,
  source TEXT NOT NULL,
  confidence TEXT NOT NULL DEFAULT 'exact',
  evidence TEXT,
  created_at TEXT NOT NULL
);

CREATE TABLE cost_profile (
  id INTEGER PRIMARY KEY,
  sku_id INTEGER NOT NULL REFERENCES sku(sku_id),
  valid_from TEXT NOT NULL,
  valid_to TEXT,
  cogs_incl_tax REAL DEFAULT 0,
  shipping REAL DEFAULT 0,
  inbound_shipping REAL DEFAULT 0,
  storage REAL DEFAULT 0,
  outsourcing REAL DEFAULT 0,
  point_rate REAL DEFAULT 0,
  fee_rule_id INTEGER REFERENCES referral_fee_rule(rule_id),
  source TEXT NOT NULL,
  confidence TEXT NOT NULL DEFAULT 'exact',
  evidence TEXT,
  created_at TEXT NOT NULL
);

CREATE TABLE sale_period (
  id INTEGER PRIMARY KEY,
  product_id INTEGER REFERENCES product(product_id),
  start_date TEXT NOT NULL,
  end_date TEXT NOT NULL,
  sale_name TEXT,
  participating INTEGER NOT NULL DEFAULT 1,
  source TEXT,
  note TEXT
);

CREATE TABLE promo_adjust_rule (
  id INTEGER PRIMARY KEY,
  scope_type TEXT NOT NULL DEFAULT 'global',
  scope_id INTEGER,
  valid_from TEXT,
  valid_to TEXT,
  pct_of_revenue REAL,
  flat_per_day REAL,
  flat_per_unit REAL,
  note TEXT
);

CREATE TABLE portfolio_map (
  id INTEGER PRIMARY KEY,
  pattern TEXT NOT NULL,
  product_id INTEGER,
  "ignore" INTEGER NOT NULL DEFAULT 0,
  note TEXT
);

CREATE TABLE ignored_sku (
  seller_sku TEXT PRIMARY KEY,
  reason TEXT,
  ignored_at TEXT NOT NULL
);

CREATE TABLE daily_metric (
  biz_date TEXT NOT NULL,
  product_id INTEGER NOT NULL REFERENCES product(product_id),
  metric_id TEXT NOT NULL,
  value REAL,
  basis_json TEXT,
  source TEXT NOT NULL DEFAULT 'computed',
  engine_version TEXT,
  computed_at TEXT NOT NULL,
  PRIMARY KEY (biz_date, product_id, metric_id)
);

CREATE TABLE period_close (
  period_ym TEXT PRIMARY KEY,
  closed_at TEXT NOT NULL,
  engine_version TEXT,
  inputs_sha256 TEXT,
  note TEXT
);

CREATE TABLE daily_metric_frozen (
  period_ym TEXT NOT NULL,
  biz_date TEXT NOT NULL,
  product_id INTEGER NOT NULL,
  metric_id TEXT NOT NULL,
  value REAL,
  basis_json TEXT,
  PRIMARY KEY (period_ym, biz_date, product_id, metric_id)
);

CREATE TABLE known_discrepancy (
  id INTEGER PRIMARY KEY,
  scope TEXT,
  biz_date_from TEXT,
  biz_date_to TEXT,
  product_id INTEGER,
  metric_id TEXT,
  excel_value REAL,
  app_value REAL,
  cause TEXT,
  verdict TEXT NOT NULL,
  note TEXT,
  decided_at TEXT
);

CREATE TABLE verify_run (
  run_id INTEGER PRIMARY KEY,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  level TEXT,
  compared INTEGER DEFAULT 0,
  matched INTEGER DEFAULT 0,
  mismatched INTEGER DEFAULT 0,
  unexplained INTEGER DEFAULT 0,
  note TEXT
);

CREATE TABLE verify_diff (
  run_id INTEGER NOT NULL REFERENCES verify_run(run_id),
  biz_date TEXT,
  period_ym TEXT,
  product_id INTEGER,
  metric_id TEXT,
  excel_value REAL,
  app_value REAL,
  diff REAL,
  cause TEXT
);

CREATE TABLE job_run (
  job_id INTEGER PRIMARY KEY,
  job_kind TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  status TEXT,
  message TEXT
);

CREATE TABLE fetch_state (
  key TEXT PRIMARY KEY,
  last_fetched_on TEXT,
  updated_at TEXT
);

CREATE INDEX ix_ol_date_sku ON order_line(biz_date, seller_sku);
CREATE INDEX ix_ol_sku ON order_line(seller_sku);
CREATE INDEX ix_ads_pf ON ads_daily(biz_date, portfolio_name);
CREATE INDEX ix_prod_pf ON product(portfolio_name);
CREATE INDEX ix_sku_prod ON sku(product_id);
CREATE INDEX ix_ph ON price_history(sku_id, valid_from);
CREATE INDEX ix_cp ON cost_profile(sku_id, valid_from);
CREATE INDEX ix_sp ON sale_period(product_id, start_date);
CREATE INDEX ix_dm_metric ON daily_metric(metric_id, biz_date);
CREATE INDEX ix_vd_run ON verify_diff(run_id, cause);
)sql");

  // The column has no default, so order lines stored before this step read null for product_name
  // and readers must accept that. SQLite has no IF NOT EXISTS for ADD COLUMN: a second run on the
  // same database fails with a duplicate column error.
  r.migration(2)(R"sql(
ALTER TABLE order_line ADD COLUMN product_name TEXT;
)sql");

  // `source` joins the key of the daily metrics.
  r.migration(3)(R"sql(
CREATE TABLE daily_metric_new (
  biz_date TEXT NOT NULL,
  product_id INTEGER NOT NULL REFERENCES product(product_id),
  metric_id TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'computed',
  value REAL,
  basis_json TEXT,
  engine_version TEXT,
  computed_at TEXT NOT NULL,
  PRIMARY KEY (biz_date, product_id, metric_id, source)
);
INSERT INTO daily_metric_new
  (biz_date, product_id, metric_id, source, value, basis_json, engine_version, computed_at)
SELECT biz_date, product_id, metric_id, source, value, basis_json, engine_version, computed_at
FROM daily_metric;
DROP TABLE daily_metric;
ALTER TABLE daily_metric_new RENAME TO daily_metric;
CREATE INDEX ix_dm_metric ON daily_metric(metric_id, biz_date);
CREATE INDEX ix_dm_src ON daily_metric(source, biz_date);
)sql");

  // There is no foreign key to order_line, so a row here can name an order which that table does
  // not hold. Each row must give a reason, while detail and amount may stay null. The primary key
  // starts with amazon_order_id and cannot serve a search by reason, hence the separate index.
  r.migration(4)(R"sql(
CREATE TABLE excluded_order (
  amazon_order_id TEXT NOT NULL,
  order_item_id TEXT,
  reason TEXT NOT NULL,
  detail TEXT,
  amount REAL,
  detected_at TEXT NOT NULL,
  PRIMARY KEY (amazon_order_id, order_item_id)
);
CREATE INDEX ix_ex_reason ON excluded_order(reason);
)sql");

  // ads_daily holds one row per day and campaign; this key also splits by ad_product, SKU and
  // ASIN, so one campaign can have many rows on a day. An insert that leaves out attribution is
  // stored as 'measured', so a row of another kind must set it. In the primary key ad_product
  // stands between the date and the SKU, so a search by day and SKU could seek on the day alone;
  // ix_apd_sku lets it seek on both.
  r.migration(5)(R"sql(
CREATE TABLE ads_product_daily (
  biz_date TEXT NOT NULL,
  ad_product TEXT NOT NULL,
  seller_sku TEXT,
  asin TEXT,
  campaign_id TEXT,
  impressions INTEGER DEFAULT 0,
  clicks INTEGER DEFAULT 0,
  cost REAL DEFAULT 0,
  purchases INTEGER DEFAULT 0,
  sales REAL DEFAULT 0,
  attribution TEXT NOT NULL DEFAULT 'measured',
  PRIMARY KEY (biz_date, ad_product, seller_sku, asin, campaign_id)
);
CREATE INDEX ix_apd_sku ON ads_product_daily(biz_date, seller_sku);
CREATE INDEX ix_apd_attr ON ads_product_daily(attribution, biz_date);
)sql");

  // One row per key. The value column has text affinity, so a number written as 5 comes back as
  // the text '5' and the reader has to convert it. A key stored with a null value is a different
  // state from a key with no row.
  r.migration(6)(R"sql(
CREATE TABLE app_setting (
  key TEXT PRIMARY KEY,
  value TEXT,
  updated_at TEXT
);
)sql");

  // System product: advertising that cannot be split to products.
  r.migration(7)(R"sql(
INSERT INTO product (product_id, code, display_name, portfolio_name, legacy_sheet_name, status, sort_order)
SELECT 9999, '__unallocated__', '未配賦（ブランド広告など）', NULL, NULL, 'system', 9999
WHERE NOT EXISTS (SELECT 1 FROM product WHERE product_id = 9999 OR code = '__unallocated__');
)sql");

  // The audit basis moves out of the per-metric rows: one row per day, group and source.
  r.migration(8)(R"sql(
CREATE TABLE metric_basis (
  biz_date TEXT NOT NULL,
  product_id INTEGER NOT NULL,
  source TEXT NOT NULL,
  basis_json TEXT,
  engine_version TEXT,
  computed_at TEXT,
  PRIMARY KEY (biz_date, product_id, source)
);
INSERT OR IGNORE INTO metric_basis
  (biz_date, product_id, source, basis_json, engine_version, computed_at)
SELECT biz_date, product_id, source, MAX(basis_json), MAX(engine_version), MAX(computed_at)
FROM daily_metric
GROUP BY biz_date, product_id, source;
ALTER TABLE daily_metric DROP COLUMN basis_json;
ALTER TABLE daily_metric DROP COLUMN engine_version;
ALTER TABLE daily_metric DROP COLUMN computed_at;
)sql");

  // One row per ASIN. An insert that leaves out found stores 1, so the opposite result has to be
  // written as 0. parent_asin is not a foreign key, so a child can be stored before its parent or
  // without it; the index finds the children of one parent without a full scan.
  r.migration(9)(R"sql(
CREATE TABLE catalog_item (
  asin TEXT PRIMARY KEY,
  parent_asin TEXT,
  variation_theme TEXT,
  item_name TEXT,
  brand TEXT,
  size TEXT,
  image_url TEXT,
  found INTEGER NOT NULL DEFAULT 1,
  fetched_at TEXT
);
CREATE INDEX ix_catalog_parent ON catalog_item(parent_asin);
)sql");

  // System product: SKUs taken out of a group.
  r.migration(10)(R"sql(
INSERT INTO product (product_id, code, display_name, portfolio_name, legacy_sheet_name, status, sort_order)
SELECT 9998, '__unassigned__', '未割り当て', NULL, NULL, 'system', 9998
WHERE NOT EXISTS (SELECT 1 FROM product WHERE product_id = 9998 OR code = '__unassigned__');
)sql");

  // The new index starts with seller_sku, so it serves every search the dropped one did, and it
  // can also seek to a date range within one SKU: thirty days of one SKU are read as one run of
  // entries in date order. ix_ol_date_sku has the columns the other way round and stays for
  // searches that start from the day.
  r.migration(11)(R"sql(
CREATE INDEX IF NOT EXISTS ix_ol_sku_date ON order_line(seller_sku, biz_date);
DROP INDEX IF EXISTS ix_ol_sku;
)sql");

  // The primary key starts with the day and the other two indexes with metric_id and source, so
  // none of them leads with the product. This one reads a single product over a range of days
  // directly. DROP TABLE also removes a table's indexes, so a later rebuild of daily_metric like
  // the one in migration 3 must create this index again.
  r.migration(12)(R"sql(
CREATE INDEX IF NOT EXISTS ix_dm_prod_date ON daily_metric(product_id, biz_date);
)sql");

  // product_id may be null, so a mark can stand for a day without naming a product. No unique key
  // covers product, day and kind: the same mark can be stored twice, and mark_id tells the rows
  // apart. Both timestamps lack a default and must be given on insert.
  r.migration(13)(R"sql(
CREATE TABLE IF NOT EXISTS day_mark (
  mark_id INTEGER PRIMARY KEY,
  product_id INTEGER REFERENCES product(product_id),
  biz_date TEXT NOT NULL,
  kind TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_mark_prod_date ON day_mark(product_id, biz_date);
)sql");

  // Each SKU without an ASIN takes the largest ASIN of its order lines.
  r.migration(14)(R"sql(
UPDATE sku
SET asin = (SELECT MAX(o.asin) FROM order_line o
            WHERE o.seller_sku = sku.seller_sku AND o.asin IS NOT NULL)
WHERE asin IS NULL;
)sql");

  // Holds both columns, so the ASINs of one product can be read from the index without visiting
  // the sku rows. It comes after migration 14, whose bulk update of asin therefore does not have
  // to maintain it.
  r.migration(15)(R"sql(
CREATE INDEX IF NOT EXISTS ix_sku_prod_asin ON sku(product_id, asin);
)sql");

  // The default referral fee rule, only into an empty table.
  r.migration(16)(R"sql(
INSERT INTO referral_fee_rule (name, valid_from, valid_to, tiers_json, base, rounding)
SELECT '標準（カテゴリに合わせて要確認）', NULL, NULL,
       '[{"lt":750,"rate":0.054},{"lt":1500,"rate":0.084},{"rate":0.104}]',
       'discounted_price', 'round0'
WHERE NOT EXISTS (SELECT 1 FROM referral_fee_rule);
)sql");

  // System product: SKUs not yet in a group.
  r.migration(17)(R"sql(
INSERT INTO product (product_id, code, display_name, portfolio_name, legacy_sheet_name, status, sort_order)
SELECT 9997, '__unregistered__', 'グループ未設定', NULL, NULL, 'system', 9997
WHERE NOT EXISTS (SELECT 1 FROM product WHERE product_id = 9997 OR code = '__unregistered__');
)sql");

  // Matches by code rather than by id 9997, because migration 17 also skips its insert when a row
  // with this code exists under another id. Such a row may carry a different display name, and
  // this sets it. After a fresh insert by migration 17 the name is already the same and nothing
  // changes.
  r.migration(18)(R"sql(
UPDATE product SET display_name = 'グループ未設定' WHERE code = '__unregistered__';
)sql");

  // Freight per self-shipped order line; null means not entered.
  r.migration(19)(R"sql(
ALTER TABLE cost_profile ADD COLUMN shipping_mfn REAL;
)sql");

  // The price is part of the key, so estimates for one ASIN at 1480 and 1500 on the same day are
  // two rows, while currency is outside it. WITHOUT ROWID stores the rows in the primary key's own
  // tree, so a lookup by the full key takes one search. referral_fee and fba_fee may be null,
  // which differs from a fee of 0 and makes a plain SQL sum null; the other two fees default to 0.
  // A row counts as 'ok' unless the insert sets status.
  r.migration(20)(R"sql(
CREATE TABLE IF NOT EXISTS fee_estimate_cache (
  asin TEXT NOT NULL,
  price INTEGER NOT NULL,
  observed_on TEXT NOT NULL,
  currency TEXT NOT NULL DEFAULT 'JPY',
  referral_fee REAL,
  variable_closing_fee REAL NOT NULL DEFAULT 0,
  per_item_fee REAL NOT NULL DEFAULT 0,
  fba_fee REAL,
  status TEXT NOT NULL DEFAULT 'ok',
  note TEXT,
  fetched_at TEXT NOT NULL,
  PRIMARY KEY (asin, price, observed_on)
) WITHOUT ROWID;
)sql");
}

}  // namespace store::schema_scripts
