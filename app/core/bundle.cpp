/*
 * Finds the static files from the place of the running program, which Linux gives as the link
 * /proc/self/exe. A failed lookup or a missing share/pelkaro becomes absence instead of an
 * exception, and packaged_static_dir then takes the source tree.
 */
#include "app/core/bundle.hpp"

namespace core {

namespace fs = std::filesystem;

fs::path program_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path bundle_share(const fs::path& root) { return root / "share" / "pelkaro"; }

std::optional<fs::path> bundle_root(const std::optional<fs::path>& program) {
  fs::path exe = program ? *program : program_path();
  if (exe.empty()) return std::nullopt;
  // Two steps up: /opt/x/bin/prog gives /opt/x.
  fs::path root = exe.parent_path().parent_path();
  std::error_code ec;
  if (!fs::is_directory(bundle_share(root), ec)) return std::nullopt;
  return root;
}

fs::path packaged_static_dir() {
  if (auto root = bundle_root()) return bundle_share(*root) / "static";
  return fs::path(PELKARO_SOURCE_DIR) / "app" / "web" / "static";
}

}  // namespace core
