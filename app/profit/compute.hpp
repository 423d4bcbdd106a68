// The daily metric driver: reads a date range's facts (order lines, advertising, promotion costs)
// and the assumptions in force on each day, runs the engine for every product group and day that
// has any data, and writes `daily_metric` and `metric_basis`. It is the only writer of computed
// metrics. The range is cut into months, so memory stays bounded by one month of facts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/core/config.hpp"
#include "app/profit/engine.hpp"

namespace SQLite {
class Database;
}

namespace profit {

namespace sales_tax {
class TaxRates;
}

inline constexpr std::int64_t UNREGISTERED = 9997;  // SKUs without a `sku` row
inline constexpr std::int64_t UNASSIGNED = 9998;    // SKUs taken out of their group
inline constexpr std::int64_t UNALLOCATED = 9999;   // advertising that cannot be split to SKUs
inline constexpr std::array<std::int64_t, 3> SYSTEM_PRODUCTS{UNREGISTERED, UNASSIGNED, UNALLOCATED};

constexpr bool is_system_product(std::int64_t product_id) {
  return product_id == UNREGISTERED || product_id == UNASSIGNED || product_id == UNALLOCATED;
}

struct BucketNote {
  std::int64_t product_id;
  std::string_view text;
};

inline constexpr std::array<BucketNote, 3> BUCKET_NOTE{{
    {UNREGISTERED,
     "まだ商品グループに入れていないSKUです。設定のグループ設定で割り当てると、各商品の数字に入ります。"},
    {UNASSIGNED, "グループから外したSKUです。設定のグループ設定で戻すと、各商品の数字に入ります。"},
    {UNALLOCATED,
     "商品に割り振れない広告費です（スポンサーブランド広告など）。Amazonが商品別の内訳を返さないため、"
     "これ以上は分けられません。"},
}};

// The note of a system group; empty for any other group.
constexpr std::string_view bucket_note(std::int64_t product_id) {
  for (const auto& n : BUCKET_NOTE)
    if (n.product_id == product_id) return n.text;
  return {};
}

inline constexpr std::size_t FLUSH = 4000;  // buffered rows per write block

// What one compute_range call did. `empty_range`: the start lay after the end, and only the first
// four counts (all 0) are reported.
struct ComputeResult {
  std::int64_t written = 0;      // metric rows upserted
  std::int64_t dropped = 0;      // metric rows deleted, cleanup included
  std::int64_t frozen_diff = 0;  // differences recorded for closed months
  std::int64_t keys = 0;         // product-days computed
  std::map<std::string, std::int64_t> missing_cost;  // SKU -> product-days without a cost
  std::optional<std::string> profit_from;
  std::int64_t chunks = 0;
  bool empty_range = false;
  // Where the time went (steady clock, seconds): reading facts and assumptions, the engine (with
  // the basis texts), writing the figures (flushes, cleanup, index builds and commits), and
  // rewriting the totals kept of them. Not part of the JSON form.
  double read_seconds = 0, engine_seconds = 0, write_seconds = 0, totals_seconds = 0;

