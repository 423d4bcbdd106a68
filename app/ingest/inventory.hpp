// FBA inventory snapshots: every SKU's quantities in Amazon's warehouses, read page by page from
// the FBA Inventory API (inventory summaries) into `inventory_snapshot`. Only the newest snapshot
// is held; it is replaced whole after a fetch has ended, never by an older one. The watched-folder
// reader of inventory files stores its snapshots through the same operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/config.hpp"
#include "app/core/http_client.hpp"
#include "app/core/timez.hpp"

namespace SQLite {
class Database;
}
namespace platform {
class Clock;
}

namespace ingest::inventory {

inline constexpr std::string_view STATE_KEY = "inventory";
inline constexpr double RETRY_WAIT = 20.0;  // s after a 429
inline constexpr double PAUSE = 0.6;        // s between pages
inline constexpr int MAX_PAGES = 1200;
inline constexpr int QUICK_MIN = 60;  // a quick run skips the fetch within this many minutes
inline constexpr std::chrono::seconds TIMEOUT{60};

using Params = std::vector<std::pair<std::string, std::string>>;

// One page of inventory summaries. Any object with the same `get` can stand in for it.
class InventoryClient {
 public:
  // `base` loses trailing slashes; `headers` is asked before every request. Waits through `clock`.
  InventoryClient(std::string base, std::string marketplace, core::HeaderProvider headers,
                  platform::Clock* clock = nullptr);
  virtual ~InventoryClient() = default;
  // The decoded JSON of one page. A 429 waits RETRY_WAIT and asks once more; a final status of
  // 400 or above raises "在庫APIが {status} を返しました: {body}" (200 characters of the body).
  virtual nlohmann::json get(const Params& params);

 private:
  std::string base_;
  std::string mp_;
  core::HeaderProvider headers_;
  platform::Clock* clock_;
};

struct Row {
  std::string seller_sku, asin, fnsku;
  std::int64_t fulfillable = 0, unsellable = 0, inbound_working = 0, inbound_shipped = 0,
               inbound_receiving = 0, reserved_customer = 0, reserved_total = 0, researching = 0;
  std::string taken_at_utc;
};

// Rows of a list of summaries, all at `taken_at`; rows without SKU are dropped. Every quantity
// passes the number check (raises UserError on a value no real answer holds).
std::vector<Row> to_rows(const nlohmann::json& summaries, const std::string& taken_at);

// Every summary, in the order received. `truncated` (when given) says whether the page cap cut
// the walk. `sleep` pauses between pages.
nlohmann::json fetch_all(InventoryClient& client, const std::string& marketplace,
                         const std::function<void(double)>& sleep, const core::LogFn& log,
                         bool* truncated = nullptr);

// Whether storing `rows` taken at `at` would move the inventory back in time.
bool is_stale(SQLite::Database& con, const std::vector<Row>& rows, const std::string& at);
// Replaces the snapshot in one transaction; answers the number of rows given, 0 when stale.
// Without rows the zero-row marker holds `at`; with rows it is removed.
int store(SQLite::Database& con, const std::vector<Row>& rows, const std::string& at);
// When the current inventory was taken (the snapshot, else the zero-row marker), absent if never.
std::optional<std::string> taken_at(SQLite::Database& con);
// Minutes since taken_at (fractional); absent when never taken or unreadable.
std::optional<double> age_minutes(SQLite::Database& con, std::optional<core::Instant> now = std::nullopt);

struct Result {
  int stored = 0;
  bool skipped = false;
  std::string message;
  std::optional<std::string> taken_at;
  bool truncated = false;
  std::optional<std::string> capture_note;
};

// The run step's fetch. A quick run skips within QUICK_MIN minutes of the last snapshot. `client`
// absent: an InventoryClient over `base` and `headers`.
Result ingest(SQLite::Database& con, const std::string& base, const core::HeaderProvider& headers,
              const std::string& marketplace, const core::LogFn& log, bool quick = false,
              InventoryClient* client = nullptr, platform::Clock* clock = nullptr);

// Developer subcommand `inventory`.
int main(const std::vector<std::string>& args);

}  // namespace ingest::inventory
