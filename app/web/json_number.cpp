/*
 * Turns doubles and texts into JSON text appended to an answer. The optional and string overloads
 * for numbers end in the buffer overload, which chooses between null, a whole number with ".0" and
 * the shortest text. Texts are scanned first, and just those needing escapes or repair take the
 * slower way through a library value.
 */
#include "app/web/json_number.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

namespace web {

char* write_number(char* at, double x) {
  char* const end = at + NUMBER_ROOM;
  if (!std::isfinite(x)) {
    std::memcpy(at, "null", 4);
    return at + 4;
  }
  if (std::fabs(x) < 1e15 && x == std::floor(x)) {
    // The sign is tested by its bit, since -0.0 is not below zero and the integer cast would drop
    // its sign; -3.0 gives "-", then "3", then ".0".
    if (std::signbit(x)) {
      *at++ = '-';
      x = -x;
    }
    at = std::to_chars(at, end, static_cast<std::int64_t>(x)).ptr;
    *at++ = '.';
    *at++ = '0';
    return at;
  }
  // Several times faster than the library's writer.
  return std::to_chars(at, end, x).ptr;
}

void write_number(std::string& out, double x) {
  std::array<char, NUMBER_ROOM> buf;
  out.append(buf.data(), write_number(buf.data(), x));
}

void write_library_number(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf;
  out.append(buf.data(), nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), x));
}

namespace {

// Whether `s` is well-formed UTF-8 that goes out as it stands: no quote, backslash or control
// character to escape, nothing to replace.
bool plain(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  auto cont = [&](const unsigned char* q, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    // The bound is tested before the byte is read, so a sequence cut off at the end of the text
    // counts as malformed.
    return q < end && *q >= lo && *q <= hi;
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
      ++p;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(p + 1)) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // E0 followed by less than A0 would be an overlong form, ED followed by more than 9F a
      // surrogate: ED A0 80 fails here and goes to the library.
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(p + 1, lo, hi) || !cont(p + 2)) return false;
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(p + 1, lo, hi) || !cont(p + 2) || !cont(p + 3)) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  if (plain(s)) {
    out += '"';
    out.append(s);
    out += '"';
  } else {
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

void write_number(std::string& out, const std::optional<double>& x) {
  if (x) {
    write_number(out, *x);
  } else {
    out += "null";
  }
}

}  // namespace web
