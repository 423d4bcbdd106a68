/*
 * Runs the self-check and turns its findings into a JSON report, a printed summary and an exit
 * code. run_selfcheck gathers the results into one ordered JSON object and computes the verdict
 * last. Library probes signal failure by throwing; the loop that calls them catches this and
 * records the text, so one broken part does not hide the others. selfcheck_main parses options,
 * runs the check or reloads a saved report, and prints it through summary, which works from the
 * JSON alone. selfcheck_from_env turns environment variables into the same arguments. The data
 * root is settled before a probe writes to disk.
 */
#include "app/shell/selfcheck.hpp"

#include <curl/curl.h>
#include <gnu/libc-version.h>
#include <iconv.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <utf8proc.h>
#include <xlsxwriter.h>
#include <zip.h>
#include <zlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>


#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "app/core/bundle.hpp"
#include "app/core/errors.hpp"
#include "app/platform/window_host.hpp"
#include "packaging/pkgmeta.hpp"

namespace shell {

// Filled by the build: the application modules of every library linked into the program.
extern const char* const BUILT_MODULES[];
// The array is declared without a size, so its length has to come from this separate constant.
extern const size_t BUILT_MODULES_COUNT;

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* USAGE_REFUSAL = "知らない指定です: ";

// The way a probe reports failure. The text ends up in the report through error_text, so it should
// tell the reader which step went wrong.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Puts the kind of the exception before its message, so a std::runtime_error reads "RuntimeError:
// ..." in the report.
std::string error_text(const std::exception& e) { return std::string(core::kind_of(e)) + ": " + e.what(); }

// The glibc version is asked of the library at run time, while the libstdc++ and compiler versions
// are macros fixed when this file was compiled. The two can therefore come from different
// machines.
std::string runtime_text() {
  return fmt::format("glibc {} / libstdc++ {} (g++ {})", gnu_get_libc_version(), _GLIBCXX_RELEASE, __VERSION__);
}

// --- the outside components ------------------------------------------------------------------

void probe_sqlite(const fs::path& dir) {
  // SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so 3035000 is 3.35.0.
  if (sqlite3_libversion_number() < 3035000) fail(std::string("SQLite が古すぎます: ") + sqlite3_libversion());
  sqlite3* raw = nullptr;
  fs::path file = dir / "probe.sqlite";
  // sqlite3_open usually hands back a handle even when it fails, and that handle must still be
  // closed. The unique_ptr takes over after success.
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    fail("SQLite のファイルを開けません");
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  // Runs one statement and returns the first column of its first row as text. No row or a NULL
  // gives an empty string, which matches neither expected value below.
  auto one = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &st, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db.get()));
    // The text belongs to the statement, so it is copied into v before sqlite3_finalize releases
    // it.
    std::string v;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
  };
  if (one("PRAGMA journal_mode=WAL") != "wal") fail("SQLite の WAL が使えません");
  if (one(R"(SELECT json_extract('{"a":[1,"ぺるかろ"]}', '$.a[1]'))") != "ぺるかろ") fail("SQLite の JSON 関数が使えません");
}

