/*
 * Exercises the sealing scheme, both keychains, the choice of backend and the Windows route
 * against fakes and real files in a temporary folder. The fixture gives each test its own data
 * root and clears the process-wide settings, since the tests install fakes and set environment
 * variables that mac_backend and the Windows functions read. Damage is made by changing single
 * bytes of a good blob, and races by a hook in the fake keychain or by forked processes. Several
 * tests also check what was left in the store after a failure, because an overwritten key makes
 * its credential file unopenable.
 */
#include "app/link/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/core/config.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/keychain.hpp"
#include "app/platform/os_kind.hpp"
#include "app/platform/protector.hpp"
#include "tests/support/test_env.hpp"

namespace fs = std::filesystem;
using linking::Bytes;

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Stands in for the factory that mac_wrap and mac_unwrap pass, so the tests that call wrap and
// unwrap directly see the same error.
core::SecretsUnreadable unreadable() { return linking::secrets_unreadable(); }

// A fresh data root per test, with the keychain file inside it.
class ProtectTest : public ::testing::Test {
 protected:
  // Removes the environment override as well, since a value inherited from the shell would
  // redirect mac_backend.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's name keep test programs running side by side out of each
    // other's folder.
    root_ = fs::temp_directory_path() /
            ("protect_test_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("SORIMO_DATA_ROOT", root_.c_str(), 1);
    ::unsetenv("PELKARO_FAKE_KEYCHAIN");
    // Points the data root at the temporary folder, so the default keychain.json is created there
    // and not among real data.
    core::use_paths(core::AppPaths("main", root_));
  }
  // The fakes are locals of the test bodies, so the global pointers to them must be cleared before
  // another test runs.
  void TearDown() override {
    platform::set_keychain_api(nullptr);
    platform::set_protector(nullptr);
    ::unsetenv("PELKARO_FAKE_KEYCHAIN");
    fs::remove_all(root_);
  }
  fs::path root_;
};

// The first wrap creates the key and the later ones reuse it, so both blobs open although they
// differ.
TEST_F(ProtectTest, SealedBlobOpensAndEveryWriteDiffers) {
  linking::FileKeychain kc(root_ / "kc.json");
  Bytes plain = bytes_of(R"({"LWA_CLIENT_SECRET":"s3cr3t-値"})");
  Bytes a = linking::wrap(plain, "acct", kc, unreadable);
  Bytes b = linking::wrap(plain, "acct", kc, unreadable);
  // Seven is the length of the magic.
  EXPECT_EQ(text_of(Bytes(a.begin(), a.begin() + 7)), "PLMAC1\n");
  EXPECT_EQ(a.size(), linking::MAC_MIN_BLOB + plain.size());
  EXPECT_NE(a, b);  // fresh nonce every time
  EXPECT_EQ(text_of(a).find("s3cr3t"), std::string::npos);
  EXPECT_EQ(linking::unwrap(a, "acct", kc, unreadable), plain);
  EXPECT_EQ(linking::unwrap(b, "acct", kc, unreadable), plain);
  // The smallest blob holds empty content.
  Bytes empty = linking::wrap(Bytes{}, "acct", kc, unreadable);
  // 7 bytes of magic, 12 of nonce, none of ciphertext and 16 of tag.
  EXPECT_EQ(empty.size(), 35u);
  EXPECT_TRUE(linking::unwrap(empty, "acct", kc, unreadable).empty());
}

