/*
 * Builds a plain-text diagnostic report in titled sections and masks personal data, credentials
 * and folder names in it. Text passes through exact replacement of known values first and then
 * through shape rules that scan for tokens, mail addresses, phone numbers, order numbers and
 * paths. The order of these steps matters, because later rules recognise the masks that earlier
 * ones leave behind. Each section turns its own failure into a line of text, so an unreadable
 * source does not stop the others. Some sections mask and shorten their values themselves, and the
 * joined report is masked once more as a whole, so the masks have to survive a second pass.
 */
#include "app/notices/support_report.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <typeinfo>

#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/money.hpp"
#include "app/core/text.hpp"
#include "app/link/secrets.hpp"
#include "app/notices/notice_fetch.hpp"
#include "app/notices/setup.hpp"
#include "app/runs/sync_health.hpp"
#include "app/store/plan.hpp"
#include "app/platform/errors.hpp"
#include "app/platform/os_kind.hpp"
#include "app/store/db.hpp"

namespace notices::support_report {

namespace fs = std::filesystem;

namespace {

// --- small text helpers -------------------------------------------------------------------------

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; });
}
std::size_t points(std::string_view s) { return core::code_points(s).size(); }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}
bool starts_nocase(std::string_view s, std::size_t at, std::string_view word) {
  // Clamping `at` keeps the subtraction from wrapping when a caller asks about a position past the
  // end, so the answer is then simply false for a non-empty word.
  if (s.size() - std::min(at, s.size()) < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (lower(s[at + k]) != lower(word[k])) return false;
  return true;
}
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool in(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Counts the bytes from `at` that satisfy `ok`, stopping at the end of the text or after `max`. A
// start at or past the end gives 0, so callers need not check bounds first.
std::size_t run(std::string_view s, std::size_t at, const std::function<bool(char)>& ok, std::size_t max = SIZE_MAX) {
  std::size_t j = at;
  while (j < s.size() && j - at < max && ok(s[j])) ++j;
  return j - at;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to, bool nocase = false) {
  // An empty needle would match everywhere without advancing `i`, and the loop would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // The case-insensitive comparison works byte by byte through `lower`, so it folds single bytes
    // rather than whole multibyte characters.
    const bool hit = nocase ? starts_nocase(s, i, from) : s.substr(i, from.size()) == from;
    if (hit) {
      out += to;
      i += from.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

// One shape rule: at position `i` either nothing, or the length matched and its replacement.
struct Hit {
  // Bytes of input consumed from the match position, which can include a key or lead that `with`
  // repeats.
  std::size_t len;
  std::string with;
};
using Rule = std::function<std::optional<Hit>(std::string_view, std::size_t)>;

// Every match of `rule` replaced, scanning from the left; a match resumes after itself.
std::string apply_rule(std::string_view s, const Rule& rule) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // The rule sees the whole input and not just the rest, so it can check the byte before `i`.
    // That byte comes from the original text, not from what has already been replaced.
    if (auto h = rule(s, i)) {
      out += h->with;
      // At least one byte is consumed even for a zero-length hit, which guarantees progress.
      i += std::max<std::size_t>(h->len, 1);
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Common beginning of the masks written here, except the order number's. Rules test for it so as
// not to mask a mask again and lose its more specific label.
constexpr std::string_view MASKED = "[伏せ字";
// `at` may equal the size of the text, which gives false, but must not exceed it, since substr
// would throw.
bool masked_at(std::string_view s, std::size_t at) { return s.substr(at, MASKED.size()) == MASKED; }

// --- the shape rules ------------------------------------------------------------------------------

std::optional<Hit> lwa_token(std::string_view s, std::size_t i) {
  if (!(s.substr(i, 4) == "Atza" || s.substr(i, 4) == "Atzr")) return std::nullopt;
  std::size_t j = i + 4;
  // The separator may be a plain bar or its percent-encoded form, so a token is also found inside
  // an encoded URL. Without either one, the four letters are ordinary text.
  if (j < s.size() && s[j] == '|') ++j;
  else if (starts_nocase(s, j, "%7C")) j += 3;
  else return std::nullopt;
  const std::size_t n = run(s, j, [](char c) { return is_alnum(c) || in(c, "_-+/=%"); });
  if (!n) return std::nullopt;
  return Hit{j + n - i, "[伏せ字:トークン]"};
}

std::optional<Hit> amazon_id(std::string_view s, std::size_t i) {
  if (s.substr(i, 6) != "amzn1.") return std::nullopt;
  const std::size_t n = run(s, i + 6, [](char c) { return is_alnum(c) || in(c, "._-"); });
  if (!n) return std::nullopt;
  return Hit{6 + n, "[伏せ字:Amazonの識別子]"};
}

std::optional<Hit> bearer(std::string_view s, std::size_t i) {
  // The word must not continue an earlier one, and blanks must follow it. The result is always
  // written as "Bearer", whatever the case of the input.
  if (!starts_nocase(s, i, "bearer") || (i > 0 && is_word(s[i - 1]))) return std::nullopt;
  std::size_t j = i + 6;
  const std::size_t sp = run(s, j, is_space);
  if (!sp) return std::nullopt;
  j += sp;
  const std::size_t n = run(s, j, [](char c) { return is_alnum(c) || in(c, "._-~+/="); });
  if (!n) return std::nullopt;
  return Hit{j + n - i, "Bearer [伏せ字:トークン]"};
}

// Masks the value of one query parameter and keeps its name. In "?a=b&c=d" the first hit covers
// "?a=b" and stops at "&", where the next hit starts, giving "?a=[伏せ字]&c=[伏せ字]".
std::optional<Hit> query_value(std::string_view s, std::size_t i) {
  if (s[i] != '?' && s[i] != '&') return std::nullopt;
  // With a name longer than 64 bytes the run stops early, the next byte is not "=", and nothing
  // matches.
  const std::size_t name = run(s, i + 1, [](char c) { return is_word(c) || in(c, ".-%"); }, 64);
  if (!name || i + 1 + name >= s.size() || s[i + 1 + name] != '=') return std::nullopt;
  const std::size_t at = i + 2 + name;
  const std::size_t n = run(s, at, [](char c) { return !(c == '&' || is_space(c) || is_quote(c) || in(c, "<>)#")); });
  if (!n) return std::nullopt;
  return Hit{at + n - i, std::string(s.substr(i, at - i)) + "[伏せ字]"};
}

// After a key: an optional quote, blanks, ":" or "=", blanks, an optional quote; the value's start.
std::optional<std::size_t> after_assign(std::string_view s, std::size_t j) {
  if (j < s.size() && is_quote(s[j])) ++j;
  j += run(s, j, is_blank);
  if (j >= s.size() || (s[j] != ':' && s[j] != '=')) return std::nullopt;
  ++j;
  j += run(s, j, is_blank);
  if (j < s.size() && is_quote(s[j])) ++j;
  return j;
}

std::optional<Hit> seller_field(std::string_view s, std::size_t i) {
  static constexpr std::array<std::string_view, 5> KEYS{"selling_partner_id", "seller_id", "sellerid", "merchant_id",
                                                        "merchantid"};
  for (auto k : KEYS) {
    if (!starts_nocase(s, i, k)) continue;
    auto v = after_assign(s, i + k.size());
    if (!v) continue;
    // The value must have at least 10 letters or digits in a row, so "seller_id=none" stays
    // readable. The key and the punctuation before the value are copied unchanged.
    const std::size_t n = run(s, *v, is_alnum, 16);
    if (n < 10) continue;
    return Hit{*v + n - i, std::string(s.substr(i, *v - i)) + "[伏せ字:出品者ID]"};
  }
  return std::nullopt;
}

std::optional<Hit> secret_field(std::string_view s, std::size_t i) {
  static constexpr std::array<std::string_view, 13> KEYS{
      "refresh_token", "access_token", "client_secret",     "id_token",          "binding",
      "device_key",    "secret",       "token",             "password",          "LWA_CLIENT_SECRET",
      "ADS_CLIENT_SECRET", "SP_API_REFRESH_TOKEN", "ADS_REFRESH_TOKEN"};
  // A key in the middle of a longer word is not taken. Keys with the oauth_ beginning are
  // therefore handled separately below, since "token" inside "oauth_token" would be refused here.
  if (i > 0 && is_word(s[i - 1])) return std::nullopt;
  std::size_t k = i;
  if (is_quote(s[k])) ++k;
  // Several keys can begin at the same place, so each possible end is tried until one is followed
  // by an assignment and a value.
  std::vector<std::size_t> ends;  // key ends to try, in the rule's order
  for (auto key : KEYS)
    if (starts_nocase(s, k, key)) ends.push_back(k + key.size());
  if (starts_nocase(s, k, "oauth_")) {
    const std::size_t n = run(s, k + 6, [](char c) { return is_alpha(c) || c == '_'; });
    if (n) ends.push_back(k + 6 + n);
  }
  for (std::size_t end : ends) {
    // The key must end here, so "token_type" is not read as "token".
    if (end < s.size() && is_word(s[end])) continue;
    auto v = after_assign(s, end);
    // A value that an earlier rule has masked keeps its label: "refresh_token=[伏せ字:トークン]" is left
    // alone instead of becoming the plain mask.
    if (!v || masked_at(s, *v)) continue;
    const std::size_t n = run(s, *v, [](char c) { return !(is_quote(c) || is_space(c) || in(c, ",}&)")); });
    if (!n) continue;
    return Hit{*v + n - i, std::string(s.substr(i, *v - i)) + "[伏せ字]"};
  }
  return std::nullopt;
}

bool mail_local(char c) { return is_alnum(c) || in(c, "._%+-"); }

std::optional<Hit> email(std::string_view s, std::size_t i) {
  if (!mail_local(s[i])) return std::nullopt;
  // If more than 64 such bytes precede the "@", the match fails here and succeeds at a later
  // start, once no more than 64 remain.
  const std::size_t local = run(s, i, mail_local, 64);
  const std::size_t at = i + local;
  if (at >= s.size() || s[at] != '@') return std::nullopt;
  const std::size_t dom = run(s, at + 1, [](char c) { return is_alnum(c) || c == '.' || c == '-'; });
  // The rightmost dot, with a domain part before it, followed by at least two letters.
  for (std::size_t d = std::min(dom, std::size_t{254}); d-- > 1;) {
    const std::size_t dot = at + 1 + d;
    if (s[dot] != '.') continue;
    const std::size_t tld = run(s, dot + 1, is_alpha, 24);
    if (tld >= 2 && d <= 253) return Hit{dot + 1 + tld - i, "[伏せ字:メールアドレス]"};
  }
  return std::nullopt;
}

// Matches three hyphenated groups beginning with 0, the last of exactly four digits, with 10 or 11
// digits in total. 03-1234-5678 counts 1+1+4+4 = 10 and 090-1234-5678 counts 1+2+4+4 = 11. A digit
// or hyphen just before, or a hyphen just after, means a longer code and is refused.
std::optional<Hit> phone(std::string_view s, std::size_t i) {
  if (s[i] != '0' || (i > 0 && (is_digit(s[i - 1]) || s[i - 1] == '-'))) return std::nullopt;
  const std::size_t a = run(s, i + 1, is_digit);
  if (a < 1 || a > 4) return std::nullopt;
  std::size_t j = i + 1 + a;
  if (j >= s.size() || s[j] != '-') return std::nullopt;
  const std::size_t b = run(s, j + 1, is_digit);
  if (b < 1 || b > 4) return std::nullopt;
  j += 1 + b;
  if (j >= s.size() || s[j] != '-') return std::nullopt;
  const std::size_t c = run(s, j + 1, is_digit);
  if (c != 4) return std::nullopt;
  j += 5;
  if (j < s.size() && s[j] == '-') return std::nullopt;
  const std::size_t digits = 1 + a + b + c;
  if (digits != 10 && digits != 11) return std::nullopt;
  return Hit{j - i, "[伏せ字:電話番号]"};
}

std::optional<Hit> phone_intl(std::string_view s, std::size_t i) {
  if (s.substr(i, 3) != "+81") return std::nullopt;
  const std::size_t j = i + 3;
  const std::size_t n = run(s, j, [](char c) { return is_digit(c) || c == '-' || c == ' '; });
  if (n < 10) return std::nullopt;
  // Looks back for the last digit, so trailing blanks or hyphens stay outside the match. For "+81
  // 90-1234-5678" the run after the prefix is 13 bytes, `k` starts at 12 on the final 8, and the
  // hit is 3+12+1 = 16 bytes. Since `n` is at least 10, `k` starts at 9 or more.
  for (std::size_t k = std::min<std::size_t>(14, n - 1); k >= 9; --k)
    if (is_digit(s[j + k])) return Hit{3 + k + 1, "[伏せ字:電話番号]"};
  return std::nullopt;
}

bool name_stop(char c) { return in(c, "\\/\r\n\"'<>|:*?"); }

// Masks the folder name after a drive letter and "Users". Runs of separators are accepted, so
// doubled backslashes in escaped text match as well as slashes. The name may contain blanks and
// ends at a separator or another character from `name_stop`.
std::optional<Hit> users_name(std::string_view s, std::size_t i) {
  if (!is_alpha(s[i]) || i + 1 >= s.size() || s[i + 1] != ':') return std::nullopt;
  std::size_t j = i + 2;
  const std::size_t sep = run(s, j, [](char c) { return c == '\\' || c == '/'; });
  if (!sep || !starts_nocase(s, j + sep, "users")) return std::nullopt;
  j += sep + 5;
  const std::size_t sep2 = run(s, j, [](char c) { return c == '\\' || c == '/'; });
  if (!sep2) return std::nullopt;
  j += sep2;
  // Leaves an existing mask in place, which is what makes a second pass harmless here.
  if (masked_at(s, j)) return std::nullopt;
  const std::size_t n = run(s, j, [](char c) { return !name_stop(c); });
  if (!n) return std::nullopt;
  return Hit{j + n - i, std::string(s.substr(i, j - i)) + "[伏せ字:ユーザー名]"};
}

std::optional<Hit> onedrive(std::string_view s, std::size_t i) {
  constexpr std::string_view LEAD = "OneDrive - ";
  if (s.substr(i, LEAD.size()) != LEAD || masked_at(s, i + LEAD.size())) return std::nullopt;
  const std::size_t n = run(s, i + LEAD.size(), [](char c) { return !name_stop(c); });
  if (!n) return std::nullopt;
  return Hit{LEAD.size() + n, "OneDrive - [伏せ字:会社名]"};
}

// Matches exactly 3, 7 and 7 digits joined by hyphens, 3+1+7+1+7 = 19 bytes, and keeps the last
// four digits so that an order can still be told apart. 123-1234567-7654321 becomes "[注文番号
// 末尾4321]".
std::optional<Hit> order_number(std::string_view s, std::size_t i) {
  if (!is_digit(s[i]) || (i > 0 && is_digit(s[i - 1]))) return std::nullopt;
  if (run(s, i, is_digit) != 3 || i + 3 >= s.size() || s[i + 3] != '-') return std::nullopt;
  if (run(s, i + 4, is_digit) != 7 || i + 11 >= s.size() || s[i + 11] != '-') return std::nullopt;
  if (run(s, i + 12, is_digit) != 7) return std::nullopt;
  return Hit{19, fmt::format("[注文番号 末尾{}]", s.substr(i + 15, 4))};
}

// --- paths ------------------------------------------------------------------------------------

struct PathForm {
  char sep;
  std::vector<std::string> roots;          // beginnings of a path, in the rule's order
  std::vector<std::string> kept_prefixes;  // lower case
  std::vector<std::string> kept_parts;     // lower case, anywhere in the path
};

const PathForm& windows_form() {
  static const PathForm f{'\\',
                          {"%USERPROFILE%\\", "\\\\"},
                          {"%userprofile%\\pelkaro"},
                          {"\\pelkaro\\", "\\windowsapps\\", "\\app\\", "\\lib\\", "\\program files\\pelkaro",
                           "\\program files (x86)\\pelkaro"}};
  return f;
}
// Two of the roots contain masks written by `mac_user` and `mac_volume`, so a path under those
// folders is recognised only after these rules have run.
const PathForm& mac_form() {
  static const PathForm f{'/',
                          {"%USERPROFILE%/", "/Users/[伏せ字:ユーザー名]/", "/Volumes/[伏せ字:ボリューム名]/"},
                          {"%userprofile%/pelkaro"},
                          {"/pelkaro/", ".app/", "/lib/", "/frameworks/", "/usr/lib/", "/usr/share/pelkaro"}};
  return f;
}

// Common folder names that stay readable as the first part of a path. The comparison is made in
// lower case, so entries must be written that way.
bool kept_folder(std::string_view name) {
  static const std::array<std::string, 6> KEPT{"desktop", "documents", "downloads", "ダウンロード", "デスクトップ", "ドキュメント"};
  const std::string l = lowered(name);
  return std::find(KEPT.begin(), KEPT.end(), l) != KEPT.end();
}

std::string path_rule(std::string_view path, const PathForm& f) {
  // Only the tests use the lowered copy; the result is cut from the original, so its case is
  // preserved.
  const std::string l = lowered(path);
  // Paths matching a kept prefix or part are returned whole, with every folder visible. Adding an
  // entry to either list therefore exposes complete paths.
  for (const auto& p : f.kept_prefixes)
    if (l.rfind(p, 0) == 0) return std::string(path);
  for (const auto& p : f.kept_parts)
    if (l.find(p) != std::string::npos) return std::string(path);
  std::size_t root = 0;
  for (const auto& r : f.roots)
    if (path.substr(0, r.size()) == r) {
      root = r.size();
      break;
    }
  // With no listed root, a Windows path starts with a drive such as "D:\", which is three bytes.
  // The limit covers a shorter input.
  if (!root && f.sep == '\\') root = std::min<std::size_t>(3, path.size());
  if (f.sep == '\\') {
    // Relies on `users_name` having masked the user already. The masked user folder becomes part
    // of the root, so the folder judged below is the one after it, such as the desktop.
    constexpr std::string_view USER = "Users\\[伏せ字:ユーザー名]";
    if (starts_nocase(path, root, USER)) {
      root += USER.size();
      if (root < path.size() && path[root] == '\\') ++root;
    }
  }
  const std::string_view rest = path.substr(root);
  if (rest.empty()) return std::string(path);
  std::vector<std::string_view> parts;
  std::size_t a = 0;
  for (std::size_t k = 0; k <= rest.size(); ++k) {
    const bool at_sep = k == rest.size() || rest[k] == f.sep || (f.sep == '\\' && rest[k] == '/');
    if (!at_sep) continue;
    // Skips empty parts, so doubled or trailing separators do not count as folders.
    if (k > a) parts.push_back(rest.substr(a, k - a));
    a = k + 1;
  }
  if (parts.empty()) return std::string(path);
  const std::string head(path.substr(0, root));
  const std::string sep(1, f.sep);
  const bool keep_first = kept_folder(parts.front());
  const std::string first = keep_first ? std::string(parts.front()) : "[伏せ字:フォルダ]";
  // A single part is treated as a folder even if it is a file name: D:\x.csv becomes
  // D:\[伏せ字:フォルダ].
  if (parts.size() == 1) return head + first;
  // With a kept first folder the mask stands for everything between it and the last part.
  // Desktop\a\b\x.csv gives Desktop\[伏せ字:フォルダ]\x.csv, while Desktop\x.csv is unchanged.
  if (keep_first)
    return head + first + (parts.size() > 2 ? sep + "[伏せ字:フォルダ]" : "") + sep + std::string(parts.back());
  return head + first + sep + std::string(parts.back());
}

bool path_char(char c) { return !in(c, "\r\n\"'<>|*?"); }

// The beginning of a path of `f` at `i`: its length, or 0.
std::size_t path_start(std::string_view s, std::size_t i, const PathForm& f) {
  for (const auto& r : f.roots)
    if (s.substr(i, r.size()) == r) return r.size();
  if (f.sep == '\\' && is_alpha(s[i]) && s.substr(i + 1, 2) == ":\\") return 3;
  return 0;
}

Rule path_shape(const PathForm& f) {
  return [&f](std::string_view s, std::size_t i) -> std::optional<Hit> {
    if (!path_start(s, i, f)) return std::nullopt;
    std::size_t j = i + 1;
    while (j < s.size() && path_char(s[j])) {
      // A blank may belong to a file name, so it does not end the path unless another path begins
      // right after the blanks. "D:\a\b.csv D:\c\d.csv" is thus handled as two paths; other text
      // after a path is carried along as part of its last name.
      if (is_space(s[j])) {
        const std::size_t sp = run(s, j, [](char c) { return is_space(c) && path_char(c); });
        if (j + sp < s.size() && path_start(s, j + sp, f)) break;  // another path follows
      }
      ++j;
    }
    return Hit{j - i, path_rule(s.substr(i, j - i), f)};
  };
}

std::optional<Hit> mac_user(std::string_view s, std::size_t i) {
  constexpr std::string_view LEAD = "/Users/";
  if (s.substr(i, LEAD.size()) != LEAD) return std::nullopt;
  const std::size_t at = i + LEAD.size();
  if (masked_at(s, at)) return std::nullopt;
  const std::size_t n = run(s, at, [](char c) { return !in(c, "/\r\n\"'<>|:*?"); });
  // The shared folder names no person and stays readable.
  if (!n || s.substr(at, n) == "Shared") return std::nullopt;
  return Hit{LEAD.size() + n, std::string(LEAD) + "[伏せ字:ユーザー名]"};
}

std::optional<Hit> mac_volume(std::string_view s, std::size_t i) {
  constexpr std::string_view LEAD = "/Volumes/";
  if (s.substr(i, LEAD.size()) != LEAD) return std::nullopt;
  const std::size_t at = i + LEAD.size();
  if (masked_at(s, at)) return std::nullopt;
  const std::size_t n = run(s, at, [](char c) { return !in(c, "/\r\n\"'<>|:*?"); });
  if (!n) return std::nullopt;
  return Hit{LEAD.size() + n, std::string(LEAD) + "[伏せ字:ボリューム名]"};
}

// Smallest length, in code points, at which a known value is replaced. Shorter ones would match
// inside unrelated words; text outside ASCII is distinctive enough at two.
std::size_t min_len(std::string_view v) { return is_ascii(v) ? 6 : 2; }

// Longer values go first, so a value that contains another is replaced whole instead of leaving
// its remainder visible. Equal lengths keep their order, and the caller's list is not changed.
Known longest_first(Known k) {
  std::stable_sort(k.begin(), k.end(), [](const auto& a, const auto& b) { return points(a.second) > points(b.second); });
  return k;
}

// Gives only a kind of error. The report prints this instead of the exception's message, which
// could contain paths or values.
std::string type_name(const std::exception& e) {
  if (dynamic_cast<const SQLite::Exception*>(&e)) return "DatabaseError";
  return platform::kind_of(e);
}

}  // namespace

ScrubEnv ScrubEnv::here() {
  ScrubEnv e;
  // An unset variable leaves `home` at its default, since a null pointer must not be assigned to a
  // string.
  if (const char* h = std::getenv(platform::os_kind() == platform::OsKind::windows ? "USERPROFILE" : "HOME")) e.home = h;
  e.mac = platform::os_kind() == platform::OsKind::mac;
  return e;
}

// Collects the exact strings to hide, each with the label shown in its mask: stored credentials,
// named account values, the computer name and the caller's extras. The filter at the end also
// covers the extras.
Known known_values(const core::AppPaths& paths, const Known& extra) {
  Known raw;
  // Values gathered before a failure stay in `raw`, and the computer name and extras are added in
  // either case.
  try {
    linking::SecretStore store(paths.secrets());
    for (auto key : linking::SECRET_KEYS)
      if (auto v = store.get(key)) raw.emplace_back(std::string(key), *v);
    const std::pair<std::string_view, std::string_view> NAMED[] = {{"OAUTH_SELLER_ID", "出品者ID"},
                                                                    {"OAUTH_STORE_NAME", "ストア名"},
                                                                    {"LWA_CLIENT_ID", "クライアントID"},
                                                                    {"ADS_CLIENT_ID", "広告のクライアントID"},
                                                                    {"ADS_PROFILE_ID", "広告プロファイルID"}};
    for (const auto& [key, name] : NAMED)
      if (auto v = store.get(key)) raw.emplace_back(std::string(name), *v);
  } catch (const std::exception&) {
    // An unreadable credential file leaves its values out.
  }
  if (const char* c = std::getenv("COMPUTERNAME")) raw.emplace_back("コンピューター名", c);
  raw.insert(raw.end(), extra.begin(), extra.end());
  Known out;
  for (auto& [name, value] : raw) {
    const std::string v(core::trim_space(value));
    // Length is measured after trimming. A four-character ASCII value is dropped, while a
    // two-character Japanese shop name is kept. This also removes empty values, which `mask_tail`
    // cannot handle.
    if (points(v) < min_len(v)) continue;
    // Values equal to an entry in MARKETPLACES are left readable wherever they appear.
    if (std::find(MARKETPLACES.begin(), MARKETPLACES.end(), v) != MARKETPLACES.end()) continue;
    out.emplace_back(name, v);
  }
  return out;
}

// Exact values are replaced before the shape rules, so they get their own label even where a shape
// would also match. Rules then run one after another, each over the whole output of the one
// before.
std::string scrub(std::string_view text, const Known& known, const ScrubEnv& env) {
  std::string s(text);
  // The length test keeps a bare root such as "C:\", three characters, from being replaced at the
  // start of every path on that drive.
  if (points(env.home) > 3) s = replace_all(s, env.home, "%USERPROFILE%", /*nocase=*/true);
  for (const auto& [name, value] : longest_first(known)) s = replace_all(s, value, "[伏せ字:" + name + "]");
  // The order is part of the behaviour. `lwa_token` precedes `secret_field` so that tokens keep
  // their label, and `users_name` precedes the path rule, which looks for the masked user folder.
  static const std::vector<Rule> RULES{lwa_token,  amazon_id,  bearer,     query_value, seller_field,
                                       secret_field, email,    phone,      phone_intl,  users_name,
                                       onedrive,   path_shape(windows_form()), order_number};
  for (const auto& r : RULES) s = apply_rule(s, r);
  // The two name rules must come before the path rule, whose roots contain their masks.
  if (env.mac) {
    s = apply_rule(s, mac_user);
    s = apply_rule(s, mac_volume);
    s = apply_rule(s, path_shape(mac_form()));
  }
  return s;
}

std::string _email_rule(std::string_view text) { return apply_rule(text, email); }

// Handles text that was shortened before it got here and may end in the first part of a known
// value, which exact replacement cannot find. With the value ABCDEFGH, "id ABCDEF…" matches at six
// characters and becomes the label's mask followed by the ellipsis.
std::string mask_tail(std::string_view text, const Known& known) {
  constexpr std::string_view ELLIPSIS = "…";
  std::string s(text);
  // The ellipsis is taken off for the comparison and put back at the end.
  const bool cut = s.size() >= ELLIPSIS.size() && s.compare(s.size() - ELLIPSIS.size(), ELLIPSIS.size(), ELLIPSIS) == 0;
  if (cut) s.resize(s.size() - ELLIPSIS.size());
  for (const auto& [name, value] : longest_first(known)) {
    const auto cps = core::code_points(value);
    std::string prefix;
    std::vector<std::size_t> ends;  // byte length of each beginning
    // Prefixes are compared as bytes but cut between code points, so these offsets keep a
    // multibyte character from being split.
    for (const auto& cp : cps) ends.push_back((prefix += cp.bytes).size());
    // Starts one short of the full value and takes the longest match. `min_len` is the lower
    // limit, so a six-character ASCII value has no prefix to try. The value must not be empty, or
    // the subtraction would wrap.
    for (std::size_t n = cps.size() - 1; n >= min_len(value) && n > 0; --n) {
      const std::size_t bytes = ends[n - 1];
      if (s.size() >= bytes && s.compare(s.size() - bytes, bytes, value.substr(0, bytes)) == 0) {
        s.replace(s.size() - bytes, bytes, "[伏せ字:" + name + "]");
        break;
      }
    }
  }
  if (cut) s += ELLIPSIS;
  return s;
}

// Prepares a value for a single report line. Masking happens before shortening, because a value
// cut in half would no longer match. The result has at most `max` code points plus the ellipsis.
std::string cut(std::string_view text, const Known& known, std::size_t max, const ScrubEnv& env) {
  std::string s = mask_tail(scrub(text, known, env), known);
  // The pair is replaced first so that a Windows line end becomes one blank and not two.
  s = replace_all(replace_all(replace_all(s, "\r\n", " "), "\n", " "), "\r", " ");
  return points(s) <= max ? s : core::first_chars(s, max) + "…";
}

// --- building -----------------------------------------------------------------------------------

namespace {

// The last `max` bytes of a file (all of a shorter one); empty when it cannot be read.
std::string tail_of(const fs::path& p, std::size_t max) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  // A failed tellg returns -1, which is raised to 0 and leads to an empty result.
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg()));
  const std::size_t from = size > max ? size - max : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string out(size - from, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Keeps only what was really read, in case the file became shorter after its size was taken.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Bad UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view s) {
  // Code points with a negative value mark bytes that could not be decoded. A tail can begin in
  // the middle of a character, so such bytes are to be expected in logs.
  std::string out;
  for (const auto& cp : core::code_points(s)) out += cp.cp < 0 ? std::string("\xEF\xBF\xBD") : std::string(cp.bytes);
  return out;
}

// Returns the log's last lines, oldest first. They are not masked here; that is left to the final
// pass in `build`.
std::vector<std::string> log_tail(const fs::path& logs) {
  // The rotated file holds the older lines, so it comes first. A file that cannot be read adds
  // nothing, and if app.log alone fills the limit, nothing of the older one remains after the
  // trim.
  std::string text = tail_of(logs / "app.log.1", LOG_TAIL) + tail_of(logs / "app.log", LOG_TAIL);
  if (text.size() > LOG_TAIL) {
    text.erase(0, text.size() - LOG_TAIL);
    // The trim usually lands inside a line, so the remainder up to the next line end is dropped.
    // If that end is 4096 bytes or more away, the partial line is kept so as not to lose too much.
    const auto nl = text.find('\n');
    if (nl != std::string::npos && nl < 4096) text.erase(0, nl + 1);
  }
  text = valid_utf8(text);
  std::vector<std::string> lines;
  std::size_t a = 0;
  while (a < text.size()) {
    std::size_t b = text.find('\n', a);
    if (b == std::string::npos) b = text.size();
    std::string line = text.substr(a, b - a);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The limit counts code points, which is why the bytes are repaired before this.
    if (points(line) > LOG_LINE_MAX) line = core::first_chars(line, LOG_LINE_MAX) + "…";
    lines.push_back(std::move(line));
    a = b + 1;
  }
  return lines;
}

std::string jst_stamp(core::Instant t) {
  // Shifts the instant and then prints it as if it were UTC, so 15:00:00 UTC appears as 00:00:00
  // of the next day. Flooring to seconds keeps fractions out of the text.
  const auto local = std::chrono::floor<std::chrono::seconds>(t + core::JST);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
}

// What the sections share during one `build` call. It holds references and a pointer to that
// call's locals, so it must not outlive it.
struct Ctx {
  const core::AppPaths& paths;
  const Known& known;
  const ScrubEnv& env;
  // Null when the database file is missing or could not be opened; sections get at it through
  // `need_db`.
  SQLite::Database* con;
  std::optional<std::string> db_error;  // the type name of an opening failure
  bool db_missing;
};

using Lines = std::vector<std::string>;

// Gives a section the open connection or ends it with a message. `build` prints the text of
// NoDatabase as the section's body, so the wording is meant for the reader.
SQLite::Database& need_db(Ctx& c) {
  if (c.db_missing) throw NoDatabase("データベースがありません");
  if (!c.con) throw NoDatabase(fmt::format("データベースを開けませんでした（{}）", c.db_error.value_or("-")));
  return *c.con;
}

Lines version_lines(Ctx& c) {
  Lines l;
  l.push_back(fmt::format("版: v{}（{}）", core::APP_VERSION, core::IS_RELEASE ? "販売版" : "開発版"));
  // Zero-initialised, so the fields are empty strings if uname fails.
  struct utsname u {};
  ::uname(&u);
  if (c.env.mac) l.push_back(fmt::format("macOS: {}（{}）", u.release, u.machine));
  else if (platform::os_kind() == platform::OsKind::windows) l.push_back(fmt::format("Windows: {} {}（{}）", u.sysname, u.release, u.machine));
  else l.push_back(fmt::format("{}: {}（{}）", u.sysname, u.release, u.machine));
  l.push_back(fmt::format("C++: {}（{}）", __cplusplus, __VERSION__));
  l.push_back("プロファイル: " + c.paths.profile());
  // The path goes in unmasked and depends on the final pass in `build`, as does the profile name
  // above.
  l.push_back("データの保存先: " + core::path_text(c.paths.profile_dir()));
  const auto root = core::env("SORIMO_DATA_ROOT");
  // Says only whether the variable is set to something other than blanks, not where it points.
  l.push_back(root && !core::strip(*root).empty() ? "保存先の変更: あり（環境変数 SORIMO_DATA_ROOT）" : "保存先の変更: なし");
  return l;
}

std::string joined(std::vector<std::string> v) {
  if (v.empty()) return "なし";
  std::sort(v.begin(), v.end());
  std::string out;
  for (const auto& x : v) out += (out.empty() ? "" : ", ") + x;
  return out;
}

// Reports which credentials are filled in by name only. An exception from the store is not caught
// here and becomes the section's error line.
Lines link_lines(Ctx& c) {
  linking::SecretStore store(c.paths.secrets());
  Lines l;
  l.push_back("方式: " + linking::auth_mode(&store));
  const auto seller = store.get("OAUTH_SELLER_ID");
  const auto refresh = store.get("OAUTH_REFRESH_TOKEN");
  if (seller && !seller->empty() && refresh && !refresh->empty()) {
    const auto cps = core::code_points(*seller);
    std::string last;
    // Takes the last four code points, or all of a shorter id: with 14 characters the loop starts
    // at index 10.
    for (std::size_t i = cps.size() > 4 ? cps.size() - 4 : 0; i < cps.size(); ++i) last += cps[i].bytes;
    l.push_back("Amazonとの連携: あり（出品者ID 末尾 " + last + "）");
  } else {
    l.push_back("Amazonとの連携: なし");
  }
  std::vector<std::string> keys(linking::REQUIRED_KEYS.begin(), linking::REQUIRED_KEYS.end());
  for (auto k : linking::RELAY_KEYS) keys.emplace_back(k);
  // unique removes only neighbouring duplicates, so the sort is needed for a key that is in both
  // lists to appear once.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::string> filled, empty;
  for (const auto& k : keys) {
    const auto v = store.get(k);
    (v && !v->empty() ? filled : empty).push_back(k);
  }
  l.push_back("入っている項目: " + joined(filled));
  l.push_back("空の項目: " + joined(empty));
  return l;
}

Lines notice_lines(Ctx&) {
  const auto st = notices::state();
  // The error in words a seller reads, with its code for the maker.
  std::string error = "-";
  if (st.error) {
    // An error code without a known wording is printed as it is.
    const auto words = notices::error_text(*st.error);
    error = words ? fmt::format("{}（{}）", *words, *st.error) : *st.error;
  }
  return {st.enabled ? "受け取り: 動いている" : "受け取り: まだ動いていない",
          fmt::format("最後の確認: {}・エラー: {}", st.checked_at.value_or("-"), error)};
}

// The intake rows as the notices panel shows them, with the missing keys of the groups the plan
// of this database links by API (the unreadable mark when the credential file cannot be read).
Lines intake_lines(Ctx& c, core::Instant now) {
  auto& con = need_db(c);
  const store::Plan plan = store::load(con);
  std::vector<std::string> missing;
  try {
    linking::SecretStore store(c.paths.secrets());
    missing = linking::missing_keys(&store, store::api_groups(plan));
  } catch (const std::exception&) {
    missing = {std::string(linking::UNREADABLE_MARK)};
  }
  std::optional<std::string> guide_ads;
  // The value is passed on only if the record exists and holds a string; otherwise `guide_ads`
  // stays empty.
  if (auto rec = setup::read(con); rec && rec->contains("ads") && (*rec)["ads"].is_string())
    guide_ads = (*rec)["ads"].get<std::string>();
  const auto rows = runs::items(con, now, missing, /*busy=*/false, std::nullopt, guide_ads);
  Lines l;
  for (const auto& r : rows) {
    // Fields that are absent or of another type become empty text, since get would throw on them.
    const std::string text = r.contains("text") && r["text"].is_string() ? r["text"].get<std::string>() : "";
    const std::string title = r.contains("title") && r["title"].is_string() ? r["title"].get<std::string>() : "";
    l.push_back(cut(text, c.known, TEXT_MAX, c.env) + "（" + cut(title, c.known, 500, c.env) + "）");
  }
  if (l.empty()) l.push_back("お知らせの行はありません");
  return l;
}

Lines job_lines(Ctx& c) {
  auto& con = need_db(c);
  // The rowid settles the order of runs that started at the same moment, newest first.
  SQLite::Statement q(con, "SELECT started_at, finished_at, job_kind, status, message FROM job_run "
                           "ORDER BY started_at DESC, rowid DESC LIMIT ?");
  q.bind(1, JOBS);
  Lines l;
  // Reads from the statement's current row, so it is valid only inside the loop below. Null
  // columns are shown as "-".
  auto text = [&](int i) { return q.getColumn(i).isNull() ? std::string("-") : q.getColumn(i).getString(); };
  while (q.executeStep())
    l.push_back(fmt::format("{} → {}  {}  {}  {}", text(0), text(1), text(2), text(3),
                            q.getColumn(4).isNull() ? "" : cut(q.getColumn(4).getString(), c.known, TEXT_MAX, c.env)));
  if (l.empty()) l.push_back("まだありません");
  return l;
}

Lines volume_lines(Ctx& c) {
  auto& con = need_db(c);
  Lines l;
  // Catches errors for each line separately, so a missing table costs only its own line and the
  // remaining figures still appear.
  auto line = [&](const std::string& label, const std::function<std::string()>& f) {
    try {
      l.push_back(label + ": " + f());
    } catch (const std::exception& e) {
      l.push_back(label + ": 読めませんでした（" + type_name(e) + "）");
    }
  };
  line("データベース", [&] { return core::with_commas(static_cast<std::int64_t>(fs::file_size(c.paths.db()))) + " バイト"; });
  line("移行の番号", [&] {
    SQLite::Statement q(con, "SELECT MAX(version) FROM schema_version");
    q.executeStep();
    // MAX over an empty table yields one row containing null, which is shown as 0.
    return q.getColumn(0).isNull() ? std::string("0") : std::to_string(q.getColumn(0).getInt64());
  });
  for (const auto& t : TABLES) {
    line(std::string(t.table), [&] {
      // Table and column names cannot be bound as parameters, so they are written into the
      // statement; they come from TABLES. Without a date column only the count is read, and column
      // 1 must not be touched.
      const std::string sql = t.date_col.empty()
                                  ? fmt::format("SELECT COUNT(*) FROM {}", t.table)
                                  : fmt::format("SELECT COUNT(*), MAX({}) FROM {}", t.date_col, t.table);
      SQLite::Statement q(con, sql);
      q.executeStep();
      std::string s = core::with_commas(q.getColumn(0).getInt64()) + "件";
      if (!t.date_col.empty()) s += "（最新 " + (q.getColumn(1).isNull() ? std::string("-") : q.getColumn(1).getString()) + "）";
      return s;
    });
  }
  line("空き容量", [&] {
    return core::with_commas(static_cast<std::int64_t>(fs::space(c.paths.profile_dir()).available / (1024 * 1024))) + " MB";
  });
  return l;
}

Lines setting_lines(Ctx& c) {
  auto& con = need_db(c);
  SQLite::Statement q(con, "SELECT key, value, updated_at FROM app_setting ORDER BY key");
  Lines l;
  while (q.executeStep()) {
    const std::string key = q.getColumn(0).getString();
    const std::string value = q.getColumn(1).isNull() ? "" : q.getColumn(1).getString();
    const std::string at = q.getColumn(2).isNull() ? "" : q.getColumn(2).getString();
    // Only keys listed in SAFE_SETTINGS show their value. Any other, including a newly added
    // setting, shows just its length in characters.
    const bool safe = std::find(SAFE_SETTINGS.begin(), SAFE_SETTINGS.end(), key) != SAFE_SETTINGS.end();
    const std::string shown = safe ? cut(value, c.known, key == "sync_health" ? 1500 : TEXT_MAX, c.env)
                                   : fmt::format("（値あり・{}字）", points(value));
    l.push_back(fmt::format("{} = {}  [{}]", key, shown, at));
  }
  if (l.empty()) l.push_back("まだありません");
  return l;
}

}  // namespace

// Options that are not given fall back to the real paths, environment and clock. The database and
// log are read up front, then the sections are run in order, and the joined text is masked at the
// end.
std::string build(const BuildOptions& opt) {
  const core::AppPaths paths = opt.paths ? *opt.paths : core::paths();
  const ScrubEnv env = opt.env ? *opt.env : ScrubEnv::here();
  const Known known = known_values(paths, opt.extra);
  const core::Instant now = opt.now ? *opt.now : core::now_utc();

  std::optional<SQLite::Database> con;
  std::optional<std::string> db_error;
  // Checked separately so that the report can tell a missing database from one that fails to open.
  const bool missing = !fs::exists(paths.db());
  if (!missing) {
    try {
      // Opens read-only, so building the report does not change the data, and waits up to 5000 ms
      // on a lock. A failure is only remembered here and reported by each section that needs the
      // connection.
      con.emplace(core::read_only_uri(paths.db()), SQLite::OPEN_READONLY | SQLite::OPEN_URI, 5000);
    } catch (const std::exception& e) {
      db_error = type_name(e);
    }
  }
  // Read first, so that lines logged while the report is built stay out.
  std::vector<std::string> log;
  std::optional<std::string> log_error;
  try {
    log = log_tail(paths.logs());
  } catch (const std::exception& e) {
    log_error = type_name(e);
  }

  // The pointer refers to the object inside `con`, which therefore has to stay in place until the
  // last section has run.
  Ctx c{paths, known, env, con ? &*con : nullptr, db_error, missing};
  Lines out{"ぺるかろ 調査用ファイル", "作成: " + jst_stamp(now) + "（日本時間）",
            env.mac ? "パスワード・認証情報は入っていません。出品者ID・ストア名・Macのユーザー名などは伏せています。"
                    : "パスワード・認証情報は入っていません。出品者ID・ストア名・Windowsの名前などは伏せています。",
            "SKU・金額など、販売データの一部が入ることがあります。"};
  // Writes a heading and the lines from `f`. An exception discards that section's lines and puts
  // one message in their place, and the next section still runs.
  auto section = [&](const std::string& title, const std::function<Lines()>& f) {
    out.push_back("");
    out.push_back("■ " + title);
    Lines body;
    // Handlers are tried in order, so NoDatabase must come before the general one for its own
    // message to be printed.
    try {
      body = f();
    } catch (const NoDatabase& e) {
      body = {e.what()};
    } catch (const std::exception& e) {
      body = {"読めませんでした（" + type_name(e) + "）"};
    }
    for (const auto& b : body) out.push_back("  " + b);
  };
  section("版と環境", [&] { return version_lines(c); });
  section("Amazonとの連携", [&] { return link_lines(c); });
  section("開発者からのお知らせ", [&] { return notice_lines(c); });
  section("取り込みの状態（お知らせの行）", [&] { return intake_lines(c, now); });
  section("これまでの実行（直近30回）", [&] { return job_lines(c); });
  section("データの量", [&] { return volume_lines(c); });
  section("設定", [&] { return setting_lines(c); });
  section("画面の直前のエラー", [&] {
    return Lines{opt.last_error.empty() ? "ありません" : cut(opt.last_error, known, 2000, env)};
  });
  // Uses the lines read at the start, and a failure from that time is reported here in its place.
  section("動作の記録（app.log の末尾）", [&] {
    if (log_error) return Lines{"読めませんでした（" + *log_error + "）"};
    return log.empty() ? Lines{"まだありません"} : log;
  });

  std::string text;
  for (const auto& l : out) text += l + "\n";
  // The one pass that covers every line, including paths, job fields and log lines that no section
  // masked. Values already passed through `cut` go through again.
  return scrub(text, known, env);
}

}  // namespace notices::support_report