// Compresses a text to gzip and expands it again in memory; both directions must end cleanly and
// give the same bytes.
void probe_zlib(const fs::path&) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "ぺるかろ " + std::to_string(i) + "\n";
  z_stream d{};
  // For zlib, 15 is the largest window and adding 16 asks for a gzip wrapper instead of the zlib
  // one. Adding 32 when inflating, further down, detects either header.
  if (deflateInit2(&d, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
  // The whole result must fit in one call, since deflate runs once with Z_FINISH; deflateBound
  // gives the worst case for this input.
  std::string gz(deflateBound(&d, text.size()) + 32, '\0');
  d.next_in = reinterpret_cast<Bytef*>(text.data());
  d.avail_in = static_cast<uInt>(text.size());
  d.next_out = reinterpret_cast<Bytef*>(gz.data());
  d.avail_out = static_cast<uInt>(gz.size());
  int rc = deflate(&d, Z_FINISH);
  // total_out is read before deflateEnd tears the stream down. The buffer is cut to the bytes
  // really written, so the inflate step gets no trailing zeros.
  gz.resize(d.total_out);
  deflateEnd(&d);
  if (rc != Z_STREAM_END) fail("gzip に圧縮できません");
  z_stream in{};
  if (inflateInit2(&in, 15 + 32) != Z_OK) fail("inflateInit2");
  // Slightly larger than the original, so output longer than expected shows up as a difference
  // instead of merely running out of room.
  std::string back(text.size() + 16, '\0');
  in.next_in = reinterpret_cast<Bytef*>(gz.data());
  in.avail_in = static_cast<uInt>(gz.size());
  in.next_out = reinterpret_cast<Bytef*>(back.data());
  in.avail_out = static_cast<uInt>(back.size());
  rc = inflate(&in, Z_FINISH);
  back.resize(in.total_out);
  inflateEnd(&in);
  // Z_STREAM_END means the end of the gzip stream was reached and its checksum matched; the
  // comparison then proves the content.
  if (rc != Z_STREAM_END || back != text) fail("gzip を展開できません");
}

void probe_openssl(const fs::path&) {
  // SHA-256 of "abc".
  unsigned char md[32];
  unsigned int n = 0;
  // The digest of "abc" is the standard's own example. Its length, first byte 0xba and last byte
  // 0xad are compared, not all 32 bytes.
  if (!EVP_Digest("abc", 3, md, &n, EVP_sha256(), nullptr) || n != 32 || md[0] != 0xba || md[31] != 0xad)
    fail("SHA-256 が合いません");
  // Ed25519 sign and verify, and a changed message refused.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) fail("Ed25519 の鍵を作れません");
  // k owns the key until the probe ends; the verify lambda and the signing block borrow the raw
  // pointer.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> k(key, EVP_PKEY_free);
  const std::string msg = "ぺるかろ";
  unsigned char sig[64];
  // Goes in as the room in sig and comes out of EVP_DigestSign as the length written, which verify
  // then uses. Signing must therefore come before the first verify.
  size_t siglen = sizeof sig;
  auto verify = [&](const std::string& m) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 hashes internally, and the message is passed
    // whole in one call for the same reason. Anything but 1, including a negative error, counts as
    // not verified.
    return EVP_DigestVerifyInit(c.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(c.get(), sig, siglen, reinterpret_cast<const unsigned char*>(m.data()), m.size()) == 1;
  };
  {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestSignInit(c.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(c.get(), sig, &siglen, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
      fail("Ed25519 で署名できません");
  }
  // Both directions matter: a verify that accepted everything would pass the first test and fail
  // the second, where one "!" is added.
  if (!verify(msg) || verify(msg + "!")) fail("Ed25519 の署名を確かめられません");
  // AES-256-GCM there and back; a changed byte fails the tag.
  unsigned char aes[32], iv[12], tag[16];
  RAND_bytes(aes, sizeof aes);
  RAND_bytes(iv, sizeof iv);
  // Encrypts or decrypts with the key, iv and tag of the enclosing function. Encrypting fills tag
  // and decrypting reads it, so a sealing call has to come first. Returns false on failure instead
  // of throwing, because the last call below is expected to fail.
  auto gcm = [&](bool enc, const std::string& in, std::string& out) {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // GCM adds no padding, so the output is as long as the input and the tag travels separately.
    out.assign(in.size(), '\0');
    int len = 0, fin = 0;
    bool ok = EVP_CipherInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, aes, iv, enc ? 1 : 0) == 1 &&
              EVP_CipherUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                               reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1;
    // When decrypting, the expected tag must be in place before EVP_CipherFinal_ex, which does the
    // comparison. When encrypting, the tag exists after that call, so it is fetched below it.
    if (ok && !enc) ok = EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    ok = ok && EVP_CipherFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
    if (ok && enc) ok = EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    return ok;
  };
  std::string sealed, opened;
  if (!gcm(true, msg, sealed) || !gcm(false, sealed, opened) || opened != msg) fail("AES-256-GCM が使えません");
  // Flips the lowest bit of the first byte. The tag no longer fits, so the next decryption has to
  // be refused.
  sealed[0] = static_cast<char>(sealed[0] ^ 1);
  if (gcm(false, sealed, opened)) fail("AES-256-GCM が改ざんを見逃しました");
}

// Checks what this libcurl was built with, without touching the network; net_probe does the real
// connection on request.
void probe_curl(const fs::path&) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  if (!v || !(v->features & CURL_VERSION_SSL)) fail("libcurl に TLS がありません");
  bool https = false;
  // The protocol list is an array of names ended by a null pointer.
  for (auto p = v->protocols; p && *p; ++p) https = https || std::string(*p) == "https";
  if (!https) fail("libcurl が https を知りません");
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) fail("libcurl を始められません");
}

