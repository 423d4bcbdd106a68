// The one writer of numbers for the answers written as text: a double as JSON text that reads
// back as the same value, as the JSON library would write it wherever that costs nothing extra.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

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

}  // namespace web
