// Names from outside (file names, folder paths) as they are printed or logged: control
// characters shown escaped, so that a name can never start a line of its own, move the cursor
// or turn text around in a console or the log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace core {

// `text` with every control character escaped: line feed, carriage return and tab as \n, \r,
// \t; other C0 controls and DEL as \xHH; C1 controls, the line and paragraph separators and the
// direction overrides as \uHHHH; a byte that is not UTF-8 as \xHH. Everything else unchanged.
std::string shown_name(std::string_view text);
// shown_name of a path's UTF-8 text.
std::string shown_path(const std::filesystem::path& p);

}  // namespace core