// Each kind of damage must end in the same SecretsUnreadable, whether the size check, the magic,
// the key or the tag catches it.
TEST_F(ProtectTest, DamagedOrUnkeyedBlobsAreUnreadable) {
  linking::FileKeychain kc(root_ / "kc.json");
  Bytes good = linking::wrap(bytes_of("{\"a\":\"b\"}"), "acct", kc, unreadable);
  linking::wrap(Bytes{}, "short-key", kc, unreadable);
  // One byte short of the 32 that unwrap demands.
  kc.replace("short-key", Bytes(31, 7));
  // The plain text has 9 bytes, so the blob has 44: magic at 0 to 6, nonce at 7 to 18, ciphertext
  // at 19 to 27, tag from 28. Index 8 thus hits the nonce and index 20 the ciphertext, and 34
  // bytes is one below the minimum. Each function returns a changed copy, so good stays intact for
  // the next case.
  struct Case {
    const char* name;
    std::function<Bytes()> blob;
    std::string account;
  } cases[] = {
      {"tag flipped", [&] { Bytes b = good; b.back() ^= 1; return b; }, "acct"},
      {"ciphertext flipped", [&] { Bytes b = good; b[20] ^= 0x80; return b; }, "acct"},
      {"nonce flipped", [&] { Bytes b = good; b[8] ^= 1; return b; }, "acct"},
      {"34 bytes", [&] { return Bytes(good.begin(), good.begin() + 34); }, "acct"},
      {"no magic", [&] { Bytes b = good; b[0] = 'X'; return b; }, "acct"},
      {"plain JSON", [&] { return bytes_of("{\"a\":\"b\"}"); }, "acct"},
      {"key missing", [&] { return good; }, "other-account"},
      {"key of 31 bytes", [&] { return good; }, "short-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      linking::unwrap(c.blob(), c.account, kc, unreadable);
      ADD_FAILURE() << "opened";
    } catch (const core::SecretsUnreadable& e) {
      // The failure was found by unwrap itself, so there is no system error number to carry.
      EXPECT_FALSE(e.code());
      EXPECT_EQ(e.text(),
                "認証情報のファイルを読めません（パソコンや Windows のアカウントが変わったか、ファイルが壊れています）。"
                "設定＞連携 の［読めないファイルをよけて、やり直す］を押してください。");
    }
  }
  // Opening never creates a key.
  EXPECT_FALSE(kc.get("other-account"));
}

TEST_F(ProtectTest, KeychainStatusesMapToAbsentFalseDeniedOrError) {
  platform::FakeKeychainApi api;
  linking::LoginKeychain kc(api);
  EXPECT_FALSE(kc.get("a"));  // item not found
  EXPECT_TRUE(kc.add("a", Bytes(32, 1)));
  EXPECT_FALSE(kc.add("a", Bytes(32, 2)));  // duplicate item
  // The refused add must leave the first value in place, because files may already be sealed under
  // it.
  EXPECT_EQ(*api.value("Pelkaro", "a"), Bytes(32, 1));
  EXPECT_EQ(*api.label("Pelkaro", "a"), "ぺるかろ（認証情報の鍵）");

  // The four marked true are the statuses that is_denied accepts; the other two stand for
  // everything else.
  struct Case {
    int status;
    bool denied;
  } cases[] = {{-25308, true}, {-25307, true}, {-25293, true}, {-128, true}, {-34, false}, {-25291, false}};
  for (auto c : cases) {
    SCOPED_TRACE(c.status);
    // Makes the lookup answer this status although the item exists.
    api.fail_find(c.status);
    try {
      kc.get("a");
      ADD_FAILURE() << "no error";
    } catch (const core::KeychainDenied& e) {
      // Both handlers check the table's flag, so an error of the wrong type fails the case instead
      // of slipping through.
      EXPECT_TRUE(c.denied);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.text(),
                "キーチェーンの使用が許可されませんでした。もう一度お試しください（許可を求める画面が出たら［常に許可］を押してください）。");
    } catch (const core::KeychainError& e) {
      EXPECT_FALSE(c.denied);
      EXPECT_EQ(e.text(), "キーチェーンを使えませんでした（" + std::to_string(c.status) + "）");
    }
  }
  api.fail_find(0);
  // A refusal while adding must surface too, and not be mistaken for an item that already exists.
  api.fail_add(-25308);
  EXPECT_THROW(kc.add("b", Bytes(32, 1)), core::KeychainDenied);
  // Keychain failures are operating-system errors but never an unreadable file.
  static_assert(std::is_base_of_v<core::OsError, core::KeychainDenied>);
  // The unreadable-file text tells the user to set the file aside and start over, which must not
  // happen when only access to the key was refused.
  static_assert(!std::is_base_of_v<core::SecretsUnreadable, core::KeychainDenied>);
  static_assert(!std::is_base_of_v<core::SecretsUnreadable, core::KeychainError>);
}

