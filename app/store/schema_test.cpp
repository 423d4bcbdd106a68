/*
 * Runs the migrations on temporary databases and compares the outcome as text. One group of tests
 * pins the final schema: version numbers, seed rows, columns, keys and indexes. Another plants
 * rows at an earlier version, migrates on and reads back what the scripts made of them, mostly
 * through run_step_cases. A third changes rows after migrating and looks at which marks or stamps
 * the triggers moved. The planted SQL has to fit the tables as they stood at the version it runs
 * on, not as they are in the final schema.
 */
#include "app/store/db.hpp"
#include "app/store/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/store/tables.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

using store::migrate_to;
using store::MigrationList;
using store::testing::rows;
using store::testing::TempDb;

// The single quotes belong to the text, so it can be pasted straight after GLOB in a query. The
// pattern has no star and therefore has to match the whole value: a time with fractions of a
// second, or one ending in Z, does not pass.
const char* const ISO_UTC_GLOB =
    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]+00:00'";
// The form SQLite's own datetime() gives, with a space and no offset. Some scripts write this form
// and others the one above, so each test picks the pattern of the script it checks.
const char* const SQLITE_DATETIME_GLOB =
    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'";

// An underscore is a wildcard in LIKE, so it is escaped to drop just the names that begin with
// sqlite_, such as sqlite_sequence. The order by name lets the result be compared with a sorted
// list.
std::vector<std::string> table_names(SQLite::Database& db) {
  std::vector<std::string> out;
  SQLite::Statement q(db,
                      "SELECT name FROM sqlite_master WHERE type = 'table' "
                      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// The inner query sorts by cid before the names are joined, so the text shows the columns in table
// order. For a table that does not exist, group_concat runs over no rows and yields NULL, which no
// expected column list equals.
std::string columns_of(SQLite::Database& db, const std::string& table) {
  return rows(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('" +
                      table + "') ORDER BY cid)");
}

// Everything that makes up the schema: objects with their SQL, and each table's columns in order
// with type, constraint, default and key position.
std::string schema_dump(SQLite::Database& db) {
  // sqlite_master covers tables, indexes and triggers alike, so a trigger that differs shows up
  // here too. SQLite's automatic indexes for keys are left out through their sqlite_ names. The
  // columns are added per table from table_xinfo, which also lists hidden and generated columns
  // that table_info omits. "notnull" is quoted because it is a keyword in SQLite.
  std::string out = rows(db,
                         "SELECT type, name, tbl_name, sql FROM sqlite_master "
                         "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY type, name");
  for (const auto& t : table_names(db))
    out += "\n" + t + ": " +
           rows(db, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo('" +
                        t + "') ORDER BY cid");
  return out;
}

TEST(Schema, MigrationsAreNumberedOneToLatest) {
  const auto& list = store::MIGRATIONS();
  // SCHEMA_VERSION and the registered scripts have to move together: adding a script without
  // raising the constant fails here, and so does the reverse. It is an ASSERT because the loop
  // below says little about a list of the wrong length.
  ASSERT_EQ(list.size(), static_cast<size_t>(store::SCHEMA_VERSION));
  for (size_t i = 0; i < list.size(); ++i) {
    // Index 0 holds version 1 and index 65 holds version 66. Together with the size this rules out
    // gaps, duplicates and scripts registered out of order.
    EXPECT_EQ(list[i].version, static_cast<int>(i + 1));
    EXPECT_FALSE(list[i].sql.empty());
    // An empty std::function converts to false. The registered migrations are therefore pure SQL,
    // and a migration with a data step would need this expectation changed.
    EXPECT_FALSE(list[i].step) << "version " << list[i].version;
  }
}

TEST(Schema, FreshDatabaseHoldsOnlyTheSeedRows) {
  TempDb tmp;
  auto db = tmp.open();
  // The return value is the number of scripts run, which on an empty database equals the highest
  // version.
  EXPECT_EQ(migrate_to(*db, store::SCHEMA_VERSION), store::SCHEMA_VERSION);
  EXPECT_EQ(store::schema_version(*db), 66);
  // The version table keeps one row per applied script, not just the latest number: 66 rows, 66
  // distinct values, from 1 to 66, so nothing was skipped or recorded twice.
  EXPECT_EQ(rows(*db, "SELECT count(*), count(DISTINCT version), min(version), max(version) "
                      "FROM schema_version"),
            "66|66|1|66");

  // The three system products take ids just below 10000 and use their id as sort order. Their ids
  // and codes are written out because later tests plant rows that collide with them.
  EXPECT_EQ(rows(*db, "SELECT product_id, code, display_name, portfolio_name, legacy_sheet_name, "
                      "status, sort_order FROM product ORDER BY product_id"),
            "9997|__unregistered__|グループ未設定|NULL|NULL|system|9997;"
            "9998|__unassigned__|未割り当て|NULL|NULL|system|9998;"
            "9999|__unallocated__|商品に分けられない広告費（ブランド広告など）|NULL|NULL|system|9999");
  EXPECT_EQ(rows(*db, "SELECT rule_id, name, valid_from, valid_to, tiers_json, base, rounding "
                      "FROM referral_fee_rule"),
            "1|標準（カテゴリに合わせて要確認）|NULL|NULL|"
            "[{\"lt\":750,\"rate\":0.054},{\"lt\":1500,\"rate\":0.084},{\"rate\":0.104}]|"
            "discounted_price|round0");
  // The window revision is set to 1 even on a database without deals, which is why it turns up in
  // later tests that list the settings after version 44.
  EXPECT_EQ(rows(*db, std::string("SELECT key, value, updated_at GLOB ") + SQLITE_DATETIME_GLOB +
                          " FROM app_setting"),
            "promo_window_rev|1|1");

  // The tables allowed to hold rows in a new database. Their contents are checked one by one
  // around this list, and the loop below requires the others to be empty. A script that seeds a
  // further table needs an entry here and a check of its rows.
  const std::set<std::string> seeded{"schema_version", "product", "referral_fee_rule",
                                     "app_setting", "kept_row_count", "data_change"};
  EXPECT_EQ(rows(*db, "SELECT * FROM kept_row_count ORDER BY 1"), "daily_metric|0|0;order_line|0|0");
  // Seven stamps exist from the start, six named after tables and one for the sold lines. There
  // are no stamps for single months yet, as the month-to-date table has no rows.
  EXPECT_EQ(rows(*db, "SELECT group_concat(table_name, ',') FROM (SELECT table_name FROM data_change ORDER BY 1)"),
            "catalog_item,cost_profile,metric_mtd_total,order_line,order_line:sold,product,sku");
  // Walks the tables actually present instead of a fixed list, so a table added later is checked
  // without touching this test.
  for (const auto& t : table_names(*db)) {
    if (seeded.count(t)) continue;
    EXPECT_EQ(rows(*db, "SELECT count(*) FROM " + t), "0") << t;
  }
  EXPECT_FALSE(db->tableExists("freee_map"));
  EXPECT_FALSE(db->tableExists("freee_export"));
  EXPECT_TRUE(db->tableExists("promotion_ref"));
  EXPECT_TRUE(db->tableExists("promotion_product"));

  // Nothing is pending any more: a second run applies nothing and changes nothing.
  const std::string before = schema_dump(*db) + rows(*db, "SELECT * FROM product");
  EXPECT_EQ(migrate_to(*db, store::SCHEMA_VERSION), 0);
  // The product rows are part of the text because a seed that ran twice could add or alter rows
  // while leaving the schema itself unchanged.
  EXPECT_EQ(schema_dump(*db) + rows(*db, "SELECT * FROM product"), before);
}

TEST(Schema, EveryTableHasItsFinalColumnsInOrder) {
  // Column order counts as well as the names, since INSERTs without a column list and SELECT *
  // depend on it. Columns added by a later script stand at the end, as with shipping_mfn in
  // cost_profile, unless the table was rebuilt. A std::map sorts its keys by byte value, which for
  // these names is the order of the query in table_names.
  const std::map<std::string, std::string> expected{
      {"schema_version", "version"},
      {"app_setting", "key,value,updated_at"},
      {"raw_report",
       "raw_id,source,report_type,period_start,period_end,fetched_at,content_sha256,row_count,note"},
      {"fetch_state", "key,last_fetched_on,updated_at"},
      {"order_line",
       "order_line_id,amazon_order_id,order_item_id,seller_sku,asin,biz_date,purchased_at_utc,"
       "quantity,item_price,item_tax,shipping_price,promotion_discount,order_status,"
       "fulfillment_channel,marketplace_id,currency,raw_id,product_name,promotion_ids,sns"},
      {"excluded_order", "amazon_order_id,order_item_id,reason,detail,amount,detected_at"},
      {"settlement_processed", "settlement_report_id,processed_at,warn_count,persisted"},
      {"settlement_header",
       "settlement_id,report_id,start_date,end_date,deposit_date,total_amount,currency,row_count,"
       "fetched_at"},
      {"settlement_line",
       "settlement_id,seq,transaction_type,order_id,order_item_id,adjustment_id,amount_type,"
       "amount_description,promotion_id,amount,sku,quantity,posted_date,posted_biz_date,"
       "fulfillment_id"},
      {"acct_txn",
       "txn_id,source,src_ref,ym,biz_date,posted_at,settlement_id,txn_type,raw_type,order_id,sku,"
       "description,quantity,status,m_principal,m_principal_tax,m_shipping,m_shipping_tax,"
       "m_giftwrap,m_giftwrap_tax,m_points,m_promo,m_promo_tax,m_withheld_tax,m_fee,m_fba_fee,"
       "m_other_fee,m_other,m_total,release_txn_id,pay_sid,m_ship_off_promo,m_ship_off_fee,"
       "ship_split"},
      {"fin_release", "release_txn_id,settlement_id,posted_at,amount"},
      {"acct_source_month", "ym,source,set_by,updated_at"},
      {"inventory_snapshot",
       "taken_at_utc,seller_sku,asin,fnsku,fulfillable,unsellable,inbound_working,inbound_shipped,"
       "inbound_receiving,reserved_customer,reserved_total,researching"},
      {"mfn_stock", "taken_at_utc,seller_sku,asin,quantity,pending,status"},
      {"fee_estimate_cache",
       "asin,price,observed_on,currency,referral_fee,variable_closing_fee,per_item_fee,fba_fee,"
       "status,note,fetched_at"},
      {"ads_daily",
       "biz_date,campaign_id,portfolio_id,portfolio_name,impressions,clicks,cost,purchases_7d,"
       "sales_7d,raw_id"},
      {"ads_product_daily",
       "biz_date,ad_product,seller_sku,asin,campaign_id,impressions,clicks,cost,purchases,sales,"
       "attribution"},
      {"ads_invoice",
       "invoice_id,status,invoice_date,from_date,to_date,amount_ex,tax,amount_incl,currency,fees,"
       "product_group,country,fetched_at"},
      {"sale_period",
       "id,product_id,start_date,end_date,sale_name,participating,source,note,ext_id"},
      {"promo_window", "window_id,kind,plm_id,name,start_date,end_date,revenue,updated_at"},
      {"promo_window_product", "window_id,asin,revenue"},
      {"catalog_item",
       "asin,parent_asin,variation_theme,item_name,brand,size,image_url,found,fetched_at"},
      {"promo_cost_daily", "biz_date,target_kind,target_key,kind,amount,basis"},
      {"file_intake", "sha256,name,path,kind,size,mtime,taken_at,status,message,rows"},
      {"file_seen", "path,size,mtime,sha256"},
      {"product",
       "product_id,code,display_name,portfolio_name,legacy_sheet_name,status,sort_order"},
      {"sku", "sku_id,product_id,seller_sku,asin,pack_qty,active_from,active_to"},
      {"referral_fee_rule", "rule_id,name,valid_from,valid_to,tiers_json,base,rounding"},
      {"price_history",
       "id,sku_id,valid_from,valid_to,list_price_incl_tax,discount_rate,source,confidence,evidence,"
       "created_at"},
      {"cost_profile",
       "id,sku_id,valid_from,valid_to,cogs_incl_tax,shipping,inbound_shipping,storage,outsourcing,"
       "point_rate,fee_rule_id,source,confidence,evidence,created_at,shipping_mfn"},
      {"cost_switch",
       "id,sku_id,cogs_incl_tax,old_cogs,base_at,base_day,fba_qty,own_qty,sold_qty,eta,counted_at,"
       "status,switch_day,blend,note,created_at,closed_at,entered_at"},
      {"tax_change",
       "id,sku_id,old_rate,new_rate,since,lines,days,status,how,detected_at,decided_at"},
      {"tax_month", "seller_sku,ym,lines,days,first_day,last_day,price,tax,zero_lines,low,high"},
      {"tax_month_stale", "seller_sku,ym"},
      {"tax_step", "seller_sku,seq,start,rate,lines,days,last,ready,origin"},
      {"group_face", "product_id,page_asin,image_url,first_sku"},
      {"unmapped_line_total", "seller_sku,asin,counted,lines,qty,revenue,last,name"},
      {"unmapped_ad_total", "seller_sku,asin,rows,cost,sales,last"},
      {"daily_metric", "biz_date,product_id,metric_id,source,value"},
      {"data_change", "table_name,stamp"},
      {"metric_basis", "biz_date,product_id,source,basis_json,engine_version,computed_at"},
      {"metric_month_total", "ym,product_id,metric_id,n,valued,total"},
      {"metric_day_total", "biz_date,metric_id,n,valued,total"},
      {"kept_row_count", "table_name,n,upto"},
      {"metric_mtd_total",
       "biz_date,product_id,n_lo,n_hi,valued_lo,valued_hi,gap_days,units_sold,orders,ad_orders,organic_orders,"
       "sns_orders,gross_sales,gross_sales_ex,gross_profit,profit,profit_net,ad_sales,ad_sales_ex,ad_cost,"
       "impressions,clicks,cost_point,cost_deal,cost_coupon,cost_subscribe,cost_periodic"},
      {"day_mark", "mark_id,product_id,biz_date,kind,note,created_at,updated_at"},
      {"stock_alert_state",
       "seller_sku,name,pack_qty,state,level,opened_at,notified_at,ack_days,ack_fulfillable,"
       "acked_at,quiet,last_days,last_qty,last_fulfillable,last_inbound,last_sold,eval_at,seen,"
       "kind"},
      {"verify_run",
       "run_id,started_at,finished_at,level,compared,matched,mismatched,unexplained,note"},
      {"verify_diff",
       "run_id,biz_date,period_ym,product_id,metric_id,excel_value,app_value,diff,cause"},
      {"promo_adjust_rule",
       "id,scope_type,scope_id,valid_from,valid_to,pct_of_revenue,flat_per_day,flat_per_unit,note"},
      {"portfolio_map", "id,pattern,product_id,ignore,note"},
      {"period_close", "period_ym,closed_at,engine_version,inputs_sha256,note"},
      {"daily_metric_frozen", "period_ym,biz_date,product_id,metric_id,value,basis_json"},
      {"known_discrepancy",
       "id,scope,biz_date_from,biz_date_to,product_id,metric_id,excel_value,app_value,cause,"
       "verdict,note,decided_at"},
      {"ignored_sku", "seller_sku,reason,ignored_at"},
      {"acct_account_map", "key,row_id,lang,verified,note,updated_at"},
      {"acct_manual", "ym,key,value,note,updated_at"},
      {"acct_export_map", "software,key,account,sub,tax,updated_at"},
      {"acct_export_log",
       "software,ref_number,ym,unit,settlement_id,issue_date,amount,n_lines,journal_sha256,file,"
       "written_at,how"},
      {"acct_frozen_month", "ym,file_name,file_sha256,version,imported_at"},
      {"acct_frozen", "ym,row_id,value"},
      {"legacy_cost",
       "seller_sku,cogs_incl_tax,name,valid_from,file_sha256,row_no,imported_at,applied_at"},
      {"stock_take",
       "take_day,ledger_status,ledger_report,ledger_report_at,ledger_at,ledger_rows,ledger_dates,"
       "ledger_note,tries,next_try_at,snap_at,snap_src,updated_at,spot"},
      {"stock_ledger", "take_day,seller_sku,sellable,unsellable,transit,fnsku"},
      {"stock_snap",
       "take_day,seller_sku,working,shipped,receiving,fulfillable,unsellable,reserved"},
      {"stock_own", "take_day,seller_sku,qty,updated_at"},
      {"stock_fix", "seller_sku,from_day,fba_qty,ledger_was,reason,updated_at"},
      {"job_run", "job_id,job_kind,started_at,finished_at,status,message"},
      {"ingest_step_time",
       "id,run_started_at,step_key,sec,status,skipped,partial,recorded_at"},
      {"notice_read", "key,read_at,dismissed_at"},
      {"promotion_ref", "plm_id,promotion_id,name,start_date,end_date,updated_at"},
      {"promotion_product", "plm_id,asin,revenue"},
  };
  TempDb tmp;
  auto db = tmp.open();
  migrate_to(*db, store::SCHEMA_VERSION);
  std::vector<std::string> names;
  // Collects the names while checking the columns, so one table feeds both comparisons: a missing
  // table fails here with its name, and an unexpected one fails in the comparison of the whole
  // lists below.
  for (const auto& [name, cols] : expected) {
    names.push_back(name);
    EXPECT_EQ(columns_of(*db, name), cols) << name;
  }
  EXPECT_EQ(table_names(*db), names);
  // A plain count beside the list comparison, so that a table added or dropped has to be
  // acknowledged twice.
  EXPECT_EQ(names.size(), 72u);

  // Keys and table options of the final schema.
  EXPECT_EQ(rows(*db, "SELECT group_concat(name, ',') FROM (SELECT name FROM "
                      "pragma_table_info('stock_alert_state') WHERE pk > 0 ORDER BY pk)"),
            "seller_sku,kind");
  // pk is the column's position in the primary key counted from 1, and 0 for a column outside it.
  // Sorting by it gives the key's own order, which decides the lookups the key can serve: here by
  // day first and by source last.
  EXPECT_EQ(rows(*db, "SELECT group_concat(name, ',') FROM (SELECT name FROM "
                      "pragma_table_info('daily_metric') WHERE pk > 0 ORDER BY pk)"),
            "biz_date,product_id,metric_id,source");
  // The table option is read from the stored CREATE text, where it stands as it was written. A
  // rebuild that forgets WITHOUT ROWID would leave columns and key the same and be noticed here.
  EXPECT_EQ(rows(*db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                      "WHERE type = 'table' AND sql LIKE '%WITHOUT ROWID%' ORDER BY name)"),
            "acct_frozen,data_change,fee_estimate_cache,kept_row_count,legacy_cost,metric_day_total,metric_month_total,metric_mtd_total,"
            "promo_window_product,settlement_line,stock_fix,stock_ledger,stock_own,stock_snap,tax_month,"
            "tax_month_stale,tax_step,unmapped_ad_total,unmapped_line_total");
}

TEST(Schema, IndexesOfTheFinalSchema) {
  TempDb tmp;
  auto db = tmp.open();
  migrate_to(*db, store::SCHEMA_VERSION);
  // name, table, columns, unique, partial
  const std::vector<std::string> expected{
      "ix_acct_export_log_ym|acct_export_log|ym,software|0|0",
      "ix_acct_txn_nosku_fee|acct_txn|order_id|0|1",
      "ix_acct_txn_pay|acct_txn|pay_sid|0|0",
      "ix_acct_txn_sid|acct_txn|settlement_id|0|0",
      "ix_acct_txn_ym|acct_txn|ym,source|0|0",
      "ix_ads_invoice_date|ads_invoice|invoice_date|0|0",
      "ix_ads_pf|ads_daily|biz_date,portfolio_name|0|0",
      "ix_apd_attr|ads_product_daily|attribution,biz_date|0|0",
      "ix_apd_seller|ads_product_daily|seller_sku,asin,biz_date,cost,sales|0|0",
      "ix_apd_sku|ads_product_daily|biz_date,seller_sku|0|0",
      "ix_catalog_parent|catalog_item|parent_asin|0|0",
      "ix_cp|cost_profile|sku_id,valid_from|0|0",
      "ix_cp_from|cost_profile|valid_from|0|0",
      "ix_dm_metric|daily_metric|metric_id,biz_date|0|0",
      "ix_dm_prod_date|daily_metric|product_id,biz_date|0|0",
      "ix_dm_src|daily_metric|source,biz_date|0|0",
      "ix_ex_reason|excluded_order|reason|0|0",
      "ix_file_intake_at|file_intake|taken_at|0|0",
      "ix_fin_release_sid|fin_release|settlement_id|0|0",
      "ix_ingest_step_time_key|ingest_step_time|step_key,id|0|0",
      "ix_mark_prod_date|day_mark|product_id,biz_date|0|0",
      "ix_mmt_metric|metric_month_total|metric_id,ym,n,valued,total|0|0",
      "ix_mmt_prod|metric_month_total|product_id,ym|0|0",
      "ix_mtd_prod|metric_mtd_total|product_id,biz_date|0|0",
      "ix_ol_date_sku|order_line|biz_date,seller_sku|0|0",
      "ix_ol_sku_date|order_line|seller_sku,biz_date|0|0",
      "ix_ol_sns_unknown|order_line|biz_date|0|1",
      "ix_ol_tax|order_line|seller_sku,biz_date,order_status,item_price,item_tax|0|0",
      "ix_pcd_asin|promo_cost_daily|biz_date|0|1",
      "ix_ph|price_history|sku_id,valid_from|0|0",
      "ix_prod_pf|product|portfolio_name|0|0",
      "ix_sku_asin|sku|asin|0|0",
      "ix_sku_prod|sku|product_id|0|0",
      "ix_sku_prod_asin|sku|product_id,asin|0|0",
      "ix_sl_biz|settlement_line|posted_biz_date|0|0",
      "ix_sl_dealfee|settlement_line|order_id|0|1",
      "ix_sl_order|settlement_line|order_id|0|0",
      "ix_sp|sale_period|product_id,start_date|0|0",
      "ix_tax_change_open|tax_change|status|0|1",
      "ix_tax_month_ym|tax_month|ym,seller_sku,price|0|0",
      "ix_vd_run|verify_diff|run_id,cause|0|0",
      "ux_acct_export_log_settle|acct_export_log|software,settlement_id|1|1",
      "ux_cost_switch_wait|cost_switch|sku_id|1|1",
      "ux_sp_ext|sale_period|source,ext_id,product_id|1|1",
  };
  // The expected lines are sorted by index name like the query, so a new index has to be entered
  // at its sorted place and not at the end.
  std::vector<std::string> got;
  SQLite::Statement q(*db,
                      "SELECT m.name, m.tbl_name, "
                      "(SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(m.name) "
                      "ORDER BY seqno)), l.\"unique\", l.partial "
                      "FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
                      "WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name");
  while (q.executeStep()) {
    std::string line;
    // Joins the five columns with bars and puts none before the first, giving for example
    // ix_cp|cost_profile|sku_id,valid_from|0|0.
    for (int i = 0; i < 5; ++i) line += (i ? "|" : "") + q.getColumn(i).getString();
    got.push_back(line);
  }
  EXPECT_EQ(got, expected);
}

// A database of any earlier version reaches the same final schema as a new one.
TEST(Schema, EveryEarlierVersionReachesTheSameSchema) {
  TempDb fresh_tmp;
  auto fresh = fresh_tmp.open();
  migrate_to(*fresh, store::SCHEMA_VERSION);
  // The reference is what the scripts produce in one go, not a copy of the schema kept in the
  // test. What is compared is whether the way there matters; the expected columns and indexes are
  // pinned by the tests above.
  const std::string want = schema_dump(*fresh);
  // A selection of starting points, most of them just before a script that rebuilds or copies a
  // table, as 2 before the daily_metric rebuild and 57 before the new alert key. The databases
  // hold no planted rows, so this compares structure; the data steps have their own tests.
  for (int from : {1, 2, 3, 7, 8, 22, 24, 31, 33, 34, 36, 43, 50, 51, 57}) {
    SCOPED_TRACE(from);
    TempDb tmp;
    auto db = tmp.open();
    EXPECT_EQ(migrate_to(*db, from), from);
    EXPECT_EQ(store::schema_version(*db), from);
    // The old connection is closed before the new one is opened. Written as one assignment, open()
    // would run while the first connection still held the file.
    db.reset();
    db = tmp.open();  // as after an update of the program
    // From version 22, for instance, 44 scripts have to run. A different number would mean that a
    // script was applied again or passed over after the reopening.
    EXPECT_EQ(migrate_to(*db, store::SCHEMA_VERSION), store::SCHEMA_VERSION - from);
    EXPECT_EQ(schema_dump(*db), want);
  }
}

// The scripts that guard their objects run over objects that exist already; the others fail,
// and their version is rolled back whole.
TEST(Schema, OnlyGuardedScriptsTolerateExistingObjects) {
  // `plant` runs on a database at `before`, and the script under test is the next one. `ok` tells
  // whether that script is expected to pass over the planted object.
  struct Case {
    int before;
    const char* plant;
    bool ok;
  };
  // A guard looks at the name alone: the planted fee_estimate_cache has just three columns and is
  // still accepted, so a guarded script does not promise the full table. In the failing cases a
  // mere name clash is enough. The index planted before version 30 sits on another table, yet it
  // collides because index names are unique across a database, not per table.
  const Case cases[] = {
      {10, "CREATE INDEX ix_ol_sku_date ON order_line(seller_sku, biz_date); DROP INDEX ix_ol_sku",
       true},
      {11, "CREATE INDEX ix_dm_prod_date ON daily_metric(product_id, biz_date)", true},
      {12,
       "CREATE TABLE day_mark (mark_id INTEGER PRIMARY KEY, product_id INTEGER, biz_date TEXT NOT "
       "NULL, kind TEXT NOT NULL, note TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, "
       "updated_at TEXT NOT NULL); CREATE INDEX ix_mark_prod_date ON day_mark(product_id, biz_date)",
       true},
      {14, "CREATE INDEX ix_sku_prod_asin ON sku(product_id, asin)", true},
      {19,
       "CREATE TABLE fee_estimate_cache (asin TEXT NOT NULL, price INTEGER NOT NULL, observed_on "
       "TEXT NOT NULL, PRIMARY KEY (asin, price, observed_on)) WITHOUT ROWID",
       true},
      {45, "CREATE INDEX ix_ol_tax ON order_line(seller_sku, biz_date, order_status, item_price, "
           "item_tax)",
       true},
      {3, "CREATE TABLE excluded_order (x)", false},
      {29, "CREATE INDEX ix_ads_invoice_date ON ads_daily(biz_date)", false},
      {57, "CREATE TABLE mfn_stock (x)", false},
  };
  for (const auto& c : cases) {
    // Shows the number of the script under test in a failure message, one above the version the
    // database was prepared at.
    SCOPED_TRACE(c.before + 1);
    TempDb tmp;
    auto db = tmp.open();
    // The object is planted after this, once the tables it refers to exist, and before the script
    // that would create it.
    migrate_to(*db, c.before);
    db->exec(c.plant);
    if (c.ok) {
      EXPECT_EQ(migrate_to(*db, c.before + 1), 1);
      EXPECT_EQ(store::schema_version(*db), c.before + 1);
    } else {
      // The error leaves the applier as SQLite's own exception. The version read afterwards is
      // still the earlier one, so the failed script left no version row behind and would be tried
      // again on the next run.
      EXPECT_THROW(migrate_to(*db, c.before + 1), SQLite::Exception);
      EXPECT_EQ(store::schema_version(*db), c.before);
    }
  }
}

// v21 guards its index, on a database that had it from elsewhere.
TEST(Schema, GuardedUniqueIndexOfSalePeriods) {
  TempDb tmp;
  auto db = tmp.open();
  migrate_to(*db, 20);
  // Runs outside the migration and is committed at once, so the later rollback does not take this
  // column away.
  db->exec("ALTER TABLE sale_period ADD COLUMN ext_id TEXT");
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so an existing column stops the script before its
  // guard on the index can matter.
  EXPECT_THROW(migrate_to(*db, 21), SQLite::Exception);  // the column is not guarded
  EXPECT_EQ(store::schema_version(*db), 20);
  // ext_id is listed once: it is the planted column, and the failed script neither added a second
  // nor removed the first.
  EXPECT_EQ(columns_of(*db, "sale_period"),
            "id,product_id,start_date,end_date,sale_name,participating,source,note,ext_id");
}

// Each data step: migrate to the version before, plant rows, migrate on, look at the rows.
struct Check {
  // A query and the text its result has to give: columns joined by bars, rows by semicolons, and
  // null written as NULL. Queries returning several rows name an order, so the text does not
  // depend on how SQLite walks the table.
  std::string sql;
  std::string want;
};
// `before` is the version the plant is written for, and `after` may lie several scripts further
// on, as in the case from 6 to 58. `what` serves just to label a failure.
struct StepCase {
  std::string what;
  int before;
  std::string plant;
  int after;
  std::vector<Check> checks;
};

// Each case gets its own database, so plants cannot disturb one another and ids may be reused. The
// checks do not stop at a failure, which shows all the wrong figures of a case in one run.
void run_step_cases(const std::vector<StepCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDb tmp;
    auto db = tmp.open();
    // Needed before the plant because tables change shape: daily_metric still has its basis
    // columns at version 7 and loses them in version 8, so the same INSERT would fail on the final
    // schema.
    migrate_to(*db, c.before);
    db->exec(c.plant);
    migrate_to(*db, c.after);
    for (const auto& k : c.checks) EXPECT_EQ(rows(*db, k.sql), k.want) << k.sql;
  }
}

TEST(SchemaSteps, DailyMetricRebuildsKeepEveryValue) {
  // In the case for version 8, basis, engine version and time each take their own largest value,
  // not those of one row: the basis {"b":2} and t2 come from profit, while 1.1 comes from orders.
  // Nulls give way to values, and a group with nothing but nulls stays NULL. In the case for
  // version 3, the index list is limited to origin 'c', indexes made by CREATE INDEX, which leaves
  // out the automatic one of the key.
  run_step_cases({
      {"v3 puts source into the key and copies every column", 2,
       "INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'G1');"
       "INSERT INTO daily_metric VALUES ('2024-01-01', 1, 'profit', 10.5, '{\"a\":1}', 'computed',"
       " '1.0', '2024-01-02T00:00:00+00:00');"
       "INSERT INTO daily_metric VALUES ('2024-01-01', 1, 'orders', 3, NULL, 'excel_import', NULL,"
       " '2023-12-31T00:00:00+00:00');",
       3,
       {{"SELECT biz_date, product_id, metric_id, source, value, basis_json, engine_version, "
         "computed_at FROM daily_metric ORDER BY metric_id",
         "2024-01-01|1|orders|excel_import|3.0|NULL|NULL|2023-12-31T00:00:00+00:00;"
         "2024-01-01|1|profit|computed|10.5|{\"a\":1}|1.0|2024-01-02T00:00:00+00:00"},
        {"SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_list('daily_metric') "
         "WHERE origin = 'c' ORDER BY name)",
         "ix_dm_metric,ix_dm_src"}}},
      {"v8 moves the largest basis per day, group and source into metric_basis", 7,
       "INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'G1');"
       "INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value, basis_json,"
       " engine_version, computed_at) VALUES"
       " ('2024-01-01', 1, 'profit', 'computed', 1, '{\"b\":2}', '1.0', 't2'),"
       " ('2024-01-01', 1, 'orders', 'computed', 2, '{\"a\":1}', '1.1', 't1'),"
       " ('2024-01-01', 1, 'orders', 'excel_import', 5, NULL, NULL, 't0'),"
       " ('2024-01-02', 1, 'orders', 'computed', 7, NULL, '1.1', 't3');",
       8,
       {{"SELECT * FROM metric_basis ORDER BY biz_date, source",
         "2024-01-01|1|computed|{\"b\":2}|1.1|t2;2024-01-01|1|excel_import|NULL|NULL|t0;"
         "2024-01-02|1|computed|NULL|1.1|t3"},
        {"SELECT * FROM daily_metric ORDER BY biz_date, metric_id, source",
         "2024-01-01|1|orders|computed|2.0;2024-01-01|1|orders|excel_import|5.0;"
         "2024-01-01|1|profit|computed|1.0;2024-01-02|1|orders|computed|7.0"}}},
  });
}

// The kept totals start out as the sums of the computed rows already there: other sources, null
// values and bases without a missing cost (or unreadable ones, or of product-days without rows) do
// not count where they should not.
TEST(SchemaSteps, KeptTotalsAreFilledFromTheComputedRows) {
  // n counts rows and valued those that are not null, so the null profit gives 1|0|0.0. In the
  // month-to-date table several such counters share one integer, each in its own range of bits.
  // One day of orders is 2^6 = 64 and two days are 128; group 2 has one orders row and one profit
  // row, 2^48 + 64 = 281474976710720, while its valued word stays at 64. Days without rows repeat
  // the previous sums, hence 30 equal days from 2 to 31 January and 29 in February 2024.
  run_step_cases({
      {"v59 sums per month and group, and per day over all groups", 58,
       "INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'G1'), (2, 'g2', 'G2');"
       "INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) VALUES"
       " ('2024-01-01', 1, 'orders', 'computed', 2), ('2024-01-02', 1, 'orders', 'computed', 3),"
       " ('2024-01-02', 2, 'orders', 'computed', 4), ('2024-01-02', 2, 'profit', 'computed', NULL),"
       " ('2024-02-01', 1, 'orders', 'computed', 5), ('2024-01-01', 1, 'orders', 'excel_import', 9);"
       "INSERT INTO metric_basis (biz_date, product_id, source, basis_json) VALUES"
       " ('2024-01-01', 1, 'computed', '{\"missing_cost\":[\"A\"]}'),"
       " ('2024-01-02', 1, 'computed', '{\"missing_cost\":[]}'),"
       " ('2024-01-02', 2, 'computed', '{\"missing_cost\":[\"B\"'),"
       " ('2024-01-03', 2, 'computed', '{\"missing_cost\":[\"C\"]}');",
       59,
       {{"SELECT * FROM metric_month_total ORDER BY ym, product_id, metric_id",
         "2024-01|1|missing_cost|1|1|1.0;2024-01|1|orders|2|2|5.0;2024-01|2|orders|1|1|4.0;"
         "2024-01|2|profit|1|0|0.0;2024-02|1|orders|1|1|5.0"},
        {"SELECT * FROM metric_day_total ORDER BY biz_date, metric_id",
         "2024-01-01|orders|1|1|2.0;2024-01-02|orders|2|2|7.0;2024-01-02|profit|1|0|0.0;"
         "2024-02-01|orders|1|1|5.0"}}},
      // Month to date per group, from its first day with rows to the month's end; `orders` counts
      // at bit 6 and `profit` at bit 48 of the low words.
      {"v61 sums per group from the first of the month through each day", 60,
       "INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'G1'), (2, 'g2', 'G2');"
       "INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) VALUES"
       " ('2024-01-01', 1, 'orders', 'computed', 2), ('2024-01-02', 1, 'orders', 'computed', 3),"
       " ('2024-01-02', 2, 'orders', 'computed', 4), ('2024-01-02', 2, 'profit', 'computed', NULL),"
       " ('2024-02-01', 1, 'orders', 'computed', 5), ('2024-01-01', 1, 'orders', 'excel_import', 9),"
       " ('2024-01-05', 2, 'acos_ad', 'computed', 0.5);"
       "INSERT INTO metric_basis (biz_date, product_id, source, basis_json) VALUES"
       " ('2024-01-01', 1, 'computed', '{\"missing_cost\":[\"A\"]}'),"
       " ('2024-01-02', 1, 'computed', '{\"missing_cost\":[]}'),"
       " ('2024-01-02', 2, 'computed', '{\"missing_cost\":[\"B\"'),"
       " ('2024-01-03', 2, 'computed', '{\"missing_cost\":[\"C\"]}');",
       61,
       {{"SELECT product_id, min(biz_date), max(biz_date), COUNT(*), n_lo, n_hi, valued_lo, gap_days, orders, profit "
         "FROM metric_mtd_total GROUP BY product_id, substr(biz_date, 1, 7), n_lo, n_hi, valued_lo, gap_days, "
         "orders, profit ORDER BY 1, 2",
         "1|2024-01-01|2024-01-01|1|64|0|64|1|2.0|0.0;1|2024-01-02|2024-01-31|30|128|0|128|1|5.0|0.0;"
         "1|2024-02-01|2024-02-29|29|64|0|64|0|5.0|0.0;2|2024-01-02|2024-01-31|30|281474976710720|0|64|0|4.0|0.0"}}},
  });
}

// The kept order line count starts as the lines there are, the left-out figures of the monthly
// view as the days without a profit that have sales or advertising other than 0 (a null sale is
// no sale; other sources do not count), and the sums over the days of a numerator from those days.
TEST(SchemaSteps, KeptCountAndLeftOutFiguresStartFromTheRows) {
  // Order lines start at 2|7: two rows, the highest id 7. Of the ten metric rows nine are
  // computed. Group 1 lacks a profit on 1 and 3 January, so its left-out advertising is 10 + 7 =
  // 17 and its left-out sales are 100, with n 2 but valued 1 because 3 January has no sales row. 4
  // January has sales of 0 and is not left out, yet it counts among the 4 valued days; 5 January
  // holds just a null and does not.
  run_step_cases({
      {"v60 counts the order lines and sums the days without profit", 58,
       "INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'G1'), (2, 'g2', 'G2');"
       "INSERT INTO order_line (order_line_id, amazon_order_id, order_item_id, seller_sku, biz_date, marketplace_id)"
       " VALUES (3, 'o1', 'i1', 'A', '2024-01-01', 'm'), (7, 'o2', 'i2', 'A', '2024-01-01', 'm');"
       "INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) VALUES"
       " ('2024-01-01', 1, 'gross_sales', 'computed', 100), ('2024-01-01', 1, 'ad_cost', 'computed', 10),"
       " ('2024-01-02', 1, 'gross_sales', 'computed', 200), ('2024-01-02', 1, 'profit', 'computed', 5),"
       " ('2024-01-03', 1, 'ad_cost', 'computed', 7), ('2024-01-03', 1, 'profit', 'computed', NULL),"
       " ('2024-01-04', 1, 'gross_sales', 'computed', 0), ('2024-01-05', 1, 'gross_sales', 'computed', NULL),"
       " ('2024-02-01', 2, 'gross_sales', 'computed', 50), ('2024-02-02', 2, 'gross_sales', 'excel_import', 9);",
       60,
       {{"SELECT * FROM kept_row_count ORDER BY 1", "daily_metric|9|0;order_line|2|7"},
        {"SELECT * FROM metric_month_total WHERE metric_id LIKE 'left%' ORDER BY ym, product_id, metric_id",
         "2024-01|1|left_ad_cost|2|2|17.0;2024-01|1|left_gross_sales|2|1|100.0;"
         "2024-02|2|left_ad_cost|1|0|0.0;2024-02|2|left_gross_sales|1|1|50.0"},
        {"SELECT * FROM metric_month_total WHERE metric_id IN ('valued_days', 'sales_on_gp_days', "
         "'sales_on_profit_days', 'units_on_profit_days', 'orders_on_sns_days') ORDER BY ym, product_id, metric_id",
         "2024-01|1|sales_on_profit_days|1|1|200.0;2024-01|1|units_on_profit_days|1|0|0.0;"
         "2024-01|1|valued_days|4|4|4.0;2024-02|2|valued_days|1|1|1.0"}}},
  });
}

// The tax rates' SKU-month sums start out stale for every SKU-month of the lines already there,
// and from then on every change of a line's SKU, day, status, price or tax marks the SKU-month it
// left and the one it joined, in the same statement.
TEST(SchemaSteps, TaxMonthsStartStaleAndFollowTheLines) {
  TempDb tmp;
  auto db = tmp.open();
  // Stops one version early so that the lines are there before the triggers exist; the marks found
  // after the next step can then come from the script alone.
  migrate_to(*db, 61);
  const std::string cols =
      "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, item_price, "
      "item_tax, order_status, marketplace_id) VALUES ";
  db->exec(cols + "('o1', 'i1', 'A', '2024-01-05', 1, 1100, 100, 'Shipped', 'm'),"
                  "('o2', 'i1', 'A', '2024-01-20', 1, 1100, 100, 'Shipped', 'm'),"
                  "('o3', 'i1', 'B', '2024-02-01', 1, 1080, 80, 'Cancelled', 'm')");
  migrate_to(*db, 62);
  // group_concat over no rows is NULL; COALESCE turns that into an empty text, so a change that
  // marks nothing can be written as "".
  const std::string stale = "SELECT COALESCE(group_concat(seller_sku || ' ' || ym, ', '), '') FROM tax_month_stale";
  // Two lines of SKU A in January give one mark, and the cancelled line of B is marked as well.
  EXPECT_EQ(rows(*db, stale), "A 2024-01, B 2024-02");
  // The script leaves the sums themselves empty and records just which SKU-months have to be
  // worked out.
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM tax_month"), "0");

  struct Change {
    const char* sql;
    const char* marks;
  };
  // The statements build on one another. Line o2 moves from A in January to D in April and marks
  // both. In the upsert, the two new E lines share one mark, and o1 counts as changed because its
  // tax goes from 90 back to 100. The last statement names two watched columns but sets them to
  // their own values and marks nothing, so it is the values that are compared and not the columns
  // named.
  const Change changes[] = {
      {"INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, item_price, "
       "item_tax, order_status, marketplace_id) VALUES ('o4', 'i1', 'C', '2024-03-02', 1, 1100, 100, 'Pending', 'm')",
       "C 2024-03"},
      {"UPDATE order_line SET item_tax = 90 WHERE amazon_order_id = 'o1'", "A 2024-01"},
      {"UPDATE order_line SET order_status = 'Shipped' WHERE amazon_order_id = 'o3'", "B 2024-02"},
      {"UPDATE order_line SET biz_date = '2024-04-01', seller_sku = 'D' WHERE amazon_order_id = 'o2'",
       "A 2024-01, D 2024-04"},
      {"DELETE FROM order_line WHERE amazon_order_id = 'o4'", "C 2024-03"},
      // An upsert as the intake's: two new lines of one SKU-month and a stored one corrected.
      {"INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, item_price, "
       "item_tax, order_status, marketplace_id) VALUES ('o5', 'i1', 'E', '2024-05-02', 1, 1100, 100, 'Shipped', 'm'),"
       "('o6', 'i1', 'E', '2024-05-03', 1, 1100, 100, 'Shipped', 'm'),"
       "('o1', 'i1', 'A', '2024-01-05', 1, 1100, 100, 'Shipped', 'm') "
       "ON CONFLICT (amazon_order_id, order_item_id) DO UPDATE SET item_tax = excluded.item_tax",
       "A 2024-01, E 2024-05"},
      {"UPDATE order_line SET sns = 1, product_name = 'x'", ""},
      {"UPDATE order_line SET item_price = item_price, order_status = order_status", ""},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.sql);
    // Cleared before each statement, so that the marks read afterwards belong to that statement
    // and not to an earlier one.
    db->exec("DELETE FROM tax_month_stale");
    db->exec(c.sql);
    EXPECT_EQ(rows(*db, stale), c.marks);
  }
}

// A database holding groups, a catalog, order lines and advertising rows (some of SKUs without a
// `sku` row) gets the faces of its groups, the sums of those SKUs and the count of its order lines
// kept as the rows give them.
TEST(SchemaSteps, KeptListFactsStartFromTheRowsThere) {
  TempDb tmp;
  auto db = tmp.open();
  migrate_to(*db, 63);
  // S1 to S3 have a row in `sku` and U has none. The lines of U differ in what decides their
  // total: one shipped, one cancelled, and one with neither ASIN nor status. The advertising rows
  // include one of a known SKU and one without a SKU, and neither of them may reach the totals.
  db->exec("INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'a'), (2, 'g2', 'b');"
           "INSERT INTO sku (product_id, seller_sku, asin) VALUES (1, 'S1', 'A'), (1, 'S2', 'B'), (2, 'S3', 'C');"
           "INSERT INTO catalog_item (asin, parent_asin, image_url) VALUES ('A', 'P', 'https://i/a'), "
           "('B', 'P', NULL), ('C', NULL, '');"
           "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, asin, biz_date, quantity, item_price, "
           "order_status, marketplace_id, product_name) VALUES "
           "('o1', 'i', 'S1', 'A', '2024-01-05', 1, 1000, 'Shipped', 'm', 'n1'),"
           "('o2', 'i', 'U', 'Z', '2024-01-06', 2, 800, 'Shipped', 'm', 'u-a'),"
           "('o3', 'i', 'U', 'Z', '2024-01-09', 1, 400, 'Cancelled', 'm', 'u-b'),"
           "('o4', 'i', 'U', NULL, '2024-01-07', 3, 900, NULL, 'm', NULL);"
           "INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, cost, sales) VALUES "
           "('2024-01-05', 'SP', 'U', 'Z', 'c', 30, 800), ('2024-01-08', 'SP', 'U', 'Z', 'c', 20, 0),"
           "('2024-01-05', 'SP', 'S1', 'A', 'c', 5, 0), ('2024-01-05', 'SB', NULL, NULL, 'b', 9, 0)");
  migrate_to(*db, 64);
  // Group 1 takes the parent P as its page and the picture of A. C has no parent, so group 2 falls
  // back to the ASIN itself, and its empty picture address is kept as NULL.
  EXPECT_EQ(rows(*db, "SELECT * FROM group_face ORDER BY product_id"), "1|P|https://i/a|S1;2|C|NULL|S3");
  // SKU, ASIN and the counted flag together make one total. A missing ASIN is kept as an empty
  // text. The cancelled line goes into a total of its own with counted 0, while a line without a
  // status counts like a shipped one. That makes three totals for U where there are three lines.
  EXPECT_EQ(rows(*db, "SELECT * FROM unmapped_line_total ORDER BY 1, 2, 3"),
            "U||1|1|3|900.0|2024-01-07|NULL;U|Z|0|1|1|400.0|2024-01-09|u-b;U|Z|1|1|2|800.0|2024-01-06|u-a");
  // Cost 30 + 20 = 50 and sales 800 + 0 = 800 over two rows, with the later of their two days as
  // the last one.
  EXPECT_EQ(rows(*db, "SELECT * FROM unmapped_ad_total"), "U|Z|2|50.0|800.0|2024-01-08");
  // Four lines and highest id 4, so the kept count covers them all and none is left to be counted
  // on reading.
  EXPECT_EQ(rows(*db, "SELECT n, upto FROM kept_row_count WHERE table_name = 'order_line'"), "4|4");
}

// An older database holding a daily metric whose product is gone still migrates: the table
// rebuilds run with foreign keys off, and what the check finds afterwards is logged, not refused.
TEST(SchemaSteps, OrphanRowsDoNotStopTheMigrations) {
  TempDb tmp;
  auto db = tmp.open();
  migrate_to(*db, 2);
  db->exec("PRAGMA foreign_keys = OFF");
  db->exec("INSERT INTO daily_metric VALUES ('2024-01-01', 99, 'profit', 1, NULL, 'computed', NULL, 't')");
  // Switched back on so that the applier meets the database in its usual state; the check further
  // down would otherwise prove nothing.
  db->exec("PRAGMA foreign_keys = ON");
  std::vector<std::string> log;
  // The list is cut here instead of through migrate_to, because migrate_to throws the log lines
  // away and this test reads them.
  MigrationList upto3;
  for (const auto& m : store::MIGRATIONS())
    if (m.version <= 3) upto3.push_back(m);
  EXPECT_EQ(store::migrate(db.get(), std::nullopt, [&](const std::string& l) { log.push_back(l); }, &upto3), 1);
  // The table was rebuilt in this step, and the row without a product came through the copy.
  EXPECT_EQ(rows(*db, "SELECT product_id, metric_id FROM daily_metric"), "99|profit");
  // The applier leaves foreign keys enforced again after the rebuild, for whatever uses the
  // connection next.
  EXPECT_EQ(rows(*db, "PRAGMA foreign_keys"), "1");
  // The last line logged names the table and the number of its rows that point nowhere.
  EXPECT_EQ(log.back(), "  参照先のない行があります（そのまま使います）: daily_metric 1 行");
}

TEST(SchemaSteps, SeedsKeepExistingRows) {
  // A seed gives way when either its id or its code is taken: 9999 belongs to "mine", and
  // __unassigned__ already stands under id 5, so no row 9998 is added. The rename of version 18
  // goes by code and reaches the row with id 6, whose own name is replaced, while status and sort
  // order stay. In the last case one rule under a different id is enough to keep the default rule
  // out.
  run_step_cases({
      {"system products present before their seeds are kept; v18 still renames", 6,
       "INSERT INTO product (product_id, code, display_name, status, sort_order) VALUES"
       " (9999, 'mine', '自分の', 'active', 1),"
       " (5, '__unassigned__', '割当なし', 'active', 2),"
       " (9997, 'other', '別', 'active', 3),"
       " (6, '__unregistered__', '旧名', 'active', 4);",
       58,
       {{"SELECT product_id, code, display_name, status, sort_order FROM product "
         "ORDER BY product_id",
         "5|__unassigned__|割当なし|active|2;6|__unregistered__|グループ未設定|active|4;"
         "9997|other|別|active|3;9999|mine|自分の|active|1"}}},
      {"v56 keeps a name the user gave to the unallocated product", 55,
       "UPDATE product SET display_name = 'ブランド広告' WHERE product_id = 9999;", 56,
       {{"SELECT display_name FROM product WHERE product_id = 9999", "ブランド広告"}}},
      {"v16 adds no default rule to a table that holds one", 15,
       "INSERT INTO referral_fee_rule (rule_id, name, tiers_json) VALUES (7, '自分の', '[]');", 16,
       {{"SELECT rule_id, name, tiers_json FROM referral_fee_rule", "7|自分の|[]"}}},
  });
}

TEST(SchemaSteps, FillsAndRenames) {
  // Version 14 takes the largest ASIN by text order, B02 over B01, leaves KEEP alone and finds
  // nothing for C, which has no lines. Version 25 copies the settlement id for api rows and for
  // csv rows whose status is empty or 支払い実行済み; rows with 留保中 and fin rows stay without one.
  // Version 26 keeps the P that is already there. Version 29 matches on the report id, including
  // the one beginning with file:. Version 40 renews the time just where it changes the value.
  run_step_cases({
      {"v14 gives each SKU without ASIN the largest ASIN of its order lines", 13,
       "INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'G1');"
       "INSERT INTO sku (sku_id, product_id, seller_sku, asin) VALUES"
       " (1, 1, 'A', NULL), (2, 1, 'B', 'KEEP'), (3, 1, 'C', NULL);"
       "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, asin, biz_date,"
       " marketplace_id) VALUES ('o1', 'i1', 'A', 'B01', '2024-01-01', 'm'),"
       " ('o2', 'i1', 'A', 'B02', '2024-01-01', 'm'), ('o3', 'i1', 'A', NULL, '2024-01-02', 'm'),"
       " ('o4', 'i1', 'B', 'B09', '2024-01-01', 'm');",
       14,
       {{"SELECT seller_sku, asin FROM sku ORDER BY sku_id", "A|B02;B|KEEP;C|NULL"}}},
      {"v25 fills the paying settlement of settlement and file rows", 24,
       "INSERT INTO acct_txn (source, src_ref, ym, biz_date, settlement_id, txn_type, status)"
       " VALUES ('api', 'S1', '2024-01', '2024-01-05', 'S1', '注文', NULL),"
       " ('csv', '2024-01', '2024-01', '2024-01-05', 'S2', '注文', NULL),"
       " ('csv', '2024-01', '2024-01', '2024-01-05', 'S3', '注文', '留保中'),"
       " ('csv', '2024-01', '2024-01', '2024-01-05', 'S4', '注文', '支払い実行済み'),"
       " ('fin', '2024-01', '2024-01', '2024-01-05', 'S5', '注文', NULL);",
       25,
       {{"SELECT source, pay_sid, release_txn_id FROM acct_txn ORDER BY txn_id",
         "api|S1|NULL;csv|S2|NULL;csv|NULL|NULL;csv|S4|NULL;fin|NULL|NULL"}}},
      {"v26 fills only file rows still without a paying settlement", 25,
       "INSERT INTO acct_txn (source, src_ref, ym, biz_date, settlement_id, txn_type, status,"
       " pay_sid) VALUES ('csv', '2024-02', '2024-02', '2024-02-01', 'S6', '注文', NULL, NULL),"
       " ('csv', '2024-02', '2024-02', '2024-02-01', 'S7', '注文', NULL, 'P'),"
       " ('csv', '2024-02', '2024-02', '2024-02-01', 'S8', '注文', '留保中', NULL);",
       26,
       {{"SELECT settlement_id, pay_sid FROM acct_txn ORDER BY txn_id", "S6|S6;S7|P;S8|NULL"}}},
      {"v28 renames the promotions' sale name only", 27,
       "INSERT INTO sale_period (start_date, end_date, sale_name, source) VALUES"
       " ('2024-01-01', '2024-01-02', '特選タイムセール', 'promotion_api'),"
       " ('2024-01-01', '2024-01-02', '特選タイムセール', 'manual'),"
       " ('2024-01-01', '2024-01-02', 'タイムセール', 'promotion_api');",
       28,
       {{"SELECT source, sale_name FROM sale_period ORDER BY id",
         "promotion_api|タイムセール;manual|特選タイムセール;promotion_api|タイムセール"}}},
      {"v29 marks reports whose header is stored", 28,
       "INSERT INTO settlement_processed (settlement_report_id, processed_at) VALUES"
       " ('R1', 't'), ('R2', 't'), ('file:S3', 't');"
       "INSERT INTO settlement_header (settlement_id, report_id, fetched_at) VALUES"
       " ('S1', 'R1', 't'), ('S3', 'file:S3', 't'), ('S9', NULL, 't');",
       29,
       {{"SELECT settlement_report_id, persisted FROM settlement_processed "
         "ORDER BY settlement_report_id",
         "R1|1;R2|0;file:S3|1"}}},
      {"v40 turns the group question on again only from 0", 39,
       "INSERT INTO app_setting VALUES ('group_ask_on_start', '0', 'old');", 40,
       {{(std::string("SELECT value, updated_at GLOB ") + ISO_UTC_GLOB +
          " FROM app_setting WHERE key = 'group_ask_on_start'"),
         "1|1"}}},
      {"v40 leaves any other value alone", 39,
       "INSERT INTO app_setting VALUES ('group_ask_on_start', 'x', 'old');", 40,
       {{"SELECT value, updated_at FROM app_setting", "x|old"}}},
  });
}

TEST(SchemaSteps, ExportTablesForEveryPackage) {
  // The first case runs two scripts in one go, since the old tables are gone after version 33 and
  // can be read solely through their copies. The reference of 9 characters survives and the one of
  // 21 does not. The copies gain the package as their first column, and a sub account that had no
  // source column is NULL. The count over sqlite_master includes indexes, so a leftover index of
  // the dropped tables would be found too.
  run_step_cases({
      {"v32 drops long references; v33 copies both freee tables and drops them", 31,
       "INSERT INTO freee_map VALUES ('tax10', '売上高', '課税売上10%', 't1');"
       "INSERT INTO freee_export VALUES ('PL202401M', '2024-01', 'month', NULL, '2024/01/31',"
       " 1000, 4, 'abc', '/x/f.csv', 't2');"
       "INSERT INTO freee_export VALUES ('PL202401P123456789012', '2024-01', 'payout', 'S1',"
       " '2024/01/15', 500, 2, 'def', NULL, 't3');",
       33,
       {{"SELECT * FROM acct_export_map", "freee|tax10|売上高||課税売上10%|t1"},
        {"SELECT * FROM acct_export_log",
         "freee|PL202401M|2024-01|month|NULL|2024/01/31|1000|4|abc|/x/f.csv|t2"},
        {"SELECT count(*) FROM sqlite_master WHERE name LIKE 'freee%' OR name LIKE 'ix_freee%'",
         "0"}}},
      {"v55 marks earlier export rows as written to a file", 54,
       "INSERT INTO acct_export_log (software, ref_number, ym, unit, issue_date, amount,"
       " journal_sha256, written_at) VALUES ('yayoi', 'PL1', '2024-01', 'month', '2024/01/31', 1,"
       " 'x', 't');",
       55, {{"SELECT ref_number, how FROM acct_export_log", "PL1|file"}}},
  });
}

TEST(SchemaSteps, StockTablesRebuilt) {
  // One column list serves both the INSERT at version 57 and the SELECT at 58, so the values come
  // back in the order they were planted. `kind` is missing from it because the column does not
  // exist before version 58.
  const char* alert_cols =
      "seller_sku, name, pack_qty, state, level, opened_at, notified_at, ack_days, "
      "ack_fulfillable, acked_at, quiet, last_days, last_qty, last_fulfillable, last_inbound, "
      "last_sold, eval_at, seen";
  // The alert table of version 35 is keyed by product and the one of 36 by SKU, and no row is
  // carried over. Version 58 does carry its rows, but both scripts remove stock_eval_key.
  // promo_window_rev appears in the later results because version 44 has run by then, and not in
  // the first case, which ends at 36. Version 51 changes the column order: from_day moves from
  // fourth place to second, next to the SKU it now forms the key with.
  run_step_cases({
      {"v36 starts the alert states afresh and drops their settings", 35,
       "INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'G1');"
       "INSERT INTO stock_alert_state (product_id, state, level, sku_sig, opened_at, notified_at,"
       " eval_at) VALUES (1, 'firing', 'low', 'sig', 't', 't', 't');"
       "INSERT INTO app_setting VALUES ('stock_eval_key', 'k', 't'), ('stock_ungrouped_n', '3', 't'),"
       " ('other', 'o', 't');",
       36,
       {{"SELECT count(*) FROM stock_alert_state", "0"},
        {"SELECT key FROM app_setting ORDER BY key", "other"}}},
      {"v58 keys alerts by SKU and kind, every row becoming an FBA alert", 57,
       (std::string("INSERT INTO stock_alert_state (") + alert_cols +
        ") VALUES ('S1', '名前', 2, 'acked', 'out', 'o1', 'n1', 1.5, 3, 'a1', 1, 2.5, 4, 5, 6, 7,"
        " 'e1', 1), ('S2', NULL, 1, 'firing', 'low', 'o2', 'n2', NULL, NULL, NULL, 0, NULL, NULL,"
        " NULL, NULL, NULL, 'e2', 0);"
        "INSERT INTO app_setting VALUES ('stock_eval_key', 'k', 't'), ('other', 'o', 't');"),
       58,
       {{(std::string("SELECT ") + alert_cols + ", kind FROM stock_alert_state ORDER BY seller_sku"),
         "S1|名前|2|acked|out|o1|n1|1.5|3|a1|1|2.5|4|5|6|7|e1|1|fba;"
         "S2|NULL|1|firing|low|o2|n2|NULL|NULL|NULL|0|NULL|NULL|NULL|NULL|NULL|e2|0|fba"},
        {"SELECT key FROM app_setting ORDER BY key", "other;promo_window_rev"}}},
      {"v51 keys corrections by SKU and first day", 50,
       "INSERT INTO stock_fix VALUES ('S1', 5, 3, '2024-01-31', '数え直し', 't1');"
       "INSERT INTO stock_fix VALUES ('S2', 0, 0, '2024-02-29', '空', 't2');",
       51,
       {{"SELECT * FROM stock_fix ORDER BY seller_sku",
         "S1|2024-01-31|5|3|数え直し|t1;S2|2024-02-29|0|0|空|t2"}}},
      {"v53 and v54 delete their settings", 52,
       "INSERT INTO app_setting VALUES ('stock_ledger_backfill', '1', 't'),"
       " ('product_tab_max', '9', 't'), ('other', 'o', 't');",
       54, {{"SELECT key FROM app_setting ORDER BY key", "other;promo_window_rev"}}},
  });

  // After v58 one SKU may carry an FBA and an own-stock alert; other kinds are refused.
  TempDb tmp;
  // A second database at the final version, since the cases above look at what happened to old
  // rows and this part at what the new tables accept.
  auto db = tmp.open();
  migrate_to(*db, store::SCHEMA_VERSION);
  const char* ins =
      "INSERT INTO stock_alert_state (seller_sku, kind, state, level, opened_at, notified_at, "
      "eval_at) VALUES ('S', ?, 'firing', 'low', 't', 't', 't')";
  for (const char* kind : {"fba", "own"}) {
    // Both inserts use the same SKU and differ in kind alone, so the second one passes because
    // kind is part of the key. The statement is built anew for each kind, which saves a reset
    // between the runs.
    SQLite::Statement q(*db, ins);
    q.bind(1, kind);
    EXPECT_EQ(q.exec(), 1);
  }
  SQLite::Statement bad(*db, ins);
  // "mfn" is refused by the table itself, so a new kind of alert needs a migration and not just
  // new code.
  bad.bind(1, "mfn");
  EXPECT_THROW(bad.exec(), SQLite::Exception);
  // A negative quantity is refused in a correction, although 0 is allowed there, as the S2 row in
  // the version 51 case shows.
  EXPECT_THROW(db->exec("INSERT INTO stock_fix VALUES ('S', '2024-01-31', -1, 0, 'r', 't')"),
               SQLite::Exception);
  // Own stock of 0 is refused.
  EXPECT_THROW(db->exec("INSERT INTO stock_own VALUES ('2024-01-31', 'S', 0, 't')"),
               SQLite::Exception);
}

TEST(SchemaSteps, PromotionWindowsFromTheFirstDealRecords) {
  // Promotion id A occurs once and gives the window deal:A. B is shared by two deals and the
  // fourth row has an empty id, so these fall back to plm: and their own id in lower case. Deals
  // without a start or an end are not copied, and neither is the product of P5. The revenue of a
  // window is the sum over its products, 100 + 50 = 150, and 0.0 where there are none. The source
  // tables stay as they were, with six rows.
  run_step_cases({
      {"v43 copies deals with dates, choosing the window id by promotion id", 42,
       "INSERT INTO promotion_ref VALUES"
       " ('P1-UUID', 'A', 'タイムセール', '2024-01-01', '2024-01-03', 'u1'),"
       " ('P2-UUID', 'B', 'x', '2024-02-01', '2024-02-02', 'u2'),"
       " ('P3-UUID', 'B', 'y', '2024-03-01', '2024-03-02', 'u3'),"
       " ('P4-UUID', '', 'z', '2024-04-01', '2024-04-02', 'u4'),"
       " ('P5-UUID', 'E', 'no end', '2024-05-01', '', 'u5'),"
       " ('P6-UUID', NULL, 'no start', NULL, '2024-06-02', 'u6');"
       "INSERT INTO promotion_product VALUES ('P1-UUID', 'X', 100), ('P1-UUID', 'Y', 50),"
       " ('P2-UUID', 'Z', 0), ('P5-UUID', 'W', 9);",
       43,
       {{"SELECT * FROM promo_window ORDER BY window_id",
         "deal:A|deal|p1-uuid|タイムセール|2024-01-01|2024-01-03|150.0|u1;"
         "plm:p2-uuid|deal|p2-uuid|x|2024-02-01|2024-02-02|0.0|u2;"
         "plm:p3-uuid|deal|p3-uuid|y|2024-03-01|2024-03-02|0.0|u3;"
         "plm:p4-uuid|deal|p4-uuid|z|2024-04-01|2024-04-02|0.0|u4"},
        {"SELECT * FROM promo_window_product ORDER BY window_id, asin",
         "deal:A|X|100.0;deal:A|Y|50.0;plm:p2-uuid|Z|0.0"},
        {"SELECT count(*) FROM promotion_ref", "6"}}},
  });
}

// Days are planted relative to today, as the step compares with the current date.
TEST(SchemaSteps, LightningDealsStartOneDayLater) {
  // Version 43 is reached before this runs, so promo_window exists and can be filled by hand. The
  // sale periods are numbered explicitly because the expected text refers to them by id.
  const std::string plant =
      "INSERT INTO product (product_id, code, display_name) VALUES (1, 'g1', 'G1');"
      "INSERT INTO sale_period (id, product_id, start_date, end_date, sale_name, source) VALUES"
      // old promotion deal and its manual mirror: both move
      " (1, NULL, date('now', '-500 days'), date('now', '-495 days'), 'タイムセール', 'promotion_api'),"
      " (2, NULL, date('now', '-500 days'), date('now', '-495 days'), '手入力', 'manual'),"
      // a young one: nothing moves
      " (3, NULL, date('now', '-100 days'), date('now', '-95 days'), 'タイムセール', 'promotion_api'),"
      " (4, NULL, date('now', '-100 days'), date('now', '-95 days'), '手入力', 'manual'),"
      // a coupon on the same days keeps the manual row
      " (5, NULL, date('now', '-600 days'), date('now', '-595 days'), 'タイムセール', 'promotion_api'),"
      " (6, NULL, date('now', '-600 days'), date('now', '-595 days'), '手入力', 'manual'),"
      " (7, NULL, date('now', '-600 days'), date('now', '-595 days'), 'クーポン', 'coupon_api'),"
      // the shifted manual row exists already
      " (8, NULL, date('now', '-700 days'), date('now', '-695 days'), 'タイムセール', 'promotion_api'),"
      " (9, NULL, date('now', '-700 days'), date('now', '-695 days'), '手入力', 'manual'),"
      " (10, NULL, date('now', '-699 days'), date('now', '-695 days'), '手入力', 'manual'),"
      // a group's manual row, another deal name, a one-day deal
      " (11, 1, date('now', '-800 days'), date('now', '-795 days'), '手入力', 'manual'),"
      " (12, NULL, date('now', '-800 days'), date('now', '-795 days'), 'タイムセール', 'promotion_api'),"
      " (13, NULL, date('now', '-900 days'), date('now', '-895 days'), '数量限定タイムセール', 'promotion_api'),"
      " (14, NULL, date('now', '-950 days'), date('now', '-950 days'), 'タイムセール', 'promotion_api');"
      "INSERT INTO promotion_ref VALUES ('P1-UUID', 'A', 'タイムセール', '2024-01-01', '2024-01-03', 'u'),"
      " ('P2-UUID', 'B', 'タイムセール', '2024-02-01', '2024-02-03', 'u');"
      "INSERT INTO promo_window VALUES"
      " ('deal:A', 'deal', 'p1-uuid', 'タイムセール', '2024-01-01', '2024-01-03', 0, 'u'),"
      " ('deal:B', 'deal', 'p2-uuid', 'タイムセール', '2024-02-02', '2024-02-03', 0, 'u'),"
      " ('coupon:C', 'coupon', 'p1-uuid', 'クーポン', '2024-01-01', '2024-01-03', 0, 'u');";
  // Reads each start back as a number of days from today, which makes the expected text
  // independent of the date of the run. Both sides are plain dates at midnight, so the difference
  // is a whole number and the cast cuts nothing off.
  const char* days =
      "SELECT group_concat(id || ':' || CAST(julianday(start_date) - julianday(date('now')) AS "
      "INTEGER), ' ') FROM (SELECT * FROM sale_period ORDER BY id)";
  // Row 1 goes from -500 to -499 and its mirror 2 with it. Row 5 moves, but 6 stays because the
  // coupon in 7 has the same days. Row 8 moves, while 9 stays because 10 already stands where it
  // would go. Row 11 belongs to a group and is left, and 14 would start after its own end. Among
  // the windows, deal:B already starts a day after its deal record and is not moved again, and
  // coupon:C keeps its start although it carries the same id as deal:A.
  run_step_cases({
      {"v44 moves old lightning deals and their manual mirrors", 43, plant, 44,
       {{days,
         "1:-499 2:-499 3:-100 4:-100 5:-599 6:-600 7:-600 8:-699 9:-700 10:-699 11:-800 "
         "12:-799 13:-900 14:-950"},
        {"SELECT window_id, start_date FROM promo_window ORDER BY window_id",
         "coupon:C|2024-01-01;deal:A|2024-01-02;deal:B|2024-02-02"},
        {(std::string("SELECT value, updated_at GLOB ") + SQLITE_DATETIME_GLOB +
          " FROM app_setting WHERE key = 'promo_window_rev'"),
         "1|1"}}},
      {"v44 counts up an existing window revision", 43,
       "INSERT INTO app_setting VALUES ('promo_window_rev', '4', 't');", 44,
       {{"SELECT value FROM app_setting", "5"}}},
  });
}

TEST(SchemaSteps, DuplicatedDisplayAdsRemoved) {
  // Shared by the first three cases, which differ just in the mark already stored. The first
  // duplicate day is 5 March; rows on 1 and 2 March are there to show that the mark follows the
  // deleted rows and not the earliest row of the table.
  const std::string plant =
      "INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, cost,"
      " attribution) VALUES"
      " ('2024-03-05', 'SD', 'S1', 'A1', 'c1', 10, 'measured'),"
      " ('2024-03-05', 'SD', '', '', 'c1', 10, 'unallocated'),"     // duplicate
      " ('2024-03-09', 'SD', 'S1', 'A1', 'c1', 4, 'measured'),"
      " ('2024-03-09', 'SD', '', '', 'c1', 4, 'unallocated'),"      // duplicate
      " ('2024-03-05', 'SD', '', '', 'c2', 7, 'unallocated'),"      // no measured row: kept
      " ('2024-03-01', 'SP', 'S1', 'A1', 'c3', 1, 'measured'),"
      " ('2024-03-01', 'SP', '', '', 'c3', 1, 'unallocated'),"      // not display: kept
      " ('2024-03-02', 'SB', '', '', 'c1', 2, 'unallocated');";     // kept
  // Puts the remaining rows into one line, sorted by the four columns that tell them apart, so
  // that a row missing or left over is visible at a glance.
  const char* left =
      "SELECT group_concat(biz_date || ' ' || ad_product || ' ' || campaign_id || ' ' || "
      "attribution, ', ') FROM (SELECT * FROM ads_product_daily ORDER BY biz_date, ad_product, "
      "campaign_id, attribution)";
  const char* kept =
      "2024-03-01 SP c3 measured, 2024-03-01 SP c3 unallocated, 2024-03-02 SB c1 unallocated, "
      "2024-03-05 SD c1 measured, 2024-03-05 SD c2 unallocated, 2024-03-09 SD c1 measured";
  // Checks the value together with the form of its time. A planted time of 'old' does not match
  // the pattern, so a 1 shows that the script wrote the row itself.
  const std::string mark = std::string("SELECT value, updated_at GLOB ") + ISO_UTC_GLOB +
                           " FROM app_setting WHERE key = 'fee_recalc_from'";
  // The mark ends up as the earlier of the stored day and the first deleted day: 2024-01-01 stays,
  // 2024-04-01 becomes 2024-03-05. Without duplicates there is no such day, and the stored row
  // keeps even its time. The last check leaves out promo_window_rev, which version 44 has already
  // put into the settings.
  run_step_cases({
      {"v57 deletes the duplicates and marks their first day", 56, plant, 57,
       {{left, kept}, {mark, "2024-03-05|1"}}},
      {"v57 keeps an earlier mark", 56,
       plant + "INSERT INTO app_setting VALUES ('fee_recalc_from', '2024-01-01', 'old');",
       57,
       {{left, kept},
        {"SELECT value FROM app_setting WHERE key = 'fee_recalc_from'", "2024-01-01"}}},
      {"v57 moves a later mark back", 56,
       plant + "INSERT INTO app_setting VALUES ('fee_recalc_from', '2024-04-01', 'old');",
       57, {{mark, "2024-03-05|1"}}},
      {"v57 without duplicates writes and deletes nothing", 56,
       "INSERT INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id,"
       " attribution) VALUES ('2024-03-05', 'SD', '', '', 'c2', 'unallocated');"
       "INSERT INTO app_setting VALUES ('fee_recalc_from', '2024-09-01', 'old');",
       57,
       {{"SELECT count(*) FROM ads_product_daily", "1"},
        {"SELECT key, value, updated_at FROM app_setting WHERE key <> 'promo_window_rev'",
         "fee_recalc_from|2024-09-01|old"}}},
  });
}

// Every statement that inserts, changes or deletes rows of a watched table draws that table's
// stamp anew, in the statement, and leaves the other stamps as they are; a setting moves none.
TEST(SchemaSteps, DataChangeStampsFollowTheirTables) {
  TempDb tmp;
  auto db = tmp.open();
  migrate_to(*db, store::SCHEMA_VERSION);
  // Takes a full picture of the stamps, so each statement can be judged both by the stamp it
  // should move and by those it should leave.
  auto stamps = [&] {
    std::map<std::string, std::int64_t> out;
    // The tables' stamps; those of the month-to-date totals' months have their own test.
    SQLite::Statement q(*db, "SELECT table_name, stamp FROM data_change WHERE instr(table_name, ':') = 0");
    while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    return out;
  };
  struct Change {
    const char* table;  // empty: no stamp moves
    const char* sql;
  };
  // The order matters: a product comes before its SKU and the SKU before its cost, and they are
  // deleted the other way round. The catalog upsert hits an existing row and so runs as an update.
  // The last statement finds no order line, since these were deleted further up, and has to leave
  // the stamps alone.
  const Change changes[] = {
      {"product", "INSERT INTO product (product_id, code, display_name) VALUES (1, 'a', 'A')"},
      {"product", "UPDATE product SET display_name = 'B' WHERE product_id = 1"},
      {"sku", "INSERT INTO sku (sku_id, product_id, seller_sku) VALUES (1, 1, 'S')"},
      {"sku", "UPDATE sku SET asin = 'B0' WHERE sku_id = 1"},
      {"catalog_item", "INSERT INTO catalog_item (asin, image_url) VALUES ('B0', 'i')"},
      {"catalog_item", "INSERT INTO catalog_item (asin) VALUES ('B0') ON CONFLICT (asin) DO UPDATE SET image_url = NULL"},
      {"catalog_item", "DELETE FROM catalog_item"},
      {"cost_profile", "INSERT INTO cost_profile (sku_id, valid_from, source, created_at) VALUES (1, '2026-01-01', 'm', 'x')"},
      {"cost_profile", "UPDATE cost_profile SET valid_to = '2026-02-01'"},
      {"cost_profile", "DELETE FROM cost_profile"},
      {"order_line", "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, marketplace_id) "
                     "VALUES ('o', 'i', 'S', '2026-01-01', 'm')"},
      {"order_line", "UPDATE order_line SET order_status = 'Cancelled'"},
      {"order_line", "DELETE FROM order_line"},
      {"metric_mtd_total", "INSERT INTO metric_mtd_total VALUES ('2026-01-01', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                           "0, 0, 0, 0, 0, 0, 0, 0)"},
      {"metric_mtd_total", "UPDATE metric_mtd_total SET gap_days = 1"},
      {"metric_mtd_total", "DELETE FROM metric_mtd_total"},
      {"sku", "DELETE FROM sku"},
      {"product", "DELETE FROM product WHERE product_id = 1"},
      {"", "INSERT INTO app_setting (key, value) VALUES ('k', 'v')"},
      {"", "UPDATE order_line SET order_status = 'Shipped'"},  // no row
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.sql);
    const auto before = stamps();
    // The seven stamps of a new database without order_line:sold, whose name has a colon.
    ASSERT_EQ(before.size(), 6u);
    db->exec(c.sql);
    const auto after = stamps();
    // Works in both directions: the stamp of the named table has to differ and the others have to
    // be equal. With an empty table name nothing matches, so no stamp may move. The test asks for
    // a different value and not for a higher one.
    for (const auto& [table, stamp] : before) EXPECT_EQ(after.at(table) != stamp, table == c.table) << table;
  }
}

// The month-to-date totals have a stamp per month beside the table's: the migration draws one for
// every month with rows, and a statement draws anew those of the months its rows belong to (both
// months of a row moved to another), and the table's, leaving the other months' as they are.
TEST(SchemaSteps, MonthToDateStampsFollowTheirMonths) {
  TempDb tmp;
  auto db = tmp.open();
  // Version 64 still lacks the stamps per month, so the rows planted now are those the next script
  // has to find by itself.
  migrate_to(*db, 64);
  // The values follow the column order of the table: day, group, then zeros for the figures. The
  // semicolon at the end lets several of these be joined into one script.
  auto mtd = [](const char* day, int pid) {
    return fmt::format("INSERT INTO metric_mtd_total VALUES ('{}', {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0);",
                       day, pid);
  };
  // Group 1 has rows in January and February, group 2 in February and March. January has two rows
  // on different days, which still have to share one stamp.
  db->exec(mtd("2026-01-05", 1) + mtd("2026-01-31", 1) + mtd("2026-02-01", 1) + mtd("2026-02-01", 2) +
           mtd("2026-03-10", 2));
  auto stamps = [&] {
    std::map<std::string, std::int64_t> out;
    SQLite::Statement q(*db, "SELECT table_name, stamp FROM data_change WHERE table_name LIKE 'metric_mtd_total%'");
    while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    return out;
  };
  auto before = stamps();
  migrate_to(*db, 65);
  auto after = stamps();
  // One stamp of the table and three of its months.
  EXPECT_EQ(after.size(), 4u);
  for (const char* m : {"2026-01", "2026-02", "2026-03"}) EXPECT_EQ(after.count(std::string("metric_mtd_total:") + m), 1u) << m;
  EXPECT_EQ(after.at("metric_mtd_total"), before.at("metric_mtd_total"));  // the schema's version moved instead

  struct Change {
    std::string sql;
    // The months whose stamps have to move; a month missing from the set has to keep its stamp.
    std::set<std::string> moved;  // "" for the table's stamp
  };
  // The statements run on one database in this order, so each starts from the rows the earlier
  // ones left. Deleting group 2 takes the last row of March. The later move of the row of 5
  // January needs a month that did not exist before and so tests a stamp being created.
  const Change changes[] = {
      // A recompute of February: its rows deleted and written again.
      {"DELETE FROM metric_mtd_total WHERE biz_date BETWEEN '2026-02-01' AND '2026-02-28';" + mtd("2026-02-01", 1) +
           mtd("2026-02-01", 2),
       {"", "2026-02"}},
      {"UPDATE metric_mtd_total SET gap_days = 1 WHERE biz_date = '2026-01-31'", {"", "2026-01"}},
      // A group deleted: its rows go from every month it had.
      {"DELETE FROM metric_mtd_total WHERE product_id = 2", {"", "2026-02", "2026-03"}},
      // A row moved to a month without rows until now: both months.
      {"UPDATE metric_mtd_total SET biz_date = '2026-04-01' WHERE biz_date = '2026-01-05'", {"", "2026-01", "2026-04"}},
      {mtd("2026-05-02", 3), {"", "2026-05"}},
      {"UPDATE metric_mtd_total SET gap_days = 2 WHERE biz_date = '2030-01-01'", {}},
      {"INSERT INTO app_setting (key, value) VALUES ('k', 'v')", {}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.sql);
    before = stamps();
    db->exec(c.sql);
    after = stamps();
    for (const auto& [name, stamp] : after) {
      // The prefix metric_mtd_total: is 17 characters long, so what follows is the month, as in
      // 2026-04.
      const std::string month = name == "metric_mtd_total" ? "" : name.substr(17);
      const auto was = before.find(name);
      // A stamp that was not there before counts as moved. This covers the first row of a month,
      // as with 2026-04 and 2026-05.
      const bool moved = was == before.end() || was->second != stamp;
      EXPECT_EQ(moved, c.moved.count(month) == 1) << name;
    }
    // Stamps are not removed along with the rows: 2026-03 keeps its stamp after its last row is
    // gone, so a reader that remembers the old one still sees a change.
    for (const auto& [name, stamp] : before) EXPECT_EQ(after.count(name), 1u) << name;
  }
}

// The order lines' stamp of what the count of SKUs sold outside the groups reads: drawn anew with
// the table's by a line added or deleted and by a change of a line's SKU, day or status; a change
// of its quantity or price, or of no line, draws the table's alone or none.
TEST(SchemaSteps, SoldLinesStampFollowsTheirSkuDayAndStatus) {
  TempDb tmp;
  auto db = tmp.open();
  migrate_to(*db, store::SCHEMA_VERSION);
  // Returns the stamp as text, which is enough since stamps are compared for being equal or not. A
  // name without a row gives an empty text.
  auto stamp = [&](const char* name) {
    return rows(*db, std::string("SELECT stamp FROM data_change WHERE table_name = '") + name + "'");
  };
  struct Change {
    const char* sql;
    // `table` is for the stamp of the whole table and `sold` for the narrower one; in these cases
    // `sold` does not move without `table`.
    bool table, sold;
  };
  // The second update to 'Cancelled' writes the row again and moves the table's stamp, but the
  // status is the same and the narrower one stays. Setting the status to NULL counts as a change,
  // which a plain <> in SQL would miss, because a comparison with NULL is not true. An update that
  // matches no line moves neither.
  const Change changes[] = {
      {"INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, marketplace_id) "
       "VALUES ('o', 'i', 'S', '2026-01-01', 1, 'm')", true, true},
      {"UPDATE order_line SET quantity = 2", true, false},
      {"UPDATE order_line SET item_price = 500, product_name = 'x'", true, false},
      {"UPDATE order_line SET order_status = 'Cancelled'", true, true},
      {"UPDATE order_line SET order_status = 'Cancelled'", true, false},
      {"UPDATE order_line SET biz_date = '2026-01-02'", true, true},
      {"UPDATE order_line SET seller_sku = 'T'", true, true},
      {"UPDATE order_line SET order_status = NULL", true, true},
      {"UPDATE order_line SET quantity = 3 WHERE seller_sku = 'none'", false, false},
      {"DELETE FROM order_line", true, true},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.sql);
    const std::string table = stamp("order_line"), sold = stamp("order_line:sold");
    // If the stamp were missing, both readings would be empty and equal, and the cases expecting
    // no change would pass without testing anything.
    ASSERT_FALSE(sold.empty());
    db->exec(c.sql);
    EXPECT_EQ(stamp("order_line") != table, c.table);
    EXPECT_EQ(stamp("order_line:sold") != sold, c.sold);
  }
}

}  // namespace
