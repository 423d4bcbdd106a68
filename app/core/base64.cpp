/*
 * Converts bytes to padded base64 and back by hand. Encoding packs three bytes into a 24-bit
 * number and cuts it into four 6-bit indexes; decoding gathers 6-bit values in a bit accumulator
 * and takes a byte out as soon as eight bits are there. The lenient decoder only filters its input
 * and hands the rest to the strict one, so both obey the same rules on length, padding and
 * leftover bits.
 */
#include "app/core/base64.hpp"

#include <cstdint>

namespace core {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char keeps a byte such as 0xFF from being sign-extended over the
  // bits of its neighbours.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s : {18, 12, 6, 0}) out += ALPHABET[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two "=" are taken off. A third stays in the body, where value_of gives -1 and the text
  // is refused.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  std::string out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : body) {
    int v = value_of(c);
    if (v < 0) return std::nullopt;  // outside the alphabet, or "=" before the end
    // acc is never cleared: bits pushed out at the top are already used, since at most the lowest
    // 12 are still unread.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero: any other spelling of the same bytes is refused.
  if (bits && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (unsigned char c : text)
    if (value_of(c) >= 0 || c == '=') kept += static_cast<char>(c);
  return base64_decode_strict(kept);
}

}  // namespace core
