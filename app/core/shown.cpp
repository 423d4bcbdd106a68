/*
 * Walks a name one UTF-8 sequence at a time, copying ordinary characters and writing escapes for
 * controls, direction marks and undecodable bytes. sequence_at decodes strictly and gives the
 * length by which shown_name advances; is_shown_escaped picks the code points above ASCII that
 * need an escape.
 */
#include "app/core/shown.hpp"

#include <fmt/format.h>

#include "app/core/config.hpp"

namespace core {

namespace {

// The length of the UTF-8 sequence at `s[i]` and its code point; 0 when it is not one.
size_t sequence_at(std::string_view s, size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length; 0 stands for a stray continuation byte or an
  // impossible lead.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  static constexpr char32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 AF decodes to 0x2F, below the
  // 0x80 that two bytes must reach.
  if (cp < LEAST[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool is_shown_escaped(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f || cp == 0x061c;
}

}  // namespace

std::string shown_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = sequence_at(text, i, cp);
    if (n == 0) {
      // Consumes one byte only, so a valid character right after a broken one is still decoded.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (is_shown_escaped(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string shown_path(const std::filesystem::path& p) { return shown_name(path_text(p)); }

}  // namespace core
