// The support report: one text describing the installation (versions, the Amazon link, the notice
// feed, the intake rows, the last runs, data volumes, settings, the log's tail) that the seller may
// send to the maker. No credential value is ever put in; the whole text passes a masking step that
// removes known secret values, account identifiers, names in paths, e-mail addresses, telephone
// numbers and token shapes. Every section is built on its own, so a broken installation still
// gets its report.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/config.hpp"
#include "app/core/timez.hpp"
#include "app/platform/errors.hpp"

namespace notices::support_report {

inline constexpr std::size_t LOG_TAIL = 1048576;
inline constexpr std::size_t LOG_LINE_MAX = 4000;  // LINE_MAX is a POSIX macro
inline constexpr int JOBS = 30;
inline constexpr std::size_t TEXT_MAX = 300;
inline constexpr std::array<std::string_view, 36> SAFE_SETTINGS{
    "plan",           "setup",           "sync_health",      "fee_recalc_from",     "ads_skipped_at",
    "notice_on",      "credentials_saved_at", "sp_secret_saved_at", "ads_secret_saved_at", "auto_on_start",
    "auto_bg",        "schedule_ver",    "daily_at",         "quick_auto_min",      "group_ask_on_start",
    "acct_software",  "acct_period_unit", "acct_journal_mode", "acct_close_month",  "acct_close_day",
    "acct_settle_cols", "acct_api_date", "acct_fin_backfill", "freee_issue_rule",   "freee_map_saved_at",
    "inv_alert_days", "inv_scope",       "inv_truncated",    "inv_window_days",     "show_units",
    "sum_range",      "stock_eval_hold", "promo_window_rev", "inv_show",            "mfn_stock_report",
    "stock_eval_hold_own"};
struct CountedTable {
  std::string_view table, date_col;  // date_col empty: none
};
inline constexpr std::array<CountedTable, 9> TABLES{{{"order_line", "biz_date"},
                                                     {"daily_metric", "biz_date"},
                                                     {"ads_product_daily", "biz_date"},
                                                     {"ads_daily", "biz_date"},
                                                     {"settlement_line", ""},
                                                     {"inventory_snapshot", ""},
                                                     {"mfn_stock", ""},
                                                     {"product", ""},
                                                     {"sku", ""}}};
inline constexpr std::array<std::string_view, 1> MARKETPLACES{"A1VC38T7YXB528"};

// Display name and value, masked wherever the value occurs.
using Known = std::vector<std::pair<std::string, std::string>>;

// The values of the credential file under its secret key names, the seller id, the store name,
// the two client ids and the advertising profile id, COMPUTERNAME, then `extra`; only values that
// trimmed hold at least 6 characters (pure ASCII) or 2 (other text) and are no marketplace id.
// An unreadable credential file leaves its values out.
Known known_values(const core::AppPaths& paths, const Known& extra = {});

// What the masking step needs of the machine: the home folder and whether the Mac rules apply.
struct ScrubEnv {
  std::string home;
  bool mac = false;
  static ScrubEnv here();
};
// The masking step: the home folder, the known values (longest first), the shape rules in order,
// the Mac rules on a Mac.
std::string scrub(std::string_view text, const Known& known, const ScrubEnv& env = ScrubEnv::here());
// The e-mail rule alone, for comparisons of the masking's cost.
std::string _email_rule(std::string_view text);
// Masks the longest beginning of a known value (shorter than the value, at least its minimum
// length) that ends `text`, a final "…" set aside.
std::string mask_tail(std::string_view text, const Known& known);
// A value shown in the report: masked, tail-masked, line breaks as blanks, cut to `max` code
// points with "…".
std::string cut(std::string_view text, const Known& known, std::size_t max = TEXT_MAX,
                const ScrubEnv& env = ScrubEnv::here());

// A missing or unopenable database; its text stands in the sections that need one.
class NoDatabase : public platform::AppError {
 public:
  using platform::AppError::AppError;
  const char* kind() const noexcept override { return "NoDatabase"; }
};

struct BuildOptions {
  std::optional<core::AppPaths> paths;  // the current ones when absent
  std::string last_error;               // the page's last error text
  Known extra;                          // more values to mask
  std::optional<core::Instant> now;     // the process clock's now when absent
  std::optional<ScrubEnv> env;          // the machine's when absent
};
// The masked text of the report, LF line ends, one LF at the end.
std::string build(const BuildOptions& opt = {});

}  // namespace notices::support_report
