/*
 * Tests the self-check at three levels: run_selfcheck with chosen options, selfcheck_main with its
 * exit codes and output, and the real program started as a child process. The tests here keep
 * their data root in a temporary folder, passed through SORIMO_DATA_ROOT. make_package builds a
 * package layout that starts out passing, and tests then remove or add files to turn one result at
 * a time. make_cert supplies a certificate for a local TLS server, so the network probe needs no
 * outside host.
 */
#include "app/shell/selfcheck.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

#include "app/core/bundle.hpp"
#include "packaging/pkgmeta.hpp"
#include "tests/support/json_compare.hpp"
#include "tests/support/test_env.hpp"

namespace fs = std::filesystem;
using shell::SelfcheckOptions;
using sorimo_test::ScopedEnv;
using sorimo_test::TempDir;

namespace {

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A package laid out as the installer leaves it: bin/, share/pelkaro/static and the module list.
fs::path make_package(const TempDir& tmp, const fs::path& program = {}) {
  fs::path root = tmp / "pkg";
  // The placeholder is enough when the check runs in the test process and just needs a path. Tests
  // that start the package pass the real program.
  if (program.empty()) {
    write(root / "bin" / "run_app", "program");
  } else {
    fs::create_directories(root / "bin");
    fs::copy_file(program, root / "bin" / "run_app");
  }
  // These are the same five names static_probe looks for; one left out here would make a complete
  // package fail.
  for (const auto& f : {"index.html", "app.js", "app.css", "icon.ico", "icon.png"}) {
    fs::create_directories(root / "share" / "pelkaro" / "static");
    fs::copy_file(core::packaged_static_dir() / f, root / "share" / "pelkaro" / "static" / f);
  }
  std::string list;
  // One name per line, the form read_list expects.
  for (const auto& m : packaging::app_modules()) list += m + "\n";
  write(root / "share" / "pelkaro" / "modules.txt", list);
  return root;
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM files.
void make_cert(const fs::path& cert, const fs::path& key) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // Version numbers count from zero, so 2 is X.509 v3, the version that allows the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago to an hour ahead, so a small clock difference does not matter.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject of the extensions, and the context must be set
  // before they are created.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The probe checks the host, so the address has to appear as an IP alternative name. CA:TRUE
  // lets the same file serve as the root certificate.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Comes after the other fields are set, since the signature covers them.
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = std::fopen(cert.c_str(), "wb");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "wb");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

}  // namespace