void probe_iconv(const fs::path&) {
  // Converts a complete string or throws. iconv moves the pointers and counts down what is left,
  // so input remaining afterwards also means failure.
  auto convert = [](const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) fail(std::string("iconv に ") + from + " → " + to + " の変換がありません");
    // Four times the input plus 8 leaves ample room. The 24 UTF-8 bytes of the sample get a buffer
    // of 104.
    std::string out(in.size() * 4 + 8, '\0');
    char* ip = const_cast<char*>(in.data());
    char* op = out.data();
    size_t il = in.size(), ol = out.size();
    size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || il != 0) fail(std::string("iconv で変換できません: ") + from + " → " + to);
    // ol now holds the unused room. For the sample in CP932 that is 88 of 104, which leaves 16
    // bytes, two for each of the eight characters.
    out.resize(out.size() - ol);
    return out;
  };
  // ① and 髙 belong to CP932 but not to basic Shift_JIS, so a converter with just the basic table
  // fails here.
  const std::string text = "あぺるかろ①～髙";
  std::string sjis = convert("CP932", "UTF-8", text);
  // Checks actual byte values, because a round trip alone would also pass if both directions
  // shared the same wrong table.
  if (sjis.substr(0, 2) != "\x82\xa0") fail("CP932 の文字の番号が違います");
  if (convert("UTF-8", "CP932", sjis) != text) fail("CP932 から戻せません");
}

void probe_utf8proc(const fs::path&) {
  // NFKC folds half-width katakana and full-width digits to their ordinary forms, so ｱｲ１２ must
  // become アイ12. The result is allocated with malloc and freed here with std::free once copied.
  auto* out = utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>("ｱｲ１２"));
  if (!out) fail("utf8proc で正規化できません");
  std::string s(reinterpret_cast<char*>(out));
  std::free(out);
  if (s != "アイ12") fail("utf8proc の正規化が違います: " + s);
  // U+3000 is the ideographic space, whose Unicode category is a space separator.
  if (utf8proc_category(0x3000) != UTF8PROC_CATEGORY_ZS) fail("utf8proc の文字の種類が違います");
}

void probe_fmt(const fs::path&) {
  // 12.34 with one decimal is "12.3", four characters, right-aligned in six, hence the two leading
  // spaces.
  if (fmt::format("{:>6.1f}|{}", 12.34, "円") != "  12.3|円") fail("fmt の書式が違います");
}

