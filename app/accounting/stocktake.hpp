// The stock take around the capture of the intake: spot days beside the monthly take days, a
// business year's take days with their fetch and capture state, the seller's adjustment steps of
// wrong FBA ledger counts and the own stock kept outside Amazon, typed per take day and SKU.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/errors.hpp"
#include "app/ingest/ledger.hpp"
#include "app/ingest/stock_capture.hpp"
#include "app/profit/sales_tax.hpp"

namespace SQLite {
class Database;
}

namespace accounting {

using ingest::capture;
using ingest::capture_safe;
using ingest::day_end;
using ingest::near_days;
using ingest::take_day;

inline constexpr int HISTORY_MONTHS = 18;
inline constexpr int SPOT_AHEAD = 370;   // days ahead of today a spot day may lie
using ingest::ledger::LAG_DAYS;
using ingest::ledger::REACH_DAYS;
inline constexpr std::int64_t OWN_MAX = 10'000'000;
inline constexpr std::size_t REASON_MAX = 300;
inline constexpr std::size_t SKU_MAX = 200;

inline constexpr std::string_view BAD_DAY = "棚卸日が正しくありません";
inline constexpr std::string_view BAD_SKU = "SKUが正しくありません";

// --- take days --------------------------------------------------------------------------------

// The day `n` days after the date `day` ("YYYY-MM-DD"; negative `n` goes back).
std::string shift_day(std::string_view day, int n);
// Today in Japan time through the process clock.
std::string jst_today();

// The first ten characters as a real date of the years 2000 to 2100, else UserError BAD_DAY.
std::string valid_day(std::string_view v);
// A JSON value as valid_day reads it: a text as it stands, null as empty, anything else as written.
std::string valid_day_value(const nlohmann::ordered_json& v);

// The current monthly take day of the month of `day` ("YYYY-MM-DD").
std::string monthly_day_of(SQLite::Database& con, std::string_view day);

std::vector<std::string> spot_days(SQLite::Database& con);

struct SpotAdded {
  std::string day;
  bool added = false;
};
// Adds a spot day from today − 540 to today + 370 days; `today` defaults to today in Japan time.
SpotAdded add_spot(SQLite::Database& con, std::string_view day, std::optional<std::string> today = std::nullopt);
// Removes a spot day with its ledger, inbound and own counts (never adjustment steps); false for a
// day that is no removable spot day.
bool remove_spot(SQLite::Database& con, std::string_view day);
// Days holding own stock that are neither spot days nor their current monthly take day.
std::vector<std::string> orphan_days(SQLite::Database& con);
// {year, close_day, days, default, orphans}: the year's monthly take days and spot days in order.
nlohmann::ordered_json year_days(SQLite::Database& con, int fy, std::optional<std::string> today = std::nullopt);
// {ledger_status, ledger_at, ledger_note, snap_at, snap_src, tries} of the day; empty texts (and
// tries empty) when the day has no row.
nlohmann::ordered_json state(SQLite::Database& con, std::string_view day);

// --- adjustments and own stock ----------------------------------------------------------------

// The steps and the ledger counts they are matched with live with the ledger fetch, which moves
// steps back to a newly stored older day.
using ingest::ledger::extend_fixes;
using ingest::ledger::fixes;
using ingest::ledger::Fixes;
using ingest::ledger::FixStep;
using ingest::ledger::ledger_qty;

// (step in force, step not holding) on a day whose ledger count is `led`.
std::pair<std::optional<FixStep>, std::optional<FixStep>> pick_fix(const std::vector<FixStep>* steps,
                                                                   std::string_view day, std::int64_t led);
// A count as the screen sends it (absent or empty is 0), 0 to OWN_MAX; else the three refusals
// naming `what`.
std::int64_t _count(const nlohmann::ordered_json& v, std::string_view what);

struct FixSet {
  std::string sku;
  std::int64_t fba_qty = 0, ledger_was = 0;
  std::string from_day;
};
// Enters the actual FBA count of a SKU on a day, starting at the earliest fetched monthly take day
// of the unbroken run of equal ledger counts before it. One transaction.
FixSet set_fix(SQLite::Database& con, std::string_view day, std::string_view sku,
               const nlohmann::ordered_json& fba_qty, std::string_view reason);
// Deletes the step holding (or not holding) on `day`, or every step of the SKU without a day.
bool clear_fix(SQLite::Database& con, std::string_view sku, std::optional<std::string_view> day);

// Own stock changed by another window since the screen read it (answered 409).
class Stale : public core::Conflict {
 public:
  explicit Stale(std::int64_t cur);
  std::int64_t cur;
};

struct OwnSet {
  std::string day, sku;
  std::int64_t qty = 0;
};
// Writes (or with 0 deletes) own stock when the stored count still equals `was`, else Stale.
OwnSet set_own(SQLite::Database& con, std::string_view day, std::string_view sku, const nlohmann::ordered_json& qty,
               const nlohmann::ordered_json& was);

// --- valuation --------------------------------------------------------------------------------

inline constexpr int SELL_DAYS = 30;
inline constexpr int TAX_LOOKBACK_DAYS = 120;

struct CostAt {
  std::optional<double> cost;  // unit cost including tax
  std::string from;            // the day the cost was entered, or empty
  std::string flag;            // "", "before", "legacy" or "none"
};

// Every SKU's unit costs, read whole at construction (entered costs, cost switches, legacy costs).
class PurchaseCostBook {
 public:
  explicit PurchaseCostBook(SQLite::Database& con);
  CostAt at(const std::string& sku, std::string_view day) const;

