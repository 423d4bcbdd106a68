/*
 * Works on UTF-8 text by code point and not by byte, with utf8proc finding the boundaries.
 * Trimming, removal and the first-characters cut all walk the list that code_points builds, while
 * the message cut steps through the text itself and so needs no list. Search takes a separate
 * path: query and row text go through the same fold and are then compared as plain bytes.
 */
#include "app/core/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>

namespace core {

// Each `bytes` is a view into `s`, not a copy, so the caller's text must outlive the returned
// list.
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // An invalid sequence advances by one byte, so the loop still ends and decoding resumes at the
    // next byte.
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    out.push_back({n > 0 ? cp : -1, s.substr(i, len)});
    i += len;
  }
  return out;
}

bool is_space(std::int32_t cp) {
  if (cp < 0) return false;
  // These controls are not in the separator categories tested below, so they need their own
  // ranges.
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x1f) || cp == 0x85) return true;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string_view trim_space(std::string_view s) {
  auto cps = code_points(s);
  size_t a = 0, b = cps.size();
  while (a < b && is_space(cps[a].cp)) ++a;
  while (b > a && is_space(cps[b - 1].cp)) --b;
  if (a == b) return {};
  const char* from = cps[a].bytes.data();
  // All views point into one buffer, so the last kept character's end closes the span. For U+3000,
  // "見", U+3000 that is bytes 3 to 6.
  const char* to = cps[b - 1].bytes.data() + cps[b - 1].bytes.size();
  return {from, static_cast<size_t>(to - from)};
}

std::string strip_space(std::string_view s) {
  std::string out;
  for (const auto& c : code_points(s))
    if (!is_space(c.cp)) out += c.bytes;
  return out;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (const auto& cp : code_points(s)) {
    // Reaching code point number `n`, counted from 0, proves there is more than `n`; its offset is
    // the cut. A text of exactly `n` falls through and is returned whole.
    if (count++ == n) return std::string(s.substr(0, static_cast<std::size_t>(cp.bytes.data() - s.data())));
  }
  return std::string(s);
}

std::string cut_chars(std::string_view s, std::size_t n) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size(); ++count) {
    // Tested only while bytes remain, so a text of exactly `n` code points gets no "…".
    if (count == n) return std::string(s.substr(0, i)) + "…";
    utf8proc_int32_t cp = -1;
    auto len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    i += len > 0 ? static_cast<std::size_t>(len) : 1;
  }
  return std::string(s);
}

std::string search_fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // U+FF01..U+FF5E (EF BC 81..EF BD 9E) are the full-width forms of ASCII 0x21..0x7E; U+3000 is
    // the full-width space.
    if (c == 0xEF && i + 2 < s.size()) {
      const auto b = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
      int code = -1;
      // "Ａ" is EF BC A1: 0x21 + (0xA1 - 0x81) = 0x41, which is then lower-cased to "a".
      if (b == 0xBC && d >= 0x81 && d <= 0xBF) code = 0x21 + (d - 0x81);
      else if (b == 0xBD && d >= 0x80 && d <= 0x9E) code = 0x60 + (d - 0x80);
      if (code >= 0) {
        out.push_back(static_cast<char>(std::tolower(code)));
        i += 2;
        continue;
      }
    }
    if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) == 0x80) {
      out.push_back(' ');
      i += 2;
      continue;
    }
    // Bytes from 0x80 up are copied unchanged, which keeps other multi-byte characters whole.
    out.push_back(c < 0x80 ? static_cast<char>(std::tolower(c)) : s[i]);
  }
  return out;
}

SearchWords::SearchWords(std::string_view q) {
  const std::string folded = search_fold(q);
  std::size_t i = 0;
  while (i < folded.size()) {
    // A missing space makes `j` the text's end; runs of spaces give `j == i` and add no word.
    const std::size_t j = std::min(folded.find(' ', i), folded.size());
    if (j > i) words_.push_back(folded.substr(i, j - i));
    i = j + 1;
  }
}

bool SearchWords::matches(std::string_view text) const {
  const std::string hay = search_fold(text);
  return std::all_of(words_.begin(), words_.end(), [&](const std::string& w) { return hay.find(w) != std::string::npos; });
}

}  // namespace core
