// The user's data folder as another local user sees it: after orlactl runs that write the store key, the
// secrets and the device id, and a start-up over a folder an older version left open (0755 folders, 0644
// files), every folder is 0700 and every file 0600, and another user (made by the test; skipped without root)
// can neither list a folder nor read a file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/programs.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A local account made for the test and removed with it.
class OtherUser {
 public:
  OtherUser() : name_("orla-peek-" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      why_not_ = "making another local user needs root";
      return;
    }
    // Other tests may be changing the account files at the same moment: useradd then cannot take their lock.
    orla::Result<orla::process::Output> made = orla::fail("not tried");
    for (int attempt = 0; attempt < 10; ++attempt) {
      made = orla::test::run_with_input(
          "/usr/sbin/useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name_}, "", {});
      if (made && made->status.code != 10) break;  // 10: the account files are locked
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!made || !made->status.success()) {
      why_not_ = "useradd failed: " + (made ? made->err : made.error().chain());
      return;
    }
    made_ = true;
  }
  ~OtherUser() {
    if (made_) (void)orla::test::run_with_input("/usr/sbin/userdel", {name_}, "", {});
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  [[nodiscard]] bool made() const { return made_; }
  [[nodiscard]] const std::string& why_not() const { return why_not_; }

  // Runs `program args` as this user, without supplementary groups; true when it succeeded.
  [[nodiscard]] bool can(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> all{"--reuid=" + name_, "--regid=" + name_, "--clear-groups", "--", program};
    all.insert(all.end(), args.begin(), args.end());
    auto run = orla::test::run_with_input("/usr/bin/setpriv", all, "", {});
    return run && run->status.success();
  }

 private:
  std::string name_;
  bool made_ = false;
  std::string why_not_;
};

class PrivateData : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orla-private-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The folders above the data folder are open to everyone, as a home folder and ~/.local/share usually are:
    // only the program's own modes keep others out.
    fs::create_directories(dir_ / "local");
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_ / "local", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override { fs::remove_all(dir_); }

  [[nodiscard]] fs::path data() const { return dir_ / "local" / "orlaWarden"; }

  void orlactl(const std::string& input) const {
    orla::test::ProgramEnv env{{{"ORLA_TEST_KEY_BACKEND", "keyfile"},
                                {"LOCALAPPDATA", (dir_ / "local").string()},
                                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                {"PROGRAMDATA", (dir_ / "machine").string()}},
                               {"APPDATA", "DBUS_SESSION_BUS_ADDRESS"}};
    auto output = orla::test::run_with_input(orla::test::bin_dir() / "orlactl", {}, input, env);
    ASSERT_TRUE(output) << output.error().chain();
    // One answer a line; the exit status is not looked at (a request to a port where nothing listens is an
    // error answer, and the runner then exits 1).
    EXPECT_EQ(std::count(output->out.begin(), output->out.end(), '\n'), std::count(input.begin(), input.end(), '\n'))
        << output->out << output->err;
  }

  fs::path dir_;
};

TEST_F(PrivateData, NothingOfTheUsersDataIsOpenToOtherUsers) {
  // What an older version left: everything readable by everyone.
  fs::create_directories(data() / "old");
  std::ofstream(data() / "clientcfg.json") << R"({"kept":true})";
  std::ofstream(data() / "old" / "n3-stats.json") << "{}";
  for (const auto& p : {data(), data() / "old"}) fs::permissions(p, static_cast<fs::perms>(0755));
  for (const auto& p : {data() / "clientcfg.json", data() / "old" / "n3-stats.json"})
    fs::permissions(p, static_cast<fs::perms>(0644));

  orlactl(R"({"cmd":"cmd_secret_set","args":{"name":"refresh_token","value":"rt-secret"}})"
          "\n"
          R"({"cmd":"cmd_lkgc_status","args":{"userUuid":"u"}})"
          "\n"
          R"({"cmd":"cmd_fetch_plans","args":{"apiBase":"http://127.0.0.1:)" +
          std::to_string(orla::test::refused_port()) + R"("}})" + "\n");

  std::vector<fs::path> folders{data()};
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    (entry.is_directory() ? folders : files).push_back(entry.path());
  }
  for (const auto* name : {"secrets.bin", "lkgc.key", "install_id", "clientcfg.json"})
    EXPECT_NE(std::find(files.begin(), files.end(), data() / name), files.end()) << name << " was not written";
  for (const auto& f : folders) EXPECT_EQ(mode_of(f), 0700u) << f;
  for (const auto& f : files) EXPECT_EQ(mode_of(f), 0600u) << f;

  OtherUser other;
  if (!other.made()) GTEST_SKIP() << "no second local user to look with: " << other.why_not();
  ASSERT_TRUE(other.can("/bin/ls", {(dir_ / "local").string()}))
      << "the test's own folders must be open to the other user";
  for (const auto& f : folders) EXPECT_FALSE(other.can("/bin/ls", {f.string()})) << f;
  for (const auto& f : files) EXPECT_FALSE(other.can("/bin/cat", {f.string()})) << f;
}

}  // namespace
