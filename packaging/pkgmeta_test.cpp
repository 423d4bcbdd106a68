/*
 * Feeds small hand-made inputs to the packaging helpers and compares their results, list order and
 * Japanese messages. The builders in the unnamed namespace write files, forge minimal PE and ELF
 * headers, and turn a thrown core::UserError into its text so that a refusal can be compared like
 * a value. The earlier tests call the helpers directly, and the last one goes through pkgmeta_main
 * to pin output and exit codes. Each test that needs files has its own TempDir, and its later
 * expectations build on files written earlier in it.
 */
#include "packaging/pkgmeta.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/errors.hpp"
#include "tests/support/test_env.hpp"

namespace fs = std::filesystem;
using sorimo_test::TempDir;

namespace {

// Parent folders come first because an ofstream does not create them. The stream is a temporary,
// closed at the end of its statement, so the file can be read at once.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A PE file for `machine`: "MZ", the header offset at 60, "PE\0\0" and the machine there.
std::string pe(uint16_t machine, uint32_t offset = 128) {
  // Room for the 4-byte signature and the 20-byte COFF header, 152 bytes at the default offset. An
  // offset under 64 would let the signature overwrite the field at 60.
  std::string b(offset + 24, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  // Little-endian: offset 4000 is 0xFA0 and is stored as A0 0F 00 00.
  for (int i = 0; i < 4; ++i) b[60 + i] = static_cast<char>((offset >> (8 * i)) & 0xff);
  // The length is given because the literal holds zero bytes; without it the string would end
  // after "PE".
  b.replace(offset, 4, std::string("PE\0\0", 4));
  b[offset + 4] = static_cast<char>(machine & 0xff);
  b[offset + 5] = static_cast<char>(machine >> 8);
  return b;
}

// A 64-byte ELF64 header with the magic, the 64-bit class (byte 4), little-endian data (byte 5)
// and the machine at 18, low byte first; the rest stays zero.
std::string elf(uint16_t machine) {
  std::string b(64, '\0');
  // The literal is split because a hex escape takes every hex digit that follows, and the E of
  // "ELF" is one.
  b.replace(0, 4, "\x7f" "ELF");
  b[4] = 2;
  b[5] = 1;
  b[18] = static_cast<char>(machine & 0xff);
  b[19] = static_cast<char>(machine >> 8);
  return b;
}

// Only UserError is caught, so another exception type still fails the test. A call that does not
// throw yields the marker text, which shows up in the failed comparison.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::UserError& e) {
    return e.what();
  }
  return "(no refusal)";
}

}  // namespace

TEST(Pkgmeta, SecretPaths) {
  // The pairs mark the edges of the rule: case is ignored, everything under a profiles folder
  // counts, and cacert.pem is accepted directly under certs but not at the root or under lib.
  const std::pair<const char*, bool> cases[] = {
      {"app/web/static/app.js", false},
      {"x/Window.JSON", true},
      {"data/pelkaro/profiles/other/notes.txt", true},
      {"home/profiles/main/anything", true},
      {"cacert.pem", true},
      {"lib/cacert.pem", true},
      {"certs/cacert.pem", false},
      {"share/pelkaro/certs/cacert.pem", false},
      {".\\secrets.dat", true},
      {"././/logs/app.log", true},
      {".env.local", true},
      {"prod.env", true},
      {"my_credentials_2.json", true},
      {"credentials.yaml", true},
      {"dump.refresh_token.txt", true},
      {"app.sqlite-wal", true},
      {"run/ingest.json", true},
      {"share/pelkaro/modules.txt", false},
      {"bin/run_app", false},
  };
  for (const auto& [path, secret] : cases) EXPECT_EQ(packaging::is_secret(path), secret) << path;
  // Backslashes become slashes, then leading "./" and "/" are stripped repeatedly in whatever mix
  // they come.
  EXPECT_EQ(packaging::normalise(".\\./a\\b"), "a/b");
  EXPECT_EQ(packaging::normalise("//./x"), "x");

  TempDir tmp;
  write(tmp / "bin" / "run_app", "x");
  write(tmp / "share" / "window.json", "{}");
  write(tmp / "a" / "b" / "App.SQLITE", "");
  write(tmp / "share" / "certs" / "cacert.pem", "x");
  // Paths come back relative to the scanned folder, with forward slashes, sorted, and in their
  // original case.
  EXPECT_EQ(packaging::scan_secrets(tmp.path()), (std::vector<std::string>{"a/b/App.SQLITE", "share/window.json"}));
}

