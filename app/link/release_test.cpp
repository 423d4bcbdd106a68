// The rules that hold only in a release (packaged) build: the development environment variables
// are ignored and an empty credential store means the relay link. scripts/test runs this suite in
// a release configuration; in a development build it is skipped.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/core/http_client.hpp"
#include "app/link/protect.hpp"
#include "app/link/secrets.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/support/test_env.hpp"

namespace {

using sorimo_test::ScopedEnv;
using sorimo_test::TempDir;

TEST(ReleaseBuild, DevelopmentOverridesAreIgnored) {
  if (!core::IS_RELEASE) GTEST_SKIP() << "a development build";
  TempDir root;
  ScopedEnv data("SORIMO_DATA_ROOT", root.path().string());
  ScopedEnv auth("PELKARO_SP_AUTH", "direct");
  ScopedEnv relay("PELKARO_RELAY_URL", "http://127.0.0.1:9/");
  ScopedEnv keychain("PELKARO_FAKE_KEYCHAIN", (root.path() / "elsewhere.json").string());

  EXPECT_FALSE(core::sp_auth_override());
  EXPECT_EQ(core::relay_base(), core::RELAY_BASE);
  EXPECT_EQ(core::window_title("main"), "ぺるかろ");
  // An empty store links through the relay.
  linking::SecretStore empty(root.path() / "secrets.dat");
  EXPECT_EQ(linking::auth_mode(&empty), "relay");
  // The keychain stays the data root's own file, whatever the variable names.
  auto backend = linking::mac_backend();
  auto* file = dynamic_cast<linking::FileKeychain*>(backend.get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->file().filename(), "keychain.json");

  // A host override sends nothing to the fake: the request goes to the real name, which fails here.
  fakes::FakeServer fake;
  int hits = 0;
  fake.on("GET", "/", [&](const fakes::FakeRequest&) {
    ++hits;
    return fakes::FakeResponse{};
  });
  core::http_override_hosts("release-check.invalid=" + std::to_string(fake.port()));
  EXPECT_THROW(core::http_get("http://release-check.invalid/", {}, std::chrono::seconds(5)), core::NetError);
  EXPECT_EQ(hits, 0);
  core::http_clear_overrides();
}

}  // namespace
