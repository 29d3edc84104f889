// The Secret Service backend against a real gnome-keyring daemon: the parent test starts a private D-Bus
// session with an unlocked login keyring (a throw-away password in a throw-away home: gnome-keyring creates no
// login keyring for an empty one) and runs the child test inside it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lkgc/key_provider.h"
#include "lkgc/store_env.h"
#include "platform/key_protection.h"
#include "platform/key_protection_backend.h"
#include "platform/private_files.h"

namespace orla::lkgc {
namespace {

namespace fs = std::filesystem;

bool on_path(const char* tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
  return false;
}

class SecretServiceSession : public testing::StoreEnvTest {};

TEST_F(SecretServiceSession, StoreKeyIsProtectedThroughARealKeyring) {
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  const fs::path home = root_ / "home";
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  env_.set("HOME", home.string());
  env_.set("XDG_DATA_HOME", (home / "data").string());
  env_.set("XDG_RUNTIME_DIR", (home / "run").string());
  env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env_.set("ORLA_KEYRING_CHILD", "1");
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path log = root_ / "child.log";
  const std::string command =
      // The daemon runs in the foreground as a child of this script, so that the script ends it by its pid.
      "dbus-run-session -- sh -c 'printf orla-test | gnome-keyring-daemon --foreground --unlock --components=secrets "
      ">/dev/null 2>&1 & k=$!; \"$0\" --gtest_filter=SecretServiceChild.*; rc=$?; kill $k; wait $k; exit $rc' '" +
      self.string() + "' >'" + log.string() + "' 2>&1";
  const int rc = std::system(command.c_str());
  std::stringstream out;
  out << std::ifstream(log).rdbuf();
  EXPECT_EQ(rc, 0) << out.str();
  EXPECT_THAT(out.str(), ::testing::HasSubstr("[  PASSED  ] 1 test")) << out.str();
  EXPECT_THAT(out.str(), ::testing::Not(::testing::HasSubstr("SKIPPED"))) << out.str();
}

TEST(SecretServiceChild, ProtectsTheStoreKeyInTheKeyring) {
  if (std::getenv("ORLA_KEYRING_CHILD") == nullptr) GTEST_SKIP() << "runs inside SecretServiceSession only";
  // gnome-keyring-daemon returns before it serves the login collection: wait until the session offers it.
  for (int i = 0; i < 100 && !platform::detail::secret_service_offered(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  platform::force_key_backend_for_test(std::nullopt);
  ASSERT_EQ(platform::current_key_backend(), platform::KeyBackend::SecretService)
      << platform::detail::secret_service_get(false).error().message();
  const fs::path data = fs::path(std::getenv("LOCALAPPDATA")) / "orlaWarden";
  fs::create_directories(data);
  const KeyProvider provider(data);
  EXPECT_EQ(provider.key_backend_name(), "linux-secret-service");
  auto first = provider.load_or_create_key();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = KeyProvider(data).load_or_create_key();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*first, *second);
  // The key-encryption key is in the keyring, not in a file.
  EXPECT_FALSE(fs::exists(fs::path(std::getenv("XDG_CONFIG_HOME")) / "orlaWarden" / "key-protection.key"));
  const auto stored = platform::read_whole_file(provider.key_path()).value();
  EXPECT_FALSE(platform::unprotect_for_user(stored, "another-application-x1").has_value());
}

}  // namespace
}  // namespace orla::lkgc
