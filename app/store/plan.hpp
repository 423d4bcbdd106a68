// The data-source plan: for each data group (`sp`, `ads`) whether its data comes through Amazon's
// APIs or from report files in the watched folder. Stored as JSON in the setting `plan`; this is
// the one place that reads it, and the one that turns it into the step list of an ingest run.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace store {

inline constexpr std::array<std::string_view, 2> GROUPS{"sp", "ads"};
inline constexpr std::array<std::string_view, 2> MODES{"api", "file"};
inline constexpr std::string_view KEY = "plan";
inline constexpr std::array<std::string_view, 10> SP_STEPS{
    "orders", "inventory", "catalog", "promotions", "settlement",
    "finances", "fees", "orders_old", "stocktake", "mfn_stock"};
inline constexpr std::array<std::string_view, 4> ADS_STEPS{"ads_product", "ads_brand", "ads", "ads_invoice"};
inline constexpr std::array<std::string_view, 2> COMPUTE_STEPS{"compute_quick", "compute"};
inline constexpr std::string_view FILES_KEY = "files";

enum class Mode { api, file };

// A plan has exactly the two groups, each "api" or "file".
struct Plan {
  Mode sp = Mode::api;
  Mode ads = Mode::api;
  bool operator==(const Plan&) const = default;
  // The mode of a group; absent for a name outside GROUPS.
  std::optional<Mode> of(std::string_view group) const;
  // {"sp": …, "ads": …} in that order.
  nlohmann::ordered_json to_json() const;
  // The stored text: that object as JSON, members in order, non-ASCII written as it is.
  std::string stored() const;
};

inline constexpr Plan DEFAULT{};

// DEFAULT with each group taken from `value` when it is a mapping holding one of MODES there;
// everything else is ignored.
Plan normalize(const nlohmann::json& value);
// The stored plan, normalised; DEFAULT when there is none or it cannot be read. Never fails.
Plan load(SQLite::Database& con);
// The plan `value` asks for; throws core::UserError with the developer panel's sentence when it is
// not a mapping or holds a group with a value other than MODES. Absent groups keep the default.
Plan validate(const nlohmann::json& value);
// validate, then upserts the setting (no commit of its own). Database errors reach the caller.
Plan save(SQLite::Database& con, const nlohmann::json& value);

bool uses_api(const Plan& plan, std::string_view group);
bool any_file(const Plan& plan);
// Groups on "api", in the order sp, ads.
std::vector<std::string> api_groups(const Plan& plan);
// The step keys of one run: `all` in order, narrowed to `only` when that is given and not empty,
// without SP steps unless sp is "api", without advertising steps unless ads is "api", and with
// FILES_KEY only first, when `files` is on, some group reads files and `only` is absent, empty or
// names it.
std::vector<std::string> step_keys(const Plan& plan, const std::vector<std::string>& all,
                                   const std::optional<std::vector<std::string>>& only = std::nullopt,
                                   bool files = true);

}  // namespace store
