// The watched folder: report files the seller downloads (orders, settlements, FBA stock, the
// monthly transaction CSV, the advertising console's reports) are found in one folder, recognised
// by their header line alone, handed to their reader and recorded by content hash, so the same
// content is read once. The user's files are only read: never written, moved, renamed or deleted,
// never beyond 200 MiB, and never through a link inside the folder.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/config.hpp"

namespace SQLite {
class Database;
}

namespace ingest::intake {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 4> EXTS{".txt", ".csv", ".tsv", ".xlsx"};
inline constexpr int DAYS = 60;                        // files modified longer ago are not looked at
inline constexpr std::size_t MAX_FILES = 500;          // newest files considered per scan
inline constexpr std::size_t HEAD_BYTES = 65536;       // read to recognise a file
inline constexpr std::size_t HEAD_LINES = 12;          // lines searched for the transaction header
inline constexpr std::uint64_t MAX_BYTES = 209715200;  // 200 MiB
inline constexpr int RECENT = 30;
inline constexpr int RETRY_MIN = 60;                   // minutes before an "error" is tried again
inline constexpr int SNIFF_VER = 3;                    // raise when the recognition rules change

// The size cap in force (MAX_BYTES; tests lower it). Read at each use.
inline std::atomic<std::uint64_t> READ_CAP{MAX_BYTES};
// Reads of at least this many bytes run in parts on a few threads at once (tests lower it).
inline std::atomic<std::size_t> READ_PARTS_FROM{std::size_t(64) << 20};

// Settings.
inline constexpr std::string_view DIR_KEY = "file_watch_dir";
inline constexpr std::string_view AT_KEY = "file_watch_at";
inline constexpr std::string_view SNIFF_KEY = "file_sniff_ver";

// Texts.
// A file of the cap holds about 600 000 order lines: a larger seller downloads shorter periods.
inline constexpr std::string_view TOO_BIG_MSG =
    "大きすぎるので読みませんでした（200MBまで）。期間を分けてダウンロードしてください";
inline constexpr std::string_view DUP_MSG = "同じ内容のファイルをすでに見ています";
inline constexpr std::string_view NOT_MINE_MSG = "このアプリのファイルではありません";
inline constexpr std::string_view LATER_MSG = "読み込みはこれから";
inline constexpr std::string_view SUMMARY_MSG =
    "日別ではないので使えません（列のカスタマイズで、時間の列を「期間」から「日付」に替えてください）";
inline constexpr std::string_view NOT_LOCAL_MSG = "このパソコンのドライブ（C: など）の上のフォルダを指定してください: ";
inline constexpr std::string_view NO_FOLDER_MSG = "フォルダがありません: ";
// Between the reader's summary and its warnings in the message of a file taken with warnings
// (the intake screen shows such a file as a caution).
inline constexpr std::string_view WARN_MARK = " / 注意: ";
inline constexpr std::string_view MAC_DENIED_MSG =
    "ダウンロードフォルダを読む許可がありません。Mac の［システム設定］→［プライバシーとセキュリティ］→［ファイルとフォルダ］で、"
    "ぺるかろの［ダウンロードフォルダ］をオンにしてください";

// Record statuses.
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view SKIP = "skip";
inline constexpr std::string_view LATER = "later";
inline constexpr std::string_view ERROR = "error";

struct KindInfo {
  std::string_view kind;
  std::string_view label;
  std::string_view group;  // "sp", "ads", or empty for kinds no plan reads
};
inline constexpr std::array<KindInfo, 9> KINDS{{
    {"txn", "月次トランザクション", "sp"},
    {"orders", "注文レポート", "sp"},
    {"settlement", "決済レポート", "sp"},
    {"inventory", "FBA在庫管理レポート", "sp"},
    {"ads_product_report", "広告商品レポート（SP）", "ads"},
    {"ads_campaign_report", "キャンペーンレポート（SP＋SB＋SD）", "ads"},
    {"ads_summary", "広告レポート（日別ではない）", ""},
    {"inventory_legacy", "FBA在庫（旧6列）", ""},
    {"ads_campaign_legacy", "広告キャンペーン（旧23列）", ""},
}};
// The label of a kind (the kind itself when unknown).
std::string_view label_of(std::string_view kind);
// The kind under which the latest results are shown: the legacy layouts fold into their successors.
std::string_view alias_of(std::string_view kind);
// The text a file of `group` gets while the plan connects that group by API.
std::string_view plan_skip_msg(std::string_view group);
// The kinds that have a reader, sorted.
std::vector<std::string> handler_kinds();

// What one intake did.
struct Result {
  std::string dir;
  int found = 0;      // contents seen for the first time (reset "skip" records included)
  int taken = 0;
  int warned = 0;     // of those taken, files the reader took with warnings
  int skipped = 0;
  int later = 0;
  int errors = 0;
  int retried = 0;    // contents recorded before and tried again
  std::vector<std::string> kinds_ok;  // in order of first success
  int rechecked = 0;  // "skip" records reset
  int too_big = 0;    // files over the cap (not counted in found)
  bool denied = false;  // the Mac refused to list the folder
  // The record as answered: `denied` only when true.
  nlohmann::ordered_json to_json() const;
};

// The Downloads folder: %USERPROFILE%\Downloads on Windows, ~/Downloads on the Mac; elsewhere
// $XDG_DOWNLOAD_DIR, else the download folder of ~/.config/user-dirs.dirs, else ~/Downloads.
fs::path default_dir();
// The stripped `file_watch_dir` when not empty, else default_dir().
fs::path watch_dir(SQLite::Database& con);
// True only for a path text on a local drive, judged on the text alone: before any file-system
// call on a path from outside. Windows: a drive letter, ":" and a separator; elsewhere an absolute
// POSIX path ("/" but not "//") without NUL.
bool is_local_path(std::string_view v);
// Sets the watched folder and answers the folder now in force (blank: back to the default).
// UserError for a text that is no local path or no existing folder; links are resolved and the
// resolved path is tested again.
fs::path set_dir(SQLite::Database& con, std::string_view path);

// Candidate files of the folder itself, newest first: regular files (never a link) with one of
// EXTS, modified within `days`, at most `max_files`. Files over the cap go to `too_big`; a folder
// whose listing is refused for lack of permission goes to `denied`.
std::vector<fs::path> scan(const fs::path& dir, int days = DAYS, std::size_t max_files = MAX_FILES,
                           std::vector<fs::path>* too_big = nullptr, std::vector<fs::path>* denied = nullptr);

// The text of a file's head: cut at its last line feed when the head is full, then decoded.
std::string decode_head(std::string raw);
// The kind a head's text shows, or absent.
std::optional<std::string> sniff_text(std::string_view text);
// sniff_text of the file's first HEAD_BYTES (an ".xlsx" file is absent without being opened).
// Raises OsError when the file cannot be read.
std::optional<std::string> sniff(const fs::path& path);
// The whole file, at most the cap (UserError TOO_BIG_MSG above it); OsError when unreadable.
std::string read_capped(const fs::path& path);
// SHA-256 of the file's content, read 1 MiB at a time from one open, at most the cap
// (UserError TOO_BIG_MSG above it, also when the file grew past its reported size).
std::string sha256_of(const fs::path& path);
// The file's modification time as UTC ISO text to seconds (the link itself, never its target).
std::string mtime_iso(const fs::path& path);

// One scan of the folder (`dir`, else watch_dir) with every outcome recorded.
Result intake(SQLite::Database& con, const core::LogFn& log, std::optional<fs::path> dir = std::nullopt,
              int days = DAYS, std::size_t max_files = MAX_FILES);

// The newest `n` records, all columns, newest first.
nlohmann::ordered_json recent(SQLite::Database& con, int n = RECENT);
// Per kind (legacy kinds folded), the last "ok" and the last "error" record, or null.
nlohmann::ordered_json latest_by_kind(SQLite::Database& con);
// The folder panel's record: dir, exists, default, last_at, files, kinds, latest, handlers.
nlohmann::ordered_json state(SQLite::Database& con);

// Developer subcommand `files [--dir D] [--file-plan] [--profile P]`.
int cli(const std::vector<std::string>& args);

}  // namespace ingest::intake
