/*
 * Keeps the description of the database as compile-time constants: the list of tables, the
 * definitions of the work tables and the integrity queries. The accessors hand out views of these
 * arrays without copying, so what they return stays valid for the whole run of the program. Only
 * prepare_temp_table touches a database: it finds the definition by id, runs its DDL and empties
 * the table. The integrity queries are plain text here; they are run by check_integrity, which
 * relies on one result row meaning one finding.
 */
#include "app/store/tables.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <stdexcept>

namespace store {

namespace {

using L = Layer;
using O = Owner;
using U = Use;

// The array takes its size from the entries, so adding one needs no count. Each entry gives name,
// creating version, owner, feature, layer, use and row meaning, in that order. A migration that
// creates or drops a table needs the matching change here, because the test compares this list
// with the migrated schema in both directions. The version is the one that first created the
// table, not the last that altered it. Names must be unique, since find_table stops at the first
// match. The owner counts, not the group an entry stands in: acct_source_month is listed among the
// acquisition tables but belongs to accounting.
constexpr std::array TABLE_LIST{
    TableInfo{"schema_version", 0, O::storage, "migrations", L::record, U::normal,
              "the number of one applied migration"},
    TableInfo{"app_setting", 6, O::storage, "settings", L::record, U::normal,
              "one setting or small state value: key, text value, update time"},
    TableInfo{"data_change", 63, O::storage, "remembered answers", L::record, U::normal,
              "the stamp of one table (or of one month of the month-to-date totals), drawn anew by every "
              "statement that changes its rows"},
    // Acquisition.
    TableInfo{"raw_report", 1, O::acquisition, "fetch records", L::raw, U::normal,
              "one fetched report document or imported file: source, type, period, fetch time, "
              "SHA-256 and row count (never the content)"},
    TableInfo{"fetch_state", 1, O::acquisition, "fetch records", L::record, U::normal,
              "the progress mark of one fetch source"},
    TableInfo{"order_line", 1, O::acquisition, "order report intake", L::fact, U::normal,
              "one order item; no buyer data"},
    TableInfo{"kept_row_count", 60, O::acquisition, "order report intake", L::record, U::normal,
              "the kept number of a table's rows up to a row id"},
    TableInfo{"excluded_order", 4, O::acquisition, "order report intake", L::fact, U::normal,
              "one order item kept out of sales, with its reason"},
    TableInfo{"settlement_processed", 1, O::acquisition, "settlement report intake", L::record,
              U::normal, "one settlement report already processed"},
    TableInfo{"settlement_header", 23, O::acquisition, "settlement report intake", L::fact,
              U::normal, "one settlement: period, deposit date, total, line count"},
    TableInfo{"settlement_line", 23, O::acquisition, "settlement report intake", L::fact,
              U::normal, "one line of a settlement report, numbered in report order"},
    TableInfo{"acct_txn", 24, O::acquisition, "accounting transactions", L::fact, U::normal,
              "one accounting transaction from settlements, Finances or the monthly file"},
    TableInfo{"fin_release", 25, O::acquisition, "Finances transactions", L::fact, U::normal,
              "one release of reserved funds and the settlement that pays it"},
    TableInfo{"acct_source_month", 24, O::accounting, "transaction sources per month",
              L::assumption, U::normal, "the transaction source chosen for one month"},
    TableInfo{"inventory_snapshot", 1, O::acquisition, "FBA inventory", L::fact, U::normal,
              "FBA stock of one SKU at the one stored fetch time"},
    TableInfo{"mfn_stock", 58, O::acquisition, "merchant-fulfilled stock", L::fact, U::normal,
              "merchant-fulfilled stock of one SKU at the one stored snapshot time"},
    TableInfo{"fee_estimate_cache", 20, O::acquisition, "fee estimates", L::fact, U::normal,
              "Amazon's fee estimate for one ASIN at one whole-yen price, asked on one day"},
    TableInfo{"ads_daily", 1, O::acquisition, "campaign reports", L::fact, U::normal,
              "one campaign's advertising results on one day"},
    TableInfo{"ads_product_daily", 5, O::acquisition, "advertised product reports", L::fact,
              U::normal, "one day's results of one ad product per SKU or ASIN and campaign"},
    TableInfo{"ads_invoice", 30, O::acquisition, "advertising invoices", L::fact, U::normal,
              "one advertising invoice"},
    TableInfo{"sale_period", 1, O::acquisition, "deals and coupons; manual names by profit",
              L::assumption, U::normal, "one sale period of one group or of all groups"},
    TableInfo{"promo_window", 43, O::acquisition, "deals and coupons", L::fact, U::normal,
              "one deal or coupon window"},
    TableInfo{"promo_window_product", 43, O::acquisition, "deals and coupons", L::fact, U::normal,
              "the revenue weight of one ASIN in one window"},
    TableInfo{"catalog_item", 9, O::acquisition, "catalog items", L::fact, U::normal,
              "catalog data of one ASIN"},
    TableInfo{"promo_cost_daily", 1, O::acquisition, "deal fee rebuild", L::result, U::normal,
              "one day's promotion cost of one SKU or ASIN, with the basis of its allocation"},
    TableInfo{"file_intake", 41, O::acquisition, "watched-folder intake", L::record, U::normal,
              "one file taken from the watched folder, by content hash"},
    TableInfo{"file_seen", 41, O::acquisition, "watched-folder intake", L::record, U::normal,
              "the content hash of one watched path at a given size and time"},
    // Profit, costs and dashboard.
    TableInfo{"product", 1, O::profit, "product groups", L::assumption, U::normal,
              "one product group, including the three system products"},
    TableInfo{"sku", 1, O::profit, "product groups", L::assumption, U::normal,
              "one seller SKU: its group, ASIN, pack quantity"},
    TableInfo{"referral_fee_rule", 1, O::profit, "fee rules", L::assumption, U::normal,
              "one referral fee rule; holds the seeded default only"},
    TableInfo{"price_history", 1, O::profit, "unit-cost master", L::assumption, U::normal,
              "one dated list price of a SKU"},
    TableInfo{"cost_profile", 1, O::profit, "unit-cost master", L::assumption, U::normal,
              "one dated unit-cost record of a SKU"},
    TableInfo{"cost_switch", 45, O::profit, "FIFO cost switch-over", L::assumption, U::normal,
              "one planned switch of a SKU's unit cost, waiting for old stock to sell"},
    TableInfo{"tax_change", 47, O::profit, "open tax-rate changes", L::assumption, U::normal,
              "one detected tax-rate change of a SKU and its handling"},
    TableInfo{"tax_month", 62, O::profit, "per-SKU sales-tax rate steps", L::result, U::normal,
              "the taxed order lines of one SKU-month summed: lines, days, price and tax, spread"},
    TableInfo{"tax_step", 62, O::profit, "per-SKU sales-tax rate steps", L::result, U::normal,
              "one rate step of a SKU as its kept SKU-months give it"},
    TableInfo{"tax_month_stale", 62, O::profit, "per-SKU sales-tax rate steps", L::result, U::normal,
              "one SKU-month whose order lines changed since its sums were kept"},
    TableInfo{"group_face", 64, O::profit, "product list", L::result, U::normal,
              "the page ASIN, image and first SKU of one group, kept from its SKUs and the catalog"},
    TableInfo{"unmapped_line_total", 64, O::profit, "unmapped SKUs", L::result, U::normal,
              "the order lines of one SKU without a sku row and one ASIN, counted or cancelled, summed"},
    TableInfo{"unmapped_ad_total", 64, O::profit, "unmapped SKUs", L::result, U::normal,
              "the advertising rows of one SKU without a sku row and one ASIN summed"},
    TableInfo{"daily_metric", 1, O::profit, "daily metric driver", L::result, U::normal,
              "one metric value of one group on one day, per source"},
    TableInfo{"metric_month_total", 59, O::profit, "daily metric driver", L::result, U::normal,
              "the computed rows of one group's month for one metric: counted and summed"},
    TableInfo{"metric_day_total", 59, O::profit, "daily metric driver", L::result, U::normal,
              "the computed rows of one day for one metric over all groups: counted and summed"},
    TableInfo{"metric_mtd_total", 61, O::profit, "daily metric driver", L::result, U::normal,
              "the computed rows of one group from the first of the month through one day: counted and summed"},
    TableInfo{"metric_basis", 8, O::profit, "daily metric driver", L::result, U::normal,
              "the audit basis of one group's metrics on one day, per source"},
    TableInfo{"day_mark", 13, O::profit, "day marks", L::assumption, U::normal,
              "one user mark on a day of a group"},
    TableInfo{"stock_alert_state", 34, O::profit, "low-stock alerts", L::result, U::normal,
              "the alert state of one SKU and stock kind"},
    TableInfo{"verify_run", 1, O::profit, "daily-metric reconciliation", L::result, U::normal,
              "one run of the reconciliation tool"},
    TableInfo{"verify_diff", 1, O::profit, "daily-metric reconciliation", L::result, U::normal,
              "one difference found by such a run"},
    TableInfo{"promo_adjust_rule", 1, O::profit, "daily metric driver", L::assumption,
              U::read_only, "one sale-time adjustment rule"},
    TableInfo{"portfolio_map", 1, O::profit, "daily metric driver", L::assumption, U::read_only,
              "one advertising portfolio mapped to a group or to nothing; read and deleted"},
    TableInfo{"period_close", 1, O::profit, "daily metric driver", L::result, U::read_only,
              "one closed month"},
    TableInfo{"daily_metric_frozen", 1, O::profit, "daily metric driver", L::result, U::read_only,
              "one frozen metric value of a closed month"},
    TableInfo{"known_discrepancy", 1, O::profit, "daily metric driver", L::result, U::normal,
              "one difference between a computed and a frozen value"},
    TableInfo{"ignored_sku", 1, O::profit, "none", L::assumption, U::never_used, "nothing"},
    // Accounting, stock valuation and exports.
    TableInfo{"acct_account_map", 24, O::accounting, "expense breakdown", L::assumption,
              U::normal, "one transaction key mapped to an expense-breakdown row"},
    TableInfo{"acct_manual", 24, O::accounting, "transaction sources per month", L::assumption,
              U::normal, "one manually entered ledger value of one month"},
    TableInfo{"acct_export_map", 33, O::accounting, "journal export", L::assumption, U::normal,
              "account, sub-account and tax names of one journal item for one package"},
    TableInfo{"acct_export_log", 33, O::accounting, "journal export", L::record, U::normal,
              "one journal deal exported for one package, by reference number"},
    TableInfo{"acct_frozen_month", 42, O::accounting, "spreadsheet-edition migration", L::record,
              U::normal, "one month imported from the spreadsheet edition"},
    TableInfo{"acct_frozen", 42, O::accounting, "spreadsheet-edition migration", L::result,
              U::normal, "one expense-breakdown value of one month from the spreadsheet edition"},
    TableInfo{"legacy_cost", 42, O::accounting, "spreadsheet-edition migration", L::assumption,
              U::normal, "one SKU's unit cost from the spreadsheet edition, waiting until applied"},
    TableInfo{"stock_take", 49, O::accounting, "stock take", L::record, U::normal,
              "one stock-take day and the state of its ledger fetch"},
    TableInfo{"stock_ledger", 49, O::accounting, "stock take", L::fact, U::normal,
              "ledger stock of one SKU on one stock-take day"},
    TableInfo{"stock_snap", 49, O::accounting, "stock take", L::fact, U::normal,
              "inventory snapshot quantities of one SKU on one stock-take day"},
    TableInfo{"stock_own", 49, O::accounting, "stock adjustments and own stock", L::assumption,
              U::normal, "own-warehouse stock of one SKU on one stock-take day"},
    TableInfo{"stock_fix", 50, O::accounting, "stock adjustments and own stock", L::assumption,
              U::normal, "the user's correction of one SKU's FBA stock from a given day on"},
    // Runs and notices.
    TableInfo{"job_run", 1, O::runs, "ingest run driver", L::record, U::normal,
              "one ingest run or tool run"},
    TableInfo{"ingest_step_time", 37, O::runs, "progress estimate", L::record, U::normal,
              "the duration and outcome of one step of an ingest run"},
    TableInfo{"notice_read", 34, O::notices, "notices panel", L::record, U::normal,
              "the read and dismissed times of one notice key"},
    // Superseded.
    TableInfo{"promotion_ref", 22, O::none, "none", L::fact, U::superseded,
              "one promotion of the first deal records"},
    TableInfo{"promotion_product", 22, O::none, "none", L::fact, U::superseded,
              "one ASIN weight of such a promotion"},
};

// The name of an entry must be the one its DDL creates, because prepare_temp_table builds its
// DELETE from the name. The DDL may hold several statements, as for _live, which brings its own
// index; each needs IF NOT EXISTS, since the text runs again at every preparation. The index name
// carries the temp schema and the table after ON does not: SQLite takes the table from the schema
// of the index. _live has no key and accepts the same day and product twice, while the other two
// refuse a repeated SKU.
constexpr std::array TEMP_LIST{
    TempTableInfo{TempTable::live, "_live",
                  "CREATE TEMP TABLE IF NOT EXISTS _live (biz_date TEXT, product_id INT);"
                  "CREATE INDEX IF NOT EXISTS temp._live_ix ON _live (biz_date, product_id)"},
    TempTableInfo{TempTable::stock_sku, "_stock_sku",
                  "CREATE TEMP TABLE IF NOT EXISTS _stock_sku (sku TEXT PRIMARY KEY)"},
    TempTableInfo{TempTable::unreg, "_unreg",
                  "CREATE TEMP TABLE IF NOT EXISTS _unreg (seller_sku TEXT PRIMARY KEY)"},
};

// A channel value as the profit side reads it: blanks around it trimmed (space, tab, line feed,
// vertical tab, form feed, carriage return), lower case, a missing value empty.
#define CHANNEL(column) "lower(trim(COALESCE(" column ", ''), char(32, 9, 10, 11, 12, 13)))"

// Interval overlap of dated rows of one SKU, half-open; an open end (null or empty) is the far
// future. The two queries differ only in their table.
#define DATED_OVERLAP(table)                                                            \
  "SELECT a.sku_id, a.valid_from, b.valid_from FROM " table " a JOIN " table " b "      \
  "ON a.sku_id = b.sku_id AND a.id < b.id "                                             \
  "WHERE b.valid_from < COALESCE(NULLIF(a.valid_to, ''), '9999-12-31') "                \
  "AND a.valid_from < COALESCE(NULLIF(b.valid_to, ''), '9999-12-31') "                  \
  "ORDER BY a.sku_id, a.id, b.id"

// Each query is ordered, so the findings shown as samples come in a fixed order. Two dated rows
// overlap when each starts before the other ends: an end of 2025-05-01 and a start of 2025-05-01
// do not, a start of 2025-04-30 does. The comparison is on text and needs dates written as
// YYYY-MM-DD. a.id < b.id reports a pair once, so three open rows of one SKU give three findings.
// The freight check looks only at the cost row with an open end, and a freight of 0 counts as
// entered. A closed month passes with its first frozen row.
constexpr std::array CHECK_LIST{
    IntegrityCheck{"単価履歴の区間が重なっている", DATED_OVERLAP("price_history")},
    IntegrityCheck{"原価履歴の区間が重なっている", DATED_OVERLAP("cost_profile")},
    IntegrityCheck{"商品に紐づかないSKU",
                   "SELECT s.seller_sku FROM sku s "
                   "WHERE NOT EXISTS (SELECT 1 FROM product p WHERE p.product_id = s.product_id) "
                   "ORDER BY s.seller_sku"},
    IntegrityCheck{"入数が0以下のSKU",
                   "SELECT seller_sku, pack_qty FROM sku WHERE pack_qty <= 0 ORDER BY seller_sku"},
    IntegrityCheck{"配送方法に見たことのない値が入っている",
                   "SELECT DISTINCT fulfillment_channel FROM order_line "
                   "WHERE " CHANNEL("fulfillment_channel") " <> '' "
                   "AND " CHANNEL("fulfillment_channel") " NOT IN ('amazon', 'afn', 'merchant', 'mfn', 'seller') "
                   "AND substr(" CHANNEL("fulfillment_channel") ", 1, 7) <> 'amazon-' "
                   "ORDER BY fulfillment_channel"},
    IntegrityCheck{"自己配送の実績があるのに自己配送料が未入力のSKU",
                   "SELECT s.seller_sku FROM sku s "
                   "WHERE EXISTS (SELECT 1 FROM order_line o WHERE o.seller_sku = s.seller_sku "
                   "  AND o.order_status IS NOT NULL AND o.order_status <> 'Cancelled' "
                   "  AND " CHANNEL("o.fulfillment_channel") " IN ('merchant', 'mfn', 'seller')) "
                   "AND NOT EXISTS (SELECT 1 FROM cost_profile c WHERE c.sku_id = s.sku_id "
                   "  AND COALESCE(c.valid_to, '') = '' AND c.shipping_mfn IS NOT NULL) "
                   "ORDER BY s.seller_sku"},
    IntegrityCheck{"締めた月に未凍結の指標がある",
                   "SELECT c.period_ym FROM period_close c "
                   "WHERE NOT EXISTS (SELECT 1 FROM daily_metric_frozen f "
                   "WHERE f.period_ym = c.period_ym) ORDER BY c.period_ym"},
};

#undef DATED_OVERLAP
#undef CHANNEL


}  // namespace

// The span points into an array with static storage, so callers may keep pointers to entries and
// views of their names without owning anything.
std::span<const TableInfo> TABLES() { return TABLE_LIST; }

// Compares the name exactly, including case, although SQLite itself ignores the case of table
// names: "order_line" is found, "ORDER_LINE" is not. Work tables and tables that a later migration
// dropped are not in the list and are not found either. The result points to the same element that
// TABLES() shows and must not be freed.
const TableInfo* find_table(std::string_view name) {
  // The loop variable has to be a reference: with a copy, the returned address would be that of a
  // local that ends with the loop. A plain scan is enough for a short constant list.
  for (const auto& t : TABLE_LIST)
    if (t.name == name) return &t;
  // An unknown name is an ordinary answer and not an error, so callers have to test for null
  // before they use the entry.
  return nullptr;
}

// Describes the work tables only. An entry here does not mean that the table exists on a given
// connection; that holds after prepare_temp_table has run on it.
std::span<const TempTableInfo> TEMP_TABLES() { return TEMP_LIST; }

// Call this at the start of each operation that fills the table, not once per connection. A
// temporary table lives until its connection closes, so rows of the previous operation are still
// in it: the first call creates the table, and on a second call the DDL changes nothing and the
// DELETE clears what was left. For the same reason two operations on one connection cannot use the
// same work table at once, since the later call wipes the rows of the earlier. Errors from SQLite
// pass through to the caller. The returned name refers to a literal and may be kept.
std::string_view prepare_temp_table(SQLite::Database& db, TempTable t) {
  for (const auto& info : TEMP_LIST) {
    // Entries are matched by id and not by position, so the order of TEMP_LIST need not follow the
    // enum.
    if (info.id != t) continue;
    // A string_view need not end in a null character, which SQLite's C interface expects, hence
    // the copy into a string. exec runs all statements in the text, so the table and the index of
    // _live come from this one call.
    db.exec(std::string(info.ddl));
    // Has to follow the DDL, because deleting from a table that does not exist is an error. The
    // temp prefix ties the DELETE to the connection's own table: a table of that name in the main
    // database is never the one emptied. SQL parameters cannot stand for table names, so the name
    // is joined into the text; it comes from the constant list and not from the caller.
    db.exec("DELETE FROM temp." + std::string(info.name));
    return info.name;
  }
  // Reached only when a TempTable value has no entry in TEMP_LIST. The compiler does not notice a
  // new enum value without its entry, so the omission shows up here at the first use.
  throw std::logic_error("unknown work table");
}

// The position of a check matters as well as its text: the tests pair results and checks by index
// and expect their counts in this order. A check added in the middle shifts the ones after it, and
// the expected lists have to move with it.
std::span<const IntegrityCheck> INTEGRITY_CHECKS() { return CHECK_LIST; }

}  // namespace store
