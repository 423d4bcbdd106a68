// The bulk fill of the four per-SKU operating costs of the cost master (inbound shipping, storage,
// own shipping, other costs) from averages of the seller's closed months or with one flat amount,
// written through the cost master's rules and ended with one recomputation of the daily metrics.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/config.hpp"

namespace SQLite {
class Database;
}

namespace accounting::cost_fill {

using json = nlohmann::ordered_json;

inline constexpr std::array<int, 3> WINDOWS{3, 6, 12};
inline constexpr int DEFAULT_MONTHS = 6;
inline constexpr std::array<std::string_view, 4> COLS{"inbound_shipping", "storage", "shipping_mfn", "outsourcing"};
inline constexpr std::array<std::string_view, 4> LABELS{"納品送料", "保管料", "自己配送料", "その他経費"};
inline constexpr std::array<std::string_view, 4> KINDS{"avg_all", "avg_all", "avg_sku", "flat"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> LEDGER_ROW{
    {{"inbound_shipping", "r26"}, {"storage", "r29"}}};
inline constexpr std::string_view LABEL_ROW = "r28";
inline constexpr std::array<std::string_view, 3> MODES{"avg", "flat", "skip"};
inline constexpr std::array<std::string_view, 2> TARGETS{"empty", "all"};
inline constexpr std::size_t CHUNK = 900;
inline constexpr std::size_t SKU_MAX = 100;

inline constexpr std::string_view BAD_MONTHS = "実績の期間は 3・6・12 か月のどれかです";
inline constexpr std::string_view BAD_TARGET = "入れるSKUは「空欄のSKUだけ」か「すべてのSKU」です";
inline constexpr std::string_view NO_CHOICE = "入れる項目を選んでください";
inline constexpr std::string_view NO_LABELS =
    "自己配送料の実績（Amazonで買った配送ラベル）が期間にありません（一律の額で入れてください）";

// Whole yen, halves up.
double _yen(double v);
// The month count of a request: absent gives DEFAULT_MONTHS; anything outside WINDOWS BAD_MONTHS.
int _months(const json& v);
// The `n` months before the month of `today` ("YYYY-MM-DD"), oldest first.
std::vector<std::string> window_months(std::string_view today, int n);
// The computer's local date through the process clock.
std::string today_local();

// {used, skipped [{ym, why}], units, per_month, inbound_shipping, storage, shipping_mfn}.
json actuals(SQLite::Database& con, const std::vector<std::string>& months);

struct Target {
  std::int64_t sku_id = 0;
  std::string seller_sku;
  std::optional<std::string> cost_from;
  // cogs_incl_tax, shipping, inbound_shipping, storage, outsourcing, shipping_mfn
  std::array<std::optional<double>, 6> v;
  bool ready = false;      // has a current cost row
  bool self_ship = false;  // has a self-shipped order line that is not cancelled
  std::optional<double> value(std::string_view col) const;
};
// Every SKU of a real product group, in SKU order, with its current cost row.
std::vector<Target> targets(SQLite::Database& con);
// sku_id -> the earliest valid_from among the SKU's cost rows where `col` (one of COLS) is empty.
std::map<std::int64_t, std::string> empty_from(SQLite::Database& con, std::string_view col);

// What a fill would use and reach; writes nothing.
json preview(SQLite::Database& con, int months = DEFAULT_MONTHS, std::optional<std::string> today = std::nullopt);

// One value filled in place into every cost row of a SKU where the column is empty.
struct Fill {
  std::string col;
  double value = 0;
  std::int64_t sku_id = 0;
  std::string day;  // the SKU's first day with the column empty
};
struct Plan {
  std::vector<json> rows;                 // for save_rows (target "all")
  std::vector<Fill> fills;                // target "empty"
  std::map<std::string, std::int64_t> changed;  // column -> new values
  std::int64_t later = 0;
  std::string valid_from, target;
};
// Checks the whole request and works out the writes; writes nothing. User errors for every refusal.
Plan plan(SQLite::Database& con, const json& request, std::string_view today);
// plan, then the write and one recomputation; the answer carries `message`.
json apply(SQLite::Database& con, const json& request, const core::LogFn& log,
           std::optional<std::string> today = std::nullopt);

}  // namespace accounting::cost_fill
