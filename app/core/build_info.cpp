/*
 * Settles the values that differ between release and development builds, and supplies the
 * environment reader and the blank stripper they rest on. A release build takes the fixed value,
 * or absence, without reading a variable; a development build strips the override first and falls
 * back in the same way when nothing usable is left.
 */
#include "app/core/build_info.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "app/core/build_facts.hpp"

namespace core {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Each helper gives the byte length of the blank at its end of the text, 0 for none, and the loops
// cut until that is 0, so mixed runs of one-, two- and three-byte blanks go. Text of blanks only
// becomes empty.
std::string strip(std::string_view s) {
  // ASCII whitespace plus the ideographic space (U+3000) and no-break space (U+00A0).
  auto starts_blank = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.substr(0, 3) == "\xE3\x80\x80") return 3;
    if (t.substr(0, 2) == "\xC2\xA0") return 2;
    return 0;
  };
  auto ends_blank = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // The size is tested first because t.size() - 3 would wrap round on a shorter text and make
    // substr throw.
    if (t.size() >= 3 && t.substr(t.size() - 3) == "\xE3\x80\x80") return 3;
    if (t.size() >= 2 && t.substr(t.size() - 2) == "\xC2\xA0") return 2;
    return 0;
  };
  while (size_t n = starts_blank(s)) s.remove_prefix(n);
  while (size_t n = ends_blank(s)) s.remove_suffix(n);
  return std::string(s);
}

std::string window_title(std::string_view profile) {
  if (IS_RELEASE) return std::string(APP_TITLE);
  return std::string(APP_TITLE) + "［開発：" + std::string(profile) + "］";
}

std::string relay_base() {
  if (!IS_RELEASE) {
    if (auto v = env("PELKARO_RELAY_URL")) {
      std::string s = strip(*v);
      while (!s.empty() && s.back() == '/') s.pop_back();
      // A value of nothing but blanks and slashes is empty by now and leaves RELAY_BASE in force.
      if (!s.empty()) return s;
    }
  }
  return std::string(RELAY_BASE);
}

std::optional<std::string> sp_auth_override() {
  if (IS_RELEASE) return std::nullopt;
  auto v = env("PELKARO_SP_AUTH");
  if (!v) return std::nullopt;
  std::string s = strip(*v);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto m : SP_AUTH_MODES)
    if (s == m) return s;
  return std::nullopt;
}

}  // namespace core