TEST(Pkgmeta, MachinesOfPeAndElfFiles) {
  TempDir tmp;
  // Long enough to hold the offset field, so it is turned down for its content and not its size.
  write(tmp / "text.txt", std::string(200, 'a'));
  write(tmp / "short.exe", "MZ");
  // Keeps "MZ" and the offset 4000 but ends at 64 bytes, so the offset points past the end of the
  // file.
  write(tmp / "past_end.dll", pe(0x8664, 4000).substr(0, 64));
  write(tmp / "ok" / "x64.dll", pe(0x8664));
  write(tmp / "ok" / "x86.exe", pe(0x14C));
  write(tmp / "runtimes" / "win-arm64" / "native" / "libarm", pe(0xAA64));
  // A machine number without a name in the report; it is listed as hex instead of being dropped.
  write(tmp / "odd.bin", pe(0x5032));
  write(tmp / "lib" / "libfoo.so", elf(62));
  write(tmp / "lib" / "libbar.so.1", elf(183));
  EXPECT_FALSE(packaging::pe_machine(tmp / "text.txt"));
  EXPECT_FALSE(packaging::pe_machine(tmp / "short.exe"));
  EXPECT_FALSE(packaging::pe_machine(tmp / "past_end.dll"));
  EXPECT_FALSE(packaging::pe_machine(tmp / "missing"));
  EXPECT_EQ(packaging::pe_machine(tmp / "ok" / "x86.exe"), 0x14C);
  EXPECT_EQ(packaging::elf_machine(tmp / "lib" / "libfoo.so"), 62);
  // x64 and x86 files, and those that are neither PE nor ELF, stay out of the list, which is
  // sorted by path.
  EXPECT_EQ(packaging::scan_arch(tmp.path()),
            (std::vector<std::pair<std::string, std::string>>{{"lib/libbar.so.1", "AArch64"},
                                                              {"odd.bin", "0x5032"},
                                                              {"runtimes/win-arm64/native/libarm", "ARM64"}}));
  // Judged by the path alone; no such file exists here.
  EXPECT_TRUE(packaging::is_other_arch("pkg\\runtimes\\win-arm\\x.dll"));
  EXPECT_FALSE(packaging::is_other_arch("runtimes/win-x64/x.dll"));
}

TEST(Pkgmeta, ComponentNames) {
  // The name ends at the first dot or slash after any leading slashes. Nothing comes back for an
  // entry with no name left, nor for the Python and Windows DLLs.
  const std::pair<const char*, std::optional<std::string>> tops[] = {
      {"fmt.format", "fmt"}, {"libcurl\\libcurl.dll", "libcurl"}, {"zlib1.so.1", "zlib1"},
      {"python3.dll", std::nullopt}, {"KERNEL32.DLL", std::nullopt}, {"//", std::nullopt}, {"/a/b/", "a"}};
  for (const auto& [entry, want] : tops) EXPECT_EQ(packaging::top_name(entry), want) << entry;
  // Duplicates collapse and the result is sorted. libzstdx stays out because a longer name that
  // merely begins with an excluded one is no match.
  EXPECT_EQ(packaging::excluded_left({"libzstd.so.1", "libyaml/x.so", "libzstd.so.1", "libcurl.so.4", "libzstdx"}),
            (std::vector<std::string>{"libyaml/x.so", "libzstd.so.1"}));
  // Only mystery remains. "fmt.lib" matches "fmt_lib" and "spd_log" matches "spd-log" because
  // dots, hyphens and underscores compare equal, and one listed distribution is enough for Spdlog.
  // std_mod is exempt through the last argument.
  auto unlisted = packaging::unlisted_packages(
      {"app.core.db", "pkgmeta", "cpack_helper", "std_mod.x", "fmt.format", "Spdlog.core", "mystery.x"},
      {"fmt_lib", "spd-log"}, {{"fmt", {"fmt.lib"}}, {"Spdlog", {"spd_log", "other"}}, {"mystery", {}}}, {"std_mod"});
  EXPECT_EQ(unlisted, (std::vector<std::pair<std::string, std::string>>{{"mystery", "配布物が分からない"}}));
  // With nothing listed, all candidate distributions are joined in the reason; b, absent from the
  // map, gets the same text as an empty list.
  auto two = packaging::unlisted_packages({"a.x", "b"}, {}, {{"a", {"dist-a", "dist-b"}}});
  EXPECT_EQ(two, (std::vector<std::pair<std::string, std::string>>{{"a", "dist-a・dist-b"}, {"b", "配布物が分からない"}}));
}

