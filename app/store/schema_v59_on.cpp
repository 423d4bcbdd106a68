// Migrations from version 59 on.
#include "app/store/schema_scripts.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace store::schema_scripts {

namespace {

// `sql` with each name replaced by its text, so that a trigger body written once serves the old
// and the new row.
std::string with(std::string sql, std::initializer_list<std::pair<std::string_view, std::string_view>> names) {
  for (const auto& [name, text] : names) {
    for (std::size_t at = sql.find(name); at != std::string::npos; at = sql.find(name, at + text.size()))
      sql.replace(at, name.size(), text);
  }
  return sql;
}

// Rewrites the kept face of the groups whose ids `@IDS` selects (a query of one column `id`).
constexpr std::string_view FACE_REFRESH = R"sql(
  INSERT INTO group_face (product_id, page_asin, image_url, first_sku)
  SELECT g.id,
    (SELECT CASE WHEN COUNT(DISTINCT s.asin) = 1 THEN MIN(s.asin)
                 WHEN COUNT(*) = COUNT(NULLIF(c.parent_asin, ''))
                  AND COUNT(DISTINCT NULLIF(c.parent_asin, '')) = 1 THEN MIN(NULLIF(c.parent_asin, '')) END
     FROM sku s LEFT JOIN catalog_item c ON c.asin = s.asin WHERE s.product_id = g.id AND s.asin <> ''),
    (SELECT MIN(c.image_url) FROM sku s JOIN catalog_item c ON c.asin = s.asin
     WHERE s.product_id = g.id AND c.image_url <> ''),
    (SELECT MIN(s.seller_sku) FROM sku s WHERE s.product_id = g.id)
  FROM (@IDS) g WHERE true
  ON CONFLICT (product_id) DO UPDATE SET
    page_asin = excluded.page_asin, image_url = excluded.image_url, first_sku = excluded.first_sku;
)sql";

// The order lines and advertising rows of seller SKU `@SKU` summed into the kept totals of SKUs
// without a `sku` row.
constexpr std::string_view UNMAPPED_FILL = R"sql(
  INSERT INTO unmapped_line_total (seller_sku, asin, counted, lines, qty, revenue, last, name)
  SELECT seller_sku, COALESCE(asin, ''), COALESCE(order_status, '') <> 'Cancelled', COUNT(*), SUM(quantity),
    TOTAL(item_price), MAX(biz_date), MAX(product_name)
  FROM order_line WHERE seller_sku = @SKU GROUP BY 1, 2, 3
  ON CONFLICT (seller_sku, asin, counted) DO UPDATE SET lines = excluded.lines, qty = excluded.qty,
    revenue = excluded.revenue, last = excluded.last, name = excluded.name;
  INSERT INTO unmapped_ad_total (seller_sku, asin, rows, cost, sales, last)
  SELECT seller_sku, COALESCE(asin, ''), COUNT(*), TOTAL(cost), TOTAL(sales), MAX(biz_date)
  FROM ads_product_daily WHERE seller_sku = @SKU AND seller_sku <> '' GROUP BY 1, 2
  ON CONFLICT (seller_sku, asin) DO UPDATE SET rows = excluded.rows, cost = excluded.cost,
    sales = excluded.sales, last = excluded.last;
)sql";

constexpr std::string_view UNMAPPED_DROP = R"sql(
  DELETE FROM unmapped_line_total WHERE seller_sku = @SKU;
  DELETE FROM unmapped_ad_total WHERE seller_sku = @SKU;
)sql";

// One order line `@L` (NEW or OLD) added to or taken from its kept total; taken, the latest day
// and the largest name of the total are read again from the lines when the line may have held them
// (a day that cannot be found keeps the one there rather than failing the writer's statement).
// The writers of these rows upsert or update them; a REPLACE, whose delete fires no trigger, would
// leave the replaced row in the sums.
constexpr std::string_view LINE_KEY = "seller_sku = @L.seller_sku AND asin = COALESCE(@L.asin, '') "
                                      "AND counted = (COALESCE(@L.order_status, '') <> 'Cancelled')";
