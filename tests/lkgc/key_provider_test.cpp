/*
 * Follows the store key through its life in "lkgc.key": made on the first load, returned by later
 * ones, refused when its content cannot be used, and deleted. The fixture gives each test a data
 * folder, and tests plant or read the key file there directly to compare it with what the provider
 * reports. A key that cannot be read must give an error and leave the file as it was, since a
 * replacement key could not open what the old one sealed. The last two tests fork, to race first
 * loads across processes and to end a process just before the key file appears.
 */
#include "lkgc/key_provider.h"

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lkgc/store_env.h"
#include "platform/key_protection.h"
#include "platform/private_files.h"

namespace orla::lkgc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class KeyProviderTest : public testing::StoreEnvTest {
 protected:
  // The base fixture goes first, then the data folder is made here because some tests write the
  // key file before any provider has run.
  void SetUp() override {
    StoreEnvTest::SetUp();
    std::filesystem::create_directories(data_dir());
  }
  // Asks for a provider on every call, so tests carry no provider object from one load to the
  // next.
  KeyProvider provider() const { return new_key_provider(data_dir()); }
  std::filesystem::path key_file() const { return data_dir() / "lkgc.key"; }
  void write_key_file(const std::string& bytes) const { std::ofstream(key_file(), std::ios::binary) << bytes; }
  std::string read_key_file() const { return platform::read_whole_file(key_file()).value(); }
};

// Two digits a byte, zero-padded (10 gives "0a"), so different keys never give the same text and
// the text holds no line feed, which the race test uses as its separator.
std::string hex(const StoreKey& k) {
  std::string out;
  for (unsigned char b : k) out += fmt::format("{:02x}", b);
  return out;
}

TEST_F(KeyProviderTest, FirstLoadCreatesAPrivateProtectedKeyAndLaterLoadsReturnIt) {
  EXPECT_EQ(provider().key_backend_name(), "linux-keyfile");
  auto first = provider().load_or_create_key();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(mode_of(key_file()), 0600u);
  const std::string stored = read_key_file();
  // The raw key bytes must not appear in the file, which holds only their protected form.
  EXPECT_EQ(stored.find(std::string(reinterpret_cast<const char*>(first->data()), first->size())), std::string::npos);
  // The key-encryption key lives outside the data folder, private to the user.
  const auto kek = root_ / "config" / "orlaWarden" / "key-protection.key";
  EXPECT_EQ(mode_of(kek), 0600u);
  EXPECT_EQ(mode_of(kek.parent_path()), 0700u);

  auto second = provider().load_or_create_key();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(read_key_file(), stored);  // never rewritten on load
}

TEST_F(KeyProviderTest, ProtectedContentOfWrongLengthIsReportedAndKept) {
  const std::string sixteen(16, 'k');
  // Protected under the right label, so unprotecting succeeds and only the length check can refuse
  // the 16 bytes.
  write_key_file(platform::protect_for_user(sixteen, kKeyProtectionLabel).value());
  const std::string before = read_key_file();
  auto key = provider().load_or_create_key();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind(), KeyErrorKind::WrongLength);
  EXPECT_EQ(key.error().message(), "stored key has wrong length 16");
  EXPECT_EQ(read_key_file(), before);
}

// The content is given as a function because parameters are built before any fixture is set up.
// Called inside the test body, it protects with the key-encryption key of that test's own folder.
struct UnreadableKey {
  std::string name;
  std::string (*bytes)();
};

class UnreadableKeyFile : public KeyProviderTest, public ::testing::WithParamInterface<UnreadableKey> {};

TEST_P(UnreadableKeyFile, IsASecureStorageErrorAndStaysInPlace) {
  const std::string bytes = GetParam().bytes();
  write_key_file(bytes);
  auto key = provider().load_or_create_key();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind(), KeyErrorKind::SecureStorage);
  EXPECT_THAT(key.error().message(), StartsWith("os secure storage: unprotect: "));
  EXPECT_EQ(read_key_file(), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableKeyFile,
    ::testing::Values(UnreadableKey{"Empty", [] { return std::string(); }},
                      UnreadableKey{"NotProtected", [] { return std::string(64, 'x'); }},
                      UnreadableKey{
                          "AnotherLabel",
                          [] {
                            // The length is that of a good key, so the label alone makes this
                            // content unreadable.
                            return platform::protect_for_user(std::string(32, 'k'), "another-application-x1").value();
                          }},
                      UnreadableKey{"FlippedByte",
                                    [] {
                                      auto b =
                                          platform::protect_for_user(std::string(32, 'k'), kKeyProtectionLabel).value();
                                      // Flips one bit in the middle of otherwise valid protected
                                      // content.
                                      b[b.size() / 2] ^= 1;
                                      return b;
                                    }}),
    [](const auto& info) { return info.param.name; });

