// The package-independent core of the journal files: the packages and what each supplies, dates,
// whole yen, reference numbers, the export deals of a month and their journal lines, the export
// account map, the export ledger (nothing is imported twice), the export checks and the writing of
// finished files into the export folder.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}

namespace accounting {

using json = nlohmann::ordered_json;

// --- packages ---------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 3> SOFTWARES{"freee", "yayoi", "mf"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> SOFT_LABELS{{
    {"freee", "freee"}, {"yayoi", "弥生"}, {"mf", "マネーフォワード"}}};
inline constexpr std::array<std::string_view, 2> TRIAL{"yayoi", "mf"};

struct MapEntry {
  std::string account, sub, tax;
  bool operator==(const MapEntry&) const = default;
};
using ExportMap = std::map<std::string, MapEntry, std::less<>>;
using Rows = std::vector<std::vector<std::string>>;
using Refs = std::set<std::string, std::less<>>;

// Partner name and issue-date rule of the month exports.
struct Cfg {
  std::string partner = "Amazon";
  std::string issue_rule = "month_end";
};

// Name-length note of a package: heading, field ("account" or "sub"), cap in characters, note.
struct TextLimit {
  std::string_view heading, field;
  std::size_t cap;
  std::string_view note;
};

// What a package supplies. Built exports, deals, entries and blocks are JSON objects.
struct Spec {
  std::string software, label;
  bool trial = false, has_sub = false, check_text = false;
  // Names are checked by bad_control instead (a quoted UTF-8 file carries commas and any script).
  bool check_controls = false;
  std::string file_prefix;
  std::vector<std::string> map_keys;
  std::map<std::string, std::string, std::less<>> map_labels;
  std::map<std::string, std::vector<std::string>, std::less<>> tax_options;
  std::map<std::string, std::string, std::less<>> hints;
  std::function<ExportMap()> default_map;
  std::function<std::string(const json& deal)> fingerprint;
  // Raises core::UserError for rows the file cannot hold.
  std::function<std::string(const Rows& rows)> to_bytes;
  std::function<json(const json& journal, std::string_view unit, const Cfg& cfg, const ExportMap& map,
                     const Refs& posted)>
      build;
  std::function<json(json deals, const Cfg& cfg, const ExportMap& map)> build_settlement;
  // Yayoi and MoneyForward only.
  std::function<Rows(const json& entries)> rows_of;
  std::function<std::pair<json, json>(const json& entries, const Rows& rows, std::optional<std::size_t> nbytes)>
      limits;
};

// The package description; "知らない会計ソフトです: {software}" for any other id.
const Spec& spec(std::string_view software);

// --- vocabulary -------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 8> ROW_KEYS{"tax0",  "tax1",     "tax8", "tax10",
                                                          "promo", "shipping", "misc", "receivable"};
