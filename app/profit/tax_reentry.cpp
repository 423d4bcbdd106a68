/*
 * Reads the tax_change, cost_profile and cost_switch tables to tell which tax rate a stored cost
 * includes, and builds the JSON from which costs are re-entered at a new rate. entries condenses a
 * SKU's history into its latest cost entering and latest done mark, and cost_basis turns those
 * into a rate by following the SKU's and the shop's rate steps, answering nothing when they
 * disagree. preview picks a pair of rates from open_pairs and lets pair_rows check each SKU
 * against the current plan before converting its cost. The status column of tax_change carries the
 * decisions: mark_done and skip set it, and later calls of entries, open_pairs and preview read it
 * back.
 */
#include "app/profit/tax_reentry.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/core/money.hpp"
#include "app/core/timez.hpp"
#include "app/profit/costs.hpp"
#include "app/profit/sales_tax.hpp"
#include "app/profit/taxrate.hpp"
#include "app/store/db.hpp"

namespace profit::tax_reentry {

namespace {

using ojson = nlohmann::ordered_json;
using sales_tax::Shop;
using sales_tax::Step;

using sales_tax::today_jp;

// Three ids give "?,?,?"; zero gives an empty string.
std::string marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Runs `each(statement)` over one query per batch of CHUNK ids; `sql` holds one "{}" for the
// placeholders, which are bound first.
template <class F>
void per_chunk(SQLite::Database& con, const std::vector<std::int64_t>& ids, std::string_view sql, F&& each) {
  // With no ids the loop never runs, so no query with an empty IN list is sent. An ORDER BY in
  // `sql` holds only within a batch, so callers that need a global order sort afterwards.
  for (size_t at = 0; at < ids.size(); at += CHUNK) {
    const size_t n = std::min<size_t>(CHUNK, ids.size() - at);
    SQLite::Statement q(con, fmt::format(fmt::runtime(sql), marks(n)));
    for (size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i + 1), ids[at + i]);
    while (q.executeStep()) each(q);
  }
}

// a is later than b, as instants when both read as one, else as texts.
bool later(const std::string& a, const std::string& b) {
  // Parsing first lets texts with different offsets or precision compare by the moment they mean.
  // Equal instants are not later, and the callers use that to settle ties.
  const auto x = core::parse_iso(a), y = core::parse_iso(b);
  if (x && y) return x->utc > y->utc;
  return a > b;
}

// A text that yields no business date falls back to its first ten characters, the date part of an
// ISO text.
std::string jp_day(const std::string& instant) { return core::to_biz_date(instant).value_or(instant.substr(0, 10)); }

// Rates that are not a recognised whole percentage are treated as unknown by cost_basis.
bool recognised(double r) { return taxrate::whole_pct(r).has_value(); }

}  // namespace

// A SKU without a qualifying row in any of the three queries has no key in the result, so callers
// must handle a missing id.
std::map<std::int64_t, CostEntry> entries(SQLite::Database& con, const std::vector<std::int64_t>& sku_ids) {
  std::map<std::int64_t, CostEntry> out;
  // Cost rows in the order they apply: a row enters a cost when its unit cost differs from the
  // row before (or it is the first), unless a switch-over wrote it.
  std::int64_t prev_sku = -1;
  std::optional<double> prev_cogs;
  per_chunk(con, sku_ids,
            "SELECT sku_id, COALESCE(cogs_incl_tax, 0), source, created_at, valid_from FROM cost_profile "
            "WHERE sku_id IN ({}) ORDER BY sku_id, valid_from, id",
            [&](SQLite::Statement& q) {
              const std::int64_t sku = q.getColumn(0).getInt64();
              const double cogs = q.getColumn(1).getDouble();
              // Without this reset the first row of a SKU would be compared with the last cost of
              // the SKU before it, and an equal cost would hide its entering.
              if (sku != prev_sku) prev_cogs.reset();
              const bool changed = !prev_cogs || std::fabs(cogs - *prev_cogs) >= 1e-9;
              prev_sku = sku;
              // Updated before the return below, so even a switch-over row becomes the reference:
              // costs 500, 600 (fifo_switch), 600 count only the first row as an entering.
              prev_cogs = cogs;
              if (!changed || q.getColumn(2).getString() == "fifo_switch") return;
              const std::string at = q.getColumn(3).getString();
              auto& e = out[sku].entry;
              // Rows come in valid_from order, not in order of creation, so the latest created_at
              // has to be searched for. On a tie the row read last wins.
              if (e && later(e->first, at)) return;
              // The date is the later of the start of validity and the day of entering: entered on
              // 2026-09-05 and valid from 2026-10-01 gives 2026-10-01, while a backdated row keeps
              // the day it was entered.
              e.emplace(at, std::max(q.getColumn(4).getString(), jp_day(at)));
            });
  // A switch stands for the moment its cost was typed in, not the day it took effect, which is why
  // its fifo_switch cost row was passed over above. It competes with the cost rows for the same
  // latest entry and wins a tie.
  per_chunk(con, sku_ids,
            "SELECT sku_id, COALESCE(entered_at, created_at) FROM cost_switch "
            "WHERE status <> 'cancelled' AND sku_id IN ({})",
            [&](SQLite::Statement& q) {
              const std::string at = q.getColumn(1).getString();
              auto& e = out[q.getColumn(0).getInt64()].entry;
              if (e && later(e->first, at)) return;
              e.emplace(at, jp_day(at));
            });
  per_chunk(con, sku_ids,
            "SELECT sku_id, new_rate, decided_at FROM tax_change "
            "WHERE status = 'done' AND decided_at IS NOT NULL AND sku_id IN ({})",
            [&](SQLite::Statement& q) {
              const std::string at = q.getColumn(2).getString();
              auto& d = out[q.getColumn(0).getInt64()].done;
              // Only a strictly later decision replaces the one held.
              if (d && !later(at, d->second)) return;
              d.emplace(q.getColumn(1).getDouble(), at);
            });
  return out;
}

