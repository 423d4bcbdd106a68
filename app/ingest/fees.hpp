// Fee estimates: Amazon's referral and FBA fees of exactly the (ASIN, unit price) pairs sold in
// the last 45 days and not yet cached, asked 20 pairs a request and kept with the day they were
// asked; and the lookup that picks, for a sale day, the observation that applies (the newest on
// or before the day, else the earliest within 30 days after it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/core/config.hpp"
#include "app/core/http_client.hpp"

namespace SQLite {
class Database;
}
namespace platform {
class Clock;
}

namespace ingest::fees {

inline constexpr int BATCH = 20;
inline constexpr double PAUSE = 2.2;        // s between requests
inline constexpr double RETRY_WAIT = 20.0;  // s after a 429
inline constexpr int MAX_CALLS = 400;
inline constexpr int LOOKBACK = 45;   // days of sales whose prices are asked
inline constexpr int LATE_DAYS = 30;  // a later observation may serve a sale this many days back
inline constexpr std::chrono::seconds TIMEOUT{90};
inline constexpr std::string_view RECALC_KEY = "fee_recalc_from";

// The day's unit price in whole yen: floor(revenue / qty + 0.5).
std::int64_t price_key(double revenue, double qty);
// The same rule in SQL over a group of order lines; {0} stands for the table alias
// (fmt::format(fmt::runtime(PRICE_SQL), "o")). Null when the quantity sum is 0.
inline constexpr std::string_view PRICE_SQL =
    "CAST(ROUND(SUM({0}.item_price) * 1.0 / NULLIF(SUM({0}.quantity), 0)) AS INTEGER)";

// The sale day plus LATE_DAYS ("YYYY-MM-DD"); remembered for up to 8 192 sale days. An unreadable
// day gives the empty text.
std::string late_until(std::string_view biz_date);

struct FeeHit {
  std::optional<double> referral;
  std::optional<double> fba;
  std::string observed_on;
  bool late = false;
};

// The fee table of one computation: (seller SKU, unit price) -> observations, newest first. Built
// once per computation; a look-up hashes the key in place and allocates nothing.
class FeeTable {
 public:
  struct Obs {
    std::string observed_on;
    std::optional<double> referral;
    std::optional<double> fba;
  };
  void add(std::string sku, std::int64_t price, Obs obs);  // in newest-first order per key
  // The observations of a key, newest first; empty when none.
  std::pair<const Obs*, const Obs*> find(std::string_view sku, std::int64_t price) const;
  size_t size() const { return count_; }

 private:
  struct Key {
    std::string sku;
    std::int64_t price;
  };
  struct KeyView {
    std::string_view sku;
    std::int64_t price;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const KeyView& k) const noexcept;
    size_t operator()(const Key& k) const noexcept { return (*this)(KeyView{k.sku, k.price}); }
  };
  struct Eq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.price == b.price && std::string_view(a.sku) == std::string_view(b.sku);
    }
  };
  std::unordered_map<Key, std::vector<Obs>, Hash, Eq> lists_;
  size_t count_ = 0;
};

// The "ok" observations obtained no later than late_until(biz_to), joined to `sku` by ASIN so
// every SKU of the ASIN gets them, newest first per (SKU, price).
FeeTable lookup(SQLite::Database& con, std::string_view biz_to);
// The observation that applies to a sale day: the newest on or before it (not late), else the
// earliest within 30 days after it (late), else absent. Touches no database, never today's date.
std::optional<FeeHit> fee_at(const FeeTable& table, std::string_view sku, std::int64_t price,
                             std::string_view biz_date);

// The uncached (ASIN, price) pairs sold from today - `days` to today (at most `limit`).
// `today` absent: the machine's local date.
std::vector<std::pair<std::string, std::int64_t>> want(SQLite::Database& con, int days = LOOKBACK,
                                                       int limit = BATCH * MAX_CALLS,
                                                       std::optional<std::string> today = std::nullopt);

// Marks recomputation from `observed_on` minus LATE_DAYS.
void mark_recalc(SQLite::Database& con, std::string_view observed_on);

struct Result {
  int asked = 0;
  int stored = 0;
  int failed = 0;
  int calls = 0;
};

// Asks for and stores the estimates. `headers` is asked before every request. Network and token
// errors are raised; batches stored before them stay stored. Waits go through `clock` (the process
// clock when null).
Result ingest(SQLite::Database& con, const std::string& base, const core::HeaderProvider& headers,
              const std::string& marketplace, const core::LogFn& log, int days = LOOKBACK,
              platform::Clock* clock = nullptr, std::optional<std::string> today = std::nullopt);

// Developer subcommand `fees`.
int main(const std::vector<std::string>& args);

}  // namespace ingest::fees
