// Data folders and the one-time move of older releases' files into the per-user folder.
#include "platform/data_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_server.h"
#include "util/files.h"

namespace orla::platform::test {
namespace {

namespace fs = std::filesystem;
using orla::test::ScopedEnv;

// Data folders of the test's own, and a legacy move not yet made in this process.
class DataFoldersTest : public ::testing::Test {
 protected:
  // The record that the move has been made lasts as long as the process, so it is cleared on both
  // sides of a test. Otherwise an earlier test that called ensure_legacy_migration() would leave
  // RunsOncePerProcess with nothing to observe.
  DataFoldersTest() { forget_legacy_migration_for_test(); }
  ~DataFoldersTest() override { forget_legacy_migration_for_test(); }

  [[nodiscard]] std::filesystem::path user_dir() const { return tmp_.user_dir(); }
  [[nodiscard]] std::filesystem::path machine_dir() const { return tmp_.machine_dir(); }

  orla::test::DataFolders tmp_;
};

class DataDirs : public DataFoldersTest {};

// The blocks remove one variable after another to walk down the order of preference. Each
// ScopedEnv ends with its block, so the next block starts again from the fixture's environment, in
// which LOCALAPPDATA is set.
TEST_F(DataDirs, PerUserFolderFollowsLocalAppDataThenAppDataThenXdg) {
  EXPECT_EQ(user_data_dir(), tmp_.path() / "local" / "orlaWarden");
  {
    ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    ScopedEnv appdata("APPDATA", (tmp_.path() / "roaming").string());
    EXPECT_EQ(user_data_dir(), tmp_.path() / "roaming" / "orlaWarden");
  }
  {
    ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(user_data_dir(), tmp_.path() / "xdg" / "orlaWarden");
    ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/someone");
    // Without XDG_DATA_HOME the path is built from HOME plus .local/share. Once HOME is gone too
    // there is no folder to name, and callers get nullopt rather than a relative path.
    EXPECT_EQ(user_data_dir(), fs::path("/home/someone/.local/share/orlaWarden"));
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(user_data_dir(), std::nullopt);
  }
  {
    // The bytes 0xff and 0xfe never occur in valid UTF-8. The lookup must go on to the next source
    // instead of failing or using the raw bytes.
    ScopedEnv bad("LOCALAPPDATA", std::string("/tmp/\xff\xfe"));
    EXPECT_EQ(user_data_dir(), tmp_.path() / "xdg" / "orlaWarden");  // not Unicode: counts as absent
  }
}

TEST_F(DataDirs, MachineFolderAndApplicationFolder) {
  EXPECT_EQ(machine_data_dir(), tmp_.path() / "programdata" / "orlaWarden");
  // LOCALAPPDATA is set here as well, yet this folder comes out under the XDG path: it does not
  // follow the order user_data_dir() uses.
  EXPECT_EQ(app_local_data_dir(), tmp_.path() / "xdg" / "com.orlawarden.desktop");
  ScopedEnv none("PROGRAMDATA", std::nullopt);
  EXPECT_EQ(machine_data_dir(), fs::path("/var/lib/orlaWarden"));
}

TEST_F(DataDirs, AppDataFilePathJoinsTheName) {
  EXPECT_EQ(app_data_file_path("n3-acc.json"), user_dir() / "n3-acc.json");
  EXPECT_EQ(bootstrap_file_path(), user_dir() / "bootstrap.json");
}

class LegacyMove : public DataFoldersTest {
 protected:
  // The mode is set by chmod after the write because the umask could narrow the mode given at
  // creation. The default 0600 leaves the file writable by its owner alone, which the move
  // accepts.
  void put_old(const std::string& name, const std::string& content, mode_t mode = 0600) {
    fs::create_directories(machine_dir());
    ASSERT_TRUE(files::write_in_place(machine_dir() / name, content));
    ASSERT_EQ(::chmod((machine_dir() / name).c_str(), mode), 0);
  }
};

const std::vector<std::string> kAllEight{"bootstrap.json", "clientcfg.json", "sticky.json",      "telemetry.json",
                                         "secrets.bin",    "lkgc.key",       "lkgc-current.bin", "lkgc-previous.bin"};

TEST_F(LegacyMove, MovesAllEightOwnedFiles) {
  for (const auto& n : kAllEight) put_old(n, "old " + n);
  // A file in the same folder whose name is not in the list: the move goes by name and does not
  // sweep the folder.
  put_old("install_id", "not moved");
  migrate_legacy_data();
  for (const auto& n : kAllEight) {
    EXPECT_EQ(files::read(user_dir() / n), "old " + n) << n;
    // The content at the new place together with the absence at the old one shows a move, not a
    // copy.
    EXPECT_FALSE(fs::exists(machine_dir() / n)) << n;
  }
  EXPECT_TRUE(fs::exists(machine_dir() / "install_id"));
  EXPECT_FALSE(fs::exists(user_dir() / "install_id"));
}

TEST_F(LegacyMove, APerUserFileWinsAndTheOldOneStays) {
  put_old("clientcfg.json", "old");
  fs::create_directories(user_dir());
  ASSERT_TRUE(files::write_in_place(user_dir() / "clientcfg.json", "new"));
  migrate_legacy_data();
  EXPECT_EQ(files::read(user_dir() / "clientcfg.json"), "new");
  EXPECT_EQ(files::read(machine_dir() / "clientcfg.json"), "old");
}

// The machine-wide folder is shared between accounts: a file another account owns, or one others could
// have written, is never adopted as this user's data.
TEST_F(LegacyMove, ForeignOrWritableByOthersFilesAreNotAdopted) {
  put_old("secrets.bin", "planted");
  // Giving a file to another account needs privilege on Linux, so this test has to run as root.
  ASSERT_EQ(::chown((machine_dir() / "secrets.bin").c_str(), 4242, 4242), 0);
  // The two modes separate the write bits: 0660 sets the group's (020), while 0646 gives the group
  // read access and sets the one for others (002). Checking one bit alone would let the other file
  // through.
  put_old("lkgc.key", "group writable", 0660);
  put_old("clientcfg.json", "world writable", 0646);
  // An acceptable file beside three refused ones: a refusal skips that file and the move carries
  // on with the rest.
  put_old("sticky.json", "mine");
  migrate_legacy_data();
  EXPECT_FALSE(fs::exists(user_dir() / "secrets.bin"));
  EXPECT_FALSE(fs::exists(user_dir() / "lkgc.key"));
  EXPECT_FALSE(fs::exists(user_dir() / "clientcfg.json"));
  EXPECT_TRUE(fs::exists(machine_dir() / "secrets.bin"));
  EXPECT_TRUE(fs::exists(machine_dir() / "lkgc.key"));
  EXPECT_EQ(files::read(user_dir() / "sticky.json"), "mine");
  EXPECT_FALSE(fs::exists(machine_dir() / "sticky.json"));
}

TEST_F(LegacyMove, SameFolderOrNoMachineFolderDoesNothing) {
  // The machine folder now resolves to local/orlaWarden, the same place as the per-user one.
  // Source and target are then one file, and a move that copied and then removed the source would
  // lose it.
  ScopedEnv same("PROGRAMDATA", (tmp_.path() / "local").string());
  fs::create_directories(user_dir());
  ASSERT_TRUE(files::write_in_place(user_dir() / "bootstrap.json", "[]"));
  migrate_legacy_data();
  EXPECT_EQ(files::read(user_dir() / "bootstrap.json"), "[]");
}

TEST_F(LegacyMove, AFolderThatCannotBeCreatedStopsTheMoveAndRemovesNothing) {
  put_old("bootstrap.json", "[]");
  ASSERT_TRUE(files::write_in_place(tmp_.path() / "blocker", "a file where a folder should be"));
  // A regular file cannot hold a subfolder, so creating orlaWarden below it fails. The old file
  // must outlive that, since it is still the sole copy.
  ScopedEnv blocked("LOCALAPPDATA", (tmp_.path() / "blocker").string());
  migrate_legacy_data();
  EXPECT_TRUE(fs::exists(machine_dir() / "bootstrap.json"));
}

TEST_F(LegacyMove, RunsOncePerProcess) {
  put_old("bootstrap.json", "first");
  ensure_legacy_migration();
  EXPECT_EQ(files::read(user_dir() / "bootstrap.json"), "first");
  // With the target free again and a new old file in place, a second move would succeed if it were
  // attempted. The missing target at the end therefore shows that the second call did nothing.
  fs::remove(user_dir() / "bootstrap.json");
  put_old("bootstrap.json", "second");
  ensure_legacy_migration();
  EXPECT_FALSE(fs::exists(user_dir() / "bootstrap.json"));
}

}  // namespace
}  // namespace orla::platform::test
