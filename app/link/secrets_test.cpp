/*
 * Exercises the credential rules and the sealed file behind them by running the store against a
 * throwaway data root for each test. The fixture points the process-wide paths at that root, so
 * stores built without a path in one test share one file but keep separate caches, while
 * table-driven cases give each row its own folder. Failures come from process-wide hooks for
 * rename, sync, clock and keychain, which the fixture or a scoped object puts back, and forked
 * children stand in for other processes. Many checks compare the file's bytes before and after a
 * call: a write uses a new nonce, so equal bytes mean that nothing was written.
 */
#include "app/link/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "app/core/config.hpp"
#include "app/link/protect.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/keychain.hpp"
#include "app/platform/os_kind.hpp"
#include "app/platform/random.hpp"

namespace fs = std::filesystem;
using linking::SecretChanges;
using linking::SecretStore;

namespace {

// A file that cannot be opened gives an empty string instead of an error, so a before-and-after
// comparison means something only when the file is known to exist.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The JSON text inside a sealed credential file.
std::string opened(const fs::path& p) {
  std::string blob = slurp(p);
  auto plain = linking::mac_unwrap(p, std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
  return std::string(plain.begin(), plain.end());
}

// Plants sealed content without going through SecretStore, so a test can hold text the store
// itself would not write, such as an array or broken UTF-8. It takes no lock and writes in place,
// which is fine only while no other process uses the file.
void seal_raw(const fs::path& p, std::string_view text) {
  auto blob = linking::mac_wrap(p, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
}

// The order of directory entries is unspecified, so callers compare the whole list only when they
// expect at most one name. A folder that does not exist throws.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  return out;
}

// The kind of rename failure the store retries; the retry test sets it against an io_error, which
// is given up at once.
fs::filesystem_error refused(const fs::path& a, const fs::path& b) {
  return fs::filesystem_error("rename", a, b, std::make_error_code(std::errc::permission_denied));
}

// Runs `fn` in a child process; answers its exit status.
int in_child(const std::function<int()>& fn) {
  // The child starts with a copy of this process's memory, including the paths set by the fixture
  // and any hooks, so it works on the same credential file.
  pid_t pid = ::fork();
  if (pid == 0) {
    // This value survives when fn throws, so an exception in the child shows up as status 99. The
    // child leaves through _exit, which keeps it from unwinding into the test runner or running
    // the parent's exit handlers a second time.
    int rc = 99;
    try {
      rc = fn();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child killed by a signal gives -1, which no normal exit status (0 to 255) can equal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A fresh data root and profile per test; the keychain file lives in the data root.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's name are part of the folder name, so test binaries running
    // side by side do not share files.
    root_ = fs::temp_directory_path() /
            ("secrets_test_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    // Process ids are reused, so a folder left by an aborted run could carry the same name; its
    // old keys would change the results.
    fs::remove_all(root_);
    ::setenv("SORIMO_DATA_ROOT", root_.c_str(), 1);
    ::unsetenv("PELKARO_FAKE_KEYCHAIN");
    ::unsetenv("PELKARO_SP_AUTH");
    // From here on, a store built without a path, and the rules called with a null store, resolve
    // to file_. Tests that plant a file before any store has written create dir_ themselves.
    core::use_paths(core::AppPaths("main", root_));
    file_ = core::paths().secrets();
    dir_ = file_.parent_path();
  }
  void TearDown() override {
    // The hooks are global and would outlive a test that stopped early on a failed assertion, so
    // they are cleared here rather than at the end of each test.
    core::set_rename_for_tests(nullptr);
    core::set_sync_for_tests(nullptr);
    platform::set_keychain_api(nullptr);
    ::unsetenv("PELKARO_SP_AUTH");
    fs::remove_all(root_);
  }
  fs::path root_, file_, dir_;
};

// --- rules ---------------------------------------------------------------------------------------

TEST(SecretRules, EndpointsMatchTheAllowListExactly) {
  // An absent want means refused. The first row loses its outer blanks, its capitals and one
  // trailing slash; two slashes are already too many. The refused rows vary an allowed address by
  // scheme, port, path, backslash, user part or query, or pair it with the wrong key. A URL parser
  // would report the permitted host for several of these, which a plain text match does not.
  struct Case {
    const char* key;
    const char* value;
    std::optional<std::string> want;
  } cases[] = {
      {"SP_API_ENDPOINT", "  HTTPS://SellingPartnerAPI-FE.amazon.com/ \t", "https://sellingpartnerapi-fe.amazon.com"},
      {"SP_API_ENDPOINT", "https://sandbox.sellingpartnerapi-eu.amazon.com", "https://sandbox.sellingpartnerapi-eu.amazon.com"},
      {"SP_API_ENDPOINT", "https://sellingpartnerapi-na.amazon.com", "https://sellingpartnerapi-na.amazon.com"},
      {"ADS_API_ENDPOINT", "https://advertising-api-test.amazon.com/", "https://advertising-api-test.amazon.com"},
      {"ADS_API_ENDPOINT", "https://advertising-api.amazon.com", "https://advertising-api.amazon.com"},
      {"SP_API_ENDPOINT", "http://sellingpartnerapi-fe.amazon.com", std::nullopt},
      {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com:443", std::nullopt},
      {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com/orders", std::nullopt},
      {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com//", std::nullopt},
      {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com\\", std::nullopt},
      {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com\\@evil.example", std::nullopt},
      {"SP_API_ENDPOINT", "https://user@sellingpartnerapi-fe.amazon.com", std::nullopt},
      {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com?x=1", std::nullopt},
      {"SP_API_ENDPOINT", "https://advertising-api-fe.amazon.com", std::nullopt},
      {"ADS_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com", std::nullopt},
      {"SP_API_ENDPOINT", "", std::nullopt},
      {"SP_API_MARKETPLACE_ID", "https://sellingpartnerapi-fe.amazon.com", std::nullopt},
      {"LWA_CLIENT_ID", "https://sellingpartnerapi-fe.amazon.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    EXPECT_EQ(linking::allowed_endpoint(c.key, c.value), c.want);
  }
  // An absent value gets the same answer as an off-list one; telling "missing" from "bad" is left
  // to endpoint().
  EXPECT_EQ(linking::allowed_endpoint("SP_API_ENDPOINT", std::nullopt), std::nullopt);
}

// The limit of eight counts code points, not bytes or UTF-16 units. Eight kana take 24 bytes and
// still give "***", nine take 27 bytes and show the first four. The emoji row has 5 + 4 = 9 code
// points, though UTF-16 would count 14, and the cut after four must not split a character.
TEST(SecretRules, MaskCountsCodePoints) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"a", "***"},
      {"12345678", "***"},
      {"123456789", "1234…***…(9文字)"},
      {"あいうえおかきくけ", "あいうえ…***…(9文字)"},  // 27 bytes, 9 characters
      {"あいうえおかきく", "***"},
      {"😀😀😀😀😀xyzw", "😀😀😀😀…***…(9文字)"},
      {std::string(40, 'Z'), "ZZZZ…***…(40文字)"},
  };
  for (const auto& c : cases) EXPECT_EQ(linking::mask(c.value), c.want) << c.value.value_or("(absent)");
}

TEST(SecretRules, TablesHoldTheirMembersInOrder) {
  std::vector<std::string_view> keys;
  for (const auto& g : linking::REQUIRED)
    for (const auto& r : g.rows) keys.push_back(r.key);
  // REQUIRED_KEYS is a second, handwritten list of the keys in REQUIRED, so a key added to one
  // must be added to the other at the same place. The four-iterator form of std::equal also fails
  // when the lengths differ.
  EXPECT_TRUE(std::equal(keys.begin(), keys.end(), linking::REQUIRED_KEYS.begin(), linking::REQUIRED_KEYS.end()));
  // Whether a key is secret is stated twice, in its row and in SECRET_KEYS. If they disagreed, a
  // value marked secret on the screens could be shown unmasked by describe().
  for (const auto& g : linking::REQUIRED)
    for (const auto& r : g.rows) EXPECT_EQ(r.secret, linking::is_secret_key(r.key)) << r.key;
  for (const auto& r : linking::REQUIRED_RELAY[0].rows) EXPECT_EQ(r.secret, linking::is_secret_key(r.key)) << r.key;
  EXPECT_EQ(linking::REQUIRED_RELAY[0].rows[3].default_value, linking::RELAY_SP_ENDPOINT);
  std::set<std::string_view> all;
  for (const auto& r : linking::ALL_KEYS) all.insert(r.key);
  // The array has 17 rows, so 17 distinct names mean no key is listed twice. The relay group's
  // endpoint and marketplace rows are left out of ALL_KEYS because the direct group already brings
  // those keys in.
  EXPECT_EQ(all.size(), 17u);
  for (auto k : linking::SECRET_KEYS) EXPECT_TRUE(all.count(k)) << k;
  EXPECT_EQ(linking::label_of("ADS_PROFILE_ID"), "広告プロファイルID");
  EXPECT_EQ(linking::label_of("OAUTH_BINDING"), "OAUTH_BINDING");  // only REQUIRED is looked at
  EXPECT_EQ(linking::default_of("SP_API_MARKETPLACE_ID"), "A1VC38T7YXB528");
  EXPECT_EQ(linking::default_of("ADS_API_ENDPOINT"), "https://advertising-api-fe.amazon.com");
  EXPECT_EQ(linking::default_of("OAUTH_BINDING"), "");
}

TEST(SecretRules, ErrorTextsAndFamilies) {
  // The wording depends on the key: a missing device key tells the user to link the account, while
  // a key typed in by hand is named in the text.
  EXPECT_EQ(linking::missing_secret("OAUTH_DEVICE_KEY").text(),
            "Amazonと連携していません。設定＞連携 の［Amazonと連携］を押してください。");
  EXPECT_EQ(linking::missing_secret("ADS_PROFILE_ID").text(),
            "Amazonの認証情報「ADS_PROFILE_ID」が登録されていません。設定＞連携 から登録してください。");
  EXPECT_EQ(linking::missing_secret("ADS_PROFILE_ID").key(), "ADS_PROFILE_ID");
  EXPECT_EQ(linking::bad_endpoint("SP_API_ENDPOINT").text(),
            "SP-APIの接続先が Amazon の宛先ではないため、使わずに止めました。設定＞連携 で入れ直してください"
            "（例：https://sellingpartnerapi-fe.amazon.com）。");
  EXPECT_EQ(linking::secrets_busy().text(),
            "認証情報のファイルが別の処理で使われています。少しおいてからもう一度お試しください。");
  // These relations decide which catch clauses apply. A handler for MissingSecret must not swallow
  // a BadEndpoint, and a handler for OsError receives an unreadable file but not a busy lock.
  static_assert(!std::is_base_of_v<core::MissingSecret, core::BadEndpoint>);
  static_assert(std::is_base_of_v<core::OsError, core::SecretsUnreadable>);
  static_assert(!std::is_base_of_v<core::OsError, core::SecretsBusy>);
  EXPECT_EQ(linking::secrets_unreadable(13).code(), 13);
  std::string win = linking::secrets_unreadable().text();
  EXPECT_NE(win.find("パソコンや Windows のアカウントが変わったか"), std::string::npos);
  // Switches the system wording until the end of the scope; the check before it relies on the
  // Windows wording being in force without this object.
  platform::ScopedOsKind mac(platform::OsKind::mac);
  EXPECT_NE(linking::unreadable_text().find("パソコンや Mac のユーザーが変わったか"), std::string::npos);
}

// The order of precedence is the environment variable, then a non-empty binding, then a non-empty
// client secret, then the build's default. " Direct " is accepted after trimming and lower-casing,
// and "bogus" is ignored, so that row falls back to its binding. In this build the secret and the
// default both lead to "direct".
TEST_F(SecretsTest, AuthModeFollowsBindingThenSecretThenBuild) {
  struct Case {
    SecretChanges stored;
    const char* forced;
    const char* want;
  } cases[] = {
      {{}, nullptr, "direct"},  // development build default
      {{{"LWA_CLIENT_SECRET", "s"}}, nullptr, "direct"},
      {{{"OAUTH_BINDING", "b"}}, nullptr, "relay"},
      {{{"OAUTH_BINDING", "b"}, {"LWA_CLIENT_SECRET", "s"}}, nullptr, "relay"},
      {{{"OAUTH_BINDING", ""}, {"LWA_CLIENT_SECRET", ""}}, nullptr, "direct"},
      {{{"LWA_CLIENT_SECRET", "s"}}, "relay", "relay"},
      {{{"OAUTH_BINDING", "b"}}, " Direct ", "direct"},
      {{{"OAUTH_BINDING", "b"}}, "bogus", "relay"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    SecretStore s(dir_ / ("case" + std::to_string(n++)) / "secrets.dat");
    // A row with nothing stored skips the write, so it covers a store whose file does not exist.
    if (!c.stored.empty()) {
      s.update(c.stored);
      // update() drops empty values, so set() stores each one again; without it the row of empty
      // strings would test absent keys instead.
      for (const auto& [k, v] : c.stored) s.set(k, *v);  // empty values too
    }
    if (c.forced) ::setenv("PELKARO_SP_AUTH", c.forced, 1);
    // The variable is unset right after this check, because it outranks the stored keys and would
    // decide the following rows as well.
    EXPECT_EQ(linking::auth_mode(&s), c.want);
    ::unsetenv("PELKARO_SP_AUTH");
  }
  // An undecryptable file falls through to the build's default instead of failing.
  fs::create_directories(dir_);
  std::ofstream(file_) << "garbage";
  EXPECT_EQ(linking::auth_mode(), "direct");
}

TEST_F(SecretsTest, MissingKeysInTableOrderOrTheMark) {
  SecretStore s;
  using V = std::vector<std::string>;
  using G = std::optional<V>;
  V sp_direct{"LWA_CLIENT_ID", "LWA_CLIENT_SECRET", "SP_API_REFRESH_TOKEN", "SP_API_ENDPOINT",
              "SP_API_MARKETPLACE_ID"};
  V ads{"ADS_CLIENT_ID", "ADS_CLIENT_SECRET", "ADS_REFRESH_TOKEN", "ADS_API_ENDPOINT", "ADS_PROFILE_ID"};
  V all = sp_direct;
  all.insert(all.end(), ads.begin(), ads.end());
  EXPECT_EQ(linking::missing_keys(&s), all);
  EXPECT_EQ(linking::missing_keys(&s, V{"ads", "sp"}), all);  // the table's order, not the caller's
  EXPECT_EQ(linking::missing_keys(&s, V{"ads", "nope"}), ads);
  // An empty list asks for no group and gives no keys, unlike an absent list, which asks for both
  // groups.
  EXPECT_EQ(linking::missing_keys(&s, V{}), V{});

  // Relay mode: the link's keys, never the direct ones; blanks count as present.
  s.update({{"OAUTH_BINDING", "b"}, {"OAUTH_DEVICE_KEY", " "}, {"SP_API_MARKETPLACE_ID", "A1VC38T7YXB528"},
            {"ADS_CLIENT_ID", "c"}});
  // Of the five relay keys, the binding, the marketplace and the blank device key are stored,
  // which leaves two. SP_API_ENDPOINT is reported although endpoint() answers a fixed address in
  // this mode without reading it.
  EXPECT_EQ(linking::missing_keys(&s, V{"sp"}), (V{"OAUTH_REFRESH_TOKEN", "SP_API_ENDPOINT"}));
  // An absent group list means both groups. Relay mode changes only the sp keys; the ads group
  // keeps its own five, of which ADS_CLIENT_ID is stored.
  EXPECT_EQ(linking::missing_keys(&s, G{}),
            (V{"OAUTH_REFRESH_TOKEN", "SP_API_ENDPOINT", "ADS_CLIENT_SECRET", "ADS_REFRESH_TOKEN", "ADS_API_ENDPOINT",
               "ADS_PROFILE_ID"}));

  // An undecryptable file: only the mark, but nothing asked means nothing read.
  std::ofstream(file_, std::ios::trunc) << "garbage";
  // A new object is needed because s still holds the values it cached earlier and would not notice
  // the damaged file.
  SecretStore broken;
  EXPECT_EQ(linking::missing_keys(&broken), V{"?"});
  EXPECT_EQ(linking::missing_keys(nullptr, V{"ads"}), V{"?"});
  EXPECT_EQ(linking::missing_keys(&broken, V{}), V{});
  // An unknown group gives an empty list even over an undecryptable file, so the caller sees
  // neither an error nor the mark.
  EXPECT_EQ(linking::required_for("nope", &broken).size(), 0u);
}

// --- the file ------------------------------------------------------------------------------------

TEST_F(SecretsTest, FileIsSealedPrivateAndReopensInANewProcess) {
  SecretStore s;
  s.update({{"LWA_CLIENT_SECRET", "amzn1.oa2-cs.v1.abcdef"}, {"OAUTH_STORE_NAME", "ぺるかろ商店"}, {"X", "1"}});
  std::string raw = slurp(file_);
  // The sealed file starts with this seven-byte header; neither key names nor values may appear in
  // clear after it.
  EXPECT_EQ(raw.substr(0, 7), "PLMAC1\n");
  EXPECT_EQ(raw.find("amzn1"), std::string::npos);
  EXPECT_EQ(raw.find("LWA_"), std::string::npos);
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  auto private_mode = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(mode(file_), private_mode);
  EXPECT_EQ(mode(root_ / "keychain.json"), private_mode);
  // The lock file stays on disk after the lock is released, so its permissions matter as much as
  // those of the data and the keychain file.
  EXPECT_EQ(mode(fs::path(file_.string() + ".lock")), private_mode);
  EXPECT_TRUE(temp_files(dir_).empty());
  // Members in insertion order; a key stored anew after a deletion goes to the end; non-ASCII as is.
  s.delete_key("LWA_CLIENT_SECRET");
  s.set("LWA_CLIENT_SECRET", "v2");
  // Comparing the exact text fixes the compact JSON form and the member order, which a comparison
  // of parsed objects would miss.
  EXPECT_EQ(opened(file_), R"({"OAUTH_STORE_NAME":"ぺるかろ商店","X":"1","LWA_CLIENT_SECRET":"v2"})");

  // The child builds its own store with an empty cache, so the values must come from the sealed
  // file and the stored key, not from memory inherited through fork.
  EXPECT_EQ(in_child([&] {
              SecretStore fresh;
              return fresh.get("OAUTH_STORE_NAME") == "ぺるかろ商店" && fresh.get("LWA_CLIENT_SECRET") == "v2" ? 0 : 1;
            }),
            0);
}

TEST_F(SecretsTest, AFileNamedWithoutFolderIsWrittenInTheWorkingFolder) {
  fs::create_directories(dir_);
  fs::path before = fs::current_path();
  fs::current_path(dir_);
  std::optional<std::string> got;
  // Every exception is held back so that the working folder is restored below; otherwise later
  // tests would run inside a folder that TearDown deletes. A failure still shows, because got
  // stays absent.
  try {
    SecretStore s(fs::path("other.dat"));
    s.set("A", "1");
    // Reading through the full path shows both where the file landed and that the bare name and
    // the full path lead to the same key.
    got = SecretStore(dir_ / "other.dat").get("A");
  } catch (...) {
  }
  fs::current_path(before);
  EXPECT_EQ(got, "1");
}

TEST_F(SecretsTest, ReadsServeTheCacheUntilReload) {
  // Two objects on one file, each with its own cache: a change made through one reaches the other
  // only after a reload.
  SecretStore a, b;
  EXPECT_EQ(a.get("K"), std::nullopt);
  EXPECT_EQ(a.get("K", "dflt"), "dflt");
  b.set("K", "1");
  EXPECT_EQ(a.get("K"), std::nullopt);  // cached empty map
  a.reload();
  EXPECT_EQ(a.get("K"), "1");
  // Any JSON object is accepted; values are handed out as stored.
  seal_raw(file_, R"({"N":12,"Z":null,"S":"t","E":""})");
  a.reload();
  // A JSON number comes out as its text, and a null counts as absent, so the next check gets the
  // default. keys() still lists the null and the empty value, sorted rather than in file order.
  EXPECT_EQ(a.get("N"), "12");
  EXPECT_EQ(a.get("Z", "d"), "d");
  EXPECT_EQ(a.keys(), (std::vector<std::string>{"E", "N", "S", "Z"}));
}

TEST_F(SecretsTest, DescribeMasksSecretValues) {
  SecretStore s;
  s.update({{"LWA_CLIENT_ID", "amzn1.application-oa2-client.123"},
            {"LWA_CLIENT_SECRET", "amzn1.oa2-cs.v1.secretvalue"},
            {"SERPER_API_KEY", "short"}});
  // Stored with set() because update() would drop the empty value. describe() shows it as empty
  // text, not as "***".
  s.set("OAUTH_BINDING", "");
  auto d = s.describe();
  EXPECT_EQ(d["LWA_CLIENT_ID"], "amzn1.application-oa2-client.123");
  EXPECT_EQ(d["LWA_CLIENT_SECRET"], "amzn…***…(27文字)");
  EXPECT_EQ(d["SERPER_API_KEY"], "***");
  EXPECT_EQ(d["OAUTH_BINDING"], "");
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"LWA_CLIENT_ID", "LWA_CLIENT_SECRET", "OAUTH_BINDING", "SERPER_API_KEY"}));
}

TEST_F(SecretsTest, WritesHappenEvenWhenNothingChangesButNotForAbsentDeletes) {
  SecretStore s;
  // Deleting absent keys does not even create the file.
  s.delete_many({"A", "B"});
  EXPECT_FALSE(fs::exists(file_));
  // Both entries are filtered out, yet update() still writes, which leaves an empty object on
  // disk.
  s.update({{"A", ""}, {"B", std::nullopt}});
  ASSERT_TRUE(fs::exists(file_));
  EXPECT_EQ(opened(file_), "{}");
  s.set("A", "1");
  std::string before = slurp(file_);
  s.set("A", "1");
  EXPECT_NE(slurp(file_), before);  // rewritten (a new nonce)
  before = slurp(file_);
  s.delete_many({"X", "Y"});
  EXPECT_EQ(slurp(file_), before);
  EXPECT_TRUE(temp_files(dir_).empty());
  // One present key is enough to cause a write; the absent one beside it is ignored.
  s.delete_many({"X", "A"});
  EXPECT_EQ(opened(file_), "{}");
}

TEST_F(SecretsTest, RequireAndEndpointByMode) {
  struct Case {
    SecretChanges stored;
    const char* key;
    std::string want;  // the answer, or "!missing" / "!bad"
  } cases[] = {
      {{{"OAUTH_BINDING", "b"}}, "SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com"},
      {{{"OAUTH_BINDING", "b"}, {"SP_API_ENDPOINT", "https://sellingpartnerapi-eu.amazon.com"}}, "SP_API_ENDPOINT",
       "https://sellingpartnerapi-fe.amazon.com"},
      {{{"OAUTH_BINDING", "b"}, {"SP_API_ENDPOINT", "http://evil"}}, "SP_API_ENDPOINT",
       "https://sellingpartnerapi-fe.amazon.com"},
      {{{"OAUTH_BINDING", "b"}}, "ADS_API_ENDPOINT", "!missing"},
      {{{"LWA_CLIENT_SECRET", "s"}}, "SP_API_ENDPOINT", "!missing"},
      {{{"LWA_CLIENT_SECRET", "s"}, {"SP_API_ENDPOINT", "http://sellingpartnerapi-fe.amazon.com"}}, "SP_API_ENDPOINT",
       "!bad"},
      {{{"LWA_CLIENT_SECRET", "s"}, {"SP_API_ENDPOINT", "https://sellingpartnerapi-eu.amazon.com/"}}, "SP_API_ENDPOINT",
       "https://sellingpartnerapi-eu.amazon.com"},
      {{{"ADS_API_ENDPOINT", " https://ADVERTISING-API-EU.amazon.com "}}, "ADS_API_ENDPOINT",
       "https://advertising-api-eu.amazon.com"},
      {{{"ADS_API_ENDPOINT", "https://advertising-api-eu.amazon.com:8443"}}, "ADS_API_ENDPOINT", "!bad"},
      {{{"ADS_PROFILE_ID", "123"}}, "ADS_PROFILE_ID", "123"},
      {{{"ADS_PROFILE_ID", "123"}}, "ADS_CLIENT_ID", "!missing"},
      {{{"OAUTH_BINDING", "b"}}, "OAUTH_DEVICE_KEY", "!missing"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    SecretStore s(dir_ / ("case" + std::to_string(n++)) / "secrets.dat");
    s.update(c.stored);
    try {
      // When a row expects an error but none is raised, this comparison fails, since no real
      // answer starts with "!".
      EXPECT_EQ(s.require(c.key), c.want);
    } catch (const core::MissingSecret& e) {
      EXPECT_EQ("!missing", c.want);
      EXPECT_EQ(e.key(), c.key);
    } catch (const core::BadEndpoint& e) {
      EXPECT_EQ("!bad", c.want);
      EXPECT_EQ(e.key(), c.key);
    }
  }
}

// An absent and an empty token are interchangeable on both sides, which gives the first four rows.
// Any other difference refuses the whole change, including the deletion that travels with it.
TEST_F(SecretsTest, CompareAndUpdateOnlyOverTheExpectedToken) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> expect;
    bool wrote;
  } cases[] = {
      {std::nullopt, std::nullopt, true}, {"", std::nullopt, true}, {std::nullopt, "", true},
      {"", "", true},                     {"t1", "t1", true},       {"t1", std::nullopt, false},
      {"t1", "", false},                  {"t2", "t1", false},      {std::nullopt, "t1", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    SecretStore s(dir_ / ("case" + std::to_string(n++)) / "secrets.dat");
    // A second key makes sure the file exists before the comparison and shows whether a refused
    // change touched anything else.
    s.update({{"OAUTH_BINDING", "b0"}});
    // set() keeps an empty token in the file, where update() would leave the key out and repeat
    // the absent case.
    if (c.stored) s.set("OAUTH_REFRESH_TOKEN", *c.stored);
    std::string before = slurp(s.path());
    bool wrote = s.compare_and_update(c.expect, {{"OAUTH_REFRESH_TOKEN", "t-new"}, {"OAUTH_BINDING", std::nullopt}});
    EXPECT_EQ(wrote, c.wrote);
    if (c.wrote) {
      EXPECT_EQ(s.get("OAUTH_REFRESH_TOKEN"), "t-new");
      EXPECT_EQ(s.get("OAUTH_BINDING"), std::nullopt);  // an absent value deletes the key
    } else {
      EXPECT_EQ(slurp(s.path()), before);
      EXPECT_EQ(s.get("OAUTH_BINDING"), "b0");
    }
  }
  // Another process stored a different token meanwhile: the stale answer is dropped.
  SecretStore mine, theirs;
  mine.set("OAUTH_REFRESH_TOKEN", "t1");
  theirs.set("OAUTH_REFRESH_TOKEN", "t9");
  // mine still has t1 cached, but the comparison uses values read afresh under the lock, so t9 is
  // seen and the change refused. The cache is renewed even though nothing is written, as the next
  // check shows.
  EXPECT_FALSE(mine.compare_and_update("t1", {{"OAUTH_REFRESH_TOKEN", "t2"}}));
  EXPECT_EQ(mine.get("OAUTH_REFRESH_TOKEN"), "t9");
}

TEST_F(SecretsTest, FinalizeLinkChecksSellersAndGuard) {
  // Without an expected seller, a non-empty stored one must equal the new one. With an expected
  // seller, the stored one must be present and equal to it, and so must the new one: stored S3,
  // expected S1 and new S1 is a mismatch. The guard is asked first, so its word wins over a seller
  // mismatch.
  struct Case {
    const char* name;
    std::optional<std::string> stored_seller;
    std::optional<std::string> expect_seller;
    std::string new_seller;
    std::string guard_word;
    std::string want;
  } cases[] = {
      {"first link", std::nullopt, std::nullopt, "S1", "", "ok"},
      {"relink same seller", "S1", std::nullopt, "S1", "", "ok"},
      {"other seller", "S1", std::nullopt, "S2", "", "seller_mismatch"},
      {"reauth", "S1", "S1", "S1", "", "ok"},
      {"reauth answers other seller", "S1", "S1", "S2", "", "seller_mismatch"},
      {"reauth after unlink", std::nullopt, "S1", "S1", "", "not_linked"},
      {"reauth after relink elsewhere", "S3", "S1", "S1", "", "seller_mismatch"},
      {"empty stored seller", "", std::nullopt, "S2", "", "ok"},
      {"guard refuses", std::nullopt, std::nullopt, "S1", "cancelled", "cancelled"},
      {"guard refuses before sellers", "S1", std::nullopt, "S2", "dkt_changed", "dkt_changed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretStore s(dir_ / ("case" + std::to_string(n++)) / "secrets.dat");
    s.update({{"OAUTH_DEVICE_KEY", "dk"}, {"OAUTH_STORE_NAME", "old"}});
    if (c.stored_seller) s.set("OAUTH_SELLER_ID", *c.stored_seller);
    std::string before = slurp(s.path());
    bool after_ran = false;
    std::string seen_key;
    // The guard runs while the lock is held and works only from the values passed in; a call that
    // changes the store from here would wait for its own lock and end in SecretsBusy.
    auto guard = [&](const linking::SecretMap& m) {
      seen_key = m.count("OAUTH_DEVICE_KEY") ? m.at("OAUTH_DEVICE_KEY") : "";
      // Reading the link-attempt file under the held lock: taking it here would fail.
      return c.guard_word;
    };
    auto answer = s.finalize_link(c.expect_seller,
                                  {{"OAUTH_SELLER_ID", c.new_seller},
                                   {"OAUTH_BINDING", "bind"},
                                   {"OAUTH_STORE_NAME", std::nullopt}},
                                  guard, [&] { after_ran = true; });
    EXPECT_EQ(answer, c.want);
    // Holds for every row, so the guard ran each time, before any seller rule, and saw the stored
    // values.
    EXPECT_EQ(seen_key, "dk");
    EXPECT_EQ(after_ran, c.want == "ok");
    if (c.want == "ok") {
      EXPECT_EQ(s.get("OAUTH_SELLER_ID"), c.new_seller);
      EXPECT_EQ(s.get("OAUTH_BINDING"), "bind");
      EXPECT_EQ(s.get("OAUTH_STORE_NAME"), std::nullopt);
    } else {
      EXPECT_EQ(slurp(s.path()), before);
      EXPECT_EQ(s.get("OAUTH_BINDING"), std::nullopt);
    }
  }
  // Without a guard or an after-step; an after-step that fails leaves the file written.
  SecretStore s;
  EXPECT_EQ(s.finalize_link(std::nullopt, {{"OAUTH_SELLER_ID", "S1"}}), "ok");
  // The after-step runs once the file has been replaced, so its exception reports a failure
  // although the link is saved. A caller must not take the error to mean that nothing changed.
  EXPECT_THROW(s.finalize_link(std::nullopt, {{"OAUTH_SELLER_ID", "S1"}, {"OAUTH_BINDING", "b2"}}, {},
                               [] { throw std::runtime_error("after"); }),
               std::runtime_error);
  // A new store has an empty cache, so this value can only come from the file.
  SecretStore again;
  EXPECT_EQ(again.get("OAUTH_BINDING"), "b2");
}

TEST_F(SecretsTest, DeviceKeyIsMadeOnceAndKept) {
  SecretStore s;
  int made = 0;
  auto make = [&] { return "key-" + std::to_string(++made); };
  EXPECT_EQ(s.get_or_create_device_key(make), "key-1");
  std::string before = slurp(file_);
  EXPECT_EQ(s.get_or_create_device_key(make), "key-1");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(slurp(file_), before);  // no write when one is stored
  // An empty device key counts as none, so the generator runs a second time.
  s.set("OAUTH_DEVICE_KEY", "");
  EXPECT_EQ(s.get_or_create_device_key(make), "key-2");
}

TEST_F(SecretsTest, TwoProcessesAskingForTheDeviceKeyEndWithOne) {
  // A starting gate: both children block on this pipe until the parent writes two bytes, one for
  // each, so they begin at nearly the same moment.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  int out[2][2];
  pid_t kids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::pipe(out[i]), 0);
    kids[i] = ::fork();
    if (kids[i] == 0) {
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(2);
      SecretStore s;
      // The generator runs under the lock, so the slower child must wait about 150 ms, far below
      // the 4.9 s after which it would give up. It then finds the stored key and does not make its
      // own.
      std::string key = s.get_or_create_device_key([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // both are inside at once
        return platform::token_urlsafe(32);
      });
      ssize_t w = ::write(out[i][1], key.data(), key.size());
      ::_exit(w == ssize_t(key.size()) ? 0 : 3);
    }
    ::close(out[i][1]);
  }
  ASSERT_EQ(::write(go[1], "xx", 2), 2);
  std::string keys[2];
  // Each read loop ends when the child exits, because the parent closed its own write end straight
  // after the fork. Had it stayed open, the loop would block for ever.
  for (int i = 0; i < 2; ++i) {
    char buf[128];
    ssize_t n;
    while ((n = ::read(out[i][0], buf, sizeof buf)) > 0) keys[i].append(buf, size_t(n));
    int st = 0;
    ::waitpid(kids[i], &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
  // 32 random bytes are 256 bits; at six bits a character that makes 43 characters without
  // padding.
  EXPECT_EQ(keys[0].size(), 43u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(SecretStore().get("OAUTH_DEVICE_KEY"), keys[0]);
}

// --- failures ------------------------------------------------------------------------------------

TEST_F(SecretsTest, UndecryptableContentIsUnreadable) {
  // Every row must give the same error, whether the seal, the key, the encoding or the JSON shape
  // is at fault. Sealed empty text is unreadable too, unlike an absent file, which reads as an
  // empty store.
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"garbage", [&] { std::ofstream(file_) << "not sealed at all"; }},
      {"empty content", [&] { seal_raw(file_, ""); }},
      {"JSON array", [&] { seal_raw(file_, "[1,2]"); }},
      {"JSON text", [&] { seal_raw(file_, "\"x\""); }},
      {"not UTF-8", [&] { seal_raw(file_, "{\"a\":\"\xff\"}"); }},
      {"key lost", [&] {
         seal_raw(file_, "{}");
         // The file itself is intact; only the key that opens it is gone.
         linking::FileKeychain(root_ / "keychain.json").forget(linking::account_for(file_));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_);
    c.make();
    SecretStore s;
    try {
      s.get("A");
      ADD_FAILURE() << "read";
    } catch (const core::SecretsUnreadable& e) {
      // No system call failed in these cases, so the error carries no system code.
      EXPECT_FALSE(e.code());
    }
    // A change reads the file before it edits, so it fails here before writing; otherwise one
    // set() would replace everything stored with a single key.
    EXPECT_THROW(s.set("A", "1"), core::SecretsUnreadable);  // no write over a file it cannot read
    fs::remove(file_);
  }
}

TEST_F(SecretsTest, SetAsideMovesOnlyUndecryptableFiles) {
  // Holds the time still, so the stamp in the new name can be predicted and the later moves fall
  // within the same second.
  platform::FakeClock clk;
  platform::ScopedClock scoped(&clk);
  SecretStore s;
  EXPECT_FALSE(s.set_aside_unreadable().moved);  // absent
  s.set("A", "1");
  EXPECT_FALSE(s.set_aside_unreadable().moved);  // readable
  EXPECT_EQ(s.get("A"), "1");

  // The keychain item is lost: unreadable; after the set-aside a new write works again.
  linking::FileKeychain(root_ / "keychain.json").forget(linking::account_for(file_));
  // The values are still cached from before, so the lost key would go unnoticed without this.
  s.reload();
  EXPECT_THROW(s.get("A"), core::SecretsUnreadable);
  auto first = s.set_aside_unreadable();
  ASSERT_TRUE(first.moved);
  std::time_t t = std::chrono::system_clock::to_time_t(clk.now_utc());
  char stamp[32];
  // The stamp is in local time, while the clock supplies UTC.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&t));
  EXPECT_EQ(first.to, "secrets.dat.unreadable-" + std::string(stamp));
  EXPECT_TRUE(fs::exists(dir_ / *first.to));
  EXPECT_FALSE(fs::exists(file_));
  // The move also drops the cached state: with no file in place the store reads as empty instead
  // of repeating the error.
  EXPECT_EQ(s.get("A"), std::nullopt);
  s.set("B", "2");
  s.reload();
  EXPECT_EQ(s.get("B"), "2");

  // A second one within the same second.
  std::ofstream(file_, std::ios::trunc) << "garbage";
  auto second = s.set_aside_unreadable();
  // The clock has not moved, so the name is already taken. Numbering starts at 2 and leaves the
  // earlier copies in place.
  EXPECT_EQ(second.to, *first.to + "-2");
  std::ofstream(file_, std::ios::trunc) << "garbage";
  EXPECT_EQ(s.set_aside_unreadable().to, *first.to + "-3");
}

TEST_F(SecretsTest, KeychainRefusalIsNeverAnUnreadableFile) {
  SecretStore s;
  s.set("A", "1");
  platform::FakeKeychainApi api;
  platform::set_keychain_api(&api);  // the login keychain now, and it refuses
  api.fail_find(platform::KC_INTERACTION_NOT_ALLOWED);
  // A new store has to ask for the key, whereas s could answer from its cache.
  SecretStore t;
  EXPECT_THROW(t.get("A"), core::KeychainDenied);
  EXPECT_THROW(linking::missing_keys(&t), core::KeychainDenied);
  // auth_mode() falls back to the default for an undecryptable file but passes a refusal on: the
  // stored mode may be readable later, and a guess could pick the wrong one.
  EXPECT_THROW(linking::auth_mode(&t), core::KeychainDenied);
  // Moving the file here would discard good credentials, since the refusal says nothing about the
  // content. The last check opens the same file once the key is available again.
  EXPECT_THROW(t.set_aside_unreadable(), core::KeychainDenied);
  EXPECT_TRUE(fs::exists(file_));
  platform::set_keychain_api(nullptr);
  EXPECT_EQ(SecretStore().get("A"), "1");
}

TEST_F(SecretsTest, MalformedKeyIsReplacedWhileNoFileExists) {
  linking::FileKeychain kc(root_ / "keychain.json");
  // Five bytes cannot serve as a key, whose length is 32.
  kc.replace(linking::account_for(file_), linking::Bytes(5, 1));
  SecretStore s;
  // With no file there is nothing sealed under the old key, so replacing it loses nothing.
  s.set("A", "1");  // the bad key would refuse every write for good
  s.reload();
  EXPECT_EQ(s.get("A"), "1");
  EXPECT_EQ(kc.get(linking::account_for(file_))->size(), 32u);
  // With a file in place the key is left alone and the file stays unreadable.
  kc.replace(linking::account_for(file_), linking::Bytes(5, 1));
  s.reload();
  // Once a file exists, a new key could never open it, so the store reports the failure and leaves
  // both the key and the file alone.
  EXPECT_THROW(s.set("A", "2"), core::SecretsUnreadable);
  EXPECT_EQ(kc.get(linking::account_for(file_))->size(), 5u);
}

TEST_F(SecretsTest, LockHeldElsewhereGivesBusyAfterFiftyTries) {
  platform::FakeClock clk;
  platform::ScopedClock scoped(&clk);
  SecretStore s;
  s.set("A", "1");
  // Taken again inside a change of the same process.
  auto t0 = clk.monotonic();
  // The generator runs with the lock held, so the acquisition inside it competes with its own
  // caller and cannot succeed.
  EXPECT_THROW(s.get_or_create_device_key([&]() -> std::string {
    SecretStore::file_lock(file_);
    return "never";
  }),
               core::SecretsBusy);
  // 50 tries with a 100 ms pause after each but the last make 49 × 100 = 4900 ms. The fake clock
  // makes the figure exact.
  EXPECT_EQ(clk.monotonic() - t0, std::chrono::milliseconds(4900));
  // The exception left the generator before anything was stored, so no partial key remains.
  EXPECT_EQ(s.get("OAUTH_DEVICE_KEY"), std::nullopt);

  // Held by another process.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Takes the lock directly at the path that file_lock() derives, the target's name plus
    // ".lock".
    auto held = platform::PosixFileLock().try_lock(fs::path(file_.string() + ".lock"));
    char c = held ? 'y' : 'n';
    // Reports the result, then blocks with the lock still held until the parent writes to done.
    // The lock goes when the process exits.
    if (::write(ready[1], &c, 1) != 1 || ::read(done[0], &c, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  t0 = clk.monotonic();
  EXPECT_THROW(s.set("A", "2"), core::SecretsBusy);
  EXPECT_THROW(s.set_aside_unreadable(), core::SecretsBusy);
  // Two calls each ran through all their tries: 2 × 4900 ms.
  EXPECT_EQ(clk.monotonic() - t0, std::chrono::milliseconds(9800));
  EXPECT_EQ(s.get("A"), "1");  // reads take no lock
  // The child is released and then waited for, because the next set() needs the lock to be free
  // already.
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  ::waitpid(pid, nullptr, 0);
  s.set("A", "3");
  EXPECT_EQ(s.get("A"), "3");
}

TEST_F(SecretsTest, RefusedReplaceIsRetriedThenLeavesTheOldFile) {
  platform::FakeClock clk;
  platform::ScopedClock scoped(&clk);
  SecretStore s;
  s.set("A", "old");
  std::string before = slurp(file_);
  int refusals = 0, calls = 0;
  core::set_rename_for_tests([&](const fs::path& a, const fs::path& b) {
    ++calls;
    // The counter also falls on calls that go through and ends below zero, so each part of the
    // test sets it again before use.
    if (refusals-- > 0) throw refused(a, b);
    fs::rename(a, b);
  });
  refusals = 3;
  auto t0 = clk.monotonic();
  s.set("A", "new");
  // Three refusals and one success make four calls, with a 100 ms pause after each refusal, hence
  // the 300 ms below.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(clk.monotonic() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(SecretStore().get("A"), "new");

  before = slurp(file_);
  refusals = 10;
  calls = 0;
  try {
    s.set("A", "lost");
    ADD_FAILURE() << "written";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::permission_denied);
  }
  // Ten refusals use up every attempt, so the last error reaches the caller and the temporary file
  // is removed.
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(slurp(file_), before);
  EXPECT_TRUE(temp_files(dir_).empty());
  EXPECT_EQ(s.get("A"), "new");  // the cache is as the file is

  // Any other failure is not retried.
  calls = 0;
  core::set_rename_for_tests([&](const fs::path& a, const fs::path& b) {
    ++calls;
    throw fs::filesystem_error("rename", a, b, std::make_error_code(std::errc::io_error));
  });
  EXPECT_THROW(s.set("A", "lost"), fs::filesystem_error);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(temp_files(dir_).empty());
}

TEST_F(SecretsTest, CrashBeforeTheReplaceLeavesTheOldFile) {
  SecretStore s;
  s.set("A", "old");
  std::string before = slurp(file_);
  EXPECT_EQ(in_child([&] {
              // Ends the child at the point of the rename, when the new content is in the
              // temporary file and the old file is still in place. Status 7 cannot be confused
              // with a normal return (0) or an exception (99).
              core::set_rename_for_tests([](const fs::path&, const fs::path&) { ::_exit(7); });
              SecretStore(file_).set("A", "new");
              return 0;
            }),
            7);
  EXPECT_EQ(slurp(file_), before);
  // _exit runs no destructors, so unlike a failed rename this leaves the temporary file behind.
  auto stray = temp_files(dir_);
  ASSERT_EQ(stray.size(), 1u);
  // secrets.dat.<process id>.<8 hex digits>.tmp, of the child that died
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stray[0], m, std::regex(R"(secrets\.dat\.(\d+)\.[0-9a-f]{8}\.tmp)"))) << stray[0];
  EXPECT_NE(m[1].str(), std::to_string(::getpid()));
  EXPECT_EQ(SecretStore().get("A"), "old");
  // The leftover still opens with the key: the next write, under the lock, removes it.
  std::ofstream(dir_ / "secrets.dat.note.tmp") << "not ours";
  // The cleanup matches the store's own naming pattern, so a file that merely ends in ".tmp" must
  // survive it. The dead child's lock does not get in the way, since the system released it at
  // exit.
  s.set("A", "again");
  EXPECT_EQ(temp_files(dir_), std::vector<std::string>{"secrets.dat.note.tmp"});
}

// A failing sync before the rename: the old file stays as it was and no temporary file is left.
TEST_F(SecretsTest, FailedSyncLeavesTheOldFile) {
  SecretStore s;
  s.set("A", "old");
  std::string before = slurp(file_);
  // Imitates a failing fsync, which returns -1 and gives its reason in errno.
  core::set_sync_for_tests([](int) {
    errno = EIO;
    return -1;
  });
  EXPECT_ANY_THROW(s.set("A", "new"));
  core::set_sync_for_tests(nullptr);
  EXPECT_EQ(slurp(file_), before);
  EXPECT_TRUE(temp_files(dir_).empty());
  // A new store reads the file itself, so this shows that the old content still opens, not just
  // that a cache kept it.
  EXPECT_EQ(SecretStore().get("A"), "old");
}

TEST_F(SecretsTest, ImportEnvTakesFilledLines) {
  fs::create_directories(dir_);
  fs::path env = dir_ / "old.env";
  // The two usable lines show that blanks around key and value are trimmed and that only the first
  // "=" separates them, so "Atzr|a=b" stays whole. The comment, the blank line, the Japanese
  // filler text, the empty value and the line without "=" are passed over. The temporary stream
  // closes at the end of the statement, so the text is on disk before the import.
  std::ofstream(env) << "# comment\n"
                        "\n"
                        "  LWA_CLIENT_ID = amzn1.id  \n"
                        "LWA_CLIENT_SECRET=ここにシークレット\n"
                        "ADS_PROFILE_ID=\n"
                        "no equals sign\n"
                        "SP_API_REFRESH_TOKEN=Atzr|a=b\n";
  SecretStore s;
  EXPECT_EQ(s.import_env(env), 2);
  EXPECT_EQ(s.get("LWA_CLIENT_ID"), "amzn1.id");
  EXPECT_EQ(s.get("SP_API_REFRESH_TOKEN"), "Atzr|a=b");
  // Skipped lines leave no key behind, not even one with an empty value.
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"LWA_CLIENT_ID", "SP_API_REFRESH_TOKEN"}));
  try {
    s.import_env(dir_ / "none.env");
    ADD_FAILURE();
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.text(), core::path_text(dir_ / "none.env") + " がありません");
  }
}

TEST_F(SecretsTest, ThreadsShareOneStoreWhileItChanges) {
  SecretStore s;
  s.set("A", "0");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      // Reads take no lock file and may fall between any two steps of a change, so they must find
      // either the old or the new values, never an empty state in between.
      auto v = s.get("A");
      // Failures are only counted here and are checked after the join, once the reader has
      // stopped.
      if (!v || v->empty()) ++bad;
    }
  });
  for (int i = 1; i <= 20; ++i) s.set("A", std::to_string(i));
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(s.get("A"), "20");
}

}  // namespace