// Writes a small workbook with xlsxwriter and reads it back with libzip and pugixml, so three
// libraries are proved by one file.
void probe_xlsx(const fs::path& dir) {
  fs::path file = dir / "probe.xlsx";
  lxw_workbook* wb = workbook_new(file.c_str());
  if (!wb) fail("XLSX を作れません");
  lxw_worksheet* ws = workbook_add_worksheet(wb, "売上");
  worksheet_write_string(ws, 0, 0, "ぺるかろ", nullptr);
  worksheet_write_number(ws, 0, 1, 1234.5, nullptr);
  // Closing is what writes the file, and it also frees the workbook, so wb must not be used after
  // this.
  if (workbook_close(wb) != LXW_NO_ERROR) fail("XLSX を書けません");
  // Read it back as the reader does: the zip, then the XML parts.
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
  if (!z) fail("XLSX を zip として開けません");
  std::unique_ptr<zip_t, int (*)(zip_t*)> zip(z, zip_close);
  // Loads one member of the archive as parsed XML. A part over 1 MiB is refused before memory is
  // set aside for it, and a short read counts as a failure.
  auto part = [&](const char* name) {
    zip_stat_t st;
    if (zip_stat(zip.get(), name, 0, &st) != 0 || st.size > (1u << 20)) fail(std::string("XLSX に ") + name + " がありません");
    zip_file_t* f = zip_fopen(zip.get(), name, 0);
    if (!f) fail(std::string("XLSX の ") + name + " を読めません");
    std::string text(st.size, '\0');
    zip_int64_t n = zip_fread(f, text.data(), st.size);
    zip_fclose(f);
    if (n != static_cast<zip_int64_t>(st.size)) fail(std::string("XLSX の ") + name + " を読めません");
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype)) fail("XML を読めません");
    return doc;
  };
  auto strings = part("xl/sharedStrings.xml");
  auto sheet = part("xl/worksheets/sheet1.xml");
  // xlsxwriter keeps text in the shared string table and numbers in the sheet, which is why the
  // two values come from different parts. local-name() matches whatever namespace prefix an
  // element has.
  std::string s0 = strings.select_node("//*[local-name()='t']").node().child_value();
  std::string v1 = sheet.select_node("//*[local-name()='c'][@r='B1']/*[local-name()='v']").node().child_value();
  if (s0 != "ぺるかろ" || v1 != "1234.5") fail("XLSX を読み戻すと値が違います");
}

// Through the program's GUI toolkit (components() offers these only when it has one).
void probe_gtk(const fs::path&) {
  const platform::GuiToolkit* kit = platform::gui_toolkit();
  // The display must be open before a window is made. The pointer is used unchecked because
  // components() lists this probe after a null check.
  if (!kit->open_display()) fail(NO_DISPLAY);
  if (!kit->make_window()) fail("GTK のウィンドウを作れません");
}

void probe_webkit(const fs::path&) {
  const platform::GuiToolkit* kit = platform::gui_toolkit();
  if (kit->web_view_major() < 2) fail("WebKitGTK が古すぎます");
  if (!kit->web_view_settings()) fail("WebKitGTK の設定を作れません");
}

// --- the probes ------------------------------------------------------------------------------

struct CertPaths {
  std::string file;    // the root-certificate file
  std::string client;  // the HTTP client's own certificate location
};

// Settles which certificate locations cert_probe and net_probe use. libcurl's built-in defaults
// come first and may be absent, then opts.ca_file replaces the file but not a client path libcurl
// already gave. With no directory, client falls back to the file; with no file at all it throws.
CertPaths cert_paths(const SelfcheckOptions& opts) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  CertPaths p;
  if (v && v->cainfo) p.file = v->cainfo;
  if (v && v->capath) p.client = v->capath;
  if (opts.ca_file) p.file = opts.ca_file->string();
  if (p.client.empty()) p.client = p.file;
  if (p.file.empty()) throw std::runtime_error("libcurl に証明書の場所がありません");
  return p;
}

Json cert_probe(const SelfcheckOptions& opts, const std::optional<fs::path>& bundle) {
  Json r;
  // Set first, so the result stays a failure if something below throws.
  r["ok"] = false;
  try {
    CertPaths p = cert_paths(opts);
    std::error_code ec;
    // The error_code forms keep an unreadable or missing path from throwing; it is then recorded
    // as not existing.
    bool exists = fs::is_regular_file(p.file, ec);
    auto size = exists ? fs::file_size(p.file, ec) : 0;
    r["path"] = p.file;
    r["exists"] = exists;
    r["size"] = exists ? size : 0;
    r["client_path"] = p.client;
    bool client_exists = fs::exists(p.client, ec);
    r["client_exists"] = client_exists;
    // This system's packages use the system's certificate store (a package dependency): inside a
    // package the file is recorded as outside it, and that is not a failure.
    if (bundle) {
      // Both paths are resolved first, so links do not mislead. A relative path that starts with
      // ".." lies outside the package.
      auto rel = fs::relative(fs::weakly_canonical(p.file, ec), fs::weakly_canonical(*bundle, ec), ec);
      r["inside_bundle"] = !ec && !rel.empty() && *rel.begin() != "..";
    }
    // The size must be strictly above 1000 bytes: a file of exactly 1000 fails. inside_bundle
    // plays no part in the verdict.
    r["ok"] = exists && size > 1000 && client_exists;
  } catch (const std::exception& e) {
    r["error"] = error_text(e);
  }
  return r;
}

