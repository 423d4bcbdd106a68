#include "app/core/money.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace core {

double round_half_up(double v, int digits) {
  if (!std::isfinite(v) || v == 0) return v;
  // Shortest round-trip text, as digits and a decimal exponent: v = 0.d1d2d3... * 10^exp10.
  std::string s = fmt::format("{}", v);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  int exp_part = 0;
  if (auto e = s.find_first_of("eE"); e != std::string::npos) {
    exp_part = std::atoi(s.c_str() + e + 1);
    s.erase(e);
  }
  std::string mant;
  int point = -1;
  for (char c : s) {
    if (c == '.') {
      point = static_cast<int>(mant.size());
    } else {
      mant += c;
    }
  }
  if (point < 0) point = static_cast<int>(mant.size());
  point += exp_part;  // digits before the decimal point
  // Strip leading zeros.
  size_t lead = mant.find_first_not_of('0');
  if (lead == std::string::npos) return 0.0 * v;
  mant.erase(0, lead);
  point -= static_cast<int>(lead);
  // Keep `point + digits` digits; look at the next one.
  int keep = point + digits;
  if (keep < 0) return neg ? -0.0 : 0.0;
  if (keep >= static_cast<int>(mant.size())) return v;
  bool up = mant[static_cast<size_t>(keep)] >= '5';
  std::string kept = mant.substr(0, static_cast<size_t>(keep));
  if (up) {
    int i = keep - 1;
    for (; i >= 0; --i) {
      if (kept[static_cast<size_t>(i)] == '9') {
        kept[static_cast<size_t>(i)] = '0';
      } else {
        ++kept[static_cast<size_t>(i)];
        break;
      }
    }
    if (i < 0) {
      kept.insert(kept.begin(), '1');
      ++point;
    }
  }
  if (kept.empty()) return neg ? -0.0 : 0.0;
  // kept holds the digits of the result scaled so that the last one has weight 10^-digits.
  std::string text = (neg ? "-" : "") + kept + "e" + std::to_string(-digits);
  return std::strtod(text.c_str(), nullptr);
}

namespace {

// Digits before the decimal point of the shortest text of a finite, non-zero `v` (0 or less for
// |v| < 1: 0.05 gives -1). The shortest text, not the binary value: 1e28 has 29 digits.
int int_digits(double v) {
  std::string s = fmt::format("{}", std::fabs(v));
  int exp_part = 0;
  if (auto e = s.find_first_of("eE"); e != std::string::npos) {
    exp_part = std::atoi(s.c_str() + e + 1);
    s.erase(e);
  }
  int point = -1, n = 0, lead = -1;
  for (char c : s) {
    if (c == '.') {
      point = n;
      continue;
    }
    if (lead < 0 && c != '0') lead = n;
    ++n;
  }
  if (point < 0) point = n;
  return point + exp_part - (lead < 0 ? 0 : lead);
}

}  // namespace

double round_half_up_checked(double v, int digits) {
  if (std::isnan(v)) return v;
  if (std::isinf(v)) throw std::domain_error("round_half_up: infinite value");
  double r = round_half_up(v, digits);
  if (r != 0 && int_digits(r) + digits > 28)
    throw std::overflow_error(fmt::format("round_half_up: {} at {} places needs more than 28 digits", v, digits));
  return r;
}

double round_half_even(double v, int digits) {
  if (!std::isfinite(v)) return v;
  if (digits == 0) return std::nearbyint(v);  // the default rounding mode: to nearest, ties to even
  if (digits > 0) {
    // printf rounds the exact binary value, ties (exact only) to even.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", std::min(digits, 60), v);
    return std::strtod(buf, nullptr);
  }
  const double scale = std::pow(10.0, digits);
  const double scaled = v * scale;
  if (!std::isfinite(scaled)) return v;
  return std::nearbyint(scaled) / scale;
}

std::string with_commas(long long n) {
  unsigned long long u = static_cast<unsigned long long>(n);
  if (n < 0) u = 0ULL - u;
  std::string digits = std::to_string(u);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace core
