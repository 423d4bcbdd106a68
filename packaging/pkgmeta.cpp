/*
 * Checks and prepares what goes into a package, through small functions that pkgmeta_main exposes
 * as subcommands. Folder scans take their paths from files_below and test each one by name or by
 * its binary header. The manifest path reads an identity, checks it, lays it over the defaults and
 * fills the template only when each placeholder has a value. Refusals travel as exceptions up to
 * pkgmeta_main, which prints them and returns 2, while a scan that finds something returns 1.
 * Nothing mutable is shared between calls; the function-local statics are constant tables and
 * compiled patterns.
 */
#include "packaging/pkgmeta.hpp"

#include <CLI/CLI.hpp>
#include <fnmatch.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "app/core/errors.hpp"
#include "app/core/cli_refusal.hpp"

namespace packaging {

namespace {

using core::UserError;

// The lambda takes unsigned char because tolower is undefined for negative values, which the bytes
// of Japanese text would be as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Text of nothing but whitespace gives an empty string; check_identity and fill_manifest rely on
// that to count a blank value as missing.
std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(a, b - a + 1));
}

std::string in_quotes(std::string_view v) { return "'" + std::string(v) + "'"; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Every regular file below `folder`, with its normalised relative path.
std::vector<std::pair<std::string, fs::path>> files_below(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> out;
  // A folder that does not exist makes the iterator throw, so a mistyped path ends a scan with
  // exit code 2 and not with an empty, successful result.
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (!it->is_regular_file(ec)) continue;
    out.emplace_back(normalise(fs::relative(it->path(), folder).generic_string()), it->path());
  }
  return out;
}