TEST(Pkgmeta, ModulesFromTheSourceTreeAndVersion) {
  TempDir tmp;
  auto app = tmp / "app";
  // Of these files only db.cpp and run.cpp count by default: headers, tests, _win sources, hidden
  // folders and folder names that are no identifier are skipped.
  write(app / "core" / "db.cpp", "");
  write(app / "core" / "db.hpp", "");
  write(app / "core" / "db_test.cpp", "");
  write(app / "core" / "db_win.cpp", "");
  write(app / "ingest" / "excel_history.cpp", "");
  write(app / "web" / "static" / "app.js", "");
  write(app / ".hidden" / "x.cpp", "");
  write(app / "bad-name" / "y.cpp", "");
  write(app / "run.cpp", "");
  EXPECT_EQ(packaging::app_modules(app), (std::vector<std::string>{"app.core.db", "app.run"}));
  // The flag adds excel_history but still leaves db_win out.
  EXPECT_EQ(packaging::app_modules(app, true),
            (std::vector<std::string>{"app.core.db", "app.ingest.excel_history", "app.run"}));
  // The real tree lists this very library's neighbours.
  auto real = packaging::app_modules();
  EXPECT_NE(std::find(real.begin(), real.end(), "app.shell.window_geometry"), real.end());

  // The comment mentions the name without a value and the last line assigns "9"; the first quoted
  // assignment must win despite its extra blanks.
  write(tmp / "v.hpp", "// APP_VERSION is below\ninline constexpr std::string_view APP_VERSION  =  \"1.0.2\";\nAPP_VERSION = \"9\"\n");
  EXPECT_EQ(packaging::app_version(tmp / "v.hpp"), "1.0.2");
  // Holds only while the real version has no leading zeros and does not start with 0, which
  // store_version would refuse.
  EXPECT_EQ(packaging::store_version(packaging::app_version()), packaging::app_version() + ".0");
  write(tmp / "none.hpp", "APP_VERSION = 1.0.2\n");
  EXPECT_EQ(refusal([&] { packaging::app_version(tmp / "none.hpp"); }), "app/version に APP_VERSION が見つかりません");

  // The second column is either the result or the refusal text. Leading zeros and outer blanks are
  // dropped, and 65535 is the highest number accepted.
  const std::pair<const char*, const char*> versions[] = {
      {"1.0.2", "1.0.2.0"},
      {"01.2.3", "1.2.3.0"},
      {"  2.0.65535 ", "2.0.65535.0"},
      {"0.9.0", "Store の版は1つ目を 0 にできません（いまは 0.9.0）。app/version を 1.0.0 以上に上げてください"},
      {"1.2", "版は「数字.数字.数字」の形にしてください: '1.2'"},
      {"1.2.3.4", "版は「数字.数字.数字」の形にしてください: '1.2.3.4'"},
      {"1.70000.0", "版の各数字は 65535 以下です: '1.70000.0'"},
      {"1.x.0", "版は「数字.数字.数字」の形にしてください: '1.x.0'"},
  };
  for (const auto& [v, want] : versions) {
    std::string got;
    try {
      got = packaging::store_version(v);
    } catch (const core::UserError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, want) << v;
  }
  EXPECT_EQ(packaging::store_version("0.9.0", true), "0.9.0.0");
}

TEST(Pkgmeta, IdentityAndManifest) {
  packaging::Values good = {{"IDENTITY_NAME", "Maker.Pelkaro"},
                            {"PUBLISHER", "CN=ABCD-1234"},
                            {"PUBLISHER_DISPLAY_NAME", "Maker"},
                            {"DISPLAY_NAME", "ぺるかろ"}};
  EXPECT_NO_THROW(packaging::check_identity(good));
  EXPECT_NO_THROW(packaging::check_identity(packaging::dev_identity()));
  // Works on a copy of the good values, so each case has exactly one defect; a null value removes
  // the key altogether.
  auto with = [&](const char* k, const char* v) {
    auto id = good;
    if (v) {
      id[k] = v;
    } else {
      id.erase(k);
    }
    return refusal([&] { packaging::check_identity(id); });
  };
  EXPECT_EQ(with("PUBLISHER", nullptr), "Product identity の値がありません: PUBLISHER");
  EXPECT_EQ(with("DISPLAY_NAME", "  "), "Product identity の値がありません: DISPLAY_NAME");
  EXPECT_EQ(with("PUBLISHER", "<Publisher from Partner Center>"), "PUBLISHER がまだ見本の値のままです: '<Publisher from Partner Center>'");
  EXPECT_EQ(with("DISPLAY_NAME", "{{X}}"), "DISPLAY_NAME がまだ見本の値のままです: '{{X}}'");
  EXPECT_EQ(with("IDENTITY_NAME", "a_b"), "IDENTITY_NAME の形が違います（英数字・点・ハイフン 3〜50字）: 'a_b'");
  EXPECT_EQ(with("IDENTITY_NAME", "ab"), "IDENTITY_NAME の形が違います（英数字・点・ハイフン 3〜50字）: 'ab'");
  EXPECT_EQ(with("PUBLISHER", "O=Maker"), "PUBLISHER は CN= で始まります（Partner Center の Package/Identity/Publisher）: 'O=Maker'");

  // VERSION appears twice and is listed once but filled in both places. The form with inner blanks
  // is no placeholder and survives unchanged.
  std::string tmpl = R"(<Identity Name="{{IDENTITY_NAME}}" Version="{{VERSION}}"/><D>{{DESCRIPTION}}</D>{{ VERSION }}{{VERSION}})";
  EXPECT_EQ(packaging::placeholders(tmpl), (std::vector<std::string>{"DESCRIPTION", "IDENTITY_NAME", "VERSION"}));
  EXPECT_EQ(packaging::fill_manifest(tmpl, {{"IDENTITY_NAME", "A&B \"q\" 'x' <y>"}, {"VERSION", "1.0.2.0"}, {"DESCRIPTION", "d"}}),
            R"(<Identity Name="A&amp;B &quot;q&quot; 'x' &lt;y&gt;" Version="1.0.2.0"/><D>d</D>{{ VERSION }}1.0.2.0)");
  // A missing key and a blank value are treated alike, and all of them are named in one message.
  EXPECT_EQ(refusal([&] { packaging::fill_manifest(tmpl, {{"VERSION", "1"}, {"DESCRIPTION", " "}}); }),
            "マニフェストの目印を埋める値がありません: DESCRIPTION, IDENTITY_NAME");
}

