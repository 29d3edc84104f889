/*
 * Exercises secret_set, secret_get and secret_delete against a real sealed file. A test usually
 * writes through one SecretsCache, drops it with restart() so that later reads must come from
 * disk, and then compares values, raw bytes, the opened plaintext or the captured log. Some cases
 * damage the file or its key between those steps, or make the write itself fail. Others let
 * threads or orlactl processes change the same store, to show that a cache neither hides nor
 * overwrites their changes.
 */
#include "secrets/secrets.h"

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lkgc/blob.h"
#include "lkgc/key_provider.h"
#include "lkgc/store_env.h"
#include "platform/private_files.h"
#include "support/programs.h"
#include "util/log.h"

namespace orla::secrets {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds a log capture and a replaceable cache to StoreEnvTest. The helpers are public because the
// Damage functions, which are not members, reach the fixture through a reference.
class SecretsTest : public testing::StoreEnvTest {
 protected:
  void SetUp() override {
    StoreEnvTest::SetUp();
    // The sink keeps a reference to log_, not a copy, so it must leave the logger before the
    // fixture dies; TearDown does that.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    log::get("orlanet_lib::secrets")->sinks().push_back(sink_);
  }
  void TearDown() override {
    auto& sinks = log::get("orlanet_lib::secrets")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    StoreEnvTest::TearDown();
  }

 public:
  using testing::StoreEnvTest::data_dir;
  // The cache of this test's process.
  SecretsCache& cache() { return *cache_; }
  // What a new process sees: a cache of its own, the files as they are.
  void restart() { cache_.emplace(); }
  fs::path file() const { return data_dir() / "secrets.bin"; }
  std::string read_file() const { return platform::read_whole_file(file()).value(); }
  // Opening for output alone empties the file first, so no old tail is left behind shorter bytes,
  // and the stream closes before the function returns.
  void write_file(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }
  std::string plaintext() const { return lkgc::open_lkgc_blob(secrets_key().value(), read_file()).value(); }
  // orlactl over this test's folders and key backend: another process of the same user.
  test::ProgramEnv orlactl_env() const {
    return {{{"LOCALAPPDATA", (root_ / "local").string()},
             {"XDG_CONFIG_HOME", (root_ / "config").string()},
             {"PROGRAMDATA", (root_ / "programdata").string()},
             {"ORLA_TEST_KEY_BACKEND", "keyfile"}},
            {"APPDATA", "DBUS_SESSION_BUS_ADDRESS"}};
  }

 protected:
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  // std::in_place builds the first cache together with the fixture; a plain optional would start
  // empty and cache() would dereference nothing.
  std::optional<SecretsCache> cache_{std::in_place};
};

TEST_F(SecretsTest, SetValueSurvivesARestartSealedInAPrivateFile) {
  ASSERT_TRUE(secret_set(cache(), "refresh_token", "abc").has_value());
  const std::string bytes = read_file();
  EXPECT_EQ(bytes.substr(0, 5), std::string("OLKG\x01", 5));
  EXPECT_EQ(bytes.find("abc"), std::string::npos);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(data_dir() / "secrets.bin.tmp"));
  restart();
  EXPECT_EQ(secret_get(cache(), "refresh_token"), "abc");
  EXPECT_EQ(secret_get(cache(), "Refresh_token"), std::nullopt);
}

TEST_F(SecretsTest, PlaintextIsOneCompactObjectInNameOrder) {
  ASSERT_TRUE(secret_set(cache(), "b", "2").has_value());
  ASSERT_TRUE(secret_set(cache(), "a", "1 \"q\"").has_value());
  ASSERT_TRUE(secret_set(cache(), "b", "3").has_value());
  // b was stored first and then again, yet a comes first and b appears once with its last value;
  // the quotes inside a's value are escaped as JSON requires.
  EXPECT_EQ(plaintext(), R"({"a":"1 \"q\"","b":"3"})");
}

TEST_F(SecretsTest, EmptyValueRemovesTheNameAndTheLastNameRemovesTheFile) {
  ASSERT_TRUE(secret_set(cache(), "x", "").has_value());  // empty store: nothing to remove
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(secret_set(cache(), "a", "1").has_value());
  ASSERT_TRUE(secret_set(cache(), "b", "2").has_value());
  // One name remains, so the file is rewritten rather than removed; emptying b below leaves none
  // and the file goes.
  ASSERT_TRUE(secret_set(cache(), "a", "").has_value());
  EXPECT_EQ(plaintext(), R"({"b":"2"})");
  ASSERT_TRUE(secret_set(cache(), "b", "").has_value());
  EXPECT_FALSE(fs::exists(file()));
  restart();
  EXPECT_EQ(secret_get(cache(), "b"), std::nullopt);
}

