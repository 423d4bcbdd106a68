// Migrations 41 to 58: the watched folder, the spreadsheet edition's values, promotion windows,
// cost switch-overs, tax-rate changes, the stock take and merchant-fulfilled stock.
#include "app/store/schema_scripts.hpp"

namespace store::schema_scripts {

// Registers the SQL scripts of schema versions 41 to 58, which add tables and also correct or move
// rows already stored. Ascending order matters: 43 reads the deal tables of version 22, 44 shifts
// the windows 43 has copied, and 48, 51 and 52 change tables of 45, 50 and 49. Where a primary key
// changes, a new table is filled from the old one, which is then dropped and its name taken over.
// Statement order counts as well: 44 moves manual rows before the API rows they are matched with,
// and 57 notes the earliest affected day before deleting the rows that show it.
void add_v41_to_v58(Registry& r) {
  // `file_intake` is keyed by content and `file_seen` by path. The same file under two names is
  // thus one intake row and two seen rows with equal hashes, while a file edited in place keeps
  // its path row, whose hash must be updated, and needs a new intake row. Size and time beside the
  // hash allow an unchanged file to be recognised without reading it again. As the hash in
  // `file_seen` may not be NULL, a path can be recorded only once its content has been hashed.
  r.migration(41)(R"sql(
CREATE TABLE file_intake (
  sha256 TEXT PRIMARY KEY,
  name TEXT,
  path TEXT,
  kind TEXT,
  size INTEGER,
  mtime TEXT,
  taken_at TEXT,
  status TEXT,
  message TEXT,
  rows INTEGER
);
CREATE INDEX ix_file_intake_at ON file_intake(taken_at);
CREATE TABLE file_seen (
  path TEXT PRIMARY KEY,
  size INTEGER,
  mtime TEXT,
  sha256 TEXT NOT NULL
);
)sql");

  // A frozen month is one row naming its source file plus one value per `row_id`. Values may not
  // be NULL, so a figure the month does not have is a missing row, not a zero. No foreign key
  // joins the two tables, and removing a month means deleting from both. `legacy_cost` holds a
  // single cost per SKU, since `valid_from` is not part of the key; a second date for the same SKU
  // overwrites the first or fails. The SKU need not exist in `sku`, and `applied_at` can stay NULL
  // for a cost that was imported but not applied.
  r.migration(42)(R"sql(
CREATE TABLE acct_frozen_month (
  ym TEXT PRIMARY KEY,
  file_name TEXT NOT NULL,
  file_sha256 TEXT NOT NULL,
  version TEXT,
  imported_at TEXT NOT NULL
);
CREATE TABLE acct_frozen (
  ym TEXT,
  row_id TEXT,
  value REAL NOT NULL,
  PRIMARY KEY (ym, row_id)
) WITHOUT ROWID;
CREATE TABLE legacy_cost (
  seller_sku TEXT PRIMARY KEY,
  cogs_incl_tax REAL NOT NULL,
  name TEXT,
  valid_from TEXT NOT NULL,
  file_sha256 TEXT NOT NULL,
  row_no INTEGER,
  imported_at TEXT NOT NULL,
  applied_at TEXT
) WITHOUT ROWID;
)sql");

  // Deal and coupon windows. The deals of the first records are copied over: a deal keeps its
  // short promotion id as window id when that id is its own, else its lower-case UUID.
  r.migration(43)(R"sql(
CREATE TABLE promo_window (
  window_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('deal', 'coupon')),
  plm_id TEXT,
  name TEXT,
  start_date TEXT NOT NULL,
  end_date TEXT NOT NULL,
  revenue REAL NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
CREATE TABLE promo_window_product (
  window_id TEXT NOT NULL,
  asin TEXT NOT NULL,
  revenue REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (window_id, asin)
) WITHOUT ROWID;
INSERT INTO promo_window
  (window_id, kind, plm_id, name, start_date, end_date, revenue, updated_at)
SELECT
  CASE WHEN r.promotion_id IS NOT NULL AND r.promotion_id <> ''
            AND NOT EXISTS (SELECT 1 FROM promotion_ref o
                            WHERE o.promotion_id = r.promotion_id AND o.plm_id <> r.plm_id)
       THEN 'deal:' || r.promotion_id
       ELSE 'plm:' || lower(r.plm_id) END,
  'deal', lower(r.plm_id), r.name, r.start_date, r.end_date,
  COALESCE((SELECT SUM(p.revenue) FROM promotion_product p WHERE p.plm_id = r.plm_id), 0),
  r.updated_at
FROM promotion_ref r
WHERE r.start_date IS NOT NULL AND r.start_date <> ''
  AND r.end_date IS NOT NULL AND r.end_date <> ''
ORDER BY r.plm_id
ON CONFLICT (window_id) DO NOTHING;
INSERT INTO promo_window_product (window_id, asin, revenue)
SELECT
  CASE WHEN r.promotion_id IS NOT NULL AND r.promotion_id <> ''
            AND NOT EXISTS (SELECT 1 FROM promotion_ref o
                            WHERE o.promotion_id = r.promotion_id AND o.plm_id <> r.plm_id)
       THEN 'deal:' || r.promotion_id
       ELSE 'plm:' || lower(r.plm_id) END,
  p.asin, p.revenue
FROM promotion_product p
JOIN promotion_ref r ON r.plm_id = p.plm_id
WHERE r.start_date IS NOT NULL AND r.start_date <> ''
  AND r.end_date IS NOT NULL AND r.end_date <> ''
ORDER BY r.plm_id, p.asin
ON CONFLICT (window_id, asin) DO NOTHING;
CREATE INDEX ix_sl_dealfee ON settlement_line(order_id)
  WHERE amount_type IN ('Deal Participation Fee', 'Deal Performance Based Fee',
                        'Coupon Participation Fee', 'Coupon Performance Based Fee');
CREATE INDEX ix_acct_txn_nosku_fee ON acct_txn(order_id)
  WHERE (sku IS NULL OR sku = '') AND m_fee <> 0;
CREATE INDEX ix_pcd_asin ON promo_cost_daily(biz_date) WHERE target_kind = 'asin';
)sql");

  // Amazon's older lightning-deal records began one day early. Days moved stay valid dates only.
  r.migration(44)(R"sql(
UPDATE sale_period AS m SET start_date = date(m.start_date, '+1 day')
WHERE m.source = 'manual' AND m.product_id IS NULL AND m.start_date < m.end_date
  AND date(m.start_date, '+1 day') IS NOT NULL
  AND EXISTS (SELECT 1 FROM sale_period p
              WHERE p.source = 'promotion_api' AND p.sale_name = 'タイムセール'
                AND p.start_date = m.start_date AND p.end_date = m.end_date
                AND p.start_date <= date('now', '-400 days'))
  AND NOT EXISTS (SELECT 1 FROM sale_period o
                  WHERE o.source IS NOT 'manual'
                    AND o.start_date = m.start_date AND o.end_date = m.end_date
                    AND NOT (o.source IS 'promotion_api' AND o.sale_name IS 'タイムセール'))
  AND NOT EXISTS (SELECT 1 FROM sale_period d
                  WHERE d.source = 'manual' AND d.product_id IS NULL
                    AND d.start_date = date(m.start_date, '+1 day') AND d.end_date = m.end_date);
UPDATE sale_period SET start_date = date(start_date, '+1 day')
WHERE source = 'promotion_api' AND sale_name = 'タイムセール' AND start_date < end_date
  AND start_date <= date('now', '-400 days')
  AND date(start_date, '+1 day') IS NOT NULL;
UPDATE promo_window SET start_date = date(start_date, '+1 day')
WHERE kind = 'deal' AND plm_id IS NOT NULL AND start_date < end_date
  AND date(start_date, '+1 day') IS NOT NULL
  AND EXISTS (SELECT 1 FROM promotion_ref r
              WHERE lower(r.plm_id) = lower(promo_window.plm_id)
                AND r.start_date = promo_window.start_date);
INSERT INTO app_setting (key, value, updated_at)
VALUES ('promo_window_rev', '1', datetime('now'))
ON CONFLICT (key) DO UPDATE
SET value = CAST(COALESCE(CAST(value AS INTEGER), 0) + 1 AS TEXT), updated_at = datetime('now');
)sql");

  // The partial unique index allows one waiting switch per SKU, while finished and cancelled ones
  // may pile up as history. SKU 7 can have two 'done' rows and one 'waiting' row; a second
  // 'waiting' row fails until the first is closed, and so does setting an old row back to
  // 'waiting' meanwhile. An insert that names no status is 'waiting' by default and falls under
  // the same rule. `fba_qty` may be NULL, so an unknown quantity stays distinct from zero, whereas
  // `own_qty` and `sold_qty` start at 0.
  r.migration(45)(R"sql(
CREATE TABLE cost_switch (
  id INTEGER PRIMARY KEY,
  sku_id INTEGER NOT NULL REFERENCES sku(sku_id),
  cogs_incl_tax REAL NOT NULL,
  old_cogs REAL NOT NULL,
  base_at TEXT NOT NULL,
  base_day TEXT NOT NULL,
  fba_qty INTEGER,
  own_qty INTEGER NOT NULL DEFAULT 0,
  sold_qty INTEGER NOT NULL DEFAULT 0,
  eta TEXT,
  counted_at TEXT,
  status TEXT NOT NULL DEFAULT 'waiting' CHECK (status IN ('waiting', 'done', 'cancelled')),
  switch_day TEXT,
  blend REAL,
  note TEXT,
  created_at TEXT NOT NULL,
  closed_at TEXT
);
CREATE UNIQUE INDEX ux_cost_switch_wait ON cost_switch(sku_id) WHERE status = 'waiting';
)sql");

  // SKU and day lead the index, so the lines of one SKU over a range of days form one unbroken
  // run. Status, price and tax follow so that a query using only these five columns is answered
  // from the index without visiting `order_line`; reading one more column loses that gain. IF NOT
  // EXISTS compares the name alone, so an index already called this is kept whatever its columns.
  r.migration(46)(R"sql(
CREATE INDEX IF NOT EXISTS ix_ol_tax
  ON order_line(seller_sku, biz_date, order_status, item_price, item_tax);
)sql");

  // A change is known by SKU, old rate and new rate, whatever its date or status. Going from 0.10
  // to 0.08 and later back gives two rows, but a repeat of the first change meets the existing
  // row, even one marked 'done' or 'skip', so a decision once taken is not asked for twice by a
  // plain insert. The rates are REAL and compared exactly: writers must round them alike, or 0.08
  // and 0.0800001 become two changes. The partial index covers open rows only and stays small as
  // they are decided.
  r.migration(47)(R"sql(
CREATE TABLE tax_change (
  id INTEGER PRIMARY KEY,
  sku_id INTEGER NOT NULL REFERENCES sku(sku_id),
  old_rate REAL NOT NULL,
  new_rate REAL NOT NULL,
  since TEXT NOT NULL,
  lines INTEGER NOT NULL DEFAULT 0,
  days INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'done', 'skip')),
  how TEXT,
  detected_at TEXT NOT NULL,
  decided_at TEXT,
  UNIQUE (sku_id, old_rate, new_rate)
);
CREATE INDEX ix_tax_change_open ON tax_change(status) WHERE status = 'open';
)sql");

  // Switches recorded before this step have no entry time, and the column stays NULL for them, so
  // readers must allow for that. `created_at`, by contrast, is set on every row.
  r.migration(48)(R"sql(
ALTER TABLE cost_switch ADD COLUMN entered_at TEXT;
)sql");

  // `stock_take` has one row per day and tracks the fetching of the ledger, with the number of
  // tries and the time of the next one; the other three tables hold quantities per day and SKU.
  // Ledger and snapshot rows may carry zeros, but `stock_own` refuses them: clearing a quantity
  // means deleting its row, and a missing row stands for none. The tables are joined by `take_day`
  // without foreign keys, so removing a day has to clear all four. A status outside the four
  // listed makes the write fail.
  r.migration(49)(R"sql(
CREATE TABLE stock_take (
  take_day TEXT PRIMARY KEY,
  ledger_status TEXT NOT NULL DEFAULT 'pending'
    CHECK (ledger_status IN ('pending', 'ok', 'error', 'gave_up')),
  ledger_report TEXT,
  ledger_report_at TEXT,
  ledger_at TEXT,
  ledger_rows INTEGER,
  ledger_dates TEXT,
  ledger_note TEXT,
  tries INTEGER NOT NULL DEFAULT 0,
  next_try_at TEXT,
  snap_at TEXT,
  snap_src TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE stock_ledger (
  take_day TEXT NOT NULL,
  seller_sku TEXT NOT NULL,
  sellable INTEGER NOT NULL DEFAULT 0,
  unsellable INTEGER NOT NULL DEFAULT 0,
  transit INTEGER NOT NULL DEFAULT 0,
  fnsku TEXT,
  PRIMARY KEY (take_day, seller_sku)
) WITHOUT ROWID;
CREATE TABLE stock_snap (
  take_day TEXT NOT NULL,
  seller_sku TEXT NOT NULL,
  working INTEGER NOT NULL DEFAULT 0,
  shipped INTEGER NOT NULL DEFAULT 0,
  receiving INTEGER NOT NULL DEFAULT 0,
  fulfillable INTEGER NOT NULL DEFAULT 0,
  unsellable INTEGER NOT NULL DEFAULT 0,
  reserved INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (take_day, seller_sku)
) WITHOUT ROWID;
CREATE TABLE stock_own (
  take_day TEXT NOT NULL,
  seller_sku TEXT NOT NULL,
  qty INTEGER NOT NULL CHECK (qty > 0),
  updated_at TEXT NOT NULL,
  PRIMARY KEY (take_day, seller_sku)
) WITHOUT ROWID;
)sql");

  // With the SKU alone as key, a SKU has one correction at a time, and a new `from_day` replaces
  // the old one; version 51 widens the key and carries these rows over. The corrected quantity and
  // the ledger's are kept as two counts, not as a difference, so a correction from 15 down to 12
  // passes the checks, where a stored -3 would not. Zero is a valid corrected quantity.
  r.migration(50)(R"sql(
CREATE TABLE stock_fix (
  seller_sku TEXT PRIMARY KEY,
  fba_qty INTEGER NOT NULL CHECK (fba_qty >= 0),
  ledger_was INTEGER NOT NULL CHECK (ledger_was >= 0),
  from_day TEXT NOT NULL,
  reason TEXT NOT NULL,
  updated_at TEXT NOT NULL
) WITHOUT ROWID;
)sql");

  // Several correction steps per SKU, one per first day.
  r.migration(51)(R"sql(
CREATE TABLE stock_fix_new (
  seller_sku TEXT NOT NULL,
  from_day TEXT NOT NULL,
  fba_qty INTEGER NOT NULL CHECK (fba_qty >= 0),
  ledger_was INTEGER NOT NULL CHECK (ledger_was >= 0),
  reason TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (seller_sku, from_day)
) WITHOUT ROWID;
INSERT INTO stock_fix_new (seller_sku, from_day, fba_qty, ledger_was, reason, updated_at)
SELECT seller_sku, from_day, fba_qty, ledger_was, reason, updated_at FROM stock_fix;
DROP TABLE stock_fix;
ALTER TABLE stock_fix_new RENAME TO stock_fix;
)sql");

  // Stock takes already stored get 0. The column has no CHECK, so unlike `ledger_status` it
  // accepts any integer.
  r.migration(52)(R"sql(
ALTER TABLE stock_take ADD COLUMN spot INTEGER NOT NULL DEFAULT 0;
)sql");

  // Removing the row, not blanking it, leaves the setting as in a database where it was never
  // written. Where the key is absent, the delete matches nothing and the step still succeeds.
  r.migration(53)(R"sql(
DELETE FROM app_setting WHERE key = 'stock_ledger_backfill';
)sql");

  // Any value stored under this key is lost and not carried over to another one; other settings
  // are untouched.
  r.migration(54)(R"sql(
DELETE FROM app_setting WHERE key = 'product_tab_max';
)sql");

  // Rows marked as entered by hand, and one settlement deal per package.
  r.migration(55)(R"sql(
ALTER TABLE acct_export_log ADD COLUMN how TEXT NOT NULL DEFAULT 'file';
CREATE UNIQUE INDEX ux_acct_export_log_settle ON acct_export_log(software, settlement_id)
  WHERE unit = 'settlement';
)sql");

  // A name the user changed is kept.
  r.migration(56)(R"sql(
UPDATE product SET display_name = '商品に分けられない広告費（ブランド広告など）'
WHERE product_id = 9999 AND display_name = '未配賦（ブランド広告など）';
)sql");

  // Sponsored Display spend was stored twice: once per product and once more without product.
  // The earliest affected day is recomputed (an earlier mark already stored stays).
  r.migration(57)(R"sql(
INSERT INTO app_setting (key, value, updated_at)
SELECT 'fee_recalc_from', MIN(d.biz_date), strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now')
FROM ads_product_daily d
WHERE d.ad_product = 'SD' AND d.attribution = 'unallocated'
  AND COALESCE(d.seller_sku, '') = '' AND COALESCE(d.asin, '') = ''
  AND EXISTS (SELECT 1 FROM ads_product_daily m
              WHERE m.ad_product = 'SD' AND m.biz_date = d.biz_date
                AND m.campaign_id = d.campaign_id AND m.attribution = 'measured')
GROUP BY d.ad_product  -- one row when there are duplicates, none otherwise
ON CONFLICT (key) DO UPDATE
SET value = CASE WHEN app_setting.value IS NULL OR excluded.value < app_setting.value
                 THEN excluded.value ELSE app_setting.value END,
    updated_at = excluded.updated_at;
DELETE FROM ads_product_daily
WHERE ad_product = 'SD' AND attribution = 'unallocated'
  AND COALESCE(seller_sku, '') = '' AND COALESCE(asin, '') = ''
  AND EXISTS (SELECT 1 FROM ads_product_daily m
              WHERE m.ad_product = 'SD' AND m.biz_date = ads_product_daily.biz_date
                AND m.campaign_id = ads_product_daily.campaign_id AND m.attribution = 'measured');
)sql");

  // Merchant-fulfilled stock, and stock alerts per SKU and stock kind.
  r.migration(58)(R"sql(
CREATE TABLE mfn_stock (
  taken_at_utc TEXT NOT NULL,
  seller_sku TEXT NOT NULL,
  asin TEXT,
  quantity INTEGER NOT NULL DEFAULT 0,
  pending INTEGER,
  status TEXT,
  PRIMARY KEY (taken_at_utc, seller_sku)
);
CREATE TABLE stock_alert_state_new (
  seller_sku TEXT NOT NULL,
  name TEXT,
  pack_qty INTEGER NOT NULL DEFAULT 1,
  state TEXT NOT NULL CHECK (state IN ('firing', 'acked')),
  level TEXT NOT NULL CHECK (level IN ('low', 'out')),
  opened_at TEXT NOT NULL,
  notified_at TEXT NOT NULL,
  ack_days REAL,
  ack_fulfillable INTEGER,
  acked_at TEXT,
  quiet INTEGER NOT NULL DEFAULT 0,
  last_days REAL,
  last_qty INTEGER,
  last_fulfillable INTEGER,
  last_inbound INTEGER,
  last_sold INTEGER,
  eval_at TEXT NOT NULL,
  seen INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL DEFAULT 'fba' CHECK (kind IN ('fba', 'own')),
  PRIMARY KEY (seller_sku, kind)
);
INSERT INTO stock_alert_state_new
  (seller_sku, name, pack_qty, state, level, opened_at, notified_at, ack_days, ack_fulfillable,
   acked_at, quiet, last_days, last_qty, last_fulfillable, last_inbound, last_sold, eval_at, seen,
   kind)
SELECT seller_sku, name, pack_qty, state, level, opened_at, notified_at, ack_days, ack_fulfillable,
       acked_at, quiet, last_days, last_qty, last_fulfillable, last_inbound, last_sold, eval_at, seen,
       'fba'
FROM stock_alert_state;
DROP TABLE stock_alert_state;
ALTER TABLE stock_alert_state_new RENAME TO stock_alert_state;
DELETE FROM app_setting WHERE key = 'stock_eval_key';
)sql");
}

}  // namespace store::schema_scripts
