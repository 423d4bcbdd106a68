// The rules every packaging step applies, in one place: the application's module list (from the
// source tree, never by hand), the Store's four-part version, the Store manifest filled from the
// product identity, the scan for secret files, the scan for binaries of other processors, and the
// component lists. It depends on nothing of the application, so every build step can read it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace packaging {

namespace fs = std::filesystem;

// File-name patterns of secret files (wildcards, sets; compared without regard to case).
inline constexpr std::array<std::string_view, 21> SECRET_PATTERNS = {
    "secrets.dat", ".env", ".env.*", "*.env", "*.pem", "*.key", "*.pfx", "*.p12",
    "*.sqlite", "*.sqlite-wal", "*.sqlite-shm", "*.sqlite-journal", "*.sqlite3", "*.db",
    "credentials.*", "*credentials*.json", "*refresh_token*", "*.log", "ingest.json", "window.json",
    "settings.json"};
// Any path containing one of these is secret.
inline constexpr std::array<std::string_view, 2> SECRET_DIRS = {"pelkaro/profiles/", "/profiles/main/"};
// The root-certificate bundle a package may carry in its certificate folder.
inline constexpr std::string_view SECRET_ALLOW = "certs/cacert.pem";

struct Machine {
  uint16_t value;
  std::string_view name;
};
inline constexpr std::array<Machine, 2> PE_MACHINES_OK = {{{0x8664, "x64"}, {0x14C, "x86"}}};
inline constexpr std::array<Machine, 5> PE_MACHINE_NAMES = {
    {{0xAA64, "ARM64"}, {0x1C4, "ARMNT"}, {0x1C0, "ARM"}, {0xA641, "ARM64EC"}, {0xA64E, "ARM64X"}}};
// ELF programs and libraries of this machine: x86-64 and i386 pass, the others are named.
inline constexpr std::array<Machine, 2> ELF_MACHINES_OK = {{{62, "x86-64"}, {3, "i386"}}};
inline constexpr std::array<Machine, 5> ELF_MACHINE_NAMES = {
    {{183, "AArch64"}, {40, "ARM"}, {243, "RISC-V"}, {21, "PowerPC64"}, {22, "S390"}}};
inline constexpr std::array<std::string_view, 2> OTHER_ARCH_DIRS = {"runtimes/win-arm64/", "runtimes/win-arm/"};
// Application modules kept out of the product's module list.
inline constexpr std::array<std::string_view, 1> DEV_ONLY_MODULES = {"app.ingest.excel_history"};
// Top-level names of components that must not be in the package: extras of the HTTP stack
// (HTTP/2, WebSocket, a second event loop), an XML library the reader does not use, SOCKS proxy
// support, YAML, ".env" loading, brotli and zstandard compression, and packaging tools.
inline constexpr std::array<std::string_view, 16> EXCLUDED_PACKAGES = {
    "libnghttp2", "libwebsockets", "libuv", "libev", "libevent", "libxml2", "libsocks", "libyaml",
    "libdotenv", "libbrotlienc", "libbrotlidec", "libbrotlicommon", "libzstd", "cpack", "dpkg", "libarchive"};
inline constexpr std::array<std::string_view, 4> APP_OWN_MODULES = {"app", "run_app", "check_frozen_imports",
                                                                   "pkgmeta"};
// Name prefixes of the bundler's own parts.
inline constexpr std::array<std::string_view, 2> BUNDLER_PREFIXES = {"cpack", "_cpack"};
inline constexpr std::string_view UNKNOWN_DIST = "配布物が分からない";
inline constexpr std::array<std::string_view, 4> IDENTITY_KEYS = {"IDENTITY_NAME", "PUBLISHER",
                                                                 "PUBLISHER_DISPLAY_NAME", "DISPLAY_NAME"};

using Values = std::map<std::string, std::string>;
const Values& manifest_defaults();
const Values& dev_identity();

// Backslashes to "/", leading "./" pieces and leading "/" removed.
std::string normalise(std::string_view path);
bool is_secret(std::string_view path);
// Sorted, normalised relative paths of the secret files below `folder`.
std::vector<std::string> scan_secrets(const fs::path& folder);
bool is_other_arch(std::string_view path);
// The PE machine value, absent for a file that is no PE file (or cannot be read).
std::optional<uint16_t> pe_machine(const fs::path& file);
// The ELF machine value, absent for a file that is no ELF file.
std::optional<uint16_t> elf_machine(const fs::path& file);
// Sorted (relative path, machine name) of every PE or ELF file not for x64/x86 (PE) or
// x86-64/i386 (ELF), whatever the file's extension.
std::vector<std::pair<std::string, std::string>> scan_arch(const fs::path& folder);

// Sorted distinct entries (module names, library-file paths) of an excluded component.
std::vector<std::string> excluded_left(const std::vector<std::string>& entries);
// The top-level name of a module name or library-file path; absent for "" or a top-level DLL.
std::optional<std::string> top_name(std::string_view entry);
// Sorted (top name, providing components joined by "・" or UNKNOWN_DIST) of outside components
// that are not on the pinned list.
std::vector<std::pair<std::string, std::string>> unlisted_packages(
    const std::vector<std::string>& entries, const std::vector<std::string>& pinned,
    const std::map<std::string, std::vector<std::string>>& providers = {},
    const std::set<std::string>& standard_modules = {});

// The dotted names of the application's modules: every .cpp below `app_dir` but the tests and the
// Windows siblings (*_win.cpp), sorted; the developer-only modules only when asked for.
std::vector<std::string> app_modules(const std::optional<fs::path>& app_dir = std::nullopt, bool include_dev = false);
// APP_VERSION as written in the version source (default app/core/build_info.hpp of the tree).
std::string app_version(const std::optional<fs::path>& source = std::nullopt);
// "x.y.z" to the Store's "x.y.z.0"; refuses other forms, numbers above 65535 and (unless
// allowed) a first number 0.
std::string store_version(std::string_view version, bool allow_zero_major = false);
// Sorted distinct placeholder names ({{NAME}}) of a manifest template.
std::vector<std::string> placeholders(std::string_view tmpl);
// Refuses an identity record with missing, sample or malformed values.
void check_identity(const Values& identity);
// Every placeholder replaced by its value, escaped for XML; refuses a placeholder without value.
std::string fill_manifest(std::string_view tmpl, const Values& values);

// The source tree this program was built from (its app folder sits below it).
fs::path source_root();

// The command line (modules, version, manifest, scan, arch); the process's exit code.
int pkgmeta_main(int argc, char** argv);

}  // namespace packaging