constexpr std::string_view LINE_ADD = R"sql(
  INSERT INTO unmapped_line_total (seller_sku, asin, counted, lines, qty, revenue, last, name)
  SELECT @L.seller_sku, COALESCE(@L.asin, ''), COALESCE(@L.order_status, '') <> 'Cancelled', 1, @L.quantity,
    COALESCE(@L.item_price, 0.0), @L.biz_date, @L.product_name
  WHERE NOT EXISTS (SELECT 1 FROM sku WHERE seller_sku = @L.seller_sku)
  ON CONFLICT (seller_sku, asin, counted) DO UPDATE SET lines = lines + 1, qty = qty + excluded.qty,
    revenue = revenue + excluded.revenue, last = MAX(last, excluded.last),
    name = CASE WHEN name IS NULL OR excluded.name > name THEN excluded.name ELSE name END;
)sql";
constexpr std::string_view LINE_TAKE = R"sql(
  UPDATE unmapped_line_total SET lines = lines - 1, qty = qty - @L.quantity,
    revenue = revenue - COALESCE(@L.item_price, 0.0) WHERE @KEY;
  DELETE FROM unmapped_line_total WHERE @KEY AND lines <= 0;
)sql";
constexpr std::string_view LINE_REREAD = R"sql(
  UPDATE unmapped_line_total SET
    last = COALESCE((SELECT MAX(o.biz_date) FROM order_line o WHERE o.seller_sku = unmapped_line_total.seller_sku
            AND COALESCE(o.asin, '') = unmapped_line_total.asin
            AND (COALESCE(o.order_status, '') <> 'Cancelled') = unmapped_line_total.counted), last),
    name = (SELECT MAX(o.product_name) FROM order_line o WHERE o.seller_sku = unmapped_line_total.seller_sku
            AND COALESCE(o.asin, '') = unmapped_line_total.asin
            AND (COALESCE(o.order_status, '') <> 'Cancelled') = unmapped_line_total.counted)
  WHERE @KEY AND (last <= @L.biz_date OR name <= @L.product_name);
)sql";

// The same for one advertising row `@A`.
constexpr std::string_view AD_KEY = "seller_sku = @A.seller_sku AND asin = COALESCE(@A.asin, '')";
constexpr std::string_view AD_ADD = R"sql(
  INSERT INTO unmapped_ad_total (seller_sku, asin, rows, cost, sales, last)
  SELECT @A.seller_sku, COALESCE(@A.asin, ''), 1, COALESCE(@A.cost, 0.0), COALESCE(@A.sales, 0.0), @A.biz_date
  WHERE @A.seller_sku <> '' AND NOT EXISTS (SELECT 1 FROM sku WHERE seller_sku = @A.seller_sku)
  ON CONFLICT (seller_sku, asin) DO UPDATE SET rows = rows + 1, cost = cost + excluded.cost,
    sales = sales + excluded.sales, last = MAX(last, excluded.last);
)sql";
constexpr std::string_view AD_TAKE = R"sql(
  UPDATE unmapped_ad_total SET rows = rows - 1, cost = cost - COALESCE(@A.cost, 0.0),
    sales = sales - COALESCE(@A.sales, 0.0) WHERE @KEY;
  DELETE FROM unmapped_ad_total WHERE @KEY AND rows <= 0;
  UPDATE unmapped_ad_total SET
    last = COALESCE((SELECT MAX(a.biz_date) FROM ads_product_daily a WHERE a.seller_sku = unmapped_ad_total.seller_sku
            AND COALESCE(a.asin, '') = unmapped_ad_total.asin), last)
  WHERE @KEY AND last <= @A.biz_date;
)sql";

std::string line_take(std::string_view row) {
  return with(std::string(LINE_TAKE) + std::string(LINE_REREAD), {{"@KEY", LINE_KEY}, {"@L", row}});
}

// What the product list and the unmapped SKUs read, kept by triggers in the transaction of the
// rows they stand for.
std::string kept_lists_sql() {
  const std::string groups_of_sku = "SELECT @GRP.product_id AS id";
  const std::string groups_of_asin = "SELECT DISTINCT product_id AS id FROM sku WHERE asin = @C.asin";
  const std::string face = std::string(FACE_REFRESH);
  std::string sql = R"sql(
CREATE INDEX ix_sku_asin ON sku(asin);
CREATE INDEX ix_cp_from ON cost_profile(valid_from);
CREATE TABLE group_face (
  product_id INTEGER PRIMARY KEY,
  page_asin TEXT,
  image_url TEXT,
  first_sku TEXT
);
CREATE TABLE unmapped_line_total (
  seller_sku TEXT NOT NULL,
  asin TEXT NOT NULL,
  counted INTEGER NOT NULL,
  lines INTEGER NOT NULL,
  qty INTEGER NOT NULL,
  revenue REAL NOT NULL,
  last TEXT NOT NULL,
  name TEXT,
  PRIMARY KEY (seller_sku, asin, counted)
) WITHOUT ROWID;
CREATE TABLE unmapped_ad_total (
  seller_sku TEXT NOT NULL,
  asin TEXT NOT NULL,
  rows INTEGER NOT NULL,
  cost REAL NOT NULL,
  sales REAL NOT NULL,
  last TEXT NOT NULL,
  PRIMARY KEY (seller_sku, asin)
) WITHOUT ROWID;
)sql";
  sql += with(face, {{"@IDS", "SELECT DISTINCT product_id AS id FROM sku"}});
  sql += R"sql(