const char* const STATIC_FILES[] = {"index.html", "app.js", "app.css", "icon.ico", "icon.png"};

// Collects all missing names instead of stopping at the first. When the folder cannot be
// determined, the result holds an error in place of "missing", and summary tells the two cases
// apart by that.
Json static_probe(const std::optional<fs::path>& bundle) {
  Json r;
  try {
    fs::path dir = bundle ? core::bundle_share(*bundle) / "static" : core::packaged_static_dir();
    std::vector<std::string> missing;
    std::error_code ec;
    for (const char* f : STATIC_FILES)
      if (!fs::is_regular_file(dir / f, ec)) missing.emplace_back(f);
    r["ok"] = missing.empty();
    r["dir"] = dir.string();
    r["missing"] = missing;
  } catch (const std::exception& e) {
    r = Json{{"ok", false}, {"error", error_text(e)}};
  }
  return r;
}

// One HEAD with the program's own root-certificate file: only the TLS handshake is being proved.
Json net_probe(const SelfcheckOptions& opts) {
  try {
    CertPaths p = cert_paths(opts);
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw std::runtime_error("libcurl を始められません");
    curl_easy_setopt(h.get(), CURLOPT_URL, opts.net_url.c_str());
    // Requests the headers alone, as a HEAD. An HTTP error status is not turned into a curl error
    // here, so a 404 still counts as a successful handshake.
    curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 15L);
    // Keeps libcurl from using signals for its timeouts, which could disturb other threads of the
    // process.
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, p.file.c_str());
    // The built-in certificate directory would otherwise remain in use beside the given file, and
    // a server could pass through a root that is not in ca_file.
    if (opts.ca_file) curl_easy_setopt(h.get(), CURLOPT_CAPATH, nullptr);
    CURLcode rc = curl_easy_perform(h.get());
    if (rc != CURLE_OK) throw core::NetError(curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    return Json{{"ok", true}, {"status", status}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", error_text(e)}};
  }
}

// Reads one name per line, trimmed, and skips blank lines. "  app.store.db " starts at 2 and ends
// at 13, giving 12 characters. A file that cannot be opened yields an empty list, which
// run_selfcheck reports as a missing module list.
std::vector<std::string> read_list(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find_first_not_of(" \t\r");
    if (a == std::string::npos) continue;
    out.push_back(line.substr(a, line.find_last_not_of(" \t\r") - a + 1));
  }
  return out;
}

fs::path make_data_root() {
  // mkdtemp replaces the XXXXXX in place, so it needs this writable string, which afterwards holds
  // the name of the new folder.
  std::string tmpl = (fs::temp_directory_path() / "pelkaro_selfcheck_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return tmpl;
}

std::string ok_ng(const Json& v) { return v.value("ok", false) ? "OK" : "NG"; }

}  // namespace

// The list is built on the first call and kept, so the returned reference stays valid for later
// callers.
const std::vector<std::string>& registered_modules() {
  static const std::vector<std::string> mods(BUILT_MODULES, BUILT_MODULES + BUILT_MODULES_COUNT);
  return mods;
}

std::vector<Component> components(bool gui) {
  std::vector<Component> out = {
      {"sqlite3", probe_sqlite},     {"zlib", probe_zlib},     {"openssl", probe_openssl},
      {"libcurl", probe_curl},       {"iconv-cp932", probe_iconv}, {"utf8proc", probe_utf8proc},
      {"fmt", probe_fmt},            {"xlsxwriter+libzip+pugixml", probe_xlsx},
  };
  if (gui) {
    if (platform::gui_toolkit()) {
      out.push_back({"gtk3", probe_gtk, true});
      out.push_back({"webkit2gtk-4.1", probe_webkit, true});
    } else {
      // With the window asked for but no toolkit built in, this entry fails on purpose, so the
      // verdict turns false instead of the component silently vanishing. needs_display stays
      // false, because otherwise it could be skipped.
      out.push_back({"webkit2gtk-4.1", [](const fs::path&) { fail("この版はウィンドウ部品（WebKitGTK）なしで作られています"); }});
    }
  }
  return out;
}