// Forces the order that wrap guards against: its first read finds nothing, then the hook stores a
// key, so its own add answers false and it reads again.
TEST_F(ProtectTest, SealingUsesTheKeyOfAWriterThatWasFirst) {
  platform::FakeKeychainApi api;
  linking::LoginKeychain kc(api);
  // Another process adds its key between our read and our add.
  api.before_next_add([&] { api.put("Pelkaro", "acct", Bytes(32, 9)); });
  Bytes blob = linking::wrap(bytes_of("{}"), "acct", kc, unreadable);
  EXPECT_EQ(*api.value("Pelkaro", "acct"), Bytes(32, 9));
  // unwrap takes the stored key, so opening the blob proves that it was sealed with the other
  // writer's key and not with the random one.
  EXPECT_EQ(text_of(linking::unwrap(blob, "acct", kc, unreadable)), "{}");

  // Adding answers "already there" but the item cannot be read: unreadable.
  platform::FakeKeychainApi gone;
  linking::LoginKeychain kc2(gone);
  // Nothing is stored here, so both reads in wrap come back empty and it has no key to seal with.
  gone.fail_add(platform::KC_DUPLICATE_ITEM);
  EXPECT_THROW(linking::wrap(bytes_of("{}"), "acct", kc2, unreadable), core::SecretsUnreadable);
}

// The same 16-byte key is tried with both values of replace_bad_key.
TEST_F(ProtectTest, MalformedKeyIsReplacedOnlyWhenNoFileDependsOnIt) {
  platform::FakeKeychainApi api;
  linking::LoginKeychain kc(api);
  api.put("Pelkaro", "acct", Bytes(16, 3));
  // False means that a credential file may exist; replacing the key could then lose it for good.
  EXPECT_THROW(linking::wrap(bytes_of("{}"), "acct", kc, unreadable, false), core::SecretsUnreadable);
  EXPECT_EQ(api.value("Pelkaro", "acct")->size(), 16u);  // left alone
  // Now the key is replaced, and the blob must open with what was stored.
  Bytes blob = linking::wrap(bytes_of("{}"), "acct", kc, unreadable, true);
  EXPECT_EQ(api.value("Pelkaro", "acct")->size(), 32u);
  EXPECT_EQ(text_of(linking::unwrap(blob, "acct", kc, unreadable)), "{}");
}

TEST_F(ProtectTest, AccountNamesFollowTheAbsoluteNormalisedPath) {
  // The digits are pinned on purpose: a change in how the name is derived would send existing
  // files to an account that holds no key.
  EXPECT_EQ(linking::account_for("/tmp/p/profiles/main/secrets.dat"), "secrets-key:0f0889d90f192065");
  // Parent and dot steps vanish in the normalised text, so this is the same account as above.
  EXPECT_EQ(linking::account_for("/tmp/p/profiles/x/../main/./secrets.dat"), "secrets-key:0f0889d90f192065");
  {
    // The working folder belongs to the whole test program: put it back.
    fs::path before = fs::current_path();
    // The relative name has to be resolved against this folder.
    fs::current_path(root_);
    std::string relative = linking::account_for("secrets.dat");
    fs::current_path(before);
    EXPECT_EQ(relative, linking::account_for(root_ / "secrets.dat"));
  }
  // The same folder reached through a link is another account: its file cannot be opened there.
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  EXPECT_NE(linking::account_for(root_ / "real" / "secrets.dat"), linking::account_for(root_ / "alias" / "secrets.dat"));
  ::setenv("PELKARO_FAKE_KEYCHAIN", (root_ / "kc.json").c_str(), 1);
  Bytes blob = linking::mac_wrap(root_ / "real" / "secrets.dat", bytes_of("{}"));
  // The key was stored under the account of the real path; the alias gives another account, which
  // has none.
  EXPECT_THROW(linking::mac_unwrap(root_ / "alias" / "secrets.dat", blob), core::SecretsUnreadable);
  EXPECT_EQ(text_of(linking::mac_unwrap(root_ / "real" / "secrets.dat", blob)), "{}");
}

