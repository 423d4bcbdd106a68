#include "app/web/json_number.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace web {

void write_number(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf;
  char* end = buf.data();
  if (std::fabs(x) < 1e15 && x == std::floor(x)) {
    if (std::signbit(x)) {
      *end++ = '-';
      x = -x;
    }
    end = std::to_chars(end, buf.data() + buf.size(), static_cast<std::int64_t>(x)).ptr;
    *end++ = '.';
    *end++ = '0';
  } else {
    // Several times faster than the library's writer.
    end = std::to_chars(buf.data(), buf.data() + buf.size(), x).ptr;
  }
  out.append(buf.data(), end);
}

void write_number(std::string& out, const std::optional<double>& x) {
  if (x) {
    write_number(out, *x);
  } else {
    out += "null";
  }
}

}  // namespace web
