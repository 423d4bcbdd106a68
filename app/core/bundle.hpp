// Where a packaged program finds what it ships with: the package's folders are bin/ (the
// program) and share/pelkaro/ (the page's static files, the module list) under one root.
// A program run from the build tree has no such root and uses the source tree's files.
#pragma once

#include <filesystem>
#include <optional>

namespace core {

// The running program file.
std::filesystem::path program_path();
// The package root of `program` (default: the running program): the folder above its folder
// when that holds share/pelkaro; absent otherwise.
std::optional<std::filesystem::path> bundle_root(const std::optional<std::filesystem::path>& program = std::nullopt);
// share/pelkaro below a package root.
std::filesystem::path bundle_share(const std::filesystem::path& root);
// The page's static files: share/pelkaro/static of the package, else app/web/static of the sources.
std::filesystem::path packaged_static_dir();

}  // namespace core