bool display_reachable() {
  // GTK opens its display once and keeps it; without one, nothing of the window is touched.
  const platform::GuiToolkit* kit = platform::gui_toolkit();
  return kit && kit->open_display();
}

Json run_selfcheck(const SelfcheckOptions& opts) {
  fs::path program = opts.program ? *opts.program : core::program_path();
  auto bundle = core::bundle_root(program);
  // Being inside a package decides two defaults below: where the module list comes from and
  // whether the window components are probed.
  bool frozen = bundle.has_value();

  // A safe data location before anything else: never the user's own data.
  auto root = std::getenv("SORIMO_DATA_ROOT");
  // A preset value is kept; an empty one counts as unset.
  if (!root || !*root) ::setenv("SORIMO_DATA_ROOT", make_data_root().c_str(), 1);
  ::setenv("SORIMO_PROFILE", "selfcheck", 1);
  fs::path data_root = std::getenv("SORIMO_DATA_ROOT");

  Json r;
  r["frozen"] = frozen;
  r["runtime"] = runtime_text();
  r["executable"] = program.string();
  r["data_root"] = data_root.string();

  std::vector<std::string> expected;
  std::error_code ec;
  // The first source that exists wins: the named file, then the package's own list, then the
  // source listing when not in a package. A named path that is no regular file is passed over,
  // which selfcheck_from_env relies on when it passes an empty one.
  if (opts.expect && fs::is_regular_file(*opts.expect, ec)) {
    expected = read_list(*opts.expect);
    r["expected_from"] = opts.expect->string();
  } else if (fs::path own = bundle ? core::bundle_share(*bundle) / "modules.txt" : fs::path();
             bundle && fs::is_regular_file(own, ec)) {
    expected = read_list(own);
    r["expected_from"] = own.string();
  } else if (!frozen) {
    expected = packaging::app_modules();
    r["expected_from"] = "ソースの app フォルダ（pkgmeta の一覧）";
  } else {
    r["expected_from"] = "";
  }
  // An empty list would otherwise mean zero modules missing and look like a pass.
  if (expected.empty()) r["error"] = NO_MODULE_LIST;

  const auto& built = registered_modules();
  // Starts as an object, not null, so an empty result is written as {} and summary can walk it.
  Json failed = Json::object();
  int ok = 0;
  for (const auto& m : expected) {
    if (std::find(built.begin(), built.end(), m) != built.end()) {
      ++ok;
    } else {
      failed[m] = "ModuleNotFoundError: このプログラムに組み込まれていません";
    }
  }
  r["app"] = Json{{"expected", expected.size()}, {"ok", ok}, {"failed", failed}};

  bool gui = opts.gui.value_or(frozen);
  fs::path work = data_root / "selfcheck_work";
  fs::create_directories(work);
  Json checked = Json::array(), cfailed = Json::object(), skipped = Json::object();
  auto all = components(gui);
  all.insert(all.end(), opts.extra.begin(), opts.extra.end());
  // Looked up at most once, when the first component that needs a display comes up. A preset value
  // avoids the lookup altogether.
  std::optional<bool> display = opts.display;
  for (auto& c : all) {
    checked.push_back(c.name);
    auto probe = c.probe;
    // A replacement changes just the probe. The component keeps its name and its place, and is
    // still skipped without a display.
    if (auto it = opts.replace.find(c.name); it != opts.replace.end()) probe = it->second;
    if (c.needs_display) {
      if (!display) display = display_reachable();
      if (!*display) {
        // A skipped component stays in checked and is listed under not_checked as well, but not as
        // a failure, so the verdict is unaffected.
        skipped[c.name] = NO_DISPLAY;
        continue;
      }
    }
    try {
      probe(work);
    } catch (const std::exception& e) {
      cfailed[c.name] = error_text(e);
    }
  }
  r["libraries"] = Json{{"checked", checked}, {"failed", cfailed}};
  if (!skipped.empty()) r["libraries"]["not_checked"] = skipped;
  r["certificates"] = cert_probe(opts, bundle);
  r["static"] = static_probe(bundle);
  if (opts.net) r["net"] = net_probe(opts);

  Json secrets = Json::array();
  if (bundle) {
    try {
      for (const auto& s : packaging::scan_secrets(*bundle)) secrets.push_back(s);
    } catch (const std::exception& e) {
      // A scan that could not finish adds an entry here, so the list is not empty and the verdict
      // fails.
      secrets.push_back("(調べられませんでした: " + error_text(e) + ")");
    }
  }
  r["secrets_found"] = secrets;
  // The net result counts when it was asked for; the test of opts.net comes first because the
  // field is absent otherwise. Skipped window components are left out of the verdict.
  r["ok"] = !expected.empty() && failed.empty() && cfailed.empty() && r["certificates"]["ok"].get<bool>() &&
            r["static"]["ok"].get<bool>() && secrets.empty() && (!opts.net || r["net"]["ok"].get<bool>());
  return r;
}