INSERT INTO unmapped_line_total (seller_sku, asin, counted, lines, qty, revenue, last, name)
SELECT seller_sku, COALESCE(asin, ''), COALESCE(order_status, '') <> 'Cancelled', COUNT(*), SUM(quantity),
  TOTAL(item_price), MAX(biz_date), MAX(product_name)
FROM order_line WHERE seller_sku NOT IN (SELECT seller_sku FROM sku) GROUP BY 1, 2, 3;
INSERT INTO unmapped_ad_total (seller_sku, asin, rows, cost, sales, last)
SELECT seller_sku, COALESCE(asin, ''), COUNT(*), TOTAL(cost), TOTAL(sales), MAX(biz_date)
FROM ads_product_daily WHERE seller_sku <> '' AND seller_sku NOT IN (SELECT seller_sku FROM sku) GROUP BY 1, 2;
)sql";
  sql += "CREATE TRIGGER tr_sku_kept_insert AFTER INSERT ON sku BEGIN" +
         with(face + std::string(UNMAPPED_DROP), {{"@IDS", groups_of_sku}, {"@GRP", "NEW"}, {"@SKU", "NEW.seller_sku"}}) +
         "END;\n";
  sql += "CREATE TRIGGER tr_sku_kept_delete AFTER DELETE ON sku BEGIN" +
         with(face + std::string(UNMAPPED_FILL), {{"@IDS", groups_of_sku}, {"@GRP", "OLD"}, {"@SKU", "OLD.seller_sku"}}) +
         "END;\n";
  sql += "CREATE TRIGGER tr_sku_kept_update AFTER UPDATE OF product_id, seller_sku, asin ON sku\n"
         "WHEN OLD.product_id IS NOT NEW.product_id OR OLD.seller_sku IS NOT NEW.seller_sku OR OLD.asin IS NOT NEW.asin\n"
         "BEGIN" +
         with(face, {{"@IDS", "SELECT OLD.product_id AS id UNION SELECT NEW.product_id"}}) +
         with(std::string(UNMAPPED_DROP), {{"@SKU", "NEW.seller_sku"}}) +
         with(std::string(UNMAPPED_FILL), {{"@SKU", "(SELECT OLD.seller_sku WHERE OLD.seller_sku IS NOT NEW.seller_sku)"}}) +
         "END;\n";
  sql += "CREATE TRIGGER tr_catalog_face_insert AFTER INSERT ON catalog_item BEGIN" +
         with(face, {{"@IDS", groups_of_asin}, {"@C", "NEW"}}) + "END;\n";
  sql += "CREATE TRIGGER tr_catalog_face_delete AFTER DELETE ON catalog_item BEGIN" +
         with(face, {{"@IDS", groups_of_asin}, {"@C", "OLD"}}) + "END;\n";
  sql += "CREATE TRIGGER tr_catalog_face_update AFTER UPDATE OF asin, parent_asin, image_url ON catalog_item\n"
         "WHEN OLD.asin IS NOT NEW.asin OR OLD.parent_asin IS NOT NEW.parent_asin OR OLD.image_url IS NOT NEW.image_url\n"
         "BEGIN" +
         with(face, {{"@IDS", "SELECT product_id AS id FROM sku WHERE asin = OLD.asin "
                              "UNION SELECT product_id FROM sku WHERE asin = NEW.asin"}}) +
         "END;\n";
  const std::string line_unmapped = "NOT EXISTS (SELECT 1 FROM sku WHERE seller_sku = @R.seller_sku)";
  sql += "CREATE TRIGGER tr_ol_unmapped_insert AFTER INSERT ON order_line\nWHEN " +
         with(line_unmapped, {{"@R", "NEW"}}) + "\nBEGIN" + with(std::string(LINE_ADD), {{"@L", "NEW"}}) + "END;\n";
  sql += "CREATE TRIGGER tr_ol_unmapped_delete AFTER DELETE ON order_line\nWHEN " +
         with(line_unmapped, {{"@R", "OLD"}}) + "\nBEGIN" + line_take("OLD") + "END;\n";
  sql += "CREATE TRIGGER tr_ol_unmapped_update\n"
         "AFTER UPDATE OF seller_sku, asin, biz_date, quantity, item_price, order_status, product_name ON order_line\n"
         "WHEN (OLD.seller_sku IS NOT NEW.seller_sku OR OLD.asin IS NOT NEW.asin OR OLD.biz_date IS NOT NEW.biz_date\n"
         "  OR OLD.quantity IS NOT NEW.quantity OR OLD.item_price IS NOT NEW.item_price\n"
         "  OR OLD.product_name IS NOT NEW.product_name\n"
         "  OR (COALESCE(OLD.order_status, '') = 'Cancelled') <> (COALESCE(NEW.order_status, '') = 'Cancelled'))\n"
         "  AND (" + with(line_unmapped, {{"@R", "OLD"}}) + " OR " + with(line_unmapped, {{"@R", "NEW"}}) + ")\nBEGIN" +
         with(std::string(LINE_TAKE), {{"@KEY", LINE_KEY}, {"@L", "OLD"}}) +
         with(std::string(LINE_ADD), {{"@L", "NEW"}}) +
         with(std::string(LINE_REREAD), {{"@KEY", LINE_KEY}, {"@L", "OLD"}}) + "END;\n";
  const std::string ad_unmapped = "@R.seller_sku <> '' AND NOT EXISTS (SELECT 1 FROM sku WHERE seller_sku = @R.seller_sku)";
  sql += "CREATE TRIGGER tr_apd_unmapped_insert AFTER INSERT ON ads_product_daily\nWHEN " +
         with(ad_unmapped, {{"@R", "NEW"}}) + "\nBEGIN" + with(std::string(AD_ADD), {{"@A", "NEW"}}) + "END;\n";
  sql += "CREATE TRIGGER tr_apd_unmapped_delete AFTER DELETE ON ads_product_daily\nWHEN " +
         with(ad_unmapped, {{"@R", "OLD"}}) + "\nBEGIN" + with(std::string(AD_TAKE), {{"@KEY", AD_KEY}, {"@A", "OLD"}}) +
         "END;\n";
  // Taken before added: a row that stays under its SKU and ASIN has its old values taken out first.
  sql += "CREATE TRIGGER tr_apd_unmapped_update AFTER UPDATE OF seller_sku, asin, biz_date, cost, sales ON ads_product_daily\n"
         "WHEN (OLD.seller_sku IS NOT NEW.seller_sku OR OLD.asin IS NOT NEW.asin OR OLD.biz_date IS NOT NEW.biz_date\n"
         "  OR OLD.cost IS NOT NEW.cost OR OLD.sales IS NOT NEW.sales)\n"
         "  AND ((" + with(ad_unmapped, {{"@R", "OLD"}}) + ") OR (" + with(ad_unmapped, {{"@R", "NEW"}}) + "))\nBEGIN" +
         with(std::string(AD_TAKE), {{"@KEY", AD_KEY}, {"@A", "OLD"}}) + with(std::string(AD_ADD), {{"@A", "NEW"}}) +
         "END;\n";
  // The order lines written by writers that do not keep the count (a generated shop, tools) are
  // taken into it here once, so that counting them is not left to every reader.
  sql += R"sql(