std::optional<double> cost_basis(const sales_tax::TaxRates& rates, const std::string& seller_sku,
                                 const CostEntry& entry, const sales_tax::Shop* shop) {
  // Holds the fallback Shop for the whole call, because `shop` and the references taken from it
  // below point into it.
  std::optional<Shop> own;
  if (!shop) shop = &own.emplace(rates, today_jp());
  auto known = [](std::optional<double> r) { return r && recognised(*r) ? r : std::nullopt; };
  // A done mark states the rate outright, so it wins unless the cost was entered after it. At
  // equal instants the mark wins too.
  if (entry.done && (!entry.entry || !later(entry.entry->first, entry.done->second))) return known(entry.done->first);
  if (!entry.entry) return std::nullopt;
  const std::vector<Step>& steps = shop->steps_of(seller_sku);
  auto info = shop->info.find(seller_sku);
  if (steps.empty() || info == shop->info.end() || info->second.conf.empty()) return std::nullopt;
  // These are indexes into `steps`; the code below relies on them being in order of start day.
  const std::vector<int>& conf = info->second.conf;
  const std::string& d = entry.entry->second;
  // For a change on 2026-10-01, days from 2026-09-24 on are near: the cost may already have been
  // typed in at the coming rate.
  auto near = [&](const std::string& c) { return d >= sales_tax::add_days(c, -LEAD_DAYS); };

  const Step& first = steps[conf.front()];
  // The cost predates the SKU's first step in conf, so the shop's own changes must tell whether
  // that step's rate already applied on day d.
  if (d < first.start) {
    const double r = first.rate;
    const auto into = shop->last_into(r, first.start);
    if (into && into->day > d) {
      // If the shop moved from 8% to 10% on 2026-10-01 and the SKU starts at 10% on 2026-10-05, a
      // cost of 2026-09-10 includes 8%, provided the shop sold at 8% in between. One of 2026-09-26
      // is too close to tell.
      if (near(into->day) || !shop->sold_between(into->rate, d, into->day)) return std::nullopt;
      return known(into->rate);
    }
    return known(r);
  }
  // Ends at the last step begun on or before d. Index 0 is a valid start because d is not before
  // the first step here.
  size_t k = 0;
  for (size_t i = 0; i < conf.size(); ++i)
    if (steps[conf[i]].start <= d) k = i;
  const Step& s = steps[conf[k]];
  const double r = s.rate;
  if (d <= s.last) return known(r);

  // Entered while the SKU was not selling: follow the shop's changes away from r to the day.
  double rate_on = r;
  std::string pos = s.start;
  std::optional<std::string> next;
  // Changes up to and including day d move rate_on; the first one after d is only remembered in
  // `next`. The hop limit ends the walk whatever first_away answers.
  for (int hop = 0; hop < MAX_HOPS; ++hop) {
    const auto away = shop->first_away(rate_on, pos);
    if (!away) break;
    if (away->day > d) {
      next = away->day;
      break;
    }
    rate_on = away->rate;
    pos = away->day;
  }
  if (next && near(*next)) return std::nullopt;
  const Step* later_step = k + 1 < conf.size() ? &steps[conf[k + 1]] : nullptr;
  // No net change by day d, so r stands unless something contradicts it: a coming change with no
  // sales at r before it, or a following step at another rate that no shop change explains.
  if (rate_on == r) {
    if (next && !shop->sold_between(r, d, *next)) return std::nullopt;
    if (!next && later_step && later_step->rate != r) return std::nullopt;
    return known(r);
  }
  // The shop has moved but the SKU has not sold since, so without a following step nothing shows
  // that this SKU moved along.
  if (!later_step) return std::nullopt;
  // Continues the walk up to the start of the following step to test whether the SKU kept up with
  // the shop. With r at 8%, the shop at 10% from 2026-10-01 and d on 2026-10-20, a following step
  // at 10% confirms 10%; one at 8% leaves the answer absent.
  double rate_then = rate_on;
  for (int hop = 0; hop < MAX_HOPS; ++hop) {
    const auto away = shop->first_away(rate_then, pos);
    if (!away || away->day > later_step->start) break;
    rate_then = away->rate;
    pos = away->day;
  }
  if (rate_then == later_step->rate) return known(rate_on);
  return std::nullopt;
}

