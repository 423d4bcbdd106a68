// Product groups: which SKUs the seller counts as one product. A regrouping applies to the whole
// history at once and recomputes only the touched groups; deleting a group takes what refers to it
// along. Also the proposals that place SKUs which newly moved but belong to no group yet.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/sku_lines.hpp"

namespace SQLite {
class Database;
}

namespace profit::groups {

// Longest group name, in characters (NAME_MAX itself is a POSIX macro of <limits.h>).
inline constexpr std::size_t GROUP_NAME_MAX = 60;
inline constexpr std::size_t AUTO_NAME_MAX = 22;  // longest generated group name, in characters
inline constexpr int STALE_DAYS = 90;             // an unassigned SKU idle this long is stale
inline constexpr std::string_view SYSTEM = "system";
// SQL condition on `acct_txn` aliased `t`: a row that moved money.
inline constexpr std::string_view ACCT_NONZERO =
    "(t.m_principal <> 0 OR t.m_fee <> 0 OR t.m_fba_fee <> 0 OR t.m_promo <> 0 OR t.m_points <> 0 OR "
    "t.m_other_fee <> 0 OR t.m_other <> 0)";
// Sources of sale periods that the next ingest brings back.
inline constexpr std::array<std::string_view, 2> REFETCH_SALE{"promotion_api", "coupon_api"};
// Tables whose rows of a group go with it, in the order they are deleted.
inline constexpr std::array<std::string_view, 5> REFERRING{"day_mark", "sale_period", "portfolio_map",
                                                            "daily_metric", "metric_basis"};

struct KeepWord {
  std::string_view key, label;
};
// The records of a group that nothing restores once deleted, with the words the log uses.
inline constexpr std::array<KeepWord, 4> KEEP_WORDS{{{"excel", "過去の数字（Excel版から移した分）"},
                                                     {"mark", "目印"},
                                                     {"sale", "手で入れたセール"},
                                                     {"portfolio", "広告ポートフォリオの対応"}}};

inline constexpr std::string_view NO_SKUS = "SKUが指定されていません";
inline constexpr std::string_view DOUBLE_SUBMIT = "同じ操作が二重に届きました。もう一度お試しください";

// The counts of KEEP_WORDS, in that order.
using Keepsake = std::array<std::int64_t, KEEP_WORDS.size()>;
Keepsake keepsake(SQLite::Database& con, std::int64_t product_id);

// The SKU entries of `sku` rows (of one group, or of every real group and 9998), ordered by
// revenue, highest first, SKUs without orders last, then by SKU.
nlohmann::ordered_json _sku_rows(SQLite::Database& con, std::optional<std::int64_t> product_id = std::nullopt);

// The group screen: `groups`, `unassigned`, `stale_days`, `stale_n`, `fresh_n`. An empty group
// also carries `keep`: its non-zero keepsake counts by key, what deleting it would lose for good.
// `lines`: every SKU's order-line sums (line_facts), read anew when not given.
nlohmann::ordered_json overview(SQLite::Database& con, const LineFacts* lines = nullptr);

// How the recompute of a move of `skus` over [first, last] writes: in one block with the metric
// table's secondary indexes built again at its end (WriteMode::whole) when it spans at least
// MIN_WHOLE_MONTHS months and those SKUs hold at least half of the order lines (and WHOLE_MIN_LINES),
// so that most of the table is rewritten anyway; else month by month.
inline constexpr std::int64_t WHOLE_MIN_LINES = 20000;
WriteMode _recompute_mode(SQLite::Database& con, const std::vector<std::string>& skus, const std::string& first,
                          const std::string& last);

// Deletes the given groups that are empty and hold nothing irreplaceable: `dropped` (names) and
// `kept` (`product_id`, `name`, `keep`).
nlohmann::ordered_json drop_emptied(SQLite::Database& con, const std::vector<std::int64_t>& ids,
                                    const core::LogFn& log = {});
// Recomputes the groups over the whole order history; rows written plus dropped (0 without
// groups or order lines). With `moved` (the SKUs whose group changed), only over the days on
// which those SKUs have any fact (order lines, advertising, promotion costs by SKU or by their
// ASIN): no other day of any group can change. Then the groups that carry an ASIN of those SKUs
// with deal or coupon fees, and 9999, are recomputed too: such fees follow the smallest group
// carrying the ASIN, which a move can change. Logs what it recomputes before it starts.
std::int64_t _touch(SQLite::Database& con, const std::vector<std::int64_t>& ids, const core::LogFn& log = {},
                    const std::vector<std::string>* moved = nullptr);

// Moves the SKUs into `target` or, without one, into a new group named `name` (else the first
// SKU). The moves land in one write block (a savepoint inside the caller's transaction); with
// `recompute` the touched groups are recomputed afterwards and the emptied ones tidied. A
// recompute that fails leaves the moves in place and passes its error on.
nlohmann::ordered_json assign(SQLite::Database& con, const std::vector<std::string>& skus,
                              std::optional<std::int64_t> target, std::optional<std::string> name,
                              const core::LogFn& log = {}, bool recompute = true);
// Moves the SKUs to 9998 and recomputes the groups that held them: `removed`, `recomputed`.
nlohmann::ordered_json unassign(SQLite::Database& con, const std::vector<std::string>& skus,
                                const core::LogFn& log = {});

// The name trimmed; a user error when it is blank or longer than GROUP_NAME_MAX characters.
std::string check_name(std::string_view name);
// The real groups called exactly `name` (`product_id`, `display_name`), leaving out `except`.
nlohmann::ordered_json same_name(SQLite::Database& con, std::string_view name,
                                 std::optional<std::int64_t> except = std::nullopt);
// Renames a real group; a system row or an unknown id is left alone. Answers `product_id`, `name`.
nlohmann::ordered_json rename(SQLite::Database& con, std::int64_t product_id, std::string_view name);
// Ends ("discontinued") or resumes ("active") a real group: `product_id`, `status`.
nlohmann::ordered_json set_status(SQLite::Database& con, std::int64_t product_id, bool active);
// Puts each SKU into a discontinued group of its own and recomputes, all in one transaction:
// `retired`, `groups`, `recomputed`, `message`.
nlohmann::ordered_json retire(SQLite::Database& con, const std::vector<std::string>& skus,
                              const core::LogFn& log = {});
// Deletes an empty real group with its referring rows in one transaction: `deleted`, `name`, `lost`.
nlohmann::ordered_json drop_group(SQLite::Database& con, std::int64_t product_id, const core::LogFn& log = {});

// The proposals for SKUs that moved in the last `days` days (absent: the whole history) but sit
// in no real group; writes nothing.
nlohmann::ordered_json newcomers(SQLite::Database& con, std::optional<int> days = 7, const LineFacts* lines = nullptr);
// Applies proposals (`to_existing`, `to_new`) in one write block with one recompute at its end:
// `moved`, `groups`, `recomputed`, `names`, `since`, `message`.
nlohmann::ordered_json apply_newcomers(SQLite::Database& con, const nlohmann::ordered_json& proposal,
                                       const core::LogFn& log = {});

// The proposals of `days` built again and, when `skus` is given, cut down to those SKUs (new
// groups left without any dropped), then applied in one write block; "動かすものはありませんでした"
// with `moved` 0 when nothing is left.
nlohmann::ordered_json apply_chosen(SQLite::Database& con, std::optional<int> days,
                                    const std::optional<std::vector<std::string>>& skus, const core::LogFn& log = {});

// Characters (code points) of a text, and its first `n` characters.
std::size_t chars(std::string_view s);
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace profit::groups
