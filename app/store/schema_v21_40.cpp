// Migrations 21 to 40: promotions, settlements stored line by line, accounting transactions, the
// first freee export tables, stock alerts and step timings.
#include "app/store/schema_scripts.hpp"

namespace store::schema_scripts {

// Registers the SQL scripts of schema versions 21 to 40 under their numbers, each one written
// against the schema the lower numbers leave behind. They need ascending order: 26 fills a column
// that 25 adds, 29 looks up report ids in the settlement headers of 23, and 33 copies the export
// tables of 31 before dropping them. The alert table of 34 gains a column in 35 and is dropped and
// built anew in 36. Tables such as `sale_period`, `order_line` and `app_setting` are altered or
// updated without being created here, so they must exist before the first step that touches them.
void add_v21_to_v40(Registry& r) {
  // Rows stored before this step get a NULL `ext_id`, and the partial index leaves them out, so
  // old duplicates cannot make its creation fail. One external id may cover several products of a
  // source, but not the same product twice. SQLite counts NULLs as distinct, so two rows with the
  // same `ext_id` and no `product_id` are both accepted. An upsert on these columns must repeat
  // the WHERE clause in its conflict target, or the index does not match.
  r.migration(21)(R"sql(
ALTER TABLE sale_period ADD COLUMN ext_id TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS ux_sp_ext ON sale_period(source, ext_id, product_id)
  WHERE ext_id IS NOT NULL;
)sql");

  // The first deal records; superseded by the promotion windows of version 43.
  r.migration(22)(R"sql(
CREATE TABLE promotion_ref (
  plm_id TEXT PRIMARY KEY,
  promotion_id TEXT,
  name TEXT,
  start_date TEXT,
  end_date TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE promotion_product (
  plm_id TEXT NOT NULL,
  asin TEXT NOT NULL,
  revenue REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (plm_id, asin)
);
)sql");

  // `seq` keeps apart lines of a settlement that are otherwise identical, so a writer must number
  // them without repeats. WITHOUT ROWID stores the lines in key order, which puts those of one
  // settlement next to each other, and makes both key columns refuse NULL although they are not
  // declared so. No foreign key ties the two tables: deleting a header leaves its lines in place,
  // and whoever replaces a settlement has to handle both.
  r.migration(23)(R"sql(
CREATE TABLE settlement_header (
  settlement_id TEXT PRIMARY KEY,
  report_id TEXT,
  start_date TEXT,
  end_date TEXT,
  deposit_date TEXT,
  total_amount REAL,
  currency TEXT,
  row_count INTEGER NOT NULL DEFAULT 0,
  fetched_at TEXT NOT NULL
);
CREATE TABLE settlement_line (
  settlement_id TEXT,
  seq INTEGER,
  transaction_type TEXT,
  order_id TEXT,
  order_item_id TEXT,
  adjustment_id TEXT,
  amount_type TEXT,
  amount_description TEXT,
  promotion_id TEXT,
  amount REAL NOT NULL,
  sku TEXT,
  quantity INTEGER,
  posted_date TEXT,
  posted_biz_date TEXT,
  fulfillment_id TEXT,
  PRIMARY KEY (settlement_id, seq)
) WITHOUT ROWID;
CREATE INDEX ix_sl_biz ON settlement_line(posted_biz_date);
CREATE INDEX ix_sl_order ON settlement_line(order_id);
)sql");

  // Accounting transactions in the shape of the monthly transaction file.
  r.migration(24)(R"sql(
CREATE TABLE acct_txn (
  txn_id INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  src_ref TEXT NOT NULL,
  ym TEXT NOT NULL,
  biz_date TEXT NOT NULL,
  posted_at TEXT,
  settlement_id TEXT,
  txn_type TEXT NOT NULL,
  raw_type TEXT,
  order_id TEXT,
  sku TEXT,
  description TEXT,
  quantity INTEGER,
  status TEXT,
  m_principal REAL NOT NULL DEFAULT 0,
  m_principal_tax REAL NOT NULL DEFAULT 0,
  m_shipping REAL NOT NULL DEFAULT 0,
  m_shipping_tax REAL NOT NULL DEFAULT 0,
  m_giftwrap REAL NOT NULL DEFAULT 0,
  m_giftwrap_tax REAL NOT NULL DEFAULT 0,
  m_points REAL NOT NULL DEFAULT 0,
  m_promo REAL NOT NULL DEFAULT 0,
  m_promo_tax REAL NOT NULL DEFAULT 0,
  m_withheld_tax REAL NOT NULL DEFAULT 0,
  m_fee REAL NOT NULL DEFAULT 0,
  m_fba_fee REAL NOT NULL DEFAULT 0,
  m_other_fee REAL NOT NULL DEFAULT 0,
  m_other REAL NOT NULL DEFAULT 0,
  m_total REAL NOT NULL DEFAULT 0
);
CREATE TABLE acct_source_month (
  ym TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  set_by TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE acct_account_map (
  key TEXT PRIMARY KEY,
  row_id TEXT NOT NULL,
  lang TEXT NOT NULL,
  verified INTEGER DEFAULT 1,
  note TEXT,
  updated_at TEXT
);
CREATE TABLE acct_manual (
  ym TEXT,
  key TEXT,
  value REAL,
  note TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (ym, key)
);
CREATE INDEX ix_acct_txn_ym ON acct_txn(ym, source);
CREATE INDEX ix_acct_txn_sid ON acct_txn(settlement_id);
)sql");

  // The settlement that pays each row: settlement rows pay themselves; file rows are paid by
  // their settlement unless still reserved.
  r.migration(25)(R"sql(
ALTER TABLE acct_txn ADD COLUMN release_txn_id TEXT;
ALTER TABLE acct_txn ADD COLUMN pay_sid TEXT;
CREATE INDEX ix_acct_txn_pay ON acct_txn(pay_sid);
CREATE TABLE fin_release (
  release_txn_id TEXT PRIMARY KEY,
  settlement_id TEXT NOT NULL,
  posted_at TEXT,
  amount REAL
);
CREATE INDEX ix_fin_release_sid ON fin_release(settlement_id);
UPDATE acct_txn SET pay_sid = src_ref WHERE source = 'api';
UPDATE acct_txn SET pay_sid = settlement_id
WHERE source = 'csv' AND (status IS NULL OR status <> '留保中');
)sql");

  // Repeats the last update of version 25 for file rows whose `pay_sid` is still empty; where 25
  // has only just run, it changes nothing. The test for a NULL status is needed because `NULL <>
  // '留保中'` yields NULL, which would drop the row from the update. For example, a row with
  // settlement 'S1' and no status gets 'S1', while one with status '留保中' keeps its NULL and so
  // counts as not yet paid.
  r.migration(26)(R"sql(
UPDATE acct_txn SET pay_sid = settlement_id
WHERE source = 'csv' AND pay_sid IS NULL AND (status IS NULL OR status <> '留保中');
)sql");

  // SQLite accepts a NOT NULL column on an existing table only with a default that is not NULL,
  // hence the zeros. Snapshots taken before this step therefore read 0 in all six columns, which
  // cannot be told from a quantity that was really zero.
  r.migration(27)(R"sql(
ALTER TABLE inventory_snapshot ADD COLUMN inbound_working INTEGER NOT NULL DEFAULT 0;
ALTER TABLE inventory_snapshot ADD COLUMN inbound_shipped INTEGER NOT NULL DEFAULT 0;
ALTER TABLE inventory_snapshot ADD COLUMN inbound_receiving INTEGER NOT NULL DEFAULT 0;
ALTER TABLE inventory_snapshot ADD COLUMN reserved_customer INTEGER NOT NULL DEFAULT 0;
ALTER TABLE inventory_snapshot ADD COLUMN reserved_total INTEGER NOT NULL DEFAULT 0;
ALTER TABLE inventory_snapshot ADD COLUMN researching INTEGER NOT NULL DEFAULT 0;
)sql");

  // Folds the longer name into the plain one, for rows from the promotion API only; a row of
  // another source with the same name keeps it. Version 44 finds these deals by the exact text
  // 'タイムセール', so the rows renamed here are within its reach too.
  r.migration(28)(R"sql(
UPDATE sale_period SET sale_name = 'タイムセール'
WHERE source = 'promotion_api' AND sale_name = '特選タイムセール';
)sql");

  // Reports whose header is stored already have their lines stored.
  r.migration(29)(R"sql(
ALTER TABLE settlement_processed ADD COLUMN persisted INTEGER NOT NULL DEFAULT 0;
UPDATE settlement_processed SET persisted = 1
WHERE settlement_report_id IN
  (SELECT report_id FROM settlement_header WHERE report_id IS NOT NULL);
)sql");

  // An invoice has one row, so fetching it again, for instance after its status changed, has to
  // update that row; a plain second insert fails on the key. Net amount, tax and gross amount are
  // separate columns with no check that they add up, and each is 0 when the writer leaves it out.
  // The billed period may be NULL, but `invoice_date` may not, so a selection by that date misses
  // no invoice.
  r.migration(30)(R"sql(
CREATE TABLE ads_invoice (
  invoice_id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  invoice_date TEXT NOT NULL,
  from_date TEXT,
  to_date TEXT,
  amount_ex REAL NOT NULL DEFAULT 0,
  tax REAL NOT NULL DEFAULT 0,
  amount_incl REAL NOT NULL DEFAULT 0,
  currency TEXT,
  fees REAL NOT NULL DEFAULT 0,
  product_group TEXT,
  country TEXT,
  fetched_at TEXT NOT NULL
);
CREATE INDEX ix_ads_invoice_date ON ads_invoice(invoice_date);
)sql");

  // The first, freee-only export tables; replaced at version 33.
  r.migration(31)(R"sql(
CREATE TABLE freee_map (
  key TEXT PRIMARY KEY,
  account TEXT NOT NULL,
  tax TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE freee_export (
  ref_number TEXT PRIMARY KEY,
  ym TEXT NOT NULL,
  unit TEXT NOT NULL,
  settlement_id TEXT,
  issue_date TEXT NOT NULL,
  amount INTEGER NOT NULL,
  n_lines INTEGER NOT NULL DEFAULT 0,
  journal_sha256 TEXT NOT NULL,
  file TEXT,
  written_at TEXT NOT NULL
);
CREATE INDEX ix_freee_export_ym ON freee_export(ym, unit);
)sql");

  // freee takes reference numbers of at most 20 characters.
  r.migration(32)(R"sql(
DELETE FROM freee_export WHERE length(ref_number) > 20;
)sql");

  // One export map and one export log for every accounting package.
  r.migration(33)(R"sql(
CREATE TABLE acct_export_map (
  software TEXT NOT NULL,
  key TEXT NOT NULL,
  account TEXT NOT NULL,
  sub TEXT NOT NULL DEFAULT '',
  tax TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (software, key)
);
CREATE TABLE acct_export_log (
  software TEXT NOT NULL,
  ref_number TEXT NOT NULL,
  ym TEXT NOT NULL,
  unit TEXT NOT NULL,
  settlement_id TEXT,
  issue_date TEXT NOT NULL,
  amount INTEGER NOT NULL,
  n_lines INTEGER NOT NULL DEFAULT 0,
  journal_sha256 TEXT NOT NULL,
  file TEXT,
  written_at TEXT NOT NULL,
  PRIMARY KEY (software, ref_number)
);
INSERT INTO acct_export_map (software, key, account, sub, tax, updated_at)
SELECT 'freee', key, account, '', tax, updated_at FROM freee_map;
INSERT INTO acct_export_log
  (software, ref_number, ym, unit, settlement_id, issue_date, amount, n_lines, journal_sha256,
   file, written_at)
SELECT 'freee', ref_number, ym, unit, settlement_id, issue_date, amount, n_lines, journal_sha256,
       file, written_at
FROM freee_export;
CREATE INDEX ix_acct_export_log_ym ON acct_export_log(ym, software);
DROP TABLE freee_map;
DROP TABLE freee_export;
)sql");

  // Stock alerts per product group, and read marks of the maker's notices.
  r.migration(34)(R"sql(
CREATE TABLE stock_alert_state (
  product_id INTEGER PRIMARY KEY REFERENCES product(product_id),
  state TEXT NOT NULL CHECK (state IN ('firing', 'acked')),
  level TEXT NOT NULL CHECK (level IN ('low', 'out')),
  sku_sig TEXT NOT NULL,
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
  eval_at TEXT NOT NULL
);
CREATE TABLE notice_read (
  key TEXT PRIMARY KEY,
  read_at TEXT,
  dismissed_at TEXT
);
)sql");

  // Alerts already open start as not seen. The flag survives only until version 36, which drops
  // the table with its rows and creates it again with a `seen` column of its own.
  r.migration(35)(R"sql(
ALTER TABLE stock_alert_state ADD COLUMN seen INTEGER NOT NULL DEFAULT 0;
)sql");

  // Stock alerts per SKU. No state is carried over: the next evaluation rebuilds it in full.
  r.migration(36)(R"sql(
DROP TABLE stock_alert_state;
CREATE TABLE stock_alert_state (
  seller_sku TEXT PRIMARY KEY,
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
  seen INTEGER NOT NULL DEFAULT 0
);
DELETE FROM app_setting WHERE key IN ('stock_eval_key', 'stock_ungrouped_n');
)sql");

  // `step_key` is not unique: a step can have many rows, one for each recorded run. `id` is
  // SQLite's rowid and is assigned on insert, normally one above the highest present, so the index
  // on step and id gives the latest times of a step by reading backwards, without a sort.
  // `skipped` and `partial` stand beside `status`, so an average of `sec` has to filter on them if
  // such runs should not count.
  r.migration(37)(R"sql(
CREATE TABLE ingest_step_time (
  id INTEGER PRIMARY KEY,
  run_started_at TEXT,
  step_key TEXT NOT NULL,
  sec REAL NOT NULL,
  status TEXT NOT NULL,
  skipped INTEGER NOT NULL DEFAULT 0,
  partial INTEGER NOT NULL DEFAULT 0,
  recorded_at TEXT NOT NULL
);
CREATE INDEX ix_ingest_step_time_key ON ingest_step_time(step_key, id);
)sql");

  // The part of promotions and FBA fees that offsets shipping charged to the buyer.
  r.migration(38)(R"sql(
ALTER TABLE acct_txn ADD COLUMN m_ship_off_promo REAL NOT NULL DEFAULT 0;
ALTER TABLE acct_txn ADD COLUMN m_ship_off_fee REAL NOT NULL DEFAULT 0;
ALTER TABLE acct_txn ADD COLUMN ship_split INTEGER NOT NULL DEFAULT 0;
)sql");

  // Both columns come without a default, so every line already stored has a NULL `sns`, meaning
  // unknown, which must not be read as 0. The partial index holds just those unknown lines by day:
  // it starts with all existing rows and shrinks as values are filled in. A query can use it only
  // if it asks for `sns IS NULL` itself.
  r.migration(39)(R"sql(
ALTER TABLE order_line ADD COLUMN promotion_ids TEXT;
ALTER TABLE order_line ADD COLUMN sns INTEGER;
CREATE INDEX ix_ol_sns_unknown ON order_line(biz_date) WHERE sns IS NULL;
)sql");

  // The question about groups at start is asked again of those who had turned it off.
  r.migration(40)(R"sql(
UPDATE app_setting
SET value = '1', updated_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now')
WHERE key = 'group_ask_on_start' AND value = '0';
)sql");
}

}  // namespace store::schema_scripts
