// Stock days-left: how long each SKU's FBA stock and listed merchant stock last at the recent pace
// of sales, for the product sheet's stock column and the low-stock alerts (which use exactly these
// figures). Stock and pace are in listing units. The four stock settings are read only here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/ingest/inventory.hpp"
#include "app/ingest/mfn_stock.hpp"

namespace SQLite {
class Database;
}

namespace profit::inventory {

// Settings keys and their defaults.
inline constexpr std::string_view SCOPE_KEY = "inv_scope";
inline constexpr std::string_view WINDOW_KEY = "inv_window_days";
inline constexpr std::string_view ALERT_KEY = "inv_alert_days";
inline constexpr std::string_view SHOW_KEY = "inv_show";

inline constexpr std::array<std::string_view, 3> SCOPES{"fulfillable", "inbound", "pending"};
inline constexpr std::array<std::string_view, 3> SCOPE_LABELS{"販売可能のみ", "＋納品中", "＋注文処理中"};
inline constexpr std::string_view SCOPE_DEFAULT = "fulfillable";
inline constexpr std::array<int, 5> WINDOW_CHOICES{7, 14, 30, 60, 90};
inline constexpr int WINDOW_DEFAULT = 30;
inline constexpr int ALERT_DEFAULT = 15;
inline constexpr int ALERT_MIN = 1;
inline constexpr int ALERT_MAX = 90;
inline constexpr std::array<std::string_view, 3> SHOWS{"fba", "own", "both"};
inline constexpr std::array<std::string_view, 3> SHOW_LABELS{"FBA在庫だけ", "自社在庫だけ", "両方"};
inline constexpr std::string_view SHOW_DEFAULT = "fba";

// Stock kinds, in column order: the own stock always right of the FBA stock.
inline constexpr std::string_view KIND_FBA = "fba";
inline constexpr std::string_view KIND_OWN = "own";
inline constexpr std::array<std::string_view, 1> FBA_KINDS{KIND_FBA};
inline constexpr std::array<std::string_view, 1> OWN_KINDS{KIND_OWN};
inline constexpr std::array<std::string_view, 2> BOTH_KINDS{KIND_FBA, KIND_OWN};
struct ShowKinds {
  std::string_view show;
  std::span<const std::string_view> kinds;
};
inline constexpr std::array<ShowKinds, 3> SHOW_KINDS{{{"fba", FBA_KINDS}, {"own", OWN_KINDS}, {"both", BOTH_KINDS}}};

// The stored scope, window and threshold; each always one of its allowed values.
struct Settings {
  std::string_view scope;  // one of SCOPES
  int window = WINDOW_DEFAULT;
  int threshold = ALERT_DEFAULT;
  bool operator==(const Settings&) const = default;
};
Settings read_settings(SQLite::Database& con);
// One of SHOWS. "own" and "both" count only while the plan takes the sp group by API; the plan is
// read only when the stored value is not "fba".
std::string_view read_show(SQLite::Database& con);
// The stock kinds of a show value in column order; any other value gives the FBA kind alone.
std::span<const std::string_view> show_kinds(std::string_view show);

using SnapRow = ingest::inventory::Row;
using OwnRow = ingest::mfn_stock::StoredRow;

// The FBA quantity that counts under `scope` (nested: fulfillable, + inbound, + reserved for
// customers); any other scope counts as "fulfillable".
std::int64_t scope_qty(const SnapRow& row, std::string_view scope);
// Inbound quantity: in a shipment plan, shipped and being received.
std::int64_t inbound_qty(const SnapRow& row);

// (first day, last day) of the `n` days ending yesterday; today absent: the machine's local date.
std::pair<std::string, std::string> sales_window(int n, std::optional<std::chrono::year_month_day> today = std::nullopt);

// Units sold per seller SKU from `dfrom` to `dto` (both included), lines not cancelled and not of an
// excluded order. FBA pace: lines not self-shipped (unknown channels count); own pace: self-shipped
// lines only. The per-SKU forms read the given SKUs in IN lists of 900; the "all" forms read every
// SKU in one grouped query.
using Sold = std::unordered_map<std::string, std::int64_t>;
Sold sold_by_sku(SQLite::Database& con, const std::string& dfrom, const std::string& dto,
                 const std::vector<std::string>& skus);
Sold sold_all(SQLite::Database& con, const std::string& dfrom, const std::string& dto);
Sold sold_self_by_sku(SQLite::Database& con, const std::string& dfrom, const std::string& dto,
                      const std::vector<std::string>& skus);
Sold sold_self_all(SQLite::Database& con, const std::string& dfrom, const std::string& dto);
// The units of one SKU; 0 when it sold none.
std::int64_t units(const Sold& sold, const std::string& sku);

// stock ÷ (sold ÷ n); absent when nothing was sold, n is not positive or the result is not finite.
std::optional<double> days_left(double stock, double sold, int n);
// True when `days` is known and at most `threshold`.
bool alert(std::optional<double> days, int threshold);
// True when `stock` lasts at most `days` days at the pace of `sold` units in `n` days, compared in
// whole numbers (stock × n ≤ days × sold), so that a stock of exactly that many days is never lost
// to the rounding of a division; false when nothing was sold or n is not positive.
bool lasts_at_most(std::int64_t stock, std::int64_t sold, int n, int days);

// (instant, SKU -> row) of the current FBA snapshot; a fetch without rows has an instant and no
// rows; (absent, none) when never fetched.
std::pair<std::optional<std::string>, std::map<std::string, SnapRow>> latest(SQLite::Database& con);
// The same for the merchant stock.
std::pair<std::optional<std::string>, std::map<std::string, OwnRow>> own_latest(SQLite::Database& con);

// The group's seller SKUs, ascending (SKUs without orders included).
std::vector<std::string> product_skus(SQLite::Database& con, std::int64_t product_id);

struct Stock {
  std::int64_t qty = 0;
  std::optional<double> days;
  bool alert = false;
  std::optional<std::string> status;  // own stock only: the listing status
  bool operator==(const Stock&) const = default;
};

// The FBA column of one group.
struct FbaStock {
  std::optional<std::string> taken_at;
  std::string scope;
  int window = 0;
  int alert_days = 0;
  std::optional<Stock> product;  // from the summed quantities and sales, not averaged
  std::map<std::string, Stock> skus;
  // {taken_at, scope, window, alert_days, product, skus}; a SKU is {qty, days, alert}.
  nlohmann::ordered_json to_json() const;
};

// The own-stock column of one group; no group total.
struct OwnStock {
  std::optional<std::string> taken_at;
  bool waiting = false;
  int window = 0;
  int alert_days = 0;
  std::map<std::string, Stock> skus;
  // {kind: "own", taken_at, waiting, window, alert_days, skus}; a SKU is {qty, days, alert, status}.
  nlohmann::ordered_json to_json() const;
};

// The group's SKUs present in the FBA snapshot (a SKU never stored at FBA is left out).
FbaStock product_stock(SQLite::Database& con, std::int64_t product_id, std::string_view scope, int window,
                       int threshold, std::optional<std::chrono::year_month_day> today = std::nullopt);
// The group's SKUs present in the merchant stock; a negative listed quantity counts 0. `now` (for
// `waiting`) absent: the process clock.
OwnStock own_stock(SQLite::Database& con, std::int64_t product_id, int window, int threshold,
                   std::optional<std::chrono::year_month_day> today = std::nullopt,
                   std::optional<core::Instant> now = std::nullopt);

}  // namespace profit::inventory
