// Build facts: release (packaged) versus development build, fixed at compile time, and the values
// that depend on it. Development builds honour the PELKARO_ environment variables; release
// builds ignore them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "pelkaro_build_facts.h"

namespace core {

inline constexpr bool IS_RELEASE = PELKARO_IS_RELEASE;
inline constexpr std::string_view APP_VERSION = "1.0.2";
inline constexpr std::string_view APP_TITLE = "ぺるかろ";  // product name; window title
inline constexpr std::string_view RELAY_BASE = "https://link.pelkaro.jp";
// The maker's web site (scheme and host, no trailing slash): the notice feed and its links.
inline constexpr std::string_view SITE = "https://pelkaro.jp";
inline constexpr std::array<std::string_view, 2> SP_AUTH_MODES{"relay", "direct"};
// Build stamp of the page's static files (?v=...).
inline constexpr std::string_view BUILD_STAMP = PELKARO_BUILD_STAMP;

// "ぺるかろ" in release builds, "ぺるかろ［開発：{profile}］" in development builds.
std::string window_title(std::string_view profile);
// The link relay's base address: PELKARO_RELAY_URL (development builds only, blanks and trailing
// slashes removed) when non-empty, else RELAY_BASE.
std::string relay_base();
// "relay" or "direct" forced by PELKARO_SP_AUTH in development builds; absent otherwise.
std::optional<std::string> sp_auth_override();

// Reads an environment variable; absent when unset.
std::optional<std::string> env(const char* name);
// Text with surrounding ASCII and Unicode blanks removed.
std::string strip(std::string_view s);

}  // namespace core