  // {"written", "dropped", "frozen_diff", "keys", "missing_cost", "profit_from", "chunks"}.
  nlohmann::ordered_json to_json() const;
};

// How compute_range writes; every way stores the same rows.
enum class WriteMode {
  // `whole` for a range of at least MIN_WHOLE_MONTHS months, for every group, that holds no
  // computed figures yet (a first computation, or after a rebuild emptied them); else `months`.
  automatic,
  // One write block per month (its figures, deletions and cleanup together), the indexes kept up
  // to date row by row: a failure leaves the months before it written.
  months,
  // The whole range in one write block, with daily_metric's secondary indexes dropped at its start
  // and built again once before it commits: a failure, or a stopped process, leaves the figures
  // and the indexes as they were before the call.
  whole,
};
inline constexpr std::size_t MIN_WHOLE_MONTHS = 3;

// Recomputes every product-day of [dfrom, dto] (business dates, both included). `products`: the
// groups to recompute (9997 and 9998 are always added); absent: every group and system row. `tax`:
// rates already loaded for the range; absent: loaded here. `log` absent: lines go to standard
// output. Refuses a day that is not YYYY-MM-DD (core::UserError) before writing anything; database
// errors pass on, leaving the write blocks before them written (see WriteMode).
ComputeResult compute_range(SQLite::Database& con, std::string_view dfrom, std::string_view dto,
                            const core::LogFn& log = {},
                            const std::optional<std::vector<std::int64_t>>& products = std::nullopt,
                            const sales_tax::TaxRates* tax = nullptr, WriteMode mode = WriteMode::automatic);

using FeeRules = std::map<std::int64_t, engine::FeeRule>;
// Every `referral_fee_rule` row by id; a damaged tiers text raises core::UserError naming the rule.
FeeRules load_fee_rules(SQLite::Database& con);
// The rule with the smallest id; absent when there is none.
std::optional<engine::FeeRule> default_fee_rule(const FeeRules& rules);

// Every SKU's dated prices and costs, read once and resolved per day in memory by the validity
// rule (the covering row with the latest `valid_from`, ties to the larger id).
class AssumptionBook {
 public:
  AssumptionBook(SQLite::Database& con, const FeeRules& rules);
  // The assumption of one SKU with a `sku` row on `day`; absent for an SKU without one.
  std::optional<engine::SkuAssumption> at(std::string_view seller_sku, std::string_view day) const;
  // Every SKU (or those of `skus`) on `day`.
  engine::Assumptions all_at(std::string_view day, const std::vector<std::string>* skus = nullptr) const;

  struct Dated {
    std::string valid_from, valid_to;  // valid_to empty: still in force
    std::int64_t id = 0;
    double a = 0, b = 0, c = 0, d = 0, e = 0;  // price: list price, discount; cost: the five amounts
    std::optional<std::int64_t> fee_rule_id;
    std::optional<double> shipping_mfn;
  };
  struct SkuRows {
    std::int64_t pack_qty = 1;
    std::vector<Dated> prices, costs;  // ascending by (valid_from, id)
  };

 private:
  std::unordered_map<std::string, SkuRows> skus_;
  const FeeRules* rules_;
  std::optional<engine::FeeRule> default_rule_;
};

// seller SKU -> SkuAssumption in force on `day`, for every `sku` row or only those of `skus`.
engine::Assumptions assumptions_at(SQLite::Database& con, std::string_view day, const FeeRules& rules,
                                   const std::optional<std::vector<std::string>>& skus = std::nullopt);

// Sale-day adjustments: every sale period and every `promo_adjust_rule` row read once.
class PromoLookup {
 public:
  explicit PromoLookup(SQLite::Database& con);
  // The adjustment of a group's day: absent without rules or outside the group's (or an
  // all-groups) sale period; else the last product rule of the group in force, else the first
  // other rule in force.
  std::optional<engine::PromoAdjust> get(std::int64_t product_id, std::string_view day) const;

 private:
  struct Period {
    std::optional<std::int64_t> product_id;
    std::string start, end;
  };
  struct Rule {
    std::string scope_type;
    std::optional<std::int64_t> scope_id;
    std::string valid_from, valid_to;
    engine::PromoAdjust adjust;
  };
  std::vector<Period> periods_;
  std::vector<Rule> rules_;
};

// The first business date with profit figures: the setting `profit_from` when it is a date, else
// the earliest `valid_from` of `cost_profile`; absent when neither exists.
std::optional<std::string> cost_start(SQLite::Database& con);
// The consumption tax on advertising: fixed; a stored setting is ignored.
int ad_tax_pct(SQLite::Database& con);
double ad_tax_rate(SQLite::Database& con);
// The `period_ym` of every closed month.
std::set<std::string> closed_months(SQLite::Database& con);

// The developer command line's options as typed (absent: not given).
struct CommandOptions {
  std::optional<std::string> days, month, from, to;
};
// Its range: --month (the whole month) over --from (to --to, else today) over --days N (today - N
// to today; 7 when absent). Refuses an unreadable number, month or day with core::UserError.
std::pair<std::string, std::string> command_range(const CommandOptions& o, std::string_view today);
// The command line's run: a `job_run` row of kind "compute", the heading line, compute_range, then
// the row closed as "warn" (closed-month differences found) or "ok" with "{written}件". A failure
// leaves the row open (the run driver marks it interrupted) and passes on.
ComputeResult run_command(SQLite::Database& con, std::string_view dfrom, std::string_view dto,
                          const core::LogFn& log);

}  // namespace profit