TEST_F(ProtectTest, FileKeychainKeepsBase64EntriesInAPrivateFile) {
  // Neither folder exists yet, so the first add also has to create them.
  fs::path file = root_ / "deep" / "folder" / "kc.json";
  linking::FileKeychain kc(file);
  EXPECT_FALSE(kc.get("a"));  // no file yet
  EXPECT_TRUE(kc.add("a", bytes_of("key-one")));
  EXPECT_FALSE(kc.add("a", bytes_of("key-two")));
  // Three bytes encode without padding and give a slash, while the seven of "key-one" end in two
  // pads.
  EXPECT_TRUE(kc.add("b", Bytes{0xff, 0x00, 0x10}));
  auto j = nlohmann::json::parse(std::ifstream(file));
  EXPECT_EQ(j, nlohmann::json({{"a", "a2V5LW9uZQ=="}, {"b", "/wAQ"}}));
  // Exactly read and write for the owner, since the file holds keys.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(text_of(*kc.get("a")), "key-one");
  kc.forget("a");
  EXPECT_FALSE(kc.get("a"));
  // Forgetting one account must not touch its neighbour.
  EXPECT_EQ(*kc.get("b"), (Bytes{0xff, 0x00, 0x10}));
  // An entry that is not base64 reads as an empty key.
  std::ofstream(file) << R"({"b":"not base64!"})";
  // Eleven characters are not a multiple of four, so decoding fails; the result is present but
  // empty, unlike a missing entry.
  EXPECT_EQ(kc.get("b"), Bytes{});
}

// The file holds every profile's key: one that exists but cannot be parsed or read is an error,
// and no write ever replaces it (the other profiles' keys would be gone for good).
TEST_F(ProtectTest, FileKeychainThatCannotBeReadIsNeverRewritten) {
  fs::path file = root_ / "kc.json";
  const std::string stored = R"({"secrets-key:other":"a2V5LW9uZQ=="})";
  // The first round uses a file that does not parse, the second a folder in the file's place.
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder);
    std::error_code ec;
    fs::remove_all(file, ec);
    if (folder) {
      fs::create_directories(file / "x");  // exists, opens, but cannot be read
    } else {
      // The object before it is complete, but trailing text still makes the whole parse fail.
      std::ofstream(file) << stored << "x";  // one stray byte
    }
    linking::FileKeychain kc(file);
    EXPECT_THROW(kc.get("secrets-key:mine"), core::KeychainError);
    // Both writes read the file first, so they must fail before anything is replaced.
    EXPECT_THROW(kc.add("secrets-key:mine", bytes_of("k")), core::KeychainError);
    EXPECT_THROW(kc.replace("secrets-key:mine", bytes_of("k")), core::KeychainError);
    if (folder) {
      EXPECT_TRUE(fs::is_directory(file));
    } else {
      // Compared in full, stray byte included, to show that no attempt rewrote the file.
      EXPECT_EQ(sorimo_test::read_text(file), stored + "x");
    }
  }
  fs::remove_all(file);
  try {
    std::ofstream(file) << "{";
    linking::FileKeychain(file).get("a");
    ADD_FAILURE() << "read";
  } catch (const core::KeychainError& e) {
    EXPECT_EQ(std::string(e.what()), "鍵の保管ファイル " + file.string() +
                                         " を読めませんでした。このファイルは消さずに、読めるように元に戻してからもう一度"
                                         "お試しください（すべてのプロファイルの鍵が入っています）。");
  }
}