TEST_F(KeyProviderTest, LostKeyEncryptionKeyMakesTheStoreKeyUnreadable) {
  ASSERT_TRUE(provider().load_or_create_key().has_value());
  // The first load made both files. With this one gone the next load must fail, not quietly make a
  // new key-encryption key that cannot unprotect the stored one.
  std::filesystem::remove(root_ / "config" / "orlaWarden" / "key-protection.key");
  auto key = provider().load_or_create_key();
  ASSERT_FALSE(key.has_value());
  EXPECT_THAT(key.error().message(), HasSubstr("os secure storage: unprotect: key-encryption key not found"));
}

TEST_F(KeyProviderTest, KeyPathThatIsAFolderIsAnIoErrorAndNoKeyIsMade) {
  // Something exists at the path but cannot be read as a file; that must not be taken for a
  // missing key, which would lead to creating one.
  std::filesystem::create_directories(key_file());
  auto key = provider().load_or_create_key();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind(), KeyErrorKind::Io);
  EXPECT_THAT(key.error().message(), StartsWith("io: "));
}

TEST_F(KeyProviderTest, DeleteRemovesTheFileAndAMissingFileCountsAsRemoved) {
  // Nothing has been stored yet, so this is the missing-file case; the later call removes a real
  // file.
  EXPECT_TRUE(provider().delete_key().has_value());
  ASSERT_TRUE(provider().load_or_create_key().has_value());
  EXPECT_TRUE(provider().delete_key().has_value());
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(KeyProviderTest, ConcurrentFirstLoadsAgreeOnOneKey) {
  // Threads and processes race for the first key; every one must come back with the key that was stored.
  constexpr int kProcesses = 4;
  constexpr int kThreads = 4;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> children;
  // The children are forked before any thread starts: a fork copies only the calling thread, and a
  // lock held by another would stay locked in the child.
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto key = provider().load_or_create_key();
      // A failed load still sends a line, so the count of results stays right and the comparison
      // with the stored key shows the failure.
      const std::string line = (key ? hex(*key) : "error") + "\n";
      (void)!::write(fds[1], line.data(), line.size());
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> keys(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto key = provider().load_or_create_key();
      keys[i] = key ? hex(*key) : "error";
    });
  for (auto& t : threads) t.join();
  // Waiting before reading is fine because the few short lines fit in the pipe's buffer, so no
  // child blocks on its write.
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  ::close(fds[1]);
  std::string all;
  char buf[512];
  // The read returns 0 only once every write end is closed: the children's by their exit, this
  // process's by the close above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  for (std::size_t at; (at = all.find('\n')) != std::string::npos; all.erase(0, at + 1))
    keys.push_back(all.substr(0, at));
  // Four processes and four threads give eight results; fewer would mean that a child ended
  // without reporting.
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kProcesses + kThreads));
  const std::string stored = hex(provider().load_or_create_key().value());
  for (const auto& k : keys) EXPECT_EQ(k, stored);
}

TEST_F(KeyProviderTest, CrashBeforeTheKeyFileIsPublishedLeavesNoUnreadableKey) {
  // The key-encryption key exists already, so the only file the child publishes is "lkgc.key".
  ASSERT_TRUE(platform::protect_for_user("warm-up", kKeyProtectionLabel).has_value());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The hook is set in the child alone, so the parent's later load publishes normally. Exit code 0
  // means the hook was reached, 1 that the load returned without publishing.
  if (pid == 0) {
    platform::set_before_publish_hook_for_test([](const std::filesystem::path&) { ::_exit(0); });
    (void)provider().load_or_create_key();
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not reach the publish step";
  // The unfinished attempt must leave nothing under the final name, so the next load sees no key
  // and makes one.
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  auto key = provider().load_or_create_key();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  // A further load returns the same key, which shows that the one made after the crash was really
  // stored.
  EXPECT_EQ(*key, provider().load_or_create_key().value());
}

}  // namespace
}  // namespace orla::lkgc
