/*
 * Builds the error sentences of the report client and later recognises some of them by their
 * wording. Text that came from a server passes through `excerpt`, which shortens it by characters
 * and keeps it valid UTF-8 on one line. The recognisers search for fixed words, so a changed
 * sentence must keep the word its recogniser looks for.
 */
#include "app/ingest/report_texts.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ingest::report_texts {

namespace {

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when it is not one.
size_t utf8_seq(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  char32_t min;
  // C0 and C1 could only start overlong forms and F5 upwards would exceed U+10FFFF, so they count
  // as no start byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates such as ED A0 80
  // (U+D800) are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string excerpt(std::string_view body, size_t max_chars) {
  std::string out;
  out.reserve(std::min(body.size(), max_chars * 3));
  size_t chars = 0;
  // Counts characters, not bytes, so a multi-byte character is not cut at the limit.
  for (size_t i = 0; i < body.size() && chars < max_chars; ++chars) {
    char32_t cp = 0;
    const size_t n = utf8_seq(body, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a valid character right after a broken one is still read.
      ++i;
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      // A two-byte control such as C2 85 becomes one blank.
      out += ' ';
      i += n;
    } else {
      out.append(body.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_busy(std::string_view text) { return text.find(BUSY_WORD) != std::string_view::npos; }
bool is_not_ready(std::string_view text) { return text.find(NOT_READY_WORD) != std::string_view::npos; }
bool names_auth_status(std::string_view text) {
  return text.find(AUTH_401) != std::string_view::npos || text.find(AUTH_403) != std::string_view::npos;
}

std::string create_failed(int status, std::string_view body) {
  return fmt::format("レポート作成に失敗 ({}): {}", status, excerpt(body, CREATE_BODY_CHARS));
}
std::string no_report_id(std::string_view body) {
  return fmt::format("reportId が返りませんでした: {}", excerpt(body, BODY_CHARS));
}
std::string create_busy() { return "レポート作成が混雑で受け付けられませんでした"; }
std::string wait_timeout(std::string_view report_id) {
  return fmt::format("レポート {} が時間内に完了しませんでした", excerpt(report_id, BODY_CHARS));
}
std::string list_failed(int status, std::string_view body) {
  return fmt::format("レポート一覧の取得に失敗 ({}): {}", status, excerpt(body, BODY_CHARS));
}
std::string status_refused(int status, std::string_view body) {
  return fmt::format("レポート状態の確認に失敗 ({}): {}", status, excerpt(body, BODY_CHARS));
}
std::string not_json(std::string_view what, int status, std::string_view body) {
  return fmt::format("{}の答えを読めません ({}): {}", what, status, excerpt(body, BODY_CHARS));
}
std::string inflate_failed() { return "レポート本体を展開できませんでした"; }

}  // namespace ingest::report_texts
