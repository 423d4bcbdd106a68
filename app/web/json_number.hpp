// The one writer of numbers and texts for the answers written as text: a double as JSON text that
// reads back as the same value, as the JSON library would write it wherever that costs nothing
// extra, or exactly as the library writes it; a text as the library writes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// Appends `x`: null when it is not finite; a whole number below 10^15 as its digits and ".0" (the
// JSON library's text, -0.0 keeping its sign); any other as the shortest text that reads back as
// the same double (which may differ from the library's text, 1e-04 for its 0.0001, but never in
// value).
void write_number(std::string& out, double x);
// As above; null for none.
void write_number(std::string& out, const std::optional<double>& x);
// As above at `at`, which has room for NUMBER_ROOM characters; answers the end of the text.
inline constexpr std::size_t NUMBER_ROOM = 32;
char* write_number(char* at, double x);

// Appends `x` exactly as the JSON library writes it (null when it is not finite), for answers
// whose numbers keep the library's text to the byte.
void write_library_number(std::string& out, double x);

// Appends `s` as the JSON library writes it (invalid UTF-8 replaced): as it stands between quotes
// when it is well-formed UTF-8 without a quote, backslash or control character.
void write_string(std::string& out, std::string_view s);

}  // namespace web
