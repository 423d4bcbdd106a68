// Journal files by settlement period: one export deal per settlement (booked on its closing day,
// collected on its deposit), the state of every settlement of a fiscal year against the export
// ledger, the write of a ticked selection as one unit with its ledger rows, the marking of
// settlements entered by hand, and the guard between month exports and settlement exports.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounting/export_common.hpp"
#include "app/accounting/settlement.hpp"

namespace accounting::settle {

inline constexpr std::string_view SETTLE = "settlement";
inline constexpr std::string_view DONE_FILE = "done_file", DONE_MANUAL = "done_manual", TODO = "todo",
                                  UNPAID = "unpaid";
// {soft}: the package label.
inline constexpr std::string_view FIRST_NOTE =
    "ぺるかろで書き出す前に{soft}へ手で入れた締め期間は、チェックを外すか［ここまで入力済みにする］で入力済みにしてください"
    "（二重に入ります）";
inline constexpr std::string_view NOT_IN_YEAR = "その年度に無い締めです";
inline constexpr std::string_view LIST_CHANGED = "一覧が変わりました。読み直してから、もう一度押してください";
inline constexpr std::string_view DIGEST_CHANGED =
    "確認の画面を開いたあとで数字か設定が変わりました。もう一度［書き出す］を押して、確かめ直してください";
inline constexpr std::string_view CANNOT_WRITE = "書き出せません：";
inline constexpr std::size_t MONTHS_CHUNK = 500;

// A settlement's row of the export ledger for one package.
struct LogRow {
  std::string how, written_at, ref;
  long long amount = 0;
  std::optional<std::string> file;
};
using LogRows = std::map<std::string, LogRow, std::less<>>;  // settlement id -> row

// The business date now.
std::string today_jst();
std::string state_of(const SettlementMeta& m, const LogRows& log, std::string_view today);
// "書き出し済み（{M/D}）" from the Japan-time date of `written_at`, "書き出し済み" when unreadable.
std::string state_label(std::string_view state, const LogRow* row = nullptr);
bool markable(std::string_view state, const SettlementMeta& m);
// "PLS-{sid}", or "PLS" and the last 17 characters when that exceeds 20.
std::string settlement_ref(std::string_view sid);
// "締め {M/D}〜{M/D}" (+ "（推定）"), or "締め（決済番号 {sid}）" without any date.
std::string label_of(const SettlementMeta& m);
// The export deal of a settlement over its journal.
json settlement_deal(const SettlementMeta& m, const SettlementJournal& j);
// The deal's blocks in their fixed order.
json deal_problems(const SettlementMeta& m, const SettlementJournal& j, std::size_t n_unmapped, const json& deal,
                   std::string_view soft_label);
std::string mixed_text(std::string_view label, const std::vector<std::string>& months);

LogRows log_rows(SQLite::Database& con, std::string_view software);
std::set<std::string> logged_sids(SQLite::Database& con, std::string_view software);
// Months of the package's ledger rows of unit month or payout.
std::set<std::string> logged_months(SQLite::Database& con, std::string_view software);
// The references of the package's month and payout ledger rows of `months`, in order.
std::vector<std::string> month_refs(SQLite::Database& con, std::string_view software,
                                    const std::vector<std::string>& months);
// The months of each settlement's transactions (transfers left out, every source), 500 ids a query.
std::map<std::string, std::set<std::string>> months_of(SQLite::Database& con, const std::vector<std::string>& sids);

// The list answer of a fiscal year. UserError for an unknown package.
json settlement_states(SQLite::Database& con, std::string_view software, int year,
                       std::optional<std::string> today = std::nullopt);
// The settlement export of the selected ids; writes nothing. UserError for an id outside the year.
json build(SQLite::Database& con, std::string_view software, int year, const std::vector<std::string>& sids,
           std::optional<std::string> today = std::nullopt);
// SHA-256 of [partner, [[ref, due, fingerprint]...]] as JSON text.
std::string digest(const Spec& s, const Cfg& cfg, const json& deals);
// "{prefix}_締め{span}_{count}本_{YYYYMMDD}", "_{HHMMSS}" added when "{stem}.csv" exists in `dir`.
std::string file_stem(std::string_view prefix, const json& deals, const std::filesystem::path& dir);
// Builds, checks the blocks and the digest, writes the file and its ledger rows as one unit.
json write(SQLite::Database& con, std::string_view software, int year, const std::vector<std::string>& sids,
           std::string_view seen_digest, const std::filesystem::path& dir,
           std::optional<std::string> today = std::nullopt);
// Marks every markable settlement from the top of the list down to `sid` as entered by hand.
json mark_manual(SQLite::Database& con, std::string_view software, int year, std::string_view sid,
                 const std::vector<std::string>& seen, std::optional<std::string> today = std::nullopt);
// The `mixed_unit` block of a month export whose transactions were exported by settlement.
json mixed_blocks_for_month(SQLite::Database& con, std::string_view software, std::string_view ym,
                            std::optional<std::string_view> source);

}  // namespace accounting::settle