// Builds the text from the JSON alone. Sections that are absent are left out, so a failure_report
// with three fields prints as well as a full report.
std::string summary(const Json& r) {
  std::ostringstream out;
  bool frozen = r.value("frozen", false);
  out << "■ 抜け落ち検査：" << (frozen ? "固めたもの（exe の中）" : "ソースから作ったまま（ビルドの中）") << "  "
      << r.value("runtime", "") << "\n";
  if (r.contains("app")) {
    const auto& a = r["app"];
    out << "  app 配下      : " << a.value("ok", 0) << "/" << a.value("expected", 0) << " 件 import できた\n";
    for (const auto& [k, v] : a["failed"].items()) out << "    ✗ " << k << ": " << v.get<std::string>() << "\n";
  }
  if (r.contains("libraries")) {
    const auto& l = r["libraries"];
    size_t skipped = l.contains("not_checked") ? l["not_checked"].size() : 0;
    // Skipped components leave both numbers. 8 checked with 1 failed gives 7/8; 10 checked with 2
    // skipped and none failed gives 8/8.
    size_t m = l["checked"].size() - skipped, n = m - l["failed"].size();
    out << "  外部ライブラリ: " << n << "/" << m << " 件\n";
    for (const auto& [k, v] : l["failed"].items()) out << "    ✗ " << k << ": " << v.get<std::string>() << "\n";
    if (skipped)
      for (const auto& [k, v] : l["not_checked"].items()) out << "    － " << k << ": " << v.get<std::string>() << "\n";
  }
  if (r.contains("certificates")) {
    const auto& c = r["certificates"];
    out << "  cacert.pem    : " << ok_ng(c) << "  "
        << (c.contains("error") ? c["error"].get<std::string>() : c.value("path", "")) << "（" << c.value("size", 0)
        << " バイト）\n";
  }
  if (r.contains("static")) {
    const auto& s = r["static"];
    std::string what;
    if (s.contains("error")) {
      what = s["error"].get<std::string>();
    } else {
      for (const auto& m : s["missing"]) what += (what.empty() ? "" : ", ") + m.get<std::string>();
    }
    out << "  画面の静的ファイル: " << ok_ng(s) << (what.empty() ? "" : "  " + what) << "\n";
  }
  if (r.contains("net")) {
    const auto& n = r["net"];
    out << "  HTTPS（TLS）  : "
        << (n.value("ok", false) ? "OK " + std::to_string(n.value("status", 0)) : "NG " + n.value("error", std::string()))
        << "\n";
  }
  if (r.contains("secrets_found") && !r["secrets_found"].empty()) {
    std::string list;
    for (const auto& s : r["secrets_found"]) list += (list.empty() ? "" : ", ") + s.get<std::string>();
    out << "  ★秘密ファイルが入っています: " << list << "\n";
  }
  if (r.contains("error")) out << "  ★" << r["error"].get<std::string>() << "\n";
  out << (r.value("ok", false) ? "  → 合格" : "  → ★不合格") << "\n";
  return out.str();
}

