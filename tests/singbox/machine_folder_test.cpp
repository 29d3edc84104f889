// The current user's private folder in the machine-wide data folder, its files, and the packaging that must
// agree with where the client puts them (the TUN service reads the configuration there).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/data_dirs.h"
#include "platform/current_user.h"
#include "platform/private_files.h"
#include "singbox/core.h"
#include "support/test_server.h"

namespace orla::singbox {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class PrivateFolder : public testing::Test {
 protected:
  fs::path folder() const { return tmp_.path() / "alice"; }
  test::TempDir tmp_;
};

TEST_F(PrivateFolder, IsMadeOrNarrowedToTheOwnerAlone) {
  ASSERT_TRUE(platform::ensure_private_folder(folder()));
  EXPECT_EQ(mode_of(folder()), 0700u);
  fs::permissions(folder(), fs::perms::all);
  ASSERT_TRUE(platform::ensure_private_folder(folder()));
  EXPECT_EQ(mode_of(folder()), 0700u);

  const fs::path log = folder() / "sing-box.log";
  ASSERT_TRUE(platform::ensure_private_file(log));
  EXPECT_EQ(mode_of(log), 0600u);
  std::ofstream(log, std::ios::app) << "kept";
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(platform::ensure_private_file(log));
  EXPECT_EQ(mode_of(log), 0600u);
  std::stringstream content;
  content << std::ifstream(log).rdbuf();
  EXPECT_EQ(content.str(), "kept");
}

TEST_F(PrivateFolder, RefusesWhatStandsInItsPlace) {
  const fs::path target = tmp_.path() / "target";
  fs::create_directory(target);
  fs::permissions(target, fs::perms::all);
  fs::create_directory_symlink(target, folder());
  EXPECT_EQ(platform::ensure_private_folder(folder()), tl::unexpected(std::string("不是文件夹")));
  fs::remove(folder());
  std::ofstream(folder()) << "a file";
  EXPECT_EQ(platform::ensure_private_folder(folder()), tl::unexpected(std::string("不是文件夹")));
  fs::remove(folder());
  EXPECT_EQ(mode_of(target), 0777u) << "the link's target is not narrowed";

  ASSERT_TRUE(platform::ensure_private_folder(folder()));
  const fs::path log = folder() / "sing-box.log";
  std::ofstream(target / "victim") << "x";
  fs::create_symlink(target / "victim", log);
  EXPECT_EQ(platform::ensure_private_file(log), tl::unexpected(std::string("不是普通文件")));
  fs::remove(log);
  fs::create_directory(log);
  EXPECT_EQ(platform::ensure_private_file(log), tl::unexpected(std::string("不是普通文件")));
  fs::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  EXPECT_EQ(platform::ensure_private_file(log), tl::unexpected(std::string("不是普通文件")));
}

TEST_F(PrivateFolder, AnotherUsersFolderIsRefusedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  fs::create_directory(folder());
  fs::permissions(folder(), fs::perms::all);
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  EXPECT_EQ(platform::ensure_private_folder(folder()), tl::unexpected(std::string("属于另一个用户 (uid 65534)")));
  EXPECT_EQ(mode_of(folder()), 0777u);
}

TEST(MachineFolder, IsNamedAfterTheUser) {
  test::TempDir tmp;
  test::ScopedEnv programdata("PROGRAMDATA", tmp.path().string());
  auto user = platform::current_user_name();
  ASSERT_TRUE(user) << user.error().chain();
  EXPECT_EQ(api::user_machine_data_dir(), tmp.path() / "orlaWarden" / *user);
  EXPECT_EQ(tun_config_path(), tmp.path() / "orlaWarden" / *user / "singbox-tun.json");
}

std::string read_source(const std::string& relative) {
  std::ifstream in(fs::path(ORLA_SOURCE_DIR) / relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of the first line "<key>=…" of a unit file.
std::string unit_value(const std::string& unit, const std::string& key) {
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

std::string for_instance(std::string text, const std::string& user) {
  for (auto at = text.find("%i"); at != std::string::npos; at = text.find("%i", at + user.size()))
    text.replace(at, 2, user);
  return text;
}

TEST(Packaging, TheTunServiceRunsTheConfigurationTheClientWritesForItsUser) {
  test::ScopedEnv programdata("PROGRAMDATA", std::nullopt);
  const std::string unit = read_source("packaging/linux/orlawarden-tun@.service");
  ASSERT_FALSE(unit.empty());
  for (const std::string user : {"alice", "j.doe-2"}) {
    const fs::path folder = *api::machine_data_dir() / user;
    EXPECT_TRUE(for_instance(unit_value(unit, "ExecStart"), user)
                    .ends_with(" run -c " + (folder / "singbox-tun.json").string()))
        << unit_value(unit, "ExecStart");
    EXPECT_EQ(for_instance(unit_value(unit, "ReadWritePaths"), user), folder.string());
    EXPECT_EQ(unit_value(unit, "User"), "%i");
  }
  // The shared folder the users' folders live in comes from the package, writable by all like /tmp.
  const std::string tmpfiles = read_source("packaging/linux/orlawarden.tmpfiles.conf");
  EXPECT_NE(tmpfiles.find("\nd " + api::machine_data_dir()->string() + " 1777 root root -"), std::string::npos)
      << tmpfiles;
}

}  // namespace
}  // namespace orla::singbox