// Six processes add five keys each to one file. Without the lock around reading and writing, two
// could start from the same content and the later write would drop the other's key.
TEST_F(ProtectTest, FileKeychainLosesNoEntryToConcurrentProfiles) {
  fs::path file = root_ / "kc.json";
  constexpr int N = 6;
  pid_t kids[N];
  for (int i = 0; i < N; ++i) {
    kids[i] = ::fork();
    // The child ends with _exit inside this block, so it does not return into the test and run
    // TearDown, which would delete the shared folder.
    if (kids[i] == 0) {
      linking::FileKeychain kc(file);
      bool ok = true;
      // The add stands before "&& ok", so the remaining adds still run after one has failed.
      for (int k = 0; k < 5; ++k) ok = kc.add("p" + std::to_string(i) + "-" + std::to_string(k), Bytes(32, 1)) && ok;
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t pid : kids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
  auto j = nlohmann::json::parse(std::ifstream(file));
  // 6 * 5 = 30 entries; a smaller number means that a write was lost.
  EXPECT_EQ(j.size(), size_t(N * 5));
}

TEST_F(ProtectTest, BackendIsTheNamedFileTheLoginKeychainOrTheDataRootFile) {
  // Gives an empty path for a backend that is not a FileKeychain, so a wrong type fails the
  // comparison.
  auto file_of = [](const std::unique_ptr<linking::Keychain>& k) {
    auto* f = dynamic_cast<linking::FileKeychain*>(k.get());
    return f ? f->file() : fs::path();
  };
  EXPECT_EQ(file_of(linking::mac_backend()), root_ / "keychain.json");
  ::setenv("PELKARO_FAKE_KEYCHAIN", "   ", 1);
  // A value of blanks counts as unset.
  EXPECT_EQ(file_of(linking::mac_backend()), root_ / "keychain.json");
  ::setenv("PELKARO_FAKE_KEYCHAIN", (" " + (root_ / "named.json").string() + " ").c_str(), 1);
  // The blanks around the name are stripped before it is used as a path.
  EXPECT_EQ(file_of(linking::mac_backend()), root_ / "named.json");
  ::unsetenv("PELKARO_FAKE_KEYCHAIN");
  platform::FakeKeychainApi api;
  // With the variable gone and an api installed, the login keychain takes precedence over the file
  // in the data root.
  platform::set_keychain_api(&api);
  EXPECT_TRUE(dynamic_cast<linking::LoginKeychain*>(linking::mac_backend().get()));
}

TEST_F(ProtectTest, WindowsProtectionRoundTripsAndFailsWithTheSystemNumber) {
  // Makes protect_file and unprotect_file take the Windows route on whatever system runs the test.
  platform::ScopedOsKind win(platform::OsKind::windows);
  // Without the system's data protection both directions refuse.
  try {
    linking::dpapi_encrypt(bytes_of("{}"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DPAPI は Windows でのみ使えます");
  }
  EXPECT_THROW(linking::dpapi_decrypt(bytes_of("x")), std::runtime_error);

  // Blobs of this fake open for the user who made them, which lets the test play a change of
  // account below.
  platform::FakeProtector dp("alice");
  platform::set_protector(&dp);
  fs::path file = root_ / "secrets.dat";
  Bytes blob = linking::protect_file(file, bytes_of("{\"k\":\"v\"}"));
  EXPECT_EQ(dp.last_description(), "AmazonSorimo");
  // The value of PROTECT_UI_FORBIDDEN, the flag that dpapi_encrypt passes.
  EXPECT_EQ(dp.last_flags(), 1u);
  EXPECT_EQ(text_of(linking::unprotect_file(file, blob)), "{\"k\":\"v\"}");

  dp.set_user("bob");  // another Windows account
  try {
    linking::unprotect_file(file, blob);
    ADD_FAILURE();
  } catch (const core::SecretsUnreadable& e) {
    // The protector's number has to reach the caller through secrets_unreadable.
    EXPECT_EQ(e.code(), platform::PROTECT_ERR_BAD_KEY_STATE);
    EXPECT_NE(e.text().find("Windows のアカウント"), std::string::npos);
  }
  // From here on protecting fails with error 5, which must come back unchanged in the OsError.
  dp.fail_protect(5);
  try {
    linking::protect_file(file, bytes_of("{}"));
    // Listed before the OsError handler so that this wrong type is reported with its own message.
    ADD_FAILURE();
  } catch (const core::SecretsUnreadable&) {
    ADD_FAILURE() << "a failed protect is not an unreadable file";
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.text(), "CryptProtectData に失敗しました");
    EXPECT_EQ(e.code(), 5);
  }
}

}  // namespace
