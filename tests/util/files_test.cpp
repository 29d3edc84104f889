#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "util/files.h"

namespace {
namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orla-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesContentAndLeavesNoTemporary) {
  const auto path = dir_ / "sub" / "f.json";
  ASSERT_TRUE(orla::files::write_atomic(path, "one"));
  ASSERT_TRUE(orla::files::write_atomic(path, "two"));
  EXPECT_EQ(orla::files::read(path), "two");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST_F(FilesTest, PrivateModeHoldsEvenOverAWiderExistingTemporary) {
  const auto path = dir_ / "secret.bin";
  fs::create_directories(dir_);
  ASSERT_TRUE(orla::files::write_in_place(path.string() + ".tmp", "stale"));
  fs::permissions(path.string() + ".tmp", fs::perms::all);
  ASSERT_TRUE(orla::files::write_atomic(path, "s", orla::files::kPrivateFile));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// In a folder others can write to, any name they can predict may already be taken by a link to a file of the
// writer's: the temporary file is made under a fresh name, exclusively, and never through a link.
TEST_F(FilesTest, AtomicWriteNeverWritesThroughALinkUnderATemporaryName) {
  fs::create_directories(dir_);
  const auto path = dir_ / "singbox-tun.json";
  const auto victim = dir_ / "victim";
  std::ofstream(victim) << "untouched";
  fs::create_symlink(victim, path.string() + ".tmp");
  ASSERT_TRUE(orla::files::write_atomic(path, "new", orla::files::kPrivateFile));
  EXPECT_EQ(orla::files::read(victim), "untouched");
  EXPECT_EQ(orla::files::read(path), "new");
  EXPECT_FALSE(fs::is_symlink(path));
  // Only the target, the victim and the planted link remain: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);

  // A temporary name the caller gives is opened without following a link either.
  const auto given = dir_ / "install_id.tmp";
  fs::create_symlink(victim, given);
  EXPECT_FALSE(
      orla::files::write_atomic(dir_ / "install_id", "id", {.mode = orla::files::kPrivate, .temp_path = given}));
  EXPECT_EQ(orla::files::read(victim), "untouched");
  EXPECT_FALSE(fs::exists(dir_ / "install_id"));
}

TEST_F(FilesTest, FailedWriteKeepsTheOldFile) {
  const auto path = dir_ / "f";
  ASSERT_TRUE(orla::files::write_atomic(path, "old"));
  // A temporary path inside a missing folder cannot be opened: the target must stay intact.
  auto r = orla::files::write_atomic(path, "new", {.mode = orla::files::kPrivate, .temp_path = dir_ / "missing" / "t"});
  EXPECT_FALSE(r);
  EXPECT_EQ(orla::files::read(path), "old");
}

TEST_F(FilesTest, AFolderInPlaceOfAFileIsNeitherReadNorRemoved) {
  const auto path = dir_ / "secrets.bin";
  fs::create_directories(path);
  EXPECT_FALSE(orla::files::read(path));
  EXPECT_FALSE(orla::files::remove_if_exists(path));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(FilesTest, RemovingAMissingFileIsNoError) {
  EXPECT_TRUE(orla::files::remove_if_exists(dir_ / "none"));
  EXPECT_FALSE(orla::files::read(dir_ / "none"));
}

}  // namespace

namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The user's data: new files 0600 and new folders 0700 whatever the umask, written and in-place alike.
TEST_F(FilesTest, WhatIsWrittenIsPrivateWithItsNewFolders) {
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(orla::files::write_atomic(dir_ / "a" / "b" / "f.json", "x"));
  ASSERT_TRUE(orla::files::write_in_place(dir_ / "a" / "g.json", "y"));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir_ / "a" / "b" / "f.json"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "a" / "g.json"), 0600u);
  for (const auto& folder : {dir_, dir_ / "a", dir_ / "a" / "b"}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
}

// A folder left open by an older version (or by a library that follows the umask) is narrowed, below as well;
// a link is not followed out of it.
TEST_F(FilesTest, TighteningNarrowsTheTreeButFollowsNoLink) {
  fs::create_directories(dir_ / "tree" / "sub");
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "tree" / "f") << "1";
  std::ofstream(dir_ / "tree" / "sub" / "g") << "2";
  std::ofstream(dir_ / "outside" / "h") << "3";
  for (const auto& p : {dir_ / "tree", dir_ / "tree" / "sub", dir_ / "outside"}) ::chmod(p.c_str(), 0755);
  for (const auto& p : {dir_ / "tree" / "f", dir_ / "tree" / "sub" / "g", dir_ / "outside" / "h"})
    ::chmod(p.c_str(), 0644);
  fs::create_symlink(dir_ / "outside", dir_ / "tree" / "link");
  fs::create_symlink(dir_ / "outside" / "h", dir_ / "tree" / "hlink");

  EXPECT_FALSE(orla::files::tighten_private_tree(dir_ / "tree"));
  EXPECT_EQ(mode_of(dir_ / "tree"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "tree" / "sub"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "tree" / "f"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "tree" / "sub" / "g"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "outside"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "outside" / "h"), 0644u);
  EXPECT_FALSE(orla::files::tighten_private_tree(dir_ / "missing"));
}

}  // namespace