double convert(double cost, double old_rate, double new_rate) {
  return core::round_half_up(cost / (1 + old_rate) * (1 + new_rate), 0);
}

// `since` is the earliest of the pair's rows. A pair with only skipped or done rows does not
// appear.
std::vector<Pair> open_pairs(SQLite::Database& con) {
  SQLite::Statement q(con, fmt::format("SELECT t.old_rate, t.new_rate, COUNT(*), MIN(t.since) FROM tax_change t "
                                       "JOIN sku s ON s.sku_id = t.sku_id WHERE t.status = 'open' AND {} "
                                       "GROUP BY t.old_rate, t.new_rate "
                                       "ORDER BY COUNT(*) DESC, t.old_rate, t.new_rate",
                                       costs::SKU_IN_GROUPS));
  std::vector<Pair> out;
  while (q.executeStep())
    out.push_back({q.getColumn(0).getDouble(), q.getColumn(1).getDouble(), q.getColumn(2).getInt64(),
                   q.getColumn(3).getString()});
  return out;
}

namespace {

ojson pair_json(const Pair& p) { return ojson{{"old", p.old}, {"new", p.new_rate}, {"n", p.n}, {"since", p.since}}; }

// Absent rates become JSON null, while the lists are created as arrays first so that they come out
// as [] when empty.
ojson answer(std::optional<double> old_rate, std::optional<double> new_rate, const std::vector<Pair>& pairs,
             const std::string& from, ojson rows) {
  ojson out;
  out["old"] = old_rate ? ojson(*old_rate) : ojson();
  out["new"] = new_rate ? ojson(*new_rate) : ojson();
  out["pairs"] = ojson::array();
  for (const Pair& p : pairs) out["pairs"].push_back(pair_json(p));
  out["rates"] = ojson::array();
  for (double r : taxrate::RATES) out["rates"].push_back(r);
  out["from"] = from;
  out["rows"] = std::move(rows);
  return out;
}

constexpr std::string_view REASON_SKIP = "入れ直さないと決めた SKU です";
constexpr std::string_view REASON_MOVED =
    "原価か注文の率が変わったので、入れ直しが要らないかもしれません（次の取り込みで見直します）";

// The rows of one pair, in order of seller SKU.
ojson pair_rows(SQLite::Database& con, const Shop& shop, double o, double n, const std::string& from) {
  struct Row {
    std::int64_t sku_id = 0;
    std::string status, since, seller_sku, name, valid_from;
    std::int64_t lines = 0;
    double cogs = 0;
    std::array<std::optional<double>, 5> cols;
  };
  std::map<std::int64_t, Row> by_id;
  {
    // The rates are matched by exact equality, so callers should pass the values as stored, such
    // as those from open_pairs.
    SQLite::Statement q(con, "SELECT sku_id, status, since, lines FROM tax_change "
                             "WHERE old_rate = ? AND new_rate = ? AND status IN ('open', 'skip')");
    q.bind(1, o);
    q.bind(2, n);
    while (q.executeStep()) {
      Row r;
      r.sku_id = q.getColumn(0).getInt64();
      r.status = q.getColumn(1).getString();
      r.since = q.getColumn(2).getString();
      r.lines = q.getColumn(3).getInt64();
      by_id.emplace(r.sku_id, std::move(r));
    }
  }
  std::vector<std::int64_t> ids;
  for (const auto& kv : by_id) ids.push_back(kv.first);
  std::vector<Row> rows;
  // The doubled braces leave one "{}" for per_chunk to fill, so this text is formatted twice and
  // the spliced condition must hold no braces itself. The inner join drops a SKU that has no cost
  // row with an open end; among several, the latest valid_from and then the highest id is used.
  per_chunk(con, ids,
            fmt::format("SELECT s.sku_id, s.seller_sku, COALESCE(p.display_name, ''), c.valid_from, "
                        "COALESCE(c.cogs_incl_tax, 0), c.shipping, c.inbound_shipping, c.storage, c.outsourcing, "
                        "c.shipping_mfn FROM sku s JOIN product p ON p.product_id = s.product_id "
                        "JOIN cost_profile c ON c.id = (SELECT c2.id FROM cost_profile c2 WHERE c2.sku_id = s.sku_id "
                        "AND COALESCE(c2.valid_to, '') = '' ORDER BY c2.valid_from DESC, c2.id DESC LIMIT 1) "
                        "WHERE s.sku_id IN ({{}}) AND {}",
                        costs::SKU_IN_GROUPS),
            [&](SQLite::Statement& q) {
              Row r = by_id.at(q.getColumn(0).getInt64());
              r.seller_sku = q.getColumn(1).getString();
              r.name = q.getColumn(2).getString();
              r.valid_from = q.getColumn(3).getString();
              r.cogs = q.getColumn(4).getDouble();
              // Columns 5 to 9 must stay in the order of OTHER_COLS, which names them by index
              // further down. NULL stays absent instead of turning into 0.
              for (int i = 0; i < 5; ++i)
                if (!q.getColumn(5 + i).isNull()) r.cols[i] = q.getColumn(5 + i).getDouble();
              rows.push_back(std::move(r));
            });
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.seller_sku < b.seller_sku; });
  std::map<std::string, std::int64_t> plan_ids;
  for (const Row& r : rows) plan_ids.emplace(r.seller_sku, r.sku_id);
  const auto planned = sales_tax::plan(con, shop, plan_ids);
  std::map<std::int64_t, std::pair<std::int64_t, double>> waits;  // sku id -> (wait id, cost)
  {
    SQLite::Statement q(con, "SELECT sku_id, id, cogs_incl_tax FROM cost_switch WHERE status = 'waiting'");
    while (q.executeStep())
      waits[q.getColumn(0).getInt64()] = {q.getColumn(1).getInt64(), q.getColumn(2).getDouble()};
  }

  ojson out = ojson::array();
  for (const Row& r : rows) {
    // Only open rows start ticked. The branches below can only take the tick away, each with its
    // reason.
    bool checked = r.status == "open", disabled = false;
    std::string reason;
    const auto p = planned.find(r.sku_id);
    if (r.status == "skip") {
      reason = REASON_SKIP;
    } else if (p == planned.end() || p->second.old != o || p->second.new_rate != n) {
      checked = false;
      reason = REASON_MOVED;
    } else if (!p->second.check) {
      checked = false;
      reason = p->second.reason;
    }
    // Comes last because it overrides the reasons above: with a current cost valid from
    // 2026-10-15, re-entry from 2026-10-01 is barred, whereas an equal day is allowed.
    if (r.valid_from > from) {
      disabled = true;
      checked = false;
      reason = fmt::format("{} からの原価が入っているので、{} からは入れ直せません", r.valid_from, from);
    }
    ojson cols;
    for (size_t i = 0; i < OTHER_COLS.size(); ++i)
      cols[std::string(OTHER_COLS[i])] = r.cols[i] ? ojson(*r.cols[i]) : ojson();
    const auto w = waits.find(r.sku_id);
    // A waiting switch's cost is the one to convert: with a cost of 1080, a waiting cost of 540
    // and a move from 8% to 10%, new_cogs is 550 while cogs still shows 1080.
    const double base = w != waits.end() ? w->second.second : r.cogs;
    ojson row;
    row["sku_id"] = r.sku_id;
    row["seller_sku"] = r.seller_sku;
    row["name"] = r.name;
    row["cogs"] = r.cogs;
    row["cols"] = std::move(cols);
    row["wait"] = w != waits.end() ? ojson{{"id", w->second.first}, {"cogs", w->second.second}} : ojson();
    row["base"] = base;
    row["new_cogs"] = convert(base, o, n);
    row["since"] = r.since;
    row["kind"] = r.lines > 0 ? "changed" : "same";
    row["status"] = r.status;
    row["checked"] = checked;
    row["disabled"] = disabled;
    row["reason"] = reason;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

nlohmann::ordered_json preview(SQLite::Database& con, std::optional<double> old_rate, std::optional<double> new_rate,
                               std::optional<std::string> from) {
  const std::string day = from.value_or(today_jp());
  std::vector<Pair> pairs = open_pairs(con);
  // These two early answers need no rows, so they return before the tax rates are loaded. A new
  // rate given without an old one is ignored.
  if (!old_rate && pairs.empty()) return answer(std::nullopt, std::nullopt, pairs, day, ojson::array());
  if (old_rate && (!new_rate || *new_rate == *old_rate)) return answer(old_rate, new_rate, pairs, day, ojson::array());
  const sales_tax::TaxRates rates = sales_tax::load(con);
  const Shop shop(rates, day);
  if (old_rate) return answer(old_rate, new_rate, pairs, day, pair_rows(con, shop, *old_rate, *new_rate, day));

  // The oldest change comes first, then the one with more rows; full ties keep the order of
  // open_pairs. The answer lists the pairs in this order too, unlike when a pair was requested.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return a.since != b.since ? a.since < b.since : a.n > b.n;
  });
  // Points into `pairs`, which must not be reordered or grown from here on. It keeps the first
  // pair's rows so that the fallback need not build them again.
  std::optional<std::pair<const Pair*, ojson>> first;
  for (const Pair& p : pairs) {
    ojson rows = pair_rows(con, shop, p.old, p.new_rate, day);
    // A pair is worth showing once one open row can still be re-entered, even if that row is not
    // ticked.
    const bool offered = std::any_of(rows.begin(), rows.end(), [](const ojson& r) {
      return r["status"] == "open" && !r["disabled"].get<bool>();
    });
    if (offered) return answer(p.old, p.new_rate, pairs, day, std::move(rows));
    if (!first) first.emplace(&p, std::move(rows));
  }
  // `first` is set by now, since `pairs` is not empty and its first pair either returned or was
  // stored.
  return answer(first->first->old, first->first->new_rate, pairs, day, std::move(first->second));
}