UPDATE kept_row_count SET
  n = n + (SELECT COUNT(*) FROM order_line o WHERE o.order_line_id > kept_row_count.upto),
  upto = MAX(upto, IFNULL((SELECT MAX(order_line_id) FROM order_line), 0))
WHERE table_name = 'order_line';
)sql";
  return sql;
}

}  // namespace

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

  // Per group and day, the sums of its computed rows from the first of the month through that day
  // (from the group's first day with rows in the month to the month's last day), so that any
  // range of days is a few rows per group: the summable metrics' sums in their own columns, their
  // row counts and counts of rows with a value packed six bits per metric (metric k of the list in
  // word k / 10, at bit 6 * (k % 10)), and the days with a missing cost. And the advertising rows
  // by SKU, so that those of the SKUs without a group are found without reading all of them.
  r.migration(61)(R"sql(
CREATE INDEX ix_apd_seller ON ads_product_daily(seller_sku, asin, biz_date, cost, sales);
CREATE TABLE metric_mtd_total (
  biz_date TEXT NOT NULL,
  product_id INTEGER NOT NULL,
  n_lo INTEGER NOT NULL,
  n_hi INTEGER NOT NULL,
  valued_lo INTEGER NOT NULL,
  valued_hi INTEGER NOT NULL,
  gap_days INTEGER NOT NULL,
  units_sold REAL NOT NULL,
  orders REAL NOT NULL,
  ad_orders REAL NOT NULL,
  organic_orders REAL NOT NULL,
  sns_orders REAL NOT NULL,
  gross_sales REAL NOT NULL,
  gross_sales_ex REAL NOT NULL,
  gross_profit REAL NOT NULL,
  profit REAL NOT NULL,
  profit_net REAL NOT NULL,
  ad_sales REAL NOT NULL,
  ad_sales_ex REAL NOT NULL,
  ad_cost REAL NOT NULL,
  impressions REAL NOT NULL,
  clicks REAL NOT NULL,
  cost_point REAL NOT NULL,
  cost_deal REAL NOT NULL,
  cost_coupon REAL NOT NULL,
  cost_subscribe REAL NOT NULL,
  cost_periodic REAL NOT NULL,
  PRIMARY KEY (biz_date, product_id)
) WITHOUT ROWID;
CREATE INDEX ix_mtd_prod ON metric_mtd_total(product_id, biz_date);
CREATE TEMP TABLE mtd_day AS
SELECT biz_date, product_id,
  SUM(CASE metric_id WHEN 'units_sold' THEN 1 WHEN 'orders' THEN 64 WHEN 'ad_orders' THEN 4096 WHEN 'organic_orders' THEN 262144 WHEN 'sns_orders' THEN 16777216 WHEN 'gross_sales' THEN 1073741824 WHEN 'gross_sales_ex' THEN 68719476736 WHEN 'gross_profit' THEN 4398046511104 WHEN 'profit' THEN 281474976710656 WHEN 'profit_net' THEN 18014398509481984 ELSE 0 END) AS n_lo,
  SUM(CASE metric_id WHEN 'ad_sales' THEN 1 WHEN 'ad_sales_ex' THEN 64 WHEN 'ad_cost' THEN 4096 WHEN 'impressions' THEN 262144 WHEN 'clicks' THEN 16777216 WHEN 'cost_point' THEN 1073741824 WHEN 'cost_deal' THEN 68719476736 WHEN 'cost_coupon' THEN 4398046511104 WHEN 'cost_subscribe' THEN 281474976710656 WHEN 'cost_periodic' THEN 18014398509481984 ELSE 0 END) AS n_hi,
  SUM(CASE WHEN value IS NULL THEN 0 ELSE 1 END * CASE metric_id WHEN 'units_sold' THEN 1 WHEN 'orders' THEN 64 WHEN 'ad_orders' THEN 4096 WHEN 'organic_orders' THEN 262144 WHEN 'sns_orders' THEN 16777216 WHEN 'gross_sales' THEN 1073741824 WHEN 'gross_sales_ex' THEN 68719476736 WHEN 'gross_profit' THEN 4398046511104 WHEN 'profit' THEN 281474976710656 WHEN 'profit_net' THEN 18014398509481984 ELSE 0 END) AS valued_lo,
  SUM(CASE WHEN value IS NULL THEN 0 ELSE 1 END * CASE metric_id WHEN 'ad_sales' THEN 1 WHEN 'ad_sales_ex' THEN 64 WHEN 'ad_cost' THEN 4096 WHEN 'impressions' THEN 262144 WHEN 'clicks' THEN 16777216 WHEN 'cost_point' THEN 1073741824 WHEN 'cost_deal' THEN 68719476736 WHEN 'cost_coupon' THEN 4398046511104 WHEN 'cost_subscribe' THEN 281474976710656 WHEN 'cost_periodic' THEN 18014398509481984 ELSE 0 END) AS valued_hi,
  TOTAL(CASE WHEN metric_id = 'units_sold' THEN value END) AS units_sold,
  TOTAL(CASE WHEN metric_id = 'orders' THEN value END) AS orders,
  TOTAL(CASE WHEN metric_id = 'ad_orders' THEN value END) AS ad_orders,
  TOTAL(CASE WHEN metric_id = 'organic_orders' THEN value END) AS organic_orders,
  TOTAL(CASE WHEN metric_id = 'sns_orders' THEN value END) AS sns_orders,
  TOTAL(CASE WHEN metric_id = 'gross_sales' THEN value END) AS gross_sales,
  TOTAL(CASE WHEN metric_id = 'gross_sales_ex' THEN value END) AS gross_sales_ex,
  TOTAL(CASE WHEN metric_id = 'gross_profit' THEN value END) AS gross_profit,
  TOTAL(CASE WHEN metric_id = 'profit' THEN value END) AS profit,
  TOTAL(CASE WHEN metric_id = 'profit_net' THEN value END) AS profit_net,
  TOTAL(CASE WHEN metric_id = 'ad_sales' THEN value END) AS ad_sales,
  TOTAL(CASE WHEN metric_id = 'ad_sales_ex' THEN value END) AS ad_sales_ex,
  TOTAL(CASE WHEN metric_id = 'ad_cost' THEN value END) AS ad_cost,
  TOTAL(CASE WHEN metric_id = 'impressions' THEN value END) AS impressions,
  TOTAL(CASE WHEN metric_id = 'clicks' THEN value END) AS clicks,
  TOTAL(CASE WHEN metric_id = 'cost_point' THEN value END) AS cost_point,
  TOTAL(CASE WHEN metric_id = 'cost_deal' THEN value END) AS cost_deal,
  TOTAL(CASE WHEN metric_id = 'cost_coupon' THEN value END) AS cost_coupon,
  TOTAL(CASE WHEN metric_id = 'cost_subscribe' THEN value END) AS cost_subscribe,
  TOTAL(CASE WHEN metric_id = 'cost_periodic' THEN value END) AS cost_periodic
FROM daily_metric WHERE source = 'computed' GROUP BY biz_date, product_id;
CREATE INDEX temp.ix_mtd_day ON mtd_day(biz_date, product_id);
CREATE TEMP TABLE mtd_gap AS
SELECT b.biz_date, b.product_id FROM metric_basis b
WHERE b.source = 'computed' AND instr(b.basis_json, 'missing_cost') > 0 AND json_valid(b.basis_json)
  AND json_type(b.basis_json, '$.missing_cost') = 'array'
  AND json_array_length(b.basis_json, '$.missing_cost') > 0
  AND EXISTS (SELECT 1 FROM daily_metric d WHERE d.biz_date = b.biz_date
              AND d.product_id = b.product_id AND d.source = 'computed');
CREATE INDEX temp.ix_mtd_gap ON mtd_gap(biz_date, product_id);
CREATE TEMP TABLE mtd_cal (d TEXT PRIMARY KEY);
INSERT INTO mtd_cal
WITH RECURSIVE c(d) AS (
  SELECT min(biz_date) FROM mtd_day
  UNION ALL
  SELECT date(d, '+1 day') FROM c
  WHERE d < (SELECT date(max(biz_date), 'start of month', '+1 month', '-1 day') FROM mtd_day))
SELECT d FROM c WHERE d IS NOT NULL;
INSERT INTO metric_mtd_total (biz_date, product_id, n_lo, n_hi, valued_lo, valued_hi, gap_days, units_sold, orders, ad_orders, organic_orders, sns_orders, gross_sales, gross_sales_ex, gross_profit, profit, profit_net, ad_sales, ad_sales_ex, ad_cost, impressions, clicks, cost_point, cost_deal, cost_coupon, cost_subscribe, cost_periodic)
SELECT c.d, m.product_id,
  SUM(COALESCE(x.n_lo, 0)) OVER w, SUM(COALESCE(x.n_hi, 0)) OVER w,
  SUM(COALESCE(x.valued_lo, 0)) OVER w, SUM(COALESCE(x.valued_hi, 0)) OVER w,
  SUM(g.biz_date IS NOT NULL) OVER w,
  SUM(COALESCE(x.units_sold, 0.0)) OVER w,
  SUM(COALESCE(x.orders, 0.0)) OVER w,
  SUM(COALESCE(x.ad_orders, 0.0)) OVER w,
  SUM(COALESCE(x.organic_orders, 0.0)) OVER w,
  SUM(COALESCE(x.sns_orders, 0.0)) OVER w,
  SUM(COALESCE(x.gross_sales, 0.0)) OVER w,
  SUM(COALESCE(x.gross_sales_ex, 0.0)) OVER w,
  SUM(COALESCE(x.gross_profit, 0.0)) OVER w,
  SUM(COALESCE(x.profit, 0.0)) OVER w,
  SUM(COALESCE(x.profit_net, 0.0)) OVER w,
  SUM(COALESCE(x.ad_sales, 0.0)) OVER w,
  SUM(COALESCE(x.ad_sales_ex, 0.0)) OVER w,
  SUM(COALESCE(x.ad_cost, 0.0)) OVER w,
  SUM(COALESCE(x.impressions, 0.0)) OVER w,
  SUM(COALESCE(x.clicks, 0.0)) OVER w,
  SUM(COALESCE(x.cost_point, 0.0)) OVER w,
  SUM(COALESCE(x.cost_deal, 0.0)) OVER w,
  SUM(COALESCE(x.cost_coupon, 0.0)) OVER w,
  SUM(COALESCE(x.cost_subscribe, 0.0)) OVER w,
  SUM(COALESCE(x.cost_periodic, 0.0)) OVER w
FROM (SELECT product_id, min(biz_date) AS first FROM mtd_day GROUP BY product_id, substr(biz_date, 1, 7)) m
JOIN mtd_cal c ON c.d BETWEEN m.first AND date(m.first, 'start of month', '+1 month', '-1 day')
LEFT JOIN mtd_day x ON x.biz_date = c.d AND x.product_id = m.product_id
LEFT JOIN mtd_gap g ON g.biz_date = c.d AND g.product_id = m.product_id
WINDOW w AS (PARTITION BY m.product_id, m.first ORDER BY c.d);
DROP TABLE mtd_cal;
DROP TABLE mtd_gap;
DROP TABLE mtd_day;
)sql");

  // The taxed order lines of each SKU-month summed as the rate steps read them, and the steps of
  // every SKU built from them, kept so that a recompute of a few days need not read the whole order
  // history. Every change of an order line marks its SKU-month (before and after the change) stale
  // in the same statement; readers take a stale SKU-month from the lines and the steps of its SKU
  // from its months, and the metric driver rewrites both and clears the mark. Every SKU-month that
  // exists starts out stale. A mark is added only where none is (a conflict clause
  // inside a trigger gives way to the one of the statement that fires it, such as an upsert's),
  // and a line whose SKU-month is marked already runs no statement of its trigger.
  r.migration(62)(R"sql(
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

  // A stamp per table that what the dashboard remembers depends on, drawn anew by every statement
  // that changes one of its rows, in that statement: a value remembered under a table's stamp is
  // read again only when that table changed, not at each commit of anything else (a setting).
  // Random rather than counted, so that two copies of a database that went separate ways never
  // show the same stamp over different rows.
  r.migration(63)(R"sql(
CREATE TABLE data_change (
  table_name TEXT PRIMARY KEY,
  stamp INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO data_change (table_name, stamp) VALUES ('product', random()), ('sku', random()), ('catalog_item', random()), ('cost_profile', random()), ('order_line', random()), ('metric_mtd_total', random());
CREATE TRIGGER data_change_product_insert AFTER INSERT ON product BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'product';
END;
CREATE TRIGGER data_change_product_update AFTER UPDATE ON product BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'product';
END;
CREATE TRIGGER data_change_product_delete AFTER DELETE ON product BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'product';
END;
CREATE TRIGGER data_change_sku_insert AFTER INSERT ON sku BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'sku';
END;
CREATE TRIGGER data_change_sku_update AFTER UPDATE ON sku BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'sku';
END;
CREATE TRIGGER data_change_sku_delete AFTER DELETE ON sku BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'sku';
END;
CREATE TRIGGER data_change_catalog_item_insert AFTER INSERT ON catalog_item BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'catalog_item';
END;
CREATE TRIGGER data_change_catalog_item_update AFTER UPDATE ON catalog_item BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'catalog_item';
END;
CREATE TRIGGER data_change_catalog_item_delete AFTER DELETE ON catalog_item BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'catalog_item';
END;
CREATE TRIGGER data_change_cost_profile_insert AFTER INSERT ON cost_profile BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'cost_profile';
END;
CREATE TRIGGER data_change_cost_profile_update AFTER UPDATE ON cost_profile BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'cost_profile';
END;
CREATE TRIGGER data_change_cost_profile_delete AFTER DELETE ON cost_profile BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'cost_profile';
END;
CREATE TRIGGER data_change_order_line_insert AFTER INSERT ON order_line BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'order_line';
END;
CREATE TRIGGER data_change_order_line_update AFTER UPDATE ON order_line BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'order_line';
END;
CREATE TRIGGER data_change_order_line_delete AFTER DELETE ON order_line BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'order_line';
END;
CREATE TRIGGER data_change_metric_mtd_total_insert AFTER INSERT ON metric_mtd_total BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'metric_mtd_total';
END;
CREATE TRIGGER data_change_metric_mtd_total_update AFTER UPDATE ON metric_mtd_total BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'metric_mtd_total';
END;
CREATE TRIGGER data_change_metric_mtd_total_delete AFTER DELETE ON metric_mtd_total BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name = 'metric_mtd_total';
END;
)sql");

  // The face of each group the product list shows (page ASIN, image, first SKU) and the sums of
  // the SKUs without a `sku` row per SKU and ASIN (their order lines, counted or cancelled, and
  // their advertising rows), kept by triggers in the transaction of the rows they stand for, so
  // that the list and the unmapped SKUs read a row per group or SKU instead of the catalog joins
  // and every line of those SKUs. Sums are taken back on a delete or change; the latest day and
  // the largest name are read again from the rows when the row taken may have held them. The
  // first day of any cost, which health shows, becomes one seek.
  r.migration(64)(kept_lists_sql());

  // The month-to-date totals' stamp per month as well, in rows of `data_change` named after the
  // table and the month ('metric_mtd_total:2026-03'): a statement that changes rows of a month
  // draws that month's stamp and the table's anew, one statement per row as before, so that a
  // day remembered under its month's stamp survives a recompute of other months. Every month
  // with rows gets a stamp here; a month without a row has none until its first row.
  r.migration(65)(R"sql(
INSERT INTO data_change (table_name, stamp)
SELECT 'metric_mtd_total:' || ym, random() FROM (SELECT DISTINCT substr(biz_date, 1, 7) AS ym FROM metric_mtd_total);
DROP TRIGGER data_change_metric_mtd_total_insert;
DROP TRIGGER data_change_metric_mtd_total_update;
DROP TRIGGER data_change_metric_mtd_total_delete;
CREATE TRIGGER data_change_metric_mtd_total_insert AFTER INSERT ON metric_mtd_total BEGIN
  INSERT INTO data_change (table_name, stamp)
  VALUES ('metric_mtd_total', random()), ('metric_mtd_total:' || substr(NEW.biz_date, 1, 7), random())
  ON CONFLICT (table_name) DO UPDATE SET stamp = excluded.stamp;
END;
CREATE TRIGGER data_change_metric_mtd_total_update AFTER UPDATE ON metric_mtd_total BEGIN
  INSERT INTO data_change (table_name, stamp)
  VALUES ('metric_mtd_total', random()), ('metric_mtd_total:' || substr(OLD.biz_date, 1, 7), random()),
         ('metric_mtd_total:' || substr(NEW.biz_date, 1, 7), random())
  ON CONFLICT (table_name) DO UPDATE SET stamp = excluded.stamp;
END;
CREATE TRIGGER data_change_metric_mtd_total_delete AFTER DELETE ON metric_mtd_total BEGIN
  INSERT INTO data_change (table_name, stamp)
  VALUES ('metric_mtd_total', random()), ('metric_mtd_total:' || substr(OLD.biz_date, 1, 7), random())
  ON CONFLICT (table_name) DO UPDATE SET stamp = excluded.stamp;
END;
)sql");

  // A stamp of what the count of SKUs sold outside the groups reads of the order lines, in a row
  // of `data_change` named 'order_line:sold': drawn anew with the table's by every line added or
  // deleted and by every change of a line's SKU, day or status, not by a change of its quantity
  // or price, so that the count is remembered past those. A bulk block that suspends the
  // triggers draws both itself.
  r.migration(66)(R"sql(
INSERT INTO data_change (table_name, stamp) VALUES ('order_line:sold', random());
DROP TRIGGER data_change_order_line_insert;
DROP TRIGGER data_change_order_line_update;
DROP TRIGGER data_change_order_line_delete;
CREATE TRIGGER data_change_order_line_insert AFTER INSERT ON order_line BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name IN ('order_line', 'order_line:sold');
END;
CREATE TRIGGER data_change_order_line_update AFTER UPDATE ON order_line BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name IN ('order_line',
    CASE WHEN OLD.seller_sku IS NOT NEW.seller_sku OR OLD.biz_date IS NOT NEW.biz_date
              OR OLD.order_status IS NOT NEW.order_status THEN 'order_line:sold' END);
END;
CREATE TRIGGER data_change_order_line_delete AFTER DELETE ON order_line BEGIN
  UPDATE data_change SET stamp = random() WHERE table_name IN ('order_line', 'order_line:sold');
END;
)sql");
}

}  // namespace store::schema_scripts