TEST_F(SecretsTest, DeleteRemovesTheFileAndAnAbsentNameWritesNothing) {
  ASSERT_TRUE(secret_set(cache(), "a", "1").has_value());
  const std::string before = read_file();
  ASSERT_TRUE(secret_delete(cache(), "zzz").has_value());
  EXPECT_EQ(read_file(), before);  // a rewrite would carry a new nonce
  ASSERT_TRUE(secret_delete(cache(), "a").has_value());
  EXPECT_FALSE(fs::exists(file()));
}

// One way to make the stored file unopenable. apply is a plain function pointer, so its lambda can
// capture nothing and gets the fixture as an argument.
struct Damage {
  std::string name;
  void (*apply)(SecretsTest&);
};

class UnopenableFile : public SecretsTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(UnopenableFile, IsLoggedDiscardedAndReadsEmpty) {
  ASSERT_TRUE(secret_set(cache(), "refresh_token", "abc").has_value());
  GetParam().apply(*this);
  restart();
  EXPECT_EQ(secret_get(cache(), "refresh_token"), std::nullopt);
  EXPECT_THAT(log_.str(), HasSubstr("secrets.bin 解不开(decrypt failed (wrong key or tampered)), 丢弃"));
  EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("abc")));
  EXPECT_FALSE(fs::exists(file()));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnopenableFile,
                         ::testing::Values(Damage{"FlippedByteAfterHeader",
                                                  [](SecretsTest& t) {
                                                    std::string b = t.read_file();
                                                    // XOR with 1 changes the byte whatever it held, so
                                                    // the damage cannot happen to leave the file as it
                                                    // was.
                                                    b[20] ^= 0x01;
                                                    t.write_file(b);
                                                  }},
                                           Damage{"KeyReplaced",
                                                  [](SecretsTest& t) {
                                                    // The file itself stays intact; with its key gone,
                                                    // the next read works with another key and fails
                                                    // with the same text as a flipped byte. ASSERT_TRUE
                                                    // here leaves only the lambda, not the test.
                                                    ASSERT_TRUE(
                                                        lkgc::new_key_provider(t.data_dir()).delete_key().has_value());
                                                  }}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SecretsTest, OpenableFileWithoutAnObjectReadsEmptyQuietlyAndStays) {
  // Sealed with the right key, so decryption succeeds and only the JSON has the wrong shape: an
  // array, not an object. Such a file is not discarded; the next set replaces its content.
  write_file(lkgc::seal_lkgc_blob(secrets_key().value(), R"(["not","a","map"])"));
  EXPECT_EQ(secret_get(cache(), "a"), std::nullopt);
  EXPECT_EQ(log_.str(), "");
  EXPECT_TRUE(fs::exists(file()));
  ASSERT_TRUE(secret_set(cache(), "a", "1").has_value());
  EXPECT_EQ(plaintext(), R"({"a":"1"})");
}

TEST_F(SecretsTest, WithoutADataFolderGetIsNullAndSetFails) {
  remove_data_dir_env();
  EXPECT_EQ(secret_get(cache(), "a"), std::nullopt);
  EXPECT_EQ(secret_set(cache(), "a", "1").error().message(), "no data dir");
  EXPECT_TRUE(secret_delete(cache(), "a").has_value());
}

// Files this process writes may grow no larger than `bytes` while the object lives (writes beyond fail with
// EFBIG, for any user, root included).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process; with the signal ignored, the oversized write
    // fails with EFBIG instead and the code under test can report it.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may raise
    // the soft one again without privileges.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(SecretsTest, AFailedWriteLeavesTheStoredValues) {
  ASSERT_TRUE(secret_set(cache(), "a", "old").has_value());
  {
    // Eight bytes are too few for even the header of a sealed file, so the write cannot complete.
    // The block ends the limit before the reads that follow.
    FileSizeLimit tiny(8);
    auto set = secret_set(cache(), "a", "new");
    ASSERT_FALSE(set.has_value());
    EXPECT_THAT(set.error().message(), StartsWith("write: "));
    EXPECT_THAT(set.error().message(), HasSubstr("File too large"));
  }
  // The store holds what the file holds, in this process and the next.
  EXPECT_EQ(secret_get(cache(), "a"), "old");
  restart();
  EXPECT_EQ(secret_get(cache(), "a"), "old");
}

