// A stamp of the database's contents: it changes whenever any connection, of this process or of
// another, commits to the file, and when the file itself is replaced. Answers computed from the
// database alone can be remembered under it and are never served after the data they read changed.
#pragma once

#include <filesystem>
#include <string>

namespace store {

// The stamp of `file` now (the file must exist). Safe from any thread; costs one stat and one
// pragma on a private read-only connection that never writes.
std::string data_stamp(const std::filesystem::path& file);

}  // namespace store
