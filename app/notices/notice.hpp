// The maker's notices as a pure model: the signed envelope checked before anything of its body is
// read, the feed inside checked and cleaned notice by notice, links only to paths of the maker's
// site, and the choice of what one installation shows now. No file, database or network here.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/link/devicekey.hpp"

namespace notices {

inline constexpr std::string_view FORMAT = "pelkaro-notice";
// Opens every signed message: a 20-byte label (product, notice format, format version 1) and a
// NUL. The publisher's signing tool uses exactly these bytes.
inline constexpr std::string_view SIGN_PREFIX{"pelkaro-notice-fmt/1\0", 21};
static_assert(SIGN_PREFIX.size() == 21 && SIGN_PREFIX[20] == '\0' &&
              SIGN_PREFIX.find('\0') == 20);
// A signature made for the link relay never verifies as a notice.
static_assert(!SIGN_PREFIX.starts_with(linking::SIG_CONTEXT) &&
              !SIGN_PREFIX.starts_with(linking::ARM_CONTEXT) &&
              !linking::SIG_CONTEXT.starts_with(SIGN_PREFIX.substr(0, 20)) &&
              !linking::ARM_CONTEXT.starts_with(SIGN_PREFIX.substr(0, 20)));
using core::SITE;

inline constexpr std::array<std::string_view, 3> SEVERITIES{"critical", "warning", "info"};
inline constexpr size_t MAX_BYTES = 262144;
inline constexpr size_t MAX_ITEMS = 20;
inline constexpr size_t TITLE_MAX = 60;
inline constexpr size_t BODY_MAX = 600;
using SeverityValue = std::pair<std::string_view, int>;
// Longest showing period per severity, in whole days.
inline constexpr std::array<SeverityValue, 3> MAX_DAYS{{{"critical", 60}, {"warning", 120}, {"info", 120}}};
inline constexpr std::array<std::string_view, 2> OS_NAMES{"windows", "mac"};
// Display order of the severities.
inline constexpr std::array<SeverityValue, 3> SEV_ORDER{{{"critical", 0}, {"warning", 1}, {"info", 2}}};
// A notice key as the page sends it back: id, "#", a revision of 1 to 6 digits.
inline constexpr std::string_view KEY_RE = "^[a-z0-9-]{1,40}#[0-9]{1,6}$";
// Largest revision: a longer one could not be named by a key.
inline constexpr int64_t REV_MAX = 999999;

// A refused envelope or feed. `code`: bad_json, bad_format, unknown_key, bad_sig, too_big,
// bad_feed, rollback (and the fetch codes of notice_fetch); the text defaults to the code.
class NoticeError : public core::UserError {
 public:
  explicit NoticeError(std::string code, std::optional<std::string> text = std::nullopt)
      : UserError(text ? *text : code), code_(std::move(code)) {}
  const char* kind() const noexcept override { return "NoticeError"; }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// Four numbers; missing groups are 0, so "0.9" equals "0.9.0".
using Version = std::array<int, 4>;
// Key id -> 32 raw Ed25519 public-key bytes.
using Keys = std::map<std::string, std::string>;

struct Notice {
  std::string id;
  int64_t rev = 0;
  std::string key;  // id "#" rev
  std::string severity;
  std::string title;  // cleaned
  std::string body;   // cleaned
  std::optional<std::string> link;  // full address on SITE
  core::Aware start;
  core::Aware end;
  std::optional<Version> min_app, max_app, fixed_in;
  std::optional<std::vector<std::string>> os;  // sorted, no repeats
};

struct Feed {
  int schema = 1;
  int64_t seq = 0;
  core::Aware issued_at;
  std::vector<Notice> items;         // in feed order
  std::vector<std::string> skipped;  // one message per notice left out
};

// The raw envelope checked against `keys`: the feed bytes whose signature holds, or NoticeError.
// `kid` (when given) receives the id of the key that signed it.
std::string verify_envelope(std::string_view raw, const Keys& keys, std::string* kid = nullptr);
// The feed bytes read and checked. Lenient mode leaves faulty notices out (their messages in
// `skipped`); strict mode raises at the first fault. Raises NoticeError "bad_json" or "bad_feed".
Feed validate_feed(std::string_view bytes, bool strict = false);

// Read marks of one notice key.
struct ReadMark {
  std::optional<std::string> read_at;
  std::optional<std::string> dismissed_at;
};

struct NoticeView {
  std::string key;
  std::string severity;
  std::string title;
  std::string body;
  std::optional<std::string> link;
  bool dismissible = true;  // false only for critical
  std::string start_at;     // ISO 8601 with the offset the feed gave
  bool read = false;
};

struct Selection {
  std::vector<NoticeView> banner;  // critical views, feed order
  std::vector<NoticeView> items;   // by severity, then start newest first
  int new_n = 0;                   // unread critical or warning
  int unread_n = 0;
};

// What this installation shows at `now`: time window, the running system (core::os_name), the
// version bounds against `app_version` and the read marks by notice key.
Selection select(const Feed* feed, core::Instant now, std::string_view app_version,
                 const std::map<std::string, ReadMark>& read);
// {key, severity, title, body, link, dismissible, start_at, read}.
nlohmann::ordered_json view_json(const NoticeView& v);

// Text of `value` (empty when not text): CR LF and CR as LF; Cc, Cf, Zl, Zp, Co and Cs removed
// except LF and TAB; trimmed; cut to `limit` characters.
std::string clean_text(const nlohmann::json& value, size_t limit);
std::string clean_text(std::string_view text, size_t limit);
inline std::string clean_text(const std::string& text, size_t limit) { return clean_text(std::string_view(text), limit); }
inline std::string clean_text(const char* text, size_t limit) { return clean_text(std::string_view(text), limit); }
// SITE followed by `path` when it is "/" and 0 to 200 of A-Z a-z 0-9 . _ ~ / -; else nothing.
std::optional<std::string> safe_link(std::string_view path);
// An ISO 8601 time with offset ("Z" = +00:00); NoticeError "bad_feed" with the reason otherwise.
core::Aware parse_time(const nlohmann::json& value);
core::Aware parse_time(std::string_view text);
inline core::Aware parse_time(const std::string& text) { return parse_time(std::string_view(text)); }
inline core::Aware parse_time(const char* text) { return parse_time(std::string_view(text)); }
// One to four groups of 1 to 4 digits joined by "."; absent otherwise.
std::optional<Version> parse_version(std::string_view text);
// True when `key` has the form KEY_RE.
bool is_notice_key(std::string_view key);

}  // namespace notices
