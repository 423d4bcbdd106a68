/*
 * Sorts SKUs into product groups held in SQLite and proposes groups for SKUs that have none. A
 * regrouping rewrites `sku.product_id` through move, then _touch recomputes the affected groups
 * over the days on which the moved SKUs have facts, and assign may finish by deleting groups it
 * emptied. retire and the two apply functions call assign with its recompute turned off, collect
 * the touched ids and recompute once inside their own write block. The order matters: the regroup
 * lock, then the write block, the moves, the recompute, and tidying last. overview and newcomers
 * write nothing; apply_chosen feeds the proposal of newcomers back into the moves.
 */
#include "app/profit/groups.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <array>
#include <initializer_list>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/core/text.hpp"
#include "app/core/timez.hpp"
#include "app/platform/random.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/costs.hpp"
#include "app/profit/metric_totals.hpp"
#include "app/profit/engine.hpp"
#include "app/profit/period.hpp"
#include "app/store/bulk.hpp"
#include "app/store/db.hpp"
#include "app/store/row_count.hpp"

namespace profit::groups {

namespace {

using ojson = nlohmann::ordered_json;

// Needs the order_line table under the alias `o`. A null status becomes '' and so counts as not
// cancelled; a bare `<>` would yield NULL and drop such lines from the sums.
constexpr std::string_view NOT_CANCELLED = "COALESCE(o.order_status, '') <> 'Cancelled'";
// A real group: not one of the system rows.
constexpr std::string_view REAL = "status <> 'system' AND product_id NOT IN (9997, 9998, 9999)";
constexpr std::string_view NO_TARGET = "移動先のグループがありません";
constexpr std::string_view NO_GROUP = "そのグループはありません";
constexpr std::size_t RETIRE_STEM = 18;        // characters kept before "(2)" of a retired SKU's group
// Four characters are held back for the number, enough for "(2)" up to "(99)", so a numbered name
// stays within GROUP_NAME_MAX.
constexpr std::size_t PROPOSAL_STEM = GROUP_NAME_MAX - 4;  // characters kept before "(2)" of a proposed group

// Held by every regrouping of this process from before its first write to the end of its
// recompute and tidying, and always taken before a database transaction. A recompute reads its
// facts outside a transaction, so a second regrouping landing in between could delete the group
// whose rows the first one is about to write.
std::recursive_mutex& regroup_lock() {
  // Recursive because one thread takes it twice: assign holds it while drop_emptied calls
  // drop_group, which locks again. A plain mutex would deadlock there.
  static std::recursive_mutex mu;
  return mu;
}

void log_line(const core::LogFn& log, const std::string& line) {
  // An empty log function is allowed and sends the line to standard output, so callers never have
  // to test it.
  if (log) log(line);
  else std::cout << line << '\n';
}

std::string local_today() { return core::format_date(core::local_today()); }

std::string days_back(int n) {
  using namespace std::chrono;
  // The subtraction is done on a day count and turned back into a calendar date, so month ends and
  // leap years come out right: one day before 1 March 2024 is 29 February.
  return core::format_date(year_month_day(sys_days(core::local_today()) - days(n)));
}

ojson text_or_null(const SQLite::Column& c) { return c.isNull() ? ojson(nullptr) : ojson(c.getString()); }

// Non-empty SKUs, each once, in their order.
std::vector<std::string> kept_skus(const std::vector<std::string>& skus) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // The insert into `seen` reports whether the SKU is new, so {"B", "", "A", "B"} gives {"B",
  // "A"}.
  for (const std::string& s : skus)
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  // Throwing here guarantees a non-empty result, which lets move use skus.front() without a test.
  if (out.empty()) throw core::UserError(std::string(NO_SKUS));
  return out;
}

// A product row as the guards need it. The status can differ from the stored one, because
// find_group overrides it for the system ids.
struct Group {
  std::string name, status;
  bool system() const { return status == SYSTEM; }
};

std::optional<Group> find_group(SQLite::Database& con, std::int64_t id) {
  SQLite::Statement q(con, "SELECT display_name, status FROM product WHERE product_id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  Group g{q.getColumn(0).getString(), q.getColumn(1).getString()};
  // The id decides, whatever the row's status says, so a system row with a wrong status is still
  // refused by callers that test system().
  if (is_system_product(id)) g.status = std::string(SYSTEM);
  return g;
}

// The SQL must have exactly one placeholder and be a bare COUNT(*). Such a query answers one row
// even when nothing matches, which is why the step result is not tested.
std::int64_t count_of(SQLite::Database& con, const std::string& sql, std::int64_t id) {
  SQLite::Statement q(con, sql);
  q.bind(1, id);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

std::int64_t sku_count(SQLite::Database& con, std::int64_t id) {
  return count_of(con, "SELECT COUNT(*) FROM sku WHERE product_id = ?", id);
}

// The columns every SKU entry query answers, in this order.
ojson entry_of(SQLite::Statement& q) {
  // Reads columns 0 to 10 by position, so a query that feeds it must keep this order. The product
  // id is null for a SKU without a `sku` row. A query may add further columns, as overview does
  // with column 11.
  ojson e;
  e["seller_sku"] = q.getColumn(0).getString();
  e["product_id"] = q.getColumn(1).isNull() ? ojson(nullptr) : ojson(q.getColumn(1).getInt64());
  e["asin"] = q.getColumn(2).getString();
  e["item_name"] = q.getColumn(3).getString();
  e["image_url"] = text_or_null(q.getColumn(4));
  e["size"] = text_or_null(q.getColumn(5));
  e["parent_asin"] = text_or_null(q.getColumn(6));
  e["variation_theme"] = text_or_null(q.getColumn(7));
  e["units"] = q.getColumn(8).getInt64();
  e["revenue"] = q.getColumn(9).getDouble();
  e["last"] = text_or_null(q.getColumn(10));
  return e;
}

// A new real group; answers its id.
std::int64_t create_group(SQLite::Database& con, const std::string& name, const std::string& first_sku,
                          const std::string& status = "active") {
  // Drops the dashes and colons from the first 19 characters of the time, so 2024-05-06T07:08:09
  // would become 20240506T070809.
  std::string stamp;
  for (char ch : core::iso_utc().substr(0, 19))
    if (ch != '-' && ch != ':') stamp += ch;
  // Two groups made in the same second for SKUs with the same first 12 characters would share the
  // rest of the code; the random tail tells them apart.
  const std::string code = "g_" + stamp + "_" + first_chars(first_sku, 12) + "_" + platform::token_hex(3);
  // The new group goes to the end of the list: one more than the largest sort_order among the real
  // groups, or 1 when there are none. System rows are left out of the maximum, so their positions
  // do not push new groups back.
  SQLite::Statement ins(con, fmt::format("INSERT INTO product (code, display_name, status, sort_order) "
                                         "VALUES (?, ?, ?, (SELECT COALESCE(MAX(sort_order), 0) + 1 FROM product "
                                         "WHERE {}))",
                                         REAL));
  ins.bind(1, code);
  ins.bind(2, name);
  ins.bind(3, status);
  ins.exec();
  return con.getLastInsertRowid();
}

std::vector<std::int64_t> sorted_ids(const std::vector<std::int64_t>& ids) {
  // The set removes duplicates and orders the ids, and 0 is dropped as no group: {7, 3, 0, 7}
  // gives {3, 7}.
  std::set<std::int64_t> s;
  for (auto id : ids)
    if (id != 0) s.insert(id);
  return {s.begin(), s.end()};
}

// The groups that hold any of the SKUs now.
std::vector<std::int64_t> holders(SQLite::Database& con, const std::vector<std::string>& skus) {
  // A SKU without a `sku` row adds nothing, so the result is empty when none of them has one.
  // unassign relies on that to skip its recompute.
  SQLite::Statement q(con, "SELECT product_id FROM sku WHERE seller_sku = ?");
  std::set<std::int64_t> out;
  for (const std::string& s : skus) {
    q.bind(1, s);
    if (q.executeStep()) out.insert(q.getColumn(0).getInt64());
    // The statement must be reset before the next bind, since SQLite refuses to bind to a
    // statement that is still being stepped.
    q.reset();
  }
  return {out.begin(), out.end()};
}

// What a move leaves for the steps after it: `before` holds the groups the SKUs came from, which
// may then be empty, and `touched` the groups whose figures have to be computed again.
struct Moved {
  std::int64_t target = 0;
  std::int64_t moved = 0;
  std::vector<std::int64_t> before, touched;
};

// The moves of an assignment, without recompute; runs inside the caller's write block.
Moved move(SQLite::Database& con, const std::vector<std::string>& given, std::optional<std::int64_t> target,
           const std::optional<std::string>& name, const core::LogFn& log) {
  const std::vector<std::string> skus = kept_skus(given);
  Moved m;
  // Has to be read before the updates below; afterwards the SKUs would be found in the target and
  // the groups they left would be neither recomputed nor tidied.
  m.before = holders(con, skus);
  if (!target) {
    // A missing or blank name is not an error here: the new group is then named after the first
    // SKU. A name that is given must pass check_name, which throws when it is too long.
    const bool named = name && !core::trim_space(*name).empty();
    m.target = create_group(con, named ? check_name(*name) : skus.front(), skus.front());
  } else {
    const auto g = find_group(con, *target);
    // An unknown id and a system group get the same refusal. SKUs reach the unassigned group
    // through unassign instead.
    if (!g || g->system()) throw core::UserError(std::string(NO_TARGET));
    m.target = *target;
  }
  // Update first and insert only when no row changed, so a SKU known from its order lines or
  // advertising alone gets its `sku` row here. In the insert `?2` reuses the SKU bound as the
  // second value to look up the largest ASIN of its lines, with '' when it has none.
  SQLite::Statement up(con, "UPDATE sku SET product_id = ? WHERE seller_sku = ?");
  SQLite::Statement ins(con, "INSERT INTO sku (product_id, seller_sku, asin, pack_qty) VALUES (?, ?, "
                             "COALESCE((SELECT MAX(asin) FROM order_line WHERE seller_sku = ?2), ''), 1)");
  for (const std::string& s : skus) {
    up.bind(1, m.target);
    up.bind(2, s);
    // exec answers the number of rows changed, so 0 means that the SKU has no `sku` row yet.
    if (up.exec() == 0) {
      ins.bind(1, m.target);
      ins.bind(2, s);
      ins.exec();
      ins.reset();
    }
    up.reset();
  }
  // Comes after the loop because by then each of the SKUs has a `sku` row, and cost profiles are
  // tied to a SKU through that row's sku_id.
  costs::apply_legacy(con, skus, log);
  // Counts the distinct SKUs asked for, including those that were already in the target.
  m.moved = static_cast<std::int64_t>(skus.size());
  m.touched = m.before;
  // The two system groups are added whether or not a SKU came from them: one that had no `sku` row
  // does not show up in `before`, yet its figures were counted somewhere. sorted_ids then removes
  // the repeats.
  m.touched.insert(m.touched.end(), {m.target, UNREGISTERED, UNASSIGNED});
  m.touched = sorted_ids(m.touched);
  return m;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A name that no group of `taken` bears: the name itself, else its first `stem` characters
// followed by "(2)", "(3)" and so on.
template <class Taken>
std::string free_name(const std::string& name, std::size_t stem, Taken&& taken) {
  // A free name comes back whole, however long; the cut to `stem` applies only once a number is
  // needed. With "ABC" and "ABC(2)" taken the answer is "ABC(3)".
  if (!taken(name)) return name;
  const std::string head = first_chars(name, stem);
  // There is no upper limit: the loop ends because `taken` can refuse only the finitely many names
  // already in use.
  for (int n = 2;; ++n) {
    std::string cand = head + "(" + std::to_string(n) + ")";
    if (!taken(cand)) return cand;
  }
}

// The non-zero counts by key.
ojson keep_of(const Keepsake& k) {
  // Position i of the keepsake belongs to position i of KEEP_WORDS, so the two must be kept in the
  // same order. Zero counts are left out, and a group with nothing to lose gives an empty object.
  ojson keep = ojson::object();
  for (std::size_t i = 0; i < KEEP_WORDS.size(); ++i)
    if (k[i] > 0) keep[std::string(KEEP_WORDS[i].key)] = k[i];
  return keep;
}

}  // namespace

// Length in code points, not bytes: "グループ" counts as 4 although it takes 12 bytes in UTF-8. The
// name limits are measured this way.
std::size_t chars(std::string_view s) { return core::code_points(s).size(); }

std::string first_chars(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  // Appends whole code points, so a cut never splits a multi-byte character. A text shorter than
  // `n` comes back unchanged.
  for (const core::CodePoint& cp : core::code_points(s)) {
    if (i++ == n) break;
    out += cp.bytes;
  }
  return out;
}

Keepsake keepsake(SQLite::Database& con, std::int64_t product_id) {
  // The order of the four counts must match KEEP_WORDS. Metric rows count only when their source
  // is not 'computed', and sale periods only when they come from neither of the two REFETCH_SALE
  // sources; a period without a source counts. A non-zero count makes drop_emptied keep the group.
  return {count_of(con, "SELECT COUNT(*) FROM daily_metric WHERE product_id = ? AND source <> 'computed'", product_id),
          count_of(con, "SELECT COUNT(*) FROM day_mark WHERE product_id = ?", product_id),
          count_of(con,
                   fmt::format("SELECT COUNT(*) FROM sale_period WHERE product_id = ? AND COALESCE(source, '') NOT IN "
                               "('{}', '{}')",
                               REFETCH_SALE[0], REFETCH_SALE[1]),
                   product_id),
          count_of(con, "SELECT COUNT(*) FROM portfolio_map WHERE product_id = ?", product_id)};
}

ojson _sku_rows(SQLite::Database& con, std::optional<std::int64_t> product_id) {
  // With an id, one group's SKUs; without one, those of the real groups and of the unassigned
  // group. The text is pasted into the query twice, once to limit the order lines that are summed
  // and once to pick the `sku` rows.
  const std::string where = product_id ? "s.product_id = ?"
                                       : fmt::format("(s.product_id IN (SELECT product_id FROM product WHERE {}) OR "
                                                     "s.product_id = {})",
                                                     REAL, UNASSIGNED);
  // Cancelled lines add nothing to units, revenue or last day, but still supply an ASIN and a
  // name. The left joins keep SKUs without lines or catalog row. The catalog is looked up by the
  // SKU's own ASIN, or by that of its lines when its own is empty. The first sort term is 0 for
  // SKUs with counted lines and 1 for the rest, which puts the unsold last.
  SQLite::Statement q(
      con, fmt::format("WITH ol AS (SELECT o.seller_sku AS sku, MAX(o.asin) AS asin, MAX(o.product_name) AS name, "
                       "SUM(CASE WHEN {0} THEN o.quantity ELSE 0 END) AS units, "
                       "TOTAL(CASE WHEN {0} THEN o.item_price ELSE 0 END) AS revenue, "
                       "MAX(CASE WHEN {0} THEN o.biz_date END) AS last, "
                       "SUM(CASE WHEN {0} THEN 1 ELSE 0 END) AS n "
                       "FROM order_line o WHERE o.seller_sku IN (SELECT s.seller_sku FROM sku s WHERE {1}) "
                       "GROUP BY o.seller_sku) "
                       "SELECT s.seller_sku, s.product_id, COALESCE(c.asin, ol.asin, s.asin, ''), "
                       "COALESCE(c.item_name, ol.name, ''), c.image_url, c.size, c.parent_asin, c.variation_theme, "
                       "COALESCE(ol.units, 0), COALESCE(ol.revenue, 0), ol.last "
                       "FROM sku s LEFT JOIN ol ON ol.sku = s.seller_sku "
                       "LEFT JOIN catalog_item c ON c.asin = COALESCE(NULLIF(s.asin, ''), ol.asin) "
                       "WHERE {1} ORDER BY COALESCE(ol.n, 0) = 0, COALESCE(ol.revenue, 0) DESC, s.seller_sku",
                       NOT_CANCELLED, where));
  // The condition stands in the query twice, so its placeholder does too, and both need the id.
  // Without an id the query has no placeholders at all.
  if (product_id) {
    q.bind(1, *product_id);
    q.bind(2, *product_id);
  }
  ojson out = ojson::array();
  while (q.executeStep()) out.push_back(entry_of(q));
  return out;
}

namespace {

// A catalog row as the SKU entries show it, looked up by ASIN.
class CatalogRows {
 public:
  // Prepares the query once for many lookups. `of` resets it after each use, and the object must
  // not outlive the connection.
  explicit CatalogRows(SQLite::Database& con)
      : q_(con, "SELECT asin, item_name, image_url, size, parent_asin, variation_theme FROM catalog_item WHERE asin = ?") {}
  // Columns: asin, item_name, image_url, size, parent_asin, variation_theme; all null when absent.
  std::array<ojson, 6> of(const std::optional<std::string>& asin) {
    // Six nulls are also the answer for an ASIN the catalog lacks, so callers can copy the columns
    // into an entry without testing for a hit.
    std::array<ojson, 6> row{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (!asin) return row;
    q_.bind(1, *asin);
    if (q_.executeStep())
      for (int i = 0; i < 6; ++i) row[static_cast<std::size_t>(i)] = text_or_null(q_.getColumn(i));
    q_.reset();
    return row;
  }

 private:
  SQLite::Statement q_;
};

// The first of `texts` that is not null, else "".
ojson coalesced(std::initializer_list<const ojson*> texts) {
  // Works like SQL COALESCE: an empty string is not null and is taken, so it does not fall through
  // to the next text.
  for (const ojson* t : texts)
    if (!t->is_null()) return *t;
  return "";
}

ojson opt_text(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

// An entry with its sort keys beside it, so that sorting need not look values up in the JSON.
struct Listed {
  ojson entry;
  bool sold;
  double revenue;
  std::string sku;
};

// Highest revenue first, then by SKU (the unsold last, when `unsold_last`).
ojson in_order(std::vector<Listed>& rows, bool unsold_last) {
  std::sort(rows.begin(), rows.end(), [&](const Listed& a, const Listed& b) {
    // Applies only when exactly one of the two has sold, so revenue still decides within each
    // half.
    if (unsold_last && a.sold != b.sold) return a.sold;
    if (a.revenue != b.revenue) return a.revenue > b.revenue;
    // The SKU breaks ties in revenue, which keeps the order the same from one call to the next.
    return a.sku < b.sku;
  });
  ojson out = ojson::array();
  // Moves the entries out, so `rows` is spent once this returns.
  for (Listed& r : rows) out.push_back(std::move(r.entry));
  return out;
}

// The entries of the `sku` rows of every real group and 9998, as _sku_rows answers them, with
// their lines' sums taken from `facts`.
ojson listed_skus(SQLite::Database& con, const LineFacts& facts) {
  // Reads just the `sku` rows; the sums per SKU come from `facts`, so the order lines are not
  // scanned here.
  SQLite::Statement q(con, fmt::format("SELECT s.seller_sku, s.product_id, s.asin FROM sku s WHERE s.product_id IN "
                                       "(SELECT product_id FROM product WHERE {}) OR s.product_id = {}",
                                       REAL, UNASSIGNED));
  CatalogRows catalog(con);
  std::vector<Listed> rows;
  while (q.executeStep()) {
    std::string sku = q.getColumn(0).getString();
    const ojson own = text_or_null(q.getColumn(2));
    auto it = facts.find(sku);
    // Null for a SKU without order lines. It is still listed, with zero units and revenue and a
    // null last day.
    const SkuLines* ol = it == facts.end() ? nullptr : &it->second;
    const ojson ol_asin = ol ? opt_text(ol->asin) : ojson(nullptr), ol_name = ol ? opt_text(ol->name) : ojson(nullptr);
    // The catalog row of the SKU's own ASIN, else of the largest ASIN of its lines.
    std::optional<std::string> key;
    // An empty own ASIN counts as missing, as NULLIF does in _sku_rows. If the lines have no ASIN
    // either, the key stays empty and the catalog columns are null.
    if (own.is_string() && !own.get_ref<const std::string&>().empty()) key = own.get<std::string>();
    else if (ol) key = ol->asin;
    const auto c = catalog.of(key);
    ojson e;
    e["seller_sku"] = sku;
    e["product_id"] = q.getColumn(1).getInt64();
    // The SKU's own ASIN comes last although the catalog was looked up by it: if its own is A, the
    // catalog lacks A and its lines carry B, the entry shows B. _sku_rows has the same order, and
    // the two must agree.
    e["asin"] = coalesced({&c[0], &ol_asin, &own});
    e["item_name"] = coalesced({&c[1], &ol_name});
    e["image_url"] = c[2];
    e["size"] = c[3];
    e["parent_asin"] = c[4];
    e["variation_theme"] = c[5];
    e["units"] = ol ? ol->units : 0;
    e["revenue"] = ol ? ol->revenue : 0.0;
    e["last"] = ol ? opt_text(ol->last) : ojson(nullptr);
    const bool sold = ol && ol->counted > 0;
    const double revenue = ol ? ol->revenue : 0.0;
    rows.push_back(Listed{std::move(e), sold, revenue, std::move(sku)});
  }
  return in_order(rows, true);
}

// The entries of the SKUs with counted order lines and no `sku` row, highest revenue first.
ojson loose_line_skus(SQLite::Database& con, const LineFacts& facts) {
  // SKUs with a `sku` row in any group, system groups included. They are skipped below because
  // listed_skus deals with the `sku` rows.
  std::unordered_set<std::string> known;
  {
    SQLite::Statement q(con, "SELECT seller_sku FROM sku");
    while (q.executeStep()) known.insert(q.getColumn(0).getString());
  }
  CatalogRows catalog(con);
  std::vector<Listed> rows;
  for (const auto& [sku, ol] : facts) {
    // A SKU whose lines all went uncounted is passed over here; it can still enter the overview
    // through advertising or transactions.
    if (ol.counted == 0 || known.count(sku)) continue;
    // ASIN and name come from the counted lines here, whereas listed_skus uses the fields taken
    // from its lines in general.
    const auto c = catalog.of(ol.counted_asin);
    ojson e;
    e["seller_sku"] = sku;
    e["product_id"] = nullptr;
    e["asin"] = ol.counted_asin.value_or("");
    e["item_name"] = ol.counted_name.value_or("");
    e["image_url"] = c[2];
    e["size"] = c[3];
    e["parent_asin"] = c[4];
    e["variation_theme"] = c[5];
    e["units"] = ol.units;
    e["revenue"] = ol.revenue;
    e["last"] = opt_text(ol.last);
    rows.push_back(Listed{std::move(e), true, ol.revenue, sku});
  }
  // Each row here has counted lines, so there are no unsold ones to put last.
  return in_order(rows, false);
}

}  // namespace

ojson overview(SQLite::Database& con, const LineFacts* given) {
  std::optional<LineFacts> read;
  // `read` owns the sums when the caller passes none. It lives until the function returns, so the
  // pointer into it stays valid throughout.
  if (!given) given = &read.emplace(line_facts(con));
  const LineFacts& facts = *given;
  ojson groups = ojson::array();
  // Group id to its position in `groups`, so SKUs can be filed in one pass without disturbing the
  // sort order of the groups.
  std::map<std::int64_t, std::size_t> at;
  {
    SQLite::Statement q(con, fmt::format("SELECT product_id, display_name, status FROM product WHERE {} "
                                         "ORDER BY sort_order, product_id",
                                         REAL));
    while (q.executeStep()) {
      // The size before push_back is the index the new element is about to get.
      at[q.getColumn(0).getInt64()] = groups.size();
      groups.push_back(ojson{{"product_id", q.getColumn(0).getInt64()},
                             {"name", q.getColumn(1).getString()},
                             {"status", q.getColumn(2).getString()},
                             {"skus", ojson::array()}});
    }
  }
  ojson unassigned = ojson::array();
  std::unordered_set<std::string> listed;
  for (ojson& e : listed_skus(con, facts)) {
    const std::int64_t pid = e["product_id"].get<std::int64_t>();
    if (pid == UNASSIGNED) {
      // Only SKUs of the unassigned group are noted. Those in real groups need no entry, since the
      // later sources skip any SKU that has a `sku` row.
      listed.insert(e["seller_sku"].get<std::string>());
      unassigned.push_back(std::move(e));
    } else if (auto it = at.find(pid); it != at.end()) {
      groups[it->second]["skus"].push_back(std::move(e));
    }
  }
  // An empty group can be deleted: what would go with it, for the page's confirmation.
  for (ojson& g : groups) {
    // `keep` is set on empty groups alone. drop_group refuses a group that still has SKUs, so the
    // others need no counts.
    if (!g["skus"].empty()) continue;
    g["keep"] = keep_of(keepsake(con, g["product_id"].get<std::int64_t>()));
  }
  // Expects the SKU under the alias `u`, which both queries below give it.
  const std::string no_row = "NOT EXISTS (SELECT 1 FROM sku s WHERE s.seller_sku = u.sku)";
  const std::string catalog = "c.image_url, c.size, c.parent_asin, c.variation_theme";
  // SKUs outside every group that no earlier source listed: order lines, advertising, transactions.
  for (ojson& e : loose_line_skus(con, facts))
    if (listed.insert(e["seller_sku"].get<std::string>()).second) unassigned.push_back(std::move(e));
  // The advertised SKUs without a `sku` row are the ones their kept totals list.
  const std::array<std::string, 2> sources{
      fmt::format("SELECT u.sku, NULL, COALESCE(u.asin, ''), COALESCE(c.item_name, ''), {0}, 0, 0, u.last, 0 "
                  "FROM (SELECT a.seller_sku AS sku, MAX(NULLIF(a.asin, '')) AS asin, MAX(a.last) AS last "
                  "FROM unmapped_ad_total a WHERE a.seller_sku <> '' GROUP BY a.seller_sku) u "
                  "LEFT JOIN catalog_item c ON c.asin = u.asin WHERE {1} ORDER BY u.last DESC, u.sku",
                  catalog, no_row),
      fmt::format("SELECT u.sku, NULL, COALESCE(u.asin, ''), COALESCE(c.item_name, u.descr, ''), {0}, u.units, "
                  "u.revenue, u.last, 1 "
                  "FROM (SELECT t.sku AS sku, TOTAL(t.m_principal) AS revenue, SUM(COALESCE(t.quantity, 0)) AS units, "
                  "MAX(t.biz_date) AS last, MAX(t.description) AS descr, "
                  "(SELECT MAX(o.asin) FROM order_line o WHERE o.seller_sku = t.sku) AS asin "
                  "FROM acct_txn t WHERE COALESCE(t.sku, '') <> '' AND {1} GROUP BY t.sku) u "
                  "LEFT JOIN catalog_item c ON c.asin = u.asin WHERE {2} ORDER BY u.revenue DESC, u.sku",
                  catalog, ACCT_NONZERO, no_row)};
  // The sources are read in order and the first to list a SKU wins. One with both advertising and
  // transactions therefore gets the advertising entry, with zero units and revenue and no `acct`
  // mark. Column 11 tells the two queries apart.
  for (const std::string& sql : sources) {
    SQLite::Statement q(con, sql);
    while (q.executeStep()) {
      if (!listed.insert(q.getColumn(0).getString()).second) continue;
      ojson e = entry_of(q);
      if (q.getColumn(11).getInt() == 1) e["acct"] = true;
      unassigned.push_back(std::move(e));
    }
  }
  // Days are compared as text, which is the same as comparing dates as long as the year comes
  // first and months and days have two digits.
  const std::string cutoff = days_back(STALE_DAYS);
  std::int64_t stale_n = 0;
  for (ojson& e : unassigned) {
    // A SKU last seen exactly on the cutoff day is still fresh, and one without any last day is
    // stale.
    const bool stale = e["last"].is_null() || e["last"].get<std::string>() < cutoff;
    e["stale"] = stale;
    stale_n += stale ? 1 : 0;
  }
  const auto fresh_n = static_cast<std::int64_t>(unassigned.size()) - stale_n;
  return ojson{{"groups", std::move(groups)},
               {"unassigned", std::move(unassigned)},
               {"stale_days", STALE_DAYS},
               {"stale_n", stale_n},
               {"fresh_n", fresh_n}};
}

ojson drop_emptied(SQLite::Database& con, const std::vector<std::int64_t>& ids, const core::LogFn& log) {
  ojson dropped = ojson::array(), kept = ojson::array();
  for (std::int64_t id : sorted_ids(ids)) {
    const auto g = find_group(con, id);
    // Passes silently over ids that are gone, belong to the system or still hold SKUs, so a caller
    // may hand in every group a move left without checking which are empty.
    if (!g || g->system() || sku_count(con, id) > 0) continue;
    const Keepsake k = keepsake(con, id);
    std::vector<std::string> words;
    for (std::size_t i = 0; i < KEEP_WORDS.size(); ++i)
      if (k[i] > 0) words.push_back(fmt::format("{}{}件", KEEP_WORDS[i].label, core::with_commas(k[i])));
    // A single kept row is enough to spare the group: deleting it would take along marks, periods
    // and metrics that did not come from a computation.
    if (!words.empty()) {
      log_line(log, fmt::format("  「{}」は空になりましたが、{} があるので残しました", g->name, join(words, "・")));
      kept.push_back(ojson{{"product_id", id}, {"name", g->name}, {"keep", keep_of(k)}});
    } else {
      // Looks the group up and checks it again, and takes the regroup lock a second time on the
      // same thread.
      drop_group(con, id, log);
      dropped.push_back(g->name);
    }
  }
  return ojson{{"dropped", std::move(dropped)}, {"kept", std::move(kept)}};
}

// The first and last day on which any of `skus` has a fact the metric driver reads; absent when
// none has any. Each table is walked in day order from either end (the advertising and promotion
// rows are kept by day) and stops at the first row of one of the SKUs.
std::optional<std::pair<std::string, std::string>> fact_days(SQLite::Database& con,
                                                             const std::vector<std::string>& skus) {
  constexpr std::array<std::string_view, 4> FACTS{
      "SELECT biz_date FROM order_line WHERE seller_sku IN (SELECT value FROM json_each(?1))",
      "SELECT biz_date FROM ads_product_daily WHERE seller_sku IN (SELECT value FROM json_each(?1))",
      "SELECT biz_date FROM promo_cost_daily WHERE target_kind = 'sku' "
      "AND target_key IN (SELECT value FROM json_each(?1))",
      "SELECT biz_date FROM promo_cost_daily WHERE target_kind = 'asin' AND target_key IN "
      "(SELECT asin FROM sku WHERE seller_sku IN (SELECT value FROM json_each(?1)) AND asin <> '')"};
  // The SKUs travel as one JSON text that json_each unpacks, so a single bound value serves a list
  // of any length and no SKU is pasted into the SQL.
  const std::string list = ojson(skus).dump();
  std::optional<std::pair<std::string, std::string>> out;
  for (std::string_view facts : FACTS) {
    // The earliest day is asked for first. If there is none the table has no rows for these SKUs,
    // and the break saves the second query.
    for (const bool last : {false, true}) {
      SQLite::Statement q(con, fmt::format("{} ORDER BY biz_date {} LIMIT 1", facts, last ? "DESC" : "ASC"));
      q.bind(1, list);
      if (!q.executeStep() || q.getColumn(0).isNull()) break;
      const std::string day = q.getColumn(0).getString();
      // The first day found starts both ends, and later ones only widen them: order lines from 5
      // March to 10 April and advertising from 1 to 20 March give 1 March to 10 April.
      if (!out) out.emplace(day, day);
      if (last) out->second = std::max(out->second, day);
      else out->first = std::min(out->first, day);
    }
  }
  return out;
}

namespace {

// Deal and coupon fees booked on an ASIN go to the smallest group carrying it, else to 9999, so a
// move hands them on between groups it does not name. The groups that hold a SKU of an ASIN of
// `skus` with such fees now, and 9999 when there is any; with the groups the moved SKUs left, these
// are every group whose fees the move can change.
std::vector<std::int64_t> fee_carriers(SQLite::Database& con, const std::vector<std::string>& skus) {
  std::vector<std::string> asins;
  {
    SQLite::Statement q(con, "SELECT DISTINCT target_key FROM promo_cost_daily WHERE target_kind = 'asin' AND "
                             "target_key IN (SELECT asin FROM sku WHERE seller_sku IN (SELECT value FROM json_each(?)) "
                             "AND asin <> '')");
    q.bind(1, ojson(skus).dump());
    while (q.executeStep()) asins.push_back(q.getColumn(0).getString());
  }
  // Without fees booked on any of their ASINs the move shifts no fees, so the unallocated group is
  // not recomputed either.
  if (asins.empty()) return {};
  std::vector<std::int64_t> out{UNALLOCATED};
  // Looks at the `sku` rows as they stand after the move, so it finds the new holders; the groups
  // the SKUs left come from the caller.
  SQLite::Statement q(con, "SELECT DISTINCT product_id FROM sku WHERE asin IN (SELECT value FROM json_each(?))");
  q.bind(1, ojson(asins).dump());
  while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
  return out;
}

// The order lines of `skus`, through the SKU index.
std::int64_t lines_of(SQLite::Database& con, const std::vector<std::string>& skus) {
  SQLite::Statement q(con, "SELECT COUNT(*) FROM order_line WHERE seller_sku IN (SELECT value FROM json_each(?))");
  q.bind(1, ojson(skus).dump());
  q.executeStep();
  return q.getColumn(0).getInt64();
}

}  // namespace

WriteMode _recompute_mode(SQLite::Database& con, const std::vector<std::string>& skus, const std::string& first,
                          const std::string& last) {
  // The cheap tests come first. Without SKUs, or over a range with too few month chunks, the order
  // lines need not be counted.
  if (skus.empty() || period::month_chunks(first, last).size() < MIN_WHOLE_MONTHS) return WriteMode::months;
  const std::int64_t theirs = lines_of(con, skus);
  if (theirs < WHOLE_MIN_LINES) return WriteMode::months;
  // Whole mode is for moves that cover at least half of the order lines. If 50,000 passes the
  // minimum, then 50,000 of 100,000 lines gives whole and 50,000 of 100,001 gives months. Doubling
  // the count avoids a rounded division.
  return theirs * 2 >= store::order_line_count(con) ? WriteMode::whole : WriteMode::months;
}

std::int64_t _touch(SQLite::Database& con, const std::vector<std::int64_t>& ids, const core::LogFn& log,
                    const std::vector<std::string>* moved) {
  std::vector<std::int64_t> given = ids;
  // `moved` names the SKUs that changed group, or is null when the groups are to be recomputed for
  // other reasons. Groups that share ASIN fees with those SKUs join the list, but an empty list
  // stays empty and means there is nothing to do.
  if (moved && !given.empty()) {
    const std::vector<std::int64_t> carriers = fee_carriers(con, *moved);
    given.insert(given.end(), carriers.begin(), carriers.end());
  }
  const std::vector<std::int64_t> groups = sorted_ids(given);
  if (groups.empty()) return 0;
  std::string first, last;
  {
    // Finished before the recompute: a statement left open would hold its read snapshot, and the
    // recompute's write block could not begin once another connection had written.
    SQLite::Statement q(con, "SELECT MIN(biz_date), MAX(biz_date) FROM order_line");
    q.executeStep();
    // MIN over an empty table answers one row holding NULL, not zero rows. Without any order lines
    // nothing is recomputed, even if the SKUs have advertising.
    if (q.getColumn(0).isNull()) return 0;
    first = q.getColumn(0).getString();
    // Runs to today at least, so days after the last order are covered too, and further if an
    // order line is dated later than today.
    last = std::max(q.getColumn(1).getString(), local_today());
  }
  if (moved) {
    const auto days = fact_days(con, *moved);
    if (!days) {
      log_line(log, fmt::format("  グループを変えたSKU {}件には売上・広告の記録がないので、計算し直すものはありません",
                                moved->size()));
      return 0;
    }
    // Days on which none of the moved SKUs has a fact cannot change through the move, so the range
    // shrinks to the days they have. This replaces the full range read above.
    first = days->first;
    last = days->second;
  }
  // Built only for the number of groups in the log line; compute_range is given `groups`.
  std::set<std::int64_t> all(groups.begin(), groups.end());
  all.insert({UNREGISTERED, UNASSIGNED});
  log_line(log, fmt::format("  {}グループ（未設定・未割り当てを含む）の {}〜{} を計算し直します{}", all.size(),
                            first, last,
                            moved ? fmt::format("（グループを変えたSKU {}件の記録がある日）", moved->size()) : ""));
  // Whole mode is considered only for a known set of moved SKUs; otherwise the work goes by
  // months.
  const WriteMode mode = moved ? _recompute_mode(con, *moved, first, last) : WriteMode::months;
  const ComputeResult r = compute_range(con, first, last, log, groups, nullptr, mode);
  return r.written + r.dropped;
}

ojson assign(SQLite::Database& con, const std::vector<std::string>& skus, std::optional<std::int64_t> target,
             std::optional<std::string> name, const core::LogFn& log, bool recompute) {
  // Inside a bulk operation the caller's transaction already holds the write lock.
  std::unique_lock<std::recursive_mutex> held(regroup_lock(), std::defer_lock);
  // Taken before the transaction starts, the order that regroupings keep to; the reverse could
  // leave two of them waiting on each other. With `recompute` off the lock is left to the caller,
  // which must hold it and call _touch itself for the ids in `touched`.
  if (recompute) held.lock();
  // The groups before, the new group, the moves and the pending costs land together, so a request
  // arriving twice finds the first one's result rather than half of it.
  const Moved m = store::atomic(con, [&] { return move(con, skus, target, name, log); }, "assign");
  std::int64_t recomputed = 0;
  ojson tidy{{"dropped", ojson::array()}, {"kept", ojson::array()}};
  if (recompute) {
    // Cleaned the same way as in move, so the recompute sees exactly the SKUs that were moved.
    const std::vector<std::string> moved = kept_skus(skus);
    recomputed = _touch(con, m.touched, log, &moved);
    std::vector<std::int64_t> emptied;
    for (auto id : m.before)
      if (id != m.target) emptied.push_back(id);
    // Must follow the recompute, which still writes to the groups the SKUs came from; deleting
    // them first would let it write rows for a group that no longer exists. The target is left out
    // of the list even when SKUs were already in it.
    tidy = drop_emptied(con, emptied, log);
  }
  return ojson{{"product_id", m.target}, {"moved", m.moved},           {"recomputed", recomputed},
               {"touched", m.touched},   {"dropped", tidy["dropped"]}, {"kept", tidy["kept"]}};
}

ojson unassign(SQLite::Database& con, const std::vector<std::string>& given, const core::LogFn& log) {
  const std::vector<std::string> skus = kept_skus(given);
  std::lock_guard held(regroup_lock());
  std::vector<std::int64_t> before;
  store::atomic(con, [&] {
    // Read inside the write block, so no other writer can move the SKUs between this and the
    // updates.
    before = holders(con, skus);
    SQLite::Statement up(con, "UPDATE sku SET product_id = ? WHERE seller_sku = ?");
    for (const std::string& s : skus) {
      up.bind(1, UNASSIGNED);
      up.bind(2, s);
      // Changes nothing for a SKU without a `sku` row; unlike move, no row is created for it.
      up.exec();
      up.reset();
    }
  }, "unassign");
  std::int64_t recomputed = 0;
  // Empty when none of the SKUs has a `sku` row. Nothing was moved then, so there is nothing to
  // recompute.
  if (!before.empty()) {
    before.push_back(UNASSIGNED);
    recomputed = _touch(con, before, log, &skus);
  }
  // `removed` is the number of distinct SKUs given, not of rows changed. Groups emptied by this
  // stay in place, since drop_emptied is not called.
  return ojson{{"removed", static_cast<std::int64_t>(skus.size())}, {"recomputed", recomputed}};
}

std::string check_name(std::string_view name) {
  // The trimmed text is both what gets measured and what is returned, so callers should store the
  // result rather than their own input.
  const std::string t(core::trim_space(name));
  if (t.empty()) throw core::UserError("名前が空です");
  const std::size_t n = chars(t);
  if (n > GROUP_NAME_MAX) throw core::UserError(fmt::format("名前は{}文字までです（いまは{}文字）", GROUP_NAME_MAX, n));
  return t;
}

ojson same_name(SQLite::Database& con, std::string_view name, std::optional<std::int64_t> except) {
  SQLite::Statement q(con, fmt::format("SELECT product_id, display_name FROM product WHERE {} AND display_name = ? "
                                       "AND product_id <> ? ORDER BY sort_order, product_id",
                                       REAL));
  q.bind(1, std::string(name));
  // Without an exception 0 is bound, which no group bears as its id, so nothing is left out.
  // Passing a group's own id keeps it from being reported as its own double.
  q.bind(2, except.value_or(0));
  ojson out = ojson::array();
  while (q.executeStep())
    out.push_back(ojson{{"product_id", q.getColumn(0).getInt64()}, {"display_name", q.getColumn(1).getString()}});
  return out;
}

ojson rename(SQLite::Database& con, std::int64_t product_id, std::string_view name) {
  const std::string n = check_name(name);
  // The REAL condition keeps system rows from being renamed, whatever id is passed.
  SQLite::Statement up(con, fmt::format("UPDATE product SET display_name = ? WHERE product_id = ? AND {}", REAL));
  up.bind(1, n);
  up.bind(2, product_id);
  up.exec();
  return ojson{{"product_id", product_id}, {"name", n}};
}

ojson set_status(SQLite::Database& con, std::int64_t product_id, bool active) {
  const auto g = find_group(con, product_id);
  if (!g) throw core::UserError(std::string(NO_GROUP));
  // Checked after the lookup, so an unknown id and a system group get different messages.
  if (g->system()) throw core::UserError("この枠は取扱終了にできません");
  const std::string status = active ? "active" : "discontinued";
  SQLite::Statement up(con, "UPDATE product SET status = ? WHERE product_id = ?");
  up.bind(1, status);
  up.bind(2, product_id);
  up.exec();
  return ojson{{"product_id", product_id}, {"status", status}};
}

ojson retire(SQLite::Database& con, const std::vector<std::string>& given, const core::LogFn& log) {
  const std::vector<std::string> skus = kept_skus(given);
  // Covers the whole operation, since assign does not lock when called with its recompute off.
  std::lock_guard held(regroup_lock());
  store::AtomicBlock block(con, "retire");
  // A SKU this shop never had would only leave an empty group behind.
  SQLite::Statement known(con, "SELECT EXISTS (SELECT 1 FROM sku WHERE seller_sku = ?1) "
                               "OR EXISTS (SELECT 1 FROM order_line WHERE seller_sku = ?1) "
                               "OR EXISTS (SELECT 1 FROM ads_product_daily WHERE seller_sku = ?1) "
                               "OR EXISTS (SELECT 1 FROM acct_txn WHERE sku = ?1)");
  // All SKUs are checked before the first one moves, so a single unknown SKU stops the whole
  // request before any group is made.
  for (const std::string& s : skus) {
    known.bind(1, s);
    known.executeStep();
    const bool found = known.getColumn(0).getInt() != 0;
    known.reset();
    if (!found) throw core::UserError(fmt::format("SKU「{}」は見つかりません。取扱終了にはしていません", first_chars(s, 40)));
  }
  // The SKU entry's name for a SKU with a `sku` row (the catalog's, else its order lines'), the
  // order lines' for the others.
  SQLite::Statement names(
      con, "SELECT CASE WHEN EXISTS (SELECT 1 FROM sku WHERE seller_sku = ?1) THEN (SELECT c.item_name FROM "
           "catalog_item c WHERE c.asin = COALESCE((SELECT NULLIF(asin, '') FROM sku WHERE seller_sku = ?1), "
           "(SELECT MAX(asin) FROM order_line WHERE seller_sku = ?1))) END, "
           "(SELECT MAX(product_name) FROM order_line WHERE seller_sku = ?1)");
  std::vector<std::string> bases;
  for (const std::string& s : skus) {
    names.bind(1, s);
    names.executeStep();
    // Null and empty differ here: a catalog name that is '' is taken instead of the order lines'
    // name, and the next step then falls back to the SKU.
    std::string name = !names.getColumn(0).isNull() ? names.getColumn(0).getString()
                       : !names.getColumn(1).isNull() ? names.getColumn(1).getString()
                                                      : "";
    names.reset();
    std::string base = first_chars(core::trim_space(name.empty() ? s : name), AUTO_NAME_MAX);
    // Catches a name made up of blanks only, which is not empty but has nothing left after
    // trimming.
    if (core::trim_space(base).empty()) base = s;
    // Trimmed once more because the cut at AUTO_NAME_MAX can fall right after a space.
    bases.push_back(std::string(core::trim_space(base)));
  }
  ojson records = ojson::array();
  std::vector<std::int64_t> touched;
  for (std::size_t i = 0; i < skus.size(); ++i) {
    // Asked anew for each SKU, when the groups made earlier in this loop are already visible on
    // the connection. Two SKUs that both come out as "X" therefore get "X" and "X(2)". The retired
    // group may end up named after a cut of 18 characters plus the number.
    const std::string name =
        free_name(bases[i], RETIRE_STEM, [&](const std::string& n) { return !same_name(con, n).empty(); });
    // Each SKU gets a group of its own, created as active and set to discontinued just below. The
    // recompute is put off until the loop is done.
    const ojson r = assign(con, {skus[i]}, std::nullopt, name, log, false);
    const std::int64_t pid = r["product_id"].get<std::int64_t>();
    SQLite::Statement up(con, "UPDATE product SET status = 'discontinued' WHERE product_id = ?");
    up.bind(1, pid);
    up.exec();
    records.push_back(ojson{{"seller_sku", skus[i]}, {"product_id", pid}});
    for (const auto& t : r["touched"]) touched.push_back(t.get<std::int64_t>());
  }
  // One recompute for the whole batch instead of one per SKU; _touch removes the repeated ids. It
  // runs before the commit, so the moves and the new figures belong to the same block.
  const std::int64_t recomputed = _touch(con, touched, log, &skus);
  block.commit();
  const auto n = static_cast<std::int64_t>(skus.size());
  return ojson{{"retired", n},
               {"groups", std::move(records)},
               {"recomputed", recomputed},
               {"message", fmt::format("{}件を取扱終了にしました（実績は残ります。月次と日別で出し分けできます）", n)}};
}

ojson drop_group(SQLite::Database& con, std::int64_t product_id, const core::LogFn& log) {
  std::lock_guard held(regroup_lock());
  const auto g = find_group(con, product_id);
  if (!g) throw core::UserError(std::string(NO_GROUP));
  if (g->system()) throw core::UserError("この枠は削除できません");
  // Deleting a group that still holds SKUs would leave their `sku` rows pointing at nothing, so it
  // has to be emptied first.
  if (const std::int64_t n = sku_count(con, product_id); n > 0)
    throw core::UserError(fmt::format("まだ{}件のSKUが入っています", n));
  ojson lost = ojson::object();
  std::vector<std::string> parts;
  // Counted before the deletion, because the counts cannot be had afterwards. The answer lists
  // every table including zeros, while the log line names only those that lost rows.
  for (std::string_view table : REFERRING) {
    const std::int64_t n = count_of(con, fmt::format("SELECT COUNT(*) FROM {} WHERE product_id = ?", table), product_id);
    lost[std::string(table)] = n;
    if (n > 0) parts.push_back(fmt::format("{} {}件", table, n));
  }
  // Metric rows of any source other than 'computed', reported under a key of their own because a
  // recompute does not bring them back.
  lost["excel_import"] =
      count_of(con, "SELECT COUNT(*) FROM daily_metric WHERE product_id = ? AND source <> 'computed'", product_id);
  store::atomic(con, [&] {
    totals::forget_group(con, product_id);
    // The referring rows go before the product row, and all in one write, so at no point does a
    // row refer to a group that is gone.
    for (std::string_view table : REFERRING) {
      SQLite::Statement del(con, fmt::format("DELETE FROM {} WHERE product_id = ?", table));
      del.bind(1, product_id);
      del.exec();
    }
    SQLite::Statement del(con, "DELETE FROM product WHERE product_id = ?");
    del.bind(1, product_id);
    del.exec();
  }, "drop_group");
  log_line(log, fmt::format("  {} を削除しました{}", g->name, parts.empty() ? "" : "（" + join(parts, "／") + "）"));
  return ojson{{"deleted", product_id}, {"name", g->name}, {"lost", std::move(lost)}};
}

// ---- Proposals for new SKUs ----

namespace {

// A SKU outside the real groups, gathered by newcomers from up to three sources. `units`,
// `revenue` and `ad_cost` cover the chosen window, `total_revenue` and `first_date` the whole
// history.
struct Candidate {
  std::string sku, asin, item_name;
  std::int64_t units = 0;
  double revenue = 0, ad_cost = 0;
  // `from_lines` records that order lines supplied units and revenue, which stops the transactions
  // from overwriting them.
  bool from_lines = false, acct = false;
  double acct_revenue = 0, acct_cost = 0;
  std::string acct_descr;
  bool known = false, has_cost = false;
  ojson parent_asin, image_url, size;
  double total_revenue = 0;
  ojson first_date;
  std::string note;

  std::string parent() const { return parent_asin.is_string() ? parent_asin.get<std::string>() : ""; }
  ojson json() const {
    ojson e{{"seller_sku", sku}, {"asin", asin}, {"item_name", item_name}, {"units", units}, {"revenue", revenue},
            {"ad_cost", ad_cost}};
    // The accounting keys appear only for a SKU found in the transactions, and `note` only when
    // there is something to say, so a reader must test for them.
    if (acct) {
      e["acct"] = true;
      e["acct_revenue"] = acct_revenue;
      e["acct_cost"] = acct_cost;
    }
    e["known"] = known;
    e["parent_asin"] = parent_asin;
    e["image_url"] = image_url;
    e["size"] = size;
    e["total_revenue"] = total_revenue;
    e["first_date"] = first_date;
    e["has_cost"] = has_cost;
    if (!note.empty()) e["note"] = note;
    return e;
  }
};

// The one element of a set of exactly one.
std::optional<std::int64_t> only(const std::map<std::string, std::set<std::int64_t>>& index, const std::string& key) {
  if (key.empty()) return std::nullopt;
  auto it = index.find(key);
  // Two or more groups under one key are treated like none: the choice would be arbitrary, so no
  // group is suggested.
  if (it == index.end() || it->second.size() != 1) return std::nullopt;
  return *it->second.begin();
}

}  // namespace

ojson newcomers(SQLite::Database& con, std::optional<int> days, const LineFacts* sums) {
  // The window includes today, hence the minus one: 1 means today alone, 7 means today and the six
  // days before. Without a limit the start is a text that sorts before any real date.
  const std::string since = days ? days_back(*days - 1) : "0000-01-01";
  // The real groups: who is placed already, and for active groups who holds which parent and ASIN.
  std::unordered_set<std::string> placed;
  // Sets rather than single ids, because several groups can hold the same parent or ASIN and
  // `only` has to notice that.
  std::map<std::string, std::set<std::int64_t>> by_parent, by_asin;
  std::map<std::int64_t, std::string> group_name;
  // Names already in use. Each proposed name is added as well, so that two proposals cannot get
  // the same one.
  std::unordered_set<std::string> taken;
  {
    SQLite::Statement q(con, fmt::format("SELECT product_id, display_name FROM product WHERE {}", REAL));
    while (q.executeStep()) {
      group_name[q.getColumn(0).getInt64()] = q.getColumn(1).getString();
      taken.insert(q.getColumn(1).getString());
    }
    SQLite::Statement s(con, fmt::format("SELECT s.seller_sku, COALESCE(s.asin, ''), p.product_id, p.status, "
                                         "COALESCE(c.parent_asin, '') FROM sku s JOIN product p ON p.product_id = "
                                         "s.product_id LEFT JOIN catalog_item c ON c.asin = s.asin WHERE p.product_id IN "
                                         "(SELECT product_id FROM product WHERE {})",
                                         REAL));
    while (s.executeStep()) {
      // Noted before the status test, so SKUs in discontinued groups count as placed and are not
      // proposed again, while only active groups can attract new ones. SKUs of the unassigned
      // group are not read here and remain candidates.
      placed.insert(s.getColumn(0).getString());
      if (s.getColumn(3).getString() != "active") continue;
      const std::int64_t pid = s.getColumn(2).getInt64();
      if (const std::string a = s.getColumn(1).getString(); !a.empty()) by_asin[a].insert(pid);
      if (const std::string p = s.getColumn(4).getString(); !p.empty()) by_parent[p].insert(pid);
    }
  }
  std::vector<Candidate> cands;
  std::unordered_map<std::string, std::size_t> at;
  // Finds the candidate for a SKU or adds it, and answers null for a SKU already placed. The
  // pointer is good only until the next call, because a growing vector moves its elements.
  auto entry = [&](const std::string& sku) -> Candidate* {
    if (placed.count(sku)) return nullptr;
    auto [it, fresh] = at.try_emplace(sku, cands.size());
    if (fresh) {
      cands.emplace_back();
      cands.back().sku = sku;
    }
    return &cands[it->second];
  };
  {
    // Limited to the window, without cancelled lines and without orders listed in excluded_order.
    // Being read first, highest revenue first, these SKUs head the candidate list, and the stable
    // sorts further down keep that order among equals.
    SQLite::Statement q(con, fmt::format("SELECT o.seller_sku, COALESCE(MAX(o.asin), ''), COALESCE(MAX(o.product_name), "
                                         "''), SUM(o.quantity), TOTAL(o.item_price) FROM order_line o "
                                         "WHERE o.biz_date >= ? AND {} AND NOT EXISTS (SELECT 1 FROM excluded_order e "
                                         "WHERE e.amazon_order_id = o.amazon_order_id) "
                                         "GROUP BY o.seller_sku ORDER BY TOTAL(o.item_price) DESC, o.seller_sku",
                                         NOT_CANCELLED));
    q.bind(1, since);
    while (q.executeStep()) {
      Candidate* c = entry(q.getColumn(0).getString());
      if (!c) continue;
      c->from_lines = true;
      c->asin = q.getColumn(1).getString();
      c->item_name = q.getColumn(2).getString();
      c->units = q.getColumn(3).getInt64();
      c->revenue = q.getColumn(4).getDouble();
    }
  }
  {
    // Rows without cost are ignored, so a SKU that was listed in advertising but cost nothing does
    // not become a candidate through it.
    SQLite::Statement q(con, "SELECT a.seller_sku, TOTAL(a.cost), COALESCE(MAX(NULLIF(a.asin, '')), '') "
                             "FROM ads_product_daily a WHERE a.biz_date >= ? AND COALESCE(a.seller_sku, '') <> '' "
                             "AND a.cost > 0 GROUP BY a.seller_sku ORDER BY TOTAL(a.cost) DESC, a.seller_sku");
    q.bind(1, since);
    while (q.executeStep()) {
      Candidate* c = entry(q.getColumn(0).getString());
      if (!c) continue;
      c->ad_cost = q.getColumn(1).getDouble();
      // An ASIN from the order lines takes precedence; the advertised one only fills a gap.
      if (c->asin.empty()) c->asin = q.getColumn(2).getString();
    }
  }
  {
    SQLite::Statement q(con, fmt::format("SELECT t.sku, TOTAL(t.m_principal), TOTAL(t.m_fee + t.m_fba_fee + t.m_promo + "
                                         "t.m_points + t.m_other_fee + t.m_other), SUM(COALESCE(t.quantity, 0)), "
                                         "COALESCE(MAX(t.description), '') FROM acct_txn t WHERE t.biz_date >= ? AND "
                                         "COALESCE(t.sku, '') <> '' AND {} GROUP BY t.sku "
                                         "ORDER BY TOTAL(t.m_principal) DESC, t.sku",
                                         ACCT_NONZERO));
    q.bind(1, since);
    while (q.executeStep()) {
      Candidate* c = entry(q.getColumn(0).getString());
      if (!c) continue;
      c->acct = true;
      c->acct_revenue = q.getColumn(1).getDouble();
      c->acct_cost = q.getColumn(2).getDouble();
      // The same sale can appear both in the order lines and in the transactions. Taking the
      // transaction figures only when there were no lines keeps it from counting twice.
      if (!c->from_lines) {
        c->units = q.getColumn(3).getInt64();
        c->revenue = c->acct_revenue;
      }
      c->acct_descr = q.getColumn(4).getString();
    }
  }
  // Taken here for the figures under `other` at the end; `sums` spares a second scan of the order
  // lines when the caller already has them.
  const ojson unassigned = overview(con, sums)["unassigned"];
  if (cands.empty()) {
    return ojson{{"days", days ? ojson(*days) : ojson(nullptr)},
                 {"since", since},
                 {"to_existing", ojson::array()},
                 {"to_new", ojson::array()},
                 {"count", 0},
                 {"other", {{"count", 0}, {"revenue", 0}}},
                 {"shape", {{"groups", 0}, {"solo", 0}, {"merged", 0}, {"with_parent", 0}, {"total", 0}}}};
  }

  // Per candidate: the catalog, the totals over all its history, costs and what it was before.
  SQLite::Statement any_asin(con, "SELECT COALESCE(MAX(asin), '') FROM order_line WHERE seller_sku = ?");
  SQLite::Statement catalog(con, "SELECT parent_asin, image_url, size, item_name FROM catalog_item WHERE asin = ?");
  SQLite::Statement lines(con, fmt::format("SELECT COUNT(*), TOTAL(o.item_price), MIN(o.biz_date) FROM order_line o "
                                           "WHERE o.seller_sku = ? AND {}",
                                           NOT_CANCELLED));
  SQLite::Statement txns(con, "SELECT COUNT(*), TOTAL(m_principal), MIN(biz_date) FROM acct_txn WHERE sku = ?");
  SQLite::Statement known(con, "SELECT 1 FROM sku WHERE seller_sku = ? AND product_id = 9998");
  SQLite::Statement cost(con, "SELECT EXISTS (SELECT 1 FROM cost_profile cp JOIN sku s ON s.sku_id = cp.sku_id "
                              "WHERE s.seller_sku = ?1) OR EXISTS (SELECT 1 FROM legacy_cost WHERE seller_sku = ?1 AND applied_at IS NULL)");
  SQLite::Statement legacy(con, "SELECT COALESCE(name, '') FROM legacy_cost WHERE seller_sku = ? AND applied_at IS NULL");
  // Answers the first column as text, or "" when there is no row. The reset makes the statement
  // ready for the next candidate.
  auto first_text = [](SQLite::Statement& st, const std::string& key) {
    st.bind(1, key);
    std::string v = st.executeStep() ? st.getColumn(0).getString() : "";
    st.reset();
    return v;
  };

  ojson to_existing = ojson::array();
  // Points into `cands`, which no longer grows from here on, so the pointers hold. The candidates
  // go on being filled in after they are attached, and are turned into JSON at the very end.
  struct NewGroup {
    std::string key, name, why;
    std::vector<const Candidate*> skus;
    double revenue = 0;
  };
  std::vector<NewGroup> fresh;
  std::map<std::string, std::size_t> fresh_at;
  std::vector<std::pair<double, ojson>> existing;
  std::int64_t with_parent = 0;
  std::unordered_set<std::string> proposed;
  for (Candidate& c : cands) {
    // Looks beyond the window and at cancelled lines as well, since any line can tell the ASIN.
    if (c.asin.empty()) c.asin = first_text(any_asin, c.sku);
    if (c.item_name.empty() && !c.acct_descr.empty()) c.item_name = c.acct_descr;
    catalog.bind(1, c.asin);
    if (catalog.executeStep()) {
      c.parent_asin = text_or_null(catalog.getColumn(0));
      c.image_url = text_or_null(catalog.getColumn(1));
      c.size = text_or_null(catalog.getColumn(2));
      // A name in the catalog replaces the one from order lines or transactions; an empty one does
      // not.
      if (!catalog.getColumn(3).isNull() && !catalog.getColumn(3).getString().empty())
        c.item_name = catalog.getColumn(3).getString();
    }
    catalog.reset();
    lines.bind(1, c.sku);
    lines.executeStep();
    // The count is tested because an aggregate answers a row even for no lines, with a null first
    // date. Transactions are consulted only for a SKU without counted lines.
    if (lines.getColumn(0).getInt64() > 0) {
      c.total_revenue = lines.getColumn(1).getDouble();
      c.first_date = lines.getColumn(2).getString();
    } else {
      txns.bind(1, c.sku);
      txns.executeStep();
      if (txns.getColumn(0).getInt64() > 0) {
        c.total_revenue = txns.getColumn(1).getDouble();
        c.first_date = txns.getColumn(2).getString();
      }
      txns.reset();
    }
    lines.reset();
    c.known = !first_text(known, c.sku).empty();
    // EXISTS yields 0 or 1, which is read as text here. A pending legacy cost counts as having a
    // cost.
    c.has_cost = first_text(cost, c.sku) == "1";
    proposed.insert(c.sku);
    const std::string parent = c.parent();
    if (!parent.empty()) ++with_parent;

    // The parent ASIN is tried before the SKU's own, so variations of one product end up together.
    // If the parent is held by groups 5 and 8, it decides nothing, and the ASIN is tried next.
    std::optional<std::int64_t> target = only(by_parent, parent);
    std::string why;
    if (target) {
      why = fmt::format("親ASIN {} が同じ", parent);
    } else if ((target = only(by_asin, c.asin))) {
      why = fmt::format("ASIN {} が同じ", c.asin);
    }
    if (target) {
      ojson e = c.json();
      e["product_id"] = *target;
      e["group_name"] = group_name[*target];
      e["why"] = why;
      existing.emplace_back(c.revenue, std::move(e));
      continue;
    }
    // Reached only when the ASIN did not settle it either. The SKU goes into a new group then, and
    // the note says why none of the existing ones was picked.
    if (!parent.empty() && by_parent.count(parent) && by_parent[parent].size() > 1)
      c.note = "同じ親ASINのグループが複数あるため決められません";
    // SKUs with the same parent share a new group. Without a parent the ASIN is the key, so two
    // SKUs of ASIN X meet under "solo:X", and the SKU itself serves when there is no ASIN.
    const std::string key = !parent.empty() ? parent : "solo:" + (c.asin.empty() ? c.sku : c.asin);
    auto [it, added] = fresh_at.try_emplace(key, fresh.size());
    // The first candidate with a key names the group; among SKUs with order lines that is the one
    // with the highest revenue in the window. The name falls back from item name to legacy cost
    // name to the SKU.
    if (added) {
      std::string name(core::trim_space(c.item_name));
      if (name.empty()) name = std::string(core::trim_space(first_text(legacy, c.sku)));
      if (name.empty()) name = c.sku;
      if (chars(name) > AUTO_NAME_MAX) name = std::string(core::trim_space(first_chars(name, AUTO_NAME_MAX))) + "…";
      // Checked against existing names and those proposed so far; a clash is cut to PROPOSAL_STEM
      // characters and numbered.
      name = free_name(name, PROPOSAL_STEM, [&](const std::string& n) { return taken.count(n) > 0; });
      taken.insert(name);
      fresh.push_back(NewGroup{key, name, parent.empty() ? "単品として作ります" : fmt::format("親ASIN {} でまとめました", parent), {}, 0});
    }
    fresh[it->second].skus.push_back(&c);
    fresh[it->second].revenue += c.revenue;
  }
  // Highest revenue in the window first. Stable, so equals such as SKUs with advertising but no
  // sales keep the order in which they were gathered.
  std::stable_sort(existing.begin(), existing.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::stable_sort(fresh.begin(), fresh.end(), [](const NewGroup& a, const NewGroup& b) { return a.revenue > b.revenue; });
  for (auto& e : existing) to_existing.push_back(std::move(e.second));
  ojson to_new = ojson::array();
  std::int64_t solo = 0;
  for (const NewGroup& g : fresh) {
    ojson skus = ojson::array();
    for (const Candidate* c : g.skus) skus.push_back(c->json());
    // Counts new groups that ended up with one SKU, whatever their key. With 5 new groups of which
    // 3 are solo, `merged` below is 2.
    solo += g.skus.size() == 1 ? 1 : 0;
    to_new.push_back(ojson{{"name", g.name}, {"skus", std::move(skus)}, {"why", g.why}});
  }
  std::int64_t other_n = 0;
  double other_revenue = 0;
  // What the overview lists as unassigned but is not proposed, for instance SKUs without activity
  // in the window. Entries known only from transactions are counted, but their revenue is left out
  // of the sum.
  for (const auto& e : unassigned) {
    if (proposed.count(e["seller_sku"].get<std::string>())) continue;
    ++other_n;
    if (!e.contains("acct")) other_revenue += e["revenue"].get<double>();
  }
  const auto groups_n = static_cast<std::int64_t>(fresh.size());
  const auto total = static_cast<std::int64_t>(cands.size());
  return ojson{{"days", days ? ojson(*days) : ojson(nullptr)},
               {"since", since},
               {"to_existing", std::move(to_existing)},
               {"to_new", std::move(to_new)},
               {"count", total},
               {"other", {{"count", other_n}, {"revenue", other_revenue}}},
               {"shape",
                {{"groups", groups_n},
                 {"solo", solo},
                 {"merged", groups_n - solo},
                 {"with_parent", with_parent},
                 {"total", total}}}};
}

namespace {

// A large recompute inside a write block holds every page it writes until the block commits: on the
// usual small page cache they spill to the log and are read back. The settings of a large write are
// taken for the rows the moved SKUs' days can write at most, and kept by the caller until after the
// commit of its block (`bulk` is declared before it).
void widen_cache(SQLite::Database& con, const std::vector<std::string>& skus, std::optional<store::BulkSettings>& bulk) {
  // Does nothing if the settings are already in place, so they are taken at most once per block.
  if (bulk || skus.empty()) return;
  const auto lines = static_cast<std::size_t>(lines_of(con, skus));
  // An upper bound: each order line can lead to at most one row per metric, so 1,000 lines and 30
  // metrics would give 30,000.
  bulk.emplace(con, lines * (engine::METRIC_IDS.size() + engine::EXTRA_METRIC_IDS.size()));
}

ojson apply_in_block(SQLite::Database& con, const ojson& proposal, const core::LogFn& log,
                     std::optional<store::BulkSettings>& bulk) {
  std::int64_t moved = 0;
  std::vector<std::int64_t> touched;
  std::vector<std::string> skus;
  ojson names = ojson::array();
  // Adds up what each assign reports, so that one recompute after the loops can cover everything
  // that moved.
  auto note = [&](const ojson& r, const std::vector<std::string>& these) {
    moved += r["moved"].get<std::int64_t>();
    for (const auto& t : r["touched"]) touched.push_back(t.get<std::int64_t>());
    skus.insert(skus.end(), these.begin(), these.end());
  };
  // A missing key is read as an empty list, so a proposal may carry only one of the two parts.
  for (const auto& e : proposal.value("to_existing", ojson::array())) {
    const std::vector<std::string> these{e["seller_sku"].get<std::string>()};
    note(assign(con, these, e["product_id"].get<std::int64_t>(), std::nullopt, log, false), these);
  }
  for (const auto& g : proposal.value("to_new", ojson::array())) {
    std::vector<std::string> these;
    for (const auto& s : g["skus"]) these.push_back(s["seller_sku"].get<std::string>());
    // An empty group is skipped, since assign would throw for an empty SKU list and abort the
    // whole application.
    if (these.empty()) continue;
    note(assign(con, these, std::nullopt, g["name"].get<std::string>(), log, false), these);
    names.push_back(g["name"]);
  }
  // Placed after the moves, when the full list of SKUs is known, and before the recompute that
  // needs the larger cache.
  widen_cache(con, skus, bulk);
  const std::int64_t recomputed = _touch(con, touched, log, &skus);
  // The earliest order day among the moved SKUs, or null when none of them has order lines, as
  // with SKUs known from advertising alone.
  std::optional<std::string> since;
  SQLite::Statement first(con, "SELECT MIN(biz_date) FROM order_line WHERE seller_sku = ?");
  for (const std::string& s : skus) {
    first.bind(1, s);
    if (first.executeStep() && !first.getColumn(0).isNull()) {
      const std::string d = first.getColumn(0).getString();
      if (!since || d < *since) since = d;
    }
    first.reset();
  }
  const auto groups_n = static_cast<std::int64_t>(names.size());
  std::string message = fmt::format("{}件を割り当てました", moved);
  if (groups_n > 0) message += fmt::format("（新しいグループ {}件）", groups_n);
  return ojson{{"moved", moved},
               {"groups", groups_n},
               {"recomputed", recomputed},
               {"names", std::move(names)},
               {"since", since ? ojson(*since) : ojson(nullptr)},
               {"message", message}};
}

}  // namespace

ojson apply_newcomers(SQLite::Database& con, const ojson& proposal, const core::LogFn& log) {
  std::lock_guard held(regroup_lock());
  // Declared before `block` because locals are destroyed in reverse order: the settings then
  // outlast the transaction.
  std::optional<store::BulkSettings> bulk;
  store::AtomicBlock block(con, "newcomers");
  ojson out = apply_in_block(con, proposal, log, bulk);
  block.commit();
  return out;
}

ojson apply_chosen(SQLite::Database& con, std::optional<int> days, const std::optional<std::vector<std::string>>& skus,
                   const core::LogFn& log) {
  std::lock_guard held(regroup_lock());
  // Built again and applied in one write block, so a SKU placed meanwhile by another window or
  // an ingest is never moved by what the page was shown.
  std::optional<store::BulkSettings> bulk;
  store::AtomicBlock block(con, "newcomers_chosen");
  ojson p = newcomers(con, days);
  // No list means that the whole proposal is applied. An empty list is different: it keeps nothing
  // and ends in the "nothing to move" answer.
  if (skus) {
    const std::unordered_set<std::string> want(skus->begin(), skus->end());
    ojson kept{{"to_existing", ojson::array()}, {"to_new", ojson::array()}};
    for (const auto& e : p["to_existing"])
      if (want.count(e["seller_sku"].get<std::string>())) kept["to_existing"].push_back(e);
    for (const auto& g : p["to_new"]) {
      // The copy keeps the proposed name and reason while its SKU list is refilled with the chosen
      // ones, so a group picked in part still gets the name worked out for the whole.
      ojson left = g;
      left["skus"] = ojson::array();
      for (const auto& e : g["skus"])
        if (want.count(e["seller_sku"].get<std::string>())) left["skus"].push_back(e);
      if (!left["skus"].empty()) kept["to_new"].push_back(std::move(left));
    }
    p = std::move(kept);
  }
  // Leaves without a commit, as nothing has been written up to this point.
  if (p["to_existing"].empty() && p["to_new"].empty()) return ojson{{"moved", 0}, {"message", "動かすものはありませんでした"}};
  ojson out = apply_in_block(con, p, log, bulk);
  block.commit();
  return out;
}

}  // namespace profit::groups