// A value outside the table is still reported, as hexadecimal: 0x200 becomes the text "0x200".
std::string machine_name(uint16_t v, const auto& names) {
  for (const auto& m : names)
    if (m.value == v) return std::string(m.name);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

bool machine_ok(uint16_t v, const auto& ok) {
  return std::any_of(ok.begin(), ok.end(), [&](const Machine& m) { return m.value == v; });
}

// Runs of "-", "_" and "." become one "-", lower case.
std::string norm_dist(std::string_view name) {
  // A separator is only remembered and gets written before the next kept character, so runs at
  // either end vanish: "Foo__.Bar-" gives "foo-bar".
  std::string out;
  bool sep = false;
  for (char c : lower(name)) {
    if (c == '-' || c == '_' || c == '.') {
      sep = true;
      continue;
    }
    if (sep && !out.empty()) out += '-';
    sep = false;
    out += c;
  }
  return out;
}

// Applied to single path parts, not to dotted names: an empty part, a leading digit or a hyphen is
// refused.
bool is_identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// Goes over the input once, so the ampersands of entities already written are not escaped again.
// The apostrophe passes unchanged, so a template must put values in double-quoted attributes or in
// element text.
std::string xml_escape(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only capitals, digits and underscores make a name; a lower-case {{name}} is no placeholder and
// stays in the text. placeholders and fill_manifest share this pattern, so what is checked is
// exactly what is replaced.
const std::regex& placeholder_re() {
  static const std::regex re(R"(\{\{([A-Z0-9_]+)\}\})");
  return re;
}

}  // namespace

// The bottom layer of the manifest values: a non-empty entry of the same name in the identity
// replaces it.
const Values& manifest_defaults() {
  static const Values v = {{"STORE_LOGO", "Assets\\StoreLogo.png"}, {"DESCRIPTION", "Amazon 出品者向けの売上・利益の管理"}};
  return v;
}

// Used without passing through check_identity, so an edit here must keep the accepted form by
// hand, such as a publisher that starts with "CN=".
const Values& dev_identity() {
  static const Values v = {{"IDENTITY_NAME", "Pelkaro.LocalTest"},
                           {"PUBLISHER", "CN=Pelkaro Local Test"},
                           {"PUBLISHER_DISPLAY_NAME", "Pelkaro (local test)"},
                           {"DISPLAY_NAME", "ぺるかろ（手元試験）"}};
  return v;
}

// Prefixes are removed until none is left, since taking one off can uncover another: ".\/./a"
// becomes ".//./a", then "/./a", "./a" and "a". A leading "../" and any "./" further inside stay.
std::string normalise(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  for (;;) {
    if (p.starts_with("./")) {
      p.erase(0, 2);
    } else if (p.starts_with("/")) {
      p.erase(0, 1);
    } else {
      break;
    }
  }
  return p;
}

bool is_secret(std::string_view path) {
  std::string p = lower(normalise(path));
  // Must come before the pattern test, where "*.pem" would catch the bundle. The added "/" ties
  // the match to a whole folder name, so "mycerts/cacert.pem" is not let through.
  if (p == SECRET_ALLOW || p.ends_with("/" + std::string(SECRET_ALLOW))) return false;
  // The leading slash lets "/profiles/main/" also match a folder at the very top:
  // "profiles/main/x" is compared as "/profiles/main/x".
  std::string rooted = "/" + p;
  for (auto dir : SECRET_DIRS)
    if (rooted.find(dir) != std::string::npos) return true;
  // Patterns see the last path part only. Without a slash rfind gives npos, and npos + 1 wraps to
  // 0, which keeps the whole path.
  std::string name = p.substr(p.rfind('/') + 1);
  // lower also turns the view into a terminated string, which fnmatch needs. With flags 0 a "*"
  // matches a leading dot too.
  for (auto pattern : SECRET_PATTERNS)
    if (::fnmatch(lower(pattern).c_str(), name.c_str(), 0) == 0) return true;
  return false;
}

std::vector<std::string> scan_secrets(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& [rel, full] : files_below(folder))
    if (is_secret(rel)) out.push_back(rel);
  // Directory iteration has no defined order; sorting makes the report the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

bool is_other_arch(std::string_view path) {
  // With a slash on both sides the folder must begin at a path part, so "myruntimes/win-arm/" does
  // not count, and the closing slash in the table keeps "win-arm" from matching "win-arm64".
  std::string p = "/" + lower(normalise(path));
  for (auto dir : OTHER_ARCH_DIRS)
    if (p.find("/" + std::string(dir)) != std::string::npos) return true;
  return false;
}

// Follows the PE layout: "MZ" at the start, the header offset as four little-endian bytes at 60,
// then "PE", two zero bytes and the machine. Offset bytes 80 00 00 00 lead to 128, and machine
// bytes 64 86 give 0x8664.
std::optional<uint16_t> pe_machine(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char head[64];
  if (!in.read(reinterpret_cast<char*>(head), 64) || head[0] != 'M' || head[1] != 'Z') return std::nullopt;
  uint32_t off = head[60] | (head[61] << 8) | (head[62] << 16) | (uint32_t(head[63]) << 24);
  in.seekg(off);
  unsigned char pe[6];
  // Seeking past the end does not fail by itself; the short read does, so an offset outside the
  // file gives no value.
  if (!in || !in.read(reinterpret_cast<char*>(pe), 6)) return std::nullopt;
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return std::nullopt;
  return static_cast<uint16_t>(pe[4] | (pe[5] << 8));
}

std::optional<uint16_t> elf_machine(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char h[20];
  if (!in.read(reinterpret_cast<char*>(h), 20)) return std::nullopt;
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return std::nullopt;
  // Byte 5 of an ELF header tells the byte order, and the machine field at 18 follows it: 3E 00 is
  // 62 when little-endian, and 00 16 is 22 when big-endian.
  bool little = h[5] == 1;
  return static_cast<uint16_t>(little ? (h[18] | (h[19] << 8)) : ((h[18] << 8) | h[19]));
}

std::vector<std::pair<std::string, std::string>> scan_arch(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  // The two formats differ in their first byte, so a file matches at most one branch, and a file
  // of neither kind is passed over. The ok tables decide what is reported; the name tables only
  // supply the text.
  for (const auto& [rel, full] : files_below(folder)) {
    if (auto pe = pe_machine(full)) {
      if (!machine_ok(*pe, PE_MACHINES_OK)) out.emplace_back(rel, machine_name(*pe, PE_MACHINE_NAMES));
    } else if (auto elf = elf_machine(full)) {
      if (!machine_ok(*elf, ELF_MACHINES_OK)) out.emplace_back(rel, machine_name(*elf, ELF_MACHINE_NAMES));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> excluded_left(const std::vector<std::string>& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) {
    // The part before the first dot or slash must equal a listed name exactly, case included:
    // "libuv.so.1" is cut to "libuv" and kept, while "libuvx.so" is not.
    std::string head = e.substr(0, e.find_first_of("./\\"));
    if (std::find(EXCLUDED_PACKAGES.begin(), EXCLUDED_PACKAGES.end(), head) != EXCLUDED_PACKAGES.end()) out.insert(e);
  }
  return {out.begin(), out.end()};
}

// "a.b.c" and "a/b/c.so" both give "a". A folder keeps its dots, because the slash is tested
// before the dot is cut: "foo.libs/x.so" gives "foo.libs". Input made only of slashes has no name.
std::optional<std::string> top_name(std::string_view entry) {
  std::string e(entry);
  std::replace(e.begin(), e.end(), '\\', '/');
  size_t a = e.find_first_not_of('/');
  if (a == std::string::npos) return std::nullopt;
  e = e.substr(a, e.find_last_not_of('/') - a + 1);
  if (auto slash = e.find('/'); slash != std::string::npos) return e.substr(0, slash);
  if (lower(e).ends_with(".dll")) return std::nullopt;
  return e.substr(0, e.find('.'));
}

std::vector<std::pair<std::string, std::string>> unlisted_packages(
    const std::vector<std::string>& entries, const std::vector<std::string>& pinned,
    const std::map<std::string, std::vector<std::string>>& providers, const std::set<std::string>& standard_modules) {
  // Pins and providers both go through norm_dist before they are compared, so "Foo_Bar" on the
  // list covers a provider called "foo-bar".
  std::set<std::string> pins;
  for (const auto& p : pinned) pins.insert(norm_dist(p));
  std::map<std::string, std::string> out;
  for (const auto& e : entries) {
    auto top = top_name(e);
    // Several entries may share one top name; once it is in the result, later ones are skipped.
    if (!top || standard_modules.count(*top) || out.count(*top)) continue;
    if (std::find(APP_OWN_MODULES.begin(), APP_OWN_MODULES.end(), *top) != APP_OWN_MODULES.end()) continue;
    std::string low = lower(*top);
    if (std::any_of(BUNDLER_PREFIXES.begin(), BUNDLER_PREFIXES.end(), [&](auto p) { return low.starts_with(p); }))
      continue;
    auto it = providers.find(*top);
    std::vector<std::string> dists = it == providers.end() ? std::vector<std::string>{} : it->second;
    // One pinned provider is enough to accept the name, even if others that supply it are not on
    // the list. A name without providers can't pass here and is reported as UNKNOWN_DIST.
    if (std::any_of(dists.begin(), dists.end(), [&](const std::string& d) { return pins.count(norm_dist(d)); }))
      continue;
    out[*top] = dists.empty() ? std::string(UNKNOWN_DIST) : join(dists, "・");
  }
  return {out.begin(), out.end()};
}

// The path is compiled in through a macro, so it stays the same wherever the program is started.
fs::path source_root() { return fs::path(PELKARO_SOURCE_DIR); }

std::vector<std::string> app_modules(const std::optional<fs::path>& app_dir, bool include_dev) {
  fs::path root = app_dir ? *app_dir : source_root() / "app";
  // Names are taken relative to the parent, which makes the root folder's own name the first part:
  // "app/core/timez.cpp" gives "app.core.timez".
  fs::path above = root.parent_path();
  std::vector<std::string> out;
  // Folders in name order; caches and hidden folders skipped.
  std::vector<fs::path> todo{root};
  while (!todo.empty()) {
    fs::path dir = todo.back();
    todo.pop_back();
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      std::string name = it->filename().string();
      std::error_code ec;
      if (fs::is_directory(*it, ec)) {
        // Skipping a folder here drops everything below it, since only pushed folders are ever
        // opened.
        if (!name.starts_with(".") && name != "CMakeFiles" && name != "__pycache__") todo.push_back(*it);
        continue;
      }
      // Tests, and the Windows siblings that only the Windows toolchain builds, are no modules here.
      if (it->extension() != ".cpp" || name.ends_with("_test.cpp") || name.ends_with("_win.cpp")) continue;
      std::string dotted;
      bool valid = true;
      for (const auto& part : fs::relative(it->parent_path() / it->stem(), above)) {
        valid = valid && is_identifier(part.string());
        dotted += (dotted.empty() ? "" : ".") + part.string();
      }
      // One part that is no identifier drops the file: a folder "my-tool" hides all modules inside
      // it.
      if (!valid) continue;
      if (!include_dev && std::find(DEV_ONLY_MODULES.begin(), DEV_ONLY_MODULES.end(), dotted) != DEV_ONLY_MODULES.end())
        continue;
      out.push_back(dotted);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reads line by line and returns the first match, so the name and its quoted value must stand on
// one line. The text comes back unchecked; store_version judges its form. A source that can't be
// opened yields no lines and ends in the same refusal as one without the constant.
std::string app_version(const std::optional<fs::path>& source) {
  fs::path file = source ? *source : source_root() / "app" / "core" / "build_info.hpp";
  std::ifstream in(file);
  static const std::regex re(R"re(APP_VERSION\s*=\s*"([^"]*)")re");
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, re)) return m[1].str();
  throw UserError("app/version に APP_VERSION が見つかりません");
}

std::string store_version(std::string_view version, bool allow_zero_major) {
  std::string v = trim(version);
  static const std::regex re(R"(([0-9]+)\.([0-9]+)\.([0-9]+))");
  std::smatch m;
  if (!std::regex_match(v, m, re)) throw UserError("版は「数字.数字.数字」の形にしてください: " + in_quotes(version));
  unsigned long n[3];
  for (int i = 0; i < 3; ++i) {
    std::string digits = m[i + 1].str();
    // Strips leading zeros but keeps one digit: "007" becomes "7", and for "000" the search gives
    // npos, which min limits to 2, leaving "0".
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // More than six digits would risk an out-of-range exception from stoul, so such a number
    // becomes 1 000 000, which the next test refuses with the proper message.
    n[i] = digits.size() > 6 ? 1'000'000 : std::stoul(digits);
    if (n[i] > 65535) throw UserError("版の各数字は 65535 以下です: " + in_quotes(version));
  }
  if (n[0] == 0 && !allow_zero_major) {
    throw UserError("Store の版は1つ目を 0 にできません（いまは " + v + "）。app/version を 1.0.0 以上に上げてください");
  }
  return std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + ".0";
}

std::vector<std::string> placeholders(std::string_view tmpl) {
  std::set<std::string> names;
  // The regex iterators point into this copy, so it has to outlive the loop.
  std::string t(tmpl);
  for (std::sregex_iterator it(t.begin(), t.end(), placeholder_re()), end; it != end; ++it) names.insert((*it)[1]);
  return {names.begin(), names.end()};
}

// Runs in two passes: the first gathers all absent or blank keys into one message, which also
// guarantees that the at() calls further down find their keys.
void check_identity(const Values& identity) {
  std::vector<std::string> missing;
  for (auto k : IDENTITY_KEYS) {
    auto it = identity.find(std::string(k));
    if (it == identity.end() || trim(it->second).empty()) missing.emplace_back(k);
  }
  if (!missing.empty()) throw UserError("Product identity の値がありません: " + join(missing, ", "));
  for (auto k : IDENTITY_KEYS) {
    const std::string& v = identity.at(std::string(k));
    // A value that contains "{{" or starts with "<" counts as an unedited sample.
    if (v.find("{{") != std::string::npos || v.starts_with("<")) {
      throw UserError(std::string(k) + " がまだ見本の値のままです: " + in_quotes(v));
    }
  }
  static const std::regex name_re(R"([A-Za-z0-9.\-]{3,50})");
  const std::string& name = identity.at("IDENTITY_NAME");
  if (!std::regex_match(name, name_re)) {
    throw UserError("IDENTITY_NAME の形が違います（英数字・点・ハイフン 3〜50字）: " + in_quotes(name));
  }
  const std::string& pub = identity.at("PUBLISHER");
  // The value is compared as it stands, not trimmed, so a space before "CN=" is refused.
  if (!pub.starts_with("CN=")) {
    throw UserError("PUBLISHER は CN= で始まります（Partner Center の Package/Identity/Publisher）: " + in_quotes(pub));
  }
}

std::string fill_manifest(std::string_view tmpl, const Values& values) {
  // All placeholders are tested before anything is written, so the message names every gap at once
  // and values.at below can't fail.
  std::vector<std::string> missing;
  for (const auto& name : placeholders(tmpl)) {
    auto it = values.find(name);
    if (it == values.end() || trim(it->second).empty()) missing.push_back(name);
  }
  if (!missing.empty()) throw UserError("マニフェストの目印を埋める値がありません: " + join(missing, ", "));
  std::string t(tmpl), out;
  size_t last = 0;
  // Copies the gap before each match, then the value. For "a{{X}}b" the match is at 1 with length
  // 5, so "a" is copied, `last` becomes 6 and the tail is "b". Inserted values are not searched
  // again, so braces inside one stay as text.
  for (std::sregex_iterator it(t.begin(), t.end(), placeholder_re()), end; it != end; ++it) {
    out.append(t, last, static_cast<size_t>(it->position()) - last);
    out += xml_escape(values.at((*it)[1]));
    last = static_cast<size_t>(it->position() + it->length());
  }
  out.append(t, last);
  return out;
}

// --- command line ------------------------------------------------------------------------------

namespace {

void write_file(const fs::path& out, const std::string& text) {
  // A bare file name has no parent, and asking to create an empty path would be an error.
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  std::ofstream f(out, std::ios::binary);
  f << text;
  if (!f) throw core::OsError("書き込めません: " + out.string());
}

Values read_identity(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    throw UserError("Product identity のファイルがありません: " + path +
                    "\n  Partner Center でアプリ名を予約し、Product identity の値を packaging/store_identity.json "
                    "に写してください（見本: store_identity.example.json）");
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The final false turns parse exceptions off; broken JSON comes back as a discarded value and
  // gets the same message as JSON that is not an object.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw UserError("Product identity のファイルが JSON の表ではありません: " + path);
  Values v;
  // Entries that are not strings are left out, so a number given for a required key is reported as
  // missing. Other string entries are kept and can fill further placeholders or replace a default.
  for (const auto& [k, val] : j.items())
    if (val.is_string()) v[k] = val.get<std::string>();
  check_identity(v);
  return v;
}

}  // namespace

int pkgmeta_main(int argc, char** argv) {
  CLI::App app{"配布物づくりの決まり", "pkgmeta"};
  // Exactly one subcommand has to be given, which is why they can share variables such as `folder`
  // and `out_file`.
  app.require_subcommand(1);
  std::string out_file, tmpl, version, identity, folder;
  bool allow_zero = false, dev = false;
  auto* modules = app.add_subcommand("modules", "app のモジュールの一覧");
  modules->add_option("--out", out_file, "書き出すファイル");
  auto* ver = app.add_subcommand("version", "Store の版");
  ver->add_flag("--allow-zero-major", allow_zero, "1つ目の数字 0 を許す（手元試験のみ）");
  auto* man = app.add_subcommand("manifest", "マニフェストを埋める");
  man->add_option("--template", tmpl, "見本のマニフェスト")->required();
  man->add_option("--version", version, "版")->required();
  man->add_option("--out", out_file, "書き出すファイル")->required();
  auto* id_opt = man->add_option("--identity", identity, "Product identity の JSON");
  auto* dev_opt = man->add_flag("--dev-identity", dev, "手元試験用の identity");
  // The two options can't be combined, yet neither is required: with both left out the identity
  // path is empty, and read_identity refuses it as a file that is not there.
  id_opt->excludes(dev_opt);
  auto* scan = app.add_subcommand("scan", "秘密ファイルを探す");
  scan->add_option("folder", folder)->required();
  auto* arch = app.add_subcommand("arch", "ほかの CPU 向けの部品を探す");
  arch->add_option("folder", folder)->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return core::cli_exit(app, e);
  }
  try {
    if (*modules) {
      std::string text;
      for (const auto& m : app_modules()) text += m + "\n";
      if (out_file.empty()) {
        std::cout << text;
      } else {
        write_file(out_file, text);
      }
    } else if (*ver) {
      std::cout << store_version(app_version(), allow_zero) << std::endl;
    } else if (*man) {
      Values values = manifest_defaults();
      Values id = dev ? dev_identity() : read_identity(identity);
      // Set after the identity is read, so the command line wins over a VERSION entry in the file.
      // The text goes in as given; the four-part form comes from the version subcommand.
      id["VERSION"] = version;
      // Empty values are not copied, so an empty DESCRIPTION in the identity leaves the default in
      // place.
      for (const auto& [k, v] : id)
        if (!v.empty()) values[k] = v;
      std::ifstream in(tmpl, std::ios::binary);
      if (!in) throw UserError("マニフェストの見本がありません: " + tmpl);
      std::stringstream ss;
      ss << in.rdbuf();
      // fill_manifest finishes or throws before write_file opens the output, so a refused manifest
      // leaves an existing file untouched.
      write_file(out_file, fill_manifest(ss.str(), values));
    } else if (*scan) {
      auto found = scan_secrets(folder);
      if (found.empty()) {
        std::cout << "秘密ファイルは入っていません: " << folder << std::endl;
        return 0;
      }
      std::cout << "★秘密ファイルが紛れています（パッケージにしないこと）:" << std::endl;
      for (const auto& f : found) std::cout << "  " << f << std::endl;
      // Differs from the 2 used for errors, so a calling script can tell a finding from a scan
      // that could not be done.
      return 1;
    } else if (*arch) {
      auto found = scan_arch(folder);
      if (found.empty()) {
        std::cout << "x64・x86 以外の CPU 向けの部品は入っていません: " << folder << std::endl;
        return 0;
      }
      std::cout << "★x64・x86 以外の CPU 向けの部品が入っています（Store の Platform appropriate files で落ちる）:"
                << std::endl;
      for (const auto& [rel, kind] : found) std::cout << "  " << rel << "（" << kind << "）" << std::endl;
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "エラー: " << e.what() << std::endl;
    return 2;
  }
}

}  // namespace packaging
