// The product's fixed names and addresses, and the values that depend on the kind of build
// (release or development: build_facts.hpp). Development builds honour the PELKARO_ environment
// variables; release builds ignore them. This header does not depend on the build folder's
// facts, so its includers compile the same in a release build folder as in a development one.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace core {

inline constexpr std::string_view APP_VERSION = "1.0.2";
inline constexpr std::string_view APP_TITLE = "ぺるかろ";  // product name; window title
inline constexpr std::string_view RELAY_BASE = "https://link.pelkaro.jp";
// The maker's web site (scheme and host, no trailing slash): the notice feed and its links.
inline constexpr std::string_view SITE = "https://pelkaro.jp";
inline constexpr std::array<std::string_view, 2> SP_AUTH_MODES{"relay", "direct"};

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