std::string_view row_label(std::string_view key);  // ROW_LABELS; empty for another key
inline constexpr std::array<std::string_view, 2> UNITS{"month", "payout"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> UNIT_LABELS{{
    {"month", "月まとめ"}, {"payout", "入金ごと"}, {"settlement", "締め期間ごと"}}};
inline constexpr std::array<std::string_view, 2> ISSUE_RULES{"month_end", "last_payout"};
inline constexpr std::string_view REF_PREFIX = "PL";
inline constexpr std::size_t REF_MAX = 20;
inline constexpr std::string_view PARTNER_DEFAULT = "Amazon";
inline constexpr std::string_view TAX_PENDING_HINT =
    "1%の税区分は、会計ソフトが名前を発表したらアプリの更新で選べるようになります";
inline constexpr std::string_view TAX_PENDING_FIX =
    "1%の税区分は、会計ソフトが名前を発表したらアプリの更新で選べるようになります。"
    "それまでは、この月は「会計ソフト入力」の数字を手で入れてください";

// Codes of the export checks.
namespace code {
inline constexpr std::string_view MAP_UNSAVED = "map_unsaved", ACCOUNT_UNSET = "account_unset",
                                  TAX_UNSET = "tax_unset", TAX_PENDING = "tax_pending", BAD_CHAR = "bad_char",
                                  COUNTER_CLASH = "counter_clash", COUNTER_BANK = "counter_bank",
                                  FROZEN = "frozen", NO_ROWS = "no_rows", IDENTITY_GAP = "identity_gap",
                                  UNSNAPPED = "unsnapped", TAX5 = "tax5", MONTH_OPEN = "month_open",
                                  UNMAPPED = "unmapped", NO_DATE = "no_date", REF_TOO_LONG = "ref_too_long",
                                  TOTAL_LE_0 = "total_le_0", ALREADY = "already", UNBALANCED = "unbalanced",
                                  NOT_WRITABLE = "not_writable", TOO_MANY_LINES = "too_many_lines",
                                  FIRST_ROW_SIDES = "first_row_sides", TOO_MANY_ROWS = "too_many_rows",
                                  TOO_BIG = "too_big", NONE = "none", UNPAID = "unpaid",
                                  HEADER_GAP = "header_gap", PARTIAL = "partial", MIXED_UNIT = "mixed_unit",
                                  NO_PAYOUT = "no_payout";
}  // namespace code

// {code, text} plus {fix} when `fix` is not empty.
json block(std::string_view code, std::string text, std::string fix = "");

// --- pure operations --------------------------------------------------------------------------

// YYYY-MM-DD to YYYY/MM/DD (every "-" to "/").
std::string fdate(std::string_view date);
// The last day of month YYYY-MM as YYYY/MM/DD.
std::string month_end_slash(std::string_view ym);
// Whole yen, halves away from zero; null, empty or non-numeric text count as 0.
long long yen(double v);
long long yen(const json& v);
// "+1,234", "-56", "0".
std::string signed_yen(double v);
std::string ref_number(std::string_view ym, std::string_view unit, std::string_view settlement_id, int n = 0);
std::string issue_date(std::string_view unit, std::string_view ym, std::string_view payout_date,
                       std::string_view rule, std::string_view last_payout);
json tax_unset_block(const std::vector<std::string>& options, std::string_view label);
// The `unsnapped` block of a journal view, or an empty array.
json rate_blocks(const json& journal);
// The month checks of every package, in order; `frozen` and `no_rows` end the list.
json month_checks(const json& journal);
// The export deals of a journal view (`ym`, `monthly`, `payouts`) for the unit.
json deals_of(const json& journal, std::string_view unit, const Cfg& cfg);
// {lines, omitted, adjust (null when none)}.
json lines_of(const json& deal, const ExportMap& map);
// lines_of stored on the deal: `lines`, `omitted`, `adjust` and `sum` (the sum of the lines).
void attach_lines(json& deal, const ExportMap& map);
// The text without surrounding blanks.
std::string trimmed(std::string_view s);
// A CP932 file of rows that are never quoted: each row must have `ncols` cells and every cell must
// pass bad_text, else the package's sentence; CR LF after every line, the header first if given.
std::string cp932_file(const Rows& rows, std::size_t ncols, std::string_view label,
                       const std::vector<std::string_view>& header = {});
// The rounding warning of a deal with an adjustment, or empty.
std::string rounding_warning(const json& deal);
// The first character a Yayoi or MoneyForward file cannot carry, or nothing.
std::optional<std::string> bad_text(std::string_view text);
// The first control character (C0, DEL, C1) or byte that is not UTF-8 in `text`, or nothing.
std::optional<std::string> bad_control(std::string_view text);
std::string shown(std::string_view ch);
// The deal's reference, etc. as the fingerprint's JSON text: ", " between elements, non-ASCII raw.
std::string json_text(const json& v);
std::string file_stem(std::string_view prefix, const json& built);
// The local time of the process clock (file names carry it).
std::tm local_tm();
// Writes the complete body under the first of 12 names that is not refused; {path, dir, name,
// renamed, bytes}. The body is written under a temporary name and renamed into place (a link at
// a name is replaced, never followed), the folder and the file the owner's only. `refusal`: the
// sentence when all 12 names are refused (the journal files' own sentence when empty).
json write_bytes(std::string_view body, std::string_view stem, const std::filesystem::path& out_dir,
                 std::string_view suffix = ".csv", std::string_view refusal = {});
// write_bytes, then `record` with its answer (the ledger rows and their commit). When `record`
// throws, the new file goes and an earlier file it replaced under the same name is put back.
json write_recorded(std::string_view body, std::string_view stem, const std::filesystem::path& out_dir,
                    const std::function<void(const json&)>& record);

// --- on a connection --------------------------------------------------------------------------

Cfg cfg_of(SQLite::Database& con);
ExportMap load_map(SQLite::Database& con, std::string_view software);
// Rows {key: {account, sub, tax}} one by one; the confirmation time only when all passed.
void save_map(SQLite::Database& con, std::string_view software, const json& rows);
std::optional<std::string> map_saved_at(SQLite::Database& con, std::string_view software);
json map_unsaved_block(SQLite::Database& con, std::string_view software, bool receivable = false);
Refs posted_refs(SQLite::Database& con, std::string_view software, std::optional<std::string_view> ym = {});
std::map<std::string, std::vector<std::string>> posted_elsewhere(SQLite::Database& con, std::string_view software,
                                                                 std::string_view ym);
// One ledger row per deal; the caller commits. A reference already logged fails on the key.
int insert_log(SQLite::Database& con, std::string_view software, const json& deals,
               std::optional<std::string> file, std::optional<std::string> ym, std::optional<std::string> unit,
               std::string_view how = "file");
int record(SQLite::Database& con, std::string_view software, const json& built, const std::string& file);
json export_log(SQLite::Database& con, std::optional<std::string_view> software = {},
                std::optional<std::string_view> ym = {});
int forget(SQLite::Database& con, std::string_view software, std::string_view ref);

}  // namespace accounting
