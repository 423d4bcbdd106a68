// Build facts fixed at compile time: release (packaged) versus development build, and the build
// stamp. Only the sources that read them include this header: they compile differently in a
// release build folder, every other source is shared with the development build.
#pragma once

#include <string_view>

#include "pelkaro_build_facts.h"

namespace core {

inline constexpr bool IS_RELEASE = PELKARO_IS_RELEASE;
// Build stamp of the page's static files (?v=...).
inline constexpr std::string_view BUILD_STAMP = PELKARO_BUILD_STAMP;

}  // namespace core
