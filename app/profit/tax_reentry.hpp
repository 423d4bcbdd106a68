// Cost re-entry after a consumption-tax rate change: which rate a SKU's current cost includes,
// which SKUs of a pair of rates to offer for re-entry with their converted costs, and the seller's
// decisions (done by the cost grid's save, skip here, a done mark withdrawn with its FIFO wait).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
}

namespace profit::sales_tax {
class Shop;
class TaxRates;
}  // namespace profit::sales_tax

namespace profit::tax_reentry {

inline constexpr int CHUNK = 900;     // SKU ids per IN list
inline constexpr int LEAD_DAYS = 7;   // a cost entered this close before a change day is ambiguous
inline constexpr int MAX_HOPS = 50;   // shop changes followed from one step
// The cost columns carried along beside the unit cost, in this order.
inline constexpr std::array<std::string_view, 5> OTHER_COLS{"shipping", "inbound_shipping", "storage",
                                                            "outsourcing", "shipping_mfn"};

// The latest entering of a SKU's cost and its latest done mark.
struct CostEntry {
  std::optional<std::pair<std::string, std::string>> entry;  // (UTC instant text, business date)
  std::optional<std::pair<double, std::string>> done;        // (new rate, decision instant)
};

// sku id -> cost entry, for the given SKU ids (FIFO switch-over rows count through their waits).
std::map<std::int64_t, CostEntry> entries(SQLite::Database& con, const std::vector<std::int64_t>& sku_ids);

// The rate the SKU's current cost includes; absent when the history cannot tell. Without a shop,
// one is built for today's Japan date.
std::optional<double> cost_basis(const sales_tax::TaxRates& rates, const std::string& seller_sku,
                                 const CostEntry& entry, const sales_tax::Shop* shop = nullptr);

// The tax-inclusive cost moved from the old rate to the new one, in whole yen rounded half up.
double convert(double cost, double old_rate, double new_rate);

struct Pair {
  double old = 0, new_rate = 0;
  std::int64_t n = 0;
  std::string since;
};
// The pairs of open rows of SKUs in real groups: most rows first, then by old and new rate.
std::vector<Pair> open_pairs(SQLite::Database& con);

// The re-entry window's answer for one pair (the requested one or the first worth showing) from
// the day `from` (default: today's Japan date). Reads only.
nlohmann::ordered_json preview(SQLite::Database& con, std::optional<double> old_rate = std::nullopt,
                               std::optional<double> new_rate = std::nullopt,
                               std::optional<std::string> from = std::nullopt);

// Marks the (SKU, old rate, new rate) change done with `how` ("date", "same" or "fifo:{id}"),
// creating its row when there is none. Runs inside the caller's transaction.
void mark_done(SQLite::Database& con, std::int64_t sku_id, double old_rate, double new_rate, const std::string& how);

// Deletes the SKU's done marks that rely on the FIFO wait `wait_id`; answers how many went. Runs
// inside the caller's transaction.
int forget_for_wait(SQLite::Database& con, std::int64_t sku_id, std::int64_t wait_id);

// Sets the open rows of the pair for these SKUs to "skip"; other rows stay. Commits; answers how
// many rows changed.
int skip(SQLite::Database& con, const std::vector<std::int64_t>& sku_ids, double old_rate, double new_rate);

}  // namespace profit::tax_reentry
