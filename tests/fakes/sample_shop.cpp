/*
 * Fills an empty profile database with an invented seller's history that hangs together across
 * tables. The SKUs are first drawn into a list in memory, and each later step reads that list
 * rather than the database: catalog, groups, prices and costs, then the days in order, then fee
 * estimates, stock and sale periods. All chance comes from one generator seeded by the spec, so
 * the order of the draws is part of the result: a draw added, dropped or moved changes what is
 * generated after it. Fetch and snapshot times come from the clock and differ between runs.
 */
#include "tests/fakes/sample_shop.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/ads_brand.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/shell/startup.hpp"
#include "app/store/db.hpp"
#include "app/store/row_count.hpp"
#include "app/store/settings.hpp"

namespace fakes {

namespace chr = std::chrono;

namespace {

constexpr std::string_view MARKETPLACE = "A1VC38T7YXB528";
// Days written per transaction: a 90-day history is committed as 31, 31 and 28 days.
constexpr int DAYS_PER_CHUNK = 31;

// Words the product names are made of: a seller of household goods, food and small gadgets.
constexpr std::array<std::string_view, 16> KINDS{
    "ステンレスボトル", "保冷バッグ", "珪藻土バスマット", "シリコン保存容器", "携帯扇風機", "モバイルバッテリー",
    "ドリップコーヒー", "国産はちみつ", "緑茶ティーバッグ", "ミックスナッツ", "入浴剤セット", "ヨガマット",
    "LEDデスクライト", "ワイヤレスイヤホン", "折りたたみ傘", "アロマディフューザー"};
// Taken in turn by list position, not drawn. With six words and at most four SKUs in a family, no
// two members of a family get the same one.
constexpr std::array<std::string_view, 6> VARIANTS{"ホワイト", "ブラック", "ネイビー", "S", "M", "L"};
// Chosen by `kind % 4`, so a kind keeps one brand throughout. The name and the catalog's brand
// column each work it out by that rule and must go on agreeing.
constexpr std::array<std::string_view, 4> BRANDS{"ぺるかろ工房", "HINATA", "森のめぐみ", "Lumio"};

// Food kinds (indexes into KINDS) are sold at the reduced rate.
bool is_food(int kind) { return kind >= 6 && kind <= 9; }

// The plan of one SKU, filled by make_skus. A SKU that gets no sku row still stands in the list,
// and so still sells, is advertised and has stock.
struct Sku {
  std::string seller_sku, asin, parent, name;
  int group = 0;            // 0: no sku row (counted under 9997); 9998: taken out of its group
  int kind = 0;
  int pack_qty = 1;
  double price = 0;         // tax-inclusive list price
  double cost = 0;          // 0: no cost row
  bool self_shipped = false;
  // Freight of a self-shipped SKU, stored in its cost rows; empty is written there as NULL.
  std::optional<double> shipping_mfn;
  // Relative, not a fraction: make_shop divides by the sum of all weights.
  double weight = 1;        // share of the day's orders
  double rate = 0.10;       // tax rate of the first part of the history
  std::optional<std::string> rate_move_day;  // from this day the SKU is sold at 1 %
  bool advertised = false;
};

// Counts on the calendar, so month and year ends come out right, and `n` may be negative. `day`
// must be a valid date, because the parse result is used without a test.
std::string day_plus(const std::string& day, int n) {
  auto d = core::parse_date(day);
  return core::format_date(chr::year_month_day(chr::sys_days(*d) + chr::days(n)));
}

// `what` names the spec field in the message. make_shop calls this ahead of its first write, so a
// refused spec leaves the database as it was.
void check(bool ok, std::string_view what) {
  if (!ok) throw core::UserError(fmt::format("店の大きさの指定が範囲外です: {}", what));
}

// The engine's sequence is fixed by the C++ standard but the distributions' results are not, so
// one seed can give different shops under different standard libraries. The distributions are
// built anew per call, which leaves `rng_` as the only state.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  // Both ends are included, and `lo` must not be above `hi`.
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Uses up one draw whatever `p` is.
  bool chance(double p) { return uniform() < p; }
  // `alphabet` must hold at least one character, or the range handed to `between` would be 0 to
  // -1.
  std::string code(std::string_view alphabet, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += alphabet[static_cast<size_t>(between(0, static_cast<int>(alphabet.size()) - 1))];
    return s;
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

constexpr std::string_view UPPER_DIGITS = "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789";

// Builds the SKUs in list order. The position `i` decides the variant word and the group rules,
// and later the promotion costs, so the list must not be reordered afterwards.
std::vector<Sku> make_skus(Gen& g, const ShopSpec& spec, const std::string& first, int days) {
  std::vector<Sku> out;
  out.reserve(static_cast<size_t>(spec.skus));
  std::string parent;
  int left_in_family = 0;
  for (int i = 0; i < spec.skus; ++i) {
    Sku s;
    // Variations: families of two to four SKUs share a parent ASIN and a group.
    if (left_in_family == 0) {
      // Four times in ten a family starts here; otherwise the SKU stands alone with an empty
      // parent. The last family may be cut short by the end of the list.
      left_in_family = g.chance(0.4) ? g.between(2, 4) : 1;
      parent = left_in_family > 1 ? "B0P" + g.code(UPPER_DIGITS, 7) : "";
    }
    --left_in_family;
    s.parent = parent;
    s.kind = g.between(0, static_cast<int>(KINDS.size()) - 1);
    // The running number alone makes the seller SKU unique, whatever the drawn suffix.
    s.seller_sku = fmt::format("PK-{:05d}-{}", i + 1, g.code(UPPER_DIGITS, 3));
    s.asin = "B0" + g.code(UPPER_DIGITS, 8);
    s.name = fmt::format("{} {} {}", BRANDS[static_cast<size_t>(s.kind % BRANDS.size())], KINDS[static_cast<size_t>(s.kind)],
                         VARIANTS[static_cast<size_t>(i % VARIANTS.size())]);
    // Groups: families stay together; a few SKUs have no sku row, a few were taken out.
    if (!out.empty() && !parent.empty() && out.back().parent == parent) {
      // Later members copy the first one's group even when it is 0 or 9998, so the position rules
      // below decide only for single SKUs and the first of a family.
      s.group = out.back().group;
    } else if (i % 16 == 3) {
      s.group = 0;
    } else if (i % 29 == 7) {
      s.group = 9998;
    } else {
      // Scatters neighbouring positions over groups 1 to `spec.groups`: with 12 groups, position 5
      // gives 39595 % 12 = 7, so group 8. The limit of 200000 SKUs keeps the product within an
      // int; it would overflow from about 271000.
      s.group = 1 + (i * 7919 % spec.groups);
    }
    s.pack_qty = g.chance(0.05) ? 2 : 1;
    // Gives 500 to 6000 yen in hundreds, half of them lowered by 20, such as 1980.
    s.price = std::round(g.between(5, 60) * 100.0 - (g.chance(0.5) ? 20 : 0));
    // A cost is 25 to 45 % of the price. Group 0 gets none, because a cost row needs the id of a
    // sku row.
    s.cost = g.chance(0.85) && s.group != 0 ? std::round(s.price * (0.25 + 0.2 * g.uniform())) : 0;
    s.self_shipped = g.chance(0.12);
    // About a fifth of the self-shipped SKUs stay without freight on purpose, so that this case
    // occurs too.
    if (s.self_shipped && g.chance(0.8)) s.shipping_mfn = g.chance(0.5) ? 350.0 : 520.0;
    // Cubing pushes the draws down: 0.5 becomes 0.125 and 0.9 becomes 0.729. The added 0.02 gives
    // the slowest SKU some chance of an order and keeps the sum of weights above zero.
    s.weight = std::pow(g.uniform(), 3.0) + 0.02;  // a few sellers of many, many of few
    s.rate = is_food(s.kind) ? 0.08 : 0.10;
    // SKUs that move all do so on the same day, three fifths into the history: day offset 72 of
    // 120.
    if (is_food(s.kind) && g.chance(0.3) && days > 30) s.rate_move_day = day_plus(first, days * 3 / 5);
    s.advertised = g.chance(0.5);
    out.push_back(std::move(s));
  }
  return out;
}

// When a dated row was entered: on its first day (09:00 in Japan), as a seller enters a price or
// cost before it applies. A row entered at generation time would count as a cost entered today,
// after every tax-rate change of the history.
std::string entered_on(const std::string& day) { return day + "T00:00:00+00:00"; }

// Dates in YYYY-MM-DD form sort as text, so a plain comparison is enough. The move day itself
// already has the new rate.
double rate_on(const Sku& s, const std::string& day) { return s.rate_move_day && day >= *s.rate_move_day ? 0.01 : s.rate; }

}  // namespace

core::fs::path shop_db(const std::optional<std::string>& profile) {
  const std::string name = shell::fix_profile(profile);
  // Must come before `core::paths()` is read below, which then answers for the profile chosen
  // here.
  core::use_paths(core::AppPaths(name));
  return core::paths().db();
}

ShopSpec benchmark_shop() {
  ShopSpec s;
  s.days = 3 * 365;
  s.groups = 1000;
  s.skus = 5000;
  // 1095 days at 913 lines come to 999735 before the sale days add their extra.
  s.lines_per_day = 913;
  return s;
}

// Group ids are given out from 1 and the rows are plain inserts, hence the need for a database
// without a shop. A failure part way leaves the transactions already committed in place.
ShopStats make_shop(SQLite::Database& con, const ShopSpec& spec, const core::LogFn& log) {
  check(spec.days >= 1 && spec.days <= 3660, "days");
  check(spec.groups >= 1 && spec.groups <= 20000, "groups");
  check(spec.skus >= spec.groups && spec.skus <= 200000, "skus");
  check(spec.lines_per_day >= 0 && spec.lines_per_day <= 100000, "lines_per_day");
  // `log` may be empty, so progress lines go through this test instead of calling it directly.
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  const std::string last = spec.today.empty() ? core::to_biz_date(core::now_utc()) : spec.today;
  // Has to precede the first day_plus, which relies on a valid date. An impossible day such as
  // 2026-02-30 is refused here.
  check(core::parse_date(last).has_value(), "today");
  // Both ends count, hence the minus one: 120 days ending on 2026-07-31 begin on 2026-04-03.
  const std::string first = day_plus(last, -(spec.days - 1));
  // Taken once, so that all stock rows of the run carry the same time and form a single snapshot.
  const std::string now = core::iso_utc();
  Gen g(spec.seed);
  ShopStats st;
  st.first_day = first;
  st.last_day = last;

  std::vector<Sku> skus = make_skus(g, spec, first, spec.days);
  st.skus = skus.size();

  // Catalog, groups, SKUs, dated prices and costs.
  store::atomic(con, [&] {
    SQLite::Statement cat(con,
                          "INSERT OR REPLACE INTO catalog_item (asin, parent_asin, variation_theme, item_name, brand, size, "
                          "image_url, found, fetched_at) VALUES (?, ?, ?, ?, ?, ?, NULL, 1, ?)");
    for (const auto& s : skus) {
      cat.bind(1, s.asin);
      if (s.parent.empty()) {
        // Binding an index without a value stores NULL. It can't be left out: `reset` keeps the
        // bindings, and the previous SKU's parent would be written again.
        cat.bind(2);
        cat.bind(3);
      } else {
        cat.bind(2, s.parent);
        cat.bind(3, "Color");
      }
      cat.bind(4, s.name);
      cat.bind(5, std::string(BRANDS[static_cast<size_t>(s.kind % BRANDS.size())]));
      cat.bind(6);
      cat.bind(7, now);
      cat.exec();
      cat.reset();
    }
    SQLite::Statement grp(con,
                          "INSERT INTO product (product_id, code, display_name, status, sort_order) VALUES (?, ?, ?, ?, ?)");
    // The ids are set by hand so that `Sku::group` can serve directly as product_id. 9998 is not
    // made here; it belongs to the system rows, which must already exist.
    for (int i = 1; i <= spec.groups; ++i) {
      grp.bind(1, i);
      grp.bind(2, fmt::format("g_shop_{:05d}", i));
      grp.bind(3, fmt::format("{} シリーズ{}", KINDS[static_cast<size_t>((i - 1) % KINDS.size())], i));
      // A shop of fewer than 23 groups has no discontinued one.
      grp.bind(4, i % 23 == 0 ? "discontinued" : "active");
      grp.bind(5, i);
      grp.exec();
      grp.reset();
      ++st.groups;
    }
    SQLite::Statement sku(con, "INSERT INTO sku (product_id, seller_sku, asin, pack_qty) VALUES (?, ?, ?, ?)");
    SQLite::Statement price(con,
                            "INSERT INTO price_history (sku_id, valid_from, valid_to, list_price_incl_tax, discount_rate, "
                            "source, created_at) VALUES (?, ?, NULL, ?, 0, 'manual', ?)");
    SQLite::Statement cost(con,
                           "INSERT INTO cost_profile (sku_id, valid_from, valid_to, cogs_incl_tax, shipping, inbound_shipping, "
                           "storage, outsourcing, source, created_at, shipping_mfn) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'manual', ?, ?)");
    for (auto& s : skus) {
      if (s.group == 0) continue;
      sku.bind(1, s.group);
      sku.bind(2, s.seller_sku);
      sku.bind(3, s.asin);
      sku.bind(4, s.pack_qty);
      sku.exec();
      sku.reset();
      // Must be read before the price insert, which changes the connection's last row id.
      const auto id = con.getLastInsertRowid();
      ++st.sku_rows;
      price.bind(1, id);
      price.bind(2, first);
      price.bind(3, s.price);
      price.bind(4, entered_on(first));
      price.exec();
      price.reset();
      ++st.price_rows;
      if (s.cost <= 0) continue;
      // Costs start a little after the first sale for some SKUs and change once for others: the
      // rows never overlap (the later row starts where the earlier one ends).
      const std::string from = g.chance(0.2) ? day_plus(first, spec.days / 10) : first;
      std::optional<std::string> change;
      // The change falls between one half and three quarters of the history: with 120 days, at
      // offset 60 to 90.
      if (spec.days > 20 && g.chance(0.3)) change = day_plus(first, spec.days / 2 + g.between(0, spec.days / 4));
      // Writes one cost row through the shared statement. Without `vt` the row stays open, with
      // valid_to NULL. The outsourcing cost is drawn per row, so a SKU's two rows can differ in
      // it.
      auto put = [&](const std::string& vf, const std::optional<std::string>& vt, double cogs) {
        cost.bind(1, id);
        cost.bind(2, vf);
        if (vt) cost.bind(3, *vt);
        else cost.bind(3);
        cost.bind(4, cogs);
        // Self-shipped SKUs have 0 here, since their freight goes into shipping_mfn.
        cost.bind(5, s.self_shipped ? 0.0 : std::round(s.price * 0.12));
        cost.bind(6, 30.0);
        cost.bind(7, 12.0);
        cost.bind(8, g.chance(0.3) ? 50.0 : 0.0);
        cost.bind(9, entered_on(vf));
        if (s.shipping_mfn) cost.bind(10, *s.shipping_mfn);
        else cost.bind(10);
        cost.exec();
        cost.reset();
        ++st.cost_rows;
      };
      // The change day closes the first row and opens the second, whose cost is 8 % higher: 1000
      // becomes 1080.
      if (change && *change > from) {
        put(from, change, s.cost);
        put(*change, std::nullopt, std::round(s.cost * 1.08));
      } else {
        put(from, std::nullopt, s.cost);
      }
    }
  }, "make_shop");
  say(fmt::format("  商品 {} グループ・SKU {} 件（SKUの行 {} 件、原価 {} 行）", st.groups, st.skus, st.sku_rows, st.cost_rows));

  // The day's orders are drawn by weight.
  std::vector<double> cum;
  double total_w = 0;
  // Running totals, rising because each weight is positive, which the binary search in `pick`
  // depends on.
  for (const auto& s : skus) cum.push_back(total_w += s.weight);
  auto pick = [&]() -> const Sku& {
    const double x = g.uniform() * total_w;
    // With weights 0.5, 0.2 and 0.3 the totals are 0.5, 0.7 and 1.0, and a draw of 0.6 lands on
    // the second SKU. The remainder keeps a search that ends past the last entry inside the list.
    return skus[static_cast<size_t>(std::lower_bound(cum.begin(), cum.end(), x) - cum.begin()) % skus.size()];
  };

  // A few sale periods, each for one group or for all.
  std::vector<std::pair<std::string, std::string>> sales;
  // Each period lasts four days, both ends included. A 90-day shop has two, from offsets 20 and
  // 65; one of 20 days or fewer has none.
  for (int d = 20; d < spec.days; d += 45) sales.emplace_back(day_plus(first, d), day_plus(first, d + 3));

  const std::vector<std::string> days = core::days_between(first, last);
  // Order numbers start from the seed, so neighbouring seeds begin 1000003 apart: seed 7 gives its
  // first line number 7000022.
  std::uint64_t order_no = spec.seed * 1000003ULL;
  for (size_t c0 = 0; c0 < days.size(); c0 += DAYS_PER_CHUNK) {
    const size_t c1 = std::min(days.size(), c0 + DAYS_PER_CHUNK);
    store::atomic(con, [&] {
      SQLite::Statement line(
          con,
          "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, asin, biz_date, purchased_at_utc, quantity, "
          "item_price, item_tax, shipping_price, promotion_discount, order_status, fulfillment_channel, marketplace_id, "
          "currency, product_name, promotion_ids, sns) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, 'JPY', ?, ?, ?)");
      SQLite::Statement excl(con,
                             "INSERT OR IGNORE INTO excluded_order (amazon_order_id, order_item_id, reason, detail, amount, "
                             "detected_at) VALUES (?, ?, 'vine', ?, ?, ?)");
      SQLite::Statement ad(con,
                           "INSERT OR REPLACE INTO ads_product_daily (biz_date, ad_product, seller_sku, asin, campaign_id, "
                           "impressions, clicks, cost, purchases, sales, attribution) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      SQLite::Statement promo(con,
                              "INSERT OR REPLACE INTO promo_cost_daily (biz_date, target_kind, target_key, kind, amount, basis) "
                              "VALUES (?, ?, ?, ?, ?, 'generated')");
      for (size_t di = c0; di < c1; ++di) {
        const std::string& day = days[di];
        const bool on_sale = std::any_of(sales.begin(), sales.end(), [&](const auto& p) { return day >= p.first && day <= p.second; });
        // At 60 lines a day this makes 48 to 72 on ordinary days and 77 to 115 on sale days.
        const int n = static_cast<int>(std::lround(spec.lines_per_day * (on_sale ? 1.6 : 1.0) * (0.8 + 0.4 * g.uniform())));
        for (int k = 0; k < n; ++k) {
          const Sku& s = pick();
          ++order_no;
          // Each line is an order of its own. The first two parts are the remainder and quotient
          // by 700, so together they don't repeat within a shop: number 7000022 begins
          // 272-0010000. The third part only scatters the digits.
          const std::string order_id = fmt::format("{:03d}-{:07d}-{:07d}", 250 + order_no % 700, order_no / 700 % 10000000,
                                                   (order_no * 2654435761ULL) % 10000000);
          const std::string item_id = fmt::format("{:014d}", order_no * 7 % 100000000000000ULL);
          const int qty = g.chance(0.85) ? 1 : g.between(2, 3);
          // The fee estimates further down work out the reduced price with the same formula.
          // Change both together, or the estimates no longer meet the prices sold at.
          const double unit = on_sale ? std::round(s.price * 0.9) : s.price;
          const double amount = unit * qty;
          const double r = rate_on(s, day);
          // The amount already includes the tax, so the tax is r / (1 + r) of it: 1980 yen at 8 %
          // holds 146.67, stored as 147.
          const double tax = core::round_half_up(amount * r / (1 + r));
          const double roll = g.uniform();
          const char* status = roll < 0.90 ? "Shipped" : roll < 0.96 ? "Pending" : "Cancelled";
          const int minute = g.between(0, 24 * 60 - 1);
          line.bind(1, order_id);
          line.bind(2, item_id);
          line.bind(3, s.seller_sku);
          line.bind(4, s.asin);
          line.bind(5, day);
          line.bind(6, fmt::format("{}T{:02d}:{:02d}:{:02d}+09:00", day, minute / 60, minute % 60, g.between(0, 59)));
          line.bind(7, qty);
          line.bind(8, amount);
          line.bind(9, tax);
          line.bind(10, s.self_shipped ? (g.chance(0.5) ? 0.0 : 500.0) : 0.0);
          line.bind(11, status);
          line.bind(12, s.self_shipped ? "Merchant" : "Amazon");
          line.bind(13, std::string(MARKETPLACE));
          line.bind(14, s.name);
          // Subscriptions: 1 and 0 from reports with promotion ids, null from older reports.
          const double sroll = g.uniform();
          // Only Amazon-fulfilled SKUs can be Vine. The case is tested ahead of the subscription
          // draw, so a Vine line is never a subscription.
          const bool vine = !s.self_shipped && g.chance(0.004);
          if (vine) {
            line.bind(15, "vine.enrollment." + s.asin);
            line.bind(16, 0);
          } else if (sroll < 0.05) {
            line.bind(15, "Subscribe and Save Promotion V2");
            line.bind(16, 1);
          } else if (sroll < 0.85) {
            line.bind(15);
            line.bind(16, 0);
          } else {
            line.bind(15);
            line.bind(16);
          }
          line.exec();
          line.reset();
          ++st.order_lines;
          if (vine) {
            // Carries the same order and item ids as the line just stored. The line itself stays
            // in order_line; the exclusion only points at it.
            excl.bind(1, order_id);
            excl.bind(2, item_id);
            excl.bind(3, "vine.enrollment." + s.asin);
            excl.bind(4, amount);
            excl.bind(5, now);
            excl.exec();
            excl.reset();
            ++st.excluded;
          }
        }
        // Sponsored Products rows per advertised SKU, and one Sponsored Brands row without SKU.
        for (const auto& s : skus) {
          if (!s.advertised || !g.chance(0.7)) continue;
          const int clicks = g.between(0, 40);
          // Whole-number division: 40 clicks at one purchase in 5 give 8, and fewer than 5 clicks
          // always give 0.
          const int purchases = clicks / g.between(5, 12);
          ad.bind(1, day);
          ad.bind(2, "SP");
          ad.bind(3, s.seller_sku);
          ad.bind(4, s.asin);
          ad.bind(5, fmt::format("sp-{}", s.group));
          ad.bind(6, clicks * g.between(20, 60));
          ad.bind(7, clicks);
          ad.bind(8, std::round(clicks * (20 + 40 * g.uniform())));
          ad.bind(9, purchases);
          // Advertised sales are stored without tax, at list price even on sale days: 3 purchases
          // at 1980 yen and 10 % make 5400.
          ad.bind(10, std::round(purchases * s.price / (1 + rate_on(s, day))));
          ad.bind(11, "measured");
          ad.exec();
          ad.reset();
          ++st.ad_rows;
        }
        ad.bind(1, day);
        ad.bind(2, "SB");
        // The loop above leaves the last SKU bound, so both SKU columns have to be set to NULL.
        ad.bind(3);
        ad.bind(4);
        ad.bind(5, "sb-brand");
        ad.bind(6, g.between(500, 3000));
        ad.bind(7, g.between(5, 40));
        ad.bind(8, std::round(300 + 900 * g.uniform()));
        ad.bind(9, g.between(0, 5));
        ad.bind(10, std::round(4000 * g.uniform()));
        ad.bind(11, "unallocated");
        ad.exec();
        ad.reset();
        ++st.ad_rows;
        // Promotion costs: deal fees by ASIN on sale days, coupon and point costs by SKU.
        if (on_sale) {
          // Every ninth SKU from the first pays the flat deal fee on each sale day: 7 rows a day
          // for 60 SKUs.
          for (size_t i = 0; i < skus.size(); i += 9) {
            promo.bind(1, day);
            promo.bind(2, "asin");
            promo.bind(3, skus[i].asin);
            promo.bind(4, "deal");
            promo.bind(5, 1500.0);
            promo.exec();
            promo.reset();
            ++st.promo_rows;
          }
        }
        // The start moves on by one each day, so a SKU has its turn once in 11 days. The kind
        // follows from its position, so it stays the same for that SKU.
        for (size_t i = di % 11; i < skus.size(); i += 11) {
          promo.bind(1, day);
          promo.bind(2, "sku");
          promo.bind(3, skus[i].seller_sku);
          promo.bind(4, i % 2 ? "coupon" : "point");
          promo.bind(5, std::round(20 + 200 * g.uniform()));
          promo.exec();
          promo.reset();
          ++st.promo_rows;
        }
      }
      // As the intake does, the block's lines are taken into the count kept beside them.
      store::keep_order_line_count(con);
    }, "make_shop");
    say(fmt::format("  {} 〜 {}: 注文 {} 行まで", days[c0], days[c1 - 1], st.order_lines));
  }

  // Amazon's fee estimates for part of the (ASIN, price) pairs, the current stock, sale periods and
  // the marks the intake leaves.
  store::atomic(con, [&] {
    SQLite::Statement fee(con,
                          "INSERT OR REPLACE INTO fee_estimate_cache (asin, price, observed_on, currency, referral_fee, "
                          "variable_closing_fee, per_item_fee, fba_fee, status, note, fetched_at) "
                          "VALUES (?, ?, ?, 'JPY', ?, 0, 0, ?, 'ok', NULL, ?)");
    SQLite::Statement snap(con,
                           "INSERT INTO inventory_snapshot (taken_at_utc, seller_sku, asin, fnsku, fulfillable, unsellable, "
                           "inbound_working, inbound_shipped, inbound_receiving, reserved_customer, reserved_total, researching) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)");
    SQLite::Statement own(con,
                          "INSERT INTO mfn_stock (taken_at_utc, seller_sku, asin, quantity, pending, status) "
                          "VALUES (?, ?, ?, ?, 0, ?)");
    for (const auto& s : skus) {
      if (g.chance(0.6)) {
        // One estimate at list price and one at the sale price, the two unit prices order lines
        // are sold at.
        for (double unit : {s.price, std::round(s.price * 0.9)}) {
          fee.bind(1, s.asin);
          fee.bind(2, static_cast<std::int64_t>(unit));
          fee.bind(3, first);
          // The bracket is chosen by the price with tax, the fee taken on the price without it:
          // 1980 yen gives 1800 × 0.104 = 187.2, stored as 187.
          fee.bind(4, std::round(unit / 1.1 * (unit < 750 ? 0.054 : unit < 1500 ? 0.084 : 0.104)));
          fee.bind(5, s.self_shipped ? 0.0 : std::round(290 + unit * 0.05));
          fee.bind(6, now);
          fee.exec();
          fee.reset();
          ++st.fee_rows;
        }
      }
      if (s.self_shipped) {
        own.bind(1, now);
        own.bind(2, s.seller_sku);
        own.bind(3, s.asin);
        own.bind(4, g.between(0, 60));
        own.bind(5, "Active");
        own.exec();
        own.reset();
        ++st.own_stock_rows;
      } else {
        // About a month's expected order lines; the added 1 keeps the stock range from being empty
        // for slow SKUs. A weight of 0.1 in a total of 4 at 60 lines a day gives 46, so stock of 0
        // to 92.
        const int sold_pace = static_cast<int>(s.weight / total_w * spec.lines_per_day * 30) + 1;
        snap.bind(1, now);
        snap.bind(2, s.seller_sku);
        snap.bind(3, s.asin);
        snap.bind(4, "X00" + s.asin.substr(3));
        snap.bind(5, g.between(0, sold_pace * 2));
        snap.bind(6, g.chance(0.1) ? g.between(1, 3) : 0);
        snap.bind(7, g.chance(0.1) ? g.between(5, 50) : 0);
        snap.bind(8, g.chance(0.1) ? g.between(5, 50) : 0);
        snap.bind(9, 0);
        snap.bind(10, g.between(0, 3));
        snap.bind(11, g.between(0, 5));
        snap.exec();
        snap.reset();
        ++st.snapshot_rows;
      }
    }
    SQLite::Statement sale(con,
                           "INSERT INTO sale_period (product_id, start_date, end_date, sale_name, participating, source) "
                           "VALUES (?, ?, ?, ?, 1, 'generated')");
    int n = 0;
    for (const auto& [a, b] : sales) {
      // Odd periods belong to one group, even ones have NULL and hold for all. The first period
      // for a single group therefore needs a history of at least 66 days.
      if (n % 2) sale.bind(1, 1 + n % spec.groups);
      else sale.bind(1);
      sale.bind(2, a);
      sale.bind(3, b);
      sale.bind(4, n % 2 ? "タイムセール" : "ビッグセール");
      sale.exec();
      sale.reset();
      ++n;
      ++st.sale_periods;
    }
    // The marks are set in the last transaction, so a run that fails earlier leaves none behind.
    ingest::ads_brand::add_kinds_fetched(con, {"SP", "SB"});
    ingest::set_mark(con, ingest::MARK_ORDER, core::now_utc());
  }, "make_shop");
  say(fmt::format("  手数料の見積り {} 件・FBA在庫 {} 件・自社在庫 {} 件・セール {} 件", st.fee_rows, st.snapshot_rows,
                  st.own_stock_rows, st.sale_periods));
  return st;
}

}  // namespace fakes
