// The core's private folder, its files, and the packaging that must agree with where the client puts them (the
// TUN service reads the configuration there).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/data_dirs.h"
#include "platform/private_files.h"
#include "singbox/core.h"
#include "support/test_server.h"

namespace orla::singbox {
namespace {

namespace fs = std::filesystem;

// lstat reads the entry itself, so a symlink is not followed to its target. The mask keeps the
// set-id and sticky bits, which makes the comparisons exact. A path that cannot be read gives 0,
// which equals none of the modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class PrivateFolder : public testing::Test {
 protected:
  // Only the path is given, nothing is created: each test decides what stands there before the
  // call it checks.
  fs::path folder() const { return tmp_.path() / "alice"; }
  test::TempDir tmp_;
};

TEST_F(PrivateFolder, IsMadeOrNarrowedToTheOwnerAlone) {
  ASSERT_TRUE(platform::ensure_private_folder(folder()));
  EXPECT_EQ(mode_of(folder()), 0700u);
  // Widened to 0777, so the second call has to narrow a folder that already exists instead of
  // making one.
  fs::permissions(folder(), fs::perms::all);
  ASSERT_TRUE(platform::ensure_private_folder(folder()));
  EXPECT_EQ(mode_of(folder()), 0700u);

  const fs::path log = folder() / "sing-box.log";
  ASSERT_TRUE(platform::ensure_private_file(log));
  EXPECT_EQ(mode_of(log), 0600u);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call. Reading it back later shows that narrowing the mode does not truncate the file.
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
  // The link leads to a real folder with mode 0777. Code that followed it would find a folder and
  // narrow the target, so the refusal and the target's unchanged mode are both checked.
  fs::create_directory_symlink(target, folder());
  EXPECT_EQ(platform::ensure_private_folder(folder()), fail("不是文件夹"));
  // This removes the link itself; the target stays for the mode check below.
  fs::remove(folder());
  std::ofstream(folder()) << "a file";
  EXPECT_EQ(platform::ensure_private_folder(folder()), fail("不是文件夹"));
  fs::remove(folder());
  EXPECT_EQ(mode_of(target), 0777u) << "the link's target is not narrowed";

  ASSERT_TRUE(platform::ensure_private_folder(folder()));
  const fs::path log = folder() / "sing-box.log";
  // A regular file behind the link, so that only a check of the link itself can refuse it.
  std::ofstream(target / "victim") << "x";
  fs::create_symlink(target / "victim", log);
  EXPECT_EQ(platform::ensure_private_file(log), fail("不是普通文件"));
  fs::remove(log);
  fs::create_directory(log);
  EXPECT_EQ(platform::ensure_private_file(log), fail("不是普通文件"));
  fs::remove(log);
  // A blocking open of a FIFO waits for its other end, so the refusal must come without such a
  // wait.
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  EXPECT_EQ(platform::ensure_private_file(log), fail("不是普通文件"));
}

TEST_F(PrivateFolder, AnotherUsersFolderIsRefusedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  fs::create_directory(folder());
  fs::permissions(folder(), fs::perms::all);
  // The mode is set before the owner changes. Root could still narrow the folder afterwards, so
  // the 0777 found below shows that the refusal leaves it untouched.
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  EXPECT_EQ(platform::ensure_private_folder(folder()), fail("属于另一个用户 (uid 65534)"));
  EXPECT_EQ(mode_of(folder()), 0777u);
}

TEST(CoreFolder, IsInTheUsersRuntimeFolderElseInTheirDataFolder) {
  test::TempDir tmp;
  // Set for the whole test: inside the block both variables have a value and the runtime folder
  // wins; without it, the data folder's "core" subfolder is used.
  test::ScopedEnv local("LOCALAPPDATA", (tmp.path() / "local").string());
  {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", (tmp.path() / "run").string());
    EXPECT_EQ(platform::core_data_dir(), tmp.path() / "run" / "orlaWarden");
    EXPECT_EQ(tun_config_path(), tmp.path() / "run" / "orlaWarden" / "singbox-tun.json");
  }
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(platform::core_data_dir(), tmp.path() / "local" / "orlaWarden" / "core");
}

// A file that cannot be opened gives an empty string, not an error, so the caller checks for
// emptiness before it trusts the text.
std::string read_source(const std::string& relative) {
  std::ifstream in(fs::path(ORLA_SOURCE_DIR) / relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of the first line "<key>=…" of a unit file.
std::string unit_value(const std::string& unit, const std::string& key) {
  // Sections are ignored and the "=" belongs to the match, so "User" does not match a longer key
  // that begins the same way. A missing key gives an empty string.
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

TEST(Packaging, TheTunServiceRunsTheConfigurationTheClientWritesForItsUser) {
  const std::string unit = read_source("packaging/linux/orlawarden-tun@.service");
  ASSERT_FALSE(unit.empty());
  // The shell of ExecStart finds the user's runtime folder; "$$" is systemd's escaped "$".
  std::string exec = unit_value(unit, "ExecStart");
  // The pattern is 9 characters long, and its replacement does not contain it, so the search from
  // the start comes to an end. The uid 1000 must agree with the runtime folder set below.
  for (auto at = exec.find("$$(id -u)"); at != std::string::npos; at = exec.find("$$(id -u)"))
    exec.replace(at, 9, "1000");
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  const fs::path folder = *platform::core_data_dir();
  // The folder is /run/user/1000/orlaWarden here. The service must enter it before exec, and the
  // command must end with the configuration's full path there, followed by the quote that closes
  // the shell's script.
  EXPECT_NE(exec.find(fmt::format("cd \"{}\" && exec ", folder.string())), std::string::npos) << exec;
  EXPECT_TRUE(exec.ends_with(fmt::format(" run -c \"{}\"'", (folder / "singbox-tun.json").string()))) << exec;
  EXPECT_EQ(unit_value(unit, "User"), "%i");
  EXPECT_EQ(unit_value(unit, "ReadWritePaths"), "/run/user");
  EXPECT_EQ(unit_value(unit, "ProtectHome"), "read-only") << "the runtime folders stay reachable";
  // No folder that every user can write to comes with the package.
  EXPECT_FALSE(fs::exists(fs::path(ORLA_SOURCE_DIR) / "packaging/linux/orlawarden.tmpfiles.conf"));
}

}  // namespace
}  // namespace orla::singbox