// The store key cannot be read (a keyring still locked at login, a damaged key file): reads answer nothing,
// and changes fail without writing, so that the entries come back once the key can be read again.
TEST_F(SecretsTest, WhileTheKeyCannotBeReadNothingIsCachedOrWritten) {
  ASSERT_TRUE(secret_set(cache(), "refresh_token", "abc").has_value());
  ASSERT_TRUE(secret_set(cache(), "device", "d1").has_value());
  const std::string key_file = platform::read_whole_file(data_dir() / "lkgc.key").value();
  const std::string stored = read_file();
  // Overwritten, not deleted: KeyReplaced shows that a deleted key gets the stored file discarded
  // as unopenable, whereas a key that is there but unreadable must leave the file alone.
  std::ofstream(data_dir() / "lkgc.key", std::ios::binary | std::ios::trunc) << "not a protected key";
  restart();

  EXPECT_EQ(secret_get(cache(), "refresh_token"), std::nullopt);
  auto set = secret_set(cache(), "refresh_token", "xyz");
  ASSERT_FALSE(set.has_value());
  EXPECT_THAT(set.error().message(), StartsWith("secret key: os secure storage: "));
  auto removed = secret_delete(cache(), "device");
  ASSERT_FALSE(removed.has_value());
  EXPECT_THAT(removed.error().message(), StartsWith("secret key: "));
  EXPECT_EQ(read_file(), stored);

  std::ofstream(data_dir() / "lkgc.key", std::ios::binary | std::ios::trunc) << key_file;
  EXPECT_EQ(secret_get(cache(), "refresh_token"), "abc");  // read again, not an empty store remembered
  EXPECT_EQ(secret_get(cache(), "device"), "d1");
}

// Another process's change, made while this process holds its cache, is seen by this process's reads and
// kept by its next change.
TEST_F(SecretsTest, AChangeByAnotherProcessIsSeenAndKept) {
  ASSERT_TRUE(secret_set(cache(), "mine", "1").has_value());
  EXPECT_EQ(secret_get(cache(), "theirs"), std::nullopt);  // the cache is present now
  auto other = test::run_with_input(test::bin_dir() / "orlactl", {"cmd_secret_set", R"({"name":"theirs","value":"2"})"},
                                    "", orlactl_env());
  ASSERT_TRUE(other) << other.error().chain();
  ASSERT_EQ(other->out, "{\"ok\":null}\n") << other->err;

  EXPECT_EQ(secret_get(cache(), "theirs"), "2");
  // Changing mine must write theirs back as well; a change built from the values this process
  // first held would drop it, which the reads after restart() would show.
  ASSERT_TRUE(secret_set(cache(), "mine", "3").has_value());
  restart();
  EXPECT_EQ(secret_get(cache(), "theirs"), "2");
  EXPECT_EQ(secret_get(cache(), "mine"), "3");
}

TEST_F(SecretsTest, ManyProcessesChangingAtOnceLoseNothing) {
  constexpr int kProcesses = 8;
  std::vector<std::thread> runs;
  for (int i = 0; i < kProcesses; ++i) {
    // i is captured by value because the loop moves on while the thread runs. Each thread feeds
    // one orlactl process five lines, giving 40 distinct names in all, p0-0 to p7-4.
    runs.emplace_back([this, i] {
      std::string lines;
      for (int j = 0; j < 5; ++j)
        lines += fmt::format(R"({{"cmd":"cmd_secret_set","args":{{"name":"p{}-{}","value":"v"}}}})", i, j) + "\n";
      auto run = test::run_with_input(test::bin_dir() / "orlactl", {}, lines, orlactl_env());
      EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().chain());
    });
  }
  for (auto& t : runs) t.join();
  restart();
  for (int i = 0; i < kProcesses; ++i)
    for (int j = 0; j < 5; ++j) EXPECT_EQ(secret_get(cache(), fmt::format("p{}-{}", i, j)), "v") << i << " " << j;
}

// The threads share one SecretsCache object inside this process, so the changes meet in memory as
// well as at the file.
TEST_F(SecretsTest, ConcurrentChangesAreNotLost) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] { ASSERT_TRUE(secret_set(cache(), "name" + std::to_string(i), "v").has_value()); });
  for (auto& t : threads) t.join();
  restart();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(secret_get(cache(), "name" + std::to_string(i)), "v") << i;
}

}  // namespace
}  // namespace orla::secrets