// The baseline: no options, not in a package. The module list comes from the sources and the
// window components stay off.
TEST(Selfcheck, FromTheSourcesEveryModuleAndComponentPasses) {
  TempDir tmp;
  ScopedEnv root("SORIMO_DATA_ROOT", tmp.path().string());
  ScopedEnv profile("SORIMO_PROFILE", "main");
  auto r = shell::run_selfcheck();
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump(2);
  EXPECT_FALSE(r["frozen"].get<bool>());
  EXPECT_EQ(r["data_root"], tmp.path().string());  // a root already set is used as it is
  // run_selfcheck overwrites the profile even when one is set, unlike the data root.
  EXPECT_EQ(std::string(std::getenv("SORIMO_PROFILE")), "selfcheck");
  EXPECT_EQ(r["app"]["expected"].get<size_t>(), packaging::app_modules().size());
  EXPECT_FALSE(r.contains("net"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // The report keeps the order in which fields are added, with the verdict last. "error" and "net"
  // appear only when there is reason for them.
  EXPECT_EQ(keys, (std::vector<std::string>{"frozen", "runtime", "executable", "data_root", "expected_from", "app",
                                            "libraries", "certificates", "static", "secrets_found", "ok"}));
  std::string text = shell::summary(r);
  EXPECT_EQ(text.find("HTTPS"), std::string::npos);
  EXPECT_NE(text.find("  app 配下      : " + std::to_string(packaging::app_modules().size()) + "/"), std::string::npos);
  EXPECT_TRUE(text.ends_with("  → 合格\n")) << text;
}

// A component made to fail, a module the program lacks, a certificate file too small: each is
// recorded, the check goes on, and the verdict is false.
TEST(Selfcheck, FailuresAreRecordedAndTurnTheVerdict) {
  TempDir tmp;
  ScopedEnv root("SORIMO_DATA_ROOT", tmp.path().string());
  SelfcheckOptions opts;
  // Replaces the probe by component name; the seven other libraries still run for real.
  opts.replace["zlib"] = [](const fs::path&) { throw std::runtime_error("inflate が壊れています"); };
  // The padding and the blank line test the trimming in read_list. Two names remain: one built in,
  // one not.
  write(tmp / "expect.txt", "  app.store.db \n\napp.core.not_built\n");
  opts.expect = tmp / "expect.txt";
  // Exactly 1000 bytes, the largest size that still fails, as the probe wants more than 1000.
  write(tmp / "small.pem", std::string(1000, 'x'));
  opts.ca_file = tmp / "small.pem";
  auto r = shell::run_selfcheck(opts);
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["expected_from"], (tmp / "expect.txt").string());
  EXPECT_EQ(r["app"]["expected"], 2);
  EXPECT_EQ(r["app"]["ok"], 1);
  EXPECT_TRUE(r["app"]["failed"].contains("app.core.not_built"));
  EXPECT_EQ(r["libraries"]["failed"]["zlib"], "RuntimeError: inflate が壊れています");
  EXPECT_FALSE(r["certificates"]["ok"].get<bool>());
  EXPECT_EQ(r["certificates"]["size"], 1000);
  std::string text = shell::summary(r);
  EXPECT_NE(text.find("    ✗ app.core.not_built: ModuleNotFoundError: "), std::string::npos) << text;
  // Outside a package there are eight libraries and no window components. None is skipped and one
  // fails, so 8 - 1 gives 7/8.
  EXPECT_NE(text.find("  外部ライブラリ: 7/8 件\n    ✗ zlib: RuntimeError: inflate が壊れています\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  cacert.pem    : NG  " + (tmp / "small.pem").string() + "（1000 バイト）"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("  → ★不合格\n"));
}

TEST(Selfcheck, InsideAPackage) {
  TempDir tmp;
  ScopedEnv root("SORIMO_DATA_ROOT", (tmp / "data").string());
  fs::path pkg = make_package(tmp);
  SelfcheckOptions opts;
  // Points the check at the package, although the test process itself runs from somewhere else.
  opts.program = pkg / "bin" / "run_app";
  // Inside a package the window components default to on; turning them off makes the result
  // independent of a display.
  opts.gui = false;

  // Without a module list the verdict is false and says which variable to pass.
  fs::path list = pkg / "share" / "pelkaro" / "modules.txt";
  // Moved out of the package instead of deleted, so it can be put back for the second run.
  fs::rename(list, tmp / "modules.txt");
  auto r = shell::run_selfcheck(opts);
  EXPECT_TRUE(r["frozen"].get<bool>());
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["error"], shell::NO_MODULE_LIST);
  EXPECT_EQ(r["expected_from"], "");

  // The package's own list is found without being named.
  fs::rename(tmp / "modules.txt", list);
  r = shell::run_selfcheck(opts);
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump(2);
  EXPECT_EQ(r["expected_from"], list.string());
  // From here on the list is named explicitly; the earlier run proved the default.
  opts.expect = list;
  EXPECT_EQ(r["static"]["dir"], (pkg / "share" / "pelkaro" / "static").string());
  // The certificate lies outside the package, yet the run above passed: this field is recorded but
  // does not count in the verdict.
  EXPECT_EQ(r["certificates"]["inside_bundle"], false);  // this system's certificate store

  // A secret file left in the package, and a static file missing.
  write(pkg / "bin" / "window.json", "{}");
  // Even an empty file is reported, and the nested one shows that the scan goes down into
  // subfolders.
  write(pkg / "share" / "pelkaro" / "profiles" / "main" / "app.sqlite", "");
  fs::remove(pkg / "share" / "pelkaro" / "static" / "app.css");
  r = shell::run_selfcheck(opts);
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["secrets_found"], (nlohmann::json{"bin/window.json", "share/pelkaro/profiles/main/app.sqlite"}));
  // A one-element array, to match the list that static_probe builds.
  EXPECT_EQ(r["static"]["missing"], nlohmann::json{"app.css"});
  std::string text = shell::summary(r);
  EXPECT_NE(text.find("■ 抜け落ち検査：固めたもの（exe の中）"), std::string::npos);
  EXPECT_NE(text.find("  画面の静的ファイル: NG  app.css\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  ★秘密ファイルが入っています: bin/window.json, share/pelkaro/profiles/main/app.sqlite\n"),
            std::string::npos);
}

