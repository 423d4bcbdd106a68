// The maker's notice feed fetched over HTTPS and kept in a small file cache of the profile: a
// feed is cached only after its signature, its content and a replay guard on its sequence hold.
// Readers answer from the cache at once and start at most one background fetch every 6 hours.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/notices/notice.hpp"

namespace notices {

inline constexpr std::string_view NOTICE_PATH = "/notice/v1/feed.json";
inline constexpr std::string_view NOTICE_URL = "https://pelkaro.jp/notice/v1/feed.json";
static_assert(NOTICE_URL.starts_with(SITE) && NOTICE_URL.substr(SITE.size()) == NOTICE_PATH);
// Off: nothing is ever fetched and only a development file can supply notices.
inline constexpr bool NOTICE_PUBLISHED = true;
// Trusted Ed25519 public keys (standard base64 of 32 bytes); they pair with the publisher's keys.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> PUBLIC_KEYS{{
    {"n1", "h2uvmYENXoJsSCNhyXsKWWhRdGDCQqWAMtpMbn0XT20="},
    {"n2", "uY+5u29pqBt76XWniAepnEe+36+faOH9llIr2GcA9Uc="},
}};
// A local feed file (development builds only).
inline constexpr const char* ENV_FILE = "PELKARO_NOTICE_FILE";
// Trusted keys "n1=base64,n2=base64" in place of PUBLIC_KEYS (development builds only).
inline constexpr const char* KEYS_ENV = "PELKARO_NOTICE_KEYS";
inline constexpr int CHECK_HOURS = 6;
inline constexpr int CONNECT_SEC = 3;
inline constexpr int READ_SEC = 5;
inline constexpr int DEADLINE_SEC = 15;
inline constexpr std::string_view USER_AGENT = "PelKaro-notice/1";
// The download is read and checked in pieces of at most this many bytes.
inline constexpr size_t READ_PIECE = 8192;
// Largest step of `seq` above `issued_at` and above now, in seconds.
inline constexpr int64_t SEQ_AHEAD_OF_ISSUE = 86400;
inline constexpr int64_t SEQ_AHEAD_OF_NOW = 604800;

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 13> ERROR_TEXT{{
    {"too_big", "大きすぎます"},
    {"bad_json", "形が読めません"},
    {"bad_format", "形が読めません"},
    {"bad_feed", "中身の形がおかしい"},
    {"unknown_key", "知らない鍵で署名されています"},
    {"bad_sig", "署名が合いません"},
    {"rollback", "前より古いお知らせです"},
    {"bad_seq", "番号がおかしい"},
    {"http", "サイトから取れません"},
    {"timeout", "時間がかかりすぎました"},
    {"tls", "安全な接続ができません"},
    {"network", "つながりません"},
    {"no_file", "手元のファイルがありません"},
}};
// The text of an error code; absent for a code not in ERROR_TEXT.
std::optional<std::string_view> error_text(std::string_view code);

// The trusted keys; an entry that is not strict base64 of 32 bytes is left out.
Keys keys();
// The development feed file (PELKARO_NOTICE_FILE, trimmed, when not empty); never in a release build.
std::optional<std::filesystem::path> local_file();
// NOTICE_PUBLISHED or a development file set.
bool enabled();

// The cache files of one variant, under the profile's cache folder.
struct CacheFiles {
  std::filesystem::path feed;
  std::filesystem::path meta;
};
CacheFiles cache_files(bool local);

struct FetchState {
  bool enabled = false;
  std::optional<std::string> checked_at;
  std::optional<std::string> error;
};
// The meta of the variant in use, without fetching; all empty when not enabled.
FetchState state();

// Checks `raw` (an envelope) and caches it for the network or the local variant: "ok", "same"
// or an error code. The meta is written in every case; a failed file replace raises.
std::string accept(std::string_view raw, bool local);
// One network attempt: "off", "skipped" (within CHECK_HOURS of the last, unless `force`), "ok",
// "same" or an error code (kept in the network meta).
std::string fetch_once(bool force = false);
// Starts a background fetch unless one runs; returns at once.
void ensure_fresh();

struct Current {
  bool enabled = false;
  std::optional<Feed> feed;  // the cached feed, verified again with the keys trusted now
  std::optional<std::string> checked_at;
  std::optional<std::string> error;
};
// The notices to use now; never waits for the network.
Current current();

// Tests only: the trusted keys and the feed address in place of the built-in ones (nullopt
// restores them).
void set_source_for_tests(std::optional<Keys> keys, std::optional<std::string> url);
// Tests only: waits until no background fetch runs.
void wait_fetch_idle_for_tests();

class ScopedNoticeSource {
 public:
  ScopedNoticeSource(std::optional<Keys> keys, std::optional<std::string> url) {
    set_source_for_tests(std::move(keys), std::move(url));
  }
  ~ScopedNoticeSource() { set_source_for_tests(std::nullopt, std::nullopt); }
  ScopedNoticeSource(const ScopedNoticeSource&) = delete;
  ScopedNoticeSource& operator=(const ScopedNoticeSource&) = delete;
};

}  // namespace notices