// The conflict clause needs a unique key over the SKU and both rates. An existing row, open or
// skipped, keeps its since and detected_at. cost_basis prefers this mark only while no cost was
// entered after decided_at, so the cost it belongs to should be written first.
void mark_done(SQLite::Database& con, std::int64_t sku_id, double old_rate, double new_rate, const std::string& how) {
  const std::string now = core::iso_utc();
  SQLite::Statement st(con,
                       "INSERT INTO tax_change (sku_id, old_rate, new_rate, since, status, how, detected_at, "
                       "decided_at) VALUES (?, ?, ?, ?, 'done', ?, ?, ?) "
                       "ON CONFLICT (sku_id, old_rate, new_rate) DO UPDATE SET status = 'done', how = excluded.how, "
                       "decided_at = excluded.decided_at");
  st.bind(1, sku_id);
  st.bind(2, old_rate);
  st.bind(3, new_rate);
  st.bind(4, today_jp());
  st.bind(5, how);
  st.bind(6, now);
  st.bind(7, now);
  st.exec();
}

// The text must match the `how` given to mark_done exactly, for example "fifo:12" for wait 12.
// Marks made as "date" or "same" stay.
int forget_for_wait(SQLite::Database& con, std::int64_t sku_id, std::int64_t wait_id) {
  SQLite::Statement st(con, "DELETE FROM tax_change WHERE sku_id = ? AND status = 'done' AND how = ?");
  st.bind(1, sku_id);
  st.bind(2, "fifo:" + std::to_string(wait_id));
  return st.exec();
}

int skip(SQLite::Database& con, const std::vector<std::int64_t>& sku_ids, double old_rate, double new_rate) {
  if (sku_ids.empty()) return 0;
  // All batches share one atomic step and one decision time, so a failure in a later batch does
  // not leave half the SKUs skipped.
  return store::atomic(con, [&] {
    const std::string now = core::iso_utc();
    int changed = 0;
    for (size_t at = 0; at < sku_ids.size(); at += CHUNK) {
      const size_t n = std::min<size_t>(CHUNK, sku_ids.size() - at);
      SQLite::Statement st(con, fmt::format("UPDATE tax_change SET status = 'skip', decided_at = ? WHERE status = "
                                            "'open' AND old_rate = ? AND new_rate = ? AND sku_id IN ({})",
                                            marks(n)));
      st.bind(1, now);
      st.bind(2, old_rate);
      st.bind(3, new_rate);
      // The ids follow three fixed parameters, so a full batch binds 903. An id repeated in a
      // later batch is not counted twice, because its row is no longer open.
      for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 4), sku_ids[at + i]);
      changed += st.exec();
    }
    return changed;
  }, "tax_skip");
}

}  // namespace profit::tax_reentry
