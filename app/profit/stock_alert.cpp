/*
 * Judges how many days each SKU's stock will last and keeps the open alerts in the table
 * stock_alert_state, one record per seller SKU and stock kind. A refresh measures the snapshots
 * that are neither stale nor held, passes each measure with its stored record through next_state,
 * and writes the outcome in one transaction together with a key of its inputs, so that an
 * unchanged input is not evaluated again. Acknowledging and marking as seen edit the stored
 * records directly, and the next refresh builds on those edits. The panel evaluates nothing: it
 * shows the figures the last refresh stored. A hold is tied to the instant of the snapshot it was
 * set on, so a snapshot with another instant ends it.
 */
#include "app/profit/stock_alert.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "app/core/money.hpp"
#include "app/ingest/inventory.hpp"
#include "app/ingest/mfn_stock.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"

namespace profit::stock_alert {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view DISCONTINUED = "discontinued";
constexpr std::string_view ACTIVE = "active";

// What an evaluation knows of one stock kind. A kind never fetched has no instant.
struct KindInfo {
  std::string_view kind;
  std::optional<std::string> taken;
  bool stale = false;
  bool held = false;
  bool available() const { return taken.has_value(); }
  bool live() const { return taken && !stale && !held; }
};

// Each kind other than KIND_FBA is read as the seller's own stock, with its own age limit and hold
// setting.
KindInfo kind_info(SQLite::Database& con, std::string_view kind, core::Instant now) {
  KindInfo k;
  k.kind = kind;
  const bool fba = kind == KIND_FBA;
  k.taken = fba ? ingest::inventory::taken_at(con) : ingest::mfn_stock::taken_at(con);
  if (!k.taken) return k;
  if (auto t = core::parse_iso(*k.taken))  // an unreadable instant is never stale
    k.stale = now - t->utc > std::chrono::hours(fba ? STALE_HOURS : OWN_STALE_HOURS);
  // The hold setting contains the instant of the snapshot it was set on. A later snapshot has a
  // different instant, so the comparison fails and the hold lapses without being cleared.
  k.held = store::setting(con, fba ? HOLD_KEY : HOLD_OWN_KEY, "") == *k.taken;
  return k;
}

// Keeps the order of show_kinds, which decides the kind whose instant the panel reports as its
// main one.
std::vector<KindInfo> shown_infos(SQLite::Database& con, std::string_view show, core::Instant now) {
  std::vector<KindInfo> out;
  for (std::string_view k : inventory::show_kinds(show)) out.push_back(kind_info(con, k, now));
  return out;
}

// A SKU's group as the signature and the names read it.
struct SkuGroup {
  std::int64_t pack_qty = 1;
  std::string status;
  std::string name;
};

std::string sha1_hex16(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 failed");
  std::string hex;
  // Eight bytes give 16 digits. The zero padding keeps two digits per byte, 0x0a as "0a", so the
  // length is fixed.
  for (unsigned int i = 0; i < 8 && i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Every SKU with its group, and the signature: SHA-1 over "sku|pack|status|name" lines in SKU order.
std::map<std::string, SkuGroup> read_groups(SQLite::Database& con, std::string& sig) {
  std::map<std::string, SkuGroup> out;
  // The inner join leaves out SKUs without a group; callers find no entry for them. The sort keeps
  // the signature the same for the same data, whatever order the rows are stored in.
  SQLite::Statement q(con,
                      "SELECT s.seller_sku, s.pack_qty, p.status, p.display_name FROM sku s "
                      "JOIN product p ON p.product_id = s.product_id ORDER BY s.seller_sku");
  std::string lines;
  while (q.executeStep()) {
    SkuGroup g;
    const std::string sku = q.getColumn(0).getString();
    g.pack_qty = q.getColumn(1).getInt64();
    g.status = q.getColumn(2).getString();
    g.name = q.getColumn(3).getString();
    if (!lines.empty()) lines += '\n';
    // For example "A1|2|active|Mug". A changed pack size, status or name thus changes the
    // signature and makes the next refresh evaluate again. The line is built before `g` is moved
    // into the map.
    lines += fmt::format("{}|{}|{}|{}", sku, g.pack_qty, g.status, g.name);
    out.emplace(sku, std::move(g));
  }
  sig = sha1_hex16(lines);
  return out;
}

// Display names of SKUs outside active groups: the catalog item name of the ASIN, else the greatest
// product name of the SKU's order lines, else the SKU. Statements are prepared once.
class Names {
 public:
  explicit Names(SQLite::Database& con)
      : catalog_(con, "SELECT item_name FROM catalog_item WHERE asin = ?"),
        lines_(con, "SELECT MAX(product_name) FROM order_line WHERE seller_sku = ? AND product_name <> ''") {}

  // An empty ASIN skips the catalog, and an empty name found at either step counts as none, so the
  // result is empty only for an empty SKU.
  std::string of(const std::string& sku, const std::string& asin) {
    if (!asin.empty()) {
      if (auto n = first_text(catalog_, asin)) return *n;
    }
    if (auto n = first_text(lines_, sku)) return *n;
    return sku;
  }

 private:
  static std::optional<std::string> first_text(SQLite::Statement& q, const std::string& key) {
    q.bind(1, key);
    std::optional<std::string> out;
    // MAX over no rows still returns one row, holding null, so a row alone does not mean that a
    // name was found.
    if (q.executeStep() && !q.getColumn(0).isNull()) {
      std::string v = q.getColumn(0).getString();
      if (!v.empty()) out = std::move(v);
    }
    q.reset();  // a statement left on a row would pin an old read snapshot
    return out;
  }

  SQLite::Statement catalog_;
  SQLite::Statement lines_;
};

// This order is shared by read_record, which counts from 0, by bind_record, which counts from 1,
// and by the 19 placeholders of the upsert in refresh. A new column has to be added to all of them
// at the same place.
constexpr std::string_view RECORD_COLUMNS =
    "seller_sku, kind, name, pack_qty, state, level, opened_at, notified_at, ack_days, ack_fulfillable, "
    "acked_at, quiet, last_days, last_qty, last_fulfillable, last_inbound, last_sold, eval_at, seen";

std::optional<std::int64_t> opt_int(const SQLite::Column& c) {
  return c.isNull() ? std::nullopt : std::optional<std::int64_t>(c.getInt64());
}
std::optional<double> opt_real(const SQLite::Column& c) {
  return c.isNull() ? std::nullopt : std::optional<double>(c.getDouble());
}
std::optional<std::string> opt_text(const SQLite::Column& c) {
  return c.isNull() ? std::nullopt : std::optional<std::string>(c.getString());
}

// A record from a statement selecting RECORD_COLUMNS first.
Record read_record(SQLite::Statement& q) {
  Record r;
  r.seller_sku = q.getColumn(0).getString();
  r.kind = q.getColumn(1).getString();
  r.name = opt_text(q.getColumn(2)).value_or("");
  r.pack_qty = opt_int(q.getColumn(3)).value_or(1);
  r.state = q.getColumn(4).getString();
  r.level = q.getColumn(5).getString();
  r.opened_at = q.getColumn(6).getString();
  r.notified_at = q.getColumn(7).getString();
  r.ack_days = opt_real(q.getColumn(8));
  r.ack_fulfillable = opt_int(q.getColumn(9));
  r.acked_at = opt_text(q.getColumn(10));
  r.quiet = q.getColumn(11).getInt64() != 0;
  r.last_days = opt_real(q.getColumn(12));
  r.last_qty = opt_int(q.getColumn(13));
  r.last_fulfillable = opt_int(q.getColumn(14));
  r.last_inbound = opt_int(q.getColumn(15));
  r.last_sold = opt_int(q.getColumn(16));
  r.eval_at = q.getColumn(17).getString();
  r.seen = q.getColumn(18).getInt64() != 0;
  return r;
}

// An absent value is bound as null explicitly: resetting a statement keeps its bindings, so
// skipping the call would store the value of the record written before.
template <class T>
void bind_opt(SQLite::Statement& q, int i, const std::optional<T>& v) {
  if (v) q.bind(i, *v);
  else q.bind(i);
}

void bind_record(SQLite::Statement& q, const Record& r) {
  q.bind(1, r.seller_sku);
  q.bind(2, r.kind);
  q.bind(3, r.name);
  q.bind(4, r.pack_qty);
  q.bind(5, r.state);
  q.bind(6, r.level);
  q.bind(7, r.opened_at);
  q.bind(8, r.notified_at);
  bind_opt(q, 9, r.ack_days);
  bind_opt(q, 10, r.ack_fulfillable);
  bind_opt(q, 11, r.acked_at);
  q.bind(12, r.quiet ? 1 : 0);
  bind_opt(q, 13, r.last_days);
  bind_opt(q, 14, r.last_qty);
  bind_opt(q, 15, r.last_fulfillable);
  bind_opt(q, 16, r.last_inbound);
  bind_opt(q, 17, r.last_sold);
  q.bind(18, r.eval_at);
  q.bind(19, r.seen ? 1 : 0);
}

using RecordKey = std::pair<std::string, std::string>;  // (seller SKU, kind)

// Judged on the fulfillable units alone. `qty` follows the chosen scope and can differ, so a SKU
// may have days left and still be OUT.
std::string level_of(const Measure& m) { return std::string(m.fulfillable <= 0 ? OUT : LOW); }

std::string key_now(SQLite::Database& con) { return store::setting(con, EVAL_KEY, ""); }

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(); }
json opt_json(const std::optional<double>& v) { return v ? json(*v) : json(); }
json opt_json(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(); }

// The figures are those of the last evaluation; only the pace per day and the renotify mark are
// worked out here.
json panel_row(const Record& r, int window) {
  json j;
  j["sku"] = r.seller_sku;
  j["kind"] = r.kind;
  j["name"] = r.name.empty() ? r.seller_sku : r.name;
  j["pack_qty"] = r.pack_qty > 0 ? r.pack_qty : 1;
  j["level"] = r.level;
  j["days"] = opt_json(r.last_days);
  j["qty"] = opt_json(r.last_qty);
  j["fulfillable"] = opt_json(r.last_fulfillable);
  j["inbound"] = opt_json(r.last_inbound);
  // 45 units sold in a window of 30 days give 1.5. An unknown sale count or a window of 0 gives
  // null, which also avoids dividing by zero.
  j["per_day"] = r.last_sold && window > 0
                     ? json(core::round_half_even(static_cast<double>(*r.last_sold) / window, 1))
                     : json();
  j["notified_at"] = r.notified_at;
  j["seen"] = r.seen;
  j["ack_days"] = opt_json(r.ack_days);
  const auto renotify = renotify_days(r.ack_days);
  j["renotify_days"] = renotify ? json(static_cast<std::int64_t>(*renotify)) : json();
  j["acked_at"] = opt_json(r.acked_at);
  return j;
}

}  // namespace

// The days above which an open alert closes: the threshold plus a fifth of it, rounded up, but at
// least 3. A threshold of 30 gives 36 and one of 10 gives 13. The gap keeps a SKU hovering around
// the threshold from opening and closing again and again.
int recover_days(int threshold) { return threshold + std::max(3, (threshold + 4) / 5); }

// Half the days left at the acknowledgement, rounded down: 9 gives 4. next_state may announce an
// acknowledged alert again at or below this mark.
std::optional<double> renotify_days(std::optional<double> ack_days) {
  if (!ack_days) return std::nullopt;
  return std::floor(*ack_days / 2);
}

// Leaves the name and pack size to the caller, because they come from the SKU's group and not from
// the snapshot row.
Measure measure(const inventory::SnapRow& row, std::int64_t sold, std::string_view scope, int window) {
  Measure m;
  m.qty = inventory::scope_qty(row, scope);
  m.fulfillable = row.fulfillable;
  m.inbound = inventory::inbound_qty(row);
  m.sold = sold;
  m.window = window;
  m.days = inventory::days_left(static_cast<double>(m.qty), static_cast<double>(sold), window);
  return m;
}

Measure measure_own(const inventory::OwnRow& row, std::int64_t sold, int window) {
  Measure m;
  // A negative quantity counts as 0. The seller's own stock has no scopes, so the fulfillable
  // units are the same number.
  m.qty = std::max<std::int64_t>(0, row.quantity);
  m.fulfillable = m.qty;
  m.sold = sold;
  m.window = window;
  m.days = inventory::days_left(static_cast<double>(m.qty), static_cast<double>(sold), window);
  return m;
}

// Returns the record to store, or nothing when no alert should exist, which the caller turns into
// a deletion if there was one. The SKU and kind of a new record are left for the caller to fill
// in.
std::optional<Record> next_state(const std::optional<Record>& prev, const Measure& cur, int threshold,
                                 const std::string& now, bool* announced) {
  if (announced) *announced = false;
  const int recover = recover_days(threshold);
  // Days left at most `t`: in whole numbers when the pace is known, as the stock column judges.
  auto at_most = [&](int t) {
    if (cur.window > 0 && cur.sold > 0) return inventory::lasts_at_most(cur.qty, cur.sold, cur.window, t);
    return *cur.days <= t;
  };
  // This test of `days` has to come first, since the lambda dereferences it when nothing was sold.
  // Unknown days close an alert just as a full recovery does.
  if (!cur.days || !at_most(recover)) return std::nullopt;
  const double d = *cur.days;
  const bool low = at_most(threshold);
  // Between the threshold and the recovery mark an alert can stay but not begin: with 30 and 36, a
  // SKU at 33 days opens nothing.
  if (!prev && !low) return std::nullopt;

  Record r;
  // Starting from the old record carries over its opening time and acknowledgement; the branches
  // below change just what their case calls for.
  if (prev) r = *prev;
  auto announce = [&] {
    r.state = FIRING;
    r.notified_at = now;
    r.seen = false;
    if (announced) *announced = true;
  };
  if (!prev) {
    r.opened_at = now;
    announce();
    r.level = level_of(cur);
  } else if (!low) {
    // In the gap the alert goes quiet but keeps its state, level and acknowledgement. If stock
    // falls back to the threshold it resumes where it was, so an acknowledged alert does not ring
    // merely for returning.
    r.quiet = true;
  } else if (r.state == ACKED) {
    const auto renotify = renotify_days(r.ack_days);
    // Needs stock at the time of the acknowledgement: an alert acknowledged when already empty
    // cannot run out a second time.
    const bool ran_out = r.ack_fulfillable && *r.ack_fulfillable > 0 && cur.fulfillable <= 0;
    // The fall of at least 2 days silences tiny changes. Acknowledged at 10 days, the alert rings
    // again at 5; acknowledged at 2, the mark is 1 but the fall to 1 is too small, so it waits for
    // 0.
    const bool halved = renotify && d <= *renotify && *r.ack_days - d >= 2;
    if (ran_out || halved) {
      announce();
      // The old acknowledgement is dropped, so the next one sets a new base for both tests.
      r.ack_days.reset();
      r.ack_fulfillable.reset();
      r.acked_at.reset();
    }
    r.level = level_of(cur);
  } else {
    const std::string level = level_of(cur);
    // Compared before the level is overwritten. Going from LOW to OUT announces again; going from
    // OUT back to LOW changes the level silently.
    if (r.level == LOW && level == OUT) announce();
    r.level = level;
  }
  if (low) r.quiet = false;
  r.name = cur.name;
  r.pack_qty = cur.pack_qty > 0 ? cur.pack_qty : 1;
  // These figures are also what `ack` copies as its base, so they are refreshed even while the
  // alert is quiet or acknowledged.
  r.last_days = cur.days;
  r.last_qty = cur.qty;
  r.last_fulfillable = cur.fulfillable;
  r.last_inbound = cur.inbound;
  r.last_sold = cur.sold;
  r.eval_at = now;
  return r;
}

// Turning the hold off stores empty text for both kinds, and so does a kind never fetched. Both
// settings change in one transaction, so no reader sees half a hold.
void hold(SQLite::Database& con, bool on) {
  store::atomic(con, [&] {
    const std::string fba = on ? ingest::inventory::taken_at(con).value_or("") : "";
    const std::string own = on ? ingest::mfn_stock::taken_at(con).value_or("") : "";
    store::set_setting(con, HOLD_KEY, fba);
    store::set_setting(con, HOLD_OWN_KEY, own);
  }, "stock_hold");
}

RefreshResult refresh(SQLite::Database& con, std::optional<core::Instant> now,
                      std::optional<std::chrono::year_month_day> today, bool force,
                      const std::function<void()>& before_write) {
  const core::Instant at = now ? *now : core::now_utc();
  const std::chrono::year_month_day day = today ? *today : core::local_today();
  // One text for the whole run, so alerts announced together carry the same time.
  const std::string now_text = core::iso_utc(at);
  RefreshResult res;

  // Which kinds are shown, fetched and usable.
  const std::string_view show = inventory::read_show(con);
  const std::vector<KindInfo> infos = shown_infos(con, show, at);
  // Pointers into `infos`, which must therefore stay unchanged for as long as they are used.
  std::vector<const KindInfo*> live;
  bool all_stale = true;
  for (const KindInfo& k : infos) {
    if (!k.available()) continue;
    res.available = true;
    all_stale = all_stale && k.stale;
    if (k.live()) live.push_back(&k);
  }
  if (!res.available) return res;
  // With no usable kind the stored records stay as they are. The result is stale when all the
  // fetched kinds are stale; one fresh but held kind makes it held.
  if (live.empty()) {
    (all_stale ? res.stale : res.held) = true;
    return res;
  }

  // Settings, groups and the input key.
  const inventory::Settings st = inventory::read_settings(con);
  std::string sig;
  const std::map<std::string, SkuGroup> groups = read_groups(con, sig);
  // The key names the live kinds with their instants, so a kind that goes stale or is put on hold
  // changes it too. The day is part of it because the sales window moves with it. Sales rows are
  // not, so a change in them alone waits for `force` or for another input to change.
  std::string key(show);
  for (const KindInfo* k : live) key += fmt::format("|{}:{}", k->kind, *k->taken);
  key += fmt::format("|{}|{}|{}|{}|{}", core::format_date(day), st.scope, st.window, st.threshold, sig);
  if (!force && key_now(con) == key) {
    res.skipped = true;
    return res;
  }

  // Measure every SKU of each live snapshot that is not retired.
  auto group_of = [&](const std::string& sku) -> const SkuGroup* {
    auto it = groups.find(sku);
    return it == groups.end() ? nullptr : &it->second;
  };
  // A SKU without a group is not retired and is measured like the others.
  auto retired = [&](const std::string& sku) {
    const SkuGroup* g = group_of(sku);
    return g && g->status == DISCONTINUED;
  };
  const auto [dfrom, dto] = inventory::sales_window(st.window, day);
  std::map<std::string, inventory::SnapRow> fba_rows;
  std::map<std::string, inventory::OwnRow> own_rows;
  inventory::Sold fba_sold, own_sold;
  // A kind that is not live leaves its maps empty, so the loops below produce no measure for it.
  for (const KindInfo* k : live) {
    if (k->kind == KIND_FBA) {
      fba_rows = inventory::latest(con).second;
      fba_sold = inventory::sold_all(con, dfrom, dto);
    } else {
      own_rows = inventory::own_latest(con).second;
      own_sold = inventory::sold_self_all(con, dfrom, dto);
    }
  }
  Names names(con);
  std::unordered_map<std::string, std::string> name_cache;
  // An active group's name wins. Otherwise the name is looked up once per SKU and cached for both
  // loops, with the ASIN of the FBA row preferred over the one passed in.
  auto name_of = [&](const std::string& sku, const std::string& own_asin) -> std::string {
    const SkuGroup* g = group_of(sku);
    if (g && g->status == ACTIVE) return g->name;
    if (auto it = name_cache.find(sku); it != name_cache.end()) return it->second;
    std::string asin = own_asin;
    if (auto it = fba_rows.find(sku); it != fba_rows.end() && !it->second.asin.empty()) asin = it->second.asin;
    return name_cache.emplace(sku, names.of(sku, asin)).first->second;
  };
  std::vector<std::pair<RecordKey, Measure>> measured;
  for (const auto& [sku, row] : fba_rows) {
    if (retired(sku)) continue;
    Measure m = measure(row, inventory::units(fba_sold, sku), st.scope, st.window);
    m.name = name_of(sku, "");
    if (const SkuGroup* g = group_of(sku)) m.pack_qty = g->pack_qty;
    measured.emplace_back(RecordKey{sku, std::string(KIND_FBA)}, std::move(m));
  }
  for (const auto& [sku, row] : own_rows) {
    if (retired(sku)) continue;
    Measure m = measure_own(row, inventory::units(own_sold, sku), st.window);
    m.name = name_of(sku, row.asin);
    if (const SkuGroup* g = group_of(sku)) m.pack_qty = g->pack_qty;
    measured.emplace_back(RecordKey{sku, std::string(KIND_OWN)}, std::move(m));
  }
  // Called after all measuring and before the write transaction opens, so whatever it changes in
  // the database is seen by the second key check and the reading of the records.
  if (before_write) before_write();

  // One immediate write transaction: the key again, the current records, deletions, upserts, key.
  store::AtomicBlock block(con, "stock_alert");
  // Another run may have stored the same key while this one was measuring. Nothing has been
  // written yet, so leaving here changes no record.
  if (!force && key_now(con) == key) {
    res.skipped = true;
    return res;
  }
  // Read inside the transaction, so an acknowledgement made during the measuring is part of the
  // previous state and is not overwritten with older data.
  std::map<RecordKey, Record> current;
  {
    SQLite::Statement q(con, fmt::format("SELECT {} FROM stock_alert_state", RECORD_COLUMNS));
    while (q.executeStep()) {
      Record r = read_record(q);
      RecordKey k{r.seller_sku, r.kind};
      current.emplace(std::move(k), std::move(r));
    }
  }
  std::vector<RecordKey> deletions;
  std::vector<Record> upserts;
  std::set<RecordKey> seen_keys;
  for (const auto& [k, m] : measured) {
    seen_keys.insert(k);
    auto it = current.find(k);
    std::optional<Record> prev;
    if (it != current.end()) prev = it->second;
    bool announced = false;
    std::optional<Record> next = next_state(prev, m, st.threshold, now_text, &announced);
    if (!next) {
      if (prev) deletions.push_back(k);
      continue;
    }
    next->seller_sku = k.first;
    next->kind = k.second;
    // Acknowledged and quiet alerts are stored but not counted. `new_n` is the part of `firing`
    // announced in this run.
    if (next->state == FIRING && !next->quiet) {
      ++res.firing;
      if (announced) ++res.new_n;
    }
    upserts.push_back(std::move(*next));
  }
  const bool truncated = store::setting(con, TRUNCATED_KEY, "") == "1";
  // What remains are records whose SKU was not measured: it is gone from the snapshot, its group
  // is retired, or its kind was not judged.
  for (const auto& [k, r] : current) {
    if (seen_keys.count(k)) continue;
    const bool judged = std::any_of(live.begin(), live.end(), [&](const KindInfo* i) { return i->kind == k.second; });
    if (!judged) continue;  // not shown, stale or held: untouched
    // A truncated FBA snapshot may lack SKUs that still have stock, so absence from it does not
    // close an alert; a retired group still does.
    if (k.second == KIND_FBA && !retired(k.first) && truncated) continue;
    deletions.push_back(k);
  }
  {
    SQLite::Statement del(con, "DELETE FROM stock_alert_state WHERE seller_sku = ? AND kind = ?");
    for (const RecordKey& k : deletions) {
      del.bind(1, k.first);
      del.bind(2, k.second);
      del.exec();
      // SQLite refuses new bindings on a statement that was stepped and not reset.
      del.reset();
    }
    SQLite::Statement up(con, fmt::format("INSERT OR REPLACE INTO stock_alert_state ({}) VALUES "
                                          "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                          RECORD_COLUMNS));
    for (const Record& r : upserts) {
      bind_record(up, r);
      up.exec();
      up.reset();
    }
  }
  // Stored in the same transaction as the records: if a write fails, the old key stays too and the
  // next refresh evaluates again.
  store::set_setting(con, EVAL_KEY, key);
  block.commit();
  res.deleted = static_cast<int>(deletions.size());
  return res;
}

int ack(SQLite::Database& con, const std::vector<std::string>& skus, bool on, std::optional<core::Instant> now,
        std::string_view kind) {
  const std::string at = core::iso_utc(now ? *now : core::now_utc());
  return store::atomic(con, [&] {
    // The state in the WHERE clause makes a repeated call harmless: a second acknowledgement
    // changes nothing and keeps the first base and time. Undoing one leaves `seen` as it was, so
    // the alert does not count as new.
    SQLite::Statement q(con, on ? "UPDATE stock_alert_state SET state = 'acked', ack_days = last_days, "
                                  "ack_fulfillable = last_fulfillable, acked_at = ?, seen = 1 "
                                  "WHERE seller_sku = ? AND kind = ? AND state = 'firing'"
                                : "UPDATE stock_alert_state SET state = 'firing', ack_days = NULL, "
                                  "ack_fulfillable = NULL, acked_at = NULL "
                                  "WHERE seller_sku = ? AND kind = ? AND state = 'acked'");
    int changed = 0;
    for (const std::string& sku : skus) {
      // Only the acknowledging statement starts with a time, so the places of the SKU and kind
      // shift by one between the two.
      int b = 1;
      if (on) q.bind(b++, at);
      q.bind(b++, sku);
      q.bind(b++, std::string(kind));
      changed += q.exec();
      q.reset();
    }
    return changed;
  }, "stock_ack");
}

int mark_seen(SQLite::Database& con, const std::vector<std::string>& skus, std::string_view kind) {
  return store::atomic(con, [&] {
    // Rows already seen are left out, so the returned count is of those that changed. An alert
    // announced again becomes unseen once more.
    SQLite::Statement q(con, "UPDATE stock_alert_state SET seen = 1 WHERE seller_sku = ? AND kind = ? AND seen = 0");
    int changed = 0;
    for (const std::string& sku : skus) {
      q.bind(1, sku);
      q.bind(2, std::string(kind));
      changed += q.exec();
      q.reset();
    }
    return changed;
  }, "stock_seen");
}

json panel(SQLite::Database& con, std::optional<core::Instant> now) {
  const core::Instant at = now ? *now : core::now_utc();
  const std::string_view show = inventory::read_show(con);
  const std::vector<KindInfo> infos = shown_infos(con, show, at);
  json out;
  const KindInfo* first = nullptr;
  const KindInfo* own = nullptr;
  bool stale = false, held = false;
  for (const KindInfo& k : infos) {
    if (!k.available()) continue;
    if (!first) first = &k;
    if (k.kind == KIND_OWN) own = &k;
    // One stale or held kind is enough to flag the panel, whereas a refresh gives up only when no
    // kind is live.
    stale = stale || k.stale;
    held = held || k.held;
  }
  if (!first) {
    out["available"] = false;
    return out;
  }
  const inventory::Settings st = inventory::read_settings(con);
  out["available"] = true;
  out["stale"] = stale;
  out["held"] = held;
  out["taken_at"] = *first->taken;
  out["taken_kind"] = first->kind;
  out["show"] = show;
  // Given only when another kind supplies the main instant; otherwise it would repeat "taken_at".
  out["own_taken_at"] = own && own != first ? json(*own->taken) : json();
  out["scope"] = st.scope;
  out["window"] = st.window;
  out["threshold"] = st.threshold;
  out["recover"] = recover_days(st.threshold);

  const auto kinds = inventory::show_kinds(show);
  std::string marks;
  // Two kinds give "?,?". The list is not empty here, since a fetched kind was found among the
  // same kinds above.
  for (std::size_t i = 0; i < kinds.size(); ++i) marks += i ? ",?" : "?";
  // Retired groups are filtered here as well, because a group may have been discontinued since the
  // last refresh. Unseen alerts come first, then the best sellers, then the fewest days; SKU and
  // kind settle ties so that the order is stable.
  SQLite::Statement q(con, fmt::format(
      "SELECT {} FROM stock_alert_state WHERE quiet = 0 AND kind IN ({}) AND seller_sku NOT IN "
      "(SELECT s.seller_sku FROM sku s JOIN product p ON p.product_id = s.product_id "
      "WHERE p.status = 'discontinued') "
      "ORDER BY seen ASC, last_sold DESC, last_days ASC, seller_sku, kind",
      RECORD_COLUMNS, marks));
  for (std::size_t i = 0; i < kinds.size(); ++i) q.bind(static_cast<int>(i) + 1, std::string(kinds[i]));
  json rows = json::array(), acked = json::array();
  std::int64_t firing_n = 0, acked_n = 0, new_n = 0;
  while (q.executeStep()) {
    const Record r = read_record(q);
    if (r.state == FIRING) {
      // Counting goes on past the row limit, so the totals cover all alerts: two more than
      // MAX_ROWS firing give a "more_n" of 2. With unseen rows sorted first, the limit cuts off
      // seen ones before them.
      ++firing_n;
      if (!r.seen) ++new_n;
      if (rows.size() < MAX_ROWS) rows.push_back(panel_row(r, st.window));
    } else if (r.state == ACKED) {
      ++acked_n;
      if (acked.size() < MAX_ROWS) acked.push_back(panel_row(r, st.window));
    }
  }
  out["rows"] = std::move(rows);
  out["firing_n"] = firing_n;
  out["more_n"] = std::max<std::int64_t>(0, firing_n - MAX_ROWS);
  out["acked"] = std::move(acked);
  out["acked_n"] = acked_n;
  out["new_n"] = new_n;
  return out;
}

// Stops at the first reason that nothing was evaluated, so the counts appear only after a full
// evaluation and their absence does not mean 0.
json RefreshResult::to_json() const {
  json j;
  j["available"] = available;
  if (!available) return j;
  j["stale"] = stale;
  if (stale) return j;
  if (held) {
    j["held"] = true;
  } else if (skipped) {
    j["skipped"] = true;
  } else {
    j["firing"] = firing;
    j["new"] = new_n;
    j["deleted"] = deleted;
  }
  return j;
}

}  // namespace profit::stock_alert