  struct Entry {
    std::string day;
    std::optional<double> cost;
  };

 private:
  std::map<std::string, std::vector<Entry>> entered_, switched_;
  std::map<std::string, double> legacy_;
};

using profit::sales_tax::TaxRates;

// The tax-rate model loaded for the 120 days up to the take day.
TaxRates tax_rates(SQLite::Database& con, std::string_view day);
// (rate, guessed) of a cost: the SKU's rate at the entered day (or the take day), else the day's
// default rate as a guess; (0.1, true) without a model.
std::pair<double, bool> cost_rate(const TaxRates* model, const std::string& sku, std::string_view from,
                                  std::string_view day);

struct SellPrice {
  double price = 0;
  std::string flag;  // "avg" or "last"
  std::string day;   // the sale day of "last"
};
// Selling prices after discounts: the 30-day average, else the last day with sales.
std::map<std::string, SellPrice> sell_prices(SQLite::Database& con, std::string_view day,
                                             const std::vector<std::string>& skus);
// SKU -> product name for the SKUs that are in the product master (the name may be empty).
std::map<std::string, std::string> stock_names(SQLite::Database& con, const std::vector<std::string>& skus);

struct Counts {
  std::int64_t sellable = 0, unsellable = 0, transit = 0, working = 0, shipped = 0, receiving = 0, own = 0;
};
std::map<std::string, Counts> counts(SQLite::Database& con, std::string_view day);

// What several take days' rows may share instead of reading it again per day.
struct StockShared {
  const PurchaseCostBook* book = nullptr;
  const TaxRates* model = nullptr;
  const std::map<std::string, std::string>* names = nullptr;
  const Fixes* fixes = nullptr;
  bool totals_only = false;  // leave `rows` empty (the expense breakdown needs only the totals)
};
// {day, rows, totals, state, stale} of a take day.
nlohmann::ordered_json stock_rows(SQLite::Database& con, std::string_view day, const StockShared& shared = {});
// stock_rows of valid_day(day) with the orphaned own-stock days.
nlohmann::ordered_json view(SQLite::Database& con, std::string_view day);
// {month: the stock rows r41-r43 of its monthly take day, or null}.
nlohmann::ordered_json ledger_stock(SQLite::Database& con, const std::vector<std::string>& yms);

struct Stranded {
  std::string sku;
  std::int64_t qty = 0;
  std::string prev, cur;
};
// SKUs whose FBA stock stood unchanged over the two latest fetched monthly take days while the
// latest inventory snapshot shows none of them, largest quantity first.
std::vector<Stranded> stranded(SQLite::Database& con);
// The notices row about stranded stock, or null.
nlohmann::ordered_json notice_row(SQLite::Database& con);

}  // namespace accounting
