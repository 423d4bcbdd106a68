#include "app/web/json_number.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace web {

char* write_number(char* at, double x) {
  char* const end = at + NUMBER_ROOM;
  if (!std::isfinite(x)) {
    std::memcpy(at, "null", 4);
    return at + 4;
  }
  if (std::fabs(x) < 1e15 && x == std::floor(x)) {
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

void write_number(std::string& out, const std::optional<double>& x) {
  if (x) {
    write_number(out, *x);
  } else {
    out += "null";
  }
}

}  // namespace web