// The network probe: one HEAD over TLS to a local server whose certificate is the probe's root
// certificate file; any answer passes, a certificate that does not match fails.
TEST(Selfcheck, NetworkProbeProvesTheTlsHandshake) {
  TempDir tmp;
  ScopedEnv root("SORIMO_DATA_ROOT", tmp.path().string());
  // The same certificate is the server's own and, through ca_file, the root the probe accepts.
  make_cert(tmp / "cert.pem", tmp / "key.pem");
  httplib::SSLServer server((tmp / "cert.pem").c_str(), (tmp / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  std::vector<std::string> methods;
  // httplib sends HEAD requests to the Get handlers, so the recorded method shows what really
  // arrived. The 404 shows that any HTTP answer counts as success.
  server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    methods.push_back(req.method);
    res.status = 404;
  });
  // Binding before the thread starts makes the port known for the URL.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  SelfcheckOptions opts;
  opts.net = true;
  opts.net_url = "https://127.0.0.1:" + std::to_string(port) + "/";
  opts.ca_file = tmp / "cert.pem";
  auto r = shell::run_selfcheck(opts);
  EXPECT_EQ(r["net"], (nlohmann::json{{"ok", true}, {"status", 404}}));
  EXPECT_NE(shell::summary(r).find("  HTTPS（TLS）  : OK 404\n"), std::string::npos);

  // The system's certificates do not know this server.
  opts.ca_file.reset();
  // Without ca_file the probe uses libcurl's default certificates, so verification fails and the
  // whole verdict turns false.
  r = shell::run_selfcheck(opts);
  EXPECT_FALSE(r["net"]["ok"].get<bool>());
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_NE(shell::summary(r).find("  HTTPS（TLS）  : NG NetError: "), std::string::npos);
  server.stop();
  // The handler writes methods from the serving thread, so the vector is read after the join.
  serving.join();
  // One entry for two runs: the second ended in the handshake, before a request could reach the
  // handler.
  EXPECT_EQ(methods, (std::vector<std::string>{"HEAD"}));
}

TEST(Selfcheck, ReportCommand) {
  TempDir tmp;
  ScopedEnv root("SORIMO_DATA_ROOT", tmp.path().string());
  std::string out;
  // Returns the exit code and leaves the captured standard output in out for the checks that
  // follow.
  auto run = [&](std::vector<std::string> args) {
    sorimo_test::CaptureStdout cap;
    int code = shell::selfcheck_main(args);
    out = cap.text();
    return code;
  };
  EXPECT_EQ(run({"--report", (tmp / "none.json").string()}), 3);
  EXPECT_EQ(out, "★結果のファイルがありません: " + (tmp / "none.json").string() +
                     "（exe が検査の前に落ちた可能性。ログを見てください）\n");
  // The folder "deep" does not exist yet, so this also covers write_report creating it.
  EXPECT_EQ(run({"--out", (tmp / "deep" / "report.json").string()}), 0);
  std::string first = out;
  std::string text = sorimo_test::read_text(tmp / "deep" / "report.json");
  EXPECT_NE(text.find("\n  \"frozen\": false,"), std::string::npos);  // two-space indentation
  EXPECT_NE(text.find("ソースの app フォルダ"), std::string::npos);   // written as it is
  EXPECT_EQ(run({"--report", (tmp / "deep" / "report.json").string()}), 0);
  // A saved report must print exactly what the run itself printed, which holds as long as summary
  // uses nothing but the JSON.
  EXPECT_EQ(out, first);
  write(tmp / "failed.json", R"({"ok": false, "frozen": true, "error": "Traceback"})");
  EXPECT_EQ(run({"--report", (tmp / "failed.json").string()}), 1);
  // The report has no runtime, so the header line ends after its two spaces. The missing sections
  // are left out, leaving the error and the verdict.
  EXPECT_EQ(out, "■ 抜け落ち検査：固めたもの（exe の中）  \n  ★Traceback\n  → ★不合格\n");
  EXPECT_EQ(run({"--bogus"}), 2);
  // An option without its value ends with the same code as an unknown option.
  EXPECT_EQ(run({"--out"}), 2);
}

