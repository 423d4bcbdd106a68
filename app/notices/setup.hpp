// The first-run guide: the record (setting `setup`) with the user's answers and whether the guide
// is finished, and the judgement of where a new user stands. Whether a step is done is judged from
// the data on every call; the record holds only what the data cannot tell. A damaged record counts
// as finished and is never rewritten, so the guide never blocks the application.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/store/plan.hpp"

namespace SQLite {
class Database;
}

namespace notices::setup {

inline constexpr std::string_view KEY = "setup";

// The steps in order and their labels; the ingest step has its own label under the file plan.
inline constexpr std::array<std::string_view, 5> STEPS{"excel", "link", "ads", "ingest", "cost"};
inline constexpr std::array<std::string_view, 5> LABELS{"Excel版から移す", "Amazonと連携", "広告レポートの設定",
                                                        "取り込み", "原価の入力"};
inline constexpr std::string_view FILE_INGEST_LABEL = "ファイルの取り込み";
inline constexpr std::array<std::string_view, 2> EXCEL_CHOICES{"yes", "no"};
inline constexpr std::array<std::string_view, 2> ADS_CHOICES{"done", "none"};
inline constexpr int EXISTING_RUNS = 50;  // newest full runs looked at for an existing user
inline constexpr int UNGROUPED_DAYS = 90;

inline constexpr std::string_view BAD_EXCEL = "Excel版の答えは「使っていた」か「使っていなかった」です";
inline constexpr std::string_view BAD_ADS = "広告の答えは「設定した」か「広告は出していない」です";
inline constexpr std::string_view ORDERS_GAP = "注文の一部の期間が取れていません";
inline constexpr std::string_view NO_REPORT =
    "レポートが見つかりませんでした。「ダウンロード」フォルダに置いてから、もう一度押してください";

// The record; absent when there is no row or it cannot be read. A row that is not a JSON object,
// or whose `status` is neither "active" nor "done", reads as {v 1, status "done", why "broken"}.
std::optional<nlohmann::ordered_json> read(SQLite::Database& con);

// The record, created on first use: "done"/"existing" for a user who already used the
// application, else "active"/"new" followed by prepare_first. Two callers at once agree.
nlohmann::ordered_json ensure(SQLite::Database& con, const store::Plan& plan);
// The first ingest's range for a new user under the SP API plan: the two-year Finances backfill and
// the order-history repair marked done while there are no order lines. Repeatable.
void prepare_first(SQLite::Database& con, const store::Plan& plan);
// Store an answer while the guide is active (otherwise the record is returned unchanged);
// core::UserError BAD_EXCEL / BAD_ADS for a value outside the choices.
nlohmann::ordered_json answer_excel(SQLite::Database& con, std::string_view choice);
nlohmann::ordered_json answer_ads(SQLite::Database& con, std::string_view choice);
// After a successful spreadsheet import: the `excel` answer becomes "yes" while the guide is
// active. Never fails; returns `result` unchanged.
nlohmann::ordered_json note_excel(SQLite::Database& con, nlohmann::ordered_json result);
// Marks the guide done with `why`; a record already done (or damaged) is returned as it is.
nlohmann::ordered_json finish(SQLite::Database& con, std::string_view why = "finished");

struct LastRun {
  std::string status, message, started_at;
};
// What the steps are judged from: counts only.
struct Facts {
  bool orders_fetched = false;
  std::int64_t excel_months = 0, excel_hold = 0, ads_imported = 0;
  bool ingest_ok = false;
  std::optional<LastRun> last;
  std::int64_t orders_n = 0, sku_n = 0;
  std::int64_t cost_ready = 0, cost_total = 0;
  std::int64_t ungrouped_n = 0;  // sold in the last UNGROUPED_DAYS business days, in no real group
};
Facts facts(SQLite::Database& con);

// What the view needs besides the record and the facts.
struct Env {
  store::Plan plan;
  std::vector<std::string> missing;  // missing keys of the groups linked by API; may hold the unreadable mark
  std::string mode;                  // the SP-API authorisation mode, "relay" or "direct"
  bool running = false;              // an ingest runs
};
// The answer of the guide's routes: {done: true} for a finished record or when every step is done
// or skipped; otherwise the steps with their states and each step's details.
nlohmann::ordered_json view(const nlohmann::ordered_json& record, const Facts& facts, const Env& env);
// Finishes an active record when `answer` is {done: true}; answers `answer`.
nlohmann::ordered_json finish_if_done(SQLite::Database& con, nlohmann::ordered_json answer);

}  // namespace notices::setup