namespace {

void write_report(const fs::path& out, const Json& r) {
  // A bare file name has no parent, and create_directories would fail on an empty path.
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  std::ofstream f(out, std::ios::binary);
  // Japanese text is written as it is, not as escapes. Bytes that are not valid UTF-8, which an
  // error message may carry, are replaced; by default dump would throw on them.
  f << r.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

Json failure_report(bool frozen, const std::string& trace) {
  return Json{{"ok", false}, {"frozen", frozen}, {"error", trace}};
}

}  // namespace

int selfcheck_main(const std::vector<std::string>& args, const std::vector<Component>& extra) {
  std::optional<fs::path> out, report;
  SelfcheckOptions opts;
  opts.extra = extra;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following argument and moves i past it. The name a still refers to the option
    // itself, which missing() uses in its message.
    auto value = [&]() -> std::optional<fs::path> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto missing = [&] {
      std::cerr << a << " に値がありません（使い方: run_app --selfcheck --out FILE など）" << std::endl;
      return 2;
    };
    if (a == "--out" || a == "--expect" || a == "--report") {
      auto v = value();
      if (!v) return missing();
      (a == "--out" ? out : a == "--expect" ? opts.expect : report) = *v;
    } else if (a == "--gui") {
      opts.gui = true;
    } else if (a == "--net") {
      opts.net = true;
    } else {
      std::cerr << USAGE_REFUSAL << a << "（使い方: run_app --selfcheck [--out FILE] [--expect FILE] [--report FILE] [--gui] [--net]）"
                << std::endl;
      return 2;
    }
  }
  // With --report a saved result is printed and judged, no check is run and --out has no effect.
  if (report) {
    std::ifstream in(*report, std::ios::binary);
    if (!in) {
      std::cout << "★結果のファイルがありません: " << report->string() << "（exe が検査の前に落ちた可能性。ログを見てください）"
                << std::endl;
      return 3;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions turned off, bad JSON gives a discarded value, which becomes a failing report
    // on the next line.
    Json r = Json::parse(ss.str(), nullptr, false);
    if (r.is_discarded() || !r.is_object()) r = failure_report(false, "結果のファイルが JSON ではありません");
    std::cout << summary(r) << std::flush;
    return r.value("ok", false) ? 0 : 1;
  }
  Json r;
  try {
    r = run_selfcheck(opts);
  } catch (const std::exception& e) {
    r = failure_report(core::bundle_root().has_value(), error_text(e));
  }
  // Written before the summary is printed, so whoever waits for the file has it even if printing
  // fails.
  if (out) write_report(*out, r);
  try {
    std::cout << summary(r) << std::flush;
  } catch (...) {
  }
  return r.value("ok", false) ? 0 : 1;
}

std::optional<int> selfcheck_from_env(const std::vector<Component>& extra) {
  const char* out = std::getenv("PELKARO_SELFCHECK");
  // Unset or empty means no check was asked for, which nullopt tells the caller.
  if (!out || !*out) return std::nullopt;
  try {
    std::vector<std::string> args = {"--out", out, "--gui"};
    const char* expect = std::getenv("PELKARO_SELFCHECK_EXPECT");
    args.push_back("--expect");
    // Without the variable an empty path is passed; it is no regular file, so run_selfcheck falls
    // back to its other sources.
    args.push_back(expect ? expect : "");
    const char* net = std::getenv("PELKARO_SELFCHECK_NET");
    if (net && std::string(net) == "1") args.push_back("--net");
    return selfcheck_main(args, extra);
  } catch (const std::exception& e) {
    // Still tries to leave a report behind. If that fails too, the exit code 4 remains as the
    // sign.
    try {
      write_report(out, failure_report(true, error_text(e)));
    } catch (...) {
    }
    return 4;
  }
}

}  // namespace shell