// The real program in a package copied to a temporary folder, started as the build script starts
// it: through PELKARO_SELFCHECK, with the window components.
TEST(Selfcheck, PackagedProgramChecksItselfAndFindsAPlantedSecret) {
  // The PELKARO_SELFCHECK route turns the window components on, so a display is wanted for them to
  // be really probed.
  SORIMO_NEED_DISPLAY();
  TempDir tmp;
  fs::path pkg = make_package(tmp, sorimo_test::run_app_path());
  const std::vector<std::string> env = {"SORIMO_DATA_ROOT=" + (tmp / "data").string(),
                                        "PELKARO_SELFCHECK=" + (tmp / "report.json").string(),
                                        "PELKARO_SELFCHECK_EXPECT=" + (pkg / "share" / "pelkaro" / "modules.txt").string(),
                                        "HOME=" + tmp.path().string()};
  {
    // Started without arguments: the environment variable alone must trigger the check.
    sorimo_test::Child app({(pkg / "bin" / "run_app").string()}, env, tmp / "out1");
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0) << app.output();
  }
  auto r = nlohmann::json::parse(sorimo_test::read_text(tmp / "report.json"));
  EXPECT_TRUE(r["frozen"].get<bool>());
  EXPECT_NE(std::find(r["libraries"]["checked"].begin(), r["libraries"]["checked"].end(), "webkit2gtk-4.1"),
            r["libraries"]["checked"].end());
  // Planted after the first run has passed, so the file is the one difference between the two
  // runs.
  write(pkg / "share" / "pelkaro" / "secrets.dat", "x");
  sorimo_test::Child again({(pkg / "bin" / "run_app").string()}, env, tmp / "out2");
  // Exit code 1 means the check ran and failed, as opposed to 4, where it could not run.
  EXPECT_EQ(again.wait_exit(std::chrono::seconds(60)), 1) << again.output();
  EXPECT_NE(again.output().find("  ★秘密ファイルが入っています: share/pelkaro/secrets.dat"), std::string::npos);
}

// Without a display the window components report that themselves and the check still reaches its
// verdict and its report; inside a package the program finds its own module list.
TEST(Selfcheck, PackagedProgramWithoutADisplayStillReports) {
  TempDir tmp;
  fs::path pkg = make_package(tmp, sorimo_test::run_app_path());
  // Neither --gui nor --expect is passed. Being inside a package has to turn on the window
  // components and find the module list. The emptied variables hide any display of the machine
  // running the test.
  sorimo_test::Child app({(pkg / "bin" / "run_app").string(), "--selfcheck", "--out", (tmp / "report.json").string()},
                         {"SORIMO_DATA_ROOT=" + (tmp / "data").string(), "HOME=" + tmp.path().string(), "DISPLAY=",
                          "WAYLAND_DISPLAY=", "XAUTHORITY="},
                         tmp / "out");
  auto code = app.wait_exit(std::chrono::seconds(60));
  // Components skipped for want of a display do not count as failures, so the program still exits
  // with 0.
  EXPECT_EQ(code, 0) << app.output();
  ASSERT_TRUE(fs::exists(tmp / "report.json")) << app.output();
  auto r = nlohmann::json::parse(sorimo_test::read_text(tmp / "report.json"));
  EXPECT_EQ(r["expected_from"], (pkg / "share" / "pelkaro" / "modules.txt").string());
  EXPECT_FALSE(r.contains("error")) << r.dump(2);
  EXPECT_EQ(r["app"]["failed"], nlohmann::json::object());
  EXPECT_EQ(r["libraries"]["failed"], nlohmann::json::object()) << r.dump(2);
  const auto& checked = r["libraries"]["checked"];
  // Not part of components(); it reaches the check through the extra list the program passes in.
  EXPECT_NE(std::find(checked.begin(), checked.end(), "cpp-httplib"), checked.end()) << r.dump(2);
  EXPECT_EQ(r["libraries"]["not_checked"],
            (nlohmann::json{{"gtk3", shell::NO_DISPLAY}, {"webkit2gtk-4.1", shell::NO_DISPLAY}}));
  EXPECT_NE(app.output().find(std::string("    － gtk3: ") + shell::NO_DISPLAY + "\n"), std::string::npos) << app.output();
  EXPECT_NE(app.output().find("  → 合格\n"), std::string::npos) << app.output();
}