// The command line as the build script runs it: outputs, messages and exit codes.
TEST(Pkgmeta, CommandLine) {
  TempDir tmp;
  // The program name goes in before the pointers are collected, since an insert can move the
  // strings and leave earlier pointers dangling.
  auto run = [](std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), "pkgmeta");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    sorimo_test::CaptureStdout cap;
    int code = packaging::pkgmeta_main(static_cast<int>(argv.size()), argv.data());
    if (out) *out = cap.text();
    return code;
  };
  std::string out;
  write(tmp / "pkg" / "bin" / "run_app", elf(62));
  EXPECT_EQ(run({"scan", (tmp / "pkg").string()}, &out), 0);
  EXPECT_EQ(out, "秘密ファイルは入っていません: " + (tmp / "pkg").string() + "\n");
  EXPECT_EQ(run({"arch", (tmp / "pkg").string()}, &out), 0);
  EXPECT_EQ(out, "x64・x86 以外の CPU 向けの部品は入っていません: " + (tmp / "pkg").string() + "\n");
  // The same folder now holds one finding for each scan, so both commands change from status 0 to
  // 1.
  write(tmp / "pkg" / "profiles" / "main" / "secrets.dat", "x");
  write(tmp / "pkg" / "lib" / "arm.so", elf(183));
  EXPECT_EQ(run({"scan", (tmp / "pkg").string()}, &out), 1);
  EXPECT_EQ(out, "★秘密ファイルが紛れています（パッケージにしないこと）:\n  profiles/main/secrets.dat\n");
  EXPECT_EQ(run({"arch", (tmp / "pkg").string()}, &out), 1);
  EXPECT_EQ(out, "★x64・x86 以外の CPU 向けの部品が入っています（Store の Platform appropriate files で落ちる）:\n"
                 "  lib/arm.so（AArch64）\n");

  // Neither out nor deep exists yet; the command has to create them.
  EXPECT_EQ(run({"modules", "--out", (tmp / "out" / "deep" / "modules.txt").string()}), 0);
  std::string listed = sorimo_test::read_text(tmp / "out" / "deep" / "modules.txt");
  std::string want;
  for (const auto& m : packaging::app_modules()) want += m + "\n";
  EXPECT_EQ(listed, want);
  EXPECT_EQ(run({"version"}, &out), 0);
  EXPECT_EQ(out, packaging::store_version(packaging::app_version()) + "\n");

  // STORE_LOGO comes from neither the version nor an identity option; the command supplies it.
  write(tmp / "t.xml", "<I N=\"{{IDENTITY_NAME}}\" V=\"{{VERSION}}\" L=\"{{STORE_LOGO}}\"/>");
  EXPECT_EQ(run({"manifest", "--template", (tmp / "t.xml").string(), "--version", "1.0.2.0", "--out",
                 (tmp / "m" / "AppxManifest.xml").string(), "--dev-identity"}),
            0);
  EXPECT_EQ(sorimo_test::read_text(tmp / "m" / "AppxManifest.xml"),
            "<I N=\"Pelkaro.LocalTest\" V=\"1.0.2.0\" L=\"Assets\\StoreLogo.png\"/>");
  EXPECT_EQ(run({"manifest", "--template", (tmp / "t.xml").string(), "--version", "1.0.2.0", "--out",
                 (tmp / "m2.xml").string(), "--identity", (tmp / "missing.json").string()}),
            2);
  // A refused run must leave no manifest behind.
  EXPECT_FALSE(fs::exists(tmp / "m2.xml"));
  EXPECT_EQ(run({"scan"}), 2);     // malformed: the folder is missing
  EXPECT_EQ(run({"unknown"}), 2);
}
